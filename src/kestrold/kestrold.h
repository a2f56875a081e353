// kestrold: keeps the history of files by content.
// This header is the contract of every module: the records and free functions of namespace
// kestrold.
#pragma once

#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace kestrold {

// ---------------------------------------------------------------- config

// Every setting and every location a run uses. Read-only after load_config.
struct Config {
  std::string host = "127.0.0.1";
  int32_t port = 9922;
  uint64_t max_file_bytes = 10485760;
  std::string home;
  std::string config_dir;
  std::string data_dir;
  std::string spool_dir;
  std::string index_path;
  std::string config_path;
  std::string remote_url;
  std::string remote_username;
  std::string remote_base_path = "/versioned/";
  bool verify_tls = true;
  int32_t keep_days = 5;
  // Every `pattern` line of [ignore], in file order: a key that may repeat.
  std::vector<std::string> ignore_patterns;
  // watch: how often roots with directories it could not watch are walked again, and how often
  // every root is, for what inotify cannot see.
  int64_t rescan_seconds = 300;
  int64_t full_rescan_seconds = 3600;
};

// The defaults, with every path empty; touches neither environment nor disk.
Config default_config();

// Settles the home (argument, else $KESTROLD_HOME even when empty, else /tmp/kestrold), creates the
// directory tree, writes the first-run config.toml or reads the existing one. Throws
// std::invalid_argument / std::out_of_range for a bad setting (a number that does not read or
// fit, a host that is not a dotted-quad IPv4 address, a port outside 1 to 65535, a negative
// max_file_bytes), with the file, line and key in the message; std::filesystem::filesystem_error
// for a directory that cannot be created, std::runtime_error for a config file that exists but
// cannot be read (it is never overwritten).
Config load_config(const std::string& home);

// ---------------------------------------------------------------- handles

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// ---------------------------------------------------------------- db

// Thrown by the index's named operations, and by opening an index that cannot be used, with
// SQLite's reason.
struct IndexError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The schema this build writes, kept in the index as PRAGMA user_version. An older index is
// upgraded in place when opened; a newer one is refused before anything is written.
constexpr int kSchemaVersion = 3;

// Sole owner of one SQLite connection to the index. exec and query report nothing themselves;
// the first statement failure on the connection is kept in failure() for the callers that must
// know, and run() says at once.
class Db {
 public:
  // Creates the file's parent directory (throws filesystem_error when it cannot, an empty parent
  // included), creates the file private to its owner, opens it, sets a busy timeout so that
  // concurrent runs wait for each other, and brings the schema to kSchemaVersion. Throws
  // IndexError for an index of a newer schema or one that cannot be upgraded.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void migrate();
  void exec(const std::string& sql);
  // Like exec, but says whether every statement of the text succeeded.
  bool run(const std::string& sql);
  std::vector<std::map<std::string, std::string>> query(const std::string& sql);
  int64_t last_id();
  sqlite3* handle();
  // The file the connection opened, for another connection to the same index; empty for an index
  // in memory.
  std::string file();

  // SQLite's message for the first failed statement since clear_failure(); empty when none.
  const std::string& failure() const { return failure_; }
  void clear_failure() { failure_.clear(); }
  void note_failure();

  sqlite3* conn = nullptr;

 private:
  std::string failure_;
};

// Another connection to the index db opened, for work on a thread beside db's own; null for an
// index in memory, which has no other. Throws IndexError as Db's constructor does.
std::unique_ptr<Db> db_another_connection(Db& db);
// Whether db's commits checkpoint the WAL once it holds more than SQLite's usual 1,000 pages, or
// only once it holds more than the rows of a whole re-walk write (held: the checkpoint is then
// left to a later commit or to the last connection's close, which come soon after).
void db_hold_checkpoints(Db& db, bool held);

void dbsafe_exec(Db& db, const std::string& sql);

// Owns one prepared statement, for statements run many times with different values.
class Statement {
 public:
  Statement(Db& db, const std::string& sql);  // ok() is false when it does not prepare
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool ok() const { return st_ != nullptr; }
  sqlite3_stmt* get() const { return st_; }
  Statement& bind(int index, const std::string& text);  // index from 1
  Statement& bind(int index, int64_t value);
  // Binds text without copying it: the caller keeps it alive and unchanged until run() or reset().
  Statement& bind_ref(int index, const std::string& text);
  // Runs the bound statement to its end and resets it for the next values.
  bool run();
  // The next result row: true while there is one, false at the end; throws IndexError when the
  // statement fails.
  bool step();
  void reset();
  int64_t int_at(int col) const;
  std::string text_at(int col) const;  // whole, NUL bytes included

 private:
  Db* db_;
  sqlite3_stmt* st_ = nullptr;
};

// Opens the index once and ensures its schema; false with the exception's text otherwise.
bool recover_index(const Config& cfg, std::string& err);

// Doubles every single quote so that the text can stand inside a single-quoted SQL literal.
std::string db_safe_string(const std::string& s);

// Holds the database's write lock (BEGIN IMMEDIATE, waiting up to the busy timeout) until commit()
// or destruction, which rolls back what was not committed.
class WriteTxn {
 public:
  explicit WriteTxn(Db& db);
  ~WriteTxn();
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  bool ok() const { return open_; }
  bool commit();

 private:
  Db& db_;
  bool open_ = false;
};

// Holds one read transaction: every query inside sees the same committed state, and the
// locks of a transaction are taken once instead of once a statement. Never waits for a writer.
class ReadTxn {
 public:
  explicit ReadTxn(Db& db);
  ~ReadTxn();
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

 private:
  Db& db_;
  bool open_ = false;
};

// Counts of rows: keys "blobs" and "versions"; a key is absent when its query returned no row.
std::map<std::string, int64_t> collect_stats(Db& db);

// Named operations on the index. Each throws IndexError when its statement fails.
struct RootRow {
  std::string path, mode;
};
struct VersionRow {
  int64_t id = 0;
  std::string path, digest;
  int64_t mtime = 0;
  std::string reason;
  int64_t size = 0;  // of the content; filled by db_history only
};

void db_add_root(Db& db, const std::string& dir);
void db_remove_root(Db& db, const std::string& dir);
std::vector<RootRow> db_roots(Db& db);
std::vector<VersionRow> db_history(Db& db, const std::string& path);  // oldest first
std::vector<VersionRow> db_newest_versions(Db& db, int limit);        // id and digest, newest first
// Up to `limit` digests of blobs no version names, in order, after `after`. Exact only after
// db_count_deferred() in the same write transaction.
std::vector<std::string> db_unreferenced_after(Db& db, const std::string& after, int limit);
// Counts the references of the rows a BatchWriter deferred, at most max_ranges of its ranges,
// inside the caller's write transaction; true when none is left: the reference counts and
// unreferenced blobs are then exact until it ends.
bool db_count_deferred(Db& db, std::size_t max_ranges = SIZE_MAX);
// Ids of versions recorded before cutoff that are not the newest of their path, after `after`.
std::vector<int64_t> db_purgeable(Db& db, int64_t cutoff, int64_t after, int limit);
// Deletes those of the versions with these ids that are still recorded before cutoff and not the
// newest of their path; the number deleted, or -1 when a statement failed.
int64_t db_delete_purgeable(Db& db, const std::vector<int64_t>& ids, int64_t cutoff);
// With probe prepared as kBlobRowProbe: whether blobs has a row for digest, or a version names it.
constexpr const char* kBlobRowProbe =
    "SELECT 1 FROM blobs WHERE digest=?1 UNION ALL SELECT 1 FROM refcounts WHERE digest=?1 AND n>0 "
    "LIMIT 1;";
bool db_blob_row_exists(Statement& probe, const std::string& digest);
// Gives the pages that deleted rows freed back to the file system, in short steps.
void db_release_free_pages(Db& db);
// A value kept in the index for kestrold's own bookkeeping; empty when never set.
std::string db_meta(Db& db, const std::string& key);
void db_set_meta(Db& db, const std::string& key, const std::string& value);

// What a recording saw of the file itself, so that a tree comes back with its modes and times
// and an unchanged file need not be read again.
struct FileMeta {
  int64_t mode = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  int64_t dev = 0;
  int64_t ino = 0;
  int64_t seen_ns = 0;  // when the recording looked at the file, before reading it
  bool known = false;
};
FileMeta file_meta(const struct stat& st, int64_t seen_ns);
int64_t now_ns();

// Writes the rows of new versions with statements prepared once.
class VersionWriter {
 public:
  explicit VersionWriter(Db& db);  // throws IndexError when the statements do not prepare
  // The blob's row (when new) and the version's; the version's id, or 0 when a statement failed.
  int64_t add(const std::string& path, const std::string& digest, uint64_t size, int64_t when,
              const std::string& reason, const FileMeta& meta = {});

 private:
  Db& db_;
  Statement blob_, version_;
};

// Writes the rows of many new versions inside the caller's write transaction, keeping the blobs
// rows, reference counts and counts itself, once per digest at finish(): the triggers that keep
// them for every other writer cost several statements per row. Triggers are off on this
// connection from construction to destruction, so nothing else may write through it meanwhile.
// With defer_counts (rows of files seen unchanged, whose contents are named already), the rows'
// references are not counted here: finish() records the range of ids written, which
// db_count_deferred() counts later.
class BatchWriter {
 public:
  // Throws IndexError when the statements do not prepare.
  explicit BatchWriter(Db& db, bool defer_counts = false);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;
  // The version's row; false when the statement failed. digest must stay as it is until the
  // next settle(). blob_whole says that the digest's blobs row was seen with its size under the
  // write lock this transaction holds (rows of blobs are never removed inside it), which spares
  // looking for it again.
  bool add(const std::string& path, const std::string& digest, uint64_t size, int64_t when,
           const std::string& reason, const FileMeta& meta, bool blob_whole = false);
  // The blobs rows and reference counts of the rows added since the last call, so that the
  // digests held in memory stay few; false when a statement failed.
  bool settle();
  // settle(), then the counts of rows and blobs; false when a statement failed. The transaction
  // must not commit without it.
  bool finish();

 private:
  struct Ref {
    const std::string* digest;
    uint64_t size;
    bool blob_whole;
  };
  // A content not named before, or whose blobs row is missing or without its size.
  bool settle_rare(const std::string& digest, int64_t n, int64_t size);
  // The digest's blobs row, made or given its size when it has none.
  bool settle_blob_row(const std::string& digest, int64_t size);
  Db& db_;
  const bool defer_;
  bool restore_triggers_ = false;
  Statement version_, blob_size_, blob_insert_, blob_fill_, ref_stored_, ref_more_, ref_new_,
      unref_drop_, count_, uncounted_;
  std::vector<Ref> refs_;  // one per row added since the last settle()
  int64_t rows_ = 0, new_blobs_ = 0;
  int64_t first_id_ = 0, last_id_ = 0;  // of the rows whose references are deferred
};

