// The HTTP routes: the checks of a request's Host and Origin that come before any route, the page,
// health and counts that anyone may ask for, and the routes that browse history (roots, scans,
// what a directory held at a moment, the versions of one path, the bytes of one blob, the
// searches by name and by content, what purges left whole) for the owner's loopback clients and
// holders of the token; where the page is read from; and the framing of every answer. Every
// route writes its answer through an ApiWriter as it makes it; api_build_response collects it
// whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>

#include "base/fd.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/time.h"
#include "http/http.h"
#include "http/json.h"
#include "search/search.h"

namespace kestrold {
namespace {

// /api/versions lists this many, newest first.
constexpr int kNewestVersions = 100;
constexpr const char* kRootsRoute = "/api/roots";
constexpr const char* kScansRoute = "/api/scans";
constexpr const char* kLsRoute = "/api/ls/";
constexpr const char* kHistoryRoute = "/api/history/";
constexpr const char* kBlobRoute = "/api/blob/";
constexpr const char* kFindRoute = "/api/find";
constexpr const char* kRecentRoute = "/api/recent";
constexpr const char* kGrepRoute = "/api/grep";
// Results of one search at most; the answer then says it was cut short.
constexpr std::size_t kMaxSearchResults = 1000;
constexpr const char* kKeptRoute = "/api/kept";
constexpr int kNewestScans = 100;
// Entries of one listing at most, so that a directory of a million files is answered in time;
// the answer then says it was cut short.
constexpr std::size_t kMaxListing = 2000;
// Paths a listing may look at to learn whether a folder still holds a file at the moment. Most
// folders answer with their first path; past this many, the remaining folders are listed
// without looking (one whose files were all removed then shows, and opens empty).
constexpr int kFolderProbes = 4096;

// The page, below the working directory in a clone and below <prefix>/share/kestrold installed.
constexpr const char* kPageFile = "src/kestrold/dashboard.html";
constexpr const char* kInstalledData = "/share/kestrold";
constexpr const char* kBuiltInPage = "<html><body><h1>kestrold</h1></body></html>";
// The longest Host port: five digits.
constexpr std::size_t kMaxPortDigits = 5;
// A blob is read, hashed and handed on in pieces of this size.
constexpr std::size_t kBlobPiece = 256 << 10;

std::string working_directory() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string(".");
}

// <prefix>/share/kestrold for the program running from <prefix>/bin; empty when unknown.
std::string installed_data_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return "";
  // A program replaced while it runs reads as "<path> (deleted)": its directory is still right.
  const std::string prefix = parent_of(parent_of(std::string(buf, static_cast<std::size_t>(n))));
  return (prefix == "/" ? "" : prefix) + kInstalledData;
}

int64_t stat_or_zero(const std::map<std::string, int64_t>& stats, const char* key) {
  auto it = stats.find(key);
  return it == stats.end() ? 0 : it->second;
}

// The reason phrase of each status the routes answer with; any other is named as its class is.
const char* reason_phrase(int32_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Not Found";  // as every status but 200 was named before there were others
  }
}

ApiResp json_error(int status, const std::string& message) {
  return api_json_error(status, message);
}

// Collects an answer whole.
class WholeAnswer : public ApiWriter {
 public:
  void head(const ApiResp& r, int64_t) override {
    resp.status = r.status;
    resp.content_type = r.content_type;
    resp.headers = r.headers;
    resp.body.clear();
  }
  bool body(std::string_view piece) override {
    resp.body.append(piece);
    return true;
  }
  void end() override {}
  void fail(const ApiResp& instead) override { resp = instead; }
  ApiResp resp;
};

