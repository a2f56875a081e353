// Ignore rules: shell wildcards matched against a path and against its last component, and the
// substring checks kept beside them.
#include <fnmatch.h>

#include "record/record.h"

namespace kestrold {

bool match_glob(const std::string& pattern, const std::string& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool walk_skips(const Config& cfg, const std::string& path, const std::string& name) {
  for (const std::string& p : cfg.ignore_patterns)
    if (match_glob(p, path) || match_glob(p, name)) return true;
  return false;
}

bool should_ignore(const std::string& path, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (path.find(p) != std::string::npos) return true;
  return false;
}

bool should_ignore_glob(const std::string& path, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (match_glob(p, path) || p.empty() || path.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace kestrold
