// The check of a blueprint's compute list, run before any entry: every
// entry's sources must be node types that exist by then, its required
// fields must be given and its expressions must parse, so that a fault in a
// late entry stops the build before an early one has written anything.
#pragma once

#include <optional>
#include <string>

#include "common/fs.h"
#include "common/result.h"
#include "graph/blueprint/document.h"
#include "graph/blueprint/expr/expr.h"

namespace ombrix::blueprint {

// The first problem as "blueprint compute[{i}]: {message}"; changes nothing.
// The known types start as the top-level node types and the sub-node types
// directly inside them, and grow by the types that filter (`into`),
// calendar and aggregate entries create.
Expected<void, std::string> check_compute_list(const Blueprint& blueprint);

// Runs the checked list: creates "computed" under the input root (only for
// a non-empty list), takes the list out of the blueprint and runs each entry
// in order; the first failure ends the run as "compute[{i}] ({kind}): {}",
// keeping what earlier entries wrote and added.
Expected<void, std::string> run_compute_list(Blueprint& blueprint, const fs::Path& input_root);

// "aggregate function '{}' not allowed in row-level expression" for the
// first aggregate call of the tree (depth first, left to right).
std::optional<std::string> reject_aggregate_calls(const Expr& expr);

}  // namespace ombrix::blueprint
