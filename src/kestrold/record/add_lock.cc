// The add lock: a file in the data directory that `add` holds shared from before it registers
// its root until its walk has ended, and that a watch only tests, never waits for.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "record/record.h"

namespace kestrold {
namespace {

constexpr const char* kAddLockName = "/add.lock";
constexpr mode_t kAddLockMode = 0600;

}  // namespace

AddLock::AddLock(const Config& cfg) {
  const std::string path = cfg.data_dir + kAddLockName;
  fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kAddLockMode));
  if (!fd_.ok()) fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd_.ok() && retry_on_eintr([&] { return ::flock(fd_.get(), LOCK_SH); }) != 0) fd_ = Fd();
}

bool AddLock::held(const Config& cfg) {
  const std::string path = cfg.data_dir + kAddLockName;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  return fd.ok() && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

}  // namespace kestrold
