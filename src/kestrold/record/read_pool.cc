// The reader threads of a walk: each reads one file whole from the descriptor the walk opened,
// hashes it and stages its blob, while the walk goes on. Files and bytes in flight are bounded,
// so that what the readers hold in memory stays small whatever the tree.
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

}  // namespace

Status ThreadFailure::raise() const {
  if (thrown) std::rethrow_exception(thrown);
  return status;
}

ReadPool::ReadPool(unsigned threads) {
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
      s = read_one(job, buf);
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

Status ReadPool::read_one(Job& job, std::string& buf) {
  BatchRow& r = *job.row;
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
