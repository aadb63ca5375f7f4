// KnowledgeGraph: reading the current selection out as Python values
// (collect, collect_grouped, to_df, to_str, show, len, indices, ids, node,
// titles, get_properties, connections). These read the selection and the
// graph and change neither.
//
// Level order: group by group in the level's group order, each group in its
// list order. A level nothing has chosen yet reads as empty here, except in
// len() and collect_grouped(), which then stand for the whole graph.
#include <algorithm>
#include <bit>
#include <cmath>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/py_in.h"
#include "datatypes/py_out.h"
#include "datatypes/value_format.h"
#include "error_py.h"
#include "graph/core/level_contents.h"
#include "graph/core/selection_engine.h"
#include "graph/core/value_operations.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/result_view.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"
#include "graph/storage/disk/read_step.h"

namespace ombrix::py {

namespace {

// Keys of one result dict: a key met again becomes "{key}_2", "{key}_3", ...
class UniqueKeys {
 public:
  // The count starts at 0 and is raised before use, so the first "A" returns "A", the second "A_2"
  // and the third "A_3". The result depends on the order in which keys are asked for.
  std::string next(const std::string& key) {
    size_t n = ++seen_[key];
    return n == 1 ? key : key + "_" + std::to_string(n);
  }

 private:
  absl::flat_hash_map<std::string, size_t> seen_;
};

// Takes over `value` on success and on failure alike. A null `value` is accepted and reported as
// false with the builder's exception still pending, so callers can pass a builder's result without
// testing it first.
bool set_key(PyObject* d, const std::string& key, PyObject* value) {
  Ref v = Ref::steal(value);
  if (!v) return false;
  Ref k = Ref::steal(str_obj(key));
  return k && PyDict_SetItem(d, k.get(), v.get()) == 0;
}

const std::string& type_name_of(const DirGraph& g, const NodeData& n) { return g.interner.resolve(n.node_type); }

// A value rendered for people, shortened to 37 + " ... " + 37 bytes when
// longer than 80 bytes (cuts moved to character boundaries).
std::string shorten(std::string text) {
  // The limit counts bytes, not characters. For 100 ASCII bytes the result keeps bytes 0 to 36 and
  // 63 to 99, which with the five bytes between them makes 79.
  if (text.size() <= 80) return text;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut in front of it would split
  // that character. `head` moves back and `tail` moves forward, which leaves the split character
  // out on both sides.
  size_t head = 37;
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80) --head;
  size_t tail = text.size() - 37;
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80) ++tail;
  return text.substr(0, head) + " ... " + text.substr(tail);
}

// Returns a copy of the level's flat list, so callers may shorten it without touching the
// selection. Entries are raw node indices and can name a slot that no longer holds a node, hence
// the null tests on node_weight in the callers.
std::vector<uint32_t> current_nodes(const KgState& s) {
  const SelectionLevel* level = s.selection->current();
  return level ? level->flat_nodes() : std::vector<uint32_t>{};
}

PyObject* node_dict(const DirGraph& g, const NodeData& n) { return node_to_pydict(n.to_node_info(g.interner)); }

// ---- len, indices, ids, collect, node ----

uint64_t selection_len(const KgState& s) {
  // A level that does not count its own nodes stands for the whole graph, and so does a missing
  // level. A level that does count them reports its size, which may be 0.
  const SelectionLevel* level = s.selection->current();
  if (level && level->counts_own_nodes()) return level->size();
  return s.inner->graph.node_count();
}

PyObject* kg_len(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  // No parameters are declared, so parse_args gets the count and the keyword names but neither an
  // argument array nor slots to fill.
  if (!parse_args("len", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) { return PyLong_FromUnsignedLongLong(selection_len(s)); });
}

PyObject* kg_indices(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("indices", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    std::vector<uint32_t> nodes = current_nodes(s);
    // The list is created at full length with empty slots. PyList_SetItem takes over each new int,
    // and an early return frees the partly filled list. Indices are copied without looking the
    // nodes up, so this list can be longer than the one ids() returns.
    Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(nodes.size())));
    if (!out) return nullptr;
    for (size_t i = 0; i < nodes.size(); ++i) {
      PyObject* v = PyLong_FromUnsignedLong(nodes[i]);
      if (!v) return nullptr;
      PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), v);
    }
    return out.release();
  });
}

PyObject* kg_ids(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("ids", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_claim<false>(self, [](const KgState& s) -> PyObject* {
    // Grown by appending, because vacant slots are skipped and the final length is not known
    // beforehand.
    Ref out = Ref::steal(PyList_New(0));
    if (!out) return nullptr;
    // Each record is done with once its id is a Python object.
    DiskReadStep step(s.inner->graph);
    for (uint32_t n : current_nodes(s)) {
      // Called ahead of the lookup so that each record gets its own step. Nothing read through `d`
      // is carried into the next turn; the id has become a Python object by then.
      step.next();
      const NodeData* d = s.inner->node_weight(n);
      if (!d) continue;
      Ref v = Ref::steal(value_to_py(d->id_view().get()));
      if (!v || PyList_Append(out.get(), v.get()) < 0) return nullptr;
    }
    return out.release();
  });
}

PyObject* kg_collect(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"limit"}};
  PyObject* a[1];
  std::optional<uint64_t> limit;
  if (!parse_args("collect", params, args, nargs, kwnames, a) || !arg_opt_u64(a[0], "limit", limit)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) {
    std::vector<uint32_t> nodes = current_nodes(s);
    // The limit cuts the index list before any node is read, and the comparison is made in 64
    // bits, so a limit beyond the list length changes nothing.
    if (limit && *limit < nodes.size()) nodes.resize(static_cast<size_t>(*limit));
    return result_view_from_nodes(*s.inner, nodes);
  });
}

PyObject* kg_node(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true}, {"node_id", ParamKind::Positional, true}};
  PyObject* a[2];
  std::string type;
  if (!parse_args("node", params, args, nargs, kwnames, a) || !arg_str(a[0], "node_type", type)) return nullptr;
  // The id becomes a C++ value before the claim is taken, so the lambda works on no Python input.
  const Value id = py_id_to_value(a[1]);
  // The id index is built once per type inside the shared graph: no private
  // copy of the graph and no version step, so transactions see no change.
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // An id with no entry and an index whose slot is vacant both lead to a null `d`, and the
    // caller gets None rather than an exception.
    std::optional<uint32_t> n = s.inner->lookup_by_id_indexed(type, id);
    const NodeData* d = n ? s.inner->node_weight(*n) : nullptr;
    if (!d) Py_RETURN_NONE;
    return node_dict(*s.inner, *d);
  });
}

