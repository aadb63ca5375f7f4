// The kernels are written with SSE intrinsics so that the accumulation
// order is fixed by the code rather than by the optimiser: one 4-lane
// accumulator per quantity, lane j taking term j and then term j + 4 of
// every 8-element block. This file is compiled without floating-point
// contraction (see CMakeLists.txt), so no multiply-add is ever fused.
#include "graph/algorithms/vector.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "graph/dir_graph.h"

namespace ombrix {

namespace {

struct Sums {
  float dot = 0.0f, na = 0.0f, nb = 0.0f, d2 = 0.0f;
};

// (p0 + p1) + (p2 + p3), after the tail terms went into p0 one by one.
template <class Tail>
float finish(__m128 acc, Tail&& tail) {
  alignas(16) float p[4];
  _mm_store_ps(p, acc);
  tail(p[0]);
  return (p[0] + p[1]) + (p[2] + p[3]);
}

template <bool kDot, bool kNa, bool kNb, bool kD2>
Sums accumulate(const float* a, size_t la, const float* b, size_t lb) {
  const size_t blocks = std::min(la / 8, lb / 8);
  __m128 dot = _mm_setzero_ps(), na = _mm_setzero_ps(), nb = _mm_setzero_ps(), d2 = _mm_setzero_ps();
  for (size_t m = 0; m < blocks; ++m) {
    for (size_t h = 0; h < 8; h += 4) {
      const __m128 va = _mm_loadu_ps(a + 8 * m + h);
      const __m128 vb = _mm_loadu_ps(b + 8 * m + h);
      if constexpr (kDot) dot = _mm_add_ps(dot, _mm_mul_ps(va, vb));
      if constexpr (kNa) na = _mm_add_ps(na, _mm_mul_ps(va, va));
      if constexpr (kNb) nb = _mm_add_ps(nb, _mm_mul_ps(vb, vb));
      if constexpr (kD2) {
        const __m128 d = _mm_sub_ps(va, vb);
        d2 = _mm_add_ps(d2, _mm_mul_ps(d, d));
      }
    }
  }
  // Each vector's tail starts after its own last full block.
  const size_t tail = std::min(la % 8, lb % 8);
  const float* ta = a + (la / 8) * 8;
  const float* tb = b + (lb / 8) * 8;
  Sums s;
  if constexpr (kDot)
    s.dot = finish(dot, [&](float& p0) {
      for (size_t i = 0; i < tail; ++i) p0 += ta[i] * tb[i];
    });
  if constexpr (kNa)
    s.na = finish(na, [&](float& p0) {
      for (size_t i = 0; i < tail; ++i) p0 += ta[i] * ta[i];
    });
  if constexpr (kNb)
    s.nb = finish(nb, [&](float& p0) {
      for (size_t i = 0; i < tail; ++i) p0 += tb[i] * tb[i];
    });
  if constexpr (kD2)
    s.d2 = finish(d2, [&](float& p0) {
      for (size_t i = 0; i < tail; ++i) {
        const float d = ta[i] - tb[i];
        p0 += d * d;
      }
    });
  return s;
}

// max(x, lo) that answers `lo` when x is NaN.
float clamp_below(float x, float lo) { return x > lo ? x : lo; }

// Ranks before: higher score first, every NaN after every number.
bool ranks_before(const ScoredNode& a, const ScoredNode& b) {
  if (std::isnan(a.score)) return false;
  if (std::isnan(b.score)) return true;
  return a.score > b.score;
}

}  // namespace

std::optional<VectorMetric> vector_metric_from_name(std::string_view name) {
  if (name == "cosine") return VectorMetric::Cosine;
  if (name == "dot_product") return VectorMetric::DotProduct;
  if (name == "euclidean") return VectorMetric::Euclidean;
  if (name == "poincare") return VectorMetric::Poincare;
  return std::nullopt;
}

std::string unknown_metric_message(std::string_view name) {
  return "Unknown metric '" + std::string(name) + "'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'.";
}

float vector_dot(const float* a, size_t la, const float* b, size_t lb) {
  return accumulate<true, false, false, false>(a, la, b, lb).dot;
}

float vector_cosine(const float* a, size_t la, const float* b, size_t lb) {
  const Sums s = accumulate<true, true, true, false>(a, la, b, lb);
  const float q = s.na * s.nb;
  if (q > 0.0f) return s.dot / std::sqrt(q);
  return 0.0f;
}

float vector_euclidean(const float* a, size_t la, const float* b, size_t lb) {
  return -std::sqrt(accumulate<false, false, false, true>(a, la, b, lb).d2);
}

float vector_poincare(const float* a, size_t la, const float* b, size_t lb) {
  const Sums s = accumulate<false, true, true, true>(a, la, b, lb);
  constexpr float kFloor = 1e-7f;
  const float ua = clamp_below(1.0f - s.na, kFloor);
  const float ub = clamp_below(1.0f - s.nb, kFloor);
  float x = 1.0f + (2.0f * s.d2) / (ua * ub);
  x = clamp_below(x, 1.0f);
  return -std::log(x + std::sqrt(x * x - 1.0f));
}

VectorKernel vector_kernel(VectorMetric metric) {
  switch (metric) {
    case VectorMetric::Cosine: return vector_cosine;
    case VectorMetric::DotProduct: return vector_dot;
    case VectorMetric::Euclidean: return vector_euclidean;
    case VectorMetric::Poincare: return vector_poincare;
  }
  return vector_cosine;
}

// ---- TopKHeap ----

TopKHeap::TopKHeap(size_t reserve) { heap_.reserve(reserve); }

void TopKHeap::sift_up(size_t pos) {
  while (pos > 0) {
    const size_t parent = (pos - 1) / 2;
    if (!(heap_[parent].score > heap_[pos].score)) break;
    std::swap(heap_[parent], heap_[pos]);
    pos = parent;
  }
}

void TopKHeap::push(uint32_t node, size_t k, float score) {
  if (heap_.size() < k) {
    heap_.push_back(Entry{score, node});
    sift_up(heap_.size() - 1);
    return;
  }
  if (heap_.empty()) return;
  if (!(score > heap_[0].score)) return;
  if (heap_.size() == 1) {
    heap_[0] = Entry{score, node};
    return;
  }
  // Remove the root: the last entry fills it by sinking the hole to the
  // bottom along the lower children and then rising from there.
  const Entry moved = heap_.back();
  heap_.pop_back();
  const size_t n = heap_.size();
  size_t hole = 0;
  size_t c = 1;
  while (c + 1 < n) {
    if (heap_[c + 1].score <= heap_[c].score) ++c;
    heap_[hole] = heap_[c];
    hole = c;
    c = 2 * hole + 1;
  }
  if (c == n - 1) {
    heap_[hole] = heap_[c];
    hole = c;
  }
  heap_[hole] = moved;
  sift_up(hole);
  heap_.push_back(Entry{score, node});
  sift_up(heap_.size() - 1);
}

std::vector<ScoredNode> TopKHeap::into_sorted() && {
  std::vector<ScoredNode> out;
  out.reserve(heap_.size());
  for (const Entry& e : heap_) out.push_back(ScoredNode{e.node, e.score});
  heap_.clear();
  heap_.shrink_to_fit();
  std::stable_sort(out.begin(), out.end(), ranks_before);
  return out;
}

// ---- scoring ----

std::vector<ScoredNode> vector_top_k(std::span<const uint32_t> candidates, const EmbeddingStore& store,
                                     std::span<const float> query, size_t k, VectorKernel kernel) {
  TopKHeap heap(std::min(k, candidates.size()));
  if (store.row_count() > 0) {
    const auto& rows = store.node_rows();
    const std::vector<float>& data = store.data();
    const size_t dim = store.dimension();
    for (uint32_t node : candidates) {
      auto it = rows.find(node);
      if (it == rows.end()) continue;
      const uint64_t start = it->second * dim;
      if (start + dim > data.size()) {
        std::fprintf(stderr, "BUG: embedding row %llu of node %u lies outside the store's data\n",
                     static_cast<unsigned long long>(it->second), node);
        continue;
      }
      heap.push(node, k, kernel(query.data(), query.size(), data.data() + start, dim));
    }
  }
  return std::move(heap).into_sorted();
}

size_t vector_chunk_size(size_t n, size_t threads) {
  return std::max<size_t>(n / std::max<size_t>(threads, 1), 1024);
}

namespace {

std::string dimension_message(size_t query, uint64_t dim, std::string_view type, std::string_view key) {
  return "Query vector dimension " + std::to_string(query) + " does not match embedding dimension " +
         std::to_string(dim) + " for '" + std::string(type) + "." + std::string(key) + "'";
}

std::vector<ScoredNode> score_parallel(std::span<const uint32_t> candidates, const EmbeddingStore& store,
                                       std::span<const float> query, size_t k, VectorKernel kernel) {
  const size_t n = candidates.size();
  const size_t chunk = vector_chunk_size(n, static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
  const size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<ScoredNode>> parts(chunks);
  tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
    const size_t begin = c * chunk;
    parts[c] = vector_top_k(candidates.subspan(begin, std::min(chunk, n - begin)), store, query, k, kernel);
  });
  // Chunk order, then each chunk's own order: the same heap rules as one
  // serial pass would apply to the survivors.
  TopKHeap merged(std::min(k, n));
  for (const auto& part : parts)
    for (const ScoredNode& e : part) merged.push(e.node, k, e.score);
  return std::move(merged).into_sorted();
}

}  // namespace

