#include "sec/rate_limiter.h"

#include <algorithm>
#include <thread>

namespace ombrix::sec {

RateLimiter::RateLimiter(uint32_t rate_per_sec)
    : interval_ns_(1'000'000'000LL / std::max<uint32_t>(rate_per_sec, 1)),
      burst_ns_(interval_ns_ * std::max<uint32_t>(rate_per_sec, 1)),
      tat_ns_(0) {}

std::chrono::steady_clock::time_point RateLimiter::reserve(std::chrono::steady_clock::time_point now) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  int64_t tat = tat_ns_.load(std::memory_order_relaxed);
  int64_t next = 0;
  do {
    next = std::max(tat, now_ns) + interval_ns_;
  } while (!tat_ns_.compare_exchange_weak(tat, next, std::memory_order_acq_rel, std::memory_order_relaxed));
  // The cell may be used once the arrival time lies no more than one burst
  // ahead of the clock.
  const int64_t allowed_ns = next - burst_ns_;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(std::max(allowed_ns, now_ns)));
}

void RateLimiter::acquire() {
  const auto now = std::chrono::steady_clock::now();
  const auto at = reserve(now);
  if (at > now) std::this_thread::sleep_until(at);
}

}  // namespace ombrix::sec
