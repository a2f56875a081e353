// `kestrold serve` against hostile clients on loopback: bulk connection resets, silent clients,
// 1 MiB of headers, clients that never read, and a flood of parallel requests.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

using namespace kestrold;
using namespace kestrold::testing;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The most a client may hold the server for: the server promises a few seconds, at most 5.
constexpr int kMaxClientLimitSeconds = 5;
// ... and at least this long, so that a slow client on a loaded machine still gets its chance.
constexpr double kMinClientLimitSeconds = 2.5;
// Beyond that limit: the server's own work for one client, on a loaded machine.
constexpr int kSlackSeconds = 3;
// How long a request may wait however many other clients are connected: the server's target is
// 50 ms, this leaves room for a loaded machine under sanitizers.
constexpr double kPromptSeconds = 1.0;
// The server keeps up to 64 MiB of SQLite pages, but this index is a few pages: anything near the
// margin is memory held per connection or per request.
constexpr long kMaxGrowthKib = 64 * 1024;

std::string json(const std::string& body) { return http_response(200, "application/json", body); }
const std::string kNotFound = http_response(404, "application/json", "{\"error\":\"not found\"}");
const std::string kHealth = json("{\"ok\":true}");

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// One well-behaved client: asks and reads the whole answer, which must end with the server's close.
std::string ask(int port, const std::string& path) {
  Fd s = connect_to(port, 30);
  if (!s.ok()) return "<connect failed>";
  if (!send_all(s.get(), get_request(path))) return "<send failed>";
  Received r = receive_all(s.get());
  return r.end == StreamEnd::kEof ? r.data : r.data + "<not closed by the server>";
}

// A field of /proc/<pid>/status in kB; -1 when it cannot be read.
long status_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  return -1;
}

long open_fds(pid_t pid) {
  std::error_code ec;
  long n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return ec ? -1 : n;
}

// The server in a fresh home holding 150 versions, run from a directory holding a copy of the
// real dashboard page, warmed up with one request of every route before anything hostile starts.
class HostileHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string versions = "[";
    {
      Db db(home / "data/index.sqlite");
      db.exec("PRAGMA synchronous=OFF;");  // only this setup's commits: saves 150 flushes
      Store store(home / "data/spool");
      std::vector<std::string> rows;
      for (int i = 0; i < 150; ++i) {
        std::string content = "content " + std::to_string(i % 90) + "\n";
        int64_t id = ingest_bytes(db, store, "/r/f" + std::to_string(i), content, "manual");
        ASSERT_GT(id, 0);
        rows.push_back("{\"id\":" + std::to_string(id) + ",\"digest\":\"" + sha256_hex(content) +
                       "\"}");
      }
      for (int i = 149; i >= 50; --i) versions += rows[i] + (i == 50 ? "]" : ",");
    }
    page = read_file(source_dir() + "/src/kestrold/dashboard.html");
    ASSERT_FALSE(page.empty());
    write_file(site / "src/kestrold/dashboard.html", page);
    routes = {
        {"/", http_response(200, "text/html", page)},
        {"/dashboard", http_response(200, "text/html", page)},
        {"/api/health", kHealth},
        {"/api/stats", json("{\"versions\":150,\"blobs\":90}")},
        {"/api/blobs", json("{\"blobs\":90}")},
        {"/api/versions", json(versions)},
        {"/api/versions/", kNotFound},
    };
    ASSERT_NO_FATAL_FAILURE(start());
  }

  void TearDown() override { serve.stop(); }

  // Starts the server (under a soft descriptor limit when one is given), asks every route once
  // and takes the baseline the scenarios are compared with.
  void start(std::optional<rlim_t> open_files_limit = std::nullopt) {
    serve.stop();
    RunOptions opt;
    opt.home = home.path();
    opt.cwd = site.path();
    opt.open_files_limit = open_files_limit;
    // AddressSanitizer holds up to 256 MiB of freed memory back from reuse, which would read as
    // growth here; a small quarantine still catches a use after a recent free.
    const char* asan = std::getenv("ASAN_OPTIONS");
    opt.env["ASAN_OPTIONS"] =
        (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=8";
    ASSERT_NO_FATAL_FAILURE(serve.start(opt));
    for (const auto& r : routes) ASSERT_EQ(ask(serve.port, r.path), r.response) << r.path;
    baseline_rss = status_kib(serve.pid, "VmRSS");
    baseline_fds = open_fds(serve.pid);
    ASSERT_GT(baseline_rss, 0);
    ASSERT_GT(baseline_fds, 0);
  }

  // What every hostile scenario ends with: the server runs, answers every route exactly, and
  // holds neither memory nor descriptors for the clients it has dropped.
  void expect_still_serving() {
    ASSERT_TRUE(serve.alive()) << "the server has exited";
    for (const auto& r : routes) EXPECT_EQ(ask(serve.port, r.path), r.response) << r.path;
    long rss = status_kib(serve.pid, "VmRSS");
    ASSERT_GT(rss, 0);
    EXPECT_LT(rss - baseline_rss, kMaxGrowthKib)
        << "VmRSS went from " << baseline_rss << " kB to " << rss << " kB";
    EXPECT_LE(open_fds(serve.pid), baseline_fds + kept_fds) << "descriptors left open";
  }

  // Serves a page larger than any socket buffer; returns the answer to "/" with it.
  std::string use_large_page() {
    std::string large(6 << 20, 'x');
    for (std::size_t i = 0; i < large.size(); i += 997) large[i] = '\n';
    write_file(site / "src/kestrold/dashboard.html", large);
    return http_response(200, "text/html", large);
  }

  const std::string& response_for(const std::string& path) const {
    for (const auto& r : routes)
      if (r.path == path) return r.response;
    return kNotFound;
  }

  struct Route {
    std::string path, response;
  };

  TempDir home;
  TempDir site;
  std::string page;
  std::vector<Route> routes;
  ServeProcess serve;
  long baseline_rss = -1;
  long baseline_fds = -1;
  // Descriptors the server keeps beyond the baseline by design: each reader's store keeps the
  // packs it read open for the next read.
  long kept_fds = 0;
};

