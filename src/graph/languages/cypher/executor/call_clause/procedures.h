// What every procedure receives and the groups of procedures behind the
// CALL dispatch, one file each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/aggregate_support.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/procedure_params.h"

namespace ombrix::cypher {

enum class Procedure : uint8_t {
  Pagerank, Betweenness, Degree, Closeness, Louvain, LabelPropagation, ConnectedComponents,
  Cluster, ObKnn, AffectedTests, RefreshStats, DbLabels, DbRelationshipTypes, DbIndexes, ListProcedures,
  OrphanNode, SelfLoop, MissingRequiredEdge, MissingInboundEdge, DuplicateTitle, NullProperty, Cycle2Step,
  InverseViolation, TransitivityViolation, CardinalityViolation, TypeDomainViolation, TypeRangeViolation,
  ParallelEdges,
};

struct ProcedureCall {
  const CypherExecutor& ex;
  Procedure procedure;
  std::string_view canonical;  // the lower-case name of the table
  std::string_view written;    // the name as the query wrote it
  const ProcedureParams& params;
  // Never empty: a CALL without YIELD has every column here.
  const std::vector<YieldColumn>& yield;
  const std::vector<BindingRow>& input;
};

using ProcedureRows = ExecResult<std::vector<BindingRow>>;

// One row per name, every item that yields `column` bound to it as a String.
std::vector<BindingRow> apply_yield_columns(const std::vector<std::string>& names,
                                            const std::vector<YieldColumn>& yield, std::string_view column);

// `node` binds the node; the procedure's one other column binds `value`.
BindingRow node_value_row(const std::vector<YieldColumn>& yield, NodeIndex node, const Value& value);

// One entry of a whole-graph algorithm: a node and its score, community or
// component number.
struct NodeEntry {
  NodeIndex node;
  Value value;
};
using AlgorithmEntries = ExecResult<std::vector<NodeEntry>>;
bool is_algorithm_procedure(Procedure p);
// The entries of an algorithm procedure in the algorithm's order.
AlgorithmEntries algorithm_entries(const ProcedureCall& call);
ProcedureRows call_algorithm_procedure(const ProcedureCall& call);
// A result cell of an entry: the entry's value, or a property of its node.
struct EntryCell {
  std::optional<std::string> property;
};
// The result columns of an algorithm procedure straight from its entries,
// one per `cells` item, with no binding rows in between.
ExecResult<std::vector<std::vector<Value>>> algorithm_result_columns(const ProcedureCall& call,
                                                                     const std::vector<EntryCell>& cells);
// A RETURN item over an algorithm's yielded value: the value itself (the
// grouping key) or a plain aggregate of it.
struct EntryAggregateItem {
  std::optional<AggregateKind> kind;  // none for the value itself
};
// The result columns of an algorithm procedure whose RETURN groups its
// entries by their value (or keeps one group) and aggregates the value, as
// the streamed aggregation of the binding rows would: groups in order of
// first appearance, one row of empty results when nothing groups and no
// entry came.
ExecResult<std::vector<std::vector<Value>>> aggregated_entry_columns(const ProcedureCall& call,
                                                                     const std::vector<EntryAggregateItem>& items);
ProcedureRows call_cluster(const ProcedureCall& call);
ProcedureRows call_knn(const ProcedureCall& call);
ProcedureRows call_schema_procedure(const ProcedureCall& call);
ProcedureRows call_rule_procedure(const ProcedureCall& call);

}  // namespace ombrix::cypher
