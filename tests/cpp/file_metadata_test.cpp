// The saved-graph metadata document: defaults of absent keys, null versus
// absent, the reader's refusals, the array form, the key order of the two
// renderings, and the trip graph -> document -> graph.
#include "graph/io/file_metadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/io/json_reader.h"

namespace ombrix {
namespace {

using Rows = std::vector<ConnectivityTriple>;
using Nodes = std::vector<uint32_t>;

// A refused document is reported with its text and error, and a default record is returned so that
// the calling test can go on. The error is read just when there is no value, since a successful
// result holds none.
FileMetadata read_ok(std::string_view text) {
  json::ReadResult<FileMetadata> r = FileMetadata::read_json(text);
  EXPECT_TRUE(r.has_value()) << text << "\n -> " << (r ? "" : r.error());
  return r ? std::move(r).value() : FileMetadata{};
}

// Turns the outcome into one string: the error message, or "ok" for a document that was read.
// Tests can so check success and refusal with the same comparison.
std::string read_error(std::string_view text) {
  json::ReadResult<FileMetadata> r = FileMetadata::read_json(text);
  return r ? std::string("ok") : r.error();
}

// Puts rows in a fixed order by source, connection, target and then count, so that comparisons do
// not depend on the order in which connectivity was derived. It sorts its own copy and leaves the
// caller's rows alone.
Rows by_names(Rows rows) {
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    return std::tie(a.src, a.conn, a.tgt, a.count) < std::tie(b.src, b.conn, b.tgt, b.count);
  });
  return rows;
}

// A record with every field set and maps of several members, so that the
// written order of map members matters.
FileMetadata rich_metadata() {
  FileMetadata m;
  m.core_data_version = 2;
  m.library_version = "0.10.0";
  SchemaDefinition s;
  s.node_schemas["Person"] = NodeSchemaDefinition{{"name"}, {"age"}, {{"name", "String"}, {"age", "Int64"}}};
  s.connection_schemas["KNOWS"] = ConnectionSchemaDefinition{"Person", "Person", std::nullopt, {}, {}};
  m.schema_definition = s;
  m.property_index_keys = {{"Person", "name"}, {"Org", "name"}};
  m.composite_index_keys = {{"Person", {"name", "age"}}, {"Org", {}}};
  m.range_index_keys = {{"Person", "age"}};
  m.node_type_metadata = {{"Person", {{"name", "String"}, {"age", "Int64"}}}, {"Org", {}}};
  m.connection_type_metadata = {{"KNOWS", ConnectionTypeInfo{{"Person"}, {"Person", "Org"}, {{"since", "Int64"}}}},
                                {"AT", ConnectionTypeInfo{}}};
  m.id_field_aliases = {{"Person", "pid"}, {"Org", "oid"}};
  m.title_field_aliases = {{"Person", "full name"}};
  m.auto_vacuum_threshold = 0.1;
  m.parent_types = {{"Address", "Person"}, {"Branch", "Org"}};
  m.spatial_configs = {{"City", SpatialConfig{std::pair<std::string, std::string>{"lat", "lon"}, "wkt",
                                              {{"p", {"a", "b"}}}, {{"area", "shape"}}}},
                       {"Road", SpatialConfig{std::nullopt, "geom", {}, {}}}};
  m.timeseries_configs = {{"Sensor", TimeseriesConfig{"day", {"t", "h"}, {{"t", "C"}}, "mean"}},
                          {"Meter", TimeseriesConfig{"month", {}, {}, std::nullopt}}};
  m.temporal_node_configs = {{"Person", TemporalConfig{"born", "died"}}, {"Org", TemporalConfig{"from", "to"}}};
  m.temporal_edge_configs = {{"AT", {TemporalConfig{"a", "b"}, TemporalConfig{"c", "d"}}}, {"KNOWS", {}}};
  m.timeseries_data_version = 2;
  m.topology_compressed_size = 1234;
  // The second section holds the largest u64 size and the largest u32 row count, so the round trip
  // also shows that such numbers are not passed through a double, which would round the first one.
  m.column_sections = {V3ColumnSection{"Org", 10, 3, {{"name", "string"}}},
                       V3ColumnSection{"Person", std::numeric_limits<uint64_t>::max(), 4294967295u,
                                       {{"age", "int64"}, {"name", "string"}}}};
  m.embeddings_compressed_size = 5;
  m.timeseries_compressed_size = 6;
  m.edge_type_counts = EdgeTypeCounts{{"KNOWS", 7}, {"AT", 0}};
  m.type_connectivity = Rows{{"Person", "KNOWS", "Org", 3}, {"Person", "KNOWS", "Person", 4}};
  return m;
}

