// Remote transport over SSH: one SSH session kept for a whole run with host keys checked against
// the user's known_hosts, and an SFTP client (version 3) over libssh's channel that keeps many
// requests in flight, so that a link's round trip is paid per window of requests instead of per
// request. Uploads only ever rename complete, verified files into place. Every wait for the
// server is bounded by a deadline kept on the session's own socket.
#include "remote/session.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/library.h"
#include "base/threads.h"
#include "base/time.h"

namespace kestrold {
namespace {

// Connecting, and every later wait for the server, gives up after this long.
constexpr long kTimeoutSeconds = 10;
// One SFTP write or read request. OpenSSH takes requests up to 256 KiB; 128 KiB halves the
// requests of a large file against 64 KiB and stays well inside every server's limit.
constexpr std::size_t kWriteChunk = 128 * 1024;
constexpr uint32_t kReadChunk = 64 * 1024;
// Files being transferred at once, and bytes of data in flight. The server's channel window
// (2 MiB for OpenSSH) bounds what travels; more in flight only queues in our buffers.
constexpr std::size_t kFilesInFlight = 64;
constexpr uint64_t kWriteBytesInFlight = 8 << 20;
// Bytes of read answers requested at once; kept below libssh's receive window (1.28 MB), which
// it only reopens as answers are consumed.
constexpr uint64_t kReadBytesInFlight = 1 << 20;
constexpr int kReaddirsInFlight = 8;
// Files up to this size are read back before they are renamed into place, the reads sent right
// behind the writes (the server answers in order), so that what it stored is known to be what it
// was sent at the cost of the bytes, not of round trips.
constexpr uint64_t kReadBackBytes = 256 << 10;
// A write the server refused while the file system holds less than this is told as a full disk.
constexpr uint64_t kFullBelowBytes = 2 * kWriteChunk;
// Larger answers than this are no SFTP server's: the connection is given up.
constexpr uint32_t kMaxPacket = 4 << 20;
constexpr uint32_t kSftpVersion = 3;
constexpr uint32_t kFileMode = 0600;
constexpr uint32_t kDirMode = 0700;
constexpr const char* kTmpMarker = ".kestrold-tmp.";
constexpr std::size_t kTmpRandomBytes = 16;

// The functions of libssh this transport calls. libssh, with the Kerberos and GSSAPI libraries
// under it, is loaded by the first session of a run, not by every command at start-up.
// clang-format off
#define KESTROLD_LIBSSH_FUNCTIONS(X) \
  X(ssh_new) X(ssh_free) X(ssh_disconnect) X(ssh_options_set) X(ssh_connect) \
  X(ssh_get_error) X(ssh_get_fd) X(ssh_get_server_publickey) X(ssh_get_publickey_hash) \
  X(ssh_get_fingerprint_hash) X(ssh_clean_pubkey_hash) X(ssh_key_free) X(ssh_key_type) \
  X(ssh_key_type_to_char) X(ssh_pki_export_pubkey_base64) X(ssh_string_free_char) \
  X(ssh_session_is_known_server) X(ssh_userauth_publickey_auto) X(ssh_channel_new) \
  X(ssh_channel_free) X(ssh_channel_open_session) X(ssh_channel_request_subsystem) \
  X(ssh_channel_is_open) X(ssh_channel_close) X(ssh_channel_is_eof) X(ssh_channel_write) \
  X(ssh_channel_read_timeout) X(ssh_channel_read_nonblocking)
// clang-format on

struct Libssh {
  SharedLibrary library;
  KESTROLD_LIBSSH_FUNCTIONS(KESTROLD_LIBRARY_POINTER)

  Status load() {
    if (Status s = library.load(KESTROLD_LIBSSH_SONAME, "SFTP", KESTROLD_LIBSSH_PACKAGE); !s.ok())
      return s;
    KESTROLD_LIBSSH_FUNCTIONS(KESTROLD_LIBRARY_BIND)
    return Status::Ok();
  }
};

struct SessionFree {
  const Libssh* libssh = nullptr;
  void operator()(ssh_session s) const {
    libssh->ssh_disconnect(s);
    libssh->ssh_free(s);
  }
};
struct ChannelFree {
  const Libssh* libssh = nullptr;
  void operator()(ssh_channel c) const {
    if (libssh->ssh_channel_is_open(c)) libssh->ssh_channel_close(c);
    libssh->ssh_channel_free(c);
  }
};
struct KeyFree {
  const Libssh* libssh = nullptr;
  void operator()(ssh_key k) const { libssh->ssh_key_free(k); }
};
struct HashFree {
  const Libssh* libssh = nullptr;
  void operator()(unsigned char* h) const { libssh->ssh_clean_pubkey_hash(&h); }
};
struct TextFree {
  const Libssh* libssh = nullptr;
  void operator()(char* s) const { libssh->ssh_string_free_char(s); }
};

using SshSession = std::unique_ptr<ssh_session_struct, SessionFree>;
using SshChannel = std::unique_ptr<ssh_channel_struct, ChannelFree>;
using SshKey = std::unique_ptr<ssh_key_struct, KeyFree>;
using KeyHash = std::unique_ptr<unsigned char, HashFree>;
using SshText = std::unique_ptr<char, TextFree>;

using Clock = std::chrono::steady_clock;

// libssh bounds only the connect by its timeout: its blocking authentication and channel calls
// wait for ever on a server that stopped answering. While armed, a wait that gets no answer
// within kTimeoutSeconds of the last pet() has the socket shut down under it, which ends the
// wait with an error. A thread of the deadline's own keeps the time.
class SocketDeadline {
 public:
  SocketDeadline() : thread_([this] { run(); }) {}
  ~SocketDeadline() {
    {
      MutexLock hold(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SocketDeadline(const SocketDeadline&) = delete;
  SocketDeadline& operator=(const SocketDeadline&) = delete;

  // Watches fd from now on; the limit is per answer, so each wait pets it first.
  void arm(int fd) EXCLUDES(mu_) {
    MutexLock hold(mu_);
    fd_ = fd;
    deadline_ = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
    stalled_ = false;
    cv_.notify_all();
  }
  void disarm() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    fd_ = -1;
  }
  void pet() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    deadline_ = Clock::now() + std::chrono::seconds(kTimeoutSeconds);
  }
  // A wait that ended without an answer in time, whoever noticed first.
  void mark_stalled() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    stalled_ = true;
  }
  bool stalled() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    return stalled_;
  }

