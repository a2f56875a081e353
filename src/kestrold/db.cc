// Index database: the Db connection owner, SQL text quoting, the write-lock transaction and the
// row counts. Also the file-descriptor handle shared by the other modules.
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "kestrold.h"

namespace kestrold {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int f = fd_;
  fd_ = -1;
  return f;
}

namespace {

// Long enough for a batch commit or a collection of another process to finish; a run that still
// cannot get the lock fails its statement instead of waiting forever.
constexpr int kBusyTimeoutMs = 10000;

const char* text_or_empty(const unsigned char* s) {
  return s ? reinterpret_cast<const char*>(s) : "";
}

}  // namespace

Db::Db(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  sqlite3_open(path.c_str(), &conn);
  if (conn) sqlite3_busy_timeout(conn, kBusyTimeoutMs);
  migrate();
}

Db::~Db() {
  if (conn) sqlite3_close(conn);
}

void Db::migrate() {
  exec(
      "CREATE TABLE IF NOT EXISTS versions(id INTEGER PRIMARY KEY,path TEXT,digest TEXT,mtime "
      "INTEGER,reason TEXT);");
  exec("CREATE TABLE IF NOT EXISTS blobs(digest TEXT PRIMARY KEY,size INTEGER);");
}

bool Db::run(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  return rc == SQLITE_OK;
}

void Db::exec(const std::string& sql) { run(sql); }

void dbsafe_exec(Db& db, const std::string& sql) { db.exec(sql); }

std::vector<std::map<std::string, std::string>> Db::query(const std::string& sql) {
  std::vector<std::map<std::string, std::string>> rows;
  Statement st(*this, sql);
  if (!st.get()) return rows;
  int n = sqlite3_column_count(st.get());
  while (sqlite3_step(st.get()) == SQLITE_ROW) {
    std::map<std::string, std::string> row;
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st.get(), i);
      row[name ? name : ""] = text_or_empty(sqlite3_column_text(st.get(), i));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Statement::Statement(Db& db, const std::string& sql) {
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(st_);
    st_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(st_); }

Statement& Statement::bind(int index, const std::string& text) {
  sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(st_, index, value);
  return *this;
}

bool Statement::run() {
  if (!st_) return false;
  int rc;
  while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
  }
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return rc == SQLITE_DONE;
}

int64_t Db::last_id() { return sqlite3_last_insert_rowid(conn); }

sqlite3* Db::handle() { return conn; }

bool recover_index(const Config& cfg, std::string& err) {
  try {
    Db db(cfg.index_path);
    db.migrate();
    return true;
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
}

std::string db_safe_string(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '\'') out += c;
  }
  return out;
}

WriteTxn::WriteTxn(Db& db) : db_(db) { open_ = db_.run("BEGIN IMMEDIATE;"); }

WriteTxn::~WriteTxn() {
  if (open_) db_.run("ROLLBACK;");
}

bool WriteTxn::commit() {
  if (!open_) return false;
  if (!db_.run("COMMIT;")) return false;  // still open: the destructor rolls back
  open_ = false;
  return true;
}

std::map<std::string, int64_t> collect_stats(Db& db) {
  std::map<std::string, int64_t> stats;
  auto v = db.query("SELECT COUNT(*) c FROM versions");
  if (!v.empty()) stats["versions"] = std::stoll(v[0]["c"]);
  auto b = db.query("SELECT COUNT(*) c FROM blobs");
  if (!b.empty()) stats["blobs"] = std::stoll(b[0]["c"]);
  return stats;
}

}  // namespace kestrold
