#include "upload/chunk_package.h"

#include <minizip/zip.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "mfsha1/evp_digest.h"
#include "mfsha1/minizip/mem_zip_window.h"
#include "platform/file.h"
#include "upload/package_file.h"
#include "upload/source_file.h"
#include "upload/upload_job.h"
#include "upload/work_folder.h"

namespace nimbix {

const char kPackageEntryName[] = "suspicious";

namespace {

// Read block for chunks streamed into a package file.
constexpr size_t kReadBlock = 8192;

// The chunk's MD5, fed while the chunk is packed.
struct Md5Context {
  [[nodiscard]] bool Update(const void* data, size_t n) { return digest.Update(data, n); }
  [[nodiscard]] bool Final(std::string* out) {
    unsigned char value[EVP_MAX_MD_SIZE];
    if (!digest.Final(value)) return false;
    out->assign(reinterpret_cast<const char*>(value), 16);
    return true;
  }
  EvpDigest digest{EVP_md5()};
};

[[nodiscard]] bool Md5Of(const uint8_t* data, size_t n, std::string* out) {
  Md5Context md5;
  return md5.Update(data, n) && md5.Final(out);
}

// The entry's file information: the source file's last-write time, zero when it cannot be
// found (as for a memory alias).
zip_fileinfo EntryInfo(const std::string& source_path) {
  zip_fileinfo info{};
  info.dosDate = FileDosDateTime(source_path);
  return info;
}

[[nodiscard]] bool OpenEntry(zipFile zip, const zip_fileinfo& info) {
  return zipOpenNewFileInZip(zip, kPackageEntryName, &info, nullptr, 0, nullptr, 0, nullptr,
                             Z_DEFLATED, Z_DEFAULT_COMPRESSION) == ZIP_OK;
}

// A minizip file table over a stream that is already open: the package file was created
// exclusively, so minizip must not open the name again. The stream is passed to zipOpen2_64
// in place of the path.
voidpf ZCALLBACK StreamOpen(voidpf, const void* stream, int) {
  return const_cast<void*>(stream);
}
uLong ZCALLBACK StreamRead(voidpf, voidpf stream, void* buf, uLong size) {
  return static_cast<uLong>(std::fread(buf, 1, size, static_cast<FILE*>(stream)));
}
uLong ZCALLBACK StreamWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  return static_cast<uLong>(std::fwrite(buf, 1, size, static_cast<FILE*>(stream)));
}
ZPOS64_T ZCALLBACK StreamTell(voidpf, voidpf stream) {
  long pos = std::ftell(static_cast<FILE*>(stream));
  return pos < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(pos);
}
long ZCALLBACK StreamSeek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  int whence = origin == ZLIB_FILEFUNC_SEEK_CUR   ? SEEK_CUR
               : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                  : SEEK_SET;
  return std::fseek(static_cast<FILE*>(stream), static_cast<long>(offset), whence) == 0 ? 0 : -1;
}
int ZCALLBACK StreamClose(voidpf, voidpf stream) {
  return std::fclose(static_cast<FILE*>(stream));
}
int ZCALLBACK StreamError(voidpf, voidpf stream) {
  return std::ferror(static_cast<FILE*>(stream));
}

zlib_filefunc64_def StreamFileFunc() {
  zlib_filefunc64_def def{};
  def.zopen64_file = StreamOpen;
  def.zread_file = StreamRead;
  def.zwrite_file = StreamWrite;
  def.ztell64_file = StreamTell;
  def.zseek64_file = StreamSeek;
  def.zclose_file = StreamClose;
  def.zerror_file = StreamError;
  return def;
}

bool FromMemory(const UploadJob& job, const ChunkDescriptor& chunk) {
  return job.source.uses_memory && !chunk.file_only;
}

// The chunk's bytes in the memory source. The record announces `wanted` bytes, so a block that
// holds fewer fails the chunk: null then.
const uint8_t* MemoryChunk(const UploadJob& job, const ChunkDescriptor& chunk, uint64_t wanted) {
  const uint64_t length = job.source.memory_length;
  if (job.source.memory_data == nullptr || chunk.offset >= length ||
      length - chunk.offset < wanted) {
    return nullptr;
  }
  return job.source.memory_data + chunk.offset;
}

