#include "code_tree/builder/driver.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <tuple>

#include "absl/container/flat_hash_map.h"
#include "code_tree/builder/call_edges.h"
#include "code_tree/builder/cpp_declarations.h"
#include "code_tree/builder/js_workspace_names.h"
#include "code_tree/builder/loader.h"
#include "code_tree/builder/parse_stage.h"
#include "code_tree/builder/rust_crates.h"
#include "code_tree/builder/swift_names.h"
#include "code_tree/manifest/cargo_crates.h"
#include "code_tree/manifest/js_workspace.h"
#include "code_tree/manifest/project_manifest.h"
#include "common/text.h"
#include "graph/dir_graph.h"
#include "graph/io/graph_file.h"

namespace ombrix::code_tree {

namespace {

namespace sfs = std::filesystem;

std::optional<std::string> real_path(const std::string& p) {
  std::unique_ptr<char, decltype(&::free)> r(::realpath(p.c_str(), nullptr), &::free);
  if (!r) return std::nullopt;
  return std::string(r.get());
}

template <class T, class Key>
void keep_last(std::vector<T>& list, Key&& key) {
  using K = std::decay_t<decltype(key(list.front()))>;
  absl::flat_hash_map<K, size_t> last;
  last.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) last[key(list[i])] = i;
  if (last.size() == list.size()) return;
  std::vector<size_t> keep;
  keep.reserve(last.size());
  for (const auto& [k, i] : last) keep.push_back(i);
  std::sort(keep.begin(), keep.end());
  std::vector<T> out;
  out.reserve(keep.size());
  for (size_t i : keep) out.push_back(std::move(list[i]));
  list = std::move(out);
}

// The declaration a record stands for: the same qualified name at the same
// place of the same file is one declaration seen twice.
template <class T>
std::tuple<std::string, std::string, uint32_t> place_of(const T& r) {
  return {r.qualified_name, r.file_path, r.line_number};
}

template <class T>
concept HasMetadata = requires(T t) { t.metadata; };

bool is_python_stub_path(std::string_view path) { return path.ends_with(".pyi"); }

// The suffix's number of a renamed record, read back from its new name.
Metadata metadata_after_rename(Metadata metadata, std::string_view new_name) {
  size_t hash = new_name.rfind('#');
  if (hash != std::string_view::npos) {
    metadata["same_name_index"] = std::stoll(std::string(new_name.substr(hash + 1)));
  }
  return metadata;
}

// Real code declares one qualified name many times (overloads, build-tag and
// cfg twins, one method of two trait impls): every declaration is kept. The
// same declaration seen twice keeps its last record; of distinct ones the
// first keeps the name and the n-th (n >= 2) becomes "<name>#n", with
// `same_name_index` n where the record has metadata. The order is the list's,
// except that a Python stub's declarations (a .pyi beside its module) come
// after the implementation's, whichever file was read first: the plain name
// is the implementation's. When `renamed` is given, it maps each renamed
// record's old place to its new name.
template <class T>
void keep_same_name_entities(std::vector<T>& list,
                             std::map<std::tuple<std::string, std::string, uint32_t>, std::string>* renamed = nullptr) {
  keep_last(list, [](const T& r) { return place_of(r); });
  absl::flat_hash_map<std::string, uint32_t> seen;
  seen.reserve(list.size());
  std::vector<T*> order;
  order.reserve(list.size());
  for (T& r : list) {
    if (!is_python_stub_path(r.file_path)) order.push_back(&r);
  }
  for (T& r : list) {
    if (is_python_stub_path(r.file_path)) order.push_back(&r);
  }
  for (T* record : order) {
    T& r = *record;
    uint32_t n = ++seen[r.qualified_name];
    if (n == 1) continue;
    std::string name = r.qualified_name + "#" + std::to_string(n);
    // A name that is taken already (a declaration literally named so) moves on.
    while (seen.contains(name)) name = r.qualified_name + "#" + std::to_string(++n);
    seen[name] = 1;
    if (renamed) renamed->emplace(place_of(r), name);
    r.qualified_name = name;
    if constexpr (HasMetadata<T>) r.metadata["same_name_index"] = n;
  }
}

bool under_real(const std::string& path, const std::string& real_root) {
  std::optional<std::string> r = real_path(path);
  if (!r) return false;
  return *r == real_root || (r->starts_with(real_root) && (real_root.ends_with('/') || (*r)[real_root.size()] == '/'));
}

// The module path of the project's go.mod: the word after `module` on its
// `module` line (quotes and a trailing comment dropped); empty without one.
// Nothing else of the file is read.
std::string go_module_path_of(const std::string& project_root) {
  std::ifstream in(project_root + "/go.mod");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with("module") || l.size() < 7 || (l[6] != ' ' && l[6] != '\t')) continue;
    l.remove_prefix(7);
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    size_t end = l.find_first_of(" \t\r");
    if (size_t comment = l.find("//"); comment != std::string_view::npos && comment < end) end = comment;
    std::string_view path = l.substr(0, end);
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    return std::string(path);
  }
  return {};
}

