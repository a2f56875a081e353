// Committing batches: a batch's blobs made durable outside the lock and renamed into place under
// it while its rows are written, and the commit thread that does this beside a walk, with the
// rows of unchanged files streamed into one transaction held across their chunks.
//
// The rule that makes a chunk's blob checks hold: checks count only for a chunk written in the
// transaction whose lock was held when they began (rows read then are those of that
// transaction, less what it added itself, and it removes none); otherwise they are made again.
#include <chrono>
#include <future>

#include "base/files.h"
#include "base/hash.h"
#include "base/time.h"
#include "record/batch.h"

namespace kestrold {
namespace {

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

// Writes one row of a batch. A blob that was already stored when it was staged, or that a file
// seen unchanged names, may have been collected or damaged since; it is written again from the
// file, provided the file still holds the same content. A packed content counts as stored. A
// large content the batch cut into chunks gets its list, its chunks packed again from the file
// when some were collected since they were found stored. recorded is false when it could not be:
// the row is dropped.
Status record_row(Store& store, PackRecorder& rec, const BlobBatch& blobs, BatchWriter& writer,
                  const BatchRow& r, int64_t now, bool stored, bool blob_whole, std::string& buf,
                  bool& recorded) {
  recorded = false;
  if (r.chunked) {
    bool packed = false, has_row = false;
    Status s = rec.content_state(r.digest, packed, has_row);
    if (!s.ok()) return s;
    bool whole = true;
    for (std::size_t i = 0; !packed && whole && i < r.chunked->chunks.size(); ++i) {
      const std::string& hash = r.chunked->chunks[i];
      if (blobs.packed_chunk(hash)) continue;
      s = rec.chunk_stored(hash, whole);
      if (!s.ok()) return s;
    }
    if (!packed && whole) s = rec.add_content(*r.chunked);
    if (!packed && !whole) {
      if (!read_regular_file(r.path, UINT64_MAX, buf).ok() || sha256_hex(buf) != r.digest)
        return Status::Ok();
      s = pack_content_now(store, rec, r.digest, buf, &blobs);
    }
    if (!s.ok()) return s;
  } else if (!r.staged && !stored) {
    bool packed = false, has_row = false;
    Status s = rec.content_state(r.digest, packed, has_row);
    if (!s.ok()) return s;
    if (!packed) {
      if (!read_regular_file(r.path, UINT64_MAX, buf).ok() || sha256_hex(buf) != r.digest)
        return Status::Ok();
      s = store.write(r.digest, buf);
      if (!s.ok()) return s;
    }
  }
  Status s = writer.add(r.path, r.digest, r.size, now, r.reason, r.meta, blob_whole);
  recorded = s.ok();
  return s;
}

// The blobs to look for before rows are written: those the rows' own batch did not write.
template <class Rows>
std::vector<BlobBatch::BlobCheck> blob_checks(const Rows& rows) {
  std::vector<BlobBatch::BlobCheck> checks;
  for (const BatchRow& r : rows)
    if (!r.dropped && !r.staged && !r.chunked) checks.push_back({&r.digest, r.size});
  return checks;
}

// Writes the rows that were not dropped, inside the caller's write transaction, given
// blob_checks(rows) made under that transaction's lock: no collection runs meanwhile, so what
// was found stays until the commit. whole, when given, is db_whole_blob_rows() of the checks'
// digests, read under the same lock. kept: the rows recorded.
template <class Rows>
Status record_rows(Store& store, PackRecorder& rec, const BlobBatch& blobs, BatchWriter& writer,
                   const std::vector<BlobBatch::BlobCheck>& checks, const std::vector<bool>* whole,
                   const Rows& rows, std::string& buf, int64_t& kept) {
  const int64_t now = now_seconds();
  kept = 0;
  std::size_t check = 0;
  for (const BatchRow& r : rows) {
    if (r.dropped) continue;
    const bool checked = !r.staged && !r.chunked;
    const bool blob_whole = checked && whole && (*whole)[check];
    const bool stored = checked && checks[check].present;
    check += checked;
    bool recorded = false;
    Status s = record_row(store, rec, blobs, writer, r, now, stored, blob_whole, buf, recorded);
    if (!s.ok()) return s;
    kept += recorded;
  }
  return Status::Ok();
}

}  // namespace

Status commit_batch(Db& db, Store& store, const std::deque<BatchRow>& rows, BlobBatch& blobs,
                    std::string& buf, int64_t& kept) {
  kept = 0;
  Status s = blobs.sync_data();  // the slow part of durability, done before taking the lock
  if (!s.ok()) return s;
  WriteTxn txn(db);
  if (!txn.ok()) return txn.status().context("cannot lock the index");
  std::vector<BlobBatch::BlobCheck> checks = blob_checks(rows);
  s = blobs.check_present(checks);
  if (!s.ok()) return s;
  // The renames and their sync touch no page of the index: they are made while the rows are
  // written, and the commit waits for both.
  Beside placed([&blobs] { return blobs.publish(); });
  BatchWriter writer(db);
  PackRecorder rec(db);
  s = rec.add_packs(blobs.packs(), blobs.new_chunks());
  if (s.ok()) s = record_rows(store, rec, blobs, writer, checks, nullptr, rows, buf, kept);
  if (s.ok()) s = writer.finish();
  Status published = placed.wait();
  if (!s.ok()) return s;
  if (!published.ok()) return published;
  if (!checks.empty()) {
    s = store.sync_dead_writers();  // blobs found in place may be a dead writer's
    if (!s.ok()) return s;
  }
  return txn.commit().context("cannot commit to the index");
}

struct Committer::Rep {
  // The blob checks of a queued chunk, made on another thread while the chunks before it are
  // written: the files, and the blobs rows on a connection of its own.
  struct Prefetch {
    const BatchRow* rows = nullptr;  // the chunk's buffer, which moves with it
    int64_t txn = 0;
    std::unique_ptr<std::vector<BlobBatch::BlobCheck>> checks;
    std::unique_ptr<std::vector<bool>> whole;  // empty when the rows could not be read
    std::unique_ptr<Status> found;             // how the file checks ended
    std::future<void> done;  // destroyed first, and waits: no check outlives what it reads
  };

