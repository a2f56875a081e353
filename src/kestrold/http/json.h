// Inside the http module only: the JSON pieces the routes' bodies are made of. No other module
// includes this header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestrold {

// The length of the well-formed UTF-8 sequence at s[i] (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the byte there starts none.
std::size_t utf8_sequence(const std::string& s, std::size_t i);
bool valid_utf8(const std::string& s);
// A JSON string (RFC 8259) of the text: quotes, backslashes and control characters escaped,
// each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string json_text(const std::string& s);
// The same, appended to out; whether the text was well-formed UTF-8 (nothing replaced).
bool append_json_text(std::string& out, const std::string& s);
std::string base64(const std::string& s);
// `"key":"text"`; for bytes that are not UTF-8, also `"key_b64":"<the exact bytes>"`, so that a
// client can show the text and still name the path exactly when it asks about it.
std::string json_bytes_field(const std::string& key, const std::string& bytes);
void append_json_bytes_field(std::string& out, const char* key, const std::string& bytes);
// `"key":v`.
std::string json_int(const std::string& key, int64_t v);
void append_json_int(std::string& out, const char* key, int64_t v);

}  // namespace kestrold
