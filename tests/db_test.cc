// Tests of the index database: the Db handle and its schema, SQL text quoting, the write
// transaction, waiting for a locked database and the row counts.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kestrold.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kestrold::Db;
using kestrold::db_safe_string;
using kestrold::WriteTxn;
using namespace kestrold::testing;

namespace {

// The result is text because query hands back values as strings, so callers compare with "7", not
// 7. A query that fails gives no rows and yields "none", which keeps a missing table from passing
// for an empty one ("0").
std::string count(Db& db, const std::string& table) {
  auto rows = db.query("SELECT COUNT(*) n FROM " + table);
  return rows.empty() ? "none" : rows[0]["n"];
}

}  // namespace

TEST(DbSafeString, DoublesOnlySingleQuotes) {
  struct Case {
    std::string in, out;
  };
  // The last case needs explicit lengths, since a literal alone would end at the zero byte. Its 4
  // bytes a, NUL, quote, b become 5: the quote after the NUL is still doubled, so quoting must go
  // by length. Backslashes, double quotes and bytes above 0x7f pass unchanged.
  for (const Case& tc : {
           Case{"", ""},
           Case{"plain text", "plain text"},
           Case{"''", "''''"},
           Case{"it's", "it''s"},
           Case{"'", "''"},
           Case{"\\\";%_\x01\x7f\x80\xff", "\\\";%_\x01\x7f\x80\xff"},
           Case{std::string("a\0'b", 4), std::string("a\0''b", 5)},
       }) {
    EXPECT_EQ(db_safe_string(tc.in), tc.out) << tc.in;
  }
}

TEST(DbSafeString, QuotedValuesRoundTripThroughSql) {
  TempDir dir;
  Db db(dir / "index.sqlite");
  // The second value would end the literal and drop the table if its quote were not doubled.
  // "x''y" is sent as x''''y and must come back with two quotes, neither one nor four.
  const std::string values[] = {"notes/it's.txt",
                                "'); DROP TABLE versions; --",
                                "\\'",
                                "x''y",
                                "\"quoted\"",
                                "tab\there\nnewline",
                                "\xc3\xa9t\xc3\xa9"};
  for (const std::string& v : values)
    ASSERT_TRUE(db.run("INSERT INTO versions(path) VALUES('" + db_safe_string(v) + "');").ok())
        << v;
  // The lookups start only after the inserts are done, so each WHERE has to pick its own row out
  // of seven.
  for (const std::string& v : values) {
    auto rows = db.query("SELECT path FROM versions WHERE path='" + db_safe_string(v) + "'");
    ASSERT_EQ(rows.size(), 1u) << v;
    EXPECT_EQ(rows[0]["path"], v);
  }
  EXPECT_EQ(count(db, "versions"), "7");
}

TEST(DbSafeString, NulByteEndsTheStatementWhichFailsQuietly) {
  TempDir dir;
  Db db(dir / "index.sqlite");
  // SQLite reads the statement only up to the zero byte, which leaves VALUES('a with an unclosed
  // literal. That is a syntax error rather than an insert of a shortened path.
  std::string sql =
      "INSERT INTO versions(path) VALUES('" + db_safe_string(std::string("a\0b", 3)) + "');";
  EXPECT_FALSE(db.run(sql).ok());
  db.exec(sql);
  EXPECT_EQ(count(db, "versions"), "0");
}

TEST(DbOpen, CreatesFileParentsAndSchemaOnce) {
  TempDir dir;
  std::string path = dir / "a/b/index.sqlite";
  {
    // The inner scope closes this handle before the file is inspected and opened again. Neither a
    // nor a/b exists yet, so the constructor has to create both.
    Db db(path);
    ASSERT_TRUE(db.run("INSERT INTO blobs(digest,size) VALUES('d',1);").ok());
  }
  EXPECT_TRUE(fs::is_regular_file(path));
  auto tables = sql(path,
                    "SELECT name FROM sqlite_master WHERE type='table' AND name IN "
                    "('blobs','versions') ORDER BY name");
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0][0], "blobs");
  EXPECT_EQ(tables[1][0], "versions");
  // The columns every version has always had come first; newer ones follow.
  auto cols = sql(path, "SELECT name FROM pragma_table_info('versions') ORDER BY cid");
  ASSERT_GE(cols.size(), 5u);
  // Joining the names checks the order along with the spelling: id, path, digest, mtime, reason.
  EXPECT_EQ(cols[0][0] + cols[1][0] + cols[2][0] + cols[3][0] + cols[4][0],
            "idpathdigestmtimereason");

  Db again(path);
  // Migrating a database that already has its schema must change nothing; the blobs row from the
  // first handle shows that the tables were not recreated.
  again.migrate();
  EXPECT_EQ(count(again, "blobs"), "1");
}

