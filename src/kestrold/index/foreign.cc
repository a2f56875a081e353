// An index from elsewhere (a remote's copy), read without letting it control anything, and its
// copy into a fresh index of this home. The file is read through a file system of one file that
// only reads the descriptor it was given, so SQLite can neither write it nor find a journal
// beside it; triggers, views and extensions are off on that connection and the schema's SQL is
// untrusted, so no read runs what the file holds. Only the known columns of the known tables are
// read, each table from its own rows (NOT INDEXED: no index of the file's is ever consulted), and
// every row is checked before it is written into this home's index by this module's statements,
// whose triggers keep the counts.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "base/hash.h"
#include "index/index.h"
#include "index/statement.h"

namespace kestrold {
namespace {

// The tables whose rows are copied; counts, refcounts, unreferenced and uncounted follow from
// them and are made anew by this home's own triggers. packs, chunks and lists tell where the
// other home kept its packed contents, which this one does not have: never copied.
constexpr const char* kCopiedTables[] = {"versions", "blobs", "roots",       "scans",
                                         "removals", "meta",  "kept_moments"};
// A table kestrold needs, from the schema version that brought it.
struct NeededTable {
  const char* name;
  // First schema version that must have the table; 0 covers files older than version 1 too.
  // check_schema lets a version 1 file pass without scans but refuses a version 2 file that lacks
  // it.
  int since;
};
constexpr NeededTable kNeededTables[] = {{"versions", 0}, {"blobs", 0},    {"roots", 0},
                                         {"scans", 2},    {"removals", 2}, {"kept_moments", 5}};

// Bounds on what one value of a copied row may be.
constexpr std::size_t kMaxPathBytes = 4096;
// Longest reason, root mode or list of kept-moment rules that word() accepts, in bytes; one of
// exactly 64 still passes.
constexpr std::size_t kMaxWordBytes = 64;
// 9999-12-31T23:59:59Z: no recording time lies after it.
constexpr int64_t kLatestSecond = 253402300799;
// What the connection to a foreign file takes at most: one value, one statement of its schema,
// and how many problems the integrity check lists.
constexpr int kMaxValueBytes = 1 << 20;
// The limit holds for every statement on that connection, so the module's own queries on the
// foreign file must stay under it as well.
constexpr int kMaxSqlBytes = 100000;
// Also the point at which open() can no longer tell whether the list of problems was cut short,
// and so adds "or more" to its count.
constexpr int kIntegrityProblems = 100;
// The one key db_import reads from the file's meta table; rows under other keys are neither looked
// at nor copied.
constexpr const char* kPurgeCutoffKey = "purge_cutoff";

// ------------------------------------------------------------ a file system of one descriptor

struct FdFile {
  // Must stay the first member: SQLite hands the methods a sqlite3_file pointer, which they cast
  // to FdFile to reach the descriptor.
  sqlite3_file base;
  int fd;
};

// What the file system of one file knows: the descriptor, and the usual file system for the rest.
struct FdVfsData {
  // Set by prepare_vfs to the default file system. Temporaries, randomness, sleeping and the clock
  // are passed on to it.
  sqlite3_vfs* base = nullptr;
  int fd = -1;
};

// pAppData points at the FdVfsData inside the Rep that registered this file system. The forwarding
// callbacks pass the result on as first argument, because the usual file system's functions expect
// their own structure there and not ours.
sqlite3_vfs* base_vfs(sqlite3_vfs* vfs) { return static_cast<FdVfsData*>(vfs->pAppData)->base; }

int fd_close(sqlite3_file*) { return SQLITE_OK; }  // the descriptor stays the caller's

// Reads with pread, so the descriptor's own position is neither used nor moved. The loop goes on
// after a partial read or an interrupting signal until n bytes are there or the file ends.
int fd_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) {
  const int fd = reinterpret_cast<FdFile*>(f)->fd;
  auto* p = static_cast<char*>(buf);
  int got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, p + got, static_cast<std::size_t>(n - got), offset + got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return SQLITE_IOERR_READ;
    if (k == 0) break;
    got += static_cast<int>(k);
  }
  if (got == n) return SQLITE_OK;
  // SQLite requires the unread rest of the buffer to be zeroed on a short read. Asked for 100
  // bytes where 40 are left, this keeps the 40, clears the other 60 and returns
  // SQLITE_IOERR_SHORT_READ, which SQLite treats differently from a real read error.
  std::memset(p + got, 0, static_cast<std::size_t>(n - got));
  return SQLITE_IOERR_SHORT_READ;
}

int fd_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int fd_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
// Success, since fd_write and fd_truncate let no change through that would need flushing.
int fd_sync(sqlite3_file*, int) { return SQLITE_OK; }

