// Command line: the command table, the run context every handler works in, the handlers with
// their output formats and exit statuses, and the one place where failures become messages.
// Standard output carries one record a line; every failure is one "kestrold: ..." line on
// standard error per distinct reason.
#include "cli/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <iterator>

#include "base/status.h"
#include "base/text.h"
#include "base/time.h"
#include "config/config.h"
#include "history/history.h"
#include "http/http.h"
#include "index/index.h"
#include "mount/mount.h"
#include "record/record.h"
#include "remote/remote.h"
#include "search/search.h"
#include "store/store.h"

namespace kestrold {
namespace {

constexpr const char* kUsage =
    "kestrold 0.1.0\nusage: serve|add <dir>|roots|remove <dir>|snapshot <p>|history <p>|show "
    "<digest>|stats|status|ingest <path>|gc|purge|diff a b|restore digest dst|sync|token";
// The label of the usage text's line of the commands beyond the first table.
constexpr const char* kMoreCommandsLabel = "also: ";

constexpr int kDone = 0;
constexpr int kPartial = Report::kPartial;
constexpr int kFailed = Report::kFailed;

// What every handler works on; the Store is released before the locator, and both before the Db.
struct RunContext {
  const Config& cfg;
  Db db;
  std::unique_ptr<ChunkLocator> locator;
  Store store;
  int argc;
  char** argv;
  RunContext(const Config& c, int ac, char** av)
      : cfg(c),
        db(c.index_path),
        locator(db_chunk_locator(db)),
        store(c.spool_dir),
        argc(ac),
        argv(av) {
    store.locate_with(locator.get());
  }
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

// A run that failed as a whole: its one line, and the status that says so.
int failed(const Status& s) {
  warn(s.message());
  return kFailed;
}

// One "kestrold: <word>: <reason>" line per distinct reason; the report's status.
int report_to_stderr(const std::string& word, const std::vector<std::string>& lines, int status) {
  for (const std::string& line : lines) warn(word + ": " + line);
  return status;
}

int cmd_stats(RunContext& c) {
  std::map<std::string, int64_t> stats;
  // A count that could not be taken (no tables on a full disk, a lock held too long) is a failed
  // run, not an empty report.
  if (Status s = db_counts(c.db, stats); !s.ok()) return failed(s);
  for (const auto& [name, count] : stats)
    std::printf("%s=%lld\n", name.c_str(), static_cast<long long>(count));
  return kDone;
}

int record(RunContext& c, const char* reason) {
  int64_t id = 0;
  std::string refused;
  Status s = ingest_path(c.db, c.store, c.cfg, c.arg(1), reason, id, refused);
  std::printf("id=%lld\n", static_cast<long long>(refused.empty() ? id : -1));
  if (!refused.empty()) {
    warn(c.arg(1) + ": " + refused);
    return kPartial;
  }
  return s.ok() ? kDone : failed(s);
}

int cmd_ingest(RunContext& c) { return record(c, "manual"); }
int cmd_snapshot(RunContext& c) { return record(c, "snapshot"); }

int cmd_gc(RunContext& c) {
  int64_t collected = 0;
  Status s = collect_blobs(c.db, c.store, collected);
  std::printf("gc=%lld\n", static_cast<long long>(collected));
  return s.ok() ? kDone : failed(s);
}

// A policy of [retention] makes keep_days void; a file that names both is told so.
void warn_keep_days_ignored(const Config& cfg) {
  if (cfg.retention.any() && cfg.keep_days_set)
    warn(
        "keep_days is ignored: the keep_hourly, keep_daily, keep_weekly, keep_monthly, "
        "keep_yearly and keep_within settings of [retention] decide");
}

int cmd_purge(RunContext& c) {
  warn_keep_days_ignored(c.cfg);
  int64_t removed = 0;
  Status s;
  if (c.cfg.retention.any()) {
    RetentionPlan done;
    s = purge_by_policy(c.db, c.cfg.retention, now_seconds(), done);
    removed = done.versions_removed;
  } else {
    s = purge_versions(c.db, c.cfg.keep_days, now_seconds(), removed);
  }
  std::printf("purge=%lld\n", static_cast<long long>(removed));
  return s.ok() ? kDone : failed(s);
}

int cmd_retention(RunContext& c) {
  warn_keep_days_ignored(c.cfg);
  RetentionPlan plan;
  const int64_t now = now_seconds();
  const bool policy = c.cfg.retention.any();
  Status s = policy ? plan_retention(c.db, c.cfg.retention, now, plan)
                    : plan_keep_days(c.db, c.cfg.keep_days, now, plan);
  if (!s.ok()) return failed(s);
  if (!policy)
    warn(
        "no keep_hourly, keep_daily, keep_weekly, keep_monthly, keep_yearly or keep_within is "
        "set: purge removes the versions older than keep_days (" +
        std::to_string(c.cfg.keep_days) + ") but each path's newest, and keeps no moment whole");
  for (const KeptMoment& m : plan.moments)
    std::printf("%s %s\n", local_time_text(m.at).c_str(), m.rules.c_str());
  std::printf("versions=%lld remove=%lld\n", static_cast<long long>(plan.versions_kept),
              static_cast<long long>(plan.versions_removed));
  return kDone;
}

// The verified bytes of a blob a command was given; false, having said why, when there are none.
bool read_named_blob(RunContext& c, const std::string& digest, std::string& out) {
  Status s = c.store.read(digest, out);
  if (s.ok()) return true;
  if (s.is_not_found())
    warn("no blob " + digest);
  else if (s.is_corrupt())
    warn("corrupt blob " + digest);
  else
    warn("cannot read blob " + digest + ": " + s.message());
  return false;
}

int cmd_diff(RunContext& c) {
  // Reading a missing blob as empty would show a typo as "everything was removed".
  std::string a, b;
  bool ok_a = read_named_blob(c, c.arg(1), a);
  bool ok_b = c.arg(2) == c.arg(1) ? ok_a : read_named_blob(c, c.arg(2), b);
  if (!ok_a || !ok_b) return kPartial;
  if (c.arg(2) == c.arg(1)) b = a;
  write_bytes(diff_unified(a, b));
  return kDone;
}

int cmd_restore(RunContext& c) {
  std::string err;
  if (restore_blob(c.store, c.arg(1), c.arg(2), err)) {
    std::printf("ok\n");
    return kDone;
  }
  std::printf("err=%s\n", one_line(err).c_str());
  return kPartial;
}

// Paths are recorded as typed. The other spelling of a path: its absolute form for a relative
// one, the form relative to the working directory for an absolute one below it; empty when there
// is none.
std::string other_spelling(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec || path.empty()) return {};
  auto plain = [](std::filesystem::path p) {
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
  };
  if (path[0] != '/') return plain(cwd / path);
  const std::string here = plain(cwd) + "/", p = plain(path);
  return p.rfind(here, 0) == 0 && p.size() > here.size() ? p.substr(here.size()) : std::string();
}

// For a path with nothing recorded under it: says so on stderr when its other spelling has
// something (has() tells), naming the spelling to use.
void suggest_spelling(const std::string& word, const std::string& path,
                      const std::function<bool(const std::string&)>& has) {
  const std::string other = other_spelling(path);
  if (!other.empty() && other != path && has(other))
    warn(word + ": nothing is recorded as " + path + "; paths are kept as typed, and it is " +
         "recorded as " + other + ": use that spelling");
}

int cmd_history(RunContext& c) {
  std::vector<VersionRow> versions;
  if (Status s = db_history(c.db, c.arg(1), versions); !s.ok()) return failed(s);
  if (versions.empty())
    suggest_spelling("history", c.arg(1), [&](const std::string& p) {
      std::vector<VersionRow> other;
      return db_history(c.db, p, other).ok() && !other.empty();
    });
  for (const VersionRow& v : versions)
    std::printf("%lld %s %lld %s\n", static_cast<long long>(v.id), v.digest.c_str(),
                static_cast<long long>(v.mtime), v.reason.c_str());
  return kDone;
}

// The blob streams to standard output, each chunk checked before it is written; a content whose
// whole digest does not match is told at the end, after its bytes.
int cmd_show(RunContext& c) {
  BlobReader reader;
  Status s = c.store.open(c.arg(1), reader, /*readahead=*/true);
  bool started = false;
  if (s.ok())
    s = reader.each([&](std::string_view piece) {
      started = true;
      if (std::fwrite(piece.data(), 1, piece.size(), stdout) != piece.size())
        return Status::IOError("cannot write standard output");
      return Status::Ok();
    });
  if (s.ok() || std::ferror(stdout)) return kDone;  // a failed write is told at the end
  if (s.is_not_found() && !started) return kDone;   // names no blob: nothing to show
  if (s.is_corrupt())
    warn("corrupt blob " + c.arg(1));
  else
    warn("cannot read blob " + c.arg(1) + ": " + s.message());
  return kPartial;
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
                   static_cast<long long>(files), static_cast<double>(bytes) / kMiB);
      std::fflush(stderr);
    };
  }

  SyncProgress sync_callback() {
    if (!on_) return {};
    return [this](int uploaded, int total, const std::string& digest, uint64_t sent,
                  uint64_t to_send) {
      if (!due()) return;
      std::fprintf(stderr, "\r\033[Ksyncing %.12s: %d/%d blobs uploaded, %.1f/%.1f MiB%s",
                   digest.c_str(), uploaded, total, static_cast<double>(sent) / kMiB,
                   static_cast<double>(to_send) / kMiB, pace(sent, to_send).c_str());
      std::fflush(stderr);
    };
  }

  // The line of a transfer of `what` (recovering, verifying remote): objects and bytes done of
  // the total, the rate and the time left.
  TransferProgress transfer_callback(const char* what, const char* done_word) {
    if (!on_) return {};
    return [this, what, done_word](const TransferCounts& t) {
      if (!due()) return;
      std::fprintf(stderr, "\r\033[K%s: %lld/%lld blobs %s, %.1f/%.1f MiB%s", what,
                   static_cast<long long>(t.done), static_cast<long long>(t.total), done_word,
                   static_cast<double>(t.bytes_done) / kMiB,
                   static_cast<double>(t.bytes_total) / kMiB,
                   pace(t.bytes_done, t.bytes_total).c_str());
      std::fflush(stderr);
    };
  }

 private:
  static constexpr double kMiB = 1 << 20;
  static constexpr auto kRedrawEvery = std::chrono::milliseconds(200);
  // A rate is told once the transfer has run this long.
  static constexpr double kRateAfterSeconds = 1.0;

  // True when the line is to be drawn now: the first time, then at most five times a second.
  bool due() {
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      start_ = now;
    }
    if (drawn_ && now - last_ < kRedrawEvery) return false;
    last_ = now;
    drawn_ = true;
    return true;
  }

  // ", 2.5 MiB/s, 1m20s left" from the bytes done since the first line; empty until a rate can
  // be told.
  std::string pace(uint64_t done, uint64_t total) const {
    const double seconds = std::chrono::duration<double>(last_ - start_).count();
    if (seconds < kRateAfterSeconds || done == 0) return "";
    const double rate = static_cast<double>(done) / seconds;
    const long long left =
        static_cast<long long>(static_cast<double>(total > done ? total - done : 0) / rate + 0.5);
    char buf[64];
    if (left >= 3600)
      std::snprintf(buf, sizeof buf, ", %.1f MiB/s, %lldh%02lldm left", rate / kMiB, left / 3600,
                    left % 3600 / 60);
    else if (left >= 60)
      std::snprintf(buf, sizeof buf, ", %.1f MiB/s, %lldm%02llds left", rate / kMiB, left / 60,
                    left % 60);
    else
      std::snprintf(buf, sizeof buf, ", %.1f MiB/s, %llds left", rate / kMiB, left);
    return buf;
  }

  bool on_;
  bool drawn_ = false, started_ = false;
  std::chrono::steady_clock::time_point start_, last_;
};

