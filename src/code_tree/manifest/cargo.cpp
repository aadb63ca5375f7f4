// Cargo.toml: package metadata, the crate's src directory, workspace members
// (a member "dir/*" lists the directory), the folders of the target root
// files (`[lib] path`, `[[bin]] path`), the tests directory and the
// dependency tables; and the crates those folders belong to.
#include <dirent.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "code_tree/manifest/cargo_crates.h"
#include "code_tree/manifest/project_manifest.h"
#include "code_tree/manifest/toml_doc.h"

namespace ombrix::code_tree {

namespace {

Dependency cargo_dependency(const std::string& name, const toml::node& value, bool is_dev) {
  Dependency d;
  d.name = name;
  if (const toml::value<std::string>* s = value.as_string()) {
    d.version_spec = s->get();
  } else if (const toml::table* t = value.as_table()) {
    d.version_spec = text_at(*t, {"version"});
  }
  d.is_dev = is_dev;
  return d;
}

// The entries of a directory in byte order of their names (files too); none
// when it cannot be listed.
std::vector<std::filesystem::path> listing(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(dir / std::string(name));
  }
  ::closedir(d);
  // Listing order differs between file systems; the build's must not.
  std::sort(out.begin(), out.end());
  return out;
}

// The member directories of `workspace.members`, in member order.
std::vector<std::filesystem::path> member_dirs(const toml::table& doc, const std::filesystem::path& root) {
  std::vector<std::filesystem::path> out;
  for (const std::string& member : texts_of(array_at(doc, {"workspace", "members"}))) {
    if (member.size() > 1 && member.ends_with("/*")) {
      std::vector<std::filesystem::path> listed = listing(root / member.substr(0, member.size() - 2));
      out.insert(out.end(), listed.begin(), listed.end());
    } else {
      out.push_back(root / member);
    }
  }
  return out;
}

// The folders of the root files a package's manifest names for its library
// and binaries (`path = "crates/core/main.rs"`), in that order: a crate's
// `mod` items are found beside its root file, so the folder holds its
// modules. A path that leads outside the project root, or whose folder does
// not exist, gives none.
std::vector<std::filesystem::path> target_root_dirs(const toml::table& doc, const std::filesystem::path& package_dir,
                                                    const std::filesystem::path& project_root) {
  std::vector<std::string> paths;
  if (std::optional<std::string> lib = text_at(doc, {"lib", "path"})) paths.push_back(std::move(*lib));
  if (const toml::array* bins = array_at(doc, {"bin"})) {
    for (const toml::node& bin : *bins) {
      if (const toml::table* t = bin.as_table()) {
        if (std::optional<std::string> path = text_at(*t, {"path"})) paths.push_back(std::move(*path));
      }
    }
  }
  const std::filesystem::path root = project_root.lexically_normal();
  std::vector<std::filesystem::path> out;
  for (const std::string& p : paths) {
    if (p.empty()) continue;
    const std::filesystem::path dir = (package_dir / p).lexically_normal().parent_path();
    const std::filesystem::path below = dir.lexically_relative(root);
    if (below.empty() || *below.begin() == "..") continue;
    if (!is_dir_path(dir)) continue;
    if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
  }
  return out;
}

// Whether `dir` is `outer` or lies inside it (both lexically normal).
bool within(const std::filesystem::path& dir, const std::filesystem::path& outer) {
  const std::filesystem::path below = dir.lexically_relative(outer);
  return !below.empty() && *below.begin() != "..";
}

void add_dependencies(const toml::table& top, std::string_view key, bool is_dev, std::vector<Dependency>& out) {
  const toml::table* deps = table_at(top, {key});
  if (deps == nullptr) return;
  for (const auto& [k, v] : *deps) out.push_back(cargo_dependency(std::string(k.str()), v, is_dev));
}

}  // namespace

