/*
 * Turns query text into a flat list of tokens and gives parsers a cursor over that list. tokenize
 * decodes the text into code points, then walks them with one index: punctuation, comments, names
 * in backticks, parameters and strings are handled in a switch, numbers and words after it. The
 * first lexical error ends the scan and no tokens are returned. from_positioned drops the
 * positions to build a CypherParser, whose check, expect and name readers compare and consume
 * tokens. The name tables, the TokenKind order and the two count constants have to change
 * together.
 */
#include "graph/languages/cypher/tokenizer.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/text.h"

namespace ombrix::cypher {

namespace {

// Indexed by the numeric value of TokenKind, so the order must match the enum exactly. Too many
// entries fail to compile, but a missing one only leaves an empty name at the end and shifts the
// names after the gap.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Match", "Optional", "Where", "Return", "With", "Order", "By", "As", "And", "Or", "Not", "In",
    "Is", "Null", "Nulls", "Limit", "Skip", "Unwind", "Union", "Intersect", "Except", "All",
    "Distinct", "Create", "Set", "Delete", "Detach", "Merge", "Remove", "On", "Asc", "Desc",
    "StartsWith", "EndsWith", "Contains", "Case", "When", "Then", "Else", "End", "True", "False",
    "Exists", "Explain", "Profile", "Call", "Yield", "Over", "Partition", "Having", "Xor",
    "Parameter", "LParen", "RParen", "LBracket", "RBracket", "LBrace", "RBrace", "Colon", "Comma",
    "Dot", "Semicolon", "Dash", "GreaterThan", "LessThan", "Star", "DotDot", "Equals", "NotEquals",
    "LessThanEquals", "GreaterThanEquals", "RegexMatch", "Plus", "Slash", "Percent", "Pipe",
    "DoublePipe", "Identifier", "StringLit", "IntLit", "FloatLit",
};

// The lower-case spelling of each keyword, in tag order; the upper-case form
// is what the tokenizer matches.
constexpr std::array<std::string_view, kKeywordCount> kKeywordSpellings = {
    "match", "optional", "where", "return", "with", "order", "by", "as", "and", "or", "not", "in",
    "is", "null", "nulls", "limit", "skip", "unwind", "union", "intersect", "except", "all",
    "distinct", "create", "set", "delete", "detach", "merge", "remove", "on", "asc", "desc",
    "starts", "ends", "contains", "case", "when", "then", "else", "end", "true", "false", "exists",
    "explain", "profile", "call", "yield", "over", "partition", "having", "xor",
};

// Folds ASCII letters only and compares the whole word, so "matches" is not MATCH. STARTS and ENDS
// alone already give StartsWith and EndsWith; a WITH behind them becomes a token of its own.
std::optional<TokenKind> keyword_of(std::string_view word) {
  std::string upper(word);
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if (upper == "ASCENDING") return TokenKind::Asc;
  if (upper == "DESCENDING") return TokenKind::Desc;
  for (int i = 0; i < kKeywordCount; ++i) {
    std::string_view sp = kKeywordSpellings[static_cast<size_t>(i)];
    if (sp.size() != upper.size()) continue;
    bool same = true;
    // The arithmetic holds only for spellings made of the letters a to z: 'm' (109) becomes 109 -
    // 97 + 65 = 77, 'M'. A spelling with a digit or underscore would never match.
    for (size_t j = 0; j < sp.size() && same; ++j) same = sp[j] - 'a' + 'A' == upper[j];
    // The table index is the tag itself, which relies on the keywords being the first
    // kKeywordCount values of the enum.
    if (same) return static_cast<TokenKind>(i);
  }
  return std::nullopt;
}

bool is_ascii_letter(char32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_word_char(char32_t c) { return is_ascii_letter(c) || is_digit(c) || c == '_'; }

GraphError lex_error(std::string message) {
  return GraphError(graph_error::CypherSyntax{std::nullopt, std::nullopt, std::move(message)});
}

// The float token of a literal's text, or the lexical error that names the
// literal. A text beyond the Float64 range is refused rather than read as
// infinity, which would silently stand for another number; one that
// underflows is still a number (0 or a subnormal), as a decimal parser
// gives it.
Expected<double, GraphError> float_literal(const std::string& text) {
  double v = 0;
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // pointer has to be checked too: "1e" parses as 1 and stops before the 'e', which makes it an
  // invalid float. An out-of-range result leaves v unchanged, hence the second parse below.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  const bool out_of_range = ec == std::errc::result_out_of_range;
  if (end != text.data() + text.size() || (ec != std::errc() && !out_of_range))
    return unexpected(lex_error("Invalid float: " + text));
  if (out_of_range) {
    // The text is well formed; let strtod say which way it went.
    v = std::strtod(text.c_str(), nullptr);
    // "1e400" comes back from strtod as infinity and is refused; "1e-400" comes back as 0 and is
    // returned.
    if (std::isinf(v))
      return unexpected(lex_error("Float literal out of range: " + text + " is beyond the largest Float64 value"));
  }
  return v;
}

}  // namespace

std::string_view token_kind_name(TokenKind k) { return kKindNames[static_cast<size_t>(k)]; }

std::string_view Token::keyword_spelling() const {
  return is_keyword() ? kKeywordSpellings[static_cast<size_t>(kind)] : std::string_view();
}

bool Token::reads_as_name() const {
  if (!is_keyword()) return false;
  switch (kind) {
    case TokenKind::Null: case TokenKind::True: case TokenKind::False: case TokenKind::Case:
    case TokenKind::Not: case TokenKind::Exists: case TokenKind::Distinct:
      return false;
    default:
      return true;
  }
}

std::string Token::debug() const {
  std::string out(token_kind_name(kind));
  switch (kind) {
    case TokenKind::Parameter:
    case TokenKind::Identifier:
    case TokenKind::StringLit:
      out += '(';
      append_debug_quoted(out, text);
      out += ')';
      break;
    case TokenKind::IntLit: out += '(' + std::to_string(int_value) + ')'; break;
    case TokenKind::FloatLit: out += '(' + format_float_debug(float_value) + ')'; break;
    default: break;
  }
  return out;
}

bool operator==(const Token& a, const Token& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Parameter:
    case TokenKind::Identifier:
    case TokenKind::StringLit: return a.text == b.text;
    case TokenKind::IntLit: return a.int_value == b.int_value;
    case TokenKind::FloatLit: return a.float_value == b.float_value;
    default: return true;
  }
}

