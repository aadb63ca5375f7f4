// KnowledgeGraph: operation reports and the last mutation statistics as
// Python objects.
#include "graph/pyapi/reports_py.h"

#include <string>
#include <vector>

#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Stores a new reference under `key`; false (error set) when `value` is null
// or the store fails.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // The Ref takes over the caller's reference, and the dict adds its own, so the local one is
  // dropped on success and failure alike. This lets callers pass a constructor's result straight
  // in: a failed allocation arrives as null and comes out as false.
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

bool put_u64(PyObject* dict, const char* key, uint64_t n) {
  return put(dict, key, PyLong_FromUnsignedLongLong(n));
}

bool put_str(PyObject* dict, const char* key, const std::string& s) {
  // The explicit length keeps embedded NUL bytes. The bytes must be valid UTF-8; otherwise the
  // decode yields null with an exception set, and put returns false.
  return put(dict, key, PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

bool put_bool(PyObject* dict, const char* key, bool b) { return put(dict, key, PyBool_FromLong(b)); }

// An empty vector adds no "errors" key at all, so Python readers should test "has_errors" or the
// key's presence before indexing.
bool put_errors(PyObject* dict, const std::vector<std::string>& errors) {
  if (errors.empty()) return true;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return false;
  for (const std::string& e : errors) {
    Ref item = Ref::steal(PyUnicode_FromStringAndSize(e.data(), static_cast<Py_ssize_t>(e.size())));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return false;
  }
  // Stores directly instead of through put, because `list` still owns its reference and put would
  // release it a second time.
  return PyDict_SetItemString(dict, "errors", list.get()) == 0;
}

// The && chain stops at the first failure, so no further Python call runs while an exception is
// pending.
bool put_head(PyObject* d, const std::string& operation, const UtcTimestamp& ts) {
  return put_str(d, "operation", operation) && put_str(d, "timestamp", ts.to_rfc3339());
}

// The counters of each variant, in dictionary order. `with_stubs` adds the
// placeholder count that only add_connections' own result shows.
bool put_counters(PyObject* d, const NodeOperationReport& r, bool) {
  // The unnamed flag is ignored here; it keeps the overloads' signatures alike so that report_dict
  // can call any of them.
  return put_u64(d, "nodes_created", r.nodes_created) && put_u64(d, "nodes_updated", r.nodes_updated) &&
         put_u64(d, "nodes_skipped", r.nodes_skipped) &&
         put(d, "processing_time_ms", PyFloat_FromDouble(r.processing_time_ms));
}

// With `with_stubs` false, the || term is true without storing anything, and the chain goes on to
// property_fields_tracked.
bool put_counters(PyObject* d, const ConnectionOperationReport& r, bool with_stubs) {
  return put_u64(d, "connections_created", r.connections_created) &&
         put_u64(d, "connections_skipped", r.connections_skipped) &&
         (!with_stubs || put_u64(d, "stubs_vivified", r.stubs_vivified)) &&
         put_u64(d, "property_fields_tracked", r.property_fields_tracked) &&
         put(d, "processing_time_ms", PyFloat_FromDouble(r.processing_time_ms));
}

bool put_counters(PyObject* d, const CalculationOperationReport& r, bool) {
  return put_str(d, "expression", r.expression) && put_u64(d, "nodes_processed", r.nodes_processed) &&
         put_u64(d, "nodes_updated", r.nodes_updated) &&
         put_u64(d, "nodes_with_errors", r.nodes_with_errors) &&
         put(d, "processing_time_ms", PyFloat_FromDouble(r.processing_time_ms)) &&
         put_bool(d, "is_aggregation", r.is_aggregation);
}

// Returns a new reference, or null with the error set, in which case the partly filled dict is
// released. `has_errors` comes from the caller because stored reports test whether `errors` is
// empty, while the add results use add_result_has_errors.
template <class R>
PyObject* report_dict(const R& r, bool with_stubs, bool has_errors) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (!put_head(d.get(), r.operation, r.timestamp) || !put_counters(d.get(), r, with_stubs) ||
      !put_errors(d.get(), r.errors) || !put_bool(d.get(), "has_errors", has_errors))
    return nullptr;
  return d.release();
}

// Issues the warnings in order; false with the error set when the caller's
// filter turned one into an exception.
bool warn_all(const std::vector<std::string>& texts) {
  // Stops at the first raised warning: if the second of three raises, the first has already been
  // issued and the third is not. Stack level 1 attributes the warning to the Python code making
  // the call.
  for (const std::string& t : texts)
    if (PyErr_WarnEx(PyExc_UserWarning, t.c_str(), 1) != 0) return false;
  return true;
}

PyObject* kg_last_report(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("last_report", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    const OperationReport* r = s.reports.last();
    // With no report yet the result is an empty dict, not None, so callers can use dict methods on
    // it either way.
    return r ? stored_report_to_pydict(*r) : PyDict_New();
  });
}

