// The blueprint expression language: the `where`, `set` and `agg` texts of
// a blueprint's compute list.
//
// `Expr::parse` turns a text into a tree (a pure function: no state, any
// thread); `Expr::eval` evaluates a tree against one row through an
// `ExprContext`. Trees are built once and only read afterwards, so one tree
// may be evaluated from several threads at once. Parsing limits nesting to
// 256 levels, which bounds the recursion of parsing and of evaluation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.h"
#include "graph/blueprint/expr/functions.h"
#include "graph/blueprint/expr/value.h"

namespace ombrix::blueprint {

// One lexical token. `Op` holds the operator text ("==", "+", ...).
struct ExprToken {
  enum class Kind : uint8_t { Int, Float, Str, Ident, Bool, Null, LParen, RParen, LBracket, RBracket, Comma, Eq, Op };
  explicit ExprToken(Kind k) : kind(k) {}

  Kind kind;
  int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;
  std::string text;  // Str, Ident, Op

  // The plain form: `Int(42)`, `Float(1.0)`, `Str("a")`, `Op("+")`, `RParen`.
  std::string display() const;
};

// "None" at the end of the tokens, else "Some(" + plain form + ")".
std::string display_optional_token(const ExprToken* token);
// "[" + plain forms joined by ", " + "]".
std::string display_token_list(const std::vector<ExprToken>& tokens, size_t from);

// The whole text as tokens, or the parse message of the first fault.
Expected<std::vector<ExprToken>, std::string> tokenize(std::string_view text);

enum class UnaryOp : uint8_t { Neg, Not };
enum class BinOp : uint8_t { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, And, Or, In };

// `Add`, `Sub`, ... as operators are shown in messages.
std::string_view bin_op_name(BinOp op);

// The value of an identifier in the current row; nothing when the row has
// no such name.
class ExprContext {
 public:
  virtual ~ExprContext() = default;
  virtual std::optional<ExprValue> lookup(std::string_view name) const = 0;
};

struct Expr;

struct CallArg {
  std::optional<std::string> name;  // written `name = value`
  std::unique_ptr<Expr> value;
};

struct Expr {
  struct Literal {
    ExprValue value;  // null, bool, int, float or string
  };
  struct Ident {
    std::string name;  // "*" for the star argument of count(*)
  };
  struct Prefix {
    UnaryOp op;
    std::unique_ptr<Expr> operand;
  };
  struct Infix {
    BinOp op;
    std::unique_ptr<Expr> lhs;
    std::unique_ptr<Expr> rhs;
  };
  struct Call {
    std::string name;
    std::vector<CallArg> args;
    FunctionId fn = FunctionId::Unknown;  // `name` resolved once, when parsed
  };
  struct List {
    std::vector<Expr> items;
  };

  std::variant<Literal, Ident, Prefix, Infix, Call, List> node;

  static Expected<Expr, BlueprintExprError> parse(std::string_view text);

  // Evaluates the tree against the row of `context`; the first error ends
  // evaluation. `&&` and `||` skip their right side when the left decides;
  // every other node evaluates all of its operands.
  Expected<ExprValue, BlueprintExprError> eval(const ExprContext& context) const;

  // The built-in functions over evaluated arguments.
  static Expected<ExprValue, BlueprintExprError> call_function(std::string_view name, std::vector<ExprValue>& args);
};

// null false; bools themselves; numbers when neither 0 nor NaN; strings and
// lists when not empty.
bool is_truthy(const ExprValue& value);
// sum, avg, last, count, first and count_distinct: computed by the aggregate
// operation, refused anywhere else.
bool is_aggregate_function(std::string_view name);
// Equality of `==`, `!=` and `in`: never fails; ints and floats compare as
// numbers, NaN equals nothing, other kinds only their own kind.
bool values_equal(const ExprValue& a, const ExprValue& b);

}  // namespace ombrix::blueprint
