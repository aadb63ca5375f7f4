// ResultView and ResultIter. The view owns its columns and engine values and
// turns them into Python objects only on demand; a lazy view computes a row
// the first time it is touched and keeps it in a per-row cache.
#include "graph/pyapi/result_view.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "datatypes/py_out.h"
#include "datatypes/value_format.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/pyapi/cypher_output.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix::py {

using cypher::BindingRow;
using cypher::LazyBacking;
using Row = std::vector<Value>;

namespace {

// ---- the view's state --------------------------------------------------------

struct ViewData {
  // Names in result order; a row's cell c belongs to columns[c], and rows shorter than this list
  // read as None in dicts and as blank text in the table.
  std::vector<std::string> columns;
  std::vector<Row> rows;  // empty while `lazy` or `by_column` is present
  // The cells column by column, each as long as the view.
  std::optional<std::vector<std::vector<Value>>> by_column;
  // The three optional records below come from the query that made the view; an absent one reads
  // as None in Python, and views cut out by sub_view carry none of them.
  std::optional<MutationStats> stats;
  std::optional<std::vector<cypher::ClauseProfile>> profile;
  std::optional<cypher::Diagnostics> diagnostics;
  std::optional<LazyBacking> lazy;
  // Shared ownership keeps the graph alive for as long as rows may still be computed from it, even
  // if the caller has dropped its own reference.
  std::shared_ptr<const DirGraph> graph;  // only with `lazy`
  std::mutex cache_mu;
  // One slot per lazy row, sized by result_view_from_cypher; lazy_row and with_row index it
  // unchecked, so it must stay as long as lazy->rows. It is empty for the other two storage forms.
  std::vector<std::optional<Row>> cache;

  // The length comes from whichever storage form is present. Columnar data with no columns has no
  // first column to measure and counts as zero rows.
  size_t len() const {
    if (lazy) return lazy->rows.size();
    if (by_column) return by_column->empty() ? 0 : by_column->front().size();
    return rows.size();
  }

  // Gathers cell i of every column into a fresh row. It needs by_column to be present and i to be
  // below len(), since neither is checked.
  Row column_row(size_t i) const {
    Row row;
    row.reserve(by_column->size());
    for (const std::vector<Value>& column : *by_column) row.push_back(column[i]);
    return row;
  }

  // Row i of a lazy view. The lock guards one slot read or store only, so two
  // callers may compute the same row; the later store wins.
  Row lazy_row(size_t i) {
    {
      std::lock_guard<std::mutex> lock(cache_mu);
      // The row is copied out while the lock is held, because another caller may store into the
      // same slot once it is released.
      if (cache[i]) return *cache[i];
    }
    // The computation runs without the lock, so a slow row does not hold up readers of other rows.
    Row row = materialise_lazy_row(*graph, *lazy, i);
    std::lock_guard<std::mutex> lock(cache_mu);
    cache[i] = row;
    return row;
  }

  // The result is an independent copy in all three storage forms. On a lazy view this also fills
  // the cache slot, so a later read of the row is a copy and not a new computation.
  Row row_copy(size_t i) { return lazy ? lazy_row(i) : by_column ? column_row(i) : rows[i]; }

  // `f(const Row&)` over row i, read in place when materialised.
  template <class F>
  auto with_row(size_t i, F&& f) {
    // Columnar storage has no row to refer to, so a temporary is built that lives only until `f`
    // returns; `f` must not return a reference or pointer into the row.
    if (by_column) return f(static_cast<const Row&>(column_row(i)));
    if (!lazy) return f(rows[i]);
    {
      std::lock_guard<std::mutex> lock(cache_mu);
      if (cache[i]) {
        Row row = *cache[i];
        return f(static_cast<const Row&>(row));
      }
    }
    // Computed once here, read, then moved into the cache (no second copy).
    Row row = materialise_lazy_row(*graph, *lazy, i);
    // The result of `f` is taken before the move below empties the row. The row is cached whatever
    // `f` returned, so a failed conversion to Python does not cause the row to be computed again.
    auto out = f(static_cast<const Row&>(row));
    std::lock_guard<std::mutex> lock(cache_mu);
    cache[i] = std::move(row);
    return out;
  }

