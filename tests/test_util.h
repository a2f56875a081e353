// Helpers shared by the tests: temporary directories, files, child processes, the built binary
// and its server, loopback sockets and the files of a store.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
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
    "[remote]|watch|find <pattern> [<dir>]|grep <text> [<dir>]|log <path>|mount "
    "<mountpoint>|retention|pack\n";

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
  int status = -1;       // exit status, or 128 + signal number when killed
  std::string out;       // standard output
  std::string err;       // standard error
  long max_rss_kib = 0;  // the most memory the process held at once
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
// Runs kestrold where the file the loader finds for soname is empty, as a library that is
// missing or broken: an empty file is bound over it in a mount namespace of the run's own
// (unshare's are private: nothing else sees it). skip is empty when it ran, else why it cannot
// run here (not root, no unshare, a namespace or bind refused).
RunResult run_kestrold_without(const std::string& soname, const std::vector<std::string>& args,
                               const RunOptions& opt, std::string& skip);

// Starts the binary without waiting; its standard output is readable from *out_fd, and its
// standard error from *err_fd when one is asked for (it goes to /dev/null otherwise).
pid_t spawn_kestrold(const std::vector<std::string>& args, const RunOptions& opt, int* out_fd,
                     int* err_fd = nullptr);
// The same for another program, given by its path.
pid_t spawn_program(const std::string& program, const std::vector<std::string>& args,
                    const RunOptions& opt, int* out_fd, int* err_fd = nullptr);

// Runs the statements of a text on an SQLite file with a separate connection; the rows they give,
// of column texts in order.
std::vector<std::vector<std::string>> sql(const std::string& db_path, const std::string& query);

std::string kestrold_bin();
std::string source_dir();

// ---------------------------------------------------------------- processes

// Runs fn in a forked child that SIGALRM ends after `seconds` (0: no limit), keeping anything
// that might block, crash or exhaust a limit out of the test runner. Returns fn's result as the
// child's exit status, 2 when fn threw, or 128 plus the signal that ended the child.
int in_child(int seconds, const std::function<int()>& fn);

// Starts fn in a forked child without waiting for it: its result is the child's exit status (2
// when it threw), which wait_exit_status gives; kill_and_reap ends it early.
pid_t fork_child(const std::function<int()>& fn);
// Runs fn in a child process whose file-system root is dir, so that a home derived from an empty
// or unset KESTROLD_HOME lands inside dir. Returns the child's exit status; 77 when chroot is not
// permitted.
int in_chroot(const std::string& dir, const std::function<int()>& fn);

// Reaps pid; its exit status, or 128 plus the signal that ended it. Retries on EINTR so that a
// signal arriving meanwhile cannot lose the status.
int wait_exit_status(pid_t pid);
// The same, with what the process used (its most resident memory, ru_maxrss) into *usage.
int wait_exit_status(pid_t pid, struct rusage* usage);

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

// The bytes of a path the way the dashboard sends it as a parameter are kestrold's own
// percent_encode (base/text.h): every byte outside A-Z a-z 0-9 - _ . ~ as %XX.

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
// compare whole answers with it, so that a wrong header fails as surely as a wrong body. For the
// answers without further headers: 200, 403, 404, 421.
std::string http_response(int status, const std::string& type, const std::string& body);

// An answer as a client takes it: its head up to and with the blank line, and its body, a chunked
// one decoded.
struct HttpAnswer {
  std::string head;
  std::string body;
  bool chunked = false;   // the head says Transfer-Encoding: chunked
  bool complete = false;  // chunked: the last, empty chunk came, and the chunks were well formed
};
HttpAnswer parse_answer(const std::string& answer);
// The value of a header of the answer's head; empty when absent.
std::string answer_header(const HttpAnswer& a, const std::string& name);

// What serve answers to a request whose Host names another server, and to one sent by a page of
// another origin.
extern const std::string kMisdirectedAnswer;
extern const std::string kCrossOriginAnswer;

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
  // Sends sig and waits up to `limit` for the server to exit: its exit status (as
  // wait_exit_status gives it), or -1 when it had to be killed.
  int stop_with(int sig, std::chrono::seconds limit);

  // Set before start: the program to run instead of the built one, and whether its standard
  // error is kept for reading from err_fd.
  std::string program;
  bool keep_err = false;

  int port = -1;
  pid_t pid = -1;
  int out_fd = -1;  // the server's standard output, after its first line
  int err_fd = -1;  // its standard error, when kept
};

// ---------------------------------------------------------------- mounts

// Why FUSE cannot be used here (no /dev/fuse, no fusermount3), or empty: what a mount test skips
// for.
std::string fuse_unavailable();

// `kestrold mount <dir>`, waited for until it says it answers. Stopped with SIGTERM at the latest
// when the object goes, and the directory unmounted (lazily) should it still be mounted, so that
// no failed assertion leaves a mount or a process behind.
class MountProcess {
 public:
  MountProcess() = default;
  ~MountProcess() { stop(); }
  MountProcess(const MountProcess&) = delete;
  MountProcess& operator=(const MountProcess&) = delete;

