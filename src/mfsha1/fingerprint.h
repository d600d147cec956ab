// The signing-certificate fingerprint: the MD5 of the DER-encoded signer certificate of each
// PKCS#7 signature block under META-INF, collected during the manifest SHA-1 pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/bio.h>

#include "mfsha1/minizip/zip_archive.h"

namespace nimbix {

// True when the name (an entry name without its 9-character META-INF prefix) matches *.rsa,
// *.dsa or *.ec, letters in any case, the whole name.
bool IsSignatureBlockName(const std::string& name);

// Largest signature block parsed for its certificate: a real one holds a few certificates in a
// few kilobytes. A larger block is only hashed (its CRC-32 checked as when loaded).
constexpr uint64_t kMaxParsedSignatureBlock = uint64_t{256} << 10;
// Most signature blocks one pass parses; past it the pass fails. A real APK has one per signer.
constexpr int kMaxParsedSignatureBlocks = 64;

// Hashes the current entry (a signature block) like EntrySha1Hex and, when fingerprint is not
// null, parses it for its signer certificate. 0 when the hex SHA-1 was produced (fingerprint
// then holds 16 bytes, or is empty when the block yields none); -1 when the entry cannot be
// read (hex and fingerprint untouched). *parsed (when given) tells whether it was parsed.
[[nodiscard]] int SignatureEntrySha1AndFingerprint(ZipArchive* archive, std::string* hex,
                                                   std::vector<uint8_t>* fingerprint,
                                                   bool* parsed = nullptr);

// Parses one DER PKCS#7 signedData structure from the stream; when it has exactly one
// SignerInfo and embeds that signer's certificate (found by issuer and serial number), stores
// the MD5 of the certificate's DER encoding (16 bytes) and returns 1; otherwise 0.
[[nodiscard]] int SignerCertFingerprint(BIO* stream, std::vector<uint8_t>* fingerprint);

// MD5 of the bytes into out[16]; false, out untouched, when OpenSSL fails the digest.
[[nodiscard]] bool Md5Bytes(const void* data, size_t length, uint8_t out[16]);

}  // namespace nimbix
