// Thin RAII wrappers over SQLite: a connection and a prepared statement.
// Every value reaches SQL through a bound parameter; no SQL text is ever built from input.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>

namespace nimbix::cloud {

class SqliteStatement;

class SqliteDb {
 public:
  SqliteDb() = default;
  ~SqliteDb();
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  // Opens the database file, creating it when create is set; false with *error set when it
  // cannot.
  bool Open(const std::string& path, std::string* error, bool create = true);
  // Runs constant SQL text (schema statements only); false with *error set on failure.
  bool Exec(const char* sql, std::string* error);
  sqlite3* handle() const { return db_; }
  std::string LastError() const;

 private:
  sqlite3* db_ = nullptr;
};

class SqliteStatement {
 public:
  // Prepares constant SQL text; ok() tells whether that worked.
  SqliteStatement(const SqliteDb& db, const char* sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  // Parameters are 1-based, as in SQLite.
  void Bind(int index, int64_t value);
  void Bind(int index, const std::string& text);
  // Steps once: true while a row is available.
  bool Row();
  // Runs a statement that returns no rows; true when it completed.
  bool Run();
  // Makes the statement ready to be bound and run again (its bindings are cleared).
  void Reset();
  int64_t Int(int column) const;
  std::string Text(int column) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool failed_ = false;
};

}  // namespace nimbix::cloud
