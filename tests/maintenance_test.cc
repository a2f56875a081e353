// Tests of the maintenance operations on one index and store: gc_blobs collecting what no version
// names, and purge_old removing versions past the retention period but never a path's newest.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <filesystem>
#include <string>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

namespace fs = std::filesystem;
using testing::audit_spool;
using testing::read_file;
using testing::sql;
using testing::TempDir;
using testing::write_file;

constexpr int64_t kDay = 86400;

class Maintenance : public ::testing::Test {
 protected:
  // Goes through the real ingest path, so the version row, the blob row and the blob file all
  // exist afterwards. A positive id means success; on failure the test is marked failed but still
  // goes on with the bad id.
  int64_t record(const std::string& path, const std::string& content) {
    int64_t id = ingest_bytes(db, store, path, content, "manual");
    EXPECT_GT(id, 0);
    return id;
  }
  std::string file_of(const std::string& content) { return store.path_for(sha256_hex(content)); }
  std::vector<std::vector<std::string>> q(const std::string& query) { return sql(index, query); }
  // The digest is put into the SQL text without escaping, so it must hold no quote; the hex
  // digests passed here never do.
  bool has_blob_row(const std::string& digest) {
    return !q("SELECT 1 FROM blobs WHERE digest='" + digest + "';").empty();
  }
  // Ingest stamps the current time, so tests age a version by rewriting its row directly instead
  // of waiting.
  void set_mtime(int64_t id, int64_t mtime) {
    q("UPDATE versions SET mtime=" + std::to_string(mtime) + " WHERE id=" + std::to_string(id) +
      ";");
  }
  // Ids come back as text in numeric order, so expected values are built with std::to_string.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& row : q("SELECT id FROM versions ORDER BY id;")) out.push_back(row[0]);
    return out;
  }
  static int64_t now() { return static_cast<int64_t>(std::time(nullptr)); }

  // Order matters here: index is built from dir, and db and store from both, while destruction
  // runs in reverse so that db and store go before the directory they use.
  TempDir dir;
  std::string index = dir / "data/index.sqlite";
  Db db{index};
  Store store{dir / "data/spool"};
};

TEST_F(Maintenance, GcOnEmptyIndexCollectsNothing) { EXPECT_EQ(gc_blobs(db, store), 0); }

TEST_F(Maintenance, GcRemovesUnreferencedBlobFileAndRowOnce) {
  record("a.txt", "alpha");
  record("b.txt", "beta");
  // Only the version row goes. The blob row and the file of "alpha" stay behind, now named by
  // nothing, which is the state gc_blobs has to clean up.
  q("DELETE FROM versions WHERE path='a.txt';");
  EXPECT_EQ(gc_blobs(db, store), 1);
  EXPECT_FALSE(fs::exists(file_of("alpha")));
  EXPECT_FALSE(has_blob_row(sha256_hex("alpha")));
  EXPECT_EQ(read_file(file_of("beta")), "beta");
  EXPECT_TRUE(has_blob_row(sha256_hex("beta")));
  EXPECT_EQ(gc_blobs(db, store), 0);
}

TEST_F(Maintenance, GcKeepsBlobThatAnyVersionNames) {
  record("a.txt", "shared");
  record("b.txt", "shared");
  int64_t last = record("c.txt", "shared");
  // Three versions share one blob. Deleting two of them leaves a single reference, and that must
  // be enough to keep it.
  q("DELETE FROM versions WHERE id<>" + std::to_string(last) + ";");
  EXPECT_EQ(gc_blobs(db, store), 0);
  EXPECT_EQ(read_file(file_of("shared")), "shared");
  EXPECT_TRUE(has_blob_row(sha256_hex("shared")));
}

TEST_F(Maintenance, GcCountsAlreadyMissingFileAndDropsItsRow) {
  record("a.txt", "gone");
  q("DELETE FROM versions;");
  fs::remove(file_of("gone"));
  // The count covers the blob even though its file was already gone: dropping the row is what is
  // counted.
  EXPECT_EQ(gc_blobs(db, store), 1);
  EXPECT_FALSE(has_blob_row(sha256_hex("gone")));
}

TEST_F(Maintenance, GcRemovesBlobFileWithoutRowButKeepsTheNamed) {
  std::string stray = sha256_hex("stray");
  write_file(store.path_for(stray), "stray");
  int64_t id = ingest_bytes(db, store, "kept", "kept", "manual");
  ASSERT_GT(id, 0);
  // The stray has a file but no blob row, so it is found by looking in the store, not in the
  // index.
  EXPECT_EQ(gc_blobs(db, store), 1);
  EXPECT_FALSE(fs::exists(store.path_for(stray)));
  EXPECT_EQ(store.get(sha256_hex("kept")), "kept");
  // The next collection looks only at fan-out directories changed since; a file made there
  // now is still found.
  write_file(store.path_for(stray), "stray");
  EXPECT_EQ(gc_blobs(db, store), 1);
}

