// Reads of paths by their prefix: the newest version of a path at a moment, the removals after
// it, and one pass down a directory's paths. Paths sort as bytes, so the paths below a prefix
// are one range, from the prefix to prefix_end(prefix).
#include <sqlite3.h>

#include "index/index.h"
#include "index/statement.h"

namespace kestrold {

std::string tree_prefix(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

std::string prefix_end(const std::string& prefix) {
  std::string end = prefix;
  if (!end.empty()) end.back() = static_cast<char>(end.back() + 1);
  return end;
}

const char* const kVersionColumns =
    "SELECT id,digest,COALESCE(size,(SELECT size FROM blobs b WHERE "
    "b.digest=versions.digest),0),mtime,mode,file_mtime_ns,ctime_ns,dev,ino,seen_ns";

void read_version(const Statement& st, RecordedFile& out) {
  out.id = st.int_at(0);
  out.digest = st.text_at(1);
  out.size = st.int_at(2);
  out.recorded = st.int_at(3);
  out.meta = FileMeta{};
  if (!st.null_at(4)) {
    out.meta.mode = st.int_at(4);
    out.meta.mtime_ns = st.int_at(5);
    out.meta.ctime_ns = st.int_at(6);
    out.meta.dev = st.int_at(7);
    out.meta.ino = st.int_at(8);
    out.meta.seen_ns = st.int_at(9);
    out.meta.known = true;
  }
}

struct TreeReader::Rep {
  explicit Rep(Db& db)
      : next(db, "SELECT path FROM versions WHERE path>=? AND path<? ORDER BY path LIMIT 1;"),
        newest(db, std::string(kVersionColumns) +
                       " FROM versions WHERE path=? AND mtime<=? ORDER BY mtime DESC,id DESC "
                       "LIMIT 1;"),
        // An aggregate rather than ORDER BY at LIMIT 1: the index by path and after_id does not
        // hold the rows in the order of at, and sorting them builds a temporary B-tree per call.
        removed(db, "SELECT MIN(at) FROM removals WHERE path=? AND after_id>=? AND at<=?;"),
        removals_under(db, "SELECT 1 FROM removals WHERE path>=? AND path<? LIMIT 1;"),
        by_id(db, std::string(kVersionColumns) + ",path FROM versions WHERE id=?;"),
        // The index by path and time alone: stepping over a path's older versions reads no row
        // of versions, so that a pass costs the same however long the histories it passes.
        before(db,
               "SELECT id,path FROM versions WHERE path>=? AND path<? ORDER BY path DESC,mtime "
               "DESC,id DESC;") {
    for (const Statement* st : {&next, &newest, &removed, &removals_under, &by_id, &before})
      if (!st->ok() && status.ok())
        status = st->status().context("cannot prepare the index's statements");
  }

  // Steps a lookup's statement once; a failure is kept in status.
  bool step(Statement& st) {
    if (!status.ok()) return false;
    const bool found = st.step();
    if (!st.status().ok()) {
      status = st.status().context("cannot read the index");
      return false;
    }
    return found;
  }

  Status status;
  Statement next, newest, removed, removals_under, by_id, before;
};

TreeReader::TreeReader(Db& db) : rep_(std::make_unique<Rep>(db)) {}
TreeReader::~TreeReader() = default;

const Status& TreeReader::status() const { return rep_->status; }

bool TreeReader::any_removed_under(const std::string& prefix) {
  Statement& st = rep_->removals_under;
  st.bind(1, prefix).bind(2, prefix_end(prefix));
  const bool found = rep_->step(st);
  st.reset();
  return found;
}

void TreeReader::seek_before(const std::string& prefix, const std::string& upper) {
  Statement& st = rep_->before;
  st.reset();
  st.bind(1, prefix).bind(2, upper.empty() ? prefix_end(prefix) : upper);
}

bool TreeReader::step(std::string& path) {
  Statement& st = rep_->before;
  if (!rep_->step(st)) {
    st.reset();
    return false;
  }
  const auto* text = sqlite3_column_text(st.get(), 1);
  path.assign(text ? reinterpret_cast<const char*>(text) : "",
              static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 1)));
  return true;
}

void TreeReader::read(RecordedFile& out) {
  // A version stepped to is there in the pass's read transaction, unless the index failed.
  if (!version(rep_->before.int_at(0), out)) out = RecordedFile{};
}

bool TreeReader::next_path(const std::string& prefix, const std::string& from, std::string& path) {
  Statement& st = rep_->next;
  st.bind(1, from.empty() ? prefix : from).bind(2, prefix_end(prefix));
  const bool found = rep_->step(st);
  if (found) path = st.text_at(0);
  st.reset();
  return found;
}

bool TreeReader::newest(const std::string& path, int64_t when, RecordedFile& out) {
  Statement& st = rep_->newest;
  st.bind(1, path).bind(2, when);
  const bool found = rep_->step(st);
  if (found) {
    read_version(st, out);
    out.path = path;
  }
  st.reset();
  return found;
}

bool TreeReader::removed_after(const std::string& path, int64_t id, int64_t when) {
  int64_t at;
  return removed_after(path, id, when, at);
}

bool TreeReader::removed_after(const std::string& path, int64_t id, int64_t when, int64_t& at) {
  Statement& st = rep_->removed;
  st.bind(1, path).bind(2, id).bind(3, when);
  // The aggregate gives one row, NULL when no removal matches.
  const bool found = rep_->step(st) && !st.null_at(0);
  if (found) at = st.int_at(0);
  st.reset();
  return found;
}

bool TreeReader::version(int64_t id, RecordedFile& out) {
  Statement& st = rep_->by_id;
  st.bind(1, id);
  const bool found = rep_->step(st);
  if (found) {
    read_version(st, out);
    out.path = st.text_at(kVersionColumnCount);
  }
  st.reset();
  return found;
}

bool TreeReader::any_under(const std::string& prefix) {
  std::string path;
  return next_path(prefix, "", path);
}

}  // namespace kestrold
