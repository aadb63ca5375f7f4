// Test export of update_node_properties, which no public method calls yet,
// run on a KnowledgeGraph of this module (see bulk_graph in bulk_exports).
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "datatypes/py_in.h"
#include "error_py.h"
#include "graph/mutation/maintain.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using namespace ombrix;
using ombrix::py::Ref;

PyObject* str_of(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// update_node_properties(kg, node_type, updates, property): `updates` is a
// list of (id or None, value) pairs; an id is looked up among the nodes of
// the type (a missing one gives an index past the end of the storage, so
// the engine sees a node it does not hold). Returns the report's fields as
// a dict, or raises the engine's failure as ArgumentError.
PyObject* update_props(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const py::Param params[] = {{"kg", py::ParamKind::Positional, true},
                                     {"node_type", py::ParamKind::Positional, true},
                                     {"updates", py::ParamKind::Positional, true},
                                     {"property", py::ParamKind::Positional, true}};
  PyObject* slot[4];
  if (!py::parse_args("update_node_properties", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type, property;
  if (!py::arg_str(slot[1], "node_type", type) || !py::arg_str(slot[3], "property", property))
    return nullptr;
  if (!PyList_Check(slot[2])) {
    py::raise_arg_type_error("updates", py::not_instance_reason(slot[2], "list"));
    return nullptr;
  }
  PyObject* list = slot[2];
  return py::with_claim<true>(slot[0], [&](py::KgState& s) -> PyObject* {
    DirGraph& g = s.graph_for_write();
    std::vector<NodePropertyUpdate> updates;
    for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
      PyObject* pair = PyList_GetItem(list, i);
      if (!PyTuple_Check(pair) || PyTuple_Size(pair) != 2) {
        PyErr_SetString(PyExc_TypeError, "each update is an (id, value) pair");
        return nullptr;
      }
      PyObject* id = PyTuple_GetItem(pair, 0);
      NodePropertyUpdate u;
      if (id != Py_None) {
        // Numeric ids of loaded frames are stored as UniqueId; a Python int
        // arrives as Int64, so both forms are tried.
        Value key = py::py_id_to_value(id);
        Value alt = key;
        if (key.tag() == ValueTag::Int64 && key.as_int64() >= 0 && key.as_int64() <= UINT32_MAX)
          alt = Value::unique_id(static_cast<uint32_t>(key.as_int64()));
        std::optional<uint32_t> found;
        for (NodeIndex n : g.graph.node_indices()) {
          const NodeData* node = g.node_weight(n);
          if (!node || g.interner.resolve(node->node_type) != type) continue;
          // The view owns the value in the mapped form: keep it alive.
          const ValueView nid = node->id_view();
          if (*nid == key || *nid == alt) found = n;
        }
        u.node = found ? *found : static_cast<uint32_t>(g.graph.node_bound() + 7);
      }
      u.value = py::py_id_to_value(PyTuple_GetItem(pair, 1));
      updates.push_back(std::move(u));
    }
    auto r = update_node_properties(g, updates, property);
    if (!r) return py::raise_graph_error(r.error());
    Ref errors = Ref::steal(PyList_New(0));
    if (!errors) return nullptr;
    for (const auto& e : r->errors) {
      Ref es = Ref::steal(str_of(e));
      if (!es || PyList_Append(errors.get(), es.get()) < 0) return nullptr;
    }
    return Py_BuildValue("{s:s,s:K,s:K,s:K,s:O}", "operation", r->operation.c_str(),
                         "nodes_created", static_cast<unsigned long long>(r->nodes_created),
                         "nodes_updated", static_cast<unsigned long long>(r->nodes_updated),
                         "nodes_skipped", static_cast<unsigned long long>(r->nodes_skipped),
                         "errors", errors.get());
  });
}

PyMethodDef g_methods[] = {
    py::fast_method("update_node_properties", update_props,
                    OB_DOC("update_node_properties(kg, node_type, updates, property)",
                           "update_node_properties over (id, value) pairs; the report's fields.")),
};

}  // namespace

extern "C" int ombrix_testing_add_updates(PyObject* module) {
  return ombrix::testing::add_functions(module, g_methods);
}
