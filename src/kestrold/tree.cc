// Trees as of a moment: the times a command line may name, what a directory held at a moment,
// writing that tree back under a new directory, and the quoting of paths in listings.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "kestrold.h"

namespace kestrold {
namespace {

constexpr int64_t kMinute = 60, kHour = 3600, kDay = 86400;

// Modes are given back without set-id and sticky bits: a tree written back by root must not
// turn a recorded file into a set-user-id program of root's.
constexpr mode_t kRestoredModeBits = 0777;
constexpr mode_t kNewFileMode = 0666;
constexpr mode_t kNewDirMode = 0777;

bool all_digits(const std::string& s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

int number(const std::string& s, std::size_t from, std::size_t n) {
  return std::stoi(s.substr(from, n));
}

// A calendar time, local or UTC; false when a field is out of range (the 31st of April, say).
bool calendar(int y, int mo, int d, int h, int mi, int sec, bool utc, int64_t& out) {
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) return false;
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  tm.tm_isdst = -1;
  time_t t = utc ? ::timegm(&tm) : std::mktime(&tm);
  if (t == static_cast<time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1) return false;
  out = static_cast<int64_t>(t);
  return true;
}

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The directory chain a checkout writes into, kept open from one file to the next: files come
// sorted by path, so neighbours share their directories.
class DirChain {
 public:
  explicit DirChain(int top) : top_(top) {}
  // The directory for these components below the top, made as needed, each opened without
  // following a link; -1 with errno when one cannot be made or opened.
  int open(const std::vector<std::string>& dirs) {
    std::size_t same = 0;
    while (same < names_.size() && same < dirs.size() && names_[same] == dirs[same]) ++same;
    names_.resize(same);
    fds_.resize(same);
    for (std::size_t i = same; i < dirs.size(); ++i) {
      int parent = i == 0 ? top_ : fds_[i - 1].get();
      if (::mkdirat(parent, dirs[i].c_str(), kNewDirMode) != 0 && errno != EEXIST) return -1;
      Fd fd(::openat(parent, dirs[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.ok()) return -1;
      names_.push_back(dirs[i]);
      fds_.push_back(std::move(fd));
    }
    return dirs.empty() ? top_ : fds_.back().get();
  }

 private:
  int top_;
  std::vector<std::string> names_;
  std::vector<Fd> fds_;
};

// Writes one file into dir_fd under name, complete or not at all: the bytes go to an unnamed file
// that is linked in when whole (a named temporary renamed in where the file system has none).
// The name must not exist: nothing a user has is overwritten.
// Without a recorded mode, a file gets the usual one for a new file, new_mode.
bool place_file(int dir_fd, const std::string& name, const std::string& content,
                const RecordedFile& f, mode_t new_mode, std::string& err) {
  const mode_t mode =
      f.meta.known ? static_cast<mode_t>(f.meta.mode) & kRestoredModeBits : new_mode;
  std::string tmp;
  Fd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    tmp = std::string(kTempPrefix) + random_token();
    fd = Fd(
        ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      err = std::strerror(errno);
      return false;
    }
  }
  auto fail = [&] {
    err = std::strerror(errno);
    if (!tmp.empty()) ::unlinkat(dir_fd, tmp.c_str(), 0);
    return false;
  };
  if (!write_all(fd.get(), content.data(), content.size())) return fail();
  if (::fchmod(fd.get(), mode) != 0) return fail();
  if (f.meta.known) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = f.meta.mtime_ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = f.meta.mtime_ns % 1'000'000'000;
    if (::futimens(fd.get(), times) != 0) return fail();
  }
  if (tmp.empty()) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    if (::linkat(AT_FDCWD, proc.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return fail();
    return true;
  }
  // renameat2 with RENAME_NOREPLACE would be the same promise; linking and unlinking keeps it on
  // every file system that has hard links.
  if (::linkat(dir_fd, tmp.c_str(), dir_fd, name.c_str(), 0) != 0) return fail();
  ::unlinkat(dir_fd, tmp.c_str(), 0);
  return true;
}

}  // namespace

bool parse_when(const std::string& text, int64_t now, int64_t& out) {
  const std::size_t n = text.size();
  if (n == 0) return false;
  if (all_digits(text, 0, n)) {
    if (n > 18) return false;
    out = std::stoll(text);
    return true;
  }
  // A span back from now: 30m, 12h, 7d.
  if (n >= 2 && all_digits(text, 0, n - 1) && n - 1 <= 9) {
    int64_t count = std::stoll(text.substr(0, n - 1));
    switch (text.back()) {
      case 'm':
        out = now - count * kMinute;
        return true;
      case 'h':
        out = now - count * kHour;
        return true;
      case 'd':
        out = now - count * kDay;
        return true;
      default:
        return false;
    }
  }
  // YYYY-MM-DD, then optionally THH:MM, :SS and Z.
  if (n < 10 || !all_digits(text, 0, 4) || text[4] != '-' || !all_digits(text, 5, 2) ||
      text[7] != '-' || !all_digits(text, 8, 2))
    return false;
  int y = number(text, 0, 4), mo = number(text, 5, 2), d = number(text, 8, 2);
  if (n == 10) return calendar(y, mo, d, 0, 0, 0, false, out);
  if (text[10] != 'T' || n < 16 || !all_digits(text, 11, 2) || text[13] != ':' ||
      !all_digits(text, 14, 2))
    return false;
  int h = number(text, 11, 2), mi = number(text, 14, 2), sec = 0;
  std::size_t at = 16;
  if (at < n && text[at] == ':') {
    if (!all_digits(text, at + 1, 2)) return false;
    sec = number(text, at + 1, 2);
    at += 3;
  }
  bool utc = false;
  if (at < n && text[at] == 'Z') {
    utc = true;
    ++at;
  }
  if (at != n) return false;
  return calendar(y, mo, d, h, mi, sec, utc, out);
}

void append_escaped(std::string& out, unsigned char c, QuoteStyle style) {
  const bool c_style = style == QuoteStyle::kC;
  const char* named = nullptr;
  switch (c) {
    case '"':
      named = "\\\"";
      break;
    case '\\':
      named = "\\\\";
      break;
    case '\n':
      named = "\\n";
      break;
    case '\r':
      named = "\\r";
      break;
    case '\t':
      named = "\\t";
      break;
    case '\b':
      named = "\\b";
      break;
    case '\f':
      named = "\\f";
      break;
    case '\a':
      if (c_style) named = "\\a";
      break;
    case '\v':
      if (c_style) named = "\\v";
      break;
  }
  if (named) {
    out += named;
  } else if (c < 0x20 || c == 0x7f) {
    char buf[8];
    if (c_style)
      std::snprintf(buf, sizeof buf, "\\%03o", c);
    else
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
    out += buf;
  } else {
    out += static_cast<char>(c);
  }
}

std::string quote_path(const std::string& path) {
  bool plain = true;
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') plain = false;
  if (plain) return path;
  std::string out = "\"";
  for (unsigned char c : path) append_escaped(out, c, QuoteStyle::kC);
  return out + "\"";
}

std::string tree_prefix(const std::string& dir) {
  return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

std::vector<RecordedFile> tree_at(Db& db, const std::string& dir, int64_t when) {
  TreeReader reader(db);
  ReadTxn txn(db);
  const std::string prefix = tree_prefix(dir);
  std::vector<RecordedFile> out;
  std::string from = prefix, p;
  while (reader.next_path(prefix, from, p)) {
    RecordedFile f;
    if (reader.newest(p, when, f) && !reader.removed_after(p, f.id, when))
      out.push_back(std::move(f));
    from = after_path(p);
  }
  return out;
}

CheckoutResult checkout_tree(Db& db, Store& store, const std::string& dir, int64_t when,
                             const std::string& dst) {
  // The destination is missing or an empty directory: a user's files are never overwritten.
  struct stat st;
  if (::stat(dst.c_str(), &st) != 0) {
    if (errno != ENOENT) throw_errno(dst);
    std::filesystem::create_directories(dst);
  } else if (!S_ISDIR(st.st_mode)) {
    throw std::runtime_error(dst + ": exists and is not a directory");
  }
  Fd top(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top.ok()) throw_errno(dst);
  {
    DIR* d = ::fdopendir(::dup(top.get()));
    if (!d) throw_errno(dst);
    bool empty = true;
    while (dirent* e = ::readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    ::closedir(d);
    if (!empty) throw std::runtime_error(dst + ": not empty; check out into a new directory");
  }

  CheckoutResult result;
  std::map<std::string, std::pair<int64_t, std::string>> problems;  // reason -> count, first path
  auto problem = [&](const std::string& why, const std::string& path) {
    auto [it, added] = problems.try_emplace(why, 0, path);
    ++it->second.first;
  };
  const std::string prefix = tree_prefix(dir);
  const mode_t umask_bits = ::umask(0);
  ::umask(umask_bits);
  const mode_t new_mode = kNewFileMode & ~umask_bits;
  DirChain chain(top.get());
  std::string content, err;
  for (const RecordedFile& f : tree_at(db, dir, when)) {
    std::vector<std::string> parts;
    std::string rel = f.path.substr(prefix.size());
    bool safe = true;
    for (std::size_t at = 0; at <= rel.size();) {
      std::size_t slash = rel.find('/', at);
      if (slash == std::string::npos) slash = rel.size();
      std::string part = rel.substr(at, slash - at);
      if (part.empty() || part == "." || part == "..") safe = false;
      parts.push_back(part);
      at = slash + 1;
    }
    if (!safe) {
      problem("a recorded name would lead outside the tree", f.path);
      continue;
    }
    std::string name = parts.back();
    parts.pop_back();
    switch (store.read(f.digest, content, err)) {
      case BlobStatus::kOk:
        break;
      case BlobStatus::kMissing:
        problem("missing blob", f.path);
        continue;
      case BlobStatus::kCorrupt:
        problem("corrupt blob", f.path);
        continue;
      case BlobStatus::kUnreadable:
        problem("cannot read blob: " + err, f.path);
        continue;
    }
    int dir_fd = chain.open(parts);
    if (dir_fd < 0) {
      problem(std::string("cannot make its directory: ") + std::strerror(errno), f.path);
      continue;
    }
    if (!place_file(dir_fd, name, content, f, new_mode, err)) {
      problem("cannot write: " + err, f.path);
      continue;
    }
    ++result.written;
  }
  // The tree is durable before the command says it is there.
  if (::syncfs(top.get()) != 0) problem(std::string("cannot sync: ") + std::strerror(errno), dst);
  for (const auto& [why, seen] : problems) {
    std::string line = why + ": " + seen.second;
    if (seen.first > 1) line += " and " + std::to_string(seen.first - 1) + " more";
    result.problems.push_back(line);
  }
  return result;
}

}  // namespace kestrold