 private:
  void run() EXCLUDES(mu_) {
    MutexLock hold(mu_);
    while (!stop_) {
      if (fd_ < 0) {
        cv_.wait(mu_);
        continue;
      }
      const auto now = Clock::now();
      if (now < deadline_) {
        cv_.wait_for(mu_, deadline_ - now);
        continue;
      }
      stalled_ = true;
      ::shutdown(fd_, SHUT_RDWR);
      fd_ = -1;
    }
  }

  Mutex mu_;
  CondVar cv_;
  int fd_ GUARDED_BY(mu_) = -1;
  Clock::time_point deadline_ GUARDED_BY(mu_);
  bool stalled_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once everything it uses is built
};

// Arms the deadline for the length of one operation.
class Armed {
 public:
  Armed(SocketDeadline& d, int fd) : d_(d) { d_.arm(fd); }
  ~Armed() { d_.disarm(); }
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  SocketDeadline& d_;
};

std::string local_user_name() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name)
    return pw->pw_name;
  for (const char* var : {"USER", "LOGNAME"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return "";
}

// The directory part of a remote path: "" for a bare name (the login directory).
std::string remote_parent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

const char* sftp_error_text(int code) {
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
      return "no such file or directory";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation not supported by the server";
    case SSH_FX_NO_SUCH_PATH:
      return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case SSH_FX_WRITE_PROTECT:
      return "write-protected file system";
    case SSH_FX_NO_MEDIA:
      return "no media";
    case SSH_FX_CONNECTION_LOST:
    case SSH_FX_NO_CONNECTION:
      return "connection lost";
    default:
      return "the server reported a failure";
  }
}

// The URL as it may appear in a message: a password written into it is replaced by "***".
std::string redacted(const std::string& url) {
  std::size_t scheme = url.find("://");
  std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  std::size_t end = url.find_first_of("/?#", from);
  std::size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < from) return url;
  std::size_t colon = url.find(':', from);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

// SFTP's wire encoding: big-endian integers and length-prefixed strings.
void put_u32(std::string& b, uint32_t v) {
  char c[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  b.append(c, 4);
}
void put_u64(std::string& b, uint64_t v) {
  put_u32(b, static_cast<uint32_t>(v >> 32));
  put_u32(b, static_cast<uint32_t>(v));
}
void put_str(std::string& b, const char* p, std::size_t n) {
  put_u32(b, static_cast<uint32_t>(n));
  b.append(p, n);
}
void put_str(std::string& b, const std::string& s) { put_str(b, s.data(), s.size()); }
void put_mode(std::string& b, uint32_t mode) {
  put_u32(b, SSH_FILEXFER_ATTR_PERMISSIONS);
  put_u32(b, mode);
}

// Reads an answer's fields; a field past the end sets ok to false and reads as zero.
struct Reader {
  const unsigned char* p;
  std::size_t n;
  bool ok = true;

  bool take(std::size_t k) {
    if (n < k) {
      ok = false;
      n = 0;
      return false;
    }
    return true;
  }
  uint32_t u32() {
    if (!take(4)) return 0;
    uint32_t v = (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
    p += 4;
    n -= 4;
    return v;
  }
  uint64_t u64() {
    uint64_t hi = u32();
    return (hi << 32) | u32();
  }
  std::string str() {
    uint32_t len = u32();
    if (!take(len)) return "";
    std::string s(reinterpret_cast<const char*>(p), len);
    p += len;
    n -= len;
    return s;
  }
  RemoteEntry attrs() {
    RemoteEntry e;
    uint32_t flags = u32();
    if (flags & SSH_FILEXFER_ATTR_SIZE) e.size = u64();
    if (flags & SSH_FILEXFER_ATTR_UIDGID) u64();
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) e.regular = (u32() & SSH_S_IFMT) == SSH_S_IFREG;
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) {
      u32();
      e.mtime = u32();
      e.mtime_ns = e.mtime * kNanosPerSecond;
    }
    if (flags & SSH_FILEXFER_ATTR_EXTENDED)
      for (uint32_t i = u32(); i > 0 && ok; --i) {
        str();
        str();
      }
    return e;
  }
};

// Beside the final name, so that the rename stays within one directory; hidden, so that a
// listing of blobs does not show it; and random, so that nobody can plant a file under it first.
std::string temporary_for(const std::string& remote_path) {
  std::size_t slash = remote_path.rfind('/');
  std::string dir = slash == std::string::npos ? "" : remote_path.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
  return dir + "." + name + kTmpMarker + random_hex(kTmpRandomBytes);
}

std::string dir_shown(const std::string& path) {
  std::string d = remote_parent(path);
  return d.empty() ? "the login directory" : d;
}

// The base64 of every key a "@revoked" line of these files names.
std::set<std::string> revoked_keys(const std::vector<std::string>& files) {
  std::set<std::string> out;
  for (const std::string& file : files) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string marker, hosts, type, key;
      if (words >> marker >> hosts >> type >> key && marker == "@revoked") out.insert(key);
    }
  }
  return out;
}

}  // namespace

struct RemoteSession::Impl {
  using Handler = std::function<void(uint8_t type, Reader& body)>;

  explicit Impl(const RemoteTarget& t) : target(t), where(t.host + ":" + std::to_string(t.port)) {
    open();
  }

  RemoteTarget target;
  std::string where;
  std::string known_hosts;
  // Before the session: it outlives the socket it may shut down, and is disarmed by then.
  SocketDeadline deadline;
  // Declared in this order so that the channel is freed before the SSH session under it, and both
  // before the library they are freed through.
  Libssh libssh;
  SshSession ssh{nullptr, SessionFree{&libssh}};
  SshChannel channel{nullptr, ChannelFree{&libssh}};
  bool can_fsync = false;
  bool posix_rename = false;
  bool can_statvfs = false;
  // Directories whose file system was found full during this session.
  std::set<std::string> full_dirs;
  std::string failure;
  uint32_t next_id = 1;
  std::unordered_map<uint32_t, Handler> waiting;
  std::string in;  // received bytes not yet parsed into answers
  std::string buf = std::string(256 * 1024, '\0');
  std::set<std::string> made;

  int fd() const { return ssh ? libssh.ssh_get_fd(ssh.get()) : -1; }

  // ------------------------------------------------------------ session set-up

