/*
 * Turns the text of a graph pattern such as (a)-[:R]->(b) into the node and edge elements a
 * matcher walks. It works in two passes: the lexer reads the whole text into tokens, then a
 * recursive descent parser consumes them from left to right with one cursor. Either pass stops at
 * its first mistake and returns a message, so the caller gets a complete pattern or an error. The
 * token helpers for equality, display names and debug text stand apart from both passes; the
 * parser uses the last two to word its errors.
 */
#include "graph/core/pattern_matching/pattern.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "common/text.h"

namespace ombrix {

// The special members of these three types are defaulted here and not in the class bodies, so code
// that includes the header links to this one copy of them.
PropertyMatcher::PropertyMatcher() = default;
PropertyMatcher::PropertyMatcher(const PropertyMatcher& o) = default;
PropertyMatcher::PropertyMatcher(PropertyMatcher&& o) noexcept = default;
PropertyMatcher& PropertyMatcher::operator=(const PropertyMatcher& o) = default;
PropertyMatcher& PropertyMatcher::operator=(PropertyMatcher&& o) noexcept = default;
PropertyMatcher::~PropertyMatcher() = default;

EdgePredicate::EdgePredicate() = default;
EdgePredicate::EdgePredicate(const EdgePredicate& o) = default;
EdgePredicate::EdgePredicate(EdgePredicate&& o) noexcept = default;
EdgePredicate& EdgePredicate::operator=(const EdgePredicate& o) = default;
EdgePredicate& EdgePredicate::operator=(EdgePredicate&& o) noexcept = default;
EdgePredicate::~EdgePredicate() = default;

PatternElement::PatternElement() = default;
PatternElement::PatternElement(const PatternElement& o) = default;
PatternElement::PatternElement(PatternElement&& o) noexcept = default;
PatternElement& PatternElement::operator=(const PatternElement& o) = default;
PatternElement& PatternElement::operator=(PatternElement&& o) noexcept = default;
PatternElement::~PatternElement() = default;

using Tag = PatternTokenTag;

// Tokens compare by tag and then only by the field that tag uses; whatever the other payload
// fields hold is ignored.
bool operator==(const PatternToken& a, const PatternToken& b) {
  if (a.tag != b.tag) return false;
  switch (a.tag) {
    case Tag::Identifier:
    case Tag::StringLit:
    case Tag::Parameter: return a.text == b.text;
    case Tag::IntLit: return a.int_value == b.int_value;
    case Tag::FloatLit: return a.float_value == b.float_value;
    case Tag::BoolLit: return a.bool_value == b.bool_value;
    // Punctuation carries no payload, so equal tags are enough.
    default: return true;
  }
}

// The wording for syntax errors: punctuation appears as typed, literals by their kind. The switch
// has no default, so a compiler can warn when a new tag is left without a name.
std::string_view pattern_token_display_name(PatternTokenTag tag) {
  switch (tag) {
    case Tag::LParen: return "(";
    case Tag::RParen: return ")";
    case Tag::LBracket: return "[";
    case Tag::RBracket: return "]";
    case Tag::LBrace: return "{";
    case Tag::RBrace: return "}";
    case Tag::Colon: return ":";
    case Tag::Comma: return ",";
    case Tag::Dash: return "-";
    case Tag::GreaterThan: return ">";
    case Tag::LessThan: return "<";
    case Tag::Star: return "*";
    case Tag::DotDot: return "..";
    case Tag::Pipe: return "|";
    case Tag::Identifier: return "identifier";
    case Tag::StringLit: return "string";
    case Tag::IntLit: return "number";
    case Tag::FloatLit: return "decimal";
    case Tag::BoolLit: return "boolean";
    case Tag::Parameter: return "parameter";
  }
  // Reached only by a value that is none of the listed tags.
  return "?";
}

namespace {

// The enumerator's own name, for the debug form, where "(" or "number" would not say which token
// was read.
std::string_view variant_name(PatternTokenTag tag) {
  switch (tag) {
    case Tag::LParen: return "LParen";
    case Tag::RParen: return "RParen";
    case Tag::LBracket: return "LBracket";
    case Tag::RBracket: return "RBracket";
    case Tag::LBrace: return "LBrace";
    case Tag::RBrace: return "RBrace";
    case Tag::Colon: return "Colon";
    case Tag::Comma: return "Comma";
    case Tag::Dash: return "Dash";
    case Tag::GreaterThan: return "GreaterThan";
    case Tag::LessThan: return "LessThan";
    case Tag::Star: return "Star";
    case Tag::DotDot: return "DotDot";
    case Tag::Pipe: return "Pipe";
    case Tag::Identifier: return "Identifier";
    case Tag::StringLit: return "StringLit";
    case Tag::IntLit: return "IntLit";
    case Tag::FloatLit: return "FloatLit";
    case Tag::BoolLit: return "BoolLit";
    case Tag::Parameter: return "Parameter";
  }
  return "?";
}

}  // namespace

// Shows the tag and, for tags with a payload, the value in brackets: an integer token of 5 gives
// IntLit(5), a colon just Colon. The parser puts this text into its error for a token that cannot
// be a property value.
std::string pattern_token_debug(const PatternToken& t) {
  std::string out(variant_name(t.tag));
  switch (t.tag) {
    case Tag::Identifier:
    case Tag::StringLit:
    case Tag::Parameter:
      out += '(';
      append_debug_quoted(out, t.text);
      out += ')';
      break;
    case Tag::IntLit:
      out += '(';
      append_int(out, t.int_value);
      out += ')';
      break;
    case Tag::FloatLit:
      out += '(';
      out += format_float_debug(t.float_value);
      out += ')';
      break;
    case Tag::BoolLit: out += t.bool_value ? "(true)" : "(false)"; break;
    default: break;
  }
  return out;
}

// ---- lexer ---------------------------------------------------------------------------

namespace {

using Tokens = std::vector<PatternToken>;
using LexResult = Expected<Tokens, std::string>;

// These tests cover ASCII only and do not depend on the locale. Bytes of 0x80 and above fail all
// three, so a name with other letters has to be written in backticks.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(char c) { return is_letter(c) || is_digit(c) || c == '_'; }

// The bytes of the character starting at `pos` (one UTF-8 sequence, cut at
// the end of the text or at the first byte that cannot continue it).
std::string_view char_at(std::string_view s, size_t pos) {
  // Plain char may be signed, which would make bytes from 0x80 up negative and send them all to
  // the one-byte case.
  auto lead = static_cast<unsigned char>(s[pos]);
  // The lead byte tells the length: 0xC3 announces two bytes, 0xE2 three. A stray continuation
  // byte (0x80 to 0xBF) falls through to length 1, so there is always at least one byte to show.
  size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  size_t n = 1;
  while (n < len && pos + n < s.size() && (static_cast<unsigned char>(s[pos + n]) & 0xC0) == 0x80) ++n;
  return s.substr(pos, n);
}

PatternToken text_token(Tag tag, std::string text) {
  PatternToken t = PatternToken::simple(tag);
  t.text = std::move(text);
  return t;
}

// A decimal text of digits with one '.'; a value too large for a double
// reads as infinity, one too small as zero.
double read_decimal(std::string_view digits) {
  // from_chars leaves this untouched when the value is out of range, so the branch below has to
  // tell too large from too small by the digits.
  double v = 0.0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // Both callers pass a text with a dot. A nonzero digit before it means the value was too
    // large; only zeros there, as in 0.000...1 with hundreds of zeros, means it was too small.
    size_t dot = digits.find('.');
    std::string_view whole = digits.substr(0, dot);
    bool big = whole.find_first_not_of('0') != std::string_view::npos;
    return big ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return v;
}

constexpr std::string_view kBadCharTail =
    "' in pattern. Valid pattern syntax: (node)-[:EDGE]->(node). Use () for nodes, [] for edges, : for types, "
    "{} for properties.";

}  // namespace

// Each turn of the loop either moves the cursor past at least one character or returns an error,
// so the loop ends. A new branch has to keep to that. Empty or blank text gives an empty list and
// no error; the parser then reports the missing "(".
Expected<std::vector<PatternToken>, std::string> tokenize_pattern(std::string_view s) {
  Tokens out;
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    char c = s[i];
    switch (c) {
      // White space yields no token but still ends a word or number, so "a b" is two identifiers.
      case ' ':
      case '\t':
      case '\n':
      case '\r': ++i; continue;
      case '(': out.push_back(PatternToken::simple(Tag::LParen)); ++i; continue;
      case ')': out.push_back(PatternToken::simple(Tag::RParen)); ++i; continue;
      case '[': out.push_back(PatternToken::simple(Tag::LBracket)); ++i; continue;
      case ']': out.push_back(PatternToken::simple(Tag::RBracket)); ++i; continue;
      case '{': out.push_back(PatternToken::simple(Tag::LBrace)); ++i; continue;
      case '}': out.push_back(PatternToken::simple(Tag::RBrace)); ++i; continue;
      case ':': out.push_back(PatternToken::simple(Tag::Colon)); ++i; continue;
      case ',': out.push_back(PatternToken::simple(Tag::Comma)); ++i; continue;
      // Arrows are not tokens of their own: "->" becomes a dash and a greater-than sign. A minus
      // is also just a dash, and the parser joins it to the number after it.
      case '-': out.push_back(PatternToken::simple(Tag::Dash)); ++i; continue;
      case '>': out.push_back(PatternToken::simple(Tag::GreaterThan)); ++i; continue;
      case '<': out.push_back(PatternToken::simple(Tag::LessThan)); ++i; continue;
      case '*': out.push_back(PatternToken::simple(Tag::Star)); ++i; continue;
      case '|': out.push_back(PatternToken::simple(Tag::Pipe)); ++i; continue;
      default: break;
    }
    if (c == '.') {
      // Two dots are tested first, so "..3" reads as a range mark and the integer 3, while ".5"
      // goes on to the decimal branch.
      if (i + 1 < n && s[i + 1] == '.') {
        out.push_back(PatternToken::simple(Tag::DotDot));
        i += 2;
        continue;
      }
      if (i + 1 < n && is_digit(s[i + 1])) {
        // The missing whole part is supplied, so ".5" is read as 0.5.
        std::string digits = "0.";
        ++i;
        while (i < n && is_digit(s[i])) digits += s[i++];
        PatternToken t = PatternToken::simple(Tag::FloatLit);
        t.float_value = read_decimal(digits);
        out.push_back(std::move(t));
        continue;
      }
      return unexpected(std::string("Unexpected single '.', expected '..' or a digit"));
    }
    // A dot joins the number only if it is the first one and no second dot follows it. So "1.5" is
    // one decimal, but "1..3" gives 1, the range mark and 3, which hop ranges such as *1..3 rely
    // on.
    if (is_digit(c)) {
      std::string digits;
      bool has_dot = false;
      while (i < n) {
        if (is_digit(s[i])) {
          digits += s[i++];
        } else if (s[i] == '.' && !has_dot && !(i + 1 < n && s[i + 1] == '.')) {
          has_dot = true;
          digits += s[i++];
        } else {
          break;
        }
      }
      if (has_dot) {
        PatternToken t = PatternToken::simple(Tag::FloatLit);
        t.float_value = read_decimal(digits);
        out.push_back(std::move(t));
      } else {
        // The digits hold no sign, so the result lies between 0 and 9223372036854775807. A larger
        // integer is an error, unlike a large decimal, which becomes infinity.
        int64_t v = 0;
        auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
        if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
          return unexpected("Invalid integer: " + digits);
        PatternToken t = PatternToken::simple(Tag::IntLit);
        t.int_value = v;
        out.push_back(std::move(t));
      }
      continue;
    }
    if (is_letter(c) || c == '_') {
      size_t start = i;
      while (i < n && is_word(s[i])) ++i;
      std::string_view word = s.substr(start, i - start);
      // Only these exact lower-case spellings are booleans; True stays an identifier.
      if (word == "true" || word == "false") {
        PatternToken t = PatternToken::simple(Tag::BoolLit);
        t.bool_value = word == "true";
        out.push_back(std::move(t));
      } else {
        out.push_back(text_token(Tag::Identifier, std::string(word)));
      }
      continue;
    }
    // A quoted name may hold any character except a backtick, and there are no escapes. It skips
    // the boolean test above, so the word true in backticks is an identifier.
    if (c == '`') {
      size_t start = ++i;
      while (i < n && s[i] != '`') ++i;
      std::string name(s.substr(start, i - start));
      if (i < n) ++i;  // the closing backtick
      if (name.empty()) return unexpected(std::string("Empty backtick identifier"));
      out.push_back(text_token(Tag::Identifier, std::move(name)));
      continue;
    }
    if (c == '\'' || c == '"') {
      // Only the quote that opened the literal closes it, so "it's" needs no escape.
      const char quote = c;
      std::string text;
      ++i;
      while (i < n && s[i] != quote) {
        if (s[i] == '\\') {
          ++i;
          if (i >= n) break;  // a backslash at the very end is dropped
          char e = s[i++];
          // n, r and t stand for control characters. Any other escaped character stands for
          // itself, which is how a quote or a backslash gets into the text.
          text += e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
        } else {
          text += s[i++];
        }
      }
      if (i < n) ++i;  // the closing quote; an open literal keeps what it has
      out.push_back(text_token(Tag::StringLit, std::move(text)));
      continue;
    }
    // The name may start with a digit, unlike an identifier, so $1 is the parameter "1". The
    // dollar sign itself is not kept.
    if (c == '$') {
      size_t start = ++i;
      while (i < n && is_word(s[i])) ++i;
      if (i == start) return unexpected(std::string("Expected parameter name after '$'"));
      out.push_back(text_token(Tag::Parameter, std::string(s.substr(start, i - start))));
      continue;
    }
    // The whole UTF-8 character is quoted, since its first byte alone would leave a broken
    // sequence in the message.
    std::string msg = "Unexpected character '";
    msg += char_at(s, i);
    msg += kBadCharTail;
    return unexpected(std::move(msg));
  }
  return out;
}

