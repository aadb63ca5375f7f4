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

#include <cstddef>
#include <type_traits>
#include <vector>

#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/tsan_pieces.h"

namespace tbb {

template <typename Range, typename Body>
void parallel_for(const Range& range, const Body& body) {
  const std::vector<Range> pieces = tsan::cut(range);
  tsan::run_pieces(pieces.size(), [&](size_t i) { body(pieces[i]); });
}

// The partitioner only tunes how oneTBB cuts the range.
template <typename Range, typename Body, typename Partitioner>
void parallel_for(const Range& range, const Body& body, const Partitioner&) {
  parallel_for(range, body);
}

template <typename Index, typename Function>
  requires std::is_integral_v<Index>
void parallel_for(Index first, Index last, const Function& f) {
  if (!(first < last)) return;
  parallel_for(blocked_range<Index>(first, last, 1), [&f](const blocked_range<Index>& r) {
    for (Index i = r.begin(); i < r.end(); ++i) f(i);
  });
}

}  // namespace tbb
