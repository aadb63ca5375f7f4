// KnowledgeGraph: the bulk loaders (lists of node and connection tables in
// fixed shapes) and the node_types attribute.
//
// These are thin: each item goes straight to the row loader with
// fixed column roles and the default conflict mode, and the result is one
// count per type. They record no report and issue no warning. Items are
// applied one by one with no rollback: when an item fails, the ones before
// it stay loaded.
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/py_in.h"
#include "error_py.h"
#include "graph/mutation/maintain.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/ob_mutation.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// A bulk connection spec has no key for choosing its id columns, so these two names serve twice:
// for the presence check on the frame and as the source and target roles handed to the row loader.
constexpr std::string_view kSourceIdColumn = "source_id";
constexpr std::string_view kTargetIdColumn = "target_id";

// One value of an item dict. Missing: KeyError "Missing '{key}' in {what}".
PyObject* spec_item(PyObject* spec, const char* key, const char* what) {
  // The lookup below takes a key object, not a C string. If building it fails, the interpreter's
  // error is already set and nullptr goes straight back.
  Ref k = Ref::steal(PyUnicode_FromString(key));
  if (!k) return nullptr;
  // A null result has two meanings: no such key, with no error set, or a lookup that itself
  // failed, with its error set. Only the first becomes a KeyError; the second keeps the error it
  // raised.
  PyObject* v = PyDict_GetItemWithError(spec, k.get());  // borrowed
  if (!v && !PyErr_Occurred())
    PyErr_SetString(PyExc_KeyError,
                    (std::string("Missing '") + key + "' in " + what).c_str());
  // Still borrowed from `spec`. A caller that goes on to run Python code must take its own
  // reference first, as both loaders do for "data".
  return v;
}

// Copies the text into `out`, so the value no longer depends on the dict once this returns. On
// failure `out` is left as it was and the Python error is set.
bool spec_str(PyObject* spec, const char* key, const char* what, std::string& out) {
  PyObject* v = spec_item(spec, key, what);
  if (!v) return false;
  if (!PyUnicode_Check(v)) {
    const std::string msg = std::string("'") + key + "' in " + what + ": " + not_instance_reason(v, "str");
    PyErr_SetString(PyExc_TypeError, msg.c_str());
    return false;
  }
  Py_ssize_t len = 0;
  const char* s = utf8_of(v, &len);
  if (!s) return false;
  // The length is passed explicitly, so a NUL character inside the text does not cut it short.
  out.assign(s, static_cast<size_t>(len));
  return true;
}

// Names the argument and the item, so a long list shows which one is wrong.
bool check_spec_dict(PyObject* item, const char* arg, Py_ssize_t index) {
  if (PyDict_Check(item)) return true;
  raise_arg_type_error(arg, "item " + std::to_string(index) + ": " + not_instance_reason(item, "dict"));
  return false;
}

// Called before the graph is claimed, so a wrong argument type is refused without taking the
// claim. Subclasses of list pass as well.
bool check_list(PyObject* o, const char* arg) {
  if (PyList_Check(o)) return true;
  raise_arg_type_error(arg, not_instance_reason(o, "list"));
  return false;
}

// result[key] = count (a repeated key keeps its first place, the last count).
bool set_count(PyObject* result, const std::string& key, uint64_t count) {
  Ref k = Ref::steal(PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size())));
  Ref v = Ref::steal(PyLong_FromUnsignedLongLong(count));
  // Checked together: if either object could not be made, its error is set, and the Ref of the
  // other one releases it.
  if (!k || !v) return false;
  return PyDict_SetItem(result, k.get(), v.get()) == 0;
}