// ---- parser ----------------------------------------------------------------------------

namespace {

using Status = Expected<void, std::string>;

constexpr std::string_view kEdgeTypeAfterColon =
    "Expected connection/edge type after ':'. Example: -[:KNOWS]-> or -[e:WORKS_AT]->";
constexpr std::string_view kEdgeTypeAfterPipe = "Expected connection/edge type after '|'. Example: -[:KNOWS|LIKES]->";
constexpr std::string_view kNodeTypeAfterColon = "Expected node type name after ':'. Example: (:Person) or (n:Person)";
constexpr std::string_view kMaxHops = "Expected max hop count after '*..'. Example: *..3 means up to 3 hops";
constexpr std::string_view kBothArrows =
    "Invalid edge pattern: cannot have both '<' and '>' arrows. Use -[]-> for outgoing, <-[]- for incoming, or "
    "-[]- for both directions.";
constexpr std::string_view kPropertyKey =
    "Expected property key or '}' to close properties block. Example: {name: 'Alice'}";

// Wraps a fixed message so that it can be returned from any of the parser's functions, whatever
// their success type.
Unexpected<std::string> fail(std::string_view msg) { return Unexpected<std::string>{std::string(msg)}; }

// One method per grammar rule, all sharing the cursor pos_, which only moves forward. The rules
// look one token ahead, or two for a signed number. An object parses once: a second call to
// pattern() would start where the first one stopped.
class Parser {
 public:
  explicit Parser(Tokens tokens) : t_(std::move(tokens)) {}

