#include "graph/languages/cypher/executor/stream/count_paths.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/enumerable_thread_specific.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_reduce.h"
#include "oneapi/tbb/parallel_sort.h"
#include "graph/core/pattern_matching/element_tests.h"
#include "graph/core/pattern_matching/connection_reuse.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/planner/predicate_parts.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/pair_tests.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/unavailable.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"
#include "graph/languages/cypher/executor/where_clause.h"
#include "graph/languages/cypher/planner/decided.h"
#include "graph/languages/cypher/planner/passes.h"
#include "graph/storage/disk/read_step.h"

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
  // A dense table's counts, one per node (those it does not hold unknown).
  const std::vector<uint64_t>* dense_values() const { return dense_ ? &values_ : nullptr; }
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

// Start nodes from which a total is worth summing on the worker pool.
constexpr size_t kPooledStarts = 1024;

struct Stop {
  std::string message;
  bool fall_back = false;  // the row-by-row path has to answer (and report)
};

// The WHERE conjuncts between the two nodes of one step (b.age > a.age):
// tests on each connection the step takes, so the count from a node still
// depends on that node alone. Comparisons of two properties (either side
// joined with a constant) read values kept per node; any other conjunct
// over the two nodes is evaluated on a row binding both. Shared by the
// counters of one count; read on worker threads once filled.
class StepPairs {
 public:
  StepPairs(const CypherExecutor& ex, size_t steps) : ex_(ex), compared_(steps), general_(steps) {}

  bool empty() const { return count_ == 0; }
  bool at(size_t k) const { return !compared_[k].empty() || !general_[k].empty(); }

  // Conjunct `p` (folded) over `from` at position k and `to` at k + 1.
  void add(size_t k, const Predicate& p, const std::string& from, const std::string& to) {
    ++count_;
    if (std::optional<PairComparison> c = pair_comparison(p, &ex_.params())) {
      const bool left_from = c->left.variable == from;
      const NodeValues* l = &values_at(left_from ? k : k + 1, c->left.property);
      const NodeValues* r = &values_at(left_from ? k + 1 : k, c->right.property);
      compared_[k].push_back(Compared{PairTest(std::move(*c), l, r), left_from});
      return;
    }
    general_[k].push_back(General{FastCondition(p), from, to});
  }

  // Before the counting starts: the values of every node the tests may
  // read, read now over the nodes of each position (`nodes[i]` the node
  // pattern of position i) when `fill`, else as the serial walk meets them.
  ExecResult<void> prepare(const std::vector<const NodePattern*>& nodes, bool fill) {
    for (Kept& kept : kept_) {
      if (kept.values->filled()) continue;
      if (!fill) {
        kept.values->keep_reads();
        continue;
      }
      if (auto done = kept.values->fill_type_of(ex_, *nodes[kept.position]); !done) return done;
    }
    return {};
  }

  // Whether the conjuncts of step k hold for the connection from `from`
  // (position k) to `to`; nothing when one fails to evaluate. `work` is the
  // caller's row for the conjuncts evaluated on a row.
  std::optional<bool> hold(size_t k, uint32_t from, uint32_t to, BindingRow& work) const {
    for (const Compared& c : compared_[k]) {
      auto ok = c.left_from ? c.test.holds(from, to, &ex_) : c.test.holds(to, from, &ex_);
      if (!ok) return std::nullopt;
      if (!*ok) return false;
    }
    for (const General& c : general_[k]) {
      work.nodes.insert(c.from, from);
      work.nodes.insert(c.to, to);
      auto t = c.condition.evaluate(ex_, work);
      if (!t) return std::nullopt;
      if (*t != Truth::True) return false;
    }
    return true;
  }

 private:
  struct Compared {
    PairTest test;
    bool left_from;  // the comparison's left side reads the step's first node
  };
  struct General {
    FastCondition condition;
    std::string from, to;
  };
  struct Kept {
    size_t position;
    std::string property;
    std::unique_ptr<NodeValues> values;
  };
  const NodeValues& values_at(size_t position, const std::string& property) {
    for (const Kept& k : kept_)
      if (k.position == position && k.property == property) return *k.values;
    kept_.push_back(Kept{position, property, std::make_unique<NodeValues>(ex_.graph(), property)});
    return *kept_.back().values;
  }

  const CypherExecutor& ex_;
  size_t count_ = 0;
  std::vector<std::vector<Compared>> compared_;
  std::vector<std::vector<General>> general_;
  std::vector<Kept> kept_;
};

class PathCounter {
 public:
  PathCounter(const CypherExecutor& ex, const Pattern& pattern, std::vector<std::vector<FastCondition>> tests,
              const StepPairs* pairs = nullptr)
      : ex_(ex), tests_(std::move(tests)), pairs_(pairs && !pairs->empty() ? pairs : nullptr) {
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
    // A node's property matchers are tested once per node, not once per
    // connection that reaches it: steps walk towards the node without them
    // and suffix() tests each node it counts from.
    bare_.resize(nodes_.size());
    for (size_t i = 1; i < nodes_.size(); ++i) {
      if (!nodes_[i]->properties) continue;
      bare_[i] = *nodes_[i];
      bare_[i]->properties.reset();
      // The keys resolve once for the type (a node of another type, which
      // only a step that skips the type test may reach, takes the general
      // test).
      if (nodes_[i]->node_type)
        typed_.emplace(i, NodePropertyTest(ex.graph(), *nodes_[i]->node_type, *nodes_[i]->properties));
    }
  }

  // The start nodes of `p`: this counter's pattern, or one that differs
  // from it only in the first node's properties.
  MatchResult<std::vector<uint32_t>> starts(const Pattern& p) const {
    return pattern_start_nodes(ctx_, p.elements, std::nullopt);
  }

  // With most of the graph to walk, the counts live in arrays over every
  // node and each single-hop step decides its connections for the whole
  // graph at once (per-type lists, or flags from one pass over the
  // connection table shared by the steps) instead of once per stepped-from
  // node.
  // `starts`, when given, are the only nodes ever counted from at the first
  // position: the per-node tables leave the others out there.
  MatchResult<void> prepare_tables(size_t start_count, const std::vector<uint32_t>* starts = nullptr) {
    const size_t bound = ex_.graph().graph.node_bound();
    const bool dense = start_count >= bound / kDenseShare;
    if (starts && dense) {
      first_only_.assign(bound, false);
      for (uint32_t s : *starts)
        if (s < bound) first_only_[s] = true;
    }
    for (size_t k = 0; k < nodes_.size(); ++k) suffix_.emplace_back(dense, bound, kUnknown);
    dense_ = dense;
    steps_.resize(edges_.size());
    if (!dense) return {};
    bool all_single = true;
    std::vector<StepRequest> requests;
    std::vector<size_t> requested;
    std::vector<std::pair<size_t, size_t>> shared;  // (step, the earlier step it copies)
    for (size_t k = 0; k < edges_.size(); ++k) {
      if (edges_[k]->var_length) {
        all_single = false;
        continue;
      }
      if (std::optional<size_t> j = same_step_before(k)) {
        shared.emplace_back(k, *j);
        continue;
      }
      requests.push_back(StepRequest{edges_[k], nodes_[k + 1], &types_[k]});
      requested.push_back(k);
    }
    auto decided = step_edges(ctx_, requests);
    if (!decided) return unexpected(std::move(decided).error());
    for (size_t i = 0; i < requested.size(); ++i) steps_[requested[i]] = std::move((*decided)[i]);
    for (const auto& [k, j] : shared) steps_[k] = steps_[j];
    if (all_single) fill_suffixes();
    return {};
  }
  bool dense() const { return dense_; }
  size_t last() const { return nodes_.size() - 1; }
  // Every node's suffix count at position k when fill_suffixes() counted
  // it (read-only from then on, so safe on worker threads); else none.
  const std::vector<uint64_t>* filled_counts(size_t k) const {
    if (!dense_ || filled_from_ == std::numeric_limits<size_t>::max() || k < filled_from_ || k >= suffix_.size())
      return nullptr;
    const std::vector<uint64_t>* v = suffix_[k].dense_values();
    return v && v->size() == ex_.graph().graph.node_bound() ? v : nullptr;
  }
  const std::optional<Stop>& stop() const { return stop_; }

