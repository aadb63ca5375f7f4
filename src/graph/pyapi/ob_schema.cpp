// KnowledgeGraph: declaring a schema, reading it back and checking the
// graph against it.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph/pyapi/knowledge_graph.h"
#include "graph/schema_records.h"
#include "graph/schema_validation.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// ---- reading the schema dictionary ------------------------------------------

bool set_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  // The constant false lets a bool reader refuse in one statement: returning this call sets the
  // exception and reports the failure together.
  return false;
}

// A str item or key; anything else is refused the way argument converters
// word it.
bool read_str(PyObject* o, std::string& out) {
  // The type is tested before any conversion, so numbers, bytes and None are refused here; nothing
  // is turned into text by calling str() on it.
  if (!PyUnicode_Check(o)) return set_type_error(not_instance_reason(o, "str"));
  Py_ssize_t n = 0;
  const char* s = utf8_of(o, &n);
  if (!s) return false;
  // The length is passed on explicitly, so a str that contains a NUL character is stored whole and
  // not cut at it.
  out.assign(s, static_cast<size_t>(n));
  return true;
}

// A list, tuple or other sequence of str. A str is a sequence of its
// characters, which is never what a caller means, so it is refused, and so
// is None.
bool read_str_list(PyObject* o, const char* what, std::vector<std::string>& out) {
  if (PyUnicode_Check(o) || o == Py_None || PyDict_Check(o) || !PySequence_Check(o))
    return set_type_error(std::string("'") + what + "' must be a sequence of str, not '" + type_name(o) + "'");
  // PySequence_Check also accepts a Python class that merely defines __getitem__, so asking for
  // the length can still raise; a negative result means the exception is already set. The length
  // is read once: a sequence that shrinks during the loop ends in an error from
  // PySequence_GetItem, not in a short list.
  Py_ssize_t n = PySequence_Size(o);
  if (n < 0) return false;
  out.clear();
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    std::string s;
    // A bad item stops the read with out partly filled. That does no harm to callers, because they
    // fill a local definition that is dropped on failure.
    if (!read_str(item.get(), s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// The (key, value) pairs of a dict in its order, as a new list of 2-tuples,
// so that callbacks into Python while reading cannot disturb the walk.
Ref dict_items(PyObject* dict) { return Ref::steal(PyDict_Items(dict)); }

// Calls f on the pairs in dict order and stops at the first false. A false from f must come with a
// Python exception set, since this function only passes the failure on and sets nothing itself.
template <class F>  // F(PyObject* key, PyObject* value) -> bool
bool for_each_item(PyObject* dict, F&& f) {
  // The list owns the pairs, and the pairs own their keys and values. The borrowed pointers handed
  // to f therefore stay valid until this Ref goes out of scope, even if the dict is changed
  // meanwhile.
  Ref items = dict_items(dict);
  if (!items) return false;
  Py_ssize_t n = PyList_Size(items.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    if (!pair) return false;
    PyObject* k = PyTuple_GetItem(pair, 0);
    PyObject* v = PyTuple_GetItem(pair, 1);
    if (!k || !v || !f(k, v)) return false;
  }
  return true;
}

// Reads a dict of str to str, replacing what out held. The caller supplies the full message for a
// value that is not a dict; a bad key or value inside it gets the wording of read_str instead.
bool read_str_map(PyObject* o, const char* not_dict_message, TypeNameMap& out) {
  if (!PyDict_Check(o)) return set_type_error(not_dict_message);
  out.clear();
  return for_each_item(o, [&](PyObject* k, PyObject* v) {
    std::string key, value;
    if (!read_str(k, key) || !read_str(v, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));
    return true;
  });
}

// A borrowed entry of a dict with str keys, or nullptr when absent.
PyObject* entry(PyObject* dict, const char* key) { return PyDict_GetItemString(dict, key); }

// Fills a local definition and stores it under its type only after all parts were read. For
// 'Person': {'required': ['name'], 'types': {'name': 'string'}} it stores required_fields
// ["name"], an empty optional_fields and field_types name -> string.
bool read_node_schema(PyObject* type_key, PyObject* value, SchemaDefinition& out) {
  std::string type;
  if (!read_str(type_key, type)) return false;
  if (!PyDict_Check(value))
    return set_type_error("Schema for node type '" + type + "' must be a dictionary");
  NodeSchemaDefinition def;
  // An absent key gives a null pointer and leaves the field empty. A key that is present with the
  // value None is not the same: None reaches the reader and is refused with a TypeError.
  if (PyObject* v = entry(value, "required"); v && !read_str_list(v, "required", def.required_fields)) return false;
  if (PyObject* v = entry(value, "optional"); v && !read_str_list(v, "optional", def.optional_fields)) return false;
  if (PyObject* v = entry(value, "types"); v && !read_str_map(v, "types must be a dictionary", def.field_types))
    return false;
  out.node_schemas.insert_or_assign(std::move(type), std::move(def));
  return true;
}

// Unlike a node type, a connection type has two mandatory entries, "source" and "target". The
// other three may be left out, and are then stored as no cardinality and empty collections.
bool read_connection_schema(PyObject* type_key, PyObject* value, SchemaDefinition& out) {
  std::string type;
  if (!read_str(type_key, type)) return false;
  if (!PyDict_Check(value))
    return set_type_error("Schema for connection type '" + type + "' must be a dictionary");
  ConnectionSchemaDefinition def;
  // Each pair ties a dictionary key to the address of the member it fills, so both ends share one
  // set of checks. "source" comes first, so a connection that lacks both is reported for "source"
  // alone.
  for (auto [key, field] : {std::pair{"source", &def.source_type}, std::pair{"target", &def.target_type}}) {
    PyObject* v = entry(value, key);
    if (!v) {
      std::string message = "Connection '" + type + "' missing required '" + key + "' field";
      // A missing end raises KeyError, while an end of the wrong type raises TypeError through
      // read_str. Callers in Python can tell the two apart.
      PyErr_SetString(PyExc_KeyError, message.c_str());
      return false;
    }
    if (!read_str(v, *field)) return false;
  }
  // Any str is accepted as cardinality; its text is not compared with a list of known values here.
  // Without the key the optional stays empty, which later keeps "cardinality" out of the dict that
  // is read back.
  if (PyObject* v = entry(value, "cardinality")) {
    std::string c;
    if (!read_str(v, c)) return false;
    def.cardinality = std::move(c);
  }
  if (PyObject* v = entry(value, "required_properties");
      v && !read_str_list(v, "required_properties", def.required_properties))
    return false;
  if (PyObject* v = entry(value, "property_types");
      v && !read_str_map(v, "property_types must be a dictionary", def.property_types))
    return false;
  // The type name is moved from only at this last step, because the error messages above still
  // need it.
  out.connection_schemas.insert_or_assign(std::move(type), std::move(def));
  return true;
}

// The whole dictionary into a new definition; keys not named here are
// ignored at every level, and so are "nodes" / "connections" values that
// are not dicts.
std::optional<SchemaDefinition> read_schema(PyObject* dict) {
  // An empty dictionary is a valid schema: it gives a definition without types, not nullopt. After
  // declaring {} has_schema() is therefore True, and nullopt is left to mean that an exception is
  // set.
  SchemaDefinition def;
  if (PyObject* nodes = entry(dict, "nodes"); nodes && PyDict_Check(nodes)) {
    if (!for_each_item(nodes, [&](PyObject* k, PyObject* v) { return read_node_schema(k, v, def); }))
      return std::nullopt;
  }
  if (PyObject* conns = entry(dict, "connections"); conns && PyDict_Check(conns)) {
    if (!for_each_item(conns, [&](PyObject* k, PyObject* v) { return read_connection_schema(k, v, def); }))
      return std::nullopt;
  }
  return def;
}

// ---- building result objects ------------------------------------------------

Ref py_str(std::string_view s) {
  // The text is decoded as UTF-8 by length, since a string_view need not end in a NUL. On failure
  // the Ref is null, which put and put_keyed test, so calls can be nested without a check in
  // between.
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// The dict takes a reference of its own, and the one held by value is dropped on return. A null
// value counts as a failed build whose exception is already set, and nothing is stored.
bool put(PyObject* dict, const char* key, Ref value) {
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

bool put_keyed(PyObject* dict, std::string_view key, Ref value) {
  Ref k = py_str(key);
  return k && value && PyDict_SetItem(dict, k.get(), value.get()) == 0;
}

Ref str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return {};
  for (const std::string& s : items) {
    Ref item = py_str(s);
    if (!item || PyList_Append(list.get(), item.get()) != 0) return {};
  }
  return list;
}

// Map entries in ascending key order, so that equal schemas print alike.
template <class Map>
std::vector<const typename Map::value_type*> sorted_entries(const Map& m) {
  // The result points into the map, so the map must outlive it and stay unchanged. Names compare
  // byte by byte, which puts upper case before lower case: "Person" sorts ahead of "city".
  std::vector<const typename Map::value_type*> out;
  out.reserve(m.size());
  for (const auto& e : m) out.push_back(&e);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

Ref str_map(const TypeNameMap& m) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  for (const auto* e : sorted_entries(m))
    if (!put_keyed(d.get(), e->first, py_str(e->second))) return {};
  return d;
}

// All three keys are written even when they are empty. A type declared with only 'required' is
// read back with 'optional': [] and 'types': {} added.
Ref node_schema_dict(const NodeSchemaDefinition& def) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "required", str_list(def.required_fields)) ||
      !put(d.get(), "optional", str_list(def.optional_fields)) || !put(d.get(), "types", str_map(def.field_types)))
    return {};
  return d;
}

// Here the optional parts are left out when empty, unlike in node_schema_dict: a connection
// declared with 'required_properties': [] is read back without that key. Cardinality is tested for
// presence, not for emptiness, so an empty str would still be written.
Ref connection_schema_dict(const ConnectionSchemaDefinition& def) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "source", py_str(def.source_type)) || !put(d.get(), "target", py_str(def.target_type)))
    return {};
  if (def.cardinality && !put(d.get(), "cardinality", py_str(*def.cardinality))) return {};
  if (!def.required_properties.empty() && !put(d.get(), "required_properties", str_list(def.required_properties)))
    return {};
  if (!def.property_types.empty() && !put(d.get(), "property_types", str_map(def.property_types))) return {};
  return d;
}

