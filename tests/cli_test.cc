// End-to-end tests of the command line: each test runs the built binary on a fresh home and checks
// its output, exit status, the index (through SQLite) and the blob files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold::testing {
namespace {

namespace fs = std::filesystem;

// The configuration a first run writes. RefusedPathsPrintMinusOneAndRecordNothing finds the limit
// by its digits, 10485760 (10 * 1024 * 1024), and replaces them, so the number must stay in this
// text.
const std::string kTemplate =
    "[server]\nhost = \"127.0.0.1\"\nport = 9922\n\n[retention]\nkeep_days = 5\n\n[remote]\n"
    "url = \"\"\nusername = \"\"\nbase_path = \"/versioned/\"\n\n[limits]\n"
    "max_file_bytes = 10485760\n";

// Runs the binary but gives up after a few seconds, so that a run blocked on a FIFO fails the test
// instead of hanging it. Standard error is not captured.
RunResult run_bounded(const std::string& home, const std::vector<std::string>& args) {
  RunOptions opt;
  opt.home = home;
  int out_fd = -1;
  pid_t pid = spawn_kestrold(args, opt, &out_fd);
  RunResult r;
  // One deadline for the whole run. The time left is worked out anew in each round, so output that
  // trickles in cannot extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{out_fd, POLLIN, 0};
    // The remaining time is tested before poll sees it, because a negative timeout would make poll
    // wait without end. A result of 0 from poll means the time ran out with no output.
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) == 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(out_fd, buf, sizeof buf);
    // Zero means the child's end of the pipe is closed, the normal way out; a read error ends the
    // loop too. What was read so far is kept either way.
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out_fd);
  // Reached after a normal end and after the kill alike, so the child is waited for in both cases.
  r.status = wait_exit_status(pid);
  return r;
}

// Each test gets a new home and a separate directory for the files it records. kr() runs the
// binary on that home, while rows() reads the index directly, so what a command printed can be
// checked against what it stored.
class Cli : public ::testing::Test {
 protected:
  // The home lies one level below a directory of its own so that paths that climb out of the
  // store land somewhere the test controls.
  std::string home() const { return base_ / "home"; }
  std::string index() const { return home() + "/data/index.sqlite"; }
  std::string spool() const { return home() + "/data/spool"; }
  std::string config() const { return home() + "/config/config.toml"; }

  RunResult kr(const std::vector<std::string>& args) { return run(home(), args); }

  // Each row comes back as a list of texts, so numbers are compared as strings, as in "41" or "1".
  std::vector<std::vector<std::string>> rows(const std::string& q) { return sql(index(), q); }

  std::string digest_row(const std::string& id) {
    auto r = rows("SELECT digest FROM versions WHERE id=" + id + ";");
    return r.empty() ? "" : r[0][0];
  }

  // Every blobs row has its file at spool/xx/<digest> holding exactly content of that digest and
  // size, every version names such a blob, and the store holds nothing else.
  void expect_store_consistent() {
    // Gathers the digests that have a row. The final comparison with the whole files found in the
    // spool works both ways: it catches rows without files as well as files without rows.
    std::set<std::string> listed;
    for (auto& r : rows("SELECT digest,size FROM blobs;")) {
      const std::string& d = r[0];
      std::string path = spool() + "/" + d.substr(0, 2) + "/" + d;
      // ASSERT leaves only this helper; the calling test goes on with its next statement.
      ASSERT_TRUE(fs::is_regular_file(path)) << path;
      EXPECT_EQ(std::to_string(fs::file_size(path)), r[1]) << path;
      listed.insert(d);
    }
    for (auto& r : rows("SELECT id,digest FROM versions;"))
      EXPECT_TRUE(listed.count(r[1])) << "version " << r[0] << " names a blob without a row";
    SpoolAudit a = audit_spool(spool());
    EXPECT_EQ(a.temporaries, 0);
    EXPECT_EQ(a.strays, std::vector<std::string>{});
    EXPECT_EQ(a.misplaced, std::vector<std::string>{});
    EXPECT_EQ(a.torn, std::vector<std::string>{});
    EXPECT_EQ(a.whole, listed);
  }

