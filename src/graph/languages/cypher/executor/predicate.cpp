// CypherExecutor::evaluate_predicate: one condition for one row, in three
// values (true, false, unknown) or an error. And / Or short-circuit, IN
// stops at the first equal item, and EXISTS over one hop from one bound node
// walks that node's connections instead of running the pattern matcher.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/core/pattern_matching/bound_pair.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/expression.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"

namespace ombrix::cypher {
namespace {

using PredResult = ExecResult<Truth>;

Truth truth(bool b) { return b ? Truth::True : Truth::False; }

enum class TextTest : uint8_t { StartsWith, EndsWith, Contains };

// Both sides are evaluated before either is tested, so an error in the pattern surfaces even when
// the subject is Null. Null is tested before the kinds, so Null against a number is unknown rather
// than false. An empty part matches every text.
PredResult eval_text_test(const CypherExecutor& ex, const Expression& subject, const Expression& pattern,
                          TextTest test, const BindingRow& row) {
  OB_ASSIGN_OR_RETURN(Value s, ex.evaluate_expression(subject, row));
  OB_ASSIGN_OR_RETURN(Value p, ex.evaluate_expression(pattern, row));
  if (s.is_null() || p.is_null()) return Truth::Unknown;
  // No conversion to text: 1 STARTS WITH '1' is false.
  if (s.tag() != ValueTag::String || p.tag() != ValueTag::String) return Truth::False;
  std::string_view text = s.as_string();
  std::string_view part = p.as_string();
  switch (test) {
    case TextTest::StartsWith: return truth(text.starts_with(part));
    case TextTest::EndsWith: return truth(text.ends_with(part));
    case TextTest::Contains: return truth(text.find(part) != std::string_view::npos);
  }
  return Truth::False;
}

// Membership over items given one at a time: true at the first equal item,
// else unknown when a Null item was seen, else false.
class Membership {
 public:
  // Keeps a reference, so the needle must outlive the object. The needle must not be Null: callers
  // answer unknown for that before they get here, since see() only checks the items.
  explicit Membership(const Value& needle) : needle_(needle) {}
  // True when the answer is settled (an equal item).
  bool see(const Value& item) {
    if (item.is_null()) {
      saw_null_ = true;
      return false;
    }
    return values_equal(needle_, item);
  }
  // Meant for the end of the list, once see() has settled nothing: 3 against [1, Null] is unknown,
  // 3 against [1, 2] and against an empty list is false.
  Truth miss() const { return saw_null_ ? Truth::Unknown : Truth::False; }

 private:
  const Value& needle_;
  bool saw_null_ = false;
};

// A Null on the left is unknown even when the list is empty. Items are evaluated one at a time, so
// those after a match are not evaluated and cannot raise an error.
PredResult eval_in(const CypherExecutor& ex, const pred::In& in, const BindingRow& row) {
  OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(*in.expr, row));
  if (v.is_null()) return Truth::Unknown;
  Membership m(v);
  for (const Expression& item_expr : in.list) {
    OB_ASSIGN_OR_RETURN(Value item, ex.evaluate_expression(item_expr, row));
    if (m.see(item)) return Truth::True;
  }
  return m.miss();
}

PredResult eval_in_literal_set(const CypherExecutor& ex, const pred::InLiteralSet& in, const BindingRow& row) {
  OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(*in.expr, row));
  if (v.is_null()) return Truth::Unknown;
  // The hash lookup comes first because it is cheap. The scan afterwards finds members that
  // values_equal accepts although the set's own equality does not.
  if (in.values.contains(v) || literal_set_any_equal(in.values, v)) return Truth::True;
  // A Null in the set matters only once no member was equal, the same order of decisions as in
  // Membership.
  return in.values.contains(Value::null()) ? Truth::Unknown : Truth::False;
}

