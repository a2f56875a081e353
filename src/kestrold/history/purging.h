// Inside the history module only: what the maintenance steps share (how long each may hold the
// write lock and how long it then lets writers in), and the ledger of what a purge takes from the
// trees of the past. No other module includes this header.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/status.h"
#include "index/index.h"

namespace kestrold {

// Each step takes the write lock for at most about this long, and handles at most this many rows.
inline constexpr auto kLockBudget = std::chrono::milliseconds(50);
inline constexpr int kStepRows = 1000;

using Clock = std::chrono::steady_clock;

// Steps that followed each other at once would leave a writer waiting for the lock no moment to
// take it until the whole run is done. Waiting writers look again every millisecond (the index's
// busy handler), so a short pause after each step lets them in; it grows with the step's hold so
// that maintenance takes at most a fraction of the lock's time.
void yield_to_writers(Clock::time_point locked_at);

// Sorted moments, and which of them the stretches of time added so far cover. Covering a stretch
// costs a search plus one step per moment newly covered, however many stretches overlap.
class MomentCover {
 public:
  explicit MomentCover(std::vector<int64_t> moments);
  // Covers every moment in [from, to).
  void cover(int64_t from, int64_t to);
  bool covered(std::size_t i) const { return next_[i] != i; }
  // The indices covered since the last call.
  std::vector<std::size_t> take_newly_covered();

 private:
  std::size_t first_uncovered(std::size_t i);
  std::vector<int64_t> moments_;
  std::vector<std::size_t> next_;  // the first uncovered index at or after each, in part
  std::vector<std::size_t> newly_;
};

// What a purge takes from the past and what the index is to say of it: the cut-off from which
// every moment stays whole, the kept moments before it, and the scans whose trees are no longer
// whole. load() reads them as they stand; took() adds a stretch of moments whose trees lose
// something; write() records, inside the caller's write transaction, what changed since the last
// write. A moment stays kept only while it was whole before and nothing it shows is taken.
class PurgeLedger {
 public:
  Status load(Db& db);
  void took(int64_t from, int64_t to);
  // The moments a policy keeps; those that were whole before this purge stay kept after it.
  void keep(const std::vector<KeptMoment>& moments) { policy_ = moments; }
  Status write(Db& db);

 private:
  PurgeMarks before_;
  std::vector<int64_t> scan_ids_;  // by the moment their trees were seen, as scans_ holds them
  MomentCover scans_{std::vector<int64_t>{}};
  MomentCover kept_{std::vector<int64_t>{}};
  std::vector<KeptMoment> policy_;
  int64_t cutoff_ = 0;
  int64_t written_cutoff_ = 0;
  bool wrote_once_ = false;
};

}  // namespace kestrold
