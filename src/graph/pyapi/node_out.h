// Converters for results that name many nodes (centrality scores,
// components, communities): the per-node work is kept to the objects that
// differ per node, so a result over millions of nodes costs little more
// than its ids and titles.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/py_out.h"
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

// An integer id (Int64 or UniqueId) as a number.
inline bool int_id(const Value& id, int64_t& out) {
  if (id.is(ValueTag::Int64)) return out = id.as_int64(), true;
  if (id.is(ValueTag::UniqueId)) return out = id.as_unique_id(), true;
  return false;
}

// The facts of a list of nodes (a result in its own order), each node read
// once from the store: its id and, when asked for, its type and string
// title. A long list is read in node order, so the node records and id
// columns are walked front to back instead of in the list's scattered
// order. Integer ids are kept as numbers and titles as text, and their
// objects are made in list order where they are used, so a dict or list
// meets them in the order they were allocated.
class NodeFactColumns {
 public:
  // False with the Python error set (an id value_to_py refuses).
  bool read(const DirGraph& g, std::span<const NodeIndex> nodes, bool with_type_and_title) {
    const size_t n = nodes.size();
    kind_.assign(n, kMissing);
    ints_.assign(n, 0);
    objects_.clear();
    types_.assign(with_type_and_title ? n : 0, 0);
    title_end_.assign(with_type_and_title ? n : 0, 0);
    titles_.clear();
    title_begin_.assign(with_type_and_title ? n : 0, 0);
    auto store = [&](size_t i, InternedKey type, const Value* title, const Value& id) {
      if (with_type_and_title) {
        types_[i] = type;
        const std::string* s = title ? title->if_string() : nullptr;
        title_begin_[i] = titles_.size();
        if (s) titles_.append(*s);
        title_end_[i] = titles_.size();
      }
      if (int_id(id, ints_[i])) return kind_[i] = kInt, true;
      if (objects_.empty()) objects_.resize(n);
      objects_[i] = Ref::steal(value_to_py(id));
      kind_[i] = kObject;
      return static_cast<bool>(objects_[i]);
    };
    const bool disk = g.graph.is_disk();
    auto read_one = [&](size_t i) {
      const NodeIndex node = nodes[i];
      if (disk) {
        const std::optional<InternedKey> type = g.graph.node_type_of(node);
        if (!type) return true;
        std::optional<Value> title;
        if (with_type_and_title) title = g.graph.get_node_title(node);
        return store(i, *type, title ? &*title : nullptr, g.graph.get_node_id(node).value_or(Value::null()));
      }
      const NodeData* d = g.node_weight(node);
      if (!d) return true;
      // A view owns its value when a store holds it: keep it alive while read.
      const ValueView id = d->id_view();
      if (!with_type_and_title) return store(i, d->node_type, nullptr, id.get());
      const ValueView title = d->title_view();
      return store(i, d->node_type, &title.get(), id.get());
    };
    // A record keeps its id and title in a body of its own: the body of the
    // node a few reads ahead is asked for, so those misses overlap.
    auto prefetch = [&](NodeIndex node) {
      if (disk) return;
      if (const NodeData* d = g.node_weight(node)) __builtin_prefetch(&d->own_id());
    };
    constexpr size_t kAhead = 16;
    if (n < kNodeOrderFrom || std::is_sorted(nodes.begin(), nodes.end())) {
      for (size_t i = 0; i < n; ++i) {
        if (i + kAhead < n) prefetch(nodes[i + kAhead]);
        if (!read_one(i)) return false;
      }
      return true;
    }
    NodeIndex bound = 0;
    for (NodeIndex node : nodes) bound = std::max(bound, node + 1);
    constexpr uint32_t kNone = UINT32_MAX;
    std::vector<uint32_t> position(bound, kNone);
    for (size_t i = 0; i < n; ++i) position[nodes[i]] = static_cast<uint32_t>(i);
    for (NodeIndex node = 0; node < bound; ++node) {
      if (node + kAhead < bound && position[node + kAhead] != kNone) prefetch(node + kAhead);
      if (position[node] != kNone && !read_one(position[node])) return false;
    }
    return true;
  }
  size_t size() const { return kind_.size(); }
  // Whether the graph held the node.
  bool held(size_t i) const { return kind_[i] != kMissing; }
  // Of a held node: the id as a new reference (null with the error set).
  PyObject* id(size_t i) const {
    return kind_[i] == kInt ? PyLong_FromLongLong(ints_[i]) : Py_NewRef(objects_[i].get());
  }
  // Read with types and titles: the node's type, and its title when that is
  // a string ("" otherwise).
  InternedKey type(size_t i) const { return types_[i]; }
  std::string_view title(size_t i) const {
    return std::string_view(titles_).substr(title_begin_[i], title_end_[i] - title_begin_[i]);
  }

