#include "code_tree/builder/call_edges.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <tuple>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_sort.h>

#include "code_tree/builder/parse_stage.h"

namespace ombrix::code_tree {

namespace {

// The owner of a qualified name: cut at the last occurrence of the first of
// "::", "." and "/" that it holds.
std::optional<std::pair<std::string_view, std::string_view>> split_owner(std::string_view q) {
  for (std::string_view sep : {std::string_view("::"), std::string_view("."), std::string_view("/")}) {
    size_t at = q.rfind(sep);
    if (at != std::string_view::npos) return std::make_pair(q.substr(0, at), sep);
  }
  return std::nullopt;
}

std::string_view short_name_of_owner(std::string_view owner) {
  for (std::string_view sep : {std::string_view("::"), std::string_view("."), std::string_view("/")}) {
    size_t at = owner.rfind(sep);
    if (at != std::string_view::npos) return owner.substr(at + sep.size());
  }
  return owner;
}

enum class Family : uint8_t { RustCpp, GoTsJs, PythonJava };

Family family_of(std::string_view q) {
  if (q.find("::") != std::string_view::npos) return Family::RustCpp;
  if (q.find('/') != std::string_view::npos) return Family::GoTsJs;
  return Family::PythonJava;
}

int32_t intern(absl::flat_hash_map<std::string_view, int32_t>& ids, std::string_view text) {
  return ids.try_emplace(text, static_cast<int32_t>(ids.size())).first->second;
}

int32_t id_of(const absl::flat_hash_map<std::string_view, int32_t>& ids, std::string_view text) {
  auto it = ids.find(text);
  return it == ids.end() ? -2 : it->second;  // -2 matches no candidate
}

using Range = CallTables::Candidates::Range;

// Orders `functions` by (key, function) into `order` and records each key's
// range in `ranges`.
template <class Key>
void group_by(const std::vector<uint32_t>& functions, std::vector<uint32_t>& order,
              absl::flat_hash_map<int32_t, Range>& ranges, Key&& key) {
  order = functions;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && key(order[j]) == key(order[i])) ++j;
    ranges.emplace(key(order[i]), Range(static_cast<uint32_t>(i), static_cast<uint32_t>(j)));
    i = j;
  }
}

std::span<const uint32_t> range_of(const std::vector<uint32_t>& order,
                                   const absl::flat_hash_map<int32_t, Range>& ranges, int32_t key) {
  auto it = ranges.find(key);
  if (it == ranges.end()) return {};
  return std::span<const uint32_t>(order).subspan(it->second.first, it->second.second - it->second.first);
}

// Keeps the candidates that pass, unless none does.
template <class Pass>
void narrow(std::vector<uint32_t>& candidates, std::vector<uint32_t>& kept, Pass&& pass) {
  kept.clear();
  for (uint32_t c : candidates) {
    if (pass(c)) kept.push_back(c);
  }
  if (!kept.empty()) candidates.swap(kept);
}

bool under_module(std::string_view c, std::string_view m) {
  if (m.empty() || m.size() >= c.size() || !c.starts_with(m)) return false;
  std::string_view rest = c.substr(m.size());
  return rest.starts_with('.') || rest.starts_with("::");
}

bool under_import(std::string_view c, const std::vector<std::string>& imports) {
  for (const std::string& m : imports) {
    if (under_module(c, m)) return true;
  }
  return false;
}

// True when one of the imports is the module `c` lies in itself (not a
// package above it): `from idlelib import x` imports no `idlelib.search`.
bool imports_module_of(std::string_view c, const std::vector<std::string>& imports) {
  for (const std::string& m : imports) {
    if (!under_module(c, m)) continue;
    std::string_view rest = c.substr(m.size() + (c.substr(m.size()).starts_with("::") ? 2 : 1));
    if (rest.find('.') == std::string_view::npos && rest.find("::") == std::string_view::npos) return true;
  }
  return false;
}

// "a.b.f#2" is the second declaration of "a.b.f".
std::string_view without_same_name_suffix(std::string_view q) {
  size_t hash = q.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == q.size()) return q;
  for (char c : q.substr(hash + 1)) {
    if (c < '0' || c > '9') return q;
  }
  return q.substr(0, hash);
}

// The absolute dotted name a call's first name stands for, through the
// file's imports (the last import of the name wins, as in Python).
std::optional<std::string> bound_call_target(
    std::string_view call, const std::vector<std::pair<std::string, std::string>>& bindings) {
  std::string_view head = call.substr(0, call.find('.'));
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    if (it->first == head) return it->second + std::string(call.substr(head.size()));
  }
  return std::nullopt;
}

// True when a dotted name lies in one of the project's modules.
bool in_project_module(std::string_view dotted, const absl::flat_hash_set<std::string_view>& modules) {
  for (;;) {
    if (modules.contains(dotted)) return true;
    size_t dot = dotted.rfind('.');
    if (dot == std::string_view::npos) return false;
    dotted = dotted.substr(0, dot);
  }
}

// How many re-exports one name is followed through (`pkg.get` to
// `pkg._api.get` is one); a cycle of star imports ends there.
constexpr int kMaxReexportHops = 8;

// Whether a star import of `module` brings in `name`: the names its
// `__all__` lists, else every name without a leading underscore.
bool star_exports(const FileInfo& module, std::string_view name) {
  if (module.other_names.empty()) return !name.starts_with('_');
  return std::find(module.other_names.begin(), module.other_names.end(), name) != module.other_names.end();
}

