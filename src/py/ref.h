// Owning references to Python objects. All glue code holds Python objects
// through Ref so that every way out of a function releases what it took.
#pragma once

#include <Python.h>

#include <utility>

namespace ombrix::py {

// A new reference to a borrowed object, for calls that steal.
inline PyObject* py_new_ref(PyObject* o) {
  Py_XINCREF(o);
  return o;
}

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (the usual result of a C-API call); a null
  // pointer gives an empty Ref, which callers test to detect a pending error.
  static Ref steal(PyObject* o) { return Ref(o); }
  // Takes a new reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller (for C-API calls that steal).
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  PyObject* p_ = nullptr;
};

}  // namespace ombrix::py
