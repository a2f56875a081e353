// Upload sync: places every stored blob the remote lacks on it through one session, then a
// consistent copy of the index beside them, and says whether the remote now holds everything.
// What the remote holds is read from one listing: a regular file of the right size under a
// blob's name is that blob, as names fix contents.
#include <algorithm>
#include <map>

#include "base/hash.h"
#include "base/time.h"
#include "remote/transport.h"
#include "store/store.h"

namespace kestrold {
namespace {

// Temporaries this old in the directories sync writes were left by a sync that was killed; a
// younger one may belong to a sync still running.
constexpr int64_t kStaleTemporarySeconds = 24 * 60 * 60;

// Only a digest ever becomes part of a path: any other name in the blobs table is skipped.
std::vector<BlobRow> digest_rows(const std::vector<BlobRow>& rows, Report& report) {
  std::vector<BlobRow> out;
  int skipped = 0;
  std::string first;
  for (const BlobRow& r : rows) {
    if (is_digest(r.digest)) {
      out.push_back(r);
      continue;
    }
    if (skipped++ == 0) first = r.digest.substr(0, 80);
  }
  if (skipped > 0) {
    for (char& c : first)
      if (static_cast<unsigned char>(c) < 32 || c == 127 || c == '"') c = '?';
    report.add("skipped " + std::to_string(skipped) + " blob row" + (skipped > 1 ? "s" : "") +
                   " whose name is not a digest (\"" + first + "\")",
               Report::kPartial);
  }
  return out;
}

}  // namespace

int uploader_sync(Db& db, const Config& cfg) {
  Report ignored;
  return uploader_sync(db, cfg, ignored);
}

int uploader_sync(Db& db, const Config& cfg, Report& report, const SyncProgress& progress) {
  if (cfg.remote_url.empty()) return 0;
  RemoteLink link;
  Status s = open_remote(cfg, link);
  if (!s.ok()) {
    report.add(s, Report::kFailed);
    return 0;
  }
  std::vector<BlobRow> all;
  s = db_blob_rows(db, all);
  if (!s.ok()) {
    report.add(s, Report::kFailed);
    return 0;
  }
  const std::vector<BlobRow> rows = digest_rows(all, report);
  const bool skipped = rows.size() != all.size();
  RemoteTransport& remote = *link.session;
  const int total = static_cast<int>(rows.size());
  if (!remote.failure().empty()) {
    report.add(remote.failure(), Report::kPartial);
    return 0;
  }

  std::map<std::string, RemoteEntry> listing;
  bool missing = false;
  s = remote.list(link.layout.dir, listing, &missing);
  if (!s.ok()) {
    if (missing) s = remote.make_dirs(link.layout.dir);
    if (!s.ok()) {
      report.add(s, Report::kPartial);
      return 0;
    }
  }
  const int64_t now = now_seconds();
  for (const auto& [name, entry] : listing)
    if (is_remote_temporary(name) && entry.regular && now - entry.mtime > kStaleTemporarySeconds)
      (void)remote.remove(link.layout.path_of(name));

  Store store(cfg.spool_dir);
  std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
  store.locate_with(locator.get());
  std::vector<Upload> todo;
  uint64_t bytes_total = 0;
  int on_remote = 0;
  for (const BlobRow& r : rows) {
    auto it = listing.find(link.layout.prefix + r.digest);
    if (it != listing.end() && it->second.regular &&
        it->second.size == static_cast<uint64_t>(r.size)) {
      ++on_remote;
      continue;
    }
    Upload u;
    u.local = store.path_for(r.digest);
    u.store = &store;
    u.remote = link.layout.blob(r.digest);
    u.digest = r.digest;
    u.size = static_cast<uint64_t>(std::max<int64_t>(r.size, 0));
    bytes_total += u.size;
    todo.push_back(std::move(u));
  }
  uint64_t bytes_sent = 0;
  if (progress && !todo.empty()) progress(on_remote, total, todo.front().digest, 0, bytes_total);
  remote.upload(todo, [&](const Upload& u) {
    if (u.done) {
      ++on_remote;
      bytes_sent += u.size;
    } else {
      report.add(u.err, Report::kPartial);
    }
    if (progress) progress(on_remote, total, u.digest, bytes_sent, bytes_total);
  });

  // The remote index names only blobs that are there: it is replaced only when all of them are.
  if (on_remote == total && !skipped) {
    auto there = listing.find(link.layout.index_name());
    s = place_index(db, cfg, link, there == listing.end() ? nullptr : &there->second);
    if (s.ok()) return on_remote;
    report.add(s, Report::kPartial);
  }
  report.set_status(std::max(report.status(), Report::kPartial));
  return on_remote;
}

}  // namespace kestrold
