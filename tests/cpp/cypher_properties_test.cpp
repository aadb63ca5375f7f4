// Node and relationship properties as Cypher reads them: virtual names,
// field aliases, spatial properties, whole node / relationship / path values,
// NodeRef cells turned into ids, pattern constraints taken from a row, and
// the two property-access forms (variable.property, (expression).property).
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/properties.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {
namespace {

using Props = std::vector<std::pair<std::string, Value>>;

// Expected and actual values are both turned into this text, so comparisons need no equality on
// Value and a failure prints both sides.
std::string show(const Value& v) { return v.debug_text(); }

Value str(const char* s) { return Value::string(s); }

// Names are interned and elements added in the same DirGraph, because a key can be turned back
// into its name only through an interner that has recorded it.
class Builder {
 public:
  uint32_t node(const std::string& type, Value id, Value title, const Props& props = {}) {
    PropertyMap map;
    // A name given twice keeps its last value here, whereas edge() below appends each pair as it
    // comes.
    for (const auto& [name, v] : props) map.insert_or_assign(g.interner.get_or_intern(name), v);
    auto n = g.graph.add_node(NodeData(g.interner.get_or_intern(type), std::move(id), std::move(title),
                                       PropertyStorage::from_map(std::move(map))));
    EXPECT_TRUE(n);
    // The node goes into the graph's own storage above, so the index from type name to nodes is
    // filled in here by hand.
    g.type_indices.get_mut_or_insert(type).push_back(*n);
    return *n;
  }
  uint32_t edge(uint32_t s, uint32_t t, const std::string& type, const Props& props = {}) {
    PropertyPairs pairs;
    // Pairs stay in the given order, and a repeated name would be stored twice.
    for (const auto& [name, v] : props) pairs.emplace_back(g.interner.get_or_intern(name), v);
    auto e = g.graph.add_edge(s, t, EdgeData(g.interner.get_or_intern(type), std::move(pairs)));
    EXPECT_TRUE(e);
    return *e;
  }
  // Public so that tests can add aliases and configurations, or move the finished graph out.
  DirGraph g;
};

// ---- the people-and-cities graph ---------------------------------------------------------
//
// Person: id column loaded as "code", title column as "full_name", location
// from (lat, lon). City: a geometry field, a named point and a named shape.

struct People {
  DirGraph g;
  // Indices into g.graph, which stay valid when the whole graph is moved. They are not the loaded
  // ids: Ann's id is 1 whatever her index.
  uint32_t ann, bo, oslo, knows;
};

// Builds the same data for both storage forms. Nodes, metadata and spatial settings are in place
// before the switch to columns, so a test can expect equal answers from either form.
People people(bool columnar) {
  Builder b;
  People p{};
  // Ann stores properties called "type" and "name" beside her real type and title, so a read shows
  // which of the two wins. "Type" differs in case alone and must stay a property of its own.
  p.ann = b.node("Person", Value::int64(1), str("Ann"),
                 {{"age", Value::int64(31)}, {"type", str("stored-type")}, {"name", str("stored-name")},
                  {"Type", str("capital")}, {"lat", Value::float64(59.9)}, {"lon", Value::float64(10.7)}});
  // Bo's latitude is text, which makes the pair useless as a point, and he also stores a
  // "location" of his own that has to be returned instead.
  p.bo = b.node("Person", Value::int64(2), str("Bo"),
                {{"lat", str("north")}, {"lon", Value::float64(10.0)}, {"location", str("stored-location")}});
  // The coordinates of hq are a unique id and an integer, which checks that a point can be built
  // from numbers other than floats.
  p.oslo = b.node("City", str("c1"), str("Oslo"),
                  {{"geom", str("POINT(10 59)")}, {"hq_lat", Value::unique_id(60)}, {"hq_lon", Value::int64(11)},
                   {"area", str("POLYGON((0 0,1 0,1 1,0 0))")}});
  // The stored "Type" must not be mistaken for the connection type KNOWS.
  p.knows = b.edge(p.ann, p.bo, "KNOWS", {{"since", Value::int64(2001)}, {"Type", str("stored")}});

  DirGraph& g = b.g;
  // Aliases are registered by node type. City gets none, so "code" on Oslo has to read as Null.
  g.id_field_aliases["Person"] = "code";
  g.title_field_aliases["Person"] = "full_name";
  // Metadata declares names without giving values. No Person stores "nick", so it must not appear
  // in a node value, while "code", "full_name" and "location" are declared and can be worked out.
  g.update_node_type_metadata("Person", {{"code", "Int64"}, {"full_name", "String"}, {"age", "Int64"},
                                         {"lat", "Float64"}, {"lon", "Float64"}, {"location", "String"},
                                         {"nick", "String"}, {"type", "String"}, {"name", "String"},
                                         {"Type", "String"}});
  g.update_node_type_metadata("City", {{"geom", "String"}, {"hq_lat", "UniqueId"}, {"hq_lon", "Int64"},
                                       {"area", "String"}, {"hq", "Point"}});
  SpatialConfig person;
  // Latitude comes first, then longitude; Value::point takes them in the same order.
  person.location = {"lat", "lon"};
  g.spatial_configs["Person"] = person;
  SpatialConfig city;
  city.geometry = "geom";
  city.points["hq"] = {"hq_lat", "hq_lon"};
  // Names two fields that no City has, to show that a configured point without data reads as Null.
  city.points["hq_missing"] = {"nope_lat", "nope_lon"};
  // Maps the name "outline" to the stored field "area", so reading the shape returns that field's
  // text.
  city.shapes["outline"] = "area";
  g.spatial_configs["City"] = city;

  if (columnar) {
    g.enable_columnar();
    // The store keeps ids and titles; the records hold Null in their place.
    for (uint32_t n : {p.ann, p.bo, p.oslo}) {
      NodeData* d = g.graph.node_weight_mut(n);
      // Makes sure the node really moved to column storage; otherwise the columnar run would only
      // repeat the map run.
      EXPECT_TRUE(d->properties.is_columnar()) << n;
      // With the record's own id blanked, a read that still went to the record would give Null and
      // fail the tests.
      d->set_id(Value::null());
      d->set_title(Value::null());
    }
  }
  // The reference g points into b, so this move has to come last; the builder's graph is not used
  // afterwards.
  p.g = std::move(g);
  return p;
}

// The parameter picks the storage: false for property maps, true for columns. Tests written with
// TEST under the same suite name run once and choose their storage themselves.
class NodeProperties : public ::testing::TestWithParam<bool> {};

// The prefix and the name function give test names such as
// Storage/NodeProperties.BuildNodeValueEntriesAndOrder/Columnar, which can be used in a filter.
INSTANTIATE_TEST_SUITE_P(Storage, NodeProperties, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Columnar" : "Map"; });

TEST_P(NodeProperties, VirtualAliasedStoredAndSpatialNames) {
  People p = people(GetParam());
  struct Case {
    // A pointer to member lets the table name a node before its index is known; p.*c.node reads
    // the index from the graph built for this run.
    uint32_t People::*node;
    const char* name;
    Value want;
  };
  const Case cases[] = {
      // The id and title win over stored properties of the same name; a
      // stored type name reads back, the other type names give the type.
      {&People::ann, "id", Value::int64(1)},
      {&People::ann, "name", str("Ann")},
      {&People::ann, "title", str("Ann")},
      {&People::ann, "type", str("stored-type")},
      {&People::ann, "label", str("Person")},
      {&People::ann, "node_type", str("Person")},
      {&People::bo, "type", str("Person")},
      {&People::oslo, "id", str("c1")},
      {&People::oslo, "name", str("Oslo")},
      // Loaded column names read the id and title.
      {&People::ann, "code", Value::int64(1)},
      {&People::ann, "full_name", str("Ann")},
      {&People::oslo, "code", Value::null()},
      // Stored names, exact and case-sensitive.
      {&People::ann, "age", Value::int64(31)},
      {&People::ann, "Type", str("capital")},
      {&People::ann, "AGE", Value::null()},
      {&People::ann, "missing", Value::null()},
      {&People::ann, "", Value::null()},
      // Spatial: the configured pair, a non-numeric field, a stored property
      // that shadows the pair, numbers of other kinds, missing fields.
      {&People::ann, "location", Value::point(59.9, 10.7)},
      {&People::bo, "location", str("stored-location")},
      {&People::oslo, "location", Value::null()},
      {&People::oslo, "geometry", str("POINT(10 59)")},
      {&People::oslo, "hq", Value::point(60.0, 11.0)},
      {&People::oslo, "hq_missing", Value::null()},
      {&People::oslo, "outline", str("POLYGON((0 0,1 0,1 1,0 0))")},
      {&People::ann, "geometry", Value::null()},
  };
  for (const Case& c : cases) {
    uint32_t n = p.*c.node;
    const NodeData* node = p.g.node_weight(n);
    ASSERT_NE(node, nullptr);
    // The index is passed along with the record because the columnar records carry no id or title
    // of their own in this graph.
    EXPECT_EQ(show(resolve_node_property(p.g, n, *node, c.name)), show(c.want)) << "node " << n << "." << c.name;
  }
}

// Neither node stores a "location", so Null can come from nothing but the pair itself. Cy's
// latitude is text, and Di has a latitude but no longitude.
TEST(NodeProperties, StringLatitudeGivesNoLocation) {
  Builder b;
  uint32_t n = b.node("Person", Value::int64(3), str("Cy"), {{"lat", str("north")}, {"lon", Value::float64(1.0)}});
  uint32_t m = b.node("Person", Value::int64(4), str("Di"), {{"lat", Value::float64(1.0)}});
  SpatialConfig config;
  config.location = {"lat", "lon"};
  b.g.spatial_configs["Person"] = config;
  EXPECT_EQ(show(resolve_node_property(b.g, n, *b.g.node_weight(n), "location")), "Null");
  EXPECT_EQ(show(resolve_node_property(b.g, m, *b.g.node_weight(m), "location")), "Null");
}

TEST_P(NodeProperties, BuildNodeValueEntriesAndOrder) {
  People p = people(GetParam());
  auto ann = build_node_value(p.g, p.ann);
  ASSERT_TRUE(ann);
  // This id is the node's index in the graph. The id loaded with the data is the "id" entry among
  // the properties, here 1.
  EXPECT_EQ(ann->id, p.ann);
  EXPECT_EQ(ann->labels, std::vector<std::string>{"Person"});
  // Keys in byte order; "id", "title" and "type" hold the virtual values;
  // "name" is an ordinary stored name; declared names add the loaded column
  // names and the location; a declared name without a value stays out.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Type", show(str("capital"))},
      {"age", show(Value::int64(31))},
      {"code", show(Value::int64(1))},
      {"full_name", show(str("Ann"))},
      {"id", show(Value::int64(1))},
      {"lat", show(Value::float64(59.9))},
      {"location", show(Value::point(59.9, 10.7))},
      {"lon", show(Value::float64(10.7))},
      {"name", show(str("stored-name"))},
      {"title", show(str("Ann"))},
      {"type", show(str("stored-type"))},
  };
  // Copied in iteration order and compared as a vector, so the order is part of the check. "Type"
  // comes before "age" because capital letters precede small ones in byte order.
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : ann->properties) got.emplace_back(k, show(v));
  EXPECT_EQ(got, want);

  auto oslo = build_node_value(p.g, p.oslo);
  ASSERT_TRUE(oslo);
  // The point hq is stored under no field of that name; it is worked out from hq_lat and hq_lon
  // and enters the value because the metadata declares it.
  ASSERT_NE(oslo->properties.find("hq"), nullptr);
  EXPECT_EQ(show(*oslo->properties.find("hq")), show(Value::point(60.0, 11.0)));
  EXPECT_EQ(show(*oslo->properties.find("id")), show(str("c1")));

  // The graph holds three nodes, so 99 is out of range and gives no value instead of a wrong one.
  EXPECT_FALSE(build_node_value(p.g, 99));
}

// A removed index must read as empty while the other nodes keep theirs, so bindings made before a
// deletion can still be checked.
TEST(NodeProperties, RemovedNodeHasNoValue) {
  People p = people(false);
  ASSERT_TRUE(p.g.graph.remove_node(p.bo));
  EXPECT_FALSE(build_node_value(p.g, p.bo));
  EXPECT_TRUE(build_node_value(p.g, p.ann));
}

TEST(NodeProperties, TypeKeyMissingFromInterner) {
  Builder b;
  // Puts one name into the interner, so the entry count in the message is that of a table that is
  // not empty.
  b.g.interner.get_or_intern("seen");
  // intern_key gives the key for a text without recording the text, so the node's type cannot be
  // turned back into a name.
  InternedKey ghost = intern_key("Ghost");
  uint32_t n = *b.g.graph.add_node(NodeData(ghost, Value::int64(5), Value::null(), PropertyStorage()));
  // The message is built from the live key and interner size, so the test does not depend on how
  // keys are computed.
  const std::string bug = "BUG: InternedKey " + std::to_string(ghost) + " not found in StringInterner (" +
                          std::to_string(b.g.interner.size()) + " entries)\n";

  ::testing::internal::CaptureStderr();
  Value type = resolve_node_property(b.g, n, *b.g.node_weight(n), "type");
  // Equality on the whole captured text also proves that the message is printed once and nothing
  // else with it.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), bug);
  EXPECT_EQ(show(type), show(str("<unknown>")));

  ::testing::internal::CaptureStderr();
  auto v = build_node_value(b.g, n);
  // Taken before the assertion below, which may leave the test early; a capture left open would
  // disturb the next one, since googletest allows one at a time.
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->labels, std::vector<std::string>{"<unknown>"});
  EXPECT_EQ(show(*v->properties.find("type")), show(str("<unknown>")));
  // Both the label and the "type" entry need the type name, yet the message must appear once, so
  // the name is looked up a single time or reported a single time.
  EXPECT_EQ(err, bug);
}

// ---- relationships ---------------------------------------------------------------------------

TEST(EdgeProperties, NamesAndValues) {
  People p = people(false);
  // A pair whose key the interner never saw.
  ASSERT_TRUE(p.g.graph.set_edge_property(p.knows, intern_key("ghost"), Value::int64(7)));

  struct Case {
    const char* name;
    Value want;
  };
  // "ghost" can be read although the interner does not know it, because a lookup turns the asked
  // name into a key and compares keys. Listing needs the opposite way, from key to name, and fails
  // for it below.
  const Case cases[] = {
      {"type", str("KNOWS")},
      {"connection_type", str("KNOWS")},
      {"Type", str("stored")},  // never the connection type
      {"since", Value::int64(2001)},
      {"ghost", Value::int64(7)},  // read by key
      {"id", Value::null()},
      {"missing", Value::null()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(show(resolve_edge_property(p.g, p.knows, c.name)), show(c.want)) << c.name;
  // There is no relationship 42 in this graph, so even the type reads as Null.
  EXPECT_EQ(show(resolve_edge_property(p.g, 42, "type")), "Null");

  ::testing::internal::CaptureStderr();
  auto rel = build_rel_value(p.g, p.knows);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("BUG: InternedKey "), std::string::npos);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->id, p.knows);
  // The ends are graph indices in the stored direction, from Ann to Bo.
  EXPECT_EQ(rel->start_id, p.ann);
  EXPECT_EQ(rel->end_id, p.bo);
  EXPECT_EQ(rel->rel_type, "KNOWS");
  // The unnamed key does not come out (not even as "<unknown>").
  std::vector<std::string> keys;
  for (const auto& [k, v] : rel->properties) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"Type", "since"}));

  // The same index is used after the removal, to show that a stale one gives no value and no type.
  ASSERT_TRUE(p.g.graph.remove_edge(p.knows));
  EXPECT_FALSE(build_rel_value(p.g, p.knows));
  EXPECT_EQ(show(resolve_edge_property(p.g, p.knows, "type")), "Null");
}

