// One compute entry to its operation.
#include "graph/blueprint/compute/operations.h"

namespace ombrix::blueprint::compute {

Expected<void, std::string> run_compute_ops(const ComputeOp& op, Blueprint& blueprint, const fs::Path& root) {
  if (const auto* f = std::get_if<ComputeOp::Filter>(&op.op)) return run_filter(*f, blueprint, root);
  if (const auto* d = std::get_if<ComputeOp::Derive>(&op.op)) return run_derive(*d, blueprint, root);
  if (const auto* c = std::get_if<ComputeOp::Chain>(&op.op)) return run_chain(*c, blueprint, root);
  if (const auto* a = std::get_if<ComputeOp::Aggregate>(&op.op)) return run_aggregate(*a, blueprint, root);
  // The last alternative is taken without a test, because the four checks above leave only
  // Calendar. If the variant gained a sixth alternative with no line here, std::get would throw
  // std::bad_variant_access instead of returning an error.
  return run_calendar(std::get<ComputeOp::Calendar>(op.op), blueprint, root);
}

}  // namespace ombrix::blueprint::compute
