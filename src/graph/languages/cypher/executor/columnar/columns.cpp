/*
 * Compiles arithmetic and conditions over numeric columns into flat node lists and runs those
 * lists one chunk of rows at a time. Compiler walks a tree and appends children before parents,
 * and a part it cannot compile sends -1 up to the root. Program and Condition then go through
 * their nodes once, front to back, and take the last one as the result. A Condition owns two
 * Programs per comparison and joins the outcomes as byte masks. Computed results live in buffers
 * inside the nodes and the next call overwrites them, so one compiled object cannot serve two
 * calls at once. An empty optional rejects the whole chunk, not single rows.
 */
#include "graph/languages/cypher/executor/columnar/columns.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace ombrix::cypher::columnar {
namespace {

// Its magnitude is one more than the largest Int64, so neither its absolute value nor its quotient
// by -1 fits in an Int64.
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// T must match the kind of the operand: the views built in evaluate() leave the pointer of the
// other kind null.
template <class T>
const T* column_of(const Operand& o) {
  if constexpr (std::is_same_v<T, int64_t>) return o.column.ints;
  else return o.column.floats;
}

template <class T>
T constant_of(const Operand& o) {
  if constexpr (std::is_same_v<T, int64_t>) return o.int_value;
  else return o.float_value;
}

// out[j] = f(a[j], b[j]) with either side possibly one number for all rows
// (both constant never reaches here: such subtrees are folded when compiled).
template <class T, class R, class F>
void binary(const Operand& a, const Operand& b, size_t n, R* out, F f) {
  // For a constant side this pointer is null; the branches below read the number instead and never
  // index it.
  const T* pa = column_of<T>(a);
  const T* pb = column_of<T>(b);
  if (!a.constant && !b.constant) {
    for (size_t j = 0; j < n; ++j) out[j] = f(pa[j], pb[j]);
  } else if (!a.constant) {
    const T cb = constant_of<T>(b);
    for (size_t j = 0; j < n; ++j) out[j] = f(pa[j], cb);
  } else if (!b.constant) {
    const T ca = constant_of<T>(a);
    for (size_t j = 0; j < n; ++j) out[j] = f(ca, pb[j]);
  } else {
    // A comparison such as 1 < 2 has one constant program on each side. f runs once and its
    // result, here 1, fills all n rows.
    const R r = f(constant_of<T>(a), constant_of<T>(b));
    for (size_t j = 0; j < n; ++j) out[j] = r;
  }
}

// Whether a divisor is zero in some row: the row evaluator gives Null there.
template <class T>
bool any_zero(const Operand& o, size_t n) {
  // A constant zero divisor counts even when n is 0. For doubles, -0.0 equals 0 and is caught too,
  // while NaN is not.
  if (o.constant) return constant_of<T>(o) == T(0);
  const T* p = column_of<T>(o);
  bool zero = false;
  for (size_t j = 0; j < n; ++j) zero |= p[j] == T(0);
  return zero;
}

// Int64 arithmetic that notes an overflow in `overflow` (the row evaluator
// fails there, so the chunk is given back to it for the error).
template <class F>
auto checked(bool& overflow, F f) {
  // The flag is captured by reference, so copies of the closure passed by value still report to
  // the caller's variable, which must outlive them. After an overflow r holds the wrapped value;
  // the caller has to test the flag before using the column.
  return [&overflow, f](int64_t a, int64_t b) {
    int64_t r = 0;
    overflow |= f(a, b, &r);
    return r;
  };
}
bool add_overflows(int64_t a, int64_t b, int64_t* r) { return __builtin_add_overflow(a, b, r); }
bool sub_overflows(int64_t a, int64_t b, int64_t* r) { return __builtin_sub_overflow(a, b, r); }
bool mul_overflows(int64_t a, int64_t b, int64_t* r) { return __builtin_mul_overflow(a, b, r); }

// Writes exactly 0 or 1 per row, which the bitwise steps in Condition::run depend on. Both
// operands must hold values of type T; the compiler has widened them to one kind beforehand. With
// doubles, a NaN on either side gives 1 for NotEquals and 0 for the others.
template <class T>
void compare(const Operand& a, const Operand& b, ComparisonOp op, size_t n, uint8_t* out) {
  switch (op) {
    case ComparisonOp::Equals: binary<T>(a, b, n, out, [](T x, T y) -> uint8_t { return x == y; }); return;
    case ComparisonOp::NotEquals: binary<T>(a, b, n, out, [](T x, T y) -> uint8_t { return x != y; }); return;
    case ComparisonOp::LessThan: binary<T>(a, b, n, out, [](T x, T y) -> uint8_t { return x < y; }); return;
    case ComparisonOp::LessThanEq: binary<T>(a, b, n, out, [](T x, T y) -> uint8_t { return x <= y; }); return;
    case ComparisonOp::GreaterThan: binary<T>(a, b, n, out, [](T x, T y) -> uint8_t { return x > y; }); return;
    case ComparisonOp::GreaterThanEq: binary<T>(a, b, n, out, [](T x, T y) -> uint8_t { return x >= y; }); return;
    case ComparisonOp::RegexMatch: return;  // never compiled
  }
}

// abs(x) and toFloat(x) with one argument (further arguments would go
// unevaluated in the row evaluator; such calls are left to it).
bool is_unary_function(const expr::FunctionCall& call) {
  // The name match is exact, so only the lower-case spellings are accepted.
  return !call.distinct && call.args.size() == 1 && (call.name == "abs" || call.name == "tofloat");
}

// Literals and parameters joined by arithmetic: the same number in every row.
bool closed(const Expression& e) {
  switch (e.tag()) {
    case ExprTag::Literal:
    case ExprTag::Parameter: return true;
    case ExprTag::Add: return closed(*e.as<expr::Add>()->left) && closed(*e.as<expr::Add>()->right);
    case ExprTag::Subtract: return closed(*e.as<expr::Subtract>()->left) && closed(*e.as<expr::Subtract>()->right);
    case ExprTag::Multiply: return closed(*e.as<expr::Multiply>()->left) && closed(*e.as<expr::Multiply>()->right);
    case ExprTag::Divide: return closed(*e.as<expr::Divide>()->left) && closed(*e.as<expr::Divide>()->right);
    case ExprTag::Modulo: return closed(*e.as<expr::Modulo>()->left) && closed(*e.as<expr::Modulo>()->right);
    case ExprTag::Negate: return closed(*e.as<expr::Negate>()->operand);
    case ExprTag::FunctionCall: {
      const auto& call = *e.as<expr::FunctionCall>();
      return is_unary_function(call) && closed(call.args[0]);
    }
    // A Variable ends up here, so one slot anywhere makes the tree open: 2 * 3 + $p is closed, x +
    // 2 * 3 is not, though its right side is.
    default: return false;
  }
}

}  // namespace

