// Column packs: packs built by Python with `struct` are read as written;
// packs and side files written by the engine read back with numpy; damaged
// packs fail with their messages; large parts go to side files that are
// never truncated under another mapping; a store over a mapped base or with
// recorded removals packs the view its reads show.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/fs.h"
#include "datatypes/date.h"
#include "datatypes/value_codec.h"
#include "datatypes/values.h"
#include "graph/interned_key.h"
#include "graph/property_slots.h"
#include "graph/storage/column_files.h"
#include "graph/storage/column_store.h"
#include "graph/storage/mapped/column_store.h"
#include "graph/storage/typed_column.h"

namespace ombrix {
namespace {

namespace cf = column_files;
namespace stdfs = std::filesystem;

std::string show(const std::optional<Value>& v) { return v ? v->debug_text() : "none"; }
Value day_value(int64_t days) { return Value::date(*Date::from_days(days)); }

fs::ScratchDir scratch() {
  auto d = fs::ScratchDir::create_in_temp("colfiles_test");
  EXPECT_TRUE(d) << d.error().message();
  return std::move(*d);
}

// File names alone, without the path. The sorted set makes the result independent of the order in
// which directory_iterator yields entries, which is unspecified.
std::set<std::string> listing(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Runs `script` with python3; the arguments follow the script path.
void run_python(const stdfs::path& dir, const std::string& script, const std::string& args) {
  // The script itself lands in `dir`, so a later listing(dir) would contain check.py. Tests that
  // compare a listing must do so before they call this helper.
  auto path = dir / "check.py";
  ASSERT_TRUE(fs::write_file_atomic(path, script));
  // `args` goes to the shell as it stands, so callers put single quotes round the paths they pass.
  const std::string cmd = "python3 '" + path.string() + "' " + args;
  // A failed Python assert ends the script with a non-zero status, and that is how a mismatch
  // reaches the test. The ASSERT leaves only this helper: the calling test records the failure and
  // goes on with its next statement.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The tests read columns() by position and take entry i to belong to names[i], so the order of
// `names` matters to them and not just its contents.
SharedSlots layout_of(StringInterner& interner, const std::vector<std::string>& names) {
  std::vector<InternedKey> keys;
  for (const auto& n : names) keys.push_back(interner.get_or_intern(n));
  auto slots = PropertySlots::from_keys(keys);
  EXPECT_TRUE(slots);
  return SharedSlots(std::move(*slots));
}

// ---- a store filled by a formula that the Python checks share ------------------------
//   a int64 i*3-7 (null when i%5==0)     f float64 i*0.25 (null i%7==0)
//   s string "s{i}" (null i%4==0)        b bool i%2==1
//   d date day i-100 (null i%6==0)       u uniqueid i*11 (null i%9==0)
//   ids UniqueId i, titles "t{i}"
std::optional<Value> formula(const std::string& col, int64_t i) {
  // nullopt stands for a null cell. The divisors differ by column so that null flags read from the
  // wrong column show up. Row 10, for example, is null in `a` only (10 % 5 == 0); the others give
  // f 2.5, s "s10", b false, d day -90 and u 110. Row 0 is null everywhere except in `b`. The
  // Python `formula` in kNumpyCheck repeats these rules, so the two must change together.
  if (col == "a") return i % 5 == 0 ? std::nullopt : std::optional(Value::int64(i * 3 - 7));
  if (col == "f") return i % 7 == 0 ? std::nullopt : std::optional(Value::float64(double(i) * 0.25));
  if (col == "s") return i % 4 == 0 ? std::nullopt : std::optional(Value::string("s" + std::to_string(i)));
  if (col == "b") return Value::boolean(i % 2 == 1);
  if (col == "d") return i % 6 == 0 ? std::nullopt : std::optional(day_value(i - 100));
  if (col == "u") return i % 9 == 0 ? std::nullopt : std::optional(Value::unique_id(uint32_t(i * 11)));
  return std::nullopt;
}
// The order here is also the slot order of stores built with the full list, and the tests compare
// columns()[i] by it.
const std::vector<std::string> kCols = {"a", "f", "s", "b", "d", "u"};
// Names six columns even for stores that have fewer: the 300,000-row case uses only `a` and `s`
// and passes the same map.
ColumnTypeMap formula_types() {
  return {{"a", "int64"}, {"f", "float64"}, {"s", "string"}, {"b", "bool"}, {"d", "date"}, {"u", "uniqueid"}};
}

// Fills ids, titles and properties in step, one of each per row, so that row i carries id i and
// title "t{i}". expect_formula and the Python checks count on that.
ColumnStore formula_store(StringInterner& interner, const std::vector<std::string>& cols, uint32_t n) {
  auto store = ColumnStore::create(layout_of(interner, cols), formula_types(), interner);
  for (uint32_t i = 0; i < n; ++i) {
    store.push_id(Value::unique_id(i));
    store.push_title(Value::string("t" + std::to_string(i)));
    // A null cell is left out of the row instead of being pushed as Value::null(), so each column
    // has to record the gap itself.
    std::vector<std::pair<InternedKey, Value>> row;
    for (const auto& c : cols)
      if (auto v = formula(c, i)) row.emplace_back(intern_key(c), *v);
    store.push_row(row);
  }
  return store;
}

// Checks each row up to 1000 rows and every 997th above that, which is 41 rows for 40,000 and 301
// for 300,000. Since 997 is prime, the sampled rows still run through the remainders of 4, 5, 6, 7
// and 9, and so meet null and non-null cells in each column.
void expect_formula(const ColumnStore& store, const std::vector<std::string>& cols, uint32_t n) {
  ASSERT_EQ(store.row_count(), n);
  for (uint32_t i = 0; i < n; i += (n > 1000 ? 997 : 1)) {
    for (const auto& c : cols) ASSERT_EQ(show(store.get(i, intern_key(c))), show(formula(c, i))) << c << " row " << i;
    ASSERT_EQ(show(store.get_id(i)), show(Value::unique_id(i)));
    ASSERT_EQ(show(store.get_title(i)), show(Value::string("t" + std::to_string(i))));
  }
}

// Reads the pack or the side files with struct and numpy and compares them
// with the formula. "pack <file> <n>": every record of the pack; "side <dir>
// <n>": every side file present in dir.
constexpr const char* kNumpyCheck = R"PY(
import struct, sys, os
import numpy as np

def formula(col, i):
    if col == "__id__": return i
    if col == "a": return None if i % 5 == 0 else i * 3 - 7
    if col == "f": return None if i % 7 == 0 else i * 0.25
    if col == "s": return None if i % 4 == 0 else "s%d" % i
    if col == "b": return i % 2 == 1
    if col == "d": return None if i % 6 == 0 else i - 100
    if col == "u": return None if i % 9 == 0 else i * 11

dtypes = {"int64": "<i8", "float64": "<f8", "uniqueid": "<u4", "date": "<i4", "bool": "u1"}

def check_values(col, values, nulls, n):
    assert len(values) == n and len(nulls) == n, (col, len(values), len(nulls))
    for i in range(n):
        want = formula(col, i)
        if want is None:
            assert nulls[i] != 0, (col, i)
        else:
            assert nulls[i] == 0, (col, i)
            got = bool(values[i]) if col == "b" else values[i].item()
            assert got == want, (col, i, got, want)

def check_strings(col, offs, data, nulls, n):
    assert len(offs) == n + 1 and offs[0] == 0
    for i in range(n):
        want = formula(col, i) if col != "__title__" else "t%d" % i
        if want is None:
            assert nulls[i] != 0 and offs[i] == offs[i + 1]
        else:
            assert nulls[i] == 0
            assert bytes(data[offs[i]:offs[i + 1]]).decode() == want, (col, i)

def check_pack(path, n):
    buf = open(path, "rb").read()
    count, = struct.unpack_from("<I", buf, 0)
    pos, seen = 4, []
    for _ in range(count):
        nl, = struct.unpack_from("<H", buf, pos); pos += 2
        name = buf[pos:pos + nl].decode(); pos += nl
        tl, = struct.unpack_from("<H", buf, pos); pos += 2
        typ = buf[pos:pos + tl].decode(); pos += tl
        pl, = struct.unpack_from("<Q", buf, pos); pos += 8
        payload = buf[pos:pos + pl]; pos += pl
        seen.append((name, typ))
        if typ in dtypes:
            dt = np.dtype(dtypes[typ])
            values = np.frombuffer(payload, dtype=dt, count=n)
            nulls = np.frombuffer(payload, dtype="u1", offset=n * dt.itemsize)
            check_values(name, values, nulls, n)
        elif typ == "string":
            offs = np.frombuffer(payload, dtype="<u8", count=n + 1)
            data = np.frombuffer(payload, dtype="u1", offset=8 * (n + 1), count=int(offs[-1]))
            nulls = np.frombuffer(payload, dtype="u1", offset=8 * (n + 1) + int(offs[-1]))
            check_strings(name, offs, data, nulls, n)
    assert pos == len(buf), (pos, len(buf))
    return seen

def check_side(d, n):
    files = sorted(os.listdir(d))
    for f in files:
        name, ext = f.rsplit(".", 1)
        p = os.path.join(d, f)
        if ext in ("i64", "f64", "u32", "i32", "bool"):
            dt = {"i64": "<i8", "f64": "<f8", "u32": "<u4", "i32": "<i4", "bool": "u1"}[ext]
            values = np.fromfile(p, dtype=dt)
            nf = os.path.join(d, name + ".null")
            if os.path.exists(nf):
                check_values(name, values, np.fromfile(nf, dtype="u1"), n)
            else:
                for i in range(0, n, 101):
                    want = formula(name, i)
                    if want is not None:
                        got = bool(values[i]) if ext == "bool" else values[i].item()
                        assert got == want, (name, i)
        elif ext == "off":
            offs = np.memmap(p, dtype="<u8", mode="r")
            sf = os.path.join(d, name + ".str")
            if os.path.exists(sf):
                data = np.fromfile(sf, dtype="u1")
                assert len(data) == offs[-1]
                nf = os.path.join(d, name + ".null")
                nulls = np.fromfile(nf, dtype="u1") if os.path.exists(nf) else None
                if nulls is not None:
                    check_strings(name, offs, data, nulls, n)
    print(" ".join(files))

if sys.argv[1] == "pack":
    check_pack(sys.argv[2], int(sys.argv[3]))
else:
    check_side(sys.argv[2], int(sys.argv[3]))
)PY";

// ---- a minimal pack builder for hand-made packs ------------------------------------------

struct PackBuilder {
  // The first four bytes are the record count. They start at zero, so a builder without records is
  // already a valid empty pack.
  std::vector<uint8_t> bytes{0, 0, 0, 0};
  uint32_t count = 0;
  template <class T>
  static void put(std::vector<uint8_t>& out, T v) {
    // Copies the value in the byte order of the host. The pack is little-endian, as the "<"
    // formats of the Python scripts show, so the helper needs a little-endian machine.
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof v);
  }
  // Appends one record: 16-bit name length, name, 16-bit type length, type, 64-bit payload length,
  // payload. With name "age", type "int64" and no payload that makes 2 + 3 + 2 + 5 + 8 = 20 bytes,
  // 24 with the count in front. The damaged packs below are cut at offsets worked out from this
  // layout.
  PackBuilder& rec(std::string_view name, std::string_view type, const std::vector<uint8_t>& payload) {
    put<uint16_t>(bytes, uint16_t(name.size()));
    bytes.insert(bytes.end(), name.begin(), name.end());
    put<uint16_t>(bytes, uint16_t(type.size()));
    bytes.insert(bytes.end(), type.begin(), type.end());
    put<uint64_t>(bytes, payload.size());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    ++count;
    // The count is rewritten after each record, so `bytes` is a complete pack between calls. The
    // pointer is fetched anew because the inserts above may have moved the buffer.
    std::memcpy(bytes.data(), &count, 4);
    return *this;
  }
};

// The element type is written out at each call because it fixes the width on disk:
// words<uint64_t>({0, 3}) gives 16 bytes, words<uint32_t>({7, 7}) gives 8.
template <class T>
std::vector<uint8_t> words(std::initializer_list<T> vals) {
  std::vector<uint8_t> out;
  for (T v : vals) PackBuilder::put<T>(out, v);
  return out;
}
// Lets a payload be spelled out part by part, for instance offsets, then text, then null flags.
std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
std::vector<uint8_t> text(std::string_view s) { return {s.begin(), s.end()}; }

struct PackRecord {
  std::string name, type;
  std::vector<uint8_t> payload;
};
// Splits a pack into its records without any bounds checks, so it must be given well-formed packs
// only. Its caller passes the output of write_dir.
std::vector<PackRecord> records_of(const std::vector<uint8_t>& pack) {
  std::vector<PackRecord> out;
  uint32_t n;
  std::memcpy(&n, pack.data(), 4);
  size_t pos = 4;
  // Copies the next `len` bytes and moves `pos` past them, so the calls must follow the field
  // order of the record.
  auto take = [&](size_t len) {
    std::vector<uint8_t> b(pack.begin() + pos, pack.begin() + pos + len);
    pos += len;
    return b;
  };
  for (uint32_t i = 0; i < n; ++i) {
    uint16_t nl, tl;
    uint64_t pl;
    // The fields follow names of any length and so sit at unaligned offsets. memcpy reads them
    // without an unaligned load through a typed pointer.
    std::memcpy(&nl, &pack[pos], 2);
    pos += 2;
    auto name = take(nl);
    std::memcpy(&tl, &pack[pos], 2);
    pos += 2;
    auto type = take(tl);
    std::memcpy(&pl, &pack[pos], 8);
    pos += 8;
    out.push_back({std::string(name.begin(), name.end()), std::string(type.begin(), type.end()), take(pl)});
  }
  return out;
}

// ---- packs made by Python ------------------------------------------------------------------

// Every payload kind of the pack, the reader's alternative type names, a
// mixed record of binary Value records, a record without a slot (its
// garbage payload is never read) and a raw overflow area.
constexpr const char* kPackScript = R"PY(
import struct, sys
out = sys.argv[1]
def fnv(name):
    h = 0xcbf29ce484222325
    for c in name.encode():
        h ^= c
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h
def rec(name, typ, payload):
    n, t = name.encode(), typ.encode()
    return struct.pack("<H", len(n)) + n + struct.pack("<H", len(t)) + t + struct.pack("<Q", len(payload)) + payload
def strings(vals):
    data = b"".join((v or "").encode() for v in vals)
    offs, e = [0], 0
    for v in vals:
        e += len((v or "").encode())
        offs.append(e)
    return struct.pack("<%dQ" % len(offs), *offs) + data + bytes(0 if v is not None else 1 for v in vals)
overflow = struct.pack("<H", 1) + struct.pack("<QB", fnv("extra"), 1) + struct.pack("<q", 42)
records = [
    rec("age", "int64", struct.pack("<3q", 1, 0, -5) + bytes([0, 1, 0])),
    rec("score", "float64", struct.pack("<3d", 0.5, 2.0, 0.0) + bytes([0, 0, 1])),
    rec("when", "datetime", struct.pack("<3i", 19797, -1, 0) + bytes([0, 0, 0])),
    rec("ok", "boolean", bytes([1, 0, 9]) + bytes([0, 0, 0])),
    rec("uid", "uniqueid", struct.pack("<3I", 7, 8, 9) + bytes([0, 0, 1])),
    rec("name", "string", strings(["ab", None, "cde"])),
    # Value records: Int64 7, String "s", Null.
    rec("misc", "mixed", struct.pack("<Q", 3) + struct.pack("<Iq", 1, 7) + struct.pack("<IQ", 3, 1) + b"s" + struct.pack("<I", 7)),
    rec("not_in_layout", "int64", b"xx"),
    rec("__id__", "uniqueid", struct.pack("<3I", 100, 101, 102) + bytes(3)),
    rec("__title__", "string", strings(["t0", "t1", "t2"])),
    rec("__overflow_offsets__", "raw", struct.pack("<4Q", 0, 0, len(overflow), len(overflow))),
    rec("__overflow_data__", "raw", overflow),
]
with open(out, "wb") as f:
    f.write(struct.pack("<I", len(records)) + b"".join(records))
)PY";

// The pack comes from Python alone, so a mistake shared by the engine's writer and reader cannot
// hide here. The script also computes the 64-bit FNV-1a hash of "extra" for its overflow record;
// reading that property back through intern_key shows that both sides derive the same key from a
// name.
TEST(ColumnPack, ReadsAPythonMadePackAsWritten) {
  auto dir = scratch();
  run_python(dir.path(), kPackScript, "'" + (dir.path() / "pack.bin").string() + "'");
  auto bytes = fs::read_file(dir.path() / "pack.bin");
  ASSERT_TRUE(bytes);
  StringInterner interner;
  // "missing" has a slot here but no record in the pack, while "not_in_layout" has a record but no
  // slot. The load must succeed with both.
  auto layout = layout_of(interner, {"age", "score", "when", "ok", "uid", "name", "misc", "missing"});
  // The pack stores the number of records but not the number of rows, so the caller supplies the
  // row count (3), and it decides how many values and flags each payload must hold.
  auto store = cf::open_dir(layout, {{"age", "int64"}}, interner,
                            std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()), 3, std::nullopt);
  ASSERT_TRUE(store) << store.error().message();
  const std::optional<Value> none;
  // Each list gives rows 0 to 2. A set null flag wins over the value beside it: uid row 2 stores 9
  // but reads as none. The third byte of `ok` is 9 and reads as true. The overflow record is 2 + 8
  // + 1 + 8 = 19 bytes long and its offsets are 0, 0, 19, 19, so rows 0 and 2 have empty ranges
  // and only row 1 has `extra`.
  const std::vector<std::pair<std::string, std::vector<std::optional<Value>>>> want = {
      {"age", {Value::int64(1), none, Value::int64(-5)}},
      {"score", {Value::float64(0.5), Value::float64(2.0), none}},
      {"when", {day_value(19797), day_value(-1), day_value(0)}},
      {"ok", {Value::boolean(true), Value::boolean(false), Value::boolean(true)}},
      {"uid", {Value::unique_id(7), Value::unique_id(8), none}},
      {"name", {Value::string("ab"), none, Value::string("cde")}},
      {"misc", {Value::int64(7), Value::string("s"), none}},
      {"missing", {none, none, none}},
      {"extra", {none, Value::int64(42), none}},
  };
  for (const auto& [col, vals] : want)
    for (uint32_t r = 0; r < 3; ++r) EXPECT_EQ(show(store->get(r, intern_key(col))), show(vals[r])) << col << r;
  for (uint32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(show(store->get_id(r)), show(Value::unique_id(100 + r)));
    EXPECT_EQ(show(store->get_title(r)), show(Value::string("t" + std::to_string(r))));
  }
  // The kinds are those of the pack's type names, not of the type map.
  const std::vector<ColumnKind> kinds = {ColumnKind::Int64, ColumnKind::Float64, ColumnKind::Date, ColumnKind::Bool,
                                         ColumnKind::UniqueId, ColumnKind::Str, ColumnKind::Mixed};
  // `kinds` follows the order of the layout, slots 0 to 6. Slot 7 is "missing" and is checked on
  // its own below.
  for (size_t i = 0; i < kinds.size(); ++i) EXPECT_EQ(store->columns()[i].kind(), kinds[i]) << i;
  EXPECT_EQ(store->columns()[7].len(), 0u);  // no record: the empty column
}