TEST_F(Maintenance, GcDeletesWhatItMovedAsideAndWhatAKilledOneLeft) {
  const std::string trash = store.root + "/.kestrold-trash";
  record("a.txt", "collected");
  q("DELETE FROM versions;");
  EXPECT_EQ(gc_blobs(db, store), 1);
  EXPECT_FALSE(fs::exists(file_of("collected")));
  EXPECT_FALSE(fs::exists(trash));
  // A collection killed after moving files aside leaves them; the next one deletes them, even
  // with nothing to collect.
  write_file(trash + "/" + sha256_hex("left"), "left");
  // The leftover is deleted but not counted, since its blob was already taken out of the store
  // proper.
  EXPECT_EQ(gc_blobs(db, store), 0);
  EXPECT_FALSE(fs::exists(trash));
}

TEST_F(Maintenance, GcKeepsRowOfBlobItCannotRemove) {
  // A directory under the blob's name cannot be unlinked, for root as for anyone.
  std::string d = sha256_hex("stuck");
  // The inner directory makes the blob's path a non-empty directory, so neither unlink nor rmdir
  // can remove it.
  fs::create_directories(store.path_for(d) + "/inside");
  q("INSERT INTO blobs(digest,size) VALUES('" + d + "',5);");
  // A blob that could not be removed is not counted and its row stays, so a later collection tries
  // again. Once the obstacle is gone, the row is dropped and counted like that of a missing file.
  EXPECT_EQ(gc_blobs(db, store), 0);
  EXPECT_TRUE(has_blob_row(d));
  fs::remove_all(store.path_for(d));
  EXPECT_EQ(gc_blobs(db, store), 1);
  EXPECT_FALSE(has_blob_row(d));
}

TEST_F(Maintenance, GcRemovesNothingOutsideTheStoreForMalformedRows) {
  // path_for("../victim") leads from the fan-out directory to data/victim.
  write_file(dir / "data/victim", "keep me");
  q("INSERT INTO blobs(digest,size) VALUES('../victim',7);");
  // The malformed row itself is dropped and counted as one; only the file its digest would lead to
  // is left alone.
  EXPECT_EQ(gc_blobs(db, store), 1);
  EXPECT_EQ(read_file(dir / "data/victim"), "keep me");
  EXPECT_TRUE(q("SELECT digest FROM blobs;").empty());
}

TEST_F(Maintenance, GcSweepsTemporariesOfDeadWritersOnly) {
  // A writer's temporaries are live while its lock is held, whatever pid their name carries.
  std::string pid_named = store.root + "/ab/.kestrold-tmp." + std::to_string(::getppid()) + ".0";
  // The parent process is alive while the test runs, so a check of the pid in the name would
  // wrongly spare this file.
  write_file(pid_named, "left by an earlier build");
  Store writer(store.root);
  BlobBatch live(writer);
  bool staged = false;
  // The staged blob is not committed, so its temporary exists for as long as the batch does. The
  // batch must stay in scope until the audit below, which expects exactly this one temporary.
  ASSERT_OK(live.stage(sha256_hex("in progress"), "in progress", staged));
  gc_blobs(db, store);
  EXPECT_FALSE(fs::exists(pid_named));
  EXPECT_EQ(audit_spool(store.root).temporaries, 1);
}

TEST_F(Maintenance, RecordingStampsTheCurrentTime) {
  // Times are whole seconds, so the stamp may equal either bound; reading the clock on both sides
  // allows for a second passing during the ingest.
  int64_t before = now();
  int64_t id = record("a.txt", "a");
  int64_t after = now();
  auto rows = q("SELECT mtime FROM versions WHERE id=" + std::to_string(id) + ";");
  ASSERT_EQ(rows.size(), 1u);
  int64_t mtime = std::stoll(rows[0][0]);
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
}

struct PurgeCase {
  const char* name;
  int keep_days;
  int64_t age_seconds;  // how long ago the older versions were recorded; -1 for mtime 0
  bool removed;
};

// Without this, gtest would print a failing parameter as raw bytes.
void PrintTo(const PurgeCase& c, std::ostream* os) { *os << c.name; }

