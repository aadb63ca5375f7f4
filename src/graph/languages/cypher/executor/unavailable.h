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

// Whether a MATCH assigns a shortestPath (anywhere), which only the
// shortest-path step answers (no fused operator takes it); that step
// refuses one that is not the first path assignment.
inline bool has_shortest_path(const MatchClause& m) {
  for (const PathAssignment& a : m.path_assignments)
    if (a.is_shortest_path) return true;
  return false;
}

}  // namespace ombrix::cypher
