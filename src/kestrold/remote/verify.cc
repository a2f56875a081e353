// verify: finds damage on either side. Locally every blob file is re-hashed and blob files,
// blobs rows and versions are matched; a corrupt blob is moved to data/quarantine (never
// deleted) and, with a remote, fetched back from a copy that verifies. Remotely every blob the
// index names and the remote index are read and checked, and bad copies replaced from good
// local ones, by a home that may write to the remote; a remote index is replaced only when it is
// damaged or absent, and never by one holding less history than can still be read of it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/files.h"
#include "base/hash.h"
#include "remote/transport.h"
#include "store/store.h"

namespace kestrold {
namespace {

constexpr const char* kQuarantine = "quarantine";

// Every file of the store's fan-out directories under a digest's name, with its path.
std::map<std::string, std::string> blob_files(const std::string& spool) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator d(spool, ec), end; !ec && d != end; d.increment(ec)) {
    std::string fan = d->path().filename().string();
    if (fan.size() != 2 || !d->is_directory(ec)) continue;
    std::error_code ec2;
    for (std::filesystem::directory_iterator f(d->path(), ec2), fend; !ec2 && f != fend;
         f.increment(ec2)) {
      std::string name = f->path().filename().string();
      if (is_digest(name) && name.compare(0, 2, fan) == 0) out[name] = f->path().string();
    }
  }
  return out;
}

// Moves a corrupt blob aside under a name that is not taken yet; to: the path it now has.
Status quarantine(const Config& cfg, const std::string& digest, const std::string& path,
                  std::string& to) {
  const std::string dir = cfg.data_dir + "/" + kQuarantine;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  for (int n = 0;; ++n) {
    to = dir + "/" + digest + (n ? "." + std::to_string(n) : "");
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), to.c_str()) == 0) return Status::Ok();
    return Status::IOError(std::strerror(errno), errno);
  }
}

// Fetches the listed digests from the remote into the store, each checked against its name;
// returns how many were put back.
int64_t fetch_back(Db& db, const Config& cfg, const std::vector<std::string>& digests,
                   const std::map<std::string, int64_t>& sizes, Report& report) {
  RemoteLink link;
  if (Status s = open_remote(cfg, link); !s.ok()) {
    report.add(s, 2);
    return 0;
  }
  std::map<std::string, RemoteEntry> listing;
  if (Status s = list_remote(link, listing, nullptr, report); !s.ok()) {
    report.add("cannot repair from the remote: " + s.message(), 1);
    return 0;
  }
  std::vector<Download> todo;
  for (const std::string& d : digests) {
    auto it = listing.find(link.layout.prefix + d);
    auto size = sizes.find(d);
    if (it == listing.end() || !it->second.regular ||
        (size != sizes.end() && static_cast<uint64_t>(size->second) != it->second.size)) {
      report.add("blob " + d + " has no good copy on the remote to repair it from", 1);
      continue;
    }
    Download dl;
    dl.remote = link.layout.blob(d);
    dl.digest = d;
    dl.size = it->second.size;
    todo.push_back(std::move(dl));
  }
  Status stored;
  const int repaired = fetch_blobs(
      db, cfg, *link.session, todo,
      [&](const Download& dl, bool in_store) {
        if (!in_store && !dl.done)
          report.add("blob " + dl.digest + " could not be repaired: " + dl.err, 1);
      },
      stored);
  if (!stored.ok()) {
    report.add("the repaired blobs could not be stored: " + stored.message(), 1);
    return 0;
  }
  return repaired;
}

// What a run that stopped (a kill, a power cut) leaves behind without damage: blob files no row
// names yet, and rows of blobs no version names whose file a collection had taken. gc clears
// both; verify tells them apart from damage.
constexpr const char* kLeftoverFiles = "leftover: blob files that no row names, which gc removes";
constexpr const char* kLeftoverRows =
    "leftover: rows of blobs no version names whose files are gone, which gc removes";
