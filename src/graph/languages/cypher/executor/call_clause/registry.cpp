// The CALL dispatch: name look-up, YIELD check, size guard, option map.
#include "graph/languages/cypher/executor/call_clause/registry.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/call_clause/procedures.h"
#include "graph/languages/cypher/executor/render.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::cypher {

namespace {

// One name a CALL can use. An alias has its own entry with the same procedure value, so its
// columns and guard flag have to be repeated there and kept equal to those of the main name.
struct ProcedureSpec {
  std::string_view name;  // lower case
  Procedure procedure;
  // The order matters: it is the order of the columns bound when YIELD is left out and of the list
  // in the error for an unknown column.
  std::vector<std::string_view> columns;
  // When true, check_call refuses the procedure on a graph above kWholeGraphNodeLimit if the query
  // has a deadline.
  bool size_guard = false;
};

// Canonical names and aliases with their YIELD columns, in table order.
const std::vector<ProcedureSpec>& procedure_specs() {
  // Built once on first use and never changed, so the pointers find_spec hands out stay valid for
  // the rest of the program. Within one procedure the main name must come before its aliases,
  // because canonical_name takes the first match.
  static const std::vector<ProcedureSpec> specs = {
      {"pagerank", Procedure::Pagerank, {"node", "score"}, true},
      {"betweenness", Procedure::Betweenness, {"node", "score"}, true},
      {"betweenness_centrality", Procedure::Betweenness, {"node", "score"}, true},
      {"degree", Procedure::Degree, {"node", "score"}, true},
      {"degree_centrality", Procedure::Degree, {"node", "score"}, true},
      {"closeness", Procedure::Closeness, {"node", "score"}, true},
      {"closeness_centrality", Procedure::Closeness, {"node", "score"}, true},
      {"louvain", Procedure::Louvain, {"node", "community"}, true},
      {"louvain_communities", Procedure::Louvain, {"node", "community"}, true},
      {"label_propagation", Procedure::LabelPropagation, {"node", "community"}, true},
      {"connected_components", Procedure::ConnectedComponents, {"node", "component"}, true},
      {"weakly_connected_components", Procedure::ConnectedComponents, {"node", "component"}, true},
      {"cluster", Procedure::Cluster, {"node", "cluster"}},
      {"ob_knn", Procedure::ObKnn, {"node", "distance_m"}},
      {"affected_tests", Procedure::AffectedTests, {"test_file", "depth"}},
      {"refresh_stats", Procedure::RefreshStats, {"src_type", "edge_type", "tgt_type", "count"}},
      {"db.labels", Procedure::DbLabels, {"name"}},
      {"db.relationshiptypes", Procedure::DbRelationshipTypes, {"name"}},
      {"db.indexes", Procedure::DbIndexes, {"name", "type", "entityType", "labelsOrTypes", "properties", "state"}},
      {"list_procedures", Procedure::ListProcedures, {"name", "description", "yield_columns"}},
      {"orphan_node", Procedure::OrphanNode, {"node"}},
      {"self_loop", Procedure::SelfLoop, {"node"}},
      {"missing_required_edge", Procedure::MissingRequiredEdge, {"node"}},
      {"missing_inbound_edge", Procedure::MissingInboundEdge, {"node"}},
      {"duplicate_title", Procedure::DuplicateTitle, {"node"}},
      {"null_property", Procedure::NullProperty, {"node"}},
      {"cycle_2step", Procedure::Cycle2Step, {"node_a", "node_b"}},
      {"inverse_violation", Procedure::InverseViolation, {"a", "b"}},
      {"transitivity_violation", Procedure::TransitivityViolation, {"a", "b", "c"}},
      {"cardinality_violation", Procedure::CardinalityViolation, {"node", "count"}},
      {"type_domain_violation", Procedure::TypeDomainViolation, {"source", "target"}},
      {"type_range_violation", Procedure::TypeRangeViolation, {"source", "target"}},
      {"parallel_edges", Procedure::ParallelEdges, {"a", "b", "count"}},
  };
  return specs;
}

// The comparison is exact, so the caller must lower-case the name first; "PageRank" finds its
// entry only as "pagerank". Returns null for an unknown name.
const ProcedureSpec* find_spec(std::string_view lower) {
  for (const ProcedureSpec& s : procedure_specs())
    if (s.name == lower) return &s;
  return nullptr;
}

// The canonical name of an alias: the first entry of the same procedure.
std::string_view canonical_name(Procedure p) {
  // "degree_centrality" gives "degree", the earlier of the two entries. db.relationshipTypes is
  // the one name spelled with a capital, which the lower-case table cannot hold, so it is written
  // out here.
  for (const ProcedureSpec& s : procedure_specs())
    if (s.procedure == p) return p == Procedure::DbRelationshipTypes ? "db.relationshipTypes" : s.name;
  return {};
}

constexpr std::string_view kUnknownProcedureList =
    "pagerank, betweenness, degree, closeness, louvain, label_propagation, connected_components, cluster, "
    "list_procedures, orphan_node, self_loop, cycle_2step, missing_required_edge, missing_inbound_edge, "
    "duplicate_title, null_property, inverse_violation, transitivity_violation, cardinality_violation, "
    "type_domain_violation, type_range_violation, parallel_edges, db.labels, db.relationshipTypes, db.indexes";

std::string joined(const std::vector<std::string_view>& columns) {
  std::string out;
  for (std::string_view c : columns) {
    if (!out.empty()) out += ", ";
    out += c;
  }
  return out;
}

// The rows of list_procedures() in output order. The size is fixed by hand: an entry beyond it
// does not compile, and a size larger than the list would leave blank rows at the end. The column
// text repeats what procedure_specs() holds, so a change of columns has to be made in both places.
constexpr std::array<ProcedureListing, 26> kListings = {{
    {"pagerank", "Compute PageRank centrality for all nodes", "node, score"},
    {"betweenness", "Compute betweenness centrality for all nodes", "node, score"},
    {"degree", "Compute degree centrality for all nodes", "node, score"},
    {"closeness", "Compute closeness centrality for all nodes", "node, score"},
    {"louvain", "Detect communities using the Louvain algorithm", "node, community"},
    {"label_propagation", "Detect communities using label propagation", "node, community"},
    {"connected_components", "Find weakly connected components", "node, component"},
    {"cluster",
     "Cluster nodes by spatial location or numeric properties (DBSCAN/K-means). Reads from preceding MATCH.",
     "node, cluster"},
    {"orphan_node",
     "Rule: nodes of {type} with zero matching edges (default: any edge, both directions). Optional: "
     "link_type='X' restricts to that connection type; direction='in'|'out'|'both'.",
     "node"},
    {"self_loop", "Rule: nodes of {type} with a self-loop via {edge}", "node"},
    {"cycle_2step", "Rule: a-{edge}->b-{edge}->a pairs where both nodes are of {type}", "node_a, node_b"},
    {"missing_required_edge", "Rule: nodes of {type} with no outgoing edge of {edge} (direction-validated)", "node"},
    {"missing_inbound_edge", "Rule: nodes of {type} with no incoming edge of {edge} (direction-validated)", "node"},
    {"duplicate_title", "Rule: nodes of {type} whose title is shared with another node of the same type", "node"},
    {"null_property", "Rule: nodes of {type} where {property} is missing, null, or empty", "node"},
    {"inverse_violation", "Rule: (a)-[rel_a]->(b) without a matching (b)-[rel_b]->(a)", "a, b"},
    {"transitivity_violation", "Rule: (a)->(b)->(c) chains under {rel} where the direct (a)->(c) edge is absent",
     "a, b, c"},
    {"cardinality_violation", "Rule: nodes of {type} whose outgoing-{edge} count is outside [min, max]",
     "node, count"},
    {"type_domain_violation", "Rule: edges of {edge} whose source node is not of {expected_source} type",
     "source, target"},
    {"type_range_violation", "Rule: edges of {edge} whose target node is not of {expected_target} type",
     "source, target"},
    {"parallel_edges", "Rule: (a, b) pairs connected by more than one edge of {edge}", "a, b, count"},
    {"ob_knn", "Spatial: k nearest nodes of {target_type} to ({lat}, {lon})", "node, distance_m"},
    {"list_procedures", "List all available procedures", "name, description, yield_columns"},
    {"db.labels", "All node-type names ('labels') in the graph, sorted", "name"},
    {"db.relationshipTypes", "All connection-type names ('relationship types') in the graph, sorted", "name"},
    {"db.indexes", "All indexes in the graph (equality, composite, range), sorted by name",
     "name, type, entityType, labelsOrTypes, properties, state"},
}};

ProcedureRows list_procedures(const ProcedureCall& call) {
  std::vector<BindingRow> rows;
  rows.reserve(kListings.size());
  for (const ProcedureListing& entry : kListings) {
    BindingRow row;
    for (const YieldColumn& y : call.yield) {
      const std::string& bound = y.alias ? *y.alias : y.name;
      // The last branch can stand for yield_columns without a test, because check_call has already
      // turned away any name that is not one of the three columns of this procedure.
      std::string_view text = y.name == "name"          ? entry.name
                              : y.name == "description" ? entry.description
                                                        : entry.yield_columns;
      row.values.insert(bound, Value::string(std::string(text)));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

ProcedureRows dispatch(const ProcedureCall& call) {
  // The algorithm procedures leave here, before the switch, so they need no case in it.
  if (is_algorithm_procedure(call.procedure)) return call_algorithm_procedure(call);
  switch (call.procedure) {
    case Procedure::Cluster: return call_cluster(call);
    case Procedure::ObKnn: return call_knn(call);
    case Procedure::AffectedTests:
    case Procedure::RefreshStats:
    case Procedure::DbLabels:
    case Procedure::DbRelationshipTypes:
    case Procedure::DbIndexes: return call_schema_procedure(call);
    case Procedure::ListProcedures: return list_procedures(call);
    // The rule procedures have no cases of their own. A new Procedure value also lands here unless
    // it gets a case above or is added to is_algorithm_procedure.
    default: return call_rule_procedure(call);
  }
}

}  // namespace

// The span points at a constant array with static storage, so callers may keep it.
std::span<const ProcedureListing> procedure_listings() { return kListings; }

std::vector<BindingRow> apply_yield_columns(const std::vector<std::string>& names,
                                            const std::vector<YieldColumn>& yield, std::string_view column) {
  std::vector<BindingRow> rows;
  rows.reserve(names.size());
  for (const std::string& name : names) {
    BindingRow row;
    // A yield item with another name binds nothing, but the row is still added, so there are
    // always as many rows as names. A column yielded under two aliases is bound under both.
    for (const YieldColumn& y : yield)
      if (y.name == column) row.values.insert(y.alias ? *y.alias : y.name, Value::string(name));
    rows.push_back(std::move(row));
  }
  return rows;
}

// These procedures share one shape that the code below depends on: two columns, "node" and one
// value. An algorithm with a third column would need changes in yielded_names and in the two
// functions that match RETURN items. They are also the procedures whose table entries carry the
// size guard.
bool is_algorithm_procedure(Procedure p) {
  switch (p) {
    case Procedure::Pagerank:
    case Procedure::Betweenness:
    case Procedure::Degree:
    case Procedure::Closeness:
    case Procedure::Louvain:
    case Procedure::LabelPropagation:
    case Procedure::ConnectedComponents: return true;
    default: return false;
  }
}

namespace {

// A CALL past its checks: the procedure, its evaluated options and the
// columns it yields.
struct CheckedCall {
  const ProcedureSpec* entry = nullptr;  // the procedure's row of the table
  ProcedureParams params;
  // A CALL without YIELD binds every column under its own name.
  std::vector<YieldColumn> every_column;

  // Returns a reference either into this object or into the clause, so both must outlive the
  // ProcedureCall built from it. Call it on the object that stays in place, not on one about to be
  // moved.
  const std::vector<YieldColumn>& yield(const clause::Call& call) const {
    return call.yield_columns.empty() ? every_column : call.yield_columns;
  }
};

// The name look-up, the YIELD check, the size guard and the option map.
ExecResult<CheckedCall> check_call(const CypherExecutor& ex, const clause::Call& call) {
  if (auto timed_out = ex.check_deadline()) return unexpected(std::move(*timed_out));

  CheckedCall checked;
  // Only the look-up uses the lower-case form; the error messages below quote the name as the
  // query wrote it.
  checked.entry = find_spec(unicode_lower(call.procedure));
  const ProcedureSpec* entry = checked.entry;
  if (!entry) {
    return unexpected("Unknown procedure '" + call.procedure + "'. Available: " + std::string(kUnknownProcedureList));
  }
  for (const YieldColumn& y : call.yield_columns) {
    bool known = false;
    // Column names, unlike procedure names, are matched with their case, so YIELD Node is refused
    // where YIELD node passes.
    for (std::string_view c : entry->columns) known = known || c == y.name;
    if (!known) {
      return unexpected("Procedure '" + call.procedure + "' does not yield '" + y.name + "'. Available: " +
                        joined(entry->columns));
    }
  }
  // Without a deadline a graph of any size is let through. With one, exactly 2,000,000 nodes still
  // pass and 2,000,001 are refused.
  if (entry->size_guard && ex.deadline()) {
    const uint64_t nodes = ex.graph().graph.node_count();
    if (nodes > kWholeGraphNodeLimit) {
      return unexpected("CALL " + call.procedure + "() on a graph with " + std::to_string(nodes) +
                        " nodes would scan the whole graph. Subgraph scoping is not yet supported \xE2\x80\x94 try "
                        "a smaller graph, or pass timeout_ms=0 to override this guard.");
    }
  }

  // The options are evaluated once for the whole CALL against a row with no bindings, so they
  // cannot take values from the incoming rows.
  const BindingRow empty;
  for (const auto& [name, expression] : call.arguments) {
    auto v = ex.evaluate_expression(expression, empty);
    if (!v) return unexpected(std::move(v).error());
    // When an option is written twice, the later value replaces the earlier one.
    checked.params.insert_or_assign(name, std::move(*v));
  }
  // Filled only when YIELD is absent, the one case in which yield() returns this list.
  if (call.yield_columns.empty())
    for (std::string_view c : entry->columns) checked.every_column.push_back(YieldColumn{std::string(c), std::nullopt});
  return checked;
}

// The names a YIELD list binds an algorithm's node and value to; nothing
// when one name is bound twice.
struct YieldedNames {
  // Views into the YIELD list they were read from, which must outlive this object. Either one is
  // empty when its column is not yielded.
  std::optional<std::string_view> node, value;
};
std::optional<YieldedNames> yielded_names(const std::vector<YieldColumn>& yield) {
  YieldedNames names;
  for (const YieldColumn& y : yield) {
    std::string_view bound = y.alias ? *y.alias : y.name;
    // One name for two things would make a RETURN item ambiguous, so the direct path gives up. An
    // empty optional never equals a name, so the first item always passes.
    if (bound == names.node || bound == names.value) return std::nullopt;
    (y.name == "node" ? names.node : names.value) = bound;
  }
  return names;
}

// The cells of RETURN over an algorithm's yielded columns when every item
// is the yielded value or a property of the yielded node, each bound name
// distinct; nothing otherwise.
std::optional<std::vector<EntryCell>> entry_cells(const std::vector<YieldColumn>& yield,
                                                  const std::vector<ReturnItem>& items) {
  // For YIELD node AS n, score the names are n and score. RETURN n.title, score then gives two
  // cells, the property title and the empty cell that stands for the value. RETURN n, the node
  // itself, matches neither form and gives nothing.
  auto names = yielded_names(yield);
  if (!names) return std::nullopt;
  std::vector<EntryCell> cells;
  cells.reserve(items.size());
  for (const ReturnItem& item : items) {
    if (const auto* var = item.expression.as<expr::Variable>(); var && var->name == names->value) {
      cells.push_back(EntryCell{});
    } else if (const auto* pa = item.expression.as<expr::PropertyAccess>(); pa && pa->variable == names->node) {
      cells.push_back(EntryCell{pa->property});
    } else {
      return std::nullopt;
    }
  }
  return cells;
}

// The items of RETURN over an algorithm's yielded value when it groups by
// that value or not at all: every item the value itself or a plain count,
// sum, avg, min or max of it (count(*) too), at least one of them an
// aggregate; nothing otherwise.
std::optional<std::vector<EntryAggregateItem>> entry_aggregate_items(const std::vector<YieldColumn>& yield,
                                                                     const std::vector<ReturnItem>& items) {
  // RETURN community, count(*) becomes an item without a kind, the grouping key, and a count.
  // RETURN max(score) has no key, so all entries form one group. If the value column is not
  // yielded the function gives nothing, even for count(*) alone.
  auto names = yielded_names(yield);
  if (!names || !names->value) return std::nullopt;
  std::vector<EntryAggregateItem> out;
  bool any = false;
  for (const ReturnItem& item : items) {
    if (const auto* var = item.expression.as<expr::Variable>(); var && var->name == names->value) {
      out.push_back(EntryAggregateItem{});
      continue;
    }
    const auto* fn = item.expression.as<expr::FunctionCall>();
    // DISTINCT and any number of arguments other than one are left to the general path.
    if (!fn || fn->distinct || fn->args.size() != 1) return std::nullopt;
    const bool star = is_star(fn->args[0]);
    if (!star) {
      const auto* arg = fn->args[0].as<expr::Variable>();
      // The argument must be the bare yielded value; an aggregate of a node property or of a
      // larger expression is not taken.
      if (!arg || arg->name != names->value) return std::nullopt;
    }
    auto kind = simple_aggregate_kind(fn->name, star);
    if (!kind) return std::nullopt;
    out.push_back(EntryAggregateItem{kind});
    any = true;
  }
  // Without an aggregate there is nothing to group for, and a plain list of the value belongs to
  // entry_cells.
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

ExecResult<ResultSet> call_procedure(const CypherExecutor& ex, const clause::Call& call, ResultSet rs) {
  auto checked = check_call(ex, call);
  if (!checked) return unexpected(std::move(checked).error());
  const ProcedureSpec& entry = *checked->entry;
  // This holds references to the options, the yield list and the input rows, so `checked`, `call`
  // and `rs` must all live until dispatch returns.
  ProcedureCall pc{ex, entry.procedure, canonical_name(entry.procedure), call.procedure,
                   checked->params, checked->yield(call), rs.rows};
  auto rows = dispatch(pc);
  if (!rows) return unexpected(std::move(rows).error());
  // The input rows are dropped here; a procedure sees them only through the input member of its
  // call.
  ResultSet out;
  out.rows = std::move(*rows);
  return out;
}

// An empty optional means that the query does not fit and nothing has been run, so the caller can
// take the general path. Once the shape is accepted, every outcome is final: a failed check or
// algorithm comes back as an error inside the optional, not as an empty one.
std::optional<ExecResult<CypherResult>> direct_procedure_result(const CypherExecutor& ex, const Query& query) {
  if (query.clauses.size() != 2) return std::nullopt;
  const auto* call = query.clauses[0].as<clause::Call>();
  const auto* ret = query.clauses[1].as<clause::Return>();
  if (!call || !ret || ret->body.distinct || ret->body.having || ret->body.limit_hint || ret->body.items.empty())
    return std::nullopt;
  // Anything unknown takes the general path, which words the errors.
  const ProcedureSpec* entry = find_spec(unicode_lower(call->procedure));
  if (!entry || !is_algorithm_procedure(entry->procedure)) return std::nullopt;
  for (const YieldColumn& y : call->yield_columns)
    if (std::find(entry->columns.begin(), entry->columns.end(), y.name) == entry->columns.end()) return std::nullopt;
  // The full column list is needed here to match the RETURN items, before check_call evaluates any
  // option. check_call later builds its own list for the call itself.
  std::vector<YieldColumn> every_column;
  for (std::string_view c : entry->columns) every_column.push_back(YieldColumn{std::string(c), std::nullopt});
  const std::vector<YieldColumn>& yield = call->yield_columns.empty() ? every_column : call->yield_columns;
  auto cells = entry_cells(yield, ret->body.items);
  std::optional<std::vector<EntryAggregateItem>> aggregates;
  if (!cells) {
    // Tried only when the items are not plain cells, so from here on exactly one of `cells` and
    // `aggregates` is set, and the choice between the two builders below rests on that.
    aggregates = entry_aggregate_items(yield, ret->body.items);
    if (!aggregates) return std::nullopt;
  }

  auto checked = check_call(ex, *call);
  if (!checked) return ExecResult<CypherResult>(unexpected(std::move(checked).error()));
  // CALL is the first clause of the query, so no rows come in.
  const std::vector<BindingRow> no_input;
  ProcedureCall pc{ex, entry->procedure, canonical_name(entry->procedure), call->procedure,
                   checked->params, checked->yield(*call), no_input};
  auto columns = cells ? algorithm_result_columns(pc, *cells) : aggregated_entry_columns(pc, *aggregates);
  if (!columns) return ExecResult<CypherResult>(unexpected(std::move(columns).error()));
  CypherResult result;
  // The names follow the order of the RETURN items, as do the value columns built from `cells` or
  // `aggregates`, so name and column match by position.
  for (const ReturnItem& item : ret->body.items) result.columns.push_back(item_name(item));
  // The values are produced by column; they stay that way if the executor asks for it and are
  // turned into rows otherwise.
  if (ex.columnar_result) result.by_column = std::move(*columns);
  else result.rows = rows_of_columns(std::move(*columns));
  return ExecResult<CypherResult>(std::move(result));
}

}  // namespace ombrix::cypher
