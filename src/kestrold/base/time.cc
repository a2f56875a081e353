// Clocks and the moments the command line accepts: see time.h.
#include "base/time.h"

#include <cctype>
#include <ctime>
#include <string>

namespace kestrold {
namespace {

// Reads the clock and converts moments between Unix seconds and text. parse_when tries its forms
// in turn: "now", bare digits, a span through parse_span, and last a date, whose fields are
// checked by all_digits, converted by number and combined by calendar. utc_time and
// local_time_text go the other way and give the plain number when the time cannot be broken into
// fields.
constexpr int64_t kMinute = 60, kHour = 3600;
// The digits of a span's count: a count of days that large still fits the seconds of int64_t.
constexpr std::size_t kMaxSpanDigits = 9;

bool all_digits(const std::string& s, std::size_t from, std::size_t n) {
  if (from + n > s.size()) return false;
  for (std::size_t i = from; i < from + n; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// The caller must have checked the range with all_digits first, as stoi throws when it finds no
// number.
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
  // Negative lets mktime work out whether daylight saving time applies at that local time.
  tm.tm_isdst = -1;
  time_t t = utc ? ::timegm(&tm) : std::mktime(&tm);
  // The conversion normalises tm in place: 31 April becomes 1 May, so tm_mday is 1 instead of 31
  // and the date is refused.
  if (t == static_cast<time_t>(-1) || tm.tm_mday != d || tm.tm_mon != mo - 1) return false;
  out = static_cast<int64_t>(t);
  return true;
}

}  // namespace

int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return int64_t{ts.tv_sec} * kNanosPerSecond + ts.tv_nsec;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

std::string utc_time(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  std::tm tm{};
  char buf[32];
  if (!::gmtime_r(&t, &tm) || std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return std::to_string(seconds);
  return buf;
}

bool parse_when(const std::string& text, int64_t now, int64_t& out) {
  const std::size_t n = text.size();
  if (n == 0) return false;
  if (text == "now") {
    out = now;
    return true;
  }
  // Comes before the date form, so 20240131 is read as seconds, not as a day.
  if (all_digits(text, 0, n)) {
    // Any 18 digits fit int64_t, so stoll cannot overflow.
    if (n > 18) return false;
    out = std::stoll(text);
    return true;
  }
  // A span back from now: 30m, 12h, 7d.
  if (int64_t span; parse_span(text, span)) {
    out = now - span;
    return true;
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
    // all_digits also checks the length, so "T10:30:5" with its single digit fails here without
    // reading past the end.
    if (!all_digits(text, at + 1, 2)) return false;
    sec = number(text, at + 1, 2);
    at += 3;
  }
  bool utc = false;
  if (at < n && text[at] == 'Z') {
    utc = true;
    ++at;
  }
  // Anything left over, such as text after the Z, makes the whole moment invalid.
  if (at != n) return false;
  return calendar(y, mo, d, h, mi, sec, utc, out);
}

bool parse_span(const std::string& text, int64_t& seconds) {
  const std::size_t n = text.size();
  // One unit letter follows the digits: "12h" has n = 3, a count of 12, and gives 43200 seconds.
  if (n < 2 || n - 1 > kMaxSpanDigits || !all_digits(text, 0, n - 1)) return false;
  const int64_t count = std::stoll(text.substr(0, n - 1));
  switch (text.back()) {
    case 'm':
      seconds = count * kMinute;
      return true;
    case 'h':
      seconds = count * kHour;
      return true;
    case 'd':
      seconds = count * kSecondsPerDay;
      return true;
    default:
      return false;
  }
}

std::string local_time_text(int64_t when) {
  const time_t t = static_cast<time_t>(when);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::to_string(when);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

}  // namespace kestrold