int cmd_add(RunContext& c) {
  std::string dir = c.arg(1);
  // Recorded as typed: a relative root means another directory to a run elsewhere.
  if (!dir.empty() && dir[0] != '/')
    warn("add: " + dir + " is relative: every run resolves it against its own working directory " +
         "(watch's unit runs in your home directory); its absolute form here is " +
         other_spelling(dir));
  AddLock adding(c.cfg);
  if (Status s = db_add_root(c.db, dir); !s.ok()) return failed(s);
  c.store.sweep_temporaries();
  std::vector<WalkOutcome> outcomes;
  Status s;
  {
    TerminalProgress progress;
    s = monitor_roots(c.db, c.store, c.cfg, {dir}, outcomes, progress.callback());
  }
  if (!s.ok()) return failed(s);
  std::printf("added %s\n", dir.c_str());
  int status = kDone;
  for (const WalkOutcome& o : outcomes) {
    if (!o.opened) warn(o.root + ": nothing recorded: " + o.why);
    // What the walk did not record is said, and makes the run a partial one.
    for (const std::string& line : o.skipped_lines) warn("add: " + line);
    if (o.skipped > 0) status = kPartial;
  }
  return status;
}

int cmd_sync(RunContext& c) {
  Report report;
  int uploaded, replaced = 0;
  {
    TerminalProgress progress;
    uploaded = uploader_sync(c.db, c.cfg, report, replaced, progress.sync_callback());
  }
  std::printf("sync=%d", uploaded);
  if (replaced > 0) std::printf(" replaced=%d", replaced);
  std::printf("\n");
  return report_to_stderr("sync", report.lines(), report.status());
}

