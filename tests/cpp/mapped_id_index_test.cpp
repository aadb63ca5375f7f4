/*
 * Builds id_indices.bin images byte by byte in memory and checks what MappedIdIndices and
 * IdIndices answer from them. The ascending and general helpers encode one region each, file_of
 * puts a header and directory in front of them, and open parses the result against a
 * StringInterner that must already hold the type names. Lookups return a node and also set an
 * answered flag, which separates "this id is absent" from "this index cannot tell". The last test
 * layers IdIndices on a mapped file and follows a type as it is loaded, removed, stored back and
 * cleared.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "datatypes/value_codec.h"
#include "graph/id_index.h"
#include "graph/interned_key.h"

namespace ombrix {
namespace {

// Writes the low byte first whatever the host's byte order, so 4000000000 (0xEE6B2800) becomes 00
// 28 6B EE.
void put32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// One region plus what its directory entry claims about it. count and length_bias can be set apart
// from bytes, which lets a test record a false size while the data stays intact.
struct Region {
  std::string type;
  uint8_t form;
  uint64_t count;
  std::vector<uint8_t> bytes;
  uint64_t length_bias = 0;  // added to the recorded length (damage)
};

// An id_indices.bin image with the regions in the given order.
std::vector<uint8_t> file_of(const std::vector<Region>& regions) {
  // The header is 32 bytes: 8 of magic, two 32-bit fields and two 64-bit offsets. Each directory
  // entry takes 48, so with two regions the data starts at 32 + 96 = 128.
  std::vector<uint8_t> b;
  b.insert(b.end(), {'O', 'B', 'Q', 'I', 'I', 'D', 'X', 'R'});
  put32(b, 1);
  put32(b, uint32_t(regions.size()));
  put64(b, 32);
  put64(b, 32 + 48 * regions.size());
  uint64_t at = 32 + 48 * regions.size();
  for (const Region& r : regions) {
    // The key is computed from the text without registering it, so a file can name a type that the
    // reader's interner does not know.
    put64(b, intern_key(r.type));
    b.push_back(r.form);
    b.insert(b.end(), 7, 0);
    put64(b, r.count);
    put64(b, at);
    put64(b, r.bytes.size() + r.length_bias);
    put64(b, 0);
    // Advances by the real size, not the biased one, so a false length in one entry leaves the
    // offsets of later regions correct.
    at += r.bytes.size();
  }
  for (const Region& r : regions) b.insert(b.end(), r.bytes.begin(), r.bytes.end());
  return b;
}

// Form 0 stores all ids first and then all node numbers, four bytes each, so n pairs take 8n
// bytes. Nothing is sorted here: callers must pass ids in ascending order.
Region ascending(std::string type, const std::vector<std::pair<uint32_t, uint32_t>>& pairs) {
  Region r{std::move(type), 0, pairs.size(), {}};
  for (const auto& [id, _] : pairs) put32(r.bytes, id);
  for (const auto& [_, n] : pairs) put32(r.bytes, n);
  return r;
}

// Form 1 repeats the count inside the region, then alternates an encoded id with its four-byte
// node number. Ids can be of any encodable kind, so entries may differ in length.
Region general(std::string type, const std::vector<std::pair<Value, uint32_t>>& pairs) {
  Region r{std::move(type), 1, pairs.size(), {}};
  put64(r.bytes, pairs.size());
  for (const auto& [id, n] : pairs) {
    append_value_binrec(r.bytes, id);
    put32(r.bytes, n);
  }
  return r;
}

// The outer result reports a parse error and the inner one is empty when there is no index to use.
// Fatal ASSERT macros cannot be used in a function that returns a value, so failure is recorded
// and nullptr returned.
SharedMappedIdIndices open(const std::vector<uint8_t>& bytes, const StringInterner& names, uint64_t bound = 100) {
  auto m = MappedIdIndices::from_bytes(ByteVec::from_vec(bytes), names, bound);
  EXPECT_TRUE(m);
  EXPECT_TRUE(m && *m);
  return m && *m ? **m : nullptr;
}

StringInterner names_of(std::initializer_list<const char*> list) {
  StringInterner names;
  for (const char* n : list) names.get_or_intern(n);
  return names;
}

TEST(MappedIdIndices, AscendingRegionIsSearchedInPlace) {
  const StringInterner names = names_of({"T"});
  auto m = open(file_of({ascending("T", {{2, 20}, {5, 50}, {9, 90}, {4000000000u, 7}})}), names);
  // Integers, whole floats and "Q9" style strings all reach the same 32-bit id. The misses fall
  // below the first id (1), in gaps (3 and 10), one past the uint32_t range (Q4294967296) and
  // below zero (-2).
  struct Case {
    Value id;
    std::optional<uint32_t> node;
  };
  const std::vector<Case> cases = {
      {Value::unique_id(2), 20}, {Value::int64(5), 50}, {Value::float64(9.0), 90}, {Value::string("Q9"), 90},
      {Value::unique_id(4000000000u), 7}, {Value::unique_id(3), std::nullopt}, {Value::unique_id(1), std::nullopt},
      {Value::unique_id(10), std::nullopt}, {Value::string("Q4294967296"), std::nullopt}, {Value::int64(-2), std::nullopt},
  };
  bool answered = false;
  for (const Case& c : cases) {
    EXPECT_EQ(m->lookup("T", c.id, answered), c.node) << c.id.debug_text();
    // A miss still counts as answered: the region was searched and the id is not there.
    EXPECT_TRUE(answered) << c.id.debug_text();
  }
  // No region exists for U, so the flag must drop back to false after the loop left it true.
  EXPECT_FALSE(m->lookup("U", Value::unique_id(2), answered));
  EXPECT_FALSE(answered);
  // One entry: found, and nothing else is.
  auto one = open(file_of({ascending("T", {{8, 3}})}), names);
  EXPECT_EQ(one->lookup("T", Value::unique_id(8), answered), std::optional<uint32_t>(3));
  EXPECT_EQ(one->lookup("T", Value::unique_id(7), answered), std::nullopt);
}

TEST(MappedIdIndices, DamagedEntriesAreLeftOut) {
  const StringInterner names = names_of({"T", "U", "V", "W"});
  Region outside = ascending("U", {{1, 1}});
  outside.length_bias = 1000;  // runs past the end of the file
  Region short_region = ascending("V", {{1, 1}, {2, 2}});
  // Three entries need 24 bytes, but two pairs supply only 16.
  short_region.count = 3;  // more entries than the region holds
  Region unknown = ascending("not interned", {{1, 1}});
  auto m = open(file_of({ascending("T", {{1, 10}, {2, 200}}), outside, short_region, unknown,
                         general("W", {{Value::string("a"), 4}, {Value::string("b"), 500}})}),
                names);
  EXPECT_TRUE(m->region("T"));
  EXPECT_FALSE(m->region("U"));
  EXPECT_FALSE(m->region("V"));
  // T and W remain. A node number beyond the bound of 100 hides that one pair, not its whole
  // region.
  EXPECT_EQ(m->directory().size(), 2u);
  // Node numbers past the graph's slots are not handed out.
  bool answered = false;
  EXPECT_EQ(m->lookup("T", Value::unique_id(2), answered), std::nullopt);
  EXPECT_TRUE(answered);
  EXPECT_EQ(m->ensure_loaded("T")->size(), 1u);
  EXPECT_EQ(m->lookup("W", Value::string("a"), answered), std::optional<uint32_t>(4));
  EXPECT_EQ(m->lookup("W", Value::string("b"), answered), std::nullopt);

  auto truncated = file_of({ascending("T", {{1, 1}})});
  // Keeps the 32-byte header and 8 bytes of the single 48-byte directory entry, which is reported
  // as an error.
  truncated.resize(40);
  auto r = MappedIdIndices::from_bytes(ByteVec::from_vec(truncated), names, 100);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("id_indices.bin truncated at directory"), std::string::npos);
  auto short_file = file_of({});
  // One byte less than a header gives a successful but empty result instead of an error.
  short_file.resize(31);
  auto none = MappedIdIndices::from_bytes(ByteVec::from_vec(short_file), names, 100);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(MappedIdIndices, GeneralRegionThatDoesNotDecodeCannotAnswer) {
  const StringInterner names = names_of({"T"});
  Region bad = general("T", {{Value::string("a"), 1}});
  // Cut before file_of runs, so the recorded length matches the shortened data. The entry passes
  // the directory checks and the damage shows only on decoding.
  bad.bytes.resize(bad.bytes.size() - 2);  // the last node index is cut
  auto m = open(file_of({bad}), names);
  // Starts true so that the false below must come from lookup itself.
  bool answered = true;
  EXPECT_FALSE(m->lookup("T", Value::string("a"), answered));
  EXPECT_FALSE(answered);
  EXPECT_FALSE(m->ensure_loaded("T"));
}

TEST(IdIndicesOverMapped, LoadedRemovedAndMappedParts) {
  const StringInterner names = names_of({"T", "U"});
  IdIndices ids = IdIndices::over_mapped(
      open(file_of({ascending("T", {{1, 10}, {2, 20}}), general("U", {{Value::string("x"), 30}})}), names));
  EXPECT_TRUE(ids.contains_type("T"));
  // size counts types, not ids: T and U, whether decoded or still mapped.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_FALSE(ids.get_loaded("T"));
  bool answered = false;
  EXPECT_EQ(ids.lookup_mapped("T", Value::int64(2), answered), std::optional<uint32_t>(20));
  EXPECT_TRUE(answered);

  // get decodes the region once; it then shadows the mapped part.
  const IdIndex* t = ids.get("T");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_unique_id_form());
  EXPECT_EQ(ids.get_loaded("T"), t);
  EXPECT_FALSE(ids.lookup_mapped("T", Value::int64(2), answered));
  EXPECT_FALSE(answered);
  EXPECT_EQ(ids.size(), 2u);

  // remove hands out the decoded region, so a caller that adds ids and
  // stores it back keeps the stored ones.
  auto u = ids.remove("U");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->lookup(Value::string("x")), std::optional<uint32_t>(30));
  EXPECT_FALSE(ids.contains_type("U"));
  EXPECT_FALSE(ids.get("U"));
  EXPECT_EQ(ids.size(), 1u);
  u->insert(Value::string("y"), 31);
  ids.set_type("U", std::move(*u));
  EXPECT_TRUE(ids.contains_type("U"));
  EXPECT_EQ(ids.get("U")->size(), 2u);
  EXPECT_EQ(ids.size(), 2u);

  // A copy shares the mapped part; reindex forgets every type.
  IdIndices copy = ids;
  // Clearing must hide the mapped regions as well as the loaded ones, or T would reappear from the
  // file.
  ids.clear();
  EXPECT_FALSE(ids.contains_type("T"));
  EXPECT_FALSE(ids.contains_type("U"));
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_TRUE(copy.contains_type("T"));
  EXPECT_EQ(copy.size(), 2u);
}

}  // namespace
}  // namespace ombrix
