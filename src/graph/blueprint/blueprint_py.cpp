// `ombrix._read_blueprint(text)`: the blueprint document reader seen from
// Python, for tests. The document comes back as plain data with every
// default filled in: each record a dict of its fields in declared order, a
// compute entry a dict whose first key is "op", an absent value None. A
// document that does not read raises ValueError with the text the blueprint
// build reports.
#include <Python.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/blueprint/blueprint_py.h"
#include "graph/blueprint/document.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

using blueprint::OrderedMap;

// Every conversion is declared first: the templates below call them for
// records defined later.
Ref to_py(const std::string& s);
Ref to_py(const std::optional<std::string>& s);
Ref to_py(bool b);
Ref to_py(const std::vector<std::string>& list);
Ref to_py(const json::Value& v);
Ref to_py(const Ref& r);
Ref to_py(const blueprint::FkEdge& e);
Ref to_py(const blueprint::JunctionEdge& e);
Ref to_py(const blueprint::TimeKey& key);
Ref to_py(const std::optional<blueprint::TimeseriesSpec>& ts);
Ref to_py(const blueprint::NodeSpec& n);
Ref to_py(const blueprint::AggregateEdge& e);
Ref to_py(const blueprint::CalendarLink& l);
Ref to_py(const blueprint::ComputeOp& c);
Ref to_py(const blueprint::Settings& s);
template <class V>
Ref to_py(const OrderedMap<V>& map);
template <class T>
Ref to_py(const std::vector<T>& list);

// An explicit length is passed, so a NUL inside the text does not cut it short. Bytes that are not
// valid UTF-8 give an empty Ref with a Python exception set, which the callers pass on as failure.
Ref text(std::string_view s) { return Ref::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()))); }

// Py_None and the two bool objects are existing objects rather than new references, so they are
// wrapped with borrow where results of the C API calls use steal.
Ref none() { return Ref::borrow(Py_None); }

Ref to_py(const std::string& s) { return text(s); }

Ref to_py(const std::optional<std::string>& s) { return s ? text(*s) : none(); }

Ref to_py(bool b) { return Ref::borrow(b ? Py_True : Py_False); }

// Being a plain function, this overload wins over the vector template below for lists of strings.
// An empty Ref means failure with the Python exception already set.
Ref to_py(const std::vector<std::string>& list) {
  Ref out = Ref::steal(PyList_New(0));
  if (!out) return out;
  for (const std::string& s : list) {
    Ref item = text(s);
    if (!item || PyList_Append(out.get(), item.get()) < 0) return Ref();
  }
  return out;
}

// Recurses through arrays and objects. Int and UInt are apart so that numbers above the signed
// 64-bit range, such as 18446744073709551615, reach Python unchanged. When an object repeats a
// key, the last value stays at the place of the first.
Ref to_py(const json::Value& v) {
  switch (v.kind) {
    case json::Kind::Null: return none();
    case json::Kind::Bool: return to_py(v.boolean);
    case json::Kind::Int: return Ref::steal(PyLong_FromLongLong(v.int_value));
    case json::Kind::UInt: return Ref::steal(PyLong_FromUnsignedLongLong(v.uint_value));
    case json::Kind::Float: return Ref::steal(PyFloat_FromDouble(v.float_value));
    case json::Kind::String: return text(v.text);
    case json::Kind::Array: {
      Ref out = Ref::steal(PyList_New(0));
      if (!out) return out;
      for (const json::Value& item : v.items) {
        Ref x = to_py(item);
        if (!x || PyList_Append(out.get(), x.get()) < 0) return Ref();
      }
      return out;
    }
    case json::Kind::Object: {
      Ref out = Ref::steal(PyDict_New());
      if (!out) return out;
      for (const json::Member& m : v.members) {
        Ref x = to_py(m.value);
        if (!x || PyDict_SetItemString(out.get(), m.key.c_str(), x.get()) < 0) return Ref();
      }
      return out;
    }
  }
  // Reached only when kind holds a value outside the cases above; it keeps every path returning an
  // object.
  return none();
}

// Fills a dict one field at a time; the first failure empties it.
class Fields {
 public:
  // The conversion sits inside the ok() test, so once a field has failed, later values are not
  // converted while an exception is pending. release() hands the new reference to the builder, or
  // null when the conversion failed.
  template <class T>
  Fields& add(const char* key, const T& value) {
    if (dict_.ok()) dict_.put(key, to_py(value).release());
    return *this;
  }
  Ref done() { return dict_.take(); }

 private:
  py::DictBuilder dict_;
};

// Python dicts keep insertion order, so the entries come out in the order the map holds them.
template <class V>
Ref to_py(const OrderedMap<V>& map) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return out;
  for (const auto& entry : map) {
    Ref key = text(entry.key);
    Ref x = to_py(entry.value);
    if (!key || !x || PyDict_SetItem(out.get(), key.get(), x.get()) < 0) return Ref();
  }
  return out;
}

// The callback gives out raw references, hence the release(): the Ref inside the lambda would
// otherwise drop its reference on return.
template <class T>
Ref to_py(const std::vector<T>& list) {
  return Ref::steal(py::list_of(list, [](const T& item) { return to_py(item).release(); }));
}

Ref to_py(const blueprint::FkEdge& e) { return Fields().add("target", e.target).add("fk", e.fk).done(); }

Ref to_py(const blueprint::JunctionEdge& e) {
  return Fields()
      .add("csv", e.csv)
      .add("source_fk", e.source_fk)
      .add("target", e.target)
      .add("target_fk", e.target_fk)
      .add("properties", e.properties)
      .add("property_types", e.property_types)
      .done();
}

