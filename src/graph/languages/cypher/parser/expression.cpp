/*
 * Renders expression and predicate trees as debug text, and finds out whether an expression
 * contains an aggregate call. For the text, append_debug_text visits the node's variant and hands
 * its parts to the text overloads, which call append_debug_text again for nested nodes, so a whole
 * tree is appended to one string. The aggregate search is a second recursion, in which
 * contains_aggregate and predicate_value_sides_aggregate call each other where expressions and
 * predicates nest. The special members and the enum name tables of the two tree types are defined
 * here as well.
 */
#include "graph/languages/cypher/parser/expression.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "common/text.h"

namespace ombrix::cypher {

namespace {

// Names are compared byte for byte, so "count" is found and "COUNT" is not: callers must pass
// lower case. The array size has to follow the list, since a number too large would compile and
// leave blank entries at the end.
constexpr std::array<std::string_view, 15> kAggregates = {
    "sum", "avg", "min", "max", "std", "mean", "count", "stdev", "median", "average", "collect",
    "variance", "var_samp", "percentile_cont", "percentile_disc",
};

// Writes "Name { a: .., b: .. }" / "Name(.., ..)" forms field by field.
class Writer {
 public:
  // Keeps a reference, so the string must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  Writer& open(std::string_view name) {  // Name {
    out_ += name;
    out_ += " { ";
    first_ = true;
    return *this;
  }
  // Writes the separator and the name only. The caller appends the value to the same string before
  // it asks for the next field.
  Writer& field(std::string_view name) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    return *this;
  }
  void close() { out_ += " }"; }

