// The named operations on the index: roots, histories, scans and removals, the collection's and
// the purge's queries, blob rows and bookkeeping values. Each is one or a few statements with
// bound values; a failure comes back with what was being done and SQLite's reason.
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "index/index.h"
#include "index/statement.h"

namespace kestrold {
namespace {

// The column order here is a contract with scan_at, which reads by position, so a column added or
// moved must change in both. A scan with no end recorded has a NULL ended_ns, which reads as 0.
// The trailing space lets callers append their WHERE or ORDER BY directly.
constexpr const char* kScanColumns =
    "SELECT id,root,started_ns,COALESCE(ended_ns,0),files,bytes,removed,finished,skipped,purged "
    "FROM scans ";

// Any statement passed in must select the ten scan columns in the order of kScanColumns; db_scans
// spells out its own list and has to match too. Columns 7 and 9, finished and purged, are stored
// as integers and become bools here.
ScanRow scan_at(const Statement& st) {
  return {st.int_at(0), st.text_at(1), st.int_at(2),      st.int_at(3), st.int_at(4),
          st.int_at(5), st.int_at(6),  st.int_at(7) != 0, st.int_at(8), st.int_at(9) != 0};
}

// The cut-off of the newest purge, in meta: every moment from it on is whole.
constexpr const char* kPurgeCutoffKey = "purge_cutoff";

// The failure of a statement that was read to its end: how it failed, told as `what`.
Status read_status(const Statement& st, const std::string& what) {
  // A step() that returns false may mean the last row was passed or the read failed, so the loops
  // end here to tell the two apart.
  return st.status().ok() ? Status::Ok() : st.status().context(what);
}

}  // namespace

Status db_add_root(Db& db, const std::string& dir) {
  // OR IGNORE skips a row that would break a uniqueness constraint and still succeeds, so a root
  // already there keeps the mode it has.
  Statement st(db, "INSERT OR IGNORE INTO roots(path,mode) VALUES(?,'full');");
  return st.bind(1, dir).run().context("cannot register " + dir);
}

Status db_remove_root(Db& db, const std::string& dir) {
  Statement st(db, "DELETE FROM roots WHERE path=?;");
  // Deleting a path that was never registered matches no row, and that counts as success.
  return st.bind(1, dir).run().context("cannot unregister " + dir);
}

Status db_roots(Db& db, std::vector<RootRow>& out) {
  out.clear();
  Statement st(db, "SELECT path,mode FROM roots;");
  if (!st.ok()) return st.status().context("cannot read the roots");
  while (st.step()) out.push_back({st.text_at(0), st.text_at(1)});
  return read_status(st, "cannot read the index");
}

// Hands the versions of one path to `each` in id order. A size missing from the version comes from
// its blob: a NULL size with a blob of 4096 bytes gives 4096, and 0 if the blob row or its size is
// missing too.
Status db_each_version(Db& db, const std::string& path,
                       const std::function<bool(const VersionRow&)>& each) {
  // Versions written before sizes were kept take the size of their blob.
  Statement st(db,
               "SELECT id,digest,mtime,reason,COALESCE(size,(SELECT size FROM blobs b WHERE "
               "b.digest=versions.digest),0) FROM versions WHERE path=? ORDER BY id;");
  if (!st.ok()) return st.status().context("cannot read the history");
  st.bind(1, path);
  // One row object is reused for the whole walk, so a callback that wants to keep a version must
  // copy it; the reference it gets is overwritten on the next step.
  VersionRow v;
  v.path = path;
  while (st.step()) {
    v.id = st.int_at(0);
    v.digest = st.text_at(1);
    v.mtime = st.int_at(2);
    v.reason = st.text_at(3);
    v.size = st.int_at(4);
    // A callback that returns false has seen enough: the walk stops early and that is a success.
    if (!each(v)) return Status::Ok();
  }
  return read_status(st, "cannot read the index");
}

Status db_history(Db& db, const std::string& path, std::vector<VersionRow>& out) {
  out.clear();
  // The callback never stops the walk, so the whole history is copied. If the read fails midway,
  // `out` holds the rows read before the failure.
  return db_each_version(db, path, [&](const VersionRow& v) {
    out.push_back(v);
    return true;
  });
}

// Fills just the id and digest of each row, newest id first; path and reason stay empty and mtime
// is 0. SQLite takes a negative LIMIT as no limit at all.
Status db_newest_versions(Db& db, int limit, std::vector<VersionRow>& out) {
  out.clear();
  Statement st(db, "SELECT id,digest FROM versions ORDER BY id DESC LIMIT ?;");
  if (!st.ok()) return st.status().context("cannot read the versions");
  st.bind(1, int64_t{limit});
  while (st.step()) out.push_back({st.int_at(0), {}, st.text_at(1), 0, {}});
  return read_status(st, "cannot read the index");
}

Status db_recent_versions(Db& db, int limit, std::vector<VersionRow>& out) {
  out.clear();
  Statement st(db,
               "SELECT id,path,digest,mtime,reason,COALESCE(size,(SELECT size FROM blobs b WHERE "
               "b.digest=versions.digest),0) FROM versions ORDER BY id DESC LIMIT ?;");
  if (!st.ok()) return st.status().context("cannot read the versions");
  st.bind(1, int64_t{limit});
  while (st.step())
    out.push_back(
        {st.int_at(0), st.text_at(1), st.text_at(2), st.int_at(3), st.text_at(4), st.int_at(5)});
  return read_status(st, "cannot read the index");
}

Status db_begin_scan(Db& db, const std::string& root, int64_t started_ns, int64_t& id) {
  Statement st(db, "INSERT INTO scans(root,started_ns) VALUES(?,?);");
  Status s = st.bind(1, root).bind(2, started_ns).run();
  if (!s.ok()) return s.context("cannot record a scan");
  // The id must be read right after the insert, before another insert on this connection replaces
  // it.
  id = db.last_id();
  return Status::Ok();
}

// The removals and the update that closes the scan share one transaction, so the index cannot show
// a finished scan with just part of its removals.
Status db_finish_scan(Db& db, const ScanRow& scan, const std::vector<Removal>& removals) {
  WriteTxn txn(db);
  if (!txn.ok()) return txn.status().context("cannot lock the index");
  Statement removal(db, "INSERT INTO removals(path,at,after_id,scan) VALUES(?,?,?,?);");
  Statement close(db,
                  "UPDATE scans SET ended_ns=?,files=?,bytes=?,removed=?,finished=?,skipped=? "
                  "WHERE id=?;");
  if (!removal.ok() || !close.ok())
    return index_failure(db, "cannot prepare the index's statements");
  // Removals are stamped in whole seconds with the start of the scan, not its end:
  // 1,700,000,000,900,000,000 ns becomes 1700000000.
  const int64_t at = scan.started_ns / 1'000'000'000;
  for (const Removal& r : removals) {
    Status s = removal.bind(1, r.path).bind(2, at).bind(3, r.version_id).bind(4, scan.id).run();
    if (!s.ok()) return s.context("cannot record a removal");
  }
  Status s = close.bind(1, scan.ended_ns)
                 .bind(2, scan.files)
                 .bind(3, scan.bytes)
                 .bind(4, scan.removed)
                 .bind(5, int64_t{scan.finished})
                 .bind(6, scan.skipped)
                 .bind(7, scan.id)
                 .run();
  if (!s.ok()) return s.context("cannot record a scan");
  return txn.commit().context("cannot commit to the index");
}

// Records a removal for each path in `gone` that still counts as present, expanding a directory
// into the recorded paths below it. The whole batch is one transaction, and `written` stays 0
// unless it commits.
Status db_record_removals(Db& db, const std::vector<GonePath>& gone, int64_t at, int64_t& written) {
  written = 0;
  if (gone.empty()) return Status::Ok();
  WriteTxn txn(db);
  if (!txn.ok()) return txn.status().context("cannot lock the index");
  // Read under the write lock, so that a version recorded meanwhile by another run is never
  // taken for gone.
  TreeReader reader(db);
  // The NULL scan marks a removal that no scan found, unlike those written by db_finish_scan.
  Statement removal(db, "INSERT INTO removals(path,at,after_id,scan) VALUES(?,?,?,NULL);");
  if (!removal.ok()) return index_failure(db, "cannot prepare the index's statements");
  int64_t n = 0;
  auto remove_if_present = [&](const std::string& path) {
    RecordedFile r;
    // A path with no version on record, or with a removal already recorded after its newest
    // version, is passed over and not counted. INT64_MAX leaves both lookups without an upper
    // bound.
    if (!reader.newest(path, INT64_MAX, r) || reader.removed_after(path, r.id, INT64_MAX))
      return Status::Ok();
    Status s = removal.bind(1, path).bind(2, at).bind(3, r.id).run();
    if (!s.ok()) return s.context("cannot record a removal");
    ++n;
    return Status::Ok();
  };
  for (const GonePath& g : gone) {
    Status s;
    if (!g.dir) {
      s = remove_if_present(g.path);
    } else {
      const std::string prefix = tree_prefix(g.path);
      std::string from = prefix, p;
      // Each turn seeks the next recorded path under the prefix, starting at `from`. Moving `from`
      // past the path just handled is what makes the loop advance; otherwise it would find the
      // same path again.
      while (s.ok() && reader.next_path(prefix, from, p)) {
        s = remove_if_present(p);
        from = after_path(p);
      }
    }
    // The reader's lookups answer with a bool, so a failed read looks like an absent path. Its
    // status is checked after each entry, before a wrong answer can reach the commit.
    if (s.ok()) s = reader.status().context("cannot read the index");
    if (!s.ok()) return s;
  }
  Status s = txn.commit().context("cannot commit to the index");
  if (s.ok()) written = n;
  return s;
}

// When only_root is false the first parameter is 0, `?=0` holds for each row and the root is
// ignored; when true it is 1 and only `root=?` can match. Rows come in id order, oldest first.
Status db_scans(Db& db, const std::string& root, bool only_root, std::vector<ScanRow>& out) {
  out.clear();
  Statement st(db,
               "SELECT id,root,started_ns,ended_ns,files,bytes,removed,finished,skipped,purged "
               "FROM scans WHERE ?=0 OR root=? ORDER BY id;");
  if (!st.ok()) return st.status().context("cannot read the scans");
  st.bind(1, int64_t{only_root}).bind(2, root);
  while (st.step()) out.push_back(scan_at(st));
  return read_status(st, "cannot read the index");
}

Status db_newest_scans(Db& db, int limit, std::vector<ScanRow>& out) {
  out.clear();
  Statement st(db, std::string(kScanColumns) + "ORDER BY id DESC LIMIT ?;");
  if (!st.ok()) return st.status().context("cannot read the scans");
  st.bind(1, int64_t{limit});
  while (st.step()) out.push_back(scan_at(st));
  return read_status(st, "cannot read the index");
}

// Newest means the highest id, not the latest start time. `found` is false both when the root has
// no scan and when the read fails, so check the status first; `out` is then left as it was.
Status db_newest_scan(Db& db, const std::string& root, ScanRow& out, bool& found) {
  Statement st(db, std::string(kScanColumns) + "WHERE root=? ORDER BY id DESC LIMIT 1;");
  if (!st.ok()) return st.status().context("cannot read the scans");
  st.bind(1, root);
  found = st.step();
  if (found) out = scan_at(st);
  return read_status(st, "cannot read the index");
}

// Pages through the unreferenced digests in order: pass the last digest of one page as `after` to
// get the next, since the comparison is strict. When given, `packed` runs parallel to `out` and is
// true for a digest that is in lists or has its own chunk row with self=1. Digests are hex text
// while chunk hashes are bytes, hence unhex.
Status db_unreferenced_after(Db& db, const std::string& after, int limit,
                             std::vector<std::string>& out, std::vector<bool>* packed) {
  out.clear();
  if (packed) packed->clear();
  Statement st(db,
               "SELECT digest,EXISTS (SELECT 1 FROM lists l WHERE l.digest=u.digest) OR EXISTS "
               "(SELECT 1 FROM chunks s WHERE s.hash=unhex(u.digest) AND s.self=1) "
               "FROM unreferenced u WHERE digest>? ORDER BY digest LIMIT ?;");
  if (!st.ok()) return st.status().context("cannot read the unreferenced blobs");
  st.bind(1, after).bind(2, int64_t{limit});
  while (st.step()) {
    out.push_back(st.text_at(0));
    if (packed) packed->push_back(st.int_at(1) != 0);
  }
  return read_status(st, "cannot read the index");
}

// Lists versions older than the cut-off that are not the newest of their path, paged by id through
// `after`. With versions 1, 2 and 3 of a path at times 100, 200 and 300 and a cut-off of 250, it
// gives 1 with next time 200 and 2 with next time 300.
Status db_purgeable(Db& db, int64_t cutoff, int64_t after, int limit,
                    std::vector<PurgeableRow>& out) {
  out.clear();
  // A version is the newest of its path when no later id has the same path; the index by path
  // and time answers that per row, and finds the version recorded after it in one seek.
  Statement st(db,
               "SELECT id,mtime,(SELECT w.mtime FROM versions w WHERE w.path=v.path AND "
               "w.mtime>=v.mtime AND (w.mtime>v.mtime OR w.id>v.id) ORDER BY w.mtime LIMIT 1) "
               "FROM versions v WHERE id>? AND mtime<? AND EXISTS (SELECT 1 FROM versions w "
               "WHERE w.path=v.path AND w.id>v.id) ORDER BY id LIMIT ?;");
  if (!st.ok()) return st.status().context("cannot read the versions");
  st.bind(1, after).bind(2, cutoff).bind(3, int64_t{limit});
  // Newest goes by id but the successor goes by time, so they can disagree if the clock went back:
  // id 5 at 300 followed by id 6 at 200 makes 5 purgeable with no later version, and its next time
  // becomes INT64_MAX.
  while (st.step())
    out.push_back({st.int_at(0), st.int_at(1), st.null_at(2) ? INT64_MAX : st.int_at(2)});
  return read_status(st, "cannot read the index");
}

// The condition must stay the same as in db_purgeable, or the count will not match what that
// function lists over all its pages.
Status db_count_purgeable(Db& db, int64_t cutoff, int64_t& count) {
  count = 0;
  Statement st(db,
               "SELECT COUNT(*) FROM versions v WHERE mtime<? AND EXISTS (SELECT 1 FROM "
               "versions w WHERE w.path=v.path AND w.id>v.id);");
  if (!st.ok()) return st.status().context("cannot read the versions");
  st.bind(1, cutoff);
  if (st.step()) count = st.int_at(0);
  return read_status(st, "cannot read the index");
}

// Opens no transaction itself, so the caller must hold the write lock. The condition is tested
// anew for each id, so a path keeps its newest version even if all its ids are passed: given 4 and
// 7 of one path, only 4 goes.
Status db_delete_purgeable(Db& db, const std::vector<int64_t>& ids, int64_t cutoff,
                           int64_t& deleted) {
  deleted = 0;
  // Checked again under the write lock: the ids were chosen without it.
  Statement st(db,
               "DELETE FROM versions WHERE id=? AND mtime<? AND EXISTS (SELECT 1 FROM versions w "
               "WHERE w.path=versions.path AND w.id>versions.id);");
  if (!st.ok()) return st.status().context("cannot purge versions");
  for (int64_t id : ids) {
    Status s = st.bind(1, id).bind(2, cutoff).run();
    if (!s.ok()) return s.context("cannot purge versions");
    // An id that is gone or no longer qualifies changes no row and adds 0, so the total may be
    // lower than the number of ids.
    deleted += st.changes();
  }
  return Status::Ok();
}

// Unlike db_delete_purgeable, this has no condition besides the id, so the caller's choice is
// final. An unknown id adds nothing to the count.
Status db_delete_removals(Db& db, const std::vector<int64_t>& ids, int64_t& deleted) {
  deleted = 0;
  Statement st(db, "DELETE FROM removals WHERE id=?;");
  if (!st.ok()) return st.status().context("cannot purge removals");
  for (int64_t id : ids) {
    Status s = st.bind(1, id).run();
    if (!s.ok()) return s.context("cannot purge removals");
    deleted += st.changes();
  }
  return Status::Ok();
}

Status db_mark_scans_purged(Db& db, const std::vector<int64_t>& ids) {
  Statement st(db, "UPDATE scans SET purged=1 WHERE id=?;");
  if (!st.ok()) return st.status().context("cannot mark scans");
  for (int64_t id : ids)
    if (Status s = st.bind(1, id).run(); !s.ok()) return s.context("cannot mark scans");
  return Status::Ok();
}

Status db_purge_marks(Db& db, PurgeMarks& out) {
  out = PurgeMarks{};
  // The cut-off and the kept moments are read in one transaction, so that they come from the same
  // purge and not from either side of a new one.
  ReadTxn txn(db);
  std::string cutoff;
  if (Status s = db_meta(db, kPurgeCutoffKey, cutoff); !s.ok()) return s;
  // A missing key leaves the string empty, and the cut-off then keeps the default of PurgeMarks.
  if (!cutoff.empty()) out.cutoff = std::strtoll(cutoff.c_str(), nullptr, 10);
  Statement st(db, "SELECT at,rules FROM kept_moments ORDER BY at;");
  if (!st.ok()) return st.status().context("cannot read the kept moments");
  while (st.step()) out.kept.push_back({st.int_at(0), st.text_at(1)});
  return read_status(st, "cannot read the index");
}

// Replaces the whole set of kept moments and then the cut-off. These are separate statements, and
// they become a single change only inside a transaction that the caller holds.
Status db_set_purge_marks(Db& db, const PurgeMarks& marks) {
  Statement clear(db, "DELETE FROM kept_moments;");
  Statement add(db, "INSERT INTO kept_moments(at,rules) VALUES(?,?);");
  // Both statements are checked before the old moments are cleared, so a failure to prepare either
  // leaves them in place.
  if (!clear.ok() || !add.ok()) return index_failure(db, "cannot record the kept moments");
  Status s = clear.run();
  for (std::size_t i = 0; s.ok() && i < marks.kept.size(); ++i)
    s = add.bind(1, marks.kept[i].at).bind(2, marks.kept[i].rules).run();
  if (s.ok()) s = db_set_meta(db, kPurgeCutoffKey, std::to_string(marks.cutoff));
  return s.context("cannot record the kept moments");
}

// Tells whether the state at `when` was purged and, if so, the nearest whole moments around it.
// With a cut-off of 1000 and kept moments 400 and 700: 500 is purged between 400 and 700, 800
// between 700 and 1000, 300 has nothing before it and 400 after; 700 itself and 1000 are not
// purged.
Status db_purged_moment(Db& db, int64_t when, PurgedMoment& out) {
  out = PurgedMoment{};
  ReadTxn txn(db);
  std::string cutoff;
  if (Status s = db_meta(db, kPurgeCutoffKey, cutoff); !s.ok()) return s;
  out.cutoff = cutoff.empty() ? 0 : std::strtoll(cutoff.c_str(), nullptr, 10);
  // With no purge on record the cut-off is 0, so any moment from 0 on is answered here.
  if (when >= out.cutoff) return Status::Ok();
  Statement st(db,
               "SELECT (SELECT at FROM kept_moments WHERE at<=?1 ORDER BY at DESC LIMIT 1),"
               "(SELECT at FROM kept_moments WHERE at>?1 ORDER BY at LIMIT 1);");
  if (!st.ok()) return st.status().context("cannot read the kept moments");
  st.bind(1, when);
  // A SELECT of two subqueries yields one row even when both find nothing, with NULLs in it, so no
  // row here means the read failed.
  if (!st.step()) return read_status(st, "cannot read the index");
  const bool kept_before = !st.null_at(0);
  if (kept_before && st.int_at(0) == when) return Status::Ok();
  out.purged = true;
  out.has_before = kept_before;
  out.before = kept_before ? st.int_at(0) : 0;
  // Everything from the cut-off on is whole, so a kept moment beyond it is never the nearest: with
  // a cut-off of 1000 and the next kept moment at 1200, the answer is 1000.
  out.after = st.null_at(1) ? out.cutoff : std::min(st.int_at(1), out.cutoff);
  return Status::Ok();
}

Status db_blob_rows(Db& db, std::vector<BlobRow>& out) {
  out.clear();
  Statement st(db, "SELECT digest,size FROM blobs;");
  while (st.step()) out.push_back({st.text_at(0), st.int_at(1)});
  return read_status(st, "cannot read the blobs");
}

// A digest shared by several versions is listed once, in no set order.
Status db_version_digests(Db& db, std::vector<std::string>& out) {
  out.clear();
  Statement st(db, "SELECT DISTINCT digest FROM versions;");
  while (st.step()) out.push_back(st.text_at(0));
  return read_status(st, "cannot read the versions");
}

// whole[i] answers for digests[i], and is true only if the blob has a row whose size is filled in.
// One read transaction covers all the lookups, so they see the same state of the index. The
// pointers must not be null.
Status db_whole_blob_rows(Db& db, const std::vector<const std::string*>& digests,
                          std::vector<bool>& whole) {
  whole.clear();
  ReadTxn txn(db);
  Statement st(db, "SELECT 1 FROM blobs WHERE digest=? AND size IS NOT NULL;");
  if (!st.ok()) return st.status().context("cannot read the blobs");
  whole.reserve(digests.size());
  for (const std::string* digest : digests) {
    st.bind_ref(1, *digest);
    whole.push_back(st.step());
    // SQLite refuses new bindings on a statement that was stepped and not reset, so each lookup
    // ends with a reset before the next digest.
    st.reset();
  }
  return read_status(st, "cannot read the blobs");
}

// A missing key is not an error: it gives Ok and an empty value, the same as a stored empty one.
// The readers of the purge cut-off rely on this.
Status db_meta(Db& db, const std::string& key, std::string& value) {
  value.clear();
  Statement st(db, "SELECT value FROM meta WHERE key=?;");
  st.bind(1, key);
  if (st.step()) value = st.text_at(0);
  return read_status(st, "cannot read the index");
}

// Inserts the key or, if it exists, overwrites its value in the same statement, so callers need
// not look first.
Status db_set_meta(Db& db, const std::string& key, const std::string& value) {
  Statement st(db,
               "INSERT INTO meta(key,value) VALUES(?,?) ON CONFLICT(key) DO UPDATE SET "
               "value=excluded.value;");
  return st.bind(1, key).bind(2, value).run().context("cannot write the index");
}

// Keeps one prepared statement for many probes. A digest matches if it has a blob row or a
// reference count above 0; a count row with n=0 does not match. Both halves use ?1, so one binding
// serves them, and LIMIT 1 is enough since only existence matters.
struct BlobRowProbe::Rep {
  explicit Rep(Db& db)
      : st(db,
           "SELECT 1 FROM blobs WHERE digest=?1 UNION ALL SELECT 1 FROM refcounts WHERE "
           "digest=?1 AND n>0 LIMIT 1;") {}
  Statement st;
};

BlobRowProbe::BlobRowProbe(Db& db) : rep_(std::make_unique<Rep>(db)) {}
// Defined here, after Rep, because unique_ptr needs the complete type to delete it.
BlobRowProbe::~BlobRowProbe() = default;

// `wanted` is also false when the lookup fails, so the status must be checked before a false is
// acted on.
Status BlobRowProbe::wanted(const std::string& digest, bool& wanted) {
  Statement& st = rep_->st;
  st.bind(1, digest);
  wanted = st.step();
  // Resetting ends the read at once, so the probe holds no open cursor between calls and can be
  // bound again.
  st.reset();
  return read_status(st, "cannot read the blobs");
}

}  // namespace kestrold
