// End-to-end tests of `kestrold serve`: the built binary on a free port in a fresh home, spoken to
// with raw sockets and with curl, including clients that misbehave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

using namespace kestrold;
using namespace kestrold::testing;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kDigestA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
const std::string kDigestB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
const std::string kBuiltInPage = "<html><body><h1>kestrold</h1></body></html>";

std::string json(const std::string& body) { return http_response(200, "application/json", body); }
std::string html(const std::string& body) { return http_response(200, "text/html", body); }
const std::string kNotFound = http_response(404, "application/json", "{\"error\":\"not found\"}");

// One connection: send the request (half-closing when asked) and read the whole answer.
std::string ask(int port, const std::string& request, bool half_close = false) {
  Fd s = connect_to(port);
  if (!s.ok()) return "<connect failed>";
  if (!request.empty() && !send_all(s.get(), request)) return "<send failed>";
  if (half_close) ::shutdown(s.get(), SHUT_WR);
  return receive_all(s.get()).data;
}

struct Finished {
  bool exited = false;
  int status = -1;
  std::string out;
};

// Reads fd to EOF and reaps pid, killing it when the deadline passes first.
Finished finish(pid_t pid, int fd, int seconds) {
  Finished f;
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  char buf[65536];
  for (bool open = true; open;) {
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0)
      f.out.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      open = false;
  }
  ::close(fd);
  int st = 0;
  while (Clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      f.exited = WIFEXITED(st);
      f.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill_and_reap(pid);
  return f;
}

// Runs a program other than kestrold, bounded in time; its standard output and exit status.
Finished run_program(const std::vector<std::string>& args, int seconds) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(devnull, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  return finish(pid, out[0], seconds);
}

// `kestrold serve` in its own home, on a free port, run from a chosen working directory.
class ServeTest : public ::testing::Test {
 protected:
  void TearDown() override { serve.stop(); }

  // Records content under a path in this home's index, before the server starts.
  int64_t record(const std::string& path, const std::string& content) {
    Db db(home / "data/index.sqlite");
    Store store(home / "data/spool");
    return ingest_bytes(db, store, path, content, "manual");
  }

  void start(const std::string& cwd, const std::vector<std::string>& args = {"serve"}) {
    RunOptions opt;
    opt.home = home.path();
    opt.cwd = cwd;
    serve.start(opt, args);
  }

  TempDir home;
  TempDir site;  // working directory of the server: where the dashboard page is looked up
  ServeProcess serve;
};

