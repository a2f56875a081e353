// Object-store transport: S3's REST interface, path-style (https://host/bucket/key), every
// request signed with Signature V4 over HMAC-SHA256 (base/hash.h), libcurl as the HTTP client. Many
// requests are in flight at once on a pool of keep-alive connections (curl's multi interface);
// large files go up in parts of a multipart upload. A request that meets a 5xx answer,
// throttling or a reset connection is sent again after a growing pause; a server that stops
// answering, refuses the connection, the keys or the clock, or lacks the bucket, becomes the
// transport's failure(). Every wait is bounded: the connect, and any stretch without a byte.
//
// Invariants: a key holds nothing or a whole file (a single PUT, or a multipart upload completed
// only after every part was accepted and the whole file hashed to its digest); the payload hash
// signed with each request is that of the bytes sent, so that the server refuses anything that
// changed on the way; a download never takes more bytes than it expects.
#include "remote/s3.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <random>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/library.h"
#include "base/text.h"
#include "base/time.h"

namespace kestrold {
namespace {

using Clock = std::chrono::steady_clock;

// Connecting, and any stretch of a transfer without a byte either way, gives up after this long
// (the same limit as the SFTP transport's).
constexpr long kTimeoutSeconds = 10;
// Requests on the wire at once, each on a connection of its own.
constexpr long kConnections = 64;
// Files up to this size go up in one PUT; larger ones in parts of kPartBytes.
constexpr uint64_t kSinglePutBytes = 16 << 20;
// A file of 20 MiB, above the single-PUT limit, goes up as parts of 8, 8 and 4 MiB.
constexpr uint64_t kPartBytes = 8 << 20;
// A single PUT's body is read in pieces of this size.
constexpr std::size_t kReadPiece = 1 << 20;
// Parts of one file in flight at once.
constexpr int kPartsInFlight = 4;
// Bytes of request bodies held in memory at once, across every upload.
constexpr uint64_t kBodyBytesInFlight = 128 << 20;
// Tries of one request before its last answer stands, and the pauses between them.
constexpr int kAttempts = 6;
// With six tries there are at most five pauses, doubling from this one: 100, 200, 400, 800 and
// 1600 ms, before the random share that pause() adds.
constexpr std::chrono::milliseconds kFirstPause(100);
constexpr std::chrono::milliseconds kLongestPause(4000);
// Answers kept in memory: error documents and listings; larger ones are no server's.
constexpr std::size_t kMaxAnswerBytes = 8 << 20;
constexpr uint64_t kMaxCredentialsBytes = 64 << 10;
constexpr const char* kCredentialsName = "credentials";
constexpr const char* kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr long kHttpOk = 200, kHttpPartial = 206, kHttpNotFound = 404, kHttpPrecondition = 412;

bool is_loopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// S3's rules for bucket names: 3 to 63 of a-z 0-9 . -, beginning and ending with a letter or
// digit.
bool valid_bucket(const std::string& b) {
  // Checked first, so that front() and back() below have a character to look at.
  if (b.size() < 3 || b.size() > 63) return false;
  for (char c : b)
    if (!std::islower(static_cast<unsigned char>(c)) &&
        !std::isdigit(static_cast<unsigned char>(c)) && c != '.' && c != '-')
      return false;
  auto alnum = [](char c) {
    return std::islower(static_cast<unsigned char>(c)) ||
           std::isdigit(static_cast<unsigned char>(c));
  };
  return alnum(b.front()) && alnum(b.back());
}

// For the raw bytes hmac_sha256() gives; the signing keys are chained raw, and only the final
// signature is written in hexadecimal.
std::string hex_of(const std::string& bytes) { return to_hex(bytes.data(), bytes.size()); }

// XML's character data as text: the five named entities and numeric ones below 128.
std::string xml_unescape(const std::string& s) {
  // One pass from left to right: what an entity decodes to is not looked at again, so "&amp;lt;"
  // becomes "&lt;" and not "<".
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // An "&" that no ";" follows is no entity, and the rest of the text is taken as it stands.
    std::size_t semi = s.find(';', i);
    if (semi == std::string::npos) {
      out += s.substr(i);
      break;
    }
    std::string ent = s.substr(i + 1, semi - i - 1);
    if (ent == "amp")
      out += '&';
    else if (ent == "lt")
      out += '<';
    else if (ent == "gt")
      out += '>';
    else if (ent == "quot")
      out += '"';
    else if (ent == "apos")
      out += '\'';
    else if (ent.size() > 1 && ent[0] == '#') {
      // "#x41" is read in base 16 from its third character and "#65" in base 10 from its second;
      // both give 65, an "A".
      long v = ent[1] == 'x' ? std::strtol(ent.c_str() + 2, nullptr, 16)
                             : std::strtol(ent.c_str() + 1, nullptr, 10);
      // A reference to zero or to 128 and above leaves nothing in the output.
      if (v > 0 && v < 128) out += static_cast<char>(v);
    } else {
      // A name not known here stays in the text with its "&" and ";".
      out += s.substr(i, semi - i + 1);
    }
    // Continues at the ";", which the loop's own step then passes.
    i = semi;
  }
  return out;
}

// The text between the next <tag> and </tag> from `from` on, decoded; from moves past it.
bool xml_field(const std::string& doc, const std::string& tag, std::size_t& from,
               std::string& value) {
  // A plain text search, not a parser: the opening tag has to stand without attributes, and the
  // first closing tag after it ends the value. On failure neither from nor value is changed.
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  std::size_t b = doc.find(open, from);
  if (b == std::string::npos) return false;
  b += open.size();
  std::size_t e = doc.find(close, b);
  if (e == std::string::npos) return false;
  value = xml_unescape(doc.substr(b, e - b));
  from = e + close.size();
  return true;
}

// The first such field of the document. A missing field and an empty one look the same to the
// caller: both give "".
std::string xml_field(const std::string& doc, const std::string& tag) {
  std::size_t from = 0;
  std::string v;
  return xml_field(doc, tag, from, v) ? v : "";
}

// ISO 8601 as listings give it (2027-01-04T01:37:00.564Z): Unix seconds, 0 when it does not read;
// with ns, the same in nanoseconds, the fraction of the second included.
int64_t parse_iso_time(const std::string& s, int64_t* ns = nullptr) {
  // The fields are read as UTC by timegm(), whatever the machine's zone. When the text does not
  // read, *ns is left as the caller set it.
  std::tm tm{};
  const char* rest = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return 0;
  const int64_t seconds = static_cast<int64_t>(::timegm(&tm));
  if (ns) {
    // Each digit is worth a tenth of the one before: ".564" adds 5, 6 and 4 times 100000000,
    // 10000000 and 1000000, which is 564000000 ns. Once scale is down to 1, further digits are
    // passed over.
    int64_t fraction = 0, scale = kNanosPerSecond;
    if (*rest == '.')
      for (++rest; *rest >= '0' && *rest <= '9'; ++rest)
        if (scale > 1) fraction += (*rest - '0') * (scale /= 10);
    *ns = seconds * kNanosPerSecond + fraction;
  }
  return seconds;
}

// The functions of libcurl this transport calls. libcurl, with the TLS, LDAP, RTMP and SSH
// libraries it brings, is loaded by the first object store of a run, not by every command at
// start-up.
// clang-format off
#define KESTROLD_LIBCURL_FUNCTIONS(X) \
  X(curl_global_init) X(curl_global_cleanup) X(curl_easy_init) X(curl_easy_cleanup) \
  X(curl_easy_setopt) X(curl_easy_getinfo) X(curl_easy_strerror) X(curl_slist_append) \
  X(curl_slist_free_all) X(curl_multi_init) X(curl_multi_cleanup) X(curl_multi_setopt) \
  X(curl_multi_add_handle) X(curl_multi_remove_handle) X(curl_multi_perform) \
  X(curl_multi_poll) X(curl_multi_info_read)
// clang-format on

struct Libcurl {
  // The function list is expanded twice, here into one pointer per function and in load() to bind
  // them, so a function added to the list gets both. Nothing may be called through the pointers
  // before load() has succeeded.
  SharedLibrary library;
  KESTROLD_LIBCURL_FUNCTIONS(KESTROLD_LIBRARY_POINTER)

