// Bounded reads, private directories, random names and temporary files: see files.h.
#include "base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "base/fd.h"
#include "base/hash.h"

namespace kestrold {
namespace {

constexpr std::size_t kTokenBytes = 8;
constexpr mode_t kPrivateDir = 0700;
// A directory made for a user's file gets what mkdir -p gives it: this less the umask.
constexpr mode_t kNewDirMode = 0777;

Status failed(int e) { return Status::IOError(std::strerror(e), e); }

// Why `path`, open as fd (or failed to open with errno), cannot be read as a file of the
// caller's: foreign_write's reason, a link where a name was expected, or the failure itself.
Status owned_check(int fd, int parent_fd, const char* name, const std::string& path) {
  if (fd < 0) {
    const int e = errno;
    struct stat link;
    // O_NOFOLLOW refuses a link with ELOOP, or ENOTDIR when a directory was asked for.
    if ((e == ELOOP || e == ENOTDIR) && parent_fd >= 0 &&
        ::fstatat(parent_fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
      return Status::InvalidArgument(path + ": a symbolic link");
    errno = e;
    return errno_status(path);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno_status(path);
  const std::string why = foreign_write(st);
  if (!why.empty()) return Status::InvalidArgument(path + ": " + why);
  return Status::Ok();
}

}  // namespace

std::string octal_mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string foreign_write(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return "writable by group or others (mode " + octal_mode(st.st_mode) + ")";
  return "";
}

Status read_owned_file(const std::string& base, const std::string& rel, uint64_t limit,
                       std::string& out) {
  out.clear();
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string path = base;
  if (Status s = owned_check(dir.get(), -1, nullptr, path); !s.ok()) return s;
  for (std::size_t at = 0;;) {
    const std::size_t slash = rel.find('/', at);
    const std::string name = rel.substr(at, slash == std::string::npos ? slash : slash - at);
    path += "/" + name;
    if (slash == std::string::npos) {
      // O_NONBLOCK: a FIFO planted under the name must not hold the reader; it is refused anyway.
      Fd file(::openat(dir.get(), name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (Status s = owned_check(file.get(), dir.get(), name.c_str(), path); !s.ok()) return s;
      Status s = read_open_regular(file.get(), limit, out);
      return s.ok() ? s : s.context(path);
    }
    Fd next(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (Status s = owned_check(next.get(), dir.get(), name.c_str(), path); !s.ok()) return s;
    dir = std::move(next);
    at = slash + 1;
  }
}

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = retry_on_eintr([&] { return ::getrandom(raw.data() + got, bytes - got, 0); });
    if (n < 0) throw_errno("cannot draw random bytes");
    got += static_cast<std::size_t>(n);
  }
  return to_hex(raw.data(), raw.size());
}

std::string random_token() { return random_hex(kTokenBytes); }

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool make_private_dir_at(int at, const char* dir) {
  if (::mkdirat(at, dir, kPrivateDir) != 0) return false;
  ::fchmodat(at, dir, kPrivateDir, 0);
  return true;
}

namespace {

// Creates path and its missing parents with mode (exactly, whatever the umask, when exact), and
// syncs the parent of each one it made: a directory's name is durable only once its parent is.
Status make_dirs(const std::string& path, mode_t mode, bool exact) {
  auto fail = [&](int e) {
    return Status::IOError("cannot create directory " + path + ": " + std::strerror(e), e);
  };
  if (path.empty()) return fail(ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status::Ok() : fail(ENOTDIR);
  if (errno != ENOENT) return fail(errno);
  std::string parent = parent_of(path);
  if (parent != path && parent != "." && parent != "/") {
    Status s = make_dirs(parent, mode, exact);
    if (!s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) return errno == EEXIST ? Status::Ok() : fail(errno);
  if (exact) ::chmod(path.c_str(), mode);
  return sync_dir(parent);
}

}  // namespace

Status make_private_dirs(const std::string& path) { return make_dirs(path, kPrivateDir, true); }

Status make_durable_dirs(const std::string& path) { return make_dirs(path, kNewDirMode, false); }

Status read_open_regular(int fd, uint64_t limit, std::string& out, struct stat* st_out) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return Status::InvalidArgument(kNotRegularFile);
  if (st_out) *st_out = st;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return Status::InvalidArgument(kLargerThanLimit);
  // One byte over the reported size lets a single read tell that the file has not grown.
  const uint64_t over_limit = limit + (limit < UINT64_MAX ? 1 : 0);
  const uint64_t cap = size < limit ? size + 1 : over_limit;
  try {
    out.resize(static_cast<std::size_t>(cap));
  } catch (const std::bad_alloc&) {
    return failed(ENOMEM);
  }
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > limit) {
        out.clear();
        return Status::InvalidArgument(kLargerThanLimit);
      }
      out.resize(static_cast<std::size_t>(std::min<uint64_t>(over_limit, 2 * got + 4096)));
    }
    const std::size_t want = out.size() - got;
    ssize_t n = retry_on_eintr([&] { return ::read(fd, out.data() + got, want); });
    if (n < 0) {
      const int e = errno;
      out.clear();
      return failed(e);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A short read that ends exactly at the reported size is the end of the file; asking again
    // would only cost a second read per file to learn the same.
    if (static_cast<std::size_t>(n) < want && got == size) break;
  }
  if (got > limit) {
    out.clear();
    return Status::InvalidArgument(kLargerThanLimit);
  }
  out.resize(got);
  return Status::Ok();
}

Status read_regular_file_at(int dir_fd, const char* name, uint64_t limit, std::string& out,
                            struct stat* st_out) {
  out.clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused anyway.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) return failed(errno);
  return read_open_regular(fd.get(), limit, out, st_out);
}

namespace {

// Reads of a file that keeps changing before it is refused.
constexpr int kSettledReadTries = 5;
constexpr int64_t kWholeSecondTickNs = 1'000'000'000;

int64_t ns_of(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

int64_t realtime_ns(clockid_t clock) {
  timespec t;
  ::clock_gettime(clock, &t);
  return ns_of(t);
}

// The tick of the clock file times are taken from.
int64_t file_time_tick_ns() {
  timespec res;
  if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return 10'000'000;
  return std::max<int64_t>(ns_of(res), 1);
}

bool same_state(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && ns_of(a.st_mtim) == ns_of(b.st_mtim) &&
         ns_of(a.st_ctim) == ns_of(b.st_ctim) && a.st_ino == b.st_ino;
}

}  // namespace

Status read_settled(int fd, const std::function<Status(struct stat& before)>& attempt_read,
                    struct stat* st_out) {
  const int64_t tick = file_time_tick_ns();
  int64_t last_tick = tick;
  for (int attempt = 0; attempt < kSettledReadTries; ++attempt) {
    if (attempt > 0) {
      const int64_t wait = last_tick * attempt;
      const timespec pause{static_cast<time_t>(wait / 1'000'000'000),
                           static_cast<long>(wait % 1'000'000'000)};
      ::nanosleep(&pause, nullptr);
      if (::lseek(fd, 0, SEEK_SET) != 0) return failed(errno);
    }
    struct stat before, after;
    const int64_t started = realtime_ns(CLOCK_REALTIME);
    Status s = attempt_read(before);
    if (!s.ok()) return s;
    if (::fstat(fd, &after) != 0) return failed(errno);
    // A file system that keeps whole seconds has a tick of a second.
    const int64_t file_tick =
        before.st_mtim.tv_nsec == 0 && before.st_ctim.tv_nsec == 0 ? kWholeSecondTickNs : tick;
    // A write during the read moves the change time to at least a tick before it began.
    last_tick = file_tick;
    if (same_state(before, after) && ns_of(after.st_ctim) + file_tick < started) {
      if (st_out) *st_out = before;
      return Status::Ok();
    }
  }
  return Status::IOError(kChangedWhileRead, EAGAIN);
}

Status read_settled_regular(int fd, uint64_t limit, std::string& out, struct stat* st_out) {
  Status s = read_settled(
      fd, [&](struct stat& before) { return read_open_regular(fd, limit, out, &before); }, st_out);
  if (!s.ok()) out.clear();
  return s;
}

Status read_settled_file_at(int dir_fd, const char* name, uint64_t limit, std::string& out,
                            struct stat* st_out, bool no_follow) {
  out.clear();
  Fd fd(::openat(dir_fd, name,
                 O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (no_follow ? O_NOFOLLOW : 0)));
  if (!fd.ok()) return failed(errno);
  return read_settled_regular(fd.get(), limit, out, st_out);
}

Status read_link_at(int dir_fd, const char* name, std::size_t size_hint, std::string& out) {
  // A link's target can grow between lstat and readlink: a full buffer is read again, larger.
  out.assign(size_hint + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, out.data(), out.size());
    if (n < 0) {
      const int e = errno;
      out.clear();
      return failed(e);
    }
    if (static_cast<std::size_t>(n) < out.size()) {
      out.resize(static_cast<std::size_t>(n));
      return Status::Ok();
    }
    out.assign(2 * out.size(), '\0');
  }
}

Status read_regular_file(const std::string& path, uint64_t limit, std::string& out) {
  return read_regular_file_at(AT_FDCWD, path.c_str(), limit, out);
}

LocalTempFile::LocalTempFile(const std::string& dir, const std::string& stem)
    : path_(dir + "/." + stem + ".XXXXXX") {
  Fd fd(::mkstemp(path_.data()));
  if (!fd.ok()) {
    status_ = errno_status("cannot create a file in " + dir);
    path_.clear();
  }
}

LocalTempFile::~LocalTempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

int open_unnamed(int dir_fd, const char* dir, mode_t mode) {
  return ::openat(dir_fd, dir, O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
}

bool name_unnamed(int fd, int dir_fd, const char* name) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), dir_fd, name, AT_SYMLINK_FOLLOW) == 0;
}

Status open_anonymous(const std::string& dir, Fd& out) {
  out = Fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (out.ok()) return Status::Ok();
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
    return errno_status("cannot create a file in " + dir);
  const std::string path = dir + "/" + kTempPrefix + random_token();
  out = Fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.ok()) return errno_status("cannot create a file in " + dir);
  ::unlink(path.c_str());
  return Status::Ok();
}

}  // namespace kestrold
