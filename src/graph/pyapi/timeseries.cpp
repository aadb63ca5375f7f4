// KnowledgeGraph: timeseries methods.
//
// Per node type a configuration (resolution, channel names, units, what the
// values stand for); per node a record of date keys and channels of values
// aligned with them, written one node at a time or in bulk from a frame.
// Every writer converts and checks all of its input before it takes the
// graph for writing, so a refused call leaves no record half changed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datatypes/py_in.h"
#include "graph/dates.h"
#include "graph/dir_graph.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/ob_mutation.h"
#include "graph/timeseries.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// ---- conversions ----

PyObject* raise_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// A new list of one object per item, made by `make` (a new reference or
// nullptr with the error set).
template <class T, class Make>
PyObject* list_of(std::span<const T> items, Make make) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* item = make(items[i]);
    if (!item) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals
  }
  return list.release();
}

// A new dict of str keys from a map, values made by `make`.
template <class Map, class Make>
PyObject* dict_of(const Map& map, Make make) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [name, value] : map) {
    Ref k = Ref::steal(str_obj(name)), v = Ref::steal(make(value));
    if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) != 0) return nullptr;
  }
  return d.release();
}

PyObject* str_item(const std::string& s) { return str_obj(s); }
PyObject* date_item(Date d) { return str_obj(format_date(d)); }
PyObject* float_item(double x) { return PyFloat_FromDouble(x); }

// None or absent leaves `out` empty.
bool arg_opt_str_seq(PyObject* o, const char* arg, std::vector<std::string>& out) {
  out.clear();
  return !o || o == Py_None || arg_str_seq(o, arg, out);
}

// None or absent leaves `out` empty; else a dict of str to str.
bool arg_opt_str_map(PyObject* o, const char* arg, std::vector<std::pair<std::string, std::string>>& out) {
  PyObject* dict = nullptr;
  if (!arg_opt_dict(o, arg, dict)) return false;
  if (!dict) return true;
  auto pairs = column_type_pairs(dict, arg);
  if (!pairs) return false;
  out = std::move(*pairs);
  return true;
}

bool check_resolution(const std::string& resolution) {
  if (auto ok = validate_timeseries_resolution(resolution); !ok) {
    raise_value_error(ok.error());
    return false;
  }
  return true;
}

// The start of the period a date text names; ValueError with the parser's
// message otherwise.
std::optional<DateQuery> date_query(std::string_view text) {
  auto q = parse_date_query(text);
  if (!q) {
    raise_value_error(q.error());
    return std::nullopt;
  }
  return *q;
}

constexpr const char* kKeysShapeMessage = "keys must be a list of date strings or a list of integer lists";

bool keys_shape_error() {
  PyErr_Clear();
  PyErr_SetString(PyExc_TypeError, kKeysShapeMessage);
  return false;
}

// The integers of one key item, a sequence of ints other than a str; false
// (no error set) when it is not one.
bool int_parts(PyObject* item, std::vector<int64_t>& out) {
  out.clear();
  if (PyUnicode_Check(item) || !PySequence_Check(item)) return false;
  Ref seq = Ref::steal(PySequence_List(item));
  if (!seq) return false;
  const Py_ssize_t n = PyList_Size(seq.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* x = PyList_GetItem(seq.get(), i);
    if (!PyLong_Check(x)) return false;
    const long long v = PyLong_AsLongLong(x);
    if (v == -1 && PyErr_Occurred()) return false;
    out.push_back(v);
  }
  return true;
}

// `keys` of set_time_index: date texts, else integer lists, never a mixture.
bool convert_keys(PyObject* keys, std::vector<Date>& out) {
  out.clear();
  if (PyUnicode_Check(keys) || !PySequence_Check(keys)) return keys_shape_error();
  Ref seq = Ref::steal(PySequence_List(keys));
  if (!seq) return keys_shape_error();
  const Py_ssize_t n = PyList_Size(seq.get());
  bool all_str = true;
  for (Py_ssize_t i = 0; i < n && all_str; ++i) all_str = PyUnicode_Check(PyList_GetItem(seq.get(), i));
  if (all_str) {
    for (Py_ssize_t i = 0; i < n; ++i) {
      std::string text;
      if (!arg_str(PyList_GetItem(seq.get(), i), "keys", text)) return false;
      auto q = date_query(text);
      if (!q) return false;
      out.push_back(q->start);
    }
    return true;
  }
  std::vector<std::vector<int64_t>> lists(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!int_parts(PyList_GetItem(seq.get(), i), lists[static_cast<size_t>(i)])) return keys_shape_error();
  for (const std::vector<int64_t>& parts : lists) {
    auto d = date_from_key_parts(parts);
    if (!d) {
      raise_value_error(d.error());
      return false;
    }
    out.push_back(*d);
  }
  return true;
}