  Status load() {
    if (Status s = library.load(KESTROLD_LIBCURL_SONAME, "object stores", KESTROLD_LIBCURL_PACKAGE);
        !s.ok())
      return s;
    KESTROLD_LIBCURL_FUNCTIONS(KESTROLD_LIBRARY_BIND)
    return Status::Ok();
  }
};

// The three deleters carry a pointer to the Libcurl whose functions they call, because those
// functions are known only once the library is loaded. That Libcurl has to outlive whatever they
// free. A unique_ptr that holds nothing does not call its deleter, so an unloaded library does no
// harm there.
struct CurlEasyFree {
  const Libcurl* libcurl = nullptr;
  void operator()(CURL* c) const { libcurl->curl_easy_cleanup(c); }
};
struct CurlMultiFree {
  const Libcurl* libcurl = nullptr;
  void operator()(CURLM* m) const { libcurl->curl_multi_cleanup(m); }
};
struct SlistFree {
  const Libcurl* libcurl = nullptr;
  void operator()(curl_slist* l) const { libcurl->curl_slist_free_all(l); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyFree>;
using CurlMulti = std::unique_ptr<CURLM, CurlMultiFree>;
using Slist = std::unique_ptr<curl_slist, SlistFree>;

// One HTTP request, sent again whole when a try fails in a way that may pass.
struct Exchange {
  // Handles start out empty; prepare() makes them for each try.
  explicit Exchange(const Libcurl& l) : libcurl(l), easy(nullptr, {&l}), list(nullptr, {&l}) {}

  const Libcurl& libcurl;
  std::string method;
  std::string key;  // "" for the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names, all signed
  std::string body;
  // Once prepare() has filled it in, later tries reuse it, so body must not change after the
  // exchange is submitted.
  std::string payload;  // the SHA-256 of body, when the caller has it already
  // Given a 2xx answer's body as it arrives; false stops the transfer (sink_err says why).
  std::function<bool(const char*, std::size_t)> sink;
  // Besides naming the reason, a text here marks the fault as this one transfer's: note_failure()
  // then leaves the transport usable.
  std::string sink_err;
  std::function<void(Exchange&)> done;  // once, with the last try's answer

  // The last try's answer.
  CURLcode code = CURLE_OK;
  // Stays 0 when the server gave no HTTP answer at all.
  long status = 0;
  std::string answer;  // the body of a non-2xx answer, or of any answer without a sink
  std::string etag;
  int64_t date = 0;  // the answer's Date, in Unix seconds (0 when it gave none that reads)
  // libcurl writes its message straight into this buffer during the transfer, so the string must
  // keep its size and place while the handle lives.
  std::string errbuf = std::string(CURL_ERROR_SIZE, '\0');
  bool oversized = false;  // its answer was larger than any a request of ours gets

  // The try on the wire.
  CurlEasy easy;
  // libcurl keeps a pointer to the list and does not copy it, so it is held here for as long as
  // the try runs.
  Slist list;
  std::size_t sent = 0;
  // How many tries have failed so far; finish() raises it, and the download's sink compares it to
  // notice a new try.
  int attempt = 0;
  // The earliest moment pump() may put it on the wire: at once when submitted, after a pause when
  // sent again.
  Clock::time_point due;

  // The buffer's text is more exact but may be empty; the general text for the code then stands
  // in. Taking c_str() cuts the buffer at its first zero byte.
  std::string curl_error() const {
    std::string e = errbuf.c_str();
    return e.empty() ? libcurl.curl_easy_strerror(code) : e;
  }
};

// Called for each piece of a body. The status decides where it goes, so that an error document
// never reaches a sink as if it were the object's data: with a sink, a 200 or 206 body goes to it,
// while a 404 body is gathered in answer.
size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  long status = 0;
  x->libcurl.curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &status);
  if (x->sink && status >= kHttpOk && status < 300) {
    // This value makes libcurl end the transfer with a write error, which passing() does not count
    // among those worth another try.
    if (!x->sink(p, len)) return CURL_WRITEFUNC_ERROR;
    return len;
  }
  if (x->answer.size() + len > kMaxAnswerBytes) {
    x->oversized = true;
    return CURL_WRITEFUNC_ERROR;
  }
  x->answer.append(p, len);
  return len;
}

// Called once per header line. The bytes come with their line end and without a closing zero,
// hence the copy into a string before strptime() reads it.
size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string line(p, len);
  if (starts_with_ci(line, "etag:")) {
    // Only blanks and the line end are cut off. The quotes of an ETag belong to its value and go
    // back to the server unchanged when a multipart upload is completed.
    std::string v = line.substr(5);
    std::size_t b = v.find_first_not_of(" \t"), e = v.find_last_not_of(" \t\r\n");
    x->etag = b == std::string::npos ? "" : v.substr(b, e - b + 1);
  } else if (starts_with_ci(line, "date:")) {
    // A date in another form leaves date at 0, which an upload reports as an unknown time of
    // placing.
    std::tm tm{};
    if (::strptime(line.c_str() + 5, " %a, %d %b %Y %H:%M:%S GMT", &tm))
      x->date = static_cast<int64_t>(::timegm(&tm));
  }
  return len;
}

// Hands out the body from where the last call stopped. Of 10 bytes with 4 sent, a buffer of 16
// gets the remaining 6, and the next call returns 0, which tells libcurl that the body is over.
size_t on_send(char* p, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::size_t len = std::min(size * n, x->body.size() - x->sent);
  std::memcpy(p, x->body.data() + x->sent, len);
  x->sent += len;
  return len;
}

// How a finished exchange ended, in the terms the operations act on.
enum class Outcome { kOk, kMissing, kExists, kRefused };