  // Ways to complete the path from `node` at position k (0 when the node
  // fails the position's tests); 0 with stop() set on a failure.
  uint64_t suffix(size_t k, uint32_t node) {
    if (const uint64_t known = suffix_[k].get(node); known != kUnknown) return known;
    uint64_t n = 0;
    if (passes(k, node) && reached_properties_hold(k, node)) {
      if (k == last()) {
        n = 1;
      } else {
        const std::vector<uint32_t>* next = expand(k, node);
        if (!next) return 0;
        if (k + 1 == last() && last_counts_one()) {
          // Every node the last step reaches completes one path: no table.
          n = add_counts(n, next->size());
        } else if (std::optional<uint64_t> counted = last_step_count(k + 1, *next)) {
          n = add_counts(n, *counted);
        } else {
          for (uint32_t peer : *next) {
            n = add_counts(n, suffix(k + 1, peer));
            if (stop_) return 0;
          }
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
      if (plain(j) && a.direction == b.direction && a.connection_type == b.connection_type &&
          a.connection_types == b.connection_types && a.skip_target_type_check == b.skip_target_type_check &&
          nodes_[j + 1]->node_type == nodes_[k + 1]->node_type)
        return j;
    }
    return std::nullopt;
  }

  // Every node's suffix count, position by position from the last, each
  // position in one pass over the nodes (on the worker pool) or over the
  // connection table (for a recording graph). The node tests run for the
  // nodes with a way on only.
  void fill_suffixes() {
    const DirGraph& g = ex_.graph();
    const size_t bound = g.graph.node_bound();
    std::vector<uint64_t> next(bound, 1);
    // Only the nodes the last step can reach are ever asked about there.
    if (last() > 0) {
      const std::vector<bool>& reached = steps_[last() - 1]->peers;
      for (size_t v = 0; v < bound; ++v) next[v] = v < reached.size() && reached[v] ? 1 : 0;
    }
    const bool pooled = g.graph.has_stable_graph();
    if (!keep_passing(last(), pooled, next)) return;
    suffix_[last()].assign(next);
    // When only the total is asked for and the first position tests nothing
    // beyond being a start, the first step is summed from its far end by
    // total_from_second(): the lists of the nodes with a way on only.
    const size_t first =
        sum_only_ && last() > 0 && tests_[0].empty() && !pairs_at(0) && steps_[0]->by_type && reverse_lists() ? 1 : 0;
    if (stop_) return;
    for (size_t k = last(); k-- > first;) {
      const StepEdges& t = *steps_[k];
      std::vector<uint64_t> here(bound, 0);
      // Steps over per-type lists read no graph record, so they pull on the
      // pool whatever the storage form.
      // On the pool the position's tests go first, so that a node failing
      // them sums nothing.
      const bool gated = pooled && !tests_[k].empty();
      if (pooled || t.by_type) {
        if (!pull_step(k, next, here, gated)) return;
      } else if (!push_step(k, t, next, here)) {
        return;
      }
      if (!gated && !keep_passing(k, pooled, here)) return;
      suffix_[k].assign(here);
      next = std::move(here);
    }
    filled_from_ = first;
  }

  // The first step's per-type lists in the other direction, for
  // total_from_second(); false when there are none (or the deadline passed).
  bool reverse_lists() {
    const StepEdges& t = *steps_[0];
    const std::optional<InternedKey>& type = types_[0].single;
    if (!type) return false;
    auto fetch = [&](Direction dir, std::shared_ptr<const TypedAdjacency>& into) {
      auto lists = ex_.graph().graph.typed_adjacency(*type, dir, ex_.deadline());
      if (!lists) {
        stop_ = Stop{std::move(lists).error(), false};
        return false;
      }
      into = std::move(*lists);
      return into != nullptr;
    };
    if (t.walks_outgoing && !fetch(Direction::Incoming, into_second_)) return false;
    if (t.walks_incoming && !fetch(Direction::Outgoing, out_of_second_)) return false;
    return true;
  }

  // Only the total over the start nodes will be asked for (no groups).
  void sum_only() { sum_only_ = true; }
  // Whether the suffix counts stop at the second position, for
  // total_from_second() to finish.
  bool summed_from_second() const { return filled_from_ == 1; }

  // The number of paths from `starts`: per node b one step on, its suffix
  // count times the ways the first step reaches it from a start. A node
  // a's first-position count would be the sum over the b its step reaches,
  // so this is the same total, read from b's lists in the other direction.
  uint64_t total_from_second(const std::vector<uint32_t>& starts) {
    const StepEdges& t = *steps_[0];
    const size_t bound = ex_.graph().graph.node_bound();
    std::vector<uint32_t> start_count(bound, 0);
    for (uint32_t s : starts)
      if (s < bound) ++start_count[s];
    std::atomic<bool> late{false};
    const uint64_t total = tbb::parallel_reduce(
        tbb::blocked_range<size_t>(0, bound, 2048), uint64_t{0},
        [&](const tbb::blocked_range<size_t>& r, uint64_t n) {
          if (late.load(std::memory_order_relaxed)) return n;
          if (ex_.check_deadline()) {
            late.store(true, std::memory_order_relaxed);
            return n;
          }
          for (size_t v = r.begin(); v < r.end(); ++v) {
            if (v >= t.peers.size() || !t.peers[v]) continue;
            const auto node = static_cast<uint32_t>(v);
            const uint64_t on = suffix_[1].get(node);
            if (on == 0) continue;
            uint64_t ways = 0;
            // Walking out of a start reaches v along v's incoming list, and
            // the other way round.
            if (t.walks_outgoing)
              for (uint32_t from : into_second_->of(node))
                if (from < bound) ways += start_count[from];
            if (t.walks_incoming)
              for (uint32_t from : out_of_second_->of(node))
                if (from < bound) ways += start_count[from];
            n = add_counts(n, mul_counts(on, ways));
          }
          return n;
        },
        [](uint64_t a, uint64_t b) { return add_counts(a, b); });
    if (late.load()) {
      stop_ = Stop{std::string(kQueryTimedOut), false};
      return 0;
    }
    return total;
  }

  // Zeroes the counts of the nodes that fail the tests of position k; the
  // tests run for the nodes with a way on only. On the worker pool any
  // failing evaluation hands the query back, whichever node it was.
  bool keep_passing(size_t k, bool pooled, std::vector<uint64_t>& counts) {
    if (tests_[k].empty()) return true;
    if (!pooled) {
      for (uint32_t v = 0; v < counts.size(); ++v) {
        if (counts[v] != 0 && !passes(k, v)) counts[v] = 0;
        if (stop_) return false;
      }
      return true;
    }
    std::atomic<bool> failed{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, counts.size(), 1024), [&](const tbb::blocked_range<size_t>& r) {
      BindingRow work;
      for (size_t v = r.begin(); v < r.end(); ++v) {
        if (counts[v] == 0) continue;
        std::optional<bool> ok = test_node(k, static_cast<uint32_t>(v), work);
        if (!ok) {
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        if (!*ok) counts[v] = 0;
      }
    });
    if (!failed.load()) return true;
    stop_ = Stop{"", true};
    return false;
  }

  // here[v] = the sum of next[] over the nodes one step on from v, each node
  // reading its own adjacency lists, the nodes split over the worker pool.
  // Only the nodes the step before can reach are ever asked about at k > 0;
  // the others stay 0. `gated`: the tests of position k as well, as
  // keep_passing() applies them (a node failing them counts 0; one whose
  // tests fail to evaluate hands the query back if it has a way on).
  bool pull_step(size_t k, const std::vector<uint64_t>& next, std::vector<uint64_t>& here, bool gated) {
    const StableGraph& sg = ex_.graph().graph.as_stable_digraph();
    const StepEdges& t = *steps_[k];
    const std::vector<bool>* reached = k > 0 ? &steps_[k - 1]->peers : first_only_.empty() ? nullptr : &first_only_;
    const size_t bound = here.size();
    const bool paired = pairs_at(k);
    // A connection the step's own conjuncts reject counts nothing; one
    // they fail to evaluate on hands the query back.
    auto sum_over = [&](uint32_t v, Direction dir, const std::vector<bool>& taken, BindingRow& work, bool& bad) {
      uint64_t n = 0;
      auto take = [&](uint32_t peer) {
        if (next[peer] == 0) return;
        if (paired) {
          const std::optional<bool> ok = pairs_->hold(k, v, peer, work);
          if (!ok) bad = true;
          if (!ok.value_or(false)) return;
        }
        n = add_counts(n, next[peer]);
      };
      if (t.by_type) {
        const TypedAdjacency& lists = dir == Direction::Outgoing ? *t.typed_out : *t.typed_in;
        for (uint32_t peer : lists.of(v))
          if (peer < bound && t.peers[peer]) take(peer);
        return n;
      }
      for (const StableGraph::Adj& a : sg.adjacency(v, dir))
        if (a.edge < taken.size() && taken[a.edge] && a.peer < bound) take(a.peer);
      return n;
    };
    std::atomic<bool> late{false};
    std::atomic<bool> failed{false};
    tbb::parallel_for(tbb::blocked_range<size_t>(0, bound, 2048), [&](const tbb::blocked_range<size_t>& r) {
      if (late.load(std::memory_order_relaxed) || failed.load(std::memory_order_relaxed)) return;
      if (ex_.check_deadline()) {
        late.store(true, std::memory_order_relaxed);
        return;
      }
      BindingRow work;
      for (size_t v = r.begin(); v < r.end(); ++v) {
        if (reached && (v >= reached->size() || !(*reached)[v])) continue;
        const auto node = static_cast<uint32_t>(v);
        std::optional<bool> ok = true;
        if (gated) {
          ok = test_node(k, node, work);
          if (ok && !*ok) continue;
        }
        bool bad = false;
        uint64_t n = t.walks_outgoing ? sum_over(node, Direction::Outgoing, t.outgoing, work, bad) : 0;
        if (t.walks_incoming) n = add_counts(n, sum_over(node, Direction::Incoming, t.incoming, work, bad));
        if (bad || (!ok && n != 0)) {
          failed.store(true, std::memory_order_relaxed);
          return;
        }
        here[v] = ok ? n : 0;
      }
    });
    if (late.load()) {
      stop_ = Stop{std::string(kQueryTimedOut), false};
      return false;
    }
    if (failed.load()) {
      stop_ = Stop{"", true};
      return false;
    }
    return true;
  }

  // The same sums in one ordered pass over the connection table, for graphs
  // whose reads must stay on one thread.
  bool push_step(size_t k, const StepEdges& t, const std::vector<uint64_t>& next, std::vector<uint64_t>& here) {
    const DirGraph& g = ex_.graph();
    const bool paired = pairs_at(k);
    const bool firsts = k == 0 && !first_only_.empty();
    auto taken = [&](uint32_t from, uint32_t to) {
      if (firsts && !first_only_[from]) return false;
      if (!paired || next[to] == 0) return true;
      const std::optional<bool> ok = pairs_->hold(k, from, to, work_);
      if (!ok) stop_ = Stop{"", true};
      return ok.value_or(false);
    };
    const size_t bound = here.size();
    uint64_t seen = 0;
    for (EdgeRef ref : g.graph.edge_references()) {
      if (++seen % (kDeadlineInterval * 256) == 0) {
        if (auto late = ex_.check_deadline()) {
          stop_ = Stop{std::move(*late), false};
          return false;
        }
      }
      if (ref.index >= t.outgoing.size()) break;  // no later slot is taken
      if (t.outgoing[ref.index] && ref.source < bound && ref.target < bound && taken(ref.source, ref.target))
        here[ref.source] = add_counts(here[ref.source], next[ref.target]);
      if (t.incoming[ref.index] && ref.source < bound && ref.target < bound && taken(ref.target, ref.source))
        here[ref.target] = add_counts(here[ref.target], next[ref.source]);
      if (stop_) return false;
    }
    return true;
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
    } else {
      const NodePattern& target = bare_[k + 1] ? *bare_[k + 1] : *nodes_[k + 1];
      auto done = pattern_expand_targets(ctx_, node, *edges_[k], target, types_[k], out);
      if (!done) {
        stop_ = Stop{std::move(done).error(), false};
        return nullptr;
      }
    }
    if (pairs_at(k) && !keep_paired(k, node, out, work_)) {
      stop_ = Stop{"", true};
      return nullptr;
    }
    return &out;
  }

  bool pairs_at(size_t k) const { return pairs_ && pairs_->at(k); }

  // The peers of `node` at step k that the step's conjuncts keep, in their
  // order; false when a conjunct fails to evaluate.
  bool keep_paired(size_t k, uint32_t node, std::vector<uint32_t>& peers, BindingRow& work) const {
    bool bad = false;
    auto dropped = [&](uint32_t peer) {
      const std::optional<bool> ok = pairs_->hold(k, node, peer, work);
      if (!ok) bad = true;
      return !ok.value_or(false);
    };
    peers.erase(std::remove_if(peers.begin(), peers.end(), dropped), peers.end());
    return !bad;
  }

  // The nodes one step on from each of `from` at position k, as one list
  // with the end of each node's part. Steps decided by flags run on the
  // worker pool, a block of nodes per task, and come out in the same order.
  bool expand_all(size_t k, const std::vector<uint32_t>& from, std::vector<uint32_t>& peers,
                  std::vector<size_t>& ends) {
    peers.clear();
    ends.clear();
    ends.reserve(from.size());
    constexpr size_t kBlock = 1024;
    if (!steps_[k] || from.size() < 4 * kBlock || ex_.graph().graph.form() == GraphBackend::Form::Recording) {
      for (uint32_t node : from) {
        const std::vector<uint32_t>* next = expand(k, node);
        if (!next) return false;
        peers.insert(peers.end(), next->begin(), next->end());
        ends.push_back(peers.size());
      }
      return true;
    }
    const size_t blocks = (from.size() + kBlock - 1) / kBlock;
    std::vector<std::vector<uint32_t>> part_peers(blocks);
    std::vector<std::vector<size_t>> part_ends(blocks);
    std::atomic<bool> late{false};
    std::atomic<bool> bad{false};
    const bool paired = pairs_at(k);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks), [&](const tbb::blocked_range<size_t>& r) {
      std::vector<uint32_t> one;
      BindingRow work;
      for (size_t b = r.begin(); b < r.end(); ++b) {
        if (ex_.check_deadline()) {
          late.store(true, std::memory_order_relaxed);
          return;
        }
        for (size_t i = b * kBlock; i < std::min(from.size(), (b + 1) * kBlock); ++i) {
          step_targets(ctx_, *steps_[k], from[i], one);
          if (paired && !keep_paired(k, from[i], one, work)) {
            bad.store(true, std::memory_order_relaxed);
            return;
          }
          part_peers[b].insert(part_peers[b].end(), one.begin(), one.end());
          part_ends[b].push_back(part_peers[b].size());
        }
      }
    });
    if (late.load()) {
      stop_ = Stop{std::string(kQueryTimedOut), false};
      return false;
    }
    if (bad.load()) {
      stop_ = Stop{"", true};
      return false;
    }
    for (size_t b = 0; b < blocks; ++b) {
      const size_t base = peers.size();
      peers.insert(peers.end(), part_peers[b].begin(), part_peers[b].end());
      for (size_t e : part_ends[b]) ends.push_back(base + e);
    }
    return true;
  }

  // The matches from `starts` of a pattern of two single-hop steps that
  // take one connection twice: the per-node counts include them, the rule
  // of a connection bound once per pattern does not. `loops`: the graph's
  // self-loops, when only those can be taken twice. Appends (a, b, c) per
  // such way to `out` when given; none when the pattern has another shape,
  // or with stop() set when a test fails to evaluate or the deadline passed.
  std::optional<uint64_t> repeated_ways(const std::vector<uint32_t>& starts, const std::vector<uint32_t>* loops,
                                        std::vector<std::array<uint32_t, 3>>* out) {
    if (edges_.size() != 2 || edges_[0]->var_length || edges_[1]->var_length) return std::nullopt;
    const bool tested = !tests_[0].empty() || !tests_[1].empty() || !tests_[2].empty() || pairs_at(0) || pairs_at(1);
    std::vector<std::array<uint32_t, 3>> found;
    auto n = repeated_hop_ways(ctx_, starts, *edges_[0], *nodes_[1], types_[0], *edges_[1], *nodes_[2], types_[1],
                               loops, out || tested ? &found : nullptr);
    if (!n) {
      stop_ = Stop{std::move(n).error(), false};
      return std::nullopt;
    }
    if (!out && !tested) return *n;
    uint64_t kept = 0;
    for (const auto& way : found) {
      if (!passes(0, way[0]) || !passes(1, way[1]) || !passes(2, way[2]) || !paired_way(0, way[0], way[1]) ||
          !paired_way(1, way[1], way[2])) {
        if (stop_) return std::nullopt;
        continue;
      }
      ++kept;
      if (out) out->push_back(way);
    }
    return kept;
  }

 private:
  // The property matchers of position k on a node that a step walked
  // without them reached; suffix() remembers the answer per node. (Steps
  // decided by flags tested them while marking the peers.)
  // Whether every node the last step reaches passes the last position: no
  // WHERE conjunct there and no property test the step left out.
  bool last_counts_one() const { return tests_[last()].empty() && (!bare_[last()] || steps_[last() - 1]); }

  // The sum of suffix(k, peer) over `peers` when position k is the last
  // but one, takes each peer as it comes and the last step's length alone
  // counts: the lengths of the peers' lists, read without expanding them.
  // None when the lists cannot tell (the caller expands each peer).
  std::optional<uint64_t> last_step_count(size_t k, const std::vector<uint32_t>& peers) const {
    if (k == 0 || k + 1 != last() || !last_counts_one() || steps_[k] || !tests_[k].empty() || pairs_at(k) ||
        (bare_[k] && !steps_[k - 1]))
      return std::nullopt;
    const NodePattern& target = bare_[k + 1] ? *bare_[k + 1] : *nodes_[k + 1];
    return pattern_count_targets(ctx_, peers, *edges_[k], target, types_[k]);
  }

  // The conjuncts of step k on one connection of a way; a conjunct that
  // fails to evaluate hands the query back.
  bool paired_way(size_t k, uint32_t from, uint32_t to) {
    if (!pairs_at(k)) return true;
    const std::optional<bool> ok = pairs_->hold(k, from, to, work_);
    if (!ok) stop_ = Stop{"", true};
    return ok.value_or(false);
  }

  bool reached_properties_hold(size_t k, uint32_t node) const {
    if (k == 0 || !bare_[k] || steps_[k - 1]) return true;
    if (auto typed = typed_.find(k); typed != typed_.end())
      if (!edges_[k - 1]->skip_target_type_check ||
          ex_.graph().graph.node_type_of(node) == intern_key(*nodes_[k]->node_type))
        return typed->second.matches(&ex_.params(), node);
    return node_matches_pattern(ex_.graph(), &ex_.params(), node, *nodes_[k]->properties);
  }

  // The WHERE conjuncts of position k on `node`. A conjunct that fails to
  // evaluate hands the query back: the row-by-row path decides whether
  // its rows reach that conjunct at all.
  bool passes(size_t k, uint32_t node) {
    std::optional<bool> ok = test_node(k, node, work_);
    if (!ok) stop_ = Stop{"", true};
    return ok.value_or(false);
  }

  // The tests of position k on `node`, bound in `work`; nothing when one
  // fails to evaluate.
  std::optional<bool> test_node(size_t k, uint32_t node, BindingRow& work) const {
    if (tests_[k].empty()) return true;
    work.nodes.insert(*nodes_[k]->variable, node);
    for (const FastCondition& p : tests_[k]) {
      auto t = p.evaluate(ex_, work);
      if (!t) return std::nullopt;
      if (*t != Truth::True) return false;
    }
    return true;
  }

  const CypherExecutor& ex_;
  std::vector<const NodePattern*> nodes_;
  std::vector<const EdgePattern*> edges_;
  std::vector<ConnectionTypeTest> types_;
  std::vector<std::vector<FastCondition>> tests_;
  const StepPairs* pairs_;  // the conjuncts between a step's two nodes, or none
  std::vector<bool> first_only_;  // when not empty: the start nodes, the only ones counted from
  std::vector<NodeCounts> suffix_;
  std::vector<std::vector<uint32_t>> scratch_;
  std::vector<std::optional<NodePattern>> bare_;                 // per position: the node without matchers
  absl::flat_hash_map<size_t, NodePropertyTest> typed_;          // per position with a typed node
  std::vector<std::optional<StepEdges>> steps_;
  MatchContext ctx_;
  BindingRow work_;
  uint64_t expansions_ = 0;
  bool dense_ = false;
  bool sum_only_ = false;
  // The first step's lists read from its far end: the connections into and
  // out of each node of the second position.
  std::shared_ptr<const TypedAdjacency> into_second_, out_of_second_;
  size_t filled_from_ = std::numeric_limits<size_t>::max();  // the first position fill_suffixes counted
  std::optional<Stop> stop_;
};