  std::string& out() { return out_; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Declared ahead of the bodies because these templates call each other for nested types. For a
// vector of strings, lookup at instantiation searches namespace std alone, so an overload must be
// visible before the template that uses it.
template <class T>
void text(std::string& out, const std::vector<T>& items);
template <class T>
void text(std::string& out, const std::optional<T>& o);
template <class A, class B>
void text(std::string& out, const std::pair<A, B>& p);
// Being no template, this overload wins over the one for optional<T>, which gives property blocks
// their sorted form.
void text(std::string& out, const std::optional<PropertyMatchers>& props);

void text(std::string& out, std::string_view s) { append_debug_quoted(out, s); }
void text(std::string& out, const Value& v) { v.append_debug_text(out); }
void text(std::string& out, const Expression& e) { e.append_debug_text(out); }
void text(std::string& out, const Predicate& p) { p.append_debug_text(out); }
// Beware of string literals: a pointer converts to bool by a standard conversion, which beats the
// conversion to string_view, so a bare literal passed to text would print true. Wrap it in Raw or
// a string_view.
void text(std::string& out, bool b) { out += b ? "true" : "false"; }
void text(std::string& out, uint64_t n) { out += std::to_string(n); }
// A box leaves no trace in the text: its content is printed as if held directly.
template <class T>
void text(std::string& out, const Box<T>& b) { text(out, *b); }
template <class T>
void text(std::string& out, const std::optional<T>& o) {
  if (!o) {
    out += "None";
    return;
  }
  out += "Some(";
  text(out, *o);
  out += ')';
}
void text(std::string& out, const OrderItem& item);
void text(std::string& out, const MapProjectionItem& item);
void text(std::string& out, const WhenClause& w);
void text(std::string& out, const Pattern& p);
template <class A, class B>
void text(std::string& out, const std::pair<A, B>& p) {
  out += '(';
  text(out, p.first);
  out += ", ";
  text(out, p.second);
  out += ')';
}
template <class T>
void text(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    text(out, items[i]);
  }
  out += ']';
}

// The nulls field shows what the item stores: an unset order prints None, and no default is worked
// out here.
void text(std::string& out, const OrderItem& item) {
  Writer w(out);
  w.open("OrderItem").field("expression");
  text(out, item.expression);
  w.field("ascending");
  text(out, item.ascending);
  w.field("nulls");
  out += !item.nulls ? "None" : *item.nulls == NullsOrder::First ? "Some(First)" : "Some(Last)";
  w.close();
}

void text(std::string& out, const MapProjectionItem& item) {
  if (const auto* p = std::get_if<MapProjectionItem::Property>(&item.v)) {
    out += "Property(";
    text(out, p->name);
    out += ')';
  } else if (std::holds_alternative<MapProjectionItem::AllProperties>(item.v)) {
    out += "AllProperties";
  } else {
    // Reached when the item is neither of the two kinds above. A fourth alternative would make
    // std::get throw here, so it needs a branch of its own.
    const auto& a = std::get<MapProjectionItem::Alias>(item.v);
    Writer w(out);
    w.open("Alias").field("key");
    text(out, a.key);
    w.field("expr");
    text(out, a.expr);
    w.close();
  }
}

// Prints a pair whose first half names the kind of condition: (Predicate(..), result) for a
// condition held as a predicate, (Expression(..), result) for one held as an expression.
void text(std::string& out, const WhenClause& wc) {
  out += '(';
  if (const auto* p = std::get_if<PredBox>(&wc.condition.v)) {
    out += "Predicate(";
    text(out, *p);
  } else {
    out += "Expression(";
    text(out, std::get<ExprBox>(wc.condition.v));
  }
  out += "), ";
  text(out, wc.result);
  out += ')';
}

// Each branch writes its name with an opening parenthesis and leaves it open; the one append after
// the visit closes it for whichever branch ran. A new branch must do the same.
void text(std::string& out, const PropertyMatcher& m) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The comma operator keeps both writes in one statement, as the branch has no braces.
        if constexpr (std::is_same_v<T, PropertyMatcher::Equals>) out += "Equals(", text(out, x.value);
        else if constexpr (std::is_same_v<T, PropertyMatcher::EqualsParam>) out += "EqualsParam(", text(out, x.name);
        else if constexpr (std::is_same_v<T, PropertyMatcher::EqualsVar>) out += "EqualsVar(", text(out, x.name);
        else if constexpr (std::is_same_v<T, PropertyMatcher::EqualsNodeProp>) {
          out += "EqualsNodeProp(";
          text(out, x.var);
          out += ", ";
          text(out, x.prop);
        } else if constexpr (std::is_same_v<T, PropertyMatcher::In>) out += "In(", text(out, x.values);
        else if constexpr (std::is_same_v<T, PropertyMatcher::GreaterThan>) out += "GreaterThan(", text(out, x.value);
        else if constexpr (std::is_same_v<T, PropertyMatcher::GreaterOrEqual>) out += "GreaterOrEqual(", text(out, x.value);
        else if constexpr (std::is_same_v<T, PropertyMatcher::LessThan>) out += "LessThan(", text(out, x.value);
        else if constexpr (std::is_same_v<T, PropertyMatcher::LessOrEqual>) out += "LessOrEqual(", text(out, x.value);
        else if constexpr (std::is_same_v<T, PropertyMatcher::Range>) {
          // Each bound is followed by its own flag: from a inclusive to b exclusive prints
          // Range(a, inclusive, b, exclusive).
          out += "Range(";
          text(out, x.lower);
          out += x.lower_inclusive ? ", inclusive, " : ", exclusive, ";
          text(out, x.upper);
          out += x.upper_inclusive ? ", inclusive" : ", exclusive";
        } else {
          // Takes whatever kind is left. A new matcher that also has a prefix member would compile
          // and print as StartsWith, so add its branch above.
          out += "StartsWith(";
          text(out, x.prefix);
        }
      },
      m.kind);
  out += ')';
}

// Property blocks are hash maps: keys sorted so equal blocks render alike.
void text(std::string& out, const std::optional<PropertyMatchers>& props) {
  if (!props) {
    out += "None";
    return;
  }
  std::vector<const std::pair<const std::string, PropertyMatcher>*> entries;
  // The loop variable must stay a reference: the stored addresses then point at the map's own
  // elements and no matcher is copied. They hold as long as the map is not changed.
  for (const auto& e : *props) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out += "Some({";
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ", ";
    text(out, entries[i]->first);
    out += ": ";
    text(out, entries[i]->second);
  }
  out += "})";
}

