// Helpers shared by the tests: temporary directories, files, child processes, the built binary
// and its server, loopback sockets and the files of a store.
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace kestrold::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrold-test.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make directories unreadable; give rights back so that everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string kestrold_bin() { return KESTROLD_BIN; }
std::string source_dir() { return KESTROLD_SOURCE_DIR; }

namespace {

std::vector<std::string> make_env(const RunOptions& opt) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (key == "KESTROLD_HOME" || opt.env.count(key)) continue;
    if (std::find(opt.unset.begin(), opt.unset.end(), key) != opt.unset.end()) continue;
    env.push_back(kv);
  }
  if (opt.home_set) env.push_back("KESTROLD_HOME=" + opt.home);
  for (const auto& [k, v] : opt.env) env.push_back(k + "=" + v);
  return env;
}

pid_t spawn(std::string program, const std::vector<std::string>& args, const RunOptions& opt,
            int in_fd, int out_fd, int err_fd) {
  std::vector<std::string> env = make_env(opt);
  std::vector<char*> argv, envp;
  argv.push_back(program.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(127);
    if (opt.file_size_limit) {
      rlimit rl{*opt.file_size_limit, *opt.file_size_limit};
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(127);
    }
    if (opt.umask) ::umask(*opt.umask);
    if (opt.open_files_limit) {
      rlimit rl{};
      if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(127);
      rl.rlim_cur = *opt.open_files_limit;
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(127);
    }
    // A pending alarm survives execve.
    if (opt.time_limit_seconds > 0) ::alarm(opt.time_limit_seconds);
    if (opt.user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*opt.user) != 0 || ::setuid(*opt.user) != 0))
      ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

int wait_exit_status(pid_t pid) {
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

RunResult run_kestrold(const std::vector<std::string>& args, const RunOptions& opt) {
  return run_program(kestrold_bin(), args, opt);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opt) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(program, args, opt, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed the input and drain both outputs together so that no pipe fills up and blocks.
  RunResult r;
  std::size_t fed = 0;
  int in_w = in[1];
  if (opt.input.empty()) {
    ::close(in_w);
    in_w = -1;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_w >= 0) fds[n++] = {in_w, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w) {
        ssize_t w = ::write(in_w, opt.input.data() + fed, opt.input.size() - fed);
        if (w > 0) fed += static_cast<std::size_t>(w);
        if (w <= 0 || fed == opt.input.size()) {
          ::close(in_w);
          in_w = -1;
        }
        continue;
      }
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        if (fds[i].fd == out[0])
          out_open = false;
        else
          err_open = false;
        continue;
      }
      (fds[i].fd == out[0] ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
    }
  }
  if (in_w >= 0) ::close(in_w);
  ::close(out[0]);
  ::close(err[0]);
  r.status = wait_exit_status(pid);
  return r;
}

RunResult run(const std::string& home, const std::vector<std::string>& args) {
  RunOptions opt;
  opt.home = home;
  return run_kestrold(args, opt);
}

pid_t spawn_kestrold(const std::vector<std::string>& args, const RunOptions& opt, int* out_fd,
                     int* err_fd) {
  return spawn_program(kestrold_bin(), args, opt, out_fd, err_fd);
}

pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& opt, int* out_fd, int* err_fd) {
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  if (err_fd && ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = spawn(program, args, opt, devnull, out[1], err_fd ? err[1] : devnull);
  ::close(out[1]);
  if (err_fd) ::close(err[1]);
  ::close(devnull);
  *out_fd = out[0];
  if (err_fd) *err_fd = err[0];
  return pid;
}

std::vector<std::vector<std::string>> sql(const std::string& db_path, const std::string& query) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_path);
  }
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    std::string msg = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error("bad query: " + msg);
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      row.push_back(t ? reinterpret_cast<const char*>(t) : "");
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) throw std::runtime_error("query failed");
  return rows;
}

int in_child(int seconds, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(static_cast<unsigned>(seconds));
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      rc = 2;
    }
    ::_exit(rc);
  }
  return wait_exit_status(pid);
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  char buf[4096];
  for (auto deadline = std::chrono::steady_clock::now() + limit;
       std::chrono::steady_clock::now() < deadline;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;  // on a terminal: EIO once the child has closed it
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string find_on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return "";
}

std::string random_bytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

void write_config(const std::string& home, const std::string& text) {
  write_file(home + "/config/config.toml", text);
}

std::string server_config(int port) {
  return "[server]\nhost = \"127.0.0.1\"\nport = " + std::to_string(port) + "\n";
}

Fd loopback_socket(bool listening, int* port) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (listening && ::listen(s.get(), 8) != 0) ||
      ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("cannot bind a loopback socket");
  *port = ntohs(a.sin_port);
  return s;
}

int free_port() {
  int port = -1;
  try {
    loopback_socket(false, &port);
  } catch (const std::runtime_error&) {
    return -1;
  }
  return port;
}

