// The stage timer of the loaders (and of the single-file save): with OMBRIX_LOAD_TIMING present in the
// environment (any value, the empty one too) each stage ends with the line
// "[TIMING] stage={} dur_ms={:.1}" on standard error. The variable is read at
// every start, so a stage that starts while it is unset prints nothing.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace ombrix {

using LoadInstant = std::optional<std::chrono::steady_clock::time_point>;

inline LoadInstant load_timer_start() {
  if (std::getenv("OMBRIX_LOAD_TIMING") == nullptr) return std::nullopt;
  return std::chrono::steady_clock::now();
}

inline void load_timer_report(std::string_view stage, const LoadInstant& start) {
  if (!start) return;
  const auto now = std::chrono::steady_clock::now();
  const double ms =
      now < *start ? 0.0 : std::chrono::duration<double, std::milli>(now - *start).count();
  std::fprintf(stderr, "[TIMING] stage=%.*s dur_ms=%.1f\n", int(stage.size()), stage.data(), ms);
}

}  // namespace ombrix
