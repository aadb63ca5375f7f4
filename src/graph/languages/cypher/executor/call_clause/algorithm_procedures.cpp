// The whole-graph algorithm procedures: options read, the algorithm run
// under the query's deadline, one row per node in the algorithm's order.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"
#include "graph/algorithms/centrality.h"
#include "graph/algorithms/communities.h"
#include "graph/algorithms/graph_algorithms.h"
#include "graph/languages/cypher/executor/call_clause/procedures.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/where_clause.h"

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

// Every entry in order, `fn(entry)` on each. The deadline is tested at the
// first entry and then once per stride; a passed one gives its text.
template <class Fn>
std::optional<std::string> each_entry(const CypherExecutor& ex, const std::vector<NodeEntry>& entries, Fn&& fn) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i % kRowDeadlineStride == 0)
      if (auto timed_out = ex.check_deadline()) return timed_out;
    fn(entries[i]);
  }
  return std::nullopt;
}

template <class Entry, class NodeOf, class ValueOf>
std::vector<NodeEntry> to_entries(const std::vector<Entry>& entries, NodeOf node_of, ValueOf value_of) {
  std::vector<NodeEntry> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) out.push_back(NodeEntry{node_of(e), value_of(e)});
  return out;
}

// `body(begin, end)` over [0, n): in pieces on the worker pool for many
// entries of a memory or mapped graph. The other forms are read on this
// thread: a recording backend logs its reads in order, and a disk graph
// hands out each node it reads under one lock.
template <class Body>
void in_pieces(const DirGraph& graph, size_t n, Body&& body) {
  constexpr size_t kPiece = size_t{1} << 13;
  const GraphBackend::Form form = graph.graph.form();
  if (n < 2 * kPiece || (form != GraphBackend::Form::Memory && form != GraphBackend::Form::Mapped)) {
    body(0, n);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, n, kPiece),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
}

AlgorithmEntries score_entries(const Result<std::vector<algo::NodeScore>>& scores) {
  if (!scores) return unexpected(algorithm_message(scores.error()));
  return to_entries(
      *scores, [](const algo::NodeScore& s) { return s.node; },
      [](const algo::NodeScore& s) { return Value::float64(s.score); });
}

AlgorithmEntries community_entries(const Result<algo::CommunityResult>& communities) {
  if (!communities) return unexpected(algorithm_message(communities.error()));
  using Assignment = std::pair<NodeIndex, uint32_t>;
  return to_entries(
      communities->assignments, [](const Assignment& a) { return a.first; },
      [](const Assignment& a) { return Value::int64(static_cast<int64_t>(a.second)); });
}

// Every node of every component, components numbered by position (the
// largest is 0).
AlgorithmEntries component_entries(const std::vector<algo::Component>& components) {
  size_t total = 0;
  for (const algo::Component& component : components) total += component.size();
  std::vector<NodeEntry> out;
  out.reserve(total);
  for (size_t c = 0; c < components.size(); ++c) {
    const Value number = Value::int64(static_cast<int64_t>(c));
    for (NodeIndex node : components[c]) out.push_back(NodeEntry{node, number});
  }
  return out;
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

AlgorithmEntries algorithm_entries(const ProcedureCall& call) {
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
      return score_entries(algo::pagerank(g, o, deadline));
    }
    case Procedure::Betweenness:
    case Procedure::Closeness: {
      auto o = sampled_options(call);
      if (!o) return unexpected(std::move(o).error());
      return score_entries(call.procedure == Procedure::Betweenness ? algo::betweenness_centrality(g, *o, deadline)
                                                                    : algo::closeness_centrality(g, *o, deadline));
    }
    case Procedure::Degree: {
      algo::DegreeOptions o;
      o.normalized = proc_param_bool(p, "normalized", true);
      o.connection_types = proc_param_connection_types(p);
      return score_entries(algo::degree_centrality(g, o, deadline));
    }
    case Procedure::Louvain: {
      algo::LouvainOptions o;
      o.resolution = proc_param_f64(p, "resolution", 1.0);
      o.weight_property = proc_param_string(p, "weight_property");
      o.connection_types = proc_param_connection_types(p);
      return community_entries(algo::louvain(g, o, deadline));
    }
    case Procedure::LabelPropagation: {
      algo::LabelPropagationOptions o;
      o.max_iterations = proc_param_usize(p, "max_iterations", 100);
      o.connection_types = proc_param_connection_types(p);
      return community_entries(algo::label_propagation(g, o, deadline));
    }
    case Procedure::ConnectedComponents: {
      auto components = algo::connected_components(g, deadline);
      if (!components) return unexpected(algorithm_message(components.error()));
      return component_entries(*components);
    }
    default: break;
  }
  return unexpected("CALL " + std::string(call.canonical) + "() is not an algorithm procedure");
}