// ---- to_df ----

// A numpy array of `count` values of T (numpy type `dtype`), written by
// `fill(T*)` straight into the bytearray it views.
template <class T, class F>
PyObject* numpy_column(size_t count, const char* dtype, F&& fill) {
  // The buffer starts uninitialised, so `fill` must write exactly `count` values, and `dtype` must
  // have the size of T: 3 rows of int64_t make 24 bytes. A bytearray is used because frombuffer
  // then gives a writable array, whereas bytes would make it read-only. The array keeps the
  // bytearray alive after `buf` is dropped.
  Ref np = Ref::steal(PyImport_ImportModule("numpy"));
  if (!np) return nullptr;
  Ref buf = Ref::steal(PyByteArray_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(count * sizeof(T))));
  if (!buf) return nullptr;
  fill(reinterpret_cast<T*>(PyByteArray_AsString(buf.get())));
  return PyObject_CallMethod(np.get(), "frombuffer", "Os", buf.get(), dtype);
}

// The rows of to_df as positions among the distinct nodes they show: a
// traversal reaches a node once per source, so one node may fill many rows,
// and each of its cells is read and converted once. The distinct nodes are
// in node order (read front to back); rows of vacant slots are dropped.
struct DistinctRows {
  // Borrowed pointers into the graph, in ascending node index and without repeats. They hold for
  // as long as the claim under which they were gathered.
  std::vector<const NodeData*> nodes;
  std::vector<uint32_t> of_row;  // per row, its node's position in `nodes`
};

// The rows of the current level (read in place, group by group).
DistinctRows distinct_rows(const DirGraph& g, const SelectionLevel* level) {
  // Reduces the rows to distinct nodes in one of two ways, a bitmap with ranks when the indices
  // are dense enough and a sorted hash map otherwise. Both give the same result: nodes ascending,
  // rows in level order, vacant slots dropped.
  DistinctRows out;
  if (!level) return out;
  // The rows' nodes gathered in one pass over the groups: a traversal makes
  // a group per source, and every pass below would otherwise chase each
  // group's own list again.
  std::vector<uint32_t> gathered;
  std::span<const uint32_t> all;
  // A single group is viewed where it lies, which saves a copy. `all` then points into the
  // selection level, which must stay unchanged while it is in use.
  if (level->groups.size() == 1) {
    all = level->groups.front().nodes;
  } else {
    gathered.reserve(level->groups.size());  // at least a node a group, as traversals make them
    for (const SelectionGroup& group : level->groups) gathered.insert(gathered.end(), group.nodes.begin(), group.nodes.end());
    // The span is taken after the last insert, because growth of `gathered` could move its storage
    // and leave an earlier span dangling.
    all = gathered;
  }
  // Visits the rows in level order, repeats included. The passes below depend on seeing the same
  // sequence each time.
  auto each = [&](auto&& f) {
    for (uint32_t n : all) f(n);
  };
  const size_t rows = all.size();
  out.of_row.reserve(rows);
  const uint64_t bound = g.graph.node_bound();
  uint32_t top = 0;
  each([&](uint32_t n) { top = std::max(top, n); });
  // The bitmap is chosen when its size stays in proportion to the rows. With 1,000 rows the bound
  // is 64,000 + 65,536 = 129,536, so a largest index of 100,000 qualifies and takes 1,563 words.
  // With 10 rows the bound is 66,176, and an index of 5,000,000 goes to the hash map. The product
  // is formed in 64 bits so that it cannot wrap at 32.
  if (rows > 0 && top <= 64 * uint64_t{rows} + 65536) {
    // A bit per node slot up to the largest selected, and a count of the
    // bits set before each word: a node's position is its rank.
    const size_t words = static_cast<size_t>(top) / 64 + 1;
    std::vector<uint64_t> bits(words, 0);
    // A node met again sets the same bit, and this is what removes the repeats.
    each([&](uint32_t n) { bits[n / 64] |= uint64_t{1} << (n % 64); });
    std::vector<uint32_t> before(words);
    uint32_t count = 0;
    for (size_t w = 0; w < words; ++w) {
      // `rest` is a copy of the word, so clearing a vacant bit in `bits[w]` does not disturb the
      // walk. `rest & (rest - 1)` removes the lowest set bit, which makes the indices come out
      // ascending.
      for (uint64_t rest = bits[w]; rest != 0; rest &= rest - 1) {
        const auto n = static_cast<uint32_t>(w * 64 + static_cast<size_t>(std::countr_zero(rest)));
        // The bound is tested first, so an index past the graph's slots counts as vacant and is
        // not looked up.
        const NodeData* d = n < bound ? g.node_weight(n) : nullptr;
        if (d) out.nodes.push_back(d);
        else bits[w] &= ~(uint64_t{1} << (n % 64));  // a vacant slot fills no row
      }
      // Must come after the vacant bits of this word are cleared. Otherwise the ranks would count
      // nodes that were not pushed to `out.nodes`, and later rows would point at the wrong node.
      before[w] = count;
      count += static_cast<uint32_t>(std::popcount(bits[w]));
    }
    each([&](uint32_t n) {
      const uint64_t word = bits[n / 64];
      const uint64_t bit = uint64_t{1} << (n % 64);
      // The position is the number of kept nodes with a smaller index. With nodes 3, 5 and 70
      // kept, word 0 has two bits, so before[1] is 2. Node 5 has one lower bit in its word and
      // gets position 1; node 70 has none in word 1 and gets 2. A row whose bit was cleared adds
      // nothing.
      if (word & bit) out.of_row.push_back(before[n / 64] + static_cast<uint32_t>(std::popcount(word & (bit - 1))));
    });
    return out;
  }
  // Few rows among many slots: a hash map of the selected nodes.
  absl::flat_hash_map<uint32_t, uint32_t> position;
  // The 0 is a placeholder that merely collects the distinct indices. Real positions are assigned
  // after sorting.
  each([&](uint32_t n) { position.try_emplace(n, 0); });
  std::vector<uint32_t> order;
  order.reserve(position.size());
  for (const auto& [n, pos] : position) order.push_back(n);
  // Hash map order is unspecified. Sorting gives the same ascending node order as the bitmap
  // branch and lets the nodes be read front to back.
  std::sort(order.begin(), order.end());
  // The largest uint32_t marks an index without a node, so that its rows can be told apart from
  // rows at position 0.
  constexpr uint32_t kVacant = ~uint32_t{0};
  for (uint32_t n : order) {
    const NodeData* d = g.node_weight(n);
    position[n] = d ? static_cast<uint32_t>(out.nodes.size()) : kVacant;
    if (d) out.nodes.push_back(d);
  }
  each([&](uint32_t n) {
    if (const uint32_t pos = position[n]; pos != kVacant) out.of_row.push_back(pos);
  });
  return out;
}

