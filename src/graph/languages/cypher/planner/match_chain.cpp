// The start of a leading MATCH run as users write it: the selective
// condition on a node late in the pattern, behind a function, and the rest
// of the path in a second MATCH after a pass-through WITH (which
// fold_pass_through_with has removed by now):
//
//   MATCH (p:Person)-[:INTERESTED_IN]->(i:Interest)
//   WHERE toLower(i.name) = toLower($x) AND toLower(p.gender) = $g
//   MATCH (p)-[:LIVES_IN]->(c:City) WHERE c.name = $city ...
//
// Two steps let the start-node choice see such a query as one path:
//
// - chain_leading_matches joins the two MATCH clauses into one path through
//   the node they share, (i)<-[:INTERESTED_IN]-(p)-[:LIVES_IN]->(c), with
//   both WHERE conditions after it. The matcher joins the patterns of
//   consecutive MATCH clauses on their shared variables; a path binds each
//   connection once, so only clauses whose steps no connection satisfies
//   twice are joined: then the path has the same matches, the rows
//   differing only in their order.
// - function_narrowing counts a WHERE conjunct that tests a function of one
//   node's properties as narrowing that node like an inline equality, so
//   that the pattern may start from it.
//
// Both change the rows a WHERE condition meets and their order, so both
// apply only when every condition involved cannot fail on any row
// (infallible.h): no row left out or visited later could then have
// stopped the query with an error. They leave write queries alone (the
// order of their rows is the order of their writes).
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/core/pattern_matching/connection_reuse.h"
#include "graph/languages/cypher/planner/decided.h"
#include "graph/languages/cypher/planner/infallible.h"
#include "graph/languages/cypher/planner/passes.h"
#include "graph/languages/cypher/planner/predicate_parts.h"

