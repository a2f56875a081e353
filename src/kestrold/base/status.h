// How kestrold's operations fail. base is the lowest layer: it uses nothing of kestrold's own.
//
// A Status is the result of an operation that either did its work or failed as a whole: a code
// for the caller to decide on and a message for the user, written as one line without a
// trailing period ("cannot read /x: permission denied"). A Report is the result of an operation
// that goes on past failures (a checkout, a verify, a sync): every distinct reason once, and how
// bad the worst was. Exceptions are left to what no run can go on from: running out of memory or
// of descriptors. Only the command layer turns a Status or a Report into words on standard error
// and an exit status.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kestrold {

class [[nodiscard]] Status {
 public:
  enum class Code : unsigned char {
    kOk,
    kNotFound,         // what was named does not exist
    kCorrupt,          // it exists, but its bytes are not what they must be
    kInvalidArgument,  // the input or a setting cannot be used
    kIOError,          // a system call or the index failed
  };

  Status() = default;  // success
  static Status Ok() { return Status(); }
  static Status NotFound(std::string message) { return {Code::kNotFound, std::move(message), 0}; }
  static Status Corrupt(std::string message) { return {Code::kCorrupt, std::move(message), 0}; }
  static Status InvalidArgument(std::string message) {
    return {Code::kInvalidArgument, std::move(message), 0};
  }
  // err_no: the errno of the system call that failed, 0 when none did.
  static Status IOError(std::string message, int err_no = 0) {
    return {Code::kIOError, std::move(message), err_no};
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  bool is_not_found() const { return code_ == Code::kNotFound; }
  bool is_corrupt() const { return code_ == Code::kCorrupt; }
  const std::string& message() const { return message_; }
  int err_no() const { return err_no_; }

  // The same failure told with what was being done first: "what: message".
  Status context(const std::string& what) const;

 private:
  Status(Code code, std::string message, int err_no)
      : code_(code), message_(std::move(message)), err_no_(err_no) {}
  Code code_ = Code::kOk;
  std::string message_;
  int err_no_ = 0;
};

// The outcome of an operation that goes on past what it cannot do. Reasons are kept once each,
// in the order first met; counted reasons name their first item and how many more there were.
class Report {
 public:
  // How bad a reason is; the same numbers are the command's exit status.
  static constexpr int kPartial = 1;  // part of the work could not be done
  static constexpr int kFailed = 2;   // the work could not be done at all

  // Keeps reason once and raises the status to at least `level`.
  void add(const std::string& reason, int level);
  // The same, for one more item (a path, a digest) failing for reason: the line given out is
  // "reason: first item" or "reason: first item and N more".
  void count(const std::string& reason, const std::string& item, int level);
  // A failed Status as a reason.
  void add(const Status& s, int level) { add(s.message(), level); }

  int status() const { return status_; }
  // Sets the status outright: lower once what was wrong has been mended, so that only what is
  // still wrong fails the run, or higher for work left undone without a reason of its own.
  void set_status(int status) { status_ = status; }
  // Every reason, in the order first met; or in the order of the reasons' texts.
  std::vector<std::string> lines() const;
  std::vector<std::string> lines_by_reason() const;
  bool empty() const { return order_.empty(); }

 private:
  std::string line(const std::string& reason) const;
  struct Seen {
    std::string first;
    std::size_t more = 0;
    bool counted = false;
  };
  int status_ = 0;
  std::vector<std::string> order_;
  std::map<std::string, Seen> seen_;
};

}  // namespace kestrold
