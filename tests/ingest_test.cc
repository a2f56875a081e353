// Tests of ingestion: the rows and blob one recording writes, its result and failures, the size
// limit and refusals of file ingestion, and committing many files through IngestBatch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kestrold::ingest_bytes;
using kestrold::ingest_file;
using kestrold::IngestBatch;
using kestrold::sha256_hex;
using namespace kestrold::testing;

namespace {

class IngestTest : public ::testing::Test {
 protected:
  // Every file below the store's root that is not a fan-out directory.
  std::vector<std::string> store_files() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(cfg_.spool_dir))
      if (!e.is_directory()) out.push_back(e.path().filename().string());
    return out;
  }
  std::vector<std::vector<std::string>> versions() {
    return sql(cfg_.index_path, "SELECT id,path,digest,mtime,reason FROM versions ORDER BY id");
  }
  std::vector<std::vector<std::string>> blobs() {
    return sql(cfg_.index_path, "SELECT digest,size FROM blobs ORDER BY digest");
  }

  TempDir home_, files_;
  kestrold::Config cfg_ = kestrold::load_config(home_.path());
  kestrold::Db db_{cfg_.index_path};
  // Large contents are packed: the store finds them through the index.
  std::unique_ptr<kestrold::ChunkLocator> locator_ = kestrold::db_chunk_locator(db_);
  LocatedStore store_{cfg_.spool_dir, locator_.get()};
};

}  // namespace

TEST_F(IngestTest, RecordsVersionBlobRowAndBlob) {
  std::string content("bin\0ary\r\n", 9);
  std::string d = sha256_hex(content);
  long long before = std::time(nullptr);
  int64_t id = ingest_bytes(db_, store_, "notes/a.txt", content, "manual");
  long long after = std::time(nullptr);
  ASSERT_GE(id, 1);
  auto v = versions();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0][0], std::to_string(id));
  EXPECT_EQ(v[0][1], "notes/a.txt");
  EXPECT_EQ(v[0][2], d);
  long long mtime = std::stoll(v[0][3]);
  EXPECT_GE(mtime, before);
  EXPECT_LE(mtime, after);
  EXPECT_EQ(v[0][4], "manual");
  EXPECT_EQ(blobs(), (std::vector<std::vector<std::string>>{{d, "9"}}));
  EXPECT_EQ(read_file(store_.path_for(d)), content);
}

TEST_F(IngestTest, QuotesInPathAndReasonStoredExactly) {
  const std::string path = "notes/it's 'quoted''.txt";
  ASSERT_GE(ingest_bytes(db_, store_, path, "x", "o'k"), 1);
  auto v = versions();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0][1], path);
  EXPECT_EQ(v[0][4], "o'k");
  auto found =
      db_.query("SELECT id FROM versions WHERE path='" + kestrold::db_safe_string(path) + "'");
  EXPECT_EQ(found.size(), 1u);
}

TEST_F(IngestTest, EmptyTextsAndEmptyContent) {
  ASSERT_GE(ingest_bytes(db_, store_, "", "", ""), 1);
  auto v = versions();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0][1], "");
  EXPECT_EQ(v[0][4], "");
  EXPECT_EQ(blobs(), (std::vector<std::vector<std::string>>{{sha256_hex(""), "0"}}));
  EXPECT_TRUE(fs::is_regular_file(store_.path_for(sha256_hex(""))));
}

TEST_F(IngestTest, SizeIsTheContentLength) {
  std::string big(1000000, 'm');
  ingest_bytes(db_, store_, "big", big, "manual");
  EXPECT_EQ(blobs(), (std::vector<std::vector<std::string>>{{sha256_hex(big), "1000000"}}));
}

TEST_F(IngestTest, SameContentTwiceGivesTwoVersionsOneBlob) {
  int64_t a = ingest_bytes(db_, store_, "p", "same", "manual");
  int64_t b = ingest_bytes(db_, store_, "p", "same", "monitor");
  int64_t c = ingest_bytes(db_, store_, "q", "same", "manual");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  auto v = versions();
  ASSERT_EQ(v.size(), 3u);
  for (const auto& row : v) EXPECT_EQ(row[2], sha256_hex("same"));
  EXPECT_EQ(blobs().size(), 1u);
  EXPECT_EQ(store_files(), std::vector<std::string>{sha256_hex("same")});
}

