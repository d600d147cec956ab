/*
 * Builds zip archives, keys, certificates and PKCS#7 blocks in memory for tests. ZipBuilder
 * collects entries, and Build feeds them to minizip, whose file callbacks write into a string.
 * Signing is a chain: payload digests go into the manifest, the manifest's digest into the
 * signature file, and that file's bytes into the signature block, so each step needs the final
 * bytes of the one before. The resulting entry list still has to go through a ZipBuilder.
 * FullZip64 and WithComment instead patch a finished archive at fixed offsets. Archive functions
 * report failure as an empty string, key and signing functions by throwing.
 */
#include "support/apk_builder.h"
#include "util/hex.h"

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <minizip/zip.h>
#include <openssl/bio.h>
#include <openssl/dsa.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <zlib.h>

namespace nimbix::test {
namespace {

// ---- a growing in-memory file for minizip's writer -------------------------------------

struct MemoryFile {
  std::string bytes;
  // May lie past the end of bytes after a seek; a read there returns 0 and a write fills the gap
  // with zeros.
  uint64_t position = 0;
};

// minizip hands over the path argument of zipOpen2_64 unchanged, and Build passes the address of
// its MemoryFile there, so the "name" already is the stream the other callbacks receive.
voidpf ZCALLBACK MemOpen(voidpf, const void* name, int) {
  return const_cast<void*>(name);
}
uLong ZCALLBACK MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* file = static_cast<MemoryFile*>(stream);
  if (file->position >= file->bytes.size()) return 0;
  uLong count = std::min<uint64_t>(size, file->bytes.size() - file->position);
  std::memcpy(buf, file->bytes.data() + file->position, count);
  file->position += count;
  return count;
}
uLong ZCALLBACK MemWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* file = static_cast<MemoryFile*>(stream);
  // Grows only when the write ends past the current end. minizip seeks back to fill in a local
  // header once an entry's CRC and sizes are known, and such a write must overwrite without
  // changing the length.
  if (file->position + size > file->bytes.size()) file->bytes.resize(file->position + size);
  std::memcpy(&file->bytes[file->position], buf, size);
  file->position += size;
  return size;
}
ZPOS64_T ZCALLBACK MemTell(voidpf, voidpf stream) {
  return static_cast<MemoryFile*>(stream)->position;
}
long ZCALLBACK MemSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* file = static_cast<MemoryFile*>(stream);
  uint64_t base = origin == ZLIB_FILEFUNC_SEEK_SET   ? 0
                  : origin == ZLIB_FILEFUNC_SEEK_CUR ? file->position
                                                     : file->bytes.size();
  file->position = base + offset;
  return 0;
}
// The MemoryFile belongs to Build, so there is nothing to release and its bytes stay readable
// after zipClose.
int ZCALLBACK MemClose(voidpf, voidpf) {
  return 0;
}
int ZCALLBACK MemError(voidpf, voidpf) {
  return 0;
}

// ---- deflate pieces ----------------------------------------------------------------------

