// Tests of mount through the built binary over real FUSE: the trees of now, of each scan and of
// moments named under at/ byte for byte as checkout writes them (modes, times, names with a line
// feed or bytes that are not UTF-8, removed and re-added files, directories that went), links
// shown as links, a damaged blob giving EIO and a line instead of wrong bytes, every write
// refused, and the ways a mount ends. Skipped, saying why, where FUSE cannot be used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kNextSecond = 1100ms;

class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = fuse_unavailable(); !why.empty()) GTEST_SKIP() << why;
    ::umask(022);
    opt_.home = base_ / "home";
    fs::create_directories(mnt_);
  }

  RunResult kr(const std::vector<std::string>& args) { return run_kestrold(args, opt_); }
  void add() {
    RunResult r = kr({"add", root_});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // Where a tree shows root: its path without the leading '/'.
  std::string shown(const std::string& top) const { return top + root_; }
  std::vector<int64_t> scan_ends() {
    std::vector<int64_t> out;
    for (const auto& row : sql(opt_.home + "/data/index.sqlite",
                               "SELECT ended_ns/1000000000 FROM scans WHERE finished ORDER BY id"))
      out.push_back(std::stoll(row[0]));
    return out;
  }
  std::map<std::string, FileState> checked_out(const std::string& when) {
    const std::string dst = base_ / ("co-" + when);
    RunResult r = kr({"checkout", root_, when, dst});
    EXPECT_EQ(r.status, 0) << r.err;
    return fs::exists(dst) ? files_below(dst) : std::map<std::string, FileState>{};
  }

  TempDir base_;
  RunOptions opt_;
  std::string root_ = base_ / "notes";
  std::string mnt_ = base_ / "mnt";
  MountProcess mount_;
};

std::string utc(int64_t seconds) {
  char buf[32];
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Three walks of a tree that changes: the mount shows each as checkout writes it, under scans/
// by its end and under at/ by any moment, and now/ as it is now.
TEST_F(MountTest, EveryTreeIsWhatCheckoutWritesByteForByte) {
  write_file(root_ + "/todo.txt", "buy milk\n");
  write_file(root_ + "/ideas/roof.txt", "a garden on the roof\n");
  write_file(root_ + "/ideas/deep/er/x.bin", random_bytes(300000, 7));
  write_file(root_ + "/new\nline", "a line feed in the name\n");
  write_file(root_ + "/bad\xff", "not UTF-8\n");
  ::chmod((root_ + "/todo.txt").c_str(), 0600);
  add();
  std::this_thread::sleep_for(kNextSecond);
  write_file(root_ + "/todo.txt", "buy milk\nbuy bread\n");
  fs::remove_all(root_ + "/ideas/deep");
  fs::remove(root_ + "/bad\xff");
  ::chmod((root_ + "/ideas/roof.txt").c_str(), 0755);
  add();
  std::this_thread::sleep_for(kNextSecond);
  write_file(root_ + "/bad\xff", "back again\n");
  fs::rename(root_ + "/ideas/roof.txt", root_ + "/roof.txt");
  fs::remove(root_ + "/ideas");
  add();
  const std::vector<int64_t> ends = scan_ends();
  ASSERT_EQ(ends.size(), 3u);

  mount_.start(opt_, mnt_);
  std::vector<std::string> listed;
  for (auto& e : fs::directory_iterator(mnt_ + "/scans")) listed.push_back(e.path().filename());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{utc(ends[0]), utc(ends[1]), utc(ends[2])}));
  for (int64_t end : ends) {
    SCOPED_TRACE(end);
    const auto want = checked_out(std::to_string(end));
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(files_below(shown(mnt_ + "/scans/" + utc(end))), want);
    EXPECT_EQ(files_below(shown(mnt_ + "/at/" + std::to_string(end))), want);
  }
  const auto now = checked_out("now");
  EXPECT_EQ(files_below(shown(mnt_ + "/now")), now);
  EXPECT_EQ(files_below(shown(mnt_ + "/at/now")), now);
  // A directory that went is not shown at a moment after it went; nor a moment that does not read.
  EXPECT_FALSE(fs::exists(shown(mnt_ + "/now") + "/ideas"));
  EXPECT_TRUE(fs::exists(shown(mnt_ + "/scans/" + utc(ends[0])) + "/ideas/deep/er/x.bin"));
  EXPECT_FALSE(fs::exists(mnt_ + "/at/yesterday"));
  EXPECT_FALSE(fs::exists(mnt_ + "/scans/" + std::to_string(ends[0])));
  EXPECT_EQ(mount_.stop(), 0);
  EXPECT_FALSE(is_mounted(mnt_));
  EXPECT_EQ(mount_.err(), "");
}

