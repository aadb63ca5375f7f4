// The optimiser driver: a fixed, ordered table of named rewrite passes that
// change a parsed query in place. Each pass can be switched off by name; the
// names are part of the Python interface (cypher_pass_names(),
// disabled_passes=). The optimised form is never cached: passes may depend
// on the call's parameters and on the graph's current metadata.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "datatypes/values.h"
#include "graph/languages/cypher/parser/mod.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::cypher {

using QueryParams = absl::flat_hash_map<std::string, Value>;
using PassNameSet = absl::flat_hash_set<std::string>;

struct PassContext {
  const DirGraph& graph;
  const QueryParams& params;
  const PassNameSet& disabled;
};

using PassFn = void (*)(Query& query, const PassContext& ctx);

struct OptimizerPass {
  std::string_view name;
  // Null for a pass that this build does not carry yet: it is listed (and
  // may be disabled) but changes nothing.
  PassFn run;
  // A pass that decides what the query means rather than how it runs (the
  // form of a hop-range walk follows from what the query reads): it runs
  // whether or not it or the whole optimiser is switched off.
  bool always = false;
};

inline constexpr size_t kOptimizerPassCount = 28;

// The table in execution order.
const std::vector<OptimizerPass>& optimizer_passes();
// The 28 names in table order, as new strings.
std::vector<std::string> optimizer_pass_names();
// "Unknown optimizer pass: {}. ..." for a name not in the table; none for
// a known name. The Cypher entry checks every disabled name with it first.
std::optional<std::string> check_pass_name(std::string_view name);
// The empty set of entry points that disable nothing.
const PassNameSet& no_disabled_passes();

// Runs every pass not in `disabled`, in table order, on `query`.
void optimize_query(Query& query, const DirGraph& graph, const QueryParams& params,
                    const PassNameSet& disabled);
void optimize_query_default(Query& query, const DirGraph& graph, const QueryParams& params);

}  // namespace ombrix::cypher
