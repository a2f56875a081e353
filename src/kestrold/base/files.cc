// Bounded reads, private directories, random names and temporary files: see files.h.
#include "base/files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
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
// What a refused read is told in; ingestion's messages name the limit by its setting.
constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kTooLarge = "larger than max_file_bytes";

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

Status make_private_dirs(const std::string& path) {
  auto fail = [&](int e) {
    return Status::IOError("cannot create directory " + path + ": " + std::strerror(e), e);
  };
  if (path.empty()) return fail(ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? Status::Ok() : fail(ENOTDIR);
  std::string parent = parent_of(path);
  if (parent != path && parent != "." && parent != "/") {
    Status s = make_private_dirs(parent);
    if (!s.ok()) return s;
  }
  if (!make_private_dir_at(AT_FDCWD, path.c_str()) && errno != EEXIST) return fail(errno);
  return Status::Ok();
}

Status read_open_regular(int fd, uint64_t limit, std::string& out, struct stat* st_out) {
  out.clear();
  struct stat st;
  if (::fstat(fd, &st) != 0) return failed(errno);
  if (!S_ISREG(st.st_mode)) return Status::InvalidArgument(kNotRegular);
  if (st_out) *st_out = st;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) return Status::InvalidArgument(kTooLarge);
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
        return Status::InvalidArgument(kTooLarge);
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
    return Status::InvalidArgument(kTooLarge);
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

}  // namespace kestrold
