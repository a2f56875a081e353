// Helpers shared by the tests: temporary directories, files, child processes, the built binary
// and its server, loopback sockets and the files of a store.
#include "test_util.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <link.h>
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

// Runs the program under test and other tools as child processes, and gives tests the files,
// sockets, servers and checks they need around them. Commands go through spawn(), which builds the
// environment and applies limits between fork and exec; run_program() collects output until it
// ends, while spawn_program() hands back a live child and its pipes. The serve, mount, sshd and
// gateway wrappers start a process, wait for a sign that it is ready, and stop it again. Remote
// tests use one TestRemote interface over either an sshd on a local directory or an S3 gateway
// reached through curl. Further helpers write history rows straight into the index and compare the
// index, spool and packs with what they should hold. Many helpers report through gtest macros, so
// a fatal failure only returns from the helper and the caller has to look for it.
extern char** environ;

namespace kestrold::testing {

// mkdtemp() replaces the X's in place, so the template has to be a writable string, and path_
// takes the name it became. An empty TMPDIR counts as unset and gives /tmp.
TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kestrold-test.XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// Works in two passes, rights first and removal second. Every call takes an error_code, since a
// destructor must not throw; what cannot be removed is left behind silently.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests make directories unreadable; give rights back so that everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory() follows links and so does permissions(), so without the symlink test a link
    // would change the rights of a directory outside the tree. The rights are added before
    // increment() descends, which is what lets the walk enter a directory that was closed.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  // The iterator yields only what lies below path_, so the top directory needs its own call.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

// Replaces the whole file and makes missing parent directories first, so callers can name a path
// in a tree that does not exist yet.
void write_file(const std::string& path, const std::string& content) {
  std::filesystem::path p(path);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed open also leaves the stream in a failed state, so this one test covers opening as
  // well as writing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that is missing or cannot be opened gives an empty string, not an error. Callers that
// read logs, pid files and /proc entries count on that. Reading to the end instead of asking for
// the size also suits /proc files, which report a size of zero.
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
    // KESTROLD_HOME is never inherited, so a test cannot reach the home of whoever runs it. With
    // home_set false the child gets none unless opt.env names one.
    if (key == "KESTROLD_HOME" || opt.env.count(key)) continue;
    if (std::find(opt.unset.begin(), opt.unset.end(), key) != opt.unset.end()) continue;
    env.push_back(kv);
  }
  if (opt.home_set) env.push_back("KESTROLD_HOME=" + opt.home);
  for (const auto& [k, v] : opt.env) env.push_back(k + "=" + v);
  return env;
}

// Forks and execs with the three descriptors as standard input, output and error. The caller keeps
// its own copies and must close them, and must reap the pid. A setup step that fails ends the
// child with 127, the same status as a failed exec.
pid_t spawn(std::string program, const std::vector<std::string>& args, const RunOptions& opt,
            int in_fd, int out_fd, int err_fd) {
  // All strings and pointer arrays are built before fork(): in a process with threads, the child
  // may only use async-signal-safe calls until exec, and allocating memory is not one.
  std::vector<std::string> env = make_env(opt);
  std::vector<char*> argv, envp;
  argv.push_back(program.data());
  // argv holds pointers into these strings, so neither this vector nor env may change once the
  // pointers are taken.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = ::fork();
  // dup2() clears close-on-exec on the new descriptor, so 0, 1 and 2 survive the exec while the
  // pipe ends opened with O_CLOEXEC vanish.
  if (pid == 0) {
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (!opt.cwd.empty() && ::chdir(opt.cwd.c_str()) != 0) ::_exit(127);
    // With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of killing the
    // process. An ignored signal stays ignored across execve.
    if (opt.file_size_limit) {
      rlimit rl{*opt.file_size_limit, *opt.file_size_limit};
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(127);
    }
    if (opt.umask) ::umask(*opt.umask);
    // Only the soft limit changes. The hard limit is read first and passed back as it was, so a
    // value above it makes setrlimit() fail and the child exit with 127.
    if (opt.open_files_limit) {
      rlimit rl{};
      if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(127);
      rl.rlim_cur = *opt.open_files_limit;
      if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(127);
    }
    // A pending alarm survives execve.
    if (opt.time_limit_seconds > 0) ::alarm(opt.time_limit_seconds);
    // The order matters: once setuid() has given up root, the groups could no longer be changed.
    // The same number serves as user and group id.
    if (opt.user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(*opt.user) != 0 || ::setuid(*opt.user) != 0))
      ::_exit(127);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

// Returns 77 when the root cannot be changed, for instance without the privilege, and otherwise
// the result of fn. The chdir is needed because chroot() leaves the working directory outside the
// new root. The 0 passed to in_child() means no time limit.
int in_chroot(const std::string& dir, const std::function<int()>& fn) {
  return in_child(0, [&] {
    if (::chroot(dir.c_str()) != 0 || ::chdir("/") != 0) return 77;
    return fn();
  });
}

int wait_exit_status(pid_t pid) { return wait_exit_status(pid, nullptr); }

// Folds exit and death by signal into one number, as a shell does: exit code 3 gives 3, and
// SIGKILL, signal 9, gives 137. A wait broken off by a signal handler is repeated. When usage is
// given it receives the resources the child used.
int wait_exit_status(pid_t pid, struct rusage* usage) {
  int st = 0;
  struct rusage ignored {};
  while (::wait4(pid, &st, 0, usage ? usage : &ignored) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

RunResult run_kestrold(const std::vector<std::string>& args, const RunOptions& opt) {
  return run_program(kestrold_bin(), args, opt);
}

// Returns once both outputs have reached end of file and the child is reaped. A background process
// that inherited an output pipe therefore holds up the return even after the program itself has
// exited. There is no time limit here; opt.time_limit_seconds sets one in the child.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opt) {
  int in[2], out[2], err[2];
  // Without close-on-exec the child would keep the write end of its own standard input and never
  // see it end.
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  // The child's ends are closed in the parent straight after the fork. While the parent held a
  // write end, reading that pipe would never report end of file.
  pid_t pid = spawn(program, args, opt, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed the input and drain both outputs together so that no pipe fills up and blocks.
  RunResult r;
  std::size_t fed = 0;
  int in_w = in[1];
  // With nothing to feed, closing at once gives the child an immediate end of input.
  if (opt.input.empty()) {
    ::close(in_w);
    in_w = -1;
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    // The set is rebuilt each round from what is still open, so a finished pipe no longer wakes
    // poll().
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_w >= 0) fds[n++] = {in_w, POLLOUT, 0};
    // An interrupted poll() leaves revents without meaning, so the round starts again.
    if (::poll(fds, n, -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      // Any event counts, hang-up and error included: the read or write that follows then reports
      // the end.
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_w) {
        ssize_t w = ::write(in_w, opt.input.data() + fed, opt.input.size() - fed);
        if (w > 0) fed += static_cast<std::size_t>(w);
        // Closing after the last byte tells the child that its input is complete. A failed write
        // closes as well, since the child no longer reads.
        if (w <= 0 || fed == opt.input.size()) {
          ::close(in_w);
          in_w = -1;
        }
        continue;
      }
      ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
      // End of file and a read error both finish that stream; the loop goes on until the other one
      // is done too.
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
  // The child may close its outputs without having taken all its input.
  if (in_w >= 0) ::close(in_w);
  ::close(out[0]);
  ::close(err[0]);
  struct rusage usage {};
  r.status = wait_exit_status(pid, &usage);
  // Linux gives ru_maxrss in kibibytes, so no conversion is needed.
  r.max_rss_kib = usage.ru_maxrss;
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

// Returns while the child still runs. The caller owns the pid, *out_fd and, if asked for, *err_fd,
// and has to reap the one and close the others. Standard input is /dev/null, and so is standard
// error when err_fd is null.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& opt, int* out_fd, int* err_fd) {
  int out[2], err[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  if (err_fd && ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  // Opened for reading and writing because it may serve as both input and error output.
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  pid_t pid = spawn(program, args, opt, devnull, out[1], err_fd ? err[1] : devnull);
  ::close(out[1]);
  if (err_fd) ::close(err[1]);
  ::close(devnull);
  *out_fd = out[0];
  if (err_fd) *err_fd = err[0];
  return pid;
}

// Runs every statement in the query in turn and returns the rows of all of them in one list. NULL
// and the empty string both come back as an empty string. Throws when a statement cannot be
// prepared or does not run to its end.
std::vector<std::vector<std::string>> sql(const std::string& db_path, const std::string& query) {
  sqlite3* db = nullptr;
  std::vector<std::vector<std::string>> rows;
  // Without SQLITE_OPEN_CREATE a wrong path is an error rather than a new, empty database.
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    // SQLite usually hands out a connection even when opening fails, and it has to be closed.
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + db_path);
  }
  // The process under test may hold a lock on the same database; wait up to ten seconds for it.
  sqlite3_busy_timeout(db, 10000);
  for (const char* next = query.c_str(); *next;) {
    sqlite3_stmt* st = nullptr;
    // prepare moves next past the statement it compiled, so \"A; B;\" takes two rounds and stops
    // at the terminating zero.
    if (sqlite3_prepare_v2(db, next, -1, &st, &next) != SQLITE_OK) {
      // The message belongs to the connection, so it is copied before the close.
      std::string msg = sqlite3_errmsg(db);
      sqlite3_close(db);
      throw std::runtime_error("bad query: " + msg);
    }
    if (!st) continue;  // white space or a comment
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        row.push_back(t ? reinterpret_cast<const char*>(t) : "");
      }
      rows.push_back(std::move(row));
    }
    // The statement goes before the connection, also on the failing path: sqlite3_close() refuses
    // a connection that still has statements.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) {
      sqlite3_close(db);
      throw std::runtime_error("query failed");
    }
  }
  sqlite3_close(db);
  return rows;
}

// Runs fn in a child and makes its result the exit status, of which only the low 8 bits survive.
// An exception becomes 2 and never unwinds into the copied test runner. _exit() skips exit
// handlers and stream buffers inherited from the parent, which would otherwise run or be written
// twice.
pid_t fork_child(const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      rc = 2;
    }
    ::_exit(rc);
  }
  return pid;
}

