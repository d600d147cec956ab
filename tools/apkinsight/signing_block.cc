// The APK Signing Block: ID-value pairs framed by a leading size, a trailing copy of it and the
// magic "APK Sig Block 42", ending where the central directory starts. Every length read from
// it is checked against the bytes that hold it before it is used.
#include "signing_block.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

namespace nimbix::apkinsight {
namespace {

constexpr char kMagic[] = "APK Sig Block 42";
constexpr size_t kMagicSize = 16;
// The last 24 bytes of a block: the 8-byte trailing size, then the magic without the terminating
// NUL that the array above also holds.
constexpr size_t kFooterSize = 8 + kMagicSize;
constexpr size_t kEndRecordSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndRecordSize = 56;

// Little-endian and byte by byte, so p needs no alignment: 50 4b 05 06 gives 0x06054b50. Each byte
// is widened before its shift, since p[3] << 24 as an int could overflow.
uint32_t U32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t U64(const uint8_t* p) {
  return U32(p) | (static_cast<uint64_t>(U32(p + 4)) << 32);
}

std::string HexId(uint32_t value) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text = "0x";
  // Goes from the top four bits down, so all eight digits appear, leading zeros included.
  for (int shift = 28; shift >= 0; shift -= 4) text += kDigits[(value >> shift) & 0xf];
  return text;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 0xf];
  }
  return text;
}

// A view of bytes read front to back; each read fails, naming what, when too few remain.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  // Skip and Prefixed move at_ only after checking the bytes left, so at_ never exceeds size_ and
  // this subtraction cannot wrap.
  size_t remaining() const { return size_ - at_; }

  bool Skip(size_t n, const std::string& what, std::string* error) {
    if (remaining() < n) {
      *error = what + " is truncated";
      return false;
    }
    at_ += n;
    return true;
  }
  // A part of uint32 length then that many bytes.
  bool Prefixed(const std::string& what, Reader* part, std::string* error) {
    if (remaining() < 4) {
      *error = "length of " + what + " is truncated";
      return false;
    }
    const uint32_t n = U32(data_ + at_);
    // At least 4 bytes remain here, so the subtraction cannot wrap, and comparing this way avoids
    // adding to an unchecked n. With 10 bytes left, a length of 7 fails because only 6 follow the
    // prefix.
    if (n > remaining() - 4) {
      *error = what + " claims " + std::to_string(n) + " bytes but " +
               std::to_string(remaining() - 4) + " remain";
      return false;
    }
    *part = Reader(data_ + at_ + 4, n);
    // The part is a view of the same bytes, not a copy, so the underlying buffer must outlive it.
    // n is widened first so that a length near the uint32 limit cannot wrap when 4 is added.
    at_ += 4 + size_t{n};
    return true;
  }
  // A sequence of length-prefixed items: each must lie inside it, up to its end.
  bool CheckSequence(const std::string& what, std::string* error) const {
    // The walk moves a copy, so the caller can still read the items from the start afterwards.
    // Each successful step consumes at least the 4 length bytes, so the loop ends; an empty
    // sequence passes.
    Reader copy = *this;
    Reader item(nullptr, 0);
    for (int i = 1; !copy.empty(); ++i) {
      if (!copy.Prefixed(what + " " + std::to_string(i), &item, error)) return false;
    }
    return true;
  }
  const uint8_t* data() const { return data_ + at_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

std::string Digest(const EVP_MD* md, const uint8_t* data, size_t size) {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // An empty string stands for failure, which Certificate tests for after computing all three
  // digests.
  if (EVP_Digest(data, size, out, &n, md, nullptr) != 1) return "";
  return Hex(out, n);
}

// The subject as Java's X500Principal writes it (the form apksigner prints): RFC 2253 order and
// escaping, ", " between names, UTF-8 text kept.
bool Subject(X509* cert, std::string* text) {
  std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio) return false;
  // The separator bits form one multi-bit value, so the RFC 2253 choice is cleared before the
  // spaced one is set; combining the two would select a different separator.
  const unsigned long flags = (XN_FLAG_RFC2253 & ~XN_FLAG_SEP_MASK & ~ASN1_STRFLGS_ESC_MSB) |
                              XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_UTF8_CONVERT;
  if (X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0, flags) < 0) return false;
  char* data = nullptr;
  // The BIO keeps ownership of this memory and does not end it with a NUL, so the text is copied
  // out by length before the BIO is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  text->assign(data != nullptr && n > 0 ? data : "", n > 0 ? static_cast<size_t>(n) : 0);
  return true;
}

