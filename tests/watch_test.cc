// Tests of watch through the binary with real inotify: what it records as files are written,
// saved in bursts, renamed, deleted and moved in, roots registered while it runs, a kernel queue
// that overflows, and what a stopped or killed watch leaves for its next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kestrold::sha256_hex;
using namespace kestrold::testing;
using namespace std::chrono_literals;

namespace {

// Bounds for what should take a second or two; a loaded 2-core machine under sanitizers may need
// many times that.
constexpr auto kPatience = 60s;
// How long a watch that should record nothing more is given to prove it.
constexpr auto kGrace = 4s;

// Whatever `ls <dir>` lists: path to digest.
using Listing = std::map<std::string, std::string>;

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_); }
  void TearDown() override { stop_watch(SIGKILL); }

  RunOptions opt() const {
    RunOptions o;
    o.home = home_.path();
    return o;
  }

  void add(const std::string& dir) {
    RunResult r = run_kestrold({"add", dir}, opt());
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Starts watch and waits for the line that says it watches every root.
  void start_watch(int roots = 1) {
    pid_ = spawn_kestrold({"watch"}, opt(), &out_fd_, &err_fd_);
    const std::string line = read_line(out_fd_, kPatience);
    ASSERT_EQ(line, "watch " + std::to_string(roots) + " roots\n") << stderr_text();
  }

  // Sends sig and reaps; the exit status.
  int stop_watch(int sig) {
    if (pid_ <= 0) return -1;
    ::kill(pid_, sig);
    int status = wait_exit_status(pid_);
    pid_ = -1;
    ::close(out_fd_);
    return status;
  }

  std::string stderr_text() {
    if (err_fd_ < 0) return "";
    std::string text = read_until_closed(err_fd_, pid_ > 0 ? 100ms : 5000ms);
    err_fd_ = -1;
    return text;
  }

  Listing ls(const std::string& dir) {
    RunResult r = run_kestrold({"ls", dir}, opt());
    EXPECT_EQ(r.status, 0) << r.err;
    Listing out;
    std::size_t pos = 0;
    while (pos < r.out.size()) {
      std::size_t nl = r.out.find('\n', pos);
      std::string line = r.out.substr(pos, nl - pos);
      pos = nl + 1;
      std::size_t path_at = 0;
      for (int i = 0; i < 4; ++i) path_at = line.find(' ', path_at) + 1;
      out[line.substr(path_at)] = line.substr(0, 64);
    }
    return out;
  }

  // Waits until ls of the root shows exactly `want`; on a timeout, what it last showed.
  ::testing::AssertionResult eventually_lists(const Listing& want) {
    Listing got;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    do {
      got = ls(root_);
      if (got == want) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < deadline);
    std::string text;
    for (const auto& [p, d] : got) text += "\n  " + p + " " + d;
    return ::testing::AssertionFailure() << "ls shows:" << text;
  }

  int64_t versions_of(const std::string& path) {
    return std::stoll(sql(index(), "SELECT COUNT(*) FROM versions WHERE path='" +
                                       kestrold::db_safe_string(path) + "'")[0][0]);
  }
  std::string index() const { return home_ / "data/index.sqlite"; }

  TempDir home_, tree_;
  std::string root_ = tree_ / "r";
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
};

// Idle, watch packs what has been loose for more than an hour, and leaves what is newer loose.
TEST_F(WatchTest, IdleItPacksContentsLooseForMoreThanAnHour) {
  write_file(root_ + "/old", "recorded long ago");
  write_file(root_ + "/new", "recorded just now");
  add(root_);
  const std::string old_blob = blob_path(home_.path(), "recorded long ago");
  const std::string new_blob = blob_path(home_.path(), "recorded just now");
  ASSERT_TRUE(fs::exists(old_blob) && fs::exists(new_blob));
  const auto two_hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(old_blob, two_hours_ago);
  start_watch();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (fs::exists(old_blob) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(old_blob)) << "the old content stayed loose";
  EXPECT_TRUE(fs::exists(new_blob)) << "a content loose for less than an hour was packed";
  EXPECT_EQ(run_kestrold({"show", sha256_hex("recorded long ago")}, opt()).out,
            "recorded long ago");
  EXPECT_EQ(stop_watch(SIGTERM), 0);
}

