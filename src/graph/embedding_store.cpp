/*
 * Keeps one vector of fixed length per node, packed row after row in a single float array. A list
 * gives the node of each row and a map gives the row of each node; the two must always agree.
 * from_parts adopts ready arrays once they pass its checks, set overwrites a known node's row or
 * appends a new one, and get returns a view into the array. The allocation pair at the top picks
 * its allocator by block size.
 */
#include "graph/embedding_store.h"

#include <cstdlib>
#include <limits>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace ombrix {

namespace {

std::string dimension_message(uint64_t expected, size_t got) {
  return "Inconsistent embedding dimensions: expected " + std::to_string(expected) + ", got " + std::to_string(got);
}

constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kLargeBlock = size_t{4} << 20;

}  // namespace

void* allocate_large_block(size_t bytes) {
  if (bytes < kLargeBlock) return ::operator new(bytes);
  // Rounds up to whole 2 MiB pages, since aligned_alloc expects a multiple of the alignment: 5 MiB
  // becomes 6 MiB.
  const size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* p = std::aligned_alloc(kHugePage, rounded);
  if (!p) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only advice: where the kernel declines, the block keeps small pages.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
#endif
  return p;
}

// bytes must be the size passed to allocate_large_block, because it alone tells which allocator
// the block came from.
void free_large_block(void* p, size_t bytes) noexcept {
  if (bytes < kLargeBlock) {
    ::operator delete(p);
    return;
  }
  std::free(p);
}

Result<EmbeddingStore> EmbeddingStore::from_parts(uint64_t dimension, std::optional<std::string> metric,
                                                  EmbeddingFloats data, std::vector<uint64_t> row_nodes) {
  const uint64_t rows = row_nodes.size();
  // Dividing first keeps rows * dimension below from wrapping around and matching a wrong size; a
  // zero dimension skips the division and then requires empty data.
  if (dimension != 0 && rows > std::numeric_limits<uint64_t>::max() / dimension)
    return unexpected(GraphError::invalid("Embedding store too large: " + std::to_string(rows) + " rows of " +
                                          std::to_string(dimension) + " floats"));
  if (data.size() != rows * dimension)
    return unexpected(GraphError::invalid("Embedding store holds " + std::to_string(data.size()) +
                                          " floats, expected " + std::to_string(rows) + " rows of " +
                                          std::to_string(dimension)));
  EmbeddingStore store(dimension, std::move(metric));
  store.node_rows_.reserve(row_nodes.size());
  for (uint64_t r = 0; r < rows; ++r) {
    // emplace refuses a node already present; accepting it would leave a row that no lookup
    // reaches.
    if (!store.node_rows_.emplace(row_nodes[r], r).second)
      return unexpected(GraphError::invalid("Embedding store gives node " + std::to_string(row_nodes[r]) +
                                            " more than one row"));
  }
  store.data_ = std::move(data);
  store.row_nodes_ = std::move(row_nodes);
  return store;
}

std::optional<std::span<const float>> EmbeddingStore::get(uint64_t node) const {
  auto it = node_rows_.find(node);
  if (it == node_rows_.end()) return std::nullopt;
  // With dimension 3, row 2 is the floats 6 to 8. The view points into data_, so don't keep it
  // across a set that may append.
  return std::span<const float>(data_).subspan(it->second * dimension_, dimension_);
}

Status EmbeddingStore::set(uint64_t node, std::span<const float> vector) {
  if (vector.size() != dimension_) return unexpected(GraphError::invalid(dimension_message(dimension_, vector.size())));
  if (auto it = node_rows_.find(node); it != node_rows_.end()) {
    std::copy(vector.begin(), vector.end(), data_.begin() + static_cast<std::ptrdiff_t>(it->second * dimension_));
    return {};
  }
  data_.insert(data_.end(), vector.begin(), vector.end());
  // Read before the push, so it is the index the node is about to take.
  const uint64_t row = row_nodes_.size();
  row_nodes_.push_back(node);
  node_rows_.emplace(node, row);
  return {};
}

// Returns a pointer into the map, or null when the pair has no store; it is usable only while that
// entry exists.
const EmbeddingStore* find_embedding_store(const EmbeddingStores& stores, std::string_view node_type,
                                           std::string_view text_column) {
  auto it = stores.find(std::pair<std::string_view, std::string_view>(node_type, text_column));
  return it == stores.end() ? nullptr : &it->second;
}

EmbeddingStore* find_embedding_store(EmbeddingStores& stores, std::string_view node_type,
                                     std::string_view text_column) {
  auto it = stores.find(std::pair<std::string_view, std::string_view>(node_type, text_column));
  return it == stores.end() ? nullptr : &it->second;
}

}  // namespace ombrix
