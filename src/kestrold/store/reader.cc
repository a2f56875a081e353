// Streamed, verified reads of blobs, loose or packed, and the store's calls on its packs. The rule
// a read keeps (every chunk checked before its bytes leave, the whole digest at the end) is stated
// in store.h. A packed read with readahead decodes and checks chunks on threads of its own, a
// bounded window ahead of the caller, which hashes the whole content as it takes them in order.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/threads.h"
#include "store/blob_files.h"
#include "store/pack_files.h"

namespace kestrold {
namespace {

// What a streamed loose read takes from the file at once.
constexpr std::size_t kLoosePiece = 1u << 20;
// Packed reads: chunks decoded ahead of the caller at most, by at most this many threads, from
// this many chunks on (fewer are read on the caller's thread).
constexpr std::size_t kWindow = 64;
constexpr unsigned kReadaheadThreads = 3;
constexpr std::size_t kReadaheadFrom = 8;

}  // namespace

struct BlobReader::Rep {
  enum class Mode { kWhole, kLoose, kPacked } mode = Mode::kWhole;
  Store* store = nullptr;
  std::string digest;
  uint64_t size = 0;
  Status failed;  // once not ok, every call answers it
  bool ended = false;
  std::string buf;
  std::unique_ptr<Sha256Stream> sha;
  // kWhole: buf holds the checked content, given once.
  // kLoose
  Fd fd;
  uint64_t read = 0;
  // kPacked
  std::vector<ChunkRef> chunks;
  std::size_t next = 0;  // the next chunk to give
  // The readahead: chunks claimed and decoded by the threads, in slots by index.
  Mutex mu;
  CondVar ready, room;
  std::size_t claimed GUARDED_BY(mu) = 0;
  std::size_t taken GUARDED_BY(mu) = 0;  // chunks the caller has, so that slots can be reused
  std::map<std::size_t, std::pair<Status, std::string>> done GUARDED_BY(mu);
  bool stop GUARDED_BY(mu) = false;
  std::vector<std::thread> threads;

