/*
 * Ties an SQLite connection and its prepared statements to object lifetimes. Statement errors are
 * held back: a failed prepare or Bind makes the later Row or Run return false, so callers can bind
 * everything and check once. A statement must be destroyed before its connection, because
 * sqlite3_close refuses to close while statements remain.
 */
#include "store/sqlite_db.h"

namespace nimbix::cloud {

SqliteDb::~SqliteDb() {
  if (db_) sqlite3_close(db_);
}

bool SqliteDb::Open(const std::string& path, std::string* error, bool create) {
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    *error = "cannot open database " + path + ": " + (db_ ? sqlite3_errmsg(db_) : "out of memory");
    // SQLite can hand back a handle even when opening fails. It must still be closed, but only
    // after its message has been read.
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // The service and a `verdicts add` run may use the same file at once.
  sqlite3_busy_timeout(db_, 5000);
  return true;
}

bool SqliteDb::Exec(const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = message ? message : "sqlite error";
    sqlite3_free(message);
    return false;
  }
  return true;
}

std::string SqliteDb::LastError() const {
  return db_ ? sqlite3_errmsg(db_) : "database not open";
}

SqliteStatement::SqliteStatement(const SqliteDb& db, const char* sql) {
  if (db.handle() == nullptr ||
      sqlite3_prepare_v2(db.handle(), sql, -1, &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

SqliteStatement::~SqliteStatement() {
  sqlite3_finalize(stmt_);
}

void SqliteStatement::Bind(int index, int64_t value) {
  if (stmt_ && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) failed_ = true;
}

// SQLITE_TRANSIENT makes SQLite copy the text, so a caller may pass a temporary string.
void SqliteStatement::Bind(int index, const std::string& text) {
  if (stmt_ && sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                                 SQLITE_TRANSIENT) != SQLITE_OK)
    failed_ = true;
}

// A step that fails gives false just as the end of the rows does.
bool SqliteStatement::Row() {
  if (!stmt_ || failed_) return false;
  return sqlite3_step(stmt_) == SQLITE_ROW;
}

bool SqliteStatement::Run() {
  if (!stmt_ || failed_) return false;
  int rc = sqlite3_step(stmt_);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

void SqliteStatement::Reset() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  failed_ = false;
}

int64_t SqliteStatement::Int(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string SqliteStatement::Text(int column) const {
  // The text is fetched before its size because fetching may convert the value, and the size must
  // describe the converted form. Using that size keeps embedded zero bytes; NULL becomes an empty
  // string.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(size))
              : std::string();
}

}  // namespace nimbix::cloud