// ---- evaluation -------------------------------------------------------------------

std::optional<Operand> Program::evaluate(const ColumnView* env, size_t n) {
  // Sized before the loop because r, a and b are references into this vector; growing it inside
  // the loop would leave them dangling.
  results_.resize(nodes_.size());
  for (size_t i = 0; i < nodes_.size(); ++i) {
    Node& node = nodes_[i];
    Operand& r = results_[i];
    r = Operand{};
    switch (node.op) {
      // No copy is made: the result aliases the caller's column, so env's data has to outlive the
      // use of the result.
      case Op::Slot: r.column = env[node.slot]; continue;
      case Op::Const:
        r.constant = true;
        r.int_value = node.int_value;
        r.float_value = node.float_value;
        continue;
      case Op::ToFloat: {
        const Operand& a = results_[static_cast<size_t>(node.a)];
        if (a.constant) {
          r.constant = true;
          r.float_value = static_cast<double>(a.int_value);
          continue;
        }
        node.floats.resize(n);
        for (size_t j = 0; j < n; ++j) node.floats[j] = static_cast<double>(a.column.ints[j]);
        r.column = ColumnView{Kind::Float, nullptr, node.floats.data()};
        continue;
      }
      case Op::Abs: {
        // The smallest Int64 has no absolute value: the row evaluator fails.
        const Operand& a = results_[static_cast<size_t>(node.a)];
        // The operand is read as a column without testing for a constant: with a constant operand
        // the whole call would be closed and folded by Compiler::add. The same holds for Neg.
        if (node.kind == Kind::Int) {
          node.ints.resize(n);
          bool smallest = false;
          for (size_t j = 0; j < n; ++j) {
            const int64_t v = a.column.ints[j];
            smallest |= v == kInt64Min;
            node.ints[j] = v < 0 ? -v : v;
          }
          if (smallest) return std::nullopt;
          r.column = ColumnView{Kind::Int, node.ints.data(), nullptr};
        } else {
          node.floats.resize(n);
          for (size_t j = 0; j < n; ++j) node.floats[j] = std::fabs(a.column.floats[j]);
          r.column = ColumnView{Kind::Float, nullptr, node.floats.data()};
        }
        continue;
      }
      case Op::Neg: {
        const Operand& a = results_[static_cast<size_t>(node.a)];
        if (node.kind == Kind::Int) {
          node.ints.resize(n);
          bool overflow = false;
          // Negation is computed as 0 - v, so the subtraction check also covers it: 0 - (-5) gives
          // 5, and only the smallest Int64 sets the flag.
          auto negate = checked(overflow, sub_overflows);
          for (size_t j = 0; j < n; ++j) node.ints[j] = negate(0, a.column.ints[j]);
          if (overflow) return std::nullopt;
          r.column = ColumnView{Kind::Int, node.ints.data(), nullptr};
        } else {
          node.floats.resize(n);
          // A true sign flip, unlike 0 - v: 0.0 becomes -0.0.
          for (size_t j = 0; j < n; ++j) node.floats[j] = -a.column.floats[j];
          r.column = ColumnView{Kind::Float, nullptr, node.floats.data()};
        }
        continue;
      }
      default: break;
    }
    // Only the binary operations get this far. Both indexes are below i, so the operands are
    // already filled in for this chunk, and Compiler::add has given them the same kind as the
    // node.
    const Operand& a = results_[static_cast<size_t>(node.a)];
    const Operand& b = results_[static_cast<size_t>(node.b)];
    if (node.kind == Kind::Int) {
      node.ints.resize(n);
      int64_t* out = node.ints.data();
      bool overflow = false;
      switch (node.op) {
        case Op::Add: binary<int64_t>(a, b, n, out, checked(overflow, add_overflows)); break;
        case Op::Sub: binary<int64_t>(a, b, n, out, checked(overflow, sub_overflows)); break;
        case Op::Mul: binary<int64_t>(a, b, n, out, checked(overflow, mul_overflows)); break;
        case Op::Div:
          // Has to come before the division loop, since an integer division by zero is undefined
          // in C++. One zero in the chunk is enough to give up on all its rows.
          if (any_zero<int64_t>(b, n)) return std::nullopt;
          binary<int64_t>(a, b, n, out, [&overflow](int64_t x, int64_t y) {
            // The one quotient that overflows with a nonzero divisor. Returning x is only a
            // placeholder, as the flag discards the chunk.
            if (x == kInt64Min && y == -1) {
              overflow = true;
              return x;
            }
            return x / y;
          });
          break;
        case Op::Mod:
          if (any_zero<int64_t>(b, n)) return std::nullopt;
          // The remainder by -1 is 0 for any x. Answering it directly avoids the smallest Int64 %
          // -1, which is undefined in C++, so unlike division this case needs no overflow flag.
          binary<int64_t>(a, b, n, out, [](int64_t x, int64_t y) { return y == -1 ? int64_t{0} : x % y; });
          break;
        default: return std::nullopt;
      }
      if (overflow) return std::nullopt;
      r.column = ColumnView{Kind::Int, out, nullptr};
    } else {
      node.floats.resize(n);
      double* out = node.floats.data();
      switch (node.op) {
        case Op::Add: binary<double>(a, b, n, out, [](double x, double y) { return x + y; }); break;
        case Op::Sub: binary<double>(a, b, n, out, [](double x, double y) { return x - y; }); break;
        case Op::Mul: binary<double>(a, b, n, out, [](double x, double y) { return x * y; }); break;
        case Op::Div:
          // A double division by zero would quietly yield an infinity or NaN, so the zero test is
          // needed here as well.
          if (any_zero<double>(b, n)) return std::nullopt;
          binary<double>(a, b, n, out, [](double x, double y) { return x / y; });
          break;
        case Op::Mod:
          if (any_zero<double>(b, n)) return std::nullopt;
          binary<double>(a, b, n, out, [](double x, double y) { return std::fmod(x, y); });
          break;
        default: return std::nullopt;
      }
      r.column = ColumnView{Kind::Float, nullptr, out};
    }
  }
  return results_.back();
}

