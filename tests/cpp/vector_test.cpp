// Similarity kernels and the top-k heap: the exact float32 summation order
// (against a scalar rendering of it, bit for bit), the tail of unequal
// lengths, zero and degenerate vectors, NaN in the heap, and the chunked
// merge giving the serial answer.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "graph/algorithms/vector.h"

namespace ombrix {
namespace {

// Four partial sums over 8-blocks (term j and j + 4 into sum j), the tail
// into sum 0, then (p0 + p1) + (p2 + p3); volatile keeps each step apart.
float reference_sum(const std::vector<float>& a, const std::vector<float>& b, float (*term)(float, float)) {
  volatile float p[4] = {0, 0, 0, 0};
  const size_t blocks = std::min(a.size() / 8, b.size() / 8);
  for (size_t m = 0; m < blocks; ++m)
    for (size_t j = 0; j < 4; ++j) {
      p[j] = p[j] + term(a[8 * m + j], b[8 * m + j]);
      p[j] = p[j] + term(a[8 * m + j + 4], b[8 * m + j + 4]);
    }
  const size_t tail = std::min(a.size() % 8, b.size() % 8);
  for (size_t i = 0; i < tail; ++i) p[0] = p[0] + term(a[a.size() / 8 * 8 + i], b[b.size() / 8 * 8 + i]);
  const float lo = p[0] + p[1], hi = p[2] + p[3];
  return lo + hi;
}

float mul(float x, float y) {
  volatile float r = x * y;
  return r;
}

TEST(VectorKernels, FollowTheFixedSummationOrderBitForBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-10, 10);
  for (size_t n : {0, 1, 7, 8, 13, 16, 384, 389}) {
    std::vector<float> a(n), b(n);
    for (auto& x : a) x = u(rng);
    for (auto& x : b) x = u(rng);
    const float dot = reference_sum(a, b, mul);
    EXPECT_EQ(vector_dot(a.data(), n, b.data(), n), dot) << n;
    const float na = reference_sum(a, a, mul), nb = reference_sum(b, b, mul);
    const float q = na * nb;
    EXPECT_EQ(vector_cosine(a.data(), n, b.data(), n), q > 0 ? dot / std::sqrt(q) : 0.0f) << n;
    const float d2 = reference_sum(a, b, [](float x, float y) { return mul(x - y, x - y); });
    EXPECT_EQ(vector_euclidean(a.data(), n, b.data(), n), -std::sqrt(d2)) << n;
  }
}

// The many-row scoring (four rows at a time, 512 bits wide where the CPU
// allows, the rest narrow) gives each row what the pair kernel gives it,
// bit for bit: dimensions below, at and around the 16-float pairs of
// blocks, and row counts around the groups of four.
TEST(VectorKernels, ScoringManyRowsEqualsThePairKernelBitForBit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1, 1);
  for (VectorMetric metric : {VectorMetric::Cosine, VectorMetric::DotProduct, VectorMetric::Euclidean,
                              VectorMetric::Poincare}) {
    for (size_t dim : {0, 1, 7, 8, 15, 16, 17, 24, 31, 32, 40, 384, 389}) {
      for (size_t count : {1, 3, 4, 5, 8, 9, 13}) {
        std::vector<float> query(dim), rows(dim * count), out(count);
        for (auto& x : query) x = u(rng) * 0.1f;
        for (auto& x : rows) x = u(rng) * 0.1f;
        vector_score_rows(metric, query.data(), rows.data(), dim, count, out.data());
        for (size_t i = 0; i < count; ++i) {
          const float want = vector_kernel(metric)(query.data(), dim, rows.data() + i * dim, dim);
          EXPECT_EQ(std::bit_cast<uint32_t>(out[i]), std::bit_cast<uint32_t>(want))
              << static_cast<int>(metric) << " dim " << dim << " count " << count << " row " << i;
        }
      }
    }
  }
}

