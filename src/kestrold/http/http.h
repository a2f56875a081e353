// The HTTP interface: the routes and their JSON bodies, who may read what, the framing of an
// answer, the dashboard page, and the server loop that keeps many connections open on one
// thread. http uses index, store, config and base, and search for the searches.
//
// Invariants: a request that names another server in its Host, or comes from a page of another
// origin, is refused before anything is read from the index. The first six routes (the page,
// health, the counts, the newest versions) answer anyone else; every route that reveals paths or
// contents answers only a loopback client whose socket belongs to the user the server runs as,
// and holders of the token. Every answer closes its connection; one that could not be made whole
// after part of it went out is cut short, never ended as if it were whole. A client that is silent
// or slow holds only its own connection, for a bounded time. The index is read on reader threads
// beside the loop, each with a connection of its own, never on the loop itself.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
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
};

// What the server knows of one request beyond its path.
struct ApiRequest {
  std::string path;           // the request target as sent, percent-encoded
  std::string authorization;  // the Authorization header's value; empty when absent
  std::string host;           // the Host header's value; empty when absent
  std::string origin;         // the Origin header's value; empty when absent
  // The head did not end within the bytes the server reads, so a header after them was not seen.
  bool head_cut = false;
  // The client is on loopback and its socket belongs to the user the server runs as.
  bool owner = false;
};

// Who may ask, and who may read paths and contents.
struct ApiAccess {
  // Whoever presents this token as "Authorization: Bearer <token>" reads paths and contents from
  // anywhere. Empty: only the owner's loopback clients do.
  std::string token;
  // The names a request's Host may give, with any port or none, compared without regard to
  // case: the bound address, localhost and [server] names. A request without a Host is taken.
  std::vector<std::string> names;
};

// Whether the path names a route that reveals paths or contents, so that the client's socket
// matters. The first six routes never do.
bool api_private_route(const std::string& path);
// The first six routes: "/" and "/dashboard" (the page), "/api/health", "/api/stats",
// "/api/blobs", "/api/versions"; 404 for anything else.
ApiResp api_build_response(Db& db, const std::string& path);
// Every route, for a request that passes the checks of its head: 421 when its Host is not one of
// access.names, 403 when it carries an Origin other than http:// and that Host. Then the first
// six as above, and the routes that browse history (roots, scans, ls, recent, history, blob,
// find, grep), which answer only the owner's loopback clients and holders of the token, with 401
// to anyone else (431 when the head was cut short: its Host could lie past the cut).
ApiResp api_build_response(Db& db, Store& store, const ApiAccess& access, const ApiRequest& req);

// ---------------------------------------------------------------- answers made as they go

// Where an answer goes while it is made, so that a long one need not be held whole: head() once,
// then body() any number of times, then end() or fail().
class ApiWriter {
 public:
  virtual ~ApiWriter() = default;
  // The status and header lines of r (its body is not looked at); length is the body's length
  // when it is known before the body is made, -1 otherwise.
  virtual void head(const ApiResp& r, int64_t length) = 0;
  // More of the body. False once nobody takes it any more (the client has gone): the rest need
  // not be made.
  virtual bool body(std::string_view piece) = 0;
  virtual void end() = 0;
  // The answer cannot be made whole. `instead` goes out in its place when nothing of it has gone
  // out yet; otherwise what went out is cut short, so that no client takes it for whole.
  virtual void fail(const ApiResp& instead) = 0;
};

// A whole answer, through a writer.
void api_write_whole(ApiWriter& out, const ApiResp& r);
// An answer whose body is {"error":message}.
ApiResp api_json_error(int32_t status, const std::string& message);

// What api_build_response answers when that needs neither the index nor the store: what the
// head's checks refuse, the page, health and the paths no route serves. False for the rest,
// which api_write_response answers.
bool api_answer_at_once(const ApiAccess& access, const ApiRequest& req, ApiResp& out);
// The answer of api_build_response, made into out as it goes: listings, searches and histories
// entry by entry, and a blob's bytes piece by piece as they are read and hashed (a blob is never
// held whole). A blob whose bytes turn out not to hash to its name once part of it went out is
// cut short.
void api_write_response(Db& db, Store& store, const ApiAccess& access, const ApiRequest& req,
                        ApiWriter& out);

