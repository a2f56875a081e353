// The index: one SQLite file that records which content was seen at which path and when
// (versions), which contents the store holds (blobs), which directories are recorded (roots),
// every walk of a root (scans) and the paths it found gone (removals). The schema and every
// statement live in this module; other modules reach the index through the named operations
// below, whose values are always bound, never spliced into SQL text. index uses base and config.
//
// Invariants the operations keep: the counts of versions and blobs, the reference count of every
// digest (but for the ranges of rows a re-walk leaves to the next collection) and the set of
// blobs no version names are exact at every commit; a blob's row is written in the transaction
// of the first version that names it, after its file is durable in the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/layout.h"
#include "base/status.h"
#include "config/config.h"

struct sqlite3;
struct stat;

namespace kestrold {

// ---------------------------------------------------------------- the connection

// The schema this build writes, kept in the index as PRAGMA user_version. An older index is
// upgraded in place when opened; a newer one is refused before anything is written.
constexpr int kSchemaVersion = 7;

// Sole owner of one SQLite connection to the index; never copied. exec and query report nothing:
// what must know whether the index answered goes through the named operations, which do.
class Db {
 public:
  // Creates the file's parent directory (std::filesystem::filesystem_error when it cannot, an
  // empty parent included) and the file private to its owner, opens it, sets a busy timeout so
  // that concurrent runs wait for each other, and brings the schema to kSchemaVersion. An index
  // that no run could use (a newer schema, one that cannot be upgraded) is thrown as
  // std::runtime_error, with the reason.
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void migrate();
  void exec(const std::string& sql);
  // Like exec, but says whether every statement of the text ran; SQLite's reason otherwise.
  Status run(const std::string& sql);
  std::vector<std::map<std::string, std::string>> query(const std::string& sql);
  int64_t last_id();
  sqlite3* handle();
  // The file the connection opened, for another connection to the same index; empty for an index
  // in memory.
  std::string file();

  sqlite3* conn = nullptr;

 private:
  friend class ForeignIndex;
  Db() = default;  // a connection its friend opens itself, read-only
};

// Process-wide settings of the SQLite library, made once before the first connection opens.
void db_init_library();

void dbsafe_exec(Db& db, const std::string& sql);
// Doubles every single quote so that the text can stand inside a single-quoted SQL literal.
std::string db_safe_string(const std::string& s);
// Opens the index once and ensures its schema; false with the reason otherwise.
bool recover_index(const Config& cfg, std::string& err);

// Another connection to the index db opened, for work on a thread beside db's own; null (and
// ok) for an index in memory, which has no other.
Status db_another_connection(Db& db, std::unique_ptr<Db>& out);
// Whether db's commits checkpoint the WAL once it holds more than SQLite's usual 1,000 pages, or
// only once it holds more than the rows of a whole re-walk write (held: the checkpoint is then
// left to a later commit or to the last connection's close, which come soon after).
void db_hold_checkpoints(Db& db, bool held);

// Holds the database's write lock (BEGIN IMMEDIATE, waiting up to the busy timeout) until commit()
// or destruction, which rolls back what was not committed.
class WriteTxn {
 public:
  explicit WriteTxn(Db& db);
  ~WriteTxn();
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  // Whether the lock is held; status() says why not.
  bool ok() const { return open_; }
  const Status& status() const { return status_; }
  Status commit();

 private:
  Db& db_;
  bool open_ = false;
  Status status_;
};

// Holds one read transaction: every query inside sees the same committed state, and the
// locks of a transaction are taken once instead of once a statement. Never waits for a writer.
// Inside a write transaction already, it adds nothing.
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

// ---------------------------------------------------------------- counts and copies

// Counts of rows: keys "blobs" and "versions"; a key is absent when its query returned no row.
std::map<std::string, int64_t> collect_stats(Db& db);
// The same counts, both present, or why they could not be read.
Status db_counts(Db& db, std::map<std::string, int64_t>& out);

// A consistent copy of the whole index into the new file dst (SQLite's online backup), in one
// file without a write-ahead log beside it.
Status backup_index(Db& db, const std::string& dst);
// Replaces the whole content of the index with that of the SQLite file src, in one step.
Status restore_index(Db& db, const std::string& src);
// SQLite's integrity check; Corrupt with what it found (at most a line) otherwise.
Status check_index(Db& db);
// Gives the pages that deleted rows freed back to the file system, in short steps; what cannot
// be given back now stays free for later rows.
void db_release_free_pages(Db& db);

// ---------------------------------------------------------------- records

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
  // A symbolic link's mode carries the type bits of a link (0120777); a file's only its
  // permission bits.
  bool is_link() const { return known && (mode & kFileTypeBits) == kLinkTypeBits; }
  static constexpr int64_t kFileTypeBits = 0170000;
  static constexpr int64_t kLinkTypeBits = 0120000;
};
FileMeta file_meta(const struct stat& st, int64_t seen_ns);

