// CypherExecutor::evaluate_expression: the value of one expression for one
// row of bindings. The first error ends the evaluation and is its result;
// lookups that find nothing and operands of unsuitable kinds give Null.
// Scoped variables (comprehensions, quantifiers, reduce) live in a copy of
// the row, never in the caller's.
#include "graph/languages/cypher/executor/expression.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"
#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {
namespace {

using ExprResult = ExecResult<Value>;

ExprResult fail(std::string message) { return unexpected(std::move(message)); }

// A copy of the row for a scope that rebinds `names`. The names leave every
// map first: a variable reads value bindings before node bindings and a
// property access node bindings before value bindings, so an outer binding
// of the same name in another map would otherwise shadow the scoped one.
BindingRow scoped_copy(const BindingRow& row, std::initializer_list<std::string_view> names) {
  BindingRow copy = row.clone();
  for (std::string_view name : names) {
    copy.nodes.erase(name);
    copy.edges.erase(name);
    copy.paths.erase(name);
    copy.values.erase(name);
  }
  return copy;
}

// The items of a list value without copying a List; other kinds go through
// the list-text rules (anything that is no list is the empty list).
class ListItems {
 public:
  // For a List this points into v, so v must outlive the object. Otherwise it points at the
  // object's own owned_, so a ListItems is used in place and must not be copied or moved.
  explicit ListItems(const Value& v) {
    if (v.tag() == ValueTag::List) {
      items_ = &v.as_list();
    } else {
      owned_ = value_as_list(v);
      items_ = &owned_;
    }
  }
  const ValueList& operator*() const { return *items_; }
  const ValueList* operator->() const { return items_; }