TEST_F(HostileHttp, ThousandsOfResetConnections) {
  // Waves of as many connections as the listen queue (16) holds, all reset at once: some before
  // asking, some after a whole request, some in the middle of one. A normal request after each
  // wave is answered only once the server has passed every reset connection before it, which
  // also keeps the queue from overflowing (a dropped SYN would cost a second of retransmission).
  constexpr int kWaves = 125, kWave = 16;
  for (int w = 0; w < kWaves; ++w) {
    std::vector<Fd> wave;
    for (int i = 0; i < kWave; ++i) {
      int error = 0;
      wave.push_back(connect_to(serve.port, 10, &error));
      ASSERT_TRUE(wave.back().ok()) << "wave " << w << ": " << std::strerror(error);
      switch ((w + i) % 3) {
        case 1:
          send_all(wave.back().get(), get_request(i % 2 ? "/" : "/api/versions"));
          break;
        case 2:
          send_all(wave.back().get(), "GET /api/sta");
          break;
      }
    }
    for (Fd& c : wave) {
      linger l{1, 0};  // closing with a zero linger sends a reset instead of a FIN
      ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
      c = Fd();
    }
    const Route& probe = routes[w % routes.size()];
    ASSERT_EQ(ask(serve.port, probe.path), probe.response) << "after wave " << w;
  }
  expect_still_serving();
}

TEST_F(HostileHttp, SilentClientsHoldNobodyUpAndAreDroppedInTime) {
  constexpr int kSilent = 8;
  std::vector<Fd> clients;
  std::vector<Clock::time_point> connected;
  for (int i = 0; i < kSilent; ++i) {
    clients.push_back(connect_to(serve.port, 60));
    connected.push_back(Clock::now());
    ASSERT_TRUE(clients.back().ok());
  }
  // Behind every silent client, a request is answered at once.
  auto asked = Clock::now();
  EXPECT_EQ(ask(serve.port, "/api/health"), kHealth);
  EXPECT_LE(seconds_since(asked), kPromptSeconds) << "held up by silent clients";

  const std::size_t n = clients.size();
  std::vector<std::string> got(n);
  std::vector<StreamEnd> how(n, StreamEnd::kTimeout);
  std::vector<double> closed_after(n, -1);
  auto deadline = Clock::now() + std::chrono::seconds(kMaxClientLimitSeconds + 30);
  for (std::size_t open = n; open > 0 && Clock::now() < deadline;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < n; ++i)
      if (closed_after[i] < 0) {
        fds.push_back({clients[i].get(), POLLIN, 0});
        which.push_back(i);
      }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (std::size_t k = 0; k < fds.size(); ++k) {
      if (!fds[k].revents) continue;
      std::size_t i = which[k];
      char buf[4096];
      ssize_t r = ::recv(clients[i].get(), buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) {
        got[i].append(buf, static_cast<std::size_t>(r));
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      how[i] = r == 0 ? StreamEnd::kEof : StreamEnd::kReset;
      closed_after[i] = seconds_since(connected[i]);
      --open;
    }
  }
  for (int i = 0; i < kSilent; ++i) {
    // A client that never sends is an empty request once its time is up, each on its own clock.
    EXPECT_EQ(got[i], kNotFound) << "silent client " << i;
    EXPECT_EQ(how[i], StreamEnd::kEof) << "silent client " << i;
    EXPECT_GE(closed_after[i], kMinClientLimitSeconds) << "silent client " << i;
    EXPECT_LE(closed_after[i], kMaxClientLimitSeconds + kSlackSeconds) << "silent client " << i;
  }
  expect_still_serving();
}

