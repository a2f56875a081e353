// Tests of the dashboard page in headless Chromium: what it renders from a running `kestrold
// serve`, what it shows when the server goes away, and screenshots saved in the build directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

// Loads the dashboard page in a browser process and checks the DOM text it dumps with string
// searches and regular expressions. A test seeds the index through Db and Store if it needs rows,
// then starts a real server or a VanishingServer with canned answers and sets port, which url()
// reads. Browser turns the request into command-line flags and run_bounded runs them under a
// deadline; tag_of, attr and text_of then pick values out of the dump. The fixtures skip when no
// Chromium is found, while the last test only reads the page file and needs no browser.
extern char** environ;

using namespace kestrold;
using namespace kestrold::testing;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// The body of one GET to the server, read until it closes; bounded by socket timeouts.
std::string http_body(int port, const std::string& path) {
  std::string out = http_get(port, path, 20);
  // The body starts four characters past the first blank line. An answer without one gives an
  // empty string, the same as an empty body.
  std::size_t at = out.find("\r\n\r\n");
  return at == std::string::npos ? "" : out.substr(at + 4);
}

// The status also stays -1 when the pipe could not be made or a signal ended the program; 127
// means that execve failed.
struct Output {
  int status = -1;  // -1 when it had to be killed
  std::string out, err;
};

