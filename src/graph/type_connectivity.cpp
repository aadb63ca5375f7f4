/*
 * Counts a graph's connections per (source node type, connection type, target node type) and per
 * connection type alone. Counting runs on interned keys in a hash map, and names are resolved
 * afterwards, once per distinct entry. The free compute_type_connectivity leaves the cache cells
 * alone and splits disk graphs over the worker pool. The DirGraph members look in their cache cell
 * first, count through edge_endpoint_keys when it is empty, then fill it.
 */
#include "graph/type_connectivity.h"

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "graph/storage/disk/graph.h"

#include <algorithm>

#include "graph/dir_graph.h"
#include "graph/storage/mod.h"

namespace ombrix {

void count_edge_type_triple(const GraphBackend& storage, TypeTripleCounts& counts,
                            NodeIndex source, NodeIndex target, InternedKey conn) {
  std::optional<InternedKey> src = storage.node_type_of(source);
  if (!src) return;
  std::optional<InternedKey> tgt = storage.node_type_of(target);
  if (!tgt) return;
  // Reached only once both types are known, because operator[] creates an entry for a new key and
  // a dead endpoint must not leave one behind.
  ++counts[TypeTripleKey{*src, conn, *tgt}];
}

std::optional<ConnectivityTriple> ConnectivityTripleIter::next() {
  if (it_ == end_) return std::nullopt;
  const auto& [key, count] = *it_++;
  return ConnectivityTriple{interner_->resolve(key.src), interner_->resolve(key.conn),
                            interner_->resolve(key.tgt), count};
}

std::vector<ConnectivityTriple> connectivity_triples(const TypeTripleCounts& counts,
                                                     const StringInterner& interner) {
  std::vector<ConnectivityTriple> out;
  out.reserve(counts.size());
  ConnectivityTripleIter it(counts, interner);
  while (auto row = it.next()) out.push_back(std::move(*row));
  return out;
}

std::vector<ConnectivityTriple> compute_type_connectivity(const DirGraph& graph) {
  const GraphBackend& storage = graph.graph;
  TypeTripleCounts counts;
  if (storage.form() == GraphBackend::Form::Disk) {
    // Counted straight from the edge records and node slots, in ranges of
    // at least 2^20 records on the worker pool, merged in range order.
    const DiskGraph& d = *storage.as_disk();
    // The workers index the record array through a raw pointer without a bounds check, so m must
    // exceed neither the array length nor next_edge_idx.
    const uint64_t m = std::min<uint64_t>(d.edge_endpoints->len(), d.next_edge_idx);
    if (m > 0) {
      if (const auto* mv = d.edge_endpoints->mapped()) mv->advise_sequential();
      const auto threads = static_cast<uint64_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
      auto parts = compute_type_connectivity_par(d, disk_connectivity_ranges(m, threads));
      // Must follow the parallel call, which returns only when all ranges are counted; the merge
      // below reads the parts, not the records.
      if (const auto* mv = d.edge_endpoints->mapped()) mv->release_pages();
      // One triple can occur in several ranges, so counts are added up, not inserted.
      for (const auto& part : parts)
        for (const auto& [key, c] : part) counts[key] += c;
    }
  } else {
    // Memory and mapped forms, and anything under a recording wrapper: one
    // pass in ascending connection index.
    for (const EdgeRef& e : storage.edge_references())
      count_edge_type_triple(storage, counts, e.source, e.target, e.weight->connection_type);
  }
  std::vector<ConnectivityTriple> rows = connectivity_triples(counts, graph.interner);
  // Ties keep the order of the hash map the rows came from, so a stable sort still gives them no
  // defined order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ConnectivityTriple& a, const ConnectivityTriple& b) { return a.count > b.count; });
  return rows;
}

std::vector<std::pair<uint64_t, uint64_t>> disk_connectivity_ranges(uint64_t m, uint64_t threads) {
  // With m = 3,000,000 and 8 threads, 375,000 is below 2^20, so the ranges are [0, 1048576),
  // [1048576, 2097152) and [2097152, 3000000). The division rounds down, so a remainder can add a
  // range beyond the thread count.
  const uint64_t len = std::max<uint64_t>(m / std::max<uint64_t>(threads, 1), uint64_t{1} << 20);
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (uint64_t b = 0; b < m; b += len) out.emplace_back(b, std::min(m, b + len));
  return out;
}

std::vector<TypeTripleCounts> compute_type_connectivity_par(const DiskGraph& g,
                                                            const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
  // Sized up front and never grown: each task writes only the map at its own index, so no lock is
  // needed.
  std::vector<TypeTripleCounts> out(ranges.size());
  const DiskEdgeRecord* rec = g.edge_endpoints->data();
  tbb::parallel_for(size_t{0}, ranges.size(), [&](size_t i) {
    TypeTripleCounts& counts = out[i];
    for (uint64_t e = ranges[i].first; e < ranges[i].second; ++e) {
      const DiskEdgeRecord& r = rec[e];
      if (!r.live()) continue;
      const DiskNodeSlot* s = g.live_slot(r.source);
      const DiskNodeSlot* t = g.live_slot(r.target);
      if (!s || !t) continue;
      ++counts[TypeTripleKey{s->node_type, r.connection_type, t->node_type}];
    }
  });
  return out;
}

TypeConnectivityAggregate aggregate_type_connectivity(const std::vector<ConnectivityTriple>& rows) {
  TypeConnectivityAggregate out;
  for (const ConnectivityTriple& r : rows) {
    // Rows (A, X, B, 5) and (A, X, C, 2) give X a total of 7, sources {A} and targets {B, C};
    // which source went with which target is lost.
    out.totals[r.conn] += r.count;
    ConnectionEndpointTypes& ends = out.endpoint_types[r.conn];
    ends.sources.insert(r.src);
    ends.targets.insert(r.tgt);
  }
  return out;
}

// ---- DirGraph members ----------------------------------------------------------

EdgeTypeCounts DirGraph::get_edge_type_counts() const {
  if (std::optional<EdgeTypeCounts> cached = edge_type_counts.get()) return std::move(*cached);
  absl::flat_hash_map<InternedKey, uint64_t> by_key;
  for (const EdgeEndpointKey& e : graph.edge_endpoint_keys()) ++by_key[e.connection_type];
  EdgeTypeCounts result;
  result.reserve(by_key.size());
  // Keys the interner lacks all resolve to "<unknown>"; the last one counted
  // stands for them.
  for (const auto& [key, count] : by_key) result.insert_or_assign(interner.resolve(key), count);
  edge_type_counts.set(result);
  return result;
}

void DirGraph::invalidate_edge_type_counts() const {
  // Both cells derive from the same connections, so clearing just one would let the two statistics
  // disagree.
  edge_type_counts.clear();
  type_connectivity.clear();
}

std::vector<ConnectivityTriple> DirGraph::compute_type_connectivity() const {
  if (auto cached = type_connectivity.get()) return std::move(*cached);
  TypeTripleCounts counts;
  for (const EdgeEndpointKey& e : graph.edge_endpoint_keys()) {
    const NodeData* src = graph.node_weight(e.source);
    // get_edge_type_counts makes no such endpoint check, so its totals can exceed the sums of
    // these rows.
    if (!src) continue;
    const NodeData* tgt = graph.node_weight(e.target);
    if (!tgt) continue;
    ++counts[TypeTripleKey{src->node_type, e.connection_type, tgt->node_type}];
  }
  // Unlike the free function, this leaves the rows in map order, so callers must not expect the
  // largest count first.
  std::vector<ConnectivityTriple> rows = connectivity_triples(counts, interner);
  type_connectivity.set(rows);
  return rows;
}

}  // namespace ombrix