int fd_size(sqlite3_file* f, sqlite3_int64* size) {
  struct stat st {};
  if (::fstat(reinterpret_cast<FdFile*>(f)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
  *size = st.st_size;
  return SQLITE_OK;
}

// Stands for both xLock and xUnlock. It reports success without locking anything, so it gives no
// protection against a writer of the same file.
int fd_lock(sqlite3_file*, int) { return SQLITE_OK; }
int fd_check_lock(sqlite3_file*, int* out) {
  *out = 0;
  return SQLITE_OK;
}
// SQLite's answer for a control operation the file system does not handle; SQLite then goes on
// with its default behaviour.
int fd_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int fd_sector(sqlite3_file*) { return 0; }
// Nothing else writes it either: SQLite takes no lock and looks for no journal.
int fd_traits(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

// Version 1: no shared memory, no mapping; every read goes through fd_read.
sqlite3_io_methods fd_methods() {
  // Zeroed first, so that the members of later versions (shared memory, mapping) are null. With
  // iVersion at 1 SQLite does not look at them.
  sqlite3_io_methods m{};
  m.iVersion = 1;
  m.xClose = fd_close;
  m.xRead = fd_read;
  m.xWrite = fd_write;
  m.xTruncate = fd_truncate;
  m.xSync = fd_sync;
  m.xFileSize = fd_size;
  m.xLock = fd_lock;
  m.xUnlock = fd_lock;
  m.xCheckReservedLock = fd_check_lock;
  m.xFileControl = fd_control;
  m.xSectorSize = fd_sector;
  m.xDeviceCharacteristics = fd_traits;
  return m;
}
// Static because each open FdFile keeps a pointer to this table until it is closed.
const sqlite3_io_methods kFdMethods = fd_methods();

// The foreign file as the database; anything else SQLite asks for (a temporary of its own) from
// the usual file system.
int vfs_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  // SQLite calls xClose on a file whose pMethods is set even when xOpen failed, so the pointer is
  // cleared before any return that opens nothing.
  f->pMethods = nullptr;
  if (!(flags & SQLITE_OPEN_MAIN_DB)) {
    // Temporary databases and their journals may be opened; a main journal, a write-ahead log or
    // any other kind is refused with SQLITE_CANTOPEN.
    if (!(flags & (SQLITE_OPEN_TEMP_DB | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TRANSIENT_DB)))
      return SQLITE_CANTOPEN;
    // A null name tells the usual file system to make up a temporary one. It fills f with its own
    // methods, so the fd_ functions are not called for such a file; prepare_vfs made the buffer
    // large enough for it.
    return base_vfs(vfs)->xOpen(base_vfs(vfs), nullptr, f, flags, out_flags);
  }
  (void)name;
  reinterpret_cast<FdFile*>(f)->fd = static_cast<FdVfsData*>(vfs->pAppData)->fd;
  f->pMethods = &kFdMethods;
  // Tells SQLite that the file was opened read-only, whatever access the flags asked for.
  if (out_flags) *out_flags = SQLITE_OPEN_READONLY;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
  return base_vfs(vfs)->xDelete(base_vfs(vfs), name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char*, int, int* out) {
  *out = 0;  // no journal, no write-ahead log: the file alone is read
  return SQLITE_OK;
}
// Hands the name back as it is, without resolving it against the working directory, as it stands
// for a descriptor and not for a place on disk. The comparison leaves room for the terminating
// zero: "index" needs n of at least 6.
int vfs_full_path(sqlite3_vfs*, const char* name, int n, char* out) {
  if (static_cast<int>(std::strlen(name)) >= n) return SQLITE_CANTOPEN;
  std::strcpy(out, name);
  return SQLITE_OK;
}
// A null handle makes SQLite give up loading the library and ask vfs_dl_error for the reason.
void* vfs_dl_open(sqlite3_vfs*, const char*) { return nullptr; }
void vfs_dl_error(sqlite3_vfs*, int n, char* out) {
  if (n > 0) std::snprintf(out, static_cast<std::size_t>(n), "no extensions");
}
void (*vfs_dl_sym(sqlite3_vfs*, void*, const char*))(void) { return nullptr; }
void vfs_dl_close(sqlite3_vfs*, void*) {}
int vfs_random(sqlite3_vfs* vfs, int n, char* out) {
  return base_vfs(vfs)->xRandomness(base_vfs(vfs), n, out);
}
int vfs_sleep(sqlite3_vfs* vfs, int us) { return base_vfs(vfs)->xSleep(base_vfs(vfs), us); }
int vfs_time(sqlite3_vfs* vfs, double* out) {
  return base_vfs(vfs)->xCurrentTime(base_vfs(vfs), out);
}
int vfs_error(sqlite3_vfs* vfs, int n, char* out) {
  return base_vfs(vfs)->xGetLastError(base_vfs(vfs), n, out);
}
// This callback belongs to version 2 of SQLite's file system structure, which is why prepare_vfs
// sets iVersion to 2.
int vfs_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  return base_vfs(vfs)->xCurrentTimeInt64(base_vfs(vfs), out);
}

// ------------------------------------------------------------ checks of one value

bool integer(const Statement& st, int col) { return st.type_at(col) == SQLITE_INTEGER; }
// For columns that may rightly be empty: the end of a scan, the scan of a removal, and what a
// version saw of its file, which is selected as NULL from files older than schema version 2.
bool integer_or_null(const Statement& st, int col) {
  return st.type_at(col) == SQLITE_INTEGER || st.type_at(col) == SQLITE_NULL;
}
bool text(const Statement& st, int col) { return st.type_at(col) == SQLITE_TEXT; }

// A path as recorded: some text, not too long, without a NUL byte (which no file name holds).
std::string path_problem(const Statement& st, int col, const char* what) {
  // Returns an empty string for a good path, otherwise a sentence beginning with `what`, such as
  // "its path is empty". A number or a blob is refused by its type rather than judged by the text
  // it would convert to.
  if (!text(st, col)) return std::string(what) + " is not text";
  const std::string p = st.text_at(col);
  if (p.empty()) return std::string(what) + " is empty";
  if (p.size() > kMaxPathBytes) return std::string(what) + " is longer than any path";
  if (p.find('\0') != std::string::npos) return std::string(what) + " holds a NUL byte";
  return "";
}

// Whole seconds from 0 to kLatestSecond, both ends included; NULL, text and negative numbers fail.
bool seconds(const Statement& st, int col) {
  return integer(st, col) && st.int_at(col) >= 0 && st.int_at(col) <= kLatestSecond;
}

bool count_ok(const Statement& st, int col) { return integer(st, col) && st.int_at(col) >= 0; }

// A word of kestrold's own (a reason, a root's mode, the rules of a kept moment): a few
// lower-case letters, digits and the separators listed.
bool word(const Statement& st, int col, const char* also) {
  // `also` lists the separators allowed besides letters and digits: "_-" for a version's reason,
  // "," for the rules of a kept moment, none for a root's mode. Thus "a,b" passes as rules but not
  // as a mode.
  if (!text(st, col)) return false;
  const std::string w = st.text_at(col);
  if (w.empty() || w.size() > kMaxWordBytes) return false;
  for (char c : w)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || std::strchr(also, c))) return false;
  return true;
}

