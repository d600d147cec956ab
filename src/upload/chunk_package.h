// Packaging of one chunk of the data: a one-entry zip archive named "suspicious", built in
// memory for chunks below 16384 bytes and carried inside the request, or streamed into a
// package file for larger ones, which the form post then sends as an enciphered container.
#pragma once

#include <cstdint>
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

struct ChunkPackage {
  std::string in_message;    // the whole archive, when it travels inside the message
  std::string package_name;  // the package file, when it travels as a file part
  std::string md5;           // MD5 of the raw chunk bytes
};

// Packages one chunk, reading it from the job's memory source when that is in use (and
// chunk.file_only is not set) and from the file at chunk.source_path otherwise. Package files
// go into the job's private package folder. False when the chunk is empty, cannot be read
// whole (the data holds fewer than chunk.length bytes from chunk.offset), needs a package
// folder that is not set, or the archive cannot be written; a package file made before a
// failure is removed.
[[nodiscard]] bool PackageChunk(const UploadJob& job, const ChunkDescriptor& chunk,
                                ChunkPackage* out);

}  // namespace nimbix
