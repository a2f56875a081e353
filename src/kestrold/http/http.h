// The HTTP interface: the routes and their JSON bodies, who may read what, the framing of an
// answer, and the server loop that keeps many connections open on one thread. http uses index,
// store, config and base.
//
// Invariants: the first six routes (the page, health, the counts, the newest versions) answer
// anyone; every route that reveals paths or contents answers loopback clients and holders of the
// token only. Every answer is whole and closes its connection; a client that is silent or slow
// holds only its own connection, for a bounded time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "config/config.h"
#include "index/index.h"
#include "store/store.h"

struct sockaddr_storage;

namespace kestrold {

struct ApiResp {
  int32_t status = 200;
  std::string content_type = "application/json";
  std::string body;
  // Further header lines, written after Content-Type in this order; none for the first routes.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // When set, the body is this blob's bytes (stream_length of them), which serve streams from the
  // store after the head, each chunk checked before it is sent and the last one held back until
  // the whole digest matched: a mismatch cuts the connection short. body is then empty.
  std::string stream_digest = {};
  uint64_t stream_length = 0;
};

// What the server knows of one request beyond its path.
struct ApiRequest {
  std::string path;           // the request target as sent, percent-encoded
  std::string authorization;  // the Authorization header's value; empty when absent
  bool loopback = false;      // the client connected from 127.0.0.0/8 or ::1
};

// Who may read paths and contents besides loopback clients: whoever presents this token as
// "Authorization: Bearer <token>". Empty: nobody else.
struct ApiAccess {
  std::string token;
};

// Whether the path names a route that reveals paths or contents, so that the server reads the
// request's headers and the client's address matter. The first six routes never do.
bool api_private_route(const std::string& path);
// The first six routes: "/" and "/dashboard" (the page), "/api/health", "/api/stats",
// "/api/blobs", "/api/versions"; 404 for anything else.
ApiResp api_build_response(Db& db, const std::string& path);
// Every route: the first six as above, then the routes that browse history (roots, scans, ls,
// history, blob), which answer only loopback clients and holders of the token, with 401 to
// anyone else.
ApiResp api_build_response(Db& db, Store& store, const ApiAccess& access, const ApiRequest& req);

// The second whitespace-separated word of the bytes a client sent: the request's path; empty when
// there are fewer than two words.
std::string api_request_path(const std::string& request);
// The value of the first header of that name (compared without regard to case) in the lines of a
// request head after its request line; empty when absent.
std::string api_header(const std::string& head, const std::string& name);
// The framed answer; the status line's reason phrase is the standard one of each status used.
std::string api_format_response(const ApiResp& r);

// Whether the value of an Authorization header presents exactly the token (compared in constant
// time); never for an empty token.
bool api_bearer_matches(const std::string& authorization, const std::string& token);
// The token of config_dir/credentials: read when the file exists, otherwise 32 random
// hexadecimal characters written there first (mode 0600, never over another writer's file).
Status api_token(const std::string& config_dir, std::string& token);
// Whether a peer address is on the loopback interface: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped
// into IPv6.
bool api_peer_is_loopback(const sockaddr_storage& peer);

// What serve_http tells its caller while it runs.
struct ServeReport {
  std::function<void(const std::string& host, int32_t port)> listening;  // once it listens
  std::function<void(const std::string& what)> warn;  // a problem that does not stop it
};
// Listens on host:port and answers one request per connection, on one thread with many
// connections open at once: each is answered as soon as its request line has arrived (for a
// private route, its whole head up to the blank line), and each has its own time limits. The
// token of config_dir/credentials is read, or made, at the start. Fails when the socket cannot
// be set up; returns when accepting fails for good.
Status serve_http(const Config& cfg, const ServeReport& report);
// serve_http as the serve command's body: prints "serve <host>:<port>" once it listens; 1 when
// the socket cannot be set up, 0 when accepting fails for good.
int api_main(const Config& cfg);

}  // namespace kestrold
