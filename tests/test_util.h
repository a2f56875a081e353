// Helpers shared by the tests: temporary directories, files, child processes, the built binary
// and its server, loopback sockets and the files of a store.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrold.h"

namespace kestrold::testing {

// A Status as an assertion's result, its message shown when it failed.
inline ::testing::AssertionResult IsOk(const Status& s) {
  if (s.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << s.message();
}
#define ASSERT_OK(expr) ASSERT_TRUE(::kestrold::testing::IsOk(expr))
#define EXPECT_OK(expr) EXPECT_TRUE(::kestrold::testing::IsOk(expr))

// The usage text: its two first lines as they always were, then the line of newer commands.
inline const std::string kUsage =
    "kestrold 0.1.0\nusage: serve|add <dir>|roots|remove <dir>|snapshot <p>|history <p>|show "
    "<digest>|stats|status|ingest <path>|gc|purge|diff a b|restore digest dst|sync|token\n"
    "also: ls <dir> [<when>]|checkout <dir> <when> <dst>|scans [<dir>]|recover|verify "
    "[remote]|watch|pack\n";

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes (creating parent directories) or reads a whole file.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string home;  // KESTROLD_HOME; unset when empty and !home_set
  bool home_set = true;
  std::string cwd;                         // working directory, the caller's when empty
  std::map<std::string, std::string> env;  // further variables
  std::vector<std::string> unset;          // variables removed from the child's environment
  std::string input;                       // standard input
  // RLIMIT_FSIZE of the child, with SIGXFSZ ignored so that a write past it fails with EFBIG.
  std::optional<rlim_t> file_size_limit;
  std::optional<mode_t> umask;  // the child's umask, the caller's when unset
  // Soft RLIMIT_NOFILE of the child: how many descriptors it may hold.
  std::optional<rlim_t> open_files_limit;
  // SIGALRM ends the child after this many seconds (0: no limit), so that a run expected to
  // stop but serving instead fails the test rather than hanging it.
  unsigned time_limit_seconds = 0;
  // The child runs as this user (and its group of the same number), as root cannot be refused
  // a read.
  std::optional<uid_t> user;
};

// Runs the built kestrold binary with the given arguments and waits for it.
RunResult run_kestrold(const std::vector<std::string>& args, const RunOptions& opt);
// The same for another program, given by its path (execve does not search PATH: see
// find_on_path). KESTROLD_HOME is set or removed as for kestrold.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opt);
// Shorthand: run with KESTROLD_HOME set to home.
RunResult run(const std::string& home, const std::vector<std::string>& args);

// Starts the binary without waiting; its standard output is readable from *out_fd, and its
// standard error from *err_fd when one is asked for (it goes to /dev/null otherwise).
pid_t spawn_kestrold(const std::vector<std::string>& args, const RunOptions& opt, int* out_fd,
                     int* err_fd = nullptr);
// The same for another program, given by its path.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& opt, int* out_fd, int* err_fd = nullptr);

// Runs one query on an SQLite file with a separate connection; rows of column texts in order.
std::vector<std::vector<std::string>> sql(const std::string& db_path, const std::string& query);

std::string kestrold_bin();
std::string source_dir();

// ---------------------------------------------------------------- processes

// Runs fn in a forked child that SIGALRM ends after `seconds` (0: no limit), keeping anything
// that might block, crash or exhaust a limit out of the test runner. Returns fn's result as the
// child's exit status, 2 when fn threw, or 128 plus the signal that ended the child.
int in_child(int seconds, const std::function<int()>& fn);

// Reaps pid; its exit status, or 128 plus the signal that ended it. Retries on EINTR so that a
// signal arriving meanwhile cannot lose the status.
int wait_exit_status(pid_t pid);

// SIGKILL and reap, so that a test leaves neither a process nor a zombie behind.
void kill_and_reap(pid_t pid);

// Everything read from fd until it closes or fails, or until `limit` has passed; fd is closed.
// The limit turns a child that never closes its end into a failed test instead of a hung one.
std::string read_until_closed(int fd, std::chrono::milliseconds limit);

// The path of an executable `program` in a directory of PATH, or empty: optional tools are
// looked for there before a test that needs one runs.
std::string find_on_path(const std::string& program);

// n bytes that nothing compresses, the same for the same seed so that a failure can be replayed.
std::string random_bytes(std::size_t n, uint64_t seed);

// ---------------------------------------------------------------- configuration

// Writes text as the whole config.toml of home; the binary reads an existing file as it is.
void write_config(const std::string& home, const std::string& text);

// The [server] section that puts serve on 127.0.0.1:port.
std::string server_config(int port);

// ---------------------------------------------------------------- loopback sockets

// A loopback TCP socket bound to a port the kernel chose, listening when asked; the port goes
// to *port. Throws when no such socket can be had.
Fd loopback_socket(bool listening, int* port);

// A port nobody listens on right now, or -1. Something else may take it before it is used, so
// whoever starts a server on it retries on another.
int free_port();

// The bytes of a path the way the dashboard sends it as a parameter: every byte outside
// A-Z a-z 0-9 - _ . ~ as %XX.
std::string percent_encode(const std::string& s);

// An IPv4 address of this machine off loopback, or empty: what a test binds to for a client the
// server must not take for a local one.
std::string local_address_off_loopback();

// A client connected to 127.0.0.1:port, or an invalid Fd with the reason in *error. Every call on
// it (connect() included) is bounded by timeout_seconds, so that a server that stops answering
// fails the test instead of hanging it. A receive buffer set before connecting bounds the window
// the client offers.
Fd connect_to(int port, int timeout_seconds = 30, int* error = nullptr, int rcvbuf = 0);

// False when the peer stopped taking bytes (reset, closed, or the send timeout passed); a reset
// peer fails a check instead of ending the runner with SIGPIPE.
bool send_all(int fd, const std::string& data);

enum class StreamEnd { kEof, kReset, kTimeout, kOther };

struct Received {
  std::string data;
  StreamEnd end = StreamEnd::kOther;
};

// Everything the peer sends, and how the stream ended.
Received receive_all(int fd);

// The GET a well-behaved client sends for path.
std::string get_request(const std::string& path);

// One GET on its own connection, every step bounded by timeout_seconds (by default longer than
// the index's busy timeout, which a request may wait out): the whole answer up to the server's
// close, or "<connect failed>" / "<send failed>".
std::string http_get(int port, const std::string& path, int timeout_seconds = 30);

// The exact bytes serve answers with: status line, type, length and close, then the body. Tests
// compare whole answers with it, so that a wrong header fails as surely as a wrong body.
std::string http_response(int status, const std::string& type, const std::string& body);

// What fd gives up to and with its first line feed, or less when it closes or `limit` passes.
std::string read_line(int fd, std::chrono::milliseconds limit);

// `kestrold serve` on a free loopback port. It is killed and reaped at the latest when the object
// goes, so that no failed assertion leaves a server behind.
class ServeProcess {
 public:
  ServeProcess() = default;
  ~ServeProcess() { stop(); }
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  // Writes a config.toml for a free port (then more_config) into opt.home, runs args with opt
  // and waits, bounded, for the "serve 127.0.0.1:PORT" line. A server whose port was taken in
  // between exits silently and another port is tried; anything else is a fatal failure.
  void start(const RunOptions& opt, const std::vector<std::string>& args = {"serve"},
             const std::string& more_config = "");
  bool alive();
  void stop();