PyObject* kg_report_history(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("report_history", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const OperationReport& r : s.reports.reports()) {
      Ref d = Ref::steal(stored_report_to_pydict(r));
      // The append takes its own reference and `d` drops its one at the end of each pass. One
      // failed conversion discards the whole list, so a shortened history is not returned.
      if (!d || PyList_Append(list.get(), d.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* kg_operation_index(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("operation_index", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) {
    return PyLong_FromUnsignedLongLong(s.reports.operation_index());
  });
}

PyObject* kg_last_mutation_stats(PyObject* self, void*) {
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    // None means no statistics are held, which differs from a dict whose counts are all zero.
    if (!s.last_mutation_stats) Py_RETURN_NONE;
    const MutationStats& m = *s.last_mutation_stats;
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    if (!put_u64(d.get(), "nodes_created", m.nodes_created) ||
        !put_u64(d.get(), "relationships_created", m.relationships_created) ||
        !put_u64(d.get(), "properties_set", m.properties_set) ||
        !put_u64(d.get(), "nodes_deleted", m.nodes_deleted) ||
        !put_u64(d.get(), "relationships_deleted", m.relationships_deleted) ||
        !put_u64(d.get(), "properties_removed", m.properties_removed))
      return nullptr;
    return d.release();
  });
}

const PyMethodDef g_methods[] = {
    fast_method("last_report", kg_last_report,
                OB_DOC("last_report($self)", "Get the most recent operation report as a Python dictionary")),
    fast_method("operation_index", kg_operation_index,
                OB_DOC("operation_index($self)",
                       "Get the last operation index (a sequential ID of operations performed)")),
    fast_method("report_history", kg_report_history,
                OB_DOC("report_history($self)", "Get all report history as a list of dictionaries")),
};

// The null setter makes the attribute read-only from Python. Neither table ends in a null entry,
// so users must go by the span's length.
const PyGetSetDef g_getset[] = {
    {"last_mutation_stats", kg_last_mutation_stats, nullptr, nullptr, nullptr},
};

}  // namespace

// The generic lambda is compiled for each alternative of the variant, so a new report type needs
// its own put_counters overload as well as `operation`, `timestamp` and `errors` fields.
PyObject* stored_report_to_pydict(const OperationReport& report) {
  return std::visit(
      [](const auto& r) { return report_dict(r, false, !r.errors.empty()); },
      report);
}

PyObject* add_nodes_result(const NodeOperationReport& report) {
  Ref d = Ref::steal(report_dict(report, false, add_result_has_errors(report)));
  if (!d) return nullptr;
  // The dict is built before warning, so a failed build issues no warning. If the filter raises,
  // `d` releases the finished dict and the caller sees the exception instead of the result.
  if (auto w = add_nodes_warning(report); w && !warn_all({*w})) return nullptr;
  return d.release();
}

PyObject* add_connections_result(const ConnectionOperationReport& report,
                                 std::string_view connection_type) {
  Ref d = Ref::steal(report_dict(report, true, add_result_has_errors(report)));
  if (!d) return nullptr;
  if (!warn_all(add_connections_warnings(report, connection_type))) return nullptr;
  return d.release();
}

// The spans point at static tables, so they stay valid after the call returns.
std::span<const PyMethodDef> kg_report_methods() { return g_methods; }
std::span<const PyGetSetDef> kg_report_getsets() { return g_getset; }

}  // namespace ombrix::py
