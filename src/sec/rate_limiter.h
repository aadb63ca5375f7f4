// A cell-rate limiter (the generic cell-rate algorithm): a burst of up to
// `burst` requests passes at once, after which one cell comes back every
// 1/rate seconds. The state is one atomic "theoretical arrival time", so any
// number of threads may share a limiter; each reserves its slot with one
// compare-and-swap and then sleeps until the slot begins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ombrix::sec {

class RateLimiter {
 public:
  // rate_per_sec > 0; the burst equals the rate.
  explicit RateLimiter(uint32_t rate_per_sec);

  // Blocks the calling thread until a cell is granted.
  void acquire();

  // The instant at which a request made at `now` may go, reserving that cell
  // (the clock-free core of acquire, for tests).
  std::chrono::steady_clock::time_point reserve(std::chrono::steady_clock::time_point now);

 private:
  int64_t interval_ns_;  // emission interval, 1e9 / rate
  int64_t burst_ns_;     // burst × interval
  std::atomic<int64_t> tat_ns_;  // theoretical arrival time (steady clock ns); 0 = no request yet
};

}  // namespace ombrix::sec