ProcedureRows call_algorithm_procedure(const ProcedureCall& call) {
  AlgorithmEntries entries = algorithm_entries(call);
  if (!entries) return unexpected(std::move(entries).error());
  std::vector<BindingRow> rows;
  rows.reserve(entries->size());
  auto timed_out = each_entry(call.ex, *entries, [&](const NodeEntry& e) {
    rows.push_back(node_value_row(call.yield, e.node, e.value));
  });
  if (timed_out) return unexpected(std::move(*timed_out));
  return rows;
}

ExecResult<std::vector<std::vector<Value>>> algorithm_result_columns(const ProcedureCall& call,
                                                                     const std::vector<EntryCell>& cells) {
  AlgorithmEntries entries = algorithm_entries(call);
  if (!entries) return unexpected(std::move(entries).error());
  const std::vector<NodeEntry>& all = *entries;
  // The entries come in score order, which visits the node records at
  // random: many workers reading at once overlap those misses, and each
  // column is written where it lies (its fresh pages fault in parallel).
  const DirGraph& graph = call.ex.graph();
  std::vector<std::vector<Value>> columns(cells.size());
  for (size_t c = 0; c < cells.size(); ++c) {
    if (auto timed_out = call.ex.check_deadline()) return unexpected(std::move(*timed_out));
    std::vector<Value>& column = columns[c];
    column.resize(all.size());
    const std::optional<std::string>& property = cells[c].property;
    in_pieces(graph, all.size(), [&](size_t begin, size_t end) {
      if (!property) {
        for (size_t i = begin; i < end; ++i) column[i] = all[i].value;
        return;
      }
      NodePropertyReader reader(graph, *property);
      for (size_t i = begin; i < end; ++i) column[i] = reader.read(all[i].node);
    });
  }
  return columns;
}

ExecResult<std::vector<std::vector<Value>>> aggregated_entry_columns(const ProcedureCall& call,
                                                                     const std::vector<EntryAggregateItem>& items) {
  AlgorithmEntries entries = algorithm_entries(call);
  if (!entries) return unexpected(std::move(entries).error());
  std::vector<size_t> aggregates;
  bool keyed = false;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].kind) aggregates.push_back(i);
    else keyed = true;
  }
  GroupTable<std::vector<Accumulator>> table;
  // Entries of one value mostly come together (a component's nodes, say):
  // the group of the previous entry is tried before the table.
  int64_t last = -1;
  auto timed_out = each_entry(call.ex, *entries, [&](const NodeEntry& e) {
    int64_t g = last;
    if (g < 0 || (keyed && !(table.groups()[g].key[0].value == e.value && !value_holds_nan(e.value)))) {
      GroupKey key;
      if (keyed) key.push_back(KeyElem{false, e.value});
      g = table.find_or_add(std::move(key), true);
      last = g;
    }
    std::vector<Accumulator>& acc = table.groups()[g].payload;
    if (acc.empty()) acc.resize(aggregates.size());
    for (size_t a = 0; a < aggregates.size(); ++a) {
      const AggregateKind kind = *items[aggregates[a]].kind;
      if (kind == AggregateKind::CountRows) ++acc[a].count;
      else acc[a].add(e.value, kind);
    }
  });
  if (timed_out) return unexpected(std::move(*timed_out));
  auto& groups = table.groups();
  // No grouping and no entries: one row of empty results.
  if (groups.empty() && !keyed) groups.push_back({GroupKey{}, std::vector<Accumulator>(aggregates.size())});
  std::vector<std::vector<Value>> columns(items.size());
  for (auto& column : columns) column.reserve(groups.size());
  for (auto& group : groups) {
    for (size_t i = 0, a = 0; i < items.size(); ++i) {
      if (!items[i].kind) {
        columns[i].push_back(group.key[0].value);
        continue;
      }
      ExecResult<Value> v = group.payload[a++].result(*items[i].kind);
      if (!v) return unexpected(std::move(v).error());
      columns[i].push_back(std::move(*v));
    }
  }
  return columns;
}

}  // namespace ombrix::cypher
