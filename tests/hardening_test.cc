// What a careless or hostile local user can do to a home, shown through the built binary: an open
// umask, homes other users made or can write, blobs damaged in the store, an index that is garbage,
// read-only, locked, full or of another schema, writers killed or racing, walks through swapped
// links, deep trees and few descriptors, and the messages every refusal must give.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Rows = std::vector<std::vector<std::string>>;

// The user tests hand files and directories to when they play another local user.
constexpr uid_t kNobody = 65534;

mode_t mode_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

std::string octal(mode_t m) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
  return buf;
}

// A run that failed as a whole or in part says so in exactly one line naming `needle`.
void expect_one_line(const RunResult& r, int status, const std::string& needle) {
  EXPECT_EQ(r.status, status) << r.out << r.err;
  EXPECT_EQ(r.err.rfind("kestrold: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_FALSE(r.err.empty() || r.err.back() != '\n') << r.err;
  EXPECT_NE(r.err.find(needle), std::string::npos) << "no '" << needle << "' in: " << r.err;
}

// Everything below a directory: each path with its type, mode, owner and (for files) bytes, so
// that a run that must touch nothing can be compared before and after.
std::map<std::string, std::string> tree_state(const std::string& dir) {
  std::map<std::string, std::string> m;
  std::error_code ec;
  auto record = [&](const fs::path& p) {
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string v = octal(st.st_mode) + " uid=" + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode)) v += " " + sha256_hex(read_file(p.string()));
    m[p.string()] = v;
  };
  record(dir);
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    record(it->path());
  return m;
}

class Hardening : public ::testing::Test {
 protected:
  // The home does not exist before the first run, so that kestrold makes every directory of it.
  std::string home() const { return base_ / "home"; }
  std::string index() const { return home() + "/data/index.sqlite"; }
  std::string spool() const { return home() + "/data/spool"; }
  std::string blob(const std::string& d) const { return spool() + "/" + d.substr(0, 2) + "/" + d; }
  Rows q(const std::string& query) const { return sql(index(), query); }

  RunResult kr(const std::vector<std::string>& args, RunOptions opt = {}) {
    opt.home = home();
    return run_kestrold(args, opt);
  }
  // Records content under a fresh file and returns its digest.
  std::string ingest(const std::string& name, const std::string& content) {
    write_file(files_ / name, content);
    RunResult r = kr({"ingest", files_ / name});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return sha256_hex(content);
  }

  TempDir base_, files_;
};

// ---------------------------------------------------------------- 1. a private store

TEST_F(Hardening, StoreIsPrivateWhateverTheUmask) {
  RunOptions open_umask;
  open_umask.umask = 0;
  ASSERT_EQ(kr({"stats"}, open_umask).status, 0);

  // The server keeps a connection open, so SQLite's side files stay while the others write.
  ServeProcess server;
  open_umask.home = home();
  ASSERT_NO_FATAL_FAILURE(server.start(open_umask));
  write_file(files_ / "tree/a.txt", "a\n");
  write_file(files_ / "tree/sub/b.txt", "b\n");
  write_file(files_ / "key", "secret key\n");
  ::chmod((files_ / "key").c_str(), 0600);
  RunResult r = kr({"add", files_ / "tree"}, open_umask);
  ASSERT_EQ(r.status, 0) << r.err;
  r = kr({"ingest", files_ / "key"}, open_umask);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(server.alive());

  EXPECT_TRUE(fs::exists(index() + "-wal"));
  EXPECT_TRUE(fs::exists(index() + "-shm"));
  int dirs = 0, files = 0;
  for (const auto& [path, state] : tree_state(home())) {
    if (fs::is_directory(fs::symlink_status(path))) {
      ++dirs;
      EXPECT_EQ(octal(mode_of(path)), "0700") << path;
    } else {
      ++files;
      EXPECT_EQ(octal(mode_of(path)), "0600") << path;
    }
  }
  EXPECT_GE(dirs, 6);   // the home, config, data, the store and fan-outs
  EXPECT_GE(files, 7);  // config.toml, the index and its side files, four blobs
}

TEST_F(Hardening, HomeOfAnEarlierBuildIsTightenedButTheHomeItselfIsLeft) {
  std::string d = ingest("a.txt", "a\n");
  for (const std::string& dir :
       {home(), home() + "/config", home() + "/data", spool(), spool() + "/" + d.substr(0, 2)})
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(index().c_str(), 0644), 0);
  ASSERT_EQ(::chmod(blob(d).c_str(), 0644), 0);

  RunResult r = kr({"stats"});
  EXPECT_EQ(r.out, "blobs=1\nversions=1\n") << r.err;
  EXPECT_EQ(octal(mode_of(home())), "0755") << "the home is the user's, not ours to change";
  for (const std::string& dir : {home() + "/config", home() + "/data", spool()})
    EXPECT_EQ(octal(mode_of(dir)), "0700") << dir;
  EXPECT_EQ(octal(mode_of(index())), "0600");
  // The store's fan-outs are tightened by the next run that walks them.
  ASSERT_EQ(kr({"gc"}).out, "gc=0\n");
  EXPECT_EQ(octal(mode_of(spool() + "/" + d.substr(0, 2))), "0700");
}