// Reads the chunk of a small package into *bytes.
[[nodiscard]] bool ReadSmallChunk(const UploadJob& job, const ChunkDescriptor& chunk,
                                  std::vector<uint8_t>* bytes) {
  size_t wanted = static_cast<size_t>(chunk.length);
  if (FromMemory(job, chunk)) {
    const uint8_t* at = MemoryChunk(job, chunk, wanted);
    if (at == nullptr) return false;
    bytes->assign(at, at + wanted);
    return wanted > 0;
  }
  bytes->resize(wanted);  // before the file is opened: nothing may throw while it is open
  FILE* in = OpenNarrowForRead(chunk.source_path);
  if (in == nullptr) return false;
  bool ok = platform::Seek64(in, static_cast<int64_t>(chunk.offset), SEEK_SET) == 0;
  size_t got = ok ? std::fread(bytes->data(), 1, wanted, in) : 0;
  std::fclose(in);
  // A file that shrank since it was sized holds fewer bytes than the record announces.
  return ok && got == wanted && got > 0;
}

[[nodiscard]] bool PackageInMemory(const UploadJob& job, const ChunkDescriptor& chunk,
                                   ChunkPackage* out) {
  std::vector<uint8_t> bytes;
  if (chunk.length <= 0 || !ReadSmallChunk(job, chunk, &bytes)) return false;
  std::string md5;
  if (!Md5Of(bytes.data(), bytes.size(), &md5)) return false;
  zip_fileinfo info = EntryInfo(chunk.source_path);

  auto capacity = static_cast<size_t>(static_cast<double>(chunk.length) * 1.1 + 2048);
  std::string archive(capacity, '\0');
  MemZipWindow window{};
  MemZipWindowInit(&window, reinterpret_cast<uint8_t*>(&archive[0]),
                   static_cast<uint32_t>(capacity));
  zlib_filefunc_def table;
  FillMemZipWindowFileFunc(&table);
  zipFile zip =
      zipOpen2(reinterpret_cast<const char*>(&window), APPEND_STATUS_CREATE, nullptr, &table);
  if (zip == nullptr) return false;
  bool ok = OpenEntry(zip, info);
  ok = ok && zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK;
  ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;
  if (!ok || window.error != 0 || window.written > capacity) return false;
  archive.resize(window.written);
  out->in_message = std::move(archive);
  out->package_name.clear();
  out->md5 = std::move(md5);
  return true;
}

// Streams the chunk into the open entry of zip, feeding MD5 on the way.
[[nodiscard]] bool WriteLargeChunk(const UploadJob& job, const ChunkDescriptor& chunk, zipFile zip,
                                   Md5Context* md5) {
  uint32_t wanted = static_cast<uint32_t>(chunk.length);
  if (FromMemory(job, chunk)) {
    const uint8_t* at = MemoryChunk(job, chunk, wanted);
    if (at == nullptr) return false;
    return md5->Update(at, wanted) && zipWriteInFileInZip(zip, at, wanted) == ZIP_OK;
  }
  std::unique_ptr<StreamBuffer> buffer(new (std::nothrow) StreamBuffer);
  // Made before the file is opened: nothing may throw while the file is open.
  std::vector<uint8_t> block(kReadBlock);
  FILE* in = OpenNarrowForRead(chunk.source_path);
  if (in == nullptr) return false;
  if (buffer) buffer->Attach(in);
  bool ok = platform::Seek64(in, static_cast<int64_t>(chunk.offset), SEEK_SET) == 0;
  uint32_t done = 0;
  while (ok && done < wanted) {
    size_t want = std::min<size_t>(kReadBlock, wanted - done);
    size_t got = std::fread(block.data(), 1, want, in);
    // A read error, or the end of a file that shrank since it was sized: the package would
    // hold fewer bytes than the record announces.
    if (got < want) ok = false;
    if (got > 0) {
      ok = md5->Update(block.data(), got) &&
           zipWriteInFileInZip(zip, block.data(), static_cast<unsigned>(got)) == ZIP_OK && ok;
    }
    done += static_cast<uint32_t>(got);
  }
  std::fclose(in);
  return ok;
}