// An exchange is built by request(), queued by submit(), signed and started by pump(), and ends in
// finish(), which either queues it again or calls its handler. Handlers run inside pump(), on the
// thread of the operation that waits. There is no locking, so one thread at a time may use an
// object. Once failure_ is set it stays: the public operations return it and nothing new is sent.
class ObjectStore : public RemoteTransport {
 public:
  ObjectStore(const ObjectStoreTarget& t, const ObjectStoreKeys& k, bool verify_tls)
      : target_(t), keys_(k), verify_tls_(verify_tls) {
    // A colon in the host means an IPv6 address, which needs brackets in a URL: "::1" with port
    // 9000 becomes "[::1]:9000".
    const bool v6 = t.host.find(':') != std::string::npos;
    const std::string host = v6 ? "[" + t.host + "]" : t.host;
    where_ = host + ":" + std::to_string(t.port);
    const int default_port = t.https ? 443 : 80;
    // The Host header is part of the signature. It leaves out the scheme's default port and names
    // another one: "h" for https on 443, "h:9000" on 9000.
    host_header_ = t.port == default_port ? host : where_;
    base_url_ = std::string(t.https ? "https://" : "http://") + where_ + "/" + t.bucket;
    // A constructor has no result to return, so a failed setup is left in failure_, which each
    // operation looks at before it calls into the library.
    if (Status s = libcurl_.load(); !s.ok()) {
      failure_ = s.message();
      return;
    }
    global_ = libcurl_.curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_.reset(libcurl_.curl_multi_init());
    if (global_ != CURLE_OK || !multi_) {
      failure_ = "cannot set up an HTTP client for " + where_;
      return;
    }
    // pump() hands over up to twice this many transfers; those beyond the limit wait inside
    // libcurl for a connection to come free. The last option keeps as many connections open for
    // later requests, which saves new TCP and TLS handshakes.
    libcurl_.curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kConnections);
    libcurl_.curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, kConnections);
    libcurl_.curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, kConnections);
  }
  ~ObjectStore() override {
    // The order matters: transfers leave the multi handle before their easy handles are freed, the
    // multi handle goes next, and the global cleanup comes last and only if the global setup
    // succeeded. Handlers of exchanges still open are not called.
    for (auto& x : live_) libcurl_.curl_multi_remove_handle(multi_.get(), x->easy.get());
    live_.clear();
    multi_.reset();
    if (global_ == CURLE_OK) libcurl_.curl_global_cleanup();
  }

  const std::string& failure() const override { return failure_; }

  Status list(const std::string& dir, std::map<std::string, RemoteEntry>& out,
              bool* missing) override;
  // Keys need no directory to exist before them, so there is nothing to create; only an earlier
  // failure is passed on.
  Status make_dirs(const std::string&) override {
    return failure_.empty() ? Status::Ok() : Status::IOError(failure_);
  }
  Status remove(const std::string& path) override;
  void upload(std::vector<Upload>& items, const std::function<void(const Upload&)>& ended) override;
  void download(std::vector<Download>& items,
                const std::function<void(Download&, std::string&)>& ended) override;

 private:
  struct Put;
  struct Get;

  // ------------------------------------------------------------ requests

  void submit(std::unique_ptr<Exchange> x) {
    // Nothing is sent here; the next pump() finds it due.
    x->due = Clock::now();
    queued_.push_back(std::move(x));
  }

  // The signed headers and the URL of one try.
  bool prepare(Exchange& x) {
    // Each try gets a fresh handle and a fresh signature, as the signature covers the current
    // time. Connections are kept by the multi handle, so a new easy handle can still use an open
    // one.
    x.easy.reset(libcurl_.curl_easy_init());
    if (!x.easy) return false;
    // Works on a copy, so that another try does not encode the values a second time. The signature
    // wants the pairs sorted after encoding, and a name without a value still with its "=":
    // {"uploads", ""} becomes "uploads=".
    std::vector<std::pair<std::string, std::string>> q = x.query;
    for (auto& [k, v] : q) {
      k = percent_encode(k, false);
      v = percent_encode(v, false);
    }
    std::sort(q.begin(), q.end());
    std::string query;
    for (const auto& [k, v] : q) query += (query.empty() ? "" : "&") + k + "=" + v;
    // The same encoding of the key goes into the signature here and into the URL below; a
    // difference between them would make the server refuse the signature.
    const std::string path =
        "/" + target_.bucket + (x.key.empty() ? "" : "/" + percent_encode(x.key, true));

    char amz_date[32], day[16];
    // The clock is read once for both texts. Read twice around midnight, the day in the scope
    // could differ from the day in the request's time.
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    std::strftime(amz_date, sizeof amz_date, "%Y%m%dT%H%M%SZ", &utc);
    std::strftime(day, sizeof day, "%Y%m%d", &utc);
    // Hashing is done at most once per exchange: an upload may have set the digest already, and a
    // second try finds it in place.
    if (x.payload.empty()) x.payload = x.body.empty() ? kEmptySha256 : sha256_hex(x.body);
    const std::string& payload = x.payload;

    // A copy again, so that host, hash and date are not added once more to x.headers by each try.
    std::vector<std::pair<std::string, std::string>> h = x.headers;
    h.emplace_back("host", host_header_);
    h.emplace_back("x-amz-content-sha256", payload);
    h.emplace_back("x-amz-date", amz_date);
    // The signature lists headers by name in ascending order. This sort gives that order only
    // because callers write the names in lower case.
    std::sort(h.begin(), h.end());
    std::string canonical_headers, signed_headers;
    for (const auto& [k, v] : h) {
      canonical_headers += k + ":" + v + "\n";
      signed_headers += (signed_headers.empty() ? "" : ";") + k;
    }
    // Each canonical header ends in a line break, so the extra one leaves an empty line between
    // the headers and the list of their names, as Signature V4 prescribes. The server builds the
    // same text from what it receives.
    const std::string canonical = x.method + "\n" + path + "\n" + query + "\n" + canonical_headers +
                                  "\n" + signed_headers + "\n" + payload;
    // For 4 January 2027 in us-east-1 this reads "20270104/us-east-1/s3/aws4_request". The key
    // derived below goes through the same four values in the same order.
    const std::string scope = std::string(day) + "/" + keys_.region + "/s3/aws4_request";
    const std::string to_sign =
        std::string("AWS4-HMAC-SHA256\n") + amz_date + "\n" + scope + "\n" + sha256_hex(canonical);
    // Each step's raw output is the key of the next. The resulting key is good for one day, region
    // and service only.
    std::string key = hmac_sha256("AWS4" + keys_.secret_key, day);
    key = hmac_sha256(key, keys_.region);
    key = hmac_sha256(key, "s3");
    key = hmac_sha256(key, "aws4_request");
    const std::string auth = "Authorization: AWS4-HMAC-SHA256 Credential=" + keys_.access_key +
                             "/" + scope + ", SignedHeaders=" + signed_headers +
                             ", Signature=" + hex_of(hmac_sha256(key, to_sign));

    curl_slist* l = nullptr;
    // curl_slist_append() copies the line, so a temporary will do. On failure it returns null and
    // leaves the old list alone; l then keeps the old head, and what was built is still freed.
    auto add = [&](const std::string& line) {
      if (curl_slist* next = libcurl_.curl_slist_append(l, line.c_str())) l = next;
    };
    for (const auto& [k, v] : h) add(k + ": " + v);
    add(auth);
    add("Expect:");  // no 100-continue round trip before each body
    // A name with nothing after the colon takes out a header libcurl would add by itself, here the
    // form type it gives to a POST.
    if (x.method == "POST") add("Content-Type:");
    x.list.reset(l);

    CURL* e = x.easy.get();
    const std::string url = base_url_ + (x.key.empty() ? "" : "/" + percent_encode(x.key, true)) +
                            (query.empty() ? "" : "?" + query);
    // Clears what the last try left, so that its error document or ETag is not taken for this
    // one's, and sends the body from its first byte again.
    x.errbuf.assign(CURL_ERROR_SIZE, '\0');
    x.answer.clear();
    x.etag.clear();
    x.date = 0;
    x.sink_err.clear();
    x.oversized = false;
    x.sent = 0;
    // libcurl copies the URL, but not the header list, the error buffer or a POST body. Those
    // belong to the exchange, which stays at one address until it ends.
    libcurl_.curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    libcurl_.curl_easy_setopt(e, CURLOPT_HTTPHEADER, x.list.get());
    libcurl_.curl_easy_setopt(e, CURLOPT_ERRORBUFFER, x.errbuf.data());
    // How pump() gets from a finished handle back to its exchange.
    libcurl_.curl_easy_setopt(e, CURLOPT_PRIVATE, &x);
    libcurl_.curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    libcurl_.curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);
    libcurl_.curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    libcurl_.curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
    // Keeps libcurl from using signals for its timeouts, which would act on the whole process.
    libcurl_.curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    libcurl_.curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
    // Less than one byte a second for ten seconds ends the try. There is no limit on the whole
    // transfer, so a large file on a slow line may take as long as it needs.
    libcurl_.curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    libcurl_.curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, kTimeoutSeconds);
    libcurl_.curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, target_.https ? "https" : "http");
    // A redirect would lead to a host or path the signature was not made for. Its 3xx answer ends
    // as a refusal instead.
    libcurl_.curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    libcurl_.curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, verify_tls_ ? 1L : 0L);
    // 2 asks that the certificate names this host, beyond being issued by a known authority, which
    // is the option above.
    libcurl_.curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, verify_tls_ ? 2L : 0L);
    libcurl_.curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    if (x.method == "PUT") {
      libcurl_.curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
      libcurl_.curl_easy_setopt(e, CURLOPT_READFUNCTION, on_send);
      libcurl_.curl_easy_setopt(e, CURLOPT_READDATA, &x);
      // With the length known, libcurl sends a Content-Length header and not a chunked body.
      libcurl_.curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE,
                                static_cast<curl_off_t>(x.body.size()));
    } else if (x.method == "POST") {
      libcurl_.curl_easy_setopt(e, CURLOPT_POST, 1L);
      libcurl_.curl_easy_setopt(e, CURLOPT_POSTFIELDS, x.body.data());
      // The length is given apart, so the body is not measured up to a zero byte, and an empty one
      // goes out with length 0.
      libcurl_.curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                                static_cast<curl_off_t>(x.body.size()));
    } else if (x.method == "HEAD") {
      libcurl_.curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (x.method != "GET") {
      libcurl_.curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, x.method.c_str());
    }
    return true;
  }

  // Whether a try that ended so may pass when sent again.
  static bool passing(const Exchange& x) {
    switch (x.code) {
      case CURLE_OK:
        break;
      // The connection broke on the way, which a new one may get past. Timeouts and failed
      // connects are not in this list: they end the exchange at its first try.
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
        return x.sink_err.empty() && !x.oversized;
      default:
        return false;
    }
    if (x.status >= 500) return true;
    // Looked at whatever the status, since throttling and slow requests can also be answered with
    // a 4xx code.
    const std::string code = xml_field(x.answer, "Code");
    return code == "SlowDown" || code == "RequestTimeout" || code == "ServiceUnavailable";
  }

  std::chrono::milliseconds pause(int attempt) {
    // Doubles with each failed try: the third waits 400 ms plus up to 200 ms at random. The inner
    // limit keeps the shift small for large counts, and the random share keeps requests throttled
    // together from coming back together.
    auto p = kFirstPause * (1 << std::min(attempt - 1, 10));
    p = std::min<std::chrono::milliseconds>(p, kLongestPause);
    std::uniform_int_distribution<long> jitter(0, p.count() / 2);
    return p + std::chrono::milliseconds(jitter(rng_));
  }

  // Sends what is due, waits (bounded) for progress and hands every exchange that ended to its
  // handler. False when nothing is left in flight or queued.
  bool pump() {
    // One round of the loop that each operation drives. The handlers it calls may submit more
    // exchanges, which go on the queue for this round or a later one.
    const auto now = Clock::now();
    for (auto it = queued_.begin(); it != queued_.end() && live_.size() < kConnections * 2;) {
      // What is still pausing is stepped over, not waited for, so one slow retry does not hold
      // back those behind it.
      if ((*it)->due > now || !failure_.empty()) {
        ++it;
        continue;
      }
      std::unique_ptr<Exchange> x = std::move(*it);
      it = queued_.erase(it);
      if (!prepare(*x)) {
        // Not a code that passing() retries: finish() makes it the transport's failure.
        x->code = CURLE_OUT_OF_MEMORY;
        finish(std::move(x));
        continue;
      }
      libcurl_.curl_multi_add_handle(multi_.get(), x->easy.get());
      live_.push_back(std::move(x));
    }
    if (!failure_.empty()) {
      // Nothing more goes out: what is queued ends with the failure.
      while (!queued_.empty()) {
        // Taken off the queue before its handler runs, as the handler may queue more, such as the
        // abort of a multipart upload. The loop goes on until those have ended here as well.
        std::unique_ptr<Exchange> x = std::move(queued_.front());
        queued_.pop_front();
        // Marks an exchange that was never sent; note_failure() ignores this code.
        x->code = CURLE_ABORTED_BY_CALLBACK;
        if (x->done) x->done(*x);
      }
    }
    if (live_.empty() && queued_.empty()) return false;
    int running = 0;
    // Gets the transfers just added under way before the wait, so that there is something to wait
    // for.
    libcurl_.curl_multi_perform(multi_.get(), &running);
    int wait_ms = 1000;
    if (!queued_.empty()) {
      // The wait ends when the next retry falls due: one due in 250 ms gives 250, one overdue
      // gives 0, and one further off is cut to 1000.
      auto next = std::min_element(queued_.begin(), queued_.end(),
                                   [](const auto& a, const auto& b) { return a->due < b->due; })
                      ->get()
                      ->due;
      wait_ms = static_cast<int>(std::clamp<long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count(), 0,
          wait_ms));
    }
    // The poll returns early when a connection has something to read or write. With no transfer
    // open, all that is left is to sleep out the pause.
    if (!live_.empty())
      libcurl_.curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
    else if (wait_ms > 0)
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    libcurl_.curl_multi_perform(multi_.get(), &running);
    int left = 0;
    while (CURLMsg* m = libcurl_.curl_multi_info_read(multi_.get(), &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      Exchange* raw = nullptr;
      libcurl_.curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &raw);
      // Copied now because the message belongs to the multi handle and is no longer valid once the
      // easy handle is removed.
      CURLcode code = m->data.result;
      libcurl_.curl_multi_remove_handle(multi_.get(), m->easy_handle);
      auto it =
          std::find_if(live_.begin(), live_.end(), [&](const auto& p) { return p.get() == raw; });
      if (it == live_.end()) continue;
      std::unique_ptr<Exchange> x = std::move(*it);
      // Out of live_ before its handler runs; from here on the exchange belongs to finish().
      live_.erase(it);
      x->code = code;
      libcurl_.curl_easy_getinfo(x->easy.get(), CURLINFO_RESPONSE_CODE, &x->status);
      // Lets a later timeout be told apart: silence after an answer is a server that stopped,
      // silence before one is a server never reached.
      if (x->status > 0) answered_ = true;
      finish(std::move(x));
    }
    return true;
  }

  void finish(std::unique_ptr<Exchange> x) {
    // The count is raised before it is compared, so the fifth failed try is followed by a sixth,
    // and the sixth is the last. With failure_ set nothing is tried again.
    if (passing(*x) && ++x->attempt < kAttempts && failure_.empty()) {
      x->due = Clock::now() + pause(x->attempt);
      // Freed at once, so that an exchange on the queue holds no handle while it pauses.
      x->easy.reset();
      queued_.push_back(std::move(x));
      return;
    }
    // Comes before the handler, so that reason() can already give the transport's failure there.
    note_failure(*x);
    if (x->done) x->done(*x);
  }

  void drain() {
    while (pump()) {
    }
  }

  // Turns what no later request could get past into failure().
  void note_failure(const Exchange& x) {
    // The first failure stands; what follows from it does not overwrite the cause.
    if (!failure_.empty()) return;
    if (x.code == CURLE_ABORTED_BY_CALLBACK) return;
    // A transfer stopped by its own sink or by the limit on answers concerns one item, and the
    // others may go on.
    if (x.code != CURLE_OK && x.sink_err.empty() && !x.oversized) {
      switch (x.code) {
        case CURLE_COULDNT_CONNECT:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
          failure_ = "cannot connect to " + where_ + ": " + x.curl_error();
          return;
        case CURLE_OPERATION_TIMEDOUT:
          failure_ = answered_
                         ? where_ + " stopped answering for " + std::to_string(kTimeoutSeconds) +
                               " s; the connection was given up"
                         : "cannot connect to " + where_ + ": no answer within " +
                               std::to_string(kTimeoutSeconds) + " s";
          return;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
          failure_ = "cannot connect to " + where_ + ": " + x.curl_error() +
                     (verify_tls_ ? " (the certificate is checked; verify_tls = false in "
                                    "[server] turns the check off)"
                                  : "");
          return;
        case CURLE_OUT_OF_MEMORY:
          failure_ = "cannot set up an HTTP request to " + where_;
          return;
        // Also reached by a broken connection whose six tries are used up. An HTTP 5xx answer that
        // persists does not come here and fails its own operation only.
        default:
          failure_ = "connection to " + where_ + " lost: " + x.curl_error();
          return;
      }
    }
    // The server answered, so its error document tells which faults hold for every request. Other
    // codes, such as AccessDenied, may hold for one key and are left to reason().
    const std::string code = xml_field(x.answer, "Code");
    const std::string check = " (check " + keys_.source + ")";
    if (code == "InvalidAccessKeyId")
      failure_ = "the object store at " + where_ + " does not know the access key " +
                 printable(keys_.access_key) + check;
    else if (code == "SignatureDoesNotMatch")
      failure_ = "the object store at " + where_ +
                 " refused the signature: the secret key is not "
                 "the one of access key " +
                 printable(keys_.access_key) + check;
    else if (code == "RequestTimeTooSkewed")
      failure_ = "the object store at " + where_ +
                 " refused the request time: this machine's "
                 "clock is too far from the server's (more than 15 minutes); set it right";
    else if (code == "NoSuchBucket")
      failure_ =
          "the bucket " + target_.bucket + " does not exist at " + where_ + "; create it first";
  }

  // The reason of an exchange that did not end in 2xx, for an operation on `what`.
  std::string reason(const Exchange& x, const std::string& what) const {
    // From the widest cause to the narrowest: the transport's failure, what the sink said, the
    // limit on answers, libcurl's error, and last the server's own code.
    if (!failure_.empty()) return failure_;
    if (!x.sink_err.empty()) return x.sink_err;
    if (x.oversized)
      return what + ": the server answered with more than " +
             std::to_string(kMaxAnswerBytes >> 20) + " MiB";
    if (x.code != CURLE_OK) return what + ": " + x.curl_error();
    const std::string code = xml_field(x.answer, "Code");
    std::string why;
    if (code == "AccessDenied")
      why = "permission denied";
    else if (code == "QuotaExceeded" || code == "InsufficientCapacity" || x.status == 507)
      why = "the object store is full";
    else if (code == "EntityTooLarge")
      why = "the object store takes no object that large";
    else
      why = "the server reported a failure";
    return what + ": " + why + " (HTTP " + std::to_string(x.status) +
           (code.empty() ? "" : " " + printable(code)) + ")";
  }

  static Outcome outcome(const Exchange& x) {
    if (x.code != CURLE_OK) return Outcome::kRefused;
    if (x.status >= 200 && x.status < 300) return Outcome::kOk;
    // Without this exception a missing bucket would look like a missing object. A 404 with no
    // readable document counts as a missing object.
    if (x.status == kHttpNotFound && xml_field(x.answer, "Code") != "NoSuchBucket")
      return Outcome::kMissing;
    // The answer to a request sent with if-none-match "*" when the key already holds an object.
    if (x.status == kHttpPrecondition) return Outcome::kExists;
    return Outcome::kRefused;
  }

  // Runs one exchange to its end; then is told its last try.
  void call(std::unique_ptr<Exchange> x, const std::function<void(Exchange&)>& then) {
    bool ended = false;
    // The handler refers to this call's local variables, so the loop below must not end before it
    // has run. pump() returns false only when neither this nor another exchange is left.
    x->done = [&](Exchange& e) {
      then(e);
      ended = true;
    };
    submit(std::move(x));
    while (!ended && pump()) {
    }
  }

  std::unique_ptr<Exchange> request(const std::string& method, const std::string& key) {
    auto x = std::make_unique<Exchange>(libcurl_);
    x->method = method;
    x->key = key;
    return x;
  }

  // The "directory" of a key, as messages name it.
  std::string dir_shown(const std::string& key) const {
    // For "a/b/c" this gives "a/b"; a key without a slash lies in the bucket itself.
    std::size_t slash = key.rfind('/');
    return slash == std::string::npos ? "the bucket " + target_.bucket : key.substr(0, slash);
  }

  // First: whatever is freed through it goes before it.
  Libcurl libcurl_;
  ObjectStoreTarget target_;
  ObjectStoreKeys keys_;
  bool verify_tls_;
  // Stands for "not set up" until the global setup has run, which keeps the destructor from
  // undoing what was never done.
  CURLcode global_ = CURLE_FAILED_INIT;
  std::string where_, host_header_, base_url_;
  std::string failure_;
  bool answered_ = false;  // some request got an HTTP answer
  CurlMulti multi_{nullptr, {&libcurl_}};
  // Exchanges wait here without a curl handle and move to live_ once added to multi_. Both hold
  // pointers, since libcurl keeps the exchange's address and growing a container must not move it.
  std::deque<std::unique_ptr<Exchange>> queued_;
  std::vector<std::unique_ptr<Exchange>> live_;
  std::mt19937_64 rng_{std::random_device{}()};
  uint64_t body_bytes_ = 0;  // of uploads in flight
};