// The limit is an alarm set inside the child, so running out of time shows up as 128 + SIGALRM,
// that is 142, unless fn handles that signal. Zero seconds sets no alarm.
int in_child(int seconds, const std::function<int()>& fn) {
  return wait_exit_status(fork_child([&] {
    ::alarm(static_cast<unsigned>(seconds));
    return fn();
  }));
}

// SIGKILL cannot be caught, so the wait that follows is short. pid must be positive: kill() takes
// -1 to mean every process the caller may signal. Callers that may hold -1 test for it first.
void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Takes over fd and closes it on every path. It returns what came before the end or the limit,
// with nothing to tell the two apart. Waiting in slices of one second lets the deadline be checked
// while the other side is silent, so the limit can be overrun by about a second.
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

// Runs the binary as if a shared library were broken: inside a private mount namespace an empty
// file is bound over the library, so the rest of the system keeps the real one. When this cannot
// be set up, skip holds the reason; a test has to look at it before it trusts the result.
RunResult run_kestrold_without(const std::string& soname, const std::vector<std::string>& args,
                               const RunOptions& opt, std::string& skip) {
  constexpr int kBindRefused = 99;
  skip.clear();
  const std::string unshare = find_on_path("unshare");
  if (::geteuid() != 0 || unshare.empty() || find_on_path("mount").empty()) {
    skip = "needs root, unshare and mount";
    return {};
  }
  // Loading the library here is only a way to ask the dynamic linker which file the name stands
  // for.
  void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL);
  link_map* map = nullptr;
  if (!handle || ::dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || !map) {
    skip = "cannot find " + soname;
    if (handle) ::dlclose(handle);
    return {};
  }
  // The name lives in the linker's own record, which may go with dlclose(), so it is copied first.
  const std::string library = map->l_name;
  ::dlclose(handle);
  TempDir scratch;
  write_file(scratch / "empty", "");
  // After sh -c and the script, the empty file becomes $0, the library $1 and the binary $2. The
  // shift drops the library, so \"$@\" is then the binary with its own arguments, whatever
  // characters they contain.
  std::vector<std::string> argv = {
      "--mount",
      "sh",
      "-c",
      "mount --bind \"$0\" \"$1\" || exit " + std::to_string(kBindRefused) + "; shift; exec \"$@\"",
      scratch / "empty",
      library,
      kestrold_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run_program(unshare, argv, opt);
  // Two signs that the setup failed and not the program: the status reserved for a refused bind,
  // and an error text that begins with unshare's own name.
  if (r.status == kBindRefused || r.err.rfind("unshare:", 0) == 0)
    skip = "cannot bind over " + library + " in a mount namespace: " + r.err;
  return r;
}

// Returns the first executable match, or an empty string. For \"/bin:/usr/bin\" the search looks
// at positions 0 to 4 and 5 to 13, then stops because 14 is past the length of 13.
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

// The same seed gives the same bytes on every run, since the standard fixes the sequence of
// mt19937_64.
std::string random_bytes(std::size_t n, uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string s(n, '\0');
  // Only whole groups of 8 are filled, and the tail keeps its zeros: n = 20 gives 16 random bytes
  // and 4 zero bytes.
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

// Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
// getsockname(). The port stays taken for as long as the returned Fd lives. With listening false
// it is bound but accepts nothing.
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

// The socket is a temporary that closes at the end of its statement, so the port is free again on
// return and another process may take it. Callers that start a server on it therefore try more
// than once. Returns -1 on failure.
int free_port() {
  int port = -1;
  try {
    loopback_socket(false, &port);
  } catch (const std::runtime_error&) {
    return -1;
  }
  return port;
}

// Gives the first IPv4 address of this machine that is not a loopback one, or an empty string when
// there is none.
std::string local_address_off_loopback() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // An interface without an address has a null ifa_addr.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

// Returns an empty Fd when the connection fails, with the reason in *error if the caller asked for
// it; *error is left alone on success. The timeouts stay on the socket, so later sends and
// receives are bounded too.
Fd connect_to(int port, int timeout_seconds, int* error, int rcvbuf) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  timeval tv{timeout_seconds, 0};
  ::setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() too
  // The buffer size has to be set before connect(), because TCP settles its window scaling in the
  // handshake.
  if (rcvbuf > 0) ::setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // errno is saved before the socket is closed on return, which could change it.
    if (error) *error = errno;
    return Fd();
  }
  return s;
}

// Repeats short writes until all is sent. MSG_NOSIGNAL turns a closed peer into an error return
// where SIGPIPE would end the test process. A send that runs into the socket's timeout gives false
// as well.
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

// Reads until the stream ends in some way and keeps what arrived before, so a test can tell a
// clean close from a reset or a timeout. A timeout is only possible on a socket that has one set,
// as connect_to() does.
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
    // A return of 0 is the peer's orderly close and leaves errno without meaning, so it is tested
    // first.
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

// Returns the raw answer, head included. The request does not ask the server to close, so with a
// server that keeps the connection open this returns only when the receive timeout passes.
// Failures come back as text in angle brackets, which shows up in a failed comparison.
std::string http_get(int port, const std::string& path, int timeout_seconds) {
  Fd s = connect_to(port, timeout_seconds);
  if (!s.ok()) return "<connect failed>";
  if (!send_all(s.get(), get_request(path))) return "<send failed>";
  return receive_all(s.get()).data;
}

