// The fusions of a RETURN, an ORDER BY and a literal LIMIT into one
// bounded selection of the k first rows: over the nodes of a leading
// one-node MATCH (the key read before any row is projected, a key that
// names a column of the RETURN or WITH read as that column's expression),
// or over the rows of any non-aggregating RETURN. The written NULLS choice
// travels with the fused clause, so Null keys land where the ORDER BY puts
// them.
#include <optional>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// An ORDER BY key as the node scan reads it, before any row is projected:
// a key that names a column is that column's expression (`s` of `n.score
// AS s`, `m.age` of `n AS m`); a key that reads no column is itself.
// Nothing for a key that reads a column inside a larger expression, or a
// property of a column that is no variable.
std::optional<Expression> key_before_projection(const Expression& key, const std::vector<ProjectionItem>& items) {
  auto item_of = [&](const std::string& name) -> const ProjectionItem* {
    for (const ProjectionItem& item : items)
      if (item.alias && *item.alias == name) return &item;
    return nullptr;
  };
  if (const auto* v = key.as<expr::Variable>()) {
    const ProjectionItem* item = item_of(v->name);
    return item ? item->expression : key;
  }
  if (const auto* pa = key.as<expr::PropertyAccess>()) {
    const ProjectionItem* item = item_of(pa->variable);
    if (!item) return key;
    const auto* named = item->expression.as<expr::Variable>();
    if (!named) return std::nullopt;
    Expression read = key;
    read.as<expr::PropertyAccess>()->variable = named->name;
    return read;
  }
  NameSet read;
  add_expression_variables(key, read);
  for (const std::string& name : read)
    if (item_of(name)) return std::nullopt;
  return key;
}

}  // namespace

// An aggregating RETURN or WITH over a one-node MATCH of one node type
// whose grouping keys tell the nodes apart (the node itself, or its id:
// unique within a type) makes one group per matched node, so each count of
// the node's rows (count(*), count(n)) is 1 in every group. Before an
// ORDER BY and a literal LIMIT the projection is then the same rows
// without the grouping: the counts become the literal 1 under their
// column names, the keys that read them order nothing and are dropped
// (the groups come in the matcher's order, as the projected rows do), and
// the node-scan top-k reads the remaining keys from the nodes. Left as it
// is when no key would remain.
void count_once_per_node(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  if (cs.size() < 4 || !starts_with_node_scan(query)) return;
  const auto& node = std::get<NodePattern>(cs[0].as<clause::Match>()->body.patterns[0].elements[0]);
  if (!node.variable || !node.node_type) return;
  const std::string& var = *node.variable;
  const size_t at = cs[1].as<clause::Where>() ? 2 : 1;
  if (cs.size() < at + 3) return;
  std::vector<ProjectionItem>* items = nullptr;
  bool* distinct = nullptr;
  if (auto* r = cs[at].as<clause::Return>()) {
    if (r->body.having) return;
    items = &r->body.items;
    distinct = &r->body.distinct;
  } else if (auto* w = cs[at].as<clause::With>()) {
    if (w->body.where_clause) return;
    items = &w->body.items;
    distinct = &w->body.distinct;
  } else {
    return;
  }
  auto* ob = cs[at + 1].as<clause::OrderBy>();
  if (!ob || ob->items.empty() || !positive_limit(cs[at + 2])) return;
  bool counted = false;
  bool identified = false;
  NameSet count_names;
  NameSet count_texts;
  for (const ProjectionItem& item : *items) {
    const Expression& e = item.expression;
    if (is_count_of(e, node.variable)) {
      counted = true;
      count_names.insert(item_column_name(item));
      count_texts.insert(expression_text(e));
    } else if (const auto* v = e.as<expr::Variable>()) {
      if (v->name != var) return;
      identified = true;
    } else if (const auto* p = e.as<expr::PropertyAccess>()) {
      if (p->variable != var) return;
      identified = identified || p->property == "id";
    } else {
      return;
    }
  }
  if (!counted || !identified) return;
  // A column name the counts share with a key column is the projection's
  // business.
  for (const ProjectionItem& item : *items)
    if (!is_count_of(item.expression, node.variable) && count_names.contains(item_column_name(item))) return;
  std::vector<OrderItem> kept;
  for (const OrderItem& key : ob->items) {
    const auto* v = key.expression.as<expr::Variable>();
    if ((v && count_names.contains(v->name)) || count_texts.contains(expression_text(key.expression))) continue;
    kept.push_back(key);
  }
  if (kept.empty()) return;
  for (ProjectionItem& item : *items) {
    if (!is_count_of(item.expression, node.variable)) continue;
    item.alias = item_column_name(item);
    item.expression = Expression::literal(Value::int64(1));
  }
  // One row per group already: DISTINCT keeps them all.
  *distinct = false;
  ob->items = std::move(kept);
}

void fuse_node_scan_top_k(Query& query, const PassContext&) {
  auto& cs = query.clauses;
  if (cs.size() < 4 || !starts_with_node_scan(query)) return;
  const size_t at = cs[1].as<clause::Where>() ? 2 : 1;
  if (cs.size() < at + 3) return;
  // The projection: a RETURN, or a WITH that only projects (no WHERE, not
  // DISTINCT), whose scope the fused clause then ends itself.
  ReturnClause* ret = nullptr;
  WithClause* with = nullptr;
  if (auto* r = cs[at].as<clause::Return>()) {
    if (r->body.distinct || r->body.having) return;
    ret = &r->body;
  } else if (auto* w = cs[at].as<clause::With>()) {
    if (w->body.distinct || w->body.where_clause) return;
    with = &w->body;
  } else {
    return;
  }
  const std::vector<ProjectionItem>& items = ret ? ret->items : with->items;
  const auto* ob = cs[at + 1].as<clause::OrderBy>();
  if (!ob || ob->items.empty()) return;
  auto k = positive_limit(cs[at + 2]);
  if (!k) return;
  NameSet aliases;
  for (const auto& item : items) {
    if (contains_aggregate(item.expression) || item.expression.as<expr::FunctionCall>() || is_window(item.expression))
      return;
    // Two columns of one name: which one a key reads is the projection's
    // business.
    if (item.alias && !aliases.insert(*item.alias).second) return;
  }
  // The keys are read from the node before projection: a key naming a
  // column reads that column's expression.
  std::vector<OrderItem> order;
  for (const OrderItem& key : ob->items) {
    if (contains_aggregate(key.expression) || is_window(key.expression)) return;
    auto read = key_before_projection(key.expression, items);
    if (!read) return;
    OrderItem resolved = key;
    resolved.expression = std::move(*read);
    order.push_back(std::move(resolved));
  }

  clause::FusedNodeScanTopK fused;
  fused.order = std::move(order);
  fused.k = *k;
  fused.match_clause = std::move(cs[0].as<clause::Match>()->body);
  if (ret) {
    fused.projection = std::move(*ret);
  } else {
    fused.projection.items = std::move(with->items);
    fused.projection.limit_hint = with->limit_hint;
    fused.ends_scope = true;
  }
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