int cmd_recover(RunContext& c) {
  Report report;
  RecoverOutcome out;
  int fetched;
  {
    TerminalProgress progress;
    fetched = recover_remote(c.db, c.cfg, report, out,
                             progress.transfer_callback("recovering", "fetched"));
  }
  // What watch records next, before the count.
  for (const std::string& root : out.roots) std::printf("root %s\n", quote_path(root).c_str());
  std::printf("recover=%d\n", fetched);
  return report_to_stderr("recover", report.lines(), report.status());
}

int cmd_verify(RunContext& c) {
  Report report;
  bool remote = c.argc > 2 && c.arg(1) == "remote";
  VerifyCounts v;
  if (remote) {
    TerminalProgress progress;
    v = verify_remote(c.db, c.cfg, report,
                      progress.transfer_callback("verifying the remote", "read"));
  } else {
    v = verify_local(c.db, c.cfg, report);
  }
  std::printf("verify=%lld corrupt=%lld missing=%lld", static_cast<long long>(v.checked),
              static_cast<long long>(v.corrupt), static_cast<long long>(v.missing));
  if (v.repairs) std::printf(" repaired=%lld", static_cast<long long>(v.repaired));
  std::printf("\n");
  return report_to_stderr(remote ? "verify remote" : "verify", report.lines(), report.status());
}