std::string debug_optional(const Token* t) { return t ? "Some(" + t->debug() + ")" : "None"; }

std::string chars_to_string(std::span<const char32_t> chars) {
  std::string out;
  out.reserve(chars.size());
  for (char32_t c : chars) append_utf8(out, c);
  return out;
}

std::string quote_name_if_needed(std::string_view name) {
  if (name.find_first_of(" -/.()") == std::string_view::npos) return std::string(name);
  return "`" + std::string(name) + "`";
}

Expected<std::vector<PositionedToken>, GraphError> tokenize(std::string_view text) {
  std::vector<char32_t> cs;
  cs.reserve(text.size());
  // The loop has no step of its own because next_code_point moves p past what it decoded. Decoding
  // everything first makes each index a character position, not a byte offset.
  for (size_t p = 0; p < text.size();) cs.push_back(next_code_point(text, p));
  const size_t n = cs.size();
  // Reading past the end gives NUL, which no lookahead below tests for, so two-character checks
  // need no bounds test at the end of the text.
  auto at = [&](size_t i) -> char32_t { return i < n ? cs[i] : U'\0'; };
  auto run = [&](size_t from, size_t to) {
    return chars_to_string(std::span<const char32_t>(cs.data() + from, to - from));
  };

  std::vector<PositionedToken> out;
  auto push = [&](Token t, size_t pos) { out.push_back(PositionedToken{std::move(t), pos}); };
  size_t i = 0;
  while (i < n) {
    const char32_t c = cs[i];
    const size_t start = i;
    switch (c) {
      // Every case of this switch leaves by continue, which restarts the outer loop, or by
      // returning an error. Only default breaks out to the number and word branches, so a new case
      // must advance i and continue as well.
      case U'\t': case U'\n': case U'\f': case U'\r': case U' ': ++i; continue;
      case U'/':
        // The comment ends before the newline, which the next round skips as whitespace. A comment
        // on the last line simply runs to the end of the text.
        if (at(i + 1) == U'/') {
          while (i < n && cs[i] != U'\n') ++i;
        } else {
          push(Token::of(TokenKind::Slash), start);
          ++i;
        }
        continue;
      // The longer operators are tried first, otherwise "<=" would split into LessThan and Equals.
      // An arrow has no token of its own: "<-" gives LessThan, then Dash.
      case U'<':
        if (at(i + 1) == U'>') { push(Token::of(TokenKind::NotEquals), start); i += 2; }
        else if (at(i + 1) == U'=') { push(Token::of(TokenKind::LessThanEquals), start); i += 2; }
        else { push(Token::of(TokenKind::LessThan), start); ++i; }
        continue;
      case U'>':
        if (at(i + 1) == U'=') { push(Token::of(TokenKind::GreaterThanEquals), start); i += 2; }
        else { push(Token::of(TokenKind::GreaterThan), start); ++i; }
        continue;
      case U'=':
        if (at(i + 1) == U'~') { push(Token::of(TokenKind::RegexMatch), start); i += 2; }
        else { push(Token::of(TokenKind::Equals), start); ++i; }
        continue;
      case U'!':
        if (at(i + 1) != U'=')
          return unexpected(lex_error("Unexpected character '!' at position " + std::to_string(i) +
                                      ". Did you mean '!='?"));
        push(Token::of(TokenKind::NotEquals), start);
        i += 2;
        continue;
      case U'|':
        if (at(i + 1) == U'|') { push(Token::of(TokenKind::DoublePipe), start); i += 2; }
        else { push(Token::of(TokenKind::Pipe), start); ++i; }
        continue;
      case U'(': push(Token::of(TokenKind::LParen), start); ++i; continue;
      case U')': push(Token::of(TokenKind::RParen), start); ++i; continue;
      case U'[': push(Token::of(TokenKind::LBracket), start); ++i; continue;
      case U']': push(Token::of(TokenKind::RBracket), start); ++i; continue;
      case U'{': push(Token::of(TokenKind::LBrace), start); ++i; continue;
      case U'}': push(Token::of(TokenKind::RBrace), start); ++i; continue;
      case U':': push(Token::of(TokenKind::Colon), start); ++i; continue;
      case U',': push(Token::of(TokenKind::Comma), start); ++i; continue;
      case U';': push(Token::of(TokenKind::Semicolon), start); ++i; continue;
      case U'-': push(Token::of(TokenKind::Dash), start); ++i; continue;
      case U'*': push(Token::of(TokenKind::Star), start); ++i; continue;
      case U'+': push(Token::of(TokenKind::Plus), start); ++i; continue;
      case U'%': push(Token::of(TokenKind::Percent), start); ++i; continue;
      case U'.':
        // Tested before the digit case so that a range keeps its dots: "1..3" gives IntLit(1),
        // DotDot, IntLit(3), whereas ".5" alone is a float.
        if (at(i + 1) == U'.') {
          push(Token::of(TokenKind::DotDot), start);
          i += 2;
        } else if (is_digit(at(i + 1))) {
          size_t j = i + 1;
          while (j < n && is_digit(cs[j])) ++j;
          const std::string lit = run(i, j);
          auto v = float_literal(lit);
          if (!v) return unexpected(std::move(v).error());
          push(Token::float_lit(*v), start);
          i = j;
        } else {
          push(Token::of(TokenKind::Dot), start);
          ++i;
        }
        continue;
      // The text between the backticks is taken as it stands, with no escapes and no keyword
      // lookup, which is how a reserved word can serve as a name.
      case U'`': {
        size_t j = i + 1;
        while (j < n && cs[j] != U'`') ++j;
        if (j >= n) return unexpected(lex_error("Unterminated backtick identifier: `" + run(i + 1, n)));
        push(Token::identifier(run(i + 1, j)), i + 1);
        i = j + 1;
        continue;
      }
      case U'$': {
        // Digits may come first here, so "$1" is a parameter named "1". Keywords are not looked up
        // either.
        size_t j = i + 1;
        while (j < n && is_word_char(cs[j])) ++j;
        if (j == i + 1)
          return unexpected(lex_error("Expected parameter name after '$' at position " +
                                      std::to_string(i + 1)));
        push(Token::parameter(run(i + 1, j)), i + 1);
        i = j;
        continue;
      }
      case U'\'':
      case U'"': {
        const char32_t quote = c;
        std::string s;
        size_t j = i + 1;
        bool closed = false;
        while (j < n) {
          char32_t d = cs[j];
          // Only the quote character that opened the string closes it, so "it's" in double quotes
          // needs no escape. An escaped quote never reaches this test, because the escape branch
          // consumes both characters at once.
          if (d == quote) {
            closed = true;
            ++j;
            break;
          }
          if (d == U'\\' && j + 1 < n) {
            char32_t e = cs[j + 1];
            switch (e) {
              case U'n': s += '\n'; break;
              case U'r': s += '\r'; break;
              case U't': s += '\t'; break;
              default: append_utf8(s, e); break;
            }
            j += 2;
            continue;
          }
          if (d == U'\\') {  // a backslash as the last character escapes nothing
            ++j;
            continue;
          }
          append_utf8(s, d);
          ++j;
        }
        if (!closed) {
          std::string msg = "Unterminated string literal: ";
          append_utf8(msg, quote);
          return unexpected(lex_error(msg + s));
        }
        push(Token::string_lit(std::move(s)), start);
        i = j;
        continue;
      }
      default: break;
    }
    if (is_digit(c)) {
      size_t j = i;
      while (j < n && is_digit(cs[j])) ++j;
      bool is_float = false;
      // The dot belongs to the number only when a digit follows; otherwise it is left for the next
      // round, so "1.x" gives IntLit(1), Dot, Identifier("x").
      if (at(j) == U'.' && is_digit(at(j + 1))) {
        is_float = true;
        ++j;
        while (j < n && is_digit(cs[j])) ++j;
      }
      // The exponent is taken even without digits behind it; float_literal then rejects text such
      // as "1e" or "1e+".
      if (at(j) == U'e' || at(j) == U'E') {
        is_float = true;
        ++j;
        if (at(j) == U'+' || at(j) == U'-') ++j;
        while (j < n && is_digit(cs[j])) ++j;
      }
      const std::string lit = run(i, j);
      if (is_float) {
        auto v = float_literal(lit);
        if (!v) return unexpected(std::move(v).error());
        push(Token::float_lit(*v), start);
      } else {
        int64_t v = 0;
        // lit holds digits only, so a failure here means the value is above 9223372036854775807.
        // The sign is never part of it: "-5" stays Dash, IntLit(5).
        auto [end, ec] = std::from_chars(lit.data(), lit.data() + lit.size(), v);
        if (ec == std::errc() && end == lit.data() + lit.size()) {
          push(Token::int_lit(v), start);
        } else if (lit == "9223372036854775808" && !out.empty() &&
                   out.back().token.kind == TokenKind::Dash) {
          // The one negative literal whose magnitude has no positive form.
          const size_t dash_pos = out.back().position;
          // The Dash already emitted is replaced, so one token carries the whole value and sits at
          // the dash's position.
          out.pop_back();
          push(Token::int_lit(INT64_MIN), dash_pos);
        } else {
          return unexpected(lex_error("Invalid integer: " + lit));
        }
      }
      i = j;
      continue;
    }
    // Words are ASCII only and cannot begin with a digit, which the branch above has already
    // taken. A letter such as 'é' outside quotes or backticks ends in the error below.
    if (is_ascii_letter(c) || c == U'_') {
      size_t j = i;
      while (j < n && is_word_char(cs[j])) ++j;
      std::string word = run(i, j);
      // A keyword token does not keep the text as written: "Order" and "ORDER" both become the
      // same Order token, with only the table's lower-case spelling to recover.
      if (auto kw = keyword_of(word)) push(Token::of(*kw), start);
      else push(Token::identifier(std::move(word)), start);
      i = j;
      continue;
    }
    std::string msg = "Unexpected character '";
    append_utf8(msg, c);
    return unexpected(lex_error(msg + "' at position " + std::to_string(i)));
  }
  return out;
}

