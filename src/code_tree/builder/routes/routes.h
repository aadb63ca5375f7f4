// The HTTP routes a Python web application declares, found in the recorded
// source text alone: Flask-style and FastAPI-style decorators and Django
// `urlpatterns` lists. Nothing is reported; text that does not fit is
// passed over, and every occurrence is kept (ids may repeat).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_tree/builder/column_tables.h"
#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

struct RouteInfo {
  std::string id;  // framework::method::path
  std::string name;
  std::string path;  // as written between the quotes
  std::string method;
  std::string framework;  // "flask", "fastapi" or "django"
  std::string file_path;
  uint32_t line_number = 0;
};

struct RouteSet {
  std::vector<RouteInfo> routes;
  std::vector<PairRow> handlers;  // (route id, function qualified name)
};

// Flask routes first, then FastAPI, then Django.
RouteSet extract_routes(const std::vector<FunctionInfo>& functions, const std::vector<ConstantInfo>& constants);

// The raw content of the first string literal at the start of `text`
// (after spaces and tabs); none without one.
std::optional<std::string> first_string_literal(std::string_view text);

}  // namespace ombrix::code_tree
