/*
 * Turns the names recorded on functions into edge rows by looking them up among the known
 * functions and constants. Most builders first index the records by short name, then walk the
 * functions in order and drop repeated targets with a per-function set. A constant name may lead
 * to several targets, whereas a function name counts only when a single record bears it. The
 * Python-binding builders work from metadata marks instead, and pair methods by the last two
 * segments of their qualified names.
 */
#include "code_tree/builder/name_edges.h"

#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "code_tree/builder/node_tables.h"

namespace ombrix::code_tree {

namespace {

using ByName = absl::flat_hash_map<std::string_view, std::vector<std::string_view>>;

// The map holds views into `records`, so these must outlive it unchanged; the builders copy into
// std::string when they emit a row.
template <class Records>
ByName names_of(const Records& records) {
  ByName m;
  for (const auto& r : records) m[r.name].push_back(r.qualified_name);
  return m;
}

// The only qualified name under `name`, or nothing.
const std::string_view* unique(const ByName& m, std::string_view name) {
  // The result points into the map and is valid only while the map lives. Two records of one name
  // make it ambiguous and give null.
  auto it = m.find(name);
  return it == m.end() || it->second.size() != 1 ? nullptr : &it->second[0];
}

std::string_view trimmed(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A missing or non-string "py_name" gives nothing, and the callers then fall back to the record's
// own name.
std::optional<std::string> py_name_of(const Metadata& m) {
  auto it = m.find("py_name");
  if (it == m.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// Empty parts are kept, so the result has at least one part: "a::b" gives "a" and "b", and an
// empty string gives one empty part.
std::vector<std::string_view> split_all(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      parts.push_back(s);
      return parts;
    }
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

}  // namespace

std::vector<ReferenceRow> build_constant_reference_rows(const std::vector<FunctionInfo>& functions,
                                                        const std::vector<ConstantInfo>& constants) {
  std::vector<ReferenceRow> out;
  if (functions.empty() || constants.empty()) return out;
  const ByName by_name = names_of(constants);
  for (const FunctionInfo& f : functions) {
    absl::flat_hash_set<std::string_view> seen;
    for (const auto& [name, line] : f.references) {
      auto it = by_name.find(name);
      if (it == by_name.end()) continue;
      for (std::string_view k : it->second) {
        // `seen` holds qualified names, so two constants that share a short name each get a row,
        // while a repeated mention adds none.
        if (seen.insert(k).second) out.push_back({f.qualified_name, std::string(k), line});
      }
    }
  }
  return out;
}

std::vector<ReferenceRow> build_function_reference_rows(const std::vector<FunctionInfo>& functions) {
  std::vector<ReferenceRow> out;
  const ByName by_name = names_of(functions);
  for (const FunctionInfo& f : functions) {
    absl::flat_hash_set<std::string_view> seen;
    for (const auto& [name, line] : f.references_fn) {
      const std::string_view* t = unique(by_name, name);
      // A function that mentions itself gets no row. The insert stands last so that only targets
      // about to be emitted are marked as seen.
      if (!t || *t == f.qualified_name || !seen.insert(*t).second) continue;
      out.push_back({f.qualified_name, std::string(*t), line});
    }
  }
  return out;
}

std::vector<DecoratesRow> build_decorator_rows(const std::vector<FunctionInfo>& functions) {
  std::vector<DecoratesRow> out;
  const ByName by_name = names_of(functions);
  for (const FunctionInfo& f : functions) {
    absl::flat_hash_set<std::string_view> seen;
    for (const std::string& d : f.decorators) {
      // Without a "(" `find` returns npos and `substr` keeps the whole text. "app.route(x)"
      // becomes "app.route", and its short name below is "route".
      std::string_view t = trimmed(std::string_view(d).substr(0, d.find('(')));
      if (t.empty()) continue;
      std::string_view short_name = t;
      if (size_t at = t.rfind("::"); at != std::string_view::npos) {
        short_name = t.substr(at + 2);
      } else if (size_t dot = t.rfind('.'); dot != std::string_view::npos) {
        short_name = t.substr(dot + 1);
      }
      const std::string_view* target = unique(by_name, short_name);
      if (!target || *target == f.qualified_name || !seen.insert(*target).second) continue;
      // The decorating function comes first, the decorated one second, and the decorator's full
      // text with its arguments is kept.
      out.push_back({std::string(*target), f.qualified_name, d});
    }
  }
  return out;
}

// The pointers refer to elements of `types`, which must stay in place while the result is used;
// the same holds for `exported_functions`.
std::vector<std::pair<const TypeInfo*, std::string>> exported_classes(const std::vector<TypeInfo>& types) {
  std::vector<std::pair<const TypeInfo*, std::string>> out;
  for (const TypeInfo& t : types) {
    if (metadata_flag(t.metadata, "is_pyclass")) out.push_back({&t, py_name_of(t.metadata).value_or(t.name)});
  }
  return out;
}

std::vector<std::pair<const FunctionInfo*, std::string>> exported_functions(
    const std::vector<FunctionInfo>& functions) {
  std::vector<std::pair<const FunctionInfo*, std::string>> out;
  for (const FunctionInfo& f : functions) {
    if (f.is_method || f.metadata.empty() || metadata_flag(f.metadata, "is_pymodule")) continue;
    auto kind = f.metadata.find("ffi_kind");
    if (kind == f.metadata.end() || !kind->second.is_string() || kind->second.get<std::string>() != "pyo3") continue;
    out.push_back({&f, py_name_of(f.metadata).value_or(f.name)});
  }
  return out;
}

// Exports are not matched to a particular module: two module functions, three classes and four
// functions give 2 * (3 + 4) = 14 rows.
std::vector<ExposeRow> build_exposure_rows(const std::vector<FunctionInfo>& functions,
                                           const std::vector<TypeInfo>& types) {
  std::vector<ExposeRow> out;
  std::vector<const FunctionInfo*> modules;
  for (const FunctionInfo& f : functions) {
    if (metadata_flag(f.metadata, "is_pymodule")) modules.push_back(&f);
  }
  if (modules.empty()) return out;
  const auto classes = exported_classes(types);
  const auto exported = exported_functions(functions);
  for (const FunctionInfo* m : modules) {
    for (const auto& [c, py] : classes) out.push_back({m->qualified_name, c->qualified_name, py, "Struct"});
    for (const auto& [g, py] : exported) out.push_back({m->qualified_name, g->qualified_name, py, "Function"});
  }
  return out;
}

std::vector<PairRow> build_binding_rows(const std::vector<FunctionInfo>& functions) {
  absl::flat_hash_map<std::pair<std::string_view, std::string_view>, std::vector<std::string_view>> rust;
  for (const FunctionInfo& f : functions) {
    if (!metadata_flag(f.metadata, "is_pymethod")) continue;
    std::vector<std::string_view> parts = split_all(f.qualified_name, "::");
    // The key is the last two segments, so "geo::Point::norm" is filed under (Point, norm). All
    // bearers of a key are collected, since the lookup below must see whether there is more than
    // one.
    if (parts.size() >= 2) rust[{parts[parts.size() - 2], parts.back()}].push_back(f.qualified_name);
  }
  std::vector<PairRow> out;
  if (rust.empty()) return out;
  for (const FunctionInfo& f : functions) {
    if (!f.is_method || f.qualified_name.find('.') == std::string::npos) continue;
    std::vector<std::string_view> parts = split_all(f.qualified_name, ".");
    // At least three parts are needed, such as "geo.Point.norm"; its key (Point, norm) then finds
    // the Rust method above.
    if (parts.size() < 3) continue;
    auto it = rust.find(std::make_pair(parts[parts.size() - 2], parts.back()));
    if (it != rust.end() && it->second.size() == 1) out.push_back({f.qualified_name, std::string(it->second[0])});
  }
  return out;
}

}  // namespace ombrix::code_tree
