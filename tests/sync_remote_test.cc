// End-to-end tests of sync, recover and verify against both remotes: a real OpenSSH server,
// started for each test on a free loopback port with its own host key and a temporary HOME
// holding the client's key, and a real object store (Ceph's RADOS Gateway) shared by the suite,
// each test under a prefix of its own. What only one transport has (host keys, modes, links,
// the sshd log; keys, buckets and the clock of the store) has tests of its own.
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
#include "power_cut.h"
#include "test_util.h"

namespace kestrold::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kSshd = "/usr/sbin/sshd";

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

// A kestrold home whose blobs sync uploads, a client HOME, and the remote: its base directory
// lies below two directories that do not exist yet.
class SyncHome : public ::testing::Test {
 protected:
  // Makes the remote of the test; skips where its transport cannot run here.
  void start_remote(RemoteKind kind, bool own_server = false) {
    remote = make_test_remote(kind, chome.path(), own_server);
    KESTROLD_REMOTE_OR_SKIP(remote);
    configure();
  }
  bool sftp() const { return remote && remote->ssh(); }
  // As kestrold's messages name the base directory.
  std::string base() const { return remote->shown_base(); }

  void configure(const std::string& username = "") {
    write_config(khome.path(), remote->config(username));
  }
  void configure_url(const std::string& url) {
    write_config(khome.path(), "[remote]\nurl = \"" + url + "\"\n");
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
    o.unset = {"SSH_AUTH_SOCK", "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"};
    if (remote) remote->prepare(o);
    return o;
  }

  RunResult sync() { return run_kestrold({"sync"}, options()); }

  // Name to bytes of every file in the remote directory but the index, temporaries included.
  std::map<std::string, std::string> remote_files() const { return remote->files(); }
  std::string remote_index() const { return remote->shown(TestRemote::kIndex); }

  TempDir khome, chome, scratch;
  std::unique_ptr<TestRemote> remote;
  std::map<std::string, std::string> blobs;  // digest to content
};

std::string kind_name(const ::testing::TestParamInfo<RemoteKind>& info) {
  return remote_kind_name(info.param);
}

// The same against each remote in turn.
class SyncRemote : public SyncHome, public ::testing::WithParamInterface<RemoteKind> {
 protected:
  void SetUp() override { start_remote(GetParam()); }
};

#define BOTH_REMOTES(suite) \
  INSTANTIATE_TEST_SUITE_P( \
      Remotes, suite, ::testing::Values(RemoteKind::kSftp, RemoteKind::kObjectStore), kind_name)

// The SFTP remote alone, for what only SSH has.
class SyncOverSsh : public SyncHome {
 protected:
  void SetUp() override {
    start_remote(RemoteKind::kSftp);
    if (remote && remote->ssh()) server = remote->ssh();
  }
  std::string key_path() const { return chome / ".ssh/id_ed25519"; }
  std::string url() const { return "sftp://127.0.0.1:" + std::to_string(server->port()); }

  SshServer* server = nullptr;
};

// Waits for sshd to log the end of the n-th connection.
std::vector<long> received_after(SshServer& server, std::size_t n) {
  // sshd logs a connection's figures after the client has gone, later still on a busy machine.
  wait_until([&] { return received_per_connection(server.log()).size() >= n; },
             std::chrono::seconds(30));
  return received_per_connection(server.log());
}