// Raw deflate of data; Z_FULL_FLUSH leaves a byte-aligned piece that refers to nothing before
// it, so pieces can be concatenated; the last piece ends with Z_FINISH.
std::string DeflatePiece(const std::string& data, int flush) {
  z_stream z{};
  // Negative window bits select raw deflate without the zlib header and trailer, which is the form
  // a zip entry holds.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  // deflate is called just once, so the buffer must take the whole output. The 64 spare bytes
  // leave room for the flush marker, which deflateBound does not promise to count.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, flush);
  if (rc != Z_OK && rc != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// ---- OpenSSL helpers -----------------------------------------------------------------------

std::string BioBytes(BIO* bio) {
  char* data = nullptr;
  // The BIO keeps ownership of this memory, so the bytes are copied out before the caller frees
  // it.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string Digest(const EVP_MD* md, const std::string& bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// The caller owns the returned key. Null means generation failed, which MakeSigner turns into an
// exception.
EVP_PKEY* GenerateKey(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    case KeyKind::kEc:
      return EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    // DSA takes two stages: domain parameters first (2048-bit p, 256-bit q), then a key pair from
    // them. If a step fails, key stays null and the frees below still run, as they accept null.
    case KeyKind::kDsa: {
      EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
      EVP_PKEY* params = nullptr;
      EVP_PKEY* key = nullptr;
      if (pctx != nullptr && EVP_PKEY_paramgen_init(pctx) == 1 &&
          EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 2048) == 1 &&
          EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 256) == 1 &&
          EVP_PKEY_paramgen(pctx, &params) == 1) {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        if (kctx != nullptr && EVP_PKEY_keygen_init(kctx) == 1) EVP_PKEY_keygen(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
      }
      EVP_PKEY_free(params);
      EVP_PKEY_CTX_free(pctx);
      return key;
    }
  }
  return nullptr;
}

std::string BlockExtension(const TestSigner& signer) {
  switch (EVP_PKEY_get_base_id(signer.key.get())) {
    case EVP_PKEY_EC:
      return "EC";
    case EVP_PKEY_DSA:
      return "DSA";
    default:
      return "RSA";
  }
}

}  // namespace

// ---- ZipBuilder ------------------------------------------------------------------------------

ZipBuilder& ZipBuilder::Add(const std::string& name, const std::string& data,
                            ZipEntrySpec::Method method) {
  ZipEntrySpec entry;
  entry.name = name;
  entry.data = data;
  entry.method = method;
  return Add(entry);
}

// Names are not compared, so adding the same name twice puts two entries into the archive.
ZipBuilder& ZipBuilder::Add(const ZipEntrySpec& entry) {
  entries_.push_back(entry);
  return *this;
}

ZipBuilder& ZipBuilder::AddAll(const std::vector<ZipEntrySpec>& entries) {
  entries_.insert(entries_.end(), entries.begin(), entries.end());
  return *this;
}

ZipBuilder& ZipBuilder::Zip64(bool on) {
  zip64_ = on;
  return *this;
}

std::string ZipBuilder::Build() const {
  MemoryFile file;
  zlib_filefunc64_def table{MemOpen, MemRead,  MemWrite, MemTell,
                            MemSeek, MemClose, MemError, nullptr};
  zipFile zip = zipOpen2_64(&file, APPEND_STATUS_CREATE, nullptr, &table);
  if (zip == nullptr) return {};
  bool ok = true;
  for (const ZipEntrySpec& entry : entries_) {
    zip_fileinfo info{};
    // A fixed time, noon on 1 January 2024 (months count from 0), keeps the output independent of
    // the clock.
    info.tmz_date = tm_zip{0, 0, 12, 1, 0, 2024};
    // In raw mode minizip takes the CRC and size from the caller at closing time instead of
    // computing them, which both kinds of entry rely on.
    bool raw = entry.raw_deflated || entry.wrong_crc;
    // In raw mode the method is only a label for bytes written as they are. An entry with
    // wrong_crc and the default kDeflated therefore gets 0 (stored), while raw_deflated gets
    // Z_DEFLATED whatever its method field says.
    int method = entry.raw_deflated || (entry.method == ZipEntrySpec::Method::kDeflated && !raw)
                     ? Z_DEFLATED
                     : 0;
    // Once ok is false, the short circuits skip every further write for this and later entries,
    // and only zipClose still runs.
    ok = ok && zipOpenNewFileInZip2_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                       nullptr, method, Z_DEFAULT_COMPRESSION, raw ? 1 : 0,
                                       zip64_ ? 1 : 0) == ZIP_OK;
    // minizip writes at most 4 GiB - 1 per call.
    for (size_t at = 0; ok && at < entry.data.size(); at += size_t{1} << 30) {
      // An entry of 2.5 GiB goes out as 1 GiB, 1 GiB and 0.5 GiB; an empty one makes no write
      // call.
      size_t n = std::min(entry.data.size() - at, size_t{1} << 30);
      ok = zipWriteInFileInZip(zip, entry.data.data() + at, static_cast<unsigned>(n)) == ZIP_OK;
    }
    if (entry.raw_deflated) {
      // raw_size is the size after inflating; minizip counts the compressed bytes itself as they
      // are written.
      ok = ok && zipCloseFileInZipRaw64(zip, entry.raw_size, entry.raw_crc) == ZIP_OK;
    } else if (entry.wrong_crc) {
      uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()),
                        static_cast<uInt>(entry.data.size()));
      // XOR with a nonzero mask always differs from the true CRC. The size stays correct, so the
      // checksum is the only mismatch.
      ok = ok && zipCloseFileInZipRaw64(zip, entry.data.size(), crc ^ 0x5a5a5a5aUL) == ZIP_OK;
    } else {
      ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
    }
  }
  // zipClose stands before ok in the condition so that it runs even after a failed entry, because
  // it also releases the writer.
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  return ok ? file.bytes : std::string();
}

