// Blob store: SHA-256 digests, bounded whole-file reads, private directories, verified blob reads,
// atomic and durable blob writes (single and batched) under a writer's lock, the sweep of
// temporaries left by killed writers, and restoring a blob to a file.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

#include "kestrold.h"

namespace kestrold {
namespace {

constexpr const char* kTmpPrefix = kTempPrefix;
// The lock file of a writer, beside the fan-out directories: this prefix, then its token.
constexpr const char* kWriterPrefix = ".kestrold-writer.";
constexpr std::size_t kTokenBytes = 8;

constexpr std::size_t kEarlyWritebackBytes = 256 << 10;

// A batch renames its blobs into place, or looks for them, on several threads from this many on:
// the calls are independent, and they are made while the index's write lock is held.
constexpr std::size_t kParallelFrom = 256;

// Where discarded blobs wait to be deleted, beside the fan-out directories.
constexpr const char* kTrashDir = ".kestrold-trash";
constexpr std::size_t kParallelUnlinksFrom = 16;
// Unlinks spend their time waiting for the file system, so more of them are in flight at once.
constexpr unsigned kUnlinkThreads = 8;

// What the store writes is private to its owner.
constexpr mode_t kPrivateFile = 0600;
constexpr mode_t kPrivateDir = 0700;
// A new restore destination gets what cp would give it: this less the umask.
constexpr mode_t kNewFileMode = 0666;

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_errno("cannot draw random bytes");
    got += static_cast<std::size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string random_token() { return random_hex(kTokenBytes); }

namespace {

std::string parent_of(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

void fsync_dir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::fsync(fd.get()) != 0) throw_errno("cannot sync directory " + dir);
}

// mkdirat with the mode set exactly: the umask may have taken bits the owner needs.
bool make_private_dir_at(int at, const char* dir) {
  if (::mkdirat(at, dir, kPrivateDir) != 0) return false;
  ::fchmodat(at, dir, kPrivateDir, 0);
  return true;
}

// Writes content to a fresh temporary file named `leaf` in dir, which is relative to the
// directory `at` and is created when missing. A flushed temporary is durable when this returns;
// otherwise a large one has its writeback started, so that the disk works while the next files
// are read and hashed and a later syncfs has little left to wait for (for small ones the extra
// submission costs more than it saves). On failure the temporary is removed and the error thrown,
// naming it after `shown`. Returns the temporary's name relative to `at`.
std::string write_temp(int at, const std::string& shown, const std::string& dir,
                       const std::string& leaf, const std::string& content, bool flush) {
  std::string tmp = dir + "/" + leaf;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  Fd fd(::openat(at, tmp.c_str(), flags, kPrivateFile));
  if (!fd.ok() && errno == ENOENT) {
    if (!make_private_dir_at(at, dir.c_str()) && errno != EEXIST)
      throw_errno("cannot create " + shown + dir);
    fd = Fd(::openat(at, tmp.c_str(), flags, kPrivateFile));
  }
  if (!fd.ok()) throw_errno("cannot create " + shown + tmp);
  bool ok = write_all(fd.get(), content.data(), content.size());
  if (ok && flush) ok = ::fsync(fd.get()) == 0;
  if (ok && !flush && content.size() >= kEarlyWritebackBytes)
    ::sync_file_range(fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
  int saved = errno;
  if (ok && ::close(fd.release()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    ::unlinkat(at, tmp.c_str(), 0);
    errno = saved;
    throw_errno("cannot write " + shown + tmp);
  }
  return tmp;
}

// True when something exists at path; throws when that cannot be determined.
bool exists_at(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_errno("cannot examine " + path);
}

// The token of a temporary's name, or empty when the name is not a temporary's.
std::string token_of(const std::string& name) {
  if (name.rfind(kTmpPrefix, 0) != 0) return {};
  std::size_t start = std::strlen(kTmpPrefix);
  std::size_t dot = name.find('.', start);
  return name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
}

// Whether the writer of a token is gone: its lock file is missing, or nobody holds its lock.
// When it is gone and its lock file was there, *lock receives that file locked by this process,
// so that it can be removed once the writer's temporaries are.
bool writer_gone(const std::string& root, const std::string& token, Fd* lock) {
  std::string path = root + "/" + kWriterPrefix + token;
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.ok()) return errno == ENOENT;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  *lock = std::move(fd);
  return true;
}

// Reads into out what a descriptor holds, up to limit bytes; see read_regular_file_at.
bool read_open_file(int fd, uint64_t limit, std::string& out, std::string& err, int* errno_out,
                    struct stat* st_out = nullptr) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    if (errno_out) *errno_out = errno;
    err = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = "not a regular file";
    return false;
  }
  if (st_out) *st_out = st;
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) {
    err = "larger than max_file_bytes";
    return false;
  }
  // One byte over the reported size lets a single read tell that the file has not grown.
  uint64_t cap = size < limit ? size + 1 : limit + (limit < UINT64_MAX ? 1 : 0);
  try {
    out.resize(static_cast<std::size_t>(cap));
  } catch (const std::bad_alloc&) {
    if (errno_out) *errno_out = ENOMEM;
    err = std::strerror(ENOMEM);
    return false;
  }
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got > limit) {
        out.clear();
        err = "larger than max_file_bytes";
        return false;
      }
      uint64_t grow = std::min<uint64_t>(limit + (limit < UINT64_MAX ? 1 : 0), 2 * got + 4096);
      out.resize(static_cast<std::size_t>(grow));
    }
    std::size_t want = out.size() - got;
    ssize_t n = ::read(fd, out.data() + got, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno_out) *errno_out = errno;
      err = std::strerror(errno);
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    // A short read that ends exactly at the reported size is the end of the file; asking again
    // would only cost a second read per file to learn the same.
    if (static_cast<std::size_t>(n) < want && got == size) break;
  }
  if (got > limit) {
    out.clear();
    err = "larger than max_file_bytes";
    return false;
  }
  out.resize(got);
  return true;
}

