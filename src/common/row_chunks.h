// Work over the rows of a load, split into consecutive ranges that run on
// several threads when there are enough rows to share.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>

#include "oneapi/tbb/parallel_for.h"

namespace ombrix {

// f(lo, hi) for consecutive ranges covering [0, rows), each at least
// `min_chunk` rows long (one range, on this thread, for fewer rows). The
// ranges run concurrently, in no set order.
template <class F>
void for_row_chunks(size_t rows, size_t min_chunk, const F& f) {
  const size_t chunks =
      std::max<size_t>(1, std::min<size_t>(4 * std::thread::hardware_concurrency(), rows / std::max<size_t>(1, min_chunk)));
  if (chunks == 1) {
    f(size_t(0), rows);
    return;
  }
  tbb::parallel_for(size_t(0), chunks, [&](size_t c) { f(rows * c / chunks, rows * (c + 1) / chunks); });
}

}  // namespace ombrix
