// End-to-end tests of sync against a real OpenSSH server, started for each test on a free
// loopback port with its own host key, and a temporary HOME holding the client's key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSshd = "/usr/sbin/sshd";

// Polls cond every 10 ms for up to limit; true once it holds.
bool wait_until(const std::function<bool()>& cond, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (!cond()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs a program to its end with its output discarded; its exit status.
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

void make_key(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  ASSERT_EQ(
      run_tool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kestrold-test", "-f", path}),
      0);
}

// "type base64" of a public key file, without its comment.
std::string public_key(const std::string& pub_path) {
  std::istringstream in(read_file(pub_path));
  std::string type, key;
  in >> type >> key;
  return type + " " + key;
}

// Every process below root, read from /proc. sshd's session processes start sessions of their
// own, so a process group would not reach them.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file("/proc/" + name + "/stat");
    std::size_t close = stat.rfind(')');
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

// sshd on 127.0.0.1 with a fresh host key, letting in only the holder of one public key.
class SshServer {
 public:
  explicit SshServer(const std::string& authorized_pub) {
    // sshd refuses to start without its privilege separation directory.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    make_key(dir_ / "host_key");
    write_file(dir_ / "authorized_keys", read_file(authorized_pub));
    for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) start();
  }
  ~SshServer() { kill_all(); }

  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string log() const { return read_file(dir_ / "sshd.log"); }
  std::string known_hosts_line() const {
    return "[127.0.0.1]:" + std::to_string(port_) + " " + public_key(dir_ / "host_key.pub") + "\n";
  }

  // Sends sig to sshd and to every process of its sessions.
  void signal_all(int sig) {
    if (pid_ < 0) return;
    std::vector<pid_t> below = descendants(pid_);
    ::kill(pid_, sig);
    for (pid_t p : below) ::kill(p, sig);
  }

  // As a crash of the host would end them; stopped processes included.
  void kill_all() {
    if (pid_ < 0) return;
    signal_all(SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  // Starts sshd on a port that was free a moment ago; pid_ stays -1 when it did not come up
  // (another test may have taken the port in between).
  void start() {
    port_ = free_port();
    fs::remove(dir_ / "sshd.pid");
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
        [&] { return ::waitpid(pid, nullptr, WNOHANG) == pid || fs::exists(dir_ / "sshd.pid"); },
        std::chrono::seconds(10));
    if (up && ::kill(pid, 0) == 0 && fs::exists(dir_ / "sshd.pid")) {
      pid_ = pid;
      return;
    }
    kill_and_reap(pid);
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

int count(const std::string& text, const std::string& word) {
  int n = 0;
  for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

// What sshd received on each finished connection, from its "Transferred:" lines, oldest first.
std::vector<long> received_per_connection(const std::string& log) {
  std::vector<long> out;
  const std::string key = "Transferred: sent ";
  for (std::size_t at = log.find(key); at != std::string::npos; at = log.find(key, at + 1)) {
    std::size_t r = log.find("received ", at);
    out.push_back(std::stol(log.substr(r + 9)));
  }
  return out;
}

// A kestrold home whose blobs sync uploads, a client HOME, and the remote directory.
class SyncHome : public ::testing::Test {
 protected:
  // Blobs go below two directories that do not exist yet.
  std::string base() const { return remote / "a/b"; }

  void configure(const std::string& url, const std::string& username = "") {
    write_config(khome.path(), "[remote]\nurl = \"" + url + "\"\nusername = \"" + username +
                                   "\"\nbase_path = \"" + base() + "/\"\n");
  }

  void add_blob(const std::string& content) {
    Db db(khome / "data/index.sqlite");
    std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
    LocatedStore store(khome / "data/spool", locator.get());
    ASSERT_GT(ingest_bytes(db, store, "f" + std::to_string(blobs.size()), content, "manual"), 0);
    blobs[sha256_hex(content)] = content;
  }

  RunOptions options() const {
    RunOptions o;
    o.home = khome.path();
    o.env["HOME"] = chome.path();
    o.unset = {"SSH_AUTH_SOCK"};
    return o;
  }

  RunResult sync() { return run_kestrold({"sync"}, options()); }

  // Name to bytes of every file in the remote directory but the index, temporaries included.
  std::map<std::string, std::string> remote_files() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base(), ec))
      if (e.path().filename() != "index.sqlite") out[e.path().filename()] = read_file(e.path());
    return out;
  }

  std::string remote_index() const { return base() + "/index.sqlite"; }

  TempDir khome, chome, remote;
  std::map<std::string, std::string> blobs;  // digest to content
};

// The same with an sshd that lets the client's key in and a known_hosts that knows its host key.
class SyncOverSsh : public SyncHome {
 protected:
  void SetUp() override {
    if (::access(kSshd, X_OK) != 0) GTEST_SKIP() << kSshd << " is not installed";
    make_key(key_path());
    if (HasFatalFailure()) return;
    server = std::make_unique<SshServer>(key_path() + ".pub");
    ASSERT_TRUE(server->running()) << server->log();
    write_file(chome / ".ssh/known_hosts", server->known_hosts_line());
    configure(url());
  }

  std::string key_path() const { return chome / ".ssh/id_ed25519"; }
  std::string url() const { return "sftp://127.0.0.1:" + std::to_string(server->port()); }

  // Waits for sshd to log the end of the n-th connection.
  std::vector<long> received_after(std::size_t n) {
    // sshd logs a connection's figures after the client has gone, later still on a busy machine.
    wait_until([&] { return received_per_connection(server->log()).size() >= n; },
               std::chrono::seconds(30));
    return received_per_connection(server->log());
  }

  std::unique_ptr<SshServer> server;
};

TEST_F(SyncOverSsh, UploadsEachBlobOnceAcrossSyncs) {
  // An empty blob, one within a single write and one over several.
  add_blob("");
  add_blob(random_bytes(40000, 1));
  add_blob(random_bytes(100000, 2));

  RunResult r = sync();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sync=3\n");
  EXPECT_EQ(r.err, "");
  // Every byte arrived under the blob's name, and no temporary is left beside them.
  EXPECT_EQ(remote_files(), blobs);
  EXPECT_TRUE(fs::exists(remote_index()));
  auto identity = [&] {
    std::map<std::string, std::pair<ino_t, long>> out;
    for (const auto& [name, bytes] : remote_files()) {
      struct stat st {};
      ::stat((base() + "/" + name).c_str(), &st);
      out[name] = {st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000L};
    }
    return out;
  };
  auto first = identity();

  // Nothing is sent again: far fewer bytes reach the server than the smallest blob holds.
  r = sync();
  EXPECT_EQ(r.out, "sync=3\n");
  EXPECT_EQ(r.err, "");
  std::vector<long> received = received_after(2);
  ASSERT_EQ(received.size(), 2u) << server->log();
  EXPECT_LT(received[1], 40000);
  EXPECT_EQ(identity(), first);

  add_blob("a fourth blob");
  r = sync();
  EXPECT_EQ(r.out, "sync=4\n");
  EXPECT_EQ(r.err, "");
  received = received_after(3);
  ASSERT_EQ(received.size(), 3u) << server->log();
  // The blob, and the index that now names it.
  EXPECT_LT(received[2], 40000 + static_cast<long>(fs::file_size(remote_index())));
  EXPECT_EQ(remote_files(), blobs);
  auto third = identity();
  third.erase(sha256_hex("a fourth blob"));
  EXPECT_EQ(third, first);

  // One SSH session per sync, not one per blob.
  EXPECT_EQ(count(server->log(), "Connection from "), 3) << server->log();
}

TEST_F(SyncOverSsh, EmptyUrlDoesNothing) {
  add_blob("content");
  configure("");
  RunResult r = sync();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sync=0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(remote / "a"));
  EXPECT_EQ(count(server->log(), "Connection from "), 0) << server->log();
}

struct Refusal {
  const char* name;
  // What the client lacks.
  enum {
    NoKnownHostsFile,
    OtherHostOnly,
    ChangedHostKey,
    CertAuthorityOnly,
    KeyNotAuthorized,
    UnknownUser,
    Revoked
  } kind;
  const char* reason;  // part of the one line on standard error
};

std::ostream& operator<<(std::ostream& os, const Refusal& c) { return os << c.name; }

class SyncRefused : public SyncOverSsh, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SyncRefused, UploadsNothingAndSaysWhyOnce) {
  const Refusal& c = GetParam();
  std::string port = std::to_string(server->port());
  std::string known_hosts = chome / ".ssh/known_hosts";
  switch (c.kind) {
    case Refusal::NoKnownHostsFile:
      fs::remove(known_hosts);
      break;
    case Refusal::OtherHostOnly:
      write_file(known_hosts,
                 "[127.0.0.1]:" + std::to_string(free_port()) + " " +
                     server->known_hosts_line().substr(server->known_hosts_line().find(' ') + 1));
      break;
    case Refusal::ChangedHostKey:
      write_file(known_hosts, "[127.0.0.1]:" + port + " " + public_key(key_path() + ".pub") + "\n");
      break;
    case Refusal::CertAuthorityOnly:
      // Certificates are not checked: a CA line vouches for nothing and the key stays unknown.
      write_file(known_hosts, "@cert-authority " + server->known_hosts_line());
      break;
    case Refusal::Revoked:
      // Listed as known and as revoked: revoked wins, whatever the host pattern.
      write_file(known_hosts,
                 server->known_hosts_line() + "@revoked * " +
                     server->known_hosts_line().substr(server->known_hosts_line().find(' ') + 1));
      break;
    case Refusal::KeyNotAuthorized:
      fs::remove(key_path());
      fs::remove(key_path() + ".pub");
      make_key(key_path());
      break;
    case Refusal::UnknownUser:
      configure(url(), "kestrold-no-such-user");
      break;
  }
  for (int i = 0; i < 3; ++i) add_blob("blob " + std::to_string(i));

