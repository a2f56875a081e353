// The configuration: every setting and every location a run uses, its defaults, and
// config.toml under the home directory with its first-run template. config uses only base.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrold {

// Read-only after load_config.
struct Config {
  std::string host = "127.0.0.1";
  int32_t port = 9922;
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
  // Every `pattern` line of [ignore], in file order: a key that may repeat.
  std::vector<std::string> ignore_patterns;
  // watch: how often roots with directories it could not watch are walked again, and how often
  // every root is, for what inotify cannot see.
  int64_t rescan_seconds = 300;
  int64_t full_rescan_seconds = 3600;
};

// The defaults, with every path empty; touches neither environment nor disk.
Config default_config();

// Settles the home (argument, else $KESTROLD_HOME even when empty, else /tmp/kestrold), creates the
// directory tree, writes the first-run config.toml or reads the existing one. This interface
// fails with the standard library's exceptions: std::invalid_argument / std::out_of_range for a
// bad setting (a number that does not read or fit, a host that is not a dotted-quad IPv4
// address, a port outside 1 to 65535, a negative max_file_bytes), with the file, line and key in
// the message; std::filesystem::filesystem_error for a directory that cannot be created;
// std::runtime_error for a config file that exists but cannot be read (it is never overwritten)
// or a directory of the home that another user could write.
Config load_config(const std::string& home);

}  // namespace kestrold
