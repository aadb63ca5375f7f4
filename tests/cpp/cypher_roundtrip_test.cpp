// Random expression and condition trees written as Cypher text by a small
// printer and read back: the parsed tree must render the same diagnostic
// text as the generated one, through the expression reader alone and through
// a whole statement. The printer knows the grammar's quirks: `a - $p` ends
// an expression (a subtrahend must open with a parenthesis, a name or a
// number), `-` binds to a primary (so `-x[0]` indexes the negation),
// comparisons do not chain, IS NULL binds loosest, a parenthesis at the
// start of a condition opens a condition (so no condition may begin with a
// parenthesised value), and `(a:L ...)` there reads as a pattern.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "graph/languages/cypher/parser/expression_parser.h"
#include "graph/languages/cypher/parser/mod.h"
#include "graph/languages/cypher/tokenizer.h"

namespace ombrix::cypher {
namespace {

using Rng = std::mt19937_64;

// Names of every kind the tokenizer must read back: plain, keywords in
// three cases, a word that is a keyword only in long form, spaces,
// punctuation, digits first, non-ASCII and the pattern booleans.
const std::vector<std::string> kNames = {"n",   "m",         "x",     "p_1",   "_t",    "Person",  "has space",
                                         "end", "Match",     "wHeRe", "naïve", "a-b",   "9lives",  "true",
                                         "ascending", "first", "x.y", "Übung", "count_", "null"};
// "p" and "P" differ only in letter case, and "0" is made of digits alone; the printer writes all
// of these directly after the `$`, without backticks.
const std::vector<std::string> kParams = {"p", "limit_1", "0", "x2", "P"};
// All in lower case, because Printer::function_name raises letters at random and the parsed tree
// must still equal the generated one. An upper-case name here would break that comparison.
const std::vector<std::string> kFunctions = {"f", "tolower", "coalesce", "db.labels", "my_fn", "sum", "count"};
// Pieces are joined into longer strings, so both kinds of quote, backslashes, control characters
// and multi-byte characters can meet within one literal.
const std::vector<std::string> kStringPieces = {"",  "a",      "it's", "say \"hi\"", "back\\slash", "tab\tnew\nline\r",
                                                "ünï €", "😀", "$x",  "`tick`",    "//not a comment"};

// Returns non-negative numbers only. A literal -5 would be printed just like a Negate around 5,
// and one text can't read back as two different trees. Shifting the random word right by one
// leaves 63 bits, which fit an int64_t.
int64_t pick_int(Rng& rng) {
  switch (rng() % 5) {
    case 0: return 0;
    case 1: return 1;
    case 2: return std::numeric_limits<int64_t>::max();
    case 3: return static_cast<int64_t>(rng() % 1000);
    default: return static_cast<int64_t>(rng() >> 1);
  }
}

// Also non-negative, for the same reason as pick_int. The fixed values cover zero, a whole number,
// very large and very small magnitudes; the last two cases draw at random.
double pick_float(Rng& rng) {
  switch (rng() % 9) {
    case 0: return 0.0;
    case 1: return 0.5;
    case 2: return 2.0;  // whole: must stay a float
    case 3: return 1e300;
    // The smallest positive double, a subnormal.
    case 4: return 5e-324;
    // This is 2^63, one more than the largest int64_t, so it can't pass through an integer on the
    // way.
    case 5: return 9223372036854775808.0;
    case 6: return 1e16;
    case 7: return std::uniform_real_distribution<double>(0, 1e6)(rng);
    default: {
      // Any finite non-negative double.
      for (;;) {
        // Clears the sign bit and takes the other 63 bits as they come. An exponent of all ones
        // means infinity or NaN, which have no literal form here; that is about one draw in 2048,
        // and the loop then draws again.
        uint64_t bits = rng() & ~(uint64_t{1} << 63);
        double d;
        std::memcpy(&d, &bits, sizeof d);
        if (std::isfinite(d)) return d;
      }
    }
  }
}

// Draws random trees from one seeded engine. Printer takes its spelling choices from the same
// engine through rng(), so a seed settles both the tree and its text, and adding or removing a
// draw anywhere changes everything that follows it.
class Generator {
 public:
  explicit Generator(uint64_t seed) : rng_(seed) {}

  Rng& rng() { return rng_; }

