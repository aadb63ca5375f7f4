#include "code_tree/builder/module_edges.h"

#include <algorithm>
#include <map>

namespace ombrix::code_tree {

namespace {

std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + sep.size();
  }
}

// The prefixes of an import, longest first: f(prefix) returns true to stop.
template <class F>
void longest_prefix_first(std::string_view import, std::string_view sep, F&& f) {
  std::vector<std::string_view> parts = split_all(import, sep);
  for (size_t k = parts.size(); k >= 1; --k) {
    // The first k parts are a prefix of the text itself.
    size_t len = 0;
    for (size_t i = 0; i < k; ++i) len += parts[i].size() + (i ? sep.size() : 0);
    if (f(std::string(import.substr(0, len)))) return;
  }
}

}  // namespace

std::string_view module_separator(std::string_view language) {
  if (language == "cpp" || language == "rust") return "::";
  if (language == "php") return "\\";
  if (language == "java" || language == "dart" || language == "python" || language == "csharp") return ".";
  return "/";
}

std::vector<PairRow> build_submodule_rows(const std::vector<FileInfo>& files) {
  std::vector<PairRow> out;
  for (const FileInfo& f : files) {
    std::string_view sep = module_separator(f.language);
    for (const std::string& s : f.submodules) out.push_back({f.module, f.module + std::string(sep) + s});
  }
  return out;
}

std::vector<PairRow> build_module_file_rows(const std::vector<FileInfo>& files) {
  std::vector<PairRow> out;
  for (const FileInfo& f : files) {
    if (!f.module.empty()) out.push_back({f.module, f.path});
  }
  return out;
}

std::vector<PairRow> build_module_import_rows(const std::vector<FileInfo>& files,
                                              const absl::flat_hash_set<std::string>& module_names,
                                              std::string_view go_module_path) {
  std::vector<PairRow> out;
  if (module_names.empty()) return out;
  // A Go import path names a directory: the module path declared in go.mod,
  // then the directory below the project root. Its packages are the modules
  // of the Go files in that directory, but for an external test package
  // (`package x_test`), which nothing can import.
  std::map<std::string, std::vector<std::string_view>> go_modules_of_dir;
  if (!go_module_path.empty()) {
    for (const FileInfo& f : files) {
      if (f.language != "go" || f.module.empty() || (f.is_test && f.module.ends_with("_test"))) continue;
      size_t slash = f.path.rfind('/');
      std::vector<std::string_view>& mods = go_modules_of_dir[slash == std::string::npos ? "" : f.path.substr(0, slash)];
      if (std::find(mods.begin(), mods.end(), f.module) == mods.end()) mods.push_back(f.module);
    }
  }
  // A Python import names a module some file is: a folder that only holds
  // modules (tests/typing/...) is no `typing` for `import typing`.
  absl::flat_hash_set<std::string_view> python_file_modules;
  for (const FileInfo& f : files) {
    if (f.language == "python" && !f.module.empty()) python_file_modules.insert(f.module);
  }
  for (const FileInfo& f : files) {
    std::string_view sep = module_separator(f.language);
    if (f.language == "python") {
      for (const std::string& imp : f.imports) {
        longest_prefix_first(imp, sep, [&](std::string prefix) {
          if (!python_file_modules.contains(prefix) || !module_names.contains(prefix)) return false;
          out.push_back({f.path, std::move(prefix)});
          return true;
        });
      }
      continue;
    }
    if (f.language == "go" && !go_module_path.empty()) {
      for (std::string_view imp : f.imports) {
        if (!imp.starts_with(go_module_path)) continue;
        imp.remove_prefix(go_module_path.size());
        if (!imp.empty() && !imp.starts_with('/')) continue;
        if (!imp.empty()) imp.remove_prefix(1);
        auto it = go_modules_of_dir.find(std::string(imp));
        if (it == go_modules_of_dir.end()) continue;
        for (std::string_view m : it->second) out.push_back({f.path, std::string(m)});
      }
      continue;
    }
    for (const std::string& imp : f.imports) {
      longest_prefix_first(imp, sep, [&](std::string prefix) {
        if (!module_names.contains(prefix)) return false;
        out.push_back({f.path, std::move(prefix)});
        return true;
      });
    }
  }
  return out;
}

std::vector<ImportCountRow> build_file_import_rows(
    const std::vector<FileInfo>& files, const absl::flat_hash_map<std::string, std::string>& file_of_module) {
  std::vector<ImportCountRow> out;
  if (file_of_module.empty()) return out;
  std::map<std::pair<std::string, std::string>, uint64_t> counts;
  for (const FileInfo& f : files) {
    std::string_view sep = module_separator(f.language);
    for (const std::string& imp : f.imports) {
      longest_prefix_first(imp, sep, [&](const std::string& prefix) {
        auto it = file_of_module.find(prefix);
        if (it == file_of_module.end()) return false;
        if (it->second != f.path) ++counts[{f.path, it->second}];
        return true;
      });
    }
  }
  out.reserve(counts.size());
  for (const auto& [key, n] : counts) out.push_back({key.first, key.second, n});
  return out;
}

}  // namespace ombrix::code_tree
