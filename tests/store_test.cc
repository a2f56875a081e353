// Tests of the blob store: digests, bounded reads of regular files, the layout of blob files,
// atomic writes under injected failures, the sweep of dead writers' temporaries and BlobBatch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace fs = std::filesystem;
using kestrold::BlobBatch;
using kestrold::sha256_hex;
using kestrold::Store;
using namespace kestrold::testing;

namespace {

// The SHA-256 of zero bytes. Besides being a known vector, it is what sha256_file gives for a path
// it cannot read as a file, so the tests below use it for both.
const std::string kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Byte values 0 to 255 in order, 256 bytes in all. The NUL comes first, so code that treated the
// content as a C string would see nothing of it.
std::string all_bytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Every path below dir, relative to it, but for the lock files of live writers.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    // rfind with position 0 can match at the start alone, which makes this a prefix test on the
    // relative path: lock files directly under dir are left out, and one inside a fan-out
    // directory would still be listed.
    if (rel.rfind(kWriterPrefix, 0) != 0) out.push_back(rel);
  }
  // Directory iteration has no specified order; sorting lets callers compare the result with a
  // fixed list.
  std::sort(out.begin(), out.end());
  return out;
}

// True when the tree holds only fan-out directories and complete blobs named by their digests.
::testing::AssertionResult only_complete_blobs(const std::string& root) {
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (rel.rfind(kWriterPrefix, 0) == 0) continue;  // a live writer's lock
    if (e.is_directory()) {
      // The length is measured on the relative path, so a nested directory such as "ab/cd" (5
      // characters) fails too. An empty fan-out directory passes, as a failed write may leave one
      // behind.
      if (rel.size() != 2) return ::testing::AssertionFailure() << "unexpected directory " << rel;
      continue;
    }
    std::string name = e.path().filename().string();
    // Two conditions: the name has the form of a digest, which a leftover temporary does not, and
    // the file sits in the directory named by its own first two characters.
    if (!kestrold::is_digest(name) || rel != name.substr(0, 2) + "/" + name)
      return ::testing::AssertionFailure() << "unexpected file " << rel;
    // Hashing the content again is what finds a truncated blob, since its name and place would
    // look right.
    if (sha256_hex(read_file(e.path())) != name)
      return ::testing::AssertionFailure() << "incomplete blob " << rel;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace

TEST(Sha256, KnownVectors) {
  struct Case {
    std::string in, hex;
  };
  // The lengths matter as much as the texts. 56 bytes leave no room in one 64-byte block for the
  // padding byte and the 8-byte length (56 + 1 + 8 = 65), while 1000000 and 256 are whole
  // multiples of 64, so their padding takes a block of its own. Inputs holding a NUL are built
  // with an explicit length.
  for (const Case& tc : {
           Case{"", kEmptyDigest},
           Case{"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
           Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
           Case{std::string(1000000, 'a'),
                "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
           Case{std::string("a\0b", 3),
                "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
           Case{std::string(1, '\0'),
                "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d"},
           Case{all_bytes(), "40aff2e9d2d8922e47afd4648e6967497158785fbd1da870e7110266bf944880"},
       }) {
    EXPECT_EQ(sha256_hex(tc.in), tc.hex) << "input of " << tc.in.size() << " bytes";
  }
}

// RFC 4231's test cases 1, 2, 3, 4, 6 and 7: keys shorter than a block and longer (hashed
// first), and data longer than a block.
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data, hex;
  };
  const std::string long_key(131, '\xaa');
  for (const Case& tc : {
           Case{std::string(20, '\x0b'), "Hi There",
                "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
           Case{"Jefe", "what do ya want for nothing?",
                "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
           Case{std::string(20, '\xaa'), std::string(50, '\xdd'),
                "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
           Case{std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10"
                            "\x11\x12\x13\x14\x15\x16\x17\x18\x19"),
                std::string(50, '\xcd'),
                "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
           Case{long_key, "Test Using Larger Than Block-Size Key - Hash Key First",
                "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
           Case{long_key,
                "This is a test using a larger than block-size key and a larger than block-size "
                "data. The key needs to be hashed before being used by the HMAC algorithm.",
                "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
       }) {
    // hmac_sha256 returns the raw MAC bytes, NULs included, so they are passed to to_hex with
    // their size before the comparison with the hex text.
    const std::string mac = kestrold::hmac_sha256(tc.key, tc.data);
    EXPECT_EQ(kestrold::to_hex(mac.data(), mac.size()), tc.hex)
        << "key of " << tc.key.size() << " bytes, data of " << tc.data.size();
  }
}

// The stream gives the one-shot digest however the bytes are cut, across block boundaries.
TEST(Sha256, StreamedInPiecesAsWhole) {
  // 256 + 1000 + 256 = 1512 bytes, which is 23 blocks of 64 and 40 bytes over, so the stream also
  // has to finish from a partly filled block.
  const std::string bytes = all_bytes() + std::string(1000, 'q') + all_bytes();
  // 63, 64 and 65 lie on both sides of the block size: the cut drifts through the block, falls
  // exactly on its edge, or spills one byte into the next.
  for (std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                            std::size_t{1000}, bytes.size()}) {
    kestrold::Sha256Stream sha;
    // The last piece is cut to what is left: pieces of 1000 give updates of 1000 and 512 bytes,
    // pieces of 65 end with one of 17.
    for (std::size_t at = 0; at < bytes.size(); at += piece)
      sha.update(bytes.data() + at, std::min(piece, bytes.size() - at));
    EXPECT_EQ(sha.hex(), sha256_hex(bytes)) << "pieces of " << piece;
  }
}

TEST(Sha256, FileHashesExactBytes) {
  TempDir dir;
  // The count 9 keeps the NUL in the middle of the literal and the two bytes after it; without it
  // the string would end after the line break.
  std::string bytes = std::string("line\r\n\0\xff\x1a", 9) + all_bytes();
  write_file(dir / "f", bytes);
  EXPECT_EQ(kestrold::sha256_file(dir / "f"), sha256_hex(bytes));
  // A missing file and a directory raise no error here but hash as empty input, so a caller cannot
  // tell them from an empty file by the result.
  EXPECT_EQ(kestrold::sha256_file(dir / "missing"), kEmptyDigest);
  EXPECT_EQ(kestrold::sha256_file(dir.path()), kEmptyDigest);
}

TEST(IsDigest, OnlySixtyFourLowerCaseHex) {
  const std::string good = sha256_hex("x");
  struct Case {
    std::string text;
    bool want;
  };
  std::string upper = good;
  upper[10] = 'A';
  std::string with_nul = good;
  // Overwriting the last character keeps the size at 64, so a check of the length alone would
  // accept it.
  with_nul[63] = '\0';
  // Several rejected texts are exactly 64 characters long, such as "../" followed by 61 digits, so
  // the characters have to be checked as well as the length. The 63 and 65 character cases test
  // the length by itself.
  for (const Case& tc : {
           Case{good, true},
           Case{std::string(64, '0'), true},
           Case{"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
           Case{good.substr(0, 63), false},
           Case{good + "0", false},
           Case{upper, false},
           Case{std::string(63, 'a') + "g", false},
           Case{with_nul, false},
           Case{"", false},
           Case{"../" + good.substr(3), false},
           Case{" " + good.substr(1), false},
       }) {
    EXPECT_EQ(kestrold::is_digest(tc.text), tc.want) << tc.text;
  }
}

TEST(ReadRegularFile, AppliesTheLimit) {
  struct Case {
    std::size_t size;
    uint64_t limit;
    bool ok;
  };
  TempDir dir;
  // The limit is inclusive: 10 bytes pass under a limit of 10 and 11 do not. With UINT64_MAX,
  // arithmetic such as limit + 1 would wrap to zero and refuse a 5-byte file.
  for (const Case& tc : {
           Case{0, 0, true},
           Case{1, 0, false},
           Case{10, 10, true},
           Case{11, 10, false},
           Case{10, 11, true},
           Case{70000, 70000, true},
           Case{70001, 70000, false},
           Case{5, UINT64_MAX, true},
       }) {
    SCOPED_TRACE("size " + std::to_string(tc.size) + " limit " + std::to_string(tc.limit));
    std::string content(tc.size, 'z');
    // Changing every seventh byte makes a lost, repeated or shifted chunk visible, which a run of
    // equal letters would hide.
    for (std::size_t i = 0; i < tc.size; i += 7) content[i] = static_cast<char>(i);
    write_file(dir / "f", content);
    // The old text must be replaced, not appended to; for the empty file a successful read has to
    // leave out empty.
    std::string out = "stale";
    kestrold::Status s = kestrold::read_regular_file(dir / "f", tc.limit, out);
    EXPECT_EQ(s.ok(), tc.ok);
    if (tc.ok)
      EXPECT_EQ(out, content);
    else
      EXPECT_FALSE(s.message().empty());
  }
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  // /dev/null opens and reads as empty without an error, so it is refused for its file type and
  // not because a read failed.
  for (const std::string& p :
       {dir / "missing", dir / "sub", dir / "dangling", std::string("/dev/null"), dir / "fifo"}) {
    SCOPED_TRACE(p);
    // A FIFO without a writer would block an open or read that waited for one.
    int rc = in_child(10, [&] {
      std::string out;
      kestrold::Status s = kestrold::read_regular_file(p, UINT64_MAX, out);
      // Both halves are needed for exit code 0: the read must fail and must also say why.
      // Otherwise the child reports 3.
      return !s.ok() && !s.message().empty() ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST(ReadRegularFile, FollowsSymlinkToRegularFile) {
  TempDir dir;
  write_file(dir / "target", "data");
  // The file type that counts is that of the link's target; the dangling link in the test above is
  // refused because it has none.
  fs::create_symlink(dir / "target", dir / "link");
  std::string out;
  ASSERT_OK(kestrold::read_regular_file(dir / "link", 100, out));
  EXPECT_EQ(out, "data");
}

TEST(StoreLayout, PathForIsPlainText) {
  const std::string d = sha256_hex("x");
  struct Case {
    std::string root, digest, want;
  };
  TempDir dir;
  // Constructing a Store creates its root, so one is built on the temporary directory and its root
  // member is then changed for each case. That way no directory "r" or "/srv/spool" appears.
  Store s(dir.path());
  // The result is root, "/", the first two characters, "/", and the whole text, with no checking
  // or tidying. "../../etc" therefore gives "r/" + ".." + "/../../etc", and a digest shorter than
  // two characters is used whole for both parts. Code that opens such a path has to check the
  // digest first, as get does.
  for (const Case& tc : {
           Case{"r", d, "r/" + d.substr(0, 2) + "/" + d},
           Case{"r/", d, "r//" + d.substr(0, 2) + "/" + d},
           Case{"/srv/spool", "c", "/srv/spool/c/c"},
           Case{"r", "", "r//"},
           Case{"r", "ABCD", "r/AB/ABCD"},
           Case{"r", "../../etc", "r/../../../etc"},
       }) {
    s.root = tc.root;
    EXPECT_EQ(s.path_for(tc.digest), tc.want);
  }
  s.root = "r";
  // 1 for the root "r", 1 slash, 2 for the fan-out, 1 slash and 64 for the digest make 69.
  EXPECT_EQ(s.path_for(d).size(), 69u);
  EXPECT_EQ(fs::directory_iterator(dir.path()), fs::directory_iterator()) << "touches no file";
}

TEST(StoreLayout, ConstructorCreatesRootOrThrows) {
  TempDir dir;
  Store s(dir / "a/b/spool");
  EXPECT_TRUE(fs::is_directory(dir / "a/b/spool"));
  write_file(dir / "file", "x");
  // The parent of the wanted root is a regular file, so the directory cannot be created, and the
  // constructor reports that by throwing.
  EXPECT_THROW(Store(dir / "file/spool"), fs::filesystem_error);
}

class StoreTest : public ::testing::Test {
 protected:
  // The order of these members matters: root_ is built from dir_, and store_ from root_.
  // Destruction runs the other way, so the store is gone before its directory.
  TempDir dir_;
  std::string root_ = dir_ / "spool";
  Store store_{root_};
};

TEST_F(StoreTest, PutGetRoundTripBinary) {
  const std::string contents[] = {all_bytes(), std::string("\0\0\0", 3), "text\r\n",
                                  std::string(300000, '\xee')};
  for (const std::string& c : contents) {
    std::string d = sha256_hex(c);
    EXPECT_EQ(store_.put(d, c), store_.path_for(d));
    // Reading the file directly as well as through get shows that it holds the plain bytes, with
    // no header or encoding that put and get might agree on between themselves.
    EXPECT_EQ(read_file(store_.path_for(d)), c);
    EXPECT_EQ(store_.get(d), c);
  }
  EXPECT_TRUE(only_complete_blobs(root_));
}

TEST_F(StoreTest, EmptyAndMissingBlobsReadEmpty) {
  store_.put(kEmptyDigest, "");
  // get returns an empty string both for a stored empty blob and for a missing one, so the file
  // itself has to be looked at to know that put wrote it.
  EXPECT_TRUE(fs::is_regular_file(store_.path_for(kEmptyDigest)));
  EXPECT_EQ(store_.get(kEmptyDigest), "");
  EXPECT_EQ(store_.get(sha256_hex("never stored")), "");
}

TEST_F(StoreTest, SecondPutKeepsFirstFile) {
  std::string d = sha256_hex("first");
  store_.put(d, "first");
  // The content does not match the digest, yet put neither fails nor overwrites: a file already
  // under that name is kept, and its path is returned.
  EXPECT_EQ(store_.put(d, "something else entirely"), store_.path_for(d));
  EXPECT_EQ(store_.get(d), "first");
}

TEST_F(StoreTest, GetOfNonDigestOpensNothing) {
  std::string d = sha256_hex("x");
  std::string upper = d;
  // toupper is undefined for negative values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Files placed exactly where the plain mapping of each text points.
  for (const std::string& name :
       {std::string("x"), upper, d.substr(0, 63), std::string("./../secret")}) {
    write_file(store_.path_for(name), "outside the store");
    EXPECT_EQ(store_.get(name), "") << name;
  }
  // The file is really there, so the empty answers above came from get refusing the text. The
  // first two characters of "./../secret" are "./", which makes the mapped path resolve to secret
  // beside the root.
  EXPECT_EQ(read_file(dir_ / "secret"), "outside the store");
}

TEST_F(StoreTest, FailedPutLeavesNothingUnderAnyName) {
  // A file where the fan-out directory should be.
  std::string d = sha256_hex("blocked");
  write_file(root_ + "/" + d.substr(0, 2), "in the way");
  EXPECT_THROW(store_.put(d, "blocked"), std::system_error);
  EXPECT_EQ(read_file(root_ + "/" + d.substr(0, 2)), "in the way");
  // The obstacle has to go, or the listing of the root further down would show it beside the
  // fan-out directory.
  fs::remove(root_ + "/" + d.substr(0, 2));

  // A write cut short by the file-size limit, as a full disk would.
  std::string big(200000, 'b');
  std::string bd = sha256_hex(big);
  // A child process, because the size limit and the ignored signal apply to a whole process and a
  // lowered hard limit cannot in general be raised again. It exits with 0 when put throws, 3 when
  // put returns as if it had worked, and 4 when the limit could not be set.
  int rc = in_child(20, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes are far fewer than the 200000 of the blob, so writing fails partway. With SIGXFSZ
    // ignored, the write returns an error instead of the process being killed.
    rlimit lim{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 4;
    Store s(root_);
    try {
      s.put(bd, big);
    } catch (const std::system_error&) {
      return 0;
    }
    return 3;
  });
  ASSERT_EQ(rc, 0) << "the short write was not reported";
  EXPECT_FALSE(fs::exists(store_.path_for(bd)));
  // The fan-out directory may stay; the half-written temporary may not.
  EXPECT_EQ(entries(root_), std::vector<std::string>{bd.substr(0, 2)}) << "a temporary was left";

  // A later put of the same digest then writes the complete blob.
  store_.put(bd, big);
  EXPECT_EQ(store_.get(bd), big);
  EXPECT_TRUE(only_complete_blobs(root_));
}

TEST_F(StoreTest, NoTemporariesAfterPuts) {
  for (int i = 0; i < 50; ++i) {
    std::string c = "blob " + std::to_string(i);
    store_.put(sha256_hex(c), c);
  }
  EXPECT_TRUE(only_complete_blobs(root_));
}

// Stages one blob: whether this batch writes it; a failure fails the test.
bool stage(BlobBatch& batch, const std::string& digest, const std::string& content) {
  // Stays false if the batch reports an error, so a caller sees false both for a failure, which is
  // also recorded by EXPECT_OK, and for a blob that was already stored.
  bool staged = false;
  EXPECT_OK(batch.stage(digest, content, staged));
  return staged;
}

// Whether the blob is in place with that size; a failure fails the test.
bool present(BlobBatch& batch, const std::string& digest, uint64_t size) {
  bool found = false;
  EXPECT_OK(batch.present(digest, size, found));
  return found;
}

// A writer is alive while it holds its lock, whatever its pid says: pids are no proof across pid
// namespaces, and a killed writer's pid may be reused.
TEST_F(StoreTest, SweepRemovesOnlyDeadWritersTemporaries) {
  std::string d = sha256_hex("kept");
  store_.put(d, "kept");
  std::string fan = root_ + "/" + d.substr(0, 2);
  std::string other_fan = root_ + "/00";

  // A writer killed while its temporaries were staged: they and its lock file stay behind.
  std::string dead_leaf;
  // SIGKILL runs no destructors, so the batch cannot clean up after itself, while the kernel drops
  // the lock with the process. That leaves a temporary whose writer is provably gone.
  int rc = in_child(10, [&] {
    Store s(root_);
    BlobBatch batch(s);
    stage(batch, sha256_hex("partial"), "partial");
    ::kill(::getpid(), SIGKILL);
    return 0;
  });
  ASSERT_EQ(rc, 128 + SIGKILL);
  // Temporaries of an earlier build, named after a pid that is running (this one's) but
  // holding no lock.
  write_file(fan + "/.kestrold-tmp." + std::to_string(::getpid()) + ".3", "old build");
  write_file(other_fan + "/.kestrold-tmp.0123456789abcdef.1", "no lock file");

  // A live writer in another process: its temporary must survive.
  int ready[2], release[2];
  // ready tells this process that the child has staged its blob; release keeps the child alive,
  // with its lock held, until the audit is done.
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  pid_t live = ::fork();
  // The child leaves through _exit, so it runs neither the rest of the test nor the fixture's
  // teardown, which belong to the parent.
  if (live == 0) {
    Store s(root_);
    BlobBatch batch(s);
    stage(batch, sha256_hex("live"), "live");
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c;
  // Blocks until the child has staged; without this wait the sweep could run before there was a
  // live temporary to spare.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  // And this process's own staged temporary.
  BlobBatch mine(store_);
  stage(mine, sha256_hex("mine"), "mine");
  write_file(fan + "/unrelated", "not a temporary");

  // A new Store does the sweeping, so the temporary staged through store_ has to be recognised as
  // a live writer's although it is not this object's own.
  Store(root_).sweep_temporaries();
  SpoolAudit a = audit_spool(root_);
  // Five temporaries existed: the killed child's, the two written by hand, the live child's and
  // this process's. The first three go.
  EXPECT_EQ(a.temporaries, 2) << "the live writer's and ours stay, nothing else";
  EXPECT_EQ(a.writers, 2) << "only the live writers' lock files stay";
  EXPECT_TRUE(fs::exists(fan + "/unrelated"));
  EXPECT_EQ(store_.get(d), "kept");

  c = 1;
  ASSERT_EQ(::write(release[1], &c, 1), 1);
  EXPECT_EQ(wait_exit_status(live), 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST_F(StoreTest, BatchStagesThenPublishes) {
  std::string a = "alpha", b = std::string("b\0eta", 5);
  std::string da = sha256_hex(a), db = sha256_hex(b);
  BlobBatch batch(store_);
  EXPECT_TRUE(stage(batch, da, a));
  EXPECT_TRUE(stage(batch, db, b));
  EXPECT_TRUE(stage(batch, da, a));  // written once, by this batch
  // 5 + 5 = 10 bytes: staging alpha again returns true but adds nothing to the count.
  EXPECT_EQ(batch.staged_bytes(), a.size() + b.size());
  EXPECT_FALSE(fs::exists(store_.path_for(da)));
  // present looks at the store alone, so a blob that is merely staged does not count, unlike in
  // check_present.
  EXPECT_FALSE(present(batch, da, a.size()));
  EXPECT_EQ(audit_spool(root_).temporaries, 2);

  // The data is synced before publish gives the files their digest names, so that a name does not
  // stand for bytes that have yet to reach the disk.
  ASSERT_OK(batch.sync_data());
  ASSERT_OK(batch.publish());
  EXPECT_TRUE(present(batch, da, a.size()));
  EXPECT_FALSE(present(batch, da, a.size() + 1)) << "a file of another size is not the blob";
  EXPECT_EQ(store_.get(da), a);
  EXPECT_EQ(store_.get(db), b);
  EXPECT_EQ(batch.staged_bytes(), 0u);
  EXPECT_TRUE(only_complete_blobs(root_));
  ASSERT_OK(batch.publish());  // nothing left to do
  EXPECT_TRUE(only_complete_blobs(root_));
}

// The checks of a batch's rows may be made before its blobs are put in place, or while they are.
TEST_F(StoreTest, BatchCountsWhatItStagesAsPresent) {
  const std::string staged = "staged", stored = "stored";
  store_.put(sha256_hex(stored), stored);
  BlobBatch batch(store_);
  ASSERT_TRUE(stage(batch, sha256_hex(staged), staged));
  // Each BlobCheck holds a pointer to its digest, so the digests are named variables that live as
  // long as the checks; a temporary string would leave the pointer dangling.
  const std::string ds = sha256_hex(staged), dt = sha256_hex(stored), dm = sha256_hex("missing");
  std::vector<BlobBatch::BlobCheck> checks = {
      {&ds, staged.size()}, {&dt, stored.size()}, {&dt, stored.size() + 1}, {&dm, 7}};
  // An absent blob is not an error: the call succeeds, and the answer for each row is in its
  // present field.
  ASSERT_OK(batch.check_present(checks));
  EXPECT_TRUE(checks[0].present) << "staged by this batch";
  EXPECT_TRUE(checks[1].present);
  EXPECT_FALSE(checks[2].present) << "a stored file of another size";
  EXPECT_FALSE(checks[3].present);
  EXPECT_FALSE(fs::exists(store_.path_for(ds)));
}

TEST_F(StoreTest, BatchKeepsAStoredBlob) {
  std::string d = sha256_hex("old");
  store_.put(d, "old");
  {
    // The inner scope destroys the batch before the checks below, which shows that its destructor
    // leaves alone a blob it did not write.
    BlobBatch batch(store_);
    EXPECT_FALSE(stage(batch, d, "old"));
    EXPECT_FALSE(stage(batch, d, "old"));
    EXPECT_EQ(batch.staged_bytes(), 0u);
    ASSERT_OK(batch.publish());
  }
  EXPECT_EQ(store_.get(d), "old");
  EXPECT_TRUE(only_complete_blobs(root_));
}

TEST_F(StoreTest, BatchDestructorRemovesUnpublished) {
  std::string d = sha256_hex("never published");
  {
    BlobBatch batch(store_);
    stage(batch, d, "never published");
    // Syncing alone gives the blob no final name, so the destructor still has a temporary to
    // remove.
    ASSERT_OK(batch.sync_data());
  }
  EXPECT_FALSE(fs::exists(store_.path_for(d)));
  EXPECT_TRUE(only_complete_blobs(root_));
}

// A blob staged from an open file: an unnamed one becomes the blob itself, a named one is copied,
// so that what its owner writes to it afterwards never reaches the store.
TEST_F(StoreTest, BatchStagesAnOpenFileWithoutSharingANamedOne) {
  const std::string unnamed = random_bytes(300000, 7), named = "a file with a name";
  kestrold::Fd anon;
  // The unnamed file is opened under the store's root because it can be given a name only within
  // the same file system.
  ASSERT_OK(kestrold::open_anonymous(root_, anon));
  ASSERT_OK(kestrold::write_all(anon.get(), unnamed.data(), unnamed.size()));
  const std::string path = dir_ / "named";
  write_file(path, named);
  kestrold::Fd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(file.ok());
  struct stat anon_st {};
  // The inode is noted before staging, for the comparison at the end that tells a linked file from
  // a copied one.
  ASSERT_EQ(::fstat(anon.get(), &anon_st), 0);
  {
    BlobBatch batch(store_);
    bool staged = false;
    ASSERT_OK(batch.stage_file(sha256_hex(unnamed), anon.get(), unnamed.size(), staged));
    EXPECT_TRUE(staged);
    ASSERT_OK(batch.stage_file(sha256_hex(named), file.get(), named.size(), staged));
    EXPECT_TRUE(staged);
    ASSERT_OK(batch.sync_data());
    ASSERT_OK(batch.publish());
  }
  // Writes through the descriptor that was staged, after publishing. Had the blob shared the named
  // file's inode, get would now return "A file with a name".
  ASSERT_EQ(::pwrite(file.get(), "A", 1, 0), 1);
  EXPECT_EQ(store_.get(sha256_hex(named)), named);
  EXPECT_EQ(store_.get(sha256_hex(unnamed)), unnamed);
  struct stat st {};
  ASSERT_EQ(::stat(store_.path_for(sha256_hex(unnamed)).c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, anon_st.st_ino) << "copied rather than linked";
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the mode
  // must be exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(only_complete_blobs(root_));
}

TEST_F(StoreTest, BatchStageFailureLeavesNothing) {
  std::string big(100000, 'q');
  std::string d = sha256_hex(big);
  // The same size limit as for put, but stage reports failure through its Status instead of
  // throwing. Exit code 5 means it failed and yet a file stands under the digest, 3 that it
  // claimed success, 4 that the limit could not be set.
  int rc = in_child(20, [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1000, 1000};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 4;
    Store s(root_);
    BlobBatch batch(s);
    bool staged = false;
    if (!batch.stage(d, big, staged).ok()) return fs::exists(s.path_for(d)) ? 5 : 0;
    return 3;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(only_complete_blobs(root_));
  // Stricter than the check above, which would accept a complete blob: a blob's relative path has
  // 2 + 1 + 64 = 67 characters, so nothing but fan-out directories may be left.
  for (const auto& e : entries(root_)) EXPECT_EQ(e.size(), 2u) << e;
}
