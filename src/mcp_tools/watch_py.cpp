// start_watch and WatchHandle: a directory watcher whose batches reach a
// Python callable on the watcher's thread.
//
// The callable lives in a record that only code holding the interpreter
// lock touches. stop() marks the record stopped and drops the callable
// while holding the lock, and a delivery looks at the mark after taking
// the lock, so no callback starts once stop() has returned. stop() never
// waits for the delivery thread (it may be waiting for the lock stop()
// holds); an exit hook stops every watch and joins those threads with the
// lock released, so none of them meets a dying interpreter.
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "mcp/server/watch.h"
#include "mcp_tools/mcp_internal_py.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix::mcp_py {

using py::Param;
using py::ParamKind;
using py::Ref;

namespace {

struct CallbackRecord {
  PyObject* fn = nullptr;  // strong; under the interpreter lock
  bool stopped = false;    // under the interpreter lock
};

struct HandleData {
  std::mutex m;
  std::unique_ptr<mcp::WatchOwner> owner;
  std::shared_ptr<CallbackRecord> record;
};

struct WatchHandleObject {
  PyObject_HEAD
  HandleData* data;
};

// Every handle whose watch may run; under the interpreter lock.
std::set<HandleData*>& live_handles() {
  static std::set<HandleData*> s;
  return s;
}

void deliver(const std::shared_ptr<CallbackRecord>& rec, const std::vector<std::string>& paths) {
  const PyGILState_STATE st = PyGILState_Ensure();
  if (!rec->stopped && rec->fn) {
    Ref fn = Ref::borrow(rec->fn);
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(paths.size())));
    bool ok = static_cast<bool>(list);
    for (size_t i = 0; ok && i < paths.size(); ++i) {
      PyObject* s = PyUnicode_DecodeUTF8(paths[i].data(), static_cast<Py_ssize_t>(paths[i].size()), "replace");
      ok = s != nullptr;
      if (ok) PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);
    }
    if (ok) Ref result = Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), list.get(), nullptr));
    // Whatever the callable raised is its own affair; the watch goes on.
    if (PyErr_Occurred()) PyErr_Clear();
  }
  PyGILState_Release(st);
}

// Ends the watch of one handle (interpreter lock held).
void stop_handle(HandleData* d) {
  std::unique_ptr<mcp::WatchOwner> owner;
  Ref fn;
  {
    std::lock_guard lock(d->m);
    if (d->record) {
      d->record->stopped = true;
      fn = Ref::steal(std::exchange(d->record->fn, nullptr));
      d->record.reset();
    }
    owner = std::move(d->owner);
  }
  // Waits for the notification thread only, which never takes the
  // interpreter lock.
  owner.reset();
  // The callable goes last and outside the mutex: its release may run
  // Python code that stops this handle again.
}

PyObject* handle_stop(PyObject* self, PyObject*) {
  stop_handle(reinterpret_cast<WatchHandleObject*>(self)->data);
  Py_RETURN_NONE;
}

void handle_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<WatchHandleObject*>(self);
  if (o->data) {
    stop_handle(o->data);
    live_handles().erase(o->data);
    delete o->data;
    o->data = nullptr;
  }
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyMethodDef g_handle_methods[] = {
    {"stop", handle_stop, METH_NOARGS,
     OB_DOC("stop($self)", "Explicitly stop watching. Idempotent: a second call is a no-op.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_handle_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "An active filesystem watcher. Calling stop() or dropping the object\n"
                    "tears it down: the handle owns the debouncer, and dropping it stops\n"
                    "the watcher cleanly. Keeping the handle alive is the caller's\n"
                    "responsibility: the garbage collector drives the drop, so a returned\n"
                    "handle that is not retained stops the watch.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(handle_dealloc)},
    {Py_tp_methods, g_handle_methods},
    {0, nullptr},
};

PyType_Spec g_handle_spec = {"ombrix._mcp_internal.WatchHandle", sizeof(WatchHandleObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_handle_slots};
PyObject* g_handle_type = nullptr;

// Debounce intervals beyond this (decades) are taken as this, so the
// deadline arithmetic cannot overflow.
constexpr uint64_t kMaxDebounceMs = uint64_t{1} << 40;

PyObject* py_start_watch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"dir", ParamKind::Positional, true},
                                     {"callback", ParamKind::Positional},
                                     {"debounce_ms", ParamKind::Positional}};
  PyObject* a[3] = {};
  if (!py::parse_args("start_watch", params, args, nargs, kwnames, a)) return nullptr;
  std::string dir;
  uint64_t debounce_ms = 500;
  if (!py::arg_path_str(a[0], "dir", dir) || (a[2] && !py::arg_u64(a[2], "debounce_ms", debounce_ms))) return nullptr;
  // refused here: a non-callable would only fail later, on the watcher thread
  if (a[1] && a[1] != Py_None && !PyCallable_Check(a[1])) {
    py::raise_arg_type_error("callback", "'" + py::type_name(a[1]) + "' object is not callable");
    return nullptr;
  }
  PyObject* type = watch_handle_type();
  if (!type) return nullptr;
  auto data = std::make_unique<HandleData>();
  mcp::ChangeCallback callback;
  if (a[1] && a[1] != Py_None) {
    auto rec = std::make_shared<CallbackRecord>();
    Py_INCREF(a[1]);
    rec->fn = a[1];
    data->record = rec;
    callback = [rec](const std::vector<std::string>& paths) { deliver(rec, paths); };
  }
  debounce_ms = std::min(debounce_ms, kMaxDebounceMs);
  const auto interval =
      std::chrono::seconds(debounce_ms / 1000) + std::chrono::nanoseconds((debounce_ms % 1000) * 1000000);
  auto owner = mcp::start_watch(dir, std::move(callback), interval);
  if (!owner) {
    if (data->record) Py_CLEAR(data->record->fn);
    PyErr_SetString(PyExc_RuntimeError, owner.error().message.c_str());
    return nullptr;
  }
  data->owner = std::move(*owner);
  auto* o = PyObject_New(WatchHandleObject, reinterpret_cast<PyTypeObject*>(type));
  if (!o) {
    stop_handle(data.get());
    return nullptr;
  }
  o->data = data.release();
  live_handles().insert(o->data);
  return reinterpret_cast<PyObject*>(o);
}

PyMethodDef g_start_watch = py::fast_method(
    "start_watch", py_start_watch,
    OB_DOC("start_watch(dir, callback=None, debounce_ms=500)",
           "Start a recursive, debounced filesystem watcher on `dir`. Once changes\n"
           "have settled for `debounce_ms`, `callback` is invoked on a background\n"
           "thread with a single argument, the list of changed path strings. It\n"
           "runs with the interpreter lock acquired automatically and may call any\n"
           "Python API; it should do little work or push the work onto a queue,\n"
           "since a long-running callback holds back later batches. Returns a\n"
           "WatchHandle: keep it, dropping it stops the watch."));

}  // namespace

PyObject* watch_handle_type() { return py::heap_type(&g_handle_type, &g_handle_spec); }
PyMethodDef* start_watch_def() { return &g_start_watch; }

PyObject* stop_all_watches(PyObject*, PyObject*) {
  for (HandleData* d : live_handles()) stop_handle(d);
  if (!py::run_unlocked([] { mcp::join_stopped_watch_threads(); })) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace ombrix::mcp_py