// The node of a node_id argument: KeyError when no node has it, ValueError
// when it stays ambiguous between node types.
std::optional<uint32_t> find_node(const DirGraph& g, PyObject* node_id) {
  auto node = find_timeseries_node(g, py_id_to_value(node_id));
  if (!node) {
    PyErr_SetString(node.error().ambiguous ? PyExc_ValueError : PyExc_KeyError, node.error().message.c_str());
    return std::nullopt;
  }
  return *node;
}

// The record of a node_id argument's node: none with the lookup's error set,
// nullptr when the node has no record.
std::optional<const NodeTimeseries*> node_record(const DirGraph& g, PyObject* node_id) {
  auto node = find_node(g, node_id);
  if (!node) return std::nullopt;
  auto it = g.timeseries_store.find(*node);
  return it == g.timeseries_store.end() ? nullptr : &it->second;
}

PyObject* config_dict(const TimeseriesConfig& c) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "resolution", str_obj(c.resolution))) return nullptr;
  if (!c.channels.empty() &&
      !put(d.get(), "channels", list_of(std::span<const std::string>(c.channels), str_item)))
    return nullptr;
  if (!c.units.empty() && !put(d.get(), "units", dict_of(c.units, str_item))) return nullptr;
  if (c.bin_type && !put(d.get(), "bin_type", str_obj(*c.bin_type))) return nullptr;
  return d.release();
}

// ---- configuration ----

PyObject* kg_set_timeseries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"resolution", ParamKind::KeywordOnly, true},
                                 {"channels", ParamKind::KeywordOnly},
                                 {"units", ParamKind::KeywordOnly},
                                 {"bin_type", ParamKind::KeywordOnly}};
  PyObject* slot[5];
  if (!parse_args("set_timeseries", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type;
  TimeseriesConfig config;
  std::vector<std::pair<std::string, std::string>> units;
  if (!arg_str(slot[0], "node_type", type) || !arg_str(slot[1], "resolution", config.resolution) ||
      !arg_opt_str_seq(slot[2], "channels", config.channels) || !arg_opt_str_map(slot[3], "units", units) ||
      !arg_opt_str(slot[4], "bin_type", config.bin_type))
    return nullptr;
  for (auto& [channel, unit] : units) config.units.insert_or_assign(std::move(channel), std::move(unit));
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "set_timeseries") || !check_resolution(config.resolution)) return nullptr;
    s.graph_for_write().timeseries_configs.insert_or_assign(type, std::move(config));
    Py_RETURN_NONE;
  });
}

PyObject* kg_timeseries_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type"}};
  PyObject* slot[1];
  if (!parse_args("timeseries_config", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<std::string> type;
  if (!arg_opt_str(slot[0], "node_type", type)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const TimeseriesConfigs& configs = s.inner->timeseries_configs;
    if (type) {
      auto it = configs.find(*type);
      if (it == configs.end()) Py_RETURN_NONE;
      return config_dict(it->second);
    }
    if (configs.empty()) Py_RETURN_NONE;
    return dict_of(configs, config_dict);
  });
}

// ---- per-node records ----

PyObject* kg_set_time_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_id", ParamKind::Positional, true}, {"keys", ParamKind::Positional, true}};
  PyObject* slot[2];
  if (!parse_args("set_time_index", params, args, nargs, kwnames, slot)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "set_time_index")) return nullptr;
    std::vector<Date> keys;
    if (!convert_keys(slot[1], keys)) return nullptr;
    if (auto ok = check_strictly_increasing(keys); !ok) return raise_value_error(ok.error());
    DirGraph& g = s.graph_for_write();
    auto node = find_node(g, slot[0]);
    if (!node) return nullptr;
    g.timeseries_store.insert_or_assign(*node, NodeTimeseries{std::move(keys), {}});
    Py_RETURN_NONE;
  });
}

