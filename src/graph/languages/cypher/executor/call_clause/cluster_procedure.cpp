// cluster(): DBSCAN or k-means over the nodes the preceding clauses bound,
// by their locations (spatial mode) or by listed numeric properties
// (property mode). Nodes without a location or without every property
// take no part and give no row.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "graph/algorithms/clustering.h"
#include "graph/core/node_location.h"
#include "graph/dir_graph.h"
#include "graph/interned_key.h"
#include "graph/languages/cypher/executor/call_clause/procedures.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::cypher {

namespace {

// DBSCAN works over a dense n x n matrix of doubles: 10,000 points take
// 800 MB, 20,000 already 3.2 GB. Beyond this the call is refused instead of
// exhausting memory. k-means keeps no matrix and has no such limit.
constexpr size_t kDbscanPointLimit = 10'000;

// The initial values double as the fallbacks that read_options hands to the parameter readers, so
// a default is changed here alone.
struct ClusterOptions {
  std::string method = "dbscan";
  double eps = 0.5;
  size_t min_points = 3;
  size_t k = 5;
  size_t max_iterations = 100;
  bool normalize = false;
  std::vector<std::string> properties;  // empty: spatial mode
};

ClusterOptions read_options(const ProcedureParams& p) {
  ClusterOptions o;
  if (auto m = proc_param_string(p, "method")) o.method = *m;
  // Lowercased once here, so call_cluster can compare against lowercase names and 'KMeans' is
  // accepted.
  o.method = unicode_lower(o.method);
  o.eps = proc_param_f64(p, "eps", o.eps);
  o.min_points = proc_param_usize(p, "min_points", o.min_points);
  o.k = proc_param_usize(p, "k", o.k);
  o.max_iterations = proc_param_usize(p, "max_iterations", o.max_iterations);
  o.normalize = proc_param_bool(p, "normalize", o.normalize);
  // List items that are not strings are skipped. If no name is collected, the list stays empty and
  // call_cluster works in spatial mode.
  if (const Value* v = find_proc_param(p, "properties"))
    for (const Value& item : value_as_list(*v))
      if (item.tag() == ValueTag::String) o.properties.push_back(item.as_string());
  return o;
}

// The distinct nodes of the input rows in first-seen order.
std::vector<uint32_t> candidate_nodes(const std::vector<BindingRow>& rows) {
  std::vector<uint32_t> out;
  // The set only answers whether a node was seen; the order comes from the vector, since a hash
  // set has no stable iteration order. A node bound under two names or in several rows becomes a
  // single point.
  absl::flat_hash_set<uint32_t> seen;
  for (const BindingRow& row : rows)
    for (const auto& [name, node] : row.nodes)
      if (seen.insert(node).second) out.push_back(node);
  return out;
}

// The points to cluster with, for each, its node.
struct Points {
  // One of the two point lists is filled, depending on the mode, and it runs parallel to nodes:
  // entry i of either belongs to nodes[i]. Labels come back as point indices, so the lists must
  // grow together.
  std::vector<algo::GeoPoint> locations;  // spatial mode
  algo::FeatureRows features;             // property mode
  std::vector<uint32_t> nodes;
};

Points located_points(const DirGraph& g, const std::vector<uint32_t>& candidates) {
  Points out;
  for (uint32_t n : candidates) {
    const NodeData* node = g.node_weight(n);
    if (!node) continue;
    // The spatial configuration belongs to the node's type, so nodes of a type without one are
    // left out.
    const SpatialConfig* config = g.get_spatial_config(g.interner.resolve(node->node_type));
    if (!config) continue;
    // These property names apply when the configuration names no latitude and longitude pair of
    // its own.
    std::string lat = "latitude", lon = "longitude";
    if (config->location) std::tie(lat, lon) = *config->location;
    std::optional<std::string_view> geometry;
    if (config->geometry) geometry = *config->geometry;
    auto at = resolve_node_location(node->properties, lat, lon, geometry);
    if (!at) continue;
    // Location and node are appended together, after the last check that can skip the node, which
    // keeps their indices aligned.
    out.locations.push_back({at->lat, at->lon});
    out.nodes.push_back(n);
  }
  return out;
}

// Turns the three numeric kinds into a double and gives nothing for other kinds, which makes
// feature_points drop the node. Integers beyond 2^53 may be rounded.
std::optional<double> numeric_feature(const Value& v) {
  switch (v.tag()) {
    case ValueTag::Float64: return v.as_float64();
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    default: return std::nullopt;
  }
}

Points feature_points(const DirGraph& g, const std::vector<uint32_t>& candidates,
                      const std::vector<std::string>& properties) {
  // Names are interned once up front instead of once per node. The order of the keys fixes the
  // order of the columns in each feature row.
  std::vector<InternedKey> keys;
  keys.reserve(properties.size());
  for (const std::string& name : properties) keys.push_back(intern_key(name));
  Points out;
  for (uint32_t n : candidates) {
    const NodeData* node = g.node_weight(n);
    if (!node) continue;
    std::vector<double> features;
    features.reserve(keys.size());
    for (InternedKey key : keys) {
      auto v = node->properties.get(key);
      std::optional<double> x = v ? numeric_feature(v->get()) : std::nullopt;
      // Stopping at the first missing or non-numeric property leaves the row short, and the size
      // test below uses that to drop the node. With properties age and income, a node holding only
      // age ends with one feature against two keys.
      if (!x) break;
      features.push_back(*x);
    }
    if (features.size() != keys.size()) continue;
    out.features.push_back(std::move(features));
    out.nodes.push_back(n);
  }
  return out;
}

// Builds the list shown in the error text: the names a and b give ["a", "b"], and no names give
// [].
std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) out += (i ? ", \"" : "\"") + names[i] + "\"";
  return out + "]";
}

