// FileMetadata: everything a saved graph carries besides its topology and
// its column data — the declared schema, the index definitions to rebuild,
// the recorded type metadata, aliases, parent types, the per-type
// configurations, the auto-vacuum threshold, the blob layout of a
// saved-graph file and the graph's cached connection statistics.
//
// Outside memory it is one JSON document in two renderings that one reader
// takes back:
//   compact  the header of a saved-graph file: the members of every object in
//            ascending byte order of their names, no white space;
//   pretty   `metadata.json` of a disk-graph directory: the fields in
//            declared order, two spaces of indentation per level.
// Every key is optional on reading (`{}` is a valid document); unknown keys
// are skipped, a repeated key fails, and the document may also be an array
// of the field values in declared order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/io/json_reader.h"
#include "graph/schema_records.h"

namespace ombrix {

// The library version a saved graph records as its writer.
inline constexpr std::string_view kLibraryVersion = "0.10.0";

struct FileMetadata {
  // The data layout version; from_graph puts 2, an absent key reads as 0.
  uint32_t core_data_version = 0;
  std::string library_version;
  std::optional<SchemaDefinition> schema_definition;
  std::vector<std::pair<std::string, std::string>> property_index_keys;
  std::vector<std::pair<std::string, std::vector<std::string>>> composite_index_keys;
  std::vector<std::pair<std::string, std::string>> range_index_keys;
  NodeTypeMetadata node_type_metadata;
  ConnectionTypeMetadata connection_type_metadata;
  StringMap id_field_aliases;
  StringMap title_field_aliases;
  // None: automatic vacuum off (written as null). A non-finite value is
  // written as null too, so it reads back as off.
  std::optional<double> auto_vacuum_threshold = kDefaultAutoVacuumThreshold;
  StringMap parent_types;
  SpatialConfigs spatial_configs;
  TimeseriesConfigs timeseries_configs;
  TemporalNodeConfigs temporal_node_configs;
  TemporalEdgeConfigs temporal_edge_configs;
  uint32_t timeseries_data_version = 2;
  // The blob layout of a saved-graph file, filled by the file writer; zero
  // and empty everywhere else.
  uint64_t topology_compressed_size = 0;
  std::vector<V3ColumnSection> column_sections;  // in blob order
  uint64_t embeddings_compressed_size = 0;
  uint64_t timeseries_compressed_size = 0;
  // The connections section right after the topology (connection_columns.h);
  // zero, and left out of the document, when the topology holds the
  // connections as records (files of core data version 3 and before).
  uint64_t connections_compressed_size = 0;
  // The graph's caches, present only when they were filled; the key is left
  // out of the document otherwise.
  std::optional<EdgeTypeCounts> edge_type_counts;
  std::optional<std::vector<ConnectivityTriple>> type_connectivity;

  friend bool operator==(const FileMetadata&, const FileMetadata&) = default;

  // Copies the graph's metadata and the filled caches (never computing
  // them); versions 2 and "0.10.0", blob layout empty.
  static FileMetadata from_graph(const DirGraph& g);

  // Reads either rendering. Nothing but white space may follow the
  // document; containers nest at most 127 deep. The error is the JSON
  // reader's message.
  static json::ReadResult<FileMetadata> read_json(std::string_view text);
  // The same, from a parsed tree.
  static json::ReadResult<FileMetadata> read_value(const json::Value& v);

  // The document as a tree, fields in declared order; absent caches left
  // out, an absent schema and an absent or non-finite threshold as null.
  json::Value to_json_value() const;
  // The saved-graph header rendering of to_json_value().
  std::string write_json_compact() const;
  // The `metadata.json` rendering.
  std::string write_json_pretty() const;

  // Empties both type-metadata maps, which a directory keeps in files of
  // their own; the document still names them, as empty objects.
  void clear_type_metadata();
};

// Moves the record's parts into a freshly loaded graph, each replacing the
// graph's part of the same name, and drops every built index (the loader
// calls `rebuild_indexes_from_keys` once the nodes are in). The graph's format version becomes 3 and its
// library version the document's. Counts present replace the count cache;
// connectivity present (even empty) replaces the connectivity cache. Without
// it and with `derive_connectivity`, the connectivity is derived from the
// connection-type metadata: one row per (source type, target type) of each
// connection type, every row carrying that type's cached total (0 when
// uncached). The blob layout and the version numbers are dropped.
void apply_file_metadata(DirGraph& g, FileMetadata meta, bool derive_connectivity);

}  // namespace ombrix
