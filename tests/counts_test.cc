// Tests that the counts and reference counts the index keeps by triggers stay exact: on an index
// upgraded from the first schema, under concurrent writers, collections and purges, and across a
// writer killed in the middle of its batches.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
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
const std::vector<std::string> kFixtureContents = {"alpha\n", "alpha 2\n", "beta\n", "quote's\n"};

TEST(Counts, StayExactOnAnUpgradedIndexUnderConcurrentWritersAndKills) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite";
  ASSERT_NO_FATAL_FAILURE(home_from_fixture(home, "index-v0.sqlite", kFixtureContents));
  ASSERT_EQ(run(home, {"stats"}).out, "blobs=4\nversions=8\n");  // upgrades the index
  expect_counts_exact(index);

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
  expect_counts_exact(index);
  EXPECT_EQ(run(home, {"gc"}).status, 0);
  expect_counts_exact(index);
  RunResult stats = run(home, {"stats"});
  EXPECT_EQ(stats.out, "blobs=" + sql(index, "SELECT COUNT(*) FROM blobs;")[0][0] + "\nversions=" +
                           sql(index, "SELECT COUNT(*) FROM versions;")[0][0] + "\n");
}

// A walk records many rows at once and keeps the counts itself; each state a content's rows can
// be in when the walk finds it again must come out as exact as through the triggers.
TEST(Counts, StayExactWhateverStateAWalkFindsAContentIn) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite";
  ASSERT_EQ(run(home, {"stats"}).status, 0);
  struct Case {
    const char* content;
    std::vector<std::string> state;  // what another program ran; ?d stands for the digest
    bool stored;                     // whether its blob file is in the store
  };
  const Case cases[] = {
      {"new content\n", {}, false},
      {"collected row only\n", {"INSERT INTO blobs(digest,size) VALUES(?d,19);"}, true},
      {"unsized blob\n",
       {"INSERT INTO blobs(digest,size) VALUES(?d,NULL);",
        "INSERT INTO versions(path,digest,mtime,reason) VALUES('/elsewhere/a',?d,5,'ingest');"},
       true},
      {"version without blob row\n",
       {"INSERT INTO versions(path,digest,mtime,reason) VALUES('/elsewhere/b',?d,5,'ingest');"},
       true},
      {"named twice in the tree\n", {}, false},
  };
  const std::string tree = dir / "tree";
  int file = 0;
  for (const Case& c : cases) {
    const std::string quoted = "'" + sha256_hex(c.content) + "'";
    for (std::string statement : c.state) {
      for (std::size_t at; (at = statement.find("?d")) != std::string::npos;)
        statement.replace(at, 2, quoted);
      sql(index, statement);
    }
    if (c.stored) write_blob(home, c.content);
    write_file(tree + "/f" + std::to_string(file++), c.content);
  }
  write_file(tree + "/f" + std::to_string(file++), cases[4].content);
  expect_counts_exact(index);

  for (int walk = 0; walk < 2; ++walk) {  // the second finds every file unchanged
    RunResult r = run(home, {"add", tree});
    ASSERT_EQ(r.status, 0) << r.err;
    expect_counts_exact(index);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.content);
      EXPECT_EQ(sql(index, "SELECT size FROM blobs WHERE digest='" + sha256_hex(c.content) + "';"),
                Rows{{std::to_string(std::string(c.content).size())}});
    }
    EXPECT_TRUE(sql(index, "SELECT digest FROM unreferenced;").empty());
  }
  EXPECT_EQ(sql(index, "SELECT n FROM counts WHERE name='versions';"), Rows{{"14"}});
}

}  // namespace

