// The blob store's files: the writer's lock and the temporaries named under it, durable single
// writes, verified reads, the sweep of dead writers' leftovers and the trash that collection
// empties outside the index's lock. The invariants are stated in store.h.
#include "store/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "base/threads.h"
#include "store/blob_files.h"
#include "store/pack_files.h"

namespace kestrold {
namespace {

constexpr std::size_t kEarlyWritebackBytes = 256 << 10;

// Where discarded blobs wait to be deleted, beside the fan-out directories.
constexpr const char* kTrashDir = ".kestrold-trash";
constexpr std::size_t kParallelUnlinksFrom = 16;
// Unlinks spend their time waiting for the file system, so more of them are in flight at once.
constexpr unsigned kUnlinkThreads = 8;

// What the store writes is private to its owner.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;

// The token of a temporary's name, or empty when the name is not a temporary's.
std::string token_of(const std::string& name) {
  if (name.rfind(kTempPrefix, 0) != 0) return {};
  const std::size_t start = std::strlen(kTempPrefix);
  const std::size_t dot = name.find('.', start);
  return name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
}

// Whether the writer of a token is gone: its lock file is missing, or nobody holds its lock.
// When it is gone and its lock file was there, *lock receives that file locked by this process,
// so that it can be removed once the writer's temporaries are.
bool writer_gone(const std::string& root, const std::string& token, Fd* lock) {
  const std::string path = root + "/" + kWriterPrefix + token;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) return errno == ENOENT;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  *lock = std::move(fd);
  return true;
}

// A new writer's lock file, locked. A sweep removes a lock file only while it holds the lock
// itself; a file it removed between our creating and our locking it is seen by comparing inodes,
// and we start over.
Status new_writer(const std::string& root, std::shared_ptr<WriterLock>& out) {
  for (;;) {
    const std::string token = random_token();
    const std::string path = root + "/" + kWriterPrefix + token;
    Fd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      return errno_status("cannot create " + path);
    }
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
      Status s = errno_status("cannot lock " + path);
      ::unlink(path.c_str());
      return s;
    }
    struct stat mine, named;
    if (::fstat(fd.get(), &mine) == 0 && ::stat(path.c_str(), &named) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev) {
      out = std::make_shared<WriterLock>(path, token, std::move(fd));
      return Status::Ok();
    }
  }
}

}  // namespace

WriterLock::~WriterLock() { ::unlink(path_.c_str()); }

Status StoreWriters::writer(Store& store, std::shared_ptr<WriterLock>& out) {
  MutexLock hold(store.rep_->mu);
  out = store.rep_->writer.lock();
  if (out) return Status::Ok();
  Status s = new_writer(store.root, out);
  if (s.ok()) store.rep_->writer = out;
  return s;
}

std::string StoreWriters::temp_leaf(Store& store, const WriterLock& w) {
  return kTempPrefix + w.token() + "." + std::to_string(store.rep_->next_temp++);
}

namespace {

// Creates the temporary dir/leaf relative to at (and dir when it is missing, told to made_dir when
// given), has fill write it (0, or the errno of what failed) and closes it; one not written whole
// is removed.
Status fill_temp(int at, const std::string& shown, const std::string& dir, const std::string& leaf,
                 std::string& tmp, bool* made_dir, const std::function<int(int fd)>& fill) {
  tmp = dir + "/" + leaf;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  Fd fd(::openat(at, tmp.c_str(), flags, kPrivateFile));
  if (!fd.ok() && errno == ENOENT) {
    if (make_private_dir_at(at, dir.c_str())) {
      if (made_dir) *made_dir = true;
    } else if (errno != EEXIST) {
      return errno_status("cannot create " + shown + dir);
    }
    fd = Fd(::openat(at, tmp.c_str(), flags, kPrivateFile));
  }
  if (!fd.ok()) return errno_status("cannot create " + shown + tmp);
  int saved = fill(fd.get());
  if (saved == 0 && ::close(fd.release()) != 0) saved = errno;
  if (saved != 0) {
    ::unlinkat(at, tmp.c_str(), 0);
    errno = saved;
    return errno_status("cannot write " + shown + tmp);
  }
  return Status::Ok();
}

}  // namespace

