// Threads and the locks between them, stated so that Clang's -Wthread-safety checks them: a
// Mutex that is a capability, a scoped lock, a condition variable that waits on the Mutex, and
// two ways of spreading work over threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <mutex>

#include "base/status.h"

#if defined(__clang__)
#define KESTROLD_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KESTROLD_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KESTROLD_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KESTROLD_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KESTROLD_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KESTROLD_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KESTROLD_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KESTROLD_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) KESTROLD_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KESTROLD_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KESTROLD_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kestrold {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; unlock() and lock() let go of it and take it
// again in between.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// Waits on a Mutex the caller holds; spurious wake-ups happen, so every wait sits in a loop over
// its condition.
class CondVar {
 public:
  void wait(Mutex& mu) REQUIRES(mu);
  // False when the time passed without a notification.
  bool wait_for(Mutex& mu, std::chrono::steady_clock::duration d) REQUIRES(mu);
  void notify_one() { cv_.notify_one(); }
  void notify_all() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

// Calls work(i) for every i below n: on the caller's thread alone below parallel_from, on up to
// max_threads threads from there. The first failure (a Status or an exception) stops the
// handing out of further indices; once every thread has stopped, the exception is rethrown, or
// the Status returned.
Status for_each_index(std::size_t n, std::size_t parallel_from,
                      const std::function<Status(std::size_t)>& work, unsigned max_threads = 4);

// Work started on a thread of its own beside the caller, or done at once on the caller's thread
// when no thread is to be had. wait() gives its Status (rethrowing what it threw); destruction
// waits too, so nothing the work uses may go before it.
class Beside {
 public:
  explicit Beside(const std::function<Status()>& work);
  ~Beside();
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  Status wait();

 private:
  std::future<Status> future_;
  Status done_;
};

}  // namespace kestrold
