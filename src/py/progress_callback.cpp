/*
 * Turns each progress event into a Python dict, calls a Python callable with it and reports back
 * only whether the work should stop. emit holds the interpreter lock from its first step to its
 * last, and the dict builders, which take no lock themselves, depend on that.
 */
#include "py/progress_callback.h"

#include <string>

#include "py/dict_build.h"

namespace ombrix::py {

namespace {

void put_quiet(PyObject* d, const std::string& key, PyObject* value) {
  if (!put(d, key.c_str(), value)) PyErr_Clear();
}

void put_counters(PyObject* d, const ProgressCounters& counters) {
  for (const auto& [key, value] : counters) {
    PyObject* v = std::visit(
        [](const auto& x) -> PyObject* {
          using T = std::decay_t<decltype(x)>;
          // Types other than uint64_t and double fall through to str_obj, so a new numeric counter
          // type needs its own branch.
          if constexpr (std::is_same_v<T, uint64_t>) return PyLong_FromUnsignedLongLong(x);
          else if constexpr (std::is_same_v<T, double>) return PyFloat_FromDouble(x);
          else return str_obj(x);
        },
        value);
    put_quiet(d, key, v);
  }
}

}  // namespace

PyProgressCallback::~PyProgressCallback() {
  PyGILState_STATE st = PyGILState_Ensure();
  // Dropping the reference can run Python code, so it happens under the lock. The member's own
  // destructor runs after the release and then finds a null pointer.
  callable_ = Ref();
  PyGILState_Release(st);
}

PyObject* progress_event_dict(const ProgressEvent& event) {
  PyObject* d = PyDict_New();
  if (!d) return nullptr;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, progress_event::Start>) {
          put_quiet(d, "kind", str_obj("start"));
          put_quiet(d, "phase", str_obj(e.phase));
          put_quiet(d, "label", str_obj(e.label));
          put_quiet(d, "unit", str_obj(e.unit));
          // The key is present even without a total, with None as its value.
          put_quiet(d, "total", e.total ? PyLong_FromUnsignedLongLong(*e.total) : Py_NewRef(Py_None));
        } else if constexpr (std::is_same_v<T, progress_event::Update>) {
          put_quiet(d, "kind", str_obj("update"));
          put_quiet(d, "phase", str_obj(e.phase));
          put_quiet(d, "current", PyLong_FromUnsignedLongLong(e.current));
          put_counters(d, e.counters);
        } else {
          put_quiet(d, "kind", str_obj("complete"));
          put_quiet(d, "phase", str_obj(e.phase));
          put_quiet(d, "elapsed_s", PyFloat_FromDouble(e.elapsed_s));
          put_counters(d, e.counters);
        }
      },
      event);
  return d;
}

bool PyProgressCallback::emit(const ProgressEvent& event) {
  PyGILState_STATE st = PyGILState_Ensure();
  // Python runs signal handlers only in the main thread; on other threads this returns 0 and the
  // event goes out.
  if (PyErr_CheckSignals() != 0) {
    PyErr_Clear();
    PyGILState_Release(st);
    return true;
  }
  bool interrupted = false;
  {
    // The references go before the lock does.
    Ref d = Ref::steal(progress_event_dict(event));
    if (!d) {
      PyErr_Clear();
    } else {
      Ref r = Ref::steal(PyObject_CallFunctionObjArgs(callable_.get(), d.get(), nullptr));
      // Python runs signal handlers while it holds the lock, so a Ctrl-C
      // usually lands inside the callable: its KeyboardInterrupt is the
      // interrupt, not an error of the callable.
      if (!r) {
        // Must be tested before PyErr_Clear, which discards the exception being matched.
        interrupted = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt);
        PyErr_Clear();
      }
    }
  }
  PyGILState_Release(st);
  return interrupted;
}

}  // namespace ombrix::py
