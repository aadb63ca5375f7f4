// Glue helpers shared by the loading methods of KnowledgeGraph (add_nodes,
// add_connections and the bulk loaders). All of them run with the
// interpreter lock held and return false / nullopt / nullptr with the
// Python error set on failure.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/mutation/column_config.h"
#include "graph/schema_records.h"
#include "py/ref.h"

namespace ombrix {
class DirGraph;  // graph/dir_graph.h
}  // namespace ombrix

namespace ombrix::py {

// The conflict_handling argument: absent or None leaves `out` empty, a str
// gives its text (not checked here: the loaders report an unknown mode);
// anything else is the binding layer's TypeError.
bool arg_conflict_handling(PyObject* o, const char* arg, std::optional<std::string>& out);

// An optional dict argument (column_types and the like): absent or None sets
// `out` to nullptr; a dict is returned borrowed; else TypeError.
bool arg_opt_dict(PyObject* o, const char* arg, PyObject*& out);

// The frame's `columns` attribute as a list of str. A missing attribute or a
// non-str name raises the interpreter's own error unchanged.
std::optional<std::vector<std::string>> frame_column_names(PyObject* frame);

// The first item of the frame's `shape`.
std::optional<size_t> frame_row_count(PyObject* frame);

// A dict of str to str as pairs in dict order (TypeError naming `arg` for a
// non-str key or value).
std::optional<ColumnTypePairs> column_type_pairs(PyObject* dict, const char* arg);
// A new dict built from pairs, in order.
Ref column_type_dict(const ColumnTypePairs& pairs);

// The role parsers over a Python column_types dict. `types_out` receives the
// dict to hand on: the given dict itself when no role word was seen, else a
// new one. A role failure raises ValueError with the parser's text.
bool parse_spatial_column_types(PyObject* column_types, std::optional<SpatialConfig>& config,
                                Ref& types_out);
bool parse_temporal_column_types(PyObject* column_types, std::optional<TemporalConfig>& config,
                                 Ref& types_out);

// obj.method(arg) with a str argument; obj.method().
Ref call_method_str(PyObject* obj, const char* method, std::string_view arg);
Ref call_method0(PyObject* obj, const char* method);
// frame[name]; frame[name].tolist() (TypeError when that is no list).
Ref frame_item(PyObject* frame, std::string_view name);
Ref column_list(PyObject* frame, std::string_view name);
// The items of a list as int64 (an int each) or as doubles (an int or a
// float each); TypeError naming `what` otherwise.
bool int_list(PyObject* list, const char* what, std::vector<int64_t>& out);
bool float_list(PyObject* list, const char* what, std::vector<double>& out);

// The validity interval of a connection type's edges, replacing whatever
// the type had.
void set_connection_validity(DirGraph& g, const std::string& connection_type, TemporalConfig config);

// Raises ArgumentError "Invalid argument: {message}" (the message of a
// mutation-core failure); returns nullptr.
PyObject* raise_invalid_argument(std::string_view message);

}  // namespace ombrix::py
