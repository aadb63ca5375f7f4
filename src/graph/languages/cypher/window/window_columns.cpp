#include "graph/languages/cypher/window/window_columns.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {

namespace {

// From this many rows the partitions are numbered on the worker pool.
constexpr size_t kParallelRows = 256;
constexpr uint32_t kNoPartition = 0xFFFFFFFFu;

// Each row's partition, partitions numbered in order of their first row;
// the count of partitions is returned. Keys of a narrow range index a table,
// others a hash map.
size_t partition_ids(const int64_t* key, size_t n, std::vector<uint32_t>& part_of) {
  part_of.resize(n);
  if (n == 0) return 0;
  const auto [lo, hi] = std::minmax_element(key, key + n);
  const uint64_t span = static_cast<uint64_t>(*hi) - static_cast<uint64_t>(*lo);
  uint32_t count = 0;
  if (span < 4 * static_cast<uint64_t>(n) + 1024) {
    std::vector<uint32_t> id(span + 1, kNoPartition);
    const uint64_t base = static_cast<uint64_t>(*lo);
    for (size_t r = 0; r < n; ++r) {
      uint32_t& slot = id[static_cast<uint64_t>(key[r]) - base];
      if (slot == kNoPartition) slot = count++;
      part_of[r] = slot;
    }
    return count;
  }
  absl::flat_hash_map<int64_t, uint32_t> index;
  for (size_t r = 0; r < n; ++r) {
    auto [it, fresh] = index.try_emplace(key[r], count);
    if (fresh) ++count;
    part_of[r] = it->second;
  }
  return count;
}

}  // namespace

bool window_numbering(std::string_view name, WindowNumbering& out) {
  if (name == "row_number") out = WindowNumbering::RowNumber;
  else if (name == "rank") out = WindowNumbering::Rank;
  else if (name == "dense_rank") out = WindowNumbering::DenseRank;
  else return false;
  return true;
}

void number_window_rows(WindowNumbering fn, const int64_t* partition, const int64_t* order, bool ascending,
                        size_t n, int64_t* out) {
  // The rows of each partition together, in row order (a stable counting sort).
  std::vector<uint32_t> rows(n);
  std::vector<size_t> offsets;
  if (!partition) {
    for (size_t r = 0; r < n; ++r) rows[r] = static_cast<uint32_t>(r);
    offsets = {0, n};
  } else {
    std::vector<uint32_t> part_of;
    const size_t count = partition_ids(partition, n, part_of);
    offsets.assign(count + 1, 0);
    for (uint32_t p : part_of) ++offsets[p + 1];
    for (size_t p = 0; p < count; ++p) offsets[p + 1] += offsets[p];
    std::vector<size_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t r = 0; r < n; ++r) rows[next[part_of[r]]++] = static_cast<uint32_t>(r);
  }

  auto number = [&](size_t p) {
    const size_t begin = offsets[p];
    const size_t size = offsets[p + 1] - begin;
    std::vector<std::pair<int64_t, uint32_t>> keyed;
    if (order) {
      keyed.reserve(size);
      for (size_t j = 0; j < size; ++j) keyed.emplace_back(order[rows[begin + j]], rows[begin + j]);
      std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return ascending ? a.first < b.first : b.first < a.first;
        return a.second < b.second;
      });
    }
    int64_t value = 0;
    for (size_t pos = 0; pos < size; ++pos) {
      const uint32_t r = order ? keyed[pos].second : rows[begin + pos];
      const bool same = pos > 0 && (!order || keyed[pos].first == keyed[pos - 1].first);
      switch (fn) {
        case WindowNumbering::RowNumber: value = static_cast<int64_t>(pos) + 1; break;
        case WindowNumbering::Rank: value = same ? value : static_cast<int64_t>(pos) + 1; break;
        case WindowNumbering::DenseRank: value = same ? value : value + 1; break;
      }
      out[r] = value;
    }
  };
  const size_t parts = offsets.size() - 1;
  if (n < kParallelRows) {
    for (size_t p = 0; p < parts; ++p) number(p);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, parts), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t p = range.begin(); p < range.end(); ++p) number(p);
  });
}

}  // namespace ombrix::cypher
