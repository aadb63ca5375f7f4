// The data-quality rules: each scans a node type, every node or every edge
// and yields what breaks the rule, with exact comparisons. Names of
// connection types and properties are matched by their hashed key, so an
// unknown one matches nothing; an unknown node type is an error.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/call_clause/procedures.h"
#include "graph/languages/cypher/executor/call_clause/rule_params.h"

namespace ombrix::cypher {

namespace {

// Each rule is one case of a single switch: it reads its parameters, then its YIELD names, then,
// for the rules about a node type, that type's node list. A failure in any of these steps returns
// its error before the scan begins. The scans walk edges through the small helpers and compare
// connection keys. Rows hold nodes as bindings under the caller's column names, while counts go in
// as values. No state is kept from one call to the next.
BindingRow push_procedure_row(const std::string& name, NodeIndex node) {
  BindingRow row;
  row.nodes.insert(name, node);
  return row;
}

// Argument order decides which end of the pair gets which YIELD name.
BindingRow pair_row(const std::string& first, NodeIndex a, const std::string& second, NodeIndex b) {
  BindingRow row;
  row.nodes.insert(first, a);
  row.nodes.insert(second, b);
  return row;
}

// Whether `from` has an outgoing connection of type `key` to `to`.
bool has_edge_to(const DirGraph& g, NodeIndex from, NodeIndex to, InternedKey key) {
  // `from` and `to` may be the same node, which is how the self-loop rule uses this. The scan
  // stops at the first match, so parallel edges make no difference, and an edge without weight
  // data can't match.
  for (const EdgeRef& e : g.graph.edges_directed(from, Direction::Outgoing))
    if (e.target == to && e.weight && e.weight->connection_type == key) return true;
  return false;
}

// Without a key an edge of any kind counts, even one whose weight is null. With a key the weight
// must be present, since the connection type is read from it.
bool has_edge_in_direction(const DirGraph& g, NodeIndex node, Direction dir, std::optional<InternedKey> key) {
  for (const EdgeRef& e : g.graph.edges_directed(node, dir)) {
    if (!key || (e.weight && e.weight->connection_type == *key)) return true;
  }
  return false;
}

// The key becomes a filled optional in the call, so the "any edge" reading can't apply here.
bool has_edge_of_type(const DirGraph& g, NodeIndex node, Direction dir, InternedKey key) {
  return has_edge_in_direction(g, node, dir, key);
}

// The error depends on the type being absent from the index. A type that is present with an empty
// list passes and simply leads to no rows.
ExecResult<IdList> type_nodes(const DirGraph& g, const std::string& type) {
  std::optional<IdList> nodes = g.type_indices.get(type);
  if (!nodes) return unexpected("Type '" + type + "' has no nodes in this graph");
  return *nodes;
}

// Hash set order isn't stable, so the names are sorted to give the same message for the same
// metadata. A set holding B and A gives ["A", "B"], and an empty one gives [].
std::string quoted_list(const absl::flat_hash_set<std::string>& names) {
  std::vector<std::string> sorted(names.begin(), names.end());
  std::sort(sorted.begin(), sorted.end());
  std::string out = "[";
  for (size_t i = 0; i < sorted.size(); ++i) out += (i ? ", \"" : "\"") + sorted[i] + "\"";
  return out + "]";
}

// Refuses a missing-edge rule whose type sits on the wrong side of the
// connection, as recorded in the connection metadata.
std::optional<std::string> check_edge_direction(const DirGraph& g, const std::string& type, const std::string& edge,
                                                bool required, std::string_view procedure) {
  // A connection without metadata raises no objection here, so the rule goes on to its scan.
  auto it = g.connection_type_metadata.find(edge);
  if (it == g.connection_type_metadata.end()) return std::nullopt;
  const auto& sources = it->second.source_types;
  const auto& targets = it->second.target_types;
  // With either side unrecorded there is not enough to call the direction wrong.
  if (sources.empty() || targets.empty()) return std::nullopt;
  // The side tested must match the direction scanned later: outgoing edges need the type among the
  // sources, incoming ones among the targets. A type recorded on both sides passes under either
  // rule.
  if (required ? sources.contains(type) : targets.contains(type)) return std::nullopt;
  const std::string src = quoted_list(sources), tgt = quoted_list(targets);
  std::string head = "DirectionMismatch in CALL " + std::string(procedure) + ": '" + edge + "' flows " + src +
                     " \xE2\x86\x92 " + tgt + " \xE2\x80\x94 '" + type + "' ";
  // From here on the type is known to be absent from the side the rule needs. If it sits on the
  // other side, the sibling rule is suggested; otherwise the message lists the types that would
  // fit.
  if (required) {
    if (targets.contains(type))
      return head + "is on the target side. Use missing_inbound_edge with the same parameters instead.";
    return head + "isn't a source type for this edge. Set type to one of " + src + ", or pick a different edge.";
  }
  if (sources.contains(type))
    return head + "is on the source side. Use missing_required_edge with the same parameters instead.";
  return head + "isn't a target type for this edge. Set type to one of " + tgt + ", or pick a different edge.";
}

// Titles are compared as text, so a title that isn't a string takes part through its debug text. A
// missing or null title gives nullopt, which keeps untitled nodes from counting as duplicates of
// one another.
std::optional<std::string> node_title_text(const DirGraph& g, NodeIndex n) {
  std::optional<Value> title = g.graph.get_node_title(n);
  if (!title || title->is_null()) return std::nullopt;
  if (title->tag() == ValueTag::String) return title->as_string();
  return title->debug_text();
}

// A node without data gives an empty name, so a caller that must tell this apart from a wrong type
// has to check the node first.
std::string type_name_of(const DirGraph& g, NodeIndex n) {
  const NodeData* node = g.node_weight(n);
  return node ? g.interner.resolve(node->node_type) : std::string();
}

// Both macros rely on the local names `p`, `proc` and `call` in run_rule, so renaming one of those
// locals breaks them. They return from the enclosing function on error.
#define OB_RULE_STRING(var, name) OB_ASSIGN_OR_RETURN(std::string var, require_string_param(p, name, proc))
#define OB_RULE_YIELD(var, column) OB_ASSIGN_OR_RETURN(std::string var, resolve_yield_column(call.yield, proc, column))

ProcedureRows run_rule(const ProcedureCall& call) {
  const DirGraph& g = call.ex.graph();
  const ProcedureParams& p = call.params;
  const std::string_view proc = call.canonical;
  std::vector<BindingRow> rows;

  switch (call.procedure) {
    case Procedure::SelfLoop: {
      OB_RULE_STRING(type, "type");
      OB_RULE_STRING(edge, "edge");
      OB_RULE_YIELD(node_col, "node");
      OB_ASSIGN_OR_RETURN(IdList nodes, type_nodes(g, type));
      const InternedKey key = intern_key(edge);
      // has_edge_to answers yes or no, so a node with several loops of this type still gives one
      // row.
      for (uint32_t n : nodes)
        if (has_edge_to(g, n, n, key)) rows.push_back(push_procedure_row(node_col, n));
      return rows;
    }
    case Procedure::OrphanNode: {
      OB_RULE_STRING(type, "type");
      OB_ASSIGN_OR_RETURN(std::optional<std::string> link, optional_string_param(p, "link_type", proc));
      OB_ASSIGN_OR_RETURN(std::optional<std::string> direction, optional_string_param(p, "direction", proc));
      // The comparison is exact, so 'OUT' is refused. The check comes before the type lookup, so a
      // bad direction is reported even when the type is unknown too.
      const std::string dir = direction ? *direction : "both";
      if (dir != "both" && dir != "out" && dir != "in")
        return unexpected("CALL orphan_node: invalid direction '" + dir + "'. Use 'in', 'out', or 'both'.");
      OB_RULE_YIELD(node_col, "node");
      OB_ASSIGN_OR_RETURN(IdList nodes, type_nodes(g, type));
      // Left empty when no link_type is given, which makes an edge of any type enough to save a
      // node from being an orphan.
      std::optional<InternedKey> key;
      if (link) key = intern_key(*link);
      for (uint32_t n : nodes) {
        bool linked = false;
        // 'in' skips the outgoing look and 'out' skips the incoming one. Under 'both' the incoming
        // side is tried only if the outgoing side found nothing, and a node is reported when
        // neither has an edge.
        if (dir != "in") linked = has_edge_in_direction(g, n, Direction::Outgoing, key);
        if (!linked && dir != "out") linked = has_edge_in_direction(g, n, Direction::Incoming, key);
        if (!linked) rows.push_back(push_procedure_row(node_col, n));
      }
      return rows;
    }
    case Procedure::Cycle2Step: {
      OB_RULE_STRING(type, "type");
      OB_RULE_STRING(edge, "edge");
      OB_RULE_YIELD(a_col, "node_a");
      OB_RULE_YIELD(b_col, "node_b");
      OB_ASSIGN_OR_RETURN(IdList nodes, type_nodes(g, type));
      // Lets the far end of an edge be tested for membership of the type without searching the
      // node list for each edge.
      const absl::flat_hash_set<uint32_t> members(nodes.begin(), nodes.end());
      const InternedKey key = intern_key(edge);
      for (uint32_t a : nodes) {
        for (const EdgeRef& e : g.graph.edges_directed(a, Direction::Outgoing)) {
          if (!e.weight || e.weight->connection_type != key) continue;
          const uint32_t b = e.target;
          // Requiring a < b drops self-loops and keeps the pair from being reported again from its
          // other end. With edges 3 to 7 and 7 to 3, the pair is found at a = 3 and rejected at a
          // = 7.
          if (!(a < b) || !members.contains(b) || !has_edge_to(g, b, a, key)) continue;
          rows.push_back(pair_row(a_col, a, b_col, b));
        }
      }
      return rows;
    }
    case Procedure::MissingRequiredEdge:
    case Procedure::MissingInboundEdge: {
      const bool required = call.procedure == Procedure::MissingRequiredEdge;
      OB_RULE_STRING(type, "type");
      OB_RULE_STRING(edge, "edge");
      OB_RULE_YIELD(node_col, "node");
      // This has to come before the scan: a type on the wrong side would have no edges in the
      // scanned direction, and all its nodes would be listed as violations.
      if (auto mismatch = check_edge_direction(g, type, edge, required, proc)) return unexpected(std::move(*mismatch));
      OB_ASSIGN_OR_RETURN(IdList nodes, type_nodes(g, type));
      const InternedKey key = intern_key(edge);
      const Direction dir = required ? Direction::Outgoing : Direction::Incoming;
      for (uint32_t n : nodes)
        if (!has_edge_of_type(g, n, dir, key)) rows.push_back(push_procedure_row(node_col, n));
      return rows;
    }
    case Procedure::DuplicateTitle: {
      OB_RULE_STRING(type, "type");
      OB_RULE_YIELD(node_col, "node");
      OB_ASSIGN_OR_RETURN(IdList nodes, type_nodes(g, type));
      // Two passes are needed, because the first holder of a title isn't known to be a duplicate
      // until a later node repeats it. `texts` stays index for index with `nodes`. Titles A, B, A
      // count as A = 2 and B = 1, so the first and third nodes are reported.
      absl::flat_hash_map<std::string, uint32_t> counts;
      std::vector<std::optional<std::string>> texts;
      texts.reserve(nodes.size());
      for (uint32_t n : nodes) {
        texts.push_back(node_title_text(g, n));
        if (texts.back()) ++counts[*texts.back()];
      }
      for (size_t i = 0; i < nodes.size(); ++i)
        if (texts[i] && counts[*texts[i]] >= 2) rows.push_back(push_procedure_row(node_col, nodes[i]));
      return rows;
    }
    case Procedure::NullProperty: {
      OB_RULE_STRING(type, "type");
      OB_RULE_STRING(property, "property");
      OB_RULE_YIELD(node_col, "node");
      OB_ASSIGN_OR_RETURN(IdList nodes, type_nodes(g, type));
      const InternedKey key = intern_key(property);
      for (uint32_t n : nodes) {
        const NodeData* node = g.node_weight(n);
        // A node without data is passed over, not reported as lacking the property.
        if (!node) continue;
        std::optional<ValueView> v = node->properties.get(key);
        // An absent property, a null and an empty string all count as missing. A zero, a false or
        // a string of one space does not.
        const bool empty = !v || v->get().is_null() ||
                           (v->get().tag() == ValueTag::String && v->get().as_string().empty());
        if (empty) rows.push_back(push_procedure_row(node_col, n));
      }
      return rows;
    }
    case Procedure::InverseViolation: {
      OB_RULE_STRING(rel_a, "rel_a");
      OB_RULE_STRING(rel_b, "rel_b");
      OB_RULE_YIELD(a_col, "a");
      OB_RULE_YIELD(b_col, "b");
      const InternedKey ka = intern_key(rel_a), kb = intern_key(rel_b);
      for (NodeIndex a : g.graph.node_indices()) {
        for (const EdgeRef& e : g.graph.edges_directed(a, Direction::Outgoing)) {
          // Only rel_a edges are examined, so a rel_b edge with no rel_a partner isn't reported;
          // swapping the two parameters checks that side. Passing the same name for both tests
          // whether the connection is symmetric.
          if (!e.weight || e.weight->connection_type != ka || has_edge_to(g, e.target, a, kb)) continue;
          rows.push_back(pair_row(a_col, a, b_col, e.target));
        }
      }
      return rows;
    }
    case Procedure::TransitivityViolation: {
      OB_RULE_STRING(rel, "rel");
      OB_RULE_YIELD(a_col, "a");
      OB_RULE_YIELD(b_col, "b");
      OB_RULE_YIELD(c_col, "c");
      const InternedKey key = intern_key(rel);
      // `successors` answers whether a direct edge from `a` exists, while `order` keeps the
      // targets in the order met, so that row order doesn't depend on hashing. Both are refilled
      // for each `a`.
      absl::flat_hash_set<NodeIndex> successors;
      std::vector<NodeIndex> order;
      for (NodeIndex a : g.graph.node_indices()) {
        successors.clear();
        order.clear();
        for (const EdgeRef& e : g.graph.edges_directed(a, Direction::Outgoing))
          if (e.weight && e.weight->connection_type == key && successors.insert(e.target).second)
            order.push_back(e.target);
        for (NodeIndex b : order) {
          for (const EdgeRef& e : g.graph.edges_directed(b, Direction::Outgoing)) {
            if (!e.weight || e.weight->connection_type != key) continue;
            const NodeIndex c = e.target;
            // Steps back to `a` and loops on `b` are not violations, nor is a `c` that `a` already
            // reaches directly. With edges 1 to 2 and 2 to 3 but none from 1 to 3, the row is (1,
            // 2, 3).
            if (c == a || c == b || successors.contains(c)) continue;
            BindingRow row;
            row.nodes.insert(a_col, a);
            row.nodes.insert(b_col, b);
            row.nodes.insert(c_col, c);
            rows.push_back(std::move(row));
          }
        }
      }
      return rows;
    }
    case Procedure::CardinalityViolation: {
      OB_RULE_STRING(type, "type");
      OB_RULE_STRING(edge, "edge");
      // Clamped before the cast, because a negative number turned unsigned would become a huge
      // minimum that flags nearly every node.
      const uint64_t min = static_cast<uint64_t>(std::max<int64_t>(proc_param_i64(p, "min", 0), 0));
      // Kept optional because a missing maximum means no upper bound, while 0 is a real bound that
      // forbids the edge. A value that isn't a number also leaves the bound off.
      std::optional<uint64_t> max;
      if (const Value* m = find_proc_param(p, "max"); m && (m->tag() == ValueTag::Int64 || m->tag() == ValueTag::Float64))
        max = static_cast<uint64_t>(std::max<int64_t>(proc_param_i64(p, "max", 0), 0));
      OB_RULE_YIELD(node_col, "node");
      OB_RULE_YIELD(count_col, "count");
      OB_ASSIGN_OR_RETURN(IdList nodes, type_nodes(g, type));
      const InternedKey key = intern_key(edge);
      for (uint32_t n : nodes) {
        uint64_t count = 0;
        for (const EdgeRef& e : g.graph.edges_directed(n, Direction::Outgoing))
          if (e.weight && e.weight->connection_type == key) ++count;
        // Both bounds are inclusive. With min 1 and max 2, nodes with 0 or 3 outgoing edges are
        // reported and those with 1 or 2 pass; parallel edges count separately.
        if (count < min || (max && count > *max)) {
          BindingRow row = push_procedure_row(node_col, n);
          row.values.insert(count_col, Value::int64(static_cast<int64_t>(count)));
          rows.push_back(std::move(row));
        }
      }
      return rows;
    }
    case Procedure::TypeDomainViolation:
    case Procedure::TypeRangeViolation: {
      const bool domain = call.procedure == Procedure::TypeDomainViolation;
      OB_RULE_STRING(edge, "edge");
      OB_RULE_STRING(expected, domain ? "expected_source" : "expected_target");
      OB_RULE_YIELD(source_col, "source");
      OB_RULE_YIELD(target_col, "target");
      const InternedKey key = intern_key(edge);
      for (const EdgeRef& e : g.graph.edge_references()) {
        if (!e.weight || e.weight->connection_type != key) continue;
        const NodeIndex checked = domain ? e.source : e.target;
        if (!g.node_weight(checked)) continue;
        // The expected type is compared by name and not looked up, so an unknown name isn't an
        // error here: it makes each edge of this connection whose checked end has data a
        // violation.
        if (type_name_of(g, checked) == expected) continue;
        rows.push_back(pair_row(source_col, e.source, target_col, e.target));
      }
      return rows;
    }
    case Procedure::ParallelEdges: {
      OB_RULE_STRING(edge, "edge");
      OB_RULE_YIELD(a_col, "a");
      OB_RULE_YIELD(b_col, "b");
      OB_RULE_YIELD(count_col, "count");
      const InternedKey key = intern_key(edge);
      // The key is the ordered pair, so edges 1 to 2 and 2 to 1 are counted apart.
      absl::flat_hash_map<std::pair<NodeIndex, NodeIndex>, uint64_t> pairs;
      std::vector<std::pair<NodeIndex, NodeIndex>> order;
      for (const EdgeRef& e : g.graph.edge_references()) {
        if (!e.weight || e.weight->connection_type != key) continue;
        // Testing for exactly 2 records a pair once, at its second edge, while counting goes on.
        // Three edges from 1 to 2 give one entry in `order`, and the row built later reads the
        // final count of 3.
        if (++pairs[{e.source, e.target}] == 2) order.emplace_back(e.source, e.target);
      }
      for (const auto& pair : order) {
        BindingRow row = pair_row(a_col, pair.first, b_col, pair.second);
        row.values.insert(count_col, Value::int64(static_cast<int64_t>(pairs[pair])));
        rows.push_back(std::move(row));
      }
      return rows;
    }
    default: break;
  }
  // Reached when a procedure without a case above is routed here, so a new rule needs its own
  // case.
  return unexpected("BUG: procedure '" + std::string(proc) + "' has no rule");
}

#undef OB_RULE_STRING
#undef OB_RULE_YIELD

}  // namespace

ProcedureRows call_rule_procedure(const ProcedureCall& call) { return run_rule(call); }

}  // namespace ombrix::cypher