// A Python value that rows may share: one no row can change.
bool immutable_object(PyObject* o) {
  // The exact checks shut out subclasses of str, int and float, whose instances may carry
  // attributes that can be changed. bool cannot be subclassed, so the plain check is enough. Other
  // types, lists and dicts among them, count as changeable.
  return o == Py_None || PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o);
}

enum class ColumnForm : uint8_t { Ints, Floats, Bools, Objects };

// The form pandas is handed a column in: a typed numpy array when every
// value is an integer (Int64 or UniqueId), every value a float or missing
// (missing become NaN, as pandas makes them), or every value a boolean
// (what pandas would have inferred from the Python list); else a list of
// Python values. Only which kinds occur decides it.
ColumnForm column_form(const std::vector<Value>& values) {
  // The flags start false for an empty input, so a column without values is of the Objects form.
  // Otherwise each flag holds until a value contradicts it.
  bool ints = !values.empty(), floats = !values.empty(), bools = !values.empty(), any_float = false;
  for (const Value& v : values) {
    const bool is_int = v.is(ValueTag::Int64) || v.is(ValueTag::UniqueId);
    ints = ints && is_int;
    floats = floats && (v.is(ValueTag::Float64) || v.is_null());
    // A column of nothing but nulls also passes the `floats` test. Requiring one real float keeps
    // such a column as None objects instead of turning it into NaN.
    any_float = any_float || v.is(ValueTag::Float64);
    bools = bools && v.is(ValueTag::Boolean);
  }
  // Some outcomes: {1, 2} gives Ints, {1.5, null} gives Floats, {1, null} and {1, 2.5} give
  // Objects, and {true, null} gives Objects, because nulls are tolerated beside floats alone.
  if (ints) return ColumnForm::Ints;
  if (floats && any_float) return ColumnForm::Floats;
  if (bools) return ColumnForm::Bools;
  return ColumnForm::Objects;
}

// The column of `values` (one per distinct node) over the rows `of_row`
// (each row's node); in a list, rows of one node share its object where no
// row could change it. `all_shared` turns false when some object could not
// be shared.
PyObject* node_column(const std::vector<Value>& values, const std::vector<uint32_t>& of_row, bool& all_shared) {
  // The form is decided from the distinct nodes' values, not from the rows. The row count
  // therefore has no influence on the dtype, which to_df needs when it builds a frame of either
  // size.
  switch (column_form(values)) {
    case ColumnForm::Ints: {
      // Values are converted once per distinct node and then copied out by position, so a node
      // shown in 1,000 rows costs one conversion and 1,000 plain reads.
      std::vector<int64_t> each(values.size());
      for (size_t i = 0; i < values.size(); ++i)
        each[i] = values[i].is(ValueTag::Int64) ? values[i].as_int64() : int64_t(values[i].as_unique_id());
      return numpy_column<int64_t>(of_row.size(), "<i8", [&](int64_t* out) {
        for (uint32_t i : of_row) *out++ = each[i];
      });
    }
    case ColumnForm::Floats: {
      std::vector<double> each(values.size());
      // as_float64 is called on non-null values alone. column_form has already ruled out anything
      // here but floats and nulls.
      for (size_t i = 0; i < values.size(); ++i) each[i] = values[i].is_null() ? std::nan("") : values[i].as_float64();
      return numpy_column<double>(of_row.size(), "<f8", [&](double* out) {
        for (uint32_t i : of_row) *out++ = each[i];
      });
    }
    case ColumnForm::Bools:
      return numpy_column<uint8_t>(of_row.size(), "?", [&](uint8_t* out) {
        // numpy's "?" type takes one byte per value, which uint8_t matches, and writing 1 or 0
        // keeps to the two byte values a numpy bool has.
        for (uint32_t i : of_row) *out++ = values[i].as_boolean() ? 1 : 0;
      });
    case ColumnForm::Objects: break;
  }
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(of_row.size())));
  if (!list) return nullptr;
  // Holds, per distinct node, the object its rows may share. An entry stays empty until a
  // shareable object has been made for that node.
  std::vector<Ref> made(values.size());
  for (size_t r = 0; r < of_row.size(); ++r) {
    Ref& shared = made[of_row[r]];
    PyObject* o = nullptr;
    if (shared) {
      o = shared.get();
      // PyList_SetItem takes over one reference per slot while `made` keeps its own, so a reused
      // object needs an extra reference for each further row.
      Py_INCREF(o);
    } else {
      o = value_to_py(values[of_row[r]]);
      if (!o) return nullptr;
      if (immutable_object(o)) {
        // Two references are needed from here on, one for the cache entry and one for the list
        // slot filled below.
        Py_INCREF(o);
        shared = Ref::steal(o);
      } else {
        // The object is not cached, so another row of the same node calls value_to_py again and
        // gets an object of its own. The flag tells to_df that copying rows of a smaller frame
        // would make rows share this object.
        all_shared = false;
      }
    }
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), o);
  }
  return list.release();
}

// The type column: one shared str per type name.
PyObject* type_column(const DirGraph& g, const std::vector<const NodeData*>& nodes, const std::vector<uint32_t>& of_row) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(of_row.size())));
  if (!list) return nullptr;
  // Keyed by the interned type, so a type's name is resolved and turned into a str at its first
  // row and reused afterwards.
  absl::flat_hash_map<InternedKey, Ref> names_of;
  for (size_t r = 0; r < of_row.size(); ++r) {
    const NodeData& d = *nodes[of_row[r]];
    // The reference points into the map and is good until the next insertion, so it is used up
    // within this turn.
    Ref& name = names_of[d.node_type];
    if (!name && !(name = Ref::steal(str_obj(type_name_of(g, d))))) return nullptr;
    // The list slot takes over this reference while the map keeps the one it had. The map's shares
    // are dropped on return.
    Py_INCREF(name.get());
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(r), name.get());
  }
  return list.release();
}