 private:
  ValueList owned_;
  const ValueList* items_ = nullptr;
};

// An index or slice bound: Int64 as it is, Float64 truncated toward zero.
std::optional<int64_t> integer_bound(const Value& v) {
  // 2.9 gives 2 and -2.9 gives -2. Null and text give none, which the callers turn into their own
  // error.
  if (v.tag() == ValueTag::Int64) return v.as_int64();
  if (v.tag() == ValueTag::Float64) return truncate_to_int64(v.as_float64());
  return std::nullopt;
}

// A slice bound clamped into [0, n]; negative bounds count from the end once.
int64_t clamp_bound(int64_t b, int64_t n) {
  // With n = 5, -2 becomes 3, -9 becomes -4 and then 0, and 8 becomes 5. Adding n to a negative
  // bound cannot overflow.
  if (b < 0) b += n;
  if (b < 0) return 0;
  return b > n ? n : b;
}

// The filter of a comprehension on the scoped row: only true keeps the item.
ExecResult<bool> keeps(const CypherExecutor& ex, const Predicate* filter, const BindingRow& scoped) {
  // No filter keeps the item. An error of the filter is passed on, not read as "drop".
  if (!filter) return true;
  OB_ASSIGN_OR_RETURN(Truth t, ex.evaluate_predicate(*filter, scoped));
  return t == Truth::True;
}

// The connection hop `hop` took from `prev`: the recorded one while it still
// joins the two nodes; without a record, a connection between them in
// either direction.
std::optional<uint32_t> hop_edge(const DirGraph& g, uint32_t prev, const PathHop& hop) {
  // Both directions are accepted because a path can walk a connection against its stored
  // direction. A recorded connection that is gone, or joins other nodes now, gives none; no
  // substitute is searched for, since that could be a different relationship.
  if (hop.edge != kNoEdge) {
    auto ends = g.graph.edge_endpoints(hop.edge);
    if (ends && ((ends->first == prev && ends->second == hop.node) ||
                 (ends->first == hop.node && ends->second == prev)))
      return hop.edge;
    return std::nullopt;
  }
  // When connections exist both ways, the one from prev to the hop's node wins.
  if (auto e = g.graph.find_edge(prev, hop.node)) return *e;
  if (auto e = g.graph.find_edge(hop.node, prev)) return *e;
  return std::nullopt;
}

// If no node value can be built, the stub still carries the index, so value_node on the result
// gives back the same node.
Value node_or_stub(const DirGraph& g, uint32_t index) {
  if (auto nv = build_node_value(g, index)) return Value::node(std::move(*nv));
  NodeValue stub;
  stub.id = index;
  return Value::node(std::move(stub));
}

// The stub keeps the binding's ends and index, so value_edge reads the same three numbers back
// from it.
Value rel_or_stub(const DirGraph& g, const EdgeBinding& b) {
  if (auto rv = build_rel_value(g, b.edge)) return Value::relationship(std::move(*rv));
  RelValue stub;
  stub.id = b.edge;
  stub.start_id = b.source;
  stub.end_id = b.target;
  return Value::relationship(std::move(stub));
}

// In a write query a Node, Relationship or Path value is read again from
// the graph: the variable stands for the live element, so a SET since the
// value was made shows. A NodeRef stays a reference.
ExprResult eval_variable(const CypherExecutor& ex, const std::string& name, const BindingRow& row) {
  if (const Value* v = row.values.get(name)) {
    // With a fixed graph the held value cannot be out of date, which spares the rebuild.
    if (ex.graph_fixed()) return *v;
    if (v->is(ValueTag::Node)) return node_or_stub(ex.graph(), v->as_node().id);
    if (auto e = value_edge(*v)) return rel_or_stub(ex.graph(), *e);
    // A path value that lost a node gives none from value_path, so it falls through and is
    // returned as it was held, like numbers, text and NodeRefs.
    if (auto p = value_path(*v)) return Value::path(build_path_value(*p, ex.graph()));
    return *v;
  }
  if (const uint32_t* n = row.nodes.get(name)) return node_or_stub(ex.graph(), *n);
  if (const EdgeBinding* e = row.edges.get(name)) return rel_or_stub(ex.graph(), *e);
  if (const PathBinding* p = row.paths.get(name)) return Value::path(build_path_value(*p, ex.graph()));
  // A name bound nowhere reads as Null; it is not an error, unlike a missing parameter.
  return Value::null();
}

// labels(n)[i] without building the label list: a node has one label.
std::optional<ExprResult> label_index_shortcut(const CypherExecutor& ex, const expr::IndexAccess& ia,
                                               const BindingRow& row) {
  // An empty optional means the expression has another shape and eval_index must go the general
  // way. A Null inside the result is a final answer. Only a plain variable and a literal Int64
  // index qualify, so nothing that could fail is skipped.
  const auto* call = ia.expr->as<expr::FunctionCall>();
  if (!call || call->name != "labels" || call->args.empty()) return std::nullopt;
  const auto* var = call->args[0].as<expr::Variable>();
  const auto* lit = ia.index->as<expr::Literal>();
  if (!var || !lit || lit->value.tag() != ValueTag::Int64) return std::nullopt;
  const int64_t i = lit->value.as_int64();
  // With a single label, 0 and -1 both name it, and other positions are out of range, which is
  // Null as in eval_index.
  if (i != 0 && i != -1) return ExprResult(Value::null());
  std::optional<uint32_t> n = element_node(row, var->name);
  if (!n) return ExprResult(Value::null());
  const NodeData* node = ex.graph().node_weight(*n);
  if (!node) return ExprResult(Value::null());
  return ExprResult(Value::string(type_name_of(ex.graph(), node->node_type)));
}

ExprResult eval_index(const CypherExecutor& ex, const expr::IndexAccess& ia, const BindingRow& row) {
  if (auto shortcut = label_index_shortcut(ex, ia, row)) return std::move(*shortcut);
  // The container goes first, so its error is the one reported when both parts fail.
  OB_ASSIGN_OR_RETURN(Value container, ex.evaluate_expression(*ia.expr, row));
  OB_ASSIGN_OR_RETURN(Value index, ex.evaluate_expression(*ia.index, row));
  std::optional<int64_t> i = integer_bound(index);
  // A Null index has no integer bound either, so it ends in this error and not in Null.
  if (!i) return fail("Index must be an integer, got " + index.debug_text());
  ListItems items(container);
  const int64_t n = static_cast<int64_t>(items->size());
  int64_t at = *i;
  // For 3 items, -1 becomes 2 and -3 becomes 0; -4 becomes -1, which the range check below turns
  // into Null.
  if (at < 0) at += n;
  if (at < 0 || at >= n) return Value::null();
  return (*items)[static_cast<size_t>(at)];
}

ExprResult eval_slice(const CypherExecutor& ex, const expr::ListSlice& sl, const BindingRow& row) {
  OB_ASSIGN_OR_RETURN(Value container, ex.evaluate_expression(*sl.expr, row));
  ListItems items(container);
  const int64_t n = static_cast<int64_t>(items->size());
  // These defaults stand for omitted bounds, so a slice with neither bound is the whole list.
  int64_t start = 0;
  int64_t end = n;
  if (sl.start) {
    OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(**sl.start, row));
    std::optional<int64_t> b = integer_bound(v);
    if (!b) return fail("Slice start must be integer, got " + v.debug_text());
    start = clamp_bound(*b, n);
  }
  if (sl.end) {
    OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(**sl.end, row));
    std::optional<int64_t> b = integer_bound(v);
    if (!b) return fail("Slice end must be integer, got " + v.debug_text());
    end = clamp_bound(*b, n);
  }
  ValueList out;
  // With 5 items, 1..-1 clamps to 1 and 4 and takes the items at 1, 2 and 3. Bounds that cross, as
  // in 3..1, give an empty list; without the test the iterator range would be invalid.
  if (start < end) out.assign(items->begin() + start, items->begin() + end);
  return Value::list(std::move(out));
}