TEST(ColumnPack, EngineWrittenPackReadsBackWithNumpyAndRoundTrips) {
  auto dir = scratch();
  StringInterner interner;
  const uint32_t n = 50;
  auto store = formula_store(interner, kCols, n);
  // write_dir returns the pack as bytes and is given no path, so the test puts them on disk itself
  // for Python to read.
  auto pack = cf::write_dir(store, interner);
  ASSERT_TRUE(pack) << pack.error().message();
  ASSERT_TRUE(fs::write_file_atomic(dir.path() / "pack.bin", pack->data(), pack->size()));
  run_python(dir.path(), kNumpyCheck, "pack '" + (dir.path() / "pack.bin").string() + "' " + std::to_string(n));

  // Opened from the bytes in memory with the layout of the source store, so the columns of both
  // stores line up by index in the kind checks below.
  auto back = cf::open_dir(store.layout(), formula_types(), interner, *pack, n, std::nullopt);
  ASSERT_TRUE(back) << back.error().message();
  expect_formula(*back, kCols, n);
  for (size_t i = 0; i < kCols.size(); ++i) EXPECT_EQ(back->columns()[i].kind(), store.columns()[i].kind());
  EXPECT_EQ(back->id_column()->kind(), store.id_column()->kind());
  EXPECT_EQ(back->title_column()->kind(), ColumnKind::Str);
  // Packing the read-back store gives the same bytes.
  auto again = cf::write_dir(*back, interner);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *pack);
}