// The newest version of a path as a query asked for it.
struct RecordedFile {
  int64_t id = 0;
  std::string path, digest;
  int64_t size = 0;
  int64_t recorded = 0;  // the version's recording time, seconds
  FileMeta meta;
};

// Reads the history of paths by their prefix with statements prepared once: what a tree held at
// a moment, and what a walk compares a directory with.
class TreeReader {
 public:
  explicit TreeReader(Db& db);  // throws IndexError
  // The smallest recorded path not below `from` (prefix itself when empty) that starts with
  // `prefix` (which ends in "/"); false when there is none. The path after p is found from
  // after_path(p).
  bool next_path(const std::string& prefix, const std::string& from, std::string& path);
  // The newest version of path recorded at or before `when` (seconds); false when none.
  bool newest(const std::string& path, int64_t when, RecordedFile& out);
  // Whether a removal of path recorded at or before `when` lies after version `id`.
  bool removed_after(const std::string& path, int64_t id, int64_t when);
  // Whether anything was ever recorded under prefix.
  bool any_under(const std::string& prefix);
  // Whether a removal of any path under prefix was ever recorded.
  bool any_removed_under(const std::string& prefix);
  // A scan of the versions of the paths under prefix that sort below `upper` (all of them when
  // upper is empty), the greatest path first and each path's newest version first. seek_before()
  // starts it, in one lookup; step() moves to the next version and gives its path; read() gives
  // the rest of that version. A scan that need not see what follows seeks again.
  void seek_before(const std::string& prefix, const std::string& upper);
  bool step(std::string& path);
  void read(RecordedFile& out);

 private:
  bool fill(Statement& st, RecordedFile& out);
  static void read_version(Statement& st, RecordedFile& out);
  Statement next_, newest_, removed_, removals_under_, before_;
};

// The first path that sorts after every path starting with prefix (prefix ends in "/").
std::string prefix_end(const std::string& prefix);
// The first path that sorts after p.
inline std::string after_path(const std::string& p) { return p + std::string(1, '\0'); }

// One walk of a root, as kept in the index.
struct ScanRow {
  int64_t id = 0;
  std::string root;
  int64_t started_ns = 0, ended_ns = 0;
  int64_t files = 0, bytes = 0, removed = 0;
  bool finished = false;
};
// Records the start of a scan at once, so that a walk that is killed leaves an unfinished one.
int64_t db_begin_scan(Db& db, const std::string& root, int64_t started_ns);
struct Removal {
  std::string path;
  int64_t version_id;  // the version that is no longer there
};
// Writes the removals a finished scan found and closes it, in one transaction.
void db_finish_scan(Db& db, const ScanRow& scan, const std::vector<Removal>& removals);
// The scans, oldest first; of one root only when root is not empty.
std::vector<ScanRow> db_scans(Db& db, const std::string& root, bool only_root);
// A path found gone outside any scan (deleted, or moved away); a directory stands for every path
// below it.
struct GonePath {
  std::string path;
  bool dir = false;
};
// Records in one transaction that these paths were gone at `at` (seconds): a removal, naming no
// scan, of each one whose newest state is present (for a directory, of every such path below
// it). The number of removals written.
int64_t db_record_removals(Db& db, const std::vector<GonePath>& gone, int64_t at);
// The newest `limit` scans, newest first.
std::vector<ScanRow> db_newest_scans(Db& db, int limit);
// The newest scan of root; false when it has none.
bool db_newest_scan(Db& db, const std::string& root, ScanRow& out);

// Deletes blob rows with a statement prepared once.
class BlobRemover {
 public:
  explicit BlobRemover(Db& db);
  bool remove(const std::string& digest);

 private:
  Statement st_;
};

// One row of the blobs table, as stored: the name is not checked to be a digest.
struct BlobRow {
  std::string digest;
  int64_t size = 0;
};
std::vector<BlobRow> blob_rows(Db& db);
// For each digest, whether its blobs row is there with its size, all read in one read
// transaction. Throws IndexError when the index cannot be read.
std::vector<bool> db_whole_blob_rows(Db& db, const std::vector<const std::string*>& digests);
// The distinct digests the versions name.
std::vector<std::string> version_digests(Db& db);
// A consistent copy of the whole index into the new file dst (SQLite's online backup).
bool backup_index(Db& db, const std::string& dst, std::string& err);
// Replaces the whole content of the index with that of the SQLite file src, in one step.
bool restore_index(Db& db, const std::string& src, std::string& err);
// SQLite's integrity check of an index; false with what it found.
bool check_index(Db& db, std::string& err);

// ---------------------------------------------------------------- store

std::string sha256_hex(const std::string& data);
std::string sha256_file(const std::string& path);

// True for exactly 64 lower-case hexadecimal characters: the only texts that name a blob.
bool is_digest(const std::string& s);

// Writes all n bytes, retrying on EINTR; false with errno set otherwise.
bool write_all(int fd, const char* p, std::size_t n);

// Every temporary file kestrold names carries this prefix, then its writer's token.
constexpr const char* kTempPrefix = ".kestrold-tmp.";
// Twice `bytes` random hexadecimal characters, from the kernel's generator; throws
// std::system_error when it cannot draw.
std::string random_hex(std::size_t bytes);
// Sixteen random hexadecimal characters, for names nobody can guess.
std::string random_token();

// Creates the directory and its missing parents, each new one private to its owner (0700
// whatever the umask). Throws std::filesystem::filesystem_error when it cannot.
void make_private_dirs(const std::string& path);