// ------------------------------------------------------------ listing and removal

// One page of a listing: its entries by whole key (directories with their final "/"), whether
// more follow, and how to ask for them.
struct ListPage {
  std::map<std::string, RemoteEntry> entries;
  bool truncated = false;
  std::string token;
};

// Searches the document for its items and cuts each one out before reading its fields, so that a
// field missing from one item is not taken from the next.
ListPage read_page(const std::string& doc) {
  ListPage page;
  for (std::size_t at = doc.find("<Contents>"); at != std::string::npos;
       at = doc.find("<Contents>", at + 1)) {
    std::size_t end = doc.find("</Contents>", at);
    if (end == std::string::npos) break;
    const std::string item = doc.substr(at, end - at);
    RemoteEntry entry;
    entry.regular = true;
    // A size that is absent or does not read becomes 0.
    entry.size = std::strtoull(xml_field(item, "Size").c_str(), nullptr, 10);
    entry.mtime = parse_iso_time(xml_field(item, "LastModified"), &entry.mtime_ns);
    page.entries[xml_field(item, "Key")] = entry;
  }
  for (std::size_t at = doc.find("<CommonPrefixes>"); at != std::string::npos;
       at = doc.find("<CommonPrefixes>", at + 1)) {
    std::size_t end = doc.find("</CommonPrefixes>", at);
    if (end == std::string::npos) break;
    // The field is looked up inside the item because the document has a Prefix of its own, the one
    // asked for. The entry keeps its default values and so is not marked regular.
    page.entries[xml_field(doc.substr(at, end - at), "Prefix")] = RemoteEntry{};
  }
  page.truncated = xml_field(doc, "IsTruncated") == "true";
  page.token = xml_field(doc, "NextContinuationToken");
  return page;
}

