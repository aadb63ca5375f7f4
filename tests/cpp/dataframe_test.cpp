// DataFrame: typed cells, columns by name, constant columns, and building a
// frame from query rows without changing any value.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "datatypes/dataframe.h"
#include "datatypes/date.h"
#include "datatypes/values.h"

namespace ombrix {
namespace {

using T = FrameColumnType;
using Cell = std::optional<Value>;

// Short builders that keep the tables below readable. They also fix the variant: U(5) and I(5) are
// both five but different cells, and same_cell() tells them apart.
Value U(uint32_t v) { return Value::unique_id(v); }
Value I(int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
Value S(std::string v) { return Value::string(std::move(v)); }
Value B(bool v) { return Value::boolean(v); }
// Dereferences the result of from_ymd, so it may only be given real calendar dates.
Value Dt(int32_t y, uint32_t m, uint32_t d) { return Value::date(*Date::from_ymd(y, m, d)); }
Value N() { return Value::null(); }

// Prints an empty cell as "none", which tells it apart from a cell that wrongly holds a Null
// value.
std::string show(const Cell& c) { return c ? c->debug_text() : "none"; }

// Same variant and payload; NaN equal to NaN (a NaN cell must stay NaN).
bool same_cell(const Cell& a, const Cell& b) {
  // An empty cell equals only another empty cell; once this has passed, both sides are empty or
  // both hold a value.
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->is(ValueTag::Float64) && b->is(ValueTag::Float64) && std::isnan(a->as_float64()))
    return std::isnan(b->as_float64());
  // Under floating-point rules -0.0 == 0.0 is true, so the sign bit is compared as well. Otherwise
  // a lost sign would go unnoticed.
  if (a->is(ValueTag::Float64) && b->is(ValueTag::Float64))  // keep the sign of zero
    return std::signbit(a->as_float64()) == std::signbit(b->as_float64()) && *a == *b;
  return *a == *b;
}

// A one-column frame from the given column values.
DataFrame one_column(std::vector<Value> values) {
  // Turns the list into rows of one cell each, as from_rows takes its input by row. The shape is
  // then right by construction, so a failure here points at the conversion itself.
  std::vector<std::vector<Value>> rows;
  for (auto& v : values) rows.push_back({std::move(v)});
  auto f = DataFrame::from_rows({"c"}, std::move(rows));
  EXPECT_TRUE(f.has_value());
  return std::move(f).value();
}

// One column to infer: its input values, the column type they must lead to and the cells that must
// be read back.
struct InferCase {
  const char* what;
  std::vector<Value> values;
  T type;
  // An empty entry, {}, stands for a cell that reads back as none.
  std::vector<Cell> cells;
};

TEST(DataFrameFromRows, InferenceAndWidening) {
  // Above 4294967295, the largest id that fits in 32 bits, so a UniqueId column cannot hold it and
  // has to widen.
  const int64_t big = 5'000'000'000;
  // This is 9007199254740993, the first positive integer a double cannot hold; converted, it would
  // become 9007199254740992.
  const int64_t two53p1 = (int64_t(1) << 53) + 1;
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  // Widening goes from UniqueId through Int64 and Float64 to String and also converts the cells
  // already stored: null, 5, 2.5 starts as Int64 and ends as Float64 with 5.0. A number column
  // turns to Float64 only if its integers survive exactly. 2^62 does, being a power of two, while
  // the largest Int64 does not, so that column becomes text. Points are written with the second
  // coordinate first: point(59.5, 10.0) gives POINT(10 59.5).
  const std::vector<InferCase> cases = {
      {"first value decides: Int64", {N(), I(5), I(-7)}, T::Int64, {{}, I(5), I(-7)}},
      {"float then int is Float64", {N(), F(2.5), I(5)}, T::Float64, {{}, F(2.5), F(5.0)}},
      {"string column keeps a later boolean as text", {S("a"), B(true), B(false)}, T::String,
       {S("a"), S("true"), S("false")}},
      {"only nulls is an Int64 column of nulls", {N(), N()}, T::Int64, {{}, {}}},
      {"NodeRef decides nothing and is null", {Value::node_ref(3), N(), I(3)}, T::Int64, {{}, {}, I(3)}},
      {"UniqueId keeps ints that fit", {U(7), I(5), I(4294967295)}, T::UniqueId, {U(7), U(5), U(4294967295)}},
      {"Int64 column widens ids", {I(-1), U(7)}, T::Int64, {I(-1), I(7)}},
      {"Boolean stays Boolean", {N(), B(true), B(false)}, T::Boolean, {{}, B(true), B(false)}},
      {"DateTime stays DateTime", {Dt(2024, 3, 5), Value::node_ref(1)}, T::DateTime, {Dt(2024, 3, 5), {}}},

      // Mended: none of these may lose or alter a value.
      {"UniqueId widens to Int64 for 5e9", {U(7), I(big)}, T::Int64, {I(7), I(big)}},
      {"UniqueId widens to Int64 for a negative", {U(7), I(-1)}, T::Int64, {I(7), I(-1)}},
      {"Int64 widens to Float64 for 2.5", {N(), I(5), F(2.5)}, T::Float64, {{}, F(5.0), F(2.5)}},
      {"UniqueId widens to Float64", {U(7), F(0.5)}, T::Float64, {F(7.0), F(0.5)}},
      {"integral float still makes Float64", {I(5), F(2.0)}, T::Float64, {F(5.0), F(2.0)}},
      {"Float64 with an int beyond 2^53 becomes text", {F(1.5), I(two53p1)}, T::String,
       {S("1.5"), S("9007199254740993")}},
      {"Int64 max and a float become text", {I(i64max), F(-0.5)}, T::String,
       {S("9223372036854775807"), S("-0.5")}},
      {"2^62 has an exact double", {F(0.5), I(int64_t(1) << 62)}, T::Float64, {F(0.5), F(4611686018427387904.0)}},
      {"Boolean widens to String for an int", {B(true), I(1)}, T::String, {S("true"), S("1")}},
      {"Boolean widens to String for a string", {B(false), S("x")}, T::String, {S("false"), S("x")}},
      {"DateTime widens to String", {Dt(2024, 3, 5), S("2024-03-05"), F(1e21)}, T::String,
       {S("2024-03-05"), S("2024-03-05"), S("1000000000000000000000")}},
      {"numbers widen to String for a date", {I(3), Dt(-1, 12, 31)}, T::String, {S("3"), S("-0001-12-31")}},
      {"numbers widen to String for a point", {U(3), Value::point(59.5, 10.0)}, T::String,
       {S("3"), S("POINT(10 59.5)")}},

      // Values without a column form decide String when first, are null
      // everywhere and never widen a column.
      {"list first decides String", {Value::list({I(1)}), I(5), F(1e-7)}, T::String, {{}, S("5"), S("0.0000001")}},
      {"duration first decides String", {Value::duration(1, 2, 3), B(true)}, T::String, {{}, S("true")}},
      {"a later list keeps Boolean", {B(true), Value::list({}), Value::map({})}, T::Boolean, {B(true), {}, {}}},
      {"a later duration keeps Int64", {I(1), Value::duration(0, 0, 1)}, T::Int64, {I(1), {}}},
      {"point decides String", {Value::point(-1.25, 2.0), N(), F(-0.0)}, T::String,
       {S("POINT(2 -1.25)"), {}, S("-0")}},
      {"float text forms", {S(""), F(std::nan("")), F(-INFINITY), F(0.1 + 0.2), F(5e-324)}, T::String,
       {S(""), S("NaN"), S("-inf"), S("0.30000000000000004"),
        S("0." + std::string(323, '0') + "5")}},
      {"NaN and -0.0 survive in Float64", {F(std::nan("")), F(-0.0), U(0)}, T::Float64,
       {F(std::nan("")), F(-0.0), F(0.0)}},
  };
  for (const InferCase& c : cases) {
    SCOPED_TRACE(c.what);
    DataFrame f = one_column(c.values);
    ASSERT_EQ(f.column_count(), 1u);
    EXPECT_EQ(f.column(0).type, c.type) << frame_column_type_name(f.column(0).type);
    // The declared type and the type of the cells really held are kept separately, so both are
    // checked.
    EXPECT_EQ(f.column(0).data.type(), c.type);
    ASSERT_EQ(f.row_count(), c.cells.size());
    for (size_t r = 0; r < c.cells.size(); ++r)
      EXPECT_TRUE(same_cell(f.get(0, r), c.cells[r])) << "row " << r << ": " << show(f.get(0, r)) << " want "
                                                      << show(c.cells[r]);
  }
}

// Random columns of mixed kinds: every cell must read back as its value, as
// the same number in a wider column, or as a text that parses back to it.
TEST(DataFrameFromRows, NeverChangesAValue) {
  // The fixed seed makes a failing column come up again on the next run.
  std::mt19937_64 rng(7);
  auto uni = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
  // The argument is the highest kind that may be drawn: 3 gives nulls, ids, integers and floats,
  // and 6 adds booleans, dates and strings.
  auto random_value = [&](int kinds) -> Value {
    switch (uni(0, kinds)) {
      case 0: return N();
      case 1: return U(uint32_t(uni(0, UINT32_MAX)));
      case 2: {
        // Draws the magnitude first and the value second. A plain draw over the whole range would
        // almost never give a small number, and the mix of small and huge integers is what decides
        // between the column types. A shift of at most 62 stays within int64_t.
        int64_t shift = uni(0, 62);
        return I(uni(-(int64_t(1) << shift), int64_t(1) << shift));
      }
      // A quotient of integers often has a long fraction, which puts the text form to the test
      // when the column turns into String.
      case 3: return F(double(uni(-1000000, 1000000)) / double(uni(1, 1000)));
      case 4: return B(uni(0, 1) == 1);
      case 5: return Value::date(*Date::from_days(uni(-1000000, 1000000)));
      default: return S("s" + std::to_string(uni(0, 99)));
    }
  };
  for (int trial = 0; trial < 300; ++trial) {
    // Restricting the kinds to the numeric ones makes pure numeric columns common.
    int kinds = trial % 2 == 0 ? 3 : 6;
    std::vector<Value> values;
    for (int i = uni(1, 8); i > 0; --i) values.push_back(random_value(kinds));
    DataFrame f = one_column(values);
    const T type = f.column(0).type;
    for (size_t r = 0; r < values.size(); ++r) {
      const Value& in = values[r];
      Cell out = f.get(0, r);
      SCOPED_TRACE(in.debug_text() + " -> " + show(out) + " in " + frame_column_type_name(type));
      // A null must come back as an empty cell in whatever type the column ended up with.
      if (in.is_null()) {
        EXPECT_FALSE(out.has_value());
        continue;
      }
      ASSERT_TRUE(out.has_value());
      // The column kept the value's own kind, so it has to be identical. NaN is not among the
      // values drawn, so plain equality is enough.
      if (out->tag() == in.tag()) {
        EXPECT_EQ(*out, in);
        continue;
      }
      // From here on the value was converted. Each branch accepts only the kinds that may end up
      // in that column type and turns the cell back to compare it with the input.
      switch (type) {
        case T::Int64:
          ASSERT_TRUE(in.is(ValueTag::UniqueId));
          EXPECT_EQ(out->as_int64(), int64_t(in.as_unique_id()));
          break;
        case T::UniqueId:
          ASSERT_TRUE(in.is(ValueTag::Int64));
          EXPECT_EQ(int64_t(out->as_unique_id()), in.as_int64());
          break;
        case T::Float64: {
          double d = out->as_float64();
          // The integers drawn reach at most 2^62, about 4.6e18, so a cell outside this bound is
          // wrong before it is cast. Casting back to an integer then exposes rounding: 2^53 + 1
          // would return as 2^53.
          ASSERT_TRUE(std::isfinite(d) && std::fabs(d) < 9.3e18);
          if (in.is(ValueTag::UniqueId)) EXPECT_EQ(int64_t(d), int64_t(in.as_unique_id()));
          else EXPECT_EQ(int64_t(d), in.as_int64());
          break;
        }
        case T::String: {
          const std::string& s = out->as_string();
          switch (in.tag()) {
            case ValueTag::UniqueId: EXPECT_EQ(std::stoull(s), in.as_unique_id()); break;
            case ValueTag::Int64: EXPECT_EQ(std::stoll(s), in.as_int64()); break;
            case ValueTag::Float64: EXPECT_EQ(std::strtod(s.c_str(), nullptr), in.as_float64()); break;
            case ValueTag::Boolean: EXPECT_EQ(s, in.as_boolean() ? "true" : "false"); break;
            case ValueTag::DateTime: EXPECT_EQ(parse_date(s), in.as_date()); break;
            default: ADD_FAILURE() << "unexpected kind";
          }
          break;
        }
        // Another kind in a Boolean or DateTime column must have widened it to String, so a
        // converted value cannot occur here.
        default:
          ADD_FAILURE() << "a Boolean or DateTime column holds another kind";
      }
    }
  }
}

TEST(DataFrameFromRows, ShapeNamesAndErrors) {
  // The message counts rows from 0, so the second row is reported as Row 1. A row that is too
  // short is refused just like one that is too long.
  auto bad = DataFrame::from_rows({"a", "b"}, {{I(1), I(2)}, {I(1), I(2), I(3)}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Row 1 has 3 values but expected 2 columns");
  auto short_row = DataFrame::from_rows({"a", "b"}, {{I(1)}});
  ASSERT_FALSE(short_row.has_value());
  EXPECT_EQ(short_row.error(), "Row 0 has 1 values but expected 2 columns");

  // Without rows there is nothing to infer from, yet the columns must still exist. They get Int64,
  // the same type as a column of nulls.
  auto empty = DataFrame::from_rows({"x", "y"}, {});
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->column_count(), 2u);
  EXPECT_EQ(empty->column(0).type, T::Int64);
  EXPECT_EQ(empty->column(1).type, T::Int64);
  EXPECT_EQ(empty->row_count(), 0u);

  // Each column is inferred on its own; a repeated name maps to its last position.
  auto f = DataFrame::from_rows({"k", "v", "k"}, {{S("a"), N(), B(true)}, {S("b"), F(1.5), B(false)}});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->column(0).type, T::String);
  EXPECT_EQ(f->column(1).type, T::Float64);
  EXPECT_EQ(f->column(2).type, T::Boolean);
  EXPECT_EQ(f->column_index("k"), 2u);
  EXPECT_EQ(f->column_index("v"), 1u);
  EXPECT_EQ(f->column_index("K"), std::nullopt);
  // Reading by name goes through the name map and reaches the last "k", a Boolean. The first "k"
  // can still be read by its position, as the next check does.
  EXPECT_TRUE(same_cell(f->get("k", 1), B(false)));
  EXPECT_TRUE(same_cell(f->get(0, 1), S("b")));
  EXPECT_FALSE(f->get(1, 0).has_value());  // null cell: none, not the Null value
  EXPECT_FALSE(f->get(1, 2).has_value());  // past the end
  EXPECT_FALSE(f->get(3, 0).has_value());
  EXPECT_FALSE(f->get("nope", 0).has_value());
}

TEST(DataFrame, FromColumnsAndAddColumn) {
  // Makes empty columns of the given types. Unlike add_column(), it takes a repeated name, which
  // then maps to the last position, 2.
  DataFrame f = DataFrame::from_columns({{"id", T::UniqueId}, {"when", T::DateTime}, {"id", T::String}});
  ASSERT_EQ(f.column_count(), 3u);
  EXPECT_EQ(f.column(1).data.type(), T::DateTime);
  EXPECT_EQ(f.column_index("id"), 2u);
  EXPECT_EQ(f.row_count(), 0u);

  DataFrame g;
  EXPECT_EQ(g.row_count(), 0u);
  ASSERT_TRUE(g.add_column("a", T::Int64, ColumnData(ColumnData::Int64Cells{1, std::nullopt, 3})).has_value());
  EXPECT_EQ(g.row_count(), 3u);
  // The length is not compared with the row count.
  ASSERT_TRUE(g.add_column("b", T::String, ColumnData(ColumnData::StringCells{"x"})).has_value());
  EXPECT_EQ(g.row_count(), 3u);

  // A column that add_column() must refuse, with the exact message.
  struct Bad {
    const char* name;
    T type;
    ColumnData data;
    const char* error;
  };
  // The name is checked before the type: the second case is wrong in both and still reports the
  // existing column. An empty column is also held to its declared type, and the number 9, cast to
  // the enum, matches no kind of cells.
  const Bad bad[] = {
      {"a", T::Float64, ColumnData(ColumnData::Float64Cells{1.0}), "Column a already exists"},
      {"a", T::Int64, ColumnData(ColumnData::Float64Cells{1.0}), "Column a already exists"},
      {"c", T::Int64, ColumnData(ColumnData::Float64Cells{1.0}), "Data type mismatch for column c"},
      {"c", T::UniqueId, ColumnData(ColumnData::Int64Cells{}), "Data type mismatch for column c"},
      {"c", static_cast<T>(9), ColumnData(ColumnData::Int64Cells{}), "Data type mismatch for column c"},
  };
  for (const Bad& b : bad) {
    auto r = g.add_column(b.name, b.type, b.data);
    ASSERT_FALSE(r.has_value()) << b.error;
    EXPECT_EQ(r.error(), b.error);
  }
  // A refused column must leave no trace: the count is unchanged, the name "c" was not registered,
  // and "a" still holds its integers.
  EXPECT_EQ(g.column_count(), 2u);
  EXPECT_EQ(g.column_index("c"), std::nullopt);
  EXPECT_EQ(g.column(0).data.type(), T::Int64);
}

TEST(DataFrame, AddConstantColumn) {
  struct Case {
    const char* what;
    Value v;
    T type;       // when it succeeds
    Cell cell;    // the value of every row
    // Empty when the value is accepted; it then decides which half of the loop body applies.
    const char* error;  // or this message
  };
  // The three escaped bytes are the UTF-8 form of an em dash, written out so that the comparison
  // does not depend on the encoding of the source.
  const char* kCollections =
      "Cannot add a constant column with List/Map/Node/Relationship/Path value \xE2\x80\x94 collection and "
      "graph-entity variants are query-result-time values, not column types";
  // A constant follows stricter rules than a cell read from rows: a null or a list becomes an
  // empty cell there, but here it is refused, as it would give the whole column no value. A point
  // is still accepted and stored as text.
  const std::vector<Case> cases = {
      {"id", U(9), T::UniqueId, U(9), ""},
      {"int", I(-4), T::Int64, I(-4), ""},
      {"float", F(0.25), T::Float64, F(0.25), ""},
      {"string", S("k"), T::String, S("k"), ""},
      {"bool", B(false), T::Boolean, B(false), ""},
      {"date", Dt(2020, 2, 29), T::DateTime, Dt(2020, 2, 29), ""},
      {"point", Value::point(59.5, 10.0), T::String, S("POINT(10 59.5)"), ""},
      {"null", N(), T::Int64, {}, "Cannot add a constant column with Null value"},
      {"noderef", Value::node_ref(1), T::Int64, {}, "Cannot add a constant column with NodeRef value"},
      {"duration", Value::duration(0, 1, 0), T::Int64, {},
       "Cannot add a constant column with Duration value \xE2\x80\x94 durations are query-time-only (0.9.0 "
       "Cluster 2)"},
      {"list", Value::list({I(1)}), T::Int64, {}, kCollections},
      {"map", Value::map({}), T::Int64, {}, kCollections},
      {"node", Value::node(NodeValue{}), T::Int64, {}, kCollections},
      {"rel", Value::relationship(RelValue{}), T::Int64, {}, kCollections},
      {"path", Value::path(PathValue{}), T::Int64, {}, kCollections},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Three rows, so the constant must be repeated three times; a new frame per case keeps the
    // name "c" free.
    auto base = DataFrame::from_rows({"k"}, {{I(1)}, {I(2)}, {I(3)}});
    ASSERT_TRUE(base.has_value());
    DataFrame f = std::move(base).value();
    auto r = f.add_constant_column("c", c.v);
    if (*c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
      // After a refusal the frame still has just its original column.
      EXPECT_EQ(f.column_count(), 1u);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(f.column_count(), 2u);
    EXPECT_EQ(f.column(1).type, c.type);
    ASSERT_EQ(f.column(1).data.size(), 3u);
    for (size_t row = 0; row < 3; ++row) EXPECT_TRUE(same_cell(f.get(1, row), c.cell)) << show(f.get(1, row));
  }

  // Without columns the constant column is empty; the name check still applies.
  DataFrame empty;
  // The number of repeats comes from the row count, here 0. The column is empty, but it still
  // takes its type from the value.
  ASSERT_TRUE(empty.add_constant_column("c", S("x")).has_value());
  EXPECT_EQ(empty.column(0).type, T::String);
  EXPECT_EQ(empty.row_count(), 0u);
  auto dup = empty.add_constant_column("c", I(1));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error(), "Column c already exists");
  EXPECT_EQ(empty.column_count(), 1u);
}

TEST(ColumnData, Cells) {
  ColumnData c(ColumnData::StringCells{"a", std::nullopt});
  EXPECT_EQ(c.type(), T::String);
  EXPECT_TRUE(same_cell(c.get(0), S("a")));
  // A null cell and a position past the end both read as none, even for the largest index, so
  // get() needs no range check by the caller.
  EXPECT_FALSE(c.get(1).has_value());
  EXPECT_FALSE(c.get(2).has_value());
  EXPECT_FALSE(c.get(SIZE_MAX).has_value());
  // Appends a null without naming the type; the column remains a String column and grows to 3
  // cells.
  c.push_null();
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.is_null(2));
  // The typed accessors return a null pointer when the column holds another type, so callers can
  // test the pointer instead of the type.
  EXPECT_EQ(c.int64s(), nullptr);
  ASSERT_NE(c.strings(), nullptr);
  for (T t : {T::UniqueId, T::Int64, T::Float64, T::String, T::Boolean, T::DateTime})
    EXPECT_EQ(ColumnData::empty(t).type(), t);
}

TEST(FormatFloatPlain, ShortestPositionalText) {
  struct Case {
    double x;
    const char* want;
  };
  // The text is the shortest one that reads back as the same double, without an exponent. Whole
  // numbers lose their point, so 59.0 is "59", and negative zero keeps its sign. The literal
  // 9007199254740993.0 is already rounded to 9007199254740992 before the function sees it.
  const Case cases[] = {
      {2.5, "2.5"},   {59.0, "59"},        {-0.0, "-0"},           {0.0, "0"},
      {1e-7, "0.0000001"}, {1e21, "1000000000000000000000"}, {123456.789, "123456.789"},
      {-1.5e-3, "-0.0015"}, {0.1 + 0.2, "0.30000000000000004"}, {9007199254740993.0, "9007199254740992"},
      {INFINITY, "inf"},     {-INFINITY, "-inf"}, {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_float_plain(c.x), c.want) << c.want;
  // Round trip over awkward doubles.
  std::mt19937_64 rng(11);
  for (int i = 0; i < 2000; ++i) {
    // Random bit patterns reach the whole range of exponents, including tiny and huge numbers that
    // a uniform draw would miss. Patterns that are NaN or infinite are skipped, as their text is
    // covered by the table.
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, 8);
    if (!std::isfinite(d)) continue;
    std::string s = format_float_plain(d);
    // An exponent would still parse, so the round trip alone would not notice it; this check holds
    // the text to plain positional digits.
    EXPECT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    EXPECT_EQ(std::strtod(s.c_str(), nullptr), d) << s;
  }
}

}  // namespace
}  // namespace ombrix