TEST_F(ServeTest, EveryRouteAndMethodAnswersExactBytes) {
  int64_t first = record("/r/one", "a");
  int64_t second = record("/r/two", "b");
  int64_t third = record("/r/one", "a");
  const char raw[] = "<!doctype html><p>caf\xc3\xa9</p>\0\xff<p>after NUL</p>\0";
  const std::string page(raw, sizeof raw - 1);
  write_file(site / "src/kestrold/dashboard.html", page);
  ASSERT_NO_FATAL_FAILURE(start(site.path()));

  std::string versions = "[{\"id\":" + std::to_string(third) + ",\"digest\":\"" + kDigestA +
                         "\"},{\"id\":" + std::to_string(second) + ",\"digest\":\"" + kDigestB +
                         "\"},{\"id\":" + std::to_string(first) + ",\"digest\":\"" + kDigestA +
                         "\"}]";
  struct Case {
    std::string request, expected;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", html(page)},
      {"GET /dashboard HTTP/1.1\r\n\r\n", html(page)},
      {"GET /api/health HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
       "Connection: close\r\n\r\n{\"ok\":true}"},
      {"GET /api/stats HTTP/1.1\r\n\r\n", json("{\"versions\":3,\"blobs\":2}")},
      {"GET /api/blobs HTTP/1.1\r\n\r\n", json("{\"blobs\":2}")},
      {"GET /api/versions HTTP/1.1\r\n\r\n", json(versions)},
      {"GET /api/stats?x=1 HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /API/STATS HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /dashboard/ HTTP/1.1\r\n\r\n", kNotFound},
      {"GET // HTTP/1.1\r\n\r\n", kNotFound},
      {"GET /index.html HTTP/1.1\r\n\r\n", kNotFound},
      // The method is never looked at, and neither is anything after the path.
      {"POST /api/stats HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc",
       json("{\"versions\":3,\"blobs\":2}")},
      {"DELETE /api/blobs HTTP/1.1\r\n\r\n", json("{\"blobs\":2}")},
      {"BREW /api/health", json("{\"ok\":true}")},
      {" \t\r\n GET \t /api/health\tHTTP/1.0\n\n", json("{\"ok\":true}")},
      {"GET", kNotFound},
      {"GET\r\n\r\n", kNotFound},
      {"\r\n\r\n", kNotFound},
  };
  // All asked at once: a request without a line end is answered only when its time is up, and
  // those waits overlap.
  std::vector<Fd> clients;
  for (const auto& c : cases) {
    clients.push_back(connect_to(serve.port));
    ASSERT_TRUE(clients.back().ok());
    ASSERT_TRUE(send_all(clients.back().get(), c.request));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(receive_all(clients[i].get()).data, cases[i].expected) << cases[i].request;

  // A client that sends nothing and half-closes is an empty request.
  EXPECT_EQ(ask(serve.port, "", true), kNotFound);

  // The page is read anew for every request.
  write_file(site / "src/kestrold/dashboard.html", "<p>edited</p>");
  EXPECT_EQ(http_get(serve.port, "/"), html("<p>edited</p>"));
  fs::remove(site / "src/kestrold/dashboard.html");
  EXPECT_EQ(http_get(serve.port, "/dashboard"), html(kBuiltInPage));
  EXPECT_TRUE(serve.alive());
}

TEST_F(ServeTest, CurlReceivesTheSameBytes) {
  if (find_on_path("curl").empty()) GTEST_SKIP() << "curl is not installed";
  record("/r/one", "a");
  record("/r/two", "b");
  ASSERT_NO_FATAL_FAILURE(start(site.path()));
  struct Case {
    std::string method, path, expected;
  } cases[] = {
      {"GET", "/", html(kBuiltInPage)},
      {"GET", "/dashboard", html(kBuiltInPage)},
      {"GET", "/api/health", json("{\"ok\":true}")},
      {"GET", "/api/stats", json("{\"versions\":2,\"blobs\":2}")},
      {"POST", "/api/stats", json("{\"versions\":2,\"blobs\":2}")},
      {"PUT", "/api/blobs", json("{\"blobs\":2}")},
      {"GET", "/api/versions",
       json("[{\"id\":2,\"digest\":\"" + kDigestB + "\"},{\"id\":1,\"digest\":\"" + kDigestA +
            "\"}]")},
      {"GET", "/api/stats?x=1", kNotFound},
      {"GET", "/API/STATS", kNotFound},
      {"GET", "/dashboard/", kNotFound},
      {"GET", "//", kNotFound},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"curl",       "-s", "-i", "--path-as-is",
                                     "--max-time", "20", "-X", c.method};
    if (c.method != "GET") args.insert(args.end(), {"--data-binary", "body"});
    args.push_back("http://127.0.0.1:" + std::to_string(serve.port) + c.path);
    Finished f = run_program(args, 30);
    EXPECT_EQ(f.status, 0) << c.method << " " << c.path;
    EXPECT_EQ(f.out, c.expected) << c.method << " " << c.path;
  }
}

TEST_F(ServeTest, FurtherWordsAreIgnoredAndNoPageFileGivesTheBuiltInPage) {
  ASSERT_NO_FATAL_FAILURE(start(site.path(), {"serve", "extra", "words"}));
  EXPECT_EQ(http_get(serve.port, "/api/health"), json("{\"ok\":true}"));
  EXPECT_EQ(http_get(serve.port, "/"), html(kBuiltInPage));
  EXPECT_EQ(http_get(serve.port, "/api/stats"), json("{\"versions\":0,\"blobs\":0}"));
  EXPECT_EQ(http_get(serve.port, "/api/versions"), json("[]"));
}

