// Where an upload's bytes come from: a loose blob (or the index's copy) is read from its file,
// a packed content through the store's reader, which checks every chunk before it gives it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "remote/transport.h"

namespace kestrold {
namespace {

// Serves one upload's bytes in sequence: open picks a plain descriptor or a chunk reader, and read
// tells which by testing reader_. The Upload is kept by pointer and must outlive the reads, whose
// error texts use its path or digest. close comes before any reuse, since a leftover reader_ would
// make read ignore a newly opened file.
std::string blob_failure(const std::string& digest, const Status& s) {
  if (s.is_corrupt()) return "local blob " + digest + " is corrupt";
  if (s.is_not_found()) return "local blob " + digest + " is missing";
  return "cannot read blob " + digest + ": " + s.message();
}

}  // namespace

bool UploadSource::open(const Upload& u, std::string& err) {
  item_ = &u;
  // A loose copy is preferred even if the content is also packed; an upload without a digest is
  // read by path.
  if (u.store && !u.digest.empty() && !u.store->loose(u.digest)) {
    reader_ = std::make_unique<BlobReader>();
    if (Status s = u.store->open(u.digest, *reader_); !s.ok()) {
      err = blob_failure(u.digest, s);
      return false;
    }
    size_ = reader_->size();
    return true;
  }
  fd_ = Fd(::open(u.local.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (!fd_.ok() || ::fstat(fd_.get(), &st) != 0) {
    err = "cannot read " + u.local + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = "cannot read " + u.local + ": not a regular file";
    return false;
  }
  ::posix_fadvise(fd_.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  size_ = static_cast<uint64_t>(st.st_size);
  return true;
}

ssize_t UploadSource::read(char* dst, std::size_t n, std::string& err) {
  if (!reader_) {
    ssize_t got = retry_on_eintr([&] { return ::read(fd_.get(), dst, n); });
    if (got < 0) err = "cannot read " + item_->local + ": " + std::strerror(errno);
    return got;
  }
  // A piece may outlast one call: 10 bytes read with n = 4 come back as 4, 4 and 2 before next
  // runs again.
  if (piece_.empty()) {
    if (Status s = reader_->next(piece_); !s.ok()) {
      err = blob_failure(item_->digest, s);
      return -1;
    }
    // Still empty after a successful next means the end, reported as 0 like ::read.
    if (piece_.empty()) return 0;
  }
  const std::size_t take = std::min(n, piece_.size());
  std::memcpy(dst, piece_.data(), take);
  piece_.remove_prefix(take);
  return static_cast<ssize_t>(take);
}

void UploadSource::close() {
  fd_ = Fd();
  reader_.reset();
  // Unread bytes kept here would otherwise open the next packed upload.
  piece_ = {};
}

}  // namespace kestrold