PyObject* kg_add_ts_channel(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_id", ParamKind::Positional, true},
                                 {"channel_name", ParamKind::Positional, true},
                                 {"values", ParamKind::Positional, true}};
  PyObject* slot[3];
  if (!parse_args("add_ts_channel", params, args, nargs, kwnames, slot)) return nullptr;
  std::string channel;
  if (!arg_str(slot[1], "channel_name", channel)) return nullptr;
  std::vector<double> values;
  {
    Ref seq = Ref::steal(PySequence_List(slot[2]));
    if (!seq) return nullptr;
    const Py_ssize_t n = PyList_Size(seq.get());
    values.reserve(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
      const double x = PyFloat_AsDouble(PyList_GetItem(seq.get(), i));
      if (x == -1.0 && PyErr_Occurred()) return nullptr;
      values.push_back(x);
    }
  }
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "add_ts_channel")) return nullptr;
    DirGraph& g = s.graph_for_write();
    auto node = find_node(g, slot[0]);
    if (!node) return nullptr;
    auto it = g.timeseries_store.find(*node);
    if (it == g.timeseries_store.end())
      return raise_value_error("Node has no time index. Call set_time_index() first.");
    if (values.size() != it->second.keys.size())
      return raise_value_error("Channel '" + channel + "' has " + std::to_string(values.size()) +
                               " values but time index has " + std::to_string(it->second.keys.size()) +
                               " keys");
    register_timeseries_channel(g, *node, channel);
    it->second.channels.insert_or_assign(channel, std::move(values));
    Py_RETURN_NONE;
  });
}

PyObject* kg_time_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_id", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("time_index", params, args, nargs, kwnames, slot)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    auto record = node_record(*s.inner, slot[0]);
    if (!record) return nullptr;
    if (!*record) Py_RETURN_NONE;
    return list_of(std::span<const Date>((*record)->keys), date_item);
  });
}

PyObject* kg_timeseries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_id", ParamKind::Positional, true}, {"channel"}, {"start"}, {"end"}};
  PyObject* slot[4];
  if (!parse_args("timeseries", params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<std::string> channel, start, end;
  if (!arg_opt_str(slot[1], "channel", channel) || !arg_opt_str(slot[2], "start", start) ||
      !arg_opt_str(slot[3], "end", end))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    auto record = node_record(*s.inner, slot[0]);
    if (!record) return nullptr;
    if (!*record) Py_RETURN_NONE;
    const NodeTimeseries& ts = **record;
    std::optional<Date> first, last;
    if (start) {
      auto q = date_query(*start);
      if (!q) return nullptr;
      first = q->start;
    }
    if (end) {
      auto q = date_query(*end);
      if (!q) return nullptr;
      last = date_period_end(q->start, q->precision);
    }
    const KeyRange r = select_key_range(ts.keys, first, last);
    auto slice = [&](const std::vector<double>& v) {
      return list_of(std::span<const double>(v).subspan(r.begin, r.end - r.begin), float_item);
    };
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "keys",
                   list_of(std::span<const Date>(ts.keys).subspan(r.begin, r.end - r.begin), date_item)))
      return nullptr;
    if (channel) {
      auto c = ts.channels.find(*channel);
      if (c == ts.channels.end()) {
        PyErr_SetString(PyExc_KeyError, ("Channel '" + *channel + "' not found").c_str());
        return nullptr;
      }
      if (!put(d.get(), "values", slice(c->second))) return nullptr;
      return d.release();
    }
    if (!put(d.get(), "channels", dict_of(ts.channels, slice))) return nullptr;
    return d.release();
  });
}

// ---- bulk loading ----

// (channel name, column name) pairs: a dict's items in order, or every name
// of a list paired with itself.
bool channel_pairs(PyObject* channels, std::vector<std::pair<std::string, std::string>>& out) {
  if (PyDict_Check(channels)) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(channels, &pos, &key, &value)) {
      std::string name, column;
      if (!arg_str(key, "channels", name) || !arg_str(value, "channels", column)) return false;
      out.emplace_back(std::move(name), std::move(column));
    }
    return true;
  }
  std::vector<std::string> names;
  if (!arg_str_seq(channels, "channels", names)) return false;
  for (std::string& n : names) out.emplace_back(n, std::move(n));
  return true;
}

bool check_rows(const std::string& column, size_t rows, const std::string& fk, size_t fk_rows) {
  if (rows == fk_rows) return true;
  raise_value_error("Column '" + column + "' has " + std::to_string(rows) + " rows but column '" + fk + "' has " +
                    std::to_string(fk_rows));
  return false;
}

