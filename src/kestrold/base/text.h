// Paths as listings print them: bytes that would break a line or a quoted field escaped, the
// rest kept exact, for C-style listings and JSON alike.
#pragma once

#include <string>

namespace kestrold {

// How append_escaped writes a control character that has no name of its own: \u00XX (JSON) or
// \ooo (C).
enum class QuoteStyle { kJson, kC };
// Appends one byte as it stands inside a double-quoted string: a double quote, a backslash and the
// control characters with names of their own escaped by name (\a and \v only in C), other control
// characters by number, anything else as it is.
void append_escaped(std::string& out, unsigned char c, QuoteStyle style);
// The text a listing prints for a path: as it is, or, when it holds a line feed, a double quote,
// a backslash or another control character, C-escaped between double quotes.
std::string quote_path(const std::string& path);
// Every byte but A-Z a-z 0-9 - _ . ~ (and "/" when keep_slash) as %XX in capitals: the encoding
// of RFC 3986's unreserved characters that URLs, RFC 8187 and request signatures share.
std::string percent_encode(const std::string& s, bool keep_slash = false);

}  // namespace kestrold
