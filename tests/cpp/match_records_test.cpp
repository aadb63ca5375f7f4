// Match records: node bindings (full records and references), title texts
// and connection property maps by name.
#include "graph/core/pattern_matching/match_records.h"
#include "graph/dir_graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ombrix {
namespace {

// Whole floats lose their decimal point, and 1e20, which is beyond the int64_t range, is still
// written out in full with no exponent. Booleans and null have no plain text form here and come
// out as "Boolean(true)" and "Null".
TEST(BindingTitleText, EveryKind) {
  struct Case {
    Value title;
    const char* text;
  };
  const Case cases[] = {
      {Value::float64(2.0), "2"},
      {Value::float64(0.5), "0.5"},
      {Value::float64(1e20), "100000000000000000000"},
      {Value::float64(std::numeric_limits<double>::quiet_NaN()), "NaN"},
      {Value::float64(-std::numeric_limits<double>::infinity()), "-inf"},
      {Value::int64(-7), "-7"},
      {Value::unique_id(4294967295u), "4294967295"},
      {Value::string("Ann"), "Ann"},
      {Value::boolean(true), "Boolean(true)"},
      {Value::null(), "Null"},
  };
  for (const Case& c : cases) EXPECT_EQ(binding_title_text(c.title), c.text) << c.title.debug_text();
}

// Sets up three nodes of one type: one with a float title and a property, one with a null title,
// and one removed again so that its index no longer leads to a node.
class NodeBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    InternedKey type = g_.interner.get_or_intern("Person");
    InternedKey age = g_.interner.get_or_intern("age");
    live_ = *g_.graph.add_node(NodeData(type, Value::int64(42), Value::float64(2.0),
                                        PropertyStorage::from_map({{age, Value::int64(30)}})));
    untitled_ = *g_.graph.add_node(NodeData(type, Value::string("u"), Value::null(), PropertyStorage()));
    gone_ = *g_.graph.add_node(NodeData(type, Value::int64(1), Value::string("x"), PropertyStorage()));
    g_.graph.remove_node(gone_);
  }
  DirGraph g_;
  uint32_t live_ = 0, untitled_ = 0, gone_ = 0;
};

TEST_F(NodeBinding, FullRecord) {
  // The second argument picks the kind of binding: false copies out a full record, true gives a
  // reference that holds the index.
  MatchBinding b = build_node_binding(g_, false, live_);
  const auto* n = b.get_if<MatchBinding::Node>();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->node_type, "Person");
  EXPECT_EQ(n->title, "2");
  EXPECT_TRUE(Value::eq(n->id, Value::int64(42)));
  ASSERT_EQ(n->properties.size(), 1u);
  EXPECT_TRUE(Value::eq(n->properties.at("age"), Value::int64(30)));
  EXPECT_EQ(n->index, live_);

  MatchBinding untitled = build_node_binding(g_, false, untitled_);
  n = untitled.get_if<MatchBinding::Node>();
  ASSERT_NE(n, nullptr);
  // A null title on an existing node reads "Null", which keeps it distinct from the "Unknown" used
  // when the node itself is missing.
  EXPECT_EQ(n->title, "Null");
  EXPECT_TRUE(n->properties.empty());
}

TEST_F(NodeBinding, MissingNodes) {
  // Covers both ways an index can lead nowhere: a node that was removed, and 999, which was never
  // handed out.
  for (uint32_t node : {gone_, uint32_t{999}}) {
    // References are built without reading the graph.
    MatchBinding ref = build_node_binding(g_, true, node);
    const auto* r = ref.get_if<MatchBinding::NodeRef>();
    ASSERT_NE(r, nullptr) << node;
    EXPECT_EQ(r->index, node);

    MatchBinding b = build_node_binding(g_, false, node);
    const auto* n = b.get_if<MatchBinding::Node>();
    ASSERT_NE(n, nullptr) << node;
    EXPECT_EQ(n->node_type, "Unknown");
    EXPECT_EQ(n->title, "Unknown");
    EXPECT_TRUE(n->id.is_null());
    EXPECT_TRUE(n->properties.empty());
    // The placeholder record keeps the requested index, so a caller can still tell which node was
    // asked for.
    EXPECT_EQ(n->index, node);
  }
}

// A record handed in with a key twice keeps its first pair (what a
// MATCH filter reads); two keys of no known name meet under one name, the
// later one winning.
TEST(ResolveEdgePropertyMap, RepeatedKeysAndUnknownNames) {
  StringInterner interner;
  InternedKey w = interner.get_or_intern("w");
  // Only "w" is registered; intern_key makes a key without recording its text. The four pairs
  // shrink to two names: w keeps 1 and ignores 3, while the two unnamed keys share "<unknown>",
  // where 4 replaces 2.
  PropertyPairs pairs{{w, Value::int64(1)},
                      {intern_key("never registered"), Value::int64(2)},
                      {w, Value::int64(3)},
                      {intern_key("nor this"), Value::int64(4)}};
  GraphBackend g;
  const NodeIndex n = *g.add_node(NodeData{});
  // A connection from the node to itself is enough, since only its properties are read.
  const EdgeIndex e = *g.add_edge(n, n, EdgeData(interner.get_or_intern("K"), pairs));
  NamedProperties m = resolve_edge_property_map(g, e, interner);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at("w").as_int64(), 1);
  EXPECT_EQ(m.at("<unknown>").as_int64(), 4);
  EXPECT_TRUE(resolve_edge_property_map(g, e + 1, interner).empty());  // no such connection
}

}  // namespace
}  // namespace ombrix
