// What the export writers share: the node set, how a node's id, title and
// properties are read, and the JSON texts of names and values.
//
// Node set: the nodes of the selection's current level when a selection with
// a level is given, else every live node in ascending index order. Indices
// that hold no node are dropped, and a node listed more than once (under two
// parents) is kept at its first listing only, so every writer writes each
// node once and each edge between two listed nodes once, from its source.
//
// Every read goes through the storage backend; nothing here changes the
// graph. Names are resolved through the graph's StringInterner, whose miss
// prints the "BUG: InternedKey ..." line and gives "<unknown>".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/values.h"
#include "graph/core/selection.h"
#include "graph/dir_graph.h"

namespace ombrix {

// Names of interned keys for one export. Most nodes and edges in a row share
// their type, so the last answer is kept before asking the interner.
class ExportNames {
 public:
  explicit ExportNames(const StringInterner& interner) : interner_(interner) {}
  const std::string& resolve(InternedKey key) {
    if (!last_ || key != last_key_) {
      last_ = &interner_.resolve(key);
      last_key_ = key;
    }
    return *last_;
  }

 private:
  const StringInterner& interner_;
  InternedKey last_key_ = 0;
  const std::string* last_ = nullptr;
};

class ExportNodeSet {
 public:
  // `selection` may be null (the whole graph).
  ExportNodeSet(const DirGraph& graph, const Selection* selection);

  // The listed nodes, each once, in listing order; every one holds a node.
  const std::vector<NodeIndex>& nodes() const { return nodes_; }
  bool contains(NodeIndex n) const { return n < position_.size() && position_[n] != 0; }
  // The place of a listed node in nodes() (valid only when contains(n)).
  uint32_t position(NodeIndex n) const { return position_[n] - 1; }

 private:
  std::vector<NodeIndex> nodes_;
  std::vector<uint32_t> position_;  // by node index: place + 1, 0 when not listed
};

// Calls f(NodeIndex source, const EdgeRef&) for every outgoing edge of the
// listed nodes, in listing order and then in the backend's order of each
// node's edges, whose target is listed too: each edge between two listed
// nodes once, self-loops included.
template <class F>
void for_each_export_edge(const GraphBackend& g, const ExportNodeSet& set, F&& f) {
  for (NodeIndex n : set.nodes())
    for (EdgeRef e : g.edges(n))
      if (set.contains(e.target)) f(n, e);
}

// Calls f(InternedKey, const Value&) for each property of a node in its
// storage order: the map's entries (stored Nulls included), the compact
// slots that hold a value, or a columnar node's row in its column store.
template <class F>
void for_each_export_property(const NodeData& node, F&& f) {
  if (const auto* col = node.properties.as_columnar()) {
    for (const auto& [k, v] : col->cell->store->row_properties(col->row)) f(k, v);
    return;
  }
  node.properties.for_each_pair(f);
}

// A quoted JSON string literal: backslash, double quote and the characters
// below U+0020 escaped (short forms where JSON has them, else \u00XX);
// everything else, non-ASCII included, copied as UTF-8.
void append_export_json_escape(std::string& out, std::string_view text);
std::string export_json_escape(std::string_view text);

// One property value as JSON text: integers in decimal, a finite float as
// its shortest round-trip decimal in positional notation (3.0 -> 3, 1e21 ->
// 1 and 21 zeros, -0.0 -> -0), NaN and infinities null, a date as a quoted
// "YYYY-MM-DD", a point {"lat":..,"lon":..}, a duration
// {"months":..,"days":..,"seconds":..}, nested values in their tagged JSON
// form.
void append_export_json_value(std::string& out, const Value& v);
std::string export_json_value(const Value& v);

// One member of a JSON object: `lead` (the object's '{' or the ',' between
// members), the quoted name, ':' and the value as append_export_json_value
// writes it.
void append_export_json_member(std::string& out, char lead, std::string_view name, const Value& v);

// The opening tag of an XML edge element, GraphML's and GEXF's alike:
// `{indent}<edge id="{edge_prefix}{number}" source="{node_prefix}{source}"
// target="{node_prefix}{target}">` and a line feed.
void append_export_edge_open(std::string& out, std::string_view indent, std::string_view edge_prefix,
                             std::string_view node_prefix, uint32_t number, NodeIndex source, NodeIndex target);

// Appends the positional shortest round-trip text of a finite double.
void append_export_float(std::string& out, double x);

}  // namespace ombrix
