// Inline property keys of node patterns are checked against the properties
// the graph knows for the node type.
#include "graph/dir_graph.h"
#include "graph/languages/cypher/planner/property_check.h"

#include <gtest/gtest.h>

namespace ombrix::cypher {
namespace {

TEST(CypherPropertyCheck, UnknownKeysAreReportedWhereTheyAreLookedAt) {
  DirGraph g;
  g.update_node_type_metadata("Person", TypeNameMap{{"name", "String"}, {"age", "Int64"}});
  // Tag is registered without properties and Company below is not registered at all; neither
  // offers names to compare with, so their keys go unreported.
  g.update_node_type_metadata("Tag", TypeNameMap{});
  // The keys are expected in alphabetical order, not in the order they were registered above.
  const std::string nmae =
      "Unknown property 'nmae' on Person. Did you mean 'name'?\n  Valid properties: age, name";
  struct Case {
    const char* query;
    std::optional<std::string> expected;
  };
  // On Person, id, title and type pass although its metadata lacks them. Keys on untyped nodes, on
  // relationships and in CREATE or MERGE pass too, while patterns inside EXISTS or after UNION are
  // checked. The zzzzzz case gets no suggestion.
  const Case cases[] = {
      {"MATCH (p:Person {nmae: 'A'}) RETURN p", nmae},
      {"MATCH (p:Person {name: 'A', age: 3, id: 1, title: 't', type: 'x'}) RETURN p", std::nullopt},
      {"MATCH (p {nmae: 'A'}) RETURN p", std::nullopt},
      {"MATCH (t:Tag {anything: 1}) RETURN t", std::nullopt},
      {"MATCH (c:Company {anything: 1}) RETURN c", std::nullopt},
      {"MATCH (a:Person)-[:K {nmae: 1}]->(b) RETURN a", std::nullopt},
      {"MATCH (a) WHERE NOT EXISTS { MATCH (a)-[]->(:Person {nmae: 1}) } RETURN a", nmae},
      {"MATCH (a) WITH a WHERE EXISTS((a)-[]->(:Person {nmae: 1})) RETURN a", nmae},
      {"CREATE (p:Person {nmae: 'A'})", std::nullopt},
      {"MERGE (p:Person {nmae: 'A'})", std::nullopt},
      {"RETURN 1 UNION MATCH (p:Person {nmae: $x}) RETURN p", nmae},
      {"MATCH (p:Person {zzzzzz: 1}) RETURN p",
       "Unknown property 'zzzzzz' on Person.\n  Valid properties: age, name"},
  };
  for (const auto& c : cases) {
    auto q = parse_cypher(c.query);
    // A parse failure ends the whole test here, because the next line dereferences q.
    ASSERT_TRUE(q.has_value()) << c.query << ": " << q.error().message();
    EXPECT_EQ(validate_pattern_properties(*q, g), c.expected) << c.query;
  }
}

}  // namespace
}  // namespace ombrix::cypher
