/*
 * Helpers for filling extension modules: module_add binds an object and lists its name in __all__,
 * add_submodule builds a child module on top of it, and heap_type creates a type on first use.
 */
#include "py/module_util.h"

#include <string>

#include "py/ref.h"

namespace ombrix::py {

// Takes over the reference to `obj`, even on failure; a null `obj` gives -1, so a constructor's
// result can be passed unchecked.
int module_add(PyObject* module, const char* name, PyObject* obj) {
  Ref value = Ref::steal(obj);
  if (!value) return -1;
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  Ref key = Ref::steal(PyUnicode_FromString(name));
  if (!key || PyList_Append(all.get(), key.get()) < 0) return -1;
  return PyObject_SetAttrString(module, name, value.get());
}

int add_submodule(PyObject* parent, const char* short_name, int (*fill)(PyObject*)) {
  Ref sub = Ref::steal(PyModule_New(short_name));
  if (!sub) return -1;
  if (fill && fill(sub.get()) < 0) return -1;
  // Attach under the last dot-separated part of the submodule's name.
  std::string attr = short_name;
  if (auto dot = attr.rfind('.'); dot != std::string::npos) attr = attr.substr(dot + 1);
  // module_add consumes a reference, so it gets its own while `sub` stays usable for the
  // sys.modules entry: "a.b" becomes attribute "b" and key "ombrix.a.b".
  if (module_add(parent, attr.c_str(), Ref(sub).release()) < 0) return -1;
  Ref sys = Ref::steal(PyImport_ImportModule("sys"));
  if (!sys) return -1;
  Ref modules = Ref::steal(PyObject_GetAttrString(sys.get(), "modules"));
  if (!modules) return -1;
  Ref key = Ref::steal(PyUnicode_FromString((std::string("ombrix.") + short_name).c_str()));
  if (!key) return -1;
  return PyObject_SetItem(modules.get(), key.get(), sub.get());
}

// The cache owns the reference and callers borrow it. A failed creation leaves the cache null, so
// the next call tries again.
PyObject* heap_type(PyObject** cache, PyType_Spec* spec) {
  if (!*cache) *cache = PyType_FromSpec(spec);
  return *cache;
}

}  // namespace ombrix::py
