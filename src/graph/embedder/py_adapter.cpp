/*
 * Lets the engine get vectors from a Python model object through the Embedder interface.
 * make_py_embedder checks the object and reads its dimension once; after that load, embed and
 * unload each take the interpreter lock through GilScope before they touch a Python object. Inside
 * a call a failure is a pending Python exception, raised by the model or set here, until
 * take_python_error_text turns it into text and clears it. The factory instead leaves the
 * exception pending for its caller, so it and take_python_error_text must run with the lock held.
 */
#include "graph/embedder/py_adapter.h"

#include <utility>

#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Holds the interpreter lock for one scope, from any thread.
class GilScope {
 public:
  GilScope() : state_(PyGILState_Ensure()) {}
  ~GilScope() { PyGILState_Release(state_); }
  GilScope(const GilScope&) = delete;
  GilScope& operator=(const GilScope&) = delete;

 private:
  PyGILState_STATE state_;
};

// A sequence of numbers (not a str) as 32-bit floats; false with the Python
// error set.
bool to_float_vector(PyObject* item, std::vector<float>& out) {
  // A str is iterable too, so without this check an empty one would pass as an empty vector.
  if (PyUnicode_Check(item)) {
    PyErr_SetString(PyExc_TypeError, "expected a sequence of numbers, got 'str'");
    return false;
  }
  Ref it = Ref::steal(PyObject_GetIter(item));
  if (!it) return false;
  while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
    if (PyUnicode_Check(x.get())) {
      PyErr_SetString(PyExc_TypeError, "expected a number, got 'str'");
      return false;
    }
    const double d = PyFloat_AsDouble(x.get());
    // -1.0 is both a legal value and the error result, so only a pending exception tells them
    // apart.
    if (d == -1.0 && PyErr_Occurred()) return false;
    out.push_back(static_cast<float>(d));
  }
  // PyIter_Next returns null at the end and on an error alike; the pending exception decides which
  // it was.
  return !PyErr_Occurred();
}

class PyEmbedder final : public Embedder {
 public:
  PyEmbedder(Ref model, size_t dimension) : model_(std::move(model)), dimension_(dimension) {}
  ~PyEmbedder() override {
    // The last holder may be a thread without the lock; an interpreter that
    // is already gone has released the object itself.
    if (!Py_IsInitialized()) {
      (void)model_.release();
      return;
    }
    GilScope gil;
    // Members are destroyed after this body, when gil has already given the lock back, so the
    // reference is dropped here, while the lock is held.
    model_ = Ref();
  }

  size_t dimension() const override { return dimension_; }

  Expected<void, std::string> load() override {
    GilScope gil;
    Ref hook = Ref::steal(PyObject_GetAttrString(model_.get(), "load"));
    if (!hook) {
      // A model without the hook counts as loaded; another exception from the attribute lookup is
      // a real failure.
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return {};
      }
      return unexpected("embedder.load() failed: " + take_python_error_text());
    }
    Ref r = Ref::steal(PyObject_CallNoArgs(hook.get()));
    if (!r) return unexpected("embedder.load() failed: " + take_python_error_text());
    return {};
  }

  Expected<std::vector<std::vector<float>>, std::string> embed(const std::vector<std::string>& texts) override {
    // Declared before the Refs so that it is destroyed after them: on each return path they drop
    // their references with the lock still held.
    GilScope gil;
    auto fail = [] { return unexpected("embedder.embed() failed: " + take_python_error_text()); };
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return fail();
    for (size_t i = 0; i < texts.size(); ++i) {
      // With "replace", bytes that are not valid UTF-8 become replacement characters instead of
      // failing the whole batch.
      PyObject* s = PyUnicode_DecodeUTF8(texts[i].data(), static_cast<Py_ssize_t>(texts[i].size()), "replace");
      if (!s) return fail();
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), s);  // steals
    }
    Ref name = Ref::steal(PyUnicode_FromString("embed"));
    if (!name) return fail();
    Ref result = Ref::steal(PyObject_CallMethodObjArgs(model_.get(), name.get(), list.get(), nullptr));
    if (!result) return fail();
    if (PyUnicode_Check(result.get())) {
      PyErr_SetString(PyExc_TypeError, "expected a sequence of vectors, got 'str'");
      return fail();
    }
    Ref it = Ref::steal(PyObject_GetIter(result.get()));
    if (!it) return fail();
    std::vector<std::vector<float>> out;
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      std::vector<float> v;
      if (!to_float_vector(item.get(), v)) return fail();
      out.push_back(std::move(v));
    }
    if (PyErr_Occurred()) return fail();
    return out;
  }

  void unload() override {
    GilScope gil;
    Ref hook = Ref::steal(PyObject_GetAttrString(model_.get(), "unload"));
    if (hook) Ref r = Ref::steal(PyObject_CallNoArgs(hook.get()));
    // Clears the error of a missing hook as well as one raised by the call, so neither leaks into
    // later Python code on this thread.
    PyErr_Clear();
  }

 private:
  Ref model_;
  size_t dimension_;
};

}  // namespace

std::string take_python_error_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return "unknown error";
  PyErr_NormalizeException(&type, &value, &tb);
  // Ownership is taken only after normalizing, which may replace the three pointers.
  Ref t = Ref::steal(type), v = Ref::steal(value), b = Ref::steal(tb);
  std::string out = "<unknown>";
  if (Ref qual = Ref::steal(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(t.get())))) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(qual.get(), &n)) out.assign(s, static_cast<size_t>(n));
  }
  // A failed name lookup must not stay pending while str() runs below.
  PyErr_Clear();
  Ref text = v ? Ref::steal(PyObject_Str(v.get())) : Ref();
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  PyErr_Clear();
  if (!s) return out + ": <exception str() failed>";
  return out + ": " + std::string(s, static_cast<size_t>(n));
}

SharedEmbedder make_py_embedder(PyObject* model) {
  if (Ref d = Ref::steal(PyObject_GetAttrString(model, "dimension")); !d) {
    PyErr_Clear();
    PyErr_SetString(PyExc_AttributeError, "model must have a 'dimension' attribute (int)");
    return nullptr;
  }
  if (Ref e = Ref::steal(PyObject_GetAttrString(model, "embed")); !e) {
    PyErr_Clear();
    PyErr_SetString(PyExc_AttributeError, "model must have an 'embed' method");
    return nullptr;
  }
  // Converted only after both attribute checks, so a missing embed is reported ahead of a bad
  // dimension value.
  Ref d = Ref::steal(PyObject_GetAttrString(model, "dimension"));
  if (!d) return nullptr;
  size_t dim = 0;
  if (!arg_usize(d.get(), "dimension", dim)) return nullptr;
  return std::make_shared<PyEmbedder>(Ref::borrow(model), dim);
}

}  // namespace ombrix::py
