/*
 * Tests a cache of parsed WKT texts through the pointers it returns and its size: repeated texts
 * share one geometry, failed parses add nothing, and eviction spares recently used entries.
 */
#include <gtest/gtest.h>

#include <string>

#include "graph/core/wkt_cache.h"

namespace ombrix {
namespace {

std::string point_text(int i) { return "POINT(" + std::to_string(i) + " 1)"; }

TEST(WktCache, HitsShareOneGeometryAndFailuresAreNotCached) {
  WktCache cache(16);
  auto a = cache.get_or_parse("POINT(1 2)");
  auto b = cache.get_or_parse("POINT(1 2)");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->geometry.coords[0].x, 1.0);
  auto bad = cache.get_or_parse("hello");
  ASSERT_FALSE(bad);
  // With start position 0, rfind can match only at the front, so this tests a prefix.
  EXPECT_EQ(bad.error().rfind("Invalid WKT: ", 0), 0u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(WktCache, StaysWithinItsCapacityAndKeepsTheRecentlyUsed) {
  WktCache cache(16);
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(cache.get_or_parse(point_text(i)));
  auto kept = cache.get_or_parse(point_text(0));  // used last: survives the next eviction
  for (int i = 16; i < 200; ++i) {
    ASSERT_TRUE(cache.get_or_parse(point_text(i)));
    // At most five new texts come between uses of point 0, well under the capacity of 16.
    if (i % 5 == 0) ASSERT_TRUE(cache.get_or_parse(point_text(0)));
    ASSERT_LE(cache.size(), 16u);
  }
  auto again = cache.get_or_parse(point_text(0));
  ASSERT_TRUE(again);
  // A fresh parse would also succeed; only the same pointer shows the entry stayed.
  EXPECT_EQ(again->get(), kept->get());
}

}  // namespace
}  // namespace ombrix