TEST(DbOpen, BareFileNameThrowsAndCreatesNothing) {
  TempDir dir;
  // The working directory belongs to the whole process, so it is restored at the end. The checks
  // in between are EXPECT, not ASSERT, so that a failure still reaches that restore.
  std::string old = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_THROW(Db("index.sqlite"), fs::filesystem_error);
  EXPECT_FALSE(fs::exists(dir / "index.sqlite"));
  fs::current_path(old);
}

TEST(DbOpen, ParentThatIsAFileThrows) {
  TempDir dir;
  write_file(dir / "data", "x");
  EXPECT_THROW(Db(dir / "data/index.sqlite"), fs::filesystem_error);
}

TEST(DbOpen, UnopenableFileGivesNothingButDoesNotThrow) {
  TempDir dir;
  fs::create_directories(dir / "index.sqlite");  // SQLite cannot open a directory
  Db db(dir / "index.sqlite");
  EXPECT_FALSE(db.run("CREATE TABLE t(x);").ok());
  db.exec("CREATE TABLE t(x);");
  // Even a query that needs no table returns nothing here, so callers cannot tell an unusable
  // database from an empty result by the rows alone.
  EXPECT_TRUE(db.query("SELECT 1 AS one").empty());
  EXPECT_EQ(db.last_id(), 0);
  EXPECT_TRUE(kestrold::collect_stats(db).empty());
}

TEST(DbOpen, RecoverIndexReportsOnlyFailures) {
  TempDir dir;
  kestrold::Config cfg;
  cfg.index_path = dir / "data/index.sqlite";
  // The marker text shows that success leaves err as it was, so callers must go by the return
  // value and not by err being empty.
  std::string err = "untouched";
  EXPECT_TRUE(kestrold::recover_index(cfg, err));
  EXPECT_EQ(err, "untouched");
  EXPECT_TRUE(fs::is_regular_file(cfg.index_path));

  write_file(dir / "file", "x");
  // A regular file stands where a directory is needed. The Db constructor throws in such a case,
  // while recover_index returns false and puts a message in err.
  cfg.index_path = dir / "file/data/index.sqlite";
  EXPECT_FALSE(kestrold::recover_index(cfg, err));
  EXPECT_NE(err, "untouched");
  EXPECT_FALSE(err.empty());
}

class DbQueryTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // db_ must stay declared after dir_: its initializer uses dir_, and reverse destruction closes
  // the connection before the directory object goes. GoogleTest builds a new fixture for each
  // test, so counts start at zero.
  Db db_{dir_ / "index.sqlite"};
};

TEST_F(DbQueryTest, RowsAreMapsAndNullIsEmpty) {
  // A union takes its column names from the first SELECT, so the second row has the keys a, b and
  // c too. NULL arrives as "", the same as an empty string.
  auto rows = db_.query("SELECT 1 AS a, NULL AS b, 'x' AS c UNION ALL SELECT 2, 'y', NULL");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}, {"c", "x"}}));
  EXPECT_EQ(rows[1], (std::map<std::string, std::string>{{"a", "2"}, {"b", "y"}, {"c", ""}}));
}

TEST_F(DbQueryTest, DuplicateColumnNameKeepsLaterValue) {
  auto rows = db_.query("SELECT 1 AS k, 2 AS k, 3 AS j");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::map<std::string, std::string>{{"j", "3"}, {"k", "2"}}));
}

TEST_F(DbQueryTest, TextIsCutAtNul) {
  // SQLite holds five characters here, but the value is read as a C string and ends after two.
  auto rows = db_.query("SELECT 'ab' || char(0) || 'cd' AS v");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"], "ab");
}