ExprResult eval_case(const CypherExecutor& ex, const expr::Case& c, const BindingRow& row) {
  // The operand is evaluated once, then compared with the candidates in written order. Whatever
  // follows the first match is not evaluated, so an error there does not surface.
  if (c.operand) {
    OB_ASSIGN_OR_RETURN(Value operand, ex.evaluate_expression(**c.operand, row));
    for (const WhenClause& w : c.when_clauses) {
      const auto* cond = std::get_if<ExprBox>(&w.condition.v);
      // Conditions of the other form are passed over: this branch reads expressions, the one below
      // predicates.
      if (!cond) continue;
      OB_ASSIGN_OR_RETURN(Value candidate, ex.evaluate_expression(**cond, row));
      if (values_equal(operand, candidate)) return ex.evaluate_expression(w.result, row);
    }
  } else {
    for (const WhenClause& w : c.when_clauses) {
      const auto* cond = std::get_if<PredBox>(&w.condition.v);
      if (!cond) continue;
      OB_ASSIGN_OR_RETURN(Truth t, ex.evaluate_predicate(**cond, row));
      // Unknown moves on to the next WHEN, just as False does.
      if (t == Truth::True) return ex.evaluate_expression(w.result, row);
    }
  }
  if (c.else_expr) return ex.evaluate_expression(**c.else_expr, row);
  return Value::null();
}

// The path a comprehension's list names directly (nodes(p), rels(p) or
// relationships(p) of a path), with whether it asks for the nodes.
std::optional<std::pair<const PathBinding*, bool>> comprehension_path(const expr::ListComprehension& lc,
                                                                      const BindingRow& row, PathBinding& storage) {
  // None sends the caller to evaluating the list as an ordinary expression. That covers calls on
  // anything but a plain variable, names that hold no path, and path values that lost a node.
  const auto* call = lc.list_expr->as<expr::FunctionCall>();
  if (!call || call->args.empty()) return std::nullopt;
  const bool nodes = call->name == "nodes";
  if (!nodes && call->name != "rels" && call->name != "relationships") return std::nullopt;
  const auto* var = call->args[0].as<expr::Variable>();
  if (!var) return std::nullopt;
  const PathBinding* path = element_path(row, var->name, storage);
  if (!path) return std::nullopt;
  return std::make_pair(path, nodes);
}