// A mode as recordings keep it: the permission bits of a file, or those of a symbolic link with
// its type bits.
bool mode_ok(int64_t m) {
  // Permission bits alone, such as 0644, pass here. A negative number has its high bits set and
  // fails this test and the one for links.
  if ((m & ~int64_t{07777}) == 0) return true;
  // The type bits must be exactly a link's, with nothing set outside the type and permission bits.
  return (m & FileMeta::kFileTypeBits) == FileMeta::kLinkTypeBits &&
         (m & ~(FileMeta::kFileTypeBits | 07777)) == 0;
}

// Bytes are compared as unsigned, since a plain char may be signed: a byte of a UTF-8 letter such
// as 0xC3 would otherwise be negative and count as below 0x20.
bool control_free(const std::string& s) {
  return std::none_of(s.begin(), s.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
}

// One version as read and checked.
struct VersionIn {
  int64_t id = 0;
  std::string path, digest, reason;
  int64_t mtime = 0;
  // False when the row's size is NULL, as in every file older than schema version 2; size then
  // means nothing, and the content's size has to come from elsewhere.
  bool has_size = false;
  int64_t size = 0;
  // Follows the mode column alone. When false, the six numbers below are not written to this
  // home's index.
  bool has_meta = false;
  int64_t mode = 0, file_mtime_ns = 0, ctime_ns = 0, dev = 0, ino = 0, seen_ns = 0;
};

}  // namespace

// The state behind a ForeignIndex: the borrowed descriptor, the file system that reads it, the
// connection over that, and what open() learned. SQLite keeps pointers to vfs, and through it to
// name and data, from registration until the destructor, so a Rep must stay at one address;
// ForeignIndex holds it on the heap.
struct ForeignIndex::Rep {
  explicit Rep(int f) : fd(f) {}
  ~Rep() {
    db.reset();  // the connection goes before the file system it reads through
    if (registered) sqlite3_vfs_unregister(&vfs);
  }

  // Must come before the connection is opened, as sqlite3_open_v2 finds the file system by its
  // registered name.
  Status prepare_vfs();
  // Needs version to be set: which objects count as kestrold's own, and which tables must exist,
  // depend on it.
  Status check_schema();
  // Every checked row of a table, told to `each`; rows that fail are told to refused.
  Status each_version(const std::function<void(const std::string&)>& refused,
                      const std::function<Status(const VersionIn&)>& each);
  // Fills out with the size for each digest of the accepted rows. refused may be an empty
  // function, and bad rows are then skipped silently.
  Status blob_rows(const std::function<void(const std::string&)>& refused,
                   std::map<std::string, int64_t>& out);
  // Names columns the file has, or puts constants in their place, so that column numbers are the
  // same for every version. For a version 4 file, columns_since(5, "purged", "0") gives "0" and
  // the columns after it do not shift.
  std::string columns_since(int since, const char* names, const char* absent) const {
    return version >= since ? names : absent;
  }
  // step() returns false both at the last row and on an error. Callers ask here after their loop,
  // so that a table that broke off halfway is not taken for a complete one.
  Status read_failure(const Statement& st, const std::string& table) const {
    return st.status().ok() ? Status::Ok() : st.status().context("cannot read its " + table);
  }

  int fd;
  FdVfsData data;
  // vfs.zName points into this buffer, so it must live as long as the registration.
  char name[48] = {};
  sqlite3_vfs vfs{};
  bool registered = false;
  std::unique_ptr<Db> db;
  int version = 0;
  // Objects that are not kestrold's, as "type name", filled by check_schema. They are reported
  // through foreign_objects() and do not make open() fail.
  std::vector<std::string> foreign;
};

Status ForeignIndex::Rep::prepare_vfs() {
  // A null name asks for the process's default file system, which serves what this one does not
  // handle itself.
  sqlite3_vfs* base = sqlite3_vfs_find(nullptr);
  if (!base) return Status::IOError("SQLite has no file system to read with");
  data.base = base;
  data.fd = fd;
  // SQLite looks file systems up by name, so the object's address goes into it: two foreign
  // indexes open at once must not read each other's descriptor.
  std::snprintf(name, sizeof name, "kestrold-foreign-%p", static_cast<void*>(this));
  vfs.iVersion = 2;
  // SQLite allocates this many bytes for a file before calling xOpen. As vfs_open may pass the
  // same buffer to the usual file system, it must hold the larger of the two structures.
  vfs.szOsFile = std::max<int>(sizeof(FdFile), base->szOsFile);
  vfs.mxPathname = 512;
  vfs.zName = name;
  vfs.pAppData = &data;
  vfs.xOpen = vfs_open;
  vfs.xDelete = vfs_delete;
  vfs.xAccess = vfs_access;
  vfs.xFullPathname = vfs_full_path;
  vfs.xDlOpen = vfs_dl_open;
  vfs.xDlError = vfs_dl_error;
  vfs.xDlSym = vfs_dl_sym;
  vfs.xDlClose = vfs_dl_close;
  vfs.xRandomness = vfs_random;
  vfs.xSleep = vfs_sleep;
  vfs.xCurrentTime = vfs_time;
  vfs.xGetLastError = vfs_error;
  vfs.xCurrentTimeInt64 = vfs_time64;
  // The 0 keeps this from becoming the default, so the home's own connections go on using the
  // usual file system.
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
    return Status::IOError("cannot set up SQLite to read the file");
  registered = true;
  return Status::Ok();
}

