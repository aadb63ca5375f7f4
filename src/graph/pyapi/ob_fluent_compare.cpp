// KnowledgeGraph.compare: the Python face of compare_selection. Parses the
// target type and the method (a name, or a dict of its parameters), calls
// the engine on a copy's selection and records a "COMPARE" plan step. The
// engine's failures are ValueErrors with its message unchanged.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datatypes/py_in.h"
#include "graph/core/compare.h"
#include "graph/pyapi/fluent_writes.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Reads the method dict's keys that are present into `spec`.
bool parse_method_dict(PyObject* d, CompareSpec& spec) {
  // A missing key comes back as null with no Python error set, so the tests below can read null as
  // "not given" and leave that field of the spec as it was.
  auto item = [&](const char* key) { return PyDict_GetItemString(d, key); };  // borrowed
  PyObject* type = item("type");
  if (!type) {
    raise_value_error("method dict must contain 'type' key (e.g. {'type': 'contains'})");
    return false;
  }
  if (!arg_str(type, "type", spec.type)) return false;
  if (PyObject* v = item("resolve")) {
    std::string text;
    if (!arg_str(v, "resolve", text)) return false;
    // The text is checked here, before any graph is touched; a text that parse_geometry_mode
    // refuses becomes a ValueError carrying its message.
    auto mode = parse_geometry_mode(text);
    if (!mode) {
      raise_value_error(mode.error());
      return false;
    }
    spec.resolve = *mode;
  }
  // The three helpers return true for a missing key, so false means a failed conversion. This one
  // converts into a plain double first and sets `out` only once that has succeeded.
  auto f64 = [&](const char* key, std::optional<double>& out) {
    PyObject* v = item(key);
    if (!v) return true;
    double x = 0;
    if (!arg_f64(v, key, x)) return false;
    out = x;
    return true;
  };
  auto str = [&](const char* key, std::optional<std::string>& out) {
    PyObject* v = item(key);
    return !v || arg_opt_str(v, key, out);
  };
  auto u64 = [&](const char* key, std::optional<uint64_t>& out) {
    PyObject* v = item(key);
    return !v || arg_opt_u64(v, key, out);
  };
  // The chain stops at the first value that fails, which keeps that value's error as the one the
  // caller sees.
  if (!f64("max_m", spec.max_m) || !str("geometry", spec.geometry) || !str("property", spec.property) ||
      !f64("threshold", spec.threshold) || !str("metric", spec.metric) || !str("algorithm", spec.algorithm))
    return false;
  // A missing key leaves spec.features unset, while an empty sequence sets it to an empty list, so
  // the two stay distinguishable.
  if (PyObject* v = item("features")) {
    std::vector<std::string> names;
    if (!arg_str_seq(v, "features", names)) return false;
    spec.features = std::move(names);
  }
  return u64("k", spec.k) && f64("eps", spec.eps) && u64("min_samples", spec.min_samples);
}

PyObject* kg_compare(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"target_type", ParamKind::Positional, true},
                                 {"method", ParamKind::Positional, true},
                                 {"filter", ParamKind::KeywordOnly}, {"sort", ParamKind::KeywordOnly},
                                 {"limit", ParamKind::KeywordOnly}, {"level_index", ParamKind::KeywordOnly},
                                 {"new_level", ParamKind::KeywordOnly}};
  // Slots follow the order of `params`. An optional argument that was left out is null, hence the
  // paired tests for null and None below.
  PyObject* a[7];
  if (!parse_args("compare", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<uint64_t> limit, level_index;
  std::optional<bool> new_level;
  // Only the type is checked at this point; the conditions are parsed further down. A filter of
  // the wrong type is thus reported ahead of an error in the target or the method.
  if (a[2] && a[2] != Py_None && !PyDict_Check(a[2])) {
    raise_arg_type_error("filter", not_instance_reason(a[2], "dict"));
    return nullptr;
  }
  if (!arg_opt_u64(a[4], "limit", limit) || !arg_opt_u64(a[5], "level_index", level_index) ||
      !arg_opt_bool(a[6], "new_level", new_level))
    return nullptr;
  // Of a list only the first name counts; an empty list means no target.
  std::optional<std::string> target;
  std::vector<std::string> target_names;
  if (!arg_target_types(a[0], target_names)) return nullptr;
  if (!target_names.empty()) target = std::move(target_names.front());
  CompareSpec spec;
  // A plain string is short for a dict with nothing but a type: 'contains' fills the spec just as
  // {'type': 'contains'} does.
  if (PyUnicode_Check(a[1])) {
    if (!arg_str(a[1], "method", spec.type)) return nullptr;
  } else if (PyDict_Check(a[1])) {
    if (!parse_method_dict(a[1], spec)) return nullptr;
  } else {
    PyErr_SetString(PyExc_TypeError,
                    "method= must be a string (e.g. 'contains') or a dict (e.g. {'type': 'distance', 'max_m': 5000})");
    return nullptr;
  }
  // An empty optional stands for "no filter" and reaches the engine as a null pointer; the same
  // holds for the sort below.
  std::optional<ConditionMap> filter;
  if (a[2] && a[2] != Py_None) {
    filter = parse_conditions(a[2], "filter");
    if (!filter) return nullptr;
  }
  std::optional<SortSpec> sort;
  if (a[3] && a[3] != Py_None) {
    sort = parse_sort_spec(a[3], nullptr);
    if (!sort) return nullptr;
  }
  // The claim is for reading and the state is const, so the work happens on a copy and a failed
  // comparison leaves the receiver's selection as it was.
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    KgState copy = s;
    // Must be read before compare_selection runs, since that call works on this same selection. If
    // 3 nodes are current before and 7 after, the plan step says estimated 3, actual 7.
    const uint64_t before = copy.selection->current_size();
    Selection& sel = copy.selection_mut();
    auto r = compare_selection(*copy.inner, sel, target, spec, filter ? &*filter : nullptr, sort ? &*sort : nullptr,
                               limit);
    if (!r) return raise_value_error(r.error());
    PlanStep step;
    step.operation = "COMPARE";
    // Without a target type the step is labelled with the method's type instead, so the field is
    // filled in either case.
    step.node_type = target ? *target : spec.type;
    step.estimated_rows = before;
    step.actual_rows = sel.current_size();
    sel.plan_mut().push_back(std::move(step));
    return new_knowledge_graph(std::move(copy));
  });
}

const PyMethodDef g_methods[] = {
    fast_method("compare", kg_compare,
                OB_DOC("compare($self, target_type, method, *, filter=None, sort=None, limit=None, level_index=None, "
                       "new_level=None)",
                       "Compare selected nodes against a target type using spatial, semantic,\n"
                       "or clustering methods.\n\n"
                       "    g.select('Field').compare('Well', 'contains')\n"
                       "    g.select('Well').compare('Well', {'type': 'distance', 'max_m': 5000})\n"
                       "    g.select('Doc').compare('Doc', {'type': 'text_score', 'property': 'summary'})\n"
                       "    g.select('Well').compare('Well', {'type': 'cluster', 'algorithm': 'kmeans', 'k': 5,\n"
                       "                                      'features': ['lat', 'lon']})")),
};

}  // namespace

std::span<const PyMethodDef> kg_compare_methods() { return g_methods; }

}  // namespace ombrix::py
