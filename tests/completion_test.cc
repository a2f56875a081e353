// Tests of the shell completion files under completions/: the bash file, sourced by bash, offers
// exactly the program's command words in its order as the first argument and paths of the right
// kind where a command takes one; the zsh file names the same words in the same order and parses.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

using namespace kestrold;
using namespace kestrold::testing;

namespace {

std::string bash_file() { return source_dir() + "/completions/kestrold.bash"; }
std::string zsh_file() { return source_dir() + "/completions/_kestrold"; }

// Sources the file given first, completes the command line given after it as bash hands it to a
// completion function (COMP_WORDS, the last word being completed) and prints every reply on a
// line of its own.
constexpr const char* kCompleteInBash = R"(source "$1" || exit 1
shift
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
_kestrold kestrold "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
for reply in "${COMPREPLY[@]}"; do printf '%s\n' "$reply"; done)";

RunOptions shell_options(const std::string& cwd) {
  RunOptions opt;
  opt.home_set = false;
  opt.cwd = cwd;
  // A non-interactive bash would source these first.
  opt.unset = {"BASH_ENV", "ENV"};
  return opt;
}

// What the bash file offers for `kestrold <words...>` in cwd.
std::vector<std::string> bash_replies(const std::string& bash,
                                      const std::vector<std::string>& words,
                                      const std::string& cwd) {
  std::vector<std::string> args = {"-c", kCompleteInBash, "bash", bash_file(), "kestrold"};
  args.insert(args.end(), words.begin(), words.end());
  RunResult r = run_program(bash, args, shell_options(cwd));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  return lines_of(r.out);
}

