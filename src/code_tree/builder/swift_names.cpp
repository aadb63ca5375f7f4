#include "code_tree/builder/swift_names.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace ombrix::code_tree {

namespace {

// `q` with its leading `from` (the whole name or up to a '.') turned into `to`.
bool rename_under(std::string& q, const std::string& from, const std::string& to) {
  if (q == from) {
    q = to;
    return true;
  }
  if (q.size() > from.size() && q.starts_with(from) && q[from.size()] == '.') {
    q = to + q.substr(from.size());
    return true;
  }
  return false;
}

std::string_view first_segment(std::string_view name) { return name.substr(0, name.find('.')); }

bool imports_module(const FileInfo& f, std::string_view module) {
  for (const std::string& i : f.imports) {
    if (first_segment(i) == module) return true;
  }
  return false;
}

// A qualified name as the source writes it: the "#n" that tells same-name
// declarations apart dropped from each segment.
std::string written_form(std::string_view q) {
  std::string out;
  size_t i = 0;
  while (i < q.size()) {
    if (q[i] == '#') {
      size_t j = i + 1;
      while (j < q.size() && q[j] >= '0' && q[j] <= '9') ++j;
      if (j > i + 1 && (j == q.size() || q[j] == '.')) {
        i = j;
        continue;
      }
    }
    out += q[i++];
  }
  return out;
}

// An outside type as its own name: a leading module the file imports, or
// one of the platform's modules that others re-export (a test file that
// imports only XCTest still writes `Foundation.URL`), is not part of it.
std::string outside_name(const std::string& written, const FileInfo& file) {
  const std::string_view head = first_segment(written);
  const bool platform = head == "Swift" || head == "Foundation" || head == "Dispatch";
  if (head.size() < written.size() && (platform || imports_module(file, head))) {
    return written.substr(head.size() + 1);
  }
  return written;
}

// The declared types, protocols and enums by the name the source writes for
// them, each with its file: the lookup of Swift's scopes.
class SwiftScopes {
 public:
  void declare(std::string_view file, const std::string& q) { by_written_[written_form(q)].push_back({file, q}); }

  void rename(std::string_view file, const std::string& from, const std::string& to) {
    auto it = by_written_.find(written_form(from));
    if (it == by_written_.end()) return;
    for (Entry& e : it->second) {
      if (e.file == file && e.name == from) {
        e.name = to;
        break;
      }
    }
    // A "#n" name keeps its written form, so the entry stays where it is.
  }

  // The declaration `written` names from inside `scope` (a qualified name
  // whose enclosing scopes are searched innermost first) in `file`: then in
  // the file's module, in each imported module, and as a module-qualified
  // name.
  std::optional<std::string> lookup(std::string_view written, std::string_view scope, const FileInfo& file) const {
    auto found = [&](std::string_view prefix) -> std::optional<std::string> {
      std::string key = prefix.empty() ? std::string(written) : written_form(prefix) + "." + std::string(written);
      auto it = by_written_.find(key);
      if (it == by_written_.end()) return std::nullopt;
      for (const Entry& e : it->second) {
        if (e.file == file.path) return e.name;
      }
      return it->second.front().name;
    };
    for (std::string_view s = scope; !s.empty();) {
      if (auto q = found(s)) return q;
      const size_t dot = s.rfind('.');
      s = dot == std::string_view::npos ? std::string_view() : s.substr(0, dot);
    }
    if (!file.module.empty()) {
      if (auto q = found(file.module)) return q;
    }
    for (const std::string& i : file.imports) {
      if (auto q = found(first_segment(i))) return q;
    }
    return found({});
  }

