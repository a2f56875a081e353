// Ingestion: recording one content as a version (ingest_bytes), one file (ingest_file), many
// files with batched durability (IngestBatch), and the plain copy of an SQLite file aside.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "kestrold.h"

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
// Files seen unchanged cost no blob writes, only their rows; a batch of them commits less often,
// since each commit rewrites every index page its rows touched.
constexpr std::size_t kBatchRows = 50000;
constexpr std::size_t kBatchBytes = 64u << 20;

// Reader threads of a walk at most; fewer on a machine with fewer cores.
constexpr unsigned kMaxReaders = 4;

// Rows of unchanged files handed to the commit thread at once, and handed chunks waiting at
// most: enough for the thread to check their blobs on several threads, few enough that the
// memory stays small whatever the walk's lead.
constexpr std::size_t kChunkRows = 2048;
// The first chunk is handed over sooner, so that the thread starts while the walk is young.
constexpr std::size_t kFirstChunkRows = 256;
constexpr std::size_t kMaxChunks = 8;
// Queued chunks whose blob checks may run at once.
constexpr std::size_t kMaxChecksAhead = 2;
// The transaction of unchanged rows commits when no chunk came for this long, so that a walk held
// up (a slow disk, a huge directory) does not keep other writers waiting on the lock meanwhile.
constexpr auto kStreamPause = std::chrono::milliseconds(100);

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

namespace {

// Writes one row of a batch. A blob that was already stored when it was staged, or that a file
// seen unchanged names, may have been collected or damaged since; it is written again from the
// file, provided the file still holds the same content. False when it could not be: the row is
// dropped.
bool record_row(Db& db, Store& store, BatchWriter& writer, const IngestBatch::Row& r, int64_t now,
                bool stored, bool blob_whole, std::string& buf) {
  if (!r.staged && !stored) {
    std::string err;
    if (!read_regular_file(r.path, UINT64_MAX, buf, err) || sha256_hex(buf) != r.digest)
      return false;
    store.put(r.digest, buf);
  }
  if (!writer.add(r.path, r.digest, r.size, now, r.reason, r.meta, blob_whole))
    throw_index_error(db, "cannot record " + r.path);
  return true;
}

}  // namespace

// Reader threads for a walk: the kernel work of one file (reading it, writing its blob's
// temporary) does not depend on the next, so several files are in the kernel at once while the
// index stays on the walk's own thread.
class ReadPool {
 public:
  struct Job {
    Fd fd;
    uint64_t size;  // as the walk saw it
    uint64_t limit;
    IngestBatch::Row* row;
    std::string same;  // a digest whose content records no row; empty when none
    BlobBatch* blobs;  // of the row's batch
  };

  explicit ReadPool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
  }
  ~ReadPool() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
      queue_.clear();
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Waits while too many files or bytes are in flight; a file alone is always let in.
  void submit(Job job) {
    std::unique_lock<std::mutex> hold(mu_);
    room_.wait(hold, [&] {
      return failure_ || (jobs_ < kMaxJobs && (bytes_ == 0 || bytes_ + job.size <= kMaxBytes));
    });
    if (failure_) std::rethrow_exception(failure_);
    ++jobs_;
    bytes_ += job.size;
    queue_.push_back(std::move(job));
    work_.notify_one();
  }

  // Waits for every file handed in; rethrows what failed a reader.
  void drain() {
    std::unique_lock<std::mutex> hold(mu_);
    room_.wait(hold, [&] { return jobs_ == 0 || failure_; });
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // Files in flight at most, and their bytes: what the readers hold in memory stays bounded.
  static constexpr std::size_t kMaxJobs = 64;
  static constexpr uint64_t kMaxBytes = 64u << 20;

  void run() {
    std::string buf, err;
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> hold(mu_);
        work_.wait(hold, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      try {
        read_one(job, buf, err);
      } catch (...) {
        std::lock_guard<std::mutex> hold(mu_);
        if (!failure_) failure_ = std::current_exception();
      }
      buf.clear();
      {
        std::lock_guard<std::mutex> hold(mu_);
        --jobs_;
        bytes_ -= job.size;
      }
      room_.notify_all();
    }
  }

  void read_one(Job& job, std::string& buf, std::string& err) {
    IngestBatch::Row& r = *job.row;
    int err_no = 0;
    if (!read_open_regular(job.fd.get(), job.limit, buf, err, &err_no)) {
      if (exhausted(err_no)) throw std::system_error(err_no, std::generic_category(), r.path);
      r.dropped = true;
      return;
    }
    job.fd = Fd();
    r.digest = sha256_hex(buf);
    r.size = buf.size();
    if (!job.same.empty() && job.same == r.digest) {
      r.dropped = true;
      return;
    }
    r.staged = job.blobs->stage(r.digest, buf);
  }

  std::mutex mu_;
  std::condition_variable work_, room_;
  std::deque<Job> queue_;
  std::size_t jobs_ = 0;  // queued or being read
  uint64_t bytes_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;
  std::vector<std::thread> threads_;
};

