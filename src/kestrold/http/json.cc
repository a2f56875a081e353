// JSON text as the routes write it: RFC 8259 strings of any bytes, with what is not UTF-8
// replaced in the text and kept exact beside it in base64.
#include "http/json.h"

#include "base/text.h"

namespace kestrold {
namespace {

constexpr const char* kReplacement = "\xef\xbf\xbd";  // U+FFFD

}  // namespace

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

bool append_json_text(std::string& out, const std::string& s) {
  bool whole = true;
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Most text is printable ASCII that needs no escape: it goes in runs, not byte by byte.
    std::size_t plain = i;
    while (plain < s.size()) {
      const unsigned char b = static_cast<unsigned char>(s[plain]);
      if (b < 0x20 || b >= 0x7f || b == '"' || b == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s, i, plain - i);
      i = plain;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += kReplacement;
      whole = false;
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
  out += '"';
  return whole;
}

std::string json_text(const std::string& s) {
  std::string out;
  append_json_text(out, s);
  return out;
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
void append_json_bytes_field(std::string& out, const char* key, const std::string& bytes) {
  out += '"';
  out += key;
  out += "\":";
  if (append_json_text(out, bytes)) return;
  out += ",\"";
  out += key;
  out += "_b64\":\"";
  out += base64(bytes);
  out += '"';
}

std::string json_bytes_field(const std::string& key, const std::string& bytes) {
  std::string out;
  append_json_bytes_field(out, key.c_str(), bytes);
  return out;
}

void append_json_int(std::string& out, const char* key, int64_t v) {
  out += '"';
  out += key;
  out += "\":";
  out += std::to_string(v);
}

std::string json_int(const std::string& key, int64_t v) {
  std::string out;
  append_json_int(out, key.c_str(), v);
  return out;
}

}  // namespace kestrold
