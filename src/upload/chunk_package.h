// Packaging of one chunk of the data: a one-entry zip archive named "suspicious", built in
// memory for chunks below 16384 bytes and carried inside the request, or for larger ones a
// package the form post sends as an enciphered container file. A package whose archive fits
// the job's bound is held in memory, so that only its container is written to disk; a larger
// one is streamed into a package file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nimbix {

struct UploadJob;

// Largest chunk that is packaged in memory.
constexpr int32_t kMaxInMessageChunk = 16383;
// Name of the archive's only entry.
extern const char kPackageEntryName[];

struct ChunkDescriptor {
  std::string source_path;  // narrow, thread ANSI code page
  uint64_t offset = 0;
  int32_t length = 0;
  // Read the chunk from the file even when a memory source is set: a direct upload describes
  // the file at the source path, so its data must come from that file too.
  bool file_only = false;
};

// Room reserved for the archive of a chunk held in memory: deflate's worst case adds about
// 0.03% and the zip records a few hundred bytes.
constexpr size_t HeldPackageCapacity(uint32_t length) {
  return size_t{length} + (length >> 8) + 4096;
}

// A package archive held in memory in place of its package file.
struct HeldPackage {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  bool held() const { return bytes != nullptr; }
};

struct ChunkPackage {
  std::string in_message;    // the whole archive, when it travels inside the message
  std::string package_name;  // the package file, when it travels as a file part
  HeldPackage held;          // when set, the archive itself: no file exists at package_name
  std::string md5;           // MD5 of the raw chunk bytes
};

// Packages one chunk, reading it from the job's memory source when that is in use (and
// chunk.file_only is not set) and from the file at chunk.source_path otherwise. Package files
// go into the job's private package folder. False when the chunk is empty, cannot be read
// whole (the data holds fewer than chunk.length bytes from chunk.offset), needs a package
// folder that is not set, or the archive cannot be written; a package file made before a
// failure is removed. A package whose archive capacity (HeldPackageCapacity) is within
// job.held_package_limit is held in memory, unless that memory cannot be had.
[[nodiscard]] bool PackageChunk(const UploadJob& job, const ChunkDescriptor& chunk,
                                ChunkPackage* out);

}  // namespace nimbix
