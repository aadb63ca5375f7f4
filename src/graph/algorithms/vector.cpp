// The kernels are written with SSE intrinsics so that the accumulation
// order is fixed by the code rather than by the optimiser: one 4-lane
// accumulator per quantity, lane j taking term j and then term j + 4 of
// every 8-element block. This file is compiled without floating-point
// contraction (see CMakeLists.txt), so no multiply-add is ever fused.
#include "graph/algorithms/vector.h"

#include <emmintrin.h>
#include <immintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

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

float finish_cosine(const Sums& s) {
  const float q = s.na * s.nb;
  if (q > 0.0f) return s.dot / std::sqrt(q);
  return 0.0f;
}

float finish_euclidean(const Sums& s) { return -std::sqrt(s.d2); }

float finish_poincare(const Sums& s) {
  constexpr float kFloor = 1e-7f;
  const float ua = clamp_below(1.0f - s.na, kFloor);
  const float ub = clamp_below(1.0f - s.nb, kFloor);
  float x = 1.0f + (2.0f * s.d2) / (ua * ub);
  x = clamp_below(x, 1.0f);
  return -std::log(x + std::sqrt(x * x - 1.0f));
}

// The 4-lane accumulators of R rows of `d` floats (row r at b + r * d)
// scored against one vector `a` of the same length.
template <size_t R>
struct RowSums {
  __m128 dot[R], nb[R], d2[R];
  RowSums() {
    for (size_t r = 0; r < R; ++r) dot[r] = nb[r] = d2[r] = _mm_setzero_ps();
  }
};

// Blocks [from, to) of the R rows into their accumulators, exactly as
// `accumulate` adds them. The rows are interleaved so that their add chains
// overlap instead of waiting on each other; each row's own operations, and
// their order, stay those of `accumulate`, so its sums are the same to the
// bit.
template <size_t R, bool kDot, bool kNb, bool kD2>
void add_blocks(const float* a, const float* b, size_t d, size_t from, size_t to, RowSums<R>& acc) {
  for (size_t m = from; m < to; ++m) {
    // The next rows' cache lines are asked for ahead of their turn: the
    // pass reads every row once, so it waits on memory unless it asks early.
#pragma GCC unroll 8
    for (size_t r = 0; r < R; ++r) _mm_prefetch(reinterpret_cast<const char*>(b + (R + r) * d + 8 * m), _MM_HINT_T0);
#pragma GCC unroll 2
    for (size_t h = 0; h < 8; h += 4) {
      const __m128 va = _mm_loadu_ps(a + 8 * m + h);
      // Unrolled, so that the accumulators stay in registers.
#pragma GCC unroll 8
      for (size_t r = 0; r < R; ++r) {
        const __m128 vb = _mm_loadu_ps(b + r * d + 8 * m + h);
        if constexpr (kDot) acc.dot[r] = _mm_add_ps(acc.dot[r], _mm_mul_ps(va, vb));
        if constexpr (kNb) acc.nb[r] = _mm_add_ps(acc.nb[r], _mm_mul_ps(vb, vb));
        if constexpr (kD2) {
          const __m128 diff = _mm_sub_ps(va, vb);
          acc.d2[r] = _mm_add_ps(acc.d2[r], _mm_mul_ps(diff, diff));
        }
      }
    }
  }
}

// The tails and the final sums of `accumulate`, after every full block.
template <size_t R, bool kDot, bool kNb, bool kD2>
void finish_rows(const float* a, const float* b, size_t d, const RowSums<R>& acc, Sums* out) {
  const size_t blocks = d / 8, tail = d % 8;
  const float* ta = a + blocks * 8;
  for (size_t r = 0; r < R; ++r) {
    const float* tb = b + r * d + blocks * 8;
    if constexpr (kDot)
      out[r].dot = finish(acc.dot[r], [&](float& p0) {
        for (size_t i = 0; i < tail; ++i) p0 += ta[i] * tb[i];
      });
    if constexpr (kNb)
      out[r].nb = finish(acc.nb[r], [&](float& p0) {
        for (size_t i = 0; i < tail; ++i) p0 += tb[i] * tb[i];
      });
    if constexpr (kD2)
      out[r].d2 = finish(acc.d2[r], [&](float& p0) {
        for (size_t i = 0; i < tail; ++i) {
          const float diff = ta[i] - tb[i];
          p0 += diff * diff;
        }
      });
  }
}

