// recover: rebuilds a lost home from the remote. The remote index is fetched into an unnamed file
// and read as a foreign index, which nothing in it controls; every blob it names is fetched into
// an unnamed file beside the store, checked as it arrives, and put in place a group at a time.
// Then the home's index is built afresh from the remote one's known columns of its known tables,
// every row checked, in one transaction: a killed recover leaves the blobs it stored (which the
// next run does not fetch again) and nothing else. A version whose content could not be fetched
// is installed all the same and named; the index keeps a mark of it, by which the next recover
// into that home fetches only what is still missing.

#include <set>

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

// In the index's meta while versions recover installed still lack their content: the remote it
// came from. The next recover then fetches what is missing instead of refusing the home.
constexpr const char* kRecoverIncompleteKey = "recover_incomplete";

constexpr const char* kWithoutContent =
    "versions recorded without their content, which could not be fetched (verify lists them "
    "as missing; run recover again to fetch what is still missing)";

// The blobs of rows whose files the store lacks, each checked against the listing: the
// downloads to make, and the digests that cannot be fetched (told to the report).
std::vector<Download> downloads_for(Db& db, const std::vector<BlobRow>& rows, Store& store,
                                    const RemoteLink& link,
                                    const std::map<std::string, RemoteEntry>& listing,
                                    std::set<std::string>& unfetchable, Report& report) {
  std::vector<Download> todo;
  for (const BlobRow& r : rows) {
    if (!is_digest(r.digest)) continue;
    if (held_here(db, store, r.digest)) continue;
    Download d;
    d.remote = link.layout.blob(r.digest);
    d.digest = r.digest;
    d.size = static_cast<uint64_t>(std::max<int64_t>(r.size, 0));
    auto it = listing.find(link.layout.prefix + r.digest);
    if (it == listing.end() || !it->second.regular) {
      report.add("the remote copy " + d.remote + " is missing", 1);
      unfetchable.insert(r.digest);
      continue;
    }
    if (it->second.size != d.size) {
      report.add("the remote copy " + d.remote + " does not have the size of its blob", 1);
      unfetchable.insert(r.digest);
      continue;
    }
    todo.push_back(std::move(d));
  }
  return todo;
}

// Fetches todo into the store with progress; what could not be fetched goes to unfetchable.
int fetch_all(Db& db, const Config& cfg, RemoteTransport& remote, std::vector<Download>& todo,
              std::set<std::string>& unfetchable, Report& report,
              const TransferProgress& progress) {
  TransferCounts counts;
  counts.total = static_cast<int64_t>(todo.size());
  for (const Download& d : todo) counts.bytes_total += d.size;
  if (progress && !todo.empty()) progress(counts);
  Status stored;
  const int fetched = fetch_blobs(
      db, cfg, remote, todo,
      [&](const Download& d, bool in_store) {
        if (!in_store) {
          if (!d.err.empty()) report.add(d.err, 1);
          unfetchable.insert(d.digest);
        }
        ++counts.done;
        counts.bytes_done += d.size;
        if (progress) progress(counts);
      },
      stored);
  if (!stored.ok()) report.add(stored, 2);
  return fetched;
}

