// Schema records and their JSON form: round trips through both writers, the
// older connection-type layout, array-form records, and the exact error
// texts (with positions) of the lenient readers.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/io/json_reader.h"
#include "graph/io/json_writer.h"
#include "graph/schema_records.h"

namespace ombrix {
namespace {

using json::ReadResult;

// Reads text that is expected to be valid. T is deduced from the reader passed in. On failure the
// test is marked as failed with the reader's message, but a default T is returned so that the
// caller can go on; an ASSERT macro cannot be used in a function that returns a value.
template <class T>
T read_ok(std::string_view text, ReadResult<T> (*reader)(const json::Value&)) {
  ReadResult<T> r = read_json_text<T>(text, reader);
  EXPECT_TRUE(r.has_value()) << text << "\n -> " << (r ? "" : r.error());
  return r ? std::move(r).value() : T{};
}

// The error text of reading `text` with `reader`, or "ok".
template <class T>
std::string read_error(std::string_view text, ReadResult<T> (*reader)(const json::Value&)) {
  ReadResult<T> r = read_json_text<T>(text, reader);
  return r ? std::string("ok") : r.error();
}

// ---- round trips ---------------------------------------------------------------

SchemaDefinition sample_schema() {
  // Holds what is most likely to be lost on the way through JSON: a quotation mark in a value, a
  // line break and a non-ASCII letter in a key, a record with nothing in it, and a connection both
  // with and without a cardinality.
  SchemaDefinition s;
  s.node_schemas["Person"] =
      NodeSchemaDefinition{{"name", "age"}, {"nick \"n\""}, {{"name", "String"}, {"age", "Int64"}}};
  s.node_schemas["Ort\n\xC3\xB8"] = NodeSchemaDefinition{{}, {}, {}};
  s.connection_schemas["KNOWS"] =
      ConnectionSchemaDefinition{"Person", "Person", "many-to-many", {"since"}, {{"since", "DateTime"}}};
  // The target "Ort" is not a key of node_schemas. The round trip is expected to work all the
  // same, so the reader must not check names against each other.
  s.connection_schemas["LIVES_IN"] = ConnectionSchemaDefinition{"Person", "Ort", std::nullopt, {}, {}};
  return s;
}

// Builds the JSON tree once, writes it in both layouts and reads each text back. The records need
// operator==, and a field added to a record is covered only if that operator compares it.
template <class T>
void expect_round_trip(const T& record, ReadResult<T> (*reader)(const json::Value&)) {
  const json::Value tree = to_json(record);
  for (const std::string& text : {json::write_pretty(tree), json::write_compact(tree)}) {
    ReadResult<T> back = read_json_text<T>(text, reader);
    // Stops before the result is dereferenced. It leaves only this helper, so the calling test
    // still goes on to its next record.
    ASSERT_TRUE(back.has_value()) << text << "\n -> " << back.error();
    EXPECT_TRUE(*back == record) << text;
  }
}

TEST(SchemaRecords, RoundTripThroughBothWriters) {
  expect_round_trip(sample_schema(), read_schema_definition);
  expect_round_trip(SchemaDefinition{}, read_schema_definition);
  expect_round_trip(ConnectionTypeInfo{{"b", "a"}, {"Org"}, {{"w", "Float64"}, {"a", "Int64"}}},
                    read_connection_type_info);
  expect_round_trip(ConnectionTypeInfo{}, read_connection_type_info);
  // The largest 64-bit count must come back exactly; it fits neither a signed 64-bit integer nor,
  // without rounding, a double.
  expect_round_trip(ConnectivityTriple{"Person", "KNOWS", "Org", UINT64_MAX}, read_connectivity_triple);
  expect_round_trip(TemporalConfig{"from", "to\t"}, read_temporal_config);
  expect_round_trip(SpatialConfig{}, read_spatial_config);
  expect_round_trip(SpatialConfig{std::pair{"lat", "lon"}, "wkt", {{"home", {"hlat", "hlon"}}}, {{"area", "poly"}}},
                    read_spatial_config);
  expect_round_trip(SpatialConfig{std::nullopt, "geom", {}, {}}, read_spatial_config);
  // "oil" is listed twice on purpose: this member is a list, so order and repeats must survive,
  // unlike the endpoint sets of ConnectionTypeInfo.
  expect_round_trip(TimeseriesConfig{"month", {"oil", "gas", "oil"}, {{"oil", "MSm3"}}, "total"},
                    read_timeseries_config);
  expect_round_trip(TimeseriesConfig{"", {}, {}, std::nullopt}, read_timeseries_config);
}

TEST(SchemaRecords, MapsAndListsRoundTrip) {
  ConnectionTypeMetadata meta{{"KNOWS", ConnectionTypeInfo{{"Person"}, {"Person", "Org"}, {}}},
                              {"OWNS", ConnectionTypeInfo{{"Org"}, {}, {{"share", "Float64"}}}}};
  EXPECT_EQ(read_ok(json::write_pretty(connection_type_metadata_to_json(meta)), read_connection_type_metadata), meta);

  // "Empty" maps to no properties at all. The entry must come back with its empty map and not
  // disappear.
  NodeTypeMetadata nodes{{"Person", {{"name", "String"}}}, {"Empty", {}}};
  EXPECT_EQ(read_ok(json::write_compact(node_type_metadata_to_json(nodes)), read_node_type_metadata), nodes);

  // Also has a name with nothing under it: "NONE" keeps its empty list.
  TemporalEdgeConfigs edges{{"KNOWS", {{"a", "b"}, {"c", "d"}}}, {"NONE", {}}};
  EXPECT_EQ(read_ok(json::write_pretty(temporal_edge_configs_to_json(edges)), read_temporal_edge_configs), edges);

  TemporalNodeConfigs node_cfg{{"Person", {"born", "died"}}};
  EXPECT_EQ(read_ok(json::write_compact(temporal_node_configs_to_json(node_cfg)), read_temporal_node_configs),
            node_cfg);

  SpatialConfigs spatial{{"City", SpatialConfig{std::pair{"la", "lo"}, std::nullopt, {}, {}}}};
  EXPECT_EQ(read_ok(json::write_pretty(spatial_configs_to_json(spatial)), read_spatial_configs), spatial);

  TimeseriesConfigs ts{{"Field", TimeseriesConfig{"year", {"oil"}, {}, std::nullopt}}};
  EXPECT_EQ(read_ok(json::write_compact(timeseries_configs_to_json(ts)), read_timeseries_configs), ts);

  // The rows are not in sorted order and one has a count of 0, so the comparison below would
  // notice sorting as well as dropped zero rows.
  std::vector<ConnectivityTriple> rows{{"A", "R", "B", 3}, {"B", "R", "A", 0}};
  auto back = read_ok(json::write_pretty(type_connectivity_to_json(rows)), read_type_connectivity);
  // This reader returns an optional, as null stands for no table, so presence is checked before
  // the value is used.
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, rows);
}

// ---- the written text ----------------------------------------------------------

TEST(SchemaRecords, WrittenText) {
  // Field order in the pretty form, an absent cardinality as null, empty
  // containers inline.
  ConnectionSchemaDefinition c{"Person", "Org", std::nullopt, {"since"}, {}};
  EXPECT_EQ(json::write_pretty(to_json(c)),
            "{\n"
            "  \"source_type\": \"Person\",\n"
            "  \"target_type\": \"Org\",\n"
            "  \"cardinality\": null,\n"
            "  \"required_properties\": [\n"
            "    \"since\"\n"
            "  ],\n"
            "  \"property_types\": {}\n"
            "}");
  // Compact: no white space, keys in ascending byte order.
  EXPECT_EQ(json::write_compact(to_json(c)),
            "{\"cardinality\":null,\"property_types\":{},\"required_properties\":[\"since\"],"
            "\"source_type\":\"Person\",\"target_type\":\"Org\"}");

  // ConnectionTypeInfo is sorted in both forms, whatever the set order.
  ConnectionTypeInfo info{{"b", "a", "B"}, {}, {{"z", "1"}, {"y", "2"}}};
  // Sorting goes by byte value, which puts "B" before "a". The expected text therefore stays the
  // same however the hash sets order their elements.
  EXPECT_EQ(json::write_compact(to_json(info)),
            "{\"property_types\":{\"y\":\"2\",\"z\":\"1\"},\"source_types\":[\"B\",\"a\",\"b\"],\"target_types\":[]}");
  // Here source_types comes first and property_types last, following the record's own order, while
  // the compact text above sorts the keys. Only the contents of the sets and maps are sorted in
  // both.
  EXPECT_EQ(json::write_pretty(to_json(info)),
            "{\n  \"source_types\": [\n    \"B\",\n    \"a\",\n    \"b\"\n  ],\n  \"target_types\": [],\n"
            "  \"property_types\": {\n    \"y\": \"2\",\n    \"z\": \"1\"\n  }\n}");

  // Optional members of the configs are left out when unset or empty.
  EXPECT_EQ(json::write_compact(to_json(SpatialConfig{std::nullopt, "wkt", {}, {}})), "{\"geometry\":\"wkt\"}");
  // With no member set the whole record shrinks to an empty object, which read_spatial_config
  // accepts again.
  EXPECT_EQ(json::write_pretty(to_json(SpatialConfig{})), "{}");
  EXPECT_EQ(json::write_compact(to_json(TimeseriesConfig{"day", {}, {}, "mean"})),
            "{\"bin_type\":\"mean\",\"resolution\":\"day\"}");
  EXPECT_EQ(json::write_compact(temporal_edge_configs_to_json({{"R", {{"a", "b"}}}})),
            "{\"R\":[{\"valid_from\":\"a\",\"valid_to\":\"b\"}]}");
  // No schema is written as null, not as an object with two empty maps, so the reader can tell the
  // two apart.
  EXPECT_EQ(json::write_compact(schema_definition_to_json(std::nullopt)), "null");
  // Escapes: quotation mark, backslash, short escapes, other controls as \u00xx.
  EXPECT_EQ(json::write_compact(to_json(TemporalConfig{"a\"\\\n\x01", "\xC3\xA9"})),
            "{\"valid_from\":\"a\\\"\\\\\\n\\u0001\",\"valid_to\":\"\xC3\xA9\"}");
}

// ---- reading: accepted forms ---------------------------------------------------------

struct LegacyCase {
  const char* text;
  ConnectionTypeInfo expected;
};

TEST(SchemaRecords, ConnectionTypeInfoLegacyForms) {
  // The plural key wins as soon as it is present and not null: "source_types":[] gives an empty
  // set although source_type says "Person", while "source_types":null lets "A" through. In array
  // form the values are source_type, target_type, source_types, target_types and property_types,
  // and the later ones may be left off, so ["A","B"] gives one source and one target. A key
  // repeated inside property_types keeps its last value, and unknown keys may repeat freely.
  const std::vector<LegacyCase> cases = {
      {R"({"source_type":"Person","target_type":"Company"})", {{"Person"}, {"Company"}, {}}},
      {R"({"source_type":"Person","source_types":[]})", {{}, {}, {}}},
      {R"({"source_types":["B","A","A"]})", {{"A", "B"}, {}, {}}},
      {R"({"source_type":"A","source_types":["B","C"]})", {{"B", "C"}, {}, {}}},
      {R"({"source_types":null,"source_type":"A","target_type":null})", {{"A"}, {}, {}}},
      {R"({})", {{}, {}, {}}},
      {R"({"source_types":["A"],"extra":{"deep":[1,{"x":null}]},"extra":2})", {{"A"}, {}, {}}},
      {R"({"source_types":["S"],"target_types":["T"],"property_types":{"w":"Float64","w":"Int64"}})",
       {{"S"}, {"T"}, {{"w", "Int64"}}}},
      {R"(["A","B"])", {{"A"}, {"B"}, {}}},
      {R"([null,null,["X"],["Y"],{"p":"Int64"}])", {{"X"}, {"Y"}, {{"p", "Int64"}}}},
      {R"(["A",null,null,["Y","Y"]])", {{"A"}, {"Y"}, {}}},
  };
  for (const LegacyCase& c : cases) EXPECT_EQ(read_ok(c.text, read_connection_type_info), c.expected) << c.text;

  // Loaded from the older layout, written back with only the current keys.
  ConnectionTypeInfo old = read_ok(R"({"source_type":"A","target_type":"B"})", read_connection_type_info);
  EXPECT_EQ(json::write_compact(to_json(old)), R"({"property_types":{},"source_types":["A"],"target_types":["B"]})");

  // In the metadata map a name given twice keeps the later entry.
  ConnectionTypeMetadata meta =
      read_ok(R"({"R":{"source_type":"A"},"R":{"source_type":"B"}})", read_connection_type_metadata);
  // The size is checked first because operator[] below would quietly insert an empty entry if "R"
  // were missing.
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta["R"].source_types, absl::flat_hash_set<std::string>{"B"});
}

