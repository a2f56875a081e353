// The progress line of add: drawn on standard error when it is a terminal, absent otherwise.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "test_util.h"

namespace kestrold::testing {
namespace {

// Runs the binary with stdin, stdout and stderr on a new pseudo-terminal; returns what the
// terminal showed and the exit status.
std::pair<std::string, int> run_on_terminal(const std::string& home,
                                            const std::vector<std::string>& args) {
  std::string bin = kestrold_bin();
  std::vector<std::string> copy = args;
  std::vector<char*> argv{bin.data()};
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::setenv("KESTROLD_HOME", home.c_str(), 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  std::string shown = read_until_closed(master, std::chrono::seconds(60));
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {shown, WIFEXITED(st) ? WEXITSTATUS(st) : -1};
}

class ProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 50; ++i)
      write_file(tree / ("d/f" + std::to_string(i)),
                 std::string(100, 'a' + i % 26) + std::to_string(i));
  }
  TempDir home, tree;
};

TEST_F(ProgressTest, DrawnInPlaceOnATerminal) {
  auto [shown, status] = run_on_terminal(home.path(), {"add", tree.path()});
  EXPECT_EQ(status, 0);
  // Drawn with a carriage return and erased before the command's own line.
  EXPECT_NE(shown.find("\r\033[Krecording " + tree.path() + ": "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" files, "), std::string::npos);
  EXPECT_NE(shown.find("\r\033[Kadded " + tree.path()), std::string::npos) << shown;
}

TEST_F(ProgressTest, AbsentWhenPiped) {
  RunResult r = run(home.path(), {"add", tree.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "added " + tree.path() + "\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace kestrold::testing
