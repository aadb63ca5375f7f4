// Test exports of the Value-to-Python conversion and the two text forms. A
// value arrives as its binary record bytes, so the tests can build any
// variant (nodes, paths, durations, ...) without the engine's loaders.
#include <Python.h>

#include <span>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "datatypes/py_out.h"
#include "datatypes/value_codec.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using ombrix::Value;
using ombrix::py::Ref;

// Decodes the one bytes argument into a Value; false with the error set.
bool value_arg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Value& out) {
  static const ombrix::py::Param params[] = {{"record", ombrix::py::ParamKind::Positional, true}};
  PyObject* record = nullptr;
  if (!ombrix::py::parse_args(fname, params, args, nargs, kwnames, &record)) return false;
  // Only a real bytes object (or a subclass) passes; a bytearray or str gets the argument
  // TypeError instead of being converted.
  if (!PyBytes_Check(record)) {
    ombrix::py::raise_arg_type_error("record", ombrix::py::not_instance_reason(record, "bytes"));
    return false;
  }
  char* data = nullptr;
  Py_ssize_t len = 0;
  // The pointer refers to the bytes object's own buffer, which the caller's argument keeps alive
  // for the whole call. Asking for the length lets a record contain zero bytes; without it CPython
  // would refuse them.
  if (PyBytes_AsStringAndSize(record, &data, &len) < 0) return false;
  auto decoded = ombrix::value_from_binrec(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)));
  // A record that does not decode is a ValueError, so a test can tell bad contents from a wrong
  // argument type.
  if (!decoded) {
    PyErr_SetString(PyExc_ValueError, decoded.error().message().c_str());
    return false;
  }
  // The caller's Value is written only here, so it keeps its old contents on every failure path.
  out = std::move(*decoded);
  return true;
}

// The explicit length keeps embedded zero characters in the text. The bytes must be valid UTF-8,
// otherwise the result is nullptr with the decoding error set.
PyObject* str_of(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// (value_to_py, format_value, value_to_plain_string) of one record.
PyObject* py_out_convert(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Value v;
  if (!value_arg("py_out_convert", args, nargs, kwnames, v)) return nullptr;
  // Each of the three results is checked before the next is made, so no conversion starts with an
  // exception already pending.
  Ref py = Ref::steal(ombrix::py::value_to_py(v));
  if (!py) return nullptr;
  Ref display = Ref::steal(str_of(ombrix::format_value(v)));
  if (!display) return nullptr;
  Ref plain = Ref::steal(str_of(ombrix::value_to_plain_string(v)));
  if (!plain) return nullptr;
  // PyTuple_Pack takes its own references, so the three Refs still release theirs on return.
  return PyTuple_Pack(3, py.get(), display.get(), plain.get());
}

// property_map_to_pydict over the entries of a Map record.
PyObject* py_out_property_map(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  Value v;
  if (!value_arg("py_out_property_map", args, nargs, kwnames, v)) return nullptr;
  // The tag has to be checked before as_map() is used on the value.
  if (!v.is(ombrix::ValueTag::Map)) {
    PyErr_SetString(PyExc_ValueError, "record is not a Map");
    return nullptr;
  }
  absl::flat_hash_map<std::string, Value> props;
  // The entries are copied into the map type that property_map_to_pydict takes; emplace would keep
  // the first of two equal keys.
  for (const auto& [key, value] : v.as_map()) props.emplace(key, value);
  return ombrix::py::property_map_to_pydict(props);
}

// node_to_pydict of a node given as a List record [String type, id, title,
// Map properties].
PyObject* py_out_node(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Value v;
  if (!value_arg("py_out_node", args, nargs, kwnames, v)) return nullptr;
  // The order of the tests matters: a List of three items stops at the size test, so index 3 is
  // never read. Id and title may be of any variant, since only the type and the properties have a
  // required tag.
  if (!v.is(ombrix::ValueTag::List) || v.as_list().size() != 4 ||
      !v.as_list()[0].is(ombrix::ValueTag::String) || !v.as_list()[3].is(ombrix::ValueTag::Map)) {
    PyErr_SetString(PyExc_ValueError, "record is not a List [type, id, title, properties]");
    return nullptr;
  }
  // This is a reference into v, which therefore has to stay unchanged while the node is filled.
  const ombrix::ValueList& parts = v.as_list();
  ombrix::NodeSnapshot node;
  node.node_type = parts[0].as_string();
  node.id = parts[1];
  node.title = parts[2];
  for (const auto& [key, value] : parts[3].as_map()) node.properties.emplace(key, value);
  return ombrix::py::node_to_pydict(node);
}

// The table needs static storage, because a CPython function object keeps a pointer to its
// PyMethodDef.
PyMethodDef g_methods[] = {
    ombrix::py::fast_method("py_out_convert", py_out_convert,
                            OB_DOC("py_out_convert(record)",
                                   "(value_to_py, format_value, value_to_plain_string) of the "
                                   "value in a binary record.")),
    ombrix::py::fast_method("py_out_property_map", py_out_property_map,
                            OB_DOC("py_out_property_map(record)",
                                   "property_map_to_pydict of the entries of a Map record.")),
    ombrix::py::fast_method("py_out_node", py_out_node,
                            OB_DOC("py_out_node(record)",
                                   "node_to_pydict of a List record [type, id, title, "
                                   "properties].")),
};

}  // namespace

// testing_exec calls this through a weak declaration. The name and the C linkage must match that
// declaration, or the functions are left out without an error.
extern "C" int ombrix_testing_add_py_out(PyObject* m) {
  return ombrix::testing::add_functions(m, g_methods);
}
