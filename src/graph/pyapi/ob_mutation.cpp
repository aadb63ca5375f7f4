// KnowledgeGraph: add_nodes and the spatial and temporal column words.
//
// add_nodes reads its arguments and the frame first (every failure up to the
// conversion leaves graph and object untouched), then makes the graph
// private, loads the rows through add_nodes_from_rows and stores what the
// rows carried besides properties: role configurations, embedding vectors
// and a timeseries.
#include "graph/pyapi/ob_mutation.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/py_in.h"
#include "error_py.h"
#include "graph/dates.h"
#include "graph/dir_graph.h"
#include "graph/mutation/maintain.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/reports_py.h"
#include "graph/timeseries.h"
#include "py/args.h"

namespace ombrix::py {

// ---- shared helpers ----

bool arg_conflict_handling(PyObject* o, const char* arg, std::optional<std::string>& out) {
  // The text is only read as an optional str here; which conflict words are accepted is not
  // checked at this point, so an unknown word goes on to the caller.
  return arg_opt_str(o, arg, out);
}

bool arg_opt_dict(PyObject* o, const char* arg, PyObject*& out) {
  // Omitted and None both succeed with out left null, so callers test the pointer and not the
  // return value to learn whether a dict was given. The dict is handed out as a plain pointer with
  // no reference of its own, so it may be used only while the caller's argument is alive.
  out = nullptr;
  if (!o || o == Py_None) return true;
  if (!PyDict_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "dict"));
    return false;
  }
  out = o;
  return true;
}

namespace {

std::optional<std::string> str_of(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = utf8_of(s, &n);
  if (!p) return std::nullopt;
  // The length is passed explicitly so that text holding a NUL character is copied whole.
  return std::string(p, static_cast<size_t>(n));
}

Ref py_str(std::string_view s) {
  // A string_view need not end in NUL, so the size goes along with the pointer.
  return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// A list (or tuple) of str other than a str itself, naming `arg` in the
// binding's TypeError.
std::optional<std::vector<std::string>> str_sequence(PyObject* o, const char* arg) {
  if (!PyList_Check(o) && !PyTuple_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "list"));
    return std::nullopt;
  }
  // Copying into a fresh list lets lists and tuples share the same PyList calls below.
  Ref seq = Ref::steal(PySequence_List(o));
  if (!seq) return std::nullopt;
  std::vector<std::string> out;
  const Py_ssize_t n = PyList_Size(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    std::string s;
    // The item is a borrowed reference, kept alive by seq. One item that is not a str discards the
    // whole result.
    if (!arg_str(PyList_GetItem(seq.get(), i), arg, s)) return std::nullopt;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

// obj.method(*args) with a str argument, or obj.attr.
Ref call_method_str(PyObject* obj, const char* method, std::string_view arg) {
  // An empty Ref means that the lookup, the argument or the call failed, and the Python error is
  // left for the caller to pass on.
  Ref fn = Ref::steal(PyObject_GetAttrString(obj, method));
  if (!fn) return {};
  Ref a = py_str(arg);
  if (!a) return {};
  return Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), a.get(), nullptr));
}

Ref call_method0(PyObject* obj, const char* method) {
  Ref fn = Ref::steal(PyObject_GetAttrString(obj, method));
  if (!fn) return {};
  return Ref::steal(PyObject_CallNoArgs(fn.get()));
}

// frame[name]
Ref frame_item(PyObject* frame, std::string_view name) {
  Ref key = py_str(name);
  if (!key) return {};
  return Ref::steal(PyObject_GetItem(frame, key.get()));
}

// frame[name].tolist()
Ref column_list(PyObject* frame, std::string_view name) {
  Ref col = frame_item(frame, name);
  if (!col) return {};
  Ref list = call_method0(col.get(), "tolist");
  // Later readers use PyList_Size and PyList_GetItem on the result, which need a real list, so a
  // frame-like object whose tolist() gives something else is stopped here.
  if (list && !PyList_Check(list.get())) {
    PyErr_SetString(PyExc_TypeError, "tolist() did not return a list");
    return {};
  }
  return list;
}