// The variable a grouping item reads (a variable or a property of one).
std::optional<std::string> item_variable(const Expression& e) {
  if (const auto* v = e.as<expr::Variable>()) return v->name;
  if (const auto* p = e.as<expr::PropertyAccess>()) return p->variable;
  return std::nullopt;
}

// An aggregate with an argument, read at one position of the path.
struct FusedArgument {
  size_t spec = 0;       // its place among the clause's aggregates
  size_t position = 0;   // the path position of the node it reads
  std::string variable;  // that node's variable; empty for an argument without one
  Expression expression;
};

// What the matches through a node add to one aggregate with an argument:
// the integers summed and the values counted, each taken as often as the
// matches that carry it.
struct Totals {
  __int128 integers = 0;
  uint64_t values = 0;
};

// a x n, false when it leaves the 128-bit range (written out: a 128-bit
// overflow-checked multiply needs a runtime helper not every toolchain links).
bool mul_integers(__int128 a, uint64_t n, __int128& out) {
  using U = unsigned __int128;
  constexpr U kMax = (U{1} << 127) - 1;
  const U magnitude = a < 0 ? U{0} - static_cast<U>(a) : static_cast<U>(a);
  if (n != 0 && magnitude > kMax / n) return false;
  out = a * static_cast<__int128>(n);
  return true;
}