// DBSCAN over the distance matrix `build` makes, built under the query's
// deadline.
template <class Build>
ExecResult<std::vector<std::pair<uint64_t, int64_t>>> run_dbscan(const ProcedureCall& call, size_t points,
                                                                  const ClusterOptions& o, Build&& build) {
  // Tested before the matrix is built, so an oversized call fails without allocating it. Exactly
  // 10,000 points are still accepted.
  if (points > kDbscanPointLimit) {
    return unexpected("cluster(): DBSCAN over " + std::to_string(points) + " points would build a " +
                      std::to_string(points) + " x " + std::to_string(points) + " distance matrix; at most " +
                      std::to_string(kDbscanPointLimit) +
                      " points can be clustered with DBSCAN. Bind fewer nodes or use method 'kmeans'.");
  }
  // Declared outside the callback, which captures it by reference, so the timeout text outlives
  // the build and can be returned below.
  std::optional<std::string> timed_out;
  algo::StopCheck stop;
  // Without a deadline the callback stays empty, so build must accept an empty StopCheck.
  if (call.ex.deadline()) {
    stop = [&] {
      timed_out = call.ex.check_deadline();
      return timed_out.has_value();
    };
  }
  std::optional<algo::DistanceMatrix> matrix = build(stop);
  // No matrix means the build was stopped. The text from the deadline check is preferred, and the
  // fixed text covers the case where none was stored.
  if (!matrix) return unexpected(std::move(timed_out).value_or("Query timed out"));
  return algo::dbscan(*matrix, o.eps, o.min_points);
}

}  // namespace

// Validates the input, gathers the points for the chosen mode, labels them and maps each label
// back to its node. An unusable request ends in an error rather than an empty result: no bound
// nodes, an unknown method, or no node with the needed data.
ProcedureRows call_cluster(const ProcedureCall& call) {
  const DirGraph& g = call.ex.graph();
  const ClusterOptions o = read_options(call.params);
  const std::vector<uint32_t> candidates = candidate_nodes(call.input);
  if (candidates.empty()) return unexpected("cluster() requires a preceding MATCH clause that binds nodes");
  if (o.method != "dbscan" && o.method != "kmeans")
    return unexpected("Unknown clustering method '" + o.method + "'. Available: dbscan, kmeans");
  const bool dbscan = o.method == "dbscan";

  Points points;
  std::vector<std::pair<uint64_t, int64_t>> labels;
  // Shared by both modes. Cluster numbers are widened to int64_t so that k-means and DBSCAN fill
  // the same label list and the row building below need not know the method.
  auto kmeans_labels = [&](const algo::FeatureRows& rows) {
    for (const auto& [i, c] : algo::kmeans(rows, o.k, o.max_iterations))
      labels.emplace_back(i, static_cast<int64_t>(c));
  };
  // Listed properties take precedence: locations are used only when no property name was given.
  if (o.properties.empty()) {
    points = located_points(g, candidates);
    if (points.nodes.empty()) {
      return unexpected(
          "No nodes have spatial data. Either configure spatial fields with set_spatial_config() or provide "
          "explicit 'properties' parameter.");
    }
    if (dbscan) {
      OB_ASSIGN_OR_RETURN(labels, run_dbscan(call, points.nodes.size(), o, [&](const algo::StopCheck& stop) {
                            return algo::geo_distance_matrix(points.locations, stop);
                          }));
    } else {
      // k-means works on feature rows, so latitude and longitude become two plain columns, whereas
      // the DBSCAN branch measures with geo_distance_matrix.
      algo::FeatureRows rows;
      rows.reserve(points.locations.size());
      for (const algo::GeoPoint& p : points.locations) rows.push_back({p.latitude, p.longitude});
      kmeans_labels(rows);
    }
  } else {
    points = feature_points(g, candidates, o.properties);
    if (points.nodes.empty())
      return unexpected("No nodes have all required numeric properties: " + quoted_names(o.properties));
    // Runs in place and before either method, so for DBSCAN eps applies to the normalized values.
    // The option has no effect in spatial mode.
    if (o.normalize) algo::normalize_features(points.features);
    if (dbscan) {
      OB_ASSIGN_OR_RETURN(labels, run_dbscan(call, points.nodes.size(), o, [&](const algo::StopCheck& stop) {
                            return algo::feature_distance_matrix(points.features, stop);
                          }));
    } else {
      kmeans_labels(points.features);
    }
  }

  std::vector<BindingRow> rows;
  rows.reserve(labels.size());
  // The index in a label counts points, not candidates, because skipped nodes shift the numbering.
  // If the first of three candidates was dropped, label index 0 refers to the second one, found
  // through points.nodes.
  for (const auto& [i, label] : labels)
    rows.push_back(node_value_row(call.yield, points.nodes[i], Value::int64(label)));
  return rows;
}

}  // namespace ombrix::cypher
