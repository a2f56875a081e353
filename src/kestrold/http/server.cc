// The HTTP server: the single-threaded event loop that keeps many connections open at once and
// answers one request on each, each connection with its own time limits, the number of them
// bounded by the descriptors the process may hold.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <unordered_map>

#include "base/fd.h"
#include "base/files.h"
#include "http/http.h"

namespace kestrold {
namespace {

using Clock = std::chrono::steady_clock;

// A client gets this long to send its request line (and, for the routes that read them, its
// headers), and again this long to take the whole answer, so that a silent or slow client holds
// only its own connection.
constexpr auto kClientTimeout = std::chrono::seconds(3);
// The request line, and the headers of the routes that read them, are looked at; a client that
// sends this much without ending them is answered from what it sent.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// Connections kept open at most, whatever the descriptor limit allows.
constexpr std::size_t kMaxConnections = 512;
// Descriptors left to everything but client connections: standard streams, the listener, the
// event queue, the spare descriptor, the index with its journal or WAL files, the dashboard page.
constexpr rlim_t kReservedDescriptors = 32;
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
constexpr uint64_t kListenerId = 0;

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

// One client connection: first the request line (and for some routes the headers) is gathered,
// then the answer is sent.
struct Connection {
  uint64_t id = 0;
  Fd fd;
  bool loopback = false;  // the client's address is on the loopback interface
  Clock::time_point deadline;
  std::string request;
  std::size_t scanned = 0;      // bytes of request already looked at for the line's end
  bool line_started = false;    // a byte other than blank space has arrived
  std::size_t line_end = 0;     // just past the request line's line feed, once it has arrived
  bool wants_head = false;      // the route reads headers: gathering goes on to the blank line
  std::size_t field_start = 0;  // where the header line being scanned starts
  std::size_t head_end = 0;     // just past the blank line that ends the head, once it has arrived
  std::string answer;
  std::size_t sent = 0;
  bool waiting_to_write = false;  // registered for EPOLLOUT
  // A streamed body: the reader, and the piece it gave last, sent only once the next one (or the
  // end, with the whole digest matched) has come.
  std::unique_ptr<BlobReader> body;
  std::string held;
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

// True once the request is complete enough to answer: at the end of its request line, or for a
// route that reads headers, at the blank line after them.
bool request_complete(Connection& c) {
  if (!c.line_end) {
    if (!request_line_complete(c)) return false;
    c.wants_head = api_private_route(api_request_path(c.request.substr(0, c.line_end)));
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

// How many connections may be open at once under the process's soft descriptor limit.
std::size_t connection_cap() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  if (rl.rlim_cur <= kReservedDescriptors + 1) return 1;
  return std::min<std::size_t>(kMaxConnections, rl.rlim_cur - kReservedDescriptors);
}

// The event loop. Connections waiting for their request line and connections being answered
// are kept in two lists; every connection of a list got the same time limit when it entered
// it, so each list is in deadline order and its front is the next to expire. Dropping "the
// oldest idle connection" is dropping the front of the first.
class Server {
 public:
  Server(Db& db, Store& store, ApiAccess access, Fd listener, Fd queue)
      : db_(db),
        store_(store),
        access_(std::move(access)),
        listener_(std::move(listener)),
        queue_(std::move(queue)),
        spare_(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
        cap_(connection_cap()) {}

  bool watch_listener() {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kListenerId;
    listening_ = ::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, listener_.get(), &ev) == 0;
    return listening_;
  }

  // Returns when accepting fails for good.
  void run() {
    epoll_event events[kMaxEvents];
    while (!failed_) {
      update_listening();
      int n = ::epoll_wait(queue_.get(), events, kMaxEvents, wait_ms());
      if (n < 0 && errno != EINTR) return;
      for (int i = 0; i < n; ++i) {
        if (events[i].data.u64 == kListenerId) {
          accept_some();
          continue;
        }
        // A connection closed earlier in this batch has no entry any more: ids are never reused,
        // so a descriptor number reused meanwhile cannot receive another client's event.
        auto it = by_id_.find(events[i].data.u64);
        if (it == by_id_.end()) continue;
        if (it->second.answering)
          write_some(it->second.where);
        else
          read_some(it->second.where);
      }
      expire();
    }
  }

 private:
  using List = std::list<Connection>;
  struct Place {
    List::iterator where;
    bool answering;
  };

  std::size_t open_connections() const { return reading_.size() + writing_.size(); }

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
        if (open_connections() >= cap_) drop(reading_.begin(), false);
        add(std::move(client), api_peer_is_loopback(peer));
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
      while (!reading_.empty() && open_connections() >= cap_) drop(reading_.begin(), false);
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

  void add(Fd fd, bool loopback) {
    uint64_t id = ++last_id_;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(queue_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0) return;  // closes it
    Connection& c = reading_.emplace_back();
    c.id = id;
    c.fd = std::move(fd);
    c.loopback = loopback;
    c.deadline = Clock::now() + kClientTimeout;
    by_id_[id] = {std::prev(reading_.end()), false};
  }

  // Closes the connection; its descriptor leaves the event queue with it.
  void drop(List::iterator c, bool answering) {
    by_id_.erase(c->id);
    pending_bytes_ -= c->answer.size();
    (answering ? writing_ : reading_).erase(c);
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
      drop(c, false);  // reset: there is nobody to answer
      return;
    }
    answer(c);
  }

  // Moves the connection from waiting to being answered, with a new deadline for the answer.
  void answer(List::iterator c) {
    std::size_t end = c->line_end ? c->line_end : c->request.size();
    ApiRequest req;
    req.path = api_request_path(c->request.substr(0, end));
    req.loopback = c->loopback;
    if (c->wants_head) req.authorization = api_header(c->request.substr(end), "Authorization");
    ApiResp resp = api_build_response(db_, store_, access_, req);
    c->answer = api_format_response(resp);
    if (!resp.stream_digest.empty()) {
      c->body = std::make_unique<BlobReader>();
      std::string_view first;
      Status s = store_.open(resp.stream_digest, *c->body);
      if (s.ok()) s = c->body->next(first);
      // Gone since the answer was chosen (collected meanwhile): the answer is cut short.
      if (!s.ok()) c->body.reset();
      c->held.assign(first);
    }
    std::string().swap(c->request);
    c->deadline = Clock::now() + kClientTimeout;
    writing_.splice(writing_.end(), reading_, c);
    by_id_[c->id].answering = true;
    pending_bytes_ += c->answer.size();
    while (pending_bytes_ > kMaxPendingBytes && writing_.begin() != c) drop(writing_.begin(), true);
    write_some(c);
  }

  // The next piece of a streamed body into the answer, once the piece after it has come; false
  // when the body has ended, or when it failed (then the answer stops short of its length).
  bool refill(List::iterator c) {
    if (!c->body || c->held.empty()) return false;
    std::string_view next;
    Status s = c->body->next(next);
    if (!s.ok()) {
      c->body.reset();
      c->held.clear();
      return false;
    }
    pending_bytes_ -= c->answer.size();
    c->answer.swap(c->held);
    c->held.assign(next);
    if (next.empty()) c->body.reset();
    c->sent = 0;
    pending_bytes_ += c->answer.size();
    // A client taking the body gets its time again with every piece; the list stays in deadline
    // order.
    c->deadline = Clock::now() + kClientTimeout;
    writing_.splice(writing_.end(), writing_, c);
    return true;
  }

  void write_some(List::iterator c) {
    while (c->sent < c->answer.size() || refill(c)) {
      // MSG_NOSIGNAL: a client that has gone is a failed send, not a SIGPIPE for the server.
      ssize_t n = retry_on_eintr([&] {
        return ::send(c->fd.get(), c->answer.data() + c->sent, c->answer.size() - c->sent,
                      MSG_NOSIGNAL);
      });
      if (n > 0) {
        c->sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!c->waiting_to_write) {
          epoll_event ev{};
          ev.events = EPOLLOUT;
          ev.data.u64 = c->id;
          if (::epoll_ctl(queue_.get(), EPOLL_CTL_MOD, c->fd.get(), &ev) != 0) break;
          c->waiting_to_write = true;
        }
        return;
      }
      break;
    }
    drop(c, true);
  }

