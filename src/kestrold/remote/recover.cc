// recover: rebuilds a lost home from the remote. The remote index and every blob it names are
// fetched and verified; the index is installed only once all of its blobs are in the store, so
// that an interrupted recover leaves an empty index and the next run fetches only what is
// missing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/fd.h"
#include "base/files.h"
#include "base/hash.h"
#include "remote/transport.h"
#include "store/store.h"

namespace kestrold {
namespace {

// Fetched blobs are made durable and put in place in groups of this size, so that an
// interrupted run keeps most of what it fetched without a flush per blob.
constexpr std::size_t kPublishBytes = 64 << 20;
constexpr std::size_t kPublishBlobs = 1024;

Status write_whole(const std::string& path, const std::string& bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  if (!fd.ok()) return errno_status("cannot write " + path);
  Status s = write_all(fd.get(), bytes.data(), bytes.size());
  if (!s.ok()) return s.context("cannot write " + path);
  if (::fsync(fd.get()) != 0) return errno_status("cannot write " + path);
  return Status::Ok();
}

}  // namespace

int recover_remote(Db& db, const Config& cfg, Report& report) {
  if (cfg.remote_url.empty()) {
    report.add("no remote is set: recover reads the [remote] section of " + cfg.config_path, 2);
    return 0;
  }
  std::map<std::string, int64_t> stats;
  if (Status s = db_counts(db, stats); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  if (stats["versions"] > 0) {
    report.add("the index already holds " + std::to_string(stats["versions"]) +
                   " versions; recover only into a new home (set KESTROLD_HOME)",
               2);
    return 0;
  }
  RemoteLink link;
  if (Status s = open_remote(cfg, link); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  RemoteTransport& remote = *link.session;
  std::map<std::string, RemoteEntry> listing;
  if (Status s = remote.list(link.layout.dir, listing, nullptr); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  auto idx = listing.find(link.layout.index_name());
  if (idx == listing.end() || !idx->second.regular) {
    report.add("the remote holds no index at " + link.layout.index() + "; sync puts it there", 2);
    return 0;
  }

  // The remote index, fetched into a file of its own and checked before anything trusts it.
  LocalTempFile copy(cfg.data_dir, "index-recover");
  if (copy.path().empty()) {
    report.add(copy.status(), 2);
    return 0;
  }
  std::vector<Download> index(1);
  index[0].remote = link.layout.index();
  index[0].size = idx->second.size;
  index[0].keep = true;
  Status written = Status::IOError("the remote index was not read");
  remote.download(index, [&](Download& d, std::string& bytes) {
    if (d.done) written = write_whole(copy.path(), bytes);
  });
  if (!index[0].done) {
    report.add(index[0].err, 2);
    return 0;
  }
  if (!written.ok()) {
    report.add(written, 2);
    return 0;
  }
  std::vector<BlobRow> rows;
  std::vector<std::string> named;
  {
    Db fetched(copy.path());
    Status s = check_index(fetched);
    if (!s.ok()) {
      report.add("the remote index " + link.layout.index() + " is damaged: " + s.message(), 2);
      return 0;
    }
    s = db_blob_rows(fetched, rows);
    if (s.ok()) s = db_version_digests(fetched, named);
    if (!s.ok()) {
      report.add("the remote index " + link.layout.index() + " cannot be read: " + s.message(), 2);
      return 0;
    }
  }

  Store store(cfg.spool_dir);
  std::set<std::string> known;
  std::vector<Download> todo;
  int present = 0, broken = 0;
  for (const BlobRow& r : rows) {
    if (!is_digest(r.digest)) {
      report.add("the remote index has a blob row whose name is not a digest; it is left out", 1);
      ++broken;
      continue;
    }
    known.insert(r.digest);
    struct stat st {};
    if (::lstat(store.path_for(r.digest).c_str(), &st) == 0) {
      ++present;
      continue;
    }
    Download d;
    d.remote = link.layout.blob(r.digest);
    d.digest = r.digest;
    d.size = static_cast<uint64_t>(std::max<int64_t>(r.size, 0));
    d.keep = true;
    auto it = listing.find(link.layout.prefix + r.digest);
    if (it == listing.end() || !it->second.regular) {
      report.add("the remote copy " + d.remote + " is missing", 1);
      ++broken;
      continue;
    }
    if (it->second.size != d.size) {
      report.add("the remote copy " + d.remote + " does not have the size of its blob", 1);
      ++broken;
      continue;
    }
    todo.push_back(std::move(d));
  }
  for (const std::string& d : named)
    if (!known.count(d)) {
      report.add("the remote index names a version of " + d.substr(0, 64) + " without its blob", 1);
      ++broken;
    }

  int fetched = 0;
  BlobBatch batch(store);
  std::size_t staged = 0;
  Status stored;
  auto publish = [&] {
    Status s = batch.sync_data();
    WriteTxn lock(db);
    if (s.ok()) s = batch.publish();
    if (stored.ok()) stored = s;
    staged = 0;
  };
  remote.download(todo, [&](Download& d, std::string& bytes) {
    if (!d.done) {
      report.add(d.err, 1);
      ++broken;
      return;
    }
    bool written_now = false;
    if (Status s = batch.stage(d.digest, bytes, written_now); !s.ok()) {
      if (stored.ok()) stored = s;
      ++broken;
      return;
    }
    ++fetched;
    if (++staged >= kPublishBlobs || batch.staged_bytes() >= kPublishBytes) publish();
  });
  publish();
  if (!stored.ok()) report.add(stored, 2);

  if (broken > 0 || present + fetched != static_cast<int>(rows.size())) {
    report.add(
        "the index was not installed, as some of its blobs could not be fetched; run "
        "recover again to fetch only what is still missing",
        1);
    return fetched;
  }
  if (Status s = restore_index(db, copy.path()); !s.ok())
    report.add("cannot install the index: " + s.message(), 2);
  return fetched;
}

}  // namespace kestrold
