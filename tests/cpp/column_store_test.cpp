// Column stores: building and appending rows, reads and their precedence, the
// overlay over a mapped base and over overflow records, removals recorded by
// setting Null, padding of short columns, copies, and spilling into files.
#include "graph/storage/column_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "common/fs.h"
#include "graph/storage/mapped/column_store.h"

namespace ombrix {
namespace {

// Builds stores in three ways (over a five-row mapped base, from Parts holding short columns or
// overflow records, and row by row through push_row), changes them, and compares reads with
// expected values, where nullopt means the row has no value. The overlay and padding tables run
// one lambda against a fresh store per case, so cases cannot affect one another. Small helpers
// encode the base and record bytes and shorten Value construction. The spill tests write into
// scratch directories, then check file sizes, modes and names, and that the values still read
// back.
const InternedKey kAge = intern_key("age");
const InternedKey kName = intern_key("name");
const InternedKey kExtra = intern_key("extra");
const InternedKey kScore = intern_key("score");

SharedSlots slots_of(std::vector<InternedKey> keys) { return SharedSlots(*PropertySlots::from_keys(std::move(keys))); }

// Lays the integers out as raw eight-byte cells in the host's byte order, the form
// add_fixed_column takes here. A null row still needs a filler number, because the null flags
// travel separately.
std::vector<uint8_t> i64_bytes(const std::vector<int64_t>& v) {
  std::vector<uint8_t> out(v.size() * 8);
  std::memcpy(out.data(), v.data(), out.size());
  return out;
}

// Encodes one row's overflow record, with entries in the order given. Rows without overflow data
// use an empty byte vector instead of calling this.
std::vector<uint8_t> record(const std::vector<std::pair<InternedKey, Value>>& entries) {
  OverflowRecordBuilder b;
  for (const auto& [k, v] : entries) b.add_value(k, v);
  return b.finish();
}

// The base used by the overlay cases: 5 rows.
//   age (int64):  30, null, 40, null, 50      name (string): a, null, c, d, e
//   ids (u32):    1, 2, 3, 4, null            titles: t0, t1, null, t3, t4
//   overflow:     row 1 {age: 99, extra: "x"}, row 3 {extra: 7}
std::shared_ptr<const MappedColumnStore> make_base() {
  // begin_type declares five rows, and the columns, ids, titles and overflow list added below have
  // five entries each, so an index means the same row in all of them.
  MappedBlobBuilder b;
  b.begin_type("Person", 5);
  const auto ages = i64_bytes({30, 0, 40, 0, 50});
  // A flag of 1 marks a null, so the zeros at rows 1 and 3 of ages are filler. Row 1 also has an
  // age in its overflow record and row 3 has none, which gives the cases both outcomes of a null
  // cell.
  const std::vector<uint8_t> age_nulls = {0, 1, 0, 1, 0};
  b.add_fixed_column(kAge, ColType::Int64, ages, age_nulls);
  b.add_text_column(kName, {"a", std::nullopt, "c", "d", "e"});
  b.set_u32_ids({1u, 2u, 3u, 4u, std::nullopt});
  b.set_titles({"t0", "t1", std::nullopt, "t3", "t4"});
  b.set_overflow({{},
                  record({{kAge, Value::int64(99)}, {kExtra, Value::string("x")}}),
                  {},
                  record({{kExtra, Value::int64(7)}}),
                  {}});
  // The metadata is copied out before take_bytes takes the finished bytes from the builder; the
  // store needs both.
  ColumnTypeMeta meta = b.metas()[0];
  auto blob = ColumnBlob::from_bytes(b.take_bytes());
  auto store = MappedColumnStore::from_type_meta(meta, blob);
  EXPECT_TRUE(store) << (store ? "" : store.error().message());
  return std::make_shared<const MappedColumnStore>(std::move(*store));
}

// A key of the table, or the id / the title of the row.
const InternedKey kIdProbe = 1, kTitleProbe = 2;

// One expected lookup: want is nullopt where the row must read as having no value.
struct Read {
  uint32_t row;
  InternedKey key;
  std::optional<Value> want;
};

// Sends the two probe keys to the id and title getters and any other key to get. The probes are
// tested first, so a table key must not intern to 1 or 2, or it would be read as an id or a title.
std::optional<Value> read(const ColumnStore& s, uint32_t row, InternedKey key) {
  if (key == kIdProbe) return s.get_id(row);
  if (key == kTitleProbe) return s.get_title(row);
  return s.get(row, key);
}

Value S(const char* s) { return Value::string(s); }
Value I(int64_t v) { return Value::int64(v); }
Value U(uint32_t v) { return Value::unique_id(v); }

// ---- the overlay over a mapped base ------------------------------------------------------------

TEST(ColumnStoreOverlayTest, CasesOverAMappedBase) {
  // change mutates a fresh store and reads are checked afterwards. The text in what only labels
  // failures.
  struct Case {
    const char* what;
    std::function<void(ColumnStore&)> change;
    std::vector<Read> reads;
  };
  // All the cases share this one const base, and their writes must stay in the store above it. A
  // write that reached the base would break the reads of later cases.
  const auto base = make_base();
  const std::vector<Case> cases = {
      {"unchanged store reads the base",
       [](ColumnStore&) {},
       {{0, kAge, I(30)}, {1, kAge, I(99)} /* null cell: the overflow record */, {3, kAge, std::nullopt},
        {1, kExtra, S("x")}, {3, kExtra, I(7)}, {1, kName, std::nullopt}, {2, kName, S("c")},
        {0, kIdProbe, U(1)}, {4, kIdProbe, std::nullopt}, {2, kTitleProbe, std::nullopt},
        {3, kTitleProbe, S("t3")}, {5, kAge, std::nullopt}, {0, kScore, std::nullopt}}},
      {"a new key over the base",
       [](ColumnStore& s) { ASSERT_TRUE(s.set(3, kScore, I(5))); },
       {{3, kScore, I(5)}, {2, kScore, std::nullopt}, {3, kAge, std::nullopt}, {2, kAge, I(40)}}},
      {"a base key set on one row, the others fall through",
       [](ColumnStore& s) { ASSERT_TRUE(s.set(3, kAge, I(5))); },
       {{3, kAge, I(5)}, {4, kAge, I(50)}, {0, kAge, I(30)}, {1, kAge, I(99)}}},
      {"Null over a base cell reads none",
       [](ColumnStore& s) { ASSERT_TRUE(s.set(0, kAge, Value())); },
       {{0, kAge, std::nullopt}, {2, kAge, I(40)}, {1, kAge, I(99)}}},
      {"Null over a base overflow entry reads none",
       [](ColumnStore& s) {
         // The two removals differ in what they hide: extra exists only in the overflow record,
         // while age has a null base cell under which the record's 99 would otherwise show.
         ASSERT_TRUE(s.set(1, kExtra, Value()));
         ASSERT_TRUE(s.set(1, kAge, Value()));
       },
       {{1, kExtra, std::nullopt}, {1, kAge, std::nullopt}, {3, kExtra, I(7)}}},
      {"Null over a base text cell, then a value again",
       [](ColumnStore& s) {
         // Row 2 stays removed, while row 3 is removed and then written again. The later value
         // must win over the earlier removal, so row 3 reads "dd" and neither none nor the base's
         // "d".
         ASSERT_TRUE(s.set(2, kName, Value()));
         ASSERT_TRUE(s.set(3, kName, Value()));
         ASSERT_TRUE(s.set(3, kName, S("dd")));
       },
       {{2, kName, std::nullopt}, {3, kName, S("dd")}, {4, kName, S("e")}}},
      {"a Mixed column takes any kind",
       [](ColumnStore& s) {
         // The base column is int64, yet a string and a float are accepted, since the store keeps
         // its own age column for written rows. Row 4 is not written and still reads 50 from the
         // base.
         ASSERT_TRUE(s.set(0, kAge, S("thirty")));
         ASSERT_TRUE(s.set(2, kAge, Value::float64(40.5)));
       },
       {{0, kAge, S("thirty")}, {2, kAge, Value::float64(40.5)}, {4, kAge, I(50)}}},
      {"titles: the store's own column wins, filled from the base first",
       [](ColumnStore& s) { s.set_title(1, S("new")); },
       {{1, kTitleProbe, S("new")}, {0, kTitleProbe, S("t0")}, {2, kTitleProbe, std::nullopt},
        {4, kTitleProbe, S("t4")}}},
      {"a title set to Null stays none",
       [](ColumnStore& s) { s.set_title(0, Value()); },
       {{0, kTitleProbe, std::nullopt}, {1, kTitleProbe, S("t1")}}},
      {"ids: the base wins over the store's id column",
       [](ColumnStore& s) {
         // The pushed ids 100 to 104 cover all five rows. Row 4 is the telling one: its base id is
         // null, and the read gives none instead of falling back to 104.
         for (int i = 0; i < 5; ++i) s.push_id(U(100 + i));
       },
       {{0, kIdProbe, U(1)}, {4, kIdProbe, std::nullopt}}},
      {"rows appended after the base",
       [](ColumnStore& s) {
         // The title is pushed before its row and belongs to the row that push_row adds next, row
         // 5. Titles 0 to 4 must still read as in the base afterwards.
         s.push_title(S("t5"));
         EXPECT_EQ(s.push_row({{kAge, I(60)}}), 5u);  // age has no slot yet: ignored
         // The read of row 5 expects this 61, so the case does not depend on what push_row did
         // with the 60.
         ASSERT_TRUE(s.set(5, kAge, I(61)));
       },
       {{5, kAge, I(61)}, {5, kName, std::nullopt}, {5, kTitleProbe, S("t5")}, {0, kTitleProbe, S("t0")},
        {4, kTitleProbe, S("t4")}, {4, kAge, I(50)}, {5, kIdProbe, std::nullopt}, {6, kAge, std::nullopt}}},
      {"writes beyond the rows do nothing",
       [](ColumnStore& s) {
         // With five rows, index 5 is one past the end. set still reports success for the ignored
         // write, so a caller cannot tell from its result that nothing was stored.
         ASSERT_TRUE(s.set(5, kAge, I(1)));
         s.set_title(5, S("x"));
       },
       {{4, kAge, I(50)}, {4, kTitleProbe, S("t4")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting again from the base for every case keeps removals and new columns from leaking into
    // the next one.
    ColumnStore s = ColumnStore::from_mapped(base);
    ASSERT_EQ(s.row_count(), 5u);
    // A failing ASSERT inside the lambda leaves only the lambda, so the reads below still run and
    // report their own mismatches.
    c.change(s);
    for (const auto& r : c.reads) EXPECT_EQ(read(s, r.row, r.key), r.want) << "row " << r.row << " key " << r.key;
  }
}

// Setting one row of an unknown key must create a column as long as the store, so that row numbers
// index it directly: a write to row 3 gives five entries, not one or four.
TEST(ColumnStoreOverlayTest, NewKeyBecomesAFullMixedColumn) {
  ColumnStore s = ColumnStore::from_mapped(make_base());
  ASSERT_TRUE(s.set(3, kScore, I(5)));
  // Only the store's own columns are counted. The base's age and name add nothing here and take no
  // slot, which is why score gets slot 0.
  ASSERT_EQ(s.columns().size(), 1u);
  EXPECT_EQ(s.columns()[0].kind(), ColumnKind::Mixed);
  EXPECT_EQ(s.columns()[0].len(), 5u);
  EXPECT_EQ(s.layout()->slot_of(kScore), 0);
}

TEST(ColumnStoreOverlayTest, PromotionOverTheBaseKeepsEveryRow) {
  // A typed column over the base (as a loaded pack has): a mismatching value
  // makes it Mixed; other rows keep their values and null cells still fall
  // through to the base.
  ColumnStore::Parts p;
  TypedColumn ages = TypedColumn::new_for_type("int64");
  // Five cells match the row count of 5. The nulls at rows 1, 3 and 4 are where reads may go on to
  // the base.
  for (auto v : {I(1), Value(), I(3), Value(), Value()}) ages.push(v);
  p.columns.push_back(std::move(ages));
  p.layout = slots_of({kAge});
  p.mapped = make_base();
  p.row_count = 5;
  ColumnStore s = ColumnStore::from_parts(std::move(p));
  // 2.5 does not fit an int64 column, so this write forces the change to Mixed.
  ASSERT_TRUE(s.set(4, kAge, Value::float64(2.5)));
  EXPECT_EQ(s.columns()[0].kind(), ColumnKind::Mixed);
  // Row 1 is null here and in the base column, so the overflow record's 99 shows. Row 3 has no age
  // at any level. Rows 0 and 2 keep 1 and 3, hiding the base's 30 and 40, and row 4's new value
  // hides 50.
  const std::vector<std::optional<Value>> want = {I(1), I(99), I(3), std::nullopt, Value::float64(2.5)};
  for (uint32_t r = 0; r < 5; ++r) EXPECT_EQ(s.get(r, kAge), want[r]) << r;
}

// Covers the listing of a whole row, which must follow the same precedence as single reads: store
// value, then base column, then overflow record, minus the removed keys.
TEST(ColumnStoreOverlayTest, RowPropertiesMergeColumnsBaseAndRemovals) {
  ColumnStore s = ColumnStore::from_mapped(make_base());
  ASSERT_TRUE(s.set(1, kName, S("b")));
  ASSERT_TRUE(s.set(1, kAge, I(5)));
  ASSERT_TRUE(s.set(1, kExtra, Value()));
  ASSERT_TRUE(s.set(0, kAge, Value()));
  // Both sides are sorted by key, so the test does not depend on the order in which row_properties
  // returns its pairs.
  auto sorted = [](std::vector<std::pair<InternedKey, Value>> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return v;
  };
  using Props = std::vector<std::pair<InternedKey, Value>>;
  // Each key once, the store's value first; removed keys are gone.
  EXPECT_EQ(sorted(s.row_properties(1)), sorted(Props{{kName, S("b")}, {kAge, I(5)}}));
  // Row 0 loses its age of 30 to the removal and keeps the name that only the base holds.
  EXPECT_EQ(sorted(s.row_properties(0)), sorted(Props{{kName, S("a")}}));
  // Row 3 was not written: its null base age is left out and the record's extra is included.
  EXPECT_EQ(sorted(s.row_properties(3)), sorted(Props{{kName, S("d")}, {kExtra, I(7)}}));
  EXPECT_TRUE(s.row_properties(5).empty());
  EXPECT_TRUE(s.has_removals());
}

// A removal is recorded only when a Null has to hide a value further down. In both writes there is
// none, so the store must not be marked as having removals.
TEST(ColumnStoreOverlayTest, NullWithNothingBelowRecordsNoRemoval) {
  ColumnStore s = ColumnStore::from_mapped(make_base());
  ASSERT_TRUE(s.set(1, kName, Value()));   // base text cell is null, no overflow entry
  ASSERT_TRUE(s.set(4, kScore, Value()));  // unknown to the base
  EXPECT_FALSE(s.has_removals());
  EXPECT_EQ(s.get(1, kName), std::nullopt);
}

// ---- overflow records without a base -----------------------------------------------------------

ColumnStore overflow_store() {
  // 3 rows, column "age" (int64), overflow records: row 0 {extra: "x", age: 9}, row 2 {extra: 2}.
  ColumnStore::Parts p;
  // One cell per row: rows 0 and 2 are null so that their records are consulted, and row 1 holds
  // 20.
  TypedColumn ages = TypedColumn::new_for_type("int64");
  for (auto v : {Value(), I(20), Value()}) ages.push(v);
  p.columns.push_back(std::move(ages));
  p.layout = slots_of({kAge});
  std::vector<uint8_t> data;
  // There is one more offset than there are rows, and row i's record spans offsets i to i + 1. The
  // empty record of row 1 repeats an offset: record lengths A, 0 and B give 0, A, A, A + B.
  std::vector<uint64_t> offs = {0};
  for (const auto& rec : {record({{kExtra, S("x")}, {kAge, I(9)}}), std::vector<uint8_t>{},
                          record({{kExtra, I(2)}})}) {
    data.insert(data.end(), rec.begin(), rec.end());
    offs.push_back(data.size());
  }
  p.overflow_offsets = MmapOrVec<uint64_t>(offs);
  p.overflow_data = MmapOrVec<uint8_t>(data);
  p.row_count = 3;
  return ColumnStore::from_parts(std::move(p));
}

// Repeats the fall-through and removal rules with the records held by the store itself and no
// mapped base below.
TEST(ColumnStoreOverflowTest, ReadsFallThroughAndNullRemoves) {
  ColumnStore s = overflow_store();
  EXPECT_EQ(s.get(0, kExtra), S("x"));
  EXPECT_EQ(s.get(0, kAge), I(9));  // null cell: the record shows through
  EXPECT_EQ(s.get(1, kAge), I(20));
  EXPECT_EQ(s.get(2, kExtra), I(2));
  // get_overflow looks at the record area alone, and row 1's record is empty.
  EXPECT_EQ(s.get_overflow(1, kExtra), std::nullopt);

  // extra has no column in this store while age has one with a null cell. In both situations the
  // Null must hide the entry in row 0's record.
  ASSERT_TRUE(s.set(0, kExtra, Value()));
  ASSERT_TRUE(s.set(0, kAge, Value()));
  EXPECT_EQ(s.get(0, kExtra), std::nullopt);
  EXPECT_EQ(s.get(0, kAge), std::nullopt);
  EXPECT_EQ(s.get(2, kExtra), I(2));  // never written: still the record's
  EXPECT_TRUE(s.row_properties(0).empty());
  EXPECT_EQ(s.row_properties(2), (std::vector<std::pair<InternedKey, Value>>{{kExtra, I(2)}}));

  // A row appended later has an empty record and keeps the area aligned.
  EXPECT_EQ(s.push_row({{kAge, I(1)}}), 3u);
  // Three rows have four offsets; the fourth row adds a fifth. Without it, lookups in row 3 would
  // have no end offset.
  EXPECT_EQ(s.overflow_offsets()->len(), 5u);
  EXPECT_EQ(s.get(3, kExtra), std::nullopt);
  EXPECT_EQ(s.get(2, kExtra), I(2));
}

// ---- appending rows ------------------------------------------------------------------------

TEST(ColumnStoreTest, CreateTypesColumnsByName) {
  // Types are looked up by name while columns are identified by interned key, so create needs the
  // interner to turn the keys back into names.
  StringInterner names;
  const InternedKey a = names.get_or_intern("a"), b = names.get_or_intern("b"), c = names.get_or_intern("c");
  // This key is interned globally but not registered in names, so it resolves to "<unknown>" and
  // picks up the type listed under that name.
  const InternedKey unnamed = intern_key("never registered");
  // "Int64" with a capital must select the same kind as the lower-case spelling used elsewhere.
  ColumnTypeMap types = {{"a", "Int64"}, {"b", ""}, {"<unknown>", "bool"}};
  ColumnStore s = ColumnStore::create(slots_of({a, b, c, unnamed}), types, names);
  ASSERT_EQ(s.columns().size(), 4u);
  EXPECT_EQ(s.columns()[0].kind(), ColumnKind::Int64);
  EXPECT_EQ(s.columns()[1].kind(), ColumnKind::Mixed);  // empty type name
  EXPECT_EQ(s.columns()[2].kind(), ColumnKind::Mixed);  // no entry
  EXPECT_EQ(s.columns()[3].kind(), ColumnKind::Bool);   // named "<unknown>"
  EXPECT_EQ(s.row_count(), 0u);
  // Id and title columns do not exist until something is pushed into them.
  EXPECT_FALSE(s.id_column().has_value());
  EXPECT_FALSE(s.title_column().has_value());
  EXPECT_FALSE(s.has_overflow());
}

TEST(ColumnStoreTest, PushRowsIdsAndTitles) {
  StringInterner names;
  const InternedKey a = names.get_or_intern("a"), b = names.get_or_intern("b");
  ColumnStore s = ColumnStore::create(slots_of({a, b}), {{"a", "int64"}, {"b", "string"}}, names);
  // Ids and titles are pushed ahead of the row they describe, and the next push_row completes that
  // row.
  s.push_id(U(10));
  s.push_title(S("first"));
  // push_row returns the index of the new row. The pair list repeats a, and it includes score,
  // which has no slot in the layout.
  EXPECT_EQ(s.push_row({{a, I(1)}, {b, S("x")}, {a, I(2)}, {kScore, I(9)}}), 0u);
  EXPECT_EQ(s.push_row({{b, S("y")}}), 1u);  // no id, no title pushed
  // An integer after the string "first" turns the title column into Mixed; row 1 in between got no
  // title and must read none.
  s.push_title(I(7));
  EXPECT_EQ(s.push_row({}), 2u);

  EXPECT_EQ(s.get(0, a), I(2));  // the later pair wins
  EXPECT_EQ(s.get(0, b), S("x"));
  EXPECT_EQ(s.get(0, kScore), I(9));  // a key without a slot gets a column of its own
  EXPECT_EQ(s.get(1, kScore), std::nullopt);
  EXPECT_EQ(s.get(1, a), std::nullopt);
  EXPECT_EQ(s.get(1, b), S("y"));
  EXPECT_EQ(s.get_id(0), U(10));
  EXPECT_EQ(s.get_id(1), std::nullopt);
  // Only one id was pushed, but the column has three entries: once it exists, rows without an id
  // are filled with nulls to keep it aligned.
  EXPECT_EQ(s.id_column()->len(), 3u);
  EXPECT_EQ(s.get_title(0), S("first"));
  EXPECT_EQ(s.get_title(1), std::nullopt);
  EXPECT_EQ(s.get_title(2), I(7));
  EXPECT_EQ(s.title_column()->kind(), ColumnKind::Mixed);
  EXPECT_EQ(s.columns()[0].kind(), ColumnKind::Int64);
  EXPECT_EQ(s.get(3, a), std::nullopt);  // row_count
  // One flag per row, all zero, as no row was deleted.
  EXPECT_EQ(s.deleted(), (std::vector<uint8_t>{0, 0, 0}));

  // A store that never received an id has no id column.
  ColumnStore t = ColumnStore::create(slots_of({a}), {}, names);
  t.push_row({{a, I(1)}});
  EXPECT_FALSE(t.id_column().has_value());
  EXPECT_EQ(t.get_id(0), std::nullopt);
}

// Empty rows are enough here, since push_row with no pairs still advances the row count and so
// separates one title from the next.
TEST(ColumnStoreTest, TitlePromotionKeepsEarlierTitles) {
  ColumnStore s = ColumnStore::create(slots_of({}), {}, StringInterner());
  for (const char* t : {"a", "b"}) {
    s.push_title(S(t));
    s.push_row({});
  }
  s.push_title(I(7));
  s.push_row({});
  // Looks into the Mixed storage directly, to show that the promoted column holds exactly three
  // entries in push order, without extra padding.
  EXPECT_EQ(std::get<TypedColumn::MixedCol>(s.title_column()->storage()).list,
            (std::vector<Value>{S("a"), S("b"), I(7)}));
}

// Columns loaded without rows (a pack that lacked them) are filled with
// nulls before a write, so values land on their own rows.
TEST(ColumnStoreTest, ShortColumnsArePaddedBeforeWrites) {
  // row is where the written value must land, and the rows before it must read none.
  struct Case {
    const char* what;
    std::function<void(ColumnStore&)> write;
    uint32_t row;
    InternedKey key;
    Value want;
  };
  // The push cases expect row 3, the first index after the three existing rows, while the set
  // cases hit rows 1 and 2. Appending to an empty column without filling it first would put the 7
  // at row 0.
  const std::vector<Case> cases = {
      {"push_row", [](ColumnStore& s) { s.push_row({{kAge, I(7)}, {kName, S("n")}}); }, 3, kAge, I(7)},
      {"push_row text", [](ColumnStore& s) { s.push_row({{kAge, I(7)}, {kName, S("n")}}); }, 3, kName, S("n")},
      {"set", [](ColumnStore& s) { ASSERT_TRUE(s.set(1, kAge, I(8))); }, 1, kAge, I(8)},
      {"set text", [](ColumnStore& s) { ASSERT_TRUE(s.set(2, kName, S("t"))); }, 2, kName, S("t")},
      {"push_id", [](ColumnStore& s) { s.push_id(U(5)); s.push_row({}); }, 3, kIdProbe, U(5)},
      {"push_title", [](ColumnStore& s) { s.push_title(S("T")); s.push_row({}); }, 3, kTitleProbe, S("T")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ColumnStore::Parts p;
    // Both columns are empty although the row count is 3, and the id and title columns below are
    // present but just as short.
    p.columns.push_back(TypedColumn::new_for_type("int64"));   // 0 rows
    p.columns.push_back(TypedColumn::new_for_type("string"));  // 0 rows
    p.layout = slots_of({kAge, kName});
    p.id_column = TypedColumn::mixed({});
    p.title_column = TypedColumn::new_for_type("string");
    p.row_count = 3;
    ColumnStore s = ColumnStore::from_parts(std::move(p));
    c.write(s);
    EXPECT_EQ(read(s, c.row, c.key), c.want);
    for (uint32_t r = 0; r < c.row; ++r) EXPECT_EQ(read(s, r, c.key), std::nullopt) << r;
    // A column that no write touched may stay at length 0, but a column holding data must cover
    // every row.
    for (const auto& col : s.columns())
      if (col.len() != 0) EXPECT_EQ(col.len(), s.row_count());
  }
}

TEST(ColumnStoreTest, SetPromotesAndIgnoresRowsBeyond) {
  StringInterner names;
  const InternedKey a = names.get_or_intern("a");
  ColumnStore s = ColumnStore::create(slots_of({a}), {{"a", "int64"}}, names);
  for (int i = 0; i < 3; ++i) s.push_row({{a, I(i)}});
  // A float into an int64 column converts the column to Mixed; the neighbours in rows 0 and 2 must
  // survive the conversion.
  ASSERT_TRUE(s.set(1, a, Value::float64(2.5)));
  EXPECT_EQ(s.columns()[0].kind(), ColumnKind::Mixed);
  EXPECT_EQ(s.get(0, a), I(0));
  EXPECT_EQ(s.get(1, a), Value::float64(2.5));
  EXPECT_EQ(s.get(2, a), I(2));
  // Row 3 equals the row count, so set ignores it. Neither the rows nor the column grow, as only
  // push_row appends.
  ASSERT_TRUE(s.set(3, a, I(9)));
  EXPECT_EQ(s.row_count(), 3u);
  EXPECT_EQ(s.columns()[0].len(), 3u);
  ASSERT_TRUE(s.set(2, a, Value()));
  EXPECT_FALSE(s.has_removals());  // nothing below to hide
}

// Deletion hides a row's values without erasing them, both those in the store's own column and
// those in the base.
TEST(ColumnStoreTest, DeletedRowsReadNothing) {
  StringInterner names;
  const InternedKey a = names.get_or_intern("a");
  ColumnStore s = ColumnStore::from_mapped(make_base());
  ASSERT_TRUE(s.set(0, a, I(1)));
  s.set_deleted(0, true);
  EXPECT_EQ(s.get(0, a), std::nullopt);
  EXPECT_EQ(s.get(0, kAge), std::nullopt);
  EXPECT_TRUE(s.row_properties(0).empty());
  // 2 is the answer for "no value here", which is how a deleted row must look even though its name
  // in the base is "a".
  EXPECT_EQ(s.str_prop_eq(0, kName, "a"), 2);
  EXPECT_EQ(s.get(2, kAge), I(40));
  // Clearing the flag brings back the value written before the deletion.
  s.set_deleted(0, false);
  EXPECT_EQ(s.get(0, a), I(1));
}

TEST(ColumnStoreTest, StrPropEqComparesInPlace) {
  ColumnStore s = ColumnStore::from_mapped(make_base());
  ASSERT_TRUE(s.set(4, kScore, S("e")));
  ASSERT_TRUE(s.set(3, kName, Value()));
  // want is 1 for an equal string, 0 for a value that differs or is not a string, and 2 for no
  // value. An integer 7 compared with "7" therefore gives 0, not 1.
  struct Case {
    uint32_t row;
    InternedKey key;
    const char* text;
    uint8_t want;
  };
  const std::vector<Case> cases = {
      {0, kName, "a", 1}, {0, kName, "b", 0}, {1, kName, "a", 2},   // base text column
      {1, kExtra, "x", 1}, {3, kExtra, "7", 0},                     // base overflow record
      {0, kAge, "30", 0},                                           // not a String
      {4, kScore, "e", 1}, {4, kScore, "", 0}, {3, kScore, "e", 2}, // store column
      {3, kName, "d", 2},                                           // removed
      {9, kName, "a", 2},                                           // beyond the rows
  };
  for (const auto& c : cases) EXPECT_EQ(s.str_prop_eq(c.row, c.key, c.text), c.want) << c.row << " " << c.text;

  // The same three answers from records without a base: row 0 holds "x", row 2 holds the integer
  // 2, and row 1 has an empty record.
  ColumnStore o = overflow_store();
  EXPECT_EQ(o.str_prop_eq(0, kExtra, "x"), 1);
  EXPECT_EQ(o.str_prop_eq(2, kExtra, "x"), 0);
  EXPECT_EQ(o.str_prop_eq(1, kExtra, "x"), 2);
}

// ---- copies ---------------------------------------------------------------------------------

TEST(ColumnStoreTest, CopyOnWriteCopiesColumnsIntoMemory) {
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  StringInterner names;
  const InternedKey a = names.get_or_intern("a");
  Cow<ColumnStore> h1(ColumnStore::create(slots_of({a}), {{"a", "int64"}}, names));
  for (int i = 0; i < 4; ++i) h1.make_mut().push_row({{a, I(i)}});
  // Spilling comes before the copy so that the column being copied is backed by a file; otherwise
  // the heap check below would prove nothing.
  ASSERT_TRUE(h1.make_mut().spill_all(dir->path(), names));
  // Both handles share one store until make_mut on h2 makes a separate copy for writing.
  Cow<ColumnStore> h2 = h1;
  h2.make_mut().set(0, a, I(100)).value();
  // The copy must own its values in memory. If it still used the mapped file, writing 100 would
  // change what h1 reads.
  const auto& copied = std::get<TypedColumn::Int64Col>(h2->columns()[0].storage());
  EXPECT_TRUE(copied.values.is_heap());
  EXPECT_EQ(h1->get(0, a), I(0));
  EXPECT_EQ(h2->get(0, a), I(100));
  // Setting an existing key adds no slot, so the two stores can go on sharing one layout.
  EXPECT_TRUE(h1->layout().same_as(h2->layout()));
}

// ---- heap bytes --------------------------------------------------------------------------------

TEST(ColumnStoreTest, HeapBytesAddUpTheHeapParts) {
  ColumnStore s = overflow_store();
  // int64 column 3 rows (27) + deleted (3) + overflow offsets 4 x 8 + data.
  const uint64_t data = s.overflow_data()->len();
  // The 27 is three rows of an eight-byte value plus a one-byte null flag, and the 32 is four
  // offsets of eight bytes for three rows.
  EXPECT_EQ(s.heap_bytes(), 27u + 3u + 32u + data);
  // Three nulls are filled in before the new id, giving four entries of five bytes, 20 in all.
  s.push_id(U(1));  // a UniqueId id column: 4 bytes and a null flag per entry, padded to 3 + 1 rows
  EXPECT_EQ(s.heap_bytes(), 27u + 3u + 32u + data + 4u * 5u);
  // No row was pushed in between, so this is a fifth entry. The 20 bytes of the typed column give
  // way to 5 x 32 = 160.
  s.push_id(Value::string("x"));  // another kind: the column turns Mixed, 32 per entry
  EXPECT_EQ(s.heap_bytes(), 27u + 3u + 32u + data + 5u * 32u);
}

// ---- spilling into files ---------------------------------------------------------------------

bool python_numpy() { return std::system("python3 -c 'import numpy' >/dev/null 2>&1") == 0; }

// Returns UINT64_MAX when the path cannot be read, so that a missing file is not confused with an
// empty one.
uint64_t file_bytes(const fs::Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? uint64_t(st.st_size) : UINT64_MAX;
}
// Keeps only the permission bits, and gives 0 when the path cannot be read.
mode_t file_mode(const fs::Path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(ColumnSpillTest, FilesPerKindSizesAndModes) {
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  const fs::Path d = dir->path();
  struct Case {
    const char* type;
    Value v;
    std::vector<std::pair<std::string, uint64_t>> files;  // extension, bytes
  };
  // Ten rows fit the smallest file of every part. Fixed-width parts have room for 64 elements: 64
  // x 8 = 512, 64 x 4 = 256, and 64 one-byte flags. The string column's eleven offsets also fit in
  // 512 bytes, while its text starts at 4096. Mixed has no file form, so its list is empty.
  const std::vector<Case> cases = {
      {"int64", I(1), {{".i64", 512}, {".null", 64}}},
      {"float64", Value::float64(1), {{".f64", 512}, {".null", 64}}},
      {"uniqueid", U(1), {{".u32", 256}, {".null", 64}}},
      {"date", Value::date(Date()), {{".i32", 256}, {".null", 64}}},
      {"bool", Value::boolean(true), {{".bool", 64}, {".null", 64}}},
      {"string", S("0123456789"), {{".off", 512}, {".str", 4096}, {".null", 64}}},
      {"mixed", I(1), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    TypedColumn col = TypedColumn::new_for_type(c.type);
    for (int i = 0; i < 10; ++i) col.push(c.v);
    const std::string name = std::string("p_") + c.type;
    ASSERT_TRUE(ColumnStore::spill_to_disk(col, d, name));
    for (const auto& [ext, bytes] : c.files) {
      EXPECT_EQ(file_bytes(d / (name + ext)), bytes) << ext;
      EXPECT_EQ(file_mode(d / (name + ext)), 0600u) << ext;
    }
    // A spilled column keeps nothing on the heap. The Mixed one stays there with ten entries of 32
    // bytes.
    EXPECT_EQ(col.heap_bytes(), c.files.empty() ? 320u : 0u);
    for (uint32_t r = 0; r < 10; ++r) EXPECT_EQ(col.get(r), c.v);
    // Spilled columns keep growing in their files.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(col.push(c.v));
    EXPECT_EQ(col.get(109), c.v);
    ASSERT_TRUE(ColumnStore::spill_to_disk(col, d, name));  // mapped parts stay
  }
  EXPECT_EQ(file_bytes(d / "p_mixed.null"), UINT64_MAX);
  // A 100-byte text part is still a 4096-byte file.
  TypedColumn s = TypedColumn::new_for_type("string");
  s.push(Value::string(std::string(100, 'x')));
  ASSERT_TRUE(ColumnStore::spill_to_disk(s, d, "hundred"));
  EXPECT_EQ(file_bytes(d / "hundred.str"), 4096u);
  EXPECT_EQ(s.get_str(0), std::string(100, 'x'));
}

TEST(ColumnSpillTest, NamesAreEncodedIntoTheDirectory) {
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  const fs::Path d = dir->path();
  // The names include path steps, a separator, an empty name, and the pair "a b" and "a_b", which
  // would collide if the encoding merely replaced odd characters with an underscore.
  for (const char* name : {"../escape", "a b", "a_b", "x/y", ".", ""}) {
    TypedColumn col = TypedColumn::new_for_type("bool");
    col.push(Value::boolean(true));
    ASSERT_TRUE(ColumnStore::spill_to_disk(col, d, name)) << name;
    EXPECT_NE(file_bytes(d / (fs::encode_name_component(name) + ".bool")), UINT64_MAX) << name;
  }
  // This is where "../escape" would have landed if it had been joined to the directory unencoded.
  EXPECT_EQ(file_bytes(d.parent_path() / "escape.bool"), UINT64_MAX);
  // Six distinct names, twelve files, nothing else.
  size_t n = 0;
  // A bool column writes a value file and a null file, so six names that do not collide leave
  // twelve entries.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d)) ++n;
  EXPECT_EQ(n, 12u);
}

// Spilling into a directory that still holds a file of that name (mapped by
// another copy) replaces the name and leaves the old file's bytes alone.
TEST(ColumnSpillTest, NeverTruncatesAFileAnotherCopyMaps) {
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  const fs::Path d = dir->path();
  TypedColumn first = TypedColumn::new_for_type("int64");
  // A hundred values take 800 bytes, more than the 512-byte file the second column writes.
  // Truncating the shared name would therefore cut off rows 64 and up under the first column's
  // mapping.
  for (int i = 0; i < 100; ++i) first.push(I(i));
  ASSERT_TRUE(ColumnStore::spill_to_disk(first, d, "n"));
  TypedColumn second = TypedColumn::new_for_type("int64");
  second.push(I(-1));
  ASSERT_TRUE(ColumnStore::spill_to_disk(second, d, "n"));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(first.get(uint32_t(i)), I(i));
  // The name now leads to the second column's small file, while the first column still reads its
  // own bytes.
  EXPECT_EQ(file_bytes(d / "n.i64"), 512u);
  EXPECT_EQ(second.get(0), I(-1));
}

TEST(ColumnSpillTest, NumpyReadsTheSpilledFiles) {
  if (!python_numpy()) GTEST_SKIP() << "python3 with numpy not found";
  auto dir = fs::ScratchDir::create_in_temp("test");
  ASSERT_TRUE(dir);
  const fs::Path d = dir->path();
  StringInterner names;
  const InternedKey a = names.get_or_intern("a"), f = names.get_or_intern("f"), s = names.get_or_intern("s"),
                    t = names.get_or_intern("t");
  ColumnStore store = ColumnStore::create(slots_of({a, f, s, t}),
                                          {{"a", "int64"}, {"f", "float64"}, {"s", "string"}, {"t", "date"}}, names);
  // Seventy rows go past the 64-element minimum. The files may still hold spare room at the end,
  // which is why the script cuts its arrays to n entries.
  for (int i = 0; i < 70; ++i) {
    std::vector<std::pair<InternedKey, Value>> row = {{f, Value::float64(i / 4.0)},
                                                      {t, Value::date(*Date::from_days(i * 1000 - 30000))}};
    // Every third row lacks a. From i = 4 the product no longer fits 32 bits, so a narrowed cell
    // would show up.
    if (i % 3) row.emplace_back(a, I(int64_t(i) * -1000000007));
    // Every fifth row lacks s, and the text length is i % 4. Row 4 thus has an empty string that
    // is present and row 5 has none: both have an empty byte range, and only the null flag tells
    // them apart.
    if (i % 5) row.emplace_back(s, S(std::string(size_t(i % 4), char('a' + i % 26)).c_str()));
    store.push_row(row);
  }
  ASSERT_TRUE(store.spill_all(d, names));
  const auto script = d / "check.py";
  {
    // The inner scope closes the stream, and so flushes the script to disk, before Python is
    // started on it.
    std::ofstream py(script);
    py << R"PY(import numpy as np, sys, datetime
d = sys.argv[1]; n = 70
a = np.fromfile(d + '/a.i64', dtype='<i8')[:n]; an = np.fromfile(d + '/a.null', dtype='u1')[:n]
f = np.fromfile(d + '/f.f64', dtype='<f8')[:n]
t = np.fromfile(d + '/t.i32', dtype='<i4')[:n]
off = np.fromfile(d + '/s.off', dtype='<u8')[:n + 1]; sn = np.fromfile(d + '/s.null', dtype='u1')[:n]
data = np.fromfile(d + '/s.str', dtype='u1')
for i in range(n):
    assert an[i] == (0 if i % 3 else 1), i
    assert a[i] == (i * -1000000007 if i % 3 else 0), (i, a[i])
    assert f[i] == i / 4.0
    assert t[i] == i * 1000 - 30000
    txt = bytes(data[off[i]:off[i + 1]]).decode()
    assert sn[i] == (0 if i % 5 else 1)
    assert txt == (chr(ord('a') + i % 26) * (i % 4) if i % 5 else ''), (i, txt)
assert off[0] == 0
print('ok')
)PY";
  }
  // A failed assertion makes Python exit with a non-zero status, which the check below reports
  // together with the command.
  const std::string cmd = "python3 " + script.native() + " " + d.native();
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

TEST(ColumnSpillTest, TypeDirectoryInsideAUserSpillDirectory) {
  auto user = fs::ScratchDir::create_in_temp("test");  // stands for a directory the user chose
  ASSERT_TRUE(user);
  StringInterner names;
  const InternedKey a = names.get_or_intern("a");
  ColumnStore s = ColumnStore::create(slots_of({a}), {{"a", "int64"}}, names);
  s.push_row({{a, I(1)}});
  fs::Path made;
  {
    // The type name contains a parent step and a separator, so the parent check below shows that
    // the directory stays directly inside the user's.
    auto dir = s.spill_type(user->path(), "../Person/x", names);
    ASSERT_TRUE(dir) << dir.error().message();
    // The path is copied because the handle, and the directory with it, ends at the close of this
    // scope.
    made = (*dir)->path();
    EXPECT_EQ(made.parent_path(), user->path());
    // rfind from position 0 tests for a prefix: the encoded type name and an underscore. The rest
    // of the name is left open, since it differs between spills.
    EXPECT_EQ(made.filename().native().rfind(fs::encode_name_component("../Person/x") + "_", 0), 0u);
    EXPECT_EQ(file_mode(made), 0700u);
    EXPECT_EQ(file_bytes(made / "a.i64"), 512u);
    // A second spill of the same type gets a directory of its own.
    auto again = s.spill_type(user->path(), "../Person/x", names);
    ASSERT_TRUE(again);
    EXPECT_NE((*again)->path(), made);
  }
  // The type directories are gone with their handles; the user's directory stays.
  EXPECT_FALSE(std::filesystem::exists(made));
  EXPECT_TRUE(std::filesystem::is_directory(user->path()));
  EXPECT_EQ(s.get(0, a), I(1));  // the mapping outlives the removed file
}

}  // namespace
}  // namespace ombrix
