// Root monitor: a depth-first walk of each root in directory order that records every regular
// file, never following a link into a directory, holding a bounded number of descriptors however
// deep the tree, and never recording anything inside kestrold's own home.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <unordered_map>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "index/index.h"
#include "record/record.h"
#include "record/refusal.h"

namespace kestrold {
namespace {

// Directories of the walk that keep a descriptor open at once; deeper ones get theirs back
// through ".." when the walk climbs to them again.
constexpr std::size_t kMaxOpenDirs = 32;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
  bool is(const struct stat& st) const { return valid && st.st_dev == dev && st.st_ino == ino; }
};

struct Entry {
  std::string name;
  unsigned char type;
};

// What the index knew of one name in a directory, and what the walk found there.
struct Known {
  RecordedFile file;
  bool present = false;      // its newest state is a version, not a removal
  bool has_subtree = false;  // paths below it were recorded
  bool seen_file = false;    // the walk found something other than a directory there
  bool seen_dir = false;     // the walk found a directory there
  bool ignored = false;
};

using KnownNames = std::unordered_map<std::string, Known>;

struct Frame {
  Fd fd;             // closed while the frame lies deep below the top of the walk
  std::string path;  // prefix for the entries' paths, ending in "/"
  FileId id;
  std::vector<Entry> entries;
  std::size_t next = 0;
  bool complete = true;  // every entry was listed and looked at
  KnownNames known;
};

// A file system that keeps only whole seconds shows it in every time of the file.
int64_t time_granularity_ns(const struct stat& st) {
  if (st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0) return 2'000'000'000;
  // File times come from the kernel's coarse clock, which lags the one the walk reads.
  return 100'000'000;
}

// Whether a file still is what a recording saw, so that its content need not be read again:
// the same file, size and times, and last changed well before that recording looked at it (a
// file changed within the same clock tick could have changed again unseen).
bool unchanged(const struct stat& st, const RecordedFile& r) {
  const FileMeta now = file_meta(st, 0);
  const FileMeta& was = r.meta;
  if (!was.known || now.dev != was.dev || now.ino != was.ino || st.st_size != r.size ||
      now.mtime_ns != was.mtime_ns || now.ctime_ns != was.ctime_ns)
    return false;
  const int64_t settled = was.seen_ns - time_granularity_ns(st);
  return was.mtime_ns < settled && was.ctime_ns < settled;
}

void throw_exhausted(int e, const std::string& path) {
  throw_if_exhausted(e, "cannot walk " + path);
}

// The entries of the open directory fd, read whole so that its descriptor may be closed while
// the walk is below it. False when it cannot be listed.
bool list_dir(int fd, const std::string& path, std::vector<Entry>& out, bool* complete) {
  int copy = ::dup(fd);
  if (copy < 0) {
    throw_exhausted(errno, path);
    return false;
  }
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    throw_exhausted(e, path);
    return false;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) throw_exhausted(e, path);
  *complete = e == 0;
  return true;
}

// Opens directory `name` below `at` for the walk: never through a link, and never kestrold's
// home. Invalid when it cannot be opened or is the home; running out of descriptors or memory
// is thrown.
Fd open_dir(int at, const char* name, const std::string& path, const FileId& home, FileId* id,
            int* err, int flags = kDirFlags) {
  *err = 0;
  Fd fd(::openat(at, name, flags));
  if (!fd.ok()) {
    *err = errno;
    throw_exhausted(errno, path);
    return Fd();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    *err = errno;
    return Fd();
  }
  if (home.is(st)) return Fd();
  *id = {st.st_dev, st.st_ino, true};
  return fd;
}

// True when the directory open as fd is the home or lies below it.
bool inside_home(int fd, const FileId& home, const std::string& root) {
  if (!home.valid) return false;
  Fd cur(::dup(fd));
  if (!cur.ok()) throw_exhausted(errno, root);
  for (;;) {
    struct stat st;
    if (!cur.ok() || ::fstat(cur.get(), &st) != 0) return false;
    if (home.is(st)) return true;
    Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Out of descriptors nothing is known: the root could be inside the home.
    if (!up.ok()) throw_exhausted(errno, root);
    struct stat ust;
    if (!up.ok() || ::fstat(up.get(), &ust) != 0) return false;
    if (ust.st_dev == st.st_dev && ust.st_ino == st.st_ino) return false;  // the top
    cur = std::move(up);
  }
}