  // The home is below base_, and files_ is a separate directory, so adding a root inside files_
  // does not take in the home.
  TempDir base_;
  TempDir files_;
};

// Commands are matched exactly: "Stats", "stats2" and "token " with its trailing space are all
// unknown. A command with too few arguments, such as diff with one, is treated the same way, and
// the usage goes to standard output with status 0.
TEST_F(Cli, UnmatchedWordsPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},         {"--help"},    {"Stats"},        {"STATS"},    {"stat"},  {"stats2"},
      {""},       {"history"},   {"ingest"},       {"snapshot"}, {"show"},  {"add"},
      {"remove"}, {"diff", "a"}, {"restore", "d"}, {"-h"},       {"Serve"}, {"token "},
  };
  for (const auto& args : cases) {
    // The brackets make an empty argument or a trailing space visible in a failure message.
    std::string shown;
    for (const auto& a : args) shown += "[" + a + "]";
    auto r = kr(args);
    EXPECT_EQ(r.out, kUsage) << shown;
    EXPECT_EQ(r.err, "") << shown;
    EXPECT_EQ(r.status, 0) << shown;
  }
  // The query needs an index to read, so this also shows that runs which print only the usage have
  // created one.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM versions;")[0][0], "0");
}

TEST_F(Cli, FirstRunLeavesTheHomeTree) {
  ASSERT_EQ(kr({}).status, 0);
  EXPECT_EQ(read_file(config()), kTemplate);
  EXPECT_TRUE(fs::is_directory(spool()));
  // A lambda because it is asked twice. The query names the two tables, so others in the index do
  // not matter.
  auto tables = [&] {
    std::vector<std::string> names;
    for (auto& r : rows("SELECT name FROM sqlite_master WHERE type='table' AND name IN "
                        "('blobs','versions') ORDER BY name;"))
      names.push_back(r[0]);
    return names;
  };
  EXPECT_EQ(tables(), (std::vector<std::string>{"blobs", "versions"}));

  // A second run keeps the user's file as it is, even when it no longer matches the template.
  write_file(config(), "[server]\nport = 9923\n");
  ASSERT_EQ(kr({"stats"}).status, 0);
  EXPECT_EQ(read_file(config()), "[server]\nport = 9923\n");
  EXPECT_EQ(tables(), (std::vector<std::string>{"blobs", "versions"}));
  EXPECT_TRUE(fs::is_empty(spool()));
}

TEST_F(Cli, RootsAreRegisteredOnceAndRemovedWithoutTheirHistory) {
  EXPECT_EQ(kr({"roots"}).out, "");
  // The single quote would end an SQL literal and the double quotes would end a quoted text, so
  // this name must survive being stored, printed and looked up.
  std::string dir = files_ / "it's \"here\"";
  write_file(dir + "/a.txt", "alpha\n");

  // The second path is an extra argument: it is passed over, as the list of roots below confirms.
  auto added = kr({"add", dir, files_ / "ignored"});
  EXPECT_EQ(added.out, "added " + dir + "\n");
  EXPECT_EQ(added.status, 0);
  auto again = kr({"add", dir});
  EXPECT_EQ(again.out, "added " + dir + "\n");
  EXPECT_EQ(kr({"roots"}).out, dir + " mode=full\n");
  EXPECT_EQ(rows("SELECT path,mode FROM roots;"),
            (std::vector<std::vector<std::string>>{{dir, "full"}}));

  // Each add walks the root again and records the file again.
  auto before = kr({"history", dir + "/a.txt"}).out;
  // One line per version: a.txt was recorded once by each of the two adds, although its content
  // did not change.
  EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 2);

  auto removed = kr({"remove", dir});
  EXPECT_EQ(removed.out, "removed " + dir + "\n");
  EXPECT_EQ(removed.status, 0);
  EXPECT_EQ(kr({"roots"}).out, "");
  // Compared with the output from before the removal: dropping the root must leave every version
  // in place.
  EXPECT_EQ(kr({"history", dir + "/a.txt"}).out, before);

  // Removing a directory that was never added is reported like any other removal, with status 0.
  auto unknown = kr({"remove", files_ / "never"});
  EXPECT_EQ(unknown.out, "removed " + files_ / "never" + "\n");
  EXPECT_EQ(unknown.status, 0);

  // A root that does not exist is registered all the same and records nothing.
  EXPECT_EQ(kr({"add", files_ / "missing"}).out, "added " + files_ / "missing" + "\n");
  EXPECT_EQ(kr({"roots"}).out, files_ / "missing" + " mode=full\n");
  expect_store_consistent();
}

