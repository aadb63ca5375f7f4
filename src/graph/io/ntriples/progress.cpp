/*
 * Turns counts, durations and the local time into short texts, stamps log lines for standard
 * error, and converts a sink's request to stop into an error that callers can pass up.
 */
#include "graph/io/ntriples/progress.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>


namespace ombrix::ntriples {

namespace {
template <class... A>
std::string fmt(const char* f, A... a) {
  // snprintf returns the length it wanted, so a longer result is cut to 63 bytes here, and a
  // failed conversion gives the empty text.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, f, a...);
  return std::string(buf, n < 0 ? 0 : size_t(n) < sizeof buf ? size_t(n) : sizeof buf - 1);
}
}  // namespace

Expected<void, std::string> check_cancelled(ProgressSink* sink, ProgressEvent event) {
  if (!sink) return {};
  if (sink->emit(event)) return unexpected(std::string(kCancelled));
  return {};
}

std::string format_count_si(uint64_t n) {
  if (n >= 1000000) return fmt("%.1fM", double(n) / 1e6);
  if (n >= 1000) return fmt("%.1fK", double(n) / 1e3);
  return std::to_string(n);
}

std::string format_elapsed(double seconds) {
  // The negated test also catches NaN, which must not reach the integer cast below; a negative
  // time prints as "0.0s".
  if (!(seconds >= 60.0)) return fmt("%.1fs", seconds < 0 ? 0.0 : seconds);
  uint64_t s = static_cast<uint64_t>(seconds);
  if (s < 3600) return fmt("%llum%02llus", (unsigned long long)(s / 60), (unsigned long long)(s % 60));
  return fmt("%lluh%02llum%02llus", (unsigned long long)(s / 3600), (unsigned long long)((s / 60) % 60), (unsigned long long)(s % 60));
}

bool build_debug_enabled() { return std::getenv("OMBRIX_BUILD_DEBUG") != nullptr; }

std::string time_of_day() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

void log_line(std::string_view text) {
  // No line end is added, so the text must bring its own. Building the line first lets one fwrite
  // carry the stamp and text together.
  std::string line = "[" + time_of_day() + "]" + std::string(text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace ombrix::ntriples
