/*
 * Locates manifest files by building candidate paths from the given path and testing them with
 * stat. A candidate beside the graph or inside the workspace is returned once it proves to be a
 * regular file, without being opened. A candidate one level up must also pass the owner and mode
 * check, load as a manifest and hold a workspace.applies_to pattern matching the workspace's real
 * directory name. Reasons for turning such a file down go out as events, while the caller just
 * gets an empty result.
 */
#include "mcp/server/discovery.h"

#include <sys/stat.h>

#include "common/text.h"
#include "mcp/server/events.h"
#include "mcp/server/file_text.h"
#include "mcp/server/globs.h"
#include "mcp/server/manifest.h"
#include "mcp/server/source_roots.h"

namespace ombrix::mcp {

namespace {

// A path holding a NUL is refused, since c_str() would end there and stat would test a shorter
// path. stat follows symbolic links, so a link to a regular file counts. `out` is written only on
// success.
bool is_regular(const std::string& path, struct stat* out = nullptr) {
  struct stat st{};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (out) *out = st;
  return true;
}

// The last component and the rest, lexically (trailing slashes ignored).
std::pair<std::string, std::string> split_last(const std::string& path) {
  // "/a/b/" gives {"/a", "b"}, "b" gives {"", "b"} and "/" gives {"/", ""}, so callers must cope
  // with either half being empty.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return {"", p};
  return {slash == 0 ? "/" : p.substr(0, slash), p.substr(slash + 1)};
}

void warn(std::string message, std::vector<std::pair<std::string, std::string>> fields) {
  emit_event(EventLevel::Warning, kTargetManifest, std::move(message), std::move(fields));
}
void info(std::string message, std::vector<std::pair<std::string, std::string>> fields) {
  emit_event(EventLevel::Info, kTargetManifest, std::move(message), std::move(fields));
}

}  // namespace

std::optional<std::string> find_sibling_manifest(const std::string& graph_path) {
  auto [dir, name] = split_last(graph_path);
  if (name.empty() || name == "/" || name == "." || name == "..") return std::nullopt;
  // The last dot ends the stem: "/d/g.v2.bin" looks for "/d/g.v2_mcp.yaml". A leading dot belongs
  // to the name, so ".graph" is kept whole instead of leaving an empty stem.
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string candidate = join_path(dir, lossy_utf8(stem) + "_mcp.yaml");
  if (is_regular(candidate)) return candidate;
  return std::nullopt;
}

bool glob_any_match(const std::vector<std::string>& patterns, const std::string& text) {
  for (const std::string& p : patterns) {
    auto rule = parse_glob_rule(p, GlobDialect::PlainGlob);
    if (rule && *rule && (*rule)->matches(text, text)) return true;
  }
  return false;
}

std::optional<std::string> find_workspace_manifest(const std::string& workspace_dir) {
  const std::string direct = join_path(workspace_dir, "workspace_mcp.yaml");
  if (is_regular(direct)) return direct;
  auto [parent, last] = split_last(workspace_dir);
  if (workspace_dir.empty() || last.empty() || last == "/") return std::nullopt;
  const std::optional<std::string> canon_dir = canonical_path(workspace_dir);
  // A bare name such as "ws" has no parent part, so the search ends here for it.
  const std::optional<std::string> canon_parent = parent.empty() ? std::nullopt : canonical_path(parent);
  // Equal paths mean there is no level above to try: "/w/." splits into "/w" and ".", and both
  // resolve to "/w".
  if (!canon_dir || !canon_parent || *canon_dir == *canon_parent) return std::nullopt;
  const std::string candidate = join_path(parent, "workspace_mcp.yaml");
  struct stat st{};
  if (!is_regular(candidate, &st)) return std::nullopt;
  // Tested before loading, so a file that fails the check is not parsed.
  if (!trusted_file(st)) {
    warn("parent-walk manifest exists but failed to parse; ignoring",
         {{"manifest", lossy_utf8(candidate)},
          {"error", "the file is writable by other users or owned by another user"}});
    return std::nullopt;
  }
  auto loaded = Manifest::load(candidate);
  if (!loaded) {
    warn("parent-walk manifest exists but failed to parse; ignoring",
         {{"manifest", lossy_utf8(candidate)}, {"error", loaded.error().text()}});
    return std::nullopt;
  }
  if (!loaded->workspace || !loaded->workspace->applies_to) {
    info("parent-walk manifest does not declare workspace.applies_to; ignoring (set workspace.applies_to: <pattern> "
         "to opt in)",
         {{"manifest", lossy_utf8(candidate)}});
    return std::nullopt;
  }
  // The resolved name is matched, although the candidate lies beside the path as passed: for a
  // link "/a/ws" to "/srv/real", the manifest is sought in "/a" and the name tested is "real".
  const std::string basename = split_last(*canon_dir).second;
  if (basename.empty() || basename == "/" || !is_valid_utf8(basename)) return std::nullopt;
  std::vector<std::string> patterns;
  if (const auto* one = std::get_if<std::string>(&*loaded->workspace->applies_to)) {
    patterns.push_back(*one);
  } else {
    patterns = std::get<std::vector<std::string>>(*loaded->workspace->applies_to);
  }
  if (glob_any_match(patterns, basename)) {
    info("manifest discovered via parent-walk fallback (workspace.applies_to matched)",
         {{"workspace_dir", lossy_utf8(workspace_dir)}, {"manifest", lossy_utf8(candidate)}});
    return candidate;
  }
  std::string listed = "[";
  for (size_t i = 0; i < patterns.size(); ++i) listed += (i ? ", " : "") + quoted_text(patterns[i]);
  listed += "]";
  info("parent-walk manifest's workspace.applies_to does not match this workspace_dir's basename; ignoring",
       {{"workspace_dir", lossy_utf8(*canon_dir)},
        {"manifest", lossy_utf8(candidate)},
        {"basename", basename},
        {"patterns", listed}});
  return std::nullopt;
}

}  // namespace ombrix::mcp
