#include "graph/core/pattern_matching/matcher.h"

#include "graph/core/pattern_matching/bound_pair.h"
#include "graph/core/pattern_matching/connection_reuse.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>

#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix {
namespace {

constexpr uint64_t kExpansionCheckInterval = 1024;

bool past(const Deadline& deadline) { return deadline && std::chrono::steady_clock::now() > *deadline; }

size_t saturating_mul(size_t a, size_t b) {
  if (a != 0 && b > std::numeric_limits<size_t>::max() / a) return std::numeric_limits<size_t>::max();
  return a * b;
}

constexpr std::string_view kNotStartingWithNode =
    "Pattern must start with a node in parentheses. Example: (n:Person) or ()";
constexpr std::string_view kNodeForEdge =
    "Expected edge pattern after node. Use -[:TYPE]-> for outgoing, <-[:TYPE]- for incoming.";
constexpr std::string_view kEdgeAtEnd = "Edge pattern must be followed by a node pattern. Example: ()-[:KNOWS]->(n:Person)";
constexpr std::string_view kEdgeForNode =
    "Expected node pattern after edge. Complete the pattern with a node: ()-[:EDGE]->(node)";

Unexpected<std::string> fail(std::string_view msg) { return Unexpected<std::string>{std::string(msg)}; }

const uint32_t* bound_node(const MatchContext& ctx, const std::string& name) {
  for (const auto& [n, idx] : ctx.bound_nodes)
    if (n == name) return &idx;
  return nullptr;
}

// `used` holds the connections the partial match has bound so far, kept
// only for patterns of more than one step: a connection is bound at most
// once within one pattern.
struct Partial {
  PatternMatch match;
  uint32_t node;
  std::vector<uint32_t> used;
};

// The connections an expansion binds: its one connection, or the hops of
// its path (a reachability walk records none).
template <class F>
void for_each_bound_connection(const Expansion& x, F&& f) {
  if (!x.binding) return;
  if (const auto* e = x.binding->get_if<MatchBinding::Edge>()) f(e->edge_index);
  if (const auto* p = x.binding->get_if<MatchBinding::Path>())
    for (const PathStep& step : p->path) f(step.edge_index);
}

// `used` extended by the expansion's connections; none when the expansion
// takes one of them again.
std::optional<std::vector<uint32_t>> extend_used(const std::vector<uint32_t>& used, const Expansion& x) {
  std::vector<uint32_t> out = used;
  bool repeated = false;
  for_each_bound_connection(x, [&](uint32_t edge) {
    if (std::find(out.begin(), out.end(), edge) != out.end()) repeated = true;
    out.push_back(edge);
  });
  if (repeated) return std::nullopt;
  return out;
}

// The extension of `p` by one expansion, or none when a repeated or bound
// target variable names another node.
std::optional<PatternMatch> accept(const MatchContext& ctx, const PatternMatch& p, const Expansion& x,
                                   const EdgePattern& edge, const NodePattern& target, size_t target_pos) {
  if (target.variable) {
    if (const uint32_t* b = bound_node(ctx, *target.variable); b && *b != x.target) return std::nullopt;
    for (const auto& [name, binding] : p.bindings) {
      if (name != *target.variable) continue;
      std::optional<uint32_t> idx;
      if (const auto* n = binding.get_if<MatchBinding::Node>()) idx = n->index;
      if (const auto* r = binding.get_if<MatchBinding::NodeRef>()) idx = r->index;
      if (!idx) continue;  // an edge or path of the same name is passed over
      if (*idx != x.target) return std::nullopt;
      break;
    }
  }
  // Room for the step's two bindings up front: one allocation, not two.
  PatternMatch out;
  out.bindings.reserve(p.bindings.size() + 2);
  out.bindings.insert(out.bindings.end(), p.bindings.begin(), p.bindings.end());
  if (x.binding) {
    if (edge.variable)
      out.bindings.emplace_back(*edge.variable, *x.binding);
    else if (x.binding->get_if<MatchBinding::Path>() && edge.needs_path_info && ctx.anonymous_paths)
      out.bindings.emplace_back("__anon_vlpath_" + std::to_string(target_pos), *x.binding);
  }
  if (target.variable)
    out.bindings.emplace_back(*target.variable, build_node_binding(*ctx.graph, ctx.refs_only, x.target));
  return out;
}

// Whether the partial match that has just bound element `pos` may go on.
MatchResult<bool> step_holds(const MatchContext& ctx, size_t pos, const PatternMatch& m) {
  if (!ctx.step_condition || !ctx.step_condition->tests_at(pos)) return true;
  return ctx.step_condition->holds(pos, m);
}

// A step whose target names a node bound already (by the caller, or by an
// earlier node of the pattern) closes on that node: the connections that
// join the two ends are counted by a lookup rather than found by walking
// every connection of the near end. Decided once per step.
struct ClosingStep {
  PairCounter counter;
  // Nothing after the step needs the connections themselves (no variable,
  // no later step that could take one of them again): the expansions are
  // that many copies of the target. Otherwise a count of none spares the
  // walk, and a walk finds the connections.
  bool count_only = false;
};

bool named_before(const std::vector<PatternElement>& elements, size_t pos, const std::string& name) {
  for (size_t j = 0; j < pos; j += 2)
    if (const auto* n = std::get_if<NodePattern>(&elements[j]); n && n->variable == name) return true;
  return false;
}

MatchResult<std::optional<ClosingStep>> plan_closing(const MatchContext& ctx, const std::vector<PatternElement>& elements,
                                                     size_t i, const EdgePattern& edge, const NodePattern& target,
                                                     const ConnectionTypeTest& types, size_t walks) {
  using Out = std::optional<ClosingStep>;
  if (!target.variable || edge.var_length) return Out{};
  if (!bound_node(ctx, *target.variable) && !named_before(elements, i + 1, *target.variable)) return Out{};
  auto counter = PairCounter::for_step(ctx, edge, types, walks);
  if (!counter) return unexpected(std::move(counter).error());
  if (!counter->usable()) return Out{};
  ClosingStep c{std::move(*counter), !edge.variable};
  for (size_t j = i + 2; c.count_only && j < elements.size(); j += 2)
    if (const auto* later = std::get_if<EdgePattern>(&elements[j]); later && edges_may_share(edge, *later))
      c.count_only = false;
  return Out(std::move(c));
}

// The node a closing step must reach from partial match `p`: the caller's
// binding, else the first node binding of the name in the match (as
// accept() reads it).
std::optional<uint32_t> closing_node(const MatchContext& ctx, const PatternMatch& p, const std::string& name) {
  if (const uint32_t* b = bound_node(ctx, name)) return *b;
  for (const auto& [n, binding] : p.bindings) {
    if (n != name) continue;
    if (const auto* x = binding.get_if<MatchBinding::Node>()) return x->index;
    if (const auto* r = binding.get_if<MatchBinding::NodeRef>()) return r->index;
  }
  return std::nullopt;
}

// The expansions of one partial match over one step, closing or not.
// `bare`: nothing needs the step's connections (no variable, none kept
// apart), so an unlimited single hop takes the far ends alone, from the
// per-type lists when they are kept, without reading a connection record.
MatchResult<std::vector<Expansion>> expand_partial(const MatchContext& ctx, const Partial& p, const EdgePattern& edge,
                                                   const NodePattern& target, std::optional<size_t> limit,
                                                   const ConnectionTypeTest& types, const ClosingStep* closing,
                                                   bool bare) {
  if (bare && !closing && !limit && !edge.var_length && !edge.variable) {
    // Not a buffer kept per thread: building the lists on the worker pool
    // lets this thread take up another partial match meanwhile.
    std::vector<uint32_t> far;
    auto got = pattern_expand_targets(ctx, p.node, edge, target, types, far);
    if (!got) return unexpected(std::move(got).error());
    std::vector<Expansion> out;
    out.reserve(far.size());
    for (uint32_t n : far) out.push_back(Expansion{n, std::nullopt});
    return out;
  }
  if (closing) {
    std::vector<Expansion> out;
    const std::optional<uint32_t> to = closing_node(ctx, p.match, *target.variable);
    if (!to || !bound_target_fits(ctx, *to, target)) return out;
    uint64_t n = closing->counter.count(*ctx.graph, p.node, *to, p.used);
    if (n == 0) return out;
    if (closing->count_only) {
      if (limit) n = std::min<uint64_t>(n, *limit);
      out.assign(n, Expansion{*to, std::nullopt});
      return out;
    }
  }
  return pattern_expand_avoiding(ctx, p.node, edge, target, limit, types, p.used);
}

// One unlimited step on the worker pool; the output keeps the entries' order.
MatchResult<std::vector<Partial>> parallel_expand(const MatchContext& ctx, const std::vector<Partial>& in,
                                                  const EdgePattern& edge, const NodePattern& target,
                                                  size_t target_pos, const ConnectionTypeTest& types,
                                                  bool track_used, const ClosingStep* closing) {
  std::vector<std::vector<Partial>> outputs(in.size());
  std::atomic<bool> failed{false};
  std::mutex slot_mu;
  std::optional<std::string> slot;
  auto set_error = [&](std::string msg) {
    if (!failed.exchange(true)) {
      std::lock_guard lock(slot_mu);
      slot = std::move(msg);
    }
  };
  tbb::parallel_for(tbb::blocked_range<size_t>(0, in.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (failed.load(std::memory_order_relaxed)) return;
      if (past(ctx.deadline)) {
        set_error(std::string(kQueryTimedOut));
        return;
      }
      auto xs = expand_partial(ctx, in[i], edge, target, std::nullopt, types, closing, !track_used);
      if (!xs) {
        set_error(std::move(xs).error());
        return;
      }
      for (const Expansion& x : *xs) {
        std::optional<std::vector<uint32_t>> used;
        if (track_used && !(used = extend_used(in[i].used, x))) continue;
        if (auto m = accept(ctx, in[i].match, x, edge, target, target_pos)) {
          auto ok = step_holds(ctx, target_pos, *m);
          if (!ok) {
            set_error(std::move(ok).error());
            return;
          }
          if (!*ok) continue;
          outputs[i].push_back(Partial{std::move(*m), x.target, track_used ? std::move(*used) : std::vector<uint32_t>{}});
        }
      }
    }
  });
  if (failed.load()) {
    std::lock_guard lock(slot_mu);
    return unexpected(slot.value_or("parallel expansion failed"));
  }
  std::vector<Partial> out;
  size_t total = 0;
  for (const auto& o : outputs) total += o.size();
  out.reserve(total);
  for (auto& o : outputs)
    for (Partial& p : o) out.push_back(std::move(p));
  return out;
}

