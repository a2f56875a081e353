// The HTTP routes: the page, health and counts that anyone may ask for, and the routes that browse
// history (roots, scans, what a directory held at a moment, the versions of one path, the bytes of
// one blob) for loopback clients and holders of the token; and the framing of every answer.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>

#include "base/files.h"
#include "base/hash.h"
#include "base/time.h"
#include "http/http.h"
#include "http/json.h"

namespace kestrold {
namespace {

// /api/blob streams packed contents larger than this instead of reading them whole first.
constexpr uint64_t kStreamedBlobBytes = 4u << 20;

// /api/versions lists this many, newest first.
constexpr int kNewestVersions = 100;
constexpr const char* kRootsRoute = "/api/roots";
constexpr const char* kScansRoute = "/api/scans";
constexpr const char* kLsRoute = "/api/ls/";
constexpr const char* kHistoryRoute = "/api/history/";
constexpr const char* kBlobRoute = "/api/blob/";
constexpr int kNewestScans = 100;
// Entries of one listing at most, so that a directory of a million files is answered in time;
// the answer then says it was cut short.
constexpr std::size_t kMaxListing = 2000;
// Paths a listing may look at to learn whether a folder still holds a file at the moment. Most
// folders answer with their first path; past this many, the remaining folders are listed
// without looking (one whose files were all removed then shows, and opens empty).
constexpr int kFolderProbes = 4096;

// Read anew on every request, so that an edit shows at once. Anything but a readable regular
// file (a FIFO would block the whole server) gets the built-in page.
std::string dashboard_page() {
  std::string page;
  if (!read_regular_file("src/kestrold/dashboard.html", UINT64_MAX, page).ok())
    return "<html><body><h1>kestrold</h1></body></html>";
  return page;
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
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Not Found";  // as every status but 200 was named before there were others
  }
}

ApiResp json_error(int status, const std::string& message) {
  ApiResp r;
  r.status = status;
  r.body = "{\"error\":" + json_text(message) + "}";
  return r;
}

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

// The request target without its query: nothing of these routes is read from one.
std::string route_of(const std::string& target) { return target.substr(0, target.find('?')); }

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// ---------------------------------------------------------------- bodies

std::string scan_json(const ScanRow& s) {
  std::string out = "{" + json_int("id", s.id) + "," + json_bytes_field("root", s.root) + "," +
                    json_int("started", s.started_ns / 1'000'000'000) + ",\"ended\":";
  out += s.ended_ns ? std::to_string(s.ended_ns / 1'000'000'000) : "null";
  out += "," + json_int("files", s.files) + "," + json_int("bytes", s.bytes) + "," +
         json_int("removed", s.removed) + ",\"finished\":" + (s.finished ? "true" : "false") + "}";
  return out;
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

std::string file_entry_json(const RecordedFile& f, const std::string& name) {
  std::string out = "{\"type\":\"file\"," + json_bytes_field("name", name) + "," +
                    json_bytes_field("path", f.path) + "," + json_int("size", f.size) +
                    ",\"mode\":";
  if (f.meta.known) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "\"%o\"", static_cast<unsigned>(f.meta.mode));
    out += mode;
  } else {
    out += "null";
  }
  out += "," + json_int("recorded", f.recorded) + ",\"digest\":" + json_text(f.digest) + "}";
  return out;
}

// What dir held at `when`, one level deep: the files directly in it, as tree_at finds them, and
// the folders below it that hold such a file.
Status ls_answer(Db& db, const std::string& when_text, const std::string& dir, ApiResp& r) {
  int64_t when;
  const int64_t now = now_seconds();
  if (when_text == "now") {
    when = now;
  } else if (!parse_when(when_text, now, when)) {
    r = json_error(400, "not a time: " + when_text);
    return Status::Ok();
  }
  TreeReader reader(db);
  ReadTxn txn(db);
  const std::string prefix = tree_prefix(dir);
  std::string body =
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
    const std::string rest = p.substr(prefix.size());
    const std::size_t slash = rest.find('/');
    std::string entry;
    if (slash == std::string::npos) {
      if (reader.newest(p, when, f) && !reader.removed_after(p, f.id, when))
        entry = file_entry_json(f, rest);
      from = after_path(p);
    } else {
      const std::string name = rest.substr(0, slash);
      const std::string sub = prefix + name + "/";
      bool holds = probes <= 0;
      for (std::string q = p; !holds && probes > 0;) {
        --probes;
        holds = reader.newest(q, when, f) && !reader.removed_after(q, f.id, when);
        if (!reader.next_path(sub, after_path(q), q)) break;
      }
      if (holds)
        entry = "{\"type\":\"dir\"," + json_bytes_field("name", name) + "," +
                json_bytes_field("path", prefix + name) + "}";
      from = prefix_end(sub);
    }
    if (entry.empty()) continue;
    if (entries++) body += ",";
    body += entry;
  }
  if (!reader.status().ok()) return reader.status();
  r.body = body + "],\"truncated\":" + (truncated ? "true" : "false") + "}";
  return Status::Ok();
}

Status history_answer(Db& db, const std::string& path, ApiResp& r) {
  std::vector<VersionRow> versions;
  Status s = db_history(db, path, versions);
  if (!s.ok()) return s;
  std::string body = "{" + json_bytes_field("path", path) + ",\"versions\":[";
  bool first = true;
  for (const VersionRow& v : versions) {
    if (!first) body += ",";
    first = false;
    body += "{" + json_int("id", v.id) + ",\"digest\":" + json_text(v.digest) + "," +
            json_int("recorded", v.mtime) + "," + json_bytes_field("reason", v.reason) + "," +
            json_int("size", v.size) + "}";
  }
  r.body = body + "]}";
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
std::string ext_value(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = "UTF-8''";
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '.' || c == '-' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string content_disposition(const std::string& name) {
  std::string value = "attachment; filename=\"" + header_safe_name(name) + "\"";
  if (valid_utf8(name) && header_safe_name(name) != name) value += "; filename*=" + ext_value(name);
  return value;
}

// The verified bytes of the blob, offered for saving under `name` (the digest when empty).
ApiResp blob_answer(Store& store, const std::string& digest, const std::string& name) {
  if (!is_digest(digest)) return json_error(400, "not a digest: " + digest);
  ApiResp r;
  // A large packed content is streamed by the server; anything else is read and checked whole
  // before the answer starts.
  BlobReader reader;
  Status s = store.open(digest, reader);
  if (s.ok() && !store.loose(digest) && reader.size() > kStreamedBlobBytes) {
    r.stream_digest = digest;
    r.stream_length = reader.size();
  } else if (s.ok()) {
    s = reader.each([&](std::string_view piece) {
      r.body.append(piece);
      return Status::Ok();
    });
    if (!s.ok()) r.body.clear();
  }
  if (s.is_not_found()) return json_error(404, "no blob " + digest);
  if (s.is_corrupt()) return json_error(500, "corrupt blob " + digest);
  if (!s.ok()) return json_error(500, "cannot read blob " + digest + ": " + s.message());
  r.content_type = "application/octet-stream";
  r.headers.push_back({"Content-Disposition", content_disposition(name.empty() ? digest : name)});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  return r;
}

// The answer of a private route; a failure of the index is answered 500 by the caller.
Status private_answer(Db& db, Store& store, const std::string& route, ApiResp& r) {
  if (route == kRootsRoute) return roots_answer(db, r);
  if (route == kScansRoute) return scans_answer(db, r);
  if (starts_with(route, kLsRoute)) {
    std::string rest = route.substr(std::strlen(kLsRoute));
    std::size_t slash = rest.find('/');
    std::string when, dir;
    if (slash == std::string::npos || !percent_decode(rest.substr(0, slash), when) ||
        !percent_decode(rest.substr(slash + 1), dir)) {
      r = json_error(400, "expected /api/ls/<when>/<dir>, percent-encoded");
      return Status::Ok();
    }
    return ls_answer(db, when, dir, r);
  }
  if (starts_with(route, kHistoryRoute)) {
    std::string path;
    if (!percent_decode(route.substr(std::strlen(kHistoryRoute)), path) || path.empty()) {
      r = json_error(400, "expected /api/history/<path>, percent-encoded");
      return Status::Ok();
    }
    return history_answer(db, path, r);
  }
  std::string rest = route.substr(std::strlen(kBlobRoute));
  std::size_t slash = rest.find('/');
  std::string digest, name;
  if (!percent_decode(rest.substr(0, slash), digest) ||
      (slash != std::string::npos && !percent_decode(rest.substr(slash + 1), name)))
    r = json_error(400, "expected /api/blob/<digest>[/<name>], percent-encoded");
  else
    r = blob_answer(store, digest, name);
  return Status::Ok();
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
  if (path == "/" || path == "/dashboard") {
    r.content_type = "text/html";
    r.body = dashboard_page();
  } else if (path == "/api/health") {
    r.body = "{\"ok\":true}";
  } else if (path == "/api/stats") {
    auto s = collect_stats(db);
    r.body = "{\"versions\":" + std::to_string(stat_or_zero(s, "versions")) +
             ",\"blobs\":" + std::to_string(stat_or_zero(s, "blobs")) + "}";
  } else if (path == "/api/blobs") {
    r.body = "{\"blobs\":" + std::to_string(stat_or_zero(collect_stats(db), "blobs")) + "}";
  } else if (path == "/api/versions") {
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
  } else {
    r.status = 404;
    r.body = "{\"error\":\"not found\"}";
  }
  return r;
}

std::string api_format_response(const ApiResp& r) {
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason_phrase(r.status) +
                    "\r\nContent-Type: " + r.content_type;
  for (const auto& [name, value] : r.headers) out += "\r\n" + name + ": " + value;
  const uint64_t length = r.stream_digest.empty() ? r.body.size() : r.stream_length;
  out += "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

bool api_private_route(const std::string& path) {
  const std::string route = route_of(path);
  return route == kRootsRoute || route == kScansRoute || starts_with(route, kLsRoute) ||
         starts_with(route, kHistoryRoute) || starts_with(route, kBlobRoute);
}

ApiResp api_build_response(Db& db, Store& store, const ApiAccess& access, const ApiRequest& req) {
  if (!api_private_route(req.path)) return api_build_response(db, req.path);
  ApiResp r;
  if (!req.loopback && !api_bearer_matches(req.authorization, access.token)) {
    r = json_error(401, req.authorization.empty()
                            ? "a token is needed: send Authorization: Bearer <token>, the token "
                              "of config_dir/credentials"
                            : "the token is not the one of config_dir/credentials");
    r.headers.push_back({"WWW-Authenticate", "Bearer realm=\"kestrold\""});
  } else if (Status s = private_answer(db, store, route_of(req.path), r); !s.ok()) {
    r = json_error(500, s.message());
  }
  // Paths and contents stay out of caches shared with other users of the browser or network.
  r.headers.push_back({"Cache-Control", "no-store"});
  return r;
}

std::string api_header(const std::string& head, const std::string& name) {
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    std::size_t colon = line.find(':');
    if (colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < colon && same; ++i)
      same = std::tolower(static_cast<unsigned char>(line[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (!same) continue;
    std::size_t b = line.find_first_not_of(" \t", colon + 1);
    if (b == std::string::npos) return "";
    std::size_t e = line.find_last_not_of(" \t");
    return line.substr(b, e - b + 1);
  }
  return "";
}

}  // namespace kestrold