// A writer killed between putting a pack in place and committing its row leaves it unnamed.
constexpr const char* kLeftoverPacks = "leftover: pack files that no row names, which pack removes";

// Whether each digest's blobs row is there now, read afresh: what a run beside verify committed
// after its snapshot.
Status rows_now(Db& db, const std::vector<std::string>& digests, std::vector<bool>& there) {
  std::vector<BlobRow> rows;
  there.assign(digests.size(), false);
  if (Status s = db_blob_rows(db, rows); !s.ok()) return s;
  std::set<std::string> have;
  for (const BlobRow& r : rows) have.insert(r.digest);
  for (std::size_t i = 0; i < digests.size(); ++i) there[i] = have.count(digests[i]) > 0;
  return Status::Ok();
}

// What verify found of the packs and the packed contents.
struct PackCheck {
  std::set<std::string> good, bad, missing;  // contents
};

// Every pack read whole from start to end and every chunk checked against its hash; then every
// packed content read back and checked against its digest. A pack with a bad chunk (or missing
// altogether) is taken out: its readable chunks move to a new pack, the contents that used a bad
// one lose their lists (so that they count as missing, to be fetched back) and are named, and the
// pack file goes to the quarantine.
void verify_packs(Db& db, const Config& cfg, Store& store, VerifyCounts& c, PackCheck& out,
                  Report& report, const std::function<void(const std::string&)>& other_problem) {
  std::vector<std::string> files, rows;
  Status s = store.pack_names(files);
  if (s.ok()) s = db_pack_names(db, rows);
  if (!s.ok()) {
    other_problem(s.message());
    return;
  }
  const std::set<std::string> named(rows.begin(), rows.end()), present(files.begin(), files.end());
  for (const std::string& f : files)
    if (!named.count(f)) {
      report.count(kLeftoverPacks, store.pack_path(f), 0);
      ++c.leftovers;
    }
  FrameCoder coder;
  // Without zstd every compressed frame would look damaged, and its pack be taken out.
  if (Status z = coder.ready(); !z.ok() && !rows.empty()) {
    other_problem(z.message());
    return;
  }
  for (const std::string& pack : rows) {
    std::vector<ChunkRef> wanted;
    if (Status w = db_pack_chunks(db, pack, /*live_only=*/false, wanted); !w.ok()) {
      other_problem(w.message());
      continue;
    }
    // Good chunks by place, with their bytes, for the new pack if this one must go.
    std::map<std::pair<uint64_t, uint32_t>, std::string> good;
    bool damaged = !present.count(pack);
    if (!damaged) {
      Status scan = scan_pack(store.pack_path(pack), coder, [&](const ScannedFrame& f) {
        for (std::size_t i = 0; i < f.chunks.size(); ++i) {
          if (!f.good[i]) {
            damaged = true;
            continue;
          }
          good[{f.offset, f.chunks[i].offset}] =
              f.raw.substr(f.chunks[i].offset, f.chunks[i].length);
        }
      });
      if (!scan.ok()) damaged = true;
    }
    std::vector<ChunkRef> keep;
    std::vector<std::string> lost;
    for (const ChunkRef& w : wanted) {
      auto it = good.find({w.frame_offset, w.offset});
      if (it != good.end() && it->second.size() == w.length && sha256_hex(it->second) == w.hash)
        keep.push_back(w);
      else
        lost.push_back(w.hash);
    }
    if (!damaged && lost.empty()) continue;
    const bool gone = !present.count(pack);
    PackWriter moved(store);
    std::vector<ChunkRef> moved_refs;
    for (const ChunkRef& k : keep) {
      std::vector<ChunkRef> refs;
      const std::string& raw = good[{k.frame_offset, k.offset}];
      if (Status a = moved.append(coder, {{k.hash, k.length}}, raw, refs); !a.ok()) {
        other_problem("cannot move the good chunks of pack " + pack + ": " + a.message());
        break;
      }
      moved_refs.push_back(refs[0]);
    }
    std::vector<std::string> users;
    Status t = moved.sync_data();
    WriteTxn txn(db);
    if (t.ok() && !txn.ok()) t = txn.status();
    if (t.ok()) t = db_contents_using(db, lost, users);
    if (t.ok() && !moved.empty()) t = moved.publish();
    PackRecorder rec(db);
    for (const PackInfo& info : moved.packs())
      if (t.ok()) t = rec.add_pack(info.name, info.size);
    for (const ChunkRef& to : moved_refs) {
      bool done = false;
      if (t.ok()) t = db_move_chunk(db, pack, to, done);
    }
    for (const std::string& d : users)
      if (t.ok()) t = db_drop_content_list(db, d);
    if (t.ok()) t = db_remove_chunks(db, lost);
    int64_t left = 0;
    if (t.ok()) t = db_remove_pack(db, pack, left);
    if (t.ok()) t = txn.commit();
    if (!t.ok()) {
      other_problem("cannot take pack " + pack + " out: " + t.message());
      continue;
    }
    for (const std::string& d : users) {
      (gone ? out.missing : out.bad).insert(d);
      report.add("blob " + d +
                     (gone ? " is missing: pack " + pack + " is gone"
                           : " is corrupt: a chunk of it in pack " + pack + " is damaged"),
                 1);
    }
    if (!gone) {
      std::string to;
      Status q = quarantine(cfg, pack, store.pack_path(pack), to);
      report.add("pack " + pack + " is damaged" +
                     (q.ok() ? "; its good chunks were moved and it was moved to " + to
                             : "; it could not be moved aside: " + q.message()),
                 1);
    }
  }
  // A content whose row another program deleted is no longer one to read back.
  {
    WriteTxn txn(db);
    if (txn.ok() && db_settle_unpacked(db).ok()) (void)txn.commit();
  }
  std::vector<std::string> packed;
  if (Status p = db_packed_contents(db, packed); !p.ok()) {
    other_problem(p.message());
    return;
  }
  for (const std::string& d : packed) {
    ++c.checked;
    BlobReader reader;
    Status r = store.open_packed(d, reader);
    if (r.ok()) r = reader.each([](std::string_view) { return Status::Ok(); });
    if (r.ok()) {
      out.good.insert(d);
      continue;
    }
    if (!r.is_corrupt() && !r.is_not_found()) {
      other_problem("cannot read blob " + d + ": " + r.message());
      continue;
    }
    // A list that does not make its content is no way to read it: dropped, the content is
    // fetched back or reported missing.
    WriteTxn txn(db);
    if (txn.ok() && db_drop_content_list(db, d).ok()) (void)txn.commit();
    out.bad.insert(d);
    report.add("blob " + d + " is corrupt: its chunks do not make its content", 1);
  }
}

}  // namespace

