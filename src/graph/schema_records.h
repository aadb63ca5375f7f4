// The small records that describe a graph's types rather than its data: the
// declared schema, the observed metadata of connection types, the
// type-connectivity rows, the temporal, spatial and timeseries
// configurations of a type, and the findings of schema validation.
//
// All of them are saved as JSON inside the graph metadata. Writers turn a
// record into a JSON tree (keys in field order, maps in their iteration
// order; `ConnectionTypeInfo` sorted so that equal metadata gives equal
// text) that the metadata writer prints pretty or compact. Readers are
// lenient: unknown keys are skipped and a record may be an array of its field
// values in field order, while missing, repeated and mistyped fields fail
// with the JSON reader's message (graph/io/json_reader.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "graph/io/json_reader.h"

namespace ombrix {

// Property name to type name. The type names are opaque here: other parts
// of the system produce and interpret them.
using TypeNameMap = absl::flat_hash_map<std::string, std::string>;

struct NodeSchemaDefinition {
  std::vector<std::string> required_fields;
  std::vector<std::string> optional_fields;
  TypeNameMap field_types;
  friend bool operator==(const NodeSchemaDefinition&, const NodeSchemaDefinition&) = default;
};

struct ConnectionSchemaDefinition {
  std::string source_type;
  std::string target_type;
  std::optional<std::string> cardinality;  // free text such as "one-to-many"
  std::vector<std::string> required_properties;
  TypeNameMap property_types;
  friend bool operator==(const ConnectionSchemaDefinition&, const ConnectionSchemaDefinition&) = default;
};

struct SchemaDefinition {
  absl::flat_hash_map<std::string, NodeSchemaDefinition> node_schemas;
  absl::flat_hash_map<std::string, ConnectionSchemaDefinition> connection_schemas;
  friend bool operator==(const SchemaDefinition&, const SchemaDefinition&) = default;
};

// What the graph has observed about one connection type.
struct ConnectionTypeInfo {
  absl::flat_hash_set<std::string> source_types;
  absl::flat_hash_set<std::string> target_types;
  TypeNameMap property_types;
  friend bool operator==(const ConnectionTypeInfo&, const ConnectionTypeInfo&) = default;
};

// The form a stored `ConnectionTypeInfo` is read through: the current keys
// (plural endpoint sets) and those of an older layout that named one
// endpoint type each.
struct ConnectionTypeInfoLegacy {
  std::optional<std::string> source_type;
  std::optional<std::string> target_type;
  std::optional<std::vector<std::string>> source_types;
  std::optional<std::vector<std::string>> target_types;
  TypeNameMap property_types;

