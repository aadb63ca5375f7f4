#include "graph/languages/cypher/window/window_columns.h"

#include <algorithm>
#include <bit>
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
  if (span < static_cast<uint64_t>(n) + 1024) {  // a table no larger than part_of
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

// Sorts packed words whose places already ascend: a stable radix sort on
// the key bits alone (8 bits a pass) for long runs, a comparison sort for
// short ones.
void sort_words(uint64_t* w, size_t n, int key_bits) {
  if (n < 256 || key_bits > 24) {
    std::sort(w, w + n);
    return;
  }
  thread_local std::vector<uint64_t> scratch;
  scratch.resize(n);
  uint64_t* from = w;
  uint64_t* to = scratch.data();
  for (int shift = 32; shift < 32 + key_bits; shift += 8) {
    size_t count[257] = {};
    for (size_t j = 0; j < n; ++j) ++count[((from[j] >> shift) & 0xFF) + 1];
    for (size_t b = 0; b < 256; ++b) count[b + 1] += count[b];
    for (size_t j = 0; j < n; ++j) to[count[(from[j] >> shift) & 0xFF]++] = from[j];
    std::swap(from, to);
  }
  if (from != w) std::copy(from, from + n, w);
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
  std::vector<uint32_t> part_of;
  const size_t parts = partition ? partition_ids(partition, n, part_of) : (n > 0 ? 1 : 0);
  std::vector<size_t> offsets(parts + 1, 0);
  if (partition) {
    for (uint32_t p : part_of) ++offsets[p + 1];
    for (size_t p = 0; p < parts; ++p) offsets[p + 1] += offsets[p];
  } else if (parts) {
    offsets[1] = n;
  }

  // Order keys of a span below 2^32 sort packed with the row's place in its
  // partition in one 64-bit word: key distance above, place below, so equal
  // keys keep row order (the stable order of the general comparison).
  bool packed = false;
  uint64_t low = 0, high = 0;
  if (order && n > 0) {
    const auto [lo, hi] = std::minmax_element(order, order + n);
    low = static_cast<uint64_t>(*lo);
    high = static_cast<uint64_t>(*hi);
    packed = high - low < (uint64_t{1} << 32);
  }
  const int key_bits = static_cast<int>(std::bit_width(high - low));
  auto word = [&](int64_t key, size_t place) {
    const uint64_t k = static_cast<uint64_t>(key);
    return ((ascending ? k - low : high - k) << 32) | place;
  };

  // The rows of each partition together in row order (a stable counting
  // sort), with their sort words beside them, written in one pass.
  std::vector<uint32_t> rows(n);
  std::vector<uint64_t> words(packed ? n : 0);
  {
    std::vector<size_t> next(offsets.begin(), offsets.end() - 1);
    for (size_t r = 0; r < n; ++r) {
      const uint32_t p = partition ? part_of[r] : 0;
      const size_t at = next[p]++;
      rows[at] = static_cast<uint32_t>(r);
      if (packed) words[at] = word(order[r], at - offsets[p]);
    }
  }

  auto assign = [&](size_t pos, uint32_t r, bool same, int64_t& value) {
    switch (fn) {
      case WindowNumbering::RowNumber: value = static_cast<int64_t>(pos) + 1; break;
      case WindowNumbering::Rank: value = same ? value : static_cast<int64_t>(pos) + 1; break;
      case WindowNumbering::DenseRank: value = same ? value : value + 1; break;
    }
    out[r] = value;
  };
  auto number = [&](size_t p) {
    const size_t begin = offsets[p];
    const size_t size = offsets[p + 1] - begin;
    int64_t value = 0;
    if (!order) {
      for (size_t pos = 0; pos < size; ++pos) assign(pos, rows[begin + pos], pos > 0, value);
      return;
    }
    if (packed) {
      uint64_t* w = words.data() + begin;
      sort_words(w, size, key_bits);
      for (size_t pos = 0; pos < size; ++pos) {
        const bool same = pos > 0 && (w[pos] >> 32) == (w[pos - 1] >> 32);
        assign(pos, rows[begin + (w[pos] & 0xFFFFFFFFu)], same, value);
      }
      return;
    }
    std::vector<std::pair<int64_t, uint32_t>> keyed;
    keyed.reserve(size);
    for (size_t j = 0; j < size; ++j) keyed.emplace_back(order[rows[begin + j]], rows[begin + j]);
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
      if (a.first != b.first) return ascending ? a.first < b.first : b.first < a.first;
      return a.second < b.second;
    });
    for (size_t pos = 0; pos < size; ++pos)
      assign(pos, keyed[pos].second, pos > 0 && keyed[pos].first == keyed[pos - 1].first, value);
  };
  if (n < kParallelRows) {
    for (size_t p = 0; p < parts; ++p) number(p);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, parts), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t p = range.begin(); p < range.end(); ++p) number(p);
  });
}

}  // namespace ombrix::cypher