// Runs a program with extra environment variables, killing it (and every process it started) if it
// outlives the deadline.
Output run_bounded(const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                   const std::string& err_path, int seconds) {
  Output o;
  // Everything the child needs is built before the fork: another thread may hold the allocator.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // Both arrays only point into the strings of args and env, so neither vector may change from
  // here until the child has called execve. The null at the end of each array is how execve finds
  // its length.
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int out[2];
  // With O_CLOEXEC both ends vanish at exec, and only the copy that dup2 puts on descriptor 1
  // lives on in the program. A child started meanwhile by another thread therefore cannot keep the
  // write end open past its own exec and hold back the end of file.
  if (::pipe2(out, O_CLOEXEC) != 0) return o;
  pid_t pid = ::fork();
  // The child makes only plain system calls before execve. It puts itself in a process group of
  // its own, numbered by its pid, which is what lets the kill of -pid below reach the helpers as
  // well.
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    // Errors go to a file and not to a second pipe: the loop below then has one descriptor to
    // watch, and the program can't stall on a full pipe that nobody reads.
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err >= 0 ? err : devnull, 2);
    ::setpgid(0, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // One deadline covers both the reading of the output and the wait for the exit, so the two
  // together stay within the given seconds.
  auto deadline = Clock::now() + std::chrono::seconds(seconds);
  char buf[65536];
  while (Clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{out[0], POLLIN, 0};
    // The extra millisecond rounds up: with 0.4 ms left the cast gives 0, and a poll of 0 would
    // return at once and make the loop spin.
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the output, which comes only when every process holding the write end has
    // closed it, helpers that inherited it included.
    if (n <= 0) break;
    o.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int st = 0;
  pid_t done = 0;
  // The program may close its output and still be running, so it is polled without blocking. On a
  // timeout done stays 0, which leaves the status at -1 and leads to the blocking wait after the
  // kill.
  while ((done = ::waitpid(pid, &st, WNOHANG)) == 0 && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == pid && WIFEXITED(st)) o.status = WEXITSTATUS(st);
  ::kill(-pid, SIGKILL);  // helpers the browser left behind, or the browser itself on a timeout
  // Comes after the kill, since waiting first could block for as long as the program runs. A child
  // already reaped above is not waited for again.
  if (done != pid) ::waitpid(pid, nullptr, 0);
  o.err = read_file(err_path);
  return o;
}

// Headless Chromium with a profile of its own and nothing that reaches out to the network.
class Browser {
 public:
  Browser() : bin_(find_on_path("chromium")) {}
  bool present() const { return !bin_.empty(); }
  // Further rules of --host-resolver-rules, such as ", EXCLUDE <address>" for a server that
  // listens off loopback.
  std::string also_reachable;

  Output run(const std::vector<std::string>& extra, const std::string& url) {
    std::vector<std::string> args = {
        bin_, "--headless", "--disable-gpu", "--user-data-dir=" + (dir_ / "profile"),
        "--disable-background-networking", "--disable-component-update", "--disable-sync",
        "--no-first-run", "--disable-quic", "--no-default-browser-check", "--disable-extensions",
        "--hide-scrollbars",
        // No host name resolves but localhost: a page that needed an outside resource would
        // show it.
        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost" +
            also_reachable};
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(url);
    std::vector<std::string> env = {"HOME=" + dir_.path(), "XDG_CONFIG_HOME=" + (dir_ / "config"),
                                    "XDG_CACHE_HOME=" + (dir_ / "cache")};
    return run_bounded(args, env, dir_ / "chromium.err", 120);
  }

  // The DOM after the page's scripts have run for the given span of virtual time.
  Output dom(const std::string& url, int virtual_ms) {
    // Under a virtual time budget the page's timers fire without the real wait, so a budget of
    // 9000 ms need not take nine seconds. The dumped DOM arrives on standard output and so in
    // Output::out.
    return run({"--virtual-time-budget=" + std::to_string(virtual_ms), "--dump-dom"}, url);
  }

  // Saves a screenshot of the viewport; true when a PNG was written.
  bool screenshot(const std::string& url, const std::string& png, const std::string& size,
                  const std::vector<std::string>& extra = {}, int virtual_ms = 3000) {
    std::error_code ec;
    // A picture left by an earlier run would otherwise pass the check at the end even if this run
    // wrote nothing.
    fs::remove(png, ec);
    std::vector<std::string> args = {"--virtual-time-budget=" + std::to_string(virtual_ms),
                                     "--window-size=" + size, "--screenshot=" + png};
    args.insert(args.end(), extra.begin(), extra.end());
    run(args, url);
    // The file decides, not the exit status: rfind from position 0 matches only at the very start,
    // where a PNG has these bytes.
    return read_file(png).rfind("\x89PNG", 0) == 0;
  }

 private:
  std::string bin_;
  TempDir dir_;
};

// The opening tag of the element with this id, or empty.
std::string tag_of(const std::string& dom, const std::string& id) {
  // The leading space keeps data-id="..." from matching. From the match the tag is widened back to
  // the nearest '<' and on to the next '>', which relies on no attribute value in between holding
  // one of them.
  std::size_t at = dom.find(" id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  std::size_t open = dom.rfind('<', at);
  std::size_t close = dom.find('>', at);
  return dom.substr(open, close - open + 1);
}

// Found by its tag name instead of an id. If there is no body the result is empty, which attr then
// reports as "<absent>".
std::string body_tag(const std::string& dom) {
  std::size_t at = dom.find("<body");
  return at == std::string::npos ? "" : dom.substr(at, dom.find('>', at) - at + 1);
}

// Tells a missing attribute from an empty one. A hidden element is dumped with hidden="" and gives
// "", while a shown one gives "<absent>"; an empty tag, from an id not in the page, gives
// "<absent>" too. The space before the name keeps "value" from matching inside data-value. The
// name goes into the expression unescaped.
std::string attr(const std::string& tag, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(tag, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "<absent>";
  return m[1];
}

// Text right after the element's opening tag, up to the next tag.
std::string text_of(const std::string& dom, const std::string& id) {
  std::size_t at = dom.find(" id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  std::size_t start = dom.find('>', at) + 1;
  // Stops at the first child element: for <p id="x">7 <b>files</b></p> the result is "7 ".
  return dom.substr(start, dom.find('<', start) - start);
}

// Strips whatever the page puts between digits for reading, so that "1,234" compares equal to the
// server's 1234.
std::string digits_of(const std::string& s) {
  std::string d;
  for (char c : s)
    if (c >= '0' && c <= '9') d += c;
  return d;
}

// The id stays text because it is compared with attribute values cut out of the DOM.
struct Version {
  std::string id, digest;
};

std::vector<Version> parse_versions(const std::string& body) {
  std::vector<Version> list;
  // Matches only this key order without spaces, and an element written otherwise is passed over
  // silently. Callers that need the whole list therefore check its size.
  std::regex element("\\{\"id\":([0-9]+),\"digest\":\"([0-9a-f]{64})\"\\}");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), element);
       it != std::sregex_iterator(); ++it)
    list.push_back({(*it)[1], (*it)[2]});
  return list;
}

// Answers a fixed number of requests with canned bodies and then stops listening: a server that
// goes away while the page is open in a tab.
class VanishingServer {
 public:
  // The zeroed address asks the system for a free port, and getsockname reads back which one it
  // gave. If any step fails, port stays -1 and no thread is started, so tests check port before
  // using it. The thread starts last, when all it reads is set.
  VanishingServer(std::map<std::string, ApiResp> routes, int answers)
      : routes_(std::move(routes)), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port = ntohs(a.sin_port);
    thread_ = std::thread([this, answers] { serve(answers); });
  }
  // The thread looks at stop_ between polls of 100 ms. It must be joined here, as destroying a
  // std::thread that is still joinable ends the program; after a failed construction there is none
  // to join.
  ~VanishingServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int port = -1;

 private:
  void serve(int answers) {
    auto deadline = Clock::now() + std::chrono::seconds(90);
    while (answers > 0 && !stop_ && Clock::now() < deadline) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      Fd c(::accept(listener_.get(), nullptr, nullptr));
      if (!c.ok()) continue;
      // A client that connects and stays silent would otherwise hold up this single thread, and
      // with it all other connections and the destructor.
      timeval tv{5, 0};
      ::setsockopt(c.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(c.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      char buf[65536];
      ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
      if (n <= 0) continue;  // a preconnected socket that never asked for anything
      std::smatch m;
      std::string req(buf, static_cast<std::size_t>(n));
      // Takes the second word of the request line: "GET /api/stats HTTP/1.1" gives "/api/stats". A
      // query string would be part of the path and has to be in the route's key to match.
      std::string path = std::regex_search(req, m, std::regex("^[A-Z]+ ([^ ]+)")) ? m[1].str() : "";
      auto it = routes_.find(path);
      ApiResp r = it != routes_.end() ? it->second : ApiResp{404, "application/json", "{}"};
      std::string out = api_format_response(r);
      ::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
      // Only a connection that sent a request uses up an answer. A 404 counts as much as a routed
      // path.
      --answers;
    }
    listener_ = Fd();  // from now on every connection is refused
  }

  std::map<std::string, ApiResp> routes_;
  Fd listener_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

std::string build_dir() { return fs::path(kestrold_bin()).parent_path().string(); }

class DashboardBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns only from this function. gtest then leaves out the test body, but a derived
    // SetUp goes on unless it checks for itself.
    if (!browser.present()) GTEST_SKIP() << "chromium is not on PATH";
  }
  void TearDown() override { serve.stop(); }

  // Starts serve from the repository root, where the page file lies.
  void start_server() {
    RunOptions opt;
    opt.home = home.path();
    opt.cwd = source_dir();
    serve.start(opt);
    port = serve.port;
  }

  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  Browser browser;
  // Declared before serve and so destroyed after it: the directory outlives the object of the
  // server that uses it.
  TempDir home;
  int port = -1;  // of whichever server the page is loaded from
  ServeProcess serve;
};