// The newest version of a path as a query asked for it.
struct RecordedFile {
  int64_t id = 0;
  std::string path, digest;
  int64_t size = 0;
  int64_t recorded = 0;  // the version's recording time, seconds
  FileMeta meta;
};

// One walk of a root, as kept in the index.
struct ScanRow {
  int64_t id = 0;
  std::string root;
  int64_t started_ns = 0, ended_ns = 0;
  int64_t files = 0, bytes = 0, removed = 0;
  bool finished = false;
  int64_t skipped = 0;  // files and directories below the root it could not record or enter
  bool purged = false;  // a purge took something of the tree it saw
};

struct Removal {
  std::string path;
  int64_t version_id;  // the version that is no longer there
};

// A path found gone outside any scan (deleted, or moved away); a directory stands for every path
// below it.
struct GonePath {
  std::string path;
  bool dir = false;
};

// One row of the blobs table, as stored: the name is not checked to be a digest.
struct BlobRow {
  std::string digest;
  int64_t size = 0;
};

// ---------------------------------------------------------------- named operations

Status db_add_root(Db& db, const std::string& dir);
Status db_remove_root(Db& db, const std::string& dir);
Status db_roots(Db& db, std::vector<RootRow>& out);
Status db_history(Db& db, const std::string& path, std::vector<VersionRow>& out);  // oldest first
// The same, told to `each` one version at a time until it answers false.
Status db_each_version(Db& db, const std::string& path,
                       const std::function<bool(const VersionRow&)>& each);
// Id and digest of the newest `limit` versions, newest first.
Status db_newest_versions(Db& db, int limit, std::vector<VersionRow>& out);
// The same with every field of each version.
Status db_recent_versions(Db& db, int limit, std::vector<VersionRow>& out);

// Records the start of a scan at once, so that a walk that is killed leaves an unfinished one.
Status db_begin_scan(Db& db, const std::string& root, int64_t started_ns, int64_t& id);
// Writes the removals a finished scan found and closes it, in one transaction.
Status db_finish_scan(Db& db, const ScanRow& scan, const std::vector<Removal>& removals);
// The scans, oldest first; of one root only when only_root.
Status db_scans(Db& db, const std::string& root, bool only_root, std::vector<ScanRow>& out);
// The newest `limit` scans, newest first.
Status db_newest_scans(Db& db, int limit, std::vector<ScanRow>& out);
// The newest scan of root; found is false when it has none.
Status db_newest_scan(Db& db, const std::string& root, ScanRow& out, bool& found);
// Records in one transaction that these paths were gone at `at` (seconds): a removal, naming no
// scan, of each one whose newest state is present (for a directory, of every such path below
// it). written: the number of removals written.
Status db_record_removals(Db& db, const std::vector<GonePath>& gone, int64_t at, int64_t& written);

// Up to `limit` digests of blobs no version names, in order, after `after`. Exact only after
// db_count_deferred() in the same write transaction.
// packed, when given: for each, whether the content is packed (its list goes with its row).
Status db_unreferenced_after(Db& db, const std::string& after, int limit,
                             std::vector<std::string>& out, std::vector<bool>* packed = nullptr);
// Counts the references of the rows a BatchWriter deferred, at most max_ranges of its ranges,
// inside the caller's write transaction; done is true when none is left: the reference counts
// and unreferenced blobs are then exact until it ends.
Status db_count_deferred(Db& db, std::size_t max_ranges, bool& done);
Status db_count_deferred(Db& db);  // every range
// A version recorded before a cutoff that is not the newest of its path, and the stretch of time
// in which a tree shows it: from its recording to the next version of its path (shown_until is
// INT64_MAX when no version is recorded after it).
struct PurgeableRow {
  int64_t id = 0;
  int64_t recorded = 0, shown_until = 0;
};
// Up to `limit` such versions recorded before cutoff, by id, after `after`.
Status db_purgeable(Db& db, int64_t cutoff, int64_t after, int limit,
                    std::vector<PurgeableRow>& out);