PredResult eval_in_expression(const CypherExecutor& ex, const pred::InExpression& in, const BindingRow& row) {
  OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(*in.expr, row));
  if (v.is_null()) return Truth::Unknown;
  // The list is evaluated only when the left side is not Null, so with a Null there an error in
  // the list does not arise.
  OB_ASSIGN_OR_RETURN(Value list, ex.evaluate_expression(*in.list_expr, row));
  if (list.is_null()) return Truth::Unknown;
  Membership m(v);
  if (list.tag() == ValueTag::List) {
    for (const Value& item : list.as_list())
      if (m.see(item)) return Truth::True;
  } else {
    for (const Value& item : value_as_list(list))
      if (m.see(item)) return Truth::True;
  }
  return m.miss();
}

// A variable that holds no node, or a node the graph no longer has, gives false and not unknown,
// so NOT over the check is then true.
Truth eval_label_check(const CypherExecutor& ex, const pred::LabelCheck& lc, const BindingRow& row) {
  std::optional<uint32_t> n = element_node(row, lc.variable);
  if (!n) return Truth::False;
  const NodeData* node = ex.graph().node_weight(*n);
  if (!node) return Truth::False;
  return truth(type_name_of(ex.graph(), node->node_type) == lc.label);
}

// ---- EXISTS ----------------------------------------------------------------------

// A one-hop EXISTS from one bound node, answered by walking that node's
// connections: which end is bound and which way to walk from it.
struct OneHop {
  // The node the row already binds, where the walk starts.
  uint32_t anchor = 0;
  Direction walk = Direction::Outgoing;
  // This and `far` point into the EXISTS pattern, so a plan must not outlive the predicate it was
  // made from.
  const EdgePattern* edge = nullptr;
  const NodePattern* far = nullptr;
};

// A node without a name cannot be bound, so it counts as free.
bool bound_as_node(const NodePattern& n, const BindingRow& row) {
  return n.variable && element_node(row, *n.variable).has_value();
}

// The shortcut's plan, or none when the pattern needs the general way.
std::optional<OneHop> plan_one_hop(const pred::Exists& ex, const BindingRow& row) {
  if (ex.patterns.size() != 1 || ex.patterns[0].elements.size() != 3) return std::nullopt;
  const auto& els = ex.patterns[0].elements;
  const auto* first = std::get_if<NodePattern>(&els[0]);
  const auto* edge = std::get_if<EdgePattern>(&els[1]);
  const auto* last = std::get_if<NodePattern>(&els[2]);
  if (!first || !edge || !last) return std::nullopt;
  // The walk tests at most one connection type and nothing else about the connection, so a pattern
  // that asks for more goes the general way.
  if (edge->var_length || edge->properties || edge->connection_types || edge->edge_filter) return std::nullopt;
  if (edge->direction == PatternDirection::Both) return std::nullopt;
  // Only the far node is put into the row for the WHERE. A named connection would be missing
  // there, so the matcher has to bind it.
  if (ex.where_clause && edge->variable) return std::nullopt;
  const bool first_bound = bound_as_node(*first, row);
  const bool last_bound = bound_as_node(*last, row);
  // Equal means both ends are bound or neither is: the walk needs one known end to start from and
  // one open end to find.
  if (first_bound == last_bound) return std::nullopt;
  const NodePattern& anchor = first_bound ? *first : *last;
  const NodePattern& far = first_bound ? *last : *first;
  // The walk does not test the anchor, so a type or property written on it rules the shortcut out.
  if (anchor.node_type || anchor.properties) return std::nullopt;
  // The walk tests only equality and membership on the far node; other
  // matchers are the matcher's business.
  if (far.properties) {
    for (const auto& [name, m] : *far.properties)
      if (!m.get_if<PropertyMatcher::Equals>() && !m.get_if<PropertyMatcher::In>()) return std::nullopt;
  }
  const bool outgoing = edge->direction == PatternDirection::Outgoing;
  OneHop plan;
  plan.anchor = *element_node(row, *anchor.variable);
  // For (a)-[]->(b) the walk goes out from a bound a and in from a bound b. For (a)<-[]-(b) it
  // goes in from a bound a and out from a bound b, where both flags are false and so equal.
  plan.walk = (outgoing == first_bound) ? Direction::Outgoing : Direction::Incoming;
  plan.edge = edge;
  plan.far = &far;
  return plan;
}

