// Tests of the transport interface the remote module keeps inside itself, against both remotes:
// what the later layouts lean on beyond today's sync (names written once, ranged reads, large
// files placed whole or not at all).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kestrold.h"
#include "remote/transport.h"
#include "test_util.h"

namespace kestrold::testing {
namespace {

// The variables of a run, set in this process for the length of one test.
class EnvGuard {
 public:
  explicit EnvGuard(const RunOptions& o) {
    for (const std::string& name : o.unset) save(name), ::unsetenv(name.c_str());
    for (const auto& [name, value] : o.env) save(name), ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~EnvGuard() {
    for (const auto& [name, value] : old_)
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
  }

 private:
  void save(const std::string& name) {
    if (old_.count(name)) return;
    const char* v = std::getenv(name.c_str());
    old_[name] = v ? std::optional<std::string>(v) : std::nullopt;
  }
  std::map<std::string, std::optional<std::string>> old_;
};

class Transport : public ::testing::TestWithParam<RemoteKind> {
 protected:
  void SetUp() override {
    remote = make_test_remote(GetParam(), chome.path());
    KESTROLD_REMOTE_OR_SKIP(remote);
    write_config(home.path(), remote->config());
    cfg = load_config(home.path());
    RunOptions o;
    remote->prepare(o);
    o.unset.push_back("SSH_AUTH_SOCK");
    env.emplace(o);
    ASSERT_OK(open_remote(cfg, link));
    ASSERT_EQ(link.session->failure(), "");
    ASSERT_OK(link.session->make_dirs(link.layout.dir));
  }

  // Places bytes under name through the transport; the item as it ended.
  Upload put(const std::string& name, const std::string& bytes, bool fresh,
             const std::string& digest = "") {
    write_file(local / "file", bytes);
    std::vector<Upload> one(1);
    one[0].local = local / "file";
    one[0].remote = link.layout.path_of(name);
    one[0].fresh = fresh;
    one[0].digest = digest;
    link.session->upload(one);
    return one[0];
  }

  Download get_range(const std::string& name, uint64_t offset, uint64_t size,
                     const std::string& digest, std::string& bytes) {
    std::vector<Download> one(1);
    one[0].remote = link.layout.path_of(name);
    one[0].range = true;
    one[0].offset = offset;
    one[0].size = size;
    one[0].digest = digest;
    one[0].keep = true;
    link.session->download(one, [&](Download&, std::string& b) { bytes = b; });
    return std::move(one[0]);
  }

