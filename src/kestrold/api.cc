// HTTP interface: routes and bodies, response framing, and the single-threaded server loop that
// answers one request per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <sstream>

#include "kestrold.h"

namespace kestrold {
namespace {

// A client that sends nothing, or never reads, is dropped after this long, so that one
// connection cannot hold the single-threaded server.
constexpr int kClientTimeoutSeconds = 3;

// Read anew on every request, so that an edit shows at once. Anything but a readable regular
// file (a FIFO would block the whole server) gets the built-in page.
std::string dashboard_page() {
  std::string page, err;
  if (!read_regular_file("src/kestrold/dashboard.html", UINT64_MAX, page, err))
    return "<html><body><h1>kestrold</h1></body></html>";
  return page;
}

int64_t stat_or_zero(const std::map<std::string, int64_t>& stats, const char* key) {
  auto it = stats.find(key);
  return it == stats.end() ? 0 : it->second;
}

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

void set_timeout(int fd, int option, std::chrono::microseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000000),
             static_cast<suseconds_t>(t.count() % 1000000)};
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

void serve_one(Db& db, int client) {
  using namespace std::chrono;
  set_timeout(client, SO_RCVTIMEO, seconds(kClientTimeoutSeconds));
  static char buf[65536];
  ssize_t n = ::recv(client, buf, sizeof buf - 1, 0);
  std::string path = n > 0 ? api_request_path(std::string(buf, static_cast<std::size_t>(n))) : "";
  std::string out = api_format_response(api_build_response(db, path));
  // The limit holds for the whole answer, not for each send: a client reading a trickle would
  // otherwise hold the server for as long as it likes.
  auto deadline = steady_clock::now() + seconds(kClientTimeoutSeconds);
  std::size_t sent = 0;
  while (sent < out.size()) {
    auto left = duration_cast<microseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    set_timeout(client, SO_SNDTIMEO, left);
    // MSG_NOSIGNAL: a client that has gone is a failed send, not a SIGPIPE for the server.
    ssize_t w = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    sent += static_cast<std::size_t>(w);
  }
}

}  // namespace

std::string api_request_path(const std::string& request) {
  std::istringstream in(request);
  std::string method, path;
  in >> method >> path;
  return path;
}

ApiResp api_build_response(Db& db, const std::string& path) {
  ApiResp r;
  if (path == "/" || path == "/dashboard") {
    r.content_type = "text/html";
    r.body = dashboard_page();
  } else if (path == "/api/health") {
    r.body = "{\"ok\":true}";
  } else if (path == "/api/stats") {
    auto s = collect_stats(db);
    r.body = "{\"versions\":" + std::to_string(stat_or_zero(s, "versions")) +
             ",\"blobs\":" + std::to_string(stat_or_zero(s, "blobs")) + "}";
  } else if (path == "/api/blobs") {
    r.body = "{\"blobs\":" + std::to_string(stat_or_zero(collect_stats(db), "blobs")) + "}";
  } else if (path == "/api/versions") {
    std::string body = "[";
    bool first = true;
    for (auto& row : db.query("SELECT id,digest FROM versions ORDER BY id DESC LIMIT 100;")) {
      if (!first) body += ",";
      first = false;
      body += "{\"id\":" + row["id"] + ",\"digest\":\"" + row["digest"] + "\"}";
    }
    r.body = body + "]";
  } else {
    r.status = 404;
    r.body = "{\"error\":\"not found\"}";
  }
  return r;
}

std::string api_format_response(const ApiResp& r) {
  std::string out =
      "HTTP/1.1 " + std::to_string(r.status) + (r.status == 200 ? " OK" : " Not Found") +
      "\r\nContent-Type: " + r.content_type +
      "\r\nContent-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

int api_main(const Config& cfg) {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.ok()) return 1;
  int one = 1;
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
  addr.sin_addr.s_addr = inet_addr(cfg.host.c_str());
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 1;
  if (::listen(listener.get(), 16) != 0) return 1;
  std::printf("serve %s:%d\n", cfg.host.c_str(), cfg.port);
  std::fflush(stdout);

  Db db(cfg.index_path);
  // Counting versions walks the whole table; with its pages kept between requests (SQLite keeps
  // them while no other process writes) a count costs a tenth of a millisecond, not milliseconds.
  db.exec("PRAGMA cache_size=-65536;");
  Store store(cfg.spool_dir);
  for (;;) {
    Fd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.ok()) {
      if (!transient_accept_error(errno)) return 0;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        timespec pause{0, 10 * 1000 * 1000};  // let descriptors or memory come back
        nanosleep(&pause, nullptr);
      }
      continue;
    }
    serve_one(db, client.get());
  }
}

}  // namespace kestrold
