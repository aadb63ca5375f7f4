// Small rules the compute operations share: how `group_by` names become
// column positions, and under which property type name a column of
// computed values is declared.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "graph/blueprint/expr/value.h"

namespace ombrix::blueprint {

// The operation whose `group_by` is resolved; it decides the message.
enum class GroupByCaller { Aggregate, Chain };

// The position of the first header equal to each name (exact, case-
// sensitive), in order; the first missing name fails with the caller's
// message ("aggregate: group_by '{}' not in headers" or "chain: group_by
// column '{}' not in csv headers").
Expected<std::vector<size_t>, std::string> resolve_group_by_columns(const std::vector<std::string>& names,
                                                                    const std::vector<std::string>& headers,
                                                                    GroupByCaller caller);

// "string" for null, string and list values, else "bool", "int", "float".
std::string_view value_kind_type_name(ExprValue::Kind kind);

}  // namespace ombrix::blueprint
