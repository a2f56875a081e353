// Tests of the routes that browse history, in-process and through a running server: exact JSON
// for a small index, escaping, paths that are not UTF-8, percent-decoding, blobs that are
// missing or damaged, who gets 401 (clients other than the owner's without the token, or with
// another), and the requests refused before any route: those naming another server or sent by a
// page of another origin.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

using namespace kestrold;
using namespace kestrold::testing;

namespace {

// The SHA-256 of the one-byte contents "a" and "b", written out instead of computed, so the
// expected JSON below does not lean on the sha256_hex that put() uses.
const std::string kDigestA = "ca978112ca1bbdcafac231b39a23dc4da786eff8147c4e72b9807785afee48bb";
const std::string kDigestB = "3e23e8160039594a33894f6564e1b1348bbd7a0088d42c4acb73eeaed59c009d";
const std::string kNoStore = "Cache-Control: no-store\r\n";

// Collects six bits per character in acc and emits a byte once eight are waiting; bits counts
// those not yet emitted. For "L3Iv" the values are 11, 55, 8 and 47: the count goes 6, 12 (emits
// '/', leaving 4), 10 (emits 'r', leaving 2), 8 (emits '/', leaving 0). Bits already emitted stay
// in acc but are masked off or shifted out at the top. Input must use the standard alphabet;
// decoding ends at the first '='.
std::string base64_decode(const std::string& s) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    if (c == '=') break;
    acc = (acc << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

// The value of a JSON string field as written (escapes left as they are), or "<absent>".
std::string field(const std::string& json, const std::string& key) {
  std::string open = "\"" + key + "\":\"";
  // The first match wins, so in a history answer "path" is the top-level one and "reason" belongs
  // to the first version listed. In a listing, "name" is that of the first entry.
  std::size_t at = json.find(open);
  if (at == std::string::npos) return "<absent>";
  at += open.size();
  // The scan steps over a backslash together with the character after it, so an escaped quote does
  // not end the value: in say \"hi\" it stops only at the bare closing quote.
  std::size_t end = at;
  while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
  return json.substr(at, end - at);
}

// An index whose versions carry chosen recording times, so that answers can be compared whole.
class BrowseTest : public ::testing::Test {
 protected:
  // Stores the blob, then records a version of path that points at it. The time is in whole
  // seconds, the unit the routes answer in, and is chosen by the caller so that whole bodies can
  // be compared.
  int64_t put(const std::string& path, const std::string& content, int64_t when,
              const std::string& reason = "monitor", int64_t mode = 0644) {
    store.put(sha256_hex(content), content);
    VersionWriter w(db);
    FileMeta meta;
    meta.mode = mode;
    meta.known = true;
    int64_t id = 0;
    // EXPECT rather than ASSERT, because a fatal gtest assertion can be used only in a function
    // returning void. The id starts at 0, so a writer that reports success without setting it is
    // still caught by the next line.
    EXPECT_OK(w.add(path, sha256_hex(content), content.size(), when, reason, meta, id));
    EXPECT_GT(id, 0);
    return id;
  }
  // Asks as the owner unless told otherwise, so tests not about access need no token. Host and
  // origin keep their defaults; a test that needs them fills in an ApiRequest itself and calls
  // answer().
  ApiResp ask(const std::string& path, bool owner = true, const std::string& auth = "") {
    ApiRequest req;
    req.path = path;
    req.owner = owner;
    req.authorization = auth;
    return answer(req);
  }
  ApiResp answer(const ApiRequest& req) { return api_build_response(db, store, access, req); }

  // Declaration order matters: db and store are built from paths inside dir, and members are
  // destroyed in reverse, so both are gone before the directory object is. gtest makes a new
  // fixture for each test, so no rows carry over from one to the next.
  TempDir dir;
  Db db{dir / "data/index.sqlite"};
  Store store{dir / "data/spool"};
  // The token clients other than the owner must present, then the host names the server answers
  // to. The host table further down depends on exactly these three names.
  ApiAccess access{"0123456789abcdef0123456789abcdef", {"127.0.0.1", "localhost", "kestrold.lan"}};
};

TEST_F(BrowseTest, EveryRouteAnswersExactJson) {
  ASSERT_OK(db_add_root(db, "/r"));
  // The timeline the cases rely on: /r/one is "a" from 1000 and "b" from 2000, /r/sub/two is "b"
  // from 1000, and a scan starting at 3000 records sub/two as removed.
  int64_t one = put("/r/one", "a", 1000, "manual");
  put("/r/sub/two", "b", 1000);
  int64_t again = put("/r/one", "b", 2000);
  ScanRow scan;
  scan.started_ns = 3'000'000'000'000;
  // The begin call hands back the row's id through scan.id, and the finish call below needs it to
  // close the same scan, so the two cannot be swapped.
  ASSERT_OK(db_begin_scan(db, "/r", scan.started_ns, scan.id));
  scan.ended_ns = 3'000'500'000'000;
  scan.files = 2;
  scan.bytes = 2;
  scan.removed = 1;
  scan.finished = true;
  ASSERT_OK(db_finish_scan(db, scan, {{"/r/sub/two", 2}}));
  // Nanoseconds become whole seconds with the fraction dropped: the end, 3'000'500'000'000 ns, is
  // 3000.5 s and is shown as 3000.
  const std::string scan_json =
      "{\"id\":1,\"root\":\"/r\",\"started\":3000,\"ended\":3000,\"files\":2,\"bytes\":2,"
      "\"removed\":1,\"skipped\":0,\"finished\":true}";
  // Builds the entry expected for a file. The size is fixed at 1 because every content here is one
  // byte, and the mode is the octal text of put()'s default 0644.
  auto file = [](const std::string& name, const std::string& path, int64_t recorded,
                 const std::string& digest) {
    return "{\"type\":\"file\",\"name\":\"" + name + "\",\"path\":\"" + path +
           "\",\"size\":1,\"mode\":\"644\",\"recorded\":" + std::to_string(recorded) +
           ",\"digest\":\"" + digest + "\"}";
  };
  const std::string sub_dir = "{\"type\":\"dir\",\"name\":\"sub\",\"path\":\"/r/sub\"}";
  // A listing shows the newest version recorded at or before the time asked for: 1500 gives /r/one
  // as "a", 4000 gives it as "b", and 999 comes before everything. A folder with nothing in it yet
  // and a path never recorded are both 200 with an empty array, not 404.
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/roots", "[{\"path\":\"/r\",\"mode\":\"full\",\"scan\":" + scan_json + "}]"},
      {"/api/scans", "[" + scan_json + "]"},
      {"/api/ls/1500/%2Fr", "{\"dir\":\"/r\",\"when\":1500,\"entries\":[" +
                                file("one", "/r/one", 1000, kDigestA) + "," + sub_dir +
                                "],\"truncated\":false}"},
      // After the scan found sub/two gone, the folder holds nothing and is not listed.
      {"/api/ls/4000/%2Fr", "{\"dir\":\"/r\",\"when\":4000,\"entries\":[" +
                                file("one", "/r/one", 2000, kDigestB) + "],\"truncated\":false}"},
      {"/api/ls/1500/%2Fr%2Fsub", "{\"dir\":\"/r/sub\",\"when\":1500,\"entries\":[" +
                                      file("two", "/r/sub/two", 1000, kDigestB) +
                                      "],\"truncated\":false}"},
      {"/api/ls/999/%2Fr", "{\"dir\":\"/r\",\"when\":999,\"entries\":[],\"truncated\":false}"},
      {"/api/history/%2Fr%2Fone",
       "{\"path\":\"/r/one\",\"versions\":[{\"id\":" + std::to_string(one) + ",\"digest\":\"" +
           kDigestA + "\",\"recorded\":1000,\"reason\":\"manual\",\"size\":1},{\"id\":" +
           std::to_string(again) + ",\"digest\":\"" + kDigestB +
           "\",\"recorded\":2000,\"reason\":\"monitor\",\"size\":1}]}"},
      {"/api/history/%2Fr%2Fnever", "{\"path\":\"/r/never\",\"versions\":[]}"},
  };
  // The framed response is compared too, which pins the order of the headers and a Content-Length
  // equal to the body's size in bytes.
  for (const auto& c : cases) {
    ApiResp r = ask(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(api_format_response(r), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" +
                                          kNoStore +
                                          "Content-Length: " + std::to_string(c.body.size()) +
                                          "\r\nConnection: close\r\n\r\n" + c.body)
        << c.path;
  }
}

// The two-argument api_build_response knows nothing of a client, so its answer serves as the
// reference. Matching it with owner both true and false, and no token, shows that access rules
// leave these paths alone, the unknown one included.
TEST_F(BrowseTest, TheFirstSixRoutesKeepTheirBytesWhateverTheClient) {
  put("/r/one", "a", 1000);
  for (const char* path : {"/api/health", "/api/stats", "/api/blobs", "/api/versions", "/nope"})
    for (bool owner : {true, false})
      EXPECT_EQ(api_format_response(ask(path, owner)),
                api_format_response(api_build_response(db, path)))
          << path;
}

TEST_F(BrowseTest, ControlCharactersQuotesAndBackslashesAreEscaped) {
  // The 16 is the length of the first literal with each escape counted as one byte: eight
  // printable characters, then eight control characters. It has to change with the literal, or the
  // path is cut short or read past its end.
  const std::string path = std::string("/r/q\"b\\s\x01\x1f\t\n\r\b\f\x7f", 16) + "\xc3\xa9.txt";
  put(path, "a", 1000, "say \"hi\"\n");
  ApiResp h = ask("/api/history/" + percent_encode(path));
  EXPECT_EQ(field(h.body, "path"),
            "/r/q\\\"b\\\\s\\u0001\\u001f\\t\\n\\r\\b\\f\\u007f\xc3\xa9.txt");
  EXPECT_EQ(field(h.body, "path_b64"), "<absent>") << "valid UTF-8 needs no second copy";
  EXPECT_EQ(field(h.body, "reason"), "say \\\"hi\\\"\\n");
  // The loop variable must be unsigned: where char is signed, the bytes 0xc3 and 0xa9 would be
  // negative and fail the comparison with 0x20.
  for (unsigned char c : h.body) EXPECT_GE(c, 0x20) << "a raw control character in " << h.body;
  ApiResp ls = ask("/api/ls/now/%2Fr");
  EXPECT_EQ(field(ls.body, "name"), "q\\\"b\\\\s\\u0001\\u001f\\t\\n\\r\\b\\f\\u007f\xc3\xa9.txt");
}

TEST_F(BrowseTest, PathsThatAreNotUtf8ComeBackExactlyAndCanBeAskedFor) {
  // A stray continuation byte, an overlong slash, a surrogate, a truncated sequence, Latin-1.
  const std::vector<std::string> names = {"a\x80", "b\xc0\xaf", "c\xed\xa0\x80", "d\xe2\x82",
                                          "caf\xe9"};
  for (const std::string& name : names) {
    SCOPED_TRACE(percent_encode(name));
    const std::string path = "/r/" + name;
    // The name doubles as the content, so each file has its own digest and the check at the end of
    // the loop cannot be met by another file's version.
    put(path, name, 1000);
    ApiResp h = ask("/api/history/" + percent_encode(path));
    ASSERT_EQ(h.status, 200);
    // The listing names the file with the same exact bytes beside the readable text.
    ApiResp ls = ask("/api/ls/now/%2Fr");
    // The listing grows by one file per pass, so the pair is searched for in the whole body;
    // field() would return the first entry's. If the history answer had no path_b64, field() would
    // give "<absent>", which is not in the listing, and this would fail.
    EXPECT_NE(ls.body.find("\"path_b64\":\"" + field(h.body, "path_b64") + "\""), std::string::npos)
        << ls.body;
    // The readable path has lost the bad bytes to U+FFFD, so only the base64 copy can be compared
    // with the original byte for byte.
    EXPECT_EQ(base64_decode(field(h.body, "path_b64")), path);
    EXPECT_NE(field(h.body, "path").find("\xef\xbf\xbd"), std::string::npos) << "U+FFFD shown";
    EXPECT_NE(h.body.find("\"digest\":\"" + sha256_hex(name) + "\""), std::string::npos);
  }
}

TEST_F(BrowseTest, ParametersArePercentDecodedOnceAndBadEncodingsRefused) {
  put("/r/a b+c%d.txt", "a", 1000);
  put("/r/sub/x", "b", 1000);
  // Decoding happens once: %2520 becomes the text %20, not a space. The time 1970-01-01T00:25Z is
  // 25 * 60 = 1500 seconds, the same moment as the plain number. An empty path is refused with the
  // same message as a broken escape, and a query after a listing's directory is not taken as part
  // of its name.
  struct Case {
    std::string target;
    int status;
    std::string expect;  // part of the body
  } cases[] = {
      {"/api/history/%2Fr%2Fa%20b%2Bc%25d.txt", 200, "\"path\":\"/r/a b+c%d.txt\""},
      // '+' is a plus in a path, and raw slashes need no encoding.
      {"/api/history//r/a%20b+c%25d.txt", 200, "\"size\":1"},
      {"/api/history/%2Fr%2Fa%2520b", 200, "\"path\":\"/r/a%20b\",\"versions\":[]"},
      {"/api/history/%2fr%2fsub%2fx", 200, "\"size\":1"},
      {"/api/ls/1500//r", 200, "\"name\":\"sub\""},
      {"/api/ls/1970-01-01T00:25Z/%2Fr", 200, "\"when\":1500,"},
      {"/api/ls/1500/%2Fr?ignored=1", 200, "\"dir\":\"/r\","},
      {"/api/history/%2Fr%2", 400, "percent-encoded"},
      {"/api/history/%zz", 400, "percent-encoded"},
      {"/api/history/", 400, "percent-encoded"},
      {"/api/ls/1500", 400, "expected /api/ls/<when>/<dir>"},
      {"/api/ls/yesterday-ish/%2Fr", 400, "not a time: yesterday-ish"},
      {"/api/blob/" + kDigestA + "%", 400, "percent-encoded"},
      {"/api/blob/ABC", 400, "not a digest: ABC"},
  };
  for (const auto& c : cases) {
    ApiResp r = ask(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.body;
    EXPECT_NE(r.body.find(c.expect), std::string::npos) << c.target << " " << r.body;
    EXPECT_EQ(r.content_type, "application/json") << c.target;
  }
  // Here rfind with position 0 can match only at the start, so a result of 0 means "begins with".
  // The same idiom is used for the other prefix checks below.
  EXPECT_EQ(api_format_response(ask("/api/ls/x/y")).rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u);
}

TEST_F(BrowseTest, BlobIsSentVerifiedUnderASafeName) {
  // The explicit length keeps what follows the NUL; without it the string would end after "bytes".
  // The content also holds the CRLF CRLF that ends an HTTP head, so it shows that the body is sent
  // by length and not altered.
  const std::string content("bytes\0\xff\r\n\r\n", 11);
  put("/r/f", content, 1000);
  const std::string digest = sha256_hex(content);
  // The plain filename gets one '_' for each byte it may not hold, and for a leading dot. The
  // exact name is added as filename* when it differs and is valid UTF-8. So C3 A9 gives
  // "caf__.txt" plus filename*, while the lone E9 gives "caf_.txt" and nothing more. With no name
  // in the request, the digest is used.
  struct Case {
    std::string suffix, disposition;
  } cases[] = {
      {"", "attachment; filename=\"" + digest + "\""},
      {"/notes.txt", "attachment; filename=\"notes.txt\""},
      {"/%22a%5C%0D%0Ab%3B.txt",
       "attachment; filename=\"_a___b_.txt\"; filename*=UTF-8''%22a%5C%0D%0Ab%3B.txt"},
      {"/..%2F..%2Fetc%2Fpasswd",
       "attachment; filename=\"_._.._etc_passwd\"; "
       "filename*=UTF-8''..%2F..%2Fetc%2Fpasswd"},
      {"/caf%C3%A9.txt", "attachment; filename=\"caf__.txt\"; filename*=UTF-8''caf%C3%A9.txt"},
      {"/caf%E9.txt", "attachment; filename=\"caf_.txt\""},
  };
  for (const auto& c : cases) {
    ApiResp r = ask("/api/blob/" + digest + c.suffix);
    ASSERT_EQ(r.status, 200) << c.suffix;
    EXPECT_EQ(api_format_response(r),
              "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
              "Content-Disposition: " +
                  c.disposition + "\r\nX-Content-Type-Options: nosniff\r\n" + kNoStore +
                  "Content-Length: 11\r\nConnection: close\r\n\r\n" + content)
        << c.suffix;
  }
}

TEST_F(BrowseTest, MissingOrDamagedBlobIsAJsonError) {
  put("/r/f", "good bytes", 1000);
  const std::string digest = sha256_hex("good bytes");
  // Sixty-four 'f' characters are a well-formed digest that no blob has, hence 404; a text that is
  // not a digest, such as ABC in the test above, gets 400.
  ApiResp missing = ask("/api/blob/" + std::string(64, 'f'));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "{\"error\":\"no blob " + std::string(64, 'f') + "\"}");
  // The damaged content has the same ten bytes of length as the good one, so comparing sizes would
  // not notice it; the content has to be hashed before it is sent.
  write_file(store.path_for(digest), "good bytez");
  ApiResp corrupt = ask("/api/blob/" + digest);
  EXPECT_EQ(corrupt.status, 500);
  EXPECT_EQ(corrupt.content_type, "application/json");
  EXPECT_EQ(corrupt.body, "{\"error\":\"corrupt blob " + digest + "\"}");
  EXPECT_EQ(api_format_response(corrupt).rfind("HTTP/1.1 500 Internal Server Error\r\n", 0), 0u);
}

TEST_F(BrowseTest, IndexThatCannotBeReadIsAJsonError) {
  put("/r/f", "a", 1000);
  // With its table gone the query itself fails, which must be told apart from an index that has no
  // scans. The check covers only the start of the message.
  db.exec("DROP TABLE scans;");
  ApiResp r = ask("/api/scans");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.rfind("{\"error\":\"cannot read the scans", 0), 0u) << r.body;
}

TEST_F(BrowseTest, ForAnyoneButTheOwnerOnlyTheRightTokenOpensTheRoutes) {
  put("/r/secret.txt", "a", 1000);
  const std::string token = access.token;
  // The owner gets in even with a wrong header. For others the scheme's case and blanks after the
  // token do not matter, but the token must match whole: 31 of its characters, one character too
  // many, or 32 wrong ones are refused, as is the right token without the Bearer scheme.
  struct Case {
    bool owner;
    std::string auth;
    int status;
  } cases[] = {
      {true, "", 200},
      {true, "Bearer wrong", 200},
      {false, "", 401},
      {false, "Bearer " + token, 200},
      {false, "bearer " + token + " ", 200},
      {false, "Bearer " + token.substr(0, 31), 401},
      {false, "Bearer " + token + "0", 401},
      {false, "Bearer " + std::string(32, '0'), 401},
      {false, "Basic " + token, 401},
      {false, token, 401},
      {false, "Bearer ", 401},
  };
  // Each route asks for something that exists, the blob being the "a" stored above, so with the
  // right token each answers 200 and a 401 can come only from the access check.
  const std::string hidden[] = {"/api/roots",
                                "/api/scans",
                                "/api/ls/now/%2Fr",
                                "/api/history/%2Fr%2Fsecret.txt",
                                "/api/blob/" + kDigestA,
                                "/api/find?pattern=secret*",
                                "/api/grep?text=a"};
  for (const auto& c : cases)
    for (const std::string& route : hidden) {
      ApiResp r = ask(route, c.owner, c.auth);
      EXPECT_EQ(r.status, c.status) << route << " " << c.auth;
      if (r.status != 401) continue;
      // A refusal must not give away the file's name, not even by repeating the path that was
      // asked for.
      EXPECT_EQ(r.body.find("secret"), std::string::npos);
      EXPECT_EQ(r.content_type, "application/json");
      std::string framed = api_format_response(r);
      EXPECT_EQ(framed.rfind("HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                             "WWW-Authenticate: Bearer realm=\"kestrold\"\r\n",
                             0),
                0u)
          << framed;
    }
  // Without a token kept (it could not be made), nobody but the owner gets in.
  access.token.clear();
  // An empty token must not count as a match for an empty stored one, which a bare comparison of
  // the two strings would allow.
  EXPECT_EQ(ask("/api/roots", false, "Bearer ").status, 401);
  EXPECT_EQ(ask("/api/roots", false, "Bearer").status, 401);
}

TEST_F(BrowseTest, OnlyTheServersNamesAndItsOwnOriginAreAnswered) {
  put("/r/secret.txt", "SECRET=hunter2\n", 1000);
  const std::string routes[] = {"/",
                                "/api/health",
                                "/api/stats",
                                "/api/roots",
                                "/api/history/%2Fr%2Fsecret.txt",
                                "/api/blob/" + sha256_hex("SECRET=hunter2\n")};
  struct Case {
    std::string host, origin;
    int status;  // for every route: 200, or the refusal
  } cases[] = {
      {"", "", 200},
      {"127.0.0.1:9922", "", 200},
      {"127.0.0.1", "", 200},
      {"localhost:9922", "", 200},
      {"LocalHost:9922", "", 200},
      // A forwarded port arrives under its own number.
      {"localhost:8080", "", 200},
      {"kestrold.lan", "", 200},
      {"KESTROLD.LAN:9922", "", 200},
      // A page of evil.example, once that name resolves to this machine, names itself.
      {"evil.example:9922", "", 421},
      {"evil.example", "", 421},
      {"127.0.0.1.evil.example:9922", "", 421},
      {"localhost.evil.example", "", 421},
      {"kestrold.lan.", "", 421},
      {"127.0.0.1:99x", "", 421},
      {"127.0.0.1:", "", 421},
      {"127.0.0.1:9922:9922", "", 421},
      {"[::1]:9922", "", 421},
      {"evil.example:9922", "http://evil.example:9922", 421},
      // The page's own requests, when a browser names their origin.
      {"127.0.0.1:9922", "http://127.0.0.1:9922", 200},
      {"localhost:8080", "HTTP://LOCALHOST:8080", 200},
      {"kestrold.lan", "http://kestrold.lan", 200},
      // Requests a page of another origin makes.
      {"127.0.0.1:9922", "http://evil.example:9922", 403},
      {"127.0.0.1:9922", "http://localhost:9922", 403},
      {"localhost:9922", "http://localhost:3000", 403},
      {"127.0.0.1:9922", "https://127.0.0.1:9922", 403},
      {"127.0.0.1:9922", "http://127.0.0.1:9922/", 403},
      {"127.0.0.1:9922", "null", 403},
      {"", "http://127.0.0.1:9922", 403},
  };
  for (const Case& c : cases)
    for (const std::string& route : routes) {
      // The request comes from the owner, so a refusal cannot be due to a missing token.
      ApiResp r = answer({.path = route, .host = c.host, .origin = c.origin, .owner = true});
      EXPECT_EQ(r.status, c.status) << route << " Host: " << c.host << " Origin: " << c.origin;
      if (r.status == 200) continue;
      // Compared with fixed texts, so a refusal is the same for every route here and repeats
      // neither the host nor the origin that was sent.
      EXPECT_EQ(api_format_response(r), c.status == 421 ? kMisdirectedAnswer : kCrossOriginAnswer);
    }
}

TEST_F(BrowseTest, RefusalOfAnotherHostOrOriginComesBeforeTheIndexIsRead) {
  // Dropping the table turns a read of the roots into a 500, as the first check confirms. The 421
  // and 403 that follow therefore show that the refusal comes before that read.
  db.exec("DROP TABLE roots;");
  EXPECT_EQ(answer({.path = "/api/roots", .host = "127.0.0.1:9922", .owner = true}).status, 500);
  EXPECT_EQ(answer({.path = "/api/roots", .host = "evil.example:9922", .owner = true}).status, 421);
  EXPECT_EQ(answer({.path = "/api/roots",
                    .host = "127.0.0.1:9922",
                    .origin = "http://evil.example",
                    .owner = true})
                .status,
            403);
}

TEST_F(BrowseTest, HeadCutShortOpensNoPrivateRoute) {
  put("/r/secret.txt", "a", 1000);
  // Being the owner does not help here: the head_cut flag alone turns the private route into a
  // 431, while the health route below still answers 200.
  ApiResp r = answer({.path = "/api/roots", .head_cut = true, .owner = true});
  EXPECT_EQ(r.status, 431);
  EXPECT_EQ(api_format_response(r).rfind("HTTP/1.1 431 Request Header Fields Too Large\r\n", 0),
            0u);
  EXPECT_EQ(r.body.find("secret"), std::string::npos);
  // The routes anyone may read are answered from what arrived.
  EXPECT_EQ(answer({.path = "/api/health", .head_cut = true}).status, 200);
}

// The searches answer as find and grep print, at most a thousand results, saying when they cut.
TEST_F(BrowseTest, SearchesAnswerExactJsonAndStopAtAThousand) {
  // Two versions of one path, a name that is not UTF-8, and a file outside /r that the searches
  // limited to /r must leave out.
  put("/r/a b.txt", "a", 1000);
  put("/r/a b.txt", "b", 2000);
  put("/r/sub/bad\xff", "a", 1000);
  put("/other/a.txt", "a", 1500);
  // In a query '+' is a space, unlike in a path, and the parameters may come in either order. A
  // find pattern without a slash is matched against the last part of the path. In the grep for
  // "a", the version at 1000 brings the text in ('+') and the one at 2000, which holds "b", takes
  // it out ('-'), listed with the digest of the version that lacks it.
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/api/find?pattern=a+b*",
       "{\"pattern\":\"a b*\",\"dir\":\"\",\"paths\":[{\"path\":\"/r/a b.txt\",\"first\":1000,"
       "\"last\":2000,\"present\":true}],\"truncated\":false}"},
      {"/api/find?dir=%2Fr&pattern=bad*",
       "{\"pattern\":\"bad*\",\"dir\":\"/r\",\"paths\":[{\"path\":\"/r/sub/bad\xef\xbf\xbd\",\"path_b64\":"
       "\"L3Ivc3ViL2JhZP8=\",\"first\":1000,\"last\":1000,\"present\":true}],"
       "\"truncated\":false}"},
      {"/api/find?pattern=none", "{\"pattern\":\"none\",\"dir\":\"\",\"paths\":[],\"truncated\":false}"},
      {"/api/grep?text=a&dir=%2Fr",
       "{\"text\":\"a\",\"dir\":\"/r\",\"hits\":[{\"change\":\"+\",\"time\":1000,\"digest\":\"" +
           kDigestA + "\",\"path\":\"/r/a b.txt\"},{\"change\":\"-\",\"time\":2000,\"digest\":\"" +
           kDigestB + "\",\"path\":\"/r/a b.txt\"},{\"change\":\"+\",\"time\":1000,\"digest\":\"" +
           kDigestA + "\",\"path\":\"/r/sub/bad\xef\xbf\xbd\",\"path_b64\":\"L3Ivc3ViL2JhZP8=\"}],"
           "\"truncated\":false,\"problems\":[]}"},
  };
  for (const auto& c : cases) {
    ApiResp r = ask(c.path);
    EXPECT_EQ(r.status, 200) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
  // A missing pattern, a missing or empty text and a broken escape in a parameter are all refused,
  // rather than answered with an empty result.
  for (const char* bad : {"/api/find", "/api/find?dir=%2Fr", "/api/find?pattern=%zz",
                          "/api/grep?text=", "/api/grep", "/api/grep?text=a&dir=%"})
    EXPECT_EQ(ask(bad).status, 400) << bad;

  // Starting at 1000 gives all the names four digits, so they sort as text in number order: f1999
  // is the thousandth and f2000 the one cut off. No file added earlier has a name starting with
  // 'f', so the pattern counts just these.
  for (int i = 0; i < 1001; ++i) put("/many/f" + std::to_string(1000 + i), "a", 1000);
  ApiResp r = ask("/api/find?pattern=f*");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("\"path\":\"/many/f1999\""), std::string::npos);
  EXPECT_EQ(r.body.find("\"path\":\"/many/f2000\""), std::string::npos);
  // The expected tail is 19 characters long, and the two must change together. The grep answer has
  // "problems" after "truncated", so below it is searched instead.
  EXPECT_EQ(r.body.substr(r.body.size() - 19), "],\"truncated\":true}");
  r = ask("/api/grep?text=a&dir=%2Fmany");
  EXPECT_NE(r.body.find("\"path\":\"/many/f1999\""), std::string::npos);
  EXPECT_EQ(r.body.find("\"path\":\"/many/f2000\""), std::string::npos);
  EXPECT_NE(r.body.find("],\"truncated\":true,"), std::string::npos);
}