// Returns a new dict from node type to row count, or nullptr with the error set. On failure the
// partly filled dict is dropped, so the counts of the items already loaded do not reach the
// caller.
PyObject* load_node_specs(KgState& s, PyObject* nodes) {
  if (!ensure_writable(s, "add_nodes_bulk")) return nullptr;
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  // The length is taken once, so items appended during the loop are not visited; the second bound
  // in the loop covers a list that shrinks. With three items cut to one while item 0 is converted,
  // i = 1 fails 1 < 1 and the loop ends with the count of item 0.
  const Py_ssize_t n = PyList_Size(nodes);
  // The list is re-read at each step: frame conversion runs Python code
  // that could change it.
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(nodes); ++i) {
    // An own reference, because the Python code run by the frame conversion could remove this item
    // from the list and free it while it is still in use.
    Ref item = Ref::borrow(PyList_GetItem(nodes, i));
    if (!item) return nullptr;
    if (!check_spec_dict(item.get(), "nodes", i)) return nullptr;
    constexpr const char* kWhat = "node spec";
    std::string node_type, id_field, title_field;
    if (!spec_str(item.get(), "node_type", kWhat, node_type)) return nullptr;
    if (!spec_str(item.get(), "unique_id_field", kWhat, id_field)) return nullptr;
    if (!spec_str(item.get(), "node_title_field", kWhat, title_field)) return nullptr;
    // Held for the same reason as the item: its dict could lose the entry while the frame is being
    // read. A missing key gives a null Ref, caught on the next line with the KeyError set.
    Ref data = Ref::borrow(spec_item(item.get(), "data", kWhat));
    if (!data) return nullptr;

    auto frame_cols = frame_column_names(data.get());
    if (!frame_cols) return nullptr;
    // The frame's full column list doubles as the list of columns to load, so nothing in the frame
    // is left out.
    const std::vector<std::string>& columns = *frame_cols;
    DataFrame frame;
    // The id column is named separately from the load list, and the nullptr means that there are
    // no column types. This comes before the graph is asked for, so a frame that cannot be read
    // changes nothing for its item.
    if (!dataframe_columns(data.get(), {id_field}, columns, nullptr, false, frame)) return nullptr;

    // Fetched anew for each item, after the Python code of the conversion has run, rather than
    // once ahead of the loop.
    DirGraph& g = s.graph_for_write();
    auto report = add_nodes_from_rows(g, frame, node_type, id_field, std::string_view(title_field),
                                      std::nullopt);
    // The helper sets the ArgumentError and returns nullptr, so its result can be returned
    // directly.
    if (!report) return raise_invalid_argument(std::move(report).error());
    // Created and updated nodes are added up: 3 created and 2 updated give 5. If a later item has
    // the same node_type and touches 1 node, the entry becomes 1, not 6.
    if (!set_count(result.get(), node_type, report->nodes_created + report->nodes_updated))
      return nullptr;
  }
  // Reached once the loop has ended without a failure. An empty list gets here too: it clears the
  // selection and returns an empty dict.
  s.selection_mut().clear();
  return result.release();
}

// The comparison is exact, so "Source_ID" does not satisfy "source_id".
bool has_column(const std::vector<std::string>& columns, std::string_view name) {
  for (const auto& c : columns)
    if (c == name) return true;
  return false;
}

// For connection KNOWS over the columns source_id and weight the text reads: Connection spec for
// 'KNOWS' missing required 'target_id' column. Available: [source_id, weight]
std::string missing_column_message(const std::string& connection, std::string_view column,
                                   const std::vector<std::string>& columns) {
  std::string msg = "Connection spec for '" + connection + "' missing required '" +
                    std::string(column) + "' column. Available: [";
  for (size_t i = 0; i < columns.size(); ++i) {
    // The separator goes before each name but the first, so a frame without columns gives a plain
    // "[]".
    if (i) msg += ", ";
    msg += columns[i];
  }
  msg += "]";
  return msg;
}

