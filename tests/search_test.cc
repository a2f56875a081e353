// Tests of the searches of history through the built binary: find over every path ever
// recorded, grep telling when a text appeared in and went from contents, and log following a
// file back through its renames, over one history of three walks that changes, removes,
// re-adds and renames files (across directories, beside a twin of the same content) and holds
// names with a line feed and with bytes that are not UTF-8.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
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

// Recording times are whole seconds: what is recorded after this pause lies in a later second.
constexpr auto kNextSecond = 1100ms;
constexpr auto kPatience = 60s;

const std::string kNewline = "notes/new\nline.txt";
const std::string kNewlinePrinted = "\"notes/new\\nline.txt\"";
const std::string kBadUtf8 = "notes/bad\xff.txt";

// One line of `history`: id, digest, recording time.
struct Version {
  std::string digest;
  int64_t time = 0;
};

// The history every test below reads, made once: three walks of notes/.
//   1: todo.txt, d/roof.txt, new\nline.txt, bad\xff.txt, gone.txt, ee/deep.txt, twin1/a.txt and
//      twin2/b.txt (the same bytes as a.txt)
//   2: todo.txt changed (still with "milk"), d/roof.txt moved to e/roof.txt, gone.txt removed,
//      twin1/a.txt moved to moved/a.txt while twin2/b.txt is removed
//   3: todo.txt changed (without "milk"), gone.txt back as it was, new\nline.txt removed
class SearchHistory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base_ = new TempDir();
    opt_ = new RunOptions();
    opt_->home = *base_ / "home";
    opt_->cwd = base_->path();
    auto at = [](const std::string& rel) { return *base_ / rel; };
    write_file(at("notes/todo.txt"), "buy milk\n");
    write_file(at("notes/d/roof.txt"), "a garden on the roof\n");
    write_file(at(kNewline), "milk for the cat\n");
    write_file(at(kBadUtf8), "nothing to see\n");
    write_file(at("notes/gone.txt"), "milk and honey\n");
    write_file(at("notes/ee/deep.txt"), "roof tiles\n");
    write_file(at("notes/twin1/a.txt"), "same bytes\n");
    write_file(at("notes/twin2/b.txt"), "same bytes\n");
    add();
    std::this_thread::sleep_for(kNextSecond);
    write_file(at("notes/todo.txt"), "buy milk\nbuy bread\n");
    fs::create_directories(at("notes/e"));
    fs::rename(at("notes/d/roof.txt"), at("notes/e/roof.txt"));
    fs::remove(at("notes/d"));
    fs::remove(at("notes/gone.txt"));
    fs::create_directories(at("notes/moved"));
    fs::rename(at("notes/twin1/a.txt"), at("notes/moved/a.txt"));
    fs::remove(at("notes/twin2/b.txt"));
    add();
    std::this_thread::sleep_for(kNextSecond);
    write_file(at("notes/todo.txt"), "buy bread\n");
    write_file(at("notes/gone.txt"), "milk and honey\n");
    fs::remove(at(kNewline));
    add();
    RunResult r = run_kestrold({"scans"}, *opt_);
    ASSERT_EQ(r.status, 0) << r.err;
    scan_starts_ = new std::vector<int64_t>();
    for (const std::string& line : lines_of(r.out)) {
      // <id> notes <start> <end> ...
      std::size_t a = line.find(" notes ") + 7;
      scan_starts_->push_back(std::stoll(line.substr(a, line.find(' ', a) - a)));
    }
    ASSERT_EQ(scan_starts_->size(), 3u);
  }
  static void TearDownTestSuite() {
    delete scan_starts_;
    delete opt_;
    delete base_;
  }
  static void add() {
    RunResult r = run_kestrold({"add", "notes"}, *opt_);
    ASSERT_EQ(r.status, 0) << r.err;
  }

  static RunResult kr(const std::vector<std::string>& args) { return run_kestrold(args, *opt_); }

  // The versions of a path, oldest first, as `history` lists them.
  static std::vector<Version> history(const std::string& path) {
    RunResult r = kr({"history", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<Version> out;
    for (const std::string& line : lines_of(r.out)) {
      std::size_t a = line.find(' ') + 1, b = line.find(' ', a), c = line.find(' ', b + 1);
      out.push_back({line.substr(a, b - a), std::stoll(line.substr(b + 1, c - b - 1))});
    }
    EXPECT_FALSE(out.empty()) << path;
    return out;
  }
  static int64_t first(const std::string& p) { return history(p).front().time; }
  static int64_t last(const std::string& p) { return history(p).back().time; }
  // The start of walk n (1 to 3), where its removals are recorded.
  static int64_t scan(int n) { return (*scan_starts_)[n - 1]; }
  static std::string t(int64_t seconds) { return std::to_string(seconds); }

  static TempDir* base_;
  static RunOptions* opt_;
  static std::vector<int64_t>* scan_starts_;
};

TempDir* SearchHistory::base_ = nullptr;
RunOptions* SearchHistory::opt_ = nullptr;
std::vector<int64_t>* SearchHistory::scan_starts_ = nullptr;

// ---------------------------------------------------------------- find

std::string found(int64_t first, int64_t last, bool present, const std::string& printed) {
  return std::to_string(first) + " " + std::to_string(last) +
         (present ? " present " : " removed ") + printed + "\n";
}

TEST_F(SearchHistory, FindListsEveryPathEverRecordedThatMatchesSortedByPath) {
  // What each path's line must say: its first recording, then its last recording or removal.
  auto present = [](const std::string& p, const std::string& printed = "") {
    return found(first(p), last(p), true, printed.empty() ? p : printed);
  };
  auto removed = [](const std::string& p, int walk, const std::string& printed = "") {
    return found(first(p), scan(walk), false, printed.empty() ? p : printed);
  };
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"*.txt"},
       present(kBadUtf8) + removed("notes/d/roof.txt", 2) + present("notes/e/roof.txt") +
           present("notes/ee/deep.txt") + present("notes/gone.txt") + present("notes/moved/a.txt") +
           removed(kNewline, 3, kNewlinePrinted) + present("notes/todo.txt") +
           removed("notes/twin1/a.txt", 2) + removed("notes/twin2/b.txt", 2)},
      // The last component only, whatever directory it moved to.
      {{"roof*"}, removed("notes/d/roof.txt", 2) + present("notes/e/roof.txt")},
      {{"*line*"}, removed(kNewline, 3, kNewlinePrinted)},
      {{"bad\xff*"}, present(kBadUtf8)},
      {{"[gt]?*.txt"}, present("notes/gone.txt") + present("notes/todo.txt")},
      // With a '/', the whole path.
      {{"notes/*/a.txt"}, present("notes/moved/a.txt") + removed("notes/twin1/a.txt", 2)},
      {{"notes/t*"},
       present("notes/todo.txt") + removed("notes/twin1/a.txt", 2) +
           removed("notes/twin2/b.txt", 2)},
      // Below a directory, not beside it: notes/ee is not below notes/e.
      {{"*", "notes/e"}, present("notes/e/roof.txt")},
      {{"*", "notes/e/"}, present("notes/e/roof.txt")},
      {{"*", "notes/d"}, removed("notes/d/roof.txt", 2)},
      {{"*.md"}, ""},
      {{"*", "elsewhere"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"find"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = kr(args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.status, c.out.empty() ? 1 : 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
}

// ---------------------------------------------------------------- grep

std::string hit(char sign, int64_t time, const std::string& digest, const std::string& printed) {
  return std::string(1, sign) + " " + std::to_string(time) + " " + digest + " " + printed + "\n";
}

TEST_F(SearchHistory, GrepTellsEachVersionWhereTheTextAppearsOrGoes) {
  const std::vector<Version> todo = history("notes/todo.txt");
  ASSERT_EQ(todo.size(), 3u);
  const Version gone = history("notes/gone.txt").front(), cat = history(kNewline).front();
  const Version roof = history("notes/d/roof.txt").front();
  const Version moved = history("notes/e/roof.txt").front();
  const Version deep = history("notes/ee/deep.txt").front();
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      // Removed (walk 2) and back with the same bytes (walk 3); removed with its text (walk 3);
      // still there when more was written (walk 2), gone when it was rewritten (walk 3).
      {{"milk"},
       hit('+', gone.time, gone.digest, "notes/gone.txt") +
           hit('-', scan(2), "-", "notes/gone.txt") +
           hit('+', last("notes/gone.txt"), gone.digest, "notes/gone.txt") +
           hit('+', cat.time, cat.digest, kNewlinePrinted) +
           hit('-', scan(3), "-", kNewlinePrinted) +
           hit('+', todo[0].time, todo[0].digest, "notes/todo.txt") +
           hit('-', todo[2].time, todo[2].digest, "notes/todo.txt")},
      // A move is a removal of one path and a new one at the other.
      {{"roof"},
       hit('+', roof.time, roof.digest, "notes/d/roof.txt") +
           hit('-', scan(2), "-", "notes/d/roof.txt") +
           hit('+', moved.time, moved.digest, "notes/e/roof.txt") +
           hit('+', deep.time, deep.digest, "notes/ee/deep.txt")},
      {{"roof", "notes/e"}, hit('+', moved.time, moved.digest, "notes/e/roof.txt")},
      // Any bytes, a line feed among them.
      {{"milk\nbuy"},
       hit('+', todo[1].time, todo[1].digest, "notes/todo.txt") +
           hit('-', todo[2].time, todo[2].digest, "notes/todo.txt")},
      {{"bread", "notes/todo.txt"}, ""},  // below the path, not the path itself
      {{"no such words"}, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"grep"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = kr(args);
    EXPECT_EQ(r.out, c.out) << c.args[0];
    EXPECT_EQ(r.status, c.out.empty() ? 1 : 0) << c.args[0];
    EXPECT_EQ(r.err, "") << c.args[0];
  }
  RunResult r = kr({"grep", ""});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrold: grep: the text to look for is empty\n");
}

// ---------------------------------------------------------------- log

std::string change(int64_t time, const std::string& digest, int64_t size, const std::string& what,
                   const std::string& printed) {
  return std::to_string(time) + " " + digest + " " + std::to_string(size) + " " + what + " " +
         printed + "\n";
}

TEST_F(SearchHistory, LogTellsEachChangeAndFollowsARenameBack) {
  const std::vector<Version> todo = history("notes/todo.txt");
  ASSERT_EQ(todo.size(), 3u);
  const Version roof = history("notes/d/roof.txt").front();
  const Version moved = history("notes/e/roof.txt").front();
  const Version a = history("notes/twin1/a.txt").front();
  const Version moved_a = history("notes/moved/a.txt").front();
  const Version gone = history("notes/gone.txt").front(), cat = history(kNewline).front();
  struct Case {
    std::string path;
    std::string out;
  } cases[] = {
      // Recorded again unchanged at every walk: only the changes are told.
      {"notes/todo.txt", change(todo[0].time, todo[0].digest, 9, "added", "notes/todo.txt") +
                             change(todo[1].time, todo[1].digest, 19, "changed", "notes/todo.txt") +
                             change(todo[2].time, todo[2].digest, 10, "changed", "notes/todo.txt")},
      // Moved to another directory: its life before comes first, under its old name.
      {"notes/e/roof.txt", change(roof.time, roof.digest, 21, "added", "notes/d/roof.txt") +
                               change(moved.time, moved.digest, 21, "renamed", "notes/e/roof.txt")},
      // Its twin of the same bytes went in the same walk: the one of the same name is followed.
      {"notes/moved/a.txt",
       change(a.time, a.digest, 11, "added", "notes/twin1/a.txt") +
           change(moved_a.time, moved_a.digest, 11, "renamed", "notes/moved/a.txt")},
      // Removed, then back: the removal names what went.
      {"notes/gone.txt",
       change(gone.time, gone.digest, 15, "added", "notes/gone.txt") +
           change(scan(2), gone.digest, 15, "removed", "notes/gone.txt") +
           change(last("notes/gone.txt"), gone.digest, 15, "added", "notes/gone.txt")},
      {kNewline, change(cat.time, cat.digest, 17, "added", kNewlinePrinted) +
                     change(scan(3), cat.digest, 17, "removed", kNewlinePrinted)},
      // The path that was moved away ends with its removal; nothing follows it forward.
      {"notes/d/roof.txt", change(roof.time, roof.digest, 21, "added", "notes/d/roof.txt") +
                               change(scan(2), roof.digest, 21, "removed", "notes/d/roof.txt")},
  };
  for (const Case& c : cases) {
    RunResult r = kr({"log", c.path});
    EXPECT_EQ(r.out, c.out) << c.path;
    EXPECT_EQ(r.status, 0) << c.path;
    EXPECT_EQ(r.err, "") << c.path;
  }
  RunResult r = kr({"log", "notes/never\nthere"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kestrold: log: nothing was ever recorded at notes/never\\nthere\n");
}

// ---------------------------------------------------------------- faults and watch

// A content that cannot be read is neither taken to hold the text nor not: no line is made up
// from it, and it is told with the paths that name it.
TEST(Search, GrepOfACorruptContentSaysSoAndInventsNoChange) {
  TempDir base;
  RunOptions opt;
  opt.home = base / "home";
  opt.cwd = base.path();
  write_file(base / "notes/a.txt", "milk\n");
  ASSERT_EQ(run_kestrold({"add", "notes"}, opt).status, 0);
  std::this_thread::sleep_for(kNextSecond);
  write_file(base / "notes/a.txt", "milk and more\n");
  ASSERT_EQ(run_kestrold({"add", "notes"}, opt).status, 0);
  std::this_thread::sleep_for(kNextSecond);
  write_file(base / "notes/a.txt", "no longer\n");
  ASSERT_EQ(run_kestrold({"add", "notes"}, opt).status, 0);
  const std::string middle = sha256_hex("milk and more\n"), newest = sha256_hex("no longer\n");
  RunResult h = run_kestrold({"history", "notes/a.txt"}, opt);
  ASSERT_EQ(lines_of(h.out).size(), 3u) << h.out;
  // <id> <digest> <time> <reason>
  auto time_of = [&](std::size_t i) {
    const std::string line = lines_of(h.out)[i];
    const std::size_t at = line.find(' ', line.find(' ') + 1) + 1;
    return std::stoll(line.substr(at, line.find(' ', at) - at));
  };
  const int64_t first_time = time_of(0), newest_time = time_of(2);
  write_file(opt.home + "/data/spool/" + middle.substr(0, 2) + "/" + middle, "milk, forged\n");

  RunResult r = run_kestrold({"grep", "milk"}, opt);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, hit('+', first_time, sha256_hex("milk\n"), "notes/a.txt") +
                       hit('-', newest_time, newest, "notes/a.txt"));
  EXPECT_EQ(r.err, "kestrold: grep: corrupt blob: notes/a.txt\n");
}

// watch sees a move as a removal and, a second later, a new file: log puts the two together.
TEST(Search, LogFollowsAMoveThatWatchSaw) {
  TempDir base;
  RunOptions opt;
  opt.home = base / "home";
  const std::string root = base / "r";
  write_file(root + "/old/plan.txt", "the plan\n");
  ASSERT_EQ(run_kestrold({"add", root}, opt).status, 0);
  int out_fd = -1;
  pid_t pid = spawn_kestrold({"watch"}, opt, &out_fd);
  ASSERT_EQ(read_line(out_fd, kPatience), "watch 1 roots\n");
  std::this_thread::sleep_for(kNextSecond);
  fs::create_directories(root + "/new");
  fs::rename(root + "/old/plan.txt", root + "/new/plan.txt");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  RunResult r;
  do {
    std::this_thread::sleep_for(100ms);
    r = run_kestrold({"log", root + "/new/plan.txt"}, opt);
  } while (r.status != 0 && std::chrono::steady_clock::now() < deadline);
  ::kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit_status(pid), 0);
  ::close(out_fd);
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u) << r.out << r.err;
  const std::string digest = sha256_hex("the plan\n");
  EXPECT_NE(lines[0].find(" " + digest + " 9 added " + root + "/old/plan.txt"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" " + digest + " 9 renamed " + root + "/new/plan.txt"), std::string::npos)
      << lines[1];
}

}  // namespace
}  // namespace kestrold
