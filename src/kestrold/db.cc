// Index database: the Db connection owner and its schema migrations, SQL text quoting, the
// write-lock transaction, the row counts, and every named operation the commands run on the
// index. Also the file-descriptor handle shared by the other modules.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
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

// Long enough for a batch commit or a collection step of another process to finish; a run that
// still cannot get the lock fails its statement instead of waiting forever.
constexpr int kBusyTimeoutMs = 10000;
// A connection waiting for another's lock looks again this often. SQLite's own handler sleeps up
// to 100 ms between looks, which a process taking the lock in quick steps (gc, purge) would
// always win.
constexpr int kBusyPollMs = 1;

extern "C" int busy_poll(void*, int tries) {
  if (tries * kBusyPollMs >= kBusyTimeoutMs) return 0;
  ::usleep(kBusyPollMs * 1000);
  return 1;
}
// Pages kept in memory by a connection (negative: KiB), taken only as they are used. A batch of
// rows whose pages do not fit would spill and rewrite them to the WAL during its transaction.
constexpr int kCacheKiB = 32768;
// WAL pages after which a commit checkpoints: SQLite's default, and while a walk writes the rows of
// unchanged files (more than one such transaction of at most 50,000 rows fills), so that their
// commit does not copy them into the file just before the walk's close does it again.
constexpr int kCheckpointPages = 1000;
constexpr int kHeldCheckpointPages = 10000;
// An older index smaller than this is rewritten when upgraded so that it can give pages back.
constexpr int64_t kRewriteOnUpgradeBytes = 64 << 20;
// Free pages given back to the file system in one step of db_release_free_pages.
constexpr int kFreePagesPerStep = 2048;

const char* text_or_empty(const unsigned char* s) {
  return s ? reinterpret_cast<const char*>(s) : "";
}

std::string column_text(sqlite3_stmt* st, int i) {
  const unsigned char* p = sqlite3_column_text(st, i);
  return p ? std::string(reinterpret_cast<const char*>(p),
                         static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
           : std::string();
}

// The index file is created by us rather than by SQLite so that it is private from its first
// byte; SQLite gives its journal, WAL and shared-memory files the mode of the database file. An
// existing file is never opened here: closing a descriptor of it would drop the locks that other
// connections of this process hold on it.
void create_private(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.ok()) {
    ::fchmod(fd.get(), 0600);
    return;
  }
  struct stat st;
  if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == ::geteuid() && (st.st_mode & 077) != 0)
    ::chmod(path.c_str(), st.st_mode & 0700);
}

// One schema change: applied in order to an index whose user_version is below its number.
struct Migration {
  int version;
  const char* sql;
};

// Version 1: WAL (set outside this text, since the journal mode cannot change inside a
// transaction), counts kept by triggers, reference counts per digest with the set of blobs no
// version names, and an index by path.
constexpr const char* kSchemaV1 = R"(
CREATE TABLE IF NOT EXISTS versions(id INTEGER PRIMARY KEY,path TEXT,digest TEXT,mtime INTEGER,reason TEXT);
CREATE TABLE IF NOT EXISTS blobs(digest TEXT PRIMARY KEY,size INTEGER);
CREATE TABLE IF NOT EXISTS roots(id INTEGER PRIMARY KEY,path TEXT UNIQUE,mode TEXT);
CREATE INDEX IF NOT EXISTS versions_by_path ON versions(path);
CREATE TABLE counts(name TEXT PRIMARY KEY,n INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO counts VALUES('versions',(SELECT COUNT(*) FROM versions)),
                         ('blobs',(SELECT COUNT(*) FROM blobs));
CREATE TABLE refcounts(digest TEXT PRIMARY KEY,n INTEGER NOT NULL) WITHOUT ROWID;
INSERT INTO refcounts SELECT digest,COUNT(*) FROM versions WHERE digest IS NOT NULL GROUP BY digest;
CREATE TABLE unreferenced(digest TEXT PRIMARY KEY) WITHOUT ROWID;
INSERT INTO unreferenced SELECT digest FROM blobs WHERE digest IS NOT NULL
  AND NOT EXISTS (SELECT 1 FROM refcounts r WHERE r.digest=blobs.digest);
CREATE TABLE meta(key TEXT PRIMARY KEY,value) WITHOUT ROWID;
CREATE TRIGGER versions_added AFTER INSERT ON versions BEGIN
  UPDATE counts SET n=n+1 WHERE name='versions';
  INSERT INTO refcounts SELECT NEW.digest,1 WHERE NEW.digest IS NOT NULL
    ON CONFLICT(digest) DO UPDATE SET n=n+1;
  DELETE FROM unreferenced WHERE digest=NEW.digest;
END;
CREATE TRIGGER versions_removed AFTER DELETE ON versions BEGIN
  UPDATE counts SET n=n-1 WHERE name='versions';
  UPDATE refcounts SET n=n-1 WHERE digest=OLD.digest;
  INSERT OR IGNORE INTO unreferenced SELECT digest FROM blobs
    WHERE digest=OLD.digest AND NOT EXISTS (SELECT 1 FROM refcounts WHERE digest=OLD.digest AND n>0);
  DELETE FROM refcounts WHERE digest=OLD.digest AND n<=0;
END;
CREATE TRIGGER versions_changed AFTER UPDATE OF digest ON versions BEGIN
  UPDATE refcounts SET n=n-1 WHERE digest=OLD.digest;
  INSERT OR IGNORE INTO unreferenced SELECT digest FROM blobs
    WHERE digest=OLD.digest AND NOT EXISTS (SELECT 1 FROM refcounts WHERE digest=OLD.digest AND n>0);
  DELETE FROM refcounts WHERE digest=OLD.digest AND n<=0;
  INSERT INTO refcounts SELECT NEW.digest,1 WHERE NEW.digest IS NOT NULL
    ON CONFLICT(digest) DO UPDATE SET n=n+1;
  DELETE FROM unreferenced WHERE digest=NEW.digest;
END;
CREATE TRIGGER blobs_added AFTER INSERT ON blobs BEGIN
  UPDATE counts SET n=n+1 WHERE name='blobs';
  INSERT OR IGNORE INTO unreferenced SELECT NEW.digest WHERE NEW.digest IS NOT NULL
    AND NOT EXISTS (SELECT 1 FROM refcounts WHERE digest=NEW.digest);
END;
CREATE TRIGGER blobs_removed AFTER DELETE ON blobs BEGIN
  UPDATE counts SET n=n-1 WHERE name='blobs';
  DELETE FROM unreferenced WHERE digest=OLD.digest;
END;
)";

