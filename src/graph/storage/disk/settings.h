// The disk graph's build settings, read from the environment on each call
// (defined in storage/disk/graph.cpp). The CSR build reads them without the
// rest of the disk graph.
#pragma once

#include <cstdint>
#include <optional>

namespace ombrix {

// Whether OMBRIX_BUILD_DEBUG is present (any value).
bool disk_build_debug();
// A numeric setting: decimal digits with an optional "+", non-zero, fitting
// 64 bits; else none.
std::optional<uint64_t> disk_numeric_setting(const char* name);

}  // namespace ombrix