// ---- reading ----------------------------------------------------------------------

TEST(FileMetadata, EmptyDocumentTakesTheDefaults) {
  // The array form with no values must mean the same as an empty object, and whitespace around the
  // document is not trailing data.
  for (std::string_view text : {"{}", " \t\r\n{}\n", "[]"}) {
    const FileMetadata m = read_ok(text);
    EXPECT_EQ(m, FileMetadata{}) << text;
    EXPECT_EQ(m.core_data_version, 0u);
    EXPECT_EQ(m.library_version, "");
    EXPECT_FALSE(m.schema_definition.has_value());
    // An absent threshold means 0.3, while an explicit null means no threshold. The reader has to
    // keep these two cases apart.
    EXPECT_EQ(m.auto_vacuum_threshold, std::optional<double>(0.3));
    EXPECT_EQ(m.timeseries_data_version, 2u);
    EXPECT_EQ(m.topology_compressed_size + m.embeddings_compressed_size + m.timeseries_compressed_size, 0u);
    EXPECT_TRUE(m.column_sections.empty() && m.property_index_keys.empty() && m.parent_types.empty());
    EXPECT_FALSE(m.edge_type_counts.has_value());
    EXPECT_FALSE(m.type_connectivity.has_value());
  }
}

// One document that must be read, with the checks to run on the result. Each check looks at just
// the fields its text is about.
struct AcceptCase {
  const char* name;
  const char* text;
  std::function<void(const FileMetadata&)> check;
};

