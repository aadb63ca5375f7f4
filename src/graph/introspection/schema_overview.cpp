/*
 * Turns the graph's metadata, indexes and edges into plain records that describe its schema.
 * Connection types come from declared metadata when there is some, with missing endpoints filled
 * from cached triples or a bounded edge sample, and from a full edge scan otherwise. Property
 * statistics pass each value through one accumulator per property, which keeps distinct values
 * only as far as the caller's limit requires. Lists are sorted before they are returned, because
 * the hash containers used along the way have no fixed order.
 */
#include "graph/introspection/schema_overview.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "absl/container/btree_set.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/indexes.h"
#include "graph/storage/disk/graph.h"
#include "graph/type_connectivity.h"

namespace ombrix {

namespace {

// A declared type's endpoints are filled in from at most this many
// connections when no type connectivity is cached.
constexpr uint64_t kEndpointSampleLimit = 1'000'000;

template <class Set>
std::vector<std::string> sorted_list(const Set& s) {
  std::vector<std::string> out(s.begin(), s.end());
  std::sort(out.begin(), out.end());
  return out;
}

std::string not_found(std::string_view node_type) { return "Node type '" + std::string(node_type) + "' not found"; }

// Rounds to the nearest whole number, halves away from zero: 1 value at scale 2.5 becomes 3.
uint64_t round_scaled(uint64_t count, double scale) {
  return static_cast<uint64_t>(std::llround(static_cast<double>(count) * scale));
}

bool is_nan(const Value& v) { return v.tag() == ValueTag::Float64 && std::isnan(v.as_float64()); }

// Running totals for one property. seen tells whether a value is new, and distinct keeps the same
// values in order of arrival so that the first one can serve as the sample; the two must grow
// together.
struct PropertyStats {
  uint64_t non_null = 0;
  std::optional<std::string> type;
  std::vector<Value> distinct;  // insertion order
  absl::flat_hash_set<Value> seen;
};

// Null and NaN both count as missing. The observed type is fixed by the first value that remains,
// so a property holding mixed types keeps the type met first.
void add_value(PropertyStats& s, const Value& v, uint64_t max_values) {
  if (v.is_null() || is_nan(v)) return;
  ++s.non_null;
  // One value beyond the limit is kept so that more than max_values can be told from exactly
  // max_values. With a limit of 3, a fourth distinct value is stored and later ones are dropped,
  // so the count stops at 4.
  if ((max_values == 0 || s.seen.size() < max_values + 1) && s.seen.insert(v).second) s.distinct.push_back(v);
  if (!s.type) s.type = std::string(statistics_type_name(v));
}

// Fills only records with neither side declared; a record with one side given keeps it as it
// stands. Cached triples are preferred. Without them edges are sampled, and a type whose edges all
// come after the sample limit keeps empty lists.
void fill_endpoints_from_cache_or_sample(const DirGraph& g, std::vector<ConnectionTypeOverview>& records) {
  auto needs = [](const ConnectionTypeOverview& r) { return r.source_types.empty() && r.target_types.empty(); };
  // The lookup below can read up to a million edges, so it is skipped unless some incomplete type
  // has connections.
  if (std::none_of(records.begin(), records.end(), [&](const ConnectionTypeOverview& r) { return needs(r) && r.count > 0; }))
    return;
  absl::flat_hash_map<std::string, ConnectionEndpointTypes> found;
  if (std::optional<std::vector<ConnectivityTriple>> triples = g.get_type_connectivity()) {
    found = aggregate_type_connectivity(*triples).endpoint_types;
  } else {
    // Sets of interned keys are gathered first, so names are resolved once per distinct key of a
    // connection type rather than once per edge.
    absl::flat_hash_map<InternedKey, std::pair<absl::flat_hash_set<InternedKey>, absl::flat_hash_set<InternedKey>>> keys;
    uint64_t seen = 0;
    auto it = g.graph.edge_endpoint_keys();
    while (seen < kEndpointSampleLimit) {
      std::optional<EdgeEndpointKey> e = it.next();
      if (!e) break;
      ++seen;
      auto& entry = keys[e->connection_type];
      if (auto t = g.graph.node_type_of(e->source)) entry.first.insert(*t);
      if (auto t = g.graph.node_type_of(e->target)) entry.second.insert(*t);
    }
    for (const auto& [conn, sets] : keys) {
      ConnectionEndpointTypes& out = found[g.interner.resolve(conn)];
      for (InternedKey k : sets.first) out.sources.insert(g.interner.resolve(k));
      for (InternedKey k : sets.second) out.targets.insert(g.interner.resolve(k));
    }
  }
  for (ConnectionTypeOverview& r : records) {
    if (!needs(r)) continue;
    auto it = found.find(r.connection_type);
    if (it == found.end()) continue;
    r.source_types = sorted_list(it->second.sources);
    r.target_types = sorted_list(it->second.targets);
  }
}

}  // namespace

std::string_view statistics_type_name(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return "uniqueid";
    case ValueTag::Int64: return "int";
    case ValueTag::Float64: return "float";
    case ValueTag::String: return "str";
    case ValueTag::Boolean: return "bool";
    case ValueTag::DateTime: return "datetime";
    case ValueTag::Point: return "point";
    case ValueTag::Null: return "null";
    case ValueTag::NodeRef: return "noderef";
    case ValueTag::Duration: return "duration";
    case ValueTag::Node: return "node";
    case ValueTag::Relationship: return "relationship";
    case ValueTag::Path: return "path";
    case ValueTag::List: return "list";
    case ValueTag::Map: return "map";
  }
  // Reached only for a tag that no case lists. The switch has no default, which lets a compiler
  // warn when a new enumerator is not handled.
  return "unknown";
}

