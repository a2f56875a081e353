// End-to-end tests of gc, purge, diff, restore and sync through the built binary, each in a fresh
// home, and a stress run of collection racing deletions and re-recording in other processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::RunOptions;
using testing::RunResult;
using testing::sql;
using testing::TempDir;
using testing::write_file;

using namespace std::string_literals;

class MaintenanceCli : public ::testing::Test {
 protected:
  RunResult cli(const std::vector<std::string>& args) { return testing::run(home.path(), args); }
  // Records content under a fresh file name and returns its digest.
  std::string ingest(const std::string& name, const std::string& content) {
    std::string path = files / name;
    write_file(path, content);
    RunResult r = cli({"ingest", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.rfind("id=", 0), 0u) << r.out;
    return sha256_hex(content);
  }
  std::string index() const { return home / "data/index.sqlite"; }
  std::string blob_path(const std::string& digest) const {
    return home / ("data/spool/" + digest.substr(0, 2) + "/" + digest);
  }
  std::vector<std::vector<std::string>> q(const std::string& query) { return sql(index(), query); }
  // Rewrites one setting of config.toml after the first run has written it.
  void set_config(const std::string& from, const std::string& to) {
    ASSERT_EQ(cli({"stats"}).status, 0);
    std::string path = home / "config/config.toml";
    std::string text = read_file(path);
    std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    write_file(path, text.replace(at, from.size(), to));
  }

  TempDir home;
  TempDir files;
};

TEST_F(MaintenanceCli, GcRemovesBlobsOfDeletedVersionsOnce) {
  EXPECT_EQ(cli({"gc"}).out, "gc=0\n");
  std::string a = ingest("a.txt", "alpha\n");
  std::string b = ingest("b.txt", "beta\n");
  q("DELETE FROM versions WHERE digest='" + a + "';");
  RunResult r = cli({"gc"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "gc=1\n");
  EXPECT_FALSE(fs::exists(blob_path(a)));
  EXPECT_TRUE(q("SELECT 1 FROM blobs WHERE digest='" + a + "';").empty());
  EXPECT_EQ(read_file(blob_path(b)), "beta\n");
  EXPECT_EQ(q("SELECT digest FROM blobs;"), (std::vector<std::vector<std::string>>{{b}}));
  EXPECT_EQ(cli({"gc"}).out, "gc=0\n");
}

// A blob file that no row names was left by a writer killed before its commit: nothing can
// ever name it without writing it again, so gc removes it. Other files are left alone.
TEST_F(MaintenanceCli, GcRemovesBlobFileWithoutRow) {
  std::string a = ingest("a.txt", "a");
  std::string stray = sha256_hex("stray");
  write_file(blob_path(stray), "stray");
  write_file(blob_path(stray) + ".note", "not a blob's name");
  EXPECT_EQ(cli({"gc"}).out, "gc=1\n");
  EXPECT_FALSE(fs::exists(blob_path(stray)));
  EXPECT_TRUE(fs::exists(blob_path(stray) + ".note"));
  EXPECT_EQ(cli({"show", a}).out, "a");
  EXPECT_EQ(cli({"gc"}).out, "gc=0\n");
}

TEST_F(MaintenanceCli, PurgeRemovesAgedVersionsButNewestOfEachPath) {
  // Versions of one file name recorded over time; ingest keys them by the path given.
  std::string p = files / "p.txt", s = files / "s.txt";
  for (const char* content : {"p1", "p2"}) {
    write_file(p, content);
    ASSERT_EQ(cli({"ingest", p}).status, 0);
  }
  for (const char* content : {"s1", "s2"}) {
    write_file(s, content);
    ASSERT_EQ(cli({"ingest", s}).status, 0);
  }
  q("UPDATE versions SET mtime=CAST(strftime('%s','now') AS INTEGER)-10*86400;");
  write_file(p, "p3");
  ASSERT_EQ(cli({"ingest", p}).status, 0);

  RunResult r = cli({"purge"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "purge=3\n");
  EXPECT_EQ(q("SELECT path,digest FROM versions ORDER BY id;"),
            (std::vector<std::vector<std::string>>{{s, sha256_hex("s2")}, {p, sha256_hex("p3")}}));
  // Blobs stay until gc.
  EXPECT_EQ(q("SELECT COUNT(*) FROM blobs;")[0][0], "5");
  EXPECT_EQ(read_file(blob_path(sha256_hex("p1"))), "p1");
  EXPECT_EQ(cli({"purge"}).out, "purge=0\n");
  EXPECT_EQ(cli({"gc"}).out, "gc=3\n");
}

TEST_F(MaintenanceCli, PurgeWithNegativeRetentionKeepsEverything) {
  set_config("keep_days = 5", "keep_days = -1");
  std::string p = files / "p.txt";
  for (const char* content : {"1", "2"}) {
    write_file(p, content);
    ASSERT_EQ(cli({"ingest", p}).status, 0);
  }
  q("UPDATE versions SET mtime=0;");
  EXPECT_EQ(cli({"purge"}).out, "purge=0\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM versions;")[0][0], "2");
}

TEST_F(MaintenanceCli, DiffPrintsExactBytes) {
  std::string hi = ingest("hi", "hi"), ho = ingest("ho", "ho");
  std::string zero = ingest("zero", "a\0b"s);
  std::string lines = ingest("lines", "x\ny\n");
  std::string missing = sha256_hex("never stored");
  // path_for of "../x" would be the home's own x, beside data/.
  write_file(home / "x", "outside");
  struct Case {
    std::string a, b, want;
  } cases[] = {
      {hi, ho, "--- a\n+++ b\n-hi\n+ho\n"},
      {ho, hi, "--- a\n+++ b\n-ho\n+hi\n"},
      {hi, hi, ""},
      {zero, hi, "--- a\n+++ b\n-a\0b\n+hi\n"s},
      {hi, zero, "--- a\n+++ b\n-hi\n+a\0b\n"s},
      {lines, hi, "--- a\n+++ b\n-x\ny\n\n+hi\n"},
  };
  for (const Case& c : cases) {
    RunResult r = cli({"diff", c.a, c.b});
    EXPECT_EQ(r.status, 0) << c.a << " " << c.b;
    EXPECT_EQ(r.out, c.want) << c.a << " " << c.b;
  }
  // A digest that names no blob is an error, never an empty content.
  struct Bad {
    std::string a, b, err;
  } bad[] = {
      {hi, missing, "kestrold: no blob " + missing + "\n"},
      {missing, missing, "kestrold: no blob " + missing + "\n"},
      {"../x", hi, "kestrold: no blob ../x\n"},
  };
  for (const Bad& c : bad) {
    RunResult r = cli({"diff", c.a, c.b});
    EXPECT_EQ(r.status, 1) << c.a << " " << c.b;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(MaintenanceCli, DiffWithOneDigestPrintsUsage) {
  std::string hi = ingest("hi", "hi");
  RunResult r = cli({"diff", hi});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage:"), std::string::npos) << r.out;
}

TEST_F(MaintenanceCli, RestoreIntoNewNestedDirectoryTwice) {
  std::string content = "restored\n\0tail"s;
  std::string d = ingest("f", content);
  TempDir out;
  std::string dst = out / "a/b/c/f.txt";
  for (int i = 0; i < 2; ++i) {
    RunResult r = cli({"restore", d, dst});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(read_file(dst), content);
  }
}

TEST_F(MaintenanceCli, RestoreEmptyBlob) {
  std::string d = ingest("empty", "");
  TempDir out;
  write_file(out / "e", "old");
  RunResult r = cli({"restore", d, out / "e"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(fs::file_size(out / "e"), 0u);
}

TEST_F(MaintenanceCli, RestoreMissingBlobCreatesNothing) {
  TempDir out;
  write_file(home / "x", "outside");
  for (const std::string& digest : {sha256_hex("never stored"), "../x"s}) {
    RunResult r = cli({"restore", digest, out / "new/dir/f"});
    EXPECT_EQ(r.status, 1) << digest;
    EXPECT_EQ(r.out, "err=missing blob\n") << digest;
    EXPECT_FALSE(fs::exists(out / "new")) << digest;
  }
}

TEST_F(MaintenanceCli, RestoreBareFileNameIntoWorkingDirectory) {
  std::string d = ingest("n", "notes\n");
  TempDir cwd;
  RunOptions opt;
  opt.home = home.path();
  opt.cwd = cwd.path();
  RunResult r = testing::run_kestrold({"restore", d, "notes.txt"}, opt);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n");
  EXPECT_EQ(read_file(cwd / "notes.txt"), "notes\n");
}

TEST_F(MaintenanceCli, RestoreOntoDirectoryFails) {
  std::string d = ingest("f", "content");
  TempDir out;
  write_file(out / "dir/keep", "kept");
  RunResult r = cli({"restore", d, out / "dir"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.rfind("err=", 0), 0u) << r.out;
  EXPECT_GT(r.out.size(), 5u);
  EXPECT_EQ(read_file(out / "dir/keep"), "kept");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out.path()))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"dir"});
}

TEST_F(MaintenanceCli, FailedRestoreLeavesExistingDestination) {
  TempDir out;
  std::string dst = out / "keep.txt";
  write_file(dst, "previous");
  // A blob that is missing, and one whose name holds something that cannot be read as a file.
  std::string unreadable = sha256_hex("unreadable");
  fs::create_directories(blob_path(unreadable));
  for (const std::string& digest : {sha256_hex("never stored"), unreadable}) {
    RunResult r = cli({"restore", digest, dst});
    EXPECT_EQ(r.status, 1) << digest;
    EXPECT_EQ(r.out.rfind("err=", 0), 0u) << r.out;
    EXPECT_EQ(read_file(dst), "previous");
  }
}

TEST_F(MaintenanceCli, SyncReportsNoUploads) {
  EXPECT_EQ(cli({"sync"}).out, "sync=0\n");
  // A URL that no transport speaks fails before any connection is tried.
  set_config("url = \"\"", "url = \"ftp://backup.example\"");
  std::string a = ingest("a", "a"), b = ingest("b", "b");
  RunResult r = cli({"sync"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "sync=0\n");
  EXPECT_EQ(r.err.rfind("kestrold: sync: ", 0), 0u) << r.err;
  EXPECT_EQ(read_file(blob_path(a)), "a");
  EXPECT_EQ(read_file(blob_path(b)), "b");
}

TEST_F(MaintenanceCli, GcRacingReRecordingNeverLosesANamedBlob) {
  TempDir tree;
  std::vector<std::string> names = {"a.txt",          "b.txt", "dup1",       "sub/dup2",
                                    "sub/deep/c.bin", "empty", "sub/empty2", "big"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string content = "content " + std::to_string(i % 3);  // shared blobs across paths
    if (names[i].find("empty") != std::string::npos) content.clear();
    if (names[i] == "big") content.assign(256 << 10, 'b');
    write_file(tree / names[i], content);
  }

  ASSERT_EQ(cli({"stats"}).status, 0);  // the index exists before the first delete
  std::atomic<bool> stop{false};
  std::atomic<int> gc_failures{0}, collected{0};
  std::thread collector([&] {
    while (!stop) {
      RunResult r = cli({"gc"});
      if (r.status != 0 || r.out.rfind("gc=", 0) != 0)
        ++gc_failures;
      else
        collected += std::atoi(r.out.c_str() + 3);
    }
  });
  // Stops the collector however the loop below is left, a failed assertion included.
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      if (t.joinable()) t.join();
    }
  } joiner{stop, collector};

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int rounds = 0;
  while (std::chrono::steady_clock::now() < deadline && !HasFailure()) {
    q("DELETE FROM versions;");
    RunResult r = cli({"add", tree.path()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    auto rows = q("SELECT path,digest FROM versions;");
    EXPECT_EQ(rows.size(), names.size());
    for (const auto& row : rows) {
      std::string content;
      ASSERT_OK(read_regular_file(blob_path(row[1]), UINT64_MAX, content))
          << "round " << rounds << ": blob of " << row[0] << " is gone";
      EXPECT_EQ(sha256_hex(content), row[1]) << row[0];
    }
    ++rounds;
  }
  stop = true;
  collector.join();
  EXPECT_EQ(gc_failures, 0);
  EXPECT_GT(rounds, 0);
  // Collections did find the deleted versions' blobs, so they met the re-recording.
  EXPECT_GT(collected, 0);
  RecordProperty("rounds", rounds);
  RecordProperty("collected", collected.load());
  // Whatever the last collection saw, everything the index names is still referenced and kept.
  EXPECT_EQ(cli({"gc"}).out, "gc=0\n");
  std::set<std::string> digests;
  for (const auto& row : q("SELECT digest FROM versions;")) digests.insert(row[0]);
  for (const std::string& d : digests) EXPECT_TRUE(fs::exists(blob_path(d))) << d;
}

}  // namespace
}  // namespace kestrold

namespace kestrold {
namespace {

// What a kill or a power cut leaves without damage is told apart from damage by verify: counted
// on stderr as leftovers that gc clears, with status 0; a blob a version names that is gone is
// still damage.
TEST(VerifyLeftovers, AreToldApartFromDamageAndClearedByGc) {
  struct Case {
    const char* name;
    // Turns a home holding one ingested content (named by a version) and one other blob file.
    std::function<void(const std::string& index, const std::string& spool, const std::string& named,
                       const std::string& other)>
        make;
    int status;
    const char* err;  // what its stderr holds
  };
  auto blob = [](const std::string& spool, const std::string& d) {
    return spool + "/" + d.substr(0, 2) + "/" + d;
  };
  const Case cases[] = {
      {"AFileNoRowNamesYet", [](auto&, auto&, auto&, auto&) {}, 0,
       "kestrold: verify: leftover: blob files that no row names, which gc removes: "},
      {"ARowWhoseFileACollectionTook",
       [&](const std::string& index, const std::string& spool, const std::string&,
           const std::string& other) {
         sql(index, "INSERT INTO blobs VALUES('" + other + "',5);");
         fs::remove(blob(spool, other));
       },
       0,
       "kestrold: verify: leftover: rows of blobs no version names whose files are gone, which "
       "gc removes: "},
      {"ABlobAVersionNamesIsGone",
       [&](const std::string&, const std::string& spool, const std::string& named,
           const std::string& other) {
         fs::remove(blob(spool, named));
         fs::remove(blob(spool, other));
       },
       1, " is missing from the store"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, files;
    write_file(files / "a", "named");
    ASSERT_EQ(testing::run(home.path(), {"ingest", files / "a"}).status, 0);
    const std::string spool = home / "data/spool", index = home / "data/index.sqlite";
    const std::string other = sha256_hex("other");
    write_file(blob(spool, other), "other");
    c.make(index, spool, sha256_hex("named"), other);
    RunResult r = testing::run(home.path(), {"verify"});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status != 0) continue;
    EXPECT_EQ(r.out.rfind("verify=", 0), 0u);
    EXPECT_NE(r.out.find(" missing=0"), std::string::npos) << r.out;
    ASSERT_EQ(testing::run(home.path(), {"gc"}).status, 0);
    r = testing::run(home.path(), {"verify"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// A verify beside runs that record and collect all the time finds nothing wrong: what it compares
// is one state of the index, and what changed since is looked at again.
TEST(VerifyLeftovers, AVerifyBesideIngestsAndCollectionsIsNeverRed) {
  TempDir home, files;
  ASSERT_EQ(testing::run(home.path(), {"stats"}).status, 0);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    for (int i = 0; !stop; ++i) {
      write_file(files / "f", "content " + std::to_string(i));
      testing::run(home.path(), {"ingest", files / "f"});
      if (i % 5 == 0) {
        sql(home / "data/index.sqlite", "DELETE FROM versions WHERE id % 3 = 0;");
        testing::run(home.path(), {"gc"});
      }
    }
  });
  int red = 0;
  std::string lines;
  for (int i = 0; i < 30; ++i) {
    RunResult r = testing::run(home.path(), {"verify"});
    if (r.status != 0) {
      ++red;
      lines += r.err;
    }
  }
  stop = true;
  busy.join();
  EXPECT_EQ(red, 0) << lines;
}

}  // namespace
}  // namespace kestrold
