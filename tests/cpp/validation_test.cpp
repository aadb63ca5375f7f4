/*
 * Tests the checks that compare a graph with a declared schema, along with the text helpers behind
 * their messages. The first groups are tables for lower-casing, name suggestions, edit distance
 * and type names, which need no graph. The SchemaGraph fixture then builds small graphs directly
 * in storage, and the validator's findings are compared as ordered lists of error type and
 * message. Both the wording and the order of findings are therefore part of what is fixed here.
 * Columnar nodes are covered separately, because their titles and properties live in a shared
 * store.
 */
#include "graph/mutation/validation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/schema_validation.h"

namespace ombrix {
namespace {

// ---- lower-casing and name suggestions ----------------------------------------

struct LowerCase {
  // Both strings are UTF-8, written as byte escapes so that the source file's encoding does not
  // matter.
  std::string in, out;
};

TEST(ValidationLowerCase, MapsCharacterByCharacter) {
  const LowerCase cases[] = {
      {"MiXeD 123", "mixed 123"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},                  // ÀÉÎ -> àéî
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x83"},                  // ΣΑΣ -> σασ, no final form
      {"\xC4\xB0", "i\xCC\x87"},                                                  // İ -> i + combining dot
      {"\xE2\x84\xAA", "k"},                                                      // KELVIN SIGN
      {"\xE2\x84\xA6", "\xCF\x89"},                                               // OHM SIGN -> ω
      {"\xC7\x85", "\xC7\x86"},                                                   // titlecase Dž -> dž
      {"\xC3\x9F", "\xC3\x9F"},                                                   // ß stays
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                                   // Deseret capital long I
      {"\xC4\x80\xC4\x81\xC4\x82", "\xC4\x81\xC4\x81\xC4\x83"},                  // Ā ā Ă: every other code point
  };
  for (const auto& c : cases) EXPECT_EQ(lower_case(c.in), c.out) << c.in;
  // Counts code points and not bytes: one input character becomes i plus a combining dot, so 2
  // entries even though they take three bytes in UTF-8.
  EXPECT_EQ(lower_case_chars("\xC4\xB0").size(), 2u);
}

// The hint starts with a space and is empty when no candidate qualifies.
struct Suggestion {
  std::string text;
  std::vector<std::string> candidates;
  std::string hint;
};

TEST(ValidationClosestName, ChoosesWithinTheBound) {
  // Distances are taken over lower-cased characters. For "x" the minimum bound of 2 admits "xyz"
  // but not "xyzw", and for the eight-byte text the cap of 4 admits four extra letters but not
  // five. An empty text still gets bound 2, so "ab" is offered. Some literals are split, as before
  // "b" and "d", because a hex escape takes in any hex digits that follow it.
  const Suggestion cases[] = {
      {"nmae", {"name", "id"}, " Did you mean 'name'?"},
      // The bound is the text's byte length, at least 2, at most 4.
      {"ab", {"abcd"}, " Did you mean 'abcd'?"},
      {"ab", {"abcde"}, ""},
      {"x", {"y"}, " Did you mean 'y'?"},
      {"x", {"xyz"}, " Did you mean 'xyz'?"},
      {"x", {"xyzw"}, ""},
      {"abcdefgh", {"abcdefghijkl"}, " Did you mean 'abcdefghijkl'?"},
      {"abcdefgh", {"abcdefghijklm"}, ""},
      // Two two-byte characters: bound 4 from the bytes, distance 4 over characters.
      {"\xC3\xA9\xC3\xA9", {"abcd"}, " Did you mean 'abcd'?"},
      // Case-only differences and exact matches are never suggested.
      {"Name", {"name"}, ""},
      {"name", {"name", "nam"}, " Did you mean 'nam'?"},
      {"\xC3\x89t\xC3\xA9", {"\xC3\xA9t\xC3\xA9"}, ""},  // Été / été
      // Distances count characters, not bytes: Ä vs äb is one insertion.
      {"\xC3\x84", {"\xC3\xA4" "b"}, " Did you mean '\xC3\xA4" "b'?"},
      // İd lower-cases to three characters, one more than "id".
      {"\xC4\xB0" "d", {"id"}, " Did you mean 'id'?"},
      // Equal distance: the earlier candidate; a later, strictly closer one wins.
      {"colour", {"color", "colours"}, " Did you mean 'color'?"},
      {"abcd", {"abxy", "abcx"}, " Did you mean 'abcx'?"},
      // The candidate comes back as written.
      {"nmae", {"NAME"}, " Did you mean 'NAME'?"},
      {"anything", {}, ""},
      {"", {"ab"}, " Did you mean 'ab'?"},
      {"", {"abc"}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closest_name(c.text, std::span<const std::string>(c.candidates)), c.hint) << c.text;
    // The same table runs through the overload for string views. The views point into the
    // candidates of the case, which outlive them.
    std::vector<std::string_view> views(c.candidates.begin(), c.candidates.end());
    EXPECT_EQ(closest_name(c.text, std::span<const std::string_view>(views)), c.hint) << c.text;
  }
}

TEST(ValidationClosestName, EditDistance) {
  // Works on 32-bit characters, so one step is one code point. From kitten to sitting there are
  // two substitutions and one insertion, and against an empty text the distance is the length of
  // the other.
  EXPECT_EQ(edit_distance(U"kitten", U"sitting"), 3u);
  EXPECT_EQ(edit_distance(U"", U"abc"), 3u);
  EXPECT_EQ(edit_distance(U"abc", U""), 3u);
  EXPECT_EQ(edit_distance(U"flaw", U"lawn"), 2u);
  EXPECT_EQ(edit_distance(U"same", U"same"), 0u);
}

// ---- value and declared type names ------------------------------------------------

TEST(ValidationTypeNames, ValueTypeNames) {
  // Several kinds can share a name: unique ids and 64-bit integers both read as integer, and a
  // date reads as datetime. These names appear after "got" in type mismatch messages.
  const std::pair<Value, std::string_view> cases[] = {
      {Value::unique_id(1), "integer"},
      {Value::int64(1), "integer"},
      {Value::float64(1.5), "float"},
      {Value::string("a"), "string"},
      {Value::boolean(true), "boolean"},
      {Value::date(Date{}), "datetime"},
      {Value::point(1, 2), "point"},
      {Value::null(), "null"},
      {Value::node_ref(3), "noderef"},
      {Value::duration(1, 2, 3), "duration"},
      {Value::node(NodeValue{}), "node"},
      {Value::relationship(RelValue{}), "relationship"},
      {Value::path(PathValue{}), "path"},
      {Value::list({}), "list"},
      {Value::map({}), "map"},
  };
  for (const auto& [v, name] : cases) EXPECT_EQ(value_type_name(v), name) << v.debug_text();
}

// Pairs a declared spelling with its normalized name and the value kinds it admits. An empty list
// stands for a name that restricts nothing.
struct Accepts {
  std::string declared;
  std::string canonical;
  std::vector<ValueTag> accepted;  // empty: every kind
};

TEST(ValidationTypeNames, DeclaredSpellings) {
  using T = ValueTag;
  // A declared integer takes unique ids as well as plain integers.
  const std::vector<T> integers = {T::UniqueId, T::Int64};
  // Widening goes one way: a declared float also takes integers, but a declared integer does not
  // take floats.
  const std::vector<T> numbers = {T::UniqueId, T::Int64, T::Float64};
  // Known names match without regard to case, while unknown ones come back exactly as written and
  // accept any value. "NULL" keeps its capitals and yet accepts nulls alone. Spaces are not
  // trimmed, so " int" counts as unknown. Apart from the null spellings, no known name accepts a
  // null.
  const Accepts cases[] = {
      {"str", "string", {T::String}},         {"STRING", "string", {T::String}},
      {"int", "integer", integers},           {"Int", "integer", integers},
      {"i64", "integer", integers},           {"Int64", "integer", integers},
      {"Integer", "integer", integers},       {"UniqueId", "integer", integers},
      {"f64", "float", numbers},              {"FLOAT", "float", numbers},
      {"float64", "float", numbers},          {"Double", "float", numbers},
      {"number", "float", numbers},           {"bool", "boolean", {T::Boolean}},
      {"Boolean", "boolean", {T::Boolean}},   {"date", "datetime", {T::DateTime}},
      {"DateTime", "datetime", {T::DateTime}}, {"Point", "point", {T::Point}},
      {"null", "null", {T::Null}},            {"NULL", "NULL", {T::Null}},
      {"text", "text", {}},                   {"Text", "Text", {}},
      {"", "", {}},                           {" int", " int", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_schema_type(c.declared), c.canonical) << c.declared;
    // Walks the variants by number, which relies on the tags running from 0 without gaps up to
    // kValueVariantCount.
    for (uint32_t t = 0; t < kValueVariantCount; ++t) {
      T tag = static_cast<T>(t);
      bool expected = c.accepted.empty() || std::find(c.accepted.begin(), c.accepted.end(), tag) != c.accepted.end();
      EXPECT_EQ(schema_type_accepts(tag, c.declared), expected) << c.declared << " / " << value_tag_name(tag);
    }
  }
}

// ---- graphs built directly --------------------------------------------------------

class SchemaGraph : public ::testing::Test {
 protected:
  // Returns the index of the new node, which is why it checks with EXPECT_TRUE: the ASSERT macros
  // cannot be used in a function that returns a value.
  uint32_t add(const std::string& type, Value id, Value title, absl::flat_hash_map<std::string, Value> props) {
    PropertyMap map;
    // The map is taken by value, so its entries can be moved out. Each name goes through the
    // graph's own interner, so the key can be turned back into text.
    for (auto& [k, v] : props) map.emplace(g.interner.get_or_intern(k), std::move(v));
    auto n = g.graph.add_node(
        NodeData(g.interner.get_or_intern(type), std::move(id), std::move(title), PropertyStorage::from_map(map)));
    EXPECT_TRUE(n);
    // The storage does not keep the type list up to date, so a node added without this step would
    // be missing from the list for its type.
    g.type_indices.get_mut_or_insert(type).push_back(*n);
    return *n;
  }
  // Unlike node types, connection types get no list here, so the edge itself carries the type.
  void link(uint32_t s, uint32_t t, const std::string& type, absl::flat_hash_map<std::string, Value> props = {}) {
    ASSERT_TRUE(g.graph.add_edge(s, t, EdgeData::make(type, std::move(props), g.interner)));
  }