  void work() EXCLUDES(mu);
  Status next_chunk(std::string& raw) EXCLUDES(mu);
  void finish_threads() EXCLUDES(mu);
  Status end();
};

void BlobReader::Rep::work() {
  FrameCoder mine;
  std::string decoded;
  for (;;) {
    // The chunks that follow each other in one frame are claimed together: the frame is read
    // and decoded once for all of them.
    std::size_t first, end;
    {
      MutexLock hold(mu);
      while (!stop && claimed < chunks.size() && claimed >= taken + kWindow) room.wait(mu);
      if (stop || claimed >= chunks.size()) return;
      first = claimed;
      end = first + 1;
      // A content that repeats a chunk names the same place again: a unit moves forward in its
      // frame, and holds a window at most, so that what it gives stays bounded.
      while (end < chunks.size() && end - first < kWindow &&
             chunks[end].pack == chunks[first].pack &&
             chunks[end].frame_offset == chunks[first].frame_offset &&
             chunks[end].offset > chunks[end - 1].offset)
        ++end;
      claimed = end;
    }
    Status s;
    try {
      s = PackFiles::read_frame(*store, mine, chunks[first], decoded);
    } catch (const std::system_error& e) {
      s = Status::IOError(e.what(), e.code().value());
    }
    std::vector<std::pair<Status, std::string>> out(end - first);
    for (std::size_t i = first; i < end; ++i) {
      out[i - first].first =
          s.ok() ? PackFiles::chunk_of(decoded, chunks[i], out[i - first].second) : s;
    }
    {
      MutexLock hold(mu);
      for (std::size_t i = first; i < end; ++i) done[i] = std::move(out[i - first]);
    }
    ready.notify_all();
  }
}

Status BlobReader::Rep::next_chunk(std::string& raw) {
  if (threads.empty()) return PackFiles::read_chunk(*store, chunks[next], raw);
  MutexLock hold(mu);
  auto it = done.find(next);
  while (it == done.end()) {
    ready.wait(mu);
    it = done.find(next);
  }
  Status s = it->second.first;
  raw.swap(it->second.second);
  done.erase(it);
  ++taken;
  room.notify_all();
  return s;
}

void BlobReader::Rep::finish_threads() {
  {
    MutexLock hold(mu);
    stop = true;
  }
  room.notify_all();
  for (std::thread& t : threads) t.join();
  threads.clear();
}

Status BlobReader::Rep::end() {
  ended = true;
  if (!threads.empty()) finish_threads();
  if (sha && sha->hex() != digest) failed = Status::Corrupt("corrupt blob");
  return failed;
}

BlobReader::BlobReader() : rep_(std::make_unique<Rep>()) {}

BlobReader::~BlobReader() {
  if (!rep_->threads.empty()) rep_->finish_threads();
}

uint64_t BlobReader::size() const { return rep_->size; }

Status BlobReader::next(std::string_view& piece) {
  Rep& r = *rep_;
  piece = {};
  if (!r.failed.ok()) return r.failed;
  if (r.ended) return Status::Ok();
  switch (r.mode) {
    case Rep::Mode::kWhole:
      if (r.buf.empty()) return r.end();
      r.ended = true;  // the whole was checked before the reader was opened
      piece = r.buf;
      return Status::Ok();
    case Rep::Mode::kLoose: {
      r.buf.resize(kLoosePiece);
      ssize_t n = retry_on_eintr([&] { return ::read(r.fd.get(), r.buf.data(), r.buf.size()); });
      if (n < 0) return r.failed = Status::IOError(std::strerror(errno), errno);
      if (n == 0) {
        if (r.read != r.size) r.failed = Status::Corrupt("corrupt blob");
        return r.end();
      }
      r.read += static_cast<uint64_t>(n);
      r.sha->update(r.buf.data(), static_cast<std::size_t>(n));
      piece = std::string_view(r.buf.data(), static_cast<std::size_t>(n));
      return Status::Ok();
    }
    case Rep::Mode::kPacked: {
      if (r.next == r.chunks.size()) return r.end();
      Status s = r.next_chunk(r.buf);
      if (!s.ok()) {
        r.failed = s;
        if (!r.threads.empty()) r.finish_threads();
        return s;
      }
      ++r.next;
      if (r.sha) r.sha->update(r.buf.data(), r.buf.size());
      piece = r.buf;
      return Status::Ok();
    }
  }
  return Status::Ok();
}

// ---------------------------------------------------------------- the store's reads

void Store::locate_with(ChunkLocator* locator) { rep_->locator = locator; }
ChunkLocator* Store::locator() const { return rep_->locator; }

std::string Store::packs_dir() const { return parent_of(root) + "/packs"; }

std::string Store::pack_path(const std::string& name) const { return packs_dir() + "/" + name; }

bool Store::loose(const std::string& digest) {
  struct stat st;
  return is_digest(digest) && ::lstat(path_for(digest).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status Store::open(const std::string& digest, BlobReader& reader, bool readahead) {
  if (!reader.rep_->threads.empty()) reader.rep_->finish_threads();
  reader.rep_ = std::make_unique<BlobReader::Rep>();
  BlobReader::Rep& r = *reader.rep_;
  r.store = this;
  r.digest = digest;
  if (!is_digest(digest)) return r.failed = Status::NotFound("missing blob");
  const std::string path = path_for(digest);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY));
  if (fd.ok()) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return r.failed = errno_status("cannot read " + path);
    if (!S_ISREG(st.st_mode)) return r.failed = Status::Corrupt("corrupt blob");
    r.size = static_cast<uint64_t>(st.st_size);
    if (r.size <= kWholeReadBytes) {
      r.mode = BlobReader::Rep::Mode::kWhole;
      Status s = read_open_regular(fd.get(), UINT64_MAX, r.buf);
      if (s.code() == Status::Code::kInvalidArgument) s = Status::Corrupt("corrupt blob");
      if (s.ok() && sha256_hex(r.buf) != digest) s = Status::Corrupt("corrupt blob");
      if (!s.ok()) {
        r.buf.clear();
        r.failed = s;
      }
      return s;
    }
    r.mode = BlobReader::Rep::Mode::kLoose;
    ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    r.fd = std::move(fd);
    r.sha = std::make_unique<Sha256Stream>();
    return Status::Ok();
  }
  throw_if_exhausted(errno, path);
  if (errno == ELOOP) return r.failed = Status::Corrupt("corrupt blob");
  if (errno != ENOENT && errno != ENOTDIR)
    return r.failed = Status::IOError(std::strerror(errno), errno);
  return open_chunks(reader, readahead);
}

