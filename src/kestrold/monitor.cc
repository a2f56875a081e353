// Root monitor: a depth-first walk of each root in directory order that records every regular
// file, never following a link into a directory, holding a bounded number of descriptors however
// deep the tree, and never recording anything inside kestrold's own home.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kestrold.h"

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

struct Frame {
  Fd fd;             // closed while the frame lies deep below the top of the walk
  std::string path;  // prefix for the entries' paths, ending in "/"
  FileId id;
  std::vector<Entry> entries;
  std::size_t next = 0;
};

bool exhausted(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

[[noreturn]] void throw_exhausted(int e, const std::string& path) {
  throw std::system_error(e, std::generic_category(), "cannot walk " + path);
}

// The entries of the open directory fd, read whole so that its descriptor may be closed while
// the walk is below it. False when it cannot be listed.
bool list_dir(int fd, const std::string& path, std::vector<Entry>& out) {
  int copy = ::dup(fd);
  if (copy < 0) {
    if (exhausted(errno)) throw_exhausted(errno, path);
    return false;
  }
  DIR* d = ::fdopendir(copy);
  if (!d) {
    int e = errno;
    ::close(copy);
    if (exhausted(e)) throw_exhausted(e, path);
    return false;
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.push_back({e->d_name, e->d_type});
  }
  int e = errno;
  ::closedir(d);
  if (e != 0 && exhausted(e)) throw_exhausted(e, path);
  return true;
}

// Opens directory `name` below `at` for the walk: never through a link, and never kestrold's
// home. Invalid when it cannot be opened or is the home; running out of descriptors or memory
// is thrown.
Fd open_dir(int at, const char* name, const std::string& path, const FileId& home, FileId* id,
            int flags = kDirFlags) {
  Fd fd(::openat(at, name, flags));
  if (!fd.ok()) {
    if (exhausted(errno)) throw_exhausted(errno, path);
    return Fd();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || home.is(st)) return Fd();
  *id = {st.st_dev, st.st_ino, true};
  return fd;
}

// True when the directory open as fd is the home or lies below it.
bool inside_home(int fd, const FileId& home) {
  if (!home.valid) return false;
  Fd cur(::dup(fd));
  for (;;) {
    struct stat st;
    if (!cur.ok() || ::fstat(cur.get(), &st) != 0) return false;
    if (home.is(st)) return true;
    Fd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  int64_t files = 0;
  uint64_t bytes = 0;
};

// Gives the frame below the top its descriptor back, through ".." of the top's, and checks that
// it is still the directory that was listed; false when it was moved away meanwhile.
bool reopen_parent(Frame& parent, const Frame& child) {
  if (parent.fd.ok()) return true;
  Fd up(::openat(child.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!up.ok()) {
    if (exhausted(errno)) throw_exhausted(errno, parent.path);
    return false;
  }
  struct stat st;
  if (::fstat(up.get(), &st) != 0 || !parent.id.is(st)) return false;
  parent.fd = std::move(up);
  return true;
}

WalkOutcome walk(Walk& w, const std::string& root) {
  WalkOutcome out;
  out.root = root;
  std::vector<Frame> stack;
  {
    Frame top;
    struct stat st;
    // The root is taken as typed, through a link if it is one; nothing below it is.
    top.fd = Fd(::openat(AT_FDCWD, root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.fd.ok()) {
      int e = errno;
      if (exhausted(e)) throw_exhausted(e, root);
      out.why = e == ENOTDIR ? "not a directory" : refusal_text(e, std::strerror(e));
      return out;
    }
    if (::fstat(top.fd.get(), &st) != 0) {
      out.why = std::strerror(errno);
      return out;
    }
    top.id = {st.st_dev, st.st_ino, true};
    if (inside_home(top.fd.get(), w.home)) {
      out.why = "it lies inside kestrold's home";
      return out;
    }
    top.path = root.empty() || root.back() == '/' ? root : root + "/";
    if (!list_dir(top.fd.get(), root, top.entries)) {
      out.why = refusal_text(errno, std::strerror(errno));
      return out;
    }
    stack.push_back(std::move(top));
  }
  out.opened = true;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      Frame done = std::move(stack.back());
      stack.pop_back();
      if (!stack.empty() && !reopen_parent(stack.back(), done))
        stack.back().next = stack.back().entries.size();  // moved away: the rest is passed over
      continue;
    }
    const Entry& e = f.entries[f.next++];
    std::string path = f.path + e.name;
    const int dir_fd = f.fd.get();
    unsigned char type = e.type;
    struct stat st;
    if (type == DT_UNKNOWN) {
      // Some file systems report no types: look at the entry itself first, so that a link to a
      // directory is never entered (a link to an ancestor would walk forever).
      if (::fstatat(dir_fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode)   ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
                                   : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      // A link counts as what it leads to, but only a regular file is recorded through it.
      if (::fstatat(dir_fd, e.name.c_str(), &st, 0) != 0) continue;  // leads nowhere, or vanished
      type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      if (w.batch.add_file(w.cfg, path, "monitor", dir_fd, e.name.c_str())) {
        ++w.files;
        ++out.files;
        w.bytes += w.batch.last_size();
        out.bytes += w.batch.last_size();
        if (w.progress) w.progress(root, w.files, w.bytes);
      }
    } else if (type == DT_DIR) {
      Frame sub;
      // O_NOFOLLOW: a directory swapped for a link since it was listed is not entered.
      sub.fd = open_dir(dir_fd, e.name.c_str(), path, w.home, &sub.id);
      if (!sub.fd.ok()) continue;
      sub.path = path + "/";
      if (!list_dir(sub.fd.get(), path, sub.entries)) continue;
      stack.push_back(std::move(sub));
      if (stack.size() > kMaxOpenDirs) stack[stack.size() - kMaxOpenDirs - 1].fd = Fd();
    }
  }
  return out;
}

}  // namespace

std::vector<WalkOutcome> monitor_roots(Db& db, Store& store, const Config& cfg,
                                       const std::vector<std::string>& roots,
                                       const WalkProgress& progress) {
  FileId home;
  struct stat st;
  if (!cfg.home.empty() && ::stat(cfg.home.c_str(), &st) == 0) home = {st.st_dev, st.st_ino, true};
  IngestBatch batch(db, store);
  Walk w{batch, cfg, home, progress};
  std::vector<WalkOutcome> outcomes;
  for (const auto& root : roots) outcomes.push_back(walk(w, root));
  batch.flush();
  return outcomes;
}

void monitor_once(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  const WalkProgress& progress) {
  monitor_roots(db, store, cfg, roots, progress);
}

void monitor_poll(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  int count) {
  for (int i = 0; i < count; ++i) monitor_once(db, store, cfg, roots);
}

}  // namespace kestrold
