// The `type` element of one node type: size and aliases, properties with
// their types, index support and value samples, connections in each
// direction, timeseries, spatial and embedding set-up, supporting types
// and two sample nodes.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "graph/dir_graph.h"
#include "graph/embedding_store.h"
#include "graph/introspection/describe_text.h"

namespace ombrix::describe {

namespace {

// Types above this many nodes list their declared property names only.
constexpr uint64_t kStatisticsNodeLimit = 1'000'000;
// Types above this many nodes get connection counts scaled from a sample.
constexpr uint64_t kExactConnectionLimit = 50'000;
// type_connection_summary reads this many list entries by index without a bounds check, so the
// value must stay at or below kExactConnectionLimit. A type that gets there has at least 50,001
// nodes, which covers the 10,000 reads.
constexpr uint64_t kConnectionSampleNodes = 10'000;
// Applies to each direction separately, so a type shows at most 20 outgoing and 20 incoming lines.
// The rest are only counted, in the <more> element.
constexpr size_t kConnectionLines = 20;

// Writes one of two forms. Above kStatisticsNodeLimit it reads only the declared metadata, so the
// cost does not grow with the node count. Otherwise property_overview supplies types, unique
// counts and values. When there is nothing to list, no element is written at all.
void write_properties(std::string& out, const DirGraph& g, std::string_view type, std::string_view indent,
                      uint64_t count, std::optional<uint64_t> truncate) {
  // The comparison is strict: a type of exactly 1,000,000 nodes still gets statistics, and one of
  // 1,000,001 gets names only.
  if (count > kStatisticsNodeLimit) {
    const TypeNameMap* declared = g.get_node_type_metadata(type);
    if (!declared) return;
    std::vector<std::string> names;
    for (const auto& [p, t] : *declared)
      if (p != "id" && p != "nid" && p != "type" && p != "title" && p != "label" && p != "description")
        names.push_back(p);
    if (names.empty()) return;
    // Sorting makes the output independent of the map's iteration order and decides which names
    // survive the cut below.
    std::sort(names.begin(), names.end());
    std::string joined;
    // The list stops at 30 names while the count attribute keeps the full number. With 45 names
    // the element says count="45", lists the first 30 alphabetically and ends in ", ...".
    for (size_t i = 0; i < names.size() && i < 30; ++i) joined += (i ? ", " : "") + names[i];
    out += std::string(indent) + "  <properties count=\"" + std::to_string(names.size()) + "\" hint=\"" +
           xml_escape(joined) + (names.size() > 30 ? ", ..." : "") + "\"/>\n";
    return;
  }
  auto stats = property_overview(g, type, 15, true, 200);
  // A failed overview drops the properties section and leaves the rest of the type element intact,
  // since this writer has no way to report an error.
  if (!stats) return;
  // These pointers refer to elements of *stats, so stats must stay alive and unmodified until the
  // loop below has finished.
  std::vector<const PropertyOverview*> kept;
  for (const PropertyOverview& p : *stats)
    if (p.name != "id" && p.name != "title" && p.name != "type" && p.non_null > 0) kept.push_back(&p);
  if (kept.empty()) return;
  out += std::string(indent) + "  <properties>\n";
  for (const PropertyOverview* p : kept) {
    std::string attrs = "name=\"" + xml_escape(p->name) + "\" type=\"" + xml_escape(p->type) + "\" unique=\"" +
                        std::to_string(p->unique) + "\"";
    // Both spellings of the string type are accepted, because only string properties are
    // advertised with prefix lookup. Any other indexed type shows "eq" alone.
    if (g.has_any_property_index(type, p->name))
      attrs += std::string(" indexed=\"") + (p->type == "String" || p->type == "string" ? "eq,prefix" : "eq") + "\"";
    // A value list takes precedence over a single sample. A property that has neither is written
    // with its name, type and unique count only.
    if (p->values) {
      std::string vals;
      // Each value is shortened on its own before joining, so a long value cannot push out the
      // ones after it. Escaping follows once, on the joined text.
      for (size_t i = 0; i < p->values->size(); ++i) vals += (i ? "|" : "") + sample_value_text((*p->values)[i], truncate);
      attrs += " vals=\"" + xml_escape(vals) + "\"";
    } else if (p->sample) {
      attrs += " sample=\"" + xml_escape(sample_value_text(*p->sample, truncate)) + "\"";
    }
    out += std::string(indent) + "    <prop " + attrs + "/>\n";
  }
  out += std::string(indent) + "  </properties>\n";
}

// The cached triples as the lists of one type, largest count first (stable).
NeighborLists lists_from_triples(const std::vector<ConnectivityTriple>& triples, std::string_view type) {
  // One pass over the triples fills both lists. A triple whose source and target are both this
  // type lands in each of them, so a self-connection is reported as outgoing and as incoming.
  NeighborLists l;
  for (const ConnectivityTriple& t : triples) {
    if (t.src == type) l.outgoing.push_back(NeighborOverview{t.conn, t.tgt, t.count});
    if (t.tgt == type) l.incoming.push_back(NeighborOverview{t.conn, t.src, t.count});
  }
  auto by_count = [](const NeighborOverview& a, const NeighborOverview& b) { return a.count > b.count; };
  std::stable_sort(l.outgoing.begin(), l.outgoing.end(), by_count);
  std::stable_sort(l.incoming.begin(), l.incoming.end(), by_count);
  return l;
}

// Takes the lists from the first source available: the caller's precomputed table, then the
// graph's cached triples, then type_connection_summary. The line limit keeps the front of each
// list, so a source must deliver its lists with the largest counts first.
void write_connections(std::string& out, const DirGraph& g, std::string_view type, std::string_view indent,
                       const ConnectionLists* precomputed) {
  NeighborLists lists;
  if (precomputed) {
    auto it = precomputed->find(map_key(type));
    // A type missing from the precomputed table counts as having no connections. There is no
    // fallback to the other two sources.
    if (it == precomputed->end()) return;
    // This has to be a copy, because the table belongs to the caller and is const here.
    lists = it->second;
  } else if (std::optional<std::vector<ConnectivityTriple>> triples = g.get_type_connectivity()) {
    lists = lists_from_triples(*triples, type);
  } else {
    auto summary = type_connection_summary(g, type);
    if (!summary) return;
    lists = std::move(*summary);
  }
  if (lists.outgoing.empty() && lists.incoming.empty()) return;
  out += std::string(indent) + "  <connections>\n";
  for (size_t i = 0; i < lists.outgoing.size() && i < kConnectionLines; ++i) {
    const NeighborOverview& n = lists.outgoing[i];
    out += std::string(indent) + "    <out type=\"" + xml_escape(n.connection_type) + "\" target=\"" +
           xml_escape(n.peer_type) + "\" count=\"" + std::to_string(n.count) + "\"/>\n";
  }
  for (size_t i = 0; i < lists.incoming.size() && i < kConnectionLines; ++i) {
    const NeighborOverview& n = lists.incoming[i];
    out += std::string(indent) + "    <in type=\"" + xml_escape(n.connection_type) + "\" source=\"" +
           xml_escape(n.peer_type) + "\" count=\"" + std::to_string(n.count) + "\"/>\n";
  }
  if (lists.outgoing.size() > kConnectionLines || lists.incoming.size() > kConnectionLines) {
    // The test before the subtraction matters because size_t is unsigned. With 25 outgoing and 12
    // incoming entries this gives 5 and 0, where a plain 12 - 20 would wrap to a huge number.
    auto beyond = [](size_t n) { return n > kConnectionLines ? n - kConnectionLines : 0; };
    out += std::string(indent) + "    <more out=\"" + std::to_string(beyond(lists.outgoing.size())) + "\" in=\"" +
           std::to_string(beyond(lists.incoming.size())) + "\"/>\n";
  }
  out += std::string(indent) + "  </connections>\n";
}

// The capability flags decide which configurations are looked up, and a set flag without a
// matching configuration or store simply writes nothing. Each part is independent of the others.
void write_extensions(std::string& out, const DirGraph& g, std::string_view type, std::string_view indent,
                      const TypeCapabilities& caps) {
  if (caps.timeseries) {
    if (auto it = g.timeseries_configs.find(map_key(type)); it != g.timeseries_configs.end()) {
      const TimeseriesConfig& ts = it->second;
      std::string attrs = "resolution=\"" + xml_escape(ts.resolution) + "\"";
      if (!ts.channels.empty()) {
        std::string ch;
        for (size_t i = 0; i < ts.channels.size(); ++i) ch += (i ? "," : "") + xml_escape(ts.channels[i]);
        attrs += " channels=\"" + ch + "\"";
      }
      if (!ts.units.empty()) {
        // Copied into a vector so that the units can be sorted by channel name, which keeps the
        // attribute the same from run to run.
        std::vector<std::pair<std::string, std::string>> units(ts.units.begin(), ts.units.end());
        std::sort(units.begin(), units.end());
        std::string u;
        for (size_t i = 0; i < units.size(); ++i)
          u += (i ? "," : "") + xml_escape(units[i].first) + "=" + xml_escape(units[i].second);
        attrs += " units=\"" + u + "\"";
      }
      out += std::string(indent) + "  <timeseries " + attrs + "/>\n";
    }
  }
  if (caps.location || caps.geometry) {
    if (const SpatialConfig* s = g.get_spatial_config(type)) {
      std::string attrs;
      if (s->location) attrs = "location=\"" + xml_escape(s->location->first) + "," + xml_escape(s->location->second) + "\"";
      if (s->geometry) {
        // The separating space is needed only when a location was written first. A type with
        // geometry alone starts directly with that attribute.
        if (!attrs.empty()) attrs += ' ';
        attrs += "geometry=\"" + xml_escape(*s->geometry) + "\"";
      }
      if (!attrs.empty()) out += std::string(indent) + "  <spatial " + attrs + "/>\n";
    }
  }
  if (caps.embeddings) {
    // Holds pointers to stores inside g.embeddings, which must not change while this vector is in
    // use.
    std::vector<std::pair<std::string, const EmbeddingStore*>> stores;
    // Every store is visited because the key also holds the text column, so the node type alone
    // cannot be looked up.
    for (const auto& [key, store] : g.embeddings)
      if (key.node_type == type) stores.emplace_back(std::string(embedding_text_column(key.text_column)), &store);
    std::sort(stores.begin(), stores.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [col, store] : stores)
      out += std::string(indent) + "  <embeddings text_col=\"" + xml_escape(col) + "\" dim=\"" +
             std::to_string(store->dimension()) + "\" count=\"" + std::to_string(store->row_count()) + "\"/>\n";
  }
}

// Finds the children by scanning all of parent_types, then joins one inventory entry per child,
// largest first.
void write_supporting(std::string& out, const DirGraph& g, std::string_view type, std::string_view indent) {
  std::vector<std::string> children;
  for (const auto& [child, parent] : g.parent_types)
    if (parent == type) children.push_back(child);
  if (children.empty()) return;
  std::vector<std::pair<uint64_t, std::string>> entries;
  for (const std::string& c : children) {
    std::optional<IdList> list = g.type_indices.get(c);
    const uint64_t n = list ? list->size() : 0;
    // A child missing from the type index has no capabilities.
    const TypeCapabilities caps = g.type_indices.contains(c) ? capabilities_of(g, c) : TypeCapabilities{};
    // The node count is kept beside the finished text so that the sort can use the number. Equal
    // counts fall back to the text, which gives a fixed order.
    entries.emplace_back(n, type_inventory_entry(c, n, declared_property_count(g, c), caps));
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) joined += (i ? ", " : "") + entries[i].second;
  out += std::string(indent) + "  <supporting>" + joined + "</supporting>\n";
}

// Uses the first two entries of the type's index list, not a random choice. An entry without node
// data is skipped and not replaced, so one sample or none may remain.
void write_samples(std::string& out, const DirGraph& g, const std::optional<IdList>& list, std::string_view indent,
                   std::optional<uint64_t> truncate) {
  if (!list || list->empty()) return;
  std::vector<const NodeData*> nodes;
  for (size_t i = 0; i < list->size() && i < 2; ++i)
    if (const NodeData* n = g.node_weight((*list)[i])) nodes.push_back(n);
  if (nodes.empty()) return;
  out += std::string(indent) + "  <samples>\n";
  for (const NodeData* n : nodes) {
    std::string attrs = "id=\"" + xml_escape(sample_value_text(n->id_view().get(), truncate)) + "\" title=\"" +
                        xml_escape(sample_value_text(n->title_view().get(), truncate)) + "\"";
    std::vector<std::pair<std::string, Value>> props;
    // Null and NaN values are removed before the limit of four is applied, so they do not use up
    // places that real values could fill.
    for (auto& [name, v] : n->properties_map(g.interner))
      if (!is_null_or_nan(v)) props.emplace_back(name, std::move(v));
    // Sorting by name fixes which four properties are shown: with e, d, c, b and a, the element
    // carries a to d.
    std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t i = 0; i < props.size() && i < 4; ++i)
      attrs += " " + xml_escape(props[i].first) + "=\"" + xml_escape(sample_value_text(props[i].second, truncate)) + "\"";
    out += std::string(indent) + "    <node " + attrs + "/>\n";
  }
  out += std::string(indent) + "  </samples>\n";
}

}  // namespace

