// Descriptors and system-call idioms: see fd.h.
#include "base/fd.h"

#include <fcntl.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <system_error>

namespace kestrold {

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-move would close the descriptor and then store its stale number back.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int f = fd_;
  // With -1 left here the destructor closes nothing, so the caller now has to close the returned
  // descriptor.
  fd_ = -1;
  return f;
}

Status errno_status(const std::string& what) {
  // Saved first, since building the message may itself change errno.
  const int e = errno;
  return Status::IOError(what + ": " + std::strerror(e), e);
}

void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

namespace {

// A system error whose text is the Status's own, which already names errno's.
class StatusError : public std::system_error {
 public:
  explicit StatusError(const Status& s)
      : std::system_error(s.err_no(), std::generic_category()), message_(s.message()) {}
  // The base class's text would be only the generic wording for the code; this returns the full
  // message, while code() still carries the errno value.
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace

void throw_status(const Status& s) {
  if (s.err_no() != 0) throw StatusError(s);
  throw std::runtime_error(s.message());
}

bool exhausted(int err_no) { return err_no == EMFILE || err_no == ENFILE || err_no == ENOMEM; }

void throw_if_exhausted(int err_no, const std::string& what) {
  if (exhausted(err_no)) throw std::system_error(err_no, std::generic_category(), what);
}

Status write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = retry_on_eintr([&] { return ::write(fd, p, n); });
    if (w < 0) return Status::IOError(std::strerror(errno), errno);
    // A zero return sets no errno and makes no progress, so it is reported as EIO rather than
    // retried forever.
    if (w == 0) return Status::IOError(std::strerror(EIO), EIO);
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return Status::Ok();
}

Status pwrite_all(int fd, const void* data, std::size_t n, uint64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = retry_on_eintr([&] { return ::pwrite(fd, p, n, static_cast<off_t>(offset)); });
    if (w < 0) return Status::IOError(std::strerror(errno), errno);
    if (w == 0) return Status::IOError(std::strerror(EIO), EIO);
    p += w;
    n -= static_cast<std::size_t>(w);
    // Moves in step with p: if 4 of 10 bytes land at offset 100, the next call writes 6 at 104.
    offset += static_cast<uint64_t>(w);
  }
  return Status::Ok();
}

Status read_all(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd, buf, sizeof buf); });
    // Bytes appended by earlier rounds stay in out on failure.
    if (n < 0) return Status::IOError(std::strerror(errno), errno);
    if (n == 0) return Status::Ok();
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Status sync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::fsync(fd.get()) != 0) return errno_status("cannot sync directory " + dir);
  return Status::Ok();
}

SignalFd::SignalFd() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  // Blocking comes before the descriptor exists, so a signal arriving in between stays pending and
  // readable instead of ending the process.
  if (::sigprocmask(SIG_BLOCK, &set_, &old_) != 0) {
    status_ = errno_status("cannot block signals");
    return;
  }
  fd_ = Fd(::signalfd(-1, &set_, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!fd_.ok()) status_ = errno_status("cannot receive signals");
}

// A signal still unread here is delivered in the ordinary way once the old mask unblocks it.
SignalFd::~SignalFd() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

bool SignalFd::received() {
  signalfd_siginfo info;
  ssize_t n = retry_on_eintr([&] { return ::read(fd_.get(), &info, sizeof info); });
  // The descriptor is non-blocking, so with nothing pending the read fails and this is false. Each
  // call takes one record: SIGINT and SIGTERM both pending give true twice.
  return n == static_cast<ssize_t>(sizeof info);
}

}  // namespace kestrold
