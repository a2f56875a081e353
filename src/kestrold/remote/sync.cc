// Upload sync: places every stored blob the remote lacks on it through one session, then a
// consistent copy of the index beside them, and says whether the remote now holds everything.
// What the remote holds is read from one listing: a regular file of the right size under a
// blob's name is that blob, as names fix contents, unless the listing shows it changed since this
// home last saw it whole (then it is read back, and placed again when wrong). A home that may not
// write to the remote (another home's history is there) writes nothing.
#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

#include "base/files.h"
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

// The newest modification time of the remote copies this home last saw whole, and which copies
// had it: a copy changed after it (or at it, by another name) is read back before it counts as
// there. Kept in data/remote-checked for one remote: "<url> <directory>", the mark, then the
// names, one a line.
constexpr const char* kCheckedRecord = "remote-checked";
constexpr uint64_t kCheckedRecordLimit = 64 << 20;

struct CheckedMark {
  int64_t mark_ns = 0;
  std::set<std::string> at_mark;
  bool changed(const std::string& name, const RemoteEntry& e) const {
    return e.mtime_ns > mark_ns || (e.mtime_ns == mark_ns && !at_mark.count(name));
  }
};

std::string remote_identity(const Config& cfg, const RemoteLink& link) {
  return cfg.remote_url + " " + link.layout.index();
}

bool read_mark(const Config& cfg, const RemoteLink& link, CheckedMark& out) {
  std::string text;
  if (!read_regular_file(cfg.data_dir + "/" + kCheckedRecord, kCheckedRecordLimit, text).ok())
    return false;
  std::istringstream in(text);
  std::string line;
  if (!std::getline(in, line) || line != remote_identity(cfg, link)) return false;
  if (!std::getline(in, line)) return false;
  char* end = nullptr;
  out.mark_ns = std::strtoll(line.c_str(), &end, 10);
  if (line.empty() || *end != '\0') return false;
  while (std::getline(in, line)) out.at_mark.insert(line);
  return true;
}

// times: the modification time of every copy this run saw whole, by name.
void write_mark(const Config& cfg, const RemoteLink& link,
                const std::map<std::string, int64_t>& times) {
  CheckedMark m;
  for (const auto& [name, ns] : times) {
    if (ns > m.mark_ns) {
      m.mark_ns = ns;
      m.at_mark.clear();
    }
    if (ns == m.mark_ns) m.at_mark.insert(name);
  }
  std::string text = remote_identity(cfg, link) + "\n" + std::to_string(m.mark_ns) + "\n";
  for (const std::string& name : m.at_mark) text += name + "\n";
  replace_record(cfg, kCheckedRecord, text);
}

}  // namespace

int uploader_sync(Db& db, const Config& cfg) {
  Report ignored;
  return uploader_sync(db, cfg, ignored);
}

int uploader_sync(Db& db, const Config& cfg, Report& report, const SyncProgress& progress) {
  int replaced = 0;
  return uploader_sync(db, cfg, report, replaced, progress);
}

