// The pieces every writer of the describe text shares: escaping, core and
// supporting node types, the size tier, the capability flags of a node type
// with their inventory codes, the sample text of a value, and the writers
// of each part of the text (one file each, declared here so the entry and
// the overviews can call them).
//
// A supporting node type is one named as a child in the graph's
// parent_types map; every other type is a core type. The describe texts
// list, count and search core types and fold supporting types into their
// parents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "datatypes/values.h"
#include "graph/introspection/schema_overview.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace ombrix::describe {

inline constexpr std::string_view kGraphOpen = "<graph ombrix_version=\"0.10.0\"";

// `&` -> "&amp;", then `<`, `>` and `"`; apostrophes stay.
std::string xml_escape(std::string_view s);

// "a,b,c", or the first ten names followed by ",... (N total)"; escaped.
std::string endpoint_text(const std::vector<std::string>& names);

// A key for the heterogeneous lookups of the graph's string maps.
inline absl::string_view map_key(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// Equality ignoring the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

bool is_supporting(const DirGraph& g, std::string_view type);
// Core type names of the type index, in no defined order.
std::vector<std::string> core_type_names(const DirGraph& g);

// 0: < 16 core types, 1: 16..200, 2: 201..5000, 3: 5001 and more.
int describe_size_tier(const DirGraph& g);

struct TypeCapabilities {
  bool timeseries = false;
  bool location = false;
  bool geometry = false;
  bool embeddings = false;
};
using CapabilityMap = absl::flat_hash_map<std::string, TypeCapabilities>;

// The flags of one type from its own configuration.
TypeCapabilities capabilities_of(const DirGraph& g, std::string_view name);
// One entry per type name of the type index, supporting types included.
CapabilityMap type_capabilities(const DirGraph& g);
// Parents take on the flags of their supporting types (one level).
void propagate_capabilities(CapabilityMap& caps,
                            const absl::flat_hash_map<std::string, std::string>& parent_types);
// "Name[size,props]" or "Name[size,props,ts,geo,vec]", the name escaped.
std::string type_inventory_entry(std::string_view name, uint64_t node_count, uint64_t property_count,
                                 const TypeCapabilities& caps);
// Number of declared properties of a type (0 without metadata).
uint64_t declared_property_count(const DirGraph& g, std::string_view type);

// The text of a value in a sample; strings above `truncate` characters (a
// limit above 3) are cut to limit - 3 characters and "...".
std::string sample_value_text(const Value& v, std::optional<uint64_t> truncate);

// Null and NaN are left out of samples and statistics.
bool is_null_or_nan(const Value& v);

// The read-only and schema-locked lines, when their flags are set.
void header_flag_lines(std::string& out, const DirGraph& g);

// ---- writers ----

using ConnectionLists = absl::flat_hash_map<std::string, NeighborLists>;

// The `type` element of one node type (never fails).
void describe_types_detail(std::string& out, const DirGraph& g, std::string_view type, const TypeCapabilities& caps,
                           std::string_view indent, const ConnectionLists* precomputed,
                           std::optional<uint64_t> sample_truncate);
// Exact lists up to 50,000 nodes; above, estimated from the first 10,000.
Expected<NeighborLists, std::string> type_connection_summary(const DirGraph& g, std::string_view type);

void conventions_section(std::string& out, const CapabilityMap& caps);
void extensions_section(std::string& out, const DirGraph& g);
void describe_connections_summary(std::string& out, const DirGraph& g,
                                  const std::vector<ConnectionTypeOverview>& records);
void exploration_hints(std::string& out, const DirGraph& g, const std::vector<ConnectionTypeOverview>& records);

// Tier 0.
void describe_full_inventory(std::string& out, const DirGraph& g, std::optional<uint64_t> sample_truncate);
// Tiers 1 and 2 (`top50` for tier 2).
void describe_overview(std::string& out, const DirGraph& g, bool top50);
// Tier 3.
void describe_huge_overview(std::string& out, const DirGraph& g);

void describe_connections_overview(std::string& out, const DirGraph& g);
Expected<void, std::string> describe_connections_detail(std::string& out, const DirGraph& g,
                                                       const std::vector<std::string>& names, uint64_t max_pairs,
                                                       std::optional<uint64_t> sample_truncate);

void describe_type_search(std::string& out, const DirGraph& g, std::string_view pattern);

}  // namespace ombrix::describe