// ---- paths -------------------------------------------------------------------------------------

// a -R-> b twice (e_old, then e_new), c -S-> b, b -T-> a; d stands apart.
struct Parallel {
  // The graph is kept together with the indices that are valid in it.
  DirGraph g;
  uint32_t a, b, c, d;
  uint32_t e_old, e_new, e_cb, e_ba;
};

Parallel parallel() {
  Builder bl;
  Parallel p{};
  p.a = bl.node("N", Value::int64(0), str("a"));
  p.b = bl.node("N", Value::int64(1), str("b"));
  p.c = bl.node("N", Value::int64(2), str("c"));
  p.d = bl.node("N", Value::int64(3), str("d"));
  // The older of the two parallel edges has to be added first: the path tests expect a search
  // without a recorded edge to find the newer one, and that would turn round with the order.
  p.e_old = bl.edge(p.a, p.b, "R", {{"w", Value::int64(1)}});
  p.e_new = bl.edge(p.a, p.b, "R", {{"w", Value::int64(2)}});
  p.e_cb = bl.edge(p.c, p.b, "S");
  p.e_ba = bl.edge(p.b, p.a, "T");
  p.g = std::move(bl.g);
  return p;
}

// Cuts a path value down to indices, which is enough to tell which relationship was chosen and
// which way it is stored.
struct PathShape {
  std::vector<uint32_t> nodes;
  std::vector<std::pair<uint32_t, std::pair<uint32_t, uint32_t>>> rels;  // id, (start, end)
  // Compares both vectors member by member; the expectations below rely on it.
  friend bool operator==(const PathShape&, const PathShape&) = default;
};

// googletest finds this through the argument's namespace, so it must stay beside PathShape. A
// failure then prints, for example, "nodes 0 1 rels 0(0->1)" instead of raw bytes.
void PrintTo(const PathShape& s, std::ostream* os) {
  *os << "nodes";
  for (uint32_t n : s.nodes) *os << " " << n;
  *os << " rels";
  for (const auto& [id, ends] : s.rels) *os << " " << id << "(" << ends.first << "->" << ends.second << ")";
}

// Start and end are taken from the relationship value, not from the order of the nodes, so a hop
// walked backwards stays visible.
PathShape shape(const PathValue& v) {
  PathShape s;
  for (const auto& n : v.nodes) s.nodes.push_back(n.id);
  for (const auto& r : v.rels) s.rels.push_back({r.id, {r.start_id, r.end_id}});
  return s;
}

// A recorded edge is used when it joins the two nodes of the hop, in either direction. Otherwise
// the connection is searched for, outgoing before incoming, and the newest match wins. In the
// result a relationship keeps its stored direction: the hop from b to c shows as c->b.
TEST(PathValues, RelationshipsFollowTheRecordedEdge) {
  Parallel p = parallel();
  const uint32_t gone = 1000;  // never a live edge
  struct Case {
    const char* what;
    uint32_t start;
    // A hop gives the node it reaches, the connection type and the recorded edge, or kNoEdge where
    // none was kept.
    std::vector<PathHop> hops;
    PathShape want;
  };
  const Case cases[] = {
      {"parallel edges: the older one the match took",
       p.a, {{p.b, "R", p.e_old}}, {{p.a, p.b}, {{p.e_old, {p.a, p.b}}}}},
      {"hop against the stored direction",
       p.b, {{p.c, "S", p.e_cb}}, {{p.b, p.c}, {{p.e_cb, {p.c, p.b}}}}},
      {"hop against the direction with an edge the other way too",
       p.b, {{p.a, "R", p.e_old}}, {{p.b, p.a}, {{p.e_old, {p.a, p.b}}}}},
      {"two hops, the second reversed",
       p.a, {{p.b, "R", p.e_new}, {p.c, "S", p.e_cb}},
       {{p.a, p.b, p.c}, {{p.e_new, {p.a, p.b}}, {p.e_cb, {p.c, p.b}}}}},
      {"no recorded edge: outgoing first (newest a->b, not b->a)",
       p.a, {{p.b, "R", kNoEdge}}, {{p.a, p.b}, {{p.e_new, {p.a, p.b}}}}},
      {"no recorded edge: incoming when nothing goes out",
       p.b, {{p.c, "S", kNoEdge}}, {{p.b, p.c}, {{p.e_cb, {p.c, p.b}}}}},
      {"recorded edge joins other nodes: searched again",
       p.b, {{p.c, "S", p.e_old}}, {{p.b, p.c}, {{p.e_cb, {p.c, p.b}}}}},
      {"recorded edge no longer exists: searched again",
       p.a, {{p.b, "R", gone}}, {{p.a, p.b}, {{p.e_new, {p.a, p.b}}}}},
      {"no connection at all", p.a, {{p.d, "X", kNoEdge}}, {{p.a, p.d}, {}}},
      {"start only", p.c, {}, {{p.c}, {}}},
  };
  for (const Case& c : cases) {
    // The arguments are the hops, their number and the start node. With no hops the path is its
    // start node alone; a hop without any connection still adds its node, so there may be fewer
    // relationships than steps.
    PathBinding path{c.hops, c.hops.size(), c.start};
    EXPECT_EQ(shape(build_path_value(path, p.g)), c.want) << c.what;
  }
}

TEST(PathValues, RemovedNodesAreLeftOut) {
  Parallel p = parallel();
  ASSERT_TRUE(p.g.graph.remove_node(p.c));
  PathBinding path{{{p.b, "R", p.e_old}, {p.c, "S", p.e_cb}}, 2, p.a};
  // The hop to c loses both its node and its relationship, while the part up to b stays complete.
  EXPECT_EQ(shape(build_path_value(path, p.g)), (PathShape{{p.a, p.b}, {{p.e_old, {p.a, p.b}}}}));
}

// ---- NodeRef cells -----------------------------------------------------------------------------

TEST(NodeRefsToIds, IdsNullsAndUntouchedValues) {
  // Both storage forms must give the same ids, since in the columnar graph the records themselves
  // hold Null.
  for (bool columnar : {false, true}) {
    People p = people(columnar);
    ASSERT_TRUE(p.g.graph.remove_node(p.bo));
    // The rows cover a live node, a removed one, an index far out of range, a Null and ordinary
    // values. They differ in length, so the conversion cannot count on a fixed number of columns.
    std::vector<std::vector<Value>> rows = {
        {Value::node_ref(p.ann), Value::node_ref(p.oslo), Value::int64(7)},
        {Value::node_ref(p.bo), str("x"), Value::list({Value::node_ref(p.ann)})},
        {Value::null(), Value::node_ref(999)},
    };
    // Changes the cells in place. The reference inside the list is expected to stay, so just the
    // top level of a row is converted.
    node_refs_to_ids(p.g, rows);
    std::vector<std::vector<std::string>> got;
    for (const auto& row : rows) {
      got.emplace_back();
      for (const Value& v : row) got.back().push_back(show(v));
    }
    const std::vector<std::vector<std::string>> want = {
        {show(Value::int64(1)), show(str("c1")), show(Value::int64(7))},
        {"Null", show(str("x")), show(Value::list({Value::node_ref(p.ann)}))},
        {"Null", "Null"},
    };
    EXPECT_EQ(got, want) << (columnar ? "columnar" : "map");
  }
}

// ---- pattern constraints from the row ------------------------------------------------------------

PropertyMatcher eq_var(const char* v) { return {PropertyMatcher::EqualsVar{v}}; }
// Stands for a constraint such as {k: a.age}, whose right side is a property of a node already
// bound in the row.
PropertyMatcher eq_prop(const char* v, const char* p) { return {PropertyMatcher::EqualsNodeProp{v, p}}; }

// "In of 0" is the text to watch for: a list of no values, which nothing can match. A reference
// without a value turns into that, so the pattern finds no rows.
std::string describe(const PropertyMatcher& m) {
  if (const auto* e = m.get_if<PropertyMatcher::Equals>()) return "Equals " + show(e->value);
  if (const auto* in = m.get_if<PropertyMatcher::In>()) return "In of " + std::to_string(in->values.size());
  if (m.get_if<PropertyMatcher::EqualsVar>()) return "EqualsVar";
  if (m.get_if<PropertyMatcher::EqualsNodeProp>()) return "EqualsNodeProp";
  if (const auto* gt = m.get_if<PropertyMatcher::GreaterThan>()) return "GreaterThan " + show(gt->value);
  return "other";
}

TEST(PatternProperties, ConstraintsReadFromTheRow) {
  People p = people(false);
  const uint32_t removed = p.bo;
  // The index stays bound in the row under "gone", so resolving it has to notice that the node no
  // longer exists.
  ASSERT_TRUE(p.g.graph.remove_node(removed));
  PatternParams params;
  CypherExecutor ex(p.g, params, std::nullopt);

  BindingRow row;
  // One name per situation: x has a value, "nothing" is bound to Null, "a" is a live node and
  // "gone" a removed one; y and z are left unbound on purpose.
  row.values.insert("x", Value::int64(5));
  row.values.insert("nothing", Value::null());
  row.nodes.insert("a", p.ann);
  row.nodes.insert("gone", removed);

  struct Case {
    const char* what;
    PropertyMatcher matcher;
    std::string want;
  };
  // A plain variable is looked up among the value bindings and a property reference among the node
  // bindings, with no crossing over: "a" as a variable and x.age both end as an empty list. A Null
  // result does the same, because Null equals nothing.
  const Case cases[] = {
      {"value binding", eq_var("x"), "Equals " + show(Value::int64(5))},
      {"unbound", eq_var("y"), "In of 0"},
      {"bound to Null", eq_var("nothing"), "In of 0"},
      {"only a node binding of that name", eq_var("a"), "In of 0"},
      {"node property", eq_prop("a", "age"), "Equals " + show(Value::int64(31))},
      {"node virtual name", eq_prop("a", "label"), "Equals " + show(str("Person"))},
      {"node stored type name", eq_prop("a", "type"), "Equals " + show(str("stored-type"))},
      {"node alias", eq_prop("a", "code"), "Equals " + show(Value::int64(1))},
      {"node property absent", eq_prop("a", "missing"), "In of 0"},
      {"node unbound", eq_prop("z", "age"), "In of 0"},
      {"only a value binding of that name", eq_prop("x", "age"), "In of 0"},
      {"node removed", eq_prop("gone", "id"), "In of 0"},
      {"other matchers stay", {PropertyMatcher::GreaterThan{Value::int64(3)}}, "GreaterThan " + show(Value::int64(3))},
  };
  for (const Case& c : cases) {
    // The same matcher goes on a node and on an edge, since both kinds of element have to be
    // resolved alike.
    NodePattern node;
    node.variable = "n";
    node.properties = PropertyMatchers{{"k", c.matcher}};
    EdgePattern edge;
    edge.properties = PropertyMatchers{{"k", c.matcher}};
    // The last node has no properties and must come out that way, not with an empty set added.
    Pattern pattern{{node, edge, NodePattern{}}};

    // Works on a copy: the same pattern is resolved again for the next row, so writing the first
    // row's values into it would fix them for the rest.
    Pattern out = resolve_pattern_properties(ex, pattern, row);
    ASSERT_EQ(out.elements.size(), 3u);
    const auto& n = std::get<NodePattern>(out.elements[0]);
    const auto& e = std::get<EdgePattern>(out.elements[1]);
    EXPECT_EQ(n.variable, std::optional<std::string>("n")) << c.what;
    EXPECT_EQ(describe(n.properties->at("k")), c.want) << c.what << " (node)";
    EXPECT_EQ(describe(e.properties->at("k")), c.want) << c.what << " (edge)";
    EXPECT_FALSE(std::get<NodePattern>(out.elements[2]).properties) << c.what;
    // The input pattern is not changed.
    EXPECT_EQ(describe(std::get<NodePattern>(pattern.elements[0]).properties->at("k")), describe(c.matcher));
  }
}

TEST(PatternProperties, WhichPatternsReferToTheRow) {
  // Builds a node, an edge and a bare node, with properties on either of the first two, so a
  // reference can be placed in one spot at a time.
  auto with = [](std::optional<PropertyMatchers> node_props, std::optional<PropertyMatchers> edge_props) {
    NodePattern n;
    n.properties = std::move(node_props);
    EdgePattern e;
    e.properties = std::move(edge_props);
    return Pattern{{n, e, NodePattern{}}};
  };
  // A parameter has the same value for every row, so it counts as constant here just like the
  // literal beside it.
  PropertyMatchers constant{{"k", {PropertyMatcher::Equals{Value::int64(1)}}},
                            {"p", {PropertyMatcher::EqualsParam{"param"}}}};
  struct Case {
    const char* what;
    Pattern pattern;
    bool want;
  };
  // One reference on a node or on an edge is enough to make the whole pattern depend on the row.
  const Case cases[] = {
      {"no properties", with(std::nullopt, std::nullopt), false},
      {"constants and parameters", with(constant, constant), false},
      {"variable on a node", with(PropertyMatchers{{"k", eq_var("x")}}, std::nullopt), true},
      {"node property on an edge", with(std::nullopt, PropertyMatchers{{"k", eq_prop("a", "b")}}), true},
  };
  for (const Case& c : cases) EXPECT_EQ(pattern_refers_to_row(c.pattern), c.want) << c.what;
}

// ---- variable.property ---------------------------------------------------------------------------

Value date(int y, unsigned m, unsigned d) { return Value::date(*Date::from_ymd(y, m, d)); }

