#include "graph/languages/cypher/executor/stream/count_paths.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/unavailable.h"

namespace ombrix::cypher {
namespace {

constexpr uint64_t kUnknown = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kSaturated = kUnknown - 1;
constexpr uint64_t kDeadlineInterval = 4096;
// Below this share of the graph's nodes as start nodes, the per-position
// tables are hash maps rather than arrays over every node.
constexpr size_t kDenseShare = 64;

uint64_t add_counts(uint64_t a, uint64_t b) {
  uint64_t s = 0;
  if (__builtin_add_overflow(a, b, &s) || s > kSaturated) return kSaturated;
  return s;
}

uint64_t mul_counts(uint64_t a, uint64_t b) {
  uint64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p) || p > kSaturated) return kSaturated;
  return p;
}

void conjuncts(const Predicate& p, std::vector<const Predicate*>& out) {
  if (const auto* a = p.as<pred::And>()) {
    conjuncts(*a->left, out);
    conjuncts(*a->right, out);
    return;
  }
  out.push_back(&p);
}

// ---- per-node tables ----

// A count per node, as an array over every node or as a hash map when only
// a few nodes will be looked at.
class NodeCounts {
 public:
  NodeCounts(bool dense, size_t bound, uint64_t fill) : dense_(dense), fill_(fill) {
    if (dense_) values_.assign(bound, fill);
  }
  uint64_t get(uint32_t node) const {
    if (dense_) return node < values_.size() ? values_[node] : fill_;
    auto it = map_.find(node);
    return it == map_.end() ? fill_ : it->second;
  }
  // Dense tables only: every node's count at once.
  void assign(std::vector<uint64_t> values) { values_ = std::move(values); }
  void set(uint32_t node, uint64_t v) {
    if (!dense_) {
      map_[node] = v;
      return;
    }
    if (node >= values_.size()) values_.resize(size_t{node} + 1, fill_);
    values_[node] = v;
  }

 private:
  bool dense_;
  uint64_t fill_;
  std::vector<uint64_t> values_;
  absl::flat_hash_map<uint32_t, uint64_t> map_;
};

struct Stop {
  std::string message;
  bool fall_back = false;  // the row-by-row path has to answer (and report)
};

class PathCounter {
 public:
  PathCounter(const CypherExecutor& ex, const Pattern& pattern, std::vector<std::vector<Predicate>> tests)
      : ex_(ex), tests_(std::move(tests)) {
    for (size_t i = 0; i < pattern.elements.size(); ++i) {
      if (i % 2 == 0)
        nodes_.push_back(&std::get<NodePattern>(pattern.elements[i]));
      else
        edges_.push_back(&std::get<EdgePattern>(pattern.elements[i]));
    }
    ctx_.graph = &ex.graph();
    ctx_.params = &ex.params();
    ctx_.deadline = ex.deadline();
    ctx_.refs_only = true;
    for (const EdgePattern* e : edges_) types_.push_back(connection_type_test(ex.graph(), *e));
    scratch_.resize(edges_.size());
    elements_ = &pattern.elements;
  }

  MatchResult<std::vector<uint32_t>> starts() const { return pattern_start_nodes(ctx_, *elements_, std::nullopt); }

  // With most of the graph to walk, the counts live in arrays over every
  // node and each single-hop step decides its connections in one pass over
  // the connection table instead of once per stepped-from node.
  MatchResult<void> prepare_tables(size_t start_count) {
    const size_t bound = ex_.graph().graph.node_bound();
    const bool dense = start_count >= bound / kDenseShare;
    for (size_t k = 0; k < nodes_.size(); ++k) suffix_.emplace_back(dense, bound, kUnknown);
    dense_ = dense;
    steps_.resize(edges_.size());
    if (!dense) return {};
    bool all_single = true;
    for (size_t k = 0; k < edges_.size(); ++k) {
      if (edges_[k]->var_length) {
        all_single = false;
        continue;
      }
      if (std::optional<size_t> j = same_step_before(k)) {
        steps_[k] = steps_[*j];
        continue;
      }
      auto t = step_edges(ctx_, *edges_[k], *nodes_[k + 1], types_[k]);
      if (!t) return unexpected(std::move(t).error());
      steps_[k] = std::move(*t);
    }
    if (all_single) fill_suffixes();
    return {};
  }
  bool dense() const { return dense_; }
  size_t last() const { return nodes_.size() - 1; }
  const std::optional<Stop>& stop() const { return stop_; }