Status write_temp(int at, const std::string& shown, const std::string& dir, const std::string& leaf,
                  const std::string& content, bool flush, std::string& tmp, bool* made_dir) {
  return fill_temp(at, shown, dir, leaf, tmp, made_dir, [&](int fd) {
    Status s = write_all(fd, content.data(), content.size());
    if (!s.ok()) return s.err_no();
    if (flush && ::fsync(fd) != 0) return errno;
    if (!flush && content.size() >= kEarlyWritebackBytes)
      ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    return 0;
  });
}

Status write_temp_from(int at, const std::string& shown, const std::string& dir,
                       const std::string& leaf, int src, uint64_t size, std::string& tmp) {
  tmp = dir + "/" + leaf;
  if (!make_private_dir_at(at, dir.c_str()) && errno != EEXIST)
    return errno_status("cannot create " + shown + dir);
  // Only a file no name reaches is linked: the caller of a named one could change the blob after.
  struct stat st {};
  if (::fstat(src, &st) == 0 && st.st_nlink == 0 && name_unnamed(src, at, tmp.c_str()))
    return Status::Ok();
  // Another file system, or a file that has had a name: the kernel copies it.
  return fill_temp(at, shown, dir, leaf, tmp, nullptr, [&](int fd) {
    loff_t from = 0;
    while (static_cast<uint64_t>(from) < size) {
      const auto left = static_cast<std::size_t>(size - static_cast<uint64_t>(from));
      ssize_t n =
          retry_on_eintr([&] { return ::copy_file_range(src, &from, fd, nullptr, left, 0); });
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP))
        n = retry_on_eintr([&] { return ::sendfile(fd, src, &from, left); });
      if (n < 0) return errno;
      if (n == 0) return EIO;  // the file ended before its size
    }
    return 0;
  });
}

Status exists_at(const std::string& path, bool& exists) {
  struct stat st;
  exists = ::lstat(path.c_str(), &st) == 0;
  if (exists || errno == ENOENT || errno == ENOTDIR) return Status::Ok();
  return errno_status("cannot examine " + path);
}

Status read_blob_at(int at, const std::string& name, const std::string& digest, std::string& out) {
  out.clear();
  Fd fd(::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT || errno == ENOTDIR) return Status::NotFound("missing blob");
    if (errno == ELOOP) return Status::Corrupt("corrupt blob");  // a link is not a blob
    return Status::IOError(std::strerror(errno), errno);
  }
  Status s = read_open_regular(fd.get(), UINT64_MAX, out);
  if (!s.ok()) {
    out.clear();
    // Something other than a file under a blob's name is not that blob.
    if (s.code() == Status::Code::kInvalidArgument) return Status::Corrupt("corrupt blob");
    return s;
  }
  if (sha256_hex(out) != digest) {
    out.clear();
    return Status::Corrupt("corrupt blob");
  }
  return Status::Ok();
}

Store::Store(const std::string& r) : root(r), rep_(std::make_unique<Rep>()) {
  Status s = make_private_dirs(root);
  if (!s.ok())
    throw std::filesystem::filesystem_error("cannot create directory", root,
                                            std::error_code(s.err_no(), std::generic_category()));
}

Store::~Store() = default;

std::string Store::path_for(const std::string& digest) {
  return root + "/" + digest.substr(0, 2) + "/" + digest;
}