  void open() {
    if (Status s = libssh.load(); !s.ok()) {
      failure = s.message();
      return;
    }
    std::string ssh_dir = user_ssh_dir();
    if (ssh_dir.empty()) {
      failure = "cannot find the SSH directory: HOME is not set and the user has no passwd entry";
      return;
    }
    known_hosts = ssh_dir + "/known_hosts";
    ssh.reset(libssh.ssh_new());
    if (!ssh) {
      failure = "cannot create an SSH session";
      return;
    }
    // libssh would take the SSH directory from the passwd entry and read ssh_config files; the
    // directory is the one HOME names, and nothing but config.toml decides where sync goes.
    int port = target.port;
    long timeout = kTimeoutSeconds;
    bool process_config = false;
    int verbosity = SSH_LOG_NOLOG;
    // Small requests go out at once instead of waiting for the acknowledgement of the last.
    int nodelay = 1;
    if (libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_HOST, target.host.c_str()) != 0 ||
        libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_PORT, &port) != 0 ||
        libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_USER, target.user.c_str()) != 0 ||
        libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_SSH_DIR, ssh_dir.c_str()) != 0 ||
        libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts.c_str()) != 0 ||
        libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_TIMEOUT, &timeout) != 0 ||
        libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_PROCESS_CONFIG, &process_config) != 0 ||
        libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != 0 ||
        libssh.ssh_options_set(ssh.get(), SSH_OPTIONS_NODELAY, &nodelay) != 0) {
      failure =
          "cannot set up the SSH session for " + where + ": " + libssh.ssh_get_error(ssh.get());
      return;
    }
    if (libssh.ssh_connect(ssh.get()) != SSH_OK) {
      failure = "cannot connect to " + where + ": " + libssh.ssh_get_error(ssh.get());
      return;
    }
    Armed armed(deadline, fd());
    if (!check_host_key()) return;
    if (!authenticate()) return;
    deadline.pet();
    if (!start_sftp()) {
      if (failure.empty())
        failure = deadline.stalled() ? where + " stopped answering"
                                     : "SFTP is not available on " + where + ": " +
                                           libssh.ssh_get_error(ssh.get());
      channel.reset();
    }
  }

  // How the user would name this remote to ssh, to accept its key. ssh itself keeps known_hosts
  // in the passwd entry's home, so a HOME elsewhere needs the file named.
  std::string ssh_command() const {
    std::string cmd = "ssh ";
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_dir || known_hosts != std::string(pw->pw_dir) + "/.ssh/known_hosts")
      cmd += "-o UserKnownHostsFile=" + known_hosts + " ";
    if (target.port != 22) cmd += "-p " + std::to_string(target.port) + " ";
    return cmd + target.user + "@" + target.host;
  }

  std::string fingerprint() {
    ssh_key raw = nullptr;
    if (libssh.ssh_get_server_publickey(ssh.get(), &raw) != SSH_OK) return "";
    SshKey key(raw, KeyFree{&libssh});
    unsigned char* raw_hash = nullptr;
    size_t len = 0;
    if (libssh.ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &raw_hash, &len) != 0)
      return "";
    KeyHash hash(raw_hash, HashFree{&libssh});
    SshText text(libssh.ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), len),
                 TextFree{&libssh});
    return text ? std::string(text.get()) : "";
  }

  SshKey server_key() {
    ssh_key raw = nullptr;
    if (libssh.ssh_get_server_publickey(ssh.get(), &raw) != SSH_OK) return nullptr;
    return SshKey(raw, KeyFree{&libssh});
  }

  std::string key_type() {
    SshKey key = server_key();
    if (!key) return "server's";
    std::string type = libssh.ssh_key_type_to_char(libssh.ssh_key_type(key.get()));
    if (type.rfind("ssh-", 0) == 0) type = type.substr(4);
    for (char& c : type) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return type;
  }

  // The known_hosts file that lists the server's key after "@revoked", or empty.
  std::string revocation() {
    SshKey key = server_key();
    char* raw = nullptr;
    if (!key || libssh.ssh_pki_export_pubkey_base64(key.get(), &raw) != SSH_OK) return "";
    SshText b64(raw, TextFree{&libssh});
    for (const std::string& file : {known_hosts, std::string("/etc/ssh/ssh_known_hosts")})
      if (revoked_keys({file}).count(b64.get())) return file;
    return "";
  }

  // Never accepts a key silently: the user checks it once with ssh, which records it.
  bool check_host_key() {
    std::string host =
        target.port == 22 ? target.host : "[" + target.host + "]:" + std::to_string(target.port);
    std::string accept = "connect once with `" + ssh_command() + "` to check and accept it";
    std::string fp = fingerprint();
    std::string offered = fp.empty() ? "" : " (it offers " + fp + ")";
    // libssh passes over marker lines: a revoked key listed again as a plain entry would pass.
    if (std::string revoked_in = revocation(); !revoked_in.empty()) {
      failure = "REVOKED HOST KEY DETECTED: the " + key_type() + " host key of " + host + offered +
                " is marked as revoked in " + revoked_in +
                "; this could mean that a stolen key is being used to impersonate this host, "
                "and it is never accepted";
      return false;
    }
    switch (libssh.ssh_session_is_known_server(ssh.get())) {
      case SSH_KNOWN_HOSTS_OK:
        return true;
      case SSH_KNOWN_HOSTS_CHANGED:
        failure = "the host key of " + host + " has changed since it was accepted into " +
                  known_hosts + offered + "; if the change is expected, remove the old key with `" +
                  "ssh-keygen -R '" + host + "'` and " + accept;
        return false;
      case SSH_KNOWN_HOSTS_OTHER:
        failure = "the host key of " + host + " is of another type than the one in " + known_hosts +
                  offered + "; if the change is expected, " + accept;
        return false;
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        failure = "the host key of " + host + " is not in " + known_hosts + offered + "; " + accept;
        return false;
      default:
        failure = "cannot check the host key of " + host + ": " + libssh.ssh_get_error(ssh.get());
        return false;
    }
  }

  // publickey_auto asks the agent first when SSH_AUTH_SOCK names one, then tries the default key
  // files of the SSH directory; without a passphrase, an encrypted key file is passed over.
  // Calling the agent separately before it would offer each agent key twice and run into the
  // server's limit of attempts before the key files are reached.
  bool authenticate() {
    int rc = libssh.ssh_userauth_publickey_auto(ssh.get(), nullptr, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return true;
    std::string who = target.user + "@" + target.host + ":" + std::to_string(target.port);
    if (rc == SSH_AUTH_ERROR)
      failure =
          "cannot authenticate as " + who + ": " +
          (deadline.stalled() ? "the server stopped answering" : libssh.ssh_get_error(ssh.get()));
    else
      failure = "no key was accepted for " + who + " (tried " +
                (std::getenv("SSH_AUTH_SOCK") ? "the SSH agent and " : "") +
                "the id_* key files of " + user_ssh_dir() + ")";
    return false;
  }

  // ------------------------------------------------------------ SFTP framing

  // Opens the sftp subsystem on a channel and agrees on version 3 with the server.
  bool start_sftp() {
    channel.reset(libssh.ssh_channel_new(ssh.get()));
    if (!channel || libssh.ssh_channel_open_session(channel.get()) != SSH_OK ||
        libssh.ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK)
      return false;
    std::string init;
    put_u32(init, 5);
    init += static_cast<char>(SSH_FXP_INIT);
    put_u32(init, kSftpVersion);
    if (!send_bytes(init)) return false;
    std::string packet;
    while (!next_packet(packet))
      if (!receive(true)) return false;
    Reader r{reinterpret_cast<const unsigned char*>(packet.data()), packet.size()};
    if (packet.empty() || packet[0] != SSH_FXP_VERSION) {
      failure = "the SFTP server of " + where + " did not answer its first request";
      return false;
    }
    r.p++;
    r.n--;
    r.u32();
    while (r.n > 0 && r.ok) {
      std::string name = r.str(), data = r.str();
      if (name == "fsync@openssh.com" && data == "1") can_fsync = true;
      if (name == "posix-rename@openssh.com" && data == "1") posix_rename = true;
      if (name == "statvfs@openssh.com" && data == "2") can_statvfs = true;
    }
    return true;
  }

  // The one line that explains a connection that ended or stalled; kept as failure().
  void lost() {
    if (!failure.empty()) return;
    failure = deadline.stalled()
                  ? where + " stopped answering for " + std::to_string(kTimeoutSeconds) +
                        " s; the connection was given up"
                  : "connection to " + where + " lost: " + libssh.ssh_get_error(ssh.get());
    waiting.clear();
  }

  bool send_bytes(const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
      deadline.pet();
      int w = libssh.ssh_channel_write(channel.get(), p, static_cast<uint32_t>(n));
      if (w <= 0 || deadline.stalled()) {
        lost();
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Reads what the server sent: waiting up to the time limit when block, else only what is
  // there. False when the connection is gone (then failure() says why).
  bool receive(bool block) {
    if (!failure.empty()) return false;
    int n;
    if (block) {
      deadline.pet();
      n = libssh.ssh_channel_read_timeout(channel.get(), buf.data(),
                                          static_cast<uint32_t>(buf.size()), 0,
                                          static_cast<int>(kTimeoutSeconds * 1000));
      if (n == 0 && !libssh.ssh_channel_is_eof(channel.get())) deadline.mark_stalled();
      if (n == 0) n = SSH_ERROR;
    } else {
      n = libssh.ssh_channel_read_nonblocking(channel.get(), buf.data(),
                                              static_cast<uint32_t>(buf.size()), 0);
    }
    if (n < 0 || deadline.stalled()) {
      lost();
      return false;
    }
    in.append(buf.data(), static_cast<std::size_t>(n));
    return n > 0;
  }

  // Moves one whole packet (type and body) out of the received bytes; false when none is whole.
  bool next_packet(std::string& packet) {
    if (in.size() < 4) return false;
    Reader r{reinterpret_cast<const unsigned char*>(in.data()), 4};
    uint32_t len = r.u32();
    if (len == 0 || len > kMaxPacket) {
      failure = "the SFTP server of " + where + " sent a malformed answer";
      waiting.clear();
      return false;
    }
    if (in.size() < 4 + std::size_t{len}) return false;
    packet.assign(in, 4, len);
    in.erase(0, 4 + std::size_t{len});
    return true;
  }

  // Sends one request; its answer goes to h. False when the connection is gone.
  bool send(uint8_t type, const std::string& body, Handler h) {
    if (!failure.empty()) return false;
    uint32_t id = next_id++;
    std::string packet;
    packet.reserve(9 + body.size());
    put_u32(packet, static_cast<uint32_t>(5 + body.size()));
    packet += static_cast<char>(type);
    put_u32(packet, id);
    packet += body;
    waiting.emplace(id, std::move(h));
    return send_bytes(packet);
  }

  // Hands every whole answer received so far to its handler.
  void dispatch() {
    std::string packet;
    while (failure.empty() && next_packet(packet)) {
      Reader r{reinterpret_cast<const unsigned char*>(packet.data()), packet.size()};
      r.p++;
      r.n--;
      uint32_t id = r.u32();
      auto it = waiting.find(id);
      if (it == waiting.end()) continue;
      Handler h = std::move(it->second);
      waiting.erase(it);
      h(static_cast<uint8_t>(packet[0]), r);
    }
  }

  // Waits for at least one more answer (or the loss of the connection) and dispatches all.
  void pump() {
    if (receive(true))
      while (receive(false)) {
      }
    dispatch();
  }

  // Sends one request and waits for its answer: type and body.
  bool call(uint8_t type, const std::string& body, uint8_t& answer, std::string& answer_body) {
    bool got = false;
    send(type, body, [&](uint8_t t, Reader& r) {
      answer = t;
      answer_body.assign(reinterpret_cast<const char*>(r.p), r.n);
      got = true;
    });
    while (!got && failure.empty()) pump();
    return got;
  }

  // The status code of an answer: 0 (OK) or an SSH_FX_* code; a non-status answer is a failure.
  static uint32_t status_of(uint8_t type, Reader& r) {
    if (type != SSH_FXP_STATUS) return SSH_FX_FAILURE;
    uint32_t code = r.u32();
    return r.ok ? code : SSH_FX_FAILURE;
  }

  uint32_t call_status(uint8_t type, const std::string& body) {
    uint8_t t = 0;
    std::string b;
    if (!call(type, body, t, b)) return SSH_FX_CONNECTION_LOST;
    Reader r{reinterpret_cast<const unsigned char*>(b.data()), b.size()};
    return status_of(t, r);
  }

  std::string why(const std::string& what, uint32_t code) {
    if (!failure.empty()) return failure;
    return what + ": " + sftp_error_text(static_cast<int>(code));
  }

  static std::string path_body(const std::string& path) {
    std::string b;
    put_str(b, path);
    return b;
  }

  // ------------------------------------------------------------ operations

  bool stat_is_dir(const std::string& path) {
    uint8_t t = 0;
    std::string b;
    if (!call(SSH_FXP_STAT, path_body(path), t, b) || t != SSH_FXP_ATTRS) return false;
    Reader r{reinterpret_cast<const unsigned char*>(b.data()), b.size()};
    uint32_t flags = r.u32();
    if (!(flags & SSH_FILEXFER_ATTR_PERMISSIONS)) return false;
    if (flags & SSH_FILEXFER_ATTR_SIZE) r.u64();
    if (flags & SSH_FILEXFER_ATTR_UIDGID) r.u64();
    return r.ok && (r.u32() & SSH_S_IFMT) == SSH_S_IFDIR;
  }

  // mkdir -p: the deepest directory first, its parents only when it has none.
  Status make_dirs(const std::string& dir) {
    if (dir.empty() || dir == "/" || dir == "." || made.count(dir)) return Status::Ok();
    std::string body = path_body(dir);
    put_mode(body, kDirMode);
    uint32_t code = call_status(SSH_FXP_MKDIR, body);
    if (code == SSH_FX_NO_SUCH_FILE && failure.empty()) {
      Status s = make_dirs(remote_parent(dir));
      if (!s.ok()) return s;
      code = call_status(SSH_FXP_MKDIR, body);
    }
    // OpenSSH answers a plain failure for a directory that exists already.
    if (code == SSH_FX_OK || (failure.empty() && stat_is_dir(dir))) {
      made.insert(dir);
      return Status::Ok();
    }
    return Status::IOError(why("cannot create the remote directory " + dir, code));
  }

  Status list(const std::string& dir, std::map<std::string, RemoteEntry>& out, bool* missing) {
    if (missing) *missing = false;
    uint8_t t = 0;
    std::string b;
    const std::string shown = dir.empty() ? "the login directory" : dir;
    if (!call(SSH_FXP_OPENDIR, path_body(dir.empty() ? "." : dir), t, b))
      return Status::IOError(failure);
    Reader r{reinterpret_cast<const unsigned char*>(b.data()), b.size()};
    if (t != SSH_FXP_HANDLE) {
      uint32_t code = status_of(t, r);
      if (missing) *missing = code == SSH_FX_NO_SUCH_FILE;
      return Status::IOError(why("cannot list " + shown, code));
    }
    std::string handle = r.str();
    std::string read_body = path_body(handle);
    // Each answer carries about a hundred names: several requests in flight make a listing of
    // a large directory cost a round trip per several hundred names.
    bool end = false;
    uint32_t bad = SSH_FX_OK;
    int outstanding = 0;
    while (failure.empty() && (outstanding > 0 || !end)) {
      while (!end && outstanding < kReaddirsInFlight && failure.empty()) {
        ++outstanding;
        send(SSH_FXP_READDIR, read_body, [&](uint8_t type, Reader& a) {
          --outstanding;
          if (type != SSH_FXP_NAME) {
            uint32_t code = status_of(type, a);
            if (code != SSH_FX_EOF) bad = code;
            end = true;
            return;
          }
          for (uint32_t i = a.u32(); i > 0 && a.ok; --i) {
            std::string name = a.str();
            a.str();  // the long form, as ls -l would show it
            RemoteEntry e = a.attrs();
            if (a.ok) out[name] = e;
          }
        });
      }
      if (outstanding > 0) pump();
    }
    if (failure.empty()) call_status(SSH_FXP_CLOSE, read_body);
    if (!failure.empty() || bad != SSH_FX_OK)
      return Status::IOError(why("cannot list " + shown, bad));
    return Status::Ok();
  }

  // ------------------------------------------------------------ uploads

  struct Put {
    Upload* item;
    UploadSource source;
    std::unique_ptr<Sha256Stream> sha;
    std::string sent;  // the digest of what was sent, once it all was
    std::string tmp, handle;
    uint64_t offset = 0;
    bool opened = false, read_all = false, closing = false, ended = false;
    bool read_back = false;                // a small file, read back before it is placed
    int64_t written_ns = 0;                // its modification time once written, by the server
    std::map<uint64_t, std::string> back;  // what the reads gave, by offset
    int outstanding = 0;  // answers to writes, reads, the flush and the close still to come
    std::string err;      // the first failure; the file is then never placed
  };

  uint64_t write_bytes_in_flight = 0;

  void finish(Put& p, bool placed) {
    p.item->done = placed;
    p.item->placed_ns = placed ? p.written_ns : 0;
    if (!placed) p.item->err = failure.empty() ? p.err : failure;
    p.ended = true;
  }

  void fail_put(Put& p, const std::string& err) {
    if (p.err.empty()) p.err = err;
  }

  void start(Put& p) {
    if (!p.source.open(*p.item, p.err)) return finish(p, false);
    p.sha = std::make_unique<Sha256Stream>();
    p.tmp = temporary_for(p.item->remote);
    p.read_back = p.source.size() <= kReadBackBytes;
    std::string body = path_body(p.tmp);
    put_u32(body, SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_EXCL | (p.read_back ? SSH_FXF_READ : 0));
    put_mode(body, kFileMode);
    Put* pp = &p;
    send(SSH_FXP_OPEN, body, [this, pp](uint8_t type, Reader& r) {
      if (type == SSH_FXP_HANDLE) {
        pp->handle = r.str();
        pp->opened = true;
        return;
      }
      pp->err = why("cannot create a temporary file in " + dir_shown(pp->tmp), status_of(type, r));
      finish(*pp, false);
    });
  }

  // Sends the next piece of the local file, or, at its end, the flush and the close.
  void feed(Put& p, std::string& chunk) {
    if (!p.err.empty()) return begin_close(p);
    std::string err;
    ssize_t n = p.source.read(chunk.data(), chunk.size(), err);
    if (n < 0) {
      fail_put(p, err);
      return begin_close(p);
    }
    if (n == 0) {
      p.read_all = true;
      p.sent = p.sha->hex();
      if (!p.item->digest.empty() && p.sent != p.item->digest)
        fail_put(p, "local blob " + p.item->digest + " is corrupt");
      return begin_close(p);
    }
    p.sha->update(chunk.data(), static_cast<std::size_t>(n));
    std::string body;
    body.reserve(p.handle.size() + 20 + static_cast<std::size_t>(n));
    put_str(body, p.handle);
    put_u64(body, p.offset);
    put_str(body, chunk.data(), static_cast<std::size_t>(n));
    p.offset += static_cast<uint64_t>(n);
    const uint64_t len = static_cast<uint64_t>(n);
    write_bytes_in_flight += len;
    ++p.outstanding;
    Put* pp = &p;
    send(SSH_FXP_WRITE, body, [this, pp, len](uint8_t type, Reader& r) {
      write_bytes_in_flight -= len;
      --pp->outstanding;
      if (uint32_t code = status_of(type, r); code != SSH_FX_OK)
        refused_write(*pp, "cannot write to " + dir_shown(pp->tmp), code);
      settle(*pp);
    });
  }

  // A write, flush or close the server refused. SFTP 3 tells a full disk only as a failure, so
  // the file system is looked at (statvfs@openssh.com) before any temporary is removed; once a
  // directory is found full, every later failure in it is told so.
  void refused_write(Put& p, const std::string& what, uint32_t code) {
    const std::string dir = remote_parent(p.tmp);
    const std::string full = what + ": the remote disk is full";
    if (code != SSH_FX_FAILURE || !failure.empty()) return fail_put(p, why(what, code));
    if (full_dirs.count(dir)) return fail_put(p, full);
    if (!can_statvfs || !p.err.empty()) return fail_put(p, why(what, code));
    std::string body;
    put_str(body, "statvfs@openssh.com");
    put_str(body, dir.empty() ? "." : dir);
    ++p.outstanding;
    Put* pp = &p;
    send(SSH_FXP_EXTENDED, body, [this, pp, dir, what, full, code](uint8_t type, Reader& r) {
      --pp->outstanding;
      if (type == SSH_FXP_EXTENDED_REPLY) {
        r.u64();  // block size
        const uint64_t frsize = r.u64();
        r.u64();  // blocks
        r.u64();  // free blocks
        const uint64_t avail = r.u64();
        r.u64();  // inodes
        r.u64();  // free inodes
        const uint64_t inodes_avail = r.u64();
        if (r.ok && (avail * frsize < kFullBelowBytes || inodes_avail == 0)) full_dirs.insert(dir);
      }
      fail_put(*pp, full_dirs.count(dir) ? full : why(what, code));
      settle(*pp);
    });
  }

  // Reads a small file back, right behind its writes; settle() compares it with what was sent.
  void read_back(Put& p) {
    Put* pp = &p;
    for (uint64_t at = 0; at < p.offset; at += kReadChunk) {
      const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, p.offset - at));
      read_piece(pp, at, len);
    }
  }

  void read_piece(Put* pp, uint64_t at, uint32_t len) {
    std::string body;
    put_str(body, pp->handle);
    put_u64(body, at);
    put_u32(body, len);
    ++pp->outstanding;
    send(SSH_FXP_READ, body, [this, pp, at, len](uint8_t type, Reader& r) {
      --pp->outstanding;
      if (type == SSH_FXP_DATA) {
        std::string data = r.str();
        if (!data.empty() && data.size() < len && r.ok)
          read_piece(pp, at + data.size(), len - static_cast<uint32_t>(data.size()));
        if (!data.empty() && data.size() <= len) pp->back.emplace(at, std::move(data));
      }
      settle(*pp);
    });
  }

  // Whether what the reads gave back is what was sent.
  static bool read_back_matches(Put& p) {
    Sha256Stream sha;
    uint64_t at = 0;
    for (const auto& [offset, piece] : p.back) {
      if (offset != at) return false;
      sha.update(piece.data(), piece.size());
      at += piece.size();
    }
    return at == p.offset && sha.hex() == p.sent;
  }

  // After the last write (or the first failure): flush, when the server can, and close. The
  // requests follow the writes at once; the server answers them in order.
  void begin_close(Put& p) {
    if (p.closing) return;
    p.closing = true;
    p.source.close();
    Put* pp = &p;
    if (p.err.empty() && p.read_back) read_back(p);
    // Its time once written, right behind the writes: rename, flush and close leave it as it is.
    if (p.err.empty()) {
      ++p.outstanding;
      send(SSH_FXP_FSTAT, path_body(p.handle), [this, pp](uint8_t type, Reader& r) {
        --pp->outstanding;
        if (type == SSH_FXP_ATTRS) {
          const RemoteEntry e = r.attrs();
          if (r.ok) pp->written_ns = e.mtime_ns;
        }
        settle(*pp);
      });
    }
    if (p.err.empty() && can_fsync) {
      std::string body;
      put_str(body, "fsync@openssh.com");
      put_str(body, p.handle);
      ++p.outstanding;
      send(SSH_FXP_EXTENDED, body, [this, pp](uint8_t type, Reader& r) {
        --pp->outstanding;
        if (uint32_t code = status_of(type, r); code != SSH_FX_OK)
          refused_write(*pp, "cannot flush a file in " + dir_shown(pp->tmp), code);
        settle(*pp);
      });
    }
    ++p.outstanding;
    send(SSH_FXP_CLOSE, path_body(p.handle), [this, pp](uint8_t type, Reader& r) {
      --pp->outstanding;
      if (uint32_t code = status_of(type, r); code != SSH_FX_OK)
        refused_write(*pp, "cannot close a file in " + dir_shown(pp->tmp), code);
      settle(*pp);
    });
  }

  // Once every answer about the temporary is in: rename it over the final name, or remove it.
  void settle(Put& p) {
    if (p.outstanding > 0 || !p.closing || p.ended) return;
    if (p.err.empty() && p.read_back && !read_back_matches(p))
      p.err = "the remote copy " + p.item->remote + " did not read back as it was sent";
    if (!p.err.empty()) {
      discard(p.tmp);
      return finish(p, false);
    }
    // A fresh name takes the plain rename, which never replaces a file that is there.
    rename_into_place(p, posix_rename && !p.item->fresh);
  }

  void discard(const std::string& path) {
    send(SSH_FXP_REMOVE, path_body(path), [](uint8_t, Reader&) {});
  }

  // posix-rename replaces the final name in one step. The plain SFTP rename of OpenSSH refuses
  // an existing target, so without the extension a file already there is removed first: it is
  // never the right blob, or the caller would not be placing this one.
  void rename_into_place(Put& p, bool atomic) {
    std::string body;
    if (atomic) put_str(body, "posix-rename@openssh.com");
    put_str(body, p.tmp);
    put_str(body, p.item->remote);
    Put* pp = &p;
    send(atomic ? SSH_FXP_EXTENDED : SSH_FXP_RENAME, body,
         [this, pp, atomic](uint8_t type, Reader& r) {
           uint32_t code = status_of(type, r);
           if (code == SSH_FX_OK) return finish(*pp, true);
           if (!atomic && code == SSH_FX_FAILURE && pp->item->fresh) {
             pp->err = "cannot place " + pp->item->remote + ": file already exists";
             discard(pp->tmp);
             return finish(*pp, false);
           }
           if (!atomic && code == SSH_FX_FAILURE) {
             send(SSH_FXP_REMOVE, path_body(pp->item->remote), [this, pp](uint8_t t, Reader& a) {
               if (status_of(t, a) == SSH_FX_OK) return rename_into_place(*pp, false);
               pp->err = "cannot replace " + pp->item->remote;
               discard(pp->tmp);
               finish(*pp, false);
             });
             return;
           }
           pp->err = why("cannot rename a file into place in " + dir_shown(pp->tmp), code);
           discard(pp->tmp);
           finish(*pp, false);
         });
  }

  void upload(std::vector<Upload>& items, const std::function<void(const Upload&)>& ended) {
    std::list<Put> puts;
    std::string chunk(kWriteChunk, '\0');
    std::size_t next = 0;
    Armed armed(deadline, fd());
    while (failure.empty()) {
      while (next < items.size() && puts.size() < kFilesInFlight && failure.empty()) {
        puts.emplace_back();
        puts.back().item = &items[next++];
        start(puts.back());
      }
      // The oldest files first, so that they end and make room for the next.
      for (Put& p : puts)
        while (failure.empty() && p.opened && !p.closing &&
               write_bytes_in_flight < kWriteBytesInFlight)
          feed(p, chunk);
      for (auto it = puts.begin(); it != puts.end();) {
        if (!it->ended) {
          ++it;
          continue;
        }
        if (ended) ended(*it->item);
        it = puts.erase(it);
      }
      if (puts.empty() && next >= items.size()) break;
      if (!waiting.empty()) pump();
    }
    // A failed file's temporary is removed without waiting on it; its answer is awaited here, so
    // that the session never ends with a removal still unsent or unprocessed.
    while (failure.empty() && !waiting.empty()) pump();
    // What the lost connection left unfinished gets its reason.
    for (Put& p : puts) {
      if (!p.ended) p.item->err = failure;
      if (ended) ended(*p.item);
    }
    for (; next < items.size(); ++next) {
      items[next].err = failure;
      if (ended) ended(items[next]);
    }
  }

  // ------------------------------------------------------------ downloads

  struct Get {
    Download* item;
    std::string handle, bytes;
    Sha256Stream sha;
    uint64_t requested = 0;                 // requests cover [0, requested)
    uint64_t hashed = 0;                    // bytes handed to the digest, in order
    std::map<uint64_t, std::string> early;  // pieces that arrived before those in front of them
    bool opened = false, end_asked = false, end_seen = false, ended = false, closed = false;
    int outstanding = 0;
    std::string err;
  };

  uint64_t read_bytes_in_flight = 0;

  // Where the bytes asked for end: the file's end, or the range's.
  static uint64_t end_of(const Download& d) { return (d.range ? d.offset : 0) + d.size; }

  void finish(Get& g) {
    if (g.opened && !g.closed) {
      g.closed = true;
      send(SSH_FXP_CLOSE, path_body(g.handle), [](uint8_t, Reader&) {});
    }
    if (g.err.empty() && g.hashed == end_of(*g.item) && g.end_seen &&
        (g.item->digest.empty() || g.sha.hex() == g.item->digest))
      g.item->done = true;
    else
      g.item->err = !failure.empty() ? failure
                    : !g.err.empty() ? g.err
                                     : "the remote copy " + g.item->remote + " is corrupt";
    if (!g.item->done) g.item->file = Fd();
    g.ended = true;
  }

  void start(Get& g) {
    if (Status s = open_download_file(*g.item); !s.ok()) {
      g.err = s.message();
      return finish(g);
    }
    std::string body = path_body(g.item->remote);
    put_u32(body, SSH_FXF_READ);
    put_u32(body, 0);  // no attributes
    Get* gp = &g;
    send(SSH_FXP_OPEN, body, [this, gp](uint8_t type, Reader& r) {
      if (type == SSH_FXP_HANDLE) {
        gp->handle = r.str();
        gp->opened = true;
        if (gp->item->range) gp->requested = gp->hashed = gp->item->offset;
        return;
      }
      uint32_t code = status_of(type, r);
      gp->err = code == SSH_FX_NO_SUCH_FILE ? "the remote copy " + gp->item->remote + " is missing"
                                            : why("cannot open " + gp->item->remote, code);
      finish(*gp);
    });
  }

  // Hashes (and keeps, or writes to the item's file) the pieces that now follow on from what
  // was hashed.
  void absorb(Get& g) {
    for (auto it = g.early.find(g.hashed); it != g.early.end(); it = g.early.find(g.hashed)) {
      g.sha.update(it->second.data(), it->second.size());
      if (g.item->keep) g.bytes += it->second;
      if (Status s = write_download_file(*g.item, it->second.data(), it->second.size());
          !s.ok() && g.err.empty())
        g.err = s.message();
      g.hashed += it->second.size();
      g.early.erase(it);
    }
  }

  void read_at(Get& g, uint64_t offset, uint32_t len) {
    std::string body;
    put_str(body, g.handle);
    put_u64(body, offset);
    put_u32(body, len);
    read_bytes_in_flight += len;
    ++g.outstanding;
    Get* gp = &g;
    send(SSH_FXP_READ, body, [this, gp, offset, len](uint8_t type, Reader& r) {
      read_bytes_in_flight -= len;
      --gp->outstanding;
      if (type == SSH_FXP_DATA) {
        std::string data = r.str();
        if (offset >= end_of(*gp->item)) {
          gp->err = "the remote copy " + gp->item->remote + " is longer than its blob";
        } else if (data.empty() || data.size() > len) {
          gp->err = "the remote copy " + gp->item->remote + " could not be read";
        } else {
          // A short answer within the file: ask again for the rest of that piece.
          if (data.size() < len) read_at(*gp, offset + data.size(), len - data.size());
          gp->early.emplace(offset, std::move(data));
          absorb(*gp);
        }
      } else {
        uint32_t code = status_of(type, r);
        if (code != SSH_FX_EOF)
          gp->err = why("cannot read " + gp->item->remote, code);
        else if (offset < end_of(*gp->item))
          gp->err = "the remote copy " + gp->item->remote + " is shorter than its blob";
        else
          gp->end_seen = true;
      }
      if (gp->outstanding == 0 && (gp->end_seen || !gp->err.empty())) finish(*gp);
    });
  }

  // Asks for the next piece, or past the end to see that the file ends where its blob does.
  // A range ends where it was asked to: the file may go on past it.
  void feed(Get& g) {
    const uint64_t end = end_of(*g.item);
    if (g.requested < end) {
      uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(kReadChunk, end - g.requested));
      read_at(g, g.requested, len);
      g.requested += len;
      return;
    }
    g.end_asked = true;
    if (!g.item->range) return read_at(g, end, 1);
    g.end_seen = true;
    if (g.outstanding == 0) finish(g);
  }

  void download(std::vector<Download>& items,
                const std::function<void(Download&, std::string&)>& ended) {
    std::list<Get> gets;
    std::size_t next = 0;
    Armed armed(deadline, fd());
    auto sweep = [&] {
      for (auto it = gets.begin(); it != gets.end();) {
        if (!it->ended) {
          ++it;
          continue;
        }
        if (ended) ended(*it->item, it->bytes);
        it->item->file = Fd();
        it = gets.erase(it);
      }
    };
    while (failure.empty()) {
      while (next < items.size() && gets.size() < kFilesInFlight && failure.empty()) {
        gets.emplace_back();
        gets.back().item = &items[next++];
        start(gets.back());
      }
      for (Get& g : gets)
        while (failure.empty() && g.opened && !g.end_asked && g.err.empty() && !g.ended &&
               read_bytes_in_flight < kReadBytesInFlight)
          feed(g);
      sweep();
      if (gets.empty() && next >= items.size()) break;
      if (!waiting.empty()) pump();
    }
    std::string none;
    for (Get& g : gets) {
      if (!g.ended) {
        g.item->err = failure;
        g.item->file = Fd();
      }
      if (ended) ended(*g.item, g.ended ? g.bytes : none);
      g.item->file = Fd();
    }
    for (; next < items.size(); ++next) {
      items[next].err = failure;
      if (ended) ended(items[next], none);
    }
  }
};

