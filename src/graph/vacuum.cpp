#include "graph/vacuum.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "graph/columnar.h"
#include "graph/indexes.h"
#include "graph/storage/recording.h"

namespace ombrix {

uint64_t tombstone_count(const GraphBackend& backend) {
  uint64_t bound = backend.node_bound();
  uint64_t count = backend.node_count();
  return bound > count ? bound - count : 0;
}

bool auto_vacuum_due(std::optional<double> threshold, uint64_t node_bound, uint64_t node_count) {
  if (!threshold) return false;
  if (node_bound <= node_count) return false;
  uint64_t tombstones = node_bound - node_count;
  if (tombstones < kAutoVacuumMinTombstones) return false;
  // Equal to the threshold does not run.
  return static_cast<double>(tombstones) / static_cast<double>(node_bound) > *threshold;
}

bool is_memory_form(const GraphBackend& backend) {
  const GraphBackend* b = &backend;
  while (b->form() == GraphBackend::Form::Recording) b = &b->as_recording()->inner();
  // The disk form will also have to be refused here once it exists.
  return b->form() == GraphBackend::Form::Memory && !b->is_disk();
}

Expected<void, std::string> validate_auto_vacuum_threshold(std::optional<double> threshold) {
  if (threshold && !(*threshold >= 0.0 && *threshold <= 1.0))
    return unexpected(std::string(kAutoVacuumThresholdMessage));
  return {};
}

void remap_embedding_store(EmbeddingStore& store, const NodeRemap& map) {
  const uint64_t dim = store.dimension();
  const EmbeddingFloats& old_data = store.data();
  std::vector<uint64_t> row_nodes;
  EmbeddingFloats data;
  row_nodes.reserve(store.row_count());
  data.reserve(old_data.size());
  for (const auto& [node, row] : store.node_rows()) {
    if (node > UINT32_MAX) continue;
    auto it = map.find(static_cast<uint32_t>(node));
    if (it == map.end()) continue;
    row_nodes.push_back(it->second);
    auto first = old_data.begin() + static_cast<std::ptrdiff_t>(row * dim);
    data.insert(data.end(), first, first + static_cast<std::ptrdiff_t>(dim));
  }
  // The parts are consistent by construction (one row per new node, since
  // the node map is one-to-one), so this cannot fail.
  auto rebuilt = EmbeddingStore::from_parts(dim, store.metric(), std::move(data), std::move(row_nodes));
  if (rebuilt) store = std::move(*rebuilt);
}

void remap_timeseries_store(TimeseriesStore& store, const NodeRemap& map) {
  TimeseriesStore out;
  out.reserve(store.size());
  for (auto& [node, ts] : store) {
    if (node > UINT32_MAX) continue;
    auto it = map.find(static_cast<uint32_t>(node));
    if (it == map.end()) continue;
    out.emplace(it->second, std::move(ts));
  }
  store = std::move(out);
}

namespace {

// Rebuilds every column store from the nodes, with no memory limit for the
// duration so nothing is spilled half-way.
void cycle_column_stores(DirGraph& g) {
  std::optional<uint64_t> limit = g.memory_limit;
  g.memory_limit.reset();
  g.disable_columnar();
  g.enable_columnar();
  g.memory_limit = limit;
}

// A store holding rows for nodes its type no longer has.
bool column_stores_have_dead_rows(const DirGraph& g) {
  for (const auto& [type, cell] : g.column_stores) {
    auto list = g.type_indices.get(type);
    size_t nodes = list ? list->size() : 0;
    if (nodes < cell->store->row_count()) return true;
  }
  return false;
}

}  // namespace

absl::flat_hash_map<uint32_t, uint32_t> DirGraph::vacuum() {
  const uint64_t count = graph.node_count();
  const uint64_t bound = graph.node_bound();
  NodeRemap map;
  if (count == bound) {
    if (column_stores_have_dead_rows(*this)) cycle_column_stores(*this);
    return map;
  }

  const uint64_t edges = graph.edge_count();
  StableGraph fresh;
  fresh.reserve(count, edges);
  map.reserve(count);
  for (NodeIndex n : graph.node_indices()) {
    const NodeData* node = graph.node_weight(n);
    if (!node) continue;
    // A copy shares column stores and slot layouts with the original.
    auto added = fresh.add_node(*node);
    if (added) map.emplace(n, *added);
  }
  for (EdgeIndex e : graph.edge_indices()) {
    auto ends = graph.edge_endpoints(e);
    const EdgeRecord* edge = graph.edge_weight(e);
    if (!ends || !edge) continue;
    auto s = map.find(ends->first);
    auto t = map.find(ends->second);
    // Removing a node removes its edges, so both ends are always mapped.
    if (s == map.end() || t == map.end()) continue;
    (void)fresh.add_edge(s->second, t->second, EdgeData(edge->connection_type, graph.edge_properties(e)));
  }
  // Whatever the form was (mapped, recording), the graph is now in memory.
  graph = GraphBackend::memory(std::move(fresh));

  for (auto& [key, store] : embeddings) remap_embedding_store(store, map);
  remap_timeseries_store(timeseries_store, map);

  reindex();
  if (!column_stores.empty()) cycle_column_stores(*this);
  return map;
}

void DirGraph::rebuild_type_indices() {
  const size_t n = graph.node_count();
  const size_t k = std::max<size_t>(node_type_metadata.size(), 4);
  const size_t per_list = n / k;
  TypeIndices::HeapMap lists;
  lists.reserve(k);
  // Only the type is read: a disk graph would otherwise materialise every
  // node's record (id, title, properties) in its arenas for the whole walk.
  for (NodeIndex idx : graph.node_indices()) {
    const std::optional<InternedKey> type = graph.node_type_of(idx);
    if (!type) continue;
    // resolve() reports a key it lacks and answers "<unknown>".
    const std::string& name = interner.resolve(*type);
    auto [it, inserted] = lists.try_emplace(name);
    if (inserted) it->second.reserve(per_list);
    it->second.push_back(idx);
  }
  type_indices.replace_all(std::move(lists));
}

void DirGraph::reindex() {
  rebuild_type_indices();
  // Id indexes are rebuilt from the nodes when next needed; the regions of a
  // loaded id_indices.bin stop applying.
  id_indices.clear();
  connection_types.clear();
  // Keys come from the live index maps; the saved key lists stay as they are.
  for (const auto& [type, prop] : collect_property_index_keys(property_indices))
    create_index(type, prop);
  for (const auto& [type, props] : collect_composite_index_keys(composite_indices))
    create_composite_index(type, props);
  for (const auto& [type, prop] : collect_range_index_keys(range_indices))
    create_range_index(type, prop);
}

bool DirGraph::check_auto_vacuum() {
  if (!auto_vacuum_threshold) return false;
  if (!auto_vacuum_due(auto_vacuum_threshold, graph.node_bound(), graph.node_count())) return false;
  // A rebuild always lands in the memory form: never pull another form into
  // memory behind the caller's back.
  if (!is_memory_form(graph)) return false;
  (void)vacuum();
  return true;
}

Expected<void, std::string> DirGraph::set_auto_vacuum(std::optional<double> threshold) {
  if (auto st = validate_auto_vacuum_threshold(threshold); !st) return st;
  auto_vacuum_threshold = threshold;
  ++version;
  return {};
}

Expected<VacuumReport, std::string> vacuum_with_report(DirGraph& graph) {
  VacuumReport report;
  report.tombstones_removed = tombstone_count(graph.graph);
  report.columnar_rebuilt = !graph.column_stores.empty();
  if (graph.graph.is_disk() && report.tombstones_removed > 0) {
    // A disk graph is rebuilt in memory and moved back to disk, on a copy:
    // a failure to make the new files leaves the graph as it was, and the
    // graph keeps its storage form either way.
    DirGraph work = graph.clone();
    report.node_map = work.vacuum();
    if (auto made = work.enable_disk_mode(); !made) return unexpected(std::move(made).error());
    graph = std::move(work);
  } else {
    report.node_map = graph.vacuum();
  }
  report.nodes_remapped = report.node_map.size();
  return report;
}

}  // namespace ombrix