// A listing is asked for page after page, each a round trip; one that goes on past its first page
// is split into ranges of the key space (at every two-character step of lower-case hexadecimal,
// as digests spread evenly over them), all listed at once. Range i holds the keys after its start
// up to and including the next range's start.
Status ObjectStore::list(const std::string& dir, std::map<std::string, RemoteEntry>& out,
                         bool* missing) {
  // An absent directory is not reported as such: a prefix without keys is simply an empty listing
  // that succeeds.
  if (missing) *missing = false;
  if (!failure_.empty()) return Status::IOError(failure_);
  // The final slash keeps "dir" from also matching "dir2/x".
  const std::string prefix = dir.empty() ? "" : dir + "/";
  const std::string shown = dir.empty() ? "the bucket " + target_.bucket : dir;
  Status st = Status::Ok();
  // Adds a page's direct children to out under their bare names. For prefix "blobs/", the
  // directory "blobs/ab/" becomes "ab". An object whose key is the prefix itself, or whose name
  // still holds a slash, is left out. Keys beyond *last belong to the next range, and as the map
  // is sorted the loop can stop there.
  auto take = [&](const ListPage& page, const std::string* last) {
    for (const auto& [key, entry] : page.entries) {
      if (last && key > *last) break;
      if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) continue;
      std::string name = key.substr(prefix.size());
      if (!entry.regular && !name.empty() && name.back() == '/') name.pop_back();
      if (!name.empty() && name.find('/') == std::string::npos) out[name] = entry;
    }
  };
  auto page_request = [&](const std::string& start_after, const std::string& token) {
    auto x = request("GET", "");
    x->query = {{"list-type", "2"}, {"prefix", prefix}, {"delimiter", "/"}};
    // The starting key is for the first request of a range; later ones go on with the server's
    // token alone.
    if (!start_after.empty()) x->query.emplace_back("start-after", start_after);
    if (!token.empty()) x->query.emplace_back("continuation-token", token);
    return x;
  };
  // Keeps the first error only. The other ranges still in flight then finish without replacing it.
  auto failed = [&](Exchange& e) {
    if (outcome(e) == Outcome::kOk) return false;
    if (st.ok()) st = Status::IOError(reason(e, "cannot list " + shown));
    return true;
  };
  // A page that says more follows but gives no token would otherwise pass for the end and yield a
  // listing with names missing.
  auto cut_short = [&](const ListPage& page) {
    if (!page.truncated || !page.token.empty()) return false;
    if (st.ok())
      st = Status::IOError("cannot list " + shown +
                           ": the listing was cut short without a way to go on");
    return true;
  };

  ListPage first;
  call(page_request("", ""), [&](Exchange& e) {
    if (!failed(e)) first = read_page(e.answer);
  });
  if (!st.ok() || cut_short(first)) return st;
  take(first, nullptr);
  if (!first.truncated) return Status::Ok();
  // The ranges start from the last key of this page, so without a key there is no place to start.
  if (first.entries.empty())
    return Status::IOError("cannot list " + shown + ": the server went on after an empty page");

  static constexpr char kHex[] = "0123456789abcdef";
  // Sorted from the outset: the first start is the last key already seen, and only steps above it
  // are added. If that key is "blobs/3fab", the steps "40" to "ff" follow, 192 of them, making 193
  // ranges. The last range has no upper end, so names beyond "ff" are found too.
  std::vector<std::string> starts = {first.entries.rbegin()->first};
  for (int i = 0; i < 256; ++i) {
    std::string b = prefix + kHex[i >> 4] + kHex[i & 15];
    if (b > starts.front()) starts.push_back(b);
  }
  // Counts ranges not yet finished. A range keeps its one count over all its pages and gives it up
  // at its last page or on an error.
  int open = static_cast<int>(starts.size());
  // Asks for range i from after `after` (or on with a continuation token).
  std::function<void(std::size_t, const std::string&, const std::string&)> ask =
      [&](std::size_t i, const std::string& after, const std::string& token) {
        auto x = page_request(token.empty() ? after : "", token);
        // The index is copied, but after is held by reference and names an element of starts, so
        // that vector must not change while requests are out. The same goes for ask itself, which
        // the handler calls for the next page.
        x->done = [&, i](Exchange& e) {
          const std::string* last = i + 1 < starts.size() ? &starts[i + 1] : nullptr;
          if (failed(e)) return void(--open);
          ListPage page = read_page(e.answer);
          if (cut_short(page)) return void(--open);
          take(page, last);
          // The range's end is only known to this side, and the server would list on to the end of
          // the prefix. A page that reaches past the end is therefore the range's last one.
          const bool past = last && !page.entries.empty() && page.entries.rbegin()->first > *last;
          if (page.truncated && !past && st.ok()) return ask(i, after, page.token);
          --open;
        };
        submit(std::move(x));
      };
  for (std::size_t i = 0; i < starts.size(); ++i) ask(i, starts[i], "");
  while (open > 0 && pump()) {
  }
  return st;
}