  // The depth falls by one at each level and a depth of zero forces a leaf, which is what ends the
  // recursion. Above zero, one draw in four is a leaf at once, which keeps trees from growing to
  // full size every time.
  Expression expression(int depth) {
    if (depth <= 0 || pick(4) == 0) return leaf();
    const int d = depth - 1;
    // Numbers 0 to 20 pick a composite form and 21 falls to the default. A new form needs its own
    // case and a larger bound here, a branch in Printer::raw, a level if it isn't a primary, and
    // an entry in kExpressionKinds.
    switch (pick(22)) {
      // Braced initialisers are evaluated left to right, so the left operand takes its random
      // numbers before the right one.
      case 0: return expr::Add{box(d), box(d)};
      case 1: return expr::Subtract{box(d), box(d)};
      case 2: return expr::Multiply{box(d), box(d)};
      case 3: return expr::Divide{box(d), box(d)};
      case 4: return expr::Modulo{box(d), box(d)};
      case 5: return expr::Concat{box(d), box(d)};
      case 6: return expr::Negate{box(d)};
      case 7: {
        // The one place that creates a Star, so `*` occurs only as the single argument of count.
        if (pick(6) == 0) return expr::FunctionCall{"count", {Expression(expr::Star{})}, false};
        expr::FunctionCall f{one_of(kFunctions), list(d, 3), false};
        // DISTINCT is drawn only when there is an argument for it to stand before.
        f.distinct = !f.args.empty() && pick(4) == 0;
        return f;
      }
      case 8: return expr::ListLiteral{list(d, 3)};
      case 9: {
        expr::MapLiteral m;
        // The bound `n` is drawn once, before the entries, giving 0 to 2 of them. Keys are drawn
        // independently, so the same key can occur twice.
        for (size_t i = 0, n = pick(3); i < n; ++i) m.entries.emplace_back(one_of(kNames), expression(d));
        return m;
      }
      case 10: {
        expr::Case c;
        // One choice governs the whole CASE: with an operand every WHEN holds a value, without one
        // every WHEN holds a condition. At least one WHEN is always made.
        const bool simple = pick(2) == 0;
        if (simple) c.operand = box(d);
        for (size_t i = 0, n = 1 + pick(2); i < n; ++i) {
          CaseCondition cond;
          if (simple) cond.v = box(d);
          else cond.v = PredBox(predicate(d));
          c.when_clauses.push_back(WhenClause{std::move(cond), expression(d)});
        }
        if (pick(2) == 0) c.else_expr = box(d);
        return c;
      }
      case 11: {
        expr::ListComprehension lc{one_of(kNames), box(d), std::nullopt, std::nullopt};
        // Filter and mapping are drawn separately, so all four combinations occur, down to a bare
        // `[x IN list]`.
        if (pick(2) == 0) lc.filter = PredBox(predicate(d));
        if (pick(2) == 0) lc.map_expr = box(d);
        return lc;
      }
      case 12: return expr::IndexAccess{box(d), box(d)};
      case 13: {
        expr::ListSlice s{box(d), std::nullopt, std::nullopt};
        // Each bound is left out in one draw of three, so `x[..]` with neither bound occurs as
        // well.
        if (pick(3) != 0) s.start = box(d);
        if (pick(3) != 0) s.end = box(d);
        return s;
      }
      case 14: {
        expr::MapProjection mp{one_of(kNames), {}};
        for (size_t i = 0, n = pick(4); i < n; ++i) {
          switch (pick(3)) {
            case 0: mp.items.push_back(MapProjectionItem{MapProjectionItem::Property{one_of(kNames)}}); break;
            case 1: mp.items.push_back(MapProjectionItem{MapProjectionItem::AllProperties{}}); break;
            default: mp.items.push_back(MapProjectionItem{MapProjectionItem::Alias{one_of(kNames), expression(d)}});
          }
        }
        return mp;
      }
      case 15: return expr::IsNull{box(d)};
      case 16: return expr::IsNotNull{box(d)};
      case 17: {
        // The cast relies on ListQuantifier having its four values numbered 0 to 3; the printer's
        // kQ table is indexed by the same numbers.
        const ListQuantifier q = static_cast<ListQuantifier>(pick(4));
        return expr::QuantifiedList{q, one_of(kNames), box(d), PredBox(predicate(d))};
      }
      case 18: return expr::Reduce{one_of(kNames), box(d), one_of(kNames), box(d), box(d)};
      case 19: {
        // Property steps follow only calls and property accesses.
        Expression base = pick(2) == 0 ? Expression(expr::FunctionCall{one_of(kFunctions), list(d, 2), false})
                                       : Expression::property(one_of(kNames), one_of(kNames));
        // Adds one or two steps, as in `f(x).a.b`. The old base is moved into the box before the
        // new node is assigned over it, so the tree grows outwards from the base.
        for (size_t i = 0, n = 1 + pick(2); i < n; ++i)
          base = expr::ExprPropertyAccess{ExprBox(std::move(base)), one_of(kNames)};
        return base;
      }
      case 20: {
        static const std::vector<std::string> kWindow = {"row_number", "rank", "dense_rank"};
        expr::WindowFunction w{one_of(kWindow), {}, {}};
        if (pick(2) == 0) w.partition_by = list(d, 2);
        // Always one or two sort items, because the printer writes ORDER BY unconditionally. The
        // partition list may be empty, and its keyword is then left out.
        for (size_t i = 0, n = 1 + pick(2); i < n; ++i) {
          OrderItem item{expression(d), pick(2) == 0, std::nullopt};
          if (pick(3) == 0) item.nulls = pick(2) == 0 ? NullsOrder::First : NullsOrder::Last;
          w.order_by.push_back(std::move(item));
        }
        return w;
      }
      default: return leaf();
    }
  }

