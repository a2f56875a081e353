// `kestrold serve` with its reader threads: long answers sent as they are made and still exact,
// a damaged blob cut short rather than ended as if whole, /api/health answered at once while slow
// requests hold every reader, and SIGINT or SIGTERM ending the server with busy readers. Every
// server here must end cleanly on SIGTERM, which under ThreadSanitizer also says that none of
// its threads raced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <latch>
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

// How long /api/health may take whatever the readers do: its target is far below, this leaves
// room for a loaded machine under sanitizers.
constexpr double kPromptSeconds = 1.0;
// A blob larger than any socket buffer, so that a client that does not read holds its reader.
constexpr std::size_t kLargeBlob = 8 << 20;
// Versions of one path whose history is longer than the server holds before sending.
constexpr int kLongHistory = 4000;
// Paths a find passes over, so that it keeps a reader busy for a while (0.1 s in a Release build).
constexpr int kManyPaths = 500000;
// Clients that hold a reader each: more than the server has readers (8 at most).
constexpr int kHoldingClients = 9;
// Finds over kManyPaths at once: answered one after the other they would take seconds.
constexpr int kSlowFinds = 40;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

const std::string kHealth = http_response(200, "application/json", "{\"ok\":true}");

// Sends the request on a connection of its own and reads the whole answer.
Received ask_once(int port, const std::string& request, int rcvbuf = 0) {
  Fd c = connect_to(port, 60, nullptr, rcvbuf);
  if (!c.ok() || !send_all(c.get(), request))
    return {"<connect or send failed>", StreamEnd::kOther};
  return receive_all(c.get());
}

// Clients that ask for a path and read nothing of the answer until collected.
class HoldingClients {
 public:
  HoldingClients(int port, const std::string& path, int n) {
    for (int i = 0; i < n; ++i) {
      clients_.push_back(connect_to(port, 60, nullptr, 2048));
      EXPECT_TRUE(clients_.back().ok());
      EXPECT_TRUE(send_all(clients_.back().get(), get_request(path)));
    }
  }
  // Whether the first client's answer has begun.
  bool begun() {
    char first;
    return !clients_.empty() && ::recv(clients_[0].get(), &first, 1, MSG_PEEK) == 1;
  }
  // What each got before the server let it go.
  std::vector<Received> collect() {
    std::vector<Received> out;
    for (Fd& c : clients_) out.push_back(receive_all(c.get()));
    clients_.clear();
    return out;
  }

 private:
  std::vector<Fd> clients_;
};

class ServeReaders : public ::testing::Test {
 protected:
  void TearDown() override {
    if (serve.pid <= 0) return;
    EXPECT_EQ(serve.stop_with(SIGTERM, 60s), 0);
  }

  void start() {
    write_file(site / "src/kestrold/dashboard.html", "<p>the page</p>");
    RunOptions opt;
    opt.home = home.path();
    opt.cwd = site.path();
    serve.keep_err = true;
    ASSERT_NO_FATAL_FAILURE(serve.start(opt));
  }

  // The answer the routes make in-process, as the owner asks for it.
  ApiResp expected(const std::string& path) {
    Db db(index);
    std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
    LocatedStore store(spool, locator.get());
    ApiRequest req;
    req.path = path;
    req.owner = true;
    return api_build_response(db, store, ApiAccess{}, req);
  }

  // A blob of kLargeBlob bytes, recorded; its digest.
  std::string large_blob(uint64_t seed) {
    const std::string content = random_bytes(kLargeBlob, seed);
    Db db(index);
    Store store(spool);
    EXPECT_GT(ingest_bytes(db, store, "/r/large" + std::to_string(seed), content, "manual"), 0);
    return sha256_hex(content);
  }

  // kManyPaths paths under /r/many, written straight into the index.
  void many_paths() {
    const std::string digest = sha256_hex("many");
    { Db db(index); }  // the schema
    sql(index, "INSERT INTO blobs(digest,size) VALUES('" + digest + "',4)");
    sql(index, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
                   std::to_string(kManyPaths) +
                   ") INSERT INTO versions(path,digest,mtime,reason) SELECT '/r/many/d' || "
                   "(i/500) || '/f' || i || '.txt','" +
                   digest + "',1000,'monitor' FROM n");
  }

