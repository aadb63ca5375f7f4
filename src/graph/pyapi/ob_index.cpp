// KnowledgeGraph: property, range and composite index methods.
//
// The indexes belong to the graph (DirGraph builds them and keeps them
// current through every write path); these methods choose what to build,
// translate arguments and results, and count every create and drop as a
// change of the graph, also one that ends up changing nothing.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/py_out.h"
#include "graph/dir_graph.h"
#include "graph/pyapi/disk_calls.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// ---- conversions ----

bool put(PyObject* dict, const char* key, PyObject* value) {
  // Takes over the reference to `value`, also when storing fails. A null value counts as failure
  // and keeps the error its constructor set, so callers can nest the constructor in the call and
  // test once.
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}
// Built from the length and not from a terminator, so text with a zero byte inside is kept whole.
// Bytes that are not valid UTF-8 give null with an error set.
PyObject* str_obj(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
// These wrappers return true on success, so a result dict can be filled in one chain of || tests
// that stops at the first failure with its error still set.
bool put_str(PyObject* d, const char* key, const std::string& s) { return put(d, key, str_obj(s)); }
bool put_u64(PyObject* d, const char* key, uint64_t n) { return put(d, key, PyLong_FromUnsignedLongLong(n)); }
bool put_bool(PyObject* d, const char* key, bool b) { return put(d, key, PyBool_FromLong(b)); }
bool put_f64(PyObject* d, const char* key, double x) { return put(d, key, PyFloat_FromDouble(x)); }

// PyList_Append adds a reference of its own, so each item is released at the end of its round and
// the list alone keeps it alive.
PyObject* str_list_obj(const std::vector<std::string>& names) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& n : names) {
    Ref item = Ref::steal(str_obj(n));
    if (!item || PyList_Append(list.get(), item.get()) != 0) return nullptr;
  }
  return list.release();
}

// (node_type, property) of the equality and range index methods.
bool type_and_property(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       std::string& type, std::string& property) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"property", ParamKind::Positional, true}};
  PyObject* slot[2];
  // The order matters: the slots are uninitialized until parse_args has succeeded, and && keeps
  // them from being read before that.
  return parse_args(fname, params, args, nargs, kwnames, slot) && arg_str(slot[0], "node_type", type) &&
         arg_str(slot[1], "property", property);
}

// (node_type, properties) of the composite index methods.
bool type_and_properties(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                         std::string& type, std::vector<std::string>& properties) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"properties", ParamKind::Positional, true}};
  PyObject* slot[2];
  // Same order as above. The properties are kept as a vector in the caller's order, which is part
  // of a composite index's key.
  return parse_args(fname, params, args, nargs, kwnames, slot) && arg_str(slot[0], "node_type", type) &&
         arg_str_seq(slot[1], "properties", properties);
}

// An index without keys gives 0.0 in place of a division by zero; 10 entries over 4 keys give 2.5.
double average(size_t total, size_t keys) {
  return keys == 0 ? 0.0 : static_cast<double>(total) / static_cast<double>(keys);
}

// The listings are sorted so that they do not change from run to run with
// the hash maps' seeds.
template <class Key>
std::vector<Key> sorted(std::vector<Key> keys) {
  // Takes the keys by value and sorts that copy, so the map they were collected from is not
  // touched. The order is that of the key type's own comparison.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// ---- equality indexes ----

PyObject* kg_create_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string type, property;
  if (!type_and_property("create_index", args, nargs, kwnames, type, property)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    DirGraph& g = s.graph_for_write();
    // A disk graph keeps a sorted index file set instead of an equality
    // index; its size is the number of nodes indexed.
    DiskGraph* disk = g.graph.as_disk_mut();
    uint64_t unique = 0;
    if (disk) {
      auto built = build_disk_index(*disk, type, property);
      if (!built) {
        // A failed build is raised as OSError, with type and property named ahead of the builder's
        // own message.
        const std::string msg = "Failed to build persistent property index for " + type + "." + property + ": " +
                                built.error();
        PyErr_SetString(PyExc_OSError, msg.c_str());
        return nullptr;
      }
      unique = *built;
    } else {
      unique = g.create_index(type, property);
    }
    Ref d = Ref::steal(PyDict_New());
    // "created" is true on each successful return, a rebuild of an existing index included, so it
    // does not tell whether the index is new.
    if (!d || !put_str(d.get(), "node_type", type) || !put_str(d.get(), "property", property) ||
        !put_u64(d.get(), "unique_values", unique) || !put_bool(d.get(), "persistent", disk != nullptr) ||
        !put_bool(d.get(), "created", true))
      return nullptr;
    return d.release();
  });
}