TEST_F(DashboardBrowserTest, ShowsTheCountsAndNewestVersionsTheServerReports) {
  {
    Db db(home / "data/index.sqlite");
    Store store(home / "data/spool");
    // Makes 130 versions, more than the 100 the server lists, but only 90 different contents,
    // since i = 90 writes "draft 0" again. The two counts differ, so the page can't pass by
    // showing one in place of the other.
    for (int i = 0; i < 130; ++i)
      ASSERT_GT(ingest_bytes(db, store, "/notes/" + std::to_string(i % 17) + ".txt",
                             "draft " + std::to_string(i % 90), "monitor"),
                0);
  }
  // A fatal assertion returns only from the function it stands in. The wrapper carries the stop on
  // to this test, which would otherwise go on with a port of -1.
  ASSERT_NO_FATAL_FAILURE(start_server());

  // The expected figures come from the server's own answers, so the test compares the page with
  // the API and not with numbers written here.
  std::string stats = http_body(port, "/api/stats");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(stats, m, std::regex("\\{\"versions\":([0-9]+),\"blobs\":([0-9]+)\\}")))
      << stats;
  std::string versions = m[1], blobs = m[2];
  std::vector<Version> list = parse_versions(http_body(port, "/api/versions"));
  ASSERT_EQ(list.size(), 100u);

  Output o = browser.dom(url("/"), 4000);
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  const std::string& dom = o.out;
  ASSERT_NE(dom.find("</html>"), std::string::npos) << dom;

  EXPECT_EQ(attr(tag_of(dom, "main"), "class"), "wrap") << "the page file was not served";
  EXPECT_EQ(attr(body_tag(dom), "data-state"), "ok");
  EXPECT_EQ(attr(tag_of(dom, "health"), "data-value"), "ok");
  EXPECT_EQ(attr(tag_of(dom, "versions-count"), "data-value"), versions);
  EXPECT_EQ(digits_of(text_of(dom, "versions-count")), versions);
  EXPECT_EQ(attr(tag_of(dom, "blobs-count"), "data-value"), blobs);
  EXPECT_EQ(digits_of(text_of(dom, "blobs-count")), blobs);
  EXPECT_EQ(attr(tag_of(dom, "newest-id"), "data-value"), list[0].id);
  EXPECT_EQ(attr(tag_of(dom, "newest-digest"), "data-value"), list[0].digest);
  EXPECT_EQ(text_of(dom, "newest-digest"), list[0].digest);
  EXPECT_EQ(attr(tag_of(dom, "connection-error"), "hidden"), "");

  // Every row of the table, in the server's order.
  std::regex row("<tr data-id=\"([0-9]+)\" data-digest=\"([0-9a-f]{64})\">");
  std::vector<Version> shown;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
       ++it)
    shown.push_back({(*it)[1], (*it)[2]});
  // Must be fatal: the loop below indexes both lists by the same i.
  ASSERT_EQ(shown.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(shown[i].id, list[i].id) << "row " << i;
    EXPECT_EQ(shown[i].digest, list[i].digest) << "row " << i;
  }

  // Pictures for a person to look at: desktop, phone, and the dark scheme.
  EXPECT_TRUE(browser.screenshot(url("/"), build_dir() + "/dashboard.png", "1280,900"));
  EXPECT_TRUE(
      browser.screenshot(url("/dashboard"), build_dir() + "/dashboard-phone.png", "390,844"));
  EXPECT_TRUE(browser.screenshot(url("/"), build_dir() + "/dashboard-dark.png", "1280,900",
                                 {"--force-dark-mode"}));
}

TEST_F(DashboardBrowserTest, EmptyHistorySaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  Output o = browser.dom(url("/"), 3000);
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  EXPECT_EQ(attr(body_tag(o.out), "data-state"), "ok");
  EXPECT_EQ(attr(tag_of(o.out, "versions-count"), "data-value"), "0");
  EXPECT_EQ(attr(tag_of(o.out, "blobs-count"), "data-value"), "0");
  // "<absent>" means that the note is shown, and the "" on the next line that the other element is
  // hidden.
  EXPECT_EQ(attr(tag_of(o.out, "versions-empty"), "hidden"), "<absent>");
  EXPECT_EQ(attr(tag_of(o.out, "latest"), "hidden"), "");
  EXPECT_EQ(o.out.find("<tr data-id="), std::string::npos);
}