TextResult<ProjectManifest> read_cargo_manifest(const std::filesystem::path& manifest_path,
                                                const std::filesystem::path& root) {
  OB_ASSIGN_OR_RETURN(toml::table doc, read_toml_file(manifest_path));
  static const toml::table kEmpty;
  const toml::table* pkg = table_at(doc, {"package"});
  if (pkg == nullptr) pkg = &kEmpty;

  ProjectManifest m;
  m.name = text_at(*pkg, {"name"}).value_or(root_dir_name(root));
  m.version = text_at(*pkg, {"version"});
  m.description = text_at(*pkg, {"description"});
  m.authors = texts_of(array_at(*pkg, {"authors"}));
  m.license = text_at(*pkg, {"license"});
  m.repository_url = text_at(*pkg, {"repository"});
  m.languages = {"rust"};
  m.build_system = "cargo";
  m.manifest_path = path_text_under(manifest_path, root);

  if (is_dir_path(root / "src")) m.source_roots.push_back({root / "src", "rust", "rust-crate", false});

  if (const toml::array* types = array_at(doc, {"lib", "crate-type"})) {
    std::vector<std::string> texts = texts_of(types);
    if (!texts.empty()) m.extra["crate_type"] = nlohmann::json(texts);
  }

  // A folder inside one that is parsed already (`src/bin` of a package with
  // `src`) adds nothing.
  auto add_root = [&](const std::filesystem::path& dir, std::string kind) {
    for (const SourceRoot& r : m.source_roots) {
      if (within(dir.lexically_normal(), r.path.lexically_normal())) return;
    }
    m.source_roots.push_back({dir, "rust", std::move(kind), false});
  };
  // A package whose code is not in `src` (`[[bin]] path = "crates/core/main.rs"`,
  // `[lib] path = "lib.rs"`) is parsed from the folders of its root files.
  for (const std::filesystem::path& dir : target_root_dirs(doc, root, root)) add_root(dir, "rust-crate");

  for (const std::filesystem::path& p : member_dirs(doc, root)) {
    const std::string kind = "workspace:" + root_dir_name(p);
    if (is_dir_path(p / "src")) add_root(p / "src", kind);
    if (TextResult<toml::table> member = read_toml_file(p / "Cargo.toml")) {
      for (const std::filesystem::path& dir : target_root_dirs(*member, p, root)) add_root(dir, kind);
    }
  }

  if (is_dir_path(root / "tests")) {
    m.test_roots.push_back({root / "tests", "rust", "rust-integration-tests", true});
  }

  add_dependencies(doc, "dependencies", false, m.dependencies);
  add_dependencies(doc, "dev-dependencies", true, m.dependencies);
  return m;
}