int cmd_roots(RunContext& c) {
  std::vector<RootRow> roots;
  if (Status s = db_roots(c.db, roots); !s.ok()) return failed(s);
  for (const RootRow& r : roots) std::printf("%s mode=%s\n", r.path.c_str(), r.mode.c_str());
  return kDone;
}

int cmd_remove(RunContext& c) {
  std::string dir = c.arg(1);
  if (Status s = db_remove_root(c.db, dir); !s.ok()) return failed(s);
  std::printf("removed %s\n", dir.c_str());
  return kDone;
}

int cmd_token(RunContext&) {
  std::printf("see config_dir credentials\n");
  return kDone;
}

// A time named on the command line; false, having said which forms are accepted, otherwise.
bool when_arg(const std::string& text, int64_t& when) {
  if (parse_when(text, now_seconds(), when)) return true;
  warn(text +
       ": not a time; use Unix seconds, YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS] (local time, or UTC "
       "with a final Z), a span back from now such as 30m, 12h or 7d, or now");
  return false;
}

// Once, after a tree of a moment that purges may have taken versions from: which, and the whole
// moments nearest to it.
void warn_if_purged(RunContext& c, int64_t when) {
  std::string warning;
  if (purged_moment_warning(c.db, when, warning).ok() && !warning.empty()) warn(warning);
}

