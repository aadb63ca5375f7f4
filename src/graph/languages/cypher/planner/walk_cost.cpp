#include "graph/languages/cypher/planner/walk_cost.h"

#include "graph/core/pattern_matching/element_tests.h"
#include "graph/dir_graph.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ombrix::cypher {

namespace {

// A hop range's levels beyond this many are costed as this many: the
// estimate only has to tell a cheap walk from a dear one.
constexpr uint64_t kCostedLevels = 6;
// One connection record read, against one row made.
constexpr double kRecordWeight = 0.1;

}  // namespace

double WalkStatistics::nodes_of(InternedKey type) {
  const TypeRows& sizes = type_sizes();
  auto it = sizes.find(type);
  return it == sizes.end() ? 0.0 : it->second;
}

double WalkStatistics::all_nodes() const { return static_cast<double>(graph_.graph.node_count()); }

const TypeRows& WalkStatistics::type_sizes() {
  if (!sizes_) {
    sizes_.emplace();
    for (const TypeIndices::Entry& e : graph_.type_indices.entries())
      (*sizes_)[intern_key(e.name)] += static_cast<double>(e.list.size());
  }
  return *sizes_;
}

uint64_t WalkStatistics::matching_nodes(const std::string& type, const PropertyMatchers& props,
                                        const QueryParams& params, uint64_t prior) {
  std::optional<IdList> list = graph_.type_indices.get(type);
  if (!list || list->empty()) return prior;
  const size_t n = list->size();
  const size_t picks = std::min(n, kSampleTests);
  const NodePropertyTest test(graph_, type, props);
  size_t hits = 0;
  for (size_t k = 0; k < picks; ++k)
    if (test.matches(&params, (*list)[k * n / picks])) ++hits;
  if (hits == 0) return std::max<uint64_t>(1, std::min<uint64_t>(prior, n / picks));
  return std::max<uint64_t>(1, static_cast<uint64_t>(static_cast<double>(n) * static_cast<double>(hits) /
                                                     static_cast<double>(picks)));
}

const WalkStatistics::Fan& WalkStatistics::fan(InternedKey type, bool incoming) {
  auto [it, fresh] = fans_.try_emplace(std::make_pair(type, incoming));
  if (!fresh) return it->second;
  Fan& fan = it->second;
  const GraphBackend& g = graph_.graph;
  std::optional<IdList> list;
  for (const TypeIndices::Entry& e : graph_.type_indices.entries())
    if (intern_key(e.name) == type) list = e.list;
  if (!list || list->empty()) return fan;
  const Direction dir = incoming ? Direction::Incoming : Direction::Outgoing;
  const size_t n = list->size();
  const size_t picks = std::min(n, kSampleNodes);
  // Evenly spaced over the list, the first node included.
  std::vector<uint32_t> picked(picks);
  for (size_t k = 0; k < picks; ++k) picked[k] = (*list)[k * n / picks];
  // The sample an earlier plan read of these very nodes, unless the graph
  // changed since: the same figures as reading them again, which costs a
  // cache miss or two per record on a graph that the query's own walk has
  // just pushed out of the cache (about a millisecond at 10^5 nodes, more
  // than a query of a few milliseconds gains from its plan).
  if (auto kept = g.kept_connection_sample(type, dir); kept && kept->nodes == picked) {
    fan.per_node = kept->per_node;
    fan.records = kept->records;
    return fan;
  }
  // A node meets few (connection type, peer type) pairs: a short list
  // beats a hash map here, where every record read is one lookup.
  std::vector<std::pair<std::pair<InternedKey, InternedKey>, double>> seen;
  for (const uint32_t node : picked) {
    size_t read = 0;
    seen.clear();
    for (EdgeRef ref : g.edges_directed(node, dir)) {
      if (read == kSampleRecords) break;
      ++read;
      const uint32_t peer = incoming ? ref.source : ref.target;
      const std::pair<InternedKey, InternedKey> key{ref.weight->connection_type, g.node_type_of(peer).value_or(0)};
      auto at = std::find_if(seen.begin(), seen.end(), [&](const auto& kv) { return kv.first == key; });
      if (at == seen.end()) seen.emplace_back(key, 1.0);
      else at->second += 1;
    }
    // A list longer than what was read counts as read, scaled to its length.
    double scale = 1;
    if (read == kSampleRecords && g.has_stable_graph()) {
      const size_t whole = g.as_stable_digraph().adjacency(node, dir).size();
      scale = static_cast<double>(whole) / static_cast<double>(read);
    }
    fan.records += static_cast<double>(read) * scale;
    for (const auto& [key, count] : seen) fan.per_node[key] += count * scale;
  }
  fan.records /= static_cast<double>(picks);
  for (auto& [key, count] : fan.per_node) count /= static_cast<double>(picks);
  g.keep_connection_sample(type, dir, std::make_shared<const ConnectionSample>(
                                          ConnectionSample{std::move(picked), fan.per_node, fan.records}));
  return fan;
}