namespace {

// Starts work on a thread of its own, or does it here and now when no thread is to be had. A
// valid future waits for the work when it goes, so nothing the work uses may go before it.
std::future<void> start_beside(const std::function<void()>& work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    work();
    return {};
  }
}

// The blobs to look for before rows are written: those the rows' own batch did not write.
template <class Rows>
std::vector<BlobBatch::BlobCheck> blob_checks(const Rows& rows) {
  std::vector<BlobBatch::BlobCheck> checks;
  for (const IngestBatch::Row& r : rows)
    if (!r.dropped && !r.staged) checks.push_back({&r.digest, r.size});
  return checks;
}

// Writes the rows that were not dropped, inside the caller's write transaction, given
// blob_checks(rows) made under that transaction's lock: no collection runs meanwhile, so what
// was found stays until the commit. whole, when given, is db_whole_blob_rows() of the checks'
// digests, read under the same lock. Returns the rows recorded.
template <class Rows>
int64_t record_rows(Db& db, Store& store, BatchWriter& writer,
                    const std::vector<BlobBatch::BlobCheck>& checks, const std::vector<bool>* whole,
                    const Rows& rows, std::string& buf) {
  const int64_t now = now_seconds();
  int64_t kept = 0;
  std::size_t check = 0;
  for (const IngestBatch::Row& r : rows) {
    if (r.dropped) continue;
    const bool blob_whole = !r.staged && whole && (*whole)[check];
    const bool stored = !r.staged && checks[check++].present;
    if (record_row(db, store, writer, r, now, stored, blob_whole, buf)) ++kept;
  }
  return kept;
}

// Commits one batch: its blobs made durable before the lock is taken, put in place under it, and
// its rows. Returns the rows recorded.
int64_t commit_batch(Db& db, Store& store, const std::deque<IngestBatch::Row>& rows,
                     BlobBatch& blobs, std::string& buf) {
  blobs.sync_data();  // the slow part of durability, done before taking the lock
  WriteTxn txn(db);
  if (!txn.ok()) throw_index_error(db, "cannot lock the index");
  std::vector<BlobBatch::BlobCheck> checks = blob_checks(rows);
  blobs.check_present(checks);
  // The renames and their sync touch no page of the index: they are made while the rows are
  // written, and the commit waits for both.
  std::future<void> placed = start_beside([&blobs] { blobs.publish(); });
  BatchWriter writer(db);
  const int64_t kept = record_rows(db, store, writer, checks, nullptr, rows, buf);
  if (!writer.finish()) throw_index_error(db, "cannot record the batch");
  if (placed.valid()) placed.get();
  if (!txn.commit()) throw_index_error(db, "cannot commit to the index");
  return kept;
}

// A batch handed over for its commit: its rows, and the blobs it staged.
struct SealedBatch {
  std::deque<IngestBatch::Row> rows;
  std::unique_ptr<BlobBatch> blobs;
};

}  // namespace

