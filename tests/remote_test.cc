// Tests of the remote settings as the upload reads them: the SFTP URL with the user name, the
// object store's URL, the SSH directory, and how sync gathers the reasons of failed uploads and
// reports its progress.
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

struct UnusableCase {
  const char* name;
  std::string url;
  std::string reason;  // the one line the report holds after the caller's
};

std::ostream& operator<<(std::ostream& os, const UnusableCase& c) { return os << c.name; }

class UnusableUrl : public ::testing::TestWithParam<UnusableCase> {};

TEST_P(UnusableUrl, FailsTheRunWithOneReasonAndContactsNothing) {
  testing::TempDir dir;
  Config cfg = default_config();
  cfg.spool_dir = dir / "data/spool";
  cfg.index_path = dir / "data/index.sqlite";
  cfg.data_dir = dir / "data";
  cfg.remote_url = GetParam().url;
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
  EXPECT_EQ(report.lines(), (std::vector<std::string>{"earlier", GetParam().reason}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, UnusableUrl,
    ::testing::Values(
        UnusableCase{"OtherScheme", "ftp://u:hunter2@backup.example",
                     "remote url \"ftp://u:***@backup.example\" " + std::string(kShape)},
        UnusableCase{"StoreWithKeysInUrl", "s3://AKIDEXAMPLE:hunter2@store.example/bucket",
                     "remote url \"s3://***@store.example/bucket\" holds credentials: put the "
                     "keys in the credentials file or the environment"},
        UnusableCase{"StoreOverPlainHttpElsewhere", "s3+http://store.example/bucket",
                     "remote url \"s3+http://store.example/bucket\" would send keys and data "
                     "unencrypted: s3+http:// is accepted only to a loopback address (use "
                     "s3://)"}),
    [](const auto& info) { return std::string(info.param.name); });

struct StoreUrlCase {
  const char* name;
  std::string url;
  // Expected target, or the end of the reason when error is set.
  bool https;
  const char* host;
  int port;
  const char* bucket;
  const char* prefix;
  const char* error = nullptr;
};

std::ostream& operator<<(std::ostream& os, const StoreUrlCase& c) { return os << c.name; }

class ObjectStoreUrl : public ::testing::TestWithParam<StoreUrlCase> {};

TEST_P(ObjectStoreUrl, Parses) {
  const StoreUrlCase& c = GetParam();
  ObjectStoreTarget t;
  t.host = "untouched";
  Status parsed = parse_object_store_url(c.url, t);
  if (c.error) {
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(t.host, "untouched");
    EXPECT_EQ(parsed.message().rfind("remote url \"", 0), 0u) << parsed.message();
    EXPECT_NE(parsed.message().find(c.error), std::string::npos) << parsed.message();
    EXPECT_EQ(parsed.message().find_first_of("\r\n"), std::string::npos) << parsed.message();
    return;
  }
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_TRUE(is_object_store_url(c.url));
  EXPECT_EQ(t.https, c.https);
  EXPECT_EQ(t.host, c.host);
  EXPECT_EQ(t.port, c.port);
  EXPECT_EQ(t.bucket, c.bucket);
  EXPECT_EQ(t.prefix, c.prefix);
}

const char* kStoreShape = "is not of the form s3://host[:port]/bucket[/prefix]";
const char* kNotBucket = "which is not a bucket name";
const char* kBadPart = "has an empty, \".\" or \"..\" part in its prefix";

INSTANTIATE_TEST_SUITE_P(
    Table, ObjectStoreUrl,
    ::testing::Values(
        StoreUrlCase{"Bucket", "s3://store.example/backups", true, "store.example", 443, "backups",
                     ""},
        StoreUrlCase{"PortAndPrefix", "s3://store.example:9000/backups/laptop/home", true,
                     "store.example", 9000, "backups", "laptop/home"},
        StoreUrlCase{"TrailingSlashes", "s3://h.example/bkt/p//", true, "h.example", 443, "bkt",
                     "p"},
        StoreUrlCase{"Ipv6", "s3://[::1]:7480/bkt", true, "::1", 7480, "bkt", ""},
        StoreUrlCase{"SchemeInCapitals", "S3://h.example/bkt", true, "h.example", 443, "bkt", ""},
        StoreUrlCase{"PlainHttpToLoopback", "s3+http://127.0.0.1:7480/bkt/x", false, "127.0.0.1",
                     7480, "bkt", "x"},
        StoreUrlCase{"PlainHttpToLocalhost", "s3+http://localhost/bkt", false, "localhost", 80,
                     "bkt", ""},
        StoreUrlCase{"PlainHttpToIpv6Loopback", "s3+http://[::1]/bkt", false, "::1", 80, "bkt", ""},
        StoreUrlCase{"PlainHttpElsewhere", "s3+http://10.0.0.5/bkt", false, "", 0, "", "",
                     "is accepted only to a loopback address"},
        StoreUrlCase{"NoBucket", "s3://h.example", true, "", 0, "", "", "names no bucket"},
        StoreUrlCase{"SlashOnly", "s3://h.example/", true, "", 0, "", "", "names no bucket"},
        StoreUrlCase{"CapitalsInBucket", "s3://h.example/Backups", true, "", 0, "", "", kNotBucket},
        StoreUrlCase{"ShortBucket", "s3://h.example/ab", true, "", 0, "", "", kNotBucket},
        StoreUrlCase{"BucketEndsInDash", "s3://h.example/bkt-", true, "", 0, "", "", kNotBucket},
        StoreUrlCase{"DotDotInPrefix", "s3://h.example/bkt/a/../b", true, "", 0, "", "", kBadPart},
        StoreUrlCase{"EmptyPartInPrefix", "s3://h.example/bkt/a//b", true, "", 0, "", "", kBadPart},
        StoreUrlCase{"Query", "s3://h.example/bkt?versioning", true, "", 0, "", "", kStoreShape},
        StoreUrlCase{"NoHost", "s3:///bkt", true, "", 0, "", "", "names no host"},
        StoreUrlCase{"PortZero", "s3://h.example:0/bkt", true, "", 0, "", "",
                     "has an invalid port"},
        StoreUrlCase{"PortTooLarge", "s3://h.example:65536/bkt", true, "", 0, "", "",
                     "has an invalid port"},
        StoreUrlCase{"Blank", "s3://h.example/bk t", true, "", 0, "", "",
                     "blank or a control character"},
        StoreUrlCase{"UnclosedBracket", "s3://[::1/bkt", true, "", 0, "", "", "unclosed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RemoteUrl, APasswordIsNeverEchoed) {
  for (const std::string url :
       {"sftp://u:hunter2@host", "sftp://u:hunter2@host/path", "ftp://u:hunter2@host",
        "sftp://u:hunter2@h@st:99999", "sftp://u:hunter2@[::1"}) {
    RemoteTarget t;
    Status s = parse_remote_url(url, "", t);
    EXPECT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.message().find("hunter2"), std::string::npos) << s.message();
  }
  for (const std::string url :
       {"s3://AKID:hunter2@h.example/bkt", "s3://hunter2@h.example/bkt", "s3://a:hunter2@h@x/b",
        "s3+http://k:hunter2@10.0.0.1/bkt", "s3://k:hunter2@[::1/bkt"}) {
    ObjectStoreTarget t;
    Status s = parse_object_store_url(url, t);
    EXPECT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.message().find("hunter2"), std::string::npos) << s.message();
  }
}

}  // namespace
}  // namespace kestrold
