// The records behind the schema methods of KnowledgeGraph, the describe
// texts and the Cypher schema procedures: per connection type its count,
// endpoint types and property names; per node type its property statistics
// and its neighbour types; the indexes; the sorted type names.
//
// Every function only reads the graph (the edge-type counts it asks for may
// be computed and cached by the graph itself) and works on every storage
// form. Names sort by their UTF-8 bytes; keys the interner does not hold are
// named "<unknown>".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/values.h"
#include "graph/schema.h"

namespace ombrix {

class DirGraph;

// ---- connection types ----

struct ConnectionTypeOverview {
  std::string connection_type;
  std::vector<std::string> source_types;    // sorted, unique
  std::vector<std::string> target_types;    // sorted, unique
  std::vector<std::string> property_names;  // sorted, unique
  uint64_t count = 0;
};

// One record per connection type, by name. With connection-type metadata the
// records are the declared types with the cached counts (endpoints of a
// declared type without any are filled in from the type-connectivity cache,
// or else from the first 1,000,000 connections); without metadata one scan
// over the connections.
std::vector<ConnectionTypeOverview> connection_type_overview(const DirGraph& g);

// ---- node type statistics ----

struct PropertyOverview {
  std::string name;
  std::string type;
  std::optional<std::vector<Value>> values;  // 1..max_values distinct values, sorted
  std::optional<Value> sample;               // one value when there are more
  uint64_t non_null = 0;                     // scaled to the type's size when sampled
  uint64_t unique = 0;                       // at most max_values + 1 (max_values > 0)
};

// The type name of a value's variant in the statistics ("int", "str", ...).
std::string_view statistics_type_name(const Value& v);

// Statistics of each property of a node type: "title", "id", then the
// other names in byte order. With `sample` on and a sample size below the
// type's node count n, the nodes at positions 0, step, 2 step, ... (step =
// n / sample_size) are read. max_values 0 means no limit and no listing.
// Error: "Node type '{}' not found".
Expected<std::vector<PropertyOverview>, std::string> property_overview(const DirGraph& g, std::string_view node_type,
                                                                       uint64_t max_values, bool sample,
                                                                       uint64_t sample_size);

struct NeighborOverview {
  std::string connection_type;
  std::string peer_type;  // target type (outgoing) or source type (incoming)
  uint64_t count = 0;
};

struct NeighborLists {
  std::vector<NeighborOverview> outgoing;
  std::vector<NeighborOverview> incoming;
};

// Every connection of every node of the type, counted per (connection type,
// peer type) in each direction, sorted by connection type then peer type.
// Error: "Node type '{}' not found".
Expected<NeighborLists, std::string> neighbors_overview(const DirGraph& g, std::string_view node_type);

// ---- indexes ----

enum class IndexKind : uint8_t { Property, Composite, Range };

struct IndexOverview {
  // "Person.name" for a single-property or a range index (the kind tells
  // them apart), "Person.(first,last)" for a composite index.
  std::string name;
  std::vector<std::string> labels_or_types;  // the indexed node type
  std::vector<std::string> properties;       // in the index's own order
  std::string entity_type = "NODE";
  std::string state = "ONLINE";
  IndexKind kind = IndexKind::Property;
};

// Every equality, composite and range index, by name and then kind.
std::vector<IndexOverview> index_overview(const DirGraph& g);

// ---- type names ----

// Node types with nodes or declared in the metadata, sorted.
std::vector<std::string> sorted_node_type_names(const DirGraph& g);
// Connection types declared in the metadata or holding connections, sorted.
std::vector<std::string> sorted_connection_type_names(const DirGraph& g);

}  // namespace ombrix