  // Runs mount with opt and waits, bounded, for the "mount <dir>" line; a fatal failure otherwise.
  void start(const RunOptions& opt, const std::string& dir);
  // Sends sig (when still running) and reaps: the exit status, or -1 when it was not running.
  int stop(int sig = SIGTERM);
  // What the process wrote on standard error, once it has ended.
  std::string err();

  pid_t pid = -1;
  std::string dir;

 private:
  int out_fd_ = -1, err_fd_ = -1;
  std::string err_;
};
// Whether dir is a mount point now (a line of /proc/self/mounts).
bool is_mounted(const std::string& dir);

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

// TZ set for the scope of a test, and given back as it was afterwards. A POSIX rule such as
// kBerlinRules needs no zone files on the machine.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& tz);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> before_;
};
// The rules of Europe/Berlin: CET, and CEST from the last Sunday of March (02:00 becomes 03:00)
// to the last Sunday of October (03:00 becomes 02:00 again).
inline constexpr const char* kBerlinRules = "CET-1CEST,M3.5.0,M10.5.0/3";

// A moment as the command line names it (2026-03-29T01:30, local unless it ends in Z); a text
// that does not read fails the test.
int64_t moment(const std::string& text);

// A history written straight through the index, at the moments a test names, in one write
// transaction from construction to commit(): versions (their contents in the store too, when
// one is given, so that a checkout can write them), removals after each path's newest version,
// and finished scans.
class TimedHistory {
 public:
  explicit TimedHistory(Db& db, Store* store = nullptr);
  TimedHistory(const TimedHistory&) = delete;
  TimedHistory& operator=(const TimedHistory&) = delete;
  int64_t record(const std::string& path, const std::string& content, int64_t when);
  // A removal of path, or of every path below it when it is a directory, found at `when`; only
  // of what is there.
  void remove(const std::string& path, int64_t when);
  // A finished scan of root that ended at `when`.
  void scan(const std::string& root, int64_t when);
  void commit();
  // The paths present now, each with its newest version's id.
  const std::map<std::string, int64_t>& present() const { return present_; }

 private:
  Db& db_;
  Store* store_;
  WriteTxn txn_;
  VersionWriter writer_;
  std::map<std::string, int64_t> present_;
};

// Two years of a tree under root written into h, ending at `end` (seconds), the same for the
// same seed: files edited in bursts on busy days and left alone for quiet weeks and months,
// several edits in an hour, files removed and made again, a directory removed, and a scan at
// the end of each busy day. scale multiplies the files and the busy days.
void two_years_of_history(TimedHistory& h, const std::string& root, int64_t end, uint64_t seed,
                          int scale = 1);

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
// ---------------------------------------------------------------- remotes

// Polls cond every 10 ms for up to limit; true once it holds.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit);

// Runs a program (looked up on PATH) to its end with its output discarded; its exit status.
int run_tool(std::vector<std::string> args);

// An ed25519 key pair without a passphrase at path and path.pub.
void make_key(const std::string& path);
// "type base64" of a public key file, without its comment.
std::string public_key(const std::string& pub_path);

// Every process below root, read from /proc. sshd's session processes start sessions of their
// own, so a process group would not reach them.
std::vector<pid_t> descendants(pid_t root);

// sshd on 127.0.0.1 with a fresh host key, letting in only the holder of one public key.
class SshServer {
 public:
  explicit SshServer(const std::string& authorized_pub);
  ~SshServer() { kill_all(); }
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string log() const;
  std::string known_hosts_line() const;
  // Sends sig to sshd and to every process of its sessions.
  void signal_all(int sig);
  // As a crash of the host would end them; stopped processes included.
  void kill_all();

 private:
  void start();
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// What a test needs of an S3 endpoint.
struct ObjectStoreEndpoint {
  std::string address;  // 127.0.0.1:PORT
  std::string access_key, secret_key, bucket;
  std::string state_dir;  // the gateway's, for its log and its tools
};

// A RADOS Gateway (one monitor, one OSD in memory) started by scripts/s3-gateway in a directory
// of its own, and stopped by pid with the object, however the test ends.
class ObjectStoreGateway {
 public:
  ObjectStoreGateway();
  ~ObjectStoreGateway();
  ObjectStoreGateway(const ObjectStoreGateway&) = delete;
  ObjectStoreGateway& operator=(const ObjectStoreGateway&) = delete;
  // Empty when it runs; else why it does not.
  const std::string& error() const { return error_; }
  const ObjectStoreEndpoint& endpoint() const { return endpoint_; }
  // Sends sig to the gateway daemon alone (the cluster under it goes on).
  void signal(int sig);
  // Continues a stopped gateway, or starts a killed one again.
  void resume();