TEST_F(Hardening, RestoreKeepsAnExistingModeAndGivesANewFileTheUmasksMode) {
  std::string d = ingest("a.txt", "restored\n");
  std::string existing = files_ / "out/existing";
  write_file(existing, "before\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0640), 0);
  struct Case {
    mode_t umask;
    std::string dst;
    const char* mode;
  };
  const Case cases[] = {
      {0, existing, "0640"},
      {022, existing, "0640"},
      {0, files_ / "out/new0", "0666"},
      {027, files_ / "out/new027", "0640"},
      {077, files_ / "out/new077", "0600"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dst + " umask " + octal(c.umask));
    RunOptions opt;
    opt.umask = c.umask;
    RunResult r = kr({"restore", d, c.dst}, opt);
    EXPECT_EQ(r.out, "ok\n") << r.err;
    EXPECT_EQ(read_file(c.dst), "restored\n");
    EXPECT_EQ(octal(mode_of(c.dst)), c.mode);
  }
}

// ---------------------------------------------------------------- 2. unsafe homes

TEST_F(Hardening, UnsafeHomeIsRefusedBeforeAnythingIsReadOrWritten) {
  struct Fault {
    const char* name;
    const char* reason;  // in the message
    std::function<int(const std::string&)> apply;
  };
  const Fault faults[] = {
      {"owned by another user", "another user",
       [](const std::string& p) { return ::chown(p.c_str(), kNobody, kNobody); }},
      {"writable by everyone", "writable by others",
       [](const std::string& p) { return ::chmod(p.c_str(), 0777); }},
      {"sticky and writable by everyone, like /tmp", "writable by others",
       [](const std::string& p) { return ::chmod(p.c_str(), 01777); }},
      {"writable by the group", "writable by others",
       [](const std::string& p) { return ::chmod(p.c_str(), 0770); }},
  };
  const char* dirs[] = {"", "/config", "/data", "/data/spool"};
  write_file(files_ / "f", "f\n");
  for (const Fault& f : faults) {
    for (const char* sub : dirs) {
      SCOPED_TRACE(std::string(f.name) + ": home" + sub);
      fs::remove_all(home());
      std::string d = ingest("a.txt", "a\n");
      std::string dir = home() + sub;
      ASSERT_EQ(f.apply(dir), 0) << std::strerror(errno);
      auto before = tree_state(home());
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"ingest", files_ / "f"}, {"stats"}, {"show", d}, {"gc"}}) {
        RunResult r = kr(args);
        expect_one_line(r, 2, dir + " ");
        EXPECT_NE(r.err.find(f.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << args[0];
      }
      EXPECT_EQ(tree_state(home()), before) << "a refused run changed the home";
      if (HasFailure()) return;
    }
  }
}

TEST_F(Hardening, EmptyHomeOthersCanWriteIsLeftEmpty) {
  ASSERT_EQ(::mkdir(home().c_str(), 0700), 0);
  ASSERT_EQ(::chmod(home().c_str(), 01777), 0);
  expect_one_line(kr({"stats"}), 2, home());
  EXPECT_TRUE(fs::is_empty(home())) << "the run wrote into a home it refused";
}

// ---------------------------------------------------------------- 3. verified reads

TEST_F(Hardening, DamagedBlobIsNeverServedAndRecordingRepairsIt) {
  const std::string truth = "the true content of a blob\n";
  const std::string d = sha256_hex(truth);
  struct Damage {
    const char* name;
    std::function<void(const std::string& blob, const std::string& scratch)> apply;
    const char* repair;  // the run that puts the true bytes back, or nullptr
  };
  const Damage damages[] = {
      {"overwritten, same size",
       [&](const std::string& b, const std::string&) {
         write_file(b, std::string(truth.size(), 'X'));
       },
       "ingest"},
      {"truncated",
       [&](const std::string& b, const std::string&) { write_file(b, truth.substr(0, 7)); }, "add"},
      {"emptied", [](const std::string& b, const std::string&) { write_file(b, ""); }, "snapshot"},
      {"a link to a file holding the true bytes",
       [&](const std::string& b, const std::string& scratch) {
         write_file(scratch, truth);
         fs::remove(b);
         fs::create_symlink(scratch, b);
       },
       "add"},
      {"a directory",
       [](const std::string& b, const std::string&) {
         fs::remove(b);
         fs::create_directory(b);
       },
       nullptr},
  };
  int n = 0;
  for (const Damage& dmg : damages) {
    SCOPED_TRACE(dmg.name);
    fs::remove_all(home());
    std::string tree = files_ / ("tree" + std::to_string(n++));
    write_file(tree + "/f", truth);
    ASSERT_EQ(kr({"add", tree}).status, 0);
    const std::string other = ingest("other", "another blob\n");
    const std::string scratch = files_ / "link-target";
    dmg.apply(blob(d), scratch);

    RunResult r = kr({"show", d});
    expect_one_line(r, 1, "corrupt blob " + d);
    EXPECT_EQ(r.err, "kestrold: corrupt blob " + d + "\n");
    EXPECT_EQ(r.out, "");
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"diff", d, other}, {"diff", other, d}}) {
      r = kr(args);
      EXPECT_EQ(r.err, "kestrold: corrupt blob " + d + "\n");
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
    }
    std::string dst = files_ / "restored";
    write_file(dst, "kept\n");
    r = kr({"restore", d, dst});
    EXPECT_EQ(r.out, "err=corrupt blob\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(read_file(dst), "kept\n");
    for (const auto& e : fs::directory_iterator(files_.path()))
      EXPECT_NE(e.path().filename().string().rfind(kTmpPrefix, 0), 0u) << e.path();

    if (!dmg.repair) {
      // Nothing can be put under that name: recording the content fails as a whole and says so,
      // instead of reporting a version whose blob is not there.
      r = kr({"ingest", tree + "/f"});
      EXPECT_TRUE(r.out.empty() || r.out == "id=0\n") << r.out;
      expect_one_line(r, 2, blob(d));
      continue;
    }
    std::string how = dmg.repair;
    // A re-walk takes a file it saw settled and unchanged for what it recorded without reading
    // it; touching the file makes this walk read it, and then it must see the blob is wrong.
    if (how == "add") {
      ASSERT_EQ(::utimensat(AT_FDCWD, (tree + "/f").c_str(), nullptr, 0), 0);
    }
    r = kr({how, how == "add" ? tree : tree + "/f"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = kr({"show", d});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, truth);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(blob(d))));
    EXPECT_EQ(octal(mode_of(blob(d))), "0600");
    r = kr({"restore", d, dst});
    EXPECT_EQ(r.out, "ok\n");
    EXPECT_EQ(read_file(dst), truth);
    if (fs::exists(scratch)) {
      EXPECT_EQ(read_file(scratch), truth) << "the repair wrote through the link";
      fs::remove(scratch);
    }
  }
}

// ---------------------------------------------------------------- 4. index failures

// The commands that read or write the index, each on a home prepared by prepare_index: a path
// with two versions (the older one past retention, so purge has work) and a blob no version
// names (so gc has work).
struct IndexCommand {
  const char* name;
  std::vector<std::string> args;
  bool writes;
};

