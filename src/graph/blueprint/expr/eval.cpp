// Evaluation of blueprint expression trees: operators, truthiness,
// equality and ordering.
#include <cmath>
#include <limits>

#include "absl/container/inlined_vector.h"
#include "graph/blueprint/expr/expr.h"

namespace ombrix::blueprint {

namespace {

using Kind = ExprValue::Kind;
using EvalResult = Expected<ExprValue, BlueprintExprError>;

// The one int64 value whose negation does not fit in an int64; division, remainder and negation
// each test for it.
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();

BlueprintExprError overflow() { return BlueprintExprError::type("integer overflow"); }

bool is_number(const ExprValue& v) { return v.kind() == Kind::Int || v.kind() == Kind::Float; }
// The value must be an Int or a Float, which callers check with is_number first. Ints beyond 2^53
// may be rounded.
double number_as_float(const ExprValue& v) {
  return v.kind() == Kind::Int ? static_cast<double>(v.as_int()) : v.as_float();
}

// Two ints give an int: 7 / 2 is 3, -7 / 2 is -3 and -7 % 2 is -1, as C++ truncates toward zero. A
// result that does not fit is an error, never a wrapped value.
EvalResult int_arithmetic(BinOp op, int64_t a, int64_t b) {
  int64_t out = 0;
  switch (op) {
    case BinOp::Add:
      if (__builtin_add_overflow(a, b, &out)) return unexpected(overflow());
      return ExprValue::integer(out);
    case BinOp::Sub:
      if (__builtin_sub_overflow(a, b, &out)) return unexpected(overflow());
      return ExprValue::integer(out);
    case BinOp::Mul:
      if (__builtin_mul_overflow(a, b, &out)) return unexpected(overflow());
      return ExprValue::integer(out);
    case BinOp::Div:
    case BinOp::Mod:
      if (b == 0) return unexpected(BlueprintExprError::division_by_zero());
      // The quotient would be 2^63, one past the largest int64. Mod needs the test as well, since
      // C++ leaves a % b undefined when a / b does not fit.
      if (a == kMinInt && b == -1) return unexpected(overflow());
      return ExprValue::integer(op == BinOp::Div ? a / b : a % b);
    default: return ExprValue::null();
  }
}

EvalResult arithmetic(BinOp op, const ExprValue& a, const ExprValue& b) {
  // Null is tested before the kinds, so null + "a" and null / 0 are both null and not errors.
  if (a.is_null() || b.is_null()) return ExprValue::null();
  if (op == BinOp::Add && a.kind() == Kind::String && b.kind() == Kind::String)
    return ExprValue::string(a.as_string() + b.as_string());
  if (a.kind() == Kind::Int && b.kind() == Kind::Int) return int_arithmetic(op, a.as_int(), b.as_int());
  // Two ints have already returned, so at least one side is a float here: 1 + 0.5 is 1.5. Bools
  // are not numbers, so true + 1 ends in the type error below.
  if (is_number(a) && is_number(b)) {
    const double x = number_as_float(a), y = number_as_float(b);
    switch (op) {
      case BinOp::Add: return ExprValue::floating(x + y);
      case BinOp::Sub: return ExprValue::floating(x - y);
      case BinOp::Mul: return ExprValue::floating(x * y);
      case BinOp::Div:
        if (y == 0) return unexpected(BlueprintExprError::division_by_zero());
        return ExprValue::floating(x / y);
      case BinOp::Mod: return ExprValue::floating(std::fmod(x, y));
      default: break;
    }
  }
  return unexpected(BlueprintExprError::type(std::string(bin_op_name(op)) + ": incompatible types " +
                                             std::string(a.type_name()) + " and " + std::string(b.type_name())));
}

// -1, 0 or 1 for a < b, a == b, a > b; null operands are the caller's.
Expected<int, BlueprintExprError> compare(const ExprValue& a, const ExprValue& b) {
  // Needs only `<`, so it serves bools (false before true), ints and floats alike.
  auto order = [](auto x, auto y) { return x < y ? -1 : y < x ? 1 : 0; };
  if (a.kind() == Kind::Bool && b.kind() == Kind::Bool) return order(a.as_bool(), b.as_bool());
  // Int pairs are compared before the float path, so large ints that round to the same double
  // still order correctly.
  if (a.kind() == Kind::Int && b.kind() == Kind::Int) return order(a.as_int(), b.as_int());
  if (is_number(a) && is_number(b)) {
    const double x = number_as_float(a), y = number_as_float(b);
    // Every `<` with NaN is false, so `order` would return 0 and make 5 <= NaN true; the error
    // prevents that.
    if (std::isnan(x) || std::isnan(y)) return unexpected(BlueprintExprError::type("NaN comparison"));
    return order(x, y);
  }
  if (a.kind() == Kind::String && b.kind() == Kind::String) {
    const int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return unexpected(BlueprintExprError::type("cmp: incompatible types " + std::string(a.type_name()) + " and " +
                                             std::string(b.type_name())));
}

// A null operand gives null, which is_truthy takes as false: for a null x neither x < 5 nor x >= 5
// holds, yet !(x < 5) is true.
EvalResult ordering(BinOp op, const ExprValue& a, const ExprValue& b) {
  if (a.is_null() || b.is_null()) return ExprValue::null();
  auto c = compare(a, b);
  if (!c) return unexpected(std::move(c).error());
  switch (op) {
    case BinOp::Lt: return ExprValue::boolean(*c < 0);
    case BinOp::Le: return ExprValue::boolean(*c <= 0);
    case BinOp::Gt: return ExprValue::boolean(*c > 0);
    default: return ExprValue::boolean(*c >= 0);
  }
}

// Scans the list with values_equal, so 1 is found in [1.0] and null in [null], and an empty list
// gives false. A null on the right is an error here, not a null result.
EvalResult membership(const ExprValue& needle, const ExprValue& list) {
  if (list.kind() != Kind::List)
    return unexpected(BlueprintExprError::type("in: expected list on right, got " + std::string(list.type_name())));
  for (const ExprValue& item : list.as_list())
    if (values_equal(needle, item)) return ExprValue::boolean(true);
  return ExprValue::boolean(false);
}

EvalResult negate(const ExprValue& v) {
  switch (v.kind()) {
    case Kind::Int:
      // Negating the smallest int64 would overflow, which is undefined in C++.
      if (v.as_int() == kMinInt) return unexpected(overflow());
      return ExprValue::integer(-v.as_int());
    case Kind::Float: return ExprValue::floating(-v.as_float());
    default:
      return unexpected(BlueprintExprError::type("negate: cannot negate " + std::string(v.type_name())));
  }
}

}  // namespace

// Indexed by the enum's value without a bounds check, so the names must stay in the order of BinOp
// and grow with it.
std::string_view bin_op_name(BinOp op) {
  static constexpr std::string_view kNames[] = {"Add", "Sub", "Mul", "Div", "Mod", "Eq", "Ne",
                                                "Lt",  "Le",  "Gt",  "Ge",  "And", "Or", "In"};
  return kNames[static_cast<size_t>(op)];
}

bool is_truthy(const ExprValue& value) {
  switch (value.kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return value.as_bool();
    case Kind::Int: return value.as_int() != 0;
    // NaN differs from 0, so it needs its own test to count as false.
    case Kind::Float: return value.as_float() != 0 && !std::isnan(value.as_float());
    case Kind::String: return !value.as_string().empty();
    case Kind::List: return !value.as_list().empty();
  }
  return false;
}

bool is_aggregate_function(std::string_view name) {
  return name == "sum" || name == "avg" || name == "last" || name == "count" || name == "first" ||
         name == "count_distinct";
}

// Int pairs compare exactly and mixed pairs as doubles, so 1 equals 1.0, while 1 and "1" or 1 and
// true differ. Null equals null. Lists must match in length and, item by item, under these same
// rules, so a list holding NaN does not equal its own copy.
bool values_equal(const ExprValue& a, const ExprValue& b) {
  if (is_number(a) && is_number(b)) {
    if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.as_int() == b.as_int();
    return number_as_float(a) == number_as_float(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i)
        if (!values_equal(x[i], y[i])) return false;
      return true;
    }
    default: return false;
  }
}

// The cases are the positions of the alternatives in Expr::node, from Literal at 0 to List at 5.
// Reordering the variant without this switch would make std::get throw.
Expected<ExprValue, BlueprintExprError> Expr::eval(const ExprContext& context) const {
  switch (node.index()) {
    case 0: return std::get<Literal>(node).value;
    case 1: {
      const std::string& name = std::get<Ident>(node).name;
      if (name == "*") return unexpected(BlueprintExprError::parse("bare '*' only valid inside count(*)"));
      std::optional<ExprValue> v = context.lookup(name);
      // A name the row lacks is an error, whereas a name whose value is null evaluates to null
      // like any other value.
      if (!v) return unexpected(BlueprintExprError::undefined_identifier(name));
      return std::move(*v);
    }
    case 2: {
      const Prefix& p = std::get<Prefix>(node);
      auto v = p.operand->eval(context);
      if (!v) return v;
      // Works on every kind through is_truthy, so !null and !"" are true.
      if (p.op == UnaryOp::Not) return ExprValue::boolean(!is_truthy(*v));
      return negate(*v);
    }
    case 3: {
      const Infix& x = std::get<Infix>(node);
      auto lhs = x.lhs->eval(context);
      if (!lhs) return lhs;
      if (x.op == BinOp::And || x.op == BinOp::Or) {
        const bool left = is_truthy(*lhs);
        // And is settled by a false left side and Or by a true one; either way the result equals
        // `left`. The result is a bool and not an operand: 5 && "a" gives true.
        if (x.op == BinOp::And ? !left : left) return ExprValue::boolean(left);
        auto rhs = x.rhs->eval(context);
        if (!rhs) return rhs;
        return ExprValue::boolean(is_truthy(*rhs));
      }
      auto rhs = x.rhs->eval(context);
      if (!rhs) return rhs;
      switch (x.op) {
        // Equality gives a bool even for nulls, unlike the ordering operators, which give null.
        case BinOp::Eq: return ExprValue::boolean(values_equal(*lhs, *rhs));
        case BinOp::Ne: return ExprValue::boolean(!values_equal(*lhs, *rhs));
        case BinOp::Lt:
        case BinOp::Le:
        case BinOp::Gt:
        case BinOp::Ge: return ordering(x.op, *lhs, *rhs);
        case BinOp::In: return membership(*lhs, *rhs);
        default: return arithmetic(x.op, *lhs, *rhs);
      }
    }
    case 4: {
      const Call& c = std::get<Call>(node);
      // Refused before the arguments are evaluated, so an error inside them, or the star of
      // count(*), does not hide this message.
      if (c.fn == FunctionId::Aggregate) return unexpected(BlueprintExprError::aggregate_outside_context(c.name));
      // Calls rarely take more than four arguments: no allocation per row.
      absl::InlinedVector<ExprValue, 4> args;
      for (const CallArg& a : c.args) {
        auto v = a.value->eval(context);
        if (!v) return v;
        args.push_back(std::move(*v));
      }
      return call_builtin(c.fn, c.name, std::span<ExprValue>(args.data(), args.size()));
    }
    default: {
      const List& l = std::get<List>(node);
      ExprValue::List items;
      items.reserve(l.items.size());
      for (const Expr& e : l.items) {
        auto v = e.eval(context);
        if (!v) return v;
        items.push_back(std::move(*v));
      }
      return ExprValue::list(std::move(items));
    }
  }
}

// Looks the name up on each call, where a parsed Call already carries its FunctionId.
Expected<ExprValue, BlueprintExprError> Expr::call_function(std::string_view name, std::vector<ExprValue>& args) {
  return call_builtin(function_id(name), name, args);
}

}  // namespace ombrix::blueprint