namespace {

// The CRC-32 of two pieces from theirs; the second piece is at most a chunk long. The Windows
// zlib has only the variant with a 32-bit length.
uLong CombineCrc(uLong first, uLong second, uint64_t second_length) {
#if defined(_WIN32)
  return crc32_combine(first, second, static_cast<z_off_t>(second_length));
#else
  return crc32_combine64(first, second, static_cast<z_off64_t>(second_length));
#endif
}

}  // namespace

// Joins independent deflate pieces and derives the CRC from theirs, so the full data is never
// held. A 10-byte prefix with n = 2.5 MiB gives the prefix piece, two copies of the 1 MiB chunk
// and a final half MiB piece, with raw_size 2,621,450.
ZipEntrySpec DeflatedPrefixThenZerosEntry(const std::string& name, const std::string& prefix,
                                          uint64_t n) {
  constexpr uint64_t kChunk = uint64_t{1} << 20;
  ZipEntrySpec entry;
  entry.name = name;
  entry.raw_deflated = true;
  entry.raw_size = prefix.size() + n;
  // An empty prefix gives 0, the neutral start for the combining below.
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(prefix.data()), static_cast<uInt>(prefix.size()));
  if (!prefix.empty()) entry.data = DeflatePiece(prefix, Z_FULL_FLUSH);
  const std::string zeros(kChunk, '\0');
  const std::string chunk = DeflatePiece(zeros, Z_FULL_FLUSH);
  const uLong chunk_crc = crc32(0L, reinterpret_cast<const Bytef*>(zeros.data()), kChunk);
  uint64_t whole = n / kChunk;
  entry.data.reserve(entry.data.size() + chunk.size() * whole + 64);
  for (uint64_t i = 0; i < whole; ++i) {
    entry.data += chunk;
    crc = CombineCrc(crc, chunk_crc, kChunk);
  }
  std::string rest(n % kChunk, '\0');
  // Needed even when n is a multiple of kChunk and rest is empty: this piece carries the final
  // block, without which the stream would have no end.
  entry.data += DeflatePiece(rest, Z_FINISH);
  crc = CombineCrc(
      crc, crc32(0L, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())),
      rest.size());
  entry.raw_crc = static_cast<uint32_t>(crc);
  return entry;
}

ZipEntrySpec DeflatedZerosEntry(const std::string& name, uint64_t n) {
  return DeflatedPrefixThenZerosEntry(name, std::string(), n);
}

// ---- other archive forms --------------------------------------------------------------------

namespace {

// Reads a little-endian number of at most 4 bytes: 50 4b 05 06 gives 0x06054b50. at() throws
// out_of_range past the end, which FullZip64 uses as its bounds check.
uint32_t Get(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s.at(at + i));
  return v;
}

// Appends v in little-endian order, so 45 in 2 bytes becomes 2d 00.
void Put(std::string* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

// Overwrites in place without a bounds check; callers must already know that the range exists.
void Set(std::string* s, size_t at, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}

// In a 32-bit size or offset field this value sends a reader to the Zip64 extra field.
constexpr uint32_t kAll = 0xFFFFFFFF;

}  // namespace

