// The server's reader threads: each takes the next queued request, answers it through its own
// connection to the index with api_write_response, and hands the bytes to the loop as they are
// made. An answer is held whole up to kWholeAnswerBytes, so that a short one goes out exactly as
// a whole answer would; a longer one goes out with its Content-Length when known (a blob), in
// chunks otherwise (or, to a client that did not speak HTTP/1.1, up to the close), and a failure
// after part of it went out cuts it short instead of ending it as if it were whole.
#include "http/reader_pool.h"

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "base/fd.h"

namespace kestrold {
namespace {

// Bytes a reader gathers before it hands them over, once the head has gone out.
constexpr std::size_t kPieceBytes = 64 << 10;

// The writer a reader makes an answer with.
class AnswerWriter : public ApiWriter {
 public:
  // gathered: where the body gathers, kept by the reader from one answer to the next so that its
  // memory is not given back and faulted in again for each.
  AnswerWriter(ReaderPool& pool, Answer& answer, bool chunked_ok, std::string& gathered)
      : pool_(pool), answer_(answer), chunked_ok_(chunked_ok), gathered_(gathered) {
    gathered_.clear();
  }

  void head(const ApiResp& r, int64_t length) override {
    head_.status = r.status;
    head_.content_type = r.content_type;
    head_.headers = r.headers;
    length_ = length;
  }

  bool body(std::string_view piece) override {
    if (gone_ || done_) return !gone_;
    gathered_.append(piece);
    if (!started_) {
      if (gathered_.size() <= kWholeAnswerBytes) return true;
      started_ = true;
      chunked_ = length_ < 0 && chunked_ok_;
      return hand_over(api_format_head(head_, length_, chunked_), Answer::Mark::kMore);
    }
    return gathered_.size() < kPieceBytes || hand_over("", Answer::Mark::kMore);
  }

  void end() override {
    if (gone_ || done_) return;
    done_ = true;
    if (!started_) {
      std::string whole = api_format_head(head_, static_cast<int64_t>(gathered_.size()), false);
      whole.reserve(whole.size() + gathered_.size());
      whole += gathered_;
      hand(std::move(whole), Answer::Mark::kEnd);
      return;
    }
    // A body shorter or longer than the length it announced would not be the answer.
    if (length_ >= 0 && handed_ + gathered_.size() != static_cast<uint64_t>(length_)) {
      hand("", Answer::Mark::kCut);
      return;
    }
    hand_over("", Answer::Mark::kEnd);
  }

  void fail(const ApiResp& instead) override {
    if (gone_ || done_) return;
    done_ = true;
    if (!started_)
      hand(api_format_response(instead), Answer::Mark::kEnd);
    else
      hand("", Answer::Mark::kCut);
  }

  // end() or fail() was called, or the client has gone.
  bool finished() const { return done_ || gone_; }

 private:
  // Hands over `prefix`, then what was gathered, framed as a chunk when chunked.
  bool hand_over(std::string prefix, Answer::Mark mark) {
    std::string out = std::move(prefix);
    if (!gathered_.empty()) {
      if (chunked_) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", gathered_.size());
        out += size;
        out += gathered_;
        out += "\r\n";
      } else {
        out += gathered_;
      }
      handed_ += gathered_.size();
      gathered_.clear();
    }
    if (mark == Answer::Mark::kEnd && chunked_) out += "0\r\n\r\n";
    return hand(std::move(out), mark);
  }

  bool hand(std::string bytes, Answer::Mark mark) {
    bool announce = false;
    const bool taken = answer_.put(std::move(bytes), mark, announce);
    if (announce) pool_.announce(answer_.id());
    if (!taken) gone_ = true;
    return taken;
  }

  ReaderPool& pool_;
  Answer& answer_;
  const bool chunked_ok_;
  ApiResp head_;
  int64_t length_ = -1;
  std::string& gathered_;  // made and not handed over yet
  uint64_t handed_ = 0;    // bytes of the body handed over
  bool started_ = false;   // the head has been handed over
  bool chunked_ = false;
  bool done_ = false;
  bool gone_ = false;
};

}  // namespace

bool Answer::put(std::string bytes, Mark mark, bool& announce) {
  MutexLock hold(mu_);
  while (!abandoned_ && made_.size() >= kAnswerBufferBytes) room_.wait(mu_);
  announce = false;
  if (abandoned_) return false;
  if (made_.empty())
    made_.swap(bytes);
  else
    made_ += bytes;
  if (mark == Mark::kEnd) ended_ = true;
  if (mark == Mark::kCut) cut_ = true;
  announce = !announced_;
  announced_ = true;
  return true;
}

bool Answer::abandoned() {
  MutexLock hold(mu_);
  return abandoned_;
}

Answer::Taken Answer::take() {
  Taken t;
  {
    MutexLock hold(mu_);
    t.bytes.swap(made_);
    t.ended = ended_;
    t.cut = cut_;
    announced_ = false;
  }
  room_.notify_one();
  return t;
}

void Answer::abandon() {
  {
    MutexLock hold(mu_);
    abandoned_ = true;
    std::string().swap(made_);
  }
  room_.notify_one();
}

ReaderPool::ReaderPool(std::vector<Reader> readers, ApiAccess access, int wake_fd)
    : access_(std::move(access)), wake_fd_(wake_fd), readers_(std::move(readers)) {
  for (Reader& r : readers_) {
    try {
      threads_.emplace_back([this, &r] { run(r); });
    } catch (const std::system_error&) {
      break;  // serves with the readers it has
    }
  }
}

ReaderPool::~ReaderPool() {
  {
    MutexLock hold(mu_);
    stop_ = true;
    queue_.clear();
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool ReaderPool::submit(std::shared_ptr<Answer> answer, ApiRequest request, bool chunked) {
  {
    MutexLock hold(mu_);
    if (queue_.size() >= kMaxQueuedRequests) return false;
    queue_.push_back({std::move(answer), std::move(request), chunked});
  }
  work_.notify_one();
  return true;
}

std::vector<uint64_t> ReaderPool::news() {
  std::vector<uint64_t> out;
  MutexLock hold(mu_);
  out.swap(news_);
  return out;
}

void ReaderPool::announce(uint64_t id) {
  {
    MutexLock hold(mu_);
    news_.push_back(id);
  }
  const uint64_t one = 1;
  // The loop reads the eventfd's counter to zero at each turn, so it never nears the 2^64 - 1 at
  // which a write would fail for want of room.
  retry_on_eintr([&] { return ::write(wake_fd_, &one, sizeof one); });
}

void ReaderPool::run(Reader& reader) {
  std::string gathered;
  for (;;) {
    Job job;
    {
      MutexLock hold(mu_);
      while (!stop_ && queue_.empty()) work_.wait(mu_);
      if (stop_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    if (job.answer->abandoned()) continue;  // the client went while the request waited
    AnswerWriter out(*this, *job.answer, job.chunked, gathered);
    try {
      api_write_response(*reader.db, *reader.store, access_, job.request, out);
    } catch (const std::exception& e) {
      // Out of memory or descriptors: this answer fails, the server goes on.
      out.fail(api_json_error(500, e.what()));
    }
    if (!out.finished()) out.fail(api_json_error(500, "the answer was left unfinished"));
  }
}

}  // namespace kestrold
