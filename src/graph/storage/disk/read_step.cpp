/*
 * Frees the records of a long walk in batches and counts those alive. A thread's open steps form a
 * stack: t_innermost points at the top and outer_ at the step below, so steps must close in
 * reverse order on the thread that opened them. hold() takes ownership of a record and counts it,
 * next() drops the batch and uncounts it.
 */
#include "graph/storage/disk/read_step.h"

#include <atomic>

#include "graph/storage/disk/graph.h"
#include "graph/storage/mod.h"

namespace ombrix {

namespace {

thread_local DiskReadStep* t_innermost = nullptr;

std::atomic<uint64_t> g_held{0};
std::atomic<uint64_t> g_peak{0};

}  // namespace

namespace disk_records {

void added(uint64_t n) {
  const uint64_t now = g_held.fetch_add(n, std::memory_order_relaxed) + n;
  uint64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once another thread has stored a value of at
  // least now.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void freed(uint64_t n) { g_held.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace disk_records

uint64_t disk_records_held() { return g_held.load(std::memory_order_relaxed); }
uint64_t disk_records_held_peak() { return g_peak.load(std::memory_order_relaxed); }
void reset_disk_records_held_peak() { g_peak.store(g_held.load(std::memory_order_relaxed), std::memory_order_relaxed); }

DiskReadStep::DiskReadStep(const GraphBackend& g) {
  const DiskGraph* d = g.as_disk();
  if (!d) return;
  arenas_ = d->arenas.get();
  outer_ = t_innermost;
  t_innermost = this;
}

DiskReadStep::~DiskReadStep() {
  // Without arenas the constructor returned before joining the stack, so t_innermost must stay
  // untouched.
  if (!arenas_) return;
  next();
  t_innermost = outer_;
}

void DiskReadStep::next() {
  const uint64_t n = nodes_.size() + edges_.size();
  if (n == 0) return;
  nodes_.clear();
  edges_.clear();
  disk_records::freed(n);
}

DiskReadStep* DiskReadStep::current_for(const DiskArenas* arenas) {
  for (DiskReadStep* s = t_innermost; s; s = s->outer_)
    if (s->arenas_ == arenas) return s;
  return nullptr;
}

const NodeData* DiskReadStep::hold(std::unique_ptr<NodeData> d) {
  const NodeData* p = d.get();
  nodes_.push_back(std::move(d));
  disk_records::added(1);
  return p;
}

const EdgeData* DiskReadStep::hold(std::unique_ptr<EdgeData> d) {
  const EdgeData* p = d.get();
  edges_.push_back(std::move(d));
  disk_records::added(1);
  return p;
}

}  // namespace ombrix