// Writes the elements in their stored order, nodes and edges in one list. Each element gets a
// fresh Writer, so the commas between fields start over while the loop places those between
// elements.
void text(std::string& out, const Pattern& p) {
  out += "Pattern[";
  for (size_t i = 0; i < p.elements.size(); ++i) {
    if (i) out += ", ";
    if (const auto* n = std::get_if<NodePattern>(&p.elements[i])) {
      Writer w(out);
      w.open("Node").field("variable");
      text(out, n->variable);
      w.field("node_type");
      text(out, n->node_type);
      w.field("properties");
      text(out, n->properties);
      w.close();
    } else {
      const auto& e = std::get<EdgePattern>(p.elements[i]);
      Writer w(out);
      w.open("Edge").field("variable");
      text(out, e.variable);
      w.field("connection_type");
      text(out, e.connection_type);
      w.field("connection_types");
      text(out, e.connection_types);
      w.field("direction");
      out += e.direction == PatternDirection::Outgoing   ? "Outgoing"
             : e.direction == PatternDirection::Incoming ? "Incoming"
                                                         : "Both";
      w.field("properties");
      text(out, e.properties);
      w.field("var_length");
      // Written by hand as Some(low..high); the overloads for optional and pair would give
      // Some((low, high)).
      if (e.var_length) {
        out += "Some(";
        text(out, e.var_length->first);
        out += "..";
        text(out, e.var_length->second);
        out += ')';
      } else {
        out += "None";
      }
      w.field("needs_path_info");
      text(out, e.needs_path_info);
      w.field("skip_target_type_check");
      text(out, e.skip_target_type_check);
      w.close();
    }
  }
  out += ']';
}

// Text written as it is: an operator's or a quantifier's name.
struct Raw {
  std::string_view text;
};
// Appends without quotes, which the string_view overload would add around an operator's name.
void text(std::string& out, Raw r) { out += r.text; }

// Ends the recursion of the template below once the pairs are used up. With an odd number of
// arguments a lone field name is left over, which fits neither overload, so the mistake fails to
// compile.
void put_fields(Writer&, std::string&) {}
template <class T, class... Rest>
void put_fields(Writer& w, std::string& out, std::string_view field, const T& value, const Rest&... rest) {
  w.field(field);
  text(out, value);
  put_fields(w, out, rest...);
}

// `Name { f1: a, f2: b, ... }` from (field name, value) pairs: the debug form
// of every node with named fields.
template <class... Pairs>
void fields(std::string& out, std::string_view name, const Pairs&... pairs) {
  Writer w(out);
  w.open(name);
  put_fields(w, out, pairs...);
  w.close();
}

// Fits any node with members left and right. Comparison goes through fields instead, because its
// operator is printed between the two sides.
template <class Op>
void binary(std::string& out, std::string_view name, const Op& op) {
  fields(out, name, "left", op.left, "right", op.right);
}

// The form for a node with one unnamed part: a Negate over Star prints Negate(Star).
template <class Inner>
void unary(std::string& out, std::string_view name, const Inner& inner) {
  out += name;
  out += '(';
  text(out, inner);
  out += ')';
}

}  // namespace

// A default expression is a Star, so the variant holds a printable node before a real one is
// assigned; contains_aggregate answers false for it.
Expression::Expression() : v(expr::Star{}) {}
// This factory and the two below return a bare node, which converts to Expression on the way out.
Expression Expression::literal(Value value) { return expr::Literal{std::move(value)}; }
Expression Expression::variable(std::string name) { return expr::Variable{std::move(name)}; }
Expression Expression::property(std::string var, std::string prop) {
  return expr::PropertyAccess{std::move(var), std::move(prop)};
}
Expression::Expression(const Expression& o) = default;
// noexcept matters: a std::vector<Expression> that grows moves its elements only if the move
// cannot throw, and otherwise copies them.
Expression::Expression(Expression&& o) noexcept = default;
Expression& Expression::operator=(const Expression& o) = default;
Expression& Expression::operator=(Expression&& o) noexcept = default;
Expression::~Expression() = default;

// Starts as a LabelCheck with default fields, for the same reason as the Star above.
Predicate::Predicate() : v(pred::LabelCheck{}) {}
Predicate::Predicate(const Predicate& o) = default;
Predicate::Predicate(Predicate&& o) noexcept = default;
Predicate& Predicate::operator=(const Predicate& o) = default;
Predicate& Predicate::operator=(Predicate&& o) noexcept = default;
Predicate::~Predicate() = default;

// The table is indexed by the enumerator's number, so its order must match the enum: number 2
// gives LessThan. A new operator needs its name at the same position here.
const char* comparison_op_name(ComparisonOp op) {
  static constexpr const char* kNames[] = {"Equals", "NotEquals", "LessThan", "LessThanEq",
                                           "GreaterThan", "GreaterThanEq", "RegexMatch"};
  return kNames[static_cast<int>(op)];
}

