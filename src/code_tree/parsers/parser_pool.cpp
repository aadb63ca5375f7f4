#include "code_tree/parsers/parser_pool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>

#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>

#include "common/thread_handoff.h"

namespace ombrix::code_tree {

namespace {

constexpr int kMaxThreads = 65535;

thread_local bool t_in_parser_pool = false;

std::string slot_name(int slot) {
  std::string name = "ombrix-parser-" + std::to_string(slot);
  // pthread_setname_np refuses names longer than 15 bytes.
  name.resize(std::min<size_t>(name.size(), 15));
  return name;
}

// Names each worker that enters the arena after its slot, and marks it as a
// pool worker while it is inside. The arena's workers are the process's
// shared oneTBB workers, which also serve other arenas: a worker keeps its
// slot's name after it leaves (so the pool's threads stay visible by name),
// until another thread takes that slot, when it gets its own name back. So no
// two threads ever carry the same slot's name.
class WorkerObserver final : public tbb::task_scheduler_observer {
 public:
  explicit WorkerObserver(tbb::task_arena& arena) : tbb::task_scheduler_observer(arena) { observe(true); }

  void on_scheduler_entry(bool is_worker) override {
    if (!is_worker) return;
    t_in_parser_pool = true;
    const int slot = tbb::this_task_arena::current_thread_index();
    const pthread_t self = pthread_self();
    std::lock_guard lock(mutex_);
    auto [it, fresh] = threads_.try_emplace(self);
    Worker& me = it->second;
    if (fresh) {
      char name[16] = {};
      pthread_getname_np(self, name, sizeof name);
      me.own_name = name;
    }
    auto owner = owners_.find(slot);
    if (owner != owners_.end() && !pthread_equal(owner->second, self)) {
      Worker& before = threads_[owner->second];
      if (!before.inside && before.slot == slot) {
        pthread_setname_np(owner->second, before.own_name.c_str());
        before.slot = -1;
      }
    }
    owners_[slot] = self;
    me.inside = true;
    me.slot = slot;
    pthread_setname_np(self, slot_name(slot).c_str());
  }

  void on_scheduler_exit(bool is_worker) override {
    if (!is_worker) return;
    t_in_parser_pool = false;
    std::lock_guard lock(mutex_);
    threads_[pthread_self()].inside = false;
  }

 private:
  struct Worker {
    std::string own_name;  // the name it had before it first entered
    int slot = -1;         // the slot whose name it carries, or -1
    bool inside = false;
  };
  std::mutex mutex_;
  // oneTBB keeps its workers until the process ends (the arena is never
  // torn down), so a recorded thread can still be renamed.
  std::map<pthread_t, Worker> threads_;
  std::map<int, pthread_t> owners_;
};

class ArenaPool final : public ParserPool {
 public:
  explicit ArenaPool(int threads)
      : threads_(threads),
        // The process-wide worker limit is one below the processors by
        // default; the pool's own size must fit under it.
        limit_(tbb::global_control::max_allowed_parallelism,
               static_cast<size_t>(std::max(tbb::info::default_concurrency(), threads + 1))),
        // No slot is kept for an outside thread: all `threads` slots are
        // workers'.
        arena_(threads, 0),
        observer_(arena_) {
    arena_.initialize();
  }

  void run(const std::function<void()>& work) const override {
    run_beside(work, [] {});
  }

  void run_beside(const std::function<void()>& work, const std::function<void()>& beside) const override {
    if (t_in_parser_pool) {
      work();
      beside();
      return;
    }
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::exception_ptr failure;
    hand_off(&done, [&] {
      arena_.enqueue([&] {
        take_over(&done);
        try {
          work();
        } catch (...) {
          failure = std::current_exception();
        }
        std::lock_guard lock(m);
        done = true;
        cv.notify_one();
      });
    });
    // The work holds references into this frame: wait for it whatever
    // `beside` does.
    std::exception_ptr beside_failure;
    try {
      beside();
    } catch (...) {
      beside_failure = std::current_exception();
    }
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
    if (beside_failure) std::rethrow_exception(beside_failure);
  }

  int threads() const override { return threads_; }

 private:
  int threads_;
  tbb::global_control limit_;
  mutable tbb::task_arena arena_;
  WorkerObserver observer_;
};

}  // namespace

int parser_pool_size_from_environment() {
  if (const char* env = std::getenv("OMBRIX_PARSER_THREADS")) {
    long long n = 0;
    const char* end = env + std::strlen(env);
    auto [ptr, ec] = std::from_chars(env, end, n);
    if (ec == std::errc() && ptr == end && n > 0) return static_cast<int>(std::min<long long>(n, kMaxThreads));
  }
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return static_cast<int>(std::clamp<long>(online, 1, kMaxThreads));
}

const ParserPool& PARSER_POOL() {
  // Never torn down: tearing an arena down at process exit would wait for
  // workers the runtime may already have stopped.
  static const ArenaPool* pool = new ArenaPool(parser_pool_size_from_environment());
  return *pool;
}

bool on_parser_pool_worker() { return t_in_parser_pool; }

}  // namespace ombrix::code_tree
