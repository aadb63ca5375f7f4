// The options of one CALL (its evaluated {key: value} map) and the forgiving
// readers the procedures take them with: a reader looks one option up by its
// exact name and answers the value converted to what the procedure needs,
// or the default when the option is absent or of a kind it does not take.
// None of them fails, except the sample-size reader, which refuses a
// negative count instead of reading it as an enormous one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/values.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// Option name (exact, case-sensitive) -> evaluated value; a name written
// twice keeps the later value.
using ProcedureParams = absl::flat_hash_map<std::string, Value>;

// The option of that name, or nullptr.
inline const Value* find_proc_param(const ProcedureParams& params, std::string_view name) {
  auto it = params.find(absl::string_view(name.data(), name.size()));
  return it == params.end() ? nullptr : &it->second;
}

// Int64 as a float, Float64 as it is.
double proc_param_f64(const ProcedureParams& params, std::string_view name, double fallback);
// Int64 (negative reads as 0), Float64 truncated toward zero (negative and
// NaN read as 0, beyond the largest count as the largest count).
size_t proc_param_usize(const ProcedureParams& params, std::string_view name, size_t fallback);
bool proc_param_bool(const ProcedureParams& params, std::string_view name, bool fallback);
std::optional<std::string> proc_param_string(const ProcedureParams& params, std::string_view name);
// "sample_size": an Int64 count, none when absent or of another kind. A
// negative count fails with a message naming the procedure.
ExecResult<std::optional<size_t>> proc_param_sample_size(const ProcedureParams& params, std::string_view procedure);
// "connection_types": a name, a list of names, or list text; none leaves
// the procedure unrestricted.
std::optional<std::vector<std::string>> proc_param_connection_types(const ProcedureParams& params);
// The output name of a YIELD column (its alias, else the column), or none
// when the column is not yielded.
std::optional<std::string> lookup_alias(const std::vector<YieldColumn>& yield, std::string_view column);

}  // namespace ombrix::cypher
