/*
 * Gathers parse results and rewrites the module part of the names in them. A merge moves whole
 * lists from one result to another, so records and their strings change hands without being
 * copied. Renaming looks up the module pair by a record's file path, then edits its names in
 * place. It leaves `FileInfo::module`, calls and references as they were.
 */
#include "code_tree/builder/parse_result.h"

#include <iterator>

namespace ombrix::code_tree {

const char* parameter_kind_name(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Positional: return "positional";
    case ParameterKind::Variadic: return "variadic";
    case ParameterKind::KwVariadic: return "kw_variadic";
    case ParameterKind::Receiver: return "receiver";
  }
  return "positional";
}

namespace {

template <class T>
void append_all(std::vector<T>& into, std::vector<T>& from) {
  // An empty target takes over the whole buffer, so the first merge moves no single record.
  if (into.empty()) {
    into.swap(from);
  } else {
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  // After the insert, `from` still holds its moved-from elements; clearing drops them.
  from.clear();
}

}  // namespace

void ParseResult::merge(ParseResult&& other) {
  append_all(files, other.files);
  append_all(functions, other.functions);
  append_all(types, other.types);
  append_all(enums, other.enums);
  append_all(traits, other.traits);
  append_all(impls, other.impls);
  append_all(fields, other.fields);
  append_all(constants, other.constants);
  append_all(elements, other.elements);
  append_all(selectors, other.selectors);
}

bool ParseResult::empty() const {
  return files.empty() && functions.empty() && types.empty() && enums.empty() && traits.empty() &&
         impls.empty() && fields.empty() && constants.empty() && elements.empty() && selectors.empty();
}

namespace {

// The separator must follow the old module, and something must follow the separator. With "a.b"
// becoming "x" and "." between, "a.b.C" turns into "x.C", while "a.bc.C" and "a.b." stay.
void rename_name(std::string& q, const std::pair<std::string, std::string>& names, std::string_view separator,
                 bool whole) {
  const std::string& old = names.first;
  if (whole && q == old) {
    q = names.second;
  } else if (q.size() > old.size() + separator.size() && q.starts_with(old) &&
             std::string_view(q).substr(old.size(), separator.size()) == separator) {
    q = names.second + q.substr(old.size());
  }
}

}  // namespace

void rename_module_records(ParseResult& p, const ModuleRenames& renamed, std::string_view separator, bool whole) {
  if (renamed.empty()) return;
  auto rename = [&](std::string& q, const std::pair<std::string, std::string>& names) {
    rename_name(q, names, separator, whole);
  };
  auto rename_in = [&](auto& records) {
    for (auto& r : records) {
      // The key is the file, not the module, so renames a to b and b to c cannot chain.
      if (auto it = renamed.find(r.file_path); it != renamed.end()) rename(r.qualified_name, it->second);
    }
  };
  rename_in(p.functions);
  rename_in(p.types);
  rename_in(p.enums);
  rename_in(p.traits);
  rename_in(p.constants);
  for (FieldInfo& f : p.fields) {
    auto it = renamed.find(f.file_path);
    if (it == renamed.end()) continue;
    rename(f.qualified_name, it->second);
    rename(f.owner, it->second);
  }
  for (ImplInfo& impl : p.impls) {
    // A trait's method group records no file: its methods tell it.
    const std::string& file = !impl.file_path.empty() || impl.methods.empty() ? impl.file_path
                                                                               : impl.methods.front().file_path;
    auto it = renamed.find(file);
    if (it == renamed.end()) continue;
    rename(impl.type_name, it->second);
    rename(impl.local_name, it->second);
    if (impl.target) rename(*impl.target, it->second);
    // These methods are records of their own, apart from those in `p.functions`, so they need the
    // same renaming.
    rename_in(impl.methods);
  }
}

}  // namespace ombrix::code_tree