// One date per row from the time-key columns: one column read as date
// texts, else integer columns of year, month and day.
bool read_dates(PyObject* data, const std::vector<std::string>& time_key, const std::string& fk, size_t rows,
                std::vector<Date>& dates) {
  dates.resize(rows);
  if (time_key.size() == 1) {
    Ref col = frame_item(data, time_key[0]);
    if (!col) return false;
    Ref as_str = call_method_str(col.get(), "astype", "str");
    if (!as_str) return false;
    Ref texts = call_method0(as_str.get(), "tolist");
    if (!texts) return false;
    if (!PyList_Check(texts.get())) {
      PyErr_SetString(PyExc_TypeError, "tolist() did not return a list");
      return false;
    }
    if (!check_rows(time_key[0], static_cast<size_t>(PyList_Size(texts.get())), fk, rows)) return false;
    for (size_t r = 0; r < rows; ++r) {
      std::string text;
      if (!arg_str(PyList_GetItem(texts.get(), static_cast<Py_ssize_t>(r)), "time_key", text)) return false;
      auto q = date_query(text);
      if (!q) return false;
      dates[r] = q->start;
    }
    return true;
  }
  std::vector<std::vector<int64_t>> parts;
  for (const std::string& name : time_key) {
    Ref list = column_list(data, name);
    if (!list) return false;
    parts.emplace_back();
    if (!int_list(list.get(), "time_key", parts.back()) || !check_rows(name, parts.back().size(), fk, rows))
      return false;
  }
  const size_t used = std::min<size_t>(parts.size(), 3);
  int64_t row_parts[3];
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < used; ++i) row_parts[i] = parts[i][r];
    auto d = date_from_key_parts(std::span<const int64_t>(row_parts, used));
    if (!d) {
      raise_value_error(d.error());
      return false;
    }
    dates[r] = *d;
  }
  return true;
}

// Files every row under the interpreter's str() of its foreign key; ints
// and str, by far the usual keys, skip the call.
bool group_rows(PyObject* fk_list, TimeseriesKeyGroups& groups) {
  const Py_ssize_t n = PyList_Size(fk_list);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyList_GetItem(fk_list, i);
    if (PyLong_CheckExact(key)) {
      int overflow = 0;
      const long long v = PyLong_AsLongLongAndOverflow(key, &overflow);
      if (!overflow && !(v == -1 && PyErr_Occurred())) {
        groups.add_int_row(v);
        continue;
      }
      PyErr_Clear();
    }
    Py_ssize_t len = 0;
    if (PyUnicode_CheckExact(key)) {
      const char* p = utf8_of(key, &len);
      if (!p) return false;
      groups.add_row(std::string_view(p, static_cast<size_t>(len)));
      continue;
    }
    Ref text = Ref::steal(PyObject_Str(key));
    if (!text) return false;
    const char* p = utf8_of(text.get(), &len);
    if (!p) return false;
    groups.add_row(std::string_view(p, static_cast<size_t>(len)));
  }
  return true;
}

