#include "graph/languages/cypher/window/window_functions.h"

#include <cstdint>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "common/merge_sort.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/order_compare.h"

namespace ombrix::cypher {

namespace {

// Partition keys meet when every value is equal in the total order of
// values: 1 and '1' or null and 'null' stay apart, NaN meets NaN.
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

// Row positions per partition, partitions in order of their first row.
std::vector<std::vector<uint32_t>> partition_rows(const CypherExecutor& ex, const expr::WindowFunction& w,
                                                  const std::vector<BindingRow>& rows) {
  std::vector<std::vector<uint32_t>> parts;
  if (w.partition_by.empty()) {
    parts.emplace_back(rows.size());
    for (uint32_t i = 0; i < rows.size(); ++i) parts[0][i] = i;
    return parts;
  }
  absl::flat_hash_map<std::vector<Value>, uint32_t, KeyHash, KeyEq> index;
  std::vector<Value> key;
  for (uint32_t i = 0; i < rows.size(); ++i) {
    key.clear();
    for (const Expression& e : w.partition_by) key.push_back(eval_or_null(ex, e, rows[i]));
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
  if (auto err = project_rows_in_place(ex, plain, plain_names, rows)) return err;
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
    std::vector<Value> keys;
    keys.reserve(rows.size() * k);
    for (const BindingRow& row : rows)
      for (const OrderItem& o : w->order_by) keys.push_back(eval_or_null(ex, o.expression, row));
    // Without NULLS FIRST / LAST a window puts Null first on an ascending
    // key and last on a descending one.
    std::vector<bool> nulls_last;
    for (const OrderItem& o : w->order_by) nulls_last.push_back(o.nulls ? *o.nulls == NullsOrder::Last : !o.ascending);

    std::vector<int64_t> numbers(rows.size(), 0);
    for (std::vector<uint32_t>& part : partition_rows(ex, *w, rows)) {
      if (k > 0 && part.size() > 1) {
        stable_merge_sort(part, [&](uint32_t a, uint32_t b) {
          return order_keys_less(&keys[a * k], &keys[b * k], w->order_by, nulls_last);
        });
      }
      int64_t value = 0;
      for (size_t pos = 0; pos < part.size(); ++pos) {
        const uint32_t r = part[pos];
        const bool tie = pos > 0 && same_keys(&keys[r * k], &keys[part[pos - 1] * k], k);
        switch (fn) {
          case Fn::RowNumber: value = static_cast<int64_t>(pos) + 1; break;
          case Fn::Rank: value = tie ? value : static_cast<int64_t>(pos) + 1; break;
          case Fn::DenseRank: value = tie ? value : value + 1; break;
        }
        numbers[r] = value;
      }
    }
    for (size_t r = 0; r < rows.size(); ++r) rows[r].values.insert(names[i], Value::int64(numbers[r]));
  }
  return std::nullopt;
}

}  // namespace ombrix::cypher