TEST_F(WatchTest, WritesRenamesAndDeletesOfFilesAndDirectories) {
  write_file(root_ + "/old", "old");
  write_file(root_ + "/dir/inner", "inner");
  add(root_);
  start_watch();
  write_file(root_ + "/new", "new");
  ASSERT_TRUE(eventually_lists({{root_ + "/old", sha256_hex("old")},
                                {root_ + "/dir/inner", sha256_hex("inner")},
                                {root_ + "/new", sha256_hex("new")}}));
  EXPECT_EQ(sql(index(), "SELECT reason FROM versions WHERE path='" + root_ + "/new'")[0][0],
            "monitor");

  fs::rename(root_ + "/old", root_ + "/renamed");
  fs::rename(root_ + "/dir", root_ + "/moved");
  fs::remove(root_ + "/new");
  ASSERT_TRUE(eventually_lists(
      {{root_ + "/renamed", sha256_hex("old")}, {root_ + "/moved/inner", sha256_hex("inner")}}));
  // A rename is the old path's removal and the new path's version.
  EXPECT_EQ(sql(index(), "SELECT COUNT(*) FROM removals WHERE scan IS NULL")[0][0], "3");

  // Moved out of the root, a directory takes everything below it along.
  fs::rename(root_ + "/moved", tree_ / "outside");
  ASSERT_TRUE(eventually_lists({{root_ + "/renamed", sha256_hex("old")}}));
  // An unchanged file got no new row in the first scan either.
  EXPECT_EQ(versions_of(root_ + "/renamed"), 1);
  EXPECT_EQ(stop_watch(SIGTERM), 0);
}