// A server that answers 2xx for a key it does not hold makes this succeed; only a 404 gives the
// message about a missing file.
Status ObjectStore::remove(const std::string& path) {
  if (!failure_.empty()) return Status::IOError(failure_);
  Status st = Status::Ok();
  call(request("DELETE", path), [&](Exchange& e) {
    if (outcome(e) == Outcome::kMissing)
      st = Status::IOError("cannot remove " + path + ": no such file or directory");
    else if (outcome(e) != Outcome::kOk)
      st = Status::IOError(reason(e, "cannot remove " + path));
  });
  return st;
}

// ------------------------------------------------------------ uploads

struct ObjectStore::Put {
  Upload* item;
  UploadSource source;
  uint64_t size = 0;
  // Fed in file order as the pieces are read, so it covers the whole file even though parts arrive
  // at the server in another order.
  Sha256Stream sha;
  std::string upload_id;  // of a multipart upload, once begun
  // begun holds while the server keeps an upload that has to be completed or aborted; completing
  // stops feed() from finishing twice; ended means the result is fixed, though the Put may still
  // wait for its handlers.
  bool multipart = false, begun = false, read_all = false, completing = false, ended = false;
  uint64_t offset = 0;  // of the next part to read
  // S3 counts parts from 1.
  int next_part = 1;
  int parts_in_flight = 0;
  int outstanding = 0;  // exchanges whose handlers still refer to this
  // Sorted by part number, which is the order the completion must list them in, while the parts
  // themselves may finish in any order.
  std::map<int, std::string> etags;
  std::string err;
};

