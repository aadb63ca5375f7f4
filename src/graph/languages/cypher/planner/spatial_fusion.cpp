// fuse_spatial_join: MATCH (a:A), (b:B) WHERE contains(a, b) [AND rest],
// or MATCH (a:A) [WHERE w1] MATCH (b:B) WHERE contains(a, centroid(b))
// [AND rest], becomes one SpatialJoin when both types carry the spatial
// data it needs.
//
// The join reads no input rows, so it stands only where its MATCH opens the
// query: after an UNWIND, a WITH or an earlier MATCH the rows (and their
// bindings) would be lost. Inline properties of the two nodes (conditions
// the pushdown passes moved there) go with the join, which tests them; a
// matcher that reads another variable keeps the query unfused.
#include <optional>
#include <string>
#include <tuple>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/planner/passes.h"

namespace ombrix::cypher {

namespace {

struct ContainsTest {
  std::string container;
  std::string contained;
  bool use_centroid = false;
  std::optional<Predicate> remainder;
};

const std::string* bare_variable(const Expression& e) {
  const auto* v = e.as<expr::Variable>();
  return v ? &v->name : nullptr;
}

std::optional<ContainsTest> contains_test(const Predicate& p) {
  const auto* c = p.as<pred::Comparison>();
  if (!c || c->op != ComparisonOp::NotEquals) return std::nullopt;
  const auto* rhs = c->right->as<expr::Literal>();
  if (!rhs || !rhs->value.is(ValueTag::Boolean) || rhs->value.as_boolean()) return std::nullopt;
  const auto* call = c->left->as<expr::FunctionCall>();
  if (!call || call->name != "contains" || call->args.size() != 2) return std::nullopt;
  const std::string* container = bare_variable(call->args[0]);
  if (!container) return std::nullopt;
  ContainsTest t;
  t.container = *container;
  if (const std::string* v = bare_variable(call->args[1])) {
    t.contained = *v;
  } else if (const auto* inner = call->args[1].as<expr::FunctionCall>();
             inner && inner->name == "centroid" && inner->args.size() == 1 && bare_variable(inner->args[0])) {
    t.contained = *bare_variable(inner->args[0]);
    t.use_centroid = true;
  } else {
    return std::nullopt;
  }
  if (t.container == t.contained) return std::nullopt;
  return t;
}

std::optional<ContainsTest> find_contains_predicate(const Predicate& p) {
  if (auto t = contains_test(p)) return t;
  if (const auto* a = p.as<pred::And>()) {
    if (auto t = contains_test(*a->left)) {
      t->remainder = *a->right;
      return t;
    }
    if (auto t = contains_test(*a->right)) {
      t->remainder = *a->left;
      return t;
    }
  }
  return std::nullopt;
}

bool spatial_join_types_ok(const DirGraph& graph, const std::string& container, const std::string& contained,
                           bool use_centroid) {
  const SpatialConfig* a = graph.get_spatial_config(container);
  const SpatialConfig* b = graph.get_spatial_config(contained);
  if (!a || !b || !a->geometry) return false;
  return use_centroid ? b->geometry.has_value() : b->location.has_value();
}

struct TypedNode {
  std::string variable;
  std::string type;
  std::optional<PropertyMatchers> properties;
};

bool reads_other_variables(const std::optional<PropertyMatchers>& props) {
  if (!props) return false;
  for (const auto& [name, m] : *props)
    if (m.get_if<PropertyMatcher::EqualsVar>() || m.get_if<PropertyMatcher::EqualsNodeProp>()) return true;
  return false;
}

// A pattern of one node with a variable and a type.
std::optional<TypedNode> typed_single_node(const Pattern& p) {
  if (p.elements.size() != 1) return std::nullopt;
  const auto* n = std::get_if<NodePattern>(&p.elements[0]);
  if (!n || !n->variable || !n->node_type || reads_other_variables(n->properties)) return std::nullopt;
  return TypedNode{*n->variable, *n->node_type, n->properties};
}

const MatchClause* clean_match(const Clause& c) {
  const auto* m = c.as<clause::Match>();
  if (!m || !m->body.path_assignments.empty() || m->body.limit_hint || m->body.distinct_variable) return nullptr;
  return &m->body;
}

// The (container, contained) nodes for the test's variables, when the two
// nodes are exactly those variables in either order.
std::optional<std::pair<TypedNode, TypedNode>> join_types(const ContainsTest& t, const TypedNode& x,
                                                          const TypedNode& y) {
  if (t.container == x.variable && t.contained == y.variable) return std::make_pair(x, y);
  if (t.container == y.variable && t.contained == x.variable) return std::make_pair(y, x);
  return std::nullopt;
}

Clause make_join(ContainsTest t, std::pair<TypedNode, TypedNode> nodes, std::optional<Predicate> remainder) {
  clause::SpatialJoin j;
  j.container_variable = std::move(t.container);
  j.contained_variable = std::move(t.contained);
  j.container_type = std::move(nodes.first.type);
  j.contained_type = std::move(nodes.second.type);
  j.container_properties = std::move(nodes.first.properties);
  j.contained_properties = std::move(nodes.second.properties);
  if (remainder) j.remainder = PredBox(std::move(*remainder));
  j.use_centroid = t.use_centroid;
  return Clause(std::move(j));
}

// MATCH (a:A), (b:B) WHERE ...
bool fuse_two_patterns(Query& q, const DirGraph& graph) {
  const MatchClause* m = clean_match(q.clauses[0]);
  if (!m || m->patterns.size() != 2 || q.clauses.size() < 2) return false;
  const auto* where = q.clauses[1].as<clause::Where>();
  auto x = typed_single_node(m->patterns[0]);
  auto y = typed_single_node(m->patterns[1]);
  if (!where || !x || !y) return false;
  auto t = find_contains_predicate(where->predicate);
  if (!t) return false;
  auto types = join_types(*t, *x, *y);
  if (!types || !spatial_join_types_ok(graph, types->first.type, types->second.type, t->use_centroid)) return false;
  std::optional<Predicate> remainder = std::move(t->remainder);
  q.clauses[0] = make_join(std::move(*t), std::move(*types), std::move(remainder));
  q.clauses.erase(q.clauses.begin() + 1);
  return true;
}

// MATCH (a:A) [WHERE w1] MATCH (b:B) WHERE contains(a, centroid(b)) ...
bool fuse_two_matches(Query& q, const DirGraph& graph) {
  const MatchClause* first = clean_match(q.clauses[0]);
  if (!first || first->patterns.size() != 1) return false;
  auto a = typed_single_node(first->patterns[0]);
  if (!a) return false;
  size_t second_at = 1;
  const Predicate* w1 = nullptr;
  if (second_at < q.clauses.size())
    if (const auto* w = q.clauses[second_at].as<clause::Where>()) {
      w1 = &w->predicate;
      ++second_at;
    }
  if (second_at + 1 >= q.clauses.size()) return false;
  const MatchClause* second = clean_match(q.clauses[second_at]);
  if (!second || second->patterns.size() != 1) return false;
  auto b = typed_single_node(second->patterns[0]);
  const auto* w2 = q.clauses[second_at + 1].as<clause::Where>();
  if (!b || !w2 || b->variable == a->variable) return false;
  auto t = find_contains_predicate(w2->predicate);
  if (!t || !t->use_centroid) return false;
  auto types = join_types(*t, *a, *b);
  if (!types || !spatial_join_types_ok(graph, types->first.type, types->second.type, true)) return false;
  std::optional<Predicate> remainder;
  if (w1 && t->remainder) remainder = Predicate(pred::And{PredBox(*w1), PredBox(std::move(*t->remainder))});
  else if (w1) remainder = *w1;
  else remainder = std::move(t->remainder);
  q.clauses[0] = make_join(std::move(*t), std::move(*types), std::move(remainder));
  q.clauses.erase(q.clauses.begin() + 1, q.clauses.begin() + static_cast<std::ptrdiff_t>(second_at + 2));
  return true;
}

}  // namespace

void fuse_spatial_join(Query& query, const PassContext& ctx) {
  if (query.clauses.empty()) return;
  if (fuse_two_patterns(query, ctx.graph)) return;
  fuse_two_matches(query, ctx.graph);
}

}  // namespace ombrix::cypher
