// Fuzz target of the foreign index: the input is taken as a remote's index file, read as a
// ForeignIndex and, when it opens, copied into a fresh index of this build with db_import, as
// recover does. Whatever the bytes hold, nothing may crash, the file is never written, and the
// index it fills stays whole, holding only rows that passed their checks. The seeds in
// corpus/fuzz_foreign_index are indexes kestrold wrote.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "kestrold.h"

namespace {

std::string contents(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    kestrold_fuzz::require(n >= 0, "the input file reads back");
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrold::Fd file(::memfd_create("remote-index", MFD_CLOEXEC));
  kestrold_fuzz::require(file.ok(), "a memory file opens");
  kestrold_fuzz::require(kestrold::write_all(file.get(), data, size).ok(),
                         "the input is written to it");
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    kestrold::ForeignIndex foreign(file.get());
    if (foreign.open().ok()) {
      std::vector<kestrold::BlobRow> rows;
      (void)foreign.blobs(rows);
      for (const kestrold::BlobRow& r : rows)
        kestrold_fuzz::require(kestrold::is_digest(r.digest) && r.size >= 0,
                               "the contents it names are digests with sizes");
      int64_t versions = 0, scans = 0;
      (void)foreign.history(versions, scans);

      const std::string dir = kestrold_fuzz::scratch_dir() + "/home";
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      std::filesystem::create_directories(dir);
      kestrold::Db db(dir + "/index.sqlite");
      kestrold::ImportWatch watch;
      kestrold::ImportOutcome out;
      const bool imported = kestrold::db_import(db, foreign, watch, out).ok();
      kestrold_fuzz::require(kestrold::check_index(db).ok(), "the filled index passes its check");
      std::map<std::string, int64_t> counts;
      kestrold_fuzz::require(kestrold::db_counts(db, counts).ok(), "the filled index reads");
      if (imported)
        kestrold_fuzz::require(counts["versions"] == out.versions,
                               "every version it copied is counted, and only those");
      else
        kestrold_fuzz::require(counts["versions"] == 0, "a failed copy leaves nothing");
    }
  }
  kestrold_fuzz::require(contents(file.get()) == input, "the input file is never written");
  return 0;
}
