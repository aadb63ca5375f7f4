// The default overviews of describe: the full inventory (fewer than 16 core
// types), the compact inventory (all core types, or the 50 largest above
// 200), and the sections they share: conventions, extension hints, the
// connection summary and the exploration hints. The huge-graph overview
// (5001 core types and more) reads no node and no connection.
#include <algorithm>
#include <cmath>
#include <map>
#include <span>
#include <tuple>

#include <tbb/parallel_for.h>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_map.h"
#include "common/text.h"
#include "graph/dir_graph.h"
#include "graph/introspection/describe_text.h"

namespace ombrix::describe {

namespace {

struct TypeCount {
  std::string name;
  uint64_t count = 0;
};

// A count whose name stays owned elsewhere for the whole call (the graph's
// type index), so thousands of types sort without copying their names.
struct TypeCountView {
  std::string_view name;
  uint64_t count = 0;
};

// Sorted by count, largest first, then by name; with `keep` only the first
// `keep` places are put in order (the rest follow in no defined order).
template <class T>
void sort_by_count(std::vector<T>& v, size_t keep = SIZE_MAX) {
  // The name breaks ties between equal counts, so the order does not depend on the order in which
  // the types were collected.
  auto before = [](const T& a, const T& b) { return a.count != b.count ? a.count > b.count : a.name < b.name; };
  // The default `keep` exceeds any real size and gives a full sort. A `keep` equal to the size or
  // above it does the same, which keeps the middle iterator inside the vector.
  if (keep < v.size())
    std::partial_sort(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(keep), v.end(), before);
  else
    std::sort(v.begin(), v.end(), before);
}

// Counts come from the lengths of the type index's lists, without reading nodes. Supporting types
// are left out, and the names are copied.
std::vector<TypeCount> core_type_counts(const DirGraph& g) {
  std::vector<TypeCount> out;
  for (const TypeIndices::Entry& e : g.type_indices.entries())
    if (!is_supporting(g, e.name)) out.push_back(TypeCount{std::string(e.name), e.list.size()});
  return out;
}

// kGraphOpen leaves the tag open, so the attributes and the closing bracket are added here. The
// matching end tag comes from close_graph.
std::string graph_line(const DirGraph& g) {
  return std::string(kGraphOpen) + " nodes=\"" + std::to_string(g.graph.node_count()) + "\" edges=\"" +
         std::to_string(g.graph.edge_count()) + "\">\n";
}

// Looks at the declared property types instead of the nodes, so the cost follows the size of the
// metadata. The comparison ignores ASCII case.
bool any_point_property(const DirGraph& g) {
  for (const auto& [type, props] : g.node_type_metadata)
    for (const auto& [p, t] : props)
      if (ascii_iequals(t, "point")) return true;
  return false;
}

// Unique ids count as text, so they are paired with string properties in the join search and not
// with integer ones. Their sampled values are digit strings, so id 7 matches the string "7".
bool is_text_type_name(std::string_view t) {
  return ascii_iequals(t, "str") || ascii_iequals(t, "string") ||
         ascii_iequals(t, "uniqueid");
}

bool is_numeric_type_name(std::string_view t) {
  return ascii_iequals(t, "int") || ascii_iequals(t, "int64") ||
         ascii_iequals(t, "float") || ascii_iequals(t, "float64");
}

using ValueSample = absl::flat_hash_set<std::string>;
// Node-based, so that a sample stays put while the next one is added.
using SampleMap = absl::node_hash_map<std::pair<std::string, std::string>, std::optional<ValueSample>>;

// Also the upper bound of the unique and overlap numbers in the join hints, which count sampled
// texts and not all the values in the graph.
constexpr size_t kSampleLimit = 100;
// Types with fewer nodes are read on the calling thread.
constexpr size_t kSampleChunk = 16384;

// The first kSampleLimit distinct texts of the property over `nodes`, in the
// order they first appear.
std::vector<std::string> distinct_texts(const DirGraph& g, std::span<const uint32_t> nodes, InternedKey key) {
  std::vector<std::string> order;
  ValueSample seen;
  auto add = [&](std::string text) {
    // The set receives a copy and the vector the original. The set decides whether a text is new;
    // the vector keeps the order of first appearance, which merging the chunks depends on.
    if (seen.insert(text).second) order.push_back(std::move(text));
  };
  // Nodes of one type mostly share one compact layout: the key's slot is
  // looked up once per layout rather than once per node.
  const bool records = !g.graph.is_disk();
  const PropertySlots* layout = nullptr;
  std::optional<uint16_t> slot;
  for (uint32_t n : nodes) {
    // Tested before the node is read, so a property with many distinct values costs little more
    // than the first 100 nodes that have them.
    if (order.size() >= kSampleLimit) break;
    std::optional<ValueView> v;
    // On a disk graph `records` is false, so no node record is asked for and the value is read
    // through the backend below. A node without a record on the other layouts takes that path too.
    if (const NodeData* d = records ? g.graph.node_weight(n) : nullptr) {
      if (const PropertyStorage::CompactLayout* c = d->properties.as_compact()) {
        // Layouts are compared by address. While successive nodes share one, the slot found
        // earlier is reused; a new address triggers a new lookup, whose result may also be that
        // the key has no slot.
        if (c->layout.operator->() != layout) {
          layout = c->layout.operator->();
          slot = layout->slot_of(key);
        }
        // Either the layout lacks the key or this node's values end before the slot. Both mean the
        // node does not have the property, and the range test must come before the access below.
        if (!slot || *slot >= c->values.size()) continue;
        // Refers to the stored value without copying it, unlike the disk path, which owns the
        // value it has read.
        v.emplace(ValueView::ref(c->values[*slot]));
      } else {
        if (std::optional<ValueView> got = d->properties.get(key)) v.emplace(std::move(*got));
      }
    } else if (std::optional<Value> owned = g.graph.get_node_property(n, key)) {
      v.emplace(ValueView::owned(std::move(*owned)));
    }
    if (!v) continue;
    switch (v->get().tag()) {
      case ValueTag::Null: continue;
      case ValueTag::UniqueId: add(std::to_string((*v)->as_unique_id())); break;
      case ValueTag::Int64: add(std::to_string((*v)->as_int64())); break;
      case ValueTag::Float64:
        // NaN is dropped like null, so two types do not seem to share a value merely because both
        // contain NaN.
        if (std::isnan((*v)->as_float64())) continue;
        add(format_float_plain((*v)->as_float64()));
        break;
      case ValueTag::String:
        // Most values repeat: look before copying.
        if (!seen.contains(map_key((*v)->as_string()))) add((*v)->as_string());
        break;
      default: add((*v)->debug_text());
    }
  }
  return order;
}

// The distinct texts of a property over the type's nodes, at most 100; an
// empty sample is stored as none. A property with few distinct values is read
// on every node of its type, so large types are read in chunks on several
// threads: each chunk keeps its own first distinct texts in order, and taking
// them chunk by chunk gives the same first 100 as one pass in node order (a
// text among the first 100 overall has fewer than 100 distinct texts before
// it inside its own chunk too).
const std::optional<ValueSample>& sample_property_values(SampleMap& samples, const DirGraph& g,
                                                         const std::string& type, const std::string& prop) {
  // The entry is created before any node is read and serves as the memo. A property that yields no
  // text stays there as none and is not read again for a later pair of types.
  auto [it, inserted] = samples.try_emplace(std::make_pair(type, prop));
  if (!inserted) return it->second;
  ValueSample texts;
  if (std::optional<IdList> list = g.type_indices.get(type)) {
    const InternedKey key = intern_key(prop);
    const std::span<const uint32_t> nodes = list->ids;
    // Rounds up: 16384 nodes give one chunk, 16385 give two. No nodes give zero, which is why the
    // vector below has at least one part for the single-threaded branch to fill.
    const size_t chunks = (nodes.size() + kSampleChunk - 1) / kSampleChunk;
    std::vector<std::vector<std::string>> parts(std::max<size_t>(chunks, 1));
    if (chunks <= 1) {
      parts[0] = distinct_texts(g, nodes, key);
    } else {
      tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
        // The last chunk takes what is left: 40000 nodes split into 16384, 16384 and 7232. Each
        // task writes only its own element of `parts`, so the tasks need no lock.
        parts[c] = distinct_texts(g, nodes.subspan(c * kSampleChunk, std::min(kSampleChunk, nodes.size() - c * kSampleChunk)), key);
      });
    }
    for (std::vector<std::string>& part : parts)
      for (std::string& text : part) {
        // Leaves only the inner loop. The parts that follow are still visited, but nothing more is
        // inserted once 100 texts are held.
        if (texts.size() >= kSampleLimit) break;
        texts.insert(std::move(text));
      }
  }
  if (!texts.empty()) it->second = std::move(texts);
  return it->second;
}

