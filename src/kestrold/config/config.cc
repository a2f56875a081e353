// Configuration: the defaults, the home directory tree and the line-based config.toml reader with
// its first-run template.
#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "base/files.h"
#include "base/time.h"

namespace kestrold {
namespace {

constexpr int32_t kMinPort = 1;
// Room for one entry of the password database.
constexpr std::size_t kPasswdBufferBytes = 16384;
constexpr int32_t kMaxPort = 65535;
// Some editors start a UTF-8 file with the encoded byte-order mark.
constexpr const char* kUtf8Bom = "\xEF\xBB\xBF";

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trim(std::string s) {
  std::size_t b = 0, e = s.size();
  while (b < e && is_ws(s[b])) ++b;
  while (e > b && is_ws(s[e - 1])) --e;
  return s.substr(b, e - b);
}

std::string unq(std::string s) {
  s = trim(std::move(s));
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

std::string template_text(const Config& c) {
  return "[server]\nhost = \"" + c.host + "\"\nport = " + std::to_string(c.port) + "\n" +
         "\n[retention]\nkeep_days = " + std::to_string(c.keep_days) + "\n" +
         "\n[remote]\nurl = \"\"\nusername = \"\"\nbase_path = \"" + c.remote_base_path + "\"\n" +
         "\n[limits]\nmax_file_bytes = " + std::to_string(c.max_file_bytes) + "\n";
}

// The standard conversions, with the message naming the setting instead of "stoi".
template <typename F>
auto convert(F f, const std::string& value, const std::string& where) {
  try {
    return f(value);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument(where + ": not a number: " + value);
  } catch (const std::out_of_range&) {
    throw std::out_of_range(where + ": number out of range: " + value);
  }
}

// The server binds exactly this text: a name or a shortened form would be looked up by nobody
// and bind somewhere else, so only the four decimal parts inet_pton takes are an address.
std::string ipv4_address(const std::string& value, const std::string& where) {
  in_addr addr;
  if (::inet_pton(AF_INET, value.c_str(), &addr) != 1 || value.find('\0') != std::string::npos)
    throw std::invalid_argument(where + ": not an IPv4 address in dotted-quad form: " + value);
  return value;
}

// The names of a names value, separated by commas or blanks. A name is what a Host header can
// carry before its port: letters, digits, '-', '_' and '.'.
std::vector<std::string> host_names(const std::string& value, const std::string& where) {
  std::vector<std::string> names;
  std::string name;
  auto take = [&] {
    if (name.empty()) return;
    for (unsigned char c : name)
      if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
        throw std::invalid_argument(where + ": not a host name: " + name);
    names.push_back(std::move(name));
    name.clear();
  };
  for (char c : value) {
    if (c == ',' || is_ws(c))
      take();
    else
      name += c;
  }
  take();
  return names;
}

int32_t tcp_port(const std::string& value, const std::string& where) {
  int32_t port = convert([](const std::string& v) { return std::stoi(v); }, value, where);
  if (port < kMinPort || port > kMaxPort)
    throw std::out_of_range(where + ": not a TCP port (1 to 65535): " + value);
  return port;
}

// The standard conversion takes "-1" as the largest number, which would turn the limit off.
uint64_t byte_count(const std::string& value, const std::string& where) {
  uint64_t n = convert([](const std::string& v) { return std::stoull(v); }, value, where);
  std::size_t sign = 0;
  while (sign < value.size() && std::isspace(static_cast<unsigned char>(value[sign]))) ++sign;
  if (n != 0 && sign < value.size() && value[sign] == '-')
    throw std::out_of_range(where + ": negative: " + value);
  return n;
}

// A count of periods to keep: 0 keeps none, and a negative count would read as a mistake.
int32_t period_count(const std::string& value, const std::string& where) {
  int32_t n = convert([](const std::string& v) { return std::stoi(v); }, value, where);
  if (n < 0) throw std::out_of_range(where + ": negative: " + value);
  return n;
}

// A span back from now, in the forms a <when> takes; 0 keeps nothing by age.
int64_t keep_span(const std::string& value, const std::string& where) {
  const std::string text = unq(value);
  int64_t seconds = 0;
  if (text == "0" || parse_span(text, seconds)) return seconds;
  throw std::invalid_argument(where + ": not a span such as 7d, 12h or 30m: " + value);
}

void apply(Config& c, const std::string& section, const std::string& key, const std::string& value,
           const std::string& where) {
  auto to_i32 = [](const std::string& v) { return std::stoi(v); };
  if (section == "server") {
    if (key == "host")
      c.host = ipv4_address(unq(value), where);
    else if (key == "port")
      c.port = tcp_port(value, where);
    else if (key == "names")
      c.server_names = host_names(unq(value), where);
    else if (key == "verify_tls")
      c.verify_tls = value == "true";
  } else if (section == "retention") {
    if (key == "keep_days") {
      c.keep_days = convert(to_i32, value, where);
      c.keep_days_set = true;
    } else if (key == "keep_hourly") {
      c.retention.hourly = period_count(value, where);
    } else if (key == "keep_daily") {
      c.retention.daily = period_count(value, where);
    } else if (key == "keep_weekly") {
      c.retention.weekly = period_count(value, where);
    } else if (key == "keep_monthly") {
      c.retention.monthly = period_count(value, where);
    } else if (key == "keep_yearly") {
      c.retention.yearly = period_count(value, where);
    } else if (key == "keep_within") {
      c.retention.within_seconds = keep_span(value, where);
    }
  } else if (section == "remote") {
    if (key == "url")
      c.remote_url = unq(value);
    else if (key == "username")
      c.remote_username = unq(value);
    else if (key == "base_path")
      c.remote_base_path = unq(value);
    else if (key == "region")
      c.remote_region = unq(value);
  } else if (section == "limits") {
    if (key == "max_file_bytes") c.max_file_bytes = byte_count(value, where);
  } else if (section == "ignore") {
    // A key that may repeat: every line adds a pattern instead of replacing the last.
    if (key == "pattern") c.ignore_patterns.push_back(unq(value));
  } else if (section == "watch") {
    auto to_i64 = [](const std::string& v) { return std::stoll(v); };
    if (key == "rescan_seconds")
      c.rescan_seconds = convert(to_i64, value, where);
    else if (key == "full_rescan_seconds")
      c.full_rescan_seconds = convert(to_i64, value, where);
  }
}

// A header as TOML writers produce it: "[name]", blanks allowed inside the brackets and a comment
// after them. False for anything else, which is then read as an ordinary line.
bool section_header(const std::string& line, std::string& name) {
  if (line.empty() || line.front() != '[') return false;
  std::size_t close = line.find(']');
  if (close == std::string::npos) return false;
  std::string rest = trim(line.substr(close + 1));
  if (!rest.empty() && rest.front() != '#') return false;
  name = trim(line.substr(1, close - 1));
  return true;
}

void parse(Config& c, const std::string& text) {
  std::string section;
  std::size_t pos = text.starts_with(kUtf8Bom) ? std::strlen(kUtf8Bom) : 0;
  std::size_t lineno = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = trim(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineno;
    if (line.empty() || line[0] == '#') continue;
    if (section_header(line, section)) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq));
    apply(c, section, key, trim(line.substr(eq + 1)),
          c.config_path + ":" + std::to_string(lineno) + ": " + key);
  }
}

// Reads the existing file into text; false when there is none. Throws when it exists but cannot
// be read, so that a file the user cannot read is never mistaken for a missing one.
bool read_config(const std::string& path, std::string& text) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.ok()) {
    if (errno == ENOENT) return false;
    throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  }
  Status s = read_all(fd.get(), text);
  if (!s.ok()) throw std::system_error(s.err_no(), std::generic_category(), "cannot read " + path);
  return true;
}

