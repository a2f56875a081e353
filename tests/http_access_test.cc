// Who may ask `kestrold serve` for what, through the running server: requests that name another
// server or come from a page of another origin, the owner of a loopback client's socket as the
// kernel's tables give it, another local user with and without the token, and which dashboard
// page is served when others could have put one in the working directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

using namespace kestrold;
using namespace kestrold::testing;

namespace {

namespace fs = std::filesystem;

// The second local user of these tests: root cannot be refused anything, so the refusals are
// shown to nobody.
constexpr uid_t kOtherUser = 65534;
// What the server reads of a request at most.
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

// The answer to a request for paths or contents without the owner's socket or the token.
const std::string kUnauthorizedBody =
    "{\"error\":\"a token is needed: send Authorization: Bearer <token>, the token of "
    "config_dir/credentials\"}";
const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nWWW-Authenticate: Bearer "
    "realm=\"kestrold\"\r\nCache-Control: no-store\r\nContent-Length: " +
    std::to_string(kUnauthorizedBody.size()) + "\r\nConnection: close\r\n\r\n" + kUnauthorizedBody;

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find('\r')); }

sockaddr_storage endpoint(const char* address, uint16_t port) {
  sockaddr_storage s{};
  if (std::string(address).find(':') == std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in&>(s);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &a.sin_addr);
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(s);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, address, &a.sin6_addr);
  }
  return s;
}

// ---------------------------------------------------------------- the kernel's socket tables

// Lines as a little-endian machine's /proc/net/tcp and tcp6 hold them: a server on 9922 (0x26C2)
// with its accepted socket listed before the client's, a client that closed and waits out its
// last packets, and clients on IPv6 sockets.
const std::string kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:26C2 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "23456 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:26C2 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 "
    "34568 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D431 0100007F:26C2 01 00000000:00000000 00:00000000 00000000 65534        0 "
    "34567 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:D432 0100007F:26C2 06 00000000:00000000 03:00001770 00000000     0        0 "
    "0 3 0000000000000000\n"
    "   4: 0200007F:D431 0100007F:26C2 01 00000000:00000000 00:00000000 00000000  1001        0 "
    "34570 1 0000000000000000 20 4 30 10 -1\n";
const std::string kTcp6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0000000000000000FFFF00000100007F:D433 0000000000000000FFFF00000100007F:26C2 01 "
    "00000000:00000000 00:00000000 00000000  1000        0 45678 1 0000000000000000 20 4 30 10 "
    "-1\n"
    "   1: 00000000000000000000000001000000:D434 00000000000000000000000001000000:26C2 01 "
    "00000000:00000000 00:00000000 00000000  1002        0 45679 1 0000000000000000 20 4 30 10 "
    "-1\n";