std::string FullZip64(const std::string& archive) {
  // An end record without a comment is exactly the last 22 bytes, so its signature is looked for
  // only there.
  if (archive.size() < 22 || Get(archive, archive.size() - 22, 4) != 0x06054b50) return {};
  const size_t end = archive.size() - 22;
  const uint32_t count = Get(archive, end + 10, 2);
  size_t at = Get(archive, end + 16, 4);
  std::string locals;
  std::string central;
  // Offsets and lengths come from the archive itself; one that points outside makes at() or substr
  // throw, and the result is empty.
  try {
    for (uint32_t i = 0; i < count; ++i) {
      if (Get(archive, at, 4) != 0x02014b50) return {};
      // Sizes come from the central record because a local header followed by a data descriptor
      // may hold zeros.
      const uint32_t compressed = Get(archive, at + 20, 4);
      const uint32_t uncompressed = Get(archive, at + 24, 4);
      const uint32_t name_size = Get(archive, at + 28, 2);
      const uint32_t extra_size = Get(archive, at + 30, 2);
      const uint32_t comment_size = Get(archive, at + 32, 2);
      const size_t local = Get(archive, at + 42, 4);
      const uint32_t local_name = Get(archive, local + 26, 2);
      const uint32_t local_extra = Get(archive, local + 28, 2);
      // Taken before this entry is appended. As locals opens the output, it is also the entry's
      // offset in the new archive.
      const uint64_t offset = locals.size();

      // The reads above reached local + 29, so this copy has its full 30 bytes and the Set calls
      // stay inside it. The record copied below has its 46 bytes for the same reason.
      std::string header = archive.substr(local, 30);
      // Version 4.5 is the lowest that the zip format allows for Zip64.
      Set(&header, 4, 45, 2);
      // Bit 3 announces a data descriptor after the data. It must be cleared because the
      // descriptor is not copied.
      Set(&header, 6, Get(header, 6, 2) & ~8u, 2);
      Set(&header, 14, Get(archive, at + 16, 4), 4);  // the CRC-32 a descriptor may have held
      Set(&header, 18, kAll, 4);
      Set(&header, 22, kAll, 4);
      // The new field takes 20 bytes: a 4-byte tag and length, then two 8-byte sizes.
      Set(&header, 28, local_extra + 20, 2);
      locals += header + archive.substr(local + 30, local_name);
      Put(&locals, 0x0001, 2);
      Put(&locals, 16, 2);
      // The format fixes the order, uncompressed before compressed.
      Put(&locals, uncompressed, 8);
      Put(&locals, compressed, 8);
      locals += archive.substr(local + 30 + local_name, local_extra);
      // Copies exactly the compressed bytes, which leaves out a descriptor that follows them.
      locals += archive.substr(local + 30 + local_name + local_extra, compressed);

      std::string record = archive.substr(at, 46);
      Set(&record, 6, 45, 2);
      Set(&record, 8, Get(record, 8, 2) & ~8u, 2);
      Set(&record, 20, kAll, 4);
      Set(&record, 24, kAll, 4);
      // The unknown field takes 8 bytes (4 + 4) and the Zip64 field 28 (4 + 24, as it also holds
      // the offset).
      Set(&record, 30, extra_size + 8 + 28, 2);
      Set(&record, 42, kAll, 4);
      central += record + archive.substr(at + 46, name_size + extra_size);
      Put(&central, 0xcafe, 2);  // an extra field no reader knows
      Put(&central, 4, 2);
      Put(&central, 0x64636261, 4);
      Put(&central, 0x0001, 2);
      Put(&central, 24, 2);
      Put(&central, uncompressed, 8);
      Put(&central, compressed, 8);
      Put(&central, offset, 8);
      central += archive.substr(at + 46 + name_size + extra_size, comment_size);
      at += 46 + name_size + extra_size + comment_size;
    }
  } catch (const std::out_of_range&) {
    return {};
  }
  std::string out = locals + central;
  // The Zip64 end record starts here; the locator below points back to it.
  const uint64_t z64 = out.size();
  Put(&out, 0x06064b50, 4);
  // The record's size without its first 12 bytes (signature and this field): 56 - 12 = 44.
  Put(&out, 44, 8);
  Put(&out, 45, 2);
  Put(&out, 45, 2);
  Put(&out, 0, 4);
  Put(&out, 0, 4);
  // Written twice: entries on this disk, then entries in total.
  Put(&out, count, 8);
  Put(&out, count, 8);
  Put(&out, central.size(), 8);
  Put(&out, locals.size(), 8);
  Put(&out, 0x07064b50, 4);
  Put(&out, 0, 4);
  Put(&out, z64, 8);
  Put(&out, 1, 4);
  Put(&out, 0x06054b50, 4);
  Put(&out, 0, 4);
  Put(&out, 0xFFFF, 2);
  Put(&out, 0xFFFF, 2);
  Put(&out, kAll, 4);
  Put(&out, kAll, 4);
  Put(&out, 0, 2);
  return out;
}

