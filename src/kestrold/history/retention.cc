// Retention by moments: which moments a policy keeps whole (the ends of the newest periods of the
// local calendar that hold a change, and every moment within a span of now), which versions and
// removals the trees of those moments need, and the purge of the rest in short steps.
//
// Invariants: a version goes only when no kept moment's tree shows it, it is not its path's
// newest, and it was recorded before keep_within; a removal goes only when no kept moment's tree
// needs it once those versions are gone, and only after every one of them is gone. Since a path's
// ids grow with its recording times, a removal that hides a version hides every older one too, so
// that each kept moment's tree is the same after every step of a purge as before it.
#include <algorithm>
#include <ctime>
#include <map>

#include "base/time.h"
#include "history/history.h"
#include "history/purging.h"

namespace kestrold {
namespace {

enum Period : int { kHour, kDay, kWeek, kMonth, kYear, kPeriods };
// The rules, in the order their names are listed; keep_within's comes last.
constexpr const char* kRuleNames[] = {"hourly", "daily", "weekly", "monthly", "yearly", "within"};
constexpr unsigned kWithinRule = 1u << kPeriods;
// How far the search for a period's bounds looks from a moment inside it: beyond the longest a
// period of the kind can last, a day or an hour that a clock change lengthens included.
constexpr int64_t kLongestPeriod[kPeriods] = {3 * 3600, 3 * kSecondsPerDay, 9 * kSecondsPerDay,
                                              33 * kSecondsPerDay, 368 * kSecondsPerDay};
constexpr int64_t kNever = INT64_MAX;
// Rows a step deletes between two looks at its lock budget.
constexpr std::size_t kDeleteSlice = 64;

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  const int64_t day_of_year = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

// The period of kind k that holds t, as a number that grows with time: the hour, day, week (the
// day of its Monday), month or year of the local calendar.
int64_t period_key(int64_t t, Period k) {
  const time_t tt = static_cast<time_t>(t);
  std::tm lt{};
  ::localtime_r(&tt, &lt);
  const int64_t year = int64_t{lt.tm_year} + 1900;
  const int64_t day = days_from_civil(year, lt.tm_mon + 1, lt.tm_mday);
  switch (k) {
    case kHour:
      return day * 24 + lt.tm_hour;
    case kDay:
      return day;
    case kWeek:
      return day - (lt.tm_wday + 6) % 7;
    case kMonth:
      return year * 12 + lt.tm_mon;
    default:
      return year;
  }
}

// The first and the last second of the period that holds t. Keys grow with time, through clock
// changes too (a repeated hour keeps its key, a skipped one never has it), so each bound is found
// by bisection between a second inside the period and one surely outside.
int64_t period_start(int64_t t, Period k) {
  const int64_t key = period_key(t, k);
  int64_t outside = t - kLongestPeriod[k], inside = t;
  while (inside - outside > 1) {
    const int64_t mid = outside + (inside - outside) / 2;
    (period_key(mid, k) < key ? outside : inside) = mid;
  }
  return inside;
}

int64_t period_end(int64_t t, Period k) {
  const int64_t key = period_key(t, k);
  int64_t inside = t, outside = t + kLongestPeriod[k];
  while (outside - inside > 1) {
    const int64_t mid = inside + (outside - inside) / 2;
    (period_key(mid, k) > key ? outside : inside) = mid;
  }
  return inside;
}

std::string rule_names(unsigned rules) {
  std::string out;
  for (unsigned r = 0; r <= kPeriods; ++r) {
    if (!(rules & (1u << r))) continue;
    if (!out.empty()) out += ",";
    out += kRuleNames[r];
  }
  return out;
}

// The moments the policy keeps, from the sorted distinct times of every change. A period with no
// change is passed over: the next older one with a change counts in its place.
std::vector<KeptMoment> policy_moments(const std::vector<int64_t>& changes,
                                       const RetentionPolicy& p, int64_t now) {
  std::map<int64_t, unsigned> rules;
  const int32_t counts[kPeriods] = {p.hourly, p.daily, p.weekly, p.monthly, p.yearly};
  const auto present = std::upper_bound(changes.begin(), changes.end(), now);
  for (int k = 0; k < kPeriods; ++k) {
    auto older = present;  // the changes of the periods not yet counted end here
    for (int32_t n = 0; n < counts[k] && older != changes.begin(); ++n) {
      const int64_t t = *(older - 1);
      const Period period = static_cast<Period>(k);
      // The period under way ends now: what comes later is decided by a later purge.
      rules[std::min(period_end(t, period), now)] |= 1u << k;
      older = std::lower_bound(changes.begin(), older, period_start(t, period));
    }
  }
  if (p.within_seconds > 0) rules[now - p.within_seconds] |= kWithinRule;
  std::vector<KeptMoment> out;
  for (const auto& [at, r] : rules) out.push_back({at, rule_names(r)});
  return out;
}

// Where a decision sends what goes; each part may be absent.
struct Sink {
  std::vector<int64_t>* versions = nullptr;
  std::vector<int64_t>* removals = nullptr;
  PurgeLedger* ledger = nullptr;
};

// Decides path by path which versions and removals the kept moments need.
class Decider {
 public:
  Decider(const RetentionPolicy& p, int64_t now, const std::vector<KeptMoment>& moments)
      : now_(now), within_(p.within_seconds > 0), window_start_(now - p.within_seconds) {
    for (const KeptMoment& m : moments) points_.push_back(m.at);
    // The tree of now stays whole too, whatever the rules name.
    points_.push_back(now);
    std::sort(points_.begin(), points_.end());
    points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
  }

