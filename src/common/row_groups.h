// Row indices grouped by a small integer key (a partition, a source node):
// one stable counting sort, so each key's rows keep their order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ombrix {

struct RowGroups {
  std::vector<uint32_t> rows;   // by key; within a key, ascending
  std::vector<size_t> offsets;  // key k holds rows[offsets[k] .. offsets[k + 1])
};

// Rows 0 .. key_of.size() - 1 by key_of[row], every key below `keys`.
inline RowGroups group_rows_by_key(std::span<const uint32_t> key_of, size_t keys) {
  RowGroups out;
  out.offsets.assign(keys + 1, 0);
  for (uint32_t k : key_of) ++out.offsets[k + 1];
  for (size_t k = 0; k < keys; ++k) out.offsets[k + 1] += out.offsets[k];
  out.rows.resize(key_of.size());
  std::vector<size_t> next(out.offsets.begin(), out.offsets.end() - 1);
  for (size_t r = 0; r < key_of.size(); ++r) out.rows[next[key_of[r]]++] = static_cast<uint32_t>(r);
  return out;
}

}  // namespace ombrix
