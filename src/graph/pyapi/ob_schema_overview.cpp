// KnowledgeGraph: what a graph holds, as plain dicts and lists for programs
// (schema, properties, neighbors_schema, connection_types, indexes) and as
// the XML-like text for agents (describe).
//
// Every method takes the object for shared reading and only reads the graph
// (describe may fill the graph's connectivity caches). The records come from
// graph/introspection; this file fixes their Python shape and key orders.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/py_out.h"
#include "error_py.h"
#include "graph/dir_graph.h"
#include "graph/indexes.h"
#include "graph/introspection/describe.h"
#include "graph/introspection/schema_overview.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Types above this many nodes are sampled by `properties`.
constexpr uint64_t kPropertySampleThreshold = 1000;
// The threshold itself is still read in full: a type with 1000 nodes is not sampled, one with 1001
// is, and then this size is passed on.
constexpr uint64_t kPropertySampleSize = 500;
// Used by describe only when sample_truncate is left out of the call, not when it is passed as
// None.
constexpr uint64_t kDefaultSampleTruncate = 40;

// Sets d[key] = value, taking over the reference; false with the error set.
bool put(PyObject* d, std::string_view key, PyObject* value) {
  // Ownership is taken before anything can fail, so the value is released on every path, also when
  // the key cannot be made. A null value stands for a builder that failed, which lets calls be
  // nested directly as arguments.
  Ref v = Ref::steal(value);
  if (!v) return false;
  Ref k = Ref::steal(str_obj(key));
  return k && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

PyObject* str_list(const std::vector<std::string>& names) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& n : names) {
    Ref s = Ref::steal(str_obj(n));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

bool append(PyObject* list, PyObject* item) {
  Ref r = Ref::steal(item);
  // PyList_Append adds a reference of its own, so the one handed in must be given up here; the Ref
  // does that whether or not the append succeeds.
  return r && PyList_Append(list, r.get()) == 0;
}

PyObject* raise_key_error(const std::string& message) {
  // If the message cannot be made into a str, the exception from that failure stays in place of
  // the KeyError. Null is returned in both cases, so callers can return this call directly.
  Ref m = Ref::steal(str_obj(message));
  if (m) PyErr_SetObject(PyExc_KeyError, m.get());
  return nullptr;
}

// "Person.name", "Person.(name, age)" or "Person.age [range]".
std::string index_text(const IndexOverview& r) {
  // The record must name at least one type, and a property or range index at least one property,
  // because front() on an empty vector is undefined.
  const std::string& type = r.labels_or_types.front();
  switch (r.kind) {
    case IndexKind::Property: return type + "." + r.properties.front();
    case IndexKind::Range: return type + "." + r.properties.front() + " [range]";
    case IndexKind::Composite: {
      std::string joined;
      // The separator goes before each name but the first, so no trailing comma has to be removed.
      // A composite index without properties would give "Person.()".
      for (size_t i = 0; i < r.properties.size(); ++i) joined += (i ? ", " : "") + r.properties[i];
      return type + ".(" + joined + ")";
    }
  }
  // Reached only for a kind outside the three cases above; such an index is then shown by its type
  // alone.
  return type;
}

// with_name puts the name inside the dict, as connection_types needs for its list. In schema the
// name is already the outer key, so it is left out there.
PyObject* connection_type_dict(const ConnectionTypeOverview& r, bool with_name) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (with_name && !put(d.get(), "type", str_obj(r.connection_type))) return nullptr;
  if (!put(d.get(), "count", PyLong_FromUnsignedLongLong(r.count)) ||
      !put(d.get(), "source_types", str_list(r.source_types)) ||
      !put(d.get(), "target_types", str_list(r.target_types)))
    return nullptr;
  return d.release();
}

// ---- schema ----

