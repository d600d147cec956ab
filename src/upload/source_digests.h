// Digests and APK facts of an upload's data, kept for the length of one SoUploadDoUpload.
// Every cycle of an upload describes the whole data again (token entry, main meta, origin
// meta); computing them once per unchanged source keeps an upload of N chunks from reading
// its source about 3N times. A file counts as unchanged while it is the same file (device and
// inode) with the same size, modification and change times; a memory block while its address and
// length are (the host keeps it unchanged).
#pragma once

#include <cstdint>
#include <string>

namespace nimbix {

// MD5 (16 bytes) and SHA-1 (20 bytes) of one source.
struct DataDigests {
  std::string md5;
  std::string sha1;
};

// Manifest SHA-1 (20 bytes) and concatenated signing-certificate fingerprints of an APK.
struct ApkFacts {
  std::string mf_sha1;
  std::string fingerprints;
};

// The routines that read a source. Tests replace them to count the reads.
struct DigestFunctions {
  // Digests of the file at a UTF-8 path.
  bool (*file_digests)(const std::string& utf8_path, DataDigests* out);
  // Digests of a memory block.
  bool (*buffer_digests)(const uint8_t* data, uint32_t length, DataDigests* out);
  // APK facts of the file at a narrow path (thread ANSI code page).
  bool (*file_apk_facts)(const std::string& narrow_path, ApkFacts* out);
  // APK facts of a memory block.
  bool (*buffer_apk_facts)(const uint8_t* data, uint32_t length, ApkFacts* out);
};

// The library's own routines (file and buffer digests, manifest SHA-1 and fingerprints).
const DigestFunctions& DefaultDigestFunctions();

class SourceDigests {
 public:
  SourceDigests() : functions_(&DefaultDigestFunctions()) {}

  void set_functions(const DigestFunctions& functions) { functions_ = &functions; }

  // Forgets everything; called at the start and end of every upload.
  void Clear();

  // Digests of the file at narrow_path (converted to UTF-8 for reading). False when the file
  // cannot be read.
  [[nodiscard]] bool File(const std::string& narrow_path, DataDigests* out);
  // Digests of a memory block. False for an empty block.
  [[nodiscard]] bool Buffer(const uint8_t* data, uint32_t length, DataDigests* out);
  // APK facts of the file at narrow_path; false when it is no readable APK.
  [[nodiscard]] bool FileApk(const std::string& narrow_path, ApkFacts* out);
  // APK facts of a memory block.
  [[nodiscard]] bool BufferApk(const uint8_t* data, uint32_t length, ApkFacts* out);

 private:
  // What a source looked like when its values were computed.
  // The file itself (device, inode) and its times to the full resolution the file system
  // keeps: a file rewritten within one second at the same size, or another file put in its
  // place, must not keep the old values.
  struct FileIdentity {
    std::string path;
    bool present = false;
    uint64_t size = 0;
    int64_t mtime = 0;
    int32_t mtime_nsec = 0;
    int64_t ctime = 0;
    int32_t ctime_nsec = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity& o) const {
      return path == o.path && present == o.present && size == o.size && mtime == o.mtime &&
             mtime_nsec == o.mtime_nsec && ctime == o.ctime && ctime_nsec == o.ctime_nsec &&
             device == o.device && inode == o.inode;
    }
  };
  template <typename Value>
  struct FileEntry {
    bool valid = false;
    FileIdentity identity;
    bool ok = false;
    Value value;
  };
  template <typename Value>
  struct BufferEntry {
    bool valid = false;
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    bool ok = false;
    Value value;
  };

  static FileIdentity Identify(const std::string& path);

  const DigestFunctions* functions_;
  FileEntry<DataDigests> file_digests_;
  FileEntry<ApkFacts> file_apk_;
  BufferEntry<DataDigests> buffer_digests_;
  BufferEntry<ApkFacts> buffer_apk_;
};

}  // namespace nimbix