struct Walk {
  IngestBatch& batch;
  const Config& cfg;
  const FileId& home;
  const WalkProgress& progress;
  const WalkOptions& options;
  Db& lookups;  // the connection reader asks through
  TreeReader& reader;
  // Set for a survey: files are handed to it instead of being recorded, and nothing is compared.
  const std::function<void(const std::string& path)>* on_file = nullptr;
  int64_t files = 0;
  uint64_t bytes = 0;
  std::vector<SkippedFile> skipped_dirs = {};  // of the root being walked
};

// The words for a count of what a walk passed over for one reason.
std::string skip_phrase(const Config& cfg, const std::string& reason, bool dirs, int64_t n) {
  const std::string count = std::to_string(n) + " ";
  if (dirs)
    return count + (n == 1 ? "directory" : "directories") + " that could not be opened (" + reason +
           ")";
  const std::string files = count + (n == 1 ? "file " : "files ");
  if (reason == kLargerThanLimit)
    return files + reason + " (" + std::to_string(cfg.max_file_bytes) + ")";
  if (reason == kChangedWhileRead) return files + reason;
  return files + "that could not be read (" + reason + ")";
}

// What a walk passed over, told once per reason with its count, first path and how many more.
void tell_skipped(const Config& cfg, const std::vector<SkippedFile>& files,
                  const std::vector<SkippedFile>& dirs, WalkOutcome& out) {
  struct Tally {
    std::string first;
    int64_t n = 0;
  };
  for (const auto* list : {&files, &dirs}) {
    std::vector<std::string> order;
    std::map<std::string, Tally> by_reason;
    for (const SkippedFile& f : *list) {
      Tally& t = by_reason[f.reason];
      if (t.n++ == 0) {
        t.first = f.path;
        order.push_back(f.reason);
      }
    }
    for (const std::string& reason : order) {
      const Tally& t = by_reason[reason];
      std::string line = skip_phrase(cfg, reason, list == &dirs, t.n) + ": " + quote_path(t.first);
      if (t.n > 1) line += " and " + std::to_string(t.n - 1) + " more";
      out.skipped_lines.push_back(std::move(line));
      out.skipped += t.n;
    }
  }
}

// Entries looked at between two questions to options.stop: asking costs a system call.
constexpr int kStopCheckEvery = 256;

// Older versions of one path that reading a directory steps over before it seeks past the rest:
// a path recorded a few times costs a few steps, one with a long history one lookup more.
constexpr int kOlderStepsBeforeSeek = 4;

// What the index holds directly below directory prefix dir, in one pass down its paths: each
// name's newest version is the first row of its name, and a subdirectory is passed over in one
// lookup once a row tells it is there.
Status read_known(Db& db, TreeReader& reader, const std::string& dir, KnownNames& known) {
  known.clear();
  ReadTxn txn(db);
  const bool removals = reader.any_removed_under(dir);
  std::string path, last;
  int older = 0;
  reader.seek_before(dir, "");
  while (reader.step(path)) {
    const std::size_t slash = path.find('/', dir.size());
    if (slash != std::string::npos) {
      std::string child = path.substr(dir.size(), slash - dir.size());
      known[child].has_subtree = true;
      reader.seek_before(dir, dir + child + "/");  // below the child's paths, above the child
      continue;
    }
    if (path == last) {
      if (++older == kOlderStepsBeforeSeek) reader.seek_before(dir, path);
      continue;
    }
    last = path;
    older = 0;
    Known& k = known[path.substr(dir.size())];
    reader.read(k.file);
    k.present = !removals || !reader.removed_after(path, k.file.id, INT64_MAX);
  }
  return reader.status();
}

