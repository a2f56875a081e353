// The power-cut simulator's replayer: reads the shim's log, works out which calls a later barrier
// made durable, and rebuilds the states a cut could leave. The model of the disk is in
// power_cut.h.
#include "power_cut.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <unordered_map>

namespace kestrold::testing {
namespace {

// Model numbers for files created during the log start at 2^60, so they stay apart from the real
// st_ino values the constructor stores, as long as those are below 2^60.
constexpr uint64_t kFirstNewInode = uint64_t{1} << 60;

// For a regular file, inode is the key into Model::data. Directories and links carry 0 there, and
// target is filled for links alone.
struct Node {
  char kind = 'f';  // 'f' a regular file, 'd' a directory, 'l' a symbolic link
  uint64_t inode = 0;
  std::string target;
};

// One logged call. kind is the log's letter, or 'E' for the end of a command.
struct Op {
  char kind = 0;
  // The meaning depends on kind: for 'W' size is the byte count, for 'R' the new length. For 'N'
  // path is the old name and path2 the new one; for 'S' path is the link and path2 its target.
  uint64_t inode = 0;
  int64_t offset = 0, size = 0;
  std::string path, path2, bytes;
};

bool is_barrier(char kind) { return kind == 'X' || kind == 'F' || kind == 'G'; }
bool has_effect(char kind) { return !is_barrier(kind) && kind != 'E'; }

// Expects an absolute path: "/a/b" gives "/a", and "/a" gives "/" rather than an empty string.
std::string parent(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  return slash == 0 ? "/" : p.substr(0, slash);
}

}  // namespace

// Names and bytes are kept apart, so hard links share one data entry and bytes outlive the last
// name. The map of names must stay ordered: erase_tree and 'N' walk a range of it, and materialize
// needs a directory before its children.
struct PowerCutLog::Model {
  std::map<std::string, Node> names;
  std::unordered_map<uint64_t, std::string> data;

  bool is_dir(const std::string& p) const {
    auto it = names.find(p);
    return it != names.end() && it->second.kind == 'd';
  }
  void erase_tree(const std::string& p) {
    names.erase(p);
    // The slash keeps siblings out: erasing "/r/a" must not touch "/r/ab". The search starts at
    // "/r/a/" and not at "/r/a" because a name such as "/r/a-b" sorts between the two and would
    // end the walk early.
    const std::string below = p + "/";
    for (auto it = names.lower_bound(below); it != names.end() && it->first.starts_with(below);)
      it = names.erase(it);
  }
  // A call whose precondition no longer holds, because an earlier one was dropped from the subset,
  // changes no names and raises no error.
  void apply(const Op& op) {
    switch (op.kind) {
      case 'C':
      case 'L':
        if (is_dir(parent(op.path)) && !names.count(op.path)) {
          names[op.path] = {'f', op.inode, {}};
          // try_emplace leaves existing bytes alone, which 'L' relies on: a file made by 'T' and
          // then written gets its first name here with its content intact.
          data.try_emplace(op.inode);
        }
        break;
      case 'T':
        data.try_emplace(op.inode);
        break;
      case 'W': {
        // This makes an entry if the file's creation was dropped; without a name, those bytes
        // never reach a rebuilt state.
        std::string& d = data[op.inode];
        const std::size_t end = static_cast<std::size_t>(op.offset) + op.bytes.size();
        // A gap before the offset is filled with zeros: 4 bytes at offset 10 of an empty file give
        // 14 bytes, the first 10 zero.
        if (d.size() < end) d.resize(end);
        d.replace(static_cast<std::size_t>(op.offset), op.bytes.size(), op.bytes);
        break;
      }
      case 'R':
        data[op.inode].resize(static_cast<std::size_t>(op.size));
        break;
      case 'N': {
        auto from = names.find(op.path);
        if (from == names.end() || !is_dir(parent(op.path2)) || op.path == op.path2) break;
        // The moved entries are copied out first, since erasing would invalidate the iterators.
        // Children keep their tails: with "/r/a" renamed to "/r/b", "/r/a/x" becomes "/r/b/x".
        std::vector<std::pair<std::string, Node>> moved{{op.path2, from->second}};
        const std::string below = op.path + "/";
        for (auto it = names.lower_bound(below); it != names.end() && it->first.starts_with(below);
             ++it)
          moved.push_back({op.path2 + it->first.substr(op.path.size()), it->second});
        erase_tree(op.path);
        // Whatever stood at the target goes before the new entries are put in, so nothing of a
        // replaced directory shows through.
        erase_tree(op.path2);
        for (auto& [p, n] : moved) names[p] = n;
        break;
      }
      case 'U':
        if (!is_dir(op.path)) names.erase(op.path);
        break;
      case 'D':
        // The real rmdir found the directory empty, but the unlinks before it may have been
        // dropped from this subset, so leftover children go with it.
        if (is_dir(op.path)) erase_tree(op.path);
        break;
      case 'M':
        if (is_dir(parent(op.path)) && !names.count(op.path)) names[op.path] = {'d', 0, {}};
        break;
      case 'S':
        if (is_dir(parent(op.path)) && !names.count(op.path)) names[op.path] = {'l', 0, op.path2};
        break;
    }
  }
};

// original must begin with root. With root "/r" and top "/w/state", "/r/data/x" becomes
// "/w/state/data/x".
std::string CutState::at(const std::string& original) const {
  return top + original.substr(root.size());
}

// The path is made canonical because the shim compares it with what /proc/self/fd reports, where
// links are resolved. log_ is built from work_, so work_ must stay declared before it.
PowerCutLog::PowerCutLog(const std::string& root)
    : root_(std::filesystem::canonical(root).string()),
      log_(work_ / "calls.log"),
      before_(std::make_unique<Model>()) {
  // The iterator does not yield the root itself. Without this entry is_dir would refuse each new
  // name directly below it.
  before_->names[root_] = {'d', 0, {}};
  for (auto it = std::filesystem::recursive_directory_iterator(root_);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    const std::string p = it->path().string();
    struct stat st;
    // lstat does not follow links, so a symbolic link is recorded as a link and not as what it
    // points to.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      before_->names[p] = {'d', 0, {}};
    } else if (S_ISLNK(st.st_mode)) {
      before_->names[p] = {'l', 0, std::filesystem::read_symlink(p).string()};
    } else if (S_ISREG(st.st_mode)) {
      before_->names[p] = {'f', static_cast<uint64_t>(st.st_ino), {}};
      before_->data[static_cast<uint64_t>(st.st_ino)] = read_file(p);
    }
  }
  write_file(log_, "");
}