// Nothing is read yet. open() must succeed before history, same_history or blobs are called, since
// they use its connection. The descriptor stays the caller's and must remain open as long as this
// object.
ForeignIndex::ForeignIndex(int fd) : rep_(std::make_unique<Rep>(fd)) {}
ForeignIndex::~ForeignIndex() = default;

const std::vector<std::string>& ForeignIndex::foreign_objects() const { return rep_->foreign; }
int ForeignIndex::schema_version() const { return rep_->version; }

// Opens the connection, restricts it, looks for damage, reads the schema version and then checks
// the schema, in that order, since each step relies on the one before. check_whole false skips
// only SQLite's integrity check, which passes over the whole file.
Status ForeignIndex::open(bool check_whole) {
  Rep& r = *rep_;
  if (Status s = r.prepare_vfs(); !s.ok()) return s;
  // An empty Db, not one made from a path: that constructor would create a file and migrate it.
  // The file here is read in whatever schema version it has.
  r.db.reset(new Db());
  sqlite3* conn = nullptr;
  // The URI's name reaches vfs_open, which ignores it; r.name picks the file system. immutable=1
  // tells SQLite that the file does not change while it is open, so it neither locks it nor looks
  // for changes.
  const int rc =
      sqlite3_open_v2("file:index?immutable=1", &conn,
                      SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, r.name);
  // Handed over before rc is looked at: SQLite usually returns a handle even when opening fails,
  // and Db's destructor then closes it.
  r.db->conn = conn;
  if (rc != SQLITE_OK)
    return Status::IOError(conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc))
        .context("cannot open it");
  // Before the schema is read: nothing it holds may run, write, or load anything.
  int off = 0;
  sqlite3_db_config(conn, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, &off);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &off);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_VIEW, 0, &off);
  sqlite3_db_config(conn, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &off);
  // A value longer than 1 << 20 (1,048,576) bytes ends the read with an error instead of being
  // loaded.
  sqlite3_limit(conn, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
  sqlite3_limit(conn, SQLITE_LIMIT_SQL_LENGTH, kMaxSqlBytes);
  // No further database can be attached to this connection.
  sqlite3_limit(conn, SQLITE_LIMIT_ATTACHED, 0);
  (void)run_sql(*r.db,
                "PRAGMA query_only=ON; PRAGMA temp_store=MEMORY; PRAGMA cell_size_check=ON;");

  // Damage first: one line, the first problem and how many followed.
  if (check_whole) {
    Statement check(*r.db, "PRAGMA integrity_check(" + std::to_string(kIntegrityProblems) + ");");
    std::vector<std::string> problems;
    while (check.step()) problems.push_back(check.text_at(0));
    // A check that broke off is told apart from one that listed problems; what it listed until
    // then is dropped in favour of the error.
    if (!check.status().ok()) return Status::Corrupt(check.status().message());
    if (problems.empty()) return Status::Corrupt("SQLite's check gave no answer");
    // SQLite answers a whole file with the single row "ok", and anything else with one row for
    // each problem.
    if (problems.size() > 1 || problems[0] != "ok") {
      std::string first = problems[0];
      // SQLite's text may span lines, while the message built from it has to stay on one.
      for (char& c : first)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
      // Three problems give the first one, cut to 200 bytes, and "(and 2 more problems)". At 100
      // the check stopped at its limit, so the number is only a lower bound.
      const std::size_t more = problems.size() - 1;
      return Status::Corrupt(
          first.substr(0, 200) +
          (more == 0 ? ""
                     : " (and " + std::to_string(more) +
                           (problems.size() >= std::size_t{kIntegrityProblems} ? " or more" : "") +
                           " more problems)"));
    }
  }
  {
    Statement v(*r.db, "PRAGMA user_version;");
    if (!v.step()) return Status::Corrupt(v.status().message());
    const int64_t version = v.int_at(0);
    // A newer file may hold columns and tables this program knows nothing of, so it is refused. An
    // older one is accepted and read as it is, columns_since filling in what it lacks.
    if (version > kSchemaVersion)
      return Status::InvalidArgument("it was written by a newer kestrold (schema version " +
                                     std::to_string(version) + "; this one reads up to " +
                                     std::to_string(kSchemaVersion) + ")");
    if (version < 0) return Status::Corrupt("its schema version is negative");
    // Fits an int, being between 0 and kSchemaVersion after the two checks above.
    r.version = static_cast<int>(version);
  }
  return r.check_schema();
}