std::string http_response(int status, const std::string& type, const std::string& body) {
  // at() throws for a status that is not listed, so a new status needs its reason added here.
  const std::map<int, std::string> reasons = {
      {200, " OK"}, {403, " Forbidden"}, {404, " Not Found"}, {421, " Misdirected Request"}};
  return "HTTP/1.1 " + std::to_string(status) + reasons.at(status) + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

// Splits an answer at the first blank line and joins chunked bodies. Without a blank line
// everything is head. A chunked body that breaks off keeps the chunks read so far and is not
// marked complete; an unchunked one never sets complete here.
HttpAnswer parse_answer(const std::string& answer) {
  HttpAnswer a;
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos) {
    a.head = answer;
    return a;
  }
  // The blank line stays with the head. The head has to be stored before answer_header() can look
  // for Transfer-Encoding in it.
  a.head = answer.substr(0, end + 4);
  const std::string rest = answer.substr(end + 4);
  a.chunked = answer_header(a, "Transfer-Encoding") == "chunked";
  if (!a.chunked) {
    a.body = rest;
    return a;
  }
  // Take \"4\r\nwxyz\r\n0\r\n\r\n\": the size line ends at 1, the data begins at 3, and the next
  // chunk at 3 + 4 + 2 = 9. There the size is 0, and exactly one line end must remain from 12 on.
  for (std::size_t at = 0;;) {
    const std::size_t line = rest.find("\r\n", at);
    if (line == std::string::npos) return a;
    std::size_t size = 0;
    try {
      // Sizes are hexadecimal. stoul() stops at the first character that is no digit, so a chunk
      // extension after the size is ignored, and it throws when there is no digit at all.
      size = std::stoul(rest.substr(at, line - at), nullptr, 16);
    } catch (const std::exception&) {
      return a;
    }
    at = line + 2;
    if (size == 0) {
      // Trailers or bytes beyond the final line end leave complete false.
      a.complete = rest.compare(at, std::string::npos, "\r\n") == 0;
      return a;
    }
    if (rest.size() < at + size + 2 || rest.compare(at + size, 2, "\r\n") != 0) return a;
    a.body += rest.substr(at, size);
    at += size + 2;
  }
}

// Returns the value of the first header with this name, or an empty string. The name must match in
// case, and a colon and one space must follow it.
std::string answer_header(const HttpAnswer& a, const std::string& name) {
  for (const std::string& line : lines_of(a.head)) {
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos && line.compare(0, colon, name) == 0) {
      std::string value = line.substr(colon + 2);
      // lines_of() splits at the line feed only, so the carriage return is still there.
      if (!value.empty() && value.back() == '\r') value.pop_back();
      return value;
    }
  }
  return "";
}

// Built by http_response() so that Content-Length follows the text. This runs during static
// initialisation, which works because that function keeps its table of reasons as a local
// variable.
const std::string kMisdirectedAnswer =
    http_response(421, "application/json",
                  "{\"error\":\"misdirected request: the Host is not a name of this server (see "
                  "names in [server])\"}");
const std::string kCrossOriginAnswer =
    http_response(403, "application/json", "{\"error\":\"a request from another origin\"}");

// Reads one byte at a time so that nothing after the line feed is taken from the descriptor and a
// later reader finds it. The line feed is part of the result; a result without one means end of
// file, an error or the time limit.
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

// Writes a config with a free port, starts the server and waits for its first line. Silence is
// taken as a lost race for the port and tried again, up to five times; any other text fails at
// once. On success pid, port and the descriptors belong to this object until stop().
void ServeProcess::start(const RunOptions& opt, const std::vector<std::string>& args,
                         const std::string& more_config) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    ASSERT_GT(port, 0);
    write_config(opt.home, server_config(port) + more_config);
    pid = spawn_program(program.empty() ? kestrold_bin() : program, args, opt, &out_fd,
                        keep_err ? &err_fd : nullptr);
    std::string line = read_line(out_fd, std::chrono::seconds(30));
    if (line == "serve 127.0.0.1:" + std::to_string(port) + "\n") return;
    // Stopped before the assertion, so neither a retry nor a failure leaves a child or an open
    // descriptor.
    stop();
    ASSERT_TRUE(line.empty()) << "unexpected first line: " << line;
  }
  FAIL() << "serve did not start";
}

// Also reaps the child if it has ended, and its exit status is then lost: a later stop_with()
// returns -1.
bool ServeProcess::alive() {
  if (pid <= 0) return false;
  if (::waitpid(pid, nullptr, WNOHANG) == 0) return true;
  pid = -1;  // reaped: never signal that number again
  return false;
}

// Sends sig and gives the server until limit to end by itself. Returns its exit status, or 128
// plus the signal that ended it; -1 means it was not running or outlasted the limit and was
// killed.
int ServeProcess::stop_with(int sig, std::chrono::seconds limit) {
  int status = -1;
  if (pid > 0) {
    ::kill(pid, sig);
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until;) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Kills the process if it is still there, and in either case closes the pipes.
  stop();
  return status;
}

// Can be called any number of times, since each member is set to -1 once it is released.
void ServeProcess::stop() {
  if (pid > 0) {
    kill_and_reap(pid);
    pid = -1;
  }
  if (out_fd >= 0) ::close(out_fd);
  out_fd = -1;
  if (err_fd >= 0) ::close(err_fd);
  err_fd = -1;
}

std::string fuse_unavailable() {
  if (::access("/dev/fuse", R_OK | W_OK) != 0)
    return "/dev/fuse is missing or cannot be opened: no FUSE here";
  if (find_on_path("fusermount3").empty()) return "fusermount3 is not on PATH (package fuse3)";
  return "";
}

// Looks dir up in the kernel's mount table, which lists resolved paths, so links in dir are
// resolved before comparing.
bool is_mounted(const std::string& dir) {
  std::error_code ec;
  const std::string at = std::filesystem::weakly_canonical(dir, ec).string();
  for (const std::string& line : lines_of(read_file("/proc/self/mounts"))) {
    // The mount point is the second field. In \"tmpfs /mnt/x tmpfs rw\" the first space is at 5,
    // so the field starts at 6 and runs for 6 characters to the space at 12.
    const std::size_t a = line.find(' ') + 1;
    if (line.substr(a, line.find(' ', a) - a) == at) return true;
  }
  return false;
}

// Ready means the exact line with the directory, within a minute. On anything else stop() runs
// before the failure is reported, because it is what fills err_ for the message.
void MountProcess::start(const RunOptions& opt, const std::string& at) {
  dir = at;
  pid = spawn_kestrold({"mount", at}, opt, &out_fd_, &err_fd_);
  const std::string line = read_line(out_fd_, std::chrono::seconds(60));
  if (line == "mount " + at + "\n") return;
  stop(SIGKILL);
  FAIL() << "mount did not start: " << line << err_;
}

// Waits without a limit, so sig must be one that ends the process. Returns its status, or -1 when
// there was none.
int MountProcess::stop(int sig) {
  int status = -1;
  if (pid > 0) {
    ::kill(pid, sig);
    status = wait_exit_status(pid);
    pid = -1;
  }
  // Read after the process is reaped, so that its last messages are included. read_until_closed()
  // closes the descriptor itself.
  if (err_fd_ >= 0) err_ = read_until_closed(err_fd_, std::chrono::seconds(5));
  err_fd_ = -1;
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
  // A killed FUSE server can leave its mount behind, and each access to it then fails. The lazy
  // unmount detaches it even while something still uses it.
  if (!dir.empty() && is_mounted(dir)) {
    RunOptions o;
    o.home_set = false;
    run_program(find_on_path("fusermount3"), {"-u", "-z", dir}, o);
  }
  return status;
}

std::string MountProcess::err() { return err_; }

// Takes a snapshot that can be compared with a later one. Directories are left out, a symbolic
// link is recorded with its target as content, and other special files have empty content.
std::map<std::string, FileState> files_below(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, FileState> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    // is_directory() follows links, so without the second test a link to a directory would be left
    // out.
    if (e.is_directory() && !e.is_symlink()) continue;
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0)
      throw std::runtime_error("cannot stat " + e.path().string());
    FileState f;
    // Keeps the permission bits with setuid, setgid and sticky, and drops the file type.
    f.mode = st.st_mode & 07777;
    f.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    f.regular = S_ISREG(st.st_mode);
    f.content = f.regular ? read_file(e.path().string())
                          : (S_ISLNK(st.st_mode) ? fs::read_symlink(e.path()).string() : "");
    // lexically: fs::relative would follow a link to its target and name the target instead.
    out[e.path().lexically_relative(dir).string()] = std::move(f);
  }
  return out;
}