template <size_t R, bool kDot, bool kNb, bool kD2>
void accumulate_rows(const float* a, const float* b, size_t d, Sums* out) {
  RowSums<R> acc;
  add_blocks<R, kDot, kNb, kD2>(a, b, d, 0, d / 8, acc);
  finish_rows<R, kDot, kNb, kD2>(a, b, d, acc, out);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define OMBRIX_WIDE_ROWS 1

// Four rows at once in 512-bit registers, with the same result to the bit:
// lane 4r + j of an accumulator is partial sum j of row r. Each row's 16
// floats of two blocks are transposed by 128-bit quarters, so that one
// quarter of the four rows (terms j of one half block) is added at a time,
// quarter after quarter, as `accumulate` adds them. `wide` holds every
// 4-float quarter of `a` repeated four times. Blocks are taken in pairs;
// the last odd block, the tails and the final sums follow on the narrow
// path.
// (GCC's header builds the shuffles and extracts from an undefined
// register, which its own flow analysis then reports as uninitialised.)
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
template <bool kDot, bool kNb, bool kD2>
__attribute__((target("avx512f"))) void accumulate_four_wide(const float* a, const float* wide, const float* b,
                                                               size_t d, Sums* out) {
  const size_t pairs = d / 16;
  __m512 dot = _mm512_setzero_ps(), nb = _mm512_setzero_ps(), d2 = _mm512_setzero_ps();
  const float* r0 = b;
  const float* r1 = b + d;
  const float* r2 = b + 2 * d;
  const float* r3 = b + 3 * d;
  for (size_t p = 0; p < pairs; ++p) {
    const size_t at = 16 * p;
    _mm_prefetch(reinterpret_cast<const char*>(r0 + 4 * d + at), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r1 + 4 * d + at), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r2 + 4 * d + at), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(r3 + 4 * d + at), _MM_HINT_T0);
    const __m512 x0 = _mm512_loadu_ps(r0 + at), x1 = _mm512_loadu_ps(r1 + at);
    const __m512 x2 = _mm512_loadu_ps(r2 + at), x3 = _mm512_loadu_ps(r3 + at);
    const __m512 lo01 = _mm512_shuffle_f32x4(x0, x1, 0x44), hi01 = _mm512_shuffle_f32x4(x0, x1, 0xEE);
    const __m512 lo23 = _mm512_shuffle_f32x4(x2, x3, 0x44), hi23 = _mm512_shuffle_f32x4(x2, x3, 0xEE);
    const __m512 quarter[4] = {_mm512_shuffle_f32x4(lo01, lo23, 0x88), _mm512_shuffle_f32x4(lo01, lo23, 0xDD),
                               _mm512_shuffle_f32x4(hi01, hi23, 0x88), _mm512_shuffle_f32x4(hi01, hi23, 0xDD)};
    for (size_t c = 0; c < 4; ++c) {
      const __m512 vb = quarter[c];
      const __m512 va = _mm512_loadu_ps(wide + 16 * (4 * p + c));
      if constexpr (kDot) dot = _mm512_add_ps(dot, _mm512_mul_ps(va, vb));
      if constexpr (kNb) nb = _mm512_add_ps(nb, _mm512_mul_ps(vb, vb));
      if constexpr (kD2) {
        const __m512 diff = _mm512_sub_ps(va, vb);
        d2 = _mm512_add_ps(d2, _mm512_mul_ps(diff, diff));
      }
    }
  }
  RowSums<4> acc;
  acc.dot[0] = _mm512_extractf32x4_ps(dot, 0), acc.dot[1] = _mm512_extractf32x4_ps(dot, 1);
  acc.dot[2] = _mm512_extractf32x4_ps(dot, 2), acc.dot[3] = _mm512_extractf32x4_ps(dot, 3);
  acc.nb[0] = _mm512_extractf32x4_ps(nb, 0), acc.nb[1] = _mm512_extractf32x4_ps(nb, 1);
  acc.nb[2] = _mm512_extractf32x4_ps(nb, 2), acc.nb[3] = _mm512_extractf32x4_ps(nb, 3);
  acc.d2[0] = _mm512_extractf32x4_ps(d2, 0), acc.d2[1] = _mm512_extractf32x4_ps(d2, 1);
  acc.d2[2] = _mm512_extractf32x4_ps(d2, 2), acc.d2[3] = _mm512_extractf32x4_ps(d2, 3);
  add_blocks<4, kDot, kNb, kD2>(a, b, d, 2 * pairs, d / 8, acc);
  finish_rows<4, kDot, kNb, kD2>(a, b, d, acc, out);
}
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool wide_rows_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}
#endif

