// Tests that the counts and reference counts the index keeps by triggers stay exact: on an index
// upgraded from the first schema, under concurrent writers, collections and purges, and across a
// writer killed in the middle of its batches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace fs = std::filesystem;
using namespace kestrold::testing;
using kestrold::sha256_hex;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// The contents the committed first-schema fixture names.
const char* const kFixtureContents[] = {"alpha\n", "alpha 2\n", "beta\n", "quote's\n"};

// Every kept figure against what counting the rows gives.
void expect_exact(const std::string& index) {
  auto one = [&](const std::string& query) { return sql(index, query)[0][0]; };
  EXPECT_EQ(one("SELECT n FROM counts WHERE name='versions';"),
            one("SELECT COUNT(*) FROM versions;"));
  EXPECT_EQ(one("SELECT n FROM counts WHERE name='blobs';"), one("SELECT COUNT(*) FROM blobs;"));
  EXPECT_EQ(sql(index, "SELECT digest,n FROM refcounts ORDER BY digest;"),
            sql(index,
                "SELECT digest,COUNT(*) FROM versions WHERE digest IS NOT NULL GROUP BY digest "
                "ORDER BY digest;"));
  EXPECT_EQ(sql(index, "SELECT digest FROM unreferenced ORDER BY digest;"),
            sql(index,
                "SELECT digest FROM blobs WHERE digest NOT IN (SELECT digest FROM versions WHERE "
                "digest IS NOT NULL) ORDER BY digest;"));
}

TEST(Counts, StayExactOnAnUpgradedIndexUnderConcurrentWritersAndKills) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite";
  for (const char* sub : {"", "/config", "/data", "/data/spool"})
    ASSERT_EQ(::mkdir((home + sub).c_str(), 0700), 0);
  fs::copy_file(source_dir() + "/tests/fixtures/index-v0.sqlite", index);
  for (const char* content : kFixtureContents) {
    std::string d = sha256_hex(content);
    fs::create_directories(home + "/data/spool/" + d.substr(0, 2));
    write_file(home + "/data/spool/" + d.substr(0, 2) + "/" + d, content);
  }
  ASSERT_EQ(run(home, {"stats"}).out, "blobs=4\nversions=8\n");  // upgrades the index
  expect_exact(index);

  // Trees to record over and over, and an old version to purge.
  const std::string tree = dir / "tree";
  for (int i = 0; i < 300; ++i)
    write_file(tree + "/d" + std::to_string(i % 10) + "/f" + std::to_string(i),
               "content " + std::to_string(i % 120));
  sql(index, "UPDATE versions SET mtime=1 WHERE id<=4;");

  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  writers.emplace_back([&] {
    for (int i = 0; !stop; ++i) {
      write_file(dir / "one", "ingested " + std::to_string(i % 7));
      run(home, {"ingest", dir / "one"});
    }
  });
  writers.emplace_back([&] {
    while (!stop) {
      run(home, {"gc"});
      run(home, {"purge"});
    }
  });
  // Adds, one of them killed in the middle of every round.
  for (int round = 0; round < 6; ++round) {
    RunOptions opt;
    opt.home = home;
    int out = -1;
    pid_t killed = spawn_kestrold({"add", tree}, opt, &out);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 30 * round));
    kill_and_reap(killed);
    ::close(out);
    RunResult r = run(home, {"add", tree});
    EXPECT_EQ(r.status, 0) << r.err;
    if (round % 2 == 0)
      sql(index,
          "DELETE FROM versions WHERE id IN (SELECT id FROM versions "
          "ORDER BY id LIMIT 50);");  // another program's delete
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  expect_exact(index);
  EXPECT_EQ(run(home, {"gc"}).status, 0);
  expect_exact(index);
  RunResult stats = run(home, {"stats"});
  EXPECT_EQ(stats.out, "blobs=" + sql(index, "SELECT COUNT(*) FROM blobs;")[0][0] + "\nversions=" +
                           sql(index, "SELECT COUNT(*) FROM versions;")[0][0] + "\n");
}

}  // namespace