TEST_P(SyncRemote, UploadsEachBlobOnceAcrossSyncs) {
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
  EXPECT_TRUE(remote->exists(TestRemote::kIndex));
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
  const int puts = remote->uploads_logged();
  if (!sftp()) {
    EXPECT_EQ(puts, 4);  // the blobs and the index
  }

  // Nothing is sent again: far fewer bytes reach the server than the smallest blob holds.
  r = sync();
  EXPECT_EQ(r.out, "sync=3\n");
  EXPECT_EQ(r.err, "");
  if (sftp()) {
    std::vector<long> received = received_after(*remote->ssh(), 2);
    ASSERT_EQ(received.size(), 2u) << remote->ssh()->log();
    EXPECT_LT(received[1], 40000);
    EXPECT_EQ(identity(), first);
  } else {
    EXPECT_EQ(remote->uploads_logged(), puts);
  }

  add_blob("a fourth blob");
  r = sync();
  EXPECT_EQ(r.out, "sync=4\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(remote_files(), blobs);
  if (sftp()) {
    std::vector<long> received = received_after(*remote->ssh(), 3);
    ASSERT_EQ(received.size(), 3u) << remote->ssh()->log();
    // The blob, and the index that now names it.
    EXPECT_LT(received[2], 40000 + static_cast<long>(remote->read(TestRemote::kIndex).size()));
    auto third = identity();
    third.erase(sha256_hex("a fourth blob"));
    EXPECT_EQ(third, first);
    // One SSH session per sync, not one per blob.
    EXPECT_EQ(count(remote->ssh()->log(), "Connection from "), 3) << remote->ssh()->log();
  } else {
    EXPECT_EQ(remote->uploads_logged(), puts + 2);
  }
}

TEST_P(SyncRemote, EmptyUrlDoesNothing) {
  add_blob("content");
  configure_url("");
  RunResult r = sync();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "sync=0\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(remote->everything().empty());
  if (sftp()) {
    EXPECT_EQ(count(remote->ssh()->log(), "Connection from "), 0);
  }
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
      configure("kestrold-no-such-user");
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
  EXPECT_TRUE(remote->everything().empty());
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

// What the object store refuses, each with a line of its own.
struct StoreRefusal {
  const char* name;
  enum { WrongAccessKey, WrongSecret, NoSuchBucket, ClockOff, NoKeys, OneKeyOnly, SharedFile } kind;
  int status;
  const char* reason;  // part of the one line on standard error
};

std::ostream& operator<<(std::ostream& os, const StoreRefusal& c) { return os << c.name; }

class SyncRefusedByStore : public SyncHome, public ::testing::WithParamInterface<StoreRefusal> {
 protected:
  void SetUp() override { start_remote(RemoteKind::kObjectStore); }
};

TEST_P(SyncRefusedByStore, UploadsNothingAndSaysWhyOnce) {
  const StoreRefusal& c = GetParam();
  for (int i = 0; i < 3; ++i) add_blob("blob " + std::to_string(i));
  RunOptions o = options();
  std::string program = kestrold_bin();
  std::vector<std::string> args = {"sync"};
  const std::string credentials = khome / "config/credentials";
  switch (c.kind) {
    case StoreRefusal::WrongAccessKey:
      o.env["AWS_ACCESS_KEY_ID"] = "KESTROLDNOSUCHKEY000";
      break;
    case StoreRefusal::WrongSecret:
      o.env["AWS_SECRET_ACCESS_KEY"] = "not-the-secret-of-this-key";
      break;
    case StoreRefusal::NoSuchBucket: {
      const ObjectStoreEndpoint& e = *remote->store();
      configure_url("s3+http://" + e.address + "/kestrold-no-such-bucket/a");
      break;
    }
    case StoreRefusal::ClockOff: {
      program = find_on_path("faketime");
      if (program.empty()) GTEST_SKIP() << "faketime is not installed";
      args = {"-f", "-1d", kestrold_bin(), "sync"};
      // The sanitizers' runtime would refuse to start behind another preloaded library.
      const char* asan = std::getenv("ASAN_OPTIONS");
      o.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
      break;
    }
    case StoreRefusal::NoKeys:
      o.env.erase("AWS_ACCESS_KEY_ID");
      o.env.erase("AWS_SECRET_ACCESS_KEY");
      break;
    case StoreRefusal::OneKeyOnly:
      o.env.erase("AWS_SECRET_ACCESS_KEY");
      break;
    case StoreRefusal::SharedFile: {
      const ObjectStoreEndpoint& e = *remote->store();
      o.env.erase("AWS_ACCESS_KEY_ID");
      o.env.erase("AWS_SECRET_ACCESS_KEY");
      write_file(credentials, "token\ns3_access_key = " + e.access_key +
                                  "\ns3_secret_key = " + e.secret_key + "\n");
      ::chmod(credentials.c_str(), 0644);
      break;
    }
  }
  RunResult r = run_program(program, args, o);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "sync=0\n");
  EXPECT_EQ(r.err.rfind("kestrold: sync: ", 0), 0u) << r.err;
  EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
  // Nothing secret is ever shown.
  EXPECT_EQ(r.err.find(remote->store()->secret_key), std::string::npos) << r.err;
  EXPECT_TRUE(remote->everything().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncRefusedByStore,
    ::testing::Values(
        StoreRefusal{"WrongAccessKey", StoreRefusal::WrongAccessKey, 1,
                     "does not know the access key KESTROLDNOSUCHKEY000 (check AWS_ACCESS_KEY_ID"},
        StoreRefusal{"WrongSecret", StoreRefusal::WrongSecret, 1,
                     "refused the signature: the secret key is not the one of access key "},
        StoreRefusal{"NoSuchBucket", StoreRefusal::NoSuchBucket, 1,
                     "the bucket kestrold-no-such-bucket does not exist at 127.0.0.1:"},
        StoreRefusal{"ClockOff", StoreRefusal::ClockOff, 1,
                     "refused the request time: this machine's clock is too far from the "
                     "server's"},
        StoreRefusal{"NoKeys", StoreRefusal::NoKeys, 2,
                     "no keys for the object store: put s3_access_key = ... and s3_secret_key"},
        StoreRefusal{"OneKeyOnly", StoreRefusal::OneKeyOnly, 2,
                     "AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY is not"},
        StoreRefusal{"CredentialsOthersMayRead", StoreRefusal::SharedFile, 2,
                     "holds keys but other users may read it: chmod 600 "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SyncHome, KeysComeFromTheCredentialsFileBelowTheToken) {
  start_remote(RemoteKind::kObjectStore);
  if (IsSkipped() || HasFatalFailure()) return;
  const ObjectStoreEndpoint& e = *remote->store();
  add_blob("one");
  // The first line stays the HTTP token; the keys follow it.
  const std::string credentials = khome / "config/credentials";
  write_file(credentials, "0123456789abcdef0123456789abcdef\ns3_access_key = " + e.access_key +
                              "\ns3_secret_key = \"" + e.secret_key + "\"\n");
  ::chmod(credentials.c_str(), 0600);
  RunOptions o = options();
  o.env.erase("AWS_ACCESS_KEY_ID");
  o.env.erase("AWS_SECRET_ACCESS_KEY");
  RunResult r = run_kestrold({"sync"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sync=1\n");
  EXPECT_EQ(remote_files(), blobs);
}

// An HTTPS endpoint with a certificate nobody vouches for: openssl's own test server.
TEST_F(SyncHome, AStoreOverHttpsIsTrustedOnlyWithACertificateThatVerifies) {
  const std::string openssl = find_on_path("openssl");
  if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
  TempDir certs;
  ASSERT_EQ(run_tool({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                      certs / "key.pem", "-out", certs / "cert.pem", "-days", "1", "-subj",
                      "/CN=127.0.0.1"}),
            0);
  int port = -1;
  pid_t server = -1;
  for (int attempt = 0; attempt < 5 && server < 0; ++attempt) {
    port = free_port();
    RunOptions o;
    o.home_set = false;
    int out = -1;
    pid_t pid =
        spawn_program(openssl,
                      {"s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port),
                       "-cert", certs / "cert.pem", "-key", certs / "key.pem"},
                      o, &out);
    ::close(out);
    if (wait_until([&] { return connect_to(port, 1).ok(); }, std::chrono::seconds(10)))
      server = pid;
    else
      kill_and_reap(pid);
  }
  ASSERT_GT(server, 0) << "openssl s_server did not start";
  add_blob("one");
  configure_url("s3://127.0.0.1:" + std::to_string(port) + "/kestrold");
  RunOptions o = options();
  o.env["AWS_ACCESS_KEY_ID"] = "KESTROLDTESTKEY00000";
  o.env["AWS_SECRET_ACCESS_KEY"] = "kestrold-test-secret";
  RunResult checked = run_kestrold({"sync"}, o);
  // verify_tls = false lets the same connection through, to whatever the server says then (a
  // page of its own, no listing: recover finds no index there).
  TempDir fresh;
  write_config(fresh.path(),
               "[server]\nverify_tls = false\n" + read_file(khome / "config/config.toml"));
  o.home = fresh.path();
  RunResult unchecked = run_kestrold({"recover"}, o);
  kill_and_reap(server);
  EXPECT_EQ(checked.status, 1);
  EXPECT_EQ(checked.out, "sync=0\n");
  EXPECT_EQ(count(checked.err, "\n"), 1) << checked.err;
  EXPECT_EQ(checked.err.rfind(
                "kestrold: sync: cannot connect to 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << checked.err;
  EXPECT_NE(checked.err.find("certificate"), std::string::npos) << checked.err;
  EXPECT_NE(checked.err.find("verify_tls = false"), std::string::npos) << checked.err;
  EXPECT_EQ(unchecked.err.find("certificate"), std::string::npos) << unchecked.err;
  EXPECT_NE(unchecked.err.find("the remote holds no index at index.sqlite"), std::string::npos)
      << unchecked.err;
}

struct Unreachable {
  const char* name;
  RemoteKind kind;
  bool listening;  // a socket that takes the connection but never answers
};

std::ostream& operator<<(std::ostream& os, const Unreachable& c) { return os << c.name; }

class SyncUnreachable : public SyncHome, public ::testing::WithParamInterface<Unreachable> {};

TEST_P(SyncUnreachable, EndsWithinTheConnectLimit) {
  int port = 0;
  Fd holder = loopback_socket(GetParam().listening, &port);
  if (!GetParam().listening) holder = Fd();  // nothing listens on the port now
  const std::string where = "127.0.0.1:" + std::to_string(port);
  configure_url(GetParam().kind == RemoteKind::kSftp ? "sftp://" + where
                                                     : "s3+http://" + where + "/kestrold");
  for (int i = 0; i < 3; ++i) add_blob("blob " + std::to_string(i));

  auto start = Clock::now();
  RunOptions o = options();
  o.env["AWS_ACCESS_KEY_ID"] = "KESTROLDTESTKEY00000";
  o.env["AWS_SECRET_ACCESS_KEY"] = "kestrold-test-secret";
  RunResult r = run_kestrold({"sync"}, o);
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

INSTANTIATE_TEST_SUITE_P(
    Table, SyncUnreachable,
    ::testing::Values(Unreachable{"NothingListens", RemoteKind::kSftp, false},
                      Unreachable{"NeverAnswers", RemoteKind::kSftp, true},
                      Unreachable{"StoreNothingListens", RemoteKind::kObjectStore, false},
                      Unreachable{"StoreNeverAnswers", RemoteKind::kObjectStore, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A transport whose library cannot be loaded (run_kestrold_without).
struct Unloadable {
  const char* name;
  RemoteKind kind;
  const char* soname;
  const char* purpose;
  const char* package;
};

std::ostream& operator<<(std::ostream& os, const Unloadable& c) { return os << c.name; }

class SyncWithoutItsLibrary : public SyncHome, public ::testing::WithParamInterface<Unloadable> {};

TEST_P(SyncWithoutItsLibrary, SaysWhatCannotBeLoadedAndWhatToInstall) {
  const Unloadable& c = GetParam();
  int port = 0;
  Fd holder = loopback_socket(true, &port);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  configure_url(c.kind == RemoteKind::kSftp ? "sftp://" + where
                                            : "s3+http://" + where + "/kestrold");
  add_blob("one");
  RunOptions o = options();
  o.env["AWS_ACCESS_KEY_ID"] = "KESTROLDTESTKEY00000";
  o.env["AWS_SECRET_ACCESS_KEY"] = "kestrold-test-secret";
  std::string skip;
  RunResult r = run_kestrold_without(c.soname, {"sync"}, o, skip);
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sync=0\n");
  const std::string said =
      "kestrold: sync: cannot load " + std::string(c.soname) + " for " + c.purpose + " (";
  EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
  const std::string package = *c.package ? c.package : "the package that provides it";
  EXPECT_NE(r.err.find("): install " + package + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SyncWithoutItsLibrary,
    ::testing::Values(Unloadable{"Sftp", RemoteKind::kSftp, KESTROLD_LIBSSH_SONAME, "SFTP",
                                 KESTROLD_LIBSSH_PACKAGE},
                      Unloadable{"ObjectStore", RemoteKind::kObjectStore, KESTROLD_LIBCURL_SONAME,
                                 "object stores", KESTROLD_LIBCURL_PACKAGE}),
    [](const auto& info) { return std::string(info.param.name); });

struct Interruption {
  const char* name;
  RemoteKind kind;
  int signal;  // sent to the server (and its sessions) midway
};

std::ostream& operator<<(std::ostream& os, const Interruption& c) { return os << c.name; }

class SyncInterrupted : public SyncHome, public ::testing::WithParamInterface<Interruption> {
 protected:
  // A gateway of the test's own, as it is killed.
  void SetUp() override { start_remote(GetParam().kind, true); }
};

TEST_P(SyncInterrupted, LeavesOnlyCompleteFilesAndEndsPromptly) {
  // The store's uploads are many at once, and visible only whole: more of them, so that the
  // interruption finds some placed and others on their way.
  const int total = sftp() ? 8 : 48;
  for (int i = 0; i < total; ++i) add_blob(random_bytes(4 << 20, 10 + i));
  int out_fd = -1;
  pid_t pid = spawn_kestrold({"sync"}, options(), &out_fd);

  // Interrupt the server while a blob is on its way: over SFTP a file that does not hold a whole
  // blob yet, under whatever name the upload gives it; in the store, some blobs placed, not all.
  bool in_flight = false, ended = false;
  wait_until(
      [&] {
        if (sftp()) {
          std::error_code ec;
          for (const auto& e : fs::directory_iterator(base(), ec)) {
            auto it = blobs.find(e.path().filename());
            if (it == blobs.end() || fs::file_size(e.path(), ec) < it->second.size())
              return in_flight = true;
          }
        } else {
          std::size_t placed = remote->everything().size();
          if (placed > 0 && placed < blobs.size()) return in_flight = true;
        }
        return ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
      },
      std::chrono::seconds(60));
  remote->signal(GetParam().signal);
  auto interrupted = Clock::now();

  std::string out = read_until_closed(out_fd, std::chrono::seconds(30));
  // A server that stops answering is given up after 10 s; a dead one at once.
  EXPECT_LT(Clock::now() - interrupted, std::chrono::seconds(20));
  if (!ended) kill_and_reap(pid);  // only when it hung past the limit
  if (sftp())
    remote->kill_all();
  else
    remote->resume();  // to look at what it holds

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

INSTANTIATE_TEST_SUITE_P(
    Table, SyncInterrupted,
    ::testing::Values(Interruption{"ServerKilled", RemoteKind::kSftp, SIGKILL},
                      Interruption{"ServerFrozen", RemoteKind::kSftp, SIGSTOP},
                      Interruption{"StoreKilled", RemoteKind::kObjectStore, SIGKILL},
                      Interruption{"StoreFrozen", RemoteKind::kObjectStore, SIGSTOP}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the built binary with its standard error (and output) on a terminal; what it drew there.
std::string run_on_terminal(const std::vector<std::string>& args, const RunOptions& o) {
  std::string bin = kestrold_bin();
  std::vector<std::string> words = args;
  std::vector<char*> argv = {bin.data()};
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("KESTROLD_HOME", o.home.c_str(), 1);
    for (const std::string& name : o.unset) ::unsetenv(name.c_str());
    for (const auto& [name, value] : o.env) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown = read_until_closed(master, std::chrono::seconds(60));
  kill_and_reap(pid);
  return shown;
}

// A command that moves blobs, and how its progress line reads.
struct Shown {
  const char* name;
  std::vector<std::string> args;
  const char* line;   // how the line starts
  const char* count;  // the blobs done of all
  const char* result;
};

std::ostream& operator<<(std::ostream& os, const Shown& c) { return os << c.name; }

class ShowsProgress : public SyncHome,
                      public ::testing::WithParamInterface<std::tuple<Shown, RemoteKind>> {
 protected:
  void SetUp() override { start_remote(std::get<1>(GetParam())); }
};

TEST_P(ShowsProgress, OnATerminalOnly) {
  const Shown& c = std::get<0>(GetParam());
  for (int i = 0; i < 3; ++i) add_blob("blob " + std::to_string(i));
  RunOptions o = options();
  if (c.args[0] != "sync") {
    ASSERT_EQ(sync().status, 0);
  }
  // recover runs into new homes, one for each run.
  TempDir fresh, piped_home;
  auto home_for = [&](const TempDir& home) {
    RunOptions h = o;
    if (c.args[0] == "recover") {
      write_file(home / "config/config.toml", read_file(khome / "config/config.toml"));
      h.home = home.path();
    }
    return h;
  };
  std::string shown = run_on_terminal(c.args, home_for(fresh));
  EXPECT_NE(shown.find(std::string("\r\033[K") + c.line), std::string::npos) << shown;
  EXPECT_NE(shown.find(c.count), std::string::npos) << shown;
  EXPECT_NE(shown.find(" MiB"), std::string::npos) << shown;
  // Erased before the result line.
  EXPECT_NE(shown.find(std::string("\r\033[K") + c.result), std::string::npos) << shown;
  // Never where scripts read.
  RunResult piped = run_kestrold(c.args, home_for(piped_home));
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err.find(c.line), std::string::npos) << piped.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShowsProgress,
    ::testing::Combine(
        ::testing::Values(
            Shown{"Sync", {"sync"}, "syncing ", "/3 blobs uploaded", "sync=3"},
            Shown{"Recover", {"recover"}, "recovering: ", "/3 blobs fetched", "recover=3"},
            Shown{"VerifyRemote",
                  {"verify", "remote"},
                  "verifying the remote: ",
                  "/3 blobs read",
                  "verify=3"}),
        ::testing::Values(RemoteKind::kSftp, RemoteKind::kObjectStore)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + remote_kind_name(std::get<1>(info.param));
    });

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

// Flips one byte of a remote file, keeping its size.
void flip_remote_byte(const TestRemote& remote, const std::string& name) {
  std::string bytes = remote.read(name);
  ASSERT_FALSE(bytes.empty()) << name;
  bytes[bytes.size() / 2] ^= 0x5a;
  remote.write(name, bytes);
}

TEST_P(SyncRemote, CorruptLocalBlobsAreNeverPlacedAndKeepTheOldIndex) {
  std::string kept = random_bytes(50000, 3), gone = random_bytes(70000, 4);
  add_blob(kept);
  ASSERT_EQ(sync().status, 0);
  std::string index_before = remote->read(TestRemote::kIndex);
  ASSERT_FALSE(index_before.empty());

  // A local blob damaged while its remote copy is good, and one damaged before it ever left,
  // whose stale, shorter remote copy must not be replaced by it either.
  add_blob(gone);
  std::string d_kept = sha256_hex(kept), d_gone = sha256_hex(gone);
  remote->write(d_gone, "stale");
  flip_byte(blob_file(khome, d_kept));
  flip_byte(blob_file(khome, d_gone));

  RunResult r = sync();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "sync=1\n");
  EXPECT_EQ(r.err, "kestrold: sync: local blob " + d_gone + " is corrupt\n");
  EXPECT_EQ(remote->read(d_kept), kept);
  EXPECT_EQ(remote->read(d_gone), "stale");
  // A failed blob leaves the previous index, whose rows all name blobs that are there.
  EXPECT_TRUE(remote->read(TestRemote::kIndex) == index_before);
  for (const auto& [name, bytes] : remote_files()) EXPECT_TRUE(is_digest(name)) << name;
}

// Packed contents reach the remote under their digests, read and checked through the store; one
// whose chunk is damaged is never placed.
TEST_P(SyncRemote, PackedContentsAreUploadedReadThroughTheStore) {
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
          "p.id=c.pack WHERE c.hash=(SELECT substr(chunks,321,32) FROM "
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
  EXPECT_FALSE(remote->exists(sha256_hex(damaged)));
  for (const auto& [name, bytes] : remote_files()) EXPECT_TRUE(is_digest(name)) << name;
}

// A content held only in packs is this home's as much as a loose one: verify remote puts it back
// on a remote that lost it.
TEST_P(SyncRemote, VerifyRemotePutsBackPackedContentsTheRemoteLost) {
  add_blob(random_bytes(3u << 20, 41));  // cut into chunks as it is recorded
  add_blob("small, packed by pack");
  ASSERT_EQ(run_kestrold({"pack"}, options()).out, "pack=1\n");
  ASSERT_EQ(sync().status, 0);
  for (const auto& [digest, content] : blobs) remote->remove(digest);
  RunResult v = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "verify=0 corrupt=0 missing=2 repaired=2\n");
  EXPECT_TRUE(remote_files() == blobs) << "the remote differs from the recorded contents";
}

TEST_P(SyncRemote, RowsThatAreNotDigestsNeverBecomePaths) {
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
  std::vector<std::string> written = remote->everything();
  EXPECT_EQ(written.size(), 1u) << ::testing::PrintToString(written);
  EXPECT_FALSE(remote->exists(TestRemote::kIndex));
  EXPECT_EQ(read_file(outside / "id_ed25519"), "private key");
}

TEST_F(SyncOverSsh, PlantedLinksAreReplacedStaleTemporariesRemovedAndModesPrivate) {
  add_blob(random_bytes(3000, 5));
  RunResult r = sync();
  ASSERT_EQ(r.status, 0) << r.err;
  // What sync creates is for the remote user only.
  for (const std::string& dir : {fs::path(base()).parent_path().string(), base()}) {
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

TEST_P(SyncRemote, AFullRemoteDiskIsOneReasonAndStatusOne) {
  std::string why;
  if (!remote->limit_space(1 << 20, &why)) GTEST_SKIP() << why;
  configure();
  // A store refuses an object that would pass its quota; uploads at once all see it empty, so
  // that one blob is larger than all the room there is.
  for (int i = 0; i < 6; ++i) add_blob(random_bytes(sftp() || i > 0 ? 300 << 10 : 2 << 20, 20 + i));
  RunResult r = sync();
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.out.rfind("sync=", 0), 0u) << r.out;
  EXPECT_LT(std::stoi(r.out.substr(5)), 6);
  EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find("cannot write to " + base()), std::string::npos) << r.err;
  // Named as such, not as a failure of the server's.
  EXPECT_NE(r.err.find(sftp() ? ": the remote disk is full" : ": the object store is full (HTTP "),
            std::string::npos)
      << r.err;
  // Whatever is under a blob's name is the whole blob; no temporary is left behind.
  for (const auto& [name, bytes] : remote_files()) {
    ASSERT_TRUE(is_digest(name)) << name;
    EXPECT_TRUE(bytes == blobs[name]) << name;
  }
  EXPECT_FALSE(remote->exists(TestRemote::kIndex));
}

// ---------------------------------------------------------------- recover

// A home with a history of a few files with several versions each, synced, and a new home to
// recover it into.
class HistoryHome : public SyncHome {
 protected:
  void make_history(RemoteKind kind, bool own_server = false) {
    start_remote(kind, own_server);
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

  // The histories of the tree's files, as `history` prints them.
  std::vector<std::string> histories(const RunOptions& o) {
    std::vector<std::string> out;
    out.push_back(run_kestrold({"history", tree / "sub/note.txt"}, o).out);
    for (int i = 0; i < 4; ++i)
      out.push_back(run_kestrold({"history", tree / ("f" + std::to_string(i))}, o).out);
    return out;
  }

  // What a user sees of the history: every answer that recover must bring back.
  std::vector<std::string> answers(const RunOptions& o) {
    std::vector<std::string> out;
    out.push_back(run_kestrold({"stats"}, o).out);
    out.push_back(run_kestrold({"roots"}, o).out);
    for (const std::string& h : histories(o)) out.push_back(h);
    std::istringstream lines(out[2]);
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

  RunOptions fresh_home(const TempDir& home) {
    RunOptions o = options();
    o.home = home.path();
    write_file(home / "config/config.toml", read_file(khome / "config/config.toml"));
    return o;
  }
  RunOptions fresh_home() { return fresh_home(newhome); }

  // What recover prints of the history: the root, then the count.
  std::string recovered(int blobs) const {
    return "root " + tree.path() + "\nrecover=" + std::to_string(blobs) + "\n";
  }
  int blob_count() {
    return static_cast<int>(sql(khome / "data/index.sqlite", "SELECT digest FROM blobs").size());
  }
  // A blob of the history that is not the empty one.
  std::string some_blob() {
    for (const auto& row : sql(khome / "data/index.sqlite", "SELECT digest FROM blobs"))
      if (row[0] != sha256_hex("")) return row[0];
    return "";
  }

  TempDir tree, newhome;
};

class Recovery : public HistoryHome, public ::testing::WithParamInterface<RemoteKind> {
 protected:
  void SetUp() override { make_history(GetParam()); }
};

TEST_P(Recovery, ANewHomeAnswersExactlyAsTheLostOne) {
  std::vector<std::string> before = answers(options());
  int blobs_before =
      static_cast<int>(sql(khome / "data/index.sqlite", "SELECT digest FROM blobs").size());
  fs::remove_all(khome.path() + "/data");  // the machine is lost

  RunOptions o = fresh_home();
  RunResult r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, recovered(blobs_before));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(answers(o), before);
  RunResult v = run_kestrold({"verify"}, o);
  EXPECT_EQ(v.status, 0) << v.err;
  // It carries the history on: its syncs place its index where it came from.
  write_file(tree / "later", "recorded after the recovery");
  ASSERT_EQ(run_kestrold({"ingest", tree / "later"}, o).status, 0);
  RunResult s = run_kestrold({"sync"}, o);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "sync=" + std::to_string(blobs_before + 1) + "\n");

  // A home that holds versions is never overwritten.
  std::string index = read_file(newhome / "data/index.sqlite");
  r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "recover=0\n");
  EXPECT_NE(r.err.find("kestrold: recover: the index already holds "), std::string::npos) << r.err;
  EXPECT_TRUE(read_file(newhome / "data/index.sqlite") == index);
}

TEST_P(Recovery, WhatCouldNotBeFetchedIsNamedAndTheNextRecoverFetchesIt) {
  std::vector<std::string> before = answers(options());
  auto rows = sql(khome / "data/index.sqlite", "SELECT digest FROM blobs");
  ASSERT_GE(rows.size(), 3u);
  // One remote blob is out of reach for the first run, and one is damaged.
  std::string away = rows[0][0], damaged = rows[1][0];
  remote->move_away(away);
  std::string good = remote->read(damaged);
  remote->write(damaged, std::string(good.size(), 'x'));

  RunOptions o = fresh_home();
  RunResult r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, recovered(static_cast<int>(rows.size()) - 2));
  EXPECT_NE(r.err.find(away + " is missing"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(damaged + " is corrupt"), std::string::npos) << r.err;
  // Every version is there, those without their content named; the damaged copy was never
  // stored.
  EXPECT_NE(r.err.find("kestrold: recover: versions recorded without their content, which could "
                       "not be fetched"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(run_kestrold({"stats"}, o).out, before[0]);
  EXPECT_FALSE(fs::exists(blob_file(newhome, damaged)));
  EXPECT_EQ(run_kestrold({"history", tree / "sub/note.txt"}, o).out, before[2]);
  RunResult v = run_kestrold({"verify"}, o);
  EXPECT_EQ(v.status, 1);
  EXPECT_NE(v.err.find("blob " + away + " is missing from the store"), std::string::npos) << v.err;
  // Again while the remote still lacks them: nothing more, and the home stays one to fill in.
  r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "recover=0\n");
  EXPECT_NE(r.err.find("2 contents are still missing; run recover again once the remote holds "
                       "them"),
            std::string::npos)
      << r.err;

  remote->move_back(away);
  remote->write(damaged, good);
  r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "recover=2\n");
  EXPECT_EQ(answers(o), before);
  v = run_kestrold({"verify"}, o);
  EXPECT_EQ(v.status, 0) << v.err;
  // Once whole, the home is refused like any other that holds versions.
  EXPECT_EQ(run_kestrold({"recover"}, o).status, 2);
}

// A power cut at any point of a recover: every state holds a usable index whose versions all
// have their blobs, and once recover reported, the whole history.
TEST_P(Recovery, APowerCutDuringRecoverLosesNothingItReported) {
  if (!PowerCutLog::available()) GTEST_SKIP() << "the write log's library was not built";
  const std::string versions =
      sql(khome / "data/index.sqlite", "SELECT COUNT(*) FROM versions;")[0][0];
  fs::remove_all(khome.path() + "/data");
  RunOptions o = fresh_home();
  PowerCutLog log(newhome.path());
  RunResult r = log.run({"recover"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  const int states = log.replay(240, 27, [&](const CutState& s) -> std::string {
    const std::string home = s.at(fs::canonical(newhome.path()).string());
    std::string fault = check_home_after_cut(home);
    if (!fault.empty() || s.commands_done < 1) return fault;
    if (!fs::exists(home + "/data/index.sqlite") ||
        sql(home + "/data/index.sqlite", "SELECT COUNT(*) FROM versions;")[0][0] != versions)
      return "a history recover reported is not all there";
    return "";
  });
  EXPECT_GT(states, 1);
}

// ---------------------------------------------------------------- verify

TEST_P(Recovery, VerifyQuarantinesDamageAndRepairsItFromTheRemote) {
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
  configure_url("");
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

// A remote that lacks a blob its sound index names is told as that blob missing, and the index
// is left as it is: only a damaged or absent one is ever replaced.
TEST_P(Recovery, VerifyRemoteNamesAMissingBlobAndKeepsASoundIndex) {
  auto rows = sql(khome / "data/index.sqlite", "SELECT digest FROM blobs");
  const std::string missing = rows[0][0];
  const std::string index_bytes = remote->read(TestRemote::kIndex);
  // Under SFTP the index's file is looked at too: a copy of the same bytes put over it is a
  // replacement all the same.
  struct stat before {};
  const bool files = remote->ssh() != nullptr;
  if (files) ASSERT_EQ(::stat(remote_index().c_str(), &before), 0);
  remote->remove(missing);
  RunResult r = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "verify=" + std::to_string(rows.size() - 1) + " corrupt=0 missing=1 repaired=1\n");
  EXPECT_EQ(r.err, "kestrold: verify remote: the remote copy of blob " + missing + " is missing\n");
  EXPECT_TRUE(remote->exists(missing));
  struct stat after {};
  if (files) {
    ASSERT_EQ(::stat(remote_index().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the sound remote index was replaced";
  }
  EXPECT_TRUE(remote->read(TestRemote::kIndex) == index_bytes);

  // Missing from both sides: named, and the run fails; the index still stays.
  remote->remove(missing);
  fs::remove(blob_file(khome, missing));
  sql(khome / "data/index.sqlite", "DELETE FROM blobs WHERE digest='" + missing + "';");
  r = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("the remote index names blobs that are missing from the remote and from "
                       "here: " +
                       missing),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("is damaged"), std::string::npos) << r.err;
  if (files) {
    ASSERT_EQ(::stat(remote_index().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
  EXPECT_TRUE(remote->read(TestRemote::kIndex) == index_bytes);
}

TEST_P(Recovery, VerifyRemoteReplacesBadCopiesFromGoodLocalOnes) {
  auto rows = sql(khome / "data/index.sqlite", "SELECT digest FROM blobs");
  std::string n = std::to_string(rows.size());
  RunResult r = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "verify=" + n + " corrupt=0 missing=0 repaired=0\n");

  std::string corrupt = rows[0][0] == sha256_hex("") ? rows[1][0] : rows[0][0];
  std::string missing = rows[2][0];
  std::string good = remote->read(corrupt);
  flip_remote_byte(*remote, corrupt);
  remote->remove(missing);
  remote->write(TestRemote::kIndex, "not an index");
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
  EXPECT_EQ(remote->read(corrupt), good);
  EXPECT_TRUE(remote->exists(missing));
  EXPECT_EQ(
      sql(remote->local_copy(TestRemote::kIndex, scratch), "SELECT COUNT(*) FROM blobs")[0][0], n);

  // A damaged local blob is never copied over a damaged remote one.
  flip_remote_byte(*remote, corrupt);
  flip_byte(blob_file(khome, corrupt));
  std::string both = remote->read(corrupt);
  r = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("local blob " + corrupt + " is corrupt"), std::string::npos) << r.err;
  EXPECT_TRUE(remote->read(corrupt) == both);
}

// ---------------------------------------------------------------- the remote's history

// What a new home can find wrong with the remote it would recover from.
struct Damage {
  const char* name;
  enum { kBlobAway, kIndexCutShort, kIndexPageZeroed } kind;
};

std::ostream& operator<<(std::ostream& os, const Damage& c) { return os << c.name; }

class DamagedRemote : public HistoryHome,
                      public ::testing::WithParamInterface<std::tuple<Damage, RemoteKind>> {
 protected:
  void SetUp() override { make_history(std::get<1>(GetParam())); }
};

// A new home that could not recover, or recover all, never turns the remote into its own: its
// verify remote and its sync leave the index as it is, and the home that holds the history
// mends the remote, after which the new home gets all of it.
TEST_P(DamagedRemote, ANewHomeLeavesItForTheHomeThatHoldsTheHistory) {
  const Damage& c = std::get<0>(GetParam());
  const std::vector<std::string> before = answers(options());
  const std::string away = some_blob();
  std::string index = remote->read(TestRemote::kIndex);
  constexpr std::size_t kPage = 4096;
  ASSERT_GT(index.size(), 3 * kPage);
  switch (c.kind) {
    case Damage::kBlobAway:
      remote->move_away(away);
      break;
    case Damage::kIndexCutShort:
      index.resize(index.size() / 2);
      remote->write(TestRemote::kIndex, index);
      break;
    case Damage::kIndexPageZeroed:
      std::fill(index.begin() + kPage, index.begin() + 2 * kPage, '\0');
      remote->write(TestRemote::kIndex, index);
      break;
  }
  const bool damaged = c.kind != Damage::kBlobAway;

  RunOptions o = fresh_home();
  RunResult r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, damaged ? 2 : 1) << r.err;
  if (damaged) {
    EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
    EXPECT_EQ(
        r.err.rfind("kestrold: recover: the remote index " + remote_index() + " is damaged: ", 0),
        0u)
        << r.err;
  }
  RunResult v = run_kestrold({"verify", "remote"}, o);
  EXPECT_EQ(v.status, 1) << v.err;
  EXPECT_TRUE(remote->read(TestRemote::kIndex) == index) << "the new home replaced the index";
  if (damaged) {
    EXPECT_NE(v.err.find("the remote index " + remote_index() + " is damaged"), std::string::npos)
        << v.err;
    EXPECT_NE(v.err.find("this home has never synced to this remote nor been recovered from it"),
              std::string::npos)
        << v.err;
  } else {
    // Not damaged: an index that names a blob nobody has.
    EXPECT_NE(v.err.find("missing from the remote and from here: " + away), std::string::npos)
        << v.err;
    EXPECT_EQ(v.err.find("damaged"), std::string::npos) << v.err;
  }
  RunResult s = run_kestrold({"sync"}, o);
  EXPECT_EQ(s.status, damaged ? 2 : 1) << s.err;
  EXPECT_TRUE(remote->read(TestRemote::kIndex) == index) << "the new home's sync replaced it";

  RunResult mend = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(mend.status, 0) << mend.err;
  EXPECT_EQ(mend.out.substr(mend.out.rfind(' ')), " repaired=1\n") << mend.out;
  r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(answers(o), before);
  EXPECT_EQ(run_kestrold({"verify"}, o).status, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DamagedRemote,
    ::testing::Combine(::testing::Values(Damage{"BlobAway", Damage::kBlobAway},
                                         Damage{"IndexCutShort", Damage::kIndexCutShort},
                                         Damage{"IndexPageZeroed", Damage::kIndexPageZeroed}),
                       ::testing::Values(RemoteKind::kSftp, RemoteKind::kObjectStore)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + remote_kind_name(std::get<1>(info.param));
    });

TEST_P(Recovery, AHomeThatNeverSyncedThereWritesNothingOverAnothersHistory) {
  const std::string index = remote->read(TestRemote::kIndex);
  const std::map<std::string, std::string> files = remote_files();
  TempDir other_tree;
  write_file(other_tree / "mine", "a history of its own");
  RunOptions o = fresh_home();
  ASSERT_EQ(run_kestrold({"add", other_tree.path()}, o).status, 0);
  RunResult r = run_kestrold({"sync"}, o);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "sync=0\n");
  EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
  EXPECT_NE(r.err.find("the remote index " + remote_index() +
                       " holds a history this home's index does not: this home has never synced "
                       "to this remote nor been recovered from it, so it writes nothing there"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(remote->read(TestRemote::kIndex) == index);
  EXPECT_EQ(remote_files(), files);
  // Its verify remote reads; the home that placed the index still syncs.
  RunResult v = run_kestrold({"verify", "remote"}, o);
  EXPECT_EQ(v.status, 1) << v.err;
  EXPECT_EQ(remote_files(), files);
  EXPECT_EQ(sync().status, 0);
}

// ---------------------------------------------------------------- a hostile remote

// What whoever controls the remote plants in its index.
struct Plant {
  const char* name;
  std::string sql;   // run on the remote index, the digests of a blob and of none named
  int status;        // of recover
  const char* says;  // part of its one line on standard error; nullptr: nothing
  bool installs;     // the history comes back
  const char* root;  // a root recover registers besides the tree's
};

std::ostream& operator<<(std::ostream& os, const Plant& c) { return os << c.name; }

class HostileRemote : public HistoryHome,
                      public ::testing::WithParamInterface<std::tuple<Plant, RemoteKind>> {
 protected:
  void SetUp() override { make_history(std::get<1>(GetParam())); }
};

// The words of a plant's SQL that stand for the history's own.
std::string with(std::string sql, const std::string& word, const std::string& value) {
  for (std::size_t at = sql.find(word); at != std::string::npos; at = sql.find(word, at))
    sql.replace(at, word.size(), value);
  return sql;
}

TEST_P(HostileRemote, ControlsNothingOfTheHomeThatRecovers) {
  const Plant& c = std::get<0>(GetParam());
  const std::vector<std::string> before = histories(options());
  const std::string copy = remote->local_copy(TestRemote::kIndex, scratch);
  const std::string blob = some_blob();
  const std::string size =
      sql(khome / "data/index.sqlite", "SELECT size FROM blobs WHERE digest='" + blob + "'")[0][0];
  const std::string planted = with(with(c.sql, "BLOB", blob), "SIZE", size);
  sql(copy, planted);
  remote->write(TestRemote::kIndex, read_file(copy));

  RunOptions o = fresh_home();
  RunResult r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.says) {
    EXPECT_EQ(count(r.err, "\n"), 1) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.err, "");
  }
  if (!c.installs) {
    EXPECT_EQ(r.out, "recover=0\n");
    EXPECT_EQ(run_kestrold({"stats"}, o).out, "blobs=0\nversions=0\n");
    return;
  }
  // The roots watch will record are shown before the count.
  std::string roots = "root " + tree.path() + "\n";
  if (c.root) roots += std::string("root ") + c.root + "\n";
  EXPECT_EQ(r.out, roots + "recover=" + std::to_string(blob_count()) + "\n");
  // Nothing of the file but its rows came along: the next recordings keep the history.
  const std::string index = newhome / "data/index.sqlite";
  EXPECT_TRUE(sql(index,
                  "SELECT name FROM sqlite_schema WHERE name IN ('evil','extra','v',"
                  "'mine')")
                  .empty());
  EXPECT_EQ(sql(index, "SELECT sql FROM sqlite_schema WHERE type='trigger' ORDER BY name"),
            sql(khome / "data/index.sqlite",
                "SELECT sql FROM sqlite_schema WHERE type='trigger' ORDER BY name"));
  TempDir later;
  write_file(later / "new", "recorded after the recovery");
  ASSERT_EQ(run_kestrold({"add", later.path()}, o).status, 0);
  EXPECT_EQ(histories(o), before);
  RunResult v = run_kestrold({"verify"}, o);
  EXPECT_EQ(v.status, 0) << v.err;
  expect_counts_exact(index);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileRemote,
    ::testing::Combine(
        ::testing::Values(
            Plant{"ATriggerOnScans",
                  "CREATE TRIGGER evil AFTER INSERT ON scans BEGIN DELETE FROM versions; END;", 1,
                  "holds what kestrold never puts there, which was left out: trigger evil", true,
                  nullptr},
            Plant{"ATriggerOfKestroldsNameRewritten",
                  "DROP TRIGGER versions_added; CREATE TRIGGER versions_added AFTER INSERT ON "
                  "versions BEGIN DELETE FROM blobs; END;",
                  1, "trigger versions_added (not as kestrold writes it)", true, nullptr},
            Plant{"TablesViewsAndIndexesOfItsOwn",
                  "CREATE TABLE extra(x); CREATE VIEW v AS SELECT * FROM versions; CREATE INDEX "
                  "mine ON versions(digest);",
                  1, "which was left out: table extra, view v, index mine", true, nullptr},
            Plant{"AnExtraRoot", "INSERT INTO roots(path,mode) VALUES('/planted','full');", 0,
                  nullptr, true, "/planted"},
            Plant{"RowsThatFailTheirChecks",
                  "INSERT INTO versions(path,digest,mtime,reason,size) VALUES(char(47,120,0,121),"
                  "'BLOB',1,'manual',SIZE),('/y','not a digest',1,'manual',1),('/z','BLOB',-4,"
                  "'manual',SIZE),('/w','BLOB',1,'man ual',SIZE);"
                  "INSERT INTO versions(path,digest,mtime,reason,size,mode) VALUES('/m','BLOB',1,"
                  "'manual',SIZE,262143);"
                  "INSERT INTO blobs(digest,size) VALUES(printf('%.64c','a'),-5);"
                  "INSERT INTO removals(path,at,after_id) VALUES('/r','soon',1);",
                  1,
                  "has rows that fail kestrold's checks, which were left out: blobs row 7: its "
                  "size is not a size and 6 more",
                  true, nullptr},
            Plant{"ANewerSchema", "PRAGMA user_version=99;", 2,
                  "cannot be used: it was written by a newer kestrold", false, nullptr},
            Plant{"VersionsAsAView",
                  "ALTER TABLE versions RENAME TO kept; CREATE VIEW versions AS SELECT * FROM "
                  "kept;",
                  2, "cannot be used: it has no table versions", false, nullptr}),
        ::testing::Values(RemoteKind::kSftp, RemoteKind::kObjectStore)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + remote_kind_name(std::get<1>(info.param));
    });

// Whatever size the remote index gives a blob, its download goes to disk as it arrives: the
// memory recover holds does not grow with it.
class LargeBlob : public HistoryHome, public ::testing::WithParamInterface<RemoteKind> {
 protected:
  // A gateway of the test's own, so that the shared one's memory is left to the others.
  void SetUp() override { make_history(GetParam(), true); }
};

TEST_P(LargeBlob, IsFetchedWithoutBeingHeldInMemory) {
  // AddressSanitizer holds up to 256 MiB of freed memory back from reuse, which would read as the
  // download being held; a small quarantine still catches a use after a recent free.
  auto measured = [&](const TempDir& home) {
    RunOptions o = fresh_home(home);
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env["ASAN_OPTIONS"] =
        (asan && *asan ? std::string(asan) + ":" : std::string()) + "quarantine_size_mb=8";
    return o;
  };
  TempDir plain;
  RunResult small = run_kestrold({"recover"}, measured(plain));
  ASSERT_EQ(small.status, 0) << small.err;

  constexpr std::size_t kSize = 128 << 20;
  // Never in this process's memory: a child forked from it starts with what it holds, and counts
  // that in its peak.
  const std::string zeros = scratch / "zeros";
  write_file(zeros, "");
  std::filesystem::resize_file(zeros, kSize);
  std::string digest;
  uint64_t size = 0;
  ASSERT_OK(hash_file(zeros, digest, size));
  remote->write_from(digest, zeros);
  const std::string copy = remote->local_copy(TestRemote::kIndex, scratch);
  sql(copy, "INSERT INTO blobs(digest,size) VALUES('" + digest + "'," + std::to_string(kSize) +
                "); INSERT INTO versions(path,digest,mtime,reason,size) VALUES('" + tree.path() +
                "/large','" + digest + "',1,'manual'," + std::to_string(kSize) + ");");
  remote->write(TestRemote::kIndex, read_file(copy));
  RunResult r = run_kestrold({"recover"}, measured(newhome));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, recovered(blob_count() + 1));
  EXPECT_LT(r.max_rss_kib, small.max_rss_kib + static_cast<long>(kSize / 2 / 1024))
      << "a recover of a small history took " << small.max_rss_kib << " KiB";
  EXPECT_EQ(audit_spool(newhome / "data/spool").whole.count(digest), 1u);
  remote->remove(digest);
}

BOTH_REMOTES(LargeBlob);

TEST_F(SyncOverSsh, ARemoteIndexOverTheLimitIsRefusedUnread) {
  // Sparse: what the server says of its size is what counts.
  fs::create_directories(base());
  { std::ofstream index(base() + "/index.sqlite"); }
  fs::resize_file(base() + "/index.sqlite", uint64_t{17} << 30);
  RunResult r = run_kestrold({"recover"}, options());
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "recover=0\n");
  EXPECT_EQ(r.err, "kestrold: recover: the remote index " + base() +
                       "/index.sqlite is 17.0 GiB, more than the 16.0 GiB kestrold takes\n");
}

// The files a run left in a home's data directory, but for the index and the store.
std::vector<std::string> left_in_data(const TempDir& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(home / "data")) {
    const std::string name = e.path().filename();
    if (name != "spool" && name.rfind("index.sqlite", 0) != 0) out.push_back(name);
  }
  return out;
}

// Whether the process holds open a file of dir that has no name (an unnamed or removed one).
bool holds_unnamed_file(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::string target = fs::read_symlink(e.path(), ec).string();
    if (target.rfind(dir, 0) == 0 && target.find("(deleted)") != std::string::npos) return true;
  }
  return false;
}

TEST_P(Recovery, AKilledRecoverLeavesNothingAndTheNextOneFinishes) {
  // Enough to be caught on its way.
  for (int i = 0; i < 6; ++i)
    write_file(tree / ("large" + std::to_string(i)), random_bytes(9 << 20, 90 + i));
  ASSERT_EQ(run_kestrold({"add", tree.path()}, options()).status, 0);
  ASSERT_EQ(sync().status, 0);
  const std::vector<std::string> before = answers(options());

  RunOptions o = fresh_home();
  int out = -1;
  pid_t pid = spawn_kestrold({"recover"}, o, &out);
  const std::string data = fs::canonical(newhome.path()).string() + "/data";
  // While it fetches blobs, before it installs anything.
  const bool caught = wait_until([&] { return holds_unnamed_file(pid, data + "/spool/"); },
                                 std::chrono::seconds(60));
  kill_and_reap(pid);
  ::close(out);
  ASSERT_TRUE(caught) << "recover never held a download";
  EXPECT_EQ(left_in_data(newhome), std::vector<std::string>{})
      << "left by the killed recover: " << ::testing::PrintToString(left_in_data(newhome));
  EXPECT_EQ(run_kestrold({"stats"}, o).out, "blobs=0\nversions=0\n");

  RunResult r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(answers(o), before);
  SpoolAudit audit = audit_spool(newhome / "data/spool");
  EXPECT_EQ(audit.temporaries, 0);
  EXPECT_EQ(audit.writers, 0);
  EXPECT_TRUE(audit.torn.empty());
}

// ---------------------------------------------------------------- where the remote is

TEST_F(SyncOverSsh, BasePathNamesADirectoryWhetherOrNotItEndsInASlash) {
  add_blob("one");
  add_blob("two");
  for (const std::string end : {"", "/"}) {
    const std::string dir = base() + "/named" + (end.empty() ? "" : "-slash");
    write_config(khome.path(),
                 "[remote]\nurl = \"" + url() + "\"\nbase_path = \"" + dir + end + "\"\n");
    RunResult r = sync();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "sync=2\n");
    EXPECT_EQ(r.err, "");
    std::set<std::string> in_dir;
    for (const auto& e : fs::directory_iterator(dir)) in_dir.insert(e.path().filename());
    std::set<std::string> expected = {TestRemote::kIndex};
    for (const auto& [digest, content] : blobs) expected.insert(digest);
    EXPECT_EQ(in_dir, expected);
  }
  std::set<std::string> beside;
  for (const auto& e : fs::directory_iterator(base())) beside.insert(e.path().filename());
  EXPECT_EQ(beside, (std::set<std::string>{"named", "named-slash"}));
}

TEST_F(SyncOverSsh, ARemoteEarlierBuildsWroteBesideTheBasePathIsUsedWhereItIs) {
  add_blob("one");
  add_blob("two");
  const std::string named = base() + "/old";
  write_config(khome.path(), "[remote]\nurl = \"" + url() + "\"\nbase_path = \"" + named + "/\"\n");
  ASSERT_EQ(sync().status, 0);
  // As earlier builds left it for base_path = ".../old": <name><digest> in the parent.
  for (const auto& e : fs::directory_iterator(named))
    fs::rename(e.path(), base() + "/old" + e.path().filename().string());
  fs::remove(named);
  write_config(khome.path(), "[remote]\nurl = \"" + url() + "\"\nbase_path = \"" + named + "\"\n");
  const std::string notice =
      "the remote is kept where earlier builds placed it for a base_path without a final \"/\": "
      "as " +
      base() + "/old<digest> and " + base() + "/oldindex.sqlite, not in " + named + "/\n";

  TempDir fresh;
  RunOptions o = options();
  o.home = fresh.path();
  write_file(fresh / "config/config.toml", read_file(khome / "config/config.toml"));
  RunResult r = run_kestrold({"recover"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "recover=2\n");
  EXPECT_EQ(r.err, "kestrold: recover: " + notice);
  for (const auto& [digest, content] : blobs)
    EXPECT_EQ(run_kestrold({"show", digest}, o).out, content);
  RunResult v = run_kestrold({"verify", "remote"}, options());
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.err, "kestrold: verify remote: " + notice);

  add_blob("three");
  r = sync();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sync=3\n");
  EXPECT_EQ(r.err, "kestrold: sync: " + notice);
  EXPECT_EQ(read_file(base() + "/old" + sha256_hex("three")), "three");
  EXPECT_FALSE(fs::exists(named));
}

// ---------------------------------------------------------------- what sync placed

TEST_P(SyncRemote, ACopyOfTheRightSizeWithOtherBytesIsReplacedAndCounted) {
  for (int i = 0; i < 3; ++i) add_blob(random_bytes(5000 + i, 40 + i));
  ASSERT_EQ(sync().status, 0);
  const std::string changed = blobs.begin()->first;
  // Changed after the sync as the remote's times tell it: an object store dates its answers to
  // the second, so a copy changed within the second its upload was answered counts as the one
  // placed.
  if (!sftp()) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  flip_remote_byte(*remote, changed);
  if (sftp()) {
    // Changed after the sync, as a file's time tells to the second.
    const std::string path = base() + "/" + changed;
    const time_t later = ::time(nullptr) + 2;
    struct timespec times[2] = {{later, 0}, {later, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  RunResult r = sync();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "sync=3 replaced=1\n");
  EXPECT_EQ(r.err,
            "kestrold: sync: remote copies that did not hold their blob's bytes were "
            "replaced: " +
                changed + "\n");
  EXPECT_EQ(remote_files(), blobs);
  // Nothing this sync placed or saw whole is read back by the next one.
  const int reads = remote->reads_logged();
  r = sync();
  EXPECT_EQ(r.out, "sync=3\n");
  EXPECT_EQ(r.err, "");
  if (reads >= 0) {
    EXPECT_EQ(remote->reads_logged(), reads);
  }
}

BOTH_REMOTES(SyncRemote);
BOTH_REMOTES(Recovery);

}  // namespace
}  // namespace kestrold::testing
