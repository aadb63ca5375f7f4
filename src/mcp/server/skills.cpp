/*
 * Builds a registry of skills, each a text document with YAML frontmatter, from up to three kinds
 * of source. The manifest decides whether the bundled set and which pack directories take part,
 * and a directory beside the manifest adds project skills. Each document goes through
 * parse_skill_file, which splits off the frontmatter and hands its YAML tree to FieldReader for
 * typed checks. The layers are then merged by skill name in a fixed order where the later one
 * wins. A bad document in a directory is logged and skipped, while a bad manifest, pack path or
 * bundled skill ends the whole resolution.
 */
#include "mcp/server/skills.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "common/fs.h"
#include "common/text.h"
#include "mcp/server/events.h"
#include "mcp/server/file_text.h"
#include "mcp/server/manifest.h"
#include "mcp/server/source_roots.h"
#include "mcp/server/yaml_doc.h"

namespace ombrix::mcp {

namespace {

using Fail = Unexpected<SkillError>;

// The returned failure converts to any Expected whose error is a SkillError, so functions with
// different result types share this helper.
Fail skill_error(SkillError::Kind kind, std::string message) {
  return unexpected(SkillError{kind, std::move(message)});
}

// Names the value that was found, for the first half of a type error: a boolean gives "boolean
// `true`", a list just "sequence".
std::string describe(const YamlNode& n) {
  switch (n.kind) {
    case YamlNode::Kind::Null: return "unit value";
    case YamlNode::Kind::Bool: return std::string("boolean `") + (n.b ? "true" : "false") + "`";
    case YamlNode::Kind::Int: return "integer `" + std::to_string(n.i) + "`";
    case YamlNode::Kind::UInt: return "integer `" + std::to_string(n.u) + "`";
    case YamlNode::Kind::Float: return "floating point `" + nlohmann::json(n.f).dump() + "`";
    case YamlNode::Kind::Text: return "string " + quoted_text(n.text);
    case YamlNode::Kind::Seq: return "sequence";
    case YamlNode::Kind::Map: return "map";
  }
  return "value";
}

// Reads the frontmatter's typed fields; failures are the YAML texts.
class FieldReader {
 public:
  // Set whenever a method here returns false, so a caller may dereference it after a failure
  // without testing it.
  std::optional<std::string> error;

  // Always returns false, so a check can record its error and fail in one statement. An integer 5
  // as the name gives "invalid type: integer `5`, expected a string for field `name`".
  bool invalid(const YamlNode& n, const char* expected, std::string_view key) {
    error = "invalid type: " + describe(n) + ", expected " + expected + " for field `" + std::string(key) + "`";
    return false;
  }
  // Nothing is converted: a number, boolean or null where text is expected is an error.
  bool text(const YamlNode& n, std::string_view key, std::string& out) {
    if (!n.is_text()) return invalid(n, "a string", key);
    out = n.text;
    return true;
  }
  // A null is refused here too, so a list key written without a value fails instead of meaning an
  // empty list. A bad item is reported under the key of the list, without its position.
  bool texts(const YamlNode& n, std::string_view key, std::vector<std::string>& out) {
    if (!n.is_seq()) return invalid(n, "a sequence", key);
    out.clear();
    for (const YamlNode& item : n.items) {
      std::string s;
      if (!text(item, key, s)) return false;
      out.push_back(std::move(s));
    }
    return true;
  }
  bool flag(const YamlNode& n, std::string_view key, bool& out) {
    if (!n.is_bool()) return invalid(n, "a boolean", key);
    out = n.b;
    return true;
  }

