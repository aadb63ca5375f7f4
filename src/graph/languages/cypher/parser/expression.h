// Cypher expression, predicate and clause-item trees.
//
// Every value-producing part of a query is an Expression, every boolean
// condition a Predicate. Trees own their children exclusively (Box deep-copies
// on copy), have no back links and no sharing, so copies are independent.
// The variant order of both trees is fixed: other layers switch on tag().
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "common/is_alternative.h"
#include "datatypes/values.h"
#include "graph/core/pattern_matching/pattern.h"

namespace ombrix::cypher {

struct Expression;
struct Predicate;
struct OrderItem;
struct WhenClause;
struct MapProjectionItem;

using ExprBox = Box<Expression>;
using PredBox = Box<Predicate>;
using OptExpr = std::optional<ExprBox>;
using OptPred = std::optional<PredBox>;

enum class ComparisonOp : uint8_t { Equals, NotEquals, LessThan, LessThanEq, GreaterThan, GreaterThanEq, RegexMatch };
enum class ListQuantifier : uint8_t { Any, All, None, Single };
enum class NullsOrder : uint8_t { First, Last };

const char* comparison_op_name(ComparisonOp op);
const char* list_quantifier_name(ListQuantifier q);

namespace expr {
struct PropertyAccess { std::string variable; std::string property; };
struct Variable { std::string name; };
struct Literal { Value value; };
struct FunctionCall { std::string name; std::vector<Expression> args; bool distinct = false; };
struct Add { ExprBox left; ExprBox right; };
struct Subtract { ExprBox left; ExprBox right; };
struct Multiply { ExprBox left; ExprBox right; };
struct Divide { ExprBox left; ExprBox right; };
struct Modulo { ExprBox left; ExprBox right; };
struct Concat { ExprBox left; ExprBox right; };
struct Negate { ExprBox operand; };
struct Star {};
struct ListLiteral { std::vector<Expression> items; };
struct Case { OptExpr operand; std::vector<WhenClause> when_clauses; OptExpr else_expr; };
struct Parameter { std::string name; };
struct ListComprehension { std::string variable; ExprBox list_expr; OptPred filter; OptExpr map_expr; };
struct IndexAccess { ExprBox expr; ExprBox index; };
struct ListSlice { ExprBox expr; OptExpr start; OptExpr end; };
struct MapProjection { std::string variable; std::vector<MapProjectionItem> items; };
struct IsNull { ExprBox operand; };
struct IsNotNull { ExprBox operand; };
struct MapLiteral { std::vector<std::pair<std::string, Expression>> entries; };
struct QuantifiedList { ListQuantifier quantifier = ListQuantifier::Any; std::string variable; ExprBox list_expr; PredBox filter; };
struct Reduce { std::string accumulator; ExprBox init; std::string variable; ExprBox list_expr; ExprBox body; };
struct PredicateExpr { PredBox predicate; };
struct ExprPropertyAccess { ExprBox expr; std::string property; };
struct WindowFunction { std::string name; std::vector<Expression> partition_by; std::vector<OrderItem> order_by; };
struct CountSubquery { std::vector<Pattern> patterns; OptPred where_clause; };
}  // namespace expr

enum class ExprTag : uint8_t {
  PropertyAccess, Variable, Literal, FunctionCall, Add, Subtract, Multiply, Divide, Modulo, Concat,
  Negate, Star, ListLiteral, Case, Parameter, ListComprehension, IndexAccess, ListSlice,
  MapProjection, IsNull, IsNotNull, MapLiteral, QuantifiedList, Reduce, PredicateExpr,
  ExprPropertyAccess, WindowFunction, CountSubquery,
};

struct Expression {
  using Variant = std::variant<expr::PropertyAccess, expr::Variable, expr::Literal, expr::FunctionCall,
                               expr::Add, expr::Subtract, expr::Multiply, expr::Divide, expr::Modulo,
                               expr::Concat, expr::Negate, expr::Star, expr::ListLiteral, expr::Case,
                               expr::Parameter, expr::ListComprehension, expr::IndexAccess,
                               expr::ListSlice, expr::MapProjection, expr::IsNull, expr::IsNotNull,
                               expr::MapLiteral, expr::QuantifiedList, expr::Reduce,
                               expr::PredicateExpr, expr::ExprPropertyAccess, expr::WindowFunction,
                               expr::CountSubquery>;
  Variant v;

  // Out of line: building the variant needs every alternative complete, and
  // copying, moving or destroying it visits every alternative, which a file
  // that only calls these need not instantiate again.
  Expression();
  Expression(const Expression& o);
  Expression(Expression&& o) noexcept;
  Expression& operator=(const Expression& o);
  Expression& operator=(Expression&& o) noexcept;
  ~Expression();
  template <class T>
    requires is_alternative<std::decay_t<T>, Variant>::value
  Expression(T&& x) : v(std::forward<T>(x)) {}

