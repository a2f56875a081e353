// kestrold: keeps the history of files by content.
// This header is the contract of every module: the records and free functions of namespace
// kestrold.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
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
};

// The defaults, with every path empty; touches neither environment nor disk.
Config default_config();

// Settles the home (argument, else $KESTROLD_HOME even when empty, else /tmp/kestrold), creates the
// directory tree, writes the first-run config.toml or reads the existing one. Throws
// std::invalid_argument / std::out_of_range for a bad number, std::filesystem::filesystem_error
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
constexpr int kSchemaVersion = 1;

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

  // SQLite's message for the first failed statement since clear_failure(); empty when none.
  const std::string& failure() const { return failure_; }
  void clear_failure() { failure_.clear(); }
  void note_failure();

  sqlite3* conn = nullptr;

 private:
  std::string failure_;
};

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
};

// Throws IndexError naming `what` when a statement of db has failed since clear_failure().
void db_check(Db& db, const std::string& what);
void db_add_root(Db& db, const std::string& dir);
void db_remove_root(Db& db, const std::string& dir);
std::vector<RootRow> db_roots(Db& db);
std::vector<VersionRow> db_history(Db& db, const std::string& path);  // oldest first
std::vector<VersionRow> db_newest_versions(Db& db, int limit);        // id and digest, newest first
std::vector<std::string> db_blob_digests(Db& db);
// Up to `limit` digests of blobs no version names, in order, after `after`.
std::vector<std::string> db_unreferenced_after(Db& db, const std::string& after, int limit);
// Ids of versions recorded before cutoff that are not the newest of their path, after `after`.
std::vector<int64_t> db_purgeable(Db& db, int64_t cutoff, int64_t after, int limit);
// Deletes those of the versions with these ids that are still recorded before cutoff and not the
// newest of their path; the number deleted, or -1 when a statement failed.
int64_t db_delete_purgeable(Db& db, const std::vector<int64_t>& ids, int64_t cutoff);
// With probe prepared as kBlobRowProbe: whether blobs has a row for digest.
constexpr const char* kBlobRowProbe = "SELECT 1 FROM blobs WHERE digest=?;";
bool db_blob_row_exists(Statement& probe, const std::string& digest);
// A value kept in the index for kestrold's own bookkeeping; empty when never set.
std::string db_meta(Db& db, const std::string& key);
void db_set_meta(Db& db, const std::string& key, const std::string& value);

// Writes the rows of new versions with statements prepared once.
class VersionWriter {
 public:
  explicit VersionWriter(Db& db);  // throws IndexError when the statements do not prepare
  // The blob's row (when new) and the version's; the version's id, or 0 when a statement failed.
  int64_t add(const std::string& path, const std::string& digest, uint64_t size, int64_t when,
              const std::string& reason);

 private:
  Db& db_;
  Statement blob_, version_;
};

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
bool read_regular_file_at(int dir_fd, const char* name, uint64_t limit, std::string& out,
                          std::string& err, int* errno_out = nullptr);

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

  // Removes temporary files, and the lock files, of writers that no longer run.
  void sweep_temporaries();

  // The lock that temporaries written now are named under: held for as long as anyone keeps
  // it, so the lock file exists only while this writer has temporaries.
  std::shared_ptr<WriterLock> writer();
  // A fresh temporary name (a leaf, no directory) under the lock `w`.
  std::string temp_leaf(const WriterLock& w);

  std::string root;

 private:
  std::weak_ptr<WriterLock> writer_;
  unsigned next_temp_ = 0;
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
  // std::system_error when the write fails; nothing is left under any name then.
  bool stage(const std::string& digest, const std::string& content);
  // Makes the staged data durable; safe to call without holding the index's write lock.
  void sync_data();
  // Renames staged blobs into place and syncs again. Call while holding the write lock.
  void publish();
  // True when a regular file of `size` bytes is under the blob's final name (checked under the
  // write lock).
  bool present(const std::string& digest, uint64_t size);
  std::size_t staged_bytes() const { return staged_bytes_; }

 private:
  struct Staged {
    std::string digest, tmp;  // relative to the store's root
  };
  int root_fd();
  Store& store_;
  std::shared_ptr<WriterLock> writer_;  // while anything is staged
  Fd root_;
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
// committed by flush() and by nothing else; the destructor discards what was not flushed.
class IngestBatch {
 public:
  IngestBatch(Db& db, Store& store);
  IngestBatch(const IngestBatch&) = delete;
  IngestBatch& operator=(const IngestBatch&) = delete;

  // Reads and stages one file; false when it was refused (not openable, not regular, too large).
  // With dir_fd, name is opened relative to that directory and path is only what is recorded.
  bool add_file(const Config& cfg, const std::string& path, const std::string& reason,
                int dir_fd = -1, const char* name = nullptr);
  // Commits what was added; returns the number of versions committed by this call.
  int64_t flush();
  int64_t recorded() const { return recorded_; }
  uint64_t last_size() const { return last_size_; }  // of the file add_file read last

 private:
  struct Row {
    std::string path, digest, reason;
    uint64_t size;
    bool staged;  // written by this batch, so in place once published
  };
  bool due() const;
  bool record(VersionWriter& writer, const Row& r, int64_t now);
  Db& db_;
  Store& store_;
  BlobBatch blobs_;
  std::vector<Row> rows_;
  std::string buf_;
  int64_t recorded_ = 0;
  uint64_t last_size_ = 0;
};

// ---------------------------------------------------------------- monitor

// Told, after each file a walk has read, the root being walked and the files and bytes read so far.
using WalkProgress = std::function<void(const std::string& root, int64_t files, uint64_t bytes)>;

// Walks each root depth first in directory order and records every regular file with the reason
// "monitor". Entries that cannot be read are passed over; kestrold's own home is never entered.
void monitor_once(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  const WalkProgress& progress = {});

// What the walk of one root did.
struct WalkOutcome {
  std::string root;
  bool opened = false;  // false: nothing was recorded, for the reason in why
  std::string why;
  int64_t files = 0;  // files read and recorded
  uint64_t bytes = 0;
};
// monitor_once, telling what became of each root. Running out of descriptors or memory, and a
// failed write to the store or the index, are thrown: a walk never passes over files silently
// for want of resources.
std::vector<WalkOutcome> monitor_roots(Db& db, Store& store, const Config& cfg,
                                       const std::vector<std::string>& roots,
                                       const WalkProgress& progress = {});
void monitor_poll(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  int count);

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
};

// The second whitespace-separated word of the bytes a client sent: the request's path; empty when
// there are fewer than two words.
std::string api_request_path(const std::string& request);
ApiResp api_build_response(Db& db, const std::string& path);
std::string api_format_response(const ApiResp& r);
// Listens on host:port and answers one request per connection; 1 when the socket cannot be set
// up, 0 when accepting fails for good.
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

// ---------------------------------------------------------------- cli

int cli_main(int argc, char** argv);

// Every command word the command line answers to: serve, then the command table's words in the
// order they are tried. The manual page is checked against it.
std::vector<std::string> cli_command_words();

}  // namespace kestrold
