// MATCH and OPTIONAL MATCH: the patterns of a clause are matched one after
// the other against every row, each match extending a copy of the row. The
// matcher does the graph work; this file joins its matches with the rows,
// applies the clause's row cap, distinct variable and absorbed WHERE, builds
// path variables and checks max_rows.
//
// Rows keep the order of the input, and within one row the matcher's order.
#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/core/pattern_matching/element_tests.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/match_start.h"
#include "graph/core/value_operations.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/optional_anchor.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/unavailable.h"
#include "graph/languages/cypher/executor/paired_step_rows.h"
#include "graph/languages/cypher/executor/walk_conditions.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"

namespace ombrix::cypher {

std::string max_rows_message(size_t produced, size_t limit) {
  return "Query produced " + std::to_string(produced) + " rows, exceeding max_rows limit of " +
         std::to_string(limit) + ". Add a LIMIT clause or increase max_rows.";
}

namespace {

// From this many input rows a single-node pattern keyed on a row value is
// answered by one hash lookup per row instead of a scan per row.
constexpr size_t kJoinPlanMinRows = 64;
constexpr size_t kDeadlineCheckRows = 1024;
constexpr size_t kDistinctReserveCap = 10000;
// A row cap under a WHERE first asks the matcher for this many matches per
// row wanted (at least kLimitProbeMin).
constexpr size_t kLimitProbeFactor = 8;
constexpr size_t kLimitProbeMin = 256;
// Anonymous elements of a pattern with a path variable get names under this
// prefix, so the match records every node and connection of the path. '#'
// cannot occur in a written variable, and these names never reach a row.
constexpr std::string_view kHiddenPrefix = "#path#";

bool is_hidden(std::string_view name) { return name.starts_with(kHiddenPrefix); }

std::optional<uint32_t> node_index_of(const MatchBinding& b) {
  if (const auto* n = b.get_if<MatchBinding::Node>()) return n->index;
  if (const auto* r = b.get_if<MatchBinding::NodeRef>()) return r->index;
  return std::nullopt;
}

// One pattern of a clause, ready to be matched against rows.
struct PreparedPattern {
  Pattern pattern;                         // the clause's pattern, or its fully named copy
  std::vector<std::string> path_vars;      // path variables assigned from this pattern's matches
  std::vector<std::string> element_names;  // per element, when path_vars is not empty
  std::vector<std::string> node_vars;      // written node variables, for the bound-node list
  bool refers_to_row = false;
};

std::vector<PreparedPattern> prepare_patterns(const MatchClause& m) {
  std::vector<PreparedPattern> out(m.patterns.size());
  for (size_t i = 0; i < m.patterns.size(); ++i) {
    PreparedPattern& pp = out[i];
    pp.pattern = m.patterns[i];
    pp.refers_to_row = pattern_refers_to_row(pp.pattern);
    for (const PatternElement& el : pp.pattern.elements)
      if (const auto* n = std::get_if<NodePattern>(&el); n && n->variable) pp.node_vars.push_back(*n->variable);
  }
  for (const PathAssignment& pa : m.path_assignments) {
    if (pa.is_shortest_path || pa.pattern_index >= out.size()) continue;
    out[pa.pattern_index].path_vars.push_back(pa.variable);
  }
  for (PreparedPattern& pp : out) {
    if (pp.path_vars.empty()) continue;
    for (size_t e = 0; e < pp.pattern.elements.size(); ++e) {
      std::string hidden = std::string(kHiddenPrefix) + std::to_string(e);
      std::visit(
          [&](auto& el) {
            if (!el.variable) el.variable = hidden;
            pp.element_names.push_back(*el.variable);
            if constexpr (std::is_same_v<std::decay_t<decltype(el)>, EdgePattern>) {
              if (el.var_length) el.needs_path_info = true;  // the path needs every step
            }
          },
          pp.pattern.elements[e]);
    }
  }
  return out;
}

const MatchBinding* find_binding(const PatternMatch& m, std::string_view name) {
  for (const auto& [n, b] : m.bindings)
    if (n == name) return &b;
  return nullptr;
}

// The whole path of one match: every hop of every connection element, each
// with the connection it took. None when a binding is missing or of another
// form.
std::optional<PathBinding> path_of_match(const DirGraph& g, const PreparedPattern& pp, const PatternMatch& m) {
  const auto& names = pp.element_names;
  if (names.empty()) return std::nullopt;
  const MatchBinding* first = find_binding(m, names[0]);
  std::optional<uint32_t> start = first ? node_index_of(*first) : std::nullopt;
  if (!start) return std::nullopt;
  PathBinding path;
  path.start = *start;
  for (size_t i = 1; i + 1 < names.size(); i += 2) {
    const MatchBinding* b = find_binding(m, names[i]);
    if (!b) return std::nullopt;
    if (const auto* e = b->get_if<MatchBinding::Edge>()) {
      path.hops.push_back(PathHop{e->target_idx, g.interner.resolve(e->connection_type), e->edge_index});
      path.length += 1;
    } else if (const auto* p = b->get_if<MatchBinding::Path>()) {
      if (p->path.size() != p->hops) return std::nullopt;
      for (const PathStep& s : p->path)
        path.hops.push_back(PathHop{s.node_idx, g.interner.resolve(s.connection_type), s.edge_index});
      path.length += p->hops;
    } else {
      return std::nullopt;
    }
  }
  return path;
}

// Binds one match into `row`: its variables, then the pattern's path
// variables. The hidden names of anonymous elements stay out of the row.
void bind_match(const DirGraph& g, const PreparedPattern& pp, BindingRow& row, PatternMatch m) {
  if (pp.path_vars.empty()) {
    bind_match_nodes(g, row, m);
    return;
  }
  std::optional<PathBinding> path = path_of_match(g, pp, m);
  std::erase_if(m.bindings, [](const auto& b) { return is_hidden(b.first); });
  bind_match_nodes(g, row, m);
  if (!path) return;
  for (const std::string& var : pp.path_vars) row.paths.insert(var, *path);
}

// A match fits a row when every node it binds under a name the row binds
// to a node is that same node, and every connection it binds under a name
// the row binds to a connection is that same connection.
bool fits(const BindingRow& row, const PatternMatch& m) {
  for (const auto& [name, b] : m.bindings) {
    if (const uint32_t* n = row.nodes.get(name)) {
      std::optional<uint32_t> idx = node_index_of(b);
      if (!idx || *idx != *n) return false;
    } else if (const auto* e = b.get_if<MatchBinding::Edge>()) {
      if (const EdgeBinding* bound = row.edges.get(name)) {
        if (bound->edge != e->edge_index) return false;
      } else if (const Value* v = row.values.get(name)) {
        // The Null of an OPTIONAL MATCH that found nothing, or a value that
        // is no relationship: no connection is it.
        std::optional<EdgeBinding> held = value_edge(*v);
        if (!held || held->edge != e->edge_index) return false;
      }
    } else if (const Value* v = row.values.get(name); v && v->is_null()) {
      return false;
    }
  }
  return true;
}

// The matcher's options for one row; none when a node variable of the
// pattern is bound to a value that is no node (the Null of an OPTIONAL
// MATCH that found nothing, say), so the pattern cannot match.
std::optional<MatchContext> context_for(const CypherExecutor& ex, const PreparedPattern& pp, const BindingRow& row) {
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  // A variable-length step without a variable feeds no row: a path
  // variable names every element of its pattern, so it never meets one.
  ctx.anonymous_paths = false;
  for (const std::string& var : pp.node_vars) {
    if (const uint32_t* n = row.nodes.get(var)) {
      ctx.bound_nodes.emplace_back(var, *n);
    } else if (const Value* v = row.values.get(var)) {
      if (v->is(ValueTag::NodeRef))
        ctx.bound_nodes.emplace_back(var, v->as_node_ref());
      else if (v->is(ValueTag::Node))
        ctx.bound_nodes.emplace_back(var, v->as_node().id);
      else
        return std::nullopt;
    }
  }
  return ctx;
}

// The matches of a pattern that fit `row`, at most `cap` of them. The
// matcher's cap only lets it stop early (it also trims the partial matches
// of the first steps), so when a capped run gives fewer fitting matches
// than asked for, the pattern runs again without one.
ExecResult<std::vector<PatternMatch>> fitting_matches(const CypherExecutor& ex, const PreparedPattern& pp,
                                                      const BindingRow& row, std::optional<size_t> cap,
                                                      const std::vector<uint32_t>* starts = nullptr,
                                                      const StepCondition* walk = nullptr) {
  std::vector<PatternMatch> out;
  if (cap && *cap == 0) return out;
  std::optional<MatchContext> ctx = context_for(ex, pp, row);
  if (!ctx) return out;
  ctx->start_nodes = starts;
  ctx->step_condition = walk;
  Pattern resolved;
  const Pattern* pattern = &pp.pattern;
  if (pp.refers_to_row) {
    resolved = resolve_pattern_properties(ex, pp.pattern, row);
    pattern = &resolved;
  }
  bool short_of_cap = false;
  auto run = [&](std::optional<size_t> max) -> ExecResult<std::vector<PatternMatch>> {
    ctx->max_results = max;
    auto ms = pattern_match(*ctx, pattern->elements);
    if (!ms) return unexpected(std::move(ms).error());
    size_t returned = ms->size();
    std::vector<PatternMatch> kept;
    kept.reserve(ms->size());
    for (PatternMatch& m : *ms) {
      if (!fits(row, m)) continue;
      kept.push_back(std::move(m));
      if (max && kept.size() >= *max) break;
    }
    short_of_cap = max && kept.size() < *max && (pattern->elements.size() > 1 || returned >= *max);
    return kept;
  };
  auto first = run(cap);
  if (!first || !short_of_cap) return first;
  auto full = run(std::nullopt);
  if (full && cap && full->size() > *cap) full->resize(*cap);
  return full;
}

// ---- the hash join of a single-node pattern keyed on a row value ----

bool is_id_name(std::string_view k) { return k == "id" || k == "nid" || k == "qid"; }

// A node's value of `key` as the pattern node test reads it, so that the
// join finds exactly the nodes the general path would.
std::optional<Value> node_test_value(const DirGraph& g, uint32_t node, const std::string& type,
                                     const std::string& key) {
  std::string name = g.resolve_field_alias(type, key);
  if (name == "id") return g.graph.get_node_id(node);
  if (name == "title" || name == "name") return g.graph.get_node_title(node);
  if (name == "type" || name == "label" || name == "node_type") return g.type_alias_value(node, name, type);
  return g.graph.get_node_property(node, intern_key(name));
}

struct JoinPlan {
  std::string variable;
  std::string key;
  const PropertyMatcher* matcher = nullptr;
  std::vector<uint32_t> nodes;                                   // the type's nodes, in list order
  absl::flat_hash_map<Value, std::vector<uint32_t>> positions;  // stored value -> positions in `nodes`
};

std::optional<JoinPlan> build_join_plan(const CypherExecutor& ex, const PreparedPattern& pp) {
  const Pattern& p = pp.pattern;
  if (p.elements.size() != 1 || !pp.path_vars.empty()) return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&p.elements[0]);
  if (!node || !node->variable || !node->node_type || !node->properties || node->properties->size() != 1)
    return std::nullopt;
  const auto& [key, matcher] = *node->properties->begin();
  if (!matcher.get_if<PropertyMatcher::EqualsVar>() && !matcher.get_if<PropertyMatcher::EqualsNodeProp>())
    return std::nullopt;
  const DirGraph& g = ex.graph();
  const std::string& type = *node->node_type;
  // An id key is answered by the id lookup of the general path already.
  if (is_id_name(key) || g.resolve_field_alias(type, key) == "id") return std::nullopt;
  if (g.has_any_property_index(type, key)) return std::nullopt;
  auto list = g.type_indices.get(type);
  if (!list || list->size() == 0) return std::nullopt;