// The shared routine of the three connection loaders.
PyObject* load_connection_specs(KgState& s, PyObject* connections, bool filter_to_loaded,
                                const char* method) {
  if (!ensure_writable(s, method)) return nullptr;
  Ref result = Ref::steal(PyDict_New());
  if (!result) return nullptr;
  // A snapshot taken before the first item. Node types that appear while the list is being loaded
  // do not count as loaded for later items, so the filter gives the same answer whatever the order
  // of the items. Without the filter it stays empty and is not consulted.
  std::vector<std::string> loaded_types;
  if (filter_to_loaded) loaded_types = graph_node_type_names(s);
  auto loaded = [&](const std::string& t) {
    for (const auto& l : loaded_types)
      if (l == t) return true;
    return false;
  };

  const Py_ssize_t n = PyList_Size(connections);
  for (Py_ssize_t i = 0; i < n && i < PyList_Size(connections); ++i) {
    // As with the node specs, the reference keeps the item alive while frame conversion runs
    // Python code.
    Ref item = Ref::borrow(PyList_GetItem(connections, i));
    if (!item) return nullptr;
    if (!check_spec_dict(item.get(), "connections", i)) return nullptr;
    constexpr const char* kWhat = "connection spec";
    std::string source_type, target_type, connection_name;
    if (!spec_str(item.get(), "source_type", kWhat, source_type)) return nullptr;
    if (!spec_str(item.get(), "target_type", kWhat, target_type)) return nullptr;
    if (!spec_str(item.get(), "connection_name", kWhat, connection_name)) return nullptr;
    // Read before the filter: a malformed item fails even when it
    // would have been passed over.
    Ref data = Ref::borrow(spec_item(item.get(), "data", kWhat));
    if (!data) return nullptr;

    // Both endpoint types must be in the snapshot: with only Person loaded, an item from Person to
    // City is passed over. Such an item gets no entry in the result, which sets it apart from one
    // that was loaded and created 0 connections. The column check comes later, so a passed-over
    // item without a source_id column raises nothing.
    if (filter_to_loaded &&
        (loaded_types.empty() || !loaded(source_type) || !loaded(target_type)))
      continue;

    auto frame_cols = frame_column_names(data.get());
    if (!frame_cols) return nullptr;
    const std::vector<std::string>& columns = *frame_cols;
    // Checked in this order, so a frame lacking both columns is reported for source_id. Checking
    // here gives an error that names the connection and lists the columns that are there.
    for (std::string_view required : {kSourceIdColumn, kTargetIdColumn})
      if (!has_column(columns, required))
        return raise_invalid_argument(missing_column_message(connection_name, required, columns));
    DataFrame frame;
    // Both id columns are marked as ids, and the whole column list is loaded, so each remaining
    // column is carried along as a connection property.
    if (!dataframe_columns(data.get(), {std::string(kSourceIdColumn), std::string(kTargetIdColumn)},
                           columns, nullptr, false, frame))
      return nullptr;

    DirGraph& g = s.graph_for_write();
    // The three empty options are the source title column, the target title column and the
    // conflict mode.
    auto report = add_connections_from_rows(g, frame, connection_name, source_type,
                                             kSourceIdColumn, target_type, kTargetIdColumn,
                                             std::nullopt, std::nullopt, std::nullopt);
    if (!report) return raise_invalid_argument(std::move(report).error());
    // Only connections_created is handed back; rows the loader skipped do not show. Two items that
    // share a connection_name but join different node types also share one entry, which keeps the
    // count of the later item.
    if (!set_count(result.get(), connection_name, report->connections_created)) return nullptr;
  }
  s.selection_mut().clear();
  return result.release();
}

// The arguments are parsed and checked before with_claim<true>, so a malformed call ends without
// claiming the graph for a write.
PyObject* kg_add_nodes_bulk(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Param params[] = {{"nodes", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("add_nodes_bulk", params, args, nargs, kwnames, slot)) return nullptr;
  if (!check_list(slot[0], "nodes")) return nullptr;
  return with_claim<true>(self, [&](KgState& s) { return load_node_specs(s, slot[0]); });
}

// The common path of the three entry points below, which differ only in the filter flag and in the
// method name they pass on.
PyObject* connection_loader(PyObject* self, PyObject* connections, bool filter,
                            const char* method) {
  if (!check_list(connections, "connections")) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    return load_connection_specs(s, connections, filter, method);
  });
}