// Whether a pattern passes over path, or a directory on the way to it from top (which ends in
// "/"): a walk never looks there, so it cannot know that anything there is gone.
bool ignored_below(const Config& cfg, const std::string& top, const std::string& path) {
  if (cfg.ignore_patterns.empty()) return false;
  for (std::size_t at = top.size(); at < path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (walk_skips(cfg, path.substr(0, slash), path.substr(at, slash - at))) return true;
    at = slash + 1;
  }
  return false;
}

// Every path below prefix whose newest state is present: all of them are gone with the
// directory that held them, but for those the patterns pass over.
void removed_below(TreeReader& reader, const Config& cfg, const std::string& prefix,
                   std::vector<Removal>& out) {
  std::string from = prefix, p;
  while (reader.next_path(prefix, from, p)) {
    RecordedFile r;
    if (!ignored_below(cfg, prefix, p) && reader.newest(p, INT64_MAX, r) &&
        !reader.removed_after(p, r.id, INT64_MAX))
      out.push_back({p, r.id});
    from = after_path(p);
  }
}

// Once a directory has been looked at whole: what the index had there that the walk did not find.
// A name the patterns pass over is never gone, whether or not it is still there.
void compare_done(const Frame& f, const Config& cfg, std::vector<Removal>& removals,
                  std::vector<std::string>& gone_dirs) {
  if (!f.complete) return;
  for (const auto& [name, k] : f.known) {
    if (k.ignored || walk_skips(cfg, f.path + name, name)) continue;
    if (k.present && !k.seen_file) removals.push_back({f.path + name, k.file.id});
    if (k.has_subtree && !k.seen_dir) gone_dirs.push_back(f.path + name + "/");
  }
}

// Gives the frame below the top its descriptor back, through ".." of the top's, and checks that
// it is still the directory that was listed; false when it was moved away meanwhile.
bool reopen_parent(Frame& parent, const Frame& child) {
  if (parent.fd.ok()) return true;
  Fd up(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up.ok()) {
    throw_exhausted(errno, parent.path);
    return false;
  }
  struct stat st;
  if (::fstat(up.get(), &st) != 0 || !parent.id.is(st)) return false;
  parent.fd = std::move(up);
  return true;
}