// The connection type names an edge pattern accepts; none when any.
std::optional<std::vector<std::string>> accepted_types(const EdgePattern& e) {
  if (e.connection_types) return *e.connection_types;
  if (e.connection_type) return std::vector<std::string>{*e.connection_type};
  return std::nullopt;
}

}  // namespace

bool edges_may_share(const EdgePattern& a, const EdgePattern& b) {
  auto ta = accepted_types(a);
  auto tb = accepted_types(b);
  if (!ta || !tb) return true;
  for (const std::string& x : *ta)
    if (std::find(tb->begin(), tb->end(), x) != tb->end()) return true;
  return false;
}

bool pattern_may_repeat_connection(const std::vector<PatternElement>& elements) {
  std::vector<const EdgePattern*> edges;
  for (const PatternElement& el : elements)
    if (const auto* e = std::get_if<EdgePattern>(&el)) {
      for (const EdgePattern* before : edges)
        if (edges_may_share(*before, *e)) return true;
      edges.push_back(e);
    }
  return false;
}

bool repeat_needs_self_loop(const std::vector<PatternElement>& elements) {
  std::vector<const EdgePattern*> edges;
  for (const PatternElement& el : elements)
    if (const auto* e = std::get_if<EdgePattern>(&el)) edges.push_back(e);
  for (size_t i = 0; i < edges.size(); ++i)
    for (size_t j = i + 1; j < edges.size(); ++j) {
      if (!edges_may_share(*edges[i], *edges[j])) continue;
      const bool adjacent = j == i + 1;
      const bool one_way = edges[i]->direction == edges[j]->direction &&
                           edges[i]->direction != PatternDirection::Both && !edges[i]->var_length &&
                           !edges[j]->var_length;
      if (!adjacent || !one_way) return false;
    }
  return true;
}

