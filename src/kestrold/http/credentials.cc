// Who may read paths and contents over HTTP: the token kept in config_dir/credentials, the
// comparison of a presented bearer token with it, which client addresses are loopback, and which
// user holds a loopback client's socket.
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/fd.h"
#include "base/files.h"
#include "http/http.h"

namespace kestrold {
namespace {

constexpr const char* kCredentialsName = "credentials";
// 128 bits: beyond guessing through any number of requests.
constexpr std::size_t kTokenBytes = 16;
constexpr mode_t kCredentialsMode = 0600;
// A credentials file is one short line; anything longer is not one kestrold wrote.
constexpr uint64_t kMaxCredentialsBytes = 4096;
constexpr const char* kBearer = "bearer ";
constexpr uint32_t kLoopbackNet = 0x7f000000;  // 127.0.0.0/8
constexpr uint32_t kLoopbackMask = 0xff000000;

// The token of the file's text: its first line without surrounding blanks.
std::string token_of(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  std::size_t b = line.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  std::size_t e = line.find_last_not_of(" \t\r");
  return line.substr(b, e - b + 1);
}

bool is_loopback_v4(uint32_t host_order) { return (host_order & kLoopbackMask) == kLoopbackNet; }

// The kernel's tables of TCP sockets, each line with its two ends and the uid of its socket.
constexpr const char* kTcpTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};
// An address of a table as text: 8 hexadecimal digits for IPv4, 32 for IPv6, in words of 8.
constexpr std::size_t kV4Digits = 8;
constexpr std::size_t kV6Digits = 32;
constexpr std::size_t kWordDigits = 8;
// An IPv4 address mapped into IPv6 is ten zero bytes, two 0xff bytes, then the address.
constexpr std::size_t kMappedMarker = 10;
constexpr std::size_t kMappedV4 = 12;

// One end of a connection, IPv4 as its IPv6-mapped form, so that both tables compare alike.
struct Endpoint {
  std::array<unsigned char, 16> addr{};
  unsigned port = 0;
  bool operator==(const Endpoint&) const = default;
};

bool endpoint_of(const sockaddr_storage& s, Endpoint& e) {
  if (s.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(s);
    e.addr = {};
    e.addr[kMappedMarker] = e.addr[kMappedMarker + 1] = 0xff;
    std::memcpy(e.addr.data() + kMappedV4, &a.sin_addr, sizeof a.sin_addr);
    e.port = ntohs(a.sin_port);
    return true;
  }
  if (s.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(s);
    std::memcpy(e.addr.data(), &a.sin6_addr, sizeof a.sin6_addr);
    e.port = ntohs(a.sin6_port);
    return true;
  }
  return false;
}

// "0100007F:1F90" as the table writes it: each 32-bit word of the address in the machine's own
// byte order, which copying the parsed word back to memory undoes; the port in host order.
bool endpoint_of(const char* hex, unsigned port, Endpoint& e) {
  const std::size_t n = std::strlen(hex);
  if (n != kV4Digits && n != kV6Digits) return false;
  e.addr = {};
  const std::size_t first = n == kV4Digits ? kMappedV4 : 0;
  if (n == kV4Digits) e.addr[kMappedMarker] = e.addr[kMappedMarker + 1] = 0xff;
  for (std::size_t word = 0; word * kWordDigits < n; ++word) {
    char digits[kWordDigits + 1] = {};
    std::memcpy(digits, hex + kWordDigits * word, kWordDigits);
    const uint32_t v = static_cast<uint32_t>(std::strtoul(digits, nullptr, 16));
    std::memcpy(e.addr.data() + first + sizeof v * word, &v, sizeof v);
  }
  e.port = port;
  return true;
}

bool is_mapped_v4(const Endpoint& e) {
  for (std::size_t i = 0; i < kMappedMarker; ++i)
    if (e.addr[i] != 0) return false;
  return e.addr[kMappedMarker] == 0xff && e.addr[kMappedMarker + 1] == 0xff;
}

enum class DiagAnswer { kFound, kNone, kUnavailable };

// The uid of the socket whose own end is `local` and whose peer is `remote`, asked of the kernel's
// socket diagnostics as one exact lookup in `family`'s form of the addresses: the tables of
// /proc/net list every socket of the machine, which takes milliseconds on a busy one for each
// request. kNone when there is no such socket, or no descriptor holds it any more (the kernel
// gives such sockets uid 0); kUnavailable when the interface cannot be used here.
DiagAnswer diag_owner(int family, const Endpoint& local, const Endpoint& remote, uint32_t& uid) {
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = static_cast<uint8_t>(family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_sport = htons(static_cast<uint16_t>(local.port));
  ask.req.id.idiag_dport = htons(static_cast<uint16_t>(remote.port));
  const std::size_t from = family == AF_INET ? kMappedV4 : 0;
  std::memcpy(ask.req.id.idiag_src, local.addr.data() + from, local.addr.size() - from);
  std::memcpy(ask.req.id.idiag_dst, remote.addr.data() + from, remote.addr.size() - from);
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.ok()) return DiagAnswer::kUnavailable;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (retry_on_eintr([&] {
        return ::sendto(nl.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel);
      }) != static_cast<ssize_t>(sizeof ask))
    return DiagAnswer::kUnavailable;
  // The kernel answers a single lookup before sendto returns: the answer is there to take.
  alignas(nlmsghdr) char buf[8192];
  ssize_t n = retry_on_eintr([&] { return ::recv(nl.get(), buf, sizeof buf, MSG_DONTWAIT); });
  if (n <= 0) return DiagAnswer::kUnavailable;
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n));
       h = NLMSG_NEXT(h, n)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return e->error == -ENOENT ? DiagAnswer::kNone : DiagAnswer::kUnavailable;
    }
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
      continue;
    const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    // The lookup falls back on a listening socket of the local end's port: only the connection
    // with both ends counts.
    if (m->idiag_state == TCP_LISTEN || m->id.idiag_dport != ask.req.id.idiag_dport ||
        std::memcmp(m->id.idiag_dst, ask.req.id.idiag_dst, sizeof m->id.idiag_dst) != 0)
      return DiagAnswer::kNone;
    if (m->idiag_inode == 0) return DiagAnswer::kNone;
    uid = m->idiag_uid;
    return DiagAnswer::kFound;
  }
  return DiagAnswer::kUnavailable;
}

}  // namespace