TEST(HttpAccess, SocketOwnerIsTheUidOfTheLineWithBothEndsInTheirPlaces) {
  if (std::endian::native != std::endian::little)
    GTEST_SKIP() << "the lines here are those of a little-endian machine";
  struct Case {
    const char* what;
    const std::string& table;
    sockaddr_storage local, remote;
    bool found;
    uint32_t uid;
  } cases[] = {
      // The server's own end of the connection is listed first, under the server's uid.
      {"the client's end", kTcp, endpoint("127.0.0.1", 54321), endpoint("127.0.0.1", 9922), true,
       65534},
      {"the server's end", kTcp, endpoint("127.0.0.1", 9922), endpoint("127.0.0.1", 54321), true,
       0},
      {"another loopback address", kTcp, endpoint("127.0.0.2", 54321), endpoint("127.0.0.1", 9922),
       true, 1001},
      // Listed as root's: were it taken for root's, a client of any user would pass for root by
      // closing right after asking.
      {"a closed client", kTcp, endpoint("127.0.0.1", 54322), endpoint("127.0.0.1", 9922), false,
       0},
      {"no such port", kTcp, endpoint("127.0.0.1", 54323), endpoint("127.0.0.1", 9922), false, 0},
      {"another server port", kTcp, endpoint("127.0.0.1", 54321), endpoint("127.0.0.1", 9923),
       false, 0},
      // An IPv6 socket connected to an IPv4 server shows the mapped addresses.
      {"mapped into IPv6", kTcp6, endpoint("127.0.0.1", 54323), endpoint("127.0.0.1", 9922), true,
       1000},
      {"mapped, asked as IPv6", kTcp6, endpoint("::ffff:127.0.0.1", 54323),
       endpoint("::ffff:127.0.0.1", 9922), true, 1000},
      {"IPv6 loopback", kTcp6, endpoint("::1", 54324), endpoint("::1", 9922), true, 1002},
      {"IPv4 lines are not IPv6 loopback", kTcp, endpoint("::1", 54321), endpoint("::1", 9922),
       false, 0},
  };
  for (const Case& c : cases) {
    uint32_t uid = 4242;
    EXPECT_EQ(api_tcp_socket_owner(c.table, c.local, c.remote, uid), c.found) << c.what;
    if (c.found) EXPECT_EQ(uid, c.uid) << c.what;
  }
  const std::string bad_tables[] = {
      "",
      kTcp.substr(0, kTcp.find('\n') + 1),
      "   2: 0100007F:D431 0100007F:26C2\n",
      "   2: 0100007G:D431 0100007F:26C2 01 00000000:00000000 00:00000000 00000000 65534 0 34567\n",
      "   2: 100007F:D431 0100007F:26C2 01 00000000:00000000 00:00000000 00000000 65534 0 34567\n",
  };
  for (const std::string& table : bad_tables) {
    uint32_t uid = 0;
    EXPECT_FALSE(
        api_tcp_socket_owner(table, endpoint("127.0.0.1", 54321), endpoint("127.0.0.1", 9922), uid))
        << table;
  }
}

TEST(HttpAccess, ThisProcessOwnsItsOwnLoopbackClientSocket) {
  int port = -1;
  Fd listener = loopback_socket(true, &port);
  Fd client = connect_to(port, 10);
  ASSERT_TRUE(client.ok());
  sockaddr_storage client_end{}, server_end{};
  socklen_t len = sizeof client_end;
  ASSERT_EQ(::getsockname(client.get(), reinterpret_cast<sockaddr*>(&client_end), &len), 0);
  len = sizeof server_end;
  ASSERT_EQ(::getpeername(client.get(), reinterpret_cast<sockaddr*>(&server_end), &len), 0);
  EXPECT_TRUE(api_client_is_owner(client_end, server_end));
  // The pair the other way round is the server's end, which nobody accepted yet.
  EXPECT_FALSE(api_client_is_owner(server_end, client_end));

  // A client on an IPv6 socket, which the IPv4 server sees at the IPv4 address.
  Fd v6(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 sockets here";
  sockaddr_storage to = endpoint("::ffff:127.0.0.1", static_cast<uint16_t>(port));
  ASSERT_EQ(::connect(v6.get(), reinterpret_cast<sockaddr*>(&to), sizeof(sockaddr_in6)), 0);
  sockaddr_storage mapped{};
  len = sizeof mapped;
  ASSERT_EQ(::getsockname(v6.get(), reinterpret_cast<sockaddr*>(&mapped), &len), 0);
  const auto& m = reinterpret_cast<const sockaddr_in6&>(mapped);
  EXPECT_TRUE(api_client_is_owner(endpoint("127.0.0.1", ntohs(m.sin6_port)), server_end));
  EXPECT_FALSE(api_client_is_owner(endpoint("127.0.0.1", ntohs(m.sin6_port)),
                                   endpoint("127.0.0.1", static_cast<uint16_t>(port + 1))));
}

// ---------------------------------------------------------------- through the server

// A server with one recorded secret, reachable as kestrold.lan besides its address and localhost.
class ServeAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(secret, "SECRET=hunter2\n");
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(run(home.path(), {"add", root}).status, 0);
    RunOptions opt;
    opt.home = home.path();
    opt.cwd = site.path();
    ASSERT_NO_FATAL_FAILURE(serve.start(opt, {"serve"}, "names = \"kestrold.lan\"\n"));
    port = std::to_string(serve.port);
    token = read_file(home / "config/credentials").substr(0, 32);
  }

  // One raw request on its own loopback connection: the whole answer.
  std::string ask(const std::string& request) {
    Fd s = connect_to(serve.port, 30);
    if (!s.ok()) return "<connect failed>";
    if (!send_all(s.get(), request)) return "<send failed>";
    return receive_all(s.get()).data;
  }

  // curl, as `user` when given, with more arguments before the URL.
  RunResult curl(const std::vector<std::string>& args, std::optional<uid_t> user = std::nullopt) {
    RunOptions opt;
    opt.home_set = false;
    opt.user = user;
    opt.time_limit_seconds = 60;
    std::vector<std::string> all = {"-s", "-i", "--max-time", "20"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program(find_on_path("curl"), all, opt);
  }

  TempDir home, site, tree;
  const std::string root = tree / "project";
  const std::string secret = root + "/sub/.env";
  ServeProcess serve;
  std::string port, token;
};

