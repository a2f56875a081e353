// Root monitor: a depth-first walk of each root in directory order that records every regular
// file, passing over what cannot be read and never entering kestrold's own home.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <memory>

#include "kestrold.h"

namespace kestrold {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool valid = false;
};

struct OpenDir {
  DirHandle dir;
  std::string path;  // prefix for the entries' paths, ending in "/"
};

// Opens a directory for the walk; null when it cannot be opened or is the home.
DirHandle open_dir(int at, const char* path, const FileId& home) {
  int fd = ::openat(at, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (home.valid && ::fstat(fd, &st) == 0 && st.st_dev == home.dev && st.st_ino == home.ino) {
    Fd closer(fd);
    return nullptr;
  }
  DIR* d = ::fdopendir(fd);
  if (!d) Fd closer(fd);
  return DirHandle(d);
}

struct Walk {
  IngestBatch& batch;
  const Config& cfg;
  const FileId& home;
  const WalkProgress& progress;
  int64_t files = 0;
  uint64_t bytes = 0;
};

void walk(Walk& w, const std::string& root) {
  const FileId& home = w.home;
  std::vector<OpenDir> stack;
  DirHandle top = open_dir(AT_FDCWD, root.c_str(), home);
  if (!top) return;
  stack.push_back({std::move(top), root.empty() || root.back() == '/' ? root : root + "/"});
  while (!stack.empty()) {
    dirent* e = ::readdir(stack.back().dir.get());
    if (!e) {
      stack.pop_back();
      continue;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = stack.back().path + name;
    int dir_fd = ::dirfd(stack.back().dir.get());
    unsigned char type = e->d_type;
    struct stat st;
    if (type == DT_UNKNOWN) {
      // Some file systems report no types: look at the entry itself first, so that a link to a
      // directory is never entered (a link to an ancestor would walk forever).
      if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISLNK(st.st_mode)   ? DT_LNK
             : S_ISREG(st.st_mode) ? DT_REG
             : S_ISDIR(st.st_mode) ? DT_DIR
                                   : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
      // A link counts as what it leads to, but only a regular file is recorded through it.
      if (::fstatat(dir_fd, e->d_name, &st, 0) != 0) continue;  // leads nowhere, or vanished
      type = S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      if (w.batch.add_file(w.cfg, path, "monitor", dir_fd, e->d_name) && w.progress) {
        ++w.files;
        w.bytes += w.batch.last_size();
        w.progress(root, w.files, w.bytes);
      }
    } else if (type == DT_DIR) {
      if (DirHandle sub = open_dir(dir_fd, e->d_name, home))
        stack.push_back({std::move(sub), path + "/"});
    }
  }
}

}  // namespace

void monitor_once(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  const WalkProgress& progress) {
  FileId home;
  struct stat st;
  if (!cfg.home.empty() && ::stat(cfg.home.c_str(), &st) == 0) home = {st.st_dev, st.st_ino, true};
  IngestBatch batch(db, store);
  Walk w{batch, cfg, home, progress};
  for (const auto& root : roots) walk(w, root);
  batch.flush();
}

void monitor_poll(Db& db, Store& store, const Config& cfg, const std::vector<std::string>& roots,
                  int count) {
  for (int i = 0; i < count; ++i) monitor_once(db, store, cfg, roots);
}

}  // namespace kestrold
