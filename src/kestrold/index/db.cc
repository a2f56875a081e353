// The connection to the index: opening it private to its owner, the schema and its migrations,
// the write and read transactions, the spliced-text exec and query kept for their callers, the
// counts, and whole-file copies of the index. The schema's invariants are stated in index.h;
// each migration says what its version adds.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "base/fd.h"
#include "base/hash.h"
#include "index/index.h"
#include "index/statement.h"

namespace kestrold {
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
// The index file is read through a mapping of up to this many bytes (SQLite caps it at what it
// was built with): a page read costs no system call and no copy, however many pages a walk or a
// listing passes over. Writes still go through the file.
constexpr int64_t kMapBytes = int64_t{1} << 40;
// An older index smaller than this is rewritten when upgraded so that it can give pages back.
constexpr int64_t kRewriteOnUpgradeBytes = 64 << 20;
// Free pages given back to the file system in one step of db_release_free_pages.
constexpr int kFreePagesPerStep = 2048;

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

// Version 4: the removals by their time, so that a rename's removal is found among those of its
// moment without reading every removal.
constexpr const char* kSchemaV4 = R"(
CREATE INDEX removals_by_at ON removals(at);
)";

// Version 5: what purges left whole. A scan is marked purged once a tree it saw lost a version or
// a removal; kept_moments holds the moments before the newest purge's cut-off (kept in meta)
// whose trees stayed whole, with the rules that kept them.
constexpr const char* kSchemaV5 = R"(
ALTER TABLE scans ADD COLUMN purged INTEGER NOT NULL DEFAULT 0;
CREATE TABLE kept_moments(at INTEGER PRIMARY KEY,rules TEXT NOT NULL);
)";

// Version 6: what each scan could not record (files refused, directories not opened).
constexpr const char* kSchemaV6 = R"(
ALTER TABLE scans ADD COLUMN skipped INTEGER NOT NULL DEFAULT 0;
)";

// Version 7: packed contents. A pack file is named by its row; a chunk (by the SHA-256 of its raw
// bytes, its 32 bytes as the key) lies in one frame of one pack and counts the contents that name
// it; a packed content's list gives its chunks in order (their 32-byte hashes one after the
// other), but for a content that is one chunk, the chunk named by its own digest, which says so
// (self) instead of a list. A content with neither is loose. A list goes with its content's blobs
// row through the named operations (BlobRemover); a row deleted by another program leaves its
// list, whose chunks then stay: nothing a content needs is ever lost that way. Such a delete is
// noted in unpacked, for gc and verify to clear the content's self chunk: the trigger runs in
// whatever program deletes the row, whose SQLite may have no unhex() to turn the digest's text into
// the chunk's key.
constexpr const char* kSchemaV7 = R"(
CREATE TABLE packs(id INTEGER PRIMARY KEY,name TEXT NOT NULL UNIQUE,size INTEGER NOT NULL);
CREATE TABLE chunks(hash BLOB PRIMARY KEY,pack INTEGER NOT NULL,frame_offset INTEGER NOT NULL,
  frame_length INTEGER NOT NULL,offset INTEGER NOT NULL,length INTEGER NOT NULL,
  refs INTEGER NOT NULL DEFAULT 0,self INTEGER NOT NULL DEFAULT 0) WITHOUT ROWID;
CREATE INDEX chunks_by_pack ON chunks(pack);
CREATE TABLE lists(digest TEXT PRIMARY KEY,chunks BLOB NOT NULL) WITHOUT ROWID;
CREATE TABLE unpacked(digest TEXT PRIMARY KEY) WITHOUT ROWID;
CREATE TRIGGER blobs_unpacked AFTER DELETE ON blobs BEGIN
  INSERT OR IGNORE INTO unpacked(digest) VALUES(OLD.digest);
END;
)";

