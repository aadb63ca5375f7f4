// The built-in functions of blueprint expressions, by resolved name.
//
// A call's name is resolved once when the expression is parsed, so that
// evaluating a row does no text work to find its functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "graph/blueprint/expr/value.h"

namespace ombrix::blueprint {

enum class FunctionId : uint8_t {
  Unknown,    // no such function: fails when called
  Aggregate,  // sum, avg, ...: only the aggregate operation computes these
  If, Abs, Exp, Log, Pow, Min, Max, Int, Float, Len, Ceil, Floor, Sqrt, Round, Lower, Upper,
  Year, Month, Day, Quarter, String, Concat, Coalesce, Contains, StartsWith, EndsWith,
};

// Exact, case-sensitive.
FunctionId function_id(std::string_view name);

// Applies the function `id` (named `name` in messages) to evaluated
// arguments, which it may move from.
Expected<ExprValue, BlueprintExprError> call_builtin(FunctionId id, std::string_view name,
                                                     std::span<ExprValue> args);

}  // namespace ombrix::blueprint