// The project functions a dotted Python name reaches through re-exports:
// `pkg.get`, where `pkg/__init__.py` has `from .api import get` (or
// `from .api import *`), is `pkg.api.get`, and so is `pkg.api.get` itself.
// The module is the longest prefix of the name that is a Python module of
// the project; its last import of the name after it decides, as in Python.
bool reexported_functions(const CallTables& t, std::string_view dotted, int hops, std::vector<uint32_t>& out) {
  if (auto exact = t.functions_by_qualified_name.find(dotted); exact != t.functions_by_qualified_name.end()) {
    out.insert(out.end(), exact->second.begin(), exact->second.end());
    return true;
  }
  if (hops == 0) return false;
  const FileInfo* module = nullptr;
  size_t cut = dotted.size();
  while (module == nullptr) {
    cut = dotted.rfind('.', cut - 1);
    if (cut == std::string_view::npos || cut == 0) return false;
    if (auto it = t.python_module_files.find(dotted.substr(0, cut)); it != t.python_module_files.end()) {
      module = it->second;
    }
  }
  const std::string_view rest = dotted.substr(cut + 1);
  const std::string_view first = rest.substr(0, rest.find('.'));
  const std::string_view tail = rest.substr(first.size());
  const std::vector<std::pair<std::string, std::string>>& bindings = module->import_bindings;
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    if (it->first == first) return reexported_functions(t, it->second + std::string(tail), hops - 1, out);
    if (it->first != "*") continue;
    auto star = t.python_module_files.find(it->second);
    if (star == t.python_module_files.end() || !star_exports(*star->second, first)) continue;
    if (reexported_functions(t, it->second + "." + std::string(rest), hops - 1, out)) return true;
  }
  return false;
}

// The name of the type a receiver's written type stands for: `Foo` for
// `*Foo`, `&mut Foo`, `const Foo&`, `pkg.Foo`, `ns::Foo<T>`, `Optional[Foo]`,
// `Foo | None`, `"Foo"`; nothing for a type no method is called on (a
// slice, an array, a function type, a union of two types).
std::optional<std::string_view> receiver_type_name(std::string_view t, std::string_view* qualified = nullptr) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    return v;
  };
  t = trim(t);
  if (t.starts_with(':')) t = trim(t.substr(1));  // a TypeScript annotation as written
  for (std::string_view wrapper : {std::string_view("Optional["), std::string_view("typing.Optional[")}) {
    if (t.starts_with(wrapper) && t.ends_with(']')) t = trim(t.substr(wrapper.size(), t.size() - wrapper.size() - 1));
  }
  // `Foo | None`, `Foo | undefined`, `Foo?`: the one type that is not empty.
  if (t.find('|') != std::string_view::npos) {
    std::optional<std::string_view> only;
    size_t start = 0;
    for (;;) {
      size_t bar = t.find('|', start);
      std::string_view part = trim(t.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
      if (part != "None" && part != "null" && part != "undefined" && !part.empty()) {
        if (only) return std::nullopt;
        only = part;
      }
      if (bar == std::string_view::npos) break;
      start = bar + 1;
    }
    if (!only) return std::nullopt;
    t = *only;
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::string_view prefix : {std::string_view("*"), std::string_view("&"), std::string_view("const "),
                                    std::string_view("mut "), std::string_view("dyn "), std::string_view("final "),
                                    std::string_view("struct "), std::string_view("class "), std::string_view("readonly ")}) {
      if (t.starts_with(prefix)) {
        t = trim(t.substr(prefix.size()));
        changed = true;
      }
    }
    for (std::string_view suffix : {std::string_view("*"), std::string_view("&"), std::string_view("?"),
                                    std::string_view(" const")}) {
      if (t.ends_with(suffix)) {
        t = trim(t.substr(0, t.size() - suffix.size()));
        changed = true;
      }
    }
  }
  // The generic's own name: `Box<Foo>` is a Box, `List[Foo]` a List.
  if (size_t open = t.find_first_of("<["); open != std::string_view::npos) t = trim(t.substr(0, open));
  if (qualified) *qualified = t;
  if (size_t at = t.rfind("::"); at != std::string_view::npos) t = t.substr(at + 2);
  if (size_t at = t.rfind('.'); at != std::string_view::npos) t = t.substr(at + 1);
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!word) return std::nullopt;
  }
  return t;
}

// The names of a qualified name, split at "::", "." and "/".
std::vector<std::string_view> name_segments(std::string_view q) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= q.size(); ++i) {
    const bool end = i == q.size();
    size_t width = end ? 0 : q[i] == '.' || q[i] == '/' ? 1 : q.substr(i).starts_with("::") ? 2 : 0;
    if (!end && width == 0) continue;
    if (i > start) out.push_back(q.substr(start, i - start));
    if (end) break;
    start = i + width;
    i += width - 1;
  }
  return out;
}

// True when `type` ends with the names of `written` (`CodeBlock.Builder` is
// `com.x.CodeBlock.Builder`, not `com.x.MethodSpec.Builder`).
bool ends_with_names(std::string_view type, std::string_view written) {
  std::vector<std::string_view> a = name_segments(type), b = name_segments(written);
  if (b.size() > a.size()) return false;
  return std::equal(b.rbegin(), b.rend(), a.rbegin());
}

// The written type of a receiver that is a parameter or a typed local of the
// caller: the type text, or an empty view for one declared without a type;
// nothing when the receiver is neither.
std::optional<std::string_view> written_type_of(const FunctionInfo& f, std::string_view receiver, uint32_t line = 0) {
  std::optional<std::string_view> found;
  for (const Parameter& p : f.parameters) {
    if (p.name == receiver) found = p.type_annotation ? std::string_view(*p.type_annotation) : std::string_view();
  }
  // A typed local shadows a parameter of its name (the last one written
  // wins). Where the lines are known, the last one written before the call
  // line does; a name bound only after it is still a local, of no type.
  const bool by_line = line != 0 && f.local_lines.size() == f.local_types.size();
  std::optional<std::string_view> later;
  for (size_t i = 0; i < f.local_types.size(); ++i) {
    const auto& [name, type] = f.local_types[i];
    if (name != receiver) continue;
    if (!by_line || f.local_lines[i] < line) {
      found = std::string_view(type);
    } else if (!later) {
      later = std::string_view();
    }
  }
  return found ? found : later;
}