// Whether the tree of a directory holds anything at `when`.
std::function<bool(const std::string&)> tree_holds(RunContext& c, int64_t when) {
  return [&c, when](const std::string& dir) {
    std::vector<RecordedFile> files;
    return tree_at(c.db, dir, when, files).ok() && !files.empty();
  };
}

int cmd_ls(RunContext& c) {
  int64_t when = now_seconds();
  if (c.argc > 3 && !when_arg(c.arg(2), when)) return kFailed;
  std::vector<RecordedFile> files;
  if (Status s = tree_at(c.db, c.arg(1), when, files); !s.ok()) return failed(s);
  if (files.empty()) suggest_spelling("ls", c.arg(1), tree_holds(c, when));
  for (const RecordedFile& f : files) {
    char mode[16];
    if (f.meta.known)
      std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(f.meta.mode));
    else
      std::snprintf(mode, sizeof mode, "-");
    std::printf("%s %lld %s %lld %s\n", f.digest.c_str(), static_cast<long long>(f.size), mode,
                static_cast<long long>(f.recorded), quote_path(f.path).c_str());
  }
  warn_if_purged(c, when);
  return kDone;
}

int cmd_pack(RunContext& c) {
  int64_t packed = 0;
  Status s = pack_loose(c.db, c.store, 0, packed);
  std::printf("pack=%lld\n", static_cast<long long>(packed));
  return s.ok() ? kDone : failed(s);
}

int cmd_checkout(RunContext& c) {
  int64_t when;
  if (!when_arg(c.arg(2), when)) return kFailed;
  int64_t written = 0;
  Report problems;
  if (Status s = checkout_tree(c.db, c.store, c.arg(1), when, c.arg(3), written, problems); !s.ok())
    return failed(s);
  if (written == 0 && problems.empty()) suggest_spelling("checkout", c.arg(1), tree_holds(c, when));
  std::printf("checkout=%lld\n", static_cast<long long>(written));
  warn_if_purged(c, when);
  return report_to_stderr("checkout", problems.lines_by_reason(), problems.status());
}

int cmd_scans(RunContext& c) {
  bool one = c.argc > 2;
  std::vector<ScanRow> scans;
  if (Status s = db_scans(c.db, one ? c.arg(1) : std::string(), one, scans); !s.ok())
    return failed(s);
  for (const ScanRow& s : scans) {
    std::string end = s.ended_ns ? std::to_string(s.ended_ns / kNanosPerSecond) : "-";
    std::printf("%lld %s %lld %s files=%lld bytes=%lld removed=%lld skipped=%lld %s%s\n",
                static_cast<long long>(s.id), quote_path(s.root).c_str(),
                static_cast<long long>(s.started_ns / kNanosPerSecond), end.c_str(),
                static_cast<long long>(s.files), static_cast<long long>(s.bytes),
                static_cast<long long>(s.removed), static_cast<long long>(s.skipped),
                s.finished ? "finished" : "unfinished", s.purged ? " purged" : "");
  }
  return kDone;
}

// The searches' status: 0 when something matched, 1 when nothing did, as grep(1) says.
int matched(bool any) { return any ? kDone : kPartial; }

