// What the compute operations share: finding an operation's source type and
// file, the placement and dialect of the files they write under "computed"
// in the input root, reading cells as expression values and writing values
// back as cells, and the node specs they edit or create.
//
// Sources are read with the blueprint CSV reader in its strict form (a
// record whose field count differs from the header's is an error). Outputs
// are written through a temporary file renamed over the target on commit,
// so an operation may read the file it replaces and a failed one leaves no
// half-written file.
#pragma once

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/fs.h"
#include "common/result.h"
#include "graph/blueprint/csv_loader.h"
#include "graph/blueprint/document.h"
#include "graph/blueprint/expr/expr.h"

namespace ombrix::blueprint::compute {

// Column name -> declared type name, from a spec's `properties`.
using TypeHints = absl::flat_hash_map<std::string, std::string>;
TypeHints type_hints(const NodeSpec& spec);

// A cell as an expression value: blank (after trimming Unicode white space)
// is null; "int"/"integer", "str"/"string", "bool"/"boolean" and "float"
// parse as that kind and keep the untrimmed text when they cannot; any other
// type name, or none, tries int, then float, then text.
ExprValue parse_cell_value(std::string_view cell, const std::string* type_name);

// The type names of parse_cell_value as the rule they select.
enum class CellType : uint8_t { Auto, Int, Str, Bool, Float };
CellType cell_type_of(const std::string* type_name);

// A cell as parse_cell_value reads it, without building the value: Null,
// Bool, Int or Float with its payload, or String, whose text is the cell's
// as it stands.
struct CellReading {
  ExprValue::Kind kind = ExprValue::Kind::Null;
  bool b = false;
  int64_t i = 0;
  double d = 0;
};
CellReading read_cell(std::string_view cell, CellType type);

// The CSV field of a value: null and NaN empty, whole floats below 1e15 as
// "3.0", other floats in shortest positional digits, lists as their display.
std::string value_to_csv_text(const ExprValue& value);
void append_csv_text(std::string& out, const ExprValue& value);

// ASCII letters and digits kept, every other character one "_": the only
// way a type or connection name becomes part of a file name.
std::string sanitize_file_stem(std::string_view name);

// The blueprint entry of a node type: top-level types first, then the sub-node types of
// each top-level type in document order (sub-nodes of sub-nodes are not
// searched).
NodeSpec* find_node_spec_mut(Blueprint& blueprint, std::string_view name);
// A filter's new type: the source's csv, pk, title, properties, skipped,
// filter and connections; no parent, parent_fk, timeseries or sub-nodes.
NodeSpec derive_node_spec(const NodeSpec& source);
std::optional<size_t> position_of_column(const std::vector<std::string>& headers, std::string_view name);

// The operation whose source is resolved; it decides the messages.
enum class SourceOp { Filter, Derive, Chain, Aggregate };

struct Source {
  const NodeSpec* spec;
  fs::Path path;
};

// A source's `csv` text as a path: as written when it begins with "/",
// else under the input root.
fs::Path source_path(const std::string& csv, const fs::Path& input_root);
// Whether anything exists at a source path. Only a path that does not exist
// is false; any other failure to look ("{op}: open {path}: {}") fails.
Expected<bool, std::string> source_exists(const fs::Path& path, std::string_view op);

// The blueprint entry and file of `from`; none when nothing exists at the file's path
// (the operation then does nothing). Any other failure to look at the path
// fails, rather than loading the type unchanged without a word.
Expected<std::optional<Source>, std::string> resolve_source(Blueprint& blueprint, const std::string& from,
                                                            const fs::Path& input_root, SourceOp op);

// The rows of a source file, chunk by chunk: the next chunk is read on a
// thread of its own while the caller works on the current one, so at most
// two chunks are held. Messages: "{op}: open {path}: {}", "{op}:
// {header_label}: {}", "{op}: {row_label}: {}".
class SourceReader {
 public:
  static Expected<SourceReader, std::string> open(const fs::Path& path, std::string_view op,
                                                  std::string_view header_label = "csv header",
                                                  std::string_view row_label = "csv row");
  const std::vector<std::string>& headers() const { return reader_->headers(); }
  // The next chunk of rows; none at the end.
  Expected<std::optional<CsvTable>, std::string> next();

 private:
  using Chunk = std::optional<Expected<CsvTable, std::string>>;
  SourceReader(std::unique_ptr<CsvChunkReader> reader, std::string row_prefix);
  void read_ahead();

  // Owned on the heap so that the read-ahead keeps its address when the
  // SourceReader moves; only one read runs at a time.
  std::unique_ptr<CsvChunkReader> reader_;
  std::string row_prefix_;
  std::future<Chunk> ahead_;
};

// One row of a source table as the expressions see it: an identifier is the
// value of the first column of that name, parsed with the column's type hint
// when the expression reads it.
class RowContext final : public ExprContext {
 public:
  RowContext(const std::vector<std::string>& headers, const TypeHints& hints);
  void set_row(const CsvTable& table, size_t row) {
    table_ = &table;
    row_ = row;
  }
  std::optional<ExprValue> lookup(std::string_view name) const override;
  // The value of column `col` of the current row.
  ExprValue value(size_t col) const;
  // The column an identifier names (the first of that name), and the rule
  // its cells are read by.
  std::optional<size_t> column(std::string_view name) const;
  CellType cell_type(size_t col) const { return types_[col]; }

 private:
  absl::flat_hash_map<std::string, size_t> first_;
  // Identifier texts live in the parsed trees for the whole operation, so
  // the position found for one is remembered by the address of its text.
  mutable std::vector<std::pair<const char*, size_t>> resolved_;
  std::vector<CellType> types_;
  const CsvTable* table_ = nullptr;
  size_t row_ = 0;
};

// A compute output file: minimal quoting, "\n" record ends, a record of one
// empty field written as "", 8 KiB of buffer. Nothing appears at the target
// path before commit().
class CsvOutput {
 public:
  // Creates the parent directories and the temporary file; messages
  // "{op}: create {dir}: {}" and "{op}: open {path}: {}".
  static Expected<CsvOutput, std::string> create(const fs::Path& path, std::string_view op);

  void field(std::string_view text);
  // Ends the record; the error is the system's text.
  Expected<void, std::string> end_record();
  // Writes what is buffered and renames the file over the target.
  Expected<void, std::string> commit();

 private:
  explicit CsvOutput(fs::AtomicFile file) : file_(std::move(file)) {}
  Expected<void, std::string> drain();

  fs::AtomicFile file_;
  std::string buf_;
  size_t fields_ = 0;            // fields of the current record
  bool last_field_empty_ = false;
};

// The narrowest property type name that holds every non-null value added:
// ints widen to float; any other mix, and no non-null value at all, is
// "string" (lists count as text).
class ColumnKind {
 public:
  void add(const ExprValue& v);
  std::string type_name() const;

 private:
  bool seen_ = false;
  ExprValue::Kind kind_ = ExprValue::Kind::Null;
};

// The path of output `file_name` under the input root, and the text the
// blueprint stores for it ("computed/" + file name).
fs::Path output_path(const fs::Path& input_root, const std::string& file_name);
std::string output_csv_text(const std::string& file_name);

}  // namespace ombrix::blueprint::compute