RemoteSession::RemoteSession(const RemoteTarget& target) : impl_(std::make_unique<Impl>(target)) {}
RemoteSession::~RemoteSession() = default;

const RemoteTarget& RemoteSession::target() const { return impl_->target; }
const std::string& RemoteSession::failure() const { return impl_->failure; }

Status RemoteSession::list(const std::string& dir, std::map<std::string, RemoteEntry>& out,
                           bool* missing) {
  if (!impl_->failure.empty()) return Status::IOError(impl_->failure);
  Armed armed(impl_->deadline, impl_->fd());
  return impl_->list(dir, out, missing);
}

Status RemoteSession::make_dirs(const std::string& dir) {
  if (!impl_->failure.empty()) return Status::IOError(impl_->failure);
  Armed armed(impl_->deadline, impl_->fd());
  return impl_->make_dirs(dir);
}

Status RemoteSession::remove(const std::string& path) {
  if (!impl_->failure.empty()) return Status::IOError(impl_->failure);
  Armed armed(impl_->deadline, impl_->fd());
  uint32_t code = impl_->call_status(SSH_FXP_REMOVE, Impl::path_body(path));
  if (code == SSH_FX_OK) return Status::Ok();
  return Status::IOError(impl_->why("cannot remove " + path, code));
}

void RemoteSession::upload(std::vector<Upload>& items,
                           const std::function<void(const Upload&)>& ended) {
  impl_->upload(items, ended);
}