// A property with the same name on two types whose samples share values. The unique counts are
// sample sizes, so they too stop at 100.
struct JoinCandidate {
  std::string left, prop;
  uint64_t left_unique = 0;
  std::string right;
  uint64_t right_unique = 0;
  uint64_t overlap = 0;
};

// No line break follows the end tag, so a description does not end in an empty line.
void close_graph(std::string& out) { out += "</graph>"; }

}  // namespace

void conventions_section(std::string& out, const CapabilityMap& caps) {
  // One type with a capability is enough to name it for the whole graph. The words follow the
  // fixed order below and not the order of the map.
  bool loc = false, geo = false, ts = false, vec = false;
  for (const auto& [name, c] : caps) {
    loc |= c.location;
    geo |= c.geometry;
    ts |= c.timeseries;
    vec |= c.embeddings;
  }
  std::vector<std::string> words;
  if (loc) words.push_back("location");
  if (geo) words.push_back("geometry");
  if (ts) words.push_back("timeseries");
  if (vec) words.push_back("embeddings");
  if (words.empty()) {
    out += "  <conventions>All nodes have .id and .title</conventions>\n";
    return;
  }
  std::string joined;
  for (size_t i = 0; i < words.size(); ++i) joined += (i ? ", " : "") + words[i];
  out += "  <conventions>All nodes have .id and .title. Some have: " + joined + "</conventions>\n";
}