ExprResult eval_comprehension(const CypherExecutor& ex, const expr::ListComprehension& lc, const BindingRow& row) {
  const Predicate* filter = lc.filter ? &**lc.filter : nullptr;
  const Expression* map_expr = lc.map_expr ? &**lc.map_expr : nullptr;
  // The path found below may point into storage, so storage has to live until the comprehension is
  // done.
  PathBinding storage;
  if (auto path = comprehension_path(lc, row, storage)) {
    if (path->second)
      return eval_list_comprehension_over_path_nodes(ex, lc.variable, *path->first, filter, map_expr, row);
    return eval_list_comprehension_over_path_rels(ex, lc.variable, *path->first, filter, map_expr, row);
  }
  OB_ASSIGN_OR_RETURN(Value list, ex.evaluate_expression(*lc.list_expr, row));
  ListItems items(list);
  // One copy serves the whole loop: each insert replaces the previous item's binding. The items
  // are read from list, so changing the copy does not disturb the iteration.
  BindingRow scoped = scoped_copy(row, {lc.variable});
  ValueList out;
  for (const Value& item : *items) {
    scoped.values.insert(lc.variable, item);
    OB_ASSIGN_OR_RETURN(bool keep, keeps(ex, filter, scoped));
    if (!keep) continue;
    if (map_expr) {
      OB_ASSIGN_OR_RETURN(Value mapped, ex.evaluate_expression(*map_expr, scoped));
      out.push_back(std::move(mapped));
    } else {
      out.push_back(item);
    }
  }
  return Value::list(std::move(out));
}

ExprResult eval_map_projection(const CypherExecutor& ex, const expr::MapProjection& mp, const BindingRow& row) {
  std::optional<uint32_t> n = element_node(row, mp.variable);
  // A name that stands for no node gives Null, and so does a node that is gone from the graph;
  // neither gives an empty map.
  if (!n) return Value::null();
  const DirGraph& g = ex.graph();
  const NodeData* node = g.node_weight(*n);
  if (!node) return Value::null();
  ValueMap out;
  // Items are applied in written order and a repeated key keeps its last value, so an alias after
  // the all-properties item replaces a property of the same name.
  for (const MapProjectionItem& item : mp.items) {
    if (const auto* p = std::get_if<MapProjectionItem::Property>(&item.v)) {
      // A property asked for by name keeps its key even when the value is Null, whereas the
      // built-in fields below are left out when Null.
      out.insert(p->name, resolve_node_property(g, *n, *node, p->name));
    } else if (std::holds_alternative<MapProjectionItem::AllProperties>(item.v)) {
      for (const char* name : {"title", "id", "type"}) {
        Value v = resolve_node_property(g, *n, *node, name);
        if (!v.is_null()) out.insert(name, std::move(v));
      }
      for (const std::string& name : node->properties.names(g.interner)) {
        // These three were handled above; taking them again from the stored names could bring back
        // a key left out as Null.
        if (name == "id" || name == "type" || name == "title") continue;
        out.insert(name, resolve_node_property(g, *n, *node, name));
      }
    } else {
      const auto& alias = std::get<MapProjectionItem::Alias>(item.v);
      // The alias expression sees the whole row, so it can use other variables than the projected
      // node.
      OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(alias.expr, row));
      out.insert(alias.key, std::move(v));
    }
  }
  return Value::map(std::move(out));
}

ExprResult eval_quantified(const CypherExecutor& ex, const expr::QuantifiedList& q, const BindingRow& row) {
  OB_ASSIGN_OR_RETURN(Value list, ex.evaluate_expression(*q.list_expr, row));
  ListItems items(list);
  BindingRow scoped = scoped_copy(row, {q.variable});
  size_t hits = 0;
  for (const Value& item : *items) {
    scoped.values.insert(q.variable, item);
    OB_ASSIGN_OR_RETURN(Truth t, ex.evaluate_predicate(*q.filter, scoped));
    // Unknown is no hit. For conditions True, Unknown, True: any answers true at the first item,
    // none false at the first, all false at the second, and single false at the third.
    const bool hit = t == Truth::True;
    switch (q.quantifier) {
      case ListQuantifier::Any:
        if (hit) return Value::boolean(true);
        break;
      case ListQuantifier::All:
        if (!hit) return Value::boolean(false);
        break;
      case ListQuantifier::None:
        if (hit) return Value::boolean(false);
        break;
      case ListQuantifier::Single:
        // The count moves only on a hit, and the second one settles the answer without looking at
        // the rest.
        if (hit && ++hits > 1) return Value::boolean(false);
        break;
    }
  }
  // Reached when no item settled the answer. An empty list therefore gives false for any and
  // single, and true for all and none.
  switch (q.quantifier) {
    case ListQuantifier::Any: return Value::boolean(false);
    case ListQuantifier::All:
    case ListQuantifier::None: return Value::boolean(true);
    case ListQuantifier::Single: return Value::boolean(hits == 1);
  }
  return Value::boolean(false);
}