  // The elements alternate node, edge, node, so a finished pattern begins and ends with a node and
  // has an odd count: (a)-[:R]->(b) gives three.
  Expected<Pattern, std::string> pattern() {
    Pattern p;
    NodePattern first;
    if (auto st = node(first); !st) return unexpected(std::move(st).error());
    p.elements.emplace_back(std::move(first));
    // A dash or "<" commits to another step: from here a missing edge part or end node is an
    // error, not the end of the pattern.
    while (at(Tag::Dash) || at(Tag::LessThan)) {
      EdgePattern e;
      if (auto st = edge(e); !st) return unexpected(std::move(st).error());
      p.elements.emplace_back(std::move(e));
      NodePattern next;
      if (auto st = node(next); !st) return unexpected(std::move(st).error());
      p.elements.emplace_back(std::move(next));
    }
    // Whatever follows a complete pattern is a mistake of the writer, not
    // something to drop silently: (a) (b) would otherwise match only (a).
    if (const PatternToken* rest = peek()) {
      std::string msg = "Syntax error: unexpected '";
      msg += pattern_token_display_name(rest->tag);
      msg += "' after the end of the pattern. Check your pattern syntax.";
      return unexpected(std::move(msg));
    }
    return p;
  }

 private:
  // Null at the end of the tokens. The pointer stays valid while the cursor moves, because t_ does
  // not change during the parse.
  const PatternToken* peek() const { return pos_ < t_.size() ? &t_[pos_] : nullptr; }
  bool at(Tag tag) const { return pos_ < t_.size() && t_[pos_].tag == tag; }
  // Has no bounds check; callers first make sure that a token is there, through at() or by
  // comparing pos_.
  const PatternToken& take() { return t_[pos_++]; }

