// A single-thread asynchronous runtime for one refresh: a libcurl multi
// handle driven on the calling thread, with timers. Work is written as small
// state machines whose steps are callbacks; the runtime runs them between
// waits. Nothing here is thread-safe, and nothing needs to be: every callback
// runs on the thread that calls run().
//
// A callback that throws ends run() with the exception's description (the
// refresh reports it as "task join: ..."); the runtime never lets an
// exception leave run().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "sodir/error.h"

typedef void CURL;
typedef void CURLM;

namespace ombrix::sodir {

class Runtime {
 public:
  using Clock = std::chrono::steady_clock;
  using Callback = std::function<void()>;
  // CURLcode as int, so callers need not include curl.h.
  using TransferDone = std::function<void(int code)>;

  // Fails with the system's text when libcurl cannot be set up.
  static Expected<std::unique_ptr<Runtime>, std::string> create();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  uint64_t add_timer(Clock::time_point at, Callback cb);
  void post(Callback cb) { add_timer(Clock::now(), std::move(cb)); }
  void cancel_timer(uint64_t id);

  // Takes ownership of `easy`; `done` runs once the transfer ends (then the
  // handle is cleaned up by the runtime).
  void start_transfer(CURL* easy, TransferDone done);
  size_t transfers_in_flight() const { return transfers_.size(); }
  size_t peak_transfers_in_flight() const { return peak_in_flight_; }

  // Runs until stop() is called or no timer and no transfer is left. An
  // escaped exception ends the run with its description as the error.
  Expected<void, std::string> run();
  void stop() { stopped_ = true; }

 private:
  explicit Runtime(CURLM* multi) : multi_(multi) {}
  void drain_messages();
  bool fire_due_timers();

  CURLM* multi_;
  uint64_t next_timer_ = 1;
  std::multimap<Clock::time_point, uint64_t> timer_order_;
  std::map<uint64_t, std::pair<Clock::time_point, Callback>> timers_;
  std::map<CURL*, TransferDone> transfers_;
  size_t peak_in_flight_ = 0;
  bool stopped_ = false;
};

// A counting semaphore on the runtime: acquire() runs its callback once a
// permit is free (in request order); the holder calls release() when done.
class Semaphore {
 public:
  Semaphore(Runtime& rt, uint64_t permits) : rt_(rt), permits_(permits) {}
  void acquire(Runtime::Callback cb);
  void release();

 private:
  Runtime& rt_;
  uint64_t permits_;
  std::deque<Runtime::Callback> waiting_;
};

// A cell-rate limiter (emission interval 1 s / rate, burst of `rate`): a
// request is admitted at the earliest instant the limit allows, and the
// limiter's state is the theoretical arrival time of the next request.
class RateLimiter {
 public:
  RateLimiter(Runtime& rt, uint32_t rate_per_sec);
  void acquire(Runtime::Callback cb);

 private:
  Runtime& rt_;
  Runtime::Clock::duration interval_;
  Runtime::Clock::duration tolerance_;  // burst * interval
  std::optional<Runtime::Clock::time_point> tat_;
};

}  // namespace ombrix::sodir
