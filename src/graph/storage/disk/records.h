// The fixed-width records of a disk graph. Their layout is the same in
// memory and in the array files (little-endian, no padding beyond what the
// tables below show), so a mapped file is used in place and numpy reads the
// files with a structured dtype.
#pragma once

#include <cstdint>

namespace ombrix {

inline constexpr uint32_t kDiskNone = 0xFFFFFFFFu;

// One per node index. A dead slot keeps type and row; only flags become 0.
struct DiskNodeSlot {
  uint64_t node_type = 0;
  uint32_t row = 0;
  uint32_t flags = 0;  // bit 0: alive
  bool alive() const { return (flags & 1u) != 0; }
};
static_assert(sizeof(DiskNodeSlot) == 16);

// One per edge index. A deleted edge reads {kDiskNone, kDiskNone, 0}.
struct DiskEdgeRecord {
  uint32_t source = 0;
  uint32_t target = 0;
  uint64_t connection_type = 0;
  bool live() const { return source != kDiskNone; }
};
static_assert(sizeof(DiskEdgeRecord) == 16);

// An entry of a CSR run: the other end and the edge; edge kDiskNone is a
// tombstone that every reader skips.
struct CsrEdge {
  uint32_t peer = 0;
  uint32_t edge = 0;
};
static_assert(sizeof(CsrEdge) == 8);

// The sort record of the CSR builds and of their chunk files.
struct CsrBuildEntry {
  uint32_t node = 0;
  uint32_t unused = 0;
  uint64_t connection_type = 0;
  uint32_t peer = 0;
  uint32_t edge = 0;
};
static_assert(sizeof(CsrBuildEntry) == 24);

}  // namespace ombrix
