#include "graph/languages/cypher/window/window_functions.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "common/merge_sort.h"
#include "common/row_groups.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/order_compare.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {

namespace {

// Partition keys meet when every value is equal in the total order of
// values: 1 and '1' or null and 'null' stay apart, NaN meets NaN.
struct ValueKeyHash {
  size_t operator()(const Value& v) const { return absl::Hash<Value>{}(v); }
};
struct ValueKeyEq {
  bool operator()(const Value& a, const Value& b) const { return Value::cmp(a, b) == 0; }
};
struct KeyHash {
  size_t operator()(const std::vector<Value>& k) const { return absl::Hash<std::vector<Value>>{}(k); }
};
struct KeyEq {
  bool operator()(const std::vector<Value>& a, const std::vector<Value>& b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (Value::cmp(a[i], b[i]) != 0) return false;
    return true;
  }
};

Value eval_or_null(const CypherExecutor& ex, const Expression& e, const BindingRow& row) {
  ExecResult<Value> v = ex.evaluate_expression(e, row);
  return v ? std::move(*v) : Value::null();
}

// A key that names a column of the projection is read from the column's
// place in the row (every projected row holds its columns in item order),
// as evaluating the name would read it; anything else is evaluated.
struct KeyReader {
  const Expression* expr = nullptr;
  const std::string* column = nullptr;
  size_t place = 0;

  Value read(const CypherExecutor& ex, const BindingRow& row) const {
    if (column) {
      const auto& entries = row.values.entries();
      if (place < entries.size() && entries[place].first == *column) return entries[place].second;
    }
    return eval_or_null(ex, *expr, row);
  }
};

std::vector<KeyReader> key_readers(const CypherExecutor& ex, const std::vector<const Expression*>& exprs,
                                   const std::vector<std::string>& columns) {
  std::vector<KeyReader> readers;
  for (const Expression* e : exprs) {
    KeyReader r{e, nullptr, 0};
    const auto* var = e->as<expr::Variable>();
    // Node, relationship and path values are read afresh unless the graph is fixed.
    if (var && ex.graph_fixed()) {
      auto at = std::find(columns.begin(), columns.end(), var->name);
      if (at != columns.end()) {
        r.column = &*at;
        r.place = static_cast<size_t>(at - columns.begin());
      }
    }
    readers.push_back(r);
  }
  return readers;
}

// Evaluates `exprs` against every row into `out` (row-major, an error read
// as Null), on the worker pool from kParallelRowThreshold rows.
void evaluate_keys(const CypherExecutor& ex, const std::vector<const Expression*>& exprs,
                   const std::vector<std::string>& columns, const std::vector<BindingRow>& rows,
                   std::vector<Value>& out) {
  const size_t k = exprs.size();
  const std::vector<KeyReader> readers = key_readers(ex, exprs, columns);
  out.assign(rows.size() * k, Value::null());
  auto fill = [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r)
      for (size_t j = 0; j < k; ++j) out[r * k + j] = readers[j].read(ex, rows[r]);
  };
  if (rows.size() < kParallelRowThreshold || k == 0) {
    fill(0, rows.size());
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size()),
                    [&](const tbb::blocked_range<size_t>& range) { fill(range.begin(), range.end()); });
}

// The rows grouped by partition: `rows` holds every row position, a
// partition's rows together and in table order, partitions in order of
// their first row; partition p is rows[offsets[p] .. offsets[p + 1]).
using Partitions = RowGroups;

// Numbers the partitions in order of their first row; `key_of(r)` gives
// the hash key of row r.
template <class Map, class KeyOf>
Partitions number_partitions(size_t n, KeyOf key_of) {
  Map index;
  std::vector<uint32_t> part_of(n);
  for (uint32_t r = 0; r < n; ++r) {
    auto [it, fresh] = index.try_emplace(key_of(r), static_cast<uint32_t>(index.size()));
    part_of[r] = it->second;
  }
  return group_rows_by_key(part_of, index.size());
}

