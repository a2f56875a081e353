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

// The exact bytes a first run is expected to write to config.toml. It is also fed back in as an
// input case, where it must read as default_config(), so a default that changes in the program has
// to change here and in ConfigDefaults together. Settings such as verify_tls and keep_daily have
// defaults too but do not appear in the template.
const std::string kTemplate =
    "[server]\nhost = \"127.0.0.1\"\nport = 9922\n"
    "\n[retention]\nkeep_days = 5\n"
    "\n[remote]\nurl = \"\"\nusername = \"\"\nbase_path = \"/versioned/\"\n"
    "\n[limits]\nmax_file_bytes = 10485760\n";

// Restores KESTROLD_HOME, set or unset, when the test is done with it.
class EnvGuard {
 public:
  // The value is copied into a string at once, because a later setenv may invalidate the pointer
  // getenv returned.
  EnvGuard() {
    if (const char* v = std::getenv("KESTROLD_HOME")) saved_ = v;
  }
  // Being a destructor, this also runs when an ASSERT or GTEST_SKIP returns early, so a changed
  // home does not leak into the tests that follow in the same process.
  ~EnvGuard() {
    if (saved_)
      ::setenv("KESTROLD_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("KESTROLD_HOME");
  }

 private:
  // No value means the variable was unset, while a held "" means it was set to nothing. The two
  // must stay apart because load_config settles on different homes for them.
  std::optional<std::string> saved_;
};

// Compares the settings, not the paths, which depend on the home.
void expect_settings(const Config& got, const Config& want) {
  // Every check is an EXPECT, so one run reports all the settings that differ. A setting added to
  // Config needs a line here, or no case will notice when it is read wrongly.
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.max_file_bytes, want.max_file_bytes);
  EXPECT_EQ(got.remote_url, want.remote_url);
  EXPECT_EQ(got.remote_username, want.remote_username);
  EXPECT_EQ(got.remote_base_path, want.remote_base_path);
  EXPECT_EQ(got.verify_tls, want.verify_tls);
  EXPECT_EQ(got.keep_days, want.keep_days);
  EXPECT_EQ(got.retention.hourly, want.retention.hourly);
  EXPECT_EQ(got.retention.daily, want.retention.daily);
  EXPECT_EQ(got.retention.weekly, want.retention.weekly);
  EXPECT_EQ(got.retention.monthly, want.retention.monthly);
  EXPECT_EQ(got.retention.yearly, want.retention.yearly);
  EXPECT_EQ(got.retention.within_seconds, want.retention.within_seconds);
  EXPECT_EQ(got.ignore_patterns, want.ignore_patterns);
  EXPECT_EQ(got.server_names, want.server_names);
}

// Compares the paths as text, so home must be spelled exactly as load_config received it.
// Equivalent spellings of the same directory, such as one with a doubled slash, count as
// different.
void expect_paths(const Config& c, const std::string& home) {
  EXPECT_EQ(c.home, home);
  EXPECT_EQ(c.config_dir, home + "/config");
  EXPECT_EQ(c.data_dir, home + "/data");
  EXPECT_EQ(c.spool_dir, home + "/data/spool");
  EXPECT_EQ(c.index_path, home + "/data/index.sqlite");
  EXPECT_EQ(c.config_path, home + "/config/config.toml");
}

}  // namespace

// Pins the defaults to literal values. The other tests use default_config() as their expectation
// and would follow a changed default without failing.
TEST(ConfigDefaults, MatchTheDocumentedValues) {
  Config c = default_config();
  EXPECT_EQ(c.host, "127.0.0.1");
  EXPECT_EQ(c.port, 9922);
  // The limit is 10 * 1024 * 1024 bytes. The u suffix keeps the comparison with the unsigned field
  // free of a signedness warning.
  EXPECT_EQ(c.max_file_bytes, 10485760u);
  EXPECT_EQ(c.remote_url, "");
  EXPECT_EQ(c.remote_username, "");
  EXPECT_EQ(c.remote_base_path, "/versioned/");
  EXPECT_TRUE(c.verify_tls);
  EXPECT_EQ(c.keep_days, 5);
  // default_config() knows no home, so all paths stay empty until load_config fills them in.
  for (const std::string* p :
       {&c.home, &c.config_dir, &c.data_dir, &c.spool_dir, &c.index_path, &c.config_path})
    EXPECT_EQ(*p, "");
}

