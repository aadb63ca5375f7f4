#include "code_tree/builder/cpp_declarations.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace ombrix::code_tree {

namespace {

using ModuleOf = absl::flat_hash_map<std::string_view, std::string_view>;

// The name as the code writes it: a record of a file's global namespace
// without the module path in front (`include/shape::Shape` is `Shape`); the
// module itself is the global namespace, the empty name.
std::string_view code_name(std::string_view qualified, std::string_view module) {
  if (module.empty() || !qualified.starts_with(module)) return qualified;
  std::string_view rest = qualified.substr(module.size());
  if (rest.empty()) return rest;
  return rest.starts_with("::") ? rest.substr(2) : qualified;
}

std::string_view parent_scope(std::string_view scope) {
  size_t at = scope.rfind("::");
  return at == std::string_view::npos ? std::string_view() : scope.substr(0, at);
}

std::string_view module_of_record(const ModuleOf& modules, const std::string& file_path) {
  auto it = modules.find(file_path);
  return it == modules.end() ? std::string_view() : it->second;
}

// Of several records one name fits, the one in the same file, else in a file
// of the same module (`w.hpp` beside `w.cpp`), else the only one.
template <class T>
const T* nearest(const std::vector<const T*>& candidates, const std::string& file_path, std::string_view module,
                 const ModuleOf& modules) {
  for (const T* c : candidates) {
    if (c->file_path == file_path) return c;
  }
  const T* same_module = nullptr;
  for (const T* c : candidates) {
    if (module_of_record(modules, c->file_path) != module) continue;
    if (same_module) return nullptr;
    same_module = c;
  }
  if (same_module) return same_module;
  return candidates.size() == 1 ? candidates.front() : nullptr;
}

// A class declared forward where the project defines it is that definition.
void drop_forward_declarations(ParseResult& p, const ModuleOf& modules) {
  auto name_of = [&](const TypeInfo& t) {
    return std::string(code_name(t.qualified_name, module_of_record(modules, t.file_path)));
  };
  // Owned names: the records move below.
  absl::flat_hash_set<std::string> defined;
  for (const TypeInfo& t : p.types) {
    if (!t.is_declaration && modules.contains(t.file_path)) defined.insert(name_of(t));
  }
  std::vector<TypeInfo> kept;
  kept.reserve(p.types.size());
  for (TypeInfo& t : p.types) {
    const bool folded = t.is_declaration && modules.contains(t.file_path) && defined.contains(name_of(t));
    if (!folded) kept.push_back(std::move(t));
  }
  p.types = std::move(kept);
}

// The class an out-of-line definition names: its written scope looked up
// from the namespace the definition is written in outwards (`App` in
// `namespace lib` is `lib::App`, else a global `App`).
const TypeInfo* owner_class(const FunctionInfo& f, std::string_view module,
                            const absl::flat_hash_map<std::string, std::vector<const TypeInfo*>>& types,
                            const ModuleOf& modules) {
  const std::string suffix = "::" + f.written_scope + "::" + f.name;
  if (!f.qualified_name.ends_with(suffix)) return nullptr;
  std::string_view written = f.written_scope;
  std::string_view enclosing =
      code_name(std::string_view(f.qualified_name).substr(0, f.qualified_name.size() - suffix.size()), module);
  // `::lib::App::run` names the class from the global namespace.
  if (written.starts_with("::")) {
    written.remove_prefix(2);
    enclosing = {};
  }
  for (std::string_view scope = enclosing;; scope = parent_scope(scope)) {
    std::string candidate = scope.empty() ? std::string(written) : std::string(scope) + "::" + std::string(written);
    if (auto it = types.find(candidate); it != types.end()) return nearest(it->second, f.file_path, module, modules);
    if (scope.empty()) return nullptr;
  }
}

using Place = std::tuple<std::string, std::string, uint32_t>;

Place place_of(const FunctionInfo& f) { return {f.qualified_name, f.file_path, f.line_number}; }

// What a declaration adds to its definition.
void fold_into(FunctionInfo& definition, const FunctionInfo& declaration) {
  if (declaration.is_method) {
    definition.is_method = true;
    definition.visibility = declaration.visibility;
  }
  if (!definition.docstring && declaration.docstring) {
    definition.docstring = declaration.docstring;
    definition.procedures = declaration.procedures;
  }
  if (!definition.type_parameters) definition.type_parameters = declaration.type_parameters;
  for (const auto& [key, value] : declaration.metadata) {
    if (key != "is_abstract") definition.metadata.try_emplace(key, value);
  }
}

}  // namespace

