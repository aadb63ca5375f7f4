// Size estimates and the order of work: which MATCH of a run goes first,
// which end of a pattern the matcher starts from, and which pattern of a
// MATCH is matched first. Only the written order changes, so the rows stay
// the same (their order may not, without an ORDER BY).
#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/core/pattern_matching/connection_reuse.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/planner/passes.h"
#include "graph/languages/cypher/planner/predicate_parts.h"
#include "graph/languages/cypher/planner/walk_cost.h"

namespace ombrix::cypher {

namespace {

using PM = PropertyMatcher;

bool is_equality(const PM& m) { return m.get_if<PM::Equals>() || m.get_if<PM::EqualsParam>(); }

uint64_t at_least_one(uint64_t n) { return std::max<uint64_t>(n, 1); }

uint64_t saturating_add(uint64_t a, uint64_t b) { return a > kUnboundedEstimate - b ? kUnboundedEstimate : a + b; }

bool has_named_var_length(const Pattern& p) {
  for (const PatternElement& el : p.elements)
    if (const auto* e = std::get_if<EdgePattern>(&el); e && e->var_length && e->variable) return true;
  return false;
}

bool is_path_pattern(const MatchClause& m, size_t index) {
  for (const PathAssignment& pa : m.path_assignments)
    if (pa.pattern_index == index) return true;
  return false;
}

}  // namespace

void reverse_pattern(Pattern& p) {
  std::reverse(p.elements.begin(), p.elements.end());
  for (PatternElement& el : p.elements) {
    auto* e = std::get_if<EdgePattern>(&el);
    if (!e) continue;
    if (e->direction == PatternDirection::Outgoing) e->direction = PatternDirection::Incoming;
    else if (e->direction == PatternDirection::Incoming) e->direction = PatternDirection::Outgoing;
    // A filter's peer tests are relative to the walk: the node it reached
    // is now the node it leaves from.
    if (e->edge_filter)
      e->edge_filter->anchor =
          e->edge_filter->anchor == FilterAnchor::Source ? FilterAnchor::Target : FilterAnchor::Source;
  }
}

namespace {

// The node is bound by an earlier clause or has property matchers.
bool narrows(const NodePattern& n, const NameSet& bound) {
  return (n.variable && bound.contains(*n.variable)) || (n.properties && !n.properties->empty());
}

bool anchored_on_id(const NodePattern& n) {
  if (!n.properties) return false;
  auto it = n.properties->find("id");
  return it != n.properties->end() && is_equality(it->second);
}

// The variables that the row-valued matchers of a clause read.
void add_row_references(const MatchClause& m, NameSet& out) {
  for (const Pattern& p : m.patterns)
    for (const PatternElement& el : p.elements)
      std::visit(
          [&](const auto& e) {
            if (!e.properties) return;
            for (const auto& [k, pm] : *e.properties) {
              if (const auto* v = pm.template get_if<PM::EqualsVar>()) out.insert(v->name);
              if (const auto* v = pm.template get_if<PM::EqualsNodeProp>()) out.insert(v->var);
            }
          },
          el);
}

// The cost of one MATCH of a run: the connections between the node types
// each step joins, either way round (of the connection type when a node is
// untyped), from the sampled connection lists; none when the run must stay
// as written.
std::optional<uint64_t> clause_cost(const MatchClause& m, WalkStatistics& stats) {
  double cost = 0;
  // Connections of type `conn` from nodes of `from` (to nodes of `to`, or any).
  auto between = [&](InternedKey from, InternedKey conn, std::optional<InternedKey> to) {
    double per_node = 0;
    for (const auto& [key, n] : stats.fan(from, false).per_node)
      if (key.first == conn && (!to || key.second == *to)) per_node += n;
    return per_node * stats.nodes_of(from);
  };
  for (const Pattern& p : m.patterns) {
    if (p.elements.size() < 3) return std::nullopt;
    const auto& first = std::get<NodePattern>(p.elements.front());
    const auto& last = std::get<NodePattern>(p.elements.back());
    if (!anchored_on_id(first) && !anchored_on_id(last)) return std::nullopt;
    for (size_t i = 1; i + 1 < p.elements.size(); i += 2) {
      const auto& e = std::get<EdgePattern>(p.elements[i]);
      if (!e.connection_type) return std::nullopt;
      const InternedKey conn = intern_key(*e.connection_type);
      const auto& before = std::get<NodePattern>(p.elements[i - 1]);
      const auto& after = std::get<NodePattern>(p.elements[i + 1]);
      double s = 0;
      if (before.node_type && after.node_type) {
        const InternedKey a = intern_key(*before.node_type), b = intern_key(*after.node_type);
        s = between(a, conn, b) + between(b, conn, a);
      }
      if (s == 0)
        for (const auto& [type, n] : stats.type_sizes()) s += between(type, conn, std::nullopt);
      if (s == 0) return std::nullopt;
      cost += s;
    }
  }
  return cost >= static_cast<double>(kUnboundedEstimate) ? kUnboundedEstimate : static_cast<uint64_t>(cost);
}

}  // namespace

uint64_t type_count_estimate(const NodePattern& node, const DirGraph& graph, const NameSet& bound) {
  if (node.variable && bound.contains(*node.variable)) return 1;
  uint64_t base = graph.graph.node_count();
  if (node.node_type)
    if (auto list = graph.type_indices.get(*node.node_type)) base = list->size();
  if (node.properties && !node.properties->empty()) {
    const PropertyMatchers& props = *node.properties;
    if (auto it = props.find("id"); it != props.end()) {
      if (is_equality(it->second)) return 1;
      if (const auto* in = it->second.get_if<PM::In>()) return in->values.size();
    }
    if (node.node_type) {
      for (const auto& [key, m] : props) {
        if (const auto* eq = m.get_if<PM::Equals>()) {
          if (!graph.has_property_index(*node.node_type, key)) continue;
          auto found = graph.lookup_property_index(*node.node_type, key, eq->value);
          return at_least_one(found ? found->size() : 0);
        }
        if (const auto* in = m.get_if<PM::In>()) return in->values.size();
      }
    }
    for (const auto& [key, m] : props)
      if (is_equality(m)) base /= 100;
    for (const auto& [key, m] : props)
      if (!is_equality(m)) base /= 10;
    return at_least_one(base);
  }
  if (!node.node_type) return kUnboundedEstimate;
  return at_least_one(base);
}

namespace {

bool index_answers(const NodePattern& n, const DirGraph& graph) {
  if (!n.properties) return false;
  for (const auto& [key, m] : *n.properties) {
    if (key == "id" && (is_equality(m) || m.get_if<PM::In>())) return true;
    if (n.node_type && (m.get_if<PM::Equals>() || m.get_if<PM::In>()) && graph.has_property_index(*n.node_type, key))
      return true;
  }
  return false;
}

bool has_var_length_named(const std::vector<PatternElement>& els, size_t from, size_t to) {
  for (size_t i = from; i < to && i < els.size(); ++i)
    if (const auto* e = std::get_if<EdgePattern>(&els[i]); e && e->var_length && e->variable) return true;
  return false;
}

// Whether a step of els[0, split) and one of els[split, end) could take
// the same connection: split into two patterns they would no longer be
// kept apart.
bool parts_may_share(const std::vector<PatternElement>& els, size_t split) {
  for (size_t i = 1; i < split; i += 2)
    for (size_t j = split + 1; j < els.size(); j += 2)
      if (edges_may_share(std::get<EdgePattern>(els[i]), std::get<EdgePattern>(els[j]))) return true;
  return false;
}

// Whether the projection after clause `ci` (past its WHERE) aggregates.
bool aggregates_next(const Query& query, size_t ci) {
  size_t k = ci + 1;
  if (k < query.clauses.size() && query.clauses[k].as<clause::Where>()) ++k;
  if (k >= query.clauses.size()) return false;
  const std::vector<ProjectionItem>* items = nullptr;
  if (const auto* r = query.clauses[k].as<clause::Return>()) items = &r->body.items;
  if (const auto* w = query.clauses[k].as<clause::With>()) items = &w->body.items;
  if (!items) return false;
  return std::any_of(items->begin(), items->end(),
                     [](const ProjectionItem& it) { return contains_aggregate(it.expression); });
}

// Whether the executor could count the matches of the clause's one pattern
// per node for the aggregating clause after it (past its WHERE) as the
// pattern is written, but no longer once it is reversed. Those counts take
// count, sum and avg (no DISTINCT) grouped by one node of the pattern, and
// weigh a sum or average by the ways to reach the node its argument reads:
// that node must come no later in the walk than the grouped one. Reversed,
// an argument read before the group comes after it, and every match
// becomes a row again.
bool counted_only_as_written(const Query& query, size_t ci, const MatchClause& m, const DirGraph& graph) {
  if (!query.clauses[ci].as<clause::Match>() || m.patterns.size() != 1 || !m.path_assignments.empty()) return false;
  const Pattern& p = m.patterns[0];
  // The executor counts per node only where no connection can be taken
  // twice, or where the pattern is two single hops (their repeats taken
  // away after): otherwise every match is a row whatever the direction.
  auto single_hop = [&](size_t i) {
    const auto* e = std::get_if<EdgePattern>(&p.elements[i]);
    return e && !e->var_length;
  };
  const bool two_hops = p.elements.size() == 5 && single_hop(1) && single_hop(3);
  if (!two_hops && pattern_may_repeat_connection(p.elements) && !types_keep_connections_apart(graph, p.elements))
    return false;
  absl::flat_hash_map<std::string, size_t> position;
  absl::flat_hash_map<std::string, const NodePattern*> node_of;
  NameSet names;
  for (size_t i = 0; i < p.elements.size(); ++i) {
    const auto* n = std::get_if<NodePattern>(&p.elements[i]);
    const auto* e = std::get_if<EdgePattern>(&p.elements[i]);
    if ((i % 2 == 0) != (n != nullptr) || (!n && !e)) return false;
    const std::optional<std::string>& var = n ? n->variable : e->variable;
    // A name written twice ties two positions together: never counted.
    if (var && !names.insert(*var).second) return false;
    if (n && var) {
      position[*var] = i / 2;
      node_of[*var] = n;
    }
  }
  // The counts total integers only (a float total depends on the row
  // order): the argument has to be a property the node's type records as
  // integers, else there is no count to keep.
  auto integer_property = [&](const Expression& arg) {
    const auto* access = arg.as<expr::PropertyAccess>();
    if (!access) return false;
    const NodePattern* n = node_of.contains(access->variable) ? node_of.at(access->variable) : nullptr;
    if (!n || !n->node_type) return false;
    const TypeNameMap* kinds = graph.get_node_type_metadata(*n->node_type);
    if (!kinds) return false;
    auto it = kinds->find(access->property);
    return it != kinds->end() && (it->second == "Int64" || it->second == "UniqueId");
  };
  auto one_node = [&](const NameSet& vars) -> std::optional<size_t> {
    if (vars.size() != 1) return std::nullopt;
    auto it = position.find(*vars.begin());
    if (it == position.end()) return std::nullopt;
    return it->second;
  };
  size_t k = ci + 1;
  if (k < query.clauses.size())
    if (const auto* w = query.clauses[k].as<clause::Where>()) {
      std::vector<const Predicate*> parts;
      split_conjuncts(w->predicate, parts);
      for (const Predicate* part : parts) {
        NameSet vars;
        add_predicate_variables(*part, vars);
        if (!one_node(vars)) return false;
      }
      ++k;
    }
  if (k >= query.clauses.size()) return false;
  const std::vector<ProjectionItem>* items = nullptr;
  bool distinct = false;
  if (const auto* r = query.clauses[k].as<clause::Return>()) {
    items = &r->body.items;
    distinct = r->body.distinct;
  } else if (const auto* w = query.clauses[k].as<clause::With>()) {
    items = &w->body.items;
    distinct = w->body.distinct;
  }
  if (!items || distinct) return false;
  std::optional<size_t> group_at;
  std::vector<size_t> read_at;
  for (const ProjectionItem& item : *items) {
    NameSet vars;
    add_expression_variables(item.expression, vars);
    if (!contains_aggregate(item.expression)) {
      const std::optional<size_t> at = one_node(vars);
      if (!at || (group_at && *group_at != *at)) return false;
      group_at = at;
      continue;
    }
    const auto* call = item.expression.as<expr::FunctionCall>();
    if (!call || call->distinct || call->args.size() != 1) return false;
    if (call->name == "count") continue;
    if (call->name != "sum" && call->name != "avg") return false;
    if (contains_aggregate(call->args[0])) return false;
    if (vars.empty()) continue;
    const std::optional<size_t> at = one_node(vars);
    if (!at || !integer_property(call->args[0])) return false;
    read_at.push_back(*at);
  }
  if (!group_at || read_at.empty()) return false;
  bool before = false;
  for (size_t at : read_at) {
    if (at > *group_at) return false;
    before = before || at < *group_at;
  }
  return before;
}

// The written order wins unless another is estimated this many times cheaper.
constexpr double kClearGain = 2.0;

// What a unit of the walk costs counted per node against one made as rows:
// the counts add a number per node and connection in passes split over the
// worker pool, a row is built, bound and folded into its group one by one
// (measured about fifty times apart on the chains of four node types).
constexpr double kCountedShare = 0.02;
// A node's entry in a position's table against a counted step of the walk.
constexpr double kTableShare = 0.25;

}  // namespace

// Which node each pattern starts from, by the estimated work of the walk
// from it (walk_cost.h): the first node as written, the last one (the
// pattern reversed), or a selective node in between (the pattern split
// there into the part towards its first node and the rest, two patterns of
// the clause that share that node). Only a node that narrows the match is
// a candidate, and a plan other than the written one is taken only when it
// is clearly cheaper: where the estimate is uncertain the query's own order
// stands.
void optimize_pattern_start_node(Query& query, const PassContext& ctx) {
  chain_leading_matches(query, ctx);
  // A function condition on one node of the leading MATCH narrows that
  // node like an inline equality (or bound) does.
  const WhereNarrowing narrowing = function_narrowing(query, ctx);
  auto count_of = [](const absl::flat_hash_map<std::string, uint32_t>& m, const NodePattern& n) -> uint32_t {
    if (!n.variable) return 0;
    auto it = m.find(*n.variable);
    return it == m.end() ? 0 : it->second;
  };
  WalkStatistics stats(ctx.graph);
  NameSet bound;
  for (size_t ci = 0; ci < query.clauses.size(); ++ci) {
    MatchClause* m = match_body(query.clauses[ci]);
    if (!m) continue;
    // A split makes rows of two patterns joined one by one; an aggregate
    // right after the clause is counted from whole paths instead, far
    // cheaper a path than a joined row, so there the split stays out.
    const bool split_pays = query.clauses[ci].as<clause::Match>() && m->path_assignments.empty() &&
                            !aggregates_next(query, ci);
    // Bound before the pattern: by earlier clauses or earlier patterns of this one.
    NameSet known = bound;
    auto is_bound = [&](const NodePattern& n) { return n.variable && known.contains(*n.variable); };
    auto narrowed = [&](const NodePattern& n) {
      return ci == 0 && (count_of(narrowing.equalities, n) > 0 || count_of(narrowing.others, n) > 0);
    };
    auto estimate = [&](const NodePattern& n) {
      uint64_t e = type_count_estimate(n, ctx.graph, known);
      if (is_bound(n)) return e;
      // Inline conditions that no index answers: the share of the type's
      // nodes they keep, as a sample shows it (a common value is no
      // narrower than a rare one because it is an equality).
      if (n.node_type && n.properties && !n.properties->empty() && !n.properties->contains("id") &&
          !index_answers(n, ctx.graph))
        e = stats.matching_nodes(*n.node_type, *n.properties, ctx.params, e);
      if (ci != 0) return e;
      for (uint32_t k = count_of(narrowing.equalities, n); k > 0; --k) e /= 100;
      for (uint32_t k = count_of(narrowing.others, n); k > 0; --k) e /= 10;
      return at_least_one(e);
    };
    auto type_nodes = [&](const NodePattern& n) {
      return std::max(1.0, n.node_type ? stats.nodes_of(intern_key(*n.node_type)) : stats.all_nodes());
    };
    // The share of the nodes reaching `n` that it keeps.
    const NodeShare share = [&](const NodePattern& n) {
      if (is_bound(n)) return 1.0 / type_nodes(n);
      const uint64_t e = estimate(n);
      if (e == kUnboundedEstimate) return 1.0;
      return std::min(1.0, static_cast<double>(e) / type_nodes(n));
    };
    auto start_rows = [&](const NodePattern& n) {
      TypeRows rows;
      if (n.node_type) {
        rows[intern_key(*n.node_type)] = is_bound(n) ? 1.0 : static_cast<double>(estimate(n));
        return rows;
      }
      const double kept = share(n);
      const TypeRows& sizes = stats.type_sizes();
      const double all = std::max(1.0, stats.all_nodes());
      for (const auto& [type, count] : sizes) rows[type] = is_bound(n) ? count / all : count * kept;
      return rows;
    };
    // Reading the start nodes: a bound node or an index lookup reads what
    // it finds, a scan every node of the type (a tested one a little more).
    auto start_cost = [&](const NodePattern& n) {
      if (is_bound(n)) return 1.0;
      const double found = static_cast<double>(estimate(n));
      if (index_answers(n, ctx.graph)) return found;
      const bool tested = (n.properties && !n.properties->empty()) || narrowed(n);
      return (tested ? 0.25 : 1.0) * type_nodes(n) + (tested ? found : 0.0);
    };
    auto walk = [&](const std::vector<PatternElement>& els) {
      const auto& first = std::get<NodePattern>(els.front());
      return estimate_walk(stats, els, start_rows(first), start_cost(first), share);
    };
    // The walk from a start node already bound by the part before it.
    auto walk_from_bound = [&](const std::vector<PatternElement>& els) {
      TypeRows one;
      one[intern_key(*std::get<NodePattern>(els.front()).node_type)] = 1.0;
      return estimate_walk(stats, els, std::move(one), 1.0, share);
    };
    auto total = [](const TypeRows& rows) {
      double n = 0;
      for (const auto& [t, r] : rows) n += r;
      return n;
    };

    for (size_t i = 0; i < m->patterns.size(); ++i) {
      Pattern& p = m->patterns[i];
      const size_t size = p.elements.size();
      auto learn = [&](const Pattern& q) {
        for (const PatternElement& el : q.elements)
          if (const auto* n = std::get_if<NodePattern>(&el); n && n->variable) known.insert(*n->variable);
      };
      // A named variable-length relationship binds its walk from the
      // first node on; reversed it would name the walk backwards.
      if (size < 3 || is_path_pattern(*m, i) || has_named_var_length(p)) {
        learn(p);
        continue;
      }
      const auto* first = std::get_if<NodePattern>(&p.elements.front());
      const auto* last = std::get_if<NodePattern>(&p.elements.back());
      if (!first || !last) {
        learn(p);
        continue;
      }
      auto selective = [&](const NodePattern& n) { return narrows(n, known) || narrowed(n); };
      auto mid_candidate = [&](size_t j) {
        const auto& mid = std::get<NodePattern>(p.elements[j]);
        return mid.variable && mid.node_type && !is_bound(mid) && selective(mid) &&
               !has_var_length_named(p.elements, 0, j) && !parts_may_share(p.elements, j);
      };
      bool candidates = selective(*last);
      for (size_t j = 2; split_pays && !candidates && j + 2 < size; j += 2) candidates = mid_candidate(j);
      if (!candidates) {
        learn(p);
        continue;
      }
      const std::optional<WalkEstimate> written = walk(p.elements);
      if (!written) {
        // Without an estimate: the far end when it is clearly narrower,
        // unless that would cost the aggregate after it its per-node counts.
        if (selective(*last) && !counted_only_as_written(query, ci, *m, ctx.graph)) {
          const uint64_t f = estimate(*first), g = estimate(*last);
          if (g <= kUnboundedEstimate / 5 && 5 * g < f) reverse_pattern(p);
        }
        learn(p);
        continue;
      }
      double best = written->cost / kClearGain;
      // Reversing would turn the per-node counts of the aggregate after the
      // clause back into rows: the far end has to be cheaper than those.
      const bool keeps_counts = selective(*last) && counted_only_as_written(query, ci, *m, ctx.graph);
      double reversed_bar = best;
      if (keeps_counts) {
        const auto& f = std::get<NodePattern>(p.elements.front());
        if (auto counted = estimate_walk(stats, p.elements, start_rows(f), start_cost(f), share, true)) {
          // Each position also keeps its marks and sums over every node of
          // the graph, whatever type the position asks for.
          const double positions = static_cast<double>(size / 2 + 1);
          const double tables = positions * stats.all_nodes() * kTableShare;
          reversed_bar = std::min(reversed_bar, (counted->cost + tables) * kCountedShare / kClearGain);
        }
      }
      enum class Plan { Written, Reversed, Split } plan = Plan::Written;
      size_t split_at = 0;
      bool left_first = true;
      // Only a far end that narrows the match is worth starting from: with
      // a type alone both ends lead to the same matches, and the counting
      // paths of the executor take patterns in their written direction.
      if (selective(*last)) {
        Pattern reversed = p;
        reverse_pattern(reversed);
        if (auto back = walk(reversed.elements); back && back->cost < reversed_bar) {
          best = back->cost;
          plan = Plan::Reversed;
        }
      }
      for (size_t j = 2; split_pays && j + 2 < size; j += 2) {
        if (!mid_candidate(j)) continue;
        Pattern left{{p.elements.begin(), p.elements.begin() + static_cast<std::ptrdiff_t>(j) + 1}};
        reverse_pattern(left);
        Pattern right{{p.elements.begin() + static_cast<std::ptrdiff_t>(j), p.elements.end()}};
        auto l = walk(left.elements), r = walk(right.elements);
        auto l1 = walk_from_bound(left.elements), r1 = walk_from_bound(right.elements);
        if (!l || !r || !l1 || !r1) continue;
        const double lf = l->cost + total(l->rows) * r1->cost;
        const double rf = r->cost + total(r->rows) * l1->cost;
        if (std::min(lf, rf) < best) {
          best = std::min(lf, rf);
          plan = Plan::Split;
          split_at = j;
          left_first = lf <= rf;
        }
      }
      if (plan == Plan::Reversed) {
        reverse_pattern(p);
      } else if (plan == Plan::Split) {
        Pattern left{{p.elements.begin(), p.elements.begin() + static_cast<std::ptrdiff_t>(split_at) + 1}};
        reverse_pattern(left);
        Pattern right{{p.elements.begin() + static_cast<std::ptrdiff_t>(split_at), p.elements.end()}};
        // The part matched second starts at the node the first one bound.
        Pattern& second = left_first ? right : left;
        NodePattern joint;
        joint.variable = std::get<NodePattern>(second.elements.front()).variable;
        second.elements.front() = std::move(joint);
        Pattern a = std::move(left_first ? left : right);
        Pattern b = std::move(second);
        m->patterns[i] = std::move(a);
        m->patterns.insert(m->patterns.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(b));
        learn(m->patterns[i]);
        ++i;
      }
      learn(m->patterns[i]);
    }
    add_node_variables(*m, bound);
  }
}

void reorder_match_patterns(Query& query, const PassContext& ctx) {
  NameSet bound;
  for (Clause& c : query.clauses) {
    MatchClause* m = match_body(c);
    if (!m) continue;
    if (c.as<clause::Match>() && m->patterns.size() >= 2 && m->path_assignments.empty()) {
      std::vector<uint64_t> keys;
      for (const Pattern& p : m->patterns) {
        const auto* n = p.elements.empty() ? nullptr : std::get_if<NodePattern>(&p.elements.front());
        keys.push_back(n ? type_count_estimate(*n, ctx.graph, bound) : kUnboundedEstimate);
      }
      std::vector<size_t> order(keys.size());
      std::iota(order.begin(), order.end(), 0);
      std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] < keys[b]; });
      if (!std::is_sorted(order.begin(), order.end())) {
        std::vector<Pattern> sorted;
        for (size_t k : order) sorted.push_back(std::move(m->patterns[k]));
        m->patterns = std::move(sorted);
      }
    }
    add_node_variables(*m, bound);
  }
}