// Indexed like the table above. None is a quantifier here and prints just like an empty optional;
// the field name tells the two apart.
const char* list_quantifier_name(ListQuantifier q) {
  static constexpr const char* kNames[] = {"Any", "All", "None", "Single"};
  return kNames[static_cast<int>(q)];
}

// Starts the one string for the whole tree. Nested nodes append to it through append_debug_text,
// so no string is built per node.
std::string Expression::debug_text() const {
  std::string out;
  append_debug_text(out);
  return out;
}

// Picks the form at compile time from the node's type: fields for named parts, unary for a single
// part, binary for left and right. A variable a plus a variable b gives an Add whose left and
// right are each a Variable with its quoted name.
void Expression::append_debug_text(std::string& out) const {
  using namespace expr;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, PropertyAccess>) fields(out, "PropertyAccess", "variable", x.variable, "property", x.property);
        else if constexpr (std::is_same_v<T, Variable>) unary(out, "Variable", x.name);
        else if constexpr (std::is_same_v<T, Literal>) unary(out, "Literal", x.value);
        else if constexpr (std::is_same_v<T, FunctionCall>) {
          fields(out, "FunctionCall", "name", x.name, "args", x.args, "distinct", x.distinct);
        } else if constexpr (std::is_same_v<T, Add>) binary(out, "Add", x);
        else if constexpr (std::is_same_v<T, Subtract>) binary(out, "Subtract", x);
        else if constexpr (std::is_same_v<T, Multiply>) binary(out, "Multiply", x);
        else if constexpr (std::is_same_v<T, Divide>) binary(out, "Divide", x);
        else if constexpr (std::is_same_v<T, Modulo>) binary(out, "Modulo", x);
        else if constexpr (std::is_same_v<T, Concat>) binary(out, "Concat", x);
        else if constexpr (std::is_same_v<T, Negate>) unary(out, "Negate", x.operand);
        else if constexpr (std::is_same_v<T, Star>) out += "Star";
        else if constexpr (std::is_same_v<T, ListLiteral>) unary(out, "ListLiteral", x.items);
        else if constexpr (std::is_same_v<T, Case>) {
          // With no operand or no ELSE stored, that field prints None; a stored one is wrapped in
          // Some(..).
          fields(out, "Case", "operand", x.operand, "when_clauses", x.when_clauses, "else_expr", x.else_expr);
        } else if constexpr (std::is_same_v<T, Parameter>) unary(out, "Parameter", x.name);
        else if constexpr (std::is_same_v<T, ListComprehension>) {
          fields(out, "ListComprehension", "variable", x.variable, "list_expr", x.list_expr, "filter", x.filter,
                 "map_expr", x.map_expr);
        } else if constexpr (std::is_same_v<T, IndexAccess>) fields(out, "IndexAccess", "expr", x.expr, "index", x.index);
        else if constexpr (std::is_same_v<T, ListSlice>) {
          fields(out, "ListSlice", "expr", x.expr, "start", x.start, "end", x.end);
        } else if constexpr (std::is_same_v<T, MapProjection>) fields(out, "MapProjection", "variable", x.variable, "items", x.items);
        else if constexpr (std::is_same_v<T, IsNull>) unary(out, "IsNull", x.operand);
        else if constexpr (std::is_same_v<T, IsNotNull>) unary(out, "IsNotNull", x.operand);
        else if constexpr (std::is_same_v<T, MapLiteral>) unary(out, "MapLiteral", x.entries);
        else if constexpr (std::is_same_v<T, QuantifiedList>) {
          fields(out, "QuantifiedList", "quantifier", Raw{list_quantifier_name(x.quantifier)}, "variable",
                 x.variable, "list_expr", x.list_expr, "filter", x.filter);
        } else if constexpr (std::is_same_v<T, Reduce>) {
          fields(out, "Reduce", "accumulator", x.accumulator, "init", x.init, "variable", x.variable, "list_expr",
                 x.list_expr, "body", x.body);
        } else if constexpr (std::is_same_v<T, PredicateExpr>) unary(out, "PredicateExpr", x.predicate);
        else if constexpr (std::is_same_v<T, ExprPropertyAccess>) fields(out, "ExprPropertyAccess", "expr", x.expr, "property", x.property);
        else if constexpr (std::is_same_v<T, WindowFunction>) {
          fields(out, "WindowFunction", "name", x.name, "partition_by", x.partition_by, "order_by", x.order_by);
        } else {
          // A node type without a branch stops the build here, so adding one to the variant forces
          // a decision on its text.
          static_assert(std::is_same_v<T, CountSubquery>);
          fields(out, "CountSubquery", "patterns", x.patterns, "where_clause", x.where_clause);
        }
      },
      v);
}

