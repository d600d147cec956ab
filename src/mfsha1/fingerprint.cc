#include "mfsha1/fingerprint.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "mfsha1/entry_digests.h"
#include "mfsha1/evp_digest.h"
#include "mfsha1/minizip/zip_entry_stream.h"
#include "platform/path.h"
#include "util/allocation_failure.h"
#include "util/openssl_error_scope.h"

namespace nimbix {
namespace {

constexpr char kSignatureBlockPatterns[] = "*.rsa;*.dsa;*.ec";

}  // namespace

bool IsSignatureBlockName(const std::string& name) {
  std::string patterns(kSignatureBlockPatterns);
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t stop = patterns.find(';', start);
    if (stop == std::string::npos) stop = patterns.size();
    std::string pattern = patterns.substr(start, stop - start);
    if (!pattern.empty() && platform::WildcardMatch(name, pattern)) return true;
    start = stop + 1;
  }
  return false;
}

bool Md5Bytes(const void* data, size_t length, uint8_t out[16]) {
  EvpDigest md5(EVP_md5());
  unsigned char digest[EVP_MAX_MD_SIZE];
  if (!md5.Update(data, length) || !md5.Final(digest)) return false;
  std::memcpy(out, digest, 16);
  return true;
}

int SignerCertFingerprint(BIO* stream, std::vector<uint8_t>* fingerprint) {
  OpenSslErrorScope errors;
  (void)BIO_seek(stream, 0);
  PKCS7* p7 = d2i_PKCS7_bio(stream, nullptr);
  if (p7 == nullptr) {
    if (errors.OutOfMemory()) NoteAllocationFailure();
    return 0;
  }
  int produced = 0;
  uint8_t digest[16];
  if (PKCS7_type_is_signed(p7) && p7->d.sign != nullptr) {
    STACK_OF(PKCS7_SIGNER_INFO)* signers = p7->d.sign->signer_info;
    if (signers != nullptr && sk_PKCS7_SIGNER_INFO_num(signers) == 1) {
      PKCS7_SIGNER_INFO* signer = sk_PKCS7_SIGNER_INFO_value(signers, 0);
      // The signer's certificate, found by issuer and serial: a bag may hold chain
      // certificates before it.
      X509* cert = nullptr;
      if (signer != nullptr && signer->issuer_and_serial != nullptr) {
        cert = X509_find_by_issuer_and_serial(p7->d.sign->cert, signer->issuer_and_serial->issuer,
                                              signer->issuer_and_serial->serial);
      }
      unsigned char* der = nullptr;
      int length = cert != nullptr ? i2d_X509(cert, &der) : 0;
      if (length > 0 && der != nullptr) {
        // A refused MD5 yields no fingerprint; the pass sees the failed digest and fails.
        if (Md5Bytes(der, static_cast<size_t>(length), digest)) produced = 1;
      }
      OPENSSL_free(der);
    }
  }
  PKCS7_free(p7);
  // A block that could not be parsed for want of memory is no block without a fingerprint.
  if (produced == 0 && errors.OutOfMemory()) NoteAllocationFailure();
  // Copied out once OpenSSL's structures are released: the copy may throw.
  if (produced == 1) fingerprint->assign(digest, digest + sizeof(digest));
  return produced;
}

int SignatureEntrySha1AndFingerprint(ZipArchive* archive, std::string* hex,
                                     std::vector<uint8_t>* fingerprint, bool* parsed) {
  if (parsed != nullptr) *parsed = false;
  unz_file_info64 info;
  if (fingerprint != nullptr && ZipCurrentEntryInfo(archive, &info) == UNZ_OK &&
      info.uncompressed_size > kMaxParsedSignatureBlock &&
      info.uncompressed_size <= kZipMaxEntryLoad) {
    // Too large to be a real block: hashed with the checks loading it would have made.
    std::string entry_hex;
    if (EntrySha1Hex(archive, &entry_hex) != 0) return -1;
    *hex = entry_hex;
    fingerprint->clear();
    return 0;
  }
  ZipEntryStream stream;
  if (ZipOpenEntryStream(archive, &stream) != 1) return -1;
  std::string entry_hex;
  if (!BioSha1Hex(stream.bio, &entry_hex)) return -1;
  std::vector<uint8_t> found;
  // A block too large to load is only streamed; parsing it would make OpenSSL hold it whole,
  // and no real signature block comes near that size.
  if (fingerprint != nullptr && !stream.streaming() && BIO_reset(stream.bio) == 1) {
    // A block without exactly one signer certificate has no fingerprint: found stays empty.
    (void)SignerCertFingerprint(stream.bio, &found);
    if (parsed != nullptr) *parsed = true;
  } else if (fingerprint != nullptr && stream.streaming()) {
    // Streamed though within the load bound: its block could not be allocated, which is no
    // property of the block.
    if (ZipCurrentEntryInfo(archive, &info) == UNZ_OK &&
        info.uncompressed_size <= kZipMaxEntryLoad) {
      NoteAllocationFailure();
    }
  }
  ZipReleaseEntryStream(&stream);
  *hex = entry_hex;
  if (fingerprint != nullptr) *fingerprint = found;
  return 0;
}

}  // namespace nimbix