template <bool kDot, bool kNb, bool kD2, class Finish>
void score_rows(const float* query, const float* rows, size_t dim, size_t count, float query_norm2, float* out,
                Finish&& finish_row) {
  constexpr size_t kInterleave = 4;
  Sums sums[kInterleave];
  size_t i = 0;
#ifdef OMBRIX_WIDE_ROWS
  if (count >= kInterleave && dim >= 16 && wide_rows_available()) {
    std::vector<float> wide(4 * (dim / 4) * 4);
    for (size_t c = 0; c < dim / 4; ++c)
      for (size_t k = 0; k < 16; ++k) wide[16 * c + k] = query[4 * c + k % 4];
    for (; i + kInterleave <= count; i += kInterleave) {
      accumulate_four_wide<kDot, kNb, kD2>(query, wide.data(), rows + i * dim, dim, sums);
      for (size_t r = 0; r < kInterleave; ++r) {
        sums[r].na = query_norm2;
        out[i + r] = finish_row(sums[r]);
      }
    }
  }
#endif
  for (; i + kInterleave <= count; i += kInterleave) {
    accumulate_rows<kInterleave, kDot, kNb, kD2>(query, rows + i * dim, dim, sums);
    for (size_t r = 0; r < kInterleave; ++r) {
      sums[r].na = query_norm2;
      out[i + r] = finish_row(sums[r]);
    }
  }
  for (; i < count; ++i) {
    accumulate_rows<1, kDot, kNb, kD2>(query, rows + i * dim, dim, sums);
    sums[0].na = query_norm2;
    out[i] = finish_row(sums[0]);
  }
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
  return finish_cosine(accumulate<true, true, true, false>(a, la, b, lb));
}

float vector_euclidean(const float* a, size_t la, const float* b, size_t lb) {
  return finish_euclidean(accumulate<false, false, false, true>(a, la, b, lb));
}

