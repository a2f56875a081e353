// Paths by name across all history: a glob tried on every path the index ever recorded below a
// directory, in one pass down the index by path.
#include <fnmatch.h>

#include "search/search.h"

namespace kestrold {

bool path_matches(const std::string& pattern, std::string_view path) {
  const bool whole = pattern.find('/') != std::string::npos;
  if (!whole) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  }
  // fnmatch reads a C string: a recorded name is never cut at a NUL, as paths hold none.
  const std::string text(path);
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

Status find_paths(Db& db, const std::string& pattern, const std::string& dir,
                  const std::function<bool(const PathSpan& span)>& each) {
  const std::string prefix = dir.empty() ? std::string() : tree_prefix(dir);
  return db_each_path(
      db, prefix, [&](std::string_view path) { return path_matches(pattern, path); }, each);
}

}  // namespace kestrold