std::string percent_encode(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string local_address_off_loopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

Fd connect_to(int port, int timeout_seconds, int* error, int rcvbuf) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{timeout_seconds, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() too
  if (rcvbuf > 0) ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (error) *error = errno;
    return Fd();
  }
  return s;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    ssize_t w = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    sent += static_cast<std::size_t>(w);
  }
  return true;
}

Received receive_all(int fd) {
  Received r;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      r.data.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    r.end = n == 0                                      ? StreamEnd::kEof
            : errno == ECONNRESET                       ? StreamEnd::kReset
            : (errno == EAGAIN || errno == EWOULDBLOCK) ? StreamEnd::kTimeout
                                                        : StreamEnd::kOther;
    return r;
  }
}

std::string get_request(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

std::string http_get(int port, const std::string& path, int timeout_seconds) {
  Fd s = connect_to(port, timeout_seconds);
  if (!s.ok()) return "<connect failed>";
  if (!send_all(s.get(), get_request(path))) return "<send failed>";
  return receive_all(s.get()).data;
}

std::string http_response(int status, const std::string& type, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
         "\r\nContent-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

void ServeProcess::start(const RunOptions& opt, const std::vector<std::string>& args,
                         const std::string& more_config) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    ASSERT_GT(port, 0);
    write_config(opt.home, server_config(port) + more_config);
    pid = spawn_kestrold(args, opt, &out_fd);
    std::string line = read_line(out_fd, std::chrono::seconds(30));
    if (line == "serve 127.0.0.1:" + std::to_string(port) + "\n") return;
    stop();
    ASSERT_TRUE(line.empty()) << "unexpected first line: " << line;
  }
  FAIL() << "serve did not start";
}

bool ServeProcess::alive() {
  if (pid <= 0) return false;
  if (::waitpid(pid, nullptr, WNOHANG) == 0) return true;
  pid = -1;  // reaped: never signal that number again
  return false;
}

void ServeProcess::stop() {
  if (pid > 0) {
    kill_and_reap(pid);
    pid = -1;
  }
  if (out_fd >= 0) ::close(out_fd);
  out_fd = -1;
}

std::map<std::string, FileState> files_below(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, FileState> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_directory() && !e.is_symlink()) continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0)
      throw std::runtime_error("cannot stat " + e.path().string());
    FileState f;
    f.mode = st.st_mode & 07777;
    f.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.regular = S_ISREG(st.st_mode);
    f.content = f.regular ? read_file(e.path().string())
                          : (S_ISLNK(st.st_mode) ? fs::read_symlink(e.path()).string() : "");
    out[fs::relative(e.path(), dir).string()] = std::move(f);
  }
  return out;
}

void set_mtime_ns(const std::string& path, int64_t ns) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the times of " + path);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

