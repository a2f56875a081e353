// Status and Report: see status.h.
#include "base/status.h"

#include <algorithm>

namespace kestrold {

// Words failures for the user. context() puts what was being done before a failed Status's
// message, while add() and count() gather reasons in a Report. A reason enters order_ only when
// its insertion into seen_ is new, so both hold the same reasons and line() can look up any entry
// of either.
Status Status::context(const std::string& what) const {
  if (ok()) return *this;
  return Status(code_, what + ": " + message_, err_no_);
}

void Report::add(const std::string& reason, int level) {
  status_ = std::max(status_, level);
  if (seen_.try_emplace(reason).second) order_.push_back(reason);
}

void Report::count(const std::string& reason, const std::string& item, int level) {
  status_ = std::max(status_, level);
  auto [it, fresh] = seen_.try_emplace(reason);
  if (fresh) {
    order_.push_back(reason);
    it->second.first = item;
    it->second.counted = true;
  } else {
    // The first item stays: items a, b and c under one reason leave more at 2 and print "reason: a
    // and 2 more".
    ++it->second.more;
  }
}

std::string Report::line(const std::string& reason) const {
  const Seen& s = seen_.at(reason);
  std::string out = reason;
  if (s.counted) out += ": " + s.first;
  if (s.more > 0) out += " and " + std::to_string(s.more) + " more";
  return out;
}

std::vector<std::string> Report::lines() const {
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const std::string& reason : order_) out.push_back(line(reason));
  return out;
}

std::vector<std::string> Report::lines_by_reason() const {
  std::vector<std::string> out;
  out.reserve(seen_.size());
  for (const auto& [reason, seen] : seen_) out.push_back(line(reason));
  return out;
}

}  // namespace kestrold
