// The pipelined packing of one large content: the caller's thread reads it into a few blocks,
// one thread hashes the whole, one cuts it into chunks, one places the chunks in frames in order,
// and workers hash the chunks and compress and stage the frames.
//
// Invariants: every block begins with the last kMaxChunk bytes of the one before, so that a chunk
// starting in a block's last kMaxChunk bytes is cut, whole, from the next block, and every chunk
// lies in one block. A block is reused only once nothing refers to it: not the reader (which
// copies its tail into the next), the hasher, the cutter, a run of chunks not yet placed, nor a
// frame not yet staged. Only the placer asks stored() and the plan, in the content's order, so
// that chunks, frames and list are those of a ContentPacker fed the same bytes. All that the
// threads share is guarded by one mutex; a block's bytes are written by the reader before it
// hands the block on, and only read after.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "base/hash.h"
#include "base/threads.h"
#include "store/store.h"

namespace kestrold {
namespace {

// The bytes read into a block at a time, and the blocks at most: what the pipeline holds.
constexpr std::size_t kBlockBytes = 2u << 20;
constexpr std::size_t kBlocks = 6;
// A block's copy of the end of the one before.
constexpr std::size_t kCarryBytes = kMaxChunk;
// The cutter hands chunks to the workers in runs of about this many bytes.
constexpr std::size_t kRunBytes = 1u << 20;
// Frames waiting for a worker at most, per worker.
constexpr std::size_t kFramesPerWorker = 2;

static_assert(kBlockBytes >= kCarryBytes + kContentFrameBytes,
              "a frame spans at most two blocks, and a chunk never more than one");

// A block's memory, mapped for one content alone and given back to the system once it is packed:
// from the allocator, it would stay in the arena of whichever thread ran the pipeline, beside
// what the commit of the batch allocates next.
class Mapped {
 public:
  Mapped() = default;
  explicit Mapped(std::size_t n) : n_(n) {
    void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    p_ = static_cast<char*>(p);
  }
  Mapped(Mapped&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(o.n_) {}
  Mapped& operator=(Mapped&& o) noexcept {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    return *this;
  }
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (p_) ::munmap(p_, n_);
  }
  char* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  char* p_ = nullptr;
  std::size_t n_ = 0;
};

struct Block {
  Mapped mem;
  uint64_t start = 0;       // the content's offset of mem[0]
  std::size_t carried = 0;  // bytes of the block before at the front
  std::size_t size = 0;     // bytes in mem
  bool last = false;
};

struct Chunk {
  std::size_t block;
  std::size_t at;  // in the block's mem
  uint32_t length;
  std::string hash;
};

// Chunks of one block in a row, hashed by a worker, then placed.
struct Run {
  std::size_t block;
  std::vector<Chunk> chunks;
  bool hashed = false;  // under the pipeline's mutex
};

// A frame to stage: its chunks, and where their bytes lie.
struct Frame {
  std::vector<ChunkIn> chunks;
  struct Span {
    std::size_t block, at, length;
  };
  std::vector<Span> spans;  // contiguous ones merged
  std::vector<std::size_t> blocks;
};

// What a worker keeps from one content to the next.
struct Worker {
  FrameCoder coder;
  std::string raw;  // a frame's bytes gathered from two blocks
};

}  // namespace

// The workers are kept from one content to the next, so that a walk of many large files
// allocates their coders once.
struct PackPipeline::Rep {
  Mutex mu;  // held for the packing of one content
  std::vector<std::unique_ptr<Worker>> workers GUARDED_BY(mu);
};

namespace {

class Pipeline {
 public:
  Pipeline(const FramePlan::Stored& stored, const StageFrame& stage,
           std::vector<std::unique_ptr<Worker>>& workers)
      : plan_(stored), stage_(stage), workers_(workers.size()), blocks_(kBlocks), own_(workers) {}

  Status run(const ReadPiece& read, PipelinedContent& out, Status& staging);

