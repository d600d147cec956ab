/*
 * Keeps verdicts and upload progress in three SQLite tables behind one connection. Open comes
 * first: it connects and lets Migrate bring the schema up to date in one transaction. Each public
 * method holds the mutex for its whole run; the mutex is not recursive, so public methods must not
 * call one another. Verdicts go in through BindAndRunVerdict and come out through ReadVerdict, and
 * both depend on column order. An upload's plan and its chunks are separate rows that share only
 * the SHA-1 text, so callers keep the two in step.
 */
#include "store/cloud_database.h"

namespace nimbix::cloud {

namespace {

struct KindName {
  DigestKind kind;
  const char* name;
};
// These names are stored in the kind column and appear in CSV files, so changing one would leave
// existing rows unmatched by lookups.
constexpr KindName kKindNames[] = {{DigestKind::kMfSha1, "mf_sha1"},
                                   {DigestKind::kCertFingerprint, "cert"},
                                   {DigestKind::kFileSha1, "file_sha1"}};

// Schema steps; step i moves a database from user_version i to i + 1.
const char* const kMigrations[] = {
    "CREATE TABLE verdicts ("
    "  kind TEXT NOT NULL, digest TEXT NOT NULL,"
    "  level INTEGER NOT NULL, sub_level INTEGER NOT NULL,"
    "  trojan_name TEXT NOT NULL, soft_class TEXT NOT NULL, desc TEXT NOT NULL, ext_info TEXT NOT "
    "NULL,"
    "  upload_flag INTEGER NOT NULL, engine_level INTEGER NOT NULL, engine_score INTEGER NOT NULL,"
    "  PRIMARY KEY (kind, digest));"
    "CREATE TABLE uploads ("
    "  sha1 TEXT PRIMARY KEY, md5 TEXT NOT NULL, size INTEGER NOT NULL,"
    "  chunk_size INTEGER NOT NULL, chunk_count INTEGER NOT NULL, complete INTEGER NOT NULL,"
    "  file_path TEXT NOT NULL, stored_path TEXT NOT NULL);"
    "CREATE TABLE upload_chunks ("
    "  sha1 TEXT NOT NULL, chunk_index INTEGER NOT NULL, offset INTEGER NOT NULL,"
    "  length INTEGER NOT NULL, md5 TEXT NOT NULL,"
    "  PRIMARY KEY (sha1, chunk_index));",
};
// Adding a step without raising kSchemaVersion, or the reverse, stops the build; otherwise the
// loop in Migrate could skip a step or read past the array.
static_assert(sizeof(kMigrations) / sizeof(kMigrations[0]) == CloudDatabase::kSchemaVersion);

// Reads by position, so the indexes must follow kVerdictColumns, and the caller must have had true
// from Row() just before.
Verdict ReadVerdict(const SqliteStatement& row) {
  Verdict v;
  ParseDigestKind(row.Text(0), &v.kind);
  v.digest_hex = row.Text(1);
  v.level = static_cast<int32_t>(row.Int(2));
  v.sub_level = static_cast<int32_t>(row.Int(3));
  v.trojan_name = row.Text(4);
  v.soft_class = row.Text(5);
  v.desc = row.Text(6);
  v.ext_info = row.Text(7);
  v.upload_flag = row.Int(8) != 0;
  v.engine_level = static_cast<int32_t>(row.Int(9));
  v.engine_score = static_cast<int32_t>(row.Int(10));
  return v;
}

// The order is a contract with ReadVerdict: "kind" is column 0 and "engine_score" is column 10. A
// new column belongs at the end of both.
constexpr char kVerdictColumns[] =
    "kind, digest, level, sub_level, trojan_name, soft_class, desc, ext_info, upload_flag, "
    "engine_level, "
    "engine_score";

}  // namespace

const char* DigestKindName(DigestKind kind) {
  for (const auto& k : kKindNames)
    if (k.kind == kind) return k.name;
  return "?";
}

// The match is exact and case-sensitive. On failure *kind keeps its earlier value.
bool ParseDigestKind(const std::string& name, DigestKind* kind) {
  for (const auto& k : kKindNames) {
    if (name == k.name) {
      *kind = k.kind;
      return true;
    }
  }
  return false;
}

bool CloudDatabase::Open(const std::string& path, std::string* error, DatabaseOpen mode) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool create = mode == DatabaseOpen::kCreateIfMissing;
  if (!db_.Open(path, error, create)) return false;
  return Migrate(path, error, create);
}