TEST_F(DashboardBrowserTest, ServerThatGoesAwaySaysSoAndKeepsTheLastFigures) {
  const std::string digest(64, 'e');
  const std::map<std::string, ApiResp> routes = {
      {"/", {200, "text/html", read_file(source_dir() + "/src/kestrold/dashboard.html")}},
      {"/api/health", {200, "application/json", "{\"ok\":true}"}},
      {"/api/stats", {200, "application/json", "{\"versions\":7,\"blobs\":5}"}},
      {"/api/versions", {200, "application/json", "[{\"id\":7,\"digest\":\"" + digest + "\"}]"}}};
  // Four answers cover one refresh: the page itself, then health, stats and versions once each.
  // The next refresh finds the port closed.
  VanishingServer server(routes, 4);
  ASSERT_GT(server.port, 0);
  port = server.port;
  // Long enough in virtual time for the first refresh to succeed and the next one to fail.
  Output o = browser.dom(url("/"), 9000);
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  const std::string& dom = o.out;
  EXPECT_EQ(attr(body_tag(dom), "data-state"), "error");
  EXPECT_EQ(attr(tag_of(dom, "connection-error"), "hidden"), "<absent>");
  EXPECT_NE(dom.find("Cannot reach the kestrold server"), std::string::npos);
  EXPECT_NE(text_of(dom, "connection-error-text").find("The figures below are from"),
            std::string::npos)
      << text_of(dom, "connection-error-text");
  EXPECT_EQ(text_of(dom, "status-text"), "Unreachable");
  EXPECT_EQ(attr(tag_of(dom, "health"), "data-value"), "unreachable");
  EXPECT_EQ(attr(tag_of(dom, "versions-count"), "data-value"), "7");
  EXPECT_EQ(attr(tag_of(dom, "blobs-count"), "data-value"), "5");
  EXPECT_EQ(attr(tag_of(dom, "newest-digest"), "data-value"), digest);

  // The first server has used up its answers, so the picture needs a new one, on a port of its
  // own.
  VanishingServer again(routes, 4);
  port = again.port;
  EXPECT_TRUE(browser.screenshot(url("/"), build_dir() + "/dashboard-unreachable.png", "1280,900",
                                 {}, 9000));
}

TEST_F(DashboardBrowserTest, ServerNeverReachedSaysSo) {
  // Opened from the file itself, every request of the page fails.
  Output o = browser.dom("file://" + source_dir() + "/src/kestrold/dashboard.html", 3000);
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  EXPECT_EQ(attr(body_tag(o.out), "data-state"), "error");
  EXPECT_EQ(attr(tag_of(o.out, "connection-error"), "hidden"), "<absent>");
  EXPECT_NE(text_of(o.out, "connection-error-text").find("No data has been received yet"),
            std::string::npos);
  // The element is there with an empty value: no count was received, which is not shown as 0.
  EXPECT_EQ(attr(tag_of(o.out, "versions-count"), "data-value"), "");
}

// A small history of one root at two moments a day apart, with a scan at each: notes.txt edited,
// old.txt removed by the second scan, which passed over two files, new.txt created, and a folder.
class HistoryBrowserTest : public DashboardBrowserTest {
 protected:
  // In seconds, 1700000000 and 1700086400. The scan rows hold nanoseconds, and 1.7e18 still fits
  // in an int64_t.
  static constexpr int64_t kFirst = 1700000000, kSecond = kFirst + 86400;
  const std::string root = "/home/ann/notes";
  const std::string notes_v1 = "alpha\nbeta\ngamma\nunchanged 1\nunchanged 2\n";
  // Against the first version one line is replaced and one added at the end, which makes one
  // removal and two additions.
  const std::string notes_v2 = "alpha\nBETA\ngamma\nunchanged 1\nunchanged 2\ndelta\n";
  // Holds all 256 byte values, zero included, and ends in a blank line like the one that closes
  // HTTP headers, so a body cut or split at the wrong place would show.
  const std::string binary = [] {
    std::string b;
    for (int i = 0; i < 256; ++i) b += static_cast<char>(i);
    return b + "\r\n\r\n";
  }();

  void SetUp() override {
    DashboardBrowserTest::SetUp();
    if (IsSkipped()) return;
    Db db(home / "data/index.sqlite");
    Store store(home / "data/spool");
    ASSERT_OK(db_add_root(db, root));
    auto put = [&](const std::string& name, const std::string& content, int64_t when) {
      store.put(sha256_hex(content), content);
      VersionWriter w(db);
      FileMeta meta;
      meta.mode = 0644;
      meta.known = true;
      int64_t id = 0;
      EXPECT_OK(
          w.add(root + "/" + name, sha256_hex(content), content.size(), when, "monitor", meta, id));
      return id;
    };
    auto scan = [&](int64_t when, int64_t files, const std::vector<Removal>& removals,
                    int64_t skipped = 0) {
      ScanRow s;
      s.started_ns = when * 1'000'000'000;
      EXPECT_OK(db_begin_scan(db, root, s.started_ns, s.id));
      s.ended_ns = s.started_ns + 2'000'000'000;
      s.files = files;
      s.bytes = files * 1500;
      s.removed = static_cast<int64_t>(removals.size());
      s.finished = true;
      s.skipped = skipped;
      EXPECT_OK(db_finish_scan(db, s, removals));
    };
    first_id = put("notes.txt", notes_v1, kFirst);
    int64_t old_id = put("old.txt", "soon gone\n", kFirst);
    put("docs/plan.md", "plan\n", kFirst);
    put("data.bin", binary, kFirst);
    scan(kFirst, 4, {});
    second_id = put("notes.txt", notes_v2, kSecond);
    put("new.txt", "fresh\n", kSecond);
    scan(kSecond, 2, {{root + "/old.txt", old_id}}, /*skipped=*/2);
  }

