// Inputs on which a fuzz target of fuzz/ once failed, fed to the same function with the same
// check, so that a fix stays fixed without running the fuzzer.
#include <gtest/gtest.h>

#include <string>

#include "kestrold.h"
#include "test_util.h"

using kestrold::Db;
using kestrold::db_safe_string;
using kestrold::testing::TempDir;
using namespace std::string_literals;

namespace {

// fuzz_safe_string's check: stored through the quoting and selected back, a text comes back as
// it was; one holding a zero byte, where the statement text ends, stores nothing at all.
void expect_round_trip(const std::string& s) {
  TempDir dir;
  Db db(dir / "index.sqlite");
  db.exec("CREATE TABLE t(v TEXT);");
  db.exec("INSERT INTO t VALUES('" + db_safe_string(s) + "')");
  const bool stored = db.last_id() != 0;
  auto rows = db.query("SELECT v FROM t;");
  if (s.find('\0') != std::string::npos) {
    EXPECT_FALSE(stored);
    EXPECT_TRUE(rows.empty());
    return;
  }
  EXPECT_TRUE(stored) << "the quoted text does not make a valid statement";
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"], s);
}

// A zero byte ends the statement text before the closing quote: the statement must fail rather
// than store a shortened or different value.
TEST(FuzzRegressions, SafeStringZeroByte) { expect_round_trip(std::string(1, '\0')); }

TEST(FuzzRegressions, SafeStringZeroByteInsideText) {
  expect_round_trip("/home/u/it's\0 ''quoted''.txt"s);
}

TEST(FuzzRegressions, SafeStringQuotesAndBackslashes) {
  expect_round_trip("it's '' \\' ; DROP TABLE t; --");
}

}  // namespace