// The time series, spatial and semantic hints depend on what the graph is configured with or
// contains, and the connections hint on there being at least one connection. The other hints are
// written for any graph.
void extensions_section(std::string& out, const DirGraph& g) {
  out += "  <extensions>\n";
  if (!g.timeseries_configs.empty())
    out += "    <timeseries hint=\"ts_avg(n.ch, start?, end?), ts_sum, ts_min, ts_max, ts_count, ts_first, ts_last, "
           "ts_delta, ts_at, ts_series \xE2\x80\x94 date args: 'YYYY', 'YYYY-M', 'YYYY-M-D' or DateTime properties. "
           "NaN skipped.\"/>\n";
  // A declared point property is enough for the spatial hint, even without a spatial
  // configuration. The metadata scan runs only when there is no configuration.
  if (!g.spatial_configs.empty() || any_point_property(g))
    out += "    <spatial hint=\"distance(a,b)\xE2\x86\x92m, contains(a,b), intersects(a,b), centroid(n), "
           "area(n)\xE2\x86\x92m\xC2\xB2, perimeter(n)\xE2\x86\x92m\"/>\n";
  if (!g.embeddings.empty())
    out += "    <semantic hint=\"text_score(n, 'col', 'query', metric) \xE2\x80\x94 similarity (metric: "
           "'cosine'|'poincare'|'dot_product'|'euclidean'); embedding_norm(n, 'col') \xE2\x80\x94 L2 norm (hierarchy "
           "depth in Poincar\xC3\xA9 space)\"/>\n";
  out += "    <algorithms hint=\"CALL proc() YIELD node, col \xE2\x80\x94 score (pagerank/betweenness/degree/closeness), "
         "community (louvain/label_propagation), component (connected_components), cluster (cluster)\"/>\n";
  out += "    <rules hint=\"CALL proc(...) YIELD ... \xE2\x80\x94 structural validators. Unary: orphan_node, self_loop, "
         "missing_required_edge, missing_inbound_edge, duplicate_title, null_property. Pair: cycle_2step, "
         "inverse_violation, parallel_edges. Schema: type_domain_violation, type_range_violation. Cardinality: "
         "cardinality_violation. Triple: transitivity_violation. Compose with WHERE/RETURN/aggregation as normal "
         "Cypher rows.\"/>\n";
  out += "    <cypher hint=\"Full Cypher with extensions: ||, =~, coalesce(), CALL cluster/pagerank/louvain/..., "
         "distance(), contains(). graph_overview(cypher=True) for reference, graph_overview(cypher=['topic']) for "
         "detailed docs.\"/>\n";
  out += "    <fluent_api hint=\"Method-chaining API: select/where/traverse/collect. graph_overview(fluent=True) for "
         "reference, graph_overview(fluent=['topic']) for detailed docs.\"/>\n";
  if (g.graph.edge_count() > 0)
    out += "    <connections hint=\"graph_overview(connections=True) for all connection types, "
           "graph_overview(connections=['TYPE']) for deep-dive with properties and samples.\"/>\n";
  out += "    <temporal hint=\"valid_at(entity, date, 'from', 'to'), valid_during(entity, start, end, 'from', 'to') "
         "\xE2\x80\x94 temporal filtering on nodes/edges. NULL = open-ended.\"/>\n";
  out += "    <bug_report hint=\"bug_report(query, result, expected, description) \xE2\x80\x94 file a Cypher bug report "
         "to reported_bugs.md.\"/>\n";
  out += "    <indexing hint=\"Properties annotated indexed='eq' are O(log N) via MATCH (n:T {prop: value}); "
         "indexed='eq,prefix' also accelerate WHERE n.prop STARTS WITH 'x'. Prefer anchored queries over unanchored "
         "scans; the default Cypher deadline is 3 minutes (override per-call with timeout_ms or globally with "
         "set_default_timeout).\"/>\n";
  out += "  </extensions>\n";
}