  JoinPlan plan;
  plan.variable = *node->variable;
  plan.key = key;
  plan.matcher = &matcher;
  plan.nodes = list->to_vec();
  plan.positions.reserve(plan.nodes.size());
  for (uint32_t pos = 0; pos < plan.nodes.size(); ++pos) {
    std::optional<Value> v = node_test_value(g, plan.nodes[pos], type, key);
    if (!v || v->is_null()) continue;
    plan.positions[std::move(*v)].push_back(pos);
  }
  return plan;
}

// The join value of one row; Null when the row has none.
Value join_value(const CypherExecutor& ex, const JoinPlan& plan, const BindingRow& row) {
  if (const auto* ev = plan.matcher->get_if<PropertyMatcher::EqualsVar>()) {
    const Value* v = row.values.get(ev->name);
    return v ? *v : Value::null();
  }
  const auto* np = plan.matcher->get_if<PropertyMatcher::EqualsNodeProp>();
  std::optional<uint32_t> n = element_node(row, np->var);
  if (!n) return Value::null();
  const NodeData* data = ex.graph().node_weight(*n);
  if (!data) return Value::null();
  return resolve_node_property(ex.graph(), *n, *data, np->prop);
}

// The rows the plan makes of `row`, at most `cap`; false when the value's
// equal keys cannot be listed and the general path has to answer.
bool join_row(const CypherExecutor& ex, const JoinPlan& plan, const BindingRow& row, std::optional<size_t> cap,
              std::vector<BindingRow>& out) {
  Value v = join_value(ex, plan, row);
  if (v.is_null()) return true;
  std::optional<std::vector<Value>> keys = loose_equal_keys(v);
  if (!keys) return false;
  std::vector<uint32_t> found;
  for (const Value& k : *keys) {
    auto it = plan.positions.find(k);
    if (it != plan.positions.end()) found.insert(found.end(), it->second.begin(), it->second.end());
  }
  if (found.empty()) return true;
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  // Candidates pass the pattern's own node test, so text and number
  // equality are exactly those of the general path.
  PropertyMatchers test;
  test.emplace(plan.key, PropertyMatcher{PropertyMatcher::Equals{v}});
  size_t made = 0;
  for (uint32_t pos : found) {
    if (cap && made >= *cap) break;
    uint32_t node = plan.nodes[pos];
    if (!node_matches_pattern(ex.graph(), &ex.params(), node, test)) continue;
    BindingRow r = row.clone();
    r.nodes.insert(plan.variable, node);
    out.push_back(std::move(r));
    ++made;
  }
  return true;
}

// ---- patterns over rows ----

// Appends to `out` the rows that extend `row` by the fitting matches of the
// pattern, at most `cap` of them. With `consume`, the last one takes `row`
// itself instead of a copy.
ExecResult<void> extend_row(const CypherExecutor& ex, const PreparedPattern& pp, const JoinPlan* plan,
                            BindingRow& row, bool consume, std::optional<size_t> cap, std::vector<BindingRow>& out) {
  if (plan && !row.nodes.get(plan->variable) && !row.values.get(plan->variable) &&
      join_row(ex, *plan, row, cap, out))
    return {};
  auto ms = fitting_matches(ex, pp, row, cap);
  if (!ms) return unexpected(std::move(ms).error());
  for (size_t i = 0; i < ms->size(); ++i) {
    bool last = i + 1 == ms->size();
    BindingRow r = consume && last ? std::move(row) : row.clone();
    bind_match(ex.graph(), pp, r, std::move((*ms)[i]));
    out.push_back(std::move(r));
  }
  return {};
}

std::optional<size_t> remaining(std::optional<size_t> cap, size_t produced) {
  if (!cap) return std::nullopt;
  return *cap > produced ? *cap - produced : 0;
}

// Runs patterns [from, end) over each of `rows` in turn, each pattern over
// the rows of the one before; the rows of the last pattern go to `out`
// until `cap` of them exist.
ExecResult<void> join_patterns(const CypherExecutor& ex, const std::vector<PreparedPattern>& pats, size_t from,
                               const std::vector<std::optional<JoinPlan>>& plans, std::vector<BindingRow> rows,
                               std::optional<size_t> cap, std::vector<BindingRow>& out) {
  size_t visited = 0;
  for (BindingRow& input : rows) {
    if (cap && out.size() >= *cap) break;
    if (++visited % kDeadlineCheckRows == 0)
      if (auto timeout = ex.check_deadline()) return unexpected(std::move(*timeout));
    std::vector<BindingRow> frontier;
    frontier.push_back(std::move(input));
    for (size_t p = from; p < pats.size() && !frontier.empty(); ++p) {
      bool last_pattern = p + 1 == pats.size();
      const JoinPlan* plan = p < plans.size() && plans[p] ? &*plans[p] : nullptr;
      std::vector<BindingRow> next;
      for (BindingRow& r : frontier) {
        std::optional<size_t> c = last_pattern ? remaining(cap, out.size() + next.size()) : std::nullopt;
        if (c && *c == 0) break;
        auto st = extend_row(ex, pats[p], plan, r, true, c, next);
        if (!st) return st;
      }
      frontier = std::move(next);
    }
    for (BindingRow& r : frontier) {
      if (cap && out.size() >= *cap) break;
      out.push_back(std::move(r));
    }
  }
  return {};
}

// A leading one-node MATCH of a node type whose WHERE bounds a vector score
// of that node: the candidates scored from the type's store at once, rows
// built only for the nodes the bound keeps (or cannot settle), in candidate
// order, which is the matcher's. Nothing when the shapes do not allow it.
std::optional<ExecResult<std::vector<BindingRow>>> scored_node_scan(const CypherExecutor& ex,
                                                                    const PreparedPattern& pp,
                                                                    const FastCondition& condition) {
  using Out = ExecResult<std::vector<BindingRow>>;
  if (!condition.fast || !std::holds_alternative<VectorScoreFilter>(condition.fast->filter) ||
      !pp.path_vars.empty() || pp.refers_to_row || pp.pattern.elements.size() != 1)
    return std::nullopt;
  const auto* node = std::get_if<NodePattern>(&pp.pattern.elements[0]);
  if (!node || !node->variable || !node->node_type ||
      std::get<VectorScoreFilter>(condition.fast->filter).call.variable != *node->variable)
    return std::nullopt;
  static const BindingRow kEmpty;
  std::optional<MatchContext> ctx = context_for(ex, pp, kEmpty);
  if (!ctx) return std::nullopt;
  auto nodes = node_candidates(*ctx, *node);
  if (!nodes) return Out(unexpected(std::move(nodes).error()));
  auto verdicts = vector_filter_verdicts(ex, *condition.fast, *node->variable, *node->node_type, *nodes);
  if (!verdicts) return std::nullopt;
  if (auto late = ex.check_deadline()) return Out(unexpected(std::move(*late)));
  const Predicate* residual = condition.fast->residual ? &*condition.fast->residual : nullptr;
  std::vector<BindingRow> rows;
  for (size_t i = 0; i < nodes->size(); ++i) {
    if ((*verdicts)[i] == RowVerdict::Drop) continue;
    BindingRow row;
    row.nodes.insert(*node->variable, (*nodes)[i]);
    const Predicate* test = (*verdicts)[i] == RowVerdict::Keep ? residual : &condition.folded;
    if (test) {
      auto t = ex.evaluate_predicate(*test, row);
      if (!t) return Out(unexpected(std::move(t).error()));
      if (*t != Truth::True) continue;
    }
    rows.push_back(std::move(row));
  }
  return Out(std::move(rows));
}

// A leading MATCH (no input rows): the first pattern from nothing, with the
// absorbed WHERE and the distinct variable; the others over its rows.
ExecResult<std::vector<BindingRow>> leading_match(const CypherExecutor& ex, const MatchClause& m,
                                                  const std::vector<PreparedPattern>& pats, const Predicate* where) {
  std::vector<BindingRow> rows;
  if (pats.empty()) return rows;
  const std::optional<size_t> limit = m.limit_hint;
  // Conjuncts between two of the pattern's nodes go into the walk; the
  // rest of the WHERE is tested on the rows.
  std::optional<WalkSplit> split;
  std::optional<NodePairConditions> in_walk;
  if (where && pats.size() == 1 && !pats[0].refers_to_row &&
      (split = split_walk_conditions(pats[0].pattern, *where, ex.graph().graph.has_stable_graph(), &ex.params()))) {
    in_walk.emplace(ex, std::move(split->tests), std::move(split->links));
    where = split->rest ? &*split->rest : nullptr;
  }
  const StepCondition* walk = in_walk ? &*in_walk : nullptr;
  // Repeated nodes may be dropped only once every condition on the row is
  // known: with one pattern the WHERE is absorbed and tested first; with
  // more, later patterns (and the WHERE after them) could reject the one
  // row kept for a node while another of its rows would pass.
  static const std::optional<std::string> kNoDistinct;
  const std::optional<std::string>& distinct = pats.size() == 1 ? m.distinct_variable : kNoDistinct;
  // The matcher can neither drop repeated nodes nor know what the WHERE
  // rejects, so it may stop early only when neither is present.
  std::optional<size_t> first_cap;
  if (pats.size() == 1 && !where && !distinct) first_cap = limit;
  static const BindingRow kEmpty;
  // The WHERE with its spatial fast path, if it has one.
  std::optional<FastCondition> condition;
  if (where) condition.emplace(ex.fold_constant_predicate(*where));
  // The start nodes that the WHERE's conditions on the first node keep.
  std::optional<std::vector<uint32_t>> narrowed;
  if (where && pats.size() == 1 && !pats[0].refers_to_row)
    if (std::optional<MatchContext> ctx = context_for(ex, pats[0], kEmpty))
      narrowed = narrowed_starts(ex, *ctx, pats[0].pattern, *where);
  const std::vector<uint32_t>* starts = narrowed ? &*narrowed : nullptr;
  // A walk from every node of the first type reads the tested values of
  // each node once ahead instead of twice per match.
  if (in_walk && !limit && !narrowed) {
    const auto* first = std::get_if<NodePattern>(&pats[0].pattern.elements[0]);
    if (first && !first->properties) {
      if (auto ready = in_walk->read_ahead(); !ready) return unexpected(std::move(ready).error());
      if (!where && !distinct && pats.size() == 1 && pats[0].path_vars.empty())
        if (auto direct = paired_step_rows(ex, pats[0].pattern, *in_walk)) return std::move(*direct);
    }
  }
  if (pats.size() == 1 && where && !distinct && !limit)
    if (auto scanned = scored_node_scan(ex, pats[0], *condition)) return std::move(*scanned);
  // With a WHERE the matcher cannot know how many matches give `limit`
  // rows. Any `limit` rows of the whole answer will do, so a first capped
  // run is enough when the WHERE keeps that many of its matches (or when
  // it found every match); only otherwise does the full run follow.
  if (pats.size() == 1 && where && !distinct && limit) {
    const size_t cap = std::max<size_t>(*limit * kLimitProbeFactor, kLimitProbeMin);
    auto probe = fitting_matches(ex, pats[0], kEmpty, cap, starts, walk);
    if (!probe) return unexpected(std::move(probe).error());
    const bool complete = probe->size() < cap;
    for (PatternMatch& match : *probe) {
      if (rows.size() >= *limit) break;
      BindingRow row;
      bind_match(ex.graph(), pats[0], row, std::move(match));
      if (!condition) {
        rows.push_back(std::move(row));
        continue;
      }
      auto t = condition->evaluate(ex, row);
      if (!t) return unexpected(std::move(t).error());
      if (*t == Truth::True) rows.push_back(std::move(row));
    }
    if (complete || rows.size() >= *limit) return rows;
    rows.clear();
  }
  auto ms = fitting_matches(ex, pats[0], kEmpty, first_cap, starts, walk);
  if (!ms) return unexpected(std::move(ms).error());

  absl::flat_hash_set<uint32_t> seen;
  if (distinct) seen.reserve(std::min(ms->size(), kDistinctReserveCap));
  const bool single = pats.size() == 1;
  for (PatternMatch& match : *ms) {
    if (single && limit && rows.size() >= *limit) break;
    std::optional<uint32_t> distinct_node;
    if (distinct)
      if (const MatchBinding* b = find_binding(match, *distinct)) distinct_node = node_index_of(*b);
    BindingRow row;
    bind_match(ex.graph(), pats[0], row, std::move(match));
    if (where) {
      auto t = condition->evaluate(ex, row);
      if (!t) return unexpected(std::move(t).error());
      if (*t != Truth::True) continue;
    }
    if (distinct_node && !seen.insert(*distinct_node).second) continue;
    rows.push_back(std::move(row));
  }
  if (single) return rows;
  std::vector<BindingRow> out;
  auto st = join_patterns(ex, pats, 1, {}, std::move(rows), limit, out);
  if (!st) return unexpected(std::move(st).error());
  return out;
}

ExecResult<ResultSet> checked_rows(const CypherExecutor& ex, ResultSet rs, std::vector<BindingRow> rows) {
  if (ex.max_rows && rows.size() > *ex.max_rows) return unexpected(max_rows_message(rows.size(), *ex.max_rows));
  rs.rows = std::move(rows);
  return rs;
}

}  // namespace