// Both outer keys are present even for a schema without types. The shape is the one read_schema
// accepts, so the result can be handed to define_schema() again.
PyObject* schema_dict(const SchemaDefinition& def) {
  Ref nodes = Ref::steal(PyDict_New());
  Ref conns = Ref::steal(PyDict_New());
  if (!nodes || !conns) return nullptr;
  for (const auto* e : sorted_entries(def.node_schemas))
    if (!put_keyed(nodes.get(), e->first, node_schema_dict(e->second))) return nullptr;
  for (const auto* e : sorted_entries(def.connection_schemas))
    if (!put_keyed(conns.get(), e->first, connection_schema_dict(e->second))) return nullptr;
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "nodes", std::move(nodes)) || !put(d.get(), "connections", std::move(conns)))
    return nullptr;
  return d.release();
}

// Just these two alternatives of the variant are asked for a count; any other finding gives
// nullopt.
std::optional<uint64_t> finding_count(const SchemaValidationError& f) {
  if (const auto* e = std::get_if<schema_error::UndefinedNodeType>(&f.variant())) return e->count;
  if (const auto* e = std::get_if<schema_error::UndefinedConnectionType>(&f.variant())) return e->count;
  return std::nullopt;
}

// "error_type", the finding's own fields, then "message"; "count" is an int.
Ref finding_dict(const SchemaValidationError& f) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "error_type", py_str(f.error_type()))) return {};
  for (const auto& [key, text] : f.fields()) {
    // fields() delivers its values as text. For "count" that text is passed over and the number is
    // taken from the variant, so Python receives an int. The fallback 0 matters only if a finding
    // of another kind had a field of that name.
    Ref value = key == "count" ? Ref::steal(PyLong_FromUnsignedLongLong(finding_count(f).value_or(0))) : py_str(text);
    if (!put_keyed(d.get(), key, std::move(value))) return {};
  }
  if (!put(d.get(), "message", py_str(f.message()))) return {};
  return d;
}

