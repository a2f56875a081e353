// End-to-end tests of sync and recover against an object store that misbehaves: one that
// throttles or fails, and a hostile one that answers with more than it should. The store is a
// small in-process HTTP server speaking the part of S3 that sync and recover use; it checks no
// signature, so that what is tested is the client's answer to the store's behaviour.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold::testing {
namespace {

// A fake S3 store runs in threads of the test process while the kestrold binary runs against it as
// a child. Each connection has its own thread, which cuts requests out of the byte stream and
// passes them to one function that answers under a single mutex. The mode, read anew for each
// request, decides how that answer departs from an honest one, so a test can sync honestly and
// then switch before recover. Tests judge the client by its status and output, by what its home
// then holds, and by how often each request was tried.
enum class Mode {
  kHonest,
  kThrottleFirstTry,  // every request's first try gets 503 SlowDown
  kFailAlways,        // every request gets 500 InternalError
  kLongerBlobs,       // a blob's GET gives more bytes than the listing says it holds
  kGiantListing,      // a listing answer larger than any real one
  kGiantIndex,        // the listing gives the index a size no index of kestrold's has
};

// Turns "%2F" into the byte 0x2F, '/'. An escape cut off by the end, such as a final "%2", is kept
// as it stands.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Path-style S3 over HTTP/1.1 keep-alive on a loopback port: PUT, GET (objects and ListObjectsV2
// with prefix and delimiter), DELETE, for any bucket.
class FakeStore {
 public:
  // The socket is listening and port_ is filled in before the thread starts, so the port can be
  // handed out as soon as the constructor returns.
  FakeStore() : listener_(loopback_socket(true, &port_)) {
    acceptor_ = std::thread([this] { accept_all(); });
  }
  // Shutting the sockets down wakes threads blocked in recv or accept. The mutex is released
  // before the joins because a connection thread may still need it to finish an answer. The
  // acceptor is joined first: only it appends to connections_, so the loop after it sees a list
  // that no longer grows.
  ~FakeStore() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    ::shutdown(listener_.get(), SHUT_RDWR);
    acceptor_.join();
    for (std::thread& t : connections_) t.join();
  }
  int port() const { return port_; }
  void set_mode(Mode m) {
    std::lock_guard<std::mutex> hold(mu_);
    mode_ = m;
  }
  // Tries of requests of one method whose target starts so.
  int tries(const std::string& method, const std::string& target) {
    // Targets are matched as sent, still percent-encoded and with their query, and the counts of
    // all that share the start are summed.
    std::lock_guard<std::mutex> hold(mu_);
    int n = 0;
    for (const auto& [what, count] : seen_)
      if (what.rfind(method + " " + target, 0) == 0) n += count;
    return n;
  }