namespace {

struct CargoPackage {
  std::string package_name;
  std::string crate_name;
  std::vector<std::filesystem::path> module_dirs;
  std::filesystem::path lib_file;  // `[lib] path`, when it leads to a folder of `module_dirs`
  // The packages it depends on (a renamed dependency by its `package`), for
  // its code and, apart, for its tests only.
  std::vector<std::string> dependencies, dev_dependencies;
};

// The package names of the entries of a dependency table.
void dependency_packages(const toml::table* deps, std::vector<std::string>& out) {
  if (deps == nullptr) return;
  for (const auto& [k, v] : *deps) {
    std::optional<std::string> renamed;
    if (const toml::table* t = v.as_table()) renamed = text_at(*t, {"package"});
    out.push_back(renamed.value_or(std::string(k.str())));
  }
}

// The dependencies of every target alike: `[dependencies]` and each
// `[target.<cfg>.dependencies]` (development ones likewise), but for a
// condition that never holds (`cfg(any())`, which a manifest writes to tie
// versions together without a dependency).
void dependencies_of(const toml::table& doc, std::string_view key, std::vector<std::string>& out) {
  dependency_packages(table_at(doc, {key}), out);
  if (const toml::table* targets = table_at(doc, {"target"})) {
    for (const auto& [k, v] : *targets) {
      std::string condition;
      for (char c : k.str()) {
        if (c != ' ' && c != '\t') condition += c;
      }
      if (condition == "cfg(any())") continue;
      if (const toml::table* t = v.as_table()) dependency_packages(table_at(*t, {key}), out);
    }
  }
}

// The name a crate's items are reached by from other crates: the library's
// own name when `[lib] name` gives one, else the package's name with '-'
// read as '_' (Cargo's crate name), else the package folder's name.
std::string crate_name_of(const toml::table* doc, const std::filesystem::path& dir) {
  std::string name;
  if (doc) name = text_at(*doc, {"lib", "name"}).value_or(text_at(*doc, {"package", "name"}).value_or(""));
  if (name.empty()) name = root_dir_name(dir);
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

CargoPackage package_at(const toml::table* doc, const std::filesystem::path& dir,
                        const std::filesystem::path& project_root) {
  CargoPackage p;
  p.crate_name = crate_name_of(doc, dir);
  if (doc) {
    p.package_name = text_at(*doc, {"package", "name"}).value_or("");
    dependencies_of(*doc, "dependencies", p.dependencies);
    dependencies_of(*doc, "dev-dependencies", p.dev_dependencies);
  }
  if (is_dir_path(dir / "src")) p.module_dirs.push_back((dir / "src").lexically_normal());
  if (doc) {
    // A root file inside a folder the package has already (`src/bin/b.rs`)
    // is named from that folder, as `src/bin` always is.
    for (const std::filesystem::path& d : target_root_dirs(*doc, dir, project_root)) {
      if (std::none_of(p.module_dirs.begin(), p.module_dirs.end(),
                       [&](const std::filesystem::path& m) { return within(d, m); })) {
        p.module_dirs.push_back(d);
      }
    }
    if (std::optional<std::string> lib = text_at(*doc, {"lib", "path"}); lib && !lib->empty()) {
      std::filesystem::path file = (dir / *lib).lexically_normal();
      if (std::find(p.module_dirs.begin(), p.module_dirs.end(), file.parent_path()) != p.module_dirs.end()) {
        p.lib_file = std::move(file);
      }
    }
  }
  return p;
}

}  // namespace

CargoLayout read_cargo_layout(const std::filesystem::path& project_root) {
  CargoLayout layout;
  std::vector<CargoModuleRoot>& out = layout.roots;
  TextResult<toml::table> doc = read_toml_file(project_root / "Cargo.toml");
  if (!doc) return layout;
  const std::filesystem::path root = project_root.lexically_normal();
  std::vector<CargoPackage> packages;
  const bool root_package = table_at(*doc, {"package"}) != nullptr;
  if (root_package) packages.push_back(package_at(&*doc, root, root));
  std::vector<std::filesystem::path> seen;
  if (root_package) seen.push_back(root);
  for (const std::filesystem::path& listed : member_dirs(*doc, root)) {
    // `members = ["."]` names the root package, which is one crate already.
    std::filesystem::path dir = listed.lexically_normal();
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    if (!is_dir_path(dir) || std::find(seen.begin(), seen.end(), dir) != seen.end()) continue;
    seen.push_back(dir);
    TextResult<toml::table> member = read_toml_file(dir / "Cargo.toml");
    packages.push_back(package_at(member ? &*member : nullptr, dir, root));
  }
  size_t crates = 0;
  for (const CargoPackage& p : packages) crates += !p.module_dirs.empty();
  const bool several = crates >= 2;
  auto add = [&](const std::filesystem::path& dir, std::string module, const std::filesystem::path& lib_file) {
    for (const CargoModuleRoot& r : out) {
      if (r.dir == dir) return;  // the first package to claim a folder keeps it
    }
    out.push_back({dir, std::move(module), lib_file.parent_path() == dir ? lib_file : std::filesystem::path()});
  };
  for (const CargoPackage& p : packages) {
    for (const std::filesystem::path& d : p.module_dirs) add(d, several ? p.crate_name : "crate", p.lib_file);
  }
  // Integration tests are crates of their own that reach the package by its
  // name; in a workspace they are named beside it, so that their `crate::`
  // stays theirs.
  if (root_package && is_dir_path(root / "tests")) {
    add(root / "tests", several ? packages.front().crate_name + "::tests" : "crate", {});
  }
  if (!several) return layout;
  std::map<std::string, std::string> crate_of_package;
  for (const CargoPackage& p : packages) {
    if (!p.module_dirs.empty() && !p.package_name.empty()) crate_of_package.emplace(p.package_name, p.crate_name);
  }
  for (const CargoPackage& p : packages) {
    if (p.module_dirs.empty()) continue;
    CargoCrateReach& r = layout.reach[p.crate_name];
    auto reach = [&](const std::vector<std::string>& deps, std::vector<std::string>& to) {
      for (const std::string& d : deps) {
        auto it = crate_of_package.find(d);
        if (it != crate_of_package.end() && std::find(to.begin(), to.end(), it->second) == to.end()) {
          to.push_back(it->second);
        }
      }
    };
    r.code.push_back(p.crate_name);
    reach(p.dependencies, r.code);
    r.tests = r.code;
    reach(p.dev_dependencies, r.tests);
  }
  return layout;
}

}  // namespace ombrix::code_tree
