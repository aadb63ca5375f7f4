/*
 * Hands out request start times from one shared counter: reserve claims a slot without waiting,
 * and acquire sleeps until it.
 */
#include "sec/rate_limiter.h"

#include <algorithm>
#include <thread>

namespace ombrix::sec {

// A rate of 10 gives 1,050,000,000 / 10 ns, one slot every 105 ms.
RateLimiter::RateLimiter(uint32_t rate_per_sec)
    : interval_ns_((1'000'000'000LL + std::chrono::nanoseconds(kWindowMargin).count()) /
                   std::max<uint32_t>(rate_per_sec, 1)),
      next_ns_(0) {}

std::chrono::steady_clock::time_point RateLimiter::reserve(std::chrono::steady_clock::time_point now) {
  const int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // A failed exchange reloads `next`, so the loop recomputes `start` from the slot another thread
  // just took.
  int64_t next = next_ns_.load(std::memory_order_relaxed);
  int64_t start = 0;
  do {
    // An idle limiter grants at once; a busy one queues behind the last slot.
    start = std::max(next, now_ns);
  } while (!next_ns_.compare_exchange_weak(next, start + interval_ns_, std::memory_order_acq_rel,
                                           std::memory_order_relaxed));
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(start));
}

void RateLimiter::acquire() {
  const auto now = std::chrono::steady_clock::now();
  const auto at = reserve(now);
  if (at > now) std::this_thread::sleep_until(at);
}

}  // namespace ombrix::sec