Status walk(Walk& w, const std::string& root, Db& db, WalkOutcome& out) {
  out = WalkOutcome();
  out.root = root;
  const bool survey = w.on_file != nullptr;
  ScanRow scan;
  scan.root = root;
  scan.started_ns = now_ns();
  if (!survey) {
    Status s = db_begin_scan(db, root, scan.started_ns, scan.id);
    if (!s.ok()) return s;
  }
  out.scan = scan.id;
  std::vector<Frame> stack;
  const std::string top_path = root.empty() || root.back() == '/' ? root : root + "/";
  // A root with no history has nothing to compare with: its walk records, and looks up nothing.
  const bool compare = !survey && w.reader.any_under(top_path);
  if (!w.reader.status().ok()) return w.reader.status();
  std::vector<Removal> removals;
  std::vector<std::string> gone_dirs;
  w.skipped_dirs.clear();
  // What was passed over, once every file handed to the batch is accounted for.
  auto count_skipped = [&] {
    tell_skipped(w.cfg, w.batch.take_skipped(), w.skipped_dirs, out);
    scan.skipped = out.skipped;
  };
  auto unfinished = [&](const std::string& why) {
    out.why = why;
    scan.ended_ns = now_ns();
    if (!survey) count_skipped();
    return survey ? Status::Ok() : db_finish_scan(db, scan, {});
  };
  int until_stop_check = kStopCheckEvery;
  {
    Frame top;
    struct stat st;
    // The root is taken as typed, through a link if it is one; nothing below it is.
    top.fd = Fd(::openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.fd.ok()) {
      int e = errno;
      throw_exhausted(e, root);
      return unfinished(e == ENOTDIR ? "not a directory" : refusal_text(e));
    }
    if (::fstat(top.fd.get(), &st) != 0) return unfinished(std::strerror(errno));
    top.id = {st.st_dev, st.st_ino, true};
    if (inside_home(top.fd.get(), w.home, root))
      return unfinished("it lies inside kestrold's home");
    top.path = top_path;
    if (w.options.on_dir) w.options.on_dir(top.fd.get(), top.path);
    if (!list_dir(top.fd.get(), root, top.entries, &top.complete))
      return unfinished(refusal_text(errno));
    if (compare) {
      Status s = read_known(w.lookups, w.reader, top.path, top.known);
      if (!s.ok()) return s;
    }
    stack.push_back(std::move(top));
  }
  out.opened = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      Frame done = std::move(stack.back());
      stack.pop_back();
      compare_done(done, w.cfg, removals, gone_dirs);
      if (!stack.empty() && !reopen_parent(stack.back(), done)) {
        stack.back().next = stack.back().entries.size();  // moved away: the rest is passed over
        stack.back().complete = false;
      }
      continue;
    }
    if (w.options.stop && --until_stop_check == 0) {
      until_stop_check = kStopCheckEvery;
      if (w.options.stop()) {
        Status s = w.batch.flush();
        if (!s.ok()) return s;
        return unfinished("stopped");
      }
    }
    const Entry& e = f.entries[f.next++];
    std::string path = f.path + e.name;
    Known* k = nullptr;
    if (compare) k = &f.known[e.name];
    if (!w.cfg.ignore_patterns.empty() && walk_skips(w.cfg, path, e.name)) {
      if (k) k->ignored = true;
      continue;
    }
    const int dir_fd = f.fd.get();
    unsigned char type = e.type;
    struct stat st;
    bool have_stat = false;
    if (type == DT_UNKNOWN) {
      // Some file systems report no types: look at the entry itself first, so that a link to a
      // directory is never entered (a link to an ancestor would walk forever).
      if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (k) k->seen_file = k->seen_dir = true;  // not known to be gone
        continue;
      }
      type = S_ISLNK(st.st_mode)   ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
                                   : DT_UNKNOWN;
      have_stat = type == DT_REG || type == DT_LNK;
    }
    if (type == DT_LNK) {
      // A link is recorded as a link, whatever it leads to: it is never followed.
      if (!have_stat && ::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (k) k->seen_file = true;  // gone since it was listed
        continue;
      }
      have_stat = true;
      if (!S_ISLNK(st.st_mode)) {  // replaced since it was listed: the next walk looks again
        if (k) k->seen_file = k->seen_dir = true;
        continue;
      }
    }
    const bool link = type == DT_LNK;
    if ((type == DT_REG || link) && survey) {
      (*w.on_file)(path);
    } else if (type == DT_REG || link) {
      if (k) k->seen_file = true;
      bool recorded = false;
      uint64_t size = 0;
      if (k && k->present && k->file.meta.known && !have_stat)
        have_stat = ::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      const bool same_type = have_stat && (link ? S_ISLNK(st.st_mode) : S_ISREG(st.st_mode)) && k &&
                             k->file.meta.is_link() == link;
      if (k && k->present && k->file.meta.known && same_type && unchanged(st, k->file)) {
        size = static_cast<uint64_t>(k->file.size);
        if (!w.options.changes_only) {
          Status s =
              w.batch.add_known(path, k->file.digest, size, file_meta(st, now_ns()), "monitor");
          if (!s.ok()) return s;
        }
        recorded = true;
      }
      // Content the same as the newest version's records no row, unless its type or mode
      // changed: a mode is part of what is given back.
      const bool same_mode =
          !k || !k->file.meta.known || (same_type && file_meta(st, 0).mode == k->file.meta.mode);
      const std::string* same =
          w.options.changes_only && k && k->present && same_mode ? &k->file.digest : nullptr;
      if (!recorded) {
        Status s =
            link ? w.batch.add_link(path, "monitor", dir_fd, e.name.c_str(), st, same, recorded)
                 : w.batch.add_file_async(w.cfg, path, "monitor", dir_fd, e.name.c_str(), same,
                                          recorded);
        if (!s.ok()) return s;
        size = w.batch.last_size();
      }
      if (recorded) {
        ++w.files;
        ++out.files;
        w.bytes += size;
        out.bytes += size;
        if (w.progress) w.progress(root, w.files, w.bytes);
      }
    } else if (type == DT_DIR) {
      if (k) k->seen_dir = true;
      Frame sub;
      // O_NOFOLLOW: a directory swapped for a link since it was listed is not entered.
      int err = 0;
      sub.fd = open_dir(dir_fd, e.name.c_str(), path, w.home, &sub.id, &err);
      // Gone since it was listed, or a link now: nothing there to record.
      auto passed_over = [&](int e) {
        if (e != 0 && e != ENOENT && e != ELOOP && e != ENOTDIR)
          w.skipped_dirs.push_back({path, refusal_text(e)});
      };
      if (!sub.fd.ok()) {
        passed_over(err);
        continue;
      }
      sub.path = path + "/";
      if (w.options.on_dir) w.options.on_dir(sub.fd.get(), sub.path);
      if (!list_dir(sub.fd.get(), path, sub.entries, &sub.complete)) {
        passed_over(errno);
        continue;
      }
      if (compare) {
        Status s = read_known(w.lookups, w.reader, sub.path, sub.known);
        if (!s.ok()) return s;
      }
      stack.push_back(std::move(sub));
      if (stack.size() > kMaxOpenDirs) stack[stack.size() - kMaxOpenDirs - 1].fd = Fd();
    } else if (k) {
      k->seen_file = true;
    }
  }
  Status s = w.batch.flush();
  if (!s.ok()) return s;
  if (survey) {
    out.finished = true;
    return Status::Ok();
  }
  count_skipped();
  {
    ReadTxn txn(w.lookups);
    for (const std::string& dir : gone_dirs) removed_below(w.reader, w.cfg, dir, removals);
  }
  if (!w.reader.status().ok()) return w.reader.status();
  scan.ended_ns = now_ns();
  scan.files = out.files;
  scan.bytes = static_cast<int64_t>(out.bytes);
  scan.removed = static_cast<int64_t>(removals.size());
  scan.finished = true;
  s = db_finish_scan(db, scan, removals);
  if (!s.ok()) return s;
  out.removed = scan.removed;
  out.finished = true;
  return Status::Ok();
}

}  // namespace

