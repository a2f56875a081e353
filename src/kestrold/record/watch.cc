// Continuous capture: the watcher that scans every registered root once, then records each change
// inotify reports (debounced per file, committed in batches), rescans where the kernel could not
// keep up or could not watch, and ends on SIGINT or SIGTERM after committing what it has seen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "base/fd.h"
#include "base/files.h"
#include "base/text.h"
#include "base/time.h"
#include "index/index.h"
#include "record/record.h"

namespace kestrold {
namespace {

using Clock = std::chrono::steady_clock;

// A file is recorded once nothing has happened to it for this long, so that a burst of saves
// gives one version; one written without a pause still gets a version every kMaxDelay.
constexpr auto kQuiet = std::chrono::seconds(1);
constexpr auto kMaxDelay = std::chrono::seconds(10);
// Files due within this much of each other are recorded in one wake-up.
constexpr auto kSlack = std::chrono::milliseconds(50);
// What has been recorded is committed at the latest this long after the first uncommitted row.
constexpr auto kCommitEvery = std::chrono::milliseconds(200);
// How often the registered roots are read again, to pick up add and remove of other runs.
constexpr auto kRootsEvery = std::chrono::seconds(2);
// When idle, loose contents older than kLooseAge are packed: soon after the start, then at most
// this often.
constexpr auto kPackFirst = std::chrono::seconds(5);
constexpr auto kPackEvery = std::chrono::minutes(15);
constexpr int64_t kLooseAgeSeconds = 3600;
// A failed commit (the index locked too long by another run, say) is tried again after this.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// On a full disk recording waits this long before its first retry, twice as long before each
// next one, up to the longest wait.
constexpr auto kFirstSpaceWait = std::chrono::seconds(1);
constexpr auto kLongestSpaceWait = std::chrono::seconds(60);

// IN_MODIFY: a file written through a descriptor that stays open is never closed; IN_ATTRIB: a
// change of mode is a change; IN_CREATE: a file linked into place (an unnamed file, a hard link)
// is neither written nor closed under its name.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO |
                                IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::size_t kEventBuffer = 64 * 1024;

Clock::duration seconds_setting(int64_t s) { return std::chrono::seconds(std::max<int64_t>(s, 1)); }

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
};

// One watched directory as one root names it.
struct Naming {
  std::string root, prefix;  // prefix: the directory's path followed by "/"
};

struct WatchedDir {
  DirId id;
  std::vector<Naming> names;  // more than one when registered roots overlap
};

struct RootState {
  bool watched = false;  // its top directory is watched
  bool missing = false;  // some directory below it could not be watched
  Clock::time_point next_rescan;
  DirId top;  // the directory its path named when it was last walked
  bool have_top = false;
  bool lost = false;  // its top directory went away or elsewhere since
};

// Whether a failure is the disk (or the user's quota) being full, which passes once space is
// freed: recording then waits instead of ending the run.
bool out_of_space(const Status& s) {
  return s.err_no() == ENOSPC || s.err_no() == EDQUOT ||
         s.message().find("disk is full") != std::string::npos;
}

// A file with changes not yet recorded.
struct Pending {
  std::string root, prefix, name;
  Clock::time_point first, last;
};

class Watcher {
 public:
  Watcher(Db& db, Store& store, const Config& cfg, const WatchReport& report)
      : db_(db), store_(store), cfg_(cfg), report_(report), reader_(db), batch_(db, store) {
    inotify_ = Fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  }