std::optional<ColumnView> Program::run(const ColumnView* env, size_t n) {
  std::optional<Operand> r = evaluate(env, n);
  if (!r) return std::nullopt;
  // The view points either into a node's buffer or, for a program that is a bare slot, straight at
  // the caller's column.
  if (!r->constant) return r->column;
  // One number for every row, written out.
  Node& root = nodes_.back();
  // The kind decides which number is valid: after a constant is widened, its float_value is the
  // one to read.
  if (root.kind == Kind::Int) {
    root.ints.assign(n, r->int_value);
    return ColumnView{Kind::Int, root.ints.data(), nullptr};
  }
  root.floats.assign(n, r->float_value);
  return ColumnView{Kind::Float, nullptr, root.floats.data()};
}

// Fills one mask per node, children first. There is no short circuit: in x <> 0 AND 10 / x > 1 the
// division runs over the whole chunk, so a single row with x = 0 gives up even though the left
// side is false there.
std::optional<const uint8_t*> Condition::run(const ColumnView* env, size_t n) {
  for (Node& node : nodes_) {
    node.mask.resize(n);
    uint8_t* out = node.mask.data();
    switch (node.op) {
      case Op::Compare: {
        Program& lp = programs_[static_cast<size_t>(node.left)];
        Program& rp = programs_[static_cast<size_t>(node.right)];
        // The two sides are separate programs with their own buffers, so evaluating the right one
        // leaves the left result intact.
        std::optional<Operand> l = lp.evaluate(env, n);
        if (!l) return std::nullopt;
        std::optional<Operand> r = rp.evaluate(env, n);
        if (!r) return std::nullopt;
        // Testing the left kind is enough, because the compiler makes both sides of a comparison
        // the same kind.
        if (lp.kind() == Kind::Int) compare<int64_t>(*l, *r, node.compare, n, out);
        else compare<double>(*l, *r, node.compare, n, out);
        break;
      }
      case Op::And:
      case Op::Or:
      case Op::Xor: {
        const uint8_t* a = nodes_[static_cast<size_t>(node.left)].mask.data();
        const uint8_t* b = nodes_[static_cast<size_t>(node.right)].mask.data();
        if (node.op == Op::And) for (size_t j = 0; j < n; ++j) out[j] = a[j] & b[j];
        else if (node.op == Op::Or) for (size_t j = 0; j < n; ++j) out[j] = a[j] | b[j];
        else for (size_t j = 0; j < n; ++j) out[j] = a[j] ^ b[j];
        break;
      }
      case Op::Not: {
        const uint8_t* a = nodes_[static_cast<size_t>(node.left)].mask.data();
        // Flipping the lowest bit is a logical NOT only because masks hold nothing but 0 and 1.
        for (size_t j = 0; j < n; ++j) out[j] = a[j] ^ 1;
        break;
      }
    }
  }
  return nodes_.back().mask.data();
}

