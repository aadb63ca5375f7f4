// Tokens and the recursive-descent parser of blueprint expressions.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "common/text.h"
#include "graph/blueprint/expr/expr.h"
#include "graph/blueprint/expr/functions.h"

namespace ombrix::blueprint {

namespace {

// Deeper trees would let a hostile text exhaust the stack of the parser or
// of the evaluator, which both recurse over the tree.
constexpr uint32_t kMaxNesting = 256;
// Shared by both limits, that on the parser's recursion and that on the height of the tree, so a
// user sees the same message for either.
constexpr std::string_view kTooDeep = "expression nested too deeply";

// These tests compare ASCII ranges directly, so they do not depend on the locale and accept
// negative char values, for which std::isdigit would be undefined. Letters outside ASCII therefore
// cannot be part of a name.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }

ExprToken simple(ExprToken::Kind kind) { return ExprToken{kind}; }

ExprToken op_token(std::string_view text) {
  ExprToken t{ExprToken::Kind::Op};
  t.text = text;
  return t;
}

// Decimal text of a float literal independent of the process locale; for
// values beyond the double range, whose nearest value is an infinity or 0.
double strtod_c(const std::string& text) {
  // Created on the first call and kept for the life of the process. Only the numeric category
  // matters here, as it sets the decimal point.
  static locale_t c_locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Turns a lexeme cut out by tokenize into an Int or a Float token; a point or an exponent makes it
// a float, so "1e3" is the float 1000. It never sees a leading sign, as '-' is a token of its own,
// so the largest int literal is 9223372036854775807.
Expected<ExprToken, std::string> number(std::string_view lexeme) {
  const char* first = lexeme.data();
  const char* last = first + lexeme.size();
  if (lexeme.find_first_of(".eE") == std::string_view::npos) {
    ExprToken t{ExprToken::Kind::Int};
    auto r = std::from_chars(first, last, t.int_value);
    // The lexeme holds only digits here, so the one way to fail is a value beyond the int range;
    // hence the fixed message.
    if (r.ec != std::errc() || r.ptr != last)
      return unexpected("bad int " + std::string(lexeme) + ": number too large to fit in target type");
    return t;
  }
  // The lexeme is digits and points, then maybe e, a sign and digits: it is
  // a literal when it has at most one point and digits after any e.
  const size_t e = lexeme.find_first_of("eE");
  // Without an exponent `e` is npos and the mantissa is the whole lexeme.
  const std::string_view mantissa = lexeme.substr(0, e);
  bool ok = std::count(mantissa.begin(), mantissa.end(), '.') <= 1;
  if (e != std::string_view::npos) {
    // "1e+" leaves nothing once the sign is removed and is rejected, as is "1e".
    std::string_view exp = lexeme.substr(e + 1);
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) exp.remove_prefix(1);
    ok = ok && !exp.empty();
  }
  // The form is settled before the conversion because the out-of-range path below does not check
  // that the whole lexeme was read.
  if (!ok) return unexpected("bad number " + std::string(lexeme) + ": invalid float literal");
  ExprToken t{ExprToken::Kind::Float};
  auto r = std::from_chars(first, last, t.float_value);
  // from_chars leaves its output untouched when the value is out of range, so the value is
  // computed again: 1e999 becomes infinity and 1e-999 becomes 0.
  if (r.ec == std::errc::result_out_of_range) t.float_value = strtod_c(std::string(lexeme));
  else if (r.ec != std::errc() || r.ptr != last)
    return unexpected("bad number " + std::string(lexeme) + ": invalid float literal");
  return t;
}

// Resolves the escapes between the quotes of a string literal. An unknown escape keeps its
// backslash, so \d stays two characters. The result is never longer than the input, so one
// reservation is enough.
std::string unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A backslash that ends the text has nothing to escape and is copied as it is.
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    // Consumes the escaped character along with the backslash, so that two backslashes followed by
    // n give one backslash and an n, not a newline.
    char next = raw[++i];
    switch (next) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '"':
      case '\'':
      case '\\': out += next; break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

// The whole character at `i` (U+FFFD for a byte that starts no valid one).
std::string character_at(std::string_view s, size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  // The lead byte tells the length. Continuation bytes, 0x80 to 0xBF, give 0, as no character
  // starts with them; other bad sequences are left to the UTF-8 check on the next line.
  const size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) return "\xEF\xBF\xBD";
  return std::string(s.substr(i, len));
}

}  // namespace

