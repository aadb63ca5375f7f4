// _ombrix_testing: a test-only extension module that exposes engine pieces
// (conversions and the like) to the Python tests before the public methods
// that use them exist. It is built for the test suite and never installed.
//
// Each tests/py_ext/<name>_exports.cpp defines
//   int ombrix_testing_add_<name>(PyObject* module);
// and is listed below; a missing definition (weak symbol) is skipped.
#include <Python.h>

#include <initializer_list>

extern "C" {
// A weak function that no linked file defines has a null address instead of causing a link error.
// A misspelt definition is therefore skipped silently, just like a missing one. A new exports file
// needs both a declaration here and an entry in the list inside testing_exec.
__attribute__((weak)) int ombrix_testing_add_py_in(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_py_out(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_reports(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_parsers(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_nodes(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_connections(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_bulk(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_updates(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_schema(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_maintain(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_values(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_patterns(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_result_view(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_planner(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_code_tree(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_code_graph(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_github(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_ntriples(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_disk(PyObject* module);
__attribute__((weak)) int ombrix_testing_add_sec(PyObject* module);
}

namespace {

// Runs as the module's exec step, when the module object already exists. The entries are called in
// list order, and the first one that fails ends the loop; its exception then comes out of the
// Python import.
int testing_exec(PyObject* module) {
  using AddFn = int (*)(PyObject*);
  for (AddFn add : {
           ombrix_testing_add_py_in,
           ombrix_testing_add_py_out,
           ombrix_testing_add_reports,
           ombrix_testing_add_parsers,
           ombrix_testing_add_nodes,
           ombrix_testing_add_connections,
           ombrix_testing_add_bulk,
           ombrix_testing_add_updates,
           ombrix_testing_add_schema,
           ombrix_testing_add_maintain,
           ombrix_testing_add_values,
           ombrix_testing_add_patterns,
           ombrix_testing_add_result_view,
           ombrix_testing_add_planner,
           ombrix_testing_add_code_tree,
           ombrix_testing_add_code_graph,
           ombrix_testing_add_github,
           ombrix_testing_add_ntriples,
           ombrix_testing_add_disk,
           ombrix_testing_add_sec,
       })
    if (add && add(module) < 0) return -1;
  return 0;
}

// Slot values are void pointers, hence the cast of the function. The zero entry ends the array and
// must stay last.
PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(testing_exec)},
    {0, nullptr},
};

// The state size of 0 means no per-module state, and multi-phase initialisation does not allow a
// negative size. The method table is null because the functions are added by testing_exec.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "_ombrix_testing", "", 0, nullptr, g_slots,
                        nullptr, nullptr, nullptr};

}  // namespace

// Returns the definition and not a finished module: the import system creates the module from it
// and then runs the exec slot. The name must be PyInit_ followed by the module name, and default
// visibility keeps the symbol exported even when the build hides symbols.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__ombrix_testing(void) {
  return PyModuleDef_Init(&g_module);
}
