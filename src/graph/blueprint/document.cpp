/*
 * Turns blueprint JSON text into the Blueprint structures. The text becomes a tree of json::Value,
 * the depth of the tree is checked, and nested readers then walk it from the document down to its
 * nodes, connections and timeseries. Each record reader pairs an array of field names with a
 * callback that picks the member to fill by the field's index, so array order and index tests must
 * change together. A reader fills a local result and returns it only when the whole record was
 * read, and the first error passes up through OB_TRY.
 */
#include "graph/blueprint/document.h"

#include <array>
#include <string_view>
#include <utility>

#include "graph/blueprint/reading.h"

namespace ombrix::blueprint {

namespace {

using json::Member;
using json::ReadResult;
using json::RecordShape;
using json::Value;

// The document's own object is the first level; 127 levels pass.
constexpr size_t kMaxNesting = 128;

ReadResult<OrderedMap<std::string>> read_text_map(const Value& v) {
  return read_ordered_map<std::string>(v, json::read_string);
}

// The untagged time key has no member of its own to be reported at: the
// error stands where the reader is once the value is over, which is after
// the enclosing bracket when the value is the last one in it.
json::Position after_value(const Value& parent, const Value& value) {
  // The last value is found by address, not by content, so `value` must be a reference into
  // `parent` itself; a copy would never match. In {"time_key": 5} the 5 is the last member, so the
  // error stands after the closing brace, while with another member behind it the error stands
  // right after the 5.
  const bool last = parent.is_object() ? (!parent.members.empty() && &parent.members.back().value == &value)
                                       : (!parent.items.empty() && &parent.items.back() == &value);
  return last ? parent.last : value.last;
}

// The JSON kind picks the variant: a string is one column name, an object maps component names to
// columns. Any other kind, and an object that fails to read, ends in the one message at the
// bottom.
ReadResult<TimeKey> read_time_key(const Value& parent, const Value& v) {
  if (v.is_string()) return TimeKey{v.text};
  if (v.is_object()) {
    ReadResult<TimeKeyParts> parts = read_ordered_map<std::string>(v, [](const Value& x) -> ReadResult<std::string> {
      // The empty error only stops the map reader. Its text is dropped, since a part that is no
      // string, as in {"year": "y", "month": 3}, makes the whole key fail with the message below.
      if (!x.is_string()) return unexpected(std::string());
      return x.text;
    });
    if (parts) return TimeKey{std::move(parts).value()};
  }
  return unexpected(json::at("data did not match any variant of untagged enum TimeKey", after_value(parent, v)));
}

constexpr std::array<std::string_view, 4> kSettingsFields = {"input_root", "output_path", "output_file",
                                                             "auto_purge"};
// The numbers are positions in kSettingsFields: "root" stands for input_root at 0, and "output"
// for output_file at 2, not for output_path at 1. Reordering the fields means changing these too.
constexpr std::array<RecordShape::Alias, 2> kSettingsAliases = {{{"root", 0}, {"output", 2}}};

ReadResult<Settings> read_settings(const Value& v) {
  static const RecordShape shape{"Settings", kSettingsFields, 0, 0, kSettingsAliases, true};
  Settings out;
  OB_TRY(json::read_record(v, shape, [&](size_t i, const Value& x) -> ReadResult<void> {
    // The default branch is field 3, auto_purge. A field added to the array needs a case of its
    // own, or its value would be read as that bool.
    switch (i) {
      case 0: return assign(out.input_root, json::read_optional_string(x));
      case 1: return assign(out.output_path, json::read_optional_string(x));
      case 2: return assign(out.output_file, json::read_optional_string(x));
      default: return assign(out.auto_purge, json::read_bool(x));
    }
  }));
  return out;
}

constexpr std::array<std::string_view, 2> kFkEdgeFields = {"target", "fk"};

ReadResult<FkEdge> read_fk_edge(const Value& v) {
  static const RecordShape shape{"FkEdge", kFkEdgeFields, 0b11, 2, {}, true};
  FkEdge out;
  OB_TRY(json::read_record(v, shape, [&](size_t i, const Value& x) -> ReadResult<void> {
    // With two string fields the index only chooses the target: 0 is `target`, 1 is `fk`.
    return assign(i == 0 ? out.target : out.fk, json::read_string(x));
  }));
  return out;
}

constexpr std::array<std::string_view, 7> kJunctionFields = {
    "csv", "source_fk", "target", "target_fk", "properties", "property_types", "connection_type"};

ReadResult<JunctionEdge> read_junction_edge(const Value& v) {
  static const RecordShape shape{"JunctionEdge", kJunctionFields, 0b1111, 4, {}, true};
  JunctionEdge out;
  OB_TRY(json::read_record(v, shape, [&](size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(out.csv, json::read_string(x));
      case 1: return assign(out.source_fk, json::read_string(x));
      case 2: return assign(out.target, json::read_string(x));
      case 3: return assign(out.target_fk, json::read_string(x));
      case 4: return assign(out.properties, json::read_string_list(x));
      case 5: return assign(out.property_types, read_text_map(x));
      default: return assign(out.connection_type, json::read_optional_string(x));
    }
  }));
  return out;
}

constexpr std::array<std::string_view, 2> kConnectionsFields = {"fk_edges", "junction_edges"};

ReadResult<Connections> read_connections(const Value& v) {
  static const RecordShape shape{"Connections", kConnectionsFields, 0, 0, {}, true};
  Connections out;
  OB_TRY(json::read_record(v, shape, [&](size_t i, const Value& x) -> ReadResult<void> {
    // Both maps keep the entry's key beside the record, so the edge readers see only the entry's
    // value and never its key.
    if (i == 0) return assign(out.fk_edges, read_ordered_map<FkEdge>(x, read_fk_edge));
    return assign(out.junction_edges, read_ordered_map<JunctionEdge>(x, read_junction_edge));
  }));
  return out;
}

constexpr std::array<std::string_view, 4> kTimeseriesFields = {"time_key", "channels", "resolution", "units"};

ReadResult<TimeseriesSpec> read_timeseries(const Value& v) {
  static const RecordShape shape{"TimeseriesSpec", kTimeseriesFields, 0b1, 1, {}, true};
  TimeseriesSpec out;
  OB_TRY(json::read_record(v, shape, [&](size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      // The time key reader also gets the enclosing record `v`, because after_value must know
      // whether `x` is the last value in it.
      case 0: return assign(out.time_key, read_time_key(v, x));
      case 1: return assign(out.channels, read_text_map(x));
      case 2: return assign(out.resolution, json::read_optional_string(x));
      default: return assign(out.units, read_text_map(x));
    }
  }));
  return out;
}

