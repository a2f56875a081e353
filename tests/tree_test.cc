// Tests of trees as of a moment, through the built binary where a user would see them: ls and
// checkout giving back what a directory held at every recorded moment, the scans walks leave
// (killed, refused, finished) and the removals they find, re-walks that do not read unchanged
// files again, the times and paths of listings, checkouts that never write over or outside their
// destination, and an index of the first schema upgraded in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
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
using Rows = std::vector<std::vector<std::string>>;

// The user tests hand a home and a tree to when a refused read must be shown: root reads
// anything.
constexpr uid_t kOtherUser = 65534;

// Recording times are whole seconds: a moment recorded after this pause falls in a later second
// than everything recorded before it.
constexpr auto kNextSecond = 1100ms;
// Longer than the time a file must have been left alone before a recording for a re-walk to
// trust what that recording saw of it.
constexpr auto kSettle = 300ms;

const std::string kBadWhen =
    ": not a time; use Unix seconds, YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS] (local time, or UTC with a "
    "final Z), a span back from now such as 30m, 12h or 7d, or now\n";

// Prints neither a leading zero nor padding, which is how ls shows modes: 0644 becomes "644" and
// 04755 becomes "4755". The buffer holds the 11 octal digits a 32-bit value can need.
std::string octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%o", static_cast<unsigned>(m));
  return buf;
}

// lstat gives a link's own time rather than its target's. The -1 of a failure is also a valid time
// just before the epoch, so this suits files known to exist.
int64_t mtime_ns_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Seconds are 64 bits wide before they are multiplied: 981173106 s and 123456789 ns give
  // 981173106123456789, far beyond 32 bits.
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// The Unix-seconds form of a <when>. A moment includes rows recorded in that very second, so this
// may be called straight after add() and still covers what it recorded.
std::string now_text() { return std::to_string(std::time(nullptr)); }

// Refuses the empty string and signs, so what passes can go to std::stoll, which then throws only
// for a number beyond 64 bits.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// A record's fields, split at single spaces.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // Two adjacent spaces give an empty field between them. The rest of the line is pushed after the
  // loop even when it is empty, so the result has at least one field, also for an empty line.
  for (std::size_t sp; (sp = line.find(' ', at)) != std::string::npos; at = sp + 1)
    out.push_back(line.substr(at, sp - at));
  out.push_back(line.substr(at));
  return out;
}

// The length of the last n fields with the spaces between them.
std::size_t tail_length(const std::vector<std::string>& f, std::size_t n) {
  // n fields are joined by n - 1 spaces. For the fields of "a bb ccc d" and n = 2 this gives 1 + 3
  // + 1 = 5, the length of "ccc d". n must lie between 1 and f.size(), because the unsigned
  // subtractions would wrap.
  std::size_t len = n - 1;
  for (std::size_t i = f.size() - n; i < f.size(); ++i) len += f[i].size();
  return len;
}

// A "name=N" field.
bool field(const std::string& word, const std::string& name, int64_t* value) {
  // name carries its equals sign, as in "files=". The prefix test comes first, so that substr
  // starts within the word. On a mismatch *value keeps what it had.
  if (word.rfind(name, 0) != 0 || !all_digits(word.substr(name.size()))) return false;
  *value = std::stoll(word.substr(name.size()));
  return true;
}

// One line of `scans`.
struct Scan {
  int64_t id = 0;
  std::string root;  // as printed
  int64_t start = 0;
  std::string end;
  int64_t files = -1, bytes = -1, removed = -1, skipped = -1;
  // Not the same as having an end time: a walk whose root could not be opened has an end and still
  // counts as unfinished.
  bool finished = false;
};

// One line of `ls`.
struct Listed {
  // ls() fills this struct by position, so the members must stay in the order of the braces there.
  std::string digest;
  int64_t size = -1;
  // Octal digits without a leading zero, or "-" for a row without a recorded mode, such as one
  // taken over from the first schema.
  std::string mode;
  // When the version was recorded, in Unix seconds, not when the file was last modified.
  int64_t recorded = 0;
  std::string path;  // as printed
};