namespace {

// Hop ranges up to this many levels are followed level by level, towards
// their target's type as well; longer ones take every reachable triple.
constexpr uint64_t kExactLevels = 8;

// Node type names, or every type.
struct TypeSet {
  bool any = false;
  absl::flat_hash_set<std::string> names;
  bool has(const std::string& name) const { return any || names.contains(name); }
};

}  // namespace

bool types_keep_connections_apart(const DirGraph& graph, const std::vector<PatternElement>& elements) {
  // The triples the graph's connection-type records allow (each type's
  // source types against its target types): what the graph keeps of every
  // connection it makes, so no pass over the connections. A graph without
  // the records proves nothing.
  if (graph.connection_type_metadata.empty()) return false;
  std::vector<ConnectivityTriple> triples;
  for (const auto& [conn, info] : graph.connection_type_metadata)
    for (const std::string& src : info.source_types)
      for (const std::string& tgt : info.target_types) triples.push_back(ConnectivityTriple{src, conn, tgt, 0});
  // The triples (by position in `triples`) each step can take.
  std::vector<std::vector<bool>> taken;
  std::vector<const EdgePattern*> edges;
  for (size_t i = 1; i + 1 < elements.size(); i += 2) {
    const auto* e = std::get_if<EdgePattern>(&elements[i]);
    const auto* before = std::get_if<NodePattern>(&elements[i - 1]);
    const auto* after = std::get_if<NodePattern>(&elements[i + 1]);
    if (!e || !before || !after) return false;
    const auto types = accepted_types(*e);
    auto takes = [&](const ConnectivityTriple& t) {
      return !types || std::find(types->begin(), types->end(), t.conn) != types->end();
    };
    const bool forward = e->direction != PatternDirection::Incoming;
    const bool backward = e->direction != PatternDirection::Outgoing;
    std::vector<bool> mine(triples.size(), false);
    if (!e->var_length) {
      auto fits = [](const std::optional<std::string>& want, const std::string& have) { return !want || *want == have; };
      for (size_t t = 0; t < triples.size(); ++t) {
        const ConnectivityTriple& c = triples[t];
        if (!takes(c)) continue;
        mine[t] = (forward && fits(before->node_type, c.src) && fits(after->node_type, c.tgt)) ||
                  (backward && fits(before->node_type, c.tgt) && fits(after->node_type, c.src));
      }
    } else if (e->var_length->second <= kExactLevels) {
      // A triple is taken at level k of a walk of L levels (lo <= L <= hi)
      // when its near end is a type the walk stands on after k - 1 levels
      // and the far end one from which the target's type is L - k levels on.
      const uint64_t lo = e->var_length->first, hi = e->var_length->second;
      auto levels = [&](const std::optional<std::string>& from, bool ahead) {
        std::vector<TypeSet> out(hi + 1);
        out[0].any = !from;
        if (from) out[0].names.insert(*from);
        for (uint64_t k = 1; k <= hi; ++k)
          for (const ConnectivityTriple& c : triples) {
            if (!takes(c)) continue;
            // Walking ahead a forward step goes src -> tgt; walking back
            // from the target it comes from src.
            if (forward && out[k - 1].has(ahead ? c.src : c.tgt)) out[k].names.insert(ahead ? c.tgt : c.src);
            if (backward && out[k - 1].has(ahead ? c.tgt : c.src)) out[k].names.insert(ahead ? c.src : c.tgt);
          }
        return out;
      };
      const std::vector<TypeSet> from_start = levels(before->node_type, true);
      const std::vector<TypeSet> to_end = levels(after->node_type, false);
      auto usable = [&](const std::string& near, const std::string& far) {
        for (uint64_t k = 1; k <= hi; ++k) {
          if (!from_start[k - 1].has(near)) continue;
          for (uint64_t total = std::max(lo, k); total <= hi; ++total)
            if (to_end[total - k].has(far)) return true;
        }
        return false;
      };
      for (size_t t = 0; t < triples.size(); ++t) {
        const ConnectivityTriple& c = triples[t];
        if (!takes(c)) continue;
        mine[t] = (forward && usable(c.src, c.tgt)) || (backward && usable(c.tgt, c.src));
      }
    } else {
      // A long range: every triple the walk can reach from its first node's
      // type (any when untyped), whatever its target.
      absl::flat_hash_set<std::string> at;
      const bool anywhere = !before->node_type;
      if (before->node_type) at.insert(*before->node_type);
      for (bool grew = true; grew;) {
        grew = false;
        for (size_t t = 0; t < triples.size(); ++t) {
          const ConnectivityTriple& c = triples[t];
          if (mine[t] || !takes(c)) continue;
          const bool out = forward && (anywhere || at.contains(c.src));
          const bool in = backward && (anywhere || at.contains(c.tgt));
          if (!out && !in) continue;
          mine[t] = true;
          grew = true;
          if (out) at.insert(c.tgt);
          if (in) at.insert(c.src);
        }
      }
    }
    for (size_t j = 0; j < edges.size(); ++j) {
      if (!edges_may_share(*edges[j], *e)) continue;
      for (size_t t = 0; t < triples.size(); ++t)
        if (mine[t] && taken[j][t]) return false;
    }
    edges.push_back(e);
    taken.push_back(std::move(mine));
  }
  return true;
}

