// Condition variables over Mutex, and spreading work over threads: see threads.h.
#include "base/threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace kestrold {

// Waits on a caller's Mutex and runs work on other threads. Both CondVar waits adopt the lock the
// caller already holds and give it back still held. for_each_index lets its threads draw indices
// from one shared counter and keeps the first failure, while Beside runs a single task.
void CondVar::wait(Mutex& mu) {
  std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
  cv_.wait(lock);
  lock.release();  // still held: the caller's
}

bool CondVar::wait_for(Mutex& mu, std::chrono::steady_clock::duration d) {
  std::unique_lock<std::mutex> lock(mu.native(), std::adopt_lock);
  const bool notified = cv_.wait_for(lock, d) == std::cv_status::no_timeout;
  // Without this the destructor of lock would unlock a mutex the caller still counts as held.
  lock.release();
  return notified;
}

Status for_each_index(std::size_t n, std::size_t parallel_from,
                      const std::function<Status(std::size_t)>& work, unsigned max_threads) {
  // hardware_concurrency() may return 0, which also ends in the serial loop.
  const unsigned threads =
      n < parallel_from ? 1 : std::min(max_threads, std::thread::hardware_concurrency());
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) {
      Status s = work(i);
      if (!s.ok()) return s;
    }
    return Status::Ok();
  }
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  Mutex first_mu;
  std::exception_ptr first_exception;
  Status first_status;
  auto fail = [&](const Status& s, std::exception_ptr e) {
    MutexLock hold(first_mu);
    if (failed.exchange(true)) return;
    first_status = s;
    first_exception = e;
  };
  auto run = [&] {
    // The atomic increment gives each index to one thread; items already begun when failed is set
    // still run to their end.
    for (std::size_t i; !failed.load() && (i = next++) < n;) {
      try {
        Status s = work(i);
        if (!s.ok()) fail(s, nullptr);
      } catch (...) {
        fail(Status::Ok(), std::current_exception());
      }
    }
  };
  std::vector<std::thread> pool;
  // Counts from 1 because the caller works too: 4 threads means 3 started here.
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(run);
  run();
  for (std::thread& t : pool) t.join();
  if (first_exception) std::rethrow_exception(first_exception);
  return first_status;
}

Beside::Beside(const std::function<Status()>& work) {
  try {
    future_ = std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    done_ = work();
  }
}

Beside::~Beside() {
  if (future_.valid()) future_.wait();
}

Status Beside::wait() {
  // get() empties the future, so a later call returns the Status kept in done_.
  if (future_.valid()) done_ = future_.get();
  return done_;
}

}  // namespace kestrold
