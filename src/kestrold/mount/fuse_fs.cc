// The history as a read-only FUSE file system, through libfuse's low-level interface on one
// thread: one poll over the FUSE device and a signalfd for SIGINT and SIGTERM.
//
// Inodes: a file is its version (kFileInode | version id), so that nothing is kept in memory for
// the files of a tree however many the kernel has seen: their attributes are one row of the
// index away. A directory is a node of its own (a moment's tree and its path in that tree),
// counted as the kernel looks it up and dropped when the kernel forgets it. A directory lists
// itself in one pass down its paths in the index, newest version of each first, each
// subdirectory passed over in one seek; the pass resumes where the last reply stopped, so that a
// directory of a million files is never held whole.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include "base/fd.h"
#include "base/time.h"
#include "history/history.h"
#include "mount/mount.h"

namespace kestrold {
namespace {

// The inode of the version with id v is kFileInode | v; directories take numbers below it.
constexpr fuse_ino_t kFileInode = fuse_ino_t{1} << 62;
// How long the kernel may keep what it was told: a moment's tree never changes (a file is its
// version); the tree of now, the list of scans and the moments of at/ do.
constexpr double kFixedSeconds = 3600;
constexpr double kNowSeconds = 1;
// The modes given: set-id and sticky bits are dropped, as checkout drops them; a version whose
// mode was not recorded is shown as a new file would be made.
constexpr mode_t kShownModeBits = 0777;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kDirMode = 0555;
constexpr unsigned kBlockSize = 4096;
constexpr unsigned kNameMax = 255;
// Versions of one path looked at before a listing seeks past the rest of them.
constexpr int kVersionsStepped = 4;
// Entries a listing reads from the index at once, between two replies.
constexpr std::size_t kListingBatch = 512;
// The contents read last, kept for the reads that follow: so many files, so many bytes besides
// the newest one.
constexpr std::size_t kRecentFiles = 8;
constexpr std::size_t kRecentBytes = 32 << 20;

constexpr const char* kNow = "now";
constexpr const char* kScans = "scans";
constexpr const char* kAt = "at";

// The one place the file system reads a content: verified, so that a damaged blob is an error,
// never wrong bytes.
Status read_content(Store& store, const std::string& digest, std::string& out) {
  return store.read(digest, out);
}

// Where a directory lies: the top, the lists of scans and of moments, or inside a tree.
enum class Branch : unsigned char { kTop, kScans, kAt, kTreeNow, kTreeScan, kTreeAt };

struct DirNode {
  Branch branch = Branch::kTop;
  int64_t moment = 0;  // of a tree; the tree of now reads the clock instead
  // The roots a scans/<end> tree shows; the other trees show every registered root.
  std::vector<std::string> roots;
  std::string shown;  // the path inside the tree, "" at its top, components joined by '/'
  uint64_t lookups = 0;
};

bool is_tree(Branch b) {
  return b == Branch::kTreeNow || b == Branch::kTreeScan || b == Branch::kTreeAt;
}

// The components a root is shown by inside a tree: its path without its leading '/', empty and
// "." components dropped; empty when it cannot be shown (a ".." in it, or nothing left).
std::string shown_root(const std::string& root) {
  std::string out;
  for (std::size_t at = 0; at <= root.size();) {
    std::size_t slash = root.find('/', at);
    if (slash == std::string::npos) slash = root.size();
    const std::string part = root.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return "";
    out += (out.empty() ? "" : "/") + part;
  }
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

// One entry of a directory: a file (its version) or a directory.
struct Entry {
  std::string name;
  bool dir = false;
  RecordedFile file;
};

// A listing in progress, kept with an open directory and resumed from one reply to the next.
struct DirStream {
  int64_t moment = 0;
  std::vector<std::string> names;    // the directories shown above or at roots, given first
  std::vector<std::string> sources;  // the prefixes in the index this directory shows
  std::set<std::string> given;       // names given already, when more than one place gives them
  bool dedupe = false;
  std::size_t next_name = 0, source = 0;
  std::string upper;  // the pass down the current source goes on below this path
  bool source_done = false;
  std::deque<Entry> ready;  // read, not given yet
  off_t offset = 0;         // entries given so far, "." and ".." included
};

class HistoryFs {
 public:
  HistoryFs(Db& db, Store& store, const MountReport& report)
      : db_(db), store_(store), report_(report), reader_(db) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    new_file_mode_ = kNewFileMode & ~mask;
    top_nodes_[0] = add_node({Branch::kTop, 0, {}, "", 1}, FUSE_ROOT_ID);
    top_nodes_[1] = add_node({Branch::kTreeNow, 0, {}, "", 1});
    top_nodes_[2] = add_node({Branch::kScans, 0, {}, "", 1});
    top_nodes_[3] = add_node({Branch::kAt, 0, {}, "", 1});
  }

  bool answered() const { return initialized_; }

  // ------------------------------------------------------------ the operations

  void init(fuse_conn_info* conn) {
    if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
    // Opening costs the kernel a round trip per file, and closing another; a file that is its
    // version needs neither, as its reads name it.
    if (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) {
      conn->want |= FUSE_CAP_NO_OPEN_SUPPORT;
      no_open_ = true;
    }
    initialized_ = true;
  }

  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_entry_param e;
    int err = find(parent, name, e);
    if (err) {
      fuse_reply_err(req, err);
      return;
    }
    fuse_reply_entry(req, &e);
  }