// Once some content has been recorded twice, the versions ids and the blobs rowids part ways;
// the result must still name the new version.
TEST_F(IngestTest, ResultIsTheNewVersionsId) {
  struct Step {
    std::string path, content;
  };
  for (const Step& s : {Step{"a", "x"}, Step{"a", "x"}, Step{"b", "y"}, Step{"a", "x"},
                        Step{"c", "z"}, Step{"b", "y"}}) {
    int64_t id = ingest_bytes(db_, store_, s.path, s.content, "manual");
    auto rows =
        sql(cfg_.index_path, "SELECT path,digest FROM versions WHERE id=" + std::to_string(id));
    ASSERT_EQ(rows.size(), 1u) << s.path;
    EXPECT_EQ(rows[0][0], s.path);
    EXPECT_EQ(rows[0][1], sha256_hex(s.content));
    EXPECT_EQ(sql(cfg_.index_path, "SELECT MAX(id) FROM versions")[0][0], std::to_string(id));
  }
}

// The blob is put in place only under the write lock, together with its row: a refused row
// leaves no blob that nothing names, and no temporary.
TEST_F(IngestTest, ReadOnlyDatabaseGivesZeroAndLeavesNothing) {
  ASSERT_GE(ingest_bytes(db_, store_, "earlier", "earlier", "manual"), 1);
  // The connection has inserted before: its stale rowid must not come back as a result.
  db_.exec("PRAGMA query_only=ON;");
  EXPECT_EQ(ingest_bytes(db_, store_, "p", "content", "manual"), 0);
  EXPECT_EQ(store_.get(sha256_hex("content")), "");
  SpoolAudit a = audit_spool(store_.root);
  EXPECT_EQ(a.temporaries + a.writers, 0);
  EXPECT_EQ(versions().size(), 1u);
  EXPECT_EQ(blobs().size(), 1u);
}

