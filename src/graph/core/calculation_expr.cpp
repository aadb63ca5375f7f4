/*
 * Turns the text of a calculation into a value in three stages: calc_tokenize cuts it into tokens,
 * calc_parse builds a CalcExpr tree from them, and the evaluators walk that tree against property
 * objects. The stages share no state, and failures travel as message strings in Expected. An
 * aggregate root gathers one number from each object that yields one and then reduces the list;
 * without an aggregate the tree is evaluated on a single object. Missing properties are nulls, and
 * each operator has its own rule for them.
 */
#include "graph/core/calculation_expr.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <utility>

#include "absl/container/btree_set.h"
#include "common/text.h"
#include "unicode/uchar.h"

namespace ombrix {

// The word is lower-cased first, so `SUM` and `sum` are the same aggregate. The tokenizer asks
// this about each word it reads, so these names cannot serve as property names in an expression:
// `count + 1` fails in the parser.
std::optional<AggregateKind> aggregate_kind_from_name(std::string_view word) {
  std::string w(word);
  for (char& c : w) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "sum") return AggregateKind::Sum;
  if (w == "mean" || w == "avg" || w == "average") return AggregateKind::Mean;
  if (w == "std") return AggregateKind::Std;
  if (w == "min") return AggregateKind::Min;
  if (w == "max") return AggregateKind::Max;
  if (w == "count") return AggregateKind::Count;
  return std::nullopt;
}

// ---- tokenizer ----

namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool calc_is_word_char(char32_t cp) {
  if (cp < 0x80) return is_ascii_letter(static_cast<char>(cp)) || is_ascii_digit(static_cast<char>(cp)) || cp == '_';
  const auto c = static_cast<UChar32>(cp);
  const int8_t cat = u_charType(c);
  return u_isUAlphabetic(c) || cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
}

namespace {

CalcToken simple(CalcToken::Kind k) {
  CalcToken t;
  t.kind = k;
  return t;
}

}  // namespace

std::vector<CalcToken> calc_tokenize(std::string_view text) {
  std::vector<CalcToken> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      case ' ': case '\t': case '\n': case '\r': ++i; continue;
      case '+': out.push_back(simple(CalcToken::Kind::Plus)); ++i; continue;
      case '-': out.push_back(simple(CalcToken::Kind::Minus)); ++i; continue;
      case '*': out.push_back(simple(CalcToken::Kind::Multiply)); ++i; continue;
      case '/': out.push_back(simple(CalcToken::Kind::Divide)); ++i; continue;
      case '(': out.push_back(simple(CalcToken::Kind::LParen)); ++i; continue;
      case ')': out.push_back(simple(CalcToken::Kind::RParen)); ++i; continue;
      default: break;
    }
    // A number is digits with at most one dot; signs and exponents are not part of it. `1.2.3`
    // becomes 1.2 and .3, and `1e5` becomes 1 and the name e5, which the parser then refuses as
    // tokens left over.
    if (is_ascii_digit(c) || c == '.') {
      const size_t start = i;
      bool has_dot = c == '.';
      const bool began_with_digit = c != '.';
      ++i;
      while (i < text.size()) {
        if (is_ascii_digit(text[i])) {
          ++i;
        } else if (text[i] == '.' && began_with_digit && !has_dot) {
          has_dot = true;
          ++i;
        } else {
          break;
        }
      }
      const std::string number(text.substr(start, i - start));
      char* end = nullptr;
      const double v = std::strtod(number.c_str(), &end);
      // A lone "." converts to nothing and gives no token.
      if (number != "." && end == number.c_str() + number.size()) {
        CalcToken t;
        t.kind = CalcToken::Kind::Number;
        t.number = v;
        out.push_back(std::move(t));
      }
      continue;
    }
    // A word must start with an ASCII letter or underscore but may go on with non-ASCII
    // characters: `prix_é` is one identifier, while a text with a word that begins with `é` gives
    // no tokens at all.
    if (is_ascii_letter(c) || c == '_') {
      const size_t start = i;
      while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
          if (!calc_is_word_char(static_cast<unsigned char>(text[i]))) break;
          ++i;
          continue;
        }
        const auto lead = static_cast<unsigned char>(text[i]);
        // The length is guessed from the lead byte alone, so the bounds and UTF-8 checks must come
        // before next_code_point. When they fail the word ends here, and the next pass of the
        // outer loop meets the bad byte and drops the whole list.
        const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (i + len > text.size() || !is_valid_utf8(text.substr(i, len))) break;
        size_t next = i;
        const char32_t cp = next_code_point(text, next);
        if (!calc_is_word_char(cp)) break;
        i = next;
      }
      std::string word(text.substr(start, i - start));
      if (auto kind = aggregate_kind_from_name(word)) {
        CalcToken t;
        t.kind = CalcToken::Kind::Aggregate;
        t.aggregate = *kind;
        out.push_back(std::move(t));
      } else {
        CalcToken t;
        t.kind = CalcToken::Kind::Identifier;
        t.text = std::move(word);
        out.push_back(std::move(t));
      }
      continue;
    }
    // Anything else ends tokenizing with nothing read.
    return {};
  }
  return out;
}

