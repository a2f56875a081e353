// Tests of packed contents: content-defined chunks that move only around an edit, exact bytes
// back for every size and every kind of edit however a content was recorded and packed, a
// sparse content of 3 GiB read in bounded memory, pack and gc killed at growing delays losing
// nothing, a flipped byte in a pack found by verify and named per content, and an index of the
// third schema with its contents loose moved over by pack.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace kestrold::testing {
namespace {

using Rows = std::vector<std::vector<std::string>>;

// The chunk boundaries of a content, as the recording cuts it.
std::vector<std::string> chunks_of(const std::string& content) {
  std::vector<std::string> out;
  ChunkCutter cutter([&](std::string_view c) {
    out.emplace_back(c);
    return Status::Ok();
  });
  // In pieces of an odd size, as a file is read: where the pieces end must not matter.
  for (std::size_t at = 0; at < content.size(); at += 100'003)
    EXPECT_OK(cutter.feed(std::string_view(content).substr(at, 100'003)));
  EXPECT_OK(cutter.end());
  return out;
}

// One edit of a base content and how many of its chunks may differ from the base's at most.
struct Edit {
  const char* name;
  std::string (*apply)(std::string);
};

std::string overwrite_at(std::string s, std::size_t at) {
  for (std::size_t i = 0; i < 4096 && at + i < s.size(); ++i)
    s[at + i] = static_cast<char>(~s[at + i]);
  return s;
}

const Edit kEdits[] = {
    {"4 KiB overwritten at the start", [](std::string s) { return overwrite_at(s, 0); }},
    {"4 KiB overwritten in the middle",
     [](std::string s) { return overwrite_at(s, s.size() / 2); }},
    {"4 KiB overwritten at the end",
     [](std::string s) { return overwrite_at(s, s.size() - 4096); }},
    {"10 bytes inserted at the start", [](std::string s) { return s.insert(0, "0123456789"); }},
    {"3,000 bytes inserted in the middle",
     [](std::string s) { return s.insert(s.size() / 2, std::string(3000, 'i')); }},
    {"5,000 bytes deleted in the middle",
     [](std::string s) { return s.erase(s.size() / 3, 5000); }},
    {"one byte appended", [](std::string s) { return s + "!"; }},
    {"the first 1,000 bytes deleted", [](std::string s) { return s.erase(0, 1000); }},
};

TEST(Chunks, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string base = random_bytes(4u << 20, 7);
  const std::vector<std::string> before = chunks_of(base);
  const std::set<std::string> known(before.begin(), before.end());
  // The cuts keep their bounds and come out near their average size.
  for (std::size_t i = 0; i + 1 < before.size(); ++i) {
    EXPECT_GE(before[i].size(), kMinChunk);
    EXPECT_LE(before[i].size(), kMaxChunk);
  }
  EXPECT_GT(before.size(), base.size() / (2 * kAverageChunk));
  EXPECT_LT(before.size(), base.size() / (kAverageChunk / 2));
  for (const Edit& e : kEdits) {
    SCOPED_TRACE(e.name);
    const std::string edited = e.apply(base);
    const std::vector<std::string> after = chunks_of(edited);
    std::string joined;
    std::size_t fresh = 0, fresh_bytes = 0;
    for (const std::string& c : after) {
      joined += c;
      if (known.count(c)) continue;
      ++fresh;
      fresh_bytes += c.size();
    }
    EXPECT_EQ(joined, edited);
    // The chunk holding the edit, and the next ones until the boundaries meet again: a few, far
    // from all of them.
    EXPECT_LE(fresh, 6u);
    EXPECT_LE(fresh_bytes, base.size() / 8);
  }
}

// Files under a digest's name in home's loose store.
int loose_files(const std::string& home) {
  int n = 0;
  for (const auto& e : fs::recursive_directory_iterator(home + "/data/spool"))
    n += e.is_regular_file() && is_digest(e.path().filename().string());
  return n;
}

// A home, a tree to record in it, and the reads that must give every recorded content back.
class Packs : public ::testing::Test {
 protected:
  std::string home() const { return dir_ / "home"; }
  std::string index() const { return dir_ / "home/data/index.sqlite"; }
  RunResult kr(const std::vector<std::string>& args) { return run(home(), args); }

  // Every content given back exactly by show, by restore into a file, and by a checkout.
  void expect_all_back(const std::map<std::string, std::string>& by_path, const std::string& dir,
                       bool show_each = true) {
    for (const auto& [path, content] : by_path) {
      if (!show_each) break;
      SCOPED_TRACE(path + ", " + std::to_string(content.size()) + " bytes");
      RunResult shown = kr({"show", sha256_hex(content)});
      EXPECT_EQ(shown.status, 0) << shown.err;
      EXPECT_TRUE(shown.out == content) << "show gave " << shown.out.size() << " bytes";
    }
    const std::string out = dir_ / ("out" + std::to_string(++checkouts_));
    RunResult co = kr({"checkout", dir, std::to_string(std::time(nullptr) + 60), out});
    ASSERT_EQ(co.status, 0) << co.err;
    std::map<std::string, std::string> got;
    for (const auto& [rel, state] : files_below(out)) got[dir + "/" + rel] = state.content;
    EXPECT_TRUE(got == by_path) << "the checkout differs";
  }

  TempDir dir_;
  int checkouts_ = 0;
};

// Sizes around every bound of the chunker and of the loose store, in two kinds of bytes.
TEST_F(Packs, EverySizeComesBackExactlyLooseChunkedAndPacked) {
  const std::size_t sizes[] = {0,
                               1,
                               kMinChunk - 1,
                               kMinChunk,
                               kMinChunk + 1,
                               kAverageChunk,
                               kMaxChunk - 1,
                               kMaxChunk,
                               kMaxChunk + 1,
                               kChunkedFromBytes - 1,
                               kChunkedFromBytes,
                               kChunkedFromBytes + 1,
                               3 * kMaxChunk + 5,
                               5u << 20};
  const std::string tree = dir_ / "tree";
  std::map<std::string, std::string> files;
  for (std::size_t size : sizes) {
    const std::string n = std::to_string(size);
    files[tree + "/random/" + n] = random_bytes(size, size + 1);
    std::string text;
    while (text.size() < size) text += "line " + std::to_string(text.size()) + " of text\n";
    files[tree + "/text/" + n] = text.substr(0, size);
    files[tree + "/zeros/" + n] = std::string(size, '\0');
  }
  for (const auto& [path, content] : files) write_file(path, content);
  ASSERT_EQ(kr({"add", tree}).status, 0);
  // Recorded one at a time too, through a single file's transaction.
  const std::string one = dir_ / "one";
  for (std::size_t size : {kChunkedFromBytes, std::size_t{5u << 20}}) {
    write_file(one, random_bytes(size, size + 99));
    files[one + std::to_string(size)] = read_file(one);  // a path of its own for each
    ASSERT_EQ(kr({"ingest", one}).status, 0);
  }
  std::set<std::string> distinct;
  for (const auto& [path, content] : files) distinct.insert(sha256_hex(content));
  const std::string counts = "blobs=" + std::to_string(distinct.size()) +
                             "\nversions=" + std::to_string(files.size()) + "\n";
  std::map<std::string, std::string> in_tree;
  for (const auto& [path, content] : files)
    if (path.rfind(tree, 0) == 0) in_tree[path] = content;
  EXPECT_FALSE(pack_files(home()).empty()) << "large contents are packed as they are recorded";
  ASSERT_NO_FATAL_FAILURE(expect_all_back(in_tree, tree));
  EXPECT_EQ(kr({"show", sha256_hex(files[one + "1048576"])}).out, files[one + "1048576"]);

  RunResult packed = kr({"pack"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_NE(packed.out, "pack=0\n");
  EXPECT_EQ(kr({"pack"}).out, "pack=0\n");
  EXPECT_EQ(loose_files(home()), 1) << "only the empty content stays loose";
  EXPECT_TRUE(fs::exists(blob_path(home(), "")));
  EXPECT_TRUE(audit_spool(home() + "/data/spool").torn_packed.empty());
  ASSERT_NO_FATAL_FAILURE(expect_all_back(in_tree, tree));
  RunResult verify = kr({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.err;
  EXPECT_EQ(verify.out, "verify=" + std::to_string(distinct.size()) + " corrupt=0 missing=0\n");
  EXPECT_EQ(kr({"stats"}).out, counts) << "stats counts contents however they are stored";
}

// More tiny contents than a frame holds chunks: pack splits them over several frames.
TEST_F(Packs, TinyContentsBeyondWhatOneFrameHoldsArePackedAndComeBack) {
  const std::string tree = dir_ / "tree";
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < kMaxChunksPerFrame + 100; ++i)
    files[tree + "/d" + std::to_string(i % 10) + "/t" + std::to_string(i)] = std::to_string(i);
  for (const auto& [path, content] : files) write_file(path, content);
  ASSERT_EQ(kr({"add", tree}).status, 0);
  RunResult packed = kr({"pack"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, "pack=" + std::to_string(files.size()) + "\n");
  EXPECT_EQ(loose_files(home()), 0);
  ASSERT_NO_FATAL_FAILURE(expect_all_back(files, tree, /*show_each=*/false));
}

// One large content in two batches of one walk: the second batch is read while the first one
// commits, and its copy is not packed again (a second copy would be bytes no row names).
TEST_F(Packs, ALargeContentInTwoBatchesOfAWalkIsPackedOnce) {
  const std::string tree = dir_ / "tree", large = random_bytes(2u << 20, 71);
  // A batch takes 10,000 files at first: each directory fills one whichever the walk takes first.
  constexpr int kFilesPerBatch = 10000;
  for (const char* d : {"/a", "/b"}) {
    write_file(tree + d + "/large", large);
    for (int i = 1; i < kFilesPerBatch; ++i) write_file(tree + d + "/e" + std::to_string(i), "");
  }
  ASSERT_EQ(kr({"add", tree}).status, 0);
  uint64_t packed = 0;
  for (const std::string& p : pack_files(home())) packed += fs::file_size(p);
  EXPECT_LT(packed, large.size() + large.size() / 4) << "the large content is packed twice";
  EXPECT_TRUE(kr({"show", sha256_hex(large)}).out == large);
  RunResult v = kr({"verify"});
  EXPECT_EQ(v.status, 0) << v.err;
}

// Another program deletes the rows of a small packed content: gc or verify then gives its chunk
// back, unless it was recorded again meanwhile; either way it comes back whole once recorded.
TEST_F(Packs, ASmallContentWhoseRowAnotherProgramDeletedIsCollectedOrKept) {
  struct Case {
    const char* first;  // what runs after the delete
    Rows chunk;         // the content's chunk then: its refs and self, or none
  };
  // gc rewrites the pack, half dead, without the chunk nothing names.
  for (const Case& c : {Case{"gc", {}}, Case{"verify", {{"0", "0"}}}, Case{"add", {{"1", "1"}}}}) {
    SCOPED_TRACE(c.first);
    TempDir d;
    const std::string h = d / "home", tree = d / "tree", index = h + "/data/index.sqlite";
    const std::string gone = "the content another program removes\n", kept = "another one\n";
    write_file(tree + "/gone", gone);
    write_file(tree + "/kept", kept);
    ASSERT_EQ(run(h, {"add", tree}).status, 0);
    ASSERT_EQ(run(h, {"pack"}).out, "pack=2\n");
    sql(index, "DELETE FROM versions WHERE digest='" + sha256_hex(gone) + "';");
    sql(index, "DELETE FROM blobs WHERE digest='" + sha256_hex(gone) + "';");
    const std::string first_step = c.first;
    RunResult first = first_step == "add" ? run(h, {"add", tree}) : run(h, {first_step});
    ASSERT_EQ(first.status, 0) << first.err;
    if (first_step == "verify") {
      EXPECT_EQ(first.out, "verify=1 corrupt=0 missing=0\n");
    }
    if (first_step == "add") {
      ASSERT_EQ(run(h, {"gc"}).status, 0);
    }
    EXPECT_EQ(sql(index, "SELECT COUNT(*) FROM unpacked;"), Rows{{"0"}});
    EXPECT_EQ(sql(index, "SELECT refs,self FROM chunks WHERE hash=x'" + sha256_hex(gone) + "';"),
              c.chunk);
    ASSERT_EQ(run(h, {"add", tree}).status, 0);
    ASSERT_EQ(run(h, {"pack"}).status, 0);
    ASSERT_EQ(run(h, {"gc"}).status, 0);
    EXPECT_EQ(run(h, {"show", sha256_hex(gone)}).out, gone);
    EXPECT_EQ(run(h, {"show", sha256_hex(kept)}).out, kept);
    RunResult v = run(h, {"verify"});
    EXPECT_EQ(v.out, "verify=2 corrupt=0 missing=0\n") << v.err;
  }
}

// Versions of a large file edited at its start, middle and end, and shifted by inserts and
// deletes: each comes back exactly, and each costs the chunks around its edit, not the file.
TEST_F(Packs, EditedVersionsComeBackExactlyAndCostOnlyWhatChanged) {
  const std::string tree = dir_ / "tree", path = tree + "/db.bin";
  const std::string base = random_bytes(3u << 20, 11);
  std::vector<std::string> versions = {base};
  for (const Edit& e : kEdits) versions.push_back(e.apply(base));
  uint64_t after_first = 0;
  for (std::size_t i = 0; i < versions.size(); ++i) {
    write_file(path, versions[i]);
    // Recorded by a walk's reader threads, and every third one by a single file's transaction.
    RunResult r = i % 3 == 2 ? kr({"ingest", path}) : kr({"add", tree});
    ASSERT_EQ(r.status, 0) << r.err;
    if (i == 0)
      for (const std::string& p : pack_files(home())) after_first += fs::file_size(p);
  }
  uint64_t total = 0;
  for (const std::string& p : pack_files(home())) total += fs::file_size(p);
  EXPECT_GE(after_first, base.size()) << "random bytes do not compress";
  EXPECT_LT(total - after_first, (versions.size() - 1) * 6 * kMaxChunk)
      << "the versions after the first cost " << total - after_first << " bytes";
  for (const std::string& v : versions) {
    RunResult shown = kr({"show", sha256_hex(v)});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(shown.out == v) << "show gave " << shown.out.size() << " of " << v.size();
  }
  // restore writes the same bytes into a file.
  const std::string dst = dir_ / "restored";
  EXPECT_EQ(kr({"restore", sha256_hex(versions[4]), dst}).out, "ok\n");
  EXPECT_TRUE(read_file(dst) == versions[4]);
  EXPECT_EQ(kr({"verify"}).status, 0);
}

// What a child used: its exit status, its peak resident memory, and the digest of what it wrote
// on standard output, which is read as it comes and never held.
struct Measured {
  int status = -1;
  long max_rss_kib = 0;
  std::string out_digest;
};
Measured run_measured(const std::string& home, const std::vector<std::string>& args) {
  RunOptions opt;
  opt.home = home;
  int out = -1;
  Measured m;
  const pid_t pid = spawn_kestrold(args, opt, &out);
  Sha256Stream sha;
  std::string buf(1u << 20, '\0');
  ssize_t n;
  while ((n = ::read(out, buf.data(), buf.size())) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) sha.update(buf.data(), static_cast<std::size_t>(n));
  ::close(out);
  m.out_digest = sha.hex();
  int st = 0;
  rusage ru{};
  while (::wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
  }
  m.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  m.max_rss_kib = ru.ru_maxrss;
  return m;
}

// A content far larger than memory should hold is recorded and given back in bounded memory.
TEST_F(Packs, ASparseContentOfThreeGiBComesBackExactlyInBoundedMemory) {
  constexpr uint64_t kSize = 3ull << 30;
  constexpr long kBoundKiB = 768 << 10;  // a quarter of the content, sanitizers' shadow included
  ASSERT_EQ(kr({"stats"}).status, 0);
  write_config(home(), "[limits]\nmax_file_bytes = 4294967296\n");
  const std::string path = dir_ / "tree/sparse";
  write_file(path, "");
  {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.ok());
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(kSize)), 0);
    // A few marks, so that not every chunk is the same.
    for (uint64_t at : {uint64_t{0}, kSize / 3, kSize / 2 + 12345, kSize - 7})
      ASSERT_EQ(::pwrite(fd.get(), "mark", 4, static_cast<off_t>(at)), 4);
  }
  std::string digest;
  uint64_t size = 0;
  ASSERT_OK(hash_file(path, digest, size));
  Measured add = run_measured(home(), {"add", dir_ / "tree"});
  ASSERT_EQ(add.status, 0);
  EXPECT_LT(add.max_rss_kib, kBoundKiB) << "recording held " << add.max_rss_kib << " KiB";
  EXPECT_EQ(kr({"stats"}).out, "blobs=1\nversions=1\n");
  Measured show = run_measured(home(), {"show", digest});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out_digest, digest);
  EXPECT_LT(show.max_rss_kib, kBoundKiB) << "show held " << show.max_rss_kib << " KiB";
}

// The files of a tree for the kill tests: many small ones and a few large ones.
std::map<std::string, std::string> make_mixed_tree(const std::string& tree, int small, int large,
                                                   uint64_t seed) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < small; ++i)
    files[tree + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i)] =
        "small file " + std::to_string(i) + " of seed " + std::to_string(seed) + "\n" +
        std::string(static_cast<std::size_t>(i * 37 % 3000), 'a' + static_cast<char>(i % 26));
  for (int i = 0; i < large; ++i)
    files[tree + "/large" + std::to_string(i)] = random_bytes((2u << 20) + 1000u * i, seed + i);
  for (const auto& [path, content] : files) write_file(path, content);
  return files;
}

// Every version names a content that reads back whole, loose or packed.
void expect_every_version_whole(const std::string& home) {
  SpoolAudit a = audit_spool(home + "/data/spool");
  EXPECT_TRUE(a.torn.empty()) << a.torn.size() << " torn loose blobs";
  EXPECT_TRUE(a.torn_packed.empty()) << a.torn_packed.size() << " packed contents torn";
  for (const auto& r : sql(home + "/data/index.sqlite", "SELECT id,digest FROM versions;"))
    EXPECT_TRUE(a.whole.count(r[1])) << "version " << r[0] << " names a missing content";
}

TEST_F(Packs, PackKilledAtGrowingDelaysLosesNothing) {
  const std::string tree = dir_ / "tree";
  const auto files = make_mixed_tree(tree, 600, 2, 1);
  ASSERT_EQ(kr({"add", tree}).status, 0);
  RunOptions opt;
  opt.home = home();
  kill_at_growing_delays(opt, {"pack"}, [&] {
    ASSERT_NO_FATAL_FAILURE(expect_every_version_whole(home()));
    // Another command beside what the kill left behind sees every content.
    EXPECT_EQ(kr({"show", sha256_hex(files.begin()->second)}).out, files.begin()->second);
  });
  RunResult last = kr({"pack"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.out, "pack=0\n");
  EXPECT_EQ(loose_files(home()), 0) << "a content stayed loose";
  ASSERT_EQ(kr({"gc"}).out, "gc=0\n");
  EXPECT_EQ(audit_spool(home() + "/data/spool").pack_temporaries, 0) << "gc left a temporary";
  // Every pack file is named by the index: gc took away those of killed runs.
  Rows named = sql(index(), "SELECT name FROM packs ORDER BY name;");
  std::vector<std::string> on_disk;
  for (const std::string& p : pack_files(home())) on_disk.push_back(fs::path(p).filename());
  EXPECT_EQ(named.size(), on_disk.size());
  ASSERT_NO_FATAL_FAILURE(expect_all_back(files, tree));
  EXPECT_EQ(kr({"verify"}).status, 0);
}

// gc rewrites a pack mostly dead into a new one; killed at any moment, it loses no live content
// and a later gc finishes the work.
TEST_F(Packs, GcRewritingPacksKilledAtGrowingDelaysLosesNothing) {
  const std::string tree = dir_ / "tree";
  auto files = make_mixed_tree(tree, 300, 6, 2);
  ASSERT_EQ(kr({"add", tree}).status, 0);
  ASSERT_EQ(kr({"pack"}).status, 0);
  // Most large contents and small ones replaced, their old versions purged: their first packs
  // are mostly dead.
  for (int i = 0; i < 5; ++i) {
    const std::string p = tree + "/large" + std::to_string(i);
    files[p] = random_bytes(2u << 20, 100 + i);
    write_file(p, files[p]);
  }
  for (int i = 0; i < 250; ++i) {
    const std::string p = tree + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    files[p] = "replaced " + std::to_string(i) + "\n";
    write_file(p, files[p]);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(kr({"add", tree}).status, 0);
  ASSERT_EQ(kr({"pack"}).status, 0);
  sql(index(), "UPDATE versions SET mtime=1 WHERE id<=306;");
  // Every row of the first walk has a newer one: the second walk wrote a row for every file.
  ASSERT_EQ(kr({"purge"}).out, "purge=306\n");
  uint64_t before = 0;
  for (const std::string& p : pack_files(home())) before += fs::file_size(p);

  RunOptions opt;
  opt.home = home();
  kill_at_growing_delays(opt, {"gc"},
                         [&] { ASSERT_NO_FATAL_FAILURE(expect_every_version_whole(home())); });
  ASSERT_EQ(kr({"gc"}).status, 0);
  uint64_t after = 0;
  for (const std::string& p : pack_files(home())) after += fs::file_size(p);
  EXPECT_LT(after, before * 3 / 4) << "the dead chunks' space was not given back";
  EXPECT_EQ(sql(index(), "SELECT COUNT(*) FROM chunks WHERE refs<=0;"), Rows{{"0"}});
  ASSERT_NO_FATAL_FAILURE(expect_all_back(files, tree));
  RunResult v = kr({"verify"});
  EXPECT_EQ(v.status, 0) << v.err;
}

// Every packed content's chunks in order: its list, or itself when it is one chunk.
std::map<std::string, std::vector<std::string>> packed_lists(const std::string& index) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& r : sql(index,
                           "SELECT digest,lower(hex(chunks)) FROM lists UNION ALL SELECT "
                           "lower(hex(hash)),lower(hex(hash)) FROM chunks WHERE self=1;")) {
    std::vector<std::string>& chunks = out[r[0]];
    if (r[1] == r[0]) chunks.push_back(r[0]);
    for (std::size_t at = 0; r[1] != r[0] && at + 64 <= r[1].size(); at += 64)
      chunks.push_back(r[1].substr(at, 64));
  }
  return out;
}

// Where a chunk lies: its pack's name, its frame's offset and length.
Rows chunk_place(const std::string& index, const std::string& hash) {
  return sql(index,
             "SELECT p.name,c.frame_offset,c.frame_length FROM chunks c JOIN packs p ON "
             "p.id=c.pack WHERE c.hash=x'" +
                 hash + "';");
}

// A flipped byte in a pack: show and verify find it, verify names every content that used the
// chunk and no other, moves the pack aside, and recording the same files again repairs them.
TEST_F(Packs, AFlippedByteInAPackIsFoundAndNamedPerContent) {
  struct Case {
    const char* name;
    bool in_large;  // in a chunk of the large content, or in the frame of small ones
  };
  for (const Case& c :
       {Case{"a chunk of a large content", true}, Case{"a frame of small ones", false}}) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string h = d / "home", tree = d / "tree";
    std::map<std::string, std::string> files;
    files[tree + "/large"] = random_bytes(3u << 20, 5);
    for (int i = 0; i < 10; ++i)
      files[tree + "/small" + std::to_string(i)] =
          "small " + std::to_string(i) + std::string(2000, 'x');
    for (const auto& [p, content] : files) write_file(p, content);
    ASSERT_EQ(run(h, {"add", tree}).status, 0);
    ASSERT_EQ(run(h, {"pack"}).out, "pack=10\n");
    const std::string idx = h + "/data/index.sqlite";
    const std::string large = sha256_hex(files[tree + "/large"]);
    const std::string target = c.in_large ? large : sha256_hex(files[tree + "/small3"]);
    const auto lists = packed_lists(idx);
    Rows where = chunk_place(idx, lists.at(target).at(c.in_large ? 1 : 0));
    ASSERT_EQ(where.size(), 1u);
    // Every content whose chunks lie in that frame.
    std::set<std::string> hit;
    for (const auto& [digest, chunks] : lists)
      for (const std::string& chunk : chunks)
        if (chunk_place(idx, chunk) == where) hit.insert(digest);
    ASSERT_EQ(hit.size(), c.in_large ? 1u : 10u);
    const std::string pack = h + "/data/packs/" + where[0][0];
    std::string bytes = read_file(pack);
    const std::size_t at = std::stoull(where[0][1]) + std::stoull(where[0][2]) - 1;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    write_file(pack, bytes);

    RunResult shown = run(h, {"show", target});
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.err, "kestrold: corrupt blob " + target + "\n");
    RunResult v = run(h, {"verify"});
    EXPECT_EQ(v.status, 1);
    std::set<std::string> named;
    for (const std::string& line : lines_of(v.err)) {
      const std::string prefix = "kestrold: verify: blob ";
      if (line.rfind(prefix, 0) == 0 && line.find(" is corrupt") != std::string::npos)
        named.insert(line.substr(prefix.size(), 64));
    }
    EXPECT_EQ(named, hit) << v.err;
    EXPECT_TRUE(fs::exists(h + "/data/quarantine/" + where[0][0]))
        << "the pack was not moved aside";
    // What the bad frame did not hold still reads, from the pack its chunks moved to.
    for (const auto& [p, content] : files)
      if (!hit.count(sha256_hex(content)))
        EXPECT_EQ(run(h, {"show", sha256_hex(content)}).out, content);
    // The files are still as recorded: recording them again puts the contents back.
    ASSERT_EQ(run(h, {"add", tree}).status, 0);
    RunResult again = run(h, {"verify"});
    EXPECT_EQ(again.status, 0) << again.err;
    for (const auto& [p, content] : files)
      EXPECT_EQ(run(h, {"show", sha256_hex(content)}).out, content);
  }
}

