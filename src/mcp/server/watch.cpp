/*
 * Watches a directory tree through inotify and hands batches of changed paths to a callback once
 * the changes have settled. Each watch runs two threads: the notifier reads kernel events, keeps
 * the map from watch descriptors to directories and records paths with note(), and the deliverer
 * sleeps on the condition variable, picks the settled paths and runs the callback. The pending
 * paths, their times and the stop flag are shared under `m`. Destroying the owner stops both
 * threads but joins only the notifier; the deliverer goes to a process-wide list to be joined
 * later.
 */
#include "mcp/server/watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/fs.h"
#include "mcp/server/events.h"
#include "mcp/server/source_roots.h"

namespace ombrix::mcp {

namespace {

using Clock = std::chrono::steady_clock;

// Opening and reading are not in the mask, so a callback that only reads the changed files does
// not set off new events.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                           IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

struct Reaped {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

std::mutex& reaper_mutex() {
  static std::mutex m;
  return m;
}
// Stopped delivery threads that still have to be joined. Destroying a joinable std::thread ends
// the process, so join_stopped_watch_threads has to empty this list before static destruction.
std::vector<Reaped>& reaper() {
  static std::vector<Reaped> v;
  return v;
}

}  // namespace

struct WatchState {
  std::string root;
  std::chrono::nanoseconds debounce{};
  ChangeCallback callback;
  fs::UniqueFd inotify;
  fs::UniqueFd wake;  // eventfd: tells the notification thread to stop

  // Owned by the notification thread once it runs.
  std::unordered_map<int, std::string> dirs;

  std::mutex m;
  std::condition_variable cv;
  bool stopping = false;
  // Pending paths in the order of their first change. Each one also has an entry in last_change,
  // and the two must be changed together.
  std::vector<std::string> order;
  std::unordered_map<std::string, Clock::time_point> last_change;
  Clock::time_point last_event{};
  Clock::time_point first_pending{};

  std::thread notifier;
  std::thread deliverer;
  // Separate from the state, so the reaper can test it without keeping the whole WatchState alive.
  std::shared_ptr<std::atomic<bool>> deliverer_done = std::make_shared<std::atomic<bool>>(false);

  void note(std::string path) {
    std::lock_guard lock(m);
    const Clock::time_point now = Clock::now();
    if (order.empty()) first_pending = now;
    last_event = now;
    // `path` is passed as an lvalue, so the map copies it and it can still be moved into `order`.
    // A path that is already pending only gets a newer time and is delivered once.
    auto [it, fresh] = last_change.try_emplace(path, now);
    if (fresh) {
      order.push_back(std::move(path));
    } else {
      it->second = now;
    }
    cv.notify_one();
  }

  // Watches `dir` and everything below it; with `report`, notes every entry
  // found (they may have been written before the watch was in place).
  int add_tree(const std::string& dir, bool follow, bool report) {
    // The watch goes in before the directory is listed: an entry created in between shows up in
    // the listing, as an event, or both, and note() merges duplicates. Only the watched root may
    // be a link.
    const int wd = ::inotify_add_watch(inotify.get(), dir.c_str(), kMask | IN_ONLYDIR | (follow ? 0 : IN_DONT_FOLLOW));
    if (wd < 0) return errno;
    // inotify returns the same descriptor for a directory it already watches, so adding a moved
    // directory again replaces its old path here.
    dirs[wd] = dir;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return 0;
    // Collected first so that the directory stream is closed before the recursion, which then
    // holds no open stream per level.
    std::vector<std::pair<std::string, bool>> entries;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      bool is_dir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st{};
        is_dir = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      entries.emplace_back(join(dir, e->d_name), is_dir);
    }
    ::closedir(d);
    for (auto& [path, is_dir] : entries) {
      if (report) note(path);
      if (is_dir) {
        if (const int err = add_tree(path, false, report)) return err;
      }
    }
    return 0;
  }

  void error_event(const std::string& text) {
    emit_event(EventLevel::Warning, kTargetWatch, "watch: error from notify", {{"error", text}});
  }