TEST_F(Cli, IngestAndSnapshotPrintTheNewVersionsId) {
  std::string a = files_ / "it's a.txt", b = files_ / "b.txt";
  write_file(a, "same content\n");
  write_file(b, "other content\n");
  // Taken before and after the three runs, so the recorded times can be checked against a range
  // without knowing them exactly.
  std::time_t start = std::time(nullptr);
  // The second recording of a adds no blob row and the third adds one, so an id taken from the
  // blobs table instead of versions would show here.
  EXPECT_EQ(kr({"ingest", a}).out, "id=1\n");
  auto second = kr({"snapshot", a});
  EXPECT_EQ(second.out, "id=2\n");
  EXPECT_EQ(second.status, 0);
  auto third = kr({"ingest", b});
  EXPECT_EQ(third.out, "id=3\n");
  EXPECT_EQ(third.status, 0);
  std::time_t end = std::time(nullptr);

  auto v = rows("SELECT id,path,digest,reason FROM versions ORDER BY id;");
  ASSERT_EQ(v.size(), 3u);
  // The reason tells the commands apart: ingest records "manual" and snapshot "snapshot", even for
  // the same path and content.
  EXPECT_EQ(v[0], (std::vector<std::string>{"1", a, sha256_hex("same content\n"), "manual"}));
  EXPECT_EQ(v[1], (std::vector<std::string>{"2", a, sha256_hex("same content\n"), "snapshot"}));
  EXPECT_EQ(v[2], (std::vector<std::string>{"3", b, sha256_hex("other content\n"), "manual"}));

  // history: id, digest, recording time in seconds since the epoch, reason; oldest first.
  auto h = kr({"history", a});
  EXPECT_EQ(h.status, 0);
  // The path contains a single quote, so it goes through db_safe_string before it is placed inside
  // the SQL literal.
  auto times = rows("SELECT mtime FROM versions WHERE path='" + db_safe_string(a) + "';");
  ASSERT_EQ(times.size(), 2u);
  for (auto& t : times) {
    EXPECT_GE(std::stoll(t[0]), static_cast<long long>(start));
    EXPECT_LE(std::stoll(t[0]), static_cast<long long>(end));
  }
  std::string d = sha256_hex("same content\n");
  EXPECT_EQ(h.out,
            "1 " + d + " " + times[0][0] + " manual\n2 " + d + " " + times[1][0] + " snapshot\n");
  EXPECT_EQ(kr({"history", files_ / "never.txt"}).out, "");
  // The path is matched as stored, byte for byte.
  EXPECT_EQ(kr({"history", files_.path() + "/./b.txt"}).out, "");
  expect_store_consistent();
}

TEST_F(Cli, RefusedPathsPrintMinusOneAndRecordNothing) {
  // This run only creates the configuration, so that its limit can be edited. Replacing the eight
  // digits with "10" puts the file of ten bytes exactly at the limit and the file of eleven one
  // byte over it.
  ASSERT_EQ(kr({}).status, 0);
  std::string cfg = read_file(config());
  cfg.replace(cfg.find("10485760"), 8, "10");
  write_file(config(), cfg);
  write_file(files_ / "ten", "0123456789");
  write_file(files_ / "eleven", "0123456789A");
  fs::create_directories(files_ / "dir");
  // Nobody writes to this FIFO, so an ordinary blocking open for reading would wait forever. That
  // is why the loop below uses run_bounded instead of kr().
  ASSERT_EQ(::mkfifo((files_ / "fifo").c_str(), 0644), 0);

  for (const std::string word : {"ingest", "snapshot"}) {
    for (const std::string name : {"missing", "eleven", "dir", "fifo"}) {
      auto r = run_bounded(home(), {word, files_ / name});
      EXPECT_EQ(r.out, "id=-1\n") << word << " " << name;
      EXPECT_EQ(r.status, 1) << word << " " << name;
    }
  }
  EXPECT_EQ(rows("SELECT COUNT(*) FROM versions;")[0][0], "0");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM blobs;")[0][0], "0");
  // A refusal must come before anything stays in the store, temporaries included.
  EXPECT_TRUE(fs::is_empty(spool()));

  // Exactly the limit is still recorded.
  auto ten = kr({"ingest", files_ / "ten"});
  EXPECT_EQ(ten.out, "id=1\n");
  EXPECT_EQ(ten.status, 0);
  expect_store_consistent();
}

