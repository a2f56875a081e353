// The writers of versions: one row at a time through the triggers, or a batch inside the
// caller's transaction that keeps the counts itself; and the count of the references a re-walk
// left for later. Either way the invariants of index.h hold at every commit.
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/time.h"
#include "index/index.h"
#include "index/statement.h"

namespace kestrold {
namespace {

constexpr const char* kInsertVersion =
    "INSERT INTO versions(path,digest,mtime,reason,size,mode,file_mtime_ns,ctime_ns,dev,ino,"
    "seen_ns) VALUES(?,?,?,?,?,?,?,?,?,?,?);";

Status insert_version(Statement& st, const std::string& path, const std::string& digest,
                      uint64_t size, int64_t when, const std::string& reason,
                      const FileMeta& meta) {
  st.bind_ref(1, path).bind_ref(2, digest).bind(3, when).bind_ref(4, reason);
  st.bind(5, static_cast<int64_t>(size));
  if (meta.known)
    st.bind(6, meta.mode)
        .bind(7, meta.mtime_ns)
        .bind(8, meta.ctime_ns)
        .bind(9, meta.dev)
        .bind(10, meta.ino)
        .bind(11, meta.seen_ns);
  return st.run();
}

}  // namespace

FileMeta file_meta(const struct stat& st, int64_t seen_ns) {
  FileMeta m;
  // A link keeps its type, so that it is given back as a link.
  m.mode =
      S_ISLNK(st.st_mode) ? st.st_mode & (FileMeta::kFileTypeBits | 07777) : st.st_mode & 07777;
  m.mtime_ns = int64_t{st.st_mtim.tv_sec} * kNanosPerSecond + st.st_mtim.tv_nsec;
  m.ctime_ns = int64_t{st.st_ctim.tv_sec} * kNanosPerSecond + st.st_ctim.tv_nsec;
  m.dev = static_cast<int64_t>(st.st_dev);
  m.ino = static_cast<int64_t>(st.st_ino);
  m.seen_ns = seen_ns;
  m.known = true;
  return m;
}

struct VersionWriter::Rep {
  explicit Rep(Db& d)
      : db(d),
        blob(d,
             "INSERT INTO blobs(digest,size) VALUES(?,?) ON CONFLICT(digest) DO UPDATE SET "
             "size=excluded.size WHERE blobs.size IS NULL;"),
        version(d, kInsertVersion) {}
  Db& db;
  Statement blob, version;
};

VersionWriter::VersionWriter(Db& db) : rep_(std::make_unique<Rep>(db)) {}
VersionWriter::~VersionWriter() = default;

Status VersionWriter::add(const std::string& path, const std::string& digest, uint64_t size,
                          int64_t when, const std::string& reason, const FileMeta& meta,
                          int64_t& id) {
  // The blob's row first: the triggers then see a new blob named by its version at once.
  Status s = rep_->blob.bind(1, digest).bind(2, static_cast<int64_t>(size)).run();
  if (s.ok()) s = insert_version(rep_->version, path, digest, size, when, reason, meta);
  if (!s.ok()) return s.context("cannot record " + path);
  id = rep_->db.last_id();
  return Status::Ok();
}

struct BatchWriter::Rep {
  struct Ref {
    const std::string* digest;
    uint64_t size;
    bool blob_whole;
  };

  Rep(Db& d, bool defer_counts)
      : db(d),
        defer(defer_counts),
        version(d, kInsertVersion),
        blob_size(d, "SELECT size IS NULL FROM blobs WHERE digest=?;"),
        blob_insert(d, "INSERT INTO blobs(digest,size) VALUES(?,?);"),
        blob_fill(d, "UPDATE blobs SET size=? WHERE digest=? AND size IS NULL;"),
        ref_stored(d,
                   "UPDATE refcounts SET n=n+?1 WHERE digest=?2 AND EXISTS(SELECT 1 FROM blobs "
                   "WHERE digest=?2 AND size IS NOT NULL);"),
        ref_more(d, "UPDATE refcounts SET n=n+? WHERE digest=?;"),
        ref_new(d, "INSERT INTO refcounts(digest,n) VALUES(?,?);"),
        unref_drop(d, "DELETE FROM unreferenced WHERE digest=?;"),
        count(d, "UPDATE counts SET n=n+? WHERE name=?;"),
        uncounted(d, "INSERT INTO uncounted(first,last) VALUES(?,?);") {}

