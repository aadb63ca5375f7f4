// Streaming aggregation: an aggregating RETURN or WITH of the simple form
// (grouping items that are variables or properties of variables, aggregates
// that are single count/sum/avg/min/max calls) folds the rows one by one
// into per-group accumulators instead of grouping a whole table; a following
// ORDER BY + LIMIT k keeps only k rows in a bounded heap.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/aggregate_support.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// Rows read once, front to back; a row is released as soon as it is read.
class RowStream {
 public:
  RowStream() = default;
  RowStream(std::vector<std::string> columns, std::vector<BindingRow> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& columns() const { return columns_; }
  size_t remaining() const { return rows_.size() - next_; }
  // Hands every row not read yet to `visit`, in order, leaving them
  // unread; stops at the first row for which it returns false.
  template <class Visit>
  bool visit_remaining(Visit visit) const {
    for (size_t i = next_; i < rows_.size(); ++i)
      if (!visit(rows_[i])) return false;
    return true;
  }
  // The next row, moved out of the stream; nothing at the end.
  std::optional<BindingRow> next() {
    if (next_ == rows_.size()) {
      rows_.clear();
      return std::nullopt;
    }
    BindingRow row = std::move(rows_[next_]);
    rows_[next_++] = BindingRow{};
    return row;
  }

 private:
  std::vector<std::string> columns_;
  std::vector<BindingRow> rows_;
  size_t next_ = 0;
};

struct AggregateSpec {
  AggregateKind kind = AggregateKind::CountRows;
  std::optional<Expression> argument;         // absent for count(*)
  std::optional<std::string> node_variable;   // the argument, when it is a bare variable
  bool distinct = false;
};

// The specs of a clause whose items have the simple form, else nothing:
// every aggregate item a count/sum/avg/mean/average/min/max call with one
// argument, every other item a variable or a property of a variable.
std::optional<std::vector<AggregateSpec>> streaming_specs(const std::vector<ReturnItem>& items);

// Folds the stream into one row per group (groups by key value, in order of
// first appearance). Keys that all read one node variable bound to a node
// in every row group by the node first, each node's values read once: the
// groups are the nodes when the keys tell nodes apart (the node itself, or
// its id over nodes of one type), else the nodes' groups merge by value
// (for counts only, which merge exactly). The rows keep the node bindings of the grouping items'
// variables, and the relationship and path bindings of bare-variable keys,
// taken from each group's first row.
ExecResult<RowStream> stream_aggregate(const CypherExecutor& ex, RowStream input, const std::vector<ReturnItem>& items,
                                       bool distinct, const std::vector<size_t>& group_positions,
                                       const std::vector<size_t>& aggregate_positions,
                                       const std::vector<AggregateSpec>& specs);

// At most k rows in ORDER BY order; rows equal on every key keep their input
// order, as under the full stable sort, so a row that ties with the last
// kept row never displaces it.
ExecResult<RowStream> stream_top_k(const CypherExecutor& ex, RowStream input, const std::vector<OrderItem>& order,
                                   size_t k);

ResultSet collect_stream(RowStream stream);

}  // namespace ombrix::cypher
