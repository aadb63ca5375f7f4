/*
 * Reads the options and yield columns of a CALL for the procedures and words the errors when they
 * do not fit. A fixed table lists the accepted parameters of some procedures, but it serves only
 * to describe them in hints; what is required is enforced by the functions that read the options.
 * Those find a value by name, check its tag, and return the value, a fallback or an error that
 * names the procedure and the parameter.
 */
#include "graph/languages/cypher/executor/call_clause/rule_params.h"

#include <utility>

#include "graph/languages/cypher/executor/helpers.h"

namespace ombrix::cypher {

namespace {

// The order of the parameters is the order in which the usage hint lists them.
struct RuleParamEntry {
  std::string_view procedure;
  std::vector<RuleParamSpec> params;
};

const std::vector<RuleParamEntry>& rule_param_table() {
  static const std::vector<RuleParamEntry> table = {
      {"cardinality_violation", {{"type", true}, {"edge", true}, {"min", false}, {"max", false}}},
      {"cycle_2step", {{"type", true}, {"edge", true}}},
      {"duplicate_title", {{"type", true}}},
      {"inverse_violation", {{"rel_a", true}, {"rel_b", true}}},
      {"ob_knn", {{"lat", true}, {"lon", true}, {"target_type", true}, {"k", false}}},
      {"missing_inbound_edge", {{"type", true}, {"edge", true}}},
      {"missing_required_edge", {{"type", true}, {"edge", true}}},
      {"null_property", {{"type", true}, {"property", true}}},
      {"orphan_node", {{"type", true}, {"link_type", false}, {"direction", false}}},
      {"parallel_edges", {{"edge", true}}},
      {"self_loop", {{"type", true}, {"edge", true}}},
      {"transitivity_violation", {{"rel", true}}},
      {"type_domain_violation", {{"edge", true}, {"expected_source", true}}},
      {"type_range_violation", {{"edge", true}, {"expected_target", true}}},
  };
  return table;
}

std::string string_error(std::string_view procedure, std::string_view name, const Value& v) {
  return "CALL " + std::string(procedure) + ": parameter '" + std::string(name) + "' must be a string, got " +
         v.debug_text();
}

}  // namespace

// Returns a copy, empty for a procedure that is not in the table. Names are compared exactly, in
// lower case.
std::vector<RuleParamSpec> rule_param_specs(std::string_view procedure) {
  for (const RuleParamEntry& e : rule_param_table())
    if (e.procedure == procedure) return e.params;
  return {};
}

// Starts with a space so that it can be appended to a finished sentence. For ob_knn the lists read
// required: [lat, lon, target_type], optional: [k]. A procedure without specs gives an empty hint.
std::string procedure_usage_hint(std::string_view procedure) {
  const std::vector<RuleParamSpec> specs = rule_param_specs(procedure);
  if (specs.empty()) return "";
  std::string required, optional;
  for (const RuleParamSpec& s : specs) {
    std::string& list = s.required ? required : optional;
    if (!list.empty()) list += ", ";
    list += s.name;
  }
  std::string parts;
  if (!required.empty()) parts += "required: [" + required + "]";
  // The comma is added only after a required list, so a procedure with optional parameters alone
  // would not start with one.
  if (!optional.empty()) parts += std::string(parts.empty() ? "" : ", ") + "optional: [" + optional + "]";
  return " Accepted parameters \xE2\x80\x94 " + parts + ".";
}

ExecResult<std::string> require_string_param(const ProcedureParams& params, std::string_view name,
                                             std::string_view procedure) {
  const Value* v = find_proc_param(params, name);
  if (!v) {
    const std::string p(procedure), n(name);
    return unexpected("CALL " + p + ": missing required parameter '" + n + "'. Use map syntax \xE2\x80\x94 e.g. CALL " +
                      p + "({" + n + ": 'X'})." + procedure_usage_hint(procedure));
  }
  if (v->tag() != ValueTag::String) return unexpected(string_error(procedure, name, *v));
  return v->as_string();
}

// Absence is a success with an empty optional, while a value that is not a string is an error, so
// a mistyped option is not mistaken for one left out.
ExecResult<std::optional<std::string>> optional_string_param(const ProcedureParams& params, std::string_view name,
                                                             std::string_view procedure) {
  const Value* v = find_proc_param(params, name);
  if (!v) return std::optional<std::string>();
  if (v->tag() != ValueTag::String) return unexpected(string_error(procedure, name, *v));
  return std::optional<std::string>(v->as_string());
}

// Reports no error: a value that is not a number, such as '5', gives the fallback just as an
// absent one does. A Float64 goes through truncate_to_int64.
int64_t proc_param_i64(const ProcedureParams& params, std::string_view name, int64_t fallback) {
  const Value* v = find_proc_param(params, name);
  if (!v) return fallback;
  if (v->tag() == ValueTag::Int64) return v->as_int64();
  if (v->tag() == ValueTag::Float64) return truncate_to_int64(v->as_float64());
  return fallback;
}

ExecResult<std::string> resolve_yield_column(const std::vector<YieldColumn>& yield, std::string_view procedure,
                                             std::string_view column) {
  if (auto name = lookup_alias(yield, column)) return std::move(*name);
  std::string got = "[";
  // Lists the column names as yielded, without their aliases, in the form ["node", "count"].
  for (size_t i = 0; i < yield.size(); ++i) got += (i ? ", \"" : "\"") + yield[i].name + "\"";
  got += "]";
  return unexpected("CALL " + std::string(procedure) + ": must YIELD '" + std::string(column) + "'. Got " + got + ".");
}

}  // namespace ombrix::cypher
