// The Cypher-like text of an expression: the column name of an unaliased
// item and the key under which aggregate results are bound and found again.
//
// Two expressions that compute different things must not share a key, so
// the text keeps what the value depends on: parentheses wherever the
// grammar's precedence needs them, text literals in quotes, CASE arms,
// conditions, comprehension filters, quantifier conditions, reduce's start
// value and step, and subquery patterns. Equal trees give equal text.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "graph/core/value_operations.h"
#include "graph/languages/cypher/executor/helpers.h"

namespace ombrix::cypher {

namespace {

// Binding strength of an expression's text, weakest first. An operand whose
// own strength is below what its position needs is written in parentheses.
enum Prec : int {
  // The values are compared as plain ints, and render_binary asks for prec + 1, so they must stay
  // consecutive. The right side of a * needs 3 + 1 = kUnary, which lets a * -b stand bare but puts
  // a * (b * c) in parentheses.
  kPredicate = 0,  // a condition used as a value
  kIsNull = 1,     // x IS NULL, x IS NOT NULL
  kAdditive = 2,   // + - ||
  kMultiplicative = 3,
  kUnary = 4,      // -x, and negative number literals
  kPostfix = 5,    // x[i], x[a..b]
  kAtom = 6,
};

// Condition strengths, weakest first.
enum PredPrec : int { kOr = 0, kXor = 1, kAnd = 2, kNot = 3, kPredAtom = 4 };

// The two trees nest in each other (a CASE holds conditions, a condition holds values), so both
// entry points are declared ahead. `need` is the lowest strength that may stand bare at the
// position being written.
void render(std::string& out, const Expression& e, int need);
void render_pred(std::string& out, const Predicate& p, int need);

// Quotes and backslashes are escaped so the end of the literal stays unambiguous: it's becomes
// 'it\'s'. Unescaped, the single text a', 'b inside a list would read the same as the two texts a
// and b.
void render_text_literal(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
}

// Lists and maps are walked here, so a text nested at any depth still gets its quotes: the list of
// 1 and the text 1 gives [1, '1']. Map entries follow the map's own iteration order.
void render_value(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::String: render_text_literal(out, v.as_string()); return;
    case ValueTag::List: {
      out += '[';
      const ValueList& items = v.as_list();
      for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        render_value(out, items[i]);
      }
      out += ']';
      return;
    }
    case ValueTag::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        out += k;
        out += ": ";
        render_value(out, item);
      }
      out += '}';
      return;
    }
    default: append_value_string(out, v); return;
  }
}

// signbit is used because -0.0 < 0 is false, yet -0.0 has to count as negative here. A NaN is
// excluded whatever its sign bit says.
bool is_negative_number(const Value& v) {
  if (v.is(ValueTag::Int64)) return v.as_int64() < 0;
  if (v.is(ValueTag::Float64)) return std::signbit(v.as_float64()) && !std::isnan(v.as_float64());
  return false;
}

// Strength of the outermost operator of `e`; the operands are judged separately when they are
// rendered in turn.
int precedence(const Expression& e) {
  switch (e.tag()) {
    case ExprTag::PredicateExpr: return kPredicate;
    case ExprTag::IsNull:
    case ExprTag::IsNotNull: return kIsNull;
    case ExprTag::Add:
    case ExprTag::Subtract:
    case ExprTag::Concat: return kAdditive;
    case ExprTag::Multiply:
    case ExprTag::Divide:
    case ExprTag::Modulo: return kMultiplicative;
    case ExprTag::Negate: return kUnary;
    // A negative literal ranks with negation, since its minus sign binds no tighter than a written
    // one. Negating the literal -5 compares kUnary (4) with the needed kAtom (6) and gives -(-5),
    // not --5.
    case ExprTag::Literal: return is_negative_number(e.as<expr::Literal>()->value) ? kUnary : kAtom;
    case ExprTag::IndexAccess:
    case ExprTag::ListSlice: return kPostfix;
    // What is left is a name, a property access or a form closed by its own brackets or keywords,
    // such as a call or CASE ... END, so it can stand bare in an operand position.
    default: return kAtom;
  }
}

