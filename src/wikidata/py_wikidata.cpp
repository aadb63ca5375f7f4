/*
 * Exposes the dump cache to Python as two functions. A call parses its arguments while it holds
 * the interpreter lock, runs the cache work inside run_interruptible with the lock released, and
 * then, holding the lock again, turns the result into Python objects or an exception. The stop
 * check made by Unlocked is the one place where the lock is taken back in between. An exception
 * raised there stays pending in the thread state until raise_error passes it on to the caller.
 */
#include "wikidata/py_wikidata.h"

#include <new>
#include <string>

#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "wikidata/cache.h"

namespace ombrix::wikidata {

namespace {

using py::Param;
using py::ParamKind;
using py::Ref;

// Runs engine work with the interpreter lock released. A download takes
// hours, so other threads must run meanwhile and Ctrl-C must act: the stop
// check takes the lock back briefly to let pending signal handlers run, and
// a raised exception (KeyboardInterrupt) ends the transfer.
class Unlocked {
 public:
  // The constructing thread must hold the interpreter lock. From here until relock() it may use
  // the Python API only inside the stop check.
  Unlocked() : state_(PyEval_SaveThread()) {}
  ~Unlocked() { relock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

  // The returned check captures this object and swaps state_, so it must run on the same thread
  // and must not outlive the object. PyErr_CheckSignals leaves the handler's exception set, which
  // is how raise_error finds it later.
  StopCheck stop_check() {
    return [this] {
      PyEval_RestoreThread(state_);
      const bool raised = PyErr_CheckSignals() != 0;
      state_ = PyEval_SaveThread();
      return raised;
    };
  }
  void relock() {
    // Clearing state_ afterwards makes a second call do nothing, so the destructor may follow an
    // explicit relock().
    if (state_) PyEval_RestoreThread(state_);
    state_ = nullptr;
  }

 private:
  PyThreadState* state_;
};

// Runs `fn` unlocked; false (with MemoryError set) when an allocation failed.
template <class F>
bool run_interruptible(F&& fn) {
  bool out_of_memory = false;
  {
    // The inner scope has to end before PyErr_SetString below, because the destructor of Unlocked
    // is what takes the interpreter lock back.
    Unlocked unlocked;
    try {
      fn(unlocked.stop_check());
    } catch (const std::bad_alloc&) {
      out_of_memory = true;
    }
  }
  if (out_of_memory) PyErr_SetString(PyExc_MemoryError, py::kOutOfMemoryMessage);
  return !out_of_memory;
}

PyObject* time_or_none(const std::optional<UtcTime>& t) {
  if (!t) Py_RETURN_NONE;
  const std::string text = format_rfc3339(*t);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Sets the Python error for an engine failure: the signal handler's own
// exception for an interruption, OSError for `Io`, RuntimeError otherwise.
PyObject* raise_error(const WikidataError& e) {
  if (e.kind == WikidataErrorKind::Interrupted) {
    // A null return needs an exception set, so KeyboardInterrupt is filled in only when no handler
    // left one of its own.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  const std::string text = e.display();
  PyErr_SetString(e.kind == WikidataErrorKind::Io ? PyExc_OSError : PyExc_RuntimeError, text.c_str());
  return nullptr;
}

constexpr Param kEnsureDumpParams[] = {
    {"workdir", ParamKind::Positional, true},
    {"cooldown_days", ParamKind::KeywordOnly},
    {"verbose", ParamKind::KeywordOnly},
};

PyObject* ensure_dump_py(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // An omitted optional argument leaves its slot null, and the defaults 31 and true then stay in
  // force.
  PyObject* slots[3] = {};
  if (!py::parse_args("ensure_dump", kEnsureDumpParams, args, nargs, kwnames, slots)) return nullptr;
  std::string workdir;
  int64_t cooldown_days = 31;
  bool verbose = true;
  if (!py::arg_path_str(slots[0], "workdir", workdir)) return nullptr;
  if (slots[1] && !py::arg_i64(slots[1], "cooldown_days", cooldown_days)) return nullptr;
  if (cooldown_days < 0) {
    // A negative cooldown would send every call to the network.
    PyErr_Format(PyExc_ValueError, "argument 'cooldown_days' must be >= 0, got %lld",
                 static_cast<long long>(cooldown_days));
    return nullptr;
  }
  if (slots[2] && !py::arg_bool(slots[2], "verbose", verbose)) return nullptr;

  // Filled inside the lambda. If an allocation fails there it may stay empty, and the early return
  // keeps it from being read.
  std::optional<Expected<std::pair<std::filesystem::path, std::optional<UtcTime>>, WikidataError>> result;
  if (!run_interruptible([&](StopCheck stop) { result.emplace(ensure_dump(workdir, cooldown_days, verbose, stop)); })) {
    return nullptr;
  }
  if (!*result) return raise_error(result->error());
  const std::string path = (*result)->first.string();
  // With "replace", path bytes that are not valid UTF-8 become U+FFFD instead of failing the call
  // after the work is done.
  Ref path_obj = Ref::steal(PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace"));
  if (!path_obj) return nullptr;
  Ref time_obj = Ref::steal(time_or_none((*result)->second));
  if (!time_obj) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs still release theirs.
  return PyTuple_Pack(2, path_obj.get(), time_obj.get());
}

PyObject* remote_last_modified_py(PyObject*, PyObject*) {
  std::optional<Expected<std::optional<UtcTime>, WikidataError>> result;
  if (!run_interruptible([&](StopCheck stop) { result.emplace(remote_last_modified(stop)); })) return nullptr;
  if (!*result) return raise_error(result->error());
  return time_or_none(**result);
}

// A function bound to the submodule.
int add_function(PyObject* module, PyMethodDef* def) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  return py::module_add(module, def->ml_name, PyCFunction_NewEx(def, module, name.get()));
}

}  // namespace

int fill_wikidata_module(PyObject* module) {
  // Static because a Python function object keeps a pointer to its PyMethodDef and so needs it for
  // its whole life.
  static PyMethodDef ensure_dump_def = py::fast_method(
      "ensure_dump", ensure_dump_py,
      OB_DOC("ensure_dump(workdir, *, cooldown_days=31, verbose=True)",
             "Ensure the local Wikidata dump exists, downloading or resuming as\n"
             "needed. Returns `(dump_path, remote_last_modified_iso)`.\n"
             "A dump larger than the download limit (the environment variable\n"
             "OMBRIX_WIKIDATA_MAX_DOWNLOAD_BYTES, 256 GiB by default) raises\n"
             "RuntimeError; the dump name only ever holds a complete file."));
  static PyMethodDef remote_last_modified_def = {
      "remote_last_modified", remote_last_modified_py, METH_NOARGS,
      OB_DOC("remote_last_modified()",
             "The remote dump's `Last-Modified` as an ISO string, or `None` if\n"
             "the dump server is unreachable.")};
  if (add_function(module, &ensure_dump_def) < 0) return -1;
  return add_function(module, &remote_last_modified_def);
}

}  // namespace ombrix::wikidata
