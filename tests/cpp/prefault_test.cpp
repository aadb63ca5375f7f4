// Sizing an array with its pages faulted in first: the elements come out as
// a plain resize gives them, whatever the split of the faulting ranges.
#include "common/prefault.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace ombrix {
namespace {

// body over ranges of at most `step` indices, in reverse order.
auto ranges_of(size_t step) {
  return [step](size_t count, const auto& body) {
    for (size_t hi = count; hi > 0;) {
      const size_t lo = hi > step ? hi - step : 0;
      body(lo, hi);
      hi = lo;
    }
  };
}

TEST(Prefault, ResizeGivesWhatResizeGives) {
  using Slot = std::optional<std::string>;
  const size_t big = 3 * kPrefaultMinBytes / sizeof(Slot) + 5;
  struct Case {
    const char* name;
    size_t kept;   // elements present before
    size_t size;   // size asked for
    size_t step;   // chunks per range
  };
  const Case cases[] = {
      {"empty to big, one range", 0, big, 1000},
      {"empty to big, one chunk a range", 0, big, 1},
      {"grown from a filled prefix", 1000, big, 2},
      {"small growth", 10, 20, 1},
      {"shrink", 1000, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Slot> v;
    for (size_t i = 0; i < c.kept; ++i) v.emplace_back("kept " + std::to_string(i));
    resize_prefaulted(v, c.size, ranges_of(c.step));
    ASSERT_EQ(v.size(), c.size);
    for (size_t i = 0; i < c.size; ++i) {
      if (i < c.kept) {
        ASSERT_EQ(v[i], "kept " + std::to_string(i)) << i;
      } else {
        ASSERT_FALSE(v[i].has_value()) << i;
      }
    }
  }
}

TEST(Prefault, TrivialElementsAreZero) {
  std::vector<uint64_t> v(7, 9);
  resize_prefaulted(v, 2 * kPrefaultMinBytes / sizeof(uint64_t) + 3, ranges_of(3));
  for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], i < 7 ? 9u : 0u) << i;
}

TEST(Prefault, FaultsInUnalignedRanges) {
  std::vector<unsigned char> bytes(3 * 4096 + 100, 7);
  fault_in_pages(bytes.data() + 1, 0);
  EXPECT_EQ(bytes[1], 7);
  // Raw bytes in the middle of a block: the ends may be zeroed, nothing
  // outside the range is touched.
  fault_in_pages(bytes.data() + 50, 2 * 4096 + 10);
  EXPECT_EQ(bytes[49], 7);
  EXPECT_EQ(bytes[50 + 2 * 4096 + 10], 7);
}

}  // namespace
}  // namespace ombrix