namespace {

FileId home_of(const Config& cfg) {
  struct stat st;
  if (!cfg.home.empty() && ::stat(cfg.home.c_str(), &st) == 0) return {st.st_dev, st.st_ino, true};
  return {};
}

}  // namespace

Status monitor_roots(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                     std::vector<WalkOutcome>& outcomes, const WalkProgress& progress,
                     const WalkOptions& options) {
  outcomes.clear();
  const FileId home = home_of(cfg);
  // The walk's lookups go through a connection of their own, so that the rows of unchanged files
  // can be written through db meanwhile.
  std::unique_ptr<Db> second;
  Status s = db_another_connection(db, second);
  if (!s.ok()) return s;
  Db& lookups = second ? *second : db;
  IngestBatch batch(db, store, /*background=*/second != nullptr);
  TreeReader reader(lookups);
  Walk w{batch, cfg, home, progress, options, lookups, reader};
  for (const auto& root : roots) {
    outcomes.emplace_back();
    s = walk(w, root, db, outcomes.back());
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status survey_tree(Db& db, Store& store, const Config& cfg, const std::string& dir,
                   const WalkOptions& options,
                   const std::function<void(const std::string& path)>& on_file,
                   WalkOutcome& outcome) {
  const FileId home = home_of(cfg);
  IngestBatch batch(db, store);
  TreeReader reader(db);
  const WalkProgress no_progress;
  Walk w{batch, cfg, home, no_progress, options, db, reader, &on_file};
  return walk(w, dir, db, outcome);
}

void monitor_once(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  const WalkProgress& progress) {
  std::vector<WalkOutcome> outcomes;
  Status s = monitor_roots(db, store, cfg, roots, outcomes, progress);
  if (!s.ok()) throw_status(s);
}

void monitor_poll(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  int count) {
  for (int i = 0; i < count; ++i) monitor_once(db, store, cfg, roots);
}

}  // namespace kestrold
