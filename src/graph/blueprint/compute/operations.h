// The compute operations, one entry of a blueprint's compute list each.
// Every operation reads the CSV file of a source type, writes one file under
// "computed" in the input root and then edits the blueprint so that the
// build loads the result; a failed operation leaves the blueprint as it was
// and no output file. Messages begin with the operation's kind.
#pragma once

#include <string>

#include "common/fs.h"
#include "common/result.h"
#include "graph/blueprint/document.h"

namespace ombrix::blueprint::compute {

// Keeps the rows whose `where` holds: in place of the source's file, or as
// the new type `into`.
Expected<void, std::string> run_filter(const ComputeOp::Filter& op, Blueprint& blueprint, const fs::Path& root);
// Adds or replaces columns computed from each row's source values.
Expected<void, std::string> run_derive(const ComputeOp::Derive& op, Blueprint& blueprint, const fs::Path& root);
// Links the rows of each group, in `order_by` order, by a connection from
// the type to itself.
Expected<void, std::string> run_chain(const ComputeOp::Chain& op, Blueprint& blueprint, const fs::Path& root);

// One node per group of the source's rows, with the aggregated values as
// properties and junction edges to the types its group columns name.
Expected<void, std::string> run_aggregate(const ComputeOp::Aggregate& op, Blueprint& blueprint,
                                          const fs::Path& root);
// Day nodes from start to end (and month and quarter nodes on request),
// with rows of other types linked to their day.
Expected<void, std::string> run_calendar(const ComputeOp::Calendar& op, Blueprint& blueprint, const fs::Path& root);

// One entry of the list, dispatched by kind; the operation's message is
// returned unchanged.
Expected<void, std::string> run_compute_ops(const ComputeOp& op, Blueprint& blueprint, const fs::Path& root);

}  // namespace ombrix::blueprint::compute
