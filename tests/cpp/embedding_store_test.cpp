// Embedding stores: row order and overwrite, the refusal of vectors of the
// wrong length, rebuilding from saved parts, and lookup by exact key.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "graph/embedding_store.h"

namespace ombrix {
namespace {

// Returns a copy of the row as a plain vector so that it can be compared with ==. A node without a
// row comes out as an empty vector, so tests that ask whether a row exists call get directly.
std::vector<float> get_vec(const EmbeddingStore& s, uint64_t node) {
  auto v = s.get(node);
  return v ? std::vector<float>(v->begin(), v->end()) : std::vector<float>{};
}

TEST(EmbeddingStore, RowsFollowFirstVectorAndOverwriteInPlace) {
  EmbeddingStore s(3, "cosine");
  EXPECT_FALSE(s.get(0).has_value());
  ASSERT_TRUE(s.set(7, std::vector<float>{1, 2, 3}));
  ASSERT_TRUE(s.set(3, std::vector<float>{4, 5, 6}));
  // Node 7 already owns row 0, so this write must replace its three floats there and add no row.
  // The order stays 7, 3 although 7 was written last.
  ASSERT_TRUE(s.set(7, std::vector<float>{7, 8, 9}));
  EXPECT_EQ(s.row_nodes(), (std::vector<uint64_t>{7, 3}));
  EXPECT_EQ(s.row_count(), 2u);
  // The floats lie row after row in one flat buffer: row 0 (node 7) takes positions 0 to 2 and row
  // 1 (node 3) positions 3 to 5.
  EXPECT_EQ(std::vector<float>(s.data().begin(), s.data().end()), (std::vector<float>{7, 8, 9, 4, 5, 6}));
  EXPECT_EQ(get_vec(s, 7), (std::vector<float>{7, 8, 9}));
  EXPECT_EQ(get_vec(s, 3), (std::vector<float>{4, 5, 6}));
  EXPECT_FALSE(s.get(4).has_value());
  EXPECT_EQ(s.metric(), "cosine");
}

TEST(EmbeddingStore, WrongLengthIsRefusedAndChangesNothing) {
  EmbeddingStore s(4);
  ASSERT_TRUE(s.set(1, std::vector<float>{1, 1, 1, 1}));
  struct Case {
    uint64_t node;
    std::vector<float> vec;
    const char* message;
  };
  const std::vector<Case> cases = {
      {1, {9, 9, 9, 9, 9}, "Inconsistent embedding dimensions: expected 4, got 5"},  // existing row, longer
      {1, {9}, "Inconsistent embedding dimensions: expected 4, got 1"},              // existing row, shorter
      {2, {}, "Inconsistent embedding dimensions: expected 4, got 0"},               // new row, empty
      {2, std::vector<float>(1000, 9.0f), "Inconsistent embedding dimensions: expected 4, got 1000"},
  };
  // The state is checked again after each refusal, so a partial write shows up in the case that
  // caused it. Node 1 must keep its four ones, and node 2 must not be left with a row or a map
  // entry.
  for (const Case& c : cases) {
    Status st = s.set(c.node, c.vec);
    ASSERT_FALSE(st.has_value());
    const auto* invalid = st.error().get_if<graph_error::InvalidArgumentMsg>();
    ASSERT_NE(invalid, nullptr);
    EXPECT_EQ(invalid->message, c.message);
    EXPECT_EQ(std::vector<float>(s.data().begin(), s.data().end()), (std::vector<float>{1, 1, 1, 1}));
    EXPECT_EQ(s.row_nodes(), (std::vector<uint64_t>{1}));
    EXPECT_EQ(s.node_rows().size(), 1u);
  }
}

TEST(EmbeddingStore, InvariantsHoldUnderRandomWrites) {
  // The fixed seed repeats the same writes on each run. With 2000 writes over 300 possible nodes
  // most of them are overwrites, which is where row order and contents could drift apart.
  std::mt19937_64 rng(5);
  const uint64_t dim = 5;
  EmbeddingStore s(dim);
  absl::flat_hash_map<uint64_t, std::vector<float>> model;
  std::vector<uint64_t> first_order;
  for (int i = 0; i < 2000; ++i) {
    uint64_t node = rng() % 300;
    std::vector<float> v(dim);
    // Whole numbers below 1000 are exact in a float, so the comparisons below can use plain
    // equality.
    for (float& f : v) f = static_cast<float>(rng() % 1000);
    ASSERT_TRUE(s.set(node, v));
    // This test has to come before model[node], which would insert the node and make it look
    // already seen.
    if (!model.contains(node)) first_order.push_back(node);
    model[node] = v;
  }
  EXPECT_EQ(s.row_nodes(), first_order);
  EXPECT_EQ(s.data().size(), s.row_count() * dim);
  // row_nodes maps a row to its node and node_rows maps back. The two must be inverse to each
  // other, and the size check that follows rules out extra map entries.
  for (size_t r = 0; r < s.row_nodes().size(); ++r) EXPECT_EQ(s.node_rows().at(s.row_nodes()[r]), r);
  EXPECT_EQ(s.node_rows().size(), s.row_count());
  for (const auto& [node, v] : model) EXPECT_EQ(get_vec(s, node), v);

  // Rebuilt from its parts, the store reads the same.
  auto rebuilt = EmbeddingStore::from_parts(dim, std::nullopt, s.data(), s.row_nodes());
  ASSERT_TRUE(rebuilt.has_value());
  for (const auto& [node, v] : model) EXPECT_EQ(get_vec(*rebuilt, node), v);
  EXPECT_EQ(rebuilt->node_rows(), s.node_rows());
}

// A store whose floats outgrow the large-block size moves between the two
// kinds of blocks as it grows (the vector hands each block back with the
// size it was taken with); its rows stay readable, in a block aligned for
// huge pages, and a copy through its parts reads the same.
TEST(EmbeddingStore, LargeStoresKeepTheirRowsAcrossBlockKinds) {
  const uint64_t dim = 384;
  EmbeddingStore s(dim);
  std::vector<float> v(dim);
  const uint64_t rows = 4000;  // 6 MB of floats
  for (uint64_t n = 0; n < rows; ++n) {
    // Each float gets its own value, so a shifted or swapped row is noticed. The largest is 3999 *
    // 384 + 383 = 1535999, below 2^24, so the conversion to float is exact.
    for (size_t i = 0; i < dim; ++i) v[i] = static_cast<float>(n * dim + i);
    ASSERT_TRUE(s.set(n, v));
  }
  // The divisor is 2 << 20 = 2097152 bytes, so the buffer must start on a 2 MiB boundary.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s.data().data()) % (uintptr_t{2} << 20), 0u);
  auto copy = EmbeddingStore::from_parts(dim, std::nullopt, s.data(), s.row_nodes());
  ASSERT_TRUE(copy.has_value());
  for (uint64_t n : {uint64_t{0}, uint64_t{1234}, rows - 1}) {
    auto row = copy->get(n);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ((*row)[0], static_cast<float>(n * dim));
    EXPECT_EQ((*row)[dim - 1], static_cast<float>(n * dim + dim - 1));
  }
}

TEST(EmbeddingStore, FromPartsRefusesInconsistentParts) {
  EXPECT_FALSE(EmbeddingStore::from_parts(2, std::nullopt, {1, 2, 3}, {0, 1}).has_value());     // too few floats
  EXPECT_FALSE(EmbeddingStore::from_parts(2, std::nullopt, {1, 2, 3, 4}, {5, 5}).has_value());  // node twice
  EXPECT_FALSE(EmbeddingStore::from_parts(UINT64_MAX, std::nullopt, {}, {0, 1}).has_value());  // size overflow
  // Zero rows need zero floats whatever the dimension, so empty parts agree with each other and
  // give a usable store.
  auto empty = EmbeddingStore::from_parts(8, "dot", {}, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->get(0).has_value());
}

TEST(EmbeddingStore, FindNeedsBothNamesExactly) {
  EmbeddingStores stores;
  stores.emplace(EmbeddingKey{"Doc", "body"}, EmbeddingStore(2));
  stores.emplace(EmbeddingKey{"Doc", "title"}, EmbeddingStore(3));
  ASSERT_NE(find_embedding_store(stores, "Doc", "body"), nullptr);
  EXPECT_EQ(find_embedding_store(stores, "Doc", "body")->dimension(), 2u);
  EXPECT_EQ(find_embedding_store(stores, "Doc", "title")->dimension(), 3u);
  EXPECT_EQ(find_embedding_store(stores, "Doc", "summary"), nullptr);
  EXPECT_EQ(find_embedding_store(stores, "doc", "body"), nullptr);
  EXPECT_EQ(find_embedding_store(stores, "Doc", "body "), nullptr);
  // This lookup would succeed if the two names were simply joined, since "Docbody" plus an empty
  // name spells the same as "Doc" plus "body".
  EXPECT_EQ(find_embedding_store(stores, "Docbody", ""), nullptr);
  EmbeddingStore* m = find_embedding_store(stores, "Doc", "body");
  // The non-const lookup points at the store inside the map, not at a copy. The write through m
  // must therefore be visible to the const lookup on the next line.
  ASSERT_TRUE(m->set(1, std::vector<float>{1, 2}));
  EXPECT_TRUE(find_embedding_store(std::as_const(stores), "Doc", "body")->get(1).has_value());
}

}  // namespace
}  // namespace ombrix
