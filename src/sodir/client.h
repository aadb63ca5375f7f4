// The FactMaps client: a plain GET of a REST URL whose body is JSON, paced by
// one request-rate limiter shared by every copy of the client, with retries
// for throttling (429), server errors (5xx) and transport failures (timeout,
// connect, send), backing off 500 ms, 1 s, 2 s ... up to 30 s. Bodies larger
// than 256 MiB are refused, so a runaway answer cannot exhaust memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "sodir/error.h"
#include "sodir/json_text.h"
#include "sodir/runtime.h"

namespace ombrix::sodir {

inline constexpr const char* kUserAgent = "ombrix-datasets-sodir/1";
inline constexpr size_t kMaxBodyBytes = size_t(256) << 20;

class SodirClient {
 public:
  using JsonDone = std::function<void(SodirResult<Json>)>;

  static SodirResult<SodirClient> create(Runtime& rt, uint32_t rate_per_sec, uint64_t max_retries);

  // `done` runs on the runtime with the parsed body or the error.
  void get_json(std::string url, JsonDone done) const;

  uint64_t max_retries() const { return max_retries_; }
  // Backoff bounds (tests shorten nothing; these are the production values).
  static constexpr int64_t kFirstBackoffMs = 500;
  static constexpr int64_t kMaxBackoffMs = 30000;

 private:
  struct Request;
  SodirClient(Runtime& rt, std::shared_ptr<RateLimiter> limiter, uint64_t max_retries)
      : rt_(&rt), limiter_(std::move(limiter)), max_retries_(max_retries) {}
  void attempt(std::shared_ptr<Request> req) const;
  void finish_attempt(std::shared_ptr<Request> req, int code, CURL* easy) const;
  void retry_later(std::shared_ptr<Request> req) const;

  Runtime* rt_;
  std::shared_ptr<RateLimiter> limiter_;
  uint64_t max_retries_;
};

}  // namespace ombrix::sodir
