/*
 * Builds sorted, duplicate-free lists of a graph's node types, connection types and indexes. Every
 * function works alone on the graph it is given: it collects names, sorts them and returns a new
 * vector. Duplicates are removed by a set or by std::unique, which merges only neighbours and so
 * has to run after the sort.
 */
#include "graph/introspection/schema_listing.h"

#include <algorithm>
#include <tuple>

#include "absl/container/flat_hash_set.h"

namespace ombrix {

std::vector<std::string> sorted_node_type_names(const DirGraph& g) {
  std::vector<std::string> names = g.type_indices.type_names();
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> procedure_type_table(const DirGraph& g) {
  absl::flat_hash_set<std::string> seen;
  // Neither source is enough alone: a declared type may have no counted edges, and a counted type
  // may be undeclared.
  for (const auto& [name, info] : g.connection_type_metadata) seen.insert(name);
  for (const auto& [name, count] : g.get_edge_type_counts()) seen.insert(name);
  std::vector<std::string> names(seen.begin(), seen.end());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<IndexRecord> schema_summary(const DirGraph& g) {
  std::vector<IndexRecord> out;
  for (const auto& [type, property] : collect_property_index_keys(g.property_indices))
    out.push_back(IndexRecord{type + "." + property, IndexKind::Equality, type, {property}});
  for (const auto& [type, properties] : collect_composite_index_keys(g.composite_indices)) {
    std::string name = type + ".(";
    for (size_t i = 0; i < properties.size(); ++i) name += (i ? "," : "") + properties[i];
    out.push_back(IndexRecord{name + ")", IndexKind::Composite, type, properties});
  }
  for (const auto& [type, property] : collect_range_index_keys(g.range_indices))
    out.push_back(IndexRecord{type + "." + property, IndexKind::Range, type, {property}});
  // Kind breaks ties, so an equality and a range index on Person.name both stay, equality first,
  // while two records equal in both end up adjacent.
  std::stable_sort(out.begin(), out.end(), [](const IndexRecord& a, const IndexRecord& b) {
    return std::tie(a.name, a.kind) < std::tie(b.name, b.kind);
  });
  // An index built twice is listed once.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const IndexRecord& a, const IndexRecord& b) { return a.name == b.name && a.kind == b.kind; }),
            out.end());
  return out;
}

}  // namespace ombrix
