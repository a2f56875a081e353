// Blob store: SHA-256 digests, bounded whole-file reads, atomic and durable blob writes (single and
// batched), the sweep of temporaries left by killed runs, and restoring a blob to a file.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "kestrold.h"

namespace kestrold {
namespace {

// Every temporary file the store or restore writes carries this prefix followed by the writer's
// pid, so that a later run can tell a dead writer's leftovers from a live writer's work.
constexpr const char* kTmpPrefix = ".kestrold-tmp.";

constexpr std::size_t kEarlyWritebackBytes = 256 << 10;

std::string temp_leaf() {
  static std::atomic<unsigned> seq{0};
  // The pid is asked each time: a forked child must not write under its parent's name.
  return kTmpPrefix + std::to_string(::getpid()) + "." + std::to_string(seq++);
}

std::string temp_name(const std::string& dir) { return dir + "/" + temp_leaf(); }

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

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

// Writes content to a fresh temporary file in dir, which is relative to the directory `at` and is
// created when missing. A flushed temporary is durable when this returns; otherwise a large one
// has its writeback started, so that the disk works while the next files are read and hashed and
// a later syncfs has little left to wait for (for small ones the extra submission costs more
// than it saves). On failure the temporary is removed and the error thrown, naming it after
// `shown`. Returns the temporary's name relative to `at`.
std::string write_temp(int at, const std::string& shown, const std::string& dir,
                       const std::string& content, bool flush, mode_t mode) {
  std::string tmp = temp_name(dir);
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
  Fd fd(::openat(at, tmp.c_str(), flags, mode));
  if (!fd.ok() && errno == ENOENT) {
    if (::mkdirat(at, dir.c_str(), 0755) != 0 && errno != EEXIST)
      throw_errno("cannot create " + shown + dir);
    fd = Fd(::openat(at, tmp.c_str(), flags, mode));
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

}  // namespace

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

bool read_regular_file_at(int dir_fd, const char* name, uint64_t limit, std::string& out,
                          std::string& err) {
  out.clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    err = std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    err = std::strerror(errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    err = "not a regular file";
    return false;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size > limit) {
    err = "larger than max_file_bytes";
    return false;
  }
  // One byte over the reported size lets a single read tell that the file has not grown.
  uint64_t cap = size < limit ? size + 1 : limit + (limit < UINT64_MAX ? 1 : 0);
  out.resize(static_cast<std::size_t>(cap));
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
    ssize_t n = ::read(fd.get(), out.data() + got, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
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

Store::Store(const std::string& r) : root(r) { std::filesystem::create_directories(root); }

std::string Store::path_for(const std::string& digest) {
  return root + "/" + digest.substr(0, 2) + "/" + digest;
}

std::string Store::put(const std::string& digest, const std::string& content) {
  std::string path = path_for(digest);
  if (exists_at(path)) return path;
  std::string dir = parent_of(path);
  bool new_dir = !exists_at(dir);
  std::string tmp = write_temp(AT_FDCWD, "", dir, content, /*flush=*/true, 0644);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("cannot store blob " + path);
  }
  fsync_dir(dir);
  if (new_dir) fsync_dir(root);
  return path;
}

std::string Store::get(const std::string& digest) {
  std::string content, err;
  if (!is_digest(digest) || !read_regular_file(path_for(digest), UINT64_MAX, content, err))
    return {};
  return content;
}

void Store::sweep_temporaries() {
  std::error_code ec;
  for (std::filesystem::directory_iterator d(root, ec), end; !ec && d != end; d.increment(ec)) {
    std::string name = d->path().filename().string();
    if (name.size() != 2) continue;
    std::string dir = d->path().string();
    DIR* raw = ::opendir(dir.c_str());
    if (!raw) continue;
    std::vector<std::string> dead;
    while (dirent* e = ::readdir(raw)) {
      std::string n = e->d_name;
      if (n.rfind(kTmpPrefix, 0) != 0) continue;
      long pid = std::strtol(n.c_str() + std::strlen(kTmpPrefix), nullptr, 10);
      if (pid <= 0 || pid == ::getpid()) continue;
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) dead.push_back(dir + "/" + n);
    }
    ::closedir(raw);
    for (const auto& p : dead) ::unlink(p.c_str());
  }
}

BlobBatch::~BlobBatch() {
  for (const auto& s : staged_) ::unlinkat(root_.get(), s.tmp.c_str(), 0);
}

int BlobBatch::root_fd() {
  if (!root_.ok()) {
    root_ = Fd(::open(store_.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_.ok()) throw_errno("cannot open " + store_.root);
  }
  return root_.get();
}

bool BlobBatch::stage(const std::string& digest, const std::string& content) {
  if (auto it = seen_.find(digest); it != seen_.end()) return it->second;
  if (present(digest)) {
    seen_[digest] = false;
    return false;
  }
  // Relative to the root: the lookups of the directories above it are paid once, not per file.
  std::string tmp = write_temp(root_fd(), store_.root + "/", digest.substr(0, 2), content,
                               /*flush=*/false, 0644);
  staged_.push_back({digest, tmp});
  seen_[digest] = true;
  staged_bytes_ += content.size();
  synced_ = false;
  return true;
}

void BlobBatch::sync_data() {
  if (synced_) return;
  if (::syncfs(root_fd()) != 0) throw_errno("cannot sync " + store_.root);
  synced_ = true;
}

void BlobBatch::publish() {
  sync_data();
  bool any = !staged_.empty();
  while (!staged_.empty()) {
    const Staged& s = staged_.back();
    std::string final_name = s.digest.substr(0, 2) + "/" + s.digest;
    if (::renameat(root_fd(), s.tmp.c_str(), root_fd(), final_name.c_str()) != 0)
      throw_errno("cannot store blob " + store_.path_for(s.digest));
    staged_.pop_back();
  }
  // The renames themselves must be on disk before any row names their targets.
  if (any && ::syncfs(root_fd()) != 0) throw_errno("cannot sync " + store_.root);
  seen_.clear();
  staged_bytes_ = 0;
}

bool BlobBatch::present(const std::string& digest) {
  std::string name = digest.substr(0, 2) + "/" + digest;
  struct stat st;
  if (::fstatat(root_fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw_errno("cannot examine " + store_.path_for(digest));
}

bool restore_blob(Store& store, const std::string& digest, const std::string& dst,
                  std::string& err) {
  try {
    if (!is_digest(digest) || !exists_at(store.path_for(digest))) {
      err = "missing blob";
      return false;
    }
    std::string content, why;
    if (!read_regular_file(store.path_for(digest), UINT64_MAX, content, why)) {
      err = "cannot read blob " + digest + ": " + why;
      return false;
    }
    std::string dir = parent_of(dst);
    std::filesystem::create_directories(dir);
    std::string tmp = write_temp(AT_FDCWD, "", dir, content, /*flush=*/true, 0666);
    if (::rename(tmp.c_str(), dst.c_str()) != 0) {
      err = "cannot write " + dst + ": " + std::strerror(errno);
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