std::string ExprToken::display() const {
  switch (kind) {
    case Kind::Int: return "Int(" + std::to_string(int_value) + ")";
    case Kind::Float: return "Float(" + format_float_debug(float_value) + ")";
    case Kind::Str: return "Str(" + debug_quote(text) + ")";
    case Kind::Ident: return "Ident(" + debug_quote(text) + ")";
    case Kind::Bool: return bool_value ? "Bool(true)" : "Bool(false)";
    case Kind::Null: return "Null";
    case Kind::LParen: return "LParen";
    case Kind::RParen: return "RParen";
    case Kind::LBracket: return "LBracket";
    case Kind::RBracket: return "RBracket";
    case Kind::Comma: return "Comma";
    case Kind::Eq: return "Eq";
    case Kind::Op: return "Op(" + debug_quote(text) + ")";
  }
  return {};
}

// A null token stands for the end of the input, as Parser::peek and Parser::next return it, and is
// shown as None.
std::string display_optional_token(const ExprToken* token) {
  return token ? "Some(" + token->display() + ")" : "None";
}

// Shows the tokens from `from` on. After parsing "1 2" the parser stands at index 1, and the
// trailing-token error shows [Int(2)].
std::string display_token_list(const std::vector<ExprToken>& tokens, size_t from) {
  std::string out = "[";
  for (size_t i = from; i < tokens.size(); ++i) {
    if (i > from) out += ", ";
    out += tokens[i].display();
  }
  return out + "]";
}

// Splits the whole text in one pass and stops at the first error. Each branch leaves `i` just past
// the token it read.
Expected<std::vector<ExprToken>, std::string> tokenize(std::string_view s) {
  std::vector<ExprToken> out;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
    } else if (is_digit(c)) {
      const size_t start = i;
      while (i < n && (is_digit(s[i]) || s[i] == '.')) ++i;
      // The exponent and its sign are taken only directly after the digits: "1e-3" is one number,
      // while "2-1" is three tokens. Points are gathered freely above, so "1.2.3" reaches number()
      // whole and is rejected there instead of being split.
      if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        while (i < n && is_digit(s[i])) ++i;
      }
      auto t = number(s.substr(start, i - start));
      if (!t) return unexpected(std::move(t).error());
      out.push_back(std::move(*t));
    } else if (c == '"' || c == '\'') {
      // The scan steps over a backslash together with the byte after it, so an escaped quote does
      // not end the string. That step can carry `j` past the end, hence the test with >= below.
      size_t j = i + 1;
      while (j < n && s[j] != c) j += s[j] == '\\' ? 2 : 1;
      if (j >= n) return unexpected(std::string("unterminated string"));
      ExprToken t{ExprToken::Kind::Str};
      t.text = unescape(s.substr(i + 1, j - i - 1));
      out.push_back(std::move(t));
      i = j + 1;
    } else if (is_name_start(c)) {
      const size_t start = i;
      while (i < n && is_name_char(s[i])) ++i;
      const std::string_view name = s.substr(start, i - start);
      // Keywords must match the whole name exactly: "nullable" and "True" are identifiers. `in`
      // also stays an identifier here, and Parser::comparison gives it its meaning.
      if (name == "true" || name == "false") {
        ExprToken t{ExprToken::Kind::Bool};
        t.bool_value = name == "true";
        out.push_back(std::move(t));
      } else if (name == "null") {
        out.push_back(simple(ExprToken::Kind::Null));
      } else {
        ExprToken t{ExprToken::Kind::Ident};
        t.text = name;
        out.push_back(std::move(t));
      }
    } else {
      // Two-character operators are tried first, or "<=" would be split into "<" and "=". A lone
      // '&' or '|' matches nothing below and is an error.
      if (i + 1 < n) {
        const std::string_view two = s.substr(i, 2);
        if (two == "==" || two == "!=" || two == "<=" || two == ">=" || two == "&&" || two == "||") {
          out.push_back(op_token(two));
          // Skips both characters, and the `continue` passes over the single step at the end of
          // this branch.
          i += 2;
          continue;
        }
      }
      switch (c) {
        case '!': case '%': case '*': case '+': case '-': case '/': case '<': case '>':
          out.push_back(op_token(s.substr(i, 1)));
          break;
        case '(': out.push_back(simple(ExprToken::Kind::LParen)); break;
        case ')': out.push_back(simple(ExprToken::Kind::RParen)); break;
        case '[': out.push_back(simple(ExprToken::Kind::LBracket)); break;
        case ']': out.push_back(simple(ExprToken::Kind::RBracket)); break;
        case ',': out.push_back(simple(ExprToken::Kind::Comma)); break;
        // A single '=' separates the name of a call argument from its value; equality is the
        // operator "==".
        case '=': out.push_back(simple(ExprToken::Kind::Eq)); break;
        default: return unexpected("unexpected character '" + character_at(s, i) + "'");
      }
      // Steps over the one character that the switch has just handled.
      ++i;
    }
  }
  return out;
}

