#include "code_tree/builder/driver.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "absl/container/flat_hash_map.h"
#include "code_tree/builder/loader.h"
#include "code_tree/builder/parse_stage.h"
#include "code_tree/manifest/project_manifest.h"
#include "common/text.h"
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
  absl::flat_hash_map<std::string_view, size_t> last;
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

bool under_real(const std::string& path, const std::string& real_root) {
  std::optional<std::string> r = real_path(path);
  if (!r) return false;
  return *r == real_root || (r->starts_with(real_root) && (real_root.ends_with('/') || (*r)[real_root.size()] == '/'));
}

}  // namespace

void remove_duplicates(ParseResult& p) {
  keep_last(p.files, [](const FileInfo& r) -> std::string_view { return r.path; });
  keep_last(p.functions, [](const FunctionInfo& r) -> std::string_view { return r.qualified_name; });
  keep_last(p.types, [](const TypeInfo& r) -> std::string_view { return r.qualified_name; });
  keep_last(p.enums, [](const EnumInfo& r) -> std::string_view { return r.qualified_name; });
  keep_last(p.traits, [](const TraitInfo& r) -> std::string_view { return r.qualified_name; });
  keep_last(p.constants, [](const ConstantInfo& r) -> std::string_view { return r.qualified_name; });
}

TextResult<DirGraph> build_code_tree(const std::string& source_path, const BuildOptions& o) {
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
    for (const SourceRoot& d : dirs) {
      struct stat ds {};
      if (::stat(d.path.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) continue;
      OB_ASSIGN_OR_RETURN(ParseResult part,
                          parse_source_tree(d.path.native(), project_root, o.verbose, o.max_loc_per_file));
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
    OB_ASSIGN_OR_RETURN(ParseResult whole, parse_source_tree(project_root, project_root, o.verbose, o.max_loc_per_file));
    parsed.merge(std::move(whole));
    if (o.verbose) std::fprintf(stderr, "[timing] parse: %.3fs\n", seconds_since(start));
  }

  if (o.verbose) {
    std::fprintf(stderr, "Parsed: %zu files, %zu functions, %zu classes, %zu enums, %zu interfaces, %zu attributes, %zu constants\n",
                 parsed.files.size(), parsed.functions.size(), parsed.types.size(), parsed.enums.size(),
                 parsed.traits.size(), parsed.fields.size(), parsed.constants.size());
  }
  const int64_t dedup_start = monotonic_ns();
  remove_duplicates(parsed);
  if (o.verbose) std::fprintf(stderr, "[timing] dedup: %.3fs\n", seconds_since(dedup_start));

  const int64_t load_start = monotonic_ns();
  OB_ASSIGN_OR_RETURN(DirGraph graph, load_code_graph(parsed, manifest ? &*manifest : nullptr));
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
  return graph;
}

}  // namespace ombrix::code_tree
