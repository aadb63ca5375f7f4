/*
 * Drives libcurl transfers and timed callbacks from one loop on the calling thread. A pass moves
 * the transfers on, hands finished ones to their callbacks, then fires due timers; only a pass
 * that fired nothing waits. Posted work is a timer due at once, and the semaphore and rate limiter
 * also hand callbacks over as timers, so a step never runs inside the call that queued it. An
 * entry leaves its table before its callback runs, so callbacks may add or cancel work.
 */
#include "sodir/runtime.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <thread>

namespace ombrix::sodir {
namespace {

bool curl_global_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked: unknown exception";
  }
}

}  // namespace

Expected<std::unique_ptr<Runtime>, std::string> Runtime::create() {
  if (!curl_global_ready()) return unexpected(std::string("libcurl global initialisation failed"));
  CURLM* multi = curl_multi_init();
  if (!multi) return unexpected(std::string("curl_multi_init failed"));
  return std::unique_ptr<Runtime>(new Runtime(multi));
}

Runtime::~Runtime() {
  // Transfers still pending are dropped without running their callbacks; each handle must leave
  // the multi handle before it is freed.
  for (auto& [easy, done] : transfers_) {
    curl_multi_remove_handle(multi_, easy);
    curl_easy_cleanup(easy);
  }
  curl_multi_cleanup(multi_);
}

uint64_t Runtime::add_timer(Clock::time_point at, Callback cb) {
  uint64_t id = next_timer_++;
  timer_order_.emplace(at, id);
  timers_.emplace(id, std::make_pair(at, std::move(cb)));
  return id;
}

void Runtime::cancel_timer(uint64_t id) {
  auto it = timers_.find(id);
  if (it == timers_.end()) return;
  // Several timers can share one instant, so the id picks the right entry among them.
  auto range = timer_order_.equal_range(it->second.first);
  for (auto o = range.first; o != range.second; ++o) {
    if (o->second == id) {
      timer_order_.erase(o);
      break;
    }
  }
  timers_.erase(it);
}

void Runtime::start_transfer(CURL* easy, TransferDone done) {
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    curl_easy_cleanup(easy);
    post([done = std::move(done)] { done(CURLE_FAILED_INIT); });
    return;
  }
  transfers_.emplace(easy, std::move(done));
  peak_in_flight_ = std::max(peak_in_flight_, transfers_.size());
}

void Runtime::drain_messages() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    // Copied now because removing the handle from the multi handle invalidates msg.
    int code = msg->data.result;
    auto it = transfers_.find(easy);
    curl_multi_remove_handle(multi_, easy);
    if (it == transfers_.end()) {
      curl_easy_cleanup(easy);
      continue;
    }
    TransferDone done = std::move(it->second);
    transfers_.erase(it);
    // The handle still answers getinfo inside the callback.
    struct Cleanup {
      CURL* e;
      ~Cleanup() { curl_easy_cleanup(e); }
    } cleanup{easy};
    done(code);
  }
}

bool Runtime::fire_due_timers() {
  bool fired = false;
  // Timers with equal times fire in the order they were added, since a multimap keeps insertion
  // order. A stop() inside a callback ends the loop before the next one.
  while (!stopped_ && !timer_order_.empty() && timer_order_.begin()->first <= Clock::now()) {
    uint64_t id = timer_order_.begin()->second;
    timer_order_.erase(timer_order_.begin());
    auto it = timers_.find(id);
    if (it == timers_.end()) continue;
    Callback cb = std::move(it->second.second);
    timers_.erase(it);
    cb();
    fired = true;
  }
  return fired;
}

Expected<void, std::string> Runtime::run() {
  try {
    while (!stopped_) {
      int running = 0;
      curl_multi_perform(multi_, &running);
      drain_messages();
      if (stopped_) break;
      // A callback may have started a transfer, so go round again before any waiting.
      if (fire_due_timers()) continue;
      if (stopped_ || (transfers_.empty() && timers_.empty())) break;
      long wait_ms = 1000;
      if (!timer_order_.empty()) {
        auto until = timer_order_.begin()->first - Clock::now();
        // Rounded up so the wait does not end just short of the deadline: 0.4 ms left waits 1 ms,
        // not 0. An overdue timer gives 0.
        wait_ms = std::clamp<long>(
            long(std::chrono::ceil<std::chrono::milliseconds>(until).count()), 0L, 1000L);
      }
      if (!transfers_.empty()) {
        long curl_ms = -1;
        curl_multi_timeout(multi_, &curl_ms);
        if (curl_ms >= 0) wait_ms = std::min(wait_ms, curl_ms);
        curl_multi_poll(multi_, nullptr, 0, int(wait_ms), nullptr);
      } else if (wait_ms > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
      }
    }
  } catch (...) {
    stopped_ = true;
    return unexpected(exception_text(std::current_exception()));
  }
  return {};
}

void Semaphore::acquire(Runtime::Callback cb) {
  if (permits_ > 0) {
    --permits_;
    rt_.post(std::move(cb));
    return;
  }
  waiting_.push_back(std::move(cb));
}

void Semaphore::release() {
  if (!waiting_.empty()) {
    // The permit passes straight to the longest waiter and permits_ stays as it is, so a newcomer
    // cannot overtake the queue.
    rt_.post(std::move(waiting_.front()));
    waiting_.pop_front();
    return;
  }
  ++permits_;
}

RateLimiter::RateLimiter(Runtime& rt, uint32_t rate_per_sec)
    : rt_(rt),
      interval_(std::chrono::duration_cast<Runtime::Clock::duration>(std::chrono::seconds(1)) / rate_per_sec),
      tolerance_(interval_ * rate_per_sec) {}

void RateLimiter::acquire(Runtime::Callback cb) {
  auto now = Runtime::Clock::now();
  if (!tat_) tat_ = now;
  // Earliest admission: tat - tolerance + interval; the slot is reserved now.
  auto earliest = std::max(now, *tat_ - tolerance_ + interval_);
  // At rate 4 (interval 250 ms, tolerance 1 s), five requests at time 0 are admitted at 0, 0, 0, 0
  // and 250 ms: the fifth finds tat_ at 1000, and 1000 - 1000 + 250 = 250.
  tat_ = std::max(*tat_, earliest) + interval_;
  rt_.add_timer(earliest, std::move(cb));
}

}  // namespace ombrix::sodir