// Python sees a single time column as a str, and the parts form as whatever container the overload
// for TimeKeyParts makes of it.
Ref to_py(const blueprint::TimeKey& key) {
  if (const std::string* column = std::get_if<std::string>(&key)) return text(*column);
  return to_py(std::get<blueprint::TimeKeyParts>(key));
}

Ref to_py(const std::optional<blueprint::TimeseriesSpec>& ts) {
  if (!ts) return none();
  return Fields()
      .add("time_key", ts->time_key)
      .add("channels", ts->channels)
      .add("resolution", ts->resolution)
      .add("units", ts->units)
      .done();
}

// The inner Fields for "connections" is finished before the outer add runs. Its Ref then goes
// through the pass-through overload below, and an empty one fails the outer dict as well.
Ref to_py(const blueprint::NodeSpec& n) {
  return Fields()
      .add("csv", n.csv)
      .add("pk", n.pk)
      .add("title", n.title)
      .add("parent", n.parent)
      .add("parent_fk", n.parent_fk)
      .add("properties", n.properties)
      .add("skipped", n.skipped)
      .add("filter", n.filter)
      .add("connections", Fields()
                              .add("fk_edges", n.connections.fk_edges)
                              .add("junction_edges", n.connections.junction_edges)
                              .done())
      .add("sub_nodes", n.sub_nodes)
      .add("timeseries", n.timeseries)
      .done();
}

// Lets Fields::add take an object that is already converted, as the nested "connections" dict is.
Ref to_py(const Ref& r) { return r; }

Ref to_py(const blueprint::AggregateEdge& e) {
  return Fields().add("to", e.to).add("fk", e.fk).add("edge", e.edge).done();
}

Ref to_py(const blueprint::CalendarLink& l) {
  return Fields().add("from", l.from).add("date_col", l.date_col).add("edge", l.edge).done();
}

// kind() is wrapped in a std::string so that the string overload is chosen: there is none for a
// string_view, and a char pointer would convert to bool.
Ref to_py(const blueprint::ComputeOp& c) {
  Fields out;
  out.add("op", std::string(c.kind()));
  using Op = blueprint::ComputeOp;
  if (const auto* d = std::get_if<Op::Derive>(&c.op)) {
    out.add("from", d->from).add("set", d->set);
  } else if (const auto* f = std::get_if<Op::Filter>(&c.op)) {
    out.add("from", f->from).add("where", f->where).add("into", f->into);
  } else if (const auto* ch = std::get_if<Op::Chain>(&c.op)) {
    out.add("from", ch->from).add("group_by", ch->group_by).add("order_by", ch->order_by).add("edge", ch->edge);
  } else if (const auto* cal = std::get_if<Op::Calendar>(&c.op)) {
    out.add("type", cal->type)
        .add("start", cal->start)
        .add("end", cal->end)
        .add("next_edge", cal->next_edge)
        .add("in_month_edge", cal->in_month_edge)
        .add("in_quarter_edge", cal->in_quarter_edge)
        .add("in_year_edge", cal->in_year_edge)
        .add("links", cal->links);
  } else {
    // The last alternative is taken without a test. If ComputeOp gains another one, it needs a
    // branch above, or std::get throws std::bad_variant_access here.
    const auto& a = std::get<Op::Aggregate>(c.op);
    out.add("from", a.from).add("group_by", a.group_by).add("into", a.into).add("agg", a.agg).add("edges", a.edges);
  }
  return out.done();
}

Ref to_py(const blueprint::Settings& s) {
  return Fields()
      .add("input_root", s.input_root)
      .add("output_path", s.output_path)
      .add("output_file", s.output_file)
      .add("auto_purge", s.auto_purge)
      .done();
}

// Follows the C API convention: a new reference on success, or null with an exception set.
PyObject* read_blueprint_py(PyObject*, PyObject* arg) {
  if (!PyUnicode_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "argument 'text': expected str");
    return nullptr;
  }
  Py_ssize_t size = 0;
  // The UTF-8 bytes are cached inside the str object, so the view stays valid while arg lives and
  // needs no copy. Text with lone surrogates cannot be encoded and gives null.
  const char* data = PyUnicode_AsUTF8AndSize(arg, &size);
  if (!data) return nullptr;
  json::ReadResult<blueprint::Blueprint> doc = blueprint::read_blueprint(std::string_view(data, size));
  if (!doc) {
    const std::string msg = blueprint_error_text(doc.error());
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return nullptr;
  }
  // release() passes the only reference on to the interpreter. If a field failed, the result is
  // null and its exception is already set.
  return Fields()
      .add("settings", doc->settings)
      .add("nodes", doc->nodes)
      .add("compute", doc->compute)
      .done()
      .release();
}

// METH_O hands over exactly one positional argument as it is, which is why the function checks the
// type itself. The line "--" in the text lets Python split off the signature. Function objects
// keep a pointer to this entry, so it must have static lifetime.
PyMethodDef g_read_blueprint = {"_read_blueprint", read_blueprint_py, METH_O,
                                "_read_blueprint(text)\n--\n\n"
                                "Reads a blueprint document and returns it as plain data (for tests)."};

}  // namespace

std::string blueprint_error_text(std::string_view reader_message) {
  return "Invalid blueprint JSON: " + std::string(reader_message);
}

PyMethodDef* read_blueprint_method_def() { return &g_read_blueprint; }

}  // namespace ombrix::py