Status api_token(const std::string& config_dir, std::string& token) {
  const std::string path = config_dir + "/" + kCredentialsName;
  std::string text;
  Status s = read_regular_file(path, kMaxCredentialsBytes, text);
  if (s.ok()) {
    token = token_of(text);
    if (token.empty()) return Status::InvalidArgument(path + ": holds no token");
    return Status::Ok();
  }
  if (::access(path.c_str(), F_OK) == 0 || errno != ENOENT) return s.context(path);
  // Written whole under a temporary name, then linked in: a reader never sees half a token, and
  // of two servers starting at once, both end up with the one that was linked first.
  std::string fresh;
  try {
    fresh = random_hex(kTokenBytes);
  } catch (const std::exception& e) {
    return Status::IOError(std::string("cannot draw a random token: ") + e.what());
  }
  const std::string tmp = config_dir + "/" + kTempPrefix + random_token();
  Fd fd(
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kCredentialsMode));
  if (!fd.ok()) return errno_status(path);
  const std::string line = fresh + "\n";
  s = write_all(fd.get(), line.data(), line.size());
  int e = s.err_no();
  if (s.ok() && ::fsync(fd.get()) != 0) e = errno;
  fd = Fd();
  const bool written = e == 0;
  const bool linked = written && ::link(tmp.c_str(), path.c_str()) == 0;
  if (written && !linked) e = errno;
  ::unlink(tmp.c_str());
  if (linked) {
    token = fresh;
    return Status::Ok();
  }
  if (written && e == EEXIST) return api_token(config_dir, token);
  return Status::IOError(path + ": " + std::strerror(e), e);
}

