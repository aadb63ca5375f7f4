#include "graph/languages/cypher/window/window_functions.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "common/merge_sort.h"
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

// Evaluates `exprs` against every row into `out` (row-major, an error read
// as Null), on the worker pool from kParallelRowThreshold rows.
void evaluate_keys(const CypherExecutor& ex, const std::vector<const Expression*>& exprs,
                   const std::vector<BindingRow>& rows, std::vector<Value>& out) {
  const size_t k = exprs.size();
  out.assign(rows.size() * k, Value::null());
  auto fill = [&](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r)
      for (size_t j = 0; j < k; ++j) out[r * k + j] = eval_or_null(ex, *exprs[j], rows[r]);
  };
  if (rows.size() < kParallelRowThreshold || k == 0) {
    fill(0, rows.size());
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size()),
                    [&](const tbb::blocked_range<size_t>& range) { fill(range.begin(), range.end()); });
}

// Row positions per partition, partitions in order of their first row.
std::vector<std::vector<uint32_t>> partition_rows(const CypherExecutor& ex, const expr::WindowFunction& w,
                                                  const std::vector<BindingRow>& rows) {
  std::vector<std::vector<uint32_t>> parts;
  if (w.partition_by.empty()) {
    parts.emplace_back(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) parts[0][i] = i;
    return parts;
  }
  std::vector<const Expression*> exprs;
  for (const Expression& e : w.partition_by) exprs.push_back(&e);
  std::vector<Value> keys;
  evaluate_keys(ex, exprs, rows, keys);
  const size_t k = exprs.size();
  if (k == 1) {
    // One key, the common case: hashed as it is, no key list per row.
    absl::flat_hash_map<Value, uint32_t, ValueKeyHash, ValueKeyEq> index;
    for (uint32_t i = 0; i < rows.size(); ++i) {
      auto [it, fresh] = index.try_emplace(std::move(keys[i]), static_cast<uint32_t>(parts.size()));
      if (fresh) parts.emplace_back();
      parts[it->second].push_back(i);
    }
    return parts;
  }
  absl::flat_hash_map<std::vector<Value>, uint32_t, KeyHash, KeyEq> index;
  std::vector<Value> key;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    key.assign(std::make_move_iterator(keys.begin() + i * k), std::make_move_iterator(keys.begin() + (i + 1) * k));
    auto [it, fresh] = index.try_emplace(key, static_cast<uint32_t>(parts.size()));
    if (fresh) parts.emplace_back();
    parts[it->second].push_back(i);
  }
  return parts;
}

bool same_keys(const Value* a, const Value* b, size_t n) {
  for (size_t k = 0; k < n; ++k)
    if (!Value::eq(a[k], b[k])) return false;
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
    enum class Fn { RowNumber, Rank, DenseRank } fn;
    if (w->name == "row_number") fn = Fn::RowNumber;
    else if (w->name == "rank") fn = Fn::Rank;
    else if (w->name == "dense_rank") fn = Fn::DenseRank;
    else return "Unknown window function: " + w->name;

    // Keys once per row, not inside the comparison.
    const size_t k = w->order_by.size();
    std::vector<const Expression*> order_exprs;
    for (const OrderItem& o : w->order_by) order_exprs.push_back(&o.expression);
    std::vector<Value> keys;
    evaluate_keys(ex, order_exprs, rows, keys);
    // Without NULLS FIRST / LAST a window puts Null first on an ascending
    // key and last on a descending one.
    std::vector<bool> nulls_last;
    for (const OrderItem& o : w->order_by) nulls_last.push_back(o.nulls ? *o.nulls == NullsOrder::Last : !o.ascending);

    std::vector<int64_t> numbers(rows.size(), 0);
    std::vector<std::vector<uint32_t>> parts = partition_rows(ex, *w, rows);
    // Each partition numbers its own rows, so partitions run side by side.
    auto number_partition = [&](std::vector<uint32_t>& part) {
      if (k > 0 && part.size() > 1) {
        const bool ints = k == 1 && std::all_of(part.begin(), part.end(), [&](uint32_t r) {
          return keys[r].tag() == ValueTag::Int64;
        });
        if (ints) {
          // Integers only: the same order as the general comparison, read directly.
          const bool asc = w->order_by[0].ascending;
          stable_merge_sort(part, [&](uint32_t a, uint32_t b) {
            const int64_t x = keys[a].as_int64(), y = keys[b].as_int64();
            return asc ? x < y : y < x;
          });
        } else {
          stable_merge_sort(part, [&](uint32_t a, uint32_t b) {
            return order_keys_less(keys.data() + a * k, keys.data() + b * k, w->order_by, nulls_last);
          });
        }
      }
      int64_t value = 0;
      for (size_t pos = 0; pos < part.size(); ++pos) {
        const uint32_t r = part[pos];
        const bool tie = pos > 0 && same_keys(keys.data() + r * k, keys.data() + part[pos - 1] * k, k);
        switch (fn) {
          case Fn::RowNumber: value = static_cast<int64_t>(pos) + 1; break;
          case Fn::Rank: value = tie ? value : static_cast<int64_t>(pos) + 1; break;
          case Fn::DenseRank: value = tie ? value : value + 1; break;
        }
        numbers[r] = value;
      }
    };
    auto write = [&](size_t begin, size_t end) {
      for (size_t r = begin; r < end; ++r) rows[r].values.insert(names[i], Value::int64(numbers[r]));
    };
    if (rows.size() < kParallelRowThreshold) {
      for (std::vector<uint32_t>& part : parts) number_partition(part);
      write(0, rows.size());
      continue;
    }
    tbb::parallel_for(tbb::blocked_range<size_t>(0, parts.size()), [&](const tbb::blocked_range<size_t>& range) {
      for (size_t p = range.begin(); p < range.end(); ++p) number_partition(parts[p]);
    });
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size()),
                      [&](const tbb::blocked_range<size_t>& range) { write(range.begin(), range.end()); });
  }
  return std::nullopt;
}

}  // namespace ombrix::cypher