Status Store::open_packed(const std::string& digest, BlobReader& reader) {
  if (!reader.rep_->threads.empty()) reader.rep_->finish_threads();
  reader.rep_ = std::make_unique<BlobReader::Rep>();
  reader.rep_->store = this;
  reader.rep_->digest = digest;
  return open_chunks(reader, false);
}

Status Store::open_chunks(BlobReader& reader, bool readahead) {
  BlobReader::Rep& r = *reader.rep_;
  const std::string& digest = r.digest;
  bool found = false;
  if (rep_->locator) {
    Status s = rep_->locator->locate(digest, r.chunks, found);
    if (!s.ok()) return r.failed = s;
  }
  if (!found) return r.failed = Status::NotFound("missing blob");
  r.mode = BlobReader::Rep::Mode::kPacked;
  for (const ChunkRef& c : r.chunks) r.size += c.length;
  // A content that is one chunk named by its own digest is checked whole by its chunk's check.
  if (!(r.chunks.size() == 1 && r.chunks[0].hash == digest))
    r.sha = std::make_unique<Sha256Stream>();
  if (readahead && r.chunks.size() >= kReadaheadFrom) {
    const unsigned n =
        std::max(1u, std::min(kReadaheadThreads, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < n; ++i) r.threads.emplace_back([&r] { r.work(); });
  }
  return Status::Ok();
}

Status Store::read(const std::string& digest, std::string& out) {
  out.clear();
  BlobReader reader;
  Status s = open(digest, reader);
  if (s.ok()) {
    try {
      out.reserve(reader.size());
    } catch (const std::bad_alloc&) {
      return Status::IOError(std::strerror(ENOMEM), ENOMEM);
    }
    s = reader.each([&](std::string_view piece) {
      out.append(piece);
      return Status::Ok();
    });
  }
  if (!s.ok()) out.clear();
  return s;
}

Status PackFiles::read_chunk(Store& store, const ChunkRef& ref, std::string& raw) {
  std::unique_ptr<FrameCoder> coder;
  {
    MutexLock hold(store.rep_->read_mu);
    if (!store.rep_->coders.empty()) {
      coder = std::move(store.rep_->coders.back());
      store.rep_->coders.pop_back();
    }
  }
  if (!coder) coder = std::make_unique<FrameCoder>();
  Status s = read_chunk(store, *coder, ref, raw);
  MutexLock hold(store.rep_->read_mu);
  store.rep_->coders.push_back(std::move(coder));
  return s;
}

Status Store::read_chunk(const ChunkRef& ref, std::string& raw) {
  Status s = PackFiles::read_chunk(*this, ref, raw);
  return s.is_corrupt() ? Status::Corrupt("corrupt chunk") : s;
}

Status Store::pack_names(std::vector<std::string>& out) {
  out.clear();
  const std::string dir = packs_dir();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errno == ENOENT ? Status::Ok() : errno_status("cannot read " + dir);
  while (dirent* e = ::readdir(d))
    if (is_pack_name(e->d_name)) out.push_back(e->d_name);
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return Status::Ok();
}

Status Store::remove_pack(const std::string& name) {
  {
    MutexLock hold(rep_->read_mu);
    rep_->open_packs.erase(name);
    for (auto it = rep_->frames.begin(); it != rep_->frames.end();) {
      if (it->pack != name) {
        ++it;
        continue;
      }
      rep_->frame_bytes -= it->raw.size();
      it = rep_->frames.erase(it);
    }
  }
  const std::string path = pack_path(name);
  if (::unlink(path.c_str()) != 0) return errno == ENOENT ? Status::Ok() : errno_status(path);
  return sync_dir(packs_dir());
}

void Store::remove_empty_fans() {
  Fd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) return;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 256; ++i) {
    const char fan[3] = {kHex[i >> 4], kHex[i & 15], 0};
    (void)::unlinkat(top.get(), fan, AT_REMOVEDIR);  // refused for one that holds anything
  }
}

Status Store::remove_loose(const std::string& digest) {
  if (!is_digest(digest)) return Status::Ok();
  const std::string path = path_for(digest);
  if (::unlink(path.c_str()) != 0)
    return errno == ENOENT ? Status::Ok() : errno_status("cannot remove " + path);
  return Status::Ok();
}

}  // namespace kestrold
