// Fuzz target of the configuration reader: arbitrary bytes as config.toml, read by load_config.
// The documented failures (a bad number, a file or directory that cannot be used) are expected;
// anything else that escapes, and any crash or sanitizer report, is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "fuzz_util.h"
#include "kestrold.h"

namespace {

void write_all(const std::string& path, const uint8_t* data, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  kestrold_fuzz::require(fd >= 0, "config.toml opens for writing");
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    kestrold_fuzz::require(n > 0, "config.toml is written");
    data += n;
    size -= static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string home = [] {
    std::string h = kestrold_fuzz::scratch_dir() + "/home";
    std::filesystem::create_directories(h + "/config");
    return h;
  }();
  static const std::string path = home + "/config/config.toml";
  write_all(path, data, size);
  try {
    kestrold::Config c = kestrold::load_config(home);
    kestrold_fuzz::require(c.home == home, "the home passed in is the home used");
    kestrold_fuzz::require(c.config_path == path, "config_path is under the home");
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::system_error&) {  // std::filesystem::filesystem_error among them
  }
  return 0;
}