  void handle(const inotify_event& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
      // The lost events cannot be told apart: the root stands for all of
      // them, so the consumer rescans, and the walk again picks up the
      // directories created meanwhile, which nothing watches yet.
      error_event("event queue overflow: some changes were lost");
      note(root);
      if (const int err = add_tree(root, true, false); err != 0) {
        error_event("failed to watch " + root + " again: " + errno_text(err));
      }
      return;
    }
    auto it = dirs.find(ev.wd);
    // Events already queued can still arrive for a descriptor whose entry was dropped.
    if (it == dirs.end()) return;
    const std::string dir = it->second;
    // The kernel has removed this watch, because the directory was deleted or its file system
    // unmounted, so the mapping goes too.
    if (ev.mask & IN_IGNORED) {
      dirs.erase(it);
      return;
    }
    // An event without a name concerns the watched directory itself, such as its deletion or move.
    if (ev.len == 0 || ev.name[0] == '\0') {
      note(dir);
      return;
    }
    std::string path = join(dir, ev.name);
    note(path);
    // inotify does not recurse, so a directory that appears needs watches of its own. ENOENT and
    // ENOTDIR mean it was already gone or replaced, which is normal for short-lived directories
    // and not worth a warning.
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO))) {
      if (const int err = add_tree(path, false, true); err != 0 && err != ENOENT && err != ENOTDIR) {
        error_event("failed to watch " + path + ": " + errno_text(err));
      }
    }
  }

  void run_notifier() {
    alignas(inotify_event) char buf[65536];
    pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
    while (true) {
      const int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        error_event(errno_text(errno));
        return;
      }
      // Checked before the inotify descriptor, so a steady stream of events cannot delay the stop.
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      const ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        error_event(n < 0 ? errno_text(errno) : "notification stream closed");
        return;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        handle(*ev);
        // Records vary in size: `len` counts the name with its padding, so the next header starts
        // right after it.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
  }

  void run_deliverer() {
    // Limits how long constant activity can hold back settled paths. With a 500 ms debounce it is
    // 2 s: if one file changes every 100 ms and another changed once at the start, the second is
    // delivered after 2 s while the first stays pending.
    const auto patience = std::max<std::chrono::nanoseconds>(debounce * 4, std::chrono::milliseconds(100));
    std::unique_lock lock(m);
    while (!stopping) {
      if (order.empty()) {
        cv.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      const Clock::time_point quiet_at = last_event + debounce;
      std::vector<std::string> batch;
      if (now >= quiet_at) {
        batch.swap(order);
        last_change.clear();
      } else if (now >= first_pending + patience) {
        // Still changing: hand over what has settled.
        std::vector<std::string> rest;
        for (std::string& p : order) {
          if (last_change[p] + debounce <= now) {
            last_change.erase(p);
            batch.push_back(std::move(p));
          } else {
            rest.push_back(std::move(p));
          }
        }
        order.swap(rest);
        // Restarts the patience period for the paths left over, so the next partial delivery is a
        // full period away unless everything falls quiet first.
        first_pending = now;
        if (batch.empty()) {
          cv.wait_until(lock, quiet_at);
          continue;
        }
      } else {
        cv.wait_until(lock, std::min(quiet_at, first_pending + patience));
        continue;
      }
      // Released so that the notifier can go on recording changes while the event is emitted and
      // the callback runs.
      lock.unlock();
      emit_event(EventLevel::Info, kTargetWatch, "watch: file change debounced",
                 {{"root", root}, {"changed", std::to_string(batch.size())}});
      bool stopped;
      {
        // Stopping may have been requested while the lock was free; the batch is then dropped
        // without a callback.
        std::lock_guard check(m);
        stopped = stopping;
      }
      if (!stopped && callback) callback(batch);
      lock.lock();
    }
  }
};

// The notifier uses a raw pointer to the state, so it must be joined before the state is let go.
// The deliverer is not joined, as that would wait for a running callback, which may therefore
// still be active when this returns.
WatchOwner::~WatchOwner() {
  {
    std::lock_guard lock(state_->m);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t w = ::write(state_->wake.get(), &one, sizeof one);
  if (state_->notifier.joinable()) state_->notifier.join();
  if (state_->deliverer.joinable()) {
    std::lock_guard lock(reaper_mutex());
    reaper().push_back(Reaped{std::move(state_->deliverer), state_->deliverer_done});
  }
}

// Blocks until every handed-over thread has finished, including any callback in progress. The list
// is swapped out first so that its mutex is not held during the wait.
void join_stopped_watch_threads() {
  std::vector<Reaped> threads;
  {
    std::lock_guard lock(reaper_mutex());
    threads.swap(reaper());
  }
  for (Reaped& r : threads) r.thread.join();
}

namespace {

// Joins the delivery threads that have already finished.
void reap_finished() {
  std::lock_guard lock(reaper_mutex());
  auto& v = reaper();
  for (size_t i = 0; i < v.size();) {
    if (v[i].done->load()) {
      // Joined before the slot is overwritten, since assigning to a joinable std::thread ends the
      // process. The last element then fills the gap, and `i` stays put so that it is examined
      // too.
      v[i].thread.join();
      v[i] = std::move(v.back());
      v.pop_back();
    } else {
      ++i;
    }
  }
}

}  // namespace

Expected<std::unique_ptr<WatchOwner>, WatchError> start_watch(const std::string& dir, ChangeCallback callback,
                                                            std::optional<std::chrono::nanoseconds> debounce) {
  reap_finished();
  struct stat st{};
  if (dir.find('\0') != std::string::npos || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return unexpected(WatchError{"--watch path is not a directory: " + dir, {}});
  }
  auto state = std::make_shared<WatchState>();
  state->root = dir;
  state->debounce = debounce.value_or(std::chrono::milliseconds(500));
  state->callback = std::move(callback);
  state->inotify = fs::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  state->wake = fs::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->inotify.valid() || !state->wake.valid()) {
    return unexpected(WatchError{"failed to construct file-system debouncer", errno_text(errno)});
  }
  // Done before either thread exists, so `dirs` needs no lock. Existing entries are not reported,
  // as they are not changes.
  if (const int err = state->add_tree(dir, true, false)) {
    return unexpected(WatchError{"failed to watch " + dir, errno_text(err)});
  }
  WatchState* s = state.get();
  auto done = state->deliverer_done;
  state->notifier = std::thread([s] { s->run_notifier(); });
  // The delivery thread keeps the state alive: it may outlive the owner.
  state->deliverer = std::thread([state, done] {
    state->run_deliverer();
    done->store(true);
  });
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(state->debounce).count();
  emit_event(EventLevel::Info, kTargetWatch, "watch: active", {{"root", dir}, {"debounce_ms", std::to_string(ms)}});
  return std::make_unique<WatchOwner>(std::move(state));
}

}  // namespace ombrix::mcp
