// The CSV reader of blueprint builds and the typed columns made from it.
//
// A CsvTable holds text cells as slices of a few immutable byte buffers: the
// file's own bytes (quoted fields are unescaped in place before the buffer
// is shared) and the buffers of columns written later. Copying a table
// copies the slice list only; the buffers are shared and never change, so a
// cached table can be read by many workers and copied by the ones that
// filter or extend it.
//
// Dialect: comma separator, double-quote quoting with "" for a quote inside
// a quoted field, records ending at LF, CR or CRLF, empty lines skipped, the
// first record the header (a UTF-8 byte-order mark before it is dropped),
// records of any length (missing cells are empty, extra fields dropped), no
// trimming, every record checked to be UTF-8. A cell is null when it holds
// zero characters or is missing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/fs.h"
#include "common/result.h"
#include "datatypes/dataframe.h"

namespace ombrix::blueprint {

struct CsvCell {
  const char* data = nullptr;
  uint32_t size = 0;
  bool null = true;
  std::string_view text() const { return {data ? data : "", size}; }
};

class CsvTable {
 public:
  std::vector<std::string> headers;

  size_t row_count() const { return rows_; }
  size_t width() const { return headers.size(); }
  const CsvCell& cell(size_t row, size_t col) const { return cells_[row * headers.size() + col]; }
  std::string_view text(size_t row, size_t col) const { return cell(row, col).text(); }
  bool is_null(size_t row, size_t col) const { return cell(row, col).null; }
  // The position of the first header equal to `name`.
  std::optional<size_t> find(std::string_view name) const;

  // Keeps the rows whose flag is non-zero, in order.
  void keep_rows(std::span<const uint8_t> keep);
  // Appends the rows of a table of the same width (sharing its buffers).
  void append_rows(const CsvTable& other);
  // Appends a column of null cells; returns its position.
  size_t append_column(std::string name);
  // Replaces every cell of column `col` (one entry per row; none = null).
  // An empty text is stored as a null cell.
  void set_column(size_t col, std::span<const std::optional<std::string>> cells);
  // The same with the texts laid out in one buffer: row r's text is
  // bytes[offsets[r], offsets[r + 1]) and null where `nulls[r]` is set.
  void set_column(size_t col, std::string bytes, std::span<const uint32_t> offsets,
                  std::span<const uint8_t> nulls);

  // Building (the reader): one buffer, then rows of `width()` cells.
  void adopt_buffer(std::shared_ptr<const std::string> buffer) { buffers_.push_back(std::move(buffer)); }
  void push_cell(CsvCell c) { cells_.push_back(c); }
  void end_row() { ++rows_; }
  // A whole row of `width()` cells.
  void push_row(const CsvCell* cells) {
    cells_.insert(cells_.end(), cells, cells + headers.size());
    ++rows_;
  }
  void reserve_cells(size_t n) { cells_.reserve(n); }

 private:
  std::vector<std::shared_ptr<const std::string>> buffers_;
  std::vector<CsvCell> cells_;  // row-major, width() per row
  size_t rows_ = 0;
};

// Reads the whole file. Errors: "CSV open {path}: {why}", "CSV header
// {path}: {why}", "CSV row {path}: {why}".
Expected<CsvTable, std::string> csv_open(const fs::Path& path);

// Reads a file chunk by chunk: the header at once, then at most `chunk_rows`
// rows per call of next(). A chunk is never empty; next() gives none at the
// end (at once for a chunk size of 0).
class CsvChunkReader {
 public:
  ~CsvChunkReader();
  CsvChunkReader(CsvChunkReader&&) noexcept;
  CsvChunkReader& operator=(CsvChunkReader&&) noexcept;

  const std::vector<std::string>& headers() const;
  std::optional<Expected<CsvTable, std::string>> next();

  struct State;
  explicit CsvChunkReader(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> state_;
};

// With `strict`, a record whose number of fields differs from the header's
// fails its chunk ("record {n} has {k} fields, the header {w}").
Expected<CsvChunkReader, std::string> csv_open_streaming(const fs::Path& path, size_t chunk_rows,
                                                         bool strict = false);

// 1 int, 2 float, 3 string, 4 bool, 5 date, 6 untyped (anything else), 7
// typed: each cell in the typed text form of datatypes/typed_text.h, read
// into a column of Values (a CSV export writes it where a column mixes
// kinds or holds values its plain text would change).
int parse_column_type_name(std::string_view name);

using ColumnTypes = absl::flat_hash_map<std::string, std::string>;

// How a column without a declared kind is typed.
enum class Inference : uint8_t {
  Plain,
  // An id column: integers stay integers only when every one is written in
  // canonical decimal ("7", "-3"; not "007", "+7", " 7"), else the column is
  // String, so that distinct id texts never become one id.
  Id,
};

// One typed column per name of `columns`, in order. `id_columns` names the
// columns inferred by the id rule. Errors: "Column '{}' not found in CSV
// (available: [...])", "add_column failed: {}".
Expected<DataFrame, std::string> csv_to_columns(const CsvTable& table, std::span<const std::string> columns,
                                                const ColumnTypes& types,
                                                const absl::flat_hash_set<std::string>& id_columns = {});

// An Int64 column whose values all lie in 0..2^32-1 becomes a UniqueId
// column, the form numeric node ids take everywhere; false when it stays.
bool narrow_to_unique_ids(ColumnData& column);

// The kind inference gives the cells of column `col`.
FrameColumnType infer_column_kind(const CsvTable& table, size_t col, Inference rule);
// Builds one column of `kind` from the cells of column `col`.
ColumnData build_column(const CsvTable& table, size_t col, FrameColumnType kind);

// Cell readers shared with filters, geometry and timeseries.
std::string_view trim_ws(std::string_view s);  // Unicode white space
bool is_decimal_int(std::string_view s);       // optional sign, digits
// "0", "7", "-12": no sign but "-", no leading zero, no blanks.
bool is_canonical_int(std::string_view s);
// The same as parse_i64 and parse_f64, the value into `out` (unchanged when
// false): no optional passes through memory on a cell reader's hot path.
bool read_i64(std::string_view s, int64_t& out);
bool read_f64(std::string_view s, double& out);
inline std::optional<int64_t> parse_i64(std::string_view s) {
  int64_t v = 0;
  if (read_i64(s, v)) return v;
  return std::nullopt;
}
// The float syntax of the reader: sign, digits with optional point and
// exponent, or inf / infinity / nan in any case.
inline std::optional<double> parse_f64(std::string_view s) {
  double v = 0;
  if (read_f64(s, v)) return v;
  return std::nullopt;
}
// Int64 cell rule: a 64-bit decimal integer, or a whole finite float of
// magnitude up to 2^63 (saturating).
std::optional<int64_t> parse_int_cell(std::string_view trimmed);
std::optional<bool> parse_bool_cell(std::string_view trimmed);
std::optional<Date> parse_date_cell(std::string_view trimmed);

}  // namespace ombrix::blueprint