  void forget(fuse_ino_t ino, uint64_t n) {
    if (ino >= kFileInode) return;
    auto it = nodes_.find(ino);
    if (it == nodes_.end() || is_fixed(ino)) return;
    it->second.lookups -= std::min(n, it->second.lookups);
    if (it->second.lookups == 0) {
      by_key_.erase(key_of(it->second));
      nodes_.erase(it);
    }
  }

  void getattr(fuse_req_t req, fuse_ino_t ino) {
    struct stat st;
    double timeout = kFixedSeconds;
    if (int err = attributes(ino, st, timeout)) {
      fuse_reply_err(req, err);
      return;
    }
    fuse_reply_attr(req, &st, timeout);
  }

  void readlink(fuse_req_t req, fuse_ino_t ino) {
    RecordedFile f;
    if (ino < kFileInode || !version(ino, f) || !is_link(f)) {
      fuse_reply_err(req, ino < kFileInode ? EINVAL : ENOENT);
      return;
    }
    std::string target;
    if (!read_verified(f, target)) {
      fuse_reply_err(req, EIO);
      return;
    }
    fuse_reply_readlink(req, target.c_str());
  }

  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
      fuse_reply_err(req, EROFS);
      return;
    }
    if (no_open_) {
      // Answered so, the kernel opens every file without asking again (its reads come with no
      // handle), and keeps their pages.
      fuse_reply_err(req, ENOSYS);
      return;
    }
    RecordedFile f;
    if (ino < kFileInode || !version(ino, f)) {
      fuse_reply_err(req, ino < kFileInode ? EISDIR : ENOENT);
      return;
    }
    auto content = std::make_unique<std::string>();
    if (!read_verified(f, *content)) {
      fuse_reply_err(req, EIO);
      return;
    }
    // A file is its version: what the kernel cached of it is still right.
    fi->keep_cache = 1;
    fi->fh = reinterpret_cast<uint64_t>(content.get());
    if (fuse_reply_open(req, fi) == 0) content.release();
  }

  void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    std::shared_ptr<const std::string> held;
    const std::string* content = reinterpret_cast<const std::string*>(fi->fh);
    if (!content) {
      held = cached(ino);
      if (!held) {
        fuse_reply_err(req, EIO);
        return;
      }
      content = held.get();
    }
    const std::size_t at = std::min<std::size_t>(static_cast<std::size_t>(off), content->size());
    fuse_reply_buf(req, content->data() + at, std::min(size, content->size() - at));
  }

  void release(fuse_req_t req, fuse_file_info* fi) {
    delete reinterpret_cast<std::string*>(fi->fh);
    fuse_reply_err(req, 0);
  }

  void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    auto it = nodes_.find(ino);
    if (ino >= kFileInode || it == nodes_.end()) {
      fuse_reply_err(req, ino >= kFileInode ? ENOTDIR : ENOENT);
      return;
    }
    auto stream = std::make_unique<DirStream>();
    if (int err = start(it->second, *stream)) {
      fuse_reply_err(req, err);
      return;
    }
    // The listing of a moment's tree never changes: the kernel may keep it, as it keeps a file.
    if (it->second.branch == Branch::kTreeScan || it->second.branch == Branch::kTreeAt)
      fi->cache_readdir = fi->keep_cache = 1;
    fi->fh = reinterpret_cast<uint64_t>(stream.get());
    if (fuse_reply_open(req, fi) == 0) stream.release();
  }

  void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi,
               bool plus) {
    auto* stream = reinterpret_cast<DirStream*>(fi->fh);
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    const DirNode node = it->second;
    if (off != stream->offset) {
      // A seek back (rewinddir) or elsewhere: the listing starts again and skips what was given.
      const off_t want = off;
      *stream = DirStream{};
      if (int err = start(node, *stream)) {
        fuse_reply_err(req, err);
        return;
      }
      Entry skipped;
      while (stream->offset < want && (stream->offset < 2 || next_entry(node, *stream, skipped)))
        ++stream->offset;
    }
    std::vector<char> buf(size);
    std::size_t used = 0;
    for (;;) {
      Entry e;
      bool have;
      if (stream->offset < 2) {
        e.name = stream->offset == 0 ? "." : "..";
        e.dir = true;
        have = true;
      } else {
        have = next_entry(node, *stream, e);
      }
      if (!have) break;
      std::size_t n = 0;
      const bool dot = stream->offset < 2;
      if (plus) {
        fuse_entry_param p;
        std::memset(&p, 0, sizeof p);
        fuse_ino_t made = 0;
        if (dot) {
          p.attr.st_ino = ino;
          p.attr.st_mode = S_IFDIR;
        } else if (is_tree(node.branch)) {
          entry_param(node, e, p);
          made = p.ino;
        } else if (find(ino, e.name.c_str(), p) == 0) {
          made = is_fixed(p.ino) ? 0 : p.ino;
        } else {
          continue;  // gone since the listing began
        }
        n = fuse_add_direntry_plus(req, buf.data() + used, size - used, e.name.c_str(), &p,
                                   stream->offset + 1);
        if (n > size - used) {
          if (made && made < kFileInode) forget(made, 1);
          if (!dot) stream->ready.push_front(std::move(e));
          break;
        }
      } else {
        struct stat st;
        std::memset(&st, 0, sizeof st);
        st.st_ino = dot ? ino : e.dir ? 0 : kFileInode | static_cast<fuse_ino_t>(e.file.id);
        st.st_mode = e.dir ? S_IFDIR : is_link(e.file) ? S_IFLNK : S_IFREG;
        n = fuse_add_direntry(req, buf.data() + used, size - used, e.name.c_str(), &st,
                              stream->offset + 1);
        if (n > size - used) {
          if (!dot) stream->ready.push_front(std::move(e));
          break;
        }
      }
      used += n;
      ++stream->offset;
    }
    if (!reader_.status().ok()) {
      trouble("cannot read the index: " + reader_.status().message());
      fuse_reply_err(req, EIO);
      return;
    }
    fuse_reply_buf(req, buf.data(), used);
  }

  void releasedir(fuse_req_t req, fuse_file_info* fi) {
    delete reinterpret_cast<DirStream*>(fi->fh);
    fuse_reply_err(req, 0);
  }

  void statfs(fuse_req_t req) {
    struct statvfs st;
    std::memset(&st, 0, sizeof st);
    st.f_bsize = st.f_frsize = kBlockSize;
    st.f_namemax = kNameMax;
    fuse_reply_statfs(req, &st);
  }

 private:
  // ------------------------------------------------------------ nodes

  using Key = std::pair<std::pair<int, int64_t>, std::string>;
  static Key key_of(const DirNode& n) { return {{static_cast<int>(n.branch), n.moment}, n.shown}; }

  fuse_ino_t add_node(DirNode n, fuse_ino_t ino = 0) {
    if (!ino) ino = next_ino_++;
    by_key_[key_of(n)] = ino;
    nodes_.emplace(ino, std::move(n));
    return ino;
  }

  bool is_fixed(fuse_ino_t ino) const {
    for (fuse_ino_t t : top_nodes_)
      if (t == ino) return true;
    return false;
  }

  // The directory node for n, counted once more as the kernel is told of it.
  fuse_ino_t dir_node(DirNode n) {
    auto it = by_key_.find(key_of(n));
    fuse_ino_t ino = it != by_key_.end() ? it->second : add_node(std::move(n));
    ++nodes_.at(ino).lookups;
    return ino;
  }

  int64_t moment_of(const DirNode& n) const {
    return n.branch == Branch::kTreeNow ? now_seconds() : n.moment;
  }

  double timeout_of(const DirNode& n) const {
    return n.branch == Branch::kTreeNow || n.branch == Branch::kScans || n.branch == Branch::kTop
               ? kNowSeconds
               : kFixedSeconds;
  }

  // The registered roots a tree shows.
  std::vector<std::string> roots_of(const DirNode& n) {
    if (n.branch == Branch::kTreeScan) return n.roots;
    std::vector<RootRow> rows;
    std::vector<std::string> out;
    if (Status s = db_roots(db_, rows); !s.ok()) {
      trouble(s.message());
      return out;
    }
    for (const RootRow& r : rows) out.push_back(r.path);
    return out;
  }

  // ------------------------------------------------------------ attributes

  bool version(fuse_ino_t ino, RecordedFile& f) {
    const bool found = reader_.version(static_cast<int64_t>(ino & ~kFileInode), f);
    if (!reader_.status().ok()) trouble("cannot read the index: " + reader_.status().message());
    return found;
  }

  static bool is_link(const RecordedFile& f) {
    return f.meta.known && (static_cast<mode_t>(f.meta.mode) & S_IFMT) == S_IFLNK;
  }

  void file_stat(const RecordedFile& f, struct stat& st) const {
    std::memset(&st, 0, sizeof st);
    st.st_ino = kFileInode | static_cast<fuse_ino_t>(f.id);
    if (is_link(f))
      st.st_mode = S_IFLNK | 0777;
    else
      st.st_mode = S_IFREG | (f.meta.known ? static_cast<mode_t>(f.meta.mode) & kShownModeBits
                                           : new_file_mode_);
    st.st_nlink = 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_size = f.size;
    st.st_blksize = kBlockSize;
    st.st_blocks = (f.size + 511) / 512;
    const int64_t ns = f.meta.known ? f.meta.mtime_ns : f.recorded * kNanosPerSecond;
    st.st_mtim.tv_sec = st.st_atim.tv_sec = st.st_ctim.tv_sec = ns / kNanosPerSecond;
    st.st_mtim.tv_nsec = st.st_atim.tv_nsec = st.st_ctim.tv_nsec = ns % kNanosPerSecond;
  }

  void dir_stat(fuse_ino_t ino, const DirNode& n, struct stat& st) const {
    std::memset(&st, 0, sizeof st);
    st.st_ino = ino;
    st.st_mode = S_IFDIR | kDirMode;
    // One, as on file systems that do not count subdirectories: find must not trust it.
    st.st_nlink = 1;
    st.st_uid = ::getuid();
    st.st_gid = ::getgid();
    st.st_blksize = kBlockSize;
    st.st_mtim.tv_sec = st.st_atim.tv_sec = st.st_ctim.tv_sec =
        is_tree(n.branch) ? moment_of(n) : started_;
  }

  int attributes(fuse_ino_t ino, struct stat& st, double& timeout) {
    if (ino >= kFileInode) {
      RecordedFile f;
      if (!version(ino, f)) return ENOENT;
      file_stat(f, st);
      timeout = kFixedSeconds;
      return 0;
    }
    auto it = nodes_.find(ino);
    if (it == nodes_.end()) return ENOENT;
    dir_stat(ino, it->second, st);
    timeout = timeout_of(it->second);
    return 0;
  }

  void entry_param(const DirNode& parent, const Entry& e, fuse_entry_param& p) {
    std::memset(&p, 0, sizeof p);
    const double timeout = timeout_of(parent);
    p.entry_timeout = p.attr_timeout = timeout;
    if (!e.dir) {
      file_stat(e.file, p.attr);
      p.ino = p.attr.st_ino;
      return;
    }
    DirNode child{parent.branch, parent.moment, parent.roots, join(parent.shown, e.name), 0};
    p.ino = dir_node(std::move(child));
    dir_stat(p.ino, nodes_.at(p.ino), p.attr);
  }

  // ------------------------------------------------------------ reading the index

  // Whether a file under prefix is there at `when`.
  bool holds_at(const std::string& prefix, int64_t when) {
    std::string from = prefix, p;
    RecordedFile f;
    while (reader_.next_path(prefix, from, p)) {
      if (reader_.newest(p, when, f) && !reader_.removed_after(p, f.id, when)) return true;
      from = after_path(p);
    }
    return false;
  }

  // Where the directory shown as n.shown lies in the index (sources), and the directories that
  // lead to roots below it (names).
  void places(const DirNode& n, const std::vector<std::string>& roots, int64_t when,
              std::vector<std::string>& names, std::vector<std::string>& sources) {
    for (const std::string& root : roots) {
      const std::string shown = shown_root(root);
      if (shown.empty()) continue;
      if (n.shown == shown || (shown.size() < n.shown.size() &&
                               n.shown.compare(0, shown.size() + 1, shown + "/") == 0)) {
        std::string prefix = tree_prefix(root);
        if (n.shown != shown) prefix += n.shown.substr(shown.size() + 1) + "/";
        if (std::find(sources.begin(), sources.end(), prefix) == sources.end())
          sources.push_back(prefix);
      } else if (n.shown.empty() || (shown.size() > n.shown.size() &&
                                     shown.compare(0, n.shown.size() + 1, n.shown + "/") == 0)) {
        const std::size_t from = n.shown.empty() ? 0 : n.shown.size() + 1;
        const std::string name = shown.substr(from, shown.find('/', from) - from);
        if (std::find(names.begin(), names.end(), name) == names.end() &&
            holds_at(tree_prefix(root), when))
          names.push_back(name);
      }
    }
  }

  int start(const DirNode& n, DirStream& s) {
    s = DirStream{};
    if (n.branch == Branch::kTop) {
      s.names = {kNow, kScans, kAt};
      return 0;
    }
    if (n.branch == Branch::kAt) return 0;  // moments are looked up, not listed
    if (n.branch == Branch::kScans) {
      std::vector<ScanRow> scans;
      if (Status st = db_scans(db_, "", false, scans); !st.ok()) {
        trouble(st.message());
        return EIO;
      }
      std::set<int64_t> ends;
      for (const ScanRow& scan : scans)
        if (scan.finished) ends.insert(scan.ended_ns / kNanosPerSecond);
      for (int64_t end : ends) s.names.push_back(utc_time(end));
      return 0;
    }
    ReadTxn txn(db_);
    s.moment = moment_of(n);
    places(n, roots_of(n), s.moment, s.names, s.sources);
    s.dedupe = !s.names.empty() && !s.sources.empty() ? true : s.sources.size() > 1;
    return reader_.status().ok() ? 0 : EIO;
  }

  // The next entry of the listing; false at its end.
  bool next_entry(const DirNode& n, DirStream& s, Entry& out) {
    while (s.ready.empty()) {
      if (s.next_name < s.names.size()) {
        Entry e;
        e.name = s.names[s.next_name++];
        e.dir = true;
        if (n.branch == Branch::kTop || n.branch == Branch::kScans || take(s, e.name))
          s.ready.push_back(std::move(e));
        continue;
      }
      if (s.source >= s.sources.size()) return false;
      if (!read_some(s)) {
        ++s.source;
        s.source_done = false;
        s.upper.clear();
      }
    }
    out = std::move(s.ready.front());
    s.ready.pop_front();
    return true;
  }

  // Whether a name has not been given yet by another place this directory shows.
  bool take(DirStream& s, const std::string& name) {
    return !s.dedupe || s.given.insert(name).second;
  }

  static bool showable(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
  }

  // Reads the next entries of the current source into s.ready: a pass down its paths from the
  // greatest below s.upper, each path's newest version first (older ones stepped over, then
  // sought past), each subdirectory passed over in one seek. False when the source has no more.
  bool read_some(DirStream& s) {
    if (s.source_done) return false;
    const std::string& prefix = s.sources[s.source];
    ReadTxn txn(db_);
    const bool removals = reader_.any_removed_under(prefix);
    reader_.seek_before(prefix, s.upper);
    std::string path, skipping;
    int stepped = 0;
    RecordedFile f;
    while (s.ready.size() < kListingBatch && reader_.step(path)) {
      if (!skipping.empty()) {
        if (path == skipping && ++stepped < kVersionsStepped) continue;
        skipping.clear();
        if (path == s.upper) {
          reader_.seek_before(prefix, s.upper);
          continue;
        }
      }
      const std::string rest = path.substr(prefix.size());
      const std::size_t slash = rest.find('/');
      if (slash != std::string::npos) {
        const std::string name = rest.substr(0, slash);
        const std::string sub = prefix + name + "/";
        s.upper = sub;
        if (showable(name) && holds_at(sub, s.moment) && take(s, name)) {
          Entry e;
          e.name = name;
          e.dir = true;
          s.ready.push_back(std::move(e));
        }
        reader_.seek_before(prefix, sub);
        continue;
      }
      s.upper = path;
      skipping = path;
      stepped = 0;
      reader_.read(f);
      // Newer than the moment: the version of the moment is looked up rather than stepped to.
      bool there = f.recorded <= s.moment || reader_.newest(path, s.moment, f);
      there = there && (!removals || !reader_.removed_after(path, f.id, s.moment));
      if (there && showable(rest) && take(s, rest)) {
        Entry e;
        e.name = rest;
        f.path = path;
        e.file = f;
        s.ready.push_back(std::move(e));
      }
    }
    if (s.ready.size() < kListingBatch) s.source_done = true;
    return !s.ready.empty();
  }

  // What name in the directory ino is: 0, or an errno.
  int find(fuse_ino_t parent_ino, const char* name_text, fuse_entry_param& e) {
    auto it = nodes_.find(parent_ino);
    if (parent_ino >= kFileInode || it == nodes_.end()) return ENOTDIR;
    const DirNode parent = it->second;
    const std::string name = name_text;
    std::memset(&e, 0, sizeof e);
    if (parent.branch == Branch::kTop) {
      for (int i = 1; i < 4; ++i) {
        const char* word = i == 1 ? kNow : i == 2 ? kScans : kAt;
        if (name != word) continue;
        e.ino = top_nodes_[i];
        dir_stat(e.ino, nodes_.at(e.ino), e.attr);
        e.entry_timeout = e.attr_timeout = i == 1 ? kNowSeconds : kFixedSeconds;
        return 0;
      }
      return ENOENT;
    }
    if (parent.branch == Branch::kScans || parent.branch == Branch::kAt) {
      int64_t when;
      if (!parse_when(name, now_seconds(), when)) return ENOENT;
      if (parent.branch == Branch::kAt) {
        // As ls says it: a moment purges thinned out is shown as it stands, and said once.
        std::string warning;
        if (purged_moment_warning(db_, when, warning).ok() && !warning.empty()) trouble(warning);
      }
      DirNode tree{
          parent.branch == Branch::kScans ? Branch::kTreeScan : Branch::kTreeAt, when, {}, "", 0};
      if (parent.branch == Branch::kScans) {
        // Only the end of a finished scan, as scans/ lists them, and only in that spelling.
        if (name != utc_time(when)) return ENOENT;
        std::vector<ScanRow> scans;
        if (Status s = db_scans(db_, "", false, scans); !s.ok()) {
          trouble(s.message());
          return EIO;
        }
        std::set<std::string> roots;
        for (const ScanRow& scan : scans)
          if (scan.finished && scan.ended_ns / kNanosPerSecond == when) roots.insert(scan.root);
        if (roots.empty()) return ENOENT;
        tree.roots.assign(roots.begin(), roots.end());
      }
      e.ino = dir_node(std::move(tree));
      dir_stat(e.ino, nodes_.at(e.ino), e.attr);
      // A moment named from now (30m, now) is resolved again at every lookup.
      e.entry_timeout = parent.branch == Branch::kAt ? 0 : kNowSeconds;
      e.attr_timeout = kFixedSeconds;
      return 0;
    }
    if (name.empty() || name == "." || name == "..") return ENOENT;
    ReadTxn txn(db_);
    const int64_t when = moment_of(parent);
    std::vector<std::string> names, sources;
    places(parent, roots_of(parent), when, names, sources);
    Entry found;
    bool have = std::find(names.begin(), names.end(), name) != names.end();
    found.dir = have;
    found.name = name;
    for (std::size_t i = 0; !have && i < sources.size(); ++i) {
      const std::string path = sources[i] + name;
      RecordedFile f;
      if (reader_.newest(path, when, f) && !reader_.removed_after(path, f.id, when)) {
        f.path = path;
        found.file = f;
        have = true;
      } else if (holds_at(path + "/", when)) {
        found.dir = have = true;
      }
    }
    if (!reader_.status().ok()) {
      trouble("cannot read the index: " + reader_.status().message());
      return EIO;
    }
    if (!have) return ENOENT;
    entry_param(parent, found, e);
    return 0;
  }

  // The verified content of the file ino, from the few read last or read now; null (having said
  // why) when it cannot be read.
  std::shared_ptr<const std::string> cached(fuse_ino_t ino) {
    for (auto it = recent_.begin(); it != recent_.end(); ++it) {
      if (it->first != ino) continue;
      recent_.splice(recent_.begin(), recent_, it);
      return recent_.front().second;
    }
    RecordedFile f;
    auto content = std::make_shared<std::string>();
    if (ino < kFileInode || !version(ino, f) || !read_verified(f, *content)) return nullptr;
    recent_bytes_ += content->size();
    recent_.emplace_front(ino, content);
    while (recent_.size() > 1 && (recent_bytes_ > kRecentBytes || recent_.size() > kRecentFiles)) {
      recent_bytes_ -= recent_.back().second->size();
      recent_.pop_back();
    }
    return content;
  }

  bool read_verified(const RecordedFile& f, std::string& out) {
    Status s = read_content(store_, f.digest, out);
    if (s.ok()) return true;
    const std::string why = s.is_corrupt()     ? "corrupt blob"
                            : s.is_not_found() ? "missing blob"
                                               : "cannot read blob: " + s.message();
    trouble(why + " " + f.digest + ": " + f.path);
    return false;
  }

  // A problem told once, however often it is met.
  void trouble(const std::string& what) {
    if (told_.insert(what).second && report_.warn) report_.warn(what);
  }

  Db& db_;
  Store& store_;
  const MountReport& report_;
  TreeReader reader_;
  mode_t new_file_mode_ = kNewFileMode;
  int64_t started_ = now_seconds();
  bool initialized_ = false;
  bool no_open_ = false;
  // The contents read last, newest first: a file's reads come one after the other.
  std::list<std::pair<fuse_ino_t, std::shared_ptr<const std::string>>> recent_;
  std::size_t recent_bytes_ = 0;
  fuse_ino_t next_ino_ = FUSE_ROOT_ID + 1;
  fuse_ino_t top_nodes_[4] = {};
  std::unordered_map<fuse_ino_t, DirNode> nodes_;
  std::map<Key, fuse_ino_t> by_key_;
  std::set<std::string> told_;
};