  // Ways to complete the path from `node` at position k (0 when the node
  // fails the position's tests); 0 with stop() set on a failure.
  uint64_t suffix(size_t k, uint32_t node) {
    if (const uint64_t known = suffix_[k].get(node); known != kUnknown) return known;
    uint64_t n = 0;
    if (passes(k, node)) {
      if (k == last()) {
        n = 1;
      } else {
        const std::vector<uint32_t>* next = expand(k, node);
        if (!next) return 0;
        for (uint32_t peer : *next) {
          n = add_counts(n, suffix(k + 1, peer));
          if (stop_) return 0;
        }
      }
    }
    if (stop_) return 0;
    suffix_[k].set(node, n);
    return n;
  }

  // An earlier step that takes the same connections as step k: both plain
  // (no property tests), of the same types and direction, towards nodes of
  // the same type. Such steps share their flags (the common chain of one
  // connection type walked twice).
  std::optional<size_t> same_step_before(size_t k) const {
    auto plain = [&](size_t i) {
      const EdgePattern& e = *edges_[i];
      return !e.properties && !e.edge_filter && !e.var_length && !nodes_[i + 1]->properties;
    };
    if (!plain(k)) return std::nullopt;
    for (size_t j = 0; j < k; ++j) {
      const EdgePattern& a = *edges_[j];
      const EdgePattern& b = *edges_[k];
      if (plain(j) && steps_[j] && a.direction == b.direction && a.connection_type == b.connection_type &&
          a.connection_types == b.connection_types && a.skip_target_type_check == b.skip_target_type_check &&
          nodes_[j + 1]->node_type == nodes_[k + 1]->node_type)
        return j;
    }
    return std::nullopt;
  }

  // Every node's suffix count, position by position from the last, each
  // position in one pass over the connection table. The node tests run for
  // the nodes with a way on only.
  void fill_suffixes() {
    const DirGraph& g = ex_.graph();
    const size_t bound = g.graph.node_bound();
    std::vector<uint64_t> next(bound, 1);
    if (!tests_[last()].empty())
      for (uint32_t v = 0; v < bound; ++v) {
        next[v] = passes(last(), v) ? 1 : 0;
        if (stop_) return;
      }
    suffix_[last()].assign(next);
    for (size_t k = last(); k-- > 0;) {
      const StepEdges& t = *steps_[k];
      std::vector<uint64_t> here(bound, 0);
      uint64_t seen = 0;
      for (EdgeRef ref : g.graph.edge_references()) {
        if (++seen % (kDeadlineInterval * 256) == 0) {
          if (auto late = ex_.check_deadline()) {
            stop_ = Stop{std::move(*late), false};
            return;
          }
        }
        if (ref.index >= t.outgoing.size()) break;  // no later slot is taken
        if (t.outgoing[ref.index] && ref.source < bound && ref.target < bound)
          here[ref.source] = add_counts(here[ref.source], next[ref.target]);
        if (t.incoming[ref.index] && ref.source < bound && ref.target < bound)
          here[ref.target] = add_counts(here[ref.target], next[ref.source]);
      }
      if (!tests_[k].empty())
        for (uint32_t v = 0; v < bound; ++v) {
          if (here[v] != 0 && !passes(k, v)) here[v] = 0;
          if (stop_) return;
        }
      suffix_[k].assign(here);
      next = std::move(here);
    }
  }

  // The nodes one step on from `node` at position k; one buffer per
  // position, valid until the next step from the same position.
  const std::vector<uint32_t>* expand(size_t k, uint32_t node) {
    if (++expansions_ % kDeadlineInterval == 0) {
      if (auto late = ex_.check_deadline()) {
        stop_ = Stop{std::move(*late), false};
        return nullptr;
      }
    }
    std::vector<uint32_t>& out = scratch_[k];
    if (steps_[k]) {
      step_targets(ctx_, *steps_[k], node, out);
      return &out;
    }
    auto done = pattern_expand_targets(ctx_, node, *edges_[k], *nodes_[k + 1], types_[k], out);
    if (!done) {
      stop_ = Stop{std::move(done).error(), false};
      return nullptr;
    }
    return &out;
  }