  // The plural set when given (even empty), else the one singular name,
  // else nothing.
  ConnectionTypeInfo to_info() &&;
};

struct ConnectivityTriple {
  std::string src;   // source node type
  std::string conn;  // connection type
  std::string tgt;   // target node type
  uint64_t count = 0;
  friend bool operator==(const ConnectivityTriple&, const ConnectivityTriple&) = default;
};

// The names of the two properties that bound the validity of a node or
// connection type.
struct TemporalConfig {
  std::string valid_from;
  std::string valid_to;
  friend bool operator==(const TemporalConfig&, const TemporalConfig&) = default;
};

struct SpatialConfig {
  std::optional<std::pair<std::string, std::string>> location;  // latitude, longitude property
  std::optional<std::string> geometry;                           // property holding WKT
  absl::flat_hash_map<std::string, std::pair<std::string, std::string>> points;
  absl::flat_hash_map<std::string, std::string> shapes;
  friend bool operator==(const SpatialConfig&, const SpatialConfig&) = default;
};

struct TimeseriesConfig {
  std::string resolution;             // "year", "month" or "day" as the setters store it
  std::vector<std::string> channels;  // in registration order
  absl::flat_hash_map<std::string, std::string> units;
  std::optional<std::string> bin_type;
  friend bool operator==(const TimeseriesConfig&, const TimeseriesConfig&) = default;
};

// One node type's column blob in a saved-graph file: where the blob ends
// follows from its compressed size, and the rows and column types let the
// loader check the decoded store against what was saved.
struct V3ColumnSection {
  std::string type_name;
  uint64_t compressed_size = 0;
  uint32_t row_count = 0;
  // Property name to column type ("int64", "float64", "uniqueid", "bool",
  // "date", "string", "mixed").
  absl::flat_hash_map<std::string, std::string> columns;
  friend bool operator==(const V3ColumnSection&, const V3ColumnSection&) = default;
};

using NodeTypeMetadata = absl::flat_hash_map<std::string, TypeNameMap>;
using ConnectionTypeMetadata = absl::flat_hash_map<std::string, ConnectionTypeInfo>;
using TemporalNodeConfigs = absl::flat_hash_map<std::string, TemporalConfig>;
// A connection type may carry several validity intervals.
using TemporalEdgeConfigs = absl::flat_hash_map<std::string, std::vector<TemporalConfig>>;
using SpatialConfigs = absl::flat_hash_map<std::string, SpatialConfig>;
using TimeseriesConfigs = absl::flat_hash_map<std::string, TimeseriesConfig>;

// ---- writing ---------------------------------------------------------------

json::Value to_json(const NodeSchemaDefinition& r);
json::Value to_json(const ConnectionSchemaDefinition& r);  // absent cardinality: null
json::Value to_json(const SchemaDefinition& r);
// Endpoint sets as arrays and property types as an object, all in ascending
// byte order.
json::Value to_json(const ConnectionTypeInfo& r);
json::Value to_json(const ConnectivityTriple& r);
json::Value to_json(const TemporalConfig& r);
// `location` and `geometry` only when set, `points` and `shapes` only when
// not empty.
json::Value to_json(const SpatialConfig& r);
// `channels` and `units` only when not empty, `bin_type` only when set.
json::Value to_json(const TimeseriesConfig& r);
json::Value to_json(const V3ColumnSection& r);

json::Value schema_definition_to_json(const std::optional<SchemaDefinition>& r);  // none: null
json::Value node_type_metadata_to_json(const NodeTypeMetadata& m);
json::Value connection_type_metadata_to_json(const ConnectionTypeMetadata& m);
json::Value type_connectivity_to_json(const std::vector<ConnectivityTriple>& rows);
json::Value temporal_node_configs_to_json(const TemporalNodeConfigs& m);
json::Value temporal_edge_configs_to_json(const TemporalEdgeConfigs& m);  // arrays of configs
json::Value spatial_configs_to_json(const SpatialConfigs& m);
json::Value timeseries_configs_to_json(const TimeseriesConfigs& m);

// ---- reading ---------------------------------------------------------------
// Each reader takes the JSON tree of the value and returns the record or the
// JSON reader's message. In maps keyed by type name a name given twice keeps
// the later value.

json::ReadResult<NodeSchemaDefinition> read_node_schema_definition(const json::Value& v);
json::ReadResult<ConnectionSchemaDefinition> read_connection_schema_definition(const json::Value& v);
json::ReadResult<SchemaDefinition> read_schema_definition(const json::Value& v);
// The `schema_definition` value: null means no schema.
json::ReadResult<std::optional<SchemaDefinition>> read_optional_schema_definition(const json::Value& v);
json::ReadResult<ConnectionTypeInfoLegacy> read_connection_type_info_legacy(const json::Value& v);
json::ReadResult<ConnectionTypeInfo> read_connection_type_info(const json::Value& v);
// The `connection_type_metadata` value, which must be an object.
json::ReadResult<ConnectionTypeMetadata> read_connection_type_metadata(const json::Value& v);
json::ReadResult<NodeTypeMetadata> read_node_type_metadata(const json::Value& v);
json::ReadResult<ConnectivityTriple> read_connectivity_triple(const json::Value& v);
// The `type_connectivity` value: null means no table.
json::ReadResult<std::optional<std::vector<ConnectivityTriple>>> read_type_connectivity(const json::Value& v);
json::ReadResult<TemporalConfig> read_temporal_config(const json::Value& v);
json::ReadResult<TemporalNodeConfigs> read_temporal_node_configs(const json::Value& v);
// Each connection type maps to an array of configs; a single config object
// (the layout of files that kept one config per connection type) reads as a
// list of one.
json::ReadResult<TemporalEdgeConfigs> read_temporal_edge_configs(const json::Value& v);
// Every key optional; the array form may leave off trailing values.
json::ReadResult<SpatialConfig> read_spatial_config(const json::Value& v);
json::ReadResult<SpatialConfigs> read_spatial_configs(const json::Value& v);
json::ReadResult<TimeseriesConfig> read_timeseries_config(const json::Value& v);
json::ReadResult<TimeseriesConfigs> read_timeseries_configs(const json::Value& v);
// Every key required, in the array form too.
json::ReadResult<V3ColumnSection> read_v3_column_section(const json::Value& v);
// The `column_sections` value, an array of sections.
json::ReadResult<std::vector<V3ColumnSection>> read_column_sections(const json::Value& v);

// Text conveniences: parse `text` as one JSON value and read it.
template <class T, class F>
json::ReadResult<T> read_json_text(std::string_view text, F&& reader) {
  json::ReadResult<json::Value> tree = json::parse(text);
  if (!tree) return unexpected(std::move(tree).error());
  return reader(*tree);
}

// ---- schema validation findings ---------------------------------------------

namespace schema_error {
struct MissingRequiredField {
  std::string node_type, node_title, field;
};
struct TypeMismatch {
  std::string node_type, node_title, field, expected_type, actual_type;
};
struct InvalidConnectionEndpoint {
  std::string connection_type, expected_source, expected_target, actual_source, actual_target;
};
struct MissingConnectionProperty {
  std::string connection_type, source_title, target_title, property;
};
struct UndefinedNodeType {
  std::string node_type;
  uint64_t count = 0;
};
struct UndefinedConnectionType {
  std::string connection_type;
  uint64_t count = 0;
};
}  // namespace schema_error

// One violation found by schema validation.
class SchemaValidationError {
 public:
  using Variant = std::variant<schema_error::MissingRequiredField, schema_error::TypeMismatch,
                               schema_error::InvalidConnectionEndpoint, schema_error::MissingConnectionProperty,
                               schema_error::UndefinedNodeType, schema_error::UndefinedConnectionType>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  SchemaValidationError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& variant() const { return v_; }
  // "missing_required_field", "type_mismatch", ...
  std::string_view error_type() const;
  std::string message() const;
  // The fields as (key, text) pairs in field order, counts in decimal: the
  // keys validation hands to Python between "error_type" and "message".
  std::vector<std::pair<std::string_view, std::string>> fields() const;

 private:
  Variant v_;
};

}  // namespace ombrix
