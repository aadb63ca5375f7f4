/*
 * Picks the nodes an export covers and appends JSON and XML fragments to a caller's string. The
 * node set is fixed once in the constructor, and edge filtering then relies on its index table.
 * The append functions only add to the end of the buffer, so callers must emit the pieces in
 * document order.
 */
#include "graph/io/export_common.h"

#include <charconv>
#include <cmath>

#include "common/text.h"
#include "datatypes/value_codec.h"

namespace ombrix {

ExportNodeSet::ExportNodeSet(const DirGraph& graph, const Selection* selection) {
  const GraphBackend& g = graph.graph;
  position_.assign(g.node_bound(), 0);
  auto take = [&](NodeIndex n) {
    // Listing 7, 3, 7 gives nodes_ {7, 3} with position_[7] = 1 and position_[3] = 2; the second 7
    // stops at the nonzero slot.
    if (n >= position_.size() || position_[n] != 0 || !g.node_weight(n)) return;
    nodes_.push_back(n);
    position_[n] = static_cast<uint32_t>(nodes_.size());
  };
  // A current level without nodes yields an empty set, not the whole graph.
  if (selection && selection->current()) {
    for (const SelectionGroup& group : selection->current()->groups)
      for (uint32_t n : group.nodes) take(n);
  } else {
    nodes_.reserve(position_.size());
    for (NodeIndex n : g.node_indices()) take(n);
  }
}

void append_export_json_escape(std::string& out, std::string_view text) { append_json_string(out, text); }

std::string export_json_escape(std::string_view text) {
  std::string out;
  append_export_json_escape(out, text);
  return out;
}

void append_export_float(std::string& out, double x) {
  // Shortest round trip in fixed notation: the smallest subnormal needs 327
  // characters, the largest double 309.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

namespace {

// JSON has no literal for NaN or infinity, which to_chars would spell as bare words.
void append_number_or_null(std::string& out, double x) {
  if (std::isfinite(x)) append_export_float(out, x);
  else out += "null";
}

}  // namespace

void append_export_json_value(std::string& out, const Value& v) {
  switch (v.tag()) {
    // Nested values keep their element types: the whole tagged form.
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map: write_value_json(out, v); return;
    default: write_value_json_payload(out, v, append_number_or_null); return;
  }
}

std::string export_json_value(const Value& v) {
  std::string out;
  append_export_json_value(out, v);
  return out;
}

// The closing brace is left to the caller, as is the opening one when there are no members.
void append_export_json_member(std::string& out, char lead, std::string_view name, const Value& v) {
  out += lead;
  append_export_json_escape(out, name);
  out += ':';
  append_export_json_value(out, v);
}

// Prefixes and indent are copied unescaped, so they must already be valid XML. The caller writes
// the closing tag.
void append_export_edge_open(std::string& out, std::string_view indent, std::string_view edge_prefix,
                             std::string_view node_prefix, uint32_t number, NodeIndex source, NodeIndex target) {
  out += indent;
  out += "<edge id=\"";
  out += edge_prefix;
  append_int(out, number);
  out += "\" source=\"";
  out += node_prefix;
  append_int(out, source);
  out += "\" target=\"";
  out += node_prefix;
  append_int(out, target);
  out += "\">\n";
}

}  // namespace ombrix
