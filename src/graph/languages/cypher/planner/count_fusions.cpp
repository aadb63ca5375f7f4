// The fusions that answer a whole counting query from the graph's own
// counters (type lists, per-type connection counts, one node's edge list)
// and the one that folds a one-node MATCH straight into its aggregates.
// Each recognises a fixed shape at the start of the query only; anything
// else stays as written.
#include <optional>
#include <string>
#include <utility>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/render.h"
#include "graph/languages/cypher/planner/passes.h"

namespace ombrix::cypher {

bool is_count_call(const Expression& e) {
  const auto* f = e.as<expr::FunctionCall>();
  return f && f->name == "count" && !f->distinct && f->args.size() == 1;
}

bool is_count_of(const Expression& e, const std::optional<std::string>& variable) {
  if (!is_count_call(e)) return false;
  const Expression& arg = e.as<expr::FunctionCall>()->args[0];
  if (arg.as<expr::Star>()) return true;
  const auto* v = arg.as<expr::Variable>();
  return v && variable && v->name == *variable;
}

std::string item_column_name(const ProjectionItem& item) {
  return item.alias ? *item.alias : expression_to_string(item.expression);
}

bool is_bare_node(const NodePattern& n) { return !n.node_type && !n.properties; }

bool starts_with_node_scan(const Query& query) {
  const auto* m = query.clauses.empty() ? nullptr : query.clauses[0].as<clause::Match>();
  if (!m || m->body.patterns.size() != 1 || !m->body.path_assignments.empty()) return false;
  const auto& elements = m->body.patterns[0].elements;
  return elements.size() == 1 && std::holds_alternative<NodePattern>(elements[0]);
}

bool is_plain_relationship(const EdgePattern& e) {
  return !e.var_length && !e.properties && !e.edge_filter && !e.connection_types &&
         e.direction != PatternDirection::Both;
}

namespace {

// A call `name(v)` of exactly one argument, the bare variable v.
bool is_call_of_variable(const Expression& e, std::string_view name, const std::optional<std::string>& variable) {
  const auto* f = e.as<expr::FunctionCall>();
  if (!f || f->name != name || f->args.size() != 1 || !variable) return false;
  const auto* v = f->args[0].as<expr::Variable>();
  return v && v->name == *variable;
}

// The MATCH and RETURN at the start of the query, when clause 0 is a MATCH
// of exactly one pattern and no path names and clause 1 a plain RETURN.
struct LeadingCount {
  const Pattern* pattern = nullptr;
  const ReturnClause* ret = nullptr;
};

std::optional<LeadingCount> leading_count(const Query& query) {
  if (query.clauses.size() < 2) return std::nullopt;
  const auto* m = query.clauses[0].as<clause::Match>();
  const auto* r = query.clauses[1].as<clause::Return>();
  if (!m || !r || r->body.distinct || r->body.having) return std::nullopt;
  if (m->body.patterns.size() != 1 || !m->body.path_assignments.empty()) return std::nullopt;
  return LeadingCount{&m->body.patterns[0], &r->body};
}

// node, relationship, node: the three parts, else nothing.
struct Hop {
  const NodePattern* from = nullptr;
  const EdgePattern* rel = nullptr;
  const NodePattern* to = nullptr;
};

std::optional<Hop> single_hop(const Pattern& p) {
  if (p.elements.size() != 3) return std::nullopt;
  const auto* a = std::get_if<NodePattern>(&p.elements[0]);
  const auto* r = std::get_if<EdgePattern>(&p.elements[1]);
  const auto* b = std::get_if<NodePattern>(&p.elements[2]);
  if (!a || !r || !b) return std::nullopt;
  return Hop{a, r, b};
}

// The value v of an anchor node `({id: v})`: no variable, no type, one
// inline property "id" compared for equality with a literal.
const Value* anchor_value(const NodePattern& n) {
  if (n.variable || n.node_type || !n.properties || n.properties->size() != 1) return nullptr;
  auto it = n.properties->find("id");
  if (it == n.properties->end()) return nullptr;
  const auto* eq = it->second.get_if<PropertyMatcher::Equals>();
  return eq ? &eq->value : nullptr;
}

void replace_leading(Query& query, size_t count, Clause fused) {
  query.clauses.erase(query.clauses.begin(), query.clauses.begin() + static_cast<std::ptrdiff_t>(count));
  query.clauses.insert(query.clauses.begin(), std::move(fused));
}

}  // namespace

void fuse_anchored_edge_count(Query& query, const PassContext& ctx) {
  auto lead = leading_count(query);
  if (!lead) return;
  auto hop = single_hop(*lead->pattern);
  if (!hop || !is_plain_relationship(*hop->rel)) return;
  const bool outgoing = hop->rel->direction == PatternDirection::Outgoing;
  const NodePattern* other = nullptr;
  const Value* id = nullptr;
  bool incoming = false;
  if (is_bare_node(*hop->from) && hop->from->variable && (id = anchor_value(*hop->to))) {
    other = hop->from;
    incoming = outgoing;
  } else if ((id = anchor_value(*hop->from)) && is_bare_node(*hop->to) && hop->to->variable) {
    other = hop->to;
    incoming = !outgoing;
  } else {
    return;
  }
  if (lead->ret->items.size() != 1 || !is_count_of(lead->ret->items[0].expression, other->variable)) return;
  // An untyped anchor matches the id in every node type; only an id that
  // one type alone holds names a single node whose edges answer the count.
  std::optional<uint32_t> anchor;
  for (const std::string& type : ctx.graph.type_indices.type_names()) {
    if (auto node = ctx.graph.lookup_by_id_indexed(type, *id)) {
      if (anchor) return;
      anchor = *node;
    }
  }
  if (!anchor) return;
  clause::FusedCountAnchoredEdges fused;
  fused.incoming = incoming;
  fused.column = item_column_name(lead->ret->items[0]);
  fused.connection_type = hop->rel->connection_type;
  fused.anchor = *anchor;
  replace_leading(query, 2, Clause(std::move(fused)));
}

void fuse_count_short_circuits(Query& query, const PassContext&) {
  auto lead = leading_count(query);
  if (!lead) return;
  const auto& items = lead->ret->items;
  if (auto hop = single_hop(*lead->pattern)) {
    if (!is_bare_node(*hop->from) || !is_bare_node(*hop->to) || !is_plain_relationship(*hop->rel)) return;
    // (a)-[r]->(a) only matches self-loops: the per-type totals overcount it.
    if (hop->from->variable && hop->to->variable && *hop->from->variable == *hop->to->variable) return;
    const auto& r = hop->rel->variable;
    if (hop->rel->connection_type) {
      if (items.size() != 1 || !is_count_of(items[0].expression, r)) return;
      replace_leading(query, 2,
                      Clause(clause::FusedCountTypedEdge{*hop->rel->connection_type, item_column_name(items[0])}));
      return;
    }
    // The operator's columns are the type, then the count: written the
    // other way round, the plain RETURN keeps its own column order.
    if (items.size() == 2 && is_call_of_variable(items[0].expression, "type", r) &&
        is_count_of(items[1].expression, r))
      replace_leading(query, 2,
                      Clause(clause::FusedCountEdgesByType{item_column_name(items[0]), item_column_name(items[1])}));
    return;
  }
  if (lead->pattern->elements.size() != 1) return;
  const auto* n = std::get_if<NodePattern>(&lead->pattern->elements[0]);
  if (!n || n->properties) return;
  if (n->node_type) {
    if (items.size() != 1 || !is_count_of(items[0].expression, n->variable)) return;
    replace_leading(query, 2, Clause(clause::FusedCountTypedNode{*n->node_type, item_column_name(items[0])}));
    return;
  }
  if (items.size() == 1 && is_count_of(items[0].expression, n->variable)) {
    replace_leading(query, 2, Clause(clause::FusedCountAll{item_column_name(items[0])}));
    return;
  }
  if (items.size() == 2 && is_call_of_variable(items[0].expression, "labels", n->variable) &&
      is_count_of(items[1].expression, n->variable))
    replace_leading(query, 2, Clause(clause::FusedCountByType{item_column_name(items[0]), item_column_name(items[1])}));
}

namespace {

bool is_scan_aggregate_item(const Expression& e) {
  if (!contains_aggregate(e)) return true;
  const auto* f = e.as<expr::FunctionCall>();
  if (!f || f->distinct) return false;
  // Stored names are lower case already.
  return f->name == "count" || f->name == "sum" || f->name == "avg" || f->name == "mean" ||
         f->name == "average" || f->name == "min" || f->name == "max";
}

}  // namespace

void fuse_node_scan_aggregate(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  if (cs.size() < 2 || !starts_with_node_scan(query)) return;
  size_t ret_at = 1;
  if (cs[1].as<clause::Where>()) ret_at = 2;
  if (ret_at >= cs.size() || !cs[ret_at].as<clause::Return>()) return;
  const ReturnClause& ret = cs[ret_at].as<clause::Return>()->body;
  bool any = false;
  for (const auto& item : ret.items) {
    if (!is_scan_aggregate_item(item.expression)) return;
    any = any || contains_aggregate(item.expression);
  }
  if (!any) return;
  clause::FusedNodeScanAggregate fused;
  fused.match_clause = std::move(cs[0].as<clause::Match>()->body);
  fused.projection = std::move(cs[ret_at].as<clause::Return>()->body);
  if (ret_at == 2) fused.where_clause = PredBox(std::move(cs[1].as<clause::Where>()->predicate));
  replace_leading(query, ret_at + 1, Clause(std::move(fused)));
}

}  // namespace ombrix::cypher
