// Tests of snapshot_sqlite: the plain copy of a database file to exactly the path given, and the
// failures that leave the caller with a reason.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::sql;
using testing::TempDir;
using testing::write_file;

using namespace std::string_literals;

TEST(SnapshotSqlite, CopiedDatabaseOpensWithSameRows) {
  TempDir dir;
  std::string src = dir / "index.sqlite", dst = dir / "copy.sqlite";
  {
    // The inner scope ends the life of db before the copy, since only the named file is copied and
    // rows still held in a side file would be missed.
    Db db(src);
    Store store(dir / "spool");
    ASSERT_GT(ingest_bytes(db, store, "a.txt", "alpha", "manual"), 0);
  }
  std::string err = "previous";
  ASSERT_TRUE(snapshot_sqlite(src, dst, err)) << err;
  EXPECT_EQ(err, "previous");
  // Compared before sql opens the copy, while its bytes are still exactly what snapshot_sqlite
  // wrote.
  EXPECT_EQ(read_file(dst), read_file(src));
  auto rows = sql(dst, "SELECT path,digest FROM versions;");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"a.txt", sha256_hex("alpha")}));
}

TEST(SnapshotSqlite, ReplacesExistingDestination) {
  TempDir dir;
  write_file(dir / "src", "new\0bytes"s);
  // Longer than the source, 25 bytes against 9, so overwriting without truncation would leave a
  // visible tail.
  write_file(dir / "dst", "a much longer old content");
  std::string err;
  ASSERT_TRUE(snapshot_sqlite(dir / "src", dir / "dst", err)) << err;
  EXPECT_EQ(read_file(dir / "dst"), "new\0bytes"s);
}

TEST(SnapshotSqlite, EmptySourceGivesEmptyDestination) {
  TempDir dir;
  // Zero bytes count as a valid source: the content is copied without being checked for a database
  // format.
  write_file(dir / "src", "");
  std::string err;
  ASSERT_TRUE(snapshot_sqlite(dir / "src", dir / "dst", err)) << err;
  EXPECT_TRUE(fs::exists(dir / "dst"));
  EXPECT_EQ(fs::file_size(dir / "dst"), 0u);
}

TEST(SnapshotSqlite, CopiesOnlyTheNamedFile) {
  TempDir dir;
  write_file(dir / "db", "main");
  // Named as SQLite names its side files, to show that a copy does not pick them up by suffix.
  write_file(dir / "db-wal", "log");
  write_file(dir / "db-journal", "journal");
  std::string err;
  ASSERT_TRUE(snapshot_sqlite(dir / "db", dir / "copy", err)) << err;
  EXPECT_EQ(read_file(dir / "copy"), "main");
  EXPECT_FALSE(fs::exists(dir / "copy-wal"));
  EXPECT_FALSE(fs::exists(dir / "copy-journal"));
}

struct FailCase {
  // Becomes part of the test name, so it must be unique and hold only characters that GoogleTest
  // accepts there.
  const char* name;
  const char* src;  // relative to a fresh directory holding "file" and "dir/"
  const char* dst;
};

// GoogleTest finds this by argument-dependent lookup; otherwise it would print a failing parameter
// as raw bytes.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class SnapshotSqliteFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(SnapshotSqliteFails, ReportsReasonAndCreatesNothing) {
  const FailCase& c = GetParam();
  TempDir dir;
  write_file(dir / "file", "content");
  fs::create_directories(dir / "dir");
  std::string err;
  EXPECT_FALSE(snapshot_sqlite(dir / c.src, dir / c.dst, err));
  EXPECT_FALSE(err.empty());
  // Matters most when source and destination are one file: opening it for truncation would destroy
  // the content before it was read.
  EXPECT_EQ(read_file(dir / "file"), "content");
  std::vector<std::string> names;
  // Recursive, so that a partial copy left inside dir is seen as well as one at the top.
  for (const auto& e : fs::recursive_directory_iterator(dir.path()))
    names.push_back(fs::relative(e.path(), dir.path()).string());
  // Directory iteration order is unspecified, so the names are sorted before comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"dir", "file"}));
}

// "dir/../file" names the same file as "file" with different text, so comparing path strings would
// not catch it. "new/copy" must fail because the missing parent is not created, unlike in
// restore_blob.
INSTANTIATE_TEST_SUITE_P(
    Cases, SnapshotSqliteFails,
    ::testing::Values(FailCase{"MissingSource", "absent", "copy"},
                      FailCase{"SourceIsDirectory", "dir", "copy"},
                      FailCase{"MissingDestinationDirectory", "file", "new/copy"},
                      FailCase{"DestinationIsDirectory", "file", "dir"},
                      FailCase{"SameFile", "file", "file"},
                      FailCase{"SameFileOtherSpelling", "file", "dir/../file"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrold
