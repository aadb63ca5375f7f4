// Whether nodes and connections satisfy pattern elements: property matchers,
// node property maps in the map and compact layouts (Null and missing values
// included), node types, connection properties and connection filters.
#include "graph/core/pattern_matching/element_tests.h"
#include "graph/dir_graph.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace ombrix {
namespace {

using PM = PropertyMatcher;
using EP = EdgePredicate;

// Checks, mostly through tables, whether stored values, nodes and connections satisfy pattern
// conditions. The short builder functions wrap values into PropertyMatcher and EdgePredicate
// objects, so that a table row reads as one expression. Conditions are tried at three levels: one
// matcher against one value, a map of matchers against a node or a connection, and a predicate
// tree against a connection. The node tests get a fresh fixture graph for each test, while the
// connection tests share one graph that is built on first use and then only read.
Value I(int64_t v) { return Value::int64(v); }
Value F(double v) { return Value::float64(v); }
Value S(std::string v) { return Value::string(std::move(v)); }

PM eq(Value v) { return PM{PM::Equals{std::move(v)}}; }
PM gt(Value v) { return PM{PM::GreaterThan{std::move(v)}}; }
PM lt(Value v) { return PM{PM::LessThan{std::move(v)}}; }
PM le(Value v) { return PM{PM::LessOrEqual{std::move(v)}}; }
PM ge(Value v) { return PM{PM::GreaterOrEqual{std::move(v)}}; }
// Each bound is followed by its own inclusive flag, so range(I(5), false, I(5), true) means 5 < v
// <= 5, which no value satisfies.
PM range(Value lo, bool lo_inc, Value hi, bool hi_inc) {
  return PM{PM::Range{std::move(lo), lo_inc, std::move(hi), hi_inc}};
}
PM in(std::vector<Value> v) { return PM{PM::In{std::move(v)}}; }
// Holds only a name; the value to compare with comes from the PatternParams handed over at match
// time, so the same matcher can hold with one map and fail with another.
PM param(std::string n) { return PM{PM::EqualsParam{std::move(n)}}; }
// Not looked up among the parameters: the rows expect var("p") to fail against 5 although the
// parameter p is 5.
PM var(std::string n) { return PM{PM::EqualsVar{std::move(n)}}; }
PM node_prop(std::string v, std::string p) { return PM{PM::EqualsNodeProp{std::move(v), std::move(p)}}; }
PM starts(std::string p) { return PM{PM::StartsWith{std::move(p)}}; }

// ---- property_matcher_matches -------------------------------------------------------

struct MatcherCase {
  const char* what;
  // The left side of an ordered comparison: a stored 5 with gt(I(4)) asks whether 5 > 4.
  Value stored;
  PM matcher;
  bool holds;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MatcherCase; without it a failing case would be printed as raw bytes.
void PrintTo(const MatcherCase& c, std::ostream* os) { *os << c.what; }

class PropertyMatcherMatches : public ::testing::TestWithParam<MatcherCase> {};

TEST_P(PropertyMatcherMatches, Table) {
  const MatcherCase& c = GetParam();
  // Only p is bound, which lets the param("q") row cover a name that the map lacks.
  PatternParams params{{"p", I(5)}};
  EXPECT_EQ(property_matcher_matches(&params, c.stored, c.matcher), c.holds) << c.what;
}

// Test names may hold only letters, digits and underscores, so the suffix is built from the row
// index and not from the label. Inserting a row therefore renames the cases after it.
INSTANTIATE_TEST_SUITE_P(
    Table, PropertyMatcherMatches,
    ::testing::Values(
        MatcherCase{"equals across kinds", F(3.0), eq(I(3)), true},
        MatcherCase{"equals text vs number", I(3), eq(S("3")), false},
        MatcherCase{"param", I(5), param("p"), true},
        MatcherCase{"param other value", I(6), param("p"), false},
        MatcherCase{"missing param", I(5), param("q"), false},
        MatcherCase{"variable reference", I(5), var("p"), false},
        MatcherCase{"node property reference", I(5), node_prop("n", "x"), false},
        MatcherCase{"in, second item", I(2), in({I(1), F(2.0)}), true},
        MatcherCase{"in, empty", I(2), in({}), false},
        MatcherCase{"greater", I(5), gt(I(4)), true},
        MatcherCase{"greater, equal", I(5), gt(I(5)), false},
        MatcherCase{"greater or equal", I(5), ge(F(5.0)), true},
        MatcherCase{"less", I(5), lt(I(6)), true},
        MatcherCase{"less or equal", I(5), le(I(4)), false},
        MatcherCase{"ordered, incomparable", S("5"), gt(I(1)), false},
        MatcherCase{"ordered, nan", F(std::nan("")), lt(I(1)), false},
        MatcherCase{"range point inclusive", I(5), range(I(5), true, I(5), true), true},
        MatcherCase{"range point lower exclusive", I(5), range(I(5), false, I(5), true), false},
        MatcherCase{"range point upper exclusive", I(5), range(I(5), true, I(5), false), false},
        MatcherCase{"range inside", I(5), range(I(1), false, I(9), false), true},
        MatcherCase{"starts with", S("apple"), starts("ap"), true},
        MatcherCase{"starts with empty", S(""), starts(""), true},
        MatcherCase{"starts with on a number", I(1), starts(""), false},
        // Null is no value: not below a bound, not above, not equal.
        MatcherCase{"null less than", Value::null(), lt(I(5)), false},
        MatcherCase{"null less or equal", Value::null(), le(I(5)), false},
        MatcherCase{"null range", Value::null(), range(Value::null(), true, I(5), true), false},
        MatcherCase{"null equals null", Value::null(), eq(Value::null()), false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// A null map and a map without the name must give the same answer, no match, although the stored
// value 5 would satisfy a bound p of 5.
TEST(PropertyMatcherMatchesParams, NoParameterMap) {
  EXPECT_FALSE(property_matcher_matches(nullptr, I(5), param("p")));
  PatternParams empty;
  EXPECT_FALSE(property_matcher_matches(&empty, I(5), param("p")));
}

// ---- node_matches_pattern -----------------------------------------------------------

// Two nodes of type P with the same properties, one in the map layout and one
// in the compact layout, a third node deleted.
class NodeMatches : public ::testing::Test {
 protected:
  void SetUp() override {
    type_ = g_.interner.get_or_intern("P");
    // intern_key works from the name alone and cannot register it with this graph, so the names
    // are interned here. No node stores a property called code, so a match on that name can only
    // come from the id alias set below.
    for (const char* name : {"age", "score", "tag", "nothing", "code"}) g_.interner.get_or_intern(name);
    g_.id_field_aliases["P"] = "code";
    g_.title_field_aliases["P"] = "caption";

    // The values are picked for the table: score is a float to be compared with an integer, tag is
    // text that looks like a list but must be compared as written, and nothing is a stored Null,
    // as opposed to a name that is absent.
    PropertyMap props{{intern_key("age"), I(30)},
                      {intern_key("score"), F(3.0)},
                      {intern_key("tag"), S("[\"x\"]")},
                      {intern_key("nothing"), Value::null()}};
    map_node_ = *g_.graph.add_node(
        NodeData(type_, I(1), S("[\"Ann\"]"), PropertyStorage::from_map(props)));
    // Lists the same four keys as props, so that the compact node can hold each property of the
    // map node.
    SharedSlots slots(*PropertySlots::from_keys(
        {intern_key("age"), intern_key("score"), intern_key("tag"), intern_key("nothing")}));
    // Id and title differ from those of the map node, which lets the rows on id, title and their
    // aliases tell the two nodes apart.
    compact_node_ = *g_.graph.add_node(
        NodeData(type_, I(2), S("Bob"), PropertyStorage::compact_from_map(props, slots)));
    // Added first and removed afterwards, so gone_ is an index the graph really handed out, not
    // one that was never in use.
    gone_ = *g_.graph.add_node(NodeData(type_, I(3), S("Gone"), PropertyStorage()));
    g_.graph.remove_node(gone_);
  }

  // Without a third argument no parameter map is passed; tables with param() rows have to supply
  // one.
  bool matches(uint32_t node, const PropertyMatchers& m, const PatternParams* params = nullptr) const {
    return node_matches_pattern(g_, params, node, m);
  }

  DirGraph g_;
  InternedKey type_ = 0;
  // Valid only after SetUp. GoogleTest makes a new fixture object for each test, so changes to g_
  // do not carry over.
  uint32_t map_node_ = 0, compact_node_ = 0, gone_ = 0;
};

// Runs each row against both nodes. The expected columns differ only where a row reads the id or
// the title; a difference in a plain property would mean that the layouts disagree.
TEST_F(NodeMatches, TableInBothLayouts) {
  struct Case {
    const char* what;
    // The entries are joined by and: age = 30 holds, but together with label = "Q" the row fails.
    // With no entries there is nothing to fail, so an existing node matches.
    PropertyMatchers matchers;
    bool on_map_node;
    bool on_compact_node;
  };
  // The Null rows use bounds that a zero would satisfy: 0 lies between -100 and 100 and below 5,
  // so reading Null as zero would turn these rows true.
  const Case cases[] = {
      {"empty map", {}, true, true},
      {"int property", {{"age", eq(I(30))}}, true, true},
      {"float stored, int asked", {{"score", eq(I(3))}}, true, true},
      {"text asked, int stored", {{"age", eq(S("30"))}}, false, false},
      {"no bracket rule on properties", {{"tag", eq(S("x"))}}, false, false},
      {"bracket text itself", {{"tag", eq(S("[\"x\"]"))}}, true, true},
      {"no bracket rule on the title", {{"title", eq(S("Ann"))}}, false, false},
      {"bracket title itself", {{"title", eq(S("[\"Ann\"]"))}}, true, false},
      {"name reads the title", {{"name", eq(S("Bob"))}}, false, true},
      {"title alias reads the title", {{"caption", eq(S("Bob"))}}, false, true},
      {"id", {{"id", eq(I(2))}}, false, true},
      {"id alias reads the id", {{"code", eq(F(1.0))}}, true, false},
      {"label", {{"label", eq(S("P"))}}, true, true},
      {"type other", {{"type", eq(S("Q"))}}, false, false},
      {"node_type", {{"node_type", eq(S("P"))}}, true, true},
      {"pseudo names are case-sensitive", {{"Label", eq(S("P"))}}, false, false},
      {"stored null, less than", {{"nothing", lt(I(5))}}, false, false},
      {"stored null, less or equal", {{"nothing", le(I(5))}}, false, false},
      {"stored null, range", {{"nothing", range(I(-100), true, I(100), true)}}, false, false},
      {"stored null, equals null", {{"nothing", eq(Value::null())}}, false, false},
      {"missing, greater", {{"missing", gt(I(0))}}, false, false},
      {"missing, text equality", {{"missing", eq(S(""))}}, false, false},
      {"range", {{"age", range(I(30), true, I(30), true)}}, true, true},
      {"in", {{"age", in({I(29), F(30.0)})}}, true, true},
      {"two entries, one fails", {{"age", eq(I(30))}, {"label", eq(S("Q"))}}, false, false},
      {"starts with", {{"tag", starts("[")}}, true, true},
      {"param", {{"age", param("a")}}, true, true},
      {"variable", {{"age", var("a")}}, false, false},
  };
  // Bound to the stored age, so the param("a") row holds while var("a"), with the same name, still
  // fails.
  PatternParams params{{"a", I(30)}};
  for (const Case& c : cases) {
    EXPECT_EQ(matches(map_node_, c.matchers, &params), c.on_map_node) << c.what << " (map layout)";
    EXPECT_EQ(matches(compact_node_, c.matchers, &params), c.on_compact_node) << c.what << " (compact layout)";
  }
}

TEST_F(NodeMatches, MissingNodesNeverMatch) {
  // One index was removed; the other lies far beyond the three nodes that were added.
  for (uint32_t node : {gone_, uint32_t{1000}}) {
    // An empty map matches an existing node, so a false result here can only come from the check
    // that the node exists.
    EXPECT_FALSE(matches(node, {})) << node;
    EXPECT_FALSE(matches(node, {{"label", eq(S("P"))}})) << node;
    EXPECT_FALSE(node_type_matches(g_, node, "P")) << node;
  }
}

// A lower-case name and one with a trailing space both fail, so neither case folding nor trimming
// may be added to the type test.
TEST_F(NodeMatches, NodeTypeIsExact) {
  EXPECT_TRUE(node_type_matches(g_, map_node_, "P"));
  EXPECT_TRUE(node_type_matches(g_, compact_node_, "P"));
  EXPECT_FALSE(node_type_matches(g_, map_node_, "p"));
  EXPECT_FALSE(node_type_matches(g_, map_node_, "P "));
}

// ---- connections ------------------------------------------------------------------------

const PropertyPairs kEdgeProps{{intern_key("w"), I(5)}, {intern_key("n"), Value::null()}, {intern_key("w"), I(9)}};
// Computed at compile time from the name, so the keys work with a bare GraphBackend that has no
// interner beside it.
constexpr InternedKey kK = intern_key("K");
constexpr InternedKey kL = intern_key("L");

// Connection 0 holds kEdgeProps, connection 1 nothing (both K, node 0 to 1).
const GraphBackend& edges_graph() {
  // Built on the first call, which happens inside a test body and so after kEdgeProps is
  // initialized. The order of the two add_edge calls matters, because the tests address the
  // connections by index 0 and 1.
  static const GraphBackend g = [] {
    GraphBackend b;
    const NodeIndex s = *b.add_node(NodeData{}), t = *b.add_node(NodeData{});
    (void)b.add_edge(s, t, EdgeData(kK, kEdgeProps));
    (void)b.add_edge(s, t, EdgeData(kK, {}));
    return b;
  }();
  return g;
}

// Property w is stored twice, as 5 and then 9: asking for 5.0 holds and asking for 9 fails. Unlike
// on nodes, the name type is an ordinary property here, so "K" is not found although the
// connection has that type.
TEST(EdgePropertiesMatch, NamesAsWrittenFirstPairWins) {
  struct Case {
    const char* what;
    PropertyMatchers matchers;
    bool holds;
  };
  const Case cases[] = {
      {"no matchers", {}, true},
      {"first of repeated pairs", {{"w", eq(F(5.0))}}, true},
      {"later repeated pair is not read", {{"w", eq(I(9))}}, false},
      {"missing", {{"x", gt(I(0))}}, false},
      {"stored null", {{"n", lt(I(0))}}, false},
      {"no pseudo properties", {{"type", eq(S("K"))}}, false},
      {"two entries", {{"w", ge(I(5))}, {"x", eq(I(1))}}, false},
  };
  // No row uses param(), so a null parameter map is enough.
  for (const Case& c : cases) EXPECT_EQ(edge_properties_match(nullptr, edges_graph(), 0, c.matchers), c.holds) << c.what;
}

EP ep_true() { return EP{EP::True{}}; }
EP ep_false() { return EP{EP::False{}}; }
// A predicate cannot contain itself by value, so the operand goes into a Box; And and Or get the
// same indirection from their vectors.
EP ep_not(EP p) { return EP{EP::Not{Box<EP>(std::move(p))}}; }
EP ep_and(std::vector<EP> items) { return EP{EP::And{std::move(items)}}; }
EP ep_or(std::vector<EP> items) { return EP{EP::Or{std::move(items)}}; }
// A missing or Null property makes this unknown, not false, which matters as soon as it stands
// under a Not.
EP ep_prop(std::string p, EdgeCmpOp op, Value v) { return EP{EP::Property{std::move(p), op, std::move(v)}}; }
EP ep_types(std::vector<InternedKey> t) { return EP{EP::TypeIn{std::move(t)}}; }

struct FilterCase {
  const char* what;
  EP predicate;
  // The final answer, in which unknown counts as false. Only a surrounding ep_not tells the two
  // apart: w > 7 is false for 5, so its negation holds, while the negation of a test on the
  // missing x does not.
  bool holds;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.what; }

class EdgeFilterMatches : public ::testing::TestWithParam<FilterCase> {};

// A connection of type K stored from node 10 to node 20, walked along its
// direction (the peer is its end).
TEST_P(EdgeFilterMatches, Table) {
  const FilterCase& c = GetParam();
  // Nodes 10 and 20 do not exist in the shared graph, whose nodes are 0 and 1, so the node
  // predicates must answer from these arguments; the graph and the index 0 serve the property
  // lookups.
  EXPECT_EQ(edge_filter_matches(c.predicate, kK, /*start_is_peer=*/false, 10, 20, edges_graph(), 0), c.holds) << c.what;
}

// Unknown and false is false, so its negation holds; unknown and true stays unknown, so its
// negation fails. In the nested row the type is K and the start node is 10, not 20, so both parts
// of the And hold and rescue the Or from its false first item.
INSTANTIATE_TEST_SUITE_P(
    Table, EdgeFilterMatches,
    ::testing::Values(
        FilterCase{"true", ep_true(), true},
        FilterCase{"not not true", ep_not(ep_not(ep_true())), true},
        FilterCase{"not false", ep_not(ep_false()), true},
        FilterCase{"and of nothing", ep_and({}), true},
        FilterCase{"or of nothing", ep_or({}), false},
        FilterCase{"type in", ep_types({kL, kK}), true},
        FilterCase{"type not in", ep_types({kL}), false},
        FilterCase{"type in nothing", ep_types({}), false},
        FilterCase{"eq across kinds", ep_prop("w", EdgeCmpOp::Eq, F(5.0)), true},
        FilterCase{"ne", ep_prop("w", EdgeCmpOp::Ne, I(5)), false},
        FilterCase{"gt", ep_prop("w", EdgeCmpOp::Gt, I(4)), true},
        FilterCase{"ge", ep_prop("w", EdgeCmpOp::Ge, I(5)), true},
        FilterCase{"lt", ep_prop("w", EdgeCmpOp::Lt, I(5)), false},
        FilterCase{"le", ep_prop("w", EdgeCmpOp::Le, I(5)), true},
        FilterCase{"gt incomparable", ep_prop("w", EdgeCmpOp::Gt, S("a")), false},
        FilterCase{"missing ne", ep_prop("x", EdgeCmpOp::Ne, I(1)), false},
        // Missing or Null is unknown, and so is its negation.
        FilterCase{"not missing gt", ep_not(ep_prop("x", EdgeCmpOp::Gt, I(1))), false},
        FilterCase{"not missing eq", ep_not(ep_prop("x", EdgeCmpOp::Eq, I(1))), false},
        FilterCase{"not null eq", ep_not(ep_prop("n", EdgeCmpOp::Eq, I(1))), false},
        FilterCase{"not null lt", ep_not(ep_prop("n", EdgeCmpOp::Lt, I(1))), false},
        FilterCase{"not (missing and true)", ep_not(ep_and({ep_prop("x", EdgeCmpOp::Eq, I(1)), ep_true()})), false},
        FilterCase{"not (missing and false)", ep_not(ep_and({ep_prop("x", EdgeCmpOp::Eq, I(1)), ep_false()})), true},
        FilterCase{"not (missing or false)", ep_not(ep_or({ep_prop("x", EdgeCmpOp::Eq, I(1)), ep_false()})), false},
        FilterCase{"missing or true", ep_or({ep_prop("x", EdgeCmpOp::Eq, I(1)), ep_true()}), true},
        FilterCase{"not present gt", ep_not(ep_prop("w", EdgeCmpOp::Gt, I(7))), true},
        FilterCase{"start node is peer, along", EP{EP::StartNodeIsPeer{}}, false},
        FilterCase{"end node is peer, along", EP{EP::EndNodeIsPeer{}}, true},
        FilterCase{"start node is", EP{EP::StartNodeIs{10}}, true},
        FilterCase{"end node is", EP{EP::EndNodeIs{10}}, false},
        FilterCase{"and stops at false", ep_and({ep_true(), ep_false(), ep_true()}), false},
        FilterCase{"nested", ep_or({ep_false(), ep_and({ep_types({kK}), ep_not(EP{EP::StartNodeIs{20}})})}),
                   true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// Connection 1 has no properties and these predicates need none, so only the flag decides: false
// makes the end node the peer, true the start node.
TEST(EdgeFilterPeer, FollowsTheCallersFlag) {
  // The caller flips the flag for a filter anchored at the target.
  EP start_peer{EP::StartNodeIsPeer{}};
  EXPECT_FALSE(edge_filter_matches(start_peer, kK, false, 1, 2, edges_graph(), 1));
  EXPECT_TRUE(edge_filter_matches(start_peer, kK, true, 1, 2, edges_graph(), 1));
  EXPECT_FALSE(edge_filter_matches(EP{EP::EndNodeIsPeer{}}, kK, true, 1, 2, edges_graph(), 1));
}

}  // namespace
}  // namespace ombrix
