#include "mfsha1/entry_digests.h"

#include <zlib.h>

#include "mfsha1/evp_digest.h"

namespace nimbix {
namespace {

constexpr char kDigestMarker[] = "-digest: ";
constexpr size_t kDigestMarkerLength = sizeof(kDigestMarker) - 1;

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(const char* text, const char* lowered, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (Lower(text[i]) != lowered[i]) return false;
  }
  return true;
}

}  // namespace

bool IsMetaInfName(const std::string& name) {
  return name.size() >= 9 && EqualsIgnoringCase(name.data(), "meta-inf", 8) &&
         (name[8] == '/' || name[8] == '\\');
}

size_t ReadManifestDigests(BIO* stream, ByteStringList* digests) {
  char piece[256];
  int count;
  while ((count = BIO_gets(stream, piece, sizeof(piece))) > 0) {
    size_t length = static_cast<size_t>(count);
    for (size_t at = 0; at + kDigestMarkerLength <= length; ++at) {
      if (!EqualsIgnoringCase(piece + at, kDigestMarker, kDigestMarkerLength)) continue;
      size_t begin = at + kDigestMarkerLength;
      size_t end = length;
      while (end > begin && (piece[end - 1] == '\r' || piece[end - 1] == '\n')) --end;
      digests->Add(std::string_view(piece + begin, end - begin));
      break;
    }
  }
  return digests->size();
}

std::string Sha1Hex(const unsigned char digest[20]) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex(40, '0');
  for (int i = 0; i < 20; ++i) {
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
  }
  return hex;
}

bool BioSha1Hex(BIO* stream, std::string* hex) {
  EvpDigest sha1(EVP_sha1());
  if (!sha1.ok()) return false;
  char buffer[1024];
  int count;
  while ((count = BIO_read(stream, buffer, sizeof(buffer))) > 0) {
    if (!sha1.Update(buffer, static_cast<size_t>(count))) return false;
  }
  if (count < 0) return false;
  unsigned char digest[20];
  if (!sha1.Final(digest)) return false;
  *hex = Sha1Hex(digest);
  return true;
}

int EntrySha1Hex(ZipArchive* archive, std::string* hex) {
  unz_file_info64 info;
  if (ZipCurrentEntryInfo(archive, &info) != UNZ_OK) return -1;
  if (ZipOpenCurrentEntry(archive) != UNZ_OK) return -1;
  EvpDigest sha1(EVP_sha1());
  bool intact = sha1.ok();
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t remaining = info.uncompressed_size;
  unsigned char buffer[4096];
  while (intact && remaining > 0) {
    unsigned want = remaining < sizeof(buffer) ? static_cast<unsigned>(remaining) : sizeof(buffer);
    int count = ZipReadCurrentEntry(archive, buffer, want);
    if (count <= 0) {
      intact = false;
      break;
    }
    crc = crc32(crc, buffer, static_cast<uInt>(count));
    intact = sha1.Update(buffer, static_cast<size_t>(count));
    remaining -= static_cast<uint64_t>(count);
  }
  ZipCloseCurrentEntry(archive);
  unsigned char digest[20];
  if (!intact || crc != info.crc || !sha1.Final(digest)) return -1;
  *hex = Sha1Hex(digest);
  return 0;
}

}  // namespace nimbix