PyObject* kg_drop_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string type, property;
  if (!type_and_property("drop_index", args, nargs, kwnames, type, property)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    DirGraph& g = s.graph_for_write();
    // erase gives the number of entries removed, 0 or 1 for a single key, so a missing index
    // yields False and not an error. The write claim and graph_for_write come first in either
    // case.
    return PyBool_FromLong(g.property_indices.erase(PropertyIndexKeyView(type, property)) > 0);
  });
}

PyObject* kg_has_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string type, property;
  if (!type_and_property("has_index", args, nargs, kwnames, type, property)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) {
    return PyBool_FromLong(s.inner->has_property_index(type, property));
  });
}

PyObject* kg_list_indexes(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  // The empty parameter list declares a method without arguments. That is why the argument array
  // is left unnamed and null is passed for the array and the slots.
  if (!parse_args("list_indexes", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // The loop runs over a sorted copy of the keys and not over the map itself.
    for (const auto& [type, property] : sorted(collect_property_index_keys(s.inner->property_indices))) {
      Ref d = Ref::steal(PyDict_New());
      if (!d || !put_str(d.get(), "node_type", type) || !put_str(d.get(), "property", property) ||
          PyList_Append(list.get(), d.get()) != 0)
        return nullptr;
    }
    return list.release();
  });
}

PyObject* kg_index_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string type, property;
  if (!type_and_property("index_stats", args, nargs, kwnames, type, property)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const auto& map = s.inner->property_indices;
    auto it = map.find(PropertyIndexKeyView(type, property));
    // None means there is no such index. An index that exists but holds nothing gives a dict with
    // zeros, its average 0.0 included.
    if (it == map.end()) Py_RETURN_NONE;
    // `unique` is the number of distinct keys in the index and `total` the number of entries under
    // all of them; their quotient is the average reported below.
    const size_t unique = it->second.size(), total = it->second.total_entries();
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_str(d.get(), "node_type", type) || !put_str(d.get(), "property", property) ||
        !put_u64(d.get(), "unique_values", unique) || !put_u64(d.get(), "total_entries", total) ||
        !put_f64(d.get(), "avg_entries_per_value", average(total, unique)))
      return nullptr;
    return d.release();
  });
}

PyObject* kg_rebuild_indexes(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("rebuild_indexes", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<true>(self, [](KgState& s) {
    DirGraph& g = s.graph_for_write();
    // The keys are copied out first, because create_index works on the same map and the loop must
    // not walk it meanwhile.
    const std::vector<PropertyIndexKey> keys = collect_property_index_keys(g.property_indices);
    for (const auto& [type, property] : keys) g.create_index(type, property);
    // Counts equality indexes; the range and composite indexes are neither rebuilt nor counted
    // here.
    return PyLong_FromSize_t(keys.size());
  });
}

PyObject* kg_create_global_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"property", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("create_global_index", params, args, nargs, kwnames, slot)) return nullptr;
  std::string property;
  if (!arg_str(slot[0], "property", property)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    DirGraph& g = s.graph_for_write();
    // Only the disk form keeps a cross-type index of its own; the mapped
    // form builds one on first use, the memory form has none.
    uint64_t count = 0;
    // For a graph that is not in disk form this block is skipped, and the call returns normally
    // with unique_values 0.
    if (DiskGraph* disk = g.graph.as_disk_mut()) {
      // Passing no type is what makes the index span all node types; create_index calls the same
      // builder with a type.
      auto built = build_disk_index(*disk, std::nullopt, property);
      if (!built) {
        const std::string msg = "Failed to build global property index for '" + property + "': " + built.error();
        PyErr_SetString(PyExc_OSError, msg.c_str());
        return nullptr;
      }
      count = *built;
    }
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_str(d.get(), "property", property) || !put_u64(d.get(), "unique_values", count) ||
        !put_bool(d.get(), "created", true))
      return nullptr;
    return d.release();
  });
}

