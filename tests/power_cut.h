// The power-cut simulator of the tests: runs of the built binary with tests/power_cut_shim.c
// preloaded, which logs every write, rename, link, unlink, mkdir and sync below one directory in
// the order they took effect, and a replayer that builds from that log the states a power cut
// could leave and hands each one to a check.
//
// The disk it models keeps nothing it was not told to keep, and keeps it in any order (ext4
// without a journal): a write is durable once its file is synced (fsync, fdatasync) or its file
// system is (syncfs, sync); a name made, changed or removed in a directory is durable once that
// directory is synced (both directories, for a rename between two) or its file system is. A power
// cut after the k-th logged call leaves everything a sync before it covered, and any subset of
// the rest, applied in the order the calls were made; a call that can no longer apply (a file in
// a directory that was not kept) leaves nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_util.h"

namespace kestrold::testing {

// One state a power cut could leave, rebuilt under a directory of its own.
struct CutState {
  std::string top;  // where the recorded directory's state was rebuilt
  // The rebuilt place of a path below the recorded directory.
  std::string at(const std::string& original) const;
  std::string root;       // the recorded directory
  int commands_done = 0;  // runs that had ended (and so printed what they printed) before the cut
  bool after_everything = false;  // the cut came after the last logged call
  std::string where;              // the cut and the subset, to tell in a failure
};

// What a check found wrong in one state; empty when nothing.
using CutCheck = std::function<std::string(const CutState& state)>;

// The runs of one scenario below `root`, logged from the state root holds when this is made.
class PowerCutLog {
 public:
  explicit PowerCutLog(const std::string& root);
  ~PowerCutLog();
  PowerCutLog(const PowerCutLog&) = delete;
  PowerCutLog& operator=(const PowerCutLog&) = delete;

  // Whether the shim was built, so that the runs can be logged.
  static bool available();

  // Runs kestrold with the shim preloaded; kill_after ("<text>:<n>") has it killed right after
  // the n-th rename whose target contains text. Each run counts as one command once it ends.
  RunResult run(const std::vector<std::string>& args, RunOptions opt,
                const std::string& kill_after = "");
  // Starts kestrold with the shim preloaded (for watch); end_command() says when it ended.
  pid_t spawn(const std::vector<std::string>& args, RunOptions opt, int* out_fd);
  void end_command();

  // Builds up to `budget` states (seeded, so that a failure replays), checks each, and returns
  // how many were checked; every distinct fault is added as a test failure with how often it
  // was met and where first.
  int replay(int budget, uint64_t seed, const CutCheck& check) const;

  // The calls logged so far, and the barriers among them.
  std::size_t calls() const;

  struct Model;  // what a directory holds: names, and the bytes of files

 private:
  RunOptions preload(RunOptions opt, const std::string& kill_after) const;
  std::string root_;
  TempDir work_;  // the log and the states, outside root
  std::string log_;
  std::unique_ptr<Model> before_;  // the state before the first run
  int commands_ = 0;
};

// The checks every state of a home must pass: its index opens and passes SQLite's integrity
// check, every blob a committed version names is in the store with its digest, and verify finds
// nothing wrong (what a cut leaves beside is leftovers). Empty when they hold; what failed
// otherwise.
std::string check_home_after_cut(const std::string& home);

}  // namespace kestrold::testing