bool Certificate(const Reader& der, const std::string& what, ApkSigner* signer,
                 std::string* error) {
  // d2i_X509 moves p past the bytes it consumed. Comparing p with the end of the input afterwards
  // therefore reveals extra bytes, which would otherwise be part of the digests below.
  const uint8_t* p = der.data();
  const long n = static_cast<long>(der.remaining());
  std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, n), X509_free);
  if (!cert) {
    *error = what + " is not a DER X.509 certificate";
    return false;
  }
  if (p != der.data() + der.remaining()) {
    *error = what + " has " + std::to_string(der.data() + der.remaining() - p) +
             " bytes after the certificate";
    return false;
  }
  signer->md5 = Digest(EVP_md5(), der.data(), der.remaining());
  signer->sha1 = Digest(EVP_sha1(), der.data(), der.remaining());
  signer->sha256 = Digest(EVP_sha256(), der.data(), der.remaining());
  if (signer->md5.empty() || signer->sha1.empty() || signer->sha256.empty() ||
      !Subject(cert.get(), &signer->subject)) {
    *error = what + ": digests or subject cannot be computed";
    return false;
  }
  return true;
}

// A v2 or v3 block's value: a sequence of signers, each its signed data (digests, certificates,
// [v3: SDK range,] attributes), [v3: SDK range,] signatures and public key.
bool ParseSchemeBlock(int scheme, const uint8_t* data, size_t size, std::vector<ApkSigner>* signers,
                      std::string* error) {
  const std::string block = "v" + std::to_string(scheme) + " block";
  Reader value(data, size), sequence(nullptr, 0);
  if (!value.Prefixed(block + "'s signer sequence", &sequence, error)) return false;
  if (sequence.empty()) {
    *error = block + " lists no signers";
    return false;
  }
  for (int index = 1; !sequence.empty(); ++index) {
    const std::string name = "v" + std::to_string(scheme) + " signer " + std::to_string(index);
    Reader signer(nullptr, 0), signed_data(nullptr, 0), part(nullptr, 0);
    // The chain reads the fields in their stored order and stops at the first failure, so error
    // names the field that broke. The 8-byte SDK range exists only in v3. part is reused: the
    // signatures are checked for framing, then the public key takes its place and is only framed.
    if (!sequence.Prefixed(name, &signer, error) ||
        !signer.Prefixed(name + "'s signed data", &signed_data, error) ||
        (scheme == 3 && !signer.Skip(8, name + "'s SDK range", error)) ||
        !signer.Prefixed(name + "'s signatures", &part, error) ||
        !part.CheckSequence(name + "'s signature", error) ||
        !signer.Prefixed(name + "'s public key", &part, error)) {
      return false;
    }
    Reader digests(nullptr, 0), certificates(nullptr, 0), first(nullptr, 0);
    // The same pattern inside the signed data, where the v3 range sits between the certificates
    // and the attributes. CheckSequence leaves certificates at its start for the read of the first
    // one below.
    if (!signed_data.Prefixed(name + "'s digests", &digests, error) ||
        !digests.CheckSequence(name + "'s digest", error) ||
        !signed_data.Prefixed(name + "'s certificates", &certificates, error) ||
        !certificates.CheckSequence(name + "'s certificate", error) ||
        (scheme == 3 && !signed_data.Skip(8, name + "'s signed SDK range", error)) ||
        !signed_data.Prefixed(name + "'s attributes", &part, error)) {
      return false;
    }
    // CheckSequence accepts an empty sequence, so the absence of a certificate has to be caught
    // separately.
    if (certificates.empty()) {
      *error = name + " lists no certificate";
      return false;
    }
    // The result needs no test: CheckSequence has already walked these same bytes from the same
    // position, and the sequence is not empty.
    certificates.Prefixed(name + "'s certificate 1", &first, error);
    // Filled locally, so a signer whose certificate fails is not added. Signers appended before
    // the failure stay in *signers.
    ApkSigner out;
    out.scheme = scheme;
    if (!Certificate(first, name + "'s certificate 1", &out, error)) return false;
    signers->push_back(out);
  }
  return true;
}

}  // namespace