  // One piece of work: a chunk of unchanged rows, with its checks when they were begun, or a
  // batch.
  struct Item {
    std::vector<BatchRow> chunk;
    std::unique_ptr<SealedBatch> batch;
    Prefetch checks;
  };

  // What the thread holds between two items: the transaction of unchanged rows, when one is open.
  struct Stream {
    std::unique_ptr<WriteTxn> txn;
    std::unique_ptr<BatchWriter> writer;
    int64_t number = 0;  // of the transaction open, or of the last one
    int64_t rows = 0;
  };

  Rep(Db& d, Store& s) : db(d), store(s), checks(s) {
    if (!db_another_connection(db, probe).ok())
      probe.reset();  // the checks are then made by the writing connection alone
  }

  std::size_t checks_ahead() const REQUIRES(mu);
  bool ready() const REQUIRES(mu) { return stop || commit_asked || !queue.empty(); }
  Status hand(std::unique_ptr<SealedBatch> batch, bool then_commit) EXCLUDES(mu);
  void run() EXCLUDES(mu);
  Status end(Stream& s, bool keep) EXCLUDES(mu);
  Status write(const std::vector<BatchRow>& chunk, Stream& s, std::string& buf,
               const Prefetch* checked, int64_t& kept) EXCLUDES(mu);
  Prefetch prefetch(const std::vector<BatchRow>& chunk, int64_t txn_number);
  Status check(std::vector<BlobBatch::BlobCheck>& checks, std::vector<bool>& whole);
  void look_for_rows(const std::vector<BlobBatch::BlobCheck>& checks, std::vector<bool>& whole)
      EXCLUDES(probe_mu);

  Db& db;
  Store& store;
  BlobBatch checks;           // stages nothing: only looks for blobs
  std::unique_ptr<Db> probe;  // reads the blobs rows for the prefetch; may be null
  Mutex probe_mu;             // one prefetch at a time reads through probe
  // The caller's, not yet handed.
  std::vector<BatchRow> chunk;
  std::size_t chunk_rows = kFirstChunkRows;
  bool open = false;  // unchanged rows handed whose commit nothing handed since will bring