  // Counts depth as expression() does, with an atom in place of a leaf. An atom still holds value
  // expressions, and those may hold conditions again through CASE, comprehensions or quantifiers,
  // so the two functions recurse into each other.
  Predicate predicate(int depth) {
    if (depth <= 0 || pick(3) == 0) return atom(depth - 1);
    const int d = depth - 1;
    switch (pick(4)) {
      case 0: return pred::And{PredBox(predicate(d)), PredBox(predicate(d))};
      case 1: return pred::Or{PredBox(predicate(d)), PredBox(predicate(d))};
      case 2: return pred::Xor{PredBox(predicate(d)), PredBox(predicate(d))};
      default: return pred::Not{PredBox(predicate(d))};
    }
  }

 private:
  // `n` must not be zero, since it is the divisor.
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  const std::string& one_of(const std::vector<std::string>& v) { return v[pick(v.size())]; }
  ExprBox box(int d) { return ExprBox(expression(d)); }
  // Gives 0 to `max` items inclusive, hence the + 1.
  std::vector<Expression> list(int d, size_t max) {
    std::vector<Expression> out;
    for (size_t i = 0, n = pick(max + 1); i < n; ++i) out.push_back(expression(d));
    return out;
  }

  Expression leaf() {
    // Cases 7 and 8 share the default, so a variable is twice as likely as any other leaf.
    switch (pick(9)) {
      case 0: return Expression::literal(Value::null());
      case 1: return Expression::literal(Value::boolean(pick(2) == 0));
      case 2: return Expression::literal(Value::int64(pick_int(rng_)));
      case 3: return Expression::literal(Value::float64(pick_float(rng_)));
      case 4: {
        std::string s;
        // Joins 0 to 3 pieces, so the empty string is drawn too.
        for (size_t i = 0, n = pick(4); i < n; ++i) s += one_of(kStringPieces);
        return Expression::literal(Value::string(std::move(s)));
      }
      case 5: return expr::Parameter{one_of(kParams)};
      case 6: return Expression::property(one_of(kNames), one_of(kNames));
      default: return Expression::variable(one_of(kNames));
    }
  }

  Predicate atom(int depth) {
    // predicate() passes depth - 1, which is -1 when its own depth is 0; raising it to 0 makes the
    // operands leaves.
    const int d = std::max(depth, 0);
    switch (pick(9)) {
      case 0: return pred::IsNull{box(d)};
      case 1: return pred::IsNotNull{box(d)};
      // Differs from the case above in tree kind: In holds its items directly, InExpression holds
      // one expression that yields the list. When that expression is itself a list literal, the
      // printer has to keep the two apart.
      case 2: return pred::In{box(d), list(d, 3)};
      case 3: return pred::InExpression{box(d), box(d)};
      case 4: return pred::StartsWith{box(d), box(d)};
      case 5: return pred::EndsWith{box(d), box(d)};
      case 6: return pred::Contains{box(d), box(d)};
      case 7: return pred::LabelCheck{one_of(kNames), one_of(kNames)};
      default: {
        // The cast needs ComparisonOp to be numbered 0 to 6 in the order of the printer's kOps
        // table.
        const ComparisonOp op = static_cast<ComparisonOp>(pick(7));
        return pred::Comparison{box(d), op, box(d)};
      }
    }
  }

  Rng rng_;
};

// Turns a tokenizer error into an empty result. The printer uses this to look at its own text
// before deciding on quoting or parentheses.
std::optional<std::vector<PositionedToken>> lex(const std::string& text) {
  auto t = tokenize(text);
  if (!t) return std::nullopt;
  return std::move(*t);
}

// Cypher text of a tree. `ok` turns false when the tree has no text that
// reads back as itself (the generator then draws another).
class Printer {
 public:
  explicit Printer(Rng& rng) : rng_(rng) {}
  // Only ever goes from true to false, so a Printer serves for one tree.
  bool ok = true;

  // Adds parentheses when the tree binds more loosely than its place allows. For Multiply(Add(a,
  // b), c) the left operand is asked for at level 2 while Add has level 1, giving "(a + b) * c".
  std::string expression(const Expression& e, int min_level) {
    std::string s = raw(e);
    return level(e) < min_level ? "(" + s + ")" : s;
  }

  // Works like expression() on the scale of pred_level. A label check that comes first inside
  // needed parentheses, as in "NOT (n:L AND x = 1)", makes the tree unprintable.
  std::string predicate(const Predicate& p, int min_level) {
    std::string s = raw(p);
    if (pred_level(p) >= min_level) return s;
    // Inside the parenthesis, `name :` would open a pattern.
    auto t = lex(s);
    if (t && t->size() >= 2 && (*t)[0].token.kind == TokenKind::Identifier && (*t)[1].token.kind == TokenKind::Colon)
      ok = false;
    return "(" + s + ")";
  }