TEST(BrowseRoutes, OnlyTheNewRoutesArePrivate) {
  // Roots and scans are matched whole, with or without a query. The routes that take a parameter
  // are matched by their prefix including the slash, so "/api/ls/" is private even with nothing
  // after it.
  for (const char* p : {"/api/roots", "/api/scans", "/api/roots?x", "/api/ls/", "/api/ls/now/x",
                        "/api/history/x", "/api/blob/", "/api/blob/x/y", "/api/find",
                        "/api/find?pattern=x", "/api/grep?text=x&dir=y"})
    EXPECT_TRUE(api_private_route(p)) << p;
  // Near misses: a slash too many or too few, extra letters, other case, no leading slash. The
  // match is on the exact spelling.
  for (const char* p : {"/", "/dashboard", "/api/health", "/api/stats", "/api/blobs",
                        "/api/versions", "/api/roots/", "/api/rootsx", "/api/ls", "/api/blob",
                        "/api/history", "/API/ROOTS", "", "api/roots", "/api/findx",
                        "/api/grep/x"})
    EXPECT_FALSE(api_private_route(p)) << p;
}

TEST(BrowseRoutes, HeaderValuesAreFoundByNameWhateverTheCase) {
  // X-Authorization ends in the name looked for, so a plain search for the text would find the
  // wrong header; the name has to start its line. Of two headers with the same name the first
  // counts, and blanks around its value are dropped.
  const std::string head =
      "Host: x\r\nX-Authorization: Bearer no\r\nauthorization:   Bearer yes  \r\n"
      "Authorization: Bearer second\r\n\r\n";
  EXPECT_EQ(api_header(head, "Authorization"), "Bearer yes");
  // A header with an empty value and a header that is absent both give "", so a caller cannot tell
  // them apart.
  EXPECT_EQ(api_header("Authorization:\r\n", "Authorization"), "");
  EXPECT_EQ(api_header("Host: x\nAuthorization: Bearer lf\n\n", "Authorization"), "Bearer lf");
  EXPECT_EQ(api_header("Host: x\r\n", "Authorization"), "");
}

