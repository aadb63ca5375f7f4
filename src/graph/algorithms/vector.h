// Vector similarity: the four float32 kernels, the bounded top-k heap and
// the ranking of a selection's nodes against one embedding store.
//
// Every kernel scores so that a larger value is a closer match (the two
// distances are negated). Kernels are plain functions of their inputs: they
// allocate nothing, keep no state and may run on any thread at once. All
// arithmetic is in 32-bit floats, in one fixed order (four partial sums over
// 8-element blocks, the tail into the first sum), so a score is the same on
// every run and every thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "graph/embedding_store.h"

namespace ombrix {

class DirGraph;

enum class VectorMetric : uint8_t { Cosine = 0, DotProduct = 1, Euclidean = 2, Poincare = 3 };

// "cosine", "dot_product", "euclidean", "poincare" (exact, case included).
std::optional<VectorMetric> vector_metric_from_name(std::string_view name);
// "Unknown metric '{}'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'."
std::string unknown_metric_message(std::string_view name);

float vector_cosine(const float* a, size_t la, const float* b, size_t lb);
float vector_dot(const float* a, size_t la, const float* b, size_t lb);
float vector_euclidean(const float* a, size_t la, const float* b, size_t lb);
float vector_poincare(const float* a, size_t la, const float* b, size_t lb);

using VectorKernel = float (*)(const float*, size_t, const float*, size_t);
VectorKernel vector_kernel(VectorMetric metric);

// Scores `count` consecutive rows of `dim` floats (row i at rows + i * dim)
// against `query` (`dim` floats) into out[i]: to the bit what
// vector_kernel(metric) gives for each row, but several rows at a time and
// with the query's own sums taken once.
void vector_score_rows(VectorMetric metric, const float* query, const float* rows, size_t dim, size_t count,
                       float* out);

struct ScoredNode {
  uint32_t node = 0;
  float score = 0.0f;
};

// The k best scores seen, as a binary min-heap on the score (the root is
// the lowest kept). A score equal to the lowest kept one does not enter a
// full heap, so among equal scores the first pushed stay; NaN never enters
// a full heap. Reserves at most `reserve` entries up front.
class TopKHeap {
 public:
  explicit TopKHeap(size_t reserve = 0);
  void push(uint32_t node, size_t k, float score);
  size_t size() const { return heap_.size(); }
  // The kept entries by descending score; a stable sort of the heap's array
  // order, so equal scores keep the order the heap left them in.
  std::vector<ScoredNode> into_sorted() &&;

 private:
  struct Entry {
    float score;
    uint32_t node;
  };
  void sift_up(size_t pos);
  std::vector<Entry> heap_;
};

// Scores every candidate that has a row in `store` against `query` and
// keeps the k best, by descending score. Candidates without a row are
// skipped; the inputs are only read.
// With the metric rather than a kernel, and a query of the store's
// dimension, the store's rows are read as one matrix: runs of consecutive
// rows are scored together (vector_score_rows, to the bit the pair
// kernel's scores) and pushed in candidate order, so the result is the
// same.
std::vector<ScoredNode> vector_top_k(std::span<const uint32_t> candidates, const EmbeddingStore& store,
                                     std::span<const float> query, size_t k, VectorKernel kernel);
std::vector<ScoredNode> vector_top_k(std::span<const uint32_t> candidates, const EmbeddingStore& store,
                                     std::span<const float> query, size_t k, VectorMetric metric);

// Ranks `candidates` (a selection's current level, repeats kept) against the
// store `store_key` of the first candidate's node type: nodes of other types
// have no row there and are skipped. When that type has no such store (or
// the first node is gone), each node is scored against its own type's store.
// More than `parallel_threshold` candidates are scored in chunks on the
// worker pool; the merge gives exactly the serial result. Fails with the
// ValueError text "Query vector dimension {} does not match embedding
// dimension {} for '{}.{}'". Reads the graph only; safe without the
// interpreter lock.
Expected<std::vector<ScoredNode>, std::string> rank_by_vector(const DirGraph& graph,
                                                              std::span<const uint32_t> candidates,
                                                              std::string_view store_key,
                                                              std::span<const float> query, size_t top_k,
                                                              VectorMetric metric,
                                                              size_t parallel_threshold = 10000);

// The chunk length of the parallel scoring for `n` candidates on `threads`
// pool threads: max(n / threads, 1024).
size_t vector_chunk_size(size_t n, size_t threads);

}  // namespace ombrix