 private:
  // Keywords in a random letter case.
  std::string kw(std::string_view upper) {
    std::string out(upper);
    // Mode 0 keeps capitals, 1 lowers every letter, 2 keeps only the first letter of the whole
    // text ("Is null"), and 3 decides letter by letter.
    const uint64_t mode = rng_() % 4;
    for (size_t i = 0; i < out.size(); ++i) {
      char& c = out[i];
      if (c < 'A' || c > 'Z') continue;
      if (mode == 1 || (mode == 2 && i > 0) || (mode == 3 && (rng_() & 1))) c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }

  // Asks the tokenizer itself whether the bare name reads back as one identifier with the same
  // text. "Person" can stay bare, while "has space" isn't a single token and gets backticks. No
  // name in kNames holds a backtick, so none has to be escaped.
  static std::string name(const std::string& n) {
    auto t = lex(n);
    if (t && t->size() == 1 && (*t)[0].token.kind == TokenKind::Identifier && (*t)[0].token.text == n) return n;
    return "`" + n + "`";
  }

  static std::string float_text(double d) {
    char buf[64];
    // to_chars without a precision gives the shortest text that reads back as the same double. It
    // writes 2.0 as "2", which would read as an integer, so ".0" is added; "1e+300" already has an
    // exponent and stays as it is.
    auto r = std::to_chars(buf, buf + sizeof buf, d);
    std::string s(buf, r.ptr);
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
  }

  std::string string_text(const std::string& s) {
    // Only the chosen quote is escaped: it's becomes 'it\'s' between single quotes and "it's"
    // between double ones. Bytes of multi-byte UTF-8 characters never equal an ASCII quote or
    // backslash, so going byte by byte is enough.
    const char q = rng_() % 2 ? '\'' : '"';
    std::string out(1, q);
    for (char c : s) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c == q) out += '\\';
          out += c;
      }
    }
    return out + q;
  }

  // The last line takes whatever is left to be a float, which holds because Generator::leaf makes
  // no other kinds of literal.
  std::string literal(const Value& v) {
    if (v.is_null()) return kw("NULL");
    if (v.is(ValueTag::Boolean)) return kw(v.as_boolean() ? "TRUE" : "FALSE");
    if (const auto* i = v.if_int64()) return std::to_string(*i);
    if (const auto* s = v.if_string()) return string_text(*s);
    return float_text(v.as_float64());
  }

  std::string function_name(const std::string& n) {
    std::string out = n;
    if (rng_() % 3 == 0)
      for (char& c : out)
        if (c >= 'a' && c <= 'z' && (rng_() & 1)) c = static_cast<char>(c - 'a' + 'A');
    return out;
  }

  // A higher number binds tighter, from IS NULL at 0 to primaries at 4. The default treats a form
  // as a primary, so a new operator without an entry would be printed without the parentheses it
  // needs.
  static int level(const Expression& e) {
    switch (e.tag()) {
      case ExprTag::IsNull: case ExprTag::IsNotNull: return 0;
      case ExprTag::Add: case ExprTag::Subtract: case ExprTag::Concat: return 1;
      case ExprTag::Multiply: case ExprTag::Divide: case ExprTag::Modulo: return 2;
      case ExprTag::Negate: case ExprTag::IndexAccess: case ExprTag::ListSlice: return 3;
      default: return 4;
    }
  }

  static int pred_level(const Predicate& p) {
    switch (p.tag()) {
      case PredTag::Or: return 0;
      case PredTag::Xor: return 1;
      case PredTag::And: return 2;
      case PredTag::Not: return 3;
      default: return 4;
    }
  }