TEST(PropertyAccess, VariableByBinding) {
  People p = people(false);
  // The connection to bo stays; a removed node reads as gone.
  ASSERT_TRUE(p.g.graph.remove_node(p.oslo));
  PatternParams params;
  // Built after Oslo was removed; the executor reads the graph as it stands now.
  CypherExecutor ex(p.g, params, std::nullopt);

  // Element values are stale copies on purpose: reads go to the live
  // element they stand for, never to the copy.
  NodeValue item{p.ann, {"Person"}, ValueMap({{"age", Value::int64(70)}, {"w", Value::int64(3)}})};
  // Stands for the removed Oslo and still carries w = 4. Reading w must give Null, which shows
  // that the copy is not used.
  NodeValue unlabelled{p.oslo, {}, ValueMap({{"w", Value::int64(4)}})};
  // The ends 10 and 11 are not the real ones, and since is 1999 against 2001 in the graph, so each
  // answer tells whether it came from the value or from the live relationship.
  RelValue rel{p.knows, 10, 11, "KNOWS", ValueMap({{"since", Value::int64(1999)}, {"type", str("stored")}})};
  // Built while Ann, Bo and their connection are live, so the value holds one relationship and has
  // length 1.
  PathValue one_hop = build_path_value(PathBinding{{PathHop{p.bo, "KNOWS", p.knows}}, 1, p.ann}, p.g);

  BindingRow row;
  row.nodes.insert("n", p.ann);
  row.nodes.insert("gone", p.oslo);
  row.edges.insert("r", EdgeBinding{p.ann, p.bo, p.knows});
  // The hop list is empty but the count is 3, which shows that "length" and "hops" are read from
  // the count.
  row.paths.insert("path", PathBinding{{}, 3, p.ann});
  row.values.insert("n", Value::int64(99));  // the node binding decides
  row.values.insert("node", Value::node(item));
  row.values.insert("bare", Value::node(unlabelled));
  row.values.insert("rel", Value::relationship(rel));
  row.values.insert("m", Value::map(ValueMap({{"a", Value::int64(1)}})));
  row.values.insert("ref", Value::node_ref(p.ann));
  row.values.insert("dead_ref", Value::node_ref(p.oslo));
  row.values.insert("d", date(2024, 3, 15));
  // Negative on purpose: -90 / 60 rounds toward zero to -1, where rounding down would give -2, and
  // the hours come out as 0.
  row.values.insert("neg", Value::duration(0, 0, -90));
  // The parts are months, days and seconds. 14 months give 14 / 12 = 1 year; 7265 seconds give
  // 7265 / 3600 = 2 hours or 7265 / 60 = 121 minutes, each taken from the whole amount and not
  // from a remainder.
  row.values.insert("dur", Value::duration(14, 3, 7265));
  row.values.insert("pt", Value::point(59.9, 10.7));
  row.values.insert("s", str("abc"));
  // Leading spaces, a bare key and a quoted key, so the text must be read as a map and not just
  // compared at its first character.
  row.values.insert("mt", str("  {a: 1, 'b': 'x'}"));
  row.values.insert("datetext", str("2024-03-15"));
  row.values.insert("i", Value::int64(5));
  row.values.insert("f", Value::float64(1.5));
  row.values.insert("u", Value::unique_id(4));
  row.values.insert("b", Value::boolean(true));
  row.values.insert("l", Value::list({Value::int64(1)}));
  row.values.insert("pv", Value::path(one_hop));
  row.values.insert("nul", Value::null());

  struct Case {
    const char* var;
    const char* prop;
    Value want;
  };
  // Where a name does not apply, two outcomes occur. Nodes, relationships, maps, dates, durations
  // and paths give Null; points, texts, numbers, booleans and lists give back the bound value
  // itself. Expected values for the second group are read from the row, so the two cannot drift
  // apart.
  const Case cases[] = {
      // Node bindings, edge bindings and paths read the graph.
      {"n", "age", Value::int64(31)},
      {"n", "code", Value::int64(1)},
      {"n", "location", Value::point(59.9, 10.7)},
      {"gone", "id", Value::null()},
      {"r", "type", str("KNOWS")},
      {"r", "since", Value::int64(2001)},
      {"r", "Type", str("stored")},
      {"path", "length", Value::int64(3)},
      {"path", "hops", Value::int64(3)},
      {"path", "nodes", Value::null()},
      {"unbound", "x", Value::null()},
      // Node values read the node they stand for, as its binding does; a
      // node that is gone reads as gone.
      {"node", "age", Value::int64(31)},
      {"node", "w", Value::null()},
      {"node", "code", Value::int64(1)},
      {"node", "location", Value::point(59.9, 10.7)},
      {"bare", "w", Value::null()},
      // Relationship values: their identity from the value, the rest from
      // the live relationship.
      {"rel", "id", Value::int64(p.knows)},
      {"rel", "type", str("KNOWS")},
      {"rel", "start", Value::int64(10)},
      {"rel", "start_id", Value::int64(10)},
      {"rel", "end", Value::int64(11)},
      {"rel", "end_id", Value::int64(11)},
      {"rel", "since", Value::int64(2001)},
      {"rel", "other", Value::null()},
      {"m", "a", Value::int64(1)},
      {"m", "b", Value::null()},
      {"ref", "age", Value::int64(31)},
      {"ref", "type", str("stored-type")},
      {"ref", "node_type", str("Person")},
      {"dead_ref", "id", Value::null()},
      // Dates give year, month and day only.
      {"d", "year", Value::int64(2024)},
      {"d", "month", Value::int64(3)},
      {"d", "day", Value::int64(15)},
      {"d", "dayOfWeek", Value::null()},
      {"d", "epochSeconds", Value::null()},
      // Durations: stored fields, divisions toward zero, no normalising.
      {"neg", "minutes", Value::int64(-1)},
      {"neg", "hours", Value::int64(0)},
      {"neg", "seconds", Value::int64(-90)},
      {"dur", "years", Value::int64(1)},
      {"dur", "months", Value::int64(14)},
      {"dur", "days", Value::int64(3)},
      {"dur", "hours", Value::int64(2)},
      {"dur", "minutes", Value::int64(121)},
      {"dur", "weeks", Value::null()},
      {"pt", "latitude", Value::float64(59.9)},
      {"pt", "x", Value::float64(10.7)},
      // A name that is no component gives the bound point itself.
      {"pt", "Lat", *row.values.get("pt")},
      {"pt", "z", *row.values.get("pt")},
      // Map text is read; a missing key, plain text and date text give the
      // bound text itself.
      {"mt", "a", Value::int64(1)},
      {"mt", "b", str("x")},
      {"mt", "c", *row.values.get("mt")},
      {"s", "length", *row.values.get("s")},
      {"datetext", "year", *row.values.get("datetext")},
      // A bound number, boolean or list answers any name with itself.
      {"i", "x", *row.values.get("i")},
      {"f", "x", *row.values.get("f")},
      {"u", "x", *row.values.get("u")},
      {"b", "x", *row.values.get("b")},
      {"l", "x", *row.values.get("l")},
      // A path value answers as a path binding.
      {"pv", "length", Value::int64(1)},
      {"pv", "nodes", Value::null()},
      {"nul", "x", Value::null()},
  };
  // The variable name and the row are passed in, not a value, because the kind of binding decides
  // first: n is both a node and the number 99, and the node answers.
  for (const Case& c : cases)
    EXPECT_EQ(show(ex.eval_property_access(c.var, c.prop, row)), show(c.want)) << c.var << "." << c.prop;
}