TEST_F(Cli, ShowWritesTheBlobsExactBytes) {
  // The explicit length keeps the NULs in the middle. CRLF and bytes that are not UTF-8 are there
  // to show any text conversion on output.
  const std::string content("head\0\0mid\r\n\xff\x80tail\0", 17);
  write_file(files_ / "bin", content);
  write_file(files_ / "empty", "");
  ASSERT_EQ(kr({"ingest", files_ / "bin"}).status, 0);
  ASSERT_EQ(kr({"ingest", files_ / "empty"}).status, 0);
  auto r = kr({"show", sha256_hex(content)});
  EXPECT_EQ(r.out, content);
  EXPECT_EQ(r.status, 0);
  // Empty content has a digest and a blob like any other. Its output looks the same as that for an
  // unknown digest: nothing, with status 0.
  auto e = kr({"show", sha256_hex("")});
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.status, 0);
}

TEST_F(Cli, ShowOfTextsThatAreNotStoredDigestsPrintsNothing) {
  write_file(files_ / "f", "stored\n");
  ASSERT_EQ(kr({"ingest", files_ / "f"}).status, 0);
  std::string d = sha256_hex("stored\n");
  // Upper-case hex stands for the same number but is not the stored text, so it must not be
  // accepted.
  std::string upper = d;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Files planted where a plain text mapping of each argument would lead.
  write_file(base_ / "etc/passwd", "secret\n");
  write_file(spool() + "/" + upper.substr(0, 2) + "/" + upper, "stored\n");
  write_file(spool() + "/" + d.substr(0, 2) + "/" + d.substr(0, 63), "stored\n");
  write_file(spool() + "/" + d.substr(0, 2) + "/" + d + "x", "stored\n");

  // Joined as spool/xx/<text> with xx the first two characters, "../../etc/passwd" gives
  // spool/../../../etc/passwd. That climbs out of spool, data and home and ends at
  // base_/etc/passwd, the file planted above.
  const std::vector<std::string> cases = {
      "../../etc/passwd", upper, d.substr(0, 63), d + "x", sha256_hex("absent"), "", d.substr(0, 2),
  };
  for (const auto& arg : cases) {
    auto r = kr({"show", arg});
    EXPECT_EQ(r.out, "") << arg;
    EXPECT_EQ(r.status, 0) << arg;
  }
  // The true digest still works with the planted files beside it, so the empty answers are not due
  // to a broken store.
  EXPECT_EQ(kr({"show", d}).out, "stored\n");
}

TEST_F(Cli, StatsAndStatusPrintTheSameCounts) {
  for (const std::string word : {"stats", "status"}) {
    auto r = kr({word});
    EXPECT_EQ(r.out, "blobs=0\nversions=0\n") << word;
    EXPECT_EQ(r.status, 0);
  }
  write_file(files_ / "a", "a");
  write_file(files_ / "b", "b");
  // The same content as a: three files give three versions but only two blobs.
  write_file(files_ / "c", "a");
  for (const std::string f : {"a", "b", "c"}) ASSERT_EQ(kr({"ingest", files_ / f}).status, 0);
  EXPECT_EQ(kr({"stats"}).out, "blobs=2\nversions=3\n");
  EXPECT_EQ(kr({"status"}).out, "blobs=2\nversions=3\n");
}

// The command says only where the token is kept and does not print the token itself.
TEST_F(Cli, TokenPointsAtTheCredentials) {
  auto r = kr({"token"});
  EXPECT_EQ(r.out, "see config_dir credentials\n");
  EXPECT_EQ(r.status, 0);
}

