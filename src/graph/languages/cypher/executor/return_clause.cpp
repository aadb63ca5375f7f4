// RETURN and WITH projection: RETURN * expansion, the choice between the
// window, grouping, deferred and plain paths, and the DISTINCT / HAVING tail.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "graph/dir_graph.h"
#include "graph/storage/disk/read_step.h"
#include "graph/languages/cypher/executor/elements.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/where_clause.h"
#include "graph/languages/cypher/window/window_functions.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {

namespace {

bool is_star_item(const ReturnItem& item) { return !item.alias && item.expression.tag() == ExprTag::Star; }

// The items of RETURN * for a table whose first row is `first`: value
// bindings, then nodes, then relationships, each name once (the first kind
// that binds it wins). Paths are not listed.
std::vector<ReturnItem> expand_star(const BindingRow& first) {
  std::vector<ReturnItem> items;
  std::vector<std::string_view> seen;
  auto add = [&](const std::string& name) {
    for (std::string_view s : seen) {
      if (s == name) return;
    }
    seen.push_back(name);
    items.push_back(ReturnItem{Expression::variable(name), name});
  };
  for (const auto& entry : first.values) add(entry.first);
  for (const auto& entry : first.nodes) add(entry.first);
  for (const auto& entry : first.edges) add(entry.first);
  return items;
}

// One row of the plain path. Every item sees the row as it came in; the new
// value bindings replace the old ones only when all items are done, and a
// column then shadows any other binding of its name.
// Whether projecting `row` would give it back as it is: the items are the
// row's own value bindings, each under its own name and in its order
// (WITH a, b over rows of a and b), and the row binds nothing else. Node,
// relationship and path values are read afresh unless the graph is fixed.
bool projection_keeps_row(const CypherExecutor& ex, const std::vector<Expression>& prepared,
                          const std::vector<std::string>& names, const BindingRow& row) {
  if (!ex.graph_fixed() || !row.nodes.empty() || !row.edges.empty() || !row.paths.empty()) return false;
  const auto& entries = row.values.entries();
  if (entries.size() != prepared.size()) return false;
  for (size_t i = 0; i < prepared.size(); ++i) {
    const auto* var = prepared[i].as<expr::Variable>();
    if (!var || var->name != names[i] || entries[i].first != names[i]) return false;
  }
  return true;
}

// Per item that reads a property of a variable (n.age), its reader: the
// property's name resolved once per node type rather than on every row.
// Rows of one projection run share none (each range of rows has its own).
class ItemReaders {
 public:
  ItemReaders(const CypherExecutor& ex, const std::vector<Expression>& prepared) {
    readers_.reserve(prepared.size());
    for (const Expression& e : prepared) {
      const auto* pa = e.as<expr::PropertyAccess>();
      readers_.emplace_back();
      if (pa) readers_.back().emplace(ex.graph(), pa->property);
    }
  }
  // Item i over `row`: through its reader when the row binds the item's
  // variable to a node (as the property lookup reads it), else evaluated.
  ExecResult<Value> value(const CypherExecutor& ex, const std::vector<Expression>& prepared, size_t i,
                          const BindingRow& row) {
    if (readers_[i]) {
      if (const uint32_t* node = row.nodes.get(prepared[i].as<expr::PropertyAccess>()->variable)) {
        DiskReadStep step(ex.graph().graph);
        return readers_[i]->read(*node);
      }
    }
    return ex.evaluate_expression(prepared[i], row);
  }

 private:
  std::vector<std::optional<NodePropertyReader>> readers_;
};

std::optional<std::string> project_row(const CypherExecutor& ex, const std::vector<Expression>& prepared,
                                       const std::vector<std::string>& names, BindingRow& row, size_t capacity,
                                       ItemReaders& readers) {
  if (projection_keeps_row(ex, prepared, names, row)) {
    // The same bindings, moved into room for the columns still to come.
    VarMap<Value> kept = VarMap<Value>::with_capacity(std::max(capacity, prepared.size()));
    for (auto& [name, value] : row.values) kept.insert(std::move(name), std::move(value));
    row.values = std::move(kept);
    return std::nullopt;
  }
  VarMap<Value> projected = VarMap<Value>::with_capacity(std::max(capacity, prepared.size()));
  for (size_t i = 0; i < prepared.size(); ++i) {
    ExecResult<Value> v = readers.value(ex, prepared, i, row);
    if (!v) return std::move(v).error();
    projected.insert(names[i], std::move(*v));
  }
  row.values = std::move(projected);
  drop_shadowed_bindings(row);
  return std::nullopt;
}

}  // namespace