PyObject* kg_add_timeseries(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"data", ParamKind::KeywordOnly, true},
                                 {"fk", ParamKind::KeywordOnly, true},
                                 {"time_key", ParamKind::KeywordOnly, true},
                                 {"channels", ParamKind::KeywordOnly, true},
                                 {"resolution", ParamKind::KeywordOnly},
                                 {"units", ParamKind::KeywordOnly}};
  PyObject* slot[7];
  if (!parse_args("add_timeseries", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type, fk;
  std::vector<std::string> time_key;
  std::optional<std::string> resolution_arg;
  std::vector<std::pair<std::string, std::string>> units;
  if (!arg_str(slot[0], "node_type", type) || !arg_str(slot[2], "fk", fk) ||
      !arg_str_seq(slot[3], "time_key", time_key) || !arg_opt_str(slot[5], "resolution", resolution_arg) ||
      !arg_opt_str_map(slot[6], "units", units))
    return nullptr;
  PyObject* data = slot[1];
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "add_timeseries")) return nullptr;
    std::string resolution;
    if (resolution_arg) {
      if (!check_resolution(*resolution_arg)) return nullptr;
      resolution = *resolution_arg;
    } else if (auto it = s.inner->timeseries_configs.find(type); it != s.inner->timeseries_configs.end()) {
      resolution = it->second.resolution;
    } else if (time_key.size() >= 1 && time_key.size() <= 3) {
      resolution = time_key.size() == 3 ? "day" : "month";
    } else {
      return raise_value_error("Cannot auto-detect resolution. Pass resolution= or call set_timeseries() first.");
    }
    if (time_key.empty()) return raise_value_error("time_key must name at least one column");

    std::vector<std::pair<std::string, std::string>> pairs;
    if (!channel_pairs(slot[4], pairs)) return nullptr;
    Ref fk_list = column_list(data, fk);
    if (!fk_list) return nullptr;
    const size_t rows = static_cast<size_t>(PyList_Size(fk_list.get()));
    std::vector<Date> dates;
    if (!read_dates(data, time_key, fk, rows, dates)) return nullptr;
    std::vector<TimeseriesChannelColumn> columns;
    std::vector<std::string> channel_names;
    for (const auto& [name, column] : pairs) {
      Ref list = column_list(data, column);
      if (!list) return nullptr;
      TimeseriesChannelColumn c{name, {}};
      if (!float_list(list.get(), "channels", c.values) || !check_rows(column, c.values.size(), fk, rows))
        return nullptr;
      columns.push_back(std::move(c));
      channel_names.push_back(name);
    }
    TimeseriesKeyGroups groups;
    if (!group_rows(fk_list.get(), groups)) return nullptr;

    DirGraph& g = s.graph_for_write();
    const TimeseriesLoadCounts counts = store_timeseries_rows(g, type, groups, dates, columns);
    merge_timeseries_config(g, type, std::move(resolution), channel_names, units);
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "nodes_loaded", PyLong_FromSize_t(counts.nodes_loaded)) ||
        !put(d.get(), "total_records", PyLong_FromSize_t(counts.total_records)) ||
        !put(d.get(), "total_rows", PyLong_FromSize_t(counts.total_rows)))
      return nullptr;
    return d.release();
  });
}

const PyMethodDef g_methods[] = {
    fast_method("set_timeseries", kg_set_timeseries,
                OB_DOC("set_timeseries($self, node_type, *, resolution, channels=None, units=None, bin_type=None)",
                       "Declare the timeseries of a node type: resolution (\"year\", \"month\" or\n"
                       "\"day\"), channel names, a unit per channel and what a value stands for.\n"
                       "Replaces the type's earlier declaration whole.")),
    fast_method("timeseries_config", kg_timeseries_config,
                OB_DOC("timeseries_config($self, node_type=None)",
                       "The timeseries declaration of a node type as a dict (None when it has\n"
                       "none); without a type, a dict of every declared type (None when none is).")),
    fast_method("set_time_index", kg_set_time_index,
                OB_DOC("set_time_index($self, node_id, keys)",
                       "Give a node its time index: date texts ('YYYY', 'YYYY-M', 'YYYY-M-D') or\n"
                       "integer lists [year, month, day], strictly increasing. Drops the node's\n"
                       "channels.")),
    fast_method("add_ts_channel", kg_add_ts_channel,
                OB_DOC("add_ts_channel($self, node_id, channel_name, values)",
                       "Store one channel of a node's timeseries: one number per key of its time\n"
                       "index. Replaces a channel of the same name.")),
    fast_method("time_index", kg_time_index,
                OB_DOC("time_index($self, node_id)",
                       "A node's time index as ISO date texts, or None when it has none.")),
    fast_method("timeseries", kg_timeseries,
                OB_DOC("timeseries($self, node_id, channel=None, start=None, end=None)",
                       "A node's timeseries between start and end, both inclusive (end widens to\n"
                       "the last day of the year or month it names): a dict with \"keys\" and\n"
                       "either \"values\" of one channel or \"channels\". None when the node has\n"
                       "no timeseries.")),
    fast_method("add_timeseries", kg_add_timeseries,
                OB_DOC("add_timeseries($self, node_type, *, data, fk, time_key, channels, resolution=None, "
                       "units=None)",
                       "Load the timeseries of many nodes of a type from a DataFrame: rows go to\n"
                       "the node whose id is in column fk, dated by the time_key columns (one date\n"
                       "text column, or year, month and day columns), sorted by date. Replaces each\n"
                       "matched node's record whole and extends the type's declaration. Returns a\n"
                       "dict with nodes_loaded, total_records and total_rows.")),
};

}  // namespace

std::span<const PyMethodDef> kg_timeseries_methods() { return g_methods; }

}  // namespace ombrix::py
