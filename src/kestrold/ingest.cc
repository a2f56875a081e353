// Ingestion: recording one content as a version (ingest_bytes), one file (ingest_file), many
// files with batched durability (IngestBatch), and the plain copy of an SQLite file aside.
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "kestrold.h"

namespace kestrold {
namespace {

// A batch is committed after this many files or staged bytes, whichever comes first. Each batch
// costs two syncfs and a commit whatever its size, so large batches record small files faster;
// the byte bound keeps the write lock brief and what a killed run loses small.
constexpr std::size_t kBatchFiles = 10000;
// Files seen unchanged cost no blob writes, only their rows; a batch of them commits less often,
// since each commit rewrites every index page its rows touched.
constexpr std::size_t kBatchRows = 50000;
constexpr std::size_t kBatchBytes = 64u << 20;

[[noreturn]] void throw_index_error(Db& db, const std::string& what) {
  throw IndexError(what + ": " + sqlite3_errmsg(db.handle()));
}

// Running out of descriptors or memory says nothing about the file: it fails the whole run
// rather than passing the file over.
bool exhausted(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

std::string refusal_text(int err_no, const std::string& err) {
  switch (err_no) {
    case ENOENT:
      return "not found";
    case EACCES:
    case EPERM:
      return "permission denied";
    default:
      return err;
  }
}

namespace {

int64_t ingest_with_meta(Db& db, Store& store, const std::string& path, const std::string& content,
                         const std::string& reason, const FileMeta& meta) {
  std::string digest = sha256_hex(content);
  // The slow part of durability, the data's flush, is done before taking the lock.
  std::string existing, err;
  std::unique_ptr<PendingBlob> pending;
  if (store.read(digest, existing, err) != BlobStatus::kOk)
    pending = std::make_unique<PendingBlob>(store, digest, content);
  existing.clear();
  WriteTxn txn(db);
  if (!txn.ok()) return 0;
  // Under the write lock no collection can run: the blob goes in place, or is checked to be (still,
  // or again) there whole, before a row names it.
  if (pending)
    pending->publish();
  else
    store.put(digest, content);
  try {
    VersionWriter writer(db);
    int64_t id = writer.add(path, digest, content.size(), now_seconds(), reason, meta);
    if (id == 0 || !txn.commit()) return 0;
    return id;
  } catch (const IndexError&) {
    return 0;
  }
}

}  // namespace

int64_t ingest_bytes(Db& db, Store& store, const std::string& path, const std::string& content,
                     const std::string& reason) {
  return ingest_with_meta(db, store, path, content, reason, FileMeta{});
}

int64_t ingest_file(Db& db, Store& store, const Config& cfg, const std::string& path,
                    const std::string& reason, std::string* why) {
  std::string content, err;
  int err_no = 0;
  struct stat st;
  const int64_t seen = now_ns();
  if (!read_regular_file_at(AT_FDCWD, path.c_str(), cfg.max_file_bytes, content, err, &err_no,
                            &st)) {
    if (exhausted(err_no)) throw std::system_error(err_no, std::generic_category(), path);
    if (why) *why = refusal_text(err_no, err);
    return -1;
  }
  return ingest_with_meta(db, store, path, content, reason, file_meta(st, seen));
}

IngestBatch::IngestBatch(Db& db, Store& store) : db_(db), store_(store), blobs_(store) {}

bool IngestBatch::due() const {
  return rows_.size() - known_rows_ >= kBatchFiles || rows_.size() >= kBatchRows ||
         blobs_.staged_bytes() >= kBatchBytes;
}

bool IngestBatch::add_file(const Config& cfg, const std::string& path, const std::string& reason,
                           int dir_fd, const char* name, const std::string* same) {
  std::string err;
  int err_no = 0;
  struct stat st;
  const int64_t seen = now_ns();
  bool ok = read_regular_file_at(dir_fd >= 0 ? dir_fd : AT_FDCWD, dir_fd >= 0 ? name : path.c_str(),
                                 cfg.max_file_bytes, buf_, err, &err_no, &st);
  if (!ok) {
    if (exhausted(err_no)) throw std::system_error(err_no, std::generic_category(), path);
    return false;
  }
  last_size_ = buf_.size();
  std::string digest = sha256_hex(buf_);
  if (same && *same == digest) return true;
  bool staged = blobs_.stage(digest, buf_);
  rows_.push_back({path, digest, reason, buf_.size(), staged, file_meta(st, seen)});
  if (due()) flush();
  return true;
}

void IngestBatch::add_known(const std::string& path, const std::string& digest, uint64_t size,
                            const FileMeta& meta, const std::string& reason) {
  last_size_ = size;
  rows_.push_back({path, digest, reason, size, false, meta, true});
  ++known_rows_;
  if (due()) flush();
}

bool IngestBatch::record(VersionWriter& writer, const Row& r, int64_t now) {
  // A blob that was already stored when it was staged may have been collected or damaged since;
  // it is written again from the file, provided the file still holds the same content.
  // A file seen unchanged names the blob of a version that is still recorded: collection never
  // removes a blob some version names, so its file is there.
  if (r.known && writer.referenced(r.digest)) {
    if (writer.add(r.path, r.digest, r.size, now, r.reason, r.meta, /*blob_row=*/false) == 0)
      throw_index_error(db_, "cannot record " + r.path);
    return true;
  }
  if (!r.staged && !blobs_.present(r.digest, r.size)) {
    std::string err;
    if (!read_regular_file(r.path, UINT64_MAX, buf_, err) || sha256_hex(buf_) != r.digest)
      return false;
    store_.put(r.digest, buf_);
  }
  if (writer.add(r.path, r.digest, r.size, now, r.reason, r.meta) == 0)
    throw_index_error(db_, "cannot record " + r.path);
  return true;
}

int64_t IngestBatch::flush() {
  if (rows_.empty()) return 0;
  blobs_.sync_data();  // the slow part of durability, done before taking the lock
  WriteTxn txn(db_);
  if (!txn.ok()) throw_index_error(db_, "cannot lock the index");
  blobs_.publish();
  VersionWriter writer(db_);
  int64_t now = now_seconds();
  int64_t kept = 0;
  for (const Row& r : rows_)
    if (record(writer, r, now)) ++kept;
  if (!txn.commit()) throw_index_error(db_, "cannot commit to the index");
  rows_.clear();
  known_rows_ = 0;
  recorded_ += kept;
  return kept;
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

}  // namespace kestrold