ExprResult eval_reduce(const CypherExecutor& ex, const expr::Reduce& r, const BindingRow& row) {
  // Start value and list are evaluated on the caller's row, so neither can see the accumulator or
  // the item variable. An empty list returns the start value.
  OB_ASSIGN_OR_RETURN(Value acc, ex.evaluate_expression(*r.init, row));
  OB_ASSIGN_OR_RETURN(Value list, ex.evaluate_expression(*r.list_expr, row));
  ListItems items(list);
  BindingRow scoped = scoped_copy(row, {r.accumulator, r.variable});
  for (const Value& item : *items) {
    // In this order, so the item wins when the two names are equal.
    scoped.values.insert(r.accumulator, std::move(acc));
    scoped.values.insert(r.variable, item);
    // The accumulator was moved into the row above and is refilled here. Starting at 0 over [1, 2,
    // 3] with a body that adds the item, it holds 1, 3 and then 6.
    OB_ASSIGN_OR_RETURN(acc, ex.evaluate_expression(*r.body, scoped));
  }
  return acc;
}

// A condition used as a value. Unknown is Null, and errors (an operand's, or
// a pattern of =~ that does not compile) are the expression's error: a
// failure must not read as a result.
ExprResult eval_predicate_value(const CypherExecutor& ex, const Predicate& p, const BindingRow& row) {
  // Comparisons are handled apart because evaluate_comparison answers with a plain bool, which
  // cannot carry Null; a Null operand has to be caught before it.
  if (const auto* c = p.as<pred::Comparison>()) {
    OB_ASSIGN_OR_RETURN(Value left, ex.evaluate_expression(*c->left, row));
    OB_ASSIGN_OR_RETURN(Value right, ex.evaluate_expression(*c->right, row));
    if (left.is_null() || right.is_null()) return Value::null();
    OB_ASSIGN_OR_RETURN(bool b, evaluate_comparison(left, c->op, right, &ex));
    return Value::boolean(b);
  }
  OB_ASSIGN_OR_RETURN(Truth t, ex.evaluate_predicate(p, row));
  if (t == Truth::Unknown) return Value::null();
  return Value::boolean(t == Truth::True);
}

ExprResult eval_count_subquery(const CypherExecutor& ex, const expr::CountSubquery& cs, const BindingRow& row) {
  // Built once from the caller's row and shared by the patterns below.
  const MatchContext ctx = subquery_match_context(ex, row);
  const bool row_has_nodes = !row.nodes.empty();
  int64_t total = 0;
  for (const Pattern& written : cs.patterns) {
    Pattern storage;
    const Pattern& pattern = subquery_pattern(ex, written, row, storage);
    auto matches = pattern_match(ctx, pattern.elements);
    if (!matches) return fail(std::move(matches).error());
    for (const PatternMatch& m : *matches) {
      // A match that contradicts the row is not counted. The check is left out when the row has no
      // node bindings or the match binds nothing.
      if (row_has_nodes && !m.bindings.empty() && !match_consistent_with_row(m, row)) continue;
      // Without a condition the match counts at once, which spares a copy of the row.
      if (!cs.where_clause) {
        ++total;
        continue;
      }
      // A fresh copy per match keeps the names of one match from leaking into the next, while the
      // condition can read both the match and the outer row.
      BindingRow extended = row.clone();
      bind_match_nodes(ex.graph(), extended, m);
      // An error of the condition fails the count rather than reading as
      // "no match".
      OB_ASSIGN_OR_RETURN(Truth t, ex.evaluate_predicate(**cs.where_clause, extended));
      if (t == Truth::True) ++total;
    }
  }
  return Value::int64(total);
}

template <class Op>
ExprResult binary(const CypherExecutor& ex, const Expression& l, const Expression& r, const BindingRow& row, Op op) {
  // Both sides are evaluated before op sees them, left first, so a left error is the one reported
  // and Null on the left does not skip the right.
  OB_ASSIGN_OR_RETURN(Value a, ex.evaluate_expression(l, row));
  OB_ASSIGN_OR_RETURN(Value b, ex.evaluate_expression(r, row));
  return op(a, b);
}

}  // namespace