// The dashboard page, read anew at each call, and where it came from.
struct ApiPage {
  std::string body;
  std::string source;                   // the file read; empty for the built-in page
  bool from_working_directory = false;  // the page is src/kestrold/dashboard.html there
  std::string why;  // when it is not: why that file (and the installed one) was passed over
};
// src/kestrold/dashboard.html under the working directory when read_owned_file takes it from
// there (nobody but the user or root can have put it in place); otherwise the installed page,
// share/kestrold/src/kestrold/dashboard.html under the prefix whose bin/ holds the running
// program, on the same terms; otherwise the built-in placeholder.
ApiPage api_dashboard_page();

// The second whitespace-separated word of the bytes a client sent: the request's path; empty when
// there are fewer than two words.
std::string api_request_path(const std::string& request);
// The value of the first header of that name (compared without regard to case) in the lines of a
// request head after its request line; empty when absent.
std::string api_header(const std::string& head, const std::string& name);
// The framed answer; the status line's reason phrase is the standard one of each status used.
std::string api_format_response(const ApiResp& r);
// The status line and header lines of r up to the blank line that ends them: with the body's
// Content-Length when length >= 0, with "Transfer-Encoding: chunked" when chunked, otherwise with
// neither (the body then ends at the close).
std::string api_format_head(const ApiResp& r, int64_t length, bool chunked);

// Whether the value of an Authorization header presents exactly the token (compared in constant
// time); never for an empty token.
bool api_bearer_matches(const std::string& authorization, const std::string& token);
// The token of config_dir/credentials: read when the file exists, otherwise 32 random
// hexadecimal characters written there first (mode 0600, never over another writer's file).
Status api_token(const std::string& config_dir, std::string& token);
// Whether a peer address is on the loopback interface: 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped
// into IPv6.
bool api_peer_is_loopback(const sockaddr_storage& peer);
// The uid of the TCP socket whose own address is `local` and whose peer is `remote`, from the
// text of /proc/net/tcp or /proc/net/tcp6 (an IPv4 address matches its IPv6-mapped form). False
// when no line holds that pair, or when the line's socket is held by no process any more: the
// kernel lists a closed socket waiting out its last packets as root's.
bool api_tcp_socket_owner(const std::string& table, const sockaddr_storage& local,
                          const sockaddr_storage& remote, uint32_t& uid);
// Whether the client at `client`, connected to this server at `server`, holds its socket as the
// user this process runs as (root's clients only, for root): asked of the kernel's socket
// diagnostics by both ends, or where those cannot be used, found in /proc/net/tcp and tcp6.
bool api_client_is_owner(const sockaddr_storage& client, const sockaddr_storage& server);

// What serve_http tells its caller while it runs.
struct ServeReport {
  std::function<void(const std::string& host, int32_t port)> listening;  // once it listens
  // A problem that does not stop it; once it listens, also which page it serves and why, when
  // not the working directory's.
  std::function<void(const std::string& what)> warn;
};
// Listens on host:port and answers one request per connection, on one thread with many
// connections open at once: each is answered as soon as its head has arrived, up to the blank
// line (a request line without a protocol version has no head), and each has its own time
// limits. What reads the index or the store is answered by a few reader threads, each with its
// own connection to the index, and sent as it is made. The token of config_dir/credentials is
// read, or made, at the start. Fails when the socket or the readers cannot be set up; returns
// when accepting fails for good, or on SIGINT or SIGTERM (blocked while it runs) once its readers
// have stopped.
Status serve_http(const Config& cfg, const ServeReport& report);
// serve_http as the serve command's body: prints "serve <host>:<port>" once it listens; 1 when
// the socket cannot be set up, 0 when accepting fails for good or a signal ends it.
int api_main(const Config& cfg);

}  // namespace kestrold