// ---- the methods ----------------------------------------------------------------

PyObject* kg_define_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"schema_dict", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("define_schema", params, args, nargs, kwnames, slot)) return nullptr;
  if (!PyDict_Check(slot[0])) {
    raise_arg_type_error("schema_dict", not_instance_reason(slot[0], "dict"));
    return nullptr;
  }
  // Read the whole dictionary before the claim: a failure leaves the graph
  // and its old schema untouched.
  std::optional<SchemaDefinition> def = read_schema(slot[0]);
  if (!def) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    // The assignment replaces the whole schema and merges nothing: a type declared earlier and
    // absent from the new dictionary is gone. The state is copied for the returned object only
    // afterwards, so that object starts from the changed graph.
    graph_schema(s.graph_for_write()) = std::move(*def);
    return new_knowledge_graph(KgState(s));
  });
}

// The method takes no arguments, but the counts still go to parse_args with an empty parameter
// list, so that it can see arguments that do not belong.
PyObject* kg_schema_definition(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("schema_definition", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    const std::optional<SchemaDefinition>& schema = graph_schema(*s.inner);
    if (!schema) Py_RETURN_NONE;
    // The dict is built afresh on each call and holds copies of the names, so editing it in Python
    // does not alter the stored schema.
    return schema_dict(*schema);
  });
}