std::optional<std::vector<std::string>> frame_column_names(PyObject* frame) {
  Ref cols = Ref::steal(PyObject_GetAttrString(frame, "columns"));
  if (!cols) {
    // A dict, list, None or Series has no column labels: name the argument
    // rather than let the missing attribute speak for it.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      // The AttributeError has to go before the argument error takes its place. Other errors
      // raised while fetching the attribute pass through unchanged.
      PyErr_Clear();
      raise_arg_type_error("data", not_instance_reason(frame, "DataFrame"));
    }
    return std::nullopt;
  }
  Ref it = Ref::steal(PyObject_GetIter(cols.get()));
  if (!it) return std::nullopt;
  std::vector<std::string> out;
  // The loop ends on a null item, which PyIter_Next gives both at the end and on failure.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    if (!PyUnicode_Check(item.get())) {
      raise_arg_type_error("data", "column names must be str, not '" + type_name(item.get()) + "'");
      return std::nullopt;
    }
    auto s = str_of(item.get());
    if (!s) return std::nullopt;
    out.push_back(std::move(*s));
  }
  // This tells a failed iteration from a finished one; without it a partial list of names would
  // pass as complete.
  if (PyErr_Occurred()) return std::nullopt;
  return out;
}

std::optional<size_t> frame_row_count(PyObject* frame) {
  Ref shape = Ref::steal(PyObject_GetAttrString(frame, "shape"));
  if (!shape) return std::nullopt;
  Ref first = Ref::steal(PySequence_GetItem(shape.get(), 0));
  if (!first) return std::nullopt;
  Py_ssize_t n = PyLong_AsSsize_t(first.get());
  // A negative n is either the -1 of a failed conversion, whose error is already set, or a real
  // negative count, which needs an error of its own. Either way an exception is pending when
  // nullopt is returned.
  if (n < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "negative row count");
    return std::nullopt;
  }
  return static_cast<size_t>(n);
}

std::optional<ColumnTypePairs> column_type_pairs(PyObject* dict, const char* arg) {
  ColumnTypePairs out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  // PyDict_Next lends key and value and walks in insertion order, so the pairs keep the order of
  // the caller's dict. The dict must not be changed during the walk.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string k, v;
    if (!arg_str(key, arg, k) || !arg_str(value, arg, v)) return std::nullopt;
    out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

Ref column_type_dict(const ColumnTypePairs& pairs) {
  // The inverse of column_type_pairs. Should a name occur twice in the pairs, the later type wins,
  // as dict assignment overwrites.
  Ref d = Ref::steal(PyDict_New());
  if (!d) return {};
  for (const auto& [k, v] : pairs) {
    Ref key = py_str(k), val = py_str(v);
    if (!key || !val || PyDict_SetItem(d.get(), key.get(), val.get()) != 0) return {};
  }
  return d;
}

namespace {

// Shared body of the spatial and temporal readers. It turns the dict into pairs, lets the parser
// pick out its role words, and hands back the configuration along with the types that remain to be
// used. On false a Python error is set.
template <class Config, class Parser>
bool parse_roles(PyObject* column_types, Parser parser, std::optional<Config>& config, Ref& types_out) {
  config.reset();
  // The input dict is the default answer: it is returned as it came when it is null or when the
  // parser finds no role words, so a new dict is built only when a configuration exists.
  types_out = Ref::borrow(column_types);
  if (!column_types) return true;
  auto pairs = column_type_pairs(column_types, "column_types");
  if (!pairs) return false;
  auto parsed = parser(*pairs);
  if (!parsed) {
    PyErr_SetString(PyExc_ValueError, parsed.error().c_str());
    return false;
  }
  if (!parsed->config) return true;
  config = std::move(parsed->config);
  types_out = column_type_dict(parsed->types);
  // An empty Ref here means building the dict failed, so the emptiness itself is the result.
  return static_cast<bool>(types_out);
}

}  // namespace

bool parse_spatial_column_types(PyObject* column_types, std::optional<SpatialConfig>& config,
                                Ref& types_out) {
  // The ombrix:: prefix is needed: unqualified, the name would find the function being defined
  // here, which takes a PyObject and not pairs.
  return parse_roles(column_types, [](const ColumnTypePairs& p) { return ombrix::parse_spatial_column_types(p); },
                     config, types_out);
}

bool parse_temporal_column_types(PyObject* column_types, std::optional<TemporalConfig>& config,
                                 Ref& types_out) {
  return parse_roles(column_types, [](const ColumnTypePairs& p) { return ombrix::parse_temporal_column_types(p); },
                     config, types_out);
}

void set_connection_validity(DirGraph& g, const std::string& connection_type, TemporalConfig config) {
  // Assignment replaces whatever was held for this connection type with a list of this one
  // configuration; nothing is appended.
  g.temporal_edge_configs[connection_type] = {std::move(config)};
}

PyObject* raise_invalid_argument(std::string_view message) {
  return raise_graph_error(GraphError::invalid(std::string(message)));
}

// ---- add_nodes ----

namespace {

// The timeseries argument, read before anything else.
struct TimeseriesSpec {
  std::optional<std::string> time_column;   // the column form
  std::vector<std::string> time_components;  // the component form, year first
  std::vector<std::string> channels;
  std::optional<std::string> resolution;
  std::vector<std::pair<std::string, std::string>> units;

  std::vector<std::string> columns() const {
    // read_timeseries_spec fills either the column form or the component form, so one of the two
    // gives the time columns. With time column "t" and channels "a" and "b" the result is t, a, b.
    std::vector<std::string> out = time_column ? std::vector<std::string>{*time_column} : time_components;
    out.insert(out.end(), channels.begin(), channels.end());
    return out;
  }
};

bool value_error(const std::string& text) {
  // The constant false lets a reader set the error and leave in one return statement.
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return false;
}

// Checks the shape of the dict alone, without looking at the frame, so a column name that does not
// exist surfaces later. On false an error is set and spec may be partly filled.
bool read_timeseries_spec(PyObject* ts, TimeseriesSpec& spec) {
  if (!PyDict_Check(ts)) {
    raise_arg_type_error("timeseries", not_instance_reason(ts, "dict"));
    return false;
  }
  PyObject* time = PyDict_GetItemString(ts, "time");  // borrowed
  if (!time)
    return value_error(
        "timeseries dict requires a 'time' key (column name or dict of year/month/day/hour/minute)");
  if (PyUnicode_Check(time)) {
    auto s = str_of(time);
    if (!s) return false;
    spec.time_column = std::move(*s);
  } else if (PyDict_Check(time)) {
    // Ordered from coarse to fine, because the gap check below and the positions in
    // time_components both rely on it.
    static constexpr const char* kParts[] = {"year", "month", "day", "hour", "minute"};
    bool previous = true;
    for (const char* part : kParts) {
      PyObject* v = PyDict_GetItemString(time, part);
      if (!v) {
        // Once a part is absent the flag stays false, so any finer part that follows is refused. A
        // dict with year and day passes year, clears the flag at month and fails at day; year and
        // month alone are accepted.
        previous = false;
        continue;
      }
      std::string col;
      if (!arg_str(v, "timeseries", col)) return false;
      if (!previous)
        return value_error(std::string("timeseries time dict has '") + part +
                           "' but is missing a higher-level component");
      spec.time_components.push_back(std::move(col));
    }
    // Reached empty only if none of the five keys is present, since a finer part without year has
    // already failed above. Other keys are not looked at.
    if (spec.time_components.empty()) return value_error("timeseries time dict must contain at least 'year'");
  } else {
    return value_error(
        "timeseries 'time' must be a column name (str) or dict of {year/month/day/hour/minute: col_name}");
  }

  PyObject* channels = PyDict_GetItemString(ts, "channels");
  if (!channels) return value_error("timeseries dict requires a 'channels' key (list of column names)");
  auto names = str_sequence(channels, "timeseries");
  if (!names) return false;
  if (names->empty()) return value_error("timeseries 'channels' must not be empty");
  spec.channels = std::move(*names);

  if (PyObject* res = PyDict_GetItemString(ts, "resolution")) {
    std::string r;
    if (!arg_str(res, "timeseries", r)) return false;
    // Validated before it is stored, because load_timeseries uses the given resolution without
    // checking it again.
    if (auto ok = validate_timeseries_resolution(r); !ok) return value_error(ok.error());
    spec.resolution = std::move(r);
  }
  if (PyObject* units = PyDict_GetItemString(ts, "units")) {
    if (!PyDict_Check(units)) {
      raise_arg_type_error("timeseries", not_instance_reason(units, "dict"));
      return false;
    }
    auto pairs = column_type_pairs(units, "timeseries");
    if (!pairs) return false;
    spec.units = std::move(*pairs);
  }
  return true;
}

// The name of the embedding store of a column.
std::string embedding_store_name(const std::string& column) {
  constexpr std::string_view kSuffix = "_emb";
  // The size test comes first because the subtraction would wrap around for a name shorter than
  // the suffix. "summary" becomes "summary_emb", while "summary_emb" is kept, so the suffix is
  // never doubled.
  if (column.size() >= kSuffix.size() && column.compare(column.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0)
    return column;
  return column + std::string(kSuffix);
}

bool read_vector(PyObject* item, const std::string& column, std::vector<float>& out) {
  out.clear();
  // A str is itself a sequence, so it has to be refused by name or it would be read character by
  // character.
  if (PyUnicode_Check(item) || !PySequence_Check(item)) {
    raise_arg_type_error("column_types",
                         "embedding column '" + column + "' holds '" + type_name(item) + "', not a sequence of numbers");
    return false;
  }
  Ref seq = Ref::steal(PySequence_List(item));
  if (!seq) return false;
  const Py_ssize_t n = PyList_Size(seq.get());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GetItem(seq.get(), i);
    // Checked ahead of the conversion so that the error names the column.
    if (PyUnicode_Check(x)) {
      raise_arg_type_error("column_types", "embedding column '" + column + "' holds a str item");
      return false;
    }
    double d = PyFloat_AsDouble(x);
    // -1.0 is also a legitimate component, so only together with a pending exception does it mean
    // failure.
    if (d == -1.0 && PyErr_Occurred()) return false;
    out.push_back(static_cast<float>(d));
  }
  return true;
}

// Vectors are kept beside the row's id and not a node, because they are read before the nodes of
// this load exist; store_embeddings does the lookup afterwards.
struct EmbeddingColumn {
  std::string name;
  std::vector<std::pair<Value, std::vector<float>>> rows;
};

// Runs Python code for every cell, so it is called before the graph is claimed. Each column gets
// one entry per row, including rows whose vector is empty.
bool read_embeddings(PyObject* frame, const std::string& id_field, std::vector<EmbeddingColumn>& cols) {
  auto rows = frame_row_count(frame);
  if (!rows) return false;
  Ref ids = frame_item(frame, id_field);
  if (!ids) return false;
  for (EmbeddingColumn& col : cols) {
    Ref series = frame_item(frame, col.name);
    if (!series) return false;
    col.rows.reserve(*rows);
    for (size_t i = 0; i < *rows; ++i) {
      Ref pos = Ref::steal(PyLong_FromSize_t(i));
      if (!pos) return false;
      Ref id = Ref::steal(PyObject_GetItem(ids.get(), pos.get()));
      if (!id) return false;
      Ref vec = Ref::steal(PyObject_GetItem(series.get(), pos.get()));
      if (!vec) return false;
      std::vector<float> v;
      if (!read_vector(vec.get(), col.name, v)) return false;
      col.rows.emplace_back(py_id_to_value(id.get()), std::move(v));
    }
  }
  return true;
}

void store_embeddings(DirGraph& g, const std::string& type, std::vector<EmbeddingColumn>& cols) {
  for (EmbeddingColumn& col : cols) {
    // The nodes were loaded just before, so the index by id has to be there for the lookups below.
    g.build_id_index_for_type(type);
    if (col.rows.empty() || col.rows.front().second.empty()) continue;
    // The first row fixes the dimension for the column. With lengths 3, 3, 2 the third row is
    // passed over without an error, and a column whose first vector is empty is skipped
    // altogether.
    const size_t dim = col.rows.front().second.size();
    EmbeddingStore store(dim);
    for (auto& [id, vec] : col.rows) {
      if (vec.size() != dim) continue;
      if (!g.id_indices.contains_type(type)) g.build_id_index_for_type(type);
      auto node = g.lookup_by_id(type, id);
      // A row whose id finds no node of this type has nothing to attach its vector to and is
      // passed over.
      if (!node) continue;
      (void)store.set(*node, vec);
    }
    // A store that received no vector is not filed, so an existing store under the same name
    // stays. Otherwise the insert replaces the earlier store as a whole.
    if (store.row_count() == 0) continue;
    g.embeddings.insert_or_assign(EmbeddingKey{type, embedding_store_name(col.name)}, std::move(store));
  }
}

}  // namespace

// A list of Python ints as int64 (floats and None refused).
bool int_list(PyObject* list, const char* what, std::vector<int64_t>& out) {
  const Py_ssize_t n = PyList_Size(list);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GetItem(list, i);
    // Python's bool is a subclass of int, so True and False pass and are read as 1 and 0.
    if (!PyLong_Check(x)) {
      raise_arg_type_error(what, not_instance_reason(x, "int"));
      return false;
    }
    long long v = PyLong_AsLongLong(x);
    // -1 is a valid value, so the pending error decides. An int outside the 64-bit range ends here
    // with an OverflowError.
    if (v == -1 && PyErr_Occurred()) return false;
    out[static_cast<size_t>(i)] = v;
  }
  return true;
}

