// Cargo.toml: package metadata, the crate's src directory, workspace members
// (a member "dir/*" lists the directory), the tests directory and the
// dependency tables.
#include <dirent.h>

#include <algorithm>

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

  for (const std::string& member : texts_of(array_at(doc, {"workspace", "members"}))) {
    std::vector<std::filesystem::path> dirs;
    if (member.size() > 1 && member.ends_with("/*")) {
      dirs = listing(root / member.substr(0, member.size() - 2));
    } else {
      dirs.push_back(root / member);
    }
    for (const std::filesystem::path& p : dirs) {
      if (!is_dir_path(p / "src")) continue;
      m.source_roots.push_back({p / "src", "rust", "workspace:" + root_dir_name(p), false});
    }
  }

  if (is_dir_path(root / "tests")) {
    m.test_roots.push_back({root / "tests", "rust", "rust-integration-tests", true});
  }

  add_dependencies(doc, "dependencies", false, m.dependencies);
  add_dependencies(doc, "dev-dependencies", true, m.dependencies);
  return m;
}

}  // namespace ombrix::code_tree
