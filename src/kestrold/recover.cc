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

#include "kestrold.h"

namespace kestrold {
namespace {

// Fetched blobs are made durable and put in place in groups of this size, so that an
// interrupted run keeps most of what it fetched without a flush per blob.
constexpr std::size_t kPublishBytes = 64 << 20;
constexpr std::size_t kPublishBlobs = 1024;

bool write_whole(const std::string& path, const std::string& bytes, std::string& err) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
  const char* p = bytes.data();
  std::size_t n = bytes.size();
  while (fd.ok() && n > 0) {
    ssize_t w = ::write(fd.get(), p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  if (fd.ok() && n == 0 && ::fsync(fd.get()) == 0) return true;
  err = "cannot write " + path + ": " + std::strerror(errno);
  return false;
}

}  // namespace

int recover_remote(Db& db, const Config& cfg, RemoteReport& report) {
  if (cfg.remote_url.empty()) {
    report.add("no remote is set: recover reads the [remote] section of " + cfg.config_path, 2);
    return 0;
  }
  auto stats = collect_stats(db);
  if (!stats.count("versions")) {
    report.add(std::string("cannot read the index: ") + sqlite3_errmsg(db.handle()), 2);
    return 0;
  }
  if (stats["versions"] > 0) {
    report.add("the index already holds " + std::to_string(stats["versions"]) +
                   " versions; recover only into a new home (set KESTROLD_HOME)",
               2);
    return 0;
  }
  RemoteLink link;
  std::string err;
  if (!open_remote(cfg, link, err)) {
    report.add(err, 2);
    return 0;
  }
  RemoteSession& remote = *link.session;
  std::map<std::string, RemoteEntry> listing;
  if (!remote.list(link.layout.dir, listing, nullptr, err)) {
    report.add(err, 2);
    return 0;
  }
  const std::string index_name = link.layout.prefix + "index.sqlite";
  auto idx = listing.find(index_name);
  if (idx == listing.end() || !idx->second.regular) {
    report.add("the remote holds no index at " + link.layout.index() + "; sync puts it there", 2);
    return 0;
  }

  // The remote index, fetched into a file of its own and checked before anything trusts it.
  LocalTempFile copy(cfg.data_dir, "index-recover");
  if (copy.path().empty()) {
    report.add("cannot create a file in " + cfg.data_dir + ": " + std::strerror(errno), 2);
    return 0;
  }
  std::vector<Download> index(1);
  index[0].remote = link.layout.index();
  index[0].size = idx->second.size;
  index[0].keep = true;
  bool written = false;
  remote.download(index, [&](Download& d, std::string& bytes) {
    if (d.done) written = write_whole(copy.path(), bytes, err);
  });
  if (!index[0].done) {
    report.add(index[0].err, 2);
    return 0;
  }
  if (!written) {
    report.add(err, 2);
    return 0;
  }
  std::vector<BlobRow> rows;
  std::vector<std::string> named;
  {
    Db fetched(copy.path());
    if (!check_index(fetched, err)) {
      report.add("the remote index " + link.layout.index() + " is damaged: " + err, 2);
      return 0;
    }
    rows = blob_rows(fetched);
    named = version_digests(fetched);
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
  auto publish = [&] {
    batch.sync_data();
    WriteTxn lock(db);
    batch.publish();
    staged = 0;
  };
  remote.download(todo, [&](Download& d, std::string& bytes) {
    if (!d.done) {
      report.add(d.err, 1);
      ++broken;
      return;
    }
    batch.stage(d.digest, bytes);
    ++fetched;
    if (++staged >= kPublishBlobs || batch.staged_bytes() >= kPublishBytes) publish();
  });
  publish();

  if (broken > 0 || present + fetched != static_cast<int>(rows.size())) {
    report.add(
        "the index was not installed, as some of its blobs could not be fetched; run "
        "recover again to fetch only what is still missing",
        1);
    return fetched;
  }
  if (!restore_index(db, copy.path(), err)) report.add("cannot install the index: " + err, 2);
  return fetched;
}

}  // namespace kestrold