  // Consumes the token at the cursor whatever it is.
  Status expect(Tag tag) {
    if (pos_ >= t_.size()) {
      std::string msg = "Syntax error: expected '";
      msg += pattern_token_display_name(tag);
      msg += "', but reached end of pattern. Pattern may be incomplete.";
      return unexpected(std::move(msg));
    }
    const PatternToken& got = take();
    // On a mismatch the cursor is already past the wrong token. That does no harm because each
    // caller returns the error at once; a caller that wants to try something else must test with
    // at() first.
    if (got.tag == tag) return {};
    std::string msg = "Syntax error: expected '";
    msg += pattern_token_display_name(tag);
    msg += "', but found '";
    msg += pattern_token_display_name(got.tag);
    msg += "'. Check your pattern syntax.";
    return unexpected(std::move(msg));
  }

  // An identifier after ':' or '|', or the message.
  Expected<std::string, std::string> name_after(std::string_view message) {
    if (!at(Tag::Identifier)) return fail(message);
    return take().text;
  }

  // Variable, type and properties are each optional but must come in this order, so () is a valid
  // node and (n:Person {age: 3}) uses all three.
  Status node(NodePattern& out) {
    if (auto st = expect(Tag::LParen); !st) return st;
    if (at(Tag::Identifier)) out.variable = take().text;
    if (at(Tag::Colon)) {
      ++pos_;
      auto name = name_after(kNodeTypeAfterColon);
      if (!name) return unexpected(std::move(name).error());
      out.node_type = std::move(*name);
    }
    if (at(Tag::LBrace)) {
      // Braces make the property map present even when it is empty, so (n {}) differs from (n).
      // The cursor stays on the brace, since property_block consumes it itself.
      out.properties.emplace();
      if (auto st = property_block(*out.properties); !st) return st;
    }
    return expect(Tag::RParen);
  }

