// The mapped column store and its column-layout records: blobs and metadata
// built by a Python script with `struct` and `json` are read as written;
// damaged records and blobs fail at open with a message; the JSON and binary
// readers follow their field rules.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "common/fs.h"
#include "datatypes/date.h"
#include "datatypes/values.h"
#include "graph/interned_key.h"
#include "graph/storage/mapped/column_store.h"
#include "graph/storage/typed_column.h"

namespace ombrix {
namespace {

// Comparing the debug text gives readable failures and lets an absent value be checked with the
// same EXPECT_EQ as a present one.
std::string show(const std::optional<Value>& v) { return v ? v->debug_text() : "none"; }

// The result of from_ymd is dereferenced without a check, so pass real calendar dates only.
Value day(int y, unsigned m, unsigned d) { return Value::date(*Date::from_ymd(y, m, d)); }

// The conversion from char keeps the bit pattern, so bytes of 0x80 and above arrive unchanged.
std::vector<uint8_t> to_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Writes `script` into `dir` and runs it with python3 and `dir` as argument.
void run_python(const fs::Path& dir, const std::string& script) {
  // The ASSERT macros need a function returning void, and a failure leaves this helper, not its
  // caller. The caller goes on, with the failure already recorded.
  auto path = dir / "make_fixture.py";
  ASSERT_TRUE(fs::write_file_atomic(path, script));
  // The quotes keep a path with spaces together as one shell argument.
  const std::string cmd = "python3 '" + path.string() + "' '" + dir.string() + "'";
  // A non-zero status covers both a script that raised an error and a python3 that could not be
  // started.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// One node type "Person" of 4 rows, laid out by hand the way the segment
// writer lays it out: u32 ids, text titles, one column of each fixed type, a
// text column, a fixed column with an empty null region, overflow records.
// Writes columns.bin, columns_meta.json (with an unknown key and one region
// in array form) and columns_meta.bin (the binary record form).
constexpr const char* kFixtureScript = R"PY(
import json, struct, sys, os
out = sys.argv[1]
blob = bytearray()

def fnv(name):
    h = 0xcbf29ce484222325
    for c in name.encode():
        h ^= c
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h

def region(b):
    off = len(blob)
    blob.extend(b)
    return {"offset": off, "len": len(b)}

def nulls(vals):
    return bytes(0 if v is not None else 1 for v in vals)

def text(vals):
    data = b"".join((v or "").encode() for v in vals)
    ends, e = [], 0
    for v in vals:
        e += len((v or "").encode())
        ends.append(e)
    return region(data), region(struct.pack("<%dQ" % len(vals), *ends)), region(nulls(vals))

def fixed(fmt, vals, raw=None):
    data = b"".join(struct.pack("<" + fmt, v if v is not None else 0) for v in (raw or vals))
    return region(data), region(nulls(vals))

rows = 4
ids = [10, 20, None, 40]
id_data, id_nulls = fixed("I", ids)
title_data, title_offsets, title_nulls = text(["abc", "", None, "defg"])

col_map, fixed_cols, str_cols = [], [], []
def add_fixed(name, type_name, fmt, vals, raw=None):
    d, n = fixed(fmt, vals, raw)
    col_map.append({"key_u64": fnv(name), "col_type_str": type_name, "idx": len(fixed_cols)})
    fixed_cols.append({"col_type_str": type_name, "data": d, "nulls": n})

add_fixed("age", "int64", "q", [1, None, -3, 2**62])
add_fixed("score", "float64", "d", [0.5, -1.25, None, 1e300])
add_fixed("flag", "bool", "B", [1, 0, None, 7])
add_fixed("born", "date", "i", [0, -1, 19797, None])
add_fixed("uid", "uniqueid", "I", [4294967295, 0, None, 7])
# A column whose null region is empty: no value in any row.
col_map.append({"key_u64": fnv("ghost"), "col_type_str": "int64", "idx": len(fixed_cols)})
fixed_cols.append({"col_type_str": "int64", "data": {"offset": 0, "len": 0}, "nulls": {"offset": 0, "len": 0}})
d, o, n = text(["x", None, "\u00fc", ""])
col_map.append({"key_u64": fnv("name"), "col_type_str": "str", "idx": 0})
str_cols.append({"data": d, "offsets": o, "nulls": n})

def entry(name, tag, payload=b""):
    return struct.pack("<QB", fnv(name), tag) + payload
def record(*entries):
    return struct.pack("<H", len(entries)) + b"".join(entries)
records = [
    b"",
    record(entry("age", 1, struct.pack("<q", 5)), entry("extra", 6, struct.pack("<I", 2) + b"hi")),
    record(entry("junk", 9), entry("extra", 6, struct.pack("<I", 2) + b"x2")),
    record(entry("ghost", 1, struct.pack("<q", 9)), entry("flagx", 4, b"\x01"), entry("d", 5, struct.pack("<i", 1))),
]
offs, acc = [0], 0
for r in records:
    acc += len(r)
    offs.append(acc)
overflow_offsets = region(struct.pack("<%dQ" % len(offs), *offs))
overflow_data = region(b"".join(records))

meta = {
    "type_name": "Person", "row_count": rows, "id_is_string": False,
    "id_data": id_data, "id_nulls": id_nulls,
    "id_str_data": {"offset": 0, "len": 0}, "id_str_offsets": {"offset": 0, "len": 0},
    "title_data": title_data, "title_offsets": title_offsets, "title_nulls": title_nulls,
    "col_map": col_map, "fixed_cols": fixed_cols, "str_cols": str_cols,
    "overflow_offsets": overflow_offsets, "overflow_data": overflow_data, "has_overflow": True,
}
with open(os.path.join(out, "columns.bin"), "wb") as f:
    f.write(blob)

# JSON: an unknown member with a nested value, one region as an array.
loose = dict(meta)
loose["comment"] = [1, {"a": None}, "z"]
loose["id_data"] = [id_data["offset"], id_data["len"]]
with open(os.path.join(out, "columns_meta.json"), "w") as f:
    json.dump([loose], f, indent=2)
# The canonical pretty form the engine must write for this record.
with open(os.path.join(out, "expected_pretty.json"), "w") as f:
    f.write(json.dumps([meta], indent=2))

def s(x):
    b = x.encode()
    return struct.pack("<Q", len(b)) + b
def r(x):
    return struct.pack("<QQ", x["offset"], x["len"])
b = struct.pack("<Q", 1) + s(meta["type_name"]) + struct.pack("<I?", rows, False)
for k in ["id_data", "id_nulls", "id_str_data", "id_str_offsets", "title_data", "title_offsets", "title_nulls"]:
    b += r(meta[k])
b += struct.pack("<Q", len(col_map)) + b"".join(struct.pack("<Q", e["key_u64"]) + s(e["col_type_str"]) + struct.pack("<Q", e["idx"]) for e in col_map)
b += struct.pack("<Q", len(fixed_cols)) + b"".join(s(c["col_type_str"]) + r(c["data"]) + r(c["nulls"]) for c in fixed_cols)
b += struct.pack("<Q", len(str_cols)) + b"".join(r(c["data"]) + r(c["offsets"]) + r(c["nulls"]) for c in str_cols)
b += r(overflow_offsets) + r(overflow_data) + struct.pack("<?", True)
with open(os.path.join(out, "columns_meta.bin"), "wb") as f:
    f.write(b)
)PY";

// Runs the Python script once for the whole suite and shares its output directory between the
// tests. The tests treat the files as read-only: meta() and blob_bytes() parse or read them anew
// on each call and return copies, so a test may damage what it gets without affecting the others.
class MappedFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto dir = fs::ScratchDir::create_in_temp("mapped_test");
    ASSERT_TRUE(dir) << dir.error().message();
    // Held by a raw pointer so that the directory object is destroyed in TearDownTestSuite, at a
    // known time, instead of during static destruction.
    dir_ = new fs::ScratchDir(std::move(*dir));
    run_python(dir_->path(), kFixtureScript);
  }
  static void TearDownTestSuite() {
    // If the setup stopped before the assignment, dir_ is still null and the delete does nothing.
    delete dir_;
    dir_ = nullptr;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing file
  // records a failure and yields an empty string, and the test continues.
  static std::string read(const char* name) {
    auto r = fs::read_file(dir_->path() / name);
    EXPECT_TRUE(r) << name;
    return r ? *r : std::string();
  }
  // Reads the loose JSON form, so the tests built on it also depend on the unknown member being
  // skipped and on id_data being accepted as an array.
  static ColumnTypeMeta meta() {
    auto list = ColumnTypeMeta::read_json_list(read("columns_meta.json"));
    EXPECT_TRUE(list) << list.error();
    EXPECT_EQ(list->size(), 1u);
    return list->at(0);
  }
  static std::vector<uint8_t> blob_bytes() { return to_bytes(read("columns.bin")); }

  static fs::ScratchDir* dir_;
};
fs::ScratchDir* MappedFixture::dir_ = nullptr;

// Ties three descriptions of one record together: the loose JSON, the packed binary and the
// canonical pretty JSON. The parsed JSON serves as the source for both writers, so a field lost in
// reading shows up again as a difference in the output.
TEST_F(MappedFixture, JsonAndBinaryFormsDescribeTheSameRecord) {
  auto from_json = ColumnTypeMeta::read_json_list(read("columns_meta.json"));
  ASSERT_TRUE(from_json) << from_json.error();
  const auto bin = to_bytes(read("columns_meta.bin"));
  auto from_bin = ColumnTypeMeta::read_binrec_list(bin);
  ASSERT_TRUE(from_bin) << from_bin.error().message();
  // Equality also shows that the "comment" member and the array form of id_data leave no trace in
  // the parsed record.
  EXPECT_EQ(*from_json, *from_bin);
  // The engine's binary form is byte for byte the one Python packed, and
  // its pretty JSON is Python's json.dumps(indent=2) of the same record.
  EXPECT_EQ(ColumnTypeMeta::write_binrec_list(*from_json), bin);
  EXPECT_EQ(ColumnTypeMeta::write_json_pretty(*from_json), read("expected_pretty.json"));
  const auto& m = from_json->at(0);
  EXPECT_EQ(m.type_name, "Person");
  // The script appends the "name" column to col_map last, so the final entry is the text column.
  EXPECT_EQ(m.col_map.back().col_type_str, "str");
}

// Opens the blob through a file mapping and compares each listed cell with the values in the
// script. The script packs regions without padding: 16 bytes of ids, 4 of id nulls and 7 of title
// text put the title offsets at byte 27, so this also reads 8-byte numbers at odd positions.
TEST_F(MappedFixture, ReadsEveryCellAsWritten) {
  auto blob = ColumnBlob::map_file((dir_->path() / "columns.bin").string());
  ASSERT_TRUE(blob) << blob.error().message();
  auto store = MappedColumnStore::from_type_meta(meta(), *blob);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(store->row_count(), 4u);

  const std::optional<Value> none;
  const auto big = Value::int64(int64_t(1) << 62);
  // `none` inside props is an expectation too: the lookup of that name must give no value.
  struct Row {
    std::optional<Value> id, title;
    std::map<std::string, std::optional<Value>> props;
  };
  // Dates are stored as days from 1970-01-01, so -1 is 1969-12-31 and 19797 is 2024-03-15. The
  // titles have end offsets [3, 3, 3, 7]: rows 1 and 2 both span zero bytes, and the null byte
  // alone tells the empty title of row 1 from the missing one of row 2.
  const std::vector<Row> rows = {
      {Value::unique_id(10), Value::string("abc"),
       {{"age", Value::int64(1)}, {"score", Value::float64(0.5)}, {"flag", Value::boolean(true)},
        {"born", day(1970, 1, 1)}, {"uid", Value::unique_id(4294967295u)}, {"name", Value::string("x")},
        {"ghost", none}, {"extra", none}}},
      // age is null in its column: the overflow record's Int64 5 shows.
      {Value::unique_id(20), Value::string(""),
       {{"age", Value::int64(5)}, {"score", Value::float64(-1.25)}, {"flag", Value::boolean(false)},
        {"born", day(1969, 12, 31)}, {"uid", Value::unique_id(0)}, {"name", none},
        {"extra", Value::string("hi")}}},
      // An entry of unknown tag 9 is skipped as 9 bytes before "extra".
      {none, none,
       {{"age", Value::int64(-3)}, {"score", none}, {"flag", none}, {"born", day(2024, 3, 15)},
        {"uid", none}, {"name", Value::string("\xc3\xbc")}, {"extra", Value::string("x2")}, {"junk", none}}},
      // Any non-zero bool byte is true; an empty null region falls back to
      // the overflow record.
      {Value::unique_id(40), Value::string("defg"),
       {{"age", big}, {"score", Value::float64(1e300)}, {"flag", Value::boolean(true)}, {"born", none},
        {"uid", Value::unique_id(7)}, {"name", Value::string("")}, {"ghost", Value::int64(9)},
        {"flagx", Value::boolean(true)}, {"d", day(1970, 1, 2)}}},
  };
  for (uint32_t r = 0; r < rows.size(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    EXPECT_EQ(show(store->get_id(r)), show(rows[r].id));
    EXPECT_EQ(show(store->get_title(r)), show(rows[r].title));
    // Cells are looked up by hash, so intern_key must agree with the fnv function of the script. A
    // disagreement would make the present values come back as "none".
    for (const auto& [name, want] : rows[r].props) EXPECT_EQ(show(store->get(r, intern_key(name))), show(want)) << name;
  }
  // Row row_count and beyond: none everywhere.
  for (uint32_t r : {4u, 1000u}) {
    EXPECT_FALSE(store->get_id(r));
    EXPECT_FALSE(store->get_title(r));
    EXPECT_FALSE(store->get(r, intern_key("age")));
    EXPECT_FALSE(store->overflow_record(r));
  }
  // Row 0's record has o(0) = o(1): none.
  EXPECT_FALSE(store->overflow_record(0));
  // The record offsets are [0, 0, 34, 60, 102]. Row 1 spans bytes 0 to 34: a 2-byte count, 17
  // bytes for "age" (8 key, 1 tag, 8 value) and 15 for "extra" (8 key, 1 tag, 4 length, 2 text).
  EXPECT_TRUE(store->overflow_record(1));
}

// Checks the two ways to walk a row, this time over a blob held in memory. row_entries merges the
// columns with the overflow record, while visit_cells gives the column cells alone.
TEST_F(MappedFixture, RowEntriesAndVisitedCells) {
  auto store = MappedColumnStore::from_type_meta(meta(), ColumnBlob::from_bytes(blob_bytes()));
  ASSERT_TRUE(store) << store.error().message();
  // A multiset ignores the order of the entries but still shows a key delivered twice, for example
  // once from a column and once from the overflow record.
  auto entries = [&](uint32_t row) {
    std::multiset<std::string> out;
    for (const auto& [k, v] : store->row_entries(row)) out.insert(std::to_string(k) + "=" + v.debug_text());
    return out;
  };
  auto e = [](const char* name, const Value& v) { return std::to_string(intern_key(name)) + "=" + v.debug_text(); };
  // Columns without nulls, then the overflow record's entries (age twice:
  // the column is null, the record holds it).
  EXPECT_EQ(entries(1), (std::multiset<std::string>{e("score", Value::float64(-1.25)), e("flag", Value::boolean(false)),
                                                    e("born", day(1969, 12, 31)), e("uid", Value::unique_id(0)),
                                                    e("age", Value::int64(5)), e("extra", Value::string("hi"))}));
  // Row 2 has "extra" in its overflow record, yet the expected set below lacks it: the visitor
  // sees the non-null column cells and nothing from the overflow area.
  std::multiset<std::string> visited;
  auto st = store->visit_cells(2, [&](InternedKey k, const ValueRef& v) -> Status {
    visited.insert(std::to_string(k) + "=" + v.to_value().debug_text());
    return {};
  });
  ASSERT_TRUE(st);
  EXPECT_EQ(visited, (std::multiset<std::string>{e("age", Value::int64(-3)), e("born", day(2024, 3, 15)),
                                                 e("name", Value::string("\xc3\xbc"))}));
  // The first error of the visitor ends the walk and is returned.
  int calls = 0;
  // Row 0 has six non-null column cells, so a count of 1 shows that the walk really stopped early.
  st = store->visit_cells(0, [&](InternedKey, const ValueRef&) -> Status {
    ++calls;
    return unexpected(GraphError::invalid("stop"));
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 1);
}

// A damaged record or blob fails at open with a message naming the region;
// nothing is read out of bounds (run under AddressSanitizer).
TEST_F(MappedFixture, DamagedRecordsAndBlobsFailAtOpen) {
  const ColumnTypeMeta good = meta();
  const std::vector<uint8_t> good_blob = blob_bytes();
  // Refers to the intact record, which must outlive the lambdas below. The offsets are the same in
  // the damaged copies, since the case that uses them changes the blob and not the metadata.
  const auto& name_col = good.str_cols.at(0);
  // Uses memcpy because the target may be unaligned. The bytes go in host order, which matches the
  // little-endian blob on a little-endian machine.
  auto put_u64 = [](std::vector<uint8_t>& b, uint64_t at, uint64_t v) { std::memcpy(b.data() + at, &v, 8); };

  struct Case {
    const char* what;
    // Receives private copies of the record and the blob and may change either one.
    std::function<void(ColumnTypeMeta&, std::vector<uint8_t>&)> damage;
    // Matched as a substring, so a case can pin down the numbers that matter and leave out the
    // rest of the wording.
    const char* message;
  };
  // The damage sits just past a limit where it can. For the wrapping case, 2^64 - 3 plus 8 comes
  // to 5 in 64 bits, which looks like a valid end unless overflow is checked. Int64 data for 4
  // rows needs 32 bytes and gets 31. The text ends [1, 1, 3, 3] become [2, 0, 3, 3]. Four rows
  // need five overflow offsets, 40 bytes, and 32 hold four. Text ids need 32 bytes of offsets, and
  // their region is empty.
  const std::vector<Case> cases = {
      {"blob cut in half", [](auto&, auto& b) { b.resize(b.size() / 2); }, "lies outside the blob of"},
      {"offset + len wraps around",
       [](auto& m, auto&) { m.id_data = {std::numeric_limits<uint64_t>::max() - 2, 8}; }, "id_data region"},
      {"null region short", [](auto& m, auto&) { m.fixed_cols[0].nulls.len = 3; }, "holds 3 bytes, 4 needed for 4 rows"},
      {"data region short", [](auto& m, auto&) { m.fixed_cols[0].data.len = 31; }, "fixed column 0 data region"},
      {"more rows than regions", [](auto& m, auto&) { m.row_count = 5; }, "needed for 5 rows"},
      {"text offsets decrease",
       [&](auto&, auto& b) { put_u64(b, name_col.offsets.offset + 8, 0); put_u64(b, name_col.offsets.offset, 2); },
       "below the one before it"},
      {"text ends past its data", [](auto& m, auto&) { m.str_cols[0].data.len = 1; },
       "text column 0 ends at byte 3 of a data region of 1 bytes"},
      {"title offsets short", [](auto& m, auto&) { m.title_offsets.len = 24; }, "title offsets region"},
      {"col_map names a missing fixed column", [](auto& m, auto&) { m.col_map[0].idx = 99; }, "names fixed column 99 of 6"},
      {"col_map names a missing text column",
       [](auto& m, auto&) { m.col_map[0].col_type_str = "string"; m.col_map[0].idx = 1; }, "names text column 1 of 1"},
      {"fixed column of a text type", [](auto& m, auto&) { m.fixed_cols[1].col_type_str = "text"; }, "not fixed-width"},
      {"one overflow offset too few", [](auto& m, auto&) { m.overflow_offsets.len = 32; },
       "overflow offsets region (offset"},
      {"overflow offsets decrease",
       [&](auto& m, auto& b) { put_u64(b, m.overflow_offsets.offset + 24, 1); }, "overflow offset 3 is 1"},
      {"overflow past its data", [](auto& m, auto&) { m.overflow_data.len -= 1; }, "overflow ends at byte"},
      {"text ids without their regions",
       [](auto& m, auto&) { m.id_is_string = true; }, "text id offsets region"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh copies for each case keep the damage from adding up, so a message can come from one
    // cause only.
    ColumnTypeMeta m = good;
    std::vector<uint8_t> b = good_blob;
    c.damage(m, b);
    auto store = MappedColumnStore::from_type_meta(m, ColumnBlob::from_bytes(std::move(b)));
    ASSERT_FALSE(store);
    const std::string msg = store.error().message();
    // The node type has to appear in the message as well, since a store file can describe several
    // types.
    EXPECT_NE(msg.find("node type \"Person\""), std::string::npos) << msg;
    EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
  }
  // The undamaged pair opens, also over an overflow area whose offsets
  // region is empty (no area at all).
  ColumnTypeMeta m = good;
  // has_overflow remains true here, so the empty offsets region by itself is enough to mean that
  // no row has a record. Row 1 had one before this change.
  m.overflow_offsets = {};
  auto store = MappedColumnStore::from_type_meta(m, ColumnBlob::from_bytes(good_blob));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_FALSE(store->overflow_record(1));
}

// ---- column-layout records ---------------------------------------------------------

TEST(ColumnMetaJson, RegionMetaShapesAndErrors) {
  // A case with `want` must parse to that value and leaves `error` null; a case without it must
  // fail with `error` somewhere in the message.
  struct Case {
    const char* json;
    std::optional<RegionMeta> want;
    const char* error;
  };
  // Members may come in either order and unknown ones are skipped with their nested values, but a
  // missing or repeated field is an error. The array form takes exactly two elements, offset
  // before len. The largest u64, 18446744073709551615, is accepted, and the next integer is
  // refused instead of being rounded or wrapped.
  const std::vector<Case> cases = {
      {R"({"len": 5, "offset": 10, "extra": [1, {"x": []}]})", RegionMeta{10, 5}, nullptr},
      {" [10 , 5] ", RegionMeta{10, 5}, nullptr},
      {R"({"offset": 18446744073709551615, "len": 0})", RegionMeta{std::numeric_limits<uint64_t>::max(), 0}, nullptr},
      {R"({"offset": 10})", std::nullopt, "missing field `len`"},
      {R"({"len": 1})", std::nullopt, "missing field `offset`"},
      {R"({"offset": 1, "offset": 2, "len": 3})", std::nullopt, "duplicate field `offset`"},
      {R"({"offset": -1, "len": 3})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"offset": 1.5, "len": 3})", std::nullopt, "invalid type: floating point `1.5`, expected u64"},
      {R"({"offset": 18446744073709551616, "len": 0})", std::nullopt, "expected u64"},
      {R"({"offset": "1", "len": 3})", std::nullopt, "invalid type: string \"1\", expected u64"},
      {"[10]", std::nullopt, "invalid length 1, expected struct RegionMeta with 2 elements"},
      {"[10, 5, 1]", std::nullopt, "invalid length 3, expected struct RegionMeta with 2 elements"},
      {"\"x\"", std::nullopt, "invalid type: string \"x\", expected struct RegionMeta"},
      {R"({"offset": 1, "len": 2} x)", std::nullopt, "expected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = column_meta_json::read_region_meta(c.json);
    if (c.want) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      // A substring check, because the message goes on with the line and column.
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
}

TEST(ColumnMetaJson, NestedListsAndWholeRecords) {
  // Any name but the five fixed ones is a text column.
  auto cm = column_meta_json::read_col_map(
      R"([{"key_u64": 7, "col_type_str": "text", "idx": 0}, [8, "int64", 2]])");
  ASSERT_TRUE(cm) << cm.error();
  ASSERT_EQ(cm->size(), 2u);
  EXPECT_EQ(col_type_from_name((*cm)[0].col_type_str), ColType::String);
  EXPECT_EQ(col_type_from_name((*cm)[1].col_type_str), ColType::Int64);
  // Type names are case-sensitive. "INT64" is not an error but falls through to text, so a
  // misspelt fixed type changes how a column is read.
  EXPECT_EQ(col_type_from_name("INT64"), ColType::String);
  auto bad = column_meta_json::read_col_map(R"([{"key_u64": 7, "col_type_str": 5, "idx": 0}])");
  ASSERT_FALSE(bad);
  // Positions count from 1, and column 33 is the digit 5 itself: the value at fault, not the start
  // of its member.
  EXPECT_EQ(bad.error(), "invalid type: integer `5`, expected a string at line 1 column 33");
  auto not_list = column_meta_json::read_str_cols("{}");
  ASSERT_FALSE(not_list);
  EXPECT_EQ(not_list.error(), "invalid type: map, expected a sequence at line 1 column 1");
  // One region is an array and the other an object, which shows that the choice of form is made
  // per value and not per document.
  auto fc = column_meta_json::read_fixed_cols(R"([{"col_type_str": "date", "data": [1, 2], "nulls": {"offset": 3, "len": 4}}])");
  ASSERT_TRUE(fc) << fc.error();
  EXPECT_EQ(fc->at(0), (FixedColMeta{"date", {1, 2}, {3, 4}}));

  // A record for the JSON code alone; no store is opened over it, so the regions need not fit the
  // row count. The quotes in the name make the round trip depend on escaping.
  ColumnTypeMeta m;
  m.type_name = "T \"quoted\"";
  m.row_count = 3;
  m.id_data = {0, 16};
  m.col_map = {{42, "int64", 0}};
  m.fixed_cols = {{"int64", {16, 24}, {40, 3}}};
  m.str_cols = {{{43, 5}, {48, 24}, {72, 3}}};
  m.has_overflow = true;
  // The second, default record takes empty lists and default regions through the writer and reader
  // too.
  const std::string pretty = ColumnTypeMeta::write_json_pretty({m, ColumnTypeMeta{}});
  auto back = ColumnTypeMeta::read_json_list(pretty);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (std::vector<ColumnTypeMeta>{m, ColumnTypeMeta{}}));
  // Pins the indentation: fields of a record stand at four spaces and the members of a region at
  // six.
  EXPECT_NE(pretty.find("\"id_data\": {\n      \"offset\": 0,\n      \"len\": 16\n    }"), std::string::npos) << pretty;
  EXPECT_EQ(ColumnTypeMeta::write_json_pretty({}), "[]");

  std::string compact;
  // Both calls append to the same string. The result has a comma between the fields and none at
  // the end, with no spaces or line breaks.
  column_meta_json::write_region_field_compact(compact, "id_data", {0, 16}, true);
  column_meta_json::write_region_field_compact(compact, "id_nulls", {16, 2}, false);
  EXPECT_EQ(compact, R"("id_data":{"offset":0,"len":16},"id_nulls":{"offset":16,"len":2})");

  struct Case {
    std::string json;
    const char* error;
  };
  std::string no_overflow_flag = pretty;
  // The comma before the member is cut out with it, so the text stays valid JSON and the missing
  // field is the one thing wrong.
  no_overflow_flag.erase(no_overflow_flag.find(",\n    \"has_overflow\": true"), std::strlen(",\n    \"has_overflow\": true"));
  // The brackets are balanced, so the nesting depth is what fails here and not the syntax.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string wide = pretty;
  // 4294967296 is 2^32, one above the largest u32. Accepting it with truncation would give a row
  // count of 0.
  wide.replace(wide.find("\"row_count\": 3"), std::strlen("\"row_count\": 3"), "\"row_count\": 4294967296");
  std::string int_bool = pretty;
  // A number in place of a boolean is refused, even 0, although the binary form stores the same
  // field as a 0 or 1 byte.
  int_bool.replace(int_bool.find("\"id_is_string\": false"), std::strlen("\"id_is_string\": false"), "\"id_is_string\": 0");
  const std::vector<Case> cases = {
      {no_overflow_flag, "missing field `has_overflow`"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[] []", "expected end of input"},
      {deep, "recursion limit exceeded"},
      {wide, "invalid value: integer `4294967296`, expected u32"},
      {int_bool, "invalid type: integer `0`, expected a boolean"},
      {"[[\"T\", 1, false]]", "invalid length 3, expected struct ColumnTypeMeta with 16 elements"},
  };
  for (const auto& c : cases) {
    auto r = ColumnTypeMeta::read_json_list(c.json);
    ASSERT_FALSE(r) << c.error;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  }
  // A record given as an array of its 16 values.
  auto arr = ColumnTypeMeta::read_json_list(
      R"([["T", 2, true, [0,0], [0,2], [2,3], [5,16], [0,0], [0,0], [0,0], [], [], [], {"len":0,"offset":0}, [0,0], false]])");
  ASSERT_TRUE(arr) << arr.error();
  // The seventh element, [5, 16], must land in id_str_offsets. A reader with two regions swapped
  // would still accept the array, and this check would notice it. The object among the trailing
  // elements gives len first, to mix both forms once more.
  EXPECT_EQ(arr->at(0).id_str_offsets, (RegionMeta{5, 16}));
  EXPECT_TRUE(arr->at(0).id_is_string);
}

TEST(ColumnMetaBinrec, DecodesWholeOrFails) {
  // Eight zero bytes are a u64 count of 0, the shortest complete list.
  std::vector<uint8_t> empty(8, 0);
  auto r = ColumnTypeMeta::read_binrec_list(empty);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  // One byte less cuts the count itself, which must be an error and not an empty list.
  r = ColumnTypeMeta::read_binrec_list(std::span(empty).first(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BinrecError::Kind::UnexpectedEof);

  // The regions are those of a packed 9-row type: 72 bytes of int64, 9 null bytes, 3 bytes of
  // text, 72 of end offsets and 9 null bytes. The decoder sees no blob, so these are plain numbers
  // to it.
  ColumnTypeMeta m;
  m.type_name = "Thing";
  m.row_count = 9;
  // Both entries have index 0 because fixed and text columns are numbered separately; the type
  // name decides which list the index refers to.
  m.col_map = {{1, "int64", 0}, {2, "string", 0}};
  m.fixed_cols = {{"int64", {0, 72}, {72, 9}}};
  m.str_cols = {{{81, 3}, {84, 72}, {156, 9}}};
  auto bytes = ColumnTypeMeta::write_binrec_list({m, m});
  r = ColumnTypeMeta::read_binrec_list(bytes);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<ColumnTypeMeta>{m, m}));
  // Bytes after the last record are ignored.
  auto longer = bytes;
  longer.push_back(0xAB);
  EXPECT_TRUE(ColumnTypeMeta::read_binrec_list(longer));
  // Every shorter prefix fails whole.
  for (size_t n = 0; n < bytes.size(); ++n)
    EXPECT_FALSE(ColumnTypeMeta::read_binrec_list(std::span(bytes).first(n))) << n;
  // id_is_string is the byte after the u64 count, the name and the u32.
  auto bad_bool = bytes;
  // Byte 25 of the list: the count takes bytes 0 to 7, the name length 8 to 15, "Thing" 16 to 20
  // and the row count 21 to 24. A changed field order would move it.
  bad_bool[8 + 8 + 5 + 4] = 2;
  r = ColumnTypeMeta::read_binrec_list(bad_bool);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid u8 while decoding bool, expected 0 or 1, found 2");
  // A huge declared count runs out of input instead of reserving memory.
  std::vector<uint8_t> huge(8, 0xFF);
  // The count reads as 2^64 - 1 with no record behind it, so the decoder has to fail on the first
  // record without trusting the count for an allocation.
  r = ColumnTypeMeta::read_binrec_list(huge);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BinrecError::Kind::UnexpectedEof);
}

// Builds two node types into one blob and opens a store for each. Calls to the builder apply to
// the type begun last, so the ids and columns of "A" must be added before "B" begins.
TEST(MappedColumnStore, BuilderLayoutAndTextIds) {
  MappedBlobBuilder b;
  b.begin_type("A", 3);
  // One entry per row, as many as begin_type announced; nullopt marks a row without an id and is
  // read back as "none" below.
  b.set_text_ids({std::string("a1"), std::nullopt, std::string("a3")});
  b.add_text_column(intern_key("t"), {std::string("abc"), std::string(""), std::string("defg")});
  b.begin_type("B", 1);
  // The builder takes fixed columns as raw bytes, so the value is passed as its 8 bytes in memory,
  // with one null byte of 0 for the single row that is present.
  const int64_t v = -7;
  b.add_fixed_column(intern_key("n"), ColType::Int64,
                     std::span(reinterpret_cast<const uint8_t*>(&v), 8), std::vector<uint8_t>{0});
  // The second type's regions follow the first type's.
  EXPECT_GT(b.metas()[1].fixed_cols[0].data.offset, b.metas()[0].str_cols[0].nulls.offset);
  // Copies the metadata before the bytes are taken out, so the stores below do not depend on what
  // the builder still holds afterwards.
  auto metas = b.metas();
  auto blob = ColumnBlob::from_bytes(b.take_bytes());
  // Both stores open over the same blob, because region offsets count from the start of the blob
  // and not from the start of a type.
  auto a = MappedColumnStore::from_type_meta(metas[0], blob);
  auto bb = MappedColumnStore::from_type_meta(metas[1], blob);
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(bb) << bb.error().message();
  EXPECT_EQ(show(a->get_id(0)), show(Value::string("a1")));
  EXPECT_EQ(show(a->get_id(1)), "none");
  // End offsets [3, 3, 7] over "abcdefg".
  EXPECT_EQ(show(a->get(0, intern_key("t"))), show(Value::string("abc")));
  // Rows 0 and 1 share the end offset 3, so row 1 spans no bytes but is still a present, empty
  // string.
  EXPECT_EQ(show(a->get(1, intern_key("t"))), show(Value::string("")));
  EXPECT_EQ(show(a->get(2, intern_key("t"))), show(Value::string("defg")));
  EXPECT_EQ(show(bb->get(0, intern_key("n"))), show(Value::int64(-7)));
  // No titles were set for "B". The store opens all the same and reports the title as absent.
  EXPECT_EQ(show(bb->get_title(0)), "none");
}

}  // namespace
}  // namespace ombrix