void describe_connections_summary(std::string& out, const DirGraph& g,
                                  const std::vector<ConnectionTypeOverview>& records) {
  const bool has_parents = !g.parent_types.empty();
  // Hides a type that merely ties supporting types to their parent. If Wheel and Door both have
  // the parent Car, a type from these two to Car is hidden; it is shown again as soon as one
  // source is not a child of Car.
  auto hidden = [&](const ConnectionTypeOverview& r) {
    if (!has_parents || r.target_types.size() != 1) return false;
    const std::string& t = r.target_types.front();
    for (const std::string& s : r.source_types) {
      auto it = g.parent_types.find(s);
      if (it == g.parent_types.end() || it->second != t) return false;
    }
    return true;
  };
  // Points into the caller's records, which must stay unchanged while the summary is written.
  std::vector<const ConnectionTypeOverview*> kept;
  for (const ConnectionTypeOverview& r : records)
    if (!hidden(r)) kept.push_back(&r);
  if (kept.empty()) {
    out += "  <connections/>\n";
    return;
  }
  out += "  <connections>\n";
  // Drops supporting types from an endpoint list, so a shown connection names only core types.
  // Without parent types the list is returned as it is.
  auto core_only = [&](const std::vector<std::string>& names) {
    if (!has_parents) return names;
    std::vector<std::string> v;
    for (const std::string& n : names)
      if (!g.parent_types.contains(n)) v.push_back(n);
    return v;
  };
  for (const ConnectionTypeOverview* r : kept) {
    std::string props;
    if (!r->property_names.empty()) {
      std::string joined;
      for (size_t i = 0; i < r->property_names.size(); ++i) joined += (i ? "," : "") + r->property_names[i];
      props = " properties=\"" + xml_escape(joined) + "\"";
    }
    std::string temporal;
    if (auto it = g.temporal_edge_configs.find(r->connection_type); it != g.temporal_edge_configs.end())
      for (const TemporalConfig& c : it->second)
        temporal += " temporal_from=\"" + xml_escape(c.valid_from) + "\" temporal_to=\"" + xml_escape(c.valid_to) + "\"";
    out += "    <conn type=\"" + xml_escape(r->connection_type) + "\" count=\"" + std::to_string(r->count) +
           "\" from=\"" + endpoint_text(core_only(r->source_types)) + "\" to=\"" +
           endpoint_text(core_only(r->target_types)) + "\"" + props + temporal + "/>\n";
  }
  out += "  </connections>\n";
}

