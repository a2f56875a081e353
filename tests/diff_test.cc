// Tests of the whole-content comparison text: diff_unified on raw contents, and diff_files on
// blobs of a store, missing and malformed digests included.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

using testing::TempDir;
using testing::write_file;

using namespace std::string_literals;

struct DiffCase {
  const char* name;
  std::string old_content, new_content, want;
};

void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class DiffUnified : public ::testing::TestWithParam<DiffCase> {};

TEST_P(DiffUnified, GivesExactText) {
  const DiffCase& c = GetParam();
  EXPECT_EQ(diff_unified(c.old_content, c.new_content), c.want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiffUnified,
    ::testing::Values(
        DiffCase{"Equal", "same\n", "same\n", ""}, DiffCase{"BothEmpty", "", "", ""},
        DiffCase{"OneByte", "hi", "ho", "--- a\n+++ b\n-hi\n+ho\n"},
        // Only the first line of each content carries a marker.
        DiffCase{"SeveralLines", "x\ny\n", "x\n", "--- a\n+++ b\n-x\ny\n\n+x\n\n"},
        DiffCase{"OldEmpty", "", "new", "--- a\n+++ b\n-\n+new\n"},
        DiffCase{"NewEmpty", "old", "", "--- a\n+++ b\n-old\n+\n"},
        DiffCase{"PrefixIsNotEqual", "ab", "abc", "--- a\n+++ b\n-ab\n+abc\n"},
        DiffCase{"ZeroBytesCopied", "a\0b"s, "a\0c"s, "--- a\n+++ b\n-a\0b\n+a\0c\n"s},
        // Equal up to a zero byte is still different.
        DiffCase{"DiffersAfterZero", "a\0b"s, "a\0"s, "--- a\n+++ b\n-a\0b\n+a\0\n"s}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DiffUnified, CopiesLargeContentsWhole) {
  std::string old_content(3 << 20, 'o'), new_content(5 << 20, 'n');
  old_content[12345] = '\0';
  std::string out = diff_unified(old_content, new_content);
  EXPECT_EQ(out, "--- a\n+++ b\n-" + old_content + "\n+" + new_content + "\n");
}

class DiffFiles : public ::testing::Test {
 protected:
  std::string put(const std::string& content) {
    std::string d = sha256_hex(content);
    store.put(d, content);
    return d;
  }
  TempDir dir;
  Store store{dir / "data/spool"};
};

TEST_F(DiffFiles, ComparesStoredBlobsInOrder) {
  std::string a = put("hi"), b = put("ho");
  EXPECT_EQ(diff_files(store, a, b), "--- a\n+++ b\n-hi\n+ho\n");
  EXPECT_EQ(diff_files(store, b, a), "--- a\n+++ b\n-ho\n+hi\n");
  EXPECT_EQ(diff_files(store, a, a), "");
}

TEST_F(DiffFiles, MissingBlobReadsAsEmpty) {
  std::string a = put("content\n");
  std::string missing = sha256_hex("never stored");
  EXPECT_EQ(diff_files(store, a, missing), "--- a\n+++ b\n-content\n\n+\n");
  EXPECT_EQ(diff_files(store, missing, a), "--- a\n+++ b\n-\n+content\n\n");
  EXPECT_EQ(diff_files(store, missing, sha256_hex("other")), "");
}

TEST_F(DiffFiles, EmptyBlobEqualsMissingBlob) {
  std::string empty = put("");
  EXPECT_EQ(diff_files(store, empty, sha256_hex("never stored")), "");
}

TEST_F(DiffFiles, NonDigestNamesNothingEvenWhereAFileLies) {
  std::string a = put("a");
  // "../x" would lead out of the store to dir/x, beside data/; an upper-case name is not a digest
  // either.
  write_file(dir / "x", "outside");
  std::string upper = a;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write_file(store.path_for(upper), "shadow");
  for (const std::string& bad : {"../x"s, upper, a + "\n", a.substr(0, 63), ""s}) {
    EXPECT_EQ(diff_files(store, bad, a), "--- a\n+++ b\n-\n+a\n") << bad;
  }
}

}  // namespace
}  // namespace kestrold
