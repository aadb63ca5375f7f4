// KnowledgeGraph: writing into the selected nodes: update (the same values
// on every selected node), add_properties (values between the levels of the
// traversal chain) and create_connections (connections from the chain's
// parent-child structure).
//
// Each refuses a read-only graph first, then checks its whole request on the
// shared graph, so that a refused call copies, counts, warns and writes
// nothing; only then does it take the graph for writing (a private copy when
// shared, one version step) and write.
#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/date.h"
#include "datatypes/py_in.h"
#include "absl/container/flat_hash_set.h"
#include "graph/core/selection_engine.h"
#include "graph/mutation/batch.h"
#include "graph/mutation/level_properties.h"
#include "graph/mutation/maintain.h"
#include "graph/pyapi/fluent_writes.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Reads __name__ from the type object and falls back to "object" when that fails. Callers use the
// result inside an error message they are about to raise, so a failure here must not leave an
// error of its own behind.
std::string type_name_of(PyObject* o) {
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__"));
  std::string out;
  if (name && PyUnicode_Check(name.get())) {
    Py_ssize_t n = 0;
    if (const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n)) out.assign(s, static_cast<size_t>(n));
  }
  if (!name || out.empty()) PyErr_Clear();
  return out.empty() ? "object" : out;
}

// A datetime.date (a datetime too) as its calendar date; none for anything
// else. Leaves no Python error set.
std::optional<Date> python_date(PyObject* o) {
  Ref module = Ref::steal(PyImport_ImportModule("datetime"));
  if (!module) {
    PyErr_Clear();
    return std::nullopt;
  }
  Ref date_type = Ref::steal(PyObject_GetAttrString(module.get(), "date"));
  if (!date_type) {
    PyErr_Clear();
    return std::nullopt;
  }
  // The check gives -1 when it raises and 0 for "no"; both end up as "not a date", and the clear
  // below drops the error of the first case.
  const int is_date = PyObject_IsInstance(o, date_type.get());
  if (is_date <= 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  int64_t ymd[3];
  const char* fields[] = {"year", "month", "day"};
  for (int i = 0; i < 3; ++i) {
    Ref v = Ref::steal(PyObject_GetAttrString(o, fields[i]));
    if (!v || !PyLong_Check(v.get())) {
      PyErr_Clear();
      return std::nullopt;
    }
    ymd[i] = PyLong_AsLongLong(v.get());
  }
  // The bounds are tested before the narrowing casts. A month of -1 cast to uint32_t would turn
  // into 4294967295, and a year outside int32_t would change its value. The upper limits of month
  // and day are left to from_ymd.
  if (ymd[0] < std::numeric_limits<int32_t>::min() || ymd[0] > std::numeric_limits<int32_t>::max() || ymd[1] < 1 ||
      ymd[2] < 1)
    return std::nullopt;
  return Date::from_ymd(static_cast<int32_t>(ymd[0]), static_cast<uint32_t>(ymd[1]), static_cast<uint32_t>(ymd[2]));
}

// A value of update(): None, bool, int, float, str and lists as everywhere,
// dates as DateTime; any other object raises TypeError naming the property
// (storing Null for it would silently remove the property).
bool update_value(PyObject* o, const std::string& name, Value& out) {
  // None has to be handled first: below, a null result from the converter means "cannot be
  // stored", and a wanted null could no longer be told from that.
  if (o == Py_None) {
    out = Value::null();
    return true;
  }
  // Dates are tried ahead of the general converter, so they are stored as dates whatever
  // py_id_to_value would make of them.
  if (auto d = python_date(o)) {
    out = Value::date(*d);
    return true;
  }
  // The converter reports an unusable object by giving null, not by an error, so the TypeError is
  // raised here, where the property's name is known.
  out = py_id_to_value(o);
  if (!out.is_null()) return true;
  PyErr_Format(PyExc_TypeError,
               "update(): property '%s' has a value of type '%s' that cannot be stored (use None, bool, int, "
               "float, str, list or datetime.date)",
               name.c_str(), type_name_of(o).c_str());
  return false;
}

// The arguments of update and add_properties: a dict, then keep_selection.
bool properties_and_keep(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject* a[2],
                         std::optional<bool>& keep_selection) {
  // Both methods share this parameter table, and `name` makes errors speak of the method that was
  // called. After success a[0] is a dict, which both callers rely on when they walk it with
  // PyDict_Next; a[1] may be null.
  static const Param params[] = {{"properties", ParamKind::Positional, true}, {"keep_selection"}};
  if (!parse_args(name, params, args, nargs, kwnames, a)) return false;
  if (!PyDict_Check(a[0])) {
    raise_arg_type_error("properties", not_instance_reason(a[0], "dict"));
    return false;
  }
  return arg_opt_bool(a[1], "keep_selection", keep_selection);
}

// ---- update ----

PyObject* kg_update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  std::optional<bool> keep_selection;
  if (!properties_and_keep("update", args, nargs, kwnames, a, keep_selection)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "update")) return nullptr;
    const SelectionLevel* level = s.selection->current();
    if (!level) return raise_invalid(kNoActiveLevel);
    // The node list is held by value, so the writes further down do not depend on the selection it
    // was read from.
    const std::vector<uint32_t> nodes = level->flat_nodes();
    if (nodes.empty()) return raise_invalid("No nodes selected for update");
    // The whole dict is converted before graph_for_write. If the third of three values cannot be
    // stored, the call fails with neither of the first two written.
    std::vector<std::pair<std::string, Value>> pairs;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(a[0], &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) return raise_invalid("Property names must be strings");
      std::string name;
      if (!arg_str(key, "properties", name)) return nullptr;
      Value v;
      if (!update_value(value, name, v)) return nullptr;
      pairs.emplace_back(std::move(name), std::move(v));
    }
    DirGraph& g = s.graph_for_write();
    // Nodes, not node-property writes: every property goes to the same
    // nodes, and a call either writes all the live ones or fails whole, so
    // the largest count of one property is the number of nodes changed.
    uint64_t total = 0;
    // Failures from here on are gathered, not raised: by now the graph has been taken for writing
    // and earlier properties may already be in it. They travel in the operation report.
    std::vector<std::string> errors;
    for (const auto& [name, v] : pairs) {
      // One batch per property, with the same value repeated for each selected node. For 4 nodes
      // and 2 properties, update_node_properties is called twice with 4 entries each.
      std::vector<NodePropertyUpdate> updates;
      updates.reserve(nodes.size());
      for (uint32_t n : nodes) updates.push_back({n, v});
      auto written = update_node_properties(g, updates, name);
      // A property that fails as a whole is noted and passed over, so the ones after it are still
      // written.
      if (!written) {
        errors.push_back("Error updating property '" + name + "': " + written.error().message());
        continue;
      }
      // The maximum, not the sum: two properties written to the same 4 nodes give 4, where adding
      // would give 8.
      total = std::max(total, written->nodes_updated);
      for (std::string& e : written->errors) errors.push_back(std::move(e));
    }
    // The selection is dropped unless the caller asks to keep it. This default is the opposite of
    // the one in add_properties.
    KgState out = written_copy(s, keep_selection.value_or(false));
    out.reports.push(NodeOperationReport::make("update", 0, total, 0, 0.0).with_errors(std::move(errors)));
    // Read after the push, so that the index takes this report into account, and before `out` is
    // moved into the new graph object on the next line.
    const uint64_t index = out.reports.operation_index();
    Ref graph = Ref::steal(new_knowledge_graph(std::move(out)));
    if (!graph) return nullptr;
    Ref d = Ref::steal(PyDict_New());
    // PyDict_SetItemString takes a reference of its own, so the Ref objects still release theirs
    // on every path out, the failing ones included.
    if (!d || PyDict_SetItemString(d.get(), "graph", graph.get()) < 0) return nullptr;
    Ref updated = Ref::steal(PyLong_FromUnsignedLongLong(total));
    Ref ri = Ref::steal(PyLong_FromUnsignedLongLong(index));
    if (!updated || !ri || PyDict_SetItemString(d.get(), "nodes_updated", updated.get()) < 0 ||
        PyDict_SetItemString(d.get(), "report_index", ri.get()) < 0)
      return nullptr;
    return d.release();
  });
}

// ---- add_properties ----

// "["A", "B"]": the known type names in list form.
std::string available_types(const TypeLevels& levels) {
  // Used for the "Available:" part of refusals. The separator is written before each name but the
  // first, so no comma trails, and an empty map gives "[]".
  std::string out = "[";
  bool first = true;
  for (const auto& [name, level] : levels) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + name + "\"";
  }
  return out + "]";
}

// A list or tuple whose items are all str. Any other value, a sequence
// holding a non-str item included, is no list of names to copy: false
// without an error, so that the caller names the value's type in its
// refusal.
bool str_sequence(PyObject* o, std::vector<std::string>& out) {
  // Only real lists and tuples pass. A str is a Python sequence as well, and a looser test would
  // read 'abc' as the three names a, b and c.
  if (!PyList_Check(o) && !PyTuple_Check(o)) return false;
  const Py_ssize_t n = PySequence_Size(o);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = Ref::steal(PySequence_GetItem(o, i));
    if (!item) return false;
    if (!PyUnicode_Check(item.get())) {
      // Names gathered before the bad item are thrown away, so the caller does not see half a
      // list.
      out.clear();
      return false;
    }
    std::string s;
    // Failing here returns false with a Python error set, unlike the plain "not a list of names"
    // above. Callers tell the two apart with PyErr_Occurred.
    if (!arg_str(item.get(), "properties", s)) return false;
    out.push_back(std::move(s));
  }
  return true;
}

// Turns the dict into (type, spec) pairs in the dict's order. The shape of each value picks the
// kind, and source texts such as 'mean(depth)' are stored as they stand. Type names are not
// checked here, since that needs the levels of the chain.
bool parse_property_specs(PyObject* dict, PropertySpecs& specs) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string type;
    if (!arg_str(key, "properties", type)) return false;
    PropertySpec spec;
    std::vector<std::string> names;
    // An empty list also counts as a list of names and asks for everything: {'B': []} gives
    // CopyAll, {'B': ['x']} gives CopyListed with one name.
    if (str_sequence(value, names)) {
      spec.kind = names.empty() ? PropertySpec::Kind::CopyAll : PropertySpec::Kind::CopyListed;
      spec.names = std::move(names);
    } else if (PyErr_Occurred()) {
      // An error is already set, so it is passed on and not replaced by the message about the
      // value's type.
      return false;
    } else if (PyDict_Check(value)) {
      // The key is the new name and the value is where it comes from: {'avg': 'mean(depth)'} is
      // stored as target 'avg', source 'mean(depth)'.
      spec.kind = PropertySpec::Kind::Derived;
      PyObject* k = nullptr;
      PyObject* v = nullptr;
      Py_ssize_t p = 0;
      while (PyDict_Next(value, &p, &k, &v)) {
        std::string target, source;
        if (!arg_str(k, "properties", target) || !arg_str(v, "properties", source)) return false;
        spec.derived.emplace_back(std::move(target), std::move(source));
      }
    } else {
      raise_invalid("Value for type '" + type + "' must be a list (copy) or dict (rename/aggregate). Got: " +
                    type_name_of(value));
      return false;
    }
    specs.emplace_back(std::move(type), std::move(spec));
  }
  return true;
}

PyObject* kg_add_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* a[2];
  std::optional<bool> keep_selection;
  if (!properties_and_keep("add_properties", args, nargs, kwnames, a, keep_selection)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "add_properties")) return nullptr;
    PropertySpecs specs;
    if (!parse_property_specs(a[0], specs)) return nullptr;
    const Selection& sel = *s.selection;
    // Stays empty when the selection has no levels. In that case the type names are not looked up
    // either, so an unknown type is not refused.
    PendingPropertyWrites pending;
    if (!sel.levels().empty()) {
      const TypeLevels type_levels = build_type_levels(*s.inner, sel);
      // All types are checked before any value is computed, so one unknown name refuses the
      // request as a whole.
      for (const auto& [type, spec] : specs)
        if (!type_levels.contains(type))
          return raise_invalid("Source type '" + type + "' not found in traversal chain. Available: " +
                               available_types(type_levels));
      // The values are worked out from the graph as it stands before the write. The last argument
      // is the index of the deepest level, 2 for a chain of three; the test for empty levels above
      // keeps this subtraction from wrapping round.
      pending = compute_level_properties(*s.inner, sel, specs, type_levels, build_parent_maps(sel),
                                         sel.levels().size() - 1);
    }
    DirGraph& g = s.graph_for_write();
    const auto [nodes, values] = apply_level_properties(g, pending);
    // The selection is kept unless the caller says otherwise, so further steps can go on from the
    // enriched nodes.
    KgState out = written_copy(s, keep_selection.value_or(true));
    PlanStep step;
    step.operation = "ADD_PROPERTIES";
    // The two row fields carry different counts in this step: the nodes written to, then the
    // single values written.
    step.estimated_rows = nodes;
    step.actual_rows = values;
    out.selection_mut().plan_mut().push_back(std::move(step));
    return new_knowledge_graph(std::move(out));
  });
}

// ---- create_connections ----

bool parse_endpoint_properties(PyObject* o, absl::flat_hash_map<std::string, std::vector<std::string>>& out) {
  // Left out and None both leave the map empty, which later means that no endpoint property is
  // copied at all. That differs from an empty list for a type, which asks for all of that type's
  // properties.
  if (!o || o == Py_None) return true;
  if (!PyDict_Check(o)) {
    raise_arg_type_error("properties", not_instance_reason(o, "dict"));
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(o, &pos, &key, &value)) {
    std::string type;
    if (!arg_str(key, "properties", type)) return false;
    std::vector<std::string> names;
    if (!str_sequence(value, names)) {
      // str_sequence returns false with or without an error. One that is already set is kept, and
      // the general message is raised only when there is none.
      if (!PyErr_Occurred()) raise_arg_type_error("properties", "expected a list of str for '" + type + "'");
      return false;
    }
    out.insert_or_assign(std::move(type), std::move(names));
  }
  return true;
}

// The endpoint's properties that the map asks for: all of them for an
// empty list, else each listed one the node has.
void copy_endpoint_properties(const DirGraph& g, const NodeData& node,
                              const absl::flat_hash_map<std::string, std::vector<std::string>>& wanted,
                              std::vector<std::pair<std::string, Value>>& props) {
  // The map is keyed by type name, so an endpoint whose type is not listed adds nothing to the
  // connection.
  auto it = wanted.find(g.interner.resolve(node.node_type));
  if (it == wanted.end()) return;
  // Replaces the value when the name is already there, so a row holds each name once. The caller
  // copies the source first and the target second into the same row: if both have 'name', with 'A'
  // and 'B', the connection gets 'B'.
  auto put = [&](const std::string& name, Value v) {
    for (auto& [k, old] : props)
      if (k == name) {
        old = std::move(v);
        return;
      }
    props.emplace_back(name, std::move(v));
  };
  if (it->second.empty()) {
    for (auto& [name, v] : node.properties_map(g.interner)) put(name, std::move(v));
    return;
  }
  // A listed name the node does not have is passed over without an error, so rows of one call may
  // carry different sets of names.
  for (const std::string& name : it->second)
    if (auto v = node.properties.get(intern_key(name))) put(name, v->to_owned());
}

PyObject* kg_create_connections(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"connection_type", ParamKind::Positional, true},
                                 {"keep_selection"}, {"conflict_handling"}, {"properties"},
                                 {"source_type"}, {"target_type"}};
  PyObject* a[6];
  if (!parse_args("create_connections", params, args, nargs, kwnames, a)) return nullptr;
  std::string connection_type;
  std::optional<bool> keep_selection;
  std::optional<std::string> conflict_text, source_type, target_type;
  absl::flat_hash_map<std::string, std::vector<std::string>> endpoint_props;
  // All conversions happen before the graph is claimed. They run from left to right and stop at
  // the first failure, so one error is reported.
  if (!arg_str(a[0], "connection_type", connection_type) || !arg_opt_bool(a[1], "keep_selection", keep_selection) ||
      !arg_opt_str(a[2], "conflict_handling", conflict_text) || !parse_endpoint_properties(a[3], endpoint_props) ||
      !arg_opt_str(a[4], "source_type", source_type) || !arg_opt_str(a[5], "target_type", target_type))
    return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "create_connections")) return nullptr;
    auto mode = parse_conflict_handling(conflict_text ? std::optional<std::string_view>(*conflict_text) : std::nullopt);
    if (!mode) {
      return raise_invalid("Unknown conflict handling mode: '" + *conflict_text +
                           "'. Valid: 'update' (default), 'replace', 'skip', 'preserve', 'sum'");
    }
    const DirGraph& g = *s.inner;
    const Selection& sel = *s.selection;
    const auto& levels = sel.levels();

    // Every (source, target) pair and its properties, gathered and checked
    // before anything is queued, so that a refused call writes nothing.
    std::vector<PendingConnection> rows;
    // Counts target nodes that stand in a group without a parent, for which there is no source to
    // connect.
    uint64_t skipped = 0;
    std::optional<std::string> source_type_name, target_type_name;
    if (!levels.empty()) {
      const TypeLevels type_levels = build_type_levels(g, sel);
      // By default the connections run from the first level to the last: for a chain of three
      // levels, from 0 to 2. Either end can be moved by naming a type.
      size_t source_level = 0, target_level = levels.size() - 1;
      if (source_type) {
        auto it = type_levels.find(*source_type);
        if (it == type_levels.end())
          return raise_invalid("source_type '" + *source_type + "' not found in traversal chain. Available: " +
                               available_types(type_levels));
        source_level = it->second;
      }
      if (target_type) {
        auto it = type_levels.find(*target_type);
        if (it == type_levels.end())
          return raise_invalid("target_type '" + *target_type + "' not found in traversal chain. Available: " +
                               available_types(type_levels));
        target_level = it->second;
      }
      // Equal levels are refused as well as reversed ones. A selection with a single level gives 0
      // and 0 and ends here, because it has no parent level to connect from.
      if (source_level >= target_level)
        return raise_invalid("source level (" + std::to_string(source_level) + ") must be before target level (" +
                             std::to_string(target_level) + ")");
      // Per level: node -> every parent it stands under, in group order.
      std::vector<absl::flat_hash_map<uint32_t, std::vector<uint32_t>>> parents;
      // With neighbouring levels the group's parent already is the source. The maps are needed
      // only when there are levels in between, and the climbing loop below does not run without
      // them.
      if (target_level - source_level > 1) {
        // Sized for the whole chain so that a level's number is its index here. Only the levels
        // strictly between the ends are filled: for source 0 and target 3 these are 1 and 2.
        parents.resize(levels.size());
        for (size_t l = source_level + 1; l < target_level; ++l)
          for (const SelectionGroup& grp : levels[l].groups)
            if (grp.parent)
              for (uint32_t n : grp.nodes) parents[l][n].push_back(*grp.parent);
      }
      // Example with three levels: node 9 stands in a group under 5, and 5 in a group under 1. The
      // sources start as {5}; the step for level 1 looks up 5 and gives {1}; the row made is 1 to
      // 9.
      for (const SelectionGroup& grp : levels[target_level].groups) {
        if (!grp.parent) {
          skipped += grp.nodes.size();
          continue;
        }
        std::vector<uint32_t> sources{*grp.parent};
        // Each round replaces the nodes by their parents one level up. A node without a recorded
        // parent drops out; if none are left, the group yields no rows and is not counted in
        // `skipped`. A node under several parents yields them all, and a source reached by two
        // ways appears twice.
        for (size_t l = target_level - 1; l > source_level; --l) {
          std::vector<uint32_t> up;
          for (uint32_t n : sources)
            if (auto it = parents[l].find(n); it != parents[l].end()) up.insert(up.end(), it->second.begin(), it->second.end());
          sources = std::move(up);
        }
        for (uint32_t t : grp.nodes) {
          // Either endpoint may come back null. The row is still made, but a null endpoint adds no
          // properties and no type name.
          const NodeData* td = g.node_weight(t);
          for (uint32_t src : sources) {
            const NodeData* sd = g.node_weight(src);
            // The first node found on each side settles the type name for the whole call; later
            // nodes of another type do not change it.
            if (td && !target_type_name) target_type_name = g.interner.resolve(td->node_type);
            if (sd && !source_type_name) source_type_name = g.interner.resolve(sd->node_type);
            PendingConnection row;
            row.source = src;
            row.target = t;
            if (!endpoint_props.empty()) {
              // Source before target: for a name that both have, the later copy wins.
              if (sd) copy_endpoint_properties(g, *sd, endpoint_props, row.properties);
              if (td) copy_endpoint_properties(g, *td, endpoint_props, row.properties);
            }
            rows.push_back(std::move(row));
          }
        }
      }
      if (source_type_name && !g.has_node_type(*source_type_name))
        return raise_invalid("Source type '" + *source_type_name + "' does not exist in graph");
      if (target_type_name && !g.has_node_type(*target_type_name))
        return raise_invalid("Target type '" + *target_type_name + "' does not exist in graph");
    }

    // The count has to be read before graph_for_write, which takes a private copy when the graph
    // is shared and so ends the state the warning is about.
    if (s.inner.use_count() > 1) {
      const std::string text =
          "create_connections('" + connection_type + "') was called on a chained graph view (shared graph handle" +
          " refcount=" + std::to_string(s.inner.use_count()) +
          "). The mutation lands on a temporary clone \u2014 either capture the return value (`g = "
          "g.select(...).create_connections('" +
          connection_type +
          "')`) or use the equivalent `add_connections(data=cypher_result, ...)` form. The original graph "
          "variable will NOT see these edges.";
      // A warning filter can turn the warning into an exception, and the result is then negative.
      // As nothing has been written yet, returning here leaves the graph as it was.
      if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 2) < 0) return nullptr;
    }

    // From here on the graph is reached through `w`. The rows hold node numbers and values of
    // their own, so they remain usable if a private copy was just made.
    DirGraph& w = s.graph_for_write();
    ConnectionOperationReport report;
    if (rows.empty()) {
      // Without rows neither the connections nor the metadata of the type are touched, but the
      // report still tells how many targets were skipped.
      report = ConnectionOperationReport::make("create_connections", 0, skipped, 0, 0, 0.0);
    } else {
      ConnectionBatch batch(rows.size());
      batch.set_conflict_handling(*mode);
      // Has to be asked before update_connection_type_metadata is called for this type, or a new
      // type could already look like a known one.
      batch.set_new_connection_type(!w.connection_type_metadata.contains(connection_type));
      // Collects each property name once, however many rows carry it, since the metadata describes
      // the connection type and not single connections.
      absl::flat_hash_set<std::string> names;
      for (const PendingConnection& r : rows)
        for (const auto& [k, v] : r.properties) names.insert(k);
      TypeNameMap props;
      for (const std::string& name : names) props.emplace(name, "Unknown");
      // The metadata needs a type name for both ends. It is left alone when one side had no node
      // to take the name from.
      if (source_type_name && target_type_name)
        w.update_connection_type_metadata(connection_type, *source_type_name, *target_type_name, std::move(props));
      // Each row is moved into the batch, so `rows` must not be read after this loop.
      for (PendingConnection& r : rows) batch.add(std::move(r), w, connection_type);
      const ConnectionBatch::Totals totals = batch.finish(w, connection_type);
      // Done after finish, once the batch has made its last change, so that counts worked out from
      // the earlier connections are not used again.
      w.invalidate_edge_type_counts();
      // The batch measures seconds and the report takes milliseconds: 0.25 becomes 250.0.
      report = ConnectionOperationReport::make("create_connections", totals.created, skipped, 0,
                                               totals.property_field_count, totals.exec_seconds * 1000.0);
    }
    // As in update, the selection is dropped by default. The report is then pushed onto this copy,
    // so it is the returned graph that carries it.
    KgState out = written_copy(s, keep_selection.value_or(false));
    out.reports.push(std::move(report));
    return new_knowledge_graph(std::move(out));
  });
}

// Each name here repeats the one its function hands to parse_args, which uses it in errors;
// renaming a method means changing both. The signature at the start of each text should follow the
// function's parameter table in the same way.
const PyMethodDef g_methods[] = {
    fast_method("update", kg_update,
                OB_DOC("update($self, properties, keep_selection=None)",
                       "Update properties on all currently selected nodes\n\n"
                       "This allows batch updating of properties on nodes matching the current selection.\n"
                       "Returns a dictionary containing:\n"
                       "  - 'graph': A new KnowledgeGraph with the updated nodes (original is unchanged)\n"
                       "  - 'nodes_updated': Number of nodes that were updated\n"
                       "  - 'report_index': Index of the operation report\n\n"
                       "    result = g.select('Well').where({'status': 'old'}).update({'status': 'closed'})\n"
                       "    g = result['graph']\n\n"
                       "Args:\n"
                       "    properties: Dictionary of property names and values to set\n"
                       "    keep_selection: If True, preserve the current selection in the returned graph\n\n"
                       "Returns:\n"
                       "    dict with 'graph', 'nodes_updated' and 'report_index'")),
    fast_method("add_properties", kg_add_properties,
                OB_DOC("add_properties($self, properties, keep_selection=None)",
                       "Enrich selected (leaf) nodes by copying, renaming, aggregating, or computing\n"
                       "properties from ancestor nodes in the traversal hierarchy.\n\n"
                       "The `properties` dict maps source node type \u2192 property spec:\n"
                       "    {'B': ['prop_a', 'prop_b']}      copy listed properties as-is\n"
                       "    {'B': []}                        copy all properties from B\n"
                       "    {'B': {'new_name': 'old_name'}}  copy with rename\n"
                       "    {'B': {'avg_depth': 'mean(depth)'}}  aggregate (count, sum, mean, min, max, std, collect)\n"
                       "    {'B': {'dist': 'distance'}}      spatial compute (distance, area, perimeter, "
                       "centroid_lat, centroid_lon)")),
    fast_method("create_connections", kg_create_connections,
                OB_DOC("create_connections($self, connection_type, keep_selection=None, conflict_handling=None, "
                       "properties=None, source_type=None, target_type=None)",
                       "Create derived edges from the selection chain into a new\n"
                       "connection type.\n\n"
                       "**Important \u2014 fluent-chain mutation semantics:** Cypher writes change the graph in\n"
                       "place, while create_connections follows the fluent pattern: it returns a new graph\n"
                       "object holding the edges, and discarding the return value loses them.\n\n"
                       "    g.select('P').traverse('R').create_connections('X')      # wrong: edges lost\n"
                       "    g = g.select('P').traverse('R').create_connections('X')  # right\n\n"
                       "For many cases a Cypher query with add_connections(data=None, query=...) is the\n"
                       "simpler form.")),
};

}  // namespace

// The table has internal linkage, so this function is how other code reaches it. It is a static
// array, so the returned span stays valid for the whole run.
std::span<const PyMethodDef> kg_update_methods() { return g_methods; }

}  // namespace ombrix::py
