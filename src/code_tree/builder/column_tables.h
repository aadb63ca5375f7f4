// The typed column tables every code-graph node and edge load is built
// from, the row records of the edge builders, the DEFINES rows of a whole
// parse, and the loader's phase timing line.
//
// Table builders neither filter nor deduplicate: one row gives one table
// row, in input order. Text columns are String, counts and lines Int64.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "code_tree/builder/parse_result.h"
#include "code_tree/parsers/grammars.h"
#include "datatypes/dataframe.h"

namespace ombrix::code_tree {

// One column handed to build_column_tables: name, kind and cells (the kind
// always matches the cells).
struct NodeColumn {
  std::string name;
  FrameColumnType kind;
  ColumnData cells;
};

NodeColumn text_column(std::string name, ColumnData::StringCells cells);
NodeColumn int_column(std::string name, ColumnData::Int64Cells cells);
NodeColumn bool_column(std::string name, ColumnData::BooleanCells cells);

struct PairRow {
  std::string first;
  std::string second;
};

struct ImportCountRow {
  std::string source;
  std::string target;
  uint64_t import_count = 0;
};

struct CallRow {
  std::string caller;
  std::string callee;
  std::string call_lines;  // ascending, distinct, "12,40,41"
  uint64_t call_count = 0;
};

struct ExposeRow {
  std::string module_fn;
  std::string target_qname;
  std::string py_name;
  const char* target_label = "Function";  // "Struct" or "Function"
};

struct DecoratesRow {
  std::string decorator;
  std::string function;
  std::string decorator_name;
};

struct UsesTypeRow {
  std::string function;
  std::string type_name;
  const char* target_label = "";
  const char* position = "";
};

struct ReferenceRow {
  std::string from;
  std::string to;
  uint32_t line = 0;
};

struct StubRow {
  std::string qualified_name;
  std::string name;
};

struct DefinesRow {
  std::string source_label;
  std::string source_id;
  std::string target_label;
  std::string target_id;
};

// Assembles the columns in order; the internal error
// "add_column({}) failed: {}" when one is refused (a repeated name).
TextResult<DataFrame> build_column_tables(std::vector<NodeColumn> columns);

// A two-column text table of pairs under the given column names.
TextResult<DataFrame> pair_table(const std::vector<PairRow>& rows, const char* first, const char* second);

// handles_table (route_id, function_qname), submodule_table (parent, child),
// has_file_table (module, file_path), file_imports_module_table
// (file_path, module).
TextResult<DataFrame> handles_table(const std::vector<PairRow>& rows);
TextResult<DataFrame> submodule_table(const std::vector<PairRow>& rows);
TextResult<DataFrame> has_file_table(const std::vector<PairRow>& rows);
TextResult<DataFrame> file_imports_module_table(const std::vector<PairRow>& rows);
// caller, callee, call_lines, call_count.
TextResult<DataFrame> call_edge_table(const std::vector<CallRow>& rows);
// binds_table (py_function, rust_function), extends_table (child_name,
// parent_name), implements_table (type_name, interface_name),
// has_method_table (owner, method).
TextResult<DataFrame> binds_table(const std::vector<PairRow>& rows);
TextResult<DataFrame> extends_table(const std::vector<PairRow>& rows);
TextResult<DataFrame> implements_table(const std::vector<PairRow>& rows);
TextResult<DataFrame> has_method_table(const std::vector<PairRow>& rows);
// module_fn, target_qname, py_name.
TextResult<DataFrame> exposes_table(const std::vector<ExposeRow>& rows);
// function, type_name, position.
TextResult<DataFrame> uses_type_table(const std::vector<UsesTypeRow>& rows);
// references_table (function, constant, line), references_fn_table (caller,
// callee, line).
TextResult<DataFrame> references_table(const std::vector<ReferenceRow>& rows);
TextResult<DataFrame> references_fn_table(const std::vector<ReferenceRow>& rows);
// decorator, function, decorator_name.
TextResult<DataFrame> decorates_table(const std::vector<DecoratesRow>& rows);
// source, target, import_count.
TextResult<DataFrame> file_imports_file_table(const std::vector<ImportCountRow>& rows);
// parent, child: one row per element that has a parent.
TextResult<DataFrame> element_child_table(const std::vector<ElementInfo>& elements);

// One row per defined entity (functions, types, enums, traits, constants,
// elements, selectors, in that order), from its file to itself.
std::vector<DefinesRow> collect_defines(const ParseResult& parsed);
// The rows grouped by (source label, target label), each group a table of
// source and target in input order; groups in byte order of the pair.
TextResult<std::map<std::pair<std::string, std::string>, DataFrame>> group_defines(
    const std::vector<DefinesRow>& rows);

// The node label of a type record's kind: "Mixin", "Struct" or "Class".
const char* type_label(const std::string& kind);
// The node label of a trait record's kind: "Protocol", "Trait" or "Interface".
const char* trait_label(const std::string& kind);

// With `verbose`, writes "[timing]   {label}: {seconds:.3}s" to standard error.
void phase_timer(bool verbose, int64_t start_ns, const char* label);

}  // namespace ombrix::code_tree
