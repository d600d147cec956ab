#include "mfsha1/entry_digests.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "mfsha1/evp_digest.h"
#include "util/ascii.h"
#include "util/hex.h"

namespace nimbix {
namespace {

constexpr char kDigestMarker[] = "-digest: ";
constexpr size_t kDigestMarkerLength = sizeof(kDigestMarker) - 1;

}  // namespace

bool IsMetaInfName(const std::string& name) {
  return name.size() >= 9 &&
         AsciiEqualsIgnoringCase(std::string_view(name.data(), 8), "meta-inf") &&
         (name[8] == '/' || name[8] == '\\');
}

namespace {

// The value of the first "-Digest: " in a line piece, without the trailing CR/LF run.
void AddPieceDigest(const char* piece, size_t length, ByteStringList* digests) {
  const char* end = piece + length;
  const char* dash = piece;
  while (end - dash >= static_cast<ptrdiff_t>(kDigestMarkerLength)) {
    dash = static_cast<const char*>(std::memchr(dash, '-', static_cast<size_t>(end - dash)));
    if (dash == nullptr || end - dash < static_cast<ptrdiff_t>(kDigestMarkerLength)) return;
    if (AsciiEqualsIgnoringCase(std::string_view(dash, kDigestMarkerLength), kDigestMarker)) {
      const char* begin = dash + kDigestMarkerLength;
      const char* stop = end;
      while (stop > begin && (stop[-1] == '\r' || stop[-1] == '\n')) --stop;
      digests->Add(std::string_view(begin, static_cast<size_t>(stop - begin)));
      return;
    }
    ++dash;
  }
}

constexpr int kPieceBuffer = 256;

// Moves a memory BIO whose remaining bytes were used in place to its end, as reading them
// would have.
void SkipToEnd(BIO* stream, long available) {
  if (available > 0) (void)BIO_seek(stream, BIO_tell(stream) + available);
}

}  // namespace

size_t ReadManifestDigests(BIO* stream, ByteStringList* digests) {
  if (BIO_method_type(stream) == BIO_TYPE_MEM) {
    // A loaded manifest is scanned in place, in exactly the pieces BIO_gets would give on a
    // memory BIO (through the first LF, at most 255 bytes), then read to its end.
    char* data = nullptr;
    long available = BIO_get_mem_data(stream, &data);
    const char* p = data;
    size_t rest = available > 0 ? static_cast<size_t>(available) : 0;
    while (rest > 0 && digests->size() <= kMaxDigestStrings) {
      size_t limit = std::min<size_t>(rest, kPieceBuffer - 1);
      const void* lf = std::memchr(p, '\n', limit);
      size_t length =
          lf != nullptr ? static_cast<size_t>(static_cast<const char*>(lf) - p) + 1 : limit;
      AddPieceDigest(p, length, digests);
      p += length;
      rest -= length;
    }
    SkipToEnd(stream, available);
    return digests->size();
  }
  char piece[kPieceBuffer];
  int count;
  while (digests->size() <= kMaxDigestStrings &&
         (count = BIO_gets(stream, piece, sizeof(piece))) > 0) {
    AddPieceDigest(piece, static_cast<size_t>(count), digests);
  }
  return digests->size();
}

bool BioSha1Hex(BIO* stream, std::string* hex) {
  EvpDigest sha1(EVP_sha1());
  if (!sha1.ok()) return false;
  if (BIO_method_type(stream) == BIO_TYPE_MEM) {
    // A loaded entry is hashed where it lies, the same bytes 1024-byte reads would give.
    char* data = nullptr;
    long available = BIO_get_mem_data(stream, &data);
    if (available > 0 && !sha1.Update(data, static_cast<size_t>(available))) return false;
    SkipToEnd(stream, available);
    unsigned char digest[20];
    if (!sha1.Final(digest)) return false;
    *hex = HexLower(digest, sizeof digest);
    return true;
  }
  char buffer[1024];
  int count;
  while ((count = BIO_read(stream, buffer, sizeof(buffer))) > 0) {
    if (!sha1.Update(buffer, static_cast<size_t>(count))) return false;
  }
  if (count < 0) return false;
  unsigned char digest[20];
  if (!sha1.Final(digest)) return false;
  *hex = HexLower(digest, sizeof digest);
  return true;
}

int EntrySha1Hex(ZipArchive* archive, std::string* hex) {
  unz_file_info64 info;
  if (ZipCurrentEntryInfo(archive, &info) != UNZ_OK) return -1;
  if (ZipOpenCurrentEntry(archive) != UNZ_OK) return -1;
  EvpDigest sha1(EVP_sha1());
  bool intact = sha1.ok();
  uint64_t remaining = info.uncompressed_size;
  unsigned char buffer[4096];
  while (intact && remaining > 0) {
    unsigned want = remaining < sizeof(buffer) ? static_cast<unsigned>(remaining) : sizeof(buffer);
    int count = ZipReadCurrentEntry(archive, buffer, want);
    if (count <= 0) {
      intact = false;
      break;
    }
    intact = sha1.Update(buffer, static_cast<size_t>(count));
    remaining -= static_cast<uint64_t>(count);
  }
  // Read to its recorded size, the entry's CRC-32 is compared by minizip on closing.
  bool crc_matches = ZipCloseCurrentEntry(archive) == UNZ_OK;
  unsigned char digest[20];
  if (!intact || !crc_matches || !sha1.Final(digest)) return -1;
  *hex = HexLower(digest, sizeof digest);
  return 0;
}

}  // namespace nimbix