std::string WithComment(const std::string& archive, const std::string& comment) {
  if (archive.size() < 22 || comment.size() > 0xFFFF) return {};
  const size_t end = archive.size() - 22;
  if (Get(archive, end, 4) != 0x06054b50 || Get(archive, end + 20, 2) != 0) return {};
  std::string out = archive;
  // The length field has 16 bits, hence the limit of 0xFFFF checked above.
  Set(&out, end + 20, static_cast<uint32_t>(comment.size()), 2);
  return out + comment;
}

// ---- keys, certificates, signature blocks -------------------------------------------------

TestSigner MakeSigner(KeyKind kind, const std::string& common_name, const TestSigner* issuer) {
  // Shared by all calls, so certificates made in one process get distinct serial numbers even from
  // several threads.
  static std::atomic<uint64_t> serial{1000};
  TestSigner signer;
  signer.key.reset(GenerateKey(kind), EVP_PKEY_free);
  if (!signer.key) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  signer.cert.reset(cert, X509_free);
  // X.509 versions count from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert), serial++);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // 3650 days are 315,360,000 seconds, which fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3650L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Nimbix Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // The name is copied, so a self-signed certificate needs its subject complete by this point.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(cert, signer.key.get());
  EVP_PKEY* signing_key = issuer != nullptr ? issuer->key.get() : signer.key.get();
  // Signing comes last because the signature covers all the fields set above.
  if (X509_sign(cert, signing_key, EVP_sha256()) <= 0) {
    throw std::runtime_error("certificate signing failed");
  }
  return signer;
}

std::string CertDer(const TestSigner& signer) {
  unsigned char* der = nullptr;
  int n = i2d_X509(signer.cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), n > 0 ? static_cast<size_t>(n) : 0);
  // i2d_X509 allocated this buffer, so it is freed here once the bytes are copied.
  OPENSSL_free(der);
  return out;
}

std::string Md5(const std::string& bytes) {
  return Digest(EVP_md5(), bytes);
}
std::string Sha1(const std::string& bytes) {
  return Digest(EVP_sha1(), bytes);
}
std::string Sha1Hex(const std::string& bytes) {
  return HexLower(Sha1(bytes));
}