const Migration kMigrations[] = {{1, kSchemaV1}, {2, kSchemaV2}, {3, kSchemaV3}, {4, kSchemaV4},
                                 {5, kSchemaV5}, {6, kSchemaV6}, {7, kSchemaV7}};

// An index no run could use: the run ends with the reason.
[[noreturn]] void throw_unusable(Db& db, const std::string& what) {
  throw std::runtime_error(index_failure(db, what).message());
}

int64_t pragma_int(Db& db, const char* sql) {
  Statement st(db, sql);
  if (!st.step()) throw_unusable(db, "cannot read the index");
  return st.int_at(0);
}

// SQLite has unhex() from this version on; before it, the index gives its connections their own.
constexpr int kUnhexFromVersion = 3041000;

// unhex(text): the bytes of a hexadecimal text, NULL for a text that is not one, as SQLite's own.
// The statements on chunks match a digest (text, as blobs keeps it) with a chunk's key through it.
void unhex_function(sqlite3_context* ctx, int /*argc*/, sqlite3_value** argv) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (!text) return sqlite3_result_null(ctx);
  const std::string_view hex(text, static_cast<std::size_t>(sqlite3_value_bytes(argv[0])));
  // A digest's bytes fit here; a longer text is not one, but is answered as SQLite's own would.
  char digest[kDigestChars / 2];
  std::string longer(hex.size() > kDigestChars ? hex.size() / 2 : 0, '\0');
  char* bytes = longer.empty() ? digest : longer.data();
  if (!from_hex(hex, bytes)) return sqlite3_result_null(ctx);
  sqlite3_result_blob(ctx, bytes, static_cast<int>(hex.size() / 2), SQLITE_TRANSIENT);
}

// Whether fixed SQL text ran; what failed is read from the connection by the caller.
bool ran(Db& db, const std::string& sql) { return run_sql(db, sql).ok(); }

}  // namespace