  // A client whose time to send has passed is answered from what it sent (nothing, for a silent
  // one); one whose time to take the answer has passed is let go with what it has.
  void expire() {
    auto now = Clock::now();
    while (!reading_.empty() && reading_.front().deadline <= now) answer(reading_.begin());
    while (!writing_.empty() && writing_.front().deadline <= now) drop(writing_.begin(), true);
  }

  Db& db_;
  Store& store_;
  const ApiAccess access_;
  Fd listener_;
  Fd queue_;
  Fd spare_;  // given up to accept, and so to refuse, a connection when descriptors run out
  std::size_t cap_;
  List reading_, writing_;
  std::unordered_map<uint64_t, Place> by_id_;
  uint64_t last_id_ = kListenerId;
  std::size_t pending_bytes_ = 0;  // of the answers held in writing_
  std::vector<char> read_buf_ = std::vector<char>(kMaxRequestBytes);
  Clock::time_point paused_until_{};
  bool listening_ = true;
  bool failed_ = false;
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
  if (report.listening) report.listening(cfg.host, cfg.port);
  Db db(cfg.index_path);
  std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
  Store store(cfg.spool_dir);
  store.locate_with(locator.get());
  Server server(db, store, std::move(access), std::move(listener), std::move(queue));
  if (server.watch_listener()) server.run();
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
