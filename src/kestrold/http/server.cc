// The HTTP server: the event loop that keeps many connections open at once on one thread and
// answers one request on each, each connection with its own time limits, the number of them
// bounded by the descriptors the process may hold. What needs the index or the store goes to the
// reader threads (http/reader_pool.h); the loop sends their answers as they come, and never
// waits for a reader.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/files.h"
#include "http/http.h"
#include "http/reader_pool.h"

namespace kestrold {
namespace {

using Clock = std::chrono::steady_clock;

// A client gets this long to send its request's head, and again this long to take the whole
// answer, so that a silent or slow client holds only its own connection.
constexpr auto kClientTimeout = std::chrono::seconds(3);
// The request line and the headers are looked at; a client that sends this much without ending
// them is answered from what it sent.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Connections kept open at most, whatever the descriptor limit allows.
constexpr std::size_t kMaxConnections = 512;
// Descriptors left to everything but client connections and readers: standard streams, the
// listener, the event queue, the readers' wake-ups, the signals, the spare descriptor, the index
// the serve command opened with its WAL files, the dashboard page.
constexpr rlim_t kReservedDescriptors = 32;
// Reader threads at most, each with its own connection to the index (and its page cache).
constexpr std::size_t kMaxReaders = 8;
// Descriptors each reader holds: its index with the WAL and its shared memory, a blob it reads.
constexpr rlim_t kDescriptorsPerReader = 4;
// Answers held for clients that read them slowly, in all; beyond it the oldest is given up, so
// that many clients asking for a large page and never reading cannot exhaust memory.
constexpr std::size_t kMaxPendingBytes = 16 << 20;
// How long accepting rests when the system is short of memory or descriptors and nothing can be
// freed at once: a level-triggered listener would otherwise be retried without pause.
constexpr auto kAcceptPause = std::chrono::milliseconds(10);
// Connections accepted per turn of the loop, so that a flood of new ones cannot starve the
// clients already connected.
constexpr int kAcceptBurst = 64;
// Descriptors kept free below the number at which they ran out: the page file and the index's
// files must still open.
constexpr std::size_t kHeadroomAfterShortage = 8;
// Room for a burst of connections arriving between two turns of the loop: a full queue drops the
// client's SYN, which costs it a second before it tries again.
constexpr int kListenBacklog = 128;
constexpr int kMaxEvents = 64;
// The events that are not a connection's; connections are numbered from kSignalId + 1 on.
constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;
constexpr uint64_t kSignalId = 2;

// accept() failures that say nothing about the listening socket itself.
bool transient_accept_error(int e) {
  switch (e) {
    case EINTR:
    case ECONNABORTED:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

// The bytes api_request_path skips between words.
bool is_request_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The protocol version a request line names, the third word after the method and the path;
// empty without one (the oldest form of request, after which no header lines follow).
std::string version_of(const std::string& line) {
  std::istringstream in(line);
  std::string method, path, version;
  in >> method >> path >> version;
  return version;
}

// The answer a reader makes for a connection, abandoned when the connection goes, so that the
// reader stops making it.
class AwaitedAnswer {
 public:
  AwaitedAnswer() = default;
  ~AwaitedAnswer() {
    if (answer_) answer_->abandon();
  }
  AwaitedAnswer(const AwaitedAnswer&) = delete;
  AwaitedAnswer& operator=(const AwaitedAnswer&) = delete;
  void await(std::shared_ptr<Answer> a) { answer_ = std::move(a); }
  Answer* get() const { return answer_.get(); }

 private:
  std::shared_ptr<Answer> answer_;
};

// One client connection: first the request's head is gathered, then the answer is sent.
struct Connection {
  uint64_t id = 0;
  Fd fd;
  sockaddr_storage peer{};  // the client's address
  bool loopback = false;    // the client's address is on the loopback interface
  Clock::time_point deadline;
  std::string request;
  std::size_t scanned = 0;      // bytes of request already looked at for the line's end
  bool line_started = false;    // a byte other than blank space has arrived
  std::size_t line_end = 0;     // just past the request line's line feed, once it has arrived
  bool wants_head = false;      // header lines follow: gathering goes on to the blank line
  std::size_t field_start = 0;  // where the header line being scanned starts
  std::size_t head_end = 0;     // just past the blank line that ends the head, once it has arrived
  std::string answer;           // the bytes of the answer to send next
  std::size_t sent = 0;
  bool made = true;           // nothing follows what answer holds (false while a reader makes more)
  AwaitedAnswer from_reader;  // the reader's answer, when a reader makes it
  uint32_t events = EPOLLIN;  // what the event queue watches for
};

// True once the request line has ended. Blank lines before it are passed over, as HTTP asks
// of servers, so that the line found does not depend on how the bytes were split into packets.
bool request_line_complete(Connection& c) {
  for (; c.scanned < c.request.size(); ++c.scanned) {
    char b = c.request[c.scanned];
    if (!c.line_started) {
      c.line_started = !is_request_space(b);
    } else if (b == '\n') {
      c.line_end = ++c.scanned;
      return true;
    }
  }
  return false;
}

// True once the request is complete enough to answer: at the blank line after its headers, or at
// the end of a request line that names no version.
bool request_complete(Connection& c) {
  if (!c.line_end) {
    if (!request_line_complete(c)) return false;
    c.wants_head = !version_of(c.request.substr(0, c.line_end)).empty();
    if (!c.wants_head) return true;
    c.field_start = c.line_end;
  }
  for (; c.scanned < c.request.size(); ++c.scanned) {
    if (c.request[c.scanned] != '\n') continue;
    std::size_t len = c.scanned - c.field_start;
    if (len == 0 || (len == 1 && c.request[c.field_start] == '\r')) {
      c.head_end = ++c.scanned;
      return true;
    }
    c.field_start = c.scanned + 1;
  }
  return false;
}

// Whether the client's socket belongs to this server's user; looked up only for the routes that
// need it, as it reads the kernel's whole table of sockets.
bool client_is_owner(const Connection& c) {
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(c.fd.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  return api_client_is_owner(c.peer, local);
}

// One reader for each core, from two (one reader would make a slow request every other's wait)
// to kMaxReaders.
std::size_t reader_count() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, kMaxReaders);
}

// How many connections may be open at once under the process's soft descriptor limit, beside
// the readers' descriptors.
std::size_t connection_cap(std::size_t readers) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  const rlim_t reserved = kReservedDescriptors + kDescriptorsPerReader * readers;
  if (rl.rlim_cur <= reserved + 1) return 1;
  return std::min<std::size_t>(kMaxConnections, rl.rlim_cur - reserved);
}

// The event loop. Connections waiting for their request line, connections waiting for a reader
// to make (more of) their answer, and connections being answered are kept in three lists; every
// connection of the first and the last got the same time limit when it entered it, so each is in
// deadline order and its front is the next to expire. Dropping "the oldest idle connection" is
// dropping the front of the first. A connection waits for a reader without a time limit of its
// own: the readers' queue is bounded, and the time a reader takes is the server's, not the
// client's; each stretch of an answer that a reader made after the client had taken all before it
// starts a new time limit.
class Server {
 public:
  Server(ApiAccess access, Fd listener, Fd queue, Fd wake, SignalFd& signals,
         std::vector<Reader> readers)
      : access_(access),
        listener_(std::move(listener)),
        queue_(std::move(queue)),
        wake_(std::move(wake)),
        signals_(signals),
        spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
        cap_(connection_cap(readers.size())),
        pool_(std::move(readers), std::move(access), wake_.get()) {}

