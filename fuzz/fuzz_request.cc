// Fuzz target of the request-to-response path: arbitrary bytes as a client's request, through
// api_request_path, api_build_response against a small index, and api_format_response.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "kestrold.h"

namespace {

// Turns each input into a path, a response and its wire form, checking every stage, against one
// index that the first call fills and later calls reuse. The Db is never deleted, so no static
// destructor closes it.
kestrold::Db& index_db() {
  static kestrold::Db* db = [] {
    const std::string& dir = kestrold_fuzz::scratch_dir();
    auto* d = new kestrold::Db(dir + "/data/index.sqlite");
    kestrold::Store store(dir + "/data/spool");
    // The seeds cover a path ingested twice, equal bytes under two paths, a quote in a path and
    // empty content.
    kestrold::ingest_bytes(*d, store, "/home/u/notes.txt", "first draft\n", "ingest");
    kestrold::ingest_bytes(*d, store, "/home/u/notes.txt", "second draft\n", "ingest");
    kestrold::ingest_bytes(*d, store, "/home/u/it's here.txt", "first draft\n", "monitor");
    kestrold::ingest_bytes(*d, store, "/home/u/empty", "", "monitor");
    return d;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kestrold_fuzz::require;
  kestrold::Db& db = index_db();
  std::string path =
      kestrold::api_request_path(std::string(reinterpret_cast<const char*>(data), size));
  // unsigned char, because isspace is undefined for negative values.
  for (unsigned char c : path) require(!std::isspace(c), "the path is one word");

  kestrold::ApiResp resp = kestrold::api_build_response(db, path);
  require(resp.status == 200 || resp.status == 404, "status is 200 or 404");

  std::string out = kestrold::api_format_response(resp);
  require(out.rfind("HTTP/1.1 ", 0) == 0, "response starts with the status line");
  size_t head_end = out.find("\r\n\r\n");
  require(head_end != std::string::npos, "headers end with an empty line");
  // Of the four bytes found, two stay in head so that the last header still ends in CRLF: the body
  // {"ok":true} must match "\r\nContent-Length: 11\r\n" even when that header comes last.
  std::string head = out.substr(0, head_end + 2);
  require(out.compare(head_end + 4, std::string::npos, resp.body) == 0,
          "the body follows the headers unchanged");
  require(head.find("\r\nContent-Length: " + std::to_string(resp.body.size()) + "\r\n") !=
              std::string::npos,
          "Content-Length equals the body's size");
  return 0;
}