// An explicit null gives the same empty optional as a missing key. Anything else must read as a
// full TimeseriesSpec, and its error is passed on unchanged.
ReadResult<std::optional<TimeseriesSpec>> read_optional_timeseries(const Value& v) {
  if (v.is_null()) return std::optional<TimeseriesSpec>{};
  ReadResult<TimeseriesSpec> spec = read_timeseries(v);
  if (!spec) return unexpected(std::move(spec).error());
  return std::optional<TimeseriesSpec>{std::move(spec).value()};
}

constexpr std::array<std::string_view, 11> kNodeSpecFields = {
    "csv",    "pk",      "title",  "parent",      "parent_fk", "properties",
    "skipped", "filter", "connections", "sub_nodes", "timeseries"};

// Declared ahead because node specs nest: read_node_map needs this reader, and this reader calls
// read_node_map for sub_nodes.
ReadResult<NodeSpec> read_node_spec(const Value& v);

ReadResult<OrderedMap<NodeSpec>> read_node_map(const Value& v) { return read_ordered_map<NodeSpec>(v, read_node_spec); }

ReadResult<NodeSpec> read_node_spec(const Value& v) {
  static const RecordShape shape{"NodeSpec", kNodeSpecFields, 0, 0, {}, true};
  NodeSpec out;
  OB_TRY(json::read_record(v, shape, [&](size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(out.csv, json::read_optional_string(x));
      case 1: return assign(out.pk, json::read_optional_string(x));
      case 2: return assign(out.title, json::read_optional_string(x));
      case 3: return assign(out.parent, json::read_optional_string(x));
      case 4: return assign(out.parent_fk, json::read_optional_string(x));
      case 5: return assign(out.properties, read_text_map(x));
      case 6: return assign(out.skipped, json::read_string_list(x));
      case 7:
        // Conditions are copied as raw JSON of any kind, so this callback cannot fail and a
        // malformed condition does not show up while the document is read.
        return assign(out.filter,
                      read_ordered_map<Value>(x, [](const Value& c) -> ReadResult<Value> { return c; }));
      case 8: return assign(out.connections, read_connections(x));
      case 9: return assign(out.sub_nodes, read_node_map(x));
      default: return assign(out.timeseries, read_optional_timeseries(x));
    }
  }));
  return out;
}

constexpr std::array<std::string_view, 3> kBlueprintFields = {"settings", "nodes", "compute"};

ReadResult<Blueprint> read_document(const Value& v) {
  static const RecordShape shape{"Blueprint", kBlueprintFields, 0, 0, {}, true};
  Blueprint out;
  OB_TRY(json::read_record(v, shape, [&](size_t i, const Value& x) -> ReadResult<void> {
    switch (i) {
      case 0: return assign(out.settings, read_settings(x));
      case 1: return assign(out.nodes, read_node_map(x));
      default: return assign(out.compute, json::read_list<ComputeOp>(x, ComputeOp::deserialize));
    }
  }));
  return out;
}

}  // namespace

ReadResult<Blueprint> read_blueprint(std::string_view text) {
  OB_ASSIGN_OR_RETURN(Value tree, json::parse(text, json::ParseOptions{.name_trailing = true}));
  // The check must come before read_document, whose node readers recurse through sub_nodes. The
  // document is level 1, `nodes` level 2 and a top node level 3, and each sub_nodes step adds two
  // more, so 127 levels allow nodes nested 63 deep.
  OB_TRY(json::check_depth(tree, kMaxNesting));
  return read_document(tree);
}

}  // namespace ombrix::blueprint