  TempDir home, chome, local;
  std::unique_ptr<TestRemote> remote;
  Config cfg;
  std::optional<EnvGuard> env;
  RemoteLink link;
};

TEST_P(Transport, AFreshNameIsWrittenOnceAndNeverReplaced) {
  Upload first = put("object", "first", true);
  EXPECT_TRUE(first.done) << first.err;
  Upload again = put("object", "second", true);
  EXPECT_FALSE(again.done);
  EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
  EXPECT_EQ(remote->read("object"), "first");
  // Without it, a name is replaced whole.
  Upload replaced = put("object", "second", false);
  EXPECT_TRUE(replaced.done) << replaced.err;
  EXPECT_EQ(remote->read("object"), "second");
  std::map<std::string, RemoteEntry> listing;
  ASSERT_OK(link.session->list(link.layout.dir, listing, nullptr));
  ASSERT_EQ(listing.count("object"), 1u);
  EXPECT_EQ(listing["object"].size, 6u);
  EXPECT_TRUE(listing["object"].regular);
}

TEST_P(Transport, ARangeReadsThePartAskedForAndChecksIt) {
  const std::string bytes = random_bytes(300 << 10, 41);
  remote->write("part", bytes);
  struct Case {
    const char* name;
    uint64_t offset, size;
    bool right_digest;
    const char* error;  // nullptr: read and verified
  };
  for (const Case& c :
       {Case{"middle", 100000, 70000, true, nullptr}, Case{"head", 0, 1, true, nullptr},
        Case{"tail", bytes.size() - 10, 10, true, nullptr},
        Case{"wrong digest", 5000, 4000, false, " is corrupt"},
        Case{"past the end", bytes.size() - 10, 100, true, nullptr}}) {
    const std::string want = bytes.substr(c.offset, c.size);
    std::string got;
    Download d = get_range("part", c.offset, c.size, sha256_hex(c.right_digest ? want : "x"), got);
    if (c.size > want.size()) {
      // The file ends inside the range: never taken for the bytes asked for.
      EXPECT_FALSE(d.done) << c.name;
      continue;
    }
    if (c.error) {
      EXPECT_FALSE(d.done) << c.name;
      EXPECT_NE(d.err.find(c.error), std::string::npos) << c.name << ": " << d.err;
      continue;
    }
    EXPECT_TRUE(d.done) << c.name << ": " << d.err;
    EXPECT_TRUE(got == want) << c.name;
  }
}

TEST_P(Transport, ALargeFileIsPlacedWholeOrNotAtAll) {
  // Larger than one request of the store takes: it goes up in parts.
  const std::string bytes = random_bytes((20 << 20) + 12345, 42);
  Upload bad = put("large", bytes, false, sha256_hex("something else"));
  EXPECT_FALSE(bad.done);
  EXPECT_NE(bad.err.find("is corrupt"), std::string::npos) << bad.err;
  EXPECT_FALSE(remote->exists("large"));
  Upload good = put("large", bytes, false, sha256_hex(bytes));
  EXPECT_TRUE(good.done) << good.err;
  EXPECT_TRUE(remote->read("large") == bytes);
  std::vector<std::string> names = remote->everything();
  EXPECT_EQ(names, std::vector<std::string>{"large"}) << ::testing::PrintToString(names);
}

TEST_P(Transport, AListingOfManyPagesHoldsEveryNameOnce) {
  // Names spread over the key space as digests are, and some off it on either side; a name in a
  // directory below is a directory of the listing.
  std::vector<Upload> items;
  std::set<std::string> want;
  write_file(local / "small", "x");
  auto add = [&](const std::string& name) {
    Upload u;
    u.local = local / "small";
    u.remote = link.layout.path_of(name);
    items.push_back(u);
  };
  for (int i = 0; i < 2500; ++i) {
    std::string name = sha256_hex(std::to_string(i));
    if (i % 100 == 0) name = name.substr(0, 2);  // exactly where a range starts
    add(name);
    want.insert(name);
  }
  for (const std::string name : {".hidden", "00", "index.sqlite", "zz-after-every-digest"}) {
    add(name);
    want.insert(name);
  }
  add("sub/inside");
  ASSERT_OK(link.session->make_dirs(link.layout.path_of("sub")));
  link.session->upload(items);
  for (const Upload& u : items) ASSERT_TRUE(u.done) << u.remote << ": " << u.err;
  std::map<std::string, RemoteEntry> listing;
  ASSERT_OK(link.session->list(link.layout.dir, listing, nullptr));
  ASSERT_EQ(listing.count("sub"), 1u);
  EXPECT_FALSE(listing["sub"].regular);
  listing.erase("sub");
  // A directory's own entries, as SFTP lists them.
  listing.erase(".");
  listing.erase("..");
  std::set<std::string> got;
  for (const auto& [name, entry] : listing) {
    got.insert(name);
    EXPECT_TRUE(entry.regular) << name;
    EXPECT_EQ(entry.size, 1u) << name;
  }
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

INSTANTIATE_TEST_SUITE_P(Remotes, Transport,
                         ::testing::Values(RemoteKind::kSftp, RemoteKind::kObjectStore),
                         [](const auto& info) { return remote_kind_name(info.param); });

}  // namespace
}  // namespace kestrold::testing
