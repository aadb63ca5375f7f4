// The connections track of describe: one line per connection type, or the
// deep-dive of named types (endpoint pairs, property statistics gathered
// from the connections, two sample connections).
//
// The deep-dive walks only the connections of the requested type: on the
// memory and mapped layouts every connection slot, on a disk graph the
// source nodes the connection-type index lists for the type (narrowed to
// the type's sub-run when runs are ordered by type) and then the overflow
// connections.
#include <algorithm>
#include <cmath>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "graph/dir_graph.h"
#include "graph/introspection/describe_text.h"
#include "graph/storage/disk/graph.h"

namespace ombrix::describe {

namespace {

// At exactly 500 types all are listed. At 501 the 50 largest are shown and the closing line counts
// the other 451.
constexpr size_t kManyConnectionTypes = 500;
constexpr size_t kShownConnectionTypes = 50;
// Value sets stop growing at this size, so a reported unique="16" means 16 or more distinct
// values.
constexpr size_t kDistinctEdgeValues = 16;
constexpr size_t kSampleConnections = 2;

// One visited connection: its endpoints and its index (its properties are
// read through the backend).
using EdgeVisitor = absl::FunctionRef<bool(NodeIndex source, NodeIndex target, EdgeIndex edge)>;

// Visits the connections of one type until `visit` answers false.
void walk_connections_of_type(const DirGraph& g, InternedKey type, EdgeVisitor visit) {
  if (const DiskGraph* d = g.graph.as_disk()) {
    // The runs read here are the outgoing ones, so the node that owns a run is the source and the
    // entry's peer is the target.
    auto visit_entry = [&](uint32_t source, const CsrEdge& c) { return visit(source, c.peer, c.edge); };
    const CsrEdge* entries = d->entries(true);
    // With an empty CSR the runs are skipped altogether and only the overflow lists are walked.
    const bool csr_has_entries = d->out_edges->len() > 0;
    // A stale or missing (never built, or empty over a filled CSR) index
    // cannot say which sources have the type; then every node's run is
    // checked.
    std::vector<uint32_t> sources;
    bool indexed = false;
    if (csr_has_entries && d->conn_type_index_current && d->conn_type_index_types->len() > 0) {
      const auto& types = *d->conn_type_index_types;
      const uint64_t* begin = types.data();
      const uint64_t* end = begin + types.len();
      // The binary search relies on the index keeping its types in ascending key order. The
      // position found is also the position in the offsets array.
      const uint64_t* it = std::lower_bound(begin, end, type);
      // Set even when the type is not found: a current index that lacks the type proves that no
      // CSR run has it. The source list then stays empty and only the overflow lists are left to
      // walk.
      indexed = true;
      if (it != end && *it == type) {
        const size_t pos = static_cast<size_t>(it - begin);
        // Two neighbouring offsets bound the type's sources, the upper one excluded. With offsets
        // 0, 3, 5 and position 1, the sources at 3 and 4 are taken.
        const uint64_t lo = d->conn_type_index_offsets->get(pos), hi = d->conn_type_index_offsets->get(pos + 1);
        sources.assign(d->conn_type_index_sources->data() + lo, d->conn_type_index_sources->data() + hi);
      }
    }
    // Every listed source is walked: after deletions the live node count
    // is below the highest node index, so it cannot bound the list. An index
    // past the arrays has an empty run.
    auto visit_run = [&](uint32_t n) {
      // When runs are ordered by type, typed_run narrows to the requested type and the per-entry
      // type test below is skipped. Otherwise the node's whole run is scanned and filtered.
      auto [lo, hi] = d->csr_sorted_by_type ? d->typed_run(n, true, type) : d->run(n, true);
      for (uint64_t i = lo; i < hi; ++i) {
        const CsrEdge& c = entries[i];
        // An entry whose edge is kDiskNone stands for no connection, and it is passed over before
        // its type is looked up.
        if (c.edge == kDiskNone) continue;
        if (!d->csr_sorted_by_type && d->entry_type(c) != type) continue;
        if (!visit_entry(n, c)) return false;
      }
      return true;
    };
    if (csr_has_entries) {
      if (indexed) {
        for (uint32_t n : sources)
          if (!visit_run(n)) return;
      } else {
        // The offsets array has one element more than there are runs: length 5 means nodes 0 to 3.
        // The test for length 0 keeps the subtraction from wrapping around to a huge bound.
        const uint64_t bound = d->out_offsets->len() > 0 ? d->out_offsets->len() - 1 : 0;
        for (uint64_t n = 0; n < bound; ++n)
          if (!visit_run(static_cast<uint32_t>(n))) return;
      }
    }
    // Overflow connections are not covered by the index or the runs, so they are filtered by type
    // one at a time. This point is reached only if the visitor has not asked to stop, because the
    // returns above leave the function.
    for (const auto& [node, list] : *d->overflow_out)
      for (const CsrEdge& c : list)
        if (c.edge != kDiskNone && d->entry_type(c) == type)
          if (!visit_entry(node, c)) return;
    return;
  }
  const StableGraph& sg = g.graph.as_stable_digraph();
  for (const EdgeRef& e : EdgeReferences(sg)) {
    // A slot without a weight has no connection type to compare and is skipped.
    if (!e.weight || e.weight->connection_type != type) continue;
    if (!visit(e.source, e.target, e.index)) return;
  }
}

// Statistics of one property over the visited connections. The type is taken from the first value
// counted and is not changed by later values of another type.
struct EdgeStats {
  uint64_t non_null = 0;
  std::string type;
  absl::flat_hash_set<Value> values;
};

// The properties are fetched during the walk, while the endpoints are kept as indices and turned
// into labels only when the sample is written.
struct SampleEdge {
  PropertyPairs props;
  NodeIndex source = 0, target = 0;
};

// Builds "Type:title", with the title cut by the sample limit. A node that cannot be read gives an
// empty label instead of an error.
std::string endpoint_label(const DirGraph& g, NodeIndex n, std::optional<uint64_t> truncate) {
  const NodeData* node = g.node_weight(n);
  if (!node) return "";
  return g.interner.resolve(node->node_type) + ":" + sample_value_text(node->title_view().get(), truncate);
}

// Writes the element of one connection type. A single walk gathers the endpoint pairs, the
// property statistics and the samples together; what the caches or the metadata already answer is
// left out of it, so the walk can end early.
void write_one_type(std::string& out, const DirGraph& g, const ConnectionTypeOverview& rec, uint64_t max_pairs,
                    std::optional<uint64_t> truncate) {
  const std::string esc = xml_escape(rec.connection_type);
  out += "  <" + esc + " count=\"" + std::to_string(rec.count) + "\">\n";

  absl::flat_hash_map<std::pair<std::string, std::string>, uint64_t> pairs;
  std::optional<std::vector<ConnectivityTriple>> triples = g.get_type_connectivity();
  // Cached triples already hold the count of each type pair, so pairs are counted during the walk
  // only when there is no cache.
  const bool count_pairs = !triples.has_value();
  if (triples)
    for (const ConnectivityTriple& t : *triples)
      if (t.conn == rec.connection_type) pairs[{t.src, t.tgt}] = t.count;
  // Metadata that records the type without properties makes statistics pointless. A type absent
  // from the metadata is still collected, because nothing is known about it.
  bool collect_props = true;
  if (auto it = g.connection_type_metadata.find(rec.connection_type); it != g.connection_type_metadata.end())
    collect_props = !it->second.property_types.empty();

  absl::flat_hash_map<InternedKey, EdgeStats> stats;
  std::vector<SampleEdge> samples;
  auto scope = g.graph.read_scope();
  walk_connections_of_type(g, intern_key(rec.connection_type), [&](NodeIndex s, NodeIndex t, EdgeIndex e) {
    if (count_pairs) {
      std::optional<InternedKey> st = g.graph.node_type_of(s);
      std::optional<InternedKey> tt = g.graph.node_type_of(t);
      // A connection with an endpoint whose type cannot be read adds to no pair, so the pair
      // counts can sum to less than the count in the element's header.
      if (st && tt) ++pairs[{g.interner.resolve(*st), g.interner.resolve(*tt)}];
    }
    if (collect_props) {
      g.graph.for_each_edge_property(e, [&](InternedKey k, const Value& v) {
        // Null and NaN values leave no trace: a property that has only such values gets no line at
        // all.
        if (is_null_or_nan(v)) return;
        auto [it, fresh] = stats.try_emplace(k);
        if (fresh) it->second.type = std::string(statistics_type_name(v));
        ++it->second.non_null;
        // The non-null count goes on rising after the value set is full; only the distinct values
        // are capped.
        if (it->second.values.size() < kDistinctEdgeValues) it->second.values.insert(v);
      });
    }
    if (samples.size() < kSampleConnections) samples.push_back(SampleEdge{g.graph.edge_properties(e), s, t});
    // Counting pairs or properties needs every connection of the type. With cached pairs and no
    // properties the walk stops at the second sample.
    return count_pairs || collect_props || samples.size() < kSampleConnections;
  });

  std::vector<std::pair<std::pair<std::string, std::string>, uint64_t>> list(pairs.begin(), pairs.end());
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const size_t p = list.size();
  auto pair_line = [&](const auto& e) {
    out += "      <pair from=\"" + xml_escape(e.first.first) + "\" to=\"" + xml_escape(e.first.second) + "\" count=\"" +
           std::to_string(e.second) + "\"/>\n";
  };
  // With 60 pairs and a limit of 50, 50 lines are written and the closing line reports 10 pairs
  // with the sum of their connections. A limit of 0 leaves only that closing line when there are
  // pairs.
  if (p <= max_pairs) {
    out += "    <endpoints>\n";
    for (const auto& e : list) pair_line(e);
  } else {
    out += "    <endpoints total=\"" + std::to_string(p) + "\" shown=\"" + std::to_string(max_pairs) + "\">\n";
    uint64_t rest = 0;
    for (size_t i = 0; i < p; ++i) {
      if (i < max_pairs) pair_line(list[i]);
      else rest += list[i].second;
    }
    out += "      <more pairs=\"" + std::to_string(p - max_pairs) + "\" edges=\"" + std::to_string(rest) + "\"/>\n";
  }
  out += "    </endpoints>\n";

  if (!stats.empty()) {
    std::vector<std::pair<std::string, const EdgeStats*>> named;
    // The pointers lead into the map's own entries and stay valid because the map is not changed
    // after the walk.
    for (const auto& [k, s] : stats) named.emplace_back(g.interner.resolve(k), &s);
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += "    <properties>\n";
    for (const auto& [name, s] : named) {
      const size_t u = s->values.size();
      std::string extra;
      // With 1 to 15 distinct values the set is complete and all are listed, sorted and joined
      // with "|". At 16 it may be cut off, so a single value is shown as a sample.
      if (u >= 1 && u < kDistinctEdgeValues) {
        std::vector<Value> vals(s->values.begin(), s->values.end());
        std::sort(vals.begin(), vals.end(), [](const Value& a, const Value& b) { return Value::cmp(a, b) < 0; });
        std::string joined;
        for (size_t i = 0; i < vals.size(); ++i) joined += (i ? "|" : "") + sample_value_text(vals[i], truncate);
        extra = " vals=\"" + xml_escape(joined) + "\"";
      } else if (u >= kDistinctEdgeValues) {
        extra = " sample=\"" + xml_escape(sample_value_text(*s->values.begin(), truncate)) + "\"";
      }
      out += "      <prop name=\"" + xml_escape(name) + "\" type=\"" + xml_escape(s->type.empty() ? "unknown" : s->type) +
             "\" non_null=\"" + std::to_string(s->non_null) + "\" unique=\"" + std::to_string(u) + "\"" + extra + "/>\n";
    }
    out += "    </properties>\n";
  }

  out += "    <samples>\n";
  for (const SampleEdge& e : samples) {
    std::string attrs = "from=\"" + xml_escape(endpoint_label(g, e.source, truncate)) + "\" to=\"" +
                        xml_escape(endpoint_label(g, e.target, truncate)) + "\"";
    std::vector<std::pair<std::string, const Value*>> props;
    for (const auto& [k, v] : e.props)
      if (!is_null_or_nan(v)) props.emplace_back(g.interner.resolve(k), &v);
    std::sort(props.begin(), props.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The first four properties by name are shown; null and NaN values were dropped before and
    // take up none of the four places.
    for (size_t i = 0; i < props.size() && i < 4; ++i)
      attrs += " " + xml_escape(props[i].first) + "=\"" + xml_escape(sample_value_text(*props[i].second, truncate)) + "\"";
    out += "      <edge " + attrs + "/>\n";
  }
  out += "    </samples>\n";
  out += "  </" + esc + ">\n";
}

}  // namespace

void describe_connections_overview(std::string& out, const DirGraph& g) {
  std::vector<ConnectionTypeOverview> records = connection_type_overview(g);
  const size_t n = records.size();
  if (n == 0) {
    out += "<connections/>\n";
    return;
  }
  if (n <= kManyConnectionTypes) {
    out += "<connections>\n";
  } else {
    // The sort must come before the cut, so that the 50 kept are the largest. Up to 500 types keep
    // the order in which the records arrive.
    std::stable_sort(records.begin(), records.end(),
                     [](const ConnectionTypeOverview& a, const ConnectionTypeOverview& b) { return a.count > b.count; });
    records.resize(kShownConnectionTypes);
    out += "<connections total=\"" + std::to_string(n) + "\" shown=\"50\">\n";
  }
  for (const ConnectionTypeOverview& r : records) {
    std::string props;
    if (!r.property_names.empty()) {
      std::string joined;
      for (size_t i = 0; i < r.property_names.size(); ++i) joined += (i ? "," : "") + r.property_names[i];
      props = " properties=\"" + xml_escape(joined) + "\"";
    }
    out += "  <conn type=\"" + xml_escape(r.connection_type) + "\" count=\"" + std::to_string(r.count) + "\" from=\"" +
           endpoint_text(r.source_types) + "\" to=\"" + endpoint_text(r.target_types) + "\"" + props + "/>\n";
  }
  if (n > kManyConnectionTypes)
    out += "  <more count=\"" + std::to_string(n - kShownConnectionTypes) +
           "\" hint=\"graph_overview(connections=['TYPE']) for specific connection details\"/>\n";
  out += "</connections>\n";
}

Expected<void, std::string> describe_connections_detail(std::string& out, const DirGraph& g,
                                                       const std::vector<std::string>& names, uint64_t max_pairs,
                                                       std::optional<uint64_t> sample_truncate) {
  const std::vector<ConnectionTypeOverview> records = connection_type_overview(g);
  absl::flat_hash_map<std::string, const ConnectionTypeOverview*> by_name;
  // The map points into the records, which are const and outlive it.
  for (const ConnectionTypeOverview& r : records) by_name[r.connection_type] = &r;
  // All names are checked before the first write, so on an error the output is left as it was. The
  // message lists the known types.
  for (const std::string& name : names) {
    if (by_name.contains(name)) continue;
    std::string known;
    for (size_t i = 0; i < records.size(); ++i) known += (i ? ", " : "") + records[i].connection_type;
    return unexpected("Connection type '" + name + "' not found. Available: " + known);
  }
  out += "<connections>\n";
  // The check above guarantees that the lookup finds an entry, so operator[] adds no null pointer
  // here. A name given twice is written twice.
  for (const std::string& name : names) write_one_type(out, g, *by_name[name], max_pairs, sample_truncate);
  out += "</connections>\n";
  return {};
}

}  // namespace ombrix::describe