namespace {

using ParseError = BlueprintExprError;

// A parsed subtree and its height (0 for a leaf), which bounds the
// evaluator's recursion.
struct Parsed {
  Expr expr;
  uint32_t height = 0;
};
using ParseResult = Expected<Parsed, ParseError>;

// Accepts null, so callers can pass peek() without testing for the end of the input first.
bool is_op(const ExprToken* t, std::string_view text) {
  return t && t->kind == ExprToken::Kind::Op && t->text == text;
}
bool is_kind(const ExprToken* t, ExprToken::Kind kind) { return t && t->kind == kind; }

Parsed leaf(Expr::Literal literal) { return Parsed{Expr{std::move(literal)}, 0}; }

// Each precedence level is a method that calls the next tighter one: or, and, not with comparison,
// additive, multiplicative, unary, primary. For "1 + 2 * 3", additive gets 1, then a finished 2 *
// 3 of height 1, and joins them at height 2. Two limits apply: depth_ bounds the parser's
// recursion and Parsed::height the tree it builds. Neither covers the other, as parentheses add
// depth but no node, and long operator chains add nodes but no depth.
class Parser {
 public:
  explicit Parser(const std::vector<ExprToken>& tokens) : tokens_(tokens) {}

  Expected<Expr, ParseError> parse_all() {
    auto p = or_level();
    if (!p) return unexpected(std::move(p).error());
    // The levels stop at the first token they cannot use without calling it an error, so leftovers
    // have to be caught here.
    if (pos_ < tokens_.size())
      return unexpected(ParseError::parse("unexpected trailing tokens: " + display_token_list(tokens_, pos_)));
    return std::move(p->expr);
  }

 private:
  // Null means the end of the input. The pointers stay valid during the parse, as the token vector
  // does not change.
  const ExprToken* peek() const { return pos_ < tokens_.size() ? &tokens_[pos_] : nullptr; }
  const ExprToken* next() { return pos_ < tokens_.size() ? &tokens_[pos_++] : nullptr; }

  // Counts one level of the parser's own recursion for the duration of a
  // nested construct.
  struct Level {
    // The destructor undoes the count on every way out, error returns included. A caller must test
    // too_deep() right after construction: 256 open levels pass and the 257th fails.
    explicit Level(uint32_t& depth) : depth_(depth) { ++depth_; }
    ~Level() { --depth_; }
    bool too_deep() const { return depth_ > kMaxNesting; }
    uint32_t& depth_;
  };

