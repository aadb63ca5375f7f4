/*
 * Turns schema, metadata, configuration and column-section records into JSON values and back, and
 * renders schema validation findings as codes, messages and field lists. Writers build an object
 * member by member, with shared helpers for lists and maps. Readers hand a RecordShape and a
 * callback to json::read_record, and the callback stores each field by its position in the shape's
 * name table, so table and switch must stay in the same order. A failed read is passed up as an
 * error and the partly filled record is dropped. Findings are variants, and each rendering selects
 * its case by the alternative held.
 */
#include "graph/schema_records.h"

#include <algorithm>
#include <array>

namespace ombrix {

using json::ReadResult;
using json::RecordShape;
using json::Value;

namespace {

// ---- writing helpers ---------------------------------------------------------------

Value string_list(const std::vector<std::string>& list) {
  // Keeps the list's order. An empty list is written as an empty array, not as null.
  Value out = Value::array();
  out.items.reserve(list.size());
  for (const std::string& s : list) out.push(Value::from_string(s));
  return out;
}

// A hash set has no fixed iteration order, so the names are copied and sorted to give equal sets
// equal text.
Value sorted_string_list(const absl::flat_hash_set<std::string>& set) {
  std::vector<std::string> names(set.begin(), set.end());
  std::sort(names.begin(), names.end());
  return string_list(names);
}

// Members follow the hash map's iteration order, so equal maps may be written in different orders.
// Use sorted_string_map() where the text must be stable.
Value string_map(const absl::flat_hash_map<std::string, std::string>& map) {
  Value out = Value::object();
  out.members.reserve(map.size());
  for (const auto& [k, v] : map) out.add(k, Value::from_string(v));
  return out;
}

Value sorted_string_map(const absl::flat_hash_map<std::string, std::string>& map) {
  // The entries are views into `map`, and strings are copied only when added to the output. Keys
  // are unique, so the sort is decided by key alone.
  std::vector<std::pair<std::string_view, std::string_view>> entries(map.begin(), map.end());
  std::sort(entries.begin(), entries.end());
  Value out = Value::object();
  out.members.reserve(entries.size());
  for (const auto& [k, v] : entries) out.add(std::string(k), Value::from_string(std::string(v)));
  return out;
}

// Written as an array of two strings, first then second; read_spatial_config() reads this form
// back through json::read_string_pair.
Value string_pair(const std::pair<std::string, std::string>& p) {
  Value out = Value::array();
  out.push(Value::from_string(p.first));
  out.push(Value::from_string(p.second));
  return out;
}

// An unset string becomes an explicit null. Writers that want the member left out test the
// optional themselves.
Value optional_string(const std::optional<std::string>& s) {
  return s ? Value::from_string(*s) : Value::null();
}

// The to_json overload is chosen by the map's value type when the template is instantiated, so
// overloads defined further down can be used. Members come out in the map's iteration order.
template <class Map>
Value map_to_json(const Map& map) {
  Value out = Value::object();
  out.members.reserve(map.size());
  for (const auto& [k, v] : map) out.add(k, to_json(v));
  return out;
}

// ---- reading helpers ---------------------------------------------------------------

// Moves a successful read into `dest`.
template <class T, class U>
ReadResult<void> assign(T& dest, ReadResult<U> r) {
  // On failure `dest` keeps its old value and only the error travels on.
  if (!r) return unexpected(std::move(r).error());
  dest = std::move(r).value();
  return {};
}

// A name's position is the index that read_schema_definition() receives: 0 for nodes, 1 for
// connections. Reordering the names means changing the callback as well.
constexpr std::array<std::string_view, 2> kSchemaFields = {"node_schemas", "connection_schemas"};
// The mask has one bit per field, and a set bit means the object form must give that field. Here
// 0b11 requires both.
constexpr RecordShape kSchemaShape{"SchemaDefinition", kSchemaFields, 0b11, 2};

// Positions 0 to 2 match the cases in read_node_schema_definition(), where the last one is the
// default case.
constexpr std::array<std::string_view, 3> kNodeSchemaFields = {"required_fields", "optional_fields", "field_types"};
constexpr RecordShape kNodeSchemaShape{"NodeSchemaDefinition", kNodeSchemaFields, 0b111, 3};

// `cardinality` is at position 2, the one clear bit in the mask 0b11011 below.
constexpr std::array<std::string_view, 5> kConnSchemaFields = {"source_type", "target_type", "cardinality",
                                                               "required_properties", "property_types"};
// Every field but `cardinality` must be given in the object form; the array
// form gives all five.
constexpr RecordShape kConnSchemaShape{"ConnectionSchemaDefinition", kConnSchemaFields, 0b11011, 5};

// Lists both the single and the plural endpoint names, because one reader accepts either.
// ConnectionTypeInfoLegacy::to_info() decides between them.
constexpr std::array<std::string_view, 5> kLegacyFields = {"source_type", "target_type", "source_types",
                                                           "target_types", "property_types"};
// With a mask of 0 the object form requires no field, so an input with only the plural names is
// accepted, as is one with only the single names.
constexpr RecordShape kLegacyShape{"Legacy", kLegacyFields, 0, 2};

// Positions follow the cases in read_connectivity_triple(), with `count` handled by the default
// case.
constexpr std::array<std::string_view, 4> kTripleFields = {"src", "conn", "tgt", "count"};
constexpr RecordShape kTripleShape{"ConnectivityTriple", kTripleFields, 0b1111, 4};

constexpr std::array<std::string_view, 2> kTemporalFields = {"valid_from", "valid_to"};
// Both ends of the range must be named in the object form; neither has a fallback here.
constexpr RecordShape kTemporalShape{"TemporalConfig", kTemporalFields, 0b11, 2};

constexpr std::array<std::string_view, 4> kSpatialFields = {"location", "geometry", "points", "shapes"};
// No field is required, which fits the writer: it leaves out unset and empty parts, and a config
// with nothing set is written as an empty object.
constexpr RecordShape kSpatialShape{"SpatialConfig", kSpatialFields, 0, 0};

constexpr std::array<std::string_view, 4> kTimeseriesFields = {"resolution", "channels", "units", "bin_type"};
// No field is required on reading, although the writer puts `resolution` in each object.
constexpr RecordShape kTimeseriesShape{"TimeseriesConfig", kTimeseriesFields, 0, 0};

// The last name, `columns`, is taken by the default case in read_v3_column_section(), so a field
// added at the end needs a case of its own there.
constexpr std::array<std::string_view, 4> kColumnSectionFields = {"type_name", "compressed_size", "row_count",
                                                                  "columns"};
constexpr RecordShape kColumnSectionShape{"V3ColumnSection", kColumnSectionFields, 0b1111, 4};

// Null gives no list, while an empty array gives a list that is present but empty. The difference
// matters in to_info(), where a present plural list wins even when it is empty.
ReadResult<std::optional<std::vector<std::string>>> read_optional_string_list(const Value& v) {
  if (v.is_null()) return std::optional<std::vector<std::string>>{};
  ReadResult<std::vector<std::string>> list = json::read_string_list(v);
  if (!list) return unexpected(std::move(list).error());
  return std::optional<std::vector<std::string>>{std::move(list).value()};
}

// Null means no pair; other values go to json::read_string_pair, whose error is passed on.
ReadResult<std::optional<std::pair<std::string, std::string>>> read_optional_string_pair(const Value& v) {
  using Out = std::optional<std::pair<std::string, std::string>>;
  if (v.is_null()) return Out{};
  ReadResult<std::pair<std::string, std::string>> pair = json::read_string_pair(v);
  if (!pair) return unexpected(std::move(pair).error());
  return Out{std::move(pair).value()};
}

// A temporal config list entry: an array of configs, or one config object.
ReadResult<std::vector<TemporalConfig>> read_temporal_config_list(const Value& v) {
  // A lone object becomes a list of one config. A single config is recognised only as an object,
  // because an array at this level is taken as the list itself.
  if (v.is_object()) {
    ReadResult<TemporalConfig> one = read_temporal_config(v);
    if (!one) return unexpected(std::move(one).error());
    return std::vector<TemporalConfig>{std::move(one).value()};
  }
  // Everything that is not an object goes here, null included, and the list reader decides whether
  // to accept it.
  return json::read_list<TemporalConfig>(v, read_temporal_config);
}

}  // namespace

// ---- writing -------------------------------------------------------------------------

Value to_json(const NodeSchemaDefinition& r) {
  // All three members are written even when empty, because the shape requires each of them on
  // reading.
  Value out = Value::object();
  out.add("required_fields", string_list(r.required_fields));
  out.add("optional_fields", string_list(r.optional_fields));
  out.add("field_types", string_map(r.field_types));
  return out;
}

Value to_json(const ConnectionSchemaDefinition& r) {
  Value out = Value::object();
  out.add("source_type", Value::from_string(r.source_type));
  out.add("target_type", Value::from_string(r.target_type));
  // Written as null when unset, which the reader turns back into an unset value.
  out.add("cardinality", optional_string(r.cardinality));
  out.add("required_properties", string_list(r.required_properties));
  out.add("property_types", string_map(r.property_types));
  return out;
}

Value to_json(const SchemaDefinition& r) {
  Value out = Value::object();
  // Each entry goes through the to_json overload for its definition type, so the nested form
  // matches what read_schema_definition() expects.
  out.add("node_schemas", map_to_json(r.node_schemas));
  out.add("connection_schemas", map_to_json(r.connection_schemas));
  return out;
}

// Writes only the plural endpoint names, which the legacy reader accepts as well. Sets and
// property types are sorted, so equal records give equal text.
Value to_json(const ConnectionTypeInfo& r) {
  Value out = Value::object();
  out.add("source_types", sorted_string_list(r.source_types));
  out.add("target_types", sorted_string_list(r.target_types));
  out.add("property_types", sorted_string_map(r.property_types));
  return out;
}

Value to_json(const ConnectivityTriple& r) {
  Value out = Value::object();
  out.add("src", Value::from_string(r.src));
  out.add("conn", Value::from_string(r.conn));
  out.add("tgt", Value::from_string(r.tgt));
  // Written as an unsigned number, in line with the unsigned 64-bit read in
  // read_connectivity_triple().
  out.add("count", Value::from_uint(r.count));
  return out;
}

Value to_json(const TemporalConfig& r) {
  Value out = Value::object();
  out.add("valid_from", Value::from_string(r.valid_from));
  out.add("valid_to", Value::from_string(r.valid_to));
  return out;
}

// Only the parts that are set are written, so a config without any of them becomes an empty
// object.
Value to_json(const SpatialConfig& r) {
  Value out = Value::object();
  if (r.location) out.add("location", string_pair(*r.location));
  if (r.geometry) out.add("geometry", Value::from_string(*r.geometry));
  if (!r.points.empty()) {
    // `points` refers to a member inside `out`, so it is filled completely before anything else is
    // added to `out`.
    Value& points = out.add("points", Value::object());
    for (const auto& [name, pair] : r.points) points.add(name, string_pair(pair));
  }
  if (!r.shapes.empty()) out.add("shapes", string_map(r.shapes));
  return out;
}

Value to_json(const TimeseriesConfig& r) {
  Value out = Value::object();
  // Written even when empty, unlike the three members below, which are left out when they hold
  // nothing.
  out.add("resolution", Value::from_string(r.resolution));
  if (!r.channels.empty()) out.add("channels", string_list(r.channels));
  if (!r.units.empty()) out.add("units", string_map(r.units));
  if (r.bin_type) out.add("bin_type", Value::from_string(*r.bin_type));
  return out;
}

Value to_json(const V3ColumnSection& r) {
  Value out = Value::object();
  out.add("type_name", Value::from_string(r.type_name));
  // Both counts go out through the same unsigned call, but they are read back with different
  // widths: 64 bits for the size and 32 bits for the rows.
  out.add("compressed_size", Value::from_uint(r.compressed_size));
  out.add("row_count", Value::from_uint(r.row_count));
  out.add("columns", string_map(r.columns));
  return out;
}

// A missing schema is written as null, which read_optional_schema_definition() reads back as no
// schema. A schema without entries is still an object with two empty members.
Value schema_definition_to_json(const std::optional<SchemaDefinition>& r) {
  return r ? to_json(*r) : Value::null();
}

// The outer keys are node types and each value is a plain string map, so string_map() is called
// here rather than a record's to_json.
Value node_type_metadata_to_json(const NodeTypeMetadata& m) {
  Value out = Value::object();
  out.members.reserve(m.size());
  for (const auto& [type, props] : m) out.add(type, string_map(props));
  return out;
}

// The contents of each entry are sorted, but the connection types themselves follow the map's
// iteration order.
Value connection_type_metadata_to_json(const ConnectionTypeMetadata& m) { return map_to_json(m); }

// Rows keep the order of the vector. No rows give an empty array, which reads back as a present,
// empty list rather than as none.
Value type_connectivity_to_json(const std::vector<ConnectivityTriple>& rows) {
  Value out = Value::array();
  out.items.reserve(rows.size());
  for (const ConnectivityTriple& t : rows) out.push(to_json(t));
  return out;
}

Value temporal_node_configs_to_json(const TemporalNodeConfigs& m) { return map_to_json(m); }

// Each type gets an array even for a single config, so the lone-object form is accepted on reading
// but not produced here.
Value temporal_edge_configs_to_json(const TemporalEdgeConfigs& m) {
  Value out = Value::object();
  out.members.reserve(m.size());
  for (const auto& [type, configs] : m) {
    // The reference points into `out`, so the list is filled before the next type is added.
    Value& list = out.add(type, Value::array());
    for (const TemporalConfig& c : configs) list.push(to_json(c));
  }
  return out;
}

Value spatial_configs_to_json(const SpatialConfigs& m) { return map_to_json(m); }
Value timeseries_configs_to_json(const TimeseriesConfigs& m) { return map_to_json(m); }

// ---- reading ---------------------------------------------------------------------------

ReadResult<NodeSchemaDefinition> read_node_schema_definition(const Value& v) {
  NodeSchemaDefinition out;
  // The callback runs with the position of a field in kNodeSchemaFields. An error from one field
  // becomes the result of the whole read, and `out` is then discarded.
  ReadResult<void> r = json::read_record(v, kNodeSchemaShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(out.required_fields, json::read_string_list(f));
      case 1: return assign(out.optional_fields, json::read_string_list(f));
      default: return assign(out.field_types, json::read_string_map(f));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

ReadResult<ConnectionSchemaDefinition> read_connection_schema_definition(const Value& v) {
  ConnectionSchemaDefinition out;
  ReadResult<void> r = json::read_record(v, kConnSchemaShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(out.source_type, json::read_string(f));
      case 1: return assign(out.target_type, json::read_string(f));
      // The one field that may be null, which leaves the cardinality unset.
      case 2: return assign(out.cardinality, json::read_optional_string(f));
      case 3: return assign(out.required_properties, json::read_string_list(f));
      default: return assign(out.property_types, json::read_string_map(f));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

ReadResult<SchemaDefinition> read_schema_definition(const Value& v) {
  SchemaDefinition out;
  ReadResult<void> r = json::read_record(v, kSchemaShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    // The nested reader is passed along for each map entry, so an error inside one node definition
    // fails the whole schema.
    if (i == 0) return assign(out.node_schemas, json::read_map<NodeSchemaDefinition>(f, read_node_schema_definition));
    return assign(out.connection_schemas,
                  json::read_map<ConnectionSchemaDefinition>(f, read_connection_schema_definition));
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

ReadResult<std::optional<SchemaDefinition>> read_optional_schema_definition(const Value& v) {
  // Null is a valid input meaning no schema. It must be caught here, before the record reader that
  // expects a record.
  if (v.is_null()) return std::optional<SchemaDefinition>{};
  ReadResult<SchemaDefinition> schema = read_schema_definition(v);
  if (!schema) return unexpected(std::move(schema).error());
  return std::optional<SchemaDefinition>{std::move(schema).value()};
}

// Consumes the record, moving its strings into the result, so it can be called only on an rvalue.
// Repeated names collapse because the targets are sets.
ConnectionTypeInfo ConnectionTypeInfoLegacy::to_info() && {
  ConnectionTypeInfo info;
  auto endpoint_set = [](std::optional<std::vector<std::string>>& plural, std::optional<std::string>& single,
                         absl::flat_hash_set<std::string>& set) {
    // The plural list wins whenever it is present. With source_types ["A","B"] and source_type "C"
    // the result is {A, B} and "C" is ignored; an empty plural list gives an empty set even if a
    // single name is there.
    if (plural) {
      for (std::string& name : *plural) set.insert(std::move(name));
    } else if (single) {
      set.insert(std::move(*single));
    }
  };
  // The two ends are decided separately, so a record may take its sources from the plural list and
  // its target from the single name.
  endpoint_set(source_types, source_type, info.source_types);
  endpoint_set(target_types, target_type, info.target_types);
  info.property_types = std::move(property_types);
  return info;
}

// Keeps single and plural names apart just as they were given; merging is left to to_info(), so
// this step can't lose the difference between an absent and an empty list.
ReadResult<ConnectionTypeInfoLegacy> read_connection_type_info_legacy(const Value& v) {
  ConnectionTypeInfoLegacy out;
  ReadResult<void> r = json::read_record(v, kLegacyShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(out.source_type, json::read_optional_string(f));
      case 1: return assign(out.target_type, json::read_optional_string(f));
      case 2: return assign(out.source_types, read_optional_string_list(f));
      case 3: return assign(out.target_types, read_optional_string_list(f));
      default: return assign(out.property_types, json::read_string_map(f));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

// There is no separate reader for the current form: its three fields are a subset of the legacy
// ones, so both forms pass through the same path. The rvalue call lets to_info() move the strings
// out.
ReadResult<ConnectionTypeInfo> read_connection_type_info(const Value& v) {
  ReadResult<ConnectionTypeInfoLegacy> legacy = read_connection_type_info_legacy(v);
  if (!legacy) return unexpected(std::move(legacy).error());
  return std::move(legacy).value().to_info();
}

// Goes through read_connection_type_info() for each entry, so one map may mix old and new entry
// forms.
ReadResult<ConnectionTypeMetadata> read_connection_type_metadata(const Value& v) {
  return json::read_map<ConnectionTypeInfo>(v, read_connection_type_info);
}

// The inverse of node_type_metadata_to_json(): each node type maps to a plain string map, so no
// record shape is involved.
ReadResult<NodeTypeMetadata> read_node_type_metadata(const Value& v) {
  return json::read_map<TypeNameMap>(v, json::read_string_map);
}

ReadResult<ConnectivityTriple> read_connectivity_triple(const Value& v) {
  ConnectivityTriple out;
  ReadResult<void> r = json::read_record(v, kTripleShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(out.src, json::read_string(f));
      case 1: return assign(out.conn, json::read_string(f));
      case 2: return assign(out.tgt, json::read_string(f));
      // The count is read as an unsigned 64-bit number, unlike the three names before it.
      default: return assign(out.count, json::read_u64(f));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

ReadResult<std::optional<std::vector<ConnectivityTriple>>> read_type_connectivity(const Value& v) {
  using Out = std::optional<std::vector<ConnectivityTriple>>;
  // Null gives no value, which callers can tell apart from an empty array, read as a list with no
  // rows.
  if (v.is_null()) return Out{};
  ReadResult<std::vector<ConnectivityTriple>> rows = json::read_list<ConnectivityTriple>(v, read_connectivity_triple);
  if (!rows) return unexpected(std::move(rows).error());
  return Out{std::move(rows).value()};
}

ReadResult<TemporalConfig> read_temporal_config(const Value& v) {
  TemporalConfig out;
  ReadResult<void> r = json::read_record(v, kTemporalShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    // With two fields, position 0 is the start and the other position the end. A third field would
    // need a switch here, or it would overwrite valid_to.
    return assign(i == 0 ? out.valid_from : out.valid_to, json::read_string(f));
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

ReadResult<TemporalNodeConfigs> read_temporal_node_configs(const Value& v) {
  // Takes exactly one config per node type. Lists of configs are accepted only for connection
  // types, in the function below.
  return json::read_map<TemporalConfig>(v, read_temporal_config);
}

ReadResult<TemporalEdgeConfigs> read_temporal_edge_configs(const Value& v) {
  // Each type may hold either an array of configs or a lone config object;
  // read_temporal_config_list() turns both into a vector.
  return json::read_map<std::vector<TemporalConfig>>(v, read_temporal_config_list);
}

ReadResult<SpatialConfig> read_spatial_config(const Value& v) {
  SpatialConfig out;
  ReadResult<void> r = json::read_record(v, kSpatialShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      // Null is accepted for the location and the geometry and leaves them unset, while the two
      // maps below go straight to the map reader.
      case 0: return assign(out.location, read_optional_string_pair(f));
      case 1: return assign(out.geometry, json::read_optional_string(f));
      case 2:
        // Each named point is a two-string array, the form string_pair() writes.
        return assign(out.points, json::read_map<std::pair<std::string, std::string>>(f, json::read_string_pair));
      default: return assign(out.shapes, json::read_string_map(f));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

ReadResult<SpatialConfigs> read_spatial_configs(const Value& v) {
  return json::read_map<SpatialConfig>(v, read_spatial_config);
}

ReadResult<TimeseriesConfig> read_timeseries_config(const Value& v) {
  TimeseriesConfig out;
  ReadResult<void> r = json::read_record(v, kTimeseriesShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      // Read as a plain string, not as an optional one like bin_type below, because the record has
      // no unset state for it in its writer.
      case 0: return assign(out.resolution, json::read_string(f));
      case 1: return assign(out.channels, json::read_string_list(f));
      case 2: return assign(out.units, json::read_string_map(f));
      default: return assign(out.bin_type, json::read_optional_string(f));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

ReadResult<TimeseriesConfigs> read_timeseries_configs(const Value& v) {
  return json::read_map<TimeseriesConfig>(v, read_timeseries_config);
}

ReadResult<V3ColumnSection> read_v3_column_section(const Value& v) {
  V3ColumnSection out;
  ReadResult<void> r = json::read_record(v, kColumnSectionShape, [&](size_t i, const Value& f) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(out.type_name, json::read_string(f));
      case 1: return assign(out.compressed_size, json::read_u64(f));
      // Read as a 32-bit number, narrower than the compressed size above it. A change of width
      // must be made here and in the record together.
      case 2: return assign(out.row_count, json::read_u32(f));
      default: return assign(out.columns, json::read_string_map(f));
    }
  });
  if (!r) return unexpected(std::move(r).error());
  return out;
}

ReadResult<std::vector<V3ColumnSection>> read_column_sections(const Value& v) {
  // Sections are returned in the order of the input array, and an error in one of them fails the
  // whole list.
  return json::read_list<V3ColumnSection>(v, read_v3_column_section);
}

// ---- schema validation findings ---------------------------------------------------------

namespace {

// Joins several lambdas into one callable for std::visit. The using-declaration brings their call
// operators into one overload set, so the alternative's type picks the lambda.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

std::string_view SchemaValidationError::error_type() const {
  // The table is indexed by the position of the held alternative, so its order must follow the
  // variant's declaration. A new alternative needs an entry at the same place, or the index would
  // pick a wrong code or run past the end.
  static constexpr std::array<std::string_view, 6> kCodes = {
      "missing_required_field",      "type_mismatch",       "invalid_connection_endpoint",
      "missing_connection_property", "undefined_node_type", "undefined_connection_type"};
  return kCodes[v_.index()];
}

std::string SchemaValidationError::message() const {
  using namespace schema_error;
  // There is no catch-all lambda, so a new kind of finding does not compile until it gets a
  // message here.
  return std::visit(
      Overload{
          [](const MissingRequiredField& e) {
            return "Missing required field '" + e.field + "' on " + e.node_type + " node '" + e.node_title + "'";
          },
          [](const TypeMismatch& e) {
            return "Type mismatch on " + e.node_type + " node '" + e.node_title + "': field '" + e.field +
                   "' expected " + e.expected_type + ", got " + e.actual_type;
          },
          // Two blanks before "but found".
          [](const InvalidConnectionEndpoint& e) {
            // With connection type "R", expected A to B and found A to C, the text is: Invalid
            // connection 'R': expected A->B  but found A->C.
            return "Invalid connection '" + e.connection_type + "': expected " + e.expected_source + "->" +
                   e.expected_target + "  but found " + e.actual_source + "->" + e.actual_target;
          },
          [](const MissingConnectionProperty& e) {
            return "Missing required property '" + e.property + "' on " + e.connection_type + " connection from '" +
                   e.source_title + "' to '" + e.target_title + "'";
          },
          [](const UndefinedNodeType& e) {
            // With type "A" and a count of 3 this gives: Node type 'A' (3 nodes) exists in graph
            // but not defined in schema. The plural is used for a count of 1 too.
            return "Node type '" + e.node_type + "' (" + std::to_string(e.count) +
                   " nodes) exists in graph but not defined in schema";
          },
          [](const UndefinedConnectionType& e) {
            return "Connection type '" + e.connection_type + "' (" + std::to_string(e.count) +
                   " connections) exists in graph but not defined in schema";
          },
      },
      v_);
}

// Gives the details of the finding as ordered name and text pairs. The names are views of string
// literals and outlive the finding, while the values are copies.
std::vector<std::pair<std::string_view, std::string>> SchemaValidationError::fields() const {
  using namespace schema_error;
  using Fields = std::vector<std::pair<std::string_view, std::string>>;
  return std::visit(
      Overload{
          [](const MissingRequiredField& e) {
            return Fields{{"node_type", e.node_type}, {"node_title", e.node_title}, {"field", e.field}};
          },
          [](const TypeMismatch& e) {
            // Lists the same five details that the message uses, with the node first and the types
            // last.
            return Fields{{"node_type", e.node_type},
                          {"node_title", e.node_title},
                          {"field", e.field},
                          {"expected_type", e.expected_type},
                          {"actual_type", e.actual_type}};
          },
          [](const InvalidConnectionEndpoint& e) {
            return Fields{{"connection_type", e.connection_type},
                          {"expected_source", e.expected_source},
                          {"expected_target", e.expected_target},
                          {"actual_source", e.actual_source},
                          {"actual_target", e.actual_target}};
          },
          [](const MissingConnectionProperty& e) {
            return Fields{{"connection_type", e.connection_type},
                          {"source_title", e.source_title},
                          {"target_title", e.target_title},
                          {"property", e.property}};
          },
          [](const UndefinedNodeType& e) {
            // The count is turned into decimal text, since each value in the list is a string.
            return Fields{{"node_type", e.node_type}, {"count", std::to_string(e.count)}};
          },
          [](const UndefinedConnectionType& e) {
            return Fields{{"connection_type", e.connection_type}, {"count", std::to_string(e.count)}};
          },
      },
      v_);
}

}  // namespace ombrix
