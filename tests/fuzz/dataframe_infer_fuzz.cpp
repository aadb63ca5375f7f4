// libFuzzer target over the column-type inference of DataFrame::from_rows.
// The Python loaders convert pandas cells to Values before any inference, so
// the inference core is pure C++ over Values; the fuzzer builds those Values
// from binary records (the value decoder is fuzzed on its own elsewhere).
//
// Input: one byte giving the row width (1..8), then binary records of Values
// (decode_value), taken row by row until the input ends or a record does not
// decode; an incomplete last row is dropped. Flag bit 3 of the first byte
// adds a row of the wrong width, which must be refused.
//
// Invariants (the documented promise: the chosen type holds every value
// unchanged):
// - no crash or sanitizer report; a wrong row width is an error value;
// - every column has one cell per row;
// - a value of a kind with a column form (UniqueId, Int64, Float64, String,
//   Boolean, DateTime, Point) gives a non-null cell; in a column of its own
//   type the cell equals it; a numeric value in a wider numeric column keeps
//   its exact number; in a String column a String stays the same text;
// - Null, NodeRef, Duration, collections and graph entities give null cells;
// - a column whose deciding values are all of one type is of that type;
// - add_constant_column refuses exactly the kinds without a column form.
//
// Build (clang 14; the fuzzers link the sanitized engine library):
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_FUZZ=ON \
//       -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link
//   ninja -C build/fuzz -j3 dataframe_infer_fuzz
//
// Run:
//
//   mkdir -p /tmp/corpus-frame && cp tests/fuzz/corpus/dataframe_infer_fuzz/* /tmp/corpus-frame/
//   build/fuzz/dataframe_infer_fuzz -max_len=4096 -max_total_time=900 -rss_limit_mb=2048 -timeout=10 \
//       /tmp/corpus-frame
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/dataframe.h"
#include "datatypes/value_codec.h"
#include "fuzz_check.h"

namespace {

using namespace ombrix;

bool has_column_form(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId:
    case ValueTag::Int64:
    case ValueTag::Float64:
    case ValueTag::String:
    case ValueTag::Boolean:
    case ValueTag::DateTime:
    case ValueTag::Point: return true;
    default: return false;
  }
}

// The column type a value would decide alone; none for a value that decides
// nothing (Null, NodeRef).
std::optional<FrameColumnType> own_type(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return FrameColumnType::UniqueId;
    case ValueTag::Int64: return FrameColumnType::Int64;
    case ValueTag::Float64: return FrameColumnType::Float64;
    case ValueTag::String: return FrameColumnType::String;
    case ValueTag::Boolean: return FrameColumnType::Boolean;
    case ValueTag::DateTime: return FrameColumnType::DateTime;
    case ValueTag::Null:
    case ValueTag::NodeRef: return std::nullopt;
    default: return FrameColumnType::String;
  }
}

bool is_number(const Value& v) {
  return v.is(ValueTag::UniqueId) || v.is(ValueTag::Int64) || v.is(ValueTag::Float64);
}

// The exact number a numeric cell or value holds, compared without rounding.
bool same_number(const Value& in, const Value& cell) {
  if (in.is(ValueTag::Float64)) {
    const double d = in.as_float64();
    return cell.is(ValueTag::Float64) && (cell.as_float64() == d || (std::isnan(d) && std::isnan(cell.as_float64())));
  }
  const int64_t i = in.is(ValueTag::UniqueId) ? int64_t(in.as_unique_id()) : in.as_int64();
  if (cell.is(ValueTag::UniqueId)) return int64_t(cell.as_unique_id()) == i;
  if (cell.is(ValueTag::Int64)) return cell.as_int64() == i;
  if (cell.is(ValueTag::Float64)) {
    const double d = cell.as_float64();
    return d >= -9223372036854775808.0 && d < 9223372036854775808.0 && int64_t(d) == i;
  }
  return false;
}