// ---- search ----

// The names tried for a property, in order: the three title names and the
// three id names stand in for each other; any other name (one that differs
// only in letter case included) is tried alone.
std::vector<std::string_view> alias_family(std::string_view property) {
  if (property == "title") return {"title", "label", "name"};
  if (property == "label") return {"label", "title", "name"};
  if (property == "name") return {"name", "title", "label"};
  if (property == "id") return {"id", "nid", "qid"};
  if (property == "nid") return {"nid", "id", "qid"};
  if (property == "qid") return {"qid", "id", "nid"};
  // This view points into the caller's string, which must outlive the result. kg_search meets that
  // by keeping `property` in the enclosing function.
  return {property};
}

// A title for a search hit: text and None as themselves, anything else as
// its debug text.
PyObject* hit_title(const std::optional<Value>& v) {
  // A missing title and a stored null both become None, so the caller has one case to test for.
  if (!v || v->is_null()) Py_RETURN_NONE;
  // Text is handed over directly, so that it does not take the debug form used for other values.
  if (v->is(ValueTag::String)) return str_obj(std::string(v->as_string()));
  return str_obj(v->debug_text());
}

// A search hit's id as the Python value a caller passes back to the id
// lookups: the same int whether the storage keeps it as Int64 or, as a
// disk graph does, as UniqueId.
PyObject* hit_id(const std::optional<Value>& v) {
  if (!v || v->is_null()) Py_RETURN_NONE;
  return value_to_py(*v);
}

PyObject* kg_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"text", ParamKind::Positional, true},
                                 {"property", ParamKind::KeywordOnly},
                                 {"limit", ParamKind::KeywordOnly}};
  PyObject* slot[3];
  if (!parse_args("search", params, args, nargs, kwnames, slot)) return nullptr;
  // The defaults sit in the variables, and the conversions below overwrite them only when a value
  // was given. An explicit None therefore means the same as leaving the argument out.
  std::string text, property = "title";
  size_t limit = 10;
  if (!arg_str(slot[0], "text", text)) return nullptr;
  if (slot[1] && slot[1] != Py_None && !arg_str(slot[1], "property", property)) return nullptr;
  if (slot[2] && slot[2] != Py_None && !arg_usize(slot[2], "limit", limit)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    const std::vector<std::string_view> names = alias_family(property);
    // Exact matches under every name first, then prefixes; the first answer
    // with a node wins.
    std::vector<uint32_t> found;
    // For property 'title' the order is: title, label, name for equality, then title, label, name
    // for prefixes. An exact match under 'name' thus beats a prefix match under 'title', and hits
    // from different names are not merged.
    for (std::string_view n : names) {
      // A lookup can come back without a result at all or with an empty list; both just move on to
      // the next name.
      if (auto r = g.graph.lookup_by_property_eq_any_type(n, text); r && !r->empty()) {
        found = std::move(*r);
        break;
      }
    }
    if (found.empty()) {
      for (std::string_view n : names) {
        // The prefix lookup is given the limit, whereas the equality lookup above has no such
        // argument and may return more.
        if (auto r = g.graph.lookup_by_property_prefix_any_type(n, text, limit); r && !r->empty()) {
          found = std::move(*r);
          break;
        }
      }
    }
    // This is where exact matches are cut to size: 25 hits with a limit of 10 leave the first 10.
    // A limit of 0 gives an empty list.
    if (found.size() > limit) found.resize(limit);
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (uint32_t n : found) {
      const NodeData* node = g.graph.node_weight(n);
      // A number without a node behind it is left out. This happens after the cut and nothing
      // fills the gap, so 10 hits with one such number give 9 dicts.
      if (!node) continue;
      // The type name is looked up in the form that may give null, so a type that cannot be
      // resolved shows as "<unknown>" and does not end the search.
      const std::string* type = g.interner.try_resolve(node->node_type);
      Ref d = Ref::steal(PyDict_New());
      // "id" is the node's number in the graph, while "id_value" is the id stored with the node;
      // the two need not agree.
      if (!d || !put_u64(d.get(), "id", n) || !put_str(d.get(), "type", type ? *type : "<unknown>") ||
          !put(d.get(), "title", hit_title(g.graph.get_node_title(n))) ||
          !put(d.get(), "id_value", hit_id(g.graph.get_node_id(n))) ||
          PyList_Append(list.get(), d.get()) != 0)
        return nullptr;
    }
    return list.release();
  });
}

