// A stable bottom-up merge sort that stays correct (terminating, in bounds,
// a permutation of its input) for any "less" relation, also one that is not
// a strict weak order. Sorts whose keys can be incomparable (mixed kinds,
// NaN, texts against dates) use it where std::stable_sort would be undefined.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace ombrix {

template <class T, class Less>
void stable_merge_sort(std::vector<T>& items, const Less& less) {
  const size_t n = items.size();
  if (n < 2) return;
  std::vector<T> buffer(n);
  for (size_t width = 1; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n);
      const size_t hi = std::min(lo + 2 * width, n);
      size_t i = lo, j = mid, out = lo;
      while (i < mid && j < hi) {
        // The right item moves ahead only when it comes strictly first.
        if (less(items[j], items[i])) {
          buffer[out++] = items[j++];
        } else {
          buffer[out++] = items[i++];
        }
      }
      while (i < mid) buffer[out++] = items[i++];
      while (j < hi) buffer[out++] = items[j++];
    }
    items.swap(buffer);
  }
}

}  // namespace ombrix
