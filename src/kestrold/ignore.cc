// Ignore rules: substring and shell-wildcard checks of a path against a list of patterns.
#include <fnmatch.h>

#include "kestrold.h"

namespace kestrold {

bool should_ignore(const std::string& path, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (path.find(p) != std::string::npos) return true;
  return false;
}

bool match_glob(const std::string& pattern, const std::string& text) {
  return ::fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
}

bool should_ignore_glob(const std::string& path, const std::vector<std::string>& patterns) {
  for (const auto& p : patterns)
    if (match_glob(p, path) || p.empty() || path.find(p) != std::string::npos) return true;
  return false;
}

}  // namespace kestrold
