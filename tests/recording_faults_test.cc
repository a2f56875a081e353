// Fault injection into recording: runs killed mid-write, concurrent runs on one home, and writes
// the file system refuses part-way. Afterwards every blob must be whole and every row must name
// one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold::testing {
namespace {

namespace fs = std::filesystem;

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

struct Home {
  TempDir dir;
  std::string spool() const { return dir / "data/spool"; }
  std::string index() const { return dir / "data/index.sqlite"; }
  std::string blob(const std::string& d) const { return spool() + "/" + d.substr(0, 2) + "/" + d; }
};

// Every file under a blob's name in the store holds exactly the content of that digest, and every
// version names a blob that is there. Returns the number of temporaries lying in the store.
int expect_sound(const Home& h) {
  SpoolAudit a = audit_spool(h.spool());
  for (const auto& path : a.strays) ADD_FAILURE() << "not a blob's name: " << path;
  for (const auto& path : a.torn) ADD_FAILURE() << "torn blob " << path;
  for (auto& r : sql(h.index(), "SELECT id,digest FROM versions;"))
    EXPECT_TRUE(a.whole.count(r[1])) << "version " << r[0] << " names a missing blob";
  for (auto& r : sql(h.index(), "SELECT digest FROM blobs;"))
    EXPECT_TRUE(a.whole.count(r[0])) << "blob row without its file " << r[0];
  return a.temporaries;
}

// The newest recording of every path, as path -> digest.
std::map<std::string, std::string> newest_digests(const Home& h) {
  std::map<std::string, std::string> m;
  for (auto& r : sql(h.index(), "SELECT path,digest FROM versions ORDER BY id;")) m[r[0]] = r[1];
  return m;
}

// What lies in the store right now: temporaries and files under blob names.
struct Spool {
  int temporaries = 0, blobs = 0;
};

Spool look(const Home& h) {
  Spool s;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(h.spool(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(kTmpPrefix, 0) == 0)
      ++s.temporaries;
    else if (is_digest(name))
      ++s.blobs;
  }
  return s;
}

// Moments at which a running add is killed: fixed delays, and the first sight of each stage of a
// batch (blobs being written under temporary names, renamed into place, rows committed).
struct KillPoint {
  std::string name;
  std::function<bool(const Home&, std::chrono::milliseconds)> due;
};

TEST(RecordingFaults, KilledAddLeavesOnlyWholeBlobs) {
  TempDir tree;
  std::map<std::string, std::string> expected;
  for (int i = 0; i < 30; ++i) {
    std::string path = tree / ("f" + std::to_string(i));
    std::string content = random_bytes(4u << 20, static_cast<uint64_t>(i) + 1);
    write_file(path, content);
    expected[path] = sha256_hex(content);
  }
  auto after = [](int ms) {
    return KillPoint{"after " + std::to_string(ms) + " ms",
                     [ms](const Home&, std::chrono::milliseconds t) { return t.count() >= ms; }};
  };
  const std::vector<KillPoint> points = {
      after(5),
      after(60),
      after(200),
      {"while temporaries are written",
       [](const Home& h, auto) { return look(h).temporaries >= 3; }},
      {"once blobs are in place", [](const Home& h, auto) { return look(h).blobs > 0; }},
      {"once a batch is committed",
       [](const Home& h, auto) {
         return sql(h.index(), "SELECT COUNT(*) FROM versions;")[0][0] != "0";
       }},
      {"while the next batch is written",
       [](const Home& h, auto) {
         return look(h).temporaries > 0 &&
                sql(h.index(), "SELECT COUNT(*) FROM versions;")[0][0] != "0";
       }},
  };
  for (const auto& point : points) {
    SCOPED_TRACE("killed " + point.name);
    Home h;
    ASSERT_EQ(run(h.dir.path(), {"stats"}).status, 0);  // the home and its index
    RunOptions opt;
    opt.home = h.dir.path();
    int out = -1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = spawn_kestrold({"add", tree.path()}, opt, &out);
    int st = 0;
    pid_t done = 0;
    for (;;) {
      done = ::waitpid(pid, &st, WNOHANG);
      auto t = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
      if (done != 0 || point.due(h, t) || t > std::chrono::seconds(20)) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (done == 0) {
      kill_and_reap(pid);
    }
    drain(out);
    expect_sound(h);

    auto again = run(h.dir.path(), {"add", tree.path()});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(expect_sound(h), 0) << "temporaries of the killed run were left behind";
    EXPECT_EQ(newest_digests(h), expected);
  }
}

TEST(RecordingFaults, ConcurrentAddsAndIngestsLoseNoRow) {
  Home h;
  ASSERT_EQ(run(h.dir.path(), {"stats"}).status, 0);  // the home and its index
  TempDir files;
  std::map<std::string, std::string> expected;
  std::vector<std::string> trees;
  for (int t = 0; t < 4; ++t) {
    trees.push_back(files / ("tree" + std::to_string(t)));
    for (int i = 0; i < 300; ++i) {
      std::string path = trees.back() + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i);
      // A few larger files make each walk span several commits of the others.
      std::string content = "tree " + std::to_string(t) + " file " + std::to_string(i) + "\n" +
                            (i % 50 == 0 ? random_bytes(1u << 20, t * 1000 + i) : "");
      write_file(path, content);
      expected[path] = sha256_hex(content);
    }
  }
  std::vector<std::string> singles;
  for (int i = 0; i < 40; ++i) {
    singles.push_back(files / ("single/" + std::to_string(i)));
    write_file(singles.back(), "single " + std::to_string(i) + "\n");
    expected[singles.back()] = sha256_hex("single " + std::to_string(i) + "\n");
  }

  RunOptions opt;
  opt.home = h.dir.path();
  std::vector<std::pair<pid_t, int>> adds;
  for (const auto& tree : trees) {
    int out = -1;
    pid_t pid = spawn_kestrold({"add", tree}, opt, &out);
    adds.push_back({pid, out});
  }
  std::vector<RunResult> ingests(singles.size());
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      for (std::size_t i = w; i < singles.size(); i += 4)
        ingests[i] = run(h.dir.path(), {"ingest", singles[i]});
    });
  for (auto& t : workers) t.join();
  for (std::size_t t = 0; t < adds.size(); ++t) {
    EXPECT_EQ(drain(adds[t].second), "added " + trees[t] + "\n");
    EXPECT_EQ(wait_exit_status(adds[t].first), 0);
  }

  for (std::size_t i = 0; i < singles.size(); ++i) {
    const RunResult& r = ingests[i];
    ASSERT_EQ(r.status, 0) << singles[i] << ": " << r.err;
    ASSERT_EQ(r.out.rfind("id=", 0), 0u) << r.out;
    std::string id = r.out.substr(3, r.out.size() - 4);
    auto row = sql(h.index(), "SELECT path,digest,reason FROM versions WHERE id=" + id + ";");
    EXPECT_EQ(row,
              (std::vector<std::vector<std::string>>{{singles[i], expected[singles[i]], "manual"}}))
        << "id=" << id;
  }
  EXPECT_EQ(newest_digests(h), expected);
  EXPECT_EQ(sql(h.index(), "SELECT COUNT(*) FROM versions;")[0][0],
            std::to_string(expected.size()));
  EXPECT_EQ(expect_sound(h), 0);
}