// Compares the file's objects with those kestrold itself makes at the same version, which
// schema_objects gets by running the migrations in memory. A copied table that is not a plain one,
// or a needed table that is missing, fails the open; other strange objects are only listed in
// foreign.
Status ForeignIndex::Rep::check_schema() {
  SchemaObjects own;
  if (Status s = schema_objects(version, own); !s.ok()) return s;
  Statement st(*db, "SELECT type,name,tbl_name,COALESCE(sql,'') FROM sqlite_schema;");
  if (!st.ok()) return Status::Corrupt(st.status().message());
  std::set<std::string> tables;
  const std::set<std::string> copied(std::begin(kCopiedTables), std::end(kCopiedTables));
  while (st.step()) {
    const std::string type = st.text_at(0), name = st.text_at(1), table = st.text_at(2),
                      sql = st.text_at(3);
    const std::string shown = type + " " + name;
    auto it = own.find({type, name});
    // The text of a copied table need not match kestrold's, as its columns are read by name and
    // its rows checked one by one. It must begin with CREATE TABLE, though: a CREATE VIRTUAL TABLE
    // would have its rows produced by a module.
    if (type == "table" && copied.count(name)) {
      // Read as rows of a table, so it must be one: no module of code behind it.
      if (sql.rfind("CREATE TABLE", 0) != 0)
        return Status::InvalidArgument("its " + name + " is not a plain table");
      tables.insert(name);
      continue;
    }
    // A table or index with kestrold's name but another text is passed over without a word,
    // because tables that are not copied are not read and the rows are selected with NOT INDEXED.
    if (it != own.end()) {
      // Of kestrold's name but not its text: a trigger or view of someone else's.
      if ((type == "trigger" || type == "view") && it->second != sql)
        foreign.push_back(shown + " (not as kestrold writes it)");
      continue;
    }
    // SQLite makes these indexes itself for UNIQUE and PRIMARY KEY constraints, so on one of
    // kestrold's tables they are nothing foreign.
    if (type == "index" && name.rfind("sqlite_autoindex_", 0) == 0 && own.count({"table", table}))
      continue;
    foreign.push_back(shown);
  }
  if (!st.status().ok()) return Status::Corrupt(st.status().message());
  // Runs after the whole schema was read, since objects come in no order this code relies on.
  for (const NeededTable& t : kNeededTables)
    if (version >= t.since && !tables.count(t.name))
      return Status::InvalidArgument("it has no table " + std::string(t.name));
  return Status::Ok();
}

Status ForeignIndex::Rep::blob_rows(const std::function<void(const std::string&)>& refused,
                                    std::map<std::string, int64_t>& out) {
  // Ordered by rowid so that the outcome is the same on every run when a digest occurs twice: the
  // lowest row is met first.
  Statement st(*db, "SELECT rowid,digest,size FROM blobs NOT INDEXED ORDER BY rowid;");
  while (st.step()) {
    const std::string row = "blobs row " + std::to_string(st.int_at(0)) + ": ";
    if (!text(st, 1) || !is_digest(st.text_at(1))) {
      if (refused) refused(row + "its name is not a digest");
      continue;
    }
    if (!count_ok(st, 2)) {
      if (refused) refused(row + "its size is not a size");
      continue;
    }
    // emplace does not replace: a second row for a digest is dropped without being refused, and
    // the first size stands.
    out.emplace(st.text_at(1), st.int_at(2));
  }
  return read_failure(st, "blobs");
}

Status ForeignIndex::Rep::each_version(const std::function<void(const std::string&)>& refused,
                                       const std::function<Status(const VersionIn&)>& each) {
  // Columns 0 to 4 exist in every version; 5 is the size and 6 to 11 are what the recording saw of
  // the file. Before schema version 2 seven NULLs take their places, and such rows pass with
  // has_size and has_meta false.
  Statement st(*db, "SELECT id,path,digest,mtime,reason," +
                        columns_since(2, "size,mode,file_mtime_ns,ctime_ns,dev,ino,seen_ns",
                                      "NULL,NULL,NULL,NULL,NULL,NULL,NULL") +
                        " FROM versions NOT INDEXED ORDER BY id;");
  while (st.step()) {
    const std::string row = "versions row " + std::to_string(st.int_at(0)) + ": ";
    // Only tells the caller. Each use is followed by continue, so one bad row costs that row and
    // not the rest of the table.
    auto refuse = [&](const std::string& why) {
      if (refused) refused(row + why);
    };
    VersionIn v;
    if (!integer(st, 0) || st.int_at(0) <= 0) {
      refuse("its id is not a positive number");
      continue;
    }
    v.id = st.int_at(0);
    if (std::string p = path_problem(st, 1, "its path"); !p.empty()) {
      refuse(p);
      continue;
    }
    v.path = st.text_at(1);
    if (!text(st, 2) || !is_digest(st.text_at(2))) {
      refuse("its content is not named by a digest");
      continue;
    }
    v.digest = st.text_at(2);
    if (!seconds(st, 3)) {
      refuse("its recording time is not a time");
      continue;
    }
    v.mtime = st.int_at(3);
    if (!word(st, 4, "_-")) {
      refuse("its reason is not one kestrold gives");
      continue;
    }
    v.reason = st.text_at(4);
    // NULL is accepted, as a version may lack a size; a negative number is not.
    if (!integer_or_null(st, 5) || (integer(st, 5) && st.int_at(5) < 0)) {
      refuse("its size is not a size");
      continue;
    }
    v.has_size = integer(st, 5);
    v.size = st.int_at(5);
    bool meta_ok = true;
    for (int col = 6; col <= 11; ++col) meta_ok = meta_ok && integer_or_null(st, col);
    // Of the six, only the mode and the time of seeing are held to a range. The other four may be
    // negative: a file's modification time can lie before 1970.
    if (!meta_ok || (integer(st, 6) && !mode_ok(st.int_at(6))) ||
        (integer(st, 11) && st.int_at(11) < 0)) {
      refuse("what it saw of the file (mode, times, device, inode) is not what a file has");
      continue;
    }
    v.has_meta = integer(st, 6);
    v.mode = st.int_at(6);
    v.file_mtime_ns = st.int_at(7);
    v.ctime_ns = st.int_at(8);
    v.dev = st.int_at(9);
    v.ino = st.int_at(10);
    v.seen_ns = st.int_at(11);
    // An error from the callback ends the pass and is returned unchanged, unlike a refused row,
    // which is skipped.
    if (Status s = each(v); !s.ok()) return s;
  }
  return read_failure(st, "versions");
}

