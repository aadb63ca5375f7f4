// The module initialiser: the only symbol the shared library exports.
//
// Multi-phase initialisation: PyInit_ombrix hands the interpreter a static
// definition whose one execution step fills the module. Every entry goes
// through module_add, so `__all__` lists the entries in the order added.
#include <Python.h>

#include <string>

#include "code_tree/py_code_tree.h"
#include "common/query_memory.h"
#include "error_py.h"
#include "graph/blueprint/blueprint_py.h"
#include "graph/languages/cypher/planner/mod.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/ob_load.h"
#include "graph/pyapi/result_view.h"
#include "graph/pyapi/transaction.h"
#include "mcp_tools/mcp_internal_py.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "sec/sec_py.h"
#include "sodir/py_sodir.h"
#include "version.h"
#include "wikidata/py_wikidata.h"

static_assert(Py_LIMITED_API == 0x030B0000, "the module is built for the 3.11 stable ABI");

namespace {

using ombrix::py::module_add;

PyObject* cypher_pass_names(PyObject*, PyObject*) {
  ombrix::py::Ref list = ombrix::py::Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& name : ombrix::cypher::optimizer_pass_names()) {
    ombrix::py::Ref s = ombrix::py::Ref::steal(
        PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef g_cypher_pass_names = {
    "cypher_pass_names", cypher_pass_names, METH_NOARGS,
    "cypher_pass_names()\n--\n\n"
    "Names of every Cypher optimizer pass, in execution order. Useful for\n"
    "the `disabled_passes=` kwarg of `KnowledgeGraph.cypher()` and for\n"
    "bisection scripts. The list is the source of truth \u2014 names that\n"
    "aren't here will be rejected by `cypher(..., disabled_passes=[...])`."};

// A function bound to the module, so that its __module__ is the module's.
int add_function(PyObject* module, PyMethodDef* def) {
  ombrix::py::Ref name = ombrix::py::Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  return module_add(module, def->ml_name, PyCFunction_NewEx(def, module, name.get()));
}

// A private function: an attribute of the module but not listed in `__all__`.
int add_private_function(PyObject* module, PyMethodDef* def) {
  ombrix::py::Ref name = ombrix::py::Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  ombrix::py::Ref fn = ombrix::py::Ref::steal(PyCFunction_NewEx(def, module, name.get()));
  if (!fn) return -1;
  return PyModule_AddObjectRef(module, def->ml_name, fn.get());
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  if (module_add(module, "__version__", PyUnicode_FromString(ombrix::kVersion)) < 0) return -1;
  // Workers of the pool serve guarded calls: their allocations count against
  // the budget of the call they work for.
  ombrix::query_memory::watch_pool_workers();
  // Module functions, in this order: load, from_blueprint_native (added by
  // the subsystems that define them), cypher_pass_names.
  if (add_function(module, ombrix::py::load_method_def()) < 0) return -1;
  if (add_function(module, ombrix::py::from_blueprint_native_method_def()) < 0) return -1;
  if (add_function(module, &g_cypher_pass_names) < 0) return -1;
  if (add_private_function(module, ombrix::py::read_blueprint_method_def()) < 0) return -1;
  if (add_private_function(module, ombrix::py::eval_blueprint_expr_method_def()) < 0) return -1;
  // Classes: KnowledgeGraph, then Transaction, ResultView, ResultIter.
  PyObject* kg = ombrix::py::knowledge_graph_type();
  if (!kg || module_add(module, "KnowledgeGraph", ombrix::py::py_new_ref(kg)) < 0) return -1;
  if (ombrix::py::add_transaction_class(module) < 0) return -1;
  if (ombrix::py::add_result_view_classes(module) < 0) return -1;
  if (ombrix::py::add_exception_classes(module) < 0) return -1;
  // The submodules (_ombrix_code_tree, _mcp_internal, _sec_internal,
  // _sodir_internal, _wikidata_internal) follow, in that order.
  if (ombrix::py::add_submodule(module, "_ombrix_code_tree", ombrix::code_tree::fill_code_tree_module) < 0) {
    return -1;
  }
  if (ombrix::mcp_py::register_mcp_internal(module) < 0) return -1;
  if (ombrix::py::add_submodule(module, "_sec_internal", ombrix::sec::fill_sec_internal_module) < 0) return -1;
  if (ombrix::py::add_submodule(module, "_sodir_internal", ombrix::sodir::fill_sodir_module) < 0) return -1;
  if (ombrix::py::add_submodule(module, "_wikidata_internal", ombrix::wikidata::fill_wikidata_module) < 0) return -1;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

PyModuleDef g_module = {
    PyModuleDef_HEAD_INIT,
    "ombrix",  // m_name
    "",        // m_doc
    0,         // m_size: all state lives in the objects
    nullptr,   // m_methods: functions are added by the execution step
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_ombrix(void) {
  return PyModuleDef_Init(&g_module);
}
