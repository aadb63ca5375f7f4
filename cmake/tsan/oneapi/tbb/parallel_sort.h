// tbb::parallel_sort for ThreadSanitizer builds only, for the reason given in
// parallel_for.h: the halves are sorted on two std::threads, recursively down
// to a few pieces, and merged on the way back.
#pragma once
#define __TBB_parallel_sort_H  // the real header becomes empty if included later

#include <algorithm>
#include <functional>
#include <iterator>
#include <thread>

namespace tbb {

namespace tsan {

template <typename It, typename Compare>
void sort_split(It begin, It end, const Compare& comp, int depth) {
  if (depth == 0 || end - begin < 512) {
    std::sort(begin, end, comp);
    return;
  }
  It mid = begin + (end - begin) / 2;
  std::thread left([&] { sort_split(begin, mid, comp, depth - 1); });
  sort_split(mid, end, comp, depth - 1);
  left.join();
  std::inplace_merge(begin, mid, end, comp);
}

}  // namespace tsan

template <typename It, typename Compare>
void parallel_sort(It begin, It end, const Compare& comp) {
  tsan::sort_split(begin, end, comp, 3);
}

template <typename It>
void parallel_sort(It begin, It end) {
  parallel_sort(begin, end, std::less<typename std::iterator_traits<It>::value_type>());
}

}  // namespace tbb