// How many versions recorded before cutoff are not the newest of their path.
Status db_count_purgeable(Db& db, int64_t cutoff, int64_t& count);
// Deletes those of the versions with these ids that are still recorded before cutoff and not the
// newest of their path, inside the caller's write transaction.
Status db_delete_purgeable(Db& db, const std::vector<int64_t>& ids, int64_t cutoff,
                           int64_t& deleted);

// Deletes the removals with these ids, inside the caller's write transaction.
Status db_delete_removals(Db& db, const std::vector<int64_t>& ids, int64_t& deleted);
// Marks these scans as purged, inside the caller's write transaction.
Status db_mark_scans_purged(Db& db, const std::vector<int64_t>& ids);

// Every distinct second at which a version was recorded or a removal found, sorted.
Status db_change_times(Db& db, std::vector<int64_t>& out);

// One path's history as a retention decides on it.
struct VersionStamp {
  int64_t id = 0, recorded = 0;
};
struct RemovalStamp {
  int64_t id = 0, at = 0, after_id = 0;
};
struct PathStamps {
  std::string path;
  std::vector<VersionStamp> versions;  // by recording time, then id
  std::vector<RemovalStamp> removals;  // by the version they follow
};

// Reads every path's versions and removals, path after path in the order of their bytes, in one
// pass down the index by path. A caller that needs them from one state holds a ReadTxn.
class PathStampReader {
 public:
  explicit PathStampReader(Db& db);
  ~PathStampReader();
  PathStampReader(const PathStampReader&) = delete;
  PathStampReader& operator=(const PathStampReader&) = delete;
  // The next path with a version or a removal; false at the end and when the index could not be
  // read, which status() tells apart.
  bool next(PathStamps& out);
  const Status& status() const;

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// ---------------------------------------------------------------- what purges left whole

// A moment whose tree every purge so far left whole, with the rules that keep it ("daily,weekly").
struct KeptMoment {
  int64_t at = 0;
  std::string rules;
  bool operator==(const KeptMoment&) const = default;
};

// What purges left whole: every moment from cutoff on, and the kept moments before it. A moment
// before the cutoff that is not kept may have lost versions.
struct PurgeMarks {
  int64_t cutoff = 0;            // 0: nothing was ever purged
  std::vector<KeptMoment> kept;  // oldest first
};
Status db_purge_marks(Db& db, PurgeMarks& out);
// Replaces them, inside the caller's write transaction.
Status db_set_purge_marks(Db& db, const PurgeMarks& marks);

// What a tree at `when` may have lost to purges: purged is true when `when` lies before the
// cutoff and is not a kept moment; before and after are then the nearest whole moments around
// it (after is at latest the cutoff), has_before false when none comes before.
struct PurgedMoment {
  bool purged = false;
  int64_t cutoff = 0;
  bool has_before = false;
  int64_t before = 0, after = 0;
};
Status db_purged_moment(Db& db, int64_t when, PurgedMoment& out);

// Every blobs row, and the distinct digests the versions name.
Status db_blob_rows(Db& db, std::vector<BlobRow>& out);
Status db_version_digests(Db& db, std::vector<std::string>& out);
// For each digest, whether its blobs row is there with its size, all read in one read
// transaction.
Status db_whole_blob_rows(Db& db, const std::vector<const std::string*>& digests,
                          std::vector<bool>& whole);

// A value kept in the index for kestrold's own bookkeeping; empty when never set.
Status db_meta(Db& db, const std::string& key, std::string& value);
Status db_set_meta(Db& db, const std::string& key, const std::string& value);

// Whether the index still wants a blob: it has a row, or a version names it. Prepared once for
// many digests, on a connection that holds the write lock.
class BlobRowProbe {
 public:
  explicit BlobRowProbe(Db& db);
  ~BlobRowProbe();
  BlobRowProbe(const BlobRowProbe&) = delete;
  BlobRowProbe& operator=(const BlobRowProbe&) = delete;
  Status wanted(const std::string& digest, bool& wanted);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Deletes blob rows, with a statement prepared once.
class BlobRemover {
 public:
  explicit BlobRemover(Db& db);
  ~BlobRemover();
  BlobRemover(const BlobRemover&) = delete;
  BlobRemover& operator=(const BlobRemover&) = delete;
  Status remove(const std::string& digest);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// ---------------------------------------------------------------- packed contents

// Where a packed content's chunks lie, read through statements prepared once on db; for a store
// to read by (Store::locate_with), on db's thread.
std::unique_ptr<ChunkLocator> db_chunk_locator(Db& db);

// Whether chunks are stored, by hash, with a statement prepared once.
class ChunkProbe {
 public:
  explicit ChunkProbe(Db& db);
  ~ChunkProbe();
  ChunkProbe(const ChunkProbe&) = delete;
  ChunkProbe& operator=(const ChunkProbe&) = delete;
  Status stored(const std::string& hash, bool& found);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// Writes the rows of new packs, their chunks and the lists of packed contents, inside the
// caller's write transaction, after the packs are durable under their names.
class PackRecorder {
 public:
  explicit PackRecorder(Db& db);
  ~PackRecorder();
  PackRecorder(const PackRecorder&) = delete;
  PackRecorder& operator=(const PackRecorder&) = delete;
  Status add_pack(const std::string& name, uint64_t size);
  // add_pack() for each pack, then add_chunk() for each chunk.
  Status add_packs(const std::vector<PackInfo>& packs, const std::vector<ChunkRef>& chunks);
  // The chunk's row, in a pack added before; a chunk stored already keeps the row it has.
  Status add_chunk(const ChunkRef& ref);
  Status chunk_stored(const std::string& hash, bool& found);
  // Whether the content has a list, and whether it has a blobs row.
  Status content_state(const std::string& digest, bool& packed, bool& has_row);
  // The content's list, unless it has one: every chunk must be stored.
  Status add_content(const ContentList& list);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// A loose content to pack: its digest, size, and a path that names it, for grouping.
struct LooseContent {
  std::string digest, path;
  int64_t size = 0;
};
// Every content with a blobs row, no list and a version naming it, sorted by path.
Status db_loose_contents(Db& db, std::vector<LooseContent>& out);
// Whether the content has a list.
Status db_content_packed(Db& db, const std::string& digest, bool& packed);

// One pack as the index sees it.
struct PackUsage {
  int64_t id = 0;
  std::string name;
  int64_t size = 0;
  int64_t chunks = 0, live_chunks = 0;
  int64_t bytes = 0, live_bytes = 0;  // raw bytes of its chunks, and of those a list names
};
Status db_pack_usage(Db& db, std::vector<PackUsage>& out);
// The chunks of a pack, where they lie; of those a list names only when live_only.
Status db_pack_chunks(Db& db, const std::string& pack, bool live_only, std::vector<ChunkRef>& out);
// Points the chunk at its new place, in a pack added before, provided it still lies in `from`;
// moved says whether it did.
Status db_move_chunk(Db& db, const std::string& from, const ChunkRef& to, bool& moved);
// Removes a pack's row and the rows of its chunks no list names; left: its chunks still named
// (the pack's row then stays).
Status db_remove_pack(Db& db, const std::string& pack, int64_t& left);
// The names of every pack row.
Status db_pack_names(Db& db, std::vector<std::string>& out);
// Every packed content's list, and the digests of those whose list names one of `chunks`.
Status db_contents_using(Db& db, const std::vector<std::string>& chunks,
                         std::vector<std::string>& out);
Status db_packed_contents(Db& db, std::vector<std::string>& out);
// Drops the content's list (its blobs row stays: the content is then loose, or missing).
Status db_drop_content_list(Db& db, const std::string& digest);
// In a write transaction: clears the self chunk, and the reference it held, of each content whose
// blobs row another program deleted (BlobRemover leaves nothing for this to do).
Status db_settle_unpacked(Db& db);
// Removes the rows of these chunks.
Status db_remove_chunks(Db& db, const std::vector<std::string>& hashes);

// ---------------------------------------------------------------- writers of versions

// Writes the rows of new versions, one at a time, through the triggers that keep the counts.
class VersionWriter {
 public:
  explicit VersionWriter(Db& db);
  ~VersionWriter();
  VersionWriter(const VersionWriter&) = delete;
  VersionWriter& operator=(const VersionWriter&) = delete;
  // The blob's row (when new) and the version's; id is the version's.
  Status add(const std::string& path, const std::string& digest, uint64_t size, int64_t when,
             const std::string& reason, const FileMeta& meta, int64_t& id);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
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
  explicit BatchWriter(Db& db, bool defer_counts = false);
  ~BatchWriter();
  BatchWriter(const BatchWriter&) = delete;
  BatchWriter& operator=(const BatchWriter&) = delete;
  // Whether the writer could be set up; every call fails with this when it could not.
  const Status& status() const;
  // The version's row. digest must stay as it is until the next settle(). blob_whole says that
  // the digest's blobs row was seen with its size under the write lock this transaction holds
  // (rows of blobs are never removed inside it), which spares looking for it again.
  Status add(const std::string& path, const std::string& digest, uint64_t size, int64_t when,
             const std::string& reason, const FileMeta& meta, bool blob_whole = false);
  // The blobs rows and reference counts of the rows added since the last call, so that the
  // digests held in memory stay few.
  Status settle();
  // settle(), then the counts of rows and blobs. The transaction must not commit without it.
  Status finish();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// ---------------------------------------------------------------- tree reads

// The prefix of the paths below dir: dir followed by "/" (unless it ends in one).
std::string tree_prefix(const std::string& dir);
// The first path that sorts after every path starting with prefix (prefix ends in "/").
std::string prefix_end(const std::string& prefix);
// The first path that sorts after p.
inline std::string after_path(const std::string& p) { return p + std::string(1, '\0'); }

// Reads the history of paths by their prefix with statements prepared once: what a tree held at
// a moment, and what a walk compares a directory with. Lookups answer false when nothing is
// found and when the index could not be read; status() tells the two apart, and once it is not
// ok every lookup answers false.
class TreeReader {
 public:
  explicit TreeReader(Db& db);
  ~TreeReader();
  TreeReader(const TreeReader&) = delete;
  TreeReader& operator=(const TreeReader&) = delete;
  const Status& status() const;

