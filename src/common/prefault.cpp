/*
 * Prepares raw array storage before elements are constructed in it. The huge-page advice has to
 * come first, because it shapes how later faults are served; then the pages are written or
 * populated. A failed madvise is never reported: the advice is dropped, and populating falls back
 * to plain writes.
 */
#include "common/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace ombrix {

namespace {

size_t page_size() {
  static const size_t size = [] {
    const long s = ::sysconf(_SC_PAGESIZE);
    return s > 0 ? size_t(s) : size_t(4096);
  }();
  return size;
}

}  // namespace

void advise_huge_pages(void* p, size_t bytes) {
#ifdef MADV_HUGEPAGE
  const auto begin = reinterpret_cast<uintptr_t>(p);
  // Rounds inward, so memory outside the range gets no advice: 4 MiB starting at address 3 MiB
  // leaves only 4 to 6 MiB.
  const uintptr_t first = (begin + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
  const uintptr_t last = (begin + bytes) / kHugePageBytes * kHugePageBytes;
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

void fault_in_pages(void* p, size_t bytes) {
  if (bytes == 0) return;
  const size_t page = page_size();
  auto* begin = static_cast<unsigned char*>(p);
  auto* end = begin + bytes;
  const auto first = (reinterpret_cast<uintptr_t>(begin) + page - 1) / page * page;
  const auto last = reinterpret_cast<uintptr_t>(end) / page * page;
  // The kernel populates whole pages in one call; where it cannot (an older
  // kernel, a partial page at either end), one written byte per page does.
  if (first < last && ::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0) {
    if (reinterpret_cast<uintptr_t>(begin) < first) *static_cast<volatile unsigned char*>(begin) = 0;
    if (reinterpret_cast<uintptr_t>(end) > last) *static_cast<volatile unsigned char*>(end - 1) = 0;
    return;
  }
  // Steps from begin, which may be unaligned, so the last page can be missed: with 4096-byte
  // pages, 200 bytes from page offset 4000 take one step, and only the final write reaches the
  // second page.
  for (unsigned char* q = begin; q < end; q += page) *static_cast<volatile unsigned char*>(q) = 0;
  *static_cast<volatile unsigned char*>(end - 1) = 0;
}

}  // namespace ombrix