PyObject* kg_has_schema(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("has_schema", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self,
                           [](const KgState& s) { return PyBool_FromLong(graph_schema(*s.inner).has_value()); });
}

PyObject* kg_clear_schema(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("clear_schema", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<true>(self, [](KgState& s) {
    // Also without a stored schema: the call always yields a new object.
    graph_schema(s.graph_for_write()).reset();
    return new_knowledge_graph(KgState(s));
  });
}

PyObject* kg_validate_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"strict"}};
  PyObject* slot[1];
  if (!parse_args("validate_schema", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<bool> strict;
  if (!arg_opt_bool(slot[0], "strict", strict)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    const std::optional<SchemaDefinition>& schema = graph_schema(g);
    // A missing schema has to raise, because an empty list already means that the graph conforms.
    if (!schema) {
      PyErr_SetString(PyExc_RuntimeError, "No schema defined. Call define_schema() first.");
      return nullptr;
    }
    // The findings are collected in full as C++ values before the first Python object is made. An
    // omitted strict leaves the optional empty and counts as false.
    std::vector<SchemaValidationError> findings = validate_graph_schema(g, *schema, strict.value_or(false));
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const SchemaValidationError& f : findings) {
      Ref d = finding_dict(f);
      // The list adds its own reference, and d gives up its own at the end of each turn. If one
      // finding cannot be converted, the whole list is dropped and no partial result is returned.
      if (!d || PyList_Append(list.get(), d.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

const PyMethodDef g_methods[] = {
    fast_method("define_schema", kg_define_schema,
                OB_DOC("define_schema($self, schema_dict)",
                       "Declare the schema of the graph, replacing any earlier one.\n\n"
                       "schema_dict = {\n"
                       "    'nodes': {'Person': {'required': ['name'], 'optional': ['age'],\n"
                       "                         'types': {'name': 'string', 'age': 'integer'}}},\n"
                       "    'connections': {'KNOWS': {'source': 'Person', 'target': 'Person',\n"
                       "                              'cardinality': 'many-to-many',\n"
                       "                              'required_properties': ['since'],\n"
                       "                              'property_types': {'since': 'integer'}}},\n"
                       "}\n\n"
                       "Nothing is checked when the schema is declared; see validate_schema().\n"
                       "Returns a KnowledgeGraph over the changed graph.")),
    fast_method("schema_definition", kg_schema_definition,
                OB_DOC("schema_definition($self)",
                       "The declared schema as a dict with 'nodes' and 'connections', or None.")),
    fast_method("has_schema", kg_has_schema,
                OB_DOC("has_schema($self)", "True when a schema has been declared with define_schema().")),
    fast_method("clear_schema", kg_clear_schema,
                OB_DOC("clear_schema($self)",
                       "Remove the declared schema. Returns a KnowledgeGraph over the changed graph.")),
    fast_method("validate_schema", kg_validate_schema,
                OB_DOC("validate_schema($self, strict=None)",
                       "Check every node and connection against the declared schema.\n\n"
                       "Returns a list of dicts, one per finding, each with 'error_type', the\n"
                       "finding's fields and a 'message'; an empty list means the graph conforms.\n"
                       "With strict=True, node and connection types the schema does not declare\n"
                       "are reported too. Raises RuntimeError when no schema is declared.")),
};

}  // namespace

// The table has no null entry at its end; the span carries the length. It views a static array, so
// it stays valid after the call.
std::span<const PyMethodDef> kg_schema_methods() { return g_methods; }

}  // namespace ombrix::py
