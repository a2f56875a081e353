// Pieces the backup commands share: streaming SHA-256, hashing a file with large sequential
// reads, where blobs and the index live under base_path, and opening the session of a run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "kestrold.h"

namespace kestrold {
namespace {

// Large reads keep the disk streaming and the digest busy; 1 MiB is past the point where a
// bigger buffer still helps.
constexpr std::size_t kHashBuffer = 1 << 20;
constexpr const char* kIndexName = "index.sqlite";
// A name counts as temporary when this occurs anywhere in it, provided the name also starts with a
// dot.
constexpr const char* kTmpMarker = ".kestrold-tmp.";
// Names a file in data_dir, not on the remote: one line with the digest, size, URL and remote path
// of the index placed last.
constexpr const char* kPlacedIndexRecord = "remote-index";

}  // namespace

Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("cannot set up SHA-256");
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(ctx_); }

void Sha256Stream::update(const void* data, std::size_t n) { EVP_DigestUpdate(ctx_, data, n); }

std::string Sha256Stream::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, md, &len);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, so byte 0x3f adds "3f" and the 32 bytes of SHA-256 become 64
    // characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool hash_file(const std::string& path, std::string& digest, uint64_t& size, std::string& err) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOFOLLOW makes it
  // fail when the last component is a symbolic link.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (!fd.ok() || ::fstat(fd.get(), &st) != 0) {
    err = std::strerror(errno);
    return false;
  }
  // Tested on the open descriptor rather than the path, so the file judged here is the one read
  // below.
  if (!S_ISREG(st.st_mode)) {
    err = "not a regular file";
    return false;
  }
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  Sha256Stream sha;
  std::string buf(kHashBuffer, '\0');
  // Counted from the bytes read, not taken from st_size, so size and digest describe the same
  // bytes even if the file changes meanwhile. After a failed read it holds a partial count and
  // digest is untouched.
  size = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = std::strerror(errno);
      return false;
    }
    if (n == 0) break;
    sha.update(buf.data(), static_cast<std::size_t>(n));
    size += static_cast<uint64_t>(n);
  }
  digest = sha.hex();
  return true;
}

std::string RemoteLayout::path_of(const std::string& name) const {
  // With the name "x", dir "" gives "x", "/" gives "/x" and "a/b" gives "a/b/x".
  return (dir.empty() ? "" : dir == "/" ? "/" : dir + "/") + name;
}

std::string RemoteLayout::blob(const std::string& digest) const { return path_of(prefix + digest); }

std::string RemoteLayout::index() const { return blob(kIndexName); }

RemoteLayout remote_layout(const std::string& base_path) {
  RemoteLayout l;
  // The last slash divides directory from name prefix: "backups/k-" gives dir "backups" and prefix
  // "k-", hence the index "backups/k-index.sqlite". "backups/" gives an empty prefix.
  std::size_t slash = base_path.rfind('/');
  if (slash == std::string::npos) {
    l.prefix = base_path;
    return l;
  }
  l.dir = base_path.substr(0, slash);
  // For "/k-" the part before the slash is empty, which would otherwise mean the login directory.
  if (l.dir.empty()) l.dir = "/";
  l.prefix = base_path.substr(slash + 1);
  return l;
}

bool is_remote_temporary(const std::string& name) {
  return !name.empty() && name[0] == '.' && name.find(kTmpMarker) != std::string::npos;
}

bool open_remote(const Config& cfg, RemoteLink& link, std::string& err) {
  // Must come first, as it fills the target the session is built from; on false, link.session is
  // not set.
  if (!parse_remote_url(cfg.remote_url, cfg.remote_username, link.target, err)) return false;
  link.layout = remote_layout(cfg.remote_base_path);
  link.session = std::make_unique<RemoteSession>(link.target);
  return true;
}

LocalTempFile::LocalTempFile(const std::string& dir, const std::string& stem)
    : path_(dir + "/." + stem + ".XXXXXX") {
  // mkstemp overwrites the X's in path_ with the name it chose, so path_ must be writable and ends
  // up naming the real file.
  Fd fd(::mkstemp(path_.data()));
  if (!fd.ok()) path_.clear();
}

LocalTempFile::~LocalTempFile() {
  // Once the file has been renamed away, as place_index does with its record, this finds nothing
  // and the error is ignored.
  if (!path_.empty()) ::unlink(path_.c_str());
}

bool place_index(Db& db, const Config& cfg, RemoteLink& link, std::string& err,
                 const RemoteEntry* remote_now) {
  LocalTempFile copy(cfg.data_dir, "index-upload");
  if (copy.path().empty()) {
    err = "cannot create a copy of the index in " + cfg.data_dir + ": " + std::strerror(errno);
    return false;
  }
  ::unlink(copy.path().c_str());  // the backup creates the file afresh
  if (!backup_index(db, copy.path(), err)) {
    err = "cannot copy the index for the remote: " + err;
    return false;
  }
  // What was placed last, and where: a repeated sync with nothing new sends no index either.
  std::string digest, why;
  uint64_t size = 0;
  const std::string record_path = cfg.data_dir + "/" + kPlacedIndexRecord;
  std::string record;
  // If hashing fails, record stays empty, which rules out the shortcut below, and the index is
  // sent.
  if (hash_file(copy.path(), digest, size, why))
    record = digest + " " + std::to_string(size) + " " + cfg.remote_url + " " +
             link.layout.index() + "\n";
  std::string last, read_err;
  // The local record alone is not enough: the remote must still show a regular file of the same
  // size, or the index is sent again.
  if (remote_now && remote_now->regular && remote_now->size == size && !record.empty() &&
      read_regular_file(record_path, record.size() + 1, last, read_err) && last == record)
    return true;
  std::vector<Upload> one(1);
  one[0].local = copy.path();
  one[0].remote = link.layout.index();
  link.session->upload(one);
  if (one[0].done) {
    // Written beside the record and renamed over it, so a partial write never replaces the old
    // one. Failure here is not reported, since the index itself is already in place.
    LocalTempFile next(cfg.data_dir, kPlacedIndexRecord);
    FILE* f = next.path().empty() ? nullptr : std::fopen(next.path().c_str(), "w");
    bool ok = f && std::fwrite(record.data(), 1, record.size(), f) == record.size();
    // fclose stands first so that the file is closed even after a short write; it can also report
    // buffered data that failed to reach the disk.
    if (f) ok = std::fclose(f) == 0 && ok;
    if (ok) ::rename(next.path().c_str(), record_path.c_str());
    return true;
  }
  err = "the index was not placed on the remote: " + one[0].err;
  return false;
}

void RemoteReport::add(const std::string& reason, int at_least) {
  // The status only rises: adding reasons with 2 and then 1 leaves it at 2. A repeated reason can
  // still raise it, though it is listed once.
  status = std::max(status, at_least);
  if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) reasons.push_back(reason);
}

}  // namespace kestrold