// Commits a walk's batches on a thread of its own while the walk reads the next ones, in the
// order they were handed over. The rows of files seen unchanged come in chunks, which go into one
// write transaction held across them: a re-walk's index work then overlaps its listing, stat
// calls and lookups instead of following them. That transaction commits when asked, before the
// next batch, when full, and when the chunks pause.
class Committer {
 public:
  Committer(Db& db, Store& store)
      : db_(db), store_(store), checks_(store), probe_(probe_connection(db)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Committer() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stop_ = true;
    }
    work_.notify_all();
    thread_.join();  // what it had not committed is rolled back on its way out
  }
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Takes one row of a file seen unchanged; a full chunk goes to the thread, waiting while too
  // many are queued.
  void add_known(IngestBatch::Row row) {
    chunk_.push_back(std::move(row));
    if (chunk_.size() >= chunk_rows_) {
      hand(nullptr, false);
      chunk_rows_ = kChunkRows;
    }
  }
  // Hands the unchanged rows left and asks for their commit, without waiting for it.
  void commit_known() {
    if (!chunk_.empty() || open_) hand(nullptr, true);
  }
  // Hands a batch over, after the unchanged rows handed before it; waits while an earlier batch
  // is not committed yet, so that two at most are in memory.
  void seal(std::unique_ptr<SealedBatch> batch) {
    {
      std::unique_lock<std::mutex> hold(mu_);
      idle_.wait(hold, [&] { return failure_ || batches_ == 0; });
      if (failure_) std::rethrow_exception(failure_);
    }
    hand(std::move(batch), false);
  }
  // commit_known(), then waits until everything handed is committed; rethrows what failed the
  // thread. Returns the rows committed since the last wait.
  int64_t wait() {
    commit_known();
    std::unique_lock<std::mutex> hold(mu_);
    idle_.wait(hold, [&] { return failure_ || (queue_.empty() && !busy_ && !commit_asked_); });
    if (failure_) std::rethrow_exception(failure_);
    open_ = false;
    const int64_t n = committed_;
    committed_ = 0;
    return n;
  }

 private:
  // The blob checks of a queued chunk, made on another thread while the chunks before it are
  // written: the files, and the blobs rows on a connection of its own. They hold for that chunk
  // only if its rows go into the transaction whose lock was held when they began: rows read then
  // are those of that transaction, less what it added itself, and it removes none.
  struct Prefetch {
    const IngestBatch::Row* rows = nullptr;  // the chunk's buffer, which moves with it
    int64_t txn = 0;
    std::unique_ptr<std::vector<BlobBatch::BlobCheck>> checks;
    std::unique_ptr<std::vector<bool>> whole;  // empty when the rows could not be read
    std::future<void> done;  // destroyed first, and waits: no check outlives what it reads
  };

  // One piece of work: a chunk of unchanged rows, with its checks when they were begun, or a
  // batch.
  struct Item {
    std::vector<IngestBatch::Row> chunk;
    std::unique_ptr<SealedBatch> batch;
    Prefetch checks;
  };

  // Chunks queued with their checks begun. Call holding mu_.
  std::size_t checks_ahead() const {
    std::size_t n = 0;
    for (const Item& item : queue_) n += item.checks.done.valid();
    return n;
  }

  static std::unique_ptr<Db> probe_connection(Db& db) {
    try {
      return db_another_connection(db);
    } catch (const IndexError&) {
      return nullptr;  // the checks are then made by the writing connection alone
    }
  }

  void hand(std::unique_ptr<SealedBatch> batch, bool then_commit) {
    std::unique_lock<std::mutex> hold(mu_);
    idle_.wait(hold, [&] { return failure_ || queue_.size() < kMaxChunks; });
    if (failure_) std::rethrow_exception(failure_);
    const bool chunk = !chunk_.empty();
    if (chunk) {
      Item item{std::move(chunk_), nullptr, {}};
      // Checked at once when the transaction it is to go into is open, so that its checks
      // overlap the writing of the chunks before it, a few chunks at a time.
      if (open_txn_ != 0 && checks_ahead() < kMaxChecksAhead)
        item.checks = prefetch(item.chunk, open_txn_);
      queue_.push_back(std::move(item));
    }
    chunk_.clear();
    // A batch ends the transaction of the unchanged rows before it, as a commit asked for does.
    open_ = (open_ || chunk) && !batch && !then_commit;
    if (batch) {
      queue_.push_back({{}, std::move(batch), {}});
      ++batches_;
    }
    commit_asked_ = commit_asked_ || then_commit;
    work_.notify_one();
  }

  void run() {
    std::unique_ptr<WriteTxn> txn;
    std::unique_ptr<BatchWriter> writer;
    int64_t txn_number = 0;  // of the transaction open, or of the last one
    int64_t rows = 0;
    std::string buf;
    Prefetch mine;
    // Ends the open transaction of unchanged rows: commits it, or rolls it back.
    auto end = [&](bool keep) {
      {
        std::lock_guard<std::mutex> hold(mu_);
        open_txn_ = 0;  // checks begun from now on cannot hold for this transaction's rows
      }
      if (keep && txn) {
        if (!writer->finish()) throw_index_error(db_, "cannot record the batch");
        writer.reset();  // the connection's triggers back on before the commit is seen
        if (!txn->commit()) throw_index_error(db_, "cannot commit to the index");
      }
      writer.reset();
      txn.reset();
      db_hold_checkpoints(db_, false);
      std::lock_guard<std::mutex> hold(mu_);
      if (keep) committed_ += rows;
      rows = 0;
    };
    std::unique_lock<std::mutex> hold(mu_);
    const auto ready = [&] { return stop_ || commit_asked_ || !queue_.empty(); };
    while (!stop_) {
      bool paused = false;
      if (txn)
        paused = !work_.wait_for(hold, kStreamPause, ready);
      else
        work_.wait(hold, ready);
      if (stop_) break;
      Item item;
      bool commit = paused;
      if (!queue_.empty()) {
        item = std::move(queue_.front());
        queue_.pop_front();
        mine = std::move(item.checks);
        if (txn && !queue_.empty() && !queue_.front().chunk.empty() &&
            !queue_.front().checks.done.valid())
          queue_.front().checks = prefetch(queue_.front().chunk, txn_number);
      } else if (commit_asked_) {
        commit = true;
        commit_asked_ = false;
      }
      const bool had_batch = item.batch != nullptr;
      busy_ = true;
      hold.unlock();
      idle_.notify_all();  // room in the queue
      if (mine.done.valid()) mine.done.wait();
      try {
        if (item.batch) {
          end(true);
          const int64_t kept = commit_batch(db_, store_, item.batch->rows, *item.batch->blobs, buf);
          item.batch.reset();  // its leftovers go before the batch counts as done
          std::lock_guard<std::mutex> count(mu_);
          committed_ += kept;
        }
        if (!item.chunk.empty()) {
          const bool checked =
              mine.done.valid() && txn && mine.rows == item.chunk.data() && mine.txn == txn_number;
          if (checked) mine.done.get();
          rows +=
              write(item.chunk, txn, txn_number, writer, buf, checked ? mine.checks.get() : nullptr,
                    checked && !mine.whole->empty() ? mine.whole.get() : nullptr);
          mine = Prefetch();
        }
        if (commit || rows >= static_cast<int64_t>(kBatchRows)) end(true);
      } catch (...) {
        end(false);
        item.batch.reset();
        hold.lock();
        failure_ = std::current_exception();
        if (had_batch) --batches_;
        busy_ = false;
        idle_.notify_all();
        work_.wait(hold, [&] { return stop_; });
        break;
      }
      hold.lock();
      if (had_batch) --batches_;
      busy_ = false;
      idle_.notify_all();
    }
    hold.unlock();
    end(false);
  }

  // Starts the checks of a chunk queued while the transaction numbered txn_number is open. None
  // when no thread is to be had: the chunk's checks are then made when it is written.
  Prefetch prefetch(const std::vector<IngestBatch::Row>& chunk, int64_t txn_number) {
    Prefetch p;
    try {
      p.checks = std::make_unique<std::vector<BlobBatch::BlobCheck>>(blob_checks(chunk));
      p.whole = std::make_unique<std::vector<bool>>();
      p.done = std::async(std::launch::async, [this, checks = p.checks.get(),
                                               whole = p.whole.get()] { check(*checks, *whole); });
    } catch (const std::exception&) {
      return Prefetch();
    }
    p.rows = chunk.data();
    p.txn = txn_number;
    return p;
  }

  // Looks for the checks' blob files, and reads their blobs rows on the probe's connection
  // meanwhile. The write lock of the transaction the rows are to go into must be held.
  void check(std::vector<BlobBatch::BlobCheck>& checks, std::vector<bool>& whole) {
    std::future<void> rows_read = start_beside([&] { look_for_rows(checks, whole); });
    checks_.check_present(checks);
    if (rows_read.valid()) rows_read.get();
  }

  // The blobs rows of the checks' digests, through the probe's connection: one prefetch at a
  // time, since two may overlap. Leaves whole empty when they cannot be read.
  void look_for_rows(const std::vector<BlobBatch::BlobCheck>& checks, std::vector<bool>& whole) {
    if (!probe_) return;
    std::vector<const std::string*> digests;
    digests.reserve(checks.size());
    for (const BlobBatch::BlobCheck& c : checks) digests.push_back(c.digest);
    std::lock_guard<std::mutex> hold(probe_mu_);
    try {
      whole = db_whole_blob_rows(*probe_, digests);
    } catch (const IndexError&) {
      whole.clear();
    }
  }

  // Writes one chunk inside the transaction of unchanged rows, beginning it when none is open,
  // with its blob checks when they were made under it. Returns the rows written.
  int64_t write(const std::vector<IngestBatch::Row>& chunk, std::unique_ptr<WriteTxn>& txn,
                int64_t& txn_number, std::unique_ptr<BatchWriter>& writer, std::string& buf,
                const std::vector<BlobBatch::BlobCheck>* checked, const std::vector<bool>* whole) {
    if (!txn) {
      txn = std::make_unique<WriteTxn>(db_);
      if (!txn->ok()) throw_index_error(db_, "cannot lock the index");
      ++txn_number;
      {
        std::lock_guard<std::mutex> hold(mu_);
        open_txn_ = txn_number;
      }
      db_hold_checkpoints(db_, true);
      // Every row here names a content seen recorded: counting its reference can wait.
      writer = std::make_unique<BatchWriter>(db_, /*defer_counts=*/true);
    }
    std::vector<BlobBatch::BlobCheck> checks;
    std::vector<bool> found;
    if (!checked) {
      checks = blob_checks(chunk);
      check(checks, found);  // this transaction's lock is held, so what the checks find stays
      checked = &checks;
      if (!found.empty()) whole = &found;
    }
    const int64_t kept = record_rows(db_, store_, *writer, *checked, whole, chunk, buf);
    if (!writer->settle()) throw_index_error(db_, "cannot record the batch");
    return kept;
  }

  Db& db_;
  Store& store_;
  BlobBatch checks_;           // stages nothing: only looks for blobs
  std::unique_ptr<Db> probe_;  // reads the blobs rows for the prefetch; may be null
  std::mutex probe_mu_;
  std::vector<IngestBatch::Row> chunk_;  // the caller's, not yet handed
  std::size_t chunk_rows_ = kFirstChunkRows;
  bool open_ = false;  // unchanged rows handed whose commit nothing handed since will bring
  std::mutex mu_;
  std::condition_variable work_, idle_;
  std::deque<Item> queue_;
  int batches_ = 0;  // handed and not yet committed
  bool commit_asked_ = false;
  int64_t open_txn_ = 0;  // the number of the transaction of unchanged rows open, or 0
  bool busy_ = false;
  bool stop_ = false;
  int64_t committed_ = 0;
  std::exception_ptr failure_;
  std::thread thread_;  // last: started once everything it uses is built
};

