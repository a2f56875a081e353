// What kestrold promises about recorded history, shown by injecting the fault: runs killed on a
// seeded schedule, a file system that fills up, and every command racing on one home.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

extern char** environ;

namespace kestrold::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// One run of the built binary with both outputs captured. It is killed and reaped at the latest
// when the object goes, so that no failed assertion leaves a process behind.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::string& home) {
    // Everything the child needs is built before fork: other threads fork too.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "KESTROLD_HOME=", 14) != 0) env.push_back(*e);
    env.push_back("KESTROLD_HOME=" + home);
    std::vector<std::string> words = {kestrold_bin()};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(devnull, 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    ::close(devnull);
    out_ = out[0];
    err_ = err[0];
  }
  ~Child() {
    kill();
    finish(seconds(30));
    for (int fd : {out_, err_})
      if (fd >= 0) ::close(fd);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  Clock::time_point started() const { return started_; }

  bool running() {
    if (reaped_) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return true;
    reap(st);
    return false;
  }

  // True when the signal was sent to a process still running.
  bool kill() {
    if (!running()) return false;
    ::kill(pid_, SIGKILL);
    return true;
  }

  // Reads both outputs to their end and reaps the process, killing it once `limit` has passed.
  RunResult finish(milliseconds limit) {
    auto deadline = Clock::now() + limit;
    bool killed = false;
    char buf[65536];
    while (out_ >= 0 || err_ >= 0) {
      if (!killed && Clock::now() >= deadline) {
        kill();
        killed = true;
      }
      pollfd fds[2];
      int n = 0;
      for (int fd : {out_, err_})
        if (fd >= 0) fds[n++] = {fd, POLLIN, 0};
      int ready = ::poll(fds, n, killed ? 5000 : 50);
      if (ready == 0 && killed) break;  // the process is gone; nothing more will come
      for (int i = 0; i < n && ready > 0; ++i) {
        if (!fds[i].revents) continue;
        ssize_t k = ::read(fds[i].fd, buf, sizeof buf);
        int& fd = fds[i].fd == out_ ? out_ : err_;
        std::string& text = fds[i].fd == out_ ? result_.out : result_.err;
        if (k > 0) {
          text.append(buf, static_cast<std::size_t>(k));
        } else if (k == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    if (!reaped_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reap(st);
    }
    return result_;
  }

 private:
  void reap(int st) {
    reaped_ = true;
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool reaped_ = false;
  RunResult result_;
  Clock::time_point started_;
};

RunResult run_bounded(const std::string& home, const std::vector<std::string>& args) {
  return Child(args, home).finish(seconds(60));
}

struct Home {
  explicit Home(std::string p) : root(std::move(p)) {}
  std::string root;
  std::string spool() const { return root + "/data/spool"; }
  std::string index() const { return root + "/data/index.sqlite"; }
  std::vector<std::vector<std::string>> q(const std::string& query) const {
    return sql(index(), query);
  }
  // A run killed while it created the index may have made only some of its tables.
  bool has(const std::string& table) const {
    return fs::exists(index()) &&
           !q("SELECT 1 FROM sqlite_master WHERE type='table' AND name='" + table + "';").empty();
  }
  int64_t max_id() const {
    return has("versions") ? std::stoll(q("SELECT IFNULL(MAX(id),0) FROM versions;")[0][0]) : 0;
  }
};

// Every file under a blob's name holds exactly the bytes of that digest, every version and every
// blobs row names a blob that is there, and the index is intact.
SpoolAudit audit(const Home& h) {
  SpoolAudit a = audit_spool(h.spool());
  // Problems of one kind are counted and the first shown: a broken store has thousands.
  std::map<std::string, std::vector<std::string>> problems;
  for (const auto& list : {a.strays, a.misplaced})
    for (const auto& path : list) problems["stray files in the store"].push_back(path);
  for (const auto& path : a.torn) problems["torn blobs"].push_back(path);
  auto rows = [&](const std::string& table, const std::string& query) {
    return h.has(table) ? h.q(query) : std::vector<std::vector<std::string>>{};
  };
  for (auto& r : rows("versions", "SELECT id,path,digest FROM versions;"))
    if (!a.whole.count(r[2]))
      problems["versions naming a missing blob"].push_back("id " + r[0] + " " + r[1] + " " + r[2]);
  for (auto& r : rows("blobs", "SELECT digest FROM blobs;"))
    if (!a.whole.count(r[0])) problems["blobs rows without their file"].push_back(r[0]);
  for (const auto& [what, list] : problems)
    ADD_FAILURE() << list.size() << " " << what << ", the first: " << list[0];
  if (fs::exists(h.index())) {
    EXPECT_EQ(h.q("PRAGMA integrity_check;"), (std::vector<std::vector<std::string>>{{"ok"}}));
  }
  return a;
}

// The versions recorded after `after_id`, as path -> digest; a path recorded twice fails.
std::map<std::string, std::string> recorded_since(const Home& h, int64_t after_id) {
  std::map<std::string, std::string> m;
  for (auto& r : h.q("SELECT path,digest FROM versions WHERE id>" + std::to_string(after_id) + ";"))
    EXPECT_TRUE(m.emplace(r[0], r[1]).second) << r[0] << " recorded twice by one add";
  return m;
}

// The id an ingest printed ("id=N\n"), or 0 when it printed no such line.
int64_t printed_id(const std::string& out) {
  if (out.rfind("id=", 0) != 0 || out.back() != '\n') return 0;
  try {
    return std::stoll(out.substr(3));
  } catch (const std::exception&) {
    return 0;
  }
}

// ---------------------------------------------------------------- killed at any moment

TEST(Guarantees, AddKilledOnASeededScheduleKeepsEveryBlobWholeAndTheNextAddRecordsAll) {
  TempDir tree;
  std::map<std::string, std::string> expected;
  auto put = [&](const std::string& name, const std::string& content) {
    write_file(tree / name, content);
    expected[tree / name] = sha256_hex(content);
  };
  for (int i = 0; i < 10; ++i)
    put("big/b" + std::to_string(i), random_bytes(3u << 20, static_cast<uint64_t>(i) + 100));
  for (int i = 0; i < 1500; ++i) {
    // Some contents repeat across paths, so that batches also meet blobs they already hold.
    std::string content =
        i % 10 == 0 ? "shared " + std::to_string(i % 30) + "\n"
                    : std::string(i % 17, static_cast<char>('a' + i % 26)) + std::to_string(i);
    put("d" + std::to_string(i % 40) + "/s" + std::to_string(i), content);
  }
  const std::string root = tree.path();

  // One unkilled run from a fresh home gives the span the kills are spread over.
  milliseconds span;
  {
    TempDir dir;
    Home h(dir.path());
    Child c({"add", root}, h.root);
    RunResult r = c.finish(seconds(120));
    span = std::chrono::duration_cast<milliseconds>(Clock::now() - c.started());
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(recorded_since(h, 0), expected);
  }

  // When each run is killed: once in each twentieth of the span, at a seeded point within it, so
  // that every stage of the run (start, walk, flush, commit, renames) is met by some kill; and
  // twice at the instant the batch's commit is complete, which the schedule meets only by luck.
  struct Moment {
    std::string name;
    bool fresh;  // the run starts from an empty home
    std::function<void(Child&, const Home&)> wait;
  };
  std::vector<Moment> moments;
  constexpr int kSlices = 20;
  std::mt19937_64 gen(20240607);
  const int64_t slice = span.count() * 1000 / kSlices;
  for (int i = 0; i < kSlices; ++i) {
    auto delay = std::chrono::microseconds(i * slice + static_cast<int64_t>(gen() % (slice + 1)));
    moments.push_back({std::to_string(delay.count()) + " us into a run of " +
                           std::to_string(span.count()) + " ms",
                       true, [delay](Child& c, const Home&) {
                         while (c.running() && Clock::now() < c.started() + delay)
                           std::this_thread::sleep_for(std::chrono::microseconds(200));
                       }});
  }
  for (int i = 0; i < 2; ++i)
    moments.push_back({"as the batch's commit completes", false, [](Child& c, const Home& h) {
                         // The batch's rows grow the index by far more than the root's row; the
                         // journal is deleted last, once the new pages are on disk.
                         auto grown = fs::file_size(h.index()) + (64u << 10);
                         std::error_code ec;
                         while (c.running() && (fs::file_size(h.index(), ec) < grown ||
                                                fs::exists(h.index() + "-journal", ec))) {
                         }
                       }});

  int killed_mid_run = 0;
  for (const Moment& m : moments) {
    SCOPED_TRACE("killed " + m.name);
    TempDir dir;
    Home h(dir.path());
    if (!m.fresh) {
      ASSERT_EQ(run_bounded(h.root, {"stats"}).status, 0);
    }
    {
      Child c({"add", root}, h.root);
      m.wait(c, h);
      if (c.kill()) ++killed_mid_run;
      c.finish(seconds(30));
    }
    if (fs::exists(h.spool())) audit(h);
    if (HasFailure()) return;

    int64_t before = h.max_id();
    RunResult again = run_bounded(h.root, {"add", root});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "added " + root + "\n");
    EXPECT_EQ(audit(h).temporaries, 0) << "temporaries of the killed run outlived the next add";
    EXPECT_EQ(recorded_since(h, before), expected);
    if (HasFailure()) return;
  }
  EXPECT_GT(killed_mid_run, 0);
  RecordProperty("killed_mid_run", killed_mid_run);
}

TEST(Guarantees, IngestKilledAtRandomMomentsNeverLosesAReportedId) {
  TempDir dir, files;
  Home h(dir.path());
  ASSERT_EQ(run_bounded(h.root, {"stats"}).status, 0);
  // Large contents keep a run busy writing and flushing its blob for a while.
  auto content_of = [](int i) {
    return i % 3 == 0 ? random_bytes(2u << 20, static_cast<uint64_t>(i))
                      : "content " + std::to_string(i) + "\n";
  };
  milliseconds span;
  {
    write_file(files / "measure", content_of(0));
    Child c({"ingest", files / "measure"}, h.root);
    ASSERT_GT(printed_id(c.finish(seconds(60)).out), 0);
    span = std::chrono::duration_cast<milliseconds>(Clock::now() - c.started());
  }

  struct Outcome {
    std::string path, digest;
    bool killed = false;
    RunResult r;
  };
  constexpr int kWorkers = 4, kRunsEach = 16;
  std::vector<Outcome> outcomes(kWorkers * kRunsEach);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w)
    workers.emplace_back([&, w] {
      std::mt19937_64 gen(7000 + static_cast<uint64_t>(w));
      for (int k = 0; k < kRunsEach; ++k) {
        int i = w * kRunsEach + k;
        Outcome& o = outcomes[static_cast<std::size_t>(i)];
        o.path = files / ("f" + std::to_string(i));
        std::string content = content_of(i + 1);
        write_file(o.path, content);
        o.digest = sha256_hex(content);
        bool kill = gen() % 4 != 0;
        auto delay = std::chrono::microseconds(gen() % (2 * span.count() * 1000 + 1));
        Child c({"ingest", o.path}, h.root);
        if (kill) {
          while (c.running() && Clock::now() < c.started() + delay)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
          o.killed = c.kill();
        }
        o.r = c.finish(seconds(60));
      }
    });
  for (auto& t : workers) t.join();

  int reported_then_killed = 0;
  for (const Outcome& o : outcomes) {
    SCOPED_TRACE(o.path + (o.killed ? " (killed)" : ""));
    EXPECT_TRUE(o.r.out.empty() || printed_id(o.r.out) > 0) << o.r.out;
    if (!o.killed) {
      EXPECT_EQ(o.r.status, 0) << o.r.err;
    }
    int64_t id = printed_id(o.r.out);
    if (id == 0) continue;
    if (o.killed) ++reported_then_killed;
    EXPECT_EQ(h.q("SELECT path,digest,reason FROM versions WHERE id=" + std::to_string(id) + ";"),
              (std::vector<std::vector<std::string>>{{o.path, o.digest, "manual"}}))
        << "id=" << id << " was reported but is not that version";
  }
  audit(h);
  // Leftovers of the killed runs go with the next collection.
  ASSERT_EQ(run_bounded(h.root, {"gc"}).status, 0);
  EXPECT_EQ(audit(h).temporaries, 0);
  RecordProperty("reported_then_killed", reported_then_killed);
}

// ---------------------------------------------------------------- disk full

// A failed run says so: status 1, or status 2 with one line "kestrold: ..." on standard error.
void expect_reported_failure(const RunResult& r) {
  EXPECT_TRUE(r.status == 1 || r.status == 2) << r.status << " " << r.out << r.err;
  if (r.status == 2) {
    EXPECT_EQ(r.err.rfind("kestrold: ", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(printed_id(r.out), 0) << "a failed run reported a version: " << r.out;
}

TEST(Guarantees, RecordingOntoAFullDiskFailsCleanlyAndTheIndexStaysReadable) {
  TempDir scratch, src;
  Tmpfs disk(scratch / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();

  std::string big = random_bytes(1u << 20, 11);
  write_file(src / "big", big);
  std::map<std::string, std::string> tree;
  for (int i = 0; i < 24; ++i) {
    std::string content = random_bytes(16u << 10, 200 + static_cast<uint64_t>(i));
    write_file(src / ("tree/s" + std::to_string(i)), content);
    tree[src / ("tree/s" + std::to_string(i))] = sha256_hex(content);
  }
  write_file(src / "tree/big", big);
  tree[src / "tree/big"] = sha256_hex(big);
  const std::map<std::string, std::string> one = {{src / "big", sha256_hex(big)}};

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::size_t left;  // bytes free when the run starts
    const std::map<std::string, std::string>& records;
  };
  const Case cases[] = {
      {"ingest, nothing free", {"ingest", src / "big"}, 0, one},
      {"ingest, a quarter of the blob free", {"ingest", src / "big"}, 256u << 10, one},
      // Room for the blob alone: the version row is what fails.
      {"ingest, the blob's size free", {"ingest", src / "big"}, 1u << 20, one},
      {"add, nothing free", {"add", src / "tree"}, 0, tree},
      {"add, some blobs' room free", {"add", src / "tree"}, 192u << 10, tree},
      // Room for every blob but hardly any for the index: the batch's commit is what fails.
      {"add, the blobs' size and three pages free",
       {"add", src / "tree"},
       (1u << 20) + (24u * 16 << 10) + 3 * 4096,
       tree},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h(disk / ("home" + std::to_string(n++)));
    ASSERT_EQ(run_bounded(h.root, {"stats"}).status, 0);
    ASSERT_NO_FATAL_FAILURE(disk.fill(c.left));
    RunResult r = run_bounded(h.root, c.args);
    expect_reported_failure(r);

    // Reading the index needs room for its shared-memory file, so it is read once there is.
    disk.free_all();
    EXPECT_EQ(audit(h).temporaries, 0) << "a failed write left its temporary";
    EXPECT_EQ(h.q("SELECT COUNT(*) FROM versions;")[0][0], "0");
    RunResult stats = run_bounded(h.root, {"stats"});
    EXPECT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out, "blobs=" + h.q("SELECT COUNT(*) FROM blobs;")[0][0] + "\nversions=0\n");

    // Nothing the failed run left may pass for a stored blob.
    RunResult retry = run_bounded(h.root, c.args);
    EXPECT_EQ(retry.status, 0) << retry.out << retry.err;
    EXPECT_EQ(recorded_since(h, 0), c.records);
    audit(h);
    fs::remove_all(h.root);
    if (HasFailure()) return;
  }
}

TEST(Guarantees, FirstRunOntoAFullDiskSaysSoAndLeavesTheHomeWhole) {
  TempDir scratch, reference;
  Tmpfs disk(scratch / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  ASSERT_EQ(run_bounded(reference.path(), {"stats"}).status, 0);
  const std::string first_run_config = read_file(reference / "config/config.toml");
  ASSERT_FALSE(first_run_config.empty());

  Home h(disk / "home");
  ASSERT_NO_FATAL_FAILURE(disk.fill(0));
  RunResult r = run_bounded(h.root, {"stats"});
  if (r.status == 0) {
    EXPECT_EQ(r.out, "blobs=0\nversions=0\n")
        << "a run that could not count passed for one that did";
  } else {
    expect_reported_failure(r);
  }

  disk.free_all();
  r = run_bounded(h.root, {"stats"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "blobs=0\nversions=0\n");
  // The configuration is the whole first-run template, never an empty or partial file that no
  // later run replaces.
  EXPECT_EQ(read_file(h.root + "/config/config.toml"), first_run_config);
}

TEST(Guarantees, RestoreOntoAFullDiskLeavesTheDestination) {
  TempDir scratch, dir, src;
  Tmpfs disk(scratch / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  Home h(dir.path());
  std::string content = random_bytes(256u << 10, 5);
  write_file(src / "f", content);
  ASSERT_GT(printed_id(run_bounded(h.root, {"ingest", src / "f"}).out), 0);
  std::string dst = disk / "out/keep.txt";
  write_file(dst, "previous");

  for (std::size_t left : {std::size_t{0}, std::size_t{64} << 10}) {
    SCOPED_TRACE(std::to_string(left) + " bytes free");
    ASSERT_NO_FATAL_FAILURE(disk.fill(left));
    RunResult r = run_bounded(h.root, {"restore", sha256_hex(content), dst});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.rfind("err=", 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    EXPECT_TRUE(read_file(dst) == "previous") << "the destination was changed";
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(disk / "out"))
      names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"keep.txt"}) << "a temporary was left beside it";
    disk.free_all();
  }
  // The failures were the disk's: with room again the same restore succeeds.
  RunResult ok = run_bounded(h.root, {"restore", sha256_hex(content), dst});
  EXPECT_EQ(ok.out, "ok\n") << ok.err;
  EXPECT_EQ(read_file(dst), content);
}

// ---------------------------------------------------------------- concurrency

// The body of a complete 200 response, or why the response is not one.
bool complete_200(const std::string& resp, std::string& body, std::string& why) {
  std::size_t end = resp.find("\r\n\r\n");
  if (resp.rfind("HTTP/1.1 200 OK\r\n", 0) != 0 || end == std::string::npos) {
    why = "not a 200 response";
    return false;
  }
  std::string head = resp.substr(0, end);
  std::size_t at = head.find("\r\nContent-Length: ");
  if (at == std::string::npos) {
    why = "no Content-Length";
    return false;
  }
  body = resp.substr(end + 4);
  if (std::to_string(body.size()) != head.substr(at + 18, head.find("\r\n", at + 2) - at - 18)) {
    why = "body and Content-Length differ";
    return false;
  }
  return true;
}

// A number following `key` in a JSON text, or -1.
int64_t json_number(const std::string& body, const std::string& key) {
  std::size_t at = body.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoll(body.c_str() + at + key.size() + 3);
}

TEST(Guarantees, ConcurrentRunsLoseNoReportedVersionAndTheServerKeepsAnswering) {
  TempDir dir, files;
  Home h(dir.path());

  // The server first, on a free port.
  ServeProcess server;
  RunOptions opt;
  opt.home = h.root;
  // keep_days = 0: every version but the newest of its path is purged once a second old.
  ASSERT_NO_FATAL_FAILURE(server.start(opt, {"serve"}, "\n[retention]\nkeep_days = 0\n"));
  const int port = server.port;

  // Contents that come and go. A tree's file changes every round, or alternates between two
  // contents (one is purged and collected while the other is current, then recorded again), or
  // stays. Ingests record what a tree has just left behind, meeting the collection of those blobs
  // from another side; never an alternating content, which their versions would keep for good.
  auto tree_content = [](int tree, int i, int round) {
    std::string where = " tree " + std::to_string(tree) + " file " + std::to_string(i) + "\n";
    if (i % 3 == 0) return "round " + std::to_string(round) + where;
    if (i % 3 == 1) return "alternating " + std::to_string(round % 2) + where;
    return "steady" + where;
  };
  constexpr int kTrees = 2, kFiles = 90;
  std::atomic<int> rounds_done[kTrees] = {};
  std::vector<std::string> roots;
  for (int t = 0; t < kTrees; ++t) roots.push_back(files / ("tree" + std::to_string(t)));

  const auto deadline = Clock::now() + seconds(15);
  std::mutex mu;
  std::vector<std::string> failures;  // the first few of them
  int failed = 0;
  auto fail = [&](const std::string& what, const RunResult& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (++failed <= 5)
      failures.push_back(what + ": status " + std::to_string(r.status) + " out " + r.out + " err " +
                         r.err);
  };

  // What the adds left as the newest content of each path, and what each ingest reported.
  std::vector<std::map<std::string, std::string>> newest(kTrees);
  struct Reported {
    int64_t id;
    std::string path, digest;
  };
  std::vector<Reported> reported;
  std::atomic<int64_t> confirmed_count{0}, confirmed_max{0};
  std::atomic<int> adds{0}, gcs{0}, purges{0}, requests{0};
  std::atomic<int64_t> collected{0}, purged{0};

  std::vector<std::thread> workers;
  for (int t = 0; t < kTrees; ++t)
    workers.emplace_back([&, t] {
      for (int round = 0; Clock::now() < deadline; ++round) {
        std::map<std::string, std::string> now;
        for (int i = 0; i < kFiles; ++i) {
          std::string content = tree_content(t, i, round);
          std::string path = roots[t] + "/d" + std::to_string(i % 6) + "/f" + std::to_string(i);
          write_file(path, content);
          now[path] = sha256_hex(content);
        }
        std::string large = random_bytes(512u << 10, static_cast<uint64_t>(round * kTrees + t));
        write_file(roots[t] + "/large", large);
        now[roots[t] + "/large"] = sha256_hex(large);
        RunResult r = run_bounded(h.root, {"add", roots[t]});
        if (r.status != 0 || r.out != "added " + roots[t] + "\n") {
          fail("add " + roots[t], r);
          return;
        }
        newest[t] = now;
        ++adds;
        ++rounds_done[t];
      }
    });
  for (int w = 0; w < 2; ++w)
    workers.emplace_back([&, w] {
      for (int k = 0; Clock::now() < deadline; ++k) {
        // Each ingest has a path of its own, so its version stays the newest of that path.
        std::string path = files / ("single/" + std::to_string(w) + "-" + std::to_string(k));
        int t = k / 2 % kTrees, left_behind = rounds_done[t] - 2;
        std::string content = k % 2 && left_behind >= 0
                                  ? tree_content(t, 3 * (k / 2 % 30), left_behind)
                                  : "single " + std::to_string(w) + " " + std::to_string(k);
        write_file(path, content);
        RunResult r = run_bounded(h.root, {"ingest", path});
        int64_t id = printed_id(r.out);
        if (r.status != 0 || id <= 0) {
          fail("ingest " + path, r);
          return;
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          reported.push_back({id, path, sha256_hex(content)});
        }
        ++confirmed_count;
        int64_t seen = confirmed_max.load();
        while (id > seen && !confirmed_max.compare_exchange_weak(seen, id)) {
        }
      }
    });
  auto maintenance = [&](const char* word, std::atomic<int>* runs, std::atomic<int64_t>* total) {
    return [&, word, runs, total] {
      while (Clock::now() < deadline) {
        RunResult r = run_bounded(h.root, {word});
        std::string prefix = std::string(word) + "=";
        if (r.status != 0 || r.out.rfind(prefix, 0) != 0) {
          fail(word, r);
          return;
        }
        *total += std::atoll(r.out.c_str() + prefix.size());
        ++*runs;
        std::this_thread::sleep_for(milliseconds(50));
      }
    };
  };
  for (int i = 0; i < 2; ++i) {
    workers.emplace_back(maintenance("gc", &gcs, &collected));
    workers.emplace_back(maintenance("purge", &purges, &purged));
  }
  workers.emplace_back([&] {
    for (int k = 0; Clock::now() < deadline; ++k) {
      // What was confirmed before asking can only be missing from the answer if it was lost.
      int64_t at_least = confirmed_count.load(), newest_id = confirmed_max.load();
      std::string path = k % 2 ? "/api/versions" : "/api/stats";
      std::string body, why;
      std::string resp = http_get(port, path);
      ++requests;
      if (!complete_200(resp, body, why)) {
        fail("GET " + path + ": " + why, {0, resp, ""});
        return;
      }
      if (path == "/api/stats" ? json_number(body, "versions") < at_least
                               : newest_id > 0 && json_number(body, "id") < newest_id)
        fail("GET " + path + " is missing confirmed versions (" + std::to_string(at_least) +
                 ", newest id " + std::to_string(newest_id) + ")",
             {0, body, ""});
      std::this_thread::sleep_for(milliseconds(10));
    }
  });
  for (auto& t : workers) t.join();
  EXPECT_TRUE(server.alive()) << "the server ended while the others ran";
  server.stop();

  EXPECT_EQ(failed, 0) << ::testing::PrintToString(failures);
  EXPECT_GT(adds, 0);
  EXPECT_GT(requests, 0);
  EXPECT_FALSE(reported.empty());
  // Removal really raced the recording: purge and gc both found something to remove.
  EXPECT_GT(purged, 0);
  EXPECT_GT(collected, 0);

  EXPECT_EQ(audit(h).temporaries, 0);
  for (const Reported& r : reported)
    EXPECT_EQ(h.q("SELECT path,digest FROM versions WHERE id=" + std::to_string(r.id) + ";"),
              (std::vector<std::vector<std::string>>{{r.path, r.digest}}))
        << "ingest reported id=" << r.id << " for " << r.path;
  // Purge keeps the newest version of every path: what the last add of a tree recorded.
  std::map<std::string, std::string> latest;
  for (auto& row : h.q("SELECT path,digest FROM versions ORDER BY id;")) latest[row[0]] = row[1];
  for (int t = 0; t < kTrees; ++t)
    for (const auto& [path, digest] : newest[t]) EXPECT_EQ(latest[path], digest) << path;
  std::set<std::string> registered;
  for (auto& row : h.q("SELECT path FROM roots;")) registered.insert(row[0]);
  for (const auto& root : roots) EXPECT_TRUE(registered.count(root)) << root << " is not a root";
  RecordProperty("adds", adds.load());
  RecordProperty("ingests", static_cast<int>(reported.size()));
  RecordProperty("requests", requests.load());
  RecordProperty("purged", static_cast<int>(purged.load()));
  RecordProperty("collected", static_cast<int>(collected.load()));
}

}  // namespace
}  // namespace kestrold::testing