// Reads the regular file at `path` whole into `out`. False with the reason in `err` when it does
// not open, is not a regular file (never blocking on a FIFO), is longer than `limit` (refused
// without reading it whole) or a read fails.
bool read_regular_file(const std::string& path, uint64_t limit, std::string& out, std::string& err);
// The same for `name` relative to the open directory `dir_fd`, which spares the walk a lookup of
// every directory above it. With errno_out, the errno of a failed open or read (0 otherwise), so
// that a caller can tell running out of descriptors or memory from a file it may pass over.
// The same for a file already open as fd.
bool read_open_regular(int fd, uint64_t limit, std::string& out, std::string& err,
                       int* errno_out = nullptr, struct stat* st_out = nullptr);
bool read_regular_file_at(int dir_fd, const char* name, uint64_t limit, std::string& out,
                          std::string& err, int* errno_out = nullptr,
                          struct stat* st_out = nullptr);

// How reading a blob back ended.
enum class BlobStatus {
  kOk,
  kMissing,     // nothing under its name, or the text is no digest
  kCorrupt,     // something is there, but not exactly the bytes the name hashes to
  kUnreadable,  // it could not be read
};

// A writer's claim on the temporaries that carry its token: a file beside the fan-out
// directories, locked for as long as the writer lives. A sweep can then tell a dead writer's
// leftovers from a live writer's work whatever pid namespace either runs in.
class WriterLock {
 public:
  explicit WriterLock(const std::string& root);  // throws std::system_error
  ~WriterLock();                                 // removes the lock file
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;
  const std::string& token() const { return token_; }

 private:
  std::string path_, token_;
  Fd fd_;
};

// Content-addressed blob files at root/xx/<digest>. A file under a blob's final name is always the
// complete blob: writes go to a temporary name beside it and are renamed into place. Every read
// checks the bytes against the name.
struct Store {
  // Creates root with its parents; throws when it cannot.
  explicit Store(const std::string& root);

  std::string path_for(const std::string& digest);
  // Makes sure the blob is stored whole and durably: a file already under its name is kept only
  // when its bytes hash to the digest, and replaced otherwise. Returns the path. Throws
  // std::system_error when the blob cannot be written completely, leaving nothing under its name.
  std::string put(const std::string& digest, const std::string& content);
  // The blob's bytes; empty when it cannot be read, does not match its name, or the text is not a
  // digest.
  std::string get(const std::string& digest);
  // The blob's verified bytes into out; on anything but kOk, out is empty and err says why.
  BlobStatus read(const std::string& digest, std::string& out, std::string& err);

  // Removes temporary files, and the lock files, of writers that no longer run: in every fan-out
  // directory when a dead writer's lock file is found, and also in those of fans_to_read (all
  // fan-outs' names, "00".."ff", that may hold leftovers of an earlier build without locks).
  void sweep_temporaries(const std::set<std::string>* fans_to_read = nullptr);

  // Moves the blob's file out of the store into its trash, for empty_trash() to delete: a rename
  // frees no blocks, so it stays quick where the file system discards what is freed and an
  // unlink waits for that. True when the blob is no longer stored (also when it was not); false
  // with errno otherwise.
  bool discard(const std::string& digest);
  // Deletes what discard() moved aside, this run's and any a killed run left, on several
  // threads.
  void empty_trash();

  // The lock that temporaries written now are named under: held for as long as anyone keeps
  // it, so the lock file exists only while this writer has temporaries.
  std::shared_ptr<WriterLock> writer();
  // A fresh temporary name (a leaf, no directory) under the lock `w`.
  std::string temp_leaf(const WriterLock& w);

  std::string root;

 private:
  std::weak_ptr<WriterLock> writer_;
  std::atomic<unsigned> next_temp_{0};
};

// One blob written durably under a temporary name, to be renamed into place later (under the
// index's write lock); removed on destruction when it never was.
class PendingBlob {
 public:
  // Throws std::system_error when the blob cannot be written completely.
  PendingBlob(Store& store, const std::string& digest, const std::string& content);
  ~PendingBlob();
  PendingBlob(const PendingBlob&) = delete;
  PendingBlob& operator=(const PendingBlob&) = delete;
  // Renames it into place, replacing whatever was under the name, and syncs the directory.
  void publish();

 private:
  Store& store_;
  std::shared_ptr<WriterLock> writer_;
  std::string digest_, tmp_;
  bool new_dir_ = false;
};

// Calls work(i) for every i below n: on the caller's thread alone below parallel_from, on up to
// max_threads threads from there. The first exception stops the handing out of further indices
// and is rethrown once every thread has stopped.
void for_each_index(std::size_t n, std::size_t parallel_from,
                    const std::function<void(std::size_t)>& work, unsigned max_threads = 4);

// Writes blobs of a batch under temporary names and makes them durable together: one syncfs for
// the batch's data, then renames into place and a second syncfs, instead of a flush per file.
class BlobBatch {
 public:
  explicit BlobBatch(Store& store) : store_(store) {}
  ~BlobBatch();  // unlinks whatever was staged and never published
  BlobBatch(const BlobBatch&) = delete;
  BlobBatch& operator=(const BlobBatch&) = delete;

  // Writes content under a temporary name unless the blob is already stored (a regular file of
  // its size) or staged; true when this batch writes it (so publish() puts it in place). Throws
  // std::system_error when the write fails; nothing is left under any name then. Safe to call
  // from several threads at once; everything else is for one thread.
  bool stage(const std::string& digest, const std::string& content);
  // Makes the staged data durable; safe to call without holding the index's write lock.
  void sync_data();
  // Renames staged blobs into place and syncs again. Call while holding the write lock.
  void publish();
  // True when a regular file of `size` bytes is under the blob's final name (checked under the
  // write lock). Throws std::system_error when it cannot be looked at.
  bool present(const std::string& digest, uint64_t size);
  struct BlobCheck {
    const std::string* digest;
    uint64_t size;
    bool present = false;
  };
  // present() for each, on several threads; a digest this batch stages counts as present, so
  // that the checks may be made before publish() or while it runs. For a batch that stages
  // nothing, safe to call from several threads at once.
  void check_present(std::vector<BlobCheck>& checks);
  std::size_t staged_bytes() const { return staged_bytes_; }

