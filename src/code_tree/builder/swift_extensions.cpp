#include "code_tree/builder/swift_extensions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"

namespace ombrix::code_tree {

namespace {

struct Extension {
  size_t type_index;
  const FileInfo* file;
  std::string written;  // the extended type as written (`Outer.Inner`)
  std::string scope;    // what the parser put its members under
  uint32_t first_line;
  uint32_t last_line;
};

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

class SwiftScopes {
 public:
  explicit SwiftScopes(absl::flat_hash_set<std::string> declared) : declared_(std::move(declared)) {}

  void rename(const std::string& from, std::string to) {
    declared_.erase(from);
    declared_.insert(std::move(to));
  }

  // The declaration `written` names from inside `scope` (a qualified name
  // whose enclosing scopes are searched innermost first) in `file`: then in
  // the file's module, in each imported module, and as a module-qualified
  // name.
  std::optional<std::string> lookup(std::string_view written, std::string_view scope, const FileInfo& file) const {
    auto found = [&](std::string_view prefix) -> std::optional<std::string> {
      std::string q = prefix.empty() ? std::string(written) : std::string(prefix) + "." + std::string(written);
      if (declared_.contains(q)) return q;
      return std::nullopt;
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
  absl::flat_hash_set<std::string> declared_;
};

// An outside type as its own name: a leading module the file imports, or the
// standard library's `Swift`, is not part of it (`Foundation.URL` is URL).
std::string outside_name(const std::string& written, const FileInfo& file) {
  const std::string_view head = first_segment(written);
  if (head.size() < written.size() && (head == "Swift" || imports_module(file, head))) {
    return written.substr(head.size() + 1);
  }
  return written;
}

// The records of one file, by index.
struct FileRecords {
  std::vector<size_t> functions, types, enums, traits, impls;
};

// Moves the records an extension holds (by their lines; impl records, which
// carry none, by their methods' lines or by the type they relate) from the
// parser's scope onto `to`. Returns the (old, new) names of the types nested
// in it.
std::vector<std::pair<std::string, std::string>> move_extension(ParseResult& p, const FileRecords& recs,
                                                                const Extension& e, const std::string& to) {
  std::vector<std::pair<std::string, std::string>> renamed_types;
  auto inside = [&](uint32_t line) { return line >= e.first_line && line <= e.last_line; };
  for (size_t i : recs.functions) {
    FunctionInfo& f = p.functions[i];
    if (inside(f.line_number)) rename_under(f.qualified_name, e.scope, to);
  }
  auto move_types = [&](auto& list, const std::vector<size_t>& indices) {
    for (size_t i : indices) {
      auto& t = list[i];
      if (!inside(t.line_number)) continue;
      std::string old = t.qualified_name;
      if (rename_under(t.qualified_name, e.scope, to)) renamed_types.emplace_back(std::move(old), t.qualified_name);
    }
  };
  move_types(p.types, recs.types);
  move_types(p.enums, recs.enums);
  move_types(p.traits, recs.traits);
  for (size_t i : recs.impls) {
    ImplInfo& impl = p.impls[i];
    if (impl.kind == "inherent") {
      if (impl.methods.empty() || !inside(impl.methods.front().line_number)) continue;
      rename_under(impl.type_name, e.scope, to);
      for (FunctionInfo& m : impl.methods) rename_under(m.qualified_name, e.scope, to);
    } else if (rename_under(impl.local_name, e.scope, to)) {
      rename_under(impl.type_name, e.scope, to);
    }
  }
  return renamed_types;
}

}  // namespace

void attach_swift_extensions(ParseResult& p) {
  absl::flat_hash_map<std::string_view, const FileInfo*> swift_files;
  for (const FileInfo& f : p.files) {
    if (f.language == "swift") swift_files.emplace(f.path, &f);
  }
  if (swift_files.empty()) return;
  absl::flat_hash_map<std::string_view, FileRecords> records;
  auto index = [&](const auto& list, std::vector<size_t> FileRecords::*member) {
    for (size_t i = 0; i < list.size(); ++i) {
      if (swift_files.contains(list[i].file_path)) (records[list[i].file_path].*member).push_back(i);
    }
  };
  index(p.functions, &FileRecords::functions);
  index(p.types, &FileRecords::types);
  index(p.enums, &FileRecords::enums);
  index(p.traits, &FileRecords::traits);
  index(p.impls, &FileRecords::impls);

  absl::flat_hash_set<std::string> declared;
  std::vector<Extension> pending;
  for (size_t i = 0; i < p.types.size(); ++i) {
    const TypeInfo& t = p.types[i];
    auto file = swift_files.find(t.file_path);
    if (file == swift_files.end()) continue;
    if (t.kind != "extension") {
      declared.insert(t.qualified_name);
      continue;
    }
    pending.push_back({i, file->second, t.name, t.qualified_name, t.line_number, t.end_line.value_or(t.line_number)});
  }
  for (const EnumInfo& e : p.enums) {
    if (swift_files.contains(e.file_path)) declared.insert(e.qualified_name);
  }
  for (const TraitInfo& t : p.traits) {
    if (swift_files.contains(t.file_path)) declared.insert(t.qualified_name);
  }
  SwiftScopes scopes(std::move(declared));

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
      for (auto& [from, renamed] : move_extension(p, records[e.file->path], e, *to)) scopes.rename(from, renamed);
      progress = true;
    }
    pending = std::move(left);
  }
  for (const Extension& e : pending) move_extension(p, records[e.file->path], e, outside_name(e.written, *e.file));

  // Inheritance clauses: a name of a declaration becomes its qualified name.
  for (ImplInfo& impl : p.impls) {
    if (!impl.target || impl.kind == "inherent") continue;
    auto file = swift_files.find(impl.file_path);
    if (file == swift_files.end()) continue;
    // Names in a type's clause are looked up from the scope around it.
    const size_t dot = impl.local_name.rfind('.');
    std::string_view around = dot == std::string::npos ? std::string_view() : std::string_view(impl.local_name).substr(0, dot);
    if (std::optional<std::string> q = scopes.lookup(*impl.target, around, *file->second)) {
      impl.target = std::move(*q);
    } else {
      impl.target = outside_name(*impl.target, *file->second);
    }
  }

  std::vector<bool> is_extension(p.types.size(), false);
  for (const auto& [path, recs] : records) {
    for (size_t i : recs.types) is_extension[i] = p.types[i].kind == "extension";
  }
  size_t kept = 0;
  for (size_t i = 0; i < p.types.size(); ++i) {
    if (is_extension[i]) continue;
    if (kept != i) p.types[kept] = std::move(p.types[i]);
    ++kept;
  }
  p.types.resize(kept);
}

}  // namespace ombrix::code_tree