Status Store::discard(const std::string& digest) {
  const std::string from = path_for(digest), trash = root + "/" + kTrashDir;
  const std::string to = trash + "/" + digest;
  auto unlink_now = [&] {
    if (::unlink(from.c_str()) == 0 || errno == ENOENT) return Status::Ok();
    return errno_status("cannot remove " + from);
  };
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0)
    return errno == ENOENT ? Status::Ok() : errno_status("cannot examine " + from);
  // Only a file is moved aside: whatever else stands under the name is for unlink to refuse.
  if (!S_ISREG(st.st_mode)) return unlink_now();
  if (::rename(from.c_str(), to.c_str()) == 0) return Status::Ok();
  // Either the file is gone already or the trash does not exist yet.
  if (errno == ENOENT && (::mkdir(trash.c_str(), kPrivateDir) == 0 || errno == EEXIST) &&
      (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT))
    return Status::Ok();
  // Where no rename can be made the file goes at once.
  return unlink_now();
}

void Store::empty_trash() {
  const std::string trash = root + "/" + kTrashDir;
  Fd dir(::open(trash.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!dir.ok()) return;
  std::vector<std::string> names;
  if (DIR* d = ::fdopendir(::dup(dir.get()))) {
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.push_back(e->d_name);
    ::closedir(d);
  }
  // Unlinks wait on the file system's journal rather than on each other; one that fails leaves
  // its file for the next collection.
  (void)for_each_index(
      names.size(), kParallelUnlinksFrom,
      [&](std::size_t i) {
        ::unlinkat(dir.get(), names[i].c_str(), 0);
        return Status::Ok();
      },
      kUnlinkThreads);
  // A directory never shrinks: an empty one goes, and the next discard makes a new one.
  ::rmdir(trash.c_str());
}

Status Store::write(const std::string& digest, const std::string& content) {
  const std::string path = path_for(digest);
  bool exists = false;
  Status s = exists_at(path, exists);
  if (!s.ok()) return s;
  std::string existing;
  if (exists && read_blob_at(AT_FDCWD, path, digest, existing).ok()) return Status::Ok();
  PendingBlob pending(*this);
  s = pending.write(digest, content);
  if (s.ok()) s = pending.publish();
  return s;
}

std::string Store::put(const std::string& digest, const std::string& content) {
  Status s = write(digest, content);
  if (!s.ok()) throw_status(s);
  return path_for(digest);
}

std::string Store::get(const std::string& digest) {
  std::string content;
  if (!read(digest, content).ok()) content.clear();
  return content;
}

void Store::sweep_temporaries(const std::set<std::string>* fans_to_read) {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) return;
  DIR* raw = ::fdopendir(::dup(top.get()));
  if (!raw) return;
  std::vector<std::string> fans, locks;
  while (dirent* e = ::readdir(raw)) {
    std::string n = e->d_name;
    if (n.size() == 2 && n != "..")
      fans.push_back(n);
    else if (n.rfind(kWriterPrefix, 0) == 0)
      locks.push_back(n.substr(std::strlen(kWriterPrefix)));
  }
  ::closedir(raw);

  std::string mine;
  {
    MutexLock hold(rep_->mu);
    if (std::shared_ptr<WriterLock> live = rep_->writer.lock()) mine = live->token();
  }
  std::map<std::string, bool> gone;  // by token
  std::map<std::string, Fd> held;    // lock files of gone writers, locked by us
  auto is_gone = [&](const std::string& token) {
    if (token == mine) return false;
    auto it = gone.find(token);
    if (it != gone.end()) return it->second;
    Fd lock;
    bool g = writer_gone(root, token, &lock);
    if (lock.ok()) held[token] = std::move(lock);
    return gone[token] = g;
  };
  // A writer takes its lock before it names a temporary and gives it up only once it has none,
  // so without a dead writer's lock file there is nothing to sweep: the fan-out directories,
  // which hold every blob, are read only when asked for or when one is found.
  bool any_dead = false;
  for (const std::string& token : locks) any_dead = is_gone(token) || any_dead;
  // Removes the temporaries of gone writers in the directory open as dfd.
  auto sweep_dir = [&](int dfd) {
    DIR* d = ::fdopendir(::dup(dfd));
    if (!d) return;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
      std::string token = token_of(e->d_name);
      if (!token.empty() && is_gone(token)) dead.push_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : dead) ::unlinkat(dfd, n.c_str(), 0);
  };
  // The packs directory holds few files: its temporaries are looked at every time.
  if (Fd packs{::open(packs_dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)};
      packs.ok())
    sweep_dir(packs.get());
  if (!fans_to_read && !any_dead) {
    for (auto& [token, fd] : held) {
      std::string path = root + "/" + kWriterPrefix + token;
      ::unlink(path.c_str());
    }
    return;
  }
  for (const std::string& fan : fans) {
    if (fans_to_read && !any_dead && !fans_to_read->count(fan)) continue;
    Fd dfd(::openat(top.get(), fan.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dfd.ok()) continue;
    struct stat st;
    // Fan-out directories that are open to others are made private as they are passed.
    if (::fstat(dfd.get(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
      ::fchmod(dfd.get(), kPrivateDir);
    sweep_dir(dfd.get());
  }
  // The lock files go last, while we hold them, so that no writer can be mistaken for gone; what
  // their writers renamed is made durable first, as their lock files say it may not be.
  if (!held.empty()) ::syncfs(top.get());
  for (auto& [token, fd] : held) {
    std::string path = root + "/" + kWriterPrefix + token;
    ::unlink(path.c_str());
  }
}

Status Store::sync_dead_writers() {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) return errno_status("cannot open " + root);
  DIR* d = ::fdopendir(::dup(top.get()));
  if (!d) return errno_status("cannot read " + root);
  std::vector<std::string> tokens;
  while (dirent* e = ::readdir(d))
    if (std::strncmp(e->d_name, kWriterPrefix, std::strlen(kWriterPrefix)) == 0)
      tokens.push_back(e->d_name + std::strlen(kWriterPrefix));
  ::closedir(d);
  std::string mine;
  {
    MutexLock hold(rep_->mu);
    if (std::shared_ptr<WriterLock> live = rep_->writer.lock()) mine = live->token();
  }
  for (const std::string& token : tokens) {
    Fd lock;
    if (token == mine || !writer_gone(root, token, &lock)) continue;
    if (::syncfs(top.get()) != 0) return errno_status("cannot sync " + root);
    return Status::Ok();
  }
  return Status::Ok();
}

struct PendingBlob::Rep {
  explicit Rep(Store& s) : store(s) {}
  Store& store;
  std::shared_ptr<WriterLock> writer;
  std::string digest, tmp;
  bool new_dir = false;
};

PendingBlob::PendingBlob(Store& store) : rep_(std::make_unique<Rep>(store)) {}

PendingBlob::~PendingBlob() {
  if (!rep_->tmp.empty()) ::unlink(rep_->tmp.c_str());
}

Status PendingBlob::write(const std::string& digest, const std::string& content) {
  Rep& r = *rep_;
  r.digest = digest;
  const std::string dir = r.store.root + "/" + digest.substr(0, 2);
  Status s = exists_at(dir, r.new_dir);
  r.new_dir = !r.new_dir;
  if (s.ok()) s = StoreWriters::writer(r.store, r.writer);
  if (!s.ok()) return s;
  std::string tmp;
  // The directory may go between the look above and the write (pack removes empty ones): then
  // the write makes it again, and the publish syncs the root for it.
  bool made_dir = false;
  s = write_temp(AT_FDCWD, "", dir, StoreWriters::temp_leaf(r.store, *r.writer), content,
                 /*flush=*/true, tmp, &made_dir);
  r.new_dir = r.new_dir || made_dir;
  if (s.ok()) r.tmp = tmp;
  return s;
}

Status PendingBlob::publish() {
  Rep& r = *rep_;
  const std::string path = r.store.path_for(r.digest);
  if (::rename(r.tmp.c_str(), path.c_str()) != 0) return errno_status("cannot store blob " + path);
  r.tmp.clear();
  Status s = sync_dir(parent_of(path));
  if (s.ok() && r.new_dir) s = sync_dir(r.store.root);
  // The lock goes only once the name is durable: a sweep that finds it knows to sync.
  if (s.ok()) r.writer.reset();
  return s;
}

}  // namespace kestrold