TEST_F(ServeTest, PageThatIsNotARegularFileGetsTheBuiltInPage) {
  ASSERT_NO_FATAL_FAILURE(start(site.path()));
  std::string page = site / "src/kestrold/dashboard.html";
  // A directory opens but cannot be read.
  fs::create_directories(page);
  EXPECT_EQ(http_get(serve.port, "/"), html(kBuiltInPage));
  // Opening a FIFO waits for a writer that never comes; the server must not wait with it.
  fs::remove(page);
  ASSERT_EQ(::mkfifo(page.c_str(), 0644), 0);
  Fd c = connect_to(serve.port, 10);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE(send_all(c.get(), "GET / HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(receive_all(c.get()).data, html(kBuiltInPage));
}

TEST_F(ServeTest, VersionListHoldsTheHundredNewestNewestFirst) {
  std::vector<std::pair<int64_t, std::string>> recorded;
  {
    Db db(home / "data/index.sqlite");
    Store store(home / "data/spool");
    for (int i = 0; i < 150; ++i) {
      std::string content = "content " + std::to_string(i % 60);
      recorded.emplace_back(ingest_bytes(db, store, "/r/f" + std::to_string(i), content, "manual"),
                            sha256_hex(content));
    }
  }
  ASSERT_NO_FATAL_FAILURE(start(site.path()));
  std::string body = "[";
  for (int i = 149; i >= 50; --i) {
    body += (i == 149 ? "" : ",");
    body += "{\"id\":" + std::to_string(recorded[i].first) + ",\"digest\":\"" + recorded[i].second +
            "\"}";
  }
  EXPECT_EQ(http_get(serve.port, "/api/versions"), json(body + "]"));
  EXPECT_EQ(http_get(serve.port, "/api/stats"), json("{\"versions\":150,\"blobs\":60}"));
}

TEST_F(ServeTest, SilentClientIsDroppedAndTheNextIsAnswered) {
  ASSERT_NO_FATAL_FAILURE(start(site.path()));
  Fd silent = connect_to(serve.port);
  ASSERT_TRUE(silent.ok());
  // Answered while the silent client is still connected.
  EXPECT_EQ(http_get(serve.port, "/api/health"), json("{\"ok\":true}"));
  // The silent client got what an empty request gets, and was then closed.
  EXPECT_EQ(receive_all(silent.get()).data, kNotFound);
  EXPECT_TRUE(serve.alive());
}

TEST_F(ServeTest, ClientsThatLeaveEarlyOrNeverReadDoNotStopTheServer) {
  // A page far larger than the socket buffers, so that writing it blocks on a client that does
  // not read and fails on one that has gone.
  std::string page(16 << 20, 'x');
  for (std::size_t i = 0; i < page.size(); i += 4093) page[i] = static_cast<char>(i % 256);
  write_file(site / "src/kestrold/dashboard.html", page);
  ASSERT_NO_FATAL_FAILURE(start(site.path()));

  for (int round = 0; round < 3; ++round) {
    {  // closes right after asking
      Fd c = connect_to(serve.port);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(send_all(c.get(), "GET / HTTP/1.1\r\n\r\n"));
    }
    {  // resets the connection right after asking
      Fd c = connect_to(serve.port);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(send_all(c.get(), "GET /dashboard HTTP/1.1\r\n\r\n"));
      linger l{1, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    {  // reads a little of the page, then leaves
      Fd c = connect_to(serve.port);
      ASSERT_TRUE(c.ok());
      ASSERT_TRUE(send_all(c.get(), "GET / HTTP/1.1\r\n\r\n"));
      char buf[1024];
      EXPECT_GT(::recv(c.get(), buf, sizeof buf, 0), 0);
    }
    {  // connects and leaves without a word
      Fd c = connect_to(serve.port);
      ASSERT_TRUE(c.ok());
    }
  }
  EXPECT_EQ(http_get(serve.port, "/api/health"), json("{\"ok\":true}"));
  EXPECT_TRUE(serve.alive());

  {  // asks for the page and never reads it while the next client waits
    Fd stuck = connect_to(serve.port);
    ASSERT_TRUE(stuck.ok());
    ASSERT_TRUE(send_all(stuck.get(), "GET / HTTP/1.1\r\n\r\n"));
    EXPECT_EQ(http_get(serve.port, "/api/health"), json("{\"ok\":true}"));
  }
  EXPECT_TRUE(serve.alive());
  // A client that reads gets the large page whole.
  std::string whole = http_get(serve.port, "/");
  EXPECT_EQ(whole.size(), html(page).size());
  EXPECT_TRUE(whole == html(page));
}

TEST_F(ServeTest, SixtyFourParallelClientsAreAllAnsweredCompletely) {
  record("/r/one", "a");
  ASSERT_NO_FATAL_FAILURE(start(site.path()));
  const std::pair<std::string, std::string> routes[] = {
      {"/api/health", json("{\"ok\":true}")},
      {"/api/stats", json("{\"versions\":1,\"blobs\":1}")},
      {"/api/versions", json("[{\"id\":1,\"digest\":\"" + kDigestA + "\"}]")},
      {"/", html(kBuiltInPage)},
      {"/nope", kNotFound},
  };
  constexpr int kClients = 64;
  std::vector<std::string> answers(kClients);
  std::latch go(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      go.arrive_and_wait();
      answers[i] = http_get(serve.port, routes[i % 5].first);
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(answers[i], routes[i % 5].second) << "client " << i;
  EXPECT_TRUE(serve.alive());
}

TEST_F(ServeTest, SecondServeOnTheTakenPortExitsOneAndSaysWhy) {
  ASSERT_NO_FATAL_FAILURE(start(site.path()));
  RunOptions opt;
  opt.home = home.path();  // same config, same port
  opt.cwd = site.path();
  opt.time_limit_seconds = 30;
  RunResult r = run_kestrold({"serve"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrold: serve: cannot listen on 127.0.0.1:" + std::to_string(serve.port) +
                       ": the port is in use by another program\n");
  EXPECT_EQ(http_get(serve.port, "/api/health"), json("{\"ok\":true}"));
}

// A server that cannot start says why in one line and prints nothing on standard output: status
// 1 when the address cannot be had, 2 when the configuration names no address at all.
TEST_F(ServeTest, SetupThatFailsSaysWhy) {
  int taken = -1;
  Fd listener = loopback_socket(true, &taken);
  int port = free_port();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const std::string config = home / "config/config.toml";
  struct Case {
    std::string config;
    int status;
    std::string err;
  } cases[] = {
      {server_config(taken), 1,
       "kestrold: serve: cannot listen on 127.0.0.1:" + std::to_string(taken) +
           ": the port is in use by another program\n"},
      // TEST-NET-1, reserved for documentation: never an address of this machine.
      {"[server]\nhost = \"192.0.2.1\"\nport = " + p + "\n", 1,
       "kestrold: serve: cannot listen on 192.0.2.1:" + p +
           ": 192.0.2.1 is not an address of this machine\n"},
      {"[server]\nhost = \"localhost\"\nport = " + p + "\n", 2,
       "kestrold: " + config + ":2: host: not an IPv4 address in dotted-quad form: localhost\n"},
      {"[server]\nport = 70000\n", 2,
       "kestrold: " + config + ":2: port: not a TCP port (1 to 65535): 70000\n"},
      {"[server]\nport = " + p + "\n[limits]\nmax_file_bytes = -1\n", 2,
       "kestrold: " + config + ":4: max_file_bytes: negative: -1\n"},
  };
  for (const auto& c : cases) {
    write_config(home.path(), c.config);
    RunOptions opt;
    opt.home = home.path();
    opt.cwd = site.path();
    opt.time_limit_seconds = 30;
    RunResult r = run_kestrold({"serve"}, opt);
    EXPECT_EQ(r.status, c.status) << c.config;
    EXPECT_EQ(r.out, "") << c.config;
    EXPECT_EQ(r.err, c.err) << c.config;
  }
}

// Sends the pieces with pauses between them, each as a packet of its own, and checks that no
// answer comes before the last piece. Returns the answer.
std::string ask_in_pieces(int port, const std::vector<std::string>& pieces, bool half_close) {
  Fd s = connect_to(port, 20);
  if (!s.ok()) return "<connect failed>";
  int one = 1;
  ::setsockopt(s.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (!send_all(s.get(), pieces[i])) return "<send failed>";
    if (i + 1 == pieces.size()) break;
    pollfd p{s.get(), POLLIN, 0};
    if (::poll(&p, 1, 30) != 0) return "<answered after piece " + std::to_string(i) + ">";
  }
  if (half_close) ::shutdown(s.get(), SHUT_WR);
  return receive_all(s.get()).data;
}

TEST_F(ServeTest, RequestInPiecesIsAnsweredOnceItsHeadEnds) {
  record("/r/one", "a");
  ASSERT_NO_FATAL_FAILURE(start(site.path()));
  const std::string health = json("{\"ok\":true}");
  const std::string stats = json("{\"versions\":1,\"blobs\":1}");
  std::vector<std::string> bytes;
  for (char c : std::string("GET /api/versions HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
    bytes.emplace_back(1, c);
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    bool half_close;
    std::string expected;
  } cases[] = {
      {"path split", {"GET /api/he", "alth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"}, false, health},
      {"method alone first", {"GET", " /api/stats HTTP/1.1\r\n\r\n"}, false, stats},
      {"line feed alone last",
       {"GET /api/blobs HTTP/1.1\r\n\r", "\n"},
       false,
       json("{\"blobs\":1}")},
      // The Host that the answer depends on may come after the request line.
      {"head after the line",
       {"GET /api/health HTTP/1.1\r\n", "Host: evil.example\r\n", "Accept: */*\r\n", "\r\n"},
       false,
       kMisdirectedAnswer},
      // Without a version, a request line is all there is.
      {"blank lines first", {"\r\n", " \t\r\n", "GET /api/health\n"}, false, health},
      {"byte by byte", bytes, false, json("[{\"id\":1,\"digest\":\"" + kDigestA + "\"}]")},
      {"ended by the client's close", {"GET /api/he", "alth"}, true, health},
      {"head ended by the client's close",
       {"GET /api/health HTTP/1.1\r\n", "Host: localhost"},
       true,
       health},
      {"only a method, then the line end", {"GET", "\r\n"}, false, kNotFound},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ask_in_pieces(serve.port, c.pieces, c.half_close), c.expected) << c.what;

  // A request line longer than the server reads is answered as soon as that much has arrived,
  // not when the time limit is up.
  std::string line = "GET /" + std::string(64 * 1024 - 5, 'p');
  auto asked = Clock::now();
  EXPECT_EQ(ask_in_pieces(serve.port, {line.substr(0, 40000), line.substr(40000)}, false),
            kNotFound);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 2.0);
  EXPECT_TRUE(serve.alive());
}

}  // namespace
