// Fewest-hop paths between two nodes that record the connection of every
// hop, for the shortest-path patterns of Cypher: a direction (along,
// against or either way), an edge test the caller supplies (types,
// properties), and an optional hop limit.
//
// The search runs from both ends at once, one whole level at a time from
// the side whose frontier is cheaper to expand (fewer peers in the typed
// lists, else fewer nodes), until a level meets the other side: that fixes
// the length. Among the paths of that length the one returned is the one a
// search from one end alone meets first (the path methods' answer), read
// off the two sides' levels without that search: the nodes of the first
// side that lead on to the meeting are marked level by level back to the
// start, then the path is walked from the start, taking at each node the
// first peer (in that search's order) that lies on a shortest path. One
// HopPathSearch keeps its marks between calls, so many pairs on one graph
// allocate once. Not for use by two threads at once; it only reads the
// graph.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
#include "graph/algorithms/graph_algorithms.h"

namespace ombrix::algo {

enum class HopDirection : uint8_t { Outgoing, Incoming, Both };

struct HopStep {
  NodeIndex node = 0;  // the node this hop reaches
  EdgeIndex edge = 0;  // the connection it took
};
struct HopPath {
  NodeIndex start = 0;
  std::vector<HopStep> steps;
};

// The far ends of one connection type per node and direction: when the
// type is the whole edge test, the search walks these lists and reads a
// connection record only for the hops of the path it returns.
struct TypedLists {
  std::shared_ptr<const TypedAdjacency> out;
  std::shared_ptr<const TypedAdjacency> in;
};

class HopPathSearch {
 public:
  explicit HopPathSearch(const GraphBackend& g);
  // A path of at least one hop from `source` to `target` (source != target)
  // over connections that pass `edge_ok`, of at most `max_hops` hops when
  // given. The deadline is tested every 1,000 nodes taken. With `typed`,
  // its lists stand for the connections that pass (edge_ok then only picks
  // the peers and connections of the path's own nodes).
  //
  // Of several shortest paths, the one a breadth-first search from one end
  // meets first: along the direction, a search from `source` over outgoing
  // connections in storage order; against it, the same from `target`, the
  // path read back from `source`; either way, a search from `source` taking
  // newly met nodes in ascending index order. Each hop names the first
  // connection in that search's order between its two nodes.
  Search<HopPath> find(NodeIndex source, NodeIndex target, HopDirection direction,
                       std::optional<uint64_t> max_hops, absl::FunctionRef<bool(const EdgeRef&)> edge_ok,
                       const Deadline& deadline, const TypedLists* typed = nullptr);

 private:
  struct Side {
    std::vector<uint32_t> mark;   // == stamp: reached in this search
    std::vector<uint32_t> level;  // hops from this side's end, where marked
    std::vector<NodeIndex> order;  // the nodes reached, level by level
    std::vector<size_t> level_end;  // level k is order[level_end[k-1], level_end[k])
  };
  const GraphBackend& g_;
  uint32_t stamp_ = 0;
  Side forward_;
  Side backward_;
  std::vector<uint32_t> leads_;  // == stamp: a forward node on a shortest path
};

}  // namespace ombrix::algo