void write_template(const Config& c) {
  // Written beside its name and linked into place, so that a first run killed or refused by a
  // full disk leaves no empty or partial config.toml that every later run would keep. link()
  // fails when the name exists: a concurrent first run that got there first keeps its file.
  std::string tmp = c.config_path + kTempPrefix + std::to_string(::getpid());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.ok()) return;
  const std::string t = template_text(c);
  if (write_all(fd.get(), t.data(), t.size()).ok() && ::fsync(fd.get()) == 0)
    ::link(tmp.c_str(), c.config_path.c_str());
  ::unlink(tmp.c_str());
}

// Refuses a directory of the home that another user could have made or could write into: blobs
// and the index there could be swapped or read. Nothing is read or written before this check.
void check_private(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return;  // made by us, or creating it reports why
    throw std::system_error(errno, std::generic_category(), "cannot examine " + dir);
  }
  if (!S_ISDIR(st.st_mode)) return;  // creating the tree reports it
  if (st.st_uid != ::geteuid() && st.st_uid != 0)
    throw std::runtime_error(dir + " belongs to another user (uid " + std::to_string(st.st_uid) +
                             "): set KESTROLD_HOME to a directory of your own");
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw std::runtime_error(dir + " is writable by others (mode " + octal_mode(st.st_mode) +
                             "): set KESTROLD_HOME to a directory only you can write, or run "
                             "chmod go-w on it");
  }
}

