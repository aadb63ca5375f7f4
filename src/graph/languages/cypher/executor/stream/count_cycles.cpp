/*
 * Works out count(*) over closed three-node paths (a)-(b)-(c)-(a) without building a row for each
 * match. count_closed_triples first checks that the clauses have the exact shape it can count and
 * returns nothing when they do not. It then turns the compared properties into integer ranks,
 * prepares the edges of the two hops and of the closing step, and walks from each candidate a in
 * parallel. Every worker keeps its own total and buffers; the workers share the read-only tables
 * and one flag that stops them once the deadline has passed. The totals are added up after the
 * loop.
 */
#include "graph/languages/cypher/executor/stream/count_cycles.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/enumerable_thread_specific.h"
#include "oneapi/tbb/parallel_for.h"
#include "graph/core/pattern_matching/bound_pair.h"
#include "graph/core/pattern_matching/connection_reuse.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/order_compare.h"
#include "graph/languages/cypher/executor/render.h"

namespace ombrix::cypher {
namespace {

// Steps walked between two reads of the clock on one worker: well under a
// millisecond of work.
constexpr uint64_t kStepsPerClockRead = 4096;
// Real ranks start at 1, so a table filled with this value says that no node has a rank yet.
constexpr uint32_t kNoRank = 0;

// One WHERE conjunct x.p <op> y.p between two of the three positions.
struct RankTest {
  // Positions on the path: 0 is a, 1 is b, 2 is c. The two always differ, because a comparison of
  // a node with itself is turned down while the WHERE is read.
  size_t x = 0, y = 0;
  ComparisonOp op = ComparisonOp::Equals;
  std::string property;
  // Not owned: points into the caller's list of rank tables and stays null until they are filled.
  // holds() dereferences it unchecked.
  const std::vector<uint32_t>* ranks = nullptr;
  // Nodes are bound in the order a, b, c, so the test can run once its later position is bound: a
  // with b gives 1, a with c or b with c gives 2.
  size_t ready_at() const { return std::max(x, y); }
};

// `nodes` is indexed by position and must be filled up to ready_at(). A node beyond the end of the
// table counts as having no rank.
bool holds(const RankTest& t, const uint32_t* nodes) {
  const std::vector<uint32_t>& r = *t.ranks;
  const uint32_t a = nodes[t.x] < r.size() ? r[nodes[t.x]] : kNoRank;
  const uint32_t b = nodes[t.y] < r.size() ? r[nodes[t.y]] : kNoRank;
  // A missing or unordered value makes the comparison null: not true.
  if (a == kNoRank || b == kNoRank) return false;
  switch (t.op) {
    case ComparisonOp::Equals: return a == b;
    case ComparisonOp::NotEquals: return a != b;
    case ComparisonOp::LessThan: return a < b;
    case ComparisonOp::LessThanEq: return a <= b;
    case ComparisonOp::GreaterThan: return a > b;
    case ComparisonOp::GreaterThanEq: return a >= b;
    case ComparisonOp::RegexMatch: return false;
  }
  return false;
}

// The closing step is looked up by its pair of nodes alone, so a type or property filter written
// on its ends would be lost; only bare nodes are accepted there.
bool plain_node(const NodePattern& n) { return !n.node_type && !n.properties; }

PatternDirection flipped(PatternDirection d) {
  if (d == PatternDirection::Outgoing) return PatternDirection::Incoming;
  if (d == PatternDirection::Incoming) return PatternDirection::Outgoing;
  return d;
}

// A single hop with nothing bound to it.
bool plain_hop(const EdgePattern& e) { return !e.var_length && !e.variable; }

// The closing step read from a's side: the connection of `pattern` (one hop
// between the first and the third node) walked from a towards c.
std::optional<EdgePattern> closing_from_first(const Pattern& pattern, const std::string& first,
                                              const std::string& third) {
  // Exactly node, hop, node. Both ends need variables, since they are matched to the path by name.
  if (pattern.elements.size() != 3) return std::nullopt;
  const auto* x = std::get_if<NodePattern>(&pattern.elements[0]);
  const auto* e = std::get_if<EdgePattern>(&pattern.elements[1]);
  const auto* y = std::get_if<NodePattern>(&pattern.elements[2]);
  if (!x || !e || !y || !x->variable || !y->variable || !plain_node(*x) || !plain_node(*y) || !plain_hop(*e))
    return std::nullopt;
  EdgePattern out = *e;
  if (*x->variable == first && *y->variable == third) return out;
  // Written from c to a, so the direction turns round: (c)-->(a) is an incoming connection seen
  // from a.
  if (*x->variable == third && *y->variable == first) {
    out.direction = flipped(out.direction);
    return out;
  }
  return std::nullopt;
}

// Flattens nested ANDs from left to right: x AND (y AND z) gives x, y, z. Any other predicate, an
// OR included, stays whole. The pointers refer into `p`, which must outlive them.
void conjuncts(const Predicate& p, std::vector<const Predicate*>& out) {
  if (const auto* a = p.as<pred::And>()) {
    conjuncts(*a->left, out);
    conjuncts(*a->right, out);
    return;
  }
  out.push_back(&p);
}

bool is_count_star(const ProjectionItem& item) {
  const auto* call = item.expression.as<expr::FunctionCall>();
  return call && call->name == "count" && !call->distinct && call->args.size() == 1 &&
         call->args[0].as<expr::Star>();
}

// Ranks of one property over the graph's nodes: equal values share a rank,
// a smaller value has a smaller rank, a node without the property (or with
// a value of another kind) has none. None when the values are not all
// numbers, all ids or all texts, whose comparisons alone these ranks stand
// for.
std::optional<std::vector<uint32_t>> property_ranks(const CypherExecutor& ex, const std::string& property) {
  const DirGraph& g = ex.graph();
  std::vector<std::pair<Value, uint32_t>> values;
  BindingRow row;
  const std::string name = "__ranked";
  // One row serves all nodes: the binding is inserted once and then overwritten in place for each
  // node.
  row.nodes.insert(name, 0);
  bool numbers = false, ids = false, texts = false;
  for (NodeIndex n : g.graph.node_indices()) {
    *row.nodes.get_mut(name) = n;
    Value v = ex.eval_property_access(name, property, row);
    switch (v.tag()) {
      case ValueTag::Null: continue;
      case ValueTag::Int64: numbers = true; break;
      case ValueTag::Float64:
        if (v.as_float64() != v.as_float64()) return std::nullopt;  // NaN has no order
        numbers = true;
        break;
      case ValueTag::UniqueId: ids = true; break;
      case ValueTag::String: texts = true; break;
      default: return std::nullopt;
    }
    values.emplace_back(std::move(v), n);
  }
  // Integers and floats count as one kind and may mix; numbers beside texts or ids give up.
  if (int(numbers) + int(ids) + int(texts) > 1) return std::nullopt;
  std::sort(values.begin(), values.end(),
            [](const auto& a, const auto& b) { return sort_compare_values(a.first, b.first) < 0; });
  std::vector<uint32_t> ranks(g.graph.node_bound(), kNoRank);
  uint32_t rank = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    // The rank rises only when the value changes, starting at 1: the sorted values 5, 5, 7.5 get
    // ranks 1, 1, 2.
    if (i == 0 || sort_compare_values(values[i - 1].first, values[i].first) != 0) ++rank;
    ranks[values[i].second] = rank;
  }
  return ranks;
}

}  // namespace