bool MemorySource::ReadAt(uint64_t offset, size_t n, uint8_t* out) const {
  // The offset is tested first so that size_ - offset cannot wrap. For 10 bytes, offset 8 with n =
  // 3 fails because only 2 remain, while offset 10 with n = 0 succeeds.
  if (offset > size_ || n > size_ - offset) return false;
  if (n > 0) std::memcpy(out, data_ + offset, n);
  return true;
}

bool ParseSigningBlock(const uint8_t* block, size_t size, std::vector<ApkSigner>* signers,
                       std::string* error) {
  signers->clear();
  // The smallest block is 32 bytes: the 8-byte leading size and the 24-byte footer, with no
  // entries. The reads of both sizes and the magic below rely on this minimum.
  if (size < 8 + kFooterSize) {
    *error = "signing block of " + std::to_string(size) + " bytes is shorter than its framing";
    return false;
  }
  if (std::memcmp(block + size - kMagicSize, kMagic, kMagicSize) != 0) {
    *error = "signing block does not end with its magic";
    return false;
  }
  const uint64_t leading = U64(block), trailing = U64(block + size - kFooterSize);
  // The stored size leaves out the leading size field itself, so a block of 4096 bytes must hold
  // 4088 in both places.
  if (trailing != size - 8) {
    *error = "signing block's footer size " + std::to_string(trailing) + " does not match its " +
             std::to_string(size) + " bytes";
    return false;
  }
  if (leading != trailing) {
    *error = "signing block's leading size " + std::to_string(leading) +
             " differs from its footer size " + std::to_string(trailing);
    return false;
  }
  const uint8_t* v2 = nullptr;
  const uint8_t* v3 = nullptr;
  size_t v2_size = 0, v3_size = 0;
  // The entries fill the range from the end of the leading size to the start of the footer, and at
  // stays within it.
  size_t at = 8;
  const size_t end = size - kFooterSize;
  for (int index = 1; at < end; ++index) {
    const std::string pair = "signing block entry " + std::to_string(index);
    if (end - at < 8) {
      *error = "length of " + pair + " is truncated";
      return false;
    }
    const uint64_t length = U64(block + at);
    // The length covers the 4-byte id and the value, but not its own 8 bytes. A length of 104
    // means a value of 100 bytes and moves at by 112. Testing it as 64 bits against what is left
    // makes the later narrowing to size_t lossless.
    if (length < 4 || length > end - at - 8) {
      *error = pair + " claims " + std::to_string(length) + " bytes but " +
               std::to_string(end - at - 8) + " remain";
      return false;
    }
    const uint32_t id = U32(block + at + 8);
    const uint8_t* value = block + at + 12;
    const size_t value_size = static_cast<size_t>(length - 4);
    if (id == kSchemeV2BlockId || id == kSchemeV3BlockId) {
      // Refers to whichever pointer belongs to this id. value points into the block and is never
      // null, so null means that the id has not been seen yet, even when a block's value is empty.
      const uint8_t*& seen = id == kSchemeV2BlockId ? v2 : v3;
      if (seen != nullptr) {
        *error = "signing block holds two blocks of id " + HexId(id);
        return false;
      }
      seen = value;
      (id == kSchemeV2BlockId ? v2_size : v3_size) = value_size;
    }
    // Entries with other ids are stepped over by their length without being interpreted.
    at += 8 + static_cast<size_t>(length);
  }
  // Both calls append to the same list, so v2 signers precede v3 signers whatever the order of
  // their entries.
  if (v2 != nullptr && !ParseSchemeBlock(2, v2, v2_size, signers, error)) return false;
  if (v3 != nullptr && !ParseSchemeBlock(3, v3, v3_size, signers, error)) return false;
  return true;
}

