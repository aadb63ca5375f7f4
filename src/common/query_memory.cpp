#include "common/query_memory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "oneapi/tbb/task_scheduler_observer.h"

namespace ombrix::query_memory {

thread_local ThreadTally t_tally;
thread_local Guard* t_guard = nullptr;
thread_local std::string t_budget_message;
std::atomic<int64_t> g_ceiling{std::numeric_limits<int64_t>::max()};

namespace {

constexpr int64_t kNoCeiling = std::numeric_limits<int64_t>::max();
constexpr uint64_t kMinBudget = uint64_t{64} << 20;

std::atomic<int64_t> g_live{0};

// The guarded calls that run; small, so a scan under the lock is enough.
std::mutex g_mu;
std::vector<Guard*>& running() {
  static std::vector<Guard*>* v = new std::vector<Guard*>();
  return *v;
}

void recompute_ceiling_locked() {
  int64_t c = kNoCeiling;
  for (const Guard* g : running()) c = std::min(c, g->ceiling());
  g_ceiling.store(c, std::memory_order_relaxed);
}

// Whether the tally `live` is past the budget of the current thread's call,
// marking that call; a worker answers for the lowest-ceiling call past its
// budget (the one the worker's refusal will stop).
bool refuse(int64_t live) {
  if (Guard* g = t_guard) {
    if (live <= g->ceiling()) return false;
    g->trip();
    return true;
  }
  if (!t_tally.eligible) return false;
  std::lock_guard lock(g_mu);
  Guard* lowest = nullptr;
  for (Guard* g : running())
    if (live > g->ceiling() && (!lowest || g->ceiling() < lowest->ceiling())) lowest = g;
  if (!lowest) return false;
  lowest->trip();
  return true;
}

// ---- what the machine gives ----

std::optional<uint64_t> read_number(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string word;
  in >> word;
  if (word.empty() || word == "max") return std::nullopt;
  try {
    return std::stoull(word);
  } catch (...) {
    return std::nullopt;
  }
}

// The memory limit of the process's cgroup: its own v2 directory (then the
// root), else the v1 memory controller. A v1 "no limit" is a huge number,
// which the physical memory then undercuts.
std::optional<uint64_t> cgroup_limit() {
  std::ifstream self("/proc/self/cgroup");
  std::string line;
  std::optional<uint64_t> best;
  auto take = [&](std::optional<uint64_t> v) {
    if (v && (!best || *v < *best)) best = v;
  };
  while (std::getline(self, line)) {
    // "0::/path" (v2) or "N:memory:/path" (v1)
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    const std::string path = line.substr(b + 1);
    if (controllers.empty()) take(read_number("/sys/fs/cgroup" + path + "/memory.max"));
    else if (controllers.find("memory") != std::string::npos)
      take(read_number("/sys/fs/cgroup/memory" + path + "/memory.limit_in_bytes"));
  }
  take(read_number("/sys/fs/cgroup/memory.max"));
  take(read_number("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
  return best;
}

// The process's (virtual size, resident size) in bytes.
std::pair<uint64_t, uint64_t> process_sizes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return {0, 0};
  unsigned long long pages = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &pages, &resident);
  std::fclose(f);
  if (got != 2) return {0, 0};
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  return {pages * page, resident * page};
}

struct Machine {
  uint64_t free_bytes = 0;   // what the machine could give when last read
  int64_t tally_then = 0;    // the tally at that moment
};
std::mutex g_machine_mu;
Machine g_machine;

// Read at module import, before any call needs it.
struct ReadAtImport {
  ReadAtImport() { refresh_machine(); }
} g_read_at_import;

std::string human_bytes(uint64_t n) {
  const char* units[] = {"bytes", "KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  size_t u = 0;
  while (v >= 1024.0 && u + 1 < std::size(units)) {
    v /= 1024.0;
    ++u;
  }
  char buf[64];
  if (u == 0) std::snprintf(buf, sizeof buf, "%llu bytes", static_cast<unsigned long long>(n));
  else std::snprintf(buf, sizeof buf, "%.1f %s", v, units[u]);
  return buf;
}

class PoolWatch : public tbb::task_scheduler_observer {
 public:
  PoolWatch() { observe(true); }
  void on_scheduler_entry(bool is_worker) override {
    if (is_worker) t_tally.eligible = true;
  }
};

}  // namespace

bool fold(ThreadTally& t) {
  const int64_t add = t.pending;
  t.pending = 0;
  const int64_t live = g_live.fetch_add(add, std::memory_order_relaxed) + add;
  if (add <= 0 || live <= g_ceiling.load(std::memory_order_relaxed)) return true;
  return !refuse(live);
}

bool admit(size_t bytes) {
  const int64_t live = g_live.load(std::memory_order_relaxed) + t_tally.pending + static_cast<int64_t>(bytes);
  if (live <= g_ceiling.load(std::memory_order_relaxed)) return true;
  return !refuse(live);
}

int64_t tallied() { return g_live.load(std::memory_order_relaxed); }

uint64_t machine_bytes() {
  uint64_t best = std::numeric_limits<uint64_t>::max();
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0) best = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  if (auto c = cgroup_limit()) best = std::min(best, *c);
  return best;
}

void refresh_machine() {
  const auto [virtual_size, resident] = process_sizes();
  const uint64_t total = machine_bytes();
  uint64_t room = total > resident ? total - resident : 0;
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    const uint64_t cap = static_cast<uint64_t>(as.rlim_cur);
    room = std::min(room, cap > virtual_size ? cap - virtual_size : 0);
  }
  std::lock_guard lock(g_machine_mu);
  g_machine.free_bytes = room;
  g_machine.tally_then = tallied();
}

