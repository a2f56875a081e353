// Every command given missing, empty, overlong, non-UTF-8 and quote-laden arguments: the output the
// README gives or a one-line error, no crash, and nothing touched outside the home and named paths.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

using namespace kestrold;
using namespace kestrold::testing;

namespace {

namespace fs = std::filesystem;

// Arguments no user would give on purpose but a script may: 100,000 characters (one name, and a
// path of short names), bytes that are not UTF-8, and text that would break out of an SQL literal.
const std::string kOverlong(100000, 'o');
std::string overlong_path() {
  std::string p;
  while (p.size() < 100000) p += "d/";
  return p;
}
const std::string kNonUtf8 = "\xff\xfe";
const std::string kQuotes = "it's \"x\" '; DROP TABLE versions; --";

const std::string kAlpha = "alpha\n";
const std::string kGamma = "gamma\n";  // content no version of the seeded index holds
const std::string kD = sha256_hex(kAlpha);

// Relative path -> content; directories end in "/" and have no content.
using Tree = std::map<std::string, std::string>;

Tree tree(const std::string& root) {
  Tree out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    std::string rel = it->path().string().substr(root.size() + 1);
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_directory())
      out[rel + "/"] = "";
    else
      out[rel] = read_file(it->path());
  }
  return out;
}

