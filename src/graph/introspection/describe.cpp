/*
 * Decides which sections a description has and in which order, and leaves most of their text to
 * the describe helpers. Without a track the request goes to the named types or to an overview
 * chosen by size tier. With a track, `types` is ignored and the type search, connections, cypher
 * and fluent sections are appended in that order. Sections collect in a local string, so an error
 * returns without the parts already written.
 */
#include "graph/introspection/describe.h"

#include <algorithm>

#include "graph/dir_graph.h"
#include "graph/introspection/describe_text.h"
#include "graph/introspection/references.h"
#include "graph/languages/cypher/executor/scalar_functions.h"
#include "graph/type_connectivity.h"

namespace ombrix {

namespace {

constexpr uint64_t kDefaultMaxPairs = 50;

Expected<std::string, std::string> describe_types(const DirGraph& g, const std::vector<std::string>& types,
                                                  std::optional<uint64_t> sample_truncate) {
  // The names are checked before any output is built, so one unknown name fails the whole request;
  // the first unknown one in the given order is reported.
  for (const std::string& name : types) {
    if (g.type_indices.contains(name)) continue;
    const size_t count = g.type_indices.type_count();
    // Up to 100 types are listed by name in sorted order. From 101 on the message suggests a
    // search instead, with the name in lower case: 'Person' gives type_search='person'.
    if (count < 101) {
      std::vector<std::string> names = g.type_indices.type_names();
      std::sort(names.begin(), names.end());
      std::string joined;
      for (size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
      return unexpected("Node type '" + name + "' not found. Available: " + joined);
    }
    return unexpected("Node type '" + name + "' not found. " + std::to_string(count) +
                      " types in graph \xE2\x80\x94 use graph_overview(type_search='" + cypher::unicode_lower(name) +
                      "') to search.");
  }
  const describe::CapabilityMap caps = describe::type_capabilities(g);
  std::string out = std::string(describe::kGraphOpen) + ">\n";
  describe::header_flag_lines(out, g);
  for (const std::string& name : types) {
    // A type without an entry in the map is described with default capabilities. The null argument
    // stands where the full inventory passes its prepared connection lists.
    auto it = caps.find(name);
    describe::describe_types_detail(out, g, name, it == caps.end() ? describe::TypeCapabilities{} : it->second, "  ",
                                    nullptr, sample_truncate);
  }
  out += "</graph>";
  return out;
}

// Before a type search on a large graph: one pass over the connections
// fills the type-connectivity cache and, when empty, the edge-type counts.
void refresh_connectivity(const DirGraph& g) {
  if (g.has_type_connectivity() || describe::describe_size_tier(g) < 2) return;
  std::vector<ConnectivityTriple> triples = compute_type_connectivity(g);
  // The totals come from the triples already computed, which saves a second pass over the
  // connections. Counts that are already there are kept.
  if (!g.has_edge_type_counts()) {
    TypeConnectivityAggregate agg = aggregate_type_connectivity(triples);
    EdgeTypeCounts counts(agg.totals.begin(), agg.totals.end());
    g.edge_type_counts.set(std::move(counts));
  }
  // Moved only now, because the aggregation above still reads the triples.
  g.set_type_connectivity(std::move(triples));
}

}  // namespace

Expected<std::string, std::string> describe_graph(const DirGraph& g, const DescribeRequest& req) {
  const uint64_t max_pairs = req.max_pairs.value_or(kDefaultMaxPairs);
  // A topics axis counts as a track even when its list is empty, since only the kind is tested.
  const bool any_track = req.type_search || !req.connections.is_off() || !req.cypher.is_off() || !req.fluent.is_off();
  if (!any_track) {
    // An empty list falls through to the overview.
    if (req.types && !req.types->empty()) return describe_types(g, *req.types, req.sample_truncate);
    std::string out;
    switch (describe::describe_size_tier(g)) {
      case 0: describe::describe_full_inventory(out, g, req.sample_truncate); break;
      case 1: describe::describe_overview(out, g, false); break;
      case 2: describe::describe_overview(out, g, true); break;
      default: describe::describe_huge_overview(out, g); break;
    }
    return out;
  }
  // Has to run before the search below, so that the search finds the caches filled.
  if (req.type_search) refresh_connectivity(g);
  std::string out;
  if (req.type_search) describe::describe_type_search(out, g, *req.type_search);
  if (req.connections.kind == DescribeAxis::Kind::On) {
    describe::describe_connections_overview(out, g);
  } else if (req.connections.kind == DescribeAxis::Kind::Topics) {
    if (auto r = describe::describe_connections_detail(out, g, req.connections.topics, max_pairs, req.sample_truncate);
        !r)
      return unexpected(std::move(r.error()));
  }
  if (req.cypher.kind == DescribeAxis::Kind::On) describe::cypher_reference_compact(out);
  else if (req.cypher.kind == DescribeAxis::Kind::Topics)
    OB_TRY(describe::cypher_reference_full(out, req.cypher.topics));
  if (req.fluent.kind == DescribeAxis::Kind::On) describe::fluent_reference_compact(out);
  else if (req.fluent.kind == DescribeAxis::Kind::Topics)
    OB_TRY(describe::fluent_reference_full(out, req.fluent.topics));
  return out;
}

}  // namespace ombrix