// zstd is loaded by the first compressed frame: without it (a broken or missing library), reads
// of compressed frames say what to install, verify takes no pack for damaged, recording refuses
// what it cannot store, and once the library is back everything is there as it was.
TEST_F(Packs, WithoutZstdNothingIsTakenForDamageAndNothingIsLost) {
  const std::string tree = dir_ / "tree";
  std::map<std::string, std::string> files;
  std::string text;
  while (text.size() < (3u << 20)) text += "line " + std::to_string(text.size()) + " of text\n";
  files[tree + "/text"] = text;
  for (int i = 0; i < 10; ++i)
    files[tree + "/small" + std::to_string(i)] =
        "small " + std::to_string(i) + std::string(2000, 'x');
  for (const auto& [p, content] : files) write_file(p, content);
  ASSERT_EQ(kr({"add", tree}).status, 0);
  ASSERT_EQ(kr({"pack"}).out, "pack=10\n");
  const std::string counts = kr({"stats"}).out;
  RunOptions o;
  o.home = home();
  const std::string cannot =
      "cannot load " + std::string(KESTROLD_LIBZSTD_SONAME) + " for packed contents (";
  const std::string install =
      std::string("): install ") +
      (*KESTROLD_LIBZSTD_PACKAGE ? KESTROLD_LIBZSTD_PACKAGE : "the package that provides it");

  for (const std::string& content : {files[tree + "/text"], files[tree + "/small3"]}) {
    std::string skip;
    RunResult shown =
        run_kestrold_without(KESTROLD_LIBZSTD_SONAME, {"show", sha256_hex(content)}, o, skip);
    if (!skip.empty()) GTEST_SKIP() << skip;
    EXPECT_EQ(shown.status, 1);
    EXPECT_EQ(shown.out, "");
    EXPECT_EQ(
        shown.err.rfind("kestrold: cannot read blob " + sha256_hex(content) + ": " + cannot, 0), 0u)
        << shown.err;
    EXPECT_NE(shown.err.find(install + "\n"), std::string::npos) << shown.err;
  }
  std::string skip;
  RunResult v = run_kestrold_without(KESTROLD_LIBZSTD_SONAME, {"verify"}, o, skip);
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err.rfind("kestrold: verify: " + cannot, 0), 0u) << v.err;
  EXPECT_EQ(v.err.find(" is corrupt"), std::string::npos) << v.err;
  EXPECT_FALSE(fs::exists(home() + "/data/quarantine") &&
               !fs::is_empty(home() + "/data/quarantine"))
      << "a pack was taken for damaged";
  const std::string more = dir_ / "more";
  write_file(more + "/text", text + "and one line more\n");
  RunResult added = run_kestrold_without(KESTROLD_LIBZSTD_SONAME, {"add", more}, o, skip);
  EXPECT_NE(added.status, 0);
  EXPECT_NE(added.err.find(cannot), std::string::npos) << added.err;
  EXPECT_EQ(kr({"stats"}).out, counts) << "what could not be stored was not recorded";

  RunResult again = kr({"verify"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "verify=" + std::to_string(files.size()) + " corrupt=0 missing=0\n");
  for (const auto& [p, content] : files)
    EXPECT_TRUE(kr({"show", sha256_hex(content)}).out == content) << p;
}