void exploration_hints(std::string& out, const DirGraph& g, const std::vector<ConnectionTypeOverview>& records) {
  // With fewer than two types there is nothing to join, and without any connection each type would
  // be reported as disconnected.
  if (g.type_indices.type_count() < 2 || g.graph.edge_count() == 0) return;
  std::vector<std::string> core = core_type_names(g);
  // The join search compares types pairwise: 200 core types already make 19900 pairs. Above that
  // the whole section is dropped, the disconnected types included.
  if (core.size() > 200) return;

  // Types that appear at either end of some connection type. A type connected only to itself is in
  // the set too and is not reported as disconnected.
  absl::flat_hash_set<std::string> connected;
  absl::flat_hash_set<std::pair<std::string, std::string>> linked;
  for (const ConnectionTypeOverview& r : records) {
    for (const std::string& s : r.source_types) connected.insert(s);
    for (const std::string& t : r.target_types) connected.insert(t);
    for (const std::string& s : r.source_types)
      for (const std::string& t : r.target_types) {
        // Stored in both directions, because the search below asks for a pair in name order
        // whichever way the connection runs.
        linked.insert({s, t});
        linked.insert({t, s});
      }
  }

  std::vector<TypeCount> disconnected;
  for (TypeCount& t : core_type_counts(g))
    if (!connected.contains(t.name)) disconnected.push_back(std::move(t));
  // Sorted before the cut, so the ten kept are the disconnected types with the most nodes.
  sort_by_count(disconnected);
  if (disconnected.size() > 10) disconnected.resize(10);

  // Name order makes the search repeatable. That matters because it stops early, so the order
  // decides which pairs are examined at all.
  std::sort(core.begin(), core.end());
  std::vector<JoinCandidate> candidates;
  SampleMap samples;
  // The limit of 15 is tested between pairs of types and not between properties. With 14
  // candidates found, a pair that shares three matching properties still adds all three and the
  // search ends with 17.
  for (size_t i = 0; i < core.size() && candidates.size() < 15; ++i) {
    for (size_t j = i + 1; j < core.size(); ++j) {
      if (candidates.size() >= 15) break;
      const std::string& a = core[i];
      const std::string& b = core[j];
      // Types that some connection type already joins need no suggestion, so neither of them is
      // sampled for this pair.
      if (linked.contains(std::make_pair(a, b))) continue;
      const TypeNameMap* pa = g.get_node_type_metadata(a);
      const TypeNameMap* pb = g.get_node_type_metadata(b);
      if (!pa || !pb) continue;
      // A sorted copy, so that candidates of one pair are found in property name order and not in
      // the order of the metadata map.
      std::vector<std::pair<std::string, std::string>> props(pa->begin(), pa->end());
      std::sort(props.begin(), props.end());
      for (const auto& [p, ta] : props) {
        auto other = pb->find(p);
        if (other == pb->end()) continue;
        const std::string& tb = other->second;
        // Both declared types must be of the same family: "str" goes with "uniqueid" and "int"
        // with "float64", but "str" not with "int". Other types, such as dates or points, are not
        // compared.
        if (!((is_text_type_name(ta) && is_text_type_name(tb)) || (is_numeric_type_name(ta) && is_numeric_type_name(tb))))
          continue;
        const std::optional<ValueSample>& sa = sample_property_values(samples, g, a, p);
        const std::optional<ValueSample>& sb = sample_property_values(samples, g, b, p);
        if (!sa || !sb) continue;
        // Walking the smaller sample keeps the number of lookups low: for samples of 8 and 100
        // texts, 8 lookups give the overlap.
        const ValueSample& small = sa->size() <= sb->size() ? *sa : *sb;
        const ValueSample& large = sa->size() <= sb->size() ? *sb : *sa;
        uint64_t overlap = 0;
        for (const std::string& t : small)
          if (large.contains(t)) ++overlap;
        if (overlap > 0) candidates.push_back(JoinCandidate{a, p, sa->size(), b, sb->size(), overlap});
      }
    }
  }
  // The largest overlap comes first, with names deciding between equals. Only then is the list cut
  // to five, so these are the best of the candidates found before the search stopped.
  std::sort(candidates.begin(), candidates.end(), [](const JoinCandidate& x, const JoinCandidate& y) {
    if (x.overlap != y.overlap) return x.overlap > y.overlap;
    return std::tie(x.left, x.right, x.prop) < std::tie(y.left, y.right, y.prop);
  });
  if (candidates.size() > 5) candidates.resize(5);

  // The section is left out entirely when both lists are empty; otherwise only the part that has
  // entries is written.
  if (disconnected.empty() && candidates.empty()) return;
  out += "  <exploration_hints>\n";
  if (!disconnected.empty()) {
    out += "    <disconnected>\n";
    for (const TypeCount& t : disconnected)
      out += "      <type name=\"" + xml_escape(t.name) + "\" nodes=\"" + std::to_string(t.count) +
             "\" hint=\"No connections to other types\"/>\n";
    out += "    </disconnected>\n";
  }
  if (!candidates.empty()) {
    out += "    <join_candidates>\n";
    for (const JoinCandidate& c : candidates)
      out += "      <candidate left=\"" + xml_escape(c.left) + "." + xml_escape(c.prop) + "\" left_unique=\"" +
             std::to_string(c.left_unique) + "\" right=\"" + xml_escape(c.right) + "." + xml_escape(c.prop) +
             "\" right_unique=\"" + std::to_string(c.right_unique) + "\" overlap=\"" + std::to_string(c.overlap) +
             "\" hint=\"Possible name-based link\"/>\n";
    out += "    </join_candidates>\n";
  }
  out += "  </exploration_hints>\n";
}

