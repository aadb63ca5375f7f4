// Readers of expressions, predicates, ORDER BY items and clause patterns at
// the token cursor of one query.
//
// Each reader returns its tree or a message (never throws); the first
// failure ends the parse and the clause parser reports it as a syntax error.
// Nesting is bounded twice: by the readers' own recursion and by the depth of
// the trees they build (left-folded chains such as a long run of AND count
// too), so no input can exhaust the stack of the parser or of any later walk
// over its trees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.h"
#include "graph/languages/cypher/parser/expression.h"
#include "graph/languages/cypher/tokenizer.h"

namespace ombrix::cypher {

inline constexpr int kMaxParseRecursion = 256;
inline constexpr int kMaxTreeDepth = 1000;

class ExpressionReader {
 public:
  explicit ExpressionReader(CypherParser& p) : p_(p) {}

  Expected<Expression, std::string> parse_expression();
  Expected<Predicate, std::string> parse_predicate();
  Expected<OrderItem, std::string> parse_order_item();
  // The condition operator after a value already read (IN, STARTS WITH,
  // ENDS WITH, CONTAINS or a comparison) with its right side; none, and
  // nothing read, when no such operator follows. `depth` is that of `left`.
  Expected<std::optional<Predicate>, std::string> parse_condition_tail(Expression& left, int depth);
  // [ expr, ... ] with the brackets.
  Expected<std::vector<Expression>, std::string> parse_expression_list();

  // Patterns inside clauses, handed to the pattern language as text.
  Expected<std::string, std::string> collect_pattern_text();
  Expected<std::vector<Pattern>, std::string> parse_pattern_list();
  Expected<std::vector<Pattern>, std::string> parse_subquery_patterns(TokenKind end);

  CypherParser& cursor() { return p_; }
  // The depth of the tree the last reader returned.
  int last_depth() const { return depth_; }

 private:
  struct Guard;

  // One left-associative level of two-operand operators: operands read by
  // `operand`, each operator that `joins` accepts consumed and its node built
  // by `make(operator, left, right)`, the depth of the tree kept.
  template <class Tree, class Operand, class Joins, class Make>
  Expected<Tree, std::string> fold_left(Operand operand, Joins joins, Make make);
  Expected<Expression, std::string> additive();
  Expected<Expression, std::string> multiplicative();
  Expected<Expression, std::string> unary();
  Expected<Expression, std::string> primary();
  Expected<Expression, std::string> property_steps(Expression e);
  Expected<Expression, std::string> keyword_variable(const Token& t);
  Expected<Expression, std::string> after_name(std::string name);
  Expected<Expression, std::string> function_call(std::string name);
  Expected<Expression, std::string> reduce();
  Expected<Expression, std::string> list_predicate(ListQuantifier q);
  Expected<Expression, std::string> list_comprehension();
  Expected<Expression, std::string> map_projection(std::string variable);
  Expected<Expression, std::string> count_subquery();
  Expected<Expression, std::string> case_expression();
  Expected<Predicate, std::string> pred_or();
  Expected<Predicate, std::string> pred_xor();
  Expected<Predicate, std::string> pred_and();
  Expected<Predicate, std::string> pred_not();
  Expected<Predicate, std::string> pred_atom();
  Expected<Predicate, std::string> pred_from_expression();
  static bool continues_operand(const Token* t);
  const Token* token_after_group();
  Expected<Pattern, std::string> pattern_from_text(const std::string& text, const char* wrap);

  bool at(TokenKind k, size_t ahead = 0) const {
    const Token* t = p_.peek_at(ahead);
    return t && t->kind == k;
  }
  bool opens_pattern() const;
  // At "(n:A" that goes on as a condition rather than a node pattern.
  bool opens_label_condition() const;
  // Records the depth of a node over children of depth `child`; fails past
  // the tree bound.
  Expected<void, std::string> node_over(int child);

  CypherParser& p_;
  int recursion_ = 0;
  int depth_ = 0;
  // For each LParen scanned so far (by token index): the index of its
  // RParen, kGroupUnclosed, or kGroupUnscanned; empty until the first scan.
  static constexpr uint32_t kGroupUnscanned = UINT32_MAX, kGroupUnclosed = UINT32_MAX - 1;
  std::vector<uint32_t> group_close_;
};

// The token written back as pattern-language text (MATCH form).
Expected<std::string, std::string> pattern_token_text(const Token& t);

}  // namespace ombrix::cypher