// Returns nothing when the query or its data does not fit, and an error when the count was
// attempted but failed, ran late or exceeded the row limit. `index` must be a valid position in
// the query's clauses.
std::optional<ExecResult<CountedCycles>> count_closed_triples(const CypherExecutor& ex, const Query& query,
                                                              size_t index) {
  const auto& clauses = query.clauses;
  const auto* match = clauses[index].as<clause::Match>();
  if (!match || !match->body.path_assignments.empty() || match->body.limit_hint) return std::nullopt;
  size_t next = index + 1;
  const Predicate* where = nullptr;
  if (next < clauses.size()) {
    if (const auto* w = clauses[next].as<clause::Where>()) {
      where = &w->predicate;
      ++next;
    }
  }
  // The RETURN must be the last clause. For MATCH, WHERE, RETURN with index 0, next is 2 here and
  // three clauses are covered.
  if (next + 1 != clauses.size()) return std::nullopt;
  const auto* ret = clauses[next].as<clause::Return>();
  if (!ret || ret->body.having || ret->body.distinct || ret->body.items.size() != 1 ||
      !is_count_star(ret->body.items[0]))
    return std::nullopt;

  // The path (a)-(b)-(c) and the step that closes it, read from a.
  const std::vector<Pattern>& patterns = match->body.patterns;
  if (patterns.empty() || patterns.size() > 2) return std::nullopt;
  const std::vector<PatternElement>& path = patterns[0].elements;
  // Nodes sit at even places and hops at odd ones: five elements are two hops, seven also spell
  // out the closing hop.
  if (path.size() != 5 && path.size() != 7) return std::nullopt;
  const NodePattern* nodes[3];
  const EdgePattern* hops[2];
  for (size_t k = 0; k < 3; ++k)
    if (!(nodes[k] = std::get_if<NodePattern>(&path[2 * k]))) return std::nullopt;
  for (size_t k = 0; k < 2; ++k)
    if (!(hops[k] = std::get_if<EdgePattern>(&path[2 * k + 1])) || !plain_hop(*hops[k])) return std::nullopt;
  if (!nodes[0]->variable || !nodes[2]->variable) return std::nullopt;
  std::string names[3];
  for (size_t k = 0; k < 3; ++k) names[k] = nodes[k]->variable.value_or("");
  // The three positions must be different variables; b may be anonymous and then has an empty
  // name.
  if (names[0] == names[2] || names[0] == names[1] || names[1] == names[2]) return std::nullopt;

  std::optional<EdgePattern> closing;
  bool closing_exists = false;  // EXISTS {}: a row counts once, however many connections close it
  if (path.size() == 7) {
    if (patterns.size() != 1) return std::nullopt;
    const auto* e = std::get_if<EdgePattern>(&path[5]);
    const auto* last = std::get_if<NodePattern>(&path[6]);
    if (!e || !last || !plain_hop(*e) || !plain_node(*last) || last->variable != nodes[0]->variable)
      return std::nullopt;
    closing = *e;
    // This hop is written from c to a, while the lookup starts at a.
    closing->direction = flipped(e->direction);
  } else if (patterns.size() == 2) {
    closing = closing_from_first(patterns[1], names[0], names[2]);
    if (!closing) return std::nullopt;
  }

  // The WHERE: rank comparisons, and the EXISTS that closes the path.
  std::vector<RankTest> tests;
  std::vector<std::pair<std::string, std::vector<uint32_t>>> ranked;
  ranked.reserve(8);
  if (where) {
    std::vector<const Predicate*> parts;
    conjuncts(*where, parts);
    for (const Predicate* p : parts) {
      if (const auto* ex_pred = p->as<pred::Exists>()) {
        // There can be one closing step only, so an EXISTS is refused when the pattern already
        // closes the path or an earlier EXISTS did.
        if (closing || ex_pred->where_clause || ex_pred->patterns.size() != 1) return std::nullopt;
        closing = closing_from_first(ex_pred->patterns[0], names[0], names[2]);
        if (!closing) return std::nullopt;
        closing_exists = true;
        continue;
      }
      const auto* c = p->as<pred::Comparison>();
      if (!c || c->op == ComparisonOp::RegexMatch) return std::nullopt;
      const auto* l = c->left->as<expr::PropertyAccess>();
      const auto* r = c->right->as<expr::PropertyAccess>();
      // Ranks are comparable only within one property, so a.p < b.q cannot be tested this way.
      if (!l || !r || l->property != r->property) return std::nullopt;
      auto position = [&](const std::string& v) -> std::optional<size_t> {
        for (size_t k = 0; k < 3; ++k)
          if (!names[k].empty() && names[k] == v) return k;
        return std::nullopt;
      };
      auto x = position(l->variable), y = position(r->variable);
      if (!x || !y || *x == *y) return std::nullopt;
      tests.push_back(RankTest{*x, *y, c->op, l->property, nullptr});
      auto it = std::find_if(ranked.begin(), ranked.end(), [&](const auto& e) { return e.first == l->property; });
      if (it == ranked.end()) {
        // The reserved capacity, at least eight, is the limit on distinct properties; one more
        // gives up.
        if (ranked.size() == ranked.capacity()) return std::nullopt;
        ranked.emplace_back(l->property, std::vector<uint32_t>{});
      }
    }
  }
  if (!closing) return std::nullopt;

  const DirGraph& g = ex.graph();
  // A connection from a node to itself would let one connection stand for
  // two hops of the cycle; the row path keeps them apart.
  if (has_self_loop(g)) return std::nullopt;
  // Deciding only: the count is this step's, its value is not worked out.
  if (ex.planning) return ExecResult<CountedCycles>(CountedCycles{ResultSet{}, next - index + 1});
  // Ranking reads every node, so it waits until the shape is accepted and planning has returned.
  // Each property is ranked once, however many tests use it.
  for (auto& [property, ranks] : ranked) {
    auto got = property_ranks(ex, property);
    if (!got) return std::nullopt;
    ranks = std::move(*got);
  }
  for (RankTest& t : tests)
    for (const auto& [name, ranks] : ranked)
      if (name == t.property) t.ranks = &ranks;

  MatchContext ctx;
  ctx.graph = &g;
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;

  auto starts = node_candidates(ctx, *nodes[0]);
  if (!starts) return ExecResult<CountedCycles>(unexpected(std::move(starts).error()));
  const NodePattern any;
  const ConnectionTypeTest types[3] = {connection_type_test(g, *hops[0]), connection_type_test(g, *hops[1]),
                                       connection_type_test(g, *closing)};
  auto steps = step_edges(ctx, std::vector<StepRequest>{StepRequest{hops[0], nodes[1], &types[0]},
                                                        StepRequest{hops[1], nodes[2], &types[1]},
                                                        StepRequest{&*closing, &any, &types[2]}});
  if (!steps) return ExecResult<CountedCycles>(unexpected(std::move(steps).error()));
  const StepEdges& to_b = (*steps)[0];
  const StepEdges& to_c = (*steps)[1];
  const StepEdges& closes = (*steps)[2];

  // Tests between a and b run before b is expanded, so a failing b costs no walk to its c nodes.
  std::vector<const RankTest*> at_b, at_c;
  for (const RankTest& t : tests) (t.ready_at() == 1 ? at_b : at_c).push_back(&t);

  struct Worker {
    PairLookup lookup;
    std::vector<uint32_t> bs, cs;
    uint64_t total = 0;
    uint64_t since_clock = 0;
  };
  tbb::enumerable_thread_specific<Worker> workers;
  std::atomic<bool> late{false};
  const Deadline deadline = ex.deadline();
  // True once the deadline is known to have passed, but looked at only every 4096 steps or more:
  // 4000 steps plus 100 reach 4100, which reads the clock and starts again from zero.
  auto past = [&](Worker& w, uint64_t steps_done) {
    w.since_clock += steps_done;
    if (w.since_clock < kStepsPerClockRead) return false;
    w.since_clock = 0;
    if (deadline && std::chrono::steady_clock::now() > *deadline) late.store(true, std::memory_order_relaxed);
    return late.load(std::memory_order_relaxed);
  };
  // Each start node belongs to one range, so no cycle is counted by two workers.
  tbb::parallel_for(tbb::blocked_range<size_t>(0, starts->size(), 16), [&](const tbb::blocked_range<size_t>& r) {
    Worker& w = workers.local();
    uint32_t bound[3];
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (late.load(std::memory_order_relaxed) || past(w, 1)) return;
      bound[0] = (*starts)[i];
      step_targets(ctx, to_b, bound[0], w.bs);
      if (w.bs.empty()) continue;
      // Anchored once per a, the lookup then answers for every c reached from it. When it is empty
      // nothing closes at a, and the second hop is skipped.
      w.lookup.anchor(ctx, closes, bound[0]);
      if (w.lookup.empty()) continue;
      for (uint32_t b : w.bs) {
        bound[1] = b;
        bool ok = true;
        for (const RankTest* t : at_b) ok = ok && holds(*t, bound);
        if (!ok) continue;
        step_targets(ctx, to_c, b, w.cs);
        // The extra one charges for b itself, so a long run of b nodes without targets still
        // reaches the clock.
        if (past(w, w.cs.size() + 1)) return;
        for (uint32_t c : w.cs) {
          // With no self-loops in the graph a, b and c are three different nodes here, so the
          // three hops cannot share a connection.
          const uint32_t n = w.lookup.count(c);
          if (n == 0) continue;
          bound[2] = c;
          bool pass = true;
          for (const RankTest* t : at_c) pass = pass && holds(*t, bound);
          // Two connections between a and c add 2 when the closing step is part of the MATCH, but
          // 1 under EXISTS.
          if (pass) w.total += closing_exists ? 1 : n;
        }
      }
    }
  });
  // Workers that stopped early leave partial totals, so this check has to come before the sum.
  if (late.load()) return ExecResult<CountedCycles>(unexpected(std::string(kQueryTimedOut)));
  uint64_t total = 0;
  for (const Worker& w : workers) total += w.total;
  // The limit applies to the matches counted, not to the single row returned: with a limit of
  // 1000, a total of 1001 fails.
  if (ex.max_rows && total > *ex.max_rows)
    return ExecResult<CountedCycles>(unexpected(max_rows_message(static_cast<size_t>(total), *ex.max_rows)));

  CountedCycles out;
  const std::string column = item_name(ret->body.items[0]);
  out.rows.columns = {column};
  BindingRow row;
  // The row is written for a total of zero too, so an empty match yields 0 and not an empty
  // result.
  row.values.insert(column, Value::int64(static_cast<int64_t>(total)));
  out.rows.rows.push_back(std::move(row));
  out.clauses_covered = next - index + 1;
  return ExecResult<CountedCycles>(std::move(out));
}

}  // namespace ombrix::cypher
