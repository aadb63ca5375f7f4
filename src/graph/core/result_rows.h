// The records that the fluent read-outs collect for Python: the connections
// of selected nodes grouped by parent, and the per-group numbers of grouped
// counts and calculations. Plain owned data, built by the selection methods
// and turned into dicts by the binding layer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/values.h"

namespace ombrix {

struct ConnectionInfo {
  std::string connection_type;
  Value peer_id;
  Value peer_title;
  absl::flat_hash_map<std::string, Value> connection_properties;
  // Left out only when the caller asked for no node properties.
  std::optional<absl::flat_hash_map<std::string, Value>> node_properties;
};

struct NodeConnections {
  std::string title;
  std::string node_type;
  Value id;
  std::vector<ConnectionInfo> incoming;
  std::vector<ConnectionInfo> outgoing;
};

struct ConnectionGroup {
  // The parent's title as text, or "Direct Lookup" for a selection without
  // parents.
  std::string title;
  std::vector<NodeConnections> nodes;
  std::optional<std::string> parent_type;
  std::optional<uint32_t> parent_idx;
  std::optional<Value> parent_id;
};

struct GroupedValue {
  std::optional<std::string> name;
  std::optional<std::string> error;
  std::optional<uint32_t> parent_idx;
  Value value;
};

}  // namespace ombrix
