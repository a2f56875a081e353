// Recording: one content or file as a version, many files in batches with batched durability, the
// walk of registered roots, continuous capture with inotify, the ignore rules, and the lock an
// `add` holds against a running watch. record uses index, store, config and base.
//
// Invariants: a version's blob is durable under its final name before the row that names it
// commits (data, sync, name, sync, commit); a walk records every regular file it can read under
// its root, never follows a link into a directory, never enters kestrold's own home, and keeps
// each walk as a scan that is finished only when every entry under the root was looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "config/config.h"
#include "index/index.h"
#include "store/store.h"

namespace kestrold {

// ---------------------------------------------------------------- one content, one file

// Records one content under a path in one transaction: the blob, a versions row stamped with the
// recording time (seconds since the epoch) and, for new content, a blobs row. id: the version's.
Status ingest_content(Db& db, Store& store, const std::string& path, const std::string& content,
                      const std::string& reason, const FileMeta& meta, int64_t& id);
// The same without what a file showed of itself: the new version's id, or 0 when the row could
// not be written; throws std::runtime_error when the blob cannot be written.
int64_t ingest_bytes(Db& db, Store& store, const std::string& path, const std::string& content,
                     const std::string& reason);

// Reads a regular file (refusing anything over max_file_bytes without reading it whole) and
// records it. A file that is not recorded for a reason of its own is no failure: refused then
// says why ("not found", "permission denied", "not a regular file", "larger than
// max_file_bytes", or the system's words) and id stays 0. Running out of descriptors or memory is
// thrown.
Status ingest_path(Db& db, Store& store, const Config& cfg, const std::string& path,
                   const std::string& reason, int64_t& id, std::string& refused);
// The same with the result in one number: the id, -1 when the file was refused (the reason to
// *why), 0 when the row could not be written; throws when the blob cannot be written.
int64_t ingest_file(Db& db, Store& store, const Config& cfg, const std::string& path,
                    const std::string& reason, std::string* why = nullptr);

// Plain byte copy of one file over an existing destination; false with the reason otherwise.
bool snapshot_sqlite(const std::string& src, const std::string& dst, std::string& err);

// ---------------------------------------------------------------- batches

// A file a batch did not record for a reason of its own ("larger than max_file_bytes",
// "permission denied", "changed while being read", ...): not for being no regular file, nor for
// being gone before it was opened.
struct SkippedFile {
  std::string path, reason;
};

// Records many files with batched durability and one transaction per batch. Rows added are
// committed by flush() and by nothing else, unless the batch works in the background; the
// destructor discards what was not committed. A batch that fails to commit keeps its rows for
// the next flush(); a failure of a reader or of the commit thread stays, and every later call
// returns it.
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

  // Reads and stages one file; added is false when it was refused (not openable, not regular,
  // too large). With dir_fd >= 0, name is opened relative to that directory and path is only
  // what is recorded. With same, content whose digest is *same is read but records no row (and
  // counts as added).
  Status add_file(const Config& cfg, const std::string& path, const std::string& reason, int dir_fd,
                  const char* name, const std::string* same, bool& added);
  Status add_file(const Config& cfg, const std::string& path, const std::string& reason,
                  bool& added) {
    return add_file(cfg, path, reason, -1, nullptr, nullptr, added);
  }
  // The same, but the file's read, hash and blob write happen on reader threads while the caller
  // goes on; its row keeps its place. added is false when the file was refused at its open (not
  // openable, not regular, too large); a read that fails later drops the row.
  Status add_file_async(const Config& cfg, const std::string& path, const std::string& reason,
                        int dir_fd, const char* name, const std::string* same, bool& added);
  // Records the symbolic link `name` in dir_fd, whose lstat is st, as a version of path: its
  // target text is the content, never followed. added and same as for add_file.
  Status add_link(const std::string& path, const std::string& reason, int dir_fd, const char* name,
                  const struct stat& st, const std::string* same, bool& added);
  // Records a version of content already stored, seen unchanged without reading it again.
  Status add_known(const std::string& path, const std::string& digest, uint64_t size,
                   const FileMeta& meta, const std::string& reason);
  // Commits what was added; committed: the versions committed since the last flush().
  Status flush(int64_t& committed);
  Status flush() {
    int64_t ignored;
    return flush(ignored);
  }
  int64_t recorded() const;
  uint64_t last_size() const;  // of the file an add read or looked at last
  // The files refused since the last call, in the order met; every file added before a flush()
  // is accounted for once it returns.
  std::vector<SkippedFile> take_skipped();

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

// ---------------------------------------------------------------- walks

// Told, after each file a walk has read, the root being walked and the files and bytes read so far.
using WalkProgress = std::function<void(const std::string& root, int64_t files, uint64_t bytes)>;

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
  // Files and directories below the root it could not record or enter, and one line per reason
  // with their count, first path and how many more ("3 files larger than max_file_bytes
  // (10485760): photos/a.mp4 and 2 more").
  int64_t skipped = 0;
  std::vector<std::string> skipped_lines;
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

// Walks each root depth first in directory order and records every regular file with the reason
// "monitor", telling what became of each root. Entries that cannot be read are passed over. A
// failed write to the store or the index fails the walk; running out of descriptors or memory is
// thrown: a walk never passes over files silently for want of resources.
Status monitor_roots(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                     std::vector<WalkOutcome>& outcomes, const WalkProgress& progress = {},
                     const WalkOptions& options = {});
// monitor_roots without its outcomes; a failure is thrown as std::runtime_error.
void monitor_once(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  const WalkProgress& progress = {});
void monitor_poll(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  int count);
// Walks dir as a scan would (the same links, ignore rules and home), recording nothing: every
// regular file it would record goes to on_file instead, and no scan is kept.
Status survey_tree(Db& db, Store& store, const Config& cfg, const std::string& dir,
                   const WalkOptions& options,
                   const std::function<void(const std::string& path)>& on_file,
                   WalkOutcome& outcome);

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
// roots are walked again. Rows are committed at least once a second. Returns on SIGINT or
// SIGTERM (blocked while it runs) after committing what it has seen; fails as a walk fails, or
// when what was seen cannot be committed before it stops.
// Moves loose contents that versions name into packs, in path order, in groups that each commit
// once their packs are durable in place; a loose file is removed only after that commit. With
// min_age_seconds, loose files younger than that are left. packed: the contents packed.
Status pack_loose(Db& db, Store& store, int64_t min_age_seconds, int64_t& packed);

Status watch_roots(Db& db, Store& store, const Config& cfg, const WatchReport& report);

// ---------------------------------------------------------------- ignore rules

// Whether an ignore pattern matches the entry `name`, at `path`: such an entry is not recorded,
// and a directory so matched is not entered. Patterns are shell wildcards matched against the
// whole path and against the name.
bool walk_skips(const Config& cfg, const std::string& path, const std::string& name);
// Substring and wildcard checks of a path against a list of patterns.
bool should_ignore(const std::string& path, const std::vector<std::string>& patterns);
bool match_glob(const std::string& pattern, const std::string& text);
bool should_ignore_glob(const std::string& path, const std::vector<std::string>& patterns);

}  // namespace kestrold