TEST_F(HostileHttp, MebibyteOfHeadersIsAnsweredFromTheRequestLine) {
  constexpr std::size_t kMiB = 1 << 20;
  std::string lines;
  for (int i = 0; lines.size() < kMiB; ++i)
    lines += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'v') + "\r\n";
  std::string binary(kMiB, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131) % 256);
  struct Case {
    std::string what, request, response;
  } cases[] = {
      {"many header lines", "GET /api/health HTTP/1.1\r\n" + lines + "\r\n", kHealth},
      {"one header line",
       "GET /api/versions HTTP/1.1\r\nX-Big: " + std::string(kMiB, 'h') + "\r\n\r\n",
       response_for("/api/versions")},
      {"binary header bytes", "GET /api/stats HTTP/1.1\r\n" + binary, response_for("/api/stats")},
      // Only the first 64 KiB are looked at: a path or a request line past them is not.
      {"path of a mebibyte", "GET /" + std::string(kMiB, 'p') + " HTTP/1.1\r\n\r\n", kNotFound},
      {"request after a mebibyte of blanks",
       std::string(kMiB / 2, ' ') + std::string(kMiB / 4, '\n') + std::string(kMiB / 4, '\t') +
           get_request("/api/health"),
       kNotFound},
  };
  // Every case twice and all at once, so that the server meets them queued behind each other.
  std::vector<Received> got(2 * std::size(cases));
  std::latch go(static_cast<std::ptrdiff_t>(got.size()));
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k) {
    threads.emplace_back([&, k] {
      go.arrive_and_wait();
      Fd c = connect_to(serve.port, 20);
      if (!c.ok()) return;
      // The server stops reading after the head (or 64 KiB of it) and closes with the rest
      // unread, which resets the connection: the send may fail part-way, and part of the answer
      // may be lost.
      send_all(c.get(), cases[k % std::size(cases)].request);
      got[k] = receive_all(c.get());
    });
  }
  for (auto& th : threads) th.join();
  for (std::size_t k = 0; k < got.size(); ++k) {
    const Case& c = cases[k % std::size(cases)];
    if (got[k].end == StreamEnd::kReset) {
      EXPECT_TRUE(c.response.starts_with(got[k].data)) << c.what << ": " << got[k].data;
    } else {
      EXPECT_EQ(got[k].end, StreamEnd::kEof) << c.what;
      EXPECT_EQ(got[k].data, c.response) << c.what;
    }
  }
  expect_still_serving();
}

