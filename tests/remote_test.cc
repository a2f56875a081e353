// Tests of the remote settings as the upload reads them: the URL with the user name, the SSH
// directory, and how sync gathers the reasons of failed uploads and reports its progress.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

std::string passwd_name() { return ::getpwuid(::geteuid())->pw_name; }
std::string passwd_home() { return ::getpwuid(::geteuid())->pw_dir; }

struct UrlCase {
  const char* name;
  std::string url;
  const char* username;
  // Expected target, or the end of the reason when error is set.
  const char* user;  // nullptr: the local user name
  const char* host;
  int port;
  const char* error = nullptr;
};

std::ostream& operator<<(std::ostream& os, const UrlCase& c) { return os << c.name; }

class RemoteUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(RemoteUrl, Parses) {
  const UrlCase& c = GetParam();
  RemoteTarget t;
  t.host = "untouched";
  Status parsed = parse_remote_url(c.url, c.username, t);
  const bool ok = parsed.ok();
  const std::string err = parsed.message();
  if (c.error) {
    ASSERT_FALSE(ok);
    EXPECT_EQ(t.host, "untouched");
    EXPECT_EQ(err.rfind("remote url \"", 0), 0u) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_EQ(err.find_first_of("\r\n"), std::string::npos) << "one line: " << err;
    return;
  }
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(t.user, c.user ? c.user : passwd_name());
  EXPECT_EQ(t.host, c.host);
  EXPECT_EQ(t.port, c.port);
}

const char* kShape = "is not of the form sftp://host[:port]";
const char* kPort = "has an invalid port";

INSTANTIATE_TEST_SUITE_P(
    Table, RemoteUrl,
    ::testing::Values(
        UrlCase{"HostOnly", "sftp://backup.example", "", nullptr, "backup.example", 22},
        UrlCase{"Port", "sftp://backup.example:2222", "", nullptr, "backup.example", 2222},
        UrlCase{"HighestPort", "sftp://10.0.0.5:65535", "", nullptr, "10.0.0.5", 65535},
        UrlCase{"UserInUrl", "sftp://keeper@backup.example", "", "keeper", "backup.example", 22},
        UrlCase{"ConfiguredUserWins", "sftp://keeper@host:23", "alice", "alice", "host", 23},
        UrlCase{"ConfiguredUserAlone", "sftp://host", "alice", "alice", "host", 22},
        UrlCase{"TrailingSlash", "sftp://host:2200/", "", nullptr, "host", 2200},
        UrlCase{"SchemeInCapitals", "SFTP://host", "", nullptr, "host", 22},
        UrlCase{"Ipv6", "sftp://[::1]:2200", "", nullptr, "::1", 2200},
        UrlCase{"Ipv6NoPort", "sftp://u@[fe80::1]", "", "u", "fe80::1", 22},
        UrlCase{"Empty", "", "", "", "", 0, kShape},
        UrlCase{"OtherScheme", "ssh://host", "", "", "", 0, kShape},
        UrlCase{"NoScheme", "host:22", "", "", "", 0, kShape},
        UrlCase{"NoHost", "sftp://", "", "", "", 0, "names no host"},
        UrlCase{"PortWithoutHost", "sftp://:22", "", "", "", 0, "names no host"},
        UrlCase{"EmptyBrackets", "sftp://[]:22", "", "", "", 0, "names no host"},
        UrlCase{"PortZero", "sftp://host:0", "", "", "", 0, kPort},
        UrlCase{"PortTooLarge", "sftp://host:65536", "", "", "", 0, kPort},
        UrlCase{"PortNotDecimal", "sftp://host:22x", "", "", "", 0, kPort},
        UrlCase{"PortNegative", "sftp://host:-1", "", "", "", 0, kPort},
        UrlCase{"PortEmpty", "sftp://host:", "", "", "", 0, kPort},
        UrlCase{"PortHuge", "sftp://host:99999999999999999999", "", "", "", 0, kPort},
        UrlCase{"Path", "sftp://host/backups", "", "", "", 0,
                "put the remote directory in base_path"},
        UrlCase{"Query", "sftp://host?x=1", "", "", "", 0, kShape},
        UrlCase{"EmptyUser", "sftp://@host", "", "", "", 0, "empty user name"},
        UrlCase{"Password", "sftp://u:secret@host", "", "", "", 0, "holds a password"},
        UrlCase{"Blank", "sftp://back up", "", "", "", 0, "blank or a control character"},
        UrlCase{"LineFeed", "sftp://host\nx", "", "", "", 0, "blank or a control character"},
        UrlCase{"BareIpv6", "sftp://::1", "", "", "", 0, "IPv6 address in brackets"},
        UrlCase{"UnclosedBracket", "sftp://[::1", "", "", "", 0, "unclosed"},
        UrlCase{"TextAfterBracket", "sftp://[::1]x", "", "", "", 0, "after \"]\""}),
    [](const auto& info) { return std::string(info.param.name); });

// Sets or unsets HOME for one test and puts the old value back.
class HomeGuard {
 public:
  explicit HomeGuard(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value)
      ::setenv("HOME", value->c_str(), 1);
    else
      ::unsetenv("HOME");
  }
  ~HomeGuard() {
    if (old_)
      ::setenv("HOME", old_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

 private:
  std::optional<std::string> old_;
};

TEST(UserSshDir, HomeWinsOverThePasswdEntry) {
  {
    HomeGuard home(std::string("/srv/keeper"));
    EXPECT_EQ(user_ssh_dir(), "/srv/keeper/.ssh");
  }
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(""), std::optional<std::string>()}) {
    HomeGuard home(value);
    EXPECT_EQ(user_ssh_dir(), passwd_home() + "/.ssh") << (value ? "empty HOME" : "no HOME");
  }
}

TEST(UploaderSync, UnusableUrlFailsTheRunWithOneReasonAndContactsNothing) {
  testing::TempDir dir;
  Config cfg = default_config();
  cfg.spool_dir = dir / "data/spool";
  cfg.index_path = dir / "data/index.sqlite";
  cfg.data_dir = dir / "data";
  cfg.remote_url = "ftp://u:hunter2@backup.example";
  Db db(cfg.index_path);
  Store store(cfg.spool_dir);
  for (const char* content : {"one", "two", "three"})
    ASSERT_GT(ingest_bytes(db, store, content, content, "manual"), 0);

  Report report;
  report.add("earlier", 0);
  int calls = 0;
  int n = uploader_sync(db, cfg, report,
                        [&](int, int, const std::string&, uint64_t, uint64_t) { ++calls; });
  EXPECT_EQ(n, 0);
  EXPECT_EQ(report.status(), 2);
  EXPECT_EQ(calls, 0);
  // One reason for the three blobs, the password masked; what the caller had is kept.
  EXPECT_EQ(report.lines(),
            (std::vector<std::string>{
                "earlier", "remote url \"ftp://u:***@backup.example\" " + std::string(kShape)}));
}

TEST(RemoteUrl, APasswordIsNeverEchoed) {
  for (const std::string url :
       {"sftp://u:hunter2@host", "sftp://u:hunter2@host/path", "ftp://u:hunter2@host",
        "sftp://u:hunter2@h@st:99999", "sftp://u:hunter2@[::1"}) {
    RemoteTarget t;
    Status s = parse_remote_url(url, "", t);
    EXPECT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.message().find("hunter2"), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace kestrold