 private:
  void accept_all() {
    for (;;) {
      int fd = ::accept(listener_.get(), nullptr, nullptr);
      // Taken after accept, so a connection arriving during shutdown is either in open_ before the
      // destructor walks it, or sees stopping_ and is closed here. Without this its thread could
      // block in recv and the join would hang.
      std::lock_guard<std::mutex> hold(mu_);
      if (fd < 0 || stopping_) {
        if (fd >= 0) ::close(fd);
        return;
      }
      open_.push_back(fd);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Answers one connection's requests in turn until the peer closes, a send fails or the
  // destructor shuts the socket down. Bytes read past one request stay in the buffer as the start
  // of the next.
  void serve(int fd) {
    std::string in;
    char buf[65536];
    for (;;) {
      std::size_t end;
      while ((end = in.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string head = in.substr(0, end);
      in.erase(0, end + 4);
      std::size_t length = 0;
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      // The name is matched in lower case since header names ignore case. The pattern is 17
      // characters long with its line break and colon, and stoul skips the space after it. Without
      // the header the body is taken as empty.
      if (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(lower.substr(at + 17));
      while (in.size() < length) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<std::size_t>(n));
      }
      std::string body = in.substr(0, length);
      in.erase(0, length);
      std::string method = head.substr(0, head.find(' '));
      std::size_t t0 = head.find(' ') + 1;
      std::string target = head.substr(t0, head.find(' ', t0) - t0);
      if (!send_all(fd, answer(method, target, body))) return;
    }
  }

  // Content-Length is taken from the body actually sent, so even an overlong blob is well-formed
  // HTTP and the connection stays usable.
  static std::string reply(int status, const std::string& reason, const std::string& body,
                           const std::string& more = "") {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + more + "\r\n" + body;
  }
  static std::string error(int status, const std::string& reason, const std::string& code) {
    return reply(status, reason, "<?xml version=\"1.0\"?><Error><Code>" + code + "</Code></Error>");
  }

  std::string answer(const std::string& method, const std::string& target,
                     const std::string& body) {
    std::lock_guard<std::mutex> hold(mu_);
    // Counted before the mode is looked at, so refused tries count too. The key is method and full
    // target, so each distinct request has a first try of its own.
    const int tries = ++seen_[method + " " + target];
    if (mode_ == Mode::kFailAlways) return error(500, "Internal Server Error", "InternalError");
    if (mode_ == Mode::kThrottleFirstTry && tries == 1) return error(503, "Slow Down", "SlowDown");
    std::size_t q = target.find('?');
    std::string path = percent_decode(target.substr(0, q));
    std::string query = q == std::string::npos ? "" : target.substr(q + 1);
    // Drops the bucket: "/bucket/t/a/b/index.sqlite" gives the key "t/a/b/index.sqlite", while
    // "/bucket" gives an empty key, which a GET takes as a listing.
    std::size_t slash = path.find('/', 1);
    std::string key = slash == std::string::npos ? "" : path.substr(slash + 1);
    if (method == "PUT") {
      objects_[key] = body;
      return reply(200, "OK", "", "ETag: \"" + sha256_hex(body).substr(0, 32) + "\"\r\n");
    }
    if (method == "DELETE") {
      objects_.erase(key);
      return reply(204, "No Content", "");
    }
    if (method == "GET" && key.empty()) return listing(query);
    if (method == "GET") {
      auto it = objects_.find(key);
      if (it == objects_.end()) return error(404, "Not Found", "NoSuchKey");
      std::string name = key.substr(key.rfind('/') + 1);
      // Only names that are digests grow, by 1 MiB; the index is still served exactly, so recover
      // gets as far as the blobs.
      bool longer = mode_ == Mode::kLongerBlobs && is_digest(name);
      return reply(200, "OK", it->second + (longer ? std::string(1 << 20, 'x') : ""));
    }
    return error(400, "Bad Request", "InvalidRequest");
  }

  std::string listing(const std::string& query) {
    // 9 MiB of blanks, just over the 8 MiB at which the client's message says it stops.
    if (mode_ == Mode::kGiantListing)
      return reply(200, "OK",
                   "<ListBucketResult>" + std::string(9 << 20, ' ') + "</ListBucketResult>");
    std::string prefix;
    std::size_t at = query.find("prefix=");
    if (at != std::string::npos)
      prefix = percent_decode(query.substr(at + 7, query.find('&', at) - at - 7));
    std::string xml = "<?xml version=\"1.0\"?><ListBucketResult><IsTruncated>false</IsTruncated>";
    for (const auto& [key, bytes] : objects_) {
      // Keeps only keys directly below the prefix: for "t/a/b/", "t/a/b/index.sqlite" is listed
      // and a key with a further '/' is left out.
      if (key.rfind(prefix, 0) != 0 || key.find('/', prefix.size()) != std::string::npos) continue;
      const bool giant = mode_ == Mode::kGiantIndex && key.size() >= 12 &&
                         key.compare(key.size() - 12, 12, "index.sqlite") == 0;
      // 17 GiB is only claimed, never stored, and lies one above the 16 GiB limit in the client's
      // message. The 64-bit type is needed because the shift would overflow an int.
      const uint64_t size = giant ? uint64_t{17} << 30 : bytes.size();
      xml += "<Contents><Key>" + key + "</Key><LastModified>2027-01-01T00:00:00.000Z" +
             "</LastModified><Size>" + std::to_string(size) + "</Size></Contents>";
    }
    return reply(200, "OK", xml + "</ListBucketResult>");
  }

  // Must stay above listener_: members are initialized in this order, and a later "= 0" would wipe
  // the port that loopback_socket wrote.
  int port_ = 0;
  Fd listener_;
  // Guards the mode, the stop flag, the objects, the counts and the list of open sockets, which
  // the test, acceptor and connection threads share.
  std::mutex mu_;
  Mode mode_ = Mode::kHonest;
  bool stopping_ = false;
  std::map<std::string, std::string> objects_;
  std::map<std::string, int> seen_;
  std::vector<int> open_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;  // last: started once everything it uses is built
};

class MisbehavingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    write_config(home.path(), "[remote]\nurl = \"s3+http://127.0.0.1:" +
                                  std::to_string(store.port()) + "/bucket/t/a/b\"\n");
  }
  RunOptions options(const std::string& h) const {
    RunOptions o;
    o.home = h;
    o.env["AWS_ACCESS_KEY_ID"] = "KESTROLDTESTKEY00000";
    o.env["AWS_SECRET_ACCESS_KEY"] = "kestrold-test-secret";
    o.time_limit_seconds = 120;
    return o;
  }
  // Sizes and seeds both differ by i, so the n contents are distinct and sync has n blobs to send.
  // The index and spool are closed on return, before a command opens them.
  void add_blobs(int n) {
    Db db(home / "data/index.sqlite");
    Store s(home / "data/spool");
    for (int i = 0; i < n; ++i)
      ASSERT_GT(
          ingest_bytes(db, s, "f" + std::to_string(i), random_bytes(3000 + i, 60 + i), "manual"),
          0);
  }

  FakeStore store;
  TempDir home;
};

int lines(const std::string& text) {
  return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

struct Misbehaviour {
  // Also the suffix of the test's name, so it must be unique and hold only letters and digits.
  const char* name;
  Mode mode;
  int status;
  const char* out;
  const char* reason;  // part of the one line on standard error; nullptr: none
};

// Lets gtest print a case by its name in failure messages instead of as raw bytes.
std::ostream& operator<<(std::ostream& os, const Misbehaviour& c) { return os << c.name; }

class SyncToMisbehavingStore : public MisbehavingStore,
                               public ::testing::WithParamInterface<Misbehaviour> {};

TEST_P(SyncToMisbehavingStore, RetriesWhatMayPassAndNamesWhatDoesNot) {
  const Misbehaviour& c = GetParam();
  add_blobs(3);
  store.set_mode(c.mode);
  RunResult r = run_kestrold({"sync"}, options(home.path()));
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out);
  if (c.reason) {
    EXPECT_EQ(lines(r.err), 1) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  switch (c.mode) {
    // Three blobs and the index make four targets, each tried twice: 4 * 2 = 8.
    case Mode::kThrottleFirstTry:
      // Each blob and the index went up on the second try.
      EXPECT_EQ(store.tries("PUT", "/bucket/t/a/b/"), 8);
      break;
    case Mode::kFailAlways:
      // The listing was tried a few times with pauses between, then given up: nothing was sent.
      EXPECT_GT(store.tries("GET", "/bucket?"), 2);
      EXPECT_LT(store.tries("GET", "/bucket?"), 10);
      // "/" starts every target, so this covers any PUT at all.
      EXPECT_EQ(store.tries("PUT", "/"), 0);
      break;
    default:
      break;
  }
}

// The two modes left out act on what recover reads and have tests of their own below.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncToMisbehavingStore,
    ::testing::Values(
        Misbehaviour{"Honest", Mode::kHonest, 0, "sync=3\n", nullptr},
        Misbehaviour{"ThrottlesEveryFirstTry", Mode::kThrottleFirstTry, 0, "sync=3\n", nullptr},
        Misbehaviour{"FailsThroughout", Mode::kFailAlways, 1, "sync=0\n",
                     "cannot list t/a/b: the server reported a failure (HTTP 500 InternalError)"},
        Misbehaviour{"AnswersAListingOfMegabytes", Mode::kGiantListing, 1, "sync=0\n",
                     "cannot list t/a/b: the server answered with more than 8 MiB"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MisbehavingStore, RecoverTakesNoMoreOfABlobThanItsSizeAndStoresNoneOfIt) {
  add_blobs(4);
  ASSERT_EQ(run_kestrold({"sync"}, options(home.path())).status, 0);
  // The listing still gives the true sizes, so each blob's answer now contradicts it by 1 MiB.
  store.set_mode(Mode::kLongerBlobs);
  TempDir fresh;
  // The copied config points the empty home at the same store and prefix.
  write_config(fresh.path(), read_file(home / "config/config.toml"));
  RunResult r = run_kestrold({"recover"}, options(fresh.path()));
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "recover=0\n");
  EXPECT_NE(r.err.find("is longer than its blob"), std::string::npos) << r.err;
  // The versions are there, without their content, which verify names.
  EXPECT_EQ(run_kestrold({"stats"}, options(fresh.path())).out, "blobs=4\nversions=4\n");
  // Neither a whole blob nor a temporary may remain from the refused downloads.
  EXPECT_TRUE(audit_spool(fresh / "data/spool").whole.empty());
  EXPECT_EQ(audit_spool(fresh / "data/spool").temporaries, 0);
}

TEST_F(MisbehavingStore, RecoverRefusesAnIndexOverTheLimitUnread) {
  add_blobs(2);
  ASSERT_EQ(run_kestrold({"sync"}, options(home.path())).status, 0);
  store.set_mode(Mode::kGiantIndex);
  TempDir fresh;
  write_config(fresh.path(), read_file(home / "config/config.toml"));
  RunResult r = run_kestrold({"recover"}, options(fresh.path()));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "recover=0\n");
  EXPECT_EQ(r.err,
            "kestrold: recover: the remote index t/a/b/index.sqlite is 17.0 GiB, more than the "
            "16.0 GiB kestrold takes\n");
  // The size in the listing alone must bring the refusal: the index itself is never asked for.
  EXPECT_EQ(store.tries("GET", "/bucket/t/a/b/index.sqlite"), 0);
  EXPECT_EQ(run_kestrold({"stats"}, options(fresh.path())).out, "blobs=0\nversions=0\n");
}

}  // namespace
}  // namespace kestrold::testing