// The counterpart of ForeignIndex::history for this home's index. Both numbers come from one
// statement, so they describe the same state even while another process writes.
Status db_history_size(Db& db, int64_t& versions, int64_t& scans) {
  versions = scans = 0;
  // The count of versions its triggers keep, not a pass over every row.
  Statement v(db,
              "SELECT (SELECT n FROM counts WHERE name='versions'),(SELECT COUNT(*) FROM scans);");
  if (!v.step()) return v.status().context("cannot read the index");
  versions = v.int_at(0);
  scans = v.int_at(1);
  return Status::Ok();
}

// Counts the rows as they stand, including those each_version or db_import would refuse, so the
// numbers can be higher than what an import writes. The file's own counts table is not relied on.
Status ForeignIndex::history(int64_t& versions, int64_t& scans) {
  Rep& r = *rep_;
  versions = scans = 0;
  Statement v(*r.db, "SELECT COUNT(*) FROM versions NOT INDEXED;");
  if (!v.step()) return r.read_failure(v, "versions");
  versions = v.int_at(0);
  // The scans table came with schema version 2; before that the count stays 0.
  if (r.version < 2) return Status::Ok();
  Statement s(*r.db, "SELECT COUNT(*) FROM scans NOT INDEXED;");
  if (!s.step()) return r.read_failure(s, "scans");
  scans = s.int_at(0);
  return Status::Ok();
}

// Compares only the file's newest version with this home's row of the same id. If the file ends at
// id 50 and this home at 80, same is true when both rows 50 agree in path, digest and time. Older
// rows are not compared, and later ones of this home do not matter.
Status ForeignIndex::same_history(Db& db, bool& same) {
  Rep& r = *rep_;
  same = true;
  Statement v(*r.db,
              "SELECT id,path,digest,mtime FROM versions NOT INDEXED ORDER BY id DESC LIMIT 1;");
  if (v.step()) {
    // IS yields 0 or 1 even when a side is NULL, where = would yield NULL.
    Statement mine(db,
                   "SELECT path IS ?2 AND digest IS ?3 AND mtime IS ?4 FROM versions "
                   "WHERE id=?1;");
    mine.bind(1, v.int_at(0)).bind(2, v.text_at(1)).bind(3, v.text_at(2)).bind(4, v.int_at(3));
    // No row with that id in this home makes step() false and so same false; the status check
    // below separates that from a failed read.
    same = mine.step() && mine.int_at(0) == 1;
    if (!mine.status().ok()) return mine.status().context("cannot read the index");
    return Status::Ok();
  }
  // No row came: either the read failed, or the file holds no versions and its newest scan is
  // compared instead. With neither versions nor scans, same stays true.
  if (Status s = r.read_failure(v, "versions"); !s.ok()) return s;
  if (r.version < 2) return Status::Ok();
  Statement sc(*r.db, "SELECT id,root,started_ns FROM scans NOT INDEXED ORDER BY id DESC LIMIT 1;");
  if (sc.step()) {
    Statement mine(db, "SELECT root IS ?2 AND started_ns IS ?3 FROM scans WHERE id=?1;");
    mine.bind(1, sc.int_at(0)).bind(2, sc.text_at(1)).bind(3, sc.int_at(2));
    same = mine.step() && mine.int_at(0) == 1;
    if (!mine.status().ok()) return mine.status().context("cannot read the index");
    return Status::Ok();
  }
  return r.read_failure(sc, "scans");
}

// Lists each content once, ordered by digest: those with a row in blobs, and those that only a
// version with a size names. Refused rows are left out silently, as both passes get an empty
// function.
Status ForeignIndex::blobs(std::vector<BlobRow>& out) {
  Rep& r = *rep_;
  out.clear();
  std::map<std::string, int64_t> sizes;
  if (Status s = r.blob_rows({}, sizes); !s.ok()) return s;
  Status s = r.each_version({}, [&](const VersionIn& v) {
    // Adds a digest only if it is still unknown, so a size from blobs wins over one from a
    // version, and the earliest version wins among versions.
    if (v.has_size) sizes.emplace(v.digest, v.size);
    return Status::Ok();
  });
  if (!s.ok()) return s;
  out.reserve(sizes.size());
  for (const auto& [digest, size] : sizes) out.push_back({digest, size});
  return Status::Ok();
}

