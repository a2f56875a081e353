// Command line: the command table, the run context every handler works in, the handlers with
// their output formats and exit statuses, and the one place where failures become messages.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <iterator>
#include <stdexcept>

#include "kestrold.h"

namespace kestrold {
namespace {

constexpr const char* kUsage =
    "kestrold 0.1.0\nusage: serve|add <dir>|roots|remove <dir>|snapshot <p>|history <p>|show "
    "<digest>|stats|status|ingest <path>|gc|purge|diff a b|restore digest dst|sync|token";

// What every handler works on; the Store is released before the Db.
struct RunContext {
  const Config& cfg;
  Db db;
  Store store;
  int argc;
  char** argv;
  RunContext(const Config& c, int ac, char** av)
      : cfg(c), db(c.index_path), store(c.spool_dir), argc(ac), argv(av) {}
  std::string arg(int i) const { return argv[i + 1]; }
};

void write_bytes(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }

// Control characters of a message (a line feed in a path, say) are escaped, so that every
// message stays one line.
std::string one_line(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else if (c == '\r')
      out += "\\r";
    else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void warn(const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "kestrold: %s\n", one_line(what).c_str());
}

// A command that met a failed statement of the index says so and fails as a whole.
int index_status(RunContext& c, int status) {
  if (c.db.failure().empty()) return status;
  warn("index: " + c.db.failure());
  return 2;
}

int cmd_stats(RunContext& c) {
  auto stats = collect_stats(c.db);
  // A count that could not be taken (no tables on a full disk, a lock held too long) is a failed
  // run, not an empty report.
  if (!stats.count("blobs") || !stats.count("versions"))
    throw std::runtime_error(std::string("cannot read the index: ") +
                             sqlite3_errmsg(c.db.handle()));
  for (const auto& [name, count] : stats)
    std::printf("%s=%lld\n", name.c_str(), static_cast<long long>(count));
  return 0;
}

int record(RunContext& c, const char* reason) {
  std::string why;
  c.db.clear_failure();
  int64_t id = ingest_file(c.db, c.store, c.cfg, c.arg(1), reason, &why);
  std::printf("id=%lld\n", static_cast<long long>(id));
  if (id == -1) {
    warn(c.arg(1) + ": " + why);
    return 1;
  }
  if (id < 1) {
    warn("cannot record " + c.arg(1) + ": " +
         (c.db.failure().empty() ? std::string("the index refused the row") : c.db.failure()));
    return 2;
  }
  return 0;
}

int cmd_ingest(RunContext& c) { return record(c, "manual"); }
int cmd_snapshot(RunContext& c) { return record(c, "snapshot"); }

int cmd_gc(RunContext& c) {
  c.db.clear_failure();
  std::printf("gc=%d\n", gc_blobs(c.db, c.store));
  return index_status(c, 0);
}

int cmd_purge(RunContext& c) {
  c.db.clear_failure();
  std::printf("purge=%d\n", purge_old(c.db, c.store, c.cfg.keep_days));
  return index_status(c, 0);
}

// The verified bytes of a blob a command was given; false, having said why, when there are none.
bool read_named_blob(RunContext& c, const std::string& digest, std::string& out) {
  std::string err;
  switch (c.store.read(digest, out, err)) {
    case BlobStatus::kOk:
      return true;
    case BlobStatus::kMissing:
      warn("no blob " + digest);
      return false;
    case BlobStatus::kCorrupt:
      warn("corrupt blob " + digest);
      return false;
    case BlobStatus::kUnreadable:
      warn("cannot read blob " + digest + ": " + err);
      return false;
  }
  return false;
}

int cmd_diff(RunContext& c) {
  // Reading a missing blob as empty would show a typo as "everything was removed".
  std::string a, b;
  bool ok_a = read_named_blob(c, c.arg(1), a);
  bool ok_b = c.arg(2) == c.arg(1) ? ok_a : read_named_blob(c, c.arg(2), b);
  if (!ok_a || !ok_b) return 1;
  if (c.arg(2) == c.arg(1)) b = a;
  write_bytes(diff_unified(a, b));
  return 0;
}

int cmd_restore(RunContext& c) {
  std::string err;
  if (restore_blob(c.store, c.arg(1), c.arg(2), err)) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("err=%s\n", one_line(err).c_str());
  return 1;
}

int cmd_history(RunContext& c) {
  for (const VersionRow& v : db_history(c.db, c.arg(1)))
    std::printf("%lld %s %lld %s\n", static_cast<long long>(v.id), v.digest.c_str(),
                static_cast<long long>(v.mtime), v.reason.c_str());
  return 0;
}

int cmd_show(RunContext& c) {
  std::string content, err;
  switch (c.store.read(c.arg(1), content, err)) {
    case BlobStatus::kOk:
      write_bytes(content);
      return 0;
    case BlobStatus::kMissing:
      return 0;  // names no blob: nothing to show
    case BlobStatus::kCorrupt:
      warn("corrupt blob " + c.arg(1));
      return 1;
    case BlobStatus::kUnreadable:
      warn("cannot read blob " + c.arg(1) + ": " + err);
      return 1;
  }
  return 1;
}

// A progress line on standard error, redrawn in place a few times a second, only when standard
// error is a terminal: scripts see nothing of it.
class TerminalProgress {
 public:
  TerminalProgress() : on_(::isatty(STDERR_FILENO) == 1) {}
  ~TerminalProgress() {
    if (drawn_) std::fprintf(stderr, "\r\033[K");
  }
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;