void describe_full_inventory(std::string& out, const DirGraph& g, std::optional<uint64_t> sample_truncate) {
  CapabilityMap caps = type_capabilities(g);
  // Runs before the conventions and the types are written, since both read the map after
  // capabilities have been passed along the parent links.
  propagate_capabilities(caps, g.parent_types);
  out += graph_line(g);
  conventions_section(out, caps);
  header_flag_lines(out, g);
  std::vector<std::string> core = core_type_names(g);
  std::sort(core.begin(), core.end());
  out += "  <types>\n";

  // Neighbours of all types, collected in one pass over the connections and handed to each type's
  // detail below, so that one walk serves the whole inventory.
  ConnectionLists lists;
  {
    // Counted by key, so names are resolved once per distinct triple and not once per connection.
    // The block ends the read scope and frees this map before the types are described.
    absl::flat_hash_map<std::tuple<InternedKey, InternedKey, InternedKey>, uint64_t> triples;
    auto scope = g.graph.read_scope();
    for (const EdgeRef& e : g.graph.edge_references()) {
      const NodeData* s = g.node_weight(e.source);
      const NodeData* t = g.node_weight(e.target);
      // A connection with an unreadable endpoint has no type on that side and is not counted.
      if (!s || !t) continue;
      ++triples[{s->node_type, e.weight ? e.weight->connection_type : 0, t->node_type}];
    }
    for (const auto& [key, n] : triples) {
      const auto& [s, c, t] = key;
      const std::string& sn = g.interner.resolve(s);
      const std::string& cn = g.interner.resolve(c);
      const std::string& tn = g.interner.resolve(t);
      // Each triple is entered twice, once from either end. Three KNOWS connections from Person to
      // City become an outgoing entry (KNOWS, City, 3) for Person and an incoming entry (KNOWS,
      // Person, 3) for City.
      lists[sn].outgoing.push_back(NeighborOverview{cn, tn, n});
      lists[tn].incoming.push_back(NeighborOverview{cn, sn, n});
    }
    // The triples come out of a hash map in no defined order; sorting by connection type and then
    // by peer type gives the lists a fixed one.
    auto by_name = [](const NeighborOverview& a, const NeighborOverview& b) {
      return std::tie(a.connection_type, a.peer_type) < std::tie(b.connection_type, b.peer_type);
    };
    for (auto& [name, l] : lists) {
      std::sort(l.outgoing.begin(), l.outgoing.end(), by_name);
      std::sort(l.incoming.begin(), l.incoming.end(), by_name);
    }
  }
  for (const std::string& type : core) {
    auto it = caps.find(type);
    describe_types_detail(out, g, type, it == caps.end() ? TypeCapabilities{} : it->second, "    ", &lists,
                          sample_truncate);
  }
  out += "  </types>\n";
  // Computed once here and shared by the connection summary and the exploration hints.
  const std::vector<ConnectionTypeOverview> records = connection_type_overview(g);
  describe_connections_summary(out, g, records);
  extensions_section(out, g);
  exploration_hints(out, g, records);
  close_graph(out);
}