// The last segment of an import path or dotted module name, without a
// trailing major version (`github.com/urfave/cli/v3` is `cli`).
std::string_view import_leaf(std::string_view m) {
  auto leaf = [](std::string_view v) {
    size_t at = v.find_last_of("/.:");
    return at == std::string_view::npos ? v : v.substr(at + 1);
  };
  std::string_view last = leaf(m);
  if (last.size() >= 2 && last[0] == 'v' && std::all_of(last.begin() + 1, last.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    size_t at = m.find_last_of('/');
    if (at != std::string_view::npos) last = leaf(m.substr(0, at));
  }
  if (last.starts_with("go-")) last.remove_prefix(3);
  return last;
}

// True when the receiver names an import of the file that `c` lies under
// (`click.echo()` with `import click` reaches `click.utils.echo`).
bool receiver_is_import(std::string_view receiver, std::string_view c, const std::vector<std::string>& imports) {
  for (const std::string& m : imports) {
    if (import_leaf(m) == receiver && under_module(c, m)) return true;
  }
  return false;
}

// A Python stub's function whose module implements it too is never called:
// a call reaches the implementation, so the stub's records are no candidates
// (the implementation's record keeps every list it leaves non-empty). A stub
// of compiled code, with no implementation beside it, is what calls reach.
void drop_implemented_stubs(const std::vector<FunctionInfo>& functions,
                            absl::flat_hash_map<std::string_view, CallTables::Candidates>& by_name,
                            absl::flat_hash_map<std::string_view, std::vector<uint32_t>>& by_qualified_name) {
  absl::flat_hash_set<std::string_view> implemented;
  bool stubs = false;
  for (const FunctionInfo& f : functions) {
    if (f.file_path.ends_with(".py")) implemented.insert(without_same_name_suffix(f.qualified_name));
    stubs = stubs || f.file_path.ends_with(".pyi");
  }
  if (!stubs) return;
  for (size_t i = 0; i < functions.size(); ++i) {
    const FunctionInfo& f = functions[i];
    const std::string_view base = without_same_name_suffix(f.qualified_name);
    if (!f.file_path.ends_with(".pyi") || !implemented.contains(base)) continue;
    std::erase(by_name[f.name].functions, static_cast<uint32_t>(i));
    std::erase(by_qualified_name[base], static_cast<uint32_t>(i));
  }
}

void print_seconds(bool verbose, const char* label, int64_t start_ns) {
  if (verbose) std::fprintf(stderr, "[calls]     %s%.3fs\n", label, seconds_since(start_ns));
}

}  // namespace