// A write the file system refuses while a file is packed on a pipeline of threads ends the
// walk's batch: nothing of it is recorded, no pack is left, and a later run records it all.
TEST(RecordingFaults, ARefusedWriteEndsThePipelinedFilesBatch) {
  TempDir files;
  const std::string big = random_bytes(kPipelinedFromBytes + (3u << 20), 8);
  write_file(files / "tree/big", big);
  write_file(files / "tree/small", "small");
  Home h;
  write_config(h.dir.path(), "[limits]\nmax_file_bytes = 1073741824\n");
  RunOptions limited;
  limited.home = h.dir.path();
  limited.file_size_limit = 8u << 20;
  RunResult r = run_kestrold({"add", files / "tree"}, limited);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("kestrold: ", 0), 0u) << r.err;
  EXPECT_EQ(sql(h.index(), "SELECT COUNT(*) FROM versions;")[0][0], "0");
  EXPECT_EQ(expect_sound(h), 0) << "a failed write left its temporary";
  const std::string packs = h.dir / "data/packs";
  EXPECT_TRUE(!fs::exists(packs) || fs::is_empty(packs)) << "a pack was left";

  r = run(h.dir.path(), {"add", files / "tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(newest_digests(h)[files / "tree/big"], sha256_hex(big));
  EXPECT_EQ(run(h.dir.path(), {"show", sha256_hex(big)}).out, big);
  expect_sound(h);
}

TEST(RecordingFaults, RefusedWritesLeaveNoPartialBlob) {
  TempDir files;
  std::string big = random_bytes(4u << 20, 7);
  std::string big_path = files / "tree/big";
  write_file(big_path, big);
  for (int i = 0; i < 5; ++i) write_file(files / ("tree/small" + std::to_string(i)), "small");
  const std::vector<std::vector<std::string>> cases = {
      {"ingest", big_path},
      {"snapshot", big_path},
      {"add", files / "tree"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Home h;
    ASSERT_EQ(run(h.dir.path(), {"stats"}).status, 0);  // the home and its index
    RunOptions limited;
    limited.home = h.dir.path();
    limited.file_size_limit = 1u << 20;
    auto r = run_kestrold(args, limited);
    EXPECT_TRUE(r.status == 1 || r.status == 2) << r.status;
    if (r.status == 2) {
      EXPECT_EQ(r.err.rfind("kestrold: ", 0), 0u) << r.err;
    }
    EXPECT_FALSE(fs::exists(h.blob(sha256_hex(big))));
    EXPECT_EQ(sql(h.index(), "SELECT COUNT(*) FROM versions;")[0][0], "0");
    EXPECT_EQ(expect_sound(h), 0) << "a failed write left its temporary";

    // Nothing under the blob's name may make a later write believe the blob is stored.
    auto retry = run(h.dir.path(), args);
    EXPECT_EQ(retry.status, 0) << retry.err;
    EXPECT_EQ(newest_digests(h)[big_path], sha256_hex(big));
    EXPECT_EQ(run(h.dir.path(), {"show", sha256_hex(big)}).out, big);
    expect_sound(h);
  }
}

}  // namespace
}  // namespace kestrold::testing