std::vector<ConnectionTypeOverview> connection_type_overview(const DirGraph& g) {
  std::vector<ConnectionTypeOverview> out;
  // With any metadata present, only declared types are listed: a type that has edges but no
  // declaration is left out here, though sorted_connection_type_names includes it once it is
  // counted.
  if (!g.connection_type_metadata.empty()) {
    const EdgeTypeCounts counts = g.get_edge_type_counts();
    out.reserve(g.connection_type_metadata.size());
    for (const auto& [name, info] : g.connection_type_metadata) {
      ConnectionTypeOverview r;
      r.connection_type = name;
      r.source_types = sorted_list(info.source_types);
      r.target_types = sorted_list(info.target_types);
      for (const auto& [p, t] : info.property_types) r.property_names.push_back(p);
      std::sort(r.property_names.begin(), r.property_names.end());
      auto c = counts.find(name);
      r.count = c == counts.end() ? 0 : c->second;
      out.push_back(std::move(r));
    }
    std::sort(out.begin(), out.end(), [](const ConnectionTypeOverview& a, const ConnectionTypeOverview& b) {
      return a.connection_type < b.connection_type;
    });
    fill_endpoints_from_cache_or_sample(g, out);
    return out;
  }

  struct Entry {
    uint64_t count = 0;
    absl::flat_hash_set<std::string> sources, targets, properties;
  };
  // With no declarations to go by, one pass over the edges builds everything. Grouping is by
  // resolved name, so keys that resolve to the same name share one record.
  absl::flat_hash_map<std::string, Entry> entries;
  auto scope = g.graph.read_scope();
  for (const EdgeRef& e : g.graph.edge_references()) {
    const InternedKey type = e.weight ? e.weight->connection_type : 0;
    Entry& entry = entries[g.interner.resolve(type)];
    ++entry.count;
    // An edge whose endpoint has no node data still counts; only that endpoint's type is missing
    // from the lists.
    if (const NodeData* s = g.node_weight(e.source)) entry.sources.insert(g.interner.resolve(s->node_type));
    if (const NodeData* t = g.node_weight(e.target)) entry.targets.insert(g.interner.resolve(t->node_type));
    g.graph.for_each_edge_property(
        e.index, [&](InternedKey k, const Value&) { entry.properties.insert(g.interner.resolve(k)); });
  }
  out.reserve(entries.size());
  for (auto& [name, entry] : entries)
    out.push_back(ConnectionTypeOverview{name, sorted_list(entry.sources), sorted_list(entry.targets),
                                         sorted_list(entry.properties), entry.count});
  std::sort(out.begin(), out.end(), [](const ConnectionTypeOverview& a, const ConnectionTypeOverview& b) {
    return a.connection_type < b.connection_type;
  });
  return out;
}