bool add_totals(Totals& into, const Totals& more) {
  __int128 sum = 0;
  uint64_t n = 0;
  if (__builtin_add_overflow(into.integers, more.integers, &sum) || __builtin_add_overflow(into.values, more.values, &n) ||
      n > kSaturated)
    return false;
  into.integers = sum;
  into.values = n;
  return true;
}

// The nodes of one position in order of first appearance, with the ways to
// reach each and, per aggregate argument, the totals over those ways. A
// false answer means a total left the exact range (or a value would be
// added in an order-dependent way): the row-by-row path answers instead.
struct Frontier {
  explicit Frontier(size_t arguments) : width(arguments) {}

  size_t width;
  std::vector<uint32_t> nodes;
  std::vector<uint64_t> ways;
  std::vector<Totals> totals;  // width per node

  void add(uint32_t node, uint64_t reach) {
    nodes.push_back(node);
    ways.push_back(reach);
    totals.resize(totals.size() + width);
  }
  const Totals& total(size_t i, size_t a) const { return totals[i * width + a]; }

  // Node i is reached along every way to node j of `from`.
  bool absorb(size_t i, const Frontier& from, size_t j) {
    ways[i] = add_counts(ways[i], from.ways[j]);
    if (ways[i] == kSaturated) return width == 0;
    for (size_t a = 0; a < width; ++a)
      if (!add_totals(totals[i * width + a], from.totals[j * width + a])) return false;
    return true;
  }

  // Node i's value of argument a, once per way to reach it, as the row fold
  // takes it: Null counts for nothing, sum and avg take numbers only.
  // Floats are left to the row fold, whose total depends on the row order,
  // and so is a sum that meets anything but an integer: its kind follows
  // the first row's value, and these totals know no first row.
  bool take(size_t i, size_t a, const Value& v, AggregateKind kind) {
    if (kind == AggregateKind::Sum && !v.is(ValueTag::Int64) && !v.is(ValueTag::UniqueId)) return false;
    if (v.is_null()) return true;
    Totals more{0, ways[i]};
    if (kind == AggregateKind::Sum || kind == AggregateKind::Average) {
      if (v.is(ValueTag::Float64)) return false;
      __int128 one = 0;
      if (v.is(ValueTag::Int64)) {
        one = v.as_int64();
      } else if (v.is(ValueTag::UniqueId)) {
        one = v.as_unique_id();
      } else {
        return true;
      }
      if (!mul_integers(one, ways[i], more.integers)) return false;
    }
    return add_totals(totals[i * width + a], more);
  }

  // Every way to node i continues in `n` ways to a whole match.
  bool scale(size_t i, uint64_t n) {
    ways[i] = mul_counts(ways[i], n);
    if (ways[i] == kSaturated && width > 0) return false;
    for (size_t a = 0; a < width; ++a) {
      Totals& t = totals[i * width + a];
      __int128 sum = 0;
      uint64_t values = 0;
      if (!mul_integers(t.integers, n, sum) || __builtin_mul_overflow(t.values, n, &values) || values > kSaturated)
        return false;
      t = Totals{sum, values};
    }
    return true;
  }
};

// Peers from which one frontier step is worth gathering on the worker pool.
constexpr size_t kPooledPeers = 1 << 16;

enum class Gathered { Done, FallBack, Late };

// The next frontier from `from`, whose node i reaches peers[ends[i - 1]] to
// peers[ends[i] - 1], keeping the peers whose count `on` is not 0: the same
// nodes, in the same order of first appearance, with the same ways and
// totals as absorbing the peers one by one, gathered on the worker pool.
// The kept positions are split by peer into ranges of nodes (each piece of
// positions writes its share of each range apart, so the positions of a
// range stay in their order); each range then folds its positions into
// tables of its own nodes, met first in the order of the serial fold. The
// ways saturate and the totals are exact integers, so which worker adds
// what cannot show. FallBack where a total leaves the exact range, as
// absorb() would report.
Gathered gather_frontier(const CypherExecutor& ex, const Frontier& from, const std::vector<uint32_t>& peers,
                         const std::vector<size_t>& ends, const std::vector<uint64_t>& on, Frontier& next) {
  constexpr size_t kPiece = 1 << 16;
  constexpr unsigned kRangeBits = 12;
  const size_t bound = on.size();
  const size_t n = peers.size();
  const size_t pieces = (n + kPiece - 1) / kPiece;
  const size_t ranges = (bound >> kRangeBits) + 1;
  const size_t width = from.width;
  std::atomic<bool> late{false};
  auto due = [&]() {
    if (late.load(std::memory_order_relaxed)) return true;
    if (!ex.check_deadline()) return false;
    late.store(true, std::memory_order_relaxed);
    return true;
  };
  // The frontier node behind each position.
  std::vector<uint32_t> owner(n);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, from.nodes.size(), 1024), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i < r.end(); ++i)
      std::fill(owner.begin() + static_cast<std::ptrdiff_t>(i == 0 ? 0 : ends[i - 1]),
                owner.begin() + static_cast<std::ptrdiff_t>(ends[i]), static_cast<uint32_t>(i));
  });
  // Kept positions per piece and range, then each piece's place in each range.
  std::vector<uint32_t> at(pieces * ranges, 0);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c < r.end(); ++c) {
      if (due()) return;
      uint32_t* mine = at.data() + c * ranges;
      for (size_t p = c * kPiece; p < std::min(n, (c + 1) * kPiece); ++p)
        if (peers[p] < bound && on[peers[p]] != 0) ++mine[peers[p] >> kRangeBits];
    }
  });
  if (late.load()) return Gathered::Late;
  std::vector<uint32_t> range_start(ranges + 1, 0);
  uint32_t total = 0;
  for (size_t g = 0; g < ranges; ++g) {
    range_start[g] = total;
    for (size_t c = 0; c < pieces; ++c) {
      const uint32_t here = at[c * ranges + g];
      at[c * ranges + g] = total;
      total += here;
    }
  }
  range_start[ranges] = total;
  struct Kept {
    uint32_t position;
    uint32_t peer;
  };
  std::vector<Kept> kept(total);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t c = r.begin(); c < r.end(); ++c) {
      if (due()) return;
      uint32_t* mine = at.data() + c * ranges;
      for (size_t p = c * kPiece; p < std::min(n, (c + 1) * kPiece); ++p)
        if (const uint32_t v = peers[p]; v < bound && on[v] != 0) kept[mine[v >> kRangeBits]++] = Kept{static_cast<uint32_t>(p), v};
    }
  });
  if (late.load()) return Gathered::Late;
  // Per range: its nodes in order of first appearance, with their sums.
  struct Met {
    uint32_t first;  // the position of the node's first appearance
    uint32_t node;
    uint64_t ways;
  };
  std::vector<std::vector<Met>> met(ranges);
  std::vector<std::vector<Totals>> met_totals(ranges);
  std::atomic<bool> over{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ranges, 1), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<uint32_t> slot;  // 1 + the node's place in the range's list
    for (size_t g = r.begin(); g < r.end(); ++g) {
      if (due()) return;
      const uint32_t base = static_cast<uint32_t>(g << kRangeBits);
      slot.assign(size_t{1} << kRangeBits, 0);
      std::vector<Met>& mine = met[g];
      std::vector<Totals>& sums = met_totals[g];
      for (uint32_t e = range_start[g]; e < range_start[g + 1]; ++e) {
        const Kept k = kept[e];
        uint32_t& s = slot[k.peer - base];
        if (s == 0) {
          mine.push_back(Met{k.position, k.peer, 0});
          sums.resize(sums.size() + width);
          s = static_cast<uint32_t>(mine.size());
        }
        const uint32_t i = owner[k.position];
        Met& m = mine[s - 1];
        m.ways = add_counts(m.ways, from.ways[i]);
        if (m.ways == kSaturated && width > 0) {
          over.store(true, std::memory_order_relaxed);
          return;
        }
        for (size_t a = 0; a < width; ++a)
          if (!add_totals(sums[(s - 1) * width + a], from.totals[i * width + a])) {
            over.store(true, std::memory_order_relaxed);
            return;
          }
      }
    }
  });
  if (late.load()) return Gathered::Late;
  if (over.load()) return Gathered::FallBack;
  // Every range's nodes, in order of first appearance across the ranges.
  std::vector<size_t> range_base(ranges + 1, 0);
  for (size_t g = 0; g < ranges; ++g) range_base[g + 1] = range_base[g] + met[g].size();
  std::vector<std::pair<uint32_t, uint32_t>> order(range_base[ranges]);  // (first position, range)
  tbb::parallel_for(tbb::blocked_range<size_t>(0, ranges, 1), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t g = r.begin(); g < r.end(); ++g)
      for (size_t j = 0; j < met[g].size(); ++j)
        order[range_base[g] + j] = {met[g][j].first, static_cast<uint32_t>(g)};
  });
  tbb::parallel_sort(order.begin(), order.end());
  next.nodes.resize(order.size());
  next.ways.resize(order.size());
  next.totals.resize(order.size() * width);
  // A range's nodes are in first-appearance order already: the j-th of
  // range g in the merged order is met[g][j].
  std::vector<uint32_t> taken(ranges, 0);
  std::vector<std::pair<uint32_t, uint32_t>> source(order.size());  // (range, index in it)
  for (size_t j = 0; j < order.size(); ++j) {
    const uint32_t g = order[j].second;
    source[j] = {g, taken[g]++};
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, order.size(), 4096), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t j = r.begin(); j < r.end(); ++j) {
      const auto [g, x] = source[j];
      next.nodes[j] = met[g][x].node;
      next.ways[j] = met[g][x].ways;
      std::copy_n(met_totals[g].begin() + static_cast<std::ptrdiff_t>(x * width), width,
                  next.totals.begin() + static_cast<std::ptrdiff_t>(j * width));
    }
  });
  return Gathered::Done;
}

