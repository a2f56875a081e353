// Inside the index module only: the prepared statement every named operation runs, and how a
// failure of the connection becomes a Status. No other module includes this header.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "base/status.h"
#include "index/index.h"

namespace kestrold {

// "what: <SQLite's message for the connection's last failure>".
Status index_failure(Db& db, const std::string& what);
// Runs SQL text of fixed statements (no values from outside); the failure, with SQLite's message.
Status run_sql(Db& db, const std::string& sql);

// Owns one prepared statement, for statements run many times with different values. A statement
// that does not prepare, or fails while it runs, keeps that failure in status(): step() then
// answers false and run() returns it.
class Statement {
 public:
  Statement(Db& db, const std::string& sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  // SQLite's message for the first failure; ok when there was none.
  const Status& status() const { return status_; }

  Statement& bind(int index, const std::string& text);  // index from 1
  Statement& bind(int index, int64_t value);
  Statement& bind_blob(int index, const std::string& bytes);  // read back with text_at
  // Binds text without copying it: the caller keeps it alive and unchanged until run() or reset().
  Statement& bind_ref(int index, const std::string& text);
  // Runs the bound statement to its end and resets it for the next values.
  Status run();
  // The next result row: true while there is one, false at the end and on failure.
  bool step();
  void reset();
  int64_t int_at(int col) const;
  std::string text_at(int col) const;  // whole, NUL bytes included
  bool null_at(int col) const;
  int type_at(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, SQLITE_NULL...
  // Rows the last run changed on the statement's connection.
  int64_t changes() const;

 private:
  void fail();
  Db* db_;
  sqlite3_stmt* st_ = nullptr;
  Status status_;
};

// The objects an index of schema `version` holds as this build makes it, by type and name, with
// the SQL SQLite keeps for each (empty for the indexes it makes itself).
using SchemaObjects = std::map<std::pair<std::string, std::string>, std::string>;
Status schema_objects(int version, SchemaObjects& out);

// The columns of a version as a RecordedFile holds it (kVersionColumnCount of them, from "SELECT"
// on; a statement adds its FROM), and their reading.
extern const char* const kVersionColumns;
constexpr int kVersionColumnCount = 10;
void read_version(const Statement& st, RecordedFile& out);

}  // namespace kestrold