  int port = -1;
  pid_t pid = -1;
  int out_fd = -1;  // the server's standard output, after its first line
};

// ---------------------------------------------------------------- disks

// A small tmpfs for one test, unmounted (lazily when something still holds it) however the test
// ends. Mounting needs root; mounted() says whether it worked.
class Tmpfs {
 public:
  Tmpfs(const std::string& dir, const std::string& size);
  ~Tmpfs();
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  std::string operator/(const std::string& name) const { return dir_ + "/" + name; }

  // Takes every free byte with a filler file, then gives `left` bytes back.
  void fill(std::size_t left);
  void free_all();

 private:
  std::string filler() const { return dir_ + "/filler"; }
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// ---------------------------------------------------------------- trees

// What a tree holds at one entry that is not a directory, as a checkout must give it back.
struct FileState {
  std::string content;  // the bytes of a regular file, the target of a link
  mode_t mode = 0;      // permission bits with set-id and sticky bits
  int64_t mtime_ns = 0;
  bool regular = true;
  bool operator==(const FileState&) const = default;
};
// Every entry below dir that is not a directory, by its path relative to dir; links are not
// followed.
std::map<std::string, FileState> files_below(const std::string& dir);
// Sets a file's modification time (and access time) to the nanosecond.
void set_mtime_ns(const std::string& path, int64_t ns);
// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// ---------------------------------------------------------------- index

// monitor_roots and tree_at with their results as values; a failure fails the test.
std::vector<WalkOutcome> walk_roots(Db& db, Store& store, const Config& cfg,
                                    const std::vector<std::string>& roots,
                                    const WalkOptions& options = {});
std::vector<RecordedFile> tree_of(Db& db, const std::string& dir, int64_t when);

// Every figure the index keeps against what counting its rows gives: the counts of rows, and the
// reference counts of the rows counted so far (a walk leaves those of unchanged files to the next
// collection). Then counts what was left, as a collection does, and checks that the reference
// counts and the unreferenced blobs are exactly those of all rows.
void expect_counts_exact(const std::string& index);

// ---------------------------------------------------------------- store

// The prefix of the names writers give files before renaming them into place.
constexpr const char* kTmpPrefix = ".kestrold-tmp.";
// The prefix of the lock files live writers hold beside the fan-out directories.
constexpr const char* kWriterPrefix = ".kestrold-writer.";

// One look at every file below a store's root. Tests that kill, race or starve writers all
// check the same promise with it: whatever lies under a blob's name is that blob, whole.
struct SpoolAudit {
  int temporaries = 0;              // files under a writer's temporary name
  int writers = 0;                  // writers' lock files
  std::vector<std::string> strays;  // paths of files under a name that is no digest
  // Paths of files under a digest's name but not in the fan-out directory of that digest; they
  // count as torn or whole all the same.
  std::vector<std::string> misplaced;
  std::vector<std::string> torn;  // paths of files whose bytes do not hash to their name
  std::set<std::string> whole;    // the names of files holding exactly their digest's bytes
  // Of the packs beside the spool: their temporaries (also counted in temporaries), and the
  // packed contents that do not read back whole. Those that do are in whole.
  int pack_temporaries = 0;
  std::vector<std::string> torn_packed;
};
SpoolAudit audit_spool(const std::string& spool);

// A store that finds packed contents through the locator given, as every command's does.
struct LocatedStore : Store {
  LocatedStore(const std::string& root, ChunkLocator* locator) : Store(root) {
    locate_with(locator);
  }
};

// Where home's store keeps the content loose, and putting it there.
std::string blob_path(const std::string& home, const std::string& content);
void write_blob(const std::string& home, const std::string& content);
// A home whose index is the committed fixture (tests/fixtures/), with the blobs of contents in
// its store, loose.
void home_from_fixture(const std::string& home, const std::string& fixture,
                       const std::vector<std::string>& contents);
// Runs `args` again and again, killing each run after a delay that doubles from 1 ms, until two
// runs ended by themselves; after_each (which may fail the test) looks at what each left.
void kill_at_growing_delays(const RunOptions& opt, const std::vector<std::string>& args,
                            const std::function<void()>& after_each);
// The pack files of home's store.
std::vector<std::string> pack_files(const std::string& home);

}  // namespace kestrold::testing
