// Skill documents and the skill registry.
//
// A skill is a Markdown document that teaches an agent to use a tool well:
// YAML frontmatter between "---" lines (name, description, the tools and
// arguments it talks about, conditions under which it applies), then a
// free-form body. The registry layers the built-in documents, operator
// directories named in the manifest and the project directory beside the
// manifest; the layer merged later wins a name (project first, then the
// operator paths in their listed order, then the built-ins).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace ombrix::mcp {

struct GraphPropertyCheck {
  std::string node_type, prop_name;
};

struct AppliesWhen {
  std::optional<std::vector<std::string>> graph_has_node_type;
  std::optional<GraphPropertyCheck> graph_has_property;
  std::optional<std::string> tool_registered;
  std::optional<std::string> extension_enabled;
};

struct SkillFrontmatter {
  std::string name;
  std::string description;
  std::optional<std::vector<std::pair<std::string, std::string>>> applies_to;
  std::vector<std::string> references_tools;
  std::vector<std::string> references_arguments;
  std::vector<std::string> references_properties;
  bool auto_inject_hint = true;
  std::optional<AppliesWhen> applies_when;
};

// The one error type of the skill code; `message` is its only text form.
struct SkillError {
  enum class Kind { Io, MissingFrontmatter, InvalidYaml, MissingField, TooLarge, PathNotFound, BundledMalformed,
                    ManifestLoad };
  Kind kind;
  std::string message;
};

struct ParsedSkill {
  SkillFrontmatter frontmatter;
  std::string body;
};

// `path` names the document in messages only.
Expected<ParsedSkill, SkillError> parse_skill_file(std::string_view text, std::string_view path);

enum class SkillLayerKind { Project, Pack, Bundled };
struct SkillLayer {
  SkillLayerKind kind = SkillLayerKind::Bundled;
  std::string dir;  // for Pack
  // "project", "pack:{dir}" or "bundled", as the events show it.
  std::string label() const;
};

struct Skill {
  SkillFrontmatter frontmatter;
  std::string body;
  SkillLayer provenance;
};

// Skills by name (byte order), the winner of each name.
using ResolvedRegistry = std::map<std::string, Skill>;

inline constexpr size_t kSkillSoftLimit = 4096;
inline constexpr size_t kSkillHardLimit = 16384;
inline constexpr size_t kSkillTotalLimit = 65536;

// The built-in documents: (key, text) in their fixed order.
using BundledSkills = std::vector<std::pair<std::string, std::string_view>>;
const BundledSkills& bundled_skills();

// `include_bundled` false leaves the built-in layer empty even when the
// manifest asks for it.
Expected<ResolvedRegistry, SkillError> skill_registry_from_manifest(const std::string& manifest_path,
                                                                    bool include_bundled);
// The same with the built-in layer given by the caller: lets a test check
// that a malformed built-in document fails the whole build.
Expected<ResolvedRegistry, SkillError> skill_registry_from_manifest(const std::string& manifest_path,
                                                                    const BundledSkills& bundled);

}  // namespace ombrix::mcp
