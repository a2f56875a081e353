// Tests of upload sync: the loop over stored blobs, counting the uploads that succeed.
#include <gtest/gtest.h>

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

TEST_F(Uploader, EveryFailedUploadCountsNothing) {
  // A URL the transport refuses before any connection.
  cfg.remote_url = "ftp://backup.example:22";
  cfg.remote_username = "keeper";
  Db db(cfg.index_path);
  Store store(cfg.spool_dir);
  for (const char* content : {"one", "two", "three"})
    ASSERT_GT(ingest_bytes(db, store, std::string(content) + ".txt", content, "manual"), 0);
  // Rows without a file, or too short to name one, are offered like the others.
  db.exec("INSERT INTO blobs(digest,size) VALUES('" + sha256_hex("gone") + "',4),('x',1);");
  EXPECT_EQ(uploader_sync(db, cfg), 0);
  // Nothing of the store is consumed by a failed upload.
  for (const char* content : {"one", "two", "three"})
    EXPECT_EQ(store.get(sha256_hex(content)), content);
}

}  // namespace
}  // namespace kestrold