bool float_list(PyObject* list, const char* what, std::vector<double>& out) {
  const Py_ssize_t n = PyList_Size(list);
  out.resize(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GetItem(list, i);
    // Ints are accepted as well as floats, since a channel column of whole numbers lists as Python
    // ints.
    if (!PyFloat_Check(x) && !PyLong_Check(x)) {
      raise_arg_type_error(what, not_instance_reason(x, "float"));
      return false;
    }
    out[static_cast<size_t>(i)] = PyFloat_AsDouble(x);
    // An int too large for a double raises OverflowError in the conversion above.
    if (PyErr_Occurred()) return false;
  }
  return true;
}

namespace {

// Step after the nodes: per node, its dates and channel values sorted by
// date. False with the error set; nothing of the timeseries is stored then.
bool load_timeseries(PyObject* frame, DirGraph& g, const std::string& type, const std::string& id_field,
                     const TimeseriesSpec& spec) {
  auto rows = frame_row_count(frame);
  if (!rows) return false;
  // An empty frame succeeds early, leaving the graph's timeseries and their configuration as they
  // were.
  if (*rows == 0) return true;

  Ref ids = column_list(frame, id_field);
  if (!ids) return false;

  std::vector<Date> dates(*rows);
  std::string resolution;
  if (spec.time_column) {
    Ref col = frame_item(frame, *spec.time_column);
    if (!col) return false;
    // Converting to text first lets datetime and string columns go through the same date parser.
    Ref as_str = call_method_str(col.get(), "astype", "str");
    if (!as_str) return false;
    Ref texts = call_method0(as_str.get(), "tolist");
    if (!texts) return false;
    for (size_t r = 0; r < *rows; ++r) {
      Ref item = Ref::steal(PySequence_GetItem(texts.get(), static_cast<Py_ssize_t>(r)));
      if (!item) return false;
      std::string text;
      if (!arg_str(item.get(), "timeseries", text)) return false;
      auto q = parse_date_query(text);
      if (!q) {
        raise_invalid_argument(q.error());
        return false;
      }
      // A text can stand for a span of time; the row is filed under the first day of that span.
      dates[r] = q->start;
    }
    resolution = "month";
  } else {
    std::vector<std::vector<int64_t>> parts;
    for (const std::string& name : spec.time_components) {
      Ref list = column_list(frame, name);
      if (!list) return false;
      parts.emplace_back();
      if (!int_list(list.get(), "timeseries", parts.back())) return false;
    }
    for (size_t r = 0; r < *rows; ++r) {
      auto at = [&](size_t i, int64_t dflt) {
        // Components that were not named fall back to the default, which is how a coarser key
        // still yields a full date.
        return i < parts.size() && r < parts[i].size() ? parts[i][r] : dflt;
      };
      // Month and day default to 1: columns holding 2020 and 3 give {2020, 3, 1}, and a year
      // column alone gives {2020, 1, 1}.
      const int64_t ymd[3] = {at(0, 0), at(1, 1), at(2, 1)};
      auto date = date_from_key_parts(ymd);
      if (!date) {
        raise_invalid_argument(date.error());
        return false;
      }
      dates[r] = *date;
    }
    const size_t n = spec.time_components.size();
    // The number of components sets the default: one gives year, two give month, three or more
    // give day.
    resolution = n == 1 ? "year" : n == 2 ? "month" : "day";
  }
  // A resolution named by the caller overrides the one derived from the time form.
  if (spec.resolution) resolution = *spec.resolution;

  // Short channel columns (possible only with a frame-like object) read as
  // zeros past their end, as the rows beyond the id column are never filed.
  std::vector<TimeseriesChannelColumn> channel_values;
  for (const std::string& name : spec.channels) {
    Ref list = column_list(frame, name);
    if (!list) return false;
    TimeseriesChannelColumn column{name, {}};
    if (!float_list(list.get(), "timeseries", column.values)) return false;
    // Brings every channel to the length of dates, so that one row number is valid in all of them;
    // surplus values are cut off.
    column.values.resize(*rows, 0.0);
    channel_values.push_back(std::move(column));
  }

  TimeseriesKeyGroups groups;
  const Py_ssize_t id_count = PyList_Size(ids.get());
  for (size_t r = 0; r < *rows && static_cast<Py_ssize_t>(r) < id_count; ++r) {
    // Ids are grouped by their str() text, so rows with equal text fall under the same key
    // whatever the type of the id.
    Ref text = Ref::steal(PyObject_Str(PyList_GetItem(ids.get(), static_cast<Py_ssize_t>(r))));
    if (!text) return false;
    auto s = str_of(text.get());
    if (!s) return false;
    // add_row is given no row number, so rows must be added in order with none left out, or the
    // groups would no longer line up with dates and channel_values.
    groups.add_row(*s);
  }

  // All Python reading is finished by now, which is why a bad date or channel value cannot leave a
  // half-stored timeseries. Keep new checks that can fail above this line.
  const size_t matched = store_timeseries_rows(g, type, groups, dates, channel_values).nodes_loaded;
  // The configuration is merged even when no group matched a node.
  merge_timeseries_config(g, type, std::move(resolution), spec.channels, spec.units);

  if (matched == 0 && !groups.texts().empty()) {
    std::string msg = "add_nodes: timeseries data found for " + std::to_string(groups.texts().size()) +
                      " groups but no matching nodes were created";
    // When warnings are turned into exceptions this call fails; the error is cleared because the
    // data is already stored and the load counts as successful.
    if (PyErr_WarnEx(PyExc_UserWarning, msg.c_str(), 1) != 0) PyErr_Clear();
  }
  return true;
}

// The order here fixes the index of each argument in kg_add_nodes, where a[5] is conflict_handling
// and a[8] is timeseries. Moving or inserting an entry means renumbering those uses.
constexpr Param kAddNodesParams[] = {
    {"data", ParamKind::Positional, true},
    {"node_type", ParamKind::Positional, true},
    {"unique_id_field", ParamKind::Positional, true},
    {"node_title_field"},
    {"columns"},
    {"conflict_handling"},
    {"skip_columns"},
    {"column_types"},
    {"timeseries"},
    {"nullable_int_downcast"},
};

PyObject* kg_add_nodes(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Zero-initialised, so an omitted optional argument is a null pointer; the checks below treat
  // null apart from None where both can occur.
  PyObject* a[std::size(kAddNodesParams)] = {};
  if (!parse_args("add_nodes", kAddNodesParams, args, nargs, kwnames, a)) return nullptr;
  // The frame is read into the engine's rows before the graph is claimed
  // for the write: reading it runs Python code (pandas), during which other
  // threads run too, and their reads are answered from the graph as it is.
  {
    // A first, read-only claim that refuses an unwritable graph before the cost of reading the
    // frame. None serves merely as a non-null sign of success and is dropped at the end of the
    // block.
    Ref writable = Ref::steal(with_claim<false>(self, [](const KgState& state) -> PyObject* {
      if (!ensure_writable(state, "add_nodes")) return nullptr;
      Py_RETURN_NONE;
    }));
    if (!writable) return nullptr;
  }
  {
    PyObject* data = a[0];
    std::string node_type, id_field;
    std::optional<std::string> title_field, conflict;
    PyObject* column_types = nullptr;
    bool downcast = false;
    if (!arg_str(a[1], "node_type", node_type) || !arg_str(a[2], "unique_id_field", id_field) ||
        !arg_opt_str(a[3], "node_title_field", title_field) ||
        !arg_conflict_handling(a[5], "conflict_handling", conflict) ||
        !arg_opt_dict(a[7], "column_types", column_types) ||
        (a[9] && !arg_bool(a[9], "nullable_int_downcast", downcast)))
      return nullptr;
    // Column lists are lists: a tuple is refused here rather than read.
    for (int i : {4, 6})
      if (a[i] && a[i] != Py_None && !PyList_Check(a[i])) {
        raise_arg_type_error(kAddNodesParams[i].name, not_instance_reason(a[i], "list"));
        return nullptr;
      }

    // 1. Timeseries spec.
    std::optional<TimeseriesSpec> ts;
    if (a[8] && a[8] != Py_None) {
      ts.emplace();
      if (!read_timeseries_spec(a[8], *ts)) return nullptr;
    }

    // 2. Embedding columns.
    std::vector<EmbeddingColumn> embeddings;
    if (column_types) {
      // The embedding word is picked out here on its own; the role parsers below go through the
      // same dict again for their words.
      auto pairs = column_type_pairs(column_types, "column_types");
      if (!pairs) return nullptr;
      for (const auto& [col, t] : *pairs) {
        // Only ASCII letters are folded, independent of the locale, so "Embedding" and "EMBEDDING"
        // both match.
        std::string lower = t;
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
        if (lower == "embedding") embeddings.push_back(EmbeddingColumn{col, {}});
      }
    }

    // 3. Columns to load.
    auto frame_cols = frame_column_names(data);
    if (!frame_cols) return nullptr;
    // The id, and the title if one is named, are handed to the selection as required columns,
    // apart from the caller's columns and skip_columns.
    std::vector<std::string> required{id_field};
    if (title_field) required.push_back(*title_field);
    auto load = select_load_columns(*frame_cols, required, a[4], a[6], false);
    if (!load) return nullptr;
    std::vector<std::string> dropped;
    for (const auto& e : embeddings) dropped.push_back(e.name);
    if (ts)
      for (auto& c : ts->columns()) dropped.push_back(std::move(c));
    // Embedding, time and channel columns are stored elsewhere in the graph, so they are taken out
    // here to keep them from becoming node properties too.
    std::erase_if(*load, [&](const std::string& c) {
      return std::find(dropped.begin(), dropped.end(), c) != dropped.end();
    });

    // 4. Embedding vectors.
    if (!embeddings.empty() && !read_embeddings(data, id_field, embeddings)) return nullptr;

    // 5. Role words.
    std::optional<SpatialConfig> spatial;
    std::optional<TemporalConfig> temporal;
    Ref after_spatial, types;
    if (column_types) {
      if (!parse_spatial_column_types(column_types, spatial, after_spatial)) return nullptr;
      // The temporal pass reads what the spatial pass left, so types ends up with both kinds of
      // role word handled. Passing column_types here would lose the spatial pass's changes.
      if (!parse_temporal_column_types(after_spatial.get(), temporal, types)) return nullptr;
    }

    // 6. With a timeseries, one node per id from its first row.
    Ref frame = Ref::borrow(data);
    if (ts) {
      // For ids a, a, b this keeps the first and third rows, so repeated rows of a series do not
      // reach conflict handling as updates of one node.
      Ref fn = Ref::steal(PyObject_GetAttrString(data, "drop_duplicates"));
      if (!fn) return nullptr;
      Ref subset = Ref::steal(PyList_New(0));
      Ref idname = py_str(id_field);
      Ref keep = py_str("first");
      Ref kw = Ref::steal(PyDict_New());
      Ref empty = Ref::steal(PyTuple_New(0));
      if (!subset || !idname || !keep || !kw || !empty || PyList_Append(subset.get(), idname.get()) != 0 ||
          PyDict_SetItemString(kw.get(), "subset", subset.get()) != 0 ||
          PyDict_SetItemString(kw.get(), "keep", keep.get()) != 0)
        return nullptr;
      frame = Ref::steal(PyObject_Call(fn.get(), empty.get(), kw.get()));
      if (!frame) return nullptr;
    }

    // 7. Conversion.
    DataFrame df;
    // The last step that needs the frame's cells for properties. From here on the load works on df
    // alone, so it can run without touching Python objects.
    if (!dataframe_columns(frame.get(), {id_field}, *load, types.get(), downcast, df)) return nullptr;

    // 8, 9. The load, claimed: nothing here runs Python code but the
    // timeseries reading of step 12.
    return with_claim<true>(self, [&](KgState& state) -> PyObject* {
      // Asked again because the first claim ended before the frame was read, and the state may
      // have changed in between.
      if (!ensure_writable(state, "add_nodes")) return nullptr;
      DirGraph& g = state.graph_for_write();
      // Optional so that the result can be constructed inside the lambda. It is empty if the run
      // itself fails, which is why that case returns before report is read.
      std::optional<Expected<NodeOperationReport, std::string>> report;
      if (!run_unlocked_claimed(self, [&] {
            report.emplace(add_nodes_from_rows(
                g, df, node_type, id_field,
                title_field ? std::optional<std::string_view>(*title_field) : std::nullopt,
                conflict ? std::optional<std::string_view>(*conflict) : std::nullopt));
          }))
        return nullptr;
      // A refused load returns before any configuration, embedding or timeseries is stored for the
      // type.
      if (!*report) return raise_invalid_argument(report->error());

      // 10. Configurations.
      if (spatial) g.spatial_configs.insert_or_assign(node_type, std::move(*spatial));
      if (temporal) g.temporal_node_configs.insert_or_assign(node_type, std::move(*temporal));

      // 11. Embeddings.
      store_embeddings(g, node_type, embeddings);

      // 12. Timeseries.
      if (ts && !load_timeseries(data, g, node_type, id_field, *ts)) return nullptr;

      // 13 to 15.
      state.selection_mut().clear();
      // The selection is cleared and the report filed before the result is built, so both stand
      // even if building it fails.
      state.reports.push(**report);
      return add_nodes_result(**report);
    });
  }
}

const PyMethodDef g_methods[] = {
    fast_method("add_nodes", bulk_work<kg_add_nodes>,
                OB_DOC("add_nodes($self, data, node_type, unique_id_field, node_title_field=None, columns=None, "
                       "conflict_handling=None, skip_columns=None, column_types=None, timeseries=None, "
                       "nullable_int_downcast=False)",
                       "Add nodes from a pandas DataFrame.\n\n"
                       "Every row becomes a node of `node_type` whose id is the row's `unique_id_field`;\n"
                       "a row whose id matches a node of the type (or a row earlier in the same frame)\n"
                       "is handled by `conflict_handling`: 'update' (default), 'replace', 'skip',\n"
                       "'preserve' or 'sum'. `node_title_field` names the title column (default: the id).\n"
                       "`columns` / `skip_columns` choose the columns loaded. `column_types` maps\n"
                       "columns to type names or role words: 'embedding', 'location.lat',\n"
                       "'location.lon', 'geometry', 'point.<name>.lat|lon', 'shape.<name>',\n"
                       "'validFrom', 'validTo'. `timeseries` is a dict with 'time' (a column, or a\n"
                       "dict of year/month/day/hour/minute columns), 'channels' (column names),\n"
                       "optional 'resolution' and 'units'. With `nullable_int_downcast`, float\n"
                       "columns holding only whole numbers load as integers.\n\n"
                       "Returns a dict with the keys operation, timestamp, nodes_created,\n"
                       "nodes_updated, nodes_skipped, processing_time_ms, has_errors and, when\n"
                       "there were problems, errors. Skipped rows and problems also raise a\n"
                       "UserWarning. Counts: nodes_skipped counts rows without a usable id; a row\n"
                       "that 'skip' leaves on an existing node counts as neither updated nor skipped.")),
};

}  // namespace

// The span refers to a namespace-scope array, so it stays valid for the life of the program, and
// it carries the length, so the table needs no closing null entry.
std::span<const PyMethodDef> kg_mutation_methods() { return g_methods; }

}  // namespace ombrix::py