 private:
  static constexpr size_t kNodeOrderFrom = 1 << 14;
  enum : uint8_t { kMissing, kInt, kObject };
  std::vector<uint8_t> kind_;
  std::vector<int64_t> ints_;
  std::vector<Ref> objects_;  // sized only once some id is not an integer
  std::vector<InternedKey> types_;
  std::string titles_;  // in reading order, which in node order is not list order
  std::vector<size_t> title_begin_, title_end_;
};

// Builds {"type", "title", "id"} dicts. Each is a copy of its type's
// {"type": name, "title": "", "id": None}: the copy takes the key table in
// one go, and only the id (and a string title) is set on it.
class NodeDicts {
 public:
  NodeDicts(const StringInterner& interner)
      : types_(interner),
        type_key_(Ref::steal(PyUnicode_InternFromString("type"))),
        title_key_(Ref::steal(PyUnicode_InternFromString("title"))),
        id_key_(Ref::steal(PyUnicode_InternFromString("id"))),
        empty_(Ref::steal(PyUnicode_FromStringAndSize("", 0))) {}
  bool ok() const { return type_key_ && title_key_ && id_key_ && empty_; }
  // A new dict from the title's text ("" for a title that is not a string)
  // and the id object (taken over), or null with the error set.
  PyObject* make(InternedKey type, std::string_view title, PyObject* id) {
    Ref id_value = Ref::steal(id);
    PyObject* shape = shape_of(type);
    if (!id_value || !shape) return nullptr;
    Ref d = Ref::steal(PyDict_Copy(shape));
    if (!d) return nullptr;
    if (!title.empty()) {
      Ref t = Ref::steal(str_obj(title));
      if (!t || PyDict_SetItem(d.get(), title_key_.get(), t.get()) < 0) return nullptr;
    }
    if (PyDict_SetItem(d.get(), id_key_.get(), id_value.get()) < 0) return nullptr;
    return d.release();
  }

 private:
  // The type's template dict (borrowed), or null with the error set.
  PyObject* shape_of(InternedKey type) {
    if (last_ && type == last_type_) return last_;
    Ref& slot = shapes_[type];
    if (!slot) {
      Ref name = Ref::steal(types_.get(type));
      Ref d = Ref::steal(PyDict_New());
      if (!name || !d || PyDict_SetItem(d.get(), type_key_.get(), name.get()) < 0 ||
          PyDict_SetItem(d.get(), title_key_.get(), empty_.get()) < 0 ||
          PyDict_SetItem(d.get(), id_key_.get(), Py_None) < 0)
        return nullptr;
      slot = std::move(d);
    }
    last_type_ = type;
    last_ = slot.get();
    return last_;
  }

  TypeNames types_;
  Ref type_key_, title_key_, id_key_, empty_;
  absl::flat_hash_map<InternedKey, Ref> shapes_;
  InternedKey last_type_ = 0;
  PyObject* last_ = nullptr;
};

// Lists of node dicts (or of titles) over one list of nodes read at once:
// a result of many groups (components, communities) reads every node's facts
// in one pass, then each group's list is made from those.
class NodeItems {
 public:
  explicit NodeItems(const StringInterner& interner) : dicts_(interner) {}
  // False with the Python error set.
  bool read(const DirGraph& g, std::span<const NodeIndex> nodes) {
    return dicts_.ok() && facts_.read(g, nodes, true);
  }
  // A new list of the items of nodes [begin, end) that the graph holds: the
  // node dicts, or with titles_only the titles as str. Null with the error
  // set.
  PyObject* list(size_t begin, size_t end, bool titles_only) {
    size_t held = 0;
    for (size_t i = begin; i < end; ++i) held += facts_.held(i);
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(held)));
    if (!out) return nullptr;
    Py_ssize_t at = 0;
    for (size_t i = begin; i < end; ++i) {
      if (!facts_.held(i)) continue;
      PyObject* item = titles_only ? str_obj(facts_.title(i))
                                   : dicts_.make(facts_.type(i), facts_.title(i), facts_.id(i));
      if (!item || PyList_SetItem(out.get(), at++, item) < 0) return nullptr;
    }
    return out.release();
  }

 private:
  NodeDicts dicts_;
  NodeFactColumns facts_;
};

}  // namespace ombrix::py