// Appends one complete <type> element to out, without clearing it. Aliases and temporal fields
// become attributes of the opening tag, so they must be gathered before that tag is written; the
// sections then follow in a fixed order.
void describe_types_detail(std::string& out, const DirGraph& g, std::string_view type, const TypeCapabilities& caps,
                           std::string_view indent, const ConnectionLists* precomputed,
                           std::optional<uint64_t> sample_truncate) {
  // Held until the closing tag is written, so all sections read under it. type_connection_summary
  // may open another scope inside this one, so read scopes have to remain nestable.
  auto scope = g.graph.read_scope();
  const std::optional<IdList> list = g.type_indices.get(type);
  // A type missing from the index still gets an element, with count 0 and no samples.
  const uint64_t count = list ? list->size() : 0;
  std::string attrs;
  if (auto it = g.id_field_aliases.find(map_key(type)); it != g.id_field_aliases.end())
    attrs += " id_alias=\"" + xml_escape(it->second) + "\"";
  if (auto it = g.title_field_aliases.find(map_key(type)); it != g.title_field_aliases.end())
    attrs += " title_alias=\"" + xml_escape(it->second) + "\"";
  if (auto it = g.temporal_node_configs.find(map_key(type)); it != g.temporal_node_configs.end())
    attrs += " temporal_from=\"" + xml_escape(it->second.valid_from) + "\" temporal_to=\"" +
             xml_escape(it->second.valid_to) + "\"";
  out += std::string(indent) + "<type name=\"" + xml_escape(type) + "\" count=\"" + std::to_string(count) + "\"" +
         attrs + ">\n";
  write_properties(out, g, type, indent, count, sample_truncate);
  write_connections(out, g, type, indent, precomputed);
  write_extensions(out, g, type, indent, caps);
  write_supporting(out, g, type, indent);
  write_samples(out, g, list, indent, sample_truncate);
  out += std::string(indent) + "</type>\n";
}

