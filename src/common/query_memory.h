// The memory budget of one call's work (a query, a traversal, an algorithm).
//
// Every block the module's operator new hands out is tallied: each thread
// adds to a counter of its own and folds it into one process-wide atomic
// once it has moved by a chunk, so the hot path is a thread-local add and a
// compare. While a guarded call runs, the process-wide tally may not rise
// more than the call's budget above where it stood when the call began; an
// allocation that would take it past fails as an exhausted heap does
// (std::bad_alloc), on the call's own thread or on a worker of the pool.
// The call's boundary turns that into MemoryError naming what grew (the
// stage the call was in) and the budget, after the unwinding has released
// what the call built.
//
// The default budget is what the machine can still give without swapping:
// the smaller of the cgroup limit, the physical memory and the address-space
// limit, less what the process holds, less a margin.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ombrix::query_memory {

inline constexpr int64_t kChunk = int64_t{1} << 20;

// Trivial, so a thread's copy starts zeroed with no initialiser to run.
struct ThreadTally {
  int64_t pending;  // bytes not yet folded into the process-wide tally
  bool eligible;    // a pool worker: its allocations may be refused
};

class Guard;

// Read on every allocation. Not in the initial-exec model: the static
// thread storage left for modules opened later is too small for two
// modules that both hold it.
extern thread_local ThreadTally t_tally;
extern thread_local Guard* t_guard;
// The lowest ceiling of the guarded calls that run, INT64_MAX when none.
extern std::atomic<int64_t> g_ceiling;

// Out of line: folds the thread's counter; false when the thread's call (or,
// on a worker, any guarded call) is past its budget.
bool fold(ThreadTally& t);

// A block of `bytes` was handed out; false when it must be given back and
// the allocation fail.
inline bool charge(size_t bytes) {
  ThreadTally& t = t_tally;
  t.pending += static_cast<int64_t>(bytes);
  if (t.pending < kChunk) return true;
  return fold(t);
}

inline void refund(size_t bytes) {
  ThreadTally& t = t_tally;
  t.pending -= static_cast<int64_t>(bytes);
  if (t.pending <= -kChunk) fold(t);
}

// Before a large allocation: false when `bytes` more would pass the budget,
// so a block the machine could not give is never asked for.
bool admit(size_t bytes);

// Bytes tallied so far (folded counters only).
int64_t tallied();

// The memory the machine gives this process: min of the cgroup limit (v2
// memory.max or v1 memory.limit_in_bytes), the physical memory and the
// address-space limit. Read at module import and by refresh_machine().
uint64_t machine_bytes();
void refresh_machine();
// The budget a call gets when none is set.
uint64_t default_budget();

// A guarded call on this thread: the stage names what the call is building
// ("rows of the MATCH"); nested guards keep the outer one's budget unless
// their own is smaller.
class Guard {
 public:
  // `budget`: none takes default_budget().
  explicit Guard(std::optional<uint64_t> budget, const char* stage = "work of the call");
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard();

  uint64_t budget() const { return budget_; }
  int64_t ceiling() const { return ceiling_; }
  bool tripped() const { return tripped_.load(std::memory_order_relaxed); }
  void trip() { tripped_.store(true, std::memory_order_relaxed); }
  const char* stage() const { return stage_.load(std::memory_order_relaxed); }
  void set_stage(const char* s) { stage_.store(s, std::memory_order_relaxed); }

  // The MemoryError text of a call that ran past its budget.
  std::string message() const;

 private:
  uint64_t budget_;
  int64_t ceiling_;
  std::atomic<bool> tripped_{false};
  std::atomic<const char*> stage_;
  Guard* outer_;
};

// Names what the current thread's guarded call builds for the scope's length.
class Stage {
 public:
  explicit Stage(const char* what) : guard_(t_guard) {
    if (guard_) {
      before_ = guard_->stage();
      guard_->set_stage(what);
    }
  }
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;
  // A call stopped by its budget keeps the stage it stopped in, for its
  // message.
  ~Stage() {
    if (guard_ && !guard_->tripped()) guard_->set_stage(before_);
  }

 private:
  Guard* guard_;
  const char* before_ = nullptr;
};

// The MemoryError text of the last outermost guarded call on this thread that
// ran past its budget (then cleared), or empty: a boundary that catches
// std::bad_alloc after the guard is gone asks here what to say.
std::string take_budget_message();

// Marks the pool's worker threads, whose allocations serve guarded calls;
// called once at module import.
void watch_pool_workers();

}  // namespace ombrix::query_memory