// One line on standard error, nothing on standard output, status 2.
void expect_failed_run(const RunResult& r, const std::string& what) {
  EXPECT_EQ(r.status, 2) << what;
  EXPECT_EQ(r.out, "") << what;
  EXPECT_EQ(r.err.rfind("kestrold: ", 0), 0u) << what << ": " << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << what << ": " << r.err;
  EXPECT_EQ(r.err.back(), '\n') << what;
}

// The cases cover a quoted number, values too large, one below the 32-bit minimum of -2147483648,
// 2^64 as one above the unsigned 64-bit maximum, letters, a sign without digits, and nothing at
// all. Each must end the run instead of being replaced by a default.
TEST_F(Cli, BadNumbersInTheConfigurationEndTheRun) {
  const std::vector<std::string> cases = {
      "[server]\nport = \"9922\"\n",    "[server]\nport = 99999999999\n",
      "[server]\nport = -2147483649\n", "[retention]\nkeep_days = abc\n",
      "[retention]\nkeep_days = +\n",   "[limits]\nmax_file_bytes = 18446744073709551616\n",
      "[limits]\nmax_file_bytes = \n",
  };
  write_file(files_ / "f", "x");
  for (const auto& text : cases) {
    write_file(config(), text);
    expect_failed_run(kr({"stats"}), text);
    expect_failed_run(kr({"ingest", files_ / "f"}), text);
    // Even a run that would only print the usage fails, so the configuration is read before the
    // command is looked at.
    expect_failed_run(kr({}), text);
    EXPECT_EQ(read_file(config()), text);
  }
  // No run got as far as opening the index.
  EXPECT_FALSE(fs::exists(index()));
}

TEST_F(Cli, UnreadableConfigurationIsNeverOverwritten) {
  // Writing a file below config.toml turns that name into a directory, which exists but cannot be
  // read as a configuration. The run must not mistake it for a missing file and write the
  // template.
  write_file(config() + "/keep", "mine");
  expect_failed_run(kr({"stats"}), "config.toml is a directory");
  expect_failed_run(kr({}), "config.toml is a directory");
  EXPECT_TRUE(fs::is_directory(config()));
  EXPECT_EQ(read_file(config() + "/keep"), "mine");
}

// A FIFO is passed over; links are recorded as links, with their target as content, whatever
// they lead to.
TEST_F(Cli, AddPassesOverWhatIsNotARegularFileOrLink) {
  std::string root = files_ / "root";
  write_file(root + "/a.txt", "a\n");
  write_file(root + "/sub/b.txt", "b\n");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
  fs::create_symlink(root + "/nowhere", root + "/dangling");
  fs::create_symlink(root + "/a.txt", root + "/link.txt");
  fs::create_symlink(root + "/sub", root + "/linkdir");

  auto r = run_bounded(home(), {"add", root});
  EXPECT_EQ(r.out, "added " + root + "\n");
  EXPECT_EQ(r.status, 0);
  auto v = rows("SELECT path,digest,reason FROM versions ORDER BY path;");
  EXPECT_EQ(v, (std::vector<std::vector<std::string>>{
                   {root + "/a.txt", sha256_hex("a\n"), "monitor"},
                   {root + "/dangling", sha256_hex(root + "/nowhere"), "monitor"},
                   {root + "/link.txt", sha256_hex(root + "/a.txt"), "monitor"},
                   {root + "/linkdir", sha256_hex(root + "/sub"), "monitor"},
                   {root + "/sub/b.txt", sha256_hex("b\n"), "monitor"},
               }));
  expect_store_consistent();
}