bool has_self_loop(const DirGraph& graph) {
  for (EdgeRef ref : graph.graph.edge_references())
    if (ref.source == ref.target) return true;
  return false;
}

std::vector<uint32_t> self_loops(const DirGraph& graph) {
  std::vector<uint32_t> out;
  for (EdgeRef ref : graph.graph.edge_references())
    if (ref.source == ref.target) out.push_back(ref.index);
  return out;
}

MatchResult<std::vector<uint32_t>> pattern_start_nodes(const MatchContext& ctx,
                                                       const std::vector<PatternElement>& elements,
                                                       std::optional<size_t> start_limit) {
  const auto* first = std::get_if<NodePattern>(&elements[0]);
  if (!first) return fail(kNotStartingWithNode);
  if (ctx.start_nodes) {
    std::vector<uint32_t> chosen = *ctx.start_nodes;
    if (start_limit && chosen.size() > *start_limit) chosen.resize(*start_limit);
    return chosen;
  }
  // The storage's source list of a connection type answers an anonymous
  // first node followed by one outgoing single-type hop.
  std::optional<std::vector<uint32_t>> starts;
  if (elements.size() > 1 && !first->node_type && !first->properties &&
      (!first->variable || !bound_node(ctx, *first->variable))) {
    const auto* e = std::get_if<EdgePattern>(&elements[1]);
    if (e && !e->var_length && e->connection_type && !e->connection_types &&
        e->direction == PatternDirection::Outgoing) {
      starts = ctx.graph->graph.sources_for_conn_type_bounded(
          intern_key(*e->connection_type), start_limit.has_value(),
          start_limit.value_or(std::numeric_limits<size_t>::max()));
    }
  }
  if (!starts) {
    auto found = node_candidates(ctx, *first);
    if (!found) return unexpected(std::move(found).error());
    starts = std::move(*found);
  }
  if (start_limit && starts->size() > *start_limit) starts->resize(*start_limit);
  return std::move(*starts);
}