  std::string link(const std::string& hash, const std::string& host = "127.0.0.1") {
    return url("/#root=" + percent_encode(root) + hash, host);
  }

  // The names of the rows the browser lists, in order.
  static std::vector<std::string> entries(const std::string& dom) {
    std::vector<std::string> names;
    // Rows of the version tables start with data-id instead, so they are not taken for directory
    // entries.
    std::regex row("<tr data-type=\"(dir|file)\" data-name=\"([^\"]*)\">");
    for (auto it = std::sregex_iterator(dom.begin(), dom.end(), row); it != std::sregex_iterator();
         ++it)
      names.push_back((*it)[2]);
    return names;
  }

  int64_t first_id = 0, second_id = 0;
};

TEST_F(HistoryBrowserTest, BrowserOfARootShowsWhatEachMomentHeld) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  struct Case {
    int64_t at;
    std::vector<std::string> names;
    std::string shot;
  } cases[] = {
      {kFirst + 60, {"docs", "data.bin", "notes.txt", "old.txt"}, "dashboard-browse-first.png"},
      {kSecond + 60, {"docs", "data.bin", "new.txt", "notes.txt"}, "dashboard-browse-second.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    const std::string page = link("&at=" + std::to_string(c.at));
    Output o = browser.dom(page, 4000);
    ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
    EXPECT_EQ(attr(tag_of(o.out, "browse"), "data-when"), std::to_string(c.at));
    EXPECT_EQ(entries(o.out), c.names);
    EXPECT_NE(o.out.find("<li class=\"root\" data-path=\"" + root + "\" aria-current=\"true\">"),
              std::string::npos);
    EXPECT_EQ(attr(tag_of(o.out, "auth"), "hidden"), "") << "loopback needs no token";
    // What the newest scan could not record is shown on the root.
    EXPECT_NE(o.out.find("name each reason on standard error.\">2 not recorded</span>"),
              std::string::npos);
    EXPECT_TRUE(browser.screenshot(page, build_dir() + "/" + c.shot, "1280,1100", {}, 4000));
  }
  // Into the folder, by link.
  Output o = browser.dom(link("&dir=" + percent_encode(root + "/docs")), 4000);
  EXPECT_EQ(entries(o.out), std::vector<std::string>{"plan.md"});
}

// The server answers to both names of loopback, and holds the paths for the user's own browser.
TEST_F(HistoryBrowserTest, EitherNameOfLoopbackShowsTheHistory) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Output o = browser.dom(link("&at=" + std::to_string(kSecond + 60), host), 4000);
    ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
    EXPECT_EQ(attr(tag_of(o.out, "main"), "class"), "wrap") << "the page file was not served";
    EXPECT_EQ(attr(body_tag(o.out), "data-state"), "ok");
    EXPECT_EQ(attr(tag_of(o.out, "auth"), "hidden"), "");
    EXPECT_EQ(entries(o.out),
              (std::vector<std::string>{"docs", "data.bin", "new.txt", "notes.txt"}));
  }
}