// Sets the access time along with the modification time, and for a symbolic link changes the link
// itself. 1'500'000'000 becomes 1 second and 500'000'000 nanoseconds.
void set_mtime_ns(const std::string& path, int64_t ns) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the times of " + path);
}

// Splits at line feeds without keeping them. \"a\n\nb\" gives \"a\", an empty line and \"b\"; a
// line feed at the end adds no empty line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  if (at < text.size()) out.push_back(text.substr(at));
  return out;
}

// Sorts everything in a spool by whether its name and content agree, then reads the packed
// contents too. Digests that read back correctly from either place land in one set, whole, so a
// content held in both counts once.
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
    // A blob lies in a directory named after the first two digits of its digest. One in the wrong
    // place is noted here and still checked for its content below.
    if (e.path().parent_path().filename() != name.substr(0, 2))
      a.misplaced.push_back(e.path().string());
    std::string content;
    // The name is the SHA-256 of the content, so hashing again reveals a file that was cut short
    // or changed.
    if (read_regular_file(e.path().string(), UINT64_MAX, content).ok() &&
        sha256_hex(content) == name)
      a.whole.insert(name);
    else
      a.torn.push_back(e.path().string());
  }
  // Packed contents read back through the store and the index beside it.
  const fs::path data = fs::path(spool).parent_path();
  std::error_code ec;
  // A store without packs sets ec, and the loop does not run.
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
    // The store gets a bare pointer, so the locator has to outlive it. Being declared earlier, it
    // is destroyed later.
    store.locate_with(locator.get());
    std::vector<std::string> packed;
    EXPECT_OK(db_packed_contents(db, packed));
    for (const std::string& d : packed) {
      BlobReader reader;
      Status s = store.open_packed(d, reader);
      // The callback ignores the data; reading to the end is what brings any error to light.
      if (s.ok()) s = reader.each([](std::string_view) { return Status::Ok(); });
      if (s.ok())
        a.whole.insert(d);
      else
        a.torn_packed.push_back(d);
    }
  } catch (const std::exception& e) {
    // Records a failure without throwing, so the caller still gets the findings collected so far.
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

ScopedTimeZone::ScopedTimeZone(const std::string& tz) {
  // Copied before setenv(), which may invalidate the pointer from getenv(). The zone belongs to
  // the whole process, so other threads see the change too.
  if (const char* was = std::getenv("TZ")) before_ = was;
  ::setenv("TZ", tz.c_str(), 1);
  ::tzset();
}

// A TZ that was unset is unset again, since an empty value would not mean the same to the C
// library.
ScopedTimeZone::~ScopedTimeZone() {
  if (before_)
    ::setenv("TZ", before_->c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

int64_t moment(const std::string& text) {
  int64_t out = 0;
  EXPECT_TRUE(parse_when(text, 0, out)) << text << " is not a moment";
  return out;
}

// Opens the transaction in which record(), remove() and scan() do their work, so commit() has to
// come last.
TimedHistory::TimedHistory(Db& db, Store* store) : db_(db), store_(store), txn_(db), writer_(db) {
  EXPECT_OK(txn_.status());
}

// Adds one version of path as if a monitor had seen it at when, in seconds; all file times follow
// from it. With a null store_ only the index gets an entry and no content is stored.
int64_t TimedHistory::record(const std::string& path, const std::string& content, int64_t when) {
  const std::string digest = sha256_hex(content);
  if (store_) store_->put(digest, content);
  FileMeta meta;
  meta.known = true;
  meta.mode = 0644;
  meta.mtime_ns = when * kNanosPerSecond;
  meta.ctime_ns = meta.mtime_ns;
  meta.seen_ns = meta.mtime_ns;
  int64_t id = 0;
  EXPECT_OK(writer_.add(path, digest, content.size(), when, "monitor", meta, id));
  // Replaces the id of an earlier version, so remove() can name the latest one.
  present_[path] = id;
  return id;
}

// Removes path itself and every present name below it, with one row for each, as when a directory
// disappears. A path that is not present adds no row.
void TimedHistory::remove(const std::string& path, int64_t when) {
  const std::string below = tree_prefix(path);
  for (auto it = present_.begin(); it != present_.end();) {
    if (it->first != path && it->first.rfind(below, 0) != 0) {
      ++it;
      continue;
    }
    EXPECT_OK(db_.run("INSERT INTO removals(path,at,after_id,scan) VALUES('" +
                      db_safe_string(it->first) + "'," + std::to_string(when) + "," +
                      std::to_string(it->second) + ",NULL);"));
    it = present_.erase(it);
  }
}

// Adds a finished scan that ended at when and began one second earlier. The file count comes from
// the names still present below root.
void TimedHistory::scan(const std::string& root, int64_t when) {
  int64_t files = 0;
  for (const auto& [path, id] : present_) files += path.rfind(tree_prefix(root), 0) == 0;
  const int64_t ns = when * kNanosPerSecond;
  EXPECT_OK(
      db_.run("INSERT INTO scans(root,started_ns,ended_ns,files,bytes,removed,finished) "
              "VALUES('" +
              db_safe_string(root) + "'," + std::to_string(ns - kNanosPerSecond) + "," +
              std::to_string(ns) + "," + std::to_string(files) + ",0,0,1);"));
}

void TimedHistory::commit() { EXPECT_OK(txn_.commit()); }

// Builds a history of 730 days ending at end. The same seed and scale give the same history,
// because every choice comes from one generator in a fixed order; one more pick() anywhere changes
// all that follows.
void two_years_of_history(TimedHistory& h, const std::string& root, int64_t end, uint64_t seed,
                          int scale) {
  std::mt19937_64 rng(seed);
  auto pick = [&](int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); };
  const int64_t day = kSecondsPerDay;
  const int64_t start = end - 730 * day;
  const int files = 24 * scale;
  auto name = [&](int64_t f) {
    // Spreads the files evenly over three places: f0 is in docs, f1 in src, f2 directly in root,
    // f3 in docs again.
    return root + "/" +
           (f % 3 == 0   ? "docs/"
            : f % 3 == 1 ? "src/"
                         : "") +
           "f" + std::to_string(f) + ".txt";
  };
  int64_t edits = 0;
  for (int64_t f = 0; f < files; ++f) h.record(name(f), "first " + std::to_string(f), start);
  h.scan(root, start + 60);
  // With these tests day 21 is kept and days 22 to 27 are skipped, and days 60 to 89 and 210 to
  // 239 are skipped whole. A skipped day has no scan either.
  for (int64_t d = 1; d < 730; ++d) {
    // Quiet stretches: most of every seventh week, and the whole of every fifth month.
    if ((d / 7) % 7 == 3 && d % 7 != 0) continue;
    if ((d / 30) % 5 == 2) continue;
    if (pick(3) == 0) continue;
    const int64_t morning = start + d * day + 8 * 3600;
    // With scale 1 a day has 1 to 4 bursts; with scale 10 it has 1, 11, 21 or 31. Their times are
    // drawn independently, so the order of ids within a day need not be the order of time.
    const int bursts = 1 + static_cast<int>(pick(4)) * scale;
    for (int b = 0; b < bursts; ++b) {
      const int64_t at = morning + pick(12 * 3600);
      const int64_t f = pick(files);
      // One burst in 20 removes a file. Another one in 20 removes all of docs, but only on days
      // such as 45 and 135; on other days it edits like the rest.
      const int what = static_cast<int>(pick(20));
      if (what == 0) {
        h.remove(name(f), at);
      } else if (what == 1 && d % 90 == 45) {
        h.remove(root + "/docs", at);
      } else {
        // A few edits within the hour, as an editor saving again and again.
        for (int e = 0, n = 1 + static_cast<int>(pick(3)); e < n; ++e)
          h.record(name(f), "edit " + std::to_string(++edits), at + e * 600);
      }
    }
    // Bursts start within 12 hours of morning and last 20 minutes at most, so a scan at 14 hours
    // comes after all edits of its day.
    h.scan(root, morning + 14 * 3600);
  }
}

// Compares the running totals kept in the index with totals counted afresh, first while some
// versions may still wait to be counted, then again after db_count_deferred() has dealt with them.
// It changes the index by doing so.
void expect_counts_exact(const std::string& index) {
  auto one = [&](const std::string& query) { return sql(index, query)[0][0]; };
  EXPECT_EQ(one("SELECT n FROM counts WHERE name='versions';"),
            one("SELECT COUNT(*) FROM versions;"));
  EXPECT_EQ(one("SELECT n FROM counts WHERE name='blobs';"), one("SELECT COUNT(*) FROM blobs;"));
  const std::string refcounts = "SELECT digest,n FROM refcounts ORDER BY digest;";
  // Versions whose id lies in a range of uncounted are not in refcounts yet, so the fresh count
  // leaves them out.
  EXPECT_EQ(sql(index, refcounts),
            sql(index,
                "SELECT digest,COUNT(*) FROM versions v WHERE digest IS NOT NULL AND NOT EXISTS "
                "(SELECT 1 FROM uncounted u WHERE v.id BETWEEN u.first AND u.last) GROUP BY digest "
                "ORDER BY digest;"));
  {
    // The block closes this connection before sql() opens its own for the checks below.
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
  // The inner IS NOT NULL is essential: NOT IN against a list that contains NULL is never true,
  // and the expected list would always be empty.
  EXPECT_EQ(sql(index, "SELECT digest FROM unreferenced ORDER BY digest;"),
            sql(index,
                "SELECT digest FROM blobs WHERE digest NOT IN (SELECT digest FROM versions WHERE "
                "digest IS NOT NULL) ORDER BY digest;"));
}

// ---------------------------------------------------------------- disks

Tmpfs::Tmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
  // Mounting needs privileges that a test run may lack, so a failure is kept in error_ instead of
  // thrown, and the test can decide to skip.
  std::filesystem::create_directories(dir);
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0)
    mounted_ = true;
  else
    error_ = std::strerror(errno);
}

Tmpfs::~Tmpfs() {
  // Tries a plain unmount first. If something still uses the mount, it is detached lazily, so that
  // the directory is free for removal.
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

// Fills the disk by writing until there is no room, then cuts the file back, which leaves at least
// left bytes free.
void Tmpfs::fill(std::size_t left) {
  Fd fd(::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.ok()) << std::strerror(errno);
  std::string chunk(1 << 16, 'x');
  off_t size = 0;
  ssize_t w;
  while ((w = ::write(fd.get(), chunk.data(), chunk.size())) > 0) size += w;
  // Any other error would mean that writing stopped for a reason other than a full disk.
  ASSERT_EQ(errno, ENOSPC);
  // Space is given back in whole pages, so the kept size is rounded down to a multiple of 4096.
  // With 1048576 written and left = 10000, 1036288 bytes stay and 12288 become free. If left
  // exceeds what was written, nothing is kept.
  off_t keep = std::max<off_t>(0, size - static_cast<off_t>(left)) / 4096 * 4096;
  ASSERT_EQ(::ftruncate(fd.get(), keep), 0);
}

void Tmpfs::free_all() { std::filesystem::remove(filler()); }

// Follows the spool layout that audit_spool() checks: a digest beginning with ab lies in the
// directory ab under its full name.
std::string blob_path(const std::string& home, const std::string& content) {
  const std::string d = sha256_hex(content);
  return home + "/data/spool/" + d.substr(0, 2) + "/" + d;
}

void write_blob(const std::string& home, const std::string& content) {
  std::filesystem::create_directories(
      std::filesystem::path(blob_path(home, content)).parent_path());
  write_file(blob_path(home, content), content);
}

// Builds a home around a stored index. home must not exist yet, as mkdir() would fail on it.
void home_from_fixture(const std::string& home, const std::string& fixture,
                       const std::vector<std::string>& contents) {
  // The empty entry creates home itself; parents come before their children because mkdir() makes
  // one level at a time.
  for (const char* sub : {"", "/config", "/data", "/data/spool"})
    ASSERT_EQ(::mkdir((home + sub).c_str(), 0700), 0);
  // copy_file() carries over the fixture's permissions, so the mode is set explicitly afterwards.
  std::filesystem::copy_file(source_dir() + "/tests/fixtures/" + fixture,
                             home + "/data/index.sqlite");
  ::chmod((home + "/data/index.sqlite").c_str(), 0600);
  for (const std::string& content : contents) write_blob(home, content);
}

// Kills the command at ever later moments, 1, 2, 4 ms and so on, to interrupt it at different
// stages. It ends once two runs have finished before their kill, or after the run with 32768 ms.
// The output is not read while the command runs, so it should fit in a pipe.
void kill_at_growing_delays(const RunOptions& opt, const std::vector<std::string>& args,
                            const std::function<void()>& after_each) {
  constexpr int kLastDelayMs = 60'000;
  int finished = 0;
  for (int delay_ms = 1; finished < 2 && delay_ms < kLastDelayMs; delay_ms *= 2) {
    SCOPED_TRACE(args[0] + " killed after " + std::to_string(delay_ms) + " ms");
    int out = -1;
    const pid_t pid = spawn_kestrold(args, opt, &out);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    // A run that has already ended is reaped by this very call; the others are killed and reaped.
    if (::waitpid(pid, nullptr, WNOHANG) == pid)
      ++finished;
    else
      kill_and_reap(pid);
    ::close(out);
    after_each();
    // A fatal failure in after_each only returns from that function, so it is checked here to stop
    // the series.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

std::vector<std::string> pack_files(const std::string& home) {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator d(home + "/data/packs", ec), end; !ec && d != end;
       d.increment(ec))
    out.push_back(d->path().string());
  // Directory order is arbitrary; sorting lets two listings be compared. A home without packs
  // gives an empty list.
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------- remotes

bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it is tried at least once, and once more after
  // the last sleep.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs a tool from PATH with its input and output on /dev/null. Returns its exit status, 127 if it
// could not be run, or -1 if a signal ended it. The arguments are taken by value because execvp()
// wants writable pointers.
int run_tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Writes the private key to path and the public one beside it with .pub added. path must be new:
// ssh-keygen asks before it overwrites, and run_tool() gives it no input to answer with.
void make_key(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(
      run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kestrold-test", "-f", path}),
      0);
}

// Keeps the first two fields, type and key, and drops the comment at the end, which known_hosts
// has no need of.
std::string public_key(const std::string& pub_path) {
  std::istringstream in(read_file(pub_path));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

// Takes one snapshot of parent links from /proc and walks down from root, which is not in the
// result. A process whose parent has died belongs to another parent by then and is not found.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file("/proc/" + name + "/stat");
    // The command name stands in parentheses and may itself contain spaces and parentheses, so the
    // fields are counted from the last closing one. In \"12 (a) b) S 7\" that leaves \"S 7\", the
    // state and the parent.
    std::size_t close = stat.rfind(')');
    // The process may have ended since the directory was listed; its stat then reads as empty.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    children.emplace(ppid, static_cast<pid_t>(std::stol(name)));
  }
  std::vector<pid_t> out, todo{root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

namespace {
// sshd starts itself again for its connections and insists on being called by an absolute path.
constexpr const char* kSshd = "/usr/sbin/sshd";
}  // namespace

SshServer::SshServer(const std::string& authorized_pub) {
  // sshd refuses to start without its privilege separation directory.
  std::error_code ec;
  std::filesystem::create_directories("/run/sshd", ec);
  make_key(dir_ / "host_key");
  write_file(dir_ / "authorized_keys", read_file(authorized_pub));
  // The keys are made once, while each attempt picks a new port.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start();
}

std::string SshServer::log() const { return read_file(dir_ / "sshd.log"); }

// known_hosts puts the address in brackets when a port follows it.
std::string SshServer::known_hosts_line() const {
  return "[127.0.0.1]:" + std::to_string(port_) + " " + public_key(dir_ / "host_key.pub") + "\n";
}

void SshServer::signal_all(int sig) {
  if (pid_ < 0) return;
  // Collected before the first signal: once sshd dies, its children get another parent and could
  // no longer be found through it.
  std::vector<pid_t> below = descendants(pid_);
  ::kill(pid_, sig);
  for (pid_t p : below) ::kill(p, sig);
}

// Only sshd itself is a child of this process and can be reaped here. Setting pid_ to -1 turns
// later calls into no-ops.
void SshServer::kill_all() {
  if (pid_ < 0) return;
  signal_all(SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// Starts sshd on a port that was free a moment ago; pid_ stays -1 when it did not come up
// (another test may have taken the port in between).
void SshServer::start() {
  port_ = free_port();
  // A pid file left by an earlier attempt would pass for a server that already listens.
  std::filesystem::remove(dir_ / "sshd.pid");
  // The line feeds sit inside the file names because / binds before +, so each path is built first
  // and then joined. StrictModes is off because sshd would otherwise check owner and mode of the
  // directories above the key file.
  write_file(dir_ / "sshd_config",
             "ListenAddress 127.0.0.1\n"
             "HostKey " +
                 dir_ / "host_key\n" + "PidFile " + dir_ / "sshd.pid\n" + "AuthorizedKeysFile " +
                 dir_ / "authorized_keys\n" +
                 "UsePAM no\nStrictModes no\nPasswordAuthentication no\n"
                 "KbdInteractiveAuthentication no\nLogLevel VERBOSE\n"
                 "Subsystem sftp internal-sftp\n");
  std::string log = dir_ / "sshd.log", cfg = dir_ / "sshd_config", port = std::to_string(port_);
  pid_t pid = ::fork();
  // With -D sshd stays in the foreground, so the forked pid is the server itself, and -e sends its
  // log to standard error, here the log file. Appending keeps the output of earlier attempts.
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(err, 2);
    ::execl(kSshd, kSshd, "-D", "-e", "-f", cfg.c_str(), "-p", port.c_str(), nullptr);
    ::_exit(127);
  }
  // The pid file is written once sshd listens.
  bool up = wait_until(
      [&] {
        // Exit counts as an answer too, so a server that fails at once does not cost the full ten
        // seconds.
        return ::waitpid(pid, nullptr, WNOHANG) == pid ||
               std::filesystem::exists(dir_ / "sshd.pid");
      },
      std::chrono::seconds(10));
  // The wait also ends when sshd has exited, so both the process and its file must be there.
  if (up && ::kill(pid, 0) == 0 && std::filesystem::exists(dir_ / "sshd.pid")) {
    pid_ = pid;
    return;
  }
  kill_and_reap(pid);
}

namespace {

std::string gateway_script() { return source_dir() + "/scripts/s3-gateway"; }

// Root on a machine with the packages can run a gateway: there, one that does not start is a
// fault, not a reason to skip.
bool gateway_expected() { return ::geteuid() == 0 && ::access("/usr/bin/radosgw", X_OK) == 0; }

// Returns the text of the first such element at or after from, and moves from past its closing
// tag, or to npos when there is none. Of the XML escapes only &amp; is decoded.
std::string xml_text(const std::string& doc, const std::string& tag, std::size_t& from) {
  const std::string open = "<" + tag + ">", close = "</" + tag + ">";
  std::size_t b = doc.find(open, from);
  if (b == std::string::npos) {
    from = std::string::npos;
    return "";
  }
  b += open.size();
  std::size_t e = doc.find(close, b);
  from = e == std::string::npos ? std::string::npos : e + close.size();
  std::string v = doc.substr(b, e == std::string::npos ? std::string::npos : e - b);
  // Searching on from at + 1 skips the ampersand just written, so text is decoded once: &amp;amp;
  // becomes &amp; and stays so.
  for (std::size_t at = v.find("&amp;"); at != std::string::npos; at = v.find("&amp;", at + 1))
    v.replace(at, 5, "&");
  return v;
}

}  // namespace

// Reads words of the form key=value from the gateway's endpoint file. Returns false and leaves out
// untouched unless all four values are there; a missing file reads as empty and ends the same way.
bool read_endpoint(const std::string& state_dir, ObjectStoreEndpoint& out) {
  std::istringstream line(read_file(state_dir + "/endpoint"));
  std::string word;
  ObjectStoreEndpoint e;
  e.state_dir = state_dir;
  while (line >> word) {
    std::size_t eq = word.find('=');
    if (eq == std::string::npos) continue;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    // Only the part after the scheme is kept, since curl() and config() put their own scheme in
    // front.
    if (key == "endpoint") e.address = value.substr(value.find("://") + 3);
    if (key == "access_key") e.access_key = value;
    if (key == "secret_key") e.secret_key = value;
    if (key == "bucket") e.bucket = value;
  }
  if (e.address.empty() || e.access_key.empty() || e.secret_key.empty() || e.bucket.empty())
    return false;
  out = e;
  return true;
}

// Lets the script start a gateway with its state in this object's directory. A failure does not
// throw: error_ holds the script's output and log, and an empty error_ means the endpoint can be
// used.
ObjectStoreGateway::ObjectStoreGateway() {
  const std::string state = dir_ / "gateway";
  RunOptions o;
  o.home_set = false;
  o.time_limit_seconds = 240;
  RunResult r = run_program("/bin/bash", {gateway_script(), "start", state}, o);
  if (r.status == 0 && read_endpoint(state, endpoint_)) return;
  error_ = "the object-store gateway did not start (status " + std::to_string(r.status) +
           "): " + r.err + read_file(dir_ / "gateway.failed.log");
}

ObjectStoreGateway::~ObjectStoreGateway() {
  signal(SIGCONT);  // a stopped gateway would wait out the stop's grace time
  RunOptions o;
  o.home_set = false;
  o.time_limit_seconds = 60;
  run_program("/bin/bash", {gateway_script(), "stop", dir_ / "gateway"}, o);
}

void ObjectStoreGateway::signal(int sig) {
  std::string pid = read_file(dir_ / "gateway/rgw.pid");
  // A missing or half-written pid file must not reach stol().
  if (pid.empty() || pid.find_first_not_of("0123456789\n") != std::string::npos) return;
  pid_t p = static_cast<pid_t>(std::stol(pid));
  // The number may by now belong to another process, so it is signalled only if its command line
  // mentions this object's directory.
  if (read_file("/proc/" + std::to_string(p) + "/cmdline").find(dir_.path()) != std::string::npos)
    ::kill(p, sig);
}

void ObjectStoreGateway::resume() {
  signal(SIGCONT);
  RunOptions o;
  o.home_set = false;
  o.time_limit_seconds = 60;
  RunResult r = run_program("/bin/bash", {gateway_script(), "revive", dir_ / "gateway"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
}

// Returns a gateway that outlives the calling test, or null with the reason in *why. With
// KESTROLD_TEST_S3_DIR set it is the suite's gateway, otherwise one that this process starts on
// first use and stops at exit. Both outcomes are remembered, so a failed start is not repeated by
// each test. The caller does not own the result.
const ObjectStoreEndpoint* shared_gateway(std::string* why) {
  // Test support only: one gateway for the whole test process, as a suite-wide environment.
  static std::unique_ptr<ObjectStoreGateway> own;
  static ObjectStoreEndpoint fixture;
  static std::string fixture_error;
  static bool looked = false;
  if (const char* dir = std::getenv("KESTROLD_TEST_S3_DIR"); dir && *dir) {
    if (!looked) {
      looked = true;
      if (!read_endpoint(dir, fixture))
        fixture_error = std::string("the suite's object-store gateway is not running (") + dir +
                        "/endpoint is missing; see " + dir + ".failed.log)";
    }
    if (!fixture_error.empty()) {
      *why = fixture_error;
      return nullptr;
    }
    return &fixture;
  }
  if (!own) own = std::make_unique<ObjectStoreGateway>();
  if (!own->error().empty()) {
    *why = own->error();
    return nullptr;
  }
  return &own->endpoint();
}

BucketView::BucketView(const ObjectStoreEndpoint& e, const std::string& bucket)
    : e_(e), bucket_(bucket.empty() ? e.bucket : bucket) {}

// Sends one signed request to the bucket and returns curl's result. HTTP errors do not change
// curl's exit status here, so callers that care ask for the code with -w.
RunResult BucketView::curl(const std::string& method, const std::string& path_and_query,
                           const std::vector<std::string>& more) const {
  std::vector<std::string> args = {"-sS",
                                   "-X",
                                   method,
                                   "--aws-sigv4",
                                   "aws:amz:us-east-1:s3",
                                   "--user",
                                   e_.access_key + ":" + e_.secret_key};
  bool has_sha = false;
  // A caller that uploads passes the hash of its own body; this keeps the header from being sent
  // twice.
  for (const std::string& m : more) has_sha |= m.rfind("x-amz-content-sha256:", 0) == 0;
  if (!has_sha) {
    args.push_back("-H");
    args.push_back("x-amz-content-sha256: " + sha256_hex(""));
  }
  args.insert(args.end(), more.begin(), more.end());
  args.push_back("http://" + e_.address + "/" + bucket_ + path_and_query);
  RunOptions o;
  o.home_set = false;
  o.time_limit_seconds = 60;
  return run_program("/usr/bin/curl", args, o);
}

// Returns the size of each object under prefix by key. The server answers in pages, so the request
// is repeated with the token from the last page until no more are announced.
std::map<std::string, uint64_t> BucketView::list(const std::string& prefix) const {
  std::map<std::string, uint64_t> out;
  std::string token;
  for (;;) {
    std::string q = "?";
    // The parameters stand in alphabetical order, the order that signature version 4 uses for the
    // canonical query.
    if (!token.empty()) q += "continuation-token=" + percent_encode(token) + "&";
    q += "list-type=2&prefix=" + percent_encode(prefix);
    RunResult r = curl("GET", q, {});
    EXPECT_EQ(r.status, 0) << r.err;
    std::size_t at = 0;
    while (at != std::string::npos) {
      std::size_t c = r.out.find("<Contents>", at);
      if (c == std::string::npos) break;
      std::size_t from = c;
      std::string key = xml_text(r.out, "Key", from);
      // Starts again from the entry's beginning, so the size is found whether it comes before or
      // after the key.
      from = c;
      std::string size = xml_text(r.out, "Size", from);
      out[key] = size.empty() ? 0 : std::stoull(size);
      at = r.out.find("</Contents>", c);
    }
    std::size_t from = 0;
    if (xml_text(r.out, "IsTruncated", from) != "true") return out;
    from = 0;
    token = xml_text(r.out, "NextContinuationToken", from);
    // Without a token the same page would be asked for again without end.
    if (token.empty()) return out;
  }
}

// The body goes to a file and only the code to standard output, which is why r.out can be compared
// as a whole. bytes is unchanged when the result is false.
bool BucketView::get(const std::string& key, std::string& bytes) const {
  TempDir t;
  RunResult r = curl("GET", "/" + key, {"-o", t / "body", "-w", "%{http_code}"});
  if (r.out != "200") return false;
  bytes = read_file(t / "body");
  return true;
}

void BucketView::put(const std::string& key, const std::string& bytes) const {
  TempDir t;
  write_file(t / "body", bytes);
  put_file(key, t / "body");
}

// The hash is part of what gets signed, so the file is read once to hash it before curl reads it
// again to send it.
void BucketView::put_file(const std::string& key, const std::string& path) const {
  std::string digest;
  uint64_t size = 0;
  EXPECT_TRUE(hash_file(path, digest, size).ok()) << path;
  RunResult r = curl("PUT", "/" + key,
                     {"-T", path, "-H", "x-amz-content-sha256: " + digest, "-w", "%{http_code}"});
  // The answer's body may come before the code on standard output, so only the last three
  // characters are compared. The size test keeps substr() within a shorter text.
  EXPECT_EQ(r.out.substr(r.out.size() >= 3 ? r.out.size() - 3 : 0), "200") << r.out << r.err;
}

void BucketView::remove(const std::string& key) const {
  RunResult r = curl("DELETE", "/" + key, {"-w", "%{http_code}"});
  // S3 answers a delete with 204, and does so for a key that does not exist as well.
  EXPECT_EQ(r.out.substr(r.out.size() >= 3 ? r.out.size() - 3 : 0), "204") << r.out << r.err;
}

bool BucketView::create() const {
  RunResult r = curl("PUT", "", {"-w", "%{http_code}"});
  return r.out.size() >= 3 && r.out.substr(r.out.size() - 3) == "200";
}

// Counts the gateway's log entries for this method on keys that begin with prefix. Requests are
// counted as logged, whatever their outcome.
int BucketView::logged(const std::string& method, const std::string& prefix) const {
  std::string log = read_file(e_.state_dir + "/log/client.rgw.a.log");
  const std::string word = "\"" + method + " /" + bucket_ + "/" + prefix;
  int n = 0;
  for (std::size_t at = log.find(word); at != std::string::npos; at = log.find(word, at + 1)) ++n;
  return n;
}

std::ostream& operator<<(std::ostream& os, RemoteKind kind) { return os << remote_kind_name(kind); }

std::string remote_kind_name(RemoteKind kind) {
  return kind == RemoteKind::kSftp ? "Sftp" : "ObjectStore";
}

std::string TestRemote::local_copy(const std::string& name, const TempDir& dir) const {
  std::string path = dir / ("copy-" + name);
  write_file(path, read(name));
  return path;
}

namespace {

// A remote whose far side is a directory on this machine. The program reaches it through sshd,
// while the test reads and changes the same files directly.
class SftpRemote : public TestRemote {
 public:
  explicit SftpRemote(const std::string& client_home) : client_home_(client_home) {
    // Without sshd server_ stays null, and unusable() reports a reason to skip. An sshd that is
    // installed but does not start is reported without skip, so it counts as a failure.
    if (::access(kSshd, X_OK) != 0) return;
    make_key(key_path());
    server_ = std::make_unique<SshServer>(key_path() + ".pub");
    if (server_->running())
      write_file(client_home_ + "/.ssh/known_hosts", server_->known_hosts_line());
  }
  std::string unusable(bool* skip) const override {
    *skip = !server_;
    if (!server_) return std::string(kSshd) + " is not installed";
    return server_->running() ? "" : "sshd did not start: " + server_->log();
  }
  std::string config(const std::string& username) const override {
    return "[remote]\nurl = \"sftp://127.0.0.1:" + std::to_string(server_->port()) +
           "\"\nusername = \"" + username + "\"\nbase_path = \"" + base() + "/\"\n";
  }
  void prepare(RunOptions& o) const override {
    o.env["HOME"] = client_home_;
    // Keeps the client from using keys held by the agent of whoever runs the tests.
    o.unset.push_back("SSH_AUTH_SOCK");
  }
  std::string shown_base() const override { return base(); }
  // Looks at the base directory only, not below it, and leaves out the index. A base that does not
  // exist yet gives an empty result.
  std::map<std::string, std::string> files() const override {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(base(), ec))
      if (e.path().filename() != kIndex) out[e.path().filename()] = read_file(e.path());
    return out;
  }
  // Lists bare file names from the whole tree, so files moved away are included, under their away.
  // names.
  std::vector<std::string> everything() const override {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.path()))
      if (!e.is_directory()) out.push_back(e.path().filename());
    return out;
  }
  bool exists(const std::string& name) const override {
    return std::filesystem::exists(base() + "/" + name);
  }
  std::string read(const std::string& name) const override {
    return read_file(base() + "/" + name);
  }
  void write(const std::string& name, const std::string& bytes) const override {
    write_file(base() + "/" + name, bytes);
  }
  void write_from(const std::string& name, const std::string& path) const override {
    std::filesystem::copy_file(path, base() + "/" + name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  void remove(const std::string& name) const override {
    std::filesystem::remove(base() + "/" + name);
  }
  void move_away(const std::string& name) const override {
    std::filesystem::rename(base() + "/" + name, root_ / ("away." + name));
  }
  void move_back(const std::string& name) const override {
    std::filesystem::rename(root_ / ("away." + name), base() + "/" + name);
  }
  void signal(int sig) override { server_->signal_all(sig); }
  void kill_all() override {
    if (server_) server_->kill_all();
  }
  void resume() override { server_->signal_all(SIGCONT); }
  // Mounts a small disk over the base directory, which hides whatever was there, so call it before
  // anything is uploaded.
  bool limit_space(uint64_t bytes, std::string* why) override {
    std::filesystem::create_directories(base());
    disk_ = std::make_unique<Tmpfs>(base(), std::to_string(bytes));
    if (!disk_->mounted()) *why = "cannot mount a tmpfs here: " + disk_->error();
    return disk_->mounted();
  }
  // -1 stands for no count, as opposed to a count of zero.
  int uploads_logged() const override { return -1; }
  int reads_logged() const override { return -1; }
  SshServer* ssh() override { return server_.get(); }

 private:
  std::string key_path() const { return client_home_ + "/.ssh/id_ed25519"; }
  std::string base() const { return root_ / "a/b"; }
  std::string client_home_;
  TempDir root_;
  std::unique_ptr<SshServer> server_;
  // Declared after root_ and so destroyed before it: the disk is unmounted before the directory
  // below it is removed.
  std::unique_ptr<Tmpfs> disk_;
};

// A remote in an S3 bucket, on a gateway of its own or on the shared one. If there is no endpoint,
// view_ stays null, so unusable() has to be asked before the other methods are used.
class ObjectStoreRemote : public TestRemote {
 public:
  ObjectStoreRemote(const std::string& client_home, bool own_server) : client_home_(client_home) {
    if (own_server) {
      own_ = std::make_unique<ObjectStoreGateway>();
      if (own_->error().empty()) endpoint_ = &own_->endpoint();
      why_ = own_->error();
    } else {
      endpoint_ = shared_gateway(&why_);
    }
    // Tests on the shared gateway use one bucket; a random first part of the key keeps their
    // objects apart.
    root_ = "t" + random_hex(8);
    if (endpoint_) {
      view_ = std::make_unique<BucketView>(*endpoint_);
      bucket_ = endpoint_->bucket;
    }
  }
  std::string unusable(bool* skip) const override {
    *skip = !endpoint_ && !gateway_expected();
    return endpoint_ ? "" : why_;
  }
  std::string config(const std::string&) const override {
    return "[remote]\nurl = \"s3+http://" + endpoint_->address + "/" + bucket_ + "/" + base() +
           "\"\n";
  }
  void prepare(RunOptions& o) const override {
    o.env["HOME"] = client_home_;
    o.env["AWS_ACCESS_KEY_ID"] = endpoint_->access_key;
    o.env["AWS_SECRET_ACCESS_KEY"] = endpoint_->secret_key;
  }
  std::string shown_base() const override { return base(); }
  std::map<std::string, std::string> files() const override {
    std::map<std::string, std::string> out;
    const std::string dir = base() + "/";
    for (const auto& [key, size] : view_->list(dir)) {
      std::string name = key.substr(dir.size());
      // The listing covers all keys below the prefix, so deeper ones are dropped to match what a
      // single directory would show.
      if (name.find('/') != std::string::npos || name == kIndex) continue;
      std::string bytes;
      if (view_->get(key, bytes)) out[name] = bytes;
    }
    return out;
  }
  std::vector<std::string> everything() const override {
    std::vector<std::string> out;
    for (const auto& [key, size] : view_->list(root_ + "/"))
      out.push_back(key.substr(key.rfind('/') + 1));
    return out;
  }
  bool exists(const std::string& name) const override {
    // The listing matches by prefix: a search for pack1 also returns pack12, so the exact key is
    // looked up in the result.
    return view_->list(base() + "/" + name).count(base() + "/" + name) > 0;
  }
  std::string read(const std::string& name) const override {
    std::string bytes;
    view_->get(base() + "/" + name, bytes);
    return bytes;
  }
  void write(const std::string& name, const std::string& bytes) const override {
    view_->put(base() + "/" + name, bytes);
  }
  void write_from(const std::string& name, const std::string& path) const override {
    view_->put_file(base() + "/" + name, path);
  }
  void remove(const std::string& name) const override { view_->remove(base() + "/" + name); }
  // S3 has no rename, so the object is copied to a key outside the base and then deleted.
  void move_away(const std::string& name) const override {
    view_->put(root_ + "/away/" + name, read(name));
    remove(name);
  }
  void move_back(const std::string& name) const override {
    std::string bytes;
    view_->get(root_ + "/away/" + name, bytes);
    write(name, bytes);
    view_->remove(root_ + "/away/" + name);
  }
  void signal(int sig) override {
    // Only a gateway of its own is signalled; stopping the shared one would disturb other tests.
    if (own_) own_->signal(sig);
  }
  void kill_all() override { own_.reset(); }
  // Creates a new bucket and sets a quota on it, so the shared bucket keeps its room. The object
  // switches to the new bucket only after every step has worked. config() names the bucket in use,
  // so ask for it after this call.
  bool limit_space(uint64_t bytes, std::string* why) override {
    const std::string bucket = "kestrold-full-" + random_hex(6);
    auto view = std::make_unique<BucketView>(*endpoint_, bucket);
    if (!view->create()) {
      *why = "cannot create the bucket " + bucket;
      return false;
    }
    RunOptions o;
    o.home_set = false;
    // Points the admin tool at the configuration of this gateway instead of the system's default
    // one.
    o.env["CEPH_ARGS"] = "-c " + endpoint_->state_dir + "/ceph.conf";
    o.time_limit_seconds = 60;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"quota", "set", "--quota-scope=bucket", "--bucket=" + bucket,
                                   "--max-size=" + std::to_string(bytes)},
          std::vector<std::string>{"quota", "enable", "--quota-scope=bucket",
                                   "--bucket=" + bucket}}) {
      RunResult r = run_program("/usr/bin/radosgw-admin", args, o);
      if (r.status != 0) {
        *why = "radosgw-admin " + args[0] + " " + args[1] + " failed: " + r.err;
        return false;
      }
    }
    bucket_ = bucket;
    view_ = std::move(view);
    return true;
  }
  void resume() override {
    if (own_) own_->resume();
  }
  int uploads_logged() const override { return view_->logged("PUT", base() + "/"); }
  int reads_logged() const override { return view_->logged("GET", base() + "/"); }
  const ObjectStoreEndpoint* store() const override { return endpoint_; }

 private:
  std::string base() const { return root_ + "/a/b"; }
  std::string client_home_;
  std::unique_ptr<ObjectStoreGateway> own_;
  const ObjectStoreEndpoint* endpoint_ = nullptr;
  std::string why_;
  std::string root_, bucket_;
  std::unique_ptr<BucketView> view_;
};

}  // namespace

std::unique_ptr<TestRemote> make_test_remote(RemoteKind kind, const std::string& client_home,
                                             bool own_server) {
  // own_server has no effect for SFTP, where each remote starts its own sshd anyway.
  if (kind == RemoteKind::kSftp) return std::make_unique<SftpRemote>(client_home);
  return std::make_unique<ObjectStoreRemote>(client_home, own_server);
}

}  // namespace kestrold::testing
