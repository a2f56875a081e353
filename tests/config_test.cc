// Tests of the configuration: the defaults, how the home directory is settled, the first-run
// template and the line-by-line reading of config.toml.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kestrold::Config;
using kestrold::default_config;
using kestrold::load_config;
using namespace kestrold::testing;

namespace {

const std::string kTemplate =
    "[server]\nhost = \"127.0.0.1\"\nport = 9922\n"
    "\n[retention]\nkeep_days = 5\n"
    "\n[remote]\nurl = \"\"\nusername = \"\"\nbase_path = \"/versioned/\"\n"
    "\n[limits]\nmax_file_bytes = 10485760\n";

// Restores KESTROLD_HOME, set or unset, when the test is done with it.
class EnvGuard {
 public:
  EnvGuard() {
    if (const char* v = std::getenv("KESTROLD_HOME")) saved_ = v;
  }
  ~EnvGuard() {
    if (saved_)
      ::setenv("KESTROLD_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("KESTROLD_HOME");
  }

 private:
  std::optional<std::string> saved_;
};

// Compares the settings, not the paths, which depend on the home.
void expect_settings(const Config& got, const Config& want) {
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.max_file_bytes, want.max_file_bytes);
  EXPECT_EQ(got.remote_url, want.remote_url);
  EXPECT_EQ(got.remote_username, want.remote_username);
  EXPECT_EQ(got.remote_base_path, want.remote_base_path);
  EXPECT_EQ(got.verify_tls, want.verify_tls);
  EXPECT_EQ(got.keep_days, want.keep_days);
}

void expect_paths(const Config& c, const std::string& home) {
  EXPECT_EQ(c.home, home);
  EXPECT_EQ(c.config_dir, home + "/config");
  EXPECT_EQ(c.data_dir, home + "/data");
  EXPECT_EQ(c.spool_dir, home + "/data/spool");
  EXPECT_EQ(c.index_path, home + "/data/index.sqlite");
  EXPECT_EQ(c.config_path, home + "/config/config.toml");
}

// Runs fn in a child process whose file-system root is dir, so that a home derived from an empty
// or unset KESTROLD_HOME lands inside dir. Returns the child's exit status; 77 when chroot is not
// permitted.
int in_chroot(const std::string& dir, const std::function<int()>& fn) {
  return in_child(0, [&] {
    if (::chroot(dir.c_str()) != 0 || ::chdir("/") != 0) return 77;
    return fn();
  });
}

}  // namespace

TEST(ConfigDefaults, MatchTheDocumentedValues) {
  Config c = default_config();
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 9922);
  EXPECT_EQ(c.max_file_bytes, 10485760u);
  EXPECT_EQ(c.remote_url, "");
  EXPECT_EQ(c.remote_username, "");
  EXPECT_EQ(c.remote_base_path, "/versioned/");
  EXPECT_TRUE(c.verify_tls);
  EXPECT_EQ(c.keep_days, 5);
  for (const std::string* p :
       {&c.home, &c.config_dir, &c.data_dir, &c.spool_dir, &c.index_path, &c.config_path})
    EXPECT_EQ(*p, "");
}

TEST(ConfigFirstRun, CreatesTreeAndWritesTemplateBytes) {
  TempDir dir;
  std::string home = dir / "home";
  Config c = load_config(home);
  expect_paths(c, home);
  expect_settings(c, default_config());
  EXPECT_TRUE(fs::is_directory(home + "/config"));
  EXPECT_TRUE(fs::is_directory(home + "/data/spool"));
  EXPECT_EQ(read_file(home + "/config/config.toml"), kTemplate);

  // Read back on the next run, the template gives exactly the defaults and stays as it was.
  Config again = load_config(home);
  expect_settings(again, default_config());
  EXPECT_EQ(read_file(home + "/config/config.toml"), kTemplate);
}

TEST(ConfigFirstRun, PathsArePlainConcatenation) {
  TempDir dir;
  std::string home = dir.path() + "/h/";
  Config c = load_config(home);
  EXPECT_EQ(c.config_dir, home + "/config");
  EXPECT_EQ(c.spool_dir, home + "/data/spool");
  EXPECT_EQ(c.config_path, home + "/config/config.toml");
  EXPECT_EQ(read_file(dir.path() + "/h/config/config.toml"), kTemplate);
}

