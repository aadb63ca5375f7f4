#include "code_tree/py_parse_result.h"

#include <optional>
#include <string>
#include <vector>

#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::code_tree {

namespace {

using py::put;
using py::Ref;
using py::str_obj;

PyObject* none() { return py::py_new_ref(Py_None); }

PyObject* opt_str(const std::optional<std::string>& s) { return s ? str_obj(*s) : none(); }
PyObject* opt_u32(const std::optional<uint32_t>& v) { return v ? PyLong_FromUnsignedLong(*v) : none(); }
PyObject* u32(uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* flag(bool b) { return PyBool_FromLong(b); }

template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& convert) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const T& item : items) {
    Ref v = Ref::steal(convert(item));
    if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* str_list(const std::vector<std::string>& items) { return text_list(items); }

PyObject* json_to_py(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return none();
    case nlohmann::json::value_t::boolean: return flag(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return PyLong_FromLongLong(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return PyFloat_FromDouble(j.get<double>());
    case nlohmann::json::value_t::string: return str_obj(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Ref list = Ref::steal(PyList_New(0));
      if (!list) return nullptr;
      for (const nlohmann::json& item : j) {
        Ref v = Ref::steal(json_to_py(item));
        if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
      }
      return list.release();
    }
    case nlohmann::json::value_t::object: {
      Ref d = Ref::steal(PyDict_New());
      if (!d) return nullptr;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!put(d.get(), it.key().c_str(), json_to_py(it.value()))) return nullptr;
      }
      return d.release();
    }
    default: return none();  // binary and discarded values never occur in records
  }
}

PyObject* metadata_to_py(const Metadata& m) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [key, value] : m) {
    if (!put(d.get(), key.c_str(), json_to_py(value))) return nullptr;
  }
  return d.release();
}

PyObject* name_lines(const std::vector<NameLine>& items) {
  return list_of(items, [](const NameLine& nl) {
    Ref name = Ref::steal(str_obj(nl.first));
    Ref line = Ref::steal(u32(nl.second));
    if (!name || !line) return static_cast<PyObject*>(nullptr);
    return PyTuple_Pack(2, name.get(), line.get());
  });
}

// Builds one dict from (key, new reference) pairs; null on the first failure.
struct DictBuilder {
  Ref d = Ref::steal(PyDict_New());
  bool ok = d.get() != nullptr;
  DictBuilder& operator()(const char* key, PyObject* value) {
    if (ok) {
      ok = put(d.get(), key, value);
    } else {
      Py_XDECREF(value);
    }
    return *this;
  }
  PyObject* done() { return ok ? d.release() : nullptr; }
};

PyObject* annotation_to_py(const Annotation& a) {
  return DictBuilder()("kind", str_obj(a.kind))("text", str_obj(a.text))("line", u32(a.line)).done();
}

PyObject* file_to_py(const FileInfo& f) {
  PyObject* annotations = f.annotations ? list_of(*f.annotations, annotation_to_py) : none();
  return DictBuilder()("path", str_obj(f.path))("filename", str_obj(f.filename))("module", str_obj(f.module))(
             "language", str_obj(f.language))("submodules", str_list(f.submodules))(
             "imports", str_list(f.imports))("other_names", str_list(f.other_names))("annotations", annotations)(
             "skip_reason", opt_str(f.skip_reason))("loc", u32(f.loc))("is_test", flag(f.is_test))
      .done();
}

PyObject* parameter_to_py(const Parameter& p) {
  return DictBuilder()("name", str_obj(p.name))("type_annotation", opt_str(p.type_annotation))(
             "default", opt_str(p.default_value))("kind", PyUnicode_FromString(parameter_kind_name(p.kind)))
      .done();
}

PyObject* function_to_py(const FunctionInfo& f) {
  return DictBuilder()("name", str_obj(f.name))("qualified_name", str_obj(f.qualified_name))(
             "visibility", str_obj(f.visibility))("signature", str_obj(f.signature))(
             "file_path", str_obj(f.file_path))("docstring", opt_str(f.docstring))(
             "return_type", opt_str(f.return_type))("decorators", str_list(f.decorators))(
             "calls", name_lines(f.calls))("references", name_lines(f.references))(
             "references_fn", name_lines(f.references_fn))("type_parameters", opt_str(f.type_parameters))(
             "parameters", list_of(f.parameters, parameter_to_py))("procedures", str_list(f.procedures))(
             "end_line", opt_u32(f.end_line))("branch_count", opt_u32(f.branch_count))(
             "param_count", opt_u32(f.param_count))("max_nesting", opt_u32(f.max_nesting))(
             "metadata", metadata_to_py(f.metadata))("line_number", u32(f.line_number))(
             "is_async", flag(f.is_async))("is_method", flag(f.is_method))("is_recursive", flag(f.is_recursive))
      .done();
}

