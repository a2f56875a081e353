// Tests of upload sync: the loop over stored blobs, counting the uploads that succeed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

using testing::TempDir;
using testing::write_file;

class Uploader : public ::testing::Test {
 protected:
  Uploader() {
    cfg.spool_dir = dir / "data/spool";
    cfg.index_path = dir / "data/index.sqlite";
  }
  TempDir dir;
  Config cfg = default_config();
};

TEST_F(Uploader, EmptyUrlAttemptsNothing) {
  // A spool directory that cannot be created shows that no store was opened.
  write_file(dir / "blocker", "file");
  cfg.spool_dir = dir / "blocker/spool";
  Db db(cfg.index_path);
  ASSERT_TRUE(cfg.remote_url.empty());
  EXPECT_EQ(uploader_sync(db, cfg), 0);
}

// Where nothing can be placed: a URL the transport refuses before any connection, or an object
// store nobody answers for.
struct FailedCase {
  const char* name;
  bool store;
};

std::ostream& operator<<(std::ostream& os, const FailedCase& c) { return os << c.name; }

class EveryFailedUpload : public Uploader, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(EveryFailedUpload, CountsNothing) {
  if (GetParam().store) {
    int port = 0;
    testing::loopback_socket(false, &port);  // closed at once: nothing listens there
    cfg.remote_url = "s3+http://127.0.0.1:" + std::to_string(port) + "/kestrold";
    ::setenv("AWS_ACCESS_KEY_ID", "KESTROLDTESTKEY00000", 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", "kestrold-test-secret", 1);
  } else {
    cfg.remote_url = "ftp://backup.example:22";
  }
  cfg.remote_username = "keeper";
  Db db(cfg.index_path);
  Store store(cfg.spool_dir);
  for (const char* content : {"one", "two", "three"})
    ASSERT_GT(ingest_bytes(db, store, std::string(content) + ".txt", content, "manual"), 0);
  // Rows without a file, or too short to name one, are offered like the others.
  db.exec("INSERT INTO blobs(digest,size) VALUES('" + sha256_hex("gone") + "',4),('x',1);");
  EXPECT_EQ(uploader_sync(db, cfg), 0);
  ::unsetenv("AWS_ACCESS_KEY_ID");
  ::unsetenv("AWS_SECRET_ACCESS_KEY");
  // Nothing of the store is consumed by a failed upload.
  for (const char* content : {"one", "two", "three"})
    EXPECT_EQ(store.get(sha256_hex(content)), content);
}

INSTANTIATE_TEST_SUITE_P(Table, EveryFailedUpload,
                         ::testing::Values(FailedCase{"RefusedUrl", false},
                                           FailedCase{"NobodyAnswersForTheStore", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kestrold