TEST(FileMetadata, AcceptedValues) {
  const std::vector<AcceptCase> cases = {
      {"null threshold switches vacuum off", R"({"auto_vacuum_threshold":null})",
       [](const FileMetadata& m) { EXPECT_FALSE(m.auto_vacuum_threshold.has_value()); }},
      {"integer threshold", R"({"auto_vacuum_threshold":1})",
       [](const FileMetadata& m) { EXPECT_EQ(m.auto_vacuum_threshold, std::optional<double>(1.0)); }},
      {"null caches and schema read as absent",
       R"({"edge_type_counts":null,"type_connectivity":null,"schema_definition":null})",
       [](const FileMetadata& m) { EXPECT_EQ(m, FileMetadata{}); }},
      {"empty connectivity is present", R"({"type_connectivity":[]})",
       [](const FileMetadata& m) { EXPECT_EQ(m.type_connectivity, std::optional<Rows>(Rows{})); }},
      {"largest u32", R"({"core_data_version":4294967295,"timeseries_data_version":0})",
       [](const FileMetadata& m) {
         EXPECT_EQ(m.core_data_version, 4294967295u);
         EXPECT_EQ(m.timeseries_data_version, 0u);
       }},
      {"largest u64", R"({"topology_compressed_size":18446744073709551615})",
       [](const FileMetadata& m) { EXPECT_EQ(m.topology_compressed_size, std::numeric_limits<uint64_t>::max()); }},
      {"unknown keys skipped whatever they hold",
       R"({"future":{"a":[1,{"b":null}],"c":{}},"core_data_version":9,"more":[[]],"library_version":"x"})",
       [](const FileMetadata& m) {
         // The known keys stand between and after the unknown ones, so both are found only if
         // skipping consumes a nested value whole and leaves the reader at the next member.
         EXPECT_EQ(m.core_data_version, 9u);
         EXPECT_EQ(m.library_version, "x");
       }},
      {"unknown key inside a nested record skipped",
       R"({"column_sections":[{"type_name":"P","compressed_size":1,"row_count":2,"columns":{"a":"bool"},"z":[1]}]})",
       [](const FileMetadata& m) {
         EXPECT_EQ(m.column_sections, (std::vector<V3ColumnSection>{{"P", 1, 2, {{"a", "bool"}}}}));
       }},
      {"column section in array form", R"({"column_sections":[["P",1,2,{}]]})",
       [](const FileMetadata& m) { EXPECT_EQ(m.column_sections, (std::vector<V3ColumnSection>{{"P", 1, 2, {}}})); }},
      {"index keys", R"({"property_index_keys":[["A","x"]],"composite_index_keys":[["A",["x","y"]],["B",[]]]})",
       [](const FileMetadata& m) {
         EXPECT_EQ(m.property_index_keys, (std::vector<std::pair<std::string, std::string>>{{"A", "x"}}));
         EXPECT_EQ(m.composite_index_keys,
                   (std::vector<std::pair<std::string, std::vector<std::string>>>{{"A", {"x", "y"}}, {"B", {}}}));
       }},
      {"older connection-type entry", R"({"connection_type_metadata":{"R":{"source_type":"A","target_type":"B"}}})",
       [](const FileMetadata& m) {
         // The older entry gives one name for each side as a plain string. It is read as a set of
         // one name, and the property types it does not give stay empty.
         EXPECT_EQ(m.connection_type_metadata.at("R"), (ConnectionTypeInfo{{"A"}, {"B"}, {}}));
       }},
      {"array form: leading values, the rest defaulted", R"([7,"lib",null,[["A","x"]]])",
       [](const FileMetadata& m) {
         // Array values are matched to fields by position: 7 and "lib" are the first two, null
         // leaves the schema unset, and the fourth is the property index list. Fields past the end
         // of the array keep their defaults.
         FileMetadata want;
         want.core_data_version = 7;
         want.library_version = "lib";
         want.property_index_keys = {{"A", "x"}};
         EXPECT_EQ(m, want);
       }},
      {"array form: all 23 values",
       R"([1,"v",null,[],[],[],{},{},{},{},null,{},{},{},{},{},3,4,[],5,6,{"R":2},[]])",
       [](const FileMetadata& m) {
         // The threshold is the eleventh value, given here as null. Checking it together with
         // fields 17, 21, 22 and 23 shows that no position has slipped along the way.
         EXPECT_FALSE(m.auto_vacuum_threshold.has_value());
         EXPECT_EQ(m.timeseries_data_version, 3u);
         EXPECT_EQ(m.timeseries_compressed_size, 6u);
         EXPECT_EQ(m.edge_type_counts, std::optional<EdgeTypeCounts>(EdgeTypeCounts{{"R", 2}}));
         EXPECT_EQ(m.type_connectivity, std::optional<Rows>(Rows{}));
       }},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(read_ok(c.text));
  }
}

// One document that must be refused. With exact set, the whole message including its position is
// compared; otherwise it is enough that the message contains the given part.
struct RefuseCase {
  const char* name;
  std::string text;
  std::string error;  // the whole message, or a part of it
  bool exact = false;
};

TEST(FileMetadata, RefusedDocuments) {
  const std::vector<RefuseCase> cases = {
      {"repeated key, equal values", R"({"core_data_version":1,"core_data_version":1})",
       "duplicate field `core_data_version` at line 1 column 42", true},
      {"repeated key after others", "{\"parent_types\":{},\n\"library_version\":\"\",\"parent_types\":{}}",
       "duplicate field `parent_types` at line 2 column 35", true},
      {"u32 one past the range", R"({"core_data_version":4294967296})", "expected u32"},
      {"negative u32", R"({"core_data_version":-1})", "expected u32"},
      {"fractional-looking u32", R"({"core_data_version":2.0})", "expected u32"},
      {"negative u64", R"({"embeddings_compressed_size":-1})", "expected u64"},
      {"null library version", R"({"library_version":null})", "invalid type: null, expected a string"},
      {"null where a map is required", R"({"parent_types":null})", "invalid type: null"},
      {"string threshold", R"({"auto_vacuum_threshold":"0.3"})", "expected f64"},
      {"not an object", "5", "invalid type: integer `5`, expected struct FileMetadata", false},
      {"pair key of one name", R"({"range_index_keys":[["A"]]})", "invalid length 1, expected a tuple of size 2"},
      {"composite key without its list", R"({"composite_index_keys":[["A"]]})",
       "invalid length 1, expected a tuple of size 2"},
      {"composite key with a bare name", R"({"composite_index_keys":[["A","x"]]})", "expected a sequence"},
      {"column section missing fields", R"({"column_sections":[{"compressed_size":1,"row_count":1}]})",
       "missing field `type_name`"},
      {"column section rows beyond u32", R"({"column_sections":[["P",1,4294967296,{}]]})", "expected u32"},
      {"negative connectivity count", R"({"type_connectivity":[{"src":"a","conn":"b","tgt":"c","count":-1}]})",
       "expected u64"},
      // Syntax errors carry the JSON library's words and the position.
      {"trailing characters", "{} x", "at line 1"},
      {"missing colon", R"({"core_data_version" 1})", "at line 1"},
      {"empty input", "", "at line"},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = read_error(c.text);
    if (c.exact) {
      EXPECT_EQ(got, c.error);
    } else {
      EXPECT_NE(got.find(c.error), std::string::npos) << got;
    }
  }
}

