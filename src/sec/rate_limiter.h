// A request spacer: grants are at least one emission interval apart, so any
// `rate` + 1 consecutive grants span more than one second and no 1-second
// window ever holds more than `rate` requests. The service blocks clients
// that go above its published rate, so there is no burst allowance: a burst
// followed by steady spacing puts up to twice the rate into one second.
//
// The interval is (1 s + kWindowMargin) / rate rather than 1 s / rate: the
// server sees arrival times, and a request that leaves on time may arrive a
// little later than the one before it did; the margin absorbs that jitter at
// the cost of a few percent of throughput.
//
// The state is one atomic "next free slot", so any number of threads may
// share a limiter; each reserves its slot with one compare-and-swap and
// then sleeps until the slot begins.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace ombrix::sec {

class RateLimiter {
 public:
  static constexpr std::chrono::milliseconds kWindowMargin{50};

  // rate_per_sec > 0 (0 is taken as 1).
  explicit RateLimiter(uint32_t rate_per_sec);

  // Blocks the calling thread until a slot is granted.
  void acquire();

  // The instant at which a request made at `now` may go, reserving that slot
  // (the clock-free core of acquire, for tests).
  std::chrono::steady_clock::time_point reserve(std::chrono::steady_clock::time_point now);

 private:
  int64_t interval_ns_;
  std::atomic<int64_t> next_ns_;  // earliest start of the next slot (steady clock ns); 0 = no request yet
};

}  // namespace ombrix::sec
