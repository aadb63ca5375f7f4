// An edge record with a slot key, for tests of the slot graph: the graph
// keeps such records as a small code per slot (CodedSlots).
#pragma once

#include <cstdint>
#include <ostream>

namespace ombrix::testing_records {

struct Keyed {
  int v = 0;
  Keyed() = default;
  Keyed(int x) : v(x) {}  // NOLINT: compared with plain ints
  uint64_t slot_key() const { return static_cast<uint32_t>(v); }
  friend bool operator==(const Keyed&, const Keyed&) = default;
  friend void PrintTo(const Keyed& k, std::ostream* os) { *os << k.v; }
};

}  // namespace ombrix::testing_records