Db::Db(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  create_private(path);
  // Never used by two threads at once (a thread that needs the index opens its own connection),
  // so SQLite need not take its mutex around every call.
  sqlite3_open_v2(path.c_str(), &conn,
                  SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (conn) {
    sqlite3_busy_handler(conn, busy_poll, nullptr);
    if (sqlite3_libversion_number() < kUnhexFromVersion)
      sqlite3_create_function(conn, "unhex", 1,
                              SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                              unhex_function, nullptr, nullptr);
    ran(*this, "PRAGMA cache_size=-" + std::to_string(kCacheKiB) + ";");
    // A statement whose triggers change other tables keeps a statement journal to undo it alone;
    // in memory, not as writes of every page it touches to a temporary file.
    ran(*this, "PRAGMA temp_store=MEMORY;");
    ran(*this, "PRAGMA mmap_size=" + std::to_string(kMapBytes) + ";");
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
    if (!st.step()) return;
    have = st.int_at(0);
  }
  if (have > kSchemaVersion)
    throw std::runtime_error("the index was written by a newer kestrold (schema version " +
                             std::to_string(have) + "; this one reads up to " +
                             std::to_string(kSchemaVersion) + "); use that version");
  if (have == kSchemaVersion) return;
  // Pages freed by a purge go back to the file system in steps (db_release_free_pages); the mode
  // can be chosen only before the first table exists, or by rewriting the whole file.
  const bool fresh = pragma_int(*this, "SELECT COUNT(*) FROM sqlite_master;") == 0;
  if (fresh && !ran(*this, "PRAGMA auto_vacuum=INCREMENTAL;"))
    throw_unusable(*this, "cannot create the index");
  // Readers never wait for a writer in WAL mode; the mode is kept in the file.
  if (!ran(*this, "PRAGMA journal_mode=WAL;")) throw_unusable(*this, "cannot upgrade the index");
  WriteTxn txn(*this);
  if (!txn.ok()) throw_unusable(*this, "cannot lock the index to upgrade it");
  // Another process may have upgraded it while this one waited for the lock.
  have = pragma_int(*this, "PRAGMA user_version;");
  for (const Migration& m : kMigrations) {
    if (m.version <= have) continue;
    if (!ran(*this, m.sql) || !ran(*this, "PRAGMA user_version=" + std::to_string(m.version) + ";"))
      throw_unusable(*this,
                     "cannot upgrade the index to schema version " + std::to_string(m.version));
  }
  if (!txn.commit().ok()) throw_unusable(*this, "cannot commit the upgraded index");
  // An index written before pages were given back is rewritten once, when that is quick; a large
  // one keeps its mode rather than lock everyone out for the length of a rewrite.
  if (!fresh && pragma_int(*this, "PRAGMA auto_vacuum;") == 0 &&
      pragma_int(*this, "PRAGMA page_count;") * pragma_int(*this, "PRAGMA page_size;") <
          kRewriteOnUpgradeBytes)
    ran(*this, "PRAGMA auto_vacuum=INCREMENTAL; VACUUM;");
}

void Db::exec(const std::string& sql) { (void)run(sql); }

Status Db::run(const std::string& sql) { return run_sql(*this, sql); }

void dbsafe_exec(Db& db, const std::string& sql) { db.exec(sql); }

std::vector<std::map<std::string, std::string>> Db::query(const std::string& sql) {
  std::vector<std::map<std::string, std::string>> rows;
  Statement st(*this, sql);
  if (!st.ok()) return rows;
  const int n = sqlite3_column_count(st.get());
  while (st.step()) {
    std::map<std::string, std::string> row;
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(st.get(), i);
      const unsigned char* text = sqlite3_column_text(st.get(), i);
      row[name ? name : ""] = text ? reinterpret_cast<const char*>(text) : "";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t Db::last_id() { return sqlite3_last_insert_rowid(conn); }

sqlite3* Db::handle() { return conn; }

std::string Db::file() {
  const char* name = conn ? sqlite3_db_filename(conn, "main") : nullptr;
  return name ? name : "";
}

void db_init_library() {
  // SQLite's count of the memory it holds takes one process-wide mutex per allocation, which the
  // threads of a walk that use the index at once would otherwise queue on; nothing reads it.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

void db_hold_checkpoints(Db& db, bool held) {
  sqlite3_wal_autocheckpoint(db.conn, held ? kHeldCheckpointPages : kCheckpointPages);
}

Status db_another_connection(Db& db, std::unique_ptr<Db>& out) {
  out.reset();
  const std::string file = db.file();
  if (file.empty()) return Status::Ok();
  try {
    out = std::make_unique<Db>(file);
  } catch (const std::exception& e) {
    return Status::IOError(e.what());
  }
  return Status::Ok();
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

WriteTxn::WriteTxn(Db& db) : db_(db) {
  status_ = run_sql(db_, "BEGIN IMMEDIATE;");
  open_ = status_.ok();
}

WriteTxn::~WriteTxn() {
  if (open_) (void)run_sql(db_, "ROLLBACK;");
}

Status WriteTxn::commit() {
  if (!open_) return status_.ok() ? Status::IOError("no transaction is open") : status_;
  Status s = run_sql(db_, "COMMIT;");
  if (s.ok()) open_ = false;  // otherwise still open: the destructor rolls back
  return s;
}

ReadTxn::ReadTxn(Db& db) : db_(db) {
  if (sqlite3_get_autocommit(db.conn)) open_ = run_sql(db_, "BEGIN;").ok();
}

ReadTxn::~ReadTxn() {
  if (open_) (void)run_sql(db_, "COMMIT;");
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

Status db_counts(Db& db, std::map<std::string, int64_t>& out) {
  out = collect_stats(db);
  // A count that could not be taken (no tables on a full disk, a lock held too long) is a
  // failure, not an empty report.
  if (!out.count("blobs") || !out.count("versions"))
    return index_failure(db, "cannot read the index");
  return Status::Ok();
}

void db_release_free_pages(Db& db) {
  // In steps, each a short write transaction, so that nobody waits long for the lock.
  try {
    if (pragma_int(db, "PRAGMA auto_vacuum;") != 2) return;
    while (pragma_int(db, "PRAGMA freelist_count;") > 0) {
      WriteTxn txn(db);
      if (!txn.ok()) return;
      if (!ran(db, "PRAGMA incremental_vacuum(" + std::to_string(kFreePagesPerStep) + ");")) return;
      if (!txn.commit().ok()) return;
    }
  } catch (const std::runtime_error&) {
  }
}

namespace {

// Copies every page of from's main database into to's, in one pass and one transaction of to.
Status copy_database(sqlite3* to, sqlite3* from) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) return Status::IOError(sqlite3_errmsg(to));
  const int rc = sqlite3_backup_step(b, -1);
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) return Status::IOError(sqlite3_errstr(rc));
  return Status::Ok();
}

struct ConnClose {
  void operator()(sqlite3* c) const { sqlite3_close(c); }
};
using Connection = std::unique_ptr<sqlite3, ConnClose>;

Status open_file(const std::string& path, int flags, Connection& out) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  out.reset(raw);
  if (rc != SQLITE_OK) return Status::IOError(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  return Status::Ok();
}

}  // namespace

Status schema_objects(int version, SchemaObjects& out) {
  out.clear();
  Connection mem;
  Status s = open_file(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, mem);
  // Before version 1 the index had only the tables the first migration creates when missing.
  for (const Migration& m : kMigrations) {
    if (!s.ok() || m.version > std::max(version, 1)) break;
    if (sqlite3_exec(mem.get(), m.sql, nullptr, nullptr, nullptr) != SQLITE_OK)
      s = Status::IOError(sqlite3_errmsg(mem.get()));
  }
  if (s.ok() && version < 1)
    s = sqlite3_exec(mem.get(),
                     "DROP TABLE counts; DROP TABLE refcounts; DROP TABLE unreferenced; "
                     "DROP TABLE meta; DROP INDEX versions_by_path;",
                     nullptr, nullptr, nullptr) == SQLITE_OK
            ? Status::Ok()
            : Status::IOError(sqlite3_errmsg(mem.get()));
  if (!s.ok()) return s.context("cannot make kestrold's schema");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(mem.get(), "SELECT type,name,COALESCE(sql,'') FROM sqlite_schema;", -1,
                         &st, nullptr) != SQLITE_OK)
    return Status::IOError(sqlite3_errmsg(mem.get()));
  auto text = [&](int col) {
    const unsigned char* p = sqlite3_column_text(st, col);
    return std::string(p ? reinterpret_cast<const char*>(p) : "");
  };
  while (sqlite3_step(st) == SQLITE_ROW) out[{text(0), text(1)}] = text(2);
  sqlite3_finalize(st);
  return Status::Ok();
}

Status backup_index(Db& db, const std::string& dst) {
  Connection out;
  Status s = open_file(dst, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, out);
  if (s.ok()) s = copy_database(out.get(), db.conn);
  if (!s.ok()) return s;
  // A copy that travels must be whole in its one file, without a write-ahead log beside it.
  sqlite3_exec(out.get(), "PRAGMA journal_mode=DELETE;", nullptr, nullptr, nullptr);
  return Status::Ok();
}

Status check_index(Db& db) {
  Statement st(db, "PRAGMA integrity_check;");
  std::string found;
  while (st.step()) found += st.text_at(0);
  if (found == "ok") return Status::Ok();
  if (found.empty()) return Status::IOError(sqlite3_errmsg(db.conn));
  return Status::Corrupt(found.substr(0, 200));
}

Status restore_index(Db& db, const std::string& src) {
  Connection in;
  Status s = open_file(src, SQLITE_OPEN_READONLY, in);
  if (!s.ok()) return s;
  return copy_database(db.conn, in.get());
}

}  // namespace kestrold
