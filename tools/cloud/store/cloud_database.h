// The service's SQLite database: verdict records and the state of uploads.
// One connection guarded by one lock; the handlers of the server threads share it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "store/sqlite_db.h"

namespace nimbix::cloud {

// How CloudDatabase::Open treats a file that is missing or holds no schema yet.
enum class DatabaseOpen { kCreateIfMissing, kExistingOnly };

// What a verdict record is keyed by.
enum class DigestKind { kMfSha1, kCertFingerprint, kFileSha1 };

// "mf_sha1", "cert" or "file_sha1".
const char* DigestKindName(DigestKind kind);
// Reads one of the names above; false for anything else.
bool ParseDigestKind(const std::string& name, DigestKind* kind);

struct Verdict {
  DigestKind kind = DigestKind::kMfSha1;
  std::string digest_hex;  // lowercase
  int32_t level = 0;
  int32_t sub_level = 0;
  std::string trojan_name;
  std::string soft_class;
  std::string desc;
  std::string ext_info;
  bool upload_flag = false;
  int32_t engine_level = 0;  // level of an engine (Telo) part
  int32_t engine_score = 0;
};

// The plan the token answers follow for one file, keyed by its SHA-1.
struct UploadPlan {
  std::string sha1_hex;
  std::string md5_hex;
  int64_t size = 0;
  uint32_t chunk_size = 0;
  uint32_t chunk_count = 0;
  bool complete = false;
  std::string file_path;    // as the client named it
  std::string stored_path;  // where the complete file lies, once complete
};

class CloudDatabase {
 public:
  // Opens the file and migrates the schema to the current version. kCreateIfMissing creates the
  // file and its schema; kExistingOnly refuses a missing file and one without this schema, so
  // that a command that only reads never writes a database nobody made.
  bool Open(const std::string& path, std::string* error,
            DatabaseOpen mode = DatabaseOpen::kCreateIfMissing);

  // Inserts or replaces the record with the same kind and digest.
  bool PutVerdict(const Verdict& verdict);
  // Inserts or replaces every record in one transaction: all of them or, on failure (false with
  // *error naming the record), none.
  bool PutVerdicts(const std::vector<Verdict>& verdicts, std::string* error);
  std::optional<Verdict> FindVerdict(DigestKind kind, const std::string& digest_hex);
  std::vector<Verdict> ListVerdicts();

  std::optional<UploadPlan> FindUpload(const std::string& sha1_hex);
  // Inserts or replaces the plan (not its chunks).
  bool PutUpload(const UploadPlan& plan);
  // Records one received chunk; replaces an earlier record of the same index.
  bool AddChunk(const std::string& sha1_hex, uint32_t index, uint64_t offset, uint32_t length,
                const std::string& md5_hex);
  std::set<uint32_t> ReceivedChunks(const std::string& sha1_hex);
  // Forgets every received chunk of the file (after a failed reassembly).
  bool ResetChunks(const std::string& sha1_hex);

  static constexpr int kSchemaVersion = 1;

 private:
  bool Migrate(const std::string& path, std::string* error, bool create);

  std::mutex mutex_;
  SqliteDb db_;
};

}  // namespace nimbix::cloud