std::string Predicate::debug_text() const {
  std::string out;
  append_debug_text(out);
  return out;
}

// Works like the expression version, but with the node types of pred. IsNull and IsNotNull exist
// in both namespaces, and the using directive inside each function selects the right set.
void Predicate::append_debug_text(std::string& out) const {
  using namespace pred;
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Comparison>) {
          fields(out, "Comparison", "left", x.left, "operator", Raw{comparison_op_name(x.op)}, "right", x.right);
        } else if constexpr (std::is_same_v<T, And>) binary(out, "And", x);
        else if constexpr (std::is_same_v<T, Or>) binary(out, "Or", x);
        else if constexpr (std::is_same_v<T, Xor>) binary(out, "Xor", x);
        else if constexpr (std::is_same_v<T, Not>) unary(out, "Not", x.operand);
        else if constexpr (std::is_same_v<T, IsNull>) unary(out, "IsNull", x.expr);
        else if constexpr (std::is_same_v<T, IsNotNull>) unary(out, "IsNotNull", x.expr);
        else if constexpr (std::is_same_v<T, In>) fields(out, "In", "expr", x.expr, "list", x.list);
        else if constexpr (std::is_same_v<T, InLiteralSet>) {
          // A hash set: values sorted so equal sets render alike.
          std::vector<Value> values(x.values.begin(), x.values.end());
          // The set is const, so a copy is sorted. The sort relies on Value's operator< being a
          // consistent order across the values in the set.
          std::sort(values.begin(), values.end());
          fields(out, "InLiteralSet", "expr", x.expr, "values", values);
        } else if constexpr (std::is_same_v<T, StartsWith>) fields(out, "StartsWith", "expr", x.expr, "pattern", x.pattern);
        else if constexpr (std::is_same_v<T, EndsWith>) fields(out, "EndsWith", "expr", x.expr, "pattern", x.pattern);
        else if constexpr (std::is_same_v<T, Contains>) fields(out, "Contains", "expr", x.expr, "pattern", x.pattern);
        else if constexpr (std::is_same_v<T, Exists>) fields(out, "Exists", "patterns", x.patterns, "where_clause", x.where_clause);
        else if constexpr (std::is_same_v<T, InExpression>) fields(out, "InExpression", "expr", x.expr, "list_expr", x.list_expr);
        else {
          // The same build-time stop as for expressions: LabelCheck must be the one type left.
          static_assert(std::is_same_v<T, LabelCheck>);
          fields(out, "LabelCheck", "variable", x.variable, "label", x.label);
        }
      },
      v);
}

std::string debug_text(const OrderItem& item) {
  std::string out;
  text(out, item);
  return out;
}

// An item without an alias ends in alias: None, one with an alias in Some(..) around the quoted
// name.
std::string debug_text(const ProjectionItem& item) {
  std::string out;
  fields(out, "ProjectionItem", "expression", item.expression, "alias", item.alias);
  return out;
}

bool is_aggregate_name(std::string_view name) {
  return std::find(kAggregates.begin(), kAggregates.end(), name) != kAggregates.end();
}

namespace {

// Tests the kinds one after the other and searches the operands of the one that fits. For count(n)
// > 5 AND a = 1 it enters the And, then the left Comparison, whose left side is the call to count;
// the answer is true and the right half is not visited.
bool predicate_value_sides_aggregate(const Predicate& p) {
  using namespace pred;
  if (const auto* c = p.as<Comparison>()) return contains_aggregate(*c->left) || contains_aggregate(*c->right);
  if (const auto* a = p.as<And>()) return predicate_value_sides_aggregate(*a->left) || predicate_value_sides_aggregate(*a->right);
  if (const auto* o = p.as<Or>()) return predicate_value_sides_aggregate(*o->left) || predicate_value_sides_aggregate(*o->right);
  if (const auto* x = p.as<Xor>()) return predicate_value_sides_aggregate(*x->left) || predicate_value_sides_aggregate(*x->right);
  if (const auto* n = p.as<Not>()) return predicate_value_sides_aggregate(*n->operand);
  if (const auto* s = p.as<StartsWith>()) return contains_aggregate(*s->expr) || contains_aggregate(*s->pattern);
  if (const auto* s = p.as<EndsWith>()) return contains_aggregate(*s->expr) || contains_aggregate(*s->pattern);
  if (const auto* s = p.as<Contains>()) return contains_aggregate(*s->expr) || contains_aggregate(*s->pattern);
  if (const auto* s = p.as<InExpression>()) return contains_aggregate(*s->expr) || contains_aggregate(*s->list_expr);
  // The tested expression comes first, then the list items up to the first hit; an empty list adds
  // nothing.
  if (const auto* s = p.as<In>()) {
    if (contains_aggregate(*s->expr)) return true;
    return std::any_of(s->list.begin(), s->list.end(), [](const Expression& e) { return contains_aggregate(e); });
  }
  return false;
}

// False for an empty list, so a call without arguments is judged by its name alone.
bool any_aggregate(const std::vector<Expression>& items) {
  return std::any_of(items.begin(), items.end(), [](const Expression& e) { return contains_aggregate(e); });
}

}  // namespace

