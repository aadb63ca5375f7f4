// Test exports for storage costs. Disk graphs: the count of materialised
// node and edge records alive at once, so a test can check that a walk
// keeps it bounded. Embedding stores: the rows a store has room for.
// The counts are this module's own (it links its own engine): they see the
// graphs made by disk_graph(), which are of this module's KnowledgeGraph
// class, not those of the public module.
#include <Python.h>

#include <string>

#include "graph/embedding_store.h"
#include "graph/storage/disk/read_step.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

PyObject* disk_records_held(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!ombrix::py::parse_args("disk_records_held", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return PyLong_FromUnsignedLongLong(ombrix::disk_records_held());
}

PyObject* disk_records_held_peak(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!ombrix::py::parse_args("disk_records_held_peak", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return PyLong_FromUnsignedLongLong(ombrix::disk_records_held_peak());
}

PyObject* reset_disk_records_held_peak(PyObject*, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!ombrix::py::parse_args("reset_disk_records_held_peak", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  ombrix::reset_disk_records_held_peak();
  Py_RETURN_NONE;
}

// disk_graph(path): KnowledgeGraph(storage="disk", path=path) of this module's class.
PyObject* disk_graph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[1];
  static const ombrix::py::Param params[] = {{"path", ombrix::py::ParamKind::Positional, true}};
  if (!ombrix::py::parse_args("disk_graph", params, args, nargs, kwnames, a)) return nullptr;
  ombrix::py::Ref empty = ombrix::py::Ref::steal(PyTuple_New(0));
  ombrix::py::Ref kw = ombrix::py::Ref::steal(Py_BuildValue("{s:s,s:O}", "storage", "disk", "path", a[0]));
  if (!empty || !kw) return nullptr;
  return PyObject_Call(ombrix::py::knowledge_graph_type(), empty.get(), kw.get());
}

// embedding_rows_reserved(graph, node_type, text_column): the rows the
// store's floats have room for (None without the store).
PyObject* embedding_rows_reserved(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[3];
  static const ombrix::py::Param params[] = {{"graph", ombrix::py::ParamKind::Positional, true},
                                             {"node_type", ombrix::py::ParamKind::Positional, true},
                                             {"text_column", ombrix::py::ParamKind::Positional, true}};
  if (!ombrix::py::parse_args("embedding_rows_reserved", params, args, nargs, kwnames, a)) return nullptr;
  const ombrix::DirGraph* g = ombrix::testing::graph_of(a[0]);
  std::string type, column;
  if (!g || !ombrix::py::arg_str(a[1], "node_type", type) || !ombrix::py::arg_str(a[2], "text_column", column))
    return nullptr;
  const ombrix::EmbeddingStore* store =
      ombrix::find_embedding_store(g->embeddings, type, ombrix::embedding_store_key(column));
  if (!store) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(store->dimension() ? store->data().capacity() / store->dimension() : 0);
}

PyMethodDef g_methods[] = {
    ombrix::py::fast_method("embedding_rows_reserved", embedding_rows_reserved,
                            OB_DOC("embedding_rows_reserved(graph, node_type, text_column)",
                                   "The rows a store's floats have room for, or None.")),
    ombrix::py::fast_method("disk_graph", disk_graph,
                            OB_DOC("disk_graph(path)", "A new disk graph at path, of this module's class.")),
    ombrix::py::fast_method("disk_records_held", disk_records_held,
                            OB_DOC("disk_records_held()", "Materialised disk records alive now.")),
    ombrix::py::fast_method("disk_records_held_peak", disk_records_held_peak,
                            OB_DOC("disk_records_held_peak()", "The most alive at once since the last reset.")),
    ombrix::py::fast_method("reset_disk_records_held_peak", reset_disk_records_held_peak,
                            OB_DOC("reset_disk_records_held_peak()", "Starts a new peak from the count alive now.")),
};

}  // namespace

extern "C" int ombrix_testing_add_disk(PyObject* m) { return ombrix::testing::add_functions(m, g_methods); }