int precedence(const Predicate& p) {
  switch (p.tag()) {
    case PredTag::Or: return kOr;
    case PredTag::Xor: return kXor;
    case PredTag::And: return kAnd;
    case PredTag::Not: return kNot;
    // Comparisons and the other single tests bind tighter than NOT, so NOT a = b needs no
    // parentheses, while a negated AND (2 against kNot, 3) becomes NOT (a AND b).
    default: return kPredAtom;
  }
}

void render_list(std::string& out, const std::vector<Expression>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    // The comma and the enclosing brackets delimit each item, so the weakest need applies and no
    // item is wrapped.
    render(out, items[i], kPredicate);
  }
}

// Left-associative binary operators: the right operand needs one step more.
void render_binary(std::string& out, const ExprBox& l, std::string_view op, const ExprBox& r, int prec) {
  // At equal strength the left operand stays bare: (a - b) - c compares 2 with 2 and gives a - b -
  // c.
  render(out, *l, prec);
  out += op;
  // For a - (b - c) the right operand has strength 2 but needs 3, so its parentheses stay. Without
  // the + 1 it would share the text, and so the key, of (a - b) - c.
  render(out, *r, prec + 1);
}

// Each kind leaves its own mark, so that different constraints under one property name do not
// render alike: 30 for equality, > 30 for a bound, $x for a parameter. A variable stays bare where
// a constant text is quoted, which separates {name: bob} from {name: 'bob'}.
void render_matcher(std::string& out, const PropertyMatcher& m) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PropertyMatcher::Equals>) {
          render_value(out, x.value);
        } else if constexpr (std::is_same_v<T, PropertyMatcher::EqualsParam>) {
          out += '$';
          out += x.name;
        } else if constexpr (std::is_same_v<T, PropertyMatcher::EqualsVar>) {
          out += x.name;
        } else if constexpr (std::is_same_v<T, PropertyMatcher::EqualsNodeProp>) {
          out += x.var;
          out += '.';
          out += x.prop;
        } else if constexpr (std::is_same_v<T, PropertyMatcher::In>) {
          out += "IN ";
          // Wrapping the candidates in a list value reuses its brackets and separators, giving IN
          // [1, 2]. They keep their stored order.
          render_value(out, Value::list(x.values));
        } else if constexpr (std::is_same_v<T, PropertyMatcher::GreaterThan>) {
          out += "> ";
          render_value(out, x.value);
        } else if constexpr (std::is_same_v<T, PropertyMatcher::GreaterOrEqual>) {
          out += ">= ";
          render_value(out, x.value);
        } else if constexpr (std::is_same_v<T, PropertyMatcher::LessThan>) {
          out += "< ";
          render_value(out, x.value);
        } else if constexpr (std::is_same_v<T, PropertyMatcher::LessOrEqual>) {
          out += "<= ";
          render_value(out, x.value);
        } else if constexpr (std::is_same_v<T, PropertyMatcher::Range>) {
          // The bracket shapes carry the inclusiveness of each end: from 1 inclusive to 5
          // exclusive is [1..5).
          out += x.lower_inclusive ? '[' : '(';
          render_value(out, x.lower);
          out += "..";
          render_value(out, x.upper);
          out += x.upper_inclusive ? ']' : ')';
        } else {
          // There is no type assertion on this last branch; an added matcher kind lands here and
          // fails to compile unless it has a suitable `prefix`.
          out += "STARTS WITH ";
          render_text_literal(out, x.prefix);
        }
      },
      m.kind);
}

