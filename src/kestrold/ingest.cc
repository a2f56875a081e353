// Ingestion: recording one content as a version (ingest_bytes), one file (ingest_file), many
// files with batched durability (IngestBatch), and the plain copy of an SQLite file aside.
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include "kestrold.h"

namespace kestrold {
namespace {

// A batch is committed after this many files or staged bytes, whichever comes first. Each batch
// costs two syncfs and a commit whatever its size, so large batches record small files faster
// (20,000 files of 1-8 KiB: about 1.1 s in batches of 2,000, 0.9 s in batches of 10,000, no gain
// beyond); the byte bound keeps the write lock brief and what a killed run loses small.
constexpr std::size_t kBatchFiles = 10000;
constexpr std::size_t kBatchBytes = 64u << 20;

std::string version_sql(const std::string& path, const std::string& digest,
                        const std::string& reason) {
  return "INSERT INTO versions(path,digest,mtime,reason) VALUES('" + db_safe_string(path) + "','" +
         digest + "'," + std::to_string(static_cast<long long>(std::time(nullptr))) + ",'" +
         db_safe_string(reason) + "');";
}

std::string blob_sql(const std::string& digest, uint64_t size) {
  return "INSERT OR IGNORE INTO blobs(digest,size) VALUES('" + digest + "'," +
         std::to_string(size) + ");";
}

[[noreturn]] void throw_index_error(Db& db, const std::string& what) {
  throw std::runtime_error(what + ": " + sqlite3_errmsg(db.handle()));
}

}  // namespace

int64_t ingest_bytes(Db& db, Store& store, const std::string& path, const std::string& content,
                     const std::string& reason) {
  std::string digest = sha256_hex(content);
  store.put(digest, content);
  WriteTxn txn(db);
  if (!txn.ok()) return 0;
  // Under the write lock no collection can run: make sure the blob is still (or again) in place
  // before committing a row that names it.
  store.put(digest, content);
  if (!db.run(version_sql(path, digest, reason))) return 0;
  int64_t id = db.last_id();
  if (!db.run(blob_sql(digest, content.size()))) return 0;
  if (!txn.commit()) return 0;
  return id;
}

int64_t ingest_file(Db& db, Store& store, const Config& cfg, const std::string& path,
                    const std::string& reason) {
  std::string content, err;
  if (!read_regular_file(path, cfg.max_file_bytes, content, err)) return -1;
  return ingest_bytes(db, store, path, content, reason);
}

IngestBatch::IngestBatch(Db& db, Store& store) : db_(db), store_(store), blobs_(store) {}

bool IngestBatch::due() const {
  return rows_.size() >= kBatchFiles || blobs_.staged_bytes() >= kBatchBytes;
}

bool IngestBatch::add_file(const Config& cfg, const std::string& path, const std::string& reason,
                           int dir_fd, const char* name) {
  std::string err;
  bool ok = dir_fd >= 0 ? read_regular_file_at(dir_fd, name, cfg.max_file_bytes, buf_, err)
                        : read_regular_file(path, cfg.max_file_bytes, buf_, err);
  if (!ok) return false;
  last_size_ = buf_.size();
  std::string digest = sha256_hex(buf_);
  bool staged = blobs_.stage(digest, buf_);
  rows_.push_back({path, digest, reason, buf_.size(), staged});
  if (due()) flush();
  return true;
}

bool IngestBatch::record(Statement& version, Statement& blob, const Row& r, int64_t now) {
  // A blob that was already stored when it was staged may have been collected since; it is
  // written again from the file, provided the file still holds the same content.
  if (!r.staged && !blobs_.present(r.digest)) {
    std::string err;
    if (!read_regular_file(r.path, UINT64_MAX, buf_, err) || sha256_hex(buf_) != r.digest)
      return false;
    store_.put(r.digest, buf_);
  }
  if (!version.bind(1, r.path).bind(2, r.digest).bind(3, now).bind(4, r.reason).run() ||
      !blob.bind(1, r.digest).bind(2, static_cast<int64_t>(r.size)).run())
    throw_index_error(db_, "cannot record " + r.path);
  return true;
}

int64_t IngestBatch::flush() {
  if (rows_.empty()) return 0;
  blobs_.sync_data();  // the slow part of durability, done before taking the lock
  WriteTxn txn(db_);
  if (!txn.ok()) throw_index_error(db_, "cannot lock the index");
  blobs_.publish();
  Statement version(db_, "INSERT INTO versions(path,digest,mtime,reason) VALUES(?,?,?,?);");
  Statement blob(db_, "INSERT OR IGNORE INTO blobs(digest,size) VALUES(?,?);");
  if (!version.ok() || !blob.ok()) throw_index_error(db_, "cannot prepare the index's statements");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  int64_t kept = 0;
  for (const Row& r : rows_)
    if (record(version, blob, r, now)) ++kept;
  if (!txn.commit()) throw_index_error(db_, "cannot commit to the index");
  rows_.clear();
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
