// The text_score rewrite: every text_score(node, column, text [, metric])
// call becomes vector_score(node, column + "_emb", $__ts_N [, metric]),
// each distinct query text under one generated parameter, so that the
// texts can be embedded in one batch and the optimiser sees only
// vector_score calls.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/languages/cypher/parser/mod.h"
#include "graph/languages/cypher/planner/mod.h"

namespace ombrix::cypher {

// (generated parameter name, query text), each text once, in order of
// first use.
using TextScoreTexts = std::vector<std::pair<std::string, std::string>>;

// Rewrites the calls of every clause whose expressions are evaluated
// (WHERE, RETURN with its HAVING, WITH with its WHERE, ORDER BY, SKIP,
// LIMIT, UNWIND, and the expressions of CREATE, SET, MERGE and DELETE) and
// returns the texts; the first malformed call's message
// otherwise. A generated name never takes a name `params` holds already.
Expected<TextScoreTexts, std::string> rewrite_text_scores(Query& query, const QueryParams& params);

// A query vector as the text vector_score reads: "[1, 0.5]", each component
// in its shortest form that reads back to the same 32-bit float.
std::string vector_text(const std::vector<float>& v);

}  // namespace ombrix::cypher