ExecResult<ResultSet> CypherExecutor::execute_match(const MatchClause& m, ResultSet rs,
                                                    const Predicate* absorbed) const {
  if (has_shortest_path(m)) return execute_shortest_path(*this, m, std::move(rs), absorbed);
  std::vector<PreparedPattern> pats = prepare_patterns(m);
  if (rs.rows.empty()) {
    auto rows = leading_match(*this, m, pats, absorbed);
    if (!rows) return unexpected(std::move(rows).error());
    return checked_rows(*this, std::move(rs), std::move(*rows));
  }
  std::vector<std::optional<JoinPlan>> plans(pats.size());
  if (rs.rows.size() >= kJoinPlanMinRows) {
    for (size_t p = 0; p < pats.size(); ++p) {
      plans[p] = build_join_plan(*this, pats[p]);
    }
  }
  std::vector<BindingRow> out;
  std::vector<BindingRow> input = std::move(rs.rows);
  if (pats.empty()) {
    out = std::move(input);
  } else {
    auto st = join_patterns(*this, pats, 0, plans, std::move(input), m.limit_hint, out);
    if (!st) return unexpected(std::move(st).error());
  }
  // Only a leading MATCH absorbs a WHERE; should a caller hand one over
  // anyway, it is applied rather than lost.
  if (absorbed) {
    std::vector<BindingRow> kept;
    for (BindingRow& r : out) {
      auto t = evaluate_predicate(*absorbed, r);
      if (!t) return unexpected(std::move(t).error());
      if (*t == Truth::True) kept.push_back(std::move(r));
    }
    out = std::move(kept);
  }
  return checked_rows(*this, std::move(rs), std::move(out));
}