  static ParseError too_deep() { return ParseError::parse(std::string(kTooDeep)); }

  // The new node is one higher than its operand. The height is checked before the node is built,
  // so no tree above the limit leaves this function.
  static ParseResult prefix(UnaryOp op, Parsed operand) {
    const uint32_t h = operand.height + 1;
    if (h > kMaxNesting) return unexpected(too_deep());
    return Parsed{Expr{Expr::Prefix{op, std::make_unique<Expr>(std::move(operand.expr))}}, h};
  }

  static ParseResult infix(BinOp op, Parsed lhs, Parsed rhs) {
    // This limit also stops flat chains, which left_assoc reads in a loop without recursion: in "1
    // + 1 + ..." each operator adds a level on the left, so 257 operands reach height 256 and one
    // more fails.
    const uint32_t h = std::max(lhs.height, rhs.height) + 1;
    if (h > kMaxNesting) return unexpected(too_deep());
    return Parsed{Expr{Expr::Infix{op, std::make_unique<Expr>(std::move(lhs.expr)),
                                   std::make_unique<Expr>(std::move(rhs.expr))}},
                  h};
  }

  // A full expression inside brackets, a call or a list.
  ParseResult nested() {
    // The guard lives until or_level has returned, so it counts all the parsing inside the
    // brackets.
    Level level(depth_);
    if (level.too_deep()) return unexpected(too_deep());
    return or_level();
  }

  // One left-associative level: operands of `next` joined by the operators
  // that `op_of` recognises.
  template <class OpOf>
  ParseResult left_assoc(ParseResult (Parser::*next)(), OpOf op_of) {
    auto lhs = (this->*next)();
    if (!lhs) return lhs;
    // What has been read so far becomes the left operand of the next node, so "10 - 4 - 3" is (10
    // - 4) - 3 = 3 and not 10 - (4 - 3) = 9. A token that `op_of` does not know is left unread for
    // the caller.
    while (std::optional<BinOp> op = op_of(peek())) {
      ++pos_;
      auto rhs = (this->*next)();
      if (!rhs) return rhs;
      lhs = infix(*op, std::move(*lhs), std::move(*rhs));
      if (!lhs) return lhs;
    }
    return lhs;
  }

  // The loosest level, and so the entry point for a full expression: "a || b && c" groups as a ||
  // (b && c).
  ParseResult or_level() {
    return left_assoc(&Parser::and_level, [](const ExprToken* t) {
      return is_op(t, "||") ? std::optional(BinOp::Or) : std::nullopt;
    });
  }

  ParseResult and_level() {
    return left_assoc(&Parser::not_level, [](const ExprToken* t) {
      return is_op(t, "&&") ? std::optional(BinOp::And) : std::nullopt;
    });
  }

  // `in` arrives as an identifier and counts as an operator only here, after a complete left
  // operand. Where an operand is expected, it is an ordinary name.
  std::optional<BinOp> comparison(const ExprToken* t) const {
    if (!t) return std::nullopt;
    if (t->kind == ExprToken::Kind::Ident) return t->text == "in" ? std::optional(BinOp::In) : std::nullopt;
    if (t->kind != ExprToken::Kind::Op) return std::nullopt;
    if (t->text == "==") return BinOp::Eq;
    if (t->text == "!=") return BinOp::Ne;
    if (t->text == "<") return BinOp::Lt;
    if (t->text == "<=") return BinOp::Le;
    if (t->text == ">") return BinOp::Gt;
    if (t->text == ">=") return BinOp::Ge;
    return std::nullopt;
  }

  // `!` binds more loosely than a comparison, so "!a == b" means !(a == b). Since the operand is
  // read by not_level again, "!!a" works too.
  ParseResult not_level() {
    if (is_op(peek(), "!")) {
      ++pos_;
      Level level(depth_);
      if (level.too_deep()) return unexpected(too_deep());
      auto operand = not_level();
      if (!operand) return operand;
      return prefix(UnaryOp::Not, std::move(*operand));
    }
    auto lhs = additive();
    if (!lhs) return lhs;
    // At most one comparison is read, so they do not chain: in "a < b < c" the second "<" is left
    // over, and at the top level parse_all reports it as trailing.
    if (auto op = comparison(peek())) {
      ++pos_;
      auto rhs = additive();
      if (!rhs) return rhs;
      return infix(*op, std::move(*lhs), std::move(*rhs));
    }
    return lhs;
  }

