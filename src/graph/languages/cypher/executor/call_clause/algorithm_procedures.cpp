// The whole-graph algorithm procedures: options read, the algorithm run
// under the query's deadline, one row per node in the algorithm's order.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/algorithms/centrality.h"
#include "graph/algorithms/communities.h"
#include "graph/algorithms/graph_algorithms.h"
#include "graph/languages/cypher/executor/call_clause/procedures.h"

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

// One row per entry in the algorithm's order; `node_of` and `value_of` read
// an entry. The deadline is tested at the first entry and then once per
// stride; a passed one drops every row built.
template <class Entry, class NodeOf, class ValueOf>
ProcedureRows entry_rows(const ProcedureCall& call, const std::vector<Entry>& entries, NodeOf node_of,
                         ValueOf value_of) {
  std::vector<BindingRow> rows;
  rows.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i % kRowDeadlineStride == 0)
      if (auto timed_out = call.ex.check_deadline()) return unexpected(std::move(*timed_out));
    rows.push_back(node_value_row(call.yield, node_of(entries[i]), value_of(entries[i])));
  }
  return rows;
}

ProcedureRows emit_score_rows(const ProcedureCall& call, const Result<std::vector<algo::NodeScore>>& scores) {
  if (!scores) return unexpected(algorithm_message(scores.error()));
  return entry_rows(
      call, *scores, [](const algo::NodeScore& s) { return s.node; },
      [](const algo::NodeScore& s) { return Value::float64(s.score); });
}

ProcedureRows emit_community_rows(const ProcedureCall& call, const Result<algo::CommunityResult>& communities) {
  if (!communities) return unexpected(algorithm_message(communities.error()));
  using Assignment = std::pair<NodeIndex, uint32_t>;
  return entry_rows(
      call, communities->assignments, [](const Assignment& a) { return a.first; },
      [](const Assignment& a) { return Value::int64(static_cast<int64_t>(a.second)); });
}

// One row per node of every component, components numbered by position
// (the largest is 0).
ProcedureRows component_rows(const ProcedureCall& call, const std::vector<algo::Component>& components) {
  size_t total = 0;
  for (const algo::Component& component : components) total += component.size();
  std::vector<BindingRow> rows;
  rows.reserve(total);
  uint64_t count = 0;
  for (size_t c = 0; c < components.size(); ++c) {
    const Value number = Value::int64(static_cast<int64_t>(c));
    for (NodeIndex node : components[c]) {
      if (++count % kRowDeadlineStride == 0)
        if (auto timed_out = call.ex.check_deadline()) return unexpected(std::move(*timed_out));
      rows.push_back(node_value_row(call.yield, node, number));
    }
  }
  return rows;
}

// betweenness and closeness read the same options; a negative sample
// size is refused.
ExecResult<algo::SampledCentralityOptions> sampled_options(const ProcedureCall& call) {
  algo::SampledCentralityOptions o;
  o.normalized = proc_param_bool(call.params, "normalized", true);
  auto sample = proc_param_sample_size(call.params, call.canonical);
  if (!sample) return unexpected(std::move(sample).error());
  o.sample_size = *sample;
  o.connection_types = proc_param_connection_types(call.params);
  return o;
}

}  // namespace

BindingRow node_value_row(const std::vector<YieldColumn>& yield, NodeIndex node, const Value& value) {
  BindingRow row;
  for (const YieldColumn& y : yield) {
    const std::string& bound = y.alias ? *y.alias : y.name;
    if (y.name == "node") row.nodes.insert(bound, node);
    else row.values.insert(bound, value);
  }
  return row;
}

ProcedureRows call_algorithm_procedure(const ProcedureCall& call) {
  const GraphBackend& g = call.ex.graph().graph;
  const Deadline& deadline = call.ex.deadline();
  const ProcedureParams& p = call.params;
  switch (call.procedure) {
    case Procedure::Pagerank: {
      algo::PageRankOptions o;
      o.damping_factor = proc_param_f64(p, "damping_factor", 0.85);
      o.max_iterations = proc_param_usize(p, "max_iterations", 100);
      o.tolerance = proc_param_f64(p, "tolerance", 1e-6);
      o.connection_types = proc_param_connection_types(p);
      return emit_score_rows(call, algo::pagerank(g, o, deadline));
    }
    case Procedure::Betweenness:
    case Procedure::Closeness: {
      auto o = sampled_options(call);
      if (!o) return unexpected(std::move(o).error());
      return emit_score_rows(call, call.procedure == Procedure::Betweenness
                                       ? algo::betweenness_centrality(g, *o, deadline)
                                       : algo::closeness_centrality(g, *o, deadline));
    }
    case Procedure::Degree: {
      algo::DegreeOptions o;
      o.normalized = proc_param_bool(p, "normalized", true);
      o.connection_types = proc_param_connection_types(p);
      return emit_score_rows(call, algo::degree_centrality(g, o, deadline));
    }
    case Procedure::Louvain: {
      algo::LouvainOptions o;
      o.resolution = proc_param_f64(p, "resolution", 1.0);
      o.weight_property = proc_param_string(p, "weight_property");
      o.connection_types = proc_param_connection_types(p);
      return emit_community_rows(call, algo::louvain(g, o, deadline));
    }
    case Procedure::LabelPropagation: {
      algo::LabelPropagationOptions o;
      o.max_iterations = proc_param_usize(p, "max_iterations", 100);
      o.connection_types = proc_param_connection_types(p);
      return emit_community_rows(call, algo::label_propagation(g, o, deadline));
    }
    case Procedure::ConnectedComponents: {
      auto components = algo::connected_components(g, deadline);
      if (!components) return unexpected(algorithm_message(components.error()));
      return component_rows(call, *components);
    }
    default: break;
  }
  return unexpected("CALL " + std::string(call.canonical) + "() is not an algorithm procedure");
}

}  // namespace ombrix::cypher
