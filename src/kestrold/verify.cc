// verify: finds damage on either side. Locally every blob file is re-hashed and blob files,
// blobs rows and versions are matched; a corrupt blob is moved to data/quarantine (never
// deleted) and, with a remote, fetched back from a copy that verifies. Remotely every blob the
// index names and the remote index are read and checked, and bad copies replaced from good
// local ones.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "kestrold.h"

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

// Moves a corrupt blob aside under a name that is not taken yet; the path it now has.
std::string quarantine(const Config& cfg, const std::string& digest, const std::string& path,
                       std::string& err) {
  std::string dir = cfg.data_dir + "/" + kQuarantine;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  ::chmod(dir.c_str(), 0700);
  for (int n = 0;; ++n) {
    std::string to = dir + "/" + digest + (n ? "." + std::to_string(n) : "");
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), to.c_str()) == 0) return to;
    err = std::strerror(errno);
    return "";
  }
}

// Fetches the listed digests from the remote into the store, each checked against its name;
// returns how many were put back.
int64_t fetch_back(Db& db, const Config& cfg, const std::vector<std::string>& digests,
                   const std::map<std::string, int64_t>& sizes, RemoteReport& report) {
  RemoteLink link;
  std::string err;
  if (!open_remote(cfg, link, err)) {
    report.add(err, 2);
    return 0;
  }
  std::map<std::string, RemoteEntry> listing;
  if (!link.session->list(link.layout.dir, listing, nullptr, err)) {
    report.add("cannot repair from the remote: " + err, 1);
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
    dl.keep = true;
    todo.push_back(std::move(dl));
  }
  Store store(cfg.spool_dir);
  BlobBatch batch(store);
  int64_t repaired = 0;
  link.session->download(todo, [&](Download& dl, std::string& bytes) {
    if (!dl.done) {
      report.add("blob " + dl.digest + " could not be repaired: " + dl.err, 1);
      return;
    }
    batch.stage(dl.digest, bytes);
    ++repaired;
  });
  batch.sync_data();
  WriteTxn lock(db);
  batch.publish();
  return repaired;
}

}  // namespace

VerifyCounts verify_local(Db& db, const Config& cfg, RemoteReport& report) {
  VerifyCounts c;
  c.repairs = !cfg.remote_url.empty();
  std::map<std::string, int64_t> rows;
  for (const BlobRow& r : blob_rows(db)) {
    if (!is_digest(r.digest)) {
      report.add("a blob row is not named by a digest (\"" + r.digest.substr(0, 80) + "\")", 1);
      continue;
    }
    rows[r.digest] = r.size;
  }
  std::set<std::string> good, bad;
  for (const auto& [digest, path] : blob_files(cfg.spool_dir)) {
    std::string got, err;
    uint64_t size = 0;
    ++c.checked;
    if (!hash_file(path, got, size, err)) {
      report.add("cannot read blob " + path + ": " + err, 1);
      continue;
    }
    if (got == digest) {
      good.insert(digest);
      if (!rows.count(digest)) report.add("blob file " + path + " has no row in the index", 1);
      continue;
    }
    ++c.corrupt;
    bad.insert(digest);
    std::string to = quarantine(cfg, digest, path, err);
    report.add("blob " + digest + " is corrupt" +
                   (to.empty() ? "; it could not be moved aside: " + err : "; moved to " + to),
               1);
  }
  std::vector<std::string> repair(bad.begin(), bad.end());
  auto lacking = [&](const std::string& d) { return !good.count(d) && !bad.count(d); };
  for (const auto& [digest, size] : rows)
    if (lacking(digest)) {
      ++c.missing;
      repair.push_back(digest);
      report.add("blob " + digest + " is missing from the store", 1);
    }
  for (const std::string& d : version_digests(db)) {
    if (rows.count(d)) continue;
    if (!is_digest(d)) {
      report.add("a version names \"" + d.substr(0, 80) + "\", which is not a digest", 1);
      continue;
    }
    report.add("versions name blob " + d + ", which has no row in the index", 1);
    if (lacking(d)) {
      ++c.missing;
      repair.push_back(d);
    }
  }
  if (c.repairs && !repair.empty()) {
    c.repaired = fetch_back(db, cfg, repair, rows, report);
  }
  // Damage that was repaired leaves the store whole: only what is still wrong fails the run.
  if (c.repaired == c.corrupt + c.missing) {
    bool other = false;
    for (const std::string& r : report.reasons)
      if (r.find(" is corrupt") == std::string::npos &&
          r.find(" is missing from the store") == std::string::npos)
        other = true;
    if (!other && report.status == 1) report.status = 0;
  }
  return c;
}