  // Returns copies of every row in order, for consumers that need the whole result at once (repr,
  // to_df, to_gdf). On a lazy view it goes through row_copy and so leaves every cache slot filled.
  std::vector<Row> all_rows() {
    if (!lazy && !by_column) return rows;
    std::vector<Row> out;
    out.reserve(len());
    for (size_t i = 0; i < len(); ++i) out.push_back(row_copy(i));
    return out;
  }
};

// The memory comes from the type's tp_alloc, which runs no C++ constructors. That is why the state
// sits behind a raw pointer, deleted in view_dealloc, and why new_view constructs `claim` by hand.
struct ViewObject {
  PyObject_HEAD
  ViewData* data;
  // Taken as a shared claim by with_view for the duration of one call into the view.
  BorrowFlag claim;
};

// The strong reference keeps the view alive while a loop runs over it, even if the caller drops
// the view itself. The view does not point back to its iterators, so the reference forms no cycle.
struct IterObject {
  PyObject_HEAD
  PyObject* view;  // strong
  // Next row to deliver; it moves on only after a row was converted successfully.
  size_t index;
};

// Type objects passed by address to heap_type; code reaches them through result_view_type and
// result_iter_type, which can fail, and not by reading these pointers directly.
PyObject* g_view_type = nullptr;
PyObject* g_iter_type = nullptr;

// Passes the length explicitly, so the text needs no terminator and may hold zero bytes. The bytes
// are decoded as UTF-8; invalid text gives nullptr with the error set.
PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// A new view object owning `data`; nullptr with the error set.
PyObject* new_view(ViewData* data) {
  // Ownership is taken before anything can fail, so callers hand over `data` unconditionally and
  // must not delete it when nullptr comes back.
  std::unique_ptr<ViewData> owned(data);
  PyObject* t = result_view_type();
  if (!t) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(t);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  auto* o = reinterpret_cast<ViewObject*>(obj);
  // Placement new starts the flag's lifetime in memory that tp_alloc has only zero-filled.
  new (&o->claim) BorrowFlag();
  o->data = owned.release();
  return obj;
}

// A plain view (no stats, profile, diagnostics or lazy backing) of copies of
// the columns and the rows `take(i)` for the given indices.
template <class Indices>
PyObject* sub_view(ViewData& src, const Indices& indices) {
  // Only the requested rows are touched: head(5) on a lazy view of 1000 rows computes at most
  // five. The copies make the new view independent of the source's cache and graph.
  auto* d = new ViewData();
  d->columns = src.columns;
  d->rows.reserve(indices.size());
  for (size_t i : indices) d->rows.push_back(src.row_copy(i));
  return new_view(d);
}

// Instances of a heap type hold a reference to their type, so the type is released here, after the
// object's memory is freed. Reading the type first is necessary because `self` is gone by then.
void dealloc_object(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

void view_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<ViewObject*>(self);
  delete o->data;
  o->data = nullptr;
  dealloc_object(self);
}

// The failure result of a slot: nullptr for objects, -1 for numbers.
template <class R>
R failed() {
  // The slot's return type selects the value: Python reads -1 from a length or truth slot, and
  // nullptr from an object slot, as a signal to look at the error indicator.
  if constexpr (std::is_pointer_v<R>) return nullptr;
  else return R(-1);
}

// Runs `body(ViewData&)` under a shared claim; a wrong receiver raises.
template <class F>
auto with_view(PyObject* self, F&& body) -> decltype(body(std::declval<ViewData&>())) {
  using R = decltype(body(std::declval<ViewData&>()));
  // The type is fetched first because the check below needs it; failure to create it is reported
  // as the slot's own failure.
  PyObject* t = result_view_type();
  if (!t) return failed<R>();
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(t)) ||
      !reinterpret_cast<ViewObject*>(self)->data) {
    PyErr_SetString(PyExc_TypeError, not_instance_reason(self, "ResultView").c_str());
    return failed<R>();
  }
  auto* o = reinterpret_cast<ViewObject*>(self);
  // The claim lasts until the body has returned, so the whole conversion runs under it. When it is
  // refused the body is not run at all.
  SharedClaim claim(o->claim);
  if (!claim.ok()) return failed<R>();
  return body(*o->data);
}

// ---- conversions ---------------------------------------------------------------

// The column names as Python strings, made once for a batch of rows: every
// row dict shares them, and their hashes are computed once.
bool column_keys(const std::vector<std::string>& columns, std::vector<Ref>& keys) {
  keys.clear();
  keys.reserve(columns.size());
  for (const std::string& c : columns) {
    PyObject* key = str_of(c);
    if (!key) return false;
    // Interning may replace `key` with an equal string that already exists and adjusts the
    // references itself, so ownership passes to the Ref only afterwards.
    PyUnicode_InternInPlace(&key);
    keys.push_back(Ref::steal(key));
  }
  return true;
}