CallTables::CallTables(const std::vector<FunctionInfo>& functions, const std::vector<FileInfo>& files,
                       const BuiltinNames& builtins, const BuiltinsByLanguage* by_language,
                       const CrateReachMap* crate_reach, const TypeHierarchy* types)
    : builtin_names(&builtins) {
  for (const FileInfo& f : files) {
    if (f.is_test) test_files.insert(f.path);
    if (!f.import_bindings.empty()) bindings_of[f.path] = &f.import_bindings;
    if (!f.module.empty()) module_names.insert(f.module);
    if (f.language == "python" && !f.module.empty()) {
      auto [it, added] = python_module_files.try_emplace(f.module, &f);
      if (!added && it->second->path.ends_with(".pyi")) it->second = &f;
    }
    if (by_language) {
      auto it = by_language->find(f.language);
      if (it != by_language->end()) builtins_of_file[f.path] = &it->second;
    }
  }
  functions_by_name.reserve(functions.size());
  owner_ids.reserve(functions.size());
  owner_name_ids.reserve(functions.size());
  file_ids.reserve(files.size());
  callees.resize(functions.size());
  // The crates of the reach map by index, and what each may call.
  absl::flat_hash_map<std::string, int32_t> crate_ids;
  if (crate_reach) {
    for (const auto& [crate, reach] : *crate_reach) crate_ids.emplace(crate, static_cast<int32_t>(crate_ids.size()));
    crates_reached.resize(crate_ids.size());
    for (const auto& [crate, reach] : *crate_reach) {
      CratesReached& r = crates_reached[crate_ids.at(crate)];
      r.code.assign(crate_ids.size(), false);
      r.tests.assign(crate_ids.size(), false);
      for (const std::string& to : reach.code) {
        if (auto it = crate_ids.find(to); it != crate_ids.end()) r.code[it->second] = true;
      }
      for (const std::string& to : reach.tests) {
        if (auto it = crate_ids.find(to); it != crate_ids.end()) r.tests[it->second] = true;
      }
    }
  }
  // A repeated qualified name keeps the file of its last record.
  absl::flat_hash_map<std::string_view, int32_t> file_of;
  file_of.reserve(functions.size());
  for (size_t i = 0; i < functions.size(); ++i) {
    const FunctionInfo& f = functions[i];
    functions_by_name[f.name].functions.push_back(static_cast<uint32_t>(i));
    file_of[f.qualified_name] = intern(file_ids, f.file_path);
    Callee& c = callees[i];
    c.qualified_name = f.qualified_name;
    if (f.return_type) c.return_type = *f.return_type;
    c.is_method = f.is_method;
    // Test code: a test file's, or a function the parser marks as a test or
    // as compiled for the tests only (Rust's `#[cfg(test)]` items).
    auto test_mark = f.metadata.find("is_test");
    c.in_test_file = test_files.contains(f.file_path) ||
                     (test_mark != f.metadata.end() && test_mark->second.is_boolean() && test_mark->second.get<bool>());
    functions_by_qualified_name[without_same_name_suffix(f.qualified_name)].push_back(static_cast<uint32_t>(i));
    if (!crate_ids.empty() && f.file_path.ends_with(".rs")) {
      auto it = crate_ids.find(f.qualified_name.substr(0, f.qualified_name.find("::")));
      if (it != crate_ids.end()) c.crate = it->second;
    }
    c.family = static_cast<uint8_t>(family_of(f.qualified_name));
    if (auto owner = split_owner(f.qualified_name)) {
      c.owner = intern(owner_ids, owner->first);
      c.owner_name = intern(owner_name_ids, short_name_of_owner(owner->first));
    }
  }
  for (Callee& c : callees) c.file = file_of.at(c.qualified_name);
  drop_implemented_stubs(functions, functions_by_name, functions_by_qualified_name);
  if (types) {
    // A type is an owner id whether or not a method of it was parsed.
    for (std::string_view type : types->types) intern(owner_ids, type);
    for (const auto& [type, base] : types->bases) {
      intern(owner_ids, type);
      intern(owner_ids, base);
    }
    owner_texts.resize(owner_ids.size());
    for (const auto& [text, id] : owner_ids) owner_texts[static_cast<size_t>(id)] = text;
    for (std::string_view type : types->types) {
      const int32_t id = intern(owner_ids, type);
      std::vector<int32_t>& same = types_by_name[short_name_of_owner(type)];
      if (std::find(same.begin(), same.end(), id) == same.end()) same.push_back(id);
    }
    for (const auto& [type, base] : types->bases) {
      std::vector<int32_t>& of = bases_of[intern(owner_ids, type)];
      const int32_t id = intern(owner_ids, base);
      if (std::find(of.begin(), of.end(), id) == of.end()) of.push_back(id);
    }
    for (const auto& [type, attribute, written] : types->attributes) {
      if (auto id = owner_ids.find(type); id != owner_ids.end()) attributes_of[id->second].emplace_back(attribute, written);
    }
  }
  std::vector<Candidates*> shared;
  for (auto& [name, c] : functions_by_name) {
    if (c.functions.size() >= 2) shared.push_back(&c);
  }
  tbb::parallel_for(size_t(0), shared.size() * 2, [&](size_t k) {
    Candidates& c = *shared[k / 2];
    if (k % 2 == 0) {
      group_by(c.functions, c.by_owner_name, c.owner_name_ranges, [&](uint32_t f) { return callees[f].owner_name; });
      for (uint32_t f : c.functions) {
        if (!callees[f].is_method) c.non_methods.push_back(f);
      }
    } else {
      group_by(c.functions, c.by_owner, c.owner_ranges, [&](uint32_t f) { return callees[f].owner; });
    }
  });
  for (const FileInfo& f : files) {
    if (!f.imports.empty()) imports_of[f.path] = &f.imports;
  }
}

std::span<const uint32_t> CallTables::Candidates::with_owner_name(int32_t key) const {
  return range_of(by_owner_name, owner_name_ranges, key);
}

std::span<const uint32_t> CallTables::Candidates::with_owner(int32_t key) const {
  return range_of(by_owner, owner_ranges, key);
}

namespace {

// One step of a breadth-first walk up the class hierarchy: `level` becomes
// the bases of its types that `seen` does not hold yet, each once.
void up_one_base_level(const CallTables& t, std::vector<int32_t>& level, std::vector<int32_t>& next,
                       std::vector<int32_t>& seen) {
  next.clear();
  for (int32_t k : level) {
    auto it = t.bases_of.find(k);
    if (it == t.bases_of.end()) continue;
    for (int32_t b : it->second) {
      if (std::find(seen.begin(), seen.end(), b) != seen.end()) continue;
      seen.push_back(b);
      next.push_back(b);
    }
  }
  level.swap(next);
}

// The written type of attribute `name` of `type` or, where it types none of
// that name, of its nearest bases'.
std::optional<std::string_view> attribute_type(const CallTables& t, int32_t type, std::string_view name) {
  std::vector<int32_t> level{type}, next, seen{type};
  for (int depth = 0; !level.empty() && depth < 32; ++depth) {
    for (int32_t k : level) {
      if (auto it = t.attributes_of.find(k); it != t.attributes_of.end()) {
        for (const auto& [attribute, written] : it->second) {
          if (attribute == name) return written;
        }
      }
    }
    up_one_base_level(t, level, next, seen);
  }
  return std::nullopt;
}

// The candidates of `all` declared by `type` or, where it declares none, by
// its nearest bases (breadth first, each type once), appended to `out`.
void methods_in_hierarchy(const CallTables& t, const CallTables::Candidates& all, int32_t type,
                          std::vector<uint32_t>& out) {
  std::vector<int32_t> level{type}, next, seen{type};
  for (int depth = 0; !level.empty() && depth < 32; ++depth) {
    const size_t before = out.size();
    for (int32_t k : level) {
      if (all.functions.size() == 1) {
        if (t.callees[all.functions[0]].owner == k) out.push_back(all.functions[0]);
      } else {
        for (uint32_t c : all.with_owner(k)) out.push_back(c);
      }
    }
    if (out.size() > before) return;
    up_one_base_level(t, level, next, seen);
  }
}

}  // namespace