// At least this many rows, and twice as many as distinct nodes, are taken
// from the frame of the distinct nodes.
constexpr size_t kTakeRows = 4096;

// Reads each distinct node once into `cells`, column by column, and builds the frame from there.
// When the rows repeat nodes heavily, it builds a frame of the distinct nodes and lets pandas
// expand it; otherwise the frame is built row by row. Both ways share the `frame` lambda.
PyObject* kg_to_df(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"include_type", ParamKind::KeywordOnly}, {"include_id", ParamKind::KeywordOnly}};
  PyObject* a[2];
  if (!parse_args("to_df", params, args, nargs, kwnames, a)) return nullptr;
  // These defaults stand when an argument is left out, since the converters below run just for
  // slots that were filled.
  bool include_type = true, include_id = true;
  if ((a[0] && !arg_bool(a[0], "include_type", include_type)) || (a[1] && !arg_bool(a[1], "include_id", include_id)))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    const DistinctRows rows = distinct_rows(g, s.selection->current());
    const std::vector<const NodeData*>& live = rows.nodes;
    // Covers a missing level, an empty one and one whose slots are all vacant. Even the title
    // column is absent then, whatever the two flags say.
    if (live.empty()) {
      // A frame without columns.
      Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
      if (!pandas) return nullptr;
      return PyObject_CallMethod(pandas.get(), "DataFrame", nullptr);
    }
    // The property columns as the rows choose them (how many rows there are
    // decides whether the type's layout lists them).
    std::vector<const NodeData*> per_row;
    // The expanded list is built just when rows repeat nodes and the distinct nodes alone do not
    // exceed kLayoutColumnRows, the case where the two counts can fall on different sides of that
    // threshold. Otherwise the distinct nodes are passed as they are.
    if (live.size() < rows.of_row.size() && live.size() <= kLayoutColumnRows) {
      per_row.reserve(rows.of_row.size());
      for (uint32_t i : rows.of_row) per_row.push_back(live[i]);
    }
    const std::vector<std::string> props = node_property_columns(g, per_row.empty() ? live : per_row);
    std::vector<std::string> names;
    // This order is the column order of the frame, and `cells` must be filled in the same order,
    // since names[c] and cells[c] are paired by position.
    if (include_type) names.push_back("type");
    names.push_back("title");
    if (include_id) names.push_back("id");
    names.insert(names.end(), props.begin(), props.end());

    // Every cell of every distinct node read once, in column order.
    std::vector<std::vector<Value>> cells;
    auto read_column = [&](auto&& cell) {
      // The reference into `cells` stays valid because no further column is added until this one
      // has been filled.
      std::vector<Value>& values = cells.emplace_back();
      values.reserve(live.size());
      for (const NodeData* d : live) values.push_back(cell(*d));
    };
    // The empty entry keeps the positions aligned. With the type included, title is column 1 in
    // both `names` and `cells`.
    if (include_type) cells.emplace_back();  // made from the node types below
    read_column([](const NodeData& d) { return d.title_view().to_owned(); });
    if (include_id) read_column([](const NodeData& d) { return d.id_view().to_owned(); });
    for (const std::string& prop : props) {
      // The key is worked out once per column and captured by value, rather than looked up again
      // for each node.
      const InternedKey k = intern_key(prop);
      read_column([k](const NodeData& d) {
        std::optional<ValueView> v = d.properties.get(k);
        // A property the node does not have becomes a null value, which column_form treats the
        // same as a stored null.
        return v ? v->to_owned() : Value::null();
      });
    }

    // The frame of the columns over the rows `of_row`.
    auto frame = [&](const std::vector<uint32_t>& of_row, bool& all_shared) -> PyObject* {
      // Builds a dict from name to column, plus a list of the names that goes to pandas as
      // `columns` and fixes the order.
      Ref data = Ref::steal(PyDict_New());
      Ref cols = Ref::steal(PyList_New(0));
      if (!data || !cols) return nullptr;
      for (size_t c = 0; c < names.size(); ++c) {
        // Column 0 comes from the nodes' types when the type is included, and its entry in `cells`
        // is the empty placeholder, which must not be passed to node_column.
        Ref column = Ref::steal(include_type && c == 0 ? type_column(g, live, of_row) : node_column(cells[c], of_row, all_shared));
        Ref k = Ref::steal(str_obj(names[c]));
        if (!column || !k || PyDict_SetItem(data.get(), k.get(), column.get()) < 0 ||
            PyList_Append(cols.get(), k.get()) < 0)
          return nullptr;
      }
      Ref kwargs = Ref::steal(PyDict_New());
      if (!kwargs || PyDict_SetItemString(kwargs.get(), "columns", cols.get()) < 0) return nullptr;
      return make_pandas_frame(data.get(), kwargs.get());
    };
    // Starts true and is lowered by node_column at the first object that rows may not share. The
    // typed arrays and the type column leave it as it is.
    bool all_shared = true;
    // Many rows per node: the frame of the distinct nodes, its rows taken
    // for the rows, when no row holds an object another could change
    // through it. pandas infers a column's dtype from the kinds of its
    // values alone, so both frames infer the same dtypes.
    if (rows.of_row.size() >= kTakeRows && rows.of_row.size() >= 2 * live.size()) {
      // The identity mapping, one row per distinct node, so that a row number in this frame equals
      // the node's position in `live`.
      std::vector<uint32_t> each(live.size());
      for (size_t i = 0; i < each.size(); ++i) each[i] = static_cast<uint32_t>(i);
      Ref distinct = Ref::steal(frame(each, all_shared));
      if (!distinct) return nullptr;
      // When some object could not be shared, the small frame is dropped and the full one is built
      // at the end, where such objects are made anew for each row.
      if (all_shared) {
        Ref at = Ref::steal(numpy_column<int64_t>(rows.of_row.size(), "<i8", [&](int64_t* out) {
          for (uint32_t i : rows.of_row) *out++ = i;
        }));
        if (!at) return nullptr;
        // take selects rows by position and repeats them as often as `at` names them, so the row
        // order of the selection is restored here.
        Ref taken = Ref::steal(PyObject_CallMethod(distinct.get(), "take", "O", at.get()));
        if (!taken) return nullptr;
        // After take the index still holds the small frame's labels, for example 0, 0, 2.
        // reset_index numbers the rows from 0 again, as in a directly built frame, and drop=True
        // keeps the old labels from turning into a column.
        Ref kwargs = Ref::steal(Py_BuildValue("{s:O}", "drop", Py_True));
        Ref reset = Ref::steal(PyObject_GetAttrString(taken.get(), "reset_index"));
        Ref none = Ref::steal(PyTuple_New(0));
        if (!kwargs || !reset || !none) return nullptr;
        return PyObject_Call(reset.get(), none.get(), kwargs.get());
      }
    }
    return frame(rows.of_row, all_shared);
  });
}