TEST(FileMetadata, ArrayFormLengthAndNestingLimits) {
  std::string values = "[0";
  for (int i = 1; i < 24; ++i) values += ",0";
  // 24 zeros fail on the second value (a string is expected), 25 values on
  // the count; either way the document is refused.
  EXPECT_NE(read_error(values + "]"), "ok");
  // Holds 24 values and is left open at the end. Adding "]" gives an array that is accepted, and
  // adding ",0]" gives a 25th value that must be refused for the count alone, since the values
  // before it have the right types.
  std::string fields = R"([1,"v",null,[],[],[],{},{},{},{},null,{},{},{},{},{},3,4,[],5,6,{},[],7)";
  EXPECT_EQ(read_error(fields + "]"), "ok");
  EXPECT_NE(read_error(fields + ",0]").find("invalid length 25"), std::string::npos) << read_error(fields + ",0]");

  // The document's own object counts: 127 levels pass, 128 are refused.
  auto nested = [](int depth) {
    // The object is the first level, so depth - 1 brackets follow inside it.
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_EQ(read_error(nested(127)), "ok");
  // The text before the brackets takes 5 columns and 127 brackets follow, so the one that opens
  // level 128 stands at column 5 + 127 = 132, where the error is reported.
  EXPECT_EQ(read_error(nested(128)), "recursion limit exceeded at line 1 column 132");
}

// ---- writing ------------------------------------------------------------------------

// The member names of every object of the tree, checked to be in ascending
// byte order; the names of the top level are returned.
std::vector<std::string> check_sorted(const json::Value& v) {
  // Walks both the members and the items of a value, so objects inside arrays are checked as well.
  // The names are collected in the order they were written, which is what makes the sortedness
  // check meaningful.
  std::vector<std::string> names;
  for (const json::Member& m : v.members) names.push_back(m.key);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << testing::PrintToString(names);
  for (const json::Member& m : v.members) check_sorted(m.value);
  for (const json::Value& item : v.items) check_sorted(item);
  return names;
}

TEST(FileMetadata, CompactRenderingSortsEveryObject) {
  FileMetadata m = rich_metadata();
  const std::string text = m.write_json_compact();
  // None of the strings in the record contains a newline, a tab or a colon followed by a space, so
  // a hit here or on the next line could come from layout whitespace alone.
  EXPECT_EQ(text.find_first_of("\n\t"), std::string::npos);
  EXPECT_EQ(text.find(": "), std::string::npos);
  EXPECT_TRUE(text.starts_with(R"({"auto_vacuum_threshold":0.1,"column_sections":[)")) << text;
  // Sorting applies to the keys inside each row, so conn comes before src. The rows themselves are
  // list items and keep the order they have in the record.
  EXPECT_TRUE(text.ends_with(R"("type_connectivity":[{"conn":"KNOWS","count":3,"src":"Person","tgt":"Org"},)"
                             R"({"conn":"KNOWS","count":4,"src":"Person","tgt":"Person"}]})"))
      << text;

  json::ReadResult<json::Value> tree = json::parse(text);
  ASSERT_TRUE(tree.has_value());
  std::vector<std::string> names = check_sorted(*tree);
  // With both optional caches set, 23 names are expected at the top level; a field that is dropped
  // on writing changes this count.
  EXPECT_EQ(names.size(), 23u);
  EXPECT_EQ(names.front(), "auto_vacuum_threshold");
  EXPECT_EQ(names.back(), "type_connectivity");

  // Without the caches the keys are left out, not written as null.
  m.edge_type_counts.reset();
  m.type_connectivity.reset();
  // The value equals the reader's default and must be written all the same, as the next check on
  // the start of the text shows.
  m.auto_vacuum_threshold = 0.3;
  const std::string bare = m.write_json_compact();
  EXPECT_TRUE(bare.starts_with(R"({"auto_vacuum_threshold":0.3,)")) << bare;
  // With both caches gone, topology_compressed_size sorts last. A type_connectivity key would come
  // after it, so this check covers that key too.
  EXPECT_TRUE(bare.ends_with(R"("topology_compressed_size":1234})")) << bare;
  EXPECT_EQ(bare.find("edge_type_counts"), std::string::npos);
}

TEST(FileMetadata, PrettyRenderingLayout) {
  // The pretty form lists keys in the same field order as the array form, not alphabetically. An
  // unset schema is written as null, while the unset connectivity is left out altogether.
  FileMetadata m;
  m.core_data_version = 2;
  m.library_version = "0.10.0";
  m.composite_index_keys = {{"P", {"a"}}};
  // The source types are given as b, a and must come out as a, b, so the text does not depend on
  // the order of insertion.
  m.connection_type_metadata = {{"R", ConnectionTypeInfo{{"b", "a"}, {}, {}}}};
  // A whole threshold keeps its fraction and is written as 1.0, not 1.
  m.auto_vacuum_threshold = 1.0;
  m.edge_type_counts = EdgeTypeCounts{{"R", 3}};
  EXPECT_EQ(m.write_json_pretty(),
            "{\n"
            "  \"core_data_version\": 2,\n"
            "  \"library_version\": \"0.10.0\",\n"
            "  \"schema_definition\": null,\n"
            "  \"property_index_keys\": [],\n"
            "  \"composite_index_keys\": [\n"
            "    [\n"
            "      \"P\",\n"
            "      [\n"
            "        \"a\"\n"
            "      ]\n"
            "    ]\n"
            "  ],\n"
            "  \"range_index_keys\": [],\n"
            "  \"node_type_metadata\": {},\n"
            "  \"connection_type_metadata\": {\n"
            "    \"R\": {\n"
            "      \"source_types\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ],\n"
            "      \"target_types\": [],\n"
            "      \"property_types\": {}\n"
            "    }\n"
            "  },\n"
            "  \"id_field_aliases\": {},\n"
            "  \"title_field_aliases\": {},\n"
            "  \"auto_vacuum_threshold\": 1.0,\n"
            "  \"parent_types\": {},\n"
            "  \"spatial_configs\": {},\n"
            "  \"timeseries_configs\": {},\n"
            "  \"temporal_node_configs\": {},\n"
            "  \"temporal_edge_configs\": {},\n"
            "  \"timeseries_data_version\": 2,\n"
            "  \"topology_compressed_size\": 0,\n"
            "  \"column_sections\": [],\n"
            "  \"embeddings_compressed_size\": 0,\n"
            "  \"timeseries_compressed_size\": 0,\n"
            "  \"edge_type_counts\": {\n"
            "    \"R\": 3\n"
            "  }\n"
            "}");

  // Emptied type metadata still names both keys.
  m.clear_type_metadata();
  const std::string cleared = m.write_json_pretty();
  // The searched text spans two lines, so both keys have to be there, empty, next to each other
  // and in this order.
  EXPECT_NE(cleared.find("\"node_type_metadata\": {},\n  \"connection_type_metadata\": {},\n"), std::string::npos);
}

TEST(FileMetadata, BothRenderingsReadBackEqual) {
  const FileMetadata m = rich_metadata();
  // Comparing whole records covers the fields that have no check of their own, and shows that the
  // reader does not depend on key order, which differs between the two renderings.
  EXPECT_EQ(read_ok(m.write_json_compact()), m);
  EXPECT_EQ(read_ok(m.write_json_pretty()), m);

  // Thresholds that are not numbers in JSON are written as null and read
  // back as vacuum off; tiny and whole values keep their exact value.
  const std::vector<std::pair<std::optional<double>, std::optional<double>>> thresholds = {
      {std::numeric_limits<double>::quiet_NaN(), std::nullopt},
      {std::numeric_limits<double>::infinity(), std::nullopt},
      {std::nullopt, std::nullopt},
      {1e-7, 1e-7},
      {0.1 + 0.2, 0.1 + 0.2},
      {0.0, 0.0},
  };
  // Each pair holds the value written and the value expected back. They are kept apart because NaN
  // is not equal to itself and infinity has no JSON form. An unset threshold must be written as
  // null, since leaving the key out would bring back 0.3. The sum 0.1 + 0.2 is not the same double
  // as 0.3, so rounded digits would fail here.
  for (const auto& entry : thresholds) {
    FileMetadata t;
    t.auto_vacuum_threshold = entry.first;
    for (const std::string& text : {t.write_json_compact(), t.write_json_pretty()}) {
      EXPECT_EQ(read_ok(text).auto_vacuum_threshold, entry.second) << text;
    }
  }
}

// ---- graph -> document -> graph ------------------------------------------------------

struct SmallGraph {
  // Builds a graph by hand together with the bookkeeping that the tests rely on. Type and property
  // names go through the graph's own interner, so that graph can resolve their keys.
  DirGraph g;
  int64_t next_id = 0;

  uint32_t add(std::string_view type, std::vector<std::pair<std::string, Value>> props) {
    PropertyMap m;
    // A property name given twice keeps the last value.
    for (const auto& [k, v] : props) m.insert_or_assign(g.interner.get_or_intern(k), v);
    auto n = g.graph.add_node(NodeData(g.interner.get_or_intern(type), Value::int64(next_id++),
                                       Value::string("t"), PropertyStorage::from_map(std::move(m))));
    EXPECT_TRUE(n.has_value());
    // The node is added to the inner graph directly, so its entry in the list of nodes per type is
    // made here by hand.
    g.type_indices.get_mut_or_insert(type).push_back(*n);
    return *n;
  }
  void connect(uint32_t a, uint32_t b, std::string type) {
    EXPECT_TRUE(g.graph.add_edge(a, b, EdgeData::make(std::move(type), {}, g.interner)).has_value());
  }
};

// The same nodes and connections each time, metadata set only when asked.
SmallGraph people(bool with_metadata) {
  SmallGraph s;
  // Nodes are numbered in the order they are added: Ann is 0, Bob 1 and Acme 2. The index checks
  // later on expect these numbers, so reordering these lines would break them.
  const uint32_t ann = s.add("Person", {{"name", Value::string("Ann")}, {"age", Value::int64(30)}});
  const uint32_t bob = s.add("Person", {{"name", Value::string("Bob")}, {"age", Value::int64(40)}});
  const uint32_t acme = s.add("Org", {{"name", Value::string("Acme")}});
  s.connect(ann, bob, "KNOWS");
  s.connect(ann, acme, "WORKS_AT");
  s.connect(bob, acme, "WORKS_AT");
  // The bare graph has nodes and connections but no descriptive settings, so settings found on it
  // after a load must have come from the document.
  if (!with_metadata) return s;
  DirGraph& g = s.g;
  g.update_node_type_metadata("Person", {{"name", "String"}, {"age", "Int64"}});
  g.update_connection_type_metadata("KNOWS", "Person", "Person", {});
  g.update_connection_type_metadata("WORKS_AT", "Person", "Org", {{"since", "Int64"}});
  g.property_index_keys = {{"Person", "name"}};
  g.range_index_keys = {{"Person", "age"}};
  g.composite_index_keys = {{"Person", {"name", "age"}}};
  g.id_field_aliases = {{"Person", "pid"}};
  g.title_field_aliases = {{"Org", "org_name"}};
  g.parent_types = {{"Org", "Person"}};
  // Unset differs from the default of 0.3, so the round trip fails if the null is lost on the way.
  g.auto_vacuum_threshold = std::nullopt;
  g.temporal_edge_configs = {{"WORKS_AT", {TemporalConfig{"from", "to"}}}};
  g.timeseries_configs = {{"Org", TimeseriesConfig{"year", {"revenue"}, {}, "total"}}};
  g.spatial_configs = {{"Org", SpatialConfig{std::nullopt, "hq", {}, {}}}};
  SchemaDefinition schema;
  schema.node_schemas["Person"] = NodeSchemaDefinition{{"name"}, {}, {{"name", "String"}}};
  g.schema_definition = schema;
  return s;
}

TEST(FileMetadata, GraphRoundTripThroughTheHeader) {
  SmallGraph source = people(true);
  const DirGraph& src = source.g;
  EXPECT_FALSE(FileMetadata::from_graph(src).edge_type_counts.has_value());  // never computed for a save
  const EdgeTypeCounts counts = src.get_edge_type_counts();                  // fills the count cache
  ASSERT_EQ(counts.at("WORKS_AT"), 2u);

  // Taken after the count cache was filled, so the counts now go into the document. Connectivity
  // has not been computed on the source graph and stays out.
  FileMetadata m = FileMetadata::from_graph(src);
  EXPECT_EQ(m.core_data_version, 3u);  // since saves carry checksums
  EXPECT_EQ(m.timeseries_data_version, 2u);
  EXPECT_EQ(m.library_version, "0.10.0");
  EXPECT_EQ(m.edge_type_counts, std::optional<EdgeTypeCounts>(counts));
  EXPECT_FALSE(m.type_connectivity.has_value());
  EXPECT_EQ(m.connection_type_metadata, src.connection_type_metadata);
  const std::string header = m.write_json_compact();
  EXPECT_EQ(header.find("type_connectivity"), std::string::npos);
  EXPECT_NE(header.find(R"("auto_vacuum_threshold":null)"), std::string::npos);

  // Built with the same calls as the source, so node numbers and connections match and the indexes
  // named in the header fit its data.
  SmallGraph loaded = people(false);
  DirGraph& dst = loaded.g;
  apply_file_metadata(dst, read_ok(header), /*derive_connectivity=*/true);
  // As a loader does once the nodes are in: the metadata only names the indexes.
  dst.rebuild_indexes_from_keys();

  EXPECT_EQ(dst.format_version, 3u);
  EXPECT_EQ(dst.library_version, "0.10.0");
  EXPECT_EQ(dst.schema_definition, src.schema_definition);
  EXPECT_EQ(dst.node_type_metadata, src.node_type_metadata);
  EXPECT_EQ(dst.connection_type_metadata, src.connection_type_metadata);
  EXPECT_EQ(dst.property_index_keys, src.property_index_keys);
  EXPECT_EQ(dst.composite_index_keys, src.composite_index_keys);
  EXPECT_EQ(dst.range_index_keys, src.range_index_keys);
  EXPECT_EQ(dst.id_field_aliases, src.id_field_aliases);
  EXPECT_EQ(dst.title_field_aliases, src.title_field_aliases);
  EXPECT_EQ(dst.parent_types, src.parent_types);
  EXPECT_FALSE(dst.auto_vacuum_threshold.has_value());
  EXPECT_EQ(dst.spatial_configs, src.spatial_configs);
  EXPECT_EQ(dst.timeseries_configs, src.timeseries_configs);
  EXPECT_EQ(dst.temporal_edge_configs, src.temporal_edge_configs);
  EXPECT_EQ(dst.edge_type_counts.get(), std::optional<EdgeTypeCounts>(counts));

  // The named indexes answer over the loaded nodes.
  EXPECT_EQ(dst.lookup_property_index("Person", "name", Value::string("Bob")), std::optional<Nodes>(Nodes{1}));
  // The bounds 35 to 50 let in Bob's age of 40 and keep out Ann's 30, so node 1 is the one answer.
  const RangeBound low = RangeBound::inclusive(Value::int64(35));
  const RangeBound high = RangeBound::inclusive(Value::int64(50));
  EXPECT_EQ(dst.range_index_query("Person", "age", low, high), std::optional<Nodes>(Nodes{1}));
  // The values to look up must be in the same order as these property names: the name first, then
  // the age.
  const std::vector<std::string> composite = {"name", "age"};
  const std::vector<Value> probe = {Value::string("Ann"), Value::int64(30)};
  EXPECT_EQ(dst.lookup_composite_index("Person", composite, probe), std::optional<Nodes>(Nodes{0}));

  // No connectivity in the document: derived from the connection metadata,
  // every endpoint pair carrying its type's total.
  ASSERT_TRUE(dst.has_type_connectivity());
  // KNOWS was connected once and WORKS_AT twice, which gives the totals 1 and 2. The rows are
  // sorted first because the order of derivation is not part of the test.
  EXPECT_EQ(by_names(*dst.get_type_connectivity()),
            (Rows{{"Person", "KNOWS", "Person", 1}, {"Person", "WORKS_AT", "Org", 2}}));

  // A second document from the loaded graph reads back to the first one,
  // now carrying the connectivity, in both renderings.
  FileMetadata again = FileMetadata::from_graph(dst);
  EXPECT_TRUE(again.type_connectivity.has_value());
  EXPECT_EQ(read_ok(again.write_json_pretty()), read_ok(again.write_json_compact()));
  // The first document had no connectivity, so it is removed before comparing. The other fields
  // must match, which shows that a load and a second save change nothing else.
  again.type_connectivity.reset();
  EXPECT_EQ(again, m);
}

// One document to apply to an empty graph, and what both caches must hold afterwards. An unset
// connectivity means that nothing was cached, which is different from a cached list without rows.
struct ApplyCase {
  const char* name;
  const char* text;
  bool derive;
  std::optional<Rows> connectivity;  // the cache afterwards, rows in name order
  std::optional<EdgeTypeCounts> counts;
};

TEST(FileMetadata, ApplyFillsTheCaches) {
  // One source type and two target types give two rows. Each carries the full count of 7, because
  // the total of a connection type is not split among its endpoint pairs.
  const char* knows = R"({"connection_type_metadata":{"KNOWS":{"source_types":["Person"],)"
                      R"("target_types":["Person","Org"]}},"edge_type_counts":{"KNOWS":7}})";
  const std::vector<ApplyCase> cases = {
      {"derived over the metadata with the cached total", knows, true,
       Rows{{"Person", "KNOWS", "Org", 7}, {"Person", "KNOWS", "Person", 7}}, EdgeTypeCounts{{"KNOWS", 7}}},
      {"a directory load derives nothing", knows, false, std::nullopt, EdgeTypeCounts{{"KNOWS", 7}}},
      {"derived without counts carries 0",
       R"({"connection_type_metadata":{"R":{"source_types":["A"],"target_types":["B"]}}})", true,
       Rows{{"A", "R", "B", 0}}, std::nullopt},
      {"no endpoint pair derives nothing", R"({"connection_type_metadata":{"R":{"source_types":["A"]}}})", true,
       std::nullopt, std::nullopt},
      {"an empty list given is kept, not derived over",
       R"({"connection_type_metadata":{"R":{"source_types":["A"],"target_types":["B"]}},"type_connectivity":[]})",
       true, Rows{}, std::nullopt},
      {"the empty document leaves both caches alone", "{}", true, std::nullopt, std::nullopt},
  };
  for (const ApplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh graph for each case, so that a cache filled by one document cannot satisfy the next.
    DirGraph g;
    apply_file_metadata(g, read_ok(c.text), c.derive);
    std::optional<Rows> rows = g.get_type_connectivity();
    // Sorting is skipped for an unset cache, so that it still compares as unset and not as an
    // empty list.
    if (rows) rows = by_names(std::move(*rows));
    EXPECT_EQ(rows, c.connectivity);
    EXPECT_EQ(g.edge_type_counts.get(), c.counts);
  }

  // Counts already cached stay when the document has none.
  DirGraph g;
  g.edge_type_counts.set(EdgeTypeCounts{{"X", 1}});
  g.set_type_connectivity(Rows{{"a", "X", "b", 1}});
  // Derivation is asked for, but the default record names no connection types and so yields no
  // rows. The connectivity set by hand must survive this, just as the counts do.
  apply_file_metadata(g, FileMetadata{}, true);
  EXPECT_EQ(g.edge_type_counts.get(), std::optional<EdgeTypeCounts>(EdgeTypeCounts{{"X", 1}}));
  EXPECT_EQ(g.get_type_connectivity(), std::optional<Rows>(Rows{{"a", "X", "b", 1}}));
}

}  // namespace
}  // namespace ombrix