  // Unknown keys are skipped, and a null value counts as the condition being absent.
  bool applies_when(const YamlNode& n, AppliesWhen& out) {
    if (!n.is_map()) return invalid(n, "struct AppliesWhen", "applies_when");
    for (const auto& [k, v] : n.entries) {
      if (!k.is_text()) continue;
      if (v.is_null()) continue;
      if (k.text == "graph_has_node_type") {
        // Engaged before the items are read, so an empty list stays distinct from a condition that
        // was not given.
        out.graph_has_node_type.emplace();
        if (!texts(v, k.text, *out.graph_has_node_type)) return false;
      } else if (k.text == "graph_has_property") {
        if (!v.is_map()) return invalid(v, "struct GraphPropertyCheck", k.text);
        GraphPropertyCheck check;
        // Both fields are required once the condition is present; it is stored only after both
        // have been read.
        for (const char* field : {"node_type", "prop_name"}) {
          const YamlNode* f = v.find(field);
          if (!f) {
            error = std::string("missing field `") + field + "`";
            return false;
          }
          std::string& slot = std::string_view(field) == "node_type" ? check.node_type : check.prop_name;
          if (!text(*f, field, slot)) return false;
        }
        out.graph_has_property = std::move(check);
      } else if (k.text == "tool_registered") {
        out.tool_registered.emplace();
        if (!text(v, k.text, *out.tool_registered)) return false;
      } else if (k.text == "extension_enabled") {
        out.extension_enabled.emplace();
        if (!text(v, k.text, *out.extension_enabled)) return false;
      }
    }
    return true;
  }

