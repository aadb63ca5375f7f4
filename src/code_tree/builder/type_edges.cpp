#include "code_tree/builder/type_edges.h"

#include <algorithm>
#include <map>
#include <utility>

#include "code_tree/parsers/shared.h"

namespace ombrix::code_tree {

namespace {

std::string_view after_last_dot(std::string_view name) {
  size_t at = name.rfind('.');
  return at == std::string_view::npos ? name : name.substr(at + 1);
}

// The prefix part of the score: the longest p with `qualified` = p + "." +
// at least one more byte.
size_t prefix_score(std::string_view qualified, const std::vector<std::string_view>& prefixes) {
  size_t best = 0;
  for (std::string_view p : prefixes) {
    if (qualified.size() >= p.size() + 2 && qualified.starts_with(p) && qualified[p.size()] == '.') {
      best = std::max(best, p.size());
    }
  }
  return best;
}

using StubMap = std::map<std::string, std::string>;  // qualified name -> name, first entry wins

// A `use` path as the crate names it: `self::` and each `super::` read
// against `scope`, a path from the crate root kept, and any other path
// (which names a module declared where the `use` stands) put under `scope`.
// Paths into other crates name nothing of the tree, so their results never
// match a parsed type.
std::string crate_path(std::string_view path, std::string_view scope) {
  if (path.starts_with("crate::")) return std::string(path);
  std::string_view base = scope;
  if (path.starts_with("self::")) {
    path.remove_prefix(6);
  } else {
    while (path.starts_with("super::")) {
      path.remove_prefix(7);
      size_t at = base.rfind("::");
      base = at == std::string_view::npos ? std::string_view() : base.substr(0, at);
    }
  }
  return std::string(base) + "::" + std::string(path);
}

// Appends the paths under which the `use` tree `tree` (its text, after
// `prefix`) brings `name` into scope: `a::Name`, `a::*`, `a::{b::Name, c}`,
// `a::Other as Name`, nested groups included.
void use_paths_of(std::string_view prefix, std::string_view tree, std::string_view name,
                  std::vector<std::string>& out) {
  tree = trim_space(tree);
  if (size_t open = tree.find('{'); open != std::string_view::npos && tree.back() == '}') {
    std::string head = std::string(prefix) + std::string(trim_space(tree.substr(0, open)));
    std::string_view inner = tree.substr(open + 1, tree.size() - open - 2);
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i <= inner.size(); ++i) {
      if (i == inner.size() || (inner[i] == ',' && depth == 0)) {
        use_paths_of(head, inner.substr(start, i - start), name, out);
        start = i + 1;
      } else if (inner[i] == '{') {
        ++depth;
      } else if (inner[i] == '}') {
        --depth;
      }
    }
    return;
  }
  if (tree.empty()) return;
  std::string_view path = tree;
  if (size_t as = tree.find(" as "); as != std::string_view::npos) {
    if (trim_space(tree.substr(as + 4)) != name) return;
    path = trim_space(tree.substr(0, as));
  } else if (tree == "*" || tree.ends_with("::*")) {
    out.push_back(std::string(prefix) + std::string(tree.substr(0, tree.size() - 1)) + std::string(name));
    return;
  } else {
    size_t at = tree.rfind("::");
    if ((at == std::string_view::npos ? tree : tree.substr(at + 2)) != name) return;
  }
  out.push_back(std::string(prefix) + std::string(path));
}

std::vector<StubRow> stub_rows(StubMap&& stubs) {
  std::vector<StubRow> out;
  out.reserve(stubs.size());
  for (auto& [q, n] : stubs) out.push_back({q, std::move(n)});
  return out;
}

}  // namespace