 private:
  struct Staged {
    std::string digest, tmp;  // relative to the store's root
  };
  int root_fd();
  bool present_in(int root, const std::string& digest, uint64_t size);
  Store& store_;
  std::shared_ptr<WriterLock> writer_;  // while anything is staged
  Fd root_;
  std::mutex root_mu_;  // guards root_ while it is first opened
  std::mutex mu_;       // guards what stage() changes
  std::vector<Staged> staged_;
  std::map<std::string, bool> seen_;
  std::size_t staged_bytes_ = 0;
  bool synced_ = true;
};

// Writes the verified blob to dst; false with the reason otherwise ("missing blob" for a digest
// that is not stored, "corrupt blob" for one whose bytes do not match). An existing dst keeps its
// mode and is replaced only on success; a new one gets 0666 less the umask.
bool restore_blob(Store& store, const std::string& digest, const std::string& dst,
                  std::string& err);

// ---------------------------------------------------------------- ingest

// Records one content under a path in one transaction: the blob, a versions row stamped with the
// recording time (seconds since the epoch) and, for new content, a blobs row. Returns the new
// version's id, or 0 when the row could not be written. Throws when the blob cannot be written.
int64_t ingest_bytes(Db& db, Store& store, const std::string& path, const std::string& content,
                     const std::string& reason);

// Reads a regular file (refusing anything over max_file_bytes without reading it whole) and
// records it; -1 when it was not recorded for that reason, which goes to *why ("not found",
// "permission denied", "not a regular file", "larger than max_file_bytes", or the system's
// words). Running out of descriptors or memory is thrown, not a refusal.
int64_t ingest_file(Db& db, Store& store, const Config& cfg, const std::string& path,
                    const std::string& reason, std::string* why = nullptr);

// The words a refusal to read a file is told in: errno's, with the common ones made plain.
std::string refusal_text(int err_no, const std::string& err);

// Records many files with batched durability and one transaction per batch. Rows added are
// committed by flush() and by nothing else, unless the batch works in the background; the
// destructor discards what was not committed.
class ReadPool;
class Committer;

class IngestBatch {
 public:
  // With background, a batch that is due commits on a thread of the batch's own while the caller
  // goes on with the next one, and the rows of files seen unchanged (add_known) are written there
  // as they come, in a transaction that holds the write lock until the next file that must be
  // read, a pause in such rows, or a full batch. The caller then uses db for nothing else between
  // its first add and flush()'s return, and looks the index up through another connection.
  IngestBatch(Db& db, Store& store, bool background = false);
  ~IngestBatch();
  IngestBatch(const IngestBatch&) = delete;
  IngestBatch& operator=(const IngestBatch&) = delete;

  // Reads and stages one file; false when it was refused (not openable, not regular, too large).
  // With dir_fd, name is opened relative to that directory and path is only what is recorded.
  // With same, content whose digest is *same is read but records no row (and counts as added).
  bool add_file(const Config& cfg, const std::string& path, const std::string& reason,
                int dir_fd = -1, const char* name = nullptr, const std::string* same = nullptr);
  // The same, but the file's read, hash and blob write happen on reader threads while the caller
  // goes on; its row keeps its place. False when the file was refused at its open (not
  // openable, not regular, too large); a read that fails later drops the row.
  bool add_file_async(const Config& cfg, const std::string& path, const std::string& reason,
                      int dir_fd, const char* name, const std::string* same = nullptr);
  // Records a version of content already stored, seen unchanged without reading it again.
  void add_known(const std::string& path, const std::string& digest, uint64_t size,
                 const FileMeta& meta, const std::string& reason);
  // Commits what was added; returns the number of versions committed since the last flush().
  int64_t flush();
  int64_t recorded() const { return recorded_; }
  uint64_t last_size() const { return last_size_; }  // of the file add_file read last

  // One version waiting for the batch's commit.
  struct Row {
    std::string path, digest, reason;
    uint64_t size;
    bool staged;  // written by this batch, so in place once published
    FileMeta meta;
    bool known = false;    // seen unchanged: the content of the path's newest version
    bool dropped = false;  // nothing to record after all (unreadable, or unchanged content)
  };

 private:
  bool due() const;
  // Starts the commit of what was added: on the batch's thread, or here without one.
  void hand_over();
  Db& db_;
  Store& store_;
  std::unique_ptr<BlobBatch> blobs_;
  std::deque<Row> rows_;  // a deque: readers fill rows in place while more are added
  std::size_t known_rows_ = 0;
  std::size_t batch_files_;  // files of the next batch
  std::string buf_;
  int64_t recorded_ = 0;
  uint64_t last_size_ = 0;
  std::unique_ptr<ReadPool> pool_;        // after blobs_: its threads end before the batch goes
  std::unique_ptr<Committer> committer_;  // last: its thread ends before the rest goes
};

// ---------------------------------------------------------------- tree