  std::string join(const std::vector<Expression>& items) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += expression(items[i], 0);
    }
    return out;
  }

  // The operand of a postfix [..]: a primary, or a negation or another
  // postfix form written bare (they fold to the left).
  std::string postfix_base(const Expression& b) {
    // These three have level 3 and would get parentheses below. Written bare, Index(Negate(x), 0)
    // is "-x[0]", while Negate(Index(x, 0)) comes out as "-(x[0])", because Negate asks for its
    // operand at level 4.
    if (b.tag() == ExprTag::Negate || b.tag() == ExprTag::IndexAccess || b.tag() == ExprTag::ListSlice) return raw(b);
    return expression(b, 4);
  }

  // After `-` only a parenthesis, a name or a number continues a
  // subtraction.
  std::string subtrahend(const Expression& r) {
    // Level 2 already puts a nested sum or difference in parentheses. A parameter or a string
    // still starts with the wrong token, so `a - $p` is written "a - ($p)". Printing again in the
    // last line may pick other letter cases, but the tree it stands for is the same.
    std::string s = expression(r, 2);
    auto t = lex(s);
    if (t && !t->empty()) {
      const TokenKind k = (*t)[0].token.kind;
      if (k == TokenKind::LParen || k == TokenKind::Identifier || k == TokenKind::IntLit || k == TokenKind::FloatLit)
        return s;
    }
    return "(" + raw(r) + ")";
  }

  // The value a condition starts with must not start with a parenthesis.
  std::string condition_operand(const Expression& e) {
    // Level 1 forces parentheses around IS NULL, and that tree is then rejected. So is `(a + b) *
    // c`, whose own text starts with one. The text is still returned, but printable() throws it
    // away.
    std::string s = expression(e, 1);
    if (!s.empty() && s[0] == '(') ok = false;
    return s;
  }

  std::string order_item(const OrderItem& item) {
    std::string out = expression(item.expression, 0);
    const uint64_t r = rng_() % 3;
    // Ascending order is the default and may be written as nothing, ASC or ASCENDING; descending
    // order always needs its keyword.
    if (item.ascending) out += r == 0 ? "" : r == 1 ? " " + kw("ASC") : " " + kw("ASCENDING");
    else out += r == 0 ? " " + kw("DESC") : " " + kw("DESCENDING");
    if (item.nulls) out += " " + kw("NULLS") + " " + kw(*item.nulls == NullsOrder::First ? "FIRST" : "LAST");
    return out;
  }

  // Writes a tree without outer parentheses; callers that need them go through expression().
  // Operands are printed at the lowest level their position can take.
  std::string raw(const Expression& e) {
    using namespace expr;
    switch (e.tag()) {
      case ExprTag::Literal: return literal(e.as<Literal>()->value);
      case ExprTag::Variable: return name(e.as<Variable>()->name);
      case ExprTag::PropertyAccess: {
        const auto* p = e.as<PropertyAccess>();
        return name(p->variable) + "." + name(p->property);
      }
      case ExprTag::Parameter: return "$" + e.as<Parameter>()->name;
      case ExprTag::Star: return "*";
      case ExprTag::FunctionCall: {
        const auto* f = e.as<FunctionCall>();
        return function_name(f->name) + "(" + (f->distinct ? kw("DISTINCT") + " " : "") + join(f->args) + ")";
      }
      // The right operand is asked for one level higher than the left, as operators group to the
      // left: Add(a, Add(b, c)) becomes "a + (b + c)", while Add(Add(a, b), c) needs no
      // parentheses. Concat shares this level, so "a || b + c" is a sum whose left side is the
      // concatenation.
      case ExprTag::Add: return expression(*e.as<Add>()->left, 1) + " + " + expression(*e.as<Add>()->right, 2);
      case ExprTag::Concat:
        return expression(*e.as<Concat>()->left, 1) + " || " + expression(*e.as<Concat>()->right, 2);
      case ExprTag::Subtract:
        return expression(*e.as<Subtract>()->left, 1) + " - " + subtrahend(*e.as<Subtract>()->right);
      case ExprTag::Multiply:
        // Level 3 on the right lets a negation or an index stand bare, as in "a * -b", but puts a
        // nested product in parentheses.
        return expression(*e.as<Multiply>()->left, 2) + " * " + expression(*e.as<Multiply>()->right, 3);
      case ExprTag::Divide:
        return expression(*e.as<Divide>()->left, 2) + " / " + expression(*e.as<Divide>()->right, 3);
      case ExprTag::Modulo:
        return expression(*e.as<Modulo>()->left, 2) + " % " + expression(*e.as<Modulo>()->right, 3);
      case ExprTag::Negate: return "-" + expression(*e.as<Negate>()->operand, 4);
      case ExprTag::IndexAccess: {
        const auto* x = e.as<IndexAccess>();
        return postfix_base(*x->expr) + "[" + expression(*x->index, 0) + "]";
      }
      case ExprTag::ListSlice: {
        const auto* x = e.as<ListSlice>();
        std::string out = postfix_base(*x->expr) + "[";
        // The blanks keep a bound apart from the dots, so a number gives "x[1 .. 2]" and its
        // digits never touch a dot.
        if (x->start) out += expression(**x->start, 0) + " ";
        out += "..";
        if (x->end) out += " " + expression(**x->end, 0);
        return out + "]";
      }
      case ExprTag::ListLiteral: return "[" + join(e.as<ListLiteral>()->items) + "]";
      case ExprTag::MapLiteral: {
        std::string out = "{";
        const auto& entries = e.as<MapLiteral>()->entries;
        for (size_t i = 0; i < entries.size(); ++i) {
          if (i) out += ", ";
          out += name(entries[i].first) + ": " + expression(entries[i].second, 0);
        }
        return out + "}";
      }
      case ExprTag::Case: {
        const auto* c = e.as<Case>();
        std::string out = kw("CASE");
        if (c->operand) out += " " + expression(**c->operand, 0);
        for (const auto& w : c->when_clauses) {
          out += " " + kw("WHEN") + " ";
          // The variant decides the form: a condition for a CASE without operand, a value for one
          // with it. Keywords close off each part, so level 0 is enough throughout.
          if (const auto* p = std::get_if<PredBox>(&w.condition.v)) out += predicate(**p, 0);
          else out += expression(*std::get<ExprBox>(w.condition.v), 0);
          out += " " + kw("THEN") + " " + expression(w.result, 0);
        }
        if (c->else_expr) out += " " + kw("ELSE") + " " + expression(**c->else_expr, 0);
        return out + " " + kw("END");
      }
      case ExprTag::ListComprehension: {
        const auto* lc = e.as<ListComprehension>();
        std::string out = "[" + name(lc->variable) + " " + kw("IN") + " " + expression(*lc->list_expr, 0);
        if (lc->filter) out += " " + kw("WHERE") + " " + predicate(**lc->filter, 0);
        if (lc->map_expr) out += " | " + expression(**lc->map_expr, 0);
        return out + "]";
      }
      case ExprTag::MapProjection: {
        const auto* mp = e.as<MapProjection>();
        std::string out = name(mp->variable) + "{";
        for (size_t i = 0; i < mp->items.size(); ++i) {
          if (i) out += ", ";
          const auto& item = mp->items[i].v;
          if (const auto* p = std::get_if<MapProjectionItem::Property>(&item)) out += "." + name(p->name);
          else if (std::holds_alternative<MapProjectionItem::AllProperties>(item)) out += ".*";
          else {
            const auto& a = std::get<MapProjectionItem::Alias>(item);
            out += name(a.key) + ": " + expression(a.expr, 0);
          }
        }
        return out + "}";
      }
      // Level 1 puts an inner IS NULL in parentheses, giving "(x IS NULL) IS NULL".
      case ExprTag::IsNull: return expression(*e.as<IsNull>()->operand, 1) + " " + kw("IS NULL");
      case ExprTag::IsNotNull: return expression(*e.as<IsNotNull>()->operand, 1) + " " + kw("IS NOT NULL");
      case ExprTag::QuantifiedList: {
        const auto* q = e.as<QuantifiedList>();
        // Indexed by the numeric value of the quantifier, so the order must follow ListQuantifier.
        static const char* kQ[] = {"ANY", "ALL", "NONE", "SINGLE"};
        return kw(kQ[static_cast<int>(q->quantifier)]) + "(" + name(q->variable) + " " + kw("IN") + " " +
               expression(*q->list_expr, 0) + " " + kw("WHERE") + " " + predicate(*q->filter, 0) + ")";
      }
      case ExprTag::Reduce: {
        const auto* r = e.as<Reduce>();
        return kw("REDUCE") + "(" + name(r->accumulator) + " = " + expression(*r->init, 0) + ", " + name(r->variable) +
               " " + kw("IN") + " " + expression(*r->list_expr, 0) + " | " + expression(*r->body, 0) + ")";
      }
      case ExprTag::ExprPropertyAccess: {
        const auto* p = e.as<ExprPropertyAccess>();
        // Calls raw() and so never adds parentheses. That is right only while the generator puts
        // nothing but calls and property accesses under this node.
        return raw(*p->expr) + "." + name(p->property);
      }
      case ExprTag::WindowFunction: {
        const auto* w = e.as<WindowFunction>();
        std::string out = function_name(w->name) + "() " + kw("OVER") + " (";
        // The trailing blank separates the last partition expression from ORDER.
        if (!w->partition_by.empty()) out += kw("PARTITION") + " " + kw("BY") + " " + join(w->partition_by) + " ";
        out += kw("ORDER") + " " + kw("BY") + " ";
        for (size_t i = 0; i < w->order_by.size(); ++i) {
          if (i) out += ", ";
          out += order_item(w->order_by[i]);
        }
        return out + ")";
      }
      default:
        // A kind without a branch makes the tree unprintable, so it is drawn again and never
        // compared with a wrong text.
        ok = false;
        return "?";
    }
  }

  std::string raw(const Predicate& p) {
    using namespace pred;
    switch (p.tag()) {
      // As with sums, the right side is asked for one level higher: Or(a, Or(b, c)) becomes "a OR
      // (b OR c)". NOT asks for its own level, so a double negation is written "NOT NOT a".
      case PredTag::Or: return predicate(*p.as<Or>()->left, 0) + " " + kw("OR") + " " + predicate(*p.as<Or>()->right, 1);
      case PredTag::Xor:
        return predicate(*p.as<Xor>()->left, 1) + " " + kw("XOR") + " " + predicate(*p.as<Xor>()->right, 2);
      case PredTag::And:
        return predicate(*p.as<And>()->left, 2) + " " + kw("AND") + " " + predicate(*p.as<And>()->right, 3);
      case PredTag::Not: return kw("NOT") + " " + predicate(*p.as<Not>()->operand, 3);
      case PredTag::Comparison: {
        const auto* c = p.as<Comparison>();
        // Indexed by ComparisonOp, so the order must match the enum. "!=" is a second spelling
        // that must read back as the same operator.
        static const char* kOps[] = {"=", "<>", "<", "<=", ">", ">=", "=~"};
        std::string op = kOps[static_cast<int>(c->op)];
        if (c->op == ComparisonOp::NotEquals && rng_() % 2) op = "!=";
        // The right side is taken at level 0, so Comparison(a, =, IsNull(b)) is written "a = b IS
        // NULL" and the IS NULL must attach to b alone.
        return condition_operand(*c->left) + " " + op + " " + expression(*c->right, 0);
      }
      case PredTag::IsNull: return condition_operand(*p.as<IsNull>()->expr) + " " + kw("IS NULL");
      case PredTag::IsNotNull: return condition_operand(*p.as<IsNotNull>()->expr) + " " + kw("IS NOT NULL");
      case PredTag::In: {
        const auto* in = p.as<In>();
        return condition_operand(*in->expr) + " " + kw("IN") + " [" + join(in->list) + "]";
      }
      case PredTag::InExpression: {
        const auto* in = p.as<InExpression>();
        std::string list = expression(*in->list_expr, 0);
        if (list[0] == '[') list = "(" + list + ")";  // a bracket opens an IN list
        return condition_operand(*in->expr) + " " + kw("IN") + " " + list;
      }
      case PredTag::StartsWith:
        return condition_operand(*p.as<StartsWith>()->expr) + " " + kw("STARTS WITH") + " " +
               expression(*p.as<StartsWith>()->pattern, 0);
      case PredTag::EndsWith:
        return condition_operand(*p.as<EndsWith>()->expr) + " " + kw("ENDS WITH") + " " +
               expression(*p.as<EndsWith>()->pattern, 0);
      case PredTag::Contains:
        return condition_operand(*p.as<Contains>()->expr) + " " + kw("CONTAINS") + " " +
               expression(*p.as<Contains>()->pattern, 0);
      case PredTag::LabelCheck: {
        const auto* l = p.as<LabelCheck>();
        return name(l->variable) + ":" + name(l->label);
      }
      default:
        ok = false;
        return "?";
    }
  }

  Rng& rng_;
};