// Paths and contents stay out of caches shared with other users of the browser or network.
ApiResp with_no_store(ApiResp r) {
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

// Passes an answer on with Cache-Control: no-store among its headers, whatever it turns out to be.
class NoStore : public ApiWriter {
 public:
  explicit NoStore(ApiWriter& to) : to_(to) {}
  void head(const ApiResp& r, int64_t length) override { to_.head(with_no_store(r), length); }
  bool body(std::string_view piece) override { return to_.body(piece); }
  void end() override { to_.end(); }
  void fail(const ApiResp& instead) override { to_.fail(with_no_store(instead)); }

 private:
  ApiWriter& to_;
};

// The head of a JSON answer whose length is not known before it is made.
void json_head(ApiWriter& out) { out.head(ApiResp{}, -1); }

// ---------------------------------------------------------------- request targets

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX becomes the byte; every other byte stays (a '+' too: these are path segments, not form
// fields). False for a '%' not followed by two hexadecimal digits.
bool percent_decode(const std::string& s, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    int hi = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
    int lo = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// The request target without its query.
std::string route_of(const std::string& target) { return target.substr(0, target.find('?')); }

// The value of one parameter of the target's query (name=value pairs between '&', a '+' for a
// space, %XX for a byte); false when it is absent or does not decode.
bool query_value(const std::string& target, const std::string& name, std::string& out) {
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return false;
  const std::string query = target.substr(q + 1);
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    for (char& c : value)
      if (c == '+') c = ' ';
    return percent_decode(value, out);
  }
  return false;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool same_any_case(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Whether a Host value is one of the names, with a decimal port or none. The port is not looked
// at: a forwarded port (ssh -L 8080:127.0.0.1:9922) arrives under its own number, and a page
// that a rebound name led to is told apart by its name, never by the port.
bool host_allowed(const std::vector<std::string>& names, const std::string& host) {
  std::string name = host;
  if (std::size_t colon = host.rfind(':'); colon != std::string::npos) {
    const std::string port = host.substr(colon + 1);
    if (port.empty() || port.size() > kMaxPortDigits ||
        port.find_first_not_of("0123456789") != std::string::npos)
      return false;
    name = host.substr(0, colon);
  }
  for (const std::string& n : names)
    if (same_any_case(n, name)) return true;
  return false;
}

// A browser sends Origin for requests a page makes across origins and for some of its own; the
// server's own origin is what the browser took for it: http:// and the Host it sent.
bool own_origin(const ApiRequest& req) {
  return req.origin.empty() ||
         (!req.host.empty() && same_any_case(req.origin, "http://" + req.host));
}

// ---------------------------------------------------------------- bodies

std::string scan_json(const ScanRow& s) {
  std::string out = "{" + json_int("id", s.id) + "," + json_bytes_field("root", s.root) + "," +
                    json_int("started", s.started_ns / 1'000'000'000) + ",\"ended\":";
  out += s.ended_ns ? std::to_string(s.ended_ns / 1'000'000'000) : "null";
  out += "," + json_int("files", s.files) + "," + json_int("bytes", s.bytes) + "," +
         json_int("removed", s.removed) + "," + json_int("skipped", s.skipped) +
         ",\"finished\":" + (s.finished ? "true" : "false");
  // Told only of a scan whose tree a purge took something from, so that other answers keep
  // their bytes.
  if (s.purged) out += ",\"purged\":true";
  return out + "}";
}

Status roots_answer(Db& db, ApiResp& r) {
  ReadTxn txn(db);
  std::vector<RootRow> roots;
  Status s = db_roots(db, roots);
  if (!s.ok()) return s;
  std::string body = "[";
  bool first = true;
  for (const RootRow& root : roots) {
    if (!first) body += ",";
    first = false;
    ScanRow scan;
    bool found = false;
    s = db_newest_scan(db, root.path, scan, found);
    if (!s.ok()) return s;
    body += "{" + json_bytes_field("path", root.path) + "," + json_bytes_field("mode", root.mode) +
            ",\"scan\":" + (found ? scan_json(scan) : "null") + "}";
  }
  r.body = body + "]";
  return Status::Ok();
}

Status scans_answer(Db& db, ApiResp& r) {
  std::vector<ScanRow> scans;
  Status s = db_newest_scans(db, kNewestScans, scans);
  if (!s.ok()) return s;
  std::string body = "[";
  bool first = true;
  for (const ScanRow& scan : scans) {
    if (!first) body += ",";
    first = false;
    body += scan_json(scan);
  }
  r.body = body + "]";
  return Status::Ok();
}

// A file's entry of a listing, appended to out; removed: when the file went, for a file no longer
// there (0: it is there).
void append_file_entry(std::string& out, const RecordedFile& f, const std::string& name,
                       int64_t removed = 0) {
  out += "{\"type\":\"file\",";
  append_json_bytes_field(out, "name", name);
  out += ',';
  append_json_bytes_field(out, "path", f.path);
  out += ',';
  append_json_int(out, "size", f.size);
  out += ",\"mode\":";
  if (f.meta.known) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "\"%o\"", static_cast<unsigned>(f.meta.mode));
    out += mode;
  } else {
    out += "null";
  }
  out += ',';
  append_json_int(out, "recorded", f.recorded);
  out += ",\"digest\":";
  append_json_text(out, f.digest);
  if (removed) {
    out += ',';
    append_json_int(out, "removed", removed);
  }
  out += '}';
}

// What dir held at `when`, one level deep: the files directly in it, as tree_at finds them, and
// the folders below it that hold such a file. with_removed: also the files removed by then, with
// the time they went, and the folders that held only such files. Written entry by entry.
Status ls_answer(Db& db, const std::string& when_text, const std::string& dir, bool with_removed,
                 ApiWriter& out) {
  int64_t when;
  const int64_t now = now_seconds();
  if (when_text == "now") {
    when = now;
  } else if (!parse_when(when_text, now, when)) {
    api_write_whole(out, json_error(400, "not a time: " + when_text));
    return Status::Ok();
  }
  TreeReader reader(db);
  ReadTxn txn(db);
  const std::string prefix = tree_prefix(dir);
  // Most folders never lost a file: their entries need no look for a removal each.
  const bool any_removed = reader.any_removed_under(prefix);
  auto removed_after = [&](const std::string& path, int64_t id, int64_t& at) {
    return any_removed && reader.removed_after(path, id, when, at);
  };
  json_head(out);
  std::string piece =
      "{" + json_bytes_field("dir", dir) + "," + json_int("when", when) + ",\"entries\":[";
  std::size_t entries = 0;
  int probes = kFolderProbes;
  bool truncated = false;
  std::string from = prefix, p;
  RecordedFile f;
  while (reader.next_path(prefix, from, p)) {
    if (entries == kMaxListing) {
      truncated = true;
      break;
    }
    const std::size_t slash = p.find('/', prefix.size());
    const std::size_t before = piece.size();
    if (entries) piece += ',';
    const std::size_t entry = piece.size();
    if (slash == std::string::npos) {
      int64_t gone = 0;
      if (reader.newest(p, when, f)) {
        if (!removed_after(p, f.id, gone))
          append_file_entry(piece, f, p.substr(prefix.size()));
        else if (with_removed)
          append_file_entry(piece, f, p.substr(prefix.size()), gone);
      }
      from = after_path(p);
    } else {
      const std::string sub = p.substr(0, slash + 1);
      bool holds = probes <= 0;
      for (std::string q = p; !holds && probes > 0;) {
        --probes;
        int64_t gone;
        holds = reader.newest(q, when, f) && (with_removed || !removed_after(q, f.id, gone));
        if (!reader.next_path(sub, after_path(q), q)) break;
      }
      if (holds) {
        piece += "{\"type\":\"dir\",";
        append_json_bytes_field(piece, "name", p.substr(prefix.size(), slash - prefix.size()));
        piece += ',';
        append_json_bytes_field(piece, "path", p.substr(0, slash));
        piece += '}';
      }
      from = prefix_end(sub);
    }
    if (piece.size() == entry) {
      piece.resize(before);  // nothing to list: no comma either
      continue;
    }
    ++entries;
    if (!out.body(piece)) return Status::Ok();  // the client has gone
    piece.clear();
  }
  if (!reader.status().ok()) return reader.status();
  piece += "],\"truncated\":";
  piece += truncated ? "true" : "false";
  PurgedMoment purged;
  if (Status s = db_purged_moment(db, when, purged); !s.ok()) return s;
  // A moment purges may have taken versions from says so, with the whole moments around it.
  if (purged.purged)
    piece += ",\"purged\":{" + json_int("cutoff", purged.cutoff) +
             ",\"before\":" + (purged.has_before ? std::to_string(purged.before) : "null") + "," +
             json_int("after", purged.after) + "}";
  piece += "}";
  out.body(piece);
  out.end();
  return Status::Ok();
}

// What purges left whole: the cut-off from which every moment is, and the kept moments before
// it, oldest first.
Status kept_answer(Db& db, ApiResp& r) {
  PurgeMarks marks;
  if (Status s = db_purge_marks(db, marks); !s.ok()) return s;
  std::string body = "{" + json_int("cutoff", marks.cutoff) + ",\"moments\":[";
  for (std::size_t i = 0; i < marks.kept.size(); ++i) {
    if (i) body += ",";
    body += "{" + json_int("at", marks.kept[i].at) +
            ",\"rules\":" + json_text(marks.kept[i].rules) + "}";
  }
  r.body = body + "]}";
  return Status::Ok();
}

// The newest versions with their paths, for those who may see paths.
Status recent_answer(Db& db, ApiResp& r) {
  std::vector<VersionRow> versions;
  Status s = db_recent_versions(db, kNewestVersions, versions);
  if (!s.ok()) return s;
  std::string body = "[";
  for (const VersionRow& v : versions) {
    if (body.size() > 1) body += ",";
    body += "{" + json_int("id", v.id) + ",\"digest\":" + json_text(v.digest) + "," +
            json_bytes_field("path", v.path) + "," + json_int("recorded", v.mtime) + "," +
            json_bytes_field("reason", v.reason) + "," + json_int("size", v.size) + "}";
  }
  r.body = body + "]";
  return Status::Ok();
}

// Every version of the path, oldest first, written version by version.
Status history_answer(Db& db, const std::string& path, ApiWriter& out) {
  json_head(out);
  std::string piece = "{" + json_bytes_field("path", path) + ",\"versions\":[";
  bool first = true, gone = false;
  Status s = db_each_version(db, path, [&](const VersionRow& v) {
    if (!first) piece += ',';
    first = false;
    piece += '{';
    append_json_int(piece, "id", v.id);
    piece += ",\"digest\":";
    append_json_text(piece, v.digest);
    piece += ',';
    append_json_int(piece, "recorded", v.mtime);
    piece += ',';
    append_json_bytes_field(piece, "reason", v.reason);
    piece += ',';
    append_json_int(piece, "size", v.size);
    piece += '}';
    gone = !out.body(piece);
    piece.clear();
    return !gone;
  });
  if (!s.ok()) return s;
  if (gone) return Status::Ok();
  out.body(piece + "]}");
  out.end();
  return Status::Ok();
}

// A file name for a header's quoted string: printable ASCII without quotes, backslashes, slashes
// or a leading dot, so that no browser can be led to write elsewhere or read it as two fields.
std::string header_safe_name(const std::string& name) {
  std::string out;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-' || c == '_' || c == ' ' || c == '(' || c == ')' || c == '+' ||
                c == ',';
    out += keep ? static_cast<char>(c) : '_';
  }
  if (!out.empty() && out[0] == '.') out[0] = '_';
  return out;
}

// RFC 8187's encoding of a UTF-8 name, for filename*.
std::string ext_value(const std::string& name) { return "UTF-8''" + percent_encode(name); }

std::string content_disposition(const std::string& name) {
  std::string value = "attachment; filename=\"" + header_safe_name(name) + "\"";
  if (valid_utf8(name) && header_safe_name(name) != name) value += "; filename*=" + ext_value(name);
  return value;
}

// The verified bytes of the blob, offered for saving under `name` (the digest when empty), read
// and hashed in pieces that are handed on as they come, so that no blob is ever held whole. The
// last piece is held back until the whole has hashed to the name: a blob found damaged then fails
// the answer, which a writer that still holds everything it was given turns into the JSON error,
// and one that passed part of it on cuts short. The one place the server reads blobs.
void blob_answer(Store& store, const std::string& digest, const std::string& name, ApiWriter& out) {
  if (!is_digest(digest)) return api_write_whole(out, json_error(400, "not a digest: " + digest));
  auto failure = [&](const Status& s) {
    if (s.is_not_found()) return json_error(404, "no blob " + digest);
    if (s.is_corrupt()) return json_error(500, "corrupt blob " + digest);
    return json_error(500, "cannot read blob " + digest + ": " + s.message());
  };
  BlobReader reader;
  if (Status s = store.open(digest, reader); !s.ok()) return api_write_whole(out, failure(s));
  ApiResp head;
  head.content_type = "application/octet-stream";
  head.headers.push_back(
      {"Content-Disposition", content_disposition(name.empty() ? digest : name)});
  head.headers.push_back({"X-Content-Type-Options", "nosniff"});
  out.head(head, static_cast<int64_t>(reader.size()));
  // The reader's pieces are checked chunk by chunk, the whole only at its end: what goes out is
  // passed on one piece behind, and never more than kBlobPiece at a time.
  std::string held;
  for (;;) {
    std::string_view piece;
    Status s = reader.next(piece);
    if (!s.ok()) return out.fail(failure(s));
    if (piece.empty()) break;
    while (!piece.empty()) {
      const std::size_t n = std::min(piece.size(), kBlobPiece);
      if (!held.empty() && !out.body(held)) return;  // the client has gone
      held.assign(piece.data(), n);
      piece.remove_prefix(n);
    }
  }
  if (!held.empty() && !out.body(held)) return;
  out.end();
}

// The optional dir of a search's query: every path when absent.
bool search_dir(const std::string& target, std::string& dir) {
  dir.clear();
  return target.find("dir=") == std::string::npos || query_value(target, "dir", dir);
}

Status find_answer(Db& db, const std::string& target, ApiWriter& out) {
  std::string pattern, dir;
  if (!query_value(target, "pattern", pattern) || !search_dir(target, dir)) {
    api_write_whole(
        out, json_error(400, "expected /api/find?pattern=<glob>[&dir=<dir>], percent-encoded"));
    return Status::Ok();
  }
  json_head(out);
  std::string piece = "{" + json_bytes_field("pattern", pattern) + "," +
                      json_bytes_field("dir", dir) + ",\"paths\":[";
  std::size_t n = 0;
  bool truncated = false, gone = false;
  Status s = find_paths(db, pattern, dir, [&](const PathSpan& p) {
    if (n == kMaxSearchResults) {
      truncated = true;
      return false;
    }
    if (n++) piece += ',';
    piece += '{';
    append_json_bytes_field(piece, "path", p.path);
    piece += ',';
    append_json_int(piece, "first", p.first);
    piece += ',';
    append_json_int(piece, "last", p.last);
    piece += ",\"present\":";
    piece += p.present ? "true}" : "false}";
    gone = !out.body(piece);
    piece.clear();
    return !gone;
  });
  if (!s.ok()) return s;
  if (gone) return Status::Ok();
  out.body(piece + "],\"truncated\":" + (truncated ? "true" : "false") + "}");
  out.end();
  return Status::Ok();
}

Status grep_answer(Db& db, Store& store, const std::string& target, ApiWriter& out) {
  std::string text, dir;
  if (!query_value(target, "text", text) || text.empty() || !search_dir(target, dir)) {
    api_write_whole(out, json_error(400,
                                    "expected /api/grep?text=<text>[&dir=<dir>], percent-encoded, "
                                    "the text not empty"));
    return Status::Ok();
  }
  json_head(out);
  std::string piece =
      "{" + json_bytes_field("text", text) + "," + json_bytes_field("dir", dir) + ",\"hits\":[";
  std::size_t n = 0;
  bool truncated = false, gone = false;
  Report unreadable;
  Status s = grep_history(
      db, store, text, dir,
      [&](const GrepHit& h) {
        if (n == kMaxSearchResults) {
          truncated = true;
          return false;
        }
        if (n++) piece += ',';
        piece += "{\"change\":";
        piece += h.appears ? "\"+\"," : "\"-\",";
        append_json_int(piece, "time", h.time);
        piece += ",\"digest\":";
        if (h.digest == "-")
          piece += "null";
        else
          append_json_text(piece, h.digest);
        piece += ',';
        append_json_bytes_field(piece, "path", h.path);
        piece += '}';
        gone = !out.body(piece);
        piece.clear();
        return !gone;
      },
      unreadable);
  if (!s.ok()) return s;
  if (gone) return Status::Ok();
  piece += "],\"truncated\":" + std::string(truncated ? "true" : "false") + ",\"problems\":[";
  bool first = true;
  for (const std::string& line : unreadable.lines_by_reason()) {
    if (!first) piece += ",";
    first = false;
    piece += json_text(line);
  }
  out.body(piece + "]}");
  out.end();
  return Status::Ok();
}

// A route whose answer is made whole, its body bounded.
Status whole_answer(Status (*route)(Db&, ApiResp&), Db& db, ApiWriter& out) {
  ApiResp r;
  Status s = route(db, r);
  if (s.ok()) api_write_whole(out, r);
  return s;
}

// The answer of a private route; a failure of the index is answered 500 by the caller.
Status private_answer(Db& db, Store& store, const std::string& target, ApiWriter& out) {
  const std::string route = route_of(target);
  if (route == kFindRoute) return find_answer(db, target, out);
  if (route == kGrepRoute) return grep_answer(db, store, target, out);
  if (route == kRootsRoute) return whole_answer(roots_answer, db, out);
  if (route == kRecentRoute) return whole_answer(recent_answer, db, out);
  if (route == kScansRoute) return whole_answer(scans_answer, db, out);
  if (route == kKeptRoute) return whole_answer(kept_answer, db, out);
  if (starts_with(route, kLsRoute)) {
    std::string rest = route.substr(std::strlen(kLsRoute));
    std::size_t slash = rest.find('/');
    std::string when, dir;
    if (slash == std::string::npos || !percent_decode(rest.substr(0, slash), when) ||
        !percent_decode(rest.substr(slash + 1), dir)) {
      api_write_whole(out, json_error(400, "expected /api/ls/<when>/<dir>, percent-encoded"));
      return Status::Ok();
    }
    std::string removed;
    return ls_answer(db, when, dir, query_value(target, "removed", removed) && removed == "1", out);
  }
  if (starts_with(route, kHistoryRoute)) {
    std::string path;
    if (!percent_decode(route.substr(std::strlen(kHistoryRoute)), path) || path.empty()) {
      api_write_whole(out, json_error(400, "expected /api/history/<path>, percent-encoded"));
      return Status::Ok();
    }
    return history_answer(db, path, out);
  }
  std::string rest = route.substr(std::strlen(kBlobRoute));
  std::size_t slash = rest.find('/');
  std::string digest, name;
  if (!percent_decode(rest.substr(0, slash), digest) ||
      (slash != std::string::npos && !percent_decode(rest.substr(slash + 1), name)))
    api_write_whole(out, json_error(400, "expected /api/blob/<digest>[/<name>], percent-encoded"));
  else
    blob_answer(store, digest, name, out);
  return Status::Ok();
}

// The answer when the head's checks refuse the request: a Host that names another server, or an
// Origin of another site.
bool refused_by_head(const ApiAccess& access, const ApiRequest& req, ApiResp& r) {
  // Before any route: a page of another site whose name now resolves to this machine sends its
  // own name, and a page of another origin its Origin.
  if (!req.host.empty() && !host_allowed(access.names, req.host)) {
    r = json_error(
        421, "misdirected request: the Host is not a name of this server (see names in [server])");
    return true;
  }
  if (!own_origin(req)) {
    r = json_error(403, "a request from another origin");
    return true;
  }
  return false;
}

// The answer of a private route to a request that may not have it (without Cache-Control).
bool refused_private(const ApiAccess& access, const ApiRequest& req, ApiResp& r) {
  if (req.head_cut) {
    r = json_error(431, "the request's head is larger than the server reads");
    return true;
  }
  if (req.owner || api_bearer_matches(req.authorization, access.token)) return false;
  r = json_error(401, req.authorization.empty()
                          ? "a token is needed: send Authorization: Bearer <token>, the token "
                            "of config_dir/credentials"
                          : "the token is not the one of config_dir/credentials");
  r.headers.push_back({"WWW-Authenticate", "Bearer realm=\"kestrold\""});
  return true;
}

// The first six routes' answers that read nothing of the index.
bool public_answer_at_once(const std::string& path, ApiResp& r) {
  if (path == "/" || path == "/dashboard") {
    r.content_type = "text/html";
    r.body = api_dashboard_page().body;
  } else if (path == "/api/health") {
    r.body = "{\"ok\":true}";
  } else if (path != "/api/stats" && path != "/api/blobs" && path != "/api/versions") {
    r.status = 404;
    r.body = "{\"error\":\"not found\"}";
  } else {
    return false;
  }
  return true;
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
  if (public_answer_at_once(path, r)) return r;
  if (path == "/api/stats") {
    auto s = collect_stats(db);
    r.body = "{\"versions\":" + std::to_string(stat_or_zero(s, "versions")) +
             ",\"blobs\":" + std::to_string(stat_or_zero(s, "blobs")) + "}";
  } else if (path == "/api/blobs") {
    r.body = "{\"blobs\":" + std::to_string(stat_or_zero(collect_stats(db), "blobs")) + "}";
  } else {
    std::vector<VersionRow> newest;
    // An unreadable index lists nothing, as its counts are zeros.
    if (!db_newest_versions(db, kNewestVersions, newest).ok()) newest.clear();
    std::string body = "[";
    bool first = true;
    for (const VersionRow& v : newest) {
      if (!first) body += ",";
      first = false;
      body += "{\"id\":" + std::to_string(v.id) + ",\"digest\":\"" + v.digest + "\"}";
    }
    r.body = body + "]";
  }
  return r;
}

ApiResp api_json_error(int32_t status, const std::string& message) {
  ApiResp r;
  r.status = status;
  r.body = "{\"error\":" + json_text(message) + "}";
  return r;
}

void api_write_whole(ApiWriter& out, const ApiResp& r) {
  out.head(r, static_cast<int64_t>(r.body.size()));
  out.body(r.body);
  out.end();
}

std::string api_format_head(const ApiResp& r, int64_t length, bool chunked) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) +
                    "\r\nContent-Type: " + r.content_type;
  for (const auto& [name, value] : r.headers) out += "\r\n" + name + ": " + value;
  if (length >= 0)
    out += "\r\nContent-Length: " + std::to_string(length);
  else if (chunked)
    out += "\r\nTransfer-Encoding: chunked";
  out += "\r\nConnection: close\r\n\r\n";
  return out;
}

std::string api_format_response(const ApiResp& r) {
  return api_format_head(r, static_cast<int64_t>(r.body.size()), false) + r.body;
}

bool api_private_route(const std::string& path) {
  const std::string route = route_of(path);
  return route == kRootsRoute || route == kScansRoute || route == kFindRoute ||
         route == kRecentRoute || route == kGrepRoute || route == kKeptRoute ||
         starts_with(route, kLsRoute) || starts_with(route, kHistoryRoute) ||
         starts_with(route, kBlobRoute);
}

bool api_answer_at_once(const ApiAccess& access, const ApiRequest& req, ApiResp& out) {
  out = ApiResp{};
  if (refused_by_head(access, req, out)) return true;
  if (!api_private_route(req.path)) return public_answer_at_once(req.path, out);
  if (!refused_private(access, req, out)) return false;
  out = with_no_store(std::move(out));
  return true;
}

void api_write_response(Db& db, Store& store, const ApiAccess& access, const ApiRequest& req,
                        ApiWriter& out) {
  ApiResp r;
  if (refused_by_head(access, req, r)) return api_write_whole(out, r);
  if (!api_private_route(req.path)) return api_write_whole(out, api_build_response(db, req.path));
  NoStore private_out(out);
  if (refused_private(access, req, r)) return api_write_whole(private_out, r);
  if (Status s = private_answer(db, store, req.path, private_out); !s.ok())
    private_out.fail(json_error(500, s.message()));
}

ApiResp api_build_response(Db& db, Store& store, const ApiAccess& access, const ApiRequest& req) {
  WholeAnswer whole;
  api_write_response(db, store, access, req, whole);
  return whole.resp;
}

ApiPage api_dashboard_page() {
  ApiPage page;
  const Status here = read_owned_file(working_directory(), kPageFile, UINT64_MAX, page.body);
  if (here.ok()) {
    page.source = kPageFile;
    page.from_working_directory = true;
    return page;
  }
  page.why = here.message();
  if (const std::string data = installed_data_dir(); !data.empty()) {
    const Status installed = read_owned_file(data, kPageFile, UINT64_MAX, page.body);
    if (installed.ok()) {
      page.source = data + "/" + kPageFile;
      return page;
    }
    page.why += "; " + installed.message();
  }
  page.body = kBuiltInPage;
  return page;
}

std::string api_header(const std::string& head, const std::string& name) {
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    std::size_t colon = line.find(':');
    if (colon != name.size() || !same_any_case(line.substr(0, colon), name)) continue;
    std::size_t b = line.find_first_not_of(" \t", colon + 1);
    if (b == std::string::npos) return "";
    std::size_t e = line.find_last_not_of(" \t");
    return line.substr(b, e - b + 1);
  }
  return "";
}

}  // namespace kestrold