  WalkProgress callback() {
    if (!on_) return {};
    return [this](const std::string& root, int64_t files, uint64_t bytes) {
      if (!due()) return;
      std::fprintf(stderr, "\r\033[Krecording %s: %lld files, %.1f MiB", root.c_str(),
                   static_cast<long long>(files), static_cast<double>(bytes) / (1 << 20));
      std::fflush(stderr);
    };
  }

  SyncProgress sync_callback() {
    if (!on_) return {};
    return [this](int uploaded, int total, const std::string& digest, uint64_t sent,
                  uint64_t to_send) {
      if (!due()) return;
      std::fprintf(stderr, "\r\033[Ksyncing %.12s: %d/%d blobs uploaded, %.1f/%.1f MiB",
                   digest.c_str(), uploaded, total, static_cast<double>(sent) / (1 << 20),
                   static_cast<double>(to_send) / (1 << 20));
      std::fflush(stderr);
    };
  }

 private:
  // True when the line is to be drawn now: the first time, then at most five times a second.
  bool due() {
    auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < std::chrono::milliseconds(200)) return false;
    last_ = now;
    drawn_ = true;
    return true;
  }

  bool on_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

int cmd_add(RunContext& c) {
  std::string dir = c.arg(1);
  AddLock adding(c.cfg);
  db_add_root(c.db, dir);
  c.store.sweep_temporaries();
  std::vector<WalkOutcome> outcomes;
  {
    TerminalProgress progress;
    outcomes = monitor_roots(c.db, c.store, c.cfg, {dir}, progress.callback());
  }
  std::printf("added %s\n", dir.c_str());
  for (const WalkOutcome& o : outcomes)
    if (!o.opened) warn(o.root + ": nothing recorded: " + o.why);
  return 0;
}

int cmd_sync(RunContext& c) {
  std::vector<std::string> reasons;
  int uploaded, status = 0;
  {
    TerminalProgress progress;
    uploaded = uploader_sync(c.db, c.cfg, &reasons, progress.sync_callback(), &status);
  }
  std::printf("sync=%d\n", uploaded);
  for (const std::string& reason : reasons) warn("sync: " + reason);
  return status;
}

// One "kestrold: <word>: <reason>" line per distinct reason; the report's status.
int report_to_stderr(const char* word, const RemoteReport& report) {
  for (const std::string& reason : report.reasons)
    std::fprintf(stderr, "kestrold: %s: %s\n", word, reason.c_str());
  return report.status;
}

int cmd_recover(RunContext& c) {
  RemoteReport report;
  std::printf("recover=%d\n", recover_remote(c.db, c.cfg, report));
  return report_to_stderr("recover", report);
}

int cmd_verify(RunContext& c) {
  RemoteReport report;
  bool remote = c.argc > 2 && c.arg(1) == "remote";
  VerifyCounts v = remote ? verify_remote(c.db, c.cfg, report) : verify_local(c.db, c.cfg, report);
  std::printf("verify=%lld corrupt=%lld missing=%lld", static_cast<long long>(v.checked),
              static_cast<long long>(v.corrupt), static_cast<long long>(v.missing));
  if (v.repairs) std::printf(" repaired=%lld", static_cast<long long>(v.repaired));
  std::printf("\n");
  return report_to_stderr(remote ? "verify remote" : "verify", report);
}

int cmd_roots(RunContext& c) {
  for (const RootRow& r : db_roots(c.db))
    std::printf("%s mode=%s\n", r.path.c_str(), r.mode.c_str());
  return 0;
}

int cmd_remove(RunContext& c) {
  std::string dir = c.arg(1);
  db_remove_root(c.db, dir);
  std::printf("removed %s\n", dir.c_str());
  return 0;
}

int cmd_token(RunContext&) {
  std::printf("see config_dir credentials\n");
  return 0;
}

struct Command {
  const char* word;
  int args;  // positional arguments the command needs
  int (*run)(RunContext&);
};

// Tested top to bottom; the first row whose word matches exactly and whose arguments are present
// runs. serve is handled before the table because it opens no run context.
// A time named on the command line, or a failed run that shows the accepted forms.
int64_t when_arg(const std::string& text) {
  int64_t when;
  if (!parse_when(text, static_cast<int64_t>(std::time(nullptr)), when))
    throw std::invalid_argument(text +
                                ": not a time; use Unix seconds, YYYY-MM-DD, "
                                "YYYY-MM-DDTHH:MM[:SS] (local time, or UTC with a final Z), or a "
                                "span back from now such as 30m, 12h or 7d");
  return when;
}

int cmd_ls(RunContext& c) {
  int64_t when = c.argc > 3 ? when_arg(c.arg(2)) : static_cast<int64_t>(std::time(nullptr));
  for (const RecordedFile& f : tree_at(c.db, c.arg(1), when)) {
    char mode[16];
    if (f.meta.known)
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(f.meta.mode));
    else
      std::snprintf(mode, sizeof mode, "-");
    std::printf("%s %lld %s %lld %s\n", f.digest.c_str(), static_cast<long long>(f.size), mode,
                static_cast<long long>(f.recorded), quote_path(f.path).c_str());
  }
  return 0;
}

int cmd_checkout(RunContext& c) {
  int64_t when = when_arg(c.arg(2));
  CheckoutResult r = checkout_tree(c.db, c.store, c.arg(1), when, c.arg(3));
  std::printf("checkout=%lld\n", static_cast<long long>(r.written));
  for (const std::string& p : r.problems) warn("checkout: " + p);
  return r.problems.empty() ? 0 : 1;
}

int cmd_scans(RunContext& c) {
  bool one = c.argc > 2;
  for (const ScanRow& s : db_scans(c.db, one ? c.arg(1) : std::string(), one)) {
    std::string end = s.ended_ns ? std::to_string(s.ended_ns / 1'000'000'000) : "-";
    std::printf("%lld %s %lld %s files=%lld bytes=%lld removed=%lld %s\n",
                static_cast<long long>(s.id), quote_path(s.root).c_str(),
                static_cast<long long>(s.started_ns / 1'000'000'000), end.c_str(),
                static_cast<long long>(s.files), static_cast<long long>(s.bytes),
                static_cast<long long>(s.removed), s.finished ? "finished" : "unfinished");
  }
  return 0;
}

int cmd_watch(RunContext& c) {
  WatchReport report;
  report.watching = [](std::size_t roots) {
    std::printf("watch %zu roots\n", roots);
    std::fflush(stdout);
  };
  report.warn = [](const std::string& what) { warn("watch: " + what); };
  return watch_roots(c.db, c.store, c.cfg, report);
}

// Commands beyond the first table: a command given fewer arguments than it needs fails with
// status 2 and the usage text.
struct NewCommand {
  const char* word;
  int args;
  const char* usage;
  int (*run)(RunContext&);
};

const NewCommand kNewCommands[] = {
    {"ls", 1, "ls <dir> [<when>]", cmd_ls},
    {"checkout", 3, "checkout <dir> <when> <dst>", cmd_checkout},
    {"scans", 0, "scans [<dir>]", cmd_scans},
    {"recover", 0, "recover", cmd_recover},
    {"verify", 0, "verify [remote]", cmd_verify},
    {"watch", 0, "watch", cmd_watch},
};

std::string usage_text() {
  std::string text = kUsage;
  text += "\nnew: ";
  for (std::size_t i = 0; i < std::size(kNewCommands); ++i) {
    if (i) text += "|";
    text += kNewCommands[i].usage;
  }
  return text;
}

const Command kCommands[] = {
    {"stats", 0, cmd_stats},   {"ingest", 1, cmd_ingest},     {"gc", 0, cmd_gc},
    {"purge", 0, cmd_purge},   {"diff", 2, cmd_diff},         {"restore", 2, cmd_restore},
    {"sync", 0, cmd_sync},     {"snapshot", 1, cmd_snapshot}, {"history", 1, cmd_history},
    {"show", 1, cmd_show},     {"add", 1, cmd_add},           {"roots", 0, cmd_roots},
    {"remove", 1, cmd_remove}, {"status", 0, cmd_stats},      {"token", 0, cmd_token},
};

int dispatch(int argc, char** argv) {
  Config cfg = load_config("");
  std::string word = argc >= 2 ? argv[1] : "--help";
  if (word == "serve") {
    Db db(cfg.index_path);
    return api_main(cfg);
  }
  RunContext ctx(cfg, argc, argv);
  for (const Command& cmd : kCommands)
    if (word == cmd.word && argc > 1 + cmd.args) return cmd.run(ctx);
  for (const NewCommand& cmd : kNewCommands) {
    if (word != cmd.word) continue;
    if (argc > 1 + cmd.args) return cmd.run(ctx);
    std::printf("%s\n", usage_text().c_str());
    warn(std::string("usage: ") + cmd.usage);
    return 2;
  }
  std::printf("%s\n", usage_text().c_str());
  return 0;
}

}  // namespace

std::vector<std::string> cli_command_words() {
  std::vector<std::string> words = {"serve"};
  for (const Command& cmd : kCommands) words.push_back(cmd.word);
  for (const NewCommand& cmd : kNewCommands) words.push_back(cmd.word);
  return words;
}

int cli_main(int argc, char** argv) {
  int status;
  try {
    status = dispatch(argc, argv);
  } catch (const std::exception& e) {
    warn(e.what());
    return 2;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "kestrold: unexpected error\n");
    return 2;
  }
  // Output that could not be written (a full disk, a closed pipe) is a failed run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kestrold: cannot write standard output\n");
    return 2;
  }
  return status;
}

}  // namespace kestrold