// Defined here because the unique_ptr needs the complete Model to delete it, and the header only
// declares that type.
PowerCutLog::~PowerCutLog() = default;

bool PowerCutLog::available() { return ::access(KESTROLD_CUT_SHIM, R_OK) == 0; }

RunOptions PowerCutLog::preload(RunOptions opt, const std::string& kill_after) const {
  opt.env["LD_PRELOAD"] = KESTROLD_CUT_SHIM;
  opt.env["KESTROLD_CUT_LOG"] = log_;
  opt.env["KESTROLD_CUT_ROOT"] = root_;
  if (!kill_after.empty()) opt.env["KESTROLD_CUT_KILL_AFTER"] = kill_after;
  // The shim comes before the sanitizer's runtime in the order of libraries, which is harmless
  // here: it defines no function the runtime needs first.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options from this process's environment are kept in front, joined by a colon: "a=1" becomes
  // "a=1:verify_asan_link_order=0". Unset or empty, the flag stands alone.
  opt.env["ASAN_OPTIONS"] =
      std::string(asan && *asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0";
  return opt;
}

RunResult PowerCutLog::run(const std::vector<std::string>& args, RunOptions opt,
                           const std::string& kill_after) {
  RunResult r = run_kestrold(args, preload(std::move(opt), kill_after));
  end_command();
  return r;
}

// No 'E' is logged here. The caller must call end_command() once the process has ended, or replay
// will not count the run in commands_done.
pid_t PowerCutLog::spawn(const std::vector<std::string>& args, RunOptions opt, int* out_fd) {
  return spawn_kestrold(args, preload(std::move(opt), ""), out_fd);
}

void PowerCutLog::end_command() {
  // Appending matters, as the shim's records are already in the file. The marker may directly
  // follow the raw bytes of a write, which parse_log steps over by their length.
  std::ofstream(log_, std::ios::app | std::ios::binary) << "E\n";
  ++commands_;
}

namespace {

// The log as calls, with each inode named by the file it was when the call was made: a number
// the kernel gives again after a file is gone names a new file from its creation on.
std::vector<Op> parse_log(const std::string& text) {
  std::vector<Op> ops;
  std::unordered_map<uint64_t, uint64_t> current;  // the kernel's number -> the model's
  uint64_t next_new = kFirstNewInode;
  // A number with no creation in the log belongs to a file from the starting state and is kept as
  // it is, matching the constructor's keys in Model::data.
  auto inode_of = [&](uint64_t real) {
    auto it = current.find(real);
    return it == current.end() ? real : it->second;
  };
  std::size_t at = 0;
  // Takes the text up to the next newline and leaves `at` just past it; a last line without a
  // newline yields the rest.
  auto line = [&] {
    const std::size_t nl = text.find('\n', at);
    std::string l = text.substr(at, nl - at);
    at = nl == std::string::npos ? text.size() : nl + 1;
    return l;
  };
  while (at < text.size()) {
    const std::string l = line();
    if (l.empty()) continue;
    Op op;
    op.kind = l[0];
    // The min matters for one-letter records such as "X": substr(2) on a string of length 1 would
    // throw, while substr(1) gives an empty one.
    std::istringstream in(l.substr(std::min<std::size_t>(2, l.size())));
    const std::string rest = l.size() > 2 ? l.substr(2) : "";
    uint64_t real = 0;
    switch (op.kind) {
      case 'C':
      case 'L': {
        in >> real;
        // Cuts at the first space only, so a path that has spaces in it stays whole.
        op.path = rest.substr(rest.find(' ') + 1);
        // A creation takes a fresh number, while 'L' names an inode that already has one. If the
        // kernel uses 42 for two files in turn, they become 2^60 and 2^60 + 1, and a late write to
        // the first cannot land in the second.
        if (op.kind == 'C') current[real] = next_new++;
        op.inode = inode_of(real);
        break;
      }
      case 'T':
        in >> real;
        current[real] = next_new++;
        op.inode = inode_of(real);
        break;
      case 'W':
        in >> real >> op.offset >> op.size;
        op.inode = inode_of(real);
        // The data may hold newlines, so it is taken by length. In "W 7 0 3\nab\nE\n" the header
        // ends with at = 8, the bytes are "ab\n", and at = 11 is where "E" starts.
        op.bytes = text.substr(at, static_cast<std::size_t>(op.size));
        at += static_cast<std::size_t>(op.size);
        break;
      case 'R':
        in >> real >> op.size;
        op.inode = inode_of(real);
        break;
      case 'F':
        in >> real;
        op.inode = inode_of(real);
        break;
      case 'N':
      case 'S':
        op.path = rest;
        // The second line of the record is indented by two spaces, which are cut off here.
        op.path2 = line().substr(2);
        break;
      case 'U':
      case 'D':
      case 'M':
      case 'G':
        op.path = rest;
        break;
      case 'X':
      case 'E':
        break;
      default:
        continue;
    }
    ops.push_back(std::move(op));
  }
  return ops;
}

// For each call, the first barrier after it that makes it durable, or ops.size() when none does.
std::vector<std::size_t> covered_at(const std::vector<Op>& ops) {
  const std::size_t never = ops.size();
  std::vector<std::size_t> cover(ops.size(), never);
  std::size_t next_sync_all = never;
  std::unordered_map<uint64_t, std::size_t> next_file_sync;
  std::unordered_map<std::string, std::size_t> next_dir_sync;
  auto file_sync = [&](uint64_t inode) {
    auto it = next_file_sync.find(inode);
    return std::min(next_sync_all, it == next_file_sync.end() ? never : it->second);
  };
  auto dir_sync = [&](const std::string& dir) {
    auto it = next_dir_sync.find(dir);
    return it == next_dir_sync.end() ? never : it->second;
  };
  // Walking backwards means that the maps hold, for each file and directory, the nearest barrier
  // after call i.
  for (std::size_t i = ops.size(); i-- > 0;) {
    const Op& op = ops[i];
    switch (op.kind) {
      case 'X':
        next_sync_all = i;
        cover[i] = i;
        break;
      case 'F':
        next_file_sync[op.inode] = i;
        cover[i] = i;
        break;
      case 'G':
        next_dir_sync[op.path] = i;
        cover[i] = i;
        break;
      case 'W':
      case 'R':
        // With a write to inode 7 at 0, 'X' at 1 and 'F' of 7 at 2, the write is covered at 1, the
        // earlier of the two. Syncing a file covers its data, not its name.
        cover[i] = file_sync(op.inode);
        break;
      case 'T':
      case 'E':
        // An unnamed file has no directory entry to lose, so it counts as durable at once and
        // replay never treats it as pending.
        cover[i] = i;
        break;
      case 'N':
        // Both directories must be synced, hence the max: syncs at 5 and 9 cover the rename at 9,
        // but an 'X' at 7 covers it at 7.
        cover[i] = std::min(next_sync_all,
                            std::max(dir_sync(parent(op.path)), dir_sync(parent(op.path2))));
        break;
      default:  // C L U M D S: one name in one directory
        cover[i] = std::min(next_sync_all, dir_sync(parent(op.path)));
        break;
    }
  }
  return cover;
}

// Clears top first, so nothing of the previous state remains. The root's own entry maps to top
// itself, and sorted names put it before what lies below it.
void materialize(const PowerCutLog::Model& m, const std::string& root, const std::string& top) {
  std::filesystem::remove_all(top);
  for (const auto& [path, node] : m.names) {
    if (path.ends_with("-shm")) continue;  // shared memory, never read back after a restart
    const std::string to = top + path.substr(root.size());
    if (node.kind == 'd') {
      std::filesystem::create_directory(to);
      ::chmod(to.c_str(), 0700);
    } else if (node.kind == 'l') {
      std::filesystem::create_symlink(node.target, to);
    } else {
      // Bytes are written once per name, so hard links come out as separate files with equal
      // content. An inode without data gives an empty file.
      auto d = m.data.find(node.inode);
      Fd fd(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (fd.ok() && d != m.data.end())
        (void)write_all(fd.get(), d->second.data(), d->second.size());
    }
  }
}

}  // namespace

// The whole log is parsed on each call, and the 'E' markers are counted too.
std::size_t PowerCutLog::calls() const { return parse_log(read_file(log_)).size(); }

// Plans first, then checks: it picks the cuts, lists what is pending at each, chooses the subsets,
// and only then rebuilds states from a copy of before_.
int PowerCutLog::replay(int budget, uint64_t seed, const CutCheck& check) const {
  const std::vector<Op> ops = parse_log(read_file(log_));
  const std::vector<std::size_t> cover = covered_at(ops);
  const std::size_t n = ops.size();
  // Where a cut is worth making: on either side of each barrier and each end of a command, and
  // after everything.
  std::vector<std::size_t> cuts;
  // A cut at k means that calls 0 to k - 1 were made, so a barrier at k has not happened yet and
  // one at k - 1 has.
  for (std::size_t k = 1; k < n; ++k)
    if (is_barrier(ops[k].kind) || is_barrier(ops[k - 1].kind) || ops[k - 1].kind == 'E')
      cuts.push_back(k);
  // A third of the budget is set aside for the cut after everything. With a budget of 90 that is
  // 30, leaving 60 for at most 20 other cuts of 3 states.
  const std::size_t end_share = static_cast<std::size_t>(budget) / 3;
  const std::size_t per_cut = 3;
  const std::size_t cut_count =
      std::min(cuts.size(), (static_cast<std::size_t>(budget) - end_share) / per_cut);
  std::vector<std::size_t> chosen;
  // Spreads the choice evenly: 20 out of 50 cuts takes indices 0, 2, 5, 7, 10 and so on. With
  // cut_count 0 the loop does not run, so nothing is divided by zero.
  for (std::size_t i = 0; i < cut_count; ++i) chosen.push_back(cuts[i * cuts.size() / cut_count]);
  chosen.push_back(n);

  std::mt19937_64 rng(seed);
  // The subsets of each cut, each a mask over what was pending there: nothing pending kept, all
  // of it, random ones; after everything, also each name change lost alone (a rename landing
  // after the others). Random subsets fill what the budget leaves.
  std::vector<std::vector<std::size_t>> pending_at(chosen.size());
  std::vector<std::vector<std::vector<char>>> subsets_at(chosen.size());
  std::size_t planned = 0;
  for (std::size_t c = 0; c < chosen.size(); ++c) {
    const std::size_t k = chosen[c];
    // A write at 3 covered by a sync at 5 is pending for cuts at 4 and 5, and settled from 6 on.
    for (std::size_t i = 0; i < k; ++i)
      if (has_effect(ops[i].kind) && cover[i] >= k) pending_at[c].push_back(i);
    const std::vector<std::size_t>& pending = pending_at[c];
    auto& subsets = subsets_at[c];
    subsets.push_back(std::vector<char>(pending.size(), 0));
    if (!pending.empty()) subsets.push_back(std::vector<char>(pending.size(), 1));
    if (k == n)
      for (std::size_t j = 0; j < pending.size() && subsets.size() < end_share; ++j) {
        if (ops[pending[j]].kind == 'W' || ops[pending[j]].kind == 'R') continue;
        std::vector<char> mask(pending.size(), 1);
        mask[j] = 0;
        subsets.push_back(std::move(mask));
      }
    planned += subsets.size();
  }
  std::vector<std::size_t> open;  // cuts where a random subset can differ from the others
  // With one pending call the two masks above already cover both outcomes.
  for (std::size_t c = 0; c < chosen.size(); ++c)
    if (pending_at[c].size() > 1) open.push_back(c);
  for (std::size_t r = 0; planned < static_cast<std::size_t>(budget) && !open.empty(); ++r) {
    // Takes the open cuts in turn, so the spare budget is shared out evenly.
    const std::size_t c = open[r % open.size()];
    std::vector<char> mask(pending_at[c].size());
    for (char& bit : mask) bit = static_cast<char>(rng() & 1);
    subsets_at[c].push_back(std::move(mask));
    ++planned;
  }

  // Faults are grouped by the exact text the check returns, so a text that varied from state to
  // state would be reported once for each variant.
  struct Fault {
    int count = 0;
    std::string first;
  };
  std::map<std::string, Fault> faults;
  int checked = 0;
  CutState state;
  state.root = root_;
  state.top = work_ / "state";
  for (std::size_t c = 0; c < chosen.size(); ++c) {
    const std::size_t k = chosen[c];
    const std::vector<std::size_t>& pending = pending_at[c];
    const auto& subsets = subsets_at[c];
    int done = 0;
    for (std::size_t i = 0; i < k; ++i) done += ops[i].kind == 'E';
    for (std::size_t s = 0; s < subsets.size(); ++s) {
      Model m = *before_;
      std::size_t p = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const bool is_pending = p < pending.size() && pending[p] == i;
        // p moves only on pending calls, which are in ascending order. With pending {2, 5} and
        // mask {0, 1}, call 2 is skipped and call 5 applied, as are the settled calls around them.
        if (is_pending ? subsets[s][p++] : has_effect(ops[i].kind)) m.apply(ops[i]);
      }
      materialize(m, root_, state.top);
      state.commands_done = done;
      state.after_everything = k == n;
      state.where = "cut after call " + std::to_string(k) + " of " + std::to_string(n) +
                    ", subset " + std::to_string(s) + " of " + std::to_string(pending.size()) +
                    " pending";
      ++checked;
      const std::string fault = check(state);
      if (fault.empty()) continue;
      Fault& f = faults[fault];
      if (f.count++ == 0) f.first = state.where;
      // KESTROLD_CUT_KEEP names a directory to keep the first bad state in, to look at.
      const char* keep = std::getenv("KESTROLD_CUT_KEEP");
      // Once written, the directory exists, so later bad states leave it alone. The test also
      // matters because materialize wipes its target first.
      if (keep && *keep && !std::filesystem::exists(keep)) {
        materialize(m, root_, keep);
        write_file(std::string(keep) + "/.where", state.where + ": " + fault + "\n");
      }
    }
  }
  int bad = 0;
  for (const auto& [what, f] : faults) {
    bad += f.count;
    ADD_FAILURE() << f.count << " of the states: " << what << " (first " << f.first << ")";
  }
  std::printf("power cut: %d states from %zu calls, %d bad\n", checked, n, bad);
  return checked;
}

std::string check_home_after_cut(const std::string& home) {
  const std::string index = home + "/data/index.sqlite";
  // A cut may come before the index was made; such a home has nothing to check and passes.
  if (!std::filesystem::exists(index)) return {};
  try {
    Db db(index);
    if (Status s = check_index(db); !s.ok()) return "the index fails its check: " + s.message();
    std::vector<std::string> digests;
    if (Status s = db_version_digests(db, digests); !s.ok())
      return "the versions cannot be read: " + s.message();
    Store store(home + "/data/spool");
    for (const std::string& d : digests) {
      std::string content;
      // The text returned below leaves out the digest, so replay counts damage to different blobs
      // as one fault.
      Status s = store.read(d, content);
      if (!s.ok())
        return std::string("a committed version's blob is ") +
               (s.is_not_found() ? "missing" : "damaged");
    }
    // What a cut leaves beside that is leftovers, never damage: verify stays green.
    Report report;
    verify_local(db, load_config(home), report);
    if (report.status() != 0)
      return "verify fails: " + (report.lines().empty() ? std::string() : report.lines()[0]);
  } catch (const std::exception& e) {
    // An exception becomes a fault text like the others, so one unreadable state does not stop the
    // replay of the rest.
    return std::string("the index cannot be used: ") + e.what();
  }
  return {};
}

}  // namespace kestrold::testing