// ---- to_str and show ----

PyObject* kg_to_str(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"limit"}};
  PyObject* a[1];
  uint64_t limit = 50;
  if (!parse_args("to_str", params, args, nargs, kwnames, a) || (a[0] && !arg_u64(a[0], "limit", limit))) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    std::vector<uint32_t> nodes = current_nodes(s);
    if (nodes.empty()) return str_obj("(empty selection)");
    // The minimum is taken in 64 bits before narrowing, so a huge limit is cut down to the node
    // count first.
    const size_t shown = static_cast<size_t>(std::min<uint64_t>(limit, nodes.size()));
    std::string out;
    out.reserve(shown * 200);
    bool first = true;
    for (size_t i = 0; i < shown; ++i) {
      const NodeData* d = g.node_weight(nodes[i]);
      // A vacant slot prints nothing but has used up one of the `shown` places, so fewer blocks
      // than the limit may appear.
      if (!d) continue;
      // Blocks end in a newline of their own, so this extra one makes a blank line between blocks
      // and none ahead of the first.
      if (!first) out += '\n';
      first = false;
      out += "[" + type_name_of(g, *d) + "] " + format_value(d->title_view().get()) + " (id: " +
             format_value(d->id_view().get()) + ")\n";
      std::vector<std::string> names = d->properties.names(g.interner);
      // Sorting makes the output independent of the order in which the properties are stored, and
      // std::unique needs equal names side by side to drop repeats.
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      for (const std::string& name : names) {
        std::optional<ValueView> v = d->properties.get(intern_key(name));
        if (!v) continue;
        out += "  " + name + ": " + shorten(format_value(v->get())) + "\n";
      }
    }
    // With 60 nodes and the default limit of 50, the last line reports 10 more nodes.
    if (nodes.size() > limit) out += "\n... and " + std::to_string(nodes.size() - shown) + " more nodes\n";
    return str_obj(out);
  });
}

// Renders one node as its type name followed by the chosen values in column order. A vacant slot
// gives "?" so that a chain keeps its length.
std::string show_node(const DirGraph& g, uint32_t n, const std::vector<std::string>& columns) {
  const NodeData* d = g.node_weight(n);
  if (!d) return "?";
  const std::string& type = type_name_of(g, *d);
  std::string out = type + "(";
  bool first = true;
  for (const std::string& c : columns) {
    // Aliases are resolved against this node's own type, because the nodes of one chain can be of
    // different types and the same column name may lead to different fields.
    std::optional<ValueView> v = d->get_field(g.resolve_field_alias(type, c));
    // Missing and null values are left out without a gap, so a node that has two of three columns
    // prints two values, and a value's place does not tell its column.
    if (!v || v->get().is_null()) continue;
    if (!first) out += ", ";
    first = false;
    out += shorten(value_to_string(v->get()));
  }
  return out + ")";
}

PyObject* kg_show(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"columns"}, {"limit"}};
  PyObject* a[2];
  uint64_t limit = 200;
  if (!parse_args("show", params, args, nargs, kwnames, a) || (a[1] && !arg_u64(a[1], "limit", limit))) return nullptr;
  std::vector<std::string> columns = {"id", "title"};
  if (a[0] && a[0] != Py_None) {
    // A real list is required here; a tuple is refused with a type error. None and a left-out
    // argument both keep id and title.
    if (!PyList_Check(a[0])) {
      raise_arg_type_error("columns", not_instance_reason(a[0], "list"));
      return nullptr;
    }
    columns.clear();
    // PyList_GetItem lends its reference, so nothing is released, and the size is read again on
    // each turn rather than remembered.
    for (Py_ssize_t i = 0; i < PyList_Size(a[0]); ++i) {
      std::string c;
      if (!arg_str(PyList_GetItem(a[0], i), "columns", c)) return nullptr;
      columns.push_back(std::move(c));
    }
  }
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    const auto& levels = s.selection->levels();
    // With fewer than two levels there is no traversal to follow, and the nodes are listed one per
    // line.
    if (levels.size() < 2) {
      std::vector<uint32_t> nodes = current_nodes(s);
      if (nodes.empty()) return str_obj("(empty selection)");
      const size_t shown = static_cast<size_t>(std::min<uint64_t>(limit, nodes.size()));
      std::string out;
      out.reserve(shown * 80);
      for (size_t i = 0; i < shown; ++i) out += show_node(g, nodes[i], columns) + "\n";
      if (nodes.size() > shown) out += "... and " + std::to_string(nodes.size() - shown) + " more\n";
      return str_obj(out);
    }
    // Chains through every level, depth first; only chains that reach the
    // last level are shown.
    std::vector<absl::flat_hash_map<uint32_t, const SelectionGroup*>> by_parent(levels.size());
    // Maps a parent node to its group within each level from the second on. Groups without a
    // parent are passed over, and if a parent has several groups in one level, try_emplace keeps
    // the first. The pointers lead into the selection, which the claim keeps unchanged.
    for (size_t i = 1; i < levels.size(); ++i)
      for (const SelectionGroup& grp : levels[i].groups)
        if (grp.parent) by_parent[i].try_emplace(*grp.parent, &grp);
    std::vector<std::vector<uint32_t>> chains;
    struct Entry {
      // The level to look in next, which equals the length of `path`, since a path holds one node
      // per level walked so far.
      size_t level;
      std::vector<uint32_t> path;
    };
    for (uint32_t root : levels[0].flat_nodes()) {
      // A root is already the level 0 part of its path, so the walk goes on at level 1.
      std::vector<Entry> stack{{1, {root}}};
      // The limit counts finished chains, and testing it here stops the walk as soon as enough are
      // found. A limit of 0 finds none and ends in the "(no traversal results)" text.
      while (!stack.empty() && chains.size() < limit) {
        Entry e = std::move(stack.back());
        stack.pop_back();
        // With three levels an entry moves from 1 to 2 to 3, and at 3 its path holds three nodes
        // and is complete.
        if (e.level == levels.size()) {
          chains.push_back(std::move(e.path));
          continue;
        }
        auto it = by_parent[e.level].find(e.path.back());
        // A node without a group at the next level is a dead end, and its partial path is dropped.
        if (it == by_parent[e.level].end()) continue;
        for (uint32_t child : it->second->nodes) {
          // The path is copied for each child because siblings share the prefix but continue
          // differently. Entries are taken from the back of the stack, so the chains of the last
          // child come out first.
          std::vector<uint32_t> p = e.path;
          p.push_back(child);
          stack.push_back(Entry{e.level + 1, std::move(p)});
        }
      }
      if (chains.size() >= limit) break;
    }
    if (chains.empty()) return str_obj("(no traversal results)");
    std::string out;
    out.reserve(chains.size() * 120);
    for (const auto& chain : chains) {
      for (size_t i = 0; i < chain.size(); ++i) {
        if (i) out += " -> ";
        out += show_node(g, chain[i], columns);
      }
      out += "\n";
    }
    return str_obj(out);
  });
}

