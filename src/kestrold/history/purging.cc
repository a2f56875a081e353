// What the purges share: the pause that lets writers in between steps, and the ledger of what a
// purge takes from the past. See purging.h.
#include "history/purging.h"

#include <algorithm>
#include <numeric>
#include <thread>

#include "base/time.h"

namespace kestrold {
namespace {

constexpr auto kMinYield = std::chrono::milliseconds(3);
constexpr int kHoldPerYield = 4;

}  // namespace

void yield_to_writers(Clock::time_point locked_at) {
  std::this_thread::sleep_for(
      std::max<Clock::duration>((Clock::now() - locked_at) / kHoldPerYield, kMinYield));
}

MomentCover::MomentCover(std::vector<int64_t> moments)
    : moments_(std::move(moments)), next_(moments_.size() + 1) {
  std::iota(next_.begin(), next_.end(), std::size_t{0});
}

std::size_t MomentCover::first_uncovered(std::size_t i) {
  std::size_t root = i;
  while (next_[root] != root) root = next_[root];
  while (next_[i] != root) {
    const std::size_t up = next_[i];
    next_[i] = root;
    i = up;
  }
  return root;
}

void MomentCover::cover(int64_t from, int64_t to) {
  if (from >= to) return;
  const auto at = [&](int64_t t) {
    return static_cast<std::size_t>(std::lower_bound(moments_.begin(), moments_.end(), t) -
                                    moments_.begin());
  };
  const std::size_t end = at(to);
  for (std::size_t i = first_uncovered(at(from)); i < end; i = first_uncovered(i + 1)) {
    next_[i] = i + 1;
    newly_.push_back(i);
  }
}

std::vector<std::size_t> MomentCover::take_newly_covered() {
  std::vector<std::size_t> out;
  out.swap(newly_);
  return out;
}

Status PurgeLedger::load(Db& db) {
  ReadTxn txn(db);
  Status s = db_purge_marks(db, before_);
  if (!s.ok()) return s;
  cutoff_ = written_cutoff_ = before_.cutoff;
  std::vector<ScanRow> scans;
  if (s = db_scans(db, "", false, scans); !s.ok()) return s;
  // A scan saw its tree as of the second it ended; one that never finished saw no whole tree.
  std::vector<std::pair<int64_t, int64_t>> seen;
  for (const ScanRow& scan : scans)
    if (scan.finished && scan.ended_ns > 0 && !scan.purged)
      seen.push_back({scan.ended_ns / kNanosPerSecond, scan.id});
  std::sort(seen.begin(), seen.end());
  std::vector<int64_t> moments;
  scan_ids_.clear();
  for (const auto& [moment, id] : seen) {
    moments.push_back(moment);
    scan_ids_.push_back(id);
  }
  scans_ = MomentCover(std::move(moments));
  moments.clear();
  for (const KeptMoment& k : before_.kept) moments.push_back(k.at);
  kept_ = MomentCover(std::move(moments));
  return Status::Ok();
}

void PurgeLedger::took(int64_t from, int64_t to) {
  if (from >= to) return;
  scans_.cover(from, to);
  kept_.cover(from, to);
  cutoff_ = std::max(cutoff_, to);
}

Status PurgeLedger::write(Db& db) {
  std::vector<int64_t> marked;
  for (std::size_t i : scans_.take_newly_covered()) marked.push_back(scan_ids_[i]);
  if (!marked.empty())
    if (Status s = db_mark_scans_purged(db, marked); !s.ok()) return s;
  const bool dropped = !kept_.take_newly_covered().empty();
  const bool first_policy = !wrote_once_ && !policy_.empty();
  if (!dropped && cutoff_ == written_cutoff_ && !first_policy) return Status::Ok();
  // The moments that stay whole: those kept before that nothing taken now covers, and those of
  // the policy that were whole before (from the old cut-off on, or kept then).
  PurgeMarks after;
  after.cutoff = cutoff_;
  std::vector<int64_t> before_at;
  for (std::size_t i = 0; i < before_.kept.size(); ++i) {
    before_at.push_back(before_.kept[i].at);
    if (!kept_.covered(i)) after.kept.push_back(before_.kept[i]);
  }
  for (const KeptMoment& k : policy_) {
    const bool was_whole =
        k.at >= before_.cutoff || std::binary_search(before_at.begin(), before_at.end(), k.at);
    if (!was_whole) continue;
    auto same = std::find_if(after.kept.begin(), after.kept.end(),
                             [&](const KeptMoment& m) { return m.at == k.at; });
    if (same != after.kept.end())
      same->rules = k.rules;
    else
      after.kept.push_back(k);
  }
  std::sort(after.kept.begin(), after.kept.end(),
            [](const KeptMoment& a, const KeptMoment& b) { return a.at < b.at; });
  Status s = db_set_purge_marks(db, after);
  if (!s.ok()) return s;
  written_cutoff_ = cutoff_;
  wrote_once_ = true;
  return Status::Ok();
}

}  // namespace kestrold