// Version 2: what each recording saw of the file, the walks of roots as scans, and the paths a
// finished scan found gone.
constexpr const char* kSchemaV2 = R"(
ALTER TABLE versions ADD COLUMN size INTEGER;
ALTER TABLE versions ADD COLUMN mode INTEGER;
ALTER TABLE versions ADD COLUMN file_mtime_ns INTEGER;
ALTER TABLE versions ADD COLUMN ctime_ns INTEGER;
ALTER TABLE versions ADD COLUMN dev INTEGER;
ALTER TABLE versions ADD COLUMN ino INTEGER;
ALTER TABLE versions ADD COLUMN seen_ns INTEGER;
DROP INDEX IF EXISTS versions_by_path;
CREATE INDEX versions_by_path_time ON versions(path,mtime);
CREATE TABLE scans(id INTEGER PRIMARY KEY,root TEXT NOT NULL,started_ns INTEGER NOT NULL,
  ended_ns INTEGER,files INTEGER NOT NULL DEFAULT 0,bytes INTEGER NOT NULL DEFAULT 0,
  removed INTEGER NOT NULL DEFAULT 0,finished INTEGER NOT NULL DEFAULT 0);
CREATE TABLE removals(id INTEGER PRIMARY KEY,path TEXT NOT NULL,at INTEGER NOT NULL,
  after_id INTEGER NOT NULL,scan INTEGER);
CREATE INDEX removals_by_path ON removals(path,after_id);
)";

// Version 3: the rows a walk writes for files it found unchanged name contents that are named
// already, so their references are counted later, by the next collection (db_count_deferred),
// from ranges of version ids. The triggers leave rows inside a range to that count, and keep
// every range ending at a row that exists, so that no id given to a new row falls inside one.
constexpr const char* kSchemaV3 = R"(
CREATE TABLE uncounted(first INTEGER PRIMARY KEY,last INTEGER NOT NULL);
DROP TRIGGER versions_added;
DROP TRIGGER versions_removed;
DROP TRIGGER versions_changed;
CREATE TRIGGER versions_added AFTER INSERT ON versions BEGIN
  UPDATE counts SET n=n+1 WHERE name='versions';
  INSERT INTO refcounts SELECT NEW.digest,1 WHERE NEW.digest IS NOT NULL AND NOT COALESCE(
      (SELECT last>=NEW.id FROM uncounted WHERE first<=NEW.id ORDER BY first DESC LIMIT 1),0)
    ON CONFLICT(digest) DO UPDATE SET n=n+1;
  DELETE FROM unreferenced WHERE digest=NEW.digest;
END;
CREATE TRIGGER versions_removed AFTER DELETE ON versions BEGIN
  UPDATE counts SET n=n-1 WHERE name='versions';
  UPDATE refcounts SET n=n-1 WHERE digest=OLD.digest AND NOT COALESCE(
      (SELECT last>=OLD.id FROM uncounted WHERE first<=OLD.id ORDER BY first DESC LIMIT 1),0);
  INSERT OR IGNORE INTO unreferenced SELECT digest FROM blobs
    WHERE digest=OLD.digest AND NOT EXISTS (SELECT 1 FROM refcounts WHERE digest=OLD.digest AND n>0);
  DELETE FROM refcounts WHERE digest=OLD.digest AND n<=0;
  DELETE FROM uncounted WHERE last=OLD.id AND first=(SELECT first FROM uncounted
      WHERE first<=OLD.id ORDER BY first DESC LIMIT 1)
    AND NOT EXISTS (SELECT 1 FROM versions WHERE id>=uncounted.first AND id<OLD.id);
  UPDATE uncounted SET last=(SELECT MAX(id) FROM versions WHERE id>=uncounted.first AND id<OLD.id)
    WHERE last=OLD.id AND first=(SELECT first FROM uncounted WHERE first<=OLD.id
      ORDER BY first DESC LIMIT 1);
END;
CREATE TRIGGER versions_changed AFTER UPDATE OF digest ON versions BEGIN
  UPDATE refcounts SET n=n-1 WHERE digest=OLD.digest AND NOT COALESCE(
      (SELECT last>=OLD.id FROM uncounted WHERE first<=OLD.id ORDER BY first DESC LIMIT 1),0);
  INSERT OR IGNORE INTO unreferenced SELECT digest FROM blobs
    WHERE digest=OLD.digest AND NOT EXISTS (SELECT 1 FROM refcounts WHERE digest=OLD.digest AND n>0);
  DELETE FROM refcounts WHERE digest=OLD.digest AND n<=0;
  INSERT INTO refcounts SELECT NEW.digest,1 WHERE NEW.digest IS NOT NULL AND NOT COALESCE(
      (SELECT last>=NEW.id FROM uncounted WHERE first<=NEW.id ORDER BY first DESC LIMIT 1),0)
    ON CONFLICT(digest) DO UPDATE SET n=n+1;
  DELETE FROM unreferenced WHERE digest=NEW.digest;
