// Little-endian reads and appends of fixed-width values in byte buffers.
// The engine's file formats are little-endian; so are the hosts it runs on.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ombrix {

static_assert(std::endian::native == std::endian::little,
              "the file formats are read in place and assume a little-endian host");

template <class T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class T>
inline void append_le(std::vector<uint8_t>& out, T v) {
  const size_t at = out.size();
  out.resize(at + sizeof v);
  std::memcpy(out.data() + at, &v, sizeof v);
}

}  // namespace ombrix