 private:
  struct Entry {
    std::string_view file;
    std::string name;
  };
  absl::flat_hash_map<std::string, std::vector<Entry>> by_written_;
};

// The records of one Swift file, by index.
struct FileRecords {
  std::vector<size_t> functions, types, enums, traits, impls;
};

// A declaration's place: its file and its lines.
struct Span {
  std::string_view file;
  uint32_t first_line;
  uint32_t last_line;
  bool holds(uint32_t line) const { return line >= first_line && line <= last_line; }
};

template <class T>
Span span_of(const T& r) {
  return {r.file_path, r.line_number, r.end_line.value_or(r.line_number)};
}

class SwiftNames {
 public:
  explicit SwiftNames(ParseResult& p) : p_(p) {
    for (const FileInfo& f : p.files) {
      if (f.language == "swift") files_.emplace(f.path, &f);
    }
    index(p.functions, &FileRecords::functions);
    index(p.types, &FileRecords::types);
    index(p.enums, &FileRecords::enums);
    index(p.traits, &FileRecords::traits);
    index(p.impls, &FileRecords::impls);
  }

  bool empty() const { return files_.empty(); }
  const FileInfo* file(std::string_view path) const {
    auto it = files_.find(path);
    return it == files_.end() ? nullptr : it->second;
  }

  // Every record of the span's file that the span holds, and (with
  // `relations`) every relation written on a type under `from` in that file
  // (relations carry no lines), renamed from under `from` to under `to`.
  // Returns the (old, new) names of the types renamed.
  std::vector<std::pair<std::string, std::string>> rename(const Span& s, const std::string& from,
                                                          const std::string& to, bool relations = true) {
    std::vector<std::pair<std::string, std::string>> types;
    auto it = records_.find(s.file);
    if (it == records_.end() || from == to) return types;
    const FileRecords& recs = it->second;
    for (size_t i : recs.functions) {
      FunctionInfo& f = p_.functions[i];
      if (s.holds(f.line_number)) rename_under(f.qualified_name, from, to);
    }
    auto rename_types = [&](auto& list, const std::vector<size_t>& indices) {
      for (size_t i : indices) {
        auto& t = list[i];
        if (!s.holds(t.line_number)) continue;
        std::string old = t.qualified_name;
        if (rename_under(t.qualified_name, from, to)) types.emplace_back(std::move(old), t.qualified_name);
      }
    };
    rename_types(p_.types, recs.types);
    rename_types(p_.enums, recs.enums);
    rename_types(p_.traits, recs.traits);
    for (size_t i : recs.impls) {
      ImplInfo& impl = p_.impls[i];
      if (impl.kind == "inherent") {
        if (impl.methods.empty() || !s.holds(impl.methods.front().line_number)) continue;
        rename_under(impl.type_name, from, to);
        for (FunctionInfo& m : impl.methods) rename_under(m.qualified_name, from, to);
      } else if (relations && rename_under(impl.local_name, from, to)) {
        rename_under(impl.type_name, from, to);
      }
    }
    return types;
  }

 private:
  template <class T>
  void index(const std::vector<T>& list, std::vector<size_t> FileRecords::*member) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (files_.contains(list[i].file_path)) (records_[list[i].file_path].*member).push_back(i);
    }
  }

  ParseResult& p_;
  absl::flat_hash_map<std::string_view, const FileInfo*> files_;
  absl::flat_hash_map<std::string_view, FileRecords> records_;
};

// A declared type, protocol or enum of a Swift file (no extension).
struct Declaration {
  std::string* name;
  Span span;
};

std::vector<Declaration> swift_declarations(ParseResult& p, const SwiftNames& names) {
  std::vector<Declaration> out;
  for (TypeInfo& t : p.types) {
    if (t.kind != "extension" && names.file(t.file_path)) out.push_back({&t.qualified_name, span_of(t)});
  }
  for (EnumInfo& e : p.enums) {
    if (names.file(e.file_path)) out.push_back({&e.qualified_name, span_of(e)});
  }
  for (TraitInfo& t : p.traits) {
    if (names.file(t.file_path)) out.push_back({&t.qualified_name, span_of(t)});
  }
  return out;
}