// The reader over the whole text; fails unless every token is used.
template <class T, class F>
std::optional<std::string> read_all(const std::string& text, F read, std::string& error) {
  // On failure the result is empty and `error` says why; on success `error` is left untouched. The
  // caller passes the reader method to run, so expressions and conditions share this path.
  auto tokens = tokenize(text);
  if (!tokens) {
    error = tokens.error().message();
    return std::nullopt;
  }
  CypherParser cursor = CypherParser::from_positioned(*tokens);
  ExpressionReader reader(cursor);
  Expected<T, std::string> tree = read(reader);
  if (!tree) {
    error = tree.error();
    return std::nullopt;
  }
  // The reader moves this same cursor. One that stops early still returns a well-formed tree for
  // the part it read, and this check turns that into an error naming the first unread token.
  if (!cursor.at_end()) {
    error = "stopped before " + cursor.peek()->debug();
    return std::nullopt;
  }
  return tree->debug_text();
}

constexpr int kCases = 3000;
// Limits the nesting of drawn trees. Most forms have several children, so a small increase makes
// trees and their texts much larger.
constexpr int kMaxDepth = 5;
// Stops a test after a few failing seeds, so that one broken rule doesn't print thousands of
// trees.
constexpr int kMaxFailures = 5;

// Records which tree kinds the drawn trees hold, so that a generator that
// stopped producing some kind fails the test instead of passing quietly.
struct Coverage {
  std::vector<std::string> names;
  std::vector<bool> seen;
  // `seen` takes its size from the member `names`, not from the parameter that was moved from.
  // Members are initialised in the order they are declared, so `names` must stay declared first.
  explicit Coverage(std::vector<std::string> n) : names(std::move(n)), seen(names.size(), false) {}
  // A kind counts as seen when its name is followed by " {" or "(" in the diagnostic text. The
  // delimiter keeps "In" from being found in "InExpression".
  void add(const std::string& debug) {
    for (size_t i = 0; i < names.size(); ++i)
      if (!seen[i] && (debug.find(names[i] + " {") != std::string::npos || debug.find(names[i] + "(") != std::string::npos))
        seen[i] = true;
  }
  void check() const {
    for (size_t i = 0; i < names.size(); ++i) EXPECT_TRUE(seen[i]) << "no generated tree holds " << names[i];
  }
};