  RunResult r = sync();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sync=0\n");
  EXPECT_EQ(r.err.rfind("kestrold: sync: ", 0), 0u) << r.err;
  EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("127.0.0.1"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(remote / "a"));
  if (c.kind == Refusal::Revoked) {
    EXPECT_EQ(count(server->log(), "Postponed publickey"), 0);
  }
  if (c.kind <= Refusal::CertAuthorityOnly) {
    // The key is checked before anything is sent, and the user is told how to accept it.
    EXPECT_NE(r.err.find("ssh -o UserKnownHostsFile=" + known_hosts + " -p " + port + " "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(count(server->log(), "Postponed publickey"), 0) << server->log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncRefused,
    ::testing::Values(Refusal{"NoKnownHostsFile", Refusal::NoKnownHostsFile, "is not in "},
                      Refusal{"OtherHostOnly", Refusal::OtherHostOnly, "is not in "},
                      Refusal{"ChangedHostKey", Refusal::ChangedHostKey, "has changed"},
                      Refusal{"CertAuthorityOnly", Refusal::CertAuthorityOnly, "is not in "},
                      Refusal{"Revoked", Refusal::Revoked,
                              "REVOKED HOST KEY DETECTED: the ED25519 host key of [127.0.0.1]:"},
                      Refusal{"KeyNotAuthorized", Refusal::KeyNotAuthorized,
                              "no key was accepted for "},
                      Refusal{"UnknownUser", Refusal::UnknownUser,
                              "no key was accepted for kestrold-no-such-user@127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Unreachable {
  const char* name;
  bool listening;  // a socket that takes the connection but never answers
};

std::ostream& operator<<(std::ostream& os, const Unreachable& c) { return os << c.name; }

class SyncUnreachable : public SyncHome, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(SyncUnreachable, EndsWithinTheConnectLimit) {
  int port = 0;
  Fd holder = loopback_socket(GetParam().listening, &port);
  if (!GetParam().listening) holder = Fd();  // nothing listens on the port now
  configure("sftp://127.0.0.1:" + std::to_string(port));
  for (int i = 0; i < 3; ++i) add_blob("blob " + std::to_string(i));

  auto start = Clock::now();
  RunResult r = sync();
  auto elapsed = Clock::now() - start;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sync=0\n");
  EXPECT_EQ(r.err.rfind("kestrold: sync: cannot connect to 127.0.0.1:" + std::to_string(port), 0),
            0u)
      << r.err;
  EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
  // One connection attempt for the three blobs: 10 s at most, with room for a slow machine.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
}

INSTANTIATE_TEST_SUITE_P(Table, SyncUnreachable,
                         ::testing::Values(Unreachable{"NothingListens", false},
                                           Unreachable{"NeverAnswers", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Interruption {
  const char* name;
  int signal;  // sent to the server and its sessions midway
};

std::ostream& operator<<(std::ostream& os, const Interruption& c) { return os << c.name; }

class SyncInterrupted : public SyncOverSsh, public ::testing::WithParamInterface<Interruption> {};

TEST_P(SyncInterrupted, LeavesOnlyCompleteFilesAndEndsPromptly) {
  const int total = 8;
  for (int i = 0; i < total; ++i) add_blob(random_bytes(4 << 20, 10 + i));
  int out_fd = -1;
  pid_t pid = spawn_kestrold({"sync"}, options(), &out_fd);

  // Interrupt the server while a blob is on its way: a file that does not hold a whole blob yet,
  // under whatever name the upload gives it.
  bool in_flight = false, ended = false;
  wait_until(
      [&] {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(base(), ec)) {
          auto it = blobs.find(e.path().filename());
          if (it == blobs.end() || fs::file_size(e.path(), ec) < it->second.size())
            return in_flight = true;
        }
        return ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
      },
      std::chrono::seconds(60));
  server->signal_all(GetParam().signal);
  auto interrupted = Clock::now();

  std::string out = read_until_closed(out_fd, std::chrono::seconds(30));
  // A server that stops answering is given up after 10 s; a dead one at once.
  EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(20));
  if (!ended) kill_and_reap(pid);  // only when it hung past the limit
  server->kill_all();

  ASSERT_TRUE(in_flight);
  ASSERT_EQ(out.rfind("sync=", 0), 0u) << out;
  int uploaded = std::stoi(out.substr(5));
  EXPECT_LT(uploaded, total);
  int complete = 0;
  for (const auto& [name, bytes] : remote_files()) {
    if (!is_digest(name)) continue;
    ++complete;
    ASSERT_EQ(blobs.count(name), 1u) << name;
    EXPECT_TRUE(bytes == blobs[name]) << name << " holds " << bytes.size() << " bytes";
  }
  // Each upload counted is a file in place; one may be in place with its answer lost.
  EXPECT_GE(complete, uploaded);
}

INSTANTIATE_TEST_SUITE_P(Table, SyncInterrupted,
                         ::testing::Values(Interruption{"ServerKilled", SIGKILL},
                                           Interruption{"ServerFrozen", SIGSTOP}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncOverSsh, ShowsProgressOnATerminal) {
  for (int i = 0; i < 3; ++i) add_blob("blob " + std::to_string(i));
  std::string bin = kestrold_bin(), arg = "sync";
  std::string home = khome.path(), client = chome.path();
  char* argv[] = {bin.data(), arg.data(), nullptr};
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("KESTROLD_HOME", home.c_str(), 1);
    ::setenv("HOME", client.c_str(), 1);
    ::unsetenv("SSH_AUTH_SOCK");
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  std::string shown = read_until_closed(master, std::chrono::seconds(60));
  kill_and_reap(pid);
  EXPECT_NE(shown.find("\r\033[Ksyncing "), std::string::npos) << shown;
  EXPECT_NE(shown.find("/3 blobs uploaded"), std::string::npos) << shown;
  // Erased before the result line.
  EXPECT_NE(shown.find("\r\033[Ksync=3"), std::string::npos) << shown;
}

// ---------------------------------------------------------------- integrity of sync

// Flips one byte of a file in place, keeping its size.
void flip_byte(const std::string& path) {
  std::string bytes = read_file(path);
  ASSERT_FALSE(bytes.empty()) << path;
  bytes[bytes.size() / 2] ^= 0x5a;
  write_file(path, bytes);
}

std::string blob_file(const TempDir& home, const std::string& digest) {
  return home / ("data/spool/" + digest.substr(0, 2) + "/" + digest);
}

TEST_F(SyncOverSsh, CorruptLocalBlobsAreNeverPlacedAndKeepTheOldIndex) {
  std::string kept = random_bytes(50000, 3), gone = random_bytes(70000, 4);
  add_blob(kept);
  ASSERT_EQ(sync().status, 0);
  std::string index_before = read_file(remote_index());
  ASSERT_FALSE(index_before.empty());

  // A local blob damaged while its remote copy is good, and one damaged before it ever left,
  // whose stale, shorter remote copy must not be replaced by it either.
  add_blob(gone);
  std::string d_kept = sha256_hex(kept), d_gone = sha256_hex(gone);
  write_file(base() + "/" + d_gone, "stale");
  flip_byte(blob_file(khome, d_kept));
  flip_byte(blob_file(khome, d_gone));

  RunResult r = sync();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sync=1\n");
  EXPECT_EQ(r.err, "kestrold: sync: local blob " + d_gone + " is corrupt\n");
  EXPECT_EQ(read_file(base() + "/" + d_kept), kept);
  EXPECT_EQ(read_file(base() + "/" + d_gone), "stale");
  // A failed blob leaves the previous index, whose rows all name blobs that are there.
  EXPECT_TRUE(read_file(remote_index()) == index_before);
  for (const auto& [name, bytes] : remote_files()) EXPECT_TRUE(is_digest(name)) << name;
}

// Packed contents reach the remote under their digests, read and checked through the store; one
// whose chunk is damaged is never placed.
TEST_F(SyncOverSsh, PackedContentsAreUploadedReadThroughTheStore) {
  add_blob(random_bytes(3u << 20, 31));  // cut into chunks as it is recorded
  add_blob("small, packed by pack");
  add_blob(random_bytes(5u << 20, 32));
  ASSERT_EQ(run_kestrold({"pack"}, options()).out, "pack=1\n");
  RunResult r = sync();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sync=3\n");
  EXPECT_TRUE(remote_files() == blobs) << "the remote differs from the recorded contents";

  const std::string damaged = random_bytes(4u << 20, 33);
  add_blob(damaged);
  const std::string index = khome / "data/index.sqlite";
  const auto where =
      sql(index,
          "SELECT p.name,c.frame_offset,c.frame_length FROM chunks c JOIN packs p ON "
          "p.id=c.pack WHERE c.hash=(SELECT lower(hex(substr(chunks,321,32))) FROM "
          "lists WHERE digest='" +
              sha256_hex(damaged) + "');");
  ASSERT_EQ(where.size(), 1u);
  const std::string pack = khome / ("data/packs/" + where[0][0]);
  std::string bytes = read_file(pack);
  bytes[std::stoull(where[0][1]) + std::stoull(where[0][2]) - 1] ^= 1;
  write_file(pack, bytes);
  r = sync();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrold: sync: local blob " + sha256_hex(damaged) + " is corrupt\n");
  EXPECT_FALSE(fs::exists(base() + "/" + sha256_hex(damaged)));
}

TEST_F(SyncOverSsh, RowsThatAreNotDigestsNeverBecomePaths) {
  add_blob("an honest blob");
  // A private file beside the home, and rows crafted to read it and to write beside base_path.
  TempDir outside;
  write_file(outside / "id_ed25519", "private key");
  Db db(khome / "data/index.sqlite");
  std::string up = "../../../../../../../../../..";
  db.exec("INSERT INTO blobs(digest,size) VALUES('" + up + outside.path() +
          "/id_ed25519',11),('../escaped',11),('" + std::string(64, 'A') + "',1);");

  RunResult r = sync();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sync=1\n");
  EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find("skipped 3 blob rows whose name is not a digest"), std::string::npos)
      << r.err;
  // Nothing but the honest blob and the index was written anywhere under the remote directory.
  std::vector<std::string> written;
  for (const auto& e : fs::recursive_directory_iterator(remote.path()))
    if (!e.is_directory()) written.push_back(e.path().filename());
  EXPECT_EQ(written.size(), 1u) << ::testing::PrintToString(written);
  EXPECT_FALSE(fs::exists(remote_index()));
  EXPECT_EQ(read_file(outside / "id_ed25519"), "private key");
}

TEST_F(SyncOverSsh, PlantedLinksAreReplacedStaleTemporariesRemovedAndModesPrivate) {
  add_blob(random_bytes(3000, 5));
  RunResult r = sync();
  ASSERT_EQ(r.status, 0) << r.err;
  // What sync creates is for the remote user only.
  for (const std::string& dir : {remote / "a", base()}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  for (const auto& e : fs::directory_iterator(base())) {
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
  }

  // A link planted under the next blob's final name, and temporaries of an old and a running
  // sync.
  std::string content = random_bytes(5000, 6), digest = sha256_hex(content);
  add_blob(content);
  TempDir outside;
  write_file(outside / "victim", "untouched");
  fs::create_symlink(outside / "victim", base() + "/" + digest);
  std::string old_tmp = base() + "/." + digest + ".kestrold-tmp.12345";
  std::string fresh_tmp = base() + "/." + digest + ".kestrold-tmp.67890";
  write_file(old_tmp, "left by a killed sync");
  write_file(fresh_tmp, "a sync still running");
  const time_t then = ::time(nullptr) - 2 * 86400;
  struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_tmp.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  r = sync();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sync=2\n");
  struct stat st {};
  ASSERT_EQ(::lstat((base() + "/" + digest).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(base() + "/" + digest), content);
  EXPECT_EQ(read_file(outside / "victim"), "untouched");
  EXPECT_FALSE(fs::exists(old_tmp));
  EXPECT_TRUE(fs::exists(fresh_tmp));
}

TEST_F(SyncOverSsh, AFullRemoteDiskIsOneReasonAndStatusOne) {
  fs::create_directories(base());
  Tmpfs disk(base(), "1m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  for (int i = 0; i < 6; ++i) add_blob(random_bytes(300 << 10, 20 + i));
  RunResult r = sync();
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.out.rfind("sync=", 0), 0u) << r.out;
  EXPECT_LT(std::stoi(r.out.substr(5)), 6);
  EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find("cannot write to " + base()), std::string::npos) << r.err;
  // Whatever is under a blob's name is the whole blob; no temporary is left behind.
  for (const auto& [name, bytes] : remote_files()) {
    ASSERT_TRUE(is_digest(name)) << name;
    EXPECT_TRUE(bytes == blobs[name]) << name;
  }
  EXPECT_FALSE(fs::exists(remote_index()));
}

// ---------------------------------------------------------------- recover

class Recovery : public SyncOverSsh {
 protected:
  // A history of a few files with several versions each, synced.
  void SetUp() override {
    SyncOverSsh::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (int i = 0; i < 4; ++i)
      write_file(tree / ("f" + std::to_string(i)), random_bytes(i * 9000, i));
    write_file(tree / "sub/note.txt", "first");
    ASSERT_EQ(run_kestrold({"add", tree.path()}, options()).status, 0);
    write_file(tree / "sub/note.txt", "second");
    ASSERT_EQ(run_kestrold({"ingest", tree / "sub/note.txt"}, options()).status, 0);
    RunResult r = sync();
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // What a user sees of the history: every answer that recover must bring back.
  std::vector<std::string> answers(const RunOptions& o) {
    std::vector<std::string> out;
    out.push_back(run_kestrold({"stats"}, o).out);
    out.push_back(run_kestrold({"roots"}, o).out);
    std::string history = run_kestrold({"history", tree / "sub/note.txt"}, o).out;
    out.push_back(history);
    for (int i = 0; i < 4; ++i)
      out.push_back(run_kestrold({"history", tree / ("f" + std::to_string(i))}, o).out);
    std::istringstream lines(history);
    std::string id, digest;
    while (lines >> id >> digest) {
      out.push_back(run_kestrold({"show", digest}, o).out);
      TempDir dst;
      RunResult r = run_kestrold({"restore", digest, dst / "x"}, o);
      out.push_back(r.out + read_file(dst / "x"));
      std::string rest;
      std::getline(lines, rest);
    }
    return out;
  }

  RunOptions fresh_home() {
    RunOptions o = options();
    o.home = newhome.path();
    write_file(newhome / "config/config.toml", read_file(khome / "config/config.toml"));
    return o;
  }

  TempDir tree, newhome;
};

TEST_F(Recovery, ANewHomeAnswersExactlyAsTheLostOne) {
  std::vector<std::string> before = answers(options());
  int blobs_before =
      static_cast<int>(sql(khome / "data/index.sqlite", "SELECT digest FROM blobs").size());
  fs::remove_all(khome.path() + "/data");  // the machine is lost

  RunOptions o = fresh_home();
  RunResult r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "recover=" + std::to_string(blobs_before) + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(answers(o), before);
  RunResult v = run_kestrold({"verify"}, o);
  EXPECT_EQ(v.status, 0) << v.err;

  // A home that holds versions is never overwritten.
  std::string index = read_file(newhome / "data/index.sqlite");
  r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "recover=0\n");
  EXPECT_NE(r.err.find("kestrold: recover: the index already holds "), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(newhome / "data/index.sqlite") == index);
}

TEST_F(Recovery, AnInterruptedRecoverFetchesOnlyWhatIsMissingTheNextTime) {
  std::vector<std::string> before = answers(options());
  auto rows = sql(khome / "data/index.sqlite", "SELECT digest FROM blobs");
  ASSERT_GE(rows.size(), 3u);
  // One remote blob is out of reach for the first run, and one is damaged.
  std::string away = rows[0][0], damaged = rows[1][0];
  fs::rename(base() + "/" + away, remote / "away");
  std::string good = read_file(base() + "/" + damaged);
  write_file(base() + "/" + damaged, std::string(good.size(), 'x'));

  RunOptions o = fresh_home();
  RunResult r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "recover=" + std::to_string(rows.size() - 2) + "\n");
  EXPECT_NE(r.err.find(away + " is missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(damaged + " is corrupt"), std::string::npos) << r.err;
  // Nothing is installed yet, so the next run is allowed; the damaged copy was never stored.
  EXPECT_EQ(run_kestrold({"stats"}, o).out, "blobs=0\nversions=0\n");
  EXPECT_FALSE(fs::exists(blob_file(newhome, damaged)));

  fs::rename(remote / "away", base() + "/" + away);
  write_file(base() + "/" + damaged, good);
  r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "recover=2\n");
  EXPECT_EQ(answers(o), before);
}

// ---------------------------------------------------------------- verify

TEST_F(Recovery, VerifyQuarantinesDamageAndRepairsItFromTheRemote) {
  auto rows = sql(khome / "data/index.sqlite", "SELECT digest FROM blobs");
  std::string corrupt, missing;
  for (const auto& row : rows) {
    if (row[0] == sha256_hex("")) continue;
    (corrupt.empty() ? corrupt : missing) = row[0];
    if (!missing.empty()) break;
  }
  std::string good = read_file(blob_file(khome, corrupt));
  flip_byte(blob_file(khome, corrupt));
  fs::remove(blob_file(khome, missing));
  std::string n = std::to_string(rows.size());

  // Without a remote: found, moved aside, not repaired.
  std::string config = read_file(khome / "config/config.toml");
  configure("");
  RunResult r = run_kestrold({"verify"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "verify=" + std::to_string(rows.size() - 1) + " corrupt=1 missing=1\n");
  EXPECT_EQ(count(r.err, "\n"), 2) << r.err;
  EXPECT_NE(r.err.find("kestrold: verify: blob " + corrupt + " is corrupt; moved to "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("blob " + missing + " is missing"), std::string::npos) << r.err;
  std::string quarantined = khome / ("data/quarantine/" + corrupt);
  EXPECT_TRUE(fs::exists(quarantined));
  EXPECT_NE(read_file(quarantined), good);

  // With the remote: both come back, checked against their names.
  write_file(khome / "config/config.toml", config);
  r = run_kestrold({"verify"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "verify=" + std::to_string(rows.size() - 2) + " corrupt=0 missing=2 repaired=2\n");
  EXPECT_EQ(read_file(blob_file(khome, corrupt)), good);
  EXPECT_TRUE(fs::exists(quarantined));  // never deleted
  r = run_kestrold({"verify"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verify=" + n + " corrupt=0 missing=0 repaired=0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Recovery, VerifyRemoteReplacesBadCopiesFromGoodLocalOnes) {
  auto rows = sql(khome / "data/index.sqlite", "SELECT digest FROM blobs");
  std::string n = std::to_string(rows.size());
  RunResult r = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verify=" + n + " corrupt=0 missing=0 repaired=0\n");

  std::string corrupt = rows[0][0] == sha256_hex("") ? rows[1][0] : rows[0][0];
  std::string missing = rows[2][0];
  std::string good = read_file(base() + "/" + corrupt);
  flip_byte(base() + "/" + corrupt);
  fs::remove(base() + "/" + missing);
  write_file(remote_index(), "not an index");
  r = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "verify=" + std::to_string(rows.size() - 1) + " corrupt=1 missing=1 repaired=3\n");
  EXPECT_NE(
      r.err.find("kestrold: verify remote: the remote copy of blob " + corrupt + " is corrupt"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("the remote index " + remote_index() + " is damaged"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(base() + "/" + corrupt), good);
  EXPECT_TRUE(fs::exists(base() + "/" + missing));
  EXPECT_EQ(sql(remote_index(), "SELECT COUNT(*) FROM blobs")[0][0], n);

  // A damaged local blob is never copied over a damaged remote one.
  flip_byte(base() + "/" + corrupt);
  flip_byte(blob_file(khome, corrupt));
  std::string both = read_file(base() + "/" + corrupt);
  r = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("local blob " + corrupt + " is corrupt"), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(base() + "/" + corrupt) == both);
}

}  // namespace
}  // namespace kestrold::testing
