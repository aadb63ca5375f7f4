/*
 * Turns a graph's settings, index keys and type metadata into a JSON document and back. For
 * saving, from_graph copies the graph's state into a FileMetadata and to_json_value builds the
 * tree that both writers print. For loading, read_json parses the text, limits its nesting and
 * hands the tree to read_value, which fills the fields by position through read_field;
 * apply_file_metadata then moves them into a graph. The name table, the switch in read_field and
 * the writer have to agree on the fields, and applying has a fixed order because deriving
 * connectivity reads what was set just before.
 */
#include "graph/io/file_metadata.h"

#include <array>
#include <cmath>

#include "graph/io/json_writer.h"

namespace ombrix {

using json::ReadResult;
using json::RecordShape;
using JValue = json::Value;

namespace {

// As in a file's header (graph_file.h): 3 since files and disk-graph
// directories carry checksums, so a directory whose metadata.json says 3 and
// that has no checksum list is damaged.
constexpr uint32_t kCoreDataVersion = 3;
// Goes into the metadata built by from_graph. A value read from a document is kept in
// FileMetadata, but apply_file_metadata does not carry it over to the graph.
constexpr uint32_t kTimeseriesDataVersion = 2;
// A graph whose metadata came from a document.
constexpr uint32_t kLoadedFormatVersion = 3;
// Containers of the document nest fewer levels than this.
constexpr size_t kMaxDocumentDepth = 128;

// Declared order: the order of the pretty rendering and of the array form.
constexpr std::array<std::string_view, 24> kFields = {
    "core_data_version",          "library_version",       "schema_definition",       "property_index_keys",
    "composite_index_keys",       "range_index_keys",      "node_type_metadata",      "connection_type_metadata",
    "id_field_aliases",           "title_field_aliases",   "auto_vacuum_threshold",   "parent_types",
    "spatial_configs",            "timeseries_configs",    "temporal_node_configs",   "temporal_edge_configs",
    "timeseries_data_version",    "topology_compressed_size", "column_sections",      "embeddings_compressed_size",
    "timeseries_compressed_size", "edge_type_counts",      "type_connectivity",       "connections_compressed_size"};
// The position of a name in kFields is the index that read_field switches on:
// auto_vacuum_threshold stands at 10 and is read by case 10. Moving or inserting a name therefore
// means renumbering the cases, or values end up in the wrong fields.
constexpr RecordShape kShape{"FileMetadata", kFields, 0, 0};

// ---- writing helpers ----------------------------------------------------------

JValue string_pair(const std::string& a, const std::string& b) {
  // A pair is written as a two-element array, so (Person, age) becomes ["Person", "age"]. Both
  // kinds of single-property index key take this form.
  JValue out = JValue::array();
  out.push(JValue::from_string(a));
  out.push(JValue::from_string(b));
  return out;
}

JValue string_list(const std::vector<std::string>& list) {
  JValue out = JValue::array();
  out.items.reserve(list.size());
  for (const std::string& s : list) out.push(JValue::from_string(s));
  return out;
}

JValue string_map(const StringMap& map) {
  JValue out = JValue::object();
  out.members.reserve(map.size());
  for (const auto& [k, v] : map) out.add(k, JValue::from_string(v));
  return out;
}

JValue pair_list(const std::vector<std::pair<std::string, std::string>>& keys) {
  JValue out = JValue::array();
  out.items.reserve(keys.size());
  for (const auto& [type, property] : keys) out.push(string_pair(type, property));
  return out;
}

// ---- reading helpers ----------------------------------------------------------

template <class T, class U>
ReadResult<void> assign(T& dest, ReadResult<U> r) {
  // On an error the destination keeps its old value and the error goes to the caller, which lets
  // each case of read_field be a single return. The source type may differ from the destination as
  // long as it can be assigned to it.
  if (!r) return unexpected(std::move(r).error());
  dest = std::move(r).value();
  return {};
}

// [node type, [property, ...]]: a two-element array like the pair keys.
ReadResult<std::pair<std::string, std::vector<std::string>>> read_composite_key(const JValue& v) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (!v.is_array()) return unexpected(json::invalid_type(v, kExpected));
  std::pair<std::string, std::vector<std::string>> out;
  // The elements are read before the length is judged, so a bad element is reported ahead of a
  // wrong length. ["Person"] reads its type and then fails with length 1; an array of three has
  // its first two read and fails with length 3, the third never being looked at.
  const size_t n = v.items.size();
  if (n > 0) {
    if (ReadResult<void> r = assign(out.first, json::read_string(v.items[0])); !r)
      return unexpected(std::move(r).error());
  }
  if (n > 1) {
    if (ReadResult<void> r = assign(out.second, json::read_string_list(v.items[1])); !r)
      return unexpected(std::move(r).error());
  }
  if (n != 2) return unexpected(json::invalid_length(n, kExpected, v.last));
  return out;
}

ReadResult<std::optional<EdgeTypeCounts>> read_edge_type_counts(const JValue& v) {
  using Out = std::optional<EdgeTypeCounts>;
  // Null means that no counts are known. A map that was read counts as present even when it is
  // empty, and apply_file_metadata then stores it in the graph's cache.
  if (v.is_null()) return Out{};
  ReadResult<EdgeTypeCounts> counts = json::read_map<uint64_t>(v, json::read_u64);
  if (!counts) return unexpected(std::move(counts).error());
  return Out{std::move(counts).value()};
}

ReadResult<std::optional<double>> read_threshold(const JValue& v) {
  using Out = std::optional<double>;
  // Null is what to_json_value writes for a threshold that is unset or not finite, so both come
  // back as unset.
  if (v.is_null()) return Out{};
  ReadResult<double> x = json::read_f64(v);
  if (!x) return unexpected(std::move(x).error());
  return Out{*x};
}

ReadResult<void> read_field(FileMetadata& m, size_t index, const JValue& f) {
  using PairKeys = std::vector<std::pair<std::string, std::string>>;
  using CompositeKeys = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // Each case number is a position in kFields, and the reader chosen there has to accept what
  // to_json_value writes for that name. The default stands for index 23,
  // connections_compressed_size; a field added at the end needs a case of its own, or it would be
  // read into that size.
  switch (index) {
    case 0: return assign(m.core_data_version, json::read_u32(f));
    case 1: return assign(m.library_version, json::read_string(f));
    case 2: return assign(m.schema_definition, read_optional_schema_definition(f));
    case 3: return assign(m.property_index_keys, json::read_list<PairKeys::value_type>(f, json::read_string_pair));
    case 4: return assign(m.composite_index_keys, json::read_list<CompositeKeys::value_type>(f, read_composite_key));
    case 5: return assign(m.range_index_keys, json::read_list<PairKeys::value_type>(f, json::read_string_pair));
    case 6: return assign(m.node_type_metadata, read_node_type_metadata(f));
    case 7: return assign(m.connection_type_metadata, read_connection_type_metadata(f));
    case 8: return assign(m.id_field_aliases, json::read_string_map(f));
    case 9: return assign(m.title_field_aliases, json::read_string_map(f));
    case 10: return assign(m.auto_vacuum_threshold, read_threshold(f));
    case 11: return assign(m.parent_types, json::read_string_map(f));
    case 12: return assign(m.spatial_configs, read_spatial_configs(f));
    case 13: return assign(m.timeseries_configs, read_timeseries_configs(f));
    case 14: return assign(m.temporal_node_configs, read_temporal_node_configs(f));
    case 15: return assign(m.temporal_edge_configs, read_temporal_edge_configs(f));
    case 16: return assign(m.timeseries_data_version, json::read_u32(f));
    case 17: return assign(m.topology_compressed_size, json::read_u64(f));
    case 18: return assign(m.column_sections, read_column_sections(f));
    case 19: return assign(m.embeddings_compressed_size, json::read_u64(f));
    case 20: return assign(m.timeseries_compressed_size, json::read_u64(f));
    case 21: return assign(m.edge_type_counts, read_edge_type_counts(f));
    case 22: return assign(m.type_connectivity, read_type_connectivity(f));
    default: return assign(m.connections_compressed_size, json::read_u64(f));
  }
}

}  // namespace

