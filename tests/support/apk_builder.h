// Builders for test archives: zip files written with minizip's writer (also damaged, zip64 or
// bomb-like ones), v1-signed APK layouts (MANIFEST.MF, the signature file and a PKCS#7
// signature block made with OpenSSL) and the keys and certificates to sign them with.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace nimbix::test {

// One entry of an archive to build.
struct ZipEntrySpec {
  enum class Method { kDeflated, kStored };
  std::string name;
  std::string data;
  Method method = Method::kDeflated;
  // When set, the CRC-32 recorded for the entry (the data is then stored as given).
  bool wrong_crc = false;
  // When set, data is an already deflated stream recorded with these values.
  bool raw_deflated = false;
  uint64_t raw_size = 0;
  uint32_t raw_crc = 0;
};

// Writes entries in order into an archive held in memory.
class ZipBuilder {
 public:
  ZipBuilder& Add(const std::string& name, const std::string& data,
                  ZipEntrySpec::Method method = ZipEntrySpec::Method::kDeflated);
  ZipBuilder& Add(const ZipEntrySpec& entry);
  ZipBuilder& AddAll(const std::vector<ZipEntrySpec>& entries);
  // Writes Zip64 records for every entry.
  ZipBuilder& Zip64(bool on = true);
  // The archive's bytes; empty when minizip's writer failed.
  std::string Build() const;

 private:
  std::vector<ZipEntrySpec> entries_;
  bool zip64_ = false;
};

// An entry whose data is the raw deflate stream of n zero bytes (built by repeating one
// full-flushed block, so a gigabyte costs only a few hundred kilobytes and no inflating).
ZipEntrySpec DeflatedZerosEntry(const std::string& name, uint64_t n);
// The same for the bytes `prefix` followed by n zero bytes.
ZipEntrySpec DeflatedPrefixThenZerosEntry(const std::string& name, const std::string& prefix,
                                          uint64_t n);

// The same archive with every size and offset in Zip64 extra fields: local headers and
// central-directory records hold 0xFFFFFFFF placeholders and a Zip64 extra field (a record's
// field follows its other extra fields and an unknown one), data descriptors are dropped, and
// the archive ends with a Zip64 end record, its locator and an end record of placeholders.
// Empty when `archive` is not a zip archive without a comment.
std::string FullZip64(const std::string& archive);

// The archive with `comment` as its comment (at most 65,535 bytes); empty when the archive
// does not end with an end record without a comment.
std::string WithComment(const std::string& archive, const std::string& comment);

enum class KeyKind { kRsa, kEc, kDsa };

// A private key with a self-signed certificate (or one issued by another TestSigner).
struct TestSigner {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> cert;
};
TestSigner MakeSigner(KeyKind kind, const std::string& common_name,
                      const TestSigner* issuer = nullptr);

// DER encoding of the signer's certificate, and its MD5.
std::string CertDer(const TestSigner& signer);
std::string Md5(const std::string& bytes);
std::string Sha1(const std::string& bytes);
std::string Sha1Hex(const std::string& bytes);
std::string Base64(const std::string& bytes);

// A detached PKCS#7 signedData over content, one SignerInfo per signer. extra_certs go into the
// certificate bag before the signers' certificates.
std::string SignatureBlock(const std::string& content, const std::vector<TestSigner>& signers,
                           const std::vector<TestSigner>& extra_certs = {});

// The JAR-signing layout of an APK.
struct ApkSpec {
  // Payload entries in archive order (AndroidManifest.xml should be among them).
  std::vector<ZipEntrySpec> files;
  // Digest attribute written in MANIFEST.MF and the signature file ("SHA1" or "SHA-256").
  std::string digest = "SHA1";
  // Line end of MANIFEST.MF and the signature file.
  std::string eol = "\r\n";
};

// MANIFEST.MF listing every file's digest (Base64) of spec.digest.
std::string ManifestMf(const ApkSpec& spec);
// The signature file over a manifest.
std::string SignatureFile(const ApkSpec& spec, const std::string& manifest);

// The files followed by META-INF/MANIFEST.MF, META-INF/<base>.SF and META-INF/<base>.<ext>
// (ext from the first signer's key: RSA, EC or DSA), signed by the signers.
std::vector<ZipEntrySpec> SignedApkEntries(const ApkSpec& spec,
                                           const std::vector<TestSigner>& signers,
                                           const std::string& base = "CERT");

// A small APK payload: AndroidManifest.xml, classes.dex, resources.arsc, a layout and an asset.
std::vector<ZipEntrySpec> SamplePayload();

}  // namespace nimbix::test