TEST_F(HistoryBrowserTest, HistoryListsVersionsAndTheComparisonShowsChangedLines) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  const std::string page =
      link("&file=" + percent_encode(root + "/notes.txt") + "&a=" + std::to_string(first_id) +
           "&b=" + std::to_string(second_id));
  Output o = browser.dom(page, 5000);
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  const std::string& dom = o.out;
  EXPECT_EQ(attr(tag_of(dom, "history"), "hidden"), "<absent>");
  EXPECT_EQ(text_of(dom, "history-path"), root + "/notes.txt");
  // Cuts out the history table's body, since the table of newest versions has rows with the same
  // data-id and data-digest attributes.
  std::size_t from = dom.find("id=\"history-body\"");
  ASSERT_NE(from, std::string::npos);
  const std::string rows = dom.substr(from, dom.find("</tbody>", from) - from);
  std::regex row("<tr data-id=\"([0-9]+)\" data-digest=\"([0-9a-f]{64})\"><th scope=\"row\">");
  std::vector<std::string> ids, digests;
  for (auto it = std::sregex_iterator(rows.begin(), rows.end(), row); it != std::sregex_iterator();
       ++it) {
    ids.push_back((*it)[1]);
    digests.push_back((*it)[2]);
  }
  ASSERT_EQ(ids.size(), 2u) << dom;
  // The history lists the oldest version first.
  EXPECT_EQ(ids[0], std::to_string(first_id));
  EXPECT_EQ(digests[0], sha256_hex(notes_v1));
  EXPECT_EQ(digests[1], sha256_hex(notes_v2));
  // The changed lines, marked as removed or added, and nothing else marked.
  std::regex changed(
      "data-op=\"(del|add)\"><span class=\"visually-hidden\">[^<]*</span>([^<]*)</span>");
  // Each mark joins the operation with the line's text, as in "del beta". The visually hidden
  // label between them is matched but left out.
  std::vector<std::string> marks;
  for (auto it = std::sregex_iterator(dom.begin(), dom.end(), changed);
       it != std::sregex_iterator(); ++it)
    marks.push_back((*it)[1].str() + " " + (*it)[2].str());
  EXPECT_EQ(marks, (std::vector<std::string>{"del beta", "add BETA", "add delta"}));
  EXPECT_NE(dom.find("data-op=\"same\">gamma</span>"), std::string::npos);
  EXPECT_NE(text_of(dom, "compare-note").find("1 lines removed, 2 added"), std::string::npos)
      << text_of(dom, "compare-note");
  EXPECT_TRUE(
      browser.screenshot(page, build_dir() + "/dashboard-history.png", "1280,1800", {}, 5000));
  EXPECT_TRUE(browser.screenshot(page, build_dir() + "/dashboard-history-dark.png", "1280,1800",
                                 {"--force-dark-mode"}, 5000));
  EXPECT_TRUE(
      browser.screenshot(page, build_dir() + "/dashboard-history-phone.png", "390,2400", {}, 5000));
}

TEST_F(HistoryBrowserTest, DownloadButtonGivesTheExactBytes) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  struct Case {
    std::string name;
    std::vector<std::string> contents;  // of every version, oldest first
  } cases[] = {{"notes.txt", {notes_v1, notes_v2}}, {"data.bin", {binary}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output o = browser.dom(link("&file=" + percent_encode(root + "/" + c.name)), 4000);
    ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
    std::regex button("<a class=\"btn\" href=\"(/api/blob/[^\"]*)\" download=\"([^\"]*)\"");
    std::size_t n = 0;
    for (auto it = std::sregex_iterator(o.out.begin(), o.out.end(), button);
         it != std::sregex_iterator(); ++it, ++n) {
      // Stops before c.contents is indexed past its end if the page has too many buttons; the
      // count after the loop catches too few.
      ASSERT_LT(n, c.contents.size());
      EXPECT_EQ((*it)[2].str(), c.name);
      std::string answer = http_get(port, (*it)[1].str(), 20);
      // The first blank line is the one ending the headers. The blank line inside data.bin comes
      // later and stays in the body.
      std::size_t at = answer.find("\r\n\r\n");
      ASSERT_NE(at, std::string::npos) << answer;
      EXPECT_EQ(answer.substr(at + 4), c.contents[n]) << "version " << n;
      EXPECT_NE(answer.find("Content-Disposition: attachment; filename=\"" + c.name + "\"\r\n"),
                std::string::npos)
          << answer.substr(0, at);
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n", 0),
                0u);
    }
    EXPECT_EQ(n, c.contents.size()) << "a button for every version";
  }
}

// A search from a link: by name over every path ever recorded (a removed one too), by content
// over every version; each result links to the history of its file.
TEST_F(HistoryBrowserTest, SearchFindsNamesAndContentsAndLinksToTheHistory) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  struct Case {
    std::string hash;
    std::vector<std::string> paths;  // of the rows, in order
    std::string row_attr, first_value, shot;
  } cases[] = {
      {"#find=*.txt",
       {root + "/new.txt", root + "/notes.txt", root + "/old.txt"},
       "data-present",
       "true",
       "dashboard-search-names.png"},
      {"#grep=BETA", {root + "/notes.txt"}, "data-change", "+", "dashboard-search-contents.png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hash);
    const std::string page = url("/" + c.hash);
    Output o = browser.dom(page, 4000);
    ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
    std::vector<std::string> paths, values;
    std::regex row("<tr data-path=\"([^\"]*)\" " + c.row_attr + "=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(o.out.begin(), o.out.end(), row);
         it != std::sregex_iterator(); ++it) {
      paths.push_back((*it)[1]);
      values.push_back((*it)[2]);
    }
    EXPECT_EQ(paths, c.paths);
    ASSERT_FALSE(values.empty());
    EXPECT_EQ(values[0], c.first_value);
    EXPECT_EQ(attr(tag_of(o.out, "search"), "data-results"), std::to_string(c.paths.size()));
    // Each path opens its file's history in its folder.
    EXPECT_NE(o.out.find("href=\"#root=" + percent_encode(root) +
                         "&amp;file=" + percent_encode(root + "/notes.txt") + "\""),
              std::string::npos);
    EXPECT_TRUE(browser.screenshot(page, build_dir() + "/" + c.shot, "1280,1100", {}, 4000));
  }
  // The removed file is told as such.
  Output o = browser.dom(url("/#find=old*"), 4000);
  EXPECT_NE(o.out.find("<tr data-path=\"" + root +
                       "/old.txt\" data-present=\"false\" "
                       "class=\"removed\">"),
            std::string::npos);
}