PyObject* kg_schema(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("schema", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    Ref out = Ref::steal(PyDict_New());
    Ref node_types = Ref::steal(PyDict_New());
    if (!out || !node_types) return nullptr;
    std::vector<std::pair<std::string, uint64_t>> types;
    for (const TypeIndices::Entry& e : g.type_indices.entries()) types.emplace_back(std::string(e.name), e.list.size());
    // The names are copied out and sorted because Python dicts keep insertion order: the order of
    // this vector is the order in which the node types appear to the caller.
    std::sort(types.begin(), types.end());
    for (const auto& [name, count] : types) {
      Ref entry = Ref::steal(PyDict_New());
      Ref props = Ref::steal(PyDict_New());
      if (!entry || !props) return nullptr;
      // The property types come from the metadata recorded for the type; no node is scanned here.
      // A type without metadata still gets its entry, with "properties" as an empty dict.
      if (const TypeNameMap* declared = g.get_node_type_metadata(name)) {
        std::vector<std::pair<std::string, std::string>> sorted(declared->begin(), declared->end());
        std::sort(sorted.begin(), sorted.end());
        for (const auto& [p, t] : sorted)
          if (!put(props.get(), p, str_obj(t))) return nullptr;
      }
      // put owns what it receives, so each release() hands a reference over for good. Since ||
      // stops at the first failure, a dict that was not yet released is still freed by its Ref.
      if (!put(entry.get(), "count", PyLong_FromUnsignedLongLong(count)) ||
          !put(entry.get(), "properties", props.release()) || !put(node_types.get(), name, entry.release()))
        return nullptr;
    }
    Ref conns = Ref::steal(PyDict_New());
    if (!conns) return nullptr;
    for (const ConnectionTypeOverview& r : connection_type_overview(g))
      if (!put(conns.get(), r.connection_type, connection_type_dict(r, false))) return nullptr;
    std::vector<std::string> texts;
    for (const IndexOverview& r : index_overview(g)) texts.push_back(index_text(r));
    // The finished texts are sorted, not the records, so the kinds of index are mixed.
    // "Person.(name, age)" comes before "Person.age", as the bracket sorts ahead of letters, and
    // "Person.age" before "Person.age [range]", being its prefix.
    std::sort(texts.begin(), texts.end());
    if (!put(out.get(), "node_types", node_types.release()) || !put(out.get(), "connection_types", conns.release()) ||
        !put(out.get(), "indexes", str_list(texts)) ||
        !put(out.get(), "node_count", PyLong_FromUnsignedLongLong(g.graph.node_count())) ||
        !put(out.get(), "edge_count", PyLong_FromUnsignedLongLong(g.graph.edge_count())))
      return nullptr;
    return out.release();
  });
}

// ---- properties, neighbors_schema ----

PyObject* kg_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true}, {"max_values"}};
  PyObject* a[2];
  if (!parse_args("properties", params, args, nargs, kwnames, a)) return nullptr;
  std::string type;
  // This default holds only when max_values is not passed; the call to arg_u64 below is then
  // skipped.
  uint64_t max_values = 20;
  if (!arg_str(a[0], "node_type", type)) return nullptr;
  if (a[1] && !arg_u64(a[1], "max_values", max_values)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    std::optional<IdList> list = g.type_indices.get(type);
    // A type that has no entry in the index leaves list empty and sample false. Whether that is an
    // error is decided by property_overview, whose message becomes a KeyError.
    const bool sample = list && list->size() > kPropertySampleThreshold;
    auto stats = property_overview(g, type, max_values, sample, kPropertySampleSize);
    if (!stats) return raise_key_error(stats.error());
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    for (const PropertyOverview& p : *stats) {
      Ref d = Ref::steal(PyDict_New());
      if (!d || !put(d.get(), "type", str_obj(p.type)) ||
          !put(d.get(), "non_null", PyLong_FromUnsignedLongLong(p.non_null)) ||
          !put(d.get(), "unique", PyLong_FromUnsignedLongLong(p.unique)))
        return nullptr;
      // The "values" key exists only when the record carries a list, so callers must test for it.
      // An absent key is different from an empty list.
      if (p.values) {
        Ref vals = Ref::steal(PyList_New(0));
        if (!vals) return nullptr;
        for (const Value& v : *p.values)
          if (!append(vals.get(), value_to_py(v))) return nullptr;
        if (!put(d.get(), "values", vals.release())) return nullptr;
      }
      if (!put(out.get(), p.name, d.release())) return nullptr;
    }
    return out.release();
  });
}

