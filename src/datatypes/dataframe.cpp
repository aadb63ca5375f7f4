/*
 * Stores table data as typed columns of optional cells and chooses column types for rows of mixed
 * values. A column's cells sit in a variant whose active alternative is its type, so size, null
 * and read operations dispatch on that alternative. Building from rows takes three passes: check
 * every row's length, survey each column to settle its type, then move the values into cells of
 * that type. Columns and the name index are filled together in one append step, which itself
 * checks nothing; add_column puts its checks in front of it.
 */
#include "datatypes/dataframe.h"

#include <cmath>

#include "common/text.h"

namespace ombrix {

const char* frame_column_type_name(FrameColumnType t) {
  switch (t) {
    case FrameColumnType::UniqueId: return "UniqueId";
    case FrameColumnType::Int64: return "Int64";
    case FrameColumnType::Float64: return "Float64";
    case FrameColumnType::String: return "String";
    case FrameColumnType::Boolean: return "Boolean";
    case FrameColumnType::DateTime: return "DateTime";
    case FrameColumnType::Values: return "Values";
  }
  // Reached just for a code cast from outside the listed enumerators; the listed ones have all
  // returned by now.
  return "?";
}


// ---- ColumnData -------------------------------------------------------------

ColumnData ColumnData::empty(FrameColumnType t) {
  switch (t) {
    case FrameColumnType::UniqueId: return ColumnData(UniqueIdCells{});
    case FrameColumnType::Int64: return ColumnData(Int64Cells{});
    case FrameColumnType::Float64: return ColumnData(Float64Cells{});
    case FrameColumnType::String: return ColumnData(StringCells{});
    case FrameColumnType::Boolean: return ColumnData(BooleanCells{});
    case FrameColumnType::DateTime: return ColumnData(DateCells{});
    case FrameColumnType::Values: return ColumnData(ValueCells{});
  }
  // A code outside the listed types yields Int64 cells, the same state as a default-constructed
  // ColumnData.
  return ColumnData(Int64Cells{});
}

size_t ColumnData::size() const {
  return std::visit([](const auto& v) { return v.size(); }, cells_);
}

void ColumnData::reserve(size_t n) {
  std::visit([n](auto& v) { v.reserve(n); }, cells_);
}

void ColumnData::push_null() {
  // emplace_back without arguments builds an optional that holds nothing, so one lambda serves
  // every cell type.
  std::visit([](auto& v) { v.emplace_back(); }, cells_);
}

bool ColumnData::is_null(size_t row) const {
  // The bound is tested before the cell is indexed, so a row past the end reads as null instead of
  // touching memory outside the vector.
  return std::visit([row](const auto& v) { return row >= v.size() || !v[row].has_value(); }, cells_);
}

std::optional<Value> ColumnData::get(size_t row) const {
  if (is_null(row)) return std::nullopt;
  // The case numbers are positions in Storage and must move with its alternatives. The null test
  // above has already excluded absent cells and rows past the end, so each dereference here finds
  // a value.
  switch (cells_.index()) {
    case 0: return Value::unique_id(*std::get<0>(cells_)[row]);
    case 1: return Value::int64(*std::get<1>(cells_)[row]);
    case 2: return Value::float64(*std::get<2>(cells_)[row]);
    case 3: return Value::string(*std::get<3>(cells_)[row]);
    case 4: return Value::boolean(*std::get<4>(cells_)[row]);
    case 5: return Value::date(*std::get<5>(cells_)[row]);
    // A Values cell is already a Value and is returned as a copy with its own kind.
    case 6: return *std::get<6>(cells_)[row];
  }
  return std::nullopt;
}

// ---- DataFrame --------------------------------------------------------------

void DataFrame::append_unchecked(std::string name, FrameColumnType type, ColumnData data) {
  // The index entry is written before the push, while columns_.size() is still the new column's
  // position, and before name is moved away. For names a, b, a the index ends with a at 2, and
  // column 0 can then be reached by position only.
  index_.insert_or_assign(name, columns_.size());
  columns_.push_back(Column{std::move(data), std::move(name), type});
}

DataFrame DataFrame::from_columns(std::vector<std::pair<std::string, FrameColumnType>> columns) {
  DataFrame f;
  f.columns_.reserve(columns.size());
  for (auto& [name, type] : columns) f.append_unchecked(std::move(name), type, ColumnData::empty(type));
  return f;
}

Expected<void, std::string> DataFrame::add_column(std::string name, FrameColumnType type, ColumnData data) {
  // Both checks come before the append, so a failure leaves columns and index as they were.
  if (index_.contains(name)) return unexpected("Column " + name + " already exists");
  if (data.type() != type) return unexpected("Data type mismatch for column " + name);
  append_unchecked(std::move(name), type, std::move(data));
  return {};
}

namespace {

template <class T>
ColumnData repeated(T v, size_t n) {
  // Every cell holds a value, none is null. With n = 0 the column is empty but still has the type
  // that T selects.
  return ColumnData(std::vector<std::optional<T>>(n, std::optional<T>(std::move(v))));
}

std::string point_text(const Point& p) {
  // Longitude comes first. Constant columns and row cells both use this text, so equal points read
  // the same: lon 2.5 and lat 3 give POINT(2.5 3).
  return "POINT(" + format_float_plain(p.lon) + " " + format_float_plain(p.lat) + ")";
}

}  // namespace

Expected<void, std::string> DataFrame::add_constant_column(std::string name, Value value) {
  // Read before the new column exists. In a frame without columns it is 0, so the call adds an
  // empty column that carries just a name and a type.
  size_t n = row_count();
  FrameColumnType type;
  ColumnData data;
  // Each accepted kind sets type and data as a pair, so the type check in add_column holds.
  // Refused kinds return from inside the switch, before the name is looked at.
  switch (value.tag()) {
    case ValueTag::UniqueId: type = FrameColumnType::UniqueId; data = repeated(value.as_unique_id(), n); break;
    case ValueTag::Int64: type = FrameColumnType::Int64; data = repeated(value.as_int64(), n); break;
    case ValueTag::Float64: type = FrameColumnType::Float64; data = repeated(value.as_float64(), n); break;
    case ValueTag::String: type = FrameColumnType::String; data = repeated(std::move(value.as_string()), n); break;
    case ValueTag::Boolean: type = FrameColumnType::Boolean; data = repeated(value.as_boolean(), n); break;
    case ValueTag::DateTime: type = FrameColumnType::DateTime; data = repeated(value.as_date(), n); break;
    case ValueTag::Point: type = FrameColumnType::String; data = repeated(point_text(value.as_point()), n); break;
    case ValueTag::Null:
      return unexpected(std::string("Cannot add a constant column with Null value"));
    case ValueTag::NodeRef:
      return unexpected(std::string("Cannot add a constant column with NodeRef value"));
    case ValueTag::Duration:
      return unexpected(std::string(
          "Cannot add a constant column with Duration value \xE2\x80\x94 durations are query-time-only (0.9.0 Cluster 2)"));
    case ValueTag::Node:
    case ValueTag::Relationship:
    case ValueTag::Path:
    case ValueTag::List:
    case ValueTag::Map:
    default:
      return unexpected(std::string(
          "Cannot add a constant column with List/Map/Node/Relationship/Path value \xE2\x80\x94 collection and "
          "graph-entity variants are query-result-time values, not column types"));
  }
  return add_column(std::move(name), type, std::move(data));
}

std::optional<size_t> DataFrame::column_index(std::string_view name) const {
  // This absl build has its own string_view type.
  auto it = index_.find(absl::string_view(name.data(), name.size()));
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

size_t DataFrame::row_count() const { return columns_.empty() ? 0 : columns_.front().data.size(); }

const DataFrame::Column* DataFrame::column(std::string_view name) const {
  auto i = column_index(name);
  // The pointer goes into the columns_ vector, so appending a column may reallocate and leave it
  // dangling.
  return i ? &columns_[*i] : nullptr;
}

std::optional<Value> DataFrame::get(size_t column, size_t row) const {
  if (column >= columns_.size()) return std::nullopt;
  // Only the column position is checked here; ColumnData::get handles a row past the end.
  return columns_[column].data.get(row);
}

std::optional<Value> DataFrame::get(std::string_view column, size_t row) const {
  // The parameter hides the method of the same name, hence the explicit this.
  const Column* c = this->column(column);
  return c ? c->data.get(row) : std::nullopt;
}

// ---- from_rows --------------------------------------------------------------

namespace {

// What one column holds, gathered in a single pass before any cell is built,
// so the chosen type can hold every value unchanged.
struct ColumnSurvey {
  std::optional<FrameColumnType> first;  // the type set by the first deciding value
  bool unique_id = false;
  bool int64 = false;
  bool int64_outside_u32 = false;   // an Int64 a UniqueId cannot hold
  bool int64_inexact_double = false;  // an Int64 that has no exact double
  bool float64 = false;
  bool string = false;
  bool boolean = false;
  bool date = false;
  bool point = false;

  // Flags are only ever set, so apart from the first deciding value the outcome does not depend on
  // row order.
  void see(const Value& v) {
    switch (v.tag()) {
      case ValueTag::UniqueId: decide(FrameColumnType::UniqueId); unique_id = true; break;
      case ValueTag::Int64: {
        decide(FrameColumnType::Int64);
        int64 = true;
        int64_t i = v.as_int64();
        if (i < 0 || i > int64_t(UINT32_MAX)) int64_outside_u32 = true;
        // 2^63 is where the double of INT64_MAX lands; it has no int64.
        double d = double(i);
        // The range test must come first, since casting 2^63 back to int64_t is undefined. The
        // round trip finds the rest: 9007199254740993 becomes 9007199254740992 as a double and is
        // flagged.
        if (d >= 9223372036854775808.0 || int64_t(d) != i) int64_inexact_double = true;
        break;
      }
      case ValueTag::Float64: decide(FrameColumnType::Float64); float64 = true; break;
      case ValueTag::String: decide(FrameColumnType::String); string = true; break;
      case ValueTag::Boolean: decide(FrameColumnType::Boolean); boolean = true; break;
      case ValueTag::DateTime: decide(FrameColumnType::DateTime); date = true; break;
      case ValueTag::Point: decide(FrameColumnType::String); point = true; break;
      case ValueTag::Null:
      case ValueTag::NodeRef:
        // These decide nothing, so leading nulls leave the type to a later value.
        break;
      default:  // Duration, collections and graph entities
        // Sets no flag, so such a value counts only when it comes first: a List then 5 gives a
        // String column, while 5 then a List stays Int64 with a null cell.
        decide(FrameColumnType::String);
        break;
    }
  }
  void decide(FrameColumnType t) {
    if (!first) first = t;
  }

  // The first-decided type, widened until every value fits unchanged.
  FrameColumnType resolve() const {
    // No value decided the column: there were no rows, or just Null and NodeRef cells.
    if (!first) return FrameColumnType::Int64;
    bool numeric = unique_id || int64 || float64;
    // The three number kinds count as one because they can widen into each other. 1 and 2.5 give
    // one kind and stay numeric; 1 and true give two and need text.
    int kinds = int(numeric) + int(string || point) + int(boolean) + int(date);
    switch (*first) {
      case FrameColumnType::String:
        return FrameColumnType::String;
      case FrameColumnType::Boolean:
      case FrameColumnType::DateTime:
        return kinds > 1 ? FrameColumnType::String : *first;
      case FrameColumnType::Values:
        return FrameColumnType::Values;
      case FrameColumnType::UniqueId:
      case FrameColumnType::Int64:
      case FrameColumnType::Float64:
        if (kinds > 1) return FrameColumnType::String;
        // An inexact integer matters only beside a float: 9007199254740993 with 0.5 becomes text,
        // but without floats the column keeps its integer type. UniqueId values need no such test,
        // as a double holds every 32-bit integer.
        if (float64) return int64_inexact_double ? FrameColumnType::String : FrameColumnType::Float64;
        // Ids followed by 7 stay UniqueId, while ids followed by -1 become Int64. A column that
        // began as Int64 needs no change, since it can hold every id.
        if (*first == FrameColumnType::UniqueId && int64_outside_u32) return FrameColumnType::Int64;
        return *first;
    }
    return FrameColumnType::String;
  }
};

// Appends `v` to a column of the resolved type. The survey guarantees that
// every value of a listed kind converts exactly; the remaining kinds (no
// column form) become null cells.
void push_cell(ColumnData& col, Value& v) {
  // Each case appends exactly one cell, null if need be, which keeps the column in step with the
  // rows. Text and Values cells are moved out of v, so a value can be pushed only once.
  switch (col.type()) {
    case FrameColumnType::UniqueId: {
      auto& c = *col.unique_ids();
      if (v.is(ValueTag::UniqueId)) c.emplace_back(v.as_unique_id());
      else if (v.is(ValueTag::Int64)) c.emplace_back(uint32_t(v.as_int64()));  // in range: surveyed
      else c.emplace_back();
      return;
    }
    case FrameColumnType::Int64: {
      auto& c = *col.int64s();
      if (v.is(ValueTag::UniqueId)) c.emplace_back(int64_t(v.as_unique_id()));
      else if (v.is(ValueTag::Int64)) c.emplace_back(v.as_int64());
      else c.emplace_back();
      return;
    }
    case FrameColumnType::Float64: {
      auto& c = *col.float64s();
      if (v.is(ValueTag::UniqueId)) c.emplace_back(double(v.as_unique_id()));
      else if (v.is(ValueTag::Int64)) c.emplace_back(double(v.as_int64()));  // exact: surveyed
      else if (v.is(ValueTag::Float64)) c.emplace_back(v.as_float64());
      else c.emplace_back();
      return;
    }
    case FrameColumnType::String: {
      auto& c = *col.strings();
      switch (v.tag()) {
        case ValueTag::UniqueId: c.emplace_back(std::to_string(v.as_unique_id())); break;
        case ValueTag::Int64: c.emplace_back(std::to_string(v.as_int64())); break;
        // A whole float loses its point here, so 3.0 reads the same as the integer 3. NaN becomes
        // the text NaN, not a null cell.
        case ValueTag::Float64: c.emplace_back(format_float_plain(v.as_float64())); break;
        case ValueTag::String: c.emplace_back(std::move(v.as_string())); break;
        case ValueTag::Boolean: c.emplace_back(v.as_boolean() ? "true" : "false"); break;
        case ValueTag::DateTime: c.emplace_back(format_date(v.as_date())); break;
        case ValueTag::Point: c.emplace_back(point_text(v.as_point())); break;
        default: c.emplace_back(); break;
      }
      return;
    }
    case FrameColumnType::Boolean: {
      auto& c = *col.booleans();
      // A number or text in a Boolean column would have made it String, so what falls through here
      // is Null, NodeRef or a kind without a column form.
      if (v.is(ValueTag::Boolean)) c.emplace_back(v.as_boolean());
      else c.emplace_back();
      return;
    }
    case FrameColumnType::DateTime: {
      auto& c = *col.dates();
      if (v.is(ValueTag::DateTime)) c.emplace_back(v.as_date());
      else c.emplace_back();
      return;
    }
    case FrameColumnType::Values: {
      auto& c = *col.values();
      // Null turns into an absent cell, which keeps the rule that ValueCells never store the Null
      // value.
      if (v.is_null()) c.emplace_back();
      else c.emplace_back(std::move(v));
      return;
    }
  }
}

}  // namespace

Expected<DataFrame, std::string> DataFrame::from_rows(std::vector<std::string> names,
                                                      std::vector<std::vector<Value>> rows) {
  const size_t width = names.size();
  // All lengths are checked first because the loops below index row[c] without a bound check. With
  // two names, a second row of three values fails as "Row 1 has 3 values but expected 2 columns".
  for (size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].size() != width) {
      return unexpected("Row " + std::to_string(r) + " has " + std::to_string(rows[r].size()) +
                        " values but expected " + std::to_string(width) + " columns");
    }
  }

  std::vector<ColumnSurvey> surveys(width);
  // Rows are visited in order, which is what gives "first deciding value" its meaning. The survey
  // must finish before any cell is built, since the last row can still widen a column.
  for (const auto& row : rows)
    for (size_t c = 0; c < width; ++c) surveys[c].see(row[c]);

  DataFrame f;
  f.columns_.reserve(width);
  for (size_t c = 0; c < width; ++c) {
    FrameColumnType type = surveys[c].resolve();
    ColumnData data = ColumnData::empty(type);
    data.reserve(rows.size());
    // Consumes the row values, which is possible because rows was taken by value and the survey is
    // done with them.
    for (auto& row : rows) push_cell(data, row[c]);
    // Goes past the duplicate check of add_column, so repeated names are accepted and the last one
    // wins the lookup.
    f.append_unchecked(std::move(names[c]), type, std::move(data));
  }
  return f;
}

}  // namespace ombrix
