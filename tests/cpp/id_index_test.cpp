/*
 * Checks how a node is found by its id when the id asked for and the id stored may be of different
 * kinds. An id goes through a built index in one of two forms, through a scan of the type's nodes
 * when no index exists, or through an id map built for a load, and each path has its own rules for
 * converting. Small graphs with known slots supply the expected answers, while prefixed ids are
 * compared with a regular expression and the fast map lookup with the general one. Building an
 * index changes which path a lookup takes, so the order of building and asking matters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

#include "graph/dir_graph.h"

namespace ombrix {
namespace {

// A graph with nodes of type "T" (ids as given) and of type "U".
DirGraph graph_with_ids(const std::vector<Value>& ids) {
  // Slots follow the order of the ids given, so a lookup result is the position in that list. The
  // "U" node comes last, and every "T" node has the title "x".
  DirGraph g;
  InternedKey t = g.interner.get_or_intern("T");
  for (const auto& id : ids) {
    auto n = g.graph.add_node(NodeData(t, id, Value::string("x"), PropertyStorage()));
    EXPECT_TRUE(n);
    g.type_indices.get_mut_or_insert("T").push_back(*n);
  }
  InternedKey u = g.interner.get_or_intern("U");
  auto n = g.graph.add_node(NodeData(u, Value::unique_id(7), Value(), PropertyStorage()));
  g.type_indices.get_mut_or_insert("U").push_back(*n);
  return g;
}

// One id and the slot that each path must answer, with none meaning not found.
struct LookupCase {
  const char* what;
  Value id;
  std::optional<uint32_t> unique_form;   // index over UniqueId ids
  std::optional<uint32_t> general_form;  // index over Int64 ids
  std::optional<uint32_t> scan_unique;   // no index, UniqueId ids
};

TEST(LookupById, EachPathConvertsAsItShould) {
  const double two32 = 4294967296.0;
  // The id 7 sits in slot 1 of all three graphs, hence the 1s. 2^32+7 would become 7 if it were
  // cut to 32 bits and would wrongly find that node. Both index forms accept the whole float 7.0
  // and the prefixed "Q7", while the scan accepts neither.
  const std::vector<LookupCase> cases = {
      {"Int64 7", Value::int64(7), 1, 1, 1},
      {"UniqueId 7", Value::unique_id(7), 1, 1, 1},
      {"Float64 7.0", Value::float64(7.0), 1, 1, std::nullopt},
      {"Float64 7.5", Value::float64(7.5), std::nullopt, std::nullopt, std::nullopt},
      {"Int64 2^32+7", Value::int64(int64_t(two32) + 7), std::nullopt, std::nullopt, std::nullopt},
      {"String Q7", Value::string("Q7"), 1, 1, std::nullopt},
      {"String 7", Value::string("7"), std::nullopt, std::nullopt, std::nullopt},
      // A huge float never saturates into the largest integer.
      {"Float64 1e30", Value::float64(1e30), std::nullopt, std::nullopt, std::nullopt},
      {"Float64 NaN", Value::float64(std::nan("")), std::nullopt, std::nullopt, std::nullopt},
      {"Int64 -1", Value::int64(-1), std::nullopt, std::nullopt, std::nullopt},
  };
  // Node 0 has id 3, node 1 has id 7; the last case table line adds 2^63-1.
  DirGraph unique = graph_with_ids({Value::unique_id(3), Value::unique_id(7)});
  DirGraph general = graph_with_ids({Value::int64(3), Value::int64(7), Value::int64(INT64_MAX)});
  DirGraph scan = graph_with_ids({Value::unique_id(3), Value::unique_id(7)});
  // Only two of the graphs get an index. The third must stay without one, or its lookups would no
  // longer take the scan path.
  unique.build_id_index_for_type("T");
  general.build_id_index_for_type("T");
  ASSERT_TRUE(unique.id_indices.get("T")->is_unique_id_form());
  ASSERT_FALSE(general.id_indices.get("T")->is_unique_id_form());
  for (const auto& c : cases) {
    EXPECT_EQ(unique.lookup_by_id("T", c.id), c.unique_form) << c.what;
    EXPECT_EQ(general.lookup_by_id("T", c.id), c.general_form) << c.what;
    EXPECT_EQ(scan.lookup_by_id("T", c.id), c.scan_unique) << c.what;
  }
  // The scan path builds nothing.
  EXPECT_FALSE(scan.id_indices.contains_type("T"));
  // 9.3e18 lies above 2^63 - 1, about 9.22e18. Clamping it to the largest integer would find slot
  // 2, which holds exactly that id.
  EXPECT_EQ(general.lookup_by_id("T", Value::float64(9.3e18)), std::nullopt);
  EXPECT_EQ(general.lookup_by_id("T", Value::int64(INT64_MAX)), 2u);
  // Another type's node is not found through this type.
  EXPECT_EQ(unique.lookup_by_id("U", Value::int64(3)), std::nullopt);
  // A type the graph has never seen gives no result and is not an error.
  EXPECT_EQ(unique.lookup_by_id("Nope", Value::int64(3)), std::nullopt);
}

TEST(IdIndex, ConvertsToGeneralOnTheFirstOtherId) {
  IdIndex idx = IdIndex::unique_form();
  idx.insert(Value::unique_id(1), 10);
  idx.insert(Value::unique_id(2), 20);
  ASSERT_TRUE(idx.is_unique_id_form());
  // A string cannot be held in the UniqueId form, so the index switches, and the two earlier
  // entries must survive the switch.
  idx.insert(Value::string("a"), 30);
  EXPECT_FALSE(idx.is_unique_id_form());
  EXPECT_EQ(idx.lookup(Value::unique_id(1)), 10u);
  EXPECT_EQ(idx.lookup(Value::unique_id(2)), 20u);
  EXPECT_EQ(idx.lookup(Value::string("a")), 30u);
  idx.insert(Value::unique_id(1), 11);  // replaces
  // The Int64 1 reaches the entry stored under UniqueId 1 in the general form too. Replacing it
  // keeps the size at three: 1, 2 and "a".
  EXPECT_EQ(idx.lookup(Value::int64(1)), 11u);
  EXPECT_EQ(idx.size(), 3u);
}

TEST(ParsePrefixedId, AgreesWithTheRegex) {
  const std::regex re("^[A-Za-z]+(\\d+)$");
  // A fixed seed makes a failing string come up again on the next run.
  std::mt19937 rng(42);
  const std::string alphabet = "aQz09-5 _Z7\xc3\xa9";
  for (int i = 0; i < 10000; ++i) {
    std::string s;
    int len = int(rng() % 12);
    for (int k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    // Random strings seldom have the form of letters followed by digits, so every third one is
    // built to match.
    if (i % 3 == 0) s = "Q" + std::to_string(rng() % 5000000000ULL);
    std::smatch m;
    std::optional<uint32_t> expected;
    if (std::regex_match(s, m, re)) {
      // Keeping at most 19 digits stops stoull from throwing, since every 19-digit number fits in
      // 64 bits. The length test on the next line then rejects anything over ten digits, leading
      // zeros included.
      unsigned long long v = std::stoull(m[1].str().substr(0, 19));
      if (m[1].str().size() <= 10 && v <= UINT32_MAX) expected = uint32_t(v);
    }
    EXPECT_EQ(parse_prefixed_id(s), expected) << s;
  }
  EXPECT_EQ(parse_prefixed_id("ab007"), 7u);
  EXPECT_EQ(parse_prefixed_id("Q4294967295"), 4294967295u);
  // This has ten digits like the largest accepted number but is one above it, so the value itself
  // has to be checked.
  EXPECT_EQ(parse_prefixed_id("Q4294967296"), std::nullopt);
}

TEST(IdMaps, BuildersAndCoercedLookup) {
  // Slot 0 has the id 5.0 and slot 1 the id "five". Integer ids of 5 must reach the float key,
  // while the string "5" must not be read as a number.
  DirGraph g = graph_with_ids({Value::float64(5.0), Value::string("five")});
  auto m = build_id_map_for_type(g.graph, "T");
  ASSERT_TRUE(m);
  EXPECT_EQ(lookup_id_coerced(m->by_id, Value::int64(5)), 0u);
  EXPECT_EQ(lookup_id_coerced(m->by_id, Value::unique_id(5)), 0u);
  EXPECT_EQ(lookup_id_coerced(m->by_id, Value::string("5")), std::nullopt);
  EXPECT_EQ(lookup_id_coerced(m->by_id, Value::string("five")), 1u);
  EXPECT_EQ(m->get_by_title(Value::string("x")), 1u);  // the later node wins
  EXPECT_EQ(build_id_map_for_type(g.graph, "").error(), "Node type cannot be empty");

  // 2^40 is too large for a UniqueId, yet a double holds it exactly, so the float form of it must
  // still find the node.
  DirGraph h = graph_with_ids({Value::int64(int64_t(1) << 40)});
  auto hm = build_id_map_for_type(h.graph, "T");
  EXPECT_EQ(lookup_id_coerced(hm->by_id, Value::float64(1e30)), std::nullopt);
  EXPECT_EQ(lookup_id_coerced(hm->by_id, Value::float64(double(int64_t(1) << 40))), 0u);

  // With the same type on both sides only the source map is filled, and target_ids stays empty.
  auto same = build_id_map_for_types(g.id_indices, g.graph, "T", "T");
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same_type);
  EXPECT_FALSE(same->target_ids);
  auto both = build_id_map_for_types(g.id_indices, g.graph, "T", "U");
  ASSERT_TRUE(both && both->target_ids);
  EXPECT_EQ(both->target_ids->size(), 1u);
  EXPECT_EQ(build_id_map_for_types(g.id_indices, g.graph, "T", "").error(),
            "Node types cannot be empty");
  // From built indexes when both types have one.
  g.build_id_index_for_type("T");
  g.build_id_index_for_type("U");
  auto indexed = build_id_map_for_types(g.id_indices, g.graph, "T", "U");
  EXPECT_EQ(indexed->source_ids.size(), 2u);
}

}  // namespace
}  // namespace ombrix

namespace ombrix {
namespace {

// The fast per-load lookup must answer exactly as the general one, whatever
// kinds of keys the map holds.
TEST(IdMaps, CoercedLookupAgreesWithTheGeneralOne) {
  // The sets cover each kind of key alone, a mixture and no keys at all.
  const std::vector<std::vector<Value>> key_sets = {
      {Value::unique_id(5), Value::unique_id(0)},
      {Value::int64(-3), Value::int64(5), Value::int64(int64_t(1) << 40)},
      {Value::float64(5.0), Value::float64(2.5)},
      {Value::string("5"), Value::string("a")},
      {Value::unique_id(7), Value::int64(-1), Value::float64(9.0), Value::string("x")},
      {},
  };
  // The probes repeat stored numbers in other kinds, such as 5 as UniqueId, Int64 and Float64.
  // NaN, the boolean and null are keys in none of the sets.
  const std::vector<Value> probes = {
      Value::unique_id(5), Value::unique_id(7), Value::int64(5),    Value::int64(-3),
      Value::int64(-1),    Value::int64(7),     Value::int64(int64_t(1) << 40),
      Value::float64(5.0), Value::float64(2.5), Value::float64(7.0), Value::float64(9.0),
      Value::float64(-3.0), Value::float64(std::nan("")), Value::string("5"), Value::string("x"),
      Value::boolean(true), Value::null(),
  };
  for (const auto& keys : key_sets) {
    NodeIdMap map;
    for (size_t i = 0; i < keys.size(); ++i) map.emplace(keys[i], static_cast<uint32_t>(i));
    // Made only after the map has been filled, and once per key set, so all probes share one
    // lookup object.
    CoercedIdLookup fast(map);
    for (const Value& p : probes)
      EXPECT_EQ(fast(p), lookup_id_coerced(map, p)) << p.debug_text() << " over " << keys.size() << " keys";
  }
}

}  // namespace
}  // namespace ombrix
