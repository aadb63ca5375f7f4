// tbb::parallel_for for ThreadSanitizer builds only: CMakeLists.txt puts this
// directory ahead of the system headers when OMBRIX_SANITIZE names thread.
//
// The oneTBB library is not instrumented, so the sanitizer cannot see the
// ordering its scheduler creates when it hands a piece of work to a worker
// thread, and it reports every loop body as racing with the caller. This
// version keeps the contract the engine relies on (the range is cut into
// pieces that run on several threads at once, and the call returns when all
// are done) on std::thread, whose start and join the sanitizer follows; what
// it still reports are races between the bodies themselves.
#pragma once
#define __TBB_parallel_for_H  // the real header becomes empty if included later

#include <algorithm>
#include <cstddef>
#include <thread>
#include <vector>

#include "oneapi/tbb/blocked_range.h"

namespace tbb {

template <typename Range, typename Body>
void parallel_for(const Range& range, const Body& body) {
  const size_t want = std::clamp<size_t>(std::thread::hardware_concurrency(), 2, 8);
  std::vector<Range> pieces{range};
  // Halves every piece in turn until there are enough or none divides.
  for (bool cut = true; cut && pieces.size() < want;) {
    cut = false;
    for (size_t i = 0, n = pieces.size(); i < n && pieces.size() < want; ++i) {
      if (!pieces[i].is_divisible()) continue;
      Range second(pieces[i], tbb::split());
      pieces.push_back(second);
      cut = true;
    }
  }
  std::vector<std::thread> threads;
  threads.reserve(pieces.size());
  for (size_t i = 1; i < pieces.size(); ++i) threads.emplace_back([&body, &pieces, i] { body(pieces[i]); });
  body(pieces[0]);
  for (std::thread& t : threads) t.join();
}

template <typename Index, typename Function>
void parallel_for(Index first, Index last, const Function& f) {
  if (!(first < last)) return;
  parallel_for(blocked_range<Index>(first, last, 1), [&f](const blocked_range<Index>& r) {
    for (Index i = r.begin(); i < r.end(); ++i) f(i);
  });
}

}  // namespace tbb
