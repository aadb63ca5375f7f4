// Comparisons between properties of two nodes of one pattern (b.age > a.age,
// a.id < b.id, b.age > a.age + 40), answered on values read once per node
// instead of through a row. Each side is a node's property, alone or joined
// with one constant by an arithmetic rule; the answer is the row WHERE's:
// a Null side (also a Null result of the join) is not true, integers meet
// floats and texts meet texts as compare_values orders them, and a join or
// comparison that fails is an error for the caller to hand on.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/core/pattern_matching/match_records.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

struct PairSide {
  std::string variable;
  std::string property;
  // The property joined with `constant` by this rule (the constant first
  // when `constant_first`); none: the property as it is.
  ExecResult<Value> (*join)(const Value&, const Value&) = nullptr;
  Value constant;
  bool constant_first = false;
};

struct PairComparison {
  PairSide left, right;
  ComparisonOp op = ComparisonOp::Equals;
};

// The comparison conjunct `p` when it has this form over two different
// variables (a parameter as the constant is read from `params`, and left
// to the row when it is missing); none otherwise.
std::optional<PairComparison> pair_comparison(const Predicate& p, const PatternParams* params);

// The values of node.<property> (as node_component reads it) over nodes,
// each node read once: integers apart, every other value kept aside.
class NodeValues {
 public:
  struct Read {
    bool is_int = false;
    int64_t i = 0;
    const Value* v = nullptr;  // when not an integer; nullptr: Null
  };

  NodeValues(const DirGraph& g, std::string property) : g_(g), property_(std::move(property)) {}

  // Reads every node of `nodes` now, from the column the graph keeps for
  // the property over the list when it is the type's list (`type`), else
  // from the records (on the worker pool when `pooled`). Afterwards read()
  // is safe on any thread.
  ExecResult<void> fill(const CypherExecutor& ex, const std::vector<uint32_t>& nodes,
                        std::optional<InternedKey> type, bool pooled);
  // fill() over the nodes `node` can match by its type: the type's list,
  // or every node when it has none.
  ExecResult<void> fill_type_of(const CypherExecutor& ex, const NodePattern& node);
  // Without fill(): read() keeps what it reads (one thread only).
  void keep_reads() { lazy_ = true; }
  bool filled() const { return filled_; }

  // The node's value; a node fill() did not cover is read into `scratch`.
  Read read(uint32_t node, Value& scratch) const;
  // The node's integer when fill() found one.
  bool int_at(uint32_t node, int64_t& out) const {
    if (node >= kinds_.size() || kinds_[node] != kInt) return false;
    out = ints_[node];
    return true;
  }

 private:
  enum Kind : uint8_t { kUnread = 0, kNull, kInt, kOther };
  Read slot_read(uint8_t kind, int64_t i) const;
  void put(Value v, uint8_t& kind, int64_t& i) const;

  const DirGraph& g_;
  std::string property_;
  bool lazy_ = false;
  bool filled_ = false;
  // Filled: per node index. Lazy: per node read so far.
  std::vector<uint8_t> kinds_;
  std::vector<int64_t> ints_;  // the integer, or the place in others_
  mutable absl::flat_hash_map<uint32_t, std::pair<uint8_t, int64_t>> kept_;
  mutable std::deque<Value> others_;  // stays in place as it grows
};

// One comparison over the values of its two sides' nodes.
class PairTest {
 public:
  PairTest(PairComparison c, const NodeValues* left, const NodeValues* right);
  const PairComparison& comparison() const { return c_; }
  // Whether the comparison holds for the left side's node `x` and the
  // right side's node `y`.
  ExecResult<bool> holds(uint32_t x, uint32_t y, const CypherExecutor* ex) const {
    // Two integers that stay integers after their sides' + or - of an
    // integer constant: compared here.
    int64_t a = 0, b = 0;
    if (ints_ && left_->int_at(x, a) && right_->int_at(y, b) && !__builtin_add_overflow(a, left_shift_, &a) &&
        !__builtin_add_overflow(b, right_shift_, &b)) {
      switch (c_.op) {
        case ComparisonOp::Equals: return a == b;
        case ComparisonOp::NotEquals: return a != b;
        case ComparisonOp::LessThan: return a < b;
        case ComparisonOp::LessThanEq: return a <= b;
        case ComparisonOp::GreaterThan: return a > b;
        case ComparisonOp::GreaterThanEq: return a >= b;
        default: break;
      }
    }
    return general(x, y, ex);
  }

 private:
  ExecResult<bool> general(uint32_t x, uint32_t y, const CypherExecutor* ex) const;

  PairComparison c_;
  // Both sides an integer property plus an integer constant (0 without a
  // join): the integer comparison above applies.
  bool ints_ = false;
  int64_t left_shift_ = 0, right_shift_ = 0;
  const NodeValues* left_;
  const NodeValues* right_;
};

}  // namespace ombrix::cypher
