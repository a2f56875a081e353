// Searches of history: every path ever recorded by its name, when a text appeared in and went
// from the contents of a tree, and the life of one file followed back through its renames.
// search uses index, store and base.
//
// Invariants: the searches only read; each reads the index in one read transaction, so that what
// it tells is one committed state. A content is read through the store's verified read and
// searched once however many versions name it; one that cannot be read is never taken to match
// or not, and is told to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "index/index.h"
#include "store/store.h"

namespace kestrold {

// ---------------------------------------------------------------- find

// Whether a glob (fnmatch's *, ? and [...]) matches a recorded path: its last component, or the
// whole path when the pattern holds a '/' (a '*' then matches a '/' too).
bool path_matches(const std::string& pattern, std::string_view path);

// Every path recorded below dir (every path when dir is empty), removed ones included, that the
// pattern matches, sorted by its bytes, told to `each` until it answers false.
Status find_paths(Db& db, const std::string& pattern, const std::string& dir,
                  const std::function<bool(const PathSpan& span)>& each);

// ---------------------------------------------------------------- grep

// A version at which a text starts (appears) or stops appearing in a path's content, compared
// with the path's previous version; a removal of a path whose content held it stops it, with the
// digest "-".
struct GrepHit {
  bool appears = true;
  int64_t time = 0;
  std::string digest;
  std::string path;
};

// Every such version below dir (every path when dir is empty), sorted by path, then in the order
// the versions were recorded, told to `each` until it answers false. Each distinct content is
// read and searched once, on several threads. A content that cannot be read (missing, corrupt)
// leaves its path's state as it was and is counted in unreadable, one reason per kind, with the
// paths that name it. InvalidArgument for an empty text.
Status grep_history(Db& db, Store& store, const std::string& text, const std::string& dir,
                    const std::function<bool(const GrepHit& hit)>& each, Report& unreadable);

// ---------------------------------------------------------------- log

// One change in the life of a file: "added", "changed" (another content), "removed" (with the
// content that went), or "renamed" (the file came from another path, at the moment that path
// went, with the same content).
struct LogLine {
  int64_t time = 0;
  std::string digest;
  int64_t size = 0;
  std::string change;
  std::string path;
};

// The changes of path, oldest first, re-recordings of the same content folded away. When the
// path's first version is the second half of a rename (a removal of another path whose last
// content was the same, found by the same scan, or by watch in the seconds before), the life of
// that path before it comes first, followed back in turn.
Status file_log(Db& db, const std::string& path, std::vector<LogLine>& out);

}  // namespace kestrold