void RemoteSession::download(std::vector<Download>& items,
                             const std::function<void(Download&, std::string&)>& ended) {
  impl_->download(items, ended);
}

namespace {

bool same_target(const RemoteTarget& a, const RemoteTarget& b) {
  return a.user == b.user && a.host == b.host && a.port == b.port;
}

}  // namespace

std::string user_ssh_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.ssh";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir) + "/.ssh";
  return "";
}

Status parse_remote_url(const std::string& url, const std::string& username, RemoteTarget& out) {
  const std::string shape = "remote url \"" + printable(redacted(url)) + "\" ";
  auto bad = [&](const std::string& why) { return Status::InvalidArgument(shape + why); };
  if (!starts_with_ci(url, "sftp://")) return bad("is not of the form sftp://host[:port]");
  std::string rest = url.substr(7);
  for (unsigned char c : rest)
    if (c <= 32 || c == 127) return bad("holds a blank or a control character");
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos)
    return bad("holds a path: put the remote directory in base_path");
  if (rest.find_first_of("?#") != std::string::npos)
    return bad("is not of the form sftp://host[:port]");

  RemoteTarget t;
  std::string url_user;
  if (std::size_t at = rest.rfind('@'); at != std::string::npos) {
    url_user = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (url_user.empty()) return bad("has an empty user name before \"@\"");
    if (url_user.find(':') != std::string::npos)
      return bad("holds a password: use the SSH agent or a key file instead");
  }
  std::string port;
  bool has_port = false;
  if (std::string why = split_host_port(rest, t.host, port, has_port); !why.empty())
    return bad(why);
  if (t.host.empty() || t.host.find_first_of("[]@") != std::string::npos)
    return bad("names no host");
  if (has_port && !parse_port(port, t.port)) return bad("has an invalid port (1 to 65535)");
  t.user = !username.empty() ? username : !url_user.empty() ? url_user : local_user_name();
  if (t.user.empty()) return bad("names no user, and the local user name is unknown");
  out = t;
  return Status::Ok();
}

