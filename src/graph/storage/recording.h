// RecordingGraph: a backend wrapped together with a log of the read
// operations that reached it.
//
// Every read operation that passes through a wrapper appends its static name
// (one of the 32 names of ReadOp) to that wrapper's log; nested wrappers are
// each passed once, outermost first, and each appends the name once.
// Mutations, is_disk, as_stable_digraph and cloning pass through without an
// entry. The log only grows; a clone of a wrapper starts with an empty one.
// Nothing in the engine reads the log: it is for tests and diagnostics.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include "graph/storage/mod.h"

namespace ombrix {

class RecordingGraph {
 public:
  explicit RecordingGraph(GraphBackend inner) : inner_(std::move(inner)) {}

  const GraphBackend& inner() const { return inner_; }
  GraphBackend& inner_mut() { return inner_; }

  // Appends one entry; the lock is held only for the append.
  void record(ReadOp op) const;
  // A copy of the log, in call order.
  std::vector<std::string_view> log() const;
  size_t log_size() const;

 private:
  GraphBackend inner_;
  mutable std::mutex mu_;
  mutable std::vector<std::string_view> log_;
};

}  // namespace ombrix