// Property blocks are hash maps: keys in sorted order so equal blocks
// render alike.
void render_properties(std::string& out, const std::optional<PropertyMatchers>& props) {
  // An absent block writes nothing, whereas a present but empty one writes " {}", so the two stay
  // distinguishable.
  if (!props) return;
  std::vector<const std::pair<const std::string, PropertyMatcher>*> entries;
  // Pointers to the entries avoid copying the matchers. They stay valid because the map is not
  // modified while they are in use.
  entries.reserve(props->size());
  for (const auto& entry : *props) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += " {";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    out += entries[i]->first;
    out += ": ";
    render_matcher(out, entries[i]->second);
  }
  out += '}';
}

// Elements are written in sequence with no separator, because the arrows of an edge already join
// its neighbours: (a:T)-[r:R]->(b).
void render_pattern(std::string& out, const Pattern& p) {
  for (const PatternElement& el : p.elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      out += '(';
      if (n->variable) out += *n->variable;
      if (n->node_type) {
        out += ':';
        out += *n->node_type;
      }
      render_properties(out, n->properties);
      out += ')';
      continue;
    }
    const auto& edge = std::get<EdgePattern>(el);
    // The head is drawn on one side at most: <-[ ]- for incoming, -[ ]-> for outgoing, and -[ ]-
    // for the remaining direction. The closing part below tests the direction again and must agree
    // with this one.
    out += edge.direction == PatternDirection::Incoming ? "<-[" : "-[";
    if (edge.variable) out += *edge.variable;
    // The list of types wins over the single type when both are set. The first name follows a
    // colon and later ones a bar, as in :A|B; a list that is present but empty writes no type at
    // all.
    if (edge.connection_types) {
      for (size_t i = 0; i < edge.connection_types->size(); ++i) {
        out += i ? '|' : ':';
        out += (*edge.connection_types)[i];
      }
    } else if (edge.connection_type) {
      out += ':';
      out += *edge.connection_type;
    }
    // Both bounds are written even when they are equal, so two fixed hops render as *2..2.
    if (edge.var_length) {
      out += '*';
      out += std::to_string(edge.var_length->first);
      out += "..";
      out += std::to_string(edge.var_length->second);
    }
    render_properties(out, edge.properties);
    out += edge.direction == PatternDirection::Outgoing ? "]->" : "]-";
  }
}

// Shared by COUNT and EXISTS; the keyword is what keeps the two apart when patterns and condition
// are the same.
void render_subquery(std::string& out, std::string_view keyword, const std::vector<Pattern>& patterns,
                     const OptPred& where) {
  out += keyword;
  out += " { ";
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i) out += ", ";
    render_pattern(out, patterns[i]);
  }
  if (where) {
    out += " WHERE ";
    // The condition is the last thing before the closing brace, so even a top-level OR needs no
    // parentheses.
    render_pred(out, **where, kOr);
  }
  out += " }";
}

const char* quantifier_text(ListQuantifier q) {
  switch (q) {
    case ListQuantifier::Any: return "any";
    case ListQuantifier::All: return "all";
    case ListQuantifier::None: return "none";
    case ListQuantifier::Single: return "single";
  }
  // Reached just for a value outside the enumerators, so that the function returns on every path.
  return "any";
}

// The text includes the spaces on both sides; callers must add none.
const char* comparison_text(ComparisonOp op) {
  switch (op) {
    case ComparisonOp::Equals: return " = ";
    case ComparisonOp::NotEquals: return " <> ";
    case ComparisonOp::LessThan: return " < ";
    case ComparisonOp::LessThanEq: return " <= ";
    case ComparisonOp::GreaterThan: return " > ";
    case ComparisonOp::GreaterThanEq: return " >= ";
    case ComparisonOp::RegexMatch: return " =~ ";
  }
  return " ? ";
}

// A bare value in a WHEN condition (`WHEN x`, `WHEN x AND y`) stands for
// `x <> false`, which the parser spells out; while a condition renders, that
// comparison is written back as the bare value, so that the column of the
// CASE is named after what was written. Only conditions: elsewhere the
// comparison is one the query wrote.
thread_local int g_in_when_condition = 0;

