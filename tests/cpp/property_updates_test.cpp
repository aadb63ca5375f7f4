/*
 * Runs update_node_properties on a small graph and checks the report it returns, the values stored
 * on the nodes and the property type recorded per node type. A table of cases drives one
 * parameterised test, where each entry states the updates and the outcome expected. Separate tests
 * cover an empty update list, properties that must stay untouched, and a property index that has
 * to follow the change. Each test builds its own Fixture, so no graph state passes from one to
 * another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/mutation/maintain.h"

namespace ombrix {
namespace {

// Four Person/City nodes; node 3 is removed again, so index 3 is a vacant
// slot and index 99 lies past the end of the storage.
struct Fixture {
  DirGraph g;
  Fixture() {
    // The order of these calls fixes the node indices that the cases rely on: 0 and 1 are Person,
    // 2 and 3 are City. Ids start at 1, so the node at index 0 has id 1 and title "t1".
    add("Person", 1, {{"age", Value::int64(30)}, {"name", Value::string("Ann")}});
    add("Person", 2, {{"age", Value::int64(40)}});
    add("City", 3, {});
    add("City", 4, {});
    // EXPECT_TRUE is used because the ASSERT macros return from the function, which a constructor
    // does not allow. The removal follows the last add, so index 3 is still vacant when a test
    // starts.
    EXPECT_TRUE(g.graph.remove_node(3).has_value());
    // Only Person gets recorded types. City starts with none, so a City type seen later was
    // written by the update, and 'age' as Int64 is what the string case collides with.
    g.update_node_type_metadata("Person", {{"age", "Int64"}, {"name", "String"}});
  }
  void add(const std::string& type, int64_t id,
           std::vector<std::pair<std::string, Value>> props) {
    // Keys are taken from the interner here, while prop() computes them with intern_key; the two
    // must agree or prop() would not find the value.
    PropertyMap map;
    for (auto& [k, v] : props) map.emplace(g.interner.get_or_intern(k), std::move(v));
    auto n = g.graph.add_node(NodeData(g.interner.get_or_intern(type), Value::int64(id),
                                       Value::string("t" + std::to_string(id)),
                                       PropertyStorage::from_map(std::move(map))));
    ASSERT_TRUE(n);
    g.type_indices.get_mut_or_insert(type).push_back(*n);
  }
  // Dereferences the node without a check, so the index must belong to a live node. The
  // parameterised test looks at node_weight first.
  std::optional<Value> prop(uint32_t node, const std::string& name) const {
    return g.node_weight(node)->properties.get_owned(intern_key(name));
  }
  // Returns "" both for a node type without metadata and for a property that is not recorded,
  // which lets the cases write "" for either.
  std::string meta(const std::string& type, const std::string& property) const {
    const TypeNameMap* m = g.get_node_type_metadata(type);
    if (!m) return "";
    auto it = m->find(property);
    return it == m->end() ? "" : it->second;
  }
};

NodePropertyUpdate at(uint32_t node, Value v) { return {node, std::move(v)}; }
NodePropertyUpdate nowhere(Value v) { return {std::nullopt, std::move(v)}; }

struct Case {
  const char* name;
  const char* property;
  std::vector<NodePropertyUpdate> updates;
  uint64_t updated;
  uint64_t skipped;
  // Compared as a whole list, so the order and number of messages count as well as their text.
  std::vector<std::string> errors;
  // Recorded type name afterwards, per node type ("" = not recorded).
  std::string person_type;
  std::string city_type;
};

class PropertyUpdates : public ::testing::TestWithParam<Case> {};

TEST_P(PropertyUpdates, ReportAndMetadata) {
  const Case& c = GetParam();
  Fixture f;
  auto r = update_node_properties(f.g, c.updates, c.property);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->operation, "update_node_properties");
  EXPECT_EQ(r->nodes_created, 0u);
  EXPECT_EQ(r->nodes_updated, c.updated);
  EXPECT_EQ(r->nodes_skipped, c.skipped);
  EXPECT_EQ(r->errors, c.errors);
  EXPECT_GE(r->processing_time_ms, 0.0);
  EXPECT_EQ(f.meta("Person", c.property), c.person_type);
  EXPECT_EQ(f.meta("City", c.property), c.city_type);
  // Every entry for a live node has its value written.
  for (const auto& u : c.updates)
    if (u.node && f.g.node_weight(*u.node))
      EXPECT_EQ(f.prop(*u.node, c.property), u.value) << "node " << *u.node;
  // Four nodes were added and one removed, so 3 must remain, also after updates aimed at indices 3
  // and 99.
  EXPECT_EQ(f.g.graph.node_count(), 3u);  // never creates nodes
}

// The numbers after the updates are the updated and skipped counts. A missing index costs one skip
// but two messages. "No nodes were updated" is expected when the entries carry no index at all; in
// past_the_end the two index messages stand alone. In first_usable_entry_fixes_type the first two
// entries have no node, so 1.5 on node 2 decides, and Person is recorded as Float64 too although
// node 0 receives an int64. The case names become test names, so they must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PropertyUpdates,
    ::testing::Values(
        Case{"int_on_one_node", "score", {at(0, Value::int64(7))}, 1, 0, {}, "Int64", ""},
        Case{"boolean_is_unknown", "flag", {at(2, Value::boolean(true))}, 1, 0, {}, "", "Unknown"},
        Case{"string_over_int_reports_and_retypes",
             "age",
             {at(0, Value::string("old")), at(1, Value::string("older"))},
             2,
             0,
             {"Type mismatch for property 'age': existing schema has 'Int64', but data has 'String'"},
             "String",
             ""},
        Case{"same_type_no_message", "age", {at(1, Value::int64(41))}, 1, 0, {}, "Int64", ""},
        Case{"no_node_indices",
             "score",
             {nowhere(Value::int64(1)), nowhere(Value::int64(2)), nowhere(Value::int64(3))},
             0,
             3,
             {"No nodes were updated"},
             "",
             ""},
        Case{"vacant_slot_both_messages_one_skip",
             "score",
             {at(3, Value::int64(1)), at(0, Value::int64(2))},
             1,
             1,
             {"Node index 3 not found in graph", "Node index 3 is out of bounds"},
             "Int64",
             ""},
        Case{"past_the_end",
             "score",
             {at(99, Value::int64(1))},
             0,
             1,
             {"Node index 99 not found in graph", "Node index 99 is out of bounds"},
             "",
             ""},
        // The type comes from the first entry whose node exists, for every
        // type met, even when later values have other variants.
        Case{"first_usable_entry_fixes_type",
             "score",
             {nowhere(Value::string("x")), at(99, Value::boolean(true)), at(2, Value::float64(1.5)),
              at(0, Value::int64(3))},
             2,
             2,
             {"Node index 99 not found in graph", "Node index 99 is out of bounds"},
             "Float64",
             "Float64"},
        Case{"unique_id_type", "ref", {at(1, Value::unique_id(5))}, 1, 0, {}, "UniqueId", ""}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

TEST(PropertyUpdatesBehaviour, EmptyListFailsAndChangesNothing) {
  Fixture f;
  // A copy, not a reference, so that the comparison at the end shows the failed call left the
  // recorded types alone.
  const auto before = f.g.node_type_metadata;
  auto r = update_node_properties(f.g, {}, "age");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Invalid argument: No nodes to update");
  EXPECT_EQ(f.g.node_type_metadata, before);
}

TEST(PropertyUpdatesBehaviour, OtherPropertiesStayAndPlaceholderFlagClears) {
  Fixture f;
  ASSERT_TRUE(f.g.graph.node_weight_mut(1)->properties.insert(intern_key(std::string(kProvisionalProperty)),
                                                              Value::boolean(true)));
  // The insert above went through intern_key and did not involve this graph's interner, so the
  // name is registered here.
  f.g.interner.get_or_intern(kProvisionalProperty);
  std::vector<NodePropertyUpdate> u = {at(0, Value::int64(31)), at(1, Value::int64(41))};
  ASSERT_TRUE(update_node_properties(f.g, u, "age"));
  EXPECT_EQ(f.prop(0, "age"), Value::int64(31));
  EXPECT_EQ(f.prop(0, "name"), Value::string("Ann"));
  EXPECT_EQ(f.g.node_weight(0)->own_title(), Value::string("t1"));
  // The flag may be cleared by removing the property or by setting it to null; both are accepted.
  auto flag = f.prop(1, std::string(kProvisionalProperty));
  EXPECT_TRUE(!flag || flag->is_null());
}

// Later reads through an equality index must see the new values.
TEST(PropertyUpdatesBehaviour, KeepsPropertyIndexCurrent) {
  Fixture f;
  f.g.create_index("Person", "age");
  // Node 1 already has age 40, so moving node 0 from 30 to 40 must put both under 40 and leave
  // nothing under 30. This catches an index that gains the new entry but keeps the old one.
  std::vector<NodePropertyUpdate> u = {at(0, Value::int64(40))};
  ASSERT_TRUE(update_node_properties(f.g, u, "age"));
  auto hits = f.g.lookup_property_index("Person", "age", Value::int64(40));
  ASSERT_TRUE(hits);
  std::vector<uint32_t> nodes = *hits;
  // Sorted first, so the check does not depend on the order in which the index lists its nodes.
  std::sort(nodes.begin(), nodes.end());
  EXPECT_EQ(nodes, (std::vector<uint32_t>{0, 1}));
  EXPECT_FALSE(f.g.lookup_property_index("Person", "age", Value::int64(30)));
}

}  // namespace
}  // namespace ombrix