ExecResult<Value> argument_result(const Totals& t, AggregateKind kind) {
  if (kind == AggregateKind::CountValues) return Value::int64(static_cast<int64_t>(t.values));
  NumericTotal total;
  total.integers = t.integers;
  total.count = t.values;
  total.note_first(true);  // a sum comes here only when every value was an integer
  return kind == AggregateKind::Sum ? total.sum() : ExecResult<Value>(total.average());
}

// The argument's value on each node, on the worker pool for many nodes
// (expression evaluation only reads); nothing when one fails to evaluate.
std::optional<std::vector<Value>> argument_values(const CypherExecutor& ex, const FusedArgument& arg,
                                                  const std::vector<uint32_t>& nodes) {
  std::vector<Value> out(nodes.size());
  std::atomic<bool> failed{false};
  // A property of the node itself is read as a binding of the node would
  // read it, without a row and an evaluation per node.
  const auto* own = arg.variable.empty() ? nullptr : arg.expression.as<expr::PropertyAccess>();
  if (own && own->variable != arg.variable) own = nullptr;
  auto run = [&](size_t begin, size_t end) {
    if (own) {
      NodePropertyReader reader(ex.graph(), own->property);
      for (size_t i = begin; i < end; ++i) out[i] = reader.read(nodes[i]);
      return;
    }
    BindingRow work;
    for (size_t i = begin; i < end; ++i) {
      if (!arg.variable.empty()) work.nodes.insert(arg.variable, nodes[i]);
      ExecResult<Value> v = ex.evaluate_expression(arg.expression, work);
      if (!v) {
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      out[i] = std::move(*v);
    }
  };
  if (nodes.size() < kParallelRowThreshold || ex.graph().graph.form() == GraphBackend::Form::Recording) {
    run(0, nodes.size());
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, nodes.size(), 1024),
                      [&](const tbb::blocked_range<size_t>& r) { run(r.begin(), r.end()); });
  }
  if (failed.load()) return std::nullopt;
  return out;
}

// How many nodes a walk from `starts` may meet, for the choice between
// per-node arrays over the graph and maps: the starts, or, on a graph whose
// lists are in memory, the connections the first step leaves them by (of
// any type) when that is more. A few starts of many connections each (all
// the interests of a network) reach most of the graph.
size_t walk_reach(const CypherExecutor& ex, const Pattern& pattern, const std::vector<uint32_t>& starts) {
  const GraphBackend& g = ex.graph().graph;
  const size_t enough = g.node_bound() / kDenseShare;
  if (starts.size() >= enough || pattern.elements.size() < 3 || !g.has_stable_graph()) return starts.size();
  const auto* step = std::get_if<EdgePattern>(&pattern.elements[1]);
  if (!step) return starts.size();
  const StableGraph& sg = g.as_stable_digraph();
  // The step's own connections where the graph keeps its lists by type.
  std::shared_ptr<const TypedAdjacency> out, in;
  if (step->connection_type && !step->connection_types) {
    const InternedKey type = intern_key(*step->connection_type);
    if (step->direction != PatternDirection::Incoming) out = g.kept_typed_adjacency(type, Direction::Outgoing);
    if (step->direction != PatternDirection::Outgoing) in = g.kept_typed_adjacency(type, Direction::Incoming);
  }
  size_t reach = starts.size();
  for (uint32_t s : starts) {
    if (step->direction != PatternDirection::Incoming)
      reach += out ? out->of(s).size() : sg.adjacency(s, Direction::Outgoing).size();
    if (step->direction != PatternDirection::Outgoing)
      reach += in ? in->of(s).size() : sg.adjacency(s, Direction::Incoming).size();
    if (reach >= enough) break;
  }
  return reach;
}

struct FusedGroup {
  uint64_t count = 0;
  uint32_t first_node = 0;
  std::vector<Totals> totals;
  // With the walk reversed: the earliest place among the written start
  // nodes of the group's nodes (the row-by-row order of the groups).
  uint32_t rank = std::numeric_limits<uint32_t>::max();
};

// A count as its row shows it.
uint64_t shown_count(uint64_t n) { return std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()); }

// The aggregate a cut ranks by, when it is one that counts rows.
std::optional<size_t> cut_spec_index(const std::optional<CountCut>& cut, const std::vector<AggregateSpec>& specs,
                                     const std::vector<size_t>& aggregate_positions) {
  if (!cut) return std::nullopt;
  for (size_t s = 0; s < specs.size(); ++s)
    if (aggregate_positions[s] == cut->item) {
      if (specs[s].kind != AggregateKind::CountRows) return std::nullopt;
      return s;
    }
  return std::nullopt;
}

// The k-th best count of the groups (`counts`, as their rows show them): a
// group ranked below it cannot be among the first k rows of the ORDER BY,
// whatever its later keys (ties with it stay, for those keys to decide).
// Nothing when every group stays.
std::optional<uint64_t> cut_bar(std::vector<uint64_t> counts, std::optional<size_t> spec,
                                const std::optional<CountCut>& cut) {
  if (!spec || cut->k == 0 || counts.size() <= cut->k) return std::nullopt;
  const auto at = counts.begin() + static_cast<std::ptrdiff_t>(cut->k - 1);
  if (cut->descending) {
    std::nth_element(counts.begin(), at, counts.end(), std::greater<>());
  } else {
    std::nth_element(counts.begin(), at, counts.end());
  }
  return *at;
}

// One group as its row is made: from the key table, or a node of the last
// frontier that is a group of its own.
struct GroupView {
  uint64_t count = 0;
  uint32_t node = 0;        // the node the group's row binds
  const Totals* totals;     // one per aggregate argument
  GroupKey* key = nullptr;  // the table's key; none when every key is the node
};

// Groups that are worth making rows of on the worker pool.
constexpr size_t kPooledGroups = 4096;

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