HistoryFs* fs_of(fuse_req_t req) { return static_cast<HistoryFs*>(fuse_req_userdata(req)); }

const fuse_lowlevel_ops kOps = [] {
  fuse_lowlevel_ops ops{};
  ops.init = [](void* data, fuse_conn_info* conn) { static_cast<HistoryFs*>(data)->init(conn); };
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    fs_of(req)->lookup(req, parent, name);
  };
  ops.forget = [](fuse_req_t req, fuse_ino_t ino, uint64_t n) {
    fs_of(req)->forget(ino, n);
    fuse_reply_none(req);
  };
  ops.forget_multi = [](fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    for (size_t i = 0; i < count; ++i) fs_of(req)->forget(forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
  };
  ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    fs_of(req)->getattr(req, ino);
  };
  ops.readlink = [](fuse_req_t req, fuse_ino_t ino) { fs_of(req)->readlink(req, ino); };
  ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    fs_of(req)->open(req, ino, fi);
  };
  ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    fs_of(req)->read(req, ino, size, off, fi);
  };
  ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fs_of(req)->release(req, fi);
  };
  ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    fs_of(req)->opendir(req, ino, fi);
  };
  ops.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    fs_of(req)->readdir(req, ino, size, off, fi, false);
  };
  ops.readdirplus = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
    fs_of(req)->readdir(req, ino, size, off, fi, true);
  };
  ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    fs_of(req)->releasedir(req, fi);
  };
  ops.statfs = [](fuse_req_t req, fuse_ino_t) { fs_of(req)->statfs(req); };
  return ops;
}();

