// Small builders for the dicts and texts the method groups hand to Python.
#pragma once

#include <Python.h>

#include <string_view>
#include <utility>

#include "py/ref.h"

namespace ombrix::py {

// A Python str of engine text; bytes that are not UTF-8 become U+FFFD rather
// than failing the call.
inline PyObject* str_obj(std::string_view s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Sets d[key] = value, taking over the new reference; false with the error set
// (also when value is null because building it failed).
inline bool put(PyObject* d, const char* key, PyObject* value) {
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(d, key, v.get()) == 0;
}

// Builds a new dict one entry at a time. The first failure (a null value, a
// null key or a failed insert, with the error set) leaves it empty-handed:
// later entries are dropped and take() gives null.
class DictBuilder {
 public:
  DictBuilder() : d_(Ref::steal(PyDict_New())) {}
  bool ok() const { return static_cast<bool>(d_); }
  // d[key] = value, taking over the new reference `value`.
  DictBuilder& put(const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (d_ && (!v || PyDict_SetItemString(d_.get(), key, v.get()) < 0)) d_ = Ref();
    return *this;
  }
  // The same under a key object the caller keeps (borrowed).
  DictBuilder& put(PyObject* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (d_ && (!key || !v || PyDict_SetItem(d_.get(), key, v.get()) < 0)) d_ = Ref();
    return *this;
  }
  Ref take() { return std::move(d_); }

 private:
  Ref d_;
};

// A new list of convert(item) for every item, each a new reference; null with
// the error set when one conversion or append fails.
template <class Items, class Convert>
PyObject* list_of(const Items& items, Convert convert) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : items) {
    Ref x = Ref::steal(convert(item));
    if (!x || PyList_Append(list.get(), x.get()) < 0) return nullptr;
  }
  return list.release();
}

}  // namespace ombrix::py