// Filter off: items are loaded whether or not their endpoint types are already in the graph.
PyObject* kg_add_connections_bulk(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Param params[] = {{"connections", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("add_connections_bulk", params, args, nargs, kwnames, slot)) return nullptr;
  return connection_loader(self, slot[0], false, "add_connections_bulk");
}

// Filter on: items whose endpoint types were not in the graph when the call began are passed over.
PyObject* kg_add_connections_from_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  static const Param params[] = {{"connections", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("add_connections_from_source", params, args, nargs, kwnames, slot))
    return nullptr;
  return connection_loader(self, slot[0], true, "add_connections_from_source");
}

PyObject* kg_add_connections_internal(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static const Param params[] = {{"connections", ParamKind::Positional, true},
                                 {"filter_to_loaded", ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!parse_args("add_connections_internal", params, args, nargs, kwnames, slot)) return nullptr;
  bool filter = false;
  // Converted before connection_loader looks at the list, so when both arguments are wrong the
  // flag is the one reported.
  if (!arg_bool(slot[1], "filter_to_loaded", filter)) return nullptr;
  return connection_loader(self, slot[0], filter, "add_connections_internal");
}

// A property getter. It claims the graph for reading only and builds a new list on each access, so
// changing the returned list does not affect the graph.
PyObject* kg_node_types(PyObject* self, void*) {
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    const std::vector<std::string> names = graph_node_type_names(s);
    // Created at full length with empty slots, each of which must be filled before the list is
    // handed out. On an early return the Ref frees the list, which copes with slots still empty.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
    if (!list) return nullptr;
    for (size_t i = 0; i < names.size(); ++i) {
      // Kept as a raw pointer because PyList_SetItem takes over the reference, even when it fails;
      // a Ref here would release it a second time.
      PyObject* name = PyUnicode_FromStringAndSize(names[i].data(),
                                                   static_cast<Py_ssize_t>(names[i].size()));
      if (!name) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name);  // steals
    }
    return list.release();
  });
}

const PyMethodDef g_methods[] = {
    fast_method("add_nodes_bulk", bulk_work<kg_add_nodes_bulk>,
                OB_DOC("add_nodes_bulk($self, nodes)",
                       "Add multiple node types at once from a list of node specifications.\n\n"
                       "Each item is a dict with the keys \"node_type\", \"unique_id_field\",\n"
                       "\"node_title_field\" and \"data\" (a pandas DataFrame whose every column is\n"
                       "loaded). Returns a dict from node type to the number of nodes created or\n"
                       "updated.")),
    fast_method("add_connections_bulk", bulk_work<kg_add_connections_bulk>,
                OB_DOC("add_connections_bulk($self, connections)",
                       "Add multiple connection types at once from a list of connection specifications.\n\n"
                       "Each item is a dict with the keys \"source_type\", \"target_type\",\n"
                       "\"connection_name\" and \"data\" (a pandas DataFrame with the columns\n"
                       "\"source_id\" and \"target_id\"; every other column becomes a connection\n"
                       "property). Returns a dict from connection type to the number of connections\n"
                       "created.")),
    fast_method("add_connections_from_source", kg_add_connections_from_source,
                OB_DOC("add_connections_from_source($self, connections)",
                       "Add connections, automatically filtering to only those where\n"
                       "both source and target node types exist in the graph.\n\n"
                       "Takes the same items as add_connections_bulk; the ones whose\n"
                       "endpoint types are not loaded are passed over and left out of the result.")),
    fast_method("add_connections_internal", kg_add_connections_internal,
                OB_DOC("add_connections_internal($self, connections, filter_to_loaded)",
                       "Internal helper for bulk connection loading\n\n"
                       "add_connections_bulk with filter_to_loaded=False,\n"
                       "add_connections_from_source with filter_to_loaded=True.")),
};

// The null setter makes node_types read-only: assigning to it raises AttributeError.
const PyGetSetDef g_getset[] = {
    {"node_types", kg_node_types, nullptr,
     "Get the set of node types that exist in the graph.\n\n"
     "A new list of the node type names, in no guaranteed order.",
     nullptr},
};

}  // namespace

// The span carries the number of entries, so the tables need no closing null entry. They have
// static storage, so the spans stay valid for as long as the program runs.
std::span<const PyMethodDef> kg_bulk_methods() { return g_methods; }
std::span<const PyGetSetDef> kg_bulk_getsets() { return g_getset; }

}  // namespace ombrix::py
