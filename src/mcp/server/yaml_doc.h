// A strict YAML reader for the server's configuration files, over the
// yaml-cpp event parser: one document at most, duplicate keys refused,
// explicit tags kept beside the value they tag, and plain scalars resolved
// by the YAML 1.2 core schema (null, booleans, integers, floats; anything
// else is text, so `yes` stays text). Aliases are expanded against a node
// budget, so a small file cannot grow into gigabytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ombrix::mcp {

struct YamlEntry;

struct YamlNode {
  enum class Kind { Null, Bool, Int, UInt, Float, Text, Seq, Map };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string text;
  std::vector<YamlNode> items;                       // Seq
  std::vector<YamlEntry> entries;                    // Map, in file order
  std::string tag;                                   // explicit tag, or empty

  bool tagged() const { return !tag.empty(); }
  bool is_null() const { return kind == Kind::Null; }
  bool is_text() const { return kind == Kind::Text; }
  bool is_map() const { return kind == Kind::Map; }
  bool is_seq() const { return kind == Kind::Seq; }
  bool is_bool() const { return kind == Kind::Bool; }
  // The entry under a text key, or null.
  const YamlNode* find(std::string_view key) const;
};

struct YamlEntry {
  YamlNode key;
  YamlNode value;
};

// Nodes an alias may expand to over a whole document.
inline constexpr size_t kYamlNodeBudget = 100000;

// The document of `text` (none when it holds no document), or the reader's
// description of the failure.
Expected<std::optional<YamlNode>, std::string> parse_yaml(std::string_view text);

// The JSON value of a node (tags looked through; keys become texts), or the
// description of what JSON cannot hold.
Expected<nlohmann::json, std::string> yaml_node_to_json(const YamlNode& node);

}  // namespace ombrix::mcp
