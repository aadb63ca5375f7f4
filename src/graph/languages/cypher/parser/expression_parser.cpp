/*
 * Recursive descent turns the token stream behind p_ into Expression and Predicate trees, with
 * precedence held in the call chain: additive() over multiplicative() over unary() over primary(),
 * and OR over XOR over AND over NOT over pred_atom(). A parse method leaves the cursor just past
 * what it read and the height of its result in depth_, so a caller must save depth_ before parsing
 * the next child. Graph patterns are not parsed here: their tokens are written back as text and
 * handed to parse_pattern(). Two limits apply, recursion_ for nested calls and depth_ for the
 * height of the finished tree.
 */
#include "graph/languages/cypher/parser/expression_parser.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "common/text.h"

namespace ombrix::cypher {

namespace {

using Msg = std::string;

// Wraps the message as an error that converts to an Expected of whatever value type the calling
// method returns, so one helper serves the whole parser.
Unexpected<std::string> fail(std::string m) { return unexpected(std::move(m)); }

// The message for too many nested parser calls. node_over() has its own text for a tree that is
// too tall, since a long flat chain can reach that limit with little nesting.
std::string nesting_message() {
  return "Query is nested too deeply (more than " + std::to_string(kMaxParseRecursion) +
         " levels of parentheses, brackets or clauses)";
}

// Changes the bytes A to Z and nothing else, so the bytes of a multi-byte UTF-8 character pass
// through unchanged and the result does not depend on the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Ignores case for ASCII letters only; two names that differ in the case of an accented letter
// stay different.
bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Function names are stored with ASCII letters lowered (names outside
// backticks are ASCII; other characters stay as written).
std::string stored_function_name(std::string_view name) { return ascii_lower(name); }

// Callers pass what peek() returned, which is null at the end of the query, so error messages must
// go through here and not dereference the token themselves.
std::string optional_debug(const Token* t) { return debug_optional(t); }

// A name is written back bare only when the pattern lexer reads it back as
// that same identifier; everything else goes in backticks (names cannot hold
// a backtick, so no escape is needed).
bool is_plain_pattern_name(std::string_view name) {
  // An identifier spelled true or false must be quoted, because pattern_token_text() writes the
  // boolean tokens as those same bare words and the two could not be told apart afterwards.
  if (name.empty() || name == "true" || name == "false") return false;
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  // A digit may follow but not lead: x2 stays bare, while 2x and a name with a space in it go into
  // backticks.
  if (!head(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return head(c) || (c >= '0' && c <= '9'); });
}

// A float as pattern text that reads back as the same Float64: positional
// digits, always with a fraction (the pattern lexer has no exponent form).
std::string pattern_float_text(double x) {
  std::string s = format_float_plain(x);
  // Infinity has no digits, so it is written as a 1 with 309 zeros. That is 1e309, above the
  // largest double of about 1.8e308, and so it reads back as infinity.
  if (s == "inf") return std::string("1") + std::string(309, '0') + ".0";
  // A whole number such as 3 becomes 3.0, which keeps it from reading back as an integer.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// Writes one token back as pattern source, the reverse of lexing. A kind with no case here is an
// error, which is how a token that cannot belong to a pattern is caught while the text is being
// collected.
Expected<std::string, std::string> pattern_token_text(const Token& t) {
  switch (t.kind) {
    case TokenKind::LParen: return std::string("(");
    case TokenKind::RParen: return std::string(")");
    case TokenKind::LBracket: return std::string("[");
    case TokenKind::RBracket: return std::string("]");
    case TokenKind::LBrace: return std::string("{");
    case TokenKind::RBrace: return std::string("}");
    case TokenKind::Colon: return std::string(":");
    case TokenKind::Comma: return std::string(",");
    case TokenKind::Dot: return std::string(".");
    case TokenKind::Dash: return std::string("-");
    case TokenKind::GreaterThan: return std::string(">");
    case TokenKind::LessThan: return std::string("<");
    case TokenKind::Star: return std::string("*");
    case TokenKind::DotDot: return std::string("..");
    case TokenKind::Pipe: return std::string("|");
    case TokenKind::True: return std::string("true");
    case TokenKind::False: return std::string("false");
    case TokenKind::Parameter: return "$" + t.text;
    case TokenKind::Identifier:
      return is_plain_pattern_name(t.text) ? t.text : "`" + t.text + "`";
    // The token holds the unescaped text, so the quotes and escapes are put back: the text it's
    // becomes 'it\'s', and one backslash becomes two. Other characters are copied as they are.
    case TokenKind::StringLit: {
      std::string out = "'";
      for (char c : t.text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\'') out += "\\'";
        else out += c;
      }
      return out + "'";
    }
    case TokenKind::IntLit: return std::to_string(t.int_value);
    case TokenKind::FloatLit:
      // NaN has no digit form that would read back as the same value, so it is refused before
      // pattern_float_text() is asked.
      if (std::isnan(t.float_value)) return fail("Unexpected token in MATCH pattern: " + t.debug());
      return pattern_float_text(t.float_value);
    default: return fail("Unexpected token in MATCH pattern: " + t.debug());
  }
}

// Counts one level of nested parsing for as long as it lives. The constructor increments even when
// the limit is passed and the destructor always decrements, so recursion_ stays balanced on each
// return path, early error returns included. The level equal to kMaxParseRecursion is still
// accepted; the next one is not.
struct ExpressionReader::Guard {
  ExpressionReader& r;
  bool ok;
  explicit Guard(ExpressionReader& reader) : r(reader), ok(++reader.recursion_ <= kMaxParseRecursion) {}
  ~Guard() { --r.recursion_; }
};

// Declares a guard in the enclosing block, so it has to be a statement of its own, used once per
// block, and the level lasts until that block ends. It bounds the call stack that a deeply nested
// query can use; a recursive cycle of parse methods needs at least one of these in it.
#define OB_ENTER()                                  \
  Guard ob_guard_(*this);                           \
  if (!ob_guard_.ok) return fail(nesting_message())

// Records the height of a node whose tallest child has height child; 0 means no children and gives
// 1. For a + b both sides have height 1 and the sum has 2. This check is needed beside the
// recursion guard because loops such as fold_left() make a tree taller without nesting calls: 1 +
// 1 + 1 and so on adds a level per operator.
Expected<void, std::string> ExpressionReader::node_over(int child) {
  depth_ = child + 1;
  if (depth_ > kMaxTreeDepth)
    return fail("Query is nested too deeply (an expression or condition more than " +
                std::to_string(kMaxTreeDepth) + " levels deep)");
  return {};
}

// Looks ahead over at most four tokens and consumes nothing. A bare (a) gives false, since it may
// be just a grouped variable.
bool ExpressionReader::opens_pattern() const {
  // At an LParen: (a:..., (a)-, (a)<, (:..., ()-, ()<
  if (!at(TokenKind::LParen)) return false;
  // This also accepts a label test such as (n:A OR n.x = 1), which is why pred_atom() asks
  // opens_label_condition() as well before it reads a pattern.
  if (at(TokenKind::Identifier, 1) && at(TokenKind::Colon, 2)) return true;
  if (at(TokenKind::Identifier, 1) && at(TokenKind::RParen, 2) &&
      (at(TokenKind::Dash, 3) || at(TokenKind::LessThan, 3)))
    return true;
  if (at(TokenKind::Colon, 1)) return true;
  return at(TokenKind::RParen, 1) && (at(TokenKind::Dash, 2) || at(TokenKind::LessThan, 2));
}

bool ExpressionReader::opens_label_condition() const {
  // At an LParen: "(n:A OR ...)", "(n:A:B AND ...)": a label test that the
  // group goes on after, where a node pattern would close or take its
  // properties.
  if (!at(TokenKind::LParen) || !at(TokenKind::Identifier, 1)) return false;
  // The offset of the first token after the labels. It starts past the parenthesis and the name,
  // and each colon with its label adds 2: for (n:A:B AND ...) it goes 2, 4, 6, and offset 6 is the
  // AND.
  size_t i = 2;
  while (at(TokenKind::Colon, i) && at(TokenKind::Identifier, i + 1)) i += 2;
  // No label was read, so this is an ordinary group or a pattern without a label.
  if (i == 2) return false;
  // A closing parenthesis or a brace means a node pattern. A colon still standing here has no
  // label name after it, and the pattern parser is left to report that.
  return !at(TokenKind::RParen, i) && !at(TokenKind::LBrace, i) && !at(TokenKind::Colon, i);
}

// ---- expressions -------------------------------------------------------------

Expected<Expression, std::string> ExpressionReader::parse_expression() { return additive(); }

// Builds a left-associative chain: 10 - 3 - 2 becomes (10 - 3) - 2. operand reads one
// tighter-binding part, joins only looks at the current token, and make combines the two sides. A
// single operand is returned unwrapped.
template <class Tree, class Operand, class Joins, class Make>
Expected<Tree, std::string> ExpressionReader::fold_left(Operand operand, Joins joins, Make make) {
  OB_ASSIGN_OR_RETURN(Tree left, operand());
  // The height of the tree gathered so far. It is kept apart because reading the right operand
  // overwrites depth_.
  int d = depth_;
  while (joins()) {
    const TokenKind op = p_.peek()->kind;
    p_.advance();
    OB_ASSIGN_OR_RETURN(Tree right, operand());
    // Checked before the node is made. In a + b + c the first join gives max(1, 1) + 1 = 2 and the
    // second max(2, 1) + 1 = 3.
    OB_TRY(node_over(std::max(d, depth_)));
    d = depth_;
    left = make(op, std::move(left), std::move(right));
  }
  depth_ = d;
  return left;
}

Expected<Expression, std::string> ExpressionReader::additive() {
  // This level is on the way into each parenthesis, argument, index and list item, so one guard
  // here also covers multiplicative().
  OB_ENTER();
  // A dash subtracts only before what starts an operand: a parenthesis, a
  // name (a keyword that reads as a variable included), a number, a
  // parameter, a text, a literal word, CASE or another (unary) dash; before
  // anything else (the "[" or ">" of a relationship) the expression ends
  // ahead of it.
  OB_ASSIGN_OR_RETURN(
      Expression left,
      fold_left<Expression>(
          [&] { return multiplicative(); },
          [&] {
            // Plus, double pipe and dash share one precedence level, so a + b || c groups as (a +
            // b) || c. The tests peek at the token after the dash without consuming the dash,
            // which leaves it in place for whoever reads on when the expression ends here.
            return at(TokenKind::Plus) || at(TokenKind::DoublePipe) ||
                   (at(TokenKind::Dash) && (at(TokenKind::LParen, 1) || at(TokenKind::Identifier, 1) ||
                                            at(TokenKind::IntLit, 1) || at(TokenKind::FloatLit, 1) ||
                                            at(TokenKind::Parameter, 1) || at(TokenKind::StringLit, 1) ||
                                            at(TokenKind::Case, 1) || at(TokenKind::Dash, 1) ||
                                            at(TokenKind::Null, 1) || at(TokenKind::True, 1) ||
                                            at(TokenKind::False, 1) ||
                                            (p_.peek_at(1) && p_.peek_at(1)->reads_as_name())));
          },
          [](TokenKind op, Expression l, Expression r) -> Expression {
            ExprBox a(std::move(l)), b(std::move(r));
            if (op == TokenKind::Plus) return expr::Add{std::move(a), std::move(b)};
            if (op == TokenKind::DoublePipe) return expr::Concat{std::move(a), std::move(b)};
            return expr::Subtract{std::move(a), std::move(b)};
          }));
  // IS NULL applies to the whole sum before it: a + b IS NULL tests the result of the addition.
  // Reading it here lets it stand as a value; pred_from_expression() turns the node into the
  // matching predicate when a condition is wanted.
  if (at(TokenKind::Is)) {
    p_.advance();
    bool negated = false;
    if (at(TokenKind::Not)) {
      p_.advance();
      negated = true;
    }
    OB_TRY(p_.expect(TokenKind::Null));
    // depth_ still holds the height of left, because nothing has been parsed since fold_left()
    // returned.
    OB_TRY(node_over(depth_));
    if (negated) return Expression(expr::IsNotNull{ExprBox(std::move(left))});
    return Expression(expr::IsNull{ExprBox(std::move(left))});
  }
  return left;
}

// Binds tighter than additive(), so a + b * c becomes a + (b * c). It takes no guard because
// additive() has already counted this level.
Expected<Expression, std::string> ExpressionReader::multiplicative() {
  return fold_left<Expression>(
      [&] { return unary(); },
      [&] { return at(TokenKind::Star) || at(TokenKind::Slash) || at(TokenKind::Percent); },
      [](TokenKind op, Expression l, Expression r) -> Expression {
        ExprBox a(std::move(l)), b(std::move(r));
        if (op == TokenKind::Star) return expr::Multiply{std::move(a), std::move(b)};
        if (op == TokenKind::Slash) return expr::Divide{std::move(a), std::move(b)};
        return expr::Modulo{std::move(a), std::move(b)};
      });
}

// Reads an optional minus and one primary value, then any number of bracketed indexes or slices
// after it.
Expected<Expression, std::string> ExpressionReader::unary() {
  Expression e;
  if (at(TokenKind::Dash)) {
    // A minus takes the operand after it, itself possibly negated (- -1).
    OB_ENTER();
    p_.advance();
    // Only a further dash recurses, so - -1 becomes a Negate around a Negate. A negative number is
    // not folded into the literal: -1 is a Negate over the literal 1.
    OB_ASSIGN_OR_RETURN(Expression inner, at(TokenKind::Dash) ? unary() : primary());
    OB_TRY(node_over(depth_));
    e = expr::Negate{ExprBox(std::move(inner))};
  } else {
    OB_ASSIGN_OR_RETURN(e, primary());
  }
  int d = depth_;
  // Each pass wraps what has been read so far, so m[0][1] indexes the result of m[0]. The forms
  // are [i], [a..b], [a..], [..b] and [..], and a missing bound stays empty.
  while (at(TokenKind::LBracket)) {
    OB_ENTER();
    p_.advance();
    OptExpr start, end;
    bool slice = false;
    // The taller of the two bounds, or 0 when neither is written, so that [..] adds just the slice
    // node above the value.
    int sub = 0;
    if (at(TokenKind::DotDot)) {
      slice = true;
    } else {
      OB_ASSIGN_OR_RETURN(Expression s, parse_expression());
      sub = depth_;
      start = ExprBox(std::move(s));
      slice = at(TokenKind::DotDot);
    }
    if (slice) {
      p_.advance();  // ..
      if (!at(TokenKind::RBracket)) {
        OB_ASSIGN_OR_RETURN(Expression en, parse_expression());
        sub = std::max(sub, depth_);
        end = ExprBox(std::move(en));
      }
    }
    OB_TRY(p_.expect(TokenKind::RBracket));
    // Taken from the value as well as the bounds: for m[0][a + 1] the inner access has height 2
    // and so has the index, giving 3.
    OB_TRY(node_over(std::max(d, sub)));
    d = depth_;
    if (slice) e = expr::ListSlice{ExprBox(std::move(e)), std::move(start), std::move(end)};
    else e = expr::IndexAccess{ExprBox(std::move(e)), std::move(*start)};
  }
  depth_ = d;
  return e;
}

// Wraps e once for each .name that follows. On entry depth_ must be the height of e, because each
// step adds one level to it. The name has to be an Identifier token, so a keyword after the dot is
// an error.
Expected<Expression, std::string> ExpressionReader::property_steps(Expression e) {
  int d = depth_;
  while (at(TokenKind::Dot)) {
    p_.advance();
    const Token* t = p_.peek();
    if (!t || t->kind != TokenKind::Identifier) return fail("Expected property name after '.'");
    std::string prop = t->text;
    p_.advance();
    OB_TRY(node_over(d));
    d = depth_;
    e = expr::ExprPropertyAccess{ExprBox(std::move(e)), std::move(prop)};
  }
  depth_ = d;
  return e;
}

// Reads one value chosen by its first token. The cases for any, none, single and reduce depend on
// tokens further on, since those words are ordinary identifiers that may also name functions or
// variables.
Expected<Expression, std::string> ExpressionReader::primary() {
  OB_ENTER();
  const Token* t = p_.peek();
  if (!t) return fail("Unexpected end of query in expression");
  // The height of a leaf. Branches that build something taller replace it through node_over(),
  // while the literal, parameter, star and variable branches rely on it.
  depth_ = 1;
  switch (t->kind) {
    // A literal takes property steps like any other value: 'abc'.length
    // reads the component rules of a string (Null there), and a date text
    // gives its year, month or day.
    case TokenKind::Null: p_.advance(); return property_steps(Expression::literal(Value::null()));
    case TokenKind::True: p_.advance(); return property_steps(Expression::literal(Value::boolean(true)));
    case TokenKind::False: p_.advance(); return property_steps(Expression::literal(Value::boolean(false)));
    case TokenKind::StringLit: {
      Value v = Value::string(t->text);
      p_.advance();
      return property_steps(Expression::literal(std::move(v)));
    }
    case TokenKind::IntLit: {
      Value v = Value::int64(t->int_value);
      p_.advance();
      return property_steps(Expression::literal(std::move(v)));
    }
    case TokenKind::FloatLit: {
      Value v = Value::float64(t->float_value);
      p_.advance();
      return property_steps(Expression::literal(std::move(v)));
    }
    case TokenKind::Parameter: {
      std::string name = t->text;
      p_.advance();
      return Expression(expr::Parameter{std::move(name)});
    }
    // Reached only where an operand is expected, as in count(*); a star between two operands has
    // been taken by multiplicative().
    case TokenKind::Star: p_.advance(); return Expression(expr::Star{});
    // Parentheses leave no node and add no height, so (a) + b and a + b give the same tree. They
    // do count as nested calls.
    case TokenKind::LParen: {
      p_.advance();
      OB_ASSIGN_OR_RETURN(Expression inner, parse_expression());
      OB_TRY(p_.expect(TokenKind::RParen));
      return inner;
    }
    case TokenKind::LBracket: {
      p_.advance();
      // IN is not an operator inside an expression, so a name followed by IN cannot be the start
      // of a list item, and two tokens are enough to decide.
      if (at(TokenKind::Identifier) && at(TokenKind::In, 1)) return list_comprehension();
      std::vector<Expression> items;
      // The height of the tallest item. An empty list keeps 0 and gets height 1; [1, [2]] gets 3,
      // for the outer list, the inner list and the literal.
      int d = 0;
      if (!at(TokenKind::RBracket)) {
        for (;;) {
          OB_ASSIGN_OR_RETURN(Expression item, parse_expression());
          d = std::max(d, depth_);
          items.push_back(std::move(item));
          if (!at(TokenKind::Comma)) break;
          p_.advance();
        }
      }
      OB_TRY(p_.expect(TokenKind::RBracket));
      OB_TRY(node_over(d));
      return Expression(expr::ListLiteral{std::move(items)});
    }
    // Entries stay in written order and a repeated key is kept as a second entry. Keys must be
    // identifiers, so a quoted key is refused, and so is a comma with no entry after it.
    case TokenKind::LBrace: {
      p_.advance();
      expr::MapLiteral m;
      int d = 0;
      if (!at(TokenKind::RBrace)) {
        for (;;) {
          const Token* k = p_.peek();
          if (!k || k->kind != TokenKind::Identifier)
            return fail("Expected key name in map literal, got " + optional_debug(k));
          std::string key = k->text;
          p_.advance();
          OB_TRY(p_.expect(TokenKind::Colon));
          OB_ASSIGN_OR_RETURN(Expression value, parse_expression());
          d = std::max(d, depth_);
          m.entries.emplace_back(std::move(key), std::move(value));
          if (!at(TokenKind::Comma)) break;
          p_.advance();
        }
      }
      OB_TRY(p_.expect(TokenKind::RBrace));
      OB_TRY(node_over(d));
      return Expression(std::move(m));
    }
    case TokenKind::Case: p_.advance(); return case_expression();
    case TokenKind::All:
      // ALL is a keyword with its own token kind, unlike any, none and single. It has not been
      // consumed yet, so the offsets start at 1 for the parenthesis; in the Identifier case the
      // name is already gone and the same tests use offsets one lower.
      if (at(TokenKind::LParen, 1) && at(TokenKind::Identifier, 2) && at(TokenKind::In, 3)) {
        p_.advance();
        return list_predicate(ListQuantifier::All);
      }
      return keyword_variable(*t);
    case TokenKind::Contains:
      // CONTAINS is normally the operator between two values. At the start of a value it is a
      // function call when a parenthesis follows, and otherwise a variable of that name.
      if (at(TokenKind::LParen, 1)) {
        p_.advance();
        OB_ASSIGN_OR_RETURN(Expression call, function_call("contains"));
        return property_steps(std::move(call));
      }
      return keyword_variable(*t);
    case TokenKind::Identifier: {
      std::string name = t->text;
      p_.advance();
      if (at(TokenKind::LParen)) {
        const std::string lowered = ascii_lower(name);
        // The IN is what makes it a quantifier: any(x IN xs WHERE x > 1) is one, while any(x)
        // falls through to an ordinary function call.
        if ((lowered == "any" || lowered == "none" || lowered == "single") && at(TokenKind::Identifier, 1) &&
            at(TokenKind::In, 2)) {
          return list_predicate(lowered == "any" ? ListQuantifier::Any
                                : lowered == "none" ? ListQuantifier::None
                                                    : ListQuantifier::Single);
        }
        // An equals sign cannot follow a name inside an expression, so reduce(acc = ... is told
        // apart from a call of a function named reduce.
        if (lowered == "reduce" && at(TokenKind::Identifier, 1) && at(TokenKind::Equals, 2)) return reduce();
        OB_ASSIGN_OR_RETURN(Expression call, function_call(std::move(name)));
        return property_steps(std::move(call));
      }
      return after_name(std::move(name));
    }
    default: return keyword_variable(*t);
  }
}

// A keyword where a value is read names the variable that `AS <keyword>`
// bound, so every alias the clause parser accepts can be read back. Followed
// by a parenthesis it would be a call, which no keyword names.
Expected<Expression, std::string> ExpressionReader::keyword_variable(const Token& t) {
  // The token is still the current one, so offset 1 is what follows it. This is also where symbols
  // and other tokens that cannot begin a value end up with an error.
  if (!t.reads_as_name() || at(TokenKind::LParen, 1)) return fail("Unexpected token in expression: " + t.debug());
  std::string name(t.keyword_spelling());
  p_.advance();
  return after_name(std::move(name));
}

// What follows a name that is not a call: a namespaced call, a property
// access, a map projection or COUNT subquery, or the bare variable.
Expected<Expression, std::string> ExpressionReader::after_name(std::string name) {
  // Tested before the plain property access, since both begin with a dot. Only one dot is taken:
  // ns.fn(x) becomes a single FunctionCall named ns.fn, with no node for ns.
  if (at(TokenKind::Dot) && at(TokenKind::Identifier, 1) && at(TokenKind::LParen, 2)) {
    p_.advance();
    std::string second = p_.peek()->text;
    p_.advance();
    OB_ASSIGN_OR_RETURN(Expression call, function_call(name + "." + second));
    return property_steps(std::move(call));
  }
  if (at(TokenKind::Dot)) {
    p_.advance();
    const Token* prop = p_.peek();
    if (!prop || prop->kind != TokenKind::Identifier) return fail("Expected property name after '.'");
    std::string property = prop->text;
    p_.advance();
    // The first property of a variable is a leaf of two strings. Further steps wrap it, so n.a.b
    // is an access to b over the leaf n.a and has height 2.
    depth_ = 1;
    return property_steps(Expression::property(std::move(name), std::move(property)));
  }
  if (at(TokenKind::LBrace)) {
    // count followed by a brace is read as a subquery in any letter case, so a variable of that
    // name cannot be used for a map projection.
    if (iequals(name, "count")) return count_subquery();
    return map_projection(std::move(name));
  }
  // depth_ is still the 1 set by primary(), from which this is reached directly or through
  // keyword_variable().
  return Expression::variable(std::move(name));
}

// Called with the cursor on the opening parenthesis and the name already consumed. Reads a pattern
// count for size(), an ordinary call, or a window function when OVER follows the closing
// parenthesis.
Expected<Expression, std::string> ExpressionReader::function_call(std::string name) {
  OB_ENTER();
  std::string stored = stored_function_name(name);
  OB_TRY(p_.expect(TokenKind::LParen));
  // size((a)-[:R]->(b)) counts matches of a pattern and becomes a CountSubquery without a
  // condition; size(xs) carries on as an ordinary call. The height is 1 because patterns are not
  // counted in it.
  if (stored == "size" && opens_pattern()) {
    OB_ASSIGN_OR_RETURN(std::vector<Pattern> patterns, parse_subquery_patterns(TokenKind::RParen));
    OB_TRY(p_.expect(TokenKind::RParen));
    depth_ = 1;
    return Expression(expr::CountSubquery{std::move(patterns), std::nullopt});
  }
  bool distinct = false;
  if (at(TokenKind::Distinct)) {
    p_.advance();
    distinct = true;
  }
  std::vector<Expression> args;
  int d = 0;
  if (!at(TokenKind::RParen)) {
    for (;;) {
      OB_ASSIGN_OR_RETURN(Expression a, parse_expression());
      d = std::max(d, depth_);
      args.push_back(std::move(a));
      if (!at(TokenKind::Comma)) break;
      p_.advance();
    }
  }
  OB_TRY(p_.expect(TokenKind::RParen));
  if (!at(TokenKind::Over)) {
    OB_TRY(node_over(d));
    return Expression(expr::FunctionCall{std::move(stored), std::move(args), distinct});
  }
  const std::string lowered = ascii_lower(stored);
  if (lowered != "row_number" && lowered != "rank" && lowered != "dense_rank")
    return fail("OVER clause is only supported for window functions (row_number, rank, dense_rank), not '" +
                stored + "'");
  p_.advance();
  OB_TRY(p_.expect(TokenKind::LParen));
  expr::WindowFunction w{lowered, {}, {}};
  // Starts again from 0, because the children of the window node are its PARTITION BY and ORDER BY
  // expressions.
  d = 0;
  if (at(TokenKind::Partition)) {
    p_.advance();
    OB_TRY(p_.expect(TokenKind::By));
    for (;;) {
      OB_ASSIGN_OR_RETURN(Expression e, parse_expression());
      d = std::max(d, depth_);
      w.partition_by.push_back(std::move(e));
      if (!at(TokenKind::Comma)) break;
      p_.advance();
    }
  }
  // PARTITION BY may be left out but ORDER BY may not, and when both are given they must come in
  // that order.
  if (!at(TokenKind::Order)) return fail("Window function requires ORDER BY in OVER clause");
  p_.advance();
  OB_TRY(p_.expect(TokenKind::By));
  for (;;) {
    OB_ASSIGN_OR_RETURN(OrderItem item, parse_order_item());
    d = std::max(d, depth_);
    w.order_by.push_back(std::move(item));
    if (!at(TokenKind::Comma)) break;
    p_.advance();
  }
  OB_TRY(p_.expect(TokenKind::RParen));
  OB_TRY(node_over(d));
  return Expression(std::move(w));
}

// Reads reduce(acc = init, x IN list | body) from the opening parenthesis on. The list expression
// stops at the single pipe because only the double pipe, a token of its own, is an operator. The
// height is one above the tallest of init, list and body.
Expected<Expression, std::string> ExpressionReader::reduce() {
  OB_ENTER();
  OB_TRY(p_.expect(TokenKind::LParen));
  const Token* acc = p_.peek();
  if (!acc || acc->kind != TokenKind::Identifier)
    return fail("Expected accumulator name after reduce(, got " + optional_debug(acc));
  std::string accumulator = acc->text;
  p_.advance();
  OB_TRY(p_.expect(TokenKind::Equals));
  OB_ASSIGN_OR_RETURN(Expression init, parse_expression());
  int d = depth_;
  OB_TRY(p_.expect(TokenKind::Comma));
  const Token* var = p_.peek();
  if (!var || var->kind != TokenKind::Identifier)
    return fail("Expected iteration variable in reduce(), got " + optional_debug(var));
  std::string variable = var->text;
  p_.advance();
  OB_TRY(p_.expect(TokenKind::In));
  OB_ASSIGN_OR_RETURN(Expression list, parse_expression());
  d = std::max(d, depth_);
  OB_TRY(p_.expect(TokenKind::Pipe));
  OB_ASSIGN_OR_RETURN(Expression body, parse_expression());
  d = std::max(d, depth_);
  OB_TRY(p_.expect(TokenKind::RParen));
  OB_TRY(node_over(d));
  return Expression(expr::Reduce{std::move(accumulator), ExprBox(std::move(init)), std::move(variable),
                                 ExprBox(std::move(list)), ExprBox(std::move(body))});
}

// The caller has consumed the quantifier word and passes its meaning in q. WHERE is required here,
// unlike in a list comprehension, since the node has no form without a filter.
Expected<Expression, std::string> ExpressionReader::list_predicate(ListQuantifier q) {
  OB_ENTER();
  OB_TRY(p_.expect(TokenKind::LParen));
  const Token* var = p_.peek();
  if (!var || var->kind != TokenKind::Identifier)
    return fail("Expected variable name in list predicate, got " + optional_debug(var));
  std::string variable = var->text;
  p_.advance();
  OB_TRY(p_.expect(TokenKind::In));
  OB_ASSIGN_OR_RETURN(Expression list, parse_expression());
  int d = depth_;
  OB_TRY(p_.expect(TokenKind::Where));
  OB_ASSIGN_OR_RETURN(Predicate filter, parse_predicate());
  d = std::max(d, depth_);
  OB_TRY(p_.expect(TokenKind::RParen));
  OB_TRY(node_over(d));
  return Expression(expr::QuantifiedList{q, std::move(variable), ExprBox(std::move(list)), PredBox(std::move(filter))});
}

// primary() has consumed the bracket and checked for a name and IN, so the first token can be used
// without a null check. WHERE and the pipe part are each optional: [x IN xs] leaves both empty.
Expected<Expression, std::string> ExpressionReader::list_comprehension() {
  OB_ENTER();
  std::string variable = p_.peek()->text;
  p_.advance();
  OB_TRY(p_.expect(TokenKind::In));
  OB_ASSIGN_OR_RETURN(Expression list, parse_expression());
  int d = depth_;
  expr::ListComprehension lc{std::move(variable), ExprBox(std::move(list)), std::nullopt, std::nullopt};
  if (at(TokenKind::Where)) {
    p_.advance();
    OB_ASSIGN_OR_RETURN(Predicate filter, parse_predicate());
    d = std::max(d, depth_);
    lc.filter = PredBox(std::move(filter));
  }
  if (at(TokenKind::Pipe)) {
    p_.advance();
    OB_ASSIGN_OR_RETURN(Expression m, parse_expression());
    d = std::max(d, depth_);
    lc.map_expr = ExprBox(std::move(m));
  }
  OB_TRY(p_.expect(TokenKind::RBracket));
  OB_TRY(node_over(d));
  return Expression(std::move(lc));
}

// Reads the braces after a variable, as in n {.name, .*, twice: n.age * 2}. In that example the
// product has height 2 and the projection 3; property names and .* add no height.
Expected<Expression, std::string> ExpressionReader::map_projection(std::string variable) {
  OB_ENTER();
  OB_TRY(p_.expect(TokenKind::LBrace));
  expr::MapProjection mp{std::move(variable), {}};
  int d = 0;
  // Handled ahead of the loop, which expects at least one item.
  if (at(TokenKind::RBrace)) {
    p_.advance();
    depth_ = 1;
    return Expression(std::move(mp));
  }
  for (bool first = true;; first = false) {
    // A comma is needed before each item but the first, and an item must follow it, so a trailing
    // comma is an error.
    if (!first) OB_TRY(p_.expect(TokenKind::Comma));
    const Token* t = p_.peek();
    if (t && t->kind == TokenKind::Dot) {
      p_.advance();
      if (at(TokenKind::Star)) {
        p_.advance();
        mp.items.push_back(MapProjectionItem{MapProjectionItem::AllProperties{}});
      } else if (at(TokenKind::Identifier)) {
        mp.items.push_back(MapProjectionItem{MapProjectionItem::Property{p_.peek()->text}});
        p_.advance();
      } else {
        return fail("Expected property name or '*' after '.' in map projection");
      }
    } else if (t && t->kind == TokenKind::Identifier) {
      std::string key = t->text;
      p_.advance();
      OB_TRY(p_.expect(TokenKind::Colon));
      OB_ASSIGN_OR_RETURN(Expression e, parse_expression());
      d = std::max(d, depth_);
      mp.items.push_back(MapProjectionItem{MapProjectionItem::Alias{std::move(key), std::move(e)}});
    } else {
      return fail("Expected property name or .property in map projection, got " + optional_debug(t));
    }
    if (at(TokenKind::RBrace)) {
      p_.advance();
      break;
    }
  }
  OB_TRY(node_over(d));
  return Expression(std::move(mp));
}

Expected<Expression, std::string> ExpressionReader::count_subquery() {
  OB_ENTER();
  OB_TRY(p_.expect(TokenKind::LBrace));
  OB_ASSIGN_OR_RETURN(std::vector<Pattern> patterns, parse_subquery_patterns(TokenKind::RBrace));
  expr::CountSubquery cs{std::move(patterns), std::nullopt};
  // Patterns add nothing to the height, so without a WHERE the node has height 1; a condition of
  // height 2 makes it 3.
  int d = 0;
  if (at(TokenKind::Where)) {
    p_.advance();
    OB_ASSIGN_OR_RETURN(Predicate w, parse_predicate());
    d = depth_;
    cs.where_clause = PredBox(std::move(w));
  }
  OB_TRY(p_.expect(TokenKind::RBrace));
  OB_TRY(node_over(d));
  return Expression(std::move(cs));
}

Expected<Expression, std::string> ExpressionReader::case_expression() {
  OB_ENTER();
  expr::Case c;
  int d = 0;
  // Anything other than WHEN right after CASE is the operand. Its presence makes this a simple
  // CASE, and its absence a searched one.
  if (!at(TokenKind::When)) {
    OB_ASSIGN_OR_RETURN(Expression operand, parse_expression());
    d = depth_;
    c.operand = ExprBox(std::move(operand));
  }
  if (!at(TokenKind::When)) return fail("CASE expression requires at least one WHEN clause");
  while (at(TokenKind::When)) {
    p_.advance();
    CaseCondition cond;
    // Decided by the operand, not per arm, so the arms of one CASE all hold values or all hold
    // predicates. In CASE x WHEN 1 the 1 is a value to compare; in CASE WHEN x = 1 the condition
    // is a Comparison.
    if (c.operand) {
      OB_ASSIGN_OR_RETURN(Expression e, parse_expression());
      cond.v = ExprBox(std::move(e));
    } else {
      OB_ASSIGN_OR_RETURN(Predicate pr, parse_predicate());
      cond.v = PredBox(std::move(pr));
    }
    d = std::max(d, depth_);
    OB_TRY(p_.expect(TokenKind::Then));
    OB_ASSIGN_OR_RETURN(Expression result, parse_expression());
    d = std::max(d, depth_);
    c.when_clauses.push_back(WhenClause{std::move(cond), std::move(result)});
  }
  // Without ELSE the field stays empty, which keeps it distinct from an ELSE that was written out,
  // such as ELSE null.
  if (at(TokenKind::Else)) {
    p_.advance();
    OB_ASSIGN_OR_RETURN(Expression e, parse_expression());
    d = std::max(d, depth_);
    c.else_expr = ExprBox(std::move(e));
  }
  OB_TRY(p_.expect(TokenKind::End));
  OB_TRY(node_over(d));
  return Expression(std::move(c));
}

// Ascending unless DESC is written. nulls stays empty when the query says nothing, so later code
// can tell that from an explicit choice. depth_ is left at the height of the expression, which
// function_call() uses for its ORDER BY list.
Expected<OrderItem, std::string> ExpressionReader::parse_order_item() {
  OB_ASSIGN_OR_RETURN(Expression e, parse_expression());
  OrderItem item{std::move(e), true, std::nullopt};
  if (at(TokenKind::Asc)) {
    p_.advance();
  } else if (at(TokenKind::Desc)) {
    p_.advance();
    item.ascending = false;
  }
  if (at(TokenKind::Nulls)) {
    p_.advance();
    const Token* t = p_.peek();
    // FIRST and LAST are ordinary identifiers compared without regard to case, so they stay usable
    // as names elsewhere.
    if (t && t->kind == TokenKind::Identifier && iequals(t->text, "first")) item.nulls = NullsOrder::First;
    else if (t && t->kind == TokenKind::Identifier && iequals(t->text, "last")) item.nulls = NullsOrder::Last;
    else return fail("Expected FIRST or LAST after NULLS in ORDER BY, found " + optional_debug(t));
    p_.advance();
  }
  return item;
}

// ---- predicates --------------------------------------------------------------

Expected<Predicate, std::string> ExpressionReader::parse_predicate() { return pred_or(); }

// The three two-operand levels of conditions, OR over XOR over AND.
template <class Node>
static auto join_predicates() {
  // The operator token is ignored because each of these levels joins on a single kind, already
  // fixed by the Node type.
  return [](TokenKind, Predicate l, Predicate r) -> Predicate {
    return Node{PredBox(std::move(l)), PredBox(std::move(r))};
  };
}

// The loosest level: a OR b AND c becomes a OR (b AND c). Its guard also covers pred_xor() and
// pred_and(), which are entered through it.
Expected<Predicate, std::string> ExpressionReader::pred_or() {
  OB_ENTER();
  return fold_left<Predicate>([&] { return pred_xor(); }, [&] { return at(TokenKind::Or); },
                              join_predicates<pred::Or>());
}

Expected<Predicate, std::string> ExpressionReader::pred_xor() {
  return fold_left<Predicate>([&] { return pred_and(); }, [&] { return at(TokenKind::Xor); },
                              join_predicates<pred::Xor>());
}

Expected<Predicate, std::string> ExpressionReader::pred_and() {
  return fold_left<Predicate>([&] { return pred_not(); }, [&] { return at(TokenKind::And); },
                              join_predicates<pred::And>());
}

Expected<Predicate, std::string> ExpressionReader::pred_not() {
  OB_ENTER();
  if (at(TokenKind::Not)) {
    p_.advance();
    // Calls itself and not parse_predicate(), so NOT binds tighter than AND: NOT a AND b is (NOT
    // a) AND b. NOT NOT a nests two nodes, each counted by the guard.
    OB_ASSIGN_OR_RETURN(Predicate inner, pred_not());
    OB_TRY(node_over(depth_));
    return Predicate(pred::Not{PredBox(std::move(inner))});
  }
  return pred_atom();
}

// wrap is put in front of the pattern parser's message when given; with null the message goes out
// as it is.
Expected<Pattern, std::string> ExpressionReader::pattern_from_text(const std::string& text, const char* wrap) {
  auto parsed = parse_pattern(text);
  if (!parsed) return fail(wrap ? std::string(wrap) + parsed.error() : parsed.error());
  return std::move(*parsed);
}

// Reads what may follow a value in a condition: IN, a text test or a comparison. d must be the
// height of left. An empty result means none followed, and then left has not been moved from,
// which pred_from_expression() relies on when it goes on to use it.
Expected<std::optional<Predicate>, std::string> ExpressionReader::parse_condition_tail(Expression& left,
                                                                                      int d) {
  const Token* t = p_.peek();
  if (t && t->kind == TokenKind::In) {
    p_.advance();
    if (at(TokenKind::LBracket)) {
      OB_ASSIGN_OR_RETURN(std::vector<Expression> list, parse_expression_list());
      // parse_expression_list() leaves the height of the tallest item without a node for the list,
      // so x IN [1, 2] has height max(1, 1) + 1 = 2.
      OB_TRY(node_over(std::max(d, depth_)));
      return std::optional<Predicate>(pred::In{ExprBox(std::move(left)), std::move(list)});
    }
    OB_ASSIGN_OR_RETURN(Expression list, parse_expression());
    OB_TRY(node_over(std::max(d, depth_)));
    return std::optional<Predicate>(pred::InExpression{ExprBox(std::move(left)), ExprBox(std::move(list))});
  }
  if (t && (t->kind == TokenKind::StartsWith || t->kind == TokenKind::EndsWith || t->kind == TokenKind::Contains)) {
    const TokenKind kind = t->kind;
    p_.advance();
    // The tokens for STARTS and ENDS cover just the first word, so WITH has to follow them;
    // CONTAINS stands alone.
    if (kind != TokenKind::Contains) OB_TRY(p_.expect(TokenKind::With));
    OB_ASSIGN_OR_RETURN(Expression pattern, parse_expression());
    OB_TRY(node_over(std::max(d, depth_)));
    ExprBox l(std::move(left)), r(std::move(pattern));
    if (kind == TokenKind::StartsWith) return std::optional<Predicate>(pred::StartsWith{std::move(l), std::move(r)});
    if (kind == TokenKind::EndsWith) return std::optional<Predicate>(pred::EndsWith{std::move(l), std::move(r)});
    return std::optional<Predicate>(pred::Contains{std::move(l), std::move(r)});
  }
  std::optional<ComparisonOp> op;
  if (t) {
    switch (t->kind) {
      case TokenKind::Equals: op = ComparisonOp::Equals; break;
      case TokenKind::NotEquals: op = ComparisonOp::NotEquals; break;
      case TokenKind::LessThan: op = ComparisonOp::LessThan; break;
      case TokenKind::LessThanEquals: op = ComparisonOp::LessThanEq; break;
      case TokenKind::GreaterThan: op = ComparisonOp::GreaterThan; break;
      case TokenKind::GreaterThanEquals: op = ComparisonOp::GreaterThanEq; break;
      case TokenKind::RegexMatch: op = ComparisonOp::RegexMatch; break;
      default: break;
    }
  }
  if (op) {
    p_.advance();
    // The right side is an expression and takes no comparison operator, so one comparison is read
    // per condition; in a < b < c the second operator is left in the stream.
    OB_ASSIGN_OR_RETURN(Expression right, parse_expression());
    OB_TRY(node_over(std::max(d, depth_)));
    return std::optional<Predicate>(pred::Comparison{ExprBox(std::move(left)), *op, ExprBox(std::move(right))});
  }
  depth_ = d;
  return std::optional<Predicate>();
}

// Reads one condition without NOT, AND, XOR or OR around it: an EXISTS form, a bare pattern, a
// parenthesised group, or a test that starts with a value.
Expected<Predicate, std::string> ExpressionReader::pred_atom() {
  OB_ENTER();
  if (at(TokenKind::Exists)) {
    p_.advance();
    if (at(TokenKind::LBrace)) {
      p_.advance();
      OB_ASSIGN_OR_RETURN(std::vector<Pattern> patterns, parse_subquery_patterns(TokenKind::RBrace));
      pred::Exists ex{std::move(patterns), std::nullopt};
      int d = 0;
      if (at(TokenKind::Where)) {
        p_.advance();
        OB_ASSIGN_OR_RETURN(Predicate w, parse_predicate());
        d = depth_;
        ex.where_clause = PredBox(std::move(w));
      }
      OB_TRY(p_.expect(TokenKind::RBrace));
      OB_TRY(node_over(d));
      return Predicate(std::move(ex));
    }
    // The doubled parenthesis marks the pattern form. The outer one is consumed first, so that
    // collect_pattern_text() sees its partner as unmatched and stops there, ready for the expect
    // below.
    if (at(TokenKind::LParen) && at(TokenKind::LParen, 1)) {
      p_.advance();
      OB_ASSIGN_OR_RETURN(std::string text, collect_pattern_text());
      OB_ASSIGN_OR_RETURN(Pattern pat, pattern_from_text(text, nullptr));
      OB_TRY(p_.expect(TokenKind::RParen));
      depth_ = 1;
      return Predicate(pred::Exists{{std::move(pat)}, std::nullopt});
    }
    // Comes before the general parenthesis error so that exists(n.prop) gets the message naming
    // its replacement.
    if (at(TokenKind::LParen) && at(TokenKind::Identifier, 1) && at(TokenKind::Dot, 2) &&
        at(TokenKind::Identifier, 3))
      return fail(
          "exists(n.prop) is the older legacy syntax for property-existence. Use `WHERE n.prop IS NOT NULL` "
          "instead. (For pattern-existence, EXISTS takes a pattern: `EXISTS { (n)-[:REL]->() }` or "
          "`EXISTS((n)-[:REL]->())`.)");
    if (at(TokenKind::LParen))
      return fail(
          "EXISTS(...) requires a pattern in parentheses, e.g. EXISTS((n)-[:REL]->()). For property-existence "
          "checks, use `WHERE n.prop IS NOT NULL` (the older-style `exists(n.prop)` is not supported).");
    return fail("Expected '{' or '(' after EXISTS");
  }
  if (at(TokenKind::LParen)) {
    // A pattern standing as a condition means that it exists, so it becomes the same node as
    // EXISTS((a)-[:R]->(b)). A group that opens with a label test looks alike at first and is
    // excluded here.
    if (opens_pattern() && !opens_label_condition()) {
      OB_ASSIGN_OR_RETURN(std::string text, collect_pattern_text());
      OB_ASSIGN_OR_RETURN(Pattern pat, pattern_from_text(text, nullptr));
      depth_ = 1;
      return Predicate(pred::Exists{{std::move(pat)}, std::nullopt});
    }
    // "(a.x + 1) % 2 = 0": parentheses followed by an operator group an
    // operand of a longer expression, so the whole condition is read as one
    // expression; otherwise they group a condition. The token past the
    // closing parenthesis decides before anything is read, so no part of
    // the text is ever read twice (a second reading of every nested group
    // would double the work at each level).
    if (continues_operand(token_after_group())) return pred_from_expression();
    // A grouping pair of parentheses adds no node; the inner predicate and its height are returned
    // as they are.
    p_.advance();
    OB_ASSIGN_OR_RETURN(Predicate inner, parse_predicate());
    OB_TRY(p_.expect(TokenKind::RParen));
    return inner;
  }
  return pred_from_expression();
}

// At an LParen: the token after its matching RParen, or nullptr when the
// group is not closed or nothing follows it. One scan to the matching
// parenthesis records the groups nested in it as well, so the nested
// conditions asked next are answered from the table: every token is scanned
// once per query, however deep the groups.
const Token* ExpressionReader::token_after_group() {
  const std::vector<Token>& tokens = p_.tokens();
  const size_t at = p_.position();
  // One slot per token, indexed by position. The table is filled once and reused, so it is valid
  // only while the token list stays the same.
  if (group_close_.empty()) group_close_.assign(tokens.size(), kGroupUnscanned);
  if (group_close_[at] == kGroupUnscanned) {
    std::vector<size_t> open;
    for (size_t i = at; i < tokens.size(); ++i) {
      if (tokens[i].kind == TokenKind::LParen) {
        open.push_back(i);
      } else if (tokens[i].kind == TokenKind::RParen) {
        // The stack cannot be empty here: the scan starts on an opening parenthesis and stops as
        // soon as the stack empties. That is why the method must be called at an LParen. In ((a)
        // OR b) = c the inner group at 1 closes at 3 and the outer at 6, and the answer is the
        // token at 7.
        group_close_[open.back()] = static_cast<uint32_t>(i);
        open.pop_back();
        if (open.empty()) break;
      }
    }
    // Groups still open at the end of the tokens are marked, so a later question about one of them
    // does not scan again.
    for (size_t i : open) group_close_[i] = kGroupUnclosed;
  }
  const uint32_t close = group_close_[at];
  return close != kGroupUnclosed && close + 1 < tokens.size() ? &tokens[close + 1] : nullptr;
}

// Whether a token after a parenthesised condition carries on an expression
// around it (an operator, a property or index access, a comparison).
bool ExpressionReader::continues_operand(const Token* t) {
  // Null means the group ends the query or is not closed, and it is then read as a condition. In
  // (a.x + 1) % 2 = 0 the percent sign gives true; in (a = 1) AND b the AND gives false.
  if (!t) return false;
  switch (t->kind) {
    case TokenKind::Plus: case TokenKind::Dash: case TokenKind::Star: case TokenKind::Slash:
    case TokenKind::Percent: case TokenKind::Dot: case TokenKind::LBracket:
    case TokenKind::Equals: case TokenKind::NotEquals: case TokenKind::LessThan:
    case TokenKind::LessThanEquals: case TokenKind::GreaterThan: case TokenKind::GreaterThanEquals:
    case TokenKind::RegexMatch: case TokenKind::In: case TokenKind::StartsWith: case TokenKind::EndsWith:
    case TokenKind::Contains: case TokenKind::Is:
      return true;
    default:
      return false;
  }
}

// Reads a value and then decides what makes it a condition: labels after a variable, an IS NULL
// test already read by additive(), an operator with a right side, or nothing at all.
Expected<Predicate, std::string> ExpressionReader::pred_from_expression() {
  OB_ASSIGN_OR_RETURN(Expression left, parse_expression());
  int d = depth_;
  // n:A:B becomes an And of two label checks. The first check has height 1 and each further label
  // adds an And above it, so two labels give 2 and three give 3.
  if (left.tag() == ExprTag::Variable && at(TokenKind::Colon)) {
    const std::string variable = left.as<expr::Variable>()->name;
    std::optional<Predicate> result;
    d = 0;
    while (at(TokenKind::Colon)) {
      p_.advance();
      const Token* label = p_.peek();
      if (!label || label->kind != TokenKind::Identifier)
        return fail("Expected label name after ':', got " + optional_debug(label));
      Predicate check = pred::LabelCheck{variable, label->text};
      p_.advance();
      if (!result) {
        result = std::move(check);
        d = 1;
      } else {
        OB_TRY(node_over(d));
        d = depth_;
        result = Predicate(pred::And{PredBox(std::move(*result)), PredBox(std::move(check))});
      }
    }
    depth_ = d;
    return std::move(*result);
  }
  // Swaps the expression node for the predicate of the same meaning by moving its operand across.
  // One node replaces another, so the height stays d.
  if (auto* n = left.as<expr::IsNull>()) {
    depth_ = d;
    return Predicate(pred::IsNull{std::move(n->operand)});
  }
  if (auto* n = left.as<expr::IsNotNull>()) {
    depth_ = d;
    return Predicate(pred::IsNotNull{std::move(n->operand)});
  }
  OB_ASSIGN_OR_RETURN(std::optional<Predicate> cond, parse_condition_tail(left, d));
  if (cond) return std::move(*cond);
  // A bare value is true unless it is false.
  OB_TRY(node_over(d));
  // A bare n.active is written as n.active <> false, which puts one node above the value; the
  // height was checked for that just before.
  return Predicate(pred::Comparison{ExprBox(std::move(left)), ComparisonOp::NotEquals,
                                    ExprBox(Expression::literal(Value::boolean(false)))});
}

// Reads a bracketed list and returns the items without a node around them. depth_ is therefore the
// height of the tallest item, 0 for an empty list, and the caller has to add its own node with
// node_over().
Expected<std::vector<Expression>, std::string> ExpressionReader::parse_expression_list() {
  OB_TRY(p_.expect(TokenKind::LBracket));
  std::vector<Expression> items;
  int d = 0;
  if (!at(TokenKind::RBracket)) {
    for (;;) {
      OB_ASSIGN_OR_RETURN(Expression e, parse_expression());
      d = std::max(d, depth_);
      items.push_back(std::move(e));
      if (!at(TokenKind::Comma)) break;
      p_.advance();
    }
  }
  OB_TRY(p_.expect(TokenKind::RBracket));
  depth_ = d;
  return items;
}

// ---- patterns inside clauses -------------------------------------------------

Expected<std::string, std::string> ExpressionReader::collect_pattern_text() {
  std::string text;
  // Open parentheses and brackets. Clause keywords, commas and the rest end the text only when
  // both are 0, so a comma between the properties of a node stays part of the pattern.
  int parens = 0, brackets = 0;
  while (const Token* t = p_.peek()) {
    if (parens == 0 && brackets == 0) {
      switch (t->kind) {
        case TokenKind::Match: case TokenKind::Where: case TokenKind::Return: case TokenKind::With:
        case TokenKind::Limit: case TokenKind::Skip: case TokenKind::Unwind: case TokenKind::Union:
        case TokenKind::Intersect: case TokenKind::Except: case TokenKind::Create: case TokenKind::Set:
        case TokenKind::Delete: case TokenKind::Detach: case TokenKind::Merge: case TokenKind::Remove:
        case TokenKind::On: case TokenKind::Call: case TokenKind::Yield: case TokenKind::Having:
        // A comma starts the next pattern. A closing parenthesis with none open belongs to
        // whatever surrounds the pattern, such as EXISTS( or a grouped condition. The stopping
        // token is left for the caller.
        case TokenKind::Comma: case TokenKind::And: case TokenKind::Or: case TokenKind::RParen:
        case TokenKind::Semicolon:  // statements may separate clauses with ';'
          return text;
        case TokenKind::Optional:
          // OPTIONAL ends the pattern only as part of OPTIONAL MATCH, and ORDER only as part of
          // ORDER BY.
          if (at(TokenKind::Match, 1)) return text;
          break;
        case TokenKind::Order:
          if (at(TokenKind::By, 1)) return text;
          break;
        default: break;
      }
    } else if (parens == 0 && t->kind == TokenKind::RParen) {
      // A closing parenthesis inside an open bracket with no parenthesis to match it: the text
      // ends here with the bracket unclosed.
      return text;
    }
    OB_ASSIGN_OR_RETURN(std::string piece, pattern_token_text(*t));
    if (t->kind == TokenKind::LParen) ++parens;
    else if (t->kind == TokenKind::RParen) --parens;
    else if (t->kind == TokenKind::LBracket) ++brackets;
    else if (t->kind == TokenKind::RBracket) --brackets;
    text += piece;
    p_.advance();
  }
  return text;
}

Expected<std::vector<Pattern>, std::string> ExpressionReader::parse_pattern_list() {
  std::vector<Pattern> out;
  for (;;) {
    OB_ASSIGN_OR_RETURN(std::string text, collect_pattern_text());
    // Nothing was collected before a stopping token or the end of the query, which also covers a
    // comma with no pattern after it.
    if (text.empty()) return fail("Expected a pattern in MATCH clause");
    OB_ASSIGN_OR_RETURN(Pattern p, pattern_from_text(text, "Pattern parse error: "));
    out.push_back(std::move(p));
    if (!at(TokenKind::Comma)) break;
    p_.advance();
  }
  return out;
}

// Reads the patterns of a subquery up to end or WHERE and leaves that token for the caller. With
// end as RParen, in size((a)-[:R]->(b)), the count is back at 0 after (b), so the next closing
// parenthesis is taken as the end.
Expected<std::vector<Pattern>, std::string> ExpressionReader::parse_subquery_patterns(TokenKind end) {
  std::vector<Pattern> out;
  for (;;) {
    // MATCH is optional before a pattern and can also separate two of them, so MATCH (a) MATCH (b)
    // gives the same list as (a), (b).
    if (at(TokenKind::Match)) p_.advance();
    std::string text;
    int parens = 0, brackets = 0;
    while (const Token* t = p_.peek()) {
      if (parens == 0 && brackets == 0 &&
          (t->kind == end || t->kind == TokenKind::Comma || t->kind == TokenKind::Where ||
           t->kind == TokenKind::Match))
        break;
      // pattern_token_text() could write both of these back, so they have to be refused here
      // before it is called.
      if (t->kind == TokenKind::Parameter || t->kind == TokenKind::Pipe)
        return fail("Unexpected token in EXISTS pattern: " + t->debug());
      auto piece = pattern_token_text(*t);
      if (!piece) return fail("Unexpected token in EXISTS pattern: " + t->debug());
      if (t->kind == TokenKind::LParen) ++parens;
      else if (t->kind == TokenKind::RParen) --parens;
      else if (t->kind == TokenKind::LBracket) ++brackets;
      else if (t->kind == TokenKind::RBracket) --brackets;
      // Pieces are joined with spaces, unlike in collect_pattern_text(): (a:P) is handed on as ( a
      // : P ).
      if (!text.empty()) text += ' ';
      text += *piece;
      p_.advance();
    }
    if (text.empty()) {
      // No text is an error only for the first pattern. After at least one, as with a comma right
      // before the end, the patterns read so far are returned.
      if (out.empty()) return fail("Expected a pattern inside EXISTS { }");
      return out;
    }
    OB_ASSIGN_OR_RETURN(Pattern p, pattern_from_text(text, "Pattern parse error in EXISTS: "));
    out.push_back(std::move(p));
    if (at(TokenKind::Comma)) {
      p_.advance();
      continue;
    }
    // The MATCH is not consumed here; the top of the loop does that.
    if (at(TokenKind::Match)) continue;
    return out;
  }
}

}  // namespace ombrix::cypher
