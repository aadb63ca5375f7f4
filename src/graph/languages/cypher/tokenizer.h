// Cypher tokens, the tokenizer and the token cursor every parser reads from.
//
// The tokenizer reads the whole text once, so a lexical error anywhere is
// reported before any syntax error; lexical errors name a zero-based
// character position and carry no line or column. Keywords are recognised
// in any ASCII letter case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "graph/error.h"

namespace ombrix::cypher {

// In tag order: 51 keywords, 25 punctuation tokens, 5 tokens with a payload.
enum class TokenKind : uint8_t {
  Match, Optional, Where, Return, With, Order, By, As, And, Or, Not, In, Is, Null, Nulls, Limit,
  Skip, Unwind, Union, Intersect, Except, All, Distinct, Create, Set, Delete, Detach, Merge, Remove,
  On, Asc, Desc, StartsWith, EndsWith, Contains, Case, When, Then, Else, End, True, False, Exists,
  Explain, Profile, Call, Yield, Over, Partition, Having, Xor,
  Parameter,
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Colon, Comma, Dot, Semicolon, Dash,
  GreaterThan, LessThan, Star, DotDot, Equals, NotEquals, LessThanEquals, GreaterThanEquals,
  RegexMatch, Plus, Slash, Percent, Pipe, DoublePipe,
  Identifier, StringLit, IntLit, FloatLit,
};
inline constexpr int kTokenKindCount = 81;
inline constexpr int kKeywordCount = 51;

struct Token {
  TokenKind kind = TokenKind::Semicolon;
  std::string text;     // Parameter, Identifier, StringLit
  int64_t int_value = 0;  // IntLit
  double float_value = 0;  // FloatLit

  static Token of(TokenKind k) { return Token{k, {}, 0, 0}; }
  static Token identifier(std::string name) { return Token{TokenKind::Identifier, std::move(name), 0, 0}; }
  static Token string_lit(std::string s) { return Token{TokenKind::StringLit, std::move(s), 0, 0}; }
  static Token parameter(std::string name) { return Token{TokenKind::Parameter, std::move(name), 0, 0}; }
  static Token int_lit(int64_t v) { return Token{TokenKind::IntLit, {}, v, 0}; }
  static Token float_lit(double v) { return Token{TokenKind::FloatLit, {}, 0, v}; }

  bool is_keyword() const { return static_cast<int>(kind) < kKeywordCount; }
  // The lower-case spelling of a keyword ("asc", "desc", "starts", "ends"
  // for the four with other written forms); empty for other tokens.
  std::string_view keyword_spelling() const;
  // Whether this keyword, met where a value is read, stands for the variable
  // of its spelling (the one an alias after AS binds). NULL, TRUE, FALSE,
  // CASE, NOT and EXISTS begin a value or a condition of their own there,
  // and RETURN DISTINCT / WITH DISTINCT read DISTINCT as their flag, so
  // those seven never read as a name and are refused as an alias.
  bool reads_as_name() const;
  // The form shown inside syntax messages: RParen, Identifier("n"),
  // IntLit(3), FloatLit(0.5).
  std::string debug() const;

  // Same kind and equal payload (floats numerically: NaN equals nothing).
  friend bool operator==(const Token& a, const Token& b);
};

// "Some(<debug>)" or "None".
std::string debug_optional(const Token* t);
// The variant name of a kind ("Match", "RParen", "Identifier").
std::string_view token_kind_name(TokenKind k);

struct PositionedToken {
  Token token;
  // Zero-based index in characters (Unicode scalar values) of the token's
  // first character; for a Parameter the first character of its name, for a
  // backticked identifier the first character inside the backticks.
  size_t position = 0;
};

// The tokens of `text` in input order, or a CypherSyntax error without line
// and column. `text` must be valid UTF-8.
Expected<std::vector<PositionedToken>, GraphError> tokenize(std::string_view text);

// A run of characters as UTF-8 text.
std::string chars_to_string(std::span<const char32_t> chars);

// The name, or the name in backticks when it holds a space, '-', '/', '.',
// '(' or ')'.
std::string quote_name_if_needed(std::string_view name);

// The token list of one query and the index of the next token. Failures are
// plain messages; the clause parser turns them into syntax errors.
class CypherParser {
 public:
  explicit CypherParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}
  static CypherParser from_positioned(const std::vector<PositionedToken>& tokens);

  // The token under the cursor / n places ahead; null past the end.
  const Token* peek() const { return peek_at(0); }
  const Token* peek_at(size_t n) const {
    return pos_ + n < tokens_.size() ? &tokens_[pos_ + n] : nullptr;
  }
  void advance() {
    if (pos_ < tokens_.size()) ++pos_;
  }
  bool at_end() const { return pos_ >= tokens_.size(); }
  size_t position() const { return pos_; }
  void set_position(size_t p) { pos_ = p < tokens_.size() ? p : tokens_.size(); }
  const std::vector<Token>& tokens() const { return tokens_; }

  bool check(const Token& t) const;
  bool check(TokenKind k) const { return check(Token::of(k)); }
  // Moves past the expected token, or fails with "Expected {}, found {}" /
  // "Expected {}, but reached end of query".
  Expected<void, std::string> expect(const Token& t);
  Expected<void, std::string> expect(TokenKind k) { return expect(Token::of(k)); }
  // The name after AS: an identifier's text or a keyword's spelling; a
  // keyword that cannot be read back as a variable is refused.
  Expected<std::string, std::string> parse_alias_name();
  // The variable name under the cursor, consumed: an identifier's text or
  // the spelling of a keyword that reads as a name; none otherwise.
  std::optional<std::string> take_variable_name();

 private:
  std::vector<Token> tokens_;
  size_t pos_ = 0;
};

}  // namespace ombrix::cypher
