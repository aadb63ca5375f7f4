// Progress events, log lines and cancellation of the N-Triples loader.
//
// A load reports through three channels: events to the caller's
// ProgressSink (which is also the only way to stop it), phase lines on
// standard error when verbose, and detail lines when OMBRIX_BUILD_DEBUG is
// set. Every line starts with the local time of day in brackets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"

namespace ombrix {

using ProgressValue = std::variant<uint64_t, double, std::string>;
using ProgressCounters = std::vector<std::pair<std::string, ProgressValue>>;

namespace progress_event {
struct Start {
  std::optional<uint64_t> total;
  std::string phase, label, unit;
};
struct Update {
  std::string phase;
  uint64_t current = 0;
  ProgressCounters counters;
};
struct Complete {
  std::string phase;
  double elapsed_s = 0;
  ProgressCounters counters;
};
}  // namespace progress_event
using ProgressEvent = std::variant<progress_event::Start, progress_event::Update, progress_event::Complete>;

// Receives events from the working thread; answers true to ask for a stop.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual bool emit(const ProgressEvent& event) = 0;
};

namespace ntriples {

inline constexpr std::string_view kCancelled = "<cancelled>";

// Hands the event to the sink (dropped without one); "<cancelled>" when the
// sink asks to stop.
Expected<void, std::string> check_cancelled(ProgressSink* sink, ProgressEvent event);

// 999 -> "999", 1000 -> "1.0K", 1500000 -> "1.5M".
std::string format_count_si(uint64_t n);
// 59.96 -> "60.0s", 61.5 -> "1m01s", 3725 -> "1h02m05s".
std::string format_elapsed(double seconds);
// OMBRIX_BUILD_DEBUG is set (any value, the empty text included), read afresh.
bool build_debug_enabled();
// "HH:MM:SS", local time.
std::string time_of_day();
// Writes "[HH:MM:SS]" + text to standard error (text starts with a blank).
void log_line(std::string_view text);

}  // namespace ntriples
}  // namespace ombrix