TEST_F(ServeAccess, RequestsNamingAnotherServerOrFromAnotherOriginAreRefused) {
  const std::string health = http_response(200, "application/json", "{\"ok\":true}");
  const std::string blob = "/api/blob/" + sha256_hex("SECRET=hunter2\n");
  auto get = [](const std::string& path, const std::string& headers) {
    return "GET " + path + " HTTP/1.1\r\n" + headers + "Accept: */*\r\n\r\n";
  };
  struct Case {
    std::string request, answer;  // the answer whole, or its status line
  } cases[] = {
      {get("/api/roots", "Host: evil.example:" + port + "\r\n"), kMisdirectedAnswer},
      {get(blob, "Host: evil.example:" + port + "\r\n"), kMisdirectedAnswer},
      {get("/", "Host: evil.example:" + port + "\r\n"), kMisdirectedAnswer},
      {get("/api/health", "User-Agent: x\r\nhost: 127.0.0.1.evil.example\r\n"), kMisdirectedAnswer},
      {get("/api/roots",
           "Host: 127.0.0.1:" + port + "\r\nOrigin: http://evil.example:" + port + "\r\n"),
       kCrossOriginAnswer},
      {get("/api/stats", "Host: localhost:" + port + "\r\nOrigin: http://localhost:3000\r\n"),
       kCrossOriginAnswer},
      {get("/api/health", "Host: localhost:" + port + "\r\n"), health},
      {get("/api/health", "Host: kestrold.lan:" + port + "\r\n"), health},
      {get("/api/roots",
           "Host: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" + port + "\r\n"),
       "HTTP/1.1 200 OK"},
      {get("/api/roots", "Host: kestrold.lan\r\n"), "HTTP/1.1 200 OK"},
      // A head that does not end within what the server reads could hide a Host past the cut: a
      // page lengthens the path of its request to push its own Host there.
      {("GET " + blob + "/" + std::string(kMaxRequestBytes, 'a')).substr(0, kMaxRequestBytes),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {("GET /api/roots HTTP/1.1\r\nX-Pad: " + std::string(kMaxRequestBytes, 'a'))
           .substr(0, kMaxRequestBytes),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {("GET /api/health HTTP/1.1\r\nX-Pad: " + std::string(kMaxRequestBytes, 'a'))
           .substr(0, kMaxRequestBytes),
       health},
  };
  for (const Case& c : cases) {
    const std::string answer = ask(c.request);
    const std::string shown = c.request.substr(0, 80);
    if (c.answer.find("\r\n") != std::string::npos)
      EXPECT_EQ(answer, c.answer) << shown;
    else
      EXPECT_EQ(status_line(answer), c.answer) << shown;
    if (c.answer.rfind("HTTP/1.1 200", 0) != 0)
      EXPECT_EQ(answer.find("project"), std::string::npos) << shown;
  }
  EXPECT_TRUE(serve.alive());
}

TEST_F(ServeAccess, RebindingNameGetsNothingWhileLocalhostWorks) {
  if (find_on_path("curl").empty()) GTEST_SKIP() << "curl is not installed";
  // What a browser does once evil.example resolves to 127.0.0.1.
  RunResult r = curl({"--resolve", "evil.example:" + port + ":127.0.0.1",
                      "http://evil.example:" + port + "/api/ls/now/" + percent_encode(root)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kMisdirectedAnswer);
  r = curl({"http://localhost:" + port + "/api/ls/now/" + percent_encode(root)});
  EXPECT_EQ(status_line(r.out), "HTTP/1.1 200 OK") << r.out;
  EXPECT_NE(r.out.find("\"name\":\"sub\""), std::string::npos) << r.out;
}

TEST_F(ServeAccess, AnotherLocalUserNeedsTheToken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  if (find_on_path("curl").empty()) GTEST_SKIP() << "curl is not installed";
  const std::string base = "http://127.0.0.1:" + port;
  const std::string blob = "/api/blob/" + sha256_hex("SECRET=hunter2\n");
  const std::string hidden[] = {"/api/roots",
                                "/api/scans",
                                "/api/ls/now/" + percent_encode(root),
                                "/api/ls/now/" + percent_encode(root + "/sub"),
                                "/api/history/" + percent_encode(secret),
                                blob};
  for (const std::string& route : hidden) {
    SCOPED_TRACE(route);
    // The user serve runs as.
    RunResult mine = curl({base + route});
    EXPECT_EQ(status_line(mine.out), "HTTP/1.1 200 OK") << mine.err;
    // Another user of this machine, for whom the file cannot be read.
    RunResult theirs = curl({base + route}, kOtherUser);
    EXPECT_EQ(theirs.status, 0) << theirs.err;
    EXPECT_EQ(theirs.out, kUnauthorized);
    // ... unless that user holds the token.
    RunResult with_token = curl({"-H", "Authorization: Bearer " + token, base + route}, kOtherUser);
    EXPECT_EQ(status_line(with_token.out), "HTTP/1.1 200 OK");
    EXPECT_EQ(with_token.out.find("SECRET") != std::string::npos, route == blob);
  }
  EXPECT_EQ(curl({base + "/api/stats"}, kOtherUser).out,
            http_response(200, "application/json", "{\"versions\":1,\"blobs\":1}"));
  RunResult read = run_program("/bin/cat", {secret}, [] {
    RunOptions o;
    o.home_set = false;
    o.user = kOtherUser;
    return o;
  }());
  EXPECT_NE(read.status, 0) << "the other user could read the file itself";
}

// ---------------------------------------------------------------- the page

// The program under <prefix>/bin with its installed page, and a working directory holding a page
// of its own.
class PageSource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant files as another user";
    fs::create_directories(prefix / "bin");
    std::error_code ec;
    fs::create_hard_link(kestrold_bin(), program, ec);
    if (ec) fs::copy_file(kestrold_bin(), program);
    write_file(installed, "<p>installed</p>");
    ::chmod(installed.c_str(), 0644);
    trust_site();
  }
  void TearDown() override { serve.stop(); }

  // The working directory's page as a clone holds it.
  void trust_site() {
    fs::remove_all(site / "src");
    write_file(site / "src/kestrold/dashboard.html", "<p>here</p>");
    for (const std::string& p : {site / "src", site / "src/kestrold"}) ::chmod(p.c_str(), 0755);
    ::chmod((site / "src/kestrold/dashboard.html").c_str(), 0644);
    ::chmod(site.path().c_str(), 0700);
  }

  void start(const std::string& cwd) {
    RunOptions opt;
    opt.home = home.path();
    opt.cwd = cwd;
    serve.program = program;
    serve.keep_err = true;
    ASSERT_NO_FATAL_FAILURE(serve.start(opt));
  }

  std::string page() {
    std::string answer = http_get(serve.port, "/");
    return answer.substr(answer.find("\r\n\r\n") + 4);
  }

  TempDir home, site, prefix;
  const std::string program = prefix / "bin/kestrold";
  const std::string installed = prefix / "share/kestrold/src/kestrold/dashboard.html";
  ServeProcess serve;
};

TEST_F(PageSource, WorkingDirectoryPageOnlyWhenNobodyElseCouldHavePutItThere) {
  ASSERT_NO_FATAL_FAILURE(start(site.path()));
  const std::string page_file = site / "src/kestrold/dashboard.html";
  auto as_other = [](const std::string& p) { ::lchown(p.c_str(), kOtherUser, kOtherUser); };
  struct Case {
    const char* what;
    std::function<void()> plant;
    std::string served;
  } cases[] = {
      {"the clone's page", [] {}, "<p>here</p>"},
      {"a working directory anyone may write", [&] { ::chmod(site.path().c_str(), 01777); },
       "<p>installed</p>"},
      {"a working directory its group may write", [&] { ::chmod(site.path().c_str(), 0770); },
       "<p>installed</p>"},
      {"src of another user", [&] { as_other(site / "src"); }, "<p>installed</p>"},
      {"src/kestrold anyone may write", [&] { ::chmod((site / "src/kestrold").c_str(), 0777); },
       "<p>installed</p>"},
      {"a page of another user", [&] { as_other(page_file); }, "<p>installed</p>"},
      {"a page anyone may write", [&] { ::chmod(page_file.c_str(), 0666); }, "<p>installed</p>"},
      {"a page that is a link",
       [&] {
         fs::rename(page_file, site / "real.html");
         fs::create_symlink(site / "real.html", page_file);
       },
       "<p>installed</p>"},
      {"src that is a link",
       [&] {
         fs::rename(site / "src", site / "real-src");
         fs::create_directory_symlink(site / "real-src", site / "src");
       },
       "<p>installed</p>"},
      {"no page", [&] { fs::remove(page_file); }, "<p>installed</p>"},
      {"a FIFO",
       [&] {
         fs::remove(page_file);
         ::mkfifo(page_file.c_str(), 0644);
       },
       "<p>installed</p>"},
      // The installed page is held to the same terms; the placeholder is the last resort.
      {"no page, installed one anyone may write",
       [&] {
         fs::remove(page_file);
         ::chmod(installed.c_str(), 0666);
       },
       "<html><body><h1>kestrold</h1></body></html>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    trust_site();
    c.plant();
    EXPECT_EQ(page(), c.served);
    ::chmod(installed.c_str(), 0644);
    fs::remove(site / "real.html");
    fs::remove_all(site / "real-src");
  }
  // The page was the working directory's at the start: nothing was said.
  kill_and_reap(serve.pid);
  serve.pid = -1;
  EXPECT_EQ(read_until_closed(serve.err_fd, std::chrono::seconds(10)), "");
  serve.err_fd = -1;
}

TEST_F(PageSource, StartSaysWhichPageItServesAndWhy) {
  // A page planted in a directory every user may write.
  TempDir shared;
  ::chmod(shared.path().c_str(), 01777);
  write_file(shared / "src/kestrold/dashboard.html", "<script>steal()</script>");
  for (const std::string& p :
       {shared / "src", shared / "src/kestrold", shared / "src/kestrold/dashboard.html"})
    ::chown(p.c_str(), kOtherUser, kOtherUser);
  const std::string cwd = fs::canonical(shared.path());
  const std::string installed_shown = fs::canonical(installed);
  ASSERT_NO_FATAL_FAILURE(start(shared.path()));
  EXPECT_EQ(read_line(serve.err_fd, std::chrono::seconds(30)),
            "kestrold: serve: serving " + installed_shown +
                ", not the working directory's src/kestrold/dashboard.html: " + cwd +
                ": writable by group or others (mode 1777)\n");
  EXPECT_EQ(page(), "<p>installed</p>");
  serve.stop();

  fs::remove(installed);
  ASSERT_NO_FATAL_FAILURE(start(shared.path()));
  EXPECT_EQ(read_line(serve.err_fd, std::chrono::seconds(30)),
            "kestrold: serve: serving the built-in page, not the working directory's "
            "src/kestrold/dashboard.html: " +
                cwd + ": writable by group or others (mode 1777); " + installed_shown +
                ": No such file or directory\n");
  EXPECT_EQ(page(), "<html><body><h1>kestrold</h1></body></html>");
}

}  // namespace