PyObject* type_to_py(const TypeInfo& t) {
  return DictBuilder()("name", str_obj(t.name))("qualified_name", str_obj(t.qualified_name))(
             "kind", str_obj(t.kind))("visibility", str_obj(t.visibility))("file_path", str_obj(t.file_path))(
             "bases", str_list(t.bases))("docstring", opt_str(t.docstring))(
             "type_parameters", opt_str(t.type_parameters))("end_line", opt_u32(t.end_line))(
             "metadata", metadata_to_py(t.metadata))("line_number", u32(t.line_number))
      .done();
}

PyObject* enum_to_py(const EnumInfo& e) {
  PyObject* json_values = e.json_values ? list_of(*e.json_values, json_to_py) : none();
  return DictBuilder()("name", str_obj(e.name))("qualified_name", str_obj(e.qualified_name))(
             "visibility", str_obj(e.visibility))("file_path", str_obj(e.file_path))(
             "variants", str_list(e.variants))("docstring", opt_str(e.docstring))("json_values", json_values)(
             "end_line", opt_u32(e.end_line))("line_number", u32(e.line_number))
      .done();
}

PyObject* trait_to_py(const TraitInfo& t) {
  return DictBuilder()("name", str_obj(t.name))("qualified_name", str_obj(t.qualified_name))(
             "kind", str_obj(t.kind))("visibility", str_obj(t.visibility))("file_path", str_obj(t.file_path))(
             "docstring", opt_str(t.docstring))("type_parameters", opt_str(t.type_parameters))(
             "end_line", opt_u32(t.end_line))("line_number", u32(t.line_number))
      .done();
}

PyObject* impl_to_py(const ImplInfo& i) {
  return DictBuilder()("type_name", str_obj(i.type_name))("kind", str_obj(i.kind))(
             "methods", list_of(i.methods, function_to_py))("target", opt_str(i.target))
      .done();
}

PyObject* field_to_py(const FieldInfo& f) {
  return DictBuilder()("name", str_obj(f.name))("qualified_name", str_obj(f.qualified_name))(
             "owner", str_obj(f.owner))("visibility", str_obj(f.visibility))("file_path", str_obj(f.file_path))(
             "type_annotation", opt_str(f.type_annotation))("default", opt_str(f.default_value))(
             "line_number", u32(f.line_number))
      .done();
}

PyObject* constant_to_py(const ConstantInfo& c) {
  return DictBuilder()("name", str_obj(c.name))("qualified_name", str_obj(c.qualified_name))(
             "kind", str_obj(c.kind))("visibility", str_obj(c.visibility))("file_path", str_obj(c.file_path))(
             "type_annotation", opt_str(c.type_annotation))("value_preview", opt_str(c.value_preview))(
             "line_number", u32(c.line_number))
      .done();
}

PyObject* element_to_py(const ElementInfo& e) {
  return DictBuilder()("name", str_obj(e.name))("qualified_name", str_obj(e.qualified_name))(
             "tag", str_obj(e.tag))("kind", str_obj(e.kind))("file_path", str_obj(e.file_path))(
             "html_id", opt_str(e.html_id))("action", opt_str(e.action))("method", opt_str(e.method))(
             "parent", opt_str(e.parent))("end_line", opt_u32(e.end_line))("line_number", u32(e.line_number))
      .done();
}

PyObject* selector_to_py(const SelectorInfo& s) {
  return DictBuilder()("name", str_obj(s.name))("qualified_name", str_obj(s.qualified_name))(
             "kind", str_obj(s.kind))("file_path", str_obj(s.file_path))("end_line", opt_u32(s.end_line))(
             "line_number", u32(s.line_number))
      .done();
}

}  // namespace

PyObject* parse_result_to_py(const ParseResult& r) {
  return DictBuilder()("files", list_of(r.files, file_to_py))("functions", list_of(r.functions, function_to_py))(
             "types", list_of(r.types, type_to_py))("enums", list_of(r.enums, enum_to_py))(
             "traits", list_of(r.traits, trait_to_py))("impls", list_of(r.impls, impl_to_py))(
             "fields", list_of(r.fields, field_to_py))("constants", list_of(r.constants, constant_to_py))(
             "elements", list_of(r.elements, element_to_py))("selectors", list_of(r.selectors, selector_to_py))
      .done();
}

}  // namespace ombrix::code_tree