  // The smallest recorded path not below `from` (prefix itself when empty) that starts with
  // `prefix` (which ends in "/"); false when there is none. The path after p is found from
  // after_path(p).
  bool next_path(const std::string& prefix, const std::string& from, std::string& path);
  // The newest version of path recorded at or before `when` (seconds); false when none.
  bool newest(const std::string& path, int64_t when, RecordedFile& out);
  // Whether a removal of path recorded at or before `when` lies after version `id`.
  bool removed_after(const std::string& path, int64_t id, int64_t when);
  // The same, with the time of the first such removal.
  bool removed_after(const std::string& path, int64_t id, int64_t when, int64_t& at);
  // Whether anything was ever recorded under prefix.
  bool any_under(const std::string& prefix);
  // The version with this id, path included; false when there is none.
  bool version(int64_t id, RecordedFile& out);
  // Whether a removal of any path under prefix was ever recorded.
  bool any_removed_under(const std::string& prefix);
  // A scan of the versions of the paths under prefix that sort below `upper` (all of them when
  // upper is empty), the greatest path first and each path's newest version first. seek_before()
  // starts it, in one lookup; step() moves to the next version and gives its path, reading the
  // index by path alone; read() gives that version, path included, in one lookup by id. A scan
  // that need not see what follows seeks again.
  void seek_before(const std::string& prefix, const std::string& upper);
  bool step(std::string& path);
  void read(RecordedFile& out);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// ---------------------------------------------------------------- searches of history

// A path as find reports it: when it was first and last recorded or removed, and whether it is
// there now.
struct PathSpan {
  std::string path;
  int64_t first = 0;  // recording time of its first version, seconds
  int64_t last = 0;   // of its newest version, or of its removal when removed
  bool present = true;
};

// Every path recorded under prefix (every path of the index when prefix is empty), in the order
// of their bytes, in one pass down the index by path; each path that `wanted` accepts is told to
// `each` with its span, until `each` answers false.
Status db_each_path(Db& db, const std::string& prefix,
                    const std::function<bool(std::string_view path)>& wanted,
                    const std::function<bool(const PathSpan& span)>& each);

// The distinct contents the versions of the paths under prefix name (every path when empty).
Status db_digests_under(Db& db, const std::string& prefix, std::vector<std::string>& out);

// One change in the life of a path: a version, or a removal (digest empty) after the version
// `id`. Ordered as they happened: by id, a removal just after the version it follows.
struct PathEvent {
  int64_t id = 0;  // the version's id; for a removal, the version it follows
  int64_t time = 0;
  bool removal = false;
  std::string digest, reason;
  int64_t size = 0;
  int64_t scan = 0;  // the scan that found a removal; 0 for one found by watch
};

// The versions and removals of the paths under prefix (every path when empty), path by path in
// the order of their bytes, each path's events in order; `each` is told of every path once with
// all its events, until it answers false.
Status db_each_path_events(
    Db& db, const std::string& prefix,
    const std::function<bool(const std::string& path, const std::vector<PathEvent>& events)>& each);
// The same for one path.
Status db_path_events(Db& db, const std::string& path, std::vector<PathEvent>& out);

// The finished scans that were running at `when` (seconds): started at or before it, ended at or
// after it.
Status db_scans_spanning(Db& db, int64_t when, std::vector<ScanRow>& out);

// A removal of a path whose last content was `digest`, as a rename's first half.
struct RemovalOf {
  std::string path;
  int64_t at = 0;
  int64_t after_id = 0;
};
// The removals recorded by scan (or, when scan is 0, by watch) from `from` to `to` (seconds) of
// paths whose removed version named digest.
Status db_removals_of(Db& db, int64_t scan, int64_t from, int64_t to, const std::string& digest,
                      std::vector<RemovalOf>& out);

// The version with this id; found is false when there is none.
Status db_version(Db& db, int64_t id, RecordedFile& out, bool& found);

// ---------------------------------------------------------------- an index from elsewhere

// How much history an index holds: its rows of versions and of scans.
Status db_history_size(Db& db, int64_t& versions, int64_t& scans);

struct ImportWatch;
struct ImportOutcome;

// A copy of an index made elsewhere (a remote's), which nothing in it may control. It is read
// through a descriptor the caller keeps open, by a file system of its own that can only read
// those bytes: nothing of it is ever written, no journal beside it is looked for. Triggers and
// views are off and its schema's SQL untrusted, so that no read runs anything it holds; only the
// known columns of the known tables are read, from the tables themselves (never through an
// index of its own), and every row is checked before anything takes it.
class ForeignIndex {
 public:
  explicit ForeignIndex(int fd);
  ~ForeignIndex();
  ForeignIndex(const ForeignIndex&) = delete;
  ForeignIndex& operator=(const ForeignIndex&) = delete;