 private:
  // The WHERE conjuncts of position k on `node`. A conjunct that fails to
  // evaluate hands the query back: the row-by-row path decides whether
  // its rows reach that conjunct at all.
  bool passes(size_t k, uint32_t node) {
    if (tests_[k].empty()) return true;
    work_.nodes.insert(*nodes_[k]->variable, node);
    for (const Predicate& p : tests_[k]) {
      auto t = ex_.evaluate_predicate(p, work_);
      if (!t) {
        stop_ = Stop{std::move(t).error(), true};
        return false;
      }
      if (*t != Truth::True) return false;
    }
    return true;
  }

  const CypherExecutor& ex_;
  const std::vector<PatternElement>* elements_ = nullptr;
  std::vector<const NodePattern*> nodes_;
  std::vector<const EdgePattern*> edges_;
  std::vector<ConnectionTypeTest> types_;
  std::vector<std::vector<Predicate>> tests_;
  std::vector<NodeCounts> suffix_;
  std::vector<std::vector<uint32_t>> scratch_;
  std::vector<std::optional<StepEdges>> steps_;
  MatchContext ctx_;
  BindingRow work_;
  uint64_t expansions_ = 0;
  bool dense_ = false;
  std::optional<Stop> stop_;
};

// The variable a grouping item reads (a variable or a property of one).
std::optional<std::string> item_variable(const Expression& e) {
  if (const auto* v = e.as<expr::Variable>()) return v->name;
  if (const auto* p = e.as<expr::PropertyAccess>()) return p->variable;
  return std::nullopt;
}

struct FusedGroup {
  uint64_t count = 0;
  uint32_t first_node = 0;
};

}  // namespace

bool predicate_variables(const Predicate& p, absl::flat_hash_set<std::string>& out) {
  if (const auto* c = p.as<pred::Comparison>())
    return expression_variables(*c->left, out) && expression_variables(*c->right, out);
  if (const auto* a = p.as<pred::And>())
    return predicate_variables(*a->left, out) && predicate_variables(*a->right, out);
  if (const auto* o = p.as<pred::Or>())
    return predicate_variables(*o->left, out) && predicate_variables(*o->right, out);
  if (const auto* x = p.as<pred::Xor>())
    return predicate_variables(*x->left, out) && predicate_variables(*x->right, out);
  if (const auto* n = p.as<pred::Not>()) return predicate_variables(*n->operand, out);
  if (const auto* n = p.as<pred::IsNull>()) return expression_variables(*n->expr, out);
  if (const auto* n = p.as<pred::IsNotNull>()) return expression_variables(*n->expr, out);
  if (const auto* in = p.as<pred::In>()) {
    if (!expression_variables(*in->expr, out)) return false;
    for (const Expression& item : in->list)
      if (!expression_variables(item, out)) return false;
    return true;
  }
  if (const auto* in = p.as<pred::InLiteralSet>()) return expression_variables(*in->expr, out);
  if (const auto* s = p.as<pred::StartsWith>())
    return expression_variables(*s->expr, out) && expression_variables(*s->pattern, out);
  if (const auto* s = p.as<pred::EndsWith>())
    return expression_variables(*s->expr, out) && expression_variables(*s->pattern, out);
  if (const auto* s = p.as<pred::Contains>())
    return expression_variables(*s->expr, out) && expression_variables(*s->pattern, out);
  if (const auto* in = p.as<pred::InExpression>())
    return expression_variables(*in->expr, out) && expression_variables(*in->list_expr, out);
  if (const auto* l = p.as<pred::LabelCheck>()) {
    out.insert(l->variable);
    return true;
  }
  return false;  // EXISTS: a pattern of its own
}