  // A '-' seen here follows a complete operand and is a subtraction; one where an operand should
  // start is left to unary, so "a - -b" parses.
  ParseResult additive() {
    return left_assoc(&Parser::multiplicative, [](const ExprToken* t) -> std::optional<BinOp> {
      if (is_op(t, "+")) return BinOp::Add;
      if (is_op(t, "-")) return BinOp::Sub;
      return std::nullopt;
    });
  }

  ParseResult multiplicative() {
    return left_assoc(&Parser::unary, [](const ExprToken* t) -> std::optional<BinOp> {
      if (is_op(t, "*")) return BinOp::Mul;
      if (is_op(t, "/")) return BinOp::Div;
      if (is_op(t, "%")) return BinOp::Mod;
      return std::nullopt;
    });
  }

  // Negation binds more tightly than '*', so "-a * b" is (-a) * b. A negative number is a Neg node
  // over a positive literal, as the tokenizer produces no signed numbers.
  ParseResult unary() {
    if (is_op(peek(), "-")) {
      ++pos_;
      Level level(depth_);
      if (level.too_deep()) return unexpected(too_deep());
      auto operand = unary();
      if (!operand) return operand;
      return prefix(UnaryOp::Neg, std::move(*operand));
    }
    return primary();
  }

  // Items separated by commas up to `close` (already past the opening
  // bracket): `item` reads one and returns its height, or the error; a token
  // that is neither a comma nor `close` after an item fails with `what`.
  // Gives the largest item height.
  template <class Item>
  Expected<uint32_t, ParseError> sequence(ExprToken::Kind close, std::string_view what, Item&& item) {
    uint32_t height = 0;
    // Allows an empty call or list. This is tested only before the first item, so "[1,]" is an
    // error: after the comma `item` runs and meets the bracket.
    if (is_kind(peek(), close)) {
      ++pos_;
      return height;
    }
    for (;;) {
      Expected<uint32_t, ParseError> h = item();
      if (!h) return h;
      height = std::max(height, *h);
      if (is_kind(peek(), ExprToken::Kind::Comma)) {
        ++pos_;
      } else if (is_kind(peek(), close)) {
        ++pos_;
        return height;
      } else {
        // If the text ends inside the brackets, peek() is null and the message ends in None.
        return unexpected(ParseError::parse(std::string(what) + display_optional_token(peek())));
      }
    }
  }

  // A call's or a list's node over items of the given height.
  static ParseResult enclosing(Expr node, uint32_t item_height) {
    // The enclosing node counts as a level of its own, even when it is empty: "[]" has height 1.
    if (item_height + 1 > kMaxNesting) return unexpected(too_deep());
    return Parsed{std::move(node), item_height + 1};
  }

