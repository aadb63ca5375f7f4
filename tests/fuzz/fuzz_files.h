// Shared by the fuzz targets whose reader takes a path: one scratch
// directory per process, and the input written to a file in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/fs.h"
#include "fuzz_check.h"

namespace ombrix::fuzz {

inline const fs::Path& scratch_dir() {
  static fs::ScratchDir* dir = [] {
    auto d = fs::ScratchDir::create_in_temp("fuzz");
    OMBRIX_FUZZ_CHECK(d, "no scratch directory: %s", d.error().message().c_str());
    return new fs::ScratchDir(std::move(*d));
  }();
  return dir->path();
}

// Writes `bytes` to scratch_dir()/name (replacing it) and returns the path.
inline fs::Path input_file(std::string_view name, std::string_view bytes) {
  fs::Path path = scratch_dir() / std::string(name);
  auto written = fs::write_file_in_place(path, bytes);
  OMBRIX_FUZZ_CHECK(written, "cannot write %s: %s", path.c_str(), written.error().message().c_str());
  return path;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The inputs of a target over several readers: a selector byte (the reader,
// modulo their number), then the reader's bytes.
using Reader = void (*)(std::string_view);
template <size_t N>
int dispatch(const uint8_t* data, size_t size, const Reader (&readers)[N]) {
  if (size == 0) return 0;
  readers[data[0] % N](as_text(data + 1, size - 1));
  return 0;
}

}  // namespace ombrix::fuzz