namespace {

// Keeps the rows for which `where` is true; errors end the step.
ExecResult<void> keep_where(const CypherExecutor& ex, const Predicate* where, std::vector<BindingRow>& rows) {
  if (!where) return {};
  std::vector<BindingRow> kept;
  kept.reserve(rows.size());
  size_t tested = 0;
  for (BindingRow& r : rows) {
    // One input row may bring many matches (every trail of a hop range).
    if (++tested % kDeadlineCheckRows == 0)
      if (auto late = ex.check_deadline()) return unexpected(std::move(*late));
    auto t = ex.evaluate_predicate(*where, r);
    if (!t) return unexpected(std::move(t).error());
    if (*t == Truth::True) kept.push_back(std::move(r));
  }
  rows = std::move(kept);
  return {};
}

}  // namespace

ExecResult<ResultSet> CypherExecutor::execute_optional_match(const MatchClause& m, ResultSet rs,
                                                             const Predicate* where) const {
  if (has_shortest_path(m)) return unexpected(not_available_message("shortestPath in OPTIONAL MATCH"));
  std::vector<PreparedPattern> pats = prepare_patterns(m);
  if (rs.rows.empty()) {
    auto rows = leading_match(*this, m, pats, nullptr);
    if (!rows) return unexpected(std::move(rows).error());
    if (auto st = keep_where(*this, where, *rows); !st) return unexpected(std::move(st).error());
    if (rows->empty()) {
      // Nothing matched: one row in which every written node and connection
      // variable reads as Null.
      BindingRow row;
      for (const Pattern& p : m.patterns)
        for (const PatternElement& el : p.elements)
          std::visit([&](const auto& e) { if (e.variable) row.values.insert(*e.variable, Value::null()); }, el);
      rows->push_back(std::move(row));
    }
    return checked_rows(*this, std::move(rs), std::move(*rows));
  }
  // Walked once from a selective end when that is cheaper than a walk per row.
  auto anchored = anchored_optional_matches(*this, m, rs.rows);
  if (anchored && !*anchored) return unexpected(std::move(anchored->error()));
  std::vector<BindingRow> out;
  size_t visited = 0;
  for (BindingRow& input : rs.rows) {
    if (++visited % kDeadlineCheckRows == 0)
      if (auto timeout = check_deadline()) return unexpected(std::move(*timeout));
    std::vector<BindingRow> frontier;
    if (anchored) {
      const auto& by_node = (*anchored)->matches;
      if (auto it = by_node.find(*input.nodes.get((*anchored)->variable)); it != by_node.end()) {
        for (const PatternMatch& match : it->second) {
          BindingRow row = input.clone();
          bind_match_nodes(graph(), row, match);
          frontier.push_back(std::move(row));
        }
      }
    } else if (!pats.empty()) {
      // The input row stays intact in case nothing matches.
      auto st = extend_row(*this, pats[0], nullptr, input, false, std::nullopt, frontier);
      if (!st) return unexpected(std::move(st).error());
      for (size_t p = 1; p < pats.size() && !frontier.empty(); ++p) {
        std::vector<BindingRow> next;
        for (BindingRow& r : frontier) {
          auto st2 = extend_row(*this, pats[p], nullptr, r, true, std::nullopt, next);
          if (!st2) return unexpected(std::move(st2).error());
        }
        frontier = std::move(next);
      }
    }
    if (auto st = keep_where(*this, where, frontier); !st) return unexpected(std::move(st).error());
    if (frontier.empty()) {
      // The variables the pattern would have bound read as Null, so a
      // later pattern that starts from one of them matches nothing.
      auto unmatched = [&](const std::string& name) {
        if (!input.nodes.get(name) && !input.edges.get(name) && !input.paths.get(name) && !input.values.get(name))
          input.values.insert(name, Value::null());
      };
      for (const Pattern& p : m.patterns)
        for (const PatternElement& el : p.elements)
          std::visit([&](const auto& e) { if (e.variable) unmatched(*e.variable); }, el);
      for (const PathAssignment& a : m.path_assignments) unmatched(a.variable);
      out.push_back(std::move(input));
    } else {
      for (BindingRow& r : frontier) out.push_back(std::move(r));
    }
  }
  return checked_rows(*this, std::move(rs), std::move(out));
}

}  // namespace ombrix::cypher