  void decide(const PathStamps& p, RetentionPlan& tally, const Sink& sink) {
    const std::vector<VersionStamp>& v = p.versions;
    const std::size_t n = v.size();
    for (std::size_t i = 1; i < n; ++i) {
      if (v[i].id > v[i - 1].id) continue;
      // Which version a moment shows would then depend on the order of the deletes.
      tally.versions_kept += static_cast<int64_t>(n);
      tally.removals_kept += static_cast<int64_t>(p.removals.size());
      return;
    }
    // A removal follows the versions with ids up to its after_id: the first `covers` of them.
    // hidden_from[i]: when the first removal that follows version i was found.
    hidden_from_.assign(n, kNever);
    covers_.clear();
    for (const RemovalStamp& r : p.removals) {
      const std::size_t c = covered(v, r.after_id);
      covers_.push_back(c);
      if (c > 0) hidden_from_[c - 1] = std::min(hidden_from_[c - 1], r.at);
    }
    for (std::size_t i = n; i-- > 1;)
      hidden_from_[i - 1] = std::min(hidden_from_[i - 1], hidden_from_[i]);

    int64_t first_kept = kNever;
    for (std::size_t i = 0; i < n; ++i) {
      const int64_t from = v[i].recorded;
      // A tree shows version i from its recording until the next version or its removal.
      const int64_t until = std::min(i + 1 < n ? v[i + 1].recorded : kNever, hidden_from_[i]);
      const bool keep = i + 1 == n || from > now_ || (within_ && from >= window_start_) ||
                        kept_between(from, until);
      if (keep) {
        ++tally.versions_kept;
        first_kept = std::min(first_kept, from);
        continue;
      }
      ++tally.versions_removed;
      if (sink.versions) sink.versions->push_back(v[i].id);
      if (sink.ledger) sink.ledger->took(from, until);
    }
    for (std::size_t i = 0; i < p.removals.size(); ++i) {
      const RemovalStamp& r = p.removals[i];
      // Once the versions go, the removal hides a kept version from `from` until the path's
      // next version after the one it follows.
      const int64_t from = std::max(r.at, first_kept);
      const int64_t until = covers_[i] < n ? v[covers_[i]].recorded : kNever;
      if (r.at > now_ || kept_between(from, until)) {
        ++tally.removals_kept;
        continue;
      }
      ++tally.removals_removed;
      if (sink.removals) sink.removals->push_back(r.id);
      if (sink.ledger && from <= now_) sink.ledger->took(from, std::min(until, now_ + 1));
    }
  }

 private:
  // How many versions a removal after version `after_id` follows.
  static std::size_t covered(const std::vector<VersionStamp>& v, int64_t after_id) {
    return static_cast<std::size_t>(
        std::upper_bound(v.begin(), v.end(), after_id,
                         [](int64_t id, const VersionStamp& s) { return id < s.id; }) -
        v.begin());
  }

  // Whether a kept moment lies in [from, to).
  bool kept_between(int64_t from, int64_t to) const {
    if (from >= to) return false;
    auto it = std::lower_bound(points_.begin(), points_.end(), from);
    if (it != points_.end() && *it < to) return true;
    return within_ && from <= now_ && to > window_start_;
  }