// With a go.mod, a Go package is named by its import path: the module path,
// then the file's directory below the project root (`example.com/proj/sub`,
// the module path itself for the root package), which is what an importer
// writes. An external test package (`package sub_test`) keeps its suffix, so
// its functions stay apart from the package's own. The parser, which sees no
// go.mod, named the package `<package>/<directories>`: every Go record of a
// file has that name replaced at the front of its qualified names.
void name_go_packages_by_import_path(ParseResult& p, std::string_view module_path) {
  if (module_path.empty()) return;
  // file path -> (parser's module, import path module)
  ModuleRenames renamed;
  for (FileInfo& f : p.files) {
    if (f.language != "go" || f.module.empty()) continue;
    std::string name(module_path);
    if (size_t slash = f.path.rfind('/'); slash != std::string::npos) {
      name += '/';
      name += std::string_view(f.path).substr(0, slash);
    }
    std::string_view package = std::string_view(f.module).substr(0, f.module.find('/'));
    if (f.is_test && package.ends_with("_test")) name += "_test";
    renamed.emplace(f.path, std::pair{f.module, name});
    f.module = std::move(name);
  }
  rename_module_records(p, renamed, ".", false);
}

// The directories of `roots` to walk: each existing one once, and none that
// lies inside another (`src` and `src/pkg` give the same modules, and a file
// parsed twice would be two records of one entity). Order of first mention.
std::vector<std::string> distinct_roots(const std::vector<SourceRoot>& roots) {
  std::vector<std::pair<std::string, std::string>> dirs;  // (path, real path)
  for (const SourceRoot& r : roots) {
    struct stat ds {};
    if (::stat(r.path.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) continue;
    std::string real = real_path(r.path.native()).value_or(r.path.native());
    bool seen = false;
    for (const auto& d : dirs) seen = seen || d.second == real;
    if (!seen) dirs.emplace_back(r.path.native(), std::move(real));
  }
  std::vector<std::string> out;
  for (const auto& [path, real] : dirs) {
    bool inside = false;
    for (const auto& other : dirs) {
      inside = inside || (other.second != real && real.starts_with(other.second) &&
                          (other.second.ends_with('/') || real[other.second.size()] == '/'));
    }
    if (!inside) out.push_back(path);
  }
  return out;
}

// A Python class's methods are written inside it, so a renamed class (the
// stub's `C#2` beside the module's `C`, or a second `C` of one module) is
// the owner of the methods whose lines lie within its own: its block of
// methods takes the class's new name, and HAS_METHOD starts from it.
void give_python_methods_their_renamed_class(
    ParseResult& p, const std::map<std::tuple<std::string, std::string, uint32_t>, std::string>& renamed_types) {
  if (renamed_types.empty()) return;
  struct Span {
    uint32_t first, last;
    const std::string* name;
  };
  absl::flat_hash_map<std::string_view, const std::string*> old_name_of;  // new name -> old name
  for (const auto& [place, name] : renamed_types) old_name_of[name] = &std::get<0>(place);
  // (old qualified name, file) -> the renamed declarations' lines
  std::map<std::pair<std::string_view, std::string_view>, std::vector<Span>> spans;
  auto collect = [&](const auto& records) {
    for (const auto& r : records) {
      if (!r.file_path.ends_with(".py") && !is_python_stub_path(r.file_path)) continue;
      auto old = old_name_of.find(r.qualified_name);
      if (old == old_name_of.end()) continue;
      spans[{*old->second, r.file_path}].push_back(
          Span{r.line_number, r.end_line.value_or(r.line_number), &r.qualified_name});
    }
  };
  collect(p.types);
  collect(p.enums);
  collect(p.traits);
  if (spans.empty()) return;
  for (ImplInfo& impl : p.impls) {
    if (impl.kind != "inherent" || impl.methods.empty()) continue;
    const FunctionInfo& first = impl.methods.front();
    auto it = spans.find({impl.type_name, first.file_path});
    if (it == spans.end()) continue;
    for (const Span& s : it->second) {
      if (first.line_number > s.first && first.line_number <= s.last) {
        impl.type_name = *s.name;
        impl.local_name = *s.name;
        break;
      }
    }
  }
}

}  // namespace