// A text fit for a failure message: bytes escaped, long runs cut.
std::string shown(const std::string& s) {
  std::string out;
  for (unsigned char c : s.substr(0, 120)) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  if (s.size() > 120) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string shown(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += "[" + shown(a) + "]";
  return out;
}

// What a run must leave behind. Unset fields are the seeded index unchanged: versions 1 to 3,
// two blobs, the roots "/seed" and the quote-laden text.
struct Case {
  std::vector<std::string> args;
  std::string out;  // the exact standard output
  // Instead of an exact output: one line "err=..." that mentions this.
  std::string err_mentions = {};
  int status = 0;
  bool warns = false;  // one or more lines "kestrold: ..." on standard error, whatever the status
  Tree before = {};    // made in the working directory before the run
  Tree created = {};   // what the command was asked to make there
  int versions = 3;
  int blobs = 2;
  std::vector<std::string> roots = {"/seed", kQuotes};
  std::vector<std::string> newest = {};  // path and reason of the version this run added
};

// One statement with bound values on the index's own connection.
class Bound {
 public:
  Bound(Db& db, const char* sql) { sqlite3_prepare_v2(db.handle(), sql, -1, &st_, nullptr); }
  ~Bound() { sqlite3_finalize(st_); }
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;
  Bound& bind(int i, const std::string& text) {
    sqlite3_bind_text(st_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Bound& bind(int i, int64_t value) {
    sqlite3_bind_int64(st_, i, value);
    return *this;
  }
  bool run() {
    const int rc = sqlite3_step(st_);
    sqlite3_reset(st_);
    return rc == SQLITE_DONE;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

class BadInput : public ::testing::Test {
 protected:
  // One seeded home, copied afresh for every case.
  void SetUp() override {
    {
      // Written with bound values, so that the seed does not depend on the quoting under test.
      Db db(seed / "data/index.sqlite");
      Store store(seed / "data/spool");
      auto now = static_cast<int64_t>(std::time(nullptr));
      Bound version(db, "INSERT INTO versions(path,digest,mtime,reason) VALUES(?,?,?,?);");
      Bound blob(db, "INSERT OR IGNORE INTO blobs(digest,size) VALUES(?,?);");
      const std::string rows[][3] = {
          {"/seed/one", kAlpha, "manual"},
          {kQuotes, "beta\n", "manual"},
          {kNonUtf8, kAlpha, "snapshot"},
      };
      for (const auto& [path, content, reason] : rows) {
        std::string digest = sha256_hex(content);
        store.put(digest, content);
        ASSERT_TRUE(version.bind(1, path).bind(2, digest).bind(3, now).bind(4, reason).run());
        ASSERT_TRUE(blob.bind(1, digest).bind(2, static_cast<int64_t>(content.size())).run());
      }
      db.exec("CREATE TABLE roots(id INTEGER PRIMARY KEY,path TEXT UNIQUE,mode TEXT);");
      Bound root(db, "INSERT INTO roots(path,mode) VALUES(?,'full');");
      ASSERT_TRUE(root.bind(1, std::string("/seed")).run());
      ASSERT_TRUE(root.bind(1, kQuotes).run());
    }
    ASSERT_EQ(run(seed.path(), {"stats"}).out, "blobs=2\nversions=3\n");  // writes config.toml
    config = read_file(seed / "config/config.toml");
    seeded = sql(seed / "data/index.sqlite", "SELECT id,path,digest,mtime,reason FROM versions;");
    ASSERT_EQ(seeded.size(), 3u);
  }

  // The line history prints for seeded version id.
  std::string history_line(int id) const {
    const auto& r = seeded[id - 1];
    return r[0] + " " + r[2] + " " + r[3] + " " + r[4] + "\n";
  }

  void check(const Case& c) {
    SCOPED_TRACE(shown(c.args));
    TempDir base;
    const std::string home = base / "home", cwd = base / "cwd";
    fs::copy(seed.path(), home, fs::copy_options::recursive);
    fs::create_directory(cwd);
    for (const auto& [name, content] : c.before) {
      if (name.back() == '/')
        fs::create_directories(cwd + "/" + name);
      else
        write_file(cwd + "/" + name, content);
    }

    RunOptions opt;
    opt.home = home;
    opt.cwd = cwd;
    RunResult r = run_kestrold(c.args, opt);

    EXPECT_LT(r.status, 128) << "killed by signal " << r.status - 128;
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    EXPECT_EQ(r.status, c.status);
    // A refused file is always told why.
    if (c.status == 2 || c.warns || c.out == "id=-1\n") {
      EXPECT_FALSE(r.err.empty());
      for (std::size_t at = 0; at < r.err.size();) {
        std::size_t nl = r.err.find('\n', at);
        ASSERT_NE(nl, std::string::npos) << shown(r.err);
        EXPECT_EQ(r.err.compare(at, 10, "kestrold: "), 0) << shown(r.err);
        at = nl + 1;
      }
    } else {
      EXPECT_EQ(r.err, "") << shown(r.err);
    }
    if (c.err_mentions.empty()) {
      EXPECT_TRUE(r.out == c.out) << "printed " << shown(r.out) << "\nexpected " << shown(c.out);
    } else {
      EXPECT_EQ(r.out.rfind("err=", 0), 0u) << shown(r.out);
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << shown(r.out);
      EXPECT_NE(r.out.find(c.err_mentions), std::string::npos) << shown(r.out);
    }

    // Only what was asked for, in the working directory; nothing beside it or the home.
    Tree expected = c.before;
    expected.insert(c.created.begin(), c.created.end());
    Tree after = tree(cwd);
    EXPECT_TRUE(after == expected) << "working directory holds " << listing(after);
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(base.path()))
      beside.push_back(e.path().filename().string());
    std::sort(beside.begin(), beside.end());
    EXPECT_EQ(beside, (std::vector<std::string>{"cwd", "home"}));

    check_home(home, c);
  }

  // The index still has its tables and exactly the rows the case expects, the seeded ones
  // untouched; the store holds a whole file for every blob row and nothing else.
  void check_home(const std::string& home, const Case& c) {
    const std::string index = home + "/data/index.sqlite";
    auto tables = sql(index,
                      "SELECT name FROM sqlite_master WHERE type='table' AND name IN "
                      "('blobs','roots','versions') ORDER BY name;");
    EXPECT_EQ(tables, (std::vector<std::vector<std::string>>{{"blobs"}, {"roots"}, {"versions"}}));
    EXPECT_EQ(sql(index, "SELECT COUNT(*) FROM versions;")[0][0], std::to_string(c.versions));
    EXPECT_EQ(sql(index, "SELECT COUNT(*) FROM blobs;")[0][0], std::to_string(c.blobs));
    EXPECT_EQ(sql(index, "SELECT id,path,digest,mtime,reason FROM versions WHERE id<=3;"), seeded);
    std::vector<std::string> roots;
    for (auto& row : sql(index, "SELECT path FROM roots ORDER BY id;")) roots.push_back(row[0]);
    EXPECT_TRUE(roots == c.roots) << "roots are " << shown(roots);
    if (!c.newest.empty()) {
      auto row = sql(index, "SELECT path,reason FROM versions ORDER BY id DESC LIMIT 1;");
      EXPECT_TRUE(row[0] == c.newest) << "newest version is " << shown(row[0]);
    }

    EXPECT_EQ(read_file(home + "/config/config.toml"), config);
    std::set<std::string> expected = {"config/", "config/config.toml", "data/", "data/index.sqlite",
                                      "data/spool/"};
    // The lock an add holds while it registers and walks its root stays, empty, once made.
    if (c.args.size() == 2 && c.args[0] == "add") expected.insert("data/add.lock");
    for (const auto& row : sql(index, "SELECT digest FROM blobs;")) {
      expected.insert("data/spool/" + row[0].substr(0, 2) + "/");
      expected.insert("data/spool/" + row[0].substr(0, 2) + "/" + row[0]);
    }
    std::set<std::string> found;
    for (const auto& [name, content] : tree(home)) {
      found.insert(name);
      if (name.rfind("data/spool/", 0) == 0 && name.back() != '/') {
        EXPECT_EQ(sha256_hex(content), fs::path(name).filename().string()) << "partial blob";
      }
    }
    EXPECT_TRUE(found == expected)
        << "the home holds " << shown(std::vector<std::string>(found.begin(), found.end()));
  }

  static std::string listing(const Tree& t) {
    std::vector<std::string> names;
    for (const auto& [name, content] : t) names.push_back(name);
    return shown(names);
  }

  void check_all(const std::vector<Case>& cases) {
    for (const auto& c : cases) check(c);
  }

  TempDir seed;
  std::string config;
  std::vector<std::vector<std::string>> seeded;
};

// What each command does with such arguments, and so what the tables below expect:
// - A command word that is missing, or any other text, or a command without its arguments: the
//   usage text, status 0.
// - add <x> registers x as a root (once: a registered text is not added again) and walks x when
//   it is a directory relative to the working directory; a text that names nothing ("", a name
//   too long to open, bytes that name no file) is registered and walks nothing. It prints
//   "added <x>" exactly as given.
// - remove <x> unregisters exactly the root x, if any, and prints "removed <x>".
// - ingest and snapshot <x> of a name that cannot be opened: "id=-1", status 1; of an existing
//   file of that name: "id=<new id>" with the path recorded exactly as given.
// - history <x> prints the versions recorded under exactly x, and nothing for any other text.
// - show <x>: nothing unless x is the digest of a stored blob; diff treats such a text as empty
//   content (equal contents print nothing).
// - restore <x> <dst> with x no stored digest: "err=missing blob", status 1, nothing written.
//   restore <digest> <dst>: "ok" and the file dst for any name that can be created, else
//   "err=cannot write <dst>: <reason>" (or the reason its directories could not be made), status
//   1, no temporary left: "" has no such file, an overlong name is too long.
// - roots, gc, purge, sync, stats, status and token take no arguments and ignore any given.
// Nothing of these ends with status 2: that is kept for a run that fails as a whole.

TEST_F(BadInput, MissingArgumentsPrintTheUsage) {
  check_all({
      {{}, kUsage},
      {{"add"}, kUsage},
      {{"remove"}, kUsage},
      {{"ingest"}, kUsage},
      {{"snapshot"}, kUsage},
      {{"history"}, kUsage},
      {{"show"}, kUsage},
      {{"diff"}, kUsage},
      {{"diff", kD}, kUsage},
      {{"restore"}, kUsage},
      {{"restore", kD}, kUsage},
  });
}

TEST_F(BadInput, EmptyArguments) {
  check_all({
      {{""}, kUsage},
      {.args = {"add", ""}, .out = "added \n", .warns = true, .roots = {"/seed", kQuotes, ""}},
      {{"remove", ""}, "removed \n"},
      {.args = {"ingest", ""}, .out = "id=-1\n", .status = 1},
      {.args = {"snapshot", ""}, .out = "id=-1\n", .status = 1},
      {{"history", ""}, ""},
      {{"show", ""}, ""},
      // A digest that names no blob is said to, never read as an empty content.
      {.args = {"diff", "", ""}, .out = "", .status = 1, .warns = true},
      {.args = {"diff", kD, ""}, .out = "", .status = 1, .warns = true},
      {.args = {"restore", "", "dst"}, .out = "err=missing blob\n", .status = 1},
      {.args = {"restore", kD, ""},
       .out = "err=cannot write : No such file or directory\n",
       .status = 1},
  });
}

TEST_F(BadInput, OverlongArguments) {
  const std::string path = overlong_path();
  check_all({
      {{kOverlong}, kUsage},
      {.args = {"add", kOverlong},
       .out = "added " + kOverlong + "\n",
       .warns = true,
       .roots = {"/seed", kQuotes, kOverlong}},
      {.args = {"add", path},
       .out = "added " + path + "\n",
       .warns = true,
       .roots = {"/seed", kQuotes, path}},
      {{"remove", kOverlong}, "removed " + kOverlong + "\n"},
      {.args = {"ingest", kOverlong}, .out = "id=-1\n", .status = 1},
      {.args = {"ingest", path}, .out = "id=-1\n", .status = 1},
      {.args = {"snapshot", kOverlong}, .out = "id=-1\n", .status = 1},
      {{"history", kOverlong}, ""},
      {{"show", kOverlong}, ""},
      {.args = {"diff", kOverlong, kOverlong}, .out = "", .status = 1, .warns = true},
      {.args = {"diff", kOverlong, kD}, .out = "", .status = 1, .warns = true},
      {.args = {"restore", kOverlong, "dst"}, .out = "err=missing blob\n", .status = 1},
      {.args = {"restore", kD, kOverlong},
       .out = "err=cannot write " + kOverlong + ": File name too long\n",
       .status = 1},
      {.args = {"restore", kD, path}, .out = "", .err_mentions = "File name too long", .status = 1},
  });
}

TEST_F(BadInput, NonUtf8Arguments) {
  const std::string& n = kNonUtf8;
  check_all({
      {{n}, kUsage},
      {.args = {"add", n},
       .out = "added " + n + "\n",
       .warns = true,
       .roots = {"/seed", kQuotes, n}},
      {.args = {"add", n},
       .out = "added " + n + "\n",
       .warns = true,  // a relative root
       .before = {{n + "/", ""}, {n + "/f", kGamma}},
       .versions = 4,
       .blobs = 3,
       .roots = {"/seed", kQuotes, n},
       .newest = {n + "/f", "monitor"}},
      {{"remove", n}, "removed " + n + "\n"},
      {.args = {"ingest", n}, .out = "id=-1\n", .status = 1},
      {.args = {"ingest", n},
       .out = "id=4\n",
       .before = {{n, kGamma}},
       .versions = 4,
       .blobs = 3,
       .newest = {n, "manual"}},
      {{"history", n}, history_line(3)},
      {{"show", n}, ""},
      {.args = {"diff", n, kD}, .out = "", .status = 1, .warns = true},
      {.args = {"restore", n, "dst"}, .out = "err=missing blob\n", .status = 1},
      {.args = {"restore", kD, n}, .out = "ok\n", .created = {{n, kAlpha}}},
  });
}

TEST_F(BadInput, QuoteLadenArguments) {
  const std::string& q = kQuotes;
  const std::string always_true = "x' OR '1'='1";
  const std::string second_statement = "x','full'); DELETE FROM roots; --";
  check_all({
      {{q}, kUsage},
      {.args = {"add", q}, .out = "added " + q + "\n", .warns = true},  // registered already
      {.args = {"add", q},
       .out = "added " + q + "\n",
       .warns = true,  // a relative root
       .before = {{q + "/", ""}, {q + "/f", kGamma}},
       .versions = 4,
       .blobs = 3,
       .newest = {q + "/f", "monitor"}},
      {.args = {"add", second_statement},
       .out = "added " + second_statement + "\n",
       .warns = true,
       .roots = {"/seed", q, second_statement}},
      {.args = {"remove", q}, .out = "removed " + q + "\n", .roots = {"/seed"}},
      {{"remove", always_true}, "removed " + always_true + "\n"},
      {.args = {"ingest", q}, .out = "id=-1\n", .status = 1},
      {.args = {"snapshot", q},
       .out = "id=4\n",
       .before = {{q, kGamma}},
       .versions = 4,
       .blobs = 3,
       .newest = {q, "snapshot"}},
      {{"history", q}, history_line(2)},
      {{"history", always_true}, ""},
      {{"show", q}, ""},
      {.args = {"diff", q, q}, .out = "", .status = 1, .warns = true},
      {.args = {"restore", q, "dst"}, .out = "err=missing blob\n", .status = 1},
      {.args = {"restore", kD, q}, .out = "ok\n", .created = {{q, kAlpha}}},
  });
}

TEST_F(BadInput, ArgumentsACommandDoesNotTakeAreIgnored) {
  const std::string roots = "/seed mode=full\n" + kQuotes + " mode=full\n";
  const std::pair<std::string, std::string> commands[] = {
      {"roots", roots},
      {"gc", "gc=0\n"},
      {"purge", "purge=0\n"},
      {"sync", "sync=0\n"},
      {"stats", "blobs=2\nversions=3\n"},
      {"status", "blobs=2\nversions=3\n"},
      {"token", "see config_dir credentials\n"},
  };
  std::vector<Case> cases;
  for (const auto& [word, out] : commands)
    for (const std::string& extra : {std::string(), kOverlong, kNonUtf8, kQuotes})
      cases.push_back({{word, extra, extra}, out});
  cases.push_back({{"show", kD, kOverlong}, kAlpha});
  cases.push_back({{"history", kQuotes, kNonUtf8}, history_line(2)});
  cases.push_back(
      {.args = {"restore", kD, "dst", kOverlong}, .out = "ok\n", .created = {{"dst", kAlpha}}});
  check_all(cases);
}

}  // namespace