// ---- parser ----

namespace {

using ParseResult = Expected<CalcExpr, std::string>;

// Recursive descent with one token of lookahead: expression calls term, term calls factor, and
// factor calls expression again for parentheses. They share the cursor pos, and each leaves it
// just past what it consumed. The token list is held by reference and must outlive the parser.
struct Parser {
  const std::vector<CalcToken>& tokens;
  size_t pos = 0;

  const CalcToken* peek() const { return pos < tokens.size() ? &tokens[pos] : nullptr; }
  bool at(CalcToken::Kind k) const { return pos < tokens.size() && tokens[pos].kind == k; }

  static CalcExpr binary(CalcExpr::Kind kind, CalcExpr l, CalcExpr r) {
    CalcExpr e;
    e.kind = kind;
    e.left = std::make_unique<CalcExpr>(std::move(l));
    e.right = std::make_unique<CalcExpr>(std::move(r));
    return e;
  }

  // An operator, a closing parenthesis or an aggregate name cannot start a factor. This is what
  // rejects `-5`, `2 * sum(x)` and nested aggregates.
  ParseResult factor() {
    const CalcToken* t = peek();
    if (!t) return unexpected(std::string("Unexpected end of expression"));
    switch (t->kind) {
      case CalcToken::Kind::Number: {
        ++pos;
        CalcExpr e;
        e.kind = CalcExpr::Kind::Number;
        e.number = t->number;
        return e;
      }
      case CalcToken::Kind::Identifier: {
        ++pos;
        CalcExpr e;
        e.kind = CalcExpr::Kind::Property;
        e.name = t->text;
        return e;
      }
      case CalcToken::Kind::LParen: {
        ++pos;
        OB_ASSIGN_OR_RETURN(CalcExpr inner, expression());
        if (!at(CalcToken::Kind::RParen)) return unexpected(std::string("Expected closing parenthesis"));
        ++pos;
        return inner;
      }
      default: return unexpected(std::string("Unexpected token in factor"));
    }
  }

  // The loop folds to the left, so `8 / 4 / 2` is built as (8 / 4) / 2 and gives 1, not 4.
  ParseResult term() {
    OB_ASSIGN_OR_RETURN(CalcExpr left, factor());
    while (at(CalcToken::Kind::Multiply) || at(CalcToken::Kind::Divide)) {
      const auto kind = at(CalcToken::Kind::Multiply) ? CalcExpr::Kind::Multiply : CalcExpr::Kind::Divide;
      ++pos;
      OB_ASSIGN_OR_RETURN(CalcExpr right, factor());
      left = binary(kind, std::move(left), std::move(right));
    }
    return left;
  }