TypeIndex::TypeIndex(const std::vector<FileInfo>& files, const std::vector<TypeInfo>& types,
                     const std::vector<TraitInfo>& traits) {
  for (const TypeInfo& t : types) {
    by_name[t.name].push_back({t.qualified_name, TypeRefKind::Class});
    file_of[t.qualified_name] = t.file_path;
    module_of[t.qualified_name] = module_of_qualified_name(t.qualified_name);
  }
  for (const TraitInfo& t : traits) {
    by_name[t.name].push_back({t.qualified_name, TypeRefKind::Interface});
    file_of[t.qualified_name] = t.file_path;
    module_of[t.qualified_name] = module_of_qualified_name(t.qualified_name);
  }
  for (const FileInfo& f : files) {
    if (!f.imports.empty()) imports_of[f.path] = &f.imports;
  }
}

std::string_view module_of_qualified_name(std::string_view q) {
  if (size_t at = q.rfind('.'); at != std::string_view::npos) return q.substr(0, at);
  if (size_t at = q.rfind("::"); at != std::string_view::npos) return q.substr(0, at);
  return {};
}

QualifiedNameByName qualified_names_by_simple_name(const ParseResult& p) {
  QualifiedNameByName m;
  for (const TypeInfo& t : p.types) m[t.name] = t.qualified_name;
  for (const TraitInfo& t : p.traits) m[t.name] = t.qualified_name;
  for (const EnumInfo& e : p.enums) m[e.name] = e.qualified_name;
  return m;
}

ResolvedType resolve_type_reference(const TypeIndex& index, std::string_view target, std::string_view source,
                                    TypeRefKind wanted) {
  if (index.file_of.contains(target)) {
    TypeRefKind kind = TypeRefKind::Unknown;
    if (auto it = index.by_name.find(after_last_dot(target)); it != index.by_name.end()) {
      for (const TypeIndex::Candidate& c : it->second) {
        if (c.qualified_name == target) {
          kind = c.kind;
          break;
        }
      }
    }
    return {std::string(target), kind};
  }
  auto it = index.by_name.find(target);
  if (it == index.by_name.end()) {
    // A type written through a package or module that holds it
    // (`click.ParamType` for `click.types.ParamType`, which the package
    // re-exports; `types.ParamType`): the one type of that name whose
    // module path holds the written prefix as whole segments.
    const size_t dot = target.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(target), TypeRefKind::Unknown};
    auto named = index.by_name.find(target.substr(dot + 1));
    if (named == index.by_name.end()) return {std::string(target), TypeRefKind::Unknown};
    const std::string run = "." + std::string(target.substr(0, dot)) + ".";
    const TypeIndex::Candidate* only = nullptr;
    size_t count = 0;
    for (const TypeIndex::Candidate& c : named->second) {
      const std::string module = "." + std::string(module_of_qualified_name(c.qualified_name)) + ".";
      if (module.find(run) != std::string::npos) {
        only = &c;
        ++count;
      }
    }
    if (count != 1) return {std::string(target), TypeRefKind::Unknown};
    return {std::string(only->qualified_name), only->kind};
  }
  const std::vector<TypeIndex::Candidate>& candidates = it->second;
  if (candidates.size() == 1) return {std::string(candidates[0].qualified_name), candidates[0].kind};

  // The source is looked up as written: only a relation whose type name is a
  // known qualified name finds prefixes.
  std::vector<std::string_view> prefixes;
  if (auto file = index.file_of.find(source); file != index.file_of.end()) {
    if (auto imp = index.imports_of.find(file->second); imp != index.imports_of.end()) {
      for (const std::string& m : *imp->second) prefixes.push_back(m);
    }
  }
  if (auto mod = index.module_of.find(source); mod != index.module_of.end() && !mod->second.empty()) {
    if (std::find(prefixes.begin(), prefixes.end(), mod->second) == prefixes.end()) prefixes.push_back(mod->second);
  }
  const TypeIndex::Candidate* best = nullptr;
  size_t best_score = 0;
  for (const TypeIndex::Candidate& c : candidates) {
    size_t score = prefix_score(c.qualified_name, prefixes) + (c.kind == wanted ? 100 : 0);
    if (!best || score >= best_score) {
      best = &c;
      best_score = score;
    }
  }
  return {std::string(best->qualified_name), best->kind};
}