// Directories made by an earlier build were open to every local user.
void tighten(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0)
    ::chmod(dir.c_str(), st.st_mode & 0700);
}

// The user's home directory: $HOME, else the password database's.
std::string user_home() {
  const char* env = std::getenv("HOME");
  if (env && *env) return env;
  passwd pw, *found = nullptr;
  std::vector<char> buf(kPasswdBufferBytes);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return {};
}

// The home when none was named: kestrold's directory in the user's data directory, as the XDG
// base directories place it. A history left in the earlier default is kept where it is, and the
// notice says how to move it, until the new home exists.
std::string default_home(std::string& notice) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string data;
  if (xdg && xdg[0] == '/') {
    data = xdg;  // a relative value is to be ignored
  } else if (std::string home = user_home(); !home.empty()) {
    data = home + "/.local/share";
  }
  if (data.empty()) return kEarlierDefaultHome;
  const std::string home = data + "/kestrold";
  const std::string earlier_index = std::string(kEarlierDefaultHome) + "/data/index.sqlite";
  struct stat st;
  if (::stat(home.c_str(), &st) != 0 && errno == ENOENT &&
      ::stat(earlier_index.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
    notice = std::string("the history is in ") + kEarlierDefaultHome +
             ", which many systems empty at boot; move it with: mkdir -p '" + data + "' && mv " +
             kEarlierDefaultHome + " '" + home + "' (or set KESTROLD_HOME to keep it elsewhere)";
    return kEarlierDefaultHome;
  }
  return home;
}

}  // namespace

Config default_config() { return Config{}; }

Config load_config(const std::string& home) {
  Config c = default_config();
  if (!home.empty()) {
    c.home = home;
  } else if (const char* env = std::getenv("KESTROLD_HOME")) {
    c.home = env;
  } else {
    c.home = default_home(c.notice);
  }
  c.config_dir = c.home + "/config";
  c.data_dir = c.home + "/data";
  c.spool_dir = c.data_dir + "/spool";
  c.index_path = c.data_dir + "/index.sqlite";
  c.config_path = c.config_dir + "/config.toml";

  for (const std::string* dir : {&c.home, &c.config_dir, &c.data_dir, &c.spool_dir})
    if (!dir->empty()) check_private(*dir);
  for (const std::string* dir : {&c.spool_dir, &c.config_dir}) {
    Status s = make_private_dirs(*dir);
    if (!s.ok())
      throw std::filesystem::filesystem_error("cannot create directory", *dir,
                                              std::error_code(s.err_no(), std::generic_category()));
  }
  // The home itself is left as it is: it may be a directory the user keeps other things in.
  for (const std::string* dir : {&c.config_dir, &c.data_dir, &c.spool_dir}) tighten(*dir);

  std::string text;
  if (!read_config(c.config_path, text)) {
    write_template(c);
    return c;
  }
  parse(c, text);
  return c;
}

}  // namespace kestrold
