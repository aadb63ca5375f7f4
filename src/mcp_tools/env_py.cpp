// load_env_walk: the .env defaults of the server's start-up.
#include "mcp/server/env_file.h"
#include "mcp_tools/mcp_internal_py.h"
#include "common/text.h"
#include "py/args.h"

namespace ombrix::mcp_py {

namespace {

// Exposes the core's .env search to Python as a single function. The one required argument becomes
// a C++ string, mcp::load_env_walk does the walk and the loading, and the optional path it returns
// becomes a str or None. No state is kept here between calls; the lasting effect is on the process
// environment. Module setup collects the method entry through load_env_walk_def.
PyObject* py_load_env_walk(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param params[] = {{"start_path", py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("load_env_walk", params, args, nargs, kwnames, a)) return nullptr;
  std::string start;
  if (!py::arg_path_str(a[0], "start_path", start)) return nullptr;
  const std::optional<std::string> found = mcp::load_env_walk(start);
  // Finding no file is an ordinary outcome, so it gives None; nullptr is kept for argument errors.
  if (!found) Py_RETURN_NONE;
  return text_result(lossy_utf8(*found));
}

PyMethodDef g_load_env_walk = py::fast_method(
    "load_env_walk", py_load_env_walk,
    OB_DOC("load_env_walk(start_path)",
           "Walk upward from `start_path` to the first .env file and load it into\n"
           "the process environment; returns its path (for boot summaries) or\n"
           "None. Variables that already exist are not overwritten: the file\n"
           "supplies defaults, not overrides. A .env that other users can write,\n"
           "or that belongs to another user than this one or root, is passed over.\n"
           "Values are set in the process's C environment: native code and child\n"
           "processes see them, but an os.environ that Python already read (it\n"
           "copies the environment at start-up) does not show them."));

}  // namespace

PyMethodDef* load_env_walk_def() { return &g_load_env_walk; }

}  // namespace ombrix::mcp_py