  // Each operand is a whole term, so products bind tighter: `2 + 3 * 4` gives 14. Grouping is
  // again to the left, and `10 - 4 - 3` gives 3.
  ParseResult expression() {
    OB_ASSIGN_OR_RETURN(CalcExpr left, term());
    while (at(CalcToken::Kind::Plus) || at(CalcToken::Kind::Minus)) {
      const auto kind = at(CalcToken::Kind::Plus) ? CalcExpr::Kind::Add : CalcExpr::Kind::Subtract;
      ++pos;
      OB_ASSIGN_OR_RETURN(CalcExpr right, term());
      left = binary(kind, std::move(left), std::move(right));
    }
    return left;
  }

  // An aggregate is looked for only here, at the first token, so it can wrap the whole expression
  // but never sit inside one. Its operand goes into left, and right stays null.
  ParseResult top() {
    if (at(CalcToken::Kind::Aggregate)) {
      const AggregateKind kind = tokens[pos].aggregate;
      ++pos;
      if (!at(CalcToken::Kind::LParen))
        return unexpected(std::string("Expected opening parenthesis after aggregate function"));
      ++pos;
      OB_ASSIGN_OR_RETURN(CalcExpr inner, expression());
      if (!at(CalcToken::Kind::RParen))
        return unexpected(std::string("Expected closing parenthesis after aggregate expression"));
      ++pos;
      CalcExpr e;
      e.kind = CalcExpr::Kind::Aggregate;
      e.aggregate = kind;
      e.left = std::make_unique<CalcExpr>(std::move(inner));
      return e;
    }
    return expression();
  }
};

}  // namespace

Expected<CalcExpr, std::string> calc_parse(const std::vector<CalcToken>& tokens) {
  Parser p{tokens};
  OB_ASSIGN_OR_RETURN(CalcExpr e, p.top());
  // `sum(x) * 2` would otherwise quietly mean sum(x).
  if (p.pos < tokens.size()) return unexpected(std::string("Unexpected token after expression"));
  return e;
}

namespace {

void collect_names(const CalcExpr& e, absl::btree_set<std::string>& out) {
  if (e.kind == CalcExpr::Kind::Property) out.insert(e.name);
  if (e.left) collect_names(*e.left, out);
  if (e.right) collect_names(*e.right, out);
}

}  // namespace

std::vector<std::string> calc_referenced_properties(const CalcExpr& expr) {
  absl::btree_set<std::string> names;
  collect_names(expr, names);
  return {names.begin(), names.end()};
}

bool calc_contains_aggregate(const CalcExpr& expr) {
  if (expr.kind == CalcExpr::Kind::Aggregate) return true;
  return (expr.left && calc_contains_aggregate(*expr.left)) || (expr.right && calc_contains_aggregate(*expr.right));
}

// ---- evaluation ----

namespace {

using EvalResult = Expected<Value, std::string>;

bool is_number(const Value& v) {
  return v.is(ValueTag::UniqueId) || v.is(ValueTag::Int64) || v.is(ValueTag::Float64);
}

// Call it only after is_number, because every other tag falls into the Float64 read. An Int64
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
double as_double(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return static_cast<double>(v.as_unique_id());
    case ValueTag::Int64: return static_cast<double>(v.as_int64());
    default: return v.as_float64();
  }
}

EvalResult fail(const char* verb, const Value& a, const Value& b) {
  return unexpected("Cannot " + std::string(verb) + " values: " + a.debug_text() + " and " + b.debug_text());
}

// Integer results that do not fit their kind become the Float64 of the exact
// operation on doubles.
enum class Op { Add, Sub, Mul };

// On overflow the wrapped value in r is thrown away and the operation is done again on doubles:
// the largest Int64 plus 1 gives about 9.22e18 as a Float64. The kind of the result thus depends
// on the operand values too.
Value int_op(Op op, int64_t a, int64_t b) {
  int64_t r = 0;
  bool overflow = false;
  switch (op) {
    case Op::Add: overflow = __builtin_add_overflow(a, b, &r); break;
    case Op::Sub: overflow = __builtin_sub_overflow(a, b, &r); break;
    case Op::Mul: overflow = __builtin_mul_overflow(a, b, &r); break;
  }
  if (!overflow) return Value::int64(r);
  const double x = static_cast<double>(a), y = static_cast<double>(b);
  return Value::float64(op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y);
}