IngestBatch::IngestBatch(Db& db, Store& store, bool background)
    : db_(db),
      store_(store),
      blobs_(std::make_unique<BlobBatch>(store)),
      batch_files_(kFirstBatchFiles) {
  if (background) committer_ = std::make_unique<Committer>(db, store);
}

IngestBatch::~IngestBatch() = default;

bool IngestBatch::add_file_async(const Config& cfg, const std::string& path,
                                 const std::string& reason, int dir_fd, const char* name,
                                 const std::string* same) {
  if (!pool_) {
    unsigned threads = std::min(kMaxReaders, std::thread::hardware_concurrency());
    if (threads < 2) return add_file(cfg, path, reason, dir_fd, name, same);
    pool_ = std::make_unique<ReadPool>(threads);
  }
  // The lock held for the unchanged rows so far is not kept while this batch's files are read.
  if (committer_) committer_->commit_known();
  // The open and its checks stay here, so that what is refused is known at once.
  const int64_t seen = now_ns();
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.ok()) {
    if (exhausted(errno)) throw std::system_error(errno, std::generic_category(), path);
    return false;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > cfg.max_file_bytes)
    return false;
  last_size_ = static_cast<uint64_t>(st.st_size);
  rows_.push_back({path, {}, reason, 0, false, file_meta(st, seen)});
  pool_->submit({std::move(fd), last_size_, cfg.max_file_bytes, &rows_.back(),
                 same ? *same : std::string(), blobs_.get()});
  if (due()) hand_over();
  return true;
}