  // An unknown key is ignored, and the first known key with a bad value ends the read. Whether
  // name and description were given at all is left to parse_skill_file.
  bool frontmatter(const YamlNode& top, SkillFrontmatter& fm) {
    // A null document leaves the defaults in place, so the caller reports a missing name, not a
    // type error.
    if (top.is_null()) return true;
    if (!top.is_map()) return invalid(top, "struct SkillFrontmatter", "<frontmatter>");
    for (const auto& [k, v] : top.entries) {
      if (!k.is_text()) continue;
      const std::string& key = k.text;
      bool ok = true;
      if (key == "name") {
        ok = text(v, key, fm.name);
      } else if (key == "description") {
        ok = text(v, key, fm.description);
      } else if (key == "applies_to") {
        // A null means absent for applies_to and applies_when; for the other keys it goes to a
        // typed read and is refused.
        if (v.is_null()) continue;
        if (!v.is_map()) return invalid(v, "a map", key);
        fm.applies_to.emplace();
        for (const auto& [pk, pv] : v.entries) {
          std::string name, version;
          // Versions must be text: one that YAML reads as the float 1.5 is refused, so it has to
          // be quoted in the document.
          if (!text(pk, key, name) || !text(pv, key, version)) return false;
          fm.applies_to->emplace_back(std::move(name), std::move(version));
        }
      } else if (key == "references_tools") {
        ok = texts(v, key, fm.references_tools);
      } else if (key == "references_arguments") {
        ok = texts(v, key, fm.references_arguments);
      } else if (key == "references_properties") {
        ok = texts(v, key, fm.references_properties);
      } else if (key == "auto_inject_hint") {
        ok = flag(v, key, fm.auto_inject_hint);
      } else if (key == "applies_when") {
        if (v.is_null()) continue;
        fm.applies_when.emplace();
        ok = applies_when(v, *fm.applies_when);
      }
      if (!ok) return false;
    }
    return true;
  }
};

// The end of a line starting at `at` when it is exactly "---": the offset
// of the body, else none.
std::optional<size_t> closing_at(std::string_view t, size_t at) {
  // The caller has already found "---" at `at`, so `after` is at most the size. When they are
  // equal the text ends with the delimiter and the body is empty.
  const size_t after = at + 3;
  if (after == t.size()) return after;
  if (t[after] == '\n') return after + 1;
  if (t[after] == '\r' && after + 1 < t.size() && t[after + 1] == '\n') return after + 2;
  // Anything else on the line, such as a fourth dash or a trailing space, means it is not the
  // delimiter.
  return std::nullopt;
}

}  // namespace

std::string SkillLayer::label() const {
  switch (kind) {
    case SkillLayerKind::Project: return "project";
    // The directory may hold arbitrary bytes, while the label ends up in event text, so invalid
    // UTF-8 is replaced here.
    case SkillLayerKind::Pack: return "pack:" + lossy_utf8(dir);
    case SkillLayerKind::Bundled: return "bundled";
  }
  return "bundled";
}

// Splits a document into checked frontmatter and body. `path` is used for messages alone, which
// lets bundled texts pass a made-up one. In "---\nname: a\n---\nBody" the frontmatter starts at 4,
// the closing line is found at 12 and the body starts at 16.
Expected<ParsedSkill, SkillError> parse_skill_file(std::string_view text, std::string_view path) {
  const std::string shown = lossy_utf8(path);
  auto missing = [&] {
    return skill_error(SkillError::Kind::MissingFrontmatter,
                       "skill at " + shown +
                           " is missing the `---` YAML frontmatter delimiter at the start of the file");
  };
  size_t start;
  // The delimiter must be the very first bytes; a leading blank line or byte order mark counts as
  // missing frontmatter.
  if (text.substr(0, 4) == "---\n") {
    start = 4;
  } else if (text.substr(0, 5) == "---\r\n") {
    start = 5;
  } else {
    return missing();
  }
  size_t search = start;
  std::optional<size_t> body_at;
  size_t close = 0;
  while (true) {
    const size_t at = text.find("---", search);
    if (at == std::string_view::npos) return missing();
    // Dashes count only at the start of a line, so "a---b" inside a value does not end the
    // frontmatter. `at == start` covers a closing line directly after the opening one.
    if (at == start || text[at - 1] == '\n') {
      if ((body_at = closing_at(text, at))) {
        close = at;
        break;
      }
    }
    // Skipping all three dashes is enough, because the second and third cannot begin a line.
    search = at + 3;
  }
  const std::string_view front = text.substr(start, close - start);
  auto invalid = [&](const std::string& why) {
    return skill_error(SkillError::Kind::InvalidYaml, "skill frontmatter at " + shown + " is not valid YAML: " + why);
  };
  auto doc = parse_yaml(front);
  if (!doc) return invalid(doc.error());
  // The parse itself can succeed without yielding a document; this must be caught before the node
  // is dereferenced below.
  if (!*doc) return invalid("EOF while parsing a value: the frontmatter holds no YAML document");
  ParsedSkill out;
  FieldReader reader;
  if (!reader.frontmatter(**doc, out.frontmatter)) return invalid(*reader.error);
  // An absent field and one written as "" look the same here, and both are refused.
  for (const char* field : {"name", "description"}) {
    const std::string& v = std::string_view(field) == "name" ? out.frontmatter.name : out.frontmatter.description;
    if (v.empty()) {
      return skill_error(SkillError::Kind::MissingField,
                         "skill at " + shown + " is missing required frontmatter field `" + field + "`");
    }
  }
  out.body = std::string(text.substr(*body_at));
  return out;
}

namespace {

void skills_event(EventLevel level, std::string message, std::vector<std::pair<std::string, std::string>> fields) {
  emit_event(level, kTargetSkills, std::move(message), std::move(fields));
}

bool is_directory(const std::string& path) {
  struct stat st{};
  // A path with an embedded NUL is refused because c_str() would end there and stat would test a
  // different path. stat follows links, so a link to a directory counts as one.
  return path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The file name's extension: after the last dot, unless that dot is first.
std::string_view extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Drops just the last extension: "a.b.yaml" gives "a.b", while a name whose only dot comes first,
// like ".conf", is kept whole.
std::string stem_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(name);
  return std::string(name.substr(0, dot));
}

Expected<Skill, SkillError> load_skill_file(const std::string& path, const SkillLayer& layer) {
  std::string text;
  // Non-blocking, so opening a FIFO does not wait for a writer; read_regular_file can then refuse
  // it.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  // errno is taken right after the failed open, before another call can overwrite it.
  const int err = fd.valid() ? read_regular_file(fd.get(), text) : errno;
  if (err != 0 || !is_valid_utf8(text)) {
    const std::string why = err == kNotRegularFile ? "not a regular file"
                            : err != 0             ? errno_text(err)
                                                   : "stream did not contain valid UTF-8";
    return skill_error(SkillError::Kind::Io, "skill I/O error at " + lossy_utf8(path) + ": " + why);
  }
  const size_t n = text.size();
  // The limits count the whole file, frontmatter included. A file of exactly the hard limit still
  // loads, and passing the soft limit only logs a warning.
  if (n > kSkillHardLimit) {
    return skill_error(SkillError::Kind::TooLarge, "skill at " + lossy_utf8(path) + " is " + std::to_string(n) +
                                                       " bytes; exceeds the " + std::to_string(kSkillHardLimit) +
                                                       " byte hard limit");
  }
  if (n > kSkillSoftLimit) {
    skills_event(EventLevel::Warning, "skill exceeds the soft size limit; consider splitting",
                 {{"path", lossy_utf8(path)}, {"bytes", std::to_string(n)},
                  {"soft_limit", std::to_string(kSkillSoftLimit)}});
  }
  OB_ASSIGN_OR_RETURN(ParsedSkill parsed, parse_skill_file(text, path));
  return Skill{std::move(parsed.frontmatter), std::move(parsed.body), layer};
}

Expected<std::vector<Skill>, SkillError> load_skills_dir(const std::string& dir, const SkillLayer& layer) {
  std::vector<Skill> out;
  // A directory that does not exist gives an empty list, while one that exists but cannot be
  // opened is an error.
  if (!is_directory(dir)) return out;
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return skill_error(SkillError::Kind::Io, "skill I/O error at " + lossy_utf8(dir) + ": " + errno_text(errno));
  std::vector<std::string> names;
  while (true) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells the
    // two apart. After a failure the names gathered so far are still loaded.
    errno = 0;
    dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno != 0) {
        skills_event(EventLevel::Warning, "failed to read directory entry; skipping",
                     {{"dir", lossy_utf8(dir)}, {"error", errno_text(errno)}});
      }
      break;
    }
    const std::string_view name = e->d_name;
    // The match is case-sensitive, so "a.MD" is passed over, and so is a file named just ".md",
    // which has no extension here.
    if (name == "." || name == ".." || extension(name) != "md") continue;
    names.emplace_back(name);
  }
  // Documents load in byte order of their file names, not in the order the
  // file system happens to list them: when two documents of one directory
  // carry the same skill name, the later name wins on every machine.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = join_path(dir, name);
    auto skill = load_skill_file(path, layer);
    // One unreadable or malformed document costs only itself; the rest of the directory still
    // loads.
    if (!skill) {
      skills_event(EventLevel::Warning, "failed to load skill; skipping",
                   {{"path", lossy_utf8(path)}, {"error", skill.error().message}});
      continue;
    }
    out.push_back(std::move(*skill));
  }
  return out;
}

