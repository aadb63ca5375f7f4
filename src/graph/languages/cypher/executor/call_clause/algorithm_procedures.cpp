// The whole-graph algorithm procedures: options read, the algorithm run
// under the query's deadline, one row per node in the algorithm's order.
// Procedures whose algorithm is not built yet are refused by name.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/algorithms/graph_algorithms.h"
#include "graph/languages/cypher/executor/call_clause/procedures.h"
#include "graph/languages/cypher/executor/unavailable.h"

namespace ombrix::cypher {

namespace {

// Rows are built without a clock read per row: the deadline is tested at
// the first row and then once per this many.
constexpr uint64_t kRowDeadlineStride = 1u << 20;

// An algorithm's own text (its timeout text above all) without the prefix
// of the error template.
std::string algorithm_message(const GraphError& e) {
  if (const auto* m = e.get_if<graph_error::InvalidArgumentMsg>()) return m->message;
  return e.message();
}

// One row per node of every component, components numbered by position
// (the largest is 0).
ProcedureRows component_rows(const ProcedureCall& call, const std::vector<algo::Component>& components) {
  std::vector<BindingRow> rows;
  uint64_t count = 0;
  for (size_t c = 0; c < components.size(); ++c) {
    for (NodeIndex node : components[c]) {
      if (++count % kRowDeadlineStride == 0)
        if (auto timed_out = call.ex.check_deadline()) return unexpected(std::move(*timed_out));
      BindingRow row;
      for (const YieldColumn& y : call.yield) {
        const std::string& bound = y.alias ? *y.alias : y.name;
        if (y.name == "node") row.nodes.insert(bound, node);
        else row.values.insert(bound, Value::int64(static_cast<int64_t>(c)));
      }
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

}  // namespace

ProcedureRows call_algorithm_procedure(const ProcedureCall& call) {
  const DirGraph& g = call.ex.graph();
  switch (call.procedure) {
    case Procedure::ConnectedComponents: {
      auto components = algo::connected_components(g.graph, call.ex.deadline());
      if (!components) return unexpected(algorithm_message(components.error()));
      return component_rows(call, *components);
    }
    case Procedure::Betweenness:
    case Procedure::Closeness: {
      // The option is checked even before the algorithm exists, so a
      // negative count is refused the same way once it does.
      auto sample = proc_param_sample_size(call.params, call.canonical);
      if (!sample) return unexpected(std::move(sample).error());
      break;
    }
    default: break;
  }
  return unexpected(not_available_message("CALL " + std::string(call.canonical) + "()"));
}

}  // namespace ombrix::cypher
