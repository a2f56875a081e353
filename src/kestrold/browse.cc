// The HTTP routes that browse history: roots, scans, what a directory held at a moment, the
// versions of one path and the bytes of one blob; who may ask for them; and the JSON they are
// written in, with paths that are not UTF-8 kept exact.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "kestrold.h"

namespace kestrold {
namespace {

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
constexpr const char* kReplacement = "\xef\xbf\xbd";  // U+FFFD

// ---------------------------------------------------------------- JSON

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the byte there starts none.
std::size_t utf8_sequence(const std::string& s, std::size_t i) {
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  return n;
}

bool valid_utf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A JSON string (RFC 8259) of the text: quotes, backslashes and control characters escaped,
// each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s, i, n);
      i += n;
      continue;
    }
    ++i;
    append_escaped(out, c, QuoteStyle::kJson);
  }
  return out + "\"";
}

std::string base64(const std::string& s) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16;
    if (i + 1 < s.size()) v |= static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8;
    if (i + 2 < s.size()) v |= static_cast<unsigned char>(s[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < s.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < s.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// `"key":"text"`; for bytes that are not UTF-8, also `"key_b64":"<the exact bytes>"`, so that a
// client can show the text and still name the path exactly when it asks about it.
std::string json_bytes_field(const std::string& key, const std::string& bytes) {
  std::string out = "\"" + key + "\":" + json_text(bytes);
  if (!valid_utf8(bytes)) out += ",\"" + key + "_b64\":\"" + base64(bytes) + "\"";
  return out;
}

std::string json_int(const std::string& key, int64_t v) {
  return "\"" + key + "\":" + std::to_string(v);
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

ApiResp roots_answer(Db& db) {
  ReadTxn txn(db);
  std::string body = "[";
  bool first = true;
  for (const RootRow& root : db_roots(db)) {
    if (!first) body += ",";
    first = false;
    ScanRow scan;
    body += "{" + json_bytes_field("path", root.path) + "," + json_bytes_field("mode", root.mode) +
            ",\"scan\":" + (db_newest_scan(db, root.path, scan) ? scan_json(scan) : "null") + "}";
  }
  ApiResp r;
  r.body = body + "]";
  return r;
}

ApiResp scans_answer(Db& db) {
  std::string body = "[";
  bool first = true;
  for (const ScanRow& s : db_newest_scans(db, kNewestScans)) {
    if (!first) body += ",";
    first = false;
    body += scan_json(s);
  }
  ApiResp r;
  r.body = body + "]";
  return r;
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
ApiResp ls_answer(Db& db, const std::string& when_text, const std::string& dir) {
  int64_t when;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (when_text == "now")
    when = now;
  else if (!parse_when(when_text, now, when))
    return json_error(400, "not a time: " + when_text);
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
  ApiResp r;
  r.body = body + "],\"truncated\":" + (truncated ? "true" : "false") + "}";
  return r;
}

ApiResp history_answer(Db& db, const std::string& path) {
  std::string body = "{" + json_bytes_field("path", path) + ",\"versions\":[";
  bool first = true;
  for (const VersionRow& v : db_history(db, path)) {
    if (!first) body += ",";
    first = false;
    body += "{" + json_int("id", v.id) + ",\"digest\":" + json_text(v.digest) + "," +
            json_int("recorded", v.mtime) + "," + json_bytes_field("reason", v.reason) + "," +
            json_int("size", v.size) + "}";
  }
  ApiResp r;
  r.body = body + "]}";
  return r;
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
  std::string err;
  switch (store.read(digest, r.body, err)) {
    case BlobStatus::kOk:
      break;
    case BlobStatus::kMissing:
      return json_error(404, "no blob " + digest);
    case BlobStatus::kCorrupt:
      return json_error(500, "corrupt blob " + digest);
    case BlobStatus::kUnreadable:
      return json_error(500, "cannot read blob " + digest + ": " + err);
  }
  r.content_type = "application/octet-stream";
  r.headers.push_back({"Content-Disposition", content_disposition(name.empty() ? digest : name)});
  r.headers.push_back({"X-Content-Type-Options", "nosniff"});
  return r;
}

ApiResp private_answer(Db& db, Store& store, const std::string& route) {
  if (route == kRootsRoute) return roots_answer(db);
  if (route == kScansRoute) return scans_answer(db);
  if (starts_with(route, kLsRoute)) {
    std::string rest = route.substr(std::strlen(kLsRoute));
    std::size_t slash = rest.find('/');
    std::string when, dir;
    if (slash == std::string::npos || !percent_decode(rest.substr(0, slash), when) ||
        !percent_decode(rest.substr(slash + 1), dir))
      return json_error(400, "expected /api/ls/<when>/<dir>, percent-encoded");
    return ls_answer(db, when, dir);
  }
  if (starts_with(route, kHistoryRoute)) {
    std::string path;
    if (!percent_decode(route.substr(std::strlen(kHistoryRoute)), path) || path.empty())
      return json_error(400, "expected /api/history/<path>, percent-encoded");
    return history_answer(db, path);
  }
  std::string rest = route.substr(std::strlen(kBlobRoute));
  std::size_t slash = rest.find('/');
  std::string digest, name;
  if (!percent_decode(rest.substr(0, slash), digest) ||
      (slash != std::string::npos && !percent_decode(rest.substr(slash + 1), name)))
    return json_error(400, "expected /api/blob/<digest>[/<name>], percent-encoded");
  return blob_answer(store, digest, name);
}

}  // namespace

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
  } else {
    try {
      r = private_answer(db, store, route_of(req.path));
    } catch (const IndexError& e) {
      r = json_error(500, e.what());
    }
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