// A content whose blob is damaged or gone gives EIO, once said on standard error, never bytes.
TEST_F(MountTest, DamagedOrMissingBlobGivesEioAndALine) {
  write_file(root_ + "/good.txt", "good\n");
  write_file(root_ + "/forged.txt", "the true bytes\n");
  write_file(root_ + "/lost.txt", "lost bytes\n");
  add();
  const std::string spool = opt_.home + "/data/spool/";
  const std::string forged = sha256_hex("the true bytes\n"), lost = sha256_hex("lost bytes\n");
  write_file(spool + forged.substr(0, 2) + "/" + forged, "the forged bytes\n");
  fs::remove(spool + lost.substr(0, 2) + "/" + lost);
  mount_.start(opt_, mnt_);
  const std::string dir = shown(mnt_ + "/now");
  EXPECT_EQ(read_file(dir + "/good.txt"), "good\n");
  for (const char* name : {"forged.txt", "lost.txt"}) {
    Fd fd(::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    char buf[64];
    errno = 0;
    const ssize_t n = fd.ok() ? ::read(fd.get(), buf, sizeof buf) : -1;
    EXPECT_EQ(n, -1) << name;
    EXPECT_EQ(errno, EIO) << name;
  }
  EXPECT_EQ(mount_.stop(), 0);
  EXPECT_EQ(mount_.err(), "kestrold: mount: corrupt blob " + forged + ": " + root_ +
                              "/forged.txt\nkestrold: mount: missing blob " + lost + ": " + root_ +
                              "/lost.txt\n");
}

TEST_F(MountTest, NothingCanBeWritten) {
  write_file(root_ + "/a.txt", "a\n");
  add();
  mount_.start(opt_, mnt_);
  const std::string dir = shown(mnt_ + "/now");
  struct Case {
    const char* what;
    std::function<int()> call;
  } cases[] = {
      {"open for writing", [&] { return ::open((dir + "/a.txt").c_str(), O_WRONLY); }},
      {"create", [&] { return ::open((dir + "/b.txt").c_str(), O_WRONLY | O_CREAT, 0644); }},
      {"truncate", [&] { return ::truncate((dir + "/a.txt").c_str(), 0); }},
      {"mkdir", [&] { return ::mkdir((dir + "/d").c_str(), 0755); }},
      {"unlink", [&] { return ::unlink((dir + "/a.txt").c_str()); }},
      {"rename", [&] { return ::rename((dir + "/a.txt").c_str(), (dir + "/c.txt").c_str()); }},
      {"chmod", [&] { return ::chmod((dir + "/a.txt").c_str(), 0777); }},
      {"symlink", [&] { return ::symlink("a.txt", (dir + "/l").c_str()); }},
      {"rmdir", [&] { return ::rmdir(shown(mnt_ + "/now").c_str()); }},
  };
  for (const Case& c : cases) {
    errno = 0;
    const int r = c.call();
    if (r >= 0 && std::string(c.what).find("open") != std::string::npos) ::close(r);
    EXPECT_EQ(r, -1) << c.what;
    EXPECT_EQ(errno, EROFS) << c.what;
  }
  EXPECT_EQ(read_file(dir + "/a.txt"), "a\n");
  EXPECT_EQ(read_file(root_ + "/a.txt"), "a\n");
}

// A version whose mode has the link bits holds its target as content: it is shown as a link.
TEST_F(MountTest, VersionsRecordedAsLinksAreLinks) {
  write_file(root_ + "/target.txt", "pointed at\n");
  write_file(root_ + "/link", "target.txt");
  add();
  sql(opt_.home + "/data/index.sqlite",
      "UPDATE versions SET mode=" + std::to_string(0120777) + " WHERE path LIKE '%/link'");
  mount_.start(opt_, mnt_);
  const std::string link = shown(mnt_ + "/now") + "/link";
  struct stat st;
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(fs::read_symlink(link).string(), "target.txt");
  EXPECT_EQ(read_file(link), "pointed at\n");
}

TEST_F(MountTest, EndsWithStatusZeroOnSigintSigtermOrAnUnmount) {
  write_file(root_ + "/a.txt", "a\n");
  add();
  for (int sig : {SIGINT, SIGTERM}) {
    mount_.start(opt_, mnt_);
    EXPECT_EQ(read_file(shown(mnt_ + "/now") + "/a.txt"), "a\n");
    EXPECT_EQ(mount_.stop(sig), 0) << sig;
    EXPECT_FALSE(is_mounted(mnt_)) << sig;
  }
  mount_.start(opt_, mnt_);
  RunOptions o;
  o.home_set = false;
  RunResult u = run_program(find_on_path("fusermount3"), {"-u", mnt_}, o);
  ASSERT_EQ(u.status, 0) << u.err;
  EXPECT_EQ(wait_exit_status(mount_.pid), 0);
  mount_.pid = -1;
  EXPECT_FALSE(is_mounted(mnt_));
}

}  // namespace

// What cannot be mounted ends the run with status 2 and why, mounting nothing.
TEST(MountErrors, AMountpointThatCannotBeUsedIsRefused) {
  TempDir base;
  RunOptions opt;
  opt.home = base / "home";
  write_file(base / "file", "x");
  struct Case {
    std::string at, err;
  } cases[] = {
      {base / "missing",
       "kestrold: mount: " + (base / "missing") + ": No such file or directory\n"},
      {base / "file", "kestrold: mount: " + (base / "file") + ": not a directory\n"},
      {base.path(), "kestrold: mount: " + base.path() + ": holds kestrold's home " + opt.home +
                        "; mount elsewhere\n"},
  };
  for (const Case& c : cases) {
    RunResult r = run_kestrold({"mount", c.at}, opt);
    EXPECT_EQ(r.status, 2) << c.at;
    EXPECT_EQ(r.out, "") << c.at;
    EXPECT_EQ(r.err, c.err) << c.at;
    EXPECT_FALSE(is_mounted(c.at));
  }
}

}  // namespace kestrold