// A moment named on the command line: Unix seconds, YYYY-MM-DD (local midnight),
// YYYY-MM-DDTHH:MM[:SS] in local time or with a final Z in UTC, or a span back from now (30m,
// 12h, 7d). False for anything else.
bool parse_when(const std::string& text, int64_t now, int64_t& out);
// How append_escaped writes a control character that has no name of its own: \u00XX (JSON) or
// \ooo (C).
enum class QuoteStyle { kJson, kC };
// Appends one byte as it stands inside a double-quoted string: a double quote, a backslash and the
// control characters with names of their own escaped by name (\a and \v only in C), other control
// characters by number, anything else as it is.
void append_escaped(std::string& out, unsigned char c, QuoteStyle style);
// The text a listing prints for a path: as it is, or, when it holds a line feed, a double quote,
// a backslash or another control character, C-escaped between double quotes.
std::string quote_path(const std::string& path);
// The prefix of the paths below dir: dir followed by "/" (unless it ends in one).
std::string tree_prefix(const std::string& dir);
// What dir held at `when`: for every path below it, its newest version recorded at or before
// then, unless a removal of it lies after that version and at or before then. Sorted by path.
std::vector<RecordedFile> tree_at(Db& db, const std::string& dir, int64_t when);

struct CheckoutResult {
  int64_t written = 0;
  std::vector<std::string> problems;  // one per distinct reason, naming the first file
};
// Writes tree_at(dir, when) under dst, which must be missing or an empty directory (thrown
// otherwise). Every file is verified, written whole under its part below dir with its recorded
// mode and modification time, and never outside dst; the tree is synced before it returns.
CheckoutResult checkout_tree(Db& db, Store& store, const std::string& dir, int64_t when,
                             const std::string& dst);

// ---------------------------------------------------------------- monitor

// Told, after each file a walk has read, the root being walked and the files and bytes read so far.
using WalkProgress = std::function<void(const std::string& root, int64_t files, uint64_t bytes)>;

// Walks each root depth first in directory order and records every regular file with the reason
// "monitor". Entries that cannot be read are passed over; kestrold's own home is never entered.
void monitor_once(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  const WalkProgress& progress = {});

// What the walk of one root did. Every walk is recorded as a scan; a finished scan saw every entry
// under its root, and recorded as removed the paths whose newest version it did not find.
struct WalkOutcome {
  std::string root;
  bool opened = false;  // false: nothing was recorded, for the reason in why
  bool finished = false;
  std::string why;
  int64_t scan = 0;
  int64_t files = 0;  // files recorded
  uint64_t bytes = 0;
  int64_t removed = 0;
};

struct WalkOptions {
  // Records only what changed since the newest version of each path: an unchanged file gets no
  // new row. Otherwise every file gets one, as a walk always has.
  bool changes_only = false;
  // Told of every directory the walk enters (the root included), with its open descriptor and
  // the prefix of the paths below it, before the directory is listed: whatever appears in it
  // from then on can be watched for.
  std::function<void(int dir_fd, const std::string& prefix)> on_dir;
  // Asked now and then; true ends the walk at once, committing what it recorded and leaving the
  // scan unfinished.
  std::function<bool()> stop;
};
// monitor_once, telling what became of each root. Running out of descriptors or memory, and a
// failed write to the store or the index, are thrown: a walk never passes over files silently
// for want of resources.
std::vector<WalkOutcome> monitor_roots(Db& db, Store& store, const Config& cfg,
                                       const std::vector<std::string>& roots,
                                       const WalkProgress& progress = {},
                                       const WalkOptions& options = {});
// Walks dir as a scan would (the same links, ignore rules and home), recording nothing: every
// regular file it would record goes to on_file instead, and no scan is kept.
WalkOutcome survey_tree(Db& db, Store& store, const Config& cfg, const std::string& dir,
                        const WalkOptions& options,
                        const std::function<void(const std::string& path)>& on_file);
// Whether an ignore pattern matches the entry `name`, at `path`: such an entry is not recorded,
// and a directory so matched is not entered.
bool walk_skips(const Config& cfg, const std::string& path, const std::string& name);
void monitor_poll(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  int count);

// Held shared by `add` from before it registers its root until its walk has ended, so that a
// running watch leaves a root it has just seen registered to that walk instead of recording its
// files a second time beside it. Its file lies in the data directory.
class AddLock {
 public:
  // Waits only for a watch that is looking. Holds nothing when the file cannot be opened (a
  // read-only home): the run then goes on as it would have without it.
  explicit AddLock(const Config& cfg);
  AddLock(const AddLock&) = delete;
  AddLock& operator=(const AddLock&) = delete;
  // Whether some run holds it now.
  static bool held(const Config& cfg);

 private:
  Fd fd_;
};

// ---------------------------------------------------------------- watch

// What watch_roots tells its caller while it runs.
struct WatchReport {
  std::function<void(std::size_t roots)> watching;    // once every root was scanned and watched
  std::function<void(const std::string& what)> warn;  // each distinct problem, once
};
// Scans every registered root, recording only what changed, then records with the reason
// "monitor" every change inotify reports: a file once it has been quiet for about a second, a
// deletion or a move away as a removal (of everything below, for a directory). Roots added or
// removed meanwhile are picked up within seconds; where inotify drops events or cannot watch, the
// roots are walked again. Rows are committed at least once a second. Returns 0 on SIGINT or
// SIGTERM (blocked while it runs) after committing what it has seen; throws what a walk throws.
int watch_roots(Db& db, Store& store, const Config& cfg, const WatchReport& report);

// ---------------------------------------------------------------- ignore

bool should_ignore(const std::string& path, const std::vector<std::string>& patterns);
bool match_glob(const std::string& pattern, const std::string& text);
bool should_ignore_glob(const std::string& path, const std::vector<std::string>& patterns);