// Copies the opened foreign index into a home without versions, all in one write transaction: any
// error returned before the commit lets txn's destructor roll everything back, the emptying
// included. Refused rows are skipped and told to watch. out is filled while rows are written, so
// its counts and roots hold only if the result is Ok.
Status db_import(Db& db, ForeignIndex& from, const ImportWatch& watch, ImportOutcome& out) {
  out = ImportOutcome();
  ForeignIndex::Rep& f = *from.rep_;
  if (!f.db) return Status::IOError("the index to copy was not opened");
  auto refused = [&](const std::string& row) {
    if (watch.refused) watch.refused(row);
  };
  // The lock is taken before looking for versions, so that no other process can record one between
  // the check and the copy.
  WriteTxn txn(db);
  if (!txn.ok()) return txn.status().context("cannot lock the index");
  {
    Statement any(db, "SELECT 1 FROM versions LIMIT 1;");
    if (any.step()) return Status::InvalidArgument("the index already holds versions");
    if (!any.status().ok()) return any.status().context("cannot read the index");
  }
  // What the home held besides versions (roots of empty directories, their scans) goes: the
  // copy is the whole index.
  if (Status s = run_sql(db,
                         "DELETE FROM removals; DELETE FROM scans; DELETE FROM roots; "
                         "DELETE FROM kept_moments; DELETE FROM blobs; DELETE FROM uncounted; "
                         "DELETE FROM meta;");
      !s.ok())
    return s.context("cannot empty the index");

  // One size for each content, from blobs first and then completed by versions; the check of each
  // version's size rests on it.
  std::map<std::string, int64_t> sizes;
  if (Status s = f.blob_rows(refused, sizes); !s.ok()) return s;
  // Used again in the version loop for contents without a blobs row. The home's triggers put a new
  // blob into unreferenced until a version naming it is inserted.
  Statement blob(db, "INSERT INTO blobs(digest,size) VALUES(?,?) ON CONFLICT(digest) DO NOTHING;");
  for (const auto& [digest, size] : sizes)
    if (Status s = blob.bind(1, digest).bind(2, size).run(); !s.ok())
      return s.context("cannot write a blob's row");

  // Ids are kept as they were, because removals refer to versions and scans by id. As uncounted
  // was emptied above, no id falls inside one of its ranges, and the insert trigger counts every
  // reference at once.
  Statement version(db,
                    "INSERT INTO versions(id,path,digest,mtime,reason,size,mode,file_mtime_ns,"
                    "ctime_ns,dev,ino,seen_ns) VALUES(?,?,?,?,?,?,?,?,?,?,?,?);");
  Status s = f.each_version(refused, [&](const VersionIn& v) {
    auto known = sizes.find(v.digest);
    // A content blobs does not name is accepted on the word of the first version that gives a
    // size; without one the version is refused. Afterwards sizes must agree: with 100 known, a
    // version saying 120 is refused, while one with a NULL size passes.
    if (known == sizes.end()) {
      if (!v.has_size) {
        refused("versions row " + std::to_string(v.id) + ": its content has no size anywhere");
        return Status::Ok();
      }
      if (Status b = blob.bind(1, v.digest).bind(2, v.size).run(); !b.ok())
        return b.context("cannot write a blob's row");
      known = sizes.emplace(v.digest, v.size).first;
    } else if (v.has_size && v.size != known->second) {
      refused("versions row " + std::to_string(v.id) + ": its size is not its content's");
      return Status::Ok();
    }
    version.bind(1, v.id)
        .bind_ref(2, v.path)
        .bind_ref(3, v.digest)
        .bind(4, v.mtime)
        .bind_ref(5, v.reason);
    // Size and file metadata are bound only where the row had them, and are to be NULL otherwise.
    // This relies on no binding of the previous row being left in the statement.
    if (v.has_size) version.bind(6, v.size);
    if (v.has_meta)
      version.bind(7, v.mode)
          .bind(8, v.file_mtime_ns)
          .bind(9, v.ctime_ns)
          .bind(10, v.dev)
          .bind(11, v.ino)
          .bind(12, v.seen_ns);
    if (Status w = version.run(); !w.ok()) return w.context("cannot record " + v.path);
    ++out.versions;
    // Told once for each version written, so a path with several versions whose contents are in
    // the absent set is reported several times.
    if (watch.absent && watch.without_content && watch.absent->count(v.digest))
      watch.without_content(v.path);
    return Status::Ok();
  });
  if (!s.ok()) return s;

  {
    Statement in(*f.db, "SELECT id,path,mode FROM roots NOT INDEXED ORDER BY id;");
    Statement root(db, "INSERT INTO roots(id,path,mode) VALUES(?,?,?);");
    while (in.step()) {
      const std::string row = "roots row " + std::to_string(in.int_at(0)) + ": ";
      std::string p = path_problem(in, 1, "its path");
      if (p.empty() && !control_free(in.text_at(1))) p = "its path holds control characters";
      // Looked at whatever the path gave, so a bad id replaces an earlier message; the mode is
      // judged only if nothing was wrong before.
      if (!integer(in, 0) || in.int_at(0) <= 0) p = "its id is not a positive number";
      if (p.empty() && !word(in, 2, "")) p = "its mode is not one kestrold gives";
      if (!p.empty()) {
        refused(row + p);
        continue;
      }
      // roots.path is UNIQUE here, so a path the file holds twice fails the insert and ends the
      // import instead of being refused as a row.
      if (Status w = root.bind(1, in.int_at(0)).bind(2, in.text_at(1)).bind(3, in.text_at(2)).run();
          !w.ok())
        return w.context("cannot register " + in.text_at(1));
      out.roots.push_back(in.text_at(1));
    }
    if (Status e = f.read_failure(in, "roots"); !e.ok()) return e;
  }

  if (f.version >= 2) {
    // purged came with schema version 5 and skipped with 6. Older files get the constant 0 for
    // them, which passes the checks below as "not purged" and "nothing skipped".
    Statement in(*f.db, "SELECT id,root,started_ns,ended_ns,files,bytes,removed,finished," +
                            f.columns_since(5, "purged", "0") + "," +
                            f.columns_since(6, "skipped", "0") +
                            " FROM scans NOT INDEXED ORDER BY id;");
    Statement scan(db,
                   "INSERT INTO scans(id,root,started_ns,ended_ns,files,bytes,removed,finished,"
                   "purged,skipped) VALUES(?,?,?,?,?,?,?,?,?,?);");
    while (in.step()) {
      const std::string row = "scans row " + std::to_string(in.int_at(0)) + ": ";
      std::string p = path_problem(in, 1, "its root");
      if (!integer(in, 0) || in.int_at(0) <= 0) p = "its id is not a positive number";
      // The start must be a number from 0 up; the end may be NULL, as the column allows for a scan
      // that has none.
      if (p.empty() && (!count_ok(in, 2) || !integer_or_null(in, 3))) p = "its times are not times";
      if (p.empty() && !(count_ok(in, 4) && count_ok(in, 5) && count_ok(in, 6) && count_ok(in, 9)))
        p = "its counts are not counts";
      // Both marks must be 0 or 1. Or-ing them catches larger values: 1 and 2 give 3. A negative
      // one can slip under that test, as -1 | 0 is -1, hence the two comparisons with 0.
      if (p.empty() && !(integer(in, 7) && integer(in, 8) && (in.int_at(7) | in.int_at(8)) <= 1 &&
                         in.int_at(7) >= 0 && in.int_at(8) >= 0))
        p = "its marks are not marks";
      if (!p.empty()) {
        refused(row + p);
        continue;
      }
      scan.bind(1, in.int_at(0)).bind(2, in.text_at(1)).bind(3, in.int_at(2));
      if (!in.null_at(3)) scan.bind(4, in.int_at(3));
      scan.bind(5, in.int_at(4))
          .bind(6, in.int_at(5))
          .bind(7, in.int_at(6))
          .bind(8, in.int_at(7))
          .bind(9, in.int_at(8))
          .bind(10, in.int_at(9));
      if (Status w = scan.run(); !w.ok()) return w.context("cannot record a scan");
      ++out.scans;
    }
    if (Status e = f.read_failure(in, "scans"); !e.ok()) return e;

    Statement rin(*f.db, "SELECT id,path,at,after_id,scan FROM removals NOT INDEXED ORDER BY id;");
    Statement removal(db, "INSERT INTO removals(id,path,at,after_id,scan) VALUES(?,?,?,?,?);");
    while (rin.step()) {
      const std::string row = "removals row " + std::to_string(rin.int_at(0)) + ": ";
      std::string p = path_problem(rin, 1, "its path");
      if (!integer(rin, 0) || rin.int_at(0) <= 0) p = "its id is not a positive number";
      if (p.empty() && !seconds(rin, 2)) p = "its time is not a time";
      // after_id may be 0, which is no version's id, while the scan is either NULL or a positive
      // id.
      if (p.empty() && (!count_ok(rin, 3) || !integer_or_null(rin, 4) ||
                        (integer(rin, 4) && rin.int_at(4) <= 0)))
        p = "the version or scan it names is not one";
      if (!p.empty()) {
        refused(row + p);
        continue;
      }
      removal.bind(1, rin.int_at(0)).bind(2, rin.text_at(1)).bind(3, rin.int_at(2));
      removal.bind(4, rin.int_at(3));
      if (!rin.null_at(4)) removal.bind(5, rin.int_at(4));
      if (Status w = removal.run(); !w.ok()) return w.context("cannot record a removal");
      ++out.removals;
    }
    if (Status e = f.read_failure(rin, "removals"); !e.ok()) return e;
  }

  if (f.version >= 5) {
    // Gathered first and written together at the end, through the same function that sets the
    // marks of this home.
    PurgeMarks marks;
    Statement kin(*f.db, "SELECT at,rules FROM kept_moments NOT INDEXED ORDER BY at;");
    while (kin.step()) {
      if (!seconds(kin, 0) || !word(kin, 1, ",")) {
        refused("kept_moments row " + std::to_string(kin.int_at(0)) +
                ": it is not a moment with its rules");
        continue;
      }
      marks.kept.push_back({kin.int_at(0), kin.text_at(1)});
    }
    if (Status e = f.read_failure(kin, "kept_moments"); !e.ok()) return e;
    Statement cut(*f.db, "SELECT value FROM meta NOT INDEXED WHERE key=?;");
    cut.bind(1, std::string(kPurgeCutoffKey));
    if (cut.step()) {
      // meta.value has no declared type, so it is taken as text and parsed here, whether it was
      // stored as a number or as text.
      const std::string v = cut.text_at(0);
      char* end = nullptr;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      // "12x" stops at the x and fails on *end. An empty text would parse as 0 with nothing left
      // over, so it needs its own test. A number too large for strtoll comes back as the largest
      // long long, which is above kLatestSecond.
      if (v.empty() || *end != '\0' || n < 0 || n > kLatestSecond)
        refused("meta row purge_cutoff: it is not a time");
      else
        marks.cutoff = n;
    }
    if (Status e = f.read_failure(cut, "meta"); !e.ok()) return e;
    // A cut-off of 0 counts as none: without it and without kept moments no marks are written.
    if (marks.cutoff != 0 || !marks.kept.empty())
      if (Status w = db_set_purge_marks(db, marks); !w.ok()) return w;
  }

  // The caller's own step runs inside the transaction, after all rows are written and before the
  // commit, so its failure undoes the whole copy.
  if (watch.also)
    if (Status a = watch.also(); !a.ok()) return a;
  return txn.commit().context("cannot commit to the index");
}

}  // namespace kestrold
