// The graph's own names as sorted lists: node types, connection types and
// the secondary indexes, for the schema procedures of Cypher.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "graph/dir_graph.h"

namespace ombrix {

// Every node type of the type index, sorted by name (bytes).
std::vector<std::string> sorted_node_type_names(const DirGraph& g);
// Every connection type named by the connection metadata or the edge-type
// counts, once each, sorted by name.
std::vector<std::string> procedure_type_table(const DirGraph& g);

enum class IndexKind : uint8_t { Equality, Composite, Range };

struct IndexRecord {
  // "Person.name" or, for a composite index, "Person.(first,last)".
  std::string name;
  IndexKind kind = IndexKind::Equality;
  std::string node_type;
  std::vector<std::string> properties;
  std::string entity_type = "NODE";
  std::string state = "ONLINE";
};
// The graph's indexes sorted by name, then kind.
std::vector<IndexRecord> schema_summary(const DirGraph& g);

}  // namespace ombrix