// A far node's field for an inline property of the pattern, by the name
// after the type's aliases; none when the node has no such value.
std::optional<Value> far_node_field(const DirGraph& g, uint32_t index, const NodeData& node,
                                    const std::string& type_name, const std::string& written) {
  // The alias is resolved first, so the names tested below are the resolved ones. Those names are
  // answered before the stored properties, which therefore cannot stand in for them.
  const std::string name = g.resolve_field_alias(type_name, written);
  if (name == "id") return node_id_value(g, index, node);
  if (name == "name" || name == "title") return node_title_value(g, index, node);
  if (name == "type" || name == "label" || name == "node_type") return g.type_alias_value(index, name, type_name);
  return node.properties.get_owned(intern_key(name));
}

// Every test written on the node has to pass. A matcher other than Equals and In would go through
// untested here, which is why plan_one_hop admits only those two.
bool far_node_fits(const DirGraph& g, uint32_t index, const NodePattern& far) {
  const NodeData* node = g.node_weight(index);
  if (!node) return false;
  if (!far.node_type && !far.properties) return true;
  const std::string& type_name = type_name_of(g, node->node_type);
  if (far.node_type && type_name != *far.node_type) return false;
  if (!far.properties) return true;
  for (const auto& [written, matcher] : *far.properties) {
    std::optional<Value> v = far_node_field(g, index, *node, type_name, written);
    // A node without the property fails, whatever the matcher would accept.
    if (!v) return false;
    if (const auto* eq = matcher.get_if<PropertyMatcher::Equals>()) {
      if (!values_equal(*v, eq->value)) return false;
    } else if (const auto* in = matcher.get_if<PropertyMatcher::In>()) {
      bool any = false;
      for (const Value& item : in->values) {
        if (values_equal(*v, item)) {
          any = true;
          break;
        }
      }
      if (!any) return false;
    }
  }
  return true;
}

PredResult exists_one_hop(const CypherExecutor& ex, const pred::Exists& exists, const OneHop& plan,
                          const BindingRow& row) {
  const DirGraph& g = ex.graph();
  std::optional<InternedKey> type;
  if (plan.edge->connection_type) type = intern_key(*plan.edge->connection_type);
  std::optional<BindingRow> scoped;
  // The row is copied only when a WHERE needs the far node in it. One copy serves the whole walk,
  // and the caller's row stays as it was.
  if (exists.where_clause) scoped = row.clone();
  for (const EdgeRef& e : g.graph.edges_directed_filtered(plan.anchor, plan.walk, type)) {
    if (type && e.weight->connection_type != *type) continue;
    // The far end is the target when walking out and the source when walking in.
    const uint32_t candidate = plan.walk == Direction::Outgoing ? e.target : e.source;
    if (!far_node_fits(g, candidate, *plan.far)) continue;
    if (!exists.where_clause) return Truth::True;
    if (plan.far->variable) scoped->nodes.insert(*plan.far->variable, candidate);
    // An error of the condition is the error of EXISTS, not a "no".
    OB_ASSIGN_OR_RETURN(Truth t, ex.evaluate_predicate(**exists.where_clause, *scoped));
    // False and unknown both move on to the next connection, so EXISTS itself ends in true or
    // false and never in unknown.
    if (t == Truth::True) return Truth::True;
  }
  return Truth::False;
}