void ObjectStore::upload(std::vector<Upload>& items,
                         const std::function<void(const Upload&)>& ended) {
  // A list, because handlers hold pointers to its elements while others are added and erased.
  std::list<Put> puts;
  std::size_t next = 0;

  // Fixes the result once; a second call does nothing. The transport's failure takes precedence
  // over the item's own error. The abort has no handler and is not counted in outstanding, so the
  // Put may go before the abort has been answered.
  auto finish = [&](Put& p, bool placed) {
    if (p.ended) return;
    p.ended = true;
    p.source.close();
    p.item->done = placed;
    if (!placed) p.item->err = !failure_.empty() ? failure_ : p.err;
    if (!placed && p.begun) {
      // Whatever parts were stored are dropped with the upload that never completed.
      auto x = request("DELETE", p.item->remote);
      x->query = {{"uploadId", p.upload_id}};
      submit(std::move(x));
    }
  };
  // The object was stored before its answer was dated, and the date drops the fraction of the
  // second: its modification time lies before the end of that second.
  auto placed_by = [](Put& p, const Exchange& e) {
    // A Date of second 1000 gives the start of second 1001 in nanoseconds, an upper limit for the
    // object's time. 0 says the server gave no date that reads.
    p.item->placed_ns = e.date > 0 ? (e.date + 1) * kNanosPerSecond : 0;
  };
  auto fail = [&](Put& p, const std::string& why) {
    if (p.err.empty()) p.err = why;
  };
  auto write_reason = [&](Exchange& e, Put& p) {
    if (outcome(e) == Outcome::kExists)
      return "cannot place " + p.item->remote + ": file already exists";
    return reason(e, "cannot write to " + dir_shown(p.item->remote));
  };
  // Submits an exchange on behalf of p, which stays until its handler has run.
  auto send = [&](Put& p, std::unique_ptr<Exchange> x) {
    // Counted down only after the handler has returned, as the handler still uses p. Until the
    // count is 0, the loop below does not erase it.
    ++p.outstanding;
    auto handler = std::move(x->done);
    Put* pp = &p;
    x->done = [pp, handler](Exchange& e) {
      handler(e);
      --pp->outstanding;
    };
    submit(std::move(x));
  };
  auto corrupt = [](Put& p) { return !p.item->digest.empty() && p.sha.hex() != p.item->digest; };
  // Counts a body against the memory limit until the exchange has ended, retries included. It must
  // come before send(), which gives the exchange away.
  auto hold = [&](Exchange& x) {
    body_bytes_ += x.body.size();
    auto prior = std::move(x.done);
    const uint64_t n = x.body.size();
    x.done = [this, n, prior](Exchange& e) {
      body_bytes_ -= n;
      prior(e);
    };
  };

  auto complete = [&](Put& p) {
    p.completing = true;
    // The hash of the whole file is known only after its last part is read. A mismatch found here
    // aborts the upload, so the key never gets the bad content.
    if (corrupt(p)) {
      fail(p, "local blob " + p.item->digest + " is corrupt");
      return finish(p, false);
    }
    std::string doc = "<CompleteMultipartUpload>";
    for (const auto& [n, etag] : p.etags)
      doc += "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>" + etag +
             "</ETag></Part>";
    doc += "</CompleteMultipartUpload>";
    auto x = request("POST", p.item->remote);
    x->query = {{"uploadId", p.upload_id}};
    // Has the server refuse with 412 if the key already holds an object. For a multipart upload
    // the condition belongs on the completion, as the object appears only then.
    if (p.item->fresh) x->headers.emplace_back("if-none-match", "*");
    x->body = std::move(doc);
    Put* pp = &p;
    x->done = [&, pp](Exchange& e) {
      // A completion can fail after its 200 has begun: the document then says so.
      if (outcome(e) == Outcome::kOk && e.answer.find("<Error>") == std::string::npos) {
        // The server's upload is gone once completed, so finish() must not abort it.
        pp->begun = false;
        placed_by(*pp, e);
        return finish(*pp, true);
      }
      fail(*pp, write_reason(e, *pp));
      finish(*pp, false);
    };
    send(p, std::move(x));
  };

  // Reads and sends the next parts of a multipart upload, as many as may be in flight.
  auto feed = [&](Put& p) {
    // A part is read only if its full size fits under the memory limit. With nothing held at all
    // one is allowed regardless, so that an upload can always move.
    while (!p.ended && p.err.empty() && !p.read_all && p.parts_in_flight < kPartsInFlight &&
           (body_bytes_ == 0 || body_bytes_ + kPartBytes <= kBodyBytesInFlight)) {
      std::string part(kPartBytes, '\0');
      std::size_t got = 0;
      // A read may give less than asked for. The part is filled up to its full size, because S3
      // takes a small part only as the last.
      while (got < part.size()) {
        std::string err;
        ssize_t n = p.source.read(part.data() + got, part.size() - got, err);
        if (n < 0) {
          fail(p, err);
          return finish(p, false);
        }
        if (n == 0) {
          p.read_all = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      part.resize(got);
      // A file of exactly 24 MiB ends this way: after three full parts the next read finds the
      // end, and no empty part is sent.
      if (got == 0) break;
      p.sha.update(part.data(), part.size());
      p.offset += got;
      auto x = request("PUT", p.item->remote);
      const int number = p.next_part++;
      x->query = {{"partNumber", std::to_string(number)}, {"uploadId", p.upload_id}};
      x->body = std::move(part);
      ++p.parts_in_flight;
      Put* pp = &p;
      x->done = [&, pp, number](Exchange& e) {
        --pp->parts_in_flight;
        // A part accepted without an ETag counts as failed, since the completion could not name
        // it.
        if (outcome(e) == Outcome::kOk && !e.etag.empty())
          pp->etags[number] = e.etag;
        else
          fail(*pp, write_reason(e, *pp));
      };
      hold(*x);
      send(p, std::move(x));
    }
    // Parts still in flight keep the Put open; the main loop calls again after each round, and the
    // last part to end lets it complete or fail.
    if (p.ended || p.completing || p.parts_in_flight > 0) return;
    if (!p.err.empty()) return finish(p, false);
    if (p.read_all) complete(p);
  };

  auto start = [&](Put& p) {
    std::string err;
    if (!p.source.open(*p.item, err)) {
      fail(p, err);
      return finish(p, false);
    }
    p.size = p.source.size();
    // Exactly 16 MiB still goes in one PUT. Below that the file is read whole and hashed before a
    // byte is sent; above it, memory holds a few parts at a time.
    if (p.size > kSinglePutBytes) {
      p.multipart = true;
      auto x = request("POST", p.item->remote);
      x->query = {{"uploads", ""}};
      Put* pp = &p;
      x->done = [&, pp](Exchange& e) {
        std::string id = xml_field(e.answer, "UploadId");
        if (outcome(e) != Outcome::kOk || id.empty()) {
          fail(*pp, write_reason(e, *pp));
          return finish(*pp, false);
        }
        pp->upload_id = id;
        // The parts are not sent from here: the main loop sees this flag and calls feed().
        pp->begun = true;
      };
      return send(p, std::move(x));
    }
    std::string bytes, piece(kReadPiece, '\0');
    for (;;) {
      ssize_t n = p.source.read(piece.data(), piece.size(), err);
      if (n < 0) {
        fail(p, err);
        return finish(p, false);
      }
      if (n == 0) break;
      bytes.append(piece.data(), static_cast<std::size_t>(n));
    }
    // The bytes are in memory, so no file stays open during the transfer.
    p.source.close();
    p.sha.update(bytes.data(), bytes.size());
    const std::string digest = p.sha.hex();
    if (!p.item->digest.empty() && digest != p.item->digest) {
      fail(p, "local blob " + p.item->digest + " is corrupt");
      return finish(p, false);
    }
    auto x = request("PUT", p.item->remote);
    if (p.item->fresh) x->headers.emplace_back("if-none-match", "*");
    x->body = std::move(bytes);
    // The digest just checked is also the payload hash to be signed, which saves hashing the body
    // a second time.
    x->payload = digest;
    Put* pp = &p;
    x->done = [&, pp](Exchange& e) {
      if (outcome(e) == Outcome::kOk) {
        placed_by(*pp, e);
        return finish(*pp, true);
      }
      fail(*pp, write_reason(e, *pp));
      finish(*pp, false);
    };
    hold(*x);
    send(p, std::move(x));
  };

  for (;;) {
    // The size is not known before the file is opened, so room for the largest single body is
    // asked for: with bodies of 16 MiB, eight are held and the ninth waits.
    while (failure_.empty() && next < items.size() && puts.size() < 2 * kConnections &&
           (body_bytes_ == 0 || body_bytes_ + kSinglePutBytes <= kBodyBytesInFlight)) {
      puts.emplace_back();
      puts.back().item = &items[next++];
      start(puts.back());
    }
    for (Put& p : puts)
      if (p.multipart && p.begun && !p.ended && !p.completing) feed(p);
    for (auto it = puts.begin(); it != puts.end();) {
      if (!it->ended || it->outstanding > 0) {
        ++it;
        continue;
      }
      // The caller hears of an item here, between rounds, and not from within a handler.
      if (ended) ended(*it->item);
      it = puts.erase(it);
    }
    if (puts.empty() && (next >= items.size() || !failure_.empty())) break;
    if (!pump()) {
      // Nothing in flight, yet uploads wait: only a failure can leave them so.
      for (Put& p : puts) {
        fail(p, failure_.empty() ? "the upload stalled" : failure_);
        finish(p, false);
        // No handler is left to count this down, and the sweep above would otherwise keep the Put
        // for good.
        p.outstanding = 0;
      }
    }
  }
  drain();  // the aborts of failed multipart uploads
  // Items never begun are reported too, so the caller hears of each one.
  for (; next < items.size(); ++next) {
    items[next].err = failure_;
    if (ended) ended(items[next]);
  }
}

// ------------------------------------------------------------ downloads

struct ObjectStore::Get {
  Download* item;
  // Held by pointer so that a new try can put a fresh one in its place.
  std::unique_ptr<Sha256Stream> sha = std::make_unique<Sha256Stream>();
  std::string bytes;
  uint64_t received = 0;
  int attempt = 0;  // of the try whose bytes are being taken: another starts from nothing
  bool ended = false;
};

void ObjectStore::download(std::vector<Download>& items,
                           const std::function<void(Download&, std::string&)>& ended) {
  std::list<Get> gets;
  std::size_t next = 0;
  auto start = [&](Get& g) {
    Download& d = *g.item;
    // The file is opened before the request is made, so a local fault costs no transfer.
    if (Status s = open_download_file(d); !s.ok()) {
      d.err = s.message();
      g.ended = true;
      return;
    }
    auto x = request("GET", d.remote);
    if (d.range) {
      // A range of no bytes cannot be written: offset 100 and size 0 would give "100-99". It is
      // settled here, by comparing the hash of nothing with the digest.
      if (d.size == 0) {
        d.done = d.digest.empty() || g.sha->hex() == d.digest;
        if (!d.done) d.err = "the remote copy " + d.remote + " is corrupt";
        g.ended = true;
        return;
      }
      // Both ends are included: offset 100 and size 50 ask for bytes 100 to 149.
      x->headers.emplace_back("range", "bytes=" + std::to_string(d.offset) + "-" +
                                           std::to_string(d.offset + d.size - 1));
    }
    Get* gp = &g;
    // Refers to the exchange by plain pointer, as the exchange owns this function. Its address
    // stays the same when it moves between the queue and live_.
    x->sink = [gp, raw = x.get()](const char* p, std::size_t n) {
      Download& dl = *gp->item;
      long status = 0;
      raw->libcurl.curl_easy_getinfo(raw->easy.get(), CURLINFO_RESPONSE_CODE, &status);
      // A plain 200 carries the object from its first byte, which would be stored as if it began
      // at the offset. At offset 0 both answers begin at the right place.
      if (dl.range && dl.offset > 0 && status != kHttpPartial) {
        raw->sink_err = "cannot read " + dl.remote + ": the server ignored the range asked for";
        return false;
      }
      // The first bytes of a later try throw away what the earlier one left in the file, the hash
      // and the kept copy. Otherwise the new bytes would be added after the old ones.
      if (gp->attempt != raw->attempt) {
        gp->attempt = raw->attempt;
        gp->sha = std::make_unique<Sha256Stream>();
        gp->bytes.clear();
        gp->received = 0;
        if (Status s = rewind_download_file(dl); !s.ok()) {
          raw->sink_err = s.message();
          return false;
        }
      }
      // Checked before writing, so not one byte beyond the expected size reaches the file.
      if (gp->received + n > dl.size) {
        raw->sink_err = "the remote copy " + dl.remote + " is longer than its blob";
        return false;
      }
      if (Status s = write_download_file(dl, p, n); !s.ok()) {
        raw->sink_err = s.message();
        return false;
      }
      gp->sha->update(p, n);
      if (dl.keep) gp->bytes.append(p, n);
      gp->received += n;
      return true;
    };
    x->done = [&, gp](Exchange& e) {
      Download& dl = *gp->item;
      gp->ended = true;
      switch (outcome(e)) {
        case Outcome::kOk:
          break;
        case Outcome::kMissing:
          dl.err = "the remote copy " + dl.remote + " is missing";
          return;
        default:
          dl.err = reason(e, "cannot read " + dl.remote);
          return;
      }
      // Too many bytes were already stopped by the sink, so only too few are left to check. An
      // empty object never calls the sink, and its digest is compared with the hash of nothing.
      if (gp->received < dl.size)
        dl.err = "the remote copy " + dl.remote + " is shorter than its blob";
      else if (!dl.digest.empty() && gp->sha->hex() != dl.digest)
        dl.err = "the remote copy " + dl.remote + " is corrupt";
      else
        dl.done = true;
    };
    submit(std::move(x));
  };
  for (;;) {
    while (failure_.empty() && next < items.size() && gets.size() < 2 * kConnections) {
      gets.emplace_back();
      gets.back().item = &items[next++];
      start(gets.back());
    }
    for (auto it = gets.begin(); it != gets.end();) {
      if (!it->ended) {
        ++it;
        continue;
      }
      if (!it->item->done) {
        // Cleared before the callback, so that it is not handed part of a failed download.
        it->bytes.clear();
        it->item->file = Fd();
      }
      // On success the file is still open during this call; whatever the caller wants to do
      // through it must be done before it returns.
      if (ended) ended(*it->item, it->bytes);
      it->item->file = Fd();
      it = gets.erase(it);
    }
    if (gets.empty() && (next >= items.size() || !failure_.empty())) break;
    if (!pump()) {
      for (Get& g : gets) {
        // Set directly, as the handlers that would have given a reason are no longer to come.
        g.item->err = failure_.empty() ? "the download stalled" : failure_;
        g.ended = true;
      }
    }
  }
  for (; next < items.size(); ++next) {
    items[next].err = failure_;
    std::string none;
    if (ended) ended(items[next], none);
  }
}

}  // namespace

// ------------------------------------------------------------ URL and keys

bool is_object_store_url(const std::string& url) {
  return starts_with_ci(url, "s3://") || starts_with_ci(url, "s3+http://");
}

// Changes out only when the whole URL has passed; each refusal returns before that.
Status parse_object_store_url(const std::string& url, ObjectStoreTarget& out) {
  const bool https = starts_with_ci(url, "s3://");
  const std::size_t scheme_end = url.find("://");
  std::string shown = url;
  // Whatever stands before an "@" may be a key: it is never echoed.
  if (std::size_t at = url.find('@'); at != std::string::npos && scheme_end != std::string::npos &&
                                      at > scheme_end && url.find('/', scheme_end + 3) > at)
    shown = url.substr(0, scheme_end + 3) + "***" + url.substr(at);
  // Its first 19 characters, "is not of the form " with the final blank, are cut off again further
  // down to reuse the pattern alone. A change of wording has to change that number too.
  const std::string form = std::string("is not of the form ") + (https ? "s3" : "s3+http") +
                           "://host[:port]/bucket[/prefix]";
  auto bad = [&](const std::string& why) {
    return Status::InvalidArgument("remote url \"" + printable(shown) + "\" " + why);
  };
  if (!is_object_store_url(url)) return bad(form);
  std::string rest = url.substr(scheme_end + 3);
  // Read as unsigned, so that bytes of 128 and above are not taken for negative values and refused
  // here.
  for (unsigned char c : rest)
    if (c <= 32 || c == 127) return bad("holds a blank or a control character");
  if (rest.find_first_of("?#") != std::string::npos) return bad(form);
  std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash + 1);
  if (authority.find('@') != std::string::npos)
    return bad("holds credentials: put the keys in the credentials file or the environment");
  ObjectStoreTarget t;
  t.https = https;
  t.port = https ? 443 : 80;
  std::string port;
  bool has_port = false;
  // Gives an empty text on success and otherwise the words for the message. The default port set
  // above stays unless the URL names one.
  if (std::string why = split_host_port(authority, t.host, port, has_port); !why.empty())
    return bad(why);
  if (t.host.empty() || t.host.find_first_of("[]") != std::string::npos)
    return bad("names no host");
  if (has_port && !parse_port(port, t.port)) return bad("has an invalid port (1 to 65535)");
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::size_t bucket_end = path.find('/');
  t.bucket = path.substr(0, bucket_end);
  if (t.bucket.empty()) return bad("names no bucket (" + form.substr(19) + ")");
  if (!valid_bucket(t.bucket))
    return bad("names the bucket \"" + printable(t.bucket) +
               "\", which is not a bucket name (3 to 63 of a-z 0-9 . -)");
  t.prefix = bucket_end == std::string::npos ? "" : path.substr(bucket_end + 1);
  // Goes through the parts between slashes: "a//b" is refused for its empty second part. libcurl
  // resolves "." and ".." in a URL before sending it, so the path requested would no longer be the
  // one signed.
  for (std::size_t b = 0; !t.prefix.empty() && b <= t.prefix.size();) {
    std::size_t e = t.prefix.find('/', b);
    if (e == std::string::npos) e = t.prefix.size();
    const std::string part = t.prefix.substr(b, e - b);
    if (part.empty() || part == "." || part == "..")
      return bad("has an empty, \".\" or \"..\" part in its prefix");
    b = e + 1;
  }
  // The request signature proves who sends but hides nothing, so plain HTTP is left to connections
  // that stay on this machine.
  if (!https && !is_loopback(t.host))
    return bad(
        "would send keys and data unencrypted: s3+http:// is accepted only to a loopback "
        "address (use s3://)");
  out = t;
  return Status::Ok();
}

