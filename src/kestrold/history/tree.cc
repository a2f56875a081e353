// Trees as of a moment: what a directory held at a moment, and writing that tree back under a new
// directory, never outside it and never over anything a user has.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>

#include "base/fd.h"
#include "base/files.h"
#include "base/threads.h"
#include "history/history.h"

namespace kestrold {
namespace {

// Modes are given back without set-id and sticky bits: a tree written back by root must not
// turn a recorded file into a set-user-id program of root's.
constexpr mode_t kRestoredModeBits = 0777;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewDirMode = 0777;
// A file being written is its owner's alone until it is whole.
constexpr mode_t kPrivateFile = 0600;
// A checkout's files go to its threads in runs of neighbours, up to this many files or until
// this many bytes, on up to kCheckoutThreads threads once there are kParallelCheckoutFrom runs.
constexpr std::size_t kCheckoutRunFiles = 32;
constexpr uint64_t kCheckoutRunBytes = 1u << 20;
constexpr std::size_t kParallelCheckoutFrom = 2;
constexpr unsigned kCheckoutThreads = 8;

// The directory chain a checkout writes into, kept open from one file to the next: files come
// sorted by path, so neighbours share their directories.
class DirChain {
 public:
  explicit DirChain(int top) : top_(top) {}
  // The directory for these components below the top, made as needed, each opened without
  // following a link; -1 with errno when one cannot be made or opened.
  int open(const std::vector<std::string>& dirs) {
    std::size_t same = 0;
    while (same < names_.size() && same < dirs.size() && names_[same] == dirs[same]) ++same;
    names_.resize(same);
    fds_.resize(same);
    for (std::size_t i = same; i < dirs.size(); ++i) {
      int parent = i == 0 ? top_ : fds_[i - 1].get();
      if (::mkdirat(parent, dirs[i].c_str(), kNewDirMode) != 0 && errno != EEXIST) return -1;
      Fd fd(::openat(parent, dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.ok()) return -1;
      names_.push_back(dirs[i]);
      fds_.push_back(std::move(fd));
    }
    return dirs.empty() ? top_ : fds_.back().get();
  }

 private:
  int top_;
  std::vector<std::string> names_;
  std::vector<Fd> fds_;
};

// Writes one file into dir_fd under name, complete or not at all: the bytes go to an unnamed file
// that is linked in when whole (a named temporary renamed in where the file system has none).
// The name must not exist: nothing a user has is overwritten.
// Without a recorded mode, a file gets the usual one for a new file, new_mode.
// The bytes stream from the reader, each chunk checked as it comes; the name is given only once
// the whole content matched its digest. read_failed: the reader's failure, when that was it.
bool place_file(int dir_fd, const std::string& name, BlobReader& reader, const RecordedFile& f,
                mode_t new_mode, std::string& err, Status& read_failed) {
  const mode_t mode =
      f.meta.known ? static_cast<mode_t>(f.meta.mode) & kRestoredModeBits : new_mode;
  std::string tmp;
  Fd fd(open_unnamed(dir_fd, ".", kPrivateFile));
  if (!fd.ok()) {
    tmp = std::string(kTempPrefix) + random_token();
    fd = Fd(::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     kPrivateFile));
    if (!fd.ok()) {
      err = std::strerror(errno);
      return false;
    }
  }
  auto fail = [&] {
    err = std::strerror(errno);
    if (!tmp.empty()) ::unlinkat(dir_fd, tmp.c_str(), 0);
    return false;
  };
  int write_errno = 0;
  read_failed = reader.each([&](std::string_view piece) {
    Status w = write_all(fd.get(), piece.data(), piece.size());
    if (!w.ok()) write_errno = w.err_no() ? w.err_no() : EIO;
    return w;
  });
  if (write_errno) {
    read_failed = Status::Ok();
    errno = write_errno;
    return fail();
  }
  if (!read_failed.ok()) {
    if (!tmp.empty()) ::unlinkat(dir_fd, tmp.c_str(), 0);
    return false;
  }
  if (::fchmod(fd.get(), mode) != 0) return fail();
  if (f.meta.known) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = f.meta.mtime_ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = f.meta.mtime_ns % 1'000'000'000;
    if (::futimens(fd.get(), times) != 0) return fail();
  }
  if (tmp.empty()) return name_unnamed(fd.get(), dir_fd, name.c_str()) || fail();
  // renameat2 with RENAME_NOREPLACE would be the same promise; linking and unlinking keeps it on
  // every file system that has hard links.
  if (::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0) != 0) return fail();
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  return true;
}

// Opens dst for a checkout: missing (then made), or an empty directory of the user's own that
// nobody else may change the entries of (writable by others only with the sticky bit). A link is
// refused rather than followed, and the checks are made on the directory opened, so that what is
// checked is what gets written into.
Status open_destination(const std::string& dst, Fd& top) {
  const std::string link_refused = dst + ": is a symbolic link; check out into a new directory";
  struct stat st;
  bool made = false;
  if (::lstat(dst.c_str(), &st) != 0) {
    if (errno != ENOENT) return errno_status(dst);
    try {
      made = std::filesystem::create_directories(dst);
    } catch (const std::filesystem::filesystem_error& e) {
      return Status::IOError(e.what(), e.code().value());
    }
  } else if (S_ISLNK(st.st_mode)) {
    return Status::InvalidArgument(link_refused);
  } else if (!S_ISDIR(st.st_mode)) {
    return Status::InvalidArgument(dst + ": exists and is not a directory");
  }
  top = Fd(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!top.ok()) {
    // Swapped for a link since it was looked at.
    if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(dst.c_str(), &st) == 0 &&
        S_ISLNK(st.st_mode))
      return Status::InvalidArgument(link_refused);
    return errno_status(dst);
  }
  if (::fstat(top.get(), &st) != 0) return errno_status(dst);
  if (st.st_uid != ::geteuid())
    return Status::InvalidArgument(dst + ": belongs to another user (uid " +
                                   std::to_string(st.st_uid) +
                                   "); check out into a directory of your own");
  // One made just now has the user's umask, as the directories below it get.
  if (!made && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0)
    return Status::InvalidArgument(dst + ": writable by others (mode " + octal_mode(st.st_mode) +
                                   "); check out into a directory only you can write");
  DIR* d = ::fdopendir(::dup(top.get()));
  if (!d) return errno_status(dst);
  bool empty = true;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
  ::closedir(d);
  if (!empty) return Status::InvalidArgument(dst + ": not empty; check out into a new directory");
  return Status::Ok();
}