// Same-name declarations get their "#n" names here, outer ones first, so
// that a nested type of a renamed one is renamed with it and then no longer
// shares its name.
void name_same_name_declarations(ParseResult& p, SwiftNames& names) {
  std::vector<Declaration> decls = swift_declarations(p, names);
  absl::flat_hash_set<std::string> taken;
  size_t deepest = 0;
  for (const Declaration& d : decls) {
    taken.insert(*d.name);
    deepest = std::max<size_t>(deepest, std::count(d.name->begin(), d.name->end(), '.'));
  }
  for (size_t depth = 0; depth <= deepest; ++depth) {
    absl::flat_hash_map<std::string, uint32_t> seen;
    // Twins in one file (the branches of an `#if`) cannot tell their
    // relations apart, which carry no lines: those stay on the first twin.
    absl::flat_hash_set<std::pair<std::string_view, std::string>> in_file;
    for (const Declaration& d : decls) {
      if (static_cast<size_t>(std::count(d.name->begin(), d.name->end(), '.')) != depth) continue;
      const bool first_in_file = in_file.insert({d.span.file, *d.name}).second;
      uint32_t n = ++seen[*d.name];
      if (n == 1) continue;
      std::string renamed = *d.name + "#" + std::to_string(n);
      while (taken.contains(renamed)) renamed = *d.name + "#" + std::to_string(++n);
      taken.insert(renamed);
      const std::string old = *d.name;
      names.rename(d.span, old, renamed, first_in_file);
    }
  }
}

struct Extension {
  const FileInfo* file;
  std::string written;  // the extended type as written (`Outer.Inner`)
  std::string scope;    // what the parser put its members under
  Span span;
};

}  // namespace

void resolve_swift_names(ParseResult& p) {
  SwiftNames names(p);
  if (names.empty()) return;
  name_same_name_declarations(p, names);

  SwiftScopes scopes;
  for (const Declaration& d : swift_declarations(p, names)) scopes.declare(d.span.file, *d.name);
  std::vector<Extension> pending;
  for (const TypeInfo& t : p.types) {
    const FileInfo* file = names.file(t.file_path);
    if (file && t.kind == "extension") pending.push_back({file, t.name, t.qualified_name, span_of(t)});
  }

  // An extension may extend a type declared inside another extension, which
  // has its name only once that one is moved: resolve in rounds.
  for (bool progress = true; progress && !pending.empty();) {
    progress = false;
    std::vector<Extension> left;
    for (Extension& e : pending) {
      std::optional<std::string> to = scopes.lookup(e.written, {}, *e.file);
      if (!to) {
        left.push_back(std::move(e));
        continue;
      }
      for (const auto& [from, renamed] : names.rename(e.span, e.scope, *to)) scopes.rename(e.span.file, from, renamed);
      progress = true;
    }
    pending = std::move(left);
  }
  for (const Extension& e : pending) names.rename(e.span, e.scope, outside_name(e.written, *e.file));

  // Inheritance clauses.
  absl::flat_hash_set<std::string> protocols;
  for (const TraitInfo& t : p.traits) {
    if (names.file(t.file_path)) protocols.insert(t.qualified_name);
  }
  absl::flat_hash_set<std::string> outside_protocols;
  std::vector<size_t> outside_superclasses;
  for (size_t i = 0; i < p.impls.size(); ++i) {
    ImplInfo& impl = p.impls[i];
    if (!impl.target || impl.kind == "inherent") continue;
    const FileInfo* file = names.file(impl.file_path);
    if (!file) continue;
    // Names in a type's clause are looked up from the scope around it.
    const size_t dot = impl.local_name.rfind('.');
    const std::string_view around =
        dot == std::string::npos ? std::string_view() : std::string_view(impl.local_name).substr(0, dot);
    if (std::optional<std::string> q = scopes.lookup(*impl.target, around, *file)) {
      impl.target = std::move(*q);
      continue;
    }
    impl.target = outside_name(*impl.target, *file);
    if (impl.kind == "implements" || protocols.contains(impl.local_name)) {
      outside_protocols.insert(*impl.target);
    } else {
      outside_superclasses.push_back(i);
    }
  }
  for (size_t i : outside_superclasses) {
    if (outside_protocols.contains(*p.impls[i].target)) p.impls[i].kind = "implements";
  }

  std::erase_if(p.types, [&](const TypeInfo& t) { return t.kind == "extension" && names.file(t.file_path); });
}

}  // namespace ombrix::code_tree
