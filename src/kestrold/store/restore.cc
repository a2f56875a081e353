// Restoring a blob to a file: the verified bytes written whole under a temporary (an unnamed
// file where the file system has them) and given the destination's name only once durable, so
// that the destination holds either what it held before or the whole blob. The name is durable
// too (its directory synced, and the parent of every directory made for it) before success is
// told.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/fd.h"
#include "base/files.h"
#include "store/store.h"

namespace kestrold {
namespace {

// A new restore destination gets what cp would give it: this less the umask.
constexpr mode_t kNewFileMode = 0666;

// The reader's failure as restore tells it.
Status read_failure(const Status& s, const std::string& digest) {
  if (s.code() == Status::Code::kIOError)
    return Status::IOError("cannot read blob " + digest + ": " + s.message());
  return s;  // "missing blob", "corrupt blob"
}

// Streams the verified blob into fd; the reader's failure comes back as read_failure tells it,
// a write's as cannot_write.
template <class CannotWrite>
Status copy_blob(BlobReader& reader, const std::string& digest, int fd, CannotWrite cannot_write) {
  int write_errno = 0;
  Status s = reader.each([&](std::string_view piece) {
    Status w = write_all(fd, piece.data(), piece.size());
    if (!w.ok()) write_errno = w.err_no() ? w.err_no() : EIO;
    return w;
  });
  if (write_errno) return cannot_write(write_errno);
  return s.ok() ? s : read_failure(s, digest);
}

// The destination's new name made durable: its directory synced.
Status sync_name(const std::string& dir, const std::string& dst) {
  Status s = sync_dir(dir);
  return s.ok() ? s : Status::IOError("cannot sync " + dst + ": " + s.message(), s.err_no());
}

Status restore(Store& store, const std::string& digest, const std::string& dst) {
  BlobReader reader;
  Status s = store.open(digest, reader, /*readahead=*/true);
  if (!s.ok()) return read_failure(s, digest);
  const std::string dir = parent_of(dst);
  s = make_durable_dirs(dir);
  if (!s.ok()) return s;
  auto cannot_write = [&](int e) {
    return Status::IOError("cannot write " + dst + ": " + std::strerror(e), e);
  };
  struct stat old;
  const bool replacing = ::stat(dst.c_str(), &old) == 0;
  if (replacing && S_ISDIR(old.st_mode)) return cannot_write(EISDIR);
  Fd fd(open_unnamed(AT_FDCWD, dir.c_str(), kNewFileMode));
  if (fd.ok()) {
    if (replacing) ::fchmod(fd.get(), old.st_mode & 07777);
    // Named only once every byte matched: a blob found corrupt midway leaves nothing behind.
    s = copy_blob(reader, digest, fd.get(), cannot_write);
    if (!s.ok()) return s;
    if (::fsync(fd.get()) != 0) return cannot_write(errno);
    // A new destination gets its name in one step; an existing one is replaced by renaming a
    // named copy over it, the only moment a killed run could leave a temporary behind.
    if (!replacing && name_unnamed(fd.get(), AT_FDCWD, dst.c_str())) return sync_name(dir, dst);
    if (!replacing && errno != EEXIST && errno != ENOENT) return cannot_write(errno);
    const std::string tmp = dir + "/" + kTempPrefix + random_token();
    if (!name_unnamed(fd.get(), AT_FDCWD, tmp.c_str())) return cannot_write(errno);
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
      Status failed = cannot_write(errno);
      ::unlink(tmp.c_str());
      return failed;
    }
    return sync_name(dir, dst);
  }
  // No unnamed files on this file system: a named temporary beside the destination.
  const std::string tmp = dir + "/" + kTempPrefix + random_token();
  Fd named(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode));
  if (!named.ok()) return cannot_write(errno);
  if (replacing) ::fchmod(named.get(), old.st_mode & 07777);
  s = copy_blob(reader, digest, named.get(), [](int e) { return Status::IOError("", e); });
  if (!s.ok() && s.err_no() == 0) {
    ::unlink(tmp.c_str());
    return s;
  }
  int saved = s.err_no();
  if (saved == 0 && ::fsync(named.get()) != 0) saved = errno;
  if (::close(named.release()) != 0 && saved == 0) saved = errno;
  if (saved == 0 && ::rename(tmp.c_str(), dst.c_str()) != 0) saved = errno;
  if (saved != 0) {
    ::unlink(tmp.c_str());
    return cannot_write(saved);
  }
  return sync_name(dir, dst);
}

}  // namespace

bool restore_blob(Store& store, const std::string& digest, const std::string& dst,
                  std::string& err) {
  try {
    Status s = restore(store, digest, dst);
    if (!s.ok()) err = s.message();
    return s.ok();
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
}

}  // namespace kestrold