// The operands are widened first, so a difference can go below zero: 3 - 5 gives -2, which no
// UniqueId can hold, and comes back as Float64 -2.0, while 5 - 3 stays a UniqueId.
Value uid_op(Op op, uint32_t a, uint32_t b) {
  const int64_t x = a, y = b;
  const int64_t r = op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y;
  if (r >= 0 && r <= static_cast<int64_t>(std::numeric_limits<uint32_t>::max()))
    return Value::unique_id(static_cast<uint32_t>(r));
  return Value::float64(static_cast<double>(r));
}

double float_op(Op op, double x, double y) { return op == Op::Add ? x + y : op == Op::Sub ? x - y : x * y; }

// Two numbers of the language's tables; none for a pairing the tables refuse
// (a UniqueId with another kind).
std::optional<Value> numeric_op(Op op, const Value& a, const Value& b) {
  // A number literal is a Float64, so adding 1 to a UniqueId property ends here with none and is
  // reported as an error, not converted.
  if (a.is(ValueTag::UniqueId) || b.is(ValueTag::UniqueId)) {
    if (a.is(ValueTag::UniqueId) && b.is(ValueTag::UniqueId)) return uid_op(op, a.as_unique_id(), b.as_unique_id());
    return std::nullopt;
  }
  if (a.is(ValueTag::Int64) && b.is(ValueTag::Int64)) return int_op(op, a.as_int64(), b.as_int64());
  return Value::float64(float_op(op, as_double(a), as_double(b)));
}

// A null counts as nothing added: null + 5 is 5, and null + null stays null. Null with a String
// matches none of the cases and fails.
EvalResult add(const Value& a, const Value& b) {
  if (a.is_null() && b.is_null()) return Value::null();
  if (a.is_null() && is_number(b)) return b;
  if (b.is_null() && is_number(a)) return a;
  if (is_number(a) && is_number(b))
    if (auto r = numeric_op(Op::Add, a, b)) return *r;
  return fail("add", a, b);
}

// Null is not treated alike on both sides: 5 - null is 5, but null - 5 is null, and so is null
// minus a String.
EvalResult subtract(const Value& a, const Value& b) {
  if (a.is_null()) return Value::null();
  if (b.is_null() && is_number(a)) return a;
  if (is_number(a) && is_number(b))
    if (auto r = numeric_op(Op::Sub, a, b)) return *r;
  return fail("subtract", a, b);
}

// Unlike in a sum, a null on either side makes the product null, so a missing factor takes the
// object out of an aggregate without an error.
EvalResult multiply(const Value& a, const Value& b) {
  if (a.is_null() || b.is_null()) return Value::null();
  if (is_number(a) && is_number(b))
    if (auto r = numeric_op(Op::Mul, a, b)) return *r;
  return fail("multiply", a, b);
}

bool is_zero_divisor(const Value& b) {
  switch (b.tag()) {
    case ValueTag::UniqueId: return b.as_unique_id() == 0;
    case ValueTag::Int64: return b.as_int64() == 0;
    case ValueTag::Float64: return b.as_float64() == 0.0;
    default: return false;
  }
}

// The zero test comes first, so a division by zero is null even for a String dividend. Two Int64
// values give a Float64: 7 / 2 is 3.5. A UniqueId divides only by another UniqueId, the pairing
// rule of numeric_op.
EvalResult divide(const Value& a, const Value& b) {
  if (is_zero_divisor(b)) return Value::null();
  if (a.is_null() || b.is_null()) return Value::null();
  if (is_number(a) && is_number(b)) {
    const bool ua = a.is(ValueTag::UniqueId), ub = b.is(ValueTag::UniqueId);
    if (ua == ub) return Value::float64(as_double(a) / as_double(b));
  }
  return fail("divide", a, b);
}

}  // namespace

