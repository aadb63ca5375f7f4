#include "graph/core/traversal.h"

#include <algorithm>
#include <memory>
#include <span>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/core/node_filter.h"
#include "graph/dir_graph.h"
#include "graph/storage/typed_adjacency.h"
#include "graph/storage/disk/read_step.h"

namespace ombrix {

namespace {

// Sources per run of a parallel traversal; fewer than two runs' worth are
// walked in one pass.
constexpr size_t kReachRun = 4096;


std::optional<Date> date_of(const Value* v) {
  if (v && v->is(ValueTag::DateTime)) return v->as_date();
  return std::nullopt;
}

// The compiled per-connection tests of one traversal.
struct EdgeTests {
  InternedKey type = 0;
  std::vector<std::pair<InternedKey, const FilterCondition*>> conditions;
  RegexCache cache;
  const TemporalEdgeFilter* temporal = nullptr;
  std::optional<absl::flat_hash_set<InternedKey>> target_types;

  bool connection_passes(const GraphBackend& g, EdgeIndex e) const {
    for (const auto& [key, c] : conditions) {
      const std::optional<ValueView> v = g.edge_property(e, key);
      if (!v) {
        if (c->kind() != FilterCondition::Kind::IsNull) return false;
      } else if (!condition_matches(v->get(), *c, cache)) {
        return false;
      }
    }
    return !temporal || connection_passes_temporal_filter(g, e, *temporal);
  }

