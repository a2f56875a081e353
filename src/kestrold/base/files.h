// Files as kestrold reads and makes them: bounded reads of regular files that never block on a
// FIFO, reads of files nobody but their owner or root can have put in place, directories private
// to their owner, names nobody can guess, and temporary files that go with their owner.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/fd.h"
#include "base/status.h"

struct stat;

namespace kestrold {

// What a read of something that is no regular file, and of a file over its limit, is refused with
// (InvalidArgument); callers that record files name the limit by its setting.
constexpr const char* kNotRegularFile = "not a regular file";
constexpr const char* kLargerThanLimit = "larger than max_file_bytes";

// Every temporary file kestrold names carries this prefix, then its writer's token.
constexpr const char* kTempPrefix = ".kestrold-tmp.";

// Twice `bytes` random hexadecimal characters, from the kernel's generator; throws
// std::system_error when it cannot draw.
std::string random_hex(std::size_t bytes);
// Sixteen random hexadecimal characters, for names nobody can guess.
std::string random_token();

// The directory part of a path: "." for a bare name, "/" for a name at the top.
std::string parent_of(const std::string& path);

// Creates the directory and its missing parents, each new one private to its owner (0700
// whatever the umask), and syncs the parent of each one made, so that a power cut cannot take
// back a directory once this returns. Fails when one cannot be made or something else stands in
// the way.
Status make_private_dirs(const std::string& path);
// The same with the usual mode of a new directory (0777 less the umask).
Status make_durable_dirs(const std::string& path);
// mkdirat with the owner-only mode set exactly, whatever the umask; false with errno otherwise.
bool make_private_dir_at(int at, const char* dir);

// Reads the regular file at `path` whole into `out`. Fails when it does not open, is not a
// regular file (never blocking on a FIFO) or is longer than `limit`
// (InvalidArgument, "not a regular file" / "larger than max_file_bytes", refused without reading
// it whole), or a read fails. The Status carries errno when a system call failed, so that a
// caller can tell running out of descriptors or memory from a file it may pass over; its message
// is errno's text (or the refusal) alone.
Status read_regular_file(const std::string& path, uint64_t limit, std::string& out);
// The same for `name` relative to the open directory `dir_fd`, which spares a walk the lookup of
// every directory above it; with st_out, what fstat saw of the file.
Status read_regular_file_at(int dir_fd, const char* name, uint64_t limit, std::string& out,
                            struct stat* st_out = nullptr);
// The same for a file already open as fd.
Status read_open_regular(int fd, uint64_t limit, std::string& out, struct stat* st_out = nullptr);

// The permission bits of a mode as chmod takes them, four octal digits: "1777".
std::string octal_mode(mode_t mode);
// Why someone other than the caller and root could have put or changed what stat saw: it
// belongs to another user ("belongs to another user (uid N)"), or group or others may write it
// ("writable by group or others (mode 0775)"). Empty when neither.
std::string foreign_write(const struct stat& st);
// Reads `rel`, names separated by slashes, below the directory `base` whole, as read_regular_file
// does, only when the file and every directory from base down to it pass foreign_write: then
// nobody but the caller or root can have put it there. No link is followed below base. A
// refusal is InvalidArgument naming the first that does not pass ("<base>/src: a symbolic link",
// "<base>: writable by group or others (mode 1777)"); a failed call names it with errno's text.
Status read_owned_file(const std::string& base, const std::string& rel, uint64_t limit,
                       std::string& out);
// What a file that kept changing while it was read is refused with (errno EAGAIN kept).
constexpr const char* kChangedWhileRead = "changed while being read";
// read_open_regular for a file being recorded, whose result must be a state the file really had:
// its size, modification and change times are compared before and after each read, and a change
// time within the coarse clock's last tick counts as a change too (a write in the same tick
// moves neither time). A read that saw a change is made again from the start a tick later, up
// to a few times; then the file is refused as kChangedWhileRead. st_out: what fstat saw of the
// read that was kept.
Status read_settled_regular(int fd, uint64_t limit, std::string& out,
                            struct stat* st_out = nullptr);
// The same checks around any whole read of the open file fd: `attempt` reads it from offset 0,
// filling `before` with what fstat saw as it began, and is called again from the start while
// the file is seen to change.
Status read_settled(int fd, const std::function<Status(struct stat& before)>& attempt,
                    struct stat* st_out = nullptr);
// The same for `name` relative to the open directory `dir_fd`, as read_regular_file_at; with
// no_follow, a name that is a symbolic link is refused (ELOOP) instead of read through.
Status read_settled_file_at(int dir_fd, const char* name, uint64_t limit, std::string& out,
                            struct stat* st_out = nullptr, bool no_follow = false);
// The target of the symbolic link `name` relative to dir_fd, never followed; size_hint is what
// lstat told of its length.
Status read_link_at(int dir_fd, const char* name, std::size_t size_hint, std::string& out);

// A fresh file in dir under a name nobody else holds, removed on destruction. path() is empty,
// and status() says why, when it could not be created.
class LocalTempFile {
 public:
  LocalTempFile(const std::string& dir, const std::string& stem);
  ~LocalTempFile();
  LocalTempFile(const LocalTempFile&) = delete;
  LocalTempFile& operator=(const LocalTempFile&) = delete;
  const std::string& path() const { return path_; }
  const Status& status() const { return status_; }

 private:
  std::string path_;
  Status status_;
};

// An unnamed file, for writing, in the directory `dir` relative to dir_fd (O_TMPFILE), so that a
// run killed while writing leaves nothing; -1 with errno when the file system has none.
int open_unnamed(int dir_fd, const char* dir, mode_t mode);
// Gives the unnamed file open as fd the name `name` relative to dir_fd; false with errno (EEXIST
// when the name is taken: nothing is replaced).
bool name_unnamed(int fd, int dir_fd, const char* name);

// A file nobody can name, open for reading and writing, in dir: unnamed from the start where the
// file system can (O_TMPFILE), else created under a random name that is removed at once. Either
// way it is gone with its last descriptor, whatever ends the run; its bytes never have a name
// unless name_unnamed gives it one.
Status open_anonymous(const std::string& dir, Fd& out);

}  // namespace kestrold
