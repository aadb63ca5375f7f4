// Test exports for the code-graph loader: a graph from parse records handed
// in as JSON (the ten lists of a parse, each record a dict with the field
// names of the parsers' records), so that tests reach kinds, elements and
// module paths no parser on hand produces.
#include <Python.h>

#include <algorithm>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "code_tree/builder/loader.h"
#include "testing_util.h"

namespace {

using nlohmann::json;
using namespace ombrix::code_tree;

// Turns a JSON object of parse records into a ParseResult, has load_code_graph build a graph from
// it and wraps that graph as a Python object; a second export lists the builtin names. The small
// readers each fetch one key of a record and fall back to a default when it is absent, and
// records_of applies them list by list through each(). A present value of the wrong type can make
// a reader throw a json exception, so records_of has to run inside the try block of
// code_graph_from_records, which reports it as ValueError.
std::string text(const json& j, const char* k) { return j.value(k, std::string()); }
// More lenient than text(): a missing key, null or a non-string such as 5 all give nullopt, where
// text() throws for the last two.
std::optional<std::string> opt_text(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
// Absent reads as 0. A number is converted without a range check, so 3.7 becomes 3, while a string
// or null throws.
uint32_t u32(const json& j, const char* k) { return j.value(k, uint32_t{0}); }
// Keeps "not given" apart from 0; null, strings and booleans also count as not given.
std::optional<uint32_t> opt_u32(const json& j, const char* k) {
  auto it = j.find(k);
  if (it == j.end() || !it->is_number()) return std::nullopt;
  return it->get<uint32_t>();
}
// Just an absent key gives the empty list. A key holding null, or an array with a non-string in
// it, throws.
std::vector<std::string> texts(const json& j, const char* k) {
  return j.contains(k) ? j.at(k).get<std::vector<std::string>>() : std::vector<std::string>{};
}
// [[name, line], ...]
std::vector<NameLine> name_lines(const json& j, const char* k) {
  std::vector<NameLine> out;
  if (j.contains(k)) {
    for (const json& e : j.at(k)) out.emplace_back(e.at(0).get<std::string>(), e.at(1).get<uint32_t>());
  }
  return out;
}
Metadata metadata(const json& j) {
  Metadata m;
  if (j.contains("metadata")) {
    // Null has nothing to iterate and gives an empty map, but key() is valid for objects alone, so
    // a non-empty array throws.
    for (auto it = j.at("metadata").begin(); it != j.at("metadata").end(); ++it) m[it.key()] = it.value();
  }
  return m;
}

// Appends one record per entry of the named list, in document order, and leaves out untouched when
// the list is absent. Each record starts from a fresh T, so what fill does not set keeps the
// defaults of T.
template <class T, class F>
void each(const json& doc, const char* list, std::vector<T>& out, F&& fill) {
  if (!doc.contains(list)) return;
  for (const json& j : doc.at(list)) {
    T r;
    fill(j, r);
    out.push_back(std::move(r));
  }
}

ParseResult records_of(const json& doc) {
  ParseResult p;
  each(doc, "files", p.files, [](const json& j, FileInfo& r) {
    r.path = text(j, "path");
    r.filename = text(j, "filename");
    r.module = text(j, "module");
    r.language = text(j, "language");
    r.submodules = texts(j, "submodules");
    r.imports = texts(j, "imports");
    if (j.contains("annotations") && j.at("annotations").is_array()) {
      // Engages the optional before the loop, so an empty array gives an empty list, while a
      // missing or non-array value leaves it unset.
      r.annotations.emplace();
      for (const json& a : j.at("annotations")) r.annotations->push_back({text(a, "kind"), text(a, "text"), u32(a, "line")});
    }
    r.skip_reason = opt_text(j, "skip_reason");
    r.loc = u32(j, "loc");
    r.is_test = j.value("is_test", false);
  });
  each(doc, "functions", p.functions, [](const json& j, FunctionInfo& r) {
    r.name = text(j, "name");
    r.qualified_name = text(j, "qualified_name");
    r.file_path = text(j, "file_path");
    r.signature = text(j, "signature");
    r.return_type = opt_text(j, "return_type");
    r.decorators = texts(j, "decorators");
    r.calls = name_lines(j, "calls");
    r.references = name_lines(j, "references");
    r.references_fn = name_lines(j, "references_fn");
    r.procedures = texts(j, "procedures");
    r.metadata = metadata(j);
    r.line_number = u32(j, "line_number");
    r.is_method = j.value("is_method", false);
    if (j.contains("parameters")) {
      for (const json& a : j.at("parameters")) {
        // The kind is the enumerator's number, 0 when absent, and is cast as it stands.
        r.parameters.push_back({text(a, "name"), opt_text(a, "type_annotation"), opt_text(a, "default"),
                                static_cast<ParameterKind>(a.value("kind", 0))});
      }
    }
    if (j.contains("local_types")) {
      for (const json& a : j.at("local_types")) r.local_types.emplace_back(a.at(0).get<std::string>(), a.at(1).get<std::string>());
    }
  });
  each(doc, "types", p.types, [](const json& j, TypeInfo& r) {
    r.name = text(j, "name");
    r.qualified_name = text(j, "qualified_name");
    r.kind = text(j, "kind");
    r.file_path = text(j, "file_path");
    r.bases = texts(j, "bases");
    r.metadata = metadata(j);
    r.line_number = u32(j, "line_number");
  });
  each(doc, "enums", p.enums, [](const json& j, EnumInfo& r) {
    r.name = text(j, "name");
    r.qualified_name = text(j, "qualified_name");
    r.file_path = text(j, "file_path");
    r.variants = texts(j, "variants");
    r.line_number = u32(j, "line_number");
  });
  each(doc, "traits", p.traits, [](const json& j, TraitInfo& r) {
    r.name = text(j, "name");
    r.qualified_name = text(j, "qualified_name");
    r.kind = text(j, "kind");
    r.file_path = text(j, "file_path");
    r.line_number = u32(j, "line_number");
  });
  // Methods of an impl are given by qualified name only.
  each(doc, "impls", p.impls, [](const json& j, ImplInfo& r) {
    r.type_name = text(j, "type_name");
    r.kind = text(j, "kind");
    r.target = opt_text(j, "target");
    r.local_name = text(j, "local_name");
    r.file_path = text(j, "file_path");
    for (const std::string& q : texts(j, "methods")) {
      FunctionInfo m;
      m.qualified_name = q;
      // The method gets the file of its impl, so r.file_path must be set before this loop.
      m.file_path = r.file_path;
      r.methods.push_back(std::move(m));
    }
  });
  each(doc, "fields", p.fields, [](const json& j, FieldInfo& r) {
    r.name = text(j, "name");
    r.qualified_name = text(j, "qualified_name");
    r.owner = text(j, "owner");
    r.visibility = text(j, "visibility");
    r.file_path = text(j, "file_path");
    r.type_annotation = opt_text(j, "type_annotation");
    // The JSON key is "default", unlike the field name, as it is for parameters.
    r.default_value = opt_text(j, "default");
    r.line_number = u32(j, "line_number");
  });
  each(doc, "constants", p.constants, [](const json& j, ConstantInfo& r) {
    r.name = text(j, "name");
    r.qualified_name = text(j, "qualified_name");
    r.file_path = text(j, "file_path");
    r.value_preview = opt_text(j, "value_preview");
    r.line_number = u32(j, "line_number");
  });
  each(doc, "elements", p.elements, [](const json& j, ElementInfo& r) {
    r.name = text(j, "name");
    r.qualified_name = text(j, "qualified_name");
    r.tag = text(j, "tag");
    r.file_path = text(j, "file_path");
    r.parent = opt_text(j, "parent");
    // An element without an end line stays unset here, whereas a missing line_number reads as 0.
    r.end_line = opt_u32(j, "end_line");
    r.line_number = u32(j, "line_number");
  });
  each(doc, "selectors", p.selectors, [](const json& j, SelectorInfo& r) {
    r.name = text(j, "name");
    r.qualified_name = text(j, "qualified_name");
    r.file_path = text(j, "file_path");
    r.line_number = u32(j, "line_number");
  });
  return p;
}

// code_graph_from_records(json_text): the KnowledgeGraph load_code_graph
// makes of the records (no manifest); RuntimeError with its error text.
PyObject* code_graph_from_records(PyObject*, PyObject* arg) {
  std::string doc_text;
  if (!ombrix::py::arg_str(arg, "records", doc_text)) return nullptr;
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // check catches together with valid JSON that is not an object, such as [].
  json doc = json::parse(doc_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    PyErr_SetString(PyExc_ValueError, "records: a JSON object is needed");
    return nullptr;
  }
  ParseResult parsed;
  // A C++ exception must not pass into the interpreter's C code, so it is turned into a Python
  // error here.
  try {
    parsed = records_of(doc);
  } catch (const json::exception& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
  auto graph = load_code_graph(parsed, nullptr);
  if (!graph) {
    PyErr_SetString(PyExc_RuntimeError, graph.error().c_str());
    return nullptr;
  }
  ombrix::py::KgState state;
  // The graph is moved out of the result into shared ownership, so graph must not be read after
  // this. The selection starts as a new object of its own.
  state.inner = std::make_shared<ombrix::DirGraph>(std::move(*graph));
  state.selection = std::make_shared<ombrix::Selection>();
  return ombrix::py::new_knowledge_graph(std::move(state));
}

// code_tree_builtin_names(): the sorted names calls are never resolved to.
PyObject* code_tree_builtin_names(PyObject*, PyObject*) {
  BuiltinNames names = builtin_name_set();
  // The views may point into names, which therefore has to live until the list is built.
  std::vector<std::string_view> sorted(names.begin(), names.end());
  // Sorting makes the result independent of the set's iteration order. It compares bytes, so
  // uppercase ASCII letters come before lowercase ones.
  std::sort(sorted.begin(), sorted.end());
  PyObject* out = PyList_New(0);
  if (!out) return nullptr;
  for (std::string_view n : sorted) {
    PyObject* s = PyUnicode_FromStringAndSize(n.data(), static_cast<Py_ssize_t>(n.size()));
    // PyList_Append does not take over the reference to s, so s is released on both paths; on this
    // one it may be null, hence Py_XDECREF.
    if (!s || PyList_Append(out, s) < 0) {
      Py_XDECREF(s);
      Py_DECREF(out);
      return nullptr;
    }
    Py_DECREF(s);
  }
  return out;
}

// The flags must match how the functions use their second parameter: METH_O passes the single
// argument itself, not a tuple, and METH_NOARGS passes nothing of use.
PyMethodDef g_methods[] = {
    {"code_tree_builtin_names", code_tree_builtin_names, METH_NOARGS,
     "code_tree_builtin_names()\n--\n\nThe sorted names the call edges never resolve."},
    {"code_graph_from_records", code_graph_from_records, METH_O,
     "code_graph_from_records(records)\n--\n\nThe code graph the loader makes of parse records given as JSON."},
};

}  // namespace

extern "C" int ombrix_testing_add_code_graph(PyObject* m) { return ombrix::testing::add_functions(m, g_methods); }