 private:
  TempDir dir_;
  ObjectStoreEndpoint endpoint_;
  std::string error_;
};

// The gateway the remote suites share: the one ctest's fixture started (its state directory in
// KESTROLD_TEST_S3_DIR), or else one started for this test process at first use and stopped
// when it ends. nullptr, with *why, where none can run; every caller then skips saying why,
// except as root with the packages installed, where a gateway that does not start fails.
const ObjectStoreEndpoint* shared_gateway(std::string* why);

// Reads the endpoint line scripts/s3-gateway printed into state_dir/endpoint.
bool read_endpoint(const std::string& state_dir, ObjectStoreEndpoint& out);

// A bucket seen through curl's own Signature V4, not kestrold's: what tests look at and damage.
// Keys are whole; a listing is of every key under a prefix.
class BucketView {
 public:
  explicit BucketView(const ObjectStoreEndpoint& e, const std::string& bucket = "");
  std::map<std::string, uint64_t> list(const std::string& prefix) const;
  bool get(const std::string& key, std::string& bytes) const;
  void put(const std::string& key, const std::string& bytes) const;
  // The same for the bytes of a local file, never read whole into memory.
  void put_file(const std::string& key, const std::string& path) const;
  void remove(const std::string& key) const;
  // Makes this view's bucket; true when it was made or was there.
  bool create() const;
  // Requests of one method the gateway logged for keys under a prefix.
  int logged(const std::string& method, const std::string& prefix) const;

 private:
  RunResult curl(const std::string& method, const std::string& path_and_query,
                 const std::vector<std::string>& more) const;
  ObjectStoreEndpoint e_;
  std::string bucket_;
};

enum class RemoteKind { kSftp, kObjectStore };
std::string remote_kind_name(RemoteKind kind);
std::ostream& operator<<(std::ostream& os, RemoteKind kind);

// One remote for one test, under a base directory ("a/b", below directories that do not exist
// yet): an sshd of its own writing into a temporary directory, or a prefix of its own in the
// shared gateway (or, with own_server, in a gateway of its own that a test may kill).
class TestRemote {
 public:
  virtual ~TestRemote() = default;
  // Why the remote cannot be used: empty when it can; skip tells a missing tool from a fault.
  virtual std::string unusable(bool* skip) const = 0;
  // The [remote] section that sends sync there (username for SFTP only).
  virtual std::string config(const std::string& username = "") const = 0;
  // The variables a run needs to reach it (HOME with the SSH key, or the keys of the store).
  virtual void prepare(RunOptions& o) const = 0;
  // What names look like in kestrold's messages: the base directory, and a name in it.
  virtual std::string shown_base() const = 0;
  std::string shown(const std::string& name) const { return shown_base() + "/" + name; }
  // Name to bytes of every file in the base directory but the index.
  virtual std::map<std::string, std::string> files() const = 0;
  // Every file anywhere under the remote's root, whatever its directory.
  virtual std::vector<std::string> everything() const = 0;
  virtual bool exists(const std::string& name) const = 0;
  virtual std::string read(const std::string& name) const = 0;
  virtual void write(const std::string& name, const std::string& bytes) const = 0;
  // The same with a local file's bytes, which never pass whole through this process's memory.
  virtual void write_from(const std::string& name, const std::string& path) const = 0;
  virtual void remove(const std::string& name) const = 0;
  // A name in the base directory, moved out of it and back.
  virtual void move_away(const std::string& name) const = 0;
  virtual void move_back(const std::string& name) const = 0;
  // A local copy of a file of the base directory, for SQLite to open.
  std::string local_copy(const std::string& name, const TempDir& dir) const;
  // Leaves the base directory about `bytes` of room from now on (a small disk of its own under
  // SFTP, a bucket of its own with that quota in the store); the remote's config() changes with
  // it. False, with *why, where that cannot be done here.
  virtual bool limit_space(uint64_t bytes, std::string* why) = 0;
  // Stops (SIGSTOP) or kills (SIGKILL) the server midway, or ends it for good.
  virtual void signal(int sig) = 0;
  virtual void kill_all() = 0;
  // After signal: the server answers again, what it held kept (a killed gateway is started
  // again over the same cluster).
  virtual void resume() = 0;
  // The files the server was sent: bytes received by sshd, or PUT requests of the gateway,
  // per finished connection or in all; -1 where the transport cannot tell.
  virtual int uploads_logged() const = 0;
  // The reads of files of the base directory the gateway logged (the test's own included); -1
  // where the transport cannot tell.
  virtual int reads_logged() const = 0;
  virtual SshServer* ssh() { return nullptr; }
  virtual const ObjectStoreEndpoint* store() const { return nullptr; }
  static constexpr const char* kIndex = "index.sqlite";
};
std::unique_ptr<TestRemote> make_test_remote(RemoteKind kind, const std::string& client_home,
                                             bool own_server = false);

// A test's remote, made in SetUp: skips where the transport cannot run here.
#define KESTROLD_REMOTE_OR_SKIP(remote)               \
  do {                                                \
    bool skip_ = false;                               \
    std::string why_ = (remote)->unusable(&skip_);    \
    if (!why_.empty() && skip_) GTEST_SKIP() << why_; \
    ASSERT_TRUE(why_.empty()) << why_;                \
  } while (0)

}  // namespace kestrold::testing
