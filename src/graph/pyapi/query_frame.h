// The rows of a read-only Cypher query as a frame table: what add_connections
// takes in its query mode. Defined with the Cypher entry (ob_cypher.cpp), so
// that the connection loader does not compile the Cypher engine.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace ombrix {
class DataFrame;  // datatypes/dataframe.h
class DirGraph;   // graph/dir_graph.h
}  // namespace ombrix

namespace ombrix::py {

// The result of `query` over `graph`, one frame column per result column;
// node references and node values (`RETURN a`) stand for the nodes' ids.
// nullopt with the Python error set: ArgumentError for a syntax error or a
// result that makes no frame, ValueError for a write clause, the execution
// error of the add_connections query otherwise. Holds the interpreter lock.
std::optional<DataFrame> connection_query_frame(std::shared_ptr<const DirGraph> graph, const std::string& query);

}  // namespace ombrix::py