Expected<std::vector<PropertyOverview>, std::string> property_overview(const DirGraph& g, std::string_view node_type,
                                                                       uint64_t max_values, bool sample,
                                                                       uint64_t sample_size) {
  std::optional<IdList> nodes = g.type_indices.get(node_type);
  if (!nodes) return unexpected(not_found(node_type));
  const uint64_t n = nodes->size();
  std::vector<uint32_t> chosen;
  if (sample && sample_size < n) {
    // Integer division keeps the last position inside the list: 10 nodes and a sample of 3 give
    // step 3 and positions 0, 3 and 6.
    const uint64_t step = n / sample_size;
    chosen.reserve(sample_size);
    for (uint64_t i = 0; i < sample_size; ++i) chosen.push_back((*nodes)[i * step]);
  } else {
    chosen.assign(nodes->begin(), nodes->end());
  }

  // Entries by interned name: a property named "id" or "title" shares the
  // entry of the node's id or title.
  const InternedKey id_key = intern_key("id"), title_key = intern_key("title");
  absl::flat_hash_map<InternedKey, PropertyStats> stats;
  // Indexing creates the entry, so title and id are reported even when no node supplies a value.
  stats[title_key];
  stats[id_key];
  if (sample) {
    // Properties of the type's stored layout get an entry too, so one that no sampled node carries
    // is still listed, with zero counts.
    auto layout = g.type_schemas.find(std::string(node_type));
    if (layout != g.type_schemas.end())
      for (InternedKey k : layout->second->keys()) stats[k];
  }
  auto scope = g.graph.read_scope();
  for (uint32_t idx : chosen) {
    const NodeData* node = g.node_weight(idx);
    if (!node) continue;
    add_value(stats[id_key], node->id_view().get(), max_values);
    add_value(stats[title_key], node->title_view().get(), max_values);
    if (const auto* col = node->properties.as_columnar()) {
      for (const auto& [k, v] : col->cell->store->row_properties(col->row)) add_value(stats[k], v, max_values);
    } else {
      node->properties.for_each_pair([&](InternedKey k, const Value& v) { add_value(stats[k], v, max_values); });
    }
  }
  // In the 10-node example each node read stands for 10 / 3 nodes, so 3 non-null values are
  // reported as 10.
  const double scale = chosen.size() < n && !chosen.empty() ? static_cast<double>(n) / chosen.size() : 1.0;

  std::vector<std::pair<std::string, PropertyStats*>> names;
  names.reserve(stats.size());
  // Pointers into a flat_hash_map survive only until it rehashes. Both keys already exist, so
  // these lookups insert nothing, and nothing may be added to stats while names is in use.
  PropertyStats* title_stats = &stats[title_key];
  PropertyStats* id_stats = &stats[id_key];
  for (auto& [key, st] : stats)
    if (key != title_key && key != id_key) names.emplace_back(g.interner.resolve(key), &st);
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  names.insert(names.begin(), {{"title", title_stats}, {"id", id_stats}});

  const TypeNameMap* declared = g.get_node_type_metadata(node_type);
  std::vector<PropertyOverview> out;
  out.reserve(names.size());
  for (auto& [name, stats_of] : names) {
    PropertyStats& s = *stats_of;
    PropertyOverview r;
    r.name = name;
    if (declared) {
      if (auto it = declared->find(name); it != declared->end()) r.type = it->second;
    }
    // A non-empty declared type wins over the observed one; a property with neither is reported as
    // unknown.
    if (r.type.empty()) r.type = s.type.value_or("unknown");
    // Taken before the move below empties distinct.
    const uint64_t u = s.distinct.size();
    // With a limit of 3, three distinct values are listed in order, while four give only the first
    // one met as a sample. A limit of 0 never lists, and a property with no values gets neither.
    if (u >= 1 && u <= max_values) {
      std::sort(s.distinct.begin(), s.distinct.end(), [](const Value& a, const Value& b) { return Value::cmp(a, b) < 0; });
      r.values = std::move(s.distinct);
    } else if (u > max_values) {
      r.sample = s.distinct.front();
    }
    // Only non_null is extrapolated; unique stays the number seen in the nodes read.
    r.non_null = round_scaled(s.non_null, scale);
    r.unique = u;
    out.push_back(std::move(r));
  }
  return out;
}

