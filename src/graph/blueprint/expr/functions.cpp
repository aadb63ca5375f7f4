// The built-in functions of blueprint expressions.
#include "graph/blueprint/expr/functions.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "graph/blueprint/expr/expr.h"
#include "graph/languages/cypher/executor/scalar_functions.h"

namespace ombrix::blueprint {

namespace {

using Kind = ExprValue::Kind;
using Args = std::span<ExprValue>;
using EvalResult = Expected<ExprValue, BlueprintExprError>;

// Builds the error for an argument of the wrong type or form. Unknown names, aggregates and wrong
// argument counts get their own error kinds in call_builtin.
BlueprintExprError type_error(std::string message) { return BlueprintExprError::type(std::move(message)); }

std::string type_of(const ExprValue& v) { return std::string(v.type_name()); }

// Bools count as 1.0 and 0.0, while null, strings and lists are errors, so text is not parsed as a
// number. An int beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.0.
Expected<double, BlueprintExprError> to_float(const ExprValue& v) {
  switch (v.kind()) {
    case Kind::Bool: return v.as_bool() ? 1.0 : 0.0;
    case Kind::Int: return static_cast<double>(v.as_int());
    case Kind::Float: return v.as_float();
    default: return unexpected(type_error("expected float, got " + type_of(v)));
  }
}

// Truncates toward zero, saturating at the int range; NaN gives 0.
int64_t saturating_int(double d) {
  // NaN has to be caught first: it compares false with both bounds and would reach the cast, which
  // is undefined for it.
  if (std::isnan(d)) return 0;
  // The bound is 2^63, written as a double because the largest int, 2^63 - 1, has no exact double.
  // The test is >= since 2^63 itself is already out of range.
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  // Here the test is strict: -2^63 is exactly the smallest int, so it can still go through the
  // cast.
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// The int counterpart of to_float, accepting the same kinds. A float loses its fraction toward
// zero: 2.9 gives 2 and -2.9 gives -2.
Expected<int64_t, BlueprintExprError> to_int(const ExprValue& v) {
  switch (v.kind()) {
    case Kind::Bool: return v.as_bool() ? 1 : 0;
    case Kind::Int: return v.as_int();
    case Kind::Float: return saturating_int(v.as_float());
    default: return unexpected(type_error("expected int, got " + type_of(v)));
  }
}

// Shared path of the one-argument math functions: convert, apply `f`, wrap as a float. The result
// is a float even for an int argument, and what `f` gives outside its domain, such as the NaN of
// sqrt(-1), is returned as a value and not as an error.
EvalResult float_of(const ExprValue& v, double (*f)(double)) {
  auto x = to_float(v);
  if (!x) return unexpected(std::move(x).error());
  return ExprValue::floating(f(*x));
}

// Keeps the kind of its argument, unlike the functions that go through float_of. It also takes no
// bool, which to_float would accept.
EvalResult abs_of(const ExprValue& v) {
  if (v.kind() == Kind::Int) {
    // The absolute value of the smallest int is beyond the int range.
    if (v.as_int() == std::numeric_limits<int64_t>::min())
      return unexpected(type_error("integer overflow"));
    // The negation cannot overflow, as the smallest int has been turned away above.
    return ExprValue::integer(v.as_int() < 0 ? -v.as_int() : v.as_int());
  }
  if (v.kind() == Kind::Float) return ExprValue::floating(std::fabs(v.as_float()));
  return unexpected(type_error("abs: expected number, got " + type_of(v)));
}

// Natural logarithm with one argument, logarithm to the base args[1] with two. call_builtin has
// already checked that there are one or two, so args[0] exists.
EvalResult log_of(Args args) {
  auto x = to_float(args[0]);
  if (!x) return unexpected(std::move(x).error());
  if (args.size() == 1) return ExprValue::floating(std::log(*x));
  auto base = to_float(args[1]);
  if (!base) return unexpected(std::move(base).error());
  // Change of base: log(8, 2) is about 2.079 / 0.693, that is 3 up to rounding.
  return ExprValue::floating(std::log(*x) / std::log(*base));
}

// Computes in doubles even for two ints, so pow(2, 10) gives the float 1024.0. An error in the
// first argument is reported before one in the second.
EvalResult pow_of(Args args) {
  auto x = to_float(args[0]);
  if (!x) return unexpected(std::move(x).error());
  auto y = to_float(args[1]);
  if (!y) return unexpected(std::move(y).error());
  return ExprValue::floating(std::pow(*x, *y));
}

// 10 to the `d` by repeated multiplication; once the power is infinite (or,
// for negative d, its reciprocal zero) further steps cannot change it.
double power_of_ten(int32_t d) {
  double p = 1.0;
  // Widened before the negation, because the smallest int32_t has no positive counterpart in 32
  // bits.
  const int64_t steps = d < 0 ? -int64_t{d} : int64_t{d};
  // The power becomes infinite at the 309th step, so a huge `d` costs no more than that.
  for (int64_t i = 0; i < steps && !std::isinf(p); ++i) p *= 10.0;
  // For d = -2 the loop builds 100 and the result is 0.01.
  return d < 0 ? 1.0 / p : p;
}

EvalResult round_of(Args args) {
  auto x = to_float(args[0]);
  if (!x) return unexpected(std::move(x).error());
  // std::round takes halves away from zero: 2.5 gives 3.0 and -2.5 gives -3.0. The result is a
  // float even when the argument is an int.
  if (args.size() == 1) return ExprValue::floating(std::round(*x));
  auto d = to_int(args[1]);
  if (!d) return unexpected(std::move(d).error());
  const double p = power_of_ten(static_cast<int32_t>(*d));
  // Shifts the wanted digit to the units place, rounds, and shifts back. With d = 2, 3.14159
  // becomes 314.159, then 314, then 3.14. With d = -2, 1234 becomes 12.34, then 12, then 1200.
  return ExprValue::floating(std::round(*x * p) / p);
}

// min and max: the first of equal values wins and keeps its kind.
EvalResult extreme(Args args, std::string_view name, bool want_max) {
  // A linear scan with args[0] as the first candidate, so at least one argument is needed, which
  // arity_of ensures. A single argument is returned as it is, whatever its kind, since nothing is
  // compared with it.
  size_t best = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    const ExprValue& b = args[best];
    const ExprValue& c = args[i];
    int order = 0;  // c against b
    // Two ints are compared as ints, since large neighbours could become equal as doubles.
    if (b.kind() == Kind::Int && c.kind() == Kind::Int) {
      order = c.as_int() < b.as_int() ? -1 : c.as_int() > b.as_int() ? 1 : 0;
    } else if ((b.kind() == Kind::Int || b.kind() == Kind::Float) && (c.kind() == Kind::Int || c.kind() == Kind::Float)) {
      // A mixed pair is compared as doubles, but the winner is returned in its own kind: min(1,
      // 1.0) gives the int 1, min(1.0, 1) the float.
      const double x = b.kind() == Kind::Int ? static_cast<double>(b.as_int()) : b.as_float();
      const double y = c.kind() == Kind::Int ? static_cast<double>(c.as_int()) : c.as_float();
      // NaN has no order against other numbers, so the result would depend on the order of the
      // arguments.
      if (std::isnan(x) || std::isnan(y)) return unexpected(type_error(std::string(name) + ": NaN"));
      order = y < x ? -1 : y > x ? 1 : 0;
    } else if (b.kind() == Kind::String && c.kind() == Kind::String) {
      // Strings are ordered by their bytes, without regard to locale: "Z" comes before "a".
      const int cmp = c.as_string().compare(b.as_string());
      order = cmp < 0 ? -1 : cmp > 0 ? 1 : 0;
    } else {
      // Reached by bools, nulls and lists too, and by a string paired with a number.
      return unexpected(type_error(std::string(name) + ": incompatible types"));
    }
    // The strict comparison is what lets the earlier of two equal values win.
    if (want_max ? order > 0 : order < 0) best = i;
  }
  return args[best];
}

// The length of a string is counted in code points, not bytes: bytes of the form 10xxxxxx continue
// a character and are skipped. "é", stored as C3 A9, has length 1.
EvalResult len_of(const ExprValue& v) {
  if (v.kind() == Kind::String) {
    int64_t n = 0;
    for (char ch : v.as_string())
      if ((static_cast<unsigned char>(ch) & 0xC0) != 0x80) ++n;
    return ExprValue::integer(n);
  }
  if (v.kind() == Kind::List) return ExprValue::integer(static_cast<int64_t>(v.as_list().size()));
  return unexpected(type_error("len: expected string or list, got " + type_of(v)));
}

// Both directions use the Cypher executor's case mapping rather than an ASCII one, so the result
// may differ from the input in byte length.
EvalResult case_of(const ExprValue& v, bool upper) {
  if (v.kind() != Kind::String)
    return unexpected(type_error(std::string(upper ? "upper" : "lower") + ": expected string, got " + type_of(v)));
  return ExprValue::string(upper ? cypher::unicode_upper(v.as_string()) : cypher::unicode_lower(v.as_string()));
}

// An index is a boundary unless it points at a UTF-8 continuation byte; the end of the string and
// beyond count as boundaries, which also keeps s[i] in range.
bool is_char_boundary(const std::string& s, size_t i) {
  return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// The decimal field at bytes [from, to) of a YYYY-MM-DD text.
Expected<int64_t, BlueprintExprError> date_field(const ExprValue& v, size_t from, size_t to) {
  if (v.kind() != Kind::String)
    return unexpected(type_error("date function: expected string YYYY-MM-DD, got " + type_of(v)));
  const std::string& s = v.as_string();
  // Only the text up to `to` has to be there, so the year of "2024" works while its month is too
  // short. The boundary tests keep a field from cutting a multi-byte character in two.
  if (s.size() < to || !is_char_boundary(s, from) || !is_char_boundary(s, to))
    return unexpected(type_error("date too short: " + s));
  const char* first = s.data() + from;
  const char* last = s.data() + to;
  // An optional sign, then digits; from_chars takes '-' but not '+'.
  const bool plus = first < last && *first == '+';
  if (plus) ++first;
  int64_t out = 0;
  auto r = std::from_chars(first, last, out);
  // The number must fill the whole field: the month of "2024-3-15" is read from "3-", where
  // from_chars stops at the '-', so it fails. The last test rejects "+-", since from_chars would
  // accept the '-' left after the skipped '+'.
  if (r.ec != std::errc() || r.ptr != last || (plus && *first == '-'))
    return unexpected(type_error("invalid date field in '" + s + "'"));
  return out;
}

// Each part is cut from fixed positions: in "2024-03-15" the year is bytes 0 to 3, the month 5 and
// 6, the day 8 and 9. Only the requested field is parsed.
EvalResult date_part(const ExprValue& v, FunctionId id) {
  switch (id) {
    case FunctionId::Year: {
      auto y = date_field(v, 0, 4);
      if (!y) return unexpected(std::move(y).error());
      return ExprValue::integer(*y);
    }
    case FunctionId::Day: {
      auto d = date_field(v, 8, 10);
      if (!d) return unexpected(std::move(d).error());
      return ExprValue::integer(*d);
    }
    // Month and Quarter, the two remaining ids that call_builtin sends here.
    default: {
      auto m = date_field(v, 5, 7);
      if (!m) return unexpected(std::move(m).error());
      // Months 1 to 3 give (m - 1) / 3 = 0 and so quarter 1; month 4 gives 1 + 1 = 2 and month 12
      // gives 3 + 1 = 4.
      return ExprValue::integer(id == FunctionId::Quarter ? (*m - 1) / 3 + 1 : *m);
    }
  }
}

// Checks the count itself, as arity_of sets none for these two functions; too few arguments are
// therefore a type error. Arguments after the second are ignored.
EvalResult affix(Args args, std::string_view name, bool at_start) {
  if (args.size() < 2 || args[0].kind() != Kind::String || args[1].kind() != Kind::String)
    return unexpected(type_error(std::string(name) + ": expected two strings"));
  std::string_view s = args[0].as_string();
  return ExprValue::boolean(at_start ? s.starts_with(args[1].as_string()) : s.ends_with(args[1].as_string()));
}

// The accepted argument counts, and how an Arity error shows them.
struct Arity {
  // Both bounds are inclusive.
  size_t min;
  size_t max;  // SIZE_MAX: no upper bound
  std::string_view text;
};

// nullopt makes call_builtin skip the count check, so the function must cope with any number of
// arguments, even none. A new function that takes other than one argument needs a case here, or
// the default will hold it to exactly one.
std::optional<Arity> arity_of(FunctionId id) {
  constexpr size_t kAny = std::numeric_limits<size_t>::max();
  switch (id) {
    case FunctionId::If: return Arity{3, 3, "3"};
    case FunctionId::Log:
    case FunctionId::Round: return Arity{1, 2, "1 or 2"};
    case FunctionId::Pow:
    case FunctionId::Contains: return Arity{2, 2, "2"};
    case FunctionId::Min:
    // The escape takes four hex digits, so the text is the sign for "greater than or equal"
    // followed by 1.
    case FunctionId::Max: return Arity{1, kAny, "\u22651"};
    case FunctionId::Concat:
    case FunctionId::Coalesce:
    case FunctionId::StartsWith:
    case FunctionId::EndsWith:
    case FunctionId::Unknown:
    case FunctionId::Aggregate: return std::nullopt;
    default: return Arity{1, 1, "1"};
  }
}

}  // namespace

FunctionId function_id(std::string_view name) {
  // Built on the first call and never freed, so it stays usable during static destruction at exit.
  // The keys view string literals, and a lookup builds no string.
  static const auto* table = new absl::flat_hash_map<std::string_view, FunctionId>{
      {"if", FunctionId::If},          {"abs", FunctionId::Abs},         {"exp", FunctionId::Exp},
      {"log", FunctionId::Log},        {"pow", FunctionId::Pow},         {"min", FunctionId::Min},
      {"max", FunctionId::Max},        {"int", FunctionId::Int},         {"float", FunctionId::Float},
      {"len", FunctionId::Len},        {"ceil", FunctionId::Ceil},       {"floor", FunctionId::Floor},
      {"sqrt", FunctionId::Sqrt},      {"round", FunctionId::Round},     {"lower", FunctionId::Lower},
      {"upper", FunctionId::Upper},    {"year", FunctionId::Year},       {"month", FunctionId::Month},
      {"day", FunctionId::Day},        {"quarter", FunctionId::Quarter}, {"string", FunctionId::String},
      {"concat", FunctionId::Concat},  {"coalesce", FunctionId::Coalesce}, {"contains", FunctionId::Contains},
      {"starts_with", FunctionId::StartsWith}, {"ends_with", FunctionId::EndsWith},
      {"sum", FunctionId::Aggregate},  {"avg", FunctionId::Aggregate},   {"last", FunctionId::Aggregate},
      {"count", FunctionId::Aggregate}, {"first", FunctionId::Aggregate},
      {"count_distinct", FunctionId::Aggregate},
  };
  auto it = table->find(name);
  // An unknown name is no error at this point; it fails only when call_builtin runs with the id.
  return it == table->end() ? FunctionId::Unknown : it->second;
}

// The checks run in a fixed order: unknown name, aggregate, argument count, then the function's
// own type checks. The cases below index `args` directly and rely on the count check for that.
Expected<ExprValue, BlueprintExprError> call_builtin(FunctionId id, std::string_view name, Args args) {
  if (id == FunctionId::Unknown) return unexpected(BlueprintExprError::unknown_function(std::string(name)));
  if (id == FunctionId::Aggregate)
    return unexpected(BlueprintExprError::aggregate_outside_context(std::string(name)));
  if (auto a = arity_of(id); a && (args.size() < a->min || args.size() > a->max))
    return unexpected(BlueprintExprError::arity(std::string(name), std::string(a->text), args.size()));
  switch (id) {
    // Both branches arrive already evaluated, so this only picks one and moves it out.
    case FunctionId::If: return std::move(args[is_truthy(args[0]) ? 1 : 2]);
    case FunctionId::Abs: return abs_of(args[0]);
    // The lambda has no captures and so converts to the plain function pointer float_of takes; it
    // also selects the double overload of std::exp.
    case FunctionId::Exp: return float_of(args[0], [](double x) { return std::exp(x); });
    case FunctionId::Log: return log_of(args);
    case FunctionId::Pow: return pow_of(args);
    case FunctionId::Min: return extreme(args, name, false);
    case FunctionId::Max: return extreme(args, name, true);
    case FunctionId::Int: {
      auto i = to_int(args[0]);
      if (!i) return unexpected(std::move(i).error());
      return ExprValue::integer(*i);
    }
    // The identity function: the work is done by the conversion in float_of.
    case FunctionId::Float: return float_of(args[0], [](double x) { return x; });
    case FunctionId::Len: return len_of(args[0]);
    case FunctionId::Ceil: return float_of(args[0], [](double x) { return std::ceil(x); });
    case FunctionId::Floor: return float_of(args[0], [](double x) { return std::floor(x); });
    case FunctionId::Sqrt: return float_of(args[0], [](double x) { return std::sqrt(x); });
    case FunctionId::Round: return round_of(args);
    case FunctionId::Lower: return case_of(args[0], false);
    case FunctionId::Upper: return case_of(args[0], true);
    case FunctionId::Year:
    case FunctionId::Month:
    case FunctionId::Day:
    case FunctionId::Quarter: return date_part(args[0], id);
    case FunctionId::String: return ExprValue::string(args[0].text());
    case FunctionId::Concat: {
      std::string out;
      for (const ExprValue& v : args) v.append_text(out);
      return ExprValue::string(std::move(out));
    }
    case FunctionId::Coalesce:
      // Takes the first argument that is not null. With only nulls, or no arguments at all, the
      // result is null.
      for (ExprValue& v : args)
        if (!v.is_null()) return std::move(v);
      return ExprValue::null();
    case FunctionId::Contains:
      if (args[0].kind() != Kind::String || args[1].kind() != Kind::String)
        return unexpected(type_error("contains: expected two strings"));
      // An empty second string is found at position 0, so the answer is then true.
      return ExprValue::boolean(args[0].as_string().find(args[1].as_string()) != std::string::npos);
    case FunctionId::StartsWith: return affix(args, "starts_with", true);
    case FunctionId::EndsWith: return affix(args, "ends_with", false);
    default: return unexpected(BlueprintExprError::unknown_function(std::string(name)));
  }
}

}  // namespace ombrix::blueprint
