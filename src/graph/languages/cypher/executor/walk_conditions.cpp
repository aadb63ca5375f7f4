/*
 * Moves WHERE conjuncts about two nodes out of the row filter and into the pattern walk.
 * split_walk_conditions gives each conjunct it takes the element position where both nodes are
 * bound, and leaves the others in `rest`. NodePairConditions is built from the taken ones, and its
 * holds runs the tests of the position just reached, stopping at the first that is false or fails.
 * read_ahead changes the values the walk reads, so it has to finish before the walk starts. Link
 * lookups are set up during the walk and shared between its threads.
 */
#include "graph/languages/cypher/executor/walk_conditions.h"

#include <algorithm>
#include <utility>
#include <variant>

#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/planner/predicate_parts.h"

namespace ombrix::cypher {
namespace {

// Reads the index from either form a node binding can take. A name that is missing or bound to
// something other than a node gives nothing.
std::optional<uint32_t> bound_index(const PatternMatch& m, const std::string& name) {
  for (const auto& [n, b] : m.bindings) {
    if (n != name) continue;
    if (const auto* r = b.get_if<MatchBinding::NodeRef>()) return r->index;
    if (const auto* x = b.get_if<MatchBinding::Node>()) return x->index;
  }
  return std::nullopt;
}

}  // namespace

NodePairConditions::NodePairConditions(const CypherExecutor& ex, std::vector<NodePairTest> tests,
                                       std::vector<NodeLinkTest> links)
    : ex_(ex), tests_(std::move(tests)), links_(std::move(links)) {
  // Grows the flags to the highest position used: tests at 2 and 4 give {false, false, true,
  // false, true}. tests_at answers false beyond the end.
  auto mark = [&](size_t at) {
    if (ready_.size() <= at) ready_.resize(at + 1, false);
    ready_[at] = true;
  };
  for (const NodePairTest& t : tests_) {
    // compare_ must stay in step with tests_, and lookups_ with links_, since holds pairs them by
    // index.
    mark(t.ready_at);
    compare_.emplace_back(t.comparison, &values_of(t.left_node, t.comparison.left.property),
                          &values_of(t.right_node, t.comparison.right.property));
  }
  for (const NodeLinkTest& t : links_) {
    mark(t.ready_at);
    // Allocated singly because a mutex and an atomic cannot be moved when the vector grows.
    lookups_.push_back(std::make_unique<Lookup>());
    lookups_.back()->types = connection_type_test(ex.graph(), t.edge);
  }
}

Expected<bool, std::string> NodePairConditions::linked(const NodeLinkTest& t, Lookup& lookup, uint32_t from,
                                                       uint32_t to) const {
  MatchContext ctx;
  ctx.graph = &ex_.graph();
  ctx.params = &ex_.params();
  ctx.deadline = ex_.deadline();
  ctx.refs_only = true;
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished counter behind it.
  const PairCounter* counter = lookup.ready.load(std::memory_order_acquire);
  if (!counter) {
    // Made outside the lock so threads do not wait for each other. Several may make one at the
    // same time; the first to take the lock keeps its counter and the others switch to that one.
    auto got = PairCounter::for_one(ctx, t.edge, lookup.types, from);
    if (!got) return unexpected(std::move(got).error());
    if (got->usable()) {
      std::lock_guard lock(lookup.mu);
      if (!lookup.kept) {
        lookup.kept = std::make_unique<PairCounter>(std::move(*got));
        lookup.ready.store(lookup.kept.get(), std::memory_order_release);
      }
      counter = lookup.kept.get();
    }
  }
  if (counter) return counter->count(ex_.graph(), from, to, {}) > 0;
  // Puts no test on the far end, as `to` is already a bound node.
  static const NodePattern kAnyEnd;
  auto n = walked_connections_between(ctx, from, to, t.edge, kAnyEnd, lookup.types);
  if (!n) return unexpected(std::move(n).error());
  return *n > 0;
}

// Comparisons that read the same property of the same node pattern share one reader, so b.age >
// a.age and c.age > a.age have a single one for a.age. Readers are allocated singly: compare_
// keeps their addresses while kept_ grows.
const NodeValues& NodePairConditions::values_of(const NodePattern* node, const std::string& property) {
  for (const Kept& k : kept_)
    if (k.node == node && k.property == property) return *k.values;
  kept_.push_back(Kept{node, property, std::make_unique<NodeValues>(ex_.graph(), property)});
  return *kept_.back().values;
}

ExecResult<void> NodePairConditions::read_ahead() {
  // The values of the nodes the walk can bind, read once; the walk's
  // threads then only look them up.
  for (Kept& k : kept_)
    if (auto done = k.values->fill_type_of(ex_, *k.node); !done) return done;
  return {};
}

// A variable that is not bound at its position counts as a failed test and drops the candidate, so
// ready_at must not be earlier than the later of the two bindings.
Expected<bool, std::string> NodePairConditions::holds(size_t pos, const PatternMatch& partial) const {
  for (size_t i = 0; i < tests_.size(); ++i) {
    const NodePairTest& t = tests_[i];
    if (t.ready_at != pos) continue;
    const std::optional<uint32_t> x = bound_index(partial, t.comparison.left.variable);
    const std::optional<uint32_t> y = bound_index(partial, t.comparison.right.variable);
    if (!x || !y) return false;
    auto b = compare_[i].holds(*x, *y, &ex_);
    if (!b) return unexpected(std::move(b).error());
    if (!*b) return false;
  }
  for (size_t k = 0; k < links_.size(); ++k) {
    const NodeLinkTest& t = links_[k];
    if (t.ready_at != pos) continue;
    const std::optional<uint32_t> x = bound_index(partial, t.from_variable);
    const std::optional<uint32_t> y = bound_index(partial, t.to_variable);
    if (!x || !y) return false;
    auto joined = linked(t, *lookups_[k], *x, *y);
    if (!joined) return unexpected(std::move(joined).error());
    // Fails when the nodes are joined under NOT, or not joined without it.
    if (*joined == t.negated) return false;
  }
  return true;
}

namespace {

// A type or property on an end would need a test that the pair lookup does not make, so such a
// pattern stays with the rows.
bool plain_end(const NodePattern* n) { return n && n->variable && !n->node_type && !n->properties; }

// A single connection type is allowed; a list of types, a variable or a filter is not.
bool plain_step(const EdgePattern* e) {
  return e && !e->variable && !e->var_length && !e->properties && !e->connection_types && !e->edge_filter;
}

// The one-step pattern of an EXISTS conjunct (maybe under NOT) that asks
// only whether two named nodes are joined, as the row's pair lookup reads
// it; none for anything more.
const Pattern* link_pattern(const Predicate& p, bool& negated) {
  negated = false;
  const Predicate* at = &p;
  // Takes off one NOT. Under a second one the operand is no EXISTS, so the conjunct stays with the
  // rows.
  if (const auto* n = at->as<pred::Not>()) {
    negated = true;
    at = &*n->operand;
  }
  const auto* ex = at->as<pred::Exists>();
  if (!ex || ex->where_clause || ex->patterns.size() != 1 || ex->patterns[0].elements.size() != 3) return nullptr;
  const auto& els = ex->patterns[0].elements;
  if (!plain_end(std::get_if<NodePattern>(&els[0])) || !plain_step(std::get_if<EdgePattern>(&els[1])) ||
      !plain_end(std::get_if<NodePattern>(&els[2])))
    return nullptr;
  return &ex->patterns[0];
}

// Whether elements[at + 1], elements[at + 2] close the pattern on a node
// named before over a lookup-able step (one type, nothing else tested).
bool closing_lookup_after(const Pattern& pattern, size_t at) {
  // `at` is the position of a node element. In (a)-[:R]->(b)-[:S]->(a) with `at` 2, the step at 3
  // leads back to a, first named at 0, so the answer is true.
  if (at + 2 >= pattern.elements.size()) return false;
  const auto* e = std::get_if<EdgePattern>(&pattern.elements[at + 1]);
  const auto* n = std::get_if<NodePattern>(&pattern.elements[at + 2]);
  if (!e || !n || !n->variable || e->var_length || e->properties || e->connection_types || e->edge_filter ||
      !e->connection_type)
    return false;
  for (size_t j = 0; j <= at; j += 2)
    if (const auto* m = std::get_if<NodePattern>(&pattern.elements[j]); m && m->variable == n->variable) return true;
  return false;
}

}  // namespace

// The tests keep pointers into `pattern`, which therefore has to outlive them and stay unmoved.
std::optional<WalkSplit> split_walk_conditions(const Pattern& pattern, const Predicate& where,
                                               bool closing_lookups, const PatternParams* params) {
  // The element of each node variable's first appearance; a name that also
  // names a connection is left to the row.
  std::vector<std::pair<std::string, size_t>> first_at;
  auto node_at = [&](size_t i) { return &std::get<NodePattern>(pattern.elements[i]); };
  std::vector<std::string> edge_names;
  for (size_t i = 0; i < pattern.elements.size(); ++i) {
    const PatternElement& el = pattern.elements[i];
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      if (!n->variable) continue;
      const bool seen = std::any_of(first_at.begin(), first_at.end(), [&](const auto& e) { return e.first == *n->variable; });
      if (!seen) first_at.emplace_back(*n->variable, i);
    } else if (const auto* e = std::get_if<EdgePattern>(&el); e && e->variable) {
      edge_names.push_back(*e->variable);
    }
  }
  auto position = [&](const std::string& v) -> std::optional<size_t> {
    if (std::find(edge_names.begin(), edge_names.end(), v) != edge_names.end()) return std::nullopt;
    for (const auto& [name, at] : first_at)
      if (name == v) return at;
    return std::nullopt;
  };
  std::vector<const Predicate*> parts;
  split_conjuncts(where, parts);
  // A conjunct put into `tests` or `links` is left out of `rest`, so the rows do not check it
  // again: whoever uses `rest` must also run the walk with the other two.
  WalkSplit out;
  for (const Predicate* p : parts) {
    std::optional<PairComparison> c = pair_comparison(*p, params);
    std::optional<size_t> x, y;
    if (c) {
      x = position(c->left.variable);
      y = position(c->right.variable);
    }
    if (x && y) {
      // For (a)-[:R]->(b)-[:S]->(a) with b.age > a.age, the nodes stand at 2 and 0, so the test is
      // ready at 2; with closing_lookups it moves to 4, behind the step back to a.
      size_t at = std::max(*x, *y);
      while (closing_lookups && closing_lookup_after(pattern, at)) at += 2;
      out.tests.push_back(NodePairTest{std::move(*c), at, node_at(*x), node_at(*y), *x, *y});
      continue;
    }
    bool negated = false;
    if (const Pattern* link = link_pattern(*p, negated)) {
      const auto& from = *std::get<NodePattern>(link->elements[0]).variable;
      const auto& to = *std::get<NodePattern>(link->elements[2]).variable;
      std::optional<size_t> fx = position(from), tx = position(to);
      // The walk tests what each step binds; the first node is bound by no
      // step, so a test on it alone stays with the rows.
      if (fx && tx && std::max(*fx, *tx) > 0) {
        out.links.push_back(
            NodeLinkTest{from, to, std::get<EdgePattern>(link->elements[1]), negated, std::max(*fx, *tx)});
        continue;
      }
    }
    // Joins what is left in its written order: p, q and r become (p AND q) AND r.
    if (!out.rest) {
      out.rest = *p;
    } else {
      out.rest = Predicate(pred::And{PredBox(std::move(*out.rest)), PredBox(*p)});
    }
  }
  if (out.tests.empty() && out.links.empty()) return std::nullopt;
  return out;
}

}  // namespace ombrix::cypher
