// The CSV exports: the directory tree that a blueprint reads back
// (nodes/T.csv, nodes/P/T.csv for a sub-node type T of P, connections/C.csv
// and blueprint.json), and the flat pair of node and edge files.
//
// Type names come from data, so each becomes a path component only through
// fs::encode_name_component in its readable style: "Person" stays "Person",
// "../x" cannot leave the output directory. blueprint.json keys every type by
// its real name and names the encoded file under "csv".
//
// The directory export writes its tree into a hidden directory beside the
// target and swaps it in (files mode 0666, directories 0777, less the
// file-creation mask): a failure or a kill leaves the earlier export whole,
// and the next export of the same target removes what a killed one left.
// Files of a target directory that are not an export's own entries (nodes/,
// connections/, blueprint.json) stay.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "graph/core/selection.h"

namespace ombrix {

class DirGraph;

// A CSV field: quoted (inner double quotes doubled) when the text holds a
// comma, a double quote, a line feed or a carriage return; else unchanged.
void append_csv_field(std::string& out, std::string_view text);
std::string csv_escape_field(std::string_view text);

struct CsvExportSummary {
  std::string output_dir;
  std::vector<std::string> lines;  // progress lines, in order
  std::map<std::string, uint64_t> node_counts;
  std::map<std::string, uint64_t> connection_counts;
  uint64_t files_written = 0;
};

// Writes the directory tree under `output_dir` (used as given). `selection`
// may be null (the whole graph). The error is the message the Python method
// raises ("Failed to write nodes/T.csv: No such file or directory (os error
// 2)").
Expected<CsvExportSummary, std::string> export_csv_dir(const DirGraph& graph, const std::string& output_dir,
                                                       const Selection* selection);

// ---- blueprint.json ----

struct ExportTypeEntry {
  std::string type_name;
  std::optional<std::string> parent;
  std::map<std::string, std::string> property_types;  // name -> "int", "float", ...
};

struct ExportJunctionEntry {
  std::string connection_type;
  std::string source_type;  // of the first collected edge
  std::string target_type;
  std::vector<std::string> property_names;  // ascending
  std::string csv;                          // its file, relative to the output directory
  std::map<std::string, std::string> property_types;  // name -> kind, as for node types
};

// "int", "float", "bool", "date" or "string".
std::string_view export_value_type_name(ValueTag tag);
// The node file of a type relative to the output directory, with "/"
// separators: "nodes/T.csv" or "nodes/P/T.csv", names encoded.
std::string export_node_file(std::string_view type_name, const std::optional<std::string>& parent);
std::string export_connection_file(std::string_view connection_type);
// The file of one (source type, target type) pair of a connection type that
// joins several: "connections/C/S/T.csv", names encoded.
std::string export_connection_pair_file(std::string_view connection_type, std::string_view source_type,
                                        std::string_view target_type);
// The document text: types in ascending name order, junctions likewise.
std::string build_export_blueprint(const std::vector<ExportTypeEntry>& types,
                                   const std::vector<ExportJunctionEntry>& junctions);

// ---- the flat pair ----

struct CsvPair {
  std::string nodes;  // "id,type,title" and a line per node (its index)
  std::string edges;  // "source,target,type" and a line per edge
};
CsvPair export_csv_pair(const DirGraph& graph, const Selection* selection);
// The two file names of the pair for `path`: its last component loses a
// final ".csv" and gains "_nodes.csv" / "_edges.csv" ("d/out.csv" and
// "d/out" both give "d/out_nodes.csv" and "d/out_edges.csv").
std::pair<std::string, std::string> csv_pair_paths(std::string_view path);

}  // namespace ombrix