class PurgeAge : public Maintenance, public ::testing::WithParamInterface<PurgeCase> {};

TEST_P(PurgeAge, RemovesOlderVersionsKeepsNewest) {
  const PurgeCase& c = GetParam();
  int64_t a1 = record("a.txt", "a1");
  int64_t a2 = record("a.txt", "a2");
  int64_t a3 = record("a.txt", "a3");
  int64_t b1 = record("b.txt", "b1");
  // For JustPastPeriod the age is 5 * 86400 + 3600 = 435600 seconds, an hour beyond the 432000 of
  // the period. The hour of margin keeps the result the same if the clock moves on before the
  // purge.
  int64_t mtime = c.age_seconds < 0 ? 0 : now() - c.age_seconds;
  // Every row is old, the newest of each path too; those two must stay whatever their age.
  for (int64_t id : {a1, a2, a3, b1}) set_mtime(id, mtime);
  EXPECT_EQ(purge_old(db, store, c.keep_days), c.removed ? 2 : 0);
  std::vector<std::string> want = {std::to_string(a3), std::to_string(b1)};
  // The braced list is built before the assignment, so want[1] still reads b1's id from the old
  // value.
  if (!c.removed) want = {std::to_string(a1), std::to_string(a2), std::to_string(a3), want[1]};
  EXPECT_EQ(ids(), want);
}

// INT_MAX days is about 1.9e14 seconds, which overflows 32 bits and puts the cutoff far before
// 1970. A row with mtime 0 is still removed then, so it counts as old without being compared with
// the cutoff. A negative period removes nothing, not even such a row.
INSTANTIATE_TEST_SUITE_P(
    Cases, PurgeAge,
    ::testing::Values(PurgeCase{"WellPastPeriod", 5, 10 * kDay, true},
                      PurgeCase{"JustPastPeriod", 5, 5 * kDay + 3600, true},
                      PurgeCase{"JustWithinPeriod", 5, 5 * kDay - 3600, false},
                      PurgeCase{"Recent", 5, 60, false}, PurgeCase{"ZeroDaysOldRow", 0, 3600, true},
                      PurgeCase{"UnstampedIsOld", 5, -1, true},
                      PurgeCase{"UnstampedIsOldForHugePeriod", INT_MAX, -1, true},
                      PurgeCase{"HugePeriodKeepsDatedRows", INT_MAX, 40 * 365 * kDay, false},
                      PurgeCase{"NegativePeriodKeepsUnstamped", -1, -1, false},
                      PurgeCase{"NegativePeriodKeepsOld", -1, 100 * kDay, false},
                      PurgeCase{"MostNegativePeriod", INT_MIN, 100 * kDay, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Maintenance, PurgeKeepsRecentVersionsBetweenOldOnes) {
  int64_t old1 = record("a.txt", "1");
  int64_t recent = record("a.txt", "2");
  int64_t old3 = record("a.txt", "3");
  int64_t newest = record("a.txt", "4");
  set_mtime(old1, now() - 30 * kDay);
  set_mtime(old3, now() - 30 * kDay);
  // The newest version is the one recorded last, not the one with the latest mtime. Here version 4
  // is 30 days old and version 2 is fresh, yet 4 is kept; judging by mtime would remove 1, 3 and 4
  // and return 3.
  set_mtime(newest, now() - 30 * kDay);
  EXPECT_EQ(purge_old(db, store, 5), 2);
  EXPECT_EQ(ids(), (std::vector<std::string>{std::to_string(recent), std::to_string(newest)}));
  EXPECT_EQ(purge_old(db, store, 5), 0);
}

TEST_F(Maintenance, PurgeLeavesBlobsToGc) {
  int64_t old = record("a.txt", "old content");
  record("a.txt", "new content");
  set_mtime(old, 0);
  // Purging deletes only the version row. The content stays in the index and the store until the
  // gc_blobs call below finds it unreferenced.
  EXPECT_EQ(purge_old(db, store, 5), 1);
  EXPECT_TRUE(has_blob_row(sha256_hex("old content")));
  EXPECT_EQ(read_file(file_of("old content")), "old content");
  EXPECT_EQ(gc_blobs(db, store), 1);
  EXPECT_FALSE(fs::exists(file_of("old content")));
  EXPECT_EQ(read_file(file_of("new content")), "new content");
}

// A period of zero days is the strictest one, and with no rows it still has nothing to remove.
TEST_F(Maintenance, PurgeOnEmptyIndexRemovesNothing) { EXPECT_EQ(purge_old(db, store, 0), 0); }

}  // namespace
}  // namespace kestrold