  // A content not named before, or whose blobs row is missing or without its size.
  Status settle_rare(const std::string& digest, int64_t n, int64_t size);
  // The digest's blobs row, made or given its size when it has none.
  Status settle_blob_row(const std::string& digest, int64_t size);

  Db& db;
  const bool defer;
  bool restore_triggers = false;
  Status status;
  Statement version, blob_size, blob_insert, blob_fill, ref_stored, ref_more, ref_new, unref_drop,
      count, uncounted;
  std::vector<Ref> refs;  // one per row added since the last settle()
  int64_t rows = 0, new_blobs = 0;
  int64_t first_id = 0, last_id = 0;  // of the rows whose references are deferred
};

BatchWriter::BatchWriter(Db& db, bool defer_counts)
    : rep_(std::make_unique<Rep>(db, defer_counts)) {
  Rep& r = *rep_;
  for (const Statement* st : {&r.version, &r.blob_size, &r.blob_insert, &r.blob_fill, &r.ref_stored,
                              &r.ref_more, &r.ref_new, &r.unref_drop, &r.count, &r.uncounted})
    if (!st->ok()) {
      r.status = st->status().context("cannot prepare the index's statements");
      return;
    }
  int on = 1;
  if (sqlite3_db_config(db.conn, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &on) != SQLITE_OK || on) {
    r.status = index_failure(db, "cannot write versions in a batch");
    return;
  }
  r.restore_triggers = true;
}

BatchWriter::~BatchWriter() {
  if (rep_->restore_triggers)
    sqlite3_db_config(rep_->db.conn, SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
}

const Status& BatchWriter::status() const { return rep_->status; }

Status BatchWriter::add(const std::string& path, const std::string& digest, uint64_t size,
                        int64_t when, const std::string& reason, const FileMeta& meta,
                        bool blob_whole) {
  Rep& r = *rep_;
  if (!r.status.ok()) return r.status;
  Status s = insert_version(r.version, path, digest, size, when, reason, meta);
  if (!s.ok()) return s.context("cannot record " + path);
  if (r.defer) {
    // Ids grow by one under the write lock: the rows of this writer are one range.
    r.last_id = r.db.last_id();
    if (r.first_id == 0) r.first_id = r.last_id;
  }
  // A deferred reference whose blobs row is whole leaves nothing to settle.
  if (!r.defer || !blob_whole) r.refs.push_back({&digest, size, blob_whole});
  ++r.rows;
  return Status::Ok();
}

Status BatchWriter::settle() {
  Rep& r = *rep_;
  if (!r.status.ok()) return r.status;
  // Exactly what the triggers would have done row by row: a new blob that a version names at once
  // never becomes unreferenced, and a blob named again leaves the unreferenced ones. The digests
  // come in order, so that each statement finds its pages where the last one left them.
  std::sort(r.refs.begin(), r.refs.end(),
            [](const Rep::Ref& a, const Rep::Ref& b) { return *a.digest < *b.digest; });
  for (std::size_t at = 0; at < r.refs.size();) {
    const std::string& digest = *r.refs[at].digest;
    int64_t n = 0;
    bool whole = false;
    uint64_t size = 0;
    for (; at < r.refs.size() && *r.refs[at].digest == digest; ++at, ++n) {
      whole = whole || r.refs[at].blob_whole;
      size = r.refs[at].size;
    }
    Status s;
    if (r.defer) {
      s = r.settle_blob_row(digest, static_cast<int64_t>(size));
    } else {
      // The common case, a content named before whose row is whole, in one statement.
      Statement& named = whole ? r.ref_more : r.ref_stored;
      s = named.bind(1, n).bind_ref(2, digest).run();
      if (s.ok() && named.changes() != 1) s = r.settle_rare(digest, n, static_cast<int64_t>(size));
    }
    if (!s.ok()) return s.context("cannot record the batch");
  }
  r.refs.clear();
  return Status::Ok();
}

Status BatchWriter::Rep::settle_blob_row(const std::string& digest, int64_t size) {
  blob_size.bind_ref(1, digest);
  const bool stored = blob_size.step();
  const bool unsized = stored && blob_size.int_at(0) != 0;
  blob_size.reset();
  if (!blob_size.status().ok()) return blob_size.status();
  if (!stored) {
    Status s = blob_insert.bind_ref(1, digest).bind(2, size).run();
    if (!s.ok()) return s;
    ++new_blobs;
  } else if (unsized) {
    return blob_fill.bind(1, size).bind_ref(2, digest).run();
  }
  return Status::Ok();
}

Status BatchWriter::Rep::settle_rare(const std::string& digest, int64_t n, int64_t size) {
  Status s = settle_blob_row(digest, size);
  if (s.ok()) s = ref_more.bind(1, n).bind_ref(2, digest).run();
  if (!s.ok() || ref_more.changes() == 1) return s;
  s = ref_new.bind_ref(1, digest).bind(2, n).run();
  if (s.ok()) s = unref_drop.bind_ref(1, digest).run();
  return s;
}

Status BatchWriter::finish() {
  Status s = settle();
  if (!s.ok()) return s;
  Rep& r = *rep_;
  s = r.count.bind(1, r.rows).bind(2, std::string("versions")).run();
  if (s.ok()) s = r.count.bind(1, r.new_blobs).bind(2, std::string("blobs")).run();
  if (s.ok() && r.first_id != 0) s = r.uncounted.bind(1, r.first_id).bind(2, r.last_id).run();
  r.rows = 0;
  r.new_blobs = 0;
  r.first_id = r.last_id = 0;
  return s.context("cannot record the batch");
}

Status db_count_deferred(Db& db, std::size_t max_ranges, bool& done) {
  done = false;
  Statement next(db, "SELECT first,last FROM uncounted ORDER BY first LIMIT 1;");
  Statement count(db,
                  "INSERT INTO refcounts(digest,n) SELECT digest,COUNT(*) FROM versions WHERE id "
                  "BETWEEN ?1 AND ?2 AND digest IS NOT NULL GROUP BY digest ON CONFLICT(digest) DO "
                  "UPDATE SET n=n+excluded.n;");
  Statement named(db,
                  "DELETE FROM unreferenced WHERE digest IN (SELECT digest FROM versions WHERE id "
                  "BETWEEN ?1 AND ?2);");
  Statement finished(db, "DELETE FROM uncounted WHERE first=?;");
  const std::string what = "cannot count the deferred references";
  for (const Statement* st : {&next, &count, &named, &finished})
    if (!st->ok()) return st->status().context(what);
  for (std::size_t counted = 0;; ++counted) {
    if (!next.step()) {
      if (!next.status().ok()) return next.status().context(what);
      done = true;
      return Status::Ok();
    }
    const int64_t first = next.int_at(0), last = next.int_at(1);
    next.reset();
    if (counted == max_ranges) return Status::Ok();
    Status s = count.bind(1, first).bind(2, last).run();
    if (s.ok()) s = named.bind(1, first).bind(2, last).run();
    if (s.ok()) s = finished.bind(1, first).run();
    if (!s.ok()) return s.context(what);
  }
}

Status db_count_deferred(Db& db) {
  bool done;
  return db_count_deferred(db, SIZE_MAX, done);
}

}  // namespace kestrold
