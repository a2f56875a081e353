// When a text appeared in and went from the contents of a tree: every distinct content below a
// directory searched once, on several threads, then one pass down the paths' versions and
// removals telling where the answer changes from one version to the next.
#include <string.h>

#include <atomic>
#include <unordered_map>

#include "base/threads.h"
#include "search/search.h"

namespace kestrold {
namespace {

// Contents searched at once: each reader holds one whole content.
constexpr unsigned kSearchThreads = 8;
constexpr std::size_t kParallelFrom = 2;

enum class Found : unsigned char { kNo, kYes, kUnreadable };

// The one place a search reads a content: verified, so that a damaged blob is never searched.
Status read_content(Store& store, const std::string& digest, std::string& out) {
  return store.read(digest, out);
}

}  // namespace

Status grep_history(Db& db, Store& store, const std::string& text, const std::string& dir,
                    const std::function<bool(const GrepHit& hit)>& each, Report& unreadable) {
  if (text.empty()) return Status::InvalidArgument("grep: the text to look for is empty");
  const std::string prefix = dir.empty() ? std::string() : tree_prefix(dir);
  ReadTxn txn(db);
  std::vector<std::string> digests;
  Status s = db_digests_under(db, prefix, digests);
  if (!s.ok()) return s;

  // Each distinct content once, the answers kept by digest for the pass below.
  std::vector<Found> found(digests.size(), Found::kNo);
  std::vector<Status> why(digests.size());
  s = for_each_index(
      digests.size(), kParallelFrom,
      [&](std::size_t i) {
        std::string content;
        Status r = read_content(store, digests[i], content);
        if (!r.ok()) {
          found[i] = Found::kUnreadable;
          why[i] = r;
        } else if (::memmem(content.data(), content.size(), text.data(), text.size())) {
          found[i] = Found::kYes;
        }
        return Status::Ok();
      },
      kSearchThreads);
  if (!s.ok()) return s;
  std::unordered_map<std::string, std::size_t> by_digest;
  by_digest.reserve(digests.size());
  for (std::size_t i = 0; i < digests.size(); ++i) by_digest.emplace(digests[i], i);

  s = db_each_path_events(
      db, prefix, [&](const std::string& path, const std::vector<PathEvent>& events) {
        bool holds = false;
        for (const PathEvent& e : events) {
          if (e.removal) {
            if (holds && !each({false, e.time, "-", path})) return false;
            holds = false;
            continue;
          }
          auto it = by_digest.find(e.digest);
          const std::size_t i = it == by_digest.end() ? digests.size() : it->second;
          if (i == digests.size() || found[i] == Found::kUnreadable) {
            // Neither held nor not: the path's state stays what the last readable content said.
            const Status& reason = i == digests.size() ? Status::NotFound("missing blob") : why[i];
            const std::string kind = reason.is_corrupt() ? "corrupt blob"
                                     : reason.is_not_found()
                                         ? "missing blob"
                                         : "cannot read blob: " + reason.message();
            unreadable.count(kind, path, Report::kPartial);
            continue;
          }
          const bool now = found[i] == Found::kYes;
          if (now != holds && !each({now, e.time, e.digest, path})) return false;
          holds = now;
        }
        return true;
      });
  return s;
}

}  // namespace kestrold
