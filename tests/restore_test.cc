// Tests of restore_blob: writing a stored blob to a destination through a temporary beside it,
// and every failure reported without touching an existing destination.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cctype>
#include <csignal>
#include <filesystem>
#include <string>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using namespace std::string_literals;

// Fixture that gives each test a store under dir and a separate, initially empty place, out, for
// the restored files, so that leftovers in out can only come from the test or from restore_blob.
class Restore : public ::testing::Test {
 protected:
  // Files the content under its own SHA-256 digest, the key that a test then hands to
  // restore_blob.
  std::string put(const std::string& content) {
    std::string d = sha256_hex(content);
    store.put(d, content);
    return d;
  }
  // Temporary files that a restore left behind in dir.
  static std::vector<std::string> temporaries(const std::string& dir) {
    std::vector<std::string> out;
    // The listing does not descend and throws when dir does not exist, so a test has to name the
    // very directory that holds the destination.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().filename().string().rfind(".kestrold-tmp", 0) == 0)
        out.push_back(e.path().string());
    return out;
  }
  TempDir dir;
  // Must stay declared after dir: members are initialised in declaration order, and this path is
  // built from dir.
  Store store{dir / "data/spool"};
  TempDir out;
};

TEST_F(Restore, CreatesMissingDirectoriesAndWritesExactBytes) {
  // The s suffix keeps the embedded NUL; a plain literal converted to std::string would end there.
  std::string content = "line one\n\0binary\xff\n"s;
  std::string d = put(content);
  std::string dst = out / "a/b/c/file.bin";
  // A marker rather than an empty string, so that a success which clears or sets err is noticed.
  std::string err = "untouched";
  ASSERT_TRUE(restore_blob(store, d, dst, err)) << err;
  EXPECT_EQ(read_file(dst), content);
  EXPECT_EQ(err, "untouched");
  EXPECT_TRUE(temporaries(out / "a/b/c").empty());
}

TEST_F(Restore, TwiceLeavesOneCopy) {
  std::string d = put("once\n");
  std::string dst = out / "twice.txt", err;
  ASSERT_TRUE(restore_blob(store, d, dst, err)) << err;
  ASSERT_TRUE(restore_blob(store, d, dst, err)) << err;
  EXPECT_EQ(read_file(dst), "once\n");
}

TEST_F(Restore, EmptyBlobTruncatesExistingDestination) {
  std::string d = put("");
  std::string dst = out / "empty.txt", err;
  // Without these 11 bytes, a restore that skipped the write for an empty blob could not be told
  // from a proper truncation.
  write_file(dst, "old content");
  ASSERT_TRUE(restore_blob(store, d, dst, err)) << err;
  EXPECT_TRUE(fs::exists(dst));
  EXPECT_EQ(fs::file_size(dst), 0u);
}

TEST_F(Restore, MissingBlobCreatesNothing) {
  std::string err;
  EXPECT_FALSE(restore_blob(store, sha256_hex("never stored"), out / "new/dir/f", err));
  EXPECT_EQ(err, "missing blob");
  // Looking at the topmost missing directory shows that the blob is checked before any parent is
  // created.
  EXPECT_FALSE(fs::exists(out / "new"));
}

TEST_F(Restore, NonDigestIsNotInTheStore) {
  // "../x" leads from the store's fan-out to dir/x; it must not be read through the store.
  write_file(dir / "x", "outside the store");
  std::string d = put("inside");
  std::string upper = d;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Plants a file where the upper-case digest would lead, so a lookup by path alone would find it;
  // the refusal has to come from the form of the digest.
  write_file(store.path_for(upper), "shadow");
  // The two cut or extended digests have 63 and 65 characters, one either side of the valid 64.
  for (const std::string& bad : {"../x"s, upper, d.substr(0, 63), d + "0", ""s}) {
    std::string err;
    std::string dst = out / "sub/f";
    EXPECT_FALSE(restore_blob(store, bad, dst, err)) << bad;
    EXPECT_EQ(err, "missing blob") << bad;
    EXPECT_FALSE(fs::exists(out / "sub")) << bad;
  }
}

TEST_F(Restore, BareFileNameGoesToWorkingDirectory) {
  std::string d = put("here\n");
  std::string old = fs::current_path().string();
  fs::current_path(out.path());
  std::string err;
  bool ok = restore_blob(store, d, "notes.txt", err);
  // The working directory belongs to the whole process, so it is put back before ASSERT_TRUE,
  // which returns from the test on failure.
  fs::current_path(old);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(read_file(out / "notes.txt"), "here\n");
}

TEST_F(Restore, ReplacesExistingDestinationOnSuccess) {
  std::string d = put("new");
  std::string dst = out / "f.txt", err;
  write_file(dst, "a much longer old content that must not linger");
  ASSERT_TRUE(restore_blob(store, d, dst, err)) << err;
  EXPECT_EQ(read_file(dst), "new");
}

TEST_F(Restore, DestinationThatIsADirectoryFails) {
  std::string d = put("x");
  std::string dst = out / "isdir";
  write_file(dst + "/keep", "kept");
  std::string err;
  EXPECT_FALSE(restore_blob(store, d, dst, err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(read_file(dst + "/keep"), "kept");
  // The temporary is made beside the destination, hence in out itself and not in isdir.
  EXPECT_TRUE(temporaries(out.path()).empty());
}

TEST_F(Restore, ParentThatIsAFileFails) {
  std::string d = put("x");
  write_file(out / "plain", "plain");
  std::string err;
  EXPECT_FALSE(restore_blob(store, d, out / "plain/f", err));
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(read_file(out / "plain"), "plain");
}

TEST_F(Restore, UnreadableBlobFailsAndLeavesDestination) {
  // Something that is not a regular file under the blob's name cannot be read, even by root.
  std::string d = sha256_hex("lost");
  fs::create_directories(store.path_for(d));
  std::string dst = out / "keep.txt";
  write_file(dst, "previous");
  std::string err;
  EXPECT_FALSE(restore_blob(store, d, dst, err));
  EXPECT_FALSE(err.empty());
  // An entry exists under the blob's name, so the reason must differ from that of an absent blob.
  EXPECT_NE(err, "missing blob");
  EXPECT_EQ(read_file(dst), "previous");
}

TEST_F(Restore, FailedWriteLeavesDestinationAndNoTemporary) {
  // A file size limit makes the write itself fail, for root as for anyone.
  std::string d = put(std::string(64 << 10, 'z'));
  std::string dst = out / "keep.txt";
  write_file(dst, "previous");
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct rlimit low = saved;
  // Only the soft limit is lowered; an unprivileged process could not raise a lowered hard limit
  // again.
  low.rlim_cur = 4096;
  // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &low), 0);
  std::string err;
  bool ok = restore_blob(store, d, dst, err);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  // Checked only now because the limit and the signal handling apply to the whole test process,
  // including whatever the test framework writes.
  EXPECT_FALSE(ok);
  EXPECT_FALSE(err.empty());
  EXPECT_EQ(read_file(dst), "previous");
  EXPECT_TRUE(temporaries(out.path()).empty());
}

}  // namespace
}  // namespace kestrold