// Root writes to a file whatever its mode, so for root the file is made read-only by a read-only
// bind mount of it in a private mount namespace of a child.
TEST_F(IngestTest, ReadOnlyDatabaseFileOnFreshConnection) {
  const std::string index = cfg_.index_path;
  bool as_root = ::geteuid() == 0;
  if (!as_root) ::chmod(index.c_str(), 0444);
  int rc = in_child(20, [&] {
    if (as_root &&
        (::unshare(CLONE_NEWNS) != 0 ||
         ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount(index.c_str(), index.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
         ::mount(nullptr, index.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0))
      return 77;
    kestrold::Db ro(index);
    kestrold::Store store(cfg_.spool_dir);
    return ingest_bytes(ro, store, "p", "content", "manual") == 0 ? 0 : 3;
  });
  if (rc == 77) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(store_.get(sha256_hex("content")), "content");
  EXPECT_TRUE(versions().empty());
}

// The version row and the blob row are written together or not at all.
TEST_F(IngestTest, FailedRowLeavesNeitherRow) {
  struct Case {
    const char* name;
    const char* trigger;
  };
  for (const Case& tc : {
           Case{"versions",
                "CREATE TRIGGER f BEFORE INSERT ON versions BEGIN SELECT "
                "RAISE(ABORT,'no'); END;"},
           Case{"blobs",
                "CREATE TRIGGER f BEFORE INSERT ON blobs BEGIN SELECT RAISE(ABORT,'no'); END;"},
       }) {
    SCOPED_TRACE(tc.name);
    ASSERT_OK(db_.run(tc.trigger));
    EXPECT_EQ(ingest_bytes(db_, store_, "p", std::string("new ") + tc.name, "manual"), 0);
    EXPECT_TRUE(versions().empty());
    EXPECT_TRUE(blobs().empty());
    ASSERT_OK(db_.run("DROP TRIGGER f;"));
  }
  EXPECT_GE(ingest_bytes(db_, store_, "p", "new blobs", "manual"), 1);
  EXPECT_EQ(blobs().size(), 1u);
}

TEST_F(IngestTest, StoreFailurePropagatesWithoutRow) {
  std::string d = sha256_hex("blocked");
  write_file(cfg_.spool_dir + "/" + d.substr(0, 2), "a file where the fan-out directory goes");
  EXPECT_THROW(ingest_bytes(db_, store_, "p", "blocked", "manual"), std::system_error);
  EXPECT_TRUE(versions().empty());
  EXPECT_TRUE(blobs().empty());
}

TEST_F(IngestTest, FileLimitIsInclusive) {
  struct Case {
    uint64_t limit;
    std::size_t size;
    bool recorded;
  };
  for (const Case& tc : {
           Case{10485760, 10485760, true},
           Case{10485760, 10485761, false},
           Case{0, 0, true},
           Case{0, 1, false},
           Case{5, 5, true},
           Case{5, 6, false},
       }) {
    SCOPED_TRACE("limit " + std::to_string(tc.limit) + " size " + std::to_string(tc.size));
    kestrold::Config cfg = cfg_;
    cfg.max_file_bytes = tc.limit;
    std::string content(tc.size, static_cast<char>('a' + tc.size % 26));
    std::string path = files_ / ("f" + std::to_string(tc.limit) + "_" + std::to_string(tc.size));
    write_file(path, content);
    std::size_t rows_before = versions().size();
    int64_t id = ingest_file(db_, store_, cfg, path, "manual");
    if (tc.recorded) {
      EXPECT_GE(id, 1);
      EXPECT_EQ(versions().size(), rows_before + 1);
      EXPECT_EQ(store_.get(sha256_hex(content)), content);
    } else {
      EXPECT_EQ(id, -1);
      EXPECT_EQ(versions().size(), rows_before);
      EXPECT_FALSE(fs::exists(store_.path_for(sha256_hex(content))));
    }
  }
}

TEST_F(IngestTest, FileRefusals) {
  fs::create_directory(files_ / "dir");
  ASSERT_EQ(::mkfifo((files_ / "fifo").c_str(), 0644), 0);
  fs::create_symlink(files_ / "nowhere", files_ / "dangling");
  for (const std::string& p : {files_ / "missing", files_ / "dir", files_ / "dangling",
                               std::string("/dev/null"), files_ / "fifo"}) {
    SCOPED_TRACE(p);
    // Bounded: a FIFO without a writer would block a reader that waited for one.
    int rc = in_child(10, [&] {
      kestrold::Db db(cfg_.index_path);
      kestrold::Store store(cfg_.spool_dir);
      return ingest_file(db, store, cfg_, p, "manual") == -1 ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
  }
  EXPECT_TRUE(versions().empty());
  EXPECT_TRUE(store_files().empty());
}

// A huge sparse file over the limit is refused from its size; reading it whole would take far
// longer than the child is allowed, and far more memory than it has.
TEST_F(IngestTest, OversizedFileRefusedWithoutReadingIt) {
  std::string path = files_ / "sparse";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);
    ::close(fd);
  }
  int rc = in_child(10, [&] {
    kestrold::Db db(cfg_.index_path);
    kestrold::Store store(cfg_.spool_dir);
    kestrold::Config cfg = cfg_;
    cfg.max_file_bytes = 1 << 20;
    return ingest_file(db, store, cfg, path, "manual") == -1 ? 0 : 3;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(versions().empty());
}

TEST_F(IngestTest, FileBytesAndPathKeptExactly) {
  std::string content = std::string("a\r\nb\0c\r", 7) + std::string(3, '\xff');
  write_file(files_ / "a.txt", content);
  int64_t one = ingest_file(db_, store_, cfg_, files_ / "a.txt", "snapshot");
  int64_t two = ingest_file(db_, store_, cfg_, files_.path() + "/./a.txt", "manual");
  ASSERT_GE(one, 1);
  ASSERT_GE(two, 1);
  auto v = versions();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[0][1], files_ / "a.txt");
  EXPECT_EQ(v[0][4], "snapshot");
  EXPECT_EQ(v[1][1], files_.path() + "/./a.txt");
  EXPECT_EQ(v[0][2], sha256_hex(content));
  EXPECT_EQ(v[1][2], sha256_hex(content));
  EXPECT_EQ(store_.get(sha256_hex(content)), content);
}

// Adds one file to the batch: whether it was taken; a failure fails the test.
bool add(IngestBatch& batch, const kestrold::Config& cfg, const std::string& path) {
  bool added = false;
  EXPECT_OK(batch.add_file(cfg, path, "monitor", added));
  return added;
}

// Flushes the batch: the rows it committed; a failure fails the test.
int64_t flushed(IngestBatch& batch) {
  int64_t n = -1;
  EXPECT_OK(batch.flush(n));
  return n;
}

TEST_F(IngestTest, BatchCommitsOnlyOnFlush) {
  write_file(files_ / "a", "one");
  write_file(files_ / "b", "two");
  write_file(files_ / "c", "one");
  {
    IngestBatch batch(db_, store_);
    EXPECT_EQ(flushed(batch), 0);
    for (const char* n : {"a", "b", "c"}) EXPECT_TRUE(add(batch, cfg_, files_ / n));
    EXPECT_TRUE(versions().empty());
    EXPECT_FALSE(fs::exists(store_.path_for(sha256_hex("one"))));
    EXPECT_EQ(flushed(batch), 3);
    EXPECT_EQ(batch.recorded(), 3);

    write_file(files_ / "d", "four");
    EXPECT_TRUE(add(batch, cfg_, files_ / "d"));
    EXPECT_EQ(flushed(batch), 1);
    EXPECT_EQ(batch.recorded(), 4);
  }
  auto v = versions();
  ASSERT_EQ(v.size(), 4u);
  EXPECT_EQ(v[0][1], files_ / "a");
  EXPECT_EQ(v[2][1], files_ / "c");
  for (const auto& row : v) EXPECT_EQ(row[4], "monitor");
  EXPECT_NE(v[0][3], "0");
  EXPECT_EQ(blobs().size(), 3u);
  EXPECT_EQ(store_files().size(), 3u) << "no temporaries remain";
  EXPECT_EQ(store_.get(sha256_hex("two")), "two");
}

// A batch's blobs are put in place while its rows are written: when a blob cannot be, none of
// the rows may commit, and the next batch records them all.
TEST_F(IngestTest, BatchWhoseBlobCannotBePlacedCommitsNoRow) {
  write_file(files_ / "a", "placed");
  write_file(files_ / "b", "blocked");
  const std::string blocked = store_.path_for(sha256_hex("blocked"));
  {
    IngestBatch batch(db_, store_);
    for (const char* n : {"a", "b"}) EXPECT_TRUE(add(batch, cfg_, files_ / n));
    // A directory under the blob's name, made after the file was staged, refuses the rename.
    fs::create_directories(blocked + "/in-the-way");
    EXPECT_FALSE(batch.flush().ok());
  }
  EXPECT_TRUE(versions().empty());
  EXPECT_TRUE(blobs().empty());
  EXPECT_EQ(sql(cfg_.index_path, "SELECT n FROM counts ORDER BY name"),
            (std::vector<std::vector<std::string>>{{"0"}, {"0"}}));

  fs::remove_all(blocked);
  IngestBatch again(db_, store_);
  for (const char* n : {"a", "b"}) EXPECT_TRUE(add(again, cfg_, files_ / n));
  EXPECT_EQ(flushed(again), 2);
  EXPECT_EQ(store_.get(sha256_hex("blocked")), "blocked");
  EXPECT_EQ(blobs().size(), 2u);
}

TEST_F(IngestTest, BatchRefusesWhatFileIngestionRefuses) {
  kestrold::Config cfg = cfg_;
  cfg.max_file_bytes = 3;
  write_file(files_ / "big", "four");
  write_file(files_ / "ok", "abc");
  fs::create_directory(files_ / "dir");
  IngestBatch batch(db_, store_);
  EXPECT_FALSE(add(batch, cfg, files_ / "missing"));
  EXPECT_FALSE(add(batch, cfg, files_ / "dir"));
  EXPECT_FALSE(add(batch, cfg, files_ / "big"));
  EXPECT_TRUE(add(batch, cfg, files_ / "ok"));
  EXPECT_EQ(flushed(batch), 1);
  EXPECT_EQ(versions().size(), 1u);
}

TEST_F(IngestTest, BatchDiscardsWhatWasNotFlushed) {
  write_file(files_ / "a", "unflushed");
  {
    IngestBatch batch(db_, store_);
    EXPECT_TRUE(add(batch, cfg_, files_ / "a"));
  }
  EXPECT_TRUE(versions().empty());
  EXPECT_TRUE(store_files().empty());
}

// A blob that was already stored when its file was added may be collected before the batch
// commits: the flush writes it again from the file, or drops the row when the file has changed,
// so that no committed row names a missing blob.
TEST_F(IngestTest, BatchRestoresABlobCollectedMeanwhile) {
  std::string d = sha256_hex("shared");
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "file changed" : "file unchanged");
    ingest_bytes(db_, store_, "earlier", "shared", "manual");
    std::size_t rows_before = versions().size();
    std::string path = files_ / (changed ? "changed" : "same");
    write_file(path, "shared");
    IngestBatch batch(db_, store_);
    EXPECT_TRUE(add(batch, cfg_, path));
    fs::remove(store_.path_for(d));
    if (changed) write_file(path, "other now");
    EXPECT_EQ(flushed(batch), changed ? 0 : 1);
    auto v = versions();
    EXPECT_EQ(v.size(), rows_before + (changed ? 0 : 1));
    EXPECT_EQ(v.back()[1], changed ? "earlier" : path);
    EXPECT_EQ(store_.get(d), changed ? "" : "shared");
  }
}