// Returns exact counts from neighbors_overview up to kExactConnectionLimit nodes, and above that
// an estimate from the front of the type's list. The type search calls it as well when no cached
// triples exist.
Expected<NeighborLists, std::string> type_connection_summary(const DirGraph& g, std::string_view type) {
  std::optional<IdList> list = g.type_indices.get(type);
  if (!list || list->size() <= kExactConnectionLimit) return neighbors_overview(g, type);
  const uint64_t n = list->size();
  // Keyed by connection type and peer type together, so one connection type leading to two peer
  // types gives two entries.
  absl::flat_hash_map<std::pair<InternedKey, InternedKey>, uint64_t> out_raw, in_raw;
  auto scope = g.graph.read_scope();
  for (uint64_t i = 0; i < kConnectionSampleNodes; ++i) {
    const uint32_t node = (*list)[i];
    // An edge without weight data is counted under key 0 and not dropped, while an edge whose peer
    // has no known type is left out.
    for (const EdgeRef& e : g.graph.edges_directed(node, Direction::Outgoing))
      if (auto peer = g.graph.node_type_of(e.target)) ++out_raw[{e.weight ? e.weight->connection_type : 0, *peer}];
    for (const EdgeRef& e : g.graph.edges_directed(node, Direction::Incoming))
      if (auto peer = g.graph.node_type_of(e.source)) ++in_raw[{e.weight ? e.weight->connection_type : 0, *peer}];
  }
  // For 200,000 nodes the scale is 20, so an edge group seen 7 times in the sample is reported as
  // 140. The scale is above 5 whenever this code runs, so a group that was seen cannot round down
  // to zero.
  const double scale = static_cast<double>(n) / static_cast<double>(kConnectionSampleNodes);
  auto to_list = [&](const auto& raw) {
    std::vector<NeighborOverview> l;
    for (const auto& [key, c] : raw)
      l.push_back(NeighborOverview{g.interner.resolve(key.first), g.interner.resolve(key.second),
                                   static_cast<uint64_t>(std::llround(static_cast<double>(c) * scale))});
    std::sort(l.begin(), l.end(), [](const NeighborOverview& a, const NeighborOverview& b) {
      return a.count != b.count ? a.count > b.count : a.connection_type < b.connection_type;
    });
    return l;
  };
  return NeighborLists{to_list(out_raw), to_list(in_raw)};
}

}  // namespace ombrix::describe