// The names must be spelled as debug_text writes them; a misspelt one is never found and fails the
// test.
const std::vector<std::string> kExpressionKinds = {
    "PropertyAccess", "Variable",   "Literal",           "FunctionCall", "Add",           "Subtract",
    "Multiply",       "Divide",     "Modulo",            "Concat",       "Negate",        "ListLiteral",
    "Case",           "Parameter",  "ListComprehension", "IndexAccess",  "ListSlice",     "MapProjection",
    "IsNull",         "IsNotNull",  "MapLiteral",        "QuantifiedList", "Reduce",      "ExprPropertyAccess",
    "WindowFunction"};
const std::vector<std::string> kConditionKinds = {"Comparison", "And",        "Or",       "Xor",      "Not",
                                                  "In",         "InExpression", "StartsWith", "EndsWith", "Contains",
                                                  "LabelCheck", "IsNull",     "IsNotNull"};

// Draws trees until one has a text; counts the draws that had none.
template <class Tree, class Draw, class Print>
std::pair<Tree, std::string> printable(Generator& g, Draw draw, Print print, int& rejected) {
  // Each round makes a new Printer because `ok` is never reset, and goes on with the same engine,
  // so the next draw differs. The loop ends only once a tree has a text.
  for (;;) {
    Tree tree = draw(g);
    Printer printer(g.rng());
    std::string text = print(printer, tree);
    if (printer.ok) return {std::move(tree), std::move(text)};
    ++rejected;
  }
}

