// StableGraph: the graph of the memory and mapped forms. The slot graph
// holds the node records and, per connection, only its type; the
// connections' properties live beside it in columns by connection slot
// (EdgePropertyColumns), so a connection costs its type, its endpoints and
// its two adjacency entries plus a few bytes per property value.
//
// Changes keep the columns in step with the slots: a removed connection's
// values go with it (returned with its record), a reused slot starts without
// values. Connection records handed in and out (add_edge, append_edges,
// remove_edge, from_slots) carry their properties as pairs.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "common/result.h"
#include "graph/schema.h"
#include "graph/storage/edge_columns.h"
#include "graph/storage/stable_graph.h"

namespace ombrix {

class StableGraph : public StableDiGraph<NodeData, EdgeRecord> {
 public:
  using Base = StableDiGraph<NodeData, EdgeRecord>;

  StableGraph() = default;

  const EdgePropertyColumns& edge_columns() const { return props_; }
  EdgePropertyColumns& edge_columns_mut() { return props_; }

  Result<uint32_t> add_edge(uint32_t source, uint32_t target, EdgeData edge) {
    OB_ASSIGN_OR_RETURN(uint32_t e, Base::add_edge(source, target, EdgeRecord{edge.connection_type}));
    props_.clear(e);
    props_.fill(e, {edge.properties.data(), edge.properties.size()});
    return e;
  }

  // As Base::append_edges, every record of connection type `type`, with row
  // i's properties the pairs `properties(i)` returns (the first pair of a
  // key wins, as fill keeps it). `properties` runs on the calling thread,
  // once per row in row order, and its pairs go into the columns before the
  // next call, so it may hand out the same scratch list every time: a load
  // makes no list of pairs per connection. Lists made on the pool's threads
  // and freed on this one would stay with the pool threads' heaps until
  // those threads allocate again (about two bytes a connection for a load
  // of one integer property). The endpoints are checked first, so a refused
  // batch changes nothing.
  template <class Properties, class RunChunks>
  Status append_edges(std::span<const uint32_t> sources, std::span<const uint32_t> targets, InternedKey type,
                      Properties&& properties, RunChunks&& run_chunks, size_t chunks) {
    const size_t n = sources.size();
    if (targets.size() != n)
      return unexpected(GraphError::internal("StableDiGraph::append_edges", "endpoint lists differ in length"));
    for (size_t i = 0; i < n; ++i) {
      if (!contains_node(sources[i])) return endpoint_error("source", sources[i]);
      if (!contains_node(targets[i])) return endpoint_error("target", targets[i]);
    }
    const size_t reused = std::min(n, free_edges().size());
    if (edge_slot_count() + (n - reused) > kNoIndex) return full_error("append_edges", "edge");
    // The slots add_edge would take: the vacated ones, most recent first,
    // then fresh ones at the end.
    std::vector<uint32_t> reused_slots(free_edges().rbegin(), free_edges().rbegin() + static_cast<std::ptrdiff_t>(reused));
    const size_t fresh = edge_slot_count();
    // One call for the whole batch: the record and endpoint arrays grow to
    // the batch once, and every list is sized once.
    OB_TRY(Base::append_edges(
        sources, targets, [type](size_t) { return EdgeRecord{type}; }, run_chunks, chunks));
    for (size_t i = 0; i < n; ++i) {
      const uint32_t slot = i < reused ? reused_slots[i] : static_cast<uint32_t>(fresh + (i - reused));
      if (i < reused) props_.clear(slot);
      props_.fill(slot, properties(i));
    }
    return {};
  }

  std::optional<EdgeData> remove_edge(uint32_t e) {
    auto record = Base::remove_edge(e);
    if (!record) return std::nullopt;
    return EdgeData(record->connection_type, props_.take_all(e));
  }

  std::optional<NodeData> remove_node(uint32_t n) {
    for (Direction d : {Direction::Outgoing, Direction::Incoming})
      for (const Adj& a : adjacency(n, d)) props_.clear(a.edge);
    return Base::remove_node(n);
  }

  void clear() { *this = StableGraph(); }

  // The saved-graph parts carry no properties: a graph is saved and loaded
  // through its records (from_slots).
  Parts to_parts() const = delete;
  static Result<Base> from_parts(Parts p) = delete;

  // As Base::from_slots, with records that carry their properties.
  template <class ParallelFor>
  static StableGraph from_slots(std::vector<std::optional<NodeData>> nodes,
                                std::vector<std::optional<EdgeData>> edges, std::vector<EdgeEnds> ends,
                                ParallelFor&& parallel_for) {
    std::vector<std::optional<EdgeRecord>> records(edges.size());
    EdgePropertyColumns props;
    for (size_t e = 0; e < edges.size(); ++e) {
      if (!edges[e]) continue;
      records[e].emplace(EdgeRecord{edges[e]->connection_type});
      props.fill(static_cast<uint32_t>(e), {edges[e]->properties.data(), edges[e]->properties.size()});
      edges[e].reset();
    }
    StableGraph g(Base::from_slots(std::move(nodes), std::move(records), std::move(ends),
                                   std::forward<ParallelFor>(parallel_for)));
    g.props_ = std::move(props);
    return g;
  }

  // The same with the records and the property columns already apart.
  template <class ParallelFor>
  static StableGraph from_slots(std::vector<std::optional<NodeData>> nodes,
                                std::vector<std::optional<EdgeRecord>> records, std::vector<EdgeEnds> ends,
                                EdgePropertyColumns props, ParallelFor&& parallel_for) {
    StableGraph g(Base::from_slots(std::move(nodes), std::move(records), std::move(ends),
                                   std::forward<ParallelFor>(parallel_for)));
    g.props_ = std::move(props);
    return g;
  }

 private:
  explicit StableGraph(Base g) : Base(std::move(g)) {}

  EdgePropertyColumns props_;
};

}  // namespace ombrix