// With removed files shown, the browser of a moment lists the files that went by then, greyed,
// with the time they went.
TEST_F(HistoryBrowserTest, BrowserShowsRemovedFilesWithTheTimeTheyWent) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  const std::string page = link("&at=" + std::to_string(kSecond + 60) + "&removed=1");
  Output o = browser.dom(page, 4000);
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  // The rows of files that are there, then the removed one, greyed.
  EXPECT_EQ(entries(o.out), (std::vector<std::string>{"docs", "data.bin", "new.txt", "notes.txt"}));
  EXPECT_NE(o.out.find("<tr data-type=\"file\" data-name=\"old.txt\" class=\"removed\" "
                       "data-removed=\"" +
                       std::to_string(kSecond) + "\">"),
            std::string::npos);
  EXPECT_TRUE(browser.screenshot(page, build_dir() + "/dashboard-browse-removed.png", "1280,1700",
                                 {}, 4000));
  // Without them, as before.
  o = browser.dom(link("&at=" + std::to_string(kSecond + 60)), 4000);
  EXPECT_EQ(entries(o.out), (std::vector<std::string>{"docs", "data.bin", "new.txt", "notes.txt"}));
  EXPECT_EQ(o.out.find("data-name=\"old.txt\""), std::string::npos);
}

// The recent versions name their path, time and reason beside their digest.
TEST_F(HistoryBrowserTest, RecentVersionsShowPathTimeAndReason) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  Output o = browser.dom(url("/"), 4000);
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  std::regex row(
      "<tr data-id=\"([0-9]+)\" data-digest=\"[0-9a-f]{64}\">.*?<td class=\"recent-path "
      "path\"><a href=\"[^\"]*\">([^<]*)</a></td><td class=\"recent-recorded "
      "hide-sm\"><time datetime=\"([^\"]*)\">[^<]*</time></td><td class=\"recent-reason "
      "hide-sm\">([^<]*)</td>");
  std::vector<std::string> got;
  for (auto it = std::sregex_iterator(o.out.begin(), o.out.end(), row);
       it != std::sregex_iterator(); ++it)
    got.push_back((*it)[1].str() + " " + (*it)[2].str() + " " + (*it)[4].str());
  EXPECT_EQ(got, (std::vector<std::string>{
                     std::to_string(second_id + 1) + " " + root + "/new.txt monitor",
                     std::to_string(second_id) + " " + root + "/notes.txt monitor",
                     "4 " + root + "/data.bin monitor", "3 " + root + "/docs/plan.md monitor",
                     "2 " + root + "/old.txt monitor",
                     std::to_string(first_id) + " " + root + "/notes.txt monitor"}));
  EXPECT_TRUE(
      browser.screenshot(url("/"), build_dir() + "/dashboard-recent.png", "1280,2200", {}, 4000));
}

// A link pasted while the page is open changes only its hash: the page opens what it names. The
// page is framed by a local page that changes the frame's hash once it has loaded.
TEST_F(HistoryBrowserTest, APastedLinkOpensItsView) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  TempDir dir;
  const std::string later =
      link("&at=" + std::to_string(kFirst + 60) + "&file=" + percent_encode(root + "/notes.txt"));
  write_file(dir / "frame.html",
             "<!doctype html><body style=\"margin:0\"><iframe id=\"f\" src=\"" + url("/") +
                 "\" style=\"border:0;width:100%;height:1800px\"></iframe><script>setTimeout("
                 "function(){document.getElementById('f').src='" +
                 later + "';},3000);</script></body>");
  EXPECT_TRUE(browser.screenshot("file://" + (dir / "frame.html"),
                                 build_dir() + "/dashboard-pasted-link.png", "1280,1800", {},
                                 8000));
}

TEST_F(HistoryBrowserTest, ClientOffLoopbackWithoutTheTokenIsAskedForIt) {
  const std::string host = local_address_off_loopback();
  if (host.empty()) GTEST_SKIP() << "this machine has no address off loopback";
  RunOptions opt;
  opt.home = home.path();
  opt.cwd = source_dir();
  // ServeProcess expects loopback; this server listens on the other address instead.
  port = free_port();
  write_config(home.path(),
               "[server]\nhost = \"" + host + "\"\nport = " + std::to_string(port) + "\n");
  int out_fd = -1;
  pid_t pid = spawn_kestrold({"serve"}, opt, &out_fd);
  std::string line = read_line(out_fd, std::chrono::seconds(30));
  const std::string page = "http://" + host + ":" + std::to_string(port) + "/";
  // Must be set before the browser runs, because the resolver rules are built from it at each run
  // and would otherwise block this host.
  browser.also_reachable = ", EXCLUDE " + host;
  Output o = browser.dom(page, 4000);
  // The server is killed before the assertions below, since a fatal one returns at once and would
  // leave it running.
  kill_and_reap(pid);
  ::close(out_fd);
  ASSERT_EQ(line.rfind("serve " + host, 0), 0u) << line;
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  EXPECT_EQ(attr(body_tag(o.out), "data-auth"), "needed");
  EXPECT_EQ(attr(tag_of(o.out, "auth"), "hidden"), "<absent>");
  EXPECT_EQ(o.out.find(root), std::string::npos) << "no path shown without the token";
  EXPECT_TRUE(entries(o.out).empty());
  // The figures that were always open are still shown.
  EXPECT_EQ(attr(body_tag(o.out), "data-state"), "ok");
  // Started again from the same configuration, so the address in page still holds for the picture.
  pid = spawn_kestrold({"serve"}, opt, &out_fd);
  read_line(out_fd, std::chrono::seconds(30));
  EXPECT_TRUE(browser.screenshot(page, build_dir() + "/dashboard-token.png", "1280,900", {}, 4000));
  kill_and_reap(pid);
  ::close(out_fd);
}