  Status edge(EdgePattern& out) {
    // Kept until the closing dash is read, as the direction depends on both ends of the edge.
    bool incoming = false;
    if (at(Tag::LessThan)) {
      ++pos_;
      incoming = true;
    }
    if (auto st = expect(Tag::Dash); !st) return st;
    // The brackets are required even when empty: --> fails here with a dash found in place of "[".
    if (auto st = expect(Tag::LBracket); !st) return st;
    if (at(Tag::Identifier)) out.variable = take().text;
    if (at(Tag::Colon)) {
      ++pos_;
      auto name = name_after(kEdgeTypeAfterColon);
      if (!name) return unexpected(std::move(name).error());
      out.connection_type = std::move(*name);
      // The list is filled only when there are several types, and it then repeats the first:
      // [:A|B] sets connection_type to A and connection_types to A and B. A single type leaves the
      // list unset.
      if (at(Tag::Pipe)) {
        std::vector<std::string> all{*out.connection_type};
        while (at(Tag::Pipe)) {
          ++pos_;
          auto alt = name_after(kEdgeTypeAfterPipe);
          if (!alt) return unexpected(std::move(alt).error());
          all.push_back(std::move(*alt));
        }
        out.connection_types = std::move(all);
      }
    }
    // The hop range stands after the types and before the properties, as in [:R*1..3 {w: 1}].
    if (at(Tag::Star)) {
      ++pos_;
      auto range = hop_range();
      if (!range) return unexpected(std::move(range).error());
      out.var_length = *range;
    }
    if (at(Tag::LBrace)) {
      out.properties.emplace();
      if (auto st = property_block(*out.properties); !st) return st;
    }
    if (auto st = expect(Tag::RBracket); !st) return st;
    if (auto st = expect(Tag::Dash); !st) return st;
    // The two ends give the direction: -[]-> is Outgoing, <-[]- is Incoming and -[]- is Both.
    // Arrows at both ends are refused.
    if (at(Tag::GreaterThan)) {
      ++pos_;
      if (incoming) return fail(kBothArrows);
      out.direction = PatternDirection::Outgoing;
    } else {
      out.direction = incoming ? PatternDirection::Incoming : PatternDirection::Both;
    }
    // No pattern syntax sets these three, so every parsed edge starts with path information on,
    // the target type check kept and no edge filter.
    out.needs_path_info = true;
    out.skip_target_type_check = false;
    out.edge_filter.reset();
    return {};
  }

  // A count token; the parser takes the integer as unsigned, as written
  // (the lexer never produces a negative one).
  std::optional<uint64_t> count() {
    // With no integer at the cursor nothing is consumed, so the caller can go on to test for
    // another token.
    if (!at(Tag::IntLit)) return std::nullopt;
    return static_cast<uint64_t>(take().int_value);
  }