void describe_overview(std::string& out, const DirGraph& g, bool top50) {
  CapabilityMap caps = type_capabilities(g);
  propagate_capabilities(caps, g.parent_types);
  // Number of supporting types per parent. A core type with three of them gets " +3" after its
  // inventory entry.
  absl::flat_hash_map<std::string, uint64_t> supporting;
  for (const auto& [child, parent] : g.parent_types) ++supporting[parent];
  out += graph_line(g);
  conventions_section(out, caps);
  header_flag_lines(out, g);
  std::vector<TypeCount> entries = core_type_counts(g);
  sort_by_count(entries);
  const size_t n = entries.size();
  // With 230 core types and `top50` set, 50 are shown and the closing line reports 180 more. With
  // `top50` off, or with at most 50 types, all are shown and the attribute is left out.
  const size_t shown = top50 && n > 50 ? 50 : n;
  const std::string shown_attr = shown != n ? " shown=\"" + std::to_string(shown) + "\"" : "";
  if (!g.parent_types.empty())
    out += "  <types core=\"" + std::to_string(n) + "\" supporting=\"" + std::to_string(g.parent_types.size()) + "\"" +
           shown_attr + ">\n    ";
  else
    out += "  <types count=\"" + std::to_string(n) + "\"" + shown_attr + ">\n    ";
  // The entries share one line, separated by commas, so the indentation is written with the
  // opening tag and the line break after the loop.
  for (size_t i = 0; i < shown; ++i) {
    const TypeCount& t = entries[i];
    auto c = caps.find(t.name);
    std::string entry = type_inventory_entry(t.name, t.count, declared_property_count(g, t.name),
                                             c == caps.end() ? TypeCapabilities{} : c->second);
    if (auto s = supporting.find(t.name); s != supporting.end() && s->second > 0)
      entry += " +" + std::to_string(s->second);
    if (i) out += ", ";
    out += entry;
  }
  if (n > shown)
    out += "\n    <more count=\"" + std::to_string(n - shown) +
           "\" hint=\"graph_overview(type_search='pattern') to find more\"/>";
  out += "\n  </types>\n";
  const std::vector<ConnectionTypeOverview> records = connection_type_overview(g);
  describe_connections_summary(out, g, records);
  extensions_section(out, g);
  exploration_hints(out, g, records);
  out += "  <hint>Use graph_overview(types=['TypeName']) for properties, samples. Use "
         "graph_overview(connections=['CONN_TYPE']) for edge property stats and samples.</hint>\n";
  close_graph(out);
}