TEST(Completion, BashOffersTheCommandWordsInTheProgramsOrder) {
  const std::string bash = find_on_path("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not on PATH";
  TempDir dir;
  const std::vector<std::string> words = cli_command_words();
  ASSERT_FALSE(words.empty());
  // What is typed narrows the list to the words that start with it, in the same order; words
  // are matched exactly, as the program matches them.
  for (const std::string typed : {"", "s", "st", "re", "w", "Stats", "statsx"}) {
    std::vector<std::string> want;
    for (const std::string& w : words)
      if (w.rfind(typed, 0) == 0) want.push_back(w);
    EXPECT_EQ(bash_replies(bash, {typed}, dir.path()), want) << "kestrold " << typed << "<TAB>";
  }
}

TEST(Completion, BashFileRegistersItsFunctionForKestrold) {
  const std::string bash = find_on_path("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not on PATH";
  TempDir dir;
  RunResult r =
      run_program(bash, {"-c", R"(source "$1" && complete -p kestrold)", "bash", bash_file()},
                  shell_options(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "complete -F _kestrold kestrold\n");
}

struct PathCase {
  const char* name;
  std::vector<std::string> words;  // after `kestrold`, the last one being completed
  std::vector<std::string> want;   // in any order
};

const std::string kDigest(64, 'a');

// In a directory holding the files `file.txt` and `x:y.txt` and the directories `sub` and
// `with space`.
const PathCase kPathCases[] = {
    {"AddTakesADirectory", {"add", ""}, {"sub", "with space"}},
    {"RemoveTakesADirectory", {"remove", ""}, {"sub", "with space"}},
    {"LsTakesADirectoryThenAMoment", {"ls", ""}, {"sub", "with space"}},
    {"ScansTakesADirectory", {"scans", "w"}, {"with space"}},
    {"CheckoutTakesADirectory", {"checkout", ""}, {"sub", "with space"}},
    {"CheckoutsMomentIsNoPath", {"checkout", "sub", ""}, {}},
    {"CheckoutsDestinationIsADirectory", {"checkout", "sub", "7d", ""}, {"sub", "with space"}},
    // bash splits a word at ':', so a moment with minutes comes in three words.
    {"CheckoutsDestinationAfterAMomentWithMinutes",
     {"checkout", "sub", "2026-12-20T11", ":", "42", ""},
     {"sub", "with space"}},
    {"IngestTakesAFile", {"ingest", ""}, {"file.txt", "sub", "with space", "x:y.txt"}},
    {"SnapshotTakesAFile", {"snapshot", "f"}, {"file.txt"}},
    // bash replaces only what follows the ':', so a reply holds only that.
    {"APathWithAColonIsCompletedPastIt", {"ingest", "x", ":", ""}, {"y.txt"}},
    {"HistoryTakesAFile", {"history", ""}, {"file.txt", "sub", "with space", "x:y.txt"}},
    {"RestoresDigestIsNoPath", {"restore", ""}, {}},
    {"RestoresDestinationIsAFile",
     {"restore", kDigest, ""},
     {"file.txt", "sub", "with space", "x:y.txt"}},
    {"FindsPatternIsNoPath", {"find", ""}, {}},
    {"FindsDirectoryIsADirectory", {"find", "*.txt", ""}, {"sub", "with space"}},
    {"GrepsTextIsNoPath", {"grep", "w"}, {}},
    {"GrepsDirectoryIsADirectory", {"grep", "milk", "w"}, {"with space"}},
    {"LogTakesAFile", {"log", ""}, {"file.txt", "sub", "with space", "x:y.txt"}},
    {"MountTakesADirectory", {"mount", ""}, {"sub", "with space"}},
    {"VerifyTakesRemote", {"verify", ""}, {"remote"}},
    {"VerifyTakesNothingAfterRemote", {"verify", "remote", ""}, {}},
    {"StatsTakesNothing", {"stats", ""}, {}},
    {"AddTakesNothingAfterItsDirectory", {"add", "sub", ""}, {}},
    {"AnUnknownWordTakesNothing", {"Add", ""}, {}},
};

class BashPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(BashPaths, OfferWhatTheCommandTakes) {
  const std::string bash = find_on_path("bash");
  if (bash.empty()) GTEST_SKIP() << "bash is not on PATH";
  TempDir dir;
  write_file(dir / "file.txt", "x");
  write_file(dir / "x:y.txt", "x");
  write_file(dir / "sub/inner.txt", "x");
  write_file(dir / "with space/inner.txt", "x");
  std::vector<std::string> got = bash_replies(bash, GetParam().words, dir.path());
  std::vector<std::string> want = GetParam().want;
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

INSTANTIATE_TEST_SUITE_P(Completion, BashPaths, ::testing::ValuesIn(kPathCases),
                         [](const ::testing::TestParamInfo<PathCase>& info) {
                           return std::string(info.param.name);
                         });

// The words of the `commands=( 'word:description' ... )` list of the zsh file, in order.
std::vector<std::string> zsh_command_words(const std::string& text) {
  std::vector<std::string> words;
  bool in_list = false;
  for (const std::string& line : lines_of(text)) {
    std::string s = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (s == "commands=(") {
      in_list = true;
    } else if (in_list && s == ")") {
      break;
    } else if (in_list && s.size() > 1 && s[0] == '\'') {
      words.push_back(s.substr(1, s.find(':') - 1));
    }
  }
  return words;
}

TEST(Completion, ZshFileNamesTheCommandWordsInTheProgramsOrder) {
  const std::string text = read_file(zsh_file());
  ASSERT_FALSE(text.empty()) << zsh_file();
  EXPECT_EQ(text.rfind("#compdef kestrold\n", 0), 0u) << zsh_file();
  EXPECT_EQ(zsh_command_words(text), cli_command_words()) << zsh_file();
}

TEST(Completion, ZshFileParses) {
  const std::string zsh = find_on_path("zsh");
  if (zsh.empty()) GTEST_SKIP() << "zsh is not on PATH (package zsh)";
  TempDir dir;
  RunResult r = run_program(zsh, {"-f", "-n", zsh_file()}, shell_options(dir.path()));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