// Parts of 256 KiB (262,144 bytes) or more become files when a directory is given, smaller ones
// stay on the heap. The two row counts lie on either side of that limit for the one-byte null
// flags: 40,000 bytes against 300,000.
TEST(ColumnPack, LargePartsGoToSideFilesThatNumpyReads) {
  struct Case {
    uint32_t n;
    std::vector<std::string> cols;
    std::set<std::string> files;
  };
  // The title text of the first case is the nearest to the limit from below: 40,000 titles from
  // "t0" to "t39999" take 228,890 bytes. Changing the row count or the title format can therefore
  // change the expected file set.
  const std::vector<Case> cases = {
      // 40,000 rows: 8-byte values (320,000 bytes) and the text offsets go to
      // files; the 40,000 null flags, the u32/i32/bool values and the texts
      // (~170 KB and ~230 KB) stay in memory.
      {40000, kCols, {"a.i64", "f.f64", "s.off", "__title__.off"}},
      // 300,000 rows: every part reaches 256 KiB, null flags too (the ids
      // are UniqueIds, so their column is one too).
      {300000, {"a", "s"},
       {"a.i64", "a.null", "s.off", "s.str", "s.null", "__id__.u32", "__id__.null", "__title__.off", "__title__.str",
        "__title__.null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    auto dir = scratch();
    StringInterner interner;
    auto store = formula_store(interner, c.cols, c.n);
    auto pack = cf::write_dir(store, interner);
    ASSERT_TRUE(pack) << pack.error().message();
    // Without a directory no file is written, whatever the sizes.
    auto heap = cf::open_dir(store.layout(), formula_types(), interner, *pack, c.n, std::nullopt);
    ASSERT_TRUE(heap) << heap.error().message();
    // Checked before the load with a directory, while the scratch directory has had nothing
    // written to it by the test.
    EXPECT_TRUE(listing(dir.path()).empty());

    auto mapped = cf::open_dir(store.layout(), formula_types(), interner, *pack, c.n, dir.path());
    ASSERT_TRUE(mapped) << mapped.error().message();
    // Compared before run_python, which adds check.py to the same directory.
    EXPECT_EQ(listing(dir.path()), c.files);
    for (const auto& f : c.files) {
      struct stat st;
      ASSERT_EQ(::stat((dir.path() / f).c_str(), &st), 0);
      // The mask drops the file type bits. Side files must be readable and writable by their owner
      // and closed to everyone else.
      EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
    }
    if (c.n == 40000) {
      EXPECT_EQ(stdfs::file_size(dir.path() / "a.i64"), 320000u);
      // Slot 0 is `a`. One column can mix its storage: the values reach the limit and are mapped,
      // while the 40,000 bytes of flags stay on the heap. std::get throws if the column was loaded
      // as another kind.
      const auto& a = std::get<TypedColumn::Int64Col>(mapped->columns()[0].storage());
      EXPECT_TRUE(a.values.is_mapped());
      EXPECT_TRUE(a.null_flags.is_heap());
    }
    expect_formula(*mapped, c.cols, c.n);
    // The script compares every row of a column that has a .null file. Without one it cannot tell
    // nulls apart and compares every 101st row where the formula has a value. In the 40,000-row
    // case the .off files have no .str beside them, so the strings there are verified by
    // expect_formula alone. check.py is listed too, but its extension matches no branch.
    run_python(dir.path(), kNumpyCheck, "side '" + dir.path().string() + "' " + std::to_string(c.n));
    // Mapped parts are packed in their file image: the same pack again.
    auto again = cf::write_dir(*mapped, interner);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *pack);
  }
}

// Two packs share one column name and so one side file name in one directory. The first store
// stays open and mapped while the second pack is loaded, and both must then read their own values.
TEST(ColumnPack, SideFilesAreReplacedNotTruncatedAndNamesStayInsideTheDirectory) {
  auto dir = scratch();
  StringInterner interner;
  // Enough rows for the values to become a file: 40,000 * 8 = 320,000 bytes. With a small count
  // nothing would be written and the test would prove nothing.
  const uint32_t n = 40000;
  // Used as a raw path this would climb out of the directory into "up" beside it. The quotes and
  // the space test the encoding further.
  const std::string evil = "../up/and \"away\"";
  auto layout = layout_of(interner, {evil});
  // Builds a pack whose row i holds base + i. With bases 0 and 1,000,000 the two value ranges do
  // not overlap, so a value from the wrong pack is noticed at once.
  auto make = [&](int64_t base) {
    auto s = ColumnStore::create(layout, {{evil, "int64"}}, interner);
    for (uint32_t i = 0; i < n; ++i) s.push_row({{intern_key(evil), Value::int64(base + i)}});
    return *cf::write_dir(s, interner);
  };
  const auto first_pack = make(0);
  const auto second_pack = make(1000000);
  // The type map is empty: the column kind comes from the type name in the pack.
  auto first = cf::open_dir(layout, {}, interner, first_pack, n, dir.path());
  ASSERT_TRUE(first) << first.error().message();
  const std::string encoded = fs::encode_name_component(evil) + ".i64";
  // Exactly one file: the store has no ids or titles, and the 40,000 bytes of null flags are below
  // the limit.
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{encoded});
  EXPECT_EQ(listing(dir.path().parent_path()).count("up"), 0u);
  // Loading another pack into the same directory while the first store
  // still maps its file: the first store keeps its values.
  auto second = cf::open_dir(layout, {}, interner, second_pack, n, dir.path());
  ASSERT_TRUE(second) << second.error().message();
  // Reads the first two rows, the middle and the last. Had the file been truncated in place,
  // touching a page of the first mapping beyond the new end would raise SIGBUS; had it been
  // overwritten, the first store would show values from 1,000,000 up.
  for (uint32_t i : {0u, 1u, n / 2, n - 1}) {
    EXPECT_EQ(show(first->get(i, intern_key(evil))), show(Value::int64(i)));
    EXPECT_EQ(show(second->get(i, intern_key(evil))), show(Value::int64(1000000 + i)));
  }
}