// The helpers above call back into this switch for their sub-expressions, so an expression nested
// deeply in the query recurses as deeply here.
ExecResult<Value> CypherExecutor::evaluate_expression(const Expression& e, const BindingRow& row) const {
  switch (e.tag()) {
    case ExprTag::PropertyAccess: {
      const auto& pa = *e.as<expr::PropertyAccess>();
      return eval_property_access(pa.variable, pa.property, row);
    }
    case ExprTag::Variable: return eval_variable(*this, e.as<expr::Variable>()->name, row);
    case ExprTag::Literal: return e.as<expr::Literal>()->value;
    case ExprTag::FunctionCall: {
      const auto& call = *e.as<expr::FunctionCall>();
      // The grouping step binds an aggregate's result under its rendered
      // text; expressions around the aggregate read it back here.
      if (contains_aggregate(e)) {
        // The lookup works only if the grouping step rendered the text the same way. A scalar call
        // around an aggregate also passes the test above; when nothing is bound under its own text
        // it goes on as a scalar call.
        if (const Value* v = row.values.get(expression_to_string(e))) return *v;
      }
      return call_scalar_function(call.name, call.args, row);
    }
    case ExprTag::Add:
    case ExprTag::Subtract:
    case ExprTag::Multiply:
    case ExprTag::Divide:
    case ExprTag::Modulo:
    case ExprTag::Concat: {
      // Dereferenced without a check: arithmetic_parts must know each of the six tags listed here,
      // so a tag added to this list has to be added there as well.
      const ArithmeticParts x = *arithmetic_parts(e);
      return binary(*this, *x.left, *x.right, row, x.join);
    }
    case ExprTag::Negate: {
      OB_ASSIGN_OR_RETURN(Value v, evaluate_expression(*e.as<expr::Negate>()->operand, row));
      return negate_value(v);
    }
    case ExprTag::Star: return Value::int64(1);
    case ExprTag::ListLiteral: {
      const auto& items = e.as<expr::ListLiteral>()->items;
      ValueList out;
      out.reserve(items.size());
      for (const Expression& item : items) {
        OB_ASSIGN_OR_RETURN(Value v, evaluate_expression(item, row));
        out.push_back(std::move(v));
      }
      return Value::list(std::move(out));
    }
    case ExprTag::Case: return eval_case(*this, *e.as<expr::Case>(), row);
    case ExprTag::Parameter: {
      const std::string& name = e.as<expr::Parameter>()->name;
      auto it = params().find(name);
      // Only an absent name is an error; a parameter given as Null returns Null.
      if (it == params().end()) return fail("Missing parameter: $" + name);
      return it->second;
    }
    case ExprTag::ListComprehension: return eval_comprehension(*this, *e.as<expr::ListComprehension>(), row);
    case ExprTag::IndexAccess: return eval_index(*this, *e.as<expr::IndexAccess>(), row);
    case ExprTag::ListSlice: return eval_slice(*this, *e.as<expr::ListSlice>(), row);
    case ExprTag::MapProjection: return eval_map_projection(*this, *e.as<expr::MapProjection>(), row);
    case ExprTag::IsNull: {
      // An operand that fails makes the whole test fail; it does not count as null.
      OB_ASSIGN_OR_RETURN(Value v, evaluate_expression(*e.as<expr::IsNull>()->operand, row));
      return Value::boolean(v.is_null());
    }
    case ExprTag::IsNotNull: {
      OB_ASSIGN_OR_RETURN(Value v, evaluate_expression(*e.as<expr::IsNotNull>()->operand, row));
      return Value::boolean(!v.is_null());
    }
    case ExprTag::MapLiteral: {
      ValueMap out;
      for (const auto& [key, value_expr] : e.as<expr::MapLiteral>()->entries) {
        OB_ASSIGN_OR_RETURN(Value v, evaluate_expression(value_expr, row));
        out.insert(key, std::move(v));  // a repeated key keeps its last value
      }
      return Value::map(std::move(out));
    }
    case ExprTag::QuantifiedList: return eval_quantified(*this, *e.as<expr::QuantifiedList>(), row);
    case ExprTag::Reduce: return eval_reduce(*this, *e.as<expr::Reduce>(), row);
    case ExprTag::PredicateExpr: return eval_predicate_value(*this, *e.as<expr::PredicateExpr>()->predicate, row);
    case ExprTag::ExprPropertyAccess: {
      const auto& x = *e.as<expr::ExprPropertyAccess>();
      OB_ASSIGN_OR_RETURN(Value v, evaluate_expression(*x.expr, row));
      return expression_property_component(graph(), v, x.property);
    }
    // A window needs the other rows of the result, and this method sees a single one.
    case ExprTag::WindowFunction: return fail("Window function must appear in RETURN/WITH clause");
    case ExprTag::CountSubquery: return eval_count_subquery(*this, *e.as<expr::CountSubquery>(), row);
  }
  return Value::null();
}

