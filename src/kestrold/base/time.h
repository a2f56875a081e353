// Clocks and moments: the wall clock in the units the index keeps, the moments a command line or
// a request may name, and the local time a moment is told in.
#pragma once

#include <cstdint>
#include <string>

namespace kestrold {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86400;

// The wall clock, in nanoseconds and in whole seconds since the epoch.
int64_t now_ns();
int64_t now_seconds();

// A moment as parse_when reads it back and the mount names it: YYYY-MM-DDTHH:MM:SSZ, in UTC.
std::string utc_time(int64_t seconds);

// A moment as the command line names it: Unix seconds, YYYY-MM-DD (local midnight),
// YYYY-MM-DDTHH:MM[:SS] in local time or with a final Z in UTC, a span back from `now` (30m,
// 12h, 7d), or "now" itself. False for anything else.
bool parse_when(const std::string& text, int64_t now, int64_t& out);

// A span as the command line and config.toml name it: 30m, 12h or 7d (at most nine digits), in
// seconds. False for anything else.
bool parse_span(const std::string& text, int64_t& seconds);

// A moment in local time as YYYY-MM-DDTHH:MM:SS, the form parse_when reads back.
std::string local_time_text(int64_t when);

}  // namespace kestrold
