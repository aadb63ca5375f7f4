// Expressions and conditions over columns of numbers: the bindings of a
// clause chain laid out as slots fixed when the chain is planned, each slot a
// column of Int64 or Float64 values without nulls, evaluated a chunk of rows
// at a time.
//
// Only what gives exactly the row-at-a-time answer is compiled: literals and
// parameters holding numbers, slots, + - * / %, unary minus, abs() and
// toFloat(), and the comparisons, IN over a list of numbers, AND, OR, XOR and
// NOT over them. Kinds are known when compiled
// (an Int64 meeting a Float64 is widened as the row evaluator widens it), so a
// result never depends on the data. Where the row evaluator would give Null
// (a division or modulo by zero) or fail (an integer overflow), evaluation
// gives up instead (`false`), and the caller answers the query the general
// way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher::columnar {

enum class Kind : uint8_t { Int, Float };

// Rows per chunk: the scratch columns of a chunk stay in the cache.
inline constexpr size_t kChunkRows = 2048;

// A read-only view of one column over the rows of a chunk or a table.
struct ColumnView {
  Kind kind = Kind::Int;
  const int64_t* ints = nullptr;
  const double* floats = nullptr;

  ColumnView offset(size_t rows) const {
    return ColumnView{kind, ints ? ints + rows : nullptr, floats ? floats + rows : nullptr};
  }
};

// An owned column.
struct Column {
  Kind kind = Kind::Int;
  std::vector<int64_t> ints;
  std::vector<double> floats;

  size_t size() const { return kind == Kind::Int ? ints.size() : floats.size(); }
  ColumnView view() const { return ColumnView{kind, ints.data(), floats.data()}; }
  void append(const ColumnView& v, size_t n) {
    if (kind == Kind::Int) ints.insert(ints.end(), v.ints, v.ints + n);
    else floats.insert(floats.end(), v.floats, v.floats + n);
  }
};

// The names and kinds of the slots a clause sees.
struct Layout {
  std::vector<std::string> names;
  std::vector<Kind> kinds;

  // The slot bound to `name`, or -1.
  int find(std::string_view name) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return static_cast<int>(i);
    return -1;
  }
};

// A result over the rows of a chunk: a column, or one number for all rows.
struct Operand {
  bool constant = false;
  int64_t int_value = 0;
  double float_value = 0.0;
  ColumnView column;
};

// One compiled expression: its nodes in evaluation order (children first),
// the last one the result.
class Program {
 public:
  Kind kind() const { return nodes_.back().kind; }
  // The slot the program only reads, or -1.
  int bare_slot() const { return nodes_.size() == 1 && nodes_[0].op == Op::Slot ? static_cast<int>(nodes_[0].slot) : -1; }
  // The result over `n` rows of `env` (one view per slot), or nothing where
  // the row evaluator would give Null. The view lives until the next run.
  std::optional<ColumnView> run(const ColumnView* env, size_t n);
  // The same, a constant left as one number.
  std::optional<Operand> evaluate(const ColumnView* env, size_t n);

 private:
  friend class Compiler;
  enum class Op : uint8_t { Slot, Const, ToFloat, Add, Sub, Mul, Div, Mod, Neg, Abs };
  struct Node {
    Op op = Op::Const;
    Kind kind = Kind::Int;
    uint32_t slot = 0;
    int64_t int_value = 0;
    double float_value = 0.0;
    int a = -1;
    int b = -1;
    std::vector<int64_t> ints;    // the node's result for one chunk
    std::vector<double> floats;
  };
  std::vector<Node> nodes_;
  std::vector<Operand> results_;
};

// One compiled condition; rows where it is true are kept.
class Condition {
 public:
  // One byte per row (1 true, 0 false), or nothing (as Program::run).
  std::optional<const uint8_t*> run(const ColumnView* env, size_t n);

 private:
  friend class Compiler;
  enum class Op : uint8_t { Compare, And, Or, Xor, Not };
  struct Node {
    Op op = Op::Compare;
    ComparisonOp compare = ComparisonOp::Equals;
    int left = -1;   // programs of a comparison, else condition nodes
    int right = -1;
    std::vector<uint8_t> mask;
  };
  std::vector<Node> nodes_;
  std::vector<Program> programs_;
};

// Compiles against a layout; nothing when the tree holds anything outside
// the compiled subset. Subtrees of literals and parameters alone are
// evaluated once by the row evaluator and must give a number.
class Compiler {
 public:
  Compiler(const CypherExecutor& ex, const Layout& layout) : ex_(ex), layout_(layout) {}
  std::optional<Program> expression(const Expression& e) const;
  std::optional<Condition> condition(const Predicate& p) const;

 private:
  int add(Program& prog, const Expression& e) const;
  int add(Condition& cond, const Predicate& p) const;
  static int widen(Program& prog, int node);

  const CypherExecutor& ex_;
  const Layout& layout_;
};

}  // namespace ombrix::cypher::columnar