// A sockaddr_storage has room for either family, so one table can hold both kinds of peer. The
// port stays 0.
sockaddr_storage v4(const char* text) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in&>(s);
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, text, &a.sin_addr);
  return s;
}

sockaddr_storage v6(const char* text) {
  sockaddr_storage s{};
  auto& a = reinterpret_cast<sockaddr_in6&>(s);
  a.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, text, &a.sin6_addr);
  return s;
}

TEST(BrowseRoutes, LoopbackIsOneTwentySevenSlashEightAndColonColonOne) {
  struct Case {
    sockaddr_storage peer;
    bool loopback;
  } cases[] = {
      {v4("127.0.0.1"), true},
      {v4("127.255.255.254"), true},
      {v4("127.1.2.3"), true},
      {v4("128.0.0.1"), false},
      {v4("126.255.255.255"), false},
      {v4("10.0.0.1"), false},
      {v4("0.0.0.0"), false},
      {v4("192.0.2.2"), false},
      {v6("::1"), true},
      {v6("::ffff:127.0.0.1"), true},
      {v6("::ffff:10.0.0.1"), false},
      {v6("::2"), false},
      {v6("fe80::1"), false},
      {v6("::"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(api_peer_is_loopback(c.peer), c.loopback);
  // A peer of another address family has no IP address to judge and must not pass as loopback.
  sockaddr_storage unix_peer{};
  unix_peer.ss_family = AF_UNIX;
  EXPECT_FALSE(api_peer_is_loopback(unix_peer));
}

TEST(BrowseToken, IsMadeOnceWithModeSixHundredAndKept) {
  TempDir dir;
  ::umask(0);
  std::string token, again;
  // The umask is cleared around this call, so no permission bits are taken off for it: the 0600
  // checked below has to come from api_token itself.
  ASSERT_OK(api_token(dir.path(), token));
  ::umask(022);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  struct stat st;
  ASSERT_EQ(::stat((dir / "credentials").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_file(dir / "credentials"), token + "\n");
  ASSERT_OK(api_token(dir.path(), again));
  EXPECT_EQ(again, token);
  TempDir other;
  ASSERT_OK(api_token(other.path(), again));
  EXPECT_NE(again, token) << "each home gets its own";
  // A token a user wrote there is used as it is.
  write_file(other / "credentials", "  my own token \n");
  // Blanks and the newline around the token are dropped while those inside are kept, and the 32
  // hex digits of a generated token are not demanded of one written by hand.
  ASSERT_OK(api_token(other.path(), again));
  EXPECT_EQ(again, "my own token");
  for (auto& e : std::filesystem::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "credentials") << "no temporary left behind";
}

TEST(BrowseToken, EmptyOrUnreadableCredentialsAreAReasonNotAToken) {
  TempDir dir;
  std::string token;
  // A lone newline trims to nothing. That has to be an error, not an empty token and not a reason
  // to make a new one.
  write_file(dir / "credentials", "\n");
  Status s = api_token(dir.path(), token);
  EXPECT_NE(s.message().find("holds no token"), std::string::npos) << s.message();
  std::filesystem::remove(dir / "credentials");
  // A directory in the file's place cannot be read as a file whoever runs the test, whereas
  // permission bits would not stop root.
  std::filesystem::create_directory(dir / "credentials");
  s = api_token(dir.path(), token);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("credentials"), std::string::npos) << s.message();
  EXPECT_FALSE(api_token(dir / "missing-dir", token).ok());
}

// One request to host:port from a socket bound to host, so that the server sees that address.
std::string request_from(const std::string& host, int port, const std::string& request) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{20, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  // Binding with port 0 lets the system pick the client's port and fixes its address. The same
  // structure then gets the server's port and serves as the target, so both ends have the address
  // host.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "<bind failed>";
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "<connect failed>";
  if (!send_all(s.get(), request)) return "<send failed>";
  return receive_all(s.get()).data;
}

TEST(BrowseServe, ClientOffLoopbackNeedsTheTokenOfCredentials) {
  const std::string host = local_address_off_loopback();
  if (host.empty()) GTEST_SKIP() << "this machine has no address off loopback";
  TempDir home;
  const std::string secret = home / "secret.txt";
  write_file(secret, "private words\n");
  ASSERT_EQ(run(home.path(), {"ingest", secret}).status, 0);
  int port = free_port();
  // Written before serve is started, so that it listens on the address off loopback and the port
  // chosen above.
  write_config(home.path(),
               "[server]\nhost = \"" + host + "\"\nport = " + std::to_string(port) + "\n");
  int out_fd = -1;
  RunOptions opt;
  opt.home = home.path();
  opt.time_limit_seconds = 120;
  pid_t pid = spawn_kestrold({"serve"}, opt, &out_fd);
  std::string line = read_line(out_fd, std::chrono::seconds(30));
  // No line within the time limit means that serve never announced itself, for example because the
  // port was taken after it was picked. The child is reaped and its pipe closed before skipping,
  // so neither outlives the test.
  if (line.empty()) {
    kill_and_reap(pid);
    ::close(out_fd);
    GTEST_SKIP() << "serve could not listen on " << host << ":" << port;
  }
  ASSERT_EQ(line, "serve " + host + ":" + std::to_string(port) + "\n");
  const std::string token = read_file(home / "config/credentials");
  // 33 is the 32 hex digits plus the newline that ends the file, which is why the header below
  // takes the first 32 characters.
  ASSERT_EQ(token.size(), 33u) << "made by serve at start";
  const std::string good = token.substr(0, 32);
  // The Host header has to name the address being served, or the requests would get 421 before the
  // token is looked at.
  const std::string name = host + ":" + std::to_string(port);
  auto get = [&](const std::string& path, const std::string& auth) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + name + "\r\n";
    if (!auth.empty()) req += "Authorization: " + auth + "\r\n";
    return request_from(host, port, req + "\r\n");
  };
  std::string denied = get("/api/history/" + percent_encode(secret), "");
  EXPECT_EQ(denied.rfind("HTTP/1.1 401 Unauthorized\r\n", 0), 0u) << denied;
  EXPECT_EQ(denied.find("secret"), std::string::npos);
  // A wrong token of the right length, so the refusal cannot come from a length check.
  EXPECT_EQ(get("/api/roots", "Bearer " + std::string(32, 'a')).rfind("HTTP/1.1 401 ", 0), 0u);
  std::string allowed = get("/api/history/" + percent_encode(secret), "Bearer " + good);
  EXPECT_EQ(allowed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << allowed;
  EXPECT_NE(allowed.find("\"path\":\"" + secret + "\""), std::string::npos) << allowed;
  // The head may come in pieces: the header after the request line still counts.
  {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Three writes with pauses between them: the request line, then headers that stop inside the
    // Authorization line, then the line end and the blank line. A server that judged the request
    // before the blank line would find the token missing and answer 401.
    ASSERT_TRUE(send_all(s.get(), "GET /api/scans HTTP/1.1\r\n"));
    ::usleep(200 * 1000);
    ASSERT_TRUE(send_all(s.get(), "Host: " + name + "\r\nAuthorization: Bearer " + good));
    ::usleep(200 * 1000);
    ASSERT_TRUE(send_all(s.get(), "\r\n\r\n"));
    std::string answer = receive_all(s.get()).data;
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
  }
  // The first routes stay open to everyone, byte for byte.
  EXPECT_EQ(get("/api/health", ""), http_response(200, "application/json", "{\"ok\":true}"));
  kill_and_reap(pid);
  ::close(out_fd);
}

}  // namespace