// The files that opening records: inotify's IN_OPEN on the watched directories. A walk that
// trusts what it knows of a file does not open it.
class OpenWatch {
 public:
  // Non-blocking, so that opened() can drain the queue and return instead of waiting for an event
  // that may never come.
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  bool ok() const { return fd_.ok(); }
  void add(const std::string& dir) {
    // A watch covers the directory and its direct entries, not what lies deeper, so each
    // subdirectory of interest needs its own call. Events carry only this number and an entry's
    // name, hence the map back to the directory.
    int wd = ::inotify_add_watch(fd_.get(), dir.c_str(), IN_OPEN);
    ASSERT_GE(wd, 0) << dir;
    dirs_[wd] = dir;
  }
  // What was opened since the last call: "dir/name" for a file, "dir" for a watched directory
  // itself.
  std::set<std::string> opened() {
    // Reading takes events off the queue, so calling this and dropping the result clears the opens
    // the test itself caused. Repeated opens of one file collapse into one element of the set.
    std::set<std::string> out;
    // The kernel fills the buffer with inotify_event structures, which the cast below reads in
    // place, so it needs their alignment.
    alignas(inotify_event) char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      // An empty queue gives -1 with EAGAIN, the usual way out. Any other error also ends the
      // loop, with what was gathered so far.
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string dir = dirs_[e->wd];
        // No name follows when the event concerns the watched directory itself. An event with a
        // name and IN_ISDIR is a subdirectory being opened, and is left out.
        if (e->len == 0)
          out.insert(dir);
        else if (!(e->mask & IN_ISDIR))
          out.insert(dir + "/" + e->name);
        // len counts the name together with its padding, so this step lands on the header of the
        // next event.
        p += sizeof(inotify_event) + e->len;
      }
    }
    return out;
  }

 private:
  Fd fd_;
  std::map<int, std::string> dirs_;
};

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);  // the modes files are written with here are the ones expected
    opt_.home = home_;
    opt_.cwd = base_.path();
  }

  RunResult kr(const std::vector<std::string>& args) { return run_kestrold(args, opt_); }
  std::string at(const std::string& rel) const { return base_ / rel; }
  std::string index() const { return home_ + "/data/index.sqlite"; }
  // Blobs are spread over directories named by the first two characters of their digest: ab12...
  // lies in data/spool/ab/ab12....
  std::string blob(const std::string& digest) const {
    return home_ + "/data/spool/" + digest.substr(0, 2) + "/" + digest;
  }
  // Goes over a connection of its own, so it sees only what the binary has committed. Tests also
  // insert rows through it.
  Rows q(const std::string& query) { return sql(index(), query); }

  void add(const std::string& root) {
    RunResult r = kr({"add", root});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out, "added " + root + "\n");
    ASSERT_EQ(r.err, relative_root_notice(root));
  }
  // What add says of a root given relative to the working directory.
  std::string relative_root_notice(const std::string& root) const {
    if (root.empty() || root[0] == '/') return "";
    std::string shown;  // as a message shows it: one line
    for (char ch : root) shown += ch == '\n' ? std::string("\\n") : std::string(1, ch);
    return "kestrold: add: " + shown +
           " is relative: every run resolves it against its own working directory (watch's unit "
           "runs in your home directory); its absolute form here is " +
           fs::canonical(base_.path()).string() + "/" + shown + "\n";
  }

  std::vector<Scan> scans(const std::string& root = "") {
    RunResult r = root.empty() ? kr({"scans"}) : kr({"scans", root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Scan> out;
    for (const std::string& l : lines_of(r.out)) {
      // The root may hold spaces: the fields around it are counted from either end.
      std::vector<std::string> f = words(l);
      Scan s;
      const std::size_t n = f.size();
      bool ok = n >= 9 && all_digits(f[0]) && all_digits(f[n - 7]) &&
                (f[n - 6] == "-" || all_digits(f[n - 6])) && field(f[n - 5], "files=", &s.files) &&
                field(f[n - 4], "bytes=", &s.bytes) && field(f[n - 3], "removed=", &s.removed) &&
                field(f[n - 2], "skipped=", &s.skipped) &&
                (f[n - 1] == "finished" || f[n - 1] == "unfinished");
      EXPECT_TRUE(ok) << l;
      if (!ok) continue;
      s.id = std::stoll(f[0]);
      s.root = l.substr(f[0].size() + 1, l.size() - f[0].size() - 1 - tail_length(f, 7) - 1);
      s.start = std::stoll(f[n - 7]);
      s.end = f[n - 6];
      s.finished = f[n - 1] == "finished";
      out.push_back(s);
    }
    return out;
  }

  std::vector<Listed> ls(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"ls"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = kr(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<Listed> out;
    for (const std::string& l : lines_of(r.out)) {
      std::vector<std::string> f = words(l);
      bool ok = f.size() >= 5 && is_digest(f[0]) && all_digits(f[1]) &&
                (f[2] == "-" || f[2].find_first_not_of("01234567") == std::string::npos) &&
                all_digits(f[3]);
      EXPECT_TRUE(ok) << l;
      if (!ok) continue;
      // Four fields and the space after each; the rest is the path with any spaces it holds. A
      // 64-character digest, size 8, mode 640 and a ten-digit time give 64 + 1 + 3 + 10 + 4 = 82.
      std::size_t head = f[0].size() + f[1].size() + f[2].size() + f[3].size() + 4;
      out.push_back({f[0], std::stoll(f[1]), f[2], std::stoll(f[3]), l.substr(head)});
    }
    return out;
  }
  // Keeps the printed order, so comparing the result with a vector checks the sorting as well as
  // the set of paths.
  std::vector<std::string> ls_paths(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (const Listed& l : ls(args)) out.push_back(l.path);
    return out;
  }

  // Gives the whole base (home and trees) to another user and runs the binary as that user from
  // now on, so that a mode can refuse a read; false when that user cannot run it here. Running
  // unprivileged already, nothing needs handing over.
  bool hand_over() {
    if (::geteuid() != 0) return true;
    // lchown changes a link itself, not the file it points to.
    for (auto& e : fs::recursive_directory_iterator(base_.path()))
      if (::lchown(e.path().c_str(), kOtherUser, kOtherUser) != 0) return false;
    // The iterator does not visit the base itself. The other user must own it too, to be able to
    // create the home in it when no run has done so yet.
    if (::chown(base_.path().c_str(), kOtherUser, kOtherUser) != 0) return false;
    opt_.user = kOtherUser;
    // A trial run, because that user may be unable to reach the binary. On failure later runs go
    // back to the caller's user, while the files keep their new owner, which does not hinder root.
    if (kr({"stats"}).status == 0) return true;
    opt_.user.reset();
    return false;
  }

  TempDir base_;
  // Built from base_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  std::string home_ = base_ / "home";
  RunOptions opt_;
};

// What a listing of `dir` must say of the files a tree held, but for the recording time.
std::vector<std::string> expected_listing(const std::string& dir,
                                          const std::map<std::string, FileState>& files) {
  // The map iterates in byte order of the relative paths, and with the same directory in front of
  // each that is also the order of ls. Names are not quoted here, so this fits only names that ls
  // prints as they are.
  std::vector<std::string> out;
  for (const auto& [rel, f] : files)
    out.push_back(sha256_hex(f.content) + " " + std::to_string(f.content.size()) + " " +
                  octal(f.mode) + " " + dir + "/" + rel);
  return out;
}

// Produces the same line format as expected_listing, which lets the two be compared directly while
// recording times are checked apart.
std::vector<std::string> without_times(const std::vector<Listed>& listed) {
  std::vector<std::string> out;
  for (const Listed& l : listed)
    out.push_back(l.digest + " " + std::to_string(l.size) + " " + l.mode + " " + l.path);
  return out;
}

// ---------------------------------------------------------------- every moment back

TEST_F(TreeTest, LsAndCheckoutGiveBackWhatTheTreeHeldAtEveryMoment) {
  const std::string notes = at("notes");
  struct Moment {
    std::map<std::string, FileState> files;
    Scan scan;
  };
  // All moments are recorded before any is compared, so each check also shows that later changes
  // and removals leave an earlier moment alone.
  std::vector<Moment> moments;
  auto record = [&] {
    Moment m;
    m.files = files_below(notes);
    ASSERT_NO_FATAL_FAILURE(add("notes"));
    std::vector<Scan> s = scans();
    // Each walk must add exactly one scan, which makes back() the one just made.
    ASSERT_EQ(s.size(), moments.size() + 1);
    m.scan = s.back();
    ASSERT_TRUE(m.scan.finished);
    moments.push_back(std::move(m));
    // Without the pause two moments could fall in one second, and the end time of the first would
    // then take in rows of the second.
    std::this_thread::sleep_for(kNextSecond);
  };

  write_file(notes + "/todo.txt", "buy milk\n");
  set_mtime_ns(notes + "/todo.txt", 981'173'106'123'456'789);
  write_file(notes + "/script.sh", "#!/bin/sh\necho hi\n");
  ASSERT_EQ(::chmod((notes + "/script.sh").c_str(), 0755), 0);
  write_file(notes + "/keep.txt", "kept as it is\n");
  // One nanosecond past a full second: a time stored as whole seconds or passed through a double
  // would lose it.
  set_mtime_ns(notes + "/keep.txt", 1'000'000'000'000'000'001);
  write_file(notes + "/private.txt", "secret\n");
  ASSERT_EQ(::chmod((notes + "/private.txt").c_str(), 0600), 0);
  write_file(notes + "/ideas/one.md", "one\n");
  write_file(notes + "/old/a", "a\n");
  write_file(notes + "/old/deeper/b", "b\n");
  write_file(notes + "/thing", "a file for now\n");
  ASSERT_NO_FATAL_FAILURE(record());

  // Content of another size, a mode, a file added, one replaced by another.
  write_file(notes + "/todo.txt", "buy milk\nbuy bread\n");
  set_mtime_ns(notes + "/todo.txt", 981'173'107'500'000'000);
  ASSERT_EQ(::chmod((notes + "/script.sh").c_str(), 0700), 0);
  write_file(notes + "/new.txt", "new at the second moment\n");
  fs::remove(notes + "/ideas/one.md");
  write_file(notes + "/ideas/two.md", "two\n");
  ASSERT_NO_FATAL_FAILURE(record());

  // A directory gone, a file become a directory, content of the same size under the same
  // modification time, a mode alone.
  fs::remove_all(notes + "/old");
  fs::remove(notes + "/thing");
  write_file(notes + "/thing/inner.txt", "now a directory\n");
  write_file(notes + "/todo.txt", "buy milk\nbuy BREAD\n");
  // Size (19 bytes both times) and modification time equal those last recorded, so a walk judging
  // by these two alone would keep the old digest.
  set_mtime_ns(notes + "/todo.txt", 981'173'107'500'000'000);
  ASSERT_EQ(::chmod((notes + "/keep.txt").c_str(), 0640), 0);
  ASSERT_NO_FATAL_FAILURE(record());

  // An old content back, a file gone, the directory a file again.
  write_file(notes + "/ideas/one.md", "one\n");
  fs::remove(notes + "/new.txt");
  fs::remove_all(notes + "/thing");
  write_file(notes + "/thing", "a file again\n");
  ASSERT_NO_FATAL_FAILURE(record());

  for (std::size_t i = 0; i < moments.size(); ++i) {
    const Moment& m = moments[i];
    SCOPED_TRACE("moment " + std::to_string(i));
    ASSERT_NE(m.scan.end, "-");
    // The second in which the walk ended: its own rows are stamped no later than that, and those
    // of the next walk come after the pause.
    const std::string when = m.scan.end;
    std::vector<Listed> listed = ls({"notes", when});
    EXPECT_EQ(without_times(listed), expected_listing("notes", m.files));
    for (const Listed& l : listed) {
      // Holds for unchanged files too, such as keep.txt at the second moment: each walk writes a
      // new row for them, so the time shown is that of the latest walk.
      EXPECT_GE(l.recorded, m.scan.start) << l.path;
      EXPECT_LE(l.recorded, std::stoll(when)) << l.path;
    }
    const std::string dst = "out" + std::to_string(i);
    RunResult r = kr({"checkout", "notes", when, dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "checkout=" + std::to_string(m.files.size()) + "\n");
    // Equality covers bytes, mode, nanosecond time and whether the entry is a regular file. It can
    // hold only because no file here has set-id or sticky bits, which a checkout does not restore.
    EXPECT_EQ(files_below(at(dst)), m.files);
  }
  // Before the first moment nothing was there; without a time, the tree of the last one.
  const std::string before = std::to_string(moments[0].scan.start - 1);
  EXPECT_TRUE(ls({"notes", before}).empty());
  RunResult r = kr({"checkout", "notes", before, "empty"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "checkout=0\n");
  // An empty tree is no failure: the destination is still made and left empty.
  EXPECT_TRUE(fs::is_directory(at("empty")) && fs::is_empty(at("empty")));
  EXPECT_EQ(without_times(ls({"notes"})), expected_listing("notes", moments.back().files));
  // A directory below the root, as of the first moment.
  EXPECT_EQ(ls_paths({"notes/ideas", moments[0].scan.end}),
            (std::vector<std::string>{"notes/ideas/one.md"}));
}

// ---------------------------------------------------------------- scans and removals

TEST_F(TreeTest, ScansListEveryWalkOldestFirst) {
  write_file(at("notes/a"), "12345");
  write_file(at("notes/sub/b"), "123");
  write_file(at("other/c"), "1");
  // t0 and t1 bracket the walks in whole seconds. The comparisons below include equality because
  // everything may happen within one second.
  const int64_t t0 = std::time(nullptr);
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  ASSERT_NO_FATAL_FAILURE(add("other"));
  fs::remove(at("notes/a"));
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  const int64_t t1 = std::time(nullptr);

  std::vector<Scan> all = scans();
  ASSERT_EQ(all.size(), 3u);
  const std::string roots[] = {"notes", "other", "notes"};
  // By walk: notes with a and sub/b (5 + 3 = 8 bytes), other with c, then notes with sub/b alone,
  // 3 bytes, and a found gone.
  const int64_t files[] = {2, 1, 1}, bytes[] = {8, 1, 3}, removed[] = {0, 0, 1};
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(all[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(all[i].root, roots[i]);
    EXPECT_EQ(all[i].files, files[i]);
    EXPECT_EQ(all[i].bytes, bytes[i]);
    EXPECT_EQ(all[i].removed, removed[i]);
    EXPECT_TRUE(all[i].finished);
    EXPECT_GE(all[i].start, t0);
    ASSERT_NE(all[i].end, "-");
    EXPECT_GE(std::stoll(all[i].end), all[i].start);
    EXPECT_LE(std::stoll(all[i].end), t1);
  }
  const std::vector<std::string> lines = lines_of(kr({"scans"}).out);
  // Naming a root only filters: walks 1 and 3 appear exactly as in the full list, with the same
  // ids.
  EXPECT_EQ(kr({"scans", "notes"}).out, lines[0] + "\n" + lines[2] + "\n");
  EXPECT_EQ(scans("other").size(), 1u);
  EXPECT_TRUE(scans("nowhere").empty());
  EXPECT_TRUE(scans("notes/").empty()) << "a root is named as it was typed";
}

TEST_F(TreeTest, KilledAddLeavesAnUnfinishedScan) {
  // More files than one batch commits, so that the walk can be killed with rows committed.
  constexpr int kDirs = 15, kFilesPerDir = 1000;
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = at("notes/d" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerDir; ++f) {
      std::string text = std::to_string(d) + "/" + std::to_string(f) + "\n";
      Fd fd(::open((dir + "/f" + std::to_string(f)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
      ASSERT_TRUE(fd.ok());
      ASSERT_OK(write_all(fd.get(), text.data(), text.size()));
    }
  }
  int out_fd = -1;
  pid_t pid = spawn_kestrold({"add", "notes"}, opt_, &out_fd);
  int64_t committed = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 120s;
       committed == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
    try {
      committed = std::stoll(q("SELECT COUNT(*) FROM versions;")[0][0]);
    } catch (const std::runtime_error&) {  // the index is not there yet
    }
  }
  ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "add finished before it could be killed";
  kill_and_reap(pid);
  ::close(out_fd);
  ASSERT_GT(committed, 0);

  std::vector<Scan> s = scans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].root, "notes");
  EXPECT_EQ(s[0].end, "-");
  EXPECT_EQ(s[0].files, 0);
  EXPECT_EQ(s[0].bytes, 0);
  EXPECT_EQ(s[0].removed, 0);
  EXPECT_FALSE(s[0].finished);
  const int64_t kept = std::stoll(q("SELECT COUNT(*) FROM versions;")[0][0]);
  EXPECT_LT(kept, kDirs * kFilesPerDir);
  EXPECT_EQ(static_cast<int64_t>(ls({"notes"}).size()), kept) << "what was committed is listed";
  EXPECT_EQ(q("SELECT COUNT(*) FROM removals;")[0][0], "0");

  // The next walk finishes and records everything; the killed one stays unfinished.
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  s = scans();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_FALSE(s[0].finished);
  EXPECT_TRUE(s[1].finished);
  EXPECT_EQ(s[1].files, kDirs * kFilesPerDir);
  EXPECT_EQ(s[1].removed, 0);
  EXPECT_EQ(q("SELECT COUNT(DISTINCT path) FROM versions;")[0][0],
            std::to_string(kDirs * kFilesPerDir));
}

TEST_F(TreeTest, RootThatCannotBeOpenedGivesAnUnfinishedScanAndNoRemovals) {
  struct Case {
    std::string root;
    std::function<void(const std::string&)> spoil;
    std::string why;
    bool needs_refusal;  // root would open it anyway
  };
  const Case cases[] = {
      {"gone", [](const std::string& p) { fs::remove_all(p); }, "not found", false},
      {"plain",
       [](const std::string& p) {
         fs::remove_all(p);
         write_file(p, "a file now\n");
       },
       "not a directory", false},
      {"locked", [](const std::string& p) { ::chmod(p.c_str(), 0); }, "permission denied", true},
  };
  for (const Case& c : cases) {
    write_file(at(c.root + "/a"), "a\n");
    write_file(at(c.root + "/sub/b"), "b\n");
  }
  const bool refusals = hand_over();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    if (c.needs_refusal && !refusals) continue;
    ASSERT_NO_FATAL_FAILURE(add(c.root));
    c.spoil(at(c.root));
    RunResult r = kr({"add", c.root});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "added " + c.root + "\n");
    EXPECT_EQ(r.err, relative_root_notice(c.root) + "kestrold: " + c.root +
                         ": nothing recorded: " + c.why + "\n");
    std::vector<Scan> s = scans(c.root);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_TRUE(s[0].finished);
    EXPECT_FALSE(s[1].finished);
    EXPECT_NE(s[1].end, "-");
    EXPECT_EQ(s[1].files, 0);
    EXPECT_EQ(s[1].removed, 0);
    EXPECT_EQ(ls_paths({c.root}), (std::vector<std::string>{c.root + "/a", c.root + "/sub/b"}));
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM removals;")[0][0], "0");
  if (!refusals) GTEST_SKIP() << "cannot run the binary as uid " << kOtherUser;
}

TEST_F(TreeTest, RemovalsOnlyForFilesNoLongerThere) {
  write_config(home_, "[limits]\nmax_file_bytes = 100\n");
  write_file(at("notes/gone.txt"), "gone\n");
  write_file(at("notes/locked.txt"), "locked\n");
  write_file(at("notes/big.txt"), std::string(50, 'b'));
  write_file(at("notes/closed/inner.txt"), "inner\n");
  write_file(at("notes/ok.txt"), "ok\n");
  if (!hand_over()) GTEST_SKIP() << "cannot run the binary as uid " << kOtherUser;
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  ASSERT_EQ(ls({"notes"}).size(), 5u);

  fs::remove(at("notes/gone.txt"));
  ASSERT_EQ(::chmod(at("notes/locked.txt").c_str(), 0), 0);
  write_file(at("notes/big.txt"), std::string(200, 'B'));
  ASSERT_EQ(::chmod(at("notes/closed").c_str(), 0), 0);
  // What the walk could not record is said once per reason, and the run is a partial one.
  RunResult r = kr({"add", "notes"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "added notes\n");
  EXPECT_EQ(
      r.err,
      relative_root_notice("notes") +
          "kestrold: add: 1 file that could not be read (permission denied): notes/locked.txt\n"
          "kestrold: add: 1 file larger than max_file_bytes (100): notes/big.txt\n"
          "kestrold: add: 1 directory that could not be opened (permission denied): "
          "notes/closed\n");

  std::vector<Scan> s = scans();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_TRUE(s[1].finished);
  EXPECT_EQ(s[1].files, 1) << "only ok.txt could be recorded";
  EXPECT_EQ(s[1].removed, 1);
  EXPECT_EQ(s[0].skipped, 0);
  EXPECT_EQ(s[1].skipped, 3);
  EXPECT_EQ(q("SELECT path FROM removals;"), (Rows{{"notes/gone.txt"}}));
  // What could not be read is listed as last recorded.
  std::vector<Listed> listed = ls({"notes"});
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].path, "notes/big.txt");
  EXPECT_EQ(listed[0].size, 50);
  EXPECT_EQ(listed[1].path, "notes/closed/inner.txt");
  EXPECT_EQ(listed[2].path, "notes/locked.txt");
  EXPECT_EQ(listed[3].path, "notes/ok.txt");
}

// Many files passed over for one reason are one line with their count; the scan keeps the
// count, and the routes carry it.
TEST_F(TreeTest, FilesPassedOverForOneReasonAreToldOnceWithTheirCount) {
  write_config(home_, "[limits]\nmax_file_bytes = 100\n");
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"})
    write_file(at(std::string("photos/") + name), std::string(500, 'v'));
  write_file(at("photos/note.txt"), "small\n");
  RunResult r = kr({"add", "photos"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "added photos\n");
  const std::string head = relative_root_notice("photos") +
                           "kestrold: add: 3 files larger than max_file_bytes (100): photos/";
  EXPECT_EQ(r.err.rfind(head, 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with(".mp4 and 2 more\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2);
  std::vector<Scan> s = scans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].files, 1);
  EXPECT_EQ(s[0].skipped, 3);
  Db db(index());
  Store store(home_ + "/data/spool");
  ApiRequest req;
  req.path = "/api/scans";
  req.owner = true;
  EXPECT_NE(api_build_response(db, store, {}, req).body.find("\"removed\":0,\"skipped\":3,"),
            std::string::npos);
}

TEST_F(TreeTest, DeletedDirectoryRemovesEverythingBelowItOnce) {
  write_file(at("notes/d/e/f"), "f\n");
  write_file(at("notes/d/g"), "g\n");
  write_file(at("notes/h"), "h\n");
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  // Puts the removals in a later second than s[0].end, so that the listing at that moment still
  // shows all three files.
  std::this_thread::sleep_for(kNextSecond);
  fs::remove_all(at("notes/d"));
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  std::vector<Scan> s = scans();
  ASSERT_EQ(s.size(), 3u);
  // Only files count: d/e/f and d/g make two, while the directories d and d/e add nothing.
  EXPECT_EQ(s[1].removed, 2);
  EXPECT_EQ(s[2].removed, 0) << "what is gone is recorded gone once";
  EXPECT_EQ(q("SELECT path FROM removals ORDER BY path;"), (Rows{{"notes/d/e/f"}, {"notes/d/g"}}));
  EXPECT_EQ(ls_paths({"notes"}), (std::vector<std::string>{"notes/h"}));
  EXPECT_EQ(ls_paths({"notes", s[0].end}),
            (std::vector<std::string>{"notes/d/e/f", "notes/d/g", "notes/h"}));
}

TEST_F(TreeTest, SingleIngestRemovesNothing) {
  write_file(at("notes/a"), "a\n");
  write_file(at("notes/b"), "b\n");
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  fs::remove(at("notes/a"));
  write_file(at("notes/c"), "c\n");
  RunResult r = kr({"ingest", "notes/c"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The walk wrote versions 1 and 2, so the ingested file becomes the third.
  EXPECT_EQ(r.out, "id=3\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM removals;")[0][0], "0");
  EXPECT_EQ(scans().size(), 1u) << "an ingest is no walk";
  // notes/a is gone from disk but still listed, since only a walk looks for what is missing.
  EXPECT_EQ(ls_paths({"notes"}), (std::vector<std::string>{"notes/a", "notes/b", "notes/c"}));
}

TEST_F(TreeTest, FileAndDirectoryOfTheSameNameReplaceEachOther) {
  struct Case {
    std::string root;
    std::vector<std::string> before, after;  // files below root
  };
  const Case cases[] = {
      {"to_dir", {"x", "z"}, {"x/y", "z"}},
      {"to_file", {"x/y", "z"}, {"x", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    for (const auto& f : c.before) write_file(at(c.root + "/" + f), "before " + f + "\n");
    ASSERT_NO_FATAL_FAILURE(add(c.root));
    fs::remove_all(at(c.root + "/x"));
    // z is not written again: it is the unchanged neighbour. Both lists are in path order, because
    // the listing is compared with them in order.
    for (const auto& f : c.after)
      if (f != "z") write_file(at(c.root + "/" + f), "after " + f + "\n");
    ASSERT_NO_FATAL_FAILURE(add(c.root));
    // The one removal is the path that gave way: x when a directory took its place, x/y when a
    // file did.
    EXPECT_EQ(scans(c.root).back().removed, 1);
    std::vector<std::string> want;
    for (const auto& f : c.after) want.push_back(c.root + "/" + f);
    EXPECT_EQ(ls_paths({c.root}), want);
    // Could not succeed if both x and x/y were still in the tree, since one name cannot be a file
    // and a directory at once.
    RunResult r = kr({"checkout", c.root, now_text(), c.root + "_out"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "checkout=2\n");
    std::map<std::string, FileState> got = files_below(at(c.root + "_out"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got.begin()->first, c.after[0]);
    EXPECT_EQ(got.begin()->second.content, "after " + c.after[0] + "\n");
  }
}

// ---------------------------------------------------------------- re-walks

TEST_F(TreeTest, ReWalkOpensOnlyFilesThatChanged) {
  const std::string notes = at("notes");
  for (const char* name : {"f1", "f2", "f3", "f4"})
    write_file(notes + "/" + name, std::string("content of ") + name + "\n");
  // Without this pause the files would be too fresh when first recorded, and the second walk would
  // rightly read them again.
  std::this_thread::sleep_for(kSettle);
  OpenWatch watch;
  ASSERT_TRUE(watch.ok());
  ASSERT_NO_FATAL_FAILURE(watch.add(notes));
  auto files_opened = [&] {
    std::set<std::string> out = watch.opened();
    // A walk opens the directory itself each time in order to list it; only the files matter here.
    out.erase(notes);
    return out;
  };
  const std::set<std::string> all = {notes + "/f1", notes + "/f2", notes + "/f3", notes + "/f4"};
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  // Also shows that the watch works, without which the empty sets expected later would prove
  // nothing.
  EXPECT_EQ(files_opened(), all);
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  EXPECT_EQ(files_opened(), std::set<std::string>{}) << "unchanged files were read again";

  // f2: new content of the same size under its old modification time, which only its change
  // time tells; f3: a new mode alone; f4: another file of the same content and times.
  const int64_t f2_mtime = mtime_ns_of(notes + "/f2");
  write_file(notes + "/f2", "CONTENT OF F2\n");
  set_mtime_ns(notes + "/f2", f2_mtime);
  ASSERT_EQ(::chmod((notes + "/f3").c_str(), 0600), 0);
  // Written outside the watched directory and renamed in: name, content, size and modification
  // time match the old f4, but it is another inode.
  write_file(at("f4.new"), "content of f4\n");
  set_mtime_ns(at("f4.new"), mtime_ns_of(notes + "/f4"));
  fs::rename(at("f4.new"), notes + "/f4");
  std::this_thread::sleep_for(kSettle);
  // Drops the opens caused by the test's own writes, which would otherwise be taken for the
  // walk's.
  watch.opened();
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  EXPECT_EQ(files_opened(), (std::set<std::string>{notes + "/f2", notes + "/f3", notes + "/f4"}));
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  EXPECT_EQ(files_opened(), std::set<std::string>{});

  // Every walk still adds one row per file, with the digest a full read gives.
  const std::string f2_old = sha256_hex("content of f2\n"), f2_new = sha256_hex("CONTENT OF F2\n");
  for (const char* name : {"f1", "f2", "f3", "f4"}) {
    SCOPED_TRACE(name);
    Rows rows = q(std::string("SELECT digest,mode FROM versions WHERE path='notes/") + name +
                  "' ORDER BY id;");
    ASSERT_EQ(rows.size(), 4u);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      // Four walks gave four rows: 0 and 1 come from before the changes, 2 and 3 from after them.
      std::string want = std::string(name) == "f2"
                             ? (i < 2 ? f2_old : f2_new)
                             : sha256_hex(std::string("content of ") + name + "\n");
      EXPECT_EQ(rows[i][0], want) << i;
      // The mode column comes back as a decimal number, so 0600 is compared as "384" and 0644 as
      // "420".
      EXPECT_EQ(rows[i][1], std::to_string(std::string(name) == "f3" && i >= 2 ? 0600 : 0644));
    }
  }
  EXPECT_EQ(ls({"notes"})[1].digest, f2_new);
}

// A home and a tree for repeated walks of it.
class TreeReWalk : public ::testing::Test {
 protected:
  // The order of the members matters: root needs t, cfg needs home, and db and store need cfg.
  // Destruction runs the other way, so the index is closed before its directory is removed.
  TempDir home, t;
  const std::string root = t / "notes";
  Config cfg = load_config(home.path());
  Db db{cfg.index_path};
  Store store{cfg.spool_dir};
};

TEST_F(TreeReWalk, FileChangedJustBeforeItsRecordingIsReadAgain) {
  write_file(root + "/settled", "settled\n");
  std::this_thread::sleep_for(kSettle);
  OpenWatch watch;
  ASSERT_TRUE(watch.ok());
  ASSERT_NO_FATAL_FAILURE(watch.add(root));
  // Written and recorded within the same clock tick: it may change again unseen in that tick.
  write_file(root + "/fresh", "fresh\n");
  walk_roots(db, store, cfg, {root});
  watch.opened();
  std::this_thread::sleep_for(kSettle);
  walk_roots(db, store, cfg, {root});
  std::set<std::string> opened = watch.opened();
  EXPECT_EQ(opened.count(root + "/fresh"), 1u);
  EXPECT_EQ(opened.count(root + "/settled"), 0u);
  // Seen long after its last change now, it is trusted from here on.
  walk_roots(db, store, cfg, {root});
  opened = watch.opened();
  EXPECT_EQ(opened.count(root + "/fresh"), 0u);
  EXPECT_EQ(sql(cfg.index_path, "SELECT COUNT(*),COUNT(DISTINCT digest) FROM versions;"),
            (Rows{{"6", "2"}}));
}

// A walk reads a directory's history in one pass down its paths, stepping over the older versions
// of a name: a name recorded many times is compared with its newest version, and its older ones
// are never taken for another name, whatever sorts next to them.
TEST_F(TreeReWalk, LongHistoriesAreComparedWithTheirNewestVersion) {
  for (const char* name : {"a", "b", "c", "sub/d"}) write_file(root + "/" + name, name);
  std::this_thread::sleep_for(kSettle);
  constexpr int kWalks = 9;  // more versions of each name than a walk steps over
  for (int i = 0; i < kWalks; ++i) {
    if (i == kWalks / 2) {
      write_file(root + "/b", "b, changed");
      std::this_thread::sleep_for(kSettle);
    }
    walk_roots(db, store, cfg, {root});
  }
  std::this_thread::sleep_for(kSettle);
  OpenWatch watch;
  ASSERT_TRUE(watch.ok());
  ASSERT_NO_FATAL_FAILURE(watch.add(root));
  ASSERT_NO_FATAL_FAILURE(watch.add(root + "/sub"));
  fs::remove(root + "/c");
  std::vector<WalkOutcome> o = walk_roots(db, store, cfg, {root});
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].files, 3);
  EXPECT_EQ(o[0].removed, 1);
  std::set<std::string> opened = watch.opened();
  opened.erase(root);
  opened.erase(root + "/sub");
  EXPECT_EQ(opened, std::set<std::string>{}) << "unchanged files were read again";
  std::vector<std::pair<std::string, std::string>> tree;
  for (const RecordedFile& f : tree_of(db, root, INT64_MAX))
    tree.emplace_back(f.path.substr(root.size() + 1), f.digest);
  EXPECT_EQ(tree,
            (std::vector<std::pair<std::string, std::string>>{{"a", sha256_hex("a")},
                                                              {"b", sha256_hex("b, changed")},
                                                              {"sub/d", sha256_hex("sub/d")}}));
}

// A re-walk writes the rows of unchanged files while it goes on: the write lock it holds for them
// is given up when the walk is held up, and a file that must be read among them changes nothing
// in what is recorded.
TEST_F(TreeReWalk, UnchangedRowsWrittenMeanwhileLetOtherWritersInAndStayExact) {
  // More files in each directory than the walk hands over at once.
  constexpr int kPerDir = 2500;
  for (const char* dir : {"a", "b"})
    for (int i = 0; i < kPerDir; ++i)
      write_file(root + "/" + dir + "/" + std::to_string(i), std::string(dir) + std::to_string(i));
  std::this_thread::sleep_for(kSettle);
  walk_roots(db, store, cfg, {root});

  int dirs = 0;
  bool other_wrote = false;
  WalkOptions options;
  options.on_dir = [&](int, const std::string&) {
    if (++dirs != 3) return;  // the second directory, once the first one's rows were handed over
    Db other(cfg.index_path);
    Store other_store(cfg.spool_dir);
    other_wrote = ingest_bytes(other, other_store, t / "elsewhere", "other", "ingest") > 0;
  };
  std::vector<WalkOutcome> o = walk_roots(db, store, cfg, {root}, options);
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].finished);
  EXPECT_EQ(o[0].files, 2 * kPerDir);
  EXPECT_TRUE(other_wrote) << "another writer waited out its busy timeout behind the walk";

  // A file that must be read among unchanged ones: the rows before it are committed on their own.
  write_file(root + "/b/7", "changed");
  std::this_thread::sleep_for(kSettle);
  o = walk_roots(db, store, cfg, {root});
  ASSERT_EQ(o.size(), 1u);
  EXPECT_EQ(o[0].files, 2 * kPerDir);
  EXPECT_EQ(sql(cfg.index_path,
                "SELECT COUNT(*) FROM (SELECT path FROM versions WHERE path LIKE '%/notes/%' "
                "GROUP BY path HAVING COUNT(*)=3);"),
            Rows{{std::to_string(2 * kPerDir)}});
  EXPECT_EQ(tree_of(db, root + "/b", INT64_MAX)[0].path, root + "/b/0");
  for (const RecordedFile& f : tree_of(db, root, INT64_MAX)) {
    const std::string name = f.path.substr(root.size() + 1);
    const std::string want = name == "b/7" ? "changed" : name.substr(0, 1) + name.substr(2);
    ASSERT_EQ(f.digest, sha256_hex(want)) << name;
  }
  expect_counts_exact(cfg.index_path);
}

TEST(TreeIgnore, IgnoredEntriesAreNotRecordedNotEnteredAndNeverRemoved) {
  TempDir home, t;
  const std::string root = t / "notes";
  Config cfg = load_config(home.path());
  Db db(cfg.index_path);
  Store store(cfg.spool_dir);
  for (const char* f : {"a.txt", "a.tmp", "cache/x.txt", "sub/cache/y.txt", "sub/b.tmp",
                        "keep/c.txt", "keep/d.txt", "old/x.txt", "old/y.tmp"})
    write_file(root + "/" + f, f);
  auto listed = [&] {
    std::vector<std::string> out;
    for (const RecordedFile& f : tree_of(db, root, INT64_MAX))
      out.push_back(f.path.substr(root.size() + 1));
    return out;
  };
  // A pattern matches an entry's name or its whole path, "*" matching "/" as well.
  Config ignoring = cfg;
  ignoring.ignore_patterns = {"*.tmp", "cache", root + "/keep/c*"};

  {
    // A fresh tree under the patterns: a matched directory is not even opened.
    OpenWatch watch;
    ASSERT_TRUE(watch.ok());
    ASSERT_NO_FATAL_FAILURE(watch.add(root + "/cache"));
    ASSERT_NO_FATAL_FAILURE(watch.add(root + "/keep"));
    std::vector<WalkOutcome> o = walk_roots(db, store, ignoring, {root});
    ASSERT_EQ(o.size(), 1u);
    EXPECT_TRUE(o[0].finished);
    EXPECT_EQ(o[0].files, 3);
    EXPECT_EQ(listed(), (std::vector<std::string>{"a.txt", "keep/d.txt", "old/x.txt"}));
    std::set<std::string> opened = watch.opened();
    EXPECT_EQ(opened.count(root + "/cache"), 0u) << "an ignored directory was entered";
    EXPECT_EQ(opened.count(root + "/keep"), 1u);
  }
  // Recorded without patterns, then walked with them after ignored entries went: they are not
  // counted as removed, and what is not ignored still is.
  walk_roots(db, store, cfg, {root});
  ASSERT_EQ(listed().size(), 9u);
  fs::remove(root + "/a.tmp");
  fs::remove_all(root + "/cache");
  fs::remove_all(root + "/sub/cache");
  fs::remove(root + "/keep/c.txt");
  fs::remove(root + "/keep/d.txt");
  fs::remove_all(root + "/old");
  std::vector<WalkOutcome> o = walk_roots(db, store, ignoring, {root});
  ASSERT_EQ(o.size(), 1u);
  EXPECT_TRUE(o[0].finished);
  EXPECT_EQ(o[0].removed, 2);
  EXPECT_EQ(sql(cfg.index_path, "SELECT path FROM removals ORDER BY path;"),
            (Rows{{root + "/keep/d.txt"}, {root + "/old/x.txt"}}));
  EXPECT_EQ(listed(), (std::vector<std::string>{"a.tmp", "a.txt", "cache/x.txt", "keep/c.txt",
                                                "old/y.tmp", "sub/b.tmp", "sub/cache/y.txt"}));
}

TEST_F(TreeTest, IgnorePatternsOfTheConfigurationApplyToAdd) {
  // A repeated key adds a pattern instead of replacing the one before: both b.tmp and the cache
  // directory are left out below.
  write_config(home_, "[ignore]\npattern = \"*.tmp\"\npattern = \"cache\"\n");
  for (const char* f : {"notes/a.txt", "notes/b.tmp", "notes/cache/x.txt", "notes/sub/c.txt"})
    write_file(at(f), f);
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  EXPECT_EQ(ls_paths({"notes"}), (std::vector<std::string>{"notes/a.txt", "notes/sub/c.txt"}));
  // Recorded before the patterns, gone after them: never counted as removed.
  write_config(home_, "");
  // Without patterns all four files are recorded, which gives the next walk two ignored entries to
  // find missing.
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  write_config(home_, "[ignore]\npattern = \"*.tmp\"\npattern = \"cache\"\n");
  fs::remove(at("notes/b.tmp"));
  fs::remove_all(at("notes/cache"));
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  EXPECT_EQ(scans().back().removed, 0);
  EXPECT_EQ(ls_paths({"notes"}),
            (std::vector<std::string>{"notes/a.txt", "notes/b.tmp", "notes/cache/x.txt",
                                      "notes/sub/c.txt"}));
}

// ---------------------------------------------------------------- listings

TEST_F(TreeTest, LsListsWhatLiesBelowTheDirectorySortedByPath) {
  // notes2, notesX and notes.txt begin with the same letters as notes without lying below it, so a
  // plain prefix match would list too much.
  for (const char* f : {"notes/B", "notes/a-b", "notes/a.b", "notes/a/z", "notes/a/y", "notes2/x",
                        "notesX/y", "notes.txt"})
    write_file(at(f), std::string(f) + "\n");
  ASSERT_EQ(::chmod(at("notes/B").c_str(), 0640), 0);
  for (const char* root : {"notes", "notes2", "notesX"}) ASSERT_NO_FATAL_FAILURE(add(root));
  ASSERT_EQ(kr({"ingest", "notes.txt"}).status, 0);

  // Byte order of whole paths: "B" comes before "a", and "-", "." and "/" follow each other in
  // that order, which puts a-b and a.b before the contents of a.
  const std::vector<std::string> below = {"notes/B", "notes/a-b", "notes/a.b", "notes/a/y",
                                          "notes/a/z"};
  EXPECT_EQ(ls_paths({"notes"}), below);
  // A trailing slash makes no difference to ls, whereas scans compares a root as it was typed.
  EXPECT_EQ(ls_paths({"notes/"}), below);
  EXPECT_EQ(ls_paths({"notes/a"}), (std::vector<std::string>{"notes/a/y", "notes/a/z"}));
  EXPECT_EQ(ls_paths({"notes2"}), (std::vector<std::string>{"notes2/x"}));
  EXPECT_TRUE(ls_paths({"note"}).empty());
  EXPECT_TRUE(ls_paths({"notes.txt"}).empty()) << "a file has nothing below it";
  EXPECT_TRUE(ls_paths({"elsewhere"}).empty());

  std::vector<Listed> l = ls({"notes"});
  ASSERT_FALSE(l.empty());
  EXPECT_EQ(l[0].digest, sha256_hex("notes/B\n"));
  EXPECT_EQ(l[0].size, 8);
  EXPECT_EQ(l[0].mode, "640");
  EXPECT_EQ(l[1].mode, "644");
}

TEST_F(TreeTest, WhenIsSecondsADateALocalOrUtcTimeOrASpanBack) {
  ASSERT_EQ(kr({"stats"}).status, 0);
  // w/f recorded at 2024-03-10T12:00:00Z, w/g two hours ago, w/h eight days ago; local time is
  // five hours behind UTC.
  opt_.env["TZ"] = "EST5";
  const int64_t now = std::time(nullptr);
  const std::string d = sha256_hex("x");
  q("INSERT INTO versions(path,digest,mtime,reason) VALUES('w/f','" + d +
    "',1710072000,'manual'),('w/g','" + d + "'," + std::to_string(now - 2 * 3600) +
    ",'manual'),('w/h','" + d + "'," + std::to_string(now - 8 * 86400) + ",'manual');");
  struct Case {
    const char* when;
    std::vector<std::string> files;
  };
  const Case cases[] = {
      {"1710071999", {}},
      {"1710072000", {"w/f"}},
      {"2024-03-10", {}},
      {"2024-03-11", {"w/f"}},
      {"2024-03-10T06:59", {}},
      {"2024-03-10T06:59:59", {}},
      {"2024-03-10T07:00", {"w/f"}},
      {"2024-03-10T07:00:00", {"w/f"}},
      {"2024-03-10T11:59:59Z", {}},
      {"2024-03-10T12:00Z", {"w/f"}},
      {"2024-03-10T12:00:00Z", {"w/f"}},
      {"30m", {"w/f", "w/g", "w/h"}},
      {"3h", {"w/f", "w/h"}},
      {"12h", {"w/f", "w/h"}},
      {"7d", {"w/f", "w/h"}},
      {"9d", {"w/f"}},
      {"0m", {"w/f", "w/g", "w/h"}},
      {"now", {"w/f", "w/g", "w/h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.when);
    EXPECT_EQ(ls_paths({"w", c.when}), c.files);
  }
  EXPECT_EQ(ls_paths({"w"}), (std::vector<std::string>{"w/f", "w/g", "w/h"}));
}

TEST_F(TreeTest, TimesOfNoAcceptedFormEndTheRunAndShowTheForms) {
  write_file(at("notes/a"), "a\n");
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  for (const char* when : {"",
                           "Now",
                           "yesterday",
                           "2024-13-01",
                           "2024-02-30",
                           "2024-04-31",
                           "2024-03-10T24:00",
                           "2024-03-10T12:60",
                           "2024-03-10 12:00",
                           "2024-03-10T12",
                           "2024-03-10T12:00:0",
                           "2024-03-10T12:00:00ZZ",
                           "2024-03-10T12:00z",
                           "2024-03-10T12:00+01:00",
                           "2024-3-10",
                           "12x",
                           "-5",
                           "+5",
                           "1.5h",
                           "30 m",
                           "m",
                           "7w",
                           "1e9",
                           " 1710072000",
                           "99999999999999999999"}) {
    SCOPED_TRACE(when);
    RunResult r = kr({"ls", "notes", when});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("kestrold: ") + when + kBadWhen);
    r = kr({"checkout", "notes", when, "dst"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("kestrold: ") + when + kBadWhen);
    EXPECT_FALSE(fs::exists(at("dst"))) << "checkout wrote before it knew the time";
  }
}

TEST_F(TreeTest, NewCommandsWithoutTheirArgumentsPrintTheUsageAndFail) {
  // The last case gives two of the three arguments, so checkout must count them and not just
  // notice that some are there.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"ls"}, "ls <dir> [<when>]"},
      {{"checkout"}, "checkout <dir> <when> <dst>"},
      {{"checkout", "notes", "0"}, "checkout <dir> <when> <dst>"},
  };
  for (const auto& [args, usage] : cases) {
    SCOPED_TRACE(args.size());
    RunResult r = kr(args);
    EXPECT_EQ(r.status, 2);
    // The full usage goes to standard output, the line for the one command to standard error.
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "kestrold: usage: " + usage + "\n");
  }
}

TEST_F(TreeTest, PathsThatWouldBreakALineArePrintedCEscapedInQuotes) {
  // Each name as it is on disk, then as it is printed. Control characters without a letter of
  // their own become three octal digits: 0x01 is \001 and 0x7f is \177. Spaces and UTF-8 bytes
  // alone call for no quotes.
  const std::pair<std::string, std::string> names[] = {
      {"line\nfeed", "\"notes/line\\nfeed\""},
      {"say \"hi\"", "\"notes/say \\\"hi\\\"\""},
      {"back\\slash", "\"notes/back\\\\slash\""},
      {"tab\there", "\"notes/tab\\there\""},
      {"cr\rhere", "\"notes/cr\\rhere\""},
      {std::string("bell\x01", 5), "\"notes/bell\\001\""},
      {std::string("del\x7f", 4), "\"notes/del\\177\""},
      {"caf\xc3\xa9 \xe2\x98\x95.txt", "notes/caf\xc3\xa9 \xe2\x98\x95.txt"},
      {"plain name", "notes/plain name"},
  };
  for (const auto& [name, shown] : names) write_file(at("notes/" + name), name);
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  // Sets, because the table above is not in the byte order in which ls prints.
  std::set<std::string> want, got;
  for (const auto& [name, shown] : names) want.insert(shown);
  for (const Listed& l : ls({"notes"})) got.insert(l.path);
  EXPECT_EQ(got, want);

  // The tree comes back under the very names.
  RunResult r = kr({"checkout", "notes", now_text(), "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, FileState> back = files_below(at("out"));
  ASSERT_EQ(back.size(), std::size(names));
  for (const auto& [name, shown] : names) EXPECT_EQ(back[name].content, name) << shown;

  // A root's name is quoted the same way in scans.
  write_file(at("odd\nroot/f"), "f");
  ASSERT_NO_FATAL_FAILURE(add("odd\nroot"));
  std::vector<std::string> lines = lines_of(kr({"scans"}).out);
  ASSERT_EQ(lines.size(), 2u);
  // The spaces around the quoted name show that it stands as a whole field and that the line was
  // not broken inside it.
  EXPECT_NE(lines[1].find(" \"odd\\nroot\" "), std::string::npos) << lines[1];
}

// ---------------------------------------------------------------- checkout safety

TEST_F(TreeTest, CheckoutWritesOnlyIntoAMissingOrEmptyDirectoryOfTheUsersOwn) {
  write_file(at("notes/a"), "a\n");
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  write_file(at("full/mine"), "my own\n");
  write_file(at("plain"), "a file\n");
  fs::create_directories(at("target"));
  ASSERT_EQ(::symlink("target", at("link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", at("dangling").c_str()), 0);
  fs::create_directories(at("open"));
  ASSERT_EQ(::chmod(at("open").c_str(), 0777), 0);
  std::vector<std::pair<std::string, std::string>> refused = {
      {"full", "kestrold: full: not empty; check out into a new directory\n"},
      {"plain", "kestrold: plain: exists and is not a directory\n"},
      // Followed, a link would lead the tree wherever its maker chose.
      {"link", "kestrold: link: is a symbolic link; check out into a new directory\n"},
      {"dangling", "kestrold: dangling: is a symbolic link; check out into a new directory\n"},
      // Anyone could swap or read what is written into these.
      {"open",
       "kestrold: open: writable by others (mode 0777); check out into a directory only you "
       "can write\n"},
  };
  if (::geteuid() == 0) {
    fs::create_directories(at("theirs"));
    ASSERT_EQ(::chown(at("theirs").c_str(), kOtherUser, kOtherUser), 0);
    refused.push_back({"theirs", "kestrold: theirs: belongs to another user (uid " +
                                     std::to_string(kOtherUser) +
                                     "); check out into a directory of your own\n"});
  }
  // Everything but the home, whose index files come and go with every run.
  auto entries = [&] {
    std::set<std::string> out;
    for (auto it = fs::recursive_directory_iterator(base_.path()); it != fs::end(it); ++it) {
      if (it->path() == home_) it.disable_recursion_pending();
      out.insert(it->path());
    }
    return out;
  };
  const std::set<std::string> before = entries();
  const std::map<std::string, FileState> full = files_below(at("full"));
  for (const auto& [dst, err] : refused) {
    SCOPED_TRACE(dst);
    RunResult r = kr({"checkout", "notes", now_text(), dst});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  EXPECT_EQ(entries(), before);
  EXPECT_EQ(files_below(at("full")), full);
  EXPECT_EQ(read_file(at("plain")), "a file\n");
  // A missing one is made, parents and all; one that others may write only with the sticky bit,
  // so that nobody else can remove or rename what is written, is taken.
  fs::create_directories(at("shared"));
  ASSERT_EQ(::chmod(at("shared").c_str(), 01777), 0);
  for (const char* dst : {"new/deeper/dst", "shared"}) {
    SCOPED_TRACE(dst);
    RunResult r = kr({"checkout", "notes", now_text(), dst});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "checkout=1\n");
    EXPECT_EQ(read_file(at(std::string(dst) + "/a")), "a\n");
  }
}

TEST_F(TreeTest, RecordedNamesNeverLeadACheckoutOutsideItsDestination) {
  write_file(at("notes/good"), "good\n");
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  // The rows inserted below point to a blob the store does hold, so nothing but their names can
  // keep them from being written.
  const std::string d = sha256_hex("good\n");
  const std::string when = now_text();
  for (const char* path : {"notes/../escape", "notes/sub/../../escape2", "notes/./dot",
                           "notes//double", "notes/trail/", "notes/sub/.."})
    q("INSERT INTO versions(path,digest,mtime,reason) VALUES('" + db_safe_string(path) + "','" + d +
      "'," + when + ",'manual');");
  fs::create_directories(at("out"));
  // The destination lies one level down in out, so that a path climbing out of it by one step
  // would land in out, which is inspected below.
  RunResult r = kr({"checkout", "notes", when, "out/dst"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "checkout=1\n");
  // One line for the shared reason: six bad names are told as the first and "5 more". The good
  // file is still written, and the exit status is 1.
  EXPECT_EQ(r.err,
            "kestrold: checkout: a recorded name would lead outside the tree: notes/../escape and "
            "5 more\n");
  std::map<std::string, FileState> out = files_below(at("out"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.begin()->first, "dst/good");
  for (auto& e : fs::recursive_directory_iterator(base_.path()))
    EXPECT_EQ(e.path().filename().string().find("escape"), std::string::npos) << e.path();
}

// Links are recorded as links: their target text is the content, their mode carries the link
// type, and a checkout gives them back as links with that target, whatever it names, writing
// nothing through them. A path may be a file in one version and a link in the next.
TEST_F(TreeTest, LinksComeBackAsLinksAndNothingIsWrittenThroughThem) {
  fs::create_directories(at("outside"));
  write_file(at("outside/secret"), "secret\n");
  write_file(at("notes/a.txt"), "a\n");
  write_file(at("notes/turns"), "a file first\n");
  fs::create_symlink(at("outside/secret"), at("notes/abs"));
  fs::create_symlink("../../outside", at("notes/up"));
  fs::create_symlink("nowhere", at("notes/dangling"));
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  const std::string first = now_text();
  std::this_thread::sleep_for(kNextSecond);
  fs::remove(at("notes/turns"));
  fs::create_symlink("a.txt", at("notes/turns"));
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  // A row naming a file below a link, as no walk writes: the checkout must not follow the link.
  ASSERT_EQ(kr({"ingest", at("outside/secret")}).status, 0);
  q("UPDATE versions SET path='notes/up/planted' WHERE path='" + at("outside/secret") + "';");

  std::map<std::string, Listed> listed;
  for (const Listed& l : ls({"notes"})) listed[l.path] = l;
  EXPECT_EQ(listed["notes/abs"].mode, "120777");
  EXPECT_EQ(listed["notes/abs"].digest, sha256_hex(at("outside/secret")));
  EXPECT_EQ(listed["notes/up"].size, 13);
  EXPECT_EQ(listed["notes/turns"].mode, "120777");
  EXPECT_EQ(kr({"show", listed["notes/up"].digest}).out, "../../outside");
  EXPECT_EQ(lines_of(kr({"history", "notes/turns"}).out).size(), 2u);
  EXPECT_TRUE(q("SELECT 1 FROM blobs WHERE digest='" + sha256_hex("secret\n") + "';").size() ==
              1);  // only through the ingest above

  RunResult r = kr({"checkout", "notes", now_text(), "now"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("notes/up/planted"), std::string::npos) << r.err;
  EXPECT_EQ(fs::read_symlink(at("now/abs")), at("outside/secret"));
  EXPECT_EQ(fs::read_symlink(at("now/up")), "../../outside");
  EXPECT_EQ(fs::read_symlink(at("now/dangling")), "nowhere");
  EXPECT_EQ(fs::read_symlink(at("now/turns")), "a.txt");
  EXPECT_EQ(read_file(at("now/a.txt")), "a\n");
  EXPECT_EQ(files_below(at("outside")).size(), 1u) << "something was written through a link";
  EXPECT_EQ(read_file(at("outside/secret")), "secret\n");

  r = kr({"checkout", "notes", first, "then"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(at("then/turns")), "a file first\n");
  EXPECT_FALSE(fs::is_symlink(at("then/turns")));
}

// Paths are recorded as typed; a path with nothing recorded under it whose other spelling (the
// absolute form of a relative one, the relative form of an absolute one below the working
// directory) has versions is told with the spelling to use.
TEST_F(TreeTest, APathSpelledOtherwiseThanRecordedIsToldTheSpellingToUse) {
  const std::string abs = fs::canonical(base_.path()).string();
  write_file(at("notes/a.txt"), "a\n");
  write_file(at("rel/b.txt"), "b\n");
  ASSERT_NO_FATAL_FAILURE(add(abs + "/notes"));
  ASSERT_NO_FATAL_FAILURE(add("rel"));
  struct Case {
    std::vector<std::string> args;
    std::string out, spelled, recorded;
  };
  const std::string later = std::to_string(std::time(nullptr) + 3600);
  const Case cases[] = {
      {{"history", "notes/a.txt"}, "", "notes/a.txt", abs + "/notes/a.txt"},
      {{"ls", "notes"}, "", "notes", abs + "/notes"},
      {{"checkout", "notes", later, "out"}, "checkout=0\n", "notes", abs + "/notes"},
      {{"history", abs + "/rel/b.txt"}, "", abs + "/rel/b.txt", "rel/b.txt"},
      {{"ls", abs + "/rel"}, "", abs + "/rel", "rel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult r = kr(c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "kestrold: " + c.args[0] + ": nothing is recorded as " + c.spelled +
                         "; paths are kept as typed, and it is recorded as " + c.recorded +
                         ": use that spelling\n");
  }
  // A path recorded under neither spelling says nothing.
  RunResult r = kr({"history", "elsewhere/c.txt"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out + r.err, "");
}

TEST_F(TreeTest, LinksPlantedInTheDestinationMeanwhileAreNotFollowed) {
  constexpr int kDirs = 40, kFiles = 20;
  // Numbers are padded to a fixed width, so names sort by number and the directory part is four
  // characters long, which the content check below relies on.
  auto dname = [](int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "d%03d", i);
    return std::string(buf);
  };
  auto fname = [](int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "f%02d", i);
    return std::string(buf);
  };
  for (int i = 0; i < kDirs; ++i)
    for (int j = 0; j < kFiles; ++j)
      write_file(at("notes/" + dname(i) + "/" + fname(j)), dname(i) + fname(j));
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  fs::create_directories(at("outside"));
  fs::create_directories(at("dst"));
  Fd ino(::inotify_init1(IN_CLOEXEC));
  ASSERT_TRUE(ino.ok());
  // Set up before the checkout starts, so that the first directory it makes cannot be missed.
  ASSERT_GE(::inotify_add_watch(ino.get(), at("dst").c_str(), IN_CREATE), 0);

  // Written by the thread and read only after join(), so it needs no lock.
  RunResult r;
  std::thread checkout([&] { r = kr({"checkout", "notes", now_text(), "dst"}); });
  // Once the first directory appears, every later directory, and the last file of the first,
  // become links out of the destination before the checkout reaches them.
  pollfd p{ino.get(), POLLIN, 0};
  int planted = 0;
  if (::poll(&p, 1, 60000) == 1) {
    // symlink fails where the checkout has already made the directory, so planted counts only
    // links that really got in first.
    for (int i = 1; i < kDirs; ++i)
      planted += ::symlink(at("outside").c_str(), at("dst/" + dname(i)).c_str()) == 0;
    // The target does not exist, so a write that followed this link would create it in outside and
    // be noticed below.
    planted += ::symlink(at("outside/" + fname(kFiles - 1)).c_str(),
                         at("dst/" + dname(0) + "/" + fname(kFiles - 1)).c_str()) == 0;
  }
  checkout.join();
  EXPECT_TRUE(fs::is_empty(at("outside"))) << "a write followed a planted link";
  for (const auto& [rel, f] : files_below(at("dst"))) {
    if (!f.regular) continue;
    // Whatever was written must be whole. The content is the path without its slash: d012/f07
    // holds "d012f07".
    EXPECT_EQ(f.content, rel.substr(0, 4) + rel.substr(5)) << rel;
  }
  // The outcome depends on which side is faster. Without a single link there was nothing to
  // refuse, so the run must have succeeded and the case is skipped.
  if (planted == 0) {
    EXPECT_EQ(r.status, 0) << r.err;
    GTEST_SKIP() << "the checkout was done before a link could be planted";
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out, "checkout=" + std::to_string(kDirs * kFiles) + "\n");
  EXPECT_LE(lines_of(r.err).size(), 2u) << "one line per reason: " << r.err;
  EXPECT_NE(r.err.find("kestrold: checkout: "), std::string::npos);
}

TEST_F(TreeTest, CorruptOrMissingBlobsAreNotWrittenAndEachReasonIsToldOnce) {
  write_file(at("notes/a"), "same\n");
  write_file(at("notes/b"), "same\n");
  write_file(at("notes/c"), "other\n");
  write_file(at("notes/d"), "gone soon\n");
  write_file(at("notes/e"), "fine\n");
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  // Gives the owner write permission, so that the overwriting below works for a user other than
  // root too.
  fs::permissions(blob(sha256_hex("same\n")), fs::perms::owner_read | fs::perms::owner_write);
  // The same length as before, so only hashing the bytes shows the damage. notes/a and notes/b
  // share this blob, so both are lost by one change.
  write_file(blob(sha256_hex("same\n")), "SAME\n");
  ASSERT_TRUE(fs::remove(blob(sha256_hex("gone soon\n"))));
  RunResult r = kr({"checkout", "notes", now_text(), "out"});
  EXPECT_EQ(r.status, 1);
  // Of five files, a and b are corrupt and d is missing; c and e are still written.
  EXPECT_EQ(r.out, "checkout=2\n");
  EXPECT_EQ(r.err,
            "kestrold: checkout: corrupt blob: notes/a and 1 more\n"
            "kestrold: checkout: missing blob: notes/d\n");
  std::map<std::string, FileState> out = files_below(at("out"));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out["c"].content, "other\n");
  EXPECT_EQ(out["e"].content, "fine\n");
  for (auto& e : fs::recursive_directory_iterator(at("out")))
    EXPECT_EQ(e.path().filename().string().find(kTmpPrefix), std::string::npos) << e.path();
}

// A checkout large enough to be written on several threads tells what it could not write as one
// thread would: each reason once, naming the first of its files in path order, with the count.
TEST_F(TreeTest, ACheckoutOnSeveralThreadsTellsWhatFailedInPathOrder) {
  constexpr int kDirs = 10, kFiles = 40, kEveryMissing = 7;
  std::vector<std::string> missing;
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kFiles; ++f) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(100 + f);
      write_file(at("notes/" + rel), rel + "\n");
    }
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  for (int d = 0; d < kDirs; ++d)
    for (int f = 0; f < kFiles; f += kEveryMissing) {
      const std::string rel = "d" + std::to_string(d) + "/f" + std::to_string(100 + f);
      ASSERT_TRUE(fs::remove(blob(sha256_hex(rel + "\n"))));
      missing.push_back(rel);
    }
  RunResult r = kr({"checkout", "notes", now_text(), "out"});
  EXPECT_EQ(r.status, 1);
  const int written = kDirs * kFiles - static_cast<int>(missing.size());
  EXPECT_EQ(r.out, "checkout=" + std::to_string(written) + "\n");
  EXPECT_EQ(r.err, "kestrold: checkout: missing blob: notes/" + missing[0] + " and " +
                       std::to_string(missing.size() - 1) + " more\n");
  std::map<std::string, FileState> out = files_below(at("out"));
  EXPECT_EQ(static_cast<int>(out.size()), written);
  for (const auto& [rel, state] : out) EXPECT_EQ(state.content, rel + "\n") << rel;
}

TEST_F(TreeTest, CheckoutDropsSetIdBitsAndRestoresTimesToTheNanosecond) {
  struct Case {
    const char* name;
    mode_t mode;
    const char* listed;
    mode_t restored;
  };
  // The listing keeps the bits as recorded while the checkout drops 04000, 02000 and 01000: 04755
  // is listed as "4755" and comes back as 0755.
  const Case cases[] = {
      {"suid", 04755, "4755", 0755},
      {"sgid", 02750, "2750", 0750},
      {"sticky", 01644, "1644", 0644},
      {"plain", 0604, "604", 0604},
  };
  int64_t ns = 1'234'567'890'987'654'321;
  for (const Case& c : cases) {
    const std::string p = at(std::string("notes/") + c.name);
    write_file(p, c.name);
    // Must follow the writing, since a write by an unprivileged process clears set-id bits.
    ASSERT_EQ(::chmod(p.c_str(), c.mode), 0);
    set_mtime_ns(p, ns++);
  }
  ASSERT_NO_FATAL_FAILURE(add("notes"));
  std::map<std::string, std::string> listed;
  for (const Listed& l : ls({"notes"})) listed[l.path] = l.mode;
  RunResult r = kr({"checkout", "notes", now_text(), "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, FileState> out = files_below(at("out"));
  // Starts again from the same value and goes through the cases in the same order, so each file is
  // compared with its own time, one nanosecond from its neighbour's.
  ns = 1'234'567'890'987'654'321;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listed[std::string("notes/") + c.name], c.listed);
    EXPECT_EQ(octal(out[c.name].mode), octal(c.restored));
    EXPECT_EQ(out[c.name].mtime_ns, ns++);
  }
}

// ---------------------------------------------------------------- the first schema

TEST_F(TreeTest, IndexOfTheFirstSchemaListsItsRowsWithoutModes) {
  // The fixture's three paths, eight versions of four contents, all recorded in one second.
  const std::string a2 = sha256_hex("alpha 2\n"), quote = sha256_hex("quote's\n"),
                    b = sha256_hex("beta\n");
  // mkdir makes one level at a time, so the home itself, the empty suffix, has to come first.
  for (const char* dir : {"", "/config", "/data", "/data/spool"})
    ASSERT_EQ(::mkdir((home_ + dir).c_str(), 0700), 0);
  fs::copy_file(source_dir() + "/tests/fixtures/index-v0.sqlite", index());
  for (const char* content : {"alpha\n", "alpha 2\n", "beta\n", "quote's\n"}) {
    // Two digests may begin with the same two characters, in which case the directory is already
    // there.
    const std::string d = sha256_hex(content);
    ::mkdir((home_ + "/data/spool/" + d.substr(0, 2)).c_str(), 0700);
    write_file(blob(d), content);
  }
  RunResult r = kr({"ls", "tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  // One line per path with its newest version, so the older "alpha" does not appear. The "-"
  // stands where the old rows have no mode.
  EXPECT_EQ(r.out, a2 + " 8 - 1797763510 tree/a.txt\n" + quote + " 8 - 1797763510 tree/it's.txt\n" +
                       b + " 5 - 1797763510 tree/sub/b.txt\n");
  // Listing alone was enough to bring the index to the current schema.
  EXPECT_EQ(q("PRAGMA user_version;")[0][0], std::to_string(kSchemaVersion));
  EXPECT_EQ(kr({"scans"}).out, "");
  EXPECT_TRUE(ls({"tree", "1797763509"}).empty());

  // Without a recorded mode or time, a file comes back as a new file would be made.
  opt_.umask = 022;
  r = kr({"checkout", "tree", "1797763510", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "checkout=3\n");
  std::map<std::string, FileState> out = files_below(at("out"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out["it's.txt"].content, "quote's\n");
  // A new file's 0666 less the umask 022 set above gives 0644.
  EXPECT_EQ(out["sub/b.txt"].mode, 0644u);

  // A walk of the root compares with the old rows: the files no longer there are removed.
  write_file(at("tree/a.txt"), "alpha 2\n");
  ASSERT_NO_FATAL_FAILURE(add("tree"));
  std::vector<Scan> s = scans();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].files, 1);
  // Only tree/a.txt was put on disk, so it's.txt and sub/b.txt, known from the old rows alone, are
  // found gone.
  EXPECT_EQ(s[0].removed, 2);
  std::vector<Listed> now = ls({"tree"});
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].path, "tree/a.txt");
  // The walk's new row carries a mode, so the "-" of the old one is no longer shown, although the
  // content is the same.
  EXPECT_EQ(now[0].mode, "644");
  EXPECT_EQ(now[0].digest, a2);
}

}  // namespace
}  // namespace kestrold
