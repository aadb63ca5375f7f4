// Converters for results that name many nodes (centrality scores,
// components, communities): the per-node work is kept to the objects that
// differ per node, so a result over millions of nodes costs little more
// than its ids and titles.
#pragma once

#include <Python.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "absl/container/flat_hash_map.h"
#include "datatypes/py_out.h"
#include "graph/algorithms/graph_algorithms.h"
#include "graph/dir_graph.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

// One str per node type, made the first time the type is met. Most graphs
// have a handful of types, so the last one is checked before the map.
class TypeNames {
 public:
  explicit TypeNames(const StringInterner& interner) : interner_(interner) {}
  // A new reference, or null with the error set.
  PyObject* get(InternedKey type) {
    if (last_ && type == last_type_) return Py_NewRef(last_);
    Ref& slot = names_[type];
    if (!slot) slot = Ref::steal(str_obj(interner_.resolve(type)));
    if (!slot) return nullptr;
    last_type_ = type;
    last_ = slot.get();
    return Py_NewRef(last_);
  }

 private:
  const StringInterner& interner_;
  absl::flat_hash_map<InternedKey, Ref> names_;
  InternedKey last_type_ = 0;
  PyObject* last_ = nullptr;
};

// Floats of a score list sorted by score: runs of equal scores (degrees
// repeat a lot) share one float object.
class ScoreFloats {
 public:
  PyObject* get(double v) {
    if (!last_ || std::memcmp(&v, &last_value_, sizeof v) != 0) {
      last_ = Ref::steal(PyFloat_FromDouble(v));
      if (!last_) return nullptr;
      last_value_ = v;
    }
    return Py_NewRef(last_.get());
  }

 private:
  Ref last_;
  double last_value_ = 0.0;
};

// Calls fn(type, title, id) with the node's facts when the graph holds the
// node; in memory without copying the stored values. False when fn is.
template <class Fn>
bool with_node_facts(const DirGraph& g, NodeIndex n, Fn&& fn) {
  if (g.graph.is_disk()) {
    const std::optional<algo::NodeFacts> f = algo::node_facts(g.graph, n);
    return !f || fn(f->node_type, f->title, f->id);
  }
  const NodeData* d = g.node_weight(n);
  if (!d) return true;
  const ValueView title = d->title_view(), id = d->id_view();
  return fn(d->node_type, title.get(), id.get());
}

// A string title as str; any other title as "".
inline PyObject* string_title_obj(const Value& title) {
  const std::string* s = title.if_string();
  return str_obj(s ? std::string_view(*s) : std::string_view());
}

// Builds {"type", "title", "id"} dicts with the keys made once.
class NodeDicts {
 public:
  NodeDicts(const StringInterner& interner)
      : types_(interner),
        type_key_(Ref::steal(PyUnicode_InternFromString("type"))),
        title_key_(Ref::steal(PyUnicode_InternFromString("title"))),
        id_key_(Ref::steal(PyUnicode_InternFromString("id"))) {}
  bool ok() const { return type_key_ && title_key_ && id_key_; }
  // A new dict with the title already converted (taken over), or null.
  PyObject* make(InternedKey type, PyObject* title, const Value& id) {
    Ref t = Ref::steal(title);
    Ref d = Ref::steal(PyDict_New());
    if (!t || !d) return nullptr;
    Ref type_obj = Ref::steal(types_.get(type));
    Ref id_obj = Ref::steal(value_to_py(id));
    if (!type_obj || !id_obj || PyDict_SetItem(d.get(), type_key_.get(), type_obj.get()) < 0 ||
        PyDict_SetItem(d.get(), title_key_.get(), t.get()) < 0 || PyDict_SetItem(d.get(), id_key_.get(), id_obj.get()) < 0)
      return nullptr;
    return d.release();
  }

 private:
  TypeNames types_;
  Ref type_key_, title_key_, id_key_;
};

}  // namespace ombrix::py
