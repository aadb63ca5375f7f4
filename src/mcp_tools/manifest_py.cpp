// Manifest: the validated server manifest as a read-only Python object.
#include <memory>

#include "common/text.h"
#include "mcp/server/discovery.h"
#include "mcp/server/manifest.h"
#include "mcp_tools/mcp_internal_py.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix::mcp_py {

using py::Ref;

// Carries a manifest loaded by the core into Python and shows it as a dict, with static methods
// that locate manifest files. Manifest.load parses the file and moves the result into a heap
// object owned by the Python instance; as_dict asks that object for its JSON form and converts it
// recursively with this function. The finders create no instance and return a path or None.
// Conversion failures at any depth come back as nullptr, and the partly built containers are
// released on the way out.
PyObject* json_value_to_py(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: Py_RETURN_NONE;
    case nlohmann::json::value_t::boolean: return PyBool_FromLong(v.get<bool>());
    // Unsigned values have their own case because the upper half of their range does not fit
    // int64_t: 18446744073709551615 arrives in Python as that number, where a signed read would
    // give -1.
    case nlohmann::json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(v.get<uint64_t>());
    case nlohmann::json::value_t::number_integer: return PyLong_FromLongLong(v.get<int64_t>());
    case nlohmann::json::value_t::number_float: return PyFloat_FromDouble(v.get<double>());
    case nlohmann::json::value_t::string: return text_result(v.get_ref<const std::string&>());
    // list_of calls this function again for each element, so nested arrays and objects are
    // converted to their full depth.
    case nlohmann::json::value_t::array: return py::list_of(v, json_value_to_py);
    case nlohmann::json::value_t::object: {
      Ref dict = Ref::steal(PyDict_New());
      if (!dict) return nullptr;
      // nlohmann::json keeps object members sorted by key and a Python dict keeps insertion order,
      // so the dict's keys ascend too.
      for (auto it = v.begin(); it != v.end(); ++it) {
        Ref key = Ref::steal(text_result(it.key()));
        Ref x = Ref::steal(json_value_to_py(it.value()));
        // PyDict_SetItem takes its own references, so key and x can drop theirs at the end of each
        // round.
        if (!key || !x || PyDict_SetItem(dict.get(), key.get(), x.get()) < 0) return nullptr;
      }
      return dict.release();
    }
    // Reached by the JSON kinds that have no case above, binary and discarded, which become None.
    default: Py_RETURN_NONE;
  }
}