// The optional directory a search is limited to: every path when it is not given.
std::string search_dir(const RunContext& c, int i) { return c.argc > i + 1 ? c.arg(i) : ""; }

int cmd_find(RunContext& c) {
  bool any = false;
  Status s = find_paths(c.db, c.arg(1), search_dir(c, 2), [&](const PathSpan& p) {
    any = true;
    std::printf("%lld %lld %s %s\n", static_cast<long long>(p.first),
                static_cast<long long>(p.last), p.present ? "present" : "removed",
                quote_path(p.path).c_str());
    return true;
  });
  return s.ok() ? matched(any) : failed(s);
}

int cmd_grep(RunContext& c) {
  bool any = false;
  Report unreadable;
  Status s = grep_history(
      c.db, c.store, c.arg(1), search_dir(c, 2),
      [&](const GrepHit& h) {
        any = true;
        std::printf("%c %lld %s %s\n", h.appears ? '+' : '-', static_cast<long long>(h.time),
                    h.digest.c_str(), quote_path(h.path).c_str());
        return true;
      },
      unreadable);
  if (!s.ok()) return failed(s);
  report_to_stderr("grep", unreadable.lines_by_reason(), unreadable.status());
  return unreadable.empty() ? matched(any) : kPartial;
}

int cmd_log(RunContext& c) {
  std::vector<LogLine> lines;
  if (Status s = file_log(c.db, c.arg(1), lines); !s.ok()) return failed(s);
  for (const LogLine& l : lines)
    std::printf("%lld %s %lld %s %s\n", static_cast<long long>(l.time), l.digest.c_str(),
                static_cast<long long>(l.size), l.change.c_str(), quote_path(l.path).c_str());
  if (lines.empty()) warn("log: nothing was ever recorded at " + c.arg(1));
  return matched(!lines.empty());
}

int cmd_mount(RunContext& c) {
  MountReport report;
  report.mounted = [](const std::string& at) {
    std::printf("mount %s\n", at.c_str());
    std::fflush(stdout);
  };
  report.warn = [](const std::string& what) { warn("mount: " + what); };
  Status s = mount_history(c.db, c.store, c.cfg, c.arg(1), report);
  return s.ok() ? kDone : failed(s.context("mount"));
}

int cmd_watch(RunContext& c) {
  WatchReport report;
  report.watching = [](std::size_t roots) {
    std::printf("watch %zu roots\n", roots);
    std::fflush(stdout);
  };
  report.warn = [](const std::string& what) { warn("watch: " + what); };
  Status s = watch_roots(c.db, c.store, c.cfg, report);
  return s.ok() ? kDone : failed(s);
}

// serve opens no run context: it keeps its own index and store for as long as it serves.
int serve(const Config& cfg) {
  Db db(cfg.index_path);
  ServeReport report;
  report.listening = [](const std::string& host, int32_t port) {
    std::printf("serve %s:%d\n", host.c_str(), port);
    std::fflush(stdout);
  };
  report.warn = [](const std::string& what) { warn("serve: " + what); };
  Status s = serve_http(cfg, report);
  if (s.ok()) return kDone;
  warn("serve: " + s.message());
  return kPartial;
}

// The first table: tested top to bottom; the first row whose word matches exactly and whose
// arguments are present runs. Without its arguments a word falls through to the usage text.
struct Command {
  const char* word;
  int args;  // positional arguments the command needs
  int (*run)(RunContext&);
};

const Command kCommands[] = {
    {"stats", 0, cmd_stats},   {"ingest", 1, cmd_ingest},     {"gc", 0, cmd_gc},
    {"purge", 0, cmd_purge},   {"diff", 2, cmd_diff},         {"restore", 2, cmd_restore},
    {"sync", 0, cmd_sync},     {"snapshot", 1, cmd_snapshot}, {"history", 1, cmd_history},
    {"show", 1, cmd_show},     {"add", 1, cmd_add},           {"roots", 0, cmd_roots},
    {"remove", 1, cmd_remove}, {"status", 0, cmd_stats},      {"token", 0, cmd_token},
};