  bool peer_passes(const DirGraph& graph, uint32_t peer) const {
    if (!target_types) return true;
    const std::optional<InternedKey> type = graph.graph.node_type_of(peer);
    return type && target_types->contains(*type);
  }
};

// Appends `peer` to `out` unless it is there already. Most sources reach few
// targets: a short list is searched, the set only filled once the list grows.
void keep_first_time(std::vector<uint32_t>& out, absl::flat_hash_set<uint32_t>& seen, uint32_t peer) {
  if (out.size() < 16) {
    if (std::find(out.begin(), out.end(), peer) != out.end()) return;
    out.push_back(peer);
    if (out.size() == 16) seen.insert(out.begin(), out.end());
  } else if (seen.insert(peer).second) {
    out.push_back(peer);
  }
}

// The targets reached from `sources`, each once, in the order first reached.
// `seen` is scratch space shared by the calls of one traversal.
std::vector<uint32_t> reach(const DirGraph& graph, std::span<const uint32_t> sources,
                            const std::vector<Direction>& directions, const EdgeTests& tests,
                            absl::flat_hash_set<uint32_t>& seen) {
  std::vector<uint32_t> out;
  seen.clear();
  // A connection's record is only tested within its own pass.
  DiskReadStep step(graph.graph);
  for (uint32_t src : sources) {
    for (Direction dir : directions) {
      for (EdgeRef e : graph.graph.edges_directed_filtered(src, dir, tests.type)) {
        DiskReadStep::Pass pass(step);
        if (!e.weight || e.weight->connection_type != tests.type) continue;
        if (!tests.connection_passes(graph.graph, e.index)) continue;
        const uint32_t peer = dir == Direction::Outgoing ? e.target : e.source;
        if (tests.peer_passes(graph, peer)) keep_first_time(out, seen, peer);
      }
    }
  }
  return out;
}

// The same targets from one source's kept connection lists of the type
// (one per direction, in list order, so in the order the walk meets them),
// for a traversal that tests no connection.
std::vector<uint32_t> reach_listed(const DirGraph& graph, uint32_t src,
                                   const std::vector<std::shared_ptr<const TypedAdjacency>>& lists,
                                   const EdgeTests& tests, absl::flat_hash_set<uint32_t>& seen) {
  std::vector<uint32_t> out;
  seen.clear();
  for (const auto& list : lists) {
    for (uint32_t peer : list->of(src)) {
      if (tests.peer_passes(graph, peer)) keep_first_time(out, seen, peer);
    }
  }
  return out;
}

// The kept lists of the type per direction when a traversal from `sources`
// may read them instead of walking each source's connections: it tests no
// connection, and the lists are kept already or the walks would read about
// as much as building them (see typed_adjacency_for_walk); else none.
std::vector<std::shared_ptr<const TypedAdjacency>> listed_connections(const DirGraph& graph,
                                                                      const std::vector<uint32_t>& sources,
                                                                      const std::vector<Direction>& directions,
                                                                      const EdgeTests& tests) {
  std::vector<std::shared_ptr<const TypedAdjacency>> lists;
  if (!tests.conditions.empty() || tests.temporal || sources.empty() || !graph.graph.has_stable_graph()) return lists;
  const bool worth_building = 4 * uint64_t{sources.size()} >= graph.graph.edge_count();
  for (Direction dir : directions) {
    auto list = worth_building ? graph.graph.typed_adjacency(tests.type, dir)
                               : graph.graph.typed_adjacency_for_walk(tests.type, dir, sources.front(), std::nullopt);
    if (!list || !*list) return {};
    lists.push_back(std::move(*list));
  }
  return lists;
}

}  // namespace

bool connection_passes_temporal_filter(const GraphBackend& g, uint32_t e, const TemporalEdgeFilter& filter) {
  for (const TemporalConfig& config : filter.configs) {
    const std::optional<ValueView> from_view = g.edge_property(e, intern_key(config.valid_from));
    const std::optional<ValueView> to_view = g.edge_property(e, intern_key(config.valid_to));
    const Value* from = from_view ? &from_view->get() : nullptr;
    const Value* to = to_view ? &to_view->get() : nullptr;
    if (!from && !to) continue;
    const std::optional<Date> f = date_of(from);
    const std::optional<Date> t = date_of(to);
    const Date upper = filter.mode == TemporalEdgeFilter::Mode::ValidAt ? filter.date : filter.end;
    const Date lower = filter.mode == TemporalEdgeFilter::Mode::ValidAt ? filter.date : filter.start;
    if (f && *f > upper) return false;
    if (t) return *t >= lower;
    return true;
  }
  return true;
}

Expected<void, std::string> traverse_selection(const DirGraph& graph, Selection& selection,
                                               const TraverseRequest& request) {
  if (!graph.has_connection_type(request.connection_type))
    return unexpected("Connection type '" + request.connection_type + "' does not exist in graph");
  auto& levels = selection.levels_mut();
  const size_t source_index = request.level_index.value_or(levels.empty() ? 0 : levels.size() - 1);
  if (source_index >= levels.size()) return unexpected(std::string("No valid source level found for traversal"));
  if (levels[source_index].groups.empty())
    return unexpected(std::string("No source nodes available for traversal"));
  std::vector<Direction> directions;
  if (!request.direction) {
    directions = {Direction::Outgoing, Direction::Incoming};
  } else if (*request.direction == "outgoing") {
    directions = {Direction::Outgoing};
  } else if (*request.direction == "incoming") {
    directions = {Direction::Incoming};
  } else {
    return unexpected("Invalid direction: " + *request.direction + ". Must be 'incoming' or 'outgoing'");
  }

  EdgeTests tests;
  tests.type = intern_key(request.connection_type);
  if (request.connection_conditions) {
    for (const auto& [name, c] : *request.connection_conditions) {
      tests.conditions.emplace_back(intern_key(name), &c);
      tests.cache.precompile(c);
    }
  }
  tests.temporal = request.temporal;
  if (request.target_types) {
    tests.target_types.emplace();
    for (const std::string& t : *request.target_types) tests.target_types->insert(intern_key(t));
  }
  auto finish = [&](std::vector<uint32_t> nodes) {
    return filter_nodes(graph, std::move(nodes), request.target_conditions, request.sort, request.limit);
  };

  SelectionOperation op;
  op.kind = SelectionOperation::Kind::Traverse;
  op.connection_type = request.connection_type;
  op.direction = request.direction;
  op.limit = request.limit;

  if (request.new_level.value_or(true)) {
    // One group per distinct source node, in the order first met.
    SelectionLevel target;
    target.chosen = true;
    absl::flat_hash_set<uint32_t> done, seen;
    const SelectionLevel& source = levels[source_index];
    // A source in several groups gives one group; the single group of a
    // root level cannot repeat a node, so nothing needs tracking there.
    const bool may_repeat = source.groups.size() > 1;
    std::vector<uint32_t> sources;
    sources.reserve(static_cast<size_t>(source.size()));
    for (const SelectionGroup& g : source.groups)
      for (uint32_t src : g.nodes)
        if (!may_repeat || done.insert(src).second) sources.push_back(src);
    target.groups.resize(sources.size());
    const auto lists = listed_connections(graph, sources, directions, tests);
    auto reach_from = [&](size_t i, absl::flat_hash_set<uint32_t>& scratch) {
      const uint32_t src = sources[i];
      target.groups[i] = SelectionGroup{
          src, finish(lists.empty() ? reach(graph, std::span<const uint32_t>(&src, 1), directions, tests, scratch)
                                    : reach_listed(graph, src, lists, tests, scratch))};
    };
    if (sources.size() >= 2 * kReachRun && graph.graph.has_stable_graph()) {
      // Sources on the pool, each group in its place (the walks only read).
      tbb::parallel_for(tbb::blocked_range<size_t>(0, sources.size(), kReachRun),
                        [&](const tbb::blocked_range<size_t>& r) {
                          absl::flat_hash_set<uint32_t> scratch;
                          for (size_t i = r.begin(); i < r.end(); ++i) reach_from(i, scratch);
                        });
    } else {
      for (size_t i = 0; i < sources.size(); ++i) reach_from(i, seen);
    }
    target.operations.push_back(std::move(op));
    levels.push_back(std::move(target));
    return {};
  }

  SelectionLevel& level = levels[source_index];
  absl::flat_hash_set<uint32_t> seen;
  for (SelectionGroup& g : level.groups) {
    if (!g.parent) continue;
    std::vector<uint32_t> sources = std::move(g.nodes);
    g.nodes = finish(reach(graph, sources, directions, tests, seen));
  }
  level.chosen = true;
  level.operations.clear();
  level.operations.push_back(std::move(op));
  return {};
}

}  // namespace ombrix