namespace {

// The calls of `function`, whose own lookups are `self`, resolved.
std::vector<CallMatch> match_calls(const FunctionInfo& function, const CallTables::Callee& self, const CallTables& t) {
  std::vector<CallMatch> out;
  const std::string_view q = function.qualified_name;
  const int32_t file = id_of(t.file_ids, function.file_path);
  const std::vector<std::string>* imports = nullptr;
  if (auto it = t.imports_of.find(function.file_path); it != t.imports_of.end()) imports = it->second;
  const std::vector<std::pair<std::string, std::string>>* bindings = nullptr;
  if (auto it = t.bindings_of.find(function.file_path); it != t.bindings_of.end()) bindings = it->second;
  const BuiltinNames* builtins = t.builtin_names;
  if (auto it = t.builtins_of_file.find(function.file_path); it != t.builtins_of_file.end()) builtins = it->second;
  const bool caller_in_test = self.in_test_file;
  const bool python_caller = function.file_path.ends_with(".py") || function.file_path.ends_with(".pyi");
  // The caller's owner and the separator before its name (a method's class).
  const std::optional<std::pair<std::string_view, std::string_view>> own_scope =
      function.is_method ? split_owner(without_same_name_suffix(q)) : std::nullopt;
  // Code outside the tests does not call into them, and a crate's code
  // calls no crate it does not depend on.
  const std::vector<bool>* crates = nullptr;
  if (self.crate >= 0) {
    const CallTables::CratesReached& r = t.crates_reached[static_cast<size_t>(self.crate)];
    crates = caller_in_test ? &r.tests : &r.code;
  }
  auto reachable = [&](uint32_t c) {
    const CallTables::Callee& callee = t.callees[c];
    if (!caller_in_test && callee.in_test_file) return false;
    return crates == nullptr || callee.crate < 0 || (*crates)[static_cast<size_t>(callee.crate)];
  };
  std::vector<uint32_t> candidates, kept;
  std::string made_by;  // the absolute name of the class a local is made by
  for (const auto& [text, line] : function.calls) {
    std::string_view call = text;
    std::optional<std::string_view> receiver;
    std::string_view name = call;
    if (size_t dot = call.rfind('.'); dot != std::string_view::npos) {
      receiver = call.substr(0, dot);
      name = call.substr(dot + 1);
    }
    // A Python local or parameter shadows the module's names: called bare
    // (a closure, a callback) it is no module function, and as a receiver
    // it is no import of the file.
    bool shadowed_import = false;
    if (python_caller) {
      if (!receiver && written_type_of(function, name, line)) continue;
      if (receiver) {
        std::string_view head = call.substr(0, call.find('.'));
        shadowed_import = head != "self" && head != "cls" && written_type_of(function, head, line).has_value();
      }
    }
    // A name an import binds is the imported entity: the function of that
    // qualified name, or nothing when it lies outside the project (`json.dumps`
    // is never a project module's `dumps`). Inside the project without an exact
    // function (a re-export, a class), the name rules below still apply.
    if (bindings && !shadowed_import) {
      if (std::optional<std::string> target = bound_call_target(call, *bindings)) {
        if (auto exact = t.functions_by_qualified_name.find(*target); exact != t.functions_by_qualified_name.end()) {
          for (uint32_t c : exact->second) {
            if (t.callees[c].qualified_name != q) out.push_back({q, t.callees[c].qualified_name, line});
          }
          continue;
        }
        if (!in_project_module(*target, t.module_names)) continue;
        // A name a package re-exports (`import pkg; pkg.get()`) is the
        // function it was imported from.
        std::vector<uint32_t> reexported;
        if (python_caller && reexported_functions(t, *target, kMaxReexportHops, reexported)) {
          for (uint32_t c : reexported) {
            if (t.callees[c].qualified_name != q) out.push_back({q, t.callees[c].qualified_name, line});
          }
          continue;
        }
      }
    }
    // `self.open()` is the caller's own class's `open` when it has one,
    // whatever the builtin list says of the name. A bare call in a method
    // is the class's own method in the languages whose methods see their
    // class's names unqualified, never in Python, where `close()` is the
    // module's (or an imported) `close` however the class names its methods.
    const bool self_word = receiver && (*receiver == "self" || *receiver == "cls" || *receiver == "this");
    const bool own_receiver = receiver ? self_word : !python_caller;
    auto found = t.functions_by_name.find(name);
    // Candidates taken from what the receiver is known to be: narrowed by
    // imports, file and family, then linked when at most five remain.
    // `line` is copied in: clang before 16 refuses a lambda that names a
    // structured binding of the enclosing function.
    auto emit_known = [&, line = line](std::vector<uint32_t>& known) {
      if (known.size() >= 2 && imports) {
        narrow(known, kept, [&](uint32_t c) { return under_import(t.callees[c].qualified_name, *imports); });
      }
      if (known.size() >= 2) narrow(known, kept, [&](uint32_t c) { return t.callees[c].file == file; });
      if (known.size() >= 2) narrow(known, kept, [&](uint32_t c) { return t.callees[c].family == self.family; });
      if (known.size() > max_call_candidates) return;
      for (uint32_t c : known) {
        if (t.callees[c].qualified_name != q) out.push_back({q, t.callees[c].qualified_name, line});
      }
    };
    if (own_receiver && own_scope) {
      std::string target = std::string(own_scope->first) + std::string(own_scope->second) + std::string(name);
      if (auto exact = t.functions_by_qualified_name.find(target); exact != t.functions_by_qualified_name.end()) {
        const size_t before = out.size();
        for (uint32_t c : exact->second) {
          if (t.callees[c].qualified_name != q) out.push_back({q, t.callees[c].qualified_name, line});
        }
        if (out.size() > before) continue;
      }
      // Not declared by the class itself: its nearest base that declares it.
      if (found != t.functions_by_name.end() && !t.bases_of.empty()) {
        candidates.clear();
        methods_in_hierarchy(t, found->second, id_of(t.owner_ids, own_scope->first), candidates);
        if (!candidates.empty()) {
          emit_known(candidates);
          continue;
        }
      }
      // A Python class and its project bases that have no such method get
      // it from an outside base or at run time (`__getattr__`): no function
      // of the tree that merely bears the name.
      if (python_caller && self_word) continue;
    }
    // `super().m()` is the nearest base's `m`, never the class's own or a
    // module function of that name.
    if (python_caller && receiver && *receiver == "super()") {
      if (own_scope && found != t.functions_by_name.end()) {
        candidates.clear();
        if (auto bases = t.bases_of.find(id_of(t.owner_ids, own_scope->first)); bases != t.bases_of.end()) {
          for (int32_t b : bases->second) methods_in_hierarchy(t, found->second, b, candidates);
        }
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        emit_known(candidates);
      }
      continue;
    }
    // A receiver that is a parameter or a local of the caller: of its
    // written type's methods (or its bases'), whatever else bears the name;
    // none for a type outside the project; of unknown type without one.
    bool unknown_receiver = false;
    // `self.attr.m()`: of the type the class writes for the attribute.
    std::optional<std::string_view> attribute_written;
    if (python_caller && receiver && own_scope && (receiver->starts_with("self.") || receiver->starts_with("cls."))) {
      std::string_view attribute = receiver->substr(receiver->find('.') + 1);
      if (attribute.find('.') == std::string_view::npos) {
        attribute_written = attribute_type(t, id_of(t.owner_ids, own_scope->first), attribute);
      }
    }
    if (receiver && !self_word && (attribute_written || receiver->find('.') == std::string_view::npos)) {
      std::optional<std::string_view> written =
          attribute_written ? attribute_written : written_type_of(function, *receiver, line);
      if (attribute_written && attribute_written->empty()) written.reset();
      // A Python local made by a call (`buf = io.BytesIO()`, `with open(p)
      // as f`): of an outside callee's value no project method is called;
      // a project class called makes one of its instances; what another
      // call returns is not known.
      if (written && python_caller && written->ends_with("()")) {
        std::string_view callee = written->substr(0, written->size() - 2);
        std::optional<std::string> target = bindings ? bound_call_target(callee, *bindings) : std::nullopt;
        std::string_view last = callee.substr(callee.rfind('.') == std::string_view::npos ? 0 : callee.rfind('.') + 1);
        if (target && !in_project_module(*target, t.module_names)) continue;
        // A bare builtin name that neither an import nor the module's own
        // functions rebind is the builtin (`open`, `dict`).
        if (!target && callee == last && !t.types_by_name.contains(last) && !builtins->empty() &&
            builtins->contains(last)) {
          auto named = t.functions_by_name.find(last);
          const bool own = named != t.functions_by_name.end() &&
                           std::any_of(named->second.functions.begin(), named->second.functions.end(), [&](uint32_t c) {
                             return !t.callees[c].is_method && t.callees[c].file == file;
                           });
          if (!own) continue;
        }
        if (t.types_by_name.contains(last)) {
          // Made through an import, the class is the one the import names.
          if (target) made_by = std::move(*target);
          written = target ? std::string_view(made_by) : callee;
        } else {
          // A project function's value: of the type its return annotation
          // names, when the callee is one function (or several that agree).
          std::string_view head = callee.substr(0, callee.find('.'));
          const bool on_self = (head == "self" || head == "cls") && callee.size() > head.size();
          candidates.clear();
          if (target) {
            if (auto exact = t.functions_by_qualified_name.find(*target); exact != t.functions_by_qualified_name.end()) {
              candidates = exact->second;
            }
          } else if (auto named = t.functions_by_name.find(last); named != t.functions_by_name.end()) {
            if (on_self && own_scope && callee.find('.', head.size() + 1) == std::string_view::npos) {
              methods_in_hierarchy(t, named->second, id_of(t.owner_ids, own_scope->first), candidates);
            } else if (callee == last) {
              for (uint32_t c : named->second.functions) {
                if (!t.callees[c].is_method && t.callees[c].file == file) candidates.push_back(c);
              }
            }
          }
          std::string_view returned;
          for (uint32_t c : candidates) {
            std::string_view r = t.callees[c].return_type;
            if (r.empty() || (!returned.empty() && r != returned)) {
              returned = {};
              break;
            }
            returned = r;
          }
          written = returned;
        }
      }
      if (written) {
        std::string_view qualified_type;
        std::optional<std::string_view> type =
            written->empty() ? std::nullopt : receiver_type_name(*written, &qualified_type);
        if (type) {
          std::vector<int32_t> ids;
          if ((*type == "Self" || *type == "self") && own_scope) {
            ids.push_back(id_of(t.owner_ids, own_scope->first));
          } else if (auto it = t.types_by_name.find(*type); it != t.types_by_name.end()) {
            ids = it->second;
            // A qualified type (`CodeBlock.Builder`, `lib::App`) is the one
            // of those whose name ends with it, where there is one.
            if (ids.size() >= 2 && qualified_type.size() > type->size()) {
              std::vector<int32_t> named;
              for (int32_t id : ids) {
                if (ends_with_names(t.owner_texts[static_cast<size_t>(id)], qualified_type)) named.push_back(id);
              }
              if (!named.empty()) ids.swap(named);
            }
          }
          if (ids.empty()) continue;
          if (found == t.functions_by_name.end()) continue;
          candidates.clear();
          for (int32_t id : ids) methods_in_hierarchy(t, found->second, id, candidates);
          std::erase_if(candidates, [&](uint32_t c) { return !reachable(c); });
          emit_known(candidates);
          continue;
        }
        unknown_receiver = true;
      }
    }
    // A Python receiver that names a project class (`Marker.__new__(Marker)`,
    // `models.Response.read(r)`): that class's method or its bases', none
    // where they declare none (`__new__` of `object`).
    if (python_caller && receiver && !self_word && !unknown_receiver && !shadowed_import && *receiver != "()") {
      const size_t dot = receiver->rfind('.');
      const std::string_view last = dot == std::string_view::npos ? *receiver : receiver->substr(dot + 1);
      if (auto it = t.types_by_name.find(last); it != t.types_by_name.end()) {
        std::vector<int32_t> ids = it->second;
        if (ids.size() >= 2 && dot != std::string_view::npos) {
          std::vector<int32_t> named;
          for (int32_t id : ids) {
            if (ends_with_names(t.owner_texts[static_cast<size_t>(id)], *receiver)) named.push_back(id);
          }
          if (!named.empty()) ids.swap(named);
        }
        if (found == t.functions_by_name.end()) continue;
        candidates.clear();
        for (int32_t id : ids) methods_in_hierarchy(t, found->second, id, candidates);
        std::erase_if(candidates, [&](uint32_t c) { return !reachable(c); });
        emit_known(candidates);
        continue;
      }
    }
    if (!builtins->empty() && builtins->contains(name)) continue;
    if (found == t.functions_by_name.end()) continue;
    const CallTables::Candidates& all = found->second;
    // A bare call in Python names no method: a method is reached through
    // its receiver only (`self.a.close()`, whose receiver the call text
    // does not keep, is of unknown type).
    if (python_caller && !receiver) {
      candidates.clear();
      for (uint32_t c : all.functions.size() == 1 ? all.functions : all.non_methods) {
        if (!t.callees[c].is_method && reachable(c)) candidates.push_back(c);
      }
      emit_known(candidates);
      continue;
    }
    if (all.functions.size() == 1) {
      const uint32_t c = all.functions[0];
      const CallTables::Callee& only = t.callees[c];
      // `scope.run()` on a value is a method call: a plain function reaches
      // it only when the receiver may be its module (its owner's name, an
      // import of the file, the caller's own file).
      if (receiver && !self_word && !only.is_method && only.owner_name != id_of(t.owner_name_ids, *receiver) &&
          only.file != file && !(imports && imports_module_of(only.qualified_name, *imports)) &&
          !(imports && receiver_is_import(*receiver, only.qualified_name, *imports))) {
        continue;
      }
      if (only.qualified_name != q && reachable(c)) out.push_back({q, only.qualified_name, line});
      continue;
    }
    // A bare call of the enclosing method's own name inside a method is the
    // module-level (or imported) function of that name where there is one:
    // a method reaches itself only through its receiver.
    if (!receiver && function.is_method && name == function.name) {
      candidates.clear();
      for (uint32_t c : all.non_methods) {
        if (reachable(c)) candidates.push_back(c);
      }
      if (!candidates.empty()) {
        if (candidates.size() >= 2 && imports) {
          narrow(candidates, kept, [&](uint32_t c) { return under_import(t.callees[c].qualified_name, *imports); });
        }
        if (candidates.size() >= 2) narrow(candidates, kept, [&](uint32_t c) { return t.callees[c].file == file; });
        if (candidates.size() <= max_call_candidates) {
          for (uint32_t c : candidates) out.push_back({q, t.callees[c].qualified_name, line});
        }
        continue;
      }
    }
    // A receiver other than `self`: a type that declares the name (a static
    // call, `Config.load()`), else a package or module the file imports
    // (`cli.NewApp()`), else a value of unknown type, whose call of a name
    // that several functions bear reaches none of them.
    if (receiver && !self_word) {
      if (unknown_receiver) continue;
      if (all.with_owner_name(id_of(t.owner_name_ids, *receiver)).empty()) {
        candidates.clear();
        if (imports) {
          for (uint32_t c : all.functions) {
            const CallTables::Callee& callee = t.callees[c];
            if (callee.is_method || !reachable(c)) continue;
            if (receiver_is_import(*receiver, callee.qualified_name, *imports)) candidates.push_back(c);
          }
        }
        emit_known(candidates);
        continue;
      }
    }
    // The first two steps keep a group of the name's candidates (or all of
    // them), so they are lookups: owner name, then owner, each unless no
    // candidate has it.
    std::span<const uint32_t> kept_so_far = all.functions;
    // Owner-name hint: the receiver, else the caller's owner name.
    int32_t hint = receiver ? id_of(t.owner_name_ids, *receiver) : self.owner_name;
    bool hinted = false;
    if (receiver || self.owner_name >= 0) {
      if (auto group = all.with_owner_name(hint); !group.empty()) {
        kept_so_far = group;
        hinted = true;
      }
    }
    // The caller's owner group lies inside the hint's group only when the
    // owner bears the hinted name; otherwise no kept candidate has the owner.
    if (kept_so_far.size() >= 2 && self.owner >= 0 && (!hinted || self.owner_name == hint)) {
      if (auto group = all.with_owner(self.owner); !group.empty()) kept_so_far = group;
    }
    candidates.clear();
    for (uint32_t c : kept_so_far) {
      if (reachable(c)) candidates.push_back(c);
    }
    if (candidates.size() >= 2 && imports) {
      narrow(candidates, kept, [&](uint32_t c) { return under_import(t.callees[c].qualified_name, *imports); });
    }
    if (candidates.size() >= 2) {
      narrow(candidates, kept, [&](uint32_t c) { return t.callees[c].file == file; });
    }
    if (candidates.size() >= 2) {
      narrow(candidates, kept, [&](uint32_t c) { return t.callees[c].family == self.family; });
    }
    if (candidates.size() > max_call_candidates) continue;
    for (uint32_t c : candidates) {
      std::string_view callee = t.callees[c].qualified_name;
      if (callee != q) out.push_back({q, callee, line});
    }
  }
  return out;
}

}  // namespace

