// The configuration: every setting and every location a run uses, its defaults, and
// config.toml under the home directory with its first-run template. config uses only base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrold {

// How purge thins a long history out: counts of periods whose ends stay whole (0: none), and a
// span back from now within which everything stays. Periods are those of the local calendar,
// weeks starting on Monday.
struct RetentionPolicy {
  int32_t hourly = 0, daily = 0, weekly = 0, monthly = 0, yearly = 0;
  int64_t within_seconds = 0;
  // Whether any of them is set: when none is, purge goes by keep_days alone.
  bool any() const {
    return hourly > 0 || daily > 0 || weekly > 0 || monthly > 0 || yearly > 0 || within_seconds > 0;
  }
};

// Read-only after load_config.
struct Config {
  std::string host = "127.0.0.1";
  int32_t port = 9922;
  // [server] names: the names, besides host and localhost, by which clients reach serve; a request
  // naming another Host is refused.
  std::vector<std::string> server_names;
  uint64_t max_file_bytes = 10485760;
  std::string home;
  std::string config_dir;
  std::string data_dir;
  std::string spool_dir;
  std::string index_path;
  std::string config_path;
  std::string remote_url;
  std::string remote_username;
  std::string remote_base_path = "/versioned/";
  // The region an object store's signatures name.
  std::string remote_region = "us-east-1";
  bool verify_tls = true;
  int32_t keep_days = 5;
  // Whether config.toml names keep_days, which a retention policy makes void.
  bool keep_days_set = false;
  RetentionPolicy retention;
  // Every `pattern` line of [ignore], in file order: a key that may repeat.
  std::vector<std::string> ignore_patterns;
  // watch: how often roots with directories it could not watch are walked again, and how often
  // every root is, for what inotify cannot see.
  int64_t rescan_seconds = 300;
  int64_t full_rescan_seconds = 3600;
  // Said once on standard error by the command layer when not empty: advice about the home (one
  // that the system may empty at boot, kept because it holds an index).
  std::string notice;
};

// Where the history lived when no home was named, in builds before the user's data directory:
// many systems empty it at boot.
constexpr const char* kEarlierDefaultHome = "/tmp/kestrold";

// The defaults, with every path empty; touches neither environment nor disk.
Config default_config();

// Settles the home (argument, else $KESTROLD_HOME even when empty, else $XDG_DATA_HOME/kestrold
// when XDG_DATA_HOME is an absolute path, else ~/.local/share/kestrold; but kEarlierDefaultHome,
// with a notice saying how to move it, while that default does not exist and the earlier one
// holds an index of the user's), creates the directory tree, writes the first-run config.toml or
// reads the existing one. This interface fails with the standard library's exceptions:
// std::invalid_argument / std::out_of_range for a bad setting (a number that does not read or fit,
// a host that is not a dotted-quad IPv4 address, a port outside 1 to 65535, a name of names that
// is not a host name, a negative max_file_bytes or count of periods to keep, a keep_within that is
// not a span), with the file, line and key in the message; std::filesystem::filesystem_error for
// a directory that cannot be created; std::runtime_error for a config file that exists but cannot
// be read (it is never overwritten) or a directory of the home that another user could write.
Config load_config(const std::string& home);

}  // namespace kestrold