// Recognises the expanded x <> false while a WHEN condition is being rendered. The left side is
// not examined, and a comparison with true, or with = instead of <>, is still spelled out.
bool is_bare_truth_test(const pred::Comparison& c) {
  if (g_in_when_condition == 0 || c.op != ComparisonOp::NotEquals) return false;
  const auto* lit = c.right->as<expr::Literal>();
  return lit && lit->value.is(ValueTag::Boolean) && !lit->value.as_boolean();
}

// Every part sits between keywords, so operand, results and ELSE are rendered with the weakest
// need and get no parentheses of their own.
void render_case(std::string& out, const expr::Case& c) {
  out += "CASE";
  if (c.operand) {
    out += ' ';
    render(out, **c.operand, kPredicate);
  }
  for (const WhenClause& w : c.when_clauses) {
    out += " WHEN ";
    if (const auto* p = std::get_if<PredBox>(&w.condition.v)) {
      // A depth rather than a flag: when a CASE nested in this condition finishes its own WHEN,
      // the count falls back to 1, not 0, and the rest of the outer condition keeps the short
      // form. Each increment needs its matching decrement.
      ++g_in_when_condition;
      render_pred(out, **p, kOr);
      --g_in_when_condition;
    } else {
      // A WHEN that holds a value instead of a condition does not raise the depth, so a comparison
      // inside it is shortened just when an enclosing condition already asks for that.
      render(out, *std::get<ExprBox>(w.condition.v), kPredicate);
    }
    out += " THEN ";
    // The depth has been lowered again by now, so in an outermost CASE a result such as x <> false
    // keeps its full text.
    render(out, w.result, kPredicate);
  }
  if (c.else_expr) {
    out += " ELSE ";
    render(out, **c.else_expr, kPredicate);
  }
  out += " END";
}

// Partition and ordering both decide the value a row gets, so both belong in the key. An empty
// OVER () is written when neither is given.
void render_window(std::string& out, const expr::WindowFunction& w) {
  out += w.name;
  out += "() OVER (";
  if (!w.partition_by.empty()) {
    out += "PARTITION BY ";
    render_list(out, w.partition_by);
  }
  if (!w.order_by.empty()) {
    // The space separates the two clauses, so it is written just when a partition came first.
    if (!w.partition_by.empty()) out += ' ';
    out += "ORDER BY ";
    for (size_t i = 0; i < w.order_by.size(); ++i) {
      if (i) out += ", ";
      const OrderItem& item = w.order_by[i];
      render(out, item.expression, kPredicate);
      // Ascending is left implicit, so a written ASC and no direction at all give the same text.
      if (!item.ascending) out += " DESC";
      // Only a written NULLS choice is shown: it changes the ranking.
      if (item.nulls) out += *item.nulls == NullsOrder::First ? " NULLS FIRST" : " NULLS LAST";
    }
  }
  out += ')';
}