std::vector<CallMatch> match_function_calls(const std::vector<FunctionInfo>& functions, size_t index,
                                            const CallTables& t) {
  return match_calls(functions[index], t.callees[index], t);
}

namespace {

// The rows of one caller (or of the records sharing its qualified name):
// one per callee, callees in byte order, lines ascending and distinct.
void group_by_callee(std::vector<CallMatch>& matches, std::vector<CallRow>& rows) {
  std::sort(matches.begin(), matches.end(),
            [](const CallMatch& a, const CallMatch& b) { return std::tie(a.callee, a.line) < std::tie(b.callee, b.line); });
  for (size_t i = 0; i < matches.size();) {
    size_t j = i;
    std::string text;
    uint64_t count = 0;
    for (; j < matches.size() && matches[j].callee == matches[i].callee; ++j) {
      if (j > i && matches[j].line == matches[j - 1].line) continue;
      if (count++) text += ',';
      text += std::to_string(matches[j].line);
    }
    rows.push_back({std::string(matches[i].caller), std::string(matches[i].callee), std::move(text), count});
    i = j;
  }
}

// The calls of module-level code, each file's as if made by a function of
// its module that is no method and has no owner; the rows of one module's
// files together, modules in byte order.
std::vector<CallRow> build_module_call_rows(const std::vector<FileInfo>& files, const CallTables& t) {
  std::vector<const FileInfo*> callers;
  for (const FileInfo& f : files) {
    if (!f.calls.empty() && !f.module.empty()) callers.push_back(&f);
  }
  std::stable_sort(callers.begin(), callers.end(),
                   [](const FileInfo* a, const FileInfo* b) { return a->module < b->module; });
  std::vector<CallRow> rows;
  for (size_t i = 0; i < callers.size();) {
    std::vector<CallMatch> matches;
    size_t j = i;
    for (; j < callers.size() && callers[j]->module == callers[i]->module; ++j) {
      FunctionInfo code;
      code.qualified_name = callers[j]->module;
      code.file_path = callers[j]->path;
      code.calls = callers[j]->calls;
      CallTables::Callee self;
      self.qualified_name = code.qualified_name;
      self.family = static_cast<uint8_t>(family_of(code.qualified_name));
      std::vector<CallMatch> found = match_calls(code, self, t);
      // The views into `code` end with it: point them at the file's module.
      for (CallMatch& m : found) m.caller = callers[j]->module;
      matches.insert(matches.end(), found.begin(), found.end());
    }
    group_by_callee(matches, rows);
    i = j;
  }
  return rows;
}

}  // namespace