// Joins the patterns one after another, starting from the given row. Each pattern replaces the
// rows by every consistent pairing of a row with a match, so 2 rows and 3 matches give up to 6.
// The WHERE is asked only of rows that went through all patterns, and one true answer is enough.
PredResult exists_general(const CypherExecutor& ex, const pred::Exists& exists, const BindingRow& row) {
  const MatchContext ctx = subquery_match_context(ex, row);
  std::vector<BindingRow> rows;
  rows.push_back(row.clone());
  for (const Pattern& written : exists.patterns) {
    // Has to live as long as `pattern`, which may refer to it.
    Pattern storage;
    const Pattern& pattern = subquery_pattern(ex, written, row, storage);
    auto matches = pattern_match(ctx, pattern.elements);
    if (!matches) return unexpected(std::move(matches).error());
    std::vector<BindingRow> next;
    for (const BindingRow& r : rows) {
      const bool has_nodes = !r.nodes.empty();
      for (const PatternMatch& m : *matches) {
        // The context binds only the names of the outer row. A name first bound by an earlier
        // pattern of this EXISTS is held to the same node here.
        if (has_nodes && !m.bindings.empty() && !match_consistent_with_row(m, r)) continue;
        BindingRow extended = r.clone();
        bind_match_nodes(ex.graph(), extended, m);
        next.push_back(std::move(extended));
      }
    }
    // One pattern without a consistent match settles the answer, so the patterns after it are not
    // run.
    if (next.empty()) return Truth::False;
    rows = std::move(next);
  }
  if (!exists.where_clause) return Truth::True;
  for (const BindingRow& r : rows) {
    OB_ASSIGN_OR_RETURN(Truth t, ex.evaluate_predicate(**exists.where_clause, r));
    if (t == Truth::True) return Truth::True;
  }
  return Truth::False;
}

// A one-hop EXISTS between two nodes the row binds already: whether a
// connection joins the pair, asked of one end's adjacency, not a match of
// the pattern from scratch. Only a plain step qualifies: at most one type,
// nothing on the connection or the two ends but their names.
struct BoundPair {
  // `from` is the first node as written and `to` the last. The arrow's direction stays in `edge`
  // and does not swap them.
  uint32_t from = 0;
  uint32_t to = 0;
  const EdgePattern* edge = nullptr;
};

bool plain_bound_end(const NodePattern& n) { return !n.node_type && !n.properties; }

// A WHERE is refused because the answer comes from a count of connections alone, with no row to
// test it on. An arrow without direction is accepted here, unlike in plan_one_hop, since the edge
// pattern is handed on whole.
std::optional<BoundPair> plan_bound_pair(const pred::Exists& ex, const BindingRow& row) {
  if (ex.where_clause || ex.patterns.size() != 1 || ex.patterns[0].elements.size() != 3) return std::nullopt;
  const auto& els = ex.patterns[0].elements;
  const auto* first = std::get_if<NodePattern>(&els[0]);
  const auto* edge = std::get_if<EdgePattern>(&els[1]);
  const auto* last = std::get_if<NodePattern>(&els[2]);
  if (!first || !edge || !last || !plain_bound_end(*first) || !plain_bound_end(*last)) return std::nullopt;
  if (edge->variable || edge->var_length || edge->properties || edge->connection_types || edge->edge_filter)
    return std::nullopt;
  if (!first->variable || !last->variable) return std::nullopt;
  // Both ends must resolve to a node of the row; otherwise eval_exists goes on to the next plan.
  std::optional<uint32_t> from = element_node(row, *first->variable);
  std::optional<uint32_t> to = element_node(row, *last->variable);
  if (!from || !to) return std::nullopt;
  return BoundPair{*from, *to, edge};
}

PredResult exists_bound_pair(const CypherExecutor& ex, const BoundPair& pair) {
  // An empty node pattern asks nothing of the far end, which fits because plan_bound_pair admits
  // only ends without type or properties.
  static const NodePattern kAnyEnd;
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  const ConnectionTypeTest types = connection_type_test(ex.graph(), *pair.edge);
  auto n = connections_between(ctx, pair.from, pair.to, *pair.edge, kAnyEnd, types);
  if (!n) return unexpected(std::move(n).error());
  return truth(*n > 0);
}