// ---- building -------------------------------------------------------------------

FileMetadata FileMetadata::from_graph(const DirGraph& g) {
  FileMetadata m;
  m.core_data_version = kCoreDataVersion;
  // The document names the library that writes it, not the version the graph was loaded with,
  // which apply_file_metadata keeps in the graph's own library_version.
  m.library_version = std::string(kLibraryVersion);
  m.schema_definition = g.schema_definition;
  m.property_index_keys = g.property_index_keys;
  m.composite_index_keys = g.composite_index_keys;
  m.range_index_keys = g.range_index_keys;
  m.node_type_metadata = g.node_type_metadata;
  m.connection_type_metadata = g.connection_type_metadata;
  m.id_field_aliases = g.id_field_aliases;
  m.title_field_aliases = g.title_field_aliases;
  m.auto_vacuum_threshold = g.auto_vacuum_threshold;
  m.parent_types = g.parent_types;
  m.spatial_configs = g.spatial_configs;
  m.timeseries_configs = g.timeseries_configs;
  m.temporal_node_configs = g.temporal_node_configs;
  m.temporal_edge_configs = g.temporal_edge_configs;
  // The compressed sizes and column_sections are not set in this function and keep their initial
  // values, so a document that is to carry them needs them filled in after this call.
  m.timeseries_data_version = kTimeseriesDataVersion;
  // The caches are copied as they are, never computed for the save: one
  // cell after the other, each under its own read lock.
  m.edge_type_counts = g.edge_type_counts.get();
  m.type_connectivity = g.type_connectivity.get();
  return m;
}