// ---- (expression).property -----------------------------------------------------------------------

TEST(PropertyAccess, ComponentsOfComputedValues) {
  // This form needs the graph but no row or executor, since the value has already been computed.
  People p = people(false);
  // Holds age 70 while the graph says 31, so a read from the copy would be noticed.
  const NodeValue stale_ann{p.ann, {"Person"}, ValueMap({{"age", Value::int64(70)}})};
  struct Case {
    const char* what;
    Value value;
    const char* prop;
    Value want;
  };
  // Unlike a bound variable, a computed value of the wrong kind gives Null, not itself, and date
  // text is parsed. Days of the week run from Monday as 1 to Sunday as 7. 15 March 2024 is day 31
  // + 29 + 15 = 75, and the day before 1970 starts at -86400 seconds. The relationship copies say
  // "R", but the live type KNOWS is expected.
  const Case cases[] = {
      {"date", date(2024, 3, 15), "year", Value::int64(2024)},
      {"date", date(2024, 3, 15), "month", Value::int64(3)},
      {"date", date(2024, 3, 15), "day", Value::int64(15)},
      {"date (a Friday)", date(2024, 3, 15), "dayOfWeek", Value::int64(5)},
      {"Sunday", date(2024, 3, 17), "dayOfWeek", Value::int64(7)},
      {"Monday before 1970", date(1969, 12, 29), "dayOfWeek", Value::int64(1)},
      {"date", date(2024, 3, 15), "dayOfYear", Value::int64(75)},
      {"leap year's last day", date(2024, 12, 31), "dayOfYear", Value::int64(366)},
      {"date", date(2024, 3, 15), "hour", Value::int64(0)},
      {"date", date(2024, 3, 15), "minute", Value::int64(0)},
      {"date", date(2024, 3, 15), "second", Value::int64(0)},
      {"before the epoch", date(1969, 12, 31), "epochSeconds", Value::int64(-86400)},
      {"epoch", date(1970, 1, 1), "epochSeconds", Value::int64(0)},
      {"date", date(2024, 3, 15), "Year", Value::null()},
      {"date text", str("2024-03-15"), "year", Value::int64(2024)},
      {"date text, short fields", str("2024-3-5"), "day", Value::int64(5)},
      {"date-time text", str("2024-03-15T10:20:30"), "month", Value::int64(3)},
      {"date-time text with a fraction", str("2024-03-15T10:20:30.5"), "year", Value::null()},
      {"date-time text, hour out of range", str("2024-03-15T24:00:00"), "year", Value::null()},
      {"date text with a trailing space", str("2024-03-15 "), "year", Value::null()},
      {"impossible date", str("2024-02-30"), "day", Value::null()},
      {"date text, other name", str("2024-03-15"), "dayOfWeek", Value::null()},
      {"plain text", str("abc"), "length", Value::null()},
      {"map text", str(" {a: 1}"), "a", Value::int64(1)},
      {"map text without the key", str("{a: 1}"), "b", Value::null()},
      {"duration", Value::duration(0, 0, -90), "minutes", Value::int64(-1)},
      {"duration", Value::duration(14, 0, 0), "years", Value::int64(1)},
      {"duration", Value::duration(14, 0, 0), "weeks", Value::null()},
      {"point", Value::point(1.0, 2.0), "lng", Value::float64(2.0)},
      {"point", Value::point(1.0, 2.0), "y", Value::float64(1.0)},
      {"point", Value::point(1.0, 2.0), "z", Value::null()},
      // Elements and maps answer as variable.property does: the live node
      // or relationship, the map's entry.
      {"node", Value::node(stale_ann), "age", Value::int64(31)},
      {"node", Value::node(stale_ann), "code", Value::int64(1)},
      {"relationship", Value::relationship(RelValue{p.knows, p.ann, p.bo, "R", {}}), "type", str("KNOWS")},
      {"relationship", Value::relationship(RelValue{p.knows, p.ann, p.bo, "R", {}}), "since", Value::int64(2001)},
      {"map", Value::map(ValueMap({{"a", Value::int64(1)}})), "a", Value::int64(1)},
      {"map", Value::map(ValueMap({{"a", Value::int64(1)}})), "b", Value::null()},
      {"node ref", Value::node_ref(p.ann), "age", Value::int64(31)},
      {"number", Value::int64(3), "x", Value::null()},
      {"list", Value::list({}), "x", Value::null()},
      {"null", Value::null(), "x", Value::null()},
  };
  // Several rows share a label such as "date", so the property name is printed with it to identify
  // the one that failed.
  for (const Case& c : cases)
    EXPECT_EQ(show(expression_property_component(p.g, c.value, c.prop)), show(c.want)) << c.what << "." << c.prop;
}

}  // namespace
}  // namespace ombrix::cypher