// A pattern naming a node the row holds as null (an OPTIONAL MATCH found
// none) matches nothing: the name is bound, to no node, and must not be
// taken as a fresh variable that any node fills.
bool names_a_null_node(const pred::Exists& ex, const BindingRow& row) {
  // A name found among the row's nodes is fine, and a name the row does not know at all is a fresh
  // variable. Only a name held as a Null value counts: after an OPTIONAL MATCH that left b Null,
  // EXISTS { (b)-->(c) } is false.
  for (const Pattern& p : ex.patterns)
    for (const PatternElement& el : p.elements) {
      const auto* n = std::get_if<NodePattern>(&el);
      if (!n || !n->variable || row.nodes.get(*n->variable)) continue;
      if (const Value* v = row.values.get(*n->variable); v && v->is_null()) return true;
    }
  return false;
}

// The Null test must come first, because the plans below would see such a name as merely unbound.
// Then the narrowest plan is tried first, and the matcher runs only when neither shortcut fits.
PredResult eval_exists(const CypherExecutor& ex, const pred::Exists& exists, const BindingRow& row) {
  if (names_a_null_node(exists, row)) return Truth::False;
  if (auto pair = plan_bound_pair(exists, row)) return exists_bound_pair(ex, *pair);
  if (auto plan = plan_one_hop(exists, row)) return exists_one_hop(ex, exists, *plan, row);
  return exists_general(ex, exists, row);
}

}  // namespace

// Calls itself for the operands of the logical operators. An error in an operand becomes the error
// of the whole condition, but an operand skipped by a short-circuit is not evaluated and raises
// none.
ExecResult<Truth> CypherExecutor::evaluate_predicate(const Predicate& p, const BindingRow& row) const {
  switch (p.tag()) {
    case PredTag::Comparison: {
      const auto& c = *p.as<pred::Comparison>();
      OB_ASSIGN_OR_RETURN(Value left, evaluate_expression(*c.left, row));
      OB_ASSIGN_OR_RETURN(Value right, evaluate_expression(*c.right, row));
      // Both sides have been evaluated by now, so a Null on one side does not hide an error on the
      // other.
      if (left.is_null() || right.is_null()) return Truth::Unknown;
      OB_ASSIGN_OR_RETURN(bool b, evaluate_comparison(left, c.op, right, this));
      return truth(b);
    }
    case PredTag::And: {
      const auto& x = *p.as<pred::And>();
      OB_ASSIGN_OR_RETURN(Truth l, evaluate_predicate(*x.left, row));
      // Only false settles AND early. After an unknown left the right side still counts: unknown
      // AND false is false, unknown AND true is unknown.
      if (l == Truth::False) return Truth::False;
      OB_ASSIGN_OR_RETURN(Truth r, evaluate_predicate(*x.right, row));
      if (r == Truth::False) return Truth::False;
      return (l == Truth::Unknown || r == Truth::Unknown) ? Truth::Unknown : Truth::True;
    }
    case PredTag::Or: {
      const auto& x = *p.as<pred::Or>();
      OB_ASSIGN_OR_RETURN(Truth l, evaluate_predicate(*x.left, row));
      // The mirror of AND, where only true settles it: unknown OR true is true, unknown OR false
      // is unknown.
      if (l == Truth::True) return Truth::True;
      OB_ASSIGN_OR_RETURN(Truth r, evaluate_predicate(*x.right, row));
      if (r == Truth::True) return Truth::True;
      return (l == Truth::Unknown || r == Truth::Unknown) ? Truth::Unknown : Truth::False;
    }
    case PredTag::Xor: {
      const auto& x = *p.as<pred::Xor>();
      OB_ASSIGN_OR_RETURN(Truth l, evaluate_predicate(*x.left, row));
      OB_ASSIGN_OR_RETURN(Truth r, evaluate_predicate(*x.right, row));
      // Neither side alone can settle XOR, so both are evaluated and one unknown makes the result
      // unknown.
      if (l == Truth::Unknown || r == Truth::Unknown) return Truth::Unknown;
      return truth(l != r);
    }
    case PredTag::Not: {
      OB_ASSIGN_OR_RETURN(Truth t, evaluate_predicate(*p.as<pred::Not>()->operand, row));
      // NOT of unknown stays unknown, so a row whose condition is unknown is not turned into a
      // match by negating it.
      if (t == Truth::Unknown) return Truth::Unknown;
      return truth(t == Truth::False);
    }
    case PredTag::IsNull: {
      OB_ASSIGN_OR_RETURN(Value v, evaluate_expression(*p.as<pred::IsNull>()->expr, row));
      // The one place besides IS NOT NULL where a Null operand gives a definite answer instead of
      // unknown.
      return truth(v.is_null());
    }
    case PredTag::IsNotNull: {
      OB_ASSIGN_OR_RETURN(Value v, evaluate_expression(*p.as<pred::IsNotNull>()->expr, row));
      return truth(!v.is_null());
    }
    case PredTag::In: return eval_in(*this, *p.as<pred::In>(), row);
    case PredTag::InLiteralSet: return eval_in_literal_set(*this, *p.as<pred::InLiteralSet>(), row);
    case PredTag::StartsWith: {
      const auto& x = *p.as<pred::StartsWith>();
      return eval_text_test(*this, *x.expr, *x.pattern, TextTest::StartsWith, row);
    }
    case PredTag::EndsWith: {
      const auto& x = *p.as<pred::EndsWith>();
      return eval_text_test(*this, *x.expr, *x.pattern, TextTest::EndsWith, row);
    }
    case PredTag::Contains: {
      const auto& x = *p.as<pred::Contains>();
      return eval_text_test(*this, *x.expr, *x.pattern, TextTest::Contains, row);
    }
    case PredTag::Exists: return eval_exists(*this, *p.as<pred::Exists>(), row);
    case PredTag::InExpression: return eval_in_expression(*this, *p.as<pred::InExpression>(), row);
    case PredTag::LabelCheck: return eval_label_check(*this, *p.as<pred::LabelCheck>(), row);
  }
  // Every case above returns, so only a tag without a case gets here.
  return Truth::Unknown;
}

