/*
 * Writes the node tables of the code tree, one function per kind of record. Each writer builds a
 * list of named columns, mostly through `texts`, `ints` and `bools`, which run a small lambda over
 * the records, and hands the list to `build_column_tables`. Cells keep the order of the records,
 * so the same position in every column of a table belongs to the same record. Missing facts stay
 * cells without a value, whereas metadata flags fall back to false. Lists become joined text or
 * JSON arrays built by hand.
 */
#include "code_tree/builder/node_tables.h"

#include "common/text.h"

namespace ombrix::code_tree {

namespace {

using Texts = ColumnData::StringCells;
using Ints = ColumnData::Int64Cells;
using Bools = ColumnData::BooleanCells;

// The two overloads let the column helpers take both vectors of records and vectors of pointers to
// records. For a pointer the second is the more specialised and is chosen; it does not check for
// null, so the pointer lists must hold none.
template <class T>
const T& deref(const T& r) { return r; }
template <class T>
const T& deref(const T* r) { return *r; }

// One column: `cell` applied to every record, in order.
template <class Cells, class Records, class F>
Cells cells_of(const Records& records, F&& cell) {
  // One cell is pushed per record, also when the lambda has no value to give. Skipping a record
  // here would shift the later cells against the other columns.
  Cells out;
  out.reserve(records.size());
  for (const auto& r : records) out.push_back(cell(deref(r)));
  return out;
}

// These three wrappers fix the cell type, so a lambda may return either a plain value or an
// optional of it. The lambda runs before the wrapper returns, which makes it fine for it to
// capture locals by reference.
template <class Records, class F>
NodeColumn texts(const char* name, const Records& records, F&& cell) {
  return text_column(name, cells_of<Texts>(records, cell));
}
template <class Records, class F>
NodeColumn ints(const char* name, const Records& records, F&& cell) {
  return int_column(name, cells_of<Ints>(records, cell));
}
template <class Records, class F>
NodeColumn bools(const char* name, const Records& records, F&& cell) {
  return bool_column(name, cells_of<Bools>(records, cell));
}

// Every uint32_t fits into int64_t, and a missing number stays missing instead of turning into 0.
std::optional<int64_t> widen(std::optional<uint32_t> v) {
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// An empty list gives no value rather than an empty string. The parts "a" and "b" with the
// separator ", " give "a, b", with no separator at either end.
std::optional<std::string> joined(const std::vector<std::string>& parts, std::string_view sep) {
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A file that the map does not know gives a cell without a value, so the record still gets its
// row.
std::optional<std::string> module_of(const ModuleOfFile& m, const std::string& file) {
  auto it = m.find(file);
  return it == m.end() ? std::nullopt : std::optional<std::string>(it->second);
}

// The type is checked before `get`, so a number or boolean under the key counts as absent.
std::optional<std::string> metadata_text(const Metadata& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_string()) return std::nullopt;
  return it->second.get<std::string>();
}

// A missing string becomes the bare JSON null, which a reader can tell from the quoted string
// "null" and from "".
void append_json_opt(std::string& out, const std::optional<std::string>& s) {
  if (s) append_json_string(out, *s);
  else out += "null";
}

// True for a declaration of a Python stub file (.pyi), which states the types
// of a module that another file (or compiled code) implements; no value
// otherwise.
std::optional<bool> stub_flag(std::string_view file_path) {
  return file_path.ends_with(".pyi") ? std::optional<bool>(true) : std::nullopt;
}

// The columns the type, enum and trait tables start with: qualified_name,
// module, name, kind (records that have one), visibility, file_path,
// line_number, end_line and docstring.
template <class Records>
void located_columns(std::vector<NodeColumn>& c, const Records& records, const ModuleOfFile& module_of_file) {
  using R = std::decay_t<decltype(deref(*records.begin()))>;
  // `R` is the record type with any pointer removed. It is found through decltype, which evaluates
  // nothing, so an empty `records` is no problem.
  c.push_back(texts("qualified_name", records, [](const R& r) { return r.qualified_name; }));
  c.push_back(texts("module", records, [&](const R& r) { return module_of(module_of_file, r.file_path); }));
  c.push_back(texts("name", records, [](const R& r) { return r.name; }));
  // Decided at compile time: for a record type without a `kind` member the table has no such
  // column at all, rather than one without values.
  if constexpr (requires(const R& r) { r.kind; }) {
    c.push_back(texts("kind", records, [](const R& r) { return r.kind; }));
  }
  c.push_back(texts("visibility", records, [](const R& r) { return r.visibility; }));
  c.push_back(texts("file_path", records, [](const R& r) { return r.file_path; }));
  // The braces refuse a narrowing conversion, so changing the field to a type that int64_t cannot
  // fully hold fails to compile.
  c.push_back(ints("line_number", records, [](const R& r) { return int64_t{r.line_number}; }));
  c.push_back(ints("end_line", records, [](const R& r) { return widen(r.end_line); }));
  c.push_back(texts("docstring", records, [](const R& r) { return r.docstring; }));
  // This column also belongs to the shared start of the tables, so the columns a caller adds come
  // after it.
  c.push_back(bools("is_stub", records, [](const R& r) { return stub_flag(r.file_path); }));
}

}  // namespace

// Only an integer counts. A string of digits or a floating-point number gives no value, as does a
// missing key.
std::optional<int64_t> metadata_int(const Metadata& metadata, const char* key) {
  auto it = metadata.find(key);
  if (it == metadata.end() || !it->second.is_number_integer()) return std::nullopt;
  return it->second.get<int64_t>();
}

// True only for a boolean true under the key. A missing key, the string "true" or the number 1 all
// give false, so callers need not test for presence first.
bool metadata_flag(const Metadata& metadata, const char* key) {
  auto it = metadata.find(key);
  return it != metadata.end() && it->second.is_boolean() && it->second.get<bool>();
}

// A parameter x of type int without a default starts as
// {"name":"x","type_annotation":"int","default":null, followed by its kind. The keys are always
// written, so each object has the same shape. An empty list gives "[]".
std::string parameters_json(const std::vector<Parameter>& parameters) {
  std::string out = "[";
  for (size_t i = 0; i < parameters.size(); ++i) {
    const Parameter& p = parameters[i];
    // The comma goes before each item but the first, which leaves none trailing; the two functions
    // below do the same.
    if (i) out += ',';
    out += "{\"name\":";
    append_json_string(out, p.name);
    out += ",\"type_annotation\":";
    append_json_opt(out, p.type_annotation);
    out += ",\"default\":";
    append_json_opt(out, p.default_value);
    out += ",\"kind\":";
    append_json_string(out, parameter_kind_name(p.kind));
    out += '}';
  }
  out += ']';
  return out;
}

// The pointers are followed unchecked and must not be null. The type is written under "type" here,
// not under "type_annotation" as for parameters.
std::string fields_json(const std::vector<const FieldInfo*>& fields) {
  std::string out = "[";
  for (size_t i = 0; i < fields.size(); ++i) {
    const FieldInfo& f = *fields[i];
    if (i) out += ',';
    out += "{\"name\":";
    append_json_string(out, f.name);
    out += ",\"type\":";
    append_json_opt(out, f.type_annotation);
    out += ",\"visibility\":";
    append_json_string(out, f.visibility);
    out += ",\"default\":";
    append_json_opt(out, f.default_value);
    out += '}';
  }
  out += ']';
  return out;
}

std::string annotations_json(const std::vector<Annotation>& annotations) {
  std::string out = "[";
  for (size_t i = 0; i < annotations.size(); ++i) {
    const Annotation& a = annotations[i];
    if (i) out += ',';
    out += "{\"kind\":";
    append_json_string(out, a.kind);
    out += ",\"text\":";
    append_json_string(out, a.text);
    out += ",\"line\":";
    // The line is written as a bare JSON number, unlike the quoted strings before it.
    append_int(out, a.line);
    out += '}';
  }
  out += ']';
  return out;
}

TextResult<DataFrame> write_file_rows(const std::vector<FileInfo>& f) {
  std::vector<NodeColumn> c;
  c.push_back(texts("path", f, [](const FileInfo& r) { return r.path; }));
  c.push_back(texts("filename", f, [](const FileInfo& r) { return r.filename; }));
  c.push_back(ints("loc", f, [](const FileInfo& r) { return int64_t{r.loc}; }));
  c.push_back(texts("module", f, [](const FileInfo& r) { return r.module; }));
  c.push_back(texts("language", f, [](const FileInfo& r) { return r.language; }));
  c.push_back(bools("is_test", f, [](const FileInfo& r) { return r.is_test; }));
  c.push_back(texts("annotations", f, [](const FileInfo& r) {
    // A file without an annotation list gets no value, while a list that is present but empty is
    // written as "[]".
    return r.annotations ? std::optional<std::string>(annotations_json(*r.annotations)) : std::nullopt;
  }));
  c.push_back(texts("skip_reason", f, [](const FileInfo& r) { return r.skip_reason; }));
  // The columns are moved, not copied, so `c` must not be used after this call.
  return build_column_tables(std::move(c));
}

TextResult<DataFrame> write_module_rows(const std::vector<ModuleEntry>& m) {
  std::vector<NodeColumn> c;
  c.push_back(texts("qualified_name", m, [](const ModuleEntry& r) { return r.qualified_name; }));
  // A module counts as its own module: this column repeats the qualified name, so filtering by
  // "module" finds the module's row as well.
  c.push_back(texts("module", m, [](const ModuleEntry& r) { return r.qualified_name; }));
  c.push_back(texts("name", m, [](const ModuleEntry& r) { return r.name; }));
  c.push_back(texts("language", m, [](const ModuleEntry& r) { return r.language; }));
  c.push_back(bools("is_test", m, [](const ModuleEntry& r) { return r.is_test; }));
  return build_column_tables(std::move(c));
}

TextResult<DataFrame> write_function_rows(const std::vector<FunctionInfo>& f, const FileIsTest& file_is_test,
                                          const ModuleOfFile& module_of_file) {
  using F = FunctionInfo;
  // Makes a boolean column from a metadata key. The column name and the key are separate
  // arguments, though every call below passes the same text for both. A function without the key
  // gets false, not a missing value.
  auto flag = [&](const char* name, const char* key) {
    return bools(name, f, [key](const F& r) { return metadata_flag(r.metadata, key); });
  };
  std::vector<NodeColumn> c;
  c.push_back(texts("qualified_name", f, [](const F& r) { return r.qualified_name; }));
  c.push_back(texts("module", f, [&](const F& r) { return module_of(module_of_file, r.file_path); }));
  c.push_back(texts("name", f, [](const F& r) { return r.name; }));
  c.push_back(texts("visibility", f, [](const F& r) { return r.visibility; }));
  c.push_back(bools("is_async", f, [](const F& r) { return r.is_async; }));
  c.push_back(bools("is_method", f, [](const F& r) { return r.is_method; }));
  c.push_back(texts("signature", f, [](const F& r) { return r.signature; }));
  c.push_back(texts("file_path", f, [](const F& r) { return r.file_path; }));
  c.push_back(ints("line_number", f, [](const F& r) { return int64_t{r.line_number}; }));
  c.push_back(ints("end_line", f, [](const F& r) { return widen(r.end_line); }));
  c.push_back(texts("docstring", f, [](const F& r) { return r.docstring; }));
  c.push_back(texts("return_type", f, [](const F& r) { return r.return_type; }));
  c.push_back(texts("type_parameters", f, [](const F& r) { return r.type_parameters; }));
  // Joined by a comma without a space, unlike the bases and variants of the tables below. A
  // function without decorators gets no value.
  c.push_back(texts("decorators", f, [](const F& r) { return joined(r.decorators, ","); }));
  // A function is a test if its file is one or if its own metadata says so. A file missing from
  // the map counts as no test file, which leaves the decision to the metadata.
  c.push_back(bools("is_test", f, [&](const F& r) {
    auto it = file_is_test.find(r.file_path);
    return (it != file_is_test.end() && it->second) || metadata_flag(r.metadata, "is_test");
  }));
  c.push_back(flag("is_pymethod", "is_pymethod"));
  c.push_back(flag("is_pymodule", "is_pymodule"));
  c.push_back(flag("is_ffi", "is_ffi"));
  // Text from metadata has no default: a function without this key gets no value, where the flags
  // around it would say false.
  c.push_back(texts("ffi_kind", f, [](const F& r) { return metadata_text(r.metadata, "ffi_kind"); }));
  c.push_back(flag("is_static", "is_static"));
  c.push_back(flag("is_abstract", "is_abstract"));
  c.push_back(flag("is_property", "is_property"));
  c.push_back(flag("is_classmethod", "is_classmethod"));
  c.push_back(flag("is_constructor", "is_constructor"));
  c.push_back(flag("is_factory", "is_factory"));
  c.push_back(flag("flutter_build", "flutter_build"));
  c.push_back(texts("accessor", f, [](const F& r) { return metadata_text(r.metadata, "accessor"); }));
  // These counts are optional, so a function that was not measured stays distinct from one with a
  // count of 0.
  c.push_back(ints("branch_count", f, [](const F& r) { return widen(r.branch_count); }));
  c.push_back(ints("param_count", f, [](const F& r) { return widen(r.param_count); }));
  c.push_back(ints("max_nesting", f, [](const F& r) { return widen(r.max_nesting); }));
  c.push_back(bools("is_recursive", f, [](const F& r) { return r.is_recursive; }));
  c.push_back(ints("same_name_index", f, [](const F& r) { return metadata_int(r.metadata, "same_name_index"); }));
  c.push_back(bools("is_stub", f, [](const F& r) { return stub_flag(r.file_path); }));
  // A C++ declaration whose definition the project does not hold.
  c.push_back(bools("is_declaration", f, [](const F& r) { return r.is_declaration; }));
  c.push_back(texts("parameters", f, [](const F& r) {
    // A function without parameters gets no value instead of the "[]" that `parameters_json` would
    // return.
    return r.parameters.empty() ? std::nullopt : std::optional<std::string>(parameters_json(r.parameters));
  }));
  return build_column_tables(std::move(c));
}

TextResult<DataFrame> write_type_rows(const std::vector<const TypeInfo*>& t, const FieldsByOwner& fields_by_owner,
                                      const ModuleOfFile& module_of_file) {
  using T = TypeInfo;
  std::vector<NodeColumn> c;
  // The shared columns must come first; the ones that only types have are appended after them.
  located_columns(c, t, module_of_file);
  c.push_back(texts("bases", t, [](const T& r) { return joined(r.bases, ", "); }));
  c.push_back(texts("type_parameters", t, [](const T& r) { return r.type_parameters; }));
  // The return type is spelled out because the two returns, std::nullopt and a std::string, would
  // otherwise deduce different types and not compile.
  c.push_back(texts("fields", t, [&](const T& r) -> std::optional<std::string> {
    auto it = fields_by_owner.find(r.qualified_name);
    // No entry and an empty entry are treated alike, so a type without fields never shows "[]".
    // The lookup is by qualified name, so types that share one also show the same fields.
    if (it == fields_by_owner.end() || it->second.empty()) return std::nullopt;
    return fields_json(it->second);
  }));
  c.push_back(bools("is_pyclass", t, [](const T& r) { return metadata_flag(r.metadata, "is_pyclass"); }));
  c.push_back(texts("flutter_widget", t, [](const T& r) { return metadata_text(r.metadata, "flutter_widget"); }));
  c.push_back(ints("same_name_index", t, [](const T& r) { return metadata_int(r.metadata, "same_name_index"); }));
  return build_column_tables(std::move(c));
}

TextResult<DataFrame> write_enum_rows(const std::vector<EnumInfo>& e, const ModuleOfFile& module_of_file) {
  using E = EnumInfo;
  std::vector<NodeColumn> c;
  located_columns(c, e, module_of_file);
  // Only the variants' text is stored, in the order of the record; an enum without variants gets
  // no value.
  c.push_back(texts("variants", e, [](const E& r) { return joined(r.variants, ", "); }));
  return build_column_tables(std::move(c));
}

// Takes pointers like `write_type_rows`, so a caller can pass a selection of traits without
// copying them. None of them may be null.
TextResult<DataFrame> write_trait_rows(const std::vector<const TraitInfo*>& t, const ModuleOfFile& module_of_file) {
  using T = TraitInfo;
  std::vector<NodeColumn> c;
  located_columns(c, t, module_of_file);
  c.push_back(texts("type_parameters", t, [](const T& r) { return r.type_parameters; }));
  return build_column_tables(std::move(c));
}

TextResult<DataFrame> write_constant_rows(const std::vector<ConstantInfo>& k, const ModuleOfFile& module_of_file) {
  using K = ConstantInfo;
  std::vector<NodeColumn> c;
  // The columns are listed one by one instead of through `located_columns`, since this table has
  // no end_line or docstring and places its type and value before the visibility.
  c.push_back(texts("qualified_name", k, [](const K& r) { return r.qualified_name; }));
  c.push_back(texts("module", k, [&](const K& r) { return module_of(module_of_file, r.file_path); }));
  c.push_back(texts("name", k, [](const K& r) { return r.name; }));
  c.push_back(texts("kind", k, [](const K& r) { return r.kind; }));
  c.push_back(texts("type_annotation", k, [](const K& r) { return r.type_annotation; }));
  c.push_back(texts("value_preview", k, [](const K& r) { return r.value_preview; }));
  c.push_back(texts("visibility", k, [](const K& r) { return r.visibility; }));
  c.push_back(texts("file_path", k, [](const K& r) { return r.file_path; }));
  c.push_back(ints("line_number", k, [](const K& r) { return int64_t{r.line_number}; }));
  // As in the other tables, a constant outside a .pyi file gets no value here rather than false.
  c.push_back(bools("is_stub", k, [](const K& r) { return stub_flag(r.file_path); }));
  return build_column_tables(std::move(c));
}

// Elements carry their file path but no module column, so this writer needs no `ModuleOfFile` map;
// the selector and route writers below do without it too.
TextResult<DataFrame> write_element_rows(const std::vector<ElementInfo>& e) {
  using E = ElementInfo;
  std::vector<NodeColumn> c;
  c.push_back(texts("qualified_name", e, [](const E& r) { return r.qualified_name; }));
  c.push_back(texts("name", e, [](const E& r) { return r.name; }));
  c.push_back(texts("tag", e, [](const E& r) { return r.tag; }));
  c.push_back(texts("kind", e, [](const E& r) { return r.kind; }));
  c.push_back(texts("html_id", e, [](const E& r) { return r.html_id; }));
  c.push_back(texts("action", e, [](const E& r) { return r.action; }));
  c.push_back(texts("method", e, [](const E& r) { return r.method; }));
  c.push_back(texts("file_path", e, [](const E& r) { return r.file_path; }));
  c.push_back(ints("line_number", e, [](const E& r) { return int64_t{r.line_number}; }));
  c.push_back(ints("end_line", e, [](const E& r) { return widen(r.end_line); }));
  return build_column_tables(std::move(c));
}

TextResult<DataFrame> write_selector_rows(const std::vector<SelectorInfo>& s) {
  using S = SelectorInfo;
  std::vector<NodeColumn> c;
  c.push_back(texts("qualified_name", s, [](const S& r) { return r.qualified_name; }));
  c.push_back(texts("name", s, [](const S& r) { return r.name; }));
  c.push_back(texts("kind", s, [](const S& r) { return r.kind; }));
  c.push_back(texts("file_path", s, [](const S& r) { return r.file_path; }));
  c.push_back(ints("line_number", s, [](const S& r) { return int64_t{r.line_number}; }));
  // The end line may be missing, unlike the start line above, and is then left without a value.
  c.push_back(ints("end_line", s, [](const S& r) { return widen(r.end_line); }));
  return build_column_tables(std::move(c));
}

TextResult<DataFrame> write_stub_rows(const std::vector<StubRow>& stubs) {
  std::vector<NodeColumn> c;
  c.push_back(texts("qualified_name", stubs, [](const StubRow& r) { return r.qualified_name; }));
  c.push_back(texts("name", stubs, [](const StubRow& r) { return r.name; }));
  // The same value for every row, so the column is filled directly. Its length has to be
  // `stubs.size()` to match the two columns above.
  c.push_back(bool_column("is_external", ColumnData::BooleanCells(stubs.size(), true)));
  return build_column_tables(std::move(c));
}

TextResult<DataFrame> write_route_rows(const std::vector<RouteInfo>& routes) {
  using R = RouteInfo;
  std::vector<NodeColumn> c;
  // Routes are identified by an "id" column, where the other tables built from source records use
  // a path or a qualified name.
  c.push_back(texts("id", routes, [](const R& r) { return r.id; }));
  c.push_back(texts("name", routes, [](const R& r) { return r.name; }));
  c.push_back(texts("path", routes, [](const R& r) { return r.path; }));
  c.push_back(texts("method", routes, [](const R& r) { return r.method; }));
  c.push_back(texts("framework", routes, [](const R& r) { return r.framework; }));
  c.push_back(texts("file_path", routes, [](const R& r) { return r.file_path; }));
  c.push_back(ints("line_number", routes, [](const R& r) { return int64_t{r.line_number}; }));
  return build_column_tables(std::move(c));
}

}  // namespace ombrix::code_tree
