/*
 * Turns parsed records into tables and loads them into one graph, each kind of node before the
 * edges that touch it. The helper functions build tables or choose labels, while Loader holds the
 * growing graph and passes any failure back to load_code_graph, which runs the phases. Two results
 * cross phase borders: the module entries made at the start bound which modules an import may
 * reach, and the type edges computed after the entity nodes feed the placeholders, the call
 * hierarchy and the inheritance edges. LabelFlags reads the graph itself, so it has to be built
 * after the entity nodes and placeholders are in.
 */
#include "code_tree/builder/loader.h"

#include <cstdlib>
#include <map>

#include "absl/container/flat_hash_set.h"
#include "code_tree/builder/call_edges.h"
#include "code_tree/builder/column_tables.h"
#include "code_tree/builder/module_edges.h"
#include "code_tree/builder/node_tables.h"
#include "code_tree/builder/parse_stage.h"
#include "code_tree/builder/name_edges.h"
#include "code_tree/builder/routes/routes.h"
#include "code_tree/builder/type_edges.h"
#include "code_tree/builder/type_usage.h"
#include "code_tree/parsers/registry.h"
#include "graph/dir_graph.h"
#include "graph/mutation/maintain.h"

namespace ombrix::code_tree {

namespace {

// The state the phases share: the graph being filled and the start time of the running phase.
// phase_start has to be set before the first end_phase, or the first reading would count from
// zero.
struct Loader {
  DirGraph graph;
  bool verbose = false;
  int64_t phase_start = 0;

  // Reports the time since phase_start, then takes a new start. The clock is read again after the
  // report, so the time spent printing is not charged to the next phase.
  void end_phase(const char* label) {
    phase_timer(verbose, phase_start, label);
    phase_start = monotonic_ns();
  }

  // Takes the table as a result rather than a plain DataFrame, so a caller can pass a builder's
  // return straight in and a failed build leaves by the same path as a failed load. `id` and
  // `title` are column names and must match those the table was built with.
  TextResult<void> nodes(TextResult<DataFrame> table, const char* label, const char* id, const char* title,
                         std::optional<std::string_view> conflict = std::nullopt) {
    OB_ASSIGN_OR_RETURN(DataFrame df, std::move(table));
    auto r = add_nodes_from_rows(graph, df, label, id, title, conflict);
    if (!r) return unexpected(std::move(r).error());
    return {};
  }