std::string Base64(const std::string& bytes) {
  // Four characters per started group of three bytes, plus the terminating NUL that
  // EVP_EncodeBlock writes. A 20-byte SHA-1 digest needs 4 * 7 + 1 = 29 bytes, and the resize
  // below cuts it to 28.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&out[0]),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string SignatureBlock(const std::string& content, const std::vector<TestSigner>& signers,
                           const std::vector<TestSigner>& extra_certs) {
  PKCS7* p7 = PKCS7_new();
  bool ok = p7 != nullptr && PKCS7_set_type(p7, NID_pkcs7_signed) == 1 &&
            PKCS7_content_new(p7, NID_pkcs7_data) == 1;
  for (const TestSigner& extra : extra_certs) {
    ok = ok && PKCS7_add_certificate(p7, extra.cert.get()) == 1;
  }
  for (const TestSigner& signer : signers) {
    // The signatures use SHA-256 whatever ApkSpec::digest says; that setting affects just the two
    // text files.
    ok = ok && PKCS7_sign_add_signer(p7, signer.cert.get(), signer.key.get(), EVP_sha256(),
                                     PKCS7_NOSMIMECAP) != nullptr;
  }
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // Detached mode leaves the content out of the block, so a verifier must be given the same bytes
  // again. PKCS7_BINARY keeps line ends from being converted before hashing.
  ok = ok && PKCS7_set_detached(p7, 1) == 1 &&
       PKCS7_final(p7, data, PKCS7_BINARY | PKCS7_DETACHED) == 1;
  BIO_free(data);
  std::string der;
  if (ok) {
    BIO* out = BIO_new(BIO_s_mem());
    if (i2d_PKCS7_bio(out, p7) == 1) der = BioBytes(out);
    BIO_free(out);
  }
  PKCS7_free(p7);
  // An empty der stands for a failure in one of the steps above; p7 is already freed when this
  // throws.
  if (der.empty()) throw std::runtime_error("PKCS#7 signing failed");
  return der;
}

// ---- APK layout ----------------------------------------------------------------------------

std::string ManifestMf(const ApkSpec& spec) {
  // Every value but "SHA-256" hashes with SHA-1, while the attribute name below repeats
  // spec.digest as given.
  const EVP_MD* md = spec.digest == "SHA-256" ? EVP_sha256() : EVP_sha1();
  std::string out =
      "Manifest-Version: 1.0" + spec.eol + "Created-By: nimbix tests" + spec.eol + spec.eol;
  for (const ZipEntrySpec& file : spec.files) {
    out += "Name: " + file.name + spec.eol;
    out += spec.digest + "-Digest: " + Base64(Digest(md, file.data)) + spec.eol + spec.eol;
  }
  return out;
}

// Holds one digest over the whole manifest and no sections per file, so manifest must be byte for
// byte what goes into the archive.
std::string SignatureFile(const ApkSpec& spec, const std::string& manifest) {
  const EVP_MD* md = spec.digest == "SHA-256" ? EVP_sha256() : EVP_sha1();
  return "Signature-Version: 1.0" + spec.eol + spec.digest +
         "-Digest-Manifest: " + Base64(Digest(md, manifest)) + spec.eol + spec.eol;
}

std::vector<ZipEntrySpec> SignedApkEntries(const ApkSpec& spec,
                                           const std::vector<TestSigner>& signers,
                                           const std::string& base) {
  std::vector<ZipEntrySpec> entries = spec.files;
  std::string manifest = ManifestMf(spec);
  std::string sf = SignatureFile(spec, manifest);
  entries.push_back({"META-INF/MANIFEST.MF", manifest});
  entries.push_back({"META-INF/" + base + ".SF", sf});
  // The block signs sf, the very string stored as the .SF entry. An empty signers list makes at(0)
  // throw out_of_range.
  entries.push_back(
      {"META-INF/" + base + "." + BlockExtension(signers.at(0)), SignatureBlock(sf, signers)});
  return entries;
}

std::vector<ZipEntrySpec> SamplePayload() {
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  std::string manifest = std::string("\x03\x00\x08\x00", 4);
  // The cast keeps the low 8 bits, so i = 37 (259) gives byte 3; the content is the same on every
  // call.
  for (int i = 0; i < 200; ++i) manifest += static_cast<char>(i * 7);
  return {
      {"AndroidManifest.xml", manifest},
      {"classes.dex", "dex\n035" + std::string(300, 'c')},
      {"resources.arsc", std::string("\x02\x00\x0c\x00", 4) + std::string(40, 'r'),
       ZipEntrySpec::Method::kStored},
      {"res/layout/main.xml", "layout bytes"},
      {"assets/A.png", "png bytes"},
  };
}

}  // namespace nimbix::test