TEST_F(DbQueryTest, OnlyTheFirstStatementRuns) {
  // Unlike run, query ignores whatever follows the first statement, so the INSERT here has no
  // effect.
  auto rows = db_.query("SELECT 7 AS a; INSERT INTO blobs(digest,size) VALUES('d',1);");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["a"], "7");
  EXPECT_EQ(count(db_, "blobs"), "0");
}

TEST_F(DbQueryTest, StatementWithoutRowsRunsOnce) {
  EXPECT_TRUE(db_.query("INSERT INTO versions(path) VALUES('p')").empty());
  // Stepping a finished SQLite statement again can execute it anew, which would show here as a
  // count of 2.
  EXPECT_EQ(count(db_, "versions"), "1");
}

TEST_F(DbQueryTest, InvalidSqlGivesNoRows) {
  EXPECT_TRUE(db_.query("SELEKT 1").empty());
  EXPECT_TRUE(db_.query("SELECT * FROM missing").empty());
}

TEST_F(DbQueryTest, RunReportsWhatExecDrops) {
  EXPECT_TRUE(db_.run("INSERT INTO versions(path) VALUES('a');").ok());
  EXPECT_FALSE(db_.run("INSERT INTO nowhere VALUES(1);").ok());
  db_.exec("INSERT INTO nowhere VALUES(1);");
  kestrold::dbsafe_exec(db_, "not sql at all");
  // Several statements run in order and stop at the first failure.
  EXPECT_FALSE(db_.run("INSERT INTO versions(path) VALUES('b'); BOGUS; INSERT INTO versions(path) "
                       "VALUES('c');")
                   .ok());
  // The result "ab" shows that the b inserted before BOGUS stays, as run does not undo earlier
  // statements, and that c was never reached.
  auto rows = db_.query("SELECT group_concat(path, '') p FROM versions");
  EXPECT_EQ(rows[0]["p"], "ab");
}

TEST_F(DbQueryTest, LastIdFollowsThisConnectionsInserts) {
  EXPECT_EQ(db_.last_id(), 0);
  db_.exec("INSERT INTO versions(path) VALUES('a');");
  db_.exec("INSERT INTO versions(path) VALUES('b');");
  auto rows = db_.query("SELECT id FROM versions WHERE path='b'");
  EXPECT_EQ(std::to_string(db_.last_id()), rows[0]["id"]);
  int64_t before = db_.last_id();
  db_.exec("INSERT INTO nowhere VALUES(1);");
  EXPECT_EQ(db_.last_id(), before);

  // SQLite keeps the last insert id per connection, so a new handle on the same file starts at 0
  // although the table has rows.
  Db other(dir_ / "index.sqlite");
  EXPECT_EQ(other.last_id(), 0);
}

TEST_F(DbQueryTest, UncommittedTransactionRollsBack) {
  {
    WriteTxn txn(db_);
    ASSERT_TRUE(txn.ok());
    db_.exec("INSERT INTO versions(path) VALUES('lost');");
  }
  EXPECT_EQ(count(db_, "versions"), "0");
  {
    WriteTxn txn(db_);
    db_.exec("INSERT INTO versions(path) VALUES('kept');");
    EXPECT_OK(txn.commit());
    // The first commit ended the transaction, so a second one has nothing to commit and reports
    // failure.
    EXPECT_FALSE(txn.commit().ok());
  }
  EXPECT_EQ(sql(dir_ / "index.sqlite", "SELECT path FROM versions")[0][0], "kept");
}

TEST_F(DbQueryTest, NestedTransactionLeavesOuterAlone) {
  WriteTxn outer(db_);
  ASSERT_TRUE(outer.ok());
  db_.exec("INSERT INTO versions(path) VALUES('outer');");
  {
    // SQLite refuses a BEGIN inside a transaction, so inner never owns one. Its destructor must
    // then not roll back, or the outer row would be lost before outer commits.
    WriteTxn inner(db_);
    EXPECT_FALSE(inner.ok());
    EXPECT_FALSE(inner.commit().ok());
  }
  EXPECT_OK(outer.commit());
  EXPECT_EQ(count(db_, "versions"), "1");
}