// ---- collect_grouped ----

struct NodeGroup {
  // The text of the parent group, used as a dict key and as the parent's "title"; "Root" when the
  // whole graph stands in.
  std::string title;
  std::vector<const NodeData*> nodes;
  std::optional<std::string> parent_type;
  // Set whenever the group has a parent, even if that parent's slot is vacant. The type and the id
  // are filled just when the parent node could be read, so they can be missing while this is set.
  std::optional<uint32_t> parent_idx;
  std::optional<Value> parent_id;
};

// Turns a parent's id into a dict key. Integer ids of both kinds give plain digits, strings are
// used as they are, and other kinds fall back to their debug text.
std::string id_key_text(const std::optional<Value>& id) {
  if (!id) return "no_id";
  const Value& v = *id;
  if (v.is(ValueTag::UniqueId)) return std::to_string(v.as_unique_id());
  if (v.is(ValueTag::Int64)) return std::to_string(v.as_int64());
  if (v.is(ValueTag::Float64)) {
    std::string t = value_to_string(v);
    // Drops a trailing ".0", so that a text of "12.0" gives the key "12", the same as the integer
    // id 12. The length test makes sure that something is left.
    if (t.size() > 2 && t.ends_with(".0")) t.resize(t.size() - 2);
    return t;
  }
  if (v.is(ValueTag::String)) return v.as_string();
  return v.debug_text();
}

PyObject* node_dict_list(const DirGraph& g, const std::vector<const NodeData*>& nodes) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const NodeData* d : nodes) {
    Ref nd = Ref::steal(node_dict(g, *d));
    if (!nd || PyList_Append(list.get(), nd.get()) < 0) return nullptr;
  }
  return list.release();
}

// {"type", "title", "id", <children_key>} of a group with a parent.
PyObject* parent_dict(const DirGraph& g, const NodeGroup& grp, const char* children_key) {
  // A parent whose node could not be read yields a dict without "type" and "id", while "title" and
  // the children are put in every time. Errors from node_dict_list travel through put as a null
  // value.
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (grp.parent_type && !put(d.get(), "type", str_obj(*grp.parent_type))) return nullptr;
  if (!put(d.get(), "title", str_obj(grp.title))) return nullptr;
  if (grp.parent_id && !put(d.get(), "id", value_to_py(*grp.parent_id))) return nullptr;
  if (!put(d.get(), children_key, node_dict_list(g, grp.nodes))) return nullptr;
  return d.release();
}

// First gathers the groups as plain C++ data, then picks the shape of the result: a list, a single
// parent dict, or a dict of groups. A selection that was made but holds no groups gives an empty
// dict.
PyObject* kg_collect_grouped(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"group_by", ParamKind::Positional, true},
                                 {"parent_info", ParamKind::KeywordOnly},
                                 {"flatten_single_parent", ParamKind::KeywordOnly},
                                 {"limit", ParamKind::KeywordOnly}};
  PyObject* a[4];
  if (!parse_args("collect_grouped", params, args, nargs, kwnames, a)) return nullptr;
  std::string group_by;
  std::optional<bool> parent_info, flatten;
  std::optional<uint64_t> limit;
  if (!arg_str(a[0], "group_by", group_by) || !arg_opt_bool(a[1], "parent_info", parent_info) ||
      !arg_opt_bool(a[2], "flatten_single_parent", flatten) || !arg_opt_u64(a[3], "limit", limit))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    const SelectionLevel* level = s.selection->current();
    std::vector<NodeGroup> groups;
    // A level that was chosen and came out empty is not caught here, so an empty result does not
    // turn into the whole graph. The fallback needs a level that is neither chosen nor grouped, or
    // no level at all.
    if (!level || (!level->chosen && !level->has_groups())) {
      // Nothing chosen: the whole graph as one root group.
      NodeGroup root{"Root", {}, std::nullopt, std::nullopt, std::nullopt};
      for (uint32_t n : g.graph.node_indices()) {
        // Tested ahead of the push and against live nodes, so vacant slots do not use up the
        // limit. A limit of 0 leaves the root group empty, and it is then not added.
        if (limit && root.nodes.size() >= *limit) break;
        if (const NodeData* d = g.node_weight(n)) root.nodes.push_back(d);
      }
      if (!root.nodes.empty()) groups.push_back(std::move(root));
    } else {
      for (const SelectionGroup& sg : level->groups) {
        NodeGroup grp;
        grp.title = group_key_text(g, sg.parent);
        grp.parent_idx = sg.parent;
        if (sg.parent) {
          if (const NodeData* p = g.node_weight(*sg.parent)) {
            grp.parent_type = type_name_of(g, *p);
            grp.parent_id = p->id_view().to_owned();
          }
        }
        for (uint32_t n : sg.nodes) {
          // The limit holds per group, not for the whole result: with a limit of 5 and three full
          // groups, up to 15 nodes come back.
          if (limit && grp.nodes.size() >= *limit) break;
          if (const NodeData* d = g.node_weight(n)) grp.nodes.push_back(d);
        }
        groups.push_back(std::move(grp));
      }
    }
    const bool with_parent = parent_info.value_or(false);
    // A left-out flatten or None acts as True. The single group then loses its outer key, and with
    // parent_info its nodes stand under "nodes", whereas the keyed form below puts them under
    // "children".
    if (groups.size() == 1 && flatten.value_or(true)) {
      const NodeGroup& grp = groups.front();
      if (with_parent && grp.parent_idx) return parent_dict(g, grp, "nodes");
      return node_dict_list(g, grp.nodes);
    }
    Ref out = Ref::steal(PyDict_New());
    if (!out) return nullptr;
    UniqueKeys keys;
    for (const NodeGroup& grp : groups) {
      std::string key;
      // Any text other than "id" and "idx" groups by title; it is not rejected.
      if (group_by == "id") key = id_key_text(grp.parent_id);
      else if (group_by == "idx") key = grp.parent_idx ? std::to_string(*grp.parent_idx) : "no_idx";
      else key = grp.title.empty() ? "no_title" : grp.title;
      // Either call returns a new reference or null. set_key below takes it over and reports the
      // null, so no test is needed in between.
      PyObject* value = with_parent && grp.parent_idx ? parent_dict(g, grp, "children") : node_dict_list(g, grp.nodes);
      if (!set_key(out.get(), keys.next(key), value)) return nullptr;
    }
    return out.release();
  });
}

