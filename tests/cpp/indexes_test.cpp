/*
 * Checks the equality, range and composite indexes over node properties, both as first built and
 * as kept up to date through later writes. An index is created for a type and its property names,
 * reads the nodes in the type's list, and answers a lookup with node slots in a defined order.
 * Expected answers come from small tables, from an ordering written separately in the test, or
 * from building the same index again and comparing. Writes made through the test graph do not
 * reach an index by themselves, so an upkeep call has to follow them before the next lookup.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/indexes.h"

namespace ombrix {
namespace {

using Nodes = std::vector<uint32_t>;
using Props = std::vector<std::pair<std::string, Value>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A graph built node by node with map-layout properties.
struct TestGraph {
  // The helpers write straight to the graph and the type lists and leave the indexes alone. A test
  // that has created an index must call the upkeep itself after set, unset, remove or add.
  DirGraph g;
  int64_t next_id = 0;

  // Adds the node and (unless told otherwise) appends it to its type list.
  uint32_t add(std::string_view type, const Props& props, bool listed = true) {
    // A name given twice in the list keeps its last value.
    PropertyMap m;
    for (const auto& [k, v] : props) m.insert_or_assign(g.interner.get_or_intern(k), v);
    InternedKey t = g.interner.get_or_intern(type);
    // Ids count up from 0 in the order of the calls. They are separate from the properties, even
    // from a property that is named "id".
    auto n = g.graph.add_node(NodeData(t, Value::int64(next_id++), Value::string("t"),
                                       PropertyStorage::from_map(std::move(m))));
    EXPECT_TRUE(n.has_value());
    if (listed) g.type_indices.get_mut_or_insert(type).push_back(*n);
    return *n;
  }
  void set(uint32_t n, std::string_view p, Value v) {
    EXPECT_TRUE(g.graph.node_weight_mut(n)->properties.insert(g.interner.get_or_intern(p), std::move(v)));
  }
  void unset(uint32_t n, std::string_view p) {
    // The key is computed from the name alone, without the interner. Checking for a returned value
    // makes the test fail if the node did not have the property.
    EXPECT_TRUE(g.graph.node_weight_mut(n)->properties.remove(intern_key(p)).has_value());
  }
  void remove(std::string_view type, uint32_t n) {
    EXPECT_TRUE(g.graph.remove_node(n).has_value());
    // The slot has to leave the type list together with the node, or a later build would still
    // visit it. Erasing keeps the order of the other slots, which lookups depend on.
    std::erase(g.type_indices.get_mut_or_insert(type), n);
  }
};

// ---- equality index -----------------------------------------------------------

struct EqualityCase {
  // One node is made per entry of values, and expect names them by position, so the table does not
  // depend on slot numbers. The keys field is the count that building the index must return.
  const char* name;
  std::vector<std::optional<Value>> values;  // per node; none: no property
  Value probe;
  std::optional<std::vector<size_t>> expect;  // positions of the nodes found
  size_t keys;
};

TEST(EqualityIndex, BuildAndLookup) {
  // Lookups here compare kinds strictly: Int64 5 and Float64 5.0 are different keys, unlike in a
  // lookup by node id. A NaN is not counted as a key, so NaN and 1.0 give one key, and a point
  // that contains a NaN gives none. A stored Null does count, so Null, no property and 1 give two.
  const std::vector<EqualityCase> cases = {
      {"two keys, type-list order", {Value::string("x"), Value::string("y"), Value::string("x")},
       Value::string("x"), std::vector<size_t>{0, 2}, 2},
      {"absent value", {Value::string("x")}, Value::string("z"), std::nullopt, 1},
      {"Int64 is not Float64", {Value::int64(5)}, Value::float64(5.0), std::nullopt, 1},
      {"Float64 is not Int64", {Value::float64(5.0)}, Value::int64(5), std::nullopt, 1},
      {"signed zeros are one key", {Value::float64(0.0), Value::float64(-0.0)}, Value::float64(-0.0),
       std::vector<size_t>{0, 1}, 1},
      {"NaN is never found", {Value::float64(kNaN), Value::float64(1.0)}, Value::float64(kNaN),
       std::nullopt, 1},
      {"NaN inside a point", {Value::point(kNaN, 1.0)}, Value::point(kNaN, 1.0), std::nullopt, 0},
      {"list key", {Value::list({Value::int64(1), Value::string("a")}), std::nullopt},
       Value::list({Value::int64(1), Value::string("a")}), std::vector<size_t>{0}, 1},
      {"stored Null is a key", {Value::null(), std::nullopt, Value::int64(1)}, Value::null(),
       std::vector<size_t>{0}, 2},
      {"no node has it", {std::nullopt, std::nullopt}, Value::int64(1), std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph t;
    Nodes nodes;
    for (const auto& v : c.values) nodes.push_back(t.add("T", v ? Props{{"p", *v}} : Props{}));
    EXPECT_EQ(t.g.create_index("T", "p"), c.keys);
    // The index exists even when no node has the property and it holds zero keys, as in the last
    // case.
    EXPECT_TRUE(t.g.has_property_index("T", "p"));
    EXPECT_TRUE(t.g.has_any_property_index("T", "p"));
    std::optional<Nodes> want;
    if (c.expect) {
      want.emplace();
      for (size_t i : *c.expect) want->push_back(nodes[i]);
    }
    // A value that is not found must give no list at all, which differs from an empty list.
    EXPECT_EQ(t.g.lookup_property_index("T", "p", c.probe), want);
  }
}

TEST(EqualityIndex, OnlyTheTypesOwnProperties) {
  TestGraph t;
  uint32_t a = t.add("T", {{"id", Value::int64(7)}});
  t.add("T", {});                              // its id is 1, not a property
  t.add("U", {{"id", Value::int64(7)}});       // another type
  t.add("T", {{"id", Value::int64(7)}}, false);  // not in the type list
  // Only the first node counts. The second has no such property, the third is of type "U", and the
  // fourth is missing from the type list that the build walks.
  EXPECT_EQ(t.g.create_index("T", "id"), 1u);
  EXPECT_EQ(t.g.lookup_property_index("T", "id", Value::int64(7)), Nodes{a});
  EXPECT_EQ(t.g.lookup_property_index("T", "id", Value::int64(1)), std::nullopt);
  // A type without nodes still gets an index, so it is reported as existing although each lookup
  // in it finds nothing.
  EXPECT_EQ(t.g.create_index("Empty", "p"), 0u);
  EXPECT_TRUE(t.g.has_property_index("Empty", "p"));
  EXPECT_EQ(t.g.lookup_property_index("Empty", "p", Value::int64(1)), std::nullopt);
  EXPECT_EQ(t.g.lookup_property_index("T", "missing", Value::int64(7)), std::nullopt);
  EXPECT_FALSE(t.g.has_property_index("T", "missing"));
  EXPECT_FALSE(t.g.has_any_property_index("T", "missing"));
}

TEST(EqualityIndex, CompactLayoutNullIsAbsent) {
  // A compact slot holding Null reads as no value, so the node is left out;
  // a map-layout node that stores Null is filed under Null.
  TestGraph t;
  // Adding a node in the compact layout needs slots that already know the property's key.
  SharedSlots slots(*PropertySlots::from_keys({t.g.interner.get_or_intern("p")}));
  auto compact = t.g.graph.add_node(NodeData(intern_key("T"), Value::int64(1), Value(),
                                             PropertyStorage::compact_from_pairs({{intern_key("p"), Value()}}, slots)));
  ASSERT_TRUE(compact.has_value());
  t.g.type_indices.get_mut_or_insert("T").push_back(*compact);
  uint32_t stored = t.add("T", {{"p", Value::null()}});
  // The single key is the Null of the map-layout node. Had the compact node been filed too, the
  // lookup below would return both slots.
  EXPECT_EQ(t.g.create_index("T", "p"), 1u);
  EXPECT_EQ(t.g.lookup_property_index("T", "p", Value::null()), Nodes{stored});
}

// ---- range index ----------------------------------------------------------------

// An order written from the rules, independent of Value::cmp: variant rank
// first, then the payload; every NaN equal and above every other Float64.
int oracle_rank(const Value& v) {
  // A kind's position in this table is its rank, so any Int64 comes before any Float64 whatever
  // their values.
  static const ValueTag order[] = {ValueTag::Null, ValueTag::Boolean, ValueTag::UniqueId,
                                   ValueTag::Int64, ValueTag::Float64, ValueTag::String,
                                   ValueTag::DateTime};
  for (int i = 0; i < 7; ++i)
    if (order[i] == v.tag()) return i;
  // Lists, points and other kinds have no place in the table. This marks the test as failed but
  // lets it go on, so a value still has to be returned.
  ADD_FAILURE() << "kind outside the oracle";
  return 99;
}

// Uses nothing but the less-than operator and gives -1, 0 or 1. Two doubles of which one is NaN
// would come out as 0, so the caller must deal with NaN first.
template <class T>
int three(T a, T b) { return a < b ? -1 : b < a ? 1 : 0; }

int oracle_cmp(const Value& a, const Value& b) {
  // The payloads are compared only when the ranks agree, which is why the accessors below can read
  // both values as the same kind.
  if (int c = three(oracle_rank(a), oracle_rank(b))) return c;
  switch (a.tag()) {
    case ValueTag::Null: return 0;
    case ValueTag::Boolean: return three(int(a.as_boolean()), int(b.as_boolean()));
    case ValueTag::UniqueId: return three(a.as_unique_id(), b.as_unique_id());
    case ValueTag::Int64: return three(a.as_int64(), b.as_int64());
    case ValueTag::Float64: {
      double x = a.as_float64(), y = b.as_float64();
      // Comparing the two NaN flags as 0 and 1 gives the wanted order: NaN against 3.0 is 1
      // against 0 and so greater, while NaN against NaN is equal.
      if (std::isnan(x) || std::isnan(y)) return three(int(std::isnan(x)), int(std::isnan(y)));
      return three(x, y);
    }
    case ValueTag::String: return three(a.as_string(), b.as_string());
    case ValueTag::DateTime: return three(a.as_date().repr(), b.as_date().repr());
    default: return 0;
  }
}

bool oracle_inside(const Value& v, const RangeBound& lo, const RangeBound& hi) {
  using K = RangeBound::Kind;
  // An open bound matches none of these four tests and therefore sets no limit on its side.
  if (lo.kind == K::Inclusive && oracle_cmp(v, lo.value) < 0) return false;
  if (lo.kind == K::Exclusive && oracle_cmp(v, lo.value) <= 0) return false;
  if (hi.kind == K::Inclusive && oracle_cmp(v, hi.value) > 0) return false;
  if (hi.kind == K::Exclusive && oracle_cmp(v, hi.value) >= 0) return false;
  return true;
}

std::vector<Value> mixed_values() {
  // There are 21 values that make 20 distinct keys, as the two zeros are equal. Numbers such as 5
  // and 10 appear in more than one kind to show that kind decides before size.
  return {Value::null(), Value::boolean(false), Value::boolean(true), Value::unique_id(3),
          Value::unique_id(10), Value::int64(-4), Value::int64(5), Value::int64(10),
          Value::int64(25), Value::float64(-kInf), Value::float64(-0.0), Value::float64(0.0),
          Value::float64(1.5), Value::float64(5.0), Value::float64(kInf), Value::float64(kNaN),
          Value::string(""), Value::string("abc"), Value::string("b"),
          Value::date(*Date::from_ymd(2020, 1, 2)), Value::date(*Date::from_ymd(1969, 12, 31))};
}

std::vector<RangeBound> all_bounds() {
  // One open bound and two for each of the 21 values make 43.
  std::vector<RangeBound> out{RangeBound::open()};
  for (const Value& v : mixed_values()) {
    out.push_back(RangeBound::inclusive(v));
    out.push_back(RangeBound::exclusive(v));
  }
  return out;
}

TEST(RangeIndex, AgreesWithSortingOracle) {
  // Each mixed value on several nodes, the type list shuffled, some nodes
  // without the property: the query must give the nodes of every key inside
  // the bounds, keys ascending, each key's nodes in type-list order.
  TestGraph t;
  std::vector<Value> values = mixed_values();
  std::vector<std::pair<uint32_t, std::optional<Value>>> held;
  // The nodes are created outside the type list, which is filled further down from the shuffled
  // order. Otherwise slot order and list order would be the same and the test could not tell them
  // apart.
  for (int copy = 0; copy < 3; ++copy)
    for (const Value& v : values) held.emplace_back(t.add("T", {{"p", v}}, false), v);
  for (int i = 0; i < 5; ++i) held.emplace_back(t.add("T", {}, false), std::nullopt);
  // The fixed seed gives the same shuffle on each run with a given library.
  std::mt19937 rng(7);
  std::shuffle(held.begin(), held.end(), rng);
  for (const auto& [n, v] : held) t.g.type_indices.get_mut_or_insert("T").push_back(n);

  EXPECT_EQ(t.g.create_range_index("T", "p"), values.size() - 1);  // -0.0 and 0.0 are one key
  std::vector<RangeBound> bounds = all_bounds();
  size_t checked = 0;
  for (const RangeBound& lo : bounds) {
    for (const RangeBound& hi : bounds) {
      std::vector<std::pair<Value, uint32_t>> want;
      for (const auto& [n, v] : held)
        if (v && oracle_inside(*v, lo, hi)) want.emplace_back(*v, n);
      // The sort must be stable. The candidates were gathered in type-list order, and equal keys
      // have to keep it; a plain sort could swap nodes that share a key, including those holding
      // -0.0 and 0.0.
      std::stable_sort(want.begin(), want.end(),
                       [](const auto& a, const auto& b) { return oracle_cmp(a.first, b.first) < 0; });
      Nodes want_nodes;
      for (const auto& [v, n] : want) want_nodes.push_back(n);
      auto got = t.g.range_index_query("T", "p", lo, hi);
      ASSERT_TRUE(got.has_value());
      // Stops at the first difference, since one wrong key could otherwise repeat its message over
      // many of the pairs of bounds.
      ASSERT_EQ(*got, want_nodes) << "lower " << int(lo.kind) << " " << lo.value.debug_text()
                                  << ", upper " << int(hi.kind) << " " << hi.value.debug_text();
      ++checked;
    }
  }
  // Confirms that all 43 * 43 = 1849 pairs were compared, those with the lower bound above the
  // upper one included.
  EXPECT_EQ(checked, bounds.size() * bounds.size());
}

TEST(RangeIndex, BoundCases) {
  TestGraph t;
  // The nodes are added out of key order, so a query that merely followed the type list would
  // fail.
  uint32_t n20 = t.add("T", {{"p", Value::int64(20)}});
  uint32_t n30 = t.add("T", {{"p", Value::int64(30)}});
  uint32_t n15 = t.add("T", {{"p", Value::float64(1.5)}});
  uint32_t nabc = t.add("T", {{"p", Value::string("abc")}});
  uint32_t n10 = t.add("T", {{"p", Value::int64(10)}});
  uint32_t nan1 = t.add("T", {{"p", Value::float64(kNaN)}});
  uint32_t nan2 = t.add("T", {{"p", Value::float64(-kNaN)}});
  // Seven nodes give six keys, because the two NaNs share one although their signs differ.
  ASSERT_EQ(t.g.create_range_index("T", "p"), 6u);
  using B = RangeBound;
  struct Case {
    const char* name;
    B lo, hi;
    Nodes want;
  };
  // The full key order is Int64 10, 20, 30, then Float64 1.5 and NaN, then "abc". A range above
  // Int64 25 therefore includes 1.5. Bounds that cross, or that exclude the only point between
  // them, must give an empty list and not fail. Nothing ranks below Null, so an upper bound
  // excluding Null leaves nothing.
  const std::vector<Case> cases = {
      {"ranks above Int64 follow it", B::exclusive(Value::int64(25)), B::open(), {n30, n15, nan1, nan2, nabc}},
      {"point range", B::inclusive(Value::int64(10)), B::inclusive(Value::int64(10)), {n10}},
      {"both exclusive, equal", B::exclusive(Value::int64(10)), B::exclusive(Value::int64(10)), {}},
      {"lower after upper", B::inclusive(Value::int64(20)), B::inclusive(Value::int64(10)), {}},
      {"NaNs reached from a Float64", B::exclusive(Value::float64(1e300)), B::open(), {nan1, nan2, nabc}},
      {"NaN as upper bound", B::exclusive(Value::float64(1.5)), B::inclusive(Value::float64(kNaN)), {nan1, nan2}},
      {"open both", B::open(), B::open(), {n10, n20, n30, n15, nan1, nan2, nabc}},
      {"below everything", B::open(), B::exclusive(Value::null()), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.g.range_index_query("T", "p", c.lo, c.hi), c.want);
  }
  // Asking for a property that has no range index gives none, so a caller can tell it from a range
  // that matches no node.
  EXPECT_EQ(t.g.range_index_query("T", "q", B::open(), B::open()), std::nullopt);
  // An index that exists but is empty answers an empty list, not none.
  EXPECT_EQ(t.g.create_range_index("Empty", "p"), 0u);
  EXPECT_EQ(t.g.range_index_query("Empty", "p", B::open(), B::open()), Nodes{});
}

// ---- composite index ------------------------------------------------------------

TEST(CompositeIndex, BuildAndLookup) {
  // The nodes differ in which of the two indexed properties they have, so the tuples formed are
  // (1, Null), (Null, Null), (1, "x") twice, and one with a NaN.
  TestGraph t;
  uint32_t only_a = t.add("T", {{"a", Value::int64(1)}});
  t.add("T", {{"c", Value::int64(1)}});  // neither a nor b
  uint32_t both = t.add("T", {{"a", Value::int64(1)}, {"b", Value::string("x")}});
  uint32_t both2 = t.add("T", {{"a", Value::int64(1)}, {"b", Value::string("x")}});
  t.add("T", {{"a", Value::float64(kNaN)}, {"b", Value::string("x")}});  // never reachable
  const std::vector<std::string> ab{"a", "b"}, ba{"b", "a"}, none{};
  // The two keys are (1, Null) and (1, "x"). The tuple of Nulls is left out, and the one with a
  // NaN is not counted.
  EXPECT_EQ(t.g.create_composite_index("T", ab), 2u);
  EXPECT_EQ(t.g.create_composite_index("T", none), 0u);
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::vector<Value> values;
    std::optional<Nodes> want;
  };
  // The list of names is part of the index's identity, order included: an index on a, b does not
  // answer for b, a even when the values are swapped to match. Values are compared by kind, as in
  // the equality index, so 1.0 does not find 1.
  const std::vector<Case> cases = {
      {"missing property is Null", ab, {Value::int64(1), Value::null()}, Nodes{only_a}},
      {"full tuple", ab, {Value::int64(1), Value::string("x")}, Nodes{both, both2}},
      {"Float64 is not Int64", ab, {Value::float64(1.0), Value::string("x")}, std::nullopt},
      {"names in another order", ba, {Value::string("x"), Value::int64(1)}, std::nullopt},
      {"tuple length differs", ab, {Value::int64(1)}, std::nullopt},
      {"all Null is never kept", ab, {Value::null(), Value::null()}, std::nullopt},
      {"NaN is never found", ab, {Value::float64(kNaN), Value::string("x")}, std::nullopt},
      {"empty list index", none, {}, std::nullopt},
      {"no such index", {"a"}, {Value::int64(1)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(t.g.lookup_composite_index("T", c.names, c.values), c.want);
  }
}

TEST(CompositeIndex, SeesValuesWrittenAfterCreation) {
  TestGraph t;
  const std::vector<std::string> ab{"a", "b"};
  uint32_t n = t.add("T", {{"a", Value::int64(1)}, {"b", Value::int64(2)}});
  uint32_t m = t.add("T", {{"a", Value::int64(1)}, {"b", Value::int64(2)}});
  ASSERT_EQ(t.g.create_composite_index("T", ab), 1u);
  // Leaving out b asks for the tuple with Null in its place, which is how a node without that
  // property is filed.
  auto find = [&](int64_t a, std::optional<int64_t> b) {
    std::vector<Value> v{Value::int64(a), b ? Value::int64(*b) : Value::null()};
    return t.g.lookup_composite_index("T", ab, v);
  };

  // The named upkeep of a property write.
  t.set(n, "a", Value::int64(9));
  // The node moves from (1, 2) to (9, 2), while its twin m must stay under the old tuple.
  t.g.update_composite_indices_for_node("T", n, "a");
  EXPECT_EQ(find(9, 2), Nodes{n});
  EXPECT_EQ(find(1, 2), Nodes{m});
  // A property the index does not cover changes nothing.
  t.set(n, "c", Value::int64(9));
  t.g.update_composite_indices_for_node("T", n, "c");
  EXPECT_EQ(find(9, 2), Nodes{n});

  // The general hook: removal of both properties takes the node out.
  t.unset(n, "a");
  t.unset(n, "b");
  // With a and b both gone the node's tuple is all Null, so it must leave the index and not be
  // filed again. One entry remains, which is m.
  t.g.index_node_changed(n);
  EXPECT_EQ(find(9, 2), std::nullopt);
  EXPECT_EQ(t.g.composite_indices.begin()->second.total_entries(), 1u);
  // A node added after creation.
  uint32_t k = t.add("T", {{"a", Value::int64(1)}});
  t.g.index_node_changed(k);
  // The new node has no b, so it is filed under (1, Null) and does not join m under (1, 2).
  EXPECT_EQ(find(1, std::nullopt), Nodes{k});

  // The named upkeep leaves a node without record alone; the general hook
  // takes it out.
  t.remove("T", m);
  t.g.update_composite_indices_for_node("T", m, "a");
  EXPECT_EQ(find(1, 2), Nodes{m});
  // This hook runs after the removal, finds no node in the slot and drops the entry that the named
  // upkeep left behind.
  t.g.index_node_changed(m);
  EXPECT_EQ(find(1, 2), std::nullopt);
}

TEST(CompositeIndex, CloneHasItsOwnIndexes) {
  TestGraph t;
  const std::vector<std::string> ab{"a", "b"};
  uint32_t n = t.add("T", {{"a", Value::int64(1)}, {"b", Value::int64(2)}});
  t.g.create_index("T", "a");
  t.g.create_range_index("T", "a");
  t.g.create_composite_index("T", ab);
  // The clone is taken once all three indexes exist, so it has to bring its own copy of each.
  DirGraph c = t.g.clone();
  // The write and the upkeep call go to the clone alone. An index shared between the two graphs
  // would show up below as the value 5 found in the original, or the value 1 missing from it.
  ASSERT_TRUE(c.graph.node_weight_mut(n)->properties.insert(intern_key("a"), Value::int64(5)));
  c.index_node_changed(n);
  std::vector<Value> old_tuple{Value::int64(1), Value::int64(2)}, new_tuple{Value::int64(5), Value::int64(2)};
  EXPECT_EQ(c.lookup_composite_index("T", ab, new_tuple), Nodes{n});
  EXPECT_EQ(c.lookup_property_index("T", "a", Value::int64(5)), Nodes{n});
  EXPECT_EQ(c.range_index_query("T", "a", RangeBound::inclusive(Value::int64(5)), RangeBound::open()), Nodes{n});
  // The original still answers from its own, unchanged indexes.
  EXPECT_EQ(t.g.lookup_composite_index("T", ab, old_tuple), Nodes{n});
  EXPECT_EQ(t.g.lookup_property_index("T", "a", Value::int64(1)), Nodes{n});
  EXPECT_EQ(t.g.lookup_property_index("T", "a", Value::int64(5)), std::nullopt);
}

// ---- upkeep: no write path leaves an index stale --------------------------------

// key text -> nodes, in the index's own key order (sorted for hashed maps),
// nodes sorted: what every lookup of the index can answer, up to list order.
template <class Index, class KeyText>
std::vector<std::pair<std::string, Nodes>> contents(const Index& index, KeyText text, bool sort_keys) {
  // Each node list is sorted because a kept index and a new build may order the same nodes
  // differently: a moved node goes to the end of its list, while a build follows the type list.
  // Without sorting, correct indexes would compare as different.
  std::vector<std::pair<std::string, Nodes>> out;
  for (const auto& [k, list] : index) {
    Nodes nodes(list.begin(), list.end());
    std::sort(nodes.begin(), nodes.end());
    out.emplace_back(text(k), std::move(nodes));
  }
  if (sort_keys) std::sort(out.begin(), out.end());
  return out;
}

std::string value_text(const Value& v) { return v.debug_text(); }
std::string tuple_text(const ValueTuple& t) {
  std::string s;
  // A separator after every value keeps the parts of the tuple apart in the text.
  for (const auto& v : t) s += v.debug_text() + "|";
  return s;
}

// The contents of the three indexes in comparable form, so one comparison covers them all.
struct Snapshot {
  std::vector<std::pair<std::string, Nodes>> eq, range, comp;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

Snapshot snapshot(const DirGraph& g) {
  // The keys are fixed, so a test must have created the indexes on p and on p with q before taking
  // a snapshot; at throws when one is missing. Range keys are left unsorted, which makes their
  // order part of the comparison.
  return {contents(g.property_indices.at(PropertyIndexKey("T", "p")), value_text, true),
          contents(g.range_indices.at(PropertyIndexKey("T", "p")), value_text, false),
          contents(g.composite_indices.at(CompositeIndexKey("T", {"p", "q"})), tuple_text, true)};
}

// The maintained indexes must hold exactly what a fresh build would hold.
void expect_fresh(TestGraph& t, const char* step) {
  SCOPED_TRACE(step);
  // Must be taken before the rebuild, which replaces the indexes being checked. The rebuilt ones
  // then stay in the graph, so the next step of the test starts from lists in type-list order.
  Snapshot kept = snapshot(t.g);
  t.g.create_index("T", "p");
  t.g.create_range_index("T", "p");
  t.g.create_composite_index("T", std::vector<std::string>{"p", "q"});
  EXPECT_EQ(kept, snapshot(t.g));
}

// Runs additions, writes, removals and slot reuse one after another on the same graph, comparing
// with a new build after each of these steps.
TEST(IndexUpkeep, EveryWritePathKeepsIndexesCurrent) {
  TestGraph t;
  Nodes nodes;
  for (int i = 0; i < 6; ++i)
    nodes.push_back(t.add("T", {{"p", Value::int64(i % 3)}, {"q", Value::string(i % 2 ? "odd" : "even")}}));
  // A node of another type that holds a value also used by "T". It must not turn up in any of the
  // indexes.
  t.add("U", {{"p", Value::int64(0)}});
  t.g.create_index("T", "p");
  t.g.create_range_index("T", "p");
  t.g.create_composite_index("T", std::vector<std::string>{"p", "q"});

  // A batch addition, one call for the whole batch.
  Nodes batch;
  for (int i = 0; i < 50; ++i)
    batch.push_back(t.add("T", {{"p", i % 7 == 0 ? Value::float64(kNaN) : Value::int64(i % 5)},
                                {"q", Value::string("b")}}));
  t.g.index_nodes_changed(batch);
  // Ten of the fifty have i % 5 equal to 4, but 14 and 49 are also multiples of 7 and hold NaN,
  // which leaves eight. None of the first six nodes has the value 4.
  EXPECT_EQ(t.g.lookup_property_index("T", "p", Value::int64(4))->size(), 8u);
  expect_fresh(t, "batch addition");

  // Property writes: set, overwrite with the same value, change kind, remove.
  t.set(nodes[0], "p", Value::int64(2));
  t.set(nodes[1], "p", Value::int64(1));  // unchanged
  // The number stays 2 but its kind changes, so the node must move to another key.
  t.set(nodes[2], "p", Value::float64(2.0));
  t.unset(nodes[3], "p");
  t.set(batch[0], "p", Value::int64(100));  // NaN to a findable value
  // The first node is listed twice, and the second pass must not file it again.
  t.g.index_nodes_changed(Nodes{nodes[0], nodes[1], nodes[2], nodes[3], batch[0], nodes[0]});
  EXPECT_EQ(t.g.lookup_property_index("T", "p", Value::int64(100)), Nodes{batch[0]});
  EXPECT_EQ(t.g.lookup_property_index("T", "p", Value::float64(2.0)), Nodes{nodes[2]});
  expect_fresh(t, "property writes");

  // Node removal, then reuse of the vacated slot by a node of another type:
  // the hook runs only after both.
  t.remove("T", batch[1]);
  // The slot is empty when this runs, so the index has to find the old entry from the slot number
  // alone.
  t.g.index_node_changed(batch[1]);
  t.remove("T", nodes[4]);
  uint32_t reused = t.add("U", {{"p", Value::int64(1)}});
  // The rest of this step proves something only if the new node really took the slot just vacated.
  ASSERT_EQ(reused, nodes[4]);
  // The new node holds the same value 1 as the one it replaced, so comparing values would show no
  // change. Only its type tells the hook to take the slot out of the "T" indexes.
  t.g.index_node_changed(reused);
  expect_fresh(t, "removal and slot reuse");
  auto ones = t.g.lookup_property_index("T", "p", Value::int64(1));
  ASSERT_TRUE(ones.has_value());
  EXPECT_EQ(std::count(ones->begin(), ones->end(), reused), 0);

  // A node whose key stayed keeps its place; a moved one goes to the end.
  Nodes before = *t.g.lookup_property_index("T", "p", Value::int64(2));
  // A list of one or two nodes would say too little about order when one node is moved to the end.
  ASSERT_GE(before.size(), 3u);
  t.g.index_nodes_changed(before);
  EXPECT_EQ(t.g.lookup_property_index("T", "p", Value::int64(2)), before);
  t.set(before[0], "p", Value::int64(3));
  t.set(before[0], "p", Value::int64(2));
  // Two writes with a single call after them bring the node back to its old key before the index
  // looks, so its place is kept.
  t.g.index_node_changed(before[0]);
  EXPECT_EQ(t.g.lookup_property_index("T", "p", Value::int64(2)), before);  // never left
  t.set(before[0], "p", Value::int64(3));
  // Here the index is told in between, so the node leaves the list for 2 and later joins it again
  // at the end: a list a, b, c becomes b, c, a.
  t.g.index_node_changed(before[0]);
  t.set(before[0], "p", Value::int64(2));
  t.g.index_node_changed(before[0]);
  Nodes rotated(before.begin() + 1, before.end());
  rotated.push_back(before[0]);
  EXPECT_EQ(t.g.lookup_property_index("T", "p", Value::int64(2)), rotated);
}

TEST(IndexUpkeep, CopiesKeepTheirOwnLinks) {
  // A copied index must re-link its nodes to its own entries: dropping the
  // original and then editing the copy touches only the copy.
  TestGraph t;
  uint32_t a = t.add("T", {{"p", Value::string("long enough to live on the heap")}});
  uint32_t b = t.add("T", {{"p", Value::string("long enough to live on the heap")}});
  t.g.create_index("T", "p");
  t.g.create_range_index("T", "p");
  // One index is copied by construction and the other by assignment, as each route has to set up
  // the links anew.
  auto eq = std::make_unique<EqualityIndex>(t.g.property_indices.at(PropertyIndexKey("T", "p")));
  RangeIndex range;
  range = t.g.range_indices.at(PropertyIndexKey("T", "p"));
  // Destroying the originals first means that a link still pointing into them would lead to freed
  // memory when the copies are edited.
  t.g.property_indices.clear();
  t.g.range_indices.clear();
  EXPECT_TRUE(eq->unfile(a));
  EXPECT_TRUE(range.unfile(a));
  // Taking out the first node must leave the key in place with the second one still under it.
  EXPECT_EQ(*eq->find(Value::string("long enough to live on the heap")), IndexNodeList{b});
  // A move must carry the links along, and the source is destroyed before the moved index is used.
  EqualityIndex moved = std::move(*eq);
  eq.reset();
  EXPECT_TRUE(moved.unfile(b));
  // Once its last node is gone the key goes too, so the index counts as empty. Taking the same
  // node out again returns false.
  EXPECT_TRUE(moved.empty());
  EXPECT_FALSE(moved.unfile(b));
}

// ---- saved key lists ------------------------------------------------------------

TEST(IndexKeys, RebuildFromSavedListsAndCollect) {
  TestGraph t;
  uint32_t n = t.add("T", {{"p", Value::int64(1)}, {"q", Value::int64(2)}});
  // The lists are filled in by hand, standing for what a load would bring. "Gone" has no nodes in
  // this graph.
  t.g.property_index_keys = {{"T", "p"}, {"Gone", "p"}};
  t.g.composite_index_keys = {{"T", {"p", "q"}}};
  t.g.range_index_keys = {{"T", "q"}};
  // Copies are kept because the rebuild must leave the three lists exactly as they were.
  auto saved = std::make_tuple(t.g.property_index_keys, t.g.composite_index_keys, t.g.range_index_keys);
  t.g.rebuild_indexes_from_keys();
  EXPECT_EQ(std::make_tuple(t.g.property_index_keys, t.g.composite_index_keys, t.g.range_index_keys), saved);

  EXPECT_EQ(t.g.lookup_property_index("T", "p", Value::int64(1)), Nodes{n});
  // The index is rebuilt even though its type has no nodes, so it exists and is empty.
  EXPECT_TRUE(t.g.has_property_index("Gone", "p"));
  std::vector<Value> tuple{Value::int64(1), Value::int64(2)};
  EXPECT_EQ(t.g.lookup_composite_index("T", std::vector<std::string>{"p", "q"}, tuple), Nodes{n});
  EXPECT_EQ(t.g.range_index_query("T", "q", RangeBound::inclusive(Value::int64(2)), RangeBound::open()), Nodes{n});

  auto keys = collect_property_index_keys(t.g.property_indices);
  // The collected order is not relied on, so the keys are sorted before comparing. The two checks
  // below need no sorting, having one key each.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<PropertyIndexKey>{{"Gone", "p"}, {"T", "p"}}));
  EXPECT_EQ(collect_range_index_keys(t.g.range_indices), (std::vector<PropertyIndexKey>{{"T", "q"}}));
  EXPECT_EQ(collect_composite_index_keys(t.g.composite_indices), t.g.composite_index_keys);
}

}  // namespace
}  // namespace ombrix
