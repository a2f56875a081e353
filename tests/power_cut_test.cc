// Power cuts at every point of each command's writes: every state the simulator builds
// (tests/power_cut.h) must hold an index that passes its check, the blob of every committed
// version, and everything a command had reported by then.
#include "power_cut.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include "test_util.h"

namespace kestrold::testing {
namespace {

// States checked for each case: a few hundred, so that the suite stays within its time.
constexpr int kStatesPerCase = 240;

struct Paths {
  std::string top, home, tree;
};

// What the logged runs printed, in order.
using Printed = std::vector<RunResult>;

struct CutCase {
  const char* name;
  // Before the log starts: the tree, and whatever the home holds already.
  std::function<void(const Paths&)> prepare;
  // The logged runs.
  std::function<void(PowerCutLog&, const Paths&, Printed&)> runs;
  // What the runs done by the cut reported, looked for in its state; empty when it is there.
  std::function<std::string(const CutState&, const Paths&, const Printed&)> reported;
};

RunOptions home_of(const Paths& p) {
  RunOptions o;
  o.home = p.home;
  return o;
}

// Writes the tree every case records: a few directories of small files.
void make_tree(const Paths& p, int files) {
  for (int i = 0; i < files; ++i)
    write_file(p.tree + "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt",
               "content of file " + std::to_string(i) + "\n");
}

std::string index_in(const CutState& s, const Paths& p) {
  return s.at(p.home) + "/data/index.sqlite";
}

// Every regular file below the tree as it is now has its newest version with its content.
std::string tree_recorded(const CutState& s, const Paths& p) {
  const std::string index = index_in(s, p);
  if (!std::filesystem::exists(index)) return "the index of a reported add is gone";
  for (const auto& [rel, f] : files_below(p.tree)) {
    auto rows = sql(index, "SELECT digest FROM versions WHERE path='" + p.tree + "/" + rel +
                               "' ORDER BY id DESC LIMIT 1;");
    if (rows.empty()) return "a file a finished add recorded has no version";
    std::string content;
    Store store(s.at(p.home) + "/data/spool");
    if (!store.read(rows[0][0], content).ok() || content != f.content)
      return "a file a finished add recorded lost its content";
  }
  return {};
}

std::string id_recorded(const CutState& s, const Paths& p, const RunResult& r) {
  const std::string id = r.out.substr(3, r.out.find('\n') - 3);
  const std::string index = index_in(s, p);
  if (!std::filesystem::exists(index) ||
      sql(index, "SELECT 1 FROM versions WHERE id=" + id + ";").empty())
    return "the version of a printed id is gone";
  return {};
}

// restore of a recorded content to dst below the tree (over a file, or into directories it
// makes); fault is what a state without the restored bytes there shows.
CutCase restore_case(const char* name, const char* dst, const char* fault) {
  return {name,
          [](const Paths& p) {
            make_tree(p, 2);
            run(p.home, {"ingest", p.tree + "/d0/f0.txt"});
          },
          [dst](PowerCutLog& log, const Paths& p, Printed& out) {
            const std::string digest =
                sql(p.home + "/data/index.sqlite", "SELECT digest FROM versions;")[0][0];
            out.push_back(log.run({"restore", digest, p.tree + dst}, home_of(p)));
            ASSERT_EQ(out.back().out, "ok\n");
          },
          [dst, fault](const CutState& s, const Paths& p, const Printed&) -> std::string {
            if (s.commands_done < 1) return "";
            return read_file(s.at(p.tree + dst)) == read_file(p.tree + "/d0/f0.txt") ? "" : fault;
          }};
}

const CutCase kCases[] = {
    {"IngestIntoAFreshHome", [](const Paths& p) { make_tree(p, 1); },
     [](PowerCutLog& log, const Paths& p, Printed& out) {
       out.push_back(log.run({"ingest", p.tree + "/d0/f0.txt"}, home_of(p)));
     },
     [](const CutState& s, const Paths& p, const Printed& out) {
       return s.commands_done < 1 ? "" : id_recorded(s, p, out[0]);
     }},
    {"IngestAfterAnIngestKilledBetweenRenameAndSync",
     [](const Paths& p) {
       make_tree(p, 1);
       run(p.home, {"stats"});  // the home exists: the cut is about the blob alone
     },
     [](PowerCutLog& log, const Paths& p, Printed& out) {
       out.push_back(log.run({"ingest", p.tree + "/d0/f0.txt"}, home_of(p), "/data/spool/:1"));
       ASSERT_EQ(out.back().status, 128 + SIGKILL);
       out.push_back(log.run({"ingest", p.tree + "/d0/f0.txt"}, home_of(p)));
     },
     [](const CutState& s, const Paths& p, const Printed& out) {
       return s.commands_done < 2 ? "" : id_recorded(s, p, out[1]);
     }},
    {"FirstAdd", [](const Paths& p) { make_tree(p, 12); },
     [](PowerCutLog& log, const Paths& p, Printed& out) {
       out.push_back(log.run({"add", p.tree}, home_of(p)));
     },
     [](const CutState& s, const Paths& p, const Printed&) {
       return s.commands_done < 1 ? "" : tree_recorded(s, p);
     }},
    {"ReWalkAfterChanges",
     [](const Paths& p) {
       make_tree(p, 12);
       run(p.home, {"add", p.tree});
       write_file(p.tree + "/d0/f0.txt", "changed\n");
       write_file(p.tree + "/d1/new.txt", "new\n");
       std::filesystem::remove(p.tree + "/d2/f2.txt");
     },
     [](PowerCutLog& log, const Paths& p, Printed& out) {
       out.push_back(log.run({"add", p.tree}, home_of(p)));
     },
     [](const CutState& s, const Paths& p, const Printed&) {
       return s.commands_done < 1 ? "" : tree_recorded(s, p);
     }},
    {"AddAfterAnAddKilledBetweenRenamesAndSync",
     [](const Paths& p) {
       make_tree(p, 4);
       run(p.home, {"stats"});
     },
     [](PowerCutLog& log, const Paths& p, Printed& out) {
       out.push_back(log.run({"add", p.tree}, home_of(p), "/data/spool/:4"));
       ASSERT_EQ(out.back().status, 128 + SIGKILL);
       out.push_back(log.run({"add", p.tree}, home_of(p)));
     },
     [](const CutState& s, const Paths& p, const Printed&) {
       return s.commands_done < 2 ? "" : tree_recorded(s, p);
     }},
    restore_case("RestoreIntoNewDirectories", "/new/deeper/f.txt",
                 "a file restore reported ok is missing or wrong"),
    restore_case("RestoreOverAFile", "/d1/f1.txt",
                 "a file restore reported ok still holds its old content"),
    {"GcAfterPurge",
     [](const Paths& p) {
       make_tree(p, 6);
       run(p.home, {"add", p.tree});
       for (int i = 0; i < 3; ++i) write_file(p.tree + "/d0/f0.txt", "again " + std::to_string(i));
       run(p.home, {"add", p.tree});
       sql(p.home + "/data/index.sqlite", "UPDATE versions SET mtime=mtime-864000;");
     },
     [](PowerCutLog& log, const Paths& p, Printed& out) {
       out.push_back(log.run({"purge"}, home_of(p)));
       out.push_back(log.run({"gc"}, home_of(p)));
     },
     [](const CutState&, const Paths&, const Printed&) { return std::string(); }},
    {"Checkout",
     [](const Paths& p) {
       make_tree(p, 8);
       std::filesystem::create_symlink("f0.txt", p.tree + "/d0/link");
       run(p.home, {"add", p.tree});
     },
     [](PowerCutLog& log, const Paths& p, Printed& out) {
       const std::string later = std::to_string(std::time(nullptr) + 3600);
       out.push_back(log.run({"checkout", p.tree, later, p.top + "/out"}, home_of(p)));
     },
     [](const CutState& s, const Paths& p, const Printed&) -> std::string {
       if (s.commands_done < 1) return "";
       for (const auto& [rel, f] : files_below(p.tree)) {
         const std::string at = s.at(p.top + "/out/" + rel);
         std::error_code ec;
         const std::string got =
             f.regular ? read_file(at) : std::filesystem::read_symlink(at, ec).string();
         if (got != f.content) return "a file or link checkout wrote is missing or wrong";
       }
       return "";
     }},
    {"WatchRecordsAChange",
     [](const Paths& p) {
       make_tree(p, 4);
       run(p.home, {"add", p.tree});
     },
     [](PowerCutLog& log, const Paths& p, Printed&) {
       int out_fd = -1;
       pid_t pid = log.spawn({"watch"}, home_of(p), &out_fd);
       ASSERT_EQ(read_line(out_fd, std::chrono::seconds(60)), "watch 1 roots\n");
       write_file(p.tree + "/d0/written.txt", "written while watched\n");
       const std::string index = p.home + "/data/index.sqlite";
       for (int i = 0; i < 600 && sql(index,
                                      "SELECT 1 FROM versions WHERE path LIKE "
                                      "'%written.txt';")
                                      .empty();
            ++i)
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
       ::kill(pid, SIGTERM);
       EXPECT_EQ(wait_exit_status(pid), 0);
       ::close(out_fd);
       log.end_command();
     },
     [](const CutState&, const Paths&, const Printed&) { return std::string(); }},
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class PowerCut : public ::testing::TestWithParam<CutCase> {};

TEST_P(PowerCut, EveryStateHoldsWhatWasCommittedAndReported) {
  if (!PowerCutLog::available()) GTEST_SKIP() << "the write log's library was not built";
  const CutCase& c = GetParam();
  TempDir dir;
  Paths p{std::filesystem::canonical(dir.path()).string(), "", ""};
  p.home = p.top + "/home";
  p.tree = p.top + "/tree";
  std::filesystem::create_directories(p.tree);
  ASSERT_NO_FATAL_FAILURE(c.prepare(p));
  PowerCutLog log(p.top);
  Printed printed;
  ASSERT_NO_FATAL_FAILURE(c.runs(log, p, printed));
  for (const RunResult& r : printed) {
    if (r.status == 128 + SIGKILL) continue;  // killed on purpose
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const int states = log.replay(kStatesPerCase, 27, [&](const CutState& s) {
    std::string fault = check_home_after_cut(s.at(p.home));
    if (fault.empty()) fault = c.reported(s, p, printed);
    return fault;
  });
  EXPECT_GT(states, 1);
}

INSTANTIATE_TEST_SUITE_P(Commands, PowerCut, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<CutCase>& i) { return i.param.name; });

}  // namespace
}  // namespace kestrold::testing