Status object_store_keys(const Config& cfg, ObjectStoreKeys& out) {
  ObjectStoreKeys k;
  k.region = cfg.remote_region.empty() ? "us-east-1" : cfg.remote_region;
  const char* id = std::getenv("AWS_ACCESS_KEY_ID");
  const char* secret = std::getenv("AWS_SECRET_ACCESS_KEY");
  // A variable that is set but empty counts as not set.
  const bool has_id = id && *id, has_secret = secret && *secret;
  if (has_id && has_secret) {
    k.access_key = id;
    k.secret_key = secret;
    k.source = "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
    out = k;
    return Status::Ok();
  }
  // One variable alone is an error and not a reason to go on to the file, which could quietly
  // bring in the keys of another account.
  if (has_id != has_secret)
    return Status::InvalidArgument(
        std::string(has_id ? "AWS_ACCESS_KEY_ID" : "AWS_SECRET_ACCESS_KEY") + " is set but " +
        (has_id ? "AWS_SECRET_ACCESS_KEY" : "AWS_ACCESS_KEY_ID") +
        " is not: set both, or neither to use the credentials file");
  const std::string path = cfg.config_dir + "/" + kCredentialsName;
  const std::string how =
      "put s3_access_key = ... and s3_secret_key = ... on lines of their own "
      "in " +
      path +
      " (mode 0600, below the token line), or set "
      "AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY";
  std::string text;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return Status::InvalidArgument("no keys for the object store: " + how);
  // Looks at the group's and others' bits: mode 0640 leaves 040 and is refused, 0600 leaves
  // nothing and passes.
  if (st.st_mode & 077)
    return Status::InvalidArgument(path + " holds keys but other users may read it: chmod 600 " +
                                   path);
  if (Status s = read_regular_file(path, kMaxCredentialsBytes, text); !s.ok())
    return s.context(path);
  // Stands on the line break before the line to be read, so starting at the first one skips the
  // first line. In a file of one line there is nothing to read.
  std::size_t line_start = text.find('\n');  // the first line is the HTTP token
  while (line_start != std::string::npos && line_start < text.size()) {
    std::size_t end = text.find('\n', line_start + 1);
    std::string line = text.substr(
        line_start + 1, end == std::string::npos ? std::string::npos : end - line_start - 1);
    line_start = end;
    // Split at the first "=", so a value may hold more of them. A line without one is passed over.
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string v) {
      std::size_t b = v.find_first_not_of(" \t\r"), e = v.find_last_not_of(" \t\r");
      v = b == std::string::npos ? "" : v.substr(b, e - b + 1);
      // Takes off one pair of quotes after the blanks; blanks inside the quotes stay.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    };
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    // Names are compared exactly, so other lines are ignored. If a name comes twice, the later
    // line counts.
    if (key == "s3_access_key") k.access_key = value;
    if (key == "s3_secret_key") k.secret_key = value;
  }
  if (k.access_key.empty() || k.secret_key.empty())
    return Status::InvalidArgument("no keys for the object store: " + how);
  k.source = "s3_access_key and s3_secret_key in " + path;
  out = k;
  return Status::Ok();
}

// Gives an object even when setting up libcurl failed; the caller learns of that from failure().
std::unique_ptr<RemoteTransport> open_object_store(const ObjectStoreTarget& target,
                                                   const ObjectStoreKeys& keys, bool verify_tls) {
  return std::make_unique<ObjectStore>(target, keys, verify_tls);
}

}  // namespace kestrold