namespace {

// `rank_of`: the pattern is the written one walked from its far end, and
// rank_of[v] the place of node v among the written start nodes: the groups
// come out in that order, as the row-by-row fold makes them.
std::optional<ExecResult<CountedMatch>> count_groups(const CypherExecutor& ex, const MatchClause& match,
                                                     const Predicate* where, const std::vector<ReturnItem>& items,
                                                     bool distinct, const std::vector<size_t>& group_positions,
                                                     const std::vector<size_t>& aggregate_positions,
                                                     const std::vector<AggregateSpec>& given_specs,
                                                     const std::vector<BindingRow>* input,
                                                     std::optional<CountCut> cut,
                                                     const std::vector<uint32_t>* rank_of) {
  std::vector<AggregateSpec> specs = given_specs;
  // ---- the shape: one plain path, keys over one node ----
  if (match.patterns.size() != 1 || !match.path_assignments.empty() || match.limit_hint ||
      match.distinct_variable || has_shortest_path(match))
    return std::nullopt;
  for (const AggregateSpec& s : specs) {
    if (s.distinct) return std::nullopt;
    if (s.kind != AggregateKind::CountRows && s.kind != AggregateKind::CountValues && s.kind != AggregateKind::Sum &&
        s.kind != AggregateKind::Average)
      return std::nullopt;
  }
  const Pattern& pattern = match.patterns[0];
  const auto& elements = pattern.elements;
  if (elements.empty() || elements.size() % 2 == 0 || (!input && pattern_refers_to_row(pattern))) return std::nullopt;
  // Counts per node cannot tell whether two steps took one connection.
  // A pattern of two single hops counts per node and then takes away the
  // ways that use one connection in both steps: where only a self-loop can
  // be taken twice, found from the graph's self-loops alone (none: nothing
  // to take away), else from the connections of each start node. Longer
  // patterns are exact only where a repeat needs a self-loop and the graph
  // has none.
  bool repeats = pattern_may_repeat_connection(elements) && !types_keep_connections_apart(ex.graph(), elements);
  auto single_hop_at = [&](size_t i) {
    const auto* e = std::get_if<EdgePattern>(&elements[i]);
    return e && !e->var_length;
  };
  const bool two_hops = elements.size() == 5 && single_hop_at(1) && single_hop_at(3);
  std::optional<std::vector<uint32_t>> loops;
  // Two hops take this path with self-loops or without: deciding the shape
  // needs no pass over the connections then.
  if (repeats && repeat_needs_self_loop(elements) && !(ex.planning && two_hops)) {
    loops = self_loops(ex.graph());
    repeats = !loops->empty();
  }
  if (repeats && !two_hops) return std::nullopt;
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
  // count(v) of a node variable of the path counts every match: the MATCH
  // binds v to a node on each of its rows.
  for (AggregateSpec& s : specs)
    if (s.kind == AggregateKind::CountValues && s.node_variable && node_position.contains(*s.node_variable)) {
      s.kind = AggregateKind::CountRows;
      s.argument.reset();
    }
  // After earlier clauses each input row gets the pattern with its own
  // values; a variable the rows already bind would join instead.
  if (input) {
    for (const BindingRow& row : *input)
      for (const std::string& name : names)
        if (row.nodes.get(name) || row.edges.get(name) || row.values.get(name) || row.paths.get(name))
          return std::nullopt;
  }

  // Constants folded once, as a WHERE over rows folds them.
  std::vector<std::vector<FastCondition>> tests(positions);
  // Conjuncts between the two nodes of one step test the step's connections.
  StepPairs pairs(ex, positions - 1);
  if (where) {
    std::vector<const Predicate*> parts;
    split_conjuncts(*where, parts);
    for (const Predicate* p : parts) {
      absl::flat_hash_set<std::string> vars;
      if (!predicate_variables(*p, vars) || vars.empty() || vars.size() > 2) return std::nullopt;
      if (vars.size() == 2) {
        std::vector<std::pair<size_t, std::string>> at;
        for (const std::string& v : vars) {
          auto it = node_position.find(v);
          if (it == node_position.end()) return std::nullopt;
          at.emplace_back(it->second, v);
        }
        std::sort(at.begin(), at.end());
        // Nodes further apart tie the count of the nodes between them to
        // both: not a count per node.
        if (at[1].first != at[0].first + 1) return std::nullopt;
        pairs.add(at[0].first, ex.fold_constant_predicate(*p), at[0].second, at[1].second);
        continue;
      }
      auto it = node_position.find(*vars.begin());
      if (it == node_position.end()) return std::nullopt;
      // A conjunct the node's matcher decides holds on every node counted.
      if (matcher_decides(*p, pattern, ex.params())) continue;
      tests[it->second].emplace_back(ex.fold_constant_predicate(*p));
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

  // An aggregate argument reads one node variable (or none), at or before
  // the grouping position: its value is taken once per node and weighted
  // by the ways to reach the node.
  std::vector<FusedArgument> arguments;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].kind == AggregateKind::CountRows) continue;
    if (!group_at) return std::nullopt;
    absl::flat_hash_set<std::string> vars;
    if (!expression_variables(*specs[i].argument, vars) || vars.size() > 1) return std::nullopt;
    FusedArgument a{i, 0, {}, ex.fold_constant_expression(*specs[i].argument)};
    if (!vars.empty()) {
      auto it = node_position.find(*vars.begin());
      if (it == node_position.end() || it->second > *group_at) return std::nullopt;
      a.position = it->second;
      a.variable = *vars.begin();
    }
    arguments.push_back(std::move(a));
  }

  // Deciding only: the shape is this path's; nothing is counted.
  if (ex.planning) return ExecResult<CountedMatch>(CountedMatch{});

