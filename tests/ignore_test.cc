// Tests of the ignore checks: literal substrings, shell wildcards over the whole text, and the
// combination of both that should_ignore_glob applies pattern by pattern.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrold.h"

namespace kestrold {
namespace {

// Tables of named rows drive three parameterized suites, and each row runs as a test of its own. A
// row holds the input and the expected verdict, so a new case needs a new row and no new test
// body. The two suites that take a pattern list share one row type but keep separate tables,
// because the same pattern can give different verdicts: "*.tmp" is plain text to one check, while
// "*.o" is a wildcard to the other.
struct ListCase {
  // Becomes the last part of the test's name, so it must be unique within its table and use only
  // ASCII letters and digits.
  const char* name;
  std::string path;
  std::vector<std::string> patterns;
  bool want;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ListCase; without it a failure would dump the struct's raw bytes.
void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ShouldIgnore : public ::testing::TestWithParam<ListCase> {};

TEST_P(ShouldIgnore, MatchesSubstrings) {
  const ListCase& c = GetParam();
  EXPECT_EQ(should_ignore(c.path, c.patterns), c.want) << c.path;
}

// One matching pattern is enough: with {"x", "app"}, "x" is not in "src/app.tmp" but "app" is
// found at offset 4. An empty pattern is a substring of every path, even an empty one, whereas an
// empty list matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShouldIgnore,
    ::testing::Values(ListCase{"Suffix", "src/app.tmp", {".tmp"}, true},
                      ListCase{"CaseSensitive", "src/app.tmp", {".TMP"}, false},
                      ListCase{"EmptyPatternAnyPath", "src/app.tmp", {""}, true},
                      ListCase{"EmptyPatternEmptyPath", "", {""}, true},
                      ListCase{"EmptyPath", "", {"a"}, false},
                      ListCase{"NoPatterns", "src/app.tmp", {}, false},
                      ListCase{"NoPatternsEmptyPath", "", {}, false},
                      ListCase{"LaterPatternMatches", "src/app.tmp", {"x", "app"}, true},
                      // A wildcard is only a literal here.
                      ListCase{"StarIsLiteral", "src/app.tmp", {"*.tmp"}, false},
                      ListCase{"StarLiteralPresent", "src/*.tmp", {"*.tmp"}, true},
                      ListCase{"LongerThanPath", "a", {"ab"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows are filled by position with the pattern before the text, the reverse of ListCase; swapping
// the two strings would still compile.
struct GlobCase {
  const char* name;
  std::string pattern;
  std::string text;
  bool want;
};

void PrintTo(const GlobCase& c, std::ostream* os) { *os << c.name; }

class MatchGlob : public ::testing::TestWithParam<GlobCase> {};

TEST_P(MatchGlob, MatchesWholeText) {
  const GlobCase& c = GetParam();
  EXPECT_EQ(match_glob(c.pattern, c.text), c.want) << c.pattern << " vs " << c.text;
}

// In "a\\*b" the compiler leaves one backslash, so the matcher sees a\*b.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchGlob,
    ::testing::Values(GlobCase{"StarCrossesSlash", "*.log", "logs/today.log", true},
                      GlobCase{"LeadingDotNotSpecial", "*.log", ".log", true},
                      GlobCase{"QuestionCrossesSlash", "a?c", "a/c", true},
                      GlobCase{"WholeTextMustMatch", "*.log", "x.log.1", false},
                      GlobCase{"PrefixOnlyIsNoMatch", "logs", "logs/today.log", false},
                      GlobCase{"CaseSensitive", "*.LOG", "a.log", false},
                      GlobCase{"BracketSet", "file[0-9].txt", "file7.txt", true},
                      GlobCase{"BracketSetMiss", "file[0-9].txt", "filex.txt", false},
                      GlobCase{"BracketNegation", "file[!0-9].txt", "filex.txt", true},
                      GlobCase{"BackslashEscapesStar", "a\\*b", "a*b", true},
                      GlobCase{"BackslashEscapedStarIsLiteral", "a\\*b", "axb", false},
                      GlobCase{"EmptyPatternEmptyText", "", "", true},
                      GlobCase{"EmptyPatternText", "", "a", false},
                      GlobCase{"StarMatchesEmpty", "*", "", true},
                      // An unterminated bracket is an error or a literal, never a wildcard.
                      GlobCase{"UnterminatedBracket", "[a", "a", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A separate fixture keeps the rows of ShouldIgnore, some with opposite verdicts, from running
// against this check.
class ShouldIgnoreGlob : public ::testing::TestWithParam<ListCase> {};

TEST_P(ShouldIgnoreGlob, MatchesWildcardOrSubstring) {
  const ListCase& c = GetParam();
  EXPECT_EQ(should_ignore_glob(c.path, c.patterns), c.want) << c.path;
}

// "b*d" fails both ways: as a wildcard the whole path would have to end in d, and as text it does
// not occur. "[1]" as a wildcard matches only the text "1", so "x[1]y" passes through the
// substring check.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShouldIgnoreGlob,
    ::testing::Values(ListCase{"WildcardWholePath", "build/out.o", {"*.o"}, true},
                      ListCase{"Substring", "build/out.o", {"build"}, true},
                      ListCase{"WildcardNeverOnPart", "build/out.o", {"b*d"}, false},
                      ListCase{"EmptyPattern", "build/out.o", {""}, true},
                      ListCase{"EmptyPatternEmptyPath", "", {""}, true},
                      ListCase{"NoPatterns", "build/out.o", {}, false},
                      ListCase{"CaseSensitive", "build/out.o", {"*.O", "BUILD"}, false},
                      ListCase{"SecondPatternMatches", "build/out.o", {"*.c", "out"}, true},
                      ListCase{"QuestionWholePath", "a/b", {"a?b"}, true},
                      ListCase{"BracketLiteralSubstring", "x[1]y", {"[1]"}, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrold
