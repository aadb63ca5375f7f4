// The streaming column writer (kind checks, the files it writes, rows with
// overflow records, finalize) and the ranked bitset.
#include "graph/mutation/subgraph_streaming_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "common/fs.h"
#include "graph/storage/mapped/column_store.h"

namespace ombrix {
namespace {

using K = ValueRef::Kind;
using V = ColumnWriter::Variant;

// The result of from_ymd is dereferenced unchecked, so pass only valid calendar dates.
Date ymd(int32_t y, uint32_t m, uint32_t d) { return *Date::from_ymd(y, m, d); }

// One value for each kind that the tests below expect a Mixed column to accept. A new kind has to
// be added both here and in that list, or it goes untested.
std::vector<ValueRef> one_of_each_kind() {
  return {ValueRef::null(),        ValueRef::boolean(true), ValueRef::int64(3),  ValueRef::float64(1.5),
          ValueRef::unique_id(9),  ValueRef::str("s"),      ValueRef::date(ymd(2020, 1, 2))};
}

// Reads a whole file as an array of T in the machine's byte order. memcpy spares the byte buffer
// from having to be aligned for T; bytes after the last whole T are dropped.
template <class T>
std::vector<T> file_as(const fs::Path& p) {
  auto bytes = fs::read_file(p);
  EXPECT_TRUE(bytes) << p;
  // EXPECT does not stop the function, so a failed read has to return before the bytes are used.
  if (!bytes) return {};
  std::vector<T> out(bytes->size() / sizeof(T));
  std::memcpy(out.data(), bytes->data(), out.size() * sizeof(T));
  return out;
}

size_t files_in(const fs::Path& d) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(d)) ++n;
  return n;
}

class TypeWriterTest : public ::testing::Test {
 protected:
  // Creating the directory can fail, and ASSERT cannot be used in a constructor; hence an optional
  // that is filled here. dir() is valid only after that.
  void SetUp() override {
    auto d = fs::ScratchDir::create_in_temp("test");
    ASSERT_TRUE(d);
    dir_.emplace(std::move(*d));
  }
  const fs::Path& dir() const { return dir_->path(); }
  std::optional<fs::ScratchDir> dir_;
};

// ---- column writers -----------------------------------------------------------------------

TEST_F(TypeWriterTest, KindTextsSelectVariantsAndFiles) {
  struct Case {
    const char* kind;
    V variant;
    std::vector<const char*> exts;
  };
  // The recognised texts are matched without regard to case. Others, such as str or the empty
  // string, select Mixed instead of failing, and Mixed makes no file.
  const std::vector<Case> cases = {
      {"Int64", V::Int64, {".i64", ".null"}},          {"float64", V::Float64, {".f64", ".null"}},
      {"UNIQUEID", V::UniqueId, {".u32", ".null"}},    {"BOOLEAN", V::Bool, {".bool", ".null"}},
      {"bool", V::Bool, {".bool", ".null"}},           {"DateTime", V::Date, {".i32", ".null"}},
      {"date", V::Date, {".i32", ".null"}},            {"String", V::String, {".off", ".str", ".null"}},
      {"str", V::Mixed, {}},                            {"text", V::Mixed, {}},
      {"", V::Mixed, {}},                               {"mixed", V::Mixed, {}},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // The writers share the column name and the file count must cover one writer only, so each
    // case needs its own directory.
    const fs::Path sub = dir() / std::to_string(i++);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    auto w = ColumnWriter::create(c.kind, "col", sub);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->variant(), c.variant);
    // The count and the loop below together show that exactly these files exist, and that they are
    // there before the first row is pushed.
    EXPECT_EQ(files_in(sub), c.exts.size());
    for (const char* ext : c.exts) {
      struct stat st {};
      ASSERT_EQ(::stat((sub / (std::string("col") + ext)).c_str(), &st), 0) << ext;
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// A typed column takes its own kind and Null; float64 also takes Int64. A refused value must leave
// the writer usable, since the same writer goes on to the next kind.
TEST_F(TypeWriterTest, PushChecksTheKindOfEveryValue) {
  struct Case {
    const char* kind;
    std::vector<K> accepted;
    const char* message;  // prefix, the value's kind name follows
  };
  const std::vector<Case> cases = {
      {"int64", {K::Null, K::Int64}, "TypeWriter::push_borrowed: expected Int64/Null, got "},
      {"float64", {K::Null, K::Int64, K::Float64}, "TypeWriter::push_borrowed: expected Float64/Int64/Null, got "},
      {"uniqueid", {K::Null, K::UniqueId}, "TypeWriter::push_borrowed: expected UniqueId/Null, got "},
      {"bool", {K::Null, K::Bool}, "TypeWriter::push_borrowed: expected Boolean/Null, got "},
      {"date", {K::Null, K::Date}, "TypeWriter::push_borrowed: expected DateTime/Null, got "},
      {"string", {K::Null, K::Str}, "TypeWriter::push_borrowed: expected String/Null, got "},
      {"mixed", {K::Null, K::Bool, K::Int64, K::Float64, K::UniqueId, K::Str, K::Date}, ""},
  };
  for (const auto& c : cases) {
    // The kind serves as the column name too, so the writers can share one directory without their
    // files clashing.
    auto w = ColumnWriter::create(c.kind, c.kind, dir());
    ASSERT_TRUE(w);
    uint32_t rows = 0;
    for (const auto& v : one_of_each_kind()) {
      SCOPED_TRACE(std::string(c.kind) + " <- " + v.kind_name());
      auto st = TypeWriter::push_borrowed(*w, v);
      if (std::find(c.accepted.begin(), c.accepted.end(), v.kind) != c.accepted.end()) {
        EXPECT_TRUE(st);
        ++rows;
      } else {
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().kind(), GraphErrorKind::FileIo);
        EXPECT_EQ(st.error().get_if<graph_error::FileIo>()->error.text, std::string(c.message) + v.kind_name());
      }
    }
    EXPECT_EQ(w->rows(), rows);  // a refused value writes no row
    // The count is 2 for int64 (Null and Int64), 3 for float64 and 7 for mixed. Had a refused
    // value written part of a row, the count or the finished length would be off.
    auto col = w->finalize(rows);
    ASSERT_TRUE(col) << col.error().message();
    EXPECT_EQ(col->len(), rows);
  }
}

TEST_F(TypeWriterTest, FilesHoldTheRawArrays) {
  auto s = ColumnWriter::create("string", "s", dir());
  auto f = ColumnWriter::create("float64", "f", dir());
  auto d = ColumnWriter::create("date", "d", dir());
  auto b = ColumnWriter::create("bool", "b", dir());
  ASSERT_TRUE(s && f && d && b);
  // A null string adds no bytes but still an offset. Here the offsets are 0, 2, 2, 3, one more
  // than there are rows, and row i runs from offset i to offset i + 1.
  for (auto v : {ValueRef::str("ab"), ValueRef::null(), ValueRef::str("c")}) ASSERT_TRUE(s->push(v));
  // The Int64 3 is widened to 3.0 on the way in, so the file holds nothing but doubles.
  for (auto v : {ValueRef::int64(3), ValueRef::null(), ValueRef::float64(-0.5)}) ASSERT_TRUE(f->push(v));
  // Dates are stored as signed days from 1970-01-01, so the day before it is -1. The null row
  // stores 0 as well, and only the .null file tells it from the first date.
  for (auto v : {ValueRef::date(ymd(1970, 1, 1)), ValueRef::date(ymd(1969, 12, 31)), ValueRef::null()})
    ASSERT_TRUE(d->push(v));
  for (auto v : {ValueRef::boolean(true), ValueRef::null(), ValueRef::boolean(false)}) ASSERT_TRUE(b->push(v));
  auto sc = s->finalize(3);
  auto fc = f->finalize(3);
  auto dc = d->finalize(3);
  auto bc = b->finalize(3);
  ASSERT_TRUE(sc && fc && dc && bc);

  EXPECT_EQ(file_as<char>(dir() / "s.str"), (std::vector<char>{'a', 'b', 'c'}));
  EXPECT_EQ(file_as<uint64_t>(dir() / "s.off"), (std::vector<uint64_t>{0, 2, 2, 3}));
  EXPECT_EQ(file_as<uint8_t>(dir() / "s.null"), (std::vector<uint8_t>{0, 1, 0}));
  EXPECT_EQ(file_as<double>(dir() / "f.f64"), (std::vector<double>{3.0, 0.0, -0.5}));
  EXPECT_EQ(file_as<int32_t>(dir() / "d.i32"), (std::vector<int32_t>{0, -1, 0}));
  EXPECT_EQ(file_as<uint8_t>(dir() / "d.null"), (std::vector<uint8_t>{0, 0, 1}));
  EXPECT_EQ(file_as<uint8_t>(dir() / "b.bool"), (std::vector<uint8_t>{1, 0, 0}));

  // The finished columns are mapped over those files and read the values.
  EXPECT_EQ(sc->kind(), ColumnKind::Str);
  EXPECT_EQ(sc->get(0), Value::string("ab"));
  EXPECT_EQ(sc->get(1), std::nullopt);
  EXPECT_EQ(fc->get(0), Value::float64(3.0));
  EXPECT_EQ(dc->get(1), Value::date(ymd(1969, 12, 31)));
  EXPECT_EQ(bc->get(2), Value::boolean(false));
  // No heap memory is in use yet, so the values come from the files and not from a copy.
  EXPECT_EQ(sc->heap_bytes(), 0u);
  // ... and go on growing.
  EXPECT_TRUE(sc->push(Value::string("more")));
  EXPECT_EQ(sc->get(3), Value::string("more"));
}

// finalize gets the expected row count from the caller and refuses a column that fell behind
// instead of padding it. Typed and Mixed columns word the error differently, and only the typed
// one names the column.
TEST_F(TypeWriterTest, FinalizeChecksTheRowCount) {
  auto i = ColumnWriter::create("int64", "age", dir());
  auto m = ColumnWriter::create("mixed", "m", dir());
  ASSERT_TRUE(i && m);
  ASSERT_TRUE(i->push(ValueRef::int64(1)));
  ASSERT_TRUE(m->push(ValueRef::int64(1)));
  auto ic = i->finalize(2);
  ASSERT_FALSE(ic);
  EXPECT_EQ(ic.error().get_if<graph_error::FileIo>()->error.text,
            "TypeWriter::finalize: column age pushed 1 rows, expected 2");
  auto mc = m->finalize(2);
  ASSERT_FALSE(mc);
  EXPECT_EQ(mc.error().get_if<graph_error::FileIo>()->error.text,
            "TypeWriter Mixed column finalize: expected 2 values, got 1");
}

// ---- type writers -------------------------------------------------------------------------

TEST_F(TypeWriterTest, RowsOverflowAndFinish) {
  StringInterner names;
  // a and b get slots 0 and 1 below; x is interned but has no slot, so its value goes to the
  // overflow record.
  const InternedKey a = names.get_or_intern("a"), b = names.get_or_intern("b"), x = names.get_or_intern("x");
  // The braces give the column kinds in slot order, then the kinds of the id and the title.
  auto tw = TypeWriter::create("Thing/../T", intern_key("Thing"), SharedSlots(*PropertySlots::from_keys({a, b})),
                               {{"int64", "string"}, "uniqueid", "string"}, names, dir());
  ASSERT_TRUE(tw) << tw.error().message();
  // The slashes and dots in the type name must not act as path steps, or the files would land
  // elsewhere.
  EXPECT_EQ(tw->directory().parent_path(), dir());

  // Row 0: both columns, an overflow value and a Null one (dropped).
  ASSERT_TRUE(tw->begin_row(ValueRef::unique_id(10), ValueRef::str("zero")));
  // Slot 1 is filled before slot 0: the values of a row need not follow slot order.
  ASSERT_TRUE(tw->push_row_borrowed(b, ValueRef::str("bee")));
  ASSERT_TRUE(tw->push_row_borrowed(x, ValueRef::float64(0.5)));
  ASSERT_TRUE(tw->push_row_borrowed(intern_key("n"), ValueRef::null()));
  ASSERT_TRUE(tw->push_row_borrowed(a, ValueRef::int64(1)));
  EXPECT_EQ(*tw->end_row(), 0u);
  // Row 1: nothing but an id; a two-byte empty record.
  ASSERT_TRUE(tw->begin_row(ValueRef::unique_id(11), ValueRef::null()));
  EXPECT_EQ(*tw->end_row(), 1u);

  // The expected bytes come from OverflowRecordBuilder, so the test pins which values are in the
  // record, not how the record is laid out.
  OverflowRecordBuilder r0;
  r0.add(x, ValueRef::float64(0.5));
  std::vector<uint8_t> want = r0.finish();
  want.push_back(0);
  want.push_back(0);
  EXPECT_EQ(tw->overflow_data(), want);
  // One offset more than there are rows: 0, the end of row 0's record, and two bytes further on
  // for row 1.
  EXPECT_EQ(tw->overflow_offsets(), (std::vector<uint64_t>{0, r0.finish().size(), want.size()}));
  EXPECT_TRUE(tw->has_overflow());

  // The same key twice in a row fails with its slot number.
  ASSERT_TRUE(tw->begin_row(ValueRef::unique_id(12), ValueRef::null()));
  ASSERT_TRUE(tw->push_row_borrowed(b, ValueRef::str("1")));
  // The second value is refused but the row stays open: end_row still works, and the finished
  // store reads the first value, 1.
  auto twice = tw->push_row_borrowed(b, ValueRef::str("2"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().get_if<graph_error::FileIo>()->error.text,
            "TypeWriter::push_row_borrowed: slot 1 filled twice in one row");
  EXPECT_EQ(*tw->end_row(), 2u);

  auto store = tw->finish();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->row_count(), 3u);
  EXPECT_EQ(store->get(0, a), Value::int64(1));
  EXPECT_EQ(store->get(0, b), Value::string("bee"));
  EXPECT_EQ(store->get(0, x), Value::float64(0.5));
  EXPECT_EQ(store->get(1, a), std::nullopt);
  EXPECT_EQ(store->get(2, b), Value::string("1"));
  EXPECT_EQ(store->get_id(1), Value::unique_id(11));
  EXPECT_EQ(store->get_title(0), Value::string("zero"));
  EXPECT_EQ(store->get_title(1), std::nullopt);
  EXPECT_EQ(store->columns()[0].heap_bytes(), 0u);  // file-backed
}

// A value its slot's column does not take (the type's metadata names the
// newest kind of a property) lands in the row's overflow record and reads
// back under the null cell; a value without a borrowed form needs a Mixed
// column.
TEST_F(TypeWriterTest, ValuesThatDoNotFitTheirColumn) {
  StringInterner names;
  const InternedKey a = names.get_or_intern("a"), m = names.get_or_intern("m"), z = names.get_or_intern("z");
  auto tw = TypeWriter::create("T", 0, SharedSlots(*PropertySlots::from_keys({a, m})), {{"string", "mixed"}},
                               names, dir());
  ASSERT_TRUE(tw) << tw.error().message();
  ASSERT_TRUE(tw->begin_row(ValueRef::null(), ValueRef::null()));
  ASSERT_TRUE(tw->push_row_borrowed(a, ValueRef::int64(7)));
  const Value list = Value::list({Value::int64(1), Value::string("x")});
  ASSERT_TRUE(tw->push_row_owned(m, list));
  // z has no slot, so the overflow record is the only place left, and it cannot hold a list. The
  // loss is reported as an error, and the row can still be ended.
  auto lost = tw->push_row_owned(z, list);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().get_if<graph_error::FileIo>()->error.text,
            "TypeWriter: a List value of property 'z' fits no column file nor overflow record");
  EXPECT_EQ(*tw->end_row(), 0u);
  // This is due to the 7 pushed at the string column: m's list went into its own column and z's
  // was refused.
  EXPECT_TRUE(tw->has_overflow());
  auto store = tw->finish();
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->get(0, a), Value::int64(7));
  EXPECT_EQ(store->get(0, m), list);
}

TEST_F(TypeWriterTest, NoOverflowValuesLeaveHasOverflowFalse) {
  StringInterner names;
  const InternedKey a = names.get_or_intern("a");
  auto tw = TypeWriter::create("T", 0, SharedSlots(*PropertySlots::from_keys({a})), {{"int64"}}, names, dir());
  ASSERT_TRUE(tw);
  ASSERT_TRUE(tw->begin_row(ValueRef::null(), ValueRef::null()));
  ASSERT_TRUE(tw->push_row_borrowed(intern_key("other"), ValueRef::null()));
  EXPECT_EQ(*tw->end_row(), 0u);
  // A row without overflow values still writes a two-byte record, so has_overflow cannot be judged
  // by whether the data is empty.
  EXPECT_EQ(tw->overflow_data(), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(tw->overflow_offsets(), (std::vector<uint64_t>{0, 2}));
  EXPECT_FALSE(tw->has_overflow());
  auto store = tw->finish();
  ASSERT_TRUE(store);
  EXPECT_FALSE(store->has_overflow());
}

// The rows of source stores streamed through a writer read back the same.
TEST_F(TypeWriterTest, StreamsStoresRowByRow) {
  const InternedKey age = intern_key("age"), name = intern_key("name"), extra = intern_key("extra");
  StringInterner names;
  for (const char* n : {"age", "name", "extra"}) names.get_or_intern(n);

  // A mapped base of 3 rows, with an overflow record on row 1.
  MappedBlobBuilder bb;
  bb.begin_type("P", 3);
  // Three rows of 8 bytes. Row 1 stays zero and is marked null, so its 0 must not be read as a
  // value.
  std::vector<uint8_t> ages(24, 0);
  int64_t v0 = 5, v2 = -7;
  std::memcpy(ages.data(), &v0, 8);
  std::memcpy(ages.data() + 16, &v2, 8);
  const std::vector<uint8_t> age_nulls = {0, 1, 0};
  bb.add_fixed_column(age, ColType::Int64, ages, age_nulls);
  bb.add_text_column(name, {"ann", std::nullopt, "cy"});
  bb.set_u32_ids({7u, 8u, 9u});
  bb.set_titles({"A", "B", std::nullopt});
  OverflowRecordBuilder rec;
  rec.add(extra, ValueRef::str("e1"));
  // Row 1 is null in the age column while its record holds age 42, so the copy must also carry a
  // record value whose key has a column.
  rec.add(age, ValueRef::int64(42));
  bb.set_overflow({{}, rec.finish(), {}});
  ColumnTypeMeta meta = bb.metas()[0];
  auto base = MappedColumnStore::from_type_meta(meta, ColumnBlob::from_bytes(bb.take_bytes()));
  ASSERT_TRUE(base) << base.error().message();
  // Shared and const, because two of the sources below sit on this one base.
  auto shared = std::make_shared<const MappedColumnStore>(std::move(*base));

  struct Case {
    const char* what;
    ColumnStore source;
  };
  std::vector<Case> cases;
  cases.push_back({"a mapped base without columns", ColumnStore::from_mapped(shared)});
  {
    ColumnStore s = ColumnStore::from_mapped(shared);
    // The base holds 5 in this cell, so a copy that fell back to the base would bring the removed
    // value back.
    s.set(0, age, Value()).value();  // removal
    s.set(2, name, Value::string("changed")).value();
    s.set_title(2, Value::string("C"));
    cases.push_back({"columns over the base", std::move(s)});
  }
  {
    // No base, no columns, an overflow record per row.
    ColumnStore::Parts p;
    // With an empty layout no key has a slot, so age and name come from the records alone, while
    // the writer below has columns for them.
    p.layout = SharedSlots();
    OverflowRecordBuilder r1, r2;
    r1.add(extra, ValueRef::boolean(true));
    r2.add(age, ValueRef::int64(3));
    r2.add(name, ValueRef::str("n"));
    std::vector<uint8_t> data;
    // The two zeros give row 0 a record of no bytes at all, unlike the two-byte empty record that
    // the writer makes. Rows 1 and 2 then append their ends, which gives four offsets for three
    // rows.
    std::vector<uint64_t> offs = {0, 0};
    for (const auto* r : {&r1.finish(), &r2.finish()}) {
      data.insert(data.end(), r->begin(), r->end());
      offs.push_back(data.size());
    }
    p.overflow_offsets = MmapOrVec<uint64_t>(offs);
    p.overflow_data = MmapOrVec<uint8_t>(data);
    p.row_count = 3;
    cases.push_back({"overflow records only", ColumnStore::from_parts(std::move(p))});
  }

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::Path sub = dir() / std::to_string(n++);
    ASSERT_TRUE(std::filesystem::create_directory(sub));
    // extra has no slot here, so its values must pass through the writer's overflow records.
    auto tw = TypeWriter::create("P", intern_key("P"), SharedSlots(*PropertySlots::from_keys({age, name})),
                                 {{"int64", "string"}, "uniqueid", "mixed"}, names, sub);
    ASSERT_TRUE(tw);
    for (uint32_t r = 0; r < c.source.row_count(); ++r) {
      auto row = tw->write_row(c.source, r);
      ASSERT_TRUE(row) << row.error().message();
      EXPECT_EQ(*row, r);
    }
    auto out = tw->finish();
    ASSERT_TRUE(out) << out.error().message();
    // Compared through get, which hides where a value is kept. Missing values are compared too:
    // they must stay missing.
    for (uint32_t r = 0; r < c.source.row_count(); ++r) {
      for (InternedKey k : {age, name, extra}) EXPECT_EQ(out->get(r, k), c.source.get(r, k)) << r << " " << k;
      EXPECT_EQ(out->get_id(r), c.source.get_id(r)) << r;
      EXPECT_EQ(out->get_title(r), c.source.get_title(r)) << r;
    }
  }
}

// ---- ranked bitset ------------------------------------------------------------------------

TEST(RankedBitsetTest, RanksOfTheDocumentedWords) {
  // Bits 0, 1 and 3 of the first word are members, and so is bit 0 of the second, which is slot
  // 64. A member's rank is the number of members below it: slot 3 has 0 and 1 below it and ranks
  // 2, and slot 64 ranks 3.
  auto b = RankedBitset::build({0b1011, 0b1}, 2, 65);
  const std::vector<std::pair<uint32_t, std::optional<uint32_t>>> cases = {
      {0, 0u}, {1, 1u}, {2, std::nullopt}, {3, 2u}, {63, std::nullopt}, {64, 3u}, {65, std::nullopt},
      {UINT32_MAX, std::nullopt}};
  for (auto [slot, want] : cases) EXPECT_EQ(b.rank(slot), want) << slot;
  // Running totals: 0 before the first word, 3 before the second, and 4 at the end.
  EXPECT_EQ(b.rank_table(), (std::vector<uint32_t>{0, 3, 4}));
  EXPECT_EQ(b.count(), 4u);
  // Bits beyond the bit count are not members even when set in a word.
  auto c = RankedBitset::build({~uint64_t(0)}, 1, 10);
  // The word has 64 bits set but only slots 0 to 9 count, so 9 is the last member.
  EXPECT_EQ(c.rank(9), 9u);
  EXPECT_EQ(c.rank(10), std::nullopt);
  EXPECT_EQ(RankedBitset::build({}, 0, 0).rank(0), std::nullopt);
}

// Checks rank against a plain count kept alongside. The fixed seed gives the same sets in each
// run.
TEST(RankedBitsetTest, AgreesWithCountingOnRandomSets) {
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 20; ++trial) {
    const size_t words = 1 + rng() % 40;
    // Cuts 0 to 63 bits off the end, so the last word keeps at least one bit in range and may have
    // set bits beyond the count.
    const uint64_t bits = words * 64 - rng() % 64;
    std::vector<uint64_t> w(words);
    // The AND of two draws leaves about a quarter of the bits set, so members and gaps are well
    // mixed.
    for (auto& x : w) x = rng() & rng();
    auto b = RankedBitset::build(w, words, bits);
    uint32_t seen = 0;
    // Runs to the end of the last word, past the bit count, to check that the bits cut off have no
    // rank.
    for (uint32_t i = 0; i < words * 64; ++i) {
      const bool set = i < bits && ((w[i / 64] >> (i % 64)) & 1);
      ASSERT_EQ(b.rank(i), set ? std::optional<uint32_t>(seen) : std::nullopt) << i;
      // Raised after the check, because a rank counts the members below a slot and not the slot
      // itself.
      if (set) ++seen;
    }
  }
}

}  // namespace
}  // namespace ombrix