// One dict of `keys`, the value of key c from `cell(c)` (nullptr: None).
template <class CellAt>
PyObject* cells_to_pydict(const std::vector<Ref>& keys, CellAt&& cell) {
  // The Ref releases a half-filled dict on any failure. PyDict_SetItem takes its own references,
  // which leaves the shared keys and the local item to their Refs; if two columns have the same
  // name, the later cell replaces the earlier one.
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  for (size_t c = 0; c < keys.size(); ++c) {
    const Value* v = cell(c);
    Ref item = v ? Ref::steal(value_to_py(*v)) : Ref::borrow(Py_None);
    if (!item || PyDict_SetItem(dict.get(), keys[c].get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* row_to_pydict(const std::vector<Ref>& keys, const Row& row) {
  // A cell beyond the end of a short row becomes nullptr, which the dict shows as None, so every
  // dict has a key for each distinct column name.
  return cells_to_pydict(keys, [&](size_t c) { return c < row.size() ? &row[c] : nullptr; });
}

// Builds the keys for one row only; callers that convert a batch use all_row_dicts, which shares
// one set of keys across rows. The index must already be in range.
PyObject* view_row_dict(ViewData& d, size_t i) {
  std::vector<Ref> keys;
  if (!column_keys(d.columns, keys)) return nullptr;
  return d.with_row(i, [&](const Row& row) { return row_to_pydict(keys, row); });
}

// Fresh dicts of fresh values cannot form reference cycles, so the cycle
// collector has nothing to find while a batch of rows is made; paused, it
// stops walking the growing list every few hundred allocations.
class CollectorPause {
 public:
  // PyGC_Disable returns the previous state, which the destructor uses: a program that had
  // switched the collector off finds it still off afterwards.
  CollectorPause() : was_enabled_(PyGC_Disable()) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  int was_enabled_;
};

PyObject* all_row_dicts(ViewData& d) {
  const size_t n = d.len();
  std::vector<Ref> keys;
  if (!column_keys(d.columns, keys)) return nullptr;
  // Declared before the list, so on an early return the partly built list is destroyed first and
  // the collector resumes last.
  const CollectorPause pause;
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!list) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    // Columnar data is read straight from its columns, without building a temporary Row for each
    // index as with_row would.
    PyObject* item = d.by_column ? cells_to_pydict(keys,
                                                   [&](size_t c) {
                                                     const auto& columns = *d.by_column;
                                                     return c < columns.size() ? &columns[c][i] : nullptr;
                                                   })
                                 : d.with_row(i, [&](const Row& row) { return row_to_pydict(keys, row); });
    // The list owns its slots from here; an unfilled slot is released as empty.
    if (!item) return nullptr;
    // PyList_SetItem steals `item`, so there is no release of it here; the index is within the
    // list's fixed length n.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// A fresh list on each call, so a caller that changes it does not alter the view's own column
// names.
PyObject* columns_list(const ViewData& d) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& c : d.columns) {
    Ref s = Ref::steal(str_of(c));
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// Sets dict[key] = value, stealing `value`; false with the error set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // Taking ownership first means the value is released on every path. A null value, from a
  // constructor that failed, gives false with its error still set, which lets callers nest the
  // constructor in the call and chain calls with ||.
  Ref v = Ref::steal(value);
  return v && PyDict_SetItemString(dict, key, v.get()) == 0;
}

// ---- the text table ------------------------------------------------------------

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Texts over 30 bytes keep their first and last 12 bytes; a cut inside a
// multi-byte character drops that character from the kept part.
std::string shorten_cell(std::string text) {
  // The limits count bytes, not characters. A 31-byte ASCII text becomes 12 + 5 + 12 = 29 bytes,
  // so a shortened cell is never longer than an unshortened one may be.
  constexpr size_t kMax = 30, kKeep = 12;
  if (text.size() <= kMax) return text;
  // The byte at head_end is the first one dropped. If a three-byte character starts at byte 11,
  // byte 12 is a continuation, head_end steps back to 11 and the whole character is left out.
  size_t head_end = kKeep;
  while (head_end > 0 && is_continuation(static_cast<unsigned char>(text[head_end]))) --head_end;
  // The tail moves forward instead: leading continuation bytes belong to a character whose start
  // was cut off, so they are skipped until a character begins.
  size_t tail_start = text.size() - kKeep;
  while (tail_start < text.size() && is_continuation(static_cast<unsigned char>(text[tail_start])))
    ++tail_start;
  return text.substr(0, head_end) + " ... " + text.substr(tail_start);
}

// Counts code points by counting the bytes that start one, so "é" in its two-byte form is 1. It
// gives the padding of a cell, not the display width of wide characters.
size_t char_count(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += !is_continuation(static_cast<unsigned char>(c));
  return n;
}

void append_repeat(std::string& out, std::string_view piece, size_t times) {
  for (size_t i = 0; i < times; ++i) out += piece;
}

// Each column takes its width plus 2 fill pieces, matching the one space that append_line puts on
// either side of a cell. `fill` is a multi-byte character, hence the repetition of a string piece.
void append_border(std::string& out, const std::vector<size_t>& widths, std::string_view left,
                   std::string_view fill, std::string_view mid, std::string_view right) {
  out += left;
  for (size_t k = 0; k < widths.size(); ++k) {
    if (k) out += mid;
    append_repeat(out, fill, widths[k] + 2);
  }
  out += right;
  out += '\n';
}

// `cell(k)` gives the text of column k.
template <class Cell>
void append_line(std::string& out, const std::vector<size_t>& widths, Cell&& cell) {
  out += "\u2502";
  for (size_t k = 0; k < widths.size(); ++k) {
    // The separator carries the space that closes the previous cell, and the next cell opens with
    // its own; the last cell is closed by the space before the right edge.
    if (k) out += " \u2506";
    std::string_view text = cell(k);
    out += ' ';
    out += text;
    size_t chars = char_count(text);
    // Widths are byte counts and so at least the character count of each cell; a two-byte "é" in a
    // column of width 2 gets one space of padding. The comparison keeps the unsigned subtraction
    // from wrapping.
    if (chars < widths[k]) out.append(widths[k] - chars, ' ');
  }
  out += " \u2502\n";
}

// Works in two passes: the shown cells are formatted once to find the column widths, then the
// stored texts are written out. The shape line gives the full row count even when rows are left
// out.
std::string format_table(const std::vector<std::string>& columns, const std::vector<Row>& rows) {
  const size_t R = rows.size(), C = columns.size();
  if (R == 0) return "shape: (0, " + std::to_string(C) + ")\n(empty)";
  std::string out = "shape: (" + std::to_string(R) + ", " + std::to_string(C) + ")\n";

  constexpr size_t kAllUpTo = 20, kHead = 10, kTail = 5;
  // Up to 20 rows are shown whole. With 21, rows 0 to 9 and 16 to 20 appear, with a line of
  // ellipses between them; head and tail cannot overlap because 10 + 5 is below the threshold.
  const bool ellipsis = R > kAllUpTo;
  std::vector<size_t> shown;
  if (!ellipsis) {
    for (size_t i = 0; i < R; ++i) shown.push_back(i);
  } else {
    for (size_t i = 0; i < kHead; ++i) shown.push_back(i);
    for (size_t i = R - kTail; i < R; ++i) shown.push_back(i);
  }

  std::vector<std::vector<std::string>> cells;
  cells.reserve(shown.size());
  std::vector<size_t> widths(C);
  // The minimum of 1 with an ellipsis makes room for its single character under a column with an
  // empty name and empty cells. Column names are not shortened, so a long name widens its column.
  for (size_t k = 0; k < C; ++k) widths[k] = std::max<size_t>(columns[k].size(), ellipsis ? 1 : 0);
  for (size_t i : shown) {
    std::vector<std::string> line(C);
    // Cells missing from a short row stay empty strings, and cells beyond the column count are
    // ignored.
    for (size_t k = 0; k < C && k < rows[i].size(); ++k) {
      line[k] = shorten_cell(format_value(rows[i][k]));
      widths[k] = std::max(widths[k], line[k].size());
    }
    cells.push_back(std::move(line));
  }

  append_border(out, widths, "\u250c", "\u2500", "\u252c", "\u2510");
  append_line(out, widths, [&](size_t k) -> std::string_view { return columns[k]; });
  append_border(out, widths, "\u255e", "\u2550", "\u256a", "\u2561");
  for (size_t s = 0; s < cells.size(); ++s) {
    // The marker goes in just before the first tail row, which is entry 10 of `cells`, not row 10
    // of the result.
    if (ellipsis && s == kHead)
      append_line(out, widths, [](size_t) -> std::string_view { return "\u2026"; });
    append_line(out, widths, [&](size_t k) -> std::string_view { return cells[s][k]; });
  }
  append_border(out, widths, "\u2514", "\u2500", "\u2534", "\u2518");
  return out;
}

// ---- ResultView: protocol slots -------------------------------------------------

Py_ssize_t view_len(PyObject* self) {
  return with_view(self, [](ViewData& d) { return static_cast<Py_ssize_t>(d.len()); });
}

int view_bool(PyObject* self) {
  return with_view(self, [](ViewData& d) { return d.len() > 0 ? 1 : 0; });
}

PyObject* view_repr(PyObject* self) {
  return with_view(self, [](ViewData& d) -> PyObject* {
    std::string text = format_table(d.columns, d.all_rows());
    return str_of(text);
  });
}

PyObject* index_error(PyObject* key, size_t len) {
  // The text is the index as the caller gave it, before a negative one is adjusted. The function
  // returns nullptr in every case, so callers can return its result directly.
  Ref text = Ref::steal(PyObject_Str(key));
  if (!text) return nullptr;
  PyErr_Format(PyExc_IndexError, "index %U out of range for ResultView with %zu rows", text.get(), len);
  return nullptr;
}

// Strings select the whole row list or the column names, integers give one dict, and slices give a
// new view. There is no lookup of a single column by name: other strings raise KeyError.
PyObject* view_subscript(PyObject* self, PyObject* key) {
  return with_view(self, [&](ViewData& d) -> PyObject* {
    const size_t len = d.len();
    if (PyUnicode_Check(key)) {
      if (PyUnicode_CompareWithASCIIString(key, "rows") == 0) return all_row_dicts(d);
      if (PyUnicode_CompareWithASCIIString(key, "columns") == 0) return columns_list(d);
      PyErr_SetObject(PyExc_KeyError, key);
      return nullptr;
    }
    if (PyIndex_Check(key)) {
      Ref index = Ref::steal(PyNumber_Index(key));
      if (!index) return nullptr;
      int overflow = 0;
      long long i = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      // -1 is also a legitimate index and the value returned on overflow, so only the error
      // indicator tells a failure apart.
      if (i == -1 && PyErr_Occurred()) return nullptr;
      // An index beyond 64 bits is out of range like any other.
      if (overflow) return index_error(index.get(), len);
      // The subscript slot receives negative indices as written, so the length is added here. With
      // 5 rows, -1 becomes 4, while -6 becomes -1 and is out of range.
      long long at = i < 0 ? i + static_cast<long long>(len) : i;
      if (at < 0 || static_cast<unsigned long long>(at) >= len) return index_error(index.get(), len);
      return view_row_dict(d, static_cast<size_t>(at));
    }
    if (PySlice_Check(key)) {
      Py_ssize_t start, stop, step;
      if (PySlice_Unpack(key, &start, &stop, &step) < 0) return nullptr;
      // Clips the bounds to the length and returns the number of rows picked, which may be 0. A
      // zero step has already been rejected by PySlice_Unpack.
      Py_ssize_t n = PySlice_AdjustIndices(static_cast<Py_ssize_t>(len), &start, &stop, step);
      std::vector<size_t> picked;
      picked.reserve(static_cast<size_t>(n));
      // Counting to n, not comparing i with stop, works for either sign of the step: [::-1] over 3
      // rows picks 2, 1, 0.
      for (Py_ssize_t k = 0, i = start; k < n; ++k, i += step) picked.push_back(static_cast<size_t>(i));
      return sub_view(d, picked);
    }
    PyErr_SetString(PyExc_TypeError, "indices must be integers, slices, or string keys ('columns', 'rows')");
    return nullptr;
  });
}

PyObject* iter_new(PyObject* view);

PyObject* view_iter(PyObject* self) {
  // The claim covers only the creation of the iterator. Each later step takes a claim of its own,
  // so none is held between the steps of a loop.
  return with_view(self, [&](ViewData&) { return iter_new(self); });
}

// ---- ResultView: getters ---------------------------------------------------------

PyObject* view_columns(PyObject* self, void*) {
  return with_view(self, [](ViewData& d) { return columns_list(d); });
}

PyObject* view_stats(PyObject* self, void*) {
  return with_view(self, [](ViewData& d) -> PyObject* {
    if (!d.stats) Py_RETURN_NONE;
    const MutationStats& s = *d.stats;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    const std::pair<const char*, uint64_t> fields[] = {
        {"nodes_created", s.nodes_created},       {"relationships_created", s.relationships_created},
        {"properties_set", s.properties_set},     {"nodes_deleted", s.nodes_deleted},
        {"relationships_deleted", s.relationships_deleted}, {"properties_removed", s.properties_removed},
    };
    // set_item consumes each new integer, and on failure the partly filled dict is released by its
    // Ref.
    for (const auto& [name, value] : fields)
      if (!set_item(dict.get(), name, PyLong_FromUnsignedLongLong(value))) return nullptr;
    return dict.release();
  });
}

PyObject* view_profile(PyObject* self, void*) {
  return with_view(self, [](ViewData& d) -> PyObject* {
    if (!d.profile) Py_RETURN_NONE;
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const cypher::ClauseProfile& p : *d.profile) {
      Ref dict = Ref::steal(PyDict_New());
      // The || chain stops at the first failure, so no further value is created while an error is
      // pending; the dict is appended only when all four entries are in.
      if (!dict || !set_item(dict.get(), "clause", str_of(p.clause)) ||
          !set_item(dict.get(), "rows_in", PyLong_FromUnsignedLongLong(p.rows_in)) ||
          !set_item(dict.get(), "rows_out", PyLong_FromUnsignedLongLong(p.rows_out)) ||
          !set_item(dict.get(), "elapsed_us", PyLong_FromUnsignedLongLong(p.elapsed_us)) ||
          PyList_Append(list.get(), dict.get()) < 0)
        return nullptr;
    }
    return list.release();
  });
}

PyObject* view_diagnostics(PyObject* self, void*) {
  return with_view(self, [](ViewData& d) -> PyObject* {
    if (!d.diagnostics) Py_RETURN_NONE;
    const cypher::Diagnostics& g = *d.diagnostics;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict || !set_item(dict.get(), "elapsed_ms", PyLong_FromUnsignedLongLong(g.elapsed_ms)) ||
        !set_item(dict.get(), "timed_out", PyBool_FromLong(g.timed_out)) ||
        !set_item(dict.get(), "timeout_ms",
                  g.timeout_ms ? PyLong_FromUnsignedLongLong(*g.timeout_ms) : py_new_ref(Py_None)))
      return nullptr;
    return dict.release();
  });
}

// ---- ResultView: methods -----------------------------------------------------------

// head / tail: n (default 5) through the module's unsigned-integer rule.
PyObject* head_or_tail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                       const char* fname, bool tail) {
  static const Param params[] = {{"n"}};
  PyObject* slots[1] = {nullptr};
  if (!parse_args(fname, params, args, nargs, kwnames, slots)) return nullptr;
  size_t n = 5;
  if (slots[0] && !arg_usize(slots[0], "n", n)) return nullptr;
  return with_view(self, [&](ViewData& d) {
    // Taking the minimum first keeps len - take from wrapping. For 10 rows, tail(3) picks 7, 8, 9;
    // for 2 rows it picks both, and n = 0 gives an empty view that keeps the columns.
    const size_t len = d.len(), take = std::min(n, len);
    std::vector<size_t> picked;
    for (size_t i = tail ? len - take : 0, end = tail ? len : take; i < end; ++i) picked.push_back(i);
    return sub_view(d, picked);
  });
}

