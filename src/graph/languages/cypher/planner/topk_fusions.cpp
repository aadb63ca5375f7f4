// The fusions of a RETURN, an ORDER BY and a literal LIMIT into one
// bounded selection of the k first rows: over the nodes of a leading
// one-node MATCH (the key read before any row is projected), or over the
// rows of any non-aggregating RETURN. The written NULLS choice travels with
// the fused clause, so Null keys land where the ORDER BY puts them.
#include <optional>
#include <string>
#include <utility>

#include "graph/languages/cypher/planner/passes.h"

namespace ombrix::cypher {

std::string expression_text(const Expression& e) {
  if (const auto* v = e.as<expr::Variable>()) return v->name;
  if (const auto* p = e.as<expr::PropertyAccess>()) return p->variable + "." + p->property;
  if (const auto* f = e.as<expr::FunctionCall>()) {
    std::string out = f->name + "(";
    for (size_t i = 0; i < f->args.size(); ++i) out += (i ? ", " : "") + expression_text(f->args[i]);
    return out + ")";
  }
  // A leading marker keeps these apart from names and calls.
  return "\x01" + e.debug_text();
}

// k of `LIMIT k` for an integer literal k >= 1.
std::optional<size_t> positive_limit(const Clause& c) {
  const auto* lim = c.as<clause::Limit>();
  if (!lim) return std::nullopt;
  const auto* lit = lim->count.as<expr::Literal>();
  if (!lit || !lit->value.is(ValueTag::Int64) || lit->value.as_int64() < 1) return std::nullopt;
  return static_cast<size_t>(lit->value.as_int64());
}

namespace {

bool is_window(const Expression& e) { return e.as<expr::WindowFunction>() != nullptr; }

std::string key_text(const OrderItem& item) {
  if (const auto* v = item.expression.as<expr::Variable>()) return v->name;
  return expression_text(item.expression);
}

std::string column_text(const ProjectionItem& item) {
  return item.alias ? *item.alias : expression_text(item.expression);
}

}  // namespace

void fuse_node_scan_top_k(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  if (cs.size() < 4 || !starts_with_node_scan(query)) return;
  size_t at = 1;
  if (cs[1].as<clause::Where>()) {
    if (cs.size() < 5) return;
    at = 2;
  }
  const auto* r = cs[at].as<clause::Return>();
  const auto* ob = cs[at + 1].as<clause::OrderBy>();
  auto k = positive_limit(cs[at + 2]);
  if (!r || !ob || !k || r->body.distinct || r->body.having || ob->items.empty()) return;
  NameSet aliases;
  for (const auto& item : r->body.items) {
    if (contains_aggregate(item.expression) || item.expression.as<expr::FunctionCall>()) return;
    if (item.alias) aliases.insert(*item.alias);
  }
  // The keys are read from the node before projection: none may name a
  // column of the RETURN, nor aggregate.
  NameSet read;
  for (const OrderItem& key : ob->items) {
    if (contains_aggregate(key.expression) || is_window(key.expression)) return;
    add_expression_variables(key.expression, read);
  }
  for (const auto& name : read)
    if (aliases.contains(name)) return;

  clause::FusedNodeScanTopK fused;
  fused.order = ob->items;
  fused.k = *k;
  fused.match_clause = std::move(cs[0].as<clause::Match>()->body);
  fused.projection = std::move(cs[at].as<clause::Return>()->body);
  if (at == 2) fused.where_clause = PredBox(std::move(cs[1].as<clause::Where>()->predicate));
  cs.erase(cs.begin(), cs.begin() + static_cast<std::ptrdiff_t>(at + 3));
  cs.insert(cs.begin(), Clause(std::move(fused)));
}

namespace {

// RETURN (not DISTINCT, no HAVING), an ORDER BY and a literal LIMIT at
// positions i, i+1, i+2: the ORDER BY items and k.
struct ReturnOrderLimit {
  const ReturnClause* ret = nullptr;
  const std::vector<OrderItem>* keys = nullptr;
  size_t k = 0;
};

std::optional<ReturnOrderLimit> return_order_limit(const std::vector<Clause>& cs, size_t i) {
  const auto* r = cs[i].as<clause::Return>();
  const auto* ob = cs[i + 1].as<clause::OrderBy>();
  auto k = positive_limit(cs[i + 2]);
  if (!r || !ob || !k || r->body.distinct || r->body.having || ob->items.empty()) return std::nullopt;
  return ReturnOrderLimit{&r->body, &ob->items, *k};
}

void replace_three(std::vector<Clause>& cs, size_t i, Clause fused) {
  cs.erase(cs.begin() + static_cast<std::ptrdiff_t>(i), cs.begin() + static_cast<std::ptrdiff_t>(i + 3));
  cs.insert(cs.begin() + static_cast<std::ptrdiff_t>(i), std::move(fused));
}

}  // namespace

void fuse_vector_score_order_limit(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  // From clause 1: a RETURN that starts the query is evaluated once on a
  // seeded row, which a fused clause does not get.
  for (size_t i = 1; i + 2 < cs.size(); ++i) {
    auto shape = return_order_limit(cs, i);
    if (!shape) continue;
    const ReturnClause& ret = *shape->ret;
    bool aggregates = false;
    std::optional<size_t> scored;
    for (size_t j = 0; j < ret.items.size(); ++j) {
      const Expression& e = ret.items[j].expression;
      aggregates = aggregates || contains_aggregate(e);
      const auto* f = e.as<expr::FunctionCall>();
      if (!scored && f && f->name == "vector_score") scored = j;
    }
    if (shape->keys->size() != 1) continue;
    const OrderItem& key = shape->keys->front();
    if (aggregates || !scored || key_text(key) != column_text(ret.items[*scored])) continue;
    clause::FusedVectorScoreTopK fused;
    fused.score_item = *scored;
    fused.k = shape->k;
    fused.descending = !key.ascending;
    fused.nulls = key.nulls;
    fused.projection = std::move(cs[i].as<clause::Return>()->body);
    replace_three(cs, i, Clause(std::move(fused)));
  }
}

void fuse_order_by_top_k(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  // From clause 1, as for the vector-score top-k: a leading RETURN needs
  // the seeded row.
  for (size_t i = 1; i + 2 < cs.size(); ++i) {
    auto shape = return_order_limit(cs, i);
    if (!shape) continue;
    const ReturnClause& ret = *shape->ret;
    bool plain_items = true;
    for (const auto& item : ret.items)
      plain_items = plain_items && !contains_aggregate(item.expression) && !is_window(item.expression);
    bool plain_keys = true;
    for (const OrderItem& key : *shape->keys)
      plain_keys = plain_keys && !contains_aggregate(key.expression) && !is_window(key.expression);
    if (!plain_items || !plain_keys) continue;
    clause::FusedOrderByTopK fused;
    // A key that names a column reads that column of the projected row
    // (its alias when it has one), as ORDER BY after RETURN does.
    for (const OrderItem& key : *shape->keys) {
      OrderItem read = key;
      const std::string wanted = key_text(key);
      for (const auto& item : ret.items) {
        if (column_text(item) != wanted) continue;
        read.expression = item.alias ? Expression::variable(*item.alias) : item.expression;
        break;
      }
      fused.order.push_back(std::move(read));
    }
    fused.k = shape->k;
    fused.projection = std::move(cs[i].as<clause::Return>()->body);
    replace_three(cs, i, Clause(std::move(fused)));
  }
}

}  // namespace ombrix::cypher