TEST_F(HostileHttp, ClientsThatNeverReadAreLetGo) {
  // Several clients ask for the largest answers and hold their sockets without reading, each
  // offering a window smaller than the answer.
  std::vector<std::pair<Fd, std::string>> idle;
  for (int i = 0; i < 8; ++i) {
    std::string path = i % 2 ? "/api/versions" : "/dashboard";
    idle.emplace_back(connect_to(serve.port, 30, nullptr, 2048), response_for(path));
    ASSERT_TRUE(idle.back().first.ok());
    ASSERT_TRUE(send_all(idle.back().first.get(), get_request(path)));
  }
  EXPECT_EQ(ask(serve.port, "/api/health"), kHealth);
  // Each answer usually fits in the server's send buffer, so it was sent whole and closed at once;
  // where it did not, the client gets the part sent before the server gave up.
  for (auto& [c, expected] : idle) {
    Received r = receive_all(c.get());
    EXPECT_EQ(r.end, StreamEnd::kEof);
    EXPECT_FALSE(r.data.empty());
    EXPECT_TRUE(expected.starts_with(r.data)) << r.data.substr(0, 200);
  }
  idle.clear();
  expect_still_serving();

  // An answer larger than any socket buffer makes the server's sending block: it must give up on
  // each such client within the limit, however many calls the sending takes.
  const std::string large = use_large_page();
  auto asked = Clock::now();
  for (int i = 0; i < 2; ++i) {
    idle.emplace_back(connect_to(serve.port, 60, nullptr, 2048), large);
    ASSERT_TRUE(idle.back().first.ok());
    ASSERT_TRUE(send_all(idle.back().first.get(), get_request("/")));
  }
  EXPECT_EQ(ask(serve.port, "/api/health"), kHealth);
  EXPECT_LE(seconds_since(asked), 2 * kMaxClientLimitSeconds + kSlackSeconds)
      << "two clients that never read held the server this long";
  for (auto& [c, expected] : idle) {
    Received r = receive_all(c.get());
    // The kernel may give up on the rest of a dropped answer with a reset; it must not hang.
    EXPECT_NE(r.end, StreamEnd::kTimeout);
    EXPECT_FALSE(r.data.empty());
    EXPECT_TRUE(expected.starts_with(r.data));
  }
  idle.clear();
  write_file(site / "src/kestrold/dashboard.html", page);
  expect_still_serving();
}