TEST(SchemaRecords, ArrayFormsAndOptionalFields) {
  // In array form a record's values stand in field order without names. Every value has to be
  // there for these records, so an unset cardinality still needs its null to keep the later values
  // in place.
  EXPECT_EQ(read_ok(R"(["f","t"])", read_temporal_config), (TemporalConfig{"f", "t"}));
  EXPECT_EQ(read_ok(R"([["a"],[],{"a":"Int64"}])", read_node_schema_definition),
            (NodeSchemaDefinition{{"a"}, {}, {{"a", "Int64"}}}));
  EXPECT_EQ(read_ok(R"(["A","B",null,["p"],{}])", read_connection_schema_definition),
            (ConnectionSchemaDefinition{"A", "B", std::nullopt, {"p"}, {}}));
  EXPECT_EQ(read_ok(R"(["a","b","c",7])", read_connectivity_triple), (ConnectivityTriple{"a", "b", "c", 7}));
  // The two forms can be mixed at different depths: an array for the schema, an object for its map
  // of connections, and an array again for the connection itself.
  EXPECT_EQ(read_ok(R"([{},{"R":["A","B","1:n",[],{}]}])", read_schema_definition),
            (SchemaDefinition{{}, {{"R", ConnectionSchemaDefinition{"A", "B", "1:n", {}, {}}}}}));
  // Spatial and timeseries configs may leave off trailing values.
  EXPECT_EQ(read_ok(R"([["la","lo"]])", read_spatial_config), (SpatialConfig{std::pair{"la", "lo"}, {}, {}, {}}));
  // Even an array without values is accepted here, and gives the same record as an object without
  // keys.
  EXPECT_EQ(read_ok("[]", read_spatial_config), SpatialConfig{});
  EXPECT_EQ(read_ok(R"(["month",["oil"]])", read_timeseries_config), (TimeseriesConfig{"month", {"oil"}, {}, {}}));

  // A connection schema without cardinality reads as none; null too.
  const char* no_card = R"({"source_type":"A","target_type":"B","required_properties":[],"property_types":{}})";
  // Leaving the key out and giving null must end in the same record, so this result is kept and
  // compared with the second reading.
  ConnectionSchemaDefinition c = read_ok(no_card, read_connection_schema_definition);
  EXPECT_FALSE(c.cardinality.has_value());
  EXPECT_EQ(read_ok(R"({"cardinality":null,"source_type":"A","target_type":"B","required_properties":[],)"
                    R"("property_types":{}})",
                    read_connection_schema_definition),
            c);

  // Unknown keys are dropped, in any order, repeated or not.
  EXPECT_EQ(read_ok(R"({"x":1,"count":3,"x":[],"tgt":"c","conn":"b","src":"a"})", read_connectivity_triple),
            (ConnectivityTriple{"a", "b", "c", 3}));
  // Configs: every key optional; null location and geometry are unset.
  EXPECT_EQ(read_ok(R"({"location":null,"geometry":null})", read_spatial_config), SpatialConfig{});
  // With every key left out the record equals a default-constructed one, so not even the
  // resolution is required when reading.
  EXPECT_EQ(read_ok("{}", read_timeseries_config), TimeseriesConfig{});
  // Two configs for the same node type: the later one wins.
  TimeseriesConfigs ts = read_ok(R"({"F":{"resolution":"day"},"F":{"resolution":"year"}})", read_timeseries_configs);
  // Checked before the lookup for the same reason as in the metadata map: operator[] would add the
  // missing key.
  ASSERT_EQ(ts.size(), 1u);
  EXPECT_EQ(ts["F"].resolution, "year");

  // An empty schema differs from no schema.
  auto empty = read_ok(R"({"node_schemas":{},"connection_schemas":{}})", read_optional_schema_definition);
  // Two empty maps still count as a schema, so the optional has to hold a value; only null leaves
  // it empty.
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, SchemaDefinition{});
  EXPECT_FALSE(read_ok("null", read_optional_schema_definition).has_value());
  EXPECT_FALSE(read_ok("null", read_type_connectivity).has_value());
  // The same distinction for the connectivity table: "[]" is a table with no rows, null is no
  // table.
  auto no_rows = read_ok("[]", read_type_connectivity);
  ASSERT_TRUE(no_rows.has_value());
  EXPECT_TRUE(no_rows->empty());

  // Edge configs: a list per connection type; a single object is a list of one.
  TemporalEdgeConfigs edges = read_ok(R"({"K":[{"valid_from":"a","valid_to":"b"},["c","d"]],)"
                                      R"("OLD":{"valid_from":"x","valid_to":"y"}})",
                                      read_temporal_edge_configs);
  // The second entry of "K" was written as an array and the first as an object, so the items of
  // one list need not share a form.
  EXPECT_EQ(edges["K"], (std::vector<TemporalConfig>{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(edges["OLD"], (std::vector<TemporalConfig>{{"x", "y"}}));
}

// ---- reading: the exact error texts ------------------------------------------------------

struct ErrorCase {
  const char* what;
  std::function<std::string(std::string_view)> read;
  std::string text;
  std::string error;
};

TEST(SchemaRecords, ErrorTexts) {
  // Uses the reader that also accepts null, yet its messages must still speak of struct
  // SchemaDefinition.
  auto schema = [](std::string_view t) { return read_error(t, read_optional_schema_definition); };
  auto node_schema = [](std::string_view t) { return read_error(t, read_node_schema_definition); };
  auto conn_schema = [](std::string_view t) { return read_error(t, read_connection_schema_definition); };
  // One reader handles both the older and the current layout, so its messages say struct Legacy
  // whichever layout the text has. The metadata reader, bound next, reports its entries in the
  // same way.
  auto legacy = [](std::string_view t) { return read_error(t, read_connection_type_info); };
  auto conn_meta = [](std::string_view t) { return read_error(t, read_connection_type_metadata); };
  auto triple = [](std::string_view t) { return read_error(t, read_connectivity_triple); };
  auto temporal = [](std::string_view t) { return read_error(t, read_temporal_config); };
  auto spatial = [](std::string_view t) { return read_error(t, read_spatial_config); };
  auto timeseries = [](std::string_view t) { return read_error(t, read_timeseries_config); };
  auto connectivity = [](std::string_view t) { return read_error(t, read_type_connectivity); };

  // Columns count from 1 and point at the last character read when the error is noticed. A missing
  // field shows up at the closing brace: {"node_schemas":{}} has 19 characters, hence column 19. A
  // scalar of the wrong type is reported at its end, so 1.5 starting at column 41 gives 43. An
  // array or object of the wrong type is reported at its opening bracket, and a repeated key at
  // the end of its second name. Elements are read before the length is judged, so [1] fails on the
  // type.
  const std::vector<ErrorCase> cases = {
      {"schema without connection_schemas", schema, R"({"node_schemas":{}})",
       "missing field `connection_schemas` at line 1 column 19"},
      {"required fields checked in field order", schema, R"({"x":0})",
       "missing field `node_schemas` at line 1 column 7"},
      {"schema of another type", schema, R"("x")",
       "invalid type: string \"x\", expected struct SchemaDefinition at line 1 column 3"},
      {"error inside a nested record", schema,
       R"({"node_schemas":{"P":{"required_fields":[],"optional_fields":[]}},"connection_schemas":{}})",
       "missing field `field_types` at line 1 column 64"},
      {"node schema as two values", node_schema, R"([[],[]])",
       "invalid length 2, expected struct NodeSchemaDefinition with 3 elements at line 1 column 7"},
      {"connection schema array without cardinality", conn_schema, R"(["A","B",null,[]])",
       "invalid length 4, expected struct ConnectionSchemaDefinition with 5 elements at line 1 column 17"},
      {"cardinality of another type", conn_schema, R"({"cardinality":[]})",
       "invalid type: sequence, expected a string at line 1 column 16"},
      {"temporal config without valid_to", temporal, R"({"valid_from":"a"})",
       "missing field `valid_to` at line 1 column 18"},
      {"repeated key, reported at the key", temporal, R"({"valid_from":"a","valid_from":"b"})",
       "duplicate field `valid_from` at line 1 column 30"},
      {"temporal config with three values", temporal, R"(["a","b","c"])",
       "invalid length 3, expected struct TemporalConfig with 2 elements at line 1 column 13"},
      {"temporal config with one value", temporal, R"(["a"])",
       "invalid length 1, expected struct TemporalConfig with 2 elements at line 1 column 5"},
      {"a value of another type comes before the length", temporal, R"([1])",
       "invalid type: integer `1`, expected a string at line 1 column 2"},
      {"object where a string belongs", temporal, R"({"valid_from":{},"valid_to":"b"})",
       "invalid type: map, expected a string at line 1 column 15"},
      {"positions on later lines", temporal, "{\n  \"valid_from\": 5,\n  \"valid_to\": \"b\"\n}",
       "invalid type: integer `5`, expected a string at line 2 column 17"},
      {"missing field at the closing brace", temporal, "{\n  \"valid_from\": \"a\"\n}",
       "missing field `valid_to` at line 3 column 1"},
      {"negative count", triple, R"({"src":"a","conn":"b","tgt":"c","count":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {"fractional count", triple, R"({"src":"a","conn":"b","tgt":"c","count":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 43"},
      {"count as text", triple, R"(["a","b","c","7"])",
       "invalid type: string \"7\", expected u64 at line 1 column 16"},
      {"connectivity of another type", connectivity, R"({})",
       "invalid type: map, expected a sequence at line 1 column 1"},
      {"legacy array of one value", legacy, R"(["A"])",
       "invalid length 1, expected struct Legacy with 5 elements at line 1 column 5"},
      {"legacy array of six values", legacy, R"([null,null,null,null,{},1])",
       "invalid length 6, expected struct Legacy with 5 elements at line 1 column 26"},
      {"legacy property_types null", legacy, R"({"property_types":null})",
       "invalid type: null, expected a map at line 1 column 22"},
      {"legacy repeated key", legacy, R"({"source_type":"A","source_type":"B"})",
       "duplicate field `source_type` at line 1 column 32"},
      {"legacy endpoint list with a number", legacy, R"({"source_types":["A",2]})",
       "invalid type: integer `2`, expected a string at line 1 column 22"},
      {"connection type metadata must be an object", conn_meta, R"([])",
       "invalid type: sequence, expected a map at line 1 column 1"},
      {"metadata entry of another type", conn_meta, R"({"R":true})",
       "invalid type: boolean `true`, expected struct Legacy at line 1 column 9"},
      {"location with three names", spatial, R"({"location":["a","b","c"]})",
       "invalid length 3, expected a tuple of size 2 at line 1 column 25"},
      {"point with one name", spatial, R"({"points":{"p":["a"]}})",
       "invalid length 1, expected a tuple of size 2 at line 1 column 20"},
      {"spatial config with five values", spatial, R"([null,null,{},{},1])",
       "invalid length 5, expected struct SpatialConfig with 4 elements at line 1 column 19"},
      {"timeseries resolution null", timeseries, R"({"resolution":null})",
       "invalid type: null, expected a string at line 1 column 18"},
      {"timeseries repeated key", timeseries, R"({"units":{},"units":{}})",
       "duplicate field `units` at line 1 column 19"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.what << ": " << c.text;
}

TEST(SchemaRecords, SyntaxErrorsCarryThePosition) {
  // Only the end of the message is fixed for these cases, because the wording in front of the
  // position is not what this test is about.
  struct Case {
    std::string text;
    std::string suffix;
  };
  const std::vector<Case> cases = {
      {R"({"valid_from":)", " at line 1 column 14"},
      {"{} x", " at line 1 column 4"},
      {"{\n  \"a\": trux}", " at line 2 column 11"},
      {"", " at line 1 column 0"},
      {std::string(200, '['), " at line 1 column 129"},
  };
  for (const Case& c : cases) {
    std::string err = read_error(c.text, read_temporal_config);
    EXPECT_TRUE(err.ends_with(c.suffix)) << c.text << " -> " << err;
    // The parser library puts "json.exception" into its own messages. The reader must not pass
    // that prefix on to the caller.
    EXPECT_EQ(err.find("json.exception"), std::string::npos) << err;
  }
  // For nesting that is too deep the full text is fixed too, not just the position.
  EXPECT_EQ(read_error(std::string(200, '['), read_temporal_config), "recursion limit exceeded at line 1 column 129");
  // White space around the value is allowed.
  EXPECT_EQ(read_error(" \r\n\t[\"a\",\"b\"]\n ", read_temporal_config), "ok");
}

// ---- schema validation findings ------------------------------------------------------------

TEST(SchemaRecords, ValidationErrorMessages) {
  // The expected code, sentence and field list for one finding. The fields are a vector of pairs,
  // so their order is part of the expectation, and numbers appear in them as text.
  struct Case {
    SchemaValidationError error;
    std::string_view code;
    std::string message;
    std::vector<std::pair<std::string_view, std::string>> fields;
  };
  // One entry per kind of finding, each built from its own struct and converted to
  // SchemaValidationError. The sentences are compared character by character, down to the two
  // blanks before "but". The connection count 12345678901 does not fit in 32 bits, so a narrower
  // counter or format would change both the sentence and the "count" field.
  const std::vector<Case> cases = {
      {schema_error::MissingRequiredField{"Person", "Ann", "age"},
       "missing_required_field",
       "Missing required field 'age' on Person node 'Ann'",
       {{"node_type", "Person"}, {"node_title", "Ann"}, {"field", "age"}}},
      {schema_error::TypeMismatch{"Person", "Ann", "age", "Int64", "String"},
       "type_mismatch",
       "Type mismatch on Person node 'Ann': field 'age' expected Int64, got String",
       {{"node_type", "Person"},
        {"node_title", "Ann"},
        {"field", "age"},
        {"expected_type", "Int64"},
        {"actual_type", "String"}}},
      {schema_error::InvalidConnectionEndpoint{"KNOWS", "Person", "Person", "Person", "Company"},
       "invalid_connection_endpoint",
       "Invalid connection 'KNOWS': expected Person->Person  but found Person->Company",
       {{"connection_type", "KNOWS"},
        {"expected_source", "Person"},
        {"expected_target", "Person"},
        {"actual_source", "Person"},
        {"actual_target", "Company"}}},
      {schema_error::MissingConnectionProperty{"KNOWS", "Ann", "Bob", "since"},
       "missing_connection_property",
       "Missing required property 'since' on KNOWS connection from 'Ann' to 'Bob'",
       {{"connection_type", "KNOWS"}, {"source_title", "Ann"}, {"target_title", "Bob"}, {"property", "since"}}},
      {schema_error::UndefinedNodeType{"Ghost", 3},
       "undefined_node_type",
       "Node type 'Ghost' (3 nodes) exists in graph but not defined in schema",
       {{"node_type", "Ghost"}, {"count", "3"}}},
      {schema_error::UndefinedConnectionType{"HAUNTS", 12345678901ULL},
       "undefined_connection_type",
       "Connection type 'HAUNTS' (12345678901 connections) exists in graph but not defined in schema",
       {{"connection_type", "HAUNTS"}, {"count", "12345678901"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.error_type(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
    // The fields repeat the parts that went into the sentence under fixed names, so a caller can
    // use them without taking the sentence apart.
    EXPECT_EQ(c.error.fields(), c.fields) << c.code;
  }
}

}  // namespace
}  // namespace ombrix