VerifyCounts verify_local(Db& db, const Config& cfg, Report& report) {
  VerifyCounts c;
  c.repairs = !cfg.remote_url.empty();
  std::vector<BlobRow> blob_rows;
  std::vector<std::string> named;
  Status read;
  {
    // The rows and the versions are compared as one state of the index: read in one snapshot,
    // whatever other runs commit meanwhile.
    ReadTxn snapshot(db);
    read = db_blob_rows(db, blob_rows);
    if (read.ok()) read = db_version_digests(db, named);
  }
  if (!read.ok()) {
    report.add(read, 2);
    return c;
  }
  const std::set<std::string> named_set(named.begin(), named.end());
  // Only what is corrupt or missing can be mended by a repair; anything else still fails the run.
  bool other = false;
  auto other_problem = [&](const std::string& reason) {
    other = true;
    report.add(reason, 1);
  };
  std::map<std::string, int64_t> rows;
  for (const BlobRow& r : blob_rows) {
    if (!is_digest(r.digest)) {
      other_problem("a blob row is not named by a digest (\"" + r.digest.substr(0, 80) + "\")");
      continue;
    }
    rows[r.digest] = r.size;
  }
  std::set<std::string> good, bad;
  Store store(cfg.spool_dir);
  std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
  store.locate_with(locator.get());
  PackCheck packs;
  verify_packs(db, cfg, store, c, packs, report, other_problem);
  good = packs.good;
  for (const std::string& d : packs.bad) {
    bad.insert(d);
    ++c.corrupt;
  }
  std::vector<std::string> unrowed;  // files the snapshot has no row for
  std::map<std::string, std::string> unrowed_paths;
  for (const auto& [digest, path] : blob_files(cfg.spool_dir)) {
    std::string got;
    uint64_t size = 0;
    ++c.checked;
    if (Status s = hash_file(path, got, size); !s.ok()) {
      // Collected since it was listed: what its row says is looked at below.
      if (s.err_no() == ENOENT) {
        --c.checked;
        continue;
      }
      other_problem("cannot read blob " + path + ": " + s.message());
      continue;
    }
    if (got == digest) {
      good.insert(digest);
      bad.erase(digest);  // a loose copy is good whatever its packed one
      if (!rows.count(digest)) {
        unrowed.push_back(digest);
        unrowed_paths[digest] = path;
      }
      continue;
    }
    ++c.corrupt;
    bad.insert(digest);
    std::string to;
    Status moved = quarantine(cfg, digest, path, to);
    report.add(
        "blob " + digest + " is corrupt" +
            (moved.ok() ? "; moved to " + to : "; it could not be moved aside: " + moved.message()),
        1);
  }
  std::vector<std::string> repair(bad.begin(), bad.end());
  auto lacking = [&](const std::string& d) { return !good.count(d) && !bad.count(d); };
  std::vector<std::string> fileless;
  for (const auto& [digest, size] : rows)
    if (lacking(digest)) fileless.push_back(digest);
  // What looked wrong against the snapshot is looked at again as the index is now: a file whose
  // row was committed since, a row collected since with its file, are what other runs did.
  std::vector<bool> unrowed_now, fileless_now;
  if (Status s = rows_now(db, unrowed, unrowed_now); !s.ok()) {
    report.add(s, 2);
    return c;
  }
  if (Status s = rows_now(db, fileless, fileless_now); !s.ok()) {
    report.add(s, 2);
    return c;
  }
  for (std::size_t i = 0; i < unrowed.size(); ++i) {
    if (unrowed_now[i]) continue;
    if (named_set.count(unrowed[i])) continue;  // told below, with the versions that name it
    report.count(kLeftoverFiles, unrowed_paths[unrowed[i]], 0);
    ++c.leftovers;
  }
  for (std::size_t i = 0; i < fileless.size(); ++i) {
    const std::string& digest = fileless[i];
    if (!fileless_now[i]) continue;  // collected meanwhile, row and file
    struct stat st;
    if (::lstat((cfg.spool_dir + "/" + digest.substr(0, 2) + "/" + digest).c_str(), &st) == 0)
      continue;  // written again meanwhile
    bool packed = false;
    if (db_content_packed(db, digest, packed).ok() && packed) continue;  // packed meanwhile
    if (!named_set.count(digest)) {
      report.count(kLeftoverRows, digest, 0);
      ++c.leftovers;
      continue;
    }
    ++c.missing;
    repair.push_back(digest);
    report.add("blob " + digest + " is missing from the store", 1);
  }
  for (const std::string& d : named) {
    if (rows.count(d)) continue;
    if (!is_digest(d)) {
      other_problem("a version names \"" + d.substr(0, 80) + "\", which is not a digest");
      continue;
    }
    other_problem("versions name blob " + d + ", which has no row in the index");
    if (lacking(d)) {
      ++c.missing;
      repair.push_back(d);
    }
  }
  if (c.repairs && !repair.empty()) c.repaired = fetch_back(db, cfg, repair, rows, report);
  // Damage that was repaired leaves the store whole: only what is still wrong fails the run.
  if (c.repaired == c.corrupt + c.missing && !other && report.status() == 1) report.set_status(0);
  return c;
}

