// Remote upload over SFTP with libssh: the remote URL, one SSH session kept for a whole sync,
// host keys checked against the user's known_hosts, and uploads that only ever rename complete
// files into place.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "kestrold.h"

namespace kestrold {
namespace {

// Connecting, and every later wait for the server, gives up after this long.
constexpr long kTimeoutSeconds = 10;
// One SFTP write request; servers refuse requests much above 256 KiB.
constexpr std::size_t kChunk = 32 * 1024;

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
struct SftpFree {
  void operator()(sftp_session s) const { sftp_free(s); }
};
struct FileClose {
  void operator()(sftp_file f) const { sftp_close(f); }
};
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
struct AttributesFree {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};
struct HashFree {
  void operator()(unsigned char* h) const { ssh_clean_pubkey_hash(&h); }
};
struct TextFree {
  void operator()(char* s) const { ssh_string_free_char(s); }
};

using SshSession = std::unique_ptr<ssh_session_struct, SessionFree>;
using SftpSession = std::unique_ptr<sftp_session_struct, SftpFree>;
using SftpFile = std::unique_ptr<sftp_file_struct, FileClose>;
using SshKey = std::unique_ptr<ssh_key_struct, KeyFree>;
using SftpAttributes = std::unique_ptr<sftp_attributes_struct, AttributesFree>;
using KeyHash = std::unique_ptr<unsigned char, HashFree>;
using SshText = std::unique_ptr<char, TextFree>;

// The socket of the session being waited on, and whether the wait was cut off; shared with the
// SIGALRM handler.
volatile sig_atomic_t g_watched_fd = -1;
volatile sig_atomic_t g_stalled = 0;

extern "C" void on_stall(int) {
  g_stalled = 1;
  if (g_watched_fd >= 0) ::shutdown(g_watched_fd, SHUT_RDWR);
}

// libssh bounds only the connect by its timeout: its blocking SFTP and authentication calls wait
// for ever on a server that stopped answering. While a Watchdog lives, a request that gets no
// answer within kTimeoutSeconds of its pet() has the socket shut down under it, which ends the
// wait with an error.
class Watchdog {
 public:
  explicit Watchdog(int fd) {
    struct sigaction sa {};
    sa.sa_handler = on_stall;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGALRM, &sa, &old_);
    g_stalled = 0;
    g_watched_fd = fd;
    pet();
  }
  ~Watchdog() {
    ::alarm(0);
    g_watched_fd = -1;
    ::sigaction(SIGALRM, &old_, nullptr);
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Called before each request: the limit is per answer, not per blob.
  static void pet() { ::alarm(static_cast<unsigned>(kTimeoutSeconds)); }

 private:
  struct sigaction old_ {};
};

bool starts_with_ci(const std::string& s, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  if (s.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

// The URL as it may appear inside a one-line reason.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) out += (c < 32 || c == 127) ? '?' : static_cast<char>(c);
  return out;
}

std::string local_user_name() {
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_name && *pw->pw_name)
    return pw->pw_name;
  for (const char* var : {"USER", "LOGNAME"})
    if (const char* v = std::getenv(var); v && *v) return v;
  return "";
}

std::string parent_of(std::string path) {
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

// One authenticated SFTP session to one remote. A failure to set it up, or the loss of the
// connection later, is kept as the answer to every following upload: retrying a remote that
// does not answer would cost the whole timeout again for each blob.
class Connection {
 public:
  explicit Connection(const RemoteTarget& target) : target_(target) { open(); }

  const RemoteTarget& target() const { return target_; }

  bool upload(const std::string& local_path, const std::string& remote_path, std::string& err) {
    if (!failure_.empty()) {
      err = failure_;
      return false;
    }
    Fd in(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!in.ok() || ::fstat(in.get(), &st) != 0) {
      err = "cannot read " + local_path + ": " + std::strerror(errno);
      return false;
    }
    if (!S_ISREG(st.st_mode)) {
      err = "cannot read " + local_path + ": not a regular file";
      return false;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    Watchdog dog(ssh_get_fd(ssh_.get()));

    // A blob's name fixes its bytes, so a regular file of the right size under that name is the
    // blob, put there by an earlier sync: one round trip instead of a transfer.
    bool stale = false;
    if (SftpAttributes a{sftp_stat(sftp_.get(), remote_path.c_str())}) {
      if (a->type == SSH_FILEXFER_TYPE_REGULAR && a->size == size) return true;
      stale = true;
    } else if (g_stalled || !ssh_is_connected(ssh_.get()) ||
               sftp_get_error(sftp_.get()) != SSH_FX_NO_SUCH_FILE) {
      return fail("cannot look up " + remote_path, err);
    }

    std::string tmp = temporary_for(remote_path);
    if (!send(in.get(), tmp, err)) {
      if (failure_.empty()) sftp_unlink(sftp_.get(), tmp.c_str());
      return false;
    }
    if (place(tmp, remote_path, stale, size)) return true;
    fail("cannot rename " + tmp + " to " + remote_path, err);
    if (failure_.empty()) sftp_unlink(sftp_.get(), tmp.c_str());
    return false;
  }

 private:
  void open() {
    std::string where = target_.host + ":" + std::to_string(target_.port);
    std::string ssh_dir = user_ssh_dir();
    if (ssh_dir.empty()) {
      failure_ = "cannot find the SSH directory: HOME is not set and the user has no passwd entry";
      return;
    }
    known_hosts_ = ssh_dir + "/known_hosts";
    ssh_.reset(ssh_new());
    if (!ssh_) {
      failure_ = "cannot create an SSH session";
      return;
    }
    // libssh would take the SSH directory from the passwd entry and read ssh_config files; the
    // directory is the one HOME names, and nothing but config.toml decides where sync goes.
    int port = target_.port;
    long timeout = kTimeoutSeconds;
    bool process_config = false;
    int verbosity = SSH_LOG_NOLOG;
    // Each write waits for its answer: without this, Nagle's algorithm holds back the end of a
    // request until the delayed acknowledgement of the previous one.
    int nodelay = 1;
    if (ssh_options_set(ssh_.get(), SSH_OPTIONS_HOST, target_.host.c_str()) != 0 ||
        ssh_options_set(ssh_.get(), SSH_OPTIONS_PORT, &port) != 0 ||
        ssh_options_set(ssh_.get(), SSH_OPTIONS_USER, target_.user.c_str()) != 0 ||
        ssh_options_set(ssh_.get(), SSH_OPTIONS_SSH_DIR, ssh_dir.c_str()) != 0 ||
        ssh_options_set(ssh_.get(), SSH_OPTIONS_KNOWNHOSTS, known_hosts_.c_str()) != 0 ||
        ssh_options_set(ssh_.get(), SSH_OPTIONS_TIMEOUT, &timeout) != 0 ||
        ssh_options_set(ssh_.get(), SSH_OPTIONS_PROCESS_CONFIG, &process_config) != 0 ||
        ssh_options_set(ssh_.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != 0 ||
        ssh_options_set(ssh_.get(), SSH_OPTIONS_NODELAY, &nodelay) != 0) {
      failure_ = "cannot set up the SSH session for " + where + ": " + ssh_get_error(ssh_.get());
      return;
    }
    if (ssh_connect(ssh_.get()) != SSH_OK) {
      failure_ = "cannot connect to " + where + ": " + ssh_get_error(ssh_.get());
      return;
    }
    Watchdog dog(ssh_get_fd(ssh_.get()));
    if (!check_host_key()) return;
    if (!authenticate()) return;
    Watchdog::pet();
    sftp_.reset(sftp_new(ssh_.get()));
    if (!sftp_ || sftp_init(sftp_.get()) != SSH_OK) {
      failure_ = g_stalled ? where + " stopped answering"
                           : "SFTP is not available on " + where + ": " + ssh_get_error(ssh_.get());
      sftp_.reset();
      return;
    }
    can_fsync_ = sftp_extension_supported(sftp_.get(), "fsync@openssh.com", "1") == 1;
  }

  // How the user would name this remote to ssh, to accept its key. ssh itself keeps known_hosts
  // in the passwd entry's home, so a HOME elsewhere needs the file named.
  std::string ssh_command() const {
    std::string cmd = "ssh ";
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_dir || known_hosts_ != std::string(pw->pw_dir) + "/.ssh/known_hosts")
      cmd += "-o UserKnownHostsFile=" + known_hosts_ + " ";
    if (target_.port != 22) cmd += "-p " + std::to_string(target_.port) + " ";
    return cmd + target_.user + "@" + target_.host;
  }

  std::string fingerprint() {
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(ssh_.get(), &raw) != SSH_OK) return "";
    SshKey key(raw);
    unsigned char* raw_hash = nullptr;
    size_t len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &raw_hash, &len) != 0)
      return "";
    KeyHash hash(raw_hash);
    SshText text(ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash.get(), len));
    return text ? std::string(text.get()) : "";
  }