void describe_huge_overview(std::string& out, const DirGraph& g) {
  const uint64_t type_count = g.type_indices.type_count();
  out += std::string(kGraphOpen) + " nodes=\"" + std::to_string(g.graph.node_count()) + "\" edges=\"" +
         std::to_string(g.graph.edge_count()) + "\" types=\"" + std::to_string(type_count) +
         "\" connection_types=\"" + std::to_string(g.connection_type_metadata.size()) + "\">\n";
  out += "  <conventions>All nodes have .id and .title</conventions>\n";
  header_flag_lines(out, g);

  // The views in `types` borrow their names through these entries, so the type index must not
  // change during the call. Supporting types are not filtered out here, unlike in the smaller
  // overviews.
  const std::vector<TypeIndices::Entry> entries = g.type_indices.entries();
  std::vector<TypeCountView> types;
  types.reserve(entries.size());
  for (const TypeIndices::Entry& e : entries) types.push_back(TypeCountView{e.name, e.list.size()});
  // Puts only the 20 largest in order, which is all that is printed. The size classes below count
  // every type and do not depend on the order.
  sort_by_count(types, 20);
  // Size classes by powers of ten: below 10 is vs, 10 to 99 s, 100 to 999 m, 1000 to 9999 l, and
  // 10000 or more vl. A type with exactly 10 nodes falls under s.
  uint64_t vl = 0, l = 0, m = 0, s = 0, vs = 0;
  for (const TypeCountView& t : types) {
    if (t.count < 10) ++vs;
    else if (t.count < 100) ++s;
    else if (t.count < 1000) ++m;
    else if (t.count < 10000) ++l;
    else ++vl;
  }
  out += "  <type_distribution>\n";
  out += "    <by_size vl=\"" + std::to_string(vl) + "\" l=\"" + std::to_string(l) + "\" m=\"" + std::to_string(m) +
         "\" s=\"" + std::to_string(s) + "\" vs=\"" + std::to_string(vs) + "\"/>\n";
  out += "    <top count=\"20\">\n";
  for (size_t i = 0; i < types.size() && i < 20; ++i)
    out += "      <type name=\"" + xml_escape(types[i].name) + "\" count=\"" + std::to_string(types[i].count) + "\"/>\n";
  out += "    </top>\n";
  out += "  </type_distribution>\n";

  const size_t conn_types = g.connection_type_metadata.size();
  // Counts are shown only if they are cached already. Computing them would mean walking the
  // connections, which this overview avoids.
  if (conn_types > 0 && g.has_edge_type_counts()) {
    const EdgeTypeCounts counts = g.get_edge_type_counts();
    std::vector<TypeCount> pairs;
    for (const auto& [name, info] : g.connection_type_metadata) {
      auto it = counts.find(name);
      // A type known from the metadata but absent from the cached counts is listed with 0, so it
      // still takes part in the ranking.
      pairs.push_back(TypeCount{name, it == counts.end() ? 0 : it->second});
    }
    sort_by_count(pairs, 20);
    out += "  <connection_summary count=\"" + std::to_string(conn_types) + "\">\n";
    out += "    <top count=\"20\">\n";
    for (size_t i = 0; i < pairs.size() && i < 20; ++i)
      out += "      <conn type=\"" + xml_escape(pairs[i].name) + "\" count=\"" + std::to_string(pairs[i].count) + "\"/>\n";
    out += "    </top>\n";
    out += "  </connection_summary>\n";
  } else if (conn_types > 0) {
    std::vector<std::string> names;
    for (const auto& [name, info] : g.connection_type_metadata) names.push_back(name);
    // Without counts there is no ranking, so the names are listed alphabetically. Of 45 types the
    // first 30 are shown and the closing line reports 15.
    std::sort(names.begin(), names.end());
    out += "  <connection_summary count=\"" + std::to_string(conn_types) +
           "\" hint=\"counts not yet cached \xE2\x80\x94 use graph_overview(connections=True) to populate\">\n";
    for (size_t i = 0; i < names.size() && i < 30; ++i) out += "    <conn type=\"" + xml_escape(names[i]) + "\"/>\n";
    if (names.size() > 30) out += "    <more count=\"" + std::to_string(names.size() - 30) + "\"/>\n";
    out += "  </connection_summary>\n";
  } else if (g.graph.edge_count() > 0) {
    // Reached when there are connections but no metadata about their types, so the total is all
    // that can be given.
    out += "  <connection_summary hint=\"" + std::to_string(g.graph.edge_count()) +
           " edges present, use graph_overview(connections=True) for details\"/>\n";
  }

  // A fixed list: unlike extensions_section it does not look at the graph's configurations, and so
  // it has no time series, spatial or semantic hints.
  out += "  <extensions>\n";
  out += "    <algorithms hint=\"CALL proc() YIELD node, col \xE2\x80\x94 score (pagerank/betweenness/degree/closeness), "
         "community (louvain/label_propagation), component (connected_components), cluster (cluster)\"/>\n";
  out += "    <rules hint=\"CALL proc(...) YIELD ... \xE2\x80\x94 structural validators. Unary: orphan_node, self_loop, "
         "missing_required_edge, missing_inbound_edge, duplicate_title, null_property. Pair: cycle_2step, "
         "inverse_violation, parallel_edges. Schema: type_domain_violation, type_range_violation. Cardinality: "
         "cardinality_violation. Triple: transitivity_violation.\"/>\n";
  out += "    <cypher hint=\"Full Cypher with extensions. graph_overview(cypher=True) for reference, "
         "graph_overview(cypher=['topic']) for detailed docs.\"/>\n";
  out += "    <fluent_api hint=\"Method-chaining API: select/where/traverse/collect. graph_overview(fluent=True) for "
         "reference.\"/>\n";
  out += "    <bug_report hint=\"bug_report(query, result, expected, description) \xE2\x80\x94 file a Cypher bug "
         "report.\"/>\n";
  out += "    <indexing hint=\"Properties annotated indexed='eq' are O(log N) via MATCH (n:T {prop: value}); "
         "indexed='eq,prefix' also accelerate WHERE n.prop STARTS WITH 'x'. Prefer anchored queries over unanchored "
         "scans; the default Cypher deadline is 3 minutes (override per-call with timeout_ms or globally with "
         "set_default_timeout).\"/>\n";
  out += "  </extensions>\n";
  // The element stays open over the next lines and is closed at the end of the last example.
  out += "  <search_hint>" + std::to_string(type_count) + " types \xE2\x80\x94 too many to list. Progressive discovery:\n";
  out += "    graph_overview(type_search='software')   \xE2\x80\x94 find types by name + see their connections\n";
  out += "    graph_overview(types=['software'])        \xE2\x80\x94 full detail: properties, samples\n";
  out += "    graph_overview(connections=['P31'])        \xE2\x80\x94 connection detail: per-pair counts, properties, "
         "samples</search_hint>\n";
  close_graph(out);
}

}  // namespace ombrix::describe
