// Blobs written in batches: staged under temporary names by several reader threads, made
// durable with one syncfs, renamed into place under the index's write lock and synced again.
// A digest is staged at most once per batch; what is never published is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>

#include "base/fd.h"
#include "base/threads.h"
#include "store/blob_files.h"
#include "store/store.h"

namespace kestrold {
namespace {

// A batch renames its blobs into place, or looks for them, on several threads from this many on:
// the calls are independent, and they are made while the index's write lock is held.
constexpr std::size_t kParallelFrom = 256;

struct Staged {
  std::string digest, tmp;  // relative to the store's root
};

}  // namespace

struct BlobBatch::Rep {
  explicit Rep(Store& s) : store(s) {}

  // The store's root, opened at the first need; safe from several threads.
  Status root_fd(int& fd) EXCLUDES(root_mu);
  Status present_in(int root, const std::string& digest, uint64_t size, bool& found);
  // Stages digest (size bytes) unless it is stored or seen already, its temporary written by
  // write(root, leaf, tmp); what stage() and stage_file() share.
  Status stage_with(
      const std::string& digest, uint64_t size,
      const std::function<Status(int root, const std::string& leaf, std::string& tmp)>& write,
      bool& staged) EXCLUDES(mu, root_mu);

  Store& store;
  Mutex root_mu;
  Fd root GUARDED_BY(root_mu);
  Mutex mu;                                           // what stage() changes
  std::shared_ptr<WriterLock> writer GUARDED_BY(mu);  // while anything is staged
  std::vector<Staged> staged GUARDED_BY(mu);
  // By digest: whether this batch writes it. Read without mu by check_present(), which runs
  // only while no stage() does.
  std::map<std::string, bool> seen;
  std::size_t staged_bytes GUARDED_BY(mu) = 0;
  bool synced GUARDED_BY(mu) = true;
  // The chunks of large contents: their packs, and where each chunk went (empty while a thread
  // appends it).
  PackWriter packs{store};
  mutable Mutex chunk_mu;
  std::map<std::string, ChunkRef> chunks GUARDED_BY(chunk_mu);
};

Status BlobBatch::Rep::root_fd(int& fd) {
  MutexLock hold(root_mu);
  if (!root.ok()) {
    root = Fd(::open(store.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.ok()) return errno_status("cannot open " + store.root);
  }
  fd = root.get();
  return Status::Ok();
}

Status BlobBatch::Rep::present_in(int dir, const std::string& digest, uint64_t size, bool& found) {
  const std::string name = digest.substr(0, 2) + "/" + digest;
  struct stat st;
  found = false;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    found = S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size;
    return Status::Ok();
  }
  if (errno == ENOENT || errno == ENOTDIR) return Status::Ok();
  return errno_status("cannot examine " + store.path_for(digest));
}

BlobBatch::BlobBatch(Store& store) : rep_(std::make_unique<Rep>(store)) {}

BlobBatch::~BlobBatch() {
  Rep& r = *rep_;
  MutexLock hold(r.mu);  // the order stage() takes them in
  MutexLock hold_root(r.root_mu);
  for (const Staged& s : r.staged) ::unlinkat(r.root.get(), s.tmp.c_str(), 0);
}

std::size_t BlobBatch::staged_bytes() const {
  MutexLock hold(rep_->mu);
  return rep_->staged_bytes + rep_->packs.bytes();
}

Status BlobBatch::stage_frame(FrameCoder& coder, const std::vector<ChunkIn>& chunks,
                              std::string_view raw) {
  Rep& r = *rep_;
  // Another reader may have staged some of these chunks meanwhile: the frame keeps the others.
  std::vector<ChunkIn> mine;
  std::vector<char> kept(chunks.size(), 0);
  {
    MutexLock hold(r.chunk_mu);
    for (std::size_t i = 0; i < chunks.size(); ++i)
      if (r.chunks.try_emplace(chunks[i].hash).second) {
        mine.push_back(chunks[i]);
        kept[i] = 1;
      }
  }
  if (mine.empty()) return Status::Ok();
  // The raw bytes are copied only when the frame lost some of its chunks.
  std::string mine_raw;
  if (mine.size() != chunks.size()) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (kept[i]) mine_raw.append(raw.substr(at, chunks[i].length));
      at += chunks[i].length;
    }
  }
  std::vector<ChunkRef> refs;
  Status s = r.packs.append(coder, mine, mine.size() == chunks.size() ? raw : mine_raw, refs);
  MutexLock hold(r.chunk_mu);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (s.ok())
      r.chunks[mine[i].hash] = refs[i];
    else
      r.chunks.erase(mine[i].hash);
  }
  return s;
}

std::vector<PackInfo> BlobBatch::packs() const { return rep_->packs.packs(); }

std::vector<ChunkRef> BlobBatch::new_chunks() const {
  MutexLock hold(rep_->chunk_mu);
  std::vector<ChunkRef> out;
  for (const auto& [hash, ref] : rep_->chunks)
    if (!ref.pack.empty()) out.push_back(ref);
  return out;
}

bool BlobBatch::packed_chunk(const std::string& hash) const {
  MutexLock hold(rep_->chunk_mu);
  auto it = rep_->chunks.find(hash);
  return it != rep_->chunks.end() && !it->second.pack.empty();
}