struct RemoteConnection::Rep {
  std::unique_ptr<RemoteSession> session;
};

RemoteConnection::RemoteConnection() : rep_(std::make_unique<Rep>()) {}
RemoteConnection::~RemoteConnection() = default;

Status RemoteConnection::upload(const std::string& url, const std::string& username,
                                const std::string& local_path, const std::string& remote_path) {
  RemoteTarget target;
  Status s = parse_remote_url(url, username, target);
  if (!s.ok()) return s;
  if (remote_path.empty()) return Status::InvalidArgument("empty remote path");
  std::unique_ptr<RemoteSession>& session = rep_->session;
  if (!session || !same_target(session->target(), target)) {
    session.reset();
    session = std::make_unique<RemoteSession>(target);
  }
  if (!session->failure().empty()) return Status::IOError(session->failure());
  const std::string dir = remote_parent(remote_path);
  if (!dir.empty()) {
    s = session->make_dirs(dir);
    if (!s.ok()) return s;
  }
  std::vector<Upload> one(1);
  one[0].local = local_path;
  one[0].remote = remote_path;
  session->upload(one);
  return one[0].done ? Status::Ok() : Status::IOError(one[0].err);
}

bool remote_upload_wolfssh(const std::string& url, const std::string& username,
                           const std::string& local_path, const std::string& remote_path,
                           std::string& err) {
  RemoteConnection connection;
  Status s = connection.upload(url, username, local_path, remote_path);
  if (!s.ok()) err = s.message();
  return s.ok();
}

}  // namespace kestrold