// The FUSE session: made, mounted, and on destruction unmounted and freed.
class FuseSession {
 public:
  FuseSession(HistoryFs& fs, const std::string& mountpoint) {
    // ro: the kernel refuses every write; default_permissions: it checks the modes shown.
    const char* argv[] = {"kestrold", "-o",
                          "ro,default_permissions,fsname=kestrold,subtype=kestrold"};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    se_ = fuse_session_new(&args, &kOps, sizeof kOps, &fs);
    // Parsing may have copied the arguments into memory of libfuse's own.
    fuse_opt_free_args(&args);
    if (!se_) {
      status_ = Status::IOError("cannot start a FUSE session");
      return;
    }
    if (fuse_session_mount(se_, mountpoint.c_str()) != 0) {
      status_ = Status::IOError("cannot mount " + mountpoint +
                                ": the kernel or fusermount3 refused it (see above)");
      return;
    }
    mounted_ = true;
  }
  ~FuseSession() {
    if (!se_) return;
    if (mounted_) fuse_session_unmount(se_);
    fuse_session_destroy(se_);
  }
  FuseSession(const FuseSession&) = delete;
  FuseSession& operator=(const FuseSession&) = delete;
  const Status& status() const { return status_; }
  fuse_session* get() const { return se_; }

 private:
  fuse_session* se_ = nullptr;
  bool mounted_ = false;
  Status status_;
};

