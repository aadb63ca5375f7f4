/*
 * Turns row records of the code graph into typed data frames. A table function copies each field
 * it needs into a vector of cells, wraps the vector as a named column and passes the columns to
 * build_column_tables, which adds them to one frame in order; two-text tables share pair_table for
 * this. collect_defines flattens a parse into file-to-entity rows, and group_defines splits such
 * rows by label pair into one table each. Failures travel back as error text, and no state is
 * shared between calls.
 */
#include "code_tree/builder/column_tables.h"

#include <cstdio>

#include "code_tree/builder/parse_stage.h"

namespace ombrix::code_tree {

// This and the two functions below set the column kind together with the matching cell type, so a
// caller who uses them cannot pair the two wrongly.
NodeColumn text_column(std::string name, ColumnData::StringCells cells) {
  return {std::move(name), FrameColumnType::String, ColumnData(std::move(cells))};
}
NodeColumn int_column(std::string name, ColumnData::Int64Cells cells) {
  return {std::move(name), FrameColumnType::Int64, ColumnData(std::move(cells))};
}
NodeColumn bool_column(std::string name, ColumnData::BooleanCells cells) {
  return {std::move(name), FrameColumnType::Boolean, ColumnData(std::move(cells))};
}

TextResult<DataFrame> build_column_tables(std::vector<NodeColumn> columns) {
  DataFrame df;
  for (NodeColumn& c : columns) {
    // Copied because c.name is moved into add_column, while the error message still needs it. The
    // first refused column ends the build and the partly filled frame is dropped.
    std::string name = c.name;
    Expected<void, std::string> ok = df.add_column(std::move(c.name), c.kind, std::move(c.cells));
    if (!ok) return unexpected("add_column(" + name + ") failed: " + ok.error());
  }
  return df;
}

// Column order follows the arguments: the first name heads the first member of each pair. No rows
// still give a frame with both text columns, of zero length.
TextResult<DataFrame> pair_table(const std::vector<PairRow>& rows, const char* first, const char* second) {
  ColumnData::StringCells a, b;
  a.reserve(rows.size());
  b.reserve(rows.size());
  for (const PairRow& r : rows) a.emplace_back(r.first);
  for (const PairRow& r : rows) b.emplace_back(r.second);
  std::vector<NodeColumn> cols;
  cols.push_back(text_column(first, std::move(a)));
  cols.push_back(text_column(second, std::move(b)));
  return build_column_tables(std::move(cols));
}

// These wrappers fix only the column names, which the consumer of a table has to match. The order
// of names also sets the meaning of a PairRow: here first is the route and second the function.
TextResult<DataFrame> handles_table(const std::vector<PairRow>& rows) {
  return pair_table(rows, "route_id", "function_qname");
}
TextResult<DataFrame> submodule_table(const std::vector<PairRow>& rows) { return pair_table(rows, "parent", "child"); }
TextResult<DataFrame> has_file_table(const std::vector<PairRow>& rows) {
  return pair_table(rows, "module", "file_path");
}
// The reverse of has_file_table: the file comes first and the module second, so rows built for one
// cannot be passed to the other.
TextResult<DataFrame> file_imports_module_table(const std::vector<PairRow>& rows) {
  return pair_table(rows, "file_path", "module");
}

// A row's first member is the Python side and its second the Rust side.
TextResult<DataFrame> binds_table(const std::vector<PairRow>& rows) {
  return pair_table(rows, "py_function", "rust_function");
}
// The child comes first, unlike in submodule_table, where the parent does.
TextResult<DataFrame> extends_table(const std::vector<PairRow>& rows) {
  return pair_table(rows, "child_name", "parent_name");
}
TextResult<DataFrame> implements_table(const std::vector<PairRow>& rows) {
  return pair_table(rows, "type_name", "interface_name");
}
TextResult<DataFrame> has_method_table(const std::vector<PairRow>& rows) { return pair_table(rows, "owner", "method"); }

namespace {

// One text column of a field of every row.
template <class Row, class Get>
NodeColumn text_of(const std::vector<Row>& rows, const char* name, Get get) {
  ColumnData::StringCells cells;
  cells.reserve(rows.size());
  // The explicit std::string lets get return either a string reference or a C string. A C string
  // must not be null, since std::string cannot be built from a null pointer.
  for (const Row& r : rows) cells.emplace_back(std::string(get(r)));
  return text_column(name, std::move(cells));
}

template <class Row, class Get>
NodeColumn int_of(const std::vector<Row>& rows, const char* name, Get get) {
  ColumnData::Int64Cells cells;
  cells.reserve(rows.size());
  // Both unsigned field types end up as int64_t. A 32-bit line always fits; a 64-bit count keeps
  // its value up to the int64_t maximum.
  for (const Row& r : rows) cells.emplace_back(static_cast<int64_t>(get(r)));
  return int_column(name, std::move(cells));
}

// Shared by the two reference tables, which differ only in what they call the two ends.
TextResult<DataFrame> reference_table(const std::vector<ReferenceRow>& rows, const char* from, const char* to) {
  std::vector<NodeColumn> cols;
  // The lambdas spell out a reference return type because a plain lambda would deduce std::string
  // and make an extra copy of every field.
  cols.push_back(text_of(rows, from, [](const ReferenceRow& r) -> const std::string& { return r.from; }));
  cols.push_back(text_of(rows, to, [](const ReferenceRow& r) -> const std::string& { return r.to; }));
  cols.push_back(int_of(rows, "line", [](const ReferenceRow& r) { return r.line; }));
  return build_column_tables(std::move(cols));
}

}  // namespace

// One row stands for a caller and callee pair, not for a single call: the lines are carried as one
// text cell, such as "12,40,41", beside the numeric count.
TextResult<DataFrame> call_edge_table(const std::vector<CallRow>& rows) {
  std::vector<NodeColumn> cols;
  cols.push_back(text_of(rows, "caller", [](const CallRow& r) -> const std::string& { return r.caller; }));
  cols.push_back(text_of(rows, "callee", [](const CallRow& r) -> const std::string& { return r.callee; }));
  cols.push_back(text_of(rows, "call_lines", [](const CallRow& r) -> const std::string& { return r.call_lines; }));
  cols.push_back(int_of(rows, "call_count", [](const CallRow& r) { return r.call_count; }));
  return build_column_tables(std::move(cols));
}

// target_label is left out of the table, so a caller that needs "Struct" and "Function" targets
// apart has to separate the rows before this call.
TextResult<DataFrame> exposes_table(const std::vector<ExposeRow>& rows) {
  std::vector<NodeColumn> cols;
  cols.push_back(text_of(rows, "module_fn", [](const ExposeRow& r) -> const std::string& { return r.module_fn; }));
  cols.push_back(
      text_of(rows, "target_qname", [](const ExposeRow& r) -> const std::string& { return r.target_qname; }));
  cols.push_back(text_of(rows, "py_name", [](const ExposeRow& r) -> const std::string& { return r.py_name; }));
  return build_column_tables(std::move(cols));
}

TextResult<DataFrame> uses_type_table(const std::vector<UsesTypeRow>& rows) {
  std::vector<NodeColumn> cols;
  cols.push_back(text_of(rows, "function", [](const UsesTypeRow& r) -> const std::string& { return r.function; }));
  cols.push_back(text_of(rows, "type_name", [](const UsesTypeRow& r) -> const std::string& { return r.type_name; }));
  // position is a C string, so this lambda returns the pointer by value and text_of makes the
  // string. target_label is not written here either.
  cols.push_back(text_of(rows, "position", [](const UsesTypeRow& r) { return r.position; }));
  return build_column_tables(std::move(cols));
}

// The target here is a constant, while in references_fn_table it is another function; both keep
// the line of the reference.
TextResult<DataFrame> references_table(const std::vector<ReferenceRow>& rows) {
  return reference_table(rows, "function", "constant");
}
TextResult<DataFrame> references_fn_table(const std::vector<ReferenceRow>& rows) {
  return reference_table(rows, "caller", "callee");
}

// Carries both decorator and decorator_name, the latter as a column of its own beside the two ends
// of the edge.
TextResult<DataFrame> decorates_table(const std::vector<DecoratesRow>& rows) {
  std::vector<NodeColumn> cols;
  cols.push_back(text_of(rows, "decorator", [](const DecoratesRow& r) -> const std::string& { return r.decorator; }));
  cols.push_back(text_of(rows, "function", [](const DecoratesRow& r) -> const std::string& { return r.function; }));
  cols.push_back(
      text_of(rows, "decorator_name", [](const DecoratesRow& r) -> const std::string& { return r.decorator_name; }));
  return build_column_tables(std::move(cols));
}

// Fills three parallel cell vectors in the same row order, so index i in each belongs to the same
// import pair; a change that skips a row in one loop must skip it in all three.
TextResult<DataFrame> file_imports_file_table(const std::vector<ImportCountRow>& rows) {
  ColumnData::StringCells s, t;
  ColumnData::Int64Cells n;
  s.reserve(rows.size());
  t.reserve(rows.size());
  n.reserve(rows.size());
  for (const ImportCountRow& r : rows) s.emplace_back(r.source);
  for (const ImportCountRow& r : rows) t.emplace_back(r.target);
  for (const ImportCountRow& r : rows) n.emplace_back(static_cast<int64_t>(r.import_count));
  std::vector<NodeColumn> cols;
  cols.push_back(text_column("source", std::move(s)));
  cols.push_back(text_column("target", std::move(t)));
  cols.push_back(int_column("import_count", std::move(n)));
  return build_column_tables(std::move(cols));
}

TextResult<DataFrame> element_child_table(const std::vector<ElementInfo>& elements) {
  std::vector<PairRow> rows;
  for (const ElementInfo& e : elements) {
    // An element without a parent is a root and gives no row, though it may still appear as the
    // parent of others. The result can therefore be shorter than the input.
    if (e.parent) rows.push_back({*e.parent, e.qualified_name});
  }
  return pair_table(rows, "parent", "child");
}

// The comparison is exact and case-sensitive; a kind other than the two named, the empty one
// included, becomes "Class". The pointers refer to string literals, so callers need not copy or
// free them.
const char* type_label(const std::string& kind) {
  if (kind == "mixin") return "Mixin";
  if (kind == "struct") return "Struct";
  return "Class";
}

// Follows the same pattern as type_label, with "Interface" as the fallback for an unlisted kind.
const char* trait_label(const std::string& kind) {
  if (kind == "protocol") return "Protocol";
  if (kind == "trait") return "Trait";
  return "Interface";
}

std::vector<DefinesRow> collect_defines(const ParseResult& p) {
  std::vector<DefinesRow> out;
  // The sum is the exact row count, since every record below adds one row, so the vector does not
  // grow while it is filled.
  out.reserve(p.functions.size() + p.types.size() + p.enums.size() + p.traits.size() + p.constants.size() +
              p.elements.size() + p.selectors.size());
  // Every row starts at a "File" node identified by its path; only the target's label and
  // qualified name vary.
  auto add = [&](const std::string& file, const char* label, const std::string& id) {
    out.push_back({"File", file, label, id});
  };
  for (const FunctionInfo& f : p.functions) add(f.file_path, "Function", f.qualified_name);
  // Types and traits take their label from each record's kind, so one list can feed several target
  // labels; the other lists have a fixed label.
  for (const TypeInfo& t : p.types) add(t.file_path, type_label(t.kind), t.qualified_name);
  for (const EnumInfo& e : p.enums) add(e.file_path, "Enum", e.qualified_name);
  for (const TraitInfo& t : p.traits) add(t.file_path, trait_label(t.kind), t.qualified_name);
  for (const ConstantInfo& c : p.constants) add(c.file_path, "Constant", c.qualified_name);
  for (const ElementInfo& e : p.elements) add(e.file_path, "Element", e.qualified_name);
  for (const SelectorInfo& s : p.selectors) add(s.file_path, "Selector", s.qualified_name);
  return out;
}

TextResult<std::map<std::pair<std::string, std::string>, DataFrame>> group_defines(
    const std::vector<DefinesRow>& rows) {
  std::map<std::pair<std::string, std::string>, std::vector<PairRow>> groups;
  // operator[] creates a group on its first row, so no group is ever empty, and rows keep their
  // input order within it. Rows for Function, Class, Function give ("File", "Class") with one
  // pair, then ("File", "Function") with two.
  for (const DefinesRow& r : rows) groups[{r.source_label, r.target_label}].push_back({r.source_id, r.target_id});
  std::map<std::pair<std::string, std::string>, DataFrame> out;
  for (auto& [key, pairs] : groups) {
    // A table that fails to build ends the whole call with its error, and the tables finished
    // before it are discarded.
    OB_ASSIGN_OR_RETURN(DataFrame df, pair_table(pairs, "source", "target"));
    out.emplace(key, std::move(df));
  }
  return out;
}

void phase_timer(bool verbose, int64_t start_ns, const char* label) {
  if (!verbose) return;
  // start_ns must come from the same clock that seconds_since reads, or the difference means
  // nothing. An elapsed 1.2346 seconds prints as "1.235s".
  std::fprintf(stderr, "[timing]   %s: %.3fs\n", label, seconds_since(start_ns));
}

}  // namespace ombrix::code_tree