  TempDir home;
  TempDir site;
  const std::string index = home / "data/index.sqlite";
  const std::string spool = home / "data/spool";
  ServeProcess serve;
};

TEST_F(ServeReaders, LongAnswersGoOutAsTheyAreMadeAndWhole) {
  {
    Db db(index);
    TimedHistory h(db);
    for (int i = 0; i < kLongHistory; ++i)
      h.record("/r/long.txt", "v" + std::to_string(i), 1000 + i);
    h.record("/r/short.txt", "short", 1000);
    h.commit();
  }
  const std::string blob = "/api/blob/" + large_blob(1);
  const std::string long_history = "/api/history/%2Fr%2Flong.txt";
  ASSERT_NO_FATAL_FAILURE(start());
  enum class Framing { kWhole, kLength, kChunked, kToTheClose };
  struct Case {
    std::string what, request;
    Framing framing;
  } cases[] = {
      {"a long history in chunks", get_request(long_history), Framing::kChunked},
      // Chunks are HTTP/1.1's: older clients read up to the close.
      {"a long history to HTTP/1.0", "GET " + long_history + " HTTP/1.0\r\n\r\n",
       Framing::kToTheClose},
      {"a long history to a request without a version", "GET " + long_history + "\r\n",
       Framing::kToTheClose},
      {"a large blob", get_request(blob), Framing::kLength},
      {"a short history", get_request("/api/history/%2Fr%2Fshort.txt"), Framing::kWhole},
  };
  // All at once, each client reading on a thread of its own.
  std::vector<Received> got(std::size(cases));
  std::vector<std::thread> clients;
  std::latch go(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i)
    clients.emplace_back([&, i] {
      go.arrive_and_wait();
      got[i] = ask_once(serve.port, cases[i].request);
    });
  for (auto& t : clients) t.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = api_request_path(c.request);
    const ApiResp want = expected(path);
    ASSERT_EQ(want.status, 200) << c.what;
    EXPECT_EQ(got[i].end, StreamEnd::kEof) << c.what;
    if (c.framing == Framing::kWhole) {
      EXPECT_EQ(got[i].data, api_format_response(want)) << c.what;
      continue;
    }
    HttpAnswer a = parse_answer(got[i].data);
    EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), "HTTP/1.1 200 OK") << c.what;
    EXPECT_EQ(answer_header(a, "Content-Type"), want.content_type) << c.what;
    EXPECT_EQ(answer_header(a, "Cache-Control"), "no-store") << c.what;
    EXPECT_EQ(a.chunked, c.framing == Framing::kChunked) << c.what;
    EXPECT_EQ(answer_header(a, "Content-Length"),
              c.framing == Framing::kLength ? std::to_string(want.body.size()) : "")
        << c.what;
    if (c.framing == Framing::kChunked) {
      EXPECT_TRUE(a.complete) << c.what;
    }
    EXPECT_EQ(a.body.size(), want.body.size()) << c.what;
    EXPECT_TRUE(a.body == want.body) << c.what;
  }
}