class IndexFailures : public Hardening {
 protected:
  void prepare_index() {
    write_file(files_ / "p", "one\n");
    ASSERT_EQ(kr({"ingest", files_ / "p"}).status, 0);
    write_file(files_ / "p", "two\n");
    ASSERT_EQ(kr({"ingest", files_ / "p"}).status, 0);
    ingest("gone", "unreferenced\n");
    q("DELETE FROM versions WHERE path='" + db_safe_string(files_ / "gone") + "';");
    q("UPDATE versions SET mtime=1 WHERE id=1;");
    ASSERT_EQ(kr({"add", files_ / "nothing"}).status, 0);  // a root
    write_file(files_ / "new", "new\n");
  }
  std::vector<IndexCommand> commands() {
    return {
        {"history", {"history", files_ / "p"}, false},
        {"roots", {"roots"}, false},
        {"stats", {"stats"}, false},
        {"gc", {"gc"}, true},
        {"purge", {"purge"}, true},
        {"ingest", {"ingest", files_ / "new"}, true},
    };
  }
  // What each command answers on the prepared home when nothing fails.
  std::string answer(const std::string& name) {
    if (name == "history") {
      std::string out;
      for (auto& r : q("SELECT id,digest,mtime,reason FROM versions WHERE path='" +
                       db_safe_string(files_ / "p") + "' ORDER BY id;"))
        out += r[0] + " " + r[1] + " " + r[2] + " " + r[3] + "\n";
      return out;
    }
    if (name == "roots") return files_ / "nothing" + " mode=full\n";
    if (name == "stats") return "blobs=3\nversions=2\n";
    return "";
  }
};

