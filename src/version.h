#pragma once

namespace ombrix {
// The library version, stamped into saved graphs and exposed as __version__.
inline constexpr const char* kVersion = "0.10.0";
}  // namespace ombrix