  // Reads what follows the star: *2 gives 2 to 2, *2..4 gives 2 to 4, *2.. gives 2 to
  // kDefaultMaxHops, *..3 gives 1 to 3, and a bare star gives 1 to kDefaultMaxHops.
  Expected<std::pair<uint64_t, uint64_t>, std::string> hop_range() {
    // This tests whether a count was written, not its value, so *0..2 keeps 0 as its minimum.
    if (std::optional<uint64_t> min = count()) {
      if (!at(Tag::DotDot)) return std::pair{*min, *min};
      ++pos_;
      std::optional<uint64_t> max = count();
      return std::pair{*min, max.value_or(kDefaultMaxHops)};
    }
    if (at(Tag::DotDot)) {
      ++pos_;
      std::optional<uint64_t> max = count();
      // Without a minimum the maximum is required: "*.." is an error, although "*2.." is not.
      if (!max) return fail(kMaxHops);
      return std::pair{uint64_t{1}, *max};
    }
    return std::pair{uint64_t{1}, kDefaultMaxHops};
  }

  // Reads key and value pairs up to the closing brace, which may come right after the opening one
  // or after a comma. The comma after a value is optional. If the tokens run out where a key
  // should be, the error is the one for a missing key.
  Status property_block(PropertyMatchers& out) {
    if (auto st = expect(Tag::LBrace); !st) return st;
    while (true) {
      if (at(Tag::RBrace)) {
        ++pos_;
        return {};
      }
      if (!at(Tag::Identifier)) return fail(kPropertyKey);
      std::string key = take().text;
      if (auto st = expect(Tag::Colon); !st) return st;
      const PatternToken* v = peek();
      if (!v) return fail("Expected value, got end of input");
      PropertyMatcher m;
      // A signed number is one value: the lexer reads the minus as a dash.
      if (v->tag == Tag::Dash && pos_ + 1 < t_.size() &&
          (t_[pos_ + 1].tag == Tag::IntLit || t_[pos_ + 1].tag == Tag::FloatLit)) {
        // Reached only when a number follows the dash. A dash before anything else goes to the
        // switch below and is refused as a value.
        const PatternToken& number = t_[pos_ + 1];
        // The lexer yields no negative integers, so this negation cannot overflow.
        m.kind = PropertyMatcher::Equals{number.tag == Tag::IntLit ? Value::int64(-number.int_value)
                                                                   : Value::float64(-number.float_value)};
        // Skips the dash and the number together; the continue then bypasses the single step after
        // the switch.
        pos_ += 2;
        // A key written twice keeps its last value: {a: 1, a: -2} leaves a equal to -2.
        out.insert_or_assign(std::move(key), std::move(m));
        if (at(Tag::Comma)) ++pos_;
        continue;
      }
      switch (v->tag) {
        case Tag::StringLit: m.kind = PropertyMatcher::Equals{Value::string(v->text)}; break;
        case Tag::IntLit: m.kind = PropertyMatcher::Equals{Value::int64(v->int_value)}; break;
        case Tag::FloatLit: m.kind = PropertyMatcher::Equals{Value::float64(v->float_value)}; break;
        case Tag::BoolLit: m.kind = PropertyMatcher::Equals{Value::boolean(v->bool_value)}; break;
        // A $name or a bare word is stored by name, as different kinds, and is not looked up here:
        // {age: $x} names a parameter, {age: x} a variable.
        case Tag::Parameter: m.kind = PropertyMatcher::EqualsParam{v->text}; break;
        case Tag::Identifier: m.kind = PropertyMatcher::EqualsVar{v->text}; break;
        default: return unexpected("Expected value, got " + pattern_token_debug(*v));
      }
      ++pos_;
      out.insert_or_assign(std::move(key), std::move(m));
      if (at(Tag::Comma)) ++pos_;
    }
  }

  Tokens t_;
  size_t pos_ = 0;
};

}  // namespace

// The whole text is tokenized before any parsing, so a bad character near the end is reported
// ahead of a syntax error near the start.
Expected<Pattern, std::string> parse_pattern(std::string_view text) {
  auto tokens = tokenize_pattern(text);
  if (!tokens) return unexpected(std::move(tokens).error());
  return Parser(std::move(*tokens)).pattern();
}

}  // namespace ombrix