  // ---- the counts, one input row at a time ----
  CountedMatch out;
  std::vector<Expression> keys;
  // Keyed by the group node: the bare group variable, or every key when
  // together they tell the nodes apart (the node's id beside them).
  std::vector<bool> node_keys;
  for (size_t pos : group_positions) {
    keys.push_back(ex.fold_constant_expression(items[pos].expression));
    const auto* v = keys.back().as<expr::Variable>();
    node_keys.push_back(v && v->name == group_var);
  }
  // A cut from the bottom could leave out a group whose values hold a NaN
  // (row by row, one group per row), unseen: those keys are read per node.
  bool values_checked = false;
  if (group_at && !(cut && !cut->descending) &&
      keys_identify_node(keys, group_var, std::get<NodePattern>(elements[*group_at * 2]).node_type.has_value())) {
    node_keys.assign(keys.size(), true);
    values_checked = true;
  }
  GroupTable<FusedGroup> table;
  BindingRow key_work;
  // The matches of one resolved pattern, folded into the groups; nothing
  // when the query goes on, else what it answers.
  using Early = std::optional<std::optional<ExecResult<CountedMatch>>>;
  const Early fall_back{std::optional<ExecResult<CountedMatch>>{}};
  auto failed = [](std::string message) { return Early{ExecResult<CountedMatch>(unexpected(std::move(message)))}; };
  auto stopped_in = [&](const PathCounter& counter) -> Early {
    const Stop& s = *counter.stop();
    if (s.fall_back) return fall_back;
    return failed(s.message);
  };
  // The counter's tables for a first set of start nodes.
  std::vector<const NodePattern*> node_patterns;
  for (size_t i = 0; i < elements.size(); i += 2) node_patterns.push_back(&std::get<NodePattern>(elements[i]));
  auto prepare = [&](PathCounter& counter, size_t start_count,
                     const std::vector<uint32_t>* starts = nullptr) -> Early {
    // The step conjuncts' values are read ahead wherever the walk may run
    // on the worker pool (per-node tables, or the total summed in pieces).
    const bool ahead = start_count >= ex.graph().graph.node_bound() / kDenseShare || start_count >= kPooledStarts;
    if (auto ready = pairs.prepare(node_patterns, ahead); !ready) return failed(std::move(ready).error());
    if (auto ready = counter.prepare_tables(start_count, starts); !ready) return failed(std::move(ready).error());
    if (counter.stop()) return stopped_in(counter);
    return std::nullopt;
  };
  // The group of the node at the grouping position, keyed as the row-by-row
  // fold keys it; nothing when a key fails to evaluate.
  // A key that reads a property of the group node resolves the name once
  // per node type (group_key runs on this thread only).
  std::vector<std::optional<NodePropertyReader>> key_readers(keys.size());
  for (size_t k = 0; k < keys.size(); ++k)
    if (const auto* pa = keys[k].as<expr::PropertyAccess>(); pa && pa->variable == group_var)
      key_readers[k].emplace(ex.graph(), pa->property);
  auto group_key = [&](uint32_t node) -> std::optional<GroupKey> {
    key_work.nodes.insert(group_var, node);
    GroupKey key;
    for (size_t k = 0; k < keys.size(); ++k) {
      // The group node itself: two different nodes never have equal
      // values, so its identity groups the same way, and the node's
      // value is built only for the rows that come out.
      if (node_keys[k]) {
        key.push_back(KeyElem{true, Value::node_ref(node)});
        continue;
      }
      if (key_readers[k]) {
        DiskReadStep step(ex.graph().graph);
        key.push_back(KeyElem{false, key_readers[k]->read(node)});
        continue;
      }
      // A key that fails to evaluate fails the query; the row-by-row
      // fold reports it with the row's own error.
      ExecResult<Value> v = ex.evaluate_expression(keys[k], key_work);
      if (!v) return std::nullopt;
      key.push_back(KeyElem{false, std::move(*v)});
    }
    return key;
  };
  // The ways from `starts` that take one connection twice, counted above,
  // taken away again from the total or from their groups.
  auto take_repeats_away = [&](PathCounter& counter, const std::vector<uint32_t>& starts) -> Early {
    if (!repeats) return std::nullopt;
    std::vector<std::array<uint32_t, 3>> repeated;
    const std::optional<uint64_t> taken =
        counter.repeated_ways(starts, loops ? &*loops : nullptr, group_at ? &repeated : nullptr);
    if (!taken) return counter.stop() ? stopped_in(counter) : fall_back;
    if (*taken == 0) return std::nullopt;
    if (out.matches == kSaturated || out.matches < *taken) return fall_back;
    out.matches -= *taken;
    if (!group_at) return std::nullopt;
    for (const auto& path : repeated) {
      const uint32_t node = path[*group_at];
      std::optional<GroupKey> key = group_key(node);
      if (!key) return fall_back;
      const int64_t at = table.find_or_add(std::move(*key), false);
      if (at < 0) return fall_back;
      FusedGroup& g = table.groups()[static_cast<size_t>(at)].payload;
      if (g.count == kSaturated || g.count == 0) return fall_back;
      --g.count;
      for (size_t a = 0; a < arguments.size(); ++a) {
        const FusedArgument& arg = arguments[a];
        auto values = argument_values(ex, arg, {path[arg.position]});
        if (!values) return fall_back;
        Frontier one(arguments.size());
        one.add(path[arg.position], 1);
        if (!one.take(0, a, (*values)[0], specs[arg.spec].kind)) return fall_back;
        Totals& t = g.totals[a];
        const Totals& less = one.total(0, a);
        if (t.values < less.values || __builtin_sub_overflow(t.integers, less.integers, &t.integers))
          return fall_back;
        t.values -= less.values;
      }
    }
    return std::nullopt;
  };
  // Keyed by the node alone and walked once: every node of the last
  // frontier is a group of its own (the frontier holds each node once),
  // taken as it is, without a key table.
  const bool by_node =
      group_at && !input && !repeats && std::all_of(node_keys.begin(), node_keys.end(), [](bool b) { return b; });
  Frontier node_groups(arguments.size());
  auto count_from = [&](PathCounter& counter, const std::vector<uint32_t>& starts) -> Early {
    auto stopped = [&]() { return stopped_in(counter); };
    // Nodes of each position in order of first appearance, with the ways to
    // reach them and the weighted totals of the arguments read so far.
    if (!group_at && counter.summed_from_second()) {
      const uint64_t n = counter.total_from_second(starts);
      if (counter.stop()) return stopped();
      out.matches = add_counts(out.matches, n);
      return take_repeats_away(counter, starts);
    }
    Frontier frontier(arguments.size());
    for (uint32_t s : starts) {
      const uint64_t n = counter.suffix(0, s);
      if (counter.stop()) return stopped();
      out.matches = add_counts(out.matches, n);
      if (group_at && n > 0) frontier.add(s, 1);
    }
    if (!group_at) return take_repeats_away(counter, starts);
    const size_t bound = ex.graph().graph.node_bound();
    std::vector<uint32_t> peers;
    std::vector<size_t> ends;
    for (size_t k = 0;; ++k) {
      for (size_t a = 0; a < arguments.size(); ++a) {
        const FusedArgument& arg = arguments[a];
        if (arg.position != k) continue;
        auto values = argument_values(ex, arg, frontier.nodes);
        if (!values) return fall_back;
        for (size_t i = 0; i < frontier.nodes.size(); ++i)
          if (!frontier.take(i, a, (*values)[i], specs[arg.spec].kind)) return fall_back;
      }
      if (k == *group_at) break;
      if (!counter.expand_all(k, frontier.nodes, peers, ends)) return stopped();
      Frontier next(arguments.size());
      const std::vector<uint64_t>* on = counter.filled_counts(k + 1);
      if (on && peers.size() >= kPooledPeers && peers.size() < std::numeric_limits<uint32_t>::max() &&
          frontier.nodes.size() < std::numeric_limits<uint32_t>::max()) {
        switch (gather_frontier(ex, frontier, peers, ends, *on, next)) {
          case Gathered::Late:
            return failed(std::string(kQueryTimedOut));
          case Gathered::FallBack:
            return fall_back;
          case Gathered::Done:
            break;
        }
        frontier = std::move(next);
        continue;
      }
      NodeCounts slot(counter.dense(), bound, 0);  // 1 + the node's place in the next frontier
      for (size_t i = 0; i < frontier.nodes.size(); ++i) {
        for (size_t p = i == 0 ? 0 : ends[i - 1]; p < ends[i]; ++p) {
          const uint32_t peer = peers[p];
          if (counter.suffix(k + 1, peer) == 0) {
            if (counter.stop()) return stopped();
            continue;
          }
          uint64_t at = slot.get(peer);
          if (at == 0) {
            next.add(peer, 0);
            at = next.nodes.size();
            slot.set(peer, at);
          }
          if (!next.absorb(static_cast<size_t>(at - 1), frontier, i)) return fall_back;
        }
      }
      frontier = std::move(next);
    }

    // ---- the groups, keyed as the row-by-row fold keys them ----
    if (by_node) {
      for (size_t i = 0; i < frontier.nodes.size(); ++i)
        if (!frontier.scale(i, counter.suffix(*group_at, frontier.nodes[i]))) return fall_back;
      if (rank_of && std::any_of(frontier.nodes.begin(), frontier.nodes.end(),
                                 [&](uint32_t v) { return v >= rank_of->size(); }))
        return fall_back;
      node_groups = std::move(frontier);
      return std::nullopt;
    }
    for (size_t i = 0; i < frontier.nodes.size(); ++i) {
      const uint32_t node = frontier.nodes[i];
      if (!frontier.scale(i, counter.suffix(*group_at, node))) return fall_back;
      std::optional<GroupKey> found = group_key(node);
      if (!found) return fall_back;
      GroupKey key = std::move(*found);
      // A NaN key makes a group per row, interleaved with the others in row
      // order: only the row-by-row fold gives that order.
      if (key_holds_nan(key)) return fall_back;
      const size_t before = table.size();
      FusedGroup& g = table.groups()[static_cast<size_t>(table.find_or_add(std::move(key), true))].payload;
      if (table.size() != before) {
        g.first_node = node;
        g.totals.resize(arguments.size());
      }
      if (rank_of) {
        if (node >= rank_of->size()) return fall_back;
        // The group's row binds the node the row-by-row fold met first.
        if ((*rank_of)[node] < g.rank) {
          g.rank = (*rank_of)[node];
          g.first_node = node;
        }
      }
      g.count = add_counts(g.count, frontier.ways[i]);
      for (size_t a = 0; a < arguments.size(); ++a)
        if (!add_totals(g.totals[a], frontier.total(i, a))) return fall_back;
    }
    return take_repeats_away(counter, starts);
  };
  // A total over many start nodes that the per-node tables do not cover,
  // summed on the worker pool: a counter per worker (each remembers the
  // suffix counts of the nodes it met), the starts in pieces, the sums
  // added in piece order. The first piece that stops decides, as the first
  // failing start does in the serial walk.
  auto pooled_total = [&](const std::vector<uint32_t>& starts) -> Early {
    constexpr size_t kPiece = 256;
    const size_t pieces = (starts.size() + kPiece - 1) / kPiece;
    std::vector<uint64_t> sums(pieces, 0);
    std::vector<std::optional<Stop>> stops(pieces);
    std::atomic<bool> stopped{false};
    tbb::enumerable_thread_specific<std::unique_ptr<PathCounter>> counters;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pieces, 1), [&](const tbb::blocked_range<size_t>& r) {
      std::unique_ptr<PathCounter>& mine = counters.local();
      if (!mine) {
        mine = std::make_unique<PathCounter>(ex, pattern, tests, &pairs);
        mine->sum_only();
        if (auto ready = mine->prepare_tables(starts.size()); !ready) {
          stops[r.begin()] = Stop{std::move(ready).error(), false};
          stopped.store(true, std::memory_order_relaxed);
          return;
        }
      }
      for (size_t piece = r.begin(); piece < r.end(); ++piece) {
        if (stopped.load(std::memory_order_relaxed)) return;
        uint64_t n = 0;
        for (size_t i = piece * kPiece; i < std::min(starts.size(), (piece + 1) * kPiece); ++i) {
          n = add_counts(n, mine->suffix(0, starts[i]));
          if (mine->stop()) {
            stops[piece] = *mine->stop();
            stopped.store(true, std::memory_order_relaxed);
            return;
          }
        }
        sums[piece] = n;
      }
    });
    for (size_t piece = 0; piece < pieces; ++piece) {
      if (stops[piece]) {
        if (stops[piece]->fall_back) return fall_back;
        return failed(stops[piece]->message);
      }
      out.matches = add_counts(out.matches, sums[piece]);
    }
    return std::nullopt;
  };
  if (!input) {
    PathCounter counter(ex, pattern, tests, &pairs);
    if (!group_at) counter.sum_only();
    auto starts = counter.starts(pattern);
    if (!starts) return ExecResult<CountedMatch>(unexpected(std::move(starts).error()));
    if (auto early = prepare(counter, walk_reach(ex, pattern, *starts), &*starts)) return *early;
    // count(v.p) of the first node, where every start holds a value, counts
    // the ways through the starts as count(*) does: no totals to carry
    // along the walk. (Where any start lacks one, or its value fails, the
    // totals are carried as they are.)
    for (size_t a = 0; a < arguments.size();) {
      const FusedArgument& arg = arguments[a];
      bool as_rows = false;
      if (group_at && specs[arg.spec].kind == AggregateKind::CountValues && arg.position == 0 &&
          !arg.variable.empty()) {
        auto values = argument_values(ex, arg, *starts);
        as_rows = values && std::none_of(values->begin(), values->end(), [](const Value& v) { return v.is_null(); });
      }
      if (!as_rows) {
        ++a;
        continue;
      }
      specs[arg.spec].kind = AggregateKind::CountRows;
      specs[arg.spec].argument.reset();
      arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(a));
    }
    const GraphBackend::Form form = ex.graph().graph.form();
    if (!group_at && !counter.dense() && starts->size() >= kPooledStarts &&
        (form == GraphBackend::Form::Memory || form == GraphBackend::Form::Mapped)) {
      if (auto early = pooled_total(*starts)) return *early;
      if (auto early = take_repeats_away(counter, *starts)) return *early;
    } else if (auto early = count_from(counter, *starts)) {
      return *early;
    }
  } else {
    // When only the first node reads the row, the rows differ in their
    // start nodes alone and share one counter (and its per-node tables).
    Pattern tail = pattern;
    std::visit([](auto& e) { e.properties.reset(); }, tail.elements[0]);
    const bool shared = !pattern_refers_to_row(tail);
    std::optional<Pattern> kept;  // the pattern the counter reads
    std::unique_ptr<PathCounter> counter;
    for (const BindingRow& row : *input) {
      Pattern resolved = resolve_pattern_properties(ex, pattern, row);
      auto starts = counter && shared ? counter->starts(resolved) : MatchResult<std::vector<uint32_t>>(std::vector<uint32_t>{});
      if (!counter || !shared) {
        counter.reset();
        kept = std::move(resolved);
        counter = std::make_unique<PathCounter>(ex, *kept, tests, &pairs);
        starts = counter->starts(*kept);
        if (!starts) return ExecResult<CountedMatch>(unexpected(std::move(starts).error()));
        if (auto early = prepare(*counter, starts->size())) return *early;
      }
      if (!starts) return ExecResult<CountedMatch>(unexpected(std::move(starts).error()));
      if (auto early = count_from(*counter, *starts)) return *early;
    }
  }

  std::vector<std::string> names_out;
  names_out.reserve(items.size());
  for (const ReturnItem& item : items) names_out.push_back(item_name(item));
  auto count_value = [](uint64_t n) { return Value::int64(static_cast<int64_t>(shown_count(n))); };

  std::vector<BindingRow> rows;
  if (!group_at) {
    BindingRow row;
    for (size_t pos : aggregate_positions) row.values.insert(names_out[pos], count_value(out.matches));
    rows.push_back(std::move(row));
  } else {
    // The groups in the row-by-row fold's order: as created, or (walked
    // from the far end) by the place of their first node among the
    // written starts.
    std::vector<GroupView> views;
    if (by_node) {
      views.reserve(node_groups.nodes.size());
      for (size_t i = 0; i < node_groups.nodes.size(); ++i)
        views.push_back(GroupView{node_groups.ways[i], node_groups.nodes[i],
                                  node_groups.totals.data() + i * node_groups.width, nullptr});
      // The nodes are distinct, and so are their places among the starts
      // (a node that is no start keeps its frontier order after them).
      if (rank_of) {
        constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
        uint32_t places = 0;
        for (const GroupView& g : views)
          if (const uint32_t r = (*rank_of)[g.node]; r != kNone) places = std::max(places, r + 1);
        std::vector<uint32_t> placed(places, kNone);
        std::vector<GroupView> rest;
        for (uint32_t j = 0; j < views.size(); ++j) {
          const uint32_t r = (*rank_of)[views[j].node];
          if (r < placed.size()) {
            placed[r] = j;
          } else {
            rest.push_back(views[j]);
          }
        }
        std::vector<GroupView> ordered;
        ordered.reserve(views.size());
        for (uint32_t j : placed)
          if (j != kNone) ordered.push_back(views[j]);
        ordered.insert(ordered.end(), rest.begin(), rest.end());
        views = std::move(ordered);
      }
    } else {
      std::vector<uint32_t> order(table.size());
      for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
      if (rank_of)
        std::stable_sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
          return table.groups()[x].payload.rank < table.groups()[y].payload.rank;
        });
      views.reserve(order.size());
      for (uint32_t at : order) {
        auto& g = table.groups()[at];
        views.push_back(GroupView{g.payload.count, g.payload.first_node, g.payload.totals.data(), &g.key});
      }
    }
    std::vector<uint64_t> shown(views.size());
    for (size_t j = 0; j < views.size(); ++j) shown[j] = shown_count(views[j].count);
    const std::optional<uint64_t> bar = cut_bar(std::move(shown), cut_spec_index(cut, specs, aggregate_positions), cut);
    // One group's row; Skip for a group that makes none, FallBack where
    // the row-by-row fold must answer, Failed with the error in `error`.
    enum class Made { Row, Skip, FallBack, Failed };
    auto make_row = [&](const GroupView& g, BindingRow& row, BindingRow& work, std::string& error) {
      // Every way into the group took one connection twice.
      if (g.count == 0) return Made::Skip;
      if (bar && !(cut->descending ? shown_count(g.count) >= *bar : shown_count(g.count) <= *bar)) return Made::Skip;
      row.values = VarMap<Value>::with_capacity(names_out.size());
      for (size_t k = 0; k < group_positions.size(); ++k) {
        if (node_keys[k]) {
          work.nodes.insert(group_var, g.node);
          ExecResult<Value> v = ex.evaluate_expression(keys[k], work);
          if (!v) {
            error = std::move(v).error();
            return Made::Failed;
          }
          // Row by row a NaN value makes a group of each row.
          if (values_checked && g.count > 1 && value_holds_nan(*v)) return Made::FallBack;
          row.values.insert(names_out[group_positions[k]], std::move(*v));
          continue;
        }
        row.values.insert(names_out[group_positions[k]], std::move((*g.key)[k].value));
      }
      size_t a = 0;
      for (size_t s = 0; s < specs.size(); ++s) {
        const std::string& name = names_out[aggregate_positions[s]];
        if (specs[s].kind == AggregateKind::CountRows) {
          row.values.insert(name, count_value(g.count));
          continue;
        }
        auto v = argument_result(g.totals[a++], specs[s].kind);
        if (!v) {
          error = std::move(v).error();
          return Made::Failed;
        }
        row.values.insert(name, std::move(*v));
      }
      row.nodes.insert(group_var, g.node);
      drop_shadowed_bindings(row);
      return Made::Row;
    };
    // Many groups make their rows on the worker pool (the keys' evaluation
    // only reads); the first group in order that fails decides, as it
    // would one by one.
    std::vector<BindingRow> made(views.size());
    std::vector<Made> how(views.size(), Made::Skip);
    std::vector<std::string> errors(views.size());
    auto make_rows = [&](size_t begin, size_t end) {
      BindingRow work;
      for (size_t j = begin; j < end; ++j) {
        how[j] = make_row(views[j], made[j], work, errors[j]);
        if (how[j] == Made::FallBack || how[j] == Made::Failed) return;
      }
    };
    if (views.size() < kPooledGroups || ex.graph().graph.form() == GraphBackend::Form::Recording) {
      make_rows(0, views.size());
    } else {
      tbb::parallel_for(tbb::blocked_range<size_t>(0, views.size(), 1024),
                        [&](const tbb::blocked_range<size_t>& r) { make_rows(r.begin(), r.end()); });
    }
    size_t kept = 0;
    for (size_t j = 0; j < views.size(); ++j) {
      if (how[j] == Made::FallBack) return std::nullopt;
      if (how[j] == Made::Failed) return ExecResult<CountedMatch>(unexpected(std::move(errors[j])));
      if (how[j] != Made::Row) continue;
      if (kept != j) made[kept] = std::move(made[j]);
      ++kept;
    }
    made.resize(kept);
    rows = std::move(made);
  }
  if (distinct) keep_distinct_rows(rows, names_out);
  out.groups = RowStream(std::move(names_out), std::move(rows));
  return ExecResult<CountedMatch>(std::move(out));
}

