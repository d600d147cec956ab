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
constexpr size_t kPieceBytes = kPieceBuffer - 1;

// Cuts bytes fed in any portions into the line pieces BIO_gets with a 256-byte buffer gives:
// through the first line end, at most 255 bytes. A memory BIO ends a line at LF only; the
// "zip method" BIO at CR or LF.
class PieceSplitter {
 public:
  PieceSplitter(bool cr_ends_line, ByteStringList* digests)
      : cr_ends_line_(cr_ends_line), digests_(digests) {}

  void Feed(const char* p, size_t n) {
    while (n > 0) {
      const size_t room = kPieceBytes - held_;
      const size_t limit = std::min(n, room);
      size_t take = LineEnd(p, limit);
      const bool complete = take != 0 || limit == room;
      if (take == 0) take = limit;
      if (held_ == 0 && complete) {
        AddPieceDigest(p, take, digests_);  // whole within this portion: used in place
      } else {
        std::memcpy(piece_ + held_, p, take);
        held_ += take;
        if (complete) Flush();
      }
      p += take;
      n -= take;
    }
  }
  // The last piece, when the bytes did not end with a line end.
  void Finish() { Flush(); }

 private:
  // Bytes through the first line end within n, or 0 when there is none.
  size_t LineEnd(const char* p, size_t n) const {
    const char* lf = static_cast<const char*>(std::memchr(p, '\n', n));
    size_t end = lf != nullptr ? static_cast<size_t>(lf - p) + 1 : 0;
    if (cr_ends_line_) {
      const size_t before = end != 0 ? end - 1 : n;
      const char* cr = static_cast<const char*>(std::memchr(p, '\r', before));
      if (cr != nullptr) end = static_cast<size_t>(cr - p) + 1;
    }
    return end;
  }
  void Flush() {
    if (held_ > 0) AddPieceDigest(piece_, held_, digests_);
    held_ = 0;
  }

  const bool cr_ends_line_;
  ByteStringList* const digests_;
  char piece_[kPieceBytes];
  size_t held_ = 0;
};

// Moves a memory BIO whose remaining bytes were used in place to its end, as reading them
// would have.
void SkipToEnd(BIO* stream, long available) {
  if (available > 0) (void)BIO_seek(stream, BIO_tell(stream) + available);
}

}  // namespace

size_t ReadManifestDigests(BIO* stream, ByteStringList* digests) {
  if (BIO_method_type(stream) == BIO_TYPE_MEM) {
    // A loaded manifest is scanned in place, in exactly the pieces BIO_gets would give on a
    // memory BIO, then read to its end.
    char* data = nullptr;
    long available = BIO_get_mem_data(stream, &data);
    PieceSplitter splitter(false, digests);
    const size_t total = available > 0 ? static_cast<size_t>(available) : 0;
    // In portions, so that a list past its bound stops the scan soon.
    constexpr size_t kPortion = 64 * 1024;
    for (size_t at = 0; at < total && digests->size() <= kMaxDigestStrings; at += kPortion) {
      splitter.Feed(data + at, std::min(kPortion, total - at));
    }
    if (digests->size() <= kMaxDigestStrings) splitter.Finish();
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

bool ManifestEntryDigests(ZipArchive* archive, ByteStringList* digests) {
  if (ZipOpenCurrentEntry(archive) != UNZ_OK) return false;
  unz_file_info64 info;
  bool ok = ZipCurrentEntryInfo(archive, &info) == UNZ_OK && info.uncompressed_size > 0;
  // Read as it was when loaded whole: split as a memory stream is, its length and CRC-32
  // checked. One too large to load is split as the zip stream is, up to where it ends.
  const bool loadable = ok && info.uncompressed_size <= kZipMaxEntryLoad;
  uint64_t remaining = loadable ? info.uncompressed_size : 0;
  PieceSplitter splitter(!loadable, digests);
  EvpDigest sha1(EVP_sha1());
  ok = ok && sha1.ok();
  char buffer[16384];
  while (ok && (!loadable || remaining > 0)) {
    unsigned want = sizeof(buffer);
    if (loadable && remaining < want) want = static_cast<unsigned>(remaining);
    const int count = ZipReadCurrentEntry(archive, buffer, want);
    if (count <= 0) {
      ok = count == 0 && !loadable;
      break;
    }
    splitter.Feed(buffer, static_cast<size_t>(count));
    ok = sha1.Update(buffer, static_cast<size_t>(count)) && digests->size() <= kMaxDigestStrings;
    if (loadable) remaining -= static_cast<uint64_t>(count);
  }
  const int closed = ZipCloseCurrentEntry(archive);
  if (!ok || (loadable && closed == UNZ_CRCERROR)) return false;
  splitter.Finish();
  // Digests that earlier META-INF entries added count: only a manifest that leaves the list
  // empty fails.
  unsigned char digest[20];
  if (digests->empty() || !sha1.Final(digest)) return false;
  digests->Add(HexLower(digest, sizeof digest));
  return true;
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