// Reads the file at `name` relative to `at` as a blob: never through a link, never a FIFO, and
// checked against the digest.
BlobStatus read_blob_at(int at, const std::string& name, const std::string& digest,
                        std::string& out, std::string& err) {
  out.clear();
  Fd fd(::openat(at, name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (!fd.ok()) {
    if (errno == ENOENT || errno == ENOTDIR) {
      err = "missing blob";
      return BlobStatus::kMissing;
    }
    if (errno == ELOOP) {
      err = "corrupt blob";
      return BlobStatus::kCorrupt;  // a link is not a blob
    }
    err = std::strerror(errno);
    return BlobStatus::kUnreadable;
  }
  std::string why;
  if (!read_open_file(fd.get(), UINT64_MAX, out, why, nullptr)) {
    out.clear();
    if (why == "not a regular file") {
      err = "corrupt blob";
      return BlobStatus::kCorrupt;
    }
    err = why;
    return BlobStatus::kUnreadable;
  }
  if (sha256_hex(out) != digest) {
    out.clear();
    err = "corrupt blob";
    return BlobStatus::kCorrupt;
  }
  return BlobStatus::kOk;
}

// Opens an unnamed file in dir for a restore, so that a run killed while writing leaves nothing;
// invalid when the file system has no unnamed files.
Fd open_unnamed(const std::string& dir, mode_t mode) {
  return Fd(::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
}

// Gives the unnamed file of fd the name path; false with errno when it cannot.
bool name_unnamed(int fd, const std::string& path) {
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

}  // namespace

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return false;
    if (w == 0) {
      errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

void make_private_dirs(const std::string& path) {
  auto fail = [&](int e) {
    throw std::filesystem::filesystem_error("cannot create directory", path,
                                            std::error_code(e, std::generic_category()));
  };
  if (path.empty()) fail(ENOENT);
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
    return;
  }
  std::string parent = parent_of(path);
  if (parent != path && parent != "." && parent != "/") make_private_dirs(parent);
  if (!make_private_dir_at(AT_FDCWD, path.c_str()) && errno != EEXIST) fail(errno);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    out[2 * i] = kHex[md[i] >> 4];
    out[2 * i + 1] = kHex[md[i] & 15];
  }
  return out;
}

std::string sha256_file(const std::string& path) {
  std::string content, err;
  if (!read_regular_file(path, UINT64_MAX, content, err)) content.clear();
  return sha256_hex(content);
}

bool is_digest(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool read_regular_file(const std::string& path, uint64_t limit, std::string& out,
                       std::string& err) {
  return read_regular_file_at(AT_FDCWD, path.c_str(), limit, out, err);
}

bool read_open_regular(int fd, uint64_t limit, std::string& out, std::string& err, int* errno_out,
                       struct stat* st_out) {
  out.clear();
  if (errno_out) *errno_out = 0;
  return read_open_file(fd, limit, out, err, errno_out, st_out);
}

bool read_regular_file_at(int dir_fd, const char* name, uint64_t limit, std::string& out,
                          std::string& err, int* errno_out, struct stat* st_out) {
  out.clear();
  if (errno_out) *errno_out = 0;
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    if (errno_out) *errno_out = errno;
    err = std::strerror(errno);
    return false;
  }
  return read_open_file(fd.get(), limit, out, err, errno_out, st_out);
}

WriterLock::WriterLock(const std::string& root) {
  // A sweep removes a lock file only while it holds the lock itself; a file it removed between
  // our creating and our locking it is seen by comparing inodes, and we start over.
  for (;;) {
    token_ = random_token();
    path_ = root + "/" + kWriterPrefix + token_;
    fd_ = Fd(
        ::open(path_.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kPrivateFile));
    if (!fd_.ok()) {
      if (errno == EEXIST) continue;
      throw_errno("cannot create " + path_);
    }
    if (::flock(fd_.get(), LOCK_EX) != 0) throw_errno("cannot lock " + path_);
    struct stat mine, named;
    if (::fstat(fd_.get(), &mine) == 0 && ::stat(path_.c_str(), &named) == 0 &&
        mine.st_ino == named.st_ino && mine.st_dev == named.st_dev)
      return;
  }
}

WriterLock::~WriterLock() { ::unlink(path_.c_str()); }

Store::Store(const std::string& r) : root(r) { make_private_dirs(root); }

std::string Store::path_for(const std::string& digest) {
  return root + "/" + digest.substr(0, 2) + "/" + digest;
}

bool Store::discard(const std::string& digest) {
  const std::string from = path_for(digest), trash = root + "/" + kTrashDir;
  const std::string to = trash + "/" + digest;
  struct stat st;
  if (::lstat(from.c_str(), &st) != 0) return errno == ENOENT;
  // Only a file is moved aside: whatever else stands under the name is for unlink to refuse.
  if (!S_ISREG(st.st_mode)) return ::unlink(from.c_str()) == 0 || errno == ENOENT;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  // Either the file is gone already or the trash does not exist yet.
  if (errno == ENOENT && (::mkdir(trash.c_str(), kPrivateDir) == 0 || errno == EEXIST) &&
      (::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT))
    return true;
  // Where no rename can be made the file goes at once.
  return ::unlink(from.c_str()) == 0 || errno == ENOENT;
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
  // Unlinks wait on the file system's journal rather than on each other.
  for_each_index(
      names.size(), kParallelUnlinksFrom,
      [&](std::size_t i) { ::unlinkat(dir.get(), names[i].c_str(), 0); }, kUnlinkThreads);
  // A directory never shrinks: an empty one goes, and the next discard makes a new one.
  ::rmdir(trash.c_str());
}

std::shared_ptr<WriterLock> Store::writer() {
  std::shared_ptr<WriterLock> w = writer_.lock();
  if (!w) {
    w = std::make_shared<WriterLock>(root);
    writer_ = w;
  }
  return w;
}

std::string Store::temp_leaf(const WriterLock& w) {
  return kTmpPrefix + w.token() + "." + std::to_string(next_temp_++);
}

std::string Store::put(const std::string& digest, const std::string& content) {
  std::string path = path_for(digest);
  std::string existing, err;
  if (exists_at(path) && read_blob_at(AT_FDCWD, path, digest, existing, err) == BlobStatus::kOk)
    return path;
  PendingBlob pending(*this, digest, content);
  pending.publish();
  return path;
}

std::string Store::get(const std::string& digest) {
  std::string content, err;
  read(digest, content, err);
  return content;
}

BlobStatus Store::read(const std::string& digest, std::string& out, std::string& err) {
  out.clear();
  if (!is_digest(digest)) {
    err = "missing blob";
    return BlobStatus::kMissing;
  }
  return read_blob_at(AT_FDCWD, path_for(digest), digest, out, err);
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

  std::shared_ptr<WriterLock> live = writer_.lock();
  const std::string mine = live ? live->token() : std::string();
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
  if (!fans_to_read && !any_dead) return;
  for (const std::string& fan : fans) {
    if (fans_to_read && !any_dead && !fans_to_read->count(fan)) continue;
    Fd dfd(::openat(top.get(), fan.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!dfd.ok()) continue;
    struct stat st;
    // Fan-out directories made by an earlier build were open to everyone.
    if (::fstat(dfd.get(), &st) == 0 && (st.st_mode & 077) != 0 && st.st_uid == ::geteuid())
      ::fchmod(dfd.get(), kPrivateDir);
    DIR* d = ::fdopendir(::dup(dfd.get()));
    if (!d) continue;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(d)) {
      std::string token = token_of(e->d_name);
      if (!token.empty() && is_gone(token)) dead.push_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : dead) ::unlinkat(dfd.get(), n.c_str(), 0);
  }
  // The lock files go last, while we hold them, so that no writer can be mistaken for gone.
  for (auto& [token, fd] : held) {
    std::string path = root + "/" + kWriterPrefix + token;
    ::unlink(path.c_str());
  }
}

PendingBlob::PendingBlob(Store& store, const std::string& digest, const std::string& content)
    : store_(store), digest_(digest) {
  std::string dir = store.root + "/" + digest.substr(0, 2);
  new_dir_ = !exists_at(dir);
  writer_ = store.writer();
  tmp_ = write_temp(AT_FDCWD, "", dir, store.temp_leaf(*writer_), content, /*flush=*/true);
}

PendingBlob::~PendingBlob() {
  if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

void PendingBlob::publish() {
  std::string path = store_.path_for(digest_);
  if (::rename(tmp_.c_str(), path.c_str()) != 0) throw_errno("cannot store blob " + path);
  tmp_.clear();
  writer_.reset();
  fsync_dir(parent_of(path));
  if (new_dir_) fsync_dir(store_.root);
}

BlobBatch::~BlobBatch() {
  for (const auto& s : staged_) ::unlinkat(root_.get(), s.tmp.c_str(), 0);
}

void for_each_index(std::size_t n, std::size_t parallel_from,
                    const std::function<void(std::size_t)>& work, unsigned max_threads) {
  const unsigned threads =
      n < parallel_from ? 1 : std::min(max_threads, std::thread::hardware_concurrency());
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first;
  std::mutex first_mu;
  auto run = [&] {
    for (std::size_t i; !failed.load() && (i = next++) < n;) {
      try {
        work(i);
      } catch (...) {
        std::lock_guard<std::mutex> hold(first_mu);
        if (!failed.exchange(true)) first = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  if (first) std::rethrow_exception(first);
}

int BlobBatch::root_fd() {
  std::lock_guard<std::mutex> hold(root_mu_);
  if (!root_.ok()) {
    root_ = Fd(::open(store_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.ok()) throw_errno("cannot open " + store_.root);
  }
  return root_.get();
}

bool BlobBatch::stage(const std::string& digest, const std::string& content) {
  int root;
  {
    // Several readers may stage at once: the first to see a digest writes it.
    std::lock_guard<std::mutex> hold(mu_);
    auto [it, fresh] = seen_.try_emplace(digest, true);
    if (!fresh) return it->second;
    root = root_fd();
    if (!writer_) writer_ = store_.writer();
  }
  try {
    if (present_in(root, digest, content.size())) {
      std::lock_guard<std::mutex> hold(mu_);
      seen_[digest] = false;
      return false;
    }
    // Relative to the root: the lookups of the directories above it are paid once, not per file.
    std::string tmp = write_temp(root, store_.root + "/", digest.substr(0, 2),
                                 store_.temp_leaf(*writer_), content, /*flush=*/false);
    std::lock_guard<std::mutex> hold(mu_);
    staged_.push_back({digest, tmp});
    staged_bytes_ += content.size();
    synced_ = false;
    return true;
  } catch (...) {
    std::lock_guard<std::mutex> hold(mu_);
    seen_.erase(digest);
    throw;
  }
}

void BlobBatch::sync_data() {
  if (synced_) return;
  if (::syncfs(root_fd()) != 0) throw_errno("cannot sync " + store_.root);
  synced_ = true;
}

void BlobBatch::publish() {
  sync_data();
  const bool any = !staged_.empty();
  const int root = root_fd();
  // The renames of a batch do not depend on each other, and they are done while the index's
  // write lock is held: several threads do them at once.
  const std::size_t n = staged_.size();
  std::vector<char> renamed(n, 0);
  auto keep_unrenamed = [&] {
    // What was not renamed stays staged, for the destructor to remove.
    std::vector<Staged> left;
    for (std::size_t i = 0; i < n; ++i)
      if (!renamed[i]) left.push_back(std::move(staged_[i]));
    staged_.swap(left);
  };
  try {
    for_each_index(n, kParallelFrom, [&](std::size_t i) {
      const Staged& st = staged_[i];
      std::string final_name = st.digest.substr(0, 2) + "/" + st.digest;
      if (::renameat(root, st.tmp.c_str(), root, final_name.c_str()) != 0)
        throw_errno("cannot store blob " + store_.path_for(st.digest));
      renamed[i] = 1;
    });
  } catch (...) {
    keep_unrenamed();
    throw;
  }
  keep_unrenamed();
  writer_.reset();
  // The renames themselves must be on disk before any row names their targets.
  if (any && ::syncfs(root_fd()) != 0) throw_errno("cannot sync " + store_.root);
  seen_.clear();
  staged_bytes_ = 0;
}

void BlobBatch::check_present(std::vector<BlobCheck>& checks) {
  const int root = root_fd();
  for_each_index(checks.size(), kParallelFrom, [&](std::size_t i) {
    // What this batch stages is in place once publish() returns, whether or not it is yet.
    auto staged = seen_.find(*checks[i].digest);
    checks[i].present = (staged != seen_.end() && staged->second) ||
                        present_in(root, *checks[i].digest, checks[i].size);
  });
}

bool BlobBatch::present(const std::string& digest, uint64_t size) {
  return present_in(root_fd(), digest, size);
}

bool BlobBatch::present_in(int root, const std::string& digest, uint64_t size) {
  std::string name = digest.substr(0, 2) + "/" + digest;
  struct stat st;
  if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_errno("cannot examine " + store_.path_for(digest));
}

bool restore_blob(Store& store, const std::string& digest, const std::string& dst,
                  std::string& err) {
  try {
    std::string content, why;
    switch (store.read(digest, content, why)) {
      case BlobStatus::kOk:
        break;
      case BlobStatus::kMissing:
        err = "missing blob";
        return false;
      case BlobStatus::kCorrupt:
        err = "corrupt blob";
        return false;
      case BlobStatus::kUnreadable:
        err = "cannot read blob " + digest + ": " + why;
        return false;
    }
    std::string dir = parent_of(dst);
    std::filesystem::create_directories(dir);
    struct stat old;
    bool replacing = ::stat(dst.c_str(), &old) == 0;
    if (replacing && S_ISDIR(old.st_mode)) {
      err = "cannot write " + dst + ": " + std::strerror(EISDIR);
      return false;
    }
    Fd fd = open_unnamed(dir, kNewFileMode);
    if (fd.ok()) {
      if (replacing) ::fchmod(fd.get(), old.st_mode & 07777);
      if (!write_all(fd.get(), content.data(), content.size()) || ::fsync(fd.get()) != 0) {
        err = "cannot write " + dst + ": " + std::strerror(errno);
        return false;
      }
      // A new destination gets its name in one step; an existing one is replaced by renaming a
      // named copy over it, the only moment a killed run could leave a temporary behind.
      if (!replacing && name_unnamed(fd.get(), dst)) return true;
      if (!replacing && errno != EEXIST && errno != ENOENT) {
        err = "cannot write " + dst + ": " + std::strerror(errno);
        return false;
      }
      std::string tmp = dir + "/" + kTmpPrefix + random_token();
      if (!name_unnamed(fd.get(), tmp)) {
        err = "cannot write " + dst + ": " + std::strerror(errno);
        return false;
      }
      if (::rename(tmp.c_str(), dst.c_str()) != 0) {
        err = "cannot write " + dst + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
      }
      return true;
    }
    // No unnamed files on this file system: a named temporary beside the destination.
    std::string leaf = std::string(kTmpPrefix) + random_token();
    std::string tmp = dir + "/" + leaf;
    Fd named(
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kNewFileMode));
    if (!named.ok()) {
      err = "cannot write " + dst + ": " + std::strerror(errno);
      return false;
    }
    if (replacing) ::fchmod(named.get(), old.st_mode & 07777);
    bool ok = write_all(named.get(), content.data(), content.size()) && ::fsync(named.get()) == 0;
    int saved = errno;
    if (::close(named.release()) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok || ::rename(tmp.c_str(), dst.c_str()) != 0) {
      if (ok) saved = errno;
      err = "cannot write " + dst + ": " + std::strerror(saved);
      ::unlink(tmp.c_str());
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
}

}  // namespace kestrold
