/*
 * Works out a node type's id and title column names once, then tests CSV header names against
 * them, with those two matched before any exclusion can apply.
 */
#include "graph/blueprint/property_columns.h"

#include <algorithm>

#include "absl/container/flat_hash_set.h"

namespace ombrix::blueprint {

std::string id_column(const NodeSpec& spec, std::string_view type_name) {
  if (!spec.pk) return "id";
  if (*spec.pk == "auto") return "_" + std::string(type_name) + "_id";
  return *spec.pk;
}

std::string title_column(const NodeSpec& spec, std::string_view type_name) {
  return spec.title ? *spec.title : id_column(spec, type_name);
}

// The rule keeps a reference to `spec`, so the spec must outlive it; the id and title names are
// its own copies.
PropertyColumnRule::PropertyColumnRule(const NodeSpec& spec, std::string_view type_name)
    : spec_(spec), id_(id_column(spec, type_name)), title_(title_column(spec, type_name)) {}

bool PropertyColumnRule::keeps(std::string_view header) const {
  if (header == id_ || header == title_) return true;
  if (header == "_geometry") return false;
  if (spec_.parent_fk && header == *spec_.parent_fk && !spec_.properties.contains(header)) return false;
  return std::find(spec_.skipped.begin(), spec_.skipped.end(), header) == spec_.skipped.end();
}

std::vector<std::string> PropertyColumnRule::property_columns(std::span<const std::string> header) const {
  std::vector<std::string> out;
  // Holds views into the strings of `header`, which stay put for the whole call, so no name is
  // copied just to spot a repeat.
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& name : header) {
    if (!keeps(name) || !seen.insert(name).second) continue;
    out.push_back(name);
  }
  return out;
}

}  // namespace ombrix::blueprint