END;
)";

const Migration kMigrations[] = {{1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}};

[[noreturn]] void throw_index(Db& db, const std::string& what) {
  throw IndexError(what + ": " + sqlite3_errmsg(db.handle()));
}

int64_t pragma_int(Db& db, const char* sql) {
  Statement st(db, sql);
  if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) throw_index(db, "cannot read the index");
  return sqlite3_column_int64(st.get(), 0);
}

}  // namespace

Db::Db(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  create_private(path);
  sqlite3_open(path.c_str(), &conn);
  if (conn) {
    sqlite3_busy_handler(conn, busy_poll, nullptr);
    run("PRAGMA cache_size=-" + std::to_string(kCacheKiB) + ";");
    // A statement whose triggers change other tables keeps a statement journal to undo it alone;
    // in memory, not as writes of every page it touches to a temporary file.
    run("PRAGMA temp_store=MEMORY;");
    clear_failure();  // an unusable file is reported by the statements that need it
  }
  // A constructor that throws runs no destructor: the connection is closed here.
  try {
    migrate();
  } catch (...) {
    sqlite3_close(conn);
    conn = nullptr;
    throw;
  }
}

Db::~Db() {
  if (conn) sqlite3_close(conn);
}

void Db::migrate() {
  // An index that cannot be read at all (not a database, not openable) is left to fail at each
  // statement, where the command reports it.
  int64_t have;
  {
    Statement st(*this, "PRAGMA user_version;");
    if (!st.ok() || sqlite3_step(st.get()) != SQLITE_ROW) {
      note_failure();
      return;
    }
    have = sqlite3_column_int64(st.get(), 0);
  }
  if (have > kSchemaVersion)
    throw IndexError("the index was written by a newer kestrold (schema version " +
                     std::to_string(have) + "; this one reads up to " +
                     std::to_string(kSchemaVersion) + "); use that version");
  if (have == kSchemaVersion) return;
  // Pages freed by a purge go back to the file system in steps (db_release_free_pages); the mode
  // can be chosen only before the first table exists, or by rewriting the whole file.
  const bool fresh = pragma_int(*this, "SELECT COUNT(*) FROM sqlite_master;") == 0;
  if (fresh && !run("PRAGMA auto_vacuum=INCREMENTAL;"))
    throw_index(*this, "cannot create the index");
  // Readers never wait for a writer in WAL mode; the mode is kept in the file.
  if (!run("PRAGMA journal_mode=WAL;")) throw_index(*this, "cannot upgrade the index");
  WriteTxn txn(*this);
  if (!txn.ok()) throw_index(*this, "cannot lock the index to upgrade it");
  // Another process may have upgraded it while this one waited for the lock.
  have = pragma_int(*this, "PRAGMA user_version;");
  for (const Migration& m : kMigrations) {
    if (m.version <= have) continue;
    if (!run(m.sql) || !run("PRAGMA user_version=" + std::to_string(m.version) + ";"))
      throw_index(*this, "cannot upgrade the index to schema version " + std::to_string(m.version));
  }
  if (!txn.commit()) throw_index(*this, "cannot commit the upgraded index");
  // An index written before pages were given back is rewritten once, when that is quick; a large
  // one keeps its mode rather than lock everyone out for the length of a rewrite.
  if (!fresh && pragma_int(*this, "PRAGMA auto_vacuum;") == 0 &&
      pragma_int(*this, "PRAGMA page_count;") * pragma_int(*this, "PRAGMA page_size;") <
          kRewriteOnUpgradeBytes)
    run("PRAGMA auto_vacuum=INCREMENTAL; VACUUM;");
}

void db_release_free_pages(Db& db) {
  // In steps, each a short write transaction, so that nobody waits long for the lock. What is
  // not given back now stays free for later rows.
  try {
    if (pragma_int(db, "PRAGMA auto_vacuum;") != 2) return;
    while (pragma_int(db, "PRAGMA freelist_count;") > 0) {
      WriteTxn txn(db);
      if (!txn.ok()) return;
      if (!db.run("PRAGMA incremental_vacuum(" + std::to_string(kFreePagesPerStep) + ");")) return;
      if (!txn.commit()) return;
    }
  } catch (const IndexError&) {
  }
}

bool Db::run(const std::string& sql) {
  char* msg = nullptr;
  int rc = sqlite3_exec(conn, sql.c_str(), nullptr, nullptr, &msg);
  if (msg) sqlite3_free(msg);
  if (rc != SQLITE_OK) note_failure();
  return rc == SQLITE_OK;
}

void Db::exec(const std::string& sql) { run(sql); }

void dbsafe_exec(Db& db, const std::string& sql) { db.exec(sql); }

std::vector<std::map<std::string, std::string>> Db::query(const std::string& sql) {
  std::vector<std::map<std::string, std::string>> rows;
  Statement st(*this, sql);
  if (!st.get()) return rows;
  int n = sqlite3_column_count(st.get());
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    std::map<std::string, std::string> row;
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st.get(), i);
      row[name ? name : ""] = text_or_empty(sqlite3_column_text(st.get(), i));
    }
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_DONE) note_failure();
  return rows;
}

void Db::note_failure() {
  if (failure_.empty()) failure_ = conn ? sqlite3_errmsg(conn) : "cannot open the index";
}

