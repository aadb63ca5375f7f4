#include "code_tree/builder/js_workspace_names.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace ombrix::code_tree {

namespace {

// The endings the parser takes off a file's path for its module.
constexpr std::string_view kSourceEndings[] = {".tsx", ".ts", ".jsx", ".mjs", ".js"};
// The endings of what a manifest entry names: sources, bundles, declarations.
constexpr std::string_view kTargetEndings[] = {".d.ts", ".d.mts", ".d.cts", ".tsx", ".ts",  ".mts",
                                               ".cts",  ".jsx",   ".mjs",   ".cjs", ".js"};

bool is_js_family(std::string_view language) { return language == "typescript" || language == "javascript"; }

bool inside(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

std::string_view without_ending(std::string_view path, std::span<const std::string_view> endings) {
  for (std::string_view e : endings) {
    if (path.size() > e.size() && path.ends_with(e)) return path.substr(0, path.size() - e.size());
  }
  return path;
}

using PackageByText = absl::flat_hash_map<std::string_view, const JsPackage*>;

// The member whose folder holds the path; of nested members the innermost.
const JsPackage* member_of(std::string_view path, const PackageByText& by_dir) {
  for (size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    if (auto it = by_dir.find(path.substr(0, slash)); it != by_dir.end()) return it->second;
  }
  return nullptr;
}

// Module by the path of a source file without its ending, and by the folder
// of an index file.
class SourceIndex {
 public:
  explicit SourceIndex(const std::vector<FileInfo>& files) {
    for (const FileInfo& f : files) {
      if (!is_js_family(f.language) || f.module.empty()) continue;
      std::string stem(without_ending(f.path, kSourceEndings));
      modules_.insert(f.module);
      if (stem.ends_with("/index")) by_stem_.try_emplace(stem.substr(0, stem.size() - 6), f.module);
      by_stem_.try_emplace(std::move(stem), f.module);
    }
  }
  const std::string* find(const std::string& stem) const {
    auto it = by_stem_.find(stem);
    return it == by_stem_.end() ? nullptr : &it->second;
  }
  bool has_module(const std::string& m) const { return modules_.contains(m); }

 private:
  absl::flat_hash_map<std::string, std::string> by_stem_;
  absl::flat_hash_set<std::string> modules_;
};

// The module of the source file a path inside a member stands for: the same
// path below the source folder; for what a build writes (`dist/v4/index.js`,
// `lib/esm/index.mjs`), the path below the source folder without one or two
// leading output folders; else the file itself (a bundle the checkout holds
// comes after the source it is built from).
std::optional<std::string> module_of_target(const JsPackage& pkg, std::string_view target, bool built,
                                            const SourceIndex& index) {
  while (target.starts_with("./")) target.remove_prefix(2);
  if (target.empty() || target.starts_with('/') || target.find("..") != std::string_view::npos ||
      target.find('*') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view stem = without_ending(target, kTargetEndings);
  while (stem.ends_with('/')) stem.remove_suffix(1);
  if (stem.empty()) return std::nullopt;
  std::vector<std::string> tries = {pkg.source_dir + "/" + std::string(stem)};
  std::string_view rest = stem;
  for (int i = 0; built && i < 2; ++i) {
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
    tries.push_back(pkg.source_dir + "/" + std::string(rest));
  }
  if (pkg.source_dir != pkg.dir) tries.push_back(pkg.dir + "/" + std::string(stem));
  for (const std::string& t : tries) {
    if (const std::string* m = index.find(t)) return *m;
  }
  return std::nullopt;
}

// The targets the manifest gives a subpath ("." or "./x"): an exact key,
// else a key with one "*" whose text the subpath fills in.
std::vector<std::string> targets_for(const JsPackage& pkg, std::string_view subpath) {
  for (const auto& [key, targets] : pkg.entries) {
    if (key == subpath) return targets;
  }
  for (const auto& [key, targets] : pkg.entries) {
    const size_t star = key.find('*');
    if (star == std::string::npos || key.find('*', star + 1) != std::string::npos) continue;
    std::string_view prefix = std::string_view(key).substr(0, star), suffix = std::string_view(key).substr(star + 1);
    if (subpath.size() < prefix.size() + suffix.size() || !subpath.starts_with(prefix) || !subpath.ends_with(suffix)) {
      continue;
    }
    const std::string_view fill = subpath.substr(prefix.size(), subpath.size() - prefix.size() - suffix.size());
    std::vector<std::string> out;
    for (std::string t : targets) {
      for (size_t at = t.find('*'); at != std::string::npos; at = t.find('*', at + fill.size())) {
        t.replace(at, 1, fill);
      }
      out.push_back(std::move(t));
    }
    return out;
  }
  return {};
}

// The module an import of a member reaches, if any.
std::optional<std::string> resolve_member_import(std::string_view import, const PackageByText& by_name,
                                                 const SourceIndex& index) {
  // The longest member name that the import is, or starts with before a '/'.
  const JsPackage* pkg = nullptr;
  std::string_view rest;
  for (size_t end = import.size();;) {
    if (auto it = by_name.find(import.substr(0, end)); it != by_name.end()) {
      pkg = it->second;
      rest = end == import.size() ? std::string_view() : import.substr(end + 1);
      break;
    }
    end = import.rfind('/', end == 0 ? 0 : end - 1);
    if (end == std::string_view::npos || end == 0) return std::nullopt;
  }
  const std::string subpath = rest.empty() ? std::string(".") : "./" + std::string(rest);
  for (const std::string& t : targets_for(*pkg, subpath)) {
    if (auto m = module_of_target(*pkg, t, true, index)) return m;
  }
  // No entry reaching a source: the package's own module, or the file or
  // folder the subpath names.
  if (rest.empty()) {
    if (index.has_module(pkg->name)) return pkg->name;
    return std::nullopt;
  }
  return module_of_target(*pkg, rest, false, index);
}

}  // namespace

void name_js_workspace_packages(ParseResult& p, const std::vector<JsPackage>& packages) {
  if (packages.empty()) return;
  PackageByText by_dir;
  for (const JsPackage& pkg : packages) by_dir.try_emplace(pkg.dir, &pkg);
  ModuleRenames renamed;  // file -> (old, new)
  for (FileInfo& f : p.files) {
    if (!is_js_family(f.language) || f.module.empty()) continue;
    const JsPackage* pkg = member_of(f.path, by_dir);
    if (!pkg) continue;
    const std::string& base = inside(f.path, pkg->source_dir) ? pkg->source_dir : pkg->dir;
    std::string name;
    if (f.module == base) {
      name = pkg->name;
    } else if (inside(f.module, base)) {
      name = pkg->name + f.module.substr(base.size());
    } else {
      continue;
    }
    renamed.emplace(f.path, std::pair{f.module, name});
    f.module = std::move(name);
  }
  rename_module_records(p, renamed, ".", false);

  PackageByText by_name;
  // Two members of one name: the first listed answers its imports.
  for (const JsPackage& pkg : packages) by_name.try_emplace(pkg.name, &pkg);
  const SourceIndex index(p.files);
  for (FileInfo& f : p.files) {
    if (!is_js_family(f.language)) continue;
    for (std::string& imp : f.imports) {
      if (std::optional<std::string> m = resolve_member_import(imp, by_name, index)) imp = std::move(*m);
    }
  }
}

}  // namespace ombrix::code_tree
