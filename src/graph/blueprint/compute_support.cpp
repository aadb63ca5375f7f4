/*
 * Pure lookups that turn column names into positions and value kinds into type names, with no
 * state kept between calls.
 */
#include "graph/blueprint/compute_support.h"

#include <algorithm>

namespace ombrix::blueprint {

Expected<std::vector<size_t>, std::string> resolve_group_by_columns(const std::vector<std::string>& names,
                                                                    const std::vector<std::string>& headers,
                                                                    GroupByCaller caller) {
  std::vector<size_t> out;
  out.reserve(names.size());
  // A name listed twice gives its position twice, and an empty list gives an empty result. With
  // headers id, city, city, the name "city" resolves to 1, so a later column of the same name is
  // not reached.
  for (const std::string& name : names) {
    auto it = std::find(headers.begin(), headers.end(), name);
    if (it == headers.end())
      return unexpected(caller == GroupByCaller::Aggregate ? "aggregate: group_by '" + name + "' not in headers"
                                                           : "chain: group_by column '" + name + "' not in csv headers");
    out.push_back(static_cast<size_t>(it - headers.begin()));
  }
  return out;
}

std::string_view value_kind_type_name(ExprValue::Kind kind) {
  switch (kind) {
    case ExprValue::Kind::Bool: return "bool";
    case ExprValue::Kind::Int: return "int";
    case ExprValue::Kind::Float: return "float";
    default: return "string";
  }
}

}  // namespace ombrix::blueprint