// Expects the caller to hold mutex_. A new file reads version 0, runs step 0, is marked version 1
// and commits; a file already at version 1 runs no step and commits an empty transaction.
bool CloudDatabase::Migrate(const std::string& path, std::string* error, bool create) {
  // IMMEDIATE takes the write lock before the version is read. Two processes opening the same new
  // file therefore cannot both see version 0 and both create the tables: the second waits, then
  // reads 1.
  if (!db_.Exec("BEGIN IMMEDIATE", error)) return false;
  int64_t version = -1;
  {
    // The inner scope finalizes this statement before the transaction ends. If no row arrives,
    // version stays -1 and the check below reports it.
    SqliteStatement st(db_, "PRAGMA user_version");
    if (st.Row()) version = st.Int(0);
  }
  bool ok = version >= 0;
  if (!ok) *error = "cannot read the schema version: " + db_.LastError();
  // A newer schema may have a layout this code does not know, so the file is refused before
  // anything is written.
  if (ok && version > kSchemaVersion) {
    *error = "database schema version " + std::to_string(version) +
             " is newer than this service (" + std::to_string(kSchemaVersion) + ")";
    ok = false;
  }
  // Version 0 means either an empty file or an SQLite file whose user_version was not set. Without
  // permission to create, neither may receive tables.
  if (ok && version == 0 && !create) {
    *error = path + " is not a nimbix-cloud database (it holds no verdict schema)";
    ok = false;
  }
  // Starting at the stored version runs just the steps the file lacks, in order, and the first
  // failure ends the loop.
  for (int64_t step = version; ok && step < kSchemaVersion; ++step)
    ok = db_.Exec(kMigrations[step], error);
  if (ok && version < kSchemaVersion) {
    // PRAGMA takes no bound parameters; the value is our own constant.
    static const std::string set_version =
        "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    ok = db_.Exec(set_version.c_str(), error);
  }
  // The rollback gets its own error string so that *error keeps the first cause.
  std::string ignored;
  if (!ok) {
    db_.Exec("ROLLBACK", &ignored);
    return false;
  }
  return db_.Exec("COMMIT", error);
}

namespace {

// REPLACE removes the row with the same kind and digest and inserts a fresh one, so all columns
// take the new values and nothing is merged with the old record.
constexpr char kPutVerdictSql[] =
    "INSERT OR REPLACE INTO verdicts (kind, digest, level, sub_level, trojan_name, soft_class, "
    "desc, ext_info, upload_flag, engine_level, engine_score) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";

// Leaves resetting to the caller, so a statement used for several records needs Reset() between
// them. A failed Bind is remembered by the statement and makes Run() return false, which is why
// the binds are not checked one by one.
bool BindAndRunVerdict(SqliteStatement& st, const Verdict& v) {
  st.Bind(1, std::string(DigestKindName(v.kind)));
  st.Bind(2, v.digest_hex);
  st.Bind(3, int64_t{v.level});
  st.Bind(4, int64_t{v.sub_level});
  st.Bind(5, v.trojan_name);
  st.Bind(6, v.soft_class);
  st.Bind(7, v.desc);
  st.Bind(8, v.ext_info);
  st.Bind(9, int64_t{v.upload_flag ? 1 : 0});
  st.Bind(10, int64_t{v.engine_level});
  st.Bind(11, int64_t{v.engine_score});
  return st.Run();
}

}  // namespace

bool CloudDatabase::PutVerdict(const Verdict& v) {
  std::lock_guard<std::mutex> lock(mutex_);
  SqliteStatement st(db_, kPutVerdictSql);
  return BindAndRunVerdict(st, v);
}

bool CloudDatabase::PutVerdicts(const std::vector<Verdict>& verdicts, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One transaction, so that a failure or a killed process leaves the store as it was, and one
  // commit instead of one per record.
  if (!db_.Exec("BEGIN IMMEDIATE", error)) return false;
  bool ok = true;
  {
    // One prepared statement serves the whole batch. Its scope closes before COMMIT or ROLLBACK,
    // so no statement is still active when the transaction ends.
    SqliteStatement st(db_, kPutVerdictSql);
    if (!st.ok()) {
      *error = "cannot prepare the insert: " + db_.LastError();
      ok = false;
    }
    for (size_t i = 0; ok && i < verdicts.size(); ++i) {
      // SQLite refuses new bindings on a statement that has been stepped, so this is needed from
      // the second record on; before the first it changes nothing.
      st.Reset();
      if (!BindAndRunVerdict(st, verdicts[i])) {
        *error = "cannot store the verdict for " + verdicts[i].digest_hex + ": " + db_.LastError();
        ok = false;
      }
    }
  }
  std::string ignored;
  // An empty list commits an empty transaction and succeeds. A failed COMMIT falls through to the
  // rollback, because a transaction left open would make the next BEGIN fail.
  if (ok && db_.Exec("COMMIT", error)) return true;
  db_.Exec("ROLLBACK", &ignored);
  return false;
}