// ---- range indexes ----

PyObject* kg_create_range_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string type, property;
  if (!type_and_property("create_range_index", args, nargs, kwnames, type, property)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    // Unlike create_index there is no separate branch for disk graphs: the graph's own method
    // builds the index in each form, and its result is reported as unique_values.
    const size_t unique = s.graph_for_write().create_range_index(type, property);
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put_str(d.get(), "node_type", type) || !put_str(d.get(), "property", property) ||
        !put_u64(d.get(), "unique_values", unique) || !put_bool(d.get(), "created", true))
      return nullptr;
    return d.release();
  });
}

PyObject* kg_drop_range_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string type, property;
  if (!type_and_property("drop_range_index", args, nargs, kwnames, type, property)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    DirGraph& g = s.graph_for_write();
    // Only range_indices is touched, so an equality index on the same type and property stays in
    // place.
    return PyBool_FromLong(g.range_indices.erase(PropertyIndexKeyView(type, property)) > 0);
  });
}

// ---- composite indexes ----

PyObject* composite_dict(const std::string& type, const std::vector<std::string>& properties) {
  // The part shared by create, stats and listing. It gives a new reference, or null with an error
  // set, and the callers add their own counts to it.
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put_str(d.get(), "node_type", type) || !put(d.get(), "properties", str_list_obj(properties)))
    return nullptr;
  return d.release();
}

PyObject* kg_create_composite_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  std::string type;
  std::vector<std::string> properties;
  if (!type_and_properties("create_composite_index", args, nargs, kwnames, type, properties)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    const size_t unique = s.graph_for_write().create_composite_index(type, properties);
    // Built after the index. If making the dict fails, the call raises although the index is
    // already in the graph.
    Ref d = Ref::steal(composite_dict(type, properties));
    if (!d || !put_u64(d.get(), "unique_combinations", unique)) return nullptr;
    return d.release();
  });
}

PyObject* kg_drop_composite_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string type;
  std::vector<std::string> properties;
  if (!type_and_properties("drop_composite_index", args, nargs, kwnames, type, properties)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) {
    DirGraph& g = s.graph_for_write();
    // The key includes the order of the properties: with an index on ['a', 'b'], dropping ['b',
    // 'a'] removes nothing and returns False.
    return PyBool_FromLong(g.composite_indices.erase(CompositeIndexKeyView(type, properties)) > 0);
  });
}

PyObject* kg_has_composite_index(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string type;
  std::vector<std::string> properties;
  if (!type_and_properties("has_composite_index", args, nargs, kwnames, type, properties)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) {
    // Looks in the map of composite indexes only; equality indexes on the single properties do not
    // count.
    return PyBool_FromLong(s.inner->composite_indices.contains(CompositeIndexKeyView(type, properties)));
  });
}

PyObject* kg_composite_index_stats(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  std::string type;
  std::vector<std::string> properties;
  if (!type_and_properties("composite_index_stats", args, nargs, kwnames, type, properties)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const auto& map = s.inner->composite_indices;
    auto it = map.find(CompositeIndexKeyView(type, properties));
    // As in index_stats, None is kept for a missing index, so it can be told from an existing one
    // without entries.
    if (it == map.end()) Py_RETURN_NONE;
    const size_t unique = it->second.size(), total = it->second.total_entries();
    Ref d = Ref::steal(composite_dict(type, properties));
    // One combination of values is one key here: 12 entries over 3 combinations give an average of
    // 4.0.
    if (!d || !put_u64(d.get(), "unique_combinations", unique) || !put_u64(d.get(), "total_entries", total) ||
        !put_f64(d.get(), "avg_entries_per_combination", average(total, unique)))
      return nullptr;
    return d.release();
  });
}