// ---- damaged packs -------------------------------------------------------------------------

TEST(ColumnPack, DamagedPacksFailWithTheirMessages) {
  StringInterner interner;
  // The damaged column records need a slot here, because the payload of a record without one is
  // not read and its damage would go unnoticed.
  auto layout = layout_of(interner, {"age", "name", "when"});
  const auto nulls3 = std::vector<uint8_t>{0, 0, 0};
  // A valid overflow record with one entry: 16-bit entry count 1, 64-bit key, one tag byte 1, then
  // the int64 value 5. That is 2 + 8 + 1 + 8 = 19 bytes, the 19 in the offset cases below.
  const auto ov_rec = cat({words<uint16_t>({1}), words<uint64_t>({intern_key("x")}), {1}, words<int64_t>({5})});
  struct Case {
    const char* what;
    std::vector<uint8_t> pack;
    const char* message;
  };
  // Takes the builder by value because rec() returns a reference to a temporary; the copy is made
  // before that temporary goes away.
  auto pack = [](PackBuilder b) { return b.bytes; };
  std::vector<uint8_t> cut_name = pack(PackBuilder().rec("age", "int64", {}));
  // Keeps the count (4 bytes), the name length (2) and one letter of "age", hence "name of 3
  // bytes, 1 left".
  cut_name.resize(4 + 2 + 1);
  std::vector<uint8_t> cut_payload = pack(PackBuilder().rec("age", "int64", std::vector<uint8_t>(10)));
  // The length field still says 10 while 5 bytes remain.
  cut_payload.resize(cut_payload.size() - 5);
  std::vector<uint8_t> huge_len = pack(PackBuilder().rec("age", "int64", {}));
  // With an empty payload the last 8 bytes are the payload length itself. At 2^64-1, adding it to
  // the read position would wrap round to a small number, so the bounds check has to compare
  // against the bytes left.
  std::memset(huge_len.data() + huge_len.size() - 8, 0xFF, 8);
  // Sizes needed for 3 rows: int64 3 * 8 + 3 flags = 27, datetime 3 * 4 + 3 = 15, string offsets 4
  // * 8 = 32 (one more than the rows). The case with cut flags has 32 + 5 + 2 = 39 bytes where 40
  // are needed. The last case puts the overflow data before its offsets, unlike the other two, so
  // the reader must be able to check them in either order.
  const std::vector<Case> cases = {
      {"3 bytes", {1, 0, 0}, "unexpected end of file"},
      {"count without records", words<uint32_t>({1}), "unexpected end of file: column pack record 0: name length"},
      {"name cut", cut_name, "record 0: name of 3 bytes, 1 left"},
      {"payload length past the end", cut_payload,
       "payload of 10 bytes, 5 left"},
      {"payload length 2^64-1", huge_len, "payload of 18446744073709551615 bytes"},
      {"int64 one byte short", pack(PackBuilder().rec("age", "int64", std::vector<uint8_t>(26))),
       "column 'age' (int64): blob too small (26 < 27)"},
      {"datetime short", pack(PackBuilder().rec("when", "datetime", std::vector<uint8_t>(14))),
       "column 'when' (datetime): blob too small (14 < 15)"},
      {"string shorter than its offsets", pack(PackBuilder().rec("name", "string", std::vector<uint8_t>(20))),
       "column 'name' (string): blob too small for offsets (20 < 32)"},
      {"string text and flags cut",
       pack(PackBuilder().rec("name", "string", cat({words<uint64_t>({0, 3, 5, 5}), text("abcde"), {0, 0}}))),
       "column 'name' (string): blob too small for data+nulls"},
      {"string text length beyond everything",
       pack(PackBuilder().rec("name", "string", cat({words<uint64_t>({0, 0, 0, ~uint64_t(0)}), nulls3}))),
       "column 'name' (string): blob too small for data+nulls"},
      {"string offsets decrease",
       pack(PackBuilder().rec("name", "string", cat({words<uint64_t>({0, 5, 3, 5}), text("abcde"), nulls3}))),
       "column 'name' (string): offset 2 is 3, below the one before it (5)"},
      {"string offsets start above 0",
       pack(PackBuilder().rec("name", "string", cat({words<uint64_t>({1, 3, 3, 5}), text("abcde"), nulls3}))),
       "column 'name' (string): offset 0 is 1, not 0"},
      {"type name in capitals is a mixed record", pack(PackBuilder().rec("age", "INT64", std::vector<uint8_t>(27, 0xEE))),
       "column 'age' (INT64): binary record decoding failed: "},
      {"mixed list shorter than the rows",
       pack(PackBuilder().rec("age", "mixed", cat({words<uint64_t>({2}), words<uint32_t>({7, 7})}))),
       "column 'age' (mixed): 2 values for 3 rows"},
      {"name not UTF-8", pack(PackBuilder().rec("\xff", "int64", {})),
       "invalid column name: invalid utf-8 sequence of 1 bytes from index 0"},
      {"type name not UTF-8", pack(PackBuilder().rec("age", "in\xc3", {})),
       "invalid type tag: incomplete utf-8 byte sequence from index 2"},
      {"overflow offsets decrease",
       pack(PackBuilder()
                .rec("__overflow_offsets__", "raw", words<uint64_t>({0, 19, 0, 19}))
                .rec("__overflow_data__", "raw", ov_rec)),
       "overflow offset 2 is 0, below the one before it (19)"},
      {"overflow offsets too few",
       pack(PackBuilder().rec("__overflow_offsets__", "raw", words<uint64_t>({0, 0})).rec("__overflow_data__", "raw", ov_rec)),
       "overflow area holds 2 offsets, 4 needed for 3 rows"},
      {"overflow offsets past the records",
       pack(PackBuilder()
                .rec("__overflow_data__", "raw", ov_rec)
                .rec("__overflow_offsets__", "raw", words<uint64_t>({0, 19, 19, 20}))),
       "overflow offsets end at byte 20 of 19 bytes of records"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = cf::open_dir(layout, {}, interner, c.pack, 3, std::nullopt);
    // Stops here if the load succeeded, since the next line reads the error and there would be
    // none. The message is searched for a part only, so text around it may vary.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
  }
  // Every prefix of a valid pack fails cleanly.
  StringInterner in2;
  auto full = *cf::write_dir(formula_store(in2, kCols, 7), in2);
  auto l2 = layout_of(in2, kCols);
  // Runs from the empty span to one byte short of the full pack. Some cuts fall exactly between
  // two records; those must fail too, because the count at the front still announces the records
  // that are gone.
  for (size_t len = 0; len < full.size(); ++len)
    EXPECT_FALSE(cf::open_dir(l2, {}, in2, std::span(full).first(len), 7, std::nullopt)) << len;
}

TEST(ColumnPack, EmptyPacksSkippedRecordsAndPadding) {
  StringInterner interner;
  auto layout = layout_of(interner, {"k"});
  // Four zero bytes: n rows, every column empty.
  auto empty = cf::open_dir(layout, {{"k", "int64"}}, interner, std::vector<uint8_t>{0, 0, 0, 0}, 5, std::nullopt);
  ASSERT_TRUE(empty) << empty.error().message();
  // The row count is the caller's 5, not something derived from the pack.
  EXPECT_EQ(empty->row_count(), 5u);
  EXPECT_EQ(empty->columns()[0].len(), 0u);
  EXPECT_FALSE(empty->get(4, intern_key("k")));
  // Its empty column is packed as a mixed record of five Nulls.
  auto pack = cf::write_dir(*empty, interner);
  ASSERT_TRUE(pack);
  auto recs = records_of(*pack);
  // One record only: a store without ids, titles or overflow data writes nothing for them.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].name, "k");
  EXPECT_EQ(recs[0].type, "mixed");
  // A list length of 5 and then five 32-bit tags of value 7, the tag of Null, which has no bytes
  // after it: 8 + 5 * 4 = 28 bytes.
  EXPECT_EQ(recs[0].payload, cat({words<uint64_t>({5}), words<uint32_t>({7, 7, 7, 7, 7})}));
  // A row pushed after loading lands on its own row (the column is padded).
  auto grown = std::move(*empty);
  // push_row returns the index of the new row, 5 after the five loaded ones. The column had length
  // 0, so without padding the 9 would have landed on row 0; the get of row 0 below rules that out.
  EXPECT_EQ(grown.push_row({{intern_key("k"), Value::int64(9)}}), 5u);
  EXPECT_EQ(show(grown.get(5, intern_key("k"))), show(Value::int64(9)));
  EXPECT_FALSE(grown.get(0, intern_key("k")));
  // Opened for 6 rows, the five from the load and the pushed one.
  auto reloaded = cf::open_dir(layout, {}, interner, *cf::write_dir(grown, interner), 6, std::nullopt);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
  EXPECT_EQ(show(reloaded->get(5, intern_key("k"))), show(Value::int64(9)));

  // A name too long for the 16-bit length field fails the write.
  const std::string long_name(70000, 'x');
  auto wide = ColumnStore::create(layout_of(interner, {long_name}), {}, interner);
  wide.push_row({});
  auto r = cf::write_dir(wide, interner);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("column name of 70000 bytes does not fit"), std::string::npos);
}