// A re-walk checks the blobs rows of the files it finds unchanged ahead of writing their rows,
// under the lock it writes them with; rows another program took away or emptied between two walks
// must still come back whole, with every count exact. The test holds the write lock while the
// walk runs, so that the rows queue up and are checked ahead.
TEST(Counts, StayExactWhenARewalkFindsBlobRowsChangedSinceTheLastWalk) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite";
  const std::string tree = dir / "tree";
  constexpr int kFiles = 6000;  // enough rows for the re-walk to hand them over in many chunks
  auto content_of = [](int i) { return "content " + std::to_string(i) + "\n"; };
  for (int i = 0; i < kFiles; ++i)
    write_file(tree + "/d" + std::to_string(i / 500) + "/f" + std::to_string(i), content_of(i));
  RunResult first = run(home, {"add", tree});
  ASSERT_EQ(first.status, 0) << first.err;
  for (int i = 7; i < kFiles; i += 13)
    sql(index, std::string(i % 2 ? "DELETE FROM blobs" : "UPDATE blobs SET size=NULL") +
                   " WHERE digest='" + sha256_hex(content_of(i)) + "';");

  RunOptions opt;
  opt.home = home;
  int out = -1;
  const pid_t add = spawn_kestrold({"add", tree}, opt, &out);
  // Once the walk has begun its scan, nothing it writes can go in until the lock is free.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sql(index, "SELECT COUNT(*) FROM scans;") != Rows{{"2"}}) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill_and_reap(add);
      FAIL() << "the re-walk never began its scan";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(index.c_str(), &holder), SQLITE_OK);
  // On a slow machine the walk may be over before the lock is had; it is then only held up at
  // its end, which the rest of the test does not mind.
  sqlite3_busy_timeout(holder, 60000);
  if (sqlite3_exec(holder, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK) {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    sqlite3_exec(holder, "COMMIT;", nullptr, nullptr, nullptr);
  }
  sqlite3_close(holder);
  read_until_closed(out, std::chrono::seconds(120));
  ASSERT_EQ(wait_exit_status(add), 0);

  expect_counts_exact(index);
  EXPECT_EQ(sql(index, "SELECT COUNT(*) FROM blobs WHERE size IS NOT NULL;"),
            Rows{{std::to_string(kFiles)}});
  EXPECT_EQ(sql(index, "SELECT COUNT(*) FROM versions;"), Rows{{std::to_string(2 * kFiles)}});
}

// ---------------------------------------------------------------- references counted later

namespace {

// Longer than any file system's clock tick: files written before it are trusted by a re-walk.
constexpr auto kSettle = std::chrono::milliseconds(300);

}  // namespace

// A re-walk leaves the references of the files it finds unchanged to the next collection, which
// must count them before it takes anything. Here the contents' older rows are gone, so that only
// rows nothing has counted yet name them.
TEST(Counts, ACollectionCountsWhatARewalkLeftBeforeItTakesABlob) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite", tree = dir / "tree";
  const char* const kept[] = {"kept one\n", "kept two\n"};
  write_file(tree + "/a", kept[0]);
  write_file(tree + "/sub/b", kept[1]);
  std::this_thread::sleep_for(kSettle);
  for (int walk = 0; walk < 3; ++walk) ASSERT_EQ(run(home, {"add", tree}).status, 0);
  ASSERT_EQ(sql(index, "SELECT first,last FROM uncounted;"), (Rows{{"3", "4"}, {"5", "6"}}));
  // A content that nothing names once its row goes, and another program taking the first walk's
  // rows away: as far as the counted rows tell, no content is named any more.
  write_file(dir / "loose", "loose\n");
  ASSERT_EQ(run(home, {"ingest", dir / "loose"}).status, 0);
  sql(index, "DELETE FROM versions WHERE id NOT BETWEEN 3 AND 6;");
  EXPECT_EQ(sql(index, "SELECT COUNT(*) FROM unreferenced;"), Rows{{"3"}});

  RunResult gc = run(home, {"gc"});
  EXPECT_EQ(gc.status, 0) << gc.err;
  EXPECT_EQ(gc.out, "gc=1\n");
  EXPECT_EQ(sql(index, "SELECT COUNT(*) FROM uncounted;"), Rows{{"0"}});
  for (const char* content : kept) EXPECT_EQ(read_file(blob_path(home, content)), content);
  EXPECT_FALSE(fs::exists(blob_path(home, "loose\n")));
  expect_counts_exact(index);
}

// A collection with no blob to decide on leaves what re-walks did not count as it is: those rows
// can only name more blobs, and counting them rewrites pages of the reference counts for nothing.
TEST(Counts, ACollectionWithNothingUnreferencedCountsNothing) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite", tree = dir / "tree";
  for (int i = 0; i < 3; ++i)
    write_file(tree + "/d" + std::to_string(i % 2) + "/f" + std::to_string(i),
               "file " + std::to_string(i));
  std::this_thread::sleep_for(kSettle);
  for (int walk = 0; walk < 4; ++walk) ASSERT_EQ(run(home, {"add", tree}).status, 0);
  const Rows ranges = sql(index, "SELECT first,last FROM uncounted;");
  ASSERT_EQ(ranges.size(), 3u);
  const Rows refcounts = sql(index, "SELECT digest,n FROM refcounts ORDER BY digest;");
  ASSERT_EQ(sql(index, "SELECT COUNT(*) FROM unreferenced;"), Rows{{"0"}});

  for (int gc = 0; gc < 2; ++gc) {
    RunResult r = run(home, {"gc"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "gc=0\n");
    EXPECT_EQ(sql(index, "SELECT first,last FROM uncounted;"), ranges);
    EXPECT_EQ(sql(index, "SELECT digest,n FROM refcounts ORDER BY digest;"), refcounts);
  }
  expect_counts_exact(index);
}

