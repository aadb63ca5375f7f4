// The expression language of calculate(): a tokenizer, a recursive-descent
// parser, the expression tree and its evaluation against property objects
// (maps from property name to Value, built by the calculation engine from a
// node's or a connection's properties).
//
// Grammar: an optional aggregate call around the whole expression
// (`sum(price * qty)`), else sums of products of numbers, property names and
// parenthesised expressions. There is no unary minus, and an aggregate can
// only stand alone at the top. Tokens left over after a complete expression
// are refused ("Unexpected token after expression").
//
// Arithmetic never wraps: an integer sum, difference or product that does not
// fit its kind becomes a Float64. Evaluation is pure; the one side effect is
// the all-failed warning of calc_evaluate_objects on standard output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "datatypes/values.h"

namespace ombrix {

enum class AggregateKind : uint8_t { Sum, Mean, Std, Min, Max, Count };

// The kind a word names ("sum"; "mean", "avg", "average"; "std"; "min";
// "max"; "count"), compared in lower case; none for any other word.
std::optional<AggregateKind> aggregate_kind_from_name(std::string_view word);

// A character that continues a word: ASCII letters, digits and "_", and
// non-ASCII alphabetic or numeric characters.
bool calc_is_word_char(char32_t cp);

struct CalcToken {
  enum class Kind : uint8_t { Number, Identifier, Plus, Minus, Multiply, Divide, LParen, RParen, Aggregate };
  Kind kind = Kind::Number;
  double number = 0;        // Number
  std::string text;         // Identifier, as written
  AggregateKind aggregate{};  // Aggregate
};

// Never fails: a character outside the language empties the whole list (its
// parse then fails with "Unexpected end of expression").
std::vector<CalcToken> calc_tokenize(std::string_view text);

struct CalcExpr {
  enum class Kind : uint8_t { Number, Property, Add, Subtract, Multiply, Divide, Aggregate };
  Kind kind = Kind::Number;
  double number = 0;           // Number
  std::string name;            // Property
  AggregateKind aggregate{};   // Aggregate
  std::unique_ptr<CalcExpr> left;   // binary operators; the operand of Aggregate
  std::unique_ptr<CalcExpr> right;  // binary operators
};

Expected<CalcExpr, std::string> calc_parse(const std::vector<CalcToken>& tokens);

// Names of every Property node, sorted by bytes, each once.
std::vector<std::string> calc_referenced_properties(const CalcExpr& expr);
bool calc_contains_aggregate(const CalcExpr& expr);

using PropertyObject = absl::flat_hash_map<std::string, Value>;

// One object: a Value or an evaluation message.
Expected<Value, std::string> calc_evaluate_object(const CalcExpr& expr, const PropertyObject& object);

// An aggregate of the numbers its operand gave, in order: what
// calc_evaluate_objects computes once the numbers are collected.
Value calc_aggregate_numbers(AggregateKind kind, const std::vector<double>& numbers);

// An aggregate over all objects, or a plain evaluation of exactly one. When
// objects were given and every evaluation failed, prints
// "Warning: All evaluations failed. Sample errors: [...]" on standard output.
Expected<Value, std::string> calc_evaluate_objects(const CalcExpr& expr, std::span<const PropertyObject> objects);

}  // namespace ombrix