Partitions partition_rows(const CypherExecutor& ex, const expr::WindowFunction& w,
                          const std::vector<std::string>& columns, const std::vector<BindingRow>& rows) {
  const size_t n = rows.size();
  if (w.partition_by.empty()) {
    Partitions all;
    all.rows.resize(n);
    for (uint32_t i = 0; i < n; ++i) all.rows[i] = i;
    all.offsets = {0, n};
    return all;
  }
  std::vector<const Expression*> exprs;
  for (const Expression& e : w.partition_by) exprs.push_back(&e);
  std::vector<Value> keys;
  evaluate_keys(ex, exprs, columns, rows, keys);
  const size_t k = exprs.size();
  if (k == 1) {
    // One key, the common case: hashed as it is, no key list per row;
    // integers only (equal exactly when their numbers are) by their number.
    if (std::all_of(keys.begin(), keys.end(), [](const Value& v) { return v.tag() == ValueTag::Int64; }))
      return number_partitions<absl::flat_hash_map<int64_t, uint32_t>>(n, [&](uint32_t r) {
        return keys[r].as_int64();
      });
    return number_partitions<absl::flat_hash_map<Value, uint32_t, ValueKeyHash, ValueKeyEq>>(
        n, [&](uint32_t r) { return std::move(keys[r]); });
  }
  return number_partitions<absl::flat_hash_map<std::vector<Value>, uint32_t, KeyHash, KeyEq>>(
      n, [&](uint32_t r) {
        return std::vector<Value>(std::make_move_iterator(keys.begin() + r * k),
                                  std::make_move_iterator(keys.begin() + (r + 1) * k));
      });
}

bool same_keys(const Value* a, const Value* b, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (!Value::eq(a[k], b[k])) return false;
  return true;
}

enum class WindowFn { RowNumber, Rank, DenseRank };

// Sorts a partition's rows by integer keys: ties go by row position, which
// is the stable order of the general comparison.
template <class KeyOf>
void sort_by_int_keys(std::vector<uint32_t>& part, bool ascending, KeyOf key_of) {
  std::vector<std::pair<int64_t, uint32_t>> keyed;
  keyed.reserve(part.size());
  for (uint32_t r : part) keyed.emplace_back(key_of(r), r);
  std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (a.first != b.first) return ascending ? a.first < b.first : b.first < a.first;
    return a.second < b.second;
  });
  for (size_t j = 0; j < part.size(); ++j) part[j] = keyed[j].second;
}

// Numbers a partition's rows in their sorted order; `tie(a, b)` tells
// whether two rows have equal keys.
template <class Tie>
void number_sorted(WindowFn fn, const std::vector<uint32_t>& sorted, Tie tie, std::vector<int64_t>& numbers) {
  int64_t value = 0;
  for (size_t pos = 0; pos < sorted.size(); ++pos) {
    const uint32_t r = sorted[pos];
    const bool same = pos > 0 && tie(r, sorted[pos - 1]);
    switch (fn) {
      case WindowFn::RowNumber: value = static_cast<int64_t>(pos) + 1; break;
      case WindowFn::Rank: value = same ? value : static_cast<int64_t>(pos) + 1; break;
      case WindowFn::DenseRank: value = same ? value : value + 1; break;
    }
    numbers[r] = value;
  }
}

// The key as numbers when it names a projected column that holds an
// integer in every row; false (and `out` unspecified) otherwise.
bool int_column(const CypherExecutor& ex, const Expression& e, const std::vector<std::string>& columns,
                const std::vector<BindingRow>& rows, std::vector<int64_t>& out) {
  const KeyReader reader = key_readers(ex, {&e}, columns).front();
  if (!reader.column) return false;
  out.resize(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const auto& entries = rows[r].values.entries();
    if (reader.place >= entries.size() || entries[reader.place].first != *reader.column) return false;
    const Value& v = entries[reader.place].second;
    if (v.tag() != ValueTag::Int64) return false;
    out[r] = v.as_int64();
  }
  return true;
}

}  // namespace

bool has_window_item(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items)
    if (item.expression.tag() == ExprTag::WindowFunction) return true;
  return false;
}