TEST_F(DbQueryTest, FailedCommitRollsBackOnDestruction) {
  // SQLite ignores a change of foreign_keys inside a transaction, so it is switched on before
  // WriteTxn begins.
  ASSERT_TRUE(
      db_.run("PRAGMA foreign_keys=ON; CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE c(pid "
              "INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);")
          .ok());
  {
    WriteTxn txn(db_);
    db_.exec("INSERT INTO versions(path) VALUES('x');");
    ASSERT_TRUE(db_.run("INSERT INTO c VALUES(99);").ok());  // checked only at commit
    // Row 99 has no parent in p, so COMMIT fails and SQLite keeps the transaction open. ok() still
    // tells only that the transaction began; the rollback is left to the destructor.
    EXPECT_FALSE(txn.commit().ok());
    EXPECT_TRUE(txn.ok());
  }
  EXPECT_EQ(count(db_, "versions"), "0");
  EXPECT_EQ(count(db_, "c"), "0");
  EXPECT_TRUE(db_.run("INSERT INTO versions(path) VALUES('after');").ok())
      << "no transaction left open";
}

// A writer that finds the database locked by another connection waits for it instead of failing.
TEST_F(DbQueryTest, WaitsForAnotherConnectionsLock) {
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    sqlite3* c = nullptr;
    sqlite3_open((dir_ / "index.sqlite").c_str(), &c);
    sqlite3_exec(c, "BEGIN IMMEDIATE; INSERT INTO versions(path) VALUES('first');", nullptr,
                 nullptr, nullptr);
    // The flag is set only once the lock is held, so the insert below meets it. The holder then
    // sleeps 500 ms before its commit, and the insert must wait that out.
    locked = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sqlite3_exec(c, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(c);
  });
  while (!locked) std::this_thread::yield();
  EXPECT_TRUE(db_.run("INSERT INTO versions(path) VALUES('second');").ok());
  {
    WriteTxn txn(db_);
    EXPECT_TRUE(txn.ok());
  }
  holder.join();
  EXPECT_EQ(count(db_, "versions"), "2");
}

TEST_F(DbQueryTest, CollectStatsCountsRows) {
  using Stats = std::map<std::string, int64_t>;
  EXPECT_EQ(kestrold::collect_stats(db_), (Stats{{"blobs", 0}, {"versions", 0}}));

  kestrold::Store store(dir_ / "spool");
  kestrold::ingest_bytes(db_, store, "a", "same", "manual");
  EXPECT_EQ(kestrold::collect_stats(db_), (Stats{{"blobs", 1}, {"versions", 1}}));
  // The same content under a second path adds a version but no blob, giving 1 and 2.
  kestrold::ingest_bytes(db_, store, "b", "same", "manual");
  db_.exec("CREATE TABLE roots(id INTEGER PRIMARY KEY,path TEXT UNIQUE,mode TEXT);");
  db_.exec("INSERT INTO roots(path,mode) VALUES('/r','watch');");
  EXPECT_EQ(kestrold::collect_stats(db_), (Stats{{"blobs", 1}, {"versions", 2}}));

  db_.exec("DROP TABLE blobs;");
  // A table that cannot be counted is left out of the map instead of being reported as 0.
  EXPECT_EQ(kestrold::collect_stats(db_), (Stats{{"versions", 2}}));
}

// What a batch may take for granted about a content is only what the blobs row says in full: a
// row without its size, or none, is looked at again when the rows are written.
TEST_F(DbQueryTest, WholeBlobRowsAreThoseWithTheirSize) {
  db_.exec("INSERT INTO blobs(digest,size) VALUES('whole',3),('empty',0),('unsized',NULL);");
  const std::string whole = "whole", empty = "empty", unsized = "unsized", missing = "missing";
  std::vector<bool> found;
  // Answers follow the order of the request, not of the insert. A size of 0 counts as known, while
  // a NULL size and a missing row both give false.
  ASSERT_OK(kestrold::db_whole_blob_rows(db_, {&whole, &unsized, &missing, &empty}, found));
  EXPECT_EQ(found, (std::vector<bool>{true, false, false, true}));
  // An empty request must clear the four answers left in found by the previous call.
  ASSERT_OK(kestrold::db_whole_blob_rows(db_, {}, found));
  EXPECT_TRUE(found.empty());
}
