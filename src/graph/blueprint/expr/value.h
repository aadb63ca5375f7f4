// The values and errors of the blueprint expression language.
//
// `ExprValue` is one of six kinds (null, bool, int, float, string, list);
// copies are deep. `BlueprintExprError` is every failure of parsing or
// evaluating an expression; callers show it by `display()` inside their own
// messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix::blueprint {

struct ExprValue {
  using List = std::vector<ExprValue>;
  // The kinds, in this order.
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, List };

  std::variant<std::monostate, bool, int64_t, double, std::string, List> v;

  ExprValue() = default;
  static ExprValue null() { return ExprValue(); }
  static ExprValue boolean(bool b) { return make(b); }
  static ExprValue integer(int64_t i) { return make(i); }
  static ExprValue floating(double d) { return make(d); }
  static ExprValue string(std::string s) { return make(std::move(s)); }
  static ExprValue list(List items) { return make(std::move(items)); }

  Kind kind() const { return static_cast<Kind>(v.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<bool>(v); }
  int64_t as_int() const { return std::get<int64_t>(v); }
  double as_float() const { return std::get<double>(v); }
  const std::string& as_string() const { return std::get<std::string>(v); }
  const List& as_list() const { return std::get<List>(v); }

  // "null", "bool", "int", "float", "string" or "list".
  std::string_view type_name() const;
  // The text form of `string` and `concat`: null "null", bools "true" /
  // "false", ints in decimal, floats in shortest positional form without a
  // trailing ".0" (NaN, inf, -inf), strings unquoted, lists "[a, b]".
  std::string text() const;
  void append_text(std::string& out) const;

 private:
  template <class T>
  static ExprValue make(T&& x) {
    ExprValue out;
    out.v = std::forward<T>(x);
    return out;
  }
};

// "null", "bool", ... for a kind.
std::string_view kind_type_name(ExprValue::Kind kind);

class BlueprintExprError {
 public:
  // The variants, in this order.
  enum class Kind : uint8_t { Parse, UndefinedIdentifier, UnknownFunction, Arity, Type, DivisionByZero,
                              AggregateOutsideContext };

  static BlueprintExprError parse(std::string message) { return {Kind::Parse, std::move(message)}; }
  static BlueprintExprError undefined_identifier(std::string name) {
    return {Kind::UndefinedIdentifier, std::move(name)};
  }
  static BlueprintExprError unknown_function(std::string name) { return {Kind::UnknownFunction, std::move(name)}; }
  static BlueprintExprError arity(std::string function, std::string expected, size_t got) {
    BlueprintExprError e{Kind::Arity, std::move(function)};
    e.expected_ = std::move(expected);
    e.got_ = got;
    return e;
  }
  static BlueprintExprError type(std::string message) { return {Kind::Type, std::move(message)}; }
  static BlueprintExprError division_by_zero() { return {Kind::DivisionByZero, {}}; }
  static BlueprintExprError aggregate_outside_context(std::string function) {
    return {Kind::AggregateOutsideContext, std::move(function)};
  }

  Kind kind() const { return kind_; }
  // The message, name or function name of the variant (empty for
  // DivisionByZero).
  const std::string& detail() const { return detail_; }

  // "parse: {}", "undefined identifier: {}", "unknown function: {}",
  // "{}: expected {} args, got {}", "type error: {}", "division by zero",
  // "aggregate function '{}' used outside aggregate context".
  std::string display() const;

 private:
  BlueprintExprError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  std::string expected_;
  size_t got_ = 0;
};

}  // namespace ombrix::blueprint