int uploader_sync(Db& db, const Config& cfg, Report& report, int& replaced,
                  const SyncProgress& progress) {
  replaced = 0;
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
  s = list_remote(link, listing, &missing, report);
  if (!s.ok()) {
    if (missing) s = remote.make_dirs(link.layout.dir);
    if (!s.ok()) {
      report.add(s, Report::kPartial);
      return 0;
    }
  }
  // Another home's history is never replaced by this one's.
  bool may = true;
  std::string why;
  if (s = home_may_write(db, cfg, link, listing, may, why); !s.ok()) {
    report.add(s, Report::kPartial);
    return 0;
  }
  if (!may) {
    report.add(why, Report::kFailed);
    return 0;
  }
  const int64_t now = now_seconds();
  for (const auto& [name, entry] : listing)
    if (is_remote_temporary(name) && entry.regular && now - entry.mtime > kStaleTemporarySeconds)
      (void)remote.remove(link.layout.path_of(name));

  // Copies of the right size that changed on the remote since this home last saw them whole are
  // read back; one that does not hold its blob's bytes is placed again.
  CheckedMark mark;
  const bool marked = read_mark(cfg, link, mark);
  Store store(cfg.spool_dir);
  std::unique_ptr<ChunkLocator> locator = db_chunk_locator(db);
  store.locate_with(locator.get());
  std::vector<Upload> todo;
  std::vector<Download> suspects;
  uint64_t bytes_total = 0;
  int on_remote = 0;
  auto to_upload = [&](const BlobRow& r) {
    Upload u;
    u.local = store.path_for(r.digest);
    u.store = &store;
    u.remote = link.layout.blob(r.digest);
    u.digest = r.digest;
    u.size = static_cast<uint64_t>(std::max<int64_t>(r.size, 0));
    bytes_total += u.size;
    todo.push_back(std::move(u));
  };
  std::map<std::string, const BlobRow*> by_digest;
  for (const BlobRow& r : rows) {
    auto it = listing.find(link.layout.prefix + r.digest);
    if (it != listing.end() && it->second.regular &&
        it->second.size == static_cast<uint64_t>(r.size)) {
      if (marked && mark.changed(link.layout.prefix + r.digest, it->second)) {
        Download d;
        d.remote = link.layout.blob(r.digest);
        d.digest = r.digest;
        d.size = it->second.size;
        suspects.push_back(std::move(d));
        by_digest[r.digest] = &r;
        continue;
      }
      ++on_remote;
      continue;
    }
    to_upload(r);
  }
  std::set<std::string> wrong;
  remote.download(suspects, [&](Download& d, std::string&) {
    if (d.done) {
      ++on_remote;
    } else if (remote.failure().empty()) {
      wrong.insert(d.digest);
      to_upload(*by_digest[d.digest]);
    }
  });
  if (!remote.failure().empty()) {
    report.add(remote.failure(), Report::kPartial);
    return on_remote;
  }
  uint64_t bytes_sent = 0;
  if (progress && !todo.empty()) progress(on_remote, total, todo.front().digest, 0, bytes_total);
  std::set<std::string> failed;
  remote.upload(todo, [&](const Upload& u) {
    if (u.done) {
      ++on_remote;
      bytes_sent += u.size;
      if (wrong.count(u.digest)) {
        ++replaced;
        report.count("remote copies that did not hold their blob's bytes were replaced", u.digest,
                     0);
      }
    } else {
      failed.insert(link.layout.prefix + u.digest);
      report.add(u.err, Report::kPartial);
    }
    if (progress) progress(on_remote, total, u.digest, bytes_sent, bytes_total);
  });

  // What is on the remote now is what this home has seen whole, with the times the listing gave
  // and those the uploads told of what they placed; listed again only when an upload could not
  // tell, so that the next run does not read this one's uploads back.
  if (!marked || !todo.empty()) {
    std::map<std::string, int64_t> placed;
    bool told = true;
    for (const Upload& u : todo)
      if (u.done) {
        placed[link.layout.prefix + u.digest] = u.placed_ns;
        told = told && u.placed_ns > 0;
      }
    std::map<std::string, RemoteEntry> relisted;
    const bool listed = told || remote.list(link.layout.dir, relisted, nullptr).ok();
    const auto& seen = told ? listing : relisted;
    std::map<std::string, int64_t> times;
    for (const BlobRow& r : rows) {
      const std::string name = link.layout.prefix + r.digest;
      if (auto up = placed.find(name); told && up != placed.end()) {
        times[name] = up->second;
        continue;
      }
      auto it = seen.find(name);
      if (it != seen.end() && it->second.regular &&
          it->second.size == static_cast<uint64_t>(r.size) && !failed.count(name))
        times[name] = it->second.mtime_ns;
    }
    if (listed) write_mark(cfg, link, times);
  }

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
