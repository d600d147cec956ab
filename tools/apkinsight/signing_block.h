// The APK Signing Block (the v2 and v3 signature schemes' container, just before the central
// directory): its signers and each signer's first certificate, with digests and subject. This
// lists what the block claims; nothing here verifies a signature or a digest of the contents.
#ifndef NIMBIX_TOOLS_APKINSIGHT_SIGNING_BLOCK_H_
#define NIMBIX_TOOLS_APKINSIGHT_SIGNING_BLOCK_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nimbix::apkinsight {

constexpr uint32_t kSchemeV2BlockId = 0x7109871au;
constexpr uint32_t kSchemeV3BlockId = 0xf05368c0u;

// Largest signing block read. Real blocks hold a few certificates and padding (kilobytes); the
// bound keeps a hostile size field from becoming an allocation.
constexpr uint64_t kMaxSigningBlockBytes = uint64_t{16} << 20;

struct ApkSigner {
  int scheme = 0;                 // 2 or 3
  std::string md5, sha1, sha256;  // lowercase hex of the certificate's DER bytes
  std::string subject;            // the certificate's subject, RFC 2253 order, ", " separated
};

// Random access to the bytes of an archive (a file, or bytes in memory).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly n bytes at offset; false when they cannot be read.
  virtual bool ReadAt(uint64_t offset, size_t n, uint8_t* out) const = 0;
};

class MemorySource : public ByteSource {
 public:
  MemorySource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  bool ReadAt(uint64_t offset, size_t n, uint8_t* out) const override;

 private:
  const uint8_t* data_;
  size_t size_;
};

// Finds the archive's end record (and its Zip64 end record when it has one), reads the signing
// block before the central directory and lists its v2 and v3 signers in block order. True with
// *signers empty when the archive has no signing block. False with *error naming the cause when
// the archive's end records or the block are damaged.
bool ReadApkSigners(const ByteSource& apk, std::vector<ApkSigner>* signers, std::string* error);

// The signers of a whole signing block (from its leading size field to its magic).
bool ParseSigningBlock(const uint8_t* block, size_t size, std::vector<ApkSigner>* signers,
                       std::string* error);

}  // namespace nimbix::apkinsight

#endif  // NIMBIX_TOOLS_APKINSIGHT_SIGNING_BLOCK_H_