// peer_key names the far end of the connection: "target_type" for outgoing ones, "source_type" for
// incoming ones. The other keys are the same in both lists.
PyObject* neighbor_list(const std::vector<NeighborOverview>& list, const char* peer_key) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const NeighborOverview& n : list) {
    Ref d = Ref::steal(PyDict_New());
    // Here d keeps its reference while the list adds one, so PyList_Append is called directly; the
    // append helper would release a reference that d still owns.
    if (!d || !put(d.get(), "connection_type", str_obj(n.connection_type)) ||
        !put(d.get(), peer_key, str_obj(n.peer_type)) || !put(d.get(), "count", PyLong_FromUnsignedLongLong(n.count)) ||
        PyList_Append(out.get(), d.get()) < 0)
      return nullptr;
  }
  return out.release();
}

PyObject* kg_neighbors_schema(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true}};
  PyObject* a[1];
  if (!parse_args("neighbors_schema", params, args, nargs, kwnames, a)) return nullptr;
  std::string type;
  if (!arg_str(a[0], "node_type", type)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    auto lists = neighbors_overview(*s.inner, type);
    if (!lists) return raise_key_error(lists.error());
    Ref out = Ref::steal(PyDict_New());
    if (!out || !put(out.get(), "outgoing", neighbor_list(lists->outgoing, "target_type")) ||
        !put(out.get(), "incoming", neighbor_list(lists->incoming, "source_type")))
      return nullptr;
    return out.release();
  });
}

// ---- connection_types, indexes ----

PyObject* kg_connection_types(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("connection_types", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    for (const ConnectionTypeOverview& r : connection_type_overview(*s.inner))
      if (!append(out.get(), connection_type_dict(r, true))) return nullptr;
    return out.release();
  });
}

PyObject* kg_indexes(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("indexes", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    // Equality indexes come first and composite ones after them, each group sorted by type and
    // then by property. The entries differ in shape: 'property' holds a str, 'properties' a list,
    // and 'type' tells which of the two to read.
    auto equality = collect_property_index_keys(g.property_indices);
    std::sort(equality.begin(), equality.end());
    for (const auto& [type, property] : equality) {
      Ref d = Ref::steal(PyDict_New());
      if (!d || !put(d.get(), "node_type", str_obj(type)) || !put(d.get(), "property", str_obj(property)) ||
          !put(d.get(), "type", str_obj("equality")) || PyList_Append(out.get(), d.get()) < 0)
        return nullptr;
    }
    auto composite = collect_composite_index_keys(g.composite_indices);
    std::sort(composite.begin(), composite.end());
    for (const auto& [type, properties] : composite) {
      Ref d = Ref::steal(PyDict_New());
      if (!d || !put(d.get(), "node_type", str_obj(type)) || !put(d.get(), "properties", str_list(properties)) ||
          !put(d.get(), "type", str_obj("composite")) || PyList_Append(out.get(), d.get()) < 0)
        return nullptr;
    }
    return out.release();
  });
}

// ---- describe ----