TEST_F(ServeReaders, DamagedBlobIsAnErrorOrCutShort) {
  const std::string small = random_bytes(1000, 2);
  {
    Db db(index);
    Store store(spool);
    ASSERT_GT(ingest_bytes(db, store, "/r/small", small, "manual"), 0);
  }
  const std::string large = random_bytes(kLargeBlob, 3);
  struct Case {
    std::string what, digest;
    bool cut;  // cut short after its head went out; otherwise the JSON error, exactly
  } cases[] = {
      {"a small blob", sha256_hex(small), false},
      {"a blob larger than the server holds before sending", large_blob(3), true},
  };
  {
    // The small blob is loose: its first byte. The large one is packed alone: its last chunk,
    // at the end of its pack, so that the chunks before it go out first.
    Store store(spool);
    std::string damaged = read_file(store.path_for(cases[0].digest));
    damaged[0] = static_cast<char>(damaged[0] ^ 1);
    write_file(store.path_for(cases[0].digest), damaged);
    std::vector<std::string> packs;
    for (const auto& e : std::filesystem::directory_iterator(home / "data/packs"))
      packs.push_back(e.path());
    ASSERT_EQ(packs.size(), 1u);
    damaged = read_file(packs[0]);
    damaged.back() = static_cast<char>(damaged.back() ^ 1);
    write_file(packs[0], damaged);
  }
  ASSERT_NO_FATAL_FAILURE(start());
  for (const Case& c : cases) {
    const std::string path = "/api/blob/" + c.digest;
    Received r = ask_once(serve.port, get_request(path));
    if (!c.cut) {
      const ApiResp want = expected(path);
      EXPECT_EQ(want.status, 500);
      EXPECT_EQ(r.data, api_format_response(want)) << c.what;
      EXPECT_EQ(r.end, StreamEnd::kEof) << c.what;
      continue;
    }
    HttpAnswer a = parse_answer(r.data);
    EXPECT_EQ(a.head.substr(0, a.head.find("\r\n")), "HTTP/1.1 200 OK") << c.what;
    EXPECT_EQ(answer_header(a, "Content-Length"), std::to_string(kLargeBlob)) << c.what;
    // Never the whole length: a client cannot take the damaged bytes for the blob.
    EXPECT_LT(a.body.size(), kLargeBlob) << c.what;
    EXPECT_TRUE(large.starts_with(a.body)) << c.what;
    EXPECT_EQ(r.end, StreamEnd::kReset) << c.what;
  }
  EXPECT_EQ(http_get(serve.port, "/api/health"), kHealth);
}

TEST_F(ServeReaders, HealthIsAnsweredAtOnceWhileSlowRequestsHoldEveryReader) {
  many_paths();
  const std::string blob = "/api/blob/" + large_blob(4);
  const std::string find = "/api/find?pattern=*nothing*";
  const std::string stats = api_format_response(expected("/api/stats"));
  ASSERT_NO_FATAL_FAILURE(start());
  struct Case {
    std::string what, path;
    int clients;
  } cases[] = {
      {"finds that pass over every path", find, kSlowFinds},
      {"clients that never read a large blob", blob, kHoldingClients},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HoldingClients slow(serve.port, c.path, c.clients);
    for (int i = 0; i < 5; ++i) {
      auto asked = Clock::now();
      EXPECT_EQ(http_get(serve.port, "/api/health"), kHealth);
      EXPECT_LE(seconds_since(asked), kPromptSeconds) << "health " << i;
    }
    // A request for the index waits for a reader, then is answered whole.
    EXPECT_EQ(http_get(serve.port, "/api/stats", 120), stats);
    const std::string whole = api_format_response(expected(c.path));
    for (const Received& r : slow.collect()) {
      EXPECT_NE(r.end, StreamEnd::kTimeout);
      if (c.path == find)
        EXPECT_EQ(r.data, whole);
      else  // given up on once its time to take the answer was over
        EXPECT_TRUE(!r.data.empty() && whole.starts_with(r.data));
    }
  }
  EXPECT_TRUE(serve.alive());
}

TEST_F(ServeReaders, SignalEndsTheServerWhileReadersAreBusy) {
  many_paths();
  const std::string blob = "/api/blob/" + large_blob(5);
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_NO_FATAL_FAILURE(start());
    HoldingClients holding(serve.port, blob, kHoldingClients);
    HoldingClients finding(serve.port, "/api/find?pattern=*nothing*", kHoldingClients);
    // The readers are at work when the signal comes.
    ASSERT_TRUE(holding.begun());
    const int port = serve.port;
    int err_fd = serve.err_fd;
    serve.err_fd = -1;
    EXPECT_EQ(serve.stop_with(sig, 60s), 0);
    EXPECT_EQ(read_until_closed(err_fd, 10s), "");
    int error = 0;
    EXPECT_FALSE(connect_to(port, 10, &error).ok());
    EXPECT_EQ(error, ECONNREFUSED);
    for (const Received& r : holding.collect()) EXPECT_NE(r.end, StreamEnd::kTimeout);
    for (const Received& r : finding.collect()) EXPECT_NE(r.end, StreamEnd::kTimeout);
  }
}

}  // namespace