bool ReadApkSigners(const ByteSource& apk, std::vector<ApkSigner>* signers, std::string* error) {
  signers->clear();
  const uint64_t size = apk.Size();
  if (size < kEndRecordSize) {
    *error = "archive is shorter than an end record";
    return false;
  }
  // The end record is the last one whose comment reaches exactly to the end of the archive.
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(size, kEndRecordSize + 0xffff));
  // The tail is at most 22 + 65535 = 65557 bytes: an end record with the longest comment its
  // 16-bit length field can express.
  std::string tail(tail_size, '\0');
  uint8_t* t = reinterpret_cast<uint8_t*>(&tail[0]);
  if (!apk.ReadAt(size - tail_size, tail_size, t)) {
    *error = "archive's end cannot be read";
    return false;
  }
  // Starts one past the last position where a record fits, because the loop decrements before it
  // tests. A 22-byte tail gives 1, so position 0 is examined. With a 5-byte comment, the match is
  // 27 bytes before the end.
  size_t record = tail_size - kEndRecordSize + 1;
  do {
    --record;
  } while (record > 0 &&
           !(U32(t + record) == 0x06054b50u &&
             record + kEndRecordSize + (t[record + 20] | (t[record + 21] << 8)) == tail_size));
  // The loop also stops at position 0 without a match, so the condition is tested again to tell
  // the two outcomes apart.
  if (U32(t + record) != 0x06054b50u ||
      record + kEndRecordSize + (t[record + 20] | (t[record + 21] << 8)) != tail_size) {
    *error = "archive has no end of central directory record";
    return false;
  }
  // Turns the index within the tail into an archive offset: size 100000, a tail of 65557 and
  // record 65535 give 99978.
  const uint64_t record_offset = size - tail_size + record;
  uint64_t cd_offset = U32(t + record + 16);
  // A Zip64 end record, when its locator is there, holds the real offset.
  if (record >= kZip64LocatorSize && U32(t + record - kZip64LocatorSize) == 0x07064b50u) {
    const uint64_t zip64_offset = U64(t + record - kZip64LocatorSize + 8);
    uint8_t zip64[kZip64EndRecordSize];
    // The 56-byte record must end at or before the locator. The first test keeps the subtraction
    // in the second from wrapping, and both come before the read.
    if (zip64_offset > record_offset - kZip64LocatorSize ||
        record_offset - kZip64LocatorSize - zip64_offset < kZip64EndRecordSize ||
        !apk.ReadAt(zip64_offset, sizeof zip64, zip64) || U32(zip64) != 0x06064b50u) {
      *error = "archive's Zip64 end record is missing or damaged";
      return false;
    }
    cd_offset = U64(zip64 + 48);
  }
  if (cd_offset > record_offset) {
    *error = "central directory offset " + std::to_string(cd_offset) + " is past the end record";
    return false;
  }
  // Fewer than 32 bytes leave no room for even an empty block, so this is success with no signers.
  // It also keeps the offset subtractions below from wrapping.
  if (cd_offset < 8 + kFooterSize) return true;
  uint8_t footer[kFooterSize];
  if (!apk.ReadAt(cd_offset - kFooterSize, kFooterSize, footer)) {
    *error = "bytes before the central directory cannot be read";
    return false;
  }
  if (std::memcmp(footer + 8, kMagic, kMagicSize) != 0) return true;  // no signing block
  const uint64_t footer_size = U64(footer);
  // Checked before anything is allocated: the size must cover the footer, keep the whole block
  // within the bound and leave 8 bytes for the leading size. The bound also means that adding 8
  // below cannot overflow.
  if (footer_size < kFooterSize || footer_size > kMaxSigningBlockBytes - 8 ||
      footer_size > cd_offset - 8) {
    *error = "signing block's footer size " + std::to_string(footer_size) +
             (footer_size > kMaxSigningBlockBytes - 8
                  ? " is past the bound of " + std::to_string(kMaxSigningBlockBytes >> 20) + " MiB"
                  : " does not fit before the central directory at " + std::to_string(cd_offset));
    return false;
  }
  // The leading size field is added back, so a footer size of 4088 reads the 4096 bytes that end
  // at the central directory.
  const size_t total = static_cast<size_t>(footer_size + 8);
  std::string block(total, '\0');
  uint8_t* b = reinterpret_cast<uint8_t*>(&block[0]);
  if (!apk.ReadAt(cd_offset - total, total, b)) {
    *error = "signing block cannot be read";
    return false;
  }
  return ParseSigningBlock(b, total, signers, error);
}

}  // namespace nimbix::apkinsight