MatchResult<std::vector<PatternMatch>> pattern_match(const MatchContext& ctx,
                                                     const std::vector<PatternElement>& elements) {
  std::vector<PatternMatch> result;
  if (elements.empty()) return result;
  const auto* first = std::get_if<NodePattern>(&elements[0]);
  if (!first) return fail(kNotStartingWithNode);
  const DirGraph& g = *ctx.graph;

  std::optional<size_t> m = ctx.max_results;
  std::optional<size_t> start_limit, mid_limit, last_limit;
  if (m) {
    start_limit = elements.size() == 1 ? *m : std::max<size_t>(saturating_mul(*m, 100), 1000);
    mid_limit = std::max<size_t>(saturating_mul(*m, 50), 1000);
    last_limit = *m;
  }

  auto starts = pattern_start_nodes(ctx, elements, start_limit);
  if (!starts) return unexpected(std::move(starts).error());

  std::vector<Partial> partials;
  partials.reserve(starts->size());
  for (uint32_t n : *starts) {
    Partial p{PatternMatch{}, n, {}};
    if (first->variable) p.match.bindings.emplace_back(*first->variable, build_node_binding(g, ctx.refs_only, n));
    partials.push_back(std::move(p));
  }

  // A single step keeps its own connections apart inside pattern_expand;
  // steps whose types cannot overlap need nothing kept either, nor do steps
  // that could share only a self-loop in a graph that has none (one pass
  // over the connections in memory, paid only before a large walk).
  bool track_used = elements.size() > 3 && pattern_may_repeat_connection(elements);
  if (track_used && !m && partials.size() >= kParallelExpandThreshold && g.graph.has_stable_graph() &&
      repeat_needs_self_loop(elements) && !has_self_loop(g))
    track_used = false;
  uint64_t examined = 0;
  for (size_t i = 1; i < elements.size(); i += 2) {
    if (past(ctx.deadline)) return query_timed_out();
    const auto* edge = std::get_if<EdgePattern>(&elements[i]);
    if (!edge) return fail(kNodeForEdge);
    if (i + 1 >= elements.size()) return fail(kEdgeAtEnd);
    const auto* target = std::get_if<NodePattern>(&elements[i + 1]);
    if (!target) return fail(kEdgeForNode);
    std::optional<size_t> limit = i + 1 == elements.size() - 1 ? last_limit : mid_limit;

    const ConnectionTypeTest types = connection_type_test(g, *edge);
    auto closing = plan_closing(ctx, elements, i, *edge, *target, types, partials.size());
    if (!closing) return unexpected(std::move(closing).error());
    const ClosingStep* closes = *closing ? &**closing : nullptr;
    std::vector<Partial> next;
    if (!m && partials.size() >= kParallelExpandThreshold) {
      auto out = parallel_expand(ctx, partials, *edge, *target, i + 1, types, track_used, closes);
      if (!out) return unexpected(std::move(out).error());
      next = std::move(*out);
    } else {
      for (const Partial& p : partials) {
        if (limit && next.size() >= *limit) break;
        std::optional<size_t> remaining;
        if (limit) remaining = *limit - next.size();
        auto xs = expand_partial(ctx, p, *edge, *target, remaining, types, closes, !track_used);
        if (!xs) return unexpected(std::move(xs).error());
        for (const Expansion& x : *xs) {
          if (++examined % kExpansionCheckInterval == 0 && past(ctx.deadline)) return query_timed_out();
          std::optional<std::vector<uint32_t>> used;
          if (track_used && !(used = extend_used(p.used, x))) continue;
          if (auto ext = accept(ctx, p.match, x, *edge, *target, i + 1)) {
            auto ok = step_holds(ctx, i + 1, *ext);
            if (!ok) return unexpected(std::move(ok).error());
            if (!*ok) continue;
            next.push_back(Partial{std::move(*ext), x.target, track_used ? std::move(*used) : std::vector<uint32_t>{}});
            if (limit && next.size() >= *limit) break;
          }
        }
      }
    }
    if (past(ctx.deadline)) return query_timed_out();
    if (limit && next.size() > *limit) next.resize(*limit);
    partials = std::move(next);
  }

  result.reserve(partials.size());
  for (Partial& p : partials) result.push_back(std::move(p.match));
  return result;
}

}  // namespace ombrix