namespace {

// The connection types an edge pattern takes; empty for any.
std::vector<InternedKey> edge_types(const EdgePattern& e) {
  std::vector<InternedKey> out;
  if (e.connection_types) {
    for (const std::string& t : *e.connection_types) out.push_back(intern_key(t));
  } else if (e.connection_type) {
    out.push_back(intern_key(*e.connection_type));
  }
  return out;
}

double total(const TypeRows& rows) {
  double n = 0;
  for (const auto& [type, r] : rows) n += r;
  return n;
}

}  // namespace

std::optional<WalkEstimate> estimate_walk(WalkStatistics& stats, const std::vector<PatternElement>& elements,
                                          TypeRows start, double start_cost, const NodeShare& share,
                                          bool per_node) {
  WalkEstimate out;
  out.cost = start_cost;
  out.rows = std::move(start);
  const double started = total(out.rows);
  for (size_t i = 1; i + 1 < elements.size(); i += 2) {
    const auto* e = std::get_if<EdgePattern>(&elements[i]);
    const auto* target = std::get_if<NodePattern>(&elements[i + 1]);
    if (!e || !target) return std::nullopt;
    const std::vector<InternedKey> types = edge_types(*e);
    auto takes = [&](InternedKey t) { return types.empty() || std::find(types.begin(), types.end(), t) != types.end(); };
    std::vector<bool> directions;
    if (e->direction != PatternDirection::Incoming) directions.push_back(false);
    if (e->direction != PatternDirection::Outgoing) directions.push_back(true);
    uint64_t lo = 1, hi = 1;
    if (e->var_length) {
      lo = e->var_length->first;
      hi = std::min(e->var_length->second, kCostedLevels);
    }
    // A walk that records no paths reaches each node once per start.
    const bool reach = e->var_length && !e->needs_path_info;
    TypeRows level = out.rows;
    TypeRows reached;
    if (lo == 0) reached = level;
    for (uint64_t k = 1; k <= hi; ++k) {
      TypeRows next;
      for (const auto& [type, rows] : level) {
        if (rows <= 0) continue;
        for (bool incoming : directions) {
          const WalkStatistics::Fan& fan = stats.fan(type, incoming);
          out.cost += rows * fan.records * kRecordWeight;
          for (const auto& [key, per_node] : fan.per_node)
            if (takes(key.first)) next[key.second] += rows * per_node;
        }
      }
      if (reach || per_node)
        for (auto& [type, rows] : next) rows = std::min(rows, (per_node ? 1.0 : started) * stats.nodes_of(type));
      out.cost += total(next);
      if (k >= lo)
        for (const auto& [type, rows] : next) reached[type] += rows;
      level = std::move(next);
    }
    // The node after the step keeps its type and its share.
    const double kept = share(*target);
    TypeRows after;
    if (target->node_type) {
      const InternedKey t = intern_key(*target->node_type);
      if (auto it = reached.find(t); it != reached.end()) after[t] = it->second * kept;
    } else {
      for (const auto& [type, rows] : reached) after[type] = rows * kept;
    }
    out.rows = std::move(after);
  }
  return out;
}

}  // namespace ombrix::cypher
