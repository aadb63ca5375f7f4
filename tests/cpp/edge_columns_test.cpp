// Connection property columns against a plain map model: random sets,
// takes, clears and whole replacements over slot ranges that keep columns
// sparse, turn them dense, and mix kinds within a column (the odd values
// beside the array), with every read (one key, all keys in column order,
// presence) compared after each step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/values.h"
#include "graph/storage/edge_columns.h"

namespace ombrix {
namespace {

using Model = std::map<uint32_t, std::map<InternedKey, Value>>;

Value random_value(std::mt19937_64& rng, int kinds) {
  switch (rng() % kinds) {
    case 0:
      return Value::int64(static_cast<int64_t>(rng() % 1000) - 500);
    case 1:
      return Value::float64(static_cast<double>(rng() % 1000) / 8.0);
    case 2:
      return Value::boolean(rng() % 2 == 0);
    case 3:
      return Value::string("s" + std::to_string(rng() % 50));
    default:
      return Value::null();
  }
}

// The model lists a slot's values in the order their keys first appeared
// anywhere, as the columns do.
void expect_same(const EdgePropertyColumns& cols, const Model& model, const std::vector<InternedKey>& key_order,
                 uint32_t slot) {
  auto it = model.find(slot);
  PropertyPairs want;
  if (it != model.end())
    for (InternedKey k : key_order)
      if (auto v = it->second.find(k); v != it->second.end()) want.emplace_back(k, v->second);
  PropertyPairs got = cols.pairs(slot);
  ASSERT_EQ(got.size(), want.size()) << "slot " << slot;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, want[i].first) << "slot " << slot;
    EXPECT_TRUE(Value::cmp(got[i].second, want[i].second) == 0 && got[i].second.tag() == want[i].second.tag())
        << "slot " << slot << ": " << got[i].second.debug_text() << " vs " << want[i].second.debug_text();
  }
  EXPECT_EQ(cols.has_any(slot), !want.empty()) << "slot " << slot;
  for (InternedKey k : key_order) {
    auto v = cols.get(slot, k);
    const Value* m = nullptr;
    if (it != model.end())
      if (auto f = it->second.find(k); f != it->second.end()) m = &f->second;
    ASSERT_EQ(v.has_value(), m != nullptr) << "slot " << slot << " key " << k;
    if (m) EXPECT_EQ((*v)->tag(), m->tag());
  }
}

struct Case {
  const char* name;
  uint32_t slot_lo, slot_hi;  // slots drawn from [lo, hi)
  int kinds;                  // value kinds drawn (1: integers only)
  int keys;
  int steps;
};

class EdgeColumnsModel : public ::testing::TestWithParam<Case> {};

TEST_P(EdgeColumnsModel, AgreesWithMap) {
  const Case& c = GetParam();
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    std::mt19937_64 rng(seed);
    EdgePropertyColumns cols;
    Model model;
    std::vector<InternedKey> key_order;
    auto note_key = [&](InternedKey k) {
      if (std::find(key_order.begin(), key_order.end(), k) == key_order.end()) key_order.push_back(k);
    };
    for (int step = 0; step < c.steps; ++step) {
      const uint32_t slot = c.slot_lo + static_cast<uint32_t>(rng() % (c.slot_hi - c.slot_lo));
      const InternedKey key = static_cast<InternedKey>(10 + rng() % c.keys);
      const int op = static_cast<int>(rng() % 10);
      if (op < 6) {
        Value v = random_value(rng, c.kinds);
        note_key(key);
        model[slot][key] = v;
        cols.set(slot, key, std::move(v));
      } else if (op < 8) {
        std::optional<Value> want;
        if (auto it = model.find(slot); it != model.end()) {
          if (auto f = it->second.find(key); f != it->second.end()) {
            want = f->second;
            it->second.erase(f);
          }
        }
        auto got = cols.take(slot, key);
        ASSERT_EQ(got.has_value(), want.has_value());
        if (got) EXPECT_EQ(Value::cmp(*got, *want), 0);
      } else if (op < 9) {
        model.erase(slot);
        cols.clear(slot);
      } else {
        PropertyPairs pairs;
        model.erase(slot);
        for (int i = 0, n = static_cast<int>(rng() % 3); i < n; ++i) {
          InternedKey k = static_cast<InternedKey>(10 + rng() % c.keys);
          Value v = random_value(rng, c.kinds);
          note_key(k);
          model[slot].try_emplace(k, v);  // the first pair of a key wins
          pairs.emplace_back(k, std::move(v));
        }
        cols.assign(slot, std::move(pairs));
      }
      expect_same(cols, model, key_order, slot);
      if (::testing::Test::HasFailure()) return;
    }
    for (uint32_t s = c.slot_lo; s < c.slot_hi && s < c.slot_lo + 5000; ++s) expect_same(cols, model, key_order, s);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EdgeColumnsModel,
    ::testing::Values(Case{"dense_ints", 0, 300, 1, 2, 4000}, Case{"dense_mixed_kinds", 0, 400, 5, 3, 5000},
                      Case{"sparse_far_slots", 0, 4000000, 4, 3, 3000},
                      Case{"dense_high_base", 5000000, 5000500, 2, 2, 4000},
                      Case{"texts_mostly", 100, 700, 5, 1, 4000}),
    [](const auto& info) { return std::string(info.param.name); });

// Slots below a dense column's base and values of another kind stay readable
// beside the array, and a taken value leaves no trace.
TEST(EdgeColumns, OddValuesBesideTheArray) {
  EdgePropertyColumns cols;
  for (uint32_t s = 1000; s < 1200; ++s) cols.set(s, 1, Value::int64(s));
  cols.set(3, 1, Value::int64(-3));            // below the base
  cols.set(1100, 1, Value::string("eleven"));  // another kind
  cols.set(1101, 1, Value::null());            // a stored Null
  EXPECT_EQ((*cols.get(3, 1))->as_int64(), -3);
  EXPECT_EQ((*cols.get(1100, 1))->as_string(), "eleven");
  EXPECT_TRUE((*cols.get(1101, 1))->is_null());
  EXPECT_EQ((*cols.get(1102, 1))->as_int64(), 1102);
  cols.set(1100, 1, Value::int64(7));
  EXPECT_EQ((*cols.get(1100, 1))->as_int64(), 7);
  EXPECT_EQ(cols.take(1102, 1)->as_int64(), 1102);
  EXPECT_FALSE(cols.get(1102, 1).has_value());
  EXPECT_FALSE(cols.has_any(1102));
}

}  // namespace
}  // namespace ombrix