// Rows another program deletes from a range of rows not counted yet, from its middle and from its
// top, are never counted; the range keeps ending at a row that is there, so that the rows written
// after, which get the ids freed at the top, are counted once.
TEST(Counts, RowsTakenFromARangeNotCountedYetLeaveNoNewRowInsideIt) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite", tree = dir / "tree";
  for (int i = 0; i < 4; ++i)
    write_file(tree + "/f" + std::to_string(i), "file " + std::to_string(i));
  std::this_thread::sleep_for(kSettle);
  for (int walk = 0; walk < 2; ++walk) ASSERT_EQ(run(home, {"add", tree}).status, 0);
  ASSERT_EQ(sql(index, "SELECT first,last FROM uncounted;"), (Rows{{"5", "8"}}));

  sql(index, "DELETE FROM versions WHERE id IN (6,8);");
  EXPECT_EQ(sql(index, "SELECT first,last FROM uncounted;"), (Rows{{"5", "7"}}));
  const std::string more = dir / "more";
  for (int i = 0; i < 2; ++i)
    write_file(more + "/" + std::to_string(i), "more " + std::to_string(i));
  ASSERT_EQ(run(home, {"add", more}).status, 0);
  EXPECT_EQ(sql(index, "SELECT MIN(id) FROM versions WHERE path LIKE '%/more/%';"), Rows{{"8"}});
  // The row below the top is gone already: the range ends at the one below that.
  sql(index, "DELETE FROM versions WHERE id=7;");
  EXPECT_EQ(sql(index, "SELECT first,last FROM uncounted;"), (Rows{{"5", "5"}}));
  expect_counts_exact(index);
  sql(index, "DELETE FROM versions WHERE id=5;");
  expect_counts_exact(index);
}

// An index written before references could be counted later: the upgrade keeps every row and
// count, and the upgraded triggers count as before.
TEST(Counts, AnIndexOfTheSecondSchemaIsUpgradedWithItsCounts) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite";
  const std::vector<std::string> contents = {"alpha\n", "alpha 2\n", "beta\n"};
  ASSERT_NO_FATAL_FAILURE(home_from_fixture(home, "index-v2.sqlite", contents));
  ASSERT_EQ(sql(index, "PRAGMA user_version;"), Rows{{"2"}});
  ASSERT_EQ(run(home, {"stats"}).out, "blobs=3\nversions=4\n");  // upgrades the index
  EXPECT_EQ(sql(index, "PRAGMA user_version;"), Rows{{std::to_string(kestrold::kSchemaVersion)}});
  EXPECT_EQ(sql(index, "SELECT COUNT(*) FROM uncounted;"), Rows{{"0"}});
  expect_counts_exact(index);
  // The version of tree/sub/b.txt was its content's only one.
  sql(index, "DELETE FROM versions WHERE path='tree/sub/b.txt';");
  EXPECT_EQ(sql(index, "SELECT digest FROM unreferenced;"), Rows{{sha256_hex("beta\n")}});
  RunResult gc = run(home, {"gc"});
  EXPECT_EQ(gc.out, "gc=1\n") << gc.err;
  expect_counts_exact(index);
}

namespace kestrold::testing {
namespace {

// An index written by the build before scans counted what they passed over: its scans keep their
// figures with nothing skipped, and the next walk's count is kept.
TEST(Counts, AnIndexOfTheThirdSchemaKeepsItsScansAndCountsWhatTheNextOnePassesOver) {
  TempDir dir;
  const std::string home = dir / "home", index = home + "/data/index.sqlite";
  ASSERT_NO_FATAL_FAILURE(home_from_fixture(home, "index-v3.sqlite", {"alpha 2\n", "beta\n"}));
  ASSERT_EQ(sql(index, "PRAGMA user_version;"), Rows{{"3"}});
  RunResult r = run(home, {"scans"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sql(index, "PRAGMA user_version;"), Rows{{std::to_string(kestrold::kSchemaVersion)}});
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string& l : lines)
    EXPECT_TRUE(l.ends_with(" files=2 bytes=11 removed=0 skipped=0 finished") ||
                l.ends_with(" files=2 bytes=13 removed=0 skipped=0 finished"))
        << l;
  expect_counts_exact(index);

  RunOptions opt;
  opt.home = home;
  opt.cwd = dir.path();
  write_file(dir / "tree/big.bin", std::string(200, 'b'));
  write_config(home, "[limits]\nmax_file_bytes = 100\n");
  EXPECT_EQ(run_kestrold({"add", "tree"}, opt).status, 1);
  EXPECT_EQ(sql(index, "SELECT skipped FROM scans ORDER BY id;"), (Rows{{"0"}, {"0"}, {"1"}}));
}

}  // namespace
}  // namespace kestrold::testing
