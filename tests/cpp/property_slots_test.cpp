#include <gtest/gtest.h>

#include "graph/property_slots.h"

namespace ombrix {
namespace {

TEST(PropertySlots, SlotsFollowFirstOccurrence) {
  auto s = PropertySlots::from_keys({11, 22, 11, 33});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->keys(), (std::vector<InternedKey>{11, 22, 33}));
  EXPECT_EQ(s->slot_of(11), 0);
  EXPECT_EQ(s->slot_of(22), 1);
  EXPECT_EQ(s->slot_of(33), 2);
  EXPECT_EQ(s->slot_of(44), std::nullopt);
  EXPECT_EQ(*s->slot_or_insert(22), 1);
  EXPECT_EQ(s->len(), 3u);
  EXPECT_EQ(*s->slot_or_insert(44), 3);
  EXPECT_EQ(s->keys().back(), 44u);

  auto empty = PropertySlots::from_keys({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->len(), 0u);
  EXPECT_EQ(*empty->slot_or_insert(5), 0);
}

TEST(PropertySlots, CopyOnWriteLeavesOtherHoldersUnchanged) {
  SharedSlots a(*PropertySlots::from_keys({1, 2}));
  SharedSlots b = a;  // a second holder of the same layout
  ASSERT_TRUE(a.same_as(b));
  EXPECT_EQ(*a.make_mut().slot_or_insert(3), 2);
  EXPECT_FALSE(a.same_as(b));
  EXPECT_EQ(a->len(), 3u);
  EXPECT_EQ(b->len(), 2u);
  EXPECT_EQ(b->slot_of(3), std::nullopt);
  // Old slots keep their meaning in the copy.
  EXPECT_EQ(a->slot_of(1), b->slot_of(1));
  EXPECT_EQ(a->slot_of(2), b->slot_of(2));
  // An unshared holder is changed in place.
  const PropertySlots* before = &a.get();
  (void)a.make_mut().slot_or_insert(4);
  EXPECT_EQ(&a.get(), before);
}

TEST(PropertySlots, AFullLayoutRefusesAnotherKey) {
  std::vector<InternedKey> keys(PropertySlots::kMaxKeys);
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = 1000 + i;
  auto s = PropertySlots::from_keys(keys);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->slot_of(1000 + 65535), 65535);
  // A known key still resolves; a new one is refused, never wrapped to 0.
  EXPECT_EQ(*s->slot_or_insert(1000), 0);
  auto r = s->slot_or_insert(7);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphErrorKind::InvalidArgumentMsg);
  EXPECT_NE(r.error().message().find("65536"), std::string::npos);
  EXPECT_EQ(s->len(), PropertySlots::kMaxKeys);
  EXPECT_EQ(s->slot_of(7), std::nullopt);

  keys.push_back(7);
  EXPECT_FALSE(PropertySlots::from_keys(keys));
}

}  // namespace
}  // namespace ombrix
