// File descriptors and the idioms every system call of kestrold goes through: one owner per
// descriptor, retrying what a signal interrupted, writing and reading whole, and telling a
// failure the run cannot go on from (no descriptors, no memory) from one it can.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

namespace kestrold {

// Owns one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release();

 private:
  int fd_ = -1;
};

// Calls f until it does not fail with EINTR; its last result.
template <class F>
auto retry_on_eintr(F f) {
  for (;;) {
    auto r = f();
    if (!(r < 0 && errno == EINTR)) return r;
  }
}

// The failed call's errno as a Status: "what: <errno's text>", errno kept.
Status errno_status(const std::string& what);
// The same as an exception, for what the run cannot go on from.
[[noreturn]] void throw_errno(const std::string& what);
// A failed Status as an exception, for the interfaces whose callers expect one: std::system_error
// (its what() the Status's message) when a system call failed, std::runtime_error otherwise.
[[noreturn]] void throw_status(const Status& s);

// Running out of descriptors or memory says nothing about the file or directory at hand: such a
// failure ends the run instead of passing something over.
bool exhausted(int err_no);
// Throws (as throw_errno does) when err_no says that descriptors or memory ran out.
void throw_if_exhausted(int err_no, const std::string& what);

// Writes all n bytes, retrying on EINTR. On failure the Status carries errno's text alone; the
// caller says what was being written.
Status write_all(int fd, const void* data, std::size_t n);
// The same at a place of the file, leaving its offset as it was.
Status pwrite_all(int fd, const void* data, std::size_t n, uint64_t offset);
// Appends everything up to the end of the file.
Status read_all(int fd, std::string& out);

// Makes a directory's entries durable (fsync of the directory).
Status sync_dir(const std::string& dir);

// SIGINT and SIGTERM arrive as readable data on a descriptor for as long as this lives, so that
// a loop learns of them where it sleeps; the earlier mask comes back on destruction.
class SignalFd {
 public:
  SignalFd();
  ~SignalFd();
  SignalFd(const SignalFd&) = delete;
  SignalFd& operator=(const SignalFd&) = delete;
  int get() const { return fd_.get(); }
  const Status& status() const { return status_; }
  // Whether a signal has come, consuming it.
  bool received();

 private:
  sigset_t set_, old_;
  Fd fd_;
  Status status_;
};

}  // namespace kestrold