PyObject* kg_list_composite_indexes(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("list_composite_indexes", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    // Sorted in the same way as list_indexes, on a copy of the keys, so that two runs on the same
    // graph list the indexes in the same order.
    for (const auto& [type, properties] : sorted(collect_composite_index_keys(s.inner->composite_indices))) {
      Ref d = Ref::steal(composite_dict(type, properties));
      if (!d || PyList_Append(list.get(), d.get()) != 0) return nullptr;
    }
    return list.release();
  });
}

// Each name must match the one its function hands to parse_args, since that is the name callers
// see in argument errors.
const PyMethodDef g_methods[] = {
    fast_method("create_index", kg_create_index,
                OB_DOC("create_index($self, node_type, property)",
                       "Build (or rebuild) the equality index of one property of a node type.\n"
                       "Returns a dict with node_type, property, unique_values, persistent and\n"
                       "created. An unknown type or property gives an empty index.")),
    fast_method("drop_index", kg_drop_index,
                OB_DOC("drop_index($self, node_type, property)",
                       "Remove an equality index. Returns whether one was removed.")),
    fast_method("has_index", kg_has_index,
                OB_DOC("has_index($self, node_type, property)", "Whether the equality index exists.")),
    fast_method("list_indexes", kg_list_indexes,
                OB_DOC("list_indexes($self)",
                       "The equality indexes, one dict with node_type and property each.")),
    fast_method("index_stats", kg_index_stats,
                OB_DOC("index_stats($self, node_type, property)",
                       "unique_values, total_entries and avg_entries_per_value of an equality\n"
                       "index, or None when there is no such index.")),
    fast_method("rebuild_indexes", kg_rebuild_indexes,
                OB_DOC("rebuild_indexes($self)",
                       "Rebuild every equality index from the current nodes. Returns how many.")),
    fast_method("create_global_index", kg_create_global_index,
                OB_DOC("create_global_index($self, property)",
                       "Build the cross-type index of one property (disk graphs only).")),
    fast_method("search", kg_search,
                OB_DOC("search($self, text, *, property='title', limit=10)",
                       "Find nodes of any type whose property (or, for title/label/name and\n"
                       "id/nid/qid, one of its stand-ins) equals text, else starts with it, through\n"
                       "the storage's cross-type index. Returns up to limit dicts with id, type,\n"
                       "title and id_value; an empty list where the storage has no such index.")),
    fast_method("create_range_index", kg_create_range_index,
                OB_DOC("create_range_index($self, node_type, property)",
                       "Build (or rebuild) the ordered index of one property of a node type, used\n"
                       "for comparisons. Returns a dict with node_type, property, unique_values and\n"
                       "created.")),
    fast_method("drop_range_index", kg_drop_range_index,
                OB_DOC("drop_range_index($self, node_type, property)",
                       "Remove a range index. Returns whether one was removed.")),
    fast_method("create_composite_index", kg_create_composite_index,
                OB_DOC("create_composite_index($self, node_type, properties)",
                       "Build (or rebuild) the index of a combination of properties (in the order\n"
                       "given) of a node type. Returns a dict with node_type, properties and\n"
                       "unique_combinations.")),
    fast_method("drop_composite_index", kg_drop_composite_index,
                OB_DOC("drop_composite_index($self, node_type, properties)",
                       "Remove a composite index. Returns whether one was removed.")),
    fast_method("has_composite_index", kg_has_composite_index,
                OB_DOC("has_composite_index($self, node_type, properties)",
                       "Whether the composite index of exactly these properties, in this order,\n"
                       "exists.")),
    fast_method("composite_index_stats", kg_composite_index_stats,
                OB_DOC("composite_index_stats($self, node_type, properties)",
                       "unique_combinations, total_entries and avg_entries_per_combination of a\n"
                       "composite index, or None when there is no such index.")),
    fast_method("list_composite_indexes", kg_list_composite_indexes,
                OB_DOC("list_composite_indexes($self)",
                       "The composite indexes, one dict with node_type and properties each.")),
};

}  // namespace

// The span refers to the static table above, so the caller may keep it without copying.
std::span<const PyMethodDef> kg_index_methods() { return g_methods; }

}  // namespace ombrix::py