  Mutex mu;
  CondVar work, idle;
  std::deque<Item> queue GUARDED_BY(mu);
  int batches GUARDED_BY(mu) = 0;  // handed and not yet committed
  bool commit_asked GUARDED_BY(mu) = false;
  int64_t open_txn GUARDED_BY(mu) = 0;  // the number of the transaction of unchanged rows open
  bool busy GUARDED_BY(mu) = false;
  bool stop GUARDED_BY(mu) = false;
  int64_t committed GUARDED_BY(mu) = 0;
  ThreadFailure failure GUARDED_BY(mu);
  std::thread thread;  // last: started once everything it uses is built
};

std::size_t Committer::Rep::checks_ahead() const {
  std::size_t n = 0;
  for (const Item& item : queue) n += item.checks.done.valid();
  return n;
}

Status Committer::Rep::hand(std::unique_ptr<SealedBatch> batch, bool then_commit) {
  MutexLock hold(mu);
  while (!failure.failed() && queue.size() >= kMaxChunks) idle.wait(mu);
  if (failure.failed()) return failure.raise();
  const bool has_chunk = !chunk.empty();
  if (has_chunk) {
    Item item{std::move(chunk), nullptr, {}};
    // Checked at once when the transaction it is to go into is open, so that its checks
    // overlap the writing of the chunks before it, a few chunks at a time.
    if (open_txn != 0 && checks_ahead() < kMaxChecksAhead)
      item.checks = prefetch(item.chunk, open_txn);
    queue.push_back(std::move(item));
  }
  chunk.clear();
  // A batch ends the transaction of the unchanged rows before it, as a commit asked for does.
  open = (open || has_chunk) && !batch && !then_commit;
  if (batch) {
    queue.push_back({{}, std::move(batch), {}});
    ++batches;
  }
  commit_asked = commit_asked || then_commit;
  work.notify_one();
  return Status::Ok();
}

Status Committer::Rep::end(Stream& s, bool keep) {
  {
    MutexLock hold(mu);
    open_txn = 0;  // checks begun from now on cannot hold for this transaction's rows
  }
  Status result;
  if (keep && s.txn) {
    result = s.writer->finish();
    s.writer.reset();  // the connection's triggers back on before the commit is seen
    // Every blob these rows name was found in place; some may be a dead writer's.
    if (result.ok()) result = store.sync_dead_writers();
    if (result.ok()) result = s.txn->commit().context("cannot commit to the index");
  }
  s.writer.reset();
  s.txn.reset();
  db_hold_checkpoints(db, false);
  MutexLock hold(mu);
  if (keep && result.ok()) committed += s.rows;
  s.rows = 0;
  return result;
}

void Committer::Rep::run() {
  Stream stream;
  std::string buf;
  Prefetch mine;
  MutexLock hold(mu);
  while (!stop) {
    bool paused = false;
    if (stream.txn) {
      const auto until = std::chrono::steady_clock::now() + kStreamPause;
      while (!ready() && !paused) {
        const auto left = until - std::chrono::steady_clock::now();
        paused = left <= left.zero() || (!work.wait_for(mu, left) && !ready());
      }
    } else {
      while (!ready()) work.wait(mu);
    }
    if (stop) break;
    Item item;
    bool commit = paused;
    if (!queue.empty()) {
      item = std::move(queue.front());
      queue.pop_front();
      mine = std::move(item.checks);
      if (stream.txn && !queue.empty() && !queue.front().chunk.empty() &&
          !queue.front().checks.done.valid())
        queue.front().checks = prefetch(queue.front().chunk, stream.number);
    } else if (commit_asked) {
      commit = true;
      commit_asked = false;
    }
    const bool had_batch = item.batch != nullptr;
    busy = true;
    hold.unlock();
    idle.notify_all();  // room in the queue
    if (mine.done.valid()) mine.done.wait();
    Status s;
    std::exception_ptr thrown;
    try {
      if (item.batch) {
        s = end(stream, true);
        int64_t kept = 0;
        if (s.ok()) s = commit_batch(db, store, item.batch->rows, *item.batch->blobs, buf, kept);
        item.batch.reset();  // its leftovers go before the batch counts as done
        if (s.ok()) {
          MutexLock count(mu);
          committed += kept;
        }
      }
      if (s.ok() && !item.chunk.empty()) {
        const bool checked = mine.done.valid() && stream.txn && mine.rows == item.chunk.data() &&
                             mine.txn == stream.number;
        if (checked) mine.done.get();
        int64_t kept = 0;
        s = write(item.chunk, stream, buf, checked ? &mine : nullptr, kept);
        stream.rows += kept;
        mine = Prefetch();
      }
      if (s.ok() && (commit || stream.rows >= static_cast<int64_t>(kBatchRows)))
        s = end(stream, true);
    } catch (...) {
      thrown = std::current_exception();
    }
    if (!s.ok() || thrown) {
      (void)end(stream, false);
      item.batch.reset();
      hold.lock();
      failure = {s, thrown};
      if (had_batch) --batches;
      busy = false;
      idle.notify_all();
      while (!stop) work.wait(mu);
      break;
    }
    hold.lock();
    if (had_batch) --batches;
    busy = false;
    idle.notify_all();
  }
  hold.unlock();
  (void)end(stream, false);
}

Committer::Rep::Prefetch Committer::Rep::prefetch(const std::vector<BatchRow>& rows,
                                                  int64_t txn_number) {
  // Started on a thread of its own or not at all: without a thread the checks are left to the
  // writing of the chunk, not made here on the walk's thread under the thread's mutex.
  Prefetch p;
  try {
    p.checks = std::make_unique<std::vector<BlobBatch::BlobCheck>>(blob_checks(rows));
    p.whole = std::make_unique<std::vector<bool>>();
    p.found = std::make_unique<Status>();
    p.done = std::async(std::launch::async, [this, c = p.checks.get(), w = p.whole.get(),
                                             f = p.found.get()] { *f = check(*c, *w); });
  } catch (const std::exception&) {
    return Prefetch();
  }
  p.rows = rows.data();
  p.txn = txn_number;
  return p;
}

Status Committer::Rep::check(std::vector<BlobBatch::BlobCheck>& c, std::vector<bool>& whole) {
  // The blobs rows are read on the probe's connection while the files are looked for.
  Beside rows_read([&] {
    look_for_rows(c, whole);
    return Status::Ok();
  });
  Status s = checks.check_present(c);
  (void)rows_read.wait();
  return s;
}

void Committer::Rep::look_for_rows(const std::vector<BlobBatch::BlobCheck>& c,
                                   std::vector<bool>& whole) {
  if (!probe) return;
  std::vector<const std::string*> digests;
  digests.reserve(c.size());
  for (const BlobBatch::BlobCheck& check : c) digests.push_back(check.digest);
  MutexLock hold(probe_mu);
  if (!db_whole_blob_rows(*probe, digests, whole).ok()) whole.clear();
}

Status Committer::Rep::write(const std::vector<BatchRow>& rows, Stream& s, std::string& buf,
                             const Prefetch* checked, int64_t& kept) {
  kept = 0;
  if (!s.txn) {
    s.txn = std::make_unique<WriteTxn>(db);
    if (!s.txn->ok()) {
      Status failed = s.txn->status().context("cannot lock the index");
      s.txn.reset();
      return failed;
    }
    ++s.number;
    {
      MutexLock hold(mu);
      open_txn = s.number;
    }
    db_hold_checkpoints(db, true);
    // Every row here names a content seen recorded: counting its reference can wait.
    s.writer = std::make_unique<BatchWriter>(db, /*defer_counts=*/true);
    if (!s.writer->status().ok()) return s.writer->status();
  }
  const std::vector<BlobBatch::BlobCheck>* found_checks = nullptr;
  const std::vector<bool>* whole = nullptr;
  std::vector<BlobBatch::BlobCheck> own_checks;
  std::vector<bool> own_whole;
  if (checked && checked->found->ok()) {
    found_checks = checked->checks.get();
    if (!checked->whole->empty()) whole = checked->whole.get();
  } else {
    own_checks = blob_checks(rows);
    Status c =
        check(own_checks, own_whole);  // this transaction's lock is held: what is found stays
    if (!c.ok()) return c;
    found_checks = &own_checks;
    if (!own_whole.empty()) whole = &own_whole;
  }
  PackRecorder rec(db);
  Status r = record_rows(store, rec, checks, *s.writer, *found_checks, whole, rows, buf, kept);
  if (r.ok()) r = s.writer->settle();
  return r;
}

Committer::Committer(Db& db, Store& store) : rep_(std::make_unique<Rep>(db, store)) {
  rep_->thread = std::thread([r = rep_.get()] { r->run(); });
}

Committer::~Committer() {
  {
    MutexLock hold(rep_->mu);
    rep_->stop = true;
  }
  rep_->work.notify_all();
  rep_->thread.join();
}

Status Committer::add_known(BatchRow row) {
  Rep& r = *rep_;
  r.chunk.push_back(std::move(row));
  if (r.chunk.size() < r.chunk_rows) return Status::Ok();
  Status s = r.hand(nullptr, false);
  r.chunk_rows = kChunkRows;
  return s;
}

Status Committer::commit_known() {
  Rep& r = *rep_;
  if (r.chunk.empty() && !r.open) return Status::Ok();
  return r.hand(nullptr, true);
}

Status Committer::seal(std::unique_ptr<SealedBatch> batch) {
  Rep& r = *rep_;
  {
    MutexLock hold(r.mu);
    while (!r.failure.failed() && r.batches != 0) r.idle.wait(r.mu);
    if (r.failure.failed()) return r.failure.raise();
  }
  return r.hand(std::move(batch), false);
}

Status Committer::wait(int64_t& committed) {
  committed = 0;
  Status s = commit_known();
  if (!s.ok()) return s;
  Rep& r = *rep_;
  MutexLock hold(r.mu);
  while (!r.failure.failed() && !(r.queue.empty() && !r.busy && !r.commit_asked)) r.idle.wait(r.mu);
  if (r.failure.failed()) return r.failure.raise();
  r.open = false;
  committed = r.committed;
  r.committed = 0;
  return Status::Ok();
}

}  // namespace kestrold