void check_cell(const Value& in, const DataFrame& f, size_t c, size_t r) {
  const FrameColumnType type = f.column(c).type;
  const std::optional<Value> cell = f.get(c, r);
  if (!has_column_form(in)) {
    OMBRIX_FUZZ_CHECK(!cell, "column %zu row %zu: a %s gave a cell", c, r, value_tag_name(in.tag()));
    return;
  }
  OMBRIX_FUZZ_CHECK(cell, "column %zu row %zu: a %s gave a null cell", c, r, value_tag_name(in.tag()));
  OMBRIX_FUZZ_CHECK(uint32_t(cell->tag()) == uint32_t(type), "column %zu: a cell of another type", c);
  if (type == FrameColumnType::String) {
    if (in.is(ValueTag::String))
      OMBRIX_FUZZ_CHECK(cell->as_string() == in.as_string(), "column %zu row %zu: the text changed", c, r);
    return;
  }
  if (is_number(in)) {
    OMBRIX_FUZZ_CHECK(same_number(in, *cell), "column %zu row %zu: a %s changed in a %s column", c, r,
                      value_tag_name(in.tag()), frame_column_type_name(type));
    return;
  }
  OMBRIX_FUZZ_CHECK(in.tag() == cell->tag() && in == *cell, "column %zu row %zu: the value changed", c, r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t width = 1 + (data[0] & 7);
  const bool ragged = (data[0] & 8) != 0;

  std::vector<Value> values;
  BinrecReader reader(std::span<const uint8_t>(data + 1, size - 1));
  while (reader.remaining() > 0 && values.size() < 4096) {
    auto v = decode_value(reader);
    if (!v) break;
    values.push_back(std::move(*v));
  }
  std::vector<std::vector<Value>> rows;
  for (size_t i = 0; i + width <= values.size(); i += width)
    rows.emplace_back(values.begin() + i, values.begin() + i + width);
  std::vector<std::string> names;
  for (size_t c = 0; c < width; ++c) names.push_back("c" + std::to_string(c));

  if (ragged) {
    auto bad = rows;
    bad.insert(bad.begin() + bad.size() / 2, std::vector<Value>(width + 1));
    auto refused = DataFrame::from_rows(names, std::move(bad));
    OMBRIX_FUZZ_CHECK(!refused && refused.error().starts_with("Row "), "a ragged row was accepted");
  }

  auto frame = DataFrame::from_rows(names, rows);
  OMBRIX_FUZZ_CHECK(frame, "rows of the right width were refused: %s", frame.error().c_str());
  OMBRIX_FUZZ_CHECK(frame->column_count() == width, "%zu columns for %zu names", frame->column_count(), width);
  for (size_t c = 0; c < width; ++c) {
    OMBRIX_FUZZ_CHECK(frame->column(c).data.size() == rows.size(), "column %zu has %zu cells for %zu rows", c,
                      frame->column(c).data.size(), rows.size());
    OMBRIX_FUZZ_CHECK(frame->column(c).type == frame->column(c).data.type(), "column %zu: type and data differ", c);
    std::optional<FrameColumnType> only;
    bool one_type = true;
    for (size_t r = 0; r < rows.size(); ++r) {
      check_cell(rows[r][c], *frame, c, r);
      if (auto t = own_type(rows[r][c])) {
        if (only && *only != *t) one_type = false;
        only = t;
      }
    }
    if (one_type) {
      OMBRIX_FUZZ_CHECK(frame->column(c).type == only.value_or(FrameColumnType::Int64),
                        "column %zu: values of one type %s made a %s column", c,
                        frame_column_type_name(only.value_or(FrameColumnType::Int64)),
                        frame_column_type_name(frame->column(c).type));
    }
  }

  // A constant column of each distinct kind, on a copy of the frame.
  for (size_t i = 0; i < values.size() && i < 16; ++i) {
    DataFrame f = *frame;
    auto added = f.add_constant_column("k", values[i]);
    OMBRIX_FUZZ_CHECK(added.has_value() == has_column_form(values[i]), "add_constant_column of a %s: %s",
                      value_tag_name(values[i].tag()), added ? "accepted" : added.error().c_str());
    if (added) {
      OMBRIX_FUZZ_CHECK(f.column("k")->data.size() == f.row_count(), "a constant column of the wrong length");
    }
  }
  return 0;
}