  Status run() {
    if (!inotify_.ok()) return errno_status("cannot start inotify");
    if (!signals_.status().ok()) return signals_.status();
    store_.sweep_temporaries();
    const auto start = Clock::now();
    next_roots_ = start + kRootsEvery;
    next_full_ = start + seconds_setting(cfg_.full_rescan_seconds);
    next_pack_ = start + kPackFirst;
    std::vector<RootRow> rows;
    Status s = db_roots(db_, rows);
    if (!s.ok()) return s;
    std::vector<std::string> roots;
    for (const RootRow& r : rows) roots.push_back(r.path);
    for (const std::string& r : roots) roots_[r];
    s = scan(roots);
    if (!s.ok()) return s;
    if (stopping_) return finish();
    if (report_.watching) report_.watching(roots_.size());
    while (!stopping_) {
      pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      int n = ::poll(fds, 2, timeout_ms());
      if (n < 0 && errno != EINTR) return errno_status("cannot wait for events");
      if (n > 0 && (fds[1].revents & POLLIN) && signals_.received()) break;
      if (n > 0 && (fds[0].revents & POLLIN)) s = read_events();
      Clock::time_point now = Clock::now();
      if (s.ok() && overflowed_) {
        overflowed_ = false;
        s = scan(root_list());
        now = Clock::now();
      }
      if (s.ok()) s = record_due(now, false);
      // Nothing more due soon: waiting would only delay what was recorded.
      const bool lull = due_.empty() || due_.begin()->first > now + kCommitEvery;
      if (s.ok() && uncommitted_ && (now >= commit_at_ || lull)) commit();
      if (s.ok() && now >= next_roots_) s = check_roots(now);
      if (s.ok() && now >= next_full_) {
        next_full_ = now + seconds_setting(cfg_.full_rescan_seconds);
        s = scan(root_list());
      } else if (s.ok()) {
        s = rescan_missing(now);
      }
      if (s.ok() && now >= next_pack_) pack_when_idle(now);
      if (!s.ok()) return s;
    }
    return finish();
  }

 private:
  // Records what is still waiting for its quiet second, and commits.
  Status finish() {
    Status s = record_due(Clock::now(), true);
    if (!s.ok()) return s;
    commit();
    if (!gone_.empty() || uncommitted_)
      return Status::IOError("cannot commit what was seen before stopping: " + last_failure_);
    return Status::Ok();
  }

  std::vector<std::string> root_list() const {
    std::vector<std::string> out;
    for (const auto& [root, state] : roots_) out.push_back(root);
    return out;
  }

  void tell_once(const std::string& what) {
    if (told_.insert(what).second && report_.warn) report_.warn(what);
  }

  // Packs what has stayed loose for an hour, once nothing waits to be recorded or committed; a
  // failure is told once and tried again later.
  void pack_when_idle(Clock::time_point now) {
    if (!due_.empty() || !pending_.empty() || uncommitted_) return;
    next_pack_ = now + kPackEvery;
    int64_t packed = 0;
    if (Status s = pack_loose(db_, store_, kLooseAgeSeconds, packed); !s.ok())
      tell_once("cannot pack: " + s.message());
  }

  int timeout_ms() const {
    const auto now = Clock::now();
    Clock::time_point next = std::min({next_roots_, next_full_, next_pack_});
    // While the disk is full, what is due waits for the next try.
    if (!due_.empty()) next = std::min(next, std::max(due_.begin()->first, space_retry_at_));
    if (uncommitted_) next = std::min(next, commit_at_);
    for (const auto& [root, s] : roots_)
      if (!s.watched || s.missing) next = std::min(next, s.next_rescan);
    if (next <= now) return 0;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return static_cast<int>(std::min<int64_t>(ms, INT32_MAX));
  }

  bool stop_requested() {
    if (!stopping_ && signals_.received()) stopping_ = true;
    return stopping_;
  }

  // ------------------------------------------------------------ watches