namespace ombrix::cypher {

namespace {

using PM = PropertyMatcher;

bool writes(const Query& q) {
  for (const Clause& c : q.clauses) {
    switch (c.tag()) {
      case ClauseTag::Create:
      case ClauseTag::Set:
      case ClauseTag::Delete:
      case ClauseTag::Remove:
      case ClauseTag::Merge:
      case ClauseTag::Call: return true;
      case ClauseTag::Union:
        if (writes(*c.as<clause::Union>()->query)) return true;
        break;
      default: break;
    }
  }
  return false;
}

bool reads_row(const std::optional<PropertyMatchers>& props) {
  if (!props) return false;
  for (const auto& [key, m] : *props)
    if (m.get_if<PM::EqualsVar>() || m.get_if<PM::EqualsNodeProp>()) return true;
  return false;
}

// One pattern of single hops, without a path variable, whose matchers read
// no row value.
bool chainable(const MatchClause& m) {
  if (m.patterns.size() != 1 || !m.path_assignments.empty() || m.limit_hint || m.distinct_variable) return false;
  const Pattern& p = m.patterns[0];
  if (p.elements.empty() || p.elements.size() % 2 == 0) return false;
  for (size_t i = 0; i < p.elements.size(); ++i) {
    const PatternElement& el = p.elements[i];
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      if (i % 2 != 0 || reads_row(n->properties)) return false;
    } else {
      const auto& e = std::get<EdgePattern>(el);
      if (i % 2 == 0 || e.var_length || reads_row(e.properties)) return false;
    }
  }
  return true;
}

// Every variable an element of the pattern writes, with repeats.
std::vector<std::string> element_names(const Pattern& p) {
  std::vector<std::string> out;
  for (const PatternElement& el : p.elements)
    std::visit([&](const auto& e) { if (e.variable) out.push_back(*e.variable); }, el);
  return out;
}

bool is_node_named(const PatternElement& el, const std::string& v) {
  const auto* n = std::get_if<NodePattern>(&el);
  return n && n->variable == v;
}

bool calls_function(const Expression& e) {
  if (e.as<expr::FunctionCall>()) return true;
  if (const auto* x = e.as<expr::IsNull>()) return calls_function(*x->operand);
  if (const auto* x = e.as<expr::IsNotNull>()) return calls_function(*x->operand);
  return false;
}

bool calls_function(const Predicate& p) {
  if (const auto* c = p.as<pred::Comparison>()) return calls_function(*c->left) || calls_function(*c->right);
  if (const auto* x = p.as<pred::And>()) return calls_function(*x->left) || calls_function(*x->right);
  if (const auto* x = p.as<pred::Or>()) return calls_function(*x->left) || calls_function(*x->right);
  if (const auto* x = p.as<pred::Xor>()) return calls_function(*x->left) || calls_function(*x->right);
  if (const auto* x = p.as<pred::Not>()) return calls_function(*x->operand);
  if (const auto* x = p.as<pred::IsNull>()) return calls_function(*x->expr);
  if (const auto* x = p.as<pred::IsNotNull>()) return calls_function(*x->expr);
  if (const auto* x = p.as<pred::In>()) {
    if (calls_function(*x->expr)) return true;
    for (const Expression& item : x->list)
      if (calls_function(item)) return true;
    return false;
  }
  if (const auto* x = p.as<pred::InLiteralSet>()) return calls_function(*x->expr);
  if (const auto* x = p.as<pred::StartsWith>()) return calls_function(*x->expr) || calls_function(*x->pattern);
  if (const auto* x = p.as<pred::EndsWith>()) return calls_function(*x->expr) || calls_function(*x->pattern);
  if (const auto* x = p.as<pred::Contains>()) return calls_function(*x->expr) || calls_function(*x->pattern);
  return false;
}


// Counts, per node variable in `nodes`, the conjuncts of `where` that test
// a function of that one node (plain property tests were placed as
// matchers already, and are counted there).
void count_function_conjuncts(const Predicate& where, const NameSet& nodes, WhereNarrowing& out) {
  std::vector<const Predicate*> parts;
  split_conjuncts(where, parts);
  for (const Predicate* p : parts) {
    if (!calls_function(*p)) continue;
    NameSet read;
    add_predicate_variables(*p, read);
    if (read.size() != 1 || !nodes.contains(*read.begin())) continue;
    const auto* c = p->as<pred::Comparison>();
    const bool equality = (c && c->op == ComparisonOp::Equals) || p->as<pred::In>() || p->as<pred::InLiteralSet>();
    ++(equality ? out.equalities : out.others)[*read.begin()];
  }
}

// The two patterns as one path through their shared node `v`, an end node
// of both: `a` walked towards `v`, then `b` from it. The node `v` carries
// the type and matchers of both; none when they cannot be joined (two
// types, or the same key constrained twice).
std::optional<Pattern> joined(Pattern a, Pattern b, const std::string& v) {
  if (!is_node_named(a.elements.back(), v)) {
    if (!is_node_named(a.elements.front(), v)) return std::nullopt;
    reverse_pattern(a);
  }
  if (!is_node_named(b.elements.front(), v)) {
    if (!is_node_named(b.elements.back(), v)) return std::nullopt;
    reverse_pattern(b);
  }
  NodePattern& na = std::get<NodePattern>(a.elements.back());
  const NodePattern& nb = std::get<NodePattern>(b.elements.front());
  if (na.node_type && nb.node_type && *na.node_type != *nb.node_type) return std::nullopt;
  if (!na.node_type) na.node_type = nb.node_type;
  if (nb.properties) {
    if (!na.properties) na.properties.emplace();
    for (const auto& [key, m] : *nb.properties)
      if (!na.properties->emplace(key, m).second) return std::nullopt;
  }
  for (size_t i = 1; i < b.elements.size(); ++i) a.elements.push_back(std::move(b.elements[i]));
  return a;
}

// The conjuncts of `p` that `path` does not decide already, in their
// written AND shape.
std::optional<Predicate> undecided_part(const Predicate& p, const Pattern& path, const QueryParams& params) {
  if (const auto* a = p.as<pred::And>()) {
    auto l = undecided_part(*a->left, path, params);
    auto r = undecided_part(*a->right, path, params);
    if (l && r) return Predicate(pred::And{PredBox(std::move(*l)), PredBox(std::move(*r))});
    return l ? std::move(l) : std::move(r);
  }
  if (matcher_decides(p, path, params)) return std::nullopt;
  return p;
}

std::optional<Predicate> both(std::optional<Predicate> l, std::optional<Predicate> r) {
  if (l && r) return Predicate(pred::And{PredBox(std::move(*l)), PredBox(std::move(*r))});
  return l ? std::move(l) : std::move(r);
}

// Joins clause 0 with the MATCH after it (and their WHERE clauses); false
// when the shapes do not allow it.
bool chain_once(Query& query, const PassContext& ctx) {
  auto& cs = query.clauses;
  const auto* a = cs.empty() ? nullptr : cs[0].as<clause::Match>();
  if (!a || !chainable(a->body)) return false;
  size_t i = 1;
  const Predicate* wa = nullptr;
  if (i < cs.size())
    if (const auto* w = cs[i].as<clause::Where>()) {
      wa = &w->predicate;
      ++i;
    }
  const auto* b = i < cs.size() ? cs[i].as<clause::Match>() : nullptr;
  if (!b || !chainable(b->body)) return false;
  size_t end = i + 1;
  const Predicate* wb = nullptr;
  if (end < cs.size())
    if (const auto* w = cs[end].as<clause::Where>()) {
      wb = &w->predicate;
      ++end;
    }
  const Pattern& pa = a->body.patterns[0];
  const Pattern& pb = b->body.patterns[0];
  const std::vector<std::string> na = element_names(pa), nb = element_names(pb);
  const NameSet in_a(na.begin(), na.end());
  // Exactly one shared name, written once on each side.
  std::optional<std::string> shared;
  for (const std::string& n : nb) {
    if (!in_a.contains(n)) continue;
    if (shared) return false;
    shared = n;
  }
  if (!shared) return false;
  auto once = [&](const std::vector<std::string>& names) { return std::count(names.begin(), names.end(), *shared) == 1; };
  if (!once(na) || !once(nb)) return false;
  // The first WHERE ran before the second MATCH bound anything: it must
  // read nothing that MATCH binds.
  if (wa) {
    NameSet read;
    add_predicate_variables(*wa, read);
    for (const std::string& r : read)
      if (!in_a.contains(r)) return false;
    if (!predicate_never_fails(*wa, ctx.params)) return false;
  }
  if (wb && !predicate_never_fails(*wb, ctx.params)) return false;
  // Two MATCH clauses may take one connection twice, one path may not:
  // only steps that no connection satisfies both of are joined.
  for (const PatternElement& x : pa.elements)
    for (const PatternElement& y : pb.elements) {
      const auto* ex = std::get_if<EdgePattern>(&x);
      const auto* ey = std::get_if<EdgePattern>(&y);
      if (ex && ey && edges_may_share(*ex, *ey)) return false;
    }
  auto path = joined(pa, pb, *shared);
  if (!path) return false;

  // The joined clause is checked once per path: the conditions its
  // matchers decide already are left out.
  std::optional<Predicate> where = both(wa ? undecided_part(*wa, *path, ctx.params) : std::nullopt,
                                        wb ? undecided_part(*wb, *path, ctx.params) : std::nullopt);
  // Worth it only for a path with a selective end: otherwise the start
  // stays where it was, and the fusions of two MATCH clauses see them as
  // written.
  if (!wa && !wb && end < cs.size()) {
    const auto* w = cs[end].as<clause::With>();
    if (w && std::any_of(w->body.items.begin(), w->body.items.end(),
                         [](const ProjectionItem& it) { return contains_aggregate(it.expression); }))
      return false;
  }
  WhereNarrowing narrowing;
  if (where) {
    NameSet nodes;
    for (const PatternElement& el : path->elements)
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->variable) nodes.insert(*n->variable);
    count_function_conjuncts(*where, nodes, narrowing);
  }
  auto selective = [&](const PatternElement& el) {
    const auto& n = std::get<NodePattern>(el);
    return (n.properties && !n.properties->empty()) ||
           (n.variable && (narrowing.equalities.contains(*n.variable) || narrowing.others.contains(*n.variable)));
  };
  if (!selective(path->elements.front()) && !selective(path->elements.back())) return false;

  MatchClause body;
  body.patterns.push_back(std::move(*path));
  std::vector<Clause> out;
  out.reserve(cs.size());
  out.push_back(Clause(clause::Match{std::move(body)}));
  if (where) out.push_back(Clause(clause::Where{std::move(*where)}));
  for (size_t k = end; k < cs.size(); ++k) out.push_back(std::move(cs[k]));
  cs = std::move(out);
  return true;
}

}  // namespace

void chain_leading_matches(Query& query, const PassContext& ctx) {
  if (writes(query)) return;
  while (chain_once(query, ctx)) {
  }
}

WhereNarrowing function_narrowing(const Query& query, const PassContext& ctx) {
  WhereNarrowing out;
  const auto& cs = query.clauses;
  if (cs.size() < 2 || writes(query)) return out;
  const auto* m = cs[0].as<clause::Match>();
  const auto* w = cs[1].as<clause::Where>();
  if (!m || !w || !predicate_never_fails(w->predicate, ctx.params)) return out;
  NameSet nodes;
  add_node_variables(m->body, nodes);
  count_function_conjuncts(w->predicate, nodes, out);
  return out;
}

}  // namespace ombrix::cypher