bool expression_variables(const Expression& e, absl::flat_hash_set<std::string>& out) {
  auto both = [&](const ExprBox& l, const ExprBox& r) {
    return expression_variables(*l, out) && expression_variables(*r, out);
  };
  if (const auto* p = e.as<expr::PropertyAccess>()) {
    out.insert(p->variable);
    return true;
  }
  if (const auto* v = e.as<expr::Variable>()) {
    out.insert(v->name);
    return true;
  }
  if (e.as<expr::Literal>() || e.as<expr::Parameter>()) return true;
  if (const auto* f = e.as<expr::FunctionCall>()) {
    if (contains_aggregate(e) || f->name == "rand" || f->name == "random" || f->name == "randomuuid")
      return false;
    for (const Expression& a : f->args)
      if (!expression_variables(a, out)) return false;
    return true;
  }
  if (const auto* x = e.as<expr::Add>()) return both(x->left, x->right);
  if (const auto* x = e.as<expr::Subtract>()) return both(x->left, x->right);
  if (const auto* x = e.as<expr::Multiply>()) return both(x->left, x->right);
  if (const auto* x = e.as<expr::Divide>()) return both(x->left, x->right);
  if (const auto* x = e.as<expr::Modulo>()) return both(x->left, x->right);
  if (const auto* x = e.as<expr::Concat>()) return both(x->left, x->right);
  if (const auto* x = e.as<expr::Negate>()) return expression_variables(*x->operand, out);
  if (const auto* x = e.as<expr::ListLiteral>()) {
    for (const Expression& item : x->items)
      if (!expression_variables(item, out)) return false;
    return true;
  }
  if (const auto* x = e.as<expr::IndexAccess>()) return both(x->expr, x->index);
  if (const auto* x = e.as<expr::IsNull>()) return expression_variables(*x->operand, out);
  if (const auto* x = e.as<expr::IsNotNull>()) return expression_variables(*x->operand, out);
  if (const auto* x = e.as<expr::PredicateExpr>()) return predicate_variables(*x->predicate, out);
  if (const auto* x = e.as<expr::ExprPropertyAccess>()) return expression_variables(*x->expr, out);
  return false;
}