Expected<std::vector<ScoredNode>, std::string> rank_by_vector(const DirGraph& graph,
                                                              std::span<const uint32_t> candidates,
                                                              std::string_view store_key,
                                                              std::span<const float> query, size_t top_k,
                                                              VectorMetric metric, size_t parallel_threshold) {
  if (top_k == 0 || candidates.empty()) return std::vector<ScoredNode>{};
  const VectorKernel kernel = vector_kernel(metric);
  if (const NodeData* first = graph.node_weight(candidates.front())) {
    const std::string& type = graph.interner.resolve(first->node_type);
    if (const EmbeddingStore* store = find_embedding_store(graph.embeddings, type, store_key)) {
      if (store->dimension() != query.size())
        return unexpected(dimension_message(query.size(), store->dimension(), type, store_key));
      if (candidates.size() <= parallel_threshold) return vector_top_k(candidates, *store, query, top_k, kernel);
      return score_parallel(candidates, *store, query, top_k, kernel);
    }
  }
  // No store for the first node's type: every node against its own type's.
  TopKHeap heap(std::min(top_k, candidates.size()));
  for (uint32_t node : candidates) {
    const NodeData* rec = graph.node_weight(node);
    if (!rec) continue;
    const std::string& type = graph.interner.resolve(rec->node_type);
    const EmbeddingStore* store = find_embedding_store(graph.embeddings, type, store_key);
    if (!store) continue;
    if (store->dimension() != query.size())
      return unexpected(dimension_message(query.size(), store->dimension(), type, store_key));
    auto row = store->get(node);
    if (!row) continue;
    heap.push(node, top_k, vector_kernel(metric)(query.data(), query.size(), row->data(), row->size()));
  }
  return std::move(heap).into_sorted();
}

}  // namespace ombrix