std::optional<std::string> project_window_items(const CypherExecutor& ex, const std::vector<ReturnItem>& items,
                                                const std::vector<std::string>& names, std::vector<BindingRow>& rows) {
  std::vector<Expression> plain;
  std::vector<std::string> plain_names;
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].expression.tag() == ExprTag::WindowFunction) continue;
    plain.push_back(ex.fold_constant_expression(items[i].expression));
    plain_names.push_back(names[i]);
  }
  if (auto err = project_rows_in_place(ex, plain, plain_names, rows, items.size())) return err;
  if (rows.empty()) return std::nullopt;

  for (size_t i = 0; i < items.size(); ++i) {
    const auto* w = items[i].expression.as<expr::WindowFunction>();
    if (!w) continue;
    WindowFn fn;
    if (w->name == "row_number") fn = WindowFn::RowNumber;
    else if (w->name == "rank") fn = WindowFn::Rank;
    else if (w->name == "dense_rank") fn = WindowFn::DenseRank;
    else return "Unknown window function: " + w->name;

    // Keys once per row, not inside the comparison. A key naming an
    // integer column (the common case) is read as numbers, no values.
    const size_t k = w->order_by.size();
    std::vector<const Expression*> order_exprs;
    for (const OrderItem& o : w->order_by) order_exprs.push_back(&o.expression);
    std::vector<int64_t> order_ints, part_ints;
    const bool int_order = k == 1 && int_column(ex, *order_exprs[0], plain_names, rows, order_ints);
    std::vector<Value> keys;
    if (!int_order) evaluate_keys(ex, order_exprs, plain_names, rows, keys);
    // Without NULLS FIRST / LAST a window puts Null first on an ascending
    // key and last on a descending one.
    std::vector<bool> nulls_last;
    for (const OrderItem& o : w->order_by) nulls_last.push_back(o.nulls ? *o.nulls == NullsOrder::Last : !o.ascending);

    std::vector<int64_t> numbers(rows.size(), 0);
    Partitions parts =
        w->partition_by.size() == 1 && int_column(ex, w->partition_by[0], plain_names, rows, part_ints)
            ? number_partitions<absl::flat_hash_map<int64_t, uint32_t>>(rows.size(),
                                                                        [&](uint32_t r) { return part_ints[r]; })
            : partition_rows(ex, *w, plain_names, rows);
    const bool asc = k == 1 && w->order_by[0].ascending;
    // Each partition numbers its own rows, so partitions run side by side.
    auto number_partition = [&](size_t p) {
      std::vector<uint32_t> part(parts.rows.begin() + parts.offsets[p], parts.rows.begin() + parts.offsets[p + 1]);
      if (int_order) {
        sort_by_int_keys(part, asc, [&](uint32_t r) { return order_ints[r]; });
        number_sorted(fn, part, [&](uint32_t a, uint32_t b) { return order_ints[a] == order_ints[b]; }, numbers);
        return;
      }
      if (k > 0 && part.size() > 1) {
        const bool ints = k == 1 && std::all_of(part.begin(), part.end(), [&](uint32_t r) {
          return keys[r].tag() == ValueTag::Int64;
        });
        if (ints) {
          sort_by_int_keys(part, asc, [&](uint32_t r) { return keys[r].as_int64(); });
        } else {
          stable_merge_sort(part, [&](uint32_t a, uint32_t b) {
            return order_keys_less(keys.data() + a * k, keys.data() + b * k, w->order_by, nulls_last);
          });
        }
      }
      number_sorted(
          fn, part, [&](uint32_t a, uint32_t b) { return same_keys(keys.data() + a * k, keys.data() + b * k, k); },
          numbers);
    };
    const size_t part_count = parts.offsets.size() - 1;
    auto write = [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) rows[r].values.insert(names[i], Value::int64(numbers[r]));
    };
    if (rows.size() < kParallelRowThreshold) {
      for (size_t p = 0; p < part_count; ++p) number_partition(p);
      write(0, rows.size());
      continue;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, part_count), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t p = range.begin(); p < range.end(); ++p) number_partition(p);
    });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size()),
                      [&](const tbb::blocked_range<size_t>& range) { write(range.begin(), range.end()); });
  }
  return std::nullopt;
}

}  // namespace ombrix::cypher
