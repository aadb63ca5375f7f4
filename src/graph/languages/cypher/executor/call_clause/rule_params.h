// The parameter and YIELD helpers of the rule procedures (and of ob_knn):
// strict string options with a usage hint when one is missing, and the
// mandatory YIELD columns. Messages name the canonical procedure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/procedure_params.h"

namespace ombrix::cypher {

struct RuleParamSpec {
  std::string_view name;
  bool required = false;
};
// The parameters of a rule (or ob_knn) in hint order; empty for any other name.
std::vector<RuleParamSpec> rule_param_specs(std::string_view procedure);
// " Accepted parameters — required: [...], optional: [...]." or "".
std::string procedure_usage_hint(std::string_view procedure);

ExecResult<std::string> require_string_param(const ProcedureParams& params, std::string_view name,
                                             std::string_view procedure);
ExecResult<std::optional<std::string>> optional_string_param(const ProcedureParams& params, std::string_view name,
                                                             std::string_view procedure);
// Int64 as it is, Float64 truncated toward zero (saturating), else the default.
int64_t proc_param_i64(const ProcedureParams& params, std::string_view name, int64_t fallback);
// The binding name of a mandatory column.
ExecResult<std::string> resolve_yield_column(const std::vector<YieldColumn>& yield, std::string_view procedure,
                                             std::string_view column);

}  // namespace ombrix::cypher
