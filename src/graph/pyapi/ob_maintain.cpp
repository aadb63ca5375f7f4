// KnowledgeGraph: maintenance, modes and settings of the graph.
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"

namespace ombrix::py {

namespace {

PyObject* kg_read_only(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"enabled"}};
  PyObject* slot[1];
  if (!parse_args("read_only", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<bool> enabled;
  if (!arg_opt_bool(slot[0], "enabled", enabled)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    // Asking without a value changes nothing and copies nothing.
    if (enabled) s.graph_for_write().read_only = *enabled;
    return PyBool_FromLong(s.inner->read_only);
  });
}

PyObject* set_schema_lock(PyObject* self, const char* fname, bool locked, Py_ssize_t nargs,
                          PyObject* kwnames) {
  if (!parse_args(fname, {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    s.graph_for_write().schema_locked = locked;
    // Same graph and selection handles: both objects see the lock.
    return new_knowledge_graph(KgState(s));
  });
}

PyObject* kg_lock_schema(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return set_schema_lock(self, "lock_schema", true, nargs, kwnames);
}

PyObject* kg_unlock_schema(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  return set_schema_lock(self, "unlock_schema", false, nargs, kwnames);
}

PyObject* kg_schema_locked(PyObject* self, void*) {
  return with_claim<false>(self, [](const KgState& s) { return PyBool_FromLong(s.inner->schema_locked); });
}

const PyMethodDef g_methods[] = {
    fast_method("read_only", kg_read_only,
                OB_DOC("read_only($self, enabled=None)",
                       "Enable or disable read-only mode, or ask for it (enabled=None).\n"
                       "While enabled, Cypher CREATE, SET, DELETE, REMOVE and MERGE are refused,\n"
                       "and so are the methods that change graph data. Returns the mode after the call.")),
    fast_method("lock_schema", kg_lock_schema,
                OB_DOC("lock_schema($self)",
                       "Lock the schema: Cypher writes must conform to the node types, connection\n"
                       "types and property types already known. Returns a KnowledgeGraph over the\n"
                       "same graph.")),
    fast_method("unlock_schema", kg_unlock_schema,
                OB_DOC("unlock_schema($self)",
                       "Unlock the schema. Returns a KnowledgeGraph over the same graph.")),
};

const PyGetSetDef g_getset[] = {
    {"schema_locked", kg_schema_locked, nullptr, "Whether the schema is currently locked.", nullptr},
};

}  // namespace

std::span<const PyMethodDef> kg_maintenance_methods() { return g_methods; }
std::span<const PyGetSetDef> kg_maintenance_getsets() { return g_getset; }

}  // namespace ombrix::py