bool api_bearer_matches(const std::string& authorization, const std::string& token) {
  if (token.empty() || authorization.size() < std::strlen(kBearer)) return false;
  for (std::size_t i = 0; i < std::strlen(kBearer); ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kBearer[i]) return false;
  std::string presented = authorization.substr(std::strlen(kBearer));
  while (!presented.empty() && (presented.back() == ' ' || presented.back() == '\t'))
    presented.pop_back();
  // Every byte is looked at whatever the first difference, so that the time taken tells nothing
  // of how much of a guess was right.
  unsigned char diff = presented.size() == token.size() ? 0 : 1;
  for (std::size_t i = 0; i < presented.size(); ++i)
    diff |= static_cast<unsigned char>(presented[i] ^ token[i % token.size()]);
  return diff == 0;
}

bool api_peer_is_loopback(const sockaddr_storage& peer) {
  if (peer.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(peer);
    return is_loopback_v4(ntohl(a.sin_addr.s_addr));
  }
  if (peer.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(peer);
    if (IN6_IS_ADDR_LOOPBACK(&a.sin6_addr)) return true;
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      uint32_t v4;
      std::memcpy(&v4, a.sin6_addr.s6_addr + 12, sizeof v4);
      return is_loopback_v4(ntohl(v4));
    }
  }
  return false;
}

bool api_tcp_socket_owner(const std::string& table, const sockaddr_storage& local,
                          const sockaddr_storage& remote, uint32_t& uid) {
  Endpoint want_local, want_remote;
  if (!endpoint_of(local, want_local) || !endpoint_of(remote, want_remote)) return false;
  for (std::size_t at = 0; at < table.size();) {
    std::size_t end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    const std::string line = table.substr(at, end - at);
    at = end + 1;
    // sl: local remote st tx:rx tr:when retransmits uid timeout inode; the heading matches not.
    char local_hex[kV6Digits + 1], remote_hex[kV6Digits + 1];
    unsigned local_port = 0, remote_port = 0, line_uid = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(),
                    " %*u: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %*x %*x:%*x %*x:%*x %*x %u %*d %llu",
                    local_hex, &local_port, remote_hex, &remote_port, &line_uid, &inode) != 6)
      continue;
    Endpoint l, r;
    if (!endpoint_of(local_hex, local_port, l) || !endpoint_of(remote_hex, remote_port, r))
      continue;
    if (l != want_local || r != want_remote) continue;
    // A socket no descriptor holds (closed, or waiting out its last packets) has no inode, and
    // its uid is the table's 0, not its maker's.
    if (inode == 0) return false;
    uid = line_uid;
    return true;
  }
  return false;
}

bool api_client_is_owner(const sockaddr_storage& client, const sockaddr_storage& server) {
  Endpoint local, remote;
  if (!endpoint_of(client, local) || !endpoint_of(server, remote)) return false;
  uint32_t uid = 0;
  bool answered = true;
  // An IPv4 client is found in either form of its addresses, one on an IPv6 socket only in the
  // mapped one.
  for (int family : {AF_INET, AF_INET6}) {
    if (family == AF_INET && !(is_mapped_v4(local) && is_mapped_v4(remote))) continue;
    DiagAnswer a = diag_owner(family, local, remote, uid);
    if (a == DiagAnswer::kFound) return uid == ::geteuid();
    answered = answered && a == DiagAnswer::kNone;
  }
  if (answered) return false;
  for (const char* path : kTcpTables) {
    Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
    std::string table;
    if (!fd.ok() || !read_all(fd.get(), table).ok()) continue;
    if (api_tcp_socket_owner(table, client, server, uid)) return uid == ::geteuid();
  }
  return false;
}

}  // namespace kestrold