// ---- the merged view ------------------------------------------------------------------------

std::vector<uint8_t> le_i64s(std::initializer_list<int64_t> v) { return words<int64_t>(v); }

std::vector<uint8_t> overflow_record(std::initializer_list<std::pair<InternedKey, Value>> entries) {
  OverflowRecordBuilder b;
  for (const auto& [k, v] : entries) b.add_value(k, v);
  // No entries give an empty vector, not a record with a count of zero, so such a row has a
  // zero-length range in the overflow area.
  return b.empty() ? std::vector<uint8_t>{} : b.finish();
}

// Nulls are left out so that a property stored as Null and one that is absent compare equal: a
// packed mixed column may hold a Null where the source store has nothing. The set also removes any
// dependence on the order of row_properties.
std::set<std::string> props_of(const ColumnStore& s, uint32_t row) {
  std::set<std::string> out;
  for (const auto& [k, v] : s.row_properties(row))
    if (!v.is_null()) out.insert(std::to_string(k) + "=" + v.debug_text());
  return out;
}

// Compares two stores through their reads alone: get for the given keys, id, title, and the whole
// property list of each row. The last one catches extra properties that `keys` does not name.
// Column kinds and storage may differ. The row count is asserted first because the loop reads
// `got` at the rows of `want`.
void expect_same_view(const ColumnStore& want, const ColumnStore& got, const std::vector<std::string>& keys) {
  ASSERT_EQ(got.row_count(), want.row_count());
  for (uint32_t r = 0; r < want.row_count(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    for (const auto& k : keys) EXPECT_EQ(show(got.get(r, intern_key(k))), show(want.get(r, intern_key(k)))) << k;
    EXPECT_EQ(show(got.get_id(r)), show(want.get_id(r)));
    EXPECT_EQ(show(got.get_title(r)), show(want.get_title(r)));
    EXPECT_EQ(props_of(got, r), props_of(want, r));
  }
}

TEST(ColumnPack, SaveOverAMappedBaseKeepsEveryChange) {
  StringInterner interner;
  // intern_key computes a key without being given the interner. Here no layout_of call has
  // registered the names before the save, so they are interned by hand for write_dir and
  // pack_columns, which need names for their keys.
  for (const char* k : {"age", "name", "extra", "new", "side"}) interner.get_or_intern(k);
  MappedBlobBuilder b;
  b.begin_type("P", 4);
  // Row 2 is null in this column, but its overflow record below holds age 99. Reads fall through
  // to the record and return 99, and the saved pack must preserve that.
  b.add_fixed_column(intern_key("age"), ColType::Int64, le_i64s({10, 11, 0, 13}), std::vector<uint8_t>{0, 0, 1, 0});
  b.add_text_column(intern_key("name"), {std::string("n0"), std::string("n1"), std::nullopt, std::string("n3")});
  // Row 3 has no id, and below row 1 has no title. Both gaps are part of the view to be saved.
  b.set_u32_ids({1u, 2u, 3u, std::nullopt});
  b.set_titles({std::string("T0"), std::nullopt, std::string("T2"), std::string("T3")});
  b.set_overflow({overflow_record({{intern_key("extra"), Value::string("e0")}}),
                  overflow_record({{intern_key("extra"), Value::string("e1")}, {intern_key("side"), Value::int64(7)}}),
                  overflow_record({{intern_key("age"), Value::int64(99)}}), {}});
  // A copy, taken before take_bytes moves the buffer out of the builder on the next line.
  auto meta = b.metas()[0];
  auto base = MappedColumnStore::from_type_meta(meta, ColumnBlob::from_bytes(b.take_bytes()));
  ASSERT_TRUE(base) << base.error().message();
  // The base is shared as const, so the edits that follow cannot alter it; they are kept in the
  // store above it.
  auto store = ColumnStore::from_mapped(std::make_shared<const MappedColumnStore>(std::move(*base)));

  // Changes over the base: a base key, a new key, removals over a column
  // and over an overflow record, a title.
  ASSERT_TRUE(store.set(1, intern_key("age"), Value::int64(50)));
  ASSERT_TRUE(store.set(2, intern_key("new"), Value::string("fresh")));
  // Setting Null is how a property is removed. The base still holds "n0" here, so the store must
  // remember the removal, or the old value would show through again.
  ASSERT_TRUE(store.set(0, intern_key("name"), Value::null()));
  // `extra` shares its overflow record with `side` in row 1. Only `extra` may vanish; `side` must
  // still read 7 after the reload.
  ASSERT_TRUE(store.set(1, intern_key("extra"), Value::null()));
  store.set_title(1, Value::string("T1new"));
  ASSERT_TRUE(store.has_removals());

  auto pack = cf::write_dir(store, interner);
  ASSERT_TRUE(pack) << pack.error().message();
  // The reader's layout holds the columns the pack lists.
  std::vector<std::string> names;
  ColumnTypeMap types;
  for (const auto& [name, type] : cf::pack_columns(store, interner)) {
    names.push_back(name);
    types[name] = type;
    EXPECT_EQ(type, "mixed");
  }
  // The two base columns and the keys set above. `side` is not listed, so the reader's layout has
  // no slot for it and its value has to come back through an overflow record.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"age", "name", "new", "extra"}));
  auto back = cf::open_dir(layout_of(interner, names), types, interner, *pack, 4, std::nullopt);
  ASSERT_TRUE(back) << back.error().message();
  // The reloaded store stands on its own and no longer needs the mapped base.
  EXPECT_FALSE(back->mapped());
  for (const auto& c : back->columns()) EXPECT_EQ(c.kind(), ColumnKind::Mixed);
  expect_same_view(store, *back, {"age", "name", "extra", "new", "side"});
  // Spot checks of the changes themselves.
  EXPECT_EQ(show(back->get(1, intern_key("age"))), show(Value::int64(50)));
  // The value that came from the overflow record of row 2 although the column itself was null
  // there.
  EXPECT_EQ(show(back->get(2, intern_key("age"))), show(Value::int64(99)));
  EXPECT_EQ(show(back->get(2, intern_key("new"))), show(Value::string("fresh")));
  EXPECT_EQ(show(back->get(0, intern_key("name"))), "none");
  EXPECT_EQ(show(back->get(1, intern_key("extra"))), "none");
  EXPECT_EQ(show(back->get(0, intern_key("extra"))), show(Value::string("e0")));
  EXPECT_EQ(show(back->get(1, intern_key("side"))), show(Value::int64(7)));
  EXPECT_EQ(show(back->get_title(1)), show(Value::string("T1new")));
  EXPECT_EQ(show(back->get_id(3)), "none");
}

// The same concern as the test before, but for a store assembled from heap parts with no mapped
// base. Here the columns keep their types instead of becoming mixed.
TEST(ColumnPack, SaveAfterRemovalsOverOverflowRecordsKeepsThem) {
  StringInterner interner;
  for (const char* k : {"age", "extra", "more"}) interner.get_or_intern(k);
  ColumnStore::Parts parts;
  parts.layout = layout_of(interner, {"age"});
  parts.row_count = 3;
  TypedColumn age = TypedColumn::new_for_type("int64");
  for (int64_t v : {1, 2, 3}) age.push(Value::int64(v));
  parts.columns.push_back(std::move(age));
  std::vector<uint8_t> data;
  // Holds one entry more than there are rows. Row r owns the bytes from offsets[r] to offsets[r +
  // 1]; the empty third record repeats the last offset, so row 2 owns nothing.
  std::vector<uint64_t> offsets{0};
  for (const auto& rec : {overflow_record({{intern_key("extra"), Value::string("a")}, {intern_key("more"), Value::int64(1)}}),
                          overflow_record({{intern_key("extra"), Value::string("b")}}), std::vector<uint8_t>{}}) {
    data.insert(data.end(), rec.begin(), rec.end());
    offsets.push_back(data.size());
  }
  parts.overflow_offsets = MmapOrVec<uint64_t>(offsets);
  parts.overflow_data = MmapOrVec<uint8_t>(data);
  auto store = ColumnStore::from_parts(std::move(parts));
  // Removes one of the two entries in row 0's record. `more` must survive it, and so must the
  // `extra` of row 1.
  ASSERT_TRUE(store.set(0, intern_key("extra"), Value::null()));
  // Removes a value held by a column, so both places a property can live in are covered.
  ASSERT_TRUE(store.set(1, intern_key("age"), Value::null()));
  ASSERT_TRUE(store.has_removals());
  EXPECT_FALSE(store.get(0, intern_key("extra")));

  auto pack = cf::write_dir(store, interner);
  ASSERT_TRUE(pack) << pack.error().message();
  std::vector<std::string> names;
  for (const auto& [name, type] : cf::pack_columns(store, interner)) names.push_back(name);
  auto back = cf::open_dir(layout_of(interner, names), {}, interner, *pack, 3, std::nullopt);
  ASSERT_TRUE(back) << back.error().message();
  expect_same_view(store, *back, {"age", "extra", "more"});
  EXPECT_FALSE(back->get(0, intern_key("extra")));
  EXPECT_EQ(show(back->get(0, intern_key("more"))), show(Value::int64(1)));
  EXPECT_EQ(show(back->get(1, intern_key("extra"))), show(Value::string("b")));
  EXPECT_EQ(back->columns()[0].kind(), ColumnKind::Int64);  // columns keep their kinds
}

// ---- parallel load ---------------------------------------------------------------------------

TEST(ColumnPack, LoadsTypesInParallelInJobOrder) {
  StringInterner interner;
  std::vector<std::vector<uint8_t>> packs;
  std::vector<cf::PackLoadJob> jobs;
  // Row counts run from 20 to 31, each different, so a store returned at the wrong index already
  // fails the row count check of expect_formula.
  for (uint32_t t = 0; t < 12; ++t) packs.push_back(*cf::write_dir(formula_store(interner, kCols, 20 + t), interner));
  for (uint32_t t = 0; t < 12; ++t) {
    cf::PackLoadJob job;
    job.type_name = "T" + std::to_string(t);
    job.layout = layout_of(interner, kCols);
    job.column_types = formula_types();
    job.row_count = 20 + t;
    if (t % 2 == 0) {
      job.pack = packs[t];
    } else {
      // `packs` is captured by reference and must outlive the call to open_dirs_parallel. `t` is
      // captured by value because the loop changes it.
      job.read_pack = [&packs, t]() -> Result<std::vector<uint8_t>> { return packs[t]; };
    }
    jobs.push_back(std::move(job));
  }
  auto stores = cf::open_dirs_parallel(jobs, interner);
  ASSERT_TRUE(stores) << stores.error().message();
  ASSERT_EQ(stores->size(), 12u);
  for (uint32_t t = 0; t < 12; ++t) expect_formula((*stores)[t], kCols, 20 + t);

  // Two broken jobs: the first in job order is reported, with its type.
  std::vector<uint8_t> broken{1, 0, 0};
  // Job 5 is odd and was given a read_pack. Clearing it leaves the three broken bytes as the only
  // source for this job.
  jobs[5].read_pack = nullptr;
  jobs[5].pack = broken;
  // Fails in the callback, before there is anything to parse, and may well finish ahead of job 5.
  // The reported error must follow job order, not the order in which the work ends.
  jobs[7].read_pack = [] { return Result<std::vector<uint8_t>>(unexpected(fs::io_error("cannot decompress"))); };
  stores = cf::open_dirs_parallel(jobs, interner);
  ASSERT_FALSE(stores);
  EXPECT_NE(stores.error().message().find("node type \"T5\": unexpected end of file"), std::string::npos)
      << stores.error().message();
}

}  // namespace
}  // namespace ombrix
