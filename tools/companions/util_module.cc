// TavrixUtil64 stand-in: the reader of the product's protected data files.
//
// Stand-in file format: the file is plain text, either UTF-16LE opening with the byte-order
// mark FF FE, or UTF-8 (with or without the mark EF BB BF). The reader returns the text as
// UTF-16LE units without the mark; anything else (UTF-16BE, malformed UTF-8, an odd number of
// UTF-16 bytes) is refused.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os.h"
#include "ref_counted.h"
#include "utf.h"

namespace nimbix::companions {
namespace {

constexpr HRESULT kE_INVALID_DATA = static_cast<HRESULT>(0x8007000Du);

bool ReadWholeFile(const std::string& path, std::string* bytes) {
  FILE* f = os::OpenFile(path, "rb");
  if (f == nullptr) return false;
  std::string data;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) data.append(chunk, n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  if (ok) *bytes = std::move(data);
  return ok;
}

// Turns the file's bytes into UTF-16 text; false when they are not in the stand-in format.
bool DecodeProtectedText(const std::string& bytes, std::u16string* text) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    return false;  // big-endian UTF-16 is not part of the format
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    if (bytes.size() % 2 != 0) return false;
    std::u16string result((bytes.size() - 2) / 2, u'\0');
    for (size_t i = 0; i < result.size(); ++i) {
      result[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 + 2 * i]) |
                                        (static_cast<unsigned char>(bytes[3 + 2 * i]) << 8));
    }
    *text = std::move(result);
    return true;
  }
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    return Utf8To16(bytes.substr(3), text);
  }
  return Utf8To16(bytes, text);
}

class ProtectedFileReader final : public RefCounted<ProtectedFileReader, IProtectedFileReader> {
 public:
  static constexpr InterfaceId kInterfaceId = kIID_IProtectedFileReader;

  HRESULT ReadFile(const char16_t* path, uint8_t** buffer, uint64_t* length, int32_t reserved1,
                   int32_t reserved2, int32_t reserved3, int32_t reserved4,
                   int32_t reserved5) override {
    if (path == nullptr || buffer == nullptr || length == nullptr) return kE_POINTER;
    *buffer = nullptr;
    *length = 0;
    if ((reserved1 | reserved2 | reserved3 | reserved4 | reserved5) != 0) return kE_INVALIDARG;
    try {
      std::string utf8_path;
      std::string bytes;
      std::u16string text;
      if (!Utf16To8(path, Utf16Length(path), &utf8_path)) return kE_INVALIDARG;
      if (!ReadWholeFile(utf8_path, &bytes)) return kE_FILE_NOT_FOUND;
      if (!DecodeProtectedText(bytes, &text)) return kE_INVALID_DATA;
      // A terminator follows the text so that the block also reads as a plain string.
      const size_t size = text.size() * sizeof(char16_t);
      auto* block = static_cast<uint8_t*>(std::malloc(size + sizeof(char16_t)));
      if (block == nullptr) return kE_OUTOFMEMORY;
      std::memcpy(block, text.data(), size);
      std::memset(block + size, 0, sizeof(char16_t));
      *buffer = block;
      *length = size;
      return kS_OK;
    } catch (...) {
      return kE_OUTOFMEMORY;
    }
  }

  void FreeBuffer(uint8_t* buffer) override { std::free(buffer); }
};

}  // namespace
}  // namespace nimbix::companions

using nimbix::companions::ProtectedFileReader;

NIMBIX_COMPANION_EXPORT nimbix::HRESULT CreateObject(const nimbix::InterfaceId* iid,
                                                     void** object) {
  if (iid == nullptr || object == nullptr) return nimbix::kE_POINTER;
  *object = nullptr;
  if (*iid != nimbix::kIID_IProtectedFileReader) return nimbix::kE_NOINTERFACE;
  auto* reader = new (std::nothrow) ProtectedFileReader();
  if (reader == nullptr) return nimbix::kE_OUTOFMEMORY;
  *object = static_cast<nimbix::IProtectedFileReader*>(reader);
  return nimbix::kS_OK;
}