// Plain byte copy of one file over an existing destination; false with the reason otherwise.
bool snapshot_sqlite(const std::string& src, const std::string& dst, std::string& err);

// ---------------------------------------------------------------- maintenance

// Removes versions recorded more than keep_days days ago, never the newest of a path; returns the
// number of rows removed. A negative period removes nothing.
int purge_old(Db& db, Store& store, int keep_days);
// Removes blobs no version names, under the write lock; returns the digests found and removed (or
// already missing). A blob whose file could not be removed keeps its row.
int gc_blobs(Db& db, Store& store);

// ---------------------------------------------------------------- diff

std::string diff_unified(const std::string& old_content, const std::string& new_content);
std::string diff_files(Store& store, const std::string& a, const std::string& b);

// ---------------------------------------------------------------- api

struct ApiResp {
  int32_t status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Further header lines, written after Content-Type in this order; none for the first routes.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// What the server knows of one request beyond its path.
struct ApiRequest {
  std::string path;           // the request target as sent, percent-encoded
  std::string authorization;  // the Authorization header's value; empty when absent
  bool loopback = false;      // the client connected from 127.0.0.0/8 or ::1
};

// Who may read paths and contents besides loopback clients: whoever presents this token as
// "Authorization: Bearer <token>". Empty: nobody else.
struct ApiAccess {
  std::string token;
};

// Whether the path names a route that reveals paths or contents, so that the server reads the
// request's headers and the client's address matter. The first six routes never do.
bool api_private_route(const std::string& path);
// Every route: the first six as api_build_response(db, path) answers them, then the routes that
// browse history (roots, scans, ls, history, blob), which answer only loopback clients and
// holders of the token, with 401 to anyone else.
ApiResp api_build_response(Db& db, Store& store, const ApiAccess& access, const ApiRequest& req);
// The value of the first header of that name (compared without regard to case) in the lines of a
// request head after its request line; empty when absent.
std::string api_header(const std::string& head, const std::string& name);
// Whether the value of an Authorization header presents exactly the token (compared in constant
// time); never for an empty token.
bool api_bearer_matches(const std::string& authorization, const std::string& token);

// The token of config_dir/credentials: read when the file exists, otherwise 32 random
// hexadecimal characters written there first (mode 0600, never over another writer's file).
// False with the reason when it can be neither read nor made.
bool api_token(const std::string& config_dir, std::string& token, std::string& err);
// Whether a peer address is on the loopback interface: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped
// into IPv6.
bool api_peer_is_loopback(const sockaddr_storage& peer);

// The second whitespace-separated word of the bytes a client sent: the request's path; empty when
// there are fewer than two words.
std::string api_request_path(const std::string& request);
ApiResp api_build_response(Db& db, const std::string& path);
// The framed answer; the status line's reason phrase is the standard one of each status used.
std::string api_format_response(const ApiResp& r);
// Listens on host:port and answers one request per connection, on one thread with many
// connections open at once: each is answered as soon as its request line has arrived (for a
// private route, its whole head up to the blank line), and each has its own time limits. The
// token of config_dir/credentials is read, or made, at the start. 1 with one line on standard
// error when the socket cannot be set up, 0 when accepting fails for good.
int api_main(const Config& cfg);

// ---------------------------------------------------------------- remote sync

// Told as sync goes: the blobs on the remote so far and in all, the digest last handled, and the
// bytes sent so far of those there are to send.
using SyncProgress = std::function<void(int on_remote, int total, const std::string& digest,
                                        uint64_t sent_bytes, uint64_t total_bytes)>;

// Places every blob the remote lacks on it, then a copy of the index beside them, through one
// session it owns, and returns how many blobs the remote holds afterwards. With reasons, each
// distinct failure reason is appended once, in the order first met. With status: 0 when every
// blob and the index are on the remote, 1 when something is not, 2 when the configuration
// cannot work.
int uploader_sync(Db& db, const Config& cfg, std::vector<std::string>* reasons = nullptr,
                  const SyncProgress& progress = {}, int* status = nullptr);

// What recover and verify report besides their counts: the run's exit status and each distinct
// reason once, in the order first met.
struct RemoteReport {
  int status = 0;
  std::vector<std::string> reasons;
  void add(const std::string& reason, int at_least);  // raises status to at_least
};

// Into a home whose index holds no version: fetches the remote index and every blob it names,
// verifying each, and installs the index once every blob is in the store. Returns the blobs
// fetched (those already in the store are not fetched again).
int recover_remote(Db& db, const Config& cfg, RemoteReport& report);

struct VerifyCounts {
  int64_t checked = 0, corrupt = 0, missing = 0, repaired = 0;
  bool repairs = false;  // a remote was there to repair from (or to)
};
// Re-hashes every local blob and matches blob files, blobs rows and versions; moves corrupt
// blobs to data/quarantine and, with a remote configured, fetches good copies back.
VerifyCounts verify_local(Db& db, const Config& cfg, RemoteReport& report);
// Reads and hashes every remote blob the index names, and the remote index; replaces a bad or
// missing remote copy from a good local one.
VerifyCounts verify_remote(Db& db, const Config& cfg, RemoteReport& report);

// Stores the local file at remote_path over SFTP (the name is kept from the transport first
// planned, as callers know it); false with a one-line reason otherwise. The SSH session is opened
// on the first call and kept for the next calls to the same remote; after a failure to connect
// or a lost connection, later calls answer with that reason at once.
bool remote_upload_wolfssh(const std::string& url, const std::string& username,
                           const std::string& local_path, const std::string& remote_path,
                           std::string& err);
// Closes the session kept by remote_upload_wolfssh and forgets its failure, if any.
void remote_disconnect();

// Where uploads go: sftp://[user@]host[:port] with the configured user name.
struct RemoteTarget {
  std::string user;  // the configured name, else the URL's, else the local user's
  std::string host;
  int port = 22;
};
// False with a one-line reason for anything but sftp://[user@]host[:port] (an optional final "/"
// allowed, an IPv6 address in brackets).
bool parse_remote_url(const std::string& url, const std::string& username, RemoteTarget& out,
                      std::string& err);
// $HOME/.ssh when HOME is set and not empty, else .ssh in the home of the user's passwd entry;
// empty when neither is known.
std::string user_ssh_dir();

// ---------------------------------------------------------------- backup
// The remote as a backup: the SSH session to the remote with its SFTP transfers kept in flight,
// streaming SHA-256, and the layout of blobs and index under base_path. Shared by sync, recover
// and verify.
// SHA-256 over bytes fed in pieces, through OpenSSL's EVP interface.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t n);
  std::string hex();  // the digest of everything fed; call once