// Writes the expression without parentheses around the whole; that decision belongs to render,
// which operands must go through. Calling this directly for an operand would lose the parentheses
// it may need.
void render_node(std::string& out, const Expression& e) {
  using namespace expr;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PropertyAccess>) {
          out += x.variable;
          out += '.';
          out += x.property;
        } else if constexpr (std::is_same_v<T, Variable>) {
          out += x.name;
        } else if constexpr (std::is_same_v<T, Literal>) {
          render_value(out, x.value);
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          // The name goes out as the tree holds it, with no change of case, so names differing in
          // case give different keys.
          out += x.name;
          // DISTINCT changes the result, so count(DISTINCT x) and count(x) must not share a key.
          out += x.distinct ? "(DISTINCT " : "(";
          render_list(out, x.args);
          out += ')';
        } else if constexpr (std::is_same_v<T, Add>) {
          render_binary(out, x.left, " + ", x.right, kAdditive);
        } else if constexpr (std::is_same_v<T, Subtract>) {
          render_binary(out, x.left, " - ", x.right, kAdditive);
        } else if constexpr (std::is_same_v<T, Concat>) {
          render_binary(out, x.left, " || ", x.right, kAdditive);
        } else if constexpr (std::is_same_v<T, Multiply>) {
          render_binary(out, x.left, " * ", x.right, kMultiplicative);
        } else if constexpr (std::is_same_v<T, Divide>) {
          render_binary(out, x.left, " / ", x.right, kMultiplicative);
        } else if constexpr (std::is_same_v<T, Modulo>) {
          render_binary(out, x.left, " % ", x.right, kMultiplicative);
        } else if constexpr (std::is_same_v<T, Negate>) {
          out += '-';
          // Everything short of an atom is wrapped, postfix forms included: negating x[0] compares
          // 5 with 6 and gives -(x[0]), because -x[0] stands for indexing the negated x.
          render(out, *x.operand, kAtom);
        } else if constexpr (std::is_same_v<T, Star>) {
          out += '*';
        } else if constexpr (std::is_same_v<T, ListLiteral>) {
          out += '[';
          render_list(out, x.items);
          out += ']';
        } else if constexpr (std::is_same_v<T, Case>) {
          render_case(out, x);
        } else if constexpr (std::is_same_v<T, Parameter>) {
          out += '$';
          out += x.name;
        } else if constexpr (std::is_same_v<T, ListComprehension>) {
          out += '[';
          out += x.variable;
          out += " IN ";
          render(out, *x.list_expr, kPredicate);
          // Filter and mapping are independent and each is written when present, from [x IN xs] up
          // to [x IN xs WHERE x > 1 | x * 2].
          if (x.filter) {
            out += " WHERE ";
            render_pred(out, **x.filter, kOr);
          }
          if (x.map_expr) {
            out += " | ";
            render(out, **x.map_expr, kPredicate);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, IndexAccess>) {
          // -x[0] reads as (-x)[0], so a negation may stand bare before [.
          render(out, *x.expr, kUnary);
          out += '[';
          render(out, *x.index, kPredicate);
          out += ']';
        } else if constexpr (std::is_same_v<T, ListSlice>) {
          render(out, *x.expr, kUnary);
          out += '[';
          // A missing bound leaves its side empty while the dots remain, so x[1..], x[..3] and the
          // plain index x[1] stay distinct.
          if (x.start) render(out, **x.start, kPredicate);
          out += "..";
          if (x.end) render(out, **x.end, kPredicate);
          out += ']';
        } else if constexpr (std::is_same_v<T, MapProjection>) {
          out += x.variable;
          out += " {";
          for (size_t i = 0; i < x.items.size(); ++i) {
            if (i) out += ", ";
            // The three item kinds are told apart by their start: .name for one property, .* for
            // all of them, and key: value for a computed entry.
            const auto& item = x.items[i].v;
            if (const auto* p = std::get_if<MapProjectionItem::Property>(&item)) {
              out += '.';
              out += p->name;
            } else if (std::holds_alternative<MapProjectionItem::AllProperties>(item)) {
              out += ".*";
            } else {
              const auto& a = std::get<MapProjectionItem::Alias>(item);
              out += a.key;
              out += ": ";
              render(out, a.expr, kPredicate);
            }
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, IsNull>) {
          // Arithmetic may stand bare, as in a + b IS NULL, but a nested null test (1 against 2)
          // or a condition used as a value is wrapped.
          render(out, *x.operand, kAdditive);
          out += " IS NULL";
        } else if constexpr (std::is_same_v<T, IsNotNull>) {
          render(out, *x.operand, kAdditive);
          out += " IS NOT NULL";
        } else if constexpr (std::is_same_v<T, MapLiteral>) {
          out += '{';
          // Entries keep the order they are stored in, unlike the sorted property blocks of
          // patterns, so the same entries in another order give another text.
          for (size_t i = 0; i < x.entries.size(); ++i) {
            if (i) out += ", ";
            out += x.entries[i].first;
            out += ": ";
            render(out, x.entries[i].second, kPredicate);
          }
          out += '}';
        } else if constexpr (std::is_same_v<T, QuantifiedList>) {
          out += quantifier_text(x.quantifier);
          out += '(';
          out += x.variable;
          out += " IN ";
          render(out, *x.list_expr, kPredicate);
          out += " WHERE ";
          render_pred(out, *x.filter, kOr);
          out += ')';
        } else if constexpr (std::is_same_v<T, Reduce>) {
          out += "reduce(";
          out += x.accumulator;
          out += " = ";
          // The start value is part of the result, so reductions that differ just in it must not
          // render alike.
          render(out, *x.init, kPredicate);
          out += ", ";
          out += x.variable;
          out += " IN ";
          render(out, *x.list_expr, kPredicate);
          out += " | ";
          render(out, *x.body, kPredicate);
          out += ')';
        } else if constexpr (std::is_same_v<T, PredicateExpr>) {
          // kOr adds no parentheses here because render has already judged the whole as
          // kPredicate: in (a = b) + 1 the strength 0 against 2 supplies the one pair that is
          // needed.
          render_pred(out, *x.predicate, kOr);
        } else if constexpr (std::is_same_v<T, ExprPropertyAccess>) {
          // Bare only after an atom: (x[0]).p stays apart from x[0.p] and
          // (-x).p from -x.p.
          render(out, *x.expr, kAtom);
          out += '.';
          out += x.property;
        } else if constexpr (std::is_same_v<T, WindowFunction>) {
          render_window(out, x);
        } else {
          // An expression kind added without a branch of its own stops the build here instead of
          // being rendered as a COUNT.
          static_assert(std::is_same_v<T, CountSubquery>);
          render_subquery(out, "COUNT", x.patterns, x.where_clause);
        }
      },
      e.v);
}