PyObject* view_head(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return head_or_tail(self, args, nargs, kwnames, "head", false);
}

PyObject* view_tail(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return head_or_tail(self, args, nargs, kwnames, "tail", true);
}

PyObject* view_to_list(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("to_list", {}, args, nargs, kwnames, nullptr)) return nullptr;
  return with_view(self, [](ViewData& d) { return all_row_dicts(d); });
}

PyObject* view_to_df(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("to_df", {}, args, nargs, kwnames, nullptr)) return nullptr;
  return with_view(self, [](ViewData& d) { return cypher_result_to_dataframe(d.columns, d.all_rows()); });
}

// Builds the pandas frame first, replaces the named column by geometries parsed from its WKT text,
// then passes the frame to the GeoDataFrame constructor. The replacement changes only this new
// frame, not the view.
PyObject* view_to_gdf(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"geometry_column"}, {"crs"}};
  PyObject* slots[2] = {nullptr, nullptr};
  if (!parse_args("to_gdf", params, args, nargs, kwnames, slots)) return nullptr;
  std::string geometry = "geometry";
  std::optional<std::string> crs;
  if (slots[0] && !arg_str(slots[0], "geometry_column", geometry)) return nullptr;
  if (!arg_opt_str(slots[1], "crs", crs)) return nullptr;
  return with_view(self, [&](ViewData& d) -> PyObject* {
    Ref frame = Ref::steal(cypher_result_to_dataframe(d.columns, d.all_rows()));
    if (!frame) return nullptr;
    Ref gpd = Ref::steal(PyImport_ImportModule("geopandas"));
    if (!gpd) {
      // The original import error is dropped in favour of one that tells the user what to install;
      // this applies to any failure while importing geopandas.
      PyErr_Clear();
      PyErr_SetString(PyExc_ImportError,
                      "geopandas is required for to_gdf(). Install it with: pip install geopandas");
      return nullptr;
    }
    Ref geo_series = Ref::steal(PyObject_GetAttrString(gpd.get(), "GeoSeries"));
    if (!geo_series) return nullptr;
    Ref column_name = Ref::steal(str_of(geometry));
    if (!column_name) return nullptr;
    Ref getitem = Ref::steal(str_of("__getitem__"));
    Ref setitem = Ref::steal(str_of("__setitem__"));
    Ref from_wkt = Ref::steal(str_of("from_wkt"));
    if (!getitem || !setitem || !from_wkt) return nullptr;
    // A column name that the frame does not have fails here, and the exception raised by pandas
    // reaches the caller unchanged.
    Ref column = Ref::steal(PyObject_CallMethodObjArgs(frame.get(), getitem.get(), column_name.get(), nullptr));
    if (!column) return nullptr;
    Ref converted =
        Ref::steal(PyObject_CallMethodObjArgs(geo_series.get(), from_wkt.get(), column.get(), nullptr));
    if (!converted) return nullptr;
    // Item assignment returns None, which the Ref holds only so that it is released; nullptr means
    // that the assignment raised.
    Ref set = Ref::steal(PyObject_CallMethodObjArgs(frame.get(), setitem.get(), column_name.get(),
                                                    converted.get(), nullptr));
    if (!set) return nullptr;
    Ref kwargs = Ref::steal(PyDict_New());
    if (!kwargs || PyDict_SetItemString(kwargs.get(), "geometry", column_name.get()) < 0) return nullptr;
    // Without a crs the keyword is left out altogether, so the constructor applies its own
    // default.
    if (crs && !set_item(kwargs.get(), "crs", str_of(*crs))) return nullptr;
    Ref ctor = Ref::steal(PyObject_GetAttrString(gpd.get(), "GeoDataFrame"));
    if (!ctor) return nullptr;
    Ref positional = Ref::steal(PyTuple_Pack(1, frame.get()));
    if (!positional) return nullptr;
    return PyObject_Call(ctor.get(), positional.get(), kwargs.get());
  });
}

