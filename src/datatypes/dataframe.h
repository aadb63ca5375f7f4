// DataFrame: the system's own column table, the common input of the bulk
// loaders (pandas frames, CSV files, blueprint and code-tree tables, the rows
// of a Cypher query in query-mode add_connections).
//
// A frame is an ordered list of named, typed columns plus a map from column
// name to position (a repeated name, possible through from_columns and
// from_rows, maps to its last position). Columns are not required to have the
// same length; the row count is the length of the first column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "common/text.h"
#include "datatypes/date.h"
#include "datatypes/values.h"

namespace ombrix {

// The type of a frame column. The codes equal the Value tags of the same
// names and are what callers pass to DataFrame::add_column.
enum class FrameColumnType : uint8_t {
  UniqueId = 0,
  Int64 = 1,
  Float64 = 2,
  String = 3,
  Boolean = 4,
  DateTime = 5,
  // Cells of any kind, each its own Value: what a column holds when its
  // values mix kinds (an exported column written with a kind per cell).
  Values = 6,
};

// "UniqueId", "Int64", ..., "Values"; "?" for a code outside 0..6.
const char* frame_column_type_name(FrameColumnType t);

// The cells of one column: one optional value per row, of the column's type.
// An absent cell is the column's null.
class ColumnData {
 public:
  using UniqueIdCells = std::vector<std::optional<uint32_t>>;
  using Int64Cells = std::vector<std::optional<int64_t>>;
  using Float64Cells = std::vector<std::optional<double>>;
  using StringCells = std::vector<std::optional<std::string>>;
  using BooleanCells = std::vector<std::optional<bool>>;
  using DateCells = std::vector<std::optional<Date>>;
  using ValueCells = std::vector<std::optional<Value>>;  // never the Null value
  // Alternatives in FrameColumnType order: the index is the type code.
  using Storage =
      std::variant<UniqueIdCells, Int64Cells, Float64Cells, StringCells, BooleanCells, DateCells, ValueCells>;

  ColumnData() : cells_(std::in_place_index<1>) {}  // empty Int64
  ColumnData(UniqueIdCells c) : cells_(std::move(c)) {}
  ColumnData(Int64Cells c) : cells_(std::move(c)) {}
  ColumnData(Float64Cells c) : cells_(std::move(c)) {}
  ColumnData(StringCells c) : cells_(std::move(c)) {}
  ColumnData(BooleanCells c) : cells_(std::move(c)) {}
  ColumnData(DateCells c) : cells_(std::move(c)) {}
  ColumnData(ValueCells c) : cells_(std::move(c)) {}

  // An empty column of the given type (Int64 for a code outside 0..5).
  static ColumnData empty(FrameColumnType t);

  FrameColumnType type() const { return static_cast<FrameColumnType>(cells_.index()); }
  size_t size() const;
  bool empty() const { return size() == 0; }
  void reserve(size_t n);

  // The cell as a Value of the column's type (a string is copied); none for
  // a null cell or a row at or past the end. Never the Null value.
  std::optional<Value> get(size_t row) const;
  bool is_null(size_t row) const;  // true past the end too

  // Appends a null cell.
  void push_null();

  // Typed access: nullptr when the column has another type.
  const UniqueIdCells* unique_ids() const { return std::get_if<0>(&cells_); }
  const Int64Cells* int64s() const { return std::get_if<1>(&cells_); }
  const Float64Cells* float64s() const { return std::get_if<2>(&cells_); }
  const StringCells* strings() const { return std::get_if<3>(&cells_); }
  const BooleanCells* booleans() const { return std::get_if<4>(&cells_); }
  const DateCells* dates() const { return std::get_if<5>(&cells_); }
  const ValueCells* values() const { return std::get_if<6>(&cells_); }
  UniqueIdCells* unique_ids() { return std::get_if<0>(&cells_); }
  Int64Cells* int64s() { return std::get_if<1>(&cells_); }
  Float64Cells* float64s() { return std::get_if<2>(&cells_); }
  StringCells* strings() { return std::get_if<3>(&cells_); }
  BooleanCells* booleans() { return std::get_if<4>(&cells_); }
  DateCells* dates() { return std::get_if<5>(&cells_); }
  ValueCells* values() { return std::get_if<6>(&cells_); }

  const Storage& storage() const { return cells_; }
  Storage& storage() { return cells_; }

 private:
  Storage cells_;
};

class DataFrame {
 public:
  using ColumnType = FrameColumnType;

  struct Column {
    ColumnData data;
    std::string name;
    FrameColumnType type = FrameColumnType::Int64;
  };

  DataFrame() = default;

  // One empty column per (name, type), in order.
  static DataFrame from_columns(std::vector<std::pair<std::string, FrameColumnType>> columns);

  // Builds a frame from rows of values. Fails with
  // "Row {} has {} values but expected {} columns" (row position from 0, its
  // length, the number of names) for the first row of the wrong length.
  // Without rows every column is an empty Int64 column.
  //
  // Column types: the first value that decides a column sets its type
  // (UniqueId, Int64, Float64, String, Boolean and DateTime values their own;
  // Point, Duration, Node, Relationship, Path, List and Map values String;
  // Null and NodeRef nothing; an undecided column is Int64). The type is then
  // widened just as far as needed so that no value changes:
  //   - UniqueId -> Int64 when an Int64 lies outside 0..4294967295;
  //   - UniqueId or Int64 -> Float64 when any Float64 appears (so 2.5 stays
  //     2.5, whatever the row order of ints and floats);
  //   - Float64 -> String when an Int64 has no exact double (beyond 2^53);
  //   - any numeric, Boolean or DateTime column -> String when a value of
  //     another of the kinds UniqueId, Int64, Float64, String, Boolean,
  //     DateTime or Point appears; String holds each of them as exact text
  //     (decimal integers, shortest round-trip floats without exponent,
  //     "true"/"false", YYYY-MM-DD, "POINT(lon lat)").
  // Null, NodeRef, Duration and the collection and graph-entity values have
  // no column form and are null cells in every column; they never widen one.
  static Expected<DataFrame, std::string> from_rows(std::vector<std::string> names,
                                                    std::vector<std::vector<Value>> rows);

  // Appends a column. Fails, leaving the frame unchanged, with
  // "Column {} already exists" or "Data type mismatch for column {}" (the
  // data's type differs from `type`). The length is not checked.
  Expected<void, std::string> add_column(std::string name, FrameColumnType type, ColumnData data);

  // Appends a column holding `value` in each of row_count() rows. A Point
  // becomes the text "POINT({lon} {lat})". Null, NodeRef, Duration and the
  // collection / graph-entity values fail with their fixed messages.
  Expected<void, std::string> add_constant_column(std::string name, Value value);

  // Exact, case-sensitive lookup.
  std::optional<size_t> column_index(std::string_view name) const;

  // The length of the first column; 0 without columns.
  size_t row_count() const;
  size_t column_count() const { return columns_.size(); }

  const std::vector<Column>& columns() const { return columns_; }
  const Column& column(size_t i) const { return columns_[i]; }
  // The column of that name (the last one when repeated), or nullptr.
  const Column* column(std::string_view name) const;

  // Cell read: none for a null cell, a row past the end or an unknown column.
  std::optional<Value> get(size_t column, size_t row) const;
  std::optional<Value> get(std::string_view column, size_t row) const;

 private:
  void append_unchecked(std::string name, FrameColumnType type, ColumnData data);

  std::vector<Column> columns_;
  absl::flat_hash_map<std::string, size_t> index_;
};

// Numbers that become frame string cells use format_float_plain (common/text.h).

}  // namespace ombrix