TEST(VectorKernels, DegenerateInputs) {
  const std::vector<float> zero(13, 0.0f), one(13, 0.25f), big(13, 3.0f), big2(13, -3.0f);
  EXPECT_EQ(vector_cosine(zero.data(), 13, one.data(), 13), 0.0f);
  EXPECT_EQ(vector_cosine(nullptr, 0, nullptr, 0), 0.0f);
  EXPECT_EQ(vector_dot(nullptr, 0, nullptr, 0), 0.0f);
  EXPECT_EQ(vector_euclidean(one.data(), 13, one.data(), 13), 0.0f);
  EXPECT_TRUE(std::signbit(vector_euclidean(one.data(), 13, one.data(), 13)));
  EXPECT_EQ(vector_poincare(one.data(), 13, one.data(), 13), 0.0f);
  EXPECT_EQ(vector_poincare(nullptr, 0, nullptr, 0), 0.0f);
  // Outside the unit ball: clamped, a large negative score, never NaN.
  const float far = vector_poincare(big.data(), 13, big2.data(), 13);
  EXPECT_FALSE(std::isnan(far));
  EXPECT_LT(far, -10.0f);
  EXPECT_EQ(vector_poincare(big.data(), 13, big.data(), 13), 0.0f);
  // Unequal lengths: whole blocks of the shorter, each tail from its own end.
  const std::vector<float> a = {1, 1, 1, 1, 1, 1, 1, 1, 2, 3}, b = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5};
  // One block (8), tail min(2, 1) = 1: a[8] * b[16].
  EXPECT_EQ(vector_dot(a.data(), a.size(), b.data(), b.size()), 8.0f + 2 * 5);
}

TEST(TopKHeap, RefusesEqualScoresAndNaNWhenFull) {
  TopKHeap h;
  for (uint32_t i = 0; i < 10; ++i) h.push(i, 3, 1.0f);
  h.push(20, 3, std::numeric_limits<float>::quiet_NaN());
  h.push(21, 3, 2.0f);
  auto out = std::move(h).into_sorted();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].node, 21u);
  // Ties met later were refused; the better score replaced the root (node 0).
  EXPECT_EQ(std::min(out[1].node, out[2].node), 1u);
  EXPECT_EQ(std::max(out[1].node, out[2].node), 2u);
  TopKHeap none;
  none.push(1, 0, 5.0f);
  EXPECT_TRUE(std::move(none).into_sorted().empty());
}

TEST(TopKHeap, MatchesASortOverManyPushes) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> u(0, 50);  // many ties
  for (size_t k : {1, 2, 5, 17, 64}) {
    TopKHeap h;
    std::vector<ScoredNode> all;
    for (uint32_t i = 0; i < 500; ++i) {
      const float s = static_cast<float>(u(rng));
      h.push(i, k, s);
      all.push_back({i, s});
    }
    auto got = std::move(h).into_sorted();
    std::stable_sort(all.begin(), all.end(), [](auto& x, auto& y) { return x.score > y.score; });
    ASSERT_EQ(got.size(), k);
    for (size_t i = 0; i < k; ++i) EXPECT_EQ(got[i].score, all[i].score) << k << " " << i;
  }
}

TEST(VectorTopK, ChunkSizes) {
  EXPECT_EQ(vector_chunk_size(25000, 4), 6250u);
  EXPECT_EQ(vector_chunk_size(25000, 8), 3125u);
  EXPECT_EQ(vector_chunk_size(25000, 32), 1024u);
}

TEST(VectorTopK, SkipsCandidatesWithoutRows) {
  EmbeddingStore store(2);
  ASSERT_TRUE(store.set(4, std::vector<float>{1, 0}));
  ASSERT_TRUE(store.set(9, std::vector<float>{0, 1}));
  const std::vector<uint32_t> cands = {1, 9, 4, 9};
  const std::vector<float> q = {1, 0};
  auto out = vector_top_k(cands, store, q, 10, vector_dot);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].node, 4u);
  EXPECT_EQ(out[1].node, 9u);
  EXPECT_EQ(out[2].node, 9u);  // a repeated candidate is scored again
  EXPECT_TRUE(vector_top_k(cands, EmbeddingStore(2), q, 10, vector_dot).empty());
}

}  // namespace
}  // namespace ombrix