  // Never accepts a key silently: the user checks it once with ssh, which records it.
  bool check_host_key() {
    std::string host = target_.port == 22
                           ? target_.host
                           : "[" + target_.host + "]:" + std::to_string(target_.port);
    std::string accept = "connect once with `" + ssh_command() + "` to check and accept it";
    std::string fp = fingerprint();
    std::string offered = fp.empty() ? "" : " (it offers " + fp + ")";
    switch (ssh_session_is_known_server(ssh_.get())) {
      case SSH_KNOWN_HOSTS_OK:
        return true;
      case SSH_KNOWN_HOSTS_CHANGED:
        failure_ = "the host key of " + host + " has changed since it was accepted into " +
                   known_hosts_ + offered +
                   "; if the change is expected, remove the old key with `" + "ssh-keygen -R '" +
                   host + "'` and " + accept;
        return false;
      case SSH_KNOWN_HOSTS_OTHER:
        failure_ = "the host key of " + host + " is of another type than the one in " +
                   known_hosts_ + offered + "; if the change is expected, " + accept;
        return false;
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        failure_ =
            "the host key of " + host + " is not in " + known_hosts_ + offered + "; " + accept;
        return false;
      default:
        failure_ = "cannot check the host key of " + host + ": " + ssh_get_error(ssh_.get());
        return false;
    }
  }

