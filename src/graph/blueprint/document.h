// The blueprint document: how a graph is built from a directory of CSV
// files (settings, node types bound to files, their connections and
// timeseries, and the compute steps run before loading).
//
// `read_blueprint` takes the whole JSON text and returns the document or one
// message ending in " at line {} column {}"; nothing of a partly read
// document is returned. Every record may be an object (unknown keys skipped
// at every level, a key given twice refused) or an array of its fields in
// declared order. Maps keep document order; a key written twice keeps its
// first place and takes the later value.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/blueprint/compute_op.h"
#include "graph/blueprint/ordered_map.h"
#include "graph/io/json_reader.h"

namespace ombrix::blueprint {

struct Settings {
  std::optional<std::string> input_root;   // also written "root"
  std::optional<std::string> output_path;
  std::optional<std::string> output_file;  // also written "output"
  bool auto_purge = false;
};

struct FkEdge {
  std::string target;  // target node type
  std::string fk;      // column holding the target's id
};

struct JunctionEdge {
  std::string csv;
  std::string source_fk;
  std::string target;
  std::string target_fk;
  std::vector<std::string> properties;
  OrderedMap<std::string> property_types;
  // The connection type, when the entry's key is not its name.
  std::optional<std::string> connection_type;
};

struct Connections {
  OrderedMap<FkEdge> fk_edges;
  OrderedMap<JunctionEdge> junction_edges;
};

// Where a row's time is read: one column, or component name -> column.
using TimeKeyParts = OrderedMap<std::string>;
using TimeKey = std::variant<std::string, TimeKeyParts>;

struct TimeseriesSpec {
  TimeKey time_key;
  OrderedMap<std::string> channels;
  std::optional<std::string> resolution;
  OrderedMap<std::string> units;
};

struct NodeSpec {
  std::optional<std::string> csv;
  std::optional<std::string> pk;     // absent: "id"; "auto": "_{type}_id"
  std::optional<std::string> title;  // absent: the id column
  std::optional<std::string> parent;
  std::optional<std::string> parent_fk;
  OrderedMap<std::string> properties;  // column -> type name
  std::vector<std::string> skipped;
  OrderedMap<json::Value> filter;  // column -> condition, unchecked here
  Connections connections;
  OrderedMap<NodeSpec> sub_nodes;
  std::optional<TimeseriesSpec> timeseries;
};

struct Blueprint {
  Settings settings;
  OrderedMap<NodeSpec> nodes;
  std::vector<ComputeOp> compute;
};

json::ReadResult<Blueprint> read_blueprint(std::string_view text);

}  // namespace ombrix::blueprint
