// Tells ThreadSanitizer about a hand-off of work to a thread it cannot follow.
//
// A task given to a oneTBB arena reaches its worker through the library's own
// queues, which are not instrumented: without these calls the sanitizer sees
// no ordering between what the caller did before handing the task over and
// what the worker then does, and it reports every such access as a race. In
// any other build they do nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define OMBRIX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OMBRIX_TSAN 1
#endif
#endif

#ifdef OMBRIX_TSAN
#include <sanitizer/tsan_interface.h>
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace ombrix {

// On the caller, around the hand-off itself: everything it did before is
// published under `token`, and its writes into the library's task record
// (the copied closure, read later by the worker) are not recorded.
template <typename Handoff>
void hand_off(const void* token, Handoff&& handoff) {
#ifdef OMBRIX_TSAN
  __tsan_release(const_cast<void*>(token));
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
  handoff();
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#else
  (void)token;
  handoff();
#endif
}

// On the worker, first thing in the task: sees what the caller published.
inline void take_over(const void* token) {
#ifdef OMBRIX_TSAN
  __tsan_acquire(const_cast<void*>(token));
#else
  (void)token;
#endif
}

}  // namespace ombrix