TEST(ConfigFirstRun, CreatesTreeAndWritesTemplateBytes) {
  TempDir dir;
  // This only names the directory and does not make it, so load_config has to create the home
  // itself as well as the tree below it.
  std::string home = dir / "home";
  Config c = load_config(home);
  expect_paths(c, home);
  expect_settings(c, default_config());
  EXPECT_TRUE(fs::is_directory(home + "/config"));
  // Finding data/spool also proves that data was made, since it is the parent.
  EXPECT_TRUE(fs::is_directory(home + "/data/spool"));
  EXPECT_EQ(read_file(home + "/config/config.toml"), kTemplate);

  // Read back on the next run, the template gives exactly the defaults and stays as it was.
  Config again = load_config(home);
  expect_settings(again, default_config());
  EXPECT_EQ(read_file(home + "/config/config.toml"), kTemplate);
}

// The home ends in a slash and is not normalised: "/h/" gives "/h//config". Code that compares
// these paths as text therefore sees the doubled slash.
TEST(ConfigFirstRun, PathsArePlainConcatenation) {
  TempDir dir;
  std::string home = dir.path() + "/h/";
  Config c = load_config(home);
  EXPECT_EQ(c.config_dir, home + "/config");
  EXPECT_EQ(c.spool_dir, home + "/data/spool");
  EXPECT_EQ(c.config_path, home + "/config/config.toml");
  // Reads the file through the path with single slashes. The system treats repeated slashes as
  // one, so the odd spelling still leads to the same file.
  EXPECT_EQ(read_file(dir.path() + "/h/config/config.toml"), kTemplate);
}

// One config.toml and the settings it must give. want edits a copy of the defaults, so a case
// names just what differs, and every setting it leaves out is checked to have kept its default.
struct FileCase {
  // Becomes part of the test's name, so it must be unique within its suite and hold only letters
  // and digits, as googletest requires of parameter names.
  const char* name;
  // Where a text holds a byte order mark written as \xEF\xBB\xBF, the next character must not be a
  // hexadecimal digit, or the compiler would take it into the last escape. The '[' and 'p' used
  // below are fine.
  std::string text;
  std::function<void(Config&)> want;  // applied to the defaults
};

// Googletest finds this overload by argument type and prints the case's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ConfigFileTest : public ::testing::TestWithParam<FileCase> {};

// Writes the case's text before the first load, so load_config takes the reading path and not the
// template one. The home is passed as a non-empty argument, which keeps KESTROLD_HOME out of the
// result.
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

// For texts that must leave every default in place. Such a case proves that a line was ignored
// only if its value differs from the default, which is why the ignored lines use values like port
// = 1, or host = x, which would throw if it were read.
auto same = [](Config&) {};