SpoolAudit audit_spool(const std::string& spool) {
  namespace fs = std::filesystem;
  SpoolAudit a;
  for (auto& e : fs::recursive_directory_iterator(spool)) {
    if (e.is_directory()) continue;
    std::string name = e.path().filename().string();
    if (name.rfind(kTmpPrefix, 0) == 0) {
      ++a.temporaries;
      continue;
    }
    if (name.rfind(kWriterPrefix, 0) == 0) {
      ++a.writers;
      continue;
    }
    if (!is_digest(name)) {
      a.strays.push_back(e.path().string());
      continue;
    }
    if (e.path().parent_path().filename() != name.substr(0, 2))
      a.misplaced.push_back(e.path().string());
    std::string content;
    if (read_regular_file(e.path().string(), UINT64_MAX, content).ok() &&
        sha256_hex(content) == name)
      a.whole.insert(name);
    else
      a.torn.push_back(e.path().string());
  }
  // Packed contents read back through the store and the index beside it.
  const fs::path data = fs::path(spool).parent_path();
  std::error_code ec;
  for (fs::directory_iterator d(data / "packs", ec), end; !ec && d != end; d.increment(ec))
    if (d->path().filename().string().rfind(kTmpPrefix, 0) == 0) {
      ++a.temporaries;
      ++a.pack_temporaries;
    }
  if (!fs::exists(data / "packs") || !fs::exists(data / "index.sqlite")) return a;
  try {
    Db db((data / "index.sqlite").string());
    std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
    Store store(spool);
    store.locate_with(locator.get());
    std::vector<std::string> packed;
    EXPECT_OK(db_packed_contents(db, packed));
    for (const std::string& d : packed) {
      BlobReader reader;
      Status s = store.open_packed(d, reader);
      if (s.ok()) s = reader.each([](std::string_view) { return Status::Ok(); });
      if (s.ok())
        a.whole.insert(d);
      else
        a.torn_packed.push_back(d);
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "cannot read the packs: " << e.what();
  }
  return a;
}

// ---------------------------------------------------------------- index

std::vector<WalkOutcome> walk_roots(Db& db, Store& store, const Config& cfg,
                                    const std::vector<std::string>& roots,
                                    const WalkOptions& options) {
  std::vector<WalkOutcome> outcomes;
  EXPECT_OK(monitor_roots(db, store, cfg, roots, outcomes, {}, options));
  return outcomes;
}

std::vector<RecordedFile> tree_of(Db& db, const std::string& dir, int64_t when) {
  std::vector<RecordedFile> files;
  EXPECT_OK(tree_at(db, dir, when, files));
  return files;
}

void expect_counts_exact(const std::string& index) {
  auto one = [&](const std::string& query) { return sql(index, query)[0][0]; };
  EXPECT_EQ(one("SELECT n FROM counts WHERE name='versions';"),
            one("SELECT COUNT(*) FROM versions;"));
  EXPECT_EQ(one("SELECT n FROM counts WHERE name='blobs';"), one("SELECT COUNT(*) FROM blobs;"));
  const std::string refcounts = "SELECT digest,n FROM refcounts ORDER BY digest;";
  EXPECT_EQ(sql(index, refcounts),
            sql(index,
                "SELECT digest,COUNT(*) FROM versions v WHERE digest IS NOT NULL AND NOT EXISTS "
                "(SELECT 1 FROM uncounted u WHERE v.id BETWEEN u.first AND u.last) GROUP BY digest "
                "ORDER BY digest;"));
  {
    Db db(index);
    WriteTxn txn(db);
    ASSERT_TRUE(txn.ok());
    ASSERT_OK(db_count_deferred(db));
    ASSERT_OK(txn.commit());
  }
  EXPECT_EQ(one("SELECT COUNT(*) FROM uncounted;"), "0");
  EXPECT_EQ(sql(index, refcounts),
            sql(index,
                "SELECT digest,COUNT(*) FROM versions WHERE digest IS NOT NULL GROUP BY digest "
                "ORDER BY digest;"));
  EXPECT_EQ(sql(index, "SELECT digest FROM unreferenced ORDER BY digest;"),
            sql(index,
                "SELECT digest FROM blobs WHERE digest NOT IN (SELECT digest FROM versions WHERE "
                "digest IS NOT NULL) ORDER BY digest;"));
}

// ---------------------------------------------------------------- disks

Tmpfs::Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
  std::filesystem::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
    mounted_ = true;
  else
    error_ = std::strerror(errno);
}

Tmpfs::~Tmpfs() {
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

void Tmpfs::fill(std::size_t left) {
  Fd fd(::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.ok()) << std::strerror(errno);
  std::string chunk(1 << 16, 'x');
  off_t size = 0;
  ssize_t w;
  while ((w = ::write(fd.get(), chunk.data(), chunk.size())) > 0) size += w;
  ASSERT_EQ(errno, ENOSPC);
  off_t keep = std::max<off_t>(0, size - static_cast<off_t>(left)) / 4096 * 4096;
  ASSERT_EQ(::ftruncate(fd.get(), keep), 0);
}

void Tmpfs::free_all() { std::filesystem::remove(filler()); }

std::string blob_path(const std::string& home, const std::string& content) {
  const std::string d = sha256_hex(content);
  return home + "/data/spool/" + d.substr(0, 2) + "/" + d;
}

void write_blob(const std::string& home, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(blob_path(home, content)).parent_path());
  write_file(blob_path(home, content), content);
}

void home_from_fixture(const std::string& home, const std::string& fixture,
                       const std::vector<std::string>& contents) {
  for (const char* sub : {"", "/config", "/data", "/data/spool"})
    ASSERT_EQ(::mkdir((home + sub).c_str(), 0700), 0);
  std::filesystem::copy_file(source_dir() + "/tests/fixtures/" + fixture,
                             home + "/data/index.sqlite");
  ::chmod((home + "/data/index.sqlite").c_str(), 0600);
  for (const std::string& content : contents) write_blob(home, content);
}

void kill_at_growing_delays(const RunOptions& opt, const std::vector<std::string>& args,
                            const std::function<void()>& after_each) {
  constexpr int kLastDelayMs = 60'000;
  int finished = 0;
  for (int delay_ms = 1; finished < 2 && delay_ms < kLastDelayMs; delay_ms *= 2) {
    SCOPED_TRACE(args[0] + " killed after " + std::to_string(delay_ms) + " ms");
    int out = -1;
    const pid_t pid = spawn_kestrold(args, opt, &out);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    if (::waitpid(pid, nullptr, WNOHANG) == pid)
      ++finished;
    else
      kill_and_reap(pid);
    ::close(out);
    after_each();
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::vector<std::string> pack_files(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator d(home + "/data/packs", ec), end; !ec && d != end;
       d.increment(ec))
    out.push_back(d->path().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kestrold::testing
