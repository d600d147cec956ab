/*
 * Answers questions about files by passing paths to the platform layer, keeping no state between
 * calls. Where a function converts the path itself, a failed conversion and a failed file call
 * give the same result, so its caller cannot tell them apart.
 */
#include "upload/source_file.h"

#include <cerrno>

#include "platform/clock.h"
#include "platform/file.h"

namespace nimbix {

bool NarrowToUtf8(const std::string& narrow, std::string* utf8) {
  return platform::AnsiPathToNative(narrow, utf8);
}

bool StatNarrowPath(const std::string& narrow_path, SourceFileStat* out) {
  std::string native;
  platform::FileStatus st;
  if (!platform::AnsiPathToNative(narrow_path, &native) || !platform::GetFileStatus(native, &st)) {
    return false;
  }
  out->size = st.size;
  out->mtime = st.last_write_unix;
  out->mtime_nsec = st.last_write_nsec;
  out->ctime = st.change_unix;
  out->ctime_nsec = st.change_nsec;
  out->device = st.device;
  out->inode = st.inode;
  out->is_regular = st.is_regular;
  return true;
}

bool IsReadableRegularFile(const std::string& narrow_path) {
  SourceFileStat st;
  if (!StatNarrowPath(narrow_path, &st) || !st.is_regular) return false;
  // A status does not prove read permission, so the file is opened once and closed unread.
  FILE* f = OpenNarrowForRead(narrow_path);
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

int32_t FileSize32(const std::string& narrow_path) {
  std::string native;
  platform::FileStatus32 st;
  if (!platform::AnsiPathToNative(narrow_path, &native) ||
      !platform::GetFileStatus32(native, &st)) {
    // Distinct from an empty file, whose size is 0.
    return -1;
  }
  return st.size;
}

FILE* OpenNarrowForRead(const std::string& narrow_path) {
  return platform::OpenFileAnsi(narrow_path, "rb");
}

FILE* CreateExclusiveForWrite(const std::string& native, bool* exists) {
  *exists = false;
  // Cleared because errno is read after a failure below: an EEXIST left by an earlier call would
  // otherwise mark the name as taken.
  errno = 0;
  FILE* f = platform::CreateExclusiveFile(native);
  // Anything at the name, a dangling link included (the exclusive create reports EEXIST for
  // it), makes the name taken.
  if (f == nullptr) *exists = errno == EEXIST || platform::PathExists(native);
  return f;
}

uint32_t FileDosDateTime(const std::string& narrow_path) {
  std::string native;
  uint32_t packed = 0;
  if (!platform::AnsiPathToNative(narrow_path, &native) ||
      !platform::FileDosDateTime(native, &packed)) {
    // No real date packs to 0, as day and month count from 1: midnight on 1 January 1980 gives
    // 0x00210000.
    return 0;
  }
  return packed;
}

}  // namespace nimbix