uint64_t default_budget() {
  Machine m;
  {
    std::lock_guard lock(g_machine_mu);
    m = g_machine;
  }
  // What the module took since the machine was read is gone from the room.
  const int64_t grown = std::max<int64_t>(0, tallied() - m.tally_then);
  uint64_t room = m.free_bytes > uint64_t(grown) ? m.free_bytes - uint64_t(grown) : 0;
  // The margin keeps the allocator's own overhead and the interpreter's
  // objects inside what the machine gives.
  const uint64_t margin = std::max<uint64_t>(room / 8, kMinBudget);
  room = room > margin ? room - margin : 0;
  return std::max(room, kMinBudget);
}

Guard::Guard(std::optional<uint64_t> budget, const char* stage)
    : budget_(budget ? *budget : default_budget()), stage_(stage), outer_(t_guard) {
  const int64_t base = tallied();
  const uint64_t cap = static_cast<uint64_t>(kNoCeiling - std::max<int64_t>(base, 0));
  ceiling_ = base + static_cast<int64_t>(std::min(budget_, cap));
  if (outer_ && outer_->ceiling() < ceiling_) {
    ceiling_ = outer_->ceiling();
    budget_ = outer_->budget();
  }
  {
    std::lock_guard lock(g_mu);
    running().push_back(this);
    recompute_ceiling_locked();
  }
  if (!outer_) t_budget_message.clear();
  t_guard = this;
}

Guard::~Guard() {
  t_guard = outer_;
  {
    std::lock_guard lock(g_mu);
    auto& v = running();
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
    recompute_ceiling_locked();
  }
  if (!tripped()) return;
  if (outer_) {
    outer_->set_stage(stage());
    outer_->trip();
    return;
  }
  // Past the budget no more: the text may be built.
  try {
    t_budget_message = message();
  } catch (const std::bad_alloc&) {
    t_budget_message.clear();
  }
}

std::string take_budget_message() {
  std::string out;
  out.swap(t_budget_message);
  return out;
}

std::string Guard::message() const {
  return std::string("out of memory: the ") + stage() + " need more memory than the budget of this call (" +
         human_bytes(budget_) +
         ") allows (for a query: narrow the MATCH, aggregate earlier, or add a LIMIT; query_memory_limit= or "
         "set_query_memory_limit() sets the budget)";
}

void watch_pool_workers() {
  static PoolWatch* watch = new PoolWatch();
  (void)watch;
}

}  // namespace ombrix::query_memory
