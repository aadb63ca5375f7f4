// The MCP server manifest: a YAML file checked strictly into a validated
// record. Every key at every level must be known, every value must have its
// type and form, and the first violation ends the load with a message that
// names the key. Path-like values are kept as written; resolving them
// against the manifest's directory is for their consumers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "mcp/server/yaml_doc.h"

namespace ombrix::mcp {

struct ManifestError {
  std::string path;
  std::string message;
  std::string text() const { return path + ": " + message; }
};

struct TrustSettings {
  bool allow_python_tools = false;
  bool allow_embedder = false;
  bool allow_query_preprocessor = false;
};

struct CypherTool {
  std::string name, cypher;
  std::optional<std::string> description;
  std::optional<nlohmann::json> parameters;
};
struct PythonTool {
  std::string name, python, function;
  std::optional<std::string> description;
  std::optional<nlohmann::json> parameters;
};
struct BundledTool {
  std::string name;
  std::optional<std::string> description;
  bool hidden = false;
  std::optional<std::string> rename;
};
using ToolSpec = std::variant<CypherTool, PythonTool, BundledTool>;

struct EmbedderSpec {
  std::string module, class_name;
  nlohmann::json kwargs = nlohmann::json::object();
};

enum class TempCleanup { Never, OnOverview };
struct BuiltinsSettings {
  bool save_graph = false;
  TempCleanup temp_cleanup = TempCleanup::Never;
};

enum class WorkspaceKind { Github, Local };
struct WorkspaceSpec {
  WorkspaceKind kind = WorkspaceKind::Github;
  std::optional<std::string> root;
  bool watch = false;
  // One pattern, or a list of at least one (kept apart: they render apart).
  std::optional<std::variant<std::string, std::vector<std::string>>> applies_to;
};

// true (the built-in skills) or a path.
using SkillSource = std::variant<bool, std::string>;

struct Manifest {
  std::string yaml_path;
  std::optional<std::string> name, instructions, overview_prefix;
  std::vector<std::string> source_roots;
  TrustSettings trust;
  std::vector<ToolSpec> tools;
  std::optional<EmbedderSpec> embedder;
  BuiltinsSettings builtins;
  std::optional<std::string> env_file;
  std::optional<WorkspaceSpec> workspace;
  nlohmann::json extensions = nlohmann::json::object();
  std::optional<std::vector<SkillSource>> skills;

  static Expected<Manifest, ManifestError> load(const std::string& path);
  static Expected<Manifest, ManifestError> from_mapping(const YamlNode& mapping, const std::string& path);
  // The stable JSON face: thirteen keys, sorted at every level.
  nlohmann::json to_json() const;
};

// The quoted form used inside messages: "text" with \" \\ \t \r \n and
// other control characters as \u{hex}.
std::string quoted_text(std::string_view s);
bool is_identifier(std::string_view s);
// A normalised applies_to pattern, or the message.
Expected<std::string, std::string> parse_applies_to(std::string_view pattern);

}  // namespace ombrix::mcp