// Opens the archive's entry on zip, writes the chunk into it and closes both, feeding MD5.
[[nodiscard]] bool WriteArchive(const UploadJob& job, const ChunkDescriptor& chunk, zipFile zip,
                                std::string* digest) {
  Md5Context md5;
  bool ok = OpenEntry(zip, EntryInfo(chunk.source_path));
  // Running out of memory while writing fails the package like a failed write: the archive is
  // still closed, and the caller drops what was written.
  try {
    ok = ok && WriteLargeChunk(job, chunk, zip, &md5);
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  ok = ok && zipCloseFileInZip(zip) == ZIP_OK;
  ok = zipClose(zip, nullptr) == ZIP_OK && ok;  // closes the stream too
  return ok && md5.Final(digest);
}

[[nodiscard]] bool PackageToFile(const UploadJob& job, const ChunkDescriptor& chunk,
                                 const std::string& folder, ChunkPackage* out) {
  std::string name;
  FILE* file = nullptr;
  if (!CreatePackageFile(folder, &name, &file)) return false;
  zlib_filefunc64_def table = StreamFileFunc();
  // On failure minizip has closed the stream already.
  zipFile zip = zipOpen2_64(file, APPEND_STATUS_CREATE, nullptr, &table);
  // Best effort on the error paths: the work folder goes, with what is left in it, on release.
  if (zip == nullptr) {
    (void)platform::RemoveFile(name);
    return false;
  }
  std::string digest;
  if (!WriteArchive(job, chunk, zip, &digest)) {
    // A partial package holds the user's data: it must not stay behind.
    (void)platform::RemoveFile(name);
    return false;
  }
  out->in_message.clear();
  out->held = HeldPackage{};
  out->package_name = std::move(name);
  out->md5 = std::move(digest);
  return true;
}

// The same archive as PackageToFile writes, built in a block of HeldPackageCapacity bytes.
// *no_memory is set when that block cannot be had, so that the caller can fall back to a file.
[[nodiscard]] bool PackageHeld(const UploadJob& job, const ChunkDescriptor& chunk,
                               const std::string& folder, ChunkPackage* out, bool* no_memory) {
  // Named first, as a package file is: its container is made beside it under this name.
  std::string name;
  if (!NamePackage(folder, &name)) return false;
  const size_t capacity = HeldPackageCapacity(static_cast<uint32_t>(chunk.length));
  HeldPackage held;
  held.bytes.reset(new (std::nothrow) uint8_t[capacity]);
  if (!held.bytes) {
    *no_memory = true;
    return false;
  }
  MemZipWindow window{};
  MemZipWindowInit(&window, held.bytes.get(), static_cast<uint32_t>(capacity));
  zlib_filefunc_def table;
  FillMemZipWindowFileFunc(&table);
  zipFile zip =
      zipOpen2(reinterpret_cast<const char*>(&window), APPEND_STATUS_CREATE, nullptr, &table);
  if (zip == nullptr) return false;
  std::string digest;
  if (!WriteArchive(job, chunk, zip, &digest) || window.error != 0 || window.written > capacity) {
    return false;
  }
  held.size = window.written;
  out->in_message.clear();
  out->held = std::move(held);
  out->package_name = std::move(name);
  out->md5 = std::move(digest);
  return true;
}

[[nodiscard]] bool PackageLarge(const UploadJob& job, const ChunkDescriptor& chunk,
                                ChunkPackage* out) {
  std::string folder;
  if (!job.work_folder->Get(job.package_folder, &folder)) return false;
  if (HeldPackageCapacity(static_cast<uint32_t>(chunk.length)) <= job.held_package_limit) {
    bool no_memory = false;
    if (PackageHeld(job, chunk, folder, out, &no_memory)) return true;
    if (!no_memory) return false;
  }
  return PackageToFile(job, chunk, folder, out);
}

}  // namespace

bool PackageChunk(const UploadJob& job, const ChunkDescriptor& chunk, ChunkPackage* out) {
  if (chunk.length <= kMaxInMessageChunk) return PackageInMemory(job, chunk, out);
  return PackageLarge(job, chunk, out);
}

}  // namespace nimbix