  std::size_t readers() const { return pool_.threads(); }

  bool watch_listener() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerId;
    listening_ = ::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, listener_.get(), &ev) == 0;
    return listening_;
  }

  // The readers' wake-ups and the signals that end the server, as events of the queue.
  bool watch_wakes() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeId;
    if (::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return false;
    ev.data.u64 = kSignalId;
    return ::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, signals_.get(), &ev) == 0;
  }

  // Returns when accepting fails for good, or when SIGINT or SIGTERM came.
  void run() {
    epoll_event events[kMaxEvents];
    while (!failed_ && !stopped_) {
      update_listening();
      int n = ::epoll_wait(queue_.get(), events, kMaxEvents, wait_ms());
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n && !stopped_; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kListenerId) {
          accept_some();
          continue;
        }
        if (id == kWakeId) {
          take_news();
          continue;
        }
        if (id == kSignalId) {
          stopped_ = signals_.received();
          continue;
        }
        // A connection closed earlier in this batch has no entry any more: ids are never reused,
        // so a descriptor number reused meanwhile cannot receive another client's event.
        auto it = by_id_.find(id);
        if (it == by_id_.end()) continue;
        switch (it->second.stage) {
          case Stage::kReading:
            read_some(it->second.where);
            break;
          case Stage::kWaiting:
            // Watched for nothing, it can only be the client's reset: nobody to answer.
            drop(it->second.where, Stage::kWaiting);
            break;
          case Stage::kWriting:
            write_some(it->second.where);
            break;
        }
      }
      expire();
    }
  }

 private:
  using List = std::list<Connection>;
  enum class Stage { kReading, kWaiting, kWriting };
  struct Place {
    List::iterator where;
    Stage stage;
  };

  List& list_of(Stage stage) {
    return stage == Stage::kReading ? reading_ : stage == Stage::kWaiting ? waiting_ : writing_;
  }

  std::size_t open_connections() const {
    return reading_.size() + waiting_.size() + writing_.size();
  }

  int wait_ms() const {
    Clock::time_point next = Clock::time_point::max();
    if (!reading_.empty()) next = std::min(next, reading_.front().deadline);
    if (!writing_.empty()) next = std::min(next, writing_.front().deadline);
    if (paused_until_ > Clock::now()) next = std::min(next, paused_until_);
    if (next == Clock::time_point::max()) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 60 * 1000));
  }

  // Accepting stops while resting after a shortage, and while every place is taken by a
  // connection being answered (those end by their own deadline, and the clients wait in the
  // listen queue meanwhile); a full table of idle connections still accepts, dropping the oldest.
  void update_listening() {
    bool want = Clock::now() >= paused_until_ && (open_connections() < cap_ || !reading_.empty());
    if (want == listening_) return;
    if (want) {
      watch_listener();
    } else if (::epoll_ctl(queue_.get(), EPOLL_CTL_DEL, listener_.get(), nullptr) == 0) {
      listening_ = false;
    }
  }

  void accept_some() {
    for (int i = 0; i < kAcceptBurst; ++i) {
      if (open_connections() >= cap_ && reading_.empty()) return;
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      Fd client(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (client.ok()) {
        if (open_connections() >= cap_) drop(reading_.begin(), Stage::kReading);
        add(std::move(client), peer);
        continue;
      }
      int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK) return;
      if (e == EMFILE || e == ENFILE) {
        if (!short_of_descriptors()) return;
        continue;
      }
      if (e == ENOBUFS || e == ENOMEM) {
        paused_until_ = Clock::now() + kAcceptPause;
        return;
      }
      if (!transient_accept_error(e)) {
        failed_ = true;
        return;
      }
    }
  }

  // The descriptors ran out below the cap: the limit was lowered, or descriptors are held
  // elsewhere in the process. From now on fewer connections are kept, leaving room for the page
  // and the index, and the oldest idle ones make way. With none to drop, the spare descriptor
  // takes the waiting connection off the queue and closes it, so that the listener does not stay
  // readable for ever; without even that, accepting rests a moment. True when accepting may go on.
  bool short_of_descriptors() {
    std::size_t open = open_connections();
    cap_ = open > kHeadroomAfterShortage ? open - kHeadroomAfterShortage : 1;
    if (!reading_.empty()) {
      while (!reading_.empty() && open_connections() >= cap_)
        drop(reading_.begin(), Stage::kReading);
      return true;
    }
    if (spare_.ok()) {
      spare_ = Fd();
      { Fd refused(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC)); }
      spare_ = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (spare_.ok()) return false;
    }
    paused_until_ = Clock::now() + kAcceptPause;
    return false;
  }

  void add(Fd fd, const sockaddr_storage& peer) {
    uint64_t id = ++last_id_;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;  // closes it
    Connection& c = reading_.emplace_back();
    c.id = id;
    c.fd = std::move(fd);
    c.peer = peer;
    c.loopback = api_peer_is_loopback(peer);
    c.deadline = Clock::now() + kClientTimeout;
    by_id_[id] = {std::prev(reading_.end()), Stage::kReading};
  }

  // Closes the connection; its descriptor leaves the event queue with it, and a reader making its
  // answer stops. reset: the answer was cut short, which the client is to see as a failure
  // rather than as the end of a shorter answer.
  void drop(List::iterator c, Stage stage, bool reset = false) {
    if (reset) {
      linger l{1, 0};  // closing with a zero linger sends a reset instead of a FIN
      ::setsockopt(c->fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    by_id_.erase(c->id);
    pending_bytes_ -= c->answer.size();
    list_of(stage).erase(c);
  }

  // What the event queue reports for the connection: its reads, its writes, or nothing but its
  // reset while it waits for a reader.
  bool watch(Connection& c, uint32_t events) {
    if (c.events == events) return true;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = c.id;
    if (::epoll_ctl(queue_.get(), EPOLL_CTL_MOD, c.fd.get(), &ev) != 0) return false;
    c.events = events;
    return true;
  }

  // Moves the connection to the end of another list, with a new time limit for its answer.
  void move_to(List::iterator c, Stage from, Stage to) {
    c->deadline = Clock::now() + kClientTimeout;
    list_of(to).splice(list_of(to).end(), list_of(from), c);
    by_id_[c->id].stage = to;
  }

  void read_some(List::iterator c) {
    for (;;) {
      std::size_t room = kMaxRequestBytes - c->request.size();
      ssize_t n = retry_on_eintr([&] { return ::recv(c->fd.get(), read_buf_.data(), room, 0); });
      if (n > 0) {
        c->request.append(read_buf_.data(), static_cast<std::size_t>(n));
        if (request_complete(*c) || c->request.size() >= kMaxRequestBytes) break;
        continue;
      }
      if (n == 0) break;  // the client has said all it will: what arrived is the request
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      drop(c, Stage::kReading);  // reset: there is nobody to answer
      return;
    }
    answer(c);
  }

  // Moves the connection from waiting for its request to being answered: at once when the answer
  // needs neither the index nor the store, otherwise by a reader (503 when too many requests wait
  // for one already).
  void answer(List::iterator c) {
    std::size_t end = c->line_end ? c->line_end : c->request.size();
    const std::string line = c->request.substr(0, end);
    ApiRequest req;
    req.path = api_request_path(line);
    if (c->wants_head) {
      const std::string head = c->request.substr(end);
      req.authorization = api_header(head, "Authorization");
      req.host = api_header(head, "Host");
      req.origin = api_header(head, "Origin");
    }
    // Cut short by the limit, not by the client: a request line or head that went on past it.
    const bool whole = c->wants_head ? c->head_end != 0 : c->line_end != 0;
    req.head_cut = !whole && c->request.size() >= kMaxRequestBytes;
    req.owner = c->loopback && api_private_route(req.path) && client_is_owner(*c);
    std::string().swap(c->request);
    ApiResp r;
    if (!api_answer_at_once(access_, req, r)) {
      auto made = std::make_shared<Answer>(c->id);
      // Chunks are HTTP/1.1's: an older client gets a body of unknown length up to the close.
      if (pool_.submit(made, std::move(req), version_of(line) == "HTTP/1.1")) {
        c->from_reader.await(std::move(made));
        c->made = false;
        if (!watch(*c, 0)) return drop(c, Stage::kReading);
        move_to(c, Stage::kReading, Stage::kWaiting);
        return;
      }
      r = api_json_error(503, "the server is busy: try again in a moment");
      r.headers.push_back({"Retry-After", "1"});
    }
    c->answer = api_format_response(r);
    move_to(c, Stage::kReading, Stage::kWriting);
    pending_bytes_ += c->answer.size();
    drop_oldest_answers(c);
    write_some(c);
  }

  // Answers held for slow readers stay within kMaxPendingBytes: beyond it the oldest are given up,
  // but never c, the one that has just grown.
  void drop_oldest_answers(List::iterator c) {
    while (pending_bytes_ > kMaxPendingBytes && writing_.begin() != c)
      drop(writing_.begin(), Stage::kWriting);
  }

  // The readers have made more of some answers.
  void take_news() {
    uint64_t count;
    retry_on_eintr([&] { return ::read(wake_.get(), &count, sizeof count); });
    for (uint64_t id : pool_.news()) {
      auto it = by_id_.find(id);
      // A connection being sent what was taken before takes the rest once that is sent.
      if (it != by_id_.end() && it->second.stage == Stage::kWaiting)
        take_made(it->second.where, Stage::kWaiting);
    }
  }

  // Takes what the reader made since the last time, for a connection that has sent everything it
  // had: sends it, waits for more, or ends the connection.
  void take_made(List::iterator c, Stage stage) {
    pending_bytes_ -= c->answer.size();
    std::string().swap(c->answer);
    c->sent = 0;
    Answer::Taken t = c->from_reader.get()->take();
    if (t.cut) return drop(c, stage, true);
    if (t.bytes.empty()) {
      if (t.ended) return drop(c, stage);
      if (stage == Stage::kWaiting) return;
      if (!watch(*c, 0)) return drop(c, stage);
      list_of(Stage::kWaiting).splice(waiting_.end(), writing_, c);
      by_id_[c->id].stage = Stage::kWaiting;
      return;
    }
    pending_bytes_ += t.bytes.size();
    c->answer.swap(t.bytes);
    c->made = t.ended;
    if (stage == Stage::kWaiting) move_to(c, Stage::kWaiting, Stage::kWriting);
    drop_oldest_answers(c);
    write_some(c);
  }

  void write_some(List::iterator c) {
    while (c->sent < c->answer.size()) {
      // MSG_NOSIGNAL: a client that has gone is a failed send, not a SIGPIPE for the server.
      ssize_t n = retry_on_eintr([&] {
        return ::send(c->fd.get(), c->answer.data() + c->sent, c->answer.size() - c->sent,
                      MSG_NOSIGNAL);
      });
      if (n > 0) {
        c->sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && watch(*c, EPOLLOUT)) return;
      return drop(c, Stage::kWriting);
    }
    if (c->made) return drop(c, Stage::kWriting);
    take_made(c, Stage::kWriting);
  }

  // A client whose time to send has passed is answered from what it sent (nothing, for a silent
  // one); one whose time to take the answer has passed is let go with what it has.
  void expire() {
    auto now = Clock::now();
    while (!reading_.empty() && reading_.front().deadline <= now) answer(reading_.begin());
    while (!writing_.empty() && writing_.front().deadline <= now)
      drop(writing_.begin(), Stage::kWriting);
  }

  const ApiAccess access_;
  Fd listener_;
  Fd queue_;
  Fd wake_;  // an eventfd the readers write to when they have made something
  SignalFd& signals_;
  Fd spare_;  // given up to accept, and so to refuse, a connection when descriptors run out
  std::size_t cap_;
  // Before the connections: they go first, abandoning the answers the readers make for them, so
  // that no reader still waits for the loop when the pool waits for the readers.
  ReaderPool pool_;
  List reading_, waiting_, writing_;
  std::unordered_map<uint64_t, Place> by_id_;
  uint64_t last_id_ = kSignalId;
  std::size_t pending_bytes_ = 0;  // of the answers held in waiting_ and writing_
  std::vector<char> read_buf_ = std::vector<char>(kMaxRequestBytes);
  Clock::time_point paused_until_{};
  bool listening_ = true;
  bool failed_ = false;
  bool stopped_ = false;
};

// Why the server cannot start.
Status setup_failed(const Config& cfg, const std::string& why) {
  return Status::IOError("cannot listen on " + cfg.host + ":" + std::to_string(cfg.port) + ": " +
                         why);
}

}  // namespace