// Covers how a line is split and how a value is read. Blanks and tabs around a value go first,
// then one pair of double quotes if it both starts and ends the value: "a" # b ends in b, so its
// quotes stay. A # opens a comment only at the start of a line, which is why the remark after a
// url becomes part of it, while a number just stops at its last digit.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigFileTest,
    ::testing::Values(
        FileCase{"Template", kTemplate, same}, FileCase{"Empty", "", same},
        FileCase{"AllKeys",
                 "[server]\nhost = \"0.0.0.0\"\nport = 8080\nverify_tls = true\n[retention]\n"
                 "keep_days = 30\n[remote]\nurl = \"sftp://h\"\nusername = \"me\"\nbase_path = "
                 "\"/b/\"\n[limits]\nmax_file_bytes = 42\n",
                 [](Config& c) {
                   // The text also sets verify_tls = true, but that is the default and so needs no
                   // line here.
                   c.host = "0.0.0.0";
                   c.port = 8080;
                   c.keep_days = 30;
                   c.remote_url = "sftp://h";
                   c.remote_username = "me";
                   c.remote_base_path = "/b/";
                   c.max_file_bytes = 42;
                 }},
        FileCase{"CrLfLineEnds",
                 "[server]\r\nhost = \"10.0.0.2\"\r\nport = 81\r\nverify_tls = true\r\n"
                 "[limits]\r\nmax_file_bytes = 7\r\n",
                 [](Config& c) {
                   // verify_tls is the telling line: anything but the bare word true reads as
                   // false, so a carriage return left on the value would turn it off and fail the
                   // comparison.
                   c.host = "10.0.0.2";
                   c.port = 81;
                   c.max_file_bytes = 7;
                 }},
        FileCase{"LastLineWithoutLineFeed", "[server]\nport = 7", [](Config& c) { c.port = 7; }},
        FileCase{"HostUnquoted", "[server]\nhost = 10.0.0.1\n",
                 [](Config& c) { c.host = "10.0.0.1"; }},
        FileCase{"HostQuoted", "[server]\nhost = \"10.0.0.1\"\n",
                 [](Config& c) { c.host = "10.0.0.1"; }},
        FileCase{"HostAllInterfaces", "[server]\nhost = \"0.0.0.0\"\n",
                 [](Config& c) { c.host = "0.0.0.0"; }},
        FileCase{"HostHighestAddress", "[server]\nhost = 255.255.255.255\n",
                 [](Config& c) { c.host = "255.255.255.255"; }},
        FileCase{"QuotedValueWithRemarkKeepsEverything", "[remote]\nurl = \"a\" # b\n",
                 [](Config& c) { c.remote_url = "\"a\" # b"; }},
        FileCase{"SingleQuotesStay", "[remote]\nurl = 'a'\n",
                 [](Config& c) { c.remote_url = "'a'"; }},
        FileCase{"OnePairRemovedNoEscapes", "[remote]\nurl = \"\"x\\\"\"\n",
                 [](Config& c) { c.remote_url = "\"x\\\""; }},
        FileCase{"LoneDoubleQuote", "[remote]\nurl = \"\n", [](Config& c) { c.remote_url = "\""; }},
        FileCase{"EmptyQuotedValue", "[remote]\nbase_path = \"\"\n",
                 [](Config& c) { c.remote_base_path = ""; }},
        FileCase{"EmptyValue", "[remote]\nbase_path =\n",
                 [](Config& c) { c.remote_base_path = ""; }},
        FileCase{"LaterEqualsSignsBelongToValue", "[remote]\nurl = a=b = c\n",
                 [](Config& c) { c.remote_url = "a=b = c"; }},
        FileCase{"TabsAndBlanksTrimmed", "\t[server]  \n\thost\t=\t 10.0.0.1 \t\n",
                 [](Config& c) { c.host = "10.0.0.1"; }},
        FileCase{"VerticalTabIsNotTrimmed", "[remote]\nurl = \va\v\n",
                 [](Config& c) { c.remote_url = "\va\v"; }},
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
                   // A number is read up to the first character that is not a digit: 80abc gives
                   // 80. Text with no leading digits, such as "80" in quotes, throws instead, as
                   // the bad cases show.
                   c.port = 80;
                   c.keep_days = 5;
                 }},
        FileCase{"HexPrefixReadsLeadingZero", "[retention]\nkeep_days = 0x10\n",
                 [](Config& c) { c.keep_days = 0; }},
        FileCase{"SignsAccepted", "[server]\nport = +81\n[retention]\nkeep_days = -3\n",
                 [](Config& c) {
                   // Signs are part of the number syntax, and the range is checked per key:
                   // keep_days may be negative, while port = -1 and keep_daily = -1 are refused.
                   c.port = 81;
                   c.keep_days = -3;
                 }},
        FileCase{"KeepDaysSmallest", "[retention]\nkeep_days = -2147483648\n",
                 [](Config& c) { c.keep_days = INT32_MIN; }},
        FileCase{"KeepDaysLargest", "[retention]\nkeep_days = 2147483647\n",
                 [](Config& c) { c.keep_days = INT32_MAX; }},
        FileCase{"PortLowest", "[server]\nport = 1\n", [](Config& c) { c.port = 1; }},
        FileCase{"PortHighest", "[server]\nport = 65535x\n", [](Config& c) { c.port = 65535; }},
        FileCase{"UnsignedMinusZeroIsZero", "[limits]\nmax_file_bytes = -0\n",
                 [](Config& c) { c.max_file_bytes = 0; }},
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
        FileCase{"HashInsideValueIsKept", "[remote]\nurl = h # not a comment\n",
                 [](Config& c) { c.remote_url = "h # not a comment"; }},
        FileCase{"NumberWithRemarkReadsTheDigits", "[server]\nport = 8080 # the proxy's\n",
                 [](Config& c) { c.port = 8080; }},
        FileCase{"EmptyHeaderSelectsNothing",
                 "[server]\n[]\nhost = h\n[retention]\nkeep_days = 9\n",
                 [](Config& c) { c.keep_days = 9; }},
        FileCase{"LoneBracketIsNoHeader", "[remote]\n[\nurl = h\n",
                 [](Config& c) { c.remote_url = "h"; }},
        FileCase{"LineWithoutEqualsSkipped", "[server]\nhost\nport = 5\n",
                 [](Config& c) { c.port = 5; }},
        FileCase{"EmptyKeyIgnored", "[server]\n= 5\n", same}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// How headers are recognised, and the key that may repeat.
