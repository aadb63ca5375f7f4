// The pattern language: tokens, parsed structure and the exact messages of
// every lexical and syntax error.
#include "graph/core/pattern_matching/pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace ombrix {
namespace {

// Feeds pattern text to the tokenizer and the parser and checks the resulting tokens, elements and
// error messages. Tests of valid patterns go through parsed, then pick nodes and edges out of the
// element list by position, nodes at even indexes and edges at odd ones. Error cases call
// parse_pattern directly and compare the whole message, so any change of wording shows up here. A
// few tests stop at tokenize_pattern, to pin down how text is split before the grammar sees it.
const NodePattern& node_at(const Pattern& p, size_t i) { return std::get<NodePattern>(p.elements.at(i)); }
// A wrong index or a node at that place throws, and GoogleTest reports the exception as a failure
// of the running test.
const EdgePattern& edge_at(const Pattern& p, size_t i) { return std::get<EdgePattern>(p.elements.at(i)); }

Pattern parsed(std::string_view text) {
  auto p = parse_pattern(text);
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be used
  // in a function that returns a Pattern.
  EXPECT_TRUE(p.has_value()) << text << ": " << (p ? "" : p.error());
  // After a failure the caller gets a pattern with no elements; a size check or the at() in the
  // accessors then stops the test.
  return p ? std::move(*p) : Pattern{};
}

// ---- errors --------------------------------------------------------------------------

struct ErrorCase {
  const char* text;
  const char* message;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.text; }

class PatternErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(PatternErrors, ExactMessage) {
  const ErrorCase& c = GetParam();
  auto p = parse_pattern(c.text);
  // Has to be fatal: the error may only be read when there is no value.
  ASSERT_FALSE(p.has_value()) << c.text;
  EXPECT_EQ(p.error(), c.message) << c.text;
}

// Shared by empty text, blank text and a pattern that ends after an arrow, since in all three the
// parser is waiting for a node to open.
constexpr const char* kEndParen =
    "Syntax error: expected '(', but reached end of pattern. Pattern may be incomplete.";

INSTANTIATE_TEST_SUITE_P(
    Table, PatternErrors,
    ::testing::Values(
        // Lexical errors win over anything the parser would say.
        ErrorCase{"", kEndParen},
        ErrorCase{" \t\r\n", kEndParen},
        ErrorCase{"(a) #",
                  "Unexpected character '#' in pattern. Valid pattern syntax: (node)-[:EDGE]->(node). Use () for "
                  "nodes, [] for edges, : for types, {} for properties."},
        ErrorCase{"(a)-[:K]->(b) \xc3\xa9",
                  "Unexpected character '\xc3\xa9' in pattern. Valid pattern syntax: (node)-[:EDGE]->(node). Use () "
                  "for nodes, [] for edges, : for types, {} for properties."},
        ErrorCase{"(a {x: 1})-", "Syntax error: expected '[', but reached end of pattern. Pattern may be incomplete."},
        ErrorCase{"(a", "Syntax error: expected ')', but reached end of pattern. Pattern may be incomplete."},
        ErrorCase{"(a) .", "Unexpected single '.', expected '..' or a digit"},
        ErrorCase{"(a {x: .})", "Unexpected single '.', expected '..' or a digit"},
        ErrorCase{"(a {x: 9223372036854775808})", "Invalid integer: 9223372036854775808"},
        ErrorCase{"(``)", "Empty backtick identifier"},
        ErrorCase{"(`", "Empty backtick identifier"},
        ErrorCase{"(a {x: $})", "Expected parameter name after '$'"},
        // Grammar.
        ErrorCase{"(a)-[:KNOWS]->", kEndParen},
        ErrorCase{"(a)-", "Syntax error: expected '[', but reached end of pattern. Pattern may be incomplete."},
        ErrorCase{"(a)-->(b)", "Syntax error: expected '[', but found '-'. Check your pattern syntax."},
        ErrorCase{"(a)<-[:KNOWS]->(b)",
                  "Invalid edge pattern: cannot have both '<' and '>' arrows. Use -[]-> for outgoing, <-[]- for "
                  "incoming, or -[]- for both directions."},
        ErrorCase{"(n:A:B)", "Syntax error: expected ')', but found ':'. Check your pattern syntax."},
        ErrorCase{"(:)", "Expected node type name after ':'. Example: (:Person) or (n:Person)"},
        ErrorCase{"(n:", "Expected node type name after ':'. Example: (:Person) or (n:Person)"},
        ErrorCase{"()-[:]->()", "Expected connection/edge type after ':'. Example: -[:KNOWS]-> or -[e:WORKS_AT]->"},
        ErrorCase{"()-[e:", "Expected connection/edge type after ':'. Example: -[:KNOWS]-> or -[e:WORKS_AT]->"},
        ErrorCase{"()-[:A|]->()", "Expected connection/edge type after '|'. Example: -[:KNOWS|LIKES]->"},
        ErrorCase{"()-[:A|", "Expected connection/edge type after '|'. Example: -[:KNOWS|LIKES]->"},
        ErrorCase{"()-[e|B]->()", "Syntax error: expected ']', but found '|'. Check your pattern syntax."},
        ErrorCase{"()-[*..]->()", "Expected max hop count after '*..'. Example: *..3 means up to 3 hops"},
        ErrorCase{"()-[*..", "Expected max hop count after '*..'. Example: *..3 means up to 3 hops"},
        ErrorCase{"()-[*1.5]->()", "Syntax error: expected ']', but found 'decimal'. Check your pattern syntax."},
        // A minus before anything but a number is no value.
        ErrorCase{"({age: -})", "Expected value, got Dash"},
        ErrorCase{"({age: -'x'})", "Expected value, got Dash"},
        ErrorCase{"({age: (})", "Expected value, got LParen"},
        ErrorCase{"({age:", "Expected value, got end of input"},
        ErrorCase{"({'age': 1})", "Expected property key or '}' to close properties block. Example: {name: 'Alice'}"},
        ErrorCase{"({age: 1", "Expected property key or '}' to close properties block. Example: {name: 'Alice'}"},
        ErrorCase{"({age 1})", "Syntax error: expected ':', but found 'number'. Check your pattern syntax."},
        ErrorCase{"(a)-['x']->(b)", "Syntax error: expected ']', but found 'string'. Check your pattern syntax."},
        // A complete pattern followed by more tokens is rejected.
        ErrorCase{"(a) (b)",
                  "Syntax error: unexpected '(' after the end of the pattern. Check your pattern syntax."},
        ErrorCase{"(a)-[]->(b) x",
                  "Syntax error: unexpected 'identifier' after the end of the pattern. Check your pattern syntax."},
        ErrorCase{"(a)-[]->(b) $p",
                  "Syntax error: unexpected 'parameter' after the end of the pattern. Check your pattern syntax."},
        ErrorCase{"(a))", "Syntax error: unexpected ')' after the end of the pattern. Check your pattern syntax."}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

// ---- structure -----------------------------------------------------------------------

TEST(PatternParse, SingleNodes) {
  Pattern p = parsed("()");
  ASSERT_EQ(p.elements.size(), 1u);
  EXPECT_FALSE(node_at(p, 0).variable);
  EXPECT_FALSE(node_at(p, 0).node_type);
  EXPECT_FALSE(node_at(p, 0).properties);

  // Backticks let a name contain spaces, and the quotes themselves are not part of the result.
  p = parsed("(`my node`:`Some Type`)");
  EXPECT_EQ(node_at(p, 0).variable, "my node");
  EXPECT_EQ(node_at(p, 0).node_type, "Some Type");

  p = parsed("(:Person {})");
  EXPECT_FALSE(node_at(p, 0).variable);
  EXPECT_EQ(node_at(p, 0).node_type, "Person");
  // Empty braces give a map that is present but empty, unlike the bare () above, which gives no
  // map; code has to keep the two cases apart.
  ASSERT_TRUE(node_at(p, 0).properties);
  EXPECT_TRUE(node_at(p, 0).properties->empty());
}

TEST(PatternParse, Directions) {
  struct Case {
    const char* text;
    PatternDirection direction;
  };
  const Case cases[] = {
      {"(a)-[:KNOWS]->(b)", PatternDirection::Outgoing},
      {"(a)<-[:KNOWS]-(b)", PatternDirection::Incoming},
      {"(a)-[:KNOWS]-(b)", PatternDirection::Both},
      {"(a)-[]-(b)", PatternDirection::Both},
  };
  for (const Case& c : cases) {
    Pattern p = parsed(c.text);
    ASSERT_EQ(p.elements.size(), 3u) << c.text;
    const EdgePattern& e = edge_at(p, 1);
    EXPECT_EQ(e.direction, c.direction) << c.text;
    // None of these patterns asks for a filter or a hop range, so this and the next checks fix the
    // values an edge has straight after parsing, whatever its direction.
    EXPECT_TRUE(e.needs_path_info);
    EXPECT_FALSE(e.skip_target_type_check);
    EXPECT_FALSE(e.edge_filter);
    EXPECT_FALSE(e.var_length);
  }
}

TEST(PatternParse, LongChainAlternatesNodesAndEdges) {
  Pattern p = parsed("(a:P)-[r:K]->(b)<-[:L]-(:Q)-[s]-(d)");
  // Four nodes and the three edges between them.
  ASSERT_EQ(p.elements.size(), 7u);
  for (size_t i = 0; i < p.elements.size(); ++i)
    EXPECT_EQ(std::holds_alternative<NodePattern>(p.elements[i]), i % 2 == 0) << i;
  EXPECT_EQ(edge_at(p, 1).variable, "r");
  EXPECT_EQ(edge_at(p, 1).connection_type, "K");
  EXPECT_FALSE(edge_at(p, 3).variable);
  EXPECT_EQ(edge_at(p, 3).connection_type, "L");
  // A bare name in the brackets is the variable, not the type; a type needs the colon, as in the
  // edge with L, which in turn has no variable.
  EXPECT_EQ(edge_at(p, 5).variable, "s");
  EXPECT_FALSE(edge_at(p, 5).connection_type);
  EXPECT_EQ(node_at(p, 4).node_type, "Q");
}

TEST(PatternParse, TypeAlternatives) {
  Pattern p = parsed("()-[:A|B|C]->()");
  // With alternatives this field holds just the first one, so a reader that looks only here would
  // miss B and C.
  EXPECT_EQ(edge_at(p, 1).connection_type, "A");
  EXPECT_EQ(edge_at(p, 1).connection_types, (std::vector<std::string>{"A", "B", "C"}));
  p = parsed("()-[e:A]->()");
  EXPECT_EQ(edge_at(p, 1).connection_type, "A");
  // The list is set only when a bar is used; for a single type, readers must fall back to
  // connection_type.
  EXPECT_FALSE(edge_at(p, 1).connection_types);
}

// A missing lower bound becomes 1 and a missing upper bound 10, so *2.. gives 2 to 10, while a
// lone number sets both ends. Zero hops are accepted, and *5..2 is kept as written, neither
// swapped nor rejected, so users of the range have to cope with min above max.
TEST(PatternParse, HopRanges) {
  struct Case {
    const char* text;
    uint64_t min, max;
  };
  const Case cases[] = {
      {"()-[*]->()", 1, 10},
      {"()-[*3]->()", 3, 3},
      {"()-[*2..]->()", 2, 10},
      {"()-[*..4]->()", 1, 4},
      {"()-[*1..3]->()", 1, 3},
      {"()-[*0]->()", 0, 0},
      {"()-[*5..2]->()", 5, 2},
      {"()-[:K*2..{w: 1}]->()", 2, 10},
      {"()-[e:K|L*..7 {w: 1}]->()", 1, 7},
  };
  for (const Case& c : cases) {
    Pattern p = parsed(c.text);
    ASSERT_EQ(p.elements.size(), 3u) << c.text;
    // An edge without a star has no range at all; comparing the optional itself makes that a plain
    // mismatch instead of a read of an absent value.
    EXPECT_EQ(edge_at(p, 1).var_length, std::make_pair(c.min, c.max)) << c.text;
  }
}

// Known escapes become tab, newline, carriage return and backslash, and an unknown one drops its
// backslash, so \q gives q. A number may begin or end with its dot. The minus is a separate token
// that the parser joins to the number after it, which is why -5 arrives as one value.
TEST(PatternParse, PropertyValues) {
  struct Case {
    const char* text;
    Value value;  // for Equals
  };
  const Case cases[] = {
      {"({v: 'Al\\'s'})", Value::string("Al's")},
      {"({v: \"a\\tb\\nc\\rd\\\\e\\qf\"})", Value::string("a\tb\nc\rd\\eqf")},
      {"({v: 2020})", Value::int64(2020)},
      {"({v: 9223372036854775807})", Value::int64(9223372036854775807)},
      {"({v: .5})", Value::float64(0.5)},
      {"({v: 1.})", Value::float64(1.0)},
      {"({v: 2.25})", Value::float64(2.25)},
      {"({v: -5})", Value::int64(-5)},
      {"({v: -2.25})", Value::float64(-2.25)},
      {"({v: true})", Value::boolean(true)},
      {"({v: false})", Value::boolean(false)},
  };
  for (const Case& c : cases) {
    Pattern p = parsed(c.text);
    ASSERT_EQ(p.elements.size(), 1u) << c.text;
    const auto& props = *node_at(p, 0).properties;
    ASSERT_EQ(props.size(), 1u) << c.text;
    // Null when the parser chose another kind of matcher, such as a reference, hence the fatal
    // check before the value is read.
    const auto* eq = props.at("v").get_if<PropertyMatcher::Equals>();
    ASSERT_NE(eq, nullptr) << c.text;
    EXPECT_TRUE(Value::eq(eq->value, c.value)) << c.text << ": " << eq->value.debug_text();
  }
}

TEST(PatternParse, HugeDecimalIsInfinity) {
  // About 1e400, beyond the double limit of roughly 1.8e308. The .5 makes it a decimal, which
  // overflows to infinity; an integer that is too large is an error instead.
  std::string text = "({v: 1" + std::string(400, '0') + ".5})";
  Pattern p = parsed(text);
  const auto* eq = node_at(p, 0).properties->at("v").get_if<PropertyMatcher::Equals>();
  ASSERT_NE(eq, nullptr);
  EXPECT_TRUE(std::isinf(eq->value.as_float64()));
}

TEST(PatternParse, ReferencesCommasAndRepeats) {
  // Commas are optional: none stands between a and b, and one trails before the brace.
  Pattern p = parsed("(n {a: 1 b: $p, c: TRUE, d: null, a: 2,})-[r {since: 2020}]->(m)");
  const auto& props = *node_at(p, 0).properties;
  // Five entries but four keys, because a is given twice.
  ASSERT_EQ(props.size(), 4u);
  ASSERT_NE(props.at("a").get_if<PropertyMatcher::Equals>(), nullptr);
  EXPECT_EQ(props.at("a").get_if<PropertyMatcher::Equals>()->value.as_int64(), 2);  // the later one
  ASSERT_NE(props.at("b").get_if<PropertyMatcher::EqualsParam>(), nullptr);
  EXPECT_EQ(props.at("b").get_if<PropertyMatcher::EqualsParam>()->name, "p");
  // Boolean words are recognized in lower case only, so TRUE is read as a reference to a variable;
  // null has no literal form either and ends up the same way.
  ASSERT_NE(props.at("c").get_if<PropertyMatcher::EqualsVar>(), nullptr);
  EXPECT_EQ(props.at("c").get_if<PropertyMatcher::EqualsVar>()->name, "TRUE");
  ASSERT_NE(props.at("d").get_if<PropertyMatcher::EqualsVar>(), nullptr);
  EXPECT_EQ(props.at("d").get_if<PropertyMatcher::EqualsVar>()->name, "null");
  const EdgePattern& e = edge_at(p, 1);
  EXPECT_EQ(e.direction, PatternDirection::Outgoing);
  ASSERT_TRUE(e.properties);
  ASSERT_EQ(e.properties->size(), 1u);
  // The literal 2020 gives an Equals matcher, checked here by its tag number rather than with
  // get_if.
  EXPECT_EQ(e.properties->at("since").tag(), 0);
}

// A string without its closing quote is not a lexical error: it runs to the end of the text and
// becomes a token. Here the five tokens are the parenthesis, the brace, v, the colon and abc.
TEST(PatternParse, OpenStringLiteralKeepsCollectedText) {
  auto tokens = tokenize_pattern("({v: 'abc");
  ASSERT_TRUE(tokens.has_value());
  ASSERT_EQ(tokens->size(), 5u);
  EXPECT_EQ(tokens->back().tag, PatternTokenTag::StringLit);
  EXPECT_EQ(tokens->back().text, "abc");
  // A backslash at the very end is dropped.
  tokens = tokenize_pattern("'ab\\");
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->at(0).text, "ab");
}

// ---- tokens ----------------------------------------------------------------------------

TEST(PatternTokens, NumbersDotsAndWords) {
  using T = PatternTokenTag;
  // An integer ends before two dots, so 1..3 gives three tokens, as hop ranges need. In 1.5.5 the
  // first number takes one dot and the rest is read as 0.5. A doubled backtick is no escape: it
  // closes one name and opens the next. Parameter names may start with a digit.
  auto tokens = tokenize_pattern("1..3 1.5.5 $1 _x9 `a``b` True false");
  ASSERT_TRUE(tokens.has_value());
  std::vector<std::string> debug;
  // The debug text carries both kind and payload, so one list comparison covers the two.
  for (const PatternToken& t : *tokens) debug.push_back(pattern_token_debug(t));
  EXPECT_EQ(debug, (std::vector<std::string>{"IntLit(1)", "DotDot", "IntLit(3)", "FloatLit(1.5)", "FloatLit(0.5)",
                                              "Parameter(\"1\")", "Identifier(\"_x9\")", "Identifier(\"a\")",
                                              "Identifier(\"b\")", "Identifier(\"True\")", "BoolLit(false)"}));
  // The comparison above sees only text, so one tag is also checked directly.
  EXPECT_EQ(tokens->at(0).tag, T::IntLit);
}

// Equality needs the same kind and the same payload: two identifiers x are equal, x and y are not.
// Tokens without a payload, such as Dash, compare by kind alone.
TEST(PatternTokens, SameKindComparesPayloads) {
  PatternToken a = PatternToken::simple(PatternTokenTag::Identifier);
  a.text = "x";
  PatternToken b = a;
  EXPECT_EQ(a, b);
  b.text = "y";
  EXPECT_FALSE(a == b);
  EXPECT_EQ(PatternToken::simple(PatternTokenTag::Dash), PatternToken::simple(PatternTokenTag::Dash));
  EXPECT_FALSE(PatternToken::simple(PatternTokenTag::Dash) == PatternToken::simple(PatternTokenTag::Colon));
}

}  // namespace
}  // namespace ombrix