ExecResult<Value> eval_list_comprehension_over_path_nodes(const CypherExecutor& ex, const std::string& variable,
                                                          const PathBinding& path, const Predicate* filter,
                                                          const Expression* map_expr, const BindingRow& row) {
  BindingRow scoped = scoped_copy(row, {variable});
  ValueList out;
  // The bool only carries errors out through OB_TRY; a node that the filter drops returns true as
  // well, so the walk goes on.
  auto visit = [&](uint32_t node) -> ExecResult<bool> {
    // Bound as a node and not as a value, so the filter and the mapping read the live node;
    // scoped_copy has already cleared an outer value of the same name.
    scoped.nodes.insert(variable, node);
    OB_ASSIGN_OR_RETURN(bool keep, keeps(ex, filter, scoped));
    if (!keep) return true;
    if (map_expr) {
      OB_ASSIGN_OR_RETURN(Value mapped, ex.evaluate_expression(*map_expr, scoped));
      out.push_back(std::move(mapped));
    } else if (auto nv = build_node_value(ex.graph(), node)) {
      out.push_back(Value::node(std::move(*nv)));
    } else {
      // A node that cannot be built still takes its place in the list as Null, provided the filter
      // kept it.
      out.push_back(Value::null());
    }
    return true;
  };
  // The start is no hop, so it is visited on its own: a path of 2 hops visits 3 nodes, in path
  // order.
  OB_TRY(visit(path.start));
  for (const PathHop& hop : path.hops) OB_TRY(visit(hop.node));
  return Value::list(std::move(out));
}

ExecResult<Value> eval_list_comprehension_over_path_rels(const CypherExecutor& ex, const std::string& variable,
                                                         const PathBinding& path, const Predicate* filter,
                                                         const Expression* map_expr, const BindingRow& row) {
  const DirGraph& g = ex.graph();
  BindingRow scoped = scoped_copy(row, {variable});
  ValueList out;
  uint32_t prev = path.start;
  for (const PathHop& hop : path.hops) {
    std::optional<RelValue> rel;
    if (auto edge = hop_edge(g, prev, hop)) rel = build_rel_value(g, *edge);
    // A hop whose connection cannot be found or built is represented by its type's text, so the
    // filter and mapping still run once for each hop.
    Value element = rel ? Value::relationship(std::move(*rel)) : Value::string(hop.connection_type);
    // Moved on before the filter runs: a dropped item leaves through continue, and the next hop
    // would otherwise be looked up from the wrong node.
    prev = hop.node;
    // Inserted as a copy, because the element itself may still be moved into the result below.
    scoped.values.insert(variable, element);
    OB_ASSIGN_OR_RETURN(bool keep, keeps(ex, filter, scoped));
    if (!keep) continue;
    if (map_expr) {
      OB_ASSIGN_OR_RETURN(Value mapped, ex.evaluate_expression(*map_expr, scoped));
      out.push_back(std::move(mapped));
    } else {
      out.push_back(std::move(element));
    }
  }
  return Value::list(std::move(out));
}

// Widened before the multiplication, since day 24856 already gives 2147558400, more than 32 signed
// bits hold. Days before the epoch come out negative: -1 gives -86400.
int64_t date_epoch_seconds(Date date) { return static_cast<int64_t>(date.days_since_epoch()) * 86400; }

}  // namespace ombrix::cypher