namespace {

// Owns the manifest through a raw pointer, since PyObject_New runs no C++ constructors.
// manifest_dealloc deletes it.
struct ManifestObject {
  PyObject_HEAD
  mcp::Manifest* manifest;
};

PyObject* g_manifest_type = nullptr;

PyObject* manifest_load(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param params[] = {{"path", py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("Manifest.load", params, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!py::arg_path_str(a[0], "path", path)) return nullptr;
  // A NUL byte would end the path early wherever it is handled as a C string, so "a.yaml\0b" could
  // open "a.yaml". Such a path never reaches Manifest::load and gets an error of the same type
  // instead, so the code below has one failure path.
  auto loaded = path.find('\0') == std::string::npos
                    ? mcp::Manifest::load(path)
                    : Expected<mcp::Manifest, mcp::ManifestError>(
                          unexpected(mcp::ManifestError{lossy_utf8(path), "read error: the path holds a NUL byte"}));
  if (!loaded) {
    const std::string text = loaded.error().text();
    PyErr_SetString(PyExc_ValueError, text.c_str());
    return nullptr;
  }
  PyObject* type = manifest_type();
  if (!type) return nullptr;
  // PyObject_New leaves the fields after the header uninitialised, so the manifest pointer has to
  // be set before anything can release the object, as manifest_dealloc deletes whatever it finds
  // there.
  auto* o = PyObject_New(ManifestObject, reinterpret_cast<PyTypeObject*>(type));
  if (!o) return nullptr;
  o->manifest = new mcp::Manifest(std::move(*loaded));
  return reinterpret_cast<PyObject*>(o);
}

// A static finder: one text argument, a path or None.
template <std::optional<std::string> (*Find)(const std::string&)>
PyObject* finder(const char* fname, const char* arg, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Not static constexpr as in the other functions, because the argument name differs from one
  // caller to the next.
  const py::Param params[] = {{arg, py::ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args(fname, params, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!py::arg_str(a[0], arg, path)) return nullptr;
  // A path with a NUL byte counts as not found: Find is not called and Python gets None, whereas
  // load raises ValueError for the same path.
  const std::optional<std::string> found = path.find('\0') == std::string::npos ? Find(path) : std::nullopt;
  if (!found) Py_RETURN_NONE;
  return text_result(lossy_utf8(*found));
}

PyObject* manifest_find_sibling(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return finder<mcp::find_sibling_manifest>("Manifest.find_sibling", "graph_path", args, nargs, kwnames);
}

PyObject* manifest_find_workspace(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return finder<mcp::find_workspace_manifest>("Manifest.find_workspace", "workspace_dir", args, nargs, kwnames);
}

PyObject* manifest_as_dict(PyObject* self, PyObject*) {
  // Each call builds a fresh dict, so changes a caller makes to it do not reach the manifest or
  // later calls.
  return json_value_to_py(reinterpret_cast<ManifestObject*>(self)->manifest->to_json());
}

PyObject* manifest_yaml_path(PyObject* self, void*) {
  return text_result(lossy_utf8(reinterpret_cast<ManifestObject*>(self)->manifest->yaml_path));
}

void manifest_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ManifestObject*>(self);
  delete o->manifest;
  o->manifest = nullptr;
  // The type is fetched before the instance is freed and released after it, because each instance
  // of a heap type keeps one reference to its type.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// The three static methods receive no instance and are called on the class. Their fastcall
// signature differs from PyCFunction; the flags tell CPython the real one, so flags and signature
// must change together. The step through void (*)() avoids the compiler's warning about casting
// between function types.
PyMethodDef g_methods[] = {
    {"load", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(manifest_load)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     OB_DOC("load(path)",
            "Parse a manifest YAML file from disk. Raises ValueError on parse\n"
            "failures, keys it does not know and schema violations, as\n"
            "\"{path}: {message}\", the core's own error shape, for the operator.")},
    {"as_dict", manifest_as_dict, METH_NOARGS,
     OB_DOC("as_dict($self)",
            "The validated manifest as a dict whose shape stays stable across patch\n"
            "releases: a patch release may add fields; renaming or removing one is\n"
            "a larger version step. Keys ascend at every level.")},
    {"find_sibling", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(manifest_find_sibling)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     OB_DOC("find_sibling(graph_path)",
            "Auto-detect a `<basename>_mcp.yaml` sibling next to a graph file: its\n"
            "path as a string, or None when there is no sibling manifest.")},
    {"find_workspace", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(manifest_find_workspace)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     OB_DOC("find_workspace(workspace_dir)",
            "Auto-detect a `workspace_mcp.yaml` inside a workspace directory, or one\n"
            "level up when that manifest's workspace.applies_to names this\n"
            "directory; its path, or None.")},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes yaml_path read-only; assigning to it raises AttributeError.
PyGetSetDef g_getset[] = {
    {"yaml_path", manifest_yaml_path, nullptr,
     "The manifest's YAML path as given to load(), for resolving the\n"
     "manifest-relative paths (source_root, env_file).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A validated MCP manifest. The core owns the YAML parsing, the strict\n"
                    "rejection of unknown keys and every field invariant (for example that\n"
                    "workspace.kind: local requires workspace.root); this class is a single\n"
                    "as_dict() view over the core's JSON form, which is the contract\n"
                    "between the core and its consumers.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(manifest_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

// Direct instantiation is disallowed, so calling Manifest() raises TypeError and instances come
// from load, which guarantees that the getters find a manifest behind the pointer.
PyType_Spec g_spec = {"ombrix._mcp_internal.Manifest", sizeof(ManifestObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

}  // namespace

// manifest_load and the module's setup both take the type from here. The result is borrowed:
// whoever stores it adds a reference.
PyObject* manifest_type() { return py::heap_type(&g_manifest_type, &g_spec); }

}  // namespace ombrix::mcp_py