// Owns what libfuse hands a request's bytes in.
struct RequestBuffer {
  ~RequestBuffer() { std::free(buf.mem); }
  fuse_buf buf{};
};

// Why FUSE cannot be used here, before anything is tried; empty when it may be.
std::string fuse_missing() {
  if (::access("/dev/fuse", F_OK) != 0)
    return "/dev/fuse is missing: this system has no FUSE (load the fuse module)";
  if (::geteuid() == 0) {
    Fd fd(::open("/dev/fuse", O_RDWR | O_CLOEXEC));
    if (!fd.ok()) return std::string("cannot open /dev/fuse: ") + std::strerror(errno);
    return "";
  }
  for (const char* dir : {"/bin", "/usr/bin", "/sbin", "/usr/sbin", "/usr/local/bin"})
    if (::access((std::string(dir) + "/fusermount3").c_str(), X_OK) == 0) return "";
  return "fusermount3 is missing: install fuse3 to mount as a user other than root";
}

}  // namespace

Status mount_history(Db& db, Store& store, const Config& cfg, const std::string& mountpoint,
                     const MountReport& report) {
  struct stat st;
  if (::stat(mountpoint.c_str(), &st) != 0) return errno_status(mountpoint);
  if (!S_ISDIR(st.st_mode)) return Status::InvalidArgument(mountpoint + ": not a directory");
  // The store is read by its paths: a mount over the home would answer its own reads.
  std::error_code ec;
  const std::filesystem::path at = std::filesystem::canonical(mountpoint, ec);
  const std::filesystem::path home = std::filesystem::weakly_canonical(cfg.home, ec);
  const std::string at_text = at.string(), home_text = home.string();
  if (!at_text.empty() && !home_text.empty() &&
      (home_text == at_text || home_text.rfind(at_text == "/" ? "/" : at_text + "/", 0) == 0))
    return Status::InvalidArgument(mountpoint + ": holds kestrold's home " + cfg.home +
                                   "; mount elsewhere");
  if (std::string why = fuse_missing(); !why.empty())
    return Status::IOError("cannot mount: " + why);

  SignalFd signals;
  if (!signals.status().ok()) return signals.status();
  HistoryFs fs(db, store, report);
  FuseSession session(fs, mountpoint);
  if (!session.status().ok()) return session.status();
  fuse_session* se = session.get();
  RequestBuffer request;
  bool told = false;
  pollfd fds[2] = {{fuse_session_fd(se), POLLIN, 0}, {signals.get(), POLLIN, 0}};
  while (!fuse_session_exited(se)) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errno_status("cannot wait for requests");
    }
    if (fds[1].revents && signals.received()) break;
    if (!fds[0].revents) continue;
    const int n = fuse_session_receive_buf(se, &request.buf);
    if (n == -EINTR || n == -EAGAIN) continue;
    if (n <= 0) break;  // unmounted (fusermount3 -u): done
    fuse_session_process_buf(se, &request.buf);
    if (!told && fs.answered()) {
      told = true;
      if (report.mounted) report.mounted(mountpoint);
    }
  }
  return Status::Ok();
}

}  // namespace kestrold
