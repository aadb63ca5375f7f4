// JSON reading for the offshore data set: the whole text is one value with
// only whitespace around it, nesting is bounded (so that no document can
// exhaust the stack of the writers that walk it), and a member given twice
// is either an error or keeps its last value. Errors are the reader's text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace ombrix::sodir {

using Json = nlohmann::json;

inline constexpr size_t kMaxJsonDepth = 128;

struct JsonRules {
  bool reject_duplicates = false;
  size_t max_depth = kMaxJsonDepth;
};

Expected<Json, std::string> parse_json(std::string_view text, JsonRules rules = {});

// Compact JSON text of a string value (quotes and escapes), as the writer spells it.
std::string json_quote(std::string_view s);

}  // namespace ombrix::sodir