  // Loads one edge type between one source label and one target label. Rows whose ends carry
  // different labels therefore have to be split into groups by the caller, as the IMPLEMENTS and
  // HAS_METHOD steps do.
  TextResult<void> edges(TextResult<DataFrame> table, const char* type, const char* src, const char* src_id,
                         const char* dst, const char* dst_id) {
    OB_ASSIGN_OR_RETURN(DataFrame df, std::move(table));
    // A table without rows counts as success and never reaches the graph, which is why several
    // callers pass their rows without checking them first.
    if (df.row_count() == 0) return {};
    auto r = add_connections_from_rows(graph, df, type, src, src_id, dst, dst_id, std::nullopt, std::nullopt,
                                       std::nullopt);
    if (!r) return unexpected(std::move(r).error());
    return {};
  }
};

// An empty list gives no value rather than an empty text, so the cell stays null. With ", " the
// parts "a" and "b" give "a, b".
std::optional<std::string> joined_or_none(const std::vector<std::string>& parts, const char* sep) {
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// A missing key or a value that is not an array gives a null cell. An array without any string in
// it still gives an empty text, not null.
std::optional<std::string> crate_type_cell(const ProjectManifest& m) {
  auto it = m.extra.find("crate_type");
  if (it == m.extra.end() || !it->second.is_array()) return std::nullopt;
  std::string out;
  bool first = true;
  for (const nlohmann::json& v : it->second) {
    if (!v.is_string()) continue;
    // The comma depends on a flag and not on the element's position, because skipped elements must
    // leave no comma behind: [1, "cdylib", "rlib"] gives "cdylib,rlib".
    if (!first) out += ',';
    out += v.get<std::string>();
    first = false;
  }
  return out;
}

// A table of exactly one row: every column gets a list with a single cell, and absent optional
// fields stay null. The name is also the node's id, so edges from the project must use
// manifest->name unchanged.
TextResult<DataFrame> project_table(const ProjectManifest& m) {
  std::vector<NodeColumn> c;
  c.push_back(text_column("name", {m.name}));
  c.push_back(text_column("version", {m.version}));
  c.push_back(text_column("description", {m.description}));
  c.push_back(text_column("languages", {joined_or_none(m.languages, ", ")}));
  c.push_back(text_column("authors", {joined_or_none(m.authors, ", ")}));
  c.push_back(text_column("license", {m.license}));
  c.push_back(text_column("repository", {m.repository_url}));
  c.push_back(text_column("build_system", {m.build_system}));
  c.push_back(text_column("crate_type", {crate_type_cell(m)}));
  c.push_back(text_column("manifest", {m.manifest_path}));
  return build_column_tables(std::move(c));
}

// Builds parallel columns: each turn of the loop pushes one cell to all six, so that row i
// describes the same dependency in every column. A new column needs a push on every path through
// the loop.
TextResult<DataFrame> dependency_table(const std::vector<Dependency>& deps) {
  ColumnData::StringCells id, name, versions, group;
  ColumnData::BooleanCells dev, opt;
  for (const Dependency& d : deps) {
    id.emplace_back(dependency_id(d));
    name.emplace_back(d.name);
    versions.push_back(d.version_spec);
    // A false flag is stored as null, not as false, so a reader of the graph has to test for true
    // or for a missing value. The same holds for is_optional.
    dev.push_back(d.is_dev ? std::optional<bool>(true) : std::nullopt);
    opt.push_back(d.is_optional ? std::optional<bool>(true) : std::nullopt);
    group.push_back(d.group);
  }
  std::vector<NodeColumn> c;
  c.push_back(text_column("dep_id", std::move(id)));
  c.push_back(text_column("name", std::move(name)));
  c.push_back(text_column("version_spec", std::move(versions)));
  c.push_back(bool_column("is_dev", std::move(dev)));
  c.push_back(bool_column("is_optional", std::move(opt)));
  c.push_back(text_column("group", std::move(group)));
  return build_column_tables(std::move(c));
}

// The separator the Module nodes are derived with; none for a page or a
// style sheet, whose module is its path inside the project ("docs/help.html"):
// it has no parent modules, so no `docs` or `help` module appears that an
// import of another language could land on.
std::string_view module_node_separator(std::string_view language) {
  if (language == "html" || language == "css") return {};
  // These separators are not the ones module_separator gives for every language: that function
  // answers "/" for "c" and for unlisted languages, where this one answers "::" and ".".
  if (language == "c" || language == "cpp" || language == "rust") return "::";
  if (language == "php") return "\\";
  if (language == "go" || language == "typescript" || language == "javascript") return "/";
  return ".";
}

bool all_digits(std::string_view s) {
  // An empty segment is not a number, so derive_modules does not skip it as one.
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Every prefix of every file's module path (an all-digit segment gives no
// entry of its own), the first file to produce one deciding its fields.
std::vector<ModuleEntry> derive_modules(const std::vector<FileInfo>& files) {
  // An ordered map, so the entries come out sorted by module path whatever the order of the files.
  // File order still matters for the fields, since an existing key is never overwritten.
  std::map<std::string, ModuleEntry> entries;
  for (const FileInfo& f : files) {
    if (f.module.empty()) continue;
    std::string_view sep = module_node_separator(f.language);
    std::string_view m = f.module;
    size_t start = 0;
    // Each turn extends the prefix by one segment. For the TypeScript module "core/v4/util" the
    // keys are "core", "core/v4" and "core/v4/util", with the names "core", "v4" and "util".
    for (;;) {
      // An empty separator must not reach find, which would match it at once and leave `start` in
      // place for ever. Treating it as not found makes the whole path one entry and ends the loop
      // after a single turn.
      size_t at = sep.empty() ? std::string_view::npos : m.find(sep, start);
      std::string_view segment = m.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
      const bool last = at == std::string_view::npos;
      // Only the entry of the numeric segment itself is dropped; longer prefixes keep it in their
      // key. "docs/2024/intro" with "/" gives "docs" and "docs/2024/intro", but no "docs/2024".
      if (!all_digits(segment)) {
        std::string key(m.substr(0, last ? m.size() : at));
        if (!entries.contains(key)) {
          // The test mark applies to the file's full module path alone. A parent created on the
          // way to a test file is not marked, as it may hold ordinary modules too.
          entries.emplace(key, ModuleEntry{key, std::string(segment), f.language, last && f.is_test});
        }
      }
      if (last) break;
      start = at + sep.size();
    }
  }
  std::vector<ModuleEntry> out;
  out.reserve(entries.size());
  for (auto& [k, e] : entries) out.push_back(std::move(e));
  return out;
}


// The five labels whose presence decides placeholder and default labels.
struct LabelFlags {
  bool class_ = false, struct_ = false, trait = false, protocol = false, interface = false;

  // Takes a snapshot: labels added to the graph afterwards do not show up here. The answers below
  // are right only if the entity nodes and the placeholders are already loaded.
  explicit LabelFlags(const DirGraph& g)
      : class_(g.has_node_type("Class")),
        struct_(g.has_node_type("Struct")),
        trait(g.has_node_type("Trait")),
        protocol(g.has_node_type("Protocol")),
        interface(g.has_node_type("Interface")) {}

  bool has(std::string_view label) const {
    if (label == "Class") return class_;
    if (label == "Struct") return struct_;
    if (label == "Trait") return trait;
    if (label == "Protocol") return protocol;
    if (label == "Interface") return interface;
    return false;
  }
  // Class, else Struct, else none: the label of base-type placeholders.
  const char* class_like() const { return class_ ? "Class" : struct_ ? "Struct" : nullptr; }
  // Trait comes first because the interface placeholders are loaded under Trait when that label
  // exists. Null means the graph has none of the three labels.
  const char* interface_like() const {
    return trait ? "Trait" : protocol ? "Protocol" : interface ? "Interface" : nullptr;
  }
  // Struct is the default only in a graph that has structs and no classes. With neither, the
  // answer is "Class", a label without nodes, and the caller then drops the group.
  const char* implements_source_default() const { return struct_ && !class_ ? "Struct" : "Class"; }
  // Prefers Protocol to Trait, the reverse of interface_like, and never returns null. This default
  // serves names found neither in the records nor among the labelled placeholders.
  const char* implements_target_default() const {
    return protocol ? "Protocol" : trait ? "Trait" : interface ? "Interface" : "Protocol";
  }
  // The order works out as Class, Struct, Trait, Interface, Protocol, and "Class" again when none
  // exists. A graph with both Interface and Protocol but none of the first three gives
  // "Interface".
  const char* owner_default() const {
    if (!class_ && !struct_ && !trait && !protocol && !interface) return "Class";
    if (trait || class_ || struct_) return class_ ? "Class" : struct_ ? "Struct" : "Trait";
    return interface ? "Interface" : "Protocol";
  }
};

using LabelByName = absl::flat_hash_map<std::string_view, const char*>;

const char* label_or(const LabelByName& m, std::string_view name, const char* fallback) {
  auto it = m.find(name);
  return it == m.end() ? fallback : it->second;
}

// Maps names to node labels for both ends of an IMPLEMENTS pair. Each record is entered under its
// qualified and its simple name, so either form finds it. The keys are views into the parse result
// and the type edges, which must both outlive the map.
LabelByName implements_labels(const ParseResult& p, const TypeEdges& edges, const LabelFlags& flags) {
  LabelByName m;
  // Assignment overwrites, so for a shared name the last writer wins: types, then enums, then
  // traits, then interface placeholders, then class placeholders. Reordering the loops changes the
  // labels of such names.
  auto both = [&](std::string_view a, std::string_view b, const char* label) {
    m[a] = label;
    m[b] = label;
  };
  for (const TypeInfo& t : p.types) both(t.qualified_name, t.name, type_label(t.kind));
  for (const EnumInfo& e : p.enums) both(e.qualified_name, e.name, "Enum");
  for (const TraitInfo& t : p.traits) both(t.qualified_name, t.name, trait_label(t.kind));
  if (const char* label = flags.interface_like()) {
    for (const StubRow& s : edges.interface_stubs) both(s.qualified_name, s.name, label);
  }
  if (const char* label = flags.class_like()) {
    for (const StubRow& s : edges.class_stubs) both(s.qualified_name, s.name, label);
  }
  return m;
}

// Labels for the owners of methods, keyed by qualified name alone. Later loops win here too: a
// name declared as both a trait and an enum ends up as "Enum".
LabelByName owner_labels(const ParseResult& p) {
  LabelByName m;
  // A named type that is neither struct nor interface (Go's `type Dir int`)
  // is recorded as a type constant; its methods belong to that node rather
  // than to a placeholder made under the owner default. Declared types come
  // after, so they win a shared name.
  for (const ConstantInfo& c : p.constants) {
    if (c.kind == "type_alias") m[c.qualified_name] = "Constant";
  }
  for (const TypeInfo& t : p.types) m[t.qualified_name] = type_label(t.kind);
  for (const TraitInfo& t : p.traits) m[t.qualified_name] = trait_label(t.kind);
  for (const EnumInfo& e : p.enums) m[e.qualified_name] = "Enum";
  return m;
}

// Gives one row per distinct procedure name, although a record exists for each function that names
// it. The records (b, f1), (a, f2), (b, f3) give the rows a and b; the function half is left to
// the IMPLEMENTED_BY edges.
TextResult<DataFrame> procedure_table(const std::vector<std::pair<std::string_view, std::string_view>>& records) {
  std::vector<std::string_view> names;
  names.reserve(records.size());
  for (const auto& r : records) names.push_back(r.first);
  // std::unique removes only neighbouring duplicates, so the sort has to come first. It also fixes
  // the row order.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  ColumnData::StringCells name, qualified;
  for (std::string_view n : names) {
    name.emplace_back(std::string(n));
    qualified.emplace_back(std::string(n));
  }
  std::vector<NodeColumn> c;
  c.push_back(text_column("name", std::move(name)));
  c.push_back(text_column("qualified_name", std::move(qualified)));
  return build_column_tables(std::move(c));
}

}  // namespace

BuiltinsByLanguage builtin_names_by_language() {
  BuiltinsByLanguage out;
  for (std::string_view language : language_names()) {
    // A language whose parser cannot be made is left out of the map. The parser is gone after each
    // turn while the views of its names stay, which works only as long as those names have static
    // storage.
    if (auto parser = make_language_parser(language)) {
      BuiltinNames& names = out[language];
      for (std::string_view n : parser->builtin_names()) names.insert(n);
    }
  }
  return out;
}

BuiltinNames builtin_name_set() {
  BuiltinNames names;
  for (std::string_view language : language_names()) {
    if (auto parser = make_language_parser(language)) {
      for (std::string_view n : parser->builtin_names()) names.insert(n);
    }
  }
  return names;
}

// Both the Dependency nodes and the DEPENDS_ON edges take their ids from here, so the two always
// agree. The group keeps apart a package listed in two groups: "x" in "dev" and "x" in "docs"
// become "x::dev" and "x::docs".
std::string dependency_id(const Dependency& d) { return d.group ? d.name + "::" + *d.group : d.name; }

// A null manifest is allowed: the Project and Dependency nodes, DEPENDS_ON and HAS_SOURCE are then
// left out. `p` must stay unchanged during the call, because several tables keep pointers and
// views into it.
TextResult<DirGraph> load_code_graph(const ParseResult& p, const ProjectManifest* manifest,
                                     std::string_view go_module_path, const CrateReachMap* crate_reach) {
  Loader l;
  l.verbose = std::getenv("OMBRIX_CODE_TREE_VERBOSE") != nullptr;
  ++l.graph.version;
  l.phase_start = monotonic_ns();

  // 1: project, dependencies, the module list and the fields index.
  if (manifest) {
    OB_TRY(l.nodes(project_table(*manifest), "Project", "name", "name"));
    if (!manifest->dependencies.empty()) {
      OB_TRY(l.nodes(dependency_table(manifest->dependencies), "Dependency", "dep_id", "name"));
    }
  }
  std::vector<ModuleEntry> modules = derive_modules(p.files);
  absl::flat_hash_set<std::string> module_names;
  // Holds the names that will have a Module node, parents included, so that import edges in phase
  // 5 aim only at modules present in the graph.
  for (const ModuleEntry& m : modules) module_names.insert(m.qualified_name);
  FieldsByOwner fields_by_owner;
  // Stores pointers into p.fields in parse order, so each owner's fields reach its type row in
  // that order without being copied.
  for (const FieldInfo& f : p.fields) fields_by_owner[f.owner].push_back(&f);
  l.end_phase("setup+project/deps");

  // 2: file, module and entity nodes.
  ModuleOfFile module_of_file;
  for (const FileInfo& f : p.files) module_of_file[f.path] = f.module;
  if (!p.files.empty()) OB_TRY(l.nodes(write_file_rows(p.files), "File", "path", "filename"));
  if (!modules.empty()) OB_TRY(l.nodes(write_module_rows(modules), "Module", "qualified_name", "name"));
  if (!p.functions.empty()) {
    FileIsTest file_is_test;
    for (const FileInfo& f : p.files) file_is_test[f.path] = f.is_test;
    OB_TRY(l.nodes(write_function_rows(p.functions, file_is_test, module_of_file), "Function", "qualified_name",
                   "name"));
  }
  {
    std::vector<const TypeInfo*> groups[3];  // Struct, Mixin, Class
    // Any kind other than "struct" and "mixin" lands in the Class group. The indexes must match
    // the order of `labels` below.
    for (const TypeInfo& t : p.types) groups[t.kind == "struct" ? 0 : t.kind == "mixin" ? 1 : 2].push_back(&t);
    const char* labels[3] = {"Struct", "Mixin", "Class"};
    for (int i = 0; i < 3; ++i) {
      if (groups[i].empty()) continue;
      OB_TRY(l.nodes(write_type_rows(groups[i], fields_by_owner, module_of_file), labels[i], "qualified_name",
                     "name"));
    }
  }
  if (!p.enums.empty()) {
    OB_TRY(l.nodes(write_enum_rows(p.enums, module_of_file), "Enum", "qualified_name", "name"));
  }
  {
    std::vector<const TraitInfo*> groups[3];  // Trait, Protocol, Interface
    // As with the types, the last group takes the rest: a kind that is neither "trait" nor
    // "protocol" becomes an Interface.
    for (const TraitInfo& t : p.traits) groups[t.kind == "trait" ? 0 : t.kind == "protocol" ? 1 : 2].push_back(&t);
    const char* labels[3] = {"Trait", "Protocol", "Interface"};
    for (int i = 0; i < 3; ++i) {
      if (groups[i].empty()) continue;
      OB_TRY(l.nodes(write_trait_rows(groups[i], module_of_file), labels[i], "qualified_name", "name"));
    }
  }
  if (!p.constants.empty()) {
    OB_TRY(l.nodes(write_constant_rows(p.constants, module_of_file), "Constant", "qualified_name", "name"));
  }
  if (!p.elements.empty()) OB_TRY(l.nodes(write_element_rows(p.elements), "Element", "qualified_name", "name"));
  if (!p.selectors.empty()) OB_TRY(l.nodes(write_selector_rows(p.selectors), "Selector", "qualified_name", "name"));
  l.end_phase("nodes");

  // 3: type relations and the placeholders of outside types.
  QualifiedNameByName qualified_name_by_name = qualified_names_by_simple_name(p);
  // Computed once and kept to the end: the placeholders go in now, while the extends, implements
  // and method pairs wait for phases 6 and 7, when every node they may name has been loaded.
  TypeEdges type_edges = build_type_edges(p.impls, p.files, p.types, p.traits, p.enums, qualified_name_by_name,
                                          p.constants);
  if (!type_edges.interface_stubs.empty() && l.graph.has_node_type("Trait")) {
    OB_TRY(l.nodes(write_stub_rows(type_edges.interface_stubs), "Trait", "qualified_name", "name", "skip"));
  }
  if (!type_edges.class_stubs.empty()) {
    // The same choice as LabelFlags::class_like, which phase 7 uses to find these placeholders
    // again; the two must change together. With neither label in the graph no class placeholder is
    // loaded.
    const char* label = l.graph.has_node_type("Class") ? "Class" : l.graph.has_node_type("Struct") ? "Struct" : nullptr;
    if (label) OB_TRY(l.nodes(write_stub_rows(type_edges.class_stubs), label, "qualified_name", "name", "skip"));
  }
  l.end_phase("type_edges build+external stubs");

  // 4: routes and their handlers.
  RouteSet routes = extract_routes(p.functions, p.constants);
  if (!routes.routes.empty()) OB_TRY(l.nodes(write_route_rows(routes.routes), "Route", "id", "name"));
  if (!routes.handlers.empty()) {
    OB_TRY(l.edges(handles_table(routes.handlers), "HANDLES", "Route", "route_id", "Function", "function_qname"));
  }
  l.end_phase("routes");

  // 5: structural edges.
  OB_TRY(l.edges(submodule_table(build_submodule_rows(p.files)), "HAS_SUBMODULE", "Module", "parent", "Module",
                 "child"));
  OB_TRY(l.edges(has_file_table(build_module_file_rows(p.files)), "HAS_FILE", "Module", "module", "File",
                 "file_path"));
  {
    OB_ASSIGN_OR_RETURN(auto groups, group_defines(collect_defines(p)));
    // The key holds the source label and the target label, since one load can serve just one such
    // pair.
    for (auto& [key, df] : groups) {
      OB_TRY(l.edges(std::move(df), "DEFINES", key.first.c_str(), "source", key.second.c_str(), "target"));
    }
  }
  if (!p.elements.empty()) {
    OB_TRY(l.edges(element_child_table(p.elements), "HAS_CHILD", "Element", "parent", "Element", "child"));
  }
  OB_TRY(l.edges(file_imports_module_table(build_module_import_rows(p.files, module_names, go_module_path)), "IMPORTS", "File",
                 "file_path", "Module", "module"));
  {
    absl::flat_hash_map<std::string, std::string> file_of_module;
    // A Go package is a directory of files, none of which is the one an
    // import reaches: its files import the package's Module only.
    for (const FileInfo& f : p.files) {
      if (f.module.empty() || f.language == "go") continue;
      // A Python module's stub is not the file an import runs.
      auto [it, added] = file_of_module.try_emplace(f.module, f.path);
      // When files share a module the last one wins, except that a ".pyi" never displaces a ".py".
      // For "a.py" and "a.pyi" both orders end with "a.py": the stub is refused if it comes second
      // and replaced if it comes first.
      if (!added && !(f.path.ends_with(".pyi") && it->second.ends_with(".py"))) it->second = f.path;
    }
    // These edges share the type IMPORTS with the File to Module edges above, so a query has to
    // tell the two apart by the label of the target.
    OB_TRY(l.edges(file_imports_file_table(build_file_import_rows(p.files, file_of_module)), "IMPORTS", "File",
                   "source", "File", "target"));
  }
  if (manifest && !manifest->dependencies.empty()) {
    std::vector<PairRow> rows;
    for (const Dependency& d : manifest->dependencies) rows.push_back({manifest->name, dependency_id(d)});
    OB_TRY(l.edges(pair_table(rows, "project", "dep_id"), "DEPENDS_ON", "Project", "project", "Dependency",
                   "dep_id"));
  }
  if (manifest && !p.files.empty()) {
    std::vector<PairRow> rows;
    rows.reserve(p.files.size());
    // Every file is tied directly to the project, whether or not it has a module.
    for (const FileInfo& f : p.files) rows.push_back({manifest->name, f.path});
    OB_TRY(l.edges(pair_table(rows, "project", "file"), "HAS_SOURCE", "Project", "project", "File", "file"));
  }
  l.end_phase("edges: submodule+contains+defines+imports+depends+hasrc");

  // 6: calls.
  {
    const BuiltinNames builtins = builtin_name_set();
    const BuiltinsByLanguage by_language = builtin_names_by_language();
    std::vector<CallRow> module_calls;
    // The types and their resolved bases: a call on a typed receiver
    // reaches its type's method or the nearest base's.
    TypeHierarchy hierarchy;
    for (const TypeInfo& t : p.types) hierarchy.types.push_back(t.qualified_name);
    for (const TraitInfo& t : p.traits) hierarchy.types.push_back(t.qualified_name);
    for (const EnumInfo& e : p.enums) hierarchy.types.push_back(e.qualified_name);
    // Each pair is a type and its base. Base classes go in ahead of implemented interfaces.
    for (const PairRow& r : type_edges.extends_pairs) hierarchy.bases.emplace_back(r.first, r.second);
    for (const PairRow& r : type_edges.implements_pairs) hierarchy.bases.emplace_back(r.first, r.second);
    for (const FieldInfo& f : p.fields) {
      // A field without a known value type is left out, as it could not tell which type a call
      // through it reaches.
      if (!f.value_type.empty()) hierarchy.attributes.emplace_back(f.owner, f.name, f.value_type);
    }
    // Returns the calls made inside functions and fills module_calls with those made by
    // module-level code. They are loaded separately because the caller's label differs.
    std::vector<CallRow> calls =
        build_call_edges(p.functions, p.files, builtins, &by_language, &module_calls, crate_reach, &hierarchy);
    if (!calls.empty()) OB_TRY(l.edges(call_edge_table(calls), "CALLS", "Function", "caller", "Function", "callee"));
    // Module-level code (a test file's `describe` callbacks, a package
    // variable's initialiser) calls from its module.
    if (!module_calls.empty()) {
      OB_TRY(l.edges(call_edge_table(module_calls), "CALLS", "Module", "caller", "Function", "callee"));
    }
  }
  l.end_phase("calls");

  // 7: IMPLEMENTS, EXTENDS, HAS_METHOD, with labels from the records and,
  // for names no record declares, defaults from the labels the graph has.
  {
    const LabelFlags flags(l.graph);
    if (!type_edges.implements_pairs.empty()) {
      const LabelByName labels = implements_labels(p, type_edges, flags);
      std::map<std::pair<std::string, std::string>, std::vector<PairRow>> groups;
      for (const PairRow& r : type_edges.implements_pairs) {
        // Picks the label of each end by name, or the default if no record has it. A declared
        // struct that implements a declared trait goes to the group {"Struct", "Trait"}, and each
        // group becomes one load.
        groups[{label_or(labels, r.first, flags.implements_source_default()),
                label_or(labels, r.second, flags.implements_target_default())}]
            .push_back(r);
      }
      for (auto& [key, rows] : groups) {
        // A default may name a label the graph does not have, such as "Protocol" where no
        // interface-like type exists. Those pairs are dropped instead of being passed to a load
        // that has no nodes to match.
        if (!l.graph.has_node_type(key.first) || !l.graph.has_node_type(key.second)) continue;
        OB_TRY(l.edges(implements_table(rows), "IMPLEMENTS", key.first.c_str(), "type_name", key.second.c_str(),
                       "interface_name"));
      }
    }
    // One label serves both ends, so EXTENDS links Class to Class, or Struct to Struct in a graph
    // without classes. With neither label the step is skipped.
    if (const char* label = flags.class_like(); label && !type_edges.extends_pairs.empty()) {
      OB_TRY(l.edges(extends_table(type_edges.extends_pairs), "EXTENDS", label, "child_name", label, "parent_name"));
    }
    if (!type_edges.has_method_pairs.empty()) {
      const LabelByName labels = owner_labels(p);
      std::map<std::string, std::vector<PairRow>> groups;
      for (const PairRow& r : type_edges.has_method_pairs) {
        groups[label_or(labels, r.first, flags.owner_default())].push_back(r);
      }
      for (auto& [label, rows] : groups) {
        // As for IMPLEMENTS, the owner default can be a label without nodes, and its methods then
        // get no HAS_METHOD edge.
        if (!l.graph.has_node_type(label)) continue;
        OB_TRY(l.edges(has_method_table(rows), "HAS_METHOD", label.c_str(), "owner", "Function", "method"));
      }
    }
  }
  l.end_phase("implements+extends+has_method");

  // 8-11: type usage, references, decorators.
  for (auto& [label, rows] : build_type_usage_rows(p.functions, p.types, p.enums, p.traits)) {
    if (rows.empty()) continue;
    OB_TRY(l.edges(uses_type_table(rows), "USES_TYPE", "Function", "function", label.c_str(), "type_name"));
  }
  l.end_phase("uses_type");
  if (auto rows = build_constant_reference_rows(p.functions, p.constants); !rows.empty()) {
    OB_TRY(l.edges(references_table(rows), "REFERENCES", "Function", "function", "Constant", "constant"));
  }
  l.end_phase("references");
  if (auto rows = build_function_reference_rows(p.functions); !rows.empty()) {
    OB_TRY(l.edges(references_fn_table(rows), "REFERENCES_FN", "Function", "caller", "Function", "callee"));
  }
  l.end_phase("references_fn");
  if (auto rows = build_decorator_rows(p.functions); !rows.empty()) {
    OB_TRY(l.edges(decorates_table(rows), "DECORATES", "Function", "decorator", "Function", "function"));
  }
  l.end_phase("decorates");

  // 12-13: the Python bindings of a Rust extension module.
  {
    std::vector<ExposeRow> to_struct, to_function;
    // The target label is part of the load, so the rows are split by it: "Struct" goes one way and
    // any other label is loaded as a Function.
    for (ExposeRow& r : build_exposure_rows(p.functions, p.types)) {
      (std::string_view(r.target_label) == "Struct" ? to_struct : to_function).push_back(std::move(r));
    }
    if (!to_struct.empty()) {
      OB_TRY(l.edges(exposes_table(to_struct), "EXPOSES", "Function", "module_fn", "Struct", "target_qname"));
    }
    if (!to_function.empty()) {
      OB_TRY(l.edges(exposes_table(to_function), "EXPOSES", "Function", "module_fn", "Function", "target_qname"));
    }
  }
  l.end_phase("ffi_exposes");
  if (auto rows = build_binding_rows(p.functions); !rows.empty()) {
    OB_TRY(l.edges(binds_table(rows), "BINDS", "Function", "py_function", "Function", "rust_function"));
  }
  l.end_phase("pyo3_binds");

  // 14: procedures named in docstrings and the functions implementing them.
  {
    std::vector<std::pair<std::string_view, std::string_view>> records;
    std::vector<PairRow> implemented_by;
    for (const FunctionInfo& f : p.functions) {
      for (const std::string& name : f.procedures) {
        // Holds views into p.functions, which is not modified here. A function that names two
        // procedures adds two records and two edges.
        records.push_back({name, f.qualified_name});
        implemented_by.push_back({name, f.qualified_name});
      }
    }
    if (!records.empty()) {
      // The Procedure nodes have to be in the graph before the edges that start from them are
      // loaded on the next step.
      OB_TRY(l.nodes(procedure_table(records), "Procedure", "qualified_name", "name"));
      OB_TRY(l.edges(pair_table(implemented_by, "procedure", "function"), "IMPLEMENTED_BY", "Procedure", "procedure",
                     "Function", "function"));
    }
  }
  l.end_phase("procedures");
  // The graph is a member of a local object, which a return statement does not move by itself;
  // without std::move it would be copied.
  return std::move(l.graph);
}

}  // namespace ombrix::code_tree