TEST_F(HostileHttp, SlowReaderIsLetGoWithinTheLimit) {
  // A client that keeps reading a trickle of a large answer makes every single send progress, so
  // only a limit on the whole sending keeps it from holding its connection for as long as it
  // likes; meanwhile every other client is answered at once.
  const std::string large = use_large_page();
  Fd slow = connect_to(serve.port, 30, nullptr, 2048);
  ASSERT_TRUE(slow.ok());
  auto asked = Clock::now();
  ASSERT_TRUE(send_all(slow.get(), get_request("/")));
  std::string trickle;
  std::atomic<bool> done{false};
  // Reads 1 KiB four times a second until told to stop, or for a bounded time.
  std::thread reader([&, fd = std::move(slow)] {
    char buf[1024];
    for (auto until = Clock::now() + 12s; Clock::now() < until && !done;) {
      ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) trickle.append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
      std::this_thread::sleep_for(250ms);
    }
  });
  auto health_asked = Clock::now();
  std::string health = ask(serve.port, "/api/health");
  double waited = seconds_since(health_asked);
  // The kernel goes on sending what the server had handed it after the server closed, so the
  // server's own descriptors tell when it let go.
  double let_go_after = -1;
  while (seconds_since(asked) < kMaxClientLimitSeconds + kSlackSeconds + 1) {
    if (open_fds(serve.pid) <= baseline_fds) {
      let_go_after = seconds_since(asked);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  done = true;
  reader.join();
  EXPECT_EQ(health, kHealth);
  EXPECT_LE(waited, kSlackSeconds) << "a client reading 4 KiB/s held another this long";
  EXPECT_GE(let_go_after, 0) << "the slow reader's connection is still open";
  EXPECT_LE(let_go_after, kMaxClientLimitSeconds + kSlackSeconds);
  EXPECT_FALSE(trickle.empty());
  EXPECT_TRUE(large.starts_with(trickle));
  write_file(site / "src/kestrold/dashboard.html", page);
  expect_still_serving();
}

TEST_F(HostileHttp, FloodOfParallelRequestsIsAnsweredExactly) {
  constexpr int kThreads = 16, kEach = 200;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::string> first_wrong(kThreads);
  std::latch go(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      go.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const Route& r = routes[(t + i) % routes.size()];
        std::string answer = ask(serve.port, r.path);
        if (answer != r.response && wrong[t]++ == 0)
          first_wrong[t] = r.path + " answered " + answer.substr(0, 200);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(wrong[t], 0) << "thread " << t << ": " << first_wrong[t];
  expect_still_serving();
}

// Raises this process's soft descriptor limit for a test's many clients, restoring it after.
class MoreOpenFiles {
 public:
  explicit MoreOpenFiles(rlim_t want) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit r = saved_;
    r.rlim_cur = std::max<rlim_t>(r.rlim_cur, std::min(want, r.rlim_max));
    ok_ = r.rlim_cur >= want && ::setrlimit(RLIMIT_NOFILE, &r) == 0;
  }
  ~MoreOpenFiles() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// What a connection that sent nothing may get: dropped to make room (nothing at all), or the
// empty request's answer when its time was up. Either way the server ends it.
void expect_idle_client_ended(int fd, int* dropped) {
  Received r = receive_all(fd);
  EXPECT_EQ(r.end, StreamEnd::kEof);
  if (r.data.empty())
    ++*dropped;
  else
    EXPECT_EQ(r.data, kNotFound);
}

TEST_F(HostileHttp, ThousandIdleConnectionsNeitherStopTheServerNorUseUpItsDescriptors) {
  constexpr int kIdle = 1000;
  // The clients, and the few descriptors of the runner and the server's pipe.
  constexpr rlim_t kNeeded = kIdle + 16;
  MoreOpenFiles more(kNeeded);
  if (!more.ok()) GTEST_SKIP() << "this process may not open " << kNeeded << " descriptors";
  // The usual default limit, and one far below the number of clients.
  for (rlim_t limit : {rlim_t{1024}, rlim_t{128}}) {
    SCOPED_TRACE("descriptor limit " + std::to_string(limit));
    ASSERT_NO_FATAL_FAILURE(start(limit));
    std::vector<Fd> idle;
    for (int i = 0; i < kIdle; ++i) {
      int error = 0;
      idle.push_back(connect_to(serve.port, 30, &error));
      ASSERT_TRUE(idle.back().ok()) << "client " << i << ": " << std::strerror(error);
    }
    auto asked = Clock::now();
    EXPECT_EQ(ask(serve.port, "/api/health"), kHealth);
    EXPECT_LE(seconds_since(asked), kPromptSeconds) << "held up by idle connections";
    // The page file and the index still get the descriptors they need.
    for (const auto& r : routes) EXPECT_EQ(ask(serve.port, r.path), r.response) << r.path;
    EXPECT_TRUE(serve.alive());
    int dropped = 0;
    for (Fd& c : idle) expect_idle_client_ended(c.get(), &dropped);
    // The server could never have held more connections than its limit.
    EXPECT_GE(dropped, kIdle - static_cast<int>(limit));
    idle.clear();
    expect_still_serving();
  }
}

TEST_F(HostileHttp, DescriptorsRunningOutCostOnlyIdleConnections) {
  constexpr int kIdle = 100;
  std::vector<Fd> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(connect_to(serve.port, 30));
    ASSERT_TRUE(idle.back().ok()) << "client " << i;
  }
  for (auto until = Clock::now() + 10s; open_fds(serve.pid) < baseline_fds + kIdle;) {
    ASSERT_LT(Clock::now(), until) << "the server did not take every idle connection";
    std::this_thread::sleep_for(20ms);
  }
  // Lowered under the running server, the limit now lies below every descriptor but those of the
  // oldest connections: accepting fails with EMFILE until the server gives some up.
  rlimit saved{}, lowered{};
  ASSERT_EQ(::prlimit(serve.pid, RLIMIT_NOFILE, nullptr, &saved), 0);
  lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(baseline_fds + kIdle / 2);
  ASSERT_EQ(::prlimit(serve.pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
  for (int round = 0; round < 20; ++round) {
    const Route& r = routes[round % routes.size()];
    auto asked = Clock::now();
    EXPECT_EQ(ask(serve.port, r.path), r.response) << "round " << round << ": " << r.path;
    EXPECT_LE(seconds_since(asked), kPromptSeconds) << "round " << round;
  }
  EXPECT_TRUE(serve.alive());
  ASSERT_EQ(::prlimit(serve.pid, RLIMIT_NOFILE, &saved, nullptr), 0);
  int dropped = 0;
  for (Fd& c : idle) expect_idle_client_ended(c.get(), &dropped);
  EXPECT_GT(dropped, 0) << "descriptors ran out, yet no idle connection was given up";
  idle.clear();
  expect_still_serving();
}

TEST_F(HostileHttp, ClientsThatNeverReadALargePageHoldBoundedMemory) {
  // Held whole for each of these clients, the answers would take 96 MiB.
  constexpr int kClients = 16;
  const std::string large = use_large_page();
  std::vector<Fd> idle;
  for (int i = 0; i < kClients; ++i) {
    idle.push_back(connect_to(serve.port, 30, nullptr, 2048));
    ASSERT_TRUE(idle.back().ok());
    ASSERT_TRUE(send_all(idle.back().get(), get_request("/")));
  }
  // Each has been answered in part once it has something to read.
  for (Fd& c : idle) {
    pollfd p{c.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
  }
  EXPECT_EQ(ask(serve.port, "/api/health"), kHealth);
  long peak = status_kib(serve.pid, "VmHWM");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak - baseline_rss, kMaxGrowthKib)
      << "peak VmHWM " << peak << " kB from VmRSS " << baseline_rss << " kB";
  for (Fd& c : idle) {
    Received r = receive_all(c.get());
    EXPECT_NE(r.end, StreamEnd::kTimeout);
    EXPECT_FALSE(r.data.empty());
    EXPECT_TRUE(large.starts_with(r.data));
  }
  idle.clear();
  write_file(site / "src/kestrold/dashboard.html", page);
  expect_still_serving();
}

TEST_F(HostileHttp, FloodOfRequestsForLargeBlobsIsBoundedAndRefusedBeyondTheQueue) {
  // Clients that ask for a blob larger than any socket buffer and never read hold a reader each
  // until their time is up; the requests that wait for a reader are bounded, the rest refused.
  constexpr int kClients = 200;
  // The server's reader threads at most, each of which may keep the blob's pack open.
  constexpr long kMostReaders = 8;
  const std::string content = random_bytes(8 << 20, 7);
  const std::string path = "/api/blob/" + sha256_hex(content);
  std::string blob;
  {
    Db db(home / "data/index.sqlite");
    std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
    LocatedStore store(home / "data/spool", locator.get());
    ASSERT_GT(ingest_bytes(db, store, "/r/large", content, "manual"), 0);
    ApiRequest req;
    req.path = path;
    req.owner = true;
    blob = api_format_response(api_build_response(db, store, ApiAccess{}, req));
    // The counts and the newest versions now hold it.
    for (Route& r : routes)
      if (r.path.starts_with("/api/"))
        r.response = api_format_response(api_build_response(db, r.path));
  }
  ASSERT_NO_FATAL_FAILURE(start());
  const std::string busy_body = "{\"error\":\"the server is busy: try again in a moment\"}";
  const std::string busy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: "
      "1\r\nContent-Length: " +
      std::to_string(busy_body.size()) + "\r\nConnection: close\r\n\r\n" + busy_body;
  std::vector<Fd> flood;
  for (int i = 0; i < kClients; ++i) {
    flood.push_back(connect_to(serve.port, 30, nullptr, 2048));
    ASSERT_TRUE(flood.back().ok()) << "client " << i;
    ASSERT_TRUE(send_all(flood.back().get(), get_request(path)));
  }
  auto asked = Clock::now();
  EXPECT_EQ(ask(serve.port, "/api/health"), kHealth);
  EXPECT_LE(seconds_since(asked), kPromptSeconds) << "held up by the flood";
  // What has come so far: a refusal, or the start of the blob's answer.
  int refused = 0;
  for (Fd& c : flood) {
    pollfd p{c.get(), POLLIN, 0};
    if (::poll(&p, 1, 10) != 1) continue;
    char buf[4096];
    ssize_t n = ::recv(c.get(), buf, sizeof buf, MSG_PEEK);
    ASSERT_GT(n, 0);
    const std::string got(buf, static_cast<std::size_t>(n));
    if (busy.starts_with(got) || got.starts_with(busy)) {
      EXPECT_EQ(receive_all(c.get()).data, busy);
      ++refused;
    } else {
      EXPECT_TRUE(blob.starts_with(got)) << got.substr(0, 200);
    }
  }
  EXPECT_GT(refused, 0) << "every request of the flood was queued";
  long peak = status_kib(serve.pid, "VmHWM");
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak - baseline_rss, kMaxGrowthKib)
      << "peak VmHWM " << peak << " kB from VmRSS " << baseline_rss << " kB";
  for (Fd& c : flood) {
    linger l{1, 0};  // reset: the server learns at once that nobody waits for the answer
    ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c = Fd();
  }
  // The readers that were sending let go of their blob files once they see the client gone.
  kept_fds = kMostReaders;
  for (auto until = Clock::now() + 10s; open_fds(serve.pid) > baseline_fds + kept_fds;) {
    ASSERT_LT(Clock::now(), until) << "the flood's descriptors are still open";
    std::this_thread::sleep_for(20ms);
  }
  expect_still_serving();
}

}  // namespace
