// Inside the http module only: the server's reader threads, which answer every request that reads
// the index or the store, each thread with a connection to the index of its own, and the answers
// they hand the loop piece by piece as they make them. No other module includes this header.
//
// Invariants: the loop never waits for a reader. It takes a reader's lock only for moments (to
// queue a request, to take the bytes made), and no lock is ever held while another is taken. At
// most kMaxQueuedRequests wait for a reader, and a reader holds at most kAnswerBufferBytes made
// and not yet taken by the loop (it waits for the loop beyond that), so that the memory of the
// answers in the making is bounded whatever the clients do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/threads.h"
#include "http/http.h"

namespace kestrold {

// Requests that may wait for a reader; beyond them a request is answered 503 at once.
constexpr std::size_t kMaxQueuedRequests = 64;
// Bytes an answer's reader may have made that the loop has not taken yet.
constexpr std::size_t kAnswerBufferBytes = 256 << 10;
// An answer whose body stays within this many bytes is held until it is whole and sent with its
// Content-Length, exactly as a whole answer; a longer one is sent as it is made.
constexpr std::size_t kWholeAnswerBytes = 256 << 10;

// One answer in the making, shared by the reader that makes it and the loop that sends it.
class Answer {
 public:
  // How a piece handed over leaves the answer.
  enum class Mark { kMore, kEnd, kCut };
  // What the loop takes: the bytes made since it last took, and whether more will come.
  struct Taken {
    std::string bytes;
    bool ended = false;  // nothing more will come
    bool cut = false;    // the answer could not be finished: it is to be cut short
  };

  explicit Answer(uint64_t id) : id_(id) {}
  Answer(const Answer&) = delete;
  Answer& operator=(const Answer&) = delete;
  uint64_t id() const { return id_; }

  // For the reader: adds bytes, waiting while kAnswerBufferBytes or more are not taken yet. False,
  // adding nothing, once the loop has given the client up. announce: the loop is to be told,
  // as it was not since it last took.
  bool put(std::string bytes, Mark mark, bool& announce) EXCLUDES(mu_);
  bool abandoned() EXCLUDES(mu_);

  // For the loop: everything made so far; the next bytes made are announced again.
  Taken take() EXCLUDES(mu_);
  // Nobody wants the answer any more: a reader waiting to add stops, and nothing more is made.
  void abandon() EXCLUDES(mu_);

 private:
  const uint64_t id_;
  Mutex mu_;
  CondVar room_;  // the loop took bytes, or gave the client up
  std::string made_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  bool cut_ GUARDED_BY(mu_) = false;
  bool abandoned_ GUARDED_BY(mu_) = false;
  bool announced_ GUARDED_BY(mu_) = false;
};

// What a reader thread owns: its own connection to the index, and a store to read blobs from.
struct Reader {
  std::unique_ptr<Db> db;
  std::unique_ptr<ChunkLocator> locator;  // the db's, for the store's packed contents
  std::unique_ptr<Store> store;
};

// The reader threads and the queue of requests waiting for them.
class ReaderPool {
 public:
  // A thread for each reader, as many as can be started (threads() says how many). A reader that
  // has made something writes to wake_fd, an eventfd the loop watches, then news() names it.
  ReaderPool(std::vector<Reader> readers, ApiAccess access, int wake_fd);
  // Drops the requests still queued and waits for the readers; one making an answer that was
  // abandoned stops at its next piece.
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  std::size_t threads() const { return threads_.size(); }

  // Queues a request for the next free reader, which writes its answer into `answer`; chunked:
  // the client takes a body of unknown length in chunks (it spoke HTTP/1.1). False when
  // kMaxQueuedRequests are waiting already.
  bool submit(std::shared_ptr<Answer> answer, ApiRequest request, bool chunked) EXCLUDES(mu_);
  // The ids of the answers announced since the last call.
  std::vector<uint64_t> news() EXCLUDES(mu_);
  // Called by a reader's writer: the answer has bytes the loop has not been told of.
  void announce(uint64_t id) EXCLUDES(mu_);

 private:
  struct Job {
    std::shared_ptr<Answer> answer;
    ApiRequest request;
    bool chunked = false;
  };
  void run(Reader& reader) EXCLUDES(mu_);

  const ApiAccess access_;
  const int wake_fd_;
  std::vector<Reader> readers_;
  Mutex mu_;
  CondVar work_;
  std::deque<Job> queue_ GUARDED_BY(mu_);
  std::vector<uint64_t> news_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> threads_;  // last: started once everything they use is built
};

}  // namespace kestrold