  void watch_dir(const std::string& root, int fd, const std::string& prefix) {
    // Through the descriptor: the directory the walk opened, whatever its path leads to now.
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    int wd = ::inotify_add_watch(inotify_.get(), proc, kWatchMask);
    if (wd < 0 && errno == ENOENT) {  // no /proc mounted
      std::string path = prefix.size() > 1 ? prefix.substr(0, prefix.size() - 1) : prefix;
      wd = ::inotify_add_watch(inotify_.get(), path.c_str(), kWatchMask | IN_DONT_FOLLOW);
    }
    if (wd < 0) {
      if (errno == ENOSPC || errno == ENOMEM) {
        roots_[root].missing = true;
        tell_once(
            "cannot watch every directory (the limit of inotify watches is reached): such roots "
            "are walked again every " +
            std::to_string(cfg_.rescan_seconds) +
            " s instead; raise fs.inotify.max_user_watches (sysctl) to watch them all");
      }
      return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return;
    WatchedDir& d = dirs_[wd];
    d.id = {st.st_dev, st.st_ino};
    bool known = false;
    for (Naming& n : d.names) {
      if (n.root != root) continue;
      // The same root naming it otherwise: it was moved without this run seeing it.
      if (n.prefix != prefix) {
        forget_prefix(n.prefix, wd);
        n.prefix = prefix;
      }
      known = true;
    }
    if (!known) d.names.push_back({root, prefix});
    by_prefix_[prefix] = wd;
  }

  void forget_prefix(const std::string& prefix, int wd) {
    auto it = by_prefix_.find(prefix);
    if (it != by_prefix_.end() && it->second == wd) by_prefix_.erase(it);
  }

  // Drops the namings that `drop` picks; a directory no root names any longer is not watched.
  template <typename Pred>
  void unwatch(int wd, Pred drop) {
    auto it = dirs_.find(wd);
    if (it == dirs_.end()) return;
    auto& names = it->second.names;
    for (auto n = names.begin(); n != names.end();) {
      if (drop(*n)) {
        forget_prefix(n->prefix, wd);
        n = names.erase(n);
      } else {
        ++n;
      }
    }
    if (names.empty()) {
      ::inotify_rm_watch(inotify_.get(), wd);
      dirs_.erase(it);
    }
  }

  // Every directory at prefix or below it, as any root names it.
  void unwatch_below(const std::string& prefix) {
    std::vector<int> wds;
    for (auto it = by_prefix_.lower_bound(prefix);
         it != by_prefix_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
      wds.push_back(it->second);
    for (int wd : wds)
      unwatch(wd, [&](const Naming& n) { return n.prefix.compare(0, prefix.size(), prefix) == 0; });
  }

  void unwatch_root(const std::string& root) {
    std::vector<int> wds;
    for (const auto& [wd, d] : dirs_) wds.push_back(wd);
    for (int wd : wds) unwatch(wd, [&](const Naming& n) { return n.root == root; });
  }

  // ------------------------------------------------------------ walks

  WalkOptions walk_options(const std::string& root) {
    WalkOptions o;
    o.changes_only = true;
    o.on_dir = [this, root](int fd, const std::string& prefix) { watch_dir(root, fd, prefix); };
    o.stop = [this] { return stop_requested(); };
    return o;
  }

  // Walks roots as scans, watching every directory they enter.
  Status scan(const std::vector<std::string>& roots) {
    commit();  // what was seen before the walk stays before it
    const auto now = Clock::now();
    for (const std::string& root : roots) {
      if (stopping_) return Status::Ok();
      RootState& s = roots_[root];
      s.missing = false;
      s.next_rescan = now + seconds_setting(cfg_.rescan_seconds);
      std::vector<WalkOutcome> out;
      s.have_top = resolve(root, s.top);
      s.lost = false;
      Status walked = monitor_roots(db_, store_, cfg_, {root}, out, {}, walk_options(root));
      if (!walked.ok() && out_of_space(walked)) {
        // Walked again once there may be space: what it would have recorded is still there.
        wait_for_space();
        s.watched = false;
        s.next_rescan = space_retry_at_;
        continue;
      }
      if (!walked.ok()) return walked;
      for (const WalkOutcome& o : out)
        for (const std::string& line : o.skipped_lines)
          if (report_.warn) report_.warn(line);
      s.watched = !out.empty() && out[0].opened;
      if (!s.watched)
        tell_once(root + ": not watched: " + (out.empty() ? std::string("no walk") : out[0].why));
    }
    return Status::Ok();
  }

  // The directory a root's path names now; false when it names none.
  static bool resolve(const std::string& root, DirId& id) {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    id = {st.st_dev, st.st_ino};
    return true;
  }

  // Roots whose path names another directory than the one walked (moved away and back,
  // replaced by a copy), or one again after naming none: their watches name what is no longer
  // there, and the directory there now is walked at once.
  Status rescan_replaced() {
    std::vector<std::string> due;
    for (auto& [root, s] : roots_) {
      DirId now;
      const bool there = resolve(root, now);
      if (!there) {
        s.have_top = false;  // looked at again once it names a directory
        continue;
      }
      if (s.have_top && now.dev == s.top.dev && now.ino == s.top.ino && !s.lost) continue;
      unwatch_root(root);
      due.push_back(root);
    }
    return due.empty() ? Status::Ok() : scan(due);
  }

  // Says once that the disk is full, and puts recording off by a wait that doubles each time.
  void wait_for_space() {
    tell_once("the disk is full: recording waits and tries again as space comes back");
    space_wait_ = space_wait_ == Clock::duration::zero()
                      ? Clock::duration(kFirstSpaceWait)
                      : std::min<Clock::duration>(2 * space_wait_, kLongestSpaceWait);
    space_retry_at_ = Clock::now() + space_wait_;
  }

  Status rescan_missing(Clock::time_point now) {
    std::vector<std::string> due;
    for (const auto& [root, s] : roots_)
      if ((!s.watched || s.missing) && now >= s.next_rescan) due.push_back(root);
    return due.empty() ? Status::Ok() : scan(due);
  }

  // A directory that appeared: watched at once, and what it already holds is recorded once quiet.
  Status survey(const std::string& root, const std::string& dir) {
    WalkOutcome outcome;
    return survey_tree(
        db_, store_, cfg_, dir, walk_options(root),
        [&](const std::string& path) {
          std::size_t slash = path.rfind('/');
          touch(root, path.substr(0, slash + 1), path.substr(slash + 1));
        },
        outcome);
  }

  Status check_roots(Clock::time_point now) {
    next_roots_ = now + kRootsEvery;
    if (Status s = rescan_replaced(); !s.ok()) return s;
    std::vector<RootRow> rows;
    Status s = db_roots(db_, rows);
    if (!s.ok()) return s;
    std::set<std::string> registered;
    for (const RootRow& r : rows) registered.insert(r.path);
    std::vector<std::string> dropped, added;
    for (const auto& [root, s] : roots_)
      if (!registered.count(root)) dropped.push_back(root);
    for (const std::string& root : registered)
      if (!roots_.count(root)) added.push_back(root);
    // A root an `add` may still be walking is taken up at a later look, once that walk is done.
    if (!added.empty() && AddLock::held(cfg_)) added.clear();
    for (const std::string& root : dropped) {
      unwatch_root(root);
      roots_.erase(root);
      for (auto it = pending_.begin(); it != pending_.end();)
        it = it->second.root == root ? pending_.erase(it) : std::next(it);
    }
    for (const std::string& root : added) roots_[root];
    return added.empty() ? Status::Ok() : scan(added);
  }

  // ------------------------------------------------------------ events

  Status read_events() {
    alignas(inotify_event) char buf[kEventBuffer];
    for (;;) {
      ssize_t n = retry_on_eintr([&] { return ::read(inotify_.get(), buf, sizeof buf); });
      if (n < 0 && errno == EAGAIN) return Status::Ok();
      if (n < 0) return errno_status("cannot read inotify events");
      if (n == 0) return Status::Ok();
      for (char* p = buf; p < buf + n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        p += sizeof(inotify_event) + ev->len;
        Status s = handle(*ev);
        if (!s.ok()) return s;
      }
    }
  }

  Status handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      overflowed_ = true;
      tell_once(
          "inotify dropped events (its queue was full): walking every root again so that nothing "
          "is lost; raise fs.inotify.max_queued_events (sysctl) if this recurs");
      return Status::Ok();
    }
    auto it = dirs_.find(ev.wd);
    if (it == dirs_.end()) return Status::Ok();
    const std::vector<Naming> names = it->second.names;  // handling may change the watches
    if (ev.mask & IN_IGNORED) {
      for (const Naming& n : names) {
        forget_prefix(n.prefix, ev.wd);
        lost_top(n);
      }
      dirs_.erase(ev.wd);
      return Status::Ok();
    }
    if (ev.len == 0) {
      // The parent's events tell of its subdirectories; only a root's own top goes unseen.
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF))
        for (const Naming& n : names) lost_top(n);
      return Status::Ok();
    }
    const std::string name = ev.name;
    for (const Naming& n : names) {
      const std::string path = n.prefix + name;
      if (walk_skips(cfg_, path, name)) continue;
      if (ev.mask & IN_ISDIR) {
        if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) gone(path, true);
        if (ev.mask & IN_MOVED_TO) gone(path, true);  // whatever was there before it
        if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
          Status s = survey(n.root, path);
          if (!s.ok()) return s;
        }
      } else if (ev.mask & (IN_DELETE | IN_MOVED_FROM)) {
        gone(path, false);
      } else if (ev.mask & (IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO)) {
        // Recorded once quiet, whatever brought it: written, closed, linked in, renamed in,
        // given another mode.
        touch(n.root, n.prefix, name);
      }
    }
    return Status::Ok();
  }

  // A root's top directory went away or elsewhere: nothing below it is named right any longer.
  void lost_top(const Naming& n) {
    if (n.prefix != tree_prefix(n.root)) return;
    auto r = roots_.find(n.root);
    if (r == roots_.end()) return;
    unwatch_root(n.root);
    r->second.watched = false;
    r->second.lost = true;
    r->second.next_rescan = Clock::now() + seconds_setting(cfg_.rescan_seconds);
  }

  void touch(const std::string& root, const std::string& prefix, const std::string& name) {
    const auto now = Clock::now();
    std::string path = prefix + name;
    auto [it, fresh] = pending_.try_emplace(path);
    it->second.last = now;
    if (!fresh) return;  // its time comes, and is put off then if it changed since
    it->second = {root, prefix, name, now, now};
    due_.emplace(now + kQuiet, path);
  }

  void gone(const std::string& path, bool dir) {
    if (dir) {
      const std::string prefix = path + "/";
      unwatch_below(prefix);
      for (auto it = pending_.lower_bound(prefix);
           it != pending_.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = pending_.erase(it);
    } else {
      pending_.erase(path);
    }
    // Versions recorded before the removal are committed before it, so that it follows them.
    if (batch_rows_) commit();
    gone_.push_back({path, dir});
    mark_uncommitted();
  }

  // ------------------------------------------------------------ recording

  void mark_uncommitted() {
    if (!uncommitted_) commit_at_ = Clock::now() + kCommitEvery;
    uncommitted_ = true;
  }

  // Records the files whose quiet second has passed (every waiting one when `all`).
  Status record_due(Clock::time_point now, bool all) {
    Fd dir;
    std::string dir_prefix;
    if (!all && now < space_retry_at_) return Status::Ok();  // the disk was full
    while (!due_.empty() && (all || due_.begin()->first <= now + kSlack)) {
      const Clock::time_point at = due_.begin()->first;
      const std::string path = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      auto it = pending_.find(path);
      if (it == pending_.end()) continue;
      Pending& p = it->second;
      if (!all && p.last + kQuiet > at && now - p.first < kMaxDelay) {
        // Changed since: due once quiet, or at the latest kMaxDelay after its first change.
        due_.emplace(std::min(p.last + kQuiet, p.first + kMaxDelay), path);
        continue;
      }
      Pending taken = std::move(p);
      pending_.erase(it);
      bool recorded = false;
      Status s = record(taken, dir, dir_prefix, recorded);
      if (!s.ok() && out_of_space(s) && !all) {
        wait_for_space();
        touch(taken.root, taken.prefix, taken.name);
        return Status::Ok();
      }
      if (!s.ok()) return s;
      space_wait_ = Clock::duration::zero();
      if (!recorded) {
        // A removal before it could not be committed: it waits, so that order is kept.
        if (all) continue;
        touch(taken.root, taken.prefix, taken.name);
        break;
      }
    }
    return Status::Ok();
  }

  // done is false when it has to wait for removals to be committed first.
  Status record(const Pending& p, Fd& dir, std::string& dir_prefix, bool& done) {
    done = false;
    if (!gone_.empty()) {
      commit();
      if (!gone_.empty()) return Status::Ok();
    }
    done = true;
    auto w = by_prefix_.find(p.prefix);
    if (w == by_prefix_.end()) return Status::Ok();  // no longer watched: its removal says the rest
    const DirId id = dirs_.at(w->second).id;
    if (dir_prefix != p.prefix || !dir.ok()) {
      dir_prefix = p.prefix;
      // Only the directory that is watched under this name: one swapped for a link or another
      // directory meanwhile is not read through.
      dir = Fd(::open(p.prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat st;
      if (dir.ok() && (::fstat(dir.get(), &st) != 0 || st.st_dev != id.dev || st.st_ino != id.ino))
        dir = Fd();
    }
    if (!dir.ok()) return Status::Ok();
    const std::string path = p.prefix + p.name;
    RecordedFile newest;
    const bool present = reader_.newest(path, INT64_MAX, newest) &&
                         !reader_.removed_after(path, newest.id, INT64_MAX);
    if (!reader_.status().ok()) return reader_.status();
    struct stat st;
    if (::fstatat(dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Status::Ok();
    const bool link = S_ISLNK(st.st_mode);
    if (!link && !S_ISREG(st.st_mode)) return Status::Ok();
    // The same content records no row, unless its type or mode changed.
    const bool same_mode = present && newest.meta.is_link() == link &&
                           (!newest.meta.known || newest.meta.mode == file_meta(st, 0).mode);
    const std::string* same = same_mode ? &newest.digest : nullptr;
    bool added = false;
    Status s = link
                   ? batch_.add_link(path, "monitor", dir.get(), p.name.c_str(), st, same, added)
                   : batch_.add_file(cfg_, path, "monitor", dir.get(), p.name.c_str(), same, added);
    if (!s.ok()) return s;
    for (const SkippedFile& f : batch_.take_skipped()) {
      // A file that kept changing while it was read is tried again once quiet.
      if (f.reason == kChangedWhileRead)
        touch(p.root, p.prefix, p.name);
      else
        tell_once(quote_path(f.path) + ": not recorded: " + f.reason);
    }
    if (added) {
      batch_rows_ = true;
      mark_uncommitted();
    }
    return Status::Ok();
  }

  void commit() {
    Status s;
    if (!gone_.empty()) {
      int64_t written = 0;
      s = db_record_removals(db_, gone_, now_seconds(), written);
      if (s.ok()) gone_.clear();
    }
    if (s.ok() && batch_rows_) {
      s = batch_.flush();
      if (s.ok()) batch_rows_ = false;
    }
    if (s.ok()) {
      uncommitted_ = false;
      return;
    }
    // Kept for the next try: another run may hold the index for longer than the busy timeout.
    last_failure_ = s.message();
    tell_once("cannot commit, will try again: " + s.message());
    commit_at_ = Clock::now() + kRetryEvery;
  }

  Db& db_;
  Store& store_;
  const Config& cfg_;
  const WatchReport& report_;
  TreeReader reader_;
  IngestBatch batch_;
  SignalFd signals_;
  Fd inotify_;

  std::map<std::string, RootState> roots_;
  std::unordered_map<int, WatchedDir> dirs_;
  std::map<std::string, int> by_prefix_;  // ordered, so that a subtree is one range

  std::map<std::string, Pending> pending_;             // by path; ordered for the same reason
  std::multimap<Clock::time_point, std::string> due_;  // the paths of pending_, by when due
  std::vector<GonePath> gone_;
  bool batch_rows_ = false;
  bool uncommitted_ = false;
  Clock::time_point commit_at_;

  Clock::time_point next_roots_, next_full_, next_pack_;
  Clock::duration space_wait_ = Clock::duration::zero();  // zero: the disk is not full
  Clock::time_point space_retry_at_;
  bool overflowed_ = false;
  bool stopping_ = false;
  std::set<std::string> told_;
  std::string last_failure_;
};

}  // namespace

Status watch_roots(Db& db, Store& store, const Config& cfg, const WatchReport& report) {
  Watcher w(db, store, cfg, report);
  return w.run();
}

}  // namespace kestrold
