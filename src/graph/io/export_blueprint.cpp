// blueprint.json of the CSV directory export, written directly in its
// rendered form: members of every object in ascending byte order of their
// keys, two spaces of indentation per level, no line feed at the end.
#include <algorithm>
#include <string>
#include <vector>

#include "common/fs.h"
#include "graph/io/export_common.h"
#include "graph/io/export_csv.h"

namespace ombrix {

std::string_view export_value_type_name(ValueTag tag) {
  switch (tag) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::NodeRef: return "int";
    case ValueTag::Float64: return "float";
    case ValueTag::Boolean: return "bool";
    case ValueTag::DateTime: return "date";
    default: return "string";
  }
}

std::string export_node_file(std::string_view type_name, const std::optional<std::string>& parent) {
  std::string rel = "nodes/";
  if (parent) rel += fs::encode_name_component(*parent, fs::NameStyle::Readable) + "/";
  return rel + fs::encode_name_component(type_name, fs::NameStyle::Readable) + ".csv";
}

std::string export_connection_file(std::string_view connection_type) {
  return "connections/" + fs::encode_name_component(connection_type, fs::NameStyle::Readable) + ".csv";
}

std::string export_connection_pair_file(std::string_view connection_type, std::string_view source_type,
                                        std::string_view target_type) {
  return "connections/" + fs::encode_name_component(connection_type, fs::NameStyle::Readable) + "/" +
         fs::encode_name_component(source_type, fs::NameStyle::Readable) + "/" +
         fs::encode_name_component(target_type, fs::NameStyle::Readable) + ".csv";
}

namespace {

// Writes objects and arrays one member per line.
class PrettyText {
 public:
  std::string text;

  // Opens `key: {` (or `[`), or a bare `{` without a key.
  void open(std::string_view key, char bracket) {
    member(key);
    text += bracket;
    ++depth_;
    first_ = true;
  }
  void close(char bracket) {
    --depth_;
    text += '\n';
    indent();
    text += bracket;
    first_ = false;
  }
  void string_member(std::string_view key, std::string_view value) {
    member(key);
    append_export_json_escape(text, value);
  }
  void string_element(std::string_view value) { string_member({}, value); }
  void raw_member(std::string_view key, std::string_view raw) {
    member(key);
    text += raw;
  }

 private:
  void member(std::string_view key) {
    if (depth_ > 0) {
      if (!first_) text += ',';
      text += '\n';
      indent();
    }
    first_ = false;
    if (!key.data()) return;
    append_export_json_escape(text, key);
    text += ": ";
  }
  void indent() { text.append(2 * depth_, ' '); }
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace

std::string build_export_blueprint(const std::vector<ExportTypeEntry>& types,
                                   const std::vector<ExportJunctionEntry>& junctions) {
  PrettyText w;
  w.text.reserve(4096);
  w.open({}, '{');
  if (types.empty()) {
    w.raw_member("nodes", "{}");
  } else {
    w.open("nodes", '{');
    for (const ExportTypeEntry& t : types) {
      w.open(t.type_name, '{');
      bool has_connections = false;
      for (const ExportJunctionEntry& j : junctions) has_connections |= j.source_type == t.type_name;
      if (has_connections) {
        w.open("connections", '{');
        w.open("junction_edges", '{');
        // One member per connection type and target type. The first pair
        // of a connection type is keyed by its name; a further one (the
        // same type towards another target) by a key of its own that names
        // the type in "connection_type", as a repeated key would replace
        // the earlier member when read back.
        std::vector<std::string> keys;
        for (const ExportJunctionEntry& j : junctions)
          if (j.source_type == t.type_name) keys.push_back(j.connection_type);
        std::vector<std::string> taken;
        for (const ExportJunctionEntry& j : junctions) {
          if (j.source_type != t.type_name) continue;
          std::string key = j.connection_type;
          const bool renamed = std::find(taken.begin(), taken.end(), key) != taken.end();
          if (renamed) {
            const std::string stem = j.connection_type + " -> " + j.target_type;
            key = stem;
            for (int n = 2; std::find(taken.begin(), taken.end(), key) != taken.end() ||
                            std::find(keys.begin(), keys.end(), key) != keys.end();
                 ++n)
              key = stem + " #" + std::to_string(n);
          }
          taken.push_back(key);
          w.open(key, '{');
          if (renamed) w.string_member("connection_type", j.connection_type);
          w.string_member("csv", j.csv.empty() ? export_connection_file(j.connection_type) : j.csv);
          if (!j.property_names.empty()) {
            w.open("properties", '[');
            for (const std::string& p : j.property_names) w.string_element(p);
            w.close(']');
          }
          if (!j.property_types.empty()) {
            w.open("property_types", '{');
            for (const auto& [name, type] : j.property_types) w.string_member(name, type);
            w.close('}');
          }
          w.string_member("source_fk", "source_id");
          w.string_member("target", j.target_type);
          w.string_member("target_fk", "target_id");
          w.close('}');
        }
        w.close('}');
        w.close('}');
      }
      w.string_member("csv", export_node_file(t.type_name, t.parent));
      if (t.parent) w.string_member("parent", *t.parent);
      w.string_member("pk", "id");
      if (!t.property_types.empty()) {
        w.open("properties", '{');
        for (const auto& [name, type] : t.property_types) w.string_member(name, type);
        w.close('}');
      }
      w.string_member("title", "title");
      w.close('}');
    }
    w.close('}');
  }
  w.open("settings", '{');
  w.string_member("root", ".");
  w.close('}');
  w.close('}');
  return std::move(w.text);
}

}  // namespace ombrix