Statement::Statement(Db& db, const std::string& sql) : db_(&db) {
  if (sqlite3_prepare_v2(db.handle(), sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) {
    db.note_failure();
    sqlite3_finalize(st_);
    st_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(st_); }

Statement& Statement::bind(int index, const std::string& text) {
  sqlite3_bind_text(st_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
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

bool Statement::run() {
  if (!st_) return false;
  int rc;
  while ((rc = sqlite3_step(st_)) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) db_->note_failure();
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  return rc == SQLITE_DONE;
}

bool Statement::step() {
  if (!st_) return false;
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) throw_index(*db_, "cannot read the index");
  return false;
}

void Statement::reset() {
  if (!st_) return;
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

int64_t Statement::int_at(int col) const { return sqlite3_column_int64(st_, col); }

std::string Statement::text_at(int col) const { return column_text(st_, col); }

int64_t Db::last_id() { return sqlite3_last_insert_rowid(conn); }

sqlite3* Db::handle() { return conn; }

std::string Db::file() {
  const char* name = conn ? sqlite3_db_filename(conn, "main") : nullptr;
  return name ? name : "";
}

void db_hold_checkpoints(Db& db, bool held) {
  sqlite3_wal_autocheckpoint(db.handle(), held ? kHeldCheckpointPages : kCheckpointPages);
}

std::unique_ptr<Db> db_another_connection(Db& db) {
  const std::string file = db.file();
  if (file.empty()) return nullptr;
  return std::make_unique<Db>(file);
}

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

ReadTxn::ReadTxn(Db& db) : db_(db) {
  // Inside a transaction already (a write lock held by the caller), there is nothing to add.
  if (sqlite3_get_autocommit(db.handle())) open_ = db_.run("BEGIN;");
}

ReadTxn::~ReadTxn() {
  if (open_) db_.run("COMMIT;");
}

std::map<std::string, int64_t> collect_stats(Db& db) {
  // The counts are kept by triggers in the rows' own transactions, so reading them costs the
  // same at any size. Naming the counted table makes the query fail, as a count would, when that
  // table is gone.
  std::map<std::string, int64_t> stats;
  auto v = db.query(
      "SELECT n c FROM counts WHERE name='versions' AND (SELECT 1 FROM versions LIMIT 0) IS NULL");
  if (!v.empty()) stats["versions"] = std::stoll(v[0]["c"]);
  auto b = db.query(
      "SELECT n c FROM counts WHERE name='blobs' AND (SELECT 1 FROM blobs LIMIT 0) IS NULL");
  if (!b.empty()) stats["blobs"] = std::stoll(b[0]["c"]);
  return stats;
}

// ---------------------------------------------------------------- named operations

void db_add_root(Db& db, const std::string& dir) {
  Statement st(db, "INSERT OR IGNORE INTO roots(path,mode) VALUES(?,'full');");
  if (!st.bind(1, dir).run()) throw_index(db, "cannot register " + dir);
}

void db_remove_root(Db& db, const std::string& dir) {
  Statement st(db, "DELETE FROM roots WHERE path=?;");
  if (!st.bind(1, dir).run()) throw_index(db, "cannot unregister " + dir);
}

std::vector<RootRow> db_roots(Db& db) {
  Statement st(db, "SELECT path,mode FROM roots;");
  if (!st.ok()) throw_index(db, "cannot read the roots");
  std::vector<RootRow> out;
  while (st.step()) out.push_back({st.text_at(0), st.text_at(1)});
  return out;
}

std::vector<VersionRow> db_history(Db& db, const std::string& path) {
  // Versions written before sizes were kept take the size of their blob.
  Statement st(db,
               "SELECT id,digest,mtime,reason,COALESCE(size,(SELECT size FROM blobs b WHERE "
               "b.digest=versions.digest),0) FROM versions WHERE path=? ORDER BY id;");
  if (!st.ok()) throw_index(db, "cannot read the history");
  st.bind(1, path);
  std::vector<VersionRow> out;
  while (st.step())
    out.push_back({st.int_at(0), path, st.text_at(1), st.int_at(2), st.text_at(3), st.int_at(4)});
  return out;
}

std::vector<VersionRow> db_newest_versions(Db& db, int limit) {
  Statement st(db, "SELECT id,digest FROM versions ORDER BY id DESC LIMIT ?;");
  if (!st.ok()) throw_index(db, "cannot read the versions");
  st.bind(1, int64_t{limit});
  std::vector<VersionRow> out;
  while (st.step()) out.push_back({st.int_at(0), {}, st.text_at(1), 0, {}});
  return out;
}

int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

FileMeta file_meta(const struct stat& st, int64_t seen_ns) {
  FileMeta m;
  m.mode = st.st_mode & 07777;
  m.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  m.ctime_ns = int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec;
  m.dev = static_cast<int64_t>(st.st_dev);
  m.ino = static_cast<int64_t>(st.st_ino);
  m.seen_ns = seen_ns;
  m.known = true;
  return m;
}

namespace {

constexpr const char* kInsertVersion =
    "INSERT INTO versions(path,digest,mtime,reason,size,mode,file_mtime_ns,ctime_ns,dev,ino,"
    "seen_ns) VALUES(?,?,?,?,?,?,?,?,?,?,?);";

bool insert_version(Statement& st, const std::string& path, const std::string& digest,
                    uint64_t size, int64_t when, const std::string& reason, const FileMeta& meta) {
  st.bind_ref(1, path).bind_ref(2, digest).bind(3, when).bind_ref(4, reason);
  st.bind(5, static_cast<int64_t>(size));
  if (meta.known)
    st.bind(6, meta.mode)
        .bind(7, meta.mtime_ns)
        .bind(8, meta.ctime_ns)
        .bind(9, meta.dev)
        .bind(10, meta.ino)
        .bind(11, meta.seen_ns);
  return st.run();
}

}  // namespace

VersionWriter::VersionWriter(Db& db)
    : db_(db),
      blob_(db,
            "INSERT INTO blobs(digest,size) VALUES(?,?) ON CONFLICT(digest) DO UPDATE SET "
            "size=excluded.size WHERE blobs.size IS NULL;"),
      version_(db, kInsertVersion) {
  if (!blob_.ok() || !version_.ok()) throw_index(db, "cannot prepare the index's statements");
}

int64_t VersionWriter::add(const std::string& path, const std::string& digest, uint64_t size,
                           int64_t when, const std::string& reason, const FileMeta& meta) {
  // The blob's row first: the triggers then see a new blob named by its version at once.
  if (!blob_.bind(1, digest).bind(2, static_cast<int64_t>(size)).run()) return 0;
  if (!insert_version(version_, path, digest, size, when, reason, meta)) return 0;
  return db_.last_id();
}

BatchWriter::BatchWriter(Db& db, bool defer_counts)
    : db_(db),
      defer_(defer_counts),
      version_(db, kInsertVersion),
      blob_size_(db, "SELECT size IS NULL FROM blobs WHERE digest=?;"),
      blob_insert_(db, "INSERT INTO blobs(digest,size) VALUES(?,?);"),
      blob_fill_(db, "UPDATE blobs SET size=? WHERE digest=? AND size IS NULL;"),
      ref_stored_(db,
                  "UPDATE refcounts SET n=n+?1 WHERE digest=?2 AND EXISTS(SELECT 1 FROM blobs "
                  "WHERE digest=?2 AND size IS NOT NULL);"),
      ref_more_(db, "UPDATE refcounts SET n=n+? WHERE digest=?;"),
      ref_new_(db, "INSERT INTO refcounts(digest,n) VALUES(?,?);"),
      unref_drop_(db, "DELETE FROM unreferenced WHERE digest=?;"),
      count_(db, "UPDATE counts SET n=n+? WHERE name=?;"),
      uncounted_(db, "INSERT INTO uncounted(first,last) VALUES(?,?);") {
  if (!version_.ok() || !blob_size_.ok() || !blob_insert_.ok() || !blob_fill_.ok() ||
      !ref_stored_.ok() || !ref_more_.ok() || !ref_new_.ok() || !unref_drop_.ok() || !count_.ok() ||
      !uncounted_.ok())
    throw_index(db, "cannot prepare the index's statements");
  int on = 1;
  if (sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &on) != SQLITE_OK || on)
    throw_index(db, "cannot write versions in a batch");
  restore_triggers_ = true;
}

BatchWriter::~BatchWriter() {
  if (restore_triggers_)
    sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
}

bool BatchWriter::add(const std::string& path, const std::string& digest, uint64_t size,
                      int64_t when, const std::string& reason, const FileMeta& meta,
                      bool blob_whole) {
  if (!insert_version(version_, path, digest, size, when, reason, meta)) return false;
  if (defer_) {
    // Ids grow by one under the write lock: the rows of this writer are one range.
    last_id_ = db_.last_id();
    if (first_id_ == 0) first_id_ = last_id_;
  }
  // A deferred reference whose blobs row is whole leaves nothing to settle.
  if (!defer_ || !blob_whole) refs_.push_back({&digest, size, blob_whole});
  ++rows_;
  return true;
}

bool BatchWriter::settle() {
  // Exactly what the triggers would have done row by row: a new blob that a version names at once
  // never becomes unreferenced, and a blob named again leaves the unreferenced ones. The digests
  // come in order, so that each statement finds its pages where the last one left them.
  std::sort(refs_.begin(), refs_.end(),
            [](const Ref& a, const Ref& b) { return *a.digest < *b.digest; });
  for (std::size_t at = 0; at < refs_.size();) {
    const std::string& digest = *refs_[at].digest;
    int64_t n = 0;
    bool whole = false;
    uint64_t size = 0;
    for (; at < refs_.size() && *refs_[at].digest == digest; ++at, ++n) {
      whole = whole || refs_[at].blob_whole;
      size = refs_[at].size;
    }
    if (defer_) {
      if (!settle_blob_row(digest, static_cast<int64_t>(size))) return false;
      continue;
    }
    // The common case, a content named before whose row is whole, in one statement.
    Statement& named = whole ? ref_more_ : ref_stored_;
    if (!named.bind(1, n).bind_ref(2, digest).run()) return false;
    if (sqlite3_changes(db_.handle()) == 1) continue;
    if (!settle_rare(digest, n, static_cast<int64_t>(size))) return false;
  }
  refs_.clear();
  return true;
}

bool BatchWriter::settle_blob_row(const std::string& digest, int64_t size) {
  blob_size_.bind_ref(1, digest);
  const bool stored = blob_size_.step();
  const bool unsized = stored && blob_size_.int_at(0) != 0;
  blob_size_.reset();
  if (!stored) {
    if (!blob_insert_.bind_ref(1, digest).bind(2, size).run()) return false;
    ++new_blobs_;
  } else if (unsized && !blob_fill_.bind(1, size).bind_ref(2, digest).run()) {
    return false;
  }
  return true;
}

bool BatchWriter::settle_rare(const std::string& digest, int64_t n, int64_t size) {
  if (!settle_blob_row(digest, size)) return false;
  if (!ref_more_.bind(1, n).bind_ref(2, digest).run()) return false;
  return sqlite3_changes(db_.handle()) == 1 ||
         (ref_new_.bind_ref(1, digest).bind(2, n).run() && unref_drop_.bind_ref(1, digest).run());
}

bool BatchWriter::finish() {
  if (!settle()) return false;
  const bool ok = count_.bind(1, rows_).bind(2, std::string("versions")).run() &&
                  count_.bind(1, new_blobs_).bind(2, std::string("blobs")).run() &&
                  (first_id_ == 0 || uncounted_.bind(1, first_id_).bind(2, last_id_).run());
  rows_ = 0;
  new_blobs_ = 0;
  first_id_ = last_id_ = 0;
  return ok;
}

bool db_count_deferred(Db& db, std::size_t max_ranges) {
  Statement next(db, "SELECT first,last FROM uncounted ORDER BY first LIMIT 1;");
  Statement count(db,
                  "INSERT INTO refcounts(digest,n) SELECT digest,COUNT(*) FROM versions WHERE id "
                  "BETWEEN ?1 AND ?2 AND digest IS NOT NULL GROUP BY digest ON CONFLICT(digest) DO "
                  "UPDATE SET n=n+excluded.n;");
  Statement named(db,
                  "DELETE FROM unreferenced WHERE digest IN (SELECT digest FROM versions WHERE id "
                  "BETWEEN ?1 AND ?2);");
  Statement done(db, "DELETE FROM uncounted WHERE first=?;");
  if (!next.ok() || !count.ok() || !named.ok() || !done.ok())
    throw_index(db, "cannot count the deferred references");
  for (std::size_t counted = 0;; ++counted) {
    if (!next.step()) return true;
    const int64_t first = next.int_at(0), last = next.int_at(1);
    next.reset();
    if (counted == max_ranges) return false;
    if (!count.bind(1, first).bind(2, last).run() || !named.bind(1, first).bind(2, last).run() ||
        !done.bind(1, first).run())
      throw_index(db, "cannot count the deferred references");
  }
}

std::string prefix_end(const std::string& prefix) {
  std::string end = prefix;
  if (!end.empty()) end.back() = static_cast<char>(end.back() + 1);
  return end;
}

TreeReader::TreeReader(Db& db)
    : next_(db, "SELECT path FROM versions WHERE path>=? AND path<? ORDER BY path LIMIT 1;"),
      newest_(db,
              "SELECT id,digest,COALESCE(size,(SELECT size FROM blobs b WHERE "
              "b.digest=versions.digest),0),mtime,mode,file_mtime_ns,ctime_ns,dev,ino,seen_ns "
              "FROM versions WHERE path=? AND mtime<=? ORDER BY mtime DESC,id DESC LIMIT 1;"),
      removed_(db, "SELECT 1 FROM removals WHERE path=? AND after_id>=? AND at<=? LIMIT 1;"),
      removals_under_(db, "SELECT 1 FROM removals WHERE path>=? AND path<? LIMIT 1;"),
      before_(db,
              "SELECT id,digest,COALESCE(size,(SELECT size FROM blobs b WHERE "
              "b.digest=versions.digest),0),mtime,mode,file_mtime_ns,ctime_ns,dev,ino,"
              "seen_ns,path FROM versions WHERE path>=? AND path<? ORDER BY path DESC,"
              "mtime DESC,id DESC;") {
  if (!next_.ok() || !newest_.ok() || !removed_.ok() || !removals_under_.ok() || !before_.ok())
    throw_index(db, "cannot prepare the index's statements");
}

bool TreeReader::fill(Statement& st, RecordedFile& out) {
  bool found = st.step();
  if (found) read_version(st, out);
  return found;
}

void TreeReader::read_version(Statement& st, RecordedFile& out) {
  out.id = st.int_at(0);
  out.digest = st.text_at(1);
  out.size = st.int_at(2);
  out.recorded = st.int_at(3);
  out.meta = FileMeta{};
  if (sqlite3_column_type(st.get(), 4) != SQLITE_NULL) {
    out.meta.mode = st.int_at(4);
    out.meta.mtime_ns = st.int_at(5);
    out.meta.ctime_ns = st.int_at(6);
    out.meta.dev = st.int_at(7);
    out.meta.ino = st.int_at(8);
    out.meta.seen_ns = st.int_at(9);
    out.meta.known = true;
  }
}

bool TreeReader::any_removed_under(const std::string& prefix) {
  removals_under_.bind(1, prefix).bind(2, prefix_end(prefix));
  bool found = removals_under_.step();
  removals_under_.reset();
  return found;
}

void TreeReader::seek_before(const std::string& prefix, const std::string& upper) {
  before_.reset();
  before_.bind(1, prefix).bind(2, upper.empty() ? prefix_end(prefix) : upper);
}

bool TreeReader::step(std::string& path) {
  if (!before_.step()) {
    before_.reset();
    return false;
  }
  constexpr int kPathColumn = 10;
  const auto* text = sqlite3_column_text(before_.get(), kPathColumn);
  path.assign(text ? reinterpret_cast<const char*>(text) : "",
              static_cast<std::size_t>(sqlite3_column_bytes(before_.get(), kPathColumn)));
  return true;
}

void TreeReader::read(RecordedFile& out) { read_version(before_, out); }

bool TreeReader::next_path(const std::string& prefix, const std::string& from, std::string& path) {
  next_.bind(1, from.empty() ? prefix : from).bind(2, prefix_end(prefix));
  bool found = next_.step();
  if (found) path = next_.text_at(0);
  next_.reset();
  return found;
}

bool TreeReader::newest(const std::string& path, int64_t when, RecordedFile& out) {
  newest_.bind(1, path).bind(2, when);
  bool found = fill(newest_, out);
  if (found) out.path = path;
  newest_.reset();
  return found;
}

bool TreeReader::removed_after(const std::string& path, int64_t id, int64_t when) {
  removed_.bind(1, path).bind(2, id).bind(3, when);
  bool found = removed_.step();
  removed_.reset();
  return found;
}

bool TreeReader::any_under(const std::string& prefix) {
  std::string path;
  return next_path(prefix, "", path);
}

int64_t db_begin_scan(Db& db, const std::string& root, int64_t started_ns) {
  Statement st(db, "INSERT INTO scans(root,started_ns) VALUES(?,?);");
  if (!st.bind(1, root).bind(2, started_ns).run()) throw_index(db, "cannot record a scan");
  return db.last_id();
}

void db_finish_scan(Db& db, const ScanRow& scan, const std::vector<Removal>& removals) {
  WriteTxn txn(db);
  if (!txn.ok()) throw_index(db, "cannot lock the index");
  Statement removal(db, "INSERT INTO removals(path,at,after_id,scan) VALUES(?,?,?,?);");
  Statement close(db,
                  "UPDATE scans SET ended_ns=?,files=?,bytes=?,removed=?,finished=? WHERE id=?;");
  if (!removal.ok() || !close.ok()) throw_index(db, "cannot prepare the index's statements");
  const int64_t at = scan.started_ns / 1'000'000'000;
  for (const Removal& r : removals)
    if (!removal.bind(1, r.path).bind(2, at).bind(3, r.version_id).bind(4, scan.id).run())
      throw_index(db, "cannot record a removal");
  if (!close.bind(1, scan.ended_ns)
           .bind(2, scan.files)
           .bind(3, scan.bytes)
           .bind(4, scan.removed)
           .bind(5, int64_t{scan.finished})
           .bind(6, scan.id)
           .run())
    throw_index(db, "cannot record a scan");
  if (!txn.commit()) throw_index(db, "cannot commit to the index");
}

int64_t db_record_removals(Db& db, const std::vector<GonePath>& gone, int64_t at) {
  if (gone.empty()) return 0;
  WriteTxn txn(db);
  if (!txn.ok()) throw_index(db, "cannot lock the index");
  // Read under the write lock, so that a version recorded meanwhile by another run is never
  // taken for gone.
  TreeReader reader(db);
  Statement removal(db, "INSERT INTO removals(path,at,after_id,scan) VALUES(?,?,?,NULL);");
  if (!removal.ok()) throw_index(db, "cannot prepare the index's statements");
  int64_t written = 0;
  auto remove_if_present = [&](const std::string& path) {
    RecordedFile r;
    if (!reader.newest(path, INT64_MAX, r) || reader.removed_after(path, r.id, INT64_MAX)) return;
    if (!removal.bind(1, path).bind(2, at).bind(3, r.id).run())
      throw_index(db, "cannot record a removal");
    ++written;
  };
  for (const GonePath& g : gone) {
    if (!g.dir) {
      remove_if_present(g.path);
      continue;
    }
    const std::string prefix = tree_prefix(g.path);
    std::string from = prefix, p;
    while (reader.next_path(prefix, from, p)) {
      remove_if_present(p);
      from = after_path(p);
    }
  }
  if (!txn.commit()) throw_index(db, "cannot commit to the index");
  return written;
}

std::vector<ScanRow> db_scans(Db& db, const std::string& root, bool only_root) {
  Statement st(db,
               "SELECT id,root,started_ns,ended_ns,files,bytes,removed,finished FROM scans "
               "WHERE ?=0 OR root=? ORDER BY id;");
  if (!st.ok()) throw_index(db, "cannot read the scans");
  st.bind(1, int64_t{only_root}).bind(2, root);
  std::vector<ScanRow> out;
  while (st.step())
    out.push_back({st.int_at(0), st.text_at(1), st.int_at(2), st.int_at(3), st.int_at(4),
                   st.int_at(5), st.int_at(6), st.int_at(7) != 0});
  return out;
}

namespace {
constexpr const char* kScanColumns =
    "SELECT id,root,started_ns,COALESCE(ended_ns,0),files,bytes,removed,finished FROM scans ";

ScanRow scan_at(const Statement& st) {
  return {st.int_at(0), st.text_at(1), st.int_at(2), st.int_at(3),
          st.int_at(4), st.int_at(5),  st.int_at(6), st.int_at(7) != 0};
}
}  // namespace

std::vector<ScanRow> db_newest_scans(Db& db, int limit) {
  Statement st(db, std::string(kScanColumns) + "ORDER BY id DESC LIMIT ?;");
  if (!st.ok()) throw_index(db, "cannot read the scans");
  st.bind(1, int64_t{limit});
  std::vector<ScanRow> out;
  while (st.step()) out.push_back(scan_at(st));
  return out;
}

bool db_newest_scan(Db& db, const std::string& root, ScanRow& out) {
  Statement st(db, std::string(kScanColumns) + "WHERE root=? ORDER BY id DESC LIMIT 1;");
  if (!st.ok()) throw_index(db, "cannot read the scans");
  st.bind(1, root);
  if (!st.step()) return false;
  out = scan_at(st);
  return true;
}

std::vector<std::string> db_unreferenced_after(Db& db, const std::string& after, int limit) {
  Statement st(db, "SELECT digest FROM unreferenced WHERE digest>? ORDER BY digest LIMIT ?;");
  if (!st.ok()) throw_index(db, "cannot read the unreferenced blobs");
  st.bind(1, after).bind(2, int64_t{limit});
  std::vector<std::string> out;
  while (st.step()) out.push_back(st.text_at(0));
  return out;
}

BlobRemover::BlobRemover(Db& db) : st_(db, "DELETE FROM blobs WHERE digest=?;") {
  if (!st_.ok()) throw_index(db, "cannot prepare the index's statements");
}

bool BlobRemover::remove(const std::string& digest) { return st_.bind(1, digest).run(); }

std::vector<int64_t> db_purgeable(Db& db, int64_t cutoff, int64_t after, int limit) {
  // A version is the newest of its path when no later id has the same path; the index by path
  // answers that per row.
  Statement st(db,
               "SELECT id FROM versions v WHERE id>? AND mtime<? AND EXISTS (SELECT 1 FROM "
               "versions w WHERE w.path=v.path AND w.id>v.id) ORDER BY id LIMIT ?;");
  if (!st.ok()) throw_index(db, "cannot read the versions");
  st.bind(1, after).bind(2, cutoff).bind(3, int64_t{limit});
  std::vector<int64_t> out;
  while (st.step()) out.push_back(st.int_at(0));
  return out;
}

int64_t db_delete_purgeable(Db& db, const std::vector<int64_t>& ids, int64_t cutoff) {
  // Checked again under the write lock: the ids were chosen without it.
  Statement st(db,
               "DELETE FROM versions WHERE id=? AND mtime<? AND EXISTS (SELECT 1 FROM versions w "
               "WHERE w.path=versions.path AND w.id>versions.id);");
  if (!st.ok()) return -1;
  int64_t n = 0;
  for (int64_t id : ids) {
    if (!st.bind(1, id).bind(2, cutoff).run()) return -1;
    n += sqlite3_changes(db.handle());
  }
  return n;
}

bool db_blob_row_exists(Statement& probe, const std::string& digest) {
  probe.bind(1, digest);
  bool found = probe.step();
  probe.reset();
  return found;
}

std::string db_meta(Db& db, const std::string& key) {
  Statement st(db, "SELECT value FROM meta WHERE key=?;");
  if (!st.ok()) throw_index(db, "cannot read the index");
  st.bind(1, key);
  return st.step() ? st.text_at(0) : std::string();
}

void db_set_meta(Db& db, const std::string& key, const std::string& value) {
  Statement st(db,
               "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
               "value=excluded.value;");
  if (!st.bind(1, key).bind(2, value).run()) throw_index(db, "cannot write the index");
}

}  // namespace kestrold

namespace kestrold {

std::vector<bool> db_whole_blob_rows(Db& db, const std::vector<const std::string*>& digests) {
  ReadTxn txn(db);
  Statement st(db, "SELECT 1 FROM blobs WHERE digest=? AND size IS NOT NULL;");
  if (!st.ok()) throw_index(db, "cannot read the blobs");
  std::vector<bool> whole;
  whole.reserve(digests.size());
  for (const std::string* digest : digests) {
    st.bind_ref(1, *digest);
    whole.push_back(st.step());
    st.reset();
  }
  return whole;
}

std::vector<BlobRow> blob_rows(Db& db) {
  std::vector<BlobRow> out;
  Statement st(db, "SELECT digest,size FROM blobs;");
  if (!st.ok()) return out;
  while (sqlite3_step(st.get()) == SQLITE_ROW)
    out.push_back(
        {text_or_empty(sqlite3_column_text(st.get(), 0)), sqlite3_column_int64(st.get(), 1)});
  return out;
}

std::vector<std::string> version_digests(Db& db) {
  std::vector<std::string> out;
  Statement st(db, "SELECT DISTINCT digest FROM versions;");
  if (!st.ok()) return out;
  while (sqlite3_step(st.get()) == SQLITE_ROW)
    out.push_back(text_or_empty(sqlite3_column_text(st.get(), 0)));
  return out;
}

namespace {

// Copies every page of from's main database into to's, in one pass and one transaction of to.
bool copy_database(sqlite3* to, sqlite3* from, std::string& err) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) {
    err = sqlite3_errmsg(to);
    return false;
  }
  int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) {
    err = sqlite3_errstr(rc);
    return false;
  }
  return true;
}

struct ConnClose {
  void operator()(sqlite3* c) const { sqlite3_close(c); }
};

}  // namespace

bool backup_index(Db& db, const std::string& dst, std::string& err) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(dst.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  std::unique_ptr<sqlite3, ConnClose> out(raw);
  if (rc != SQLITE_OK) {
    err = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return false;
  }
  if (!copy_database(out.get(), db.handle(), err)) return false;
  // A copy that travels must be whole in its one file, without a write-ahead log beside it.
  sqlite3_exec(out.get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
  return true;
}

bool check_index(Db& db, std::string& err) {
  Statement st(db, "PRAGMA integrity_check;");
  if (!st.ok()) {
    err = sqlite3_errmsg(db.handle());
    return false;
  }
  std::string found;
  while (sqlite3_step(st.get()) == SQLITE_ROW)
    found += text_or_empty(sqlite3_column_text(st.get(), 0));
  if (found == "ok") return true;
  err = found.empty() ? sqlite3_errmsg(db.handle()) : found.substr(0, 200);
  return false;
}

bool restore_index(Db& db, const std::string& src, std::string& err) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(src.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, ConnClose> in(raw);
  if (rc != SQLITE_OK) {
    err = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return false;
  }
  return copy_database(db.handle(), in.get(), err);
}

}  // namespace kestrold
