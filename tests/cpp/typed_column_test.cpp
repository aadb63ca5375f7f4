// Typed columns: kinds, push/get/set/null per kind, text layout, promotion,
// day numbers, heap accounting and the overflow-record codec (including
// records and column files built by Python's struct module).
#include "graph/storage/typed_column.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "common/fs.h"
#include "graph/storage/column_store.h"

namespace ombrix {
namespace {

// Exercises typed columns and the overflow-record codec by comparing what they store and return
// with hand-written bytes, hand-written tables and Python's output. The column tests push and set
// values, then look through storage() at the value, offset and null-flag arrays behind them.
// Spilling to disk or opening files swaps heap arrays for mapped ones, and the same reads and
// writes are repeated on those. The record tests build bytes with the builder or with the small
// little-endian helpers and read them back by lookup, listing and visiting. Where Python takes
// part, the test is skipped if python3 does not run.
Date ymd(int32_t y, uint32_t m, uint32_t d) { return *Date::from_ymd(y, m, d); }

// Copies the array out, whether it is mapped or on the heap, so that it can be compared with a
// plain vector literal.
template <class T>
std::vector<T> part(const MmapOrVec<T>& v) {
  return v.to_vector();
}

// Returns a reference into the column's own storage, so it shows later changes and must not
// outlive the column. std::get throws if the column is of another kind.
const TypedColumn::StrCol& str_parts(const TypedColumn& c) { return std::get<TypedColumn::StrCol>(c.storage()); }

// ---- kinds --------------------------------------------------------------------------------

TEST(TypedColumnTest, NewForTypeMatchesNamesInAnyCase) {
  struct Case {
    const char* name;
    ColumnKind kind;
  };
  // Names must match in full apart from case. "str", "integer" and "int64 " with its trailing
  // space are not trimmed or guessed at: they give a Mixed column, as the empty name does.
  const std::vector<Case> cases = {
      {"int64", ColumnKind::Int64},     {"INT64", ColumnKind::Int64},   {"Float64", ColumnKind::Float64},
      {"uniqueid", ColumnKind::UniqueId}, {"UniqueId", ColumnKind::UniqueId}, {"bool", ColumnKind::Bool},
      {"Boolean", ColumnKind::Bool},    {"date", ColumnKind::Date},     {"DATETIME", ColumnKind::Date},
      {"String", ColumnKind::Str},      {"str", ColumnKind::Mixed},     {"integer", ColumnKind::Mixed},
      {"", ColumnKind::Mixed},          {"mixed", ColumnKind::Mixed},   {"int64 ", ColumnKind::Mixed},
  };
  for (const auto& c : cases) {
    TypedColumn col = TypedColumn::new_for_type(c.name);
    EXPECT_EQ(col.kind(), c.kind) << '"' << c.name << '"';
    EXPECT_EQ(col.len(), 0u);
  }
  // The text kind reports "string", not "str". The shorter name would come back as Mixed and break
  // the round trip checked below.
  const std::vector<std::pair<ColumnKind, const char*>> names = {
      {ColumnKind::Int64, "int64"}, {ColumnKind::Float64, "float64"}, {ColumnKind::UniqueId, "uniqueid"},
      {ColumnKind::Bool, "bool"},   {ColumnKind::Date, "date"},       {ColumnKind::Str, "string"},
      {ColumnKind::Mixed, "mixed"}};
  for (auto [kind, name] : names) {
    EXPECT_EQ(TypedColumn::new_kind(kind).type_name(), name);
    // A column made from its own type name has its kind again.
    EXPECT_EQ(TypedColumn::new_for_type(name).kind(), kind);
  }
  // A text column of n rows has n + 1 offsets, so one with no rows already holds the single offset
  // 0.
  EXPECT_EQ(part(str_parts(TypedColumn::new_for_type("string")).offsets), std::vector<uint64_t>{0});
}

// ---- push / get / set / null per kind ------------------------------------------------------------

struct KindCase {
  const char* type;
  Value a, b;      // two values the kind holds
  // For the mixed row this holds a Null, which the test pushes and expects to be accepted.
  Value refused;   // a value it does not hold
};

// The values include the largest int64 and the largest unique id, which shows that neither is
// reserved as a null marker. The floats are exact binary fractions, so they can be compared for
// equality.
std::vector<KindCase> kind_cases() {
  return {
      {"int64", Value::int64(-5), Value::int64(INT64_MAX), Value::float64(7.0)},
      {"float64", Value::float64(2.5), Value::float64(-0.125), Value::string("x")},
      {"uniqueid", Value::unique_id(7), Value::unique_id(UINT32_MAX), Value::int64(7)},
      {"bool", Value::boolean(true), Value::boolean(false), Value::int64(1)},
      {"date", Value::date(ymd(2024, 3, 15)), Value::date(ymd(-4713, 11, 24)), Value::string("2024-03-15")},
      {"string", Value::string("ab"), Value::string(""), Value::int64(1)},
      {"mixed", Value::int64(1), Value::point(1, 2), Value()},  // Mixed refuses nothing: see below
  };
}

TEST(TypedColumnTest, PushGetSetAndNullForEveryKind) {
  for (const auto& c : kind_cases()) {
    SCOPED_TRACE(c.type);
    TypedColumn col = TypedColumn::new_for_type(c.type);
    // The null goes between two values, so a kind that failed to reserve a slot for it would
    // return the wrong value for row 2.
    ASSERT_TRUE(col.push(c.a));
    ASSERT_TRUE(col.push(Value::null()));
    ASSERT_TRUE(col.push(c.b));
    ASSERT_EQ(col.len(), 3u);
    EXPECT_EQ(col.get(0), c.a);
    EXPECT_EQ(col.get(1), std::nullopt);
    EXPECT_TRUE(col.is_null(1));
    EXPECT_EQ(col.get(2), c.b);
    EXPECT_EQ(col.get(3), std::nullopt);  // beyond the column

    // set: a value over null, null over a value, another value over a value.
    ASSERT_TRUE(col.set(1, c.b));
    // The rows go from (a, null, b) to (null, b, a). Setting Null clears a row but does not remove
    // it, so the length stays 3.
    ASSERT_TRUE(col.set(0, Value::null()));
    ASSERT_TRUE(col.set(2, c.a));
    EXPECT_EQ(col.get(0), std::nullopt);
    EXPECT_EQ(col.get(1), c.b);
    EXPECT_EQ(col.get(2), c.a);
    EXPECT_EQ(col.len(), 3u);

    // A row beyond the column is refused whatever the kind and the value.
    EXPECT_FALSE(col.set(3, c.a));
    EXPECT_FALSE(col.set(5, Value::null()));

    if (!col.is_mixed()) {
      EXPECT_FALSE(col.push(c.refused));
      // Row 0 is null by now. A refused set must leave its null flag alone, which the read of row
      // 0 below confirms.
      EXPECT_FALSE(col.set(0, c.refused));
      EXPECT_EQ(col.len(), 3u);  // a refusal appends nothing
      EXPECT_EQ(col.get(0), std::nullopt);
    } else {
      EXPECT_TRUE(col.push(c.refused));  // Mixed holds every value, Null included
      EXPECT_EQ(col.len(), 4u);
      // get gives nullopt both for a null row and for a row past the end, so the length check
      // above is what proves the Null was stored.
      EXPECT_EQ(col.get(3), std::nullopt);
    }
  }
}

TEST(TypedColumnTest, NullRowsKeepZeroInTheirValueSlot) {
  TypedColumn i = TypedColumn::new_for_type("int64");
  i.push(Value::int64(9));
  i.push(Value::null());
  // This refers to the live storage, so the check after the later set sees the changed array
  // without fetching it again.
  const auto& ip = std::get<TypedColumn::Int64Col>(i.storage());
  EXPECT_EQ(part(ip.values), (std::vector<int64_t>{9, 0}));
  EXPECT_EQ(part(ip.null_flags), (std::vector<uint8_t>{0, 1}));
  // Setting Null must overwrite the old 9 with 0 as well as raise the flag. Otherwise the stale
  // value would stay in the array.
  i.set(0, Value::null());
  EXPECT_EQ(part(ip.values), (std::vector<int64_t>{0, 0}));

  // Any non-zero null flag means null; any non-zero bool byte means true.
  TypedColumn b(TypedColumn::Storage(TypedColumn::BoolCol{std::vector<uint8_t>{0, 7, 2},
                                                          std::vector<uint8_t>{0, 0, 5}}));
  EXPECT_EQ(b.get(0), Value::boolean(false));
  EXPECT_EQ(b.get(1), Value::boolean(true));
  // The value byte 2 would read as true, but the flag 5 is tested as well and wins.
  EXPECT_EQ(b.get(2), std::nullopt);
}

TEST(TypedColumnTest, NumericColumnsKeepTheKindOfTheirValues) {
  // An integer in a float column would change kind (and lose digits above
  // 2^53): refused, so the store keeps it in a mixed column instead.
  TypedColumn f = TypedColumn::new_for_type("float64");
  // A double cannot hold every integer above 2^53: 9007199254740993 would become 9007199254740992.
  EXPECT_FALSE(f.push(Value::int64(7)));
  EXPECT_EQ(f.len(), 0u);
  EXPECT_TRUE(f.push(Value::float64(7.5)));
  EXPECT_FALSE(f.set(0, Value::int64(-3)));
  EXPECT_EQ(f.get(0), Value::float64(7.5));

  TypedColumn i = TypedColumn::new_for_type("int64");
  // 7.0 is refused although it is a whole number: the kind of the value decides, not whether it
  // would convert without loss.
  EXPECT_FALSE(i.push(Value::float64(7.0)));
  EXPECT_EQ(i.len(), 0u);
}

// ---- text columns ------------------------------------------------------------------------

TEST(TypedColumnTest, StrLayoutAndSetMovesOnlyTheSetRow) {
  TypedColumn s = TypedColumn::new_for_type("string");
  s.push(Value::string("ab"));
  s.push(Value::null());
  s.push(Value::string("c"));
  const auto& p = str_parts(s);
  // Row r is the bytes from offsets[r] up to offsets[r + 1]. The null row 1 has the empty range 2
  // to 2, just as an empty text would, so the null flag has to tell them apart.
  EXPECT_EQ(part(p.offsets), (std::vector<uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(part(p.data), (std::vector<uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(part(p.null_flags), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(s.get_str(0), "ab");
  EXPECT_EQ(s.get_str(1), std::nullopt);

  // One set call, with all the rows and offsets expected after it.
  struct Step {
    uint32_t row;
    Value v;
    std::vector<std::optional<std::string>> rows;
    std::vector<uint64_t> offsets;
  };
  // The steps build on each other, so their order matters. In the first, "ab" becomes "xyz", one
  // byte longer, and the offsets after row 0 go up by one: 0,2,2,3 becomes 0,3,3,4. In the fifth,
  // nulling "12" takes two bytes out, and 0,1,3,5 becomes 0,1,1,3.
  const std::vector<Step> steps = {
      {0, Value::string("xyz"), {"xyz", std::nullopt, "c"}, {0, 3, 3, 4}},      // longer
      {1, Value::string("12"), {"xyz", "12", "c"}, {0, 3, 5, 6}},               // into a null row
      {0, Value::string("x"), {"x", "12", "c"}, {0, 1, 3, 4}},                  // shorter
      {2, Value::string("c!"), {"x", "12", "c!"}, {0, 1, 3, 5}},                // the last row
      {1, Value::null(), {"x", std::nullopt, "c!"}, {0, 1, 1, 3}},              // null: empty range
      {2, Value::string("dd"), {"x", std::nullopt, "dd"}, {0, 1, 1, 3}},        // same length
  };
  for (const auto& st : steps) {
    ASSERT_TRUE(s.set(st.row, st.v));
    // Reads back all rows, not just the one that was set, because a wrong shift of the bytes or
    // offsets would show up in its neighbours.
    for (uint32_t r = 0; r < st.rows.size(); ++r) {
      auto want = st.rows[r] ? std::optional<Value>(Value::string(*st.rows[r])) : std::nullopt;
      EXPECT_EQ(s.get(r), want) << "row " << r << " after setting row " << st.row;
    }
    EXPECT_EQ(part(p.offsets), st.offsets);
    // The last offset must equal the data length. A shorter text or a null that left old bytes at
    // the end would break this, and the next push would then start at the wrong place.
    EXPECT_EQ(p.data.len(), p.offsets.as_slice().back());
  }
  EXPECT_FALSE(s.set(0, Value::int64(1)));
}

TEST(TypedColumnTest, StrSetOnAMappedColumnRewritesItsFile) {
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  TypedColumn s = TypedColumn::new_for_type("string");
  for (const char* t : {"alpha", "beta", "gamma"}) s.push(Value::string(t));
  ASSERT_TRUE(ColumnStore::spill_to_disk(s, dir->path(), "name"));
  // Makes sure the column really is mapped. Without this the rest of the test could pass on heap
  // arrays.
  ASSERT_TRUE(str_parts(s).data.is_mapped());
  // The new text is 30 bytes against 4 for "beta", so "gamma" has to move 26 bytes further on and
  // the data outgrows its former size.
  ASSERT_TRUE(s.set(1, Value::string("a much longer text than before")));
  ASSERT_TRUE(s.push(Value::string("delta")));
  EXPECT_EQ(s.get(0), Value::string("alpha"));
  EXPECT_EQ(s.get(1), Value::string("a much longer text than before"));
  EXPECT_EQ(s.get(2), Value::string("gamma"));
  EXPECT_EQ(s.get(3), Value::string("delta"));
  // Neither the set nor the push may quietly move the text back to the heap.
  EXPECT_TRUE(str_parts(s).data.is_mapped());
}

// ---- promotion and copies ------------------------------------------------------------------------

TEST(TypedColumnTest, PromoteToMixedKeepsEveryRow) {
  struct Case {
    const char* type;
    std::vector<Value> rows;
  };
  // Covers a null in the middle and in the first row, an empty text next to a null, a column that
  // is already mixed, and one with no rows.
  const std::vector<Case> cases = {
      {"int64", {Value::int64(1), Value(), Value::int64(3)}},
      {"string", {Value::string("a"), Value(), Value::string("")}},
      {"date", {Value(), Value::date(ymd(1969, 12, 31))}},
      {"mixed", {Value::point(1, 2), Value(), Value::int64(4)}},
      {"bool", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    std::vector<TypedColumn> cols;
    // The int64 column at index 0 is a bystander: promotion is asked for index 1 and must leave
    // this one's kind unchanged.
    cols.push_back(TypedColumn::new_for_type("int64"));
    cols.push_back(TypedColumn::new_for_type(c.type));
    for (const auto& v : c.rows) ASSERT_TRUE(cols[1].push(v));
    ColumnStore::promote_to_mixed(cols, 1);
    ASSERT_EQ(cols[1].kind(), ColumnKind::Mixed);
    // Compares the list itself rather than get. A null row must be there as a Null value, which
    // keeps the later rows at their row numbers.
    EXPECT_EQ(std::get<TypedColumn::MixedCol>(cols[1].storage()).list, c.rows);
    EXPECT_EQ(cols[0].kind(), ColumnKind::Int64);
  }
}

TEST(TypedColumnTest, CopiesAreIndependentHeapCopies) {
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  TypedColumn a = TypedColumn::new_for_type("int64");
  for (int i = 0; i < 10; ++i) a.push(Value::int64(i));
  ASSERT_TRUE(ColumnStore::spill_to_disk(a, dir->path(), "n"));
  TypedColumn b = a.clone();
  const auto& bp = std::get<TypedColumn::Int64Col>(b.storage());
  // The source is mapped at this point, yet its clone must own heap arrays. If both shared the
  // files, a write to one could show in the other.
  EXPECT_TRUE(bp.values.is_heap());
  EXPECT_TRUE(bp.null_flags.is_heap());
  // Each side writes a row that is then read from the other side: a must still have 0 in row 0,
  // and b must still have 1 in row 1.
  b.set(0, Value::int64(100));
  a.set(1, Value::int64(200));
  EXPECT_EQ(a.get(0), Value::int64(0));
  EXPECT_EQ(b.get(1), Value::int64(1));
}

// ---- day numbers -------------------------------------------------------------------------

TEST(TypedColumnTest, DateColumnStoresDayNumbers) {
  struct Case {
    Date d;
    int32_t days;
  };
  // Days count from 1970-01-01, and earlier dates are negative. Year 0 exists and is a leap year:
  // its first day is -719528 and that of year 1 is -719162, 366 days later.
  const std::vector<Case> cases = {
      {ymd(1970, 1, 1), 0},          {ymd(1970, 1, 2), 1},         {ymd(1969, 12, 31), -1},
      {ymd(2024, 3, 15), 19797},     {ymd(2000, 2, 29), 11016},    {ymd(1, 1, 1), -719162},
      {ymd(9999, 12, 31), 2932896},  {ymd(0, 1, 1), -719528},      {ymd(-1, 12, 31), -719529},
  };
  TypedColumn c = TypedColumn::new_for_type("date");
  for (const auto& k : cases) c.push(Value::date(k.d));
  const auto& vals = std::get<TypedColumn::DateCol>(c.storage()).values;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Checks the stored number first, then the date decoded from it. A round trip alone would miss
    // an error made the same way in both directions.
    EXPECT_EQ(vals.get(i), cases[i].days) << format_date(cases[i].d);
    EXPECT_EQ(c.get(uint32_t(i)), Value::date(cases[i].d));
  }
}

// Runs an empty program with its output discarded. A missing interpreter makes the shell return a
// non-zero status, so this is false.
bool python_ok() { return std::system("python3 -c pass >/dev/null 2>&1") == 0; }

// Day numbers of random dates agree with Python's date arithmetic.
TEST(TypedColumnTest, DayNumbersAgreeWithPython) {
  if (!python_ok()) GTEST_SKIP() << "python3 not found";
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  const auto out = dir->path() / "days.txt";
  // The fixed seed gives the same 2000 dates on every run. Python's dates cover years 1 to 9999,
  // so year 0 and earlier are left to the table test above. The program sits inside double quotes
  // for the shell and therefore uses none itself.
  const std::string cmd =
      "python3 -c \"import datetime,random\nr=random.Random(7)\nE=datetime.date(1970,1,1)\n"
      "for _ in range(2000):\n d=datetime.date.fromordinal(r.randint(1, datetime.date.max.toordinal()))\n"
      " print(d.year, d.month, d.day, (d-E).days)\" > " + out.native();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(out);
  TypedColumn c = TypedColumn::new_for_type("date");
  std::vector<int32_t> want;
  int32_t y, days;
  uint32_t m, d;
  while (in >> y >> m >> d >> days) {
    ASSERT_TRUE(c.push(Value::date(ymd(y, m, d))));
    want.push_back(days);
  }
  // The read loop also ends early on a line it cannot parse, so the count is checked before the
  // numbers are compared.
  ASSERT_EQ(want.size(), 2000u);
  EXPECT_EQ(std::get<TypedColumn::DateCol>(c.storage()).values.to_vector(), want);
}

// ---- heap bytes ------------------------------------------------------------------------------

TEST(TypedColumnTest, HeapBytesCountHeapPartsOnly) {
  // Makes a column holding n copies of one value.
  auto fill = [](const char* type, const Value& v, int n) {
    TypedColumn c = TypedColumn::new_for_type(type);
    for (int i = 0; i < n; ++i) c.push(v);
    return c;
  };
  // Ten rows of 8 value bytes and 1 flag byte: 80 + 10 = 90. Kinds with 4-byte values give 40 + 10
  // = 50, and bool gives 10 + 10 = 20.
  EXPECT_EQ(fill("int64", Value::int64(1), 10).heap_bytes(), 90u);
  EXPECT_EQ(fill("float64", Value::float64(1), 10).heap_bytes(), 90u);
  EXPECT_EQ(fill("uniqueid", Value::unique_id(1), 10).heap_bytes(), 50u);
  EXPECT_EQ(fill("date", Value::date(Date()), 10).heap_bytes(), 50u);
  EXPECT_EQ(fill("bool", Value::boolean(true), 10).heap_bytes(), 20u);
  // Eleven offsets for ten rows, then 30 text bytes and 10 flags: 88 + 30 + 10 = 128.
  EXPECT_EQ(fill("string", Value::string("abc"), 10).heap_bytes(), 8u * 11 + 30 + 10);
  // A mixed column counts 32 bytes a row and leaves out the memory that the texts themselves take.
  EXPECT_EQ(fill("mixed", Value::string("a long text not counted"), 10).heap_bytes(), 320u);

  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  TypedColumn c = fill("int64", Value::int64(1), 10);
  auto& values = std::get<TypedColumn::Int64Col>(c.storage()).values;
  // Moves just the values to a file. The ten null flags stay on the heap and are all that is still
  // counted.
  ASSERT_TRUE(values.to_file(dir->path() / "v.i64"));
  EXPECT_EQ(c.heap_bytes(), 10u);
}

// ---- overflow records ---------------------------------------------------------------------------

std::vector<uint8_t> le_u16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
// Writes the low byte first by shifting, so the bytes come out the same whatever the byte order of
// the machine.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// One raw entry: key, tag, payload bytes.
void entry(std::vector<uint8_t>& rec, InternedKey key, uint8_t tag, std::vector<uint8_t> payload) {
  // The 8-byte key and the tag make a 9-byte head, the distance readers step over when they skip
  // an entry they cannot read.
  put_u64(rec, key);
  rec.push_back(tag);
  rec.insert(rec.end(), payload.begin(), payload.end());
}

TEST(OverflowRecordTest, BuilderRoundTripsEveryTag) {
  const std::vector<std::pair<InternedKey, Value>> entries = {
      {intern_key("i"), Value::int64(INT64_MIN)},
      {intern_key("f"), Value::float64(-2.5)},
      {intern_key("u"), Value::unique_id(4000000000u)},
      {intern_key("b"), Value::boolean(true)},
      {intern_key("d"), Value::date(ymd(1969, 12, 31))},
      {intern_key("s"), Value::string("h\xC3\xA9llo")},
      {intern_key("e"), Value::string("")},
      {intern_key("b0"), Value::boolean(false)},
  };
  OverflowRecordBuilder b;
  for (const auto& [k, v] : entries) ASSERT_TRUE(b.add_value(k, v));
  // A refused value must leave no trace: the count and size checks below would catch a
  // half-written entry.
  EXPECT_FALSE(b.add_value(intern_key("p"), Value::point(1, 2)));  // not a record kind
  b.add(intern_key("n"), ValueRef::null());                       // Null leaves no entry
  const auto& rec = b.finish();
  EXPECT_EQ(b.count(), entries.size());
  EXPECT_EQ(rec[0] | (rec[1] << 8), int(entries.size()));
  // The count takes 2 bytes and the eight entry heads 72. The payloads follow in entry order; a
  // text has a 4-byte length and then its bytes, 6 for the accented word and none for the empty
  // one. The total is 114.
  EXPECT_EQ(rec.size(), 2 + 8 * 9 + 8 + 8 + 4 + 1 + 4 + (4 + 6) + 4 + 1);

  EXPECT_EQ(overflow_entries(rec), entries);
  for (const auto& [k, v] : entries) EXPECT_EQ(overflow_lookup(rec, k), v);
  EXPECT_EQ(overflow_lookup(rec, intern_key("n")), std::nullopt);
  EXPECT_EQ(overflow_lookup(rec, intern_key("p")), std::nullopt);

  // Borrowed walk sees the same entries, text in place.
  std::vector<std::pair<InternedKey, Value>> seen;
  ASSERT_TRUE(overflow_visit(rec, [&](InternedKey k, const ValueRef& v) -> Status {
    // The visitor receives a borrowed value, so it is turned into an owned one before being kept.
    // Returning an empty Status lets the walk go on.
    seen.emplace_back(k, v.to_value());
    return {};
  }));
  EXPECT_EQ(seen, entries);
}

TEST(OverflowRecordTest, CountSaturatesWhileEntriesAreStillAppended) {
  OverflowRecordBuilder b;
  // The keys are plain loop numbers, so key i belongs to entry i and the lookups below can aim at
  // either side of the limit.
  for (uint32_t i = 0; i < 65537; ++i) b.add(i, ValueRef::boolean(true));
  const auto& rec = b.finish();
  // The count field has 16 bits. It stops at 65535, where wrapping round would give 1 for 65537
  // entries and hide nearly all of them.
  EXPECT_EQ(b.count(), 65535);
  EXPECT_EQ(rec.size(), 2 + size_t(65537) * 10);
  EXPECT_EQ(rec[0], 0xFF);
  EXPECT_EQ(rec[1], 0xFF);
  // Readers stop after the counted entries.
  EXPECT_EQ(overflow_lookup(rec, 65534), Value::boolean(true));
  // Key 65535 belongs to entry number 65536. Its bytes are in the record, but the count does not
  // cover it.
  EXPECT_EQ(overflow_lookup(rec, 65535), std::nullopt);
  EXPECT_EQ(overflow_entries(rec).size(), 65535u);
}

TEST(OverflowRecordTest, LookupAndListingOfOddRecords) {
  const InternedKey K = intern_key("k"), A = intern_key("a");
  using Entries = std::vector<std::pair<InternedKey, Value>>;
  // One record, what a lookup of K must give, and what the full listing must give.
  struct Case {
    const char* what;
    std::vector<uint8_t> rec;
    std::optional<Value> lookup_k;
    std::optional<Entries> listing;  // none: not checked
  };
  std::vector<Case> cases;
  cases.push_back({"empty record", {}, std::nullopt, Entries{}});
  // One byte is too short for the 2-byte count, so the record reads as having no entries.
  cases.push_back({"one byte", {1}, std::nullopt, Entries{}});
  cases.push_back({"count 0", le_u16(0), std::nullopt, Entries{}});
  {
    // The count promises more than the bytes hold. Reading ends at the end of the record and keeps
    // the entry already found.
    auto r = le_u16(3);
    entry(r, K, 1, {5, 0, 0, 0, 0, 0, 0, 0});
    cases.push_back({"count 3, one entry present", r, Value::int64(5), Entries{{K, Value::int64(5)}}});
  }
  {
    auto r = le_u16(1);
    entry(r, K, 6, {3, 0, 0, 0, 0x61, 0xFF, 0x62});
    // The byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split before the b
    // because b is a hex digit and would otherwise be taken into the \xBD escape.
    cases.push_back({"invalid UTF-8 replaced", r, Value::string("a\xEF\xBF\xBD" "b"), Entries{{K, Value::string("a\xEF\xBF\xBD" "b")}}});
  }
  {
    // Tag 9 before the sought key is skipped as 9 bytes in both walks.
    auto r = le_u16(2);
    entry(r, A, 9, {});
    entry(r, K, 4, {1});
    cases.push_back({"unknown tag skipped", r, Value::boolean(true), Entries{{K, Value::boolean(true)}}});
  }
  {
    auto r = le_u16(1);
    entry(r, K, 9, {});
    // An unknown tag on the sought key gives nullopt, the same answer as for an absent key.
    cases.push_back({"unknown tag for the key", r, std::nullopt, Entries{}});
  }
  {
    auto r = le_u16(2);
    entry(r, A, 0, {});
    entry(r, K, 3, {1, 2, 0, 0});
    // Tag 0 has no payload, so the next entry starts right after its head. The id bytes 1, 2, 0, 0
    // are low byte first and make 0x201.
    cases.push_back({"tag 0 kept as Null", r, Value::unique_id(0x201), Entries{{A, Value()}, {K, Value::unique_id(0x201)}}});
  }
  {
    auto r = le_u16(1);
    // Tag 2 needs 8 payload bytes and 4 are there. Neither walk may make a value from the part
    // that is present.
    entry(r, K, 2, {0, 0, 0, 0});
    cases.push_back({"payload cut short", r, std::nullopt, Entries{}});
  }
  {
    // The text's length says 100; lookup skips 9 + 4 + 100 (past the end).
    auto r = le_u16(2);
    entry(r, A, 6, {100, 0, 0, 0, 'x'});
    entry(r, K, 4, {1});
    cases.push_back({"text longer than the record", r, std::nullopt, std::nullopt});
  }
  {
    // A day number outside the calendar does not decode.
    auto r = le_u16(1);
    // These bytes are the largest int32, 2147483647 days, or nearly six million years after 1970.
    entry(r, K, 5, {0xFF, 0xFF, 0xFF, 0x7F});
    cases.push_back({"day number out of range", r, std::nullopt, Entries{}});
  }
  {
    auto r = le_u16(2);
    entry(r, K, 1, {1, 0, 0, 0, 0, 0, 0, 0});
    entry(r, K, 1, {2, 0, 0, 0, 0, 0, 0, 0});
    // Repeated keys are not merged: lookup stops at the first match, while the listing returns
    // both in record order.
    cases.push_back({"first of a repeated key", r, Value::int64(1), Entries{{K, Value::int64(1)}, {K, Value::int64(2)}}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(overflow_lookup(c.rec, K), c.lookup_k);
    if (c.listing) EXPECT_EQ(overflow_entries(c.rec), *c.listing);
  }
}

TEST(OverflowRecordTest, ListingGoesOnNineBytesAfterAnEntryThatDoesNotDecode) {
  // A text entry whose length field fits but whose bytes do not: the listing
  // drops it and resumes 9 bytes after its start, where the bytes of a valid
  // entry were placed on purpose.
  const InternedKey K = intern_key("k");
  // The bad entry starts at byte 2, so resuming 9 bytes later lands on byte 11, where the entry
  // for K begins. The first four bytes of that key are what the bad entry's text length is read
  // from.
  auto r = le_u16(2);
  put_u64(r, intern_key("bad"));
  r.push_back(6);
  entry(r, K, 4, {1});  // starts at the bad entry's payload
  EXPECT_EQ(overflow_entries(r), (std::vector<std::pair<InternedKey, Value>>{{K, Value::boolean(true)}}));
}

TEST(OverflowRecordTest, CellValueAdvancesByThePayload) {
  std::vector<uint8_t> rec;
  // These are bare payloads without keys or tags. The caller passes the tag, and pos carries over
  // from one call to the next.
  put_u64(rec, uint64_t(-2));
  put_u32(rec, 7);
  put_u32(rec, 2);
  rec.push_back('o');
  rec.push_back('k');
  size_t pos = 0;
  // Tag 0 decodes to a Null value and uses no bytes. That differs from nullopt, which means
  // nothing could be decoded.
  EXPECT_EQ(TypedColumn::cell_value(rec, pos, 0), Value());
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(TypedColumn::cell_value(rec, pos, 1), Value::int64(-2));
  EXPECT_EQ(pos, 8u);
  EXPECT_EQ(TypedColumn::cell_value(rec, pos, 3), Value::unique_id(7));
  EXPECT_EQ(pos, 12u);
  // The text takes 4 length bytes and 2 letters, which moves pos from 12 to 18, the end of the
  // buffer.
  EXPECT_EQ(TypedColumn::cell_value(rec, pos, 6), Value::string("ok"));
  EXPECT_EQ(pos, rec.size());
  // Even a bool needs one byte, and none is left.
  EXPECT_EQ(TypedColumn::cell_value(rec, pos, 4), std::nullopt);
  EXPECT_EQ(TypedColumn::cell_value(rec, pos, 7), std::nullopt);
}

// ---- fixtures built by Python's struct module ------------------------------------------------------

// Python writes an overflow record and the raw files of an int64 column with
// nulls and a text column; the engine maps and reads them as written.
TEST(TypedColumnTest, ReadsRecordsAndColumnFilesBuiltByPython) {
  if (!python_ok()) GTEST_SKIP() << "python3 not found";
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  const fs::Path d = dir->path();
  const auto script = d / "make.py";
  {
    std::ofstream py(script);
    // The raw string passes quotes and backslashes to Python unchanged. The '<' formats give
    // little-endian fields without padding; native layout would put gaps after the tag byte. The
    // key hash is 64-bit FNV-1a and must agree with intern_key, or the lookups would find nothing.
    // The bool is written as 2 to show that any non-zero byte reads as true.
    py << R"PY(import struct, sys, datetime
d = sys.argv[1]
def fnv(s):
    h = 0xcbf29ce484222325
    for b in s.encode():
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h
E = datetime.date(1970, 1, 1)
ents = [struct.pack('<QBq', fnv('i'), 1, -42),
        struct.pack('<QBd', fnv('f'), 2, 0.1),
        struct.pack('<QBI', fnv('u'), 3, 123456),
        struct.pack('<QBB', fnv('b'), 4, 2),
        struct.pack('<QBi', fnv('d'), 5, (datetime.date(1815, 6, 18) - E).days),
        struct.pack('<QBI', fnv('s'), 6, 4) + 'z\u00e9n'.encode()[:4].ljust(4, b'!'),
        struct.pack('<QB', fnv('n'), 0)]
open(d + '/rec.bin', 'wb').write(struct.pack('<H', len(ents)) + b''.join(ents))
vals = [7, None, -1, 2**63 - 1]
open(d + '/c.i64', 'wb').write(b''.join(struct.pack('<q', v or 0) for v in vals))
open(d + '/c.null', 'wb').write(bytes(1 if v is None else 0 for v in vals))
texts = ['ab', None, '', 'caf\u00e9']
data = b''.join((t or '').encode() for t in texts)
offs = [0]
for t in texts: offs.append(offs[-1] + len((t or '').encode()))
open(d + '/s.off', 'wb').write(struct.pack('<%dQ' % len(offs), *offs))
open(d + '/s.str', 'wb').write(data)
open(d + '/s.null', 'wb').write(bytes(1 if t is None else 0 for t in texts))
)PY";
  }
  ASSERT_EQ(std::system(("python3 " + script.native() + " " + d.native()).c_str()), 0);

  auto rec = fs::read_file(d / "rec.bin");
  ASSERT_TRUE(rec);
  // The span points into the buffer that rec owns, so rec has to stay alive while the record is
  // read.
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(rec->data()), rec->size());
  const std::vector<std::pair<InternedKey, Value>> want = {
      {intern_key("i"), Value::int64(-42)},
      {intern_key("f"), Value::float64(0.1)},
      {intern_key("u"), Value::unique_id(123456)},
      {intern_key("b"), Value::boolean(true)},
      {intern_key("d"), Value::date(ymd(1815, 6, 18))},
      {intern_key("s"), Value::string("z\xC3\xA9n")},
      {intern_key("n"), Value()},
  };
  // The script wrote a tag 0 entry for "n", and the listing returns it as a Null value.
  EXPECT_EQ(overflow_entries(bytes), want);
  EXPECT_EQ(overflow_lookup(bytes, intern_key("d")), Value::date(ymd(1815, 6, 18)));

  // The second argument is the number of elements, not bytes: 4 rows here are 32 bytes of values
  // but 4 bytes of flags.
  auto vals = MmapVec<int64_t>::open(d / "c.i64", 4);
  auto nulls = MmapBytes::open(d / "c.null", 4);
  ASSERT_TRUE(vals && nulls);
  // The mapped arrays are moved into the column, and it reads the file contents through them.
  TypedColumn c(TypedColumn::Storage(TypedColumn::Int64Col{MmapOrVec<int64_t>(std::move(*vals)), std::move(*nulls)}));
  EXPECT_EQ(c.get(0), Value::int64(7));
  // The script stored 0 for the missing value, so it is the flag file that makes this row null.
  EXPECT_EQ(c.get(1), std::nullopt);
  EXPECT_EQ(c.get(2), Value::int64(-1));
  EXPECT_EQ(c.get(3), Value::int64(INT64_MAX));

  // Four rows need five offsets, here 0, 2, 2, 2, 7. The data is 7 bytes because the accented
  // letter in the last text takes two.
  auto offs = MmapVec<uint64_t>::open(d / "s.off", 5);
  auto data = MmapBytes::open(d / "s.str", 7);
  auto snulls = MmapBytes::open(d / "s.null", 4);
  ASSERT_TRUE(offs && data && snulls);
  TypedColumn s(TypedColumn::Storage(
      TypedColumn::StrCol{MmapOrVec<uint64_t>(std::move(*offs)), std::move(*data), std::move(*snulls)}));
  EXPECT_EQ(s.get(0), Value::string("ab"));
  EXPECT_EQ(s.get(1), std::nullopt);
  // Rows 1 and 2 both have the empty range 2 to 2. The flag makes one null and leaves the other an
  // empty text.
  EXPECT_EQ(s.get(2), Value::string(""));
  EXPECT_EQ(s.get_str(3), "caf\xC3\xA9");
}

}  // namespace
}  // namespace ombrix