PyMethodDef g_view_methods[] = {
    fast_method("head", view_head, OB_DOC("head($self, n=5)", "A new view of the first n rows.")),
    fast_method("tail", view_tail, OB_DOC("tail($self, n=5)", "A new view of the last n rows.")),
    fast_method("to_list", view_to_list, OB_DOC("to_list($self)", "Every row as a dict, in row order.")),
    fast_method("to_df", view_to_df, OB_DOC("to_df($self)", "Every row as a pandas DataFrame.")),
    fast_method("to_gdf", view_to_gdf,
                OB_DOC("to_gdf($self, geometry_column=\"geometry\", crs=None)",
                       "Every row as a geopandas GeoDataFrame; the geometry column holds WKT text.")),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_view_getset[] = {
    {"columns", view_columns, nullptr, "Column names in result order.", nullptr},
    {"stats", view_stats, nullptr, "Mutation counters of a query that changed the graph, else None.", nullptr},
    {"profile", view_profile, nullptr, "Per-clause records of a PROFILE query, else None.", nullptr},
    {"diagnostics", view_diagnostics, nullptr, "elapsed_ms, timed_out and timeout_ms of a query, else None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_view_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(view_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(view_repr)},
    {Py_tp_str, reinterpret_cast<void*>(view_repr)},
    {Py_tp_iter, reinterpret_cast<void*>(view_iter)},
    {Py_mp_length, reinterpret_cast<void*>(view_len)},
    {Py_sq_length, reinterpret_cast<void*>(view_len)},
    {Py_mp_subscript, reinterpret_cast<void*>(view_subscript)},
    {Py_nb_bool, reinterpret_cast<void*>(view_bool)},
    {Py_tp_methods, g_view_methods},
    {Py_tp_getset, g_view_getset},
    {0, nullptr},
};

// Instantiation from Python is disallowed, so objects come from new_view, which sets `data`.
// Without Py_TPFLAGS_BASETYPE the type cannot be subclassed either.
PyType_Spec g_view_spec = {"ombrix.ResultView", sizeof(ViewObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_view_slots};

// ---- ResultIter --------------------------------------------------------------------

PyObject* iter_new(PyObject* view) {
  PyObject* t = result_iter_type();
  if (!t) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(t);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  auto* it = reinterpret_cast<IterObject*>(obj);
  // Allocation leaves `view` null until this line, so the object is already in a state that
  // iter_dealloc can handle.
  it->view = py_new_ref(view);
  it->index = 0;
  return obj;
}

void iter_dealloc(PyObject* self) {
  Py_CLEAR(reinterpret_cast<IterObject*>(self)->view);
  dealloc_object(self);
}

PyObject* iter_self(PyObject* self) { return py_new_ref(self); }

// nullptr without an error set is the end of the iteration.
PyObject* iter_next(PyObject* self) {
  auto* it = reinterpret_cast<IterObject*>(self);
  if (!it->view) return nullptr;
  return with_view(it->view, [&](ViewData& d) -> PyObject* {
    // The end is not recorded: the iterator keeps its view and its index, and further calls give
    // the same plain nullptr.
    if (it->index >= d.len()) return nullptr;
    PyObject* row = view_row_dict(d, it->index);
    // After a failed conversion the index stays put, so another call tries the same row again and
    // skips nothing.
    if (row) ++it->index;
    return row;
  });
}

PyType_Slot g_iter_slots[] = {
    {Py_tp_doc, const_cast<char*>("Iterator for ResultView. Converts one row per __next__ call.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(iter_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(iter_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(iter_next)},
    {0, nullptr},
};

PyType_Spec g_iter_spec = {"ombrix.ResultIter", sizeof(IterObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_iter_slots};

// ---- lazy rows --------------------------------------------------------------------

Value lazy_cell(const DirGraph& graph, const BindingRow& row, const cypher::ReturnItem& item) {
  // Two kinds of expression are evaluated here, a property of a variable and a bare variable; any
  // other kind gives a null value. A new kind of lazy return item therefore needs a branch of its
  // own.
  if (const auto* pa = item.expression.as<cypher::expr::PropertyAccess>())
    return cypher::bound_property(graph, pa->variable, pa->property, row);
  if (const auto* var = item.expression.as<cypher::expr::Variable>()) {
    // Node bindings are looked up before plain values, so a variable bound to a node yields the
    // node's id, or null when the graph has no id for it.
    if (const uint32_t* n = row.nodes.get(var->name)) return graph.graph.get_node_id(*n).value_or(Value());
    if (const Value* v = row.values.get(var->name)) return *v;
    return Value();
  }
  return Value();
}

// Distinct property names of the nodes, in no particular order.
std::vector<std::string> collect_property_keys(const DirGraph& graph, const std::vector<const NodeData*>& nodes) {
  absl::flat_hash_set<std::string> seen;
  std::vector<std::string> out;
  for (const NodeData* node : nodes)
    node->properties.for_each_name(graph.interner, [&](const std::string& name) {
      // The set's insert reports whether the name is new, so each name enters the list once
      // however many nodes carry it.
      if (seen.insert(name).second) out.push_back(name);
    });
  return out;
}

}  // namespace

// ---- public entry points ------------------------------------------------------------

std::vector<Value> materialise_lazy_row(const DirGraph& graph, const LazyBacking& lazy, size_t row) {
  // Produces exactly one value per return item, in item order, so cells line up with the columns.
  // `row` is not checked and must be below lazy.rows.size().
  std::vector<Value> out;
  out.reserve(lazy.items.size());
  for (const cypher::ReturnItem& item : lazy.items) out.push_back(lazy_cell(graph, lazy.rows[row], item));
  return out;
}

std::vector<std::vector<Value>> materialise_lazy_rows(const DirGraph& graph, const LazyBacking& lazy) {
  std::vector<std::vector<Value>> out;
  out.reserve(lazy.rows.size());
  for (size_t i = 0; i < lazy.rows.size(); ++i) out.push_back(materialise_lazy_row(graph, lazy, i));
  return out;
}

PyObject* result_view_type() { return heap_type(&g_view_type, &g_view_spec); }
PyObject* result_iter_type() { return heap_type(&g_iter_type, &g_iter_spec); }

int add_result_view_classes(PyObject* module) {
  PyObject* view = result_view_type();
  // result_view_type gives a borrowed pointer that stays in the global, so the module gets a
  // reference of its own.
  if (!view || module_add(module, "ResultView", py_new_ref(view)) < 0) return -1;
  PyObject* iter = result_iter_type();
  if (!iter || module_add(module, "ResultIter", py_new_ref(iter)) < 0) return -1;
  return 0;
}

PyObject* result_view_from_cypher(cypher::CypherResult result, std::shared_ptr<const DirGraph> graph) {
  // A lazy view needs both the backing and the graph to compute from; every other result takes the
  // path with stored cells.
  if (!result.lazy || !graph) return result_view_from_materialised(std::move(result));
  auto* d = new ViewData();
  d->columns = std::move(result.columns);
  d->stats = std::move(result.stats);
  d->profile = std::move(result.profile);
  d->diagnostics = std::move(result.diagnostics);
  d->lazy = std::move(result.lazy);
  d->graph = std::move(graph);
  // Sized from d->lazy, because result.lazy has been moved from by now. All slots start empty and
  // fill as rows are read.
  d->cache.resize(d->lazy->rows.size());
  return new_view(d);
}

PyObject* result_view_from_rows(std::vector<std::string> columns, std::vector<std::vector<Value>> rows) {
  cypher::CypherResult r;
  r.columns = std::move(columns);
  r.rows = std::move(rows);
  return result_view_from_materialised(std::move(r));
}

PyObject* result_view_from_materialised(cypher::CypherResult result) {
  auto* d = new ViewData();
  d->columns = std::move(result.columns);
  // Exactly one storage form is filled: columnar cells are kept as they are and converted at read
  // time, otherwise the rows are taken over.
  if (result.by_column) d->by_column = std::move(result.by_column);
  else d->rows = result.take_rows();
  d->stats = std::move(result.stats);
  d->profile = std::move(result.profile);
  d->diagnostics = std::move(result.diagnostics);
  return new_view(d);
}

std::vector<std::string> node_property_columns(const DirGraph& graph, const std::vector<const NodeData*>& live) {
  std::optional<std::vector<std::string>> keys;
  // For a larger list of nodes of one type, the names come from the type's schema, which avoids
  // visiting each node's properties. The size test comes first, so front() is not reached for an
  // empty list. A schema name that no listed node carries still becomes a column, filled with
  // nulls.
  if (live.size() > kLayoutColumnRows &&
      std::all_of(live.begin(), live.end(),
                  [&](const NodeData* node) { return node->node_type == live.front()->node_type; })) {
    auto layout = graph.type_schemas.find(graph.interner.resolve(live.front()->node_type));
    if (layout != graph.type_schemas.end()) {
      keys.emplace();
      for (InternedKey k : layout->second->keys())
        if (const std::string* name = graph.interner.try_resolve(k)) keys->push_back(*name);
    }
  }
  // Reached for short or mixed lists, and also when the type has no schema entry.
  if (!keys) keys = collect_property_keys(graph, live);
  // A property under the name of a fixed column (a Cypher CREATE keeps the
  // id and title it was given as properties too) would give the frame that
  // column twice.
  std::erase_if(*keys, [](const std::string& k) { return k == "type" || k == "title" || k == "id"; });
  // Sorting gives the same column order whichever of the two ways supplied the names.
  std::sort(keys->begin(), keys->end());
  // The explicit move is needed: *keys is an element of the optional, not a local variable, and
  // would otherwise be copied.
  return std::move(*keys);
}

PyObject* result_view_from_nodes(const DirGraph& graph, const std::vector<uint32_t>& nodes) {
  std::vector<const NodeData*> live;
  // Indices without a live node are left out, so the view can be shorter than `nodes`; order and
  // repeated indices are kept.
  live.reserve(nodes.size());
  for (uint32_t n : nodes)
    if (const NodeData* node = graph.node_weight(n)) live.push_back(node);
  const std::vector<std::string> columns = node_property_columns(graph, live);
  const std::vector<std::string>* keys = &columns;

  auto* d = new ViewData();
  d->columns = {"type", "title", "id"};
  d->columns.insert(d->columns.end(), keys->begin(), keys->end());
  std::vector<InternedKey> hashed;
  hashed.reserve(keys->size());
  // Keys are computed once for all nodes and stay parallel to the property columns, so each cell
  // is a lookup by key and not by name.
  for (const std::string& k : *keys) hashed.push_back(intern_key(k));
  d->rows.reserve(live.size());
  for (const NodeData* node : live) {
    Row row;
    row.reserve(3 + hashed.size());
    row.push_back(Value::string(graph.interner.resolve(node->node_type)));
    row.push_back(node->title_view().to_owned());
    row.push_back(node->id_view().to_owned());
    for (InternedKey k : hashed) {
      // A node without the property gets a null value, which keeps every row as wide as the
      // header: 3 fixed cells plus one for each key.
      auto v = node->properties.get(k);
      row.push_back(v ? v->to_owned() : Value());
    }
    d->rows.push_back(std::move(row));
  }
  return new_view(d);
}

}  // namespace ombrix::py
