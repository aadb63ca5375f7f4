/*
 * Lists the packages of a JavaScript workspace with the folder, source folder and entry targets of
 * each. Member patterns from the pnpm and npm manifests are split into path segments, the plain
 * ones are expanded against the disk, and the negated ones then filter the folders found. Each
 * folder left needs a package.json with an importable name to become a package. Files that cannot
 * be read or parsed are skipped without an error, so the result may simply be empty.
 */
#include "code_tree/manifest/js_workspace.h"

#include <fnmatch.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <sstream>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "mcp/server/yaml_doc.h"

namespace ombrix::code_tree {

namespace {

namespace sfs = std::filesystem;
using Json = nlohmann::ordered_json;

// A manifest is a few kilobytes; anything far larger is no manifest.
constexpr uintmax_t kMaxManifestBytes = 8u << 20;
// Folders a `**` descends at most; workspaces are shallow.
constexpr int kMaxGlobDepth = 8;
// Condition objects nest a few levels (`node` > `import` > `default`).
constexpr int kMaxConditionDepth = 16;

std::optional<std::string> read_small_file(const sfs::path& path) {
  std::error_code ec;
  if (!sfs::is_regular_file(path, ec)) return std::nullopt;
  // The size is checked before anything is read, so an oversized file never reaches memory.
  const uintmax_t size = sfs::file_size(path, ec);
  if (ec || size > kMaxManifestBytes) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Without exceptions a syntax error comes back as a discarded value. The ordered JSON type keeps
// keys as written, which the order of entries and targets relies on.
std::optional<Json> read_json(const sfs::path& path) {
  std::optional<std::string> text = read_small_file(path);
  if (!text) return std::nullopt;
  Json doc = Json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

void push_texts(const Json& list, std::vector<std::string>& out) {
  if (!list.is_array()) return;
  for (const Json& v : list) {
    if (v.is_string()) out.push_back(v.get<std::string>());
  }
}

// The member patterns of pnpm-workspace.yaml, then those of package.json.
std::vector<std::string> workspace_patterns(const sfs::path& root) {
  std::vector<std::string> out;
  if (std::optional<std::string> text = read_small_file(root / "pnpm-workspace.yaml")) {
    auto doc = mcp::parse_yaml(*text);
    if (doc && *doc && (*doc)->is_map()) {
      if (const mcp::YamlNode* packages = (*doc)->find("packages"); packages && packages->is_seq()) {
        for (const mcp::YamlNode& item : packages->items) {
          if (item.is_text()) out.push_back(item.text);
        }
      }
    }
  }
  if (std::optional<Json> manifest = read_json(root / "package.json")) {
    // The field is either the list itself or an object that holds the list under "packages".
    if (auto it = manifest->find("workspaces"); it != manifest->end()) {
      if (it->is_object()) {
        if (auto packages = it->find("packages"); packages != it->end()) push_texts(*packages, out);
      } else {
        push_texts(*it, out);
      }
    }
  }
  return out;
}

std::vector<std::string> segments_of(std::string_view pattern) {
  while (pattern.starts_with("./")) pattern.remove_prefix(2);
  if (pattern.ends_with("/package.json")) pattern.remove_suffix(std::string_view("/package.json").size());
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    const size_t len = slash == std::string_view::npos ? std::string_view::npos : slash - start;
    std::string_view s = pattern.substr(start, len);
    if (!s.empty() && s != ".") out.emplace_back(s);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool has_wildcard(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// FNM_PERIOD makes a leading dot match only a literal dot, so "*" does not match ".cache".
bool segment_matches(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) == 0;
}

// True when the folder's path segments match the pattern's (`**` stands for
// any number of folders).
bool path_matches(std::span<const std::string> pattern, std::span<const std::string> path) {
  if (pattern.empty()) return path.empty();
  if (pattern.front() == "**") {
    for (size_t skip = 0; skip <= path.size(); ++skip) {
      if (path_matches(pattern.subspan(1), path.subspan(skip))) return true;
    }
    return false;
  }
  return !path.empty() && segment_matches(pattern.front(), path.front()) &&
         path_matches(pattern.subspan(1), path.subspan(1));
}

// The folders right below `dir` that a search may enter: no links, no
// dependencies, nothing hidden.
std::vector<std::string> child_folders(const sfs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code forms keep an unreadable folder from throwing; the walk ends and the names
  // gathered so far are kept.
  for (sfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const sfs::directory_entry& e = *it;
    std::error_code kind_ec;
    // The link test comes first because is_directory follows links, and a link to a parent folder
    // could lead the search round in circles.
    if (e.is_symlink(kind_ec) || !e.is_directory(kind_ec)) continue;
    std::string name = e.path().filename().native();
    if (name.empty() || name.front() == '.' || name == "node_modules") continue;
    out.push_back(std::move(name));
  }
  // Directory order varies between file systems; sorting keeps the package order stable.
  std::sort(out.begin(), out.end());
  return out;
}

// Appends the folders below `rel` that match the rest of the pattern, as "/"-separated paths
// relative to the root, with "" for the root itself. The same folder may be added more than once;
// the caller drops repeats.
void expand(const sfs::path& root, const std::string& rel, std::span<const std::string> pattern, int depth,
            std::vector<std::string>& out) {
  if (pattern.empty()) {
    out.push_back(rel);
    return;
  }
  const sfs::path here = rel.empty() ? root : root / rel;
  auto below = [&](const std::string& name) { return rel.empty() ? name : rel + "/" + name; };
  const std::string& segment = pattern.front();
  if (segment == "**") {
    // First `**` matches nothing and the rest is tried here; then each child is entered with `**`
    // still in front. Only these descents raise the depth, so literal segments do not use up the
    // limit.
    expand(root, rel, pattern.subspan(1), depth, out);
    if (depth >= kMaxGlobDepth) return;
    for (const std::string& c : child_folders(here)) expand(root, below(c), pattern, depth + 1, out);
  } else if (!has_wildcard(segment)) {
    std::error_code ec;
    const sfs::path next = here / segment;
    // A literal segment bypasses child_folders, so it may name a hidden folder, but ".." and links
    // are still refused here.
    if (segment == ".." || sfs::is_symlink(next, ec) || !sfs::is_directory(next, ec)) return;
    expand(root, below(segment), pattern.subspan(1), depth, out);
  } else {
    for (const std::string& c : child_folders(here)) {
      if (segment_matches(segment, c)) expand(root, below(c), pattern.subspan(1), depth, out);
    }
  }
}

// The targets a subpath's value names, most telling condition first.
void condition_targets(const Json& v, int depth, std::vector<std::string>& out) {
  if (depth > kMaxConditionDepth) return;
  if (v.is_string()) {
    out.push_back(v.get<std::string>());
  } else if (v.is_array()) {
    for (const Json& item : v) condition_targets(item, depth + 1, out);
  } else if (v.is_object()) {
    // These keys are visited in this order whatever the manifest's order, and the remaining keys
    // follow as written. {"import": "./a.js", "custom": "./c.js", "types": "./a.d.ts"} gives
    // "./a.d.ts", "./a.js", "./c.js".
    static constexpr std::string_view kPreferred[] = {"source", "types", "typings", "import", "module",
                                                      "default", "require", "node", "browser"};
    for (std::string_view key : kPreferred) {
      if (auto it = v.find(std::string(key)); it != v.end()) condition_targets(*it, depth + 1, out);
    }
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (std::find(std::begin(kPreferred), std::end(kPreferred), it.key()) == std::end(kPreferred)) {
        condition_targets(it.value(), depth + 1, out);
      }
    }
  }
}

// Pairs each exported subpath with its targets in order of preference. Everything that describes
// the package root is merged into a single "." entry.
std::vector<std::pair<std::string, std::vector<std::string>>> entries_of(const Json& manifest) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  auto root_entry = [&]() -> std::vector<std::string>& {
    for (auto& e : out) {
      if (e.first == ".") return e.second;
    }
    // The reference lasts only until `out` grows again, so callers use it at once and do not keep
    // it.
    return out.emplace_back(".", std::vector<std::string>{}).second;
  };
  if (auto exports = manifest.find("exports"); exports != manifest.end()) {
    bool subpaths = false;
    if (exports->is_object()) {
      // One key with a leading dot makes the object a map of subpaths; otherwise its keys are
      // conditions and the whole value describes the root.
      for (auto it = exports->begin(); it != exports->end(); ++it) subpaths = subpaths || it.key().starts_with('.');
    }
    if (subpaths) {
      for (auto it = exports->begin(); it != exports->end(); ++it) {
        if (!it.key().starts_with('.')) continue;
        std::vector<std::string> targets;
        condition_targets(it.value(), 0, targets);
        // "./x/" (a folder mapping of older manifests) is "./x/*".
        std::string key = it.key() == "./" ? "./*" : it.key();
        if (key != "." && key.ends_with('/')) key += '*';
        if (key == ".") {
          auto& root = root_entry();
          root.insert(root.end(), targets.begin(), targets.end());
        } else {
          out.emplace_back(std::move(key), std::move(targets));
        }
      }
    } else {
      condition_targets(*exports, 0, root_entry());
    }
  }
  // These fields come after `exports`, so their targets rank behind the exported ones in the root
  // entry.
  for (const char* field : {"source", "module", "main", "types", "typings"}) {
    if (auto it = manifest.find(field); it != manifest.end() && it->is_string()) {
      root_entry().push_back(it->get<std::string>());
    }
  }
  return out;
}

// A name an import can write: npm's letters, digits and "@/._-~", no
// empty, "." or ".." part.
bool importable_name(std::string_view name) {
  // 214 is npm's limit on the length of a package name.
  if (name.empty() || name.size() > 214) return false;
  for (char c : name) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && std::string_view("@/._-~").find(c) == std::string_view::npos) return false;
  }
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    const size_t len = slash == std::string_view::npos ? std::string_view::npos : slash - start;
    std::string_view part = name.substr(start, len);
    // A leading, trailing or doubled slash shows up as an empty part, so "@scope/ui" passes and
    // "@scope/" does not.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

std::vector<JsPackage> read_js_workspace(const std::string& project_root) {
  std::vector<JsPackage> out;
  const sfs::path root(project_root);
  std::vector<std::vector<std::string>> include, exclude;
  for (const std::string& p : workspace_patterns(root)) {
    std::string_view text = p;
    const bool negated = text.starts_with('!');
    if (negated) text.remove_prefix(1);
    std::vector<std::string> segments = segments_of(text);
    // A pattern such as "." leaves no segments and would only name the root.
    if (segments.empty()) continue;
    (negated ? exclude : include).push_back(std::move(segments));
  }
  std::vector<std::string> dirs;
  for (const auto& pattern : include) expand(root, "", pattern, 0, dirs);
  std::vector<std::string> seen;
  for (const std::string& dir : dirs) {
    // `**` can yield the root as "", which is not listed as its own member. Overlapping patterns
    // can yield a folder twice; its first appearance sets its place.
    if (dir.empty() || std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    const std::vector<std::string> parts = segments_of(dir);
    if (std::any_of(exclude.begin(), exclude.end(), [&](const auto& x) { return path_matches(x, parts); })) continue;
    std::optional<Json> manifest = read_json(root / dir / "package.json");
    if (!manifest) continue;
    auto name = manifest->find("name");
    if (name == manifest->end() || !name->is_string() || !importable_name(name->get<std::string>())) continue;
    JsPackage pkg;
    pkg.name = name->get<std::string>();
    pkg.dir = dir;
    std::error_code ec;
    const sfs::path src = root / dir / "src";
    // A linked `src` is not followed; the package folder itself then serves as the source folder,
    // as it does when there is no `src`.
    pkg.source_dir = !sfs::is_symlink(src, ec) && sfs::is_directory(src, ec) ? dir + "/src" : dir;
    pkg.entries = entries_of(*manifest);
    out.push_back(std::move(pkg));
  }
  return out;
}

}  // namespace ombrix::code_tree
