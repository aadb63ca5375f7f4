// The module's operator new/delete, served by mimalloc.
//
// Only C++ allocations of this module go through here (the standard library
// is linked statically and the version script keeps these definitions
// local); the process's malloc is left alone. A pointer that another shared
// library allocated and handed over is returned to the C allocator instead.
//
// mimalloc's shared library exports malloc and operator new/delete of its
// own. Linked as a dependency of this module it would sit in the module's
// symbol scope, and a C++ library loaded after it there (the shared
// libstdc++ that oneTBB, RE2 or abseil bring along) would bind its operator
// new/delete to mimalloc, while extension modules loaded later (NumPy) free
// through the C allocator. So the library is opened on its own, with
// RTLD_LOCAL, and only its mi_* entry points are looked up; without it the C
// allocator serves.
//
// Blocks above kLargeBlock bytes come from the C allocator too: mimalloc maps
// such blocks at addresses outside the range its ownership test covers, so
// mi_is_in_heap_region would deny them and the delete would hand a mimalloc
// block to free(), which aborts. Both allocators map blocks of that size from
// the system directly, so nothing is lost.
#include <dlfcn.h>
#include <malloc.h>
#include <mimalloc.h>

#include <cstdlib>
#include <new>

#include "common/freed_pages.h"
#include "common/query_memory.h"

namespace {

struct MiApi {
  void* (*malloc)(std::size_t) = nullptr;
  void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
  void (*free)(void*) = nullptr;
  bool (*is_in_heap_region)(const void*) = nullptr;
  std::size_t (*usable_size)(const void*) = nullptr;
  long (*option_get)(mi_option_t) = nullptr;
  void (*option_set)(mi_option_t, long) = nullptr;
  bool ok() const { return malloc && malloc_aligned && free && is_in_heap_region && usable_size; }
};

MiApi load_mimalloc() {
  MiApi api;
  void* lib = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
  if (!lib) return api;
  api.malloc = reinterpret_cast<void* (*)(std::size_t)>(dlsym(lib, "mi_malloc"));
  api.malloc_aligned = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(dlsym(lib, "mi_malloc_aligned"));
  api.free = reinterpret_cast<void (*)(void*)>(dlsym(lib, "mi_free"));
  api.is_in_heap_region = reinterpret_cast<bool (*)(const void*)>(dlsym(lib, "mi_is_in_heap_region"));
  api.usable_size = reinterpret_cast<std::size_t (*)(const void*)>(dlsym(lib, "mi_usable_size"));
  api.option_get = reinterpret_cast<long (*)(mi_option_t)>(dlsym(lib, "mi_option_get"));
  api.option_set = reinterpret_cast<void (*)(mi_option_t, long)>(dlsym(lib, "mi_option_set"));
  if (!api.ok()) return MiApi{};
  return api;  // the library stays open for the life of the process
}

const MiApi& mi() {
  static const MiApi api = load_mimalloc();
  return api;
}

// Bulk work decommits the pages it frees at once (common/freed_pages.h); the
// delay the allocator had (its default, or the user's MIMALLOC_ setting)
// comes back after it.
void give_back_freed_pages(bool now) {
  const MiApi& m = mi();
  if (!m.ok() || !m.option_get || !m.option_set) return;
  static long saved = 0;
  if (now) {
    saved = m.option_get(mi_option_decommit_delay);
    m.option_set(mi_option_decommit_delay, 0);
  } else {
    m.option_set(mi_option_decommit_delay, saved);
  }
}

const bool g_freed_pages_installed = [] {
  ombrix::freed_pages::install(&give_back_freed_pages);
  return true;
}();

constexpr std::size_t kLargeBlock = std::size_t(256) << 20;

inline void* raw_alloc(std::size_t n) {
  const MiApi& m = mi();
  return m.ok() && n <= kLargeBlock ? m.malloc(n ? n : 1) : std::malloc(n ? n : 1);
}

inline void* raw_aligned(std::size_t n, std::size_t align) {
  const MiApi& m = mi();
  if (m.ok() && n <= kLargeBlock) return m.malloc_aligned(n ? n : 1, align);
  void* p = nullptr;
  if (align < sizeof(void*)) align = sizeof(void*);
  return posix_memalign(&p, align, n ? n : 1) == 0 ? p : nullptr;
}

// Every block is tallied at its usable size on both ends (query_memory.h),
// so a call's budget sees what its work holds.
inline void release(void* p) noexcept {
  if (!p) return;
  const MiApi& m = mi();
  if (m.ok() && m.is_in_heap_region(p)) {
    ombrix::query_memory::refund(m.usable_size(p));
    m.free(p);
  } else {
    ombrix::query_memory::refund(malloc_usable_size(p));
    std::free(p);
  }
}

// A block of `n` requested bytes past the running call's budget is given
// back and refused. raw_alloc and raw_aligned decide by `n` which allocator
// serves, so the block's size is read from that one.
inline void* tallied(void* p, std::size_t n) {
  if (!p) return nullptr;
  const MiApi& m = mi();
  const std::size_t size = m.ok() && n <= kLargeBlock ? m.usable_size(p) : malloc_usable_size(p);
  if (ombrix::query_memory::charge(size)) return p;
  release(p);
  return nullptr;
}

inline bool admitted(std::size_t n) {
  return n < std::size_t(ombrix::query_memory::kChunk) || ombrix::query_memory::admit(n);
}

inline void* alloc_or_throw(std::size_t n) {
  void* p = admitted(n) ? tallied(raw_alloc(n), n) : nullptr;
  if (!p) throw std::bad_alloc();
  return p;
}

inline void* aligned_or_throw(std::size_t n, std::align_val_t a) {
  void* p = admitted(n) ? tallied(raw_aligned(n, static_cast<std::size_t>(a)), n) : nullptr;
  if (!p) throw std::bad_alloc();
  return p;
}

inline void* alloc_or_null(std::size_t n) noexcept { return admitted(n) ? tallied(raw_alloc(n), n) : nullptr; }

inline void* aligned_or_null(std::size_t n, std::size_t a) noexcept {
  return admitted(n) ? tallied(raw_aligned(n, a), n) : nullptr;
}

}  // namespace

void* operator new(std::size_t n) { return alloc_or_throw(n); }
void* operator new[](std::size_t n) { return alloc_or_throw(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return alloc_or_null(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return alloc_or_null(n); }
void* operator new(std::size_t n, std::align_val_t a) { return aligned_or_throw(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return aligned_or_throw(n, a); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned_or_null(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return aligned_or_null(n, static_cast<std::size_t>(a));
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
