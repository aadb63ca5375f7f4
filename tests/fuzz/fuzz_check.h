// Shared by the libFuzzer targets of this directory: a failed invariant
// prints what broke and aborts, which libFuzzer reports as a crash and saves
// the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define OMBRIX_FUZZ_CHECK(cond, ...)                                             \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "BUG: %s:%d: %s\n", __FILE__, __LINE__, #cond);       \
      std::fprintf(stderr, __VA_ARGS__);                                         \
      std::fprintf(stderr, "\n");                                                \
      std::abort();                                                              \
    }                                                                            \
  } while (0)