std::optional<ExecResult<CountedMatch>> count_match_groups(const CypherExecutor& ex, const MatchClause& match,
                                                           const Predicate* where,
                                                           const std::vector<ReturnItem>& items, bool distinct,
                                                           const std::vector<size_t>& group_positions,
                                                           const std::vector<size_t>& aggregate_positions,
                                                           const std::vector<AggregateSpec>& specs) {
  // ---- the shape: one plain path, count(*) only, keys over one node ----
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.limit_hint ||
      match.distinct_variable || unavailable_match_feature(match))
    return std::nullopt;
  for (const AggregateSpec& s : specs)
    if (s.kind != AggregateKind::CountRows || s.distinct) return std::nullopt;
  const Pattern& pattern = match.patterns[0];
  const auto& elements = pattern.elements;
  if (elements.empty() || elements.size() % 2 == 0 || pattern_refers_to_row(pattern)) return std::nullopt;
  absl::flat_hash_map<std::string, size_t> node_position;
  absl::flat_hash_set<std::string> names;
  for (size_t i = 0; i < elements.size(); ++i) {
    const bool node_slot = i % 2 == 0;
    const auto* node = std::get_if<NodePattern>(&elements[i]);
    const auto* edge = std::get_if<EdgePattern>(&elements[i]);
    if (node_slot ? !node : !edge) return std::nullopt;
    const std::optional<std::string>& var = node ? node->variable : edge->variable;
    // A repeated name ties two positions together: not a per-node count.
    if (var && !names.insert(*var).second) return std::nullopt;
    if (node && var) node_position[*var] = i / 2;
  }
  const size_t positions = elements.size() / 2 + 1;

  // Constants folded once, as a WHERE over rows folds them.
  std::vector<std::vector<Predicate>> tests(positions);
  if (where) {
    std::vector<const Predicate*> parts;
    conjuncts(*where, parts);
    for (const Predicate* p : parts) {
      absl::flat_hash_set<std::string> vars;
      if (!predicate_variables(*p, vars) || vars.size() != 1) return std::nullopt;
      auto it = node_position.find(*vars.begin());
      if (it == node_position.end()) return std::nullopt;
      tests[it->second].push_back(ex.fold_constant_predicate(*p));
    }
  }

  std::optional<size_t> group_at;
  std::string group_var;
  for (size_t pos : group_positions) {
    auto var = item_variable(items[pos].expression);
    if (!var) return std::nullopt;
    auto it = node_position.find(*var);
    if (it == node_position.end() || (group_at && *group_at != it->second)) return std::nullopt;
    group_at = it->second;
    group_var = *var;
  }

  // ---- the counts ----
  PathCounter counter(ex, pattern, std::move(tests));
  auto starts = counter.starts();
  if (!starts) return ExecResult<CountedMatch>(unexpected(std::move(starts).error()));
  auto stopped = [&]() -> std::optional<ExecResult<CountedMatch>> {
    const Stop& s = *counter.stop();
    if (s.fall_back) return std::nullopt;
    return ExecResult<CountedMatch>(unexpected(s.message));
  };
  if (auto ready = counter.prepare_tables(starts->size()); !ready)
    return ExecResult<CountedMatch>(unexpected(std::move(ready).error()));
  if (counter.stop()) return stopped();

  CountedMatch out;
  // Nodes of the grouping position in order of first appearance, each with
  // its number of matches.
  std::vector<std::pair<uint32_t, uint64_t>> at_group;
  {
    std::vector<std::pair<uint32_t, uint64_t>> frontier;  // node, ways to reach it
    for (uint32_t s : *starts) {
      const uint64_t n = counter.suffix(0, s);
      if (counter.stop()) return stopped();
      out.matches = add_counts(out.matches, n);
      if (group_at && n > 0) frontier.emplace_back(s, 1);
    }
    if (group_at) {
      const size_t bound = ex.graph().graph.node_bound();
      for (size_t k = 0; k < *group_at; ++k) {
        NodeCounts ways(counter.dense(), bound, 0);
        std::vector<uint32_t> order;
        for (const auto& entry : frontier) {
          const uint32_t node = entry.first;
          const uint64_t reach = entry.second;
          const std::vector<uint32_t>* next = counter.expand(k, node);
          if (!next) return stopped();
          for (uint32_t peer : *next) {
            if (counter.suffix(k + 1, peer) == 0) {
              if (counter.stop()) return stopped();
              continue;
            }
            const uint64_t before = ways.get(peer);
            if (before == 0) order.push_back(peer);
            ways.set(peer, add_counts(before, reach));
          }
        }
        frontier.clear();
        frontier.reserve(order.size());
        for (uint32_t n : order) frontier.emplace_back(n, ways.get(n));
      }
      at_group.reserve(frontier.size());
      for (const auto& entry : frontier)
        at_group.emplace_back(entry.first, mul_counts(entry.second, counter.suffix(*group_at, entry.first)));
    }
  }

  // ---- the groups, keyed as the row-by-row fold keys them ----
  std::vector<std::string> names_out;
  names_out.reserve(items.size());
  for (const ReturnItem& item : items) names_out.push_back(item_name(item));
  auto count_value = [](uint64_t n) {
    return Value::int64(static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max())));
  };

  std::vector<BindingRow> rows;
  if (!group_at) {
    BindingRow row;
    for (size_t pos : aggregate_positions) row.values.insert(names_out[pos], count_value(out.matches));
    rows.push_back(std::move(row));
  } else {
    std::vector<Expression> keys;
    for (size_t pos : group_positions) keys.push_back(ex.fold_constant_expression(items[pos].expression));
    GroupTable<FusedGroup> table;
    BindingRow work;
    for (const auto& entry : at_group) {
      work.nodes.insert(group_var, entry.first);
      GroupKey key;
      for (const Expression& k : keys) {
        ExecResult<Value> v = ex.evaluate_expression(k, work);
        key.push_back(KeyElem{false, v ? std::move(*v) : Value::null()});
      }
      // A NaN key makes a group per row, interleaved with the others in row
      // order: only the row-by-row fold gives that order.
      if (key_holds_nan(key)) return std::nullopt;
      const size_t before = table.size();
      FusedGroup& g = table.groups()[static_cast<size_t>(table.find_or_add(std::move(key), true))].payload;
      if (table.size() != before) g.first_node = entry.first;
      g.count = add_counts(g.count, entry.second);
    }
    rows.reserve(table.size());
    for (auto& g : table.groups()) {
      BindingRow row;
      for (size_t k = 0; k < group_positions.size(); ++k)
        row.values.insert(names_out[group_positions[k]], std::move(g.key[k].value));
      for (size_t pos : aggregate_positions) row.values.insert(names_out[pos], count_value(g.payload.count));
      row.nodes.insert(group_var, g.payload.first_node);
      rows.push_back(std::move(row));
    }
  }
  if (distinct) keep_distinct_rows(rows, names_out);
  out.groups = RowStream(std::move(names_out), std::move(rows));
  return ExecResult<CountedMatch>(std::move(out));
}

}  // namespace ombrix::cypher
