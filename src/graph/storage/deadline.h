// Query deadlines: the time a scan must stop by, and the rhythm at which a
// scan reads the clock, so that the clock stays off the inner loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ombrix {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;
inline constexpr uint64_t kDeadlineCheckInterval = uint64_t{1} << 20;
inline constexpr std::string_view kQueryTimedOut = "Query timed out";

// The failure of a scan that takes a deadline is the owned text
// "Query timed out".
template <class T>
using TimeoutResult = Expected<T, std::string>;

inline Unexpected<std::string> query_timed_out() { return Unexpected<std::string>{std::string(kQueryTimedOut)}; }

// Counts visited items and reads the clock at the first one and then at
// every 2^20-th, so the clock stays off the inner loop. Without a deadline
// the clock is never read.
template <class Clock = std::chrono::steady_clock>
class DeadlineRhythm {
 public:
  explicit DeadlineRhythm(std::optional<typename Clock::time_point> deadline) : deadline_(deadline) {}
  // Call once per visited item; false when the clock was read and is past
  // the deadline.
  bool visit() {
    if (!deadline_) return true;
    bool check = (visited_++ & (kDeadlineCheckInterval - 1)) == 0;
    return !(check && Clock::now() > *deadline_);
  }

 private:
  std::optional<typename Clock::time_point> deadline_;
  uint64_t visited_ = 0;
};

}  // namespace ombrix
