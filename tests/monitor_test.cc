// Tests of the root monitor: which entries of a tree a walk records and under which paths, what
// it passes over (special files, bad links, unreadable directories, kestrold's own home) and
// repeated walks.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kestrold::monitor_once;
using kestrold::monitor_poll;
using kestrold::sha256_hex;
using namespace kestrold::testing;

namespace {

class MonitorTest : public ::testing::Test {
 protected:
  // Recorded paths in sorted order, each with its reason.
  std::vector<std::string> recorded() {
    // Each entry is the path, a space and the reason, as in "/tmp/x/a monitor".
    std::vector<std::string> out;
    for (auto& row : sql(cfg_.index_path, "SELECT path, reason FROM versions"))
      out.push_back(row[0] + " " + row[1]);
    // The query has no ORDER BY, so sorting here makes the comparison independent of the order in
    // which the walk recorded things.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Duplicates are kept, so a path recorded by three walks appears three times.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (auto& row : sql(cfg_.index_path, "SELECT path FROM versions")) out.push_back(row[0]);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Gives an empty string unless the path has exactly one version, so a missing or repeated
  // recording also fails a comparison with a real digest.
  std::string digest_of(const std::string& path) {
    auto rows = sql(cfg_.index_path, "SELECT digest FROM versions WHERE path='" +
                                         kestrold::db_safe_string(path) + "'");
    return rows.size() == 1 ? rows[0][0] : "";
  }

  // The home lies outside the walked tree, so the index and the spool never turn up among the
  // recorded files. The members below depend on this order: cfg_ reads home_, and db_ and store_
  // read cfg_.
  TempDir home_, tree_;
  std::string root_ = tree_.path();
  kestrold::Config cfg_ = kestrold::load_config(home_.path());
  kestrold::Db db_{cfg_.index_path};
  kestrold::Store store_{cfg_.spool_dir};
};

}  // namespace

TEST_F(MonitorTest, RecordsEveryRegularFileDepthFirst) {
  write_file(root_ + "/a", "a");
  write_file(root_ + "/.hidden", "h");
  write_file(root_ + "/sub/b", "b");
  // The explicit length keeps the NUL byte; built from the literal alone, the string would end
  // after the first "c".
  write_file(root_ + "/sub/deeper/c", std::string("c\0c", 3));
  fs::create_directories(root_ + "/empty");
  monitor_once(db_, store_, cfg_, {root_});
  EXPECT_EQ(recorded(),
            (std::vector<std::string>{root_ + "/.hidden monitor", root_ + "/a monitor",
                                      root_ + "/sub/b monitor", root_ + "/sub/deeper/c monitor"}));
  EXPECT_EQ(digest_of(root_ + "/sub/deeper/c"), sha256_hex(std::string("c\0c", 3)));
  EXPECT_EQ(store_.get(sha256_hex("b")), "b");
  EXPECT_EQ(sql(cfg_.index_path, "SELECT COUNT(*) FROM blobs")[0][0], "4");
}

TEST_F(MonitorTest, RootTextIsKeptAsGiven) {
  write_file(root_ + "/x/f", "f");
  // The trailing slash does not double up in the recorded path, while "/./" is kept. The one file
  // is therefore recorded twice, under two spellings.
  monitor_once(db_, store_, cfg_, {root_ + "/", root_ + "/./x"});
  EXPECT_EQ(paths(), (std::vector<std::string>{root_ + "/./x/f", root_ + "/x/f"}));
}

TEST_F(MonitorTest, MissingRootsAndFileRootsArePassedOver) {
  write_file(root_ + "/good/f", "f");
  write_file(root_ + "/plain", "not a directory");
  monitor_once(db_, store_, cfg_, {});
  EXPECT_TRUE(paths().empty());
  // A bad root does not stop the walk: the good one comes last and is still recorded.
  monitor_once(db_, store_, cfg_, {root_ + "/missing", root_ + "/plain", "", root_ + "/good"});
  EXPECT_EQ(paths(), std::vector<std::string>{root_ + "/good/f"});
}

TEST_F(MonitorTest, SpecialFilesArePassedOverAndLinksRecordedWhateverTheyLeadTo) {
  write_file(root_ + "/kept", "kept");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0644), 0);
  fs::create_symlink(root_ + "/nowhere", root_ + "/dangling");
  fs::create_symlink(root_ + "/loop_b", root_ + "/loop_a");  // a type that cannot be read
  fs::create_symlink(root_ + "/loop_a", root_ + "/loop_b");
  fs::create_symlink(root_ + "/fifo", root_ + "/to_fifo");
  fs::create_symlink("/dev/null", root_ + "/to_device");
  // Bounded: a walk that opened the FIFO for reading would wait for a writer forever.
  int rc = in_child(20, [&] {
    // The child opens its own Db and Store, because an SQLite connection must not be carried
    // across a fork. The parent then reads the results from the index on disk.
    kestrold::Db db(cfg_.index_path);
    kestrold::Store store(cfg_.spool_dir);
    monitor_once(db, store, cfg_, {root_});
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(paths(), (std::vector<std::string>{root_ + "/dangling", root_ + "/kept",
                                               root_ + "/loop_a", root_ + "/loop_b",
                                               root_ + "/to_device", root_ + "/to_fifo"}));
  // A link's content is the text of its target, so its digest can be computed even when the target
  // is a device or the link is part of a loop.
  EXPECT_EQ(digest_of(root_ + "/to_device"), sha256_hex("/dev/null"));
  EXPECT_EQ(digest_of(root_ + "/loop_a"), sha256_hex(root_ + "/loop_b"));
}

TEST_F(MonitorTest, LinksAreRecordedAsLinksAndNeverFollowed) {
  TempDir outside;
  write_file(outside / "target", "target bytes");
  write_file(outside / "dir/inner", "inner");
  write_file(root_ + "/own", "own");
  fs::create_symlink(outside / "target", root_ + "/link");
  fs::create_symlink(outside / "dir", root_ + "/dirlink");
  // This link leads back to the root, so a walk that followed it would go round in circles.
  fs::create_directory_symlink(root_, root_ + "/self");
  monitor_once(db_, store_, cfg_, {root_});
  EXPECT_EQ(paths(), (std::vector<std::string>{root_ + "/dirlink", root_ + "/link", root_ + "/own",
                                               root_ + "/self"}));
  EXPECT_EQ(digest_of(root_ + "/link"), sha256_hex(outside / "target"));
  EXPECT_EQ(digest_of(root_ + "/dirlink"), sha256_hex(outside / "dir"));
  EXPECT_FALSE(fs::exists(store_.path_for(sha256_hex("target bytes"))));
  auto modes =
      sql(cfg_.index_path, "SELECT DISTINCT mode FROM versions WHERE path<>'" + root_ + "/own'");
  // The mode is stored whole, file type included: 0120777 is a symbolic link with permissions
  // 0777, which SQL returns as decimal 41471. DISTINCT leaves one row because all three links
  // share it.
  EXPECT_EQ(modes, (std::vector<std::vector<std::string>>{{std::to_string(0120777)}}));
}

TEST_F(MonitorTest, FileOverLimitPassedOver) {
  kestrold::Config cfg = cfg_;
  // The limit is inclusive: the file of 4 bytes is recorded and the one of 5 is not. An empty file
  // is recorded too.
  cfg.max_file_bytes = 4;
  write_file(root_ + "/small", "1234");
  write_file(root_ + "/large", "12345");
  write_file(root_ + "/sub/small", "");
  monitor_once(db_, store_, cfg, {root_});
  EXPECT_EQ(paths(), (std::vector<std::string>{root_ + "/small", root_ + "/sub/small"}));
  EXPECT_FALSE(fs::exists(store_.path_for(sha256_hex("12345"))));
}

TEST_F(MonitorTest, OwnHomeInsideARootIsNotRecorded) {
  std::string home = root_ + "/.kestrold";
  kestrold::Config cfg = kestrold::load_config(home);
  kestrold::Db db(cfg.index_path);
  kestrold::Store store(cfg.spool_dir);
  // This version is recorded by hand, so it has to survive in the final list although the walks
  // add nothing from the home.
  kestrold::ingest_bytes(db, store, "manual/file", "already stored", "manual");
  write_file(root_ + "/notes", "notes");
  write_file(root_ + "/sub/more", "more");
  monitor_once(db, store, cfg, {root_});
  // Naming the home itself as the root makes no difference; its files are still passed over.
  monitor_once(db, store, cfg, {home});
  auto rows = db.query("SELECT path FROM versions ORDER BY path");
  std::vector<std::string> got;
  for (auto& r : rows) got.push_back(r["path"]);
  EXPECT_EQ(got, (std::vector<std::string>{root_ + "/notes", root_ + "/sub/more", "manual/file"}));
}

// An unreadable subdirectory is passed over and the rest of the tree still recorded. Root reads
// any directory, so the walk then runs without its privileges.
TEST_F(MonitorTest, UnreadableSubdirectoryPassedOver) {
  write_file(root_ + "/before", "before");
  write_file(root_ + "/locked/secret", "secret");
  write_file(root_ + "/z/after", "after");
  const uid_t nobody = 65534;
  bool drop = ::geteuid() == 0;
  if (drop) {
    // Both directories change owner, since the child without privileges must write the index and
    // spool in one and read the other. lchown changes a link itself, not what it points to.
    for (const std::string& top : {home_.path(), tree_.path()}) {
      ASSERT_EQ(::chown(top.c_str(), nobody, nobody), 0);
      for (const auto& e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(::lchown(e.path().c_str(), nobody, nobody), 0);
    }
  }
  fs::permissions(root_ + "/locked", fs::perms::none);
  int rc = in_child(20, [&] {
    // The group has to change first, because after setuid the process no longer has the right to
    // change it. Changing ids also clears the dumpable flag, which the prctl call sets again. A
    // return of 4 fails the check on rc below.
    if (drop && (::setgid(nobody) != 0 || ::setuid(nobody) != 0)) return 4;
    ::prctl(PR_SET_DUMPABLE, 1);
    kestrold::Db db(cfg_.index_path);
    kestrold::Store store(cfg_.spool_dir);
    monitor_once(db, store, cfg_, {root_});
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(paths(), (std::vector<std::string>{root_ + "/before", root_ + "/z/after"}));
}

TEST_F(MonitorTest, PollRepeatsTheWalk) {
  write_file(root_ + "/a", "a");
  write_file(root_ + "/d/b", "b");
  // A count of zero or less means no walk at all, not an endless one.
  for (int count : {0, -1}) {
    monitor_poll(db_, store_, cfg_, {root_}, count);
    EXPECT_TRUE(paths().empty()) << count;
  }
  // Each walk records every file again, changed or not: 2 files over 3 walks give 6 versions,
  // while the unchanged content still makes only 2 blobs.
  monitor_poll(db_, store_, cfg_, {root_}, 3);
  EXPECT_EQ(paths(), (std::vector<std::string>{root_ + "/a", root_ + "/a", root_ + "/a",
                                               root_ + "/d/b", root_ + "/d/b", root_ + "/d/b"}));
  EXPECT_EQ(sql(cfg_.index_path, "SELECT COUNT(*) FROM blobs")[0][0], "2");
}

// More files than one batch holds: every file is committed and no temporary is left behind.
TEST_F(MonitorTest, LargeTreeCommitsEveryFile) {
  // The files spread over 7 directories of 1500 each and share 3000 contents. For example "content
  // 0" is written for i = 0, 3000, 6000 and 9000, in d0, d4, d1 and d5, so duplicates must be
  // recognised across directories.
  const int n = 10500;
  for (int i = 0; i < n; ++i)
    write_file(root_ + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i),
               "content " + std::to_string(i % 3000));
  monitor_once(db_, store_, cfg_, {root_});
  EXPECT_EQ(sql(cfg_.index_path, "SELECT COUNT(*) FROM versions")[0][0], std::to_string(n));
  EXPECT_EQ(sql(cfg_.index_path, "SELECT COUNT(*) FROM blobs")[0][0], "3000");
  // Counts versions whose digest has no blob row; one here would mean a version was committed
  // without its content.
  EXPECT_EQ(sql(cfg_.index_path,
                "SELECT COUNT(*) FROM versions v WHERE NOT EXISTS (SELECT 1 "
                "FROM blobs b WHERE b.digest=v.digest)")[0][0],
            "0");
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(cfg_.spool_dir)) {
    if (e.is_directory()) continue;
    ++files;
    // A finished blob is named by its digest, so a leftover temporary fails this check.
    EXPECT_TRUE(kestrold::is_digest(e.path().filename().string())) << e.path();
  }
  EXPECT_EQ(files, 3000u);
}

// A batch commits while the walk reads the next one; when that commit cannot get the lock, the
// walk fails (it neither hangs nor reports success), nothing of the batch is recorded and none of
// its blobs' temporaries is left behind.
TEST_F(MonitorTest, ABatchThatFailsToCommitMeanwhileFailsTheWalkAndLeavesNothing) {
  // Enough bytes in the first directory that its batch is due before the walk leaves it.
  constexpr int kBigFiles = 8;
  // Eight files of 12 MiB make 96 MiB, and each is filled with its own letter so that no two share
  // a blob.
  for (int i = 0; i < kBigFiles; ++i)
    write_file(root_ + "/a/" + std::to_string(i),
               std::string(12u << 20, static_cast<char>('a' + i)));
  write_file(root_ + "/b/small", "small");
  std::unique_ptr<kestrold::Db> other;
  std::unique_ptr<kestrold::WriteTxn> lock;
  kestrold::WalkOptions options;
  // The lock is taken only when the walk reaches b, after the files of a have been read, so it is
  // the commit of a's batch that meets it.
  options.on_dir = [&](int, const std::string& prefix) {
    if (prefix != root_ + "/b/") return;
    // The transaction belongs to this connection, so other must outlive lock; it is declared first
    // and thus destroyed last.
    other = std::make_unique<kestrold::Db>(cfg_.index_path);
    lock = std::make_unique<kestrold::WriteTxn>(*other);  // held past every writer's busy timeout
    ASSERT_TRUE(lock->ok());
  };
  std::vector<kestrold::WalkOutcome> outcomes;
  EXPECT_FALSE(kestrold::monitor_roots(db_, store_, cfg_, {root_}, outcomes, {}, options).ok());
  // The write lock is released before the checks read the index.
  lock.reset();
  EXPECT_EQ(sql(cfg_.index_path, "SELECT COUNT(*) FROM versions")[0][0], "0");
  for (const auto& e : fs::recursive_directory_iterator(cfg_.spool_dir))
    EXPECT_TRUE(e.is_directory()) << e.path() << " left in the store";
}