// Whether the groups are keyed by the written first node and some
// aggregate reads a node further on: the totals are then gathered walking
// from the far end, where the read nodes come before the grouped one.
bool reads_after_first_group(const Pattern& pattern, const std::vector<ReturnItem>& items,
                             const std::vector<size_t>& group_positions, const std::vector<AggregateSpec>& specs) {
  const auto& elements = pattern.elements;
  if (elements.size() < 3 || elements.size() % 2 == 0 || group_positions.empty()) return false;
  const auto* first = std::get_if<NodePattern>(&elements[0]);
  if (!first || !first->variable) return false;
  for (size_t pos : group_positions) {
    auto var = item_variable(items[pos].expression);
    if (!var || *var != *first->variable) return false;
  }
  for (const PatternElement& el : elements)
    if (const auto* e = std::get_if<EdgePattern>(&el); e && e->edge_filter) return false;
  for (const AggregateSpec& s : specs) {
    // count(v) of a node of the path counts the matches, read nowhere.
    if (s.kind == AggregateKind::CountRows || !s.argument ||
        (s.kind == AggregateKind::CountValues && s.node_variable))
      continue;
    absl::flat_hash_set<std::string> vars;
    if (!expression_variables(*s.argument, vars) || vars.size() != 1) continue;
    for (size_t i = 2; i < elements.size(); i += 2)
      if (const auto* n = std::get_if<NodePattern>(&elements[i]); n && n->variable == *vars.begin()) return true;
  }
  return false;
}

}  // namespace

std::optional<ExecResult<CountedMatch>> count_match_groups(const CypherExecutor& ex, const MatchClause& match,
                                                           const Predicate* where,
                                                           const std::vector<ReturnItem>& items, bool distinct,
                                                           const std::vector<size_t>& group_positions,
                                                           const std::vector<size_t>& aggregate_positions,
                                                           const std::vector<AggregateSpec>& specs,
                                                           const std::vector<BindingRow>* input,
                                                           std::optional<CountCut> cut) {
  if (input || match.patterns.size() != 1 ||
      !reads_after_first_group(match.patterns[0], items, group_positions, specs))
    return count_groups(ex, match, where, items, distinct, group_positions, aggregate_positions, specs, input, cut,
                        nullptr);
  // The same matches walked from the far end. Its end-type shortcuts were
  // decided for the written direction, so every step tests types again.
  MatchClause reversed = match;
  reverse_pattern(reversed.patterns[0]);
  for (PatternElement& el : reversed.patterns[0].elements)
    if (auto* e = std::get_if<EdgePattern>(&el)) e->skip_target_type_check = false;
  if (ex.planning)
    return count_groups(ex, reversed, where, items, distinct, group_positions, aggregate_positions, specs, input, cut,
                        nullptr);
  // The written start nodes in the matcher's order, the order in which the
  // row-by-row fold first meets each group.
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  auto starts = pattern_start_nodes(ctx, match.patterns[0].elements, std::nullopt);
  if (!starts) return ExecResult<CountedMatch>(unexpected(std::move(starts).error()));
  std::vector<uint32_t> rank(ex.graph().graph.node_bound(), std::numeric_limits<uint32_t>::max());
  for (size_t i = starts->size(); i-- > 0;)
    if ((*starts)[i] < rank.size()) rank[(*starts)[i]] = static_cast<uint32_t>(i);
  return count_groups(ex, reversed, where, items, distinct, group_positions, aggregate_positions, specs, input, cut,
                      &rank);
}

}  // namespace ombrix::cypher
