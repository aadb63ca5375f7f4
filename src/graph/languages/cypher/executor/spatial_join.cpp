// SpatialJoin: the containers' bounding rectangles in one R-tree, probed
// with one point per contained node; each candidate is tested exactly.
// Its rows are those of MATCH (a:A), (b:B) WHERE contains(a, b) [AND rest];
// the optimiser builds it only where that MATCH opens the query, so the
// input rows it ignores are the single empty row.
#include "graph/languages/cypher/executor/spatial_join.h"

#include <atomic>
#include <string>
#include <vector>

#include "graph/core/geometry/box_index.h"
#include "graph/core/geometry/measures.h"
#include "graph/core/pattern_matching/element_tests.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/spatial_args.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {

namespace {

constexpr size_t kDeadlineInterval = 2048;
constexpr size_t kProbeChunk = 4096;

struct Container {
  uint32_t node;
  geo::SharedGeometry geometry;
};

}  // namespace

ExecResult<ResultSet> execute_spatial_join(const CypherExecutor& ex, const clause::SpatialJoin& c, ResultSet) {
  ResultSet out;
  auto containers_list = ex.graph().type_indices.get(c.container_type);
  auto contained_list = ex.graph().type_indices.get(c.contained_type);
  if (!containers_list || !contained_list || containers_list->empty() || contained_list->empty()) return out;

  // The inline properties of the two node patterns, as the matcher tests them.
  std::optional<NodePropertyTest> container_test, contained_test;
  if (c.container_properties && !c.container_properties->empty())
    container_test.emplace(ex.graph(), c.container_type, *c.container_properties);
  if (c.contained_properties && !c.contained_properties->empty())
    contained_test.emplace(ex.graph(), c.contained_type, *c.contained_properties);
  const PatternParams* params = &ex.params();

  std::vector<Container> containers;
  std::vector<geo::BBox> boxes;
  for (uint32_t n : *containers_list) {
    if (container_test && !container_test->matches(params, n)) continue;
    SharedSpatialData d = node_spatial_data(ex, n);
    if (!d->geometry || !d->geometry->bbox) continue;
    containers.push_back({n, d->geometry});
    boxes.push_back(*d->geometry->bbox);
  }
  if (containers.empty()) return out;
  const geo::BoxIndex index(boxes);

  // Contained nodes are probed in chunks on the worker pool; each chunk's
  // rows are kept apart and joined in node-list order afterwards.
  const std::vector<uint32_t> contained = contained_list->to_vec();
  const size_t chunks = (contained.size() + kProbeChunk - 1) / kProbeChunk;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(chunks);
  std::atomic<bool> timed_out{false};
  tbb::parallel_for(tbb::blocked_range<size_t>(0, chunks), [&](const tbb::blocked_range<size_t>& r) {
    std::vector<size_t> candidates;
    for (size_t chunk = r.begin(); chunk != r.end(); ++chunk) {
      const size_t lo = chunk * kProbeChunk;
      const size_t hi = std::min(contained.size(), lo + kProbeChunk);
      for (size_t pos = lo; pos < hi; ++pos) {
        if (timed_out.load(std::memory_order_relaxed)) return;
        if (contained_test && !contained_test->matches(params, contained[pos])) continue;
        // Each contained node is read once per query: no cache entry.
        SharedSpatialData d = compute_node_spatial_data(ex, contained[pos]);
        if (!d->has_data) continue;
        auto p = node_probe_point(*d, c.use_centroid);
        if (!p) continue;
        candidates.clear();
        index.query_point(p->lon, p->lat, candidates);
        for (size_t k : candidates)
          if (geo::geometry_contains_point(containers[k].geometry->geometry, p->lon, p->lat))
            found[chunk].emplace_back(containers[k].node, contained[pos]);
        if (pos % kDeadlineInterval == 0 && ex.check_deadline()) timed_out.store(true);
      }
    }
  });
  if (timed_out.load()) return unexpected(std::string(kQueryTimedOut));

  size_t total = 0;
  for (const auto& f : found) total += f.size();
  out.rows.reserve(total);
  for (const auto& f : found) {
    for (const auto& [container, item] : f) {
      BindingRow row;
      row.nodes.insert(c.container_variable, container);
      row.nodes.insert(c.contained_variable, item);
      out.rows.push_back(std::move(row));
    }
  }
  if (!c.remainder) return out;
  return ex.filter_rows(**c.remainder, std::move(out));
}

}  // namespace ombrix::cypher
