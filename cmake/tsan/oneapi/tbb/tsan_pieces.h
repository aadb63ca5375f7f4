// Shared by the ThreadSanitizer stand-ins of the oneTBB loops (this
// directory): cuts a range into pieces and runs each on its own std::thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include "oneapi/tbb/blocked_range.h"

namespace tbb::tsan {

// Halves every piece in turn until there are enough or none divides.
template <typename Range>
std::vector<Range> cut(const Range& range) {
  const size_t want = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  std::vector<Range> pieces{range};
  for (bool more = true; more && pieces.size() < want;) {
    more = false;
    for (size_t i = 0, n = pieces.size(); i < n && pieces.size() < want; ++i) {
      if (!pieces[i].is_divisible()) continue;
      Range second(pieces[i], tbb::split());
      pieces.push_back(second);
      more = true;
    }
  }
  return pieces;
}

// Calls run(i) for every piece index at once, the first on the caller.
template <typename Run>
void run_pieces(size_t count, const Run& run) {
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t i = 1; i < count; ++i) threads.emplace_back([&run, i] { run(i); });
  if (count > 0) run(0);
  for (std::thread& t : threads) t.join();
}

}  // namespace tbb::tsan
