// Sizing large arrays whose pages are faulted in by several threads.
//
// The first write to a fresh page of memory costs a kernel fault that zeroes
// and maps it. A loader that sizes an array of a few hundred megabytes on one
// thread spends most of that step in those faults, one page at a time. Here
// the array is reserved first, its pages are faulted in over disjoint ranges
// that may run at once, and only then are the elements constructed, into
// pages that are already there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ombrix {

// Below this many bytes an array is sized as usual: the split costs more
// than its faults.
inline constexpr size_t kPrefaultMinBytes = size_t(8) << 20;

inline constexpr size_t kHugePageBytes = size_t(2) << 20;

// Asks the kernel to back the whole huge pages inside [p, p + bytes) with
// huge pages: one fault instead of 512 each. Only advice; it stays with the
// address range after the array is freed, so only arrays that fill whole
// huge pages get it.
void advise_huge_pages(void* p, size_t bytes);

// Faults in the pages of [p, p + bytes) for writing, on the calling thread.
// The range must be raw storage that holds no object: bytes of it may be
// overwritten with zero.
void fault_in_pages(void* p, size_t bytes);

// `v` resized to `n` elements (value-initialised, as resize gives them) with
// the pages of the new elements faulted in first by parallel_for(count,
// body(lo, hi)), which runs body over disjoint ranges covering [0, count),
// possibly at once on several threads. Small growth is a plain resize.
template <class T, class ParallelFor>
void resize_prefaulted(std::vector<T>& v, size_t n, ParallelFor&& parallel_for) {
  const size_t old = v.size();
  if (n <= old || (n - old) * sizeof(T) < kPrefaultMinBytes) {
    v.resize(n);
    return;
  }
  v.reserve(n);
  // Raw storage past the end: no element lives there yet. The chunks are
  // whole huge pages of the address space (the first and last in part).
  auto* base = reinterpret_cast<unsigned char*>(v.data() + old);
  const size_t bytes = (n - old) * sizeof(T);
  advise_huge_pages(base, bytes);
  const size_t lead = reinterpret_cast<uintptr_t>(base) % kHugePageBytes;
  const size_t chunks = (lead + bytes + kHugePageBytes - 1) / kHugePageBytes;
  parallel_for(chunks, [&](size_t lo, size_t hi) {
    const size_t from = lo == 0 ? 0 : lo * kHugePageBytes - lead;
    const size_t to = hi * kHugePageBytes - lead < bytes ? hi * kHugePageBytes - lead : bytes;
    fault_in_pages(base + from, to - from);
  });
  v.resize(n);
}

}  // namespace ombrix
