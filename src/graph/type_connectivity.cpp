#include "graph/type_connectivity.h"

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
  if (storage.is_disk()) {
    // The disk form is counted straight from its edge records and node
    // slots, in ranges of at least 2^20 records on the worker pool, and the
    // per-range maps are merged in range order. That form does not exist in
    // this build (is_disk() is always false), so this branch is never taken.
  } else {
    // Memory and mapped forms, and anything under a recording wrapper: one
    // pass in ascending connection index.
    for (const EdgeRef& e : storage.edge_references())
      count_edge_type_triple(storage, counts, e.source, e.target, e.weight->connection_type);
  }
  std::vector<ConnectivityTriple> rows = connectivity_triples(counts, graph.interner);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ConnectivityTriple& a, const ConnectivityTriple& b) { return a.count > b.count; });
  return rows;
}

TypeConnectivityAggregate aggregate_type_connectivity(const std::vector<ConnectivityTriple>& rows) {
  TypeConnectivityAggregate out;
  for (const ConnectivityTriple& r : rows) {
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
  edge_type_counts.clear();
  type_connectivity.clear();
}

std::vector<ConnectivityTriple> DirGraph::compute_type_connectivity() const {
  if (auto cached = type_connectivity.get()) return std::move(*cached);
  TypeTripleCounts counts;
  for (const EdgeEndpointKey& e : graph.edge_endpoint_keys()) {
    const NodeData* src = graph.node_weight(e.source);
    if (!src) continue;
    const NodeData* tgt = graph.node_weight(e.target);
    if (!tgt) continue;
    ++counts[TypeTripleKey{src->node_type, e.connection_type, tgt->node_type}];
  }
  std::vector<ConnectivityTriple> rows = connectivity_triples(counts, interner);
  type_connectivity.set(rows);
  return rows;
}

}  // namespace ombrix
