// The module's operator new/delete, served by mimalloc.
//
// Only C++ allocations of this module go through here (the standard library
// is linked statically and the version script keeps these definitions
// local); the process's malloc is left alone. A pointer that another shared
// library allocated and handed over is returned to the C allocator instead.
#include <mimalloc.h>

#include <cstdlib>
#include <new>

namespace {

inline void release(void* p) noexcept {
  if (!p) return;
  if (mi_is_in_heap_region(p)) mi_free(p);
  else std::free(p);
}

inline void* alloc_or_throw(std::size_t n) {
  void* p = mi_malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  return p;
}

inline void* aligned_or_throw(std::size_t n, std::align_val_t a) {
  void* p = mi_malloc_aligned(n ? n : 1, static_cast<std::size_t>(a));
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n) { return alloc_or_throw(n); }
void* operator new[](std::size_t n) { return alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return mi_malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return mi_malloc(n ? n : 1); }
void* operator new(std::size_t n, std::align_val_t a) { return aligned_or_throw(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return aligned_or_throw(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n ? n : 1, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return mi_malloc_aligned(n ? n : 1, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
