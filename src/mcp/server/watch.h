// A recursive, debounced directory watcher over inotify.
//
// Changes are gathered per path; once no change has arrived for the
// debounce interval, the paths gathered so far are handed, each once and in
// order of their first change, to the callback on the watcher's own
// background thread. (A tree that never settles still gets a batch, of the
// paths that have been quiet for an interval, every few intervals.)
// Directories created after the start are watched too, and what they hold
// by the time their watch is in place is reported as changed. When the
// kernel's event queue overflows, the root itself is reported as changed
// (the consumer rescans) and the tree is walked again for new directories.
//
// Dropping the owner stops the notification thread (waited for) and
// signals the delivery thread, which is not waited for: it may be blocked
// in the callback. join_stopped_watch_threads() reaps those threads; call it
// where no callback can be waiting on a lock the caller holds.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace ombrix::mcp {

using ChangeCallback = std::function<void(const std::vector<std::string>&)>;

struct WatchError {
  std::string message;  // shown to the caller
  std::string cause;    // the system's error, when there is one
};

struct WatchState;

class WatchOwner {
 public:
  explicit WatchOwner(std::shared_ptr<WatchState> state) : state_(std::move(state)) {}
  ~WatchOwner();
  WatchOwner(const WatchOwner&) = delete;
  WatchOwner& operator=(const WatchOwner&) = delete;

 private:
  std::shared_ptr<WatchState> state_;
};

Expected<std::unique_ptr<WatchOwner>, WatchError> start_watch(const std::string& dir, ChangeCallback callback,
                                                            std::optional<std::chrono::nanoseconds> debounce);

// Joins the delivery threads of every dropped watch.
void join_stopped_watch_threads();

}  // namespace ombrix::mcp
