// Helpers shared by the tests: temporary directories, files, and running the built binary.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kestrold::testing {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes (creating parent directories) or reads a whole file.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal number when killed
  std::string out;  // standard output
  std::string err;  // standard error
};

struct RunOptions {
  std::string home;  // KESTROLD_HOME; unset when empty and !home_set
  bool home_set = true;
  std::string cwd;                         // working directory, the caller's when empty
  std::map<std::string, std::string> env;  // further variables
  std::vector<std::string> unset;          // variables removed from the child's environment
  std::string input;                       // standard input
  // RLIMIT_FSIZE of the child, with SIGXFSZ ignored so that a write past it fails with EFBIG.
  std::optional<rlim_t> file_size_limit;
};

// Runs the built kestrold binary with the given arguments and waits for it.
RunResult run_kestrold(const std::vector<std::string>& args, const RunOptions& opt);
// Shorthand: run with KESTROLD_HOME set to home.
RunResult run(const std::string& home, const std::vector<std::string>& args);

// Starts the binary without waiting; its standard output is readable from *out_fd.
pid_t spawn_kestrold(const std::vector<std::string>& args, const RunOptions& opt, int* out_fd);

// Runs one query on an SQLite file with a separate connection; rows of column texts in order.
std::vector<std::vector<std::string>> sql(const std::string& db_path, const std::string& query);

std::string kestrold_bin();
std::string source_dir();

}  // namespace kestrold::testing
