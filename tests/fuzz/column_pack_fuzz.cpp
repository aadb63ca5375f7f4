// libFuzzer target over the column-pack reader (column_files::open_dir, the
// decode-from-bytes entry of a saved node type's column section, which loads
// every typed column through TypedColumn::load and checks the overflow area).
//
// Input: u16 row count (taken modulo 257), one flag byte, then the pack.
// The harness gives every property record name of the pack a slot, so no
// record is skipped unread; flag bit 0 also passes the records' type names as
// the metadata's column types (as a saved graph does).
//
// Invariants:
// - no crash or sanitizer report; a damaged pack is an error value;
// - every read of a loaded store (cells, ids, titles, overflow, row
//   properties, the in-place string compare) stays in bounds, and every
//   String it gives is UTF-8;
// - round trip: the store written back as a pack (write_dir) reads back into
//   a store whose every read gives the same values.
//
// Build (clang 14; the fuzzers link the sanitized engine library):
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_FUZZ=ON \
//       -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link
//   ninja -C build/fuzz -j3 column_pack_fuzz
//
// Run:
//
//   mkdir -p /tmp/corpus-pack && cp tests/fuzz/corpus/column_pack_fuzz/* /tmp/corpus-pack/
//   build/fuzz/column_pack_fuzz -max_len=8192 -max_total_time=900 -rss_limit_mb=2048 -timeout=10 \
//       /tmp/corpus-pack
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/value_codec.h"
#include "fuzz_check.h"
#include "graph/storage/column_files.h"

namespace {

using namespace ombrix;

template <class T>
T le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The (name, type name) of each record, as far as the record heads can be
// walked; the reader itself checks everything again.
std::vector<std::pair<std::string, std::string>> record_heads(std::span<const uint8_t> pack) {
  std::vector<std::pair<std::string, std::string>> out;
  if (pack.size() < 4) return out;
  const uint32_t records = le<uint32_t>(pack.data());
  size_t pos = 4;
  for (uint32_t r = 0; r < records && r < 4096; ++r) {
    std::string parts[2];
    for (auto& part : parts) {
      if (pack.size() - pos < 2) return out;
      const size_t len = le<uint16_t>(pack.data() + pos);
      pos += 2;
      if (pack.size() - pos < len) return out;
      part.assign(reinterpret_cast<const char*>(pack.data() + pos), len);
      pos += len;
    }
    if (pack.size() - pos < 8) return out;
    const uint64_t plen = le<uint64_t>(pack.data() + pos);
    pos += 8;
    if (plen > pack.size() - pos) return out;
    pos += size_t(plen);
    out.emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return out;
}

std::string encoded(const std::optional<Value>& v) {
  if (!v) return "absent";
  // Text reaches Python as str: a String must be UTF-8 however it was stored.
  if (v->is(ValueTag::String))
    OMBRIX_FUZZ_CHECK(is_valid_utf8(v->as_string()), "a String read that is not UTF-8");
  std::vector<uint8_t> out;
  append_value_binrec(out, *v);
  return std::string(out.begin(), out.end());
}

// Everything a reader can see of the store, as comparable text.
std::vector<std::string> observe(const ColumnStore& store, const std::vector<InternedKey>& keys) {
  std::vector<std::string> seen;
  for (uint32_t row = 0; row < store.row_count(); ++row) {
    seen.push_back(encoded(store.get_id(row)));
    seen.push_back(encoded(store.get_title(row)));
    for (InternedKey key : keys) {
      const auto v = store.get(row, key);
      seen.push_back(encoded(v));
      // The in-place compare sees the property get() sees.
      const bool text = v && v->is(ValueTag::String);
      const uint8_t eq = store.str_prop_eq(row, key, text ? std::string_view(v->as_string()) : "x");
      OMBRIX_FUZZ_CHECK(eq == (!v ? 2 : text ? 1 : 0), "str_prop_eq %d disagrees with get", int(eq));
      (void)store.get_overflow(row, key);
    }
    std::string props;
    for (const auto& [key, value] : store.row_properties(row)) props += std::to_string(key) + encoded(value);
    seen.push_back(std::move(props));
  }
  return seen;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint32_t rows = le<uint16_t>(data) % 257;
  const bool typed = (data[2] & 1) != 0;
  const std::span<const uint8_t> pack(data + 3, size - 3);

  StringInterner interner;
  std::vector<InternedKey> keys;
  ColumnTypeMap types;
  for (const auto& [name, type] : record_heads(pack)) {
    if (name.starts_with("__") && name.ends_with("__")) continue;
    if (!is_valid_utf8(name)) continue;
    keys.push_back(interner.get_or_intern(name));
    if (typed && is_valid_utf8(type)) types.insert_or_assign(name, type);
  }
  auto slots = PropertySlots::from_keys(keys);
  if (!slots) return 0;
  const SharedSlots layout(std::move(*slots));
  const std::vector<InternedKey> layout_keys = layout->keys();

  auto store = column_files::open_dir(layout, types, interner, pack, rows, std::nullopt);
  if (!store) {
    OMBRIX_FUZZ_CHECK(!store.error().message().empty(), "an empty error message");
    return 0;
  }
  OMBRIX_FUZZ_CHECK(store->row_count() == rows, "row count %u for %u", store->row_count(), rows);
  const std::vector<std::string> first = observe(*store, layout_keys);

  auto written = column_files::write_dir(*store, interner);
  OMBRIX_FUZZ_CHECK(written, "a loaded store cannot be written: %s", written.error().message().c_str());
  ColumnTypeMap written_types;
  for (const auto& [name, type] : column_files::pack_columns(*store, interner)) written_types.insert_or_assign(name, type);
  auto again = column_files::open_dir(layout, written_types, interner, *written, rows, std::nullopt);
  OMBRIX_FUZZ_CHECK(again, "a written pack does not read back: %s", again.error().message().c_str());
  const std::vector<std::string> second = observe(*again, layout_keys);
  OMBRIX_FUZZ_CHECK(first.size() == second.size(), "different read counts");
  for (size_t i = 0; i < first.size(); ++i)
    OMBRIX_FUZZ_CHECK(first[i] == second[i], "read %zu differs after the round trip", i);
  return 0;
}