// The statistics come from the graph's content alone (a fixed sample of
// each type's connection lists, walk_cost.h): never from a cache another
// call may or may not have filled with other figures, which would make the
// plan of one query depend on what ran before it (the kept sample holds the
// very figures a fresh read gives). Only a run of two MATCH clauses or more
// asks for them.
void reorder_match_clauses(Query& query, const PassContext& ctx) {
  WalkStatistics stats(ctx.graph);
  auto& cs = query.clauses;
  auto in_run = [&](size_t i) {
    const auto* m = cs[i].as<clause::Match>();
    return m && m->body.path_assignments.empty();
  };
  for (size_t start = 0; start < cs.size();) {
    if (!in_run(start)) {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < cs.size() && in_run(end)) ++end;
    const size_t next = end;
    if (end - start < 2) {
      start = next;
      continue;
    }
    std::vector<std::pair<size_t, uint64_t>> costs;
    bool keep = false;
    std::optional<NameSet> shared;
    NameSet run_vars;
    for (size_t i = start; i < end && !keep; ++i) {
      const MatchClause& m = cs[i].as<clause::Match>()->body;
      auto cost = clause_cost(m, stats);
      if (!cost) keep = true;
      else costs.emplace_back(i - start, *cost);
      NameSet vars;
      add_node_variables(m, vars);
      run_vars.insert(vars.begin(), vars.end());
      if (!shared) {
        shared = vars;
      } else {
        NameSet both;
        for (const std::string& v : *shared)
          if (vars.contains(v)) both.insert(v);
        shared = std::move(both);
      }
    }
    if (!keep && shared && !shared->empty()) {
      // A matcher that reads a row value of another clause of the run must
      // stay after the clause that binds it.
      for (size_t i = start; i < end && !keep; ++i) {
        NameSet refs;
        add_row_references(cs[i].as<clause::Match>()->body, refs);
        for (const std::string& r : refs)
          if (run_vars.contains(r)) keep = true;
      }
      if (!keep) {
        std::stable_sort(costs.begin(), costs.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
        bool changed = false;
        for (size_t k = 0; k < costs.size(); ++k) changed = changed || costs[k].first != k;
        if (changed) {
          std::vector<Clause> sorted;
          for (const auto& [pos, cost] : costs) sorted.push_back(std::move(cs[start + pos]));
          for (size_t k = 0; k < sorted.size(); ++k) cs[start + k] = std::move(sorted[k]);
        }
      }
    }
    start = next;
  }
}

}  // namespace ombrix::cypher
