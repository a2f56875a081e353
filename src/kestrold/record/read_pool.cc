// The reader threads of a walk: each reads one file from the descriptor the walk opened, hashes it
// and stages it, while the walk goes on: a small file whole, as a loose blob; a file of
// kChunkedFromBytes or more in pieces, cut into chunks of which the new ones are compressed into
// the batch's packs. Files and bytes in flight are bounded, so that what the readers hold in
// memory stays small whatever the tree.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/hash.h"
#include "record/batch.h"
#include "record/refusal.h"

namespace kestrold {
namespace {

// Files in flight at most, and their bytes.
constexpr std::size_t kMaxJobs = 64;
constexpr uint64_t kMaxBytes = 64u << 20;
// A large file is read in pieces of this size.
constexpr std::size_t kReadPiece = 1u << 20;
// A file the pool lets in alone is packed on a pipeline with this many workers.
constexpr unsigned kPipelineWorkers = 4;
static_assert(kPipelinedFromBytes >= kMaxBytes, "a pipelined file is one the pool reads alone");

}  // namespace

Status ThreadFailure::raise() const {
  if (thrown) std::rethrow_exception(thrown);
  return status;
}

ReadPool::ReadPool(unsigned threads) : pipeline_(kPipelineWorkers) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

ReadPool::~ReadPool() {
  {
    MutexLock hold(mu_);
    stop_ = true;
    queue_.clear();
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

Status ReadPool::submit(Job job) {
  MutexLock hold(mu_);
  while (!failure_.failed() &&
         !(jobs_ < kMaxJobs && (bytes_ == 0 || bytes_ + job.size <= kMaxBytes)))
    room_.wait(mu_);
  if (failure_.failed()) return failure_.raise();
  ++jobs_;
  bytes_ += job.size;
  queue_.push_back(std::move(job));
  work_.notify_one();
  return Status::Ok();
}

Status ReadPool::drain() {
  MutexLock hold(mu_);
  while (jobs_ != 0 && !failure_.failed()) room_.wait(mu_);
  return failure_.raise();
}

void ReadPool::run() {
  std::string buf;
  FrameCoder coder;
  for (;;) {
    Job job;
    {
      MutexLock hold(mu_);
      while (!stop_ && queue_.empty()) work_.wait(mu_);
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Status s;
    std::exception_ptr thrown;
    try {
      s = read_one(job, buf, coder);
    } catch (...) {
      thrown = std::current_exception();
    }
    buf.clear();
    {
      MutexLock hold(mu_);
      if (!failure_.failed()) failure_ = {s, thrown};
      --jobs_;
      bytes_ -= job.size;
    }
    room_.notify_all();
  }
}

Status ReadPool::read_chunked(Job& job, std::string& buf, FrameCoder& coder) {
  BatchRow& r = *job.row;
  auto stored = [&](const std::string& hash, bool& found) {
    found = job.blobs->packed_chunk(hash);
    return found ? Status::Ok() : job.chunks->stored(hash, found);
  };
  auto stage = [&](const std::vector<ChunkIn>& chunks, std::string_view raw) {
    return job.blobs->stage_frame(coder, chunks, raw);
  };
  // A failure to stage ends the batch; a failure to read refuses the file alone. Chunks staged
  // by a read that saw the file change are only unreferenced, and gc takes them.
  Status staging;
  std::unique_ptr<ContentPacker> packer;
  std::string digest;
  uint64_t size = 0;
  // A content the pool reads alone spreads over threads of its own.
  const bool pipelined = job.size >= kPipelinedFromBytes;
  PipelinedContent content;
  auto read_piece = [&](char* into, std::size_t room, std::size_t& got) {
    ssize_t n = retry_on_eintr([&] { return ::read(job.fd.get(), into, room); });
    if (n < 0) return Status::IOError(std::strerror(errno), errno);
    got = static_cast<std::size_t>(n);
    size += got;
    return size > job.limit ? Status::InvalidArgument(kLargerThanLimit) : Status::Ok();
  };
  auto stage_with = [&](FrameCoder& own, const std::vector<ChunkIn>& chunks, std::string_view raw) {
    return job.blobs->stage_frame(own, chunks, raw);
  };
  if (!pipelined) buf.resize(kReadPiece);
  Status s = read_settled(job.fd.get(), [&](struct stat& before) {
    if (::fstat(job.fd.get(), &before) != 0) return Status::IOError(std::strerror(errno), errno);
    size = 0;
    if (pipelined) {
      Status read = pipeline_.pack(read_piece, stored, stage_with, content, staging);
      return staging.ok() ? read : staging;
    }
    packer = std::make_unique<ContentPacker>(stored, stage);
    Sha256Stream sha;
    for (;;) {
      std::size_t n = 0;
      Status read = read_piece(buf.data(), buf.size(), n);
      if (!read.ok()) return read;
      if (n == 0) break;
      sha.update(buf.data(), n);
      staging = packer->feed(std::string_view(buf.data(), n));
      if (!staging.ok()) return staging;
    }
    staging = packer->end();
    if (!staging.ok()) return staging;
    digest = sha.hex();
    return Status::Ok();
  });
  if (!staging.ok()) return staging;
  if (!s.ok()) {
    throw_if_exhausted(s.err_no(), r.path);
    r.dropped = true;
    r.refused = refusal_text(s);
    return Status::Ok();
  }
  job.fd = Fd();
  if (pipelined) digest = content.list.digest;
  r.digest = digest;
  r.size = size;
  if (!job.same.empty() && job.same == r.digest) {
    r.dropped = true;
    return Status::Ok();
  }
  if (pipelined) {
    r.chunked = std::make_shared<ContentList>(std::move(content.list));
    return Status::Ok();
  }
  packer->list().digest = r.digest;
  r.chunked = std::make_shared<ContentList>(std::move(packer->list()));
  return Status::Ok();
}

Status ReadPool::read_one(Job& job, std::string& buf, FrameCoder& coder) {
  BatchRow& r = *job.row;
  if (job.size >= kChunkedFromBytes && job.chunks) return read_chunked(job, buf, coder);
  Status s = read_settled_regular(job.fd.get(), job.limit, buf);
  if (!s.ok()) {
    throw_if_exhausted(s.err_no(), r.path);
    r.dropped = true;
    r.refused = refusal_text(s);
    return Status::Ok();
  }
  job.fd = Fd();
  r.digest = sha256_hex(buf);
  r.size = buf.size();
  if (!job.same.empty() && job.same == r.digest) {
    r.dropped = true;
    return Status::Ok();
  }
  return job.blobs->stage(r.digest, buf, r.staged);
}

}  // namespace kestrold