Expected<Value, std::string> calc_evaluate_object(const CalcExpr& expr, const PropertyObject& object) {
  switch (expr.kind) {
    case CalcExpr::Kind::Number: return Value::float64(expr.number);
    case CalcExpr::Kind::Property: {
      // A name the object lacks reads as null and is no error in itself; the operator above it
      // decides. With qty missing and price a number, `price + qty` is price and `price * qty` is
      // null.
      auto it = object.find(expr.name);
      return it == object.end() ? Value::null() : it->second;
    }
    case CalcExpr::Kind::Aggregate: return unexpected(std::string("Nested aggregates not supported"));
    default: break;
  }
  OB_ASSIGN_OR_RETURN(Value l, calc_evaluate_object(*expr.left, object));
  OB_ASSIGN_OR_RETURN(Value r, calc_evaluate_object(*expr.right, object));
  switch (expr.kind) {
    case CalcExpr::Kind::Add: return add(l, r);
    case CalcExpr::Kind::Subtract: return subtract(l, r);
    case CalcExpr::Kind::Multiply: return multiply(l, r);
    default: return divide(l, r);
  }
}

namespace {

// Sum and count of nothing are 0.0, the other kinds null. Every number returned is a Float64,
// count included.
Value aggregate_numbers(AggregateKind kind, const std::vector<double>& xs) {
  if (xs.empty()) {
    return kind == AggregateKind::Sum || kind == AggregateKind::Count ? Value::float64(0.0) : Value::null();
  }
  double sum = 0;
  for (double x : xs) sum += x;
  const double n = static_cast<double>(xs.size());
  switch (kind) {
    case AggregateKind::Sum: return Value::float64(sum);
    case AggregateKind::Mean: return Value::float64(sum / n);
    // This is the population deviation: the squares are divided by n, not n - 1. For 2 and 4 the
    // mean is 3, the squares add up to 2, and the result is sqrt(2 / 2) = 1.
    case AggregateKind::Std: {
      const double mean = sum / n;
      double sq = 0;
      for (double x : xs) sq += (x - mean) * (x - mean);
      return Value::float64(std::sqrt(sq / n));
    }
    case AggregateKind::Min:
    case AggregateKind::Max: {
      // A NaN is passed over when any other number is there.
      std::optional<double> best;
      for (double x : xs) {
        if (std::isnan(x)) continue;
        if (!best || (kind == AggregateKind::Min ? x < *best : x > *best)) best = x;
      }
      return Value::float64(best.value_or(std::numeric_limits<double>::quiet_NaN()));
    }
    case AggregateKind::Count: return Value::float64(n);
  }
  return Value::null();
}

void print_all_failed(const std::vector<std::string>& errors) {
  std::string line = "Warning: All evaluations failed. Sample errors: [";
  for (size_t i = 0; i < errors.size() && i < 3; ++i) {
    if (i) line += ", ";
    line += debug_quote(errors[i]);
  }
  line += "]\n";
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

Value calc_aggregate_numbers(AggregateKind kind, const std::vector<double>& numbers) {
  return aggregate_numbers(kind, numbers);
}

Expected<Value, std::string> calc_evaluate_objects(const CalcExpr& expr, std::span<const PropertyObject> objects) {
  if (expr.kind != CalcExpr::Kind::Aggregate) {
    if (objects.size() != 1) return unexpected(std::string("Expected single object for non-aggregate expression"));
    return calc_evaluate_object(expr, objects[0]);
  }
  // Objects that give null or no number are passed over, and so are failed ones: over 4, null and
  // 8 a mean is 6 and a count is 2. The collected errors serve the warning only, so an aggregate
  // yields a Value even when every object failed.
  std::vector<double> numbers;
  std::vector<std::string> errors;
  numbers.reserve(objects.size());
  for (const PropertyObject& o : objects) {
    auto r = calc_evaluate_object(*expr.left, o);
    if (!r) {
      errors.push_back(std::move(r).error());
    } else if (is_number(*r)) {
      numbers.push_back(as_double(*r));
    }
  }
  if (numbers.empty() && !objects.empty() && !errors.empty()) print_all_failed(errors);
  return aggregate_numbers(expr.aggregate, numbers);
}

}  // namespace ombrix