// ---- compilation ------------------------------------------------------------------

int Compiler::widen(Program& prog, int node) {
  Program::Node& from = prog.nodes_[static_cast<size_t>(node)];
  if (from.kind == Kind::Float) return node;
  // A constant is converted in place, which costs nothing per row. This is sound because the nodes
  // form a tree and a node has a single parent.
  if (from.op == Program::Op::Const) {
    from.kind = Kind::Float;
    from.float_value = static_cast<double>(from.int_value);
    return node;
  }
  Program::Node cast;
  cast.op = Program::Op::ToFloat;
  cast.kind = Kind::Float;
  cast.a = node;
  // May reallocate the node list, so the reference taken above must not be used after this point.
  prog.nodes_.push_back(std::move(cast));
  return static_cast<int>(prog.nodes_.size() - 1);
}

// Appends the nodes for e and returns the index of its root, or -1. After a failure, nodes already
// added stay in prog, so the caller has to drop the whole program.
int Compiler::add(Program& prog, const Expression& e) const {
  Program::Node node;
  if (closed(e)) {
    // An empty row is enough, since a closed tree reads no variables.
    ExecResult<Value> v = ex_.evaluate_expression(e, BindingRow{});
    if (!v) return -1;
    node.op = Program::Op::Const;
    if (v->tag() == ValueTag::Int64) {
      node.kind = Kind::Int;
      node.int_value = v->as_int64();
    } else if (v->tag() == ValueTag::Float64) {
      node.kind = Kind::Float;
      node.float_value = v->as_float64();
    } else {
      // A closed tree can still give something other than a number, such as a string literal; the
      // whole expression is then refused.
      return -1;
    }
    prog.nodes_.push_back(std::move(node));
    return static_cast<int>(prog.nodes_.size() - 1);
  }
  const Expression* left = nullptr;
  const Expression* right = nullptr;
  switch (e.tag()) {
    case ExprTag::Variable: {
      const int slot = layout_.find(e.as<expr::Variable>()->name);
      if (slot < 0) return -1;
      node.op = Program::Op::Slot;
      node.slot = static_cast<uint32_t>(slot);
      node.kind = layout_.kinds[static_cast<size_t>(slot)];
      prog.nodes_.push_back(std::move(node));
      return static_cast<int>(prog.nodes_.size() - 1);
    }
    case ExprTag::Negate: {
      const int a = add(prog, *e.as<expr::Negate>()->operand);
      if (a < 0) return -1;
      node.op = Program::Op::Neg;
      node.kind = prog.nodes_[static_cast<size_t>(a)].kind;
      node.a = a;
      prog.nodes_.push_back(std::move(node));
      return static_cast<int>(prog.nodes_.size() - 1);
    }
    case ExprTag::FunctionCall: {
      const auto& call = *e.as<expr::FunctionCall>();
      if (!is_unary_function(call)) return -1;
      const int a = add(prog, call.args[0]);
      if (a < 0) return -1;
      // toFloat needs no operation of its own: a Float argument is returned unchanged and an Int
      // one gets a cast.
      if (call.name == "tofloat") return widen(prog, a);
      node.op = Program::Op::Abs;
      node.kind = prog.nodes_[static_cast<size_t>(a)].kind;
      node.a = a;
      prog.nodes_.push_back(std::move(node));
      return static_cast<int>(prog.nodes_.size() - 1);
    }
    case ExprTag::Add:
      node.op = Program::Op::Add;
      left = &*e.as<expr::Add>()->left;
      right = &*e.as<expr::Add>()->right;
      break;
    case ExprTag::Subtract:
      node.op = Program::Op::Sub;
      left = &*e.as<expr::Subtract>()->left;
      right = &*e.as<expr::Subtract>()->right;
      break;
    case ExprTag::Multiply:
      node.op = Program::Op::Mul;
      left = &*e.as<expr::Multiply>()->left;
      right = &*e.as<expr::Multiply>()->right;
      break;
    case ExprTag::Divide:
      node.op = Program::Op::Div;
      left = &*e.as<expr::Divide>()->left;
      right = &*e.as<expr::Divide>()->right;
      break;
    case ExprTag::Modulo:
      node.op = Program::Op::Mod;
      left = &*e.as<expr::Modulo>()->left;
      right = &*e.as<expr::Modulo>()->right;
      break;
    default: return -1;
  }
  int a = add(prog, *left);
  if (a < 0) return -1;
  int b = add(prog, *right);
  if (b < 0) return -1;
  // Int only when both sides are Int. With x = 7, x / 2 truncates to 3, whereas x / 2.0 widens x
  // and gives 3.5.
  const bool ints = prog.nodes_[static_cast<size_t>(a)].kind == Kind::Int &&
                    prog.nodes_[static_cast<size_t>(b)].kind == Kind::Int;
  if (!ints) {
    // For an Int slot i, i + 1.5 becomes Slot, Const 1.5, ToFloat of node 0, then Add of nodes 2
    // and 1. The cast lands after the right operand but still before its parent, so the order
    // holds.
    a = widen(prog, a);
    b = widen(prog, b);
  }
  node.kind = ints ? Kind::Int : Kind::Float;
  node.a = a;
  node.b = b;
  prog.nodes_.push_back(std::move(node));
  return static_cast<int>(prog.nodes_.size() - 1);
}