 private:
  // The first failure of a thread: staging or looking up, or an exception. Ends every stage.
  void fail(const Status& s, std::exception_ptr thrown) EXCLUDES(mu_);
  // Runs body on a thread of the pipeline, its failures kept.
  void start(const std::function<void()>& body);
  void release(std::size_t block) REQUIRES(mu_);
  void notify_every_stage() REQUIRES(mu_);
  // The next block for the hasher or the cutter, in order; false once there is none or the
  // pipeline stopped.
  bool take_block(bool to_cut, std::size_t& b) EXCLUDES(mu_);
  // The cutter's run, to the workers and to the placer.
  void hand_run(std::unique_ptr<Run>& run) REQUIRES(mu_);
  // The placer's frame, to the workers once there is room; false when the pipeline stopped.
  bool hand_frame(Frame& frame) EXCLUDES(mu_);

  Status read_all(const ReadPiece& read, uint64_t& size) EXCLUDES(mu_);
  void hash_whole() EXCLUDES(mu_);
  void cut() EXCLUDES(mu_);
  void place() EXCLUDES(mu_);
  void work(Worker& own) EXCLUDES(mu_);
  Status stage_frame(Worker& own, Frame& frame);

  FramePlan plan_;  // the placer's alone
  const StageFrame& stage_;
  const std::size_t workers_;
  std::vector<Block> blocks_;  // slots; a slot's bytes belong to whoever holds it
  std::vector<std::unique_ptr<Worker>>& own_;
  std::string digest_;  // set by the hasher before it ends