  // Opens it and checks it whole. Corrupt, in one line, for bytes SQLite finds damaged or cannot
  // read as a database; InvalidArgument for a schema newer than this build reads, or a table
  // kestrold needs that is missing or is not a plain table. Without check_whole, SQLite's check
  // of every page is left out: for what can still be read of a damaged one.
  Status open(bool check_whole = true);
  // What it holds beyond what kestrold makes ("trigger evil", "view v", "table extra", a
  // trigger of kestrold's name whose text is not kestrold's): never read, never run, never
  // copied.
  const std::vector<std::string>& foreign_objects() const;
  int schema_version() const;

  // How much history it holds: its rows of versions and of scans.
  Status history(int64_t& versions, int64_t& scans);
  // Whether db holds the newest version and the newest scan of this one as they are here (id,
  // path or root, content, times): true for an index that came from db's history or that db's
  // came from, and for one that holds neither.
  Status same_history(Db& db, bool& same);
  // The contents its versions and blobs rows name, each with its size (the blobs row's, or the
  // version's for a content without one); rows that fail their checks are left out.
  Status blobs(std::vector<BlobRow>& out);

 private:
  friend Status db_import(Db& db, ForeignIndex& from, const ImportWatch& watch, ImportOutcome& out);
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// What db_import tells as it goes: the rows it leaves out, as "<table> row <id>: <why>", and
// the versions it writes whose content is in `absent` (not in the store).
struct ImportWatch {
  const std::set<std::string>* absent = nullptr;
  std::function<void(const std::string& row)> refused;
  std::function<void(const std::string& path)> without_content;
  // Further writes of the caller's, inside the same transaction, last.
  std::function<Status()> also;
};
struct ImportOutcome {
  std::vector<std::string> roots;  // registered, in the order of their ids
  int64_t versions = 0, scans = 0, removals = 0;
};
// Replaces everything db holds (an index without versions) with the known columns of the known
// tables of `from`, each row checked (paths, digests, times, modes, sizes, names of rules and
// reasons), written by this module's own statements and counted by db's own triggers, in one
// write transaction: a run killed midway leaves db as it was. Ids are kept, so that removals
// still follow the versions they followed.
Status db_import(Db& db, ForeignIndex& from, const ImportWatch& watch, ImportOutcome& out);

}  // namespace kestrold