TEST_F(WatchTest, RapidSavesOfOneFileGiveOneOrTwoVersions) {
  add(root_);
  start_watch();
  const std::string file = root_ + "/edited.txt";
  const auto end = std::chrono::steady_clock::now() + 1s;
  int saves = 0;
  while (std::chrono::steady_clock::now() < end || saves < 100) {
    write_file(file, "save " + std::to_string(++saves));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(eventually_lists({{file, sha256_hex("save " + std::to_string(saves))}}));
  std::this_thread::sleep_for(kGrace);
  EXPECT_LE(versions_of(file), 2) << "of " << saves << " saves";
}

TEST_F(WatchTest, NewDirectoriesAreRecordedWithWhatTheyHeldBeforeTheirWatch) {
  add(root_);
  start_watch();
  // Built elsewhere and moved in whole: nothing of it was ever watched.
  const std::string built = tree_ / "built";
  Listing want;
  for (int i = 0; i < 20; ++i) {
    std::string rel = "/tree/d" + std::to_string(i % 4) + "/e/f" + std::to_string(i);
    write_file(built + rel, "moved " + std::to_string(i));
    want[root_ + "/in" + rel] = sha256_hex("moved " + std::to_string(i));
  }
  fs::rename(built, root_ + "/in");
  // Made and filled in place faster than a watch can be set on each new level.
  fs::create_directories(root_ + "/deep/a/b/c");
  write_file(root_ + "/deep/a/b/c/leaf", "leaf");
  write_file(root_ + "/deep/a/top", "top");
  want[root_ + "/deep/a/b/c/leaf"] = sha256_hex("leaf");
  want[root_ + "/deep/a/top"] = sha256_hex("top");
  ASSERT_TRUE(eventually_lists(want));
  // A file written later in the deepest new directory proves it is watched.
  write_file(root_ + "/deep/a/b/c/later", "later");
  want[root_ + "/deep/a/b/c/later"] = sha256_hex("later");
  EXPECT_TRUE(eventually_lists(want));
}

TEST_F(WatchTest, RootsAddedAndRemovedWhileRunningArePickedUp) {
  add(root_);
  start_watch();
  const std::string second = tree_ / "second";
  write_file(second + "/before", "before");
  add(second);
  // Written after add returned: only the watch can record it.
  write_file(second + "/after", "after");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (versions_of(second + "/after") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  ASSERT_EQ(versions_of(second + "/after"), 1);
  EXPECT_EQ(versions_of(second + "/before"), 1);  // add recorded it; the watch's scan did not

  ASSERT_EQ(run_kestrold({"remove", second}, opt()).status, 0);
  std::this_thread::sleep_for(kGrace + 4s);
  write_file(second + "/ignored", "no longer a root");
  std::this_thread::sleep_for(kGrace);
  EXPECT_EQ(versions_of(second + "/ignored"), 0);
  EXPECT_EQ(stop_watch(SIGTERM), 0);
}

// The lock `add` holds from before it registers its root until its walk is done, taken here by
// the test: shared as an add holds it, or exclusively as a watch tests it.
class HeldAddLock {
 public:
  HeldAddLock(const std::string& home, int how) {
    fd_ = ::open((home + "/data/add.lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    ok_ = fd_ >= 0 && ::flock(fd_, how) == 0;
  }
  ~HeldAddLock() { release(); }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A root registered while an add holds its lock is that add's to walk: the watch takes it up
// only once the lock is free, so that a file is not recorded by both walks.
TEST_F(WatchTest, ARootIsLeftToTheAddThatRegistersIt) {
  add(root_);
  start_watch();
  const std::string second = tree_ / "second";
  write_file(second + "/file", "file");
  HeldAddLock adding(home_.path(), LOCK_SH);
  ASSERT_TRUE(adding.ok()) << std::strerror(errno);
  // What the add registers and records while it still holds the lock.
  sql(index(),
      "INSERT INTO roots(path,mode) VALUES('" + kestrold::db_safe_string(second) + "','full')");
  std::this_thread::sleep_for(kGrace);
  EXPECT_EQ(versions_of(second + "/file"), 0) << "the watch walked a root an add was walking";
  adding.release();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (versions_of(second + "/file") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(versions_of(second + "/file"), 1);  // taken up once free, and watched from then on
  write_file(second + "/later", "later");
  while (versions_of(second + "/later") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(versions_of(second + "/later"), 1);
  EXPECT_EQ(stop_watch(SIGTERM), 0);
}

// add takes its lock before the root is registered: while a watch is looking, it waits.
TEST_F(WatchTest, AddRegistersItsRootOnlyUnderItsLock) {
  ASSERT_EQ(run_kestrold({"roots"}, opt()).status, 0);  // the home and its data directory
  HeldAddLock looking(home_.path(), LOCK_EX);
  ASSERT_TRUE(looking.ok()) << std::strerror(errno);
  int out_fd = -1;
  pid_t pid = spawn_kestrold({"add", root_}, opt(), &out_fd);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sql(index(), "SELECT COUNT(*) FROM roots")[0][0], "0");
  looking.release();
  EXPECT_EQ(read_line(out_fd, kPatience), "added " + root_ + "\n");
  EXPECT_EQ(wait_exit_status(pid), 0);
  ::close(out_fd);
  EXPECT_EQ(sql(index(), "SELECT COUNT(*) FROM roots")[0][0], "1");
}

// The kernel's queue limit is read when an inotify instance is made: lowered around the start of
// watch, it makes a stopped watch overflow with a few events, and nothing else for long.
class QueueLimit {
 public:
  static constexpr const char* kPath = "/proc/sys/fs/inotify/max_queued_events";
  explicit QueueLimit(int limit) {
    std::ifstream in(kPath);
    if (!(in >> saved_)) return;
    std::ofstream out(kPath);
    ok_ = static_cast<bool>(out << limit) && static_cast<bool>(out.flush());
  }
  ~QueueLimit() { restore(); }
  void restore() {
    if (!ok_) return;
    std::ofstream(kPath) << saved_;
    ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  long saved_ = 0;
  bool ok_ = false;
};

TEST_F(WatchTest, AnOverflowedQueueIsMadeGoodByARescan) {
  write_file(root_ + "/doomed", "doomed");
  add(root_);
  {
    QueueLimit limit(16);
    if (!limit.ok()) GTEST_SKIP() << QueueLimit::kPath << " is not writable here";
    start_watch();
  }
  // Stopped, it reads nothing while far more events than its queue holds happen in a directory
  // it watches.
  ASSERT_EQ(::kill(pid_, SIGSTOP), 0);
  Listing want;
  for (int i = 0; i < 200; ++i) {
    std::string path = root_ + "/f" + std::to_string(i);
    write_file(path, "burst " + std::to_string(i));
    want[path] = sha256_hex("burst " + std::to_string(i));
  }
  fs::remove(root_ + "/doomed");
  ASSERT_EQ(::kill(pid_, SIGCONT), 0);
  EXPECT_TRUE(eventually_lists(want));
  EXPECT_EQ(stop_watch(SIGTERM), 0);
  std::string err = stderr_text();
  EXPECT_NE(err.find("kestrold: watch: "), std::string::npos) << err;
  EXPECT_NE(err.find("fs.inotify.max_queued_events"), std::string::npos) << err;
}

TEST_F(WatchTest, SigtermCommitsWhatWasSeen) {
  add(root_);
  start_watch();
  write_file(root_ + "/last-second", "last");
  // Well inside the quiet second the file would otherwise wait for.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(stop_watch(SIGTERM), 0);
  EXPECT_EQ(ls(root_), (Listing{{root_ + "/last-second", sha256_hex("last")}}));
}

TEST_F(WatchTest, AKilledWatchsNextStartFindsWhatItMissed) {
  write_file(root_ + "/kept", "kept");
  write_file(root_ + "/changed", "v1");
  write_file(root_ + "/deleted", "deleted");
  add(root_);
  start_watch();
  EXPECT_EQ(stop_watch(SIGKILL), 128 + SIGKILL);
  write_file(root_ + "/changed", "v2");
  write_file(root_ + "/created", "created");
  fs::remove(root_ + "/deleted");
  start_watch();
  // The first scan is done before it says it watches.
  EXPECT_EQ(ls(root_), (Listing{{root_ + "/kept", sha256_hex("kept")},
                                {root_ + "/changed", sha256_hex("v2")},
                                {root_ + "/created", sha256_hex("created")}}));
  EXPECT_EQ(versions_of(root_ + "/kept"), 1);
  EXPECT_EQ(stop_watch(SIGINT), 0);
}

TEST_F(WatchTest, NothingInsideTheHomeIsRecordedAndOtherRunsKeepWorking) {
  // The home inside the watched root: its own index and blobs change all the time.
  TempDir outer;
  const std::string root = outer.path();
  RunOptions o;
  o.home = root + "/home";
  pid_ = spawn_kestrold({"watch"}, o, &out_fd_, &err_fd_);
  ASSERT_EQ(run_kestrold({"add", root}, o).status, 0);
  write_file(root + "/home/stray", "inside the home");
  write_file(root + "/outside", "outside");
  // Concurrent runs on the same home while it watches.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ingest", root + "/outside"}, {"gc"}, {"purge"}, {"add", root}, {"stats"}}) {
    RunResult r = run_kestrold(args, o);
    EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
  }
  write_file(root + "/later", "later");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  auto count = [&](const std::string& where) {
    return std::stoll(
        sql(o.home + "/data/index.sqlite",
            "SELECT COUNT(*) FROM versions WHERE path " + where + " AND reason='monitor'")[0][0]);
  };
  while (count("='" + root + "/later'") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("='" + root + "/later'"), 1);
  EXPECT_EQ(count("LIKE '" + root + "/home/%'"), 0);
  EXPECT_EQ(stop_watch(SIGTERM), 0);
}

// What watch must see under a root it watches, each shown by what ls lists once it has: a file
// that appears by a link and is never written under its name, one written through a descriptor
// that stays open, a change of mode, links made or replaced, a root replaced by a copy.
struct SeenCase {
  const char* name;
  std::function<void(const std::string& root)> before;  // before watch starts
  // While watch runs; `run` runs kestrold on the same home.
  std::function<void(const std::string& root,
                     const std::function<RunResult(const std::vector<std::string>&)>& run)>
      act;
  std::function<Listing(const std::string& root)> want;
  // The mode ls must show for a path, when it matters.
  std::map<std::string, std::string> modes = {};
};

void PrintTo(const SeenCase& c, std::ostream* os) { *os << c.name; }

const SeenCase kSeenCases[] = {
    {"AFileRestoredUnderTheRoot",
     [](const std::string& root) { write_file(root + "/kept", "restored content"); },
     [](const std::string& root, const auto& run) {
       ASSERT_EQ(run({"restore", sha256_hex("restored content"), root + "/restored"}).out, "ok\n");
     },
     [](const std::string& root) {
       return Listing{{root + "/kept", sha256_hex("restored content")},
                      {root + "/restored", sha256_hex("restored content")}};
     }},
    {"AHardLinkFromOutside",
     [](const std::string& root) { write_file(root + "/../outside.txt", "linked in"); },
     [](const std::string& root, const auto&) {
       ASSERT_EQ(::link((root + "/../outside.txt").c_str(), (root + "/linked").c_str()), 0);
     },
     [](const std::string& root) {
       return Listing{{root + "/linked", sha256_hex("linked in")}};
     }},
    {"AFileWrittenThroughADescriptorThatStaysOpen", [](const std::string&) {},
     [](const std::string& root, const auto&) {
       // The descriptor is never closed while watch runs: only its writes can be seen.
       static kestrold::Fd log;  // open past the case, closed by the next run of it
       log =
           kestrold::Fd(::open((root + "/app.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
       ASSERT_TRUE(log.ok());
       ASSERT_OK(kestrold::write_all(log.get(), "first line\n", 11));
     },
     [](const std::string& root) {
       return Listing{{root + "/app.log", sha256_hex("first line\n")}};
     }},
    {"AChangeOfMode",
     [](const std::string& root) { write_file(root + "/key", "private"); },
     [](const std::string& root, const auto&) {
       ASSERT_EQ(::chmod((root + "/key").c_str(), 0600), 0);
     },
     [](const std::string& root) {
       return Listing{{root + "/key", sha256_hex("private")}};
     },
     {{"key", "600"}}},
    {"LinksMadeAndReplaced",
     [](const std::string& root) {
       write_file(root + "/file", "plain");
       fs::create_symlink("file", root + "/old-link");
     },
     [](const std::string& root, const auto&) {
       fs::create_symlink("/etc/passwd", root + "/new-link");
       fs::create_symlink("elsewhere", root + "/tmp-link");
       fs::rename(root + "/tmp-link", root + "/old-link");
     },
     [](const std::string& root) {
       return Listing{{root + "/file", sha256_hex("plain")},
                      {root + "/new-link", sha256_hex("/etc/passwd")},
                      {root + "/old-link", sha256_hex("elsewhere")}};
     },
     {{"new-link", "120777"}, {"old-link", "120777"}}},
    {"ARootReplacedByACopy",
     [](const std::string& root) {
       for (const char* f : {"a", "b", "c"}) write_file(root + "/" + f, f);
     },
     [](const std::string& root, const auto&) {
       fs::copy(root, root + "-copy", fs::copy_options::recursive);
       fs::remove_all(root);
       fs::rename(root + "-copy", root);
       std::this_thread::sleep_for(3s);  // the copy is seen as the root
       write_file(root + "/d", "d");
     },
     [](const std::string& root) {
       return Listing{{root + "/a", sha256_hex("a")},
                      {root + "/b", sha256_hex("b")},
                      {root + "/c", sha256_hex("c")},
                      {root + "/d", sha256_hex("d")}};
     }},
};

class WatchSees : public WatchTest, public ::testing::WithParamInterface<SeenCase> {};

TEST_P(WatchSees, WhatHappensUnderARootItWatches) {
  const SeenCase& c = GetParam();
  c.before(root_);
  add(root_);
  start_watch();
  c.act(root_, [&](const std::vector<std::string>& args) { return run_kestrold(args, opt()); });
  EXPECT_TRUE(eventually_lists(c.want(root_)));
  // The modes too, which the listing of digests does not show.
  auto modes_shown = [&](const std::string& listing) {
    std::size_t shown = 0;
    for (const std::string& line : lines_of(listing))
      for (const auto& [name, mode] : c.modes)
        shown += line.ends_with("/" + name) && line.find(" " + mode + " ") != std::string::npos;
    return shown == c.modes.size();
  };
  std::string listing;
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       !modes_shown(listing = run_kestrold({"ls", root_}, opt()).out) &&
       std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(modes_shown(listing)) << listing;
  EXPECT_EQ(stop_watch(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WatchSees, ::testing::ValuesIn(kSeenCases),
                         [](const ::testing::TestParamInfo<SeenCase>& i) { return i.param.name; });

// A root-run watch and walks beside a name that keeps turning from a file into a link to a secret
// and back: the secret's bytes are never recorded, since no link is ever followed.
TEST_F(WatchTest, ALinkSwappedInNeverRecordsWhatItLeadsTo) {
  const std::string secret = tree_ / "private/secret";
  write_file(secret, "the secret");
  write_file(root_ + "/link1", "public");
  add(root_);
  start_watch();
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; i < 3000 && !stop; ++i) {
      const std::string tmp = root_ + "/.swap";
      if (i % 2 == 0) {
        ::symlink(secret.c_str(), tmp.c_str());
      } else {
        write_file(tmp, "public");
      }
      ::rename(tmp.c_str(), (root_ + "/link1").c_str());
    }
  });
  for (int i = 0; i < 5; ++i) run_kestrold({"add", root_}, opt());
  stop = true;
  swapper.join();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(stop_watch(SIGTERM), 0);
  const std::string digest = sha256_hex("the secret");
  EXPECT_TRUE(sql(index(), "SELECT id FROM versions WHERE digest='" + digest + "';").empty());
  EXPECT_FALSE(fs::exists(home_ / ("data/spool/" + digest.substr(0, 2) + "/" + digest)));
  EXPECT_GT(versions_of(root_ + "/link1"), 1);
}

// On a full disk watch waits and says so once, instead of ending; once space is back it records
// what changed meanwhile.
TEST_F(WatchTest, AFullDiskIsWaitedOutAndWhatChangedIsRecordedOnceSpaceIsBack) {
  Tmpfs disk(home_ / "disk", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << disk.error();
  RunOptions o;
  o.home = disk / "home";
  write_file(root_ + "/before", "before");
  ASSERT_EQ(run_kestrold({"add", root_}, o).status, 0);
  pid_ = spawn_kestrold({"watch"}, o, &out_fd_, &err_fd_);
  ASSERT_EQ(read_line(out_fd_, kPatience), "watch 1 roots\n");
  disk.fill(0);
  write_file(root_ + "/during", random_bytes(64 << 10, 27));
  // Waiting, it sleeps: far less processor time than the time it waits.
  auto cpu_ticks = [&] {
    std::istringstream stat(read_file("/proc/" + std::to_string(pid_) + "/stat"));
    std::string field;
    long ticks = 0;
    for (int i = 1; i <= 15 && stat >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stol(field);  // utime, stime
    return ticks;
  };
  const long before = cpu_ticks();
  std::this_thread::sleep_for(4s);
  ASSERT_EQ(::kill(pid_, 0), 0) << "watch ended on the full disk";
  EXPECT_LT(cpu_ticks() - before, ::sysconf(_SC_CLK_TCK) / 2) << "watch spins while it waits";
  disk.free_all();
  const std::string index = disk / "home/data/index.sqlite";
  bool recorded = false;
  for (auto deadline = std::chrono::steady_clock::now() + kPatience;
       !recorded && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms))
    recorded = !sql(index, "SELECT 1 FROM versions WHERE path='" + root_ + "/during';").empty();
  EXPECT_TRUE(recorded);
  EXPECT_EQ(stop_watch(SIGTERM), 0);
  const std::string err = stderr_text();
  const std::string said = "kestrold: watch: the disk is full:";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
}

}  // namespace