// ---- titles, get_properties ----

// The groups of get_node_properties as a flat list (one group, flatten not
// False) or a dict keyed by group text, repeated keys made distinct.
template <class Row>
PyObject* property_groups_to_py(const std::vector<PropertyGroup>& groups, std::optional<bool> flatten, Row&& row) {
  // `row` turns one row of values into a new Python object, which is what lets titles and
  // get_properties share this code: one gives a bare value, the other a tuple.
  auto rows_list = [&](const PropertyGroup& grp) -> PyObject* {
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const auto& r : grp.rows) {
      Ref v = Ref::steal(row(r));
      if (!v || PyList_Append(list.get(), v.get()) < 0) return nullptr;
    }
    return list.release();
  };
  // None and True both flatten a single group; False keeps the dict form. No groups at all give an
  // empty dict, not an empty list.
  if (groups.size() == 1 && flatten.value_or(true)) return rows_list(groups.front());
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  UniqueKeys keys;
  for (const PropertyGroup& grp : groups)
    if (!set_key(out.get(), keys.next(grp.label), rows_list(grp))) return nullptr;
  return out.release();
}

PyObject* kg_titles(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"limit"}, {"indices"}, {"flatten_single_parent"}};
  PyObject* a[3];
  std::optional<uint64_t> limit;
  std::optional<std::vector<uint32_t>> indices;
  std::optional<bool> flatten;
  if (!parse_args("titles", params, args, nargs, kwnames, a) || !arg_opt_u64(a[0], "limit", limit) ||
      !arg_opt_u32_list(a[1], "indices", indices) || !arg_opt_bool(a[2], "flatten_single_parent", flatten))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // One field is requested, so a row holds one value and r[0] is the title. A null pointer for
    // the indices tells get_node_properties that none were given.
    auto groups = get_node_properties(*s.inner, *s.selection, {"title"}, indices ? &*indices : nullptr, limit);
    return property_groups_to_py(groups, flatten, [](const std::vector<Value>& r) { return value_to_py(r[0]); });
  });
}

PyObject* kg_get_properties(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"properties", ParamKind::Positional, true}, {"limit"}, {"indices"},
                                 {"flatten_single_parent"}};
  PyObject* a[4];
  if (!parse_args("get_properties", params, args, nargs, kwnames, a)) return nullptr;
  // A str is itself a sequence and would be split into letters, "name" asking for n, a, m and e,
  // so it is refused by name. Sets and dicts fail the sequence check.
  if (PyUnicode_Check(a[0]) || !PySequence_Check(a[0])) {
    raise_arg_type_error("properties", "expected a sequence of str, not " + type_name(a[0]));
    return nullptr;
  }
  std::vector<std::string> fields;
  const Py_ssize_t count = PySequence_Size(a[0]);
  if (count < 0) return nullptr;
  for (Py_ssize_t i = 0; i < count; ++i) {
    // PySequence_GetItem returns a new reference and may run the sequence's own code, so the item
    // can fail even within the counted range.
    Ref item = Ref::steal(PySequence_GetItem(a[0], i));
    std::string f;
    if (!item || !arg_str(item.get(), "properties", f)) return nullptr;
    fields.push_back(std::move(f));
  }
  std::optional<uint64_t> limit;
  std::optional<std::vector<uint32_t>> indices;
  std::optional<bool> flatten;
  if (!arg_opt_u64(a[1], "limit", limit) || !arg_opt_u32_list(a[2], "indices", indices) ||
      !arg_opt_bool(a[3], "flatten_single_parent", flatten))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    auto groups = get_node_properties(*s.inner, *s.selection, fields, indices ? &*indices : nullptr, limit);
    return property_groups_to_py(groups, flatten, [](const std::vector<Value>& r) -> PyObject* {
      // The tuple has one place per requested field in the order asked. PyTuple_SetItem takes over
      // each value, and `t` frees a partly filled tuple if a conversion fails.
      Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(r.size())));
      if (!t) return nullptr;
      for (size_t i = 0; i < r.size(); ++i) {
        PyObject* v = value_to_py(r[i]);
        if (!v) return nullptr;
        PyTuple_SetItem(t.get(), static_cast<Py_ssize_t>(i), v);
      }
      return t.release();
    });
  });
}

// ---- connections ----

ConnectionInfo connection_entry(const DirGraph& g, const EdgeRef& e, uint32_t other, bool node_props) {
  // Describes one edge as seen from one of its ends. The caller must have checked that `e.weight`
  // is set and that `other` names a live node, since both are dereferenced here without a test.
  ConnectionInfo c;
  c.connection_type = g.interner.resolve(e.weight->connection_type);
  const NodeData* o = g.node_weight(other);
  // Ids and titles are copied out of their views, so the entry does not depend on the node record
  // after this call.
  c.peer_id = o->id_view().to_owned();
  c.peer_title = o->title_view().to_owned();
  // A key the interner does not know is dropped, as for node properties.
  g.graph.for_each_edge_property(e.index, [&](InternedKey k, const Value& v) {
    if (const std::string* name = g.interner.try_resolve(k)) c.connection_properties.insert_or_assign(*name, v);
  });
  if (node_props) c.node_properties = o->properties_map(g.interner);
  return c;
}