void join_cpp_declarations(ParseResult& p) {
  ModuleOf modules;
  for (const FileInfo& f : p.files) {
    if (f.language == "cpp") modules.emplace(f.path, f.module);
  }
  if (modules.empty()) return;
  drop_forward_declarations(p, modules);

  absl::flat_hash_map<std::string, std::vector<const TypeInfo*>> types;
  for (const TypeInfo& t : p.types) {
    if (modules.contains(t.file_path)) {
      types[std::string(code_name(t.qualified_name, module_of_record(modules, t.file_path)))].push_back(&t);
    }
  }

  // Out-of-line definitions onto their classes.
  absl::flat_hash_map<size_t, std::string> owner_of;  // function index -> class
  for (size_t i = 0; i < p.functions.size(); ++i) {
    FunctionInfo& f = p.functions[i];
    if (f.written_scope.empty() || f.is_method || !modules.contains(f.file_path)) continue;
    const TypeInfo* owner = owner_class(f, module_of_record(modules, f.file_path), types, modules);
    if (!owner) continue;
    f.qualified_name = owner->qualified_name + "::" + f.name;
    f.is_method = true;
    owner_of.emplace(i, owner->qualified_name);
  }

  // Declarations and definitions of one function share a key: a method's
  // qualified name, a free function's name as the code writes it.
  std::map<std::string, std::vector<size_t>> by_key;
  for (size_t i = 0; i < p.functions.size(); ++i) {
    const FunctionInfo& f = p.functions[i];
    auto m = modules.find(f.file_path);
    if (m == modules.end()) continue;
    by_key[f.is_method ? f.qualified_name : std::string(code_name(f.qualified_name, m->second))].push_back(i);
  }
  std::vector<bool> folded(p.functions.size(), false);
  std::map<Place, size_t> definition_of;  // a folded declaration's place -> its definition
  for (const auto& [key, indices] : by_key) {
    std::vector<size_t> declarations, definitions;
    for (size_t i : indices) (p.functions[i].is_declaration ? declarations : definitions).push_back(i);
    if (declarations.empty() || definitions.empty()) continue;
    for (size_t d : declarations) {
      const FunctionInfo& decl = p.functions[d];
      const std::string_view module = module_of_record(modules, decl.file_path);
      // A file's own (`static`) function is defined for that file alone.
      auto visible = [&](size_t i) {
        const FunctionInfo& f = p.functions[i];
        return f.is_method || f.visibility != "private" || f.file_path == decl.file_path;
      };
      std::vector<const FunctionInfo*> same;
      for (size_t i : definitions) {
        if (visible(i) && p.functions[i].overload_key == decl.overload_key) same.push_back(&p.functions[i]);
      }
      // One declaration and one definition of a name are one function even
      // where their parameters are spelt apart (`string` and `std::string`),
      // unless both stand in one class body: two overloads, then.
      if (same.empty() && declarations.size() == 1 && definitions.size() == 1 && visible(definitions[0])) {
        const FunctionInfo& only = p.functions[definitions[0]];
        if (only.parameters.size() == decl.parameters.size() &&
            (!only.written_scope.empty() || only.file_path != decl.file_path)) {
          same.push_back(&only);
        }
      }
      const FunctionInfo* def = same.empty() ? nullptr : nearest(same, decl.file_path, module, modules);
      if (!def) continue;
      const size_t at = static_cast<size_t>(def - p.functions.data());
      fold_into(p.functions[at], decl);
      folded[d] = true;
      definition_of.emplace(place_of(decl), at);
    }
  }

  // The definitions stand in their classes' methods where the declarations
  // stood; a method known by its written scope alone gets a block of its own.
  absl::flat_hash_set<size_t> listed;
  for (ImplInfo& impl : p.impls) {
    if (impl.kind != "inherent") continue;
    std::vector<FunctionInfo> methods;
    absl::flat_hash_set<size_t> here;
    for (FunctionInfo& m : impl.methods) {
      auto it = definition_of.find(place_of(m));
      if (it == definition_of.end()) {
        methods.push_back(std::move(m));
        continue;
      }
      if (here.insert(it->second).second) methods.push_back(p.functions[it->second].clone());
      listed.insert(it->second);
    }
    impl.methods = std::move(methods);
  }
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> blocks;  // (class, file) -> methods
  for (const auto& [i, owner] : owner_of) {
    if (!listed.contains(i)) blocks[{owner, p.functions[i].file_path}].push_back(i);
  }
  for (auto& [where, indices] : blocks) {
    std::sort(indices.begin(), indices.end());
    ImplInfo impl;
    impl.type_name = where.first;
    impl.kind = "inherent";
    impl.local_name = where.first;
    impl.file_path = where.second;
    for (size_t i : indices) impl.methods.push_back(p.functions[i].clone());
    p.impls.push_back(std::move(impl));
  }

  std::vector<FunctionInfo> kept;
  kept.reserve(p.functions.size());
  for (size_t i = 0; i < p.functions.size(); ++i) {
    if (!folded[i]) kept.push_back(std::move(p.functions[i]));
  }
  p.functions = std::move(kept);
}

}  // namespace ombrix::code_tree
