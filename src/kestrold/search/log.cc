// The life of one file: its versions and removals as changes, re-recordings of the same content
// folded away, followed back through the rename it was born of. A rename is not recorded as
// such: it is a removal of one path and a version of another with the same content at the same
// moment, which is found again here.
#include <set>

#include "base/time.h"
#include "search/search.h"

namespace kestrold {
namespace {

// watch records a removal as soon as it sees it, and a file moved in once it has been quiet for
// a second (at most ten while it is written): the two halves of a rename it saw lie this close.
constexpr int64_t kWatchRenameSeconds = 10;
// Renames followed back at most, against a history that loops.
constexpr int kMaxRenames = 64;

struct Rename {
  std::string from;
  int64_t at = 0;
  int64_t after_id = 0;
};

std::string base_name(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The removal that a path's version `v` is the second half of, when there is one: of another
// path, whose last content was v's, found by the scan that recorded v or by watch just before
// it. Of several, the one of the same name, then the latest.
Status rename_of(Db& db, const std::string& path, const PathEvent& v, bool& found, Rename& out) {
  found = false;
  // Only walks and watch record a tree's moments; a file recorded by hand is no rename.
  if (v.reason != "monitor") return Status::Ok();
  std::vector<RemovalOf> candidates, more;
  std::vector<ScanRow> scans;
  Status s = db_scans_spanning(db, v.time, scans);
  if (!s.ok()) return s;
  for (const ScanRow& scan : scans) {
    if (path.rfind(tree_prefix(scan.root), 0) != 0) continue;
    // A scan records its removals at its start.
    const int64_t at = scan.started_ns / kNanosPerSecond;
    s = db_removals_of(db, scan.id, at, at, v.digest, more);
    if (!s.ok()) return s;
    candidates.insert(candidates.end(), more.begin(), more.end());
  }
  s = db_removals_of(db, 0, v.time - kWatchRenameSeconds, v.time, v.digest, more);
  if (!s.ok()) return s;
  candidates.insert(candidates.end(), more.begin(), more.end());
  const RemovalOf* best = nullptr;
  const std::string name = base_name(path);
  for (const RemovalOf& c : candidates) {
    if (c.path == path) continue;
    auto rank = [&](const RemovalOf& r) { return std::make_pair(base_name(r.path) == name, r.at); };
    if (!best || rank(c) > rank(*best)) best = &c;
  }
  if (best) {
    found = true;
    out = {best->path, best->at, best->after_id};
  }
  return Status::Ok();
}

// The changes of path's events up to (not including) the removal `until` names, when it names
// one; the first addition followed back when it is a rename.
Status life(Db& db, const std::string& path, const Rename* until, int renames,
            std::set<std::string>& seen, std::vector<LogLine>& out) {
  std::vector<PathEvent> events;
  Status s = db_path_events(db, path, events);
  if (!s.ok()) return s;
  seen.insert(path);
  bool present = false, born = false;
  PathEvent last;
  for (const PathEvent& e : events) {
    if (e.removal) {
      if (until && e.id == until->after_id && e.time == until->at) break;
      if (present) out.push_back({e.time, last.digest, last.size, "removed", path});
      present = false;
      continue;
    }
    if (present && e.digest == last.digest) continue;  // recorded again, unchanged
    std::string change = present ? "changed" : "added";
    if (!present) {
      bool renamed = false;
      Rename r;
      s = rename_of(db, path, e, renamed, r);
      if (!s.ok()) return s;
      if (renamed) {
        change = "renamed";
        // Only the birth of the path is followed back: what came before it is the other path's.
        if (!born && renames < kMaxRenames && !seen.count(r.from)) {
          s = life(db, r.from, &r, renames + 1, seen, out);
          if (!s.ok()) return s;
        }
      }
    }
    born = true;
    present = true;
    last = e;
    out.push_back({e.time, e.digest, e.size, change, path});
  }
  return Status::Ok();
}

}  // namespace

Status file_log(Db& db, const std::string& path, std::vector<LogLine>& out) {
  out.clear();
  ReadTxn txn(db);
  std::set<std::string> seen;
  return life(db, path, nullptr, 0, seen, out);
}

}  // namespace kestrold