  Mutex mu_;
  // Each stage waits on its own: the reader for a free block, the hasher and the cutter for
  // blocks, the placer for a hashed run or room for a frame, the workers for work.
  CondVar freed_, blocks_ready_, hashed_, frame_room_, work_;
  std::vector<int> uses_ GUARDED_BY(mu_) = std::vector<int>(kBlocks, 0);
  std::vector<std::size_t> free_ GUARDED_BY(mu_);
  std::size_t made_ GUARDED_BY(mu_) = 0;             // slots allocated
  std::deque<std::size_t> to_hash_ GUARDED_BY(mu_);  // blocks, in order
  std::deque<std::size_t> to_cut_ GUARDED_BY(mu_);
  bool read_done_ GUARDED_BY(mu_) = false;
  std::deque<std::unique_ptr<Run>> runs_ GUARDED_BY(mu_);  // in order, for the placer
  std::deque<Run*> runs_to_hash_ GUARDED_BY(mu_);
  bool cut_done_ GUARDED_BY(mu_) = false;
  std::deque<Frame> frames_ GUARDED_BY(mu_);
  bool placed_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  Status failed_ GUARDED_BY(mu_);
  std::exception_ptr thrown_ GUARDED_BY(mu_);
  std::vector<std::thread> threads_;
};

void Pipeline::fail(const Status& s, std::exception_ptr thrown) {
  MutexLock hold(mu_);
  if (failed_.ok() && !thrown_) {
    failed_ = s;
    thrown_ = thrown;
  }
  stop_ = true;
  notify_every_stage();
}

void Pipeline::start(const std::function<void()>& body) {
  threads_.emplace_back([this, body] {
    try {
      body();
    } catch (...) {
      fail(Status::Ok(), std::current_exception());
    }
  });
}

void Pipeline::notify_every_stage() {
  for (CondVar* cv : {&freed_, &blocks_ready_, &hashed_, &frame_room_, &work_}) cv->notify_all();
}

void Pipeline::release(std::size_t block) {
  if (--uses_[block] == 0) {
    free_.push_back(block);
    freed_.notify_one();
  }
}

Status Pipeline::run(const ReadPiece& read, PipelinedContent& out, Status& staging) {
  Status s;
  uint64_t size = 0;
  try {
    start([this] { hash_whole(); });
    start([this] { cut(); });
    start([this] { place(); });
    for (const auto& w : own_) start([this, &w] { work(*w); });
    s = read_all(read, size);
  } catch (...) {
    fail(Status::Ok(), std::current_exception());
  }
  if (!s.ok()) fail(Status::Ok(), nullptr);
  {
    MutexLock hold(mu_);
    read_done_ = true;
    blocks_ready_.notify_all();
  }
  for (std::thread& t : threads_) t.join();
  MutexLock hold(mu_);
  if (thrown_) std::rethrow_exception(thrown_);
  staging = failed_;
  if (!s.ok() || !staging.ok()) return s;
  out.list = std::move(plan_.list());
  out.list.digest = digest_;
  out.size = size;
  return Status::Ok();
}

Status Pipeline::read_all(const ReadPiece& read, uint64_t& size) {
  std::size_t prev = kBlocks;  // the block read before, held for its tail
  uint64_t offset = 0;
  for (bool last = false; !last;) {
    std::size_t b;
    {
      MutexLock hold(mu_);
      while (!stop_ && free_.empty() && made_ == kBlocks) freed_.wait(mu_);
      if (stop_) break;
      if (!free_.empty()) {
        b = free_.back();
        free_.pop_back();
      } else {
        b = made_++;
      }
    }
    Block& k = blocks_[b];
    if (!k.mem) k.mem = Mapped(kCarryBytes + kBlockBytes);
    k.carried = 0;
    if (prev != kBlocks) {
      const Block& p = blocks_[prev];
      k.carried = std::min(kCarryBytes, p.size);
      std::memcpy(k.mem.get(), p.mem.get() + p.size - k.carried, k.carried);
    }
    k.start = offset - k.carried;
    std::size_t filled = 0;
    while (filled < kBlockBytes) {
      std::size_t got = 0;
      Status s = read(k.mem.get() + k.carried + filled, kBlockBytes - filled, got);
      if (!s.ok()) {
        MutexLock hold(mu_);
        free_.push_back(b);
        if (prev != kBlocks) release(prev);
        return s;
      }
      if (got == 0) {
        last = true;
        break;
      }
      filled += got;
    }
    k.size = k.carried + filled;
    k.last = last;
    offset += filled;
    MutexLock hold(mu_);
    if (prev != kBlocks) release(prev);
    uses_[b] = 3;  // the hasher, the cutter, and this reader until the next block has its tail
    to_hash_.push_back(b);
    to_cut_.push_back(b);
    blocks_ready_.notify_all();
    prev = b;
  }
  MutexLock hold(mu_);
  if (prev != kBlocks) release(prev);
  size = offset;
  return Status::Ok();
}

bool Pipeline::take_block(bool to_cut, std::size_t& b) {
  MutexLock hold(mu_);
  std::deque<std::size_t>& queue = to_cut ? to_cut_ : to_hash_;
  while (!stop_ && queue.empty() && !read_done_) blocks_ready_.wait(mu_);
  if (stop_ || queue.empty()) return false;
  b = queue.front();
  queue.pop_front();
  return true;
}

void Pipeline::hash_whole() {
  Sha256Stream sha;
  for (;;) {
    std::size_t b;
    if (!take_block(/*to_cut=*/false, b)) break;
    const Block& k = blocks_[b];
    sha.update(k.mem.get() + k.carried, k.size - k.carried);
    MutexLock hold(mu_);
    release(b);
  }
  digest_ = sha.hex();
}

void Pipeline::hand_run(std::unique_ptr<Run>& run) {
  ++uses_[run->block];
  runs_to_hash_.push_back(run.get());
  runs_.push_back(std::move(run));
  work_.notify_one();
}

void Pipeline::cut() {
  uint64_t at = 0;  // where the next chunk begins, in the content
  std::unique_ptr<Run> run;
  std::size_t run_bytes = 0;
  for (bool last = false; !last;) {
    std::size_t b;
    if (!take_block(/*to_cut=*/true, b)) break;
    const Block& k = blocks_[b];
    last = k.last;
    const uint64_t end = k.start + k.size;
    // A chunk beginning less than the longest chunk before the end of a block is cut from the
    // next one, which holds those bytes too.
    while (at < end && (last || end - at >= kMaxChunk)) {
      const std::size_t in = static_cast<std::size_t>(at - k.start);
      const std::size_t n = chunk_length(k.mem.get() + in, k.size - in);
      if (!run) run = std::make_unique<Run>(Run{b, {}});
      run->chunks.push_back({b, in, static_cast<uint32_t>(n), {}});
      run_bytes += n;
      at += n;
      if (run_bytes >= kRunBytes) {
        MutexLock hold(mu_);
        hand_run(run);
        run_bytes = 0;
      }
    }
    MutexLock hold(mu_);
    if (run) hand_run(run);
    run_bytes = 0;
    release(b);
  }
  MutexLock hold(mu_);
  cut_done_ = true;
  hashed_.notify_one();
}

bool Pipeline::hand_frame(Frame& frame) {
  if (frame.chunks.empty()) return true;
  MutexLock hold(mu_);
  while (!stop_ && frames_.size() >= kFramesPerWorker * workers_) frame_room_.wait(mu_);
  if (stop_) return false;
  frames_.push_back(std::move(frame));
  frame = Frame();
  work_.notify_one();
  return true;
}

void Pipeline::place() {
  Frame frame;
  for (;;) {
    std::unique_ptr<Run> run;
    {
      MutexLock hold(mu_);
      while (!stop_ && !(!runs_.empty() && runs_.front()->hashed) && !(runs_.empty() && cut_done_))
        hashed_.wait(mu_);
      if (stop_ || runs_.empty()) break;
      run = std::move(runs_.front());
      runs_.pop_front();
    }
    for (Chunk& c : run->chunks) {
      FramePlan::Place where;
      const std::string hash = c.hash;
      Status s = plan_.place(std::move(c.hash), c.length, where);
      if (!s.ok()) {
        fail(s, nullptr);
        break;
      }
      if (where == FramePlan::Place::kNowhere) continue;
      if (where == FramePlan::Place::kNextFrame && !hand_frame(frame)) break;
      frame.chunks.push_back({hash, c.length});
      if (!frame.spans.empty() && frame.spans.back().block == c.block &&
          frame.spans.back().at + frame.spans.back().length == c.at) {
        frame.spans.back().length += c.length;
      } else {
        frame.spans.push_back({c.block, c.at, c.length});
      }
      if (std::find(frame.blocks.begin(), frame.blocks.end(), c.block) == frame.blocks.end()) {
        MutexLock hold(mu_);
        ++uses_[c.block];
        frame.blocks.push_back(c.block);
      }
    }
    MutexLock hold(mu_);
    release(run->block);
    if (stop_) break;
  }
  bool stopped;
  {
    MutexLock hold(mu_);
    stopped = stop_;
  }
  if (!stopped) hand_frame(frame);
  MutexLock hold(mu_);
  // A frame never handed over lets go of its blocks here.
  for (std::size_t b : frame.blocks) release(b);
  placed_ = true;
  work_.notify_all();
}

Status Pipeline::stage_frame(Worker& own, Frame& frame) {
  if (frame.spans.size() == 1) {
    const Frame::Span& sp = frame.spans.front();
    return stage_(own.coder, frame.chunks,
                  std::string_view(blocks_[sp.block].mem.get() + sp.at, sp.length));
  }
  own.raw.clear();
  for (const Frame::Span& sp : frame.spans)
    own.raw.append(blocks_[sp.block].mem.get() + sp.at, sp.length);
  return stage_(own.coder, frame.chunks, own.raw);
}

void Pipeline::work(Worker& own) {
  for (;;) {
    Frame frame;
    Run* run = nullptr;
    {
      MutexLock hold(mu_);
      while (!stop_ && frames_.empty() && runs_to_hash_.empty() && !placed_) work_.wait(mu_);
      if (stop_) return;
      // Frames first: staging one gives its blocks back.
      if (!frames_.empty()) {
        frame = std::move(frames_.front());
        frames_.pop_front();
        frame_room_.notify_one();
      } else if (!runs_to_hash_.empty()) {
        run = runs_to_hash_.front();
        runs_to_hash_.pop_front();
      } else {
        return;
      }
    }
    if (run) {
      for (Chunk& c : run->chunks) c.hash = sha256_hex(blocks_[c.block].mem.get() + c.at, c.length);
      MutexLock hold(mu_);
      run->hashed = true;
      hashed_.notify_one();
      continue;
    }
    Status s = stage_frame(own, frame);
    {
      MutexLock hold(mu_);
      for (std::size_t b : frame.blocks) release(b);
    }
    if (!s.ok()) {
      fail(s, nullptr);
      return;
    }
  }
}

}  // namespace

PackPipeline::PackPipeline(unsigned workers) : rep_(std::make_unique<Rep>()) {
  MutexLock hold(rep_->mu);
  for (unsigned i = 0; i < std::max(1u, workers); ++i)
    rep_->workers.push_back(std::make_unique<Worker>());
}

PackPipeline::~PackPipeline() = default;

Status PackPipeline::pack(const ReadPiece& read, const FramePlan::Stored& stored,
                          const StageFrame& stage, PipelinedContent& out, Status& staging) {
  staging = Status::Ok();
  MutexLock hold(rep_->mu);
  Pipeline p(stored, stage, rep_->workers);
  return p.run(read, out, staging);
}

}  // namespace kestrold
