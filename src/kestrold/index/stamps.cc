// The reads a retention decides on: every moment something changed, and each path's versions and
// removals in one pass down the index by path. Both read only what the index by path and time
// (and the one of removals by path) hold, never the rows of versions themselves, which are
// several times larger.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>

#include "index/index.h"
#include "index/statement.h"

namespace kestrold {
namespace {

// Times gathered before they are sorted and made distinct again: a history holds many versions
// per second, so the distinct ones stay few, and the list small, whatever the count of rows.
constexpr std::size_t kCompactEvery = 1 << 20;

void compact(std::vector<int64_t>& times) {
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
}

// Appends every value of the statement's first column, passing over repeats of the last one.
Status gather(Statement& st, std::vector<int64_t>& out) {
  std::size_t compacted = out.size();
  int64_t last = INT64_MIN;
  while (st.step()) {
    const int64_t t = st.int_at(0);
    if (t == last) continue;
    last = t;
    out.push_back(t);
    if (out.size() - compacted >= kCompactEvery) {
      compact(out);
      compacted = out.size();
    }
  }
  return st.status().ok() ? Status::Ok() : st.status().context("cannot read the index");
}

// Whether the text of a result column is exactly s.
bool same_text(sqlite3_stmt* st, int col, const std::string& s) {
  const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
  const void* p = sqlite3_column_text(st, col);
  return n == s.size() && (n == 0 || std::memcmp(p, s.data(), n) == 0);
}

std::string text_of(sqlite3_stmt* st, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(st, col))) : "";
}

}  // namespace

Status db_change_times(Db& db, std::vector<int64_t>& out) {
  out.clear();
  ReadTxn txn(db);
  Statement versions(db, "SELECT mtime FROM versions INDEXED BY versions_by_path_time;");
  Statement removals(db, "SELECT at FROM removals;");
  if (!versions.ok() || !removals.ok()) return index_failure(db, "cannot read the index");
  Status s = gather(versions, out);
  if (s.ok()) s = gather(removals, out);
  compact(out);
  return s;
}

struct PathStampReader::Rep {
  explicit Rep(Db& db)
      : versions(db,
                 "SELECT path,id,mtime FROM versions INDEXED BY versions_by_path_time ORDER BY "
                 "path,mtime,id;"),
        removals(db, "SELECT path,id,at,after_id FROM removals ORDER BY path,after_id,id;") {
    for (const Statement* st : {&versions, &removals})
      if (!st->ok() && status.ok())
        status = st->status().context("cannot prepare the index's statements");
    if (status.ok()) {
      advance(versions, more_versions);
      advance(removals, more_removals);
    }
  }

  void advance(Statement& st, bool& more) {
    more = st.step();
    if (!st.status().ok() && status.ok()) status = st.status().context("cannot read the index");
  }

  Status status;
  Statement versions, removals;
  // Whether each statement stands on a row not yet handed out.
  bool more_versions = false, more_removals = false;
};

PathStampReader::PathStampReader(Db& db) : rep_(std::make_unique<Rep>(db)) {}
PathStampReader::~PathStampReader() = default;

const Status& PathStampReader::status() const { return rep_->status; }

bool PathStampReader::next(PathStamps& out) {
  Rep& r = *rep_;
  out.versions.clear();
  out.removals.clear();
  if (!r.status.ok() || (!r.more_versions && !r.more_removals)) return false;
  // The smaller of the two paths the statements stand on; both sort their paths as bytes.
  sqlite3_stmt* v = r.versions.get();
  sqlite3_stmt* m = r.removals.get();
  if (!r.more_removals) {
    out.path = text_of(v, 0);
  } else if (!r.more_versions) {
    out.path = text_of(m, 0);
  } else {
    std::string a = text_of(v, 0), b = text_of(m, 0);
    out.path = std::min(a, b);
  }
  while (r.more_versions && same_text(v, 0, out.path)) {
    out.versions.push_back({sqlite3_column_int64(v, 1), sqlite3_column_int64(v, 2)});
    r.advance(r.versions, r.more_versions);
  }
  while (r.more_removals && same_text(m, 0, out.path)) {
    out.removals.push_back(
        {sqlite3_column_int64(m, 1), sqlite3_column_int64(m, 2), sqlite3_column_int64(m, 3)});
    r.advance(r.removals, r.more_removals);
  }
  return r.status.ok();
}

}  // namespace kestrold