 private:
  EVP_MD_CTX* ctx_;
};

// The digest of a local file read in large sequential pieces; false with the reason in err.
bool hash_file(const std::string& path, std::string& digest, uint64_t& size, std::string& err);

// One file of a remote directory listing.
struct RemoteEntry {
  uint64_t size = 0;
  bool regular = false;
  int64_t mtime = 0;
};

// A local file to place under a remote name.
struct Upload {
  std::string local;   // path of the local file
  std::string remote;  // final remote path
  // When set, the bytes read must hash to this digest; a file that does not is never placed.
  std::string digest;
  uint64_t size = 0;  // expected size, for progress only
  bool done = false;  // set when the file is in place under its final name
  std::string err;    // otherwise the reason, one line
};

// A remote file to read whole and check against its digest.
struct Download {
  std::string remote;
  std::string digest;  // what the bytes must hash to
  uint64_t size = 0;   // what the listing or the index says it holds
  bool keep = false;   // hand the bytes to the callback, not only the verdict
  bool done = false;   // read whole and matching its digest
  std::string err;     // otherwise the reason
};

// Where the blobs and the index live under base_path.
struct RemoteLayout {
  std::string dir;     // the directory holding them ("" for the login directory)
  std::string prefix;  // the start of every blob's name in dir (what base_path adds after dir)
  std::string path_of(const std::string& name) const;  // of a name in dir
  std::string blob(const std::string& digest) const;
  std::string index() const;  // base_path + "index.sqlite"
};
RemoteLayout remote_layout(const std::string& base_path);

// True for a name an upload gives its temporary file, whatever the final name.
bool is_remote_temporary(const std::string& name);

// One authenticated SSH session with an SFTP channel on which many requests are in flight at
// once. A failure to connect, or the loss of the connection, becomes failure(): every later
// operation answers with it at once instead of waiting out the time limit again.
class RemoteSession {
 public:
  explicit RemoteSession(const RemoteTarget& target);
  ~RemoteSession();
  RemoteSession(const RemoteSession&) = delete;
  RemoteSession& operator=(const RemoteSession&) = delete;

  const RemoteTarget& target() const;
  const std::string& failure() const;  // empty while the session is usable

  // The regular files and others of dir by name; *missing tells a directory that does not exist
  // (a false result with it set is no failure of the session).
  bool list(const std::string& dir, std::map<std::string, RemoteEntry>& out, bool* missing,
            std::string& err);
  // Creates dir and its missing parents, mode 0700.
  bool make_dirs(const std::string& dir, std::string& err);
  bool remove(const std::string& path, std::string& err);

  // Places every item: written to an exclusively created temporary of unpredictable name beside
  // its final name (mode 0600), flushed, then renamed over it; sets done or err of each. Told
  // after each item ends.
  void upload(std::vector<Upload>& items, const std::function<void(const Upload&)>& ended = {});
  // Reads every item and checks its digest; told after each item ends, with its bytes when it
  // asked to keep them and was read whole.
  void download(std::vector<Download>& items,
                const std::function<void(Download&, std::string& bytes)>& ended = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A fresh file in dir under a name nobody else holds, removed on destruction. path() is empty
// when it could not be created (errno says why).
class LocalTempFile {
 public:
  LocalTempFile(const std::string& dir, const std::string& stem);
  ~LocalTempFile();
  LocalTempFile(const LocalTempFile&) = delete;
  LocalTempFile& operator=(const LocalTempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The target and session of a run, set up from the configuration; fails with a reason for a
// URL that cannot work (the configuration) and when the session cannot be opened (the remote).
struct RemoteLink {
  RemoteTarget target;
  RemoteLayout layout;
  std::unique_ptr<RemoteSession> session;
};
// False with the reason when the URL is unusable; otherwise a session is opened (check
// link.session->failure() for whether it is usable).
bool open_remote(const Config& cfg, RemoteLink& link, std::string& err);

// Sends a fresh, consistent copy of the index to its place beside the blobs. With remote_now
// (what the listing shows there), a copy identical to the one last placed is not sent again.
bool place_index(Db& db, const Config& cfg, RemoteLink& link, std::string& err,
                 const RemoteEntry* remote_now = nullptr);

// ---------------------------------------------------------------- cli

int cli_main(int argc, char** argv);

// Every command word the command line answers to: serve, then the command table's words in the
// order they are tried. The manual page is checked against it.
std::vector<std::string> cli_command_words();

}  // namespace kestrold