INSTANTIATE_TEST_SUITE_P(
    Sections, ConfigFileTest,
    ::testing::Values(
        FileCase{"HeaderWithComment",
                 "[server]\n[remote] # where sync goes\nurl = h\n[limits]# [server]\n"
                 "max_file_bytes = 9\n",
                 [](Config& c) {
                   // The remark after [limits] needs no blank before it, and the [server] inside
                   // the remark selects nothing. Were the header missed, max_file_bytes would fall
                   // under [remote] and be ignored.
                   c.remote_url = "h";
                   c.max_file_bytes = 9;
                 }},
        FileCase{"TextAfterHeaderIsNoHeader", "[server]\n[limits] x\nport = 5\n",
                 [](Config& c) { c.port = 5; }},
        FileCase{"BlanksInsideBracketsAreTrimmed",
                 "[ server ]\nport = 81\n[\tlimits ]  # x\nmax_file_bytes = 3\n",
                 [](Config& c) {
                   // Blanks and tabs are trimmed just inside the brackets, so [ server ] selects
                   // the same section as [server]. Those in the middle of a name stay, and [ser
                   // ver] is an unknown section.
                   c.port = 81;
                   c.max_file_bytes = 3;
                 }},
        FileCase{"BlanksInsideSectionNameStay", "[ser ver]\nport = 81\n", same},
        FileCase{"ByteOrderMarkAtStart", "\xEF\xBB\xBF[server]\nport = 82\n",
                 [](Config& c) { c.port = 82; }},
        FileCase{"ByteOrderMarkElsewhereIsText", "[server]\n\xEF\xBB\xBFport = 5\n", same},
        FileCase{"IgnorePatternsKeepEveryLine",
                 "[ignore]\npattern = \"*.tmp\"\npattern = build/*\nother = x\n[server]\n"
                 "pattern = no\n[ ignore ]\npattern = \"\"\npattern = \"a\" # b\n",
                 [](Config& c) {
                   // Unlike other keys, where the last line wins, each pattern line adds an entry
                   // in file order, also across two [ignore] sections. An empty pattern is kept as
                   // an entry, and the one under [server] is not taken.
                   c.ignore_patterns = {"*.tmp", "build/*", "", "\"a\" # b"};
                 }},
        FileCase{"RetentionPolicy",
                 "[retention]\nkeep_hourly = 24\nkeep_daily = 30\nkeep_weekly = 52\n"
                 "keep_monthly = 12\nkeep_yearly = 3\nkeep_within = 7d\n",
                 [](Config& c) { c.retention = {24, 30, 52, 12, 3, 7 * 86400}; }},
        FileCase{"KeepWithinInHoursQuoted", "[retention]\nkeep_within = \"12h\"\n",
                 [](Config& c) { c.retention.within_seconds = 12 * 3600; }},
        FileCase{"KeepWithinInMinutes", "[retention]\nkeep_within = 30m\n",
                 [](Config& c) { c.retention.within_seconds = 30 * 60; }},
        FileCase{"KeepWithinZeroKeepsNothingByAge",
                 "[retention]\nkeep_days = 9\nkeep_within = 0\nkeep_daily = 0\n",
                 [](Config& c) { c.keep_days = 9; }},
        FileCase{"IgnorePatternsOutsideTheirSection",
                 "[server]\npattern = x\n[ignore]\nPattern = y\n", same},
        FileCase{"NamesSplitAtCommasAndBlanks",
                 "[server]\nnames = \"kestrold.lan, NAS.local\t10.0.0.5,,my_box\"\n",
                 [](Config& c) {
                   // Commas, blanks and tabs all separate names, and a run of them counts as one
                   // separator, so the two commas give no empty name. Upper case is kept as
                   // written.
                   c.server_names = {"kestrold.lan", "NAS.local", "10.0.0.5", "my_box"};
                 }},
        FileCase{"NamesLastLineWins", "[server]\nnames = a.lan\nnames = b.lan\n",
                 [](Config& c) { c.server_names = {"b.lan"}; }},
        FileCase{"NamesEmpty", "[server]\nnames = \"\"\n", same}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// The exception type a bad value must raise. InvalidArgument is for text that does not have the
// form the key needs (port = http), OutOfRange for a number that reads but lies outside the key's
// limits (port = 70000).
enum class Throws { InvalidArgument, OutOfRange };

// One config.toml that load_config must refuse, with the type of the exception and the place its
// message has to name.
struct BadCase {
  const char* name;
  std::string text;
  Throws what;
  std::string where;  // "<line>: <key>", which the message names after the file
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class ConfigBadSettingTest : public ::testing::TestWithParam<BadCase> {};

// Uses try and catch instead of EXPECT_THROW because the message is checked as well as the type.
TEST_P(ConfigBadSettingTest, Throws) {
  const BadCase& tc = GetParam();
  TempDir home;
  write_file(home / "config/config.toml", tc.text);
  // Stays empty when nothing is thrown, so an accepted file fails the prefix check below too.
  std::string message;
  try {
    load_config(home.path());
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    // Both types are caught in every case, so the wrong one is reported together with its message.
    // Any other exception leaves the test body, and googletest reports it as a failure.
    EXPECT_EQ(tc.what, Throws::InvalidArgument) << e.what();
    message = e.what();
  } catch (const std::out_of_range& e) {
    EXPECT_EQ(tc.what, Throws::OutOfRange) << e.what();
    message = e.what();
  }
  // The / binds tighter than the +, so the colon belongs to the file name being joined. For
  // PortZero the prefix is the home followed by /config/config.toml:2: port: and a blank.
  std::string prefix = home / "config/config.toml:" + tc.where + ": ";
  // rfind with position 0 can match only at the start, which makes this a test for a prefix.
  EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
  EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  // A refused file must be left alone, not replaced by the template.
  EXPECT_EQ(read_file(home / "config/config.toml"), tc.text);
}

// Several cases sit one step past an accepted one: keep_days = 2147483647 is read above and
// 2147483648 is refused here. -18446744073709551615 would wrap round to 1 in an unsigned
// conversion, so the sign has to be noticed separately, while -0 is still accepted as 0. The
// vertical tab before -5 is not trimmed from the value, yet C number parsing skips it as white
// space, so looking for a minus only in the first character would miss it.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConfigBadSettingTest,
    ::testing::Values(
        BadCase{"PortTooLarge", "[server]\nport = 99999999999\n", Throws::OutOfRange, "2: port"},
        BadCase{"PortQuoted", "[server]\nport = \"80\"\n", Throws::InvalidArgument, "2: port"},
        BadCase{"PortWord", "[server]\nport = http\n", Throws::InvalidArgument, "2: port"},
        BadCase{"PortEmpty", "[server]\nport =\n", Throws::InvalidArgument, "2: port"},
        BadCase{"PortSignWithoutDigits", "[server]\nport = - 5\n", Throws::InvalidArgument,
                "2: port"},
        BadCase{"PortZero", "[server]\nport = 0\n", Throws::OutOfRange, "2: port"},
        BadCase{"PortAbove16Bits", "[server]\nport = 70000\n", Throws::OutOfRange, "2: port"},
        BadCase{"PortNegative", "[server]\nport = -1\n", Throws::OutOfRange, "2: port"},
        BadCase{"PortInt32Max", "[server]\nport = 2147483647\n", Throws::OutOfRange, "2: port"},
        BadCase{"HostName", "[server]\nhost = \"localhost\"\n", Throws::InvalidArgument, "2: host"},
        BadCase{"HostEmpty", "[server]\nhost = \"\"\n", Throws::InvalidArgument, "2: host"},
        BadCase{"HostThreeParts", "[server]\nhost = 127.0.1\n", Throws::InvalidArgument, "2: host"},
        BadCase{"HostPartTooLarge", "[server]\nhost = 256.0.0.1\n", Throws::InvalidArgument,
                "2: host"},
        BadCase{"HostLeadingZero", "[server]\nhost = 127.0.0.01\n", Throws::InvalidArgument,
                "2: host"},
        BadCase{"HostHexadecimal", "[server]\nhost = 0x7f.0.0.1\n", Throws::InvalidArgument,
                "2: host"},
        BadCase{"HostTrailingDot", "[server]\nhost = 127.0.0.1.\n", Throws::InvalidArgument,
                "2: host"},
        BadCase{"HostWithPort", "[server]\nhost = 127.0.0.1:80\n", Throws::InvalidArgument,
                "2: host"},
        BadCase{"HostIPv6", "[server]\nhost = \"::1\"\n", Throws::InvalidArgument, "2: host"},
        BadCase{"HostBlankInsideQuotes", "[server]\nhost = \" 127.0.0.1\"\n",
                Throws::InvalidArgument, "2: host"},
        BadCase{"HostWithRemark", "[server]\nhost = \"127.0.0.1\" # loopback\n",
                Throws::InvalidArgument, "2: host"},
        BadCase{"NamesWithPort", "[server]\nnames = \"kestrold.lan:9922\"\n",
                Throws::InvalidArgument, "2: names"},
        BadCase{"NamesAsAddress", "[server]\nnames = http://kestrold.lan/\n",
                Throws::InvalidArgument, "2: names"},
        BadCase{"NamesIPv6", "[server]\nnames = \"a.lan [::1]\"\n", Throws::InvalidArgument,
                "2: names"},
        BadCase{"KeepDaysAboveInt32", "[retention]\nkeep_days = 2147483648\n", Throws::OutOfRange,
                "2: keep_days"},
        BadCase{"KeepDaysBelowInt32", "[retention]\nkeep_days = -2147483649\n", Throws::OutOfRange,
                "2: keep_days"},
        BadCase{"KeepDailyNegative", "[retention]\nkeep_daily = -1\n", Throws::OutOfRange,
                "2: keep_daily"},
        BadCase{"KeepWeeklyWord", "[retention]\nkeep_weekly = all\n", Throws::InvalidArgument,
                "2: keep_weekly"},
        BadCase{"KeepYearlyAboveInt32", "[retention]\nkeep_yearly = 2147483648\n",
                Throws::OutOfRange, "2: keep_yearly"},
        BadCase{"KeepWithinWithoutUnit", "[retention]\nkeep_within = 7\n", Throws::InvalidArgument,
                "2: keep_within"},
        BadCase{"KeepWithinInWeeks", "[retention]\nkeep_within = 2w\n", Throws::InvalidArgument,
                "2: keep_within"},
        BadCase{"KeepWithinNegative", "[retention]\nkeep_within = -7d\n", Throws::InvalidArgument,
                "2: keep_within"},
        BadCase{"KeepWithinWithWords", "[retention]\nkeep_within = 7 days\n",
                Throws::InvalidArgument, "2: keep_within"},
        BadCase{"MaxBytesAboveUint64", "[limits]\nmax_file_bytes = 18446744073709551616\n",
                Throws::OutOfRange, "2: max_file_bytes"},
        BadCase{"MaxBytesQuoted", "[limits]\nmax_file_bytes = \"10\"\n", Throws::InvalidArgument,
                "2: max_file_bytes"},
        BadCase{"MaxBytesMinusOne", "[limits]\nmax_file_bytes = -1\n", Throws::OutOfRange,
                "2: max_file_bytes"},
        BadCase{"MaxBytesNegativeWrappingToOne",
                "[limits]\nmax_file_bytes = -18446744073709551615\n", Throws::OutOfRange,
                "2: max_file_bytes"},
        BadCase{"MaxBytesNegativeAfterVerticalTab", "[limits]\nmax_file_bytes = \v-5\n",
                Throws::OutOfRange, "2: max_file_bytes"},
        BadCase{"ErrorAfterGoodLines", "[server]\nport = 1\n[limits]\nmax_file_bytes = ten\n",
                Throws::InvalidArgument, "4: max_file_bytes"},
        BadCase{"LinesCountedFromTheByteOrderMark",
                "\xEF\xBB\xBF[server]\nport = 1\n[ server ] # again\nhost = x\n",
                Throws::InvalidArgument, "4: host"},
        BadCase{"FirstBadLineWins", "[server]\nhost = x\nport = 0\n", Throws::InvalidArgument,
                "2: host"}),
    [](const ::testing::TestParamInfo<BadCase>& i) { return std::string(i.param.name); });

// An unreadable config.toml must be an error. Treating it as absent would lead to the first-run
// path, which writes the template in its place.
TEST(ConfigFileErrors, ConfigFileThatIsADirectoryThrowsAndStays) {
  TempDir home;
  fs::create_directories(home / "config/config.toml");
  // A file inside shows whether the directory was emptied or replaced, which a check for a
  // directory alone would miss.
  write_file(home / "config/config.toml/keep", "x");
  // std::runtime_error is unrelated to the std::invalid_argument and std::out_of_range of a bad
  // setting, so a caller can tell a file it cannot read from a value it cannot use.
  EXPECT_THROW(load_config(home.path()), std::runtime_error);
  EXPECT_TRUE(fs::is_directory(home / "config/config.toml"));
  EXPECT_EQ(read_file(home / "config/config.toml/keep"), "x");
}

// Tries the obstacle at two levels: first the home itself is a plain file, then the home is fine
// but its config is one.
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
  // Must come before the setenv, since it saves whatever value it finds when it is constructed.
  EnvGuard guard;
  TempDir env_home, arg_home;
  ::setenv("KESTROLD_HOME", env_home.path().c_str(), 1);
  Config c = load_config(arg_home.path());
  expect_paths(c, arg_home.path());
  EXPECT_TRUE(fs::exists(arg_home / "config/config.toml"));
  // The home named by the environment must not even be touched: the right paths in the result
  // would not rule out a tree created there as well.
  EXPECT_FALSE(fs::exists(env_home / "config"));
}

// An empty argument counts as no argument, so the home comes from KESTROLD_HOME and the first run
// happens there.
TEST(ConfigHome, EmptyArgumentTakesEnvironment) {
  EnvGuard guard;
  TempDir env_home;
  ::setenv("KESTROLD_HOME", env_home.path().c_str(), 1);
  Config c = load_config("");
  expect_paths(c, env_home.path());
  EXPECT_EQ(read_file(env_home / "config/config.toml"), kTemplate);
}

// An empty KESTROLD_HOME puts the tree at the file-system root; an unset one puts it in the
// user's data directory, unless only the earlier default /tmp/kestrold holds an index, which is
// then kept with a notice saying how to move it. Each case runs inside a chroot so that none
// touches the real locations.
TEST(ConfigHome, EmptyAndUnsetEnvironment) {
  // chroot needs privileges. Being root is not always enough, for instance in a container, so a
  // refusal is handled again after the call.
  if (::geteuid() != 0) GTEST_SKIP() << "needs chroot to keep the real / and /tmp untouched";
  EnvGuard guard;
  struct Case {
    const char* name;
    // True sets KESTROLD_HOME to the empty string, false removes it. load_config treats the two
    // differently.
    bool set;
    std::map<std::string, std::string> env;  // besides KESTROLD_HOME; others are unset
    std::vector<std::string> dirs;           // made in the jail first
    std::string earlier_index;               // written in the jail first, when not empty
    // The expected home as seen from inside the jail. Empty stands for the file-system root, since
    // "" + "/config" is /config.
    std::string home;
    // Whether load_config must leave a notice. False means the notice has to be empty.
    bool notice;
  };
  // The XDG cases show that an absolute XDG_DATA_HOME replaces HOME/.local/share, so /data gives
  // /data/kestrold, while the relative "rel" is passed over. The last two cases differ only in
  // whether the new home already exists: if it does it wins, even with nothing in it and an index
  // still lying in /tmp/kestrold.
  const Case cases[] = {
      {"Empty", true, {{"HOME", "/home/u"}}, {}, "", "", false},
      {"UnsetUsesTheDataDirectory",
       false,
       {{"HOME", "/home/u"}},
       {},
       "",
       "/home/u/.local/share/kestrold",
       false},
      {"UnsetWithXdgDataHome",
       false,
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}},
       {},
       "",
       "/data/kestrold",
       false},
      {"RelativeXdgDataHomeIsIgnored",
       false,
       {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "rel"}},
       {},
       "",
       "/home/u/.local/share/kestrold",
       false},
      {"AnEarlierHomeWithAnIndexIsKept",
       false,
       {{"HOME", "/home/u"}},
       {},
       "/tmp/kestrold/data/index.sqlite",
       "/tmp/kestrold",
       true},
      {"ANewHomeThatExistsWins",
       false,
       {{"HOME", "/home/u"}},
       {"/home/u/.local/share/kestrold"},
       "/tmp/kestrold/data/index.sqlite",
       "/home/u/.local/share/kestrold",
       false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    TempDir jail;
    // Each path starts with a slash and is appended as text. Joined as an fs::path, an absolute
    // right side would drop the jail and make the directory in the real tree.
    for (const std::string& d : tc.dirs) fs::create_directories(jail.path() + d);
    // The index is an empty file, so its mere existence decides that the earlier home is kept.
    if (!tc.earlier_index.empty()) write_file(jail.path() + tc.earlier_index, "");
    std::string notice;
    int rc = in_chroot(jail.path(), [&] {
      if (tc.set)
        ::setenv("KESTROLD_HOME", "", 1);
      else
        ::unsetenv("KESTROLD_HOME");
      // Both variables are cleared before the case sets its own, so values from the environment of
      // the test run cannot change the outcome.
      for (const char* v : {"HOME", "XDG_DATA_HOME"}) ::unsetenv(v);
      for (const auto& [k, v] : tc.env) ::setenv(k.c_str(), v.c_str(), 1);
      Config c = load_config("");
      // empty() != tc.notice holds exactly when a notice is present if expected and absent if not.
      // The mv command is looked for only when one is due, and its destination is spelled out, so
      // a case with a notice has to use /home/u as HOME.
      bool ok = c.home == tc.home && c.config_dir == tc.home + "/config" &&
                c.spool_dir == tc.home + "/data/spool" &&
                c.index_path == tc.home + "/data/index.sqlite" &&
                c.config_path == tc.home + "/config/config.toml" && c.notice.empty() != tc.notice &&
                (!tc.notice || c.notice.find("mv /tmp/kestrold '/home/u/.local/share/kestrold'") !=
                                   std::string::npos);
      // The outcome is handed back as a status: 0 when everything matched and 3 when not, a value
      // kept apart from the 77 that stands for a refused chroot.
      return ok ? 0 : 3;
    });
    // The skip returns from the whole test, so the remaining cases are not tried either.
    if (rc == 77) GTEST_SKIP() << "chroot not permitted";
    ASSERT_EQ(rc, 0);
    // From out here the jail's path goes in front again. The template is expected in the kept
    // earlier home too, because that case puts an index there but no config.toml.
    EXPECT_EQ(read_file(jail.path() + tc.home + "/config/config.toml"), kTemplate);
    EXPECT_TRUE(fs::is_directory(jail.path() + tc.home + "/data/spool"));
  }
}