void FileMetadata::clear_type_metadata() {
  // Empties only the copies held here; the graph that from_graph read keeps its maps. Both names
  // are still written to the document, with nothing in them.
  node_type_metadata.clear();
  connection_type_metadata.clear();
}

// ---- writing --------------------------------------------------------------------

JValue FileMetadata::to_json_value() const {
  // Members are added in the order of kFields, which fixes the order in the text. Only the last
  // few depend on their value: edge counts and connectivity are left out when absent, the size of
  // the connections when it is zero.
  JValue out = JValue::object();
  out.members.reserve(kFields.size());
  out.add("core_data_version", JValue::from_uint(core_data_version));
  out.add("library_version", JValue::from_string(library_version));
  out.add("schema_definition", schema_definition_to_json(schema_definition));
  out.add("property_index_keys", pair_list(property_index_keys));
  // The reference points into the tree under construction, so the array is filled completely
  // before the next member is added to `out`. The same goes for each key inside it, finished
  // before the next push.
  JValue& composite = out.add("composite_index_keys", JValue::array());
  for (const auto& [type, properties] : composite_index_keys) {
    JValue& key = composite.push(JValue::array());
    key.push(JValue::from_string(type));
    key.push(string_list(properties));
  }
  out.add("range_index_keys", pair_list(range_index_keys));
  out.add("node_type_metadata", node_type_metadata_to_json(node_type_metadata));
  out.add("connection_type_metadata", connection_type_metadata_to_json(connection_type_metadata));
  out.add("id_field_aliases", string_map(id_field_aliases));
  out.add("title_field_aliases", string_map(title_field_aliases));
  // JSON has no notation for infinity or NaN, so such a threshold is written as null, just like an
  // unset one.
  const bool finite = auto_vacuum_threshold && std::isfinite(*auto_vacuum_threshold);
  out.add("auto_vacuum_threshold", finite ? JValue::from_float(*auto_vacuum_threshold) : JValue::null());
  out.add("parent_types", string_map(parent_types));
  out.add("spatial_configs", spatial_configs_to_json(spatial_configs));
  out.add("timeseries_configs", timeseries_configs_to_json(timeseries_configs));
  out.add("temporal_node_configs", temporal_node_configs_to_json(temporal_node_configs));
  out.add("temporal_edge_configs", temporal_edge_configs_to_json(temporal_edge_configs));
  out.add("timeseries_data_version", JValue::from_uint(timeseries_data_version));
  out.add("topology_compressed_size", JValue::from_uint(topology_compressed_size));
  JValue& sections = out.add("column_sections", JValue::array());
  for (const V3ColumnSection& s : column_sections) sections.push(to_json(s));
  out.add("embeddings_compressed_size", JValue::from_uint(embeddings_compressed_size));
  out.add("timeseries_compressed_size", JValue::from_uint(timeseries_compressed_size));
  // Absent and empty are different here: without a value the name is missing from the document,
  // while an empty map is written as an empty object. The difference matters on loading, where a
  // missing name leaves the graph's cached counts as they were.
  if (edge_type_counts) {
    JValue& counts = out.add("edge_type_counts", JValue::object());
    counts.members.reserve(edge_type_counts->size());
    for (const auto& [type, count] : *edge_type_counts) counts.add(type, JValue::from_uint(count));
  }
  if (type_connectivity) out.add("type_connectivity", ombrix::type_connectivity_to_json(*type_connectivity));
  if (connections_compressed_size)
    out.add("connections_compressed_size", JValue::from_uint(connections_compressed_size));
  return out;
}

// Both writers print the same tree, so the compact and the pretty text differ in layout, not in
// content.
std::string FileMetadata::write_json_compact() const { return json::write_compact(to_json_value()); }

std::string FileMetadata::write_json_pretty() const { return json::write_pretty(to_json_value()); }