  // publickey_auto asks the agent first when SSH_AUTH_SOCK names one, then tries the default key
  // files of the SSH directory; without a passphrase, an encrypted key file is passed over.
  // Calling the agent separately before it would offer each agent key twice and run into the
  // server's limit of attempts before the key files are reached.
  bool authenticate() {
    int rc = ssh_userauth_publickey_auto(ssh_.get(), nullptr, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return true;
    std::string who = target_.user + "@" + target_.host + ":" + std::to_string(target_.port);
    if (rc == SSH_AUTH_ERROR)
      failure_ = "cannot authenticate as " + who + ": " +
                 (g_stalled ? "the server stopped answering" : ssh_get_error(ssh_.get()));
    else
      failure_ = "no key was accepted for " + who + " (tried " +
                 (std::getenv("SSH_AUTH_SOCK") ? "the SSH agent and " : "") +
                 "the id_* key files of " + user_ssh_dir() + ")";
    return false;
  }

  // Records a failed SFTP step in err; when the connection is gone, that becomes the answer to
  // every later upload too.
  bool fail(const std::string& what, std::string& err) {
    if (g_stalled || !ssh_is_connected(ssh_.get())) {
      std::string where = target_.host + ":" + std::to_string(target_.port);
      failure_ = g_stalled ? where + " stopped answering for " + std::to_string(kTimeoutSeconds) +
                                 " s; the connection was given up"
                           : "connection to " + where + " lost: " + ssh_get_error(ssh_.get());
      err = failure_;
      return false;
    }
    err = what + ": " + sftp_error_text(sftp_get_error(sftp_.get()));
    return false;
  }

  // Beside the final name, so that the rename stays within one directory, and hidden, so that a
  // listing of blobs does not show it.
  static std::string temporary_for(const std::string& remote_path) {
    std::size_t slash = remote_path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : remote_path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
    return dir + "." + name + ".kestrold-tmp." + std::to_string(::getpid());
  }

  // Writes the local file to tmp, creating the directories above it when they are missing.
  bool send(int fd, const std::string& tmp, std::string& err) {
    const int flags = O_WRONLY | O_CREAT | O_TRUNC;
    Watchdog::pet();
    SftpFile file{sftp_open(sftp_.get(), tmp.c_str(), flags, 0644)};
    if (!file && ssh_is_connected(ssh_.get()) &&
        sftp_get_error(sftp_.get()) == SSH_FX_NO_SUCH_FILE) {
      if (!make_dirs(parent_of(tmp), err)) return false;
      file.reset(sftp_open(sftp_.get(), tmp.c_str(), flags, 0644));
    }
    if (!file) return fail("cannot create " + tmp, err);
    std::string buf(kChunk, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = std::string("cannot read a local blob: ") + std::strerror(errno);
        return false;
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        Watchdog::pet();
        ssize_t w = sftp_write(file.get(), buf.data() + done, static_cast<std::size_t>(n - done));
        if (w <= 0) return fail("cannot write " + tmp, err);
        done += w;
      }
    }
    // Durable before it gets its final name, so that the name never stands for fewer bytes.
    Watchdog::pet();
    if (can_fsync_ && sftp_fsync(file.get()) != 0) return fail("cannot flush " + tmp, err);
    Watchdog::pet();
    if (sftp_close(file.release()) != SSH_NO_ERROR) return fail("cannot close " + tmp, err);
    return true;
  }