// Tokens keep their order and number, so the parser's position() is also an index into the
// positioned list it was built from.
CypherParser CypherParser::from_positioned(const std::vector<PositionedToken>& tokens) {
  std::vector<Token> ts;
  ts.reserve(tokens.size());
  for (const auto& t : tokens) ts.push_back(t.token);
  return CypherParser(std::move(ts));
}

// Equality includes the payload. Checking by kind alone suits keywords and punctuation;
// check(TokenKind::Identifier) would match only an identifier whose text is empty.
bool CypherParser::check(const Token& t) const {
  const Token* cur = peek();
  return cur && *cur == t;
}

// The cursor moves only on success, so after a failure the unexpected token is still under it.
Expected<void, std::string> CypherParser::expect(const Token& t) {
  const Token* cur = peek();
  if (!cur) return unexpected("Expected " + t.debug() + ", but reached end of query");
  if (!(*cur == t)) return unexpected("Expected " + t.debug() + ", found " + cur->debug());
  advance();
  return {};
}

Expected<std::string, std::string> CypherParser::parse_alias_name() {
  const Token* cur = peek();
  if (!cur) return unexpected(std::string("Expected alias name after AS"));
  Token t = *cur;
  // Consumed before it is judged, so a refused alias leaves the cursor behind the offending token,
  // unlike take_variable_name.
  advance();
  if (t.kind == TokenKind::Identifier) return t.text;
  if (t.reads_as_name()) return std::string(t.keyword_spelling());
  if (t.is_keyword()) {
    // A name that could never be read back would bind a variable nothing
    // can use, or an ORDER BY key that means something else.
    const std::string word(t.keyword_spelling());
    return unexpected("Cannot use the reserved word " + word + " as an alias after AS: write it in backticks (`" +
                      word + "`) to use it as a name");
  }
  return unexpected("Expected alias name after AS, got " + t.debug());
}

// Follows the same naming rule as parse_alias_name, so "AS Order" and a later "ORDER" both yield
// "order". When nothing fits, the cursor stays put and the caller can try another reading.
std::optional<std::string> CypherParser::take_variable_name() {
  const Token* cur = peek();
  if (!cur) return std::nullopt;
  std::string name;
  if (cur->kind == TokenKind::Identifier) name = cur->text;
  else if (cur->reads_as_name()) name = std::string(cur->keyword_spelling());
  else return std::nullopt;
  advance();
  return name;
}

}  // namespace ombrix::cypher