std::optional<std::string> scoped_owner(const ImplInfo& impl, const TypeIndex& index,
                                        const absl::flat_hash_set<std::string_view>& known_type_names) {
  if (impl.local_name.empty()) return std::nullopt;
  if (known_type_names.contains(impl.local_name)) return impl.local_name;
  // Only Rust names its modules with "::" and brings types in by `use`.
  const size_t at = impl.local_name.rfind("::");
  if (at == std::string::npos) return std::nullopt;
  const std::string_view scope = std::string_view(impl.local_name).substr(0, at);
  auto imports = index.imports_of.find(impl.file_path);
  if (imports == index.imports_of.end()) return std::nullopt;
  std::vector<std::string> paths;
  for (const std::string& use : *imports->second) use_paths_of("", use, impl.type_name, paths);
  for (const std::string& p : paths) {
    std::string q = crate_path(p, scope);
    if (known_type_names.contains(q)) return q;
    // A path into another crate of the workspace names that crate's type.
    if (known_type_names.contains(p)) return p;
  }
  return std::nullopt;
}

std::string method_owner(std::string_view method, const QualifiedNameByName& qualified_name_by_name,
                         const absl::flat_hash_set<std::string_view>& parsed_type_names) {
  for (std::string_view sep : {std::string_view("::"), std::string_view("."), std::string_view("\\")}) {
    size_t at = method.rfind(sep);
    if (at == std::string_view::npos) continue;
    std::string_view owner = method.substr(0, at);
    // An owner that already names a parsed type is the right one, even when
    // another type shares its simple name.
    if (parsed_type_names.contains(owner)) return std::string(owner);
    size_t prev = owner.rfind(sep);
    std::string_view segment = prev == std::string_view::npos ? owner : owner.substr(prev + sep.size());
    if (auto it = qualified_name_by_name.find(std::string(segment)); it != qualified_name_by_name.end()) {
      return it->second;
    }
    return std::string(owner);
  }
  return std::string(method);
}

