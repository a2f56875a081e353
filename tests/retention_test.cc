// Tests of retention by moments: which moments a policy keeps (periods of the local calendar
// across daylight-saving changes, periods without a change passed over), that a purge leaves the
// tree of each of them exactly as it was (once done, killed at growing delays, and with a writer
// and a reader at work beside it), and that what the index then says of a moment (kept, or
// purged around) is never wrong. Histories are written through the index at fixed moments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kestrold.h"
#include "test_util.h"

namespace kestrold {
namespace {

using testing::fork_child;
using testing::kBerlinRules;
using testing::moment;
using testing::ScopedTimeZone;
using testing::TempDir;
using testing::TimedHistory;
using testing::tree_of;

RetentionPolicy policy(int32_t hourly, int32_t daily, int32_t weekly, int32_t monthly,
                       int32_t yearly, int64_t within_seconds) {
  return {hourly, daily, weekly, monthly, yearly, within_seconds};
}

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

std::string utc_text(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// ---------------------------------------------------------------- which moments are kept

struct MomentsCase {
  const char* name;
  RetentionPolicy policy;
  std::vector<std::string> changes;   // a version of its own path at each
  std::vector<std::string> removals;  // a path recorded at the first change, removed at each
  std::string now;
  std::vector<std::string> kept;  // "<moment in UTC> <rules>", oldest first
};

void PrintTo(const MomentsCase& c, std::ostream* os) { *os << c.name; }

class RetentionMoments : public ::testing::TestWithParam<MomentsCase> {};

// Moments are written in UTC; in the rules of Europe/Berlin, CET is UTC+1 and CEST UTC+2. In
// 2026 summer time starts on 29 March (02:00 CET becomes 03:00 CEST, a day of 23 hours) and ends
// on 25 October (03:00 CEST becomes 02:00 CET: the hour from 02:00 comes twice).
TEST_P(RetentionMoments, AreTheEndsOfTheNewestPeriodsWithAChange) {
  const MomentsCase& c = GetParam();
  ScopedTimeZone tz(kBerlinRules);
  TempDir dir;
  Db db(dir / "index.sqlite");
  TimedHistory h(db);
  for (std::size_t i = 0; i < c.changes.size(); ++i)
    h.record("r/f" + std::to_string(i), "content " + std::to_string(i), moment(c.changes[i]));
  for (std::size_t i = 0; i < c.removals.size(); ++i) {
    const std::string path = "r/gone" + std::to_string(i);
    h.record(path, "gone", moment(c.changes.front()));
    h.remove(path, moment(c.removals[i]));
  }
  h.commit();
  RetentionPlan plan;
  ASSERT_OK(plan_retention(db, c.policy, moment(c.now), plan));
  std::vector<std::string> got;
  for (const KeptMoment& m : plan.moments) got.push_back(utc_text(m.at) + " " + m.rules);
  EXPECT_EQ(got, c.kept);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, RetentionMoments,
    ::testing::Values(MomentsCase{"DaysWithoutAChangeArePassedOver",
                                  policy(0, 3, 0, 0, 0, 0),
                                  {"2026-01-02T10:00Z", "2026-01-05T09:00Z", "2026-01-05T18:00Z",
                                   "2026-01-09T12:00Z"},
                                  {},
                                  "2026-01-12T08:00Z",
                                  {"2026-01-02T22:59:59Z daily", "2026-01-05T22:59:59Z daily",
                                   "2026-01-09T22:59:59Z daily"}},
                      MomentsCase{"TheDayUnderWayEndsNow",
                                  policy(0, 2, 0, 0, 0, 0),
                                  {"2026-01-11T10:00Z", "2026-01-12T07:00Z"},
                                  {},
                                  "2026-01-12T08:00Z",
                                  {"2026-01-11T22:59:59Z daily", "2026-01-12T08:00:00Z daily"}},
                      MomentsCase{"TheShortDayOfSpringEndsAtLocalMidnight",
                                  policy(0, 3, 0, 0, 0, 0),
                                  {"2026-03-28T11:00Z", "2026-03-29T00:30Z", "2026-03-29T01:30Z",
                                   "2026-03-30T08:00Z"},
                                  {},
                                  "2026-03-31T10:00Z",
                                  {"2026-03-28T22:59:59Z daily", "2026-03-29T21:59:59Z daily",
                                   "2026-03-30T21:59:59Z daily"}},
                      MomentsCase{"TheSkippedHourOfSpringHoldsNothing",
                                  policy(3, 0, 0, 0, 0, 0),
                                  // 00:30 and 01:30 CET, then 03:30 CEST.
                                  {"2026-03-28T23:30Z", "2026-03-29T00:30Z", "2026-03-29T01:30Z"},
                                  {},
                                  "2026-03-29T03:00Z",
                                  {"2026-03-28T23:59:59Z hourly", "2026-03-29T00:59:59Z hourly",
                                   "2026-03-29T01:59:59Z hourly"}},
                      MomentsCase{"TheRepeatedHourOfAutumnIsOneHourEndingInWinterTime",
                                  policy(3, 0, 0, 0, 0, 0),
                                  // 01:30 CEST, 02:10 CEST, 02:40 CET, 03:20 CET.
                                  {"2026-10-24T23:30Z", "2026-10-25T00:10Z", "2026-10-25T01:40Z",
                                   "2026-10-25T02:20Z"},
                                  {},
                                  "2026-10-25T06:00Z",
                                  {"2026-10-24T23:59:59Z hourly", "2026-10-25T01:59:59Z hourly",
                                   "2026-10-25T02:59:59Z hourly"}},
                      MomentsCase{"TheLongDayOfAutumnEndsAtLocalMidnight",
                                  policy(0, 1, 0, 0, 0, 0),
                                  {"2026-10-24T21:30Z", "2026-10-25T12:00Z"},
                                  {},
                                  "2026-10-26T12:00Z",
                                  {"2026-10-25T22:59:59Z daily"}},
                      MomentsCase{
                          "WeeksStartOnMonday",
                          policy(0, 0, 3, 0, 0, 0),
                          // Sunday 1 March, Monday 2 March, Wednesday 18 March; a Friday now.
                          {"2026-03-01T12:00Z", "2026-03-02T12:00Z", "2026-03-18T12:00Z"},
                          {},
                          "2026-03-20T12:00Z",
                          {"2026-03-01T22:59:59Z weekly", "2026-03-08T22:59:59Z weekly",
                           "2026-03-20T12:00:00Z weekly"}},
                      MomentsCase{"MonthsWithoutAChangeArePassedOver",
                                  policy(0, 0, 0, 2, 0, 0),
                                  // The second is 31 March at 22:00 CEST.
                                  {"2026-01-15T12:00Z", "2026-03-31T20:00Z"},
                                  {},
                                  "2026-05-10T12:00Z",
                                  {"2026-01-31T22:59:59Z monthly", "2026-03-31T21:59:59Z monthly"}},
                      MomentsCase{"YearsAreThoseOfTheLocalCalendar",
                                  policy(0, 0, 0, 0, 2, 0),
                                  // The second is already 2027 in Berlin.
                                  {"2025-06-01T12:00Z", "2026-12-31T23:30Z"},
                                  {},
                                  "2027-01-01T06:00Z",
                                  {"2025-12-31T22:59:59Z yearly", "2027-01-01T06:00:00Z yearly"}},
                      MomentsCase{"WithinNamesTheStartOfItsSpan",
                                  policy(0, 0, 0, 0, 0, 12 * kHour),
                                  {"2026-01-01T00:00Z"},
                                  {},
                                  "2026-01-10T12:00Z",
                                  {"2026-01-10T00:00:00Z within"}},
                      MomentsCase{"RulesMeetingAtOneMomentAreListedTogether",
                                  policy(0, 1, 1, 1, 0, 0),
                                  // Sunday 31 May, the last day of a week and of a month.
                                  {"2026-05-20T10:00Z", "2026-05-31T10:00Z"},
                                  {},
                                  "2026-06-02T12:00Z",
                                  {"2026-05-31T21:59:59Z daily,weekly,monthly"}},
                      MomentsCase{"ARemovalAloneIsAChange",
                                  policy(0, 2, 0, 0, 0, 0),
                                  {"2026-01-01T10:00Z"},
                                  {"2026-01-03T10:00Z"},
                                  "2026-01-05T10:00Z",
                                  {"2026-01-01T22:59:59Z daily", "2026-01-03T22:59:59Z daily"}},
                      MomentsCase{"ChangesAfterNowAreNotCounted",
                                  policy(0, 1, 0, 0, 0, 0),
                                  {"2026-01-01T10:00Z", "2026-01-09T10:00Z"},
                                  {},
                                  "2026-01-05T10:00Z",
                                  {"2026-01-01T22:59:59Z daily"}},
                      MomentsCase{"CountsOfZeroKeepNoMoment",
                                  policy(0, 0, 0, 0, 0, 0),
                                  {"2026-01-01T10:00Z"},
                                  {},
                                  "2026-01-05T10:00Z",
                                  {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- trees stay whole

const std::string kRoot = "/home/u/notes";

// Every tree a purge must leave exactly as it was, and every other moment worth a look.
struct Moments {
  std::vector<int64_t> kept;    // kept by the policy: the moments, every change in keep_within, now
  std::vector<int64_t> others;  // every scan's end and every six hours of the history
};

Moments moments_of(Db& db, const RetentionPolicy& p, const RetentionPlan& plan, int64_t now) {
  Moments m;
  for (const KeptMoment& k : plan.moments) m.kept.push_back(k.at);
  m.kept.push_back(now);
  std::vector<int64_t> changes;
  EXPECT_OK(db_change_times(db, changes));
  if (p.within_seconds > 0)
    for (int64_t t : changes)
      if (t >= now - p.within_seconds && t <= now) m.kept.push_back(t);
  std::vector<ScanRow> scans;
  EXPECT_OK(db_scans(db, "", false, scans));
  for (const ScanRow& s : scans) m.others.push_back(s.ended_ns / kNanosPerSecond);
  for (int64_t t = changes.front(); t <= now; t += 6 * kHour) m.others.push_back(t);
  return m;
}

using Trees = std::map<int64_t, std::vector<RecordedFile>>;

Trees trees_at(Db& db, const std::vector<int64_t>& moments) {
  Trees out;
  for (int64_t t : moments) out[t] = tree_of(db, kRoot, t);
  return out;
}

// Files compared by what ls prints of them.
::testing::AssertionResult same_trees(const Trees& want, const Trees& got) {
  for (const auto& [t, files] : want) {
    auto it = got.find(t);
    if (it == got.end()) return ::testing::AssertionFailure() << "no tree at " << utc_text(t);
    auto line = [](const RecordedFile& f) {
      return f.path + " " + f.digest + " " + std::to_string(f.recorded);
    };
    std::vector<std::string> a, b;
    for (const RecordedFile& f : files) a.push_back(line(f));
    for (const RecordedFile& f : it->second) b.push_back(line(f));
    if (a != b)
      return ::testing::AssertionFailure()
             << "the tree at " << utc_text(t) << " changed: " << a.size() << " files before, "
             << b.size() << " after";
  }
  return ::testing::AssertionSuccess();
}

int64_t version_count(Db& db) {
  std::map<std::string, int64_t> counts;
  EXPECT_OK(db_counts(db, counts));
  return counts["versions"];
}

struct TreesCase {
  const char* name;
  RetentionPolicy policy;
};

void PrintTo(const TreesCase& c, std::ostream* os) { *os << c.name; }

class RetentionTrees : public ::testing::TestWithParam<TreesCase> {
 protected:
  void SetUp() override {
    TimedHistory h(db);
    testing::two_years_of_history(h, kRoot, now - kHour, 31);
    h.commit();
  }
  ScopedTimeZone tz{kBerlinRules};
  const int64_t now = moment("2026-12-20T10:00:00Z");
  TempDir dir;
  std::string index = dir / "index.sqlite";
  Db db{index};
};

TEST_P(RetentionTrees, EveryKeptMomentIsTheSameAfterAPurgeAndWhatIsSaidOfOthersHolds) {
  const RetentionPolicy& p = GetParam().policy;
  RetentionPlan plan;
  ASSERT_OK(plan_retention(db, p, now, plan));
  const Moments m = moments_of(db, p, plan, now);
  const Trees kept = trees_at(db, m.kept), others = trees_at(db, m.others);
  std::vector<ScanRow> scans;
  ASSERT_OK(db_scans(db, "", false, scans));
  const int64_t before = version_count(db);
  ASSERT_EQ(plan.versions_kept + plan.versions_removed, before);

  RetentionPlan done;
  ASSERT_OK(purge_by_policy(db, p, now, done));
  // The purge does what the plan said, and the plan thinned the history out.
  EXPECT_EQ(done.moments, plan.moments);
  EXPECT_EQ(done.versions_removed, plan.versions_removed);
  EXPECT_EQ(done.removals_removed, plan.removals_removed);
  EXPECT_EQ(version_count(db), plan.versions_kept);
  EXPECT_GT(plan.versions_removed, before / 4);
  EXPECT_TRUE(same_trees(kept, trees_at(db, m.kept)));

  // A moment the index does not say was purged around is whole; so is the tree of a scan not
  // marked purged. Some are, and some are not.
  const Trees after = trees_at(db, m.others);
  int purged = 0;
  for (const auto& [t, files] : others) {
    PurgedMoment said;
    ASSERT_OK(db_purged_moment(db, t, said));
    purged += said.purged;
    if (!said.purged) {
      EXPECT_TRUE(same_trees({{t, files}}, after)) << "not said to be purged";
    }
  }
  EXPECT_GT(purged, 0);
  std::vector<ScanRow> marked;
  ASSERT_OK(db_scans(db, "", false, marked));
  ASSERT_EQ(marked.size(), scans.size());
  int marks = 0;
  for (const ScanRow& s : marked) {
    const int64_t t = s.ended_ns / kNanosPerSecond;
    marks += s.purged;
    if (!s.purged) {
      EXPECT_TRUE(same_trees({{t, others.at(t)}}, after)) << "scan " << s.id;
    }
  }
  EXPECT_GT(marks, 0);
  EXPECT_LT(marks, static_cast<int>(scans.size()));
  testing::expect_counts_exact(index);

  // What is left is what the policy keeps: the next purge at the same moment takes nothing.
  RetentionPlan again;
  ASSERT_OK(purge_by_policy(db, p, now, again));
  EXPECT_EQ(again.versions_removed, 0);
  EXPECT_EQ(again.removals_removed, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, RetentionTrees,
    ::testing::Values(TreesCase{"AWeekWholeThenADayForAMonthThenAWeekForAYear",
                                policy(0, 30, 52, 0, 0, 7 * kDay)},
                      TreesCase{"HoursAndMonths", policy(48, 0, 0, 24, 0, 0)},
                      TreesCase{"YearsAlone", policy(0, 0, 0, 0, 3, 0)},
                      TreesCase{"WithinAlone", policy(0, 0, 0, 0, 0, 30 * kDay)},
                      TreesCase{"EveryRule", policy(24, 14, 8, 6, 2, 2 * kDay)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- faults

const RetentionPolicy kPolicy = policy(0, 30, 52, 0, 0, 7 * kDay);

class RetentionFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    Db db(base);
    TimedHistory h(db);
    testing::two_years_of_history(h, kRoot, now - kHour, 7, 4);
    h.commit();
    ASSERT_OK(plan_retention(db, kPolicy, now, plan));
    const Moments m = moments_of(db, kPolicy, plan, now);
    moments = m.kept;
    kept = trees_at(db, moments);
    std::vector<ScanRow> scans;
    ASSERT_OK(db_scans(db, "", false, scans));
    for (const ScanRow& s : scans) seen.push_back(s.ended_ns / kNanosPerSecond);
    scan_trees = trees_at(db, seen);
  }
  // What the index says of the moments scans saw is never wrong: a scan not marked purged, or a
  // moment not said to be purged around, still has its tree.
  void expect_marks_hold(Db& db) {
    std::vector<ScanRow> scans;
    ASSERT_OK(db_scans(db, "", false, scans));
    const Trees now_seen = trees_at(db, seen);
    for (const ScanRow& s : scans) {
      const int64_t t = s.ended_ns / kNanosPerSecond;
      PurgedMoment said;
      ASSERT_OK(db_purged_moment(db, t, said));
      if (!s.purged || !said.purged) {
        EXPECT_TRUE(same_trees({{t, scan_trees.at(t)}}, now_seen))
            << "scan " << s.id << (s.purged ? " marked" : " not marked")
            << (said.purged ? ", said purged" : ", not said purged");
      }
    }
  }
  ScopedTimeZone tz{kBerlinRules};
  const int64_t now = moment("2026-12-20T10:00:00Z");
  TempDir dir;
  std::string base = dir / "base.sqlite";
  RetentionPlan plan;
  std::vector<int64_t> moments;
  Trees kept;
  std::vector<int64_t> seen;
  Trees scan_trees;
};

int purge_in_child(const std::string& index, int64_t now) {
  Db db(index);
  RetentionPlan done;
  return purge_by_policy(db, kPolicy, now, done).ok() ? 0 : 1;
}

TEST_F(RetentionFaults, APurgeKilledAtGrowingDelaysLeavesEveryKeptMomentWhole) {
  int kills = 0;
  for (double delay_ms = 0.1;; delay_ms *= 2) {
    const std::string trial = dir / ("trial-" + std::to_string(kills) + ".sqlite");
    {
      Db db(base);
      ASSERT_OK(backup_index(db, trial));
    }
    const pid_t pid = fork_child([&] { return purge_in_child(trial, now); });
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(delay_ms * 1000)));
    int status = 0;
    const bool finished = ::waitpid(pid, &status, WNOHANG) == pid;
    if (finished)
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    else
      testing::kill_and_reap(pid);
    Db db(trial);
    EXPECT_OK(check_index(db));
    EXPECT_TRUE(same_trees(kept, trees_at(db, moments))) << "killed after " << delay_ms << " ms";
    expect_marks_hold(db);
    testing::expect_counts_exact(trial);
    // The next purge finishes the work.
    RetentionPlan done;
    ASSERT_OK(purge_by_policy(db, kPolicy, now, done));
    EXPECT_EQ(version_count(db), plan.versions_kept) << "killed after " << delay_ms << " ms";
    EXPECT_TRUE(same_trees(kept, trees_at(db, moments)));
    if (finished) break;
    ++kills;
    std::filesystem::remove(trial);
  }
  // The delays grew from before the first step to past the last: most kills fell inside.
  EXPECT_GE(kills, 6);
  RecordProperty("kills", kills);
}

TEST_F(RetentionFaults, AWriterAndAReaderBesideAPurgeLoseNothingAndSeeEveryKeptMomentWhole) {
  const pid_t pid = fork_child([&] { return purge_in_child(base, now); });
  Db db(base);
  VersionWriter writer(db);
  // What a writer records meanwhile comes after the purge's now.
  std::vector<int64_t> written;
  int reads = 0;
  for (int status = 0; ::waitpid(pid, &status, WNOHANG) != pid; ++reads) {
    FileMeta meta;
    int64_t id = 0;
    const std::string content = "meanwhile " + std::to_string(reads);
    ASSERT_OK(writer.add(kRoot + "/meanwhile.txt", sha256_hex(content), content.size(),
                         now + 1 + reads, "monitor", meta, id));
    written.push_back(id);
    // A reader always sees every kept moment whole, whatever step the purge is at.
    const int64_t t = moments[static_cast<std::size_t>(reads) % moments.size()];
    EXPECT_TRUE(same_trees({{t, kept.at(t)}}, trees_at(db, {t})));
  }
  EXPECT_GT(reads, 1);
  EXPECT_TRUE(same_trees(kept, trees_at(db, moments)));
  for (int64_t id : written)
    EXPECT_EQ(testing::sql(base, "SELECT COUNT(*) FROM versions WHERE id=" + std::to_string(id)),
              (std::vector<std::vector<std::string>>{{"1"}}));
  EXPECT_EQ(version_count(db), plan.versions_kept + static_cast<int64_t>(written.size()));
}

// ---------------------------------------------------------------- through the commands

// A home whose index holds two years of a tree up to an hour before the wall clock (the commands
// purge by the wall clock), with its contents in the store when checkouts are to write them.
class RetentionCli : public ::testing::Test {
 protected:
  void make_home(const std::string& config, bool contents = false) {
    testing::write_config(home, config);
    Db db(home + "/data/index.sqlite");
    Store store(home + "/data/spool");
    TimedHistory h(db, contents ? &store : nullptr);
    testing::two_years_of_history(h, kRoot, now_seconds() - kHour, 5);
    h.commit();
  }
  testing::RunResult k(const std::vector<std::string>& args) {
    testing::RunOptions opt;
    opt.home = home;
    opt.env = {{"TZ", kBerlinRules}};
    return testing::run_kestrold(args, opt);
  }
  // The line ls and checkout give on standard error for a moment purged around.
  static std::string purged_line(int64_t when, const std::vector<int64_t>& nearest) {
    std::string line = "kestrold: versions around " + local_time_text(when) +
                       " were purged: the tree may be incomplete; the nearest kept moment";
    line += nearest.size() == 2 ? "s are " + local_time_text(nearest[0]) + " and " : " is ";
    return line + local_time_text(nearest.back()) + "\n";
  }

  ScopedTimeZone tz{kBerlinRules};
  TempDir dir;
  std::string home = dir / "home";
};

TEST_F(RetentionCli, KeptMomentsStayWholeAndAMomentPurgedAroundIsTold) {
  make_home("[retention]\nkeep_daily = 7\nkeep_weekly = 4\n", true);
  testing::RunResult r = k({"retention"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> lines = testing::lines_of(r.out);
  ASSERT_GE(lines.size(), 8u) << r.out;
  const std::string counts = lines.back();
  lines.pop_back();
  std::vector<std::pair<std::string, int64_t>> kept;  // the text retention printed, the moment
  for (const std::string& line : lines) {
    const std::string when = line.substr(0, line.find(' '));
    const std::string rules = line.substr(line.find(' ') + 1);
    EXPECT_TRUE(rules == "daily" || rules == "weekly" || rules == "daily,weekly") << line;
    kept.push_back({when, moment(when)});
  }
  long long keep = 0, remove = 0;
  ASSERT_EQ(std::sscanf(counts.c_str(), "versions=%lld remove=%lld", &keep, &remove), 2) << counts;
  ASSERT_GT(remove, 0);

  std::map<std::string, std::string> listed;
  for (const auto& [when, t] : kept) listed[when] = k({"ls", kRoot, when}).out;
  const std::string day = kept[kept.size() - 3].first;
  ASSERT_EQ(k({"checkout", kRoot, day, dir / "before"}).status, 0);

  r = k({"purge"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "purge=" + std::to_string(remove) + "\n");
  EXPECT_NE(k({"stats"}).out.find("versions=" + std::to_string(keep) + "\n"), std::string::npos);
  // What retention shows is what the next purge does: nothing more now.
  EXPECT_EQ(testing::lines_of(k({"retention"}).out).back(),
            "versions=" + std::to_string(keep) + " remove=0");

  for (const auto& [when, t] : kept) {
    r = k({"ls", kRoot, when});
    EXPECT_EQ(r.out, listed[when]) << when;
    EXPECT_EQ(r.err, "") << when;
  }
  r = k({"checkout", kRoot, day, dir / "after"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing::files_below(dir / "after"), testing::files_below(dir / "before"));

  // Between the two oldest kept moments the tree may have lost versions, and before the oldest.
  const int64_t between = (kept[0].second + kept[1].second) / 2;
  const std::string told = purged_line(between, {kept[0].second, kept[1].second});
  r = k({"ls", kRoot, local_time_text(between)});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.out.empty());
  EXPECT_EQ(r.err, told);
  r = k({"checkout", kRoot, local_time_text(between), dir / "between"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, told);
  const int64_t earlier = kept[0].second - 30 * kDay;
  EXPECT_EQ(k({"ls", kRoot, local_time_text(earlier)}).err, purged_line(earlier, {kept[0].second}));

  // The scans whose trees lost something say so; /api/ls and /api/kept tell the same.
  bool marked = false;
  for (const std::string& line : testing::lines_of(k({"scans"}).out))
    marked |= line.size() > 7 && line.compare(line.size() - 7, 7, " purged") == 0;
  EXPECT_TRUE(marked);
  Db db(home + "/data/index.sqlite");
  Store store(home + "/data/spool");
  PurgedMoment around;
  ASSERT_OK(db_purged_moment(db, between, around));
  ApiRequest req;
  req.owner = true;
  req.path = "/api/ls/" + std::to_string(between) + "/" + percent_encode(kRoot);
  EXPECT_NE(api_build_response(db, store, {}, req)
                .body.find(
                    ",\"truncated\":false,\"purged\":{\"cutoff\":" + std::to_string(around.cutoff) +
                    ",\"before\":" + std::to_string(kept[0].second) +
                    ",\"after\":" + std::to_string(kept[1].second) + "}}"),
            std::string::npos);
  req.path = "/api/ls/" + std::to_string(kept[1].second) + "/" + percent_encode(kRoot);
  EXPECT_EQ(api_build_response(db, store, {}, req).body.find("purged"), std::string::npos);
  req.path = "/api/kept";
  const std::string body = api_build_response(db, store, {}, req).body;
  EXPECT_EQ(body.rfind("{\"cutoff\":" + std::to_string(around.cutoff) + ",\"moments\":[", 0), 0u)
      << body;
  EXPECT_NE(body.find("{\"at\":" + std::to_string(kept[1].second) + ",\"rules\":\"weekly\"}"),
            std::string::npos)
      << body;

  // The mount tells it as ls does, once, when the moment is looked up.
  if (std::string why = testing::fuse_unavailable(); !why.empty()) GTEST_SKIP() << why;
  testing::RunOptions opt;
  opt.home = home;
  opt.env = {{"TZ", kBerlinRules}};
  const std::string mnt = dir / "mnt";
  std::filesystem::create_directories(mnt);
  testing::MountProcess mount;
  mount.start(opt, mnt);
  struct stat st;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(::stat((mnt + "/at/" + std::to_string(between)).c_str(), &st), 0);
  EXPECT_EQ(mount.stop(), 0);
  EXPECT_EQ(mount.err(), "kestrold: mount: " + told.substr(std::string("kestrold: ").size()));
}

TEST_F(RetentionCli, KeepDaysAlonePurgesAsItAlwaysDidAndWhatItTookIsTold) {
  // Counts of zero set nothing: keep_days decides.
  make_home("[retention]\nkeep_days = 30\nkeep_daily = 0\nkeep_within = 0\n");
  const std::string index = home + "/data/index.sqlite";
  const int64_t cutoff = now_seconds() - 30 * kDay;
  const std::string aged = testing::sql(
      index, "SELECT COUNT(*) FROM versions v WHERE mtime<" + std::to_string(cutoff) +
                 " AND EXISTS (SELECT 1 FROM versions w WHERE w.path=v.path AND w.id>v.id);")[0][0];
  testing::RunResult r = k({"retention"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "kestrold: no keep_hourly, keep_daily, keep_weekly, keep_monthly, keep_yearly or "
            "keep_within is set: purge removes the versions older than keep_days (30) but each "
            "path's newest, and keeps no moment whole\n");
  EXPECT_NE(r.out.find(" remove=" + aged + "\n"), std::string::npos) << r.out;
  const std::string now_listed = k({"ls", kRoot}).out;
  r = k({"purge"});
  EXPECT_EQ(r.out, "purge=" + aged + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(k({"ls", kRoot}).out, now_listed);
  // A moment whose versions went is told; the present is whole.
  EXPECT_NE(k({"ls", kRoot, "60d"}).err.find("were purged: the tree may be incomplete"),
            std::string::npos);
  EXPECT_EQ(k({"ls", kRoot}).err, "");
}

TEST_F(RetentionCli, KeepDaysBesideAPolicyIsIgnoredAndSaidSo) {
  make_home("[retention]\nkeep_days = 5\nkeep_weekly = 2\n");
  const std::string note =
      "kestrold: keep_days is ignored: the keep_hourly, keep_daily, keep_weekly, keep_monthly, "
      "keep_yearly and keep_within settings of [retention] decide\n";
  testing::RunResult r = k({"retention"});
  EXPECT_EQ(r.err, note);
  std::vector<std::string> lines = testing::lines_of(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;  // two weeks, then the counts
  r = k({"purge"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, note);
  EXPECT_NE(r.out, "purge=0\n");
}

}  // namespace
}  // namespace kestrold