bool IngestBatch::due() const {
  return rows_.size() - known_rows_ >= batch_files_ || rows_.size() >= kBatchRows ||
         blobs_->staged_bytes() >= kBatchBytes;
}

bool IngestBatch::add_file(const Config& cfg, const std::string& path, const std::string& reason,
                           int dir_fd, const char* name, const std::string* same) {
  if (committer_) committer_->commit_known();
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
  bool staged = blobs_->stage(digest, buf_);
  rows_.push_back({path, digest, reason, buf_.size(), staged, file_meta(st, seen)});
  if (due()) hand_over();
  return true;
}

void IngestBatch::add_known(const std::string& path, const std::string& digest, uint64_t size,
                            const FileMeta& meta, const std::string& reason) {
  last_size_ = size;
  if (committer_ && rows_.empty()) {
    committer_->add_known({path, digest, reason, size, false, meta, true});
    return;
  }
  rows_.push_back({path, digest, reason, size, false, meta, true});
  ++known_rows_;
  if (due()) hand_over();
}

void IngestBatch::hand_over() {
  batch_files_ = std::min(2 * batch_files_, kBatchFiles);
  if (!committer_) {
    flush();
    return;
  }
  if (pool_) pool_->drain();  // the readers are done with the batch's rows and blobs
  if (rows_.empty()) return;
  auto sealed = std::make_unique<SealedBatch>();
  sealed->rows.swap(rows_);
  sealed->blobs = std::exchange(blobs_, std::make_unique<BlobBatch>(store_));
  known_rows_ = 0;
  committer_->seal(std::move(sealed));
}

int64_t IngestBatch::flush() {
  int64_t n = 0;
  if (committer_) {
    hand_over();
    n = committer_->wait();
  } else {
    if (pool_) pool_->drain();
    if (!rows_.empty()) n = commit_batch(db_, store_, rows_, *blobs_, buf_);
    rows_.clear();
    known_rows_ = 0;
  }
  recorded_ += n;
  return n;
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