// `path` against `base`: absolute as is, "~/" under HOME when set, else
// joined to the base.
std::string expand_home(const std::string& path, const std::string& base) {
  if (!path.empty() && path[0] == '/') return path;
  if (path.rfind("~/", 0) == 0) {
    // Without HOME the tilde is kept as an ordinary directory name under the base. "~user/x" is
    // never expanded and is joined to the base as well.
    if (const char* home = std::getenv("HOME")) return join_path(home, path.substr(2));
  }
  return join_path(base, path);
}

}  // namespace

Expected<ResolvedRegistry, SkillError> skill_registry_from_manifest(const std::string& manifest_path,
                                                                    bool include_bundled) {
  // With an empty set, a `true` in the manifest's skills list is accepted but adds nothing.
  if (!include_bundled) return skill_registry_from_manifest(manifest_path, BundledSkills{});
  return skill_registry_from_manifest(manifest_path, bundled_skills());
}

Expected<ResolvedRegistry, SkillError> skill_registry_from_manifest(const std::string& manifest_path,
                                                                    const BundledSkills& bundled) {
  auto manifest = Manifest::load(manifest_path);
  if (!manifest) {
    return skill_error(SkillError::Kind::ManifestLoad,
                       "manifest load failed at " + lossy_utf8(manifest_path) + ": " + manifest.error().message);
  }
  // The manifest's directory and stem.
  std::string parent, file = manifest_path;
  while (file.size() > 1 && file.back() == '/') file.pop_back();
  if (const size_t slash = file.rfind('/'); slash != std::string::npos) {
    // The root has to stay "/": for "/app.yaml" the slash is at 0 and the substring would be
    // empty.
    parent = slash == 0 ? "/" : file.substr(0, slash);
    file = file.substr(slash + 1);
  }
  const std::string stem = file.empty() || file == "." || file == ".." ? "manifest" : stem_of(file);
  // For "conf/app.yaml" this is "conf/app.skills". The directory is optional and is used even when
  // the manifest has no skills key.
  const std::string project_dir = join_path(parent, stem + ".skills");
  const bool has_project = is_directory(project_dir);
  bool builtin_enabled = false;
  std::vector<std::string> packs;
  if (manifest->skills) {
    const std::string base = parent.empty() ? "." : parent;
    for (const SkillSource& s : *manifest->skills) {
      if (std::holds_alternative<bool>(s)) {
        builtin_enabled = true;
        continue;
      }
      const std::string& written = std::get<std::string>(s);
      const std::string resolved = expand_home(written, base);
      // A pack path was asked for by name, so a missing one ends the load, unlike the missing
      // project directory above.
      if (!is_directory(resolved)) {
        return skill_error(SkillError::Kind::PathNotFound, "skill path " + lossy_utf8(written) + " (resolved to " +
                                                               lossy_utf8(resolved) +
                                                               ") does not exist or is not a directory");
      }
      packs.push_back(resolved);
    }
  }
  // Layers in merge order: the later one wins a name.
  std::vector<Skill> order;
  if (builtin_enabled) {
    for (const auto& [key, text] : bundled) {
      auto parsed = parse_skill_file(text, "<bundled:" + key + ">");
      if (!parsed) {
        return skill_error(SkillError::Kind::BundledMalformed,
                           "bundled skill `" + key + "` is malformed: " + parsed.error().message);
      }
      // The merge below goes by the frontmatter name, so a mismatch would register the skill under
      // a name other than its bundled key.
      if (parsed->frontmatter.name != key) {
        return skill_error(SkillError::Kind::BundledMalformed,
                           "bundled skill `" + key + "` is malformed: frontmatter name " + parsed->frontmatter.name +
                               " does not match the bundled key " + key);
      }
      order.push_back(Skill{std::move(parsed->frontmatter), std::move(parsed->body), SkillLayer{}});
    }
  }
  std::vector<std::vector<Skill>> pack_skills;
  for (const std::string& dir : packs) {
    OB_ASSIGN_OR_RETURN(auto loaded, load_skills_dir(dir, SkillLayer{SkillLayerKind::Pack, dir}));
    pack_skills.push_back(std::move(loaded));
  }
  std::vector<Skill> project;
  if (has_project) {
    OB_ASSIGN_OR_RETURN(project, load_skills_dir(project_dir, SkillLayer{SkillLayerKind::Project, {}}));
  }
  // Packs are added in reverse so that the one listed first wins: for [A, B] the order is B, then
  // A, and A's skill replaces B's of the same name.
  for (auto it = pack_skills.rbegin(); it != pack_skills.rend(); ++it) {
    for (Skill& s : *it) order.push_back(std::move(s));
  }
  // Project skills come last and so override both packs and bundled skills.
  for (Skill& s : project) order.push_back(std::move(s));

  ResolvedRegistry registry;
  std::map<std::string, std::vector<std::string>> candidates;
  for (Skill& s : order) {
    // The name is copied and the label taken before the skill is moved into the registry on the
    // last line of the loop.
    const std::string name = s.frontmatter.name;
    candidates[name].push_back(s.provenance.label());
    registry.insert_or_assign(name, std::move(s));
  }
  for (const auto& [name, labels] : candidates) {
    // Two labels can also come from a single directory, when two of its documents share a skill
    // name. Labels were pushed in merge order, so the last one is the winner.
    if (labels.size() < 2) continue;
    std::string listed = "[";
    for (size_t i = 0; i < labels.size(); ++i) listed += (i ? ", " : "") + quoted_text(labels[i]);
    listed += "]";
    skills_event(EventLevel::Info, "skill resolved across multiple layers",
                 {{"skill", name}, {"candidates", listed}, {"winner", labels.back()}});
  }
  // Only the winning skills' bodies count, without frontmatter. Passing the limit is reported, but
  // the registry is returned in full.
  size_t total = 0;
  for (const auto& [name, s] : registry) total += s.body.size();
  if (total > kSkillTotalLimit) {
    skills_event(EventLevel::Warning,
                 "total resolved skill body size exceeds session limit; consider trimming or splitting skills",
                 {{"total_bytes", std::to_string(total)}, {"limit", std::to_string(kSkillTotalLimit)},
                  {"skill_count", std::to_string(registry.size())}});
  }
  return registry;
}

}  // namespace ombrix::mcp
