// The module initialiser: the only symbol the shared library exports.
//
// Multi-phase initialisation: PyInit_ombrix hands the interpreter a static
// definition whose one execution step fills the module. Every entry goes
// through module_add, so `__all__` lists the entries in the order added.
#include <Python.h>

#include "error_py.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "version.h"

static_assert(Py_LIMITED_API == 0x030B0000, "the module is built for the 3.11 stable ABI");

namespace {

using ombrix::py::module_add;

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "module_exec expects a module object");
    return -1;
  }
  if (module_add(module, "__version__", PyUnicode_FromString(ombrix::kVersion)) < 0) return -1;
  // Module functions (load, from_blueprint_native, cypher_pass_names) are
  // added here, in that order, by the subsystems that define them.
  // Classes: KnowledgeGraph, then Transaction, ResultView, ResultIter.
  PyObject* kg = ombrix::py::knowledge_graph_type();
  if (!kg || module_add(module, "KnowledgeGraph", ombrix::py::py_new_ref(kg)) < 0) return -1;
  if (ombrix::py::add_exception_classes(module) < 0) return -1;
  // The submodules (_ombrix_code_tree, _mcp_internal, _sec_internal,
  // _sodir_internal, _wikidata_internal) follow, in that order.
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