std::vector<CallRow> build_call_edges(const std::vector<FunctionInfo>& functions, const std::vector<FileInfo>& files,
                                      const BuiltinNames& builtin_names, const BuiltinsByLanguage* by_language,
                                      std::vector<CallRow>* module_rows, const CrateReachMap* crate_reach,
                                      const TypeHierarchy* types) {
  const bool verbose = std::getenv("OMBRIX_CODE_TREE_VERBOSE") != nullptr;
  int64_t start = monotonic_ns();
  const CallTables tables(functions, files, builtin_names, by_language, crate_reach, types);
  print_seconds(verbose, "lookup build: ", start);

  // Matching and grouping are per caller, so both run on the pool; callers
  // in byte order of their qualified names, records of one name together.
  start = monotonic_ns();
  std::vector<std::vector<CallMatch>> per_function(functions.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, functions.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) per_function[i] = match_function_calls(functions, i, tables);
  });
  std::vector<uint32_t> order(functions.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  tbb::parallel_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::tie(functions[a].qualified_name, a) < std::tie(functions[b].qualified_name, b);
  });
  std::vector<std::pair<uint32_t, uint32_t>> runs;  // [begin, end) of `order`, one qualified name each
  for (size_t i = 0; i < order.size();) {
    size_t j = i + 1;
    while (j < order.size() && functions[order[j]].qualified_name == functions[order[i]].qualified_name) ++j;
    runs.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(j)});
    i = j;
  }
  std::vector<std::vector<CallRow>> per_run(runs.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, runs.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t k = r.begin(); k != r.end(); ++k) {
      auto [first, last] = runs[k];
      std::vector<CallMatch>& matches = per_function[order[first]];
      for (uint32_t i = first + 1; i < last; ++i) {
        std::vector<CallMatch>& more = per_function[order[i]];
        matches.insert(matches.end(), more.begin(), more.end());
      }
      group_by_callee(matches, per_run[k]);
    }
  });
  size_t total = 0;
  for (const auto& rows : per_run) total += rows.size();
  if (verbose) std::fprintf(stderr, "[calls]     match loop:   %.3fs (%zu entries)\n", seconds_since(start), total);

  start = monotonic_ns();
  std::vector<CallRow> rows;
  rows.reserve(total);
  for (auto& run_rows : per_run) std::move(run_rows.begin(), run_rows.end(), std::back_inserter(rows));
  print_seconds(verbose, "output build: ", start);
  if (module_rows) *module_rows = build_module_call_rows(files, tables);
  return rows;
}

}  // namespace ombrix::code_tree