// Ten days of daily edits with a scan each day, purged to its two newest days: the timeline shows
// the kept moments and the stretch purged before them, and a moment there says so.
class PurgedBrowserTest : public DashboardBrowserTest {
 protected:
  static constexpr int64_t kStart = 1700000000, kDay = 86400, kNow = kStart + 9 * kDay + 3600;
  const std::string root = "/home/ann/diary";

  void SetUp() override {
    DashboardBrowserTest::SetUp();
    if (IsSkipped()) return;
    Db db(home / "data/index.sqlite");
    Store store(home / "data/spool");
    ASSERT_OK(db_add_root(db, root));
    {
      TimedHistory h(db, &store);
      for (int64_t d = 0; d < 10; ++d) {
        h.record(root + "/today.txt", "day " + std::to_string(d), kStart + d * kDay);
        if (d % 2 == 0)
          h.record(root + "/even.txt", "even " + std::to_string(d), kStart + d * kDay);
        h.scan(root, kStart + d * kDay + 60);
      }
      h.commit();
    }
    RetentionPlan done;
    ASSERT_OK(purge_by_policy(db, {0, 2, 0, 0, 0, 0}, kNow, done));
    ASSERT_GT(done.versions_removed, 0);
    kept = done.moments;
    ASSERT_OK(db_purged_moment(db, kPurged, around));
    ASSERT_TRUE(around.purged);
  }

  std::string link(int64_t at) {
    return url("/#root=" + percent_encode(root) + "&at=" + std::to_string(at));
  }

  const int64_t kPurged = kStart + 3 * kDay + 600;
  std::vector<KeptMoment> kept;
  PurgedMoment around;
};

TEST_F(PurgedBrowserTest, TimelineShowsTheKeptMomentsAndAPurgedMomentSaysSo) {
  ASSERT_NO_FATAL_FAILURE(start_server());
  Output o = browser.dom(link(kPurged), 4000);
  ASSERT_EQ(o.status, 0) << o.err.substr(0, 4000);
  const std::string& dom = o.out;
  EXPECT_EQ(attr(tag_of(dom, "purged-note"), "hidden"), "<absent>");
  EXPECT_NE(dom.find("Versions around this moment were purged"), std::string::npos);
  // The way to the nearest whole moment: none comes before, so the one after.
  EXPECT_FALSE(around.has_before);
  EXPECT_NE(dom.find("data-at=\"" + std::to_string(around.after) + "\""), std::string::npos);
  std::size_t marks = 0;
  for (std::size_t at = dom.find("class=\"kept\""); at != std::string::npos;
       at = dom.find("class=\"kept\"", at + 1))
    ++marks;
  EXPECT_EQ(marks, kept.size());
  EXPECT_NE(dom.find("class=\"purged-span\""), std::string::npos);
  EXPECT_NE(dom.find("class=\"scan purged\""), std::string::npos);
  EXPECT_TRUE(browser.screenshot(link(kPurged), build_dir() + "/dashboard-purged.png", "1280,1100",
                                 {}, 4000));
  // A kept moment is whole: nothing to say.
  o = browser.dom(link(kept.front().at), 4000);
  EXPECT_EQ(attr(tag_of(o.out, "purged-note"), "hidden"), "");
}

// A plain TEST without the fixture, so it runs even where Chromium is not installed.
TEST(DashboardPage, NeedsNothingFromOutside) {
  std::string page = read_file(source_dir() + "/src/kestrold/dashboard.html");
  // An empty page would pass all the checks below.
  ASSERT_FALSE(page.empty());
  // Every src and href points inside the page or is inline data.
  std::regex ref("\\b(src|href)\\s*=\\s*\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref); it != std::sregex_iterator();
       ++it) {
    std::string target = (*it)[2];
    EXPECT_TRUE(target.rfind("#", 0) == 0 || target.rfind("data:", 0) == 0) << target;
  }
  // These load things without a src or href that the expression above would see, such as a style
  // sheet's import.
  for (const char* banned : {"@import", "url(", "<iframe", "<object", "<embed"})
    EXPECT_EQ(page.find(banned), std::string::npos) << banned;
  // The page talks only to the server that served it.
  std::regex fetch_call("fetch(Json)?\\(\\s*\"([^\"]*)\"");
  // Sees only calls to fetch or fetchJson whose first argument starts as a string literal in
  // double quotes.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), fetch_call);
       it != std::sregex_iterator(); ++it)
    EXPECT_EQ(std::string((*it)[2]).rfind("/api/", 0), 0u) << (*it)[2];
}

}  // namespace
