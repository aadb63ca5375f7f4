// Test exports for the N-Triples loader: load_ntriples with its parse
// tuning set (worker threads, batch sizes, Phase 1 update interval), so that
// the tests run the inline and the threaded parse over batch cuts small
// enough to fall inside subject blocks, and see Phase 1 updates on small
// dumps.
#include <Python.h>

#include <optional>

#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "testing_util.h"

namespace {

using namespace ombrix;

// The value of `key` in `dict` as an unsigned integer, when present.
bool tuning_u64(PyObject* dict, const char* key, std::optional<uint64_t>& out) {
  PyObject* v = PyDict_GetItemString(dict, key);
  if (!v) return true;
  unsigned long long n = PyLong_AsUnsignedLongLong(v);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = n;
  return true;
}

// ntriples_load(kg, tuning, path, **kwargs): kg.load_ntriples(path, **kwargs)
// with tuning {"parse_workers", "batch_lines", "batch_bytes",
// "progress_every_lines"} (each optional; parse_workers 0 parses on the
// loading thread, batch_bytes 0 has the reader cut batches of lines).
PyObject* ntriples_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (nargs < 3 || !PyDict_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "ntriples_load(kg, tuning: dict, path, **kwargs)");
    return nullptr;
  }
  std::optional<uint64_t> workers, batch, bytes, every;
  if (!tuning_u64(args[1], "parse_workers", workers) || !tuning_u64(args[1], "batch_lines", batch) ||
      !tuning_u64(args[1], "batch_bytes", bytes) || !tuning_u64(args[1], "progress_every_lines", every))
    return nullptr;
  py::NtriplesTuning tuning;
  if (workers) tuning.parse_workers = static_cast<size_t>(*workers);
  if (batch) tuning.batch_lines = static_cast<size_t>(*batch);
  if (bytes) tuning.batch_bytes = static_cast<size_t>(*bytes);
  tuning.progress_every_lines = every;
  return py::kg_load_ntriples_tuned(args[0], args + 2, nargs - 2, kwnames, tuning);
}

PyMethodDef g_methods[] = {
    py::fast_method("ntriples_load", ntriples_load,
                    "ntriples_load(kg, tuning, path, **kwargs): load_ntriples with the parse tuning set."),
};

}  // namespace

extern "C" int ombrix_testing_add_ntriples(PyObject* module) { return ombrix::testing::add_functions(module, g_methods); }
