// The Cypher tokenizer: token streams of tricky inputs (as debug text, which
// also pins the debug form), positions, lexical errors, and the cursor.
#include "graph/languages/cypher/tokenizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace ombrix::cypher {
namespace {

// Runs the tokenizer on short query texts and checks what comes out, then drives the parser's
// cursor over a token list. For the stream table, tokens are joined by single spaces in their
// debug form; a failed tokenize becomes text starting with ERROR, so it shows up as an ordinary
// mismatch with the message in it. The error table calls tokenize directly to look inside the
// error value. The cursor test depends on the order of its calls, since each one starts where the
// last left off.
std::string stream(std::string_view text) {
  auto toks = tokenize(text);
  if (!toks) return "ERROR " + toks.error().message();
  std::string out;
  for (const auto& t : *toks) {
    if (!out.empty()) out += ' ';
    out += t.token.debug();
  }
  return out;
}

// Both tables use this pair. In LexicalErrors the tokens field holds the expected error message
// instead of a token stream.
struct StreamCase {
  const char* text;
  const char* tokens;
};

TEST(CypherTokenizer, TokenStreams) {
  // The number rows fix where a literal ends. A dot joins a number only if a digit follows, so
  // 1.5.3 splits into 1.5 and .3, while 1.e5 gives an integer, a dot and a name. A dash merges
  // with its digits for the 64-bit minimum, whose magnitude does not fit as a positive integer; in
  // 1 - 9223372036854775807 it stays a Dash. An unknown escape such as \q loses its backslash, and
  // block comments come out as plain tokens.
  const StreamCase cases[] = {
      {"MaTcH (n) return n", "Match LParen Identifier(\"n\") RParen Return Identifier(\"n\")"},
      {"RETURN -9223372036854775808", "Return IntLit(-9223372036854775808)"},
      {"RETURN 1 - 9223372036854775807", "Return IntLit(1) Dash IntLit(9223372036854775807)"},
      {"1.5e-3", "FloatLit(0.0015)"},
      {"1.5.3", "FloatLit(1.5) FloatLit(0.3)"},
      {"1.e5", "IntLit(1) Dot Identifier(\"e5\")"},
      {"1..5", "IntLit(1) DotDot IntLit(5)"},
      {"12abc", "IntLit(12) Identifier(\"abc\")"},
      {"1e20 2E3 3e+2", "FloatLit(1e20) FloatLit(2000.0) FloatLit(300.0)"},
      {".5", "FloatLit(0.5)"},
      // Beyond the Float64 range is refused (see LexicalErrors); an underflow still reads as 0.
      {"1e-400", "FloatLit(0.0)"},
      {"'it\\'s' \"it's\" 'a\\qb' 'x\\ny\\\\'",
       "StringLit(\"it's\") StringLit(\"it's\") StringLit(\"aqb\") StringLit(\"x\\ny\\\\\")"},
      {"a != b <> c <= d >= e =~ f || g | h", "Identifier(\"a\") NotEquals Identifier(\"b\") NotEquals "
                                              "Identifier(\"c\") LessThanEquals Identifier(\"d\") "
                                              "GreaterThanEquals Identifier(\"e\") RegexMatch "
                                              "Identifier(\"f\") DoublePipe Identifier(\"g\") Pipe "
                                              "Identifier(\"h\")"},
      {"-->", "Dash Dash GreaterThan"},
      {"<-[:R]-", "LessThan Dash LBracket Colon Identifier(\"R\") RBracket Dash"},
      {"RETURN 1 // note", "Return IntLit(1)"},
      {"RETURN 1 // note\n", "Return IntLit(1)"},
      {"/* x */", "Slash Star Identifier(\"x\") Star Slash"},
      {"  \t\r\n\f ", ""},
      {"// only a comment", ""},
      {"`my var` `` `a.b`", "Identifier(\"my var\") Identifier(\"\") Identifier(\"a.b\")"},
      {"$p $0 $_x", "Parameter(\"p\") Parameter(\"0\") Parameter(\"_x\")"},
      {"ascending DESCENDING starts ends WITH", "Asc Desc StartsWith EndsWith With"},
      {"count first shortestPath CSV", "Identifier(\"count\") Identifier(\"first\") "
                                       "Identifier(\"shortestPath\") Identifier(\"CSV\")"},
      {"'caf\u00e9 \U0001F600'", "StringLit(\"caf\u00e9 \U0001F600\")"},
      {"x % y + z * w / v ; : . { } [ ]",
       "Identifier(\"x\") Percent Identifier(\"y\") Plus Identifier(\"z\") Star Identifier(\"w\") "
       "Slash Identifier(\"v\") Semicolon Colon Dot LBrace RBrace LBracket RBracket"},
  };
  for (const auto& c : cases) EXPECT_EQ(stream(c.text), c.tokens) << c.text;
}

TEST(CypherTokenizer, LexicalErrors) {
  // Positions count from zero, and for a missing parameter name the position is the one after the
  // dollar sign: 8 when the sign is at 7. The text quoted for an unterminated string has its
  // escapes already resolved, so ab\'c is reported as ab'c.
  const StreamCase cases[] = {
      {"RETURN 9223372036854775808", "Invalid integer: 9223372036854775808"},
      {"RETURN 99999999999999999999", "Invalid integer: 99999999999999999999"},
      {"RETURN 1e", "Invalid float: 1e"},
      {"RETURN 1e+", "Invalid float: 1e+"},
      // Read as infinity, the literal would silently stand for another number.
      {"RETURN 1.34E999", "Float literal out of range: 1.34E999 is beyond the largest Float64 value"},
      {"a ! b", "Unexpected character '!' at position 2. Did you mean '!='?"},
      {"RETURN \u00e9", "Unexpected character '\u00e9' at position 7"},
      {"\u00e9\u00e9 #", "Unexpected character '\u00e9' at position 0"},
      {"RETURN 1 \v", "Unexpected character '\v' at position 9"},
      {"RETURN $ x", "Expected parameter name after '$' at position 8"},
      {"MATCH (`abc", "Unterminated backtick identifier: `abc"},
      {"RETURN 'ab\\'c", "Unterminated string literal: 'ab'c"},
      {"RETURN \"ab", "Unterminated string literal: \"ab"},
      // A lexical error anywhere wins over what a parser would say first.
      {"RETURN RETURN ) ' ", "Unterminated string literal: ' "},
  };
  for (const auto& c : cases) {
    auto r = tokenize(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    // The error must be the syntax variant; checking the pointer first keeps the reads below from
    // dereferencing null.
    const auto* syn = std::get_if<graph_error::CypherSyntax>(&r.error().variant());
    ASSERT_NE(syn, nullptr) << c.text;
    // Line and column stay unset at this stage; where a position is known, it is part of the
    // message text.
    EXPECT_FALSE(syn->line.has_value());
    EXPECT_FALSE(syn->col.has_value());
    EXPECT_EQ(syn->message, c.tokens) << c.text;
    EXPECT_EQ(r.error().message(), std::string("Cypher syntax error: ") + c.tokens);
  }
}

TEST(CypherTokenizer, PositionsCountCharacters) {
  // "é" is two bytes but one character; the parameter sits at its name, the
  // backticked name inside its backticks, the merged minimum at its dash.
  auto r = tokenize("'\u00e9' = $p AND `q` = -9223372036854775808");
  ASSERT_TRUE(r.has_value());
  std::vector<size_t> pos;
  for (const auto& t : *r) pos.push_back(t.position);
  // With bytes counted instead, the first equals sign would be at 5, not 4, and each later
  // position would be one too high.
  EXPECT_EQ(pos, (std::vector<size_t>{0, 4, 7, 9, 14, 17, 19}));
}

TEST(CypherTokenizer, TokenEqualityAndSpelling) {
  EXPECT_EQ(Token::float_lit(2.0), Token::float_lit(2.0));
  // Float tokens follow IEEE comparison, so a NaN literal does not even equal itself.
  EXPECT_FALSE(Token::float_lit(NAN) == Token::float_lit(NAN));
  EXPECT_FALSE(Token::int_lit(2) == Token::float_lit(2.0));
  EXPECT_FALSE(Token::identifier("a") == Token::string_lit("a"));
  EXPECT_EQ(Token::of(TokenKind::Asc).keyword_spelling(), "asc");
  // A keyword's spelling is one lower-case word, here without the WITH that follows it in a query.
  // A token that is not a keyword, such as Comma, gives an empty string.
  EXPECT_EQ(Token::of(TokenKind::StartsWith).keyword_spelling(), "starts");
  EXPECT_EQ(Token::of(TokenKind::Xor).keyword_spelling(), "xor");
  EXPECT_EQ(Token::of(TokenKind::Comma).keyword_spelling(), "");
  EXPECT_EQ(Token::float_lit(1.5e-7).debug(), "FloatLit(1.5e-7)");
  EXPECT_EQ(debug_optional(nullptr), "None");
  Token rp = Token::of(TokenKind::RParen);
  EXPECT_EQ(debug_optional(&rp), "Some(RParen)");
  EXPECT_EQ(quote_name_if_needed("a b"), "`a b`");
  EXPECT_EQ(quote_name_if_needed("f(x)"), "`f(x)`");
  EXPECT_EQ(quote_name_if_needed("plain_name"), "plain_name");
}

TEST(CypherTokenizer, CursorExpectAndAlias) {
  auto toks = tokenize("AS Order AS x AS 3");
  ASSERT_TRUE(toks.has_value());
  CypherParser p = CypherParser::from_positioned(*toks);
  EXPECT_TRUE(p.check(TokenKind::As));
  // A failed expect leaves the cursor in place: the As it complains about is still there for the
  // next call to take.
  EXPECT_EQ(p.expect(TokenKind::Match).error(), "Expected Match, found As");
  ASSERT_TRUE(p.expect(TokenKind::As).has_value());
  // A reserved word is accepted as an alias but comes back in lower case, so Order becomes order;
  // the identifier x below is returned as written.
  EXPECT_EQ(*p.parse_alias_name(), "order");
  ASSERT_TRUE(p.expect(TokenKind::As).has_value());
  // The offset counts from the current token: x is at 0 and the third As is at 1.
  EXPECT_EQ(p.peek_at(1)->debug(), "As");
  EXPECT_EQ(*p.parse_alias_name(), "x");
  ASSERT_TRUE(p.expect(TokenKind::As).has_value());
  // Unlike expect, a failed alias read uses up the token it rejects, which is why the cursor is at
  // the end right after it.
  EXPECT_EQ(p.parse_alias_name().error(), "Expected alias name after AS, got IntLit(3)");
  EXPECT_TRUE(p.at_end());
  EXPECT_EQ(p.parse_alias_name().error(), "Expected alias name after AS");
  EXPECT_EQ(p.expect(TokenKind::RParen).error(), "Expected RParen, but reached end of query");
  EXPECT_FALSE(p.check(TokenKind::RParen));
  p.advance();  // no effect at the end
  EXPECT_TRUE(p.at_end());
}

}  // namespace
}  // namespace ombrix::cypher