// Compares with the members one by one, so a miss costs a pass over the whole set.
// eval_in_literal_set therefore asks the hash first.
bool literal_set_any_equal(const absl::flat_hash_set<Value>& values, const Value& v) {
  for (const Value& member : values)
    if (values_equal(v, member)) return true;
  return false;
}

// Gives the matcher the nodes the row already holds, so that a name in the subquery's pattern
// means the same node as outside it.
MatchContext subquery_match_context(const CypherExecutor& ex, const BindingRow& row) {
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  ctx.bound_nodes.reserve(row.nodes.size());
  for (const auto& [name, index] : row.nodes) ctx.bound_nodes.emplace_back(name, index);
  // Nodes held as values are bound too, as in MATCH.
  for (const auto& [name, v] : row.values) {
    // A name among the row's nodes was added above and must not be bound a second time from its
    // value.
    if (row.nodes.get(name)) continue;
    if (auto n = value_node(v)) ctx.bound_nodes.emplace_back(name, *n);
  }
  return ctx;
}

// Returns either `pattern` itself or `storage`, so both must outlive the reference. `storage` is
// written only when the pattern takes values from the row, which spares the copy otherwise.
const Pattern& subquery_pattern(const CypherExecutor& ex, const Pattern& pattern, const BindingRow& row,
                                Pattern& storage) {
  if (!pattern_refers_to_row(pattern)) return pattern;
  storage = resolve_pattern_properties(ex, pattern, row);
  return storage;
}

// Only names that both sides bind are compared. With a = 7 in the row, a match of a = 7 and b = 9
// is consistent, and one with a = 8 is not.
bool match_consistent_with_row(const PatternMatch& match, const BindingRow& row) {
  for (const auto& [name, binding] : match.bindings) {
    const uint32_t* bound = row.nodes.get(name);
    if (!bound) continue;
    std::optional<uint32_t> index;
    if (const auto* n = binding.get_if<MatchBinding::Node>()) index = n->index;
    if (const auto* r = binding.get_if<MatchBinding::NodeRef>()) index = r->index;
    // When the match binds the name to something other than a node, the index is empty, which
    // equals no number, so the match is refused.
    if (index != *bound) return false;
  }
  return true;
}

}  // namespace ombrix::cypher
