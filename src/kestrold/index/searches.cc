// Reads for the searches of history: every path ever recorded in one pass down the index by
// path, the versions and removals of paths as events in the order they happened, the contents
// named under a prefix, and what a rename's two halves are looked up by. Paths sort as bytes, so
// the paths under a prefix are one range; an empty prefix stands for every path.
#include <sqlite3.h>

#include "base/time.h"
#include "index/index.h"
#include "index/statement.h"

namespace kestrold {
namespace {

// The range of paths under prefix bound to a statement whose first two values are its ends;
// every path when prefix is empty (the statement then has none).
void bind_range(Statement& st, const std::string& prefix) {
  if (!prefix.empty()) st.bind(1, prefix).bind(2, prefix_end(prefix));
}

std::string ranged(const std::string& prefix, const char* head, const char* where_more,
                   const char* tail) {
  std::string sql = head;
  if (!prefix.empty())
    sql += std::string(" WHERE path>=?1 AND path<?2") + (*where_more ? " AND " : "") + where_more;
  else if (*where_more)
    sql += std::string(" WHERE ") + where_more;
  return sql + " " + tail;
}

std::string_view path_at(const Statement& st, int col) {
  const auto* text = sqlite3_column_text(st.get(), col);
  return text ? std::string_view(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(sqlite3_column_bytes(st.get(), col)))
              : std::string_view();
}

Status read_status(const Statement& st, const std::string& what) {
  return st.status().ok() ? Status::Ok() : st.status().context(what);
}

// Removals and versions of one path in the order they happened: a removal comes just after the
// version it follows, before any later version of the path.
void merge_events(std::vector<PathEvent>& versions, std::vector<PathEvent>& removals,
                  std::vector<PathEvent>& out) {
  out.clear();
  std::size_t r = 0;
  for (PathEvent& v : versions) {
    while (r < removals.size() && removals[r].id < v.id) out.push_back(std::move(removals[r++]));
    out.push_back(std::move(v));
  }
  while (r < removals.size()) out.push_back(std::move(removals[r++]));
  versions.clear();
  removals.clear();
}

// A version as an event; versions written before sizes were kept take the size of their blob.
constexpr const char* kEventColumns =
    "SELECT path,id,mtime,digest,COALESCE(size,(SELECT size FROM blobs b WHERE "
    "b.digest=versions.digest),0),reason FROM versions";

PathEvent version_event(const Statement& st) {
  PathEvent e;
  e.id = st.int_at(1);
  e.time = st.int_at(2);
  e.digest = st.text_at(3);
  e.size = st.int_at(4);
  e.reason = st.text_at(5);
  return e;
}

PathEvent removal_event(const Statement& st) {
  PathEvent e;
  e.removal = true;
  e.time = st.int_at(1);
  e.id = st.int_at(2);
  e.scan = st.int_at(3);
  return e;
}

}  // namespace

Status db_each_path(Db& db, const std::string& prefix,
                    const std::function<bool(std::string_view path)>& wanted,
                    const std::function<bool(const PathSpan& span)>& each) {
  ReadTxn txn(db);
  // The index by path and time holds every column read, so the pass never reads a row itself.
  Statement st(db,
               ranged(prefix, "SELECT path,mtime,id FROM versions", "", "ORDER BY path,mtime,id;"));
  Statement removed(db, "SELECT MAX(at) FROM removals WHERE path=? AND after_id>=?;");
  if (!st.ok()) return st.status().context("cannot read the versions");
  if (!removed.ok()) return removed.status().context("cannot read the removals");
  bind_range(st, prefix);
  PathSpan span;
  bool open = false, want = false;
  int64_t newest_id = 0;
  // Tells the span of the path just passed, when wanted; false once `each` wants no more.
  auto finish = [&]() -> bool {
    if (!open || !want) return true;
    removed.bind(1, span.path).bind(2, newest_id);
    if (removed.step() && !removed.null_at(0)) {
      span.present = false;
      span.last = removed.int_at(0);
    }
    removed.reset();
    return each(span);
  };
  while (st.step()) {
    const std::string_view path = path_at(st, 0);
    if (open && path == span.path) {
      span.last = st.int_at(1);
      newest_id = st.int_at(2);
      continue;
    }
    if (!finish()) return Status::Ok();
    if (!removed.status().ok()) break;
    span.path.assign(path);
    span.first = span.last = st.int_at(1);
    span.present = true;
    newest_id = st.int_at(2);
    open = true;
    want = wanted(path);
  }
  if (st.status().ok() && removed.status().ok()) finish();
  if (!removed.status().ok()) return removed.status().context("cannot read the removals");
  return read_status(st, "cannot read the versions");
}

Status db_digests_under(Db& db, const std::string& prefix, std::vector<std::string>& out) {
  out.clear();
  Statement st(db,
               ranged(prefix, "SELECT DISTINCT digest FROM versions", "digest IS NOT NULL", ";"));
  if (!st.ok()) return st.status().context("cannot read the versions");
  bind_range(st, prefix);
  while (st.step()) out.push_back(st.text_at(0));
  return read_status(st, "cannot read the versions");
}

Status db_each_path_events(Db& db, const std::string& prefix,
                           const std::function<bool(const std::string& path,
                                                    const std::vector<PathEvent>& events)>& each) {
  ReadTxn txn(db);
  Statement versions(db, ranged(prefix, kEventColumns, "", "ORDER BY path,mtime,id;"));
  Statement removals(db, ranged(prefix, "SELECT path,at,after_id,COALESCE(scan,0) FROM removals",
                                "", "ORDER BY path,after_id;"));
  if (!versions.ok()) return versions.status().context("cannot read the versions");
  if (!removals.ok()) return removals.status().context("cannot read the removals");
  bind_range(versions, prefix);
  bind_range(removals, prefix);
  // Two passes side by side, both in the order of paths: each path's versions, then its removals.
  bool have_v = versions.step(), have_r = removals.step();
  std::vector<PathEvent> vs, rs, events;
  std::string path;
  while (have_v || have_r) {
    const std::string_view pv = have_v ? path_at(versions, 0) : std::string_view();
    const std::string_view pr = have_r ? path_at(removals, 0) : std::string_view();
    path.assign(!have_r || (have_v && pv <= pr) ? pv : pr);
    while (have_v && path_at(versions, 0) == path) {
      vs.push_back(version_event(versions));
      have_v = versions.step();
    }
    while (have_r && path_at(removals, 0) == path) {
      rs.push_back(removal_event(removals));
      have_r = removals.step();
    }
    merge_events(vs, rs, events);
    if (!each(path, events)) return Status::Ok();
  }
  if (!removals.status().ok()) return removals.status().context("cannot read the removals");
  return read_status(versions, "cannot read the versions");
}

Status db_path_events(Db& db, const std::string& path, std::vector<PathEvent>& out) {
  out.clear();
  ReadTxn txn(db);
  Statement versions(db, std::string(kEventColumns) + " WHERE path=? ORDER BY mtime,id;");
  Statement removals(db,
                     "SELECT path,at,after_id,COALESCE(scan,0) FROM removals WHERE path=? ORDER "
                     "BY after_id;");
  if (!versions.ok()) return versions.status().context("cannot read the versions");
  if (!removals.ok()) return removals.status().context("cannot read the removals");
  versions.bind(1, path);
  removals.bind(1, path);
  std::vector<PathEvent> vs, rs;
  while (versions.step()) vs.push_back(version_event(versions));
  while (removals.step()) rs.push_back(removal_event(removals));
  if (!removals.status().ok()) return removals.status().context("cannot read the removals");
  if (!versions.status().ok()) return versions.status().context("cannot read the versions");
  merge_events(vs, rs, out);
  return Status::Ok();
}

Status db_scans_spanning(Db& db, int64_t when, std::vector<ScanRow>& out) {
  out.clear();
  Statement st(db,
               "SELECT id,root,started_ns,ended_ns,files,bytes,removed,finished FROM scans WHERE "
               "finished=1 AND started_ns<?1 AND ended_ns>=?2 ORDER BY id;");
  if (!st.ok()) return st.status().context("cannot read the scans");
  st.bind(1, (when + 1) * kNanosPerSecond).bind(2, when * kNanosPerSecond);
  while (st.step())
    out.push_back({st.int_at(0), st.text_at(1), st.int_at(2), st.int_at(3), st.int_at(4),
                   st.int_at(5), st.int_at(6), st.int_at(7) != 0});
  return read_status(st, "cannot read the scans");
}

Status db_removals_of(Db& db, int64_t scan, int64_t from, int64_t to, const std::string& digest,
                      std::vector<RemovalOf>& out) {
  out.clear();
  Statement st(db,
               "SELECT r.path,r.at,r.after_id FROM removals r JOIN versions v ON v.id=r.after_id "
               "WHERE r.at>=?1 AND r.at<=?2 AND COALESCE(r.scan,0)=?3 AND v.digest=?4 ORDER BY "
               "r.id;");
  if (!st.ok()) return st.status().context("cannot read the removals");
  st.bind(1, from).bind(2, to).bind(3, scan).bind(4, digest);
  while (st.step()) out.push_back({st.text_at(0), st.int_at(1), st.int_at(2)});
  return read_status(st, "cannot read the removals");
}

Status db_version(Db& db, int64_t id, RecordedFile& out, bool& found) {
  Statement st(db, std::string(kVersionColumns) + ",path FROM versions WHERE id=?;");
  if (!st.ok()) return st.status().context("cannot read the versions");
  st.bind(1, id);
  found = st.step();
  if (found) {
    read_version(st, out);
    out.path = st.text_at(kVersionColumnCount);
  }
  return read_status(st, "cannot read the versions");
}

}  // namespace kestrold