void remove_duplicates(ParseResult& p) {
  keep_last(p.files, [](const FileInfo& r) -> std::string_view { return r.path; });
  std::map<std::tuple<std::string, std::string, uint32_t>, std::string> renamed_functions, renamed_types;
  keep_same_name_entities(p.functions, &renamed_functions);
  keep_same_name_entities(p.types, &renamed_types);
  keep_same_name_entities(p.enums, &renamed_types);
  keep_same_name_entities(p.traits, &renamed_types);
  keep_same_name_entities(p.constants);
  give_python_methods_their_renamed_class(p, renamed_types);
  if (renamed_functions.empty()) return;
  // A method is recorded twice, in `functions` and in its impl block: the
  // copy takes the name its record got, so HAS_METHOD reaches that node.
  for (ImplInfo& impl : p.impls) {
    for (FunctionInfo& m : impl.methods) {
      auto it = renamed_functions.find({m.qualified_name, m.file_path, m.line_number});
      if (it == renamed_functions.end()) continue;
      m.qualified_name = it->second;
      m.metadata = metadata_after_rename(m.metadata, it->second);
    }
  }
}

TextResult<std::shared_ptr<DirGraph>> build_code_tree(const std::string& source_path, const BuildOptions& o) {
  const std::string root = real_path(source_path).value_or(source_path);
  std::string project_root;
  std::optional<ProjectManifest> manifest;

  struct stat st {};
  const bool exists = ::stat(root.c_str(), &st) == 0;
  if (exists && S_ISREG(st.st_mode)) {
    sfs::path file(root);
    std::string name = file.filename().native();
    project_root = file.parent_path().native();
    TextResult<ProjectManifest> read = unexpected(std::string());
    if (name == "pyproject.toml") read = read_pyproject_manifest(file, project_root);
    else if (name == "Cargo.toml") read = read_cargo_manifest(file, project_root);
    if (!read) return unexpected("Not a recognised manifest file: " + (is_valid_utf8(name) ? name : std::string()));
    manifest = std::move(*read);
  } else if (exists && S_ISDIR(st.st_mode)) {
    project_root = root;
    manifest = read_project_manifest(project_root);
  } else {
    return unexpected("Not a file or directory: " + root);
  }

  if (manifest && o.confine_roots) {
    // A cloned repository's manifest must not steer the parse outside it.
    const std::string real_root = real_path(project_root).value_or(project_root);
    auto outside = [&](const SourceRoot& r) { return !under_real(r.path.native(), real_root); };
    std::erase_if(manifest->source_roots, outside);
    std::erase_if(manifest->test_roots, outside);
  }

  ParseResult parsed;
  bool parsed_roots = false;
  if (manifest && !manifest->source_roots.empty()) {
    std::vector<SourceRoot> dirs = manifest->source_roots;
    if (o.include_tests) dirs.insert(dirs.end(), manifest->test_roots.begin(), manifest->test_roots.end());
    if (o.verbose) {
      std::string shown;
      for (const SourceRoot& d : dirs) {
        if (!shown.empty()) shown += ", ";
        shown += path_text_under(d.path, project_root);
      }
      std::fprintf(stderr, "Manifest: %s (%s)\n", manifest->manifest_path.c_str(),
                   manifest->build_system.value_or("").c_str());
      std::fprintf(stderr, "Source roots: %s\n", shown.c_str());
    }
    const int64_t start = monotonic_ns();
    for (const std::string& dir : distinct_roots(dirs)) {
      OB_ASSIGN_OR_RETURN(ParseResult part,
                          parse_source_tree(dir, project_root, o.verbose, o.max_loc_per_file, dir));
      parsed.merge(std::move(part));
      parsed_roots = true;
    }
    if (parsed_roots && o.verbose) std::fprintf(stderr, "[timing] parse: %.3fs\n", seconds_since(start));
  } else if (manifest && o.verbose) {
    std::fprintf(stderr, "Manifest: %s (%s) \xe2\x80\x94 no source roots declared, scanning whole repo\n",
                 manifest->manifest_path.c_str(), manifest->build_system.value_or("").c_str());
  }
  if (!parsed_roots) {
    struct stat ds {};
    if (::stat(project_root.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
      return unexpected("Not a directory: " + project_root);
    }
    const int64_t start = monotonic_ns();
    // The project root is the source root of a whole-tree build: names are
    // formed below it, so the checkout folder's name never enters them.
    OB_ASSIGN_OR_RETURN(ParseResult whole, parse_source_tree(project_root, project_root, o.verbose, o.max_loc_per_file,
                                                             project_root));
    parsed.merge(std::move(whole));
    if (o.verbose) std::fprintf(stderr, "[timing] parse: %.3fs\n", seconds_since(start));
  }

  if (o.verbose) {
    std::fprintf(stderr, "Parsed: %zu files, %zu functions, %zu classes, %zu enums, %zu interfaces, %zu attributes, %zu constants\n",
                 parsed.files.size(), parsed.functions.size(), parsed.types.size(), parsed.enums.size(),
                 parsed.traits.size(), parsed.fields.size(), parsed.constants.size());
  }
  const std::string go_module_path = go_module_path_of(project_root);
  name_go_packages_by_import_path(parsed, go_module_path);
  resolve_swift_names(parsed);
  name_js_workspace_packages(parsed, read_js_workspace(project_root));
  // A whole-tree parse names Rust modules from the project root, whatever
  // Cargo.toml says; a parse of its roots names them by crate.
  CrateReachMap crate_reach;
  if (parsed_roots) {
    const CargoLayout cargo = read_cargo_layout(project_root);
    name_rust_modules_by_crate(parsed, cargo.roots, project_root);
    for (const auto& [crate, reach] : cargo.reach) {
      CrateReach& r = crate_reach[crate];
      r.code.insert(reach.code.begin(), reach.code.end());
      r.tests.insert(reach.tests.begin(), reach.tests.end());
    }
  }
  mark_rust_test_modules(parsed);
  join_cpp_declarations(parsed);
  const int64_t dedup_start = monotonic_ns();
  remove_duplicates(parsed);
  if (o.verbose) std::fprintf(stderr, "[timing] dedup: %.3fs\n", seconds_since(dedup_start));

  const int64_t load_start = monotonic_ns();
  OB_ASSIGN_OR_RETURN(DirGraph graph, load_code_graph(parsed, manifest ? &*manifest : nullptr, go_module_path,
                                                       &crate_reach));
  if (o.verbose) std::fprintf(stderr, "[timing] load: %.3fs\n", seconds_since(load_start));

  if (o.save_to) {
    prepare_for_save(graph);
    graph.enable_columnar();
    Expected<void, std::string> written = write_graph_v3(graph, fs::Path(lossy_utf8(*o.save_to)));
    if (!written) {
      // The build reports the system's own text, without the I/O variant's
      // prefix the file writer puts before it.
      std::string_view text = written.error();
      constexpr std::string_view kPrefix = "File I/O error: ";
      if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
      return unexpected(std::string(text));
    }
  }
  return std::make_shared<DirGraph>(std::move(graph));
}

}  // namespace ombrix::code_tree
