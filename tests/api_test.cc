// Tests of the HTTP application layer in-process: the body of every route, the 404 answer, the
// dashboard page read from the working directory, and the exact bytes of the framed response.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

using namespace kestrold;
using namespace kestrold::testing;

namespace {

// Calls the route handler and the response formatter directly, with no socket, and compares what
// they return with expected text built here. ApiTest gives each test a fresh index and store;
// tests record contents through ingest, then ask for a path and check the body or the whole framed
// response. DashboardPageTest adds a temporary site directory and makes it the working directory,
// because the page is found relative to it. That directory is state of the whole process, so
// CwdGuard must restore it before the next test runs.
const std::string kDigestA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
const std::string kDigestB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
// 43 bytes long, the number the hand-written Content-Length headers below rely on.
const std::string kBuiltInPage = "<html><body><h1>kestrold</h1></body></html>";
const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
    "Connection: close\r\n\r\n{\"error\":\"not found\"}";

// The length is the body's size in bytes, so a body holding NUL or multi-byte characters is framed
// whole.
std::string framed(const std::string& status_line, const std::string& type,
                   const std::string& body) {
  return "HTTP/1.1 " + status_line + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// The page is looked up relative to the working directory; every test that moves it puts it back.
class CwdGuard {
 public:
  explicit CwdGuard(const std::string& dir) : saved_(std::filesystem::current_path()) {
    // If this throws, the destructor does not run, and nothing needs restoring because the
    // directory has not changed.
    std::filesystem::current_path(dir);
  }
  ~CwdGuard() {
    std::error_code ec;
    // The error_code overload is used because an exception leaving a destructor would end the
    // whole test program.
    std::filesystem::current_path(saved_, ec);
  }
  // A copy would restore the directory a second time, possibly after a later guard had moved it.
  CwdGuard(const CwdGuard&) = delete;
  CwdGuard& operator=(const CwdGuard&) = delete;

 private:
  std::filesystem::path saved_;
};

class ApiTest : public ::testing::Test {
 protected:
  std::string respond(const std::string& path) {
    return api_format_response(api_build_response(db, path));
  }
  // Returns the new version id, since expected JSON must carry the ids actually assigned. The
  // check is EXPECT because gtest's fatal ASSERT macros cannot be used in a function that returns
  // a value.
  int64_t record(const std::string& path, const std::string& content) {
    int64_t id = ingest_bytes(db, store, path, content, "manual");
    EXPECT_GT(id, 0);
    return id;
  }

  // Must stay the first member: db and store take their paths from it, and reverse destruction
  // ends them before the directory object.
  TempDir dir;
  Db db{dir / "data/index.sqlite"};
  Store store{dir / "data/spool"};
};

TEST_F(ApiTest, EveryRouteAnswersExactBytes) {
  int64_t first = record("/r/one", "a");
  int64_t second = record("/r/two", "b");
  // Repeats the path and content of the first record, so the index holds three versions but only
  // two blobs, and kDigestA appears twice in the list.
  int64_t third = record("/r/one", "a");
  std::string versions = "[{\"id\":" + std::to_string(third) + ",\"digest\":\"" + kDigestA +
                         "\"},{\"id\":" + std::to_string(second) + ",\"digest\":\"" + kDigestB +
                         "\"},{\"id\":" + std::to_string(first) + ",\"digest\":\"" + kDigestA +
                         "\"}]";
  // Declared before the guard, so the working directory is moved back before this directory object
  // is destroyed. Having no page file in it is what makes both page routes give the built-in page.
  TempDir empty_cwd;
  CwdGuard cwd(empty_cwd.path());
  struct Case {
    std::string path, expected;
  } cases[] = {
      {"/", framed("200 OK", "text/html", kBuiltInPage)},
      {"/dashboard", framed("200 OK", "text/html", kBuiltInPage)},
      {"/api/health",
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n"
       "Connection: close\r\n\r\n{\"ok\":true}"},
      {"/api/stats", framed("200 OK", "application/json", "{\"versions\":3,\"blobs\":2}")},
      {"/api/blobs", framed("200 OK", "application/json", "{\"blobs\":2}")},
      {"/api/versions", framed("200 OK", "application/json", versions)},
  };
  for (const auto& c : cases) EXPECT_EQ(respond(c.path), c.expected) << c.path;
}

TEST_F(ApiTest, PathsOutsideTheTableGetNotFound) {
  record("/r/one", "a");
  // Routes match on the exact text: a query, fragment, trailing slash, other letter case, percent
  // escape or stray whitespace each turns a known route into a 404.
  const char* paths[] = {"",
                         "/api/stats?x=1",
                         "/API/STATS",
                         "/api/stats/",
                         "/dashboard/",
                         "/index.html",
                         "//",
                         "api/health",
                         "/api/health#top",
                         "/api/%68ealth",
                         "/api/versions/",
                         "/api",
                         "/api/blob",
                         "/Dashboard",
                         " /api/health",
                         "/api/health\r\n"};
  for (const char* p : paths) {
    ApiResp r = api_build_response(db, p);
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_EQ(r.content_type, "application/json") << p;
    EXPECT_EQ(r.body, "{\"error\":\"not found\"}") << p;
    EXPECT_EQ(api_format_response(r), kNotFound) << p;
  }
}

TEST_F(ApiTest, EmptyIndexGivesZerosAndAnEmptyList) {
  EXPECT_EQ(api_build_response(db, "/api/versions").body, "[]");
  EXPECT_EQ(api_build_response(db, "/api/stats").body, "{\"versions\":0,\"blobs\":0}");
  EXPECT_EQ(api_build_response(db, "/api/blobs").body, "{\"blobs\":0}");
}

TEST_F(ApiTest, VersionListHoldsTheHundredNewestNewestFirst) {
  std::vector<std::pair<int64_t, std::string>> recorded;
  for (int i = 0; i < 150; ++i) {
    // The remainder leaves 40 distinct contents, so versions 0, 40, 80 and 120 share one blob, and
    // the stats must count 150 versions but 40 blobs.
    std::string content = "content " + std::to_string(i % 40);
    recorded.emplace_back(record("/r/f" + std::to_string(i), content), sha256_hex(content));
  }
  std::string expected = "[";
  // Indexes 149 down to 50 are exactly 100 entries; the 50 oldest versions must be left out of the
  // list though the stats still count them.
  for (int i = 149; i >= 50; --i) {
    if (i != 149) expected += ",";
    expected += "{\"id\":" + std::to_string(recorded[i].first) + ",\"digest\":\"" +
                recorded[i].second + "\"}";
  }
  expected += "]";
  EXPECT_EQ(api_build_response(db, "/api/versions").body, expected);
  EXPECT_EQ(api_build_response(db, "/api/stats").body, "{\"versions\":150,\"blobs\":40}");
}

TEST_F(ApiTest, UnreadableIndexStillAnswersHealthAndZeros) {
  record("/r/one", "a");
  // With the tables gone the queries behind the routes cannot succeed, yet each route must still
  // answer 200 with well-formed JSON.
  db.exec("DROP TABLE versions; DROP TABLE blobs;");
  EXPECT_EQ(respond("/api/health"), framed("200 OK", "application/json", "{\"ok\":true}"));
  EXPECT_EQ(respond("/api/stats"),
            framed("200 OK", "application/json", "{\"versions\":0,\"blobs\":0}"));
  EXPECT_EQ(respond("/api/blobs"), framed("200 OK", "application/json", "{\"blobs\":0}"));
  EXPECT_EQ(respond("/api/versions"), framed("200 OK", "application/json", "[]"));
}

TEST(ApiFormat, FramesStatusHeadersAndBodyExactly) {
  // The explicit length is needed because construction from a bare literal would stop at the
  // leading NUL. The 12 bytes include the final NUL and a blank line that must not be taken for
  // the end of the headers.
  const std::string binary("\0\x01\xff\xfe\r\n\r\nend\0", 12);
  struct Case {
    ApiResp resp;
    std::string expected;
  } cases[] = {
      {{200, "application/json", ""},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n"},
      {{404, "application/json", "{\"error\":\"not found\"}"}, kNotFound},
      {{200, "text/html", kBuiltInPage},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 43\r\nConnection: "
       "close\r\n\r\n" +
           kBuiltInPage},
      {{200, "text/html", binary},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 12\r\nConnection: "
       "close\r\n\r\n" +
           binary},
      // Multi-byte characters are counted in bytes.
      {{200, "text/html", "\xc3\xa9t\xc3\xa9"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 5\r\nConnection: "
       "close\r\n\r\n\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_format_response(c.resp), c.expected) << c.resp.body;
}

class DashboardPageTest : public ApiTest {
 protected:
  void write_page(const std::string& bytes) {
    write_file(site / "src/kestrold/dashboard.html", bytes);
  }
  // Checks both routes, since they must serve the same page.
  void expect_page(const std::string& body) {
    for (const char* route : {"/", "/dashboard"}) {
      ApiResp r = api_build_response(db, route);
      EXPECT_EQ(r.status, 200) << route;
      EXPECT_EQ(r.content_type, "text/html") << route;
      EXPECT_EQ(r.body, body) << route;
    }
  }

  TempDir site;
  // Declared after site, so it is destroyed first and leaves that directory before site goes away.
  CwdGuard cwd{site.path()};
};

TEST_F(DashboardPageTest, BuiltInPageWithoutThePageFile) {
  expect_page(kBuiltInPage);
  EXPECT_EQ(respond("/"),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 43\r\nConnection: "
            "close\r\n\r\n<html><body><h1>kestrold</h1></body></html>");
}

TEST_F(DashboardPageTest, PageBytesPassUnchangedAndEditsShowAtOnce) {
  const char raw[] = "<p>\xe2\x9c\x93 caf\xc3\xa9</p>\0\xff\r\n<b>after NUL</b>\0";
  // Subtracting 1 drops only the terminator the language adds; the NUL written at the end of the
  // literal remains part of the page.
  const std::string page(raw, sizeof raw - 1);
  write_page(page);
  expect_page(page);
  EXPECT_EQ(respond("/dashboard"), framed("200 OK", "text/html", page));

  write_page("<p>edited</p>");
  expect_page("<p>edited</p>");
  // An empty file is still a page: it is served with length 0, and the built-in page returns only
  // once the file is removed.
  write_page("");
  expect_page("");
  EXPECT_EQ(respond("/"), framed("200 OK", "text/html", ""));

  std::filesystem::remove(site / "src/kestrold/dashboard.html");
  expect_page(kBuiltInPage);
}

TEST_F(DashboardPageTest, PageThatCannotBeReadGetsTheBuiltInPage) {
  // Tests run as root, where permissions do not stop a read; a directory under the page's name
  // is a page file that cannot be read by anyone.
  std::filesystem::create_directories(site / "src/kestrold/dashboard.html");
  expect_page(kBuiltInPage);
}

TEST_F(DashboardPageTest, RepositoryPageIsServedFromTheSourceRoot) {
  // Guards nest: this one returns to the site directory, then the fixture's guard returns to the
  // original one.
  CwdGuard at_root(source_dir());
  std::string page = read_file(source_dir() + "/src/kestrold/dashboard.html");
  // Without this an empty page would pass, because an empty file is served as an empty body.
  ASSERT_FALSE(page.empty());
  expect_page(page);
}

}  // namespace