// The patterns read from [ignore] reach the walk: matched files are not recorded and a matched
// directory is not entered, with the header written as TOML writers do.
TEST(ConfigIgnore, PatternLinesReachTheWalk) {
  // The files live outside the home, so nothing the program writes for itself can turn up among
  // the recorded paths.
  TempDir home, files;
  write_config(home.path(),
               "\xEF\xBB\xBF[ ignore ]  # kept out of the history\n"
               "pattern = \"*.tmp\"\npattern = build\n");
  const std::string root = files / "root";
  write_file(root + "/keep.txt", "a\n");
  write_file(root + "/scratch.tmp", "b\n");
  // out.txt matches neither pattern by its own name, so only the match on its directory can keep
  // it out.
  write_file(root + "/build/out.txt", "c\n");
  write_file(root + "/src/more.txt", "d\n");
  RunResult r = run(home.path(), {"add", root});
  // Stops here on failure, because the query below means nothing if the add did not succeed.
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> recorded;
  // ORDER BY makes the result independent of the order in which the walk met the files.
  for (const auto& row :
       sql(home / "data/index.sqlite", "SELECT path FROM versions ORDER BY path;"))
    recorded.push_back(row[0]);
  // The whole list is compared, so this also fails if a pattern hides too much: src/more.txt shows
  // that directories no pattern matches are still entered.
  EXPECT_EQ(recorded, (std::vector<std::string>{root + "/keep.txt", root + "/src/more.txt"}));
}
