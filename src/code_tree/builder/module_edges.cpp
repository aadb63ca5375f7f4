#include "code_tree/builder/module_edges.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "absl/container/flat_hash_set.h"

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

// The modules an import may name, longest first, until f returns true. A
// PHP `use A\\B\\C` names C of the namespace A\\B, or the namespace A\\B\\C
// itself: never a shorter namespace, which may be another package's vendor
// prefix (`Slim\\Psr7\\Response` is not in the namespace `Slim`).
template <class F>
void modules_an_import_names(std::string_view language, std::string_view import, std::string_view sep, F&& f) {
  // A Python import statement names a module: one the project does not hold
  // is an outside package, even where its name starts with a package of the
  // project (`google.protobuf` in a project of `google.cloud` packages).
  if (language == "python") {
    f(std::string(import));
    return;
  }
  if (language != "php") {
    longest_prefix_first(import, sep, std::forward<F>(f));
    return;
  }
  if (f(std::string(import))) return;
  if (size_t at = import.rfind(sep); at != std::string_view::npos && at > 0) f(std::string(import.substr(0, at)));
}

bool is_c_family(std::string_view language) { return language == "c" || language == "cpp"; }

// A path with "." and ".." components taken out; empty when ".." would climb
// above the start.
std::string normal_path(std::string_view path) {
  std::vector<std::string_view> parts;
  for (std::string_view c : split_all(path, "/")) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) return {};
      parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out;
  for (std::string_view c : parts) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

// What a C or C++ `#include "..."` reaches, as a compiler would find it:
// the including file's folder first, then an include root. Any folder can be
// a root (a build names them: `include/`, or what CMake's
// include_directories says), so a written path reaches the project file
// whose path ends with it; of several such files one right below a folder
// named `include` wins, and an include that stays ambiguous reaches none.
// Only C and C++ files are candidates: an include never lands on a module of
// another language.
class IncludeIndex {
 public:
  explicit IncludeIndex(const std::vector<FileInfo>& files) {
    for (const FileInfo& f : files) {
      if (!is_c_family(f.language) || f.path.empty()) continue;
      by_path_[f.path] = &f;
      const size_t slash = f.path.rfind('/');
      by_name_[slash == std::string::npos ? f.path : f.path.substr(slash + 1)].push_back(&f);
    }
  }

  const FileInfo* resolve(const FileInfo& from, std::string_view include) const {
    if (include.empty() || include.find("::") != std::string_view::npos) return nullptr;
    const size_t dir_end = from.path.rfind('/');
    const std::string beside =
        normal_path(dir_end == std::string::npos ? std::string(include)
                                                 : from.path.substr(0, dir_end + 1) + std::string(include));
    if (auto it = by_path_.find(beside); !beside.empty() && it != by_path_.end()) return it->second;
    const std::string written = normal_path(include);
    if (written.empty()) return nullptr;
    const size_t name_at = written.rfind('/');
    auto named = by_name_.find(name_at == std::string::npos ? written : written.substr(name_at + 1));
    if (named == by_name_.end()) return nullptr;
    const FileInfo* found = nullptr;
    const FileInfo* under_include = nullptr;
    size_t matches = 0, include_matches = 0;
    for (const FileInfo* f : named->second) {
      const std::string& p = f->path;
      if (p != written && !(p.size() > written.size() && p.ends_with(written) && p[p.size() - written.size() - 1] == '/')) {
        continue;
      }
      ++matches;
      found = f;
      const std::string_view root = std::string_view(p).substr(0, p.size() - written.size());
      if (root == "include/" || root.ends_with("/include/")) {
        ++include_matches;
        under_include = f;
      }
    }
    if (matches == 1) return found;
    return include_matches == 1 ? under_include : nullptr;
  }

 private:
  absl::flat_hash_map<std::string, const FileInfo*> by_path_;
  absl::flat_hash_map<std::string, std::vector<const FileInfo*>> by_name_;
};

// The modules (with their parents) of the files of the languages whose
// imports name modules of their own language only: a Dart package URI or a
// PHP namespace never means a Python or JavaScript module of the same name.
class OwnLanguageModules {
 public:
  explicit OwnLanguageModules(const std::vector<FileInfo>& files) {
    for (const FileInfo& f : files) {
      if (!applies(f.language) || f.module.empty()) continue;
      longest_prefix_first(f.module, module_separator(f.language),
                           [&](std::string prefix) { return !modules_.insert({f.language, std::move(prefix)}).second; });
    }
  }
  // Whether a file of `language` may import the module `name`.
  bool allows(std::string_view language, const std::string& name) const {
    return !applies(language) || modules_.contains({std::string(language), name});
  }

 private:
  static bool applies(std::string_view language) { return language == "dart" || language == "php"; }
  absl::flat_hash_set<std::pair<std::string, std::string>> modules_;
};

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
  const IncludeIndex includes(files);
  const OwnLanguageModules own_language(files);
  for (const FileInfo& f : files) {
    std::string_view sep = module_separator(f.language);
    if (is_c_family(f.language)) {
      for (const std::string& imp : f.imports) {
        if (imp.find("::") == std::string::npos) {
          // An include: the module of the file it reaches, or nothing.
          const FileInfo* header = includes.resolve(f, imp);
          if (header && header != &f && !header->module.empty()) out.push_back({f.path, header->module});
          continue;
        }
        longest_prefix_first(imp, sep, [&](std::string prefix) {
          if (!module_names.contains(prefix)) return false;
          out.push_back({f.path, std::move(prefix)});
          return true;
        });
      }
      continue;
    }
    if (f.language == "python") {
      // `from pkg import sub` imports the submodule too, where `sub` is one.
      for (const std::vector<std::string>* names : {&f.imports, &f.from_imported}) {
        for (const std::string& imp : *names) {
          if (python_file_modules.contains(imp) && module_names.contains(imp)) out.push_back({f.path, imp});
        }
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
      modules_an_import_names(f.language, imp, sep, [&](std::string prefix) {
        if (!module_names.contains(prefix) || !own_language.allows(f.language, prefix)) return false;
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
  const IncludeIndex includes(files);
  const OwnLanguageModules own_language(files);
  for (const FileInfo& f : files) {
    std::string_view sep = module_separator(f.language);
    // A submodule a from-import names is a file it imports.
    for (const std::string& name : f.from_imported) {
      auto it = file_of_module.find(name);
      if (it != file_of_module.end() && it->second != f.path) ++counts[{f.path, it->second}];
    }
    for (const std::string& imp : f.imports) {
      if (is_c_family(f.language) && imp.find("::") == std::string::npos) {
        const FileInfo* header = includes.resolve(f, imp);
        if (header && header != &f) ++counts[{f.path, header->path}];
        continue;
      }
      modules_an_import_names(f.language, imp, sep, [&](const std::string& prefix) {
        if (!own_language.allows(f.language, prefix)) return false;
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