namespace kestrold::testing {
namespace {

// A file whose 8-byte counter is written at its end, then at its start, over and over: its real
// states hold a start equal to the end or one behind it. A read torn by the writer shows a start
// further behind.
class CountingWriter {
 public:
  explicit CountingWriter(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {
    thread_ = std::thread([this] {
      struct stat st;
      ::fstat(fd_.get(), &st);
      for (uint64_t i = 1; !stop_; ++i) {
        (void)::pwrite(fd_.get(), &i, sizeof i, st.st_size - static_cast<off_t>(sizeof i));
        (void)::pwrite(fd_.get(), &i, sizeof i, 0);
      }
    });
  }
  ~CountingWriter() {
    stop_ = true;
    thread_.join();
  }

 private:
  Fd fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Whether a recorded content is a state the counting file really had.
bool coexisted(const std::string& content) {
  uint64_t start, end;
  std::memcpy(&start, content.data(), sizeof start);
  std::memcpy(&end, content.data() + content.size() - sizeof end, sizeof end);
  return start == end || start + 1 == end;
}

constexpr std::size_t kCountingFileBytes = 4 << 20;

// Every version recorded in home is a state the counting file really had; their number.
std::size_t expect_real_states(const std::string& home) {
  auto versions = sql(home + "/data/index.sqlite", "SELECT id,digest FROM versions;");
  Db db(home + "/data/index.sqlite");
  std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
  LocatedStore store(home + "/data/spool", locator.get());
  for (const auto& v : versions) {
    std::string content;
    EXPECT_OK(store.read(v[1], content));
    EXPECT_TRUE(coexisted(content)) << "version " << v[0] << " is a torn read";
  }
  return versions.size();
}

// Neither ingest nor a walk records a read the writer tore: a version holds a state the file
// really had, or the file is not recorded and the run says it changed while being read.
TEST(TornReads, AFileChangingWhileReadIsNeverRecordedTorn) {
  TempDir dir;
  const std::string home = dir / "home", file = dir / "tree/counter.bin";
  write_file(file, std::string(kCountingFileBytes, '\0'));
  write_config(home, "[limits]\nmax_file_bytes = 104857600\n");
  int refused = 0, walks_refused = 0;
  {
    CountingWriter writer(file);
    for (int i = 0; i < 6; ++i) {
      RunResult r = run(home, {"ingest", file});
      if (r.status == 1) {
        EXPECT_EQ(r.out, "id=-1\n");
        EXPECT_EQ(r.err, "kestrold: " + file + ": changed while being read\n");
        ++refused;
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
      }
      r = run(home, {"add", dir / "tree"});
      if (r.status == 1) {
        EXPECT_EQ(r.err, "kestrold: add: 1 file changed while being read: " + file + "\n");
        ++refused;
        ++walks_refused;
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
      }
    }
  }
  // Each run recorded the file or said why not; a walk's scan counts it.
  EXPECT_EQ(static_cast<int>(expect_real_states(home)) + refused, 12);
  EXPECT_EQ(sql(home + "/data/index.sqlite", "SELECT SUM(skipped) FROM scans;")[0][0],
            std::to_string(walks_refused));

  // Once the writer is gone the file is recorded at once.
  RunResult r = run(home, {"ingest", file});
  EXPECT_EQ(r.status, 0) << r.err;
}

// The same of a file large enough to be packed on a pipeline of threads: every attempt to read
// it is one whole read, or none of it is recorded.
TEST(TornReads, AFilePackedOnAPipelineIsNeverRecordedTorn) {
  TempDir dir;
  const std::string home = dir / "home", file = dir / "tree/counter.bin";
  std::string content = random_bytes(kPipelinedFromBytes + (1u << 20), 21);
  std::fill_n(content.begin(), sizeof(uint64_t), '\0');
  std::fill_n(content.end() - sizeof(uint64_t), sizeof(uint64_t), '\0');
  write_file(file, content);
  write_config(home, "[limits]\nmax_file_bytes = 1073741824\n");
  int refused = 0;
  {
    CountingWriter writer(file);
    for (int i = 0; i < 3; ++i) {
      RunResult r = run(home, {"add", dir / "tree"});
      if (r.status == 1) {
        EXPECT_EQ(r.err, "kestrold: add: 1 file changed while being read: " + file + "\n");
        ++refused;
      } else {
        EXPECT_EQ(r.status, 0) << r.err;
      }
    }
  }
  EXPECT_EQ(static_cast<int>(expect_real_states(home)) + refused, 3);

  // Once the writer is gone the walk records the file as it is.
  RunResult r = run(home, {"add", dir / "tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::string now;
  ASSERT_OK(read_regular_file(file, 1u << 30, now));
  EXPECT_EQ(
      sql(home + "/data/index.sqlite", "SELECT digest FROM versions ORDER BY id DESC LIMIT 1;"),
      (std::vector<std::vector<std::string>>{{sha256_hex(now)}}));
  expect_real_states(home);
}

}  // namespace
}  // namespace kestrold::testing
