// Recording contents and files: one content or file in a transaction of its own, and
// IngestBatch, which reads many files (on reader threads when it may) and commits them in
// batches, on a commit thread of its own when it works in the background.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/hash.h"
#include "base/time.h"
#include "record/batch.h"
#include "record/record.h"
#include "record/refusal.h"

namespace kestrold {
namespace {

// A batch is committed after this many files or staged bytes, whichever comes first. Each batch
// costs two syncfs and a commit whatever its size, so large batches record small files faster;
// the byte bound keeps the write lock brief and what a killed run loses small. A walk's first
// batch is smaller, so that its commit overlaps the reading of the next even in a small tree;
// each next one is twice the last, up to the bound. Past a few hundred thousand files, the pages
// of the index and of the store's directories that one batch changes are spread over more and
// more of them, and only a batch large enough to change each of them many times keeps the time
// per file flat.
constexpr std::size_t kFirstBatchFiles = 10000;
constexpr std::size_t kBatchFiles = 40000;
constexpr std::size_t kBatchBytes = 64u << 20;

// Reader threads of a walk at most; fewer on a machine with fewer cores.
constexpr unsigned kMaxReaders = 4;

}  // namespace

std::string refusal_text(const Status& s) {
  switch (s.err_no()) {
    case ENOENT:
    case EACCES:
    case EPERM:
      return refusal_text(s.err_no());
    default:
      return s.message();
  }
}

std::string refusal_text(int err_no) {
  switch (err_no) {
    case ENOENT:
      return "not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return std::strerror(err_no);
  }
}

namespace {

// The version's row (and its content's, when new), committed with the transaction txn holds.
Status write_version(Db& db, WriteTxn& txn, const std::string& path, const std::string& digest,
                     uint64_t size, const std::string& reason, const FileMeta& meta, int64_t& id) {
  VersionWriter writer(db);
  int64_t added = 0;
  Status s = writer.add(path, digest, size, now_seconds(), reason, meta, added);
  if (s.ok()) s = txn.commit().context("cannot record " + path);
  if (s.ok()) id = added;
  return s;
}

// One large content recorded in a transaction of its own: its new chunks packed and made durable
// before the lock is taken, the packs put in place and the rows written under it.
Status ingest_chunked(Db& db, Store& store, const std::string& path, const std::string& content,
                      const std::string& digest, const std::string& reason, const FileMeta& meta,
                      int64_t& id) {
  PackWriter packs(store);
  FrameCoder coder;
  ChunkProbe probe(db);
  std::vector<ChunkRef> added;
  bool packed = false;
  Status s = db_content_packed(db, digest, packed);
  if (!s.ok()) return s;
  if (!packed) {
    ContentPacker packer(
        [&](const std::string& hash, bool& found) { return probe.stored(hash, found); },
        append_frames(packs, coder, added));
    s = packer.feed(content);
    if (s.ok()) s = packer.end();
    if (s.ok()) s = packs.sync_data();
    if (!s.ok()) return s;
  }
  WriteTxn txn(db);
  if (!txn.ok()) return txn.status().context("cannot record " + path);
  PackRecorder rec(db);
  if (!packs.empty()) s = packs.publish();
  if (s.ok()) s = rec.add_packs(packs.packs(), added);
  // What was found stored may have been collected meanwhile: what is missing is packed again.
  if (s.ok()) s = pack_content_now(store, rec, digest, content, nullptr);
  if (!s.ok()) return s;
  return write_version(db, txn, path, digest, content.size(), reason, meta, id);
}

}  // namespace

Status ingest_content(Db& db, Store& store, const std::string& path, const std::string& content,
                      const std::string& reason, const FileMeta& meta, int64_t& id) {
  id = 0;
  const std::string digest = sha256_hex(content);
  if (content.size() >= kChunkedFromBytes)
    return ingest_chunked(db, store, path, content, digest, reason, meta, id);
  // The slow part of durability, the data's flush, is done before taking the lock.
  std::string existing;
  std::unique_ptr<PendingBlob> pending;
  if (!store.read(digest, existing).ok()) {
    pending = std::make_unique<PendingBlob>(store);
    Status s = pending->write(digest, content);
    if (!s.ok()) return s;
  }
  existing.clear();
  WriteTxn txn(db);
  if (!txn.ok()) return txn.status().context("cannot record " + path);
  // Under the write lock no collection can run: the blob goes in place, or is checked to be (still,
  // or again) there whole, before a row names it.
  // A packed content stays packed when it reads back whole; a damaged one is written loose, which
  // reads prefer.
  bool packed = false;
  Status s = pending ? Status::Ok() : db_content_packed(db, digest, packed);
  if (s.ok() && packed && !store.read(digest, existing).ok()) packed = false;
  existing.clear();
  if (s.ok())
    s = pending ? pending->publish() : packed ? Status::Ok() : store.write(digest, content);
  // A blob found in place may be a dead writer's, whose name is not durable yet.
  if (s.ok() && !pending) s = store.sync_dead_writers();
  if (!s.ok()) return s;
  return write_version(db, txn, path, digest, content.size(), reason, meta, id);
}

int64_t ingest_bytes(Db& db, Store& store, const std::string& path, const std::string& content,
                     const std::string& reason) {
  int64_t id = 0;
  Status s = ingest_content(db, store, path, content, reason, FileMeta{}, id);
  if (!s.ok() && s.err_no() != 0) throw_status(s);
  return id;
}

Status ingest_path(Db& db, Store& store, const Config& cfg, const std::string& path,
                   const std::string& reason, int64_t& id, std::string& refused) {
  id = 0;
  refused.clear();
  std::string content;
  struct stat st;
  const int64_t seen = now_ns();
  Status s = read_settled_file_at(AT_FDCWD, path.c_str(), cfg.max_file_bytes, content, &st);
  if (!s.ok()) {
    throw_if_exhausted(s.err_no(), path);
    refused = refusal_text(s);
    return Status::Ok();
  }
  return ingest_content(db, store, path, content, reason, file_meta(st, seen), id);
}

int64_t ingest_file(Db& db, Store& store, const Config& cfg, const std::string& path,
                    const std::string& reason, std::string* why) {
  int64_t id = 0;
  std::string refused;
  Status s = ingest_path(db, store, cfg, path, reason, id, refused);
  if (!refused.empty()) {
    if (why) *why = refused;
    return -1;
  }
  if (!s.ok() && s.err_no() != 0) throw_status(s);
  return id;
}

bool snapshot_sqlite(const std::string& src, const std::string& dst, std::string& err) {
  try {
    std::filesystem::copy_file(src, dst, std::filesystem::copy_options::overwrite_existing);
    return true;
  } catch (const std::exception& e) {
    err = e.what();
    return false;
  }
}

struct IngestBatch::Rep {
  Rep(Db& d, Store& s) : db(d), store(s), blobs(std::make_unique<BlobBatch>(s)) {}

