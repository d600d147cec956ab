// The library's own digest routines behind the upload's digest cache.
#include <vector>

#include "mfsha1/file_digest.h"
#include "mfsha1/mf_sha1.h"
#include "upload/source_digests.h"

namespace nimbix {
namespace {

// Copies by length, so zero bytes inside a raw digest survive; an empty vector leaves an empty
// string.
void Assign(const std::vector<uint8_t>& bytes, std::string* out) {
  out->assign(bytes.begin(), bytes.end());
}

bool FileDigests(const std::string& utf8_path, DataDigests* out) {
  std::vector<uint8_t> sha1;
  std::vector<uint8_t> md5;
  // SHA-1 comes before MD5 here, and both vectors share one type, so swapped arguments would still
  // compile. *out is written only after success.
  if (!CalcFileSha1AndMd5(utf8_path.c_str(), &sha1, &md5)) return false;
  Assign(md5, &out->md5);
  Assign(sha1, &out->sha1);
  return true;
}

bool BufferDigests(const uint8_t* data, uint32_t length, DataDigests* out) {
  std::vector<uint8_t> sha1;
  std::vector<uint8_t> md5;
  if (!CalcBufferSha1AndMd5(data, length, &sha1, &md5, nullptr)) return false;
  Assign(md5, &out->md5);
  Assign(sha1, &out->sha1);
  return true;
}

// Takes a narrow path where FileDigests takes UTF-8; both are std::string, so the compiler won't
// catch a mix-up.
bool FileApkFacts(const std::string& narrow_path, ApkFacts* out) {
  uint8_t mf_sha1[kMfSha1Length];
  std::vector<uint8_t> fingerprints;
  if (!CalcFileMfSha1AndFingerprintA(narrow_path.c_str(), mf_sha1, &fingerprints)) return false;
  // The explicit length is needed because the digest is raw bytes, not zero-terminated text.
  out->mf_sha1.assign(reinterpret_cast<const char*>(mf_sha1), kMfSha1Length);
  Assign(fingerprints, &out->fingerprints);
  return true;
}

bool BufferApkFacts(const uint8_t* data, uint32_t length, ApkFacts* out) {
  // The archive reader takes a signed 32-bit length; a memory source never holds more.
  if (length > 0x7fffffffu) return false;
  uint8_t mf_sha1[kMfSha1Length];
  std::vector<uint8_t> fingerprints;
  // The check above keeps this cast from going negative: 0x7fffffff still passes, 0x80000000 has
  // already been refused.
  if (!CalcBufferMfSha1AndFingerprint(data, static_cast<int32_t>(length), mf_sha1, &fingerprints)) {
    return false;
  }
  out->mf_sha1.assign(reinterpret_cast<const char*>(mf_sha1), kMfSha1Length);
  Assign(fingerprints, &out->fingerprints);
  return true;
}

const DigestFunctions kDefaultFunctions = {FileDigests, BufferDigests, FileApkFacts,
                                           BufferApkFacts};

}  // namespace

// The reference is to a constant with static storage, so callers may keep it without owning it.
const DigestFunctions& DefaultDigestFunctions() {
  return kDefaultFunctions;
}

}  // namespace nimbix