  // The framework creates a new fixture for each test, so graphs are not shared and indices start
  // at 0 in each test.
  DirGraph g;
};

TEST_F(SchemaGraph, NodeTitleAndType) {
  // The three titles cover a string, which is shown bare, and an integer and a null, which are
  // shown in their debug form.
  uint32_t a = add("Person", Value::int64(1), Value::string("Alice"), {});
  uint32_t b = add("Person", Value::int64(2), Value::int64(5), {});
  uint32_t c = add("Person", Value::int64(3), Value::null(), {});

  // A columnar node keeps its title in the store's row.
  SharedSlots slots(*PropertySlots::from_keys({g.interner.get_or_intern("p")}));
  auto cell = SharedStoreCell::make();
  cell->store = Cow<ColumnStore>(ColumnStore::create(slots, {{"p", "int64"}}, g.interner));
  // Title and row are pushed separately, one of each, so the first title belongs to the first row.
  cell->store.make_mut().push_title(Value::string("Stored"));
  uint32_t row = cell->store.make_mut().push_row({{intern_key("p"), Value::int64(1)}});
  // The node's own title is left empty, so "Stored" can come only from the store's row.
  auto d = g.graph.add_node(NodeData(g.interner.get_or_intern("Company"), Value::int64(4), Value(),
                                     PropertyStorage::columnar(cell, row)));
  ASSERT_TRUE(d);

  struct Case {
    uint32_t node;
    std::string type, title;
  };
  // Index 999 names no node, and both parts of its label must then read Unknown instead of
  // failing.
  const Case cases[] = {
      {a, "Person", "Alice"}, {b, "Person", "Int64(5)"}, {c, "Person", "Null"},
      {*d, "Company", "Stored"}, {999, "Unknown", "Unknown"},
  };
  for (const auto& k : cases) {
    NodeLabel l = node_title_and_type(g, k.node);
    EXPECT_EQ(l.type_name, k.type) << k.node;
    EXPECT_EQ(l.title, k.title) << k.node;
  }
}

// Reduces a validation error to its kind and text, so expected results can be written as plain
// literals.
struct Finding {
  std::string error_type, message;
  friend bool operator==(const Finding&, const Finding&) = default;
};

// GoogleTest prints values through this operator when a comparison fails. It is found by
// argument-dependent lookup, so it has to stay in the same namespace as Finding.
std::ostream& operator<<(std::ostream& os, const Finding& f) { return os << f.error_type << ": " << f.message; }

// The expected findings are compared as a sequence, so a change in the validator's order fails a
// case even if the same findings appear.
struct ValidationCase {
  std::string name;
  SchemaDefinition schema;
  bool strict;
  std::vector<Finding> expected;
};

// The second member of the definition is left empty, so a case states just required fields and
// declared types.
NodeSchemaDefinition node_def(std::vector<std::string> required, TypeNameMap types = {}) {
  return NodeSchemaDefinition{std::move(required), {}, std::move(types)};
}

ConnectionSchemaDefinition conn_def(std::string source, std::string target, std::vector<std::string> required = {}) {
  return ConnectionSchemaDefinition{std::move(source), std::move(target), std::nullopt, std::move(required), {}};
}

TEST_F(SchemaGraph, FindingTable) {
  // Alice is the complete node: both fields are set and both have fitting types, so most findings
  // concern the other two.
  uint32_t alice = add("Person", Value::int64(1), Value::string("Alice"), {{"name", Value::string("Alice")},
                                                                           {"age", Value::int64(30)}});
  // Lacks a name altogether and has a float age. Its integer title makes it appear as 'Int64(5)'
  // in messages.
  uint32_t five = add("Person", Value::int64(2), Value::int64(5), {{"age", Value::float64(2.5)}});
  // Has both fields stored as nulls, which lets the cases tell a stored null from a field that is
  // absent.
  uint32_t nameless = add("Person", Value::int64(3), Value::null(), {{"name", Value::null()}, {"age", Value::null()}});
  uint32_t acme = add("Company", Value::string("c1"), Value::string("Acme"), {});
  // A stale entry in the type list names no live node and is passed over.
  g.type_indices.get_mut_or_insert("Person").push_back(999);
  // Edges get indices 0 to 3 in this order. Of the KNOWS pair, the first is valid for Person to
  // Person and has its property, while the second ends at a Company and lacks it. Of the WORKS_AT
  // pair, the first has a null role and neither has a since.
  link(alice, five, "KNOWS", {{"since", Value::int64(2020)}});
  link(alice, acme, "KNOWS");
  link(five, acme, "WORKS_AT", {{"role", Value::null()}});
  link(nameless, acme, "WORKS_AT", {{"role", Value::string("cto")}});

  // An absent field is reported as missing but never as a mismatch, while a stored null gives both
  // when the field is required and typed. Findings go node by node, and node findings come before
  // connection findings. Undeclared types are listed by name, so Company precedes Person although
  // Person was added first. The count of 3 Person nodes leaves out the stale entry 999, which a
  // plain list length would include. The double space before "but" belongs to the message.
  const ValidationCase cases[] = {
      {"required fields, id/title/type always present",
       {{{"Person", node_def({"title", "name", "id", "type"})}}, {}},
       false,
       {{"missing_required_field", "Missing required field 'name' on Person node 'Int64(5)'"},
        {"missing_required_field", "Missing required field 'name' on Person node 'Null'"}}},
      {"required fields in declared order per node",
       {{{"Person", node_def({"nick", "name"})}}, {}},
       false,
       {{"missing_required_field", "Missing required field 'nick' on Person node 'Alice'"},
        {"missing_required_field", "Missing required field 'nick' on Person node 'Int64(5)'"},
        {"missing_required_field", "Missing required field 'name' on Person node 'Int64(5)'"},
        {"missing_required_field", "Missing required field 'nick' on Person node 'Null'"},
        {"missing_required_field", "Missing required field 'name' on Person node 'Null'"}}},
      {"declared type compared without case, reported as written",
       {{{"Person", node_def({}, {{"age", "INTEGER"}})}}, {}},
       false,
       {{"type_mismatch", "Type mismatch on Person node 'Int64(5)': field 'age' expected INTEGER, got float"},
        {"type_mismatch", "Type mismatch on Person node 'Null': field 'age' expected INTEGER, got null"}}},
      {"a stored null is missing and mismatched",
       {{{"Person", node_def({"name"}, {{"name", "string"}})}}, {}},
       false,
       {{"missing_required_field", "Missing required field 'name' on Person node 'Int64(5)'"},
        {"missing_required_field", "Missing required field 'name' on Person node 'Null'"},
        {"type_mismatch", "Type mismatch on Person node 'Null': field 'name' expected string, got null"}}},
      {"number takes integers and floats, an unknown name anything",
       {{{"Person", node_def({}, {{"age", "number"}, {"name", "whatever"}})}}, {}},
       false,
       {{"type_mismatch", "Type mismatch on Person node 'Null': field 'age' expected number, got null"}}},
      {"a declared type the graph lacks gives nothing", {{{"Ghost", node_def({"x"}, {{"x", "int"}})}}, {}}, true,
       {{"undefined_node_type", "Node type 'Company' (1 nodes) exists in graph but not defined in schema"},
        {"undefined_node_type", "Node type 'Person' (3 nodes) exists in graph but not defined in schema"},
        {"undefined_connection_type",
         "Connection type 'KNOWS' (2 connections) exists in graph but not defined in schema"},
        {"undefined_connection_type",
         "Connection type 'WORKS_AT' (2 connections) exists in graph but not defined in schema"}}},
      {"endpoint before property, per connection in index order",
       {{}, {{"KNOWS", conn_def("Person", "Person", {"since"})}}},
       false,
       {{"invalid_connection_endpoint", "Invalid connection 'KNOWS': expected Person->Person  but found Person->Company"},
        {"missing_connection_property", "Missing required property 'since' on KNOWS connection from 'Alice' to 'Acme'"}}},
      {"a null connection property is missing; titles as debug text",
       {{}, {{"WORKS_AT", conn_def("Person", "Company", {"role", "since"})}}},
       false,
       {{"missing_connection_property",
         "Missing required property 'role' on WORKS_AT connection from 'Int64(5)' to 'Acme'"},
        {"missing_connection_property",
         "Missing required property 'since' on WORKS_AT connection from 'Int64(5)' to 'Acme'"},
        {"missing_connection_property",
         "Missing required property 'since' on WORKS_AT connection from 'Null' to 'Acme'"}}},
      {"endpoint types are compared exactly",
       {{}, {{"WORKS_AT", conn_def("person", "Company")}}},
       false,
       {{"invalid_connection_endpoint",
         "Invalid connection 'WORKS_AT': expected person->Company  but found Person->Company"},
        {"invalid_connection_endpoint",
         "Invalid connection 'WORKS_AT': expected person->Company  but found Person->Company"}}},
      {"strict reports only what is undeclared",
       {{{"Person", node_def({})}}, {{"KNOWS", conn_def("Person", "Person")}}},
       true,
       {{"undefined_node_type", "Node type 'Company' (1 nodes) exists in graph but not defined in schema"},
        {"invalid_connection_endpoint", "Invalid connection 'KNOWS': expected Person->Person  but found Person->Company"},
        {"undefined_connection_type",
         "Connection type 'WORKS_AT' (2 connections) exists in graph but not defined in schema"}}},
      {"not strict: undeclared types pass", {{}, {}}, false, {}},
  };
  for (const auto& c : cases) {
    std::vector<Finding> got;
    // The error kind is copied into a string of its own, so a Finding does not depend on the error
    // object it came from.
    for (const SchemaValidationError& f : validate_graph_schema(g, c.schema, c.strict))
      got.push_back({std::string(f.error_type()), f.message()});
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(SchemaGraph, ColumnarNodesAreChecked) {
  SharedSlots slots(*PropertySlots::from_keys({g.interner.get_or_intern("age")}));
  auto cell = SharedStoreCell::make();
  // The column holds floats while the schema below asks for an integer, so a finding is possible
  // only if the value is read from the store.
  cell->store = Cow<ColumnStore>(ColumnStore::create(slots, {{"age", "float64"}}, g.interner));
  cell->store.make_mut().push_title(Value::string("Col"));
  uint32_t row = cell->store.make_mut().push_row({{intern_key("age"), Value::float64(1.5)}});
  auto n = g.graph.add_node(
      NodeData(g.interner.get_or_intern("T"), Value::int64(1), Value(), PropertyStorage::columnar(cell, row)));
  ASSERT_TRUE(n);
  // The node was added directly and not through the fixture's helper, so its type list entry has
  // to be made here.
  g.type_indices.get_mut_or_insert("T").push_back(*n);

  // Age is present in the column and must not be reported as missing, though its type is wrong.
  // The other required field exists nowhere, so exactly one finding of each kind is expected.
  SchemaDefinition schema{{{"T", node_def({"age", "missing"}, {{"age", "int"}})}}, {}};
  std::vector<Finding> got;
  for (const SchemaValidationError& f : validate_graph_schema(g, schema, false))
    got.push_back({std::string(f.error_type()), f.message()});
  // The title 'Col' comes from the store, since the node's own title is empty. The message repeats
  // the declared "int" as written, not its normalized form "integer".
  EXPECT_EQ(got, (std::vector<Finding>{
                     {"missing_required_field", "Missing required field 'missing' on T node 'Col'"},
                     {"type_mismatch", "Type mismatch on T node 'Col': field 'age' expected int, got float"},
                 }));
}

}  // namespace
}  // namespace ombrix