  bool due() const;
  // Keeps a file refused for a reason of its own.
  void refused(const std::string& path, const Status& s);
  // Keeps what the readers refused of rows, once they are done with them.
  void collect_refused();
  // Stages what was just read into buf (a file's bytes, a link's target) and adds its row, unless
  // its digest is *same.
  Status stage_read(const std::string& path, const std::string& reason, const struct stat& st,
                    int64_t seen, const std::string* same, bool& added);
  // Starts the commit of what was added: on the batch's thread, or here without one.
  Status hand_over();
  // Commits what was added on this thread; what fails to commit stays for the next try.
  Status commit_here(int64_t& kept);

  Db& db;
  Store& store;
  std::unique_ptr<BlobBatch> blobs;
  std::deque<BatchRow> rows;  // a deque: readers fill rows in place while more are added
  std::size_t known_rows = 0;
  std::size_t batch_files = kFirstBatchFiles;  // files of the next batch
  std::string buf;
  std::vector<SkippedFile> skipped;
  int64_t recorded = 0;
  uint64_t last_size = 0;
  std::unique_ptr<ChunkLookup> lookup;   // for the chunks of large files
  std::unique_ptr<FrameCoder> coder;     // for add_file's
  std::unique_ptr<ReadPool> pool;        // after blobs: its threads end before the batch goes
  std::unique_ptr<Committer> committer;  // last: its thread ends before the rest goes
};

IngestBatch::IngestBatch(Db& db, Store& store, bool background)
    : rep_(std::make_unique<Rep>(db, store)) {
  if (background) rep_->committer = std::make_unique<Committer>(db, store);
}

IngestBatch::~IngestBatch() = default;

int64_t IngestBatch::recorded() const { return rep_->recorded; }

std::vector<SkippedFile> IngestBatch::take_skipped() { return std::exchange(rep_->skipped, {}); }

void IngestBatch::Rep::refused(const std::string& path, const Status& s) {
  const std::string why = refusal_text(s);
  // Gone before it could be opened, no file to record, or a link by now (recorded as one at the
  // next look): nothing of it is lost.
  if (why == refusal_text(ENOENT) || why == kNotRegularFile || s.err_no() == ELOOP) return;
  skipped.push_back({path, why});
}

void IngestBatch::Rep::collect_refused() {
  for (const BatchRow& row : rows)
    if (row.dropped && !row.refused.empty()) skipped.push_back({row.path, row.refused});
}
uint64_t IngestBatch::last_size() const { return rep_->last_size; }

bool IngestBatch::Rep::due() const {
  return rows.size() - known_rows >= batch_files || rows.size() >= kBatchRows ||
         blobs->staged_bytes() >= kBatchBytes;
}

Status IngestBatch::add_file_async(const Config& cfg, const std::string& path,
                                   const std::string& reason, int dir_fd, const char* name,
                                   const std::string* same, bool& added) {
  Rep& r = *rep_;
  added = false;
  if (!r.pool) {
    unsigned threads = std::min(kMaxReaders, std::thread::hardware_concurrency());
    if (threads < 2) return add_file(cfg, path, reason, dir_fd, name, same, added);
    if (!r.lookup) r.lookup = std::make_unique<ChunkLookup>(r.db);
    r.pool = std::make_unique<ReadPool>(threads);
  }
  // The lock held for the unchanged rows so far is not kept while this batch's files are read.
  if (r.committer) {
    Status s = r.committer->commit_known();
    if (!s.ok()) return s;
  }
  // The open and its checks stay here, so that what is refused is known at once.
  const int64_t seen = now_ns();
  // O_NOFOLLOW: a file swapped for a link since it was listed is never read through.
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  if (!fd.ok()) {
    throw_if_exhausted(errno, path);
    r.refused(path, errno_status(path));
    return Status::Ok();
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) {
    r.refused(path, errno_status(path));
    return Status::Ok();
  }
  if (!S_ISREG(st.st_mode)) return Status::Ok();
  if (static_cast<uint64_t>(st.st_size) > cfg.max_file_bytes) {
    r.refused(path, Status::InvalidArgument(kLargerThanLimit));
    return Status::Ok();
  }
  r.last_size = static_cast<uint64_t>(st.st_size);
  r.rows.push_back({path, {}, reason, 0, false, file_meta(st, seen)});
  Status s = r.pool->submit({std::move(fd), r.last_size, cfg.max_file_bytes, &r.rows.back(),
                             same ? *same : std::string(), r.blobs.get(), r.lookup.get()});
  if (!s.ok()) return s;
  added = true;
  return r.due() ? r.hand_over() : Status::Ok();
}

Status IngestBatch::add_file(const Config& cfg, const std::string& path, const std::string& reason,
                             int dir_fd, const char* name, const std::string* same, bool& added) {
  Rep& r = *rep_;
  added = false;
  if (r.committer) {
    Status s = r.committer->commit_known();
    if (!s.ok()) return s;
  }
  struct stat st;
  const int64_t seen = now_ns();
  // A name in a walked directory is never read through a link; a path as typed may be.
  Status s =
      read_settled_file_at(dir_fd >= 0 ? dir_fd : AT_FDCWD, dir_fd >= 0 ? name : path.c_str(),
                           cfg.max_file_bytes, r.buf, &st, /*no_follow=*/dir_fd >= 0);
  if (!s.ok()) {
    throw_if_exhausted(s.err_no(), path);
    r.refused(path, s);
    return Status::Ok();
  }
  return r.stage_read(path, reason, st, seen, same, added);
}

Status IngestBatch::Rep::stage_read(const std::string& path, const std::string& reason,
                                    const struct stat& st, int64_t seen, const std::string* same,
                                    bool& added) {
  last_size = buf.size();
  added = true;
  const std::string digest = sha256_hex(buf);
  if (same && *same == digest) return Status::Ok();
  bool staged = false;
  Status s;
  std::shared_ptr<ContentList> chunked;
  if (buf.size() >= kChunkedFromBytes) {
    if (!lookup) lookup = std::make_unique<ChunkLookup>(db);
    if (!coder) coder = std::make_unique<FrameCoder>();
    ContentPacker packer(
        [&](const std::string& hash, bool& found) {
          found = blobs->packed_chunk(hash);
          return found ? Status::Ok() : lookup->stored(hash, found);
        },
        [&](const std::vector<ChunkIn>& chunks, std::string_view raw) {
          return blobs->stage_frame(*coder, chunks, raw);
        });
    s = packer.feed(buf);
    if (s.ok()) s = packer.end();
    if (!s.ok()) return s;
    packer.list().digest = digest;
    chunked = std::make_shared<ContentList>(std::move(packer.list()));
  } else {
    s = blobs->stage(digest, buf, staged);
    if (!s.ok()) return s;
  }
  rows.push_back({path, digest, reason, buf.size(), staged, file_meta(st, seen)});
  rows.back().chunked = std::move(chunked);
  return due() ? hand_over() : Status::Ok();
}

Status IngestBatch::add_link(const std::string& path, const std::string& reason, int dir_fd,
                             const char* name, const struct stat& st, const std::string* same,
                             bool& added) {
  Rep& r = *rep_;
  added = false;
  if (r.committer) {
    Status s = r.committer->commit_known();
    if (!s.ok()) return s;
  }
  const int64_t seen = now_ns();
  Status s = read_link_at(dir_fd, name, static_cast<std::size_t>(st.st_size), r.buf);
  if (!s.ok()) {
    throw_if_exhausted(s.err_no(), path);
    if (s.err_no() != EINVAL) r.refused(path, s);  // EINVAL: no link any longer
    return Status::Ok();
  }
  return r.stage_read(path, reason, st, seen, same, added);
}

Status IngestBatch::add_known(const std::string& path, const std::string& digest, uint64_t size,
                              const FileMeta& meta, const std::string& reason) {
  Rep& r = *rep_;
  r.last_size = size;
  if (r.committer && r.rows.empty())
    return r.committer->add_known({path, digest, reason, size, false, meta, true});
  r.rows.push_back({path, digest, reason, size, false, meta, true});
  ++r.known_rows;
  return r.due() ? r.hand_over() : Status::Ok();
}

Status IngestBatch::Rep::commit_here(int64_t& kept) {
  kept = 0;
  Status s;
  if (pool) s = pool->drain();
  if (s.ok()) collect_refused();
  if (s.ok() && !rows.empty()) s = commit_batch(db, store, rows, *blobs, buf, kept);
  if (!s.ok()) return s;
  rows.clear();
  known_rows = 0;
  recorded += kept;
  return Status::Ok();
}

Status IngestBatch::Rep::hand_over() {
  batch_files = std::min(2 * batch_files, kBatchFiles);
  if (!committer) {
    int64_t kept;
    return commit_here(kept);
  }
  if (pool) {
    Status s = pool->drain();  // the readers are done with the batch's rows and blobs
    if (!s.ok()) return s;
  }
  collect_refused();
  if (rows.empty()) return Status::Ok();
  auto sealed = std::make_unique<SealedBatch>();
  sealed->rows.swap(rows);
  sealed->blobs = std::exchange(blobs, std::make_unique<BlobBatch>(store));
  if (lookup) lookup->committing(sealed->blobs->new_chunks());
  known_rows = 0;
  return committer->seal(std::move(sealed));
}

Status IngestBatch::flush(int64_t& committed) {
  Rep& r = *rep_;
  committed = 0;
  if (!r.committer) return r.commit_here(committed);
  Status s = r.hand_over();
  if (s.ok()) s = r.committer->wait(committed);
  if (s.ok()) r.recorded += committed;
  return s;
}

}  // namespace kestrold