Expected<NeighborLists, std::string> neighbors_overview(const DirGraph& g, std::string_view node_type) {
  std::optional<IdList> nodes = g.type_indices.get(node_type);
  if (!nodes) return unexpected(not_found(node_type));
  absl::flat_hash_map<std::pair<InternedKey, InternedKey>, uint64_t> out_counts, in_counts;
  auto scope = g.graph.read_scope();
  for (uint32_t n : *nodes) {
    // An edge between two nodes of this type is met twice, once from each end, and so appears in
    // both lists; a self-loop does too.
    for (const EdgeRef& e : g.graph.edges_directed(n, Direction::Outgoing)) {
      std::optional<InternedKey> peer = g.graph.node_type_of(e.target);
      // An edge whose peer has no known type is left out of the counts, whereas one without weight
      // data is counted under key 0.
      if (!peer) continue;
      ++out_counts[{e.weight ? e.weight->connection_type : 0, *peer}];
    }
    for (const EdgeRef& e : g.graph.edges_directed(n, Direction::Incoming)) {
      std::optional<InternedKey> peer = g.graph.node_type_of(e.source);
      if (!peer) continue;
      ++in_counts[{e.weight ? e.weight->connection_type : 0, *peer}];
    }
  }
  auto to_list = [&](const auto& counts) {
    std::vector<NeighborOverview> list;
    list.reserve(counts.size());
    for (const auto& [key, c] : counts)
      list.push_back(NeighborOverview{g.interner.resolve(key.first), g.interner.resolve(key.second), c});
    std::sort(list.begin(), list.end(), [](const NeighborOverview& a, const NeighborOverview& b) {
      return std::tie(a.connection_type, a.peer_type) < std::tie(b.connection_type, b.peer_type);
    });
    return list;
  };
  return NeighborLists{to_list(out_counts), to_list(in_counts)};
}

std::vector<IndexOverview> index_overview(const DirGraph& g) {
  std::vector<IndexOverview> out;
  for (const auto& [type, property] : collect_property_index_keys(g.property_indices))
    out.push_back(IndexOverview{type + "." + property, {type}, {property}, "NODE", "ONLINE", IndexKind::Property});
  for (const auto& [type, properties] : collect_composite_index_keys(g.composite_indices)) {
    std::string joined;
    for (size_t i = 0; i < properties.size(); ++i) joined += (i ? "," : "") + properties[i];
    out.push_back(IndexOverview{type + ".(" + joined + ")", {type}, properties, "NODE", "ONLINE", IndexKind::Composite});
  }
  for (const auto& [type, property] : collect_range_index_keys(g.range_indices))
    out.push_back(IndexOverview{type + "." + property, {type}, {property}, "NODE", "ONLINE", IndexKind::Range});
  std::sort(out.begin(), out.end(), [](const IndexOverview& a, const IndexOverview& b) {
    return std::tie(a.name, a.kind) < std::tie(b.name, b.kind);
  });
  // An index built twice is listed once.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const IndexOverview& a, const IndexOverview& b) { return a.name == b.name && a.kind == b.kind; }),
            out.end());
  return out;
}

// Sorts only, and relies on node_type_names_set to give each name once.
std::vector<std::string> sorted_node_type_names(const DirGraph& g) {
  std::vector<std::string> names = g.node_type_names_set();
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sorted_connection_type_names(const DirGraph& g) {
  absl::flat_hash_set<std::string> seen;
  for (const auto& [name, info] : g.connection_type_metadata) seen.insert(name);
  for (const auto& [name, count] : g.get_edge_type_counts()) seen.insert(name);
  return sorted_list(seen);
}

}  // namespace ombrix