// ---- reading --------------------------------------------------------------------

ReadResult<FileMetadata> FileMetadata::read_value(const JValue& v) {
  // The record is filled in a local object and returned only when every field was read; on an
  // error the half-filled object is dropped and the caller sees just the error.
  FileMetadata out;
  ReadResult<void> r = json::read_record(
      v, kShape, [&](size_t i, const JValue& f) -> ReadResult<void> { return read_field(out, i, f); });
  if (!r) return unexpected(std::move(r).error());
  return out;
}


ReadResult<FileMetadata> FileMetadata::read_json(std::string_view text) {
  ReadResult<JValue> tree = json::parse(text);
  if (!tree) return unexpected(std::move(tree).error());
  // The document gets a nesting budget of 128 with its own object counting
  // as the first level, so 127 levels pass: one less than the tree parser
  // allows.
  if (ReadResult<void> depth = json::check_depth(*tree, kMaxDocumentDepth); !depth)
    return unexpected(std::move(depth).error());
  // Fields are read only after the depth check has passed, so a document that is nested too deeply
  // is refused for that before any fault in its fields is reported.
  return read_value(*tree);
}

// ---- applying -------------------------------------------------------------------

void apply_file_metadata(DirGraph& g, FileMetadata meta, bool derive_connectivity) {
  // `meta` was taken by value, so its containers can be moved out. They replace what the graph
  // held before; nothing is merged.
  g.schema_definition = std::move(meta.schema_definition);
  g.property_index_keys = std::move(meta.property_index_keys);
  g.composite_index_keys = std::move(meta.composite_index_keys);
  g.range_index_keys = std::move(meta.range_index_keys);
  g.node_type_metadata = std::move(meta.node_type_metadata);
  g.connection_type_metadata = std::move(meta.connection_type_metadata);
  g.id_field_aliases = std::move(meta.id_field_aliases);
  g.title_field_aliases = std::move(meta.title_field_aliases);
  g.auto_vacuum_threshold = meta.auto_vacuum_threshold;
  g.parent_types = std::move(meta.parent_types);
  g.spatial_configs = std::move(meta.spatial_configs);
  g.timeseries_configs = std::move(meta.timeseries_configs);
  g.temporal_node_configs = std::move(meta.temporal_node_configs);
  g.temporal_edge_configs = std::move(meta.temporal_edge_configs);
  g.library_version = std::move(meta.library_version);
  // Set to a constant, whatever core_data_version the document states.
  g.format_version = kLoadedFormatVersion;

  // Has to come before the connectivity step, which reads the counts back from this cache. When
  // the document has none, the graph's present counts stay and are the ones used there.
  if (meta.edge_type_counts) g.edge_type_counts.set(std::move(meta.edge_type_counts));

  // Stored connectivity wins over derived rows. If there is none and the caller did not ask for
  // derivation, the graph's connectivity is left alone.
  if (meta.type_connectivity) {
    g.set_type_connectivity(std::move(meta.type_connectivity));
  } else if (derive_connectivity && !g.connection_type_metadata.empty()) {
    // Older documents carry no connectivity: every recorded endpoint pair of
    // a connection type stands for all its connections, since the per-pair
    // split is not known without walking the edges.
    const EdgeTypeCounts counts = g.edge_type_counts.get().value_or(EdgeTypeCounts{});
    // One row is made for each source and target combination, and each row carries the full count
    // of its type. With sources Person and Robot, target City and a count of 10, the result is two
    // rows of 10, so adding up the rows can exceed the number of edges.
    std::vector<ConnectivityTriple> rows;
    for (const auto& [conn, info] : g.connection_type_metadata) {
      auto it = counts.find(conn);
      // A connection type without a recorded count still gets its rows, with a count of 0, so the
      // endpoint pairs are not lost.
      const uint64_t count = it == counts.end() ? 0 : it->second;
      for (const std::string& src : info.source_types)
        for (const std::string& tgt : info.target_types) rows.push_back(ConnectivityTriple{src, conn, tgt, count});
    }
    // A type with no sources or no targets yields no row. When nothing was derived at all, the
    // setter is not called, so the connectivity is not replaced by an empty list.
    if (!rows.empty()) g.set_type_connectivity(std::move(rows));
  }

  // The index maps follow the key lists just moved in: indexes named
  // nowhere are dropped. The loader builds the named ones once the nodes'
  // properties are in place (before that they would index nothing).
  g.property_indices.clear();
  g.composite_indices.clear();
  g.range_indices.clear();
}

}  // namespace ombrix