// The digest is compared as text, so it must have the stored lowercase spelling. An empty result
// covers a statement that failed as well as a record that is absent.
std::optional<Verdict> CloudDatabase::FindVerdict(DigestKind kind, const std::string& digest_hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  static const std::string sql =
      std::string("SELECT ") + kVerdictColumns + " FROM verdicts WHERE kind = ?1 AND digest = ?2";
  SqliteStatement st(db_, sql.c_str());
  st.Bind(1, std::string(DigestKindName(kind)));
  st.Bind(2, digest_hex);
  if (!st.Row()) return std::nullopt;
  return ReadVerdict(st);
}

// Kinds sort by their stored text, not by enum value: cert, then file_sha1, then mf_sha1.
std::vector<Verdict> CloudDatabase::ListVerdicts() {
  std::lock_guard<std::mutex> lock(mutex_);
  static const std::string sql =
      std::string("SELECT ") + kVerdictColumns + " FROM verdicts ORDER BY kind, digest";
  SqliteStatement st(db_, sql.c_str());
  std::vector<Verdict> out;
  while (st.Row()) out.push_back(ReadVerdict(st));
  return out;
}

std::optional<UploadPlan> CloudDatabase::FindUpload(const std::string& sha1_hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  SqliteStatement st(
      db_,
      "SELECT sha1, md5, size, chunk_size, chunk_count, complete, file_path, stored_path "
      "FROM uploads WHERE sha1 = ?1");
  st.Bind(1, sha1_hex);
  if (!st.Row()) return std::nullopt;
  UploadPlan p;
  p.sha1_hex = st.Text(0);
  p.md5_hex = st.Text(1);
  p.size = st.Int(2);
  p.chunk_size = static_cast<uint32_t>(st.Int(3));
  p.chunk_count = static_cast<uint32_t>(st.Int(4));
  p.complete = st.Int(5) != 0;
  p.file_path = st.Text(6);
  p.stored_path = st.Text(7);
  return p;
}

// Chunk rows of an earlier plan stay in place. A caller that changes the chunk size has to call
// ResetChunks too, or old indexes would count towards the new plan.
bool CloudDatabase::PutUpload(const UploadPlan& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  SqliteStatement st(db_,
                     "INSERT OR REPLACE INTO uploads (sha1, md5, size, chunk_size, chunk_count, "
                     "complete, file_path, "
                     "stored_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  st.Bind(1, p.sha1_hex);
  st.Bind(2, p.md5_hex);
  st.Bind(3, p.size);
  st.Bind(4, int64_t{p.chunk_size});
  st.Bind(5, int64_t{p.chunk_count});
  st.Bind(6, int64_t{p.complete ? 1 : 0});
  st.Bind(7, p.file_path);
  st.Bind(8, p.stored_path);
  return st.Run();
}

// The key is the SHA-1 with the index, so a chunk sent twice is still one row and ReceivedChunks
// reports it once. No check is made that a plan exists for the SHA-1.
bool CloudDatabase::AddChunk(const std::string& sha1_hex, uint32_t index, uint64_t offset,
                             uint32_t length, const std::string& md5_hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  SqliteStatement st(
      db_,
      "INSERT OR REPLACE INTO upload_chunks (sha1, chunk_index, offset, length, md5) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  st.Bind(1, sha1_hex);
  st.Bind(2, int64_t{index});
  st.Bind(3, static_cast<int64_t>(offset));
  st.Bind(4, int64_t{length});
  st.Bind(5, md5_hex);
  return st.Run();
}

std::set<uint32_t> CloudDatabase::ReceivedChunks(const std::string& sha1_hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  SqliteStatement st(db_, "SELECT chunk_index FROM upload_chunks WHERE sha1 = ?1");
  st.Bind(1, sha1_hex);
  std::set<uint32_t> out;
  while (st.Row()) out.insert(static_cast<uint32_t>(st.Int(0)));
  return out;
}

// Deleting nothing also counts as success, so this may be called for a file without chunks.
bool CloudDatabase::ResetChunks(const std::string& sha1_hex) {
  std::lock_guard<std::mutex> lock(mutex_);
  SqliteStatement st(db_, "DELETE FROM upload_chunks WHERE sha1 = ?1");
  st.Bind(1, sha1_hex);
  return st.Run();
}

}  // namespace nimbix::cloud
