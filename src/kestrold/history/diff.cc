// Diff: the whole-content comparison text of two contents, and of two blobs by digest.
#include "history/history.h"

namespace kestrold {

std::string diff_unified(const std::string& old_content, const std::string& new_content) {
  if (old_content == new_content) return {};
  std::string out;
  out.reserve(old_content.size() + new_content.size() + 16);
  out += "--- a\n+++ b\n-";
  out += old_content;
  out += "\n+";
  out += new_content;
  out += "\n";
  return out;
}

std::string diff_files(Store& store, const std::string& a, const std::string& b) {
  return diff_unified(store.get(a), store.get(b));
}

}  // namespace kestrold