// Searches depth first and stops at the first hit. A kind without a branch falls to the last else
// and answers false, with no build-time stop as in append_debug_text, so a new node type that
// holds expressions must be given its branch here by hand.
bool contains_aggregate(const Expression& e) {
  using namespace expr;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        // An aggregate may sit below a plain function: for round(sum(x)) the name round fails the
        // test, then the search of the arguments finds sum.
        if constexpr (std::is_same_v<T, FunctionCall>) return is_aggregate_name(x.name) || any_aggregate(x.args);
        else if constexpr (std::is_same_v<T, Add> || std::is_same_v<T, Subtract> || std::is_same_v<T, Multiply> ||
                           std::is_same_v<T, Divide> || std::is_same_v<T, Modulo> || std::is_same_v<T, Concat>)
          return contains_aggregate(*x.left) || contains_aggregate(*x.right);
        else if constexpr (std::is_same_v<T, IndexAccess>) return contains_aggregate(*x.expr) || contains_aggregate(*x.index);
        else if constexpr (std::is_same_v<T, Negate>) return contains_aggregate(*x.operand);
        else if constexpr (std::is_same_v<T, ExprPropertyAccess>) return contains_aggregate(*x.expr);
        else if constexpr (std::is_same_v<T, ListSlice>)
          return contains_aggregate(*x.expr) || (x.start && contains_aggregate(**x.start)) ||
                 (x.end && contains_aggregate(**x.end));
        else if constexpr (std::is_same_v<T, Case>) {
          // The operand and the conditions count too: CASE count(*) WHEN 1 ...
          if (x.operand && contains_aggregate(**x.operand)) return true;
          // The result is searched before the condition. The condition holds either a predicate or
          // an expression, so at most one of the two pointers below is set, and each leads into
          // the matching search.
          for (const WhenClause& w : x.when_clauses) {
            if (contains_aggregate(w.result)) return true;
            const auto& c = w.condition.v;
            if (const auto* pb = std::get_if<PredBox>(&c); pb && predicate_value_sides_aggregate(**pb)) return true;
            if (const auto* eb = std::get_if<ExprBox>(&c); eb && contains_aggregate(**eb)) return true;
          }
          // The test guards an absent ELSE. Of the two stars, the first opens the optional and the
          // second the box inside it.
          return x.else_expr && contains_aggregate(**x.else_expr);
        } else if constexpr (std::is_same_v<T, ListComprehension>)
          return contains_aggregate(*x.list_expr) || (x.map_expr && contains_aggregate(**x.map_expr));
        else if constexpr (std::is_same_v<T, MapProjection>) {
          // Alias items are the ones that carry an expression. For n {.name, total: count(m)} the
          // first item is passed over and the second gives true.
          for (const MapProjectionItem& item : x.items)
            if (const auto* a = std::get_if<MapProjectionItem::Alias>(&item.v); a && contains_aggregate(a->expr))
              return true;
          return false;
        } else if constexpr (std::is_same_v<T, MapLiteral>) {
          // Keys are plain names, so just the values are searched: {a: 1, b: sum(x)} is true
          // because of b.
          for (const auto& [k, v] : x.entries)
            if (contains_aggregate(v)) return true;
          return false;
        } else if constexpr (std::is_same_v<T, PredicateExpr>) return predicate_value_sides_aggregate(*x.predicate);
        else return false;
      },
      e.v);
}

}  // namespace ombrix::cypher