TypeEdges build_type_edges(const std::vector<ImplInfo>& impls, const std::vector<FileInfo>& files,
                           const std::vector<TypeInfo>& types, const std::vector<TraitInfo>& traits,
                           const std::vector<EnumInfo>& enums, QualifiedNameByName& qualified_name_by_name,
                           const std::vector<ConstantInfo>& constants) {
  absl::flat_hash_set<std::string_view> class_names, interface_names, parsed_type_names;
  for (const TypeInfo& t : types) class_names.insert(t.name);
  for (const TraitInfo& t : traits) interface_names.insert(t.name);
  absl::flat_hash_set<std::string_view> interface_qualified_names;
  for (const TypeInfo& t : types) parsed_type_names.insert(t.qualified_name);
  for (const TraitInfo& t : traits) parsed_type_names.insert(t.qualified_name);
  for (const TraitInfo& t : traits) interface_qualified_names.insert(t.qualified_name);
  for (const EnumInfo& e : enums) parsed_type_names.insert(e.qualified_name);
  // A named type that is neither struct nor interface (Go's `type Dir int`)
  // is a type constant; the methods written for it in its own package are
  // its methods, not those of a same-named type elsewhere.
  for (const ConstantInfo& c : constants) {
    if (c.kind == "type_alias") parsed_type_names.insert(c.qualified_name);
  }
  const TypeIndex index(files, types, traits);

  TypeEdges out;
  StubMap interface_stubs, class_stubs;
  absl::flat_hash_set<std::pair<std::string, std::string>> implements_seen, extends_seen;

  auto source_of = [&](const std::string& type_name) -> std::string {
    auto it = qualified_name_by_name.find(type_name);
    return it == qualified_name_by_name.end() ? type_name : it->second;
  };
  // `owner` is the type a block belongs to where its module or imports tell
  // it: two modules may each declare an `Error`, and the simple-name map
  // knows only the last one. `implementer`, for an implementation, is the
  // IMPLEMENTS source: a type outside the tree (`impl Index for usize`)
  // keeps that one placeholder for its methods too, not a second one named
  // after the block's module.
  auto methods = [&](const ImplInfo& impl, const std::optional<std::string>& owner,
                     const std::string* implementer = nullptr) {
    for (const FunctionInfo& m : impl.methods) {
      std::string o = owner ? *owner : method_owner(m.qualified_name, qualified_name_by_name, parsed_type_names);
      if (implementer && !owner && !parsed_type_names.contains(o)) o = *implementer;
      out.has_method_pairs.push_back({std::move(o), m.qualified_name});
    }
  };
  auto implementation = [&](const ImplInfo& impl, const ResolvedType* resolved_here,
                            const std::optional<std::string>& owner, const std::string& source) {
    const std::string& target = *impl.target;
    // Keyed by the owning type, so the same trait implemented by two types of
    // one simple name gives a pair for each.
    if (!implements_seen.insert({source, target}).second) return;
    ResolvedType resolved =
        resolved_here ? *resolved_here
                      : resolve_type_reference(index, target, owner ? *owner : impl.type_name, TypeRefKind::Interface);
    // A name that only parsed classes or structs carry is not the implemented
    // trait: `impl de::Error for Error` names an outside trait that shares the
    // type's own simple name. Resolving it to the struct would put a trait
    // placeholder on the struct's qualified name, which then takes over the
    // struct's IMPLEMENTS edges and implements itself.
    if (resolved.kind == TypeRefKind::Class && !interface_names.contains(target)) {
      resolved = {target, TypeRefKind::Unknown};
    }
    out.implements_pairs.push_back({source, resolved.name});
    if (!interface_names.contains(target)) {
      interface_stubs.emplace(resolved.name, target);
      qualified_name_by_name.try_emplace(target, resolved.name);
    }
  };

  for (const ImplInfo& impl : impls) {
    const std::optional<std::string> owner = scoped_owner(impl, index, parsed_type_names);
    const std::string source = owner ? *owner : source_of(impl.type_name);
    if (impl.kind == "inherent") {
      methods(impl, owner);
    } else if (impl.kind == "implements" && impl.target) {
      implementation(impl, nullptr, owner, source);
      methods(impl, owner, &source);
    } else if (impl.kind == "extends" && impl.target) {
      const std::string& target = *impl.target;
      // Where the declaration is known, its own kind decides, not that of
      // some type of the same simple name elsewhere.
      const bool from_interface = owner ? interface_qualified_names.contains(*owner)
                                        : interface_names.contains(impl.type_name) && !class_names.contains(impl.type_name);
      ResolvedType resolved = resolve_type_reference(index, target, owner ? *owner : impl.type_name,
                                                     from_interface ? TypeRefKind::Interface : TypeRefKind::Class);
      if (resolved.kind == TypeRefKind::Interface) {
        implementation(impl, &resolved, owner, source);
        continue;
      }
      // An interface that extends another (`interface Ext extends Callable`)
      // is interface inheritance, written as IMPLEMENTS like the case above.
      // As an EXTENDS pair it would give the interface a class placeholder
      // under its own qualified name, and that placeholder would take the
      // interface's incoming IMPLEMENTS edges.
      if (from_interface) {
        implementation(impl, nullptr, owner, source);
        continue;
      }
      if (!extends_seen.insert({source, target}).second) continue;
      out.extends_pairs.push_back({source, resolved.name});
      if (!owner && !class_names.contains(impl.type_name)) class_stubs.emplace(source, impl.type_name);
      if (!class_names.contains(target)) class_stubs.emplace(resolved.name, target);
    }
  }
  out.interface_stubs = stub_rows(std::move(interface_stubs));
  out.class_stubs = stub_rows(std::move(class_stubs));
  return out;
}

}  // namespace ombrix::code_tree