  // Renames tmp to its final name. The SFTP rename of OpenSSH refuses an existing target: one
  // that appeared meanwhile is the same blob, placed by another sync; a stale file of another
  // size is replaced.
  bool place(const std::string& tmp, const std::string& remote_path, bool stale, uint64_t size) {
    Watchdog::pet();
    if (sftp_rename(sftp_.get(), tmp.c_str(), remote_path.c_str()) == 0) return true;
    if (!ssh_is_connected(ssh_.get())) return false;
    if (SftpAttributes a{sftp_stat(sftp_.get(), remote_path.c_str())}) {
      if (a->type == SSH_FILEXFER_TYPE_REGULAR && a->size == size && !stale) {
        sftp_unlink(sftp_.get(), tmp.c_str());
        return true;
      }
      if (sftp_unlink(sftp_.get(), remote_path.c_str()) != 0) return false;
      return sftp_rename(sftp_.get(), tmp.c_str(), remote_path.c_str()) == 0;
    }
    return false;
  }

  // mkdir -p: the deepest directory first, its parents only when it has none.
  bool make_dirs(const std::string& dir, std::string& err) {
    if (dir.empty() || dir == "/" || dir == "." || made_.count(dir)) return true;
    Watchdog::pet();
    if (sftp_mkdir(sftp_.get(), dir.c_str(), 0755) == 0) {
      made_.insert(dir);
      return true;
    }
    if (!ssh_is_connected(ssh_.get())) return fail("cannot create " + dir, err);
    if (sftp_get_error(sftp_.get()) == SSH_FX_NO_SUCH_FILE) {
      if (!make_dirs(parent_of(dir), err)) return false;
      if (sftp_mkdir(sftp_.get(), dir.c_str(), 0755) == 0) {
        made_.insert(dir);
        return true;
      }
    }
    // OpenSSH answers a plain failure for a directory that exists already.
    if (SftpAttributes a{sftp_stat(sftp_.get(), dir.c_str())};
        a && a->type == SSH_FILEXFER_TYPE_DIRECTORY) {
      made_.insert(dir);
      return true;
    }
    return fail("cannot create the remote directory " + dir, err);
  }

  RemoteTarget target_;
  std::string known_hosts_;
  // Declared in this order so that the SFTP session is freed before the SSH session under it.
  SshSession ssh_;
  SftpSession sftp_;
  bool can_fsync_ = false;
  std::set<std::string> made_;
  std::string failure_;
};

bool same_target(const RemoteTarget& a, const RemoteTarget& b) {
  return a.user == b.user && a.host == b.host && a.port == b.port;
}

// The session of this run. Destroyed with the other statics when the program ends, which says
// goodbye to the server; uploader_sync closes it earlier, at the end of its loop.
std::unique_ptr<Connection>& current() {
  static std::unique_ptr<Connection> connection;
  return connection;
}

}  // namespace

std::string user_ssh_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.ssh";
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir) + "/.ssh";
  return "";
}

bool parse_remote_url(const std::string& url, const std::string& username, RemoteTarget& out,
                      std::string& err) {
  const std::string shape = "remote url \"" + printable(url) + "\" ";
  auto bad = [&](const std::string& why) {
    err = shape + why;
    return false;
  };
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
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) return bad("has an unclosed \"[\"");
    t.host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("has text after \"]\"");
      has_port = true;
      port = after.substr(1);
    }
  } else {
    std::size_t colon = rest.find(':');
    t.host = rest.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port = rest.substr(colon + 1);
      if (port.find(':') != std::string::npos)
        return bad("has more than one \":\" (write an IPv6 address in brackets)");
    }
  }
  if (t.host.empty() || t.host.find_first_of("[]@") != std::string::npos)
    return bad("names no host");
  if (has_port) {
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos || std::stoi(port) < 1 ||
        std::stoi(port) > 65535)
      return bad("has an invalid port (1 to 65535)");
    t.port = std::stoi(port);
  }
  t.user = !username.empty() ? username : !url_user.empty() ? url_user : local_user_name();
  if (t.user.empty()) return bad("names no user, and the local user name is unknown");
  out = t;
  return true;
}

bool remote_upload_wolfssh(const std::string& url, const std::string& username,
                           const std::string& local_path, const std::string& remote_path,
                           std::string& err) {
  RemoteTarget target;
  if (!parse_remote_url(url, username, target, err)) return false;
  if (remote_path.empty()) {
    err = "empty remote path";
    return false;
  }
  std::unique_ptr<Connection>& conn = current();
  if (!conn || !same_target(conn->target(), target)) {
    conn.reset();
    conn = std::make_unique<Connection>(target);
  }
  return conn->upload(local_path, remote_path, err);
}

void remote_disconnect() { current().reset(); }

}  // namespace kestrold