// The commands beyond the first table: given fewer arguments than it needs, a command fails with
// status 2 and the usage text.
struct MoreCommand {
  const char* word;
  int args;
  const char* usage;
  int (*run)(RunContext&);
};

const MoreCommand kMoreCommands[] = {
    {"ls", 1, "ls <dir> [<when>]", cmd_ls},
    {"checkout", 3, "checkout <dir> <when> <dst>", cmd_checkout},
    {"scans", 0, "scans [<dir>]", cmd_scans},
    {"recover", 0, "recover", cmd_recover},
    {"verify", 0, "verify [remote]", cmd_verify},
    {"watch", 0, "watch", cmd_watch},
    {"find", 1, "find <pattern> [<dir>]", cmd_find},
    {"grep", 1, "grep <text> [<dir>]", cmd_grep},
    {"log", 1, "log <path>", cmd_log},
    {"mount", 1, "mount <mountpoint>", cmd_mount},
    {"retention", 0, "retention", cmd_retention},
    {"pack", 0, "pack", cmd_pack},
};

std::string usage_text() {
  std::string text = kUsage;
  text += "\n";
  text += kMoreCommandsLabel;
  for (std::size_t i = 0; i < std::size(kMoreCommands); ++i) {
    if (i) text += "|";
    text += kMoreCommands[i].usage;
  }
  return text;
}

// The command is found before the run context is made: the usage text needs neither the index
// nor the store, and opens them only to make an index that is missing.
// What the usage text leaves behind: the whole home tree, the index too when it is missing, as
// any run of the program does; an index that is there already is not opened for it.
void leave_the_home_whole(const Config& cfg, int argc, char** argv) {
  struct stat st;
  if (::stat(cfg.index_path.c_str(), &st) != 0) RunContext ctx(cfg, argc, argv);
}

int dispatch(int argc, char** argv) {
  Config cfg = load_config("");
  if (!cfg.notice.empty()) warn(cfg.notice);
  std::string word = argc >= 2 ? argv[1] : "--help";
  if (word == "serve") return serve(cfg);
  for (const Command& cmd : kCommands) {
    if (word != cmd.word || argc <= 1 + cmd.args) continue;
    RunContext ctx(cfg, argc, argv);
    return cmd.run(ctx);
  }
  for (const MoreCommand& cmd : kMoreCommands) {
    if (word != cmd.word) continue;
    if (argc > 1 + cmd.args) {
      RunContext ctx(cfg, argc, argv);
      return cmd.run(ctx);
    }
    leave_the_home_whole(cfg, argc, argv);
    std::printf("%s\n", usage_text().c_str());
    warn(std::string("usage: ") + cmd.usage);
    return kFailed;
  }
  leave_the_home_whole(cfg, argc, argv);
  std::printf("%s\n", usage_text().c_str());
  return kDone;
}

}  // namespace

std::vector<std::string> cli_command_words() {
  std::vector<std::string> words = {"serve"};
  for (const Command& cmd : kCommands) words.push_back(cmd.word);
  for (const MoreCommand& cmd : kMoreCommands) words.push_back(cmd.word);
  return words;
}

int cli_main(int argc, char** argv) {
  int status;
  try {
    status = dispatch(argc, argv);
  } catch (const std::exception& e) {
    // What no run can go on from: a configuration or index that cannot be used, no memory, no
    // descriptors.
    warn(e.what());
    return kFailed;
  } catch (...) {
    std::fflush(stdout);
    std::fprintf(stderr, "kestrold: unexpected error\n");
    return kFailed;
  }
  // Output that could not be written (a full disk, a closed pipe) is a failed run.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "kestrold: cannot write standard output\n");
    return kFailed;
  }
  return status;
}

}  // namespace kestrold