  // Runs with the opening parenthesis already consumed. An unknown name does not fail the parse;
  // the node just carries FunctionId::Unknown.
  ParseResult call(std::string name) {
    Level level(depth_);
    if (level.too_deep()) return unexpected(too_deep());
    Expr::Call c{std::move(name), {}, FunctionId::Unknown};
    // Reads the name from `c`, as the parameter has been moved from by now.
    c.fn = function_id(c.name);
    auto height = sequence(ExprToken::Kind::RParen, "call: expected ',' or ')', got ",
                           [&]() -> Expected<uint32_t, ParseError> {
      CallArg arg;
      uint32_t h = 0;
      // A '*' at the start of an argument stands for the argument itself, as in count(*), and is
      // stored as an identifier named "*". It cannot clash with a real name, since tokenize lets
      // no name contain that character.
      if (is_op(peek(), "*")) {
        ++pos_;
        arg.value = std::make_unique<Expr>(Expr{Expr::Ident{"*"}});
      } else {
        // Looks two tokens ahead to tell a named argument from an expression that starts with a
        // name. "f(a = 1)" is named, while "f(a == 1)" is not, because "==" is an Op token.
        if (is_kind(peek(), ExprToken::Kind::Ident) && pos_ + 1 < tokens_.size() &&
            tokens_[pos_ + 1].kind == ExprToken::Kind::Eq) {
          arg.name = tokens_[pos_].text;
          pos_ += 2;
        }
        // Calls or_level directly rather than nested(), since the guard above already counts this
        // level.
        auto value = or_level();
        if (!value) return unexpected(std::move(value).error());
        h = value->height;
        arg.value = std::make_unique<Expr>(std::move(value->expr));
      }
      c.args.push_back(std::move(arg));
      return h;
    });
    if (!height) return unexpected(std::move(height).error());
    return enclosing(Expr{std::move(c)}, *height);
  }

  // Like call, it starts after the opening bracket and keeps its guard while the items are read.
  ParseResult list() {
    Level level(depth_);
    if (level.too_deep()) return unexpected(too_deep());
    Expr::List l;
    auto height = sequence(ExprToken::Kind::RBracket, "list: expected ',' or ']', got ",
                           [&]() -> Expected<uint32_t, ParseError> {
      auto item = or_level();
      if (!item) return unexpected(std::move(item).error());
      l.items.push_back(std::move(item->expr));
      return item->height;
    });
    if (!height) return unexpected(std::move(height).error());
    return enclosing(Expr{std::move(l)}, *height);
  }

  ParseResult primary() {
    const ExprToken* t = next();
    if (!t) return unexpected(ParseError::parse("unexpected end of expression"));
    switch (t->kind) {
      case ExprToken::Kind::Int: return leaf({ExprValue::integer(t->int_value)});
      case ExprToken::Kind::Float: return leaf({ExprValue::floating(t->float_value)});
      case ExprToken::Kind::Str: return leaf({ExprValue::string(t->text)});
      case ExprToken::Kind::Bool: return leaf({ExprValue::boolean(t->bool_value)});
      case ExprToken::Kind::Null: return leaf({ExprValue::null()});
      case ExprToken::Kind::Ident:
        // Only the next token matters, and the tokenizer drops spaces, so "f (x)" is a call as
        // well.
        if (is_kind(peek(), ExprToken::Kind::LParen)) {
          ++pos_;
          return call(t->text);
        }
        return Parsed{Expr{Expr::Ident{t->text}}, 0};
      case ExprToken::Kind::LParen: {
        // Parentheses only group: the inner result is returned unchanged, with no node or height
        // added.
        auto inner = nested();
        if (!inner) return inner;
        // next() gives null at the end of the input; is_kind then answers false, and the error
        // shows None.
        const ExprToken* close = next();
        if (!is_kind(close, ExprToken::Kind::RParen))
          return unexpected(ParseError::parse("expected ')', got " + display_optional_token(close)));
        return inner;
      }
      case ExprToken::Kind::LBracket: return list();
      default: return unexpected(ParseError::parse("unexpected token: " + t->display()));
    }
  }

  // Held by reference, so the vector must outlive the parser.
  const std::vector<ExprToken>& tokens_;
  // Index of the next unread token. It only moves forward, so the parser never backtracks.
  size_t pos_ = 0;
  // The number of Level guards now alive.
  uint32_t depth_ = 0;
};

}  // namespace

// The whole text is split into tokens first, so a bad character anywhere is reported before any
// grammar error. Empty or blank text gives no tokens and fails in primary with "unexpected end of
// expression".
Expected<Expr, BlueprintExprError> Expr::parse(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return unexpected(BlueprintExprError::parse(std::move(tokens).error()));
  return Parser(*tokens).parse_all();
}

}  // namespace ombrix::blueprint
