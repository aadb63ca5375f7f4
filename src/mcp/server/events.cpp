/*
 * Hands events to one process-wide receiver, guarded by a mutex, with an atomic flag that lets
 * emitters return early without locking.
 */
#include "mcp/server/events.h"

#include <atomic>
#include <mutex>

namespace ombrix::mcp {

namespace {

std::mutex& receiver_mutex() {
  static std::mutex m;
  return m;
}

EventReceiver& receiver() {
  static EventReceiver r;
  return r;
}

std::atomic<bool> g_enabled{false};

}  // namespace

void set_event_receiver(EventReceiver r) {
  std::lock_guard lock(receiver_mutex());
  // Must come before the move, which leaves `r` unspecified.
  g_enabled.store(static_cast<bool>(r));
  receiver() = std::move(r);
}

bool events_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void emit_event(EventLevel level, const char* target, std::string message,
                std::vector<std::pair<std::string, std::string>> fields) {
  if (!events_enabled()) return;
  std::lock_guard lock(receiver_mutex());
  // The receiver may have been removed between the flag test and the lock.
  if (!receiver()) return;
  receiver()(Event{level, target, std::move(message), std::move(fields)});
}

}  // namespace ombrix::mcp