std::optional<Program> Compiler::expression(const Expression& e) const {
  Program prog;
  if (add(prog, e) < 0) return std::nullopt;
  return prog;
}

// Returns the index of the condition node for p, which is also the last one added, or -1. As with
// expressions, a failure leaves cond half built.
int Compiler::add(Condition& cond, const Predicate& p) const {
  Condition::Node node;
  switch (p.tag()) {
    case PredTag::Comparison: {
      const auto& c = *p.as<pred::Comparison>();
      if (c.op == ComparisonOp::RegexMatch) return -1;
      std::optional<Program> l = expression(*c.left);
      if (!l) return -1;
      std::optional<Program> r = expression(*c.right);
      if (!r) return -1;
      // A Float64 meets an Int64 as its double, as values compare.
      if (l->kind() != r->kind()) {
        Program& narrow = l->kind() == Kind::Int ? *l : *r;
        // Widening the last node keeps the result last: a constant changes in place, and otherwise
        // the cast becomes the new root. For an Int slot x, x = 1.5 turns the left program into
        // Slot, ToFloat.
        widen(narrow, static_cast<int>(narrow.nodes_.size() - 1));
      }
      node.op = Condition::Op::Compare;
      node.compare = c.op;
      cond.programs_.push_back(std::move(*l));
      node.left = static_cast<int>(cond.programs_.size() - 1);
      cond.programs_.push_back(std::move(*r));
      node.right = static_cast<int>(cond.programs_.size() - 1);
      break;
    }
    case PredTag::And:
    case PredTag::Or:
    case PredTag::Xor: {
      const Predicate* l = nullptr;
      const Predicate* r = nullptr;
      if (const auto* x = p.as<pred::And>()) {
        node.op = Condition::Op::And;
        l = &*x->left;
        r = &*x->right;
      } else if (const auto* y = p.as<pred::Or>()) {
        node.op = Condition::Op::Or;
        l = &*y->left;
        r = &*y->right;
      } else {
        const auto* z = p.as<pred::Xor>();
        node.op = Condition::Op::Xor;
        l = &*z->left;
        r = &*z->right;
      }
      node.left = add(cond, *l);
      if (node.left < 0) return -1;
      node.right = add(cond, *r);
      if (node.right < 0) return -1;
      break;
    }
    case PredTag::In: {
      // Without Null items membership is two-valued: equal to one of them.
      const auto& in = *p.as<pred::In>();
      if (in.list.empty()) return -1;
      // Builds a left-leaning chain of ORs. For x IN [1, 2, 3] the nodes are 0: x = 1, 1: x = 2,
      // 2: 0 OR 1, 3: x = 3, 4: 2 OR 3, and 4 is returned. The tested expression is compiled anew
      // for each item, so it is also evaluated once per item. A Null item is no number and makes
      // the whole list fail to compile.
      int acc = -1;
      for (const Expression& item : in.list) {
        pred::Comparison eq;
        eq.left = ExprBox(*in.expr);
        eq.op = ComparisonOp::Equals;
        eq.right = ExprBox(item);
        const int one = add(cond, Predicate(std::move(eq)));
        if (one < 0) return -1;
        if (acc < 0) {
          acc = one;
          continue;
        }
        Condition::Node either;
        either.op = Condition::Op::Or;
        either.left = acc;
        either.right = one;
        cond.nodes_.push_back(std::move(either));
        acc = static_cast<int>(cond.nodes_.size() - 1);
      }
      return acc;
    }
    case PredTag::Not:
      node.op = Condition::Op::Not;
      node.left = add(cond, *p.as<pred::Not>()->operand);
      if (node.left < 0) return -1;
      break;
    default: return -1;
  }
  // Pushed only after the operands, so their indexes are smaller and run() finds their masks
  // ready.
  cond.nodes_.push_back(std::move(node));
  return static_cast<int>(cond.nodes_.size() - 1);
}

std::optional<Condition> Compiler::condition(const Predicate& p) const {
  Condition cond;
  if (add(cond, p) < 0) return std::nullopt;
  return cond;
}

}  // namespace ombrix::cypher::columnar