struct FileCase {
  const char* name;
  std::string text;
  std::function<void(Config&)> want;  // applied to the defaults
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(ConfigFileTest, ReadsSettings) {
  const FileCase& tc = GetParam();
  TempDir home;
  write_file(home / "config/config.toml", tc.text);
  Config got = load_config(home.path());
  Config want = default_config();
  tc.want(want);
  expect_settings(got, want);
  expect_paths(got, home.path());
  EXPECT_EQ(read_file(home / "config/config.toml"), tc.text) << "an existing file is only read";
}

auto same = [](Config&) {};

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigFileTest,
    ::testing::Values(
        FileCase{"Template", kTemplate, same}, FileCase{"Empty", "", same},
        FileCase{"AllKeys",
                 "[server]\nhost = \"0.0.0.0\"\nport = 8080\nverify_tls = true\n[retention]\n"
                 "keep_days = 30\n[remote]\nurl = \"sftp://h\"\nusername = \"me\"\nbase_path = "
                 "\"/b/\"\n[limits]\nmax_file_bytes = 42\n",
                 [](Config& c) {
                   c.host = "0.0.0.0";
                   c.port = 8080;
                   c.keep_days = 30;
                   c.remote_url = "sftp://h";
                   c.remote_username = "me";
                   c.remote_base_path = "/b/";
                   c.max_file_bytes = 42;
                 }},
        FileCase{"CrLfLineEnds",
                 "[server]\r\nhost = \"h\"\r\nport = 81\r\nverify_tls = true\r\n[limits]\r\n"
                 "max_file_bytes = 7\r\n",
                 [](Config& c) {
                   c.host = "h";
                   c.port = 81;
                   c.max_file_bytes = 7;
                 }},
        FileCase{"LastLineWithoutLineFeed", "[server]\nport = 7", [](Config& c) { c.port = 7; }},
        FileCase{"HostUnquoted", "[server]\nhost = 10.0.0.1\n",
                 [](Config& c) { c.host = "10.0.0.1"; }},
        FileCase{"HostQuoted", "[server]\nhost = \"10.0.0.1\"\n",
                 [](Config& c) { c.host = "10.0.0.1"; }},
        FileCase{"QuotedHostWithRemarkKeepsEverything", "[server]\nhost = \"a\" # b\n",
                 [](Config& c) { c.host = "\"a\" # b"; }},
        FileCase{"SingleQuotesStay", "[server]\nhost = 'a'\n", [](Config& c) { c.host = "'a'"; }},
        FileCase{"OnePairRemovedNoEscapes", "[remote]\nurl = \"\"x\\\"\"\n",
                 [](Config& c) { c.remote_url = "\"x\\\""; }},
        FileCase{"LoneDoubleQuote", "[remote]\nurl = \"\n", [](Config& c) { c.remote_url = "\""; }},
        FileCase{"EmptyQuotedValue", "[remote]\nbase_path = \"\"\n",
                 [](Config& c) { c.remote_base_path = ""; }},
        FileCase{"EmptyValue", "[remote]\nbase_path =\n",
                 [](Config& c) { c.remote_base_path = ""; }},
        FileCase{"LaterEqualsSignsBelongToValue", "[remote]\nurl = a=b = c\n",
                 [](Config& c) { c.remote_url = "a=b = c"; }},
        FileCase{"TabsAndBlanksTrimmed", "\t[server]  \n\thost\t=\t h \t\n",
                 [](Config& c) { c.host = "h"; }},
        FileCase{"VerticalTabIsNotTrimmed", "[server]\nhost = \va\v\n",
                 [](Config& c) { c.host = "\va\v"; }},
        FileCase{"VerifyTlsQuotedIsFalse", "[server]\nverify_tls = \"true\"\n",
                 [](Config& c) { c.verify_tls = false; }},
        FileCase{"VerifyTlsCapitalisedIsFalse", "[server]\nverify_tls = True\n",
                 [](Config& c) { c.verify_tls = false; }},
        FileCase{"VerifyTlsFalse", "[server]\nverify_tls = false\n",
                 [](Config& c) { c.verify_tls = false; }},
        FileCase{"VerifyTlsOutsideServerIgnored", "[remote]\nverify_tls = false\n", same},
        FileCase{"NumberWithTrailingText",
                 "[server]\nport = 80abc\n[retention]\nkeep_days = 5 days\n",
                 [](Config& c) {
                   c.port = 80;
                   c.keep_days = 5;
                 }},
        FileCase{"HexPrefixReadsLeadingZero", "[retention]\nkeep_days = 0x10\n",
                 [](Config& c) { c.keep_days = 0; }},
        FileCase{"SignsAccepted", "[server]\nport = +81\n[retention]\nkeep_days = -3\n",
                 [](Config& c) {
                   c.port = 81;
                   c.keep_days = -3;
                 }},
        FileCase{"Int32Bounds",
                 "[server]\nport = 2147483647\n[retention]\nkeep_days = -2147483648\n",
                 [](Config& c) {
                   c.port = INT32_MAX;
                   c.keep_days = INT32_MIN;
                 }},
        FileCase{"UnsignedMinusOneWraps", "[limits]\nmax_file_bytes = -1\n",
                 [](Config& c) { c.max_file_bytes = UINT64_MAX; }},
        FileCase{"UnsignedMaximum", "[limits]\nmax_file_bytes = 18446744073709551615\n",
                 [](Config& c) { c.max_file_bytes = UINT64_MAX; }},
        FileCase{"UnsignedZero", "[limits]\nmax_file_bytes = 0\n",
                 [](Config& c) { c.max_file_bytes = 0; }},
        FileCase{"KeyBeforeFirstHeaderIgnored", "host = x\nport = 1\n[server]\n", same},
        FileCase{"SectionNamesAreCaseSensitive",
                 "[Server]\nhost = x\n[LIMITS]\nmax_file_bytes = 1\n", same},
        FileCase{"KeysAreCaseSensitive", "[server]\nHost = x\nPORT = 1\n", same},
        FileCase{"TableKeyUnderOtherSection",
                 "[remote]\nhost = x\nport = nope\n[server]\nurl = y\n", same},
        FileCase{"UnknownKeysAndSectionsIgnored",
                 "[server]\nhome = /x\nspool_dir = /y\n[other]\nport = abc\n", same},
        FileCase{"LaterLineWins", "[server]\nport = 1\nport = 2\n[server]\nport = 3\n",
                 [](Config& c) { c.port = 3; }},
        FileCase{"CommentLinesSkipped", "# host = x\n[server]\n  # port = 1\n#[limits]\nport = 2\n",
                 [](Config& c) { c.port = 2; }},
        FileCase{"HashInsideValueIsKept", "[server]\nhost = h # not a comment\n",
                 [](Config& c) { c.host = "h # not a comment"; }},
        FileCase{"HeaderWithRemarkIsNoHeader", "[server]\n[remote] # x\nhost = h\n",
                 [](Config& c) { c.host = "h"; }},
        FileCase{"EmptyHeaderSelectsNothing",
                 "[server]\n[]\nhost = h\n[retention]\nkeep_days = 9\n",
                 [](Config& c) { c.keep_days = 9; }},
        FileCase{"LoneBracketIsNoHeader", "[server]\n[\nhost = h\n",
                 [](Config& c) { c.host = "h"; }},
        FileCase{"BlanksInsideBracketsNameAnotherSection", "[ server ]\nhost = h\n", same},
        FileCase{"LineWithoutEqualsSkipped", "[server]\nhost\nport = 5\n",
                 [](Config& c) { c.port = 5; }},
        FileCase{"EmptyKeyIgnored", "[server]\n= 5\n", same}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

enum class Throws { InvalidArgument, OutOfRange };

struct BadCase {
  const char* name;
  std::string text;
  Throws what;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ConfigBadNumberTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigBadNumberTest, Throws) {
  const BadCase& tc = GetParam();
  TempDir home;
  write_file(home / "config/config.toml", tc.text);
  if (tc.what == Throws::InvalidArgument)
    EXPECT_THROW(load_config(home.path()), std::invalid_argument);
  else
    EXPECT_THROW(load_config(home.path()), std::out_of_range);
  EXPECT_EQ(read_file(home / "config/config.toml"), tc.text);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigBadNumberTest,
    ::testing::Values(
        BadCase{"PortTooLarge", "[server]\nport = 99999999999\n", Throws::OutOfRange},
        BadCase{"PortQuoted", "[server]\nport = \"80\"\n", Throws::InvalidArgument},
        BadCase{"PortWord", "[server]\nport = http\n", Throws::InvalidArgument},
        BadCase{"PortEmpty", "[server]\nport =\n", Throws::InvalidArgument},
        BadCase{"PortSignWithoutDigits", "[server]\nport = - 5\n", Throws::InvalidArgument},
        BadCase{"KeepDaysAboveInt32", "[retention]\nkeep_days = 2147483648\n", Throws::OutOfRange},
        BadCase{"KeepDaysBelowInt32", "[retention]\nkeep_days = -2147483649\n", Throws::OutOfRange},
        BadCase{"MaxBytesAboveUint64", "[limits]\nmax_file_bytes = 18446744073709551616\n",
                Throws::OutOfRange},
        BadCase{"MaxBytesQuoted", "[limits]\nmax_file_bytes = \"10\"\n", Throws::InvalidArgument},
        BadCase{"ErrorAfterGoodLines", "[server]\nport = 1\n[limits]\nmax_file_bytes = ten\n",
                Throws::InvalidArgument}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

TEST(ConfigFileErrors, ConfigFileThatIsADirectoryThrowsAndStays) {
  TempDir home;
  fs::create_directories(home / "config/config.toml");
  write_file(home / "config/config.toml/keep", "x");
  EXPECT_THROW(load_config(home.path()), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(home / "config/config.toml"));
  EXPECT_EQ(read_file(home / "config/config.toml/keep"), "x");
}

TEST(ConfigFileErrors, DirectoryThatCannotBeCreatedThrows) {
  TempDir dir;
  write_file(dir / "home", "a file in the way");
  EXPECT_THROW(load_config(dir / "home"), fs::filesystem_error);

  TempDir home;
  write_file(home / "config", "a file in the way");
  EXPECT_THROW(load_config(home.path()), fs::filesystem_error);
  EXPECT_EQ(read_file(home / "config"), "a file in the way");
}

TEST(ConfigHome, NonEmptyArgumentWinsOverEnvironment) {
  EnvGuard guard;
  TempDir env_home, arg_home;
  ::setenv("KESTROLD_HOME", env_home.path().c_str(), 1);
  Config c = load_config(arg_home.path());
  expect_paths(c, arg_home.path());
  EXPECT_TRUE(fs::exists(arg_home / "config/config.toml"));
  EXPECT_FALSE(fs::exists(env_home / "config"));
}

TEST(ConfigHome, EmptyArgumentTakesEnvironment) {
  EnvGuard guard;
  TempDir env_home;
  ::setenv("KESTROLD_HOME", env_home.path().c_str(), 1);
  Config c = load_config("");
  expect_paths(c, env_home.path());
  EXPECT_EQ(read_file(env_home / "config/config.toml"), kTemplate);
}

// An empty KESTROLD_HOME puts the tree at the file-system root and an unset one at
// /tmp/kestrold; both run inside a chroot so that neither touches the real locations.
TEST(ConfigHome, EmptyAndUnsetEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs chroot to keep the real / and /tmp untouched";
  EnvGuard guard;
  struct Case {
    const char* name;
    bool set;
    std::string home;
  };
  for (const Case& tc : {Case{"empty", true, ""}, Case{"unset", false, "/tmp/kestrold"}}) {
    SCOPED_TRACE(tc.name);
    TempDir jail;
    int rc = in_chroot(jail.path(), [&] {
      if (tc.set)
        ::setenv("KESTROLD_HOME", "", 1);
      else
        ::unsetenv("KESTROLD_HOME");
      Config c = load_config("");
      bool ok = c.home == tc.home && c.config_dir == tc.home + "/config" &&
                c.spool_dir == tc.home + "/data/spool" &&
                c.index_path == tc.home + "/data/index.sqlite" &&
                c.config_path == tc.home + "/config/config.toml";
      return ok ? 0 : 3;
    });
    if (rc == 77) GTEST_SKIP() << "chroot not permitted";
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(read_file(jail.path() + tc.home + "/config/config.toml"), kTemplate);
    EXPECT_TRUE(fs::is_directory(jail.path() + tc.home + "/data/spool"));
  }
}
