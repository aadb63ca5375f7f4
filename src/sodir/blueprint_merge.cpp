/*
 * Merges blueprint JSON documents and collects the CSV stems they mention. The merge copies the
 * base and edits that copy recursively, so neither input changes. The collection walks the nodes
 * and their direct children, passing each object to one helper that adds to a shared set. In that
 * walk, members of an unexpected type are skipped without an error.
 */
#include "sodir/blueprint_merge.h"

#include <set>
#include <string_view>

namespace ombrix::sodir {
namespace {

// Base {"a":{"x":1}} with complement {"a":{"x":2,"y":3}} gives x 1 and y 3, or x 2 and y 3 with
// overrides. A null is a plain value here: it neither deletes a key nor counts as missing.
void merge_into(Json& out, const Json& complement, bool overrides) {
  for (auto it = complement.begin(); it != complement.end(); ++it) {
    auto have = out.find(it.key());
    if (have == out.end()) {
      out[it.key()] = it.value();
    } else if (have->is_object() && it.value().is_object()) {
      merge_into(*have, it.value(), overrides);
    } else if (overrides) {
      *have = it.value();
    }
  }
}

const Json* object_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_object() ? &*it : nullptr;
}

// Both "data/field.csv" and "field" give the stem "field"; the suffix match is case-sensitive.
void take_csv(const Json& node, std::set<std::string>& stems) {
  auto it = node.find("csv");
  if (it == node.end() || !it->is_string()) return;
  std::string_view s = it->get_ref<const std::string&>();
  size_t slash = s.find_last_of("/\\");
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  if (s.size() >= 4 && s.ends_with(".csv")) s.remove_suffix(4);
  stems.emplace(s);
}

void take_children(const Json* group, std::set<std::string>& stems) {
  if (!group) return;
  for (const Json& child : *group) {
    if (child.is_object()) take_csv(child, stems);
  }
}

}  // namespace

Json merge_blueprint(const Json& base, const Json& complement, bool complement_overrides) {
  Json out = base;
  if (!base.is_object() || !complement.is_object()) return out;
  merge_into(out, complement, complement_overrides);
  return out;
}

std::vector<std::string> datasets_for_blueprint(const Json& blueprint) {
  std::set<std::string> stems;
  if (blueprint.is_object()) {
    if (const Json* nodes = object_member(blueprint, "nodes")) {
      for (const Json& node : *nodes) {
        if (!node.is_object()) continue;
        take_csv(node, stems);
        if (const Json* conn = object_member(node, "connections")) take_children(object_member(*conn, "junction_edges"), stems);
        // One level only: the sub-nodes' own connections and sub_nodes are not searched.
        take_children(object_member(node, "sub_nodes"), stems);
      }
    }
  }
  return {stems.begin(), stems.end()};
}

}  // namespace ombrix::sodir