Status serve_http(const Config& cfg, const ServeReport& report) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, cfg.host.c_str(), &addr.sin_addr) != 1)
    return setup_failed(cfg, "not an IPv4 address in dotted-quad form");
  if (cfg.port < 1 || cfg.port > 65535) return setup_failed(cfg, "not a TCP port (1 to 65535)");
  addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener.ok()) return setup_failed(cfg, std::strerror(errno));
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    if (e == EADDRINUSE) return setup_failed(cfg, "the port is in use by another program");
    if (e == EADDRNOTAVAIL)
      return setup_failed(cfg, cfg.host + " is not an address of this machine");
    return setup_failed(cfg, std::strerror(e));
  }
  if (::listen(listener.get(), kListenBacklog) != 0) return setup_failed(cfg, std::strerror(errno));
  Fd queue(::epoll_create1(EPOLL_CLOEXEC));
  if (!queue.ok()) return setup_failed(cfg, std::strerror(errno));

  // Made now rather than at the first request from elsewhere, so that it can be read before a
  // phone or another machine first asks; without it only loopback clients see paths.
  ApiAccess access;
  Status s = api_token(cfg.config_dir, access.token);
  if (!s.ok() && report.warn) report.warn("no token for clients off loopback: " + s.message());
  access.names = {cfg.host, "localhost"};
  access.names.insert(access.names.end(), cfg.server_names.begin(), cfg.server_names.end());
  // Looked at before anyone can know the server is there, so that what is said is the page of
  // the start.
  const ApiPage page = api_dashboard_page();
  // Blocked before the readers start, so that no thread of theirs takes a signal for the server.
  SignalFd signals;
  if (!signals.status().ok()) return setup_failed(cfg, signals.status().message());
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake.ok()) return setup_failed(cfg, std::strerror(errno));
  std::vector<Reader> readers(reader_count());
  for (Reader& r : readers) {
    r.db = std::make_unique<Db>(cfg.index_path);
    r.locator = db_chunk_locator(*r.db);
    r.store = std::make_unique<Store>(cfg.spool_dir);
    r.store->locate_with(r.locator.get());
  }
  Server server(std::move(access), std::move(listener), std::move(queue), std::move(wake), signals,
                std::move(readers));
  if (server.readers() == 0) return setup_failed(cfg, "cannot start a reader thread");
  if (!server.watch_wakes() || !server.watch_listener())
    return setup_failed(cfg, std::strerror(errno));
  if (report.listening) report.listening(cfg.host, cfg.port);
  if (!page.from_working_directory && report.warn)
    report.warn("serving " + (page.source.empty() ? "the built-in page" : page.source) +
                ", not the working directory's src/kestrold/dashboard.html: " + page.why);
  server.run();
  return Status::Ok();
}

int api_main(const Config& cfg) {
  ServeReport report;
  report.listening = [](const std::string& host, int32_t port) {
    std::printf("serve %s:%d\n", host.c_str(), port);
    std::fflush(stdout);
  };
  return serve_http(cfg, report).ok() ? 0 : 1;
}

}  // namespace kestrold