struct Mode {
  const char* what;
  // Wraps the text in a statement and takes the tree back out.
  std::string prefix, suffix;
};

// Checks each tree twice, once with the expression reader alone and once inside a RETURN
// statement. Trees are compared through their diagnostic text, and a seed adds at most one
// failure.
TEST(CypherRoundTrip, Expressions) {
  int failures = 0, rejected = 0;
  Coverage coverage(kExpressionKinds);
  for (int seed = 0; seed < kCases && failures < kMaxFailures; ++seed) {
    Generator g(static_cast<uint64_t>(seed));
    auto [tree, text] = printable<Expression>(
        g, [](Generator& gen) { return gen.expression(kMaxDepth); },
        [](Printer& p, const Expression& e) { return p.expression(e, 0); }, rejected);
    const std::string want = tree.debug_text();
    coverage.add(want);

    std::string error;
    auto got = read_all<Expression>(text, [](ExpressionReader& r) { return r.parse_expression(); }, error);
    if (!got || *got != want) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << "\ntext: " << text << "\nwant: " << want << "\ngot:  " << got.value_or(error);
      // Skips the statement check, which would most likely report the same fault again and use up
      // the failure limit.
      continue;
    }

    auto q = parse_cypher("RETURN " + text + " AS r");
    // Points into `q`, which therefore has to outlive it. It is null if the parse failed, if there
    // is more than one clause or if the clause isn't a RETURN, and the check below covers all of
    // these.
    const ReturnClause* ret = q && q->clauses.size() == 1 && q->clauses[0].as<clause::Return>()
                                  ? &q->clauses[0].as<clause::Return>()->body
                                  : nullptr;
    if (!ret || ret->items.size() != 1 || ret->items[0].expression.debug_text() != want) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " in RETURN\ntext: " << text << "\nwant: " << want << "\ngot:  "
                    << (!q ? q.error().message() : ret && !ret->items.empty() ? ret->items[0].expression.debug_text() : "?");
    }
  }
  // The printer must be able to write most trees, or the test proves little.
  EXPECT_LT(rejected, kCases / 2);
  // Also runs when the loop stopped early on failures; kinds reported missing may then only mean
  // that too few trees were drawn.
  coverage.check();
}

TEST(CypherRoundTrip, Conditions) {
  int failures = 0, rejected = 0;
  Coverage coverage(kConditionKinds);
  for (int seed = 0; seed < kCases && failures < kMaxFailures; ++seed) {
    // The offset keeps these seeds apart from those of the test above. Messages print the loop
    // value, so add 1,000,000 to it when building a Generator to repeat a failure.
    Generator g(static_cast<uint64_t>(seed) + 1'000'000);
    auto [tree, text] = printable<Predicate>(
        g, [](Generator& gen) { return gen.predicate(kMaxDepth); },
        [](Printer& p, const Predicate& pr) { return p.predicate(pr, 0); }, rejected);
    const std::string want = tree.debug_text();
    coverage.add(want);

    std::string error;
    auto got = read_all<Predicate>(text, [](ExpressionReader& r) { return r.parse_predicate(); }, error);
    if (!got || *got != want) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << "\ntext: " << text << "\nwant: " << want << "\ngot:  " << got.value_or(error);
      continue;
    }

    auto q = parse_cypher("MATCH (n) WHERE " + text + " RETURN n");
    // The statement must split into exactly MATCH, WHERE and RETURN, with the condition at index
    // 1. Text after the condition also shows that the reader stops where RETURN begins.
    const clause::Where* where = q && q->clauses.size() == 3 ? q->clauses[1].as<clause::Where>() : nullptr;
    if (!where || where->predicate.debug_text() != want) {
      ++failures;
      ADD_FAILURE() << "seed " << seed << " in WHERE\ntext: " << text << "\nwant: " << want << "\ngot:  "
                    << (!q ? q.error().message() : where ? where->predicate.debug_text() : "?");
    }
  }
  EXPECT_LT(rejected, kCases / 2);
  coverage.check();
}

}  // namespace
}  // namespace ombrix::cypher