VerifyCounts verify_remote(Db& db, const Config& cfg, RemoteReport& report) {
  VerifyCounts c;
  c.repairs = true;
  if (cfg.remote_url.empty()) {
    report.add("no remote is set in the [remote] section of " + cfg.config_path, 2);
    return c;
  }
  RemoteLink link;
  std::string err;
  if (!open_remote(cfg, link, err)) {
    report.add(err, 2);
    return c;
  }
  RemoteSession& remote = *link.session;
  std::map<std::string, RemoteEntry> listing;
  bool missing_dir = false;
  if (!remote.list(link.layout.dir, listing, &missing_dir, err) && !missing_dir) {
    report.add(err, 2);
    return c;
  }
  Store store(cfg.spool_dir);
  std::vector<Download> reads;
  std::vector<std::string> replace;
  std::map<std::string, int64_t> sizes;
  for (const BlobRow& r : blob_rows(db)) {
    if (!is_digest(r.digest)) continue;
    sizes[r.digest] = r.size;
    auto it = listing.find(link.layout.prefix + r.digest);
    if (it == listing.end() || !it->second.regular) {
      ++c.missing;
      replace.push_back(r.digest);
      report.add("the remote copy of blob " + r.digest + " is missing", 1);
      continue;
    }
    Download d;
    d.remote = link.layout.blob(r.digest);
    d.digest = r.digest;
    d.size = it->second.size;
    reads.push_back(std::move(d));
  }
  remote.download(reads, [&](Download& d, std::string&) {
    ++c.checked;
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

  // The index: whole, readable by SQLite, and naming only blobs that are there.
  bool index_ok = false;
  auto idx = listing.find(link.layout.prefix + "index.sqlite");
  if (idx != listing.end() && idx->second.regular) {
    LocalTempFile copy(cfg.data_dir, "index-verify");
    std::vector<Download> one(1);
    one[0].remote = link.layout.index();
    one[0].size = idx->second.size;
    one[0].keep = true;
    std::string bytes;
    remote.download(one, [&](Download& d, std::string& b) {
      if (d.done) bytes.swap(b);
    });
    if (one[0].done && !copy.path().empty()) {
      FILE* f = std::fopen(copy.path().c_str(), "wb");
      bool wrote = f && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
      if (f) wrote = std::fclose(f) == 0 && wrote;
      if (wrote) {
        Db fetched(copy.path());
        index_ok = check_index(fetched, err);
        for (const BlobRow& r : index_ok ? blob_rows(fetched) : std::vector<BlobRow>{})
          if (!listing.count(link.layout.prefix + r.digest)) index_ok = false;
      }
    }
    if (!index_ok) report.add("the remote index " + link.layout.index() + " is damaged", 1);
  } else {
    report.add("the remote holds no index at " + link.layout.index(), 1);
  }

  // Replacements come from local blobs, each hashed as it is read: a damaged local blob is never
  // placed over anything.
  if (!replace.empty()) {
    if (missing_dir && !remote.make_dirs(link.layout.dir, err)) report.add(err, 1);
    std::vector<Upload> puts;
    for (const std::string& d : replace) {
      Upload u;
      u.local = store.path_for(d);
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
  const bool blobs_whole = c.repaired == c.corrupt + c.missing;
  if (!index_ok && blobs_whole) {
    index_ok = place_index(db, cfg, link, err);
    if (index_ok)
      ++c.repaired;
    else
      report.add(err, 1);
  }
  // Damage that was repaired leaves the remote whole: only what is still wrong fails the run.
  if (report.status == 1 && blobs_whole && index_ok) report.status = 0;
  return c;
}

}  // namespace kestrold
