// Tests of the manual page doc/kestrold.1: it documents exactly the command words the program
// answers to, and groff renders it without a warning.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

using namespace kestrold;
using namespace kestrold::testing;

namespace {

std::string man_page_path() { return source_dir() + "/doc/kestrold.1"; }

// The first word of the tag of every entry (.TP, then the tag line) in the COMMANDS section: the
// commands the page documents.
std::set<std::string> documented_commands(const std::string& page) {
  std::set<std::string> words;
  std::istringstream in(page);
  std::string line;
  bool in_commands = false, tag_next = false;
  while (std::getline(in, line)) {
    if (line.rfind(".SH", 0) == 0) {
      in_commands = line == ".SH COMMANDS";
      continue;
    }
    if (!in_commands) continue;
    if (tag_next) {
      tag_next = false;
      // A tag is either a font macro with its arguments (.B stats, .BI add " dir") or plain text.
      std::istringstream tag(line);
      std::string word;
      tag >> word;
      if (!word.empty() && word.front() == '.') tag >> word;
      if (!word.empty() && word.front() == '"') word.erase(0, 1);
      if (!word.empty() && word.back() == '"') word.pop_back();
      if (!word.empty()) words.insert(word);
    }
    tag_next = line == ".TP";
  }
  return words;
}

TEST(ManPage, DocumentsEveryCommandWordAndNoOther) {
  std::string page = read_file(man_page_path());
  ASSERT_FALSE(page.empty()) << man_page_path();
  std::set<std::string> documented = documented_commands(page);
  std::vector<std::string> words = cli_command_words();
  ASSERT_FALSE(words.empty());
  for (const std::string& word : words)
    EXPECT_TRUE(documented.count(word))
        << "the command `" << word << "` has no entry under COMMANDS in " << man_page_path();
  std::set<std::string> known(words.begin(), words.end());
  for (const std::string& word : documented)
    EXPECT_TRUE(known.count(word)) << man_page_path() << " documents `" << word
                                   << "`, which is not a command word of the program";
}

TEST(ManPage, RendersWithoutWarnings) {
  std::string groff = find_on_path("groff");
  if (groff.empty()) GTEST_SKIP() << "groff is not on PATH (package groff-base)";
  RunOptions opt;
  opt.home_set = false;
  RunResult r = run_program(groff, {"-man", "-ww", "-z", man_page_path()}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
