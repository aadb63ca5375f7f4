// Registration of ombrix._mcp_internal, the liveness probe, and the private
// hook through which tests see the diagnostic events.
#include "mcp_tools/mcp_internal_py.h"

#include <mutex>
#include <vector>

#include "mcp/server/events.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix::mcp_py {

using py::Ref;

namespace {

// Assembles the submodule: it gathers the functions and classes of the other glue files, adds its
// own probe and test hook, and registers the watch shutdown with Python's atexit. Registration
// runs through fill, which stops at the first failure and returns -1. The test hook installs a
// receiver that appends events to a shared vector under a mutex, and each call of the hook takes
// away what has gathered there.
PyObject* py_ping(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param params[] = {{"message", py::ParamKind::Positional}};
  PyObject* a[1] = {};
  if (!py::parse_args("ping", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> message;
  if (!py::arg_opt_str(a[0], "message", message)) return nullptr;
  // Returns the caller's own object with a new reference; the converted copy serves only to check
  // the type and to tell whether a message was given. An empty string counts as given and comes
  // back empty.
  if (message) return py::py_new_ref(a[0]);
  return PyUnicode_FromString("pong");
}

PyMethodDef g_ping = py::fast_method("ping", py_ping,
                                     OB_DOC("ping(message=None)",
                                            "Liveness probe: returns `message` when a string is given, else\n"
                                            "\"pong\"."));

// Events captured for tests: the receiver only appends (any thread).
std::mutex g_captured_mutex;
// Guarded by g_captured_mutex. Held as C++ events, not Python objects, so the receiver can append
// from a thread that does not hold the interpreter lock.
std::vector<mcp::Event> g_captured;

PyObject* event_dict(const mcp::Event& e) {
  Ref fields = Ref::steal(PyDict_New());
  if (!fields) return nullptr;
  for (const auto& [k, v] : e.fields) {
    Ref value = Ref::steal(text_result(v));
    if (!value || PyDict_SetItemString(fields.get(), k.c_str(), value.get()) < 0) return nullptr;
  }
  // The N code hands over the reference that text_result made, while O adds one of its own, which
  // is why `fields` stays in a Ref that still releases its share.
  return Py_BuildValue("{s:s,s:s,s:N,s:O}", "level", e.level == mcp::EventLevel::Info ? "info" : "warning",
                       "target", e.target.c_str(), "message", text_result(e.message), "fields", fields.get());
}

PyObject* py_capture_events(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param params[] = {{"enable", py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("_capture_events", params, args, nargs, kwnames, a)) return nullptr;
  bool enable = false;
  if (!py::arg_bool(a[0], "enable", enable)) return nullptr;
  // The receiver is switched before the stored events are taken. Turning capture on twice just
  // installs the same receiver again, and a call with False still returns what had gathered: after
  // two events it gives a list of two dicts.
  if (enable) {
    mcp::set_event_receiver([](const mcp::Event& e) {
      std::lock_guard lock(g_captured_mutex);
      g_captured.push_back(e);
    });
  } else {
    mcp::set_event_receiver({});
  }
  std::vector<mcp::Event> taken;
  {
    std::lock_guard lock(g_captured_mutex);
    // Swapping with an empty vector keeps the lock short and empties the store in one step. The
    // dicts are built afterwards without the mutex, so event threads do not wait on Python
    // allocations.
    taken.swap(g_captured);
  }
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const mcp::Event& e : taken) {
    Ref d = Ref::steal(event_dict(e));
    if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef g_capture_events = py::fast_method(
    "_capture_events", py_capture_events,
    OB_DOC("_capture_events(enable)",
           "Test hook: returns the diagnostic events captured since the last call\n"
           "(dicts of level, target, message and fields) and turns capturing on\n"
           "or off."));

PyMethodDef g_stop_all_watches = {"_stop_all_watches", stop_all_watches, METH_NOARGS,
                                  OB_DOC("_stop_all_watches()",
                                         "Stop every running watch and join the watcher threads (run at exit).")};

// Makes a function object bound to the module and adds it under its own name. The function keeps a
// pointer to `def`, so the method entries must outlive it, which is why they are globals.
int add_function(PyObject* module, PyMethodDef* def, bool listed) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, name.get());
  // module_add takes over the reference to fn, and this path relies on it to handle a null fn.
  // PyModule_AddObjectRef takes no ownership, so the other path keeps fn in a Ref.
  if (listed) return py::module_add(module, def->ml_name, fn);
  Ref owned = Ref::steal(fn);
  return owned ? PyModule_AddObjectRef(module, def->ml_name, owned.get()) : -1;
}

int fill(PyObject* m) {
  for (PyMethodDef* def : {read_source_def(), grep_def(), list_source_def(), &g_ping, git_api_def(),
                           has_github_token_def(), start_watch_def(),
                           load_env_walk_def()}) {
    if (add_function(m, def, true) < 0) return -1;
  }
  // Classes, in their registration order.
  const std::pair<const char*, PyObject*> classes[] = {{"GithubIssues", github_issues_type()},
                                                       {"Manifest", manifest_type()},
                                                       {"Workspace", workspace_type()},
                                                       {"WatchHandle", watch_handle_type()},
                                                       {"Skill", skill_type()},
                                                       {"SkillRegistry", skill_registry_type()}};
  for (const auto& [name, type] : classes) {
    // The extra reference is for module_add to consume; the type's own global keeps the one it
    // has. A type that could not be created shows up here as null.
    if (!type || py::module_add(m, name, py::py_new_ref(type)) < 0) return -1;
  }
  if (add_function(m, &g_capture_events, false) < 0 || add_function(m, &g_stop_all_watches, false) < 0) return -1;
  // Watches end before the interpreter does.
  Ref stop = Ref::steal(PyObject_GetAttrString(m, "_stop_all_watches"));
  // The stop function is looked up on the module, so it must have been added before this point.
  // atexit keeps its own reference to it and calls it while the interpreter can still run Python
  // code.
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!stop || !atexit) return -1;
  Ref done = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", stop.get()));
  return done ? 0 : -1;
}

}  // namespace

int register_mcp_internal(PyObject* parent) { return py::add_submodule(parent, "_mcp_internal", fill); }

}  // namespace ombrix::mcp_py
