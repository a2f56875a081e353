// Escaping of paths for listings: see text.h.
#include "base/text.h"

#include <cstdio>

namespace kestrold {

// Turns raw bytes into text that is fit to print, by two separate routes. quote_path scans a path
// and, only if some byte needs it, rebuilds it through append_escaped, which picks a named escape,
// a numeric one or the byte itself. percent_encode stands alone with its own set of plain bytes.
void append_escaped(std::string& out, unsigned char c, QuoteStyle style) {
  const bool c_style = style == QuoteStyle::kC;
  const char* named = nullptr;
  switch (c) {
    case '"':
      named = "\\\"";
      break;
    case '\\':
      named = "\\\\";
      break;
    case '\n':
      named = "\\n";
      break;
    case '\r':
      named = "\\r";
      break;
    case '\t':
      named = "\\t";
      break;
    case '\b':
      named = "\\b";
      break;
    case '\f':
      named = "\\f";
      break;
    case '\a':
      if (c_style) named = "\\a";
      break;
    case '\v':
      if (c_style) named = "\\v";
      break;
  }
  if (named) {
    out += named;
  } else if (c < 0x20 || c == 0x7f) {
    char buf[8];
    if (c_style)
      std::snprintf(buf, sizeof buf, "\\%03o", c);
    else
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  } else {
    out += static_cast<char>(c);
  }
}

std::string quote_path(const std::string& path) {
  bool plain = true;
  // Bytes from 0x80 up don't force quoting, so a UTF-8 name is returned unchanged.
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') plain = false;
  if (plain) return path;
  std::string out = "\"";
  for (unsigned char c : path) append_escaped(out, c, QuoteStyle::kC);
  return out + "\"";
}

std::string percent_encode(const std::string& s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/');
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // c is unsigned, so the shift yields 0 to 15: "/" (0x2f) becomes %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace kestrold