VerifyCounts verify_remote(Db& db, const Config& cfg, Report& report,
                           const TransferProgress& progress) {
  VerifyCounts c;
  c.repairs = true;
  if (cfg.remote_url.empty()) {
    report.add("no remote is set in the [remote] section of " + cfg.config_path, 2);
    return c;
  }
  RemoteLink link;
  if (Status s = open_remote(cfg, link); !s.ok()) {
    report.add(s, 2);
    return c;
  }
  RemoteTransport& remote = *link.session;
  std::map<std::string, RemoteEntry> listing;
  bool missing_dir = false;
  if (Status s = list_remote(link, listing, &missing_dir, report); !s.ok() && !missing_dir) {
    report.add(s, 2);
    return c;
  }
  std::vector<BlobRow> local_rows;
  if (Status s = db_blob_rows(db, local_rows); !s.ok()) {
    report.add(s, 2);
    return c;
  }
  Store store(cfg.spool_dir);
  std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
  store.locate_with(locator.get());
  std::vector<Download> reads;
  std::vector<std::string> replace;
  std::map<std::string, int64_t> sizes;
  TransferCounts counts;
  // Blobs neither side has (a recover that could not fetch them): nothing here can put them back.
  std::set<std::string> nowhere;
  for (const BlobRow& r : local_rows) {
    if (!is_digest(r.digest)) continue;
    sizes[r.digest] = r.size;
    auto it = listing.find(link.layout.prefix + r.digest);
    if (it == listing.end() || !it->second.regular) {
      if (!held_here(db, store, r.digest)) {
        nowhere.insert(r.digest);
        continue;
      }
      ++c.missing;
      replace.push_back(r.digest);
      report.add("the remote copy of blob " + r.digest + " is missing", 1);
      continue;
    }
    Download d;
    d.remote = link.layout.blob(r.digest);
    d.digest = r.digest;
    d.size = it->second.size;
    counts.bytes_total += d.size;
    reads.push_back(std::move(d));
  }
  counts.total = static_cast<int64_t>(reads.size());
  if (progress && !reads.empty()) progress(counts);
  remote.download(reads, [&](Download& d, std::string&) {
    ++c.checked;
    ++counts.done;
    counts.bytes_done += d.size;
    if (progress) progress(counts);
    if (d.done && d.size == static_cast<uint64_t>(sizes[d.digest])) return;
    if (!remote.failure().empty()) return;
    ++c.corrupt;
    replace.push_back(d.digest);
    report.add("the remote copy of blob " + d.digest + " is corrupt", 1);
  });
  if (!remote.failure().empty()) {
    report.add(remote.failure(), 1);
    return c;
  }

  // The index: whole and readable as kestrold's own; the blobs it names are checked as blobs. A
  // damaged one may be replaced; one that cannot be fetched whole, or is of a newer schema, never.
  enum class IndexState { kAbsent, kSound, kDamaged, kUnusable } state = IndexState::kAbsent;
  bool unrepairable = false;  // it names blobs nothing here can put back
  RemoteIndexCopy copy;
  bool same = false;  // its history is this home's
  auto idx = listing.find(link.layout.index_name());
  if (idx != listing.end() && idx->second.regular) {
    Status s = fetch_remote_index(cfg, link, idx->second, copy);
    if (!remote.failure().empty()) {
      report.add(remote.failure(), 1);
      return c;
    }
    state = s.ok()           ? IndexState::kSound
            : s.is_corrupt() ? IndexState::kDamaged
                             : IndexState::kUnusable;
    if (!s.ok()) report.add(s, 1);
    std::vector<BlobRow> remote_rows;
    if (s.ok()) s = copy.index->blobs(remote_rows);
    if (s.ok()) s = copy.index->same_history(db, same);
    if (!s.ok() && state == IndexState::kSound) {
      state = IndexState::kUnusable;
      report.add("the remote index " + link.layout.index() + " cannot be read: " + s.message(), 1);
    }
    // A sound index that names a blob the remote lacks is not damaged: the blob is what is
    // missing, and it is put back from here when it can be.
    for (const BlobRow& r : remote_rows) {
      if (listing.count(link.layout.prefix + r.digest) ||
          (sizes.count(r.digest) && !nowhere.count(r.digest)))
        continue;
      ++c.missing;
      report.count(
          "the remote index names blobs that are missing from the remote and from "
          "here",
          r.digest, 1);
      unrepairable = true;
      nowhere.erase(r.digest);
    }
  } else {
    report.add("the remote holds no index at " + link.layout.index(), 1);
  }
  for (const std::string& d : nowhere) {
    ++c.missing;
    report.count("this home's index names blobs that are missing from the remote and from here", d,
                 1);
    unrepairable = true;
  }
  // Only a home whose history the remote holds (or that placed or recovered its index) writes to
  // it: another's verify must not turn its copies, or its index, into this home's.
  const bool ours = state == IndexState::kAbsent || remote_is_known(cfg, link) ||
                    (state == IndexState::kSound && same);
  if (!ours) {
    if (!replace.empty() || state != IndexState::kSound)
      report.add(
          "this home has never synced to this remote nor been recovered from it: verify remote "
          "only reads it, and leaves what is wrong there as it is",
          1);
    return c;
  }

  // Replacements come from local blobs, each hashed as it is read: a damaged local blob is never
  // placed over anything.
  if (!replace.empty()) {
    if (missing_dir) {
      if (Status s = remote.make_dirs(link.layout.dir); !s.ok()) report.add(s, 1);
    }
    std::vector<Upload> puts;
    for (const std::string& d : replace) {
      Upload u;
      u.local = store.path_for(d);
      u.store = &store;
      u.remote = link.layout.blob(d);
      u.digest = d;
      puts.push_back(std::move(u));
    }
    remote.upload(puts, [&](const Upload& u) {
      if (u.done)
        ++c.repaired;
      else
        report.add("the remote copy of blob " + u.digest + " could not be replaced: " + u.err, 1);
    });
  }
  const bool blobs_whole = !unrepairable && c.repaired == c.corrupt + c.missing;
  bool index_ok = state == IndexState::kSound;
  // Only a damaged or absent index is replaced, and never by one of less history than what can
  // still be read of it.
  if (state == IndexState::kDamaged && blobs_whole) {
    ForeignIndex what_is_left(copy.file.get());
    int64_t remote_versions = 0, remote_scans = 0, versions = 0, scans = 0;
    if (copy.file.ok() && what_is_left.open(false).ok() &&
        what_is_left.history(remote_versions, remote_scans).ok() &&
        db_history_size(db, versions, scans).ok() &&
        (remote_versions > versions || remote_scans > scans)) {
      report.add("the remote index " + link.layout.index() + " still holds more history (" +
                     std::to_string(remote_versions) + " versions, " +
                     std::to_string(remote_scans) + " scans) than this home's (" +
                     std::to_string(versions) + ", " + std::to_string(scans) +
                     "): it is left as it is",
                 1);
      return c;
    }
  }
  if ((state == IndexState::kAbsent || state == IndexState::kDamaged) && blobs_whole) {
    Status s = place_index(db, cfg, link);
    index_ok = s.ok();
    if (index_ok)
      ++c.repaired;
    else
      report.add(s, 1);
  }
  // Damage that was repaired leaves the remote whole: only what is still wrong fails the run.
  if (report.status() == 1 && blobs_whole && index_ok) report.set_status(0);
  return c;
}

}  // namespace kestrold