PyObject* kg_connections(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"indices"}, {"parent_info"}, {"include_node_properties"},
                                 {"flatten_single_parent"}};
  PyObject* a[4];
  if (!parse_args("connections", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::vector<uint32_t>> indices;
  std::optional<bool> parent_info, node_props, flatten;
  if (!arg_opt_u32_list(a[0], "indices", indices) || !arg_opt_bool(a[1], "parent_info", parent_info) ||
      !arg_opt_bool(a[2], "include_node_properties", node_props) ||
      !arg_opt_bool(a[3], "flatten_single_parent", flatten))
    return nullptr;
  if (!a[3]) flatten = true;  // left out: True; passed as None: None
  // Left out or None, the peers' properties are included; they are left off just for an explicit
  // False.
  const bool with_props = node_props.value_or(true);
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const DirGraph& g = *s.inner;
    const SelectionLevel* level = s.selection->current();
    std::vector<SelectionGroup> groups;
    bool direct = false;
    // Given indices replace the level's groups with a single group that has no parent, and the
    // selection's own nodes play no part. Without a level, `groups` stays empty in either case.
    if (level && indices) {
      groups.push_back(SelectionGroup{std::nullopt, *indices});
      direct = true;
    } else if (level) {
      groups = level->groups;
    }
    std::vector<ConnectionGroup> out;
    for (const SelectionGroup& sg : groups) {
      ConnectionGroup cg;
      cg.title = direct ? "Direct Lookup" : group_key_text(g, sg.parent);
      if (!direct && sg.parent) {
        // The index is kept even when the parent's slot turns out to be vacant; type and id are
        // then left unset.
        cg.parent_idx = sg.parent;
        if (const NodeData* p = g.node_weight(*sg.parent)) {
          cg.parent_type = type_name_of(g, *p);
          cg.parent_id = p->id_view().to_owned();
        }
      }
      for (uint32_t n : sg.nodes) {
        const NodeData* d = g.node_weight(n);
        if (!d) continue;
        NodeConnections nc;
        ValueView title = d->title_view();
        // A title of any kind but string, null included, is shown as "Unknown" rather than
        // converted to text.
        nc.title = title->is(ValueTag::String) ? title->as_string() : "Unknown";
        nc.node_type = type_name_of(g, *d);
        nc.id = d->id_view().to_owned();
        // The tests on the weight and on the far node establish what connection_entry relies on.
        // The far end is the source for incoming edges and the target for outgoing ones, so an
        // edge from a node to itself is listed under both.
        for (EdgeRef e : g.graph.edges_directed(n, Direction::Incoming))
          if (e.weight && g.node_weight(e.source)) nc.incoming.push_back(connection_entry(g, e, e.source, with_props));
        for (EdgeRef e : g.graph.edges_directed(n, Direction::Outgoing))
          if (e.weight && g.node_weight(e.target)) nc.outgoing.push_back(connection_entry(g, e, e.target, with_props));
        cg.nodes.push_back(std::move(nc));
      }
      out.push_back(std::move(cg));
    }
    // flatten is handed on as an optional, so an explicit None reaches connections_to_py as unset
    // instead of being folded into a default here.
    return connections_to_py(out, parent_info.value_or(false), flatten);
  });
}

const PyMethodDef g_methods[] = {
    fast_method("collect", kg_collect,
                OB_DOC("collect($self, limit=None)", "The selected nodes as a flat ResultView (type, title, id, properties).")),
    fast_method("collect_grouped", kg_collect_grouped,
                OB_DOC("collect_grouped($self, group_by, *, parent_info=False, flatten_single_parent=True, limit=None)",
                       "The selected nodes grouped by parent: a dict keyed by the parent's title\n"
                       "(group_by='id': its id, 'idx': its node index), or the list of node dicts\n"
                       "when there is a single group. Repeated keys get '_2', '_3', ...")),
    fast_method("to_df", kg_to_df,
                OB_DOC("to_df($self, *, include_type=True, include_id=True)",
                       "The selection as a pandas DataFrame, one row per node, missing properties as None.")),
    fast_method("to_str", kg_to_str,
                OB_DOC("to_str($self, limit=50)",
                       "Each node as a block with type, id, title and all properties, at most limit nodes.")),
    fast_method("show", kg_show,
                OB_DOC("show($self, columns=None, limit=200)",
                       "One compact line per node, or per traversal chain after a traversal.")),
    fast_method("len", kg_len,
                OB_DOC("len($self)",
                       "The number of selected nodes, counted without materialising; the whole\n"
                       "graph's node count when nothing has been selected.")),
    fast_method("indices", kg_indices, OB_DOC("indices($self)", "The raw node indices of the selection.")),
    fast_method("ids", kg_ids, OB_DOC("ids($self)", "The id values of the selected nodes.")),
    fast_method("node", kg_node,
                OB_DOC("node($self, node_type, node_id)",
                       "One node by type and id through a hash index (O(1) after first call), or None.")),
    fast_method("titles", kg_titles, OB_DOC("titles($self, limit=None, indices=None, flatten_single_parent=None)", "")),
    fast_method("get_properties", kg_get_properties,
                OB_DOC("get_properties($self, properties, limit=None, indices=None, flatten_single_parent=None)", "")),
    fast_method("connections", kg_connections,
                OB_DOC("connections($self, indices=None, parent_info=None, include_node_properties=None, "
                       "flatten_single_parent=True)",
                       "")),
};

}  // namespace

// The table is static, so the span stays valid for the life of the program, and it brings the
// entry count with it.
std::span<const PyMethodDef> kg_readout_methods() { return g_methods; }

// Serves Python's len() with the same count as the len method. The number travels as a Python int
// because the claim's lambda returns an object.
Py_ssize_t kg_sq_length(PyObject* self) {
  Ref n = Ref::steal(with_claim<false>(self, [](const KgState& s) {
    return PyLong_FromUnsignedLongLong(selection_len(s));
  }));
  // -1 tells the interpreter that an exception is pending. PyLong_AsSsize_t follows the same rule
  // if the count does not fit.
  if (!n) return -1;
  return PyLong_AsSsize_t(n.get());
}

}  // namespace ombrix::py