// Gives a recorded link back as a link with its recorded target, whatever that names: nothing is
// written through it, here or by a later file, since every directory is opened without following
// a link and every file is linked into place under a name that must not exist.
bool place_link(int dir_fd, const std::string& name, const std::string& target,
                const RecordedFile& f, std::string& err) {
  if (::symlinkat(target.c_str(), dir_fd, name.c_str()) != 0) {
    err = std::strerror(errno);
    return false;
  }
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = f.meta.mtime_ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = f.meta.mtime_ns % 1'000'000'000;
  ::utimensat(dir_fd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
  return true;
}

// Reads one recorded file, verified, and gives it back under the tree's top; false with why
// when it could not be.
bool place_recorded(Store& store, DirChain& chain, const std::string& prefix, const RecordedFile& f,
                    mode_t new_mode, std::string& why) {
  std::vector<std::string> parts;
  std::string rel = f.path.substr(prefix.size());
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") {
      why = "a recorded name would lead outside the tree";
      return false;
    }
    parts.push_back(part);
    at = slash + 1;
  }
  std::string name = parts.back();
  parts.pop_back();
  auto read_problem = [&](const Status& read) {
    why = read.code() == Status::Code::kIOError ? "cannot read blob: " + read.message()
                                                : read.message();
    return false;
  };
  BlobReader reader;
  // A large content is read ahead on threads of its own, as restore does.
  Status read = store.open(f.digest, reader, /*readahead=*/true);
  if (!read.ok()) return read_problem(read);
  int dir_fd = chain.open(parts);
  if (dir_fd < 0) {
    why = std::string("cannot make its directory: ") + std::strerror(errno);
    return false;
  }
  std::string err;
  bool placed;
  if (f.meta.is_link()) {
    // A link's content is its target, a few bytes: read whole before the link is made.
    std::string target;
    read = reader.each([&](std::string_view piece) {
      target.append(piece);
      return Status::Ok();
    });
    placed = read.ok() && place_link(dir_fd, name, target, f, err);
  } else {
    placed = place_file(dir_fd, name, reader, f, new_mode, err, read);
  }
  if (placed) return true;
  if (!read.ok()) return read_problem(read);
  why = "cannot write: " + err;
  return false;
}

}  // namespace

Status tree_at(Db& db, const std::string& dir, int64_t when, std::vector<RecordedFile>& out) {
  out.clear();
  TreeReader reader(db);
  ReadTxn txn(db);
  const std::string prefix = tree_prefix(dir);
  std::string from = prefix, p;
  while (reader.next_path(prefix, from, p)) {
    RecordedFile f;
    if (reader.newest(p, when, f) && !reader.removed_after(p, f.id, when))
      out.push_back(std::move(f));
    from = after_path(p);
  }
  return reader.status();
}

Status checkout_tree(Db& db, Store& store, const std::string& dir, int64_t when,
                     const std::string& dst, int64_t& written, Report& problems) {
  written = 0;
  // A user's files are never overwritten, and nothing is written where another user could change
  // what the tree holds or where it leads.
  Fd top;
  if (Status opened = open_destination(dst, top); !opened.ok()) return opened;
  // The tree and where its contents lie are read as one state of the index, its locks taken
  // once rather than for every chunk looked up.
  ReadTxn snapshot(db);
  std::vector<RecordedFile> files;
  Status s = tree_at(db, dir, when, files);
  if (!s.ok()) return s;

  const std::string prefix = tree_prefix(dir);
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  const mode_t new_mode = kNewFileMode & ~umask_bits;
  // Files are read, verified and written on several threads, each taking a run of neighbours
  // (which share their directories); what went wrong is told afterwards in path order, as one
  // thread would have told it.
  std::vector<std::string> why(files.size());
  std::atomic<int64_t> placed_files{0};
  std::vector<std::size_t> run_starts;
  uint64_t run_bytes = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (run_starts.empty() || i - run_starts.back() == kCheckoutRunFiles ||
        run_bytes >= kCheckoutRunBytes) {
      run_starts.push_back(i);
      run_bytes = 0;
    }
    run_bytes += static_cast<uint64_t>(std::max<int64_t>(files[i].size, 0));
  }
  run_starts.push_back(files.size());
  s = for_each_index(
      run_starts.size() - 1, kParallelCheckoutFrom,
      [&](std::size_t run) {
        DirChain chain(top.get());
        for (std::size_t i = run_starts[run]; i < run_starts[run + 1]; ++i)
          if (place_recorded(store, chain, prefix, files[i], new_mode, why[i])) ++placed_files;
        return Status::Ok();
      },
      kCheckoutThreads);
  if (!s.ok()) return s;
  written = placed_files.load();
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!why[i].empty()) problems.count(why[i], files[i].path, Report::kPartial);
  // The tree is durable before the command says it is there.
  if (::syncfs(top.get()) != 0)
    problems.count(std::string("cannot sync: ") + std::strerror(errno), dst, Report::kPartial);
  return Status::Ok();
}

}  // namespace kestrold