float vector_poincare(const float* a, size_t la, const float* b, size_t lb) {
  return finish_poincare(accumulate<false, true, true, true>(a, la, b, lb));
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

void vector_score_rows(VectorMetric metric, const float* query, const float* rows, size_t dim, size_t count,
                       float* out) {
  const float na = accumulate<false, true, false, false>(query, dim, query, dim).na;
  switch (metric) {
    case VectorMetric::DotProduct:
      return score_rows<true, false, false>(query, rows, dim, count, na, out, [](const Sums& s) { return s.dot; });
    case VectorMetric::Cosine:
      return score_rows<true, true, false>(query, rows, dim, count, na, out, finish_cosine);
    case VectorMetric::Euclidean:
      return score_rows<false, false, true>(query, rows, dim, count, na, out, finish_euclidean);
    case VectorMetric::Poincare:
      return score_rows<false, true, true>(query, rows, dim, count, na, out, finish_poincare);
  }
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

namespace {

std::optional<VectorMetric> metric_of_kernel(VectorKernel kernel) {
  for (VectorMetric m : {VectorMetric::Cosine, VectorMetric::DotProduct, VectorMetric::Euclidean, VectorMetric::Poincare})
    if (vector_kernel(m) == kernel) return m;
  return std::nullopt;
}

// The row of `node`, or none. Candidates usually come in the order their
// rows were stored (a type's nodes against its store), so the row after
// the previous one is tried before the hash map.
struct RowFinder {
  const EmbeddingStore& store;
  uint64_t next = 0;
  std::optional<uint64_t> find(uint32_t node) {
    const auto& order = store.row_nodes();
    uint64_t row;
    if (next < order.size() && order[next] == node) {
      row = next;
    } else {
      auto it = store.node_rows().find(node);
      if (it == store.node_rows().end()) return std::nullopt;
      row = it->second;
    }
    if ((row + 1) * store.dimension() > store.data().size()) {
      std::fprintf(stderr, "BUG: embedding row %llu of node %u lies outside the store's data\n",
                   static_cast<unsigned long long>(row), node);
      return std::nullopt;
    }
    next = row + 1;
    return row;
  }
};

}  // namespace

std::vector<ScoredNode> vector_top_k(std::span<const uint32_t> candidates, const EmbeddingStore& store,
                                     std::span<const float> query, size_t k, VectorMetric metric) {
  if (query.size() != store.dimension())
    return vector_top_k(candidates, store, query, k, vector_kernel(metric));
  TopKHeap heap(std::min(k, candidates.size()));
  if (store.row_count() == 0 || k == 0) return std::move(heap).into_sorted();
  // Candidates are taken a batch at a time: their rows found, runs of
  // consecutive rows scored together, then pushed in candidate order, so
  // the heap sees exactly the sequence one candidate at a time would give.
  constexpr size_t kBatch = 512;
  uint32_t nodes[kBatch];
  uint64_t rows[kBatch];
  float scores[kBatch];
  size_t filled = 0;
  auto flush = [&] {
    for (size_t i = 0; i < filled;) {
      size_t j = i + 1;
      while (j < filled && rows[j] == rows[j - 1] + 1) ++j;
      vector_score_rows(metric, query.data(), store.data().data() + rows[i] * store.dimension(), store.dimension(),
                        j - i, scores + i);
      i = j;
    }
    for (size_t i = 0; i < filled; ++i) heap.push(nodes[i], k, scores[i]);
    filled = 0;
  };
  RowFinder finder{store};
  for (uint32_t node : candidates) {
    auto row = finder.find(node);
    if (!row) continue;
    nodes[filled] = node;
    rows[filled] = *row;
    if (++filled == kBatch) flush();
  }
  flush();
  return std::move(heap).into_sorted();
}

std::vector<ScoredNode> vector_top_k(std::span<const uint32_t> candidates, const EmbeddingStore& store,
                                     std::span<const float> query, size_t k, VectorKernel kernel) {
  if (auto metric = metric_of_kernel(kernel); metric && query.size() == store.dimension())
    return vector_top_k(candidates, store, query, k, *metric);
  TopKHeap heap(std::min(k, candidates.size()));
  if (store.row_count() > 0) {
    const EmbeddingFloats& data = store.data();
    const size_t dim = store.dimension();
    RowFinder finder{store};
    for (uint32_t node : candidates)
      if (auto row = finder.find(node))
        heap.push(node, k, kernel(query.data(), query.size(), data.data() + *row * dim, dim));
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
                                       std::span<const float> query, size_t k, VectorMetric metric) {
  const size_t n = candidates.size();
  const size_t chunk = vector_chunk_size(n, static_cast<size_t>(tbb::this_task_arena::max_concurrency()));
  const size_t chunks = (n + chunk - 1) / chunk;
  std::vector<std::vector<ScoredNode>> parts(chunks);
  tbb::parallel_for(size_t(0), chunks, [&](size_t c) {
    const size_t begin = c * chunk;
    parts[c] = vector_top_k(candidates.subspan(begin, std::min(chunk, n - begin)), store, query, k, metric);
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
  if (const NodeData* first = graph.node_weight(candidates.front())) {
    const std::string& type = graph.interner.resolve(first->node_type);
    if (const EmbeddingStore* store = find_embedding_store(graph.embeddings, type, store_key)) {
      if (store->dimension() != query.size())
        return unexpected(dimension_message(query.size(), store->dimension(), type, store_key));
      if (candidates.size() <= parallel_threshold) return vector_top_k(candidates, *store, query, top_k, metric);
      return score_parallel(candidates, *store, query, top_k, metric);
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
