// The query-language references of describe: fixed texts for agents that
// document the Cypher dialect and the fluent method-chaining API, either
// compact or as detailed sections chosen by topic. The texts are stored
// already escaped and written as stored; they never depend on the graph.
#pragma once

#include <string>
#include <vector>

#include "common/result.h"

namespace ombrix::describe {

void cypher_reference_compact(std::string& out);
// Appends "<cypher>", the section of each topic in the order given (topics
// are upper-cased, nothing trimmed) and "</cypher>"; no topics: the compact
// text. An unknown topic stops at once with "Unknown Cypher topic '…'".
Expected<void, std::string> cypher_reference_full(std::string& out, const std::vector<std::string>& topics);

void fluent_reference_compact(std::string& out);
// The fluent twin: topics are lower-cased, root element fluent_api.
Expected<void, std::string> fluent_reference_full(std::string& out, const std::vector<std::string>& topics);

}  // namespace ombrix::describe