// A failed statement is a failed run: status 2 and one line saying so, never an empty answer
// that passes for "nothing there". Commands that only read may answer, provided the answer is
// the true one.
TEST_F(IndexFailures, EveryCommandReportsAnIndexItCannotUse) {
  ASSERT_NO_FATAL_FAILURE(prepare_index());
  const std::string unshare = find_on_path("unshare");
  struct Fault {
    const char* name;
    std::function<void()> arm, disarm;
    bool readers_fail;
    // Runs through a wrapper that makes the index read-only for the run alone.
    bool read_only = false;
  };
  std::string saved = read_file(index());
  const std::string garbage = std::string(4096, 'g') + "not an SQLite file";
  const Fault faults[] = {
      {"garbage in the index file", [&] { write_file(index(), garbage); },
       [&] {
         EXPECT_EQ(read_file(index()), garbage) << "the garbage was rewritten";
         write_file(index(), saved);
       },
       true},
      {"a read-only index", [] {}, [] {}, false, true},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    if (f.read_only && unshare.empty()) {
      ADD_FAILURE() << "no unshare(1) to mount the index read-only";
      continue;
    }
    f.arm();
    for (const IndexCommand& c : commands()) {
      SCOPED_TRACE(c.name);
      RunResult r;
      if (f.read_only) {
        std::vector<std::string> args = {
            "-m",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$@\"",
            index(),
            kestrold_bin()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOptions opt;
        opt.home = home();
        r = run_program(unshare, args, opt);
      } else {
        r = kr(c.args);
      }
      if (c.writes || f.readers_fail) {
        expect_one_line(r, 2, "");
        EXPECT_TRUE(r.out.empty() || r.out == "id=0\n" || r.out == "gc=0\n" || r.out == "purge=0\n")
            << r.out;
      } else if (r.status == 0) {
        EXPECT_EQ(r.out, answer(c.name));
      } else {
        expect_one_line(r, 2, "");
      }
    }
    f.disarm();
  }
  EXPECT_EQ(kr({"stats"}).out, answer("stats")) << "the faults changed the index";
}

TEST_F(IndexFailures, EveryCommandReportsAFullDisk) {
  Tmpfs disk(base_ / "disk", "4m");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.error();
  fs::path real = base_ / "home";
  // The home on the small disk: the fixture's home() is a link to it.
  fs::create_directory(disk / "home");
  ::chmod((disk / "home").c_str(), 0700);
  fs::create_directory_symlink(disk / "home", real);
  ASSERT_NO_FATAL_FAILURE(prepare_index());
  write_file(files_ / "new", random_bytes(64u << 10, 3));
  for (const IndexCommand& c : commands()) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(disk.fill(0));
    RunResult r = kr(c.args);
    disk.free_all();
    if (c.writes) {
      expect_one_line(r, 2, "");
    } else if (r.status == 0) {
      EXPECT_EQ(r.out, answer(c.name));
    } else {
      expect_one_line(r, 2, "");
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(kr({"stats"}).out, answer("stats")) << "a failed run changed the index";
}

// Another process holding the write lock past the busy timeout: every writer gives up with a
// message, while readers and the server answer at once with what is committed.
TEST_F(IndexFailures, ALockHeldPastTheTimeoutFailsWritersAndNeverDelaysReaders) {
  ASSERT_NO_FATAL_FAILURE(prepare_index());
  ServeProcess server;
  RunOptions opt;
  opt.home = home();
  ASSERT_NO_FATAL_FAILURE(server.start(opt));
  const std::string committed_history = answer("history");

  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(index().c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder,
                         "BEGIN IMMEDIATE; INSERT INTO versions(path,digest,mtime,reason) "
                         "VALUES('uncommitted','x',1,'test');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  struct Closer {
    sqlite3* db;
    ~Closer() {
      sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
      sqlite3_close(db);
    }
  } closer{holder};

  std::vector<IndexCommand> cmds = commands();
  std::vector<RunResult> results(cmds.size());
  std::vector<double> seconds(cmds.size());
  std::vector<std::thread> runs;
  for (std::size_t i = 0; i < cmds.size(); ++i)
    runs.emplace_back([&, i] {
      auto t0 = Clock::now();
      results[i] = kr(cmds[i].args);
      seconds[i] = std::chrono::duration<double>(Clock::now() - t0).count();
    });
  // The server answers with the committed counts while the writers wait.
  auto t0 = Clock::now();
  std::string stats = http_get(server.port, "/api/stats");
  double api_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (auto& t : runs) t.join();
  RecordProperty("api_stats_ms", static_cast<int>(api_seconds * 1000));

  EXPECT_EQ(stats, http_response(200, "application/json", "{\"versions\":2,\"blobs\":3}"));
  // Waiting for the lock would take the whole busy timeout of 10 s.
  EXPECT_LT(api_seconds, 5.0);
  for (std::size_t i = 0; i < cmds.size(); ++i) {
    SCOPED_TRACE(cmds[i].name);
    if (cmds[i].writes) {
      expect_one_line(results[i], 2, "");
    } else {
      EXPECT_EQ(results[i].status, 0) << results[i].err;
      EXPECT_EQ(results[i].out,
                cmds[i].name == std::string("history") ? committed_history : answer(cmds[i].name));
      EXPECT_LT(seconds[i], 5.0) << "a reader waited for the writer";
    }
  }
}

// ---------------------------------------------------------------- 4. the schema version

// An index written before the schema had a version: three paths, eight versions of four
// contents, one root.
constexpr const char* kFixtureContents[] = {"alpha\n", "alpha 2\n", "beta\n", "quote's\n"};

TEST_F(Hardening, IndexWithoutASchemaVersionIsUpgradedInPlace) {
  for (const char* dir : {"", "/config", "/data", "/data/spool"})
    ASSERT_EQ(::mkdir((home() + dir).c_str(), 0700), 0);
  fs::copy_file(source_dir() + "/tests/fixtures/index-v0.sqlite", index());
  ASSERT_EQ(q("PRAGMA user_version;")[0][0], "0");
  std::set<std::string> digests;
  for (const char* content : kFixtureContents) {
    std::string d = sha256_hex(content);
    digests.insert(d);
    ::mkdir((spool() + "/" + d.substr(0, 2)).c_str(), 0700);
    write_file(blob(d), content);
  }
  std::set<std::string> named;
  for (auto& r : q("SELECT digest FROM blobs;")) named.insert(r[0]);
  ASSERT_EQ(named, digests) << "the fixture names other contents";
  const Rows versions_before = q("SELECT id,path,digest,mtime,reason FROM versions ORDER BY id;");
  ASSERT_EQ(versions_before.size(), 8u);

  std::string a1 = sha256_hex("alpha\n"), a2 = sha256_hex("alpha 2\n"), b = sha256_hex("beta\n"),
              quote = sha256_hex("quote's\n");
  RunResult r = kr({"history", "tree/a.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "3 " + a1 + " 1797763510 monitor\n4 " + a2 + " 1797763510 manual\n8 " + a2 +
                       " 1797763510 monitor\n");
  EXPECT_EQ(kr({"history", "tree/it's.txt"}).out,
            "1 " + quote + " 1797763510 monitor\n6 " + quote + " 1797763510 monitor\n");
  EXPECT_EQ(kr({"history", "tree/sub/b.txt"}).out, "2 " + b + " 1797763510 monitor\n5 " + b +
                                                       " 1797763510 snapshot\n7 " + b +
                                                       " 1797763510 monitor\n");
  EXPECT_EQ(kr({"stats"}).out, "blobs=4\nversions=8\n");
  EXPECT_EQ(kr({"roots"}).out, "tree mode=full\n");
  EXPECT_EQ(kr({"gc"}).out, "gc=0\n");
  for (const char* content : kFixtureContents)
    EXPECT_EQ(kr({"show", sha256_hex(content)}).out, content);

  EXPECT_EQ(q("PRAGMA user_version;")[0][0], std::to_string(kSchemaVersion));
  EXPECT_EQ(q("PRAGMA journal_mode;")[0][0], "wal");
  EXPECT_EQ(q("SELECT id,path,digest,mtime,reason FROM versions ORDER BY id;"), versions_before);
  EXPECT_EQ(q("SELECT name,n FROM counts ORDER BY name;"),
            (Rows{{"blobs", "4"}, {"versions", "8"}}));
  EXPECT_EQ(q("SELECT digest,n FROM refcounts ORDER BY digest;"),
            (Rows{{quote, "2"}, {a2, "2"}, {a1, "1"}, {b, "3"}}));
  EXPECT_TRUE(q("SELECT digest FROM unreferenced;").empty());

  // The upgraded index keeps its counts from here on: the old content of a.txt is collected
  // once its version goes, and a new recording counts.
  q("DELETE FROM versions WHERE id=3;");
  EXPECT_EQ(kr({"gc"}).out, "gc=1\n");
  EXPECT_FALSE(fs::exists(blob(a1)));
  write_file(files_ / "c", "gamma\n");
  EXPECT_EQ(kr({"ingest", files_ / "c"}).out, "id=9\n");
  EXPECT_EQ(kr({"stats"}).out, "blobs=4\nversions=8\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM versions;")[0][0], "8");
}

TEST_F(Hardening, IndexOfANewerSchemaIsRefusedAndLeftAsItWas) {
  ASSERT_NO_FATAL_FAILURE(ingest("a", "a\n"));
  q("PRAGMA user_version=99;");
  const std::string bytes = read_file(index());
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"stats"}, {"history", files_ / "a"}, {"ingest", files_ / "a"}, {"gc"}, {"roots"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = kr(args);
    expect_one_line(r, 2, "99");
    EXPECT_NE(r.err.find("up to " + std::to_string(kSchemaVersion)), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(read_file(index()) == bytes) << "the newer index was written to";
  EXPECT_EQ(q("PRAGMA user_version;")[0][0], "99");
}

// ---------------------------------------------------------------- 5. short maintenance steps

// A running child of the test; killed and reaped at the latest when the object goes.
struct Running {
  pid_t pid = -1;
  int out = -1;
  ~Running() {
    if (pid > 0) kill_and_reap(pid);
    if (out >= 0) ::close(out);
  }
  bool alive() {
    if (pid <= 0) return false;
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == 0) return true;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid = -1;
    return false;
  }
  // Waits for the end; the status, and the whole of standard output in *text.
  int finish(std::string* text = nullptr) {
    std::string o = read_until_closed(out, std::chrono::seconds(120));
    out = -1;
    if (text) *text = o;
    if (pid > 0) {
      status = wait_exit_status(pid);
      pid = -1;
    }
    return status;
  }
  int status = -1;
};

int64_t blob_count(const std::string& index) {
  return std::stoll(sql(index, "SELECT n FROM counts WHERE name='blobs';")[0][0]);
}

// A collection of thousands of blobs takes the lock in short steps and leaves it free between
// them: ingests started during it finish long before it does, and re-recording the very contents
// it collects never leaves a version without its blob.
TEST_F(Hardening, GcOfManyBlobsLetsWritersInAndKeepsWhatTheyName) {
  constexpr int kBlobs = 4000;
  std::vector<std::string> contents;
  for (int i = 0; i < kBlobs; ++i) {
    contents.push_back("collected content " + std::to_string(i) + "\n");
    write_file(files_ / ("tree/d" + std::to_string(i % 40) + "/f" + std::to_string(i)),
               contents.back());
  }
  ASSERT_EQ(kr({"add", files_ / "tree"}).status, 0);
  q("DELETE FROM versions;");
  ASSERT_EQ(blob_count(index()), kBlobs);

  RunOptions opt;
  opt.home = home();
  Running gc;
  gc.pid = spawn_kestrold({"gc"}, opt, &gc.out);
  for (auto deadline = Clock::now() + std::chrono::seconds(60);
       gc.alive() && blob_count(index()) == kBlobs && Clock::now() < deadline;)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));

  double slowest = 0;
  int during = 0;
  std::set<std::string> rerecorded;
  for (int i = 0; gc.alive() && i < 200; ++i) {
    const std::string& content = contents[static_cast<std::size_t>(i * 37 % kBlobs)];
    write_file(files_ / ("re/" + std::to_string(i)), content);
    auto t0 = Clock::now();
    RunResult r = kr({"ingest", files_ / ("re/" + std::to_string(i))});
    slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - t0).count());
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    rerecorded.insert(sha256_hex(content));
    if (gc.alive()) ++during;
  }
  std::string out;
  EXPECT_EQ(gc.finish(&out), 0);
  EXPECT_EQ(out.rfind("gc=", 0), 0u) << out;
  RecordProperty("ingests_during_gc", during);
  RecordProperty("slowest_ingest_ms", static_cast<int>(slowest * 1000));
  EXPECT_GE(during, 2) << "the collection was over before writers got in";
  // Waiting for a collection held in one transaction would take all of it, or the busy timeout.
  EXPECT_LT(slowest, 3.0);

  for (auto& r : q("SELECT path,digest FROM versions;")) {
    std::string bytes;
    ASSERT_OK(read_regular_file(blob(r[1]), UINT64_MAX, bytes)) << r[0];
    EXPECT_EQ(sha256_hex(bytes), r[1]) << r[0];
  }
  EXPECT_EQ(kr({"gc"}).out, "gc=0\n");
  SpoolAudit a = audit_spool(spool());
  EXPECT_EQ(a.whole, rerecorded);
  EXPECT_TRUE(a.torn.empty());
}