// An index of the third schema, its contents loose as that store kept them: read as it is, then
// moved into packs by pack without any step of the user's.
TEST_F(Packs, AStoreOfTheThirdSchemaIsReadAsItIsAndPackedInPlace) {
  std::string large;
  for (int i = 0; i < 60000; ++i)
    large += "line " + std::to_string(i) + " of a large file recorded loose\n";
  const std::vector<std::string> contents = {"alpha\n", "beta\n", large};
  ASSERT_NO_FATAL_FAILURE(home_from_fixture(home(), "index-v3-loose.sqlite", contents));
  ASSERT_EQ(sql(index(), "PRAGMA user_version;"), Rows{{"3"}});
  ASSERT_EQ(kr({"stats"}).out, "blobs=3\nversions=3\n");  // upgrades the index
  EXPECT_EQ(sql(index(), "PRAGMA user_version;"), Rows{{std::to_string(kSchemaVersion)}});
  for (const std::string& c : contents) EXPECT_TRUE(kr({"show", sha256_hex(c)}).out == c);
  RunResult packed = kr({"pack"});
  EXPECT_EQ(packed.status, 0) << packed.err;
  EXPECT_EQ(packed.out, "pack=3\n");
  EXPECT_EQ(loose_files(home()), 0);
  for (const std::string& c : contents) EXPECT_TRUE(kr({"show", sha256_hex(c)}).out == c);
  EXPECT_LT(fs::file_size(pack_files(home()).at(0)), large.size() / 4) << "text compresses";
  RunResult v = kr({"verify"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "verify=3 corrupt=0 missing=0\n");
  EXPECT_EQ(kr({"gc"}).out, "gc=0\n");
  const std::string out = dir_ / "out";
  ASSERT_EQ(kr({"checkout", "tree", std::to_string(std::time(nullptr) + 60), out}).out,
            "checkout=3\n");
  EXPECT_TRUE(read_file(out + "/large.log") == large);
}

// /api/blob streams a large packed content chunk by chunk, each checked; a content found damaged
// on the way is cut short of its length, its bad chunk never sent.
TEST_F(Packs, ApiBlobStreamsAPackedContentAndCutsADamagedOneShort) {
  const std::string content = random_bytes(8u << 20, 21), tree = dir_ / "tree";
  write_file(tree + "/big.bin", content);
  ASSERT_EQ(kr({"add", tree}).status, 0);
  const std::string digest = sha256_hex(content);
  RunOptions opt;
  opt.home = home();
  ServeProcess serve;
  ASSERT_NO_FATAL_FAILURE(serve.start(opt));
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
      "Content-Disposition: attachment; filename=\"" +
      digest +
      "\"\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nContent-Length: " +
      std::to_string(content.size()) + "\r\nConnection: close\r\n\r\n";
  const std::string whole = http_get(serve.port, "/api/blob/" + digest, 60);
  EXPECT_TRUE(whole == head + content) << "got " << whole.size() << " bytes";

  Rows where = chunk_place(index(), packed_lists(index()).at(digest).at(60));
  ASSERT_EQ(where.size(), 1u);
  const std::string pack = home() + "/data/packs/" + where[0][0];
  std::string bytes = read_file(pack);
  bytes[std::stoull(where[0][1]) + std::stoull(where[0][2]) - 1] ^= 1;
  write_file(pack, bytes);
  const std::string cut = http_get(serve.port, "/api/blob/" + digest, 60);
  ASSERT_EQ(cut.rfind(head, 0), 0u) << cut.substr(0, 300);
  EXPECT_LT(cut.size(), head.size() + content.size()) << "a damaged content was sent whole";
  EXPECT_TRUE(content.compare(0, cut.size() - head.size(), cut, head.size()) == 0)
      << "what was sent is not the content's start";
}

}  // namespace
}  // namespace kestrold::testing
