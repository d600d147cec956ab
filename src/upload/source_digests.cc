/*
 * Keeps one remembered result for each of four questions: digests or APK facts, of a file or of a
 * memory block. A lookup compares the source with the one its entry was filled from, calls the
 * reading routine only on a mismatch, and then answers from the entry. Failure is remembered like
 * success, so an unchanged source that could not be read fails again without another read.
 */
#include "upload/source_digests.h"

#include "upload/source_file.h"

namespace nimbix {

void SourceDigests::Clear() {
  file_digests_ = {};
  file_apk_ = {};
  buffer_digests_ = {};
  buffer_apk_ = {};
}

// When the path has no status, present stays false and the other fields stay zero; File and
// FileApk then read again whatever their entry holds.
SourceDigests::FileIdentity SourceDigests::Identify(const std::string& path) {
  FileIdentity identity;
  identity.path = path;
  SourceFileStat st;
  if (StatNarrowPath(path, &st)) {
    identity.present = true;
    identity.size = st.size;
    identity.mtime = st.mtime;
    identity.mtime_nsec = st.mtime_nsec;
    identity.ctime = st.ctime;
    identity.ctime_nsec = st.ctime_nsec;
    identity.device = st.device;
    identity.inode = st.inode;
  }
  return identity;
}

bool SourceDigests::File(const std::string& narrow_path, DataDigests* out) {
  // Taken before the read: a file changed while it is being read no longer matches at the next
  // call and is read again.
  FileIdentity identity = Identify(narrow_path);
  // A missing file is not remembered: it may appear before the next cycle.
  if (!identity.present || !file_digests_.valid || !(file_digests_.identity == identity)) {
    std::string utf8;
    file_digests_ = {};
    file_digests_.ok =
        NarrowToUtf8(narrow_path, &utf8) && functions_->file_digests(utf8, &file_digests_.value);
    file_digests_.valid = identity.present;
    file_digests_.identity = identity;
  }
  if (!file_digests_.ok) return false;
  *out = file_digests_.value;
  return true;
}

bool SourceDigests::Buffer(const uint8_t* data, uint32_t length, DataDigests* out) {
  // The bytes themselves are not compared, so a block refilled in place needs Clear first.
  if (!buffer_digests_.valid || buffer_digests_.data != data || buffer_digests_.length != length) {
    buffer_digests_ = {};
    buffer_digests_.ok = functions_->buffer_digests(data, length, &buffer_digests_.value);
    buffer_digests_.valid = true;
    buffer_digests_.data = data;
    buffer_digests_.length = length;
  }
  if (!buffer_digests_.ok) return false;
  *out = buffer_digests_.value;
  return true;
}

bool SourceDigests::FileApk(const std::string& narrow_path, ApkFacts* out) {
  FileIdentity identity = Identify(narrow_path);
  if (!identity.present || !file_apk_.valid || !(file_apk_.identity == identity)) {
    file_apk_ = {};
    // The narrow path goes in unconverted, unlike in File.
    file_apk_.ok = functions_->file_apk_facts(narrow_path, &file_apk_.value);
    file_apk_.valid = identity.present;
    file_apk_.identity = identity;
  }
  if (!file_apk_.ok) return false;
  *out = file_apk_.value;
  return true;
}

bool SourceDigests::BufferApk(const uint8_t* data, uint32_t length, ApkFacts* out) {
  if (!buffer_apk_.valid || buffer_apk_.data != data || buffer_apk_.length != length) {
    buffer_apk_ = {};
    buffer_apk_.ok = functions_->buffer_apk_facts(data, length, &buffer_apk_.value);
    buffer_apk_.valid = true;
    buffer_apk_.data = data;
    buffer_apk_.length = length;
  }
  if (!buffer_apk_.ok) return false;
  *out = buffer_apk_.value;
  return true;
}

}  // namespace nimbix