  int64_t now_;
  bool within_;
  int64_t window_start_;
  std::vector<int64_t> points_;
  std::vector<int64_t> hidden_from_;
  std::vector<std::size_t> covers_;
};

struct Decision {
  RetentionPlan plan;
  std::vector<int64_t> versions, removals;  // what goes, when asked for
};

// The whole decision, from one state of the index: with a ledger, also what goes and what the
// ledger is to record.
Status decide(Db& db, const RetentionPolicy& policy, int64_t now, Decision& out,
              PurgeLedger* ledger) {
  out = Decision{};
  ReadTxn txn(db);
  std::vector<int64_t> changes;
  Status s = db_change_times(db, changes);
  if (!s.ok()) return s;
  out.plan.moments = policy_moments(changes, policy, now);
  std::vector<int64_t>().swap(changes);
  Sink sink;
  if (ledger) {
    if (s = ledger->load(db); !s.ok()) return s;
    ledger->keep(out.plan.moments);
    sink = {&out.versions, &out.removals, ledger};
  }
  Decider decider(policy, now, out.plan.moments);
  PathStampReader reader(db);
  PathStamps path;
  while (reader.next(path)) decider.decide(path, out.plan, sink);
  return reader.status();
}

// Deletes the rows of ids with del, in steps that each hold the write lock for at most the
// budget or kStepRows rows, then let writers in.
template <typename Delete>
Status delete_in_steps(Db& db, const std::vector<int64_t>& ids, Delete del, int64_t& deleted) {
  deleted = 0;
  std::vector<int64_t> slice;
  for (std::size_t at = 0; at < ids.size();) {
    WriteTxn txn(db);
    if (!txn.ok()) return txn.status().context("cannot lock the index");
    const Clock::time_point locked_at = Clock::now();
    const std::size_t end = std::min(ids.size(), at + kStepRows);
    std::size_t next = at;
    int64_t step = 0;
    while (next < end && Clock::now() - locked_at < kLockBudget) {
      const std::size_t to = std::min(end, next + kDeleteSlice);
      slice.assign(ids.begin() + static_cast<std::ptrdiff_t>(next),
                   ids.begin() + static_cast<std::ptrdiff_t>(to));
      int64_t n = 0;
      if (Status s = del(db, slice, n); !s.ok()) return s;
      step += n;
      next = to;
    }
    if (Status s = txn.commit(); !s.ok()) return s.context("cannot commit to the index");
    deleted += step;
    at = next;
    yield_to_writers(locked_at);
  }
  return Status::Ok();
}

}  // namespace

Status plan_retention(Db& db, const RetentionPolicy& policy, int64_t now, RetentionPlan& out) {
  Decision d;
  Status s = decide(db, policy, now, d, nullptr);
  out = std::move(d.plan);
  return s;
}

Status plan_keep_days(Db& db, int keep_days, int64_t now, RetentionPlan& out) {
  out = RetentionPlan{};
  ReadTxn txn(db);
  std::map<std::string, int64_t> counts;
  Status s = db_counts(db, counts);
  if (!s.ok()) return s;
  if (keep_days >= 0) {
    const int64_t cutoff = std::max<int64_t>(now - int64_t{keep_days} * kSecondsPerDay, 1);
    if (s = db_count_purgeable(db, cutoff, out.versions_removed); !s.ok()) return s;
  }
  out.versions_kept = counts["versions"] - out.versions_removed;
  return Status::Ok();
}

Status purge_by_policy(Db& db, const RetentionPolicy& policy, int64_t now, RetentionPlan& done) {
  done = RetentionPlan{};
  PurgeLedger ledger;
  Decision d;
  Status s = decide(db, policy, now, d, &ledger);
  done.moments = d.plan.moments;
  if (!s.ok()) return s;
  // What is about to go is told first, so that a purge that ends early leaves no tree it took
  // something from unmarked.
  {
    WriteTxn txn(db);
    if (!txn.ok()) return txn.status().context("cannot lock the index");
    s = ledger.write(db);
    if (s.ok()) s = txn.commit().context("cannot commit to the index");
    if (!s.ok()) return s;
  }
  // In the order of their ids, the order of the rows in the table.
  std::sort(d.versions.begin(), d.versions.end());
  std::sort(d.removals.begin(), d.removals.end());
  // Checked again as they go: a version that became the newest of its path stays.
  s = delete_in_steps(
      db, d.versions,
      [](Db& db, const std::vector<int64_t>& ids, int64_t& n) {
        return db_delete_purgeable(db, ids, kNever, n);
      },
      done.versions_removed);
  // Only once every version they hid is gone.
  if (s.ok()) s = delete_in_steps(db, d.removals, db_delete_removals, done.removals_removed);
  done.versions_kept = d.plan.versions_kept + d.plan.versions_removed - done.versions_removed;
  done.removals_kept = d.plan.removals_kept + d.plan.removals_removed - done.removals_removed;
  if (done.versions_removed + done.removals_removed > 0) db_release_free_pages(db);
  return s;
}

Status purged_moment_warning(Db& db, int64_t when, std::string& warning) {
  warning.clear();
  PurgedMoment p;
  Status s = db_purged_moment(db, when, p);
  if (!s.ok() || !p.purged) return s;
  const std::string nearest = p.has_before ? local_time_text(p.before) + " and " : "";
  warning = "versions around " + local_time_text(when) +
            " were purged: the tree may be incomplete; the nearest kept moment" +
            (p.has_before ? "s are " : " is ") + nearest + local_time_text(p.after);
  return Status::Ok();
}

}  // namespace kestrold