// ---------------------------------------------------------------- 6. nothing left, nothing live
// swept

// A blob file without a row is an orphan only when no writer is between putting it in place and
// committing its row, which it does under the write lock: gc waits for that lock first.
TEST_F(Hardening, GcRemovesAnOrphanOnlyUnderTheWriteLock) {
  ingest("a", "a\n");
  const std::string pending = "published, not yet committed\n";
  const std::string d = sha256_hex(pending);

  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(index().c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  fs::create_directories(spool() + "/" + d.substr(0, 2));
  write_file(blob(d), pending);

  RunOptions opt;
  opt.home = home();
  Running gc;
  gc.pid = spawn_kestrold({"gc"}, opt, &gc.out);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(gc.alive()) << "gc did not wait for the writer";
  EXPECT_TRUE(fs::exists(blob(d))) << "gc removed a blob a writer was about to commit";
  std::string commit =
      "INSERT INTO blobs(digest,size) VALUES('" + d + "'," + std::to_string(pending.size()) +
      ");INSERT INTO versions(path,digest,mtime,reason) VALUES('p','" + d + "',1,'manual');COMMIT;";
  EXPECT_EQ(sqlite3_exec(writer, commit.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  std::string out;
  EXPECT_EQ(gc.finish(&out), 0);
  EXPECT_EQ(out, "gc=0\n");
  EXPECT_EQ(kr({"show", d}).out, pending);

  // Without a writer the same file, left without its row, is collected.
  const std::string orphan = "left by a killed writer\n";
  fs::create_directories(spool() + "/" + sha256_hex(orphan).substr(0, 2));
  write_file(blob(sha256_hex(orphan)), orphan);
  EXPECT_EQ(kr({"gc"}).out, "gc=1\n");
  EXPECT_FALSE(fs::exists(blob(sha256_hex(orphan))));
  EXPECT_EQ(kr({"show", d}).out, pending);
}

// The token of each temporary and writer's lock file in the store, with the files' modes.
struct Leftovers {
  std::map<std::string, int> temporaries;  // by token
  std::set<std::string> locks;             // tokens
  std::set<std::string> modes;
};

Leftovers leftovers(const std::string& spool) {
  Leftovers l;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(spool, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(kTmpPrefix, 0) == 0) {
      std::string rest = name.substr(std::strlen(kTmpPrefix));
      ++l.temporaries[rest.substr(0, rest.find('.'))];
    } else if (name.rfind(kWriterPrefix, 0) == 0) {
      l.locks.insert(name.substr(std::strlen(kWriterPrefix)));
    } else {
      continue;
    }
    l.modes.insert(octal(mode_of(it->path().string())));
  }
  return l;
}

int temporaries_not_of(const Leftovers& l, const std::set<std::string>& tokens) {
  int n = 0;
  for (const auto& [token, count] : l.temporaries)
    if (!tokens.count(token)) n += count;
  return n;
}

// Writes `files` incompressible files of `size` bytes under dir; their digests by path.
std::map<std::string, std::string> make_tree(const std::string& dir, int files, std::size_t size,
                                             uint64_t seed) {
  std::map<std::string, std::string> m;
  for (int i = 0; i < files; ++i) {
    std::string path = dir + "/f" + std::to_string(i);
    std::string content = random_bytes(size, seed + static_cast<uint64_t>(i));
    write_file(path, content);
    m[path] = sha256_hex(content);
  }
  return m;
}

std::map<std::string, std::string> newest(const std::string& index) {
  std::map<std::string, std::string> m;
  for (auto& r : sql(index, "SELECT path,digest FROM versions ORDER BY id;")) m[r[0]] = r[1];
  return m;
}

// The process kestrold runs as: pid itself, or the child that unshare -f forked.
pid_t kestrold_process(pid_t pid, bool forked) {
  if (!forked) return pid;
  for (auto deadline = Clock::now() + std::chrono::seconds(30); Clock::now() < deadline;) {
    std::string kids =
        read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    if (!kids.empty()) return static_cast<pid_t>(std::stol(kids));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return -1;
}

// True once every thread of pid is stopped (state T in /proc), within limit.
bool wait_until_stopped(pid_t pid, std::chrono::seconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    bool all = true;
    std::error_code ec;
    for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::string stat = read_file(t.path().string() + "/stat");
      std::size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T')
        all = false;
    }
    if (!ec && all) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(Hardening, KilledWritersTemporariesAreSweptAndALiveWritersAreKept) {
  const std::string unshare = find_on_path("unshare");
  const bool other_pid_space =
      !unshare.empty() && run_program(unshare, {"-p", "-f", "/bin/true"}, {}).status == 0;
  ASSERT_EQ(kr({"stats"}).status, 0);
  // One batch each, written under temporary names for a while before anything is published;
  // files small enough to be written loose.
  auto killed_tree = make_tree(files_ / "killed", 40, 1000u << 10, 100);
  auto live_tree = make_tree(files_ / "live", 40, 1000u << 10, 200);
  RunOptions opt;
  opt.home = home();

  Running killed;
  killed.pid = spawn_kestrold({"add", files_ / "killed"}, opt, &killed.out);
  auto deadline = Clock::now() + std::chrono::seconds(60);
  while (killed.alive() && Clock::now() < deadline) {
    Leftovers l = leftovers(spool());
    if (!l.temporaries.empty() && l.temporaries.begin()->second >= 2) break;
  }
  ASSERT_TRUE(killed.alive()) << "the add ended before it could be killed mid-batch";
  kill_and_reap(killed.pid);
  killed.pid = -1;
  Leftovers dead = leftovers(spool());
  ASSERT_EQ(dead.locks.size(), 1u);
  ASSERT_GE(temporaries_not_of(dead, {}), 2);
  EXPECT_EQ(dead.modes, std::set<std::string>{"0600"}) << "temporaries others could read";

  // A live writer, stopped while its temporaries are written, in another pid namespace when
  // one can be had: its process id means nothing to the sweep.
  Running live;
  if (other_pid_space)
    live.pid = spawn_program(unshare, {"-p", "-f", kestrold_bin(), "add", files_ / "live"}, opt,
                             &live.out);
  else
    live.pid = spawn_kestrold({"add", files_ / "live"}, opt, &live.out);
  RecordProperty("live_writer_in_other_pid_namespace", other_pid_space ? "yes" : "no");
  pid_t writer = kestrold_process(live.pid, other_pid_space);
  ASSERT_GT(writer, 0);
  while (live.alive() && Clock::now() < deadline &&
         temporaries_not_of(leftovers(spool()), dead.locks) < 2) {
  }
  ASSERT_EQ(::kill(writer, SIGSTOP), 0);
  // Every thread of the writer must have stopped before its temporaries are counted: a reader
  // thread in the middle of a write finishes it first.
  ASSERT_TRUE(wait_until_stopped(writer, std::chrono::seconds(20)));
  for (const auto& [path, d] : live_tree)
    ASSERT_FALSE(fs::exists(blob(d))) << "the live writer was stopped after it published";
  Leftovers before = leftovers(spool());

  RunResult r = kr({"gc"});
  EXPECT_EQ(r.status, 0) << r.err;
  Leftovers after = leftovers(spool());
  for (const std::string& token : dead.locks) {
    EXPECT_FALSE(after.temporaries.count(token)) << "a killed writer's temporaries stayed";
    EXPECT_FALSE(after.locks.count(token)) << "a killed writer's lock file stayed";
  }
  EXPECT_EQ(temporaries_not_of(after, dead.locks), temporaries_not_of(before, dead.locks))
      << "the sweep removed a live writer's temporaries";
  EXPECT_EQ(after.locks.size(), 1u);

  ASSERT_EQ(::kill(writer, SIGCONT), 0);
  std::string out;
  EXPECT_EQ(live.finish(&out), 0);
  EXPECT_EQ(out, "added " + files_ / "live" + "\n");
  r = kr({"add", files_ / "killed"});
  EXPECT_EQ(r.status, 0) << r.err;
  std::map<std::string, std::string> all = killed_tree;
  all.insert(live_tree.begin(), live_tree.end());
  EXPECT_EQ(newest(index()), all);
  Leftovers end = leftovers(spool());
  EXPECT_TRUE(end.temporaries.empty() && end.locks.empty()) << "writers left files behind";
  EXPECT_TRUE(audit_spool(spool()).torn.empty());
}

TEST_F(Hardening, KilledRestoreLeavesNoTemporaryBesideItsDestination) {
  ASSERT_EQ(kr({"stats"}).status, 0);
  write_config(home(), "[limits]\nmax_file_bytes = 67108864\n");
  const std::string content = random_bytes(32u << 20, 9);
  write_file(files_ / "big", content);
  ASSERT_EQ(kr({"ingest", files_ / "big"}).status, 0);
  const std::string d = sha256_hex(content);
  RunOptions opt;
  opt.home = home();
  int completed = 0;
  for (bool existing : {true, false}) {
    for (int delay_ms : {0, 2, 5, 10, 20, 40, 80, 160, 320, 640}) {
      SCOPED_TRACE((existing ? "over an existing file, killed after " : "killed after ") +
                   std::to_string(delay_ms) + " ms");
      std::string dir = files_ / ("out" + std::to_string(delay_ms) + (existing ? "e" : "n"));
      fs::create_directory(dir);
      std::string dst = dir + "/dst";
      if (existing) write_file(dst, "previous\n");
      Running restore;
      restore.pid = spawn_kestrold({"restore", d, dst}, opt, &restore.out);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      if (restore.alive()) {
        kill_and_reap(restore.pid);
        restore.pid = -1;
      } else {
        ++completed;
      }
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_EQ(e.path().filename(), "dst") << "left beside the destination";
      if (fs::exists(dst)) {
        std::string now = read_file(dst);
        EXPECT_TRUE(now == content || (existing && now == "previous\n"))
            << "the destination holds " << now.size() << " bytes of neither content";
      }
    }
  }
  RecordProperty("restores_that_finished_first", completed);
}

// ---------------------------------------------------------------- 7. the walk

// A walk racing a directory swapped with a link to elsewhere, again and again: whatever it
// meets at each moment, it never records a file through the link.
TEST_F(Hardening, WalkNeverEntersADirectorySwappedForALink) {
  constexpr int kPairs = 8;
  std::string root = files_ / "root", outside = files_ / "outside";
  std::set<std::string> secrets;
  for (int i = 0; i < 20; ++i) {
    std::string content = "outside the root " + std::to_string(i) + "\n";
    write_file(outside + "/s" + std::to_string(i), content);
    secrets.insert(sha256_hex(content));
  }
  for (int k = 0; k < kPairs; ++k) {
    write_file(root + "/d" + std::to_string(k) + "/inner", "inside " + std::to_string(k) + "\n");
    fs::create_directory_symlink(outside, root + "/x" + std::to_string(k));
  }
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop)
      for (int k = 0; k < kPairs; ++k) {
        std::string a = root + "/d" + std::to_string(k), b = root + "/x" + std::to_string(k);
        if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
      }
  });
  struct Joiner {
    std::atomic<bool>& stop;
    std::thread& t;
    ~Joiner() {
      stop = true;
      t.join();
    }
  } joiner{stop, swapper};

  int walks = 0;
  for (auto end = Clock::now() + std::chrono::seconds(8); Clock::now() < end && walks < 400;
       ++walks) {
    RunResult r = kr({"add", root});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  stop = true;
  RecordProperty("walks", walks);
  RecordProperty("swaps", static_cast<int>(swaps.load()));
  EXPECT_GT(swaps.load(), walks);
  int inside = 0;
  for (auto& r : q("SELECT path,digest FROM versions;")) {
    EXPECT_FALSE(secrets.count(r[1])) << "recorded through a link: " << r[0];
    ++inside;
  }
  EXPECT_GT(inside, 0);
}

// A chain of directories `d` levels deep below top, with a file "f" at top and every `every`
// levels, built and removed through descriptors: its paths are far longer than PATH_MAX.
std::set<std::string> make_deep(const std::string& top, int levels, int every) {
  std::set<std::string> digests;
  auto put = [&](int fd, int level) {
    std::string content = "level " + std::to_string(level) + "\n";
    Fd f(::openat(fd, "f", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!f.ok() || !write_all(f.get(), content.data(), content.size()).ok())
      throw std::runtime_error("cannot write level " + std::to_string(level));
    digests.insert(sha256_hex(content));
  };
  fs::create_directories(top);
  Fd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  put(fd.get(), 0);
  for (int level = 1; level <= levels; ++level) {
    if (::mkdirat(fd.get(), "d", 0755) != 0) throw std::runtime_error("mkdirat");
    fd = Fd(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.ok()) throw std::runtime_error("openat");
    if (level % every == 0) put(fd.get(), level);
  }
  return digests;
}

void remove_deep(const std::string& top) {
  Fd fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok()) return;
  int depth = 0;
  for (;;) {
    Fd sub(::openat(fd.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!sub.ok()) break;
    fd = std::move(sub);
    ++depth;
  }
  for (; depth > 0; --depth) {
    ::unlinkat(fd.get(), "f", 0);
    Fd up(::openat(fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!up.ok()) return;
    fd = std::move(up);
    ::unlinkat(fd.get(), "d", AT_REMOVEDIR);
  }
}

TEST_F(Hardening, TreeTenThousandLevelsDeepIsRecordedWholeWithFewDescriptors) {
  std::string root = files_ / "deep";
  struct Remover {
    std::string top;
    ~Remover() { remove_deep(top); }
  } remover{root};
  std::set<std::string> digests = make_deep(root, 10000, 1000);
  ASSERT_EQ(digests.size(), 11u);
  ASSERT_EQ(kr({"stats"}).status, 0);
  RunOptions opt;
  opt.open_files_limit = 256;
  RunResult r = kr({"add", root}, opt);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "added " + root + "\n");
  std::set<std::string> recorded;
  for (auto& row : q("SELECT digest FROM versions;")) recorded.insert(row[0]);
  EXPECT_EQ(recorded, digests);
  EXPECT_EQ(q("SELECT COUNT(*) FROM versions;")[0][0], "11");
}

// Too few descriptors for the walk is a failed run, never a pass that skipped files.
TEST_F(Hardening, RunningOutOfDescriptorsFailsTheRunInsteadOfSkippingFiles) {
  std::string root = files_ / "deep";
  struct Remover {
    std::string top;
    ~Remover() { remove_deep(top); }
  } remover{root};
  std::set<std::string> digests = make_deep(root, 64, 1);
  int failed = 0, sanitizer_endings = 0;
  for (rlim_t limit : {8, 12, 16, 20, 24, 32, 40, 48, 64, 1024}) {
    SCOPED_TRACE("RLIMIT_NOFILE " + std::to_string(limit));
    fs::remove_all(home());
    ASSERT_EQ(kr({"stats"}).status, 0);
    RunOptions opt;
    opt.open_files_limit = limit;
    RunResult r = kr({"add", root}, opt);
    if (r.status == 0) {
      EXPECT_EQ(r.out, "added " + root + "\n");
      EXPECT_EQ(q("SELECT COUNT(*) FROM versions;")[0][0], std::to_string(digests.size()))
          << "a run that passed over files said it was done";
    } else if (r.err.find("runtime error:") != std::string::npos &&
               r.err.find("vptr") != std::string::npos) {
      // UndefinedBehaviorSanitizer checks that the type data it reads is mapped by writing it
      // to a pipe; without a descriptor left for the pipe it takes sound objects for bad ones
      // (an "invalid vptr", or an object "not of type" its own base) and ends the run itself.
      // That ending is the sanitizer's, not kestrold's: the run failed, which is all that is
      // checked.
      ++sanitizer_endings;
      EXPECT_EQ(r.out.find("added"), std::string::npos) << r.out;
    } else {
      ++failed;
      expect_one_line(r, 2, "");
      EXPECT_EQ(r.out.find("added"), std::string::npos) << r.out;
    }
    if (limit == 1024) {
      EXPECT_EQ(r.status, 0) << r.err;
    }
  }
  RecordProperty("ended_by_the_sanitizer", sanitizer_endings);
  EXPECT_GT(failed, 0) << "no limit was low enough to starve the walk";
}

TEST_F(Hardening, RootInsideTheHomeRecordsNothingAndSaysSo) {
  ASSERT_EQ(kr({"stats"}).status, 0);
  ingest("a", "a\n");
  fs::create_directory_symlink(home() + "/data", files_ / "link-into-home");
  const std::string roots[] = {home(),
                               home() + "/data",
                               spool(),
                               home() + "/config",
                               home() + "/data/",
                               files_ / "link-into-home"};
  for (const std::string& root : roots) {
    SCOPED_TRACE(root);
    RunResult r = kr({"add", root});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "added " + root + "\n");
    EXPECT_EQ(r.err, "kestrold: " + root + ": nothing recorded: it lies inside kestrold's home\n");
  }
  EXPECT_EQ(kr({"stats"}).out, "blobs=1\nversions=1\n");
  EXPECT_EQ(leftovers(spool()).temporaries.size(), 0u);
}

// ---------------------------------------------------------------- 10. failures say why

TEST_F(Hardening, RefusedRecordingSaysWhyInOneLine) {
  ASSERT_EQ(kr({"stats"}).status, 0);
  write_file(home() + "/config/config.toml", "[limits]\nmax_file_bytes = 16\n");
  write_file(files_ / "big", std::string(17, 'b'));
  fs::create_directory(files_ / "dir");
  ASSERT_EQ(::mkfifo((files_ / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path, reason;
  };
  const Case cases[] = {
      {files_ / "missing", "not found"},        {files_ / "dir", "not a regular file"},
      {files_ / "fifo", "not a regular file"},  {files_ / "big", "larger than max_file_bytes"},
      {files_ / "no\nsuch\tfile", "not found"},
  };
  for (const Case& c : cases) {
    for (const char* word : {"ingest", "snapshot"}) {
      SCOPED_TRACE(std::string(word) + " " + c.path);
      RunResult r = kr({word, c.path});
      EXPECT_EQ(r.out, "id=-1\n");
      EXPECT_EQ(r.status, 1);
      std::string shown = c.path;
      for (auto [from, to] : {std::pair{"\n", "\\n"}, std::pair{"\t", "\\t"}})
        for (std::size_t at; (at = shown.find(from)) != std::string::npos;)
          shown.replace(at, 1, to);
      EXPECT_EQ(r.err, "kestrold: " + shown + ": " + c.reason + "\n");
    }
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM versions;")[0][0], "0");
}

// Root reads anything, so the refusal of a file the user may not read is shown by a run as
// another user, in a home of that user's own.
TEST_F(Hardening, UnreadableFileIsRefusedAsPermissionDenied) {
  std::string base = base_ / "other";
  ASSERT_EQ(::chmod(base_.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
  std::string their_home = base + "/home";
  ASSERT_EQ(::mkdir(their_home.c_str(), 0700), 0);
  ASSERT_EQ(::chown(their_home.c_str(), kNobody, kNobody), 0);
  std::string secret = base + "/secret";
  write_file(secret, "root's\n");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  RunOptions opt;
  opt.home = their_home;
  opt.user = kNobody;
  RunResult first = run_kestrold({"stats"}, opt);
  if (first.status == 127) GTEST_SKIP() << "cannot run the binary as uid " << kNobody;
  ASSERT_EQ(first.status, 0) << first.err;
  RunResult r = run_kestrold({"ingest", secret}, opt);
  EXPECT_EQ(r.out, "id=-1\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kestrold: " + secret + ": permission denied\n");
}

TEST_F(Hardening, DiffOfAMissingBlobPrintsNothingAndSaysWhich) {
  std::string a = ingest("a", "a\n");
  std::string missing = sha256_hex("never stored");
  std::string other_missing = sha256_hex("nor this");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"diff", a, missing}, "kestrold: no blob " + missing + "\n"},
      {{"diff", missing, a}, "kestrold: no blob " + missing + "\n"},
      {{"diff", missing, other_missing},
       "kestrold: no blob " + missing + "\nkestrold: no blob " + other_missing + "\n"},
      {{"diff", a, "not-a-digest"}, "kestrold: no blob not-a-digest\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1] + " " + c.args[2]);
    RunResult r = kr(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(Hardening, RootThatCannotBeWalkedIsRegisteredAndSaysWhy) {
  write_file(files_ / "file", "f\n");
  struct Case {
    std::string root, reason;
  };
  const Case cases[] = {
      {files_ / "missing", "not found"},
      {files_ / "file", "not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    RunResult r = kr({"add", c.root});
    EXPECT_EQ(r.out, "added " + c.root + "\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "kestrold: " + c.root + ": nothing recorded: " + c.reason + "\n");
  }
  RunResult r = kr({"add", files_ / "line\nfeed"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "kestrold: " + files_.path() + "/line\\nfeed: nothing recorded: not found\n");
  EXPECT_EQ(kr({"roots"}).out, files_ / "missing" + " mode=full\n" + files_ / "file" +
                                   " mode=full\n" + files_ / "line\nfeed" + " mode=full\n");
  EXPECT_EQ(q("SELECT COUNT(*) FROM versions;")[0][0], "0");
}

}  // namespace
}  // namespace kestrold::testing
