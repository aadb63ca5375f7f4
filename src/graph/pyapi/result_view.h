// ResultView and ResultIter: query and node results for Python. A view holds
// column names and engine values and converts only what is asked for; a lazy
// Cypher read keeps its binding rows and RETURN items with a snapshot of the
// graph and computes each row on first use.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ombrix {
class DirGraph;  // graph/dir_graph.h
struct NodeData;  // graph/schema.h
class Value;      // datatypes/values.h
namespace cypher {
struct CypherResult;  // graph/languages/cypher/executor/mod.h
struct LazyBacking;
}  // namespace cypher
}  // namespace ombrix

namespace ombrix::py {

// Registers ResultView, then ResultIter; -1 with the error set.
int add_result_view_classes(PyObject* module);
PyObject* result_view_type();  // borrowed
PyObject* result_iter_type();  // borrowed

// A read result: a lazy backing is kept with `graph`, else the rows are taken.
PyObject* result_view_from_cypher(cypher::CypherResult result, std::shared_ptr<const DirGraph> graph);
// Columns, rows, stats, profile and diagnostics; a lazy backing is dropped.
PyObject* result_view_from_materialised(cypher::CypherResult result);
// A view of plain rows under `columns` (no stats): a result that is made
// outside the Cypher engine.
PyObject* result_view_from_rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows);
// The property columns of node rows, sorted by bytes: with more than
// kLayoutColumnRows rows (repeats counted) of one type that has a slot
// layout, the layout's keys (also those no node holds); otherwise the names
// the nodes hold.
inline constexpr size_t kLayoutColumnRows = 50;
std::vector<std::string> node_property_columns(const DirGraph& graph, const std::vector<const NodeData*>& live);
// type, title, id, then the property columns of the nodes.
PyObject* result_view_from_nodes(const DirGraph& graph, const std::vector<uint32_t>& nodes);

// One deferred row evaluated over the graph (property access and variables;
// everything else Null), and all of them.
std::vector<Value> materialise_lazy_row(const DirGraph& graph, const cypher::LazyBacking& lazy, size_t row);
std::vector<std::vector<Value>> materialise_lazy_rows(const DirGraph& graph, const cypher::LazyBacking& lazy);

}  // namespace ombrix::py
