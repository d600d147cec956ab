/*
 * Wraps the digest, compression, cipher, packet and zip routines in functions that take and return
 * std::string. Inputs to the buffer-based calls pass through FitsBuffer and are then lent with
 * Borrow, without a copy; results are copied out with ToString. Output strings are assigned only
 * after the underlying call has succeeded, so a failure leaves the caller's earlier value in
 * place.
 */
#include "wire/library_codec.h"

#include <cstring>
#include <memory>
#include <vector>

#include "mfsha1/evp_digest.h"
#include "mfsha1/file_digest.h"
#include "mfsha1/minizip/zip_archive.h"
#include "util/simple_buffer.h"
#include "vproto/cipher.h"
#include "vproto/compression.h"
#include "vproto/crc32.h"
#include "vproto/session_key.h"
#include "vproto/v11.h"

namespace nimbix::cloud {

namespace {

// The bytes must stay alive while the buffer borrows them.
void Borrow(const std::string& bytes, CSimpleBuffer* buffer) {
  // Attach takes a non-const pointer, hence the cast. Borrowed buffers are passed only as inputs
  // here, with a separate buffer for output.
  buffer->Attach(reinterpret_cast<uint8_t*>(const_cast<char*>(bytes.data())),
                 static_cast<uint32_t>(bytes.size()));
}

// Lengths are cast to 32 bits later; without this limit a string of 4294967296 bytes would be
// passed on as length 0.
bool FitsBuffer(const std::string& bytes) {
  return bytes.size() < 0xFFFFFFFFu;
}

// The default id and lifetime serve the plain cipher calls, while the V11 calls pass those of
// their WireKey. Callers check for 16 bytes first, since a shorter key would fill only part of
// k.key.
SessionKey ToSessionKey(const std::string& key16, uint16_t id = 1, uint32_t lifetime = 0) {
  SessionKey k;
  k.key_id = id;
  k.cipher_type = kCipherAes128Ecb;
  std::memcpy(k.key, key16.data(), key16.size() < 16 ? key16.size() : 16);
  k.lifetime_minutes = lifetime;
  return k;
}

std::string ToString(const CSimpleBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Returns raw bytes, not hex: 20 for SHA-1 and 16 for MD5. An empty result means failure, because
// even empty input has a digest of full length.
std::string Digest(const EVP_MD* md, const std::string& bytes) {
  EvpDigest d(md);
  unsigned char out[EVP_MAX_MD_SIZE];
  if (!d.Update(bytes.data(), bytes.size()) || !d.Final(out)) return {};
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(EVP_MD_get_size(md)));
}

}  // namespace

uint32_t Crc32Of(const std::string& bytes) {
  return Crc32(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool CompressBytes(const std::string& plain, std::string* block) {
  if (!FitsBuffer(plain)) return false;
  CSimpleBuffer in, out;
  Borrow(plain, &in);
  if (!CompressBlock(in, &out)) return false;
  *block = ToString(out);
  return true;
}

bool ExpandBytes(const std::string& block, std::string* plain) {
  std::vector<uint8_t> out;
  if (!ExpandBlock(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &out) ||
      out.empty())
    return false;
  // The last byte of the expanded output is not passed on, so 101 bytes give a text of 100. The
  // empty check above keeps the subtraction from wrapping.
  plain->assign(reinterpret_cast<const char*>(out.data()), out.size() - 1);
  return true;
}

bool EncipherBytes(const std::string& key16, const std::string& plain, std::string* cipher) {
  if (key16.size() != 16 || !FitsBuffer(plain)) return false;
  CSimpleBuffer in, out;
  Borrow(plain, &in);
  if (!EncipherBuffer(ToSessionKey(key16), in, &out)) return false;
  *cipher = ToString(out);
  return true;
}

bool DecipherBytes(const std::string& key16, const std::string& cipher, std::string* plain) {
  if (key16.size() != 16 || !FitsBuffer(cipher)) return false;
  CSimpleBuffer in, out;
  Borrow(cipher, &in);
  if (!DecipherBuffer(ToSessionKey(key16), in, &out)) return false;
  *plain = ToString(out);
  return true;
}

bool SealV11(const std::string& payload, const WireKey& key, std::string* packet) {
  if (key.key.size() != 16 || !FitsBuffer(payload)) return false;
  V11 codec;
  CSimpleBuffer out;
  if (!codec.Pack(reinterpret_cast<const uint8_t*>(payload.data()),
                  static_cast<uint32_t>(payload.size()),
                  ToSessionKey(key.key, key.id, key.lifetime_minutes), &out))
    return false;
  *packet = ToString(out);
  return true;
}

bool OpenV11(const std::string& packet, const WireKey& key, std::string* payload) {
  if (key.key.size() != 16 || !FitsBuffer(packet)) return false;
  V11 codec;
  CSimpleBuffer in;
  Borrow(packet, &in);
  std::vector<uint8_t> out;
  // Unpack needs somewhere to store this value; it is not passed on to the caller.
  int new_key = 0;
  if (!codec.Unpack(in, &out, ToSessionKey(key.key, key.id, key.lifetime_minutes), &new_key) ||
      out.empty())
    return false;
  // As in ExpandBytes, the final byte is left out, and an empty output has already been refused.
  payload->assign(reinterpret_cast<const char*>(out.data()), out.size() - 1);
  return true;
}

// Looks for the first entry whose name matches exactly, including case. When the result is false,
// *too_large separates an entry over the limit from one that is absent or cannot be read.
bool ReadZipEntry(const std::string& archive, const std::string& name, uint64_t max_size,
                  std::string* content, bool* too_large) {
  *too_large = false;
  // The size is passed on as a signed 32-bit number, so larger archives are refused before the
  // cast.
  if (archive.empty() || archive.size() > 0x7FFFFFFFu) return false;
  std::unique_ptr<ZipArchive, ZipArchiveCloser> zip(
      ZipOpenMemory(archive.data(), static_cast<int32_t>(archive.size())));
  if (!zip) return false;
  for (int rc = ZipGoToFirstEntry(zip.get()); rc == UNZ_OK; rc = ZipGoToNextEntry(zip.get())) {
    std::string entry;
    // An entry whose name cannot be read is skipped like one with another name, so it does not
    // stop the search.
    if (ZipCurrentEntryName(zip.get(), &entry) != UNZ_OK || entry != name) continue;
    unz_file_info64 info{};
    if (ZipCurrentEntryInfo(zip.get(), &info) != UNZ_OK) return false;
    // The declared size is checked before memory is reserved for it, against both the caller's
    // limit and the library's own.
    if (info.uncompressed_size > max_size || info.uncompressed_size > kZipMaxEntryLoad) {
      *too_large = true;
      return false;
    }
    if (ZipOpenCurrentEntry(zip.get()) != UNZ_OK) return false;
    std::string out(static_cast<size_t>(info.uncompressed_size), '\0');
    size_t done = 0;
    bool ok = true;
    // Each read asks for at most 1 MiB, so an entry of 2.5 MiB takes at least three. A read that
    // returns nothing before the buffer is full means the data is shorter than declared. An empty
    // entry skips the loop.
    while (done < out.size()) {
      int n =
          ZipReadCurrentEntry(zip.get(), out.data() + done,
                              static_cast<unsigned>(std::min<size_t>(out.size() - done, 1 << 20)));
      if (n <= 0) {
        ok = false;
        break;
      }
      done += static_cast<size_t>(n);
    }
    // One more read must report the end; closing checks the entry's CRC-32.
    char extra;
    // Data that continues past the declared size makes the entry fail instead of being cut off.
    if (ok && ZipReadCurrentEntry(zip.get(), &extra, 1) != 0) ok = false;
    // The entry is closed even after a failed read, and a failure found here also discards the
    // content.
    if (ZipCloseCurrentEntry(zip.get()) != UNZ_OK) ok = false;
    if (!ok) return false;
    *content = std::move(out);
    return true;
  }
  return false;
}

std::string Sha1Of(const std::string& bytes) {
  return Digest(EVP_sha1(), bytes);
}

std::string Md5Of(const std::string& bytes) {
  return Digest(EVP_md5(), bytes);
}

// Both digests come from one call, and neither output changes if it fails.
bool FileSha1AndMd5(const std::string& path, std::string* sha1, std::string* md5) {
  std::vector<uint8_t> s, m;
  if (!CalcFileSha1AndMd5(path.c_str(), &s, &m)) return false;
  sha1->assign(s.begin(), s.end());
  md5->assign(m.begin(), m.end());
  return true;
}

}  // namespace nimbix::cloud