// The test is strict, so an operand exactly as strong as its position requires stays bare;
// associativity is handled by the callers raising `need`.
void render(std::string& out, const Expression& e, int need) {
  const bool wrap = precedence(e) < need;
  if (wrap) out += '(';
  render_node(out, e);
  if (wrap) out += ')';
}

void render_pred_node(std::string& out, const Predicate& p) {
  using namespace pred;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Comparison>) {
          // With need 1 arithmetic and null tests stay bare, and just a condition used as a value
          // is wrapped, as in (a = b) = c.
          render(out, *x.left, kIsNull);
          // The left side is already in the text, so returning here leaves x alone where the tree
          // holds x <> false.
          if (is_bare_truth_test(x)) return;
          out += comparison_text(x.op);
          render(out, *x.right, kIsNull);
        } else if constexpr (std::is_same_v<T, And>) {
          // A left-nested chain reads a AND b AND c, while a right-nested one keeps its
          // parentheses (2 against 3). An OR on either side is wrapped as well, since 0 is below
          // both needs.
          render_pred(out, *x.left, kAnd);
          out += " AND ";
          render_pred(out, *x.right, kAnd + 1);
        } else if constexpr (std::is_same_v<T, Or>) {
          render_pred(out, *x.left, kOr);
          out += " OR ";
          render_pred(out, *x.right, kOr + 1);
        } else if constexpr (std::is_same_v<T, Xor>) {
          render_pred(out, *x.left, kXor);
          out += " XOR ";
          render_pred(out, *x.right, kXor + 1);
        } else if constexpr (std::is_same_v<T, Not>) {
          out += "NOT ";
          // An operand of equal strength stays bare, so a double negation reads NOT NOT a.
          render_pred(out, *x.operand, kNot);
        } else if constexpr (std::is_same_v<T, IsNull>) {
          render(out, *x.expr, kAdditive);
          out += " IS NULL";
        } else if constexpr (std::is_same_v<T, IsNotNull>) {
          render(out, *x.expr, kAdditive);
          out += " IS NOT NULL";
        } else if constexpr (std::is_same_v<T, In>) {
          render(out, *x.expr, kIsNull);
          // The brackets are written here because this form holds its items directly; the list
          // expression form further down renders whatever yields the list, so it can read x IN xs.
          out += " IN [";
          render_list(out, x.list);
          out += ']';
        } else if constexpr (std::is_same_v<T, InLiteralSet>) {
          // A hash set: values sorted so equal sets render alike.
          std::vector<Value> values(x.values.begin(), x.values.end());
          // Sorting a copy leaves the set untouched and takes its hash order out of the text: the
          // members 3, 1, 2 give [1, 2, 3].
          std::sort(values.begin(), values.end());
          render(out, *x.expr, kIsNull);
          out += " IN ";
          render_value(out, Value::list(std::move(values)));
        } else if constexpr (std::is_same_v<T, StartsWith>) {
          render(out, *x.expr, kIsNull);
          out += " STARTS WITH ";
          render(out, *x.pattern, kIsNull);
        } else if constexpr (std::is_same_v<T, EndsWith>) {
          render(out, *x.expr, kIsNull);
          out += " ENDS WITH ";
          render(out, *x.pattern, kIsNull);
        } else if constexpr (std::is_same_v<T, Contains>) {
          render(out, *x.expr, kIsNull);
          out += " CONTAINS ";
          render(out, *x.pattern, kIsNull);
        } else if constexpr (std::is_same_v<T, Exists>) {
          render_subquery(out, "EXISTS", x.patterns, x.where_clause);
        } else if constexpr (std::is_same_v<T, InExpression>) {
          render(out, *x.expr, kIsNull);
          out += " IN ";
          render(out, *x.list_expr, kIsNull);
        } else {
          // As with expressions, a condition kind without its own branch fails to compile instead
          // of passing for a label check.
          static_assert(std::is_same_v<T, LabelCheck>);
          out += x.variable;
          out += ':';
          out += x.label;
        }
      },
      p.v);
}

