// Query features whose execution is not built yet. They fail with a clear
// message instead of running with a wrong answer.
#pragma once

#include <optional>
#include <string>

#include "graph/languages/cypher/parser/mod.h"

namespace ombrix::cypher {

inline std::string not_available_message(std::string_view feature) {
  std::string text(feature);
  text += " is not available yet";
  return text;
}

// The refusal of a MATCH or OPTIONAL MATCH that needs a missing feature.
inline std::optional<std::string> unavailable_match_feature(const MatchClause& m) {
  for (const PathAssignment& a : m.path_assignments) {
    if (a.is_shortest_path) return not_available_message("shortestPath");
  }
  return std::nullopt;
}

}  // namespace ombrix::cypher
