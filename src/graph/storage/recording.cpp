/*
 * Appends read names to a wrapper's log and reads it back, each under the same mutex, so threads
 * may share a wrapper.
 */
#include "graph/storage/recording.h"

namespace ombrix {

void RecordingGraph::record(ReadOp op) const {
  std::string_view name = read_op_name(op);
  std::lock_guard lock(mu_);
  log_.push_back(name);
}

std::vector<std::string_view> RecordingGraph::log() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t RecordingGraph::log_size() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

}  // namespace ombrix