// A later recover into a home an earlier one left incomplete: the blobs its versions name that
// the store lacks, fetched from the remote it came from.
int fill_in(Db& db, const Config& cfg, Report& report, const TransferProgress& progress) {
  RemoteLink link;
  if (Status s = open_remote(cfg, link); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  std::map<std::string, RemoteEntry> listing;
  if (Status s = list_remote(link, listing, nullptr, report); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  std::vector<BlobRow> rows;
  std::vector<std::string> named;
  Status s = db_blob_rows(db, rows);
  if (s.ok()) s = db_version_digests(db, named);
  if (!s.ok()) {
    report.add(s, 2);
    return 0;
  }
  const std::set<std::string> wanted(named.begin(), named.end());
  std::vector<BlobRow> needed;
  for (const BlobRow& r : rows)
    if (wanted.count(r.digest)) needed.push_back(r);
  Store store(cfg.spool_dir);
  std::set<std::string> unfetchable;
  std::vector<Download> todo = downloads_for(db, needed, store, link, listing, unfetchable, report);
  const int fetched = fetch_all(db, cfg, *link.session, todo, unfetchable, report, progress);
  if (!unfetchable.empty()) {
    report.add(std::to_string(unfetchable.size()) + " contents are still missing; run recover " +
                   "again once the remote holds them",
               1);
  } else if (report.status() == 0) {
    // Whole at last: the home is refused by the next recover, as any that holds versions.
    if (Status m = db_set_meta(db, kRecoverIncompleteKey, ""); !m.ok()) report.add(m, 1);
  }
  return fetched;
}

}  // namespace

int fetch_blobs(Db& db, const Config& cfg, RemoteTransport& remote, std::vector<Download>& todo,
                const std::function<void(const Download&, bool stored)>& ended, Status& stored) {
  Store store(cfg.spool_dir);
  BlobBatch batch(store);
  int fetched = 0;
  std::size_t staged = 0;
  auto publish = [&] {
    Status s = batch.sync_data();
    WriteTxn lock(db);
    if (s.ok()) s = batch.publish();
    if (stored.ok()) stored = s;
    staged = 0;
  };
  for (Download& d : todo) d.local_dir = cfg.spool_dir;
  remote.download(todo, [&](Download& d, std::string&) {
    bool in_store = false;
    if (d.done) {
      bool written_now = false;
      Status s = batch.stage_file(d.digest, d.file.get(), d.size, written_now);
      if (s.ok()) {
        in_store = true;
        ++fetched;
        if (++staged >= kPublishBlobs || batch.staged_bytes() >= kPublishBytes) publish();
      } else if (stored.ok()) {
        stored = s;
      }
    }
    if (ended) ended(d, in_store);
  });
  publish();
  return fetched;
}

int recover_remote(Db& db, const Config& cfg, Report& report) {
  RecoverOutcome ignored;
  return recover_remote(db, cfg, report, ignored);
}

int recover_remote(Db& db, const Config& cfg, Report& report, RecoverOutcome& out,
                   const TransferProgress& progress) {
  if (cfg.remote_url.empty()) {
    report.add("no remote is set: recover reads the [remote] section of " + cfg.config_path, 2);
    return 0;
  }
  std::map<std::string, int64_t> stats;
  if (Status s = db_counts(db, stats); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  // What a recover killed midway left under a temporary name goes first.
  Store(cfg.spool_dir).sweep_temporaries();
  if (stats["versions"] > 0) {
    std::string incomplete;
    if (Status s = db_meta(db, kRecoverIncompleteKey, incomplete); !s.ok()) {
      report.add(s, 2);
      return 0;
    }
    if (!incomplete.empty()) return fill_in(db, cfg, report, progress);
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
  if (Status s = list_remote(link, listing, nullptr, report); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  auto idx = listing.find(link.layout.index_name());
  if (idx == listing.end() || !idx->second.regular) {
    report.add("the remote holds no index at " + link.layout.index() + "; sync puts it there", 2);
    return 0;
  }

  RemoteIndexCopy copy;
  if (Status s = fetch_remote_index(cfg, link, idx->second, copy); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  const std::string what = "the remote index " + link.layout.index();
  if (!copy.index->foreign_objects().empty()) {
    const auto& objects = copy.index->foreign_objects();
    std::string names;
    for (std::size_t i = 0; i < objects.size() && i < 3; ++i) names += (i ? ", " : "") + objects[i];
    if (objects.size() > 3) names += " and " + std::to_string(objects.size() - 3) + " more";
    report.add(what + " holds what kestrold never puts there, which was left out: " + names, 1);
  }
  std::vector<BlobRow> rows;
  if (Status s = copy.index->blobs(rows); !s.ok()) {
    report.add(what + " cannot be read: " + s.message(), 2);
    return 0;
  }

  Store store(cfg.spool_dir);
  std::set<std::string> unfetchable;
  std::vector<Download> todo = downloads_for(db, rows, store, link, listing, unfetchable, report);
  const int fetched = fetch_all(db, cfg, remote, todo, unfetchable, report, progress);
  if (report.status() >= 2) return fetched;

  ImportWatch watch;
  watch.absent = &unfetchable;
  watch.refused = [&](const std::string& row) {
    report.count(what + " has rows that fail kestrold's checks, which were left out", row, 1);
  };
  watch.without_content = [&](const std::string& path) { report.count(kWithoutContent, path, 1); };
  watch.also = [&]() -> Status {
    if (unfetchable.empty()) return Status::Ok();
    return db_set_meta(db, kRecoverIncompleteKey, cfg.remote_url + " " + link.layout.index());
  };
  ImportOutcome imported;
  if (Status s = db_import(db, *copy.index, watch, imported); !s.ok()) {
    report.add("cannot install the index: " + s.message(), 2);
    return fetched;
  }
  note_recovered_from(cfg, link, copy.size);
  out.roots = imported.roots;
  return fetched;
}

}  // namespace kestrold
