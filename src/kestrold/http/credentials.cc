// Who may read paths and contents over HTTP: the token kept in config_dir/credentials, the
// comparison of a presented bearer token with it, and which client addresses are loopback.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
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

}  // namespace kestrold
