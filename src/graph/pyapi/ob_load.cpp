// load(path): the file is read and the graph built without the interpreter
// lock; the lock is taken back only to make the result or the exception.
#include "graph/pyapi/ob_load.h"

#include <memory>
#include <new>
#include <string>
#include <utility>

#include "graph/io/graph_load.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// The argument as a file-system path: str, bytes or any os.PathLike.
bool path_arg(PyObject* obj, fs::Path& out) {
  std::string text;
  if (!arg_fspath(obj, "path", text)) return false;
  out = fs::Path(std::move(text));
  return true;
}

PyObject* load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Param params[] = {{"path", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("load", params, args, nargs, kwnames, slot)) return nullptr;
  fs::Path path;
  if (!path_arg(slot[0], path)) return nullptr;

  std::optional<Expected<std::shared_ptr<DirGraph>, std::string>> outcome;
  if (!run_unlocked([&] { outcome.emplace(load_shared_graph_path(path)); })) return nullptr;
  if (!outcome->has_value()) {
    // The text may quote bytes of a damaged file that are not UTF-8.
    const std::string& text = outcome->error();
    PyObject* message = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!message) return nullptr;
    PyErr_SetObject(PyExc_OSError, message);
    Py_DECREF(message);
    return nullptr;
  }
  KgState state;
  state.inner = std::move(**outcome);
  state.selection = std::make_shared<Selection>();
  return new_knowledge_graph(std::move(state));
}

PyMethodDef g_load = fast_method("load", bulk_work<load>, OB_DOC("load(path)", ""));

}  // namespace

PyMethodDef* load_method_def() { return &g_load; }

}  // namespace ombrix::py