  ExprTag tag() const { return static_cast<ExprTag>(v.index()); }
  template <class T> const T* as() const { return std::get_if<T>(&v); }
  template <class T> T* as() { return std::get_if<T>(&v); }

  static Expression literal(Value value);
  static Expression variable(std::string name);
  static Expression property(std::string var, std::string prop);

  // The diagnostic text: equal trees give equal text, different trees
  // different text (other layers use it as a grouping key).
  std::string debug_text() const;
  void append_debug_text(std::string& out) const;
};

namespace pred {
struct Comparison { ExprBox left; ComparisonOp op = ComparisonOp::Equals; ExprBox right; };
struct And { PredBox left; PredBox right; };
struct Or { PredBox left; PredBox right; };
struct Xor { PredBox left; PredBox right; };
struct Not { PredBox operand; };
struct IsNull { ExprBox expr; };
struct IsNotNull { ExprBox expr; };
struct In { ExprBox expr; std::vector<Expression> list; };
// Built by the executor's preparation only (never from NaN keys).
struct InLiteralSet { ExprBox expr; absl::flat_hash_set<Value> values; };
struct StartsWith { ExprBox expr; ExprBox pattern; };
struct EndsWith { ExprBox expr; ExprBox pattern; };
struct Contains { ExprBox expr; ExprBox pattern; };
struct Exists { std::vector<Pattern> patterns; OptPred where_clause; };
struct InExpression { ExprBox expr; ExprBox list_expr; };
struct LabelCheck { std::string variable; std::string label; };
}  // namespace pred

enum class PredTag : uint8_t {
  Comparison, And, Or, Xor, Not, IsNull, IsNotNull, In, InLiteralSet, StartsWith, EndsWith,
  Contains, Exists, InExpression, LabelCheck,
};

struct Predicate {
  using Variant = std::variant<pred::Comparison, pred::And, pred::Or, pred::Xor, pred::Not,
                               pred::IsNull, pred::IsNotNull, pred::In, pred::InLiteralSet,
                               pred::StartsWith, pred::EndsWith, pred::Contains, pred::Exists,
                               pred::InExpression, pred::LabelCheck>;
  Variant v;

  Predicate();
  Predicate(const Predicate& o);
  Predicate(Predicate&& o) noexcept;
  Predicate& operator=(const Predicate& o);
  Predicate& operator=(Predicate&& o) noexcept;
  ~Predicate();
  template <class T>
    requires is_alternative<std::decay_t<T>, Variant>::value
  Predicate(T&& x) : v(std::forward<T>(x)) {}

  PredTag tag() const { return static_cast<PredTag>(v.index()); }
  template <class T> const T* as() const { return std::get_if<T>(&v); }
  template <class T> T* as() { return std::get_if<T>(&v); }

  std::string debug_text() const;
  void append_debug_text(std::string& out) const;
};

// The condition of one CASE arm: a predicate in a searched CASE, a value to
// compare the operand with in a simple CASE.
struct CaseCondition {
  std::variant<PredBox, ExprBox> v;
  bool is_predicate() const { return v.index() == 0; }
};

struct WhenClause {
  CaseCondition condition;
  Expression result;
};

struct MapProjectionItem {
  struct Property { std::string name; };
  struct AllProperties {};
  struct Alias { std::string key; Expression expr; };
  std::variant<Property, AllProperties, Alias> v;
};

struct OrderItem {
  Expression expression;
  bool ascending = true;
  std::optional<NullsOrder> nulls;
};

struct ProjectionItem {
  Expression expression;
  std::optional<std::string> alias;
};

struct SetItem {
  struct Property { std::string variable; std::string property; Expression expression; };
  struct Label { std::string variable; std::string label; };
  std::variant<Property, Label> v;
};

struct YieldColumn {
  std::string name;
  std::optional<std::string> alias;
};

using PropertyList = std::vector<std::pair<std::string, Expression>>;

struct CreateNode {
  std::optional<std::string> variable;
  std::optional<std::string> label;
  PropertyList properties;
};

struct CreateEdge {
  std::optional<std::string> variable;
  std::string rel_type;
  PropertyList properties;
  bool incoming = false;
};

struct CreateElement {
  std::variant<CreateNode, CreateEdge> v;
};

struct PathAssignment {
  std::string variable;
  size_t pattern_index = 0;
  bool is_shortest_path = false;
};

// Whether the expression calls one of the aggregate functions where the walk
// reaches: arguments of calls, both sides of arithmetic, CASE results (not
// operand or conditions), list-comprehension list and map parts, map values,
// and the value sides of a predicate used as a value. Lists, IS NULL,
// quantifiers, reduce, window functions and subqueries are not entered.
bool contains_aggregate(const Expression& e);
// The 15 aggregate names, compared byte for byte (names are lower case).
bool is_aggregate_name(std::string_view name);

std::string debug_text(const OrderItem& item);
std::string debug_text(const ProjectionItem& item);

}  // namespace ombrix::cypher
