/*
 * Gives Rust files module names under their crates, then uses those names to mark test code. The
 * first step matches each file to its deepest crate folder, updates its module and imports, and
 * collects the old and new names for one rename over the other records. The test step compares
 * full module names, so it has to run second.
 */
#include "code_tree/builder/rust_crates.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "code_tree/parsers/rust_lang.h"

namespace ombrix::code_tree {

namespace {

// A `use` path from the crate root, read as the root's crate.
void name_crate_path(std::string& use, std::string_view crate_module) {
  if (crate_module == "crate") return;
  if (use == "crate") {
    use = std::string(crate_module);
  } else if (use.starts_with("crate::")) {
    // Dropping the 5 letters of "crate" keeps the "::" that follows. Requiring that separator
    // leaves a name such as `crates::x` alone.
    use = std::string(crate_module) + use.substr(5);
  }
}

}  // namespace

void name_rust_modules_by_crate(ParseResult& p, const std::vector<CargoModuleRoot>& roots,
                                std::string_view project_root) {
  if (roots.empty()) return;
  const std::filesystem::path base = std::filesystem::path(project_root).lexically_normal();
  // Works on the path text alone, without touching the disk. A path outside the project gives
  // none, so a root there is skipped.
  auto relative = [&](const std::filesystem::path& p) -> std::optional<std::string> {
    std::string rel = p.lexically_normal().lexically_relative(base).generic_string();
    if (rel.empty() || rel.starts_with("..")) return std::nullopt;
    if (rel == ".") rel.clear();
    while (rel.ends_with('/')) rel.pop_back();
    return rel;
  };
  struct Dir {
    std::string path;  // relative to the project root, "" for the root itself
    // A view into `roots`, which outlives this list.
    std::string_view module;
    std::string lib_file;  // relative too; empty without one
  };
  std::vector<Dir> dirs;
  for (const CargoModuleRoot& r : roots) {
    std::optional<std::string> rel = relative(r.dir);
    if (!rel) continue;
    std::optional<std::string> lib = r.lib_file.empty() ? std::nullopt : relative(r.lib_file);
    dirs.push_back({std::move(*rel), r.module, lib.value_or("")});
  }
  ModuleRenames renamed;
  for (FileInfo& f : p.files) {
    if (f.language != "rust" || f.module.empty()) continue;
    const Dir* best = nullptr;
    for (const Dir& d : dirs) {
      // The "/" check stops `crates/core` from claiming `crates/core-x/lib.rs`. An empty path is
      // the project root and holds every file.
      const bool below = d.path.empty() || (f.path.size() > d.path.size() && f.path.starts_with(d.path) &&
                                            f.path[d.path.size()] == '/');
      if (below && (!best || d.path.size() > best->path.size())) best = &d;
    }
    if (!best) continue;
    // The extra 1 skips the slash: `crates/a/util.rs` under `crates/a` leaves `util.rs`.
    const std::string_view below = std::string_view(f.path).substr(best->path.empty() ? 0 : best->path.size() + 1);
    std::string module = f.path == best->lib_file ? std::string(best->module) : rust_module_path(best->module, below);
    // Done before the unchanged-name check, because imports may need the crate's name even when
    // the module keeps its own.
    for (std::string& use : f.imports) name_crate_path(use, best->module);
    if (module == f.module) continue;
    // Must copy the old name before the next line overwrites it.
    renamed.emplace(f.path, std::pair{f.module, module});
    f.module = std::move(module);
  }
  rename_module_records(p, renamed, "::", true);
}

void mark_rust_test_modules(ParseResult& p) {
  // All declarations are collected first, since a test module's file may come before the file that
  // declares it.
  std::vector<std::string> test_modules;
  for (const FileInfo& f : p.files) {
    if (f.language != "rust" || f.module.empty()) continue;
    for (const std::string& s : f.test_submodules) test_modules.push_back(f.module + "::" + s);
  }
  if (test_modules.empty()) return;
  for (FileInfo& f : p.files) {
    if (f.language != "rust" || f.is_test) continue;
    for (const std::string& m : test_modules) {
      // For `a::tests` this accepts `a::tests` and `a::tests::util` but not `a::tests_util`, where
      // no "::" follows the prefix.
      if (f.module == m || (f.module.size() > m.size() + 2 && f.module.starts_with(m) &&
                            f.module.compare(m.size(), 2, "::") == 0)) {
        f.is_test = true;
        break;
      }
    }
  }
}

}  // namespace ombrix::code_tree
