// tbb::parallel_reduce (the functional form) for ThreadSanitizer builds only,
// for the reason given in parallel_for.h: every piece is reduced on its own
// std::thread from the identity, and the partial results are joined in range
// order on the caller.
#pragma once
#define __TBB_parallel_reduce_H  // the real header becomes empty if included later

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "oneapi/tbb/tsan_pieces.h"

namespace tbb {

template <typename Range, typename Value, typename RealBody, typename Reduction>
Value parallel_reduce(const Range& range, const Value& identity, const RealBody& real_body,
                      const Reduction& reduction) {
  const std::vector<Range> pieces = tsan::cut(range);
  std::vector<std::optional<Value>> partial(pieces.size());
  tsan::run_pieces(pieces.size(), [&](size_t i) { partial[i].emplace(real_body(pieces[i], identity)); });
  Value out = std::move(*partial[0]);
  for (size_t i = 1; i < partial.size(); ++i) out = reduction(std::move(out), std::move(*partial[i]));
  return out;
}

}  // namespace tbb