TEST_F(Cli, AddNeverRecordsTheHomeItself) {
  // The home lies inside the root: its config, index and blobs must stay out of the history.
  ASSERT_EQ(kr({}).status, 0);
  write_file(base_ / "notes.txt", "notes\n");
  write_file(base_ / "deep/er.txt", "deeper\n");
  // The second round runs when the home already holds an index and blobs that could be picked up.
  // The trailing slash must not appear as a double slash in the recorded paths.
  for (int round = 0; round < 2; ++round) ASSERT_EQ(kr({"add", base_.path() + "/"}).status, 0);
  auto v = rows("SELECT DISTINCT path FROM versions ORDER BY path;");
  EXPECT_EQ(
      v, (std::vector<std::vector<std::string>>{{base_ / "deep/er.txt"}, {base_ / "notes.txt"}}));
  // Two files recorded in each of two rounds make four versions, and their unchanged contents make
  // two blobs.
  EXPECT_EQ(kr({"stats"}).out, "blobs=2\nversions=4\n");
  expect_store_consistent();
}

TEST_F(Cli, AddedTreeIsStoredUnderTheContentsDigests) {
  std::string root = files_ / "tree";
  // Forty files in folders d0 to d4. File i has i * 1000 bytes, so f0 is empty, f39 has 39000
  // bytes, and no two contents are equal.
  for (int i = 0; i < 40; ++i)
    write_file(root + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i),
               std::string(static_cast<std::size_t>(i) * 1000, static_cast<char>('a' + i % 7)));
  write_file(root + "/.hidden", std::string("\0x\0", 3));
  ASSERT_EQ(kr({"add", root}).status, 0);
  // The forty files and .hidden, so names that start with a dot are recorded too.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM versions WHERE reason='monitor';")[0][0], "41");
  // Reads each file again from disk and hashes it, which ties every recorded path to the digest of
  // its own content.
  for (auto& r : rows("SELECT path,digest FROM versions;"))
    EXPECT_EQ(sha256_hex(read_file(r[0])), r[1]) << r[0];
  expect_store_consistent();
}

}  // namespace
}  // namespace kestrold::testing

namespace kestrold::testing {
namespace {

// A history left in the earlier default home is kept, and every run says once how to move it,
// until the new default exists. Run inside a chroot, so that the real /tmp is never touched.
TEST(CliHome, AHistoryInTheEarlierDefaultHomeIsKeptAndEveryRunSaysHowToMoveIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs chroot to keep the real /tmp untouched";
  TempDir jail;
  write_file(jail / "tmp/kestrold/data/index.sqlite", "");
  int rc = in_chroot(jail.path(), [] {
    ::unsetenv("KESTROLD_HOME");
    ::unsetenv("XDG_DATA_HOME");
    ::setenv("HOME", "/home/u", 1);
    const int err = ::open("/stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int out = ::open("/stdout", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || out < 0 || ::dup2(err, 2) < 0 || ::dup2(out, 1) < 0) return 3;
    char word[] = "stats", program[] = "kestrold";
    char* argv[] = {program, word, nullptr};
    return kestrold::cli_main(2, argv);
  });
  if (rc == 77) GTEST_SKIP() << "chroot not permitted";
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_file(jail / "stdout"), "blobs=0\nversions=0\n");
  EXPECT_EQ(read_file(jail / "stderr"),
            "kestrold: the history is in /tmp/kestrold, which many systems empty at boot; move it "
            "with: mkdir -p '/home/u/.local/share' && mv /tmp/kestrold "
            "'/home/u/.local/share/kestrold' (or set KESTROLD_HOME to keep it elsewhere)\n");
  EXPECT_FALSE(fs::exists(jail / "home/u/.local/share/kestrold"));
}

// With no home named, a new history goes to the user's data directory.
TEST(CliHome, ANewHistoryGoesToTheUsersDataDirectory) {
  TempDir user;
  RunOptions opt;
  opt.home_set = false;
  opt.env["HOME"] = user.path();
  opt.unset = {"XDG_DATA_HOME"};
  if (fs::exists("/tmp/kestrold/data/index.sqlite"))
    GTEST_SKIP() << "this machine keeps a history in /tmp/kestrold, which would be kept";
  RunResult r = run_kestrold({"stats"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(user / ".local/share/kestrold/data/index.sqlite"));
  opt.env["XDG_DATA_HOME"] = user / "data";
  opt.unset.clear();
  r = run_kestrold({"stats"}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::is_regular_file(user / "data/kestrold/data/index.sqlite"));
}

}  // namespace
}  // namespace kestrold::testing