Status BlobBatch::Rep::stage_with(
    const std::string& digest, uint64_t size,
    const std::function<Status(int root, const std::string& leaf, std::string& tmp)>& write,
    bool& staged) {
  staged = false;
  int root = -1;
  std::shared_ptr<WriterLock> lock;
  {
    // Several readers may stage at once: the first to see a digest writes it.
    MutexLock hold(mu);
    auto [it, fresh] = seen.try_emplace(digest, true);
    if (!fresh) {
      staged = it->second;
      return Status::Ok();
    }
    Status s = root_fd(root);
    if (s.ok() && !writer) s = StoreWriters::writer(store, writer);
    if (!s.ok()) {
      seen.erase(digest);
      return s;
    }
    lock = writer;
  }
  bool present = false;
  Status s = present_in(root, digest, size, present);
  std::string tmp;
  if (s.ok() && !present) s = write(root, StoreWriters::temp_leaf(store, *lock), tmp);
  MutexLock hold(mu);
  if (!s.ok()) {
    seen.erase(digest);
    return s;
  }
  if (present) {
    seen[digest] = false;
    return Status::Ok();
  }
  this->staged.push_back({digest, tmp});
  staged_bytes += size;
  synced = false;
  staged = true;
  return Status::Ok();
}

Status BlobBatch::stage(const std::string& digest, const std::string& content, bool& staged) {
  Rep& r = *rep_;
  return r.stage_with(
      digest, content.size(),
      [&](int root, const std::string& leaf, std::string& tmp) {
        // Relative to the root: the lookups of the directories above it are paid once, not per
        // file.
        return write_temp(root, r.store.root + "/", digest.substr(0, 2), leaf, content,
                          /*flush=*/false, tmp);
      },
      staged);
}

Status BlobBatch::stage_file(const std::string& digest, int fd, uint64_t size, bool& staged) {
  Rep& r = *rep_;
  return r.stage_with(
      digest, size,
      [&](int root, const std::string& leaf, std::string& tmp) {
        return write_temp_from(root, r.store.root + "/", digest.substr(0, 2), leaf, fd, size, tmp);
      },
      staged);
}

Status BlobBatch::sync_data() {
  Rep& r = *rep_;
  if (Status s = r.packs.sync_data(); !s.ok()) return s;
  {
    MutexLock hold(r.mu);
    if (r.synced) return Status::Ok();
  }
  int root = -1;
  Status s = r.root_fd(root);
  if (s.ok() && ::syncfs(root) != 0) s = errno_status("cannot sync " + r.store.root);
  if (!s.ok()) return s;
  MutexLock hold(r.mu);
  r.synced = true;
  return Status::Ok();
}

Status BlobBatch::publish() {
  Status s = sync_data();
  if (!s.ok()) return s;
  Rep& r = *rep_;
  s = r.packs.publish();
  if (!s.ok()) return s;
  int root = -1;
  s = r.root_fd(root);
  if (!s.ok()) return s;
  MutexLock hold(r.mu);
  const bool any = !r.staged.empty();
  // The renames of a batch do not depend on each other, and they are done while the index's
  // write lock is held: several threads do them at once.
  const std::size_t n = r.staged.size();
  std::vector<char> renamed(n, 0);
  // The lambda runs on other threads while this one holds mu for it.
  const Staged* staged = r.staged.data();
  s = for_each_index(n, kParallelFrom, [&](std::size_t i) {
    const Staged& st = staged[i];
    const std::string final_name = st.digest.substr(0, 2) + "/" + st.digest;
    if (::renameat(root, st.tmp.c_str(), root, final_name.c_str()) != 0)
      return errno_status("cannot store blob " + r.store.path_for(st.digest));
    renamed[i] = 1;
    return Status::Ok();
  });
  // What was not renamed stays staged, for the destructor to remove.
  std::vector<Staged> left;
  for (std::size_t i = 0; i < n; ++i)
    if (!renamed[i]) left.push_back(std::move(r.staged[i]));
  r.staged.swap(left);
  if (!s.ok()) return s;
  // The renames themselves must be on disk before any row names their targets, and the lock
  // goes only after that: a sweep that finds it knows to sync.
  if (any && ::syncfs(root) != 0) return errno_status("cannot sync " + r.store.root);
  r.writer.reset();
  r.seen.clear();
  r.staged_bytes = 0;
  return Status::Ok();
}

Status BlobBatch::check_present(std::vector<BlobCheck>& checks) {
  Rep& r = *rep_;
  int root = -1;
  Status s = r.root_fd(root);
  if (!s.ok()) return s;
  return for_each_index(checks.size(), kParallelFrom, [&](std::size_t i) {
    // What this batch stages is in place once publish() returns, whether or not it is yet.
    auto staged = r.seen.find(*checks[i].digest);
    if (staged != r.seen.end() && staged->second) {
      checks[i].present = true;
      return Status::Ok();
    }
    return r.present_in(root, *checks[i].digest, checks[i].size, checks[i].present);
  });
}

Status BlobBatch::present(const std::string& digest, uint64_t size, bool& found) {
  int root = -1;
  Status s = rep_->root_fd(root);
  if (!s.ok()) return s;
  return rep_->present_in(root, digest, size, found);
}

}  // namespace kestrold