namespace {

// A NaN (also inside a list, map or point) equals nothing, itself included;
// it must not become a hash-set key, whose equality has to be reflexive.
bool key_holds_nan(const std::vector<Value>& key) {
  for (const Value& v : key) {
    if (value_holds_nan(v)) return true;
  }
  return false;
}

}  // namespace

// Projects every row in place, in parallel from kParallelRowThreshold rows.
// On failure the error of the earliest failing row is returned, so the
// message does not depend on scheduling.
std::optional<std::string> project_rows_in_place(const CypherExecutor& ex, const std::vector<Expression>& prepared,
                                                 const std::vector<std::string>& names, std::vector<BindingRow>& rows,
                                                 size_t capacity) {
  if (rows.size() < kParallelRowThreshold) {
    ItemReaders readers(ex, prepared);
    for (BindingRow& row : rows) {
      if (auto err = project_row(ex, prepared, names, row, capacity, readers)) return err;
    }
    return std::nullopt;
  }
  std::mutex mu;
  size_t first_failed = std::numeric_limits<size_t>::max();
  std::string first_error;
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows.size()), [&](const tbb::blocked_range<size_t>& r) {
    ItemReaders readers(ex, prepared);
    for (size_t i = r.begin(); i != r.end(); ++i) {
      if (auto err = project_row(ex, prepared, names, rows[i], capacity, readers)) {
        std::lock_guard lock(mu);
        if (i < first_failed) {
          first_failed = i;
          first_error = std::move(*err);
        }
        return;  // later rows of this range cannot give an earlier error
      }
    }
  });
  if (first_failed != std::numeric_limits<size_t>::max()) return first_error;
  return std::nullopt;
}

void keep_distinct_rows(std::vector<BindingRow>& rows, const std::vector<std::string>& columns) {
  absl::flat_hash_set<std::vector<Value>> seen;
  seen.reserve(rows.size());
  size_t kept = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    std::vector<Value> key;
    key.reserve(columns.size());
    for (const std::string& c : columns) {
      const Value* v = rows[i].values.get(c);
      key.push_back(v ? *v : Value::null());
    }
    bool fresh = key_holds_nan(key) || seen.insert(std::move(key)).second;
    if (!fresh) continue;
    if (kept != i) rows[kept] = std::move(rows[i]);
    ++kept;
  }
  rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(kept), rows.end());
}

ExecResult<ResultSet> CypherExecutor::execute_projection(const ReturnClause& written, ResultSet rs) const {
  std::optional<ReturnClause> expanded;
  if (written.items.size() == 1 && is_star_item(written.items[0]) && !rs.rows.empty()) {
    expanded.emplace();
    expanded->limit_hint = written.limit_hint;
    expanded->items = expand_star(rs.rows.front());
    expanded->having = written.having;
    expanded->distinct = written.distinct;
    expanded->lazy_eligible = written.lazy_eligible;
  }
  const ReturnClause& clause = expanded ? *expanded : written;

  std::vector<std::string> names;
  names.reserve(clause.items.size());
  for (const ReturnItem& item : clause.items) names.push_back(item_name(item));

  const bool windowed = has_window_item(clause.items);
  bool grouped = false;
  for (const ReturnItem& item : clause.items) {
    if (contains_aggregate(item.expression)) {
      grouped = true;
      break;
    }
  }

  if (windowed) {
    if (auto err = project_window_items(*this, clause.items, names, rs.rows)) return unexpected(std::move(*err));
    if (clause.distinct) keep_distinct_rows(rs.rows, names);
  } else if (grouped) {
    // Grouping applies DISTINCT itself; only HAVING is left for the tail.
    ExecResult<ResultSet> g = execute_grouped_aggregation(clause, std::move(rs));
    if (!g) return g;
    rs = std::move(*g);
  } else if (clause.lazy_eligible && !clause.distinct && !clause.having) {
    rs.columns = std::move(names);
    rs.lazy = clause.items;
    return rs;
  } else {
    std::vector<Expression> prepared;
    prepared.reserve(clause.items.size());
    for (const ReturnItem& item : clause.items) prepared.push_back(fold_constant_expression(item.expression));
    if (auto err = project_rows_in_place(*this, prepared, names, rs.rows)) return unexpected(std::move(*err));
    if (clause.distinct) keep_distinct_rows(rs.rows, names);
  }

  rs.columns = std::move(names);
  rs.lazy.reset();
  if (clause.having) {
    alias_aggregate_columns(rs.rows, clause.items);
    return filter_rows(**clause.having, std::move(rs));
  }
  return rs;
}

}  // namespace ombrix::cypher
