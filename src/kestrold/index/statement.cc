// Prepared statements of the index: see statement.h.
#include "index/statement.h"

namespace kestrold {

// Wraps SQLite's prepare, bind, step and reset calls and turns their failures into Status values.
// A caller binds values, then either calls run(), which resets the statement itself, or loops on
// step(), reads columns while it stands on a row, and calls reset() before binding again. The
// first failure stays in status_, and step() refuses to go on after it.
Status index_failure(Db& db, const std::string& what) {
  return Status::IOError(what + ": " + (db.conn ? sqlite3_errmsg(db.conn) : "no connection"));
}

Status run_sql(Db& db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db.conn, sql.c_str(), nullptr, nullptr, &msg);
  Status s;
  if (rc != SQLITE_OK) s = Status::IOError(msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
  return s;
}

Statement::Statement(Db& db, const std::string& sql) : db_(&db) {
  if (sqlite3_prepare_v2(db.conn, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
    // The message is read before sqlite3_finalize, which may change the connection's last error.
    fail();
    sqlite3_finalize(st_);
    st_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(st_); }

void Statement::fail() {
  if (status_.ok())
    status_ = Status::IOError(db_->conn ? sqlite3_errmsg(db_->conn) : "cannot open the index");
}

Statement& Statement::bind(int index, const std::string& text) {
  sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_blob(int index, const std::string& bytes) {
  sqlite3_bind_blob(st_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_ref(int index, const std::string& text) {
  sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(st_, index, value);
  return *this;
}

Status Statement::run() {
  if (!st_) return status_;
  int rc;
  while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
  }
  Status s;
  if (rc != SQLITE_DONE) {
    fail();
    s = Status::IOError(sqlite3_errmsg(db_->conn));
  }
  sqlite3_reset(st_);
  // sqlite3_reset keeps bound values, so they are cleared separately: insert_version leaves
  // parameters 6 to 11 unbound for unknown metadata, and they must go in as NULL, not as the
  // previous row's values.
  sqlite3_clear_bindings(st_);
  return s;
}

bool Statement::step() {
  if (!st_ || !status_.ok()) return false;
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail();
  return false;
}

void Statement::reset() {
  if (!st_) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int64_t Statement::int_at(int col) const { return sqlite3_column_int64(st_, col); }

std::string Statement::text_at(int col) const {
  // The text is fetched before its length, so that sqlite3_column_bytes counts the converted form.
  const unsigned char* p = sqlite3_column_text(st_, col);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(st_, col)))
           : std::string();
}

bool Statement::null_at(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

int Statement::type_at(int col) const { return sqlite3_column_type(st_, col); }

// The count belongs to the connection, so it must be read before another statement writes;
// settle() compares it with 1 right after run().
int64_t Statement::changes() const { return sqlite3_changes(db_->conn); }

}  // namespace kestrold
