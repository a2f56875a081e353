// Inside the record module only: the rows of an IngestBatch, the reader threads that read and
// stage files for it, and the commit of its batches, alone or on a thread of its own. No other
// module includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/status.h"
#include "base/threads.h"
#include "index/index.h"
#include "store/store.h"

namespace kestrold {

// Batches commit after this many rows of files seen unchanged: such rows cost no blob writes,
// only their rows, and each commit rewrites every index page its rows touched.
constexpr std::size_t kBatchRows = 50000;

// One version waiting for its batch's commit.
struct BatchRow {
  std::string path, digest, reason;
  uint64_t size;
  bool staged;  // written by this batch, so in place once published
  FileMeta meta;
  bool known = false;        // seen unchanged: the content of the path's newest version
  bool dropped = false;      // nothing to record after all (unreadable, or unchanged content)
  std::string refused = {};  // why a reader could not record it, when it could not
  // A content of kChunkedFromBytes or more: its chunks, which the batch packed or found stored.
  std::shared_ptr<ContentList> chunked{};
};

// Whether chunks are stored already, for the reader threads: through a connection of its own
// when the index has another, one thread at a time. A chunk of the batch handed to the commit
// thread counts as stored too: its rows are not in the index yet while the next batch is read,
// and packing it again would leave a second copy no row names. What this answers only spares a
// write: the commit looks for every chunk again under the lock, and packs what is missing then.
class ChunkLookup {
 public:
  explicit ChunkLookup(Db& db);
  ~ChunkLookup();
  ChunkLookup(const ChunkLookup&) = delete;
  ChunkLookup& operator=(const ChunkLookup&) = delete;
  Status stored(const std::string& hash, bool& found) EXCLUDES(mu_);
  // The chunks of the batch now committing, in place of those of the one before.
  void committing(const std::vector<ChunkRef>& chunks) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::unique_ptr<Db> own_ GUARDED_BY(mu_);
  std::unique_ptr<ChunkProbe> probe_ GUARDED_BY(mu_);
  std::set<std::string> committing_ GUARDED_BY(mu_);
};

// Under the write lock: the list of a content read whole (content), whose chunks may have been
// collected since they were found stored: those missing are packed now into a pack of its own,
// put in place, and recorded. Nothing is written when the content has a list already.
Status pack_content_now(Store& store, PackRecorder& rec, const std::string& digest,
                        const std::string& content, const BlobBatch* batch);

// A batch handed over for its commit: its rows, and the blobs it staged.
struct SealedBatch {
  std::deque<BatchRow> rows;  // a deque: readers fill rows in place while more are added
  std::unique_ptr<BlobBatch> blobs;
};

// Commits one batch: its blobs made durable before the lock is taken, put in place under it, and
// its rows. kept: the rows recorded.
Status commit_batch(Db& db, Store& store, const std::deque<BatchRow>& rows, BlobBatch& blobs,
                    std::string& buf, int64_t& kept);

// The first failure of work done on other threads: a Status, or an exception that is rethrown
// where it is asked for (running out of memory or descriptors).
struct ThreadFailure {
  Status status;
  std::exception_ptr thrown;
  bool failed() const { return thrown || !status.ok(); }
  // Rethrows the exception, or returns the Status.
  Status raise() const;
};

// Reader threads for a walk: the kernel work of one file (reading it, writing its blob's
// temporary) does not depend on the next, so several files are in the kernel at once while the
// index stays on the walk's own thread.
class ReadPool {
 public:
  struct Job {
    Fd fd;
    uint64_t size;  // as the walk saw it
    uint64_t limit;
    BatchRow* row;
    std::string same;  // a digest whose content records no row; empty when none
    BlobBatch* blobs;  // of the row's batch
    ChunkLookup* chunks;
  };

  explicit ReadPool(unsigned threads);
  ~ReadPool();
  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Waits while too many files or bytes are in flight; a file alone is always let in. Fails
  // with what failed a reader.
  Status submit(Job job) EXCLUDES(mu_);
  // Waits for every file handed in; fails with what failed a reader.
  Status drain() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  Status read_one(Job& job, std::string& buf, FrameCoder& coder);
  Status read_chunked(Job& job, std::string& buf, FrameCoder& coder);

  Mutex mu_;
  CondVar work_, room_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::size_t jobs_ GUARDED_BY(mu_) = 0;  // queued or being read
  uint64_t bytes_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  ThreadFailure failure_ GUARDED_BY(mu_);
  // For the files the pool reads alone, one at a time.
  PackPipeline pipeline_;
  std::vector<std::thread> threads_;
};

// Commits a walk's batches on a thread of its own while the walk reads the next ones, in the
// order they were handed over. The rows of files seen unchanged come in chunks, which go into one
// write transaction held across them: a re-walk's index work then overlaps its listing, stat
// calls and lookups instead of following them. That transaction commits when asked, before the
// next batch, when full, and when the chunks pause. Every method is for the caller's one thread;
// each fails with what failed the commit thread.
class Committer {
 public:
  Committer(Db& db, Store& store);
  ~Committer();  // what the thread had not committed is rolled back on its way out
  Committer(const Committer&) = delete;
  Committer& operator=(const Committer&) = delete;

  // Takes one row of a file seen unchanged; a full chunk goes to the thread, waiting while too
  // many are queued.
  Status add_known(BatchRow row);
  // Hands the unchanged rows left and asks for their commit, without waiting for it.
  Status commit_known();
  // Hands a batch over, after the unchanged rows handed before it; waits while an earlier batch
  // is not committed yet, so that two at most are in memory.
  Status seal(std::unique_ptr<SealedBatch> batch);
  // commit_known(), then waits until everything handed is committed. committed: the rows
  // committed since the last wait.
  Status wait(int64_t& committed);

 private:
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

}  // namespace kestrold