// Same rule as render, but `need` is on the PredPrec scale. Both scales are plain ints, so the
// compiler does not catch a constant taken from the wrong one.
void render_pred(std::string& out, const Predicate& p, int need) {
  const bool wrap = precedence(p) < need;
  if (wrap) out += '(';
  render_pred_node(out, p);
  if (wrap) out += ')';
}

}  // namespace

// Starts from the weakest need, so the outermost expression never gets parentheses: a + b, not (a
// + b).
std::string expression_to_string(const Expression& e) {
  std::string out;
  render(out, e, kPredicate);
  return out;
}

// An alias is used as written; without one the column name equals the rendered text, a match
// alias_aggregate_columns relies on.
std::string item_name(const ReturnItem& item) {
  return item.alias ? *item.alias : expression_to_string(item.expression);
}

// Makes each aggregate result available under its rendered text as well as its output name. After
// count(n) AS c, a row holding c = 3 also gets "count(n)" = 3, so the expression can be found
// again by its key. The rows are changed in place and keep the aliased entry.
void alias_aggregate_columns(std::vector<BindingRow>& rows, const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (!contains_aggregate(item.expression)) continue;
    const std::string rendered = expression_to_string(item.expression);
    const std::string name = item_name(item);
    // Without an alias, or with one equal to the rendered text, both keys are the same and there
    // is nothing to add.
    if (rendered == name) continue;
    for (BindingRow& row : rows) {
      // A value already bound under the rendered text is kept. When one aggregate is returned
      // under two aliases, the first one found in the row supplies the entry.
      if (row.values.get(rendered)) continue;
      // A row with no value under the output name is left as it is, with no Null put in.
      if (const Value* v = row.values.get(name)) row.values.insert(rendered, *v);
    }
  }
}

}  // namespace ombrix::cypher
