// Vector stores: one vector of 32-bit floats per node for one (node type,
// text column) pair.
//
// Rows are appended in the order nodes first receive a vector and never
// move; `data` holds exactly rows x dimension floats and `node_rows` maps the
// node of row r to r for every row and holds nothing else. A vector of
// another length than the store's dimension is refused: it is never written
// past or short of a row.
//
// Stores belong to their graph: reads take the graph shared, `set` needs it
// exclusively.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "graph/error.h"

namespace ombrix {

// Blocks of at least 4 MiB come aligned to 2 MiB with the kernel asked,
// before anything touches them, to back them with huge pages (Linux): a
// scan over a large store then reads memory without a page-table miss
// every 4 KiB, and the hardware prefetcher does not stop at every page
// boundary. Smaller blocks come from the global allocator.
void* allocate_large_block(size_t bytes);
void free_large_block(void* p, size_t bytes) noexcept;

template <class T>
struct LargePageAllocator {
  using value_type = T;
  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return static_cast<T*>(allocate_large_block(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { free_large_block(p, n * sizeof(T)); }
  friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) { return true; }
};

// The floats of a store's rows.
using EmbeddingFloats = std::vector<float, LargePageAllocator<float>>;

class EmbeddingStore {
 public:
  explicit EmbeddingStore(uint64_t dimension, std::optional<std::string> metric = std::nullopt)
      : metric_(std::move(metric)), dimension_(dimension) {}

  // A store from saved parts (rows in order, `dimension` floats each).
  // Fails when `data` does not hold rows x dimension floats or a node has
  // two rows.
  static Result<EmbeddingStore> from_parts(uint64_t dimension, std::optional<std::string> metric,
                                           EmbeddingFloats data, std::vector<uint64_t> row_nodes);

  // The node's vector (`dimension` floats, valid until the next `set`), or
  // none when the node has no row.
  std::optional<std::span<const float>> get(uint64_t node) const;

  // Overwrites the node's row, or appends a row for a node without one.
  // Refuses a vector whose length is not the dimension with
  // "Inconsistent embedding dimensions: expected {dimension}, got {length}",
  // changing nothing.
  Status set(uint64_t node, std::span<const float> vector);

  // Room for `rows` more rows (data, row order and row map) at once.
  void reserve(size_t rows) {
    data_.reserve(data_.size() + rows * dimension_);
    row_nodes_.reserve(row_nodes_.size() + rows);
    node_rows_.reserve(node_rows_.size() + rows);
  }

  uint64_t dimension() const { return dimension_; }
  const std::optional<std::string>& metric() const { return metric_; }
  size_t row_count() const { return row_nodes_.size(); }
  const EmbeddingFloats& data() const { return data_; }
  const std::vector<uint64_t>& row_nodes() const { return row_nodes_; }
  const absl::flat_hash_map<uint64_t, uint64_t>& node_rows() const { return node_rows_; }

 private:
  EmbeddingFloats data_;
  std::vector<uint64_t> row_nodes_;
  std::optional<std::string> metric_;
  absl::flat_hash_map<uint64_t, uint64_t> node_rows_;
  uint64_t dimension_ = 0;
};

// The key of a store: node type name and text column name.
struct EmbeddingKey {
  std::string node_type;
  std::string text_column;
  friend bool operator==(const EmbeddingKey&, const EmbeddingKey&) = default;
};

// Hash and equality that also take (node type, text column) as two string
// views, so that a lookup needs no copies of the names.
struct EmbeddingKeyHash {
  using is_transparent = void;
  size_t operator()(const EmbeddingKey& k) const {
    return absl::HashOf(std::string_view(k.node_type), std::string_view(k.text_column));
  }
  size_t operator()(std::pair<std::string_view, std::string_view> k) const {
    return absl::HashOf(k.first, k.second);
  }
};
struct EmbeddingKeyEq {
  using is_transparent = void;
  using View = std::pair<std::string_view, std::string_view>;
  static View view(const EmbeddingKey& k) { return {k.node_type, k.text_column}; }
  static View view(View k) { return k; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const { return view(a) == view(b); }
};

using EmbeddingStores = absl::flat_hash_map<EmbeddingKey, EmbeddingStore, EmbeddingKeyHash, EmbeddingKeyEq>;

// The store key of a text column: the column's name followed by "_emb".
inline std::string embedding_store_key(std::string_view text_column) {
  return std::string(text_column) + "_emb";
}
// The text column of a store key: the key less a trailing "_emb" (a key of
// fewer than 4 bytes, or one without the suffix, stays as it is).
inline std::string_view embedding_text_column(std::string_view store_key) {
  constexpr std::string_view kSuffix = "_emb";
  if (store_key.size() >= kSuffix.size() && store_key.ends_with(kSuffix))
    return store_key.substr(0, store_key.size() - kSuffix.size());
  return store_key;
}

// The store whose key has exactly these two names (bytewise), or none.
const EmbeddingStore* find_embedding_store(const EmbeddingStores& stores, std::string_view node_type,
                                           std::string_view text_column);
EmbeddingStore* find_embedding_store(EmbeddingStores& stores, std::string_view node_type,
                                     std::string_view text_column);

}  // namespace ombrix