// None or False: off; True: on; a list of str: those topics.
bool arg_axis(PyObject* o, const char* name, DescribeAxis& out) {
  // Set first, so that an omitted argument, None and False can all return at once. True and False
  // are compared by identity: the ints 1 and 0 are not taken as switches and end in the TypeError
  // below.
  out = DescribeAxis::off();
  if (!o || o == Py_None || o == Py_False) return true;
  if (o == Py_True) {
    out = DescribeAxis::on();
    return true;
  }
  if (PyList_Check(o)) {
    std::vector<std::string> topics;
    const Py_ssize_t n = PyList_Size(o);
    bool all_str = true;
    // The items are all checked before one is converted. A list with an item that is not a str
    // leaves this loop early and falls through to the common TypeError, while an empty list passes
    // and gives an axis with no topics.
    for (Py_ssize_t i = 0; i < n && all_str; ++i) all_str = PyUnicode_Check(PyList_GetItem(o, i));
    if (all_str) {
      for (Py_ssize_t i = 0; i < n; ++i) {
        Py_ssize_t len = 0;
        const char* s = utf8_of(PyList_GetItem(o, i), &len);
        // The exception from the failed conversion is kept; falling through would replace it with
        // the message about the argument's type.
        if (!s) return false;
        topics.emplace_back(s, static_cast<size_t>(len));
      }
      out = DescribeAxis::of_topics(std::move(topics));
      return true;
    }
  }
  PyErr_SetString(PyExc_TypeError, (std::string(name) + " must be bool or list of strings").c_str());
  return false;
}

PyObject* kg_describe(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"types"},  {"type_search"}, {"connections"},    {"cypher"},
                                 {"fluent"}, {"max_pairs"},   {"sample_truncate"}};
  // The slots follow the order of params, so an option added in the middle shifts each index used
  // below it.
  PyObject* a[7];
  if (!parse_args("describe", params, args, nargs, kwnames, a)) return nullptr;
  DescribeRequest req;
  if (!arg_opt_str_seq(a[0], "types", req.types) || !arg_opt_str(a[1], "type_search", req.type_search) ||
      !arg_axis(a[2], "connections", req.connections) || !arg_axis(a[3], "cypher", req.cypher) ||
      !arg_axis(a[4], "fluent", req.fluent) || !arg_opt_u64(a[5], "max_pairs", req.max_pairs))
    return nullptr;
  // A null slot means the argument was not given, and the default of 40 applies. An explicit None
  // is a real object and goes to arg_opt_u64, so it is not replaced by the default.
  if (!a[6]) req.sample_truncate = kDefaultSampleTruncate;
  else if (!arg_opt_u64(a[6], "sample_truncate", req.sample_truncate)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    auto text = describe_graph(*s.inner, req);
    // A request that describe_graph refuses comes back as error text and is raised as an
    // invalid-input graph error, not as the KeyError used by properties and neighbors_schema.
    if (!text) return raise_graph_error(GraphError::invalid(text.error()));
    return str_obj(*text);
  });
}

const PyMethodDef g_methods[] = {
    fast_method("schema", kg_schema, OB_DOC("schema($self)", "Return a full schema overview of the graph.")),
    fast_method("properties", kg_properties,
                OB_DOC("properties($self, node_type, max_values=20)", "Return property statistics for a node type.")),
    fast_method("neighbors_schema", kg_neighbors_schema,
                OB_DOC("neighbors_schema($self, node_type)",
                       "Return connection topology for a node type (outgoing and incoming).")),
    fast_method("connection_types", kg_connection_types,
                OB_DOC("connection_types($self)", "Return all connection types with counts and endpoint type sets.")),
    fast_method("indexes", kg_indexes,
                OB_DOC("indexes($self)", "Return a unified list of all indexes (single-property and composite).")),
    fast_method("describe", guard_memory<kg_describe>,
                OB_DOC("describe($self, types=None, type_search=None, connections=None, cypher=None, fluent=None, "
                       "max_pairs=None, sample_truncate=...)",
                       "Describe the graph for an AI agent as XML-like text: an overview sized to the graph,\n"
                       "full detail of the named types, a type search, or connection-type documentation.")),
};

}  // namespace

std::span<const PyMethodDef> kg_schema_overview_methods() { return g_methods; }

}  // namespace ombrix::py
