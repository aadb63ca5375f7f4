// The Cypher query and clause tree, and the parser that builds it.
//
// A Query is the clauses of one statement in textual order plus the flags of
// its prefix (EXPLAIN / PROFILE) and suffix (FORMAT CSV). The first sixteen
// clause kinds come from the parser; the rest are made by optimiser passes
// that replace a recognised run of clauses by one operator, and never reach
// the parse cache. Copies are deep (every tree owns its parts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.h"
#include "graph/error.h"
#include "graph/languages/cypher/parser/expression.h"

namespace ombrix::cypher {

struct Query;

struct MatchClause {
  // Set by the planner when a following literal LIMIT is absorbed.
  std::optional<size_t> limit_hint;
  std::vector<Pattern> patterns;
  std::vector<PathAssignment> path_assignments;
  // Set by the planner: the one variable a following RETURN DISTINCT needs.
  std::optional<std::string> distinct_variable;
};

struct ReturnClause {
  std::optional<size_t> limit_hint;
  std::vector<ProjectionItem> items;
  OptPred having;
  bool distinct = false;
  // Set by the Cypher entry on the final RETURN of a plain read.
  bool lazy_eligible = false;
};

struct WithClause {
  std::optional<size_t> limit_hint;
  std::vector<ProjectionItem> items;
  OptPred where_clause;  // written after WHERE or HAVING
  bool distinct = false;
};

struct RemoveItem {
  struct Property { std::string variable; std::string property; };
  struct Label { std::string variable; std::string label; };
  std::variant<Property, Label> v;
};

enum class SetOperation : uint8_t { Union, Intersect, Except };

using CreatePath = std::vector<CreateElement>;

// Optional top-k records of the fused aggregate operators.
struct ItemTopK {
  size_t item = 0;
  bool descending = false;
  size_t k = 0;
};
struct TopK {
  size_t k = 0;
  bool descending = false;
};

namespace clause {
struct Match { MatchClause body; };
struct OptionalMatch { MatchClause body; };
struct Where { Predicate predicate; };
struct Return { ReturnClause body; };
struct With { WithClause body; };
struct OrderBy { std::vector<OrderItem> items; };
struct Skip { Expression count; };
struct Limit { Expression count; };
struct Unwind { std::string alias; Expression expression; };
struct Union { Box<Query> query; SetOperation operation = SetOperation::Union; bool all = false; };
struct Create { std::vector<CreatePath> patterns; };
struct Set { std::vector<SetItem> items; };
struct Delete { std::vector<Expression> expressions; bool detach = false; };
struct Remove { std::vector<RemoveItem> items; };
struct Merge {
  CreatePath pattern;
  std::optional<std::vector<SetItem>> on_create;
  std::optional<std::vector<SetItem>> on_match;
};
struct Call {
  std::string procedure;
  std::vector<std::pair<std::string, Expression>> arguments;
  std::vector<YieldColumn> yield_columns;
};
struct FusedOptionalMatchAggregate {
  MatchClause optional_match;
  WithClause projection;
  // The projection was a RETURN (its HAVING is then `where_clause`).
  bool from_return = false;
};
struct FusedVectorScoreTopK {
  ReturnClause projection;
  size_t score_item = 0;
  size_t k = 0;
  bool descending = false;
  // The written NULLS FIRST / LAST: nodes without a vector score Null.
  std::optional<NullsOrder> nulls;
};
struct FusedMatchReturnAggregate {
  MatchClause match_clause;
  ReturnClause projection;
  std::optional<ItemTopK> top_k;
  std::optional<ItemTopK> top_k_hint;
  bool distinct_count = false;
  // The ORDER BY item that `top_k` replaced, as written.
  std::optional<OrderItem> top_k_key;
};
struct FusedMatchWithAggregate {
  MatchClause match_clause;
  WithClause projection;
  std::optional<MatchClause> next_match;
  std::optional<TopK> top_k;
  bool distinct_count = false;
};
struct FusedOrderByTopK {
  ReturnClause projection;
  // The ORDER BY keys as they read the projected rows (a key that names a
  // column reads that column), each with its direction and written NULLS
  // FIRST / LAST: a top-k places Null as ORDER BY does.
  std::vector<OrderItem> order;
  size_t k = 0;
};
struct FusedCountAll { std::string column; };
struct FusedCountByType { std::string type_column; std::string count_column; };
struct FusedCountEdgesByType { std::string type_column; std::string count_column; };
struct FusedCountTypedNode { std::string node_type; std::string column; };
struct FusedCountTypedEdge { std::string connection_type; std::string column; };
struct FusedCountAnchoredEdges {
  bool incoming = false;
  std::string column;
  std::optional<std::string> connection_type;
  uint32_t anchor = 0;
};
struct FusedNodeScanAggregate { MatchClause match_clause; ReturnClause projection; OptPred where_clause; };
struct FusedNodeScanTopK {
  MatchClause match_clause;
  ReturnClause projection;
  OptPred where_clause;
  // The ORDER BY keys, read from the node before any row is projected.
  std::vector<OrderItem> order;
  size_t k = 0;
  // The projection was a WITH: the bindings it does not pass on end here.
  bool ends_scope = false;
};
struct SpatialJoin {
  std::string container_variable;
  std::string contained_variable;
  std::string container_type;
  std::string contained_type;
  OptPred remainder;
  bool use_centroid = false;
  // The inline property matchers of the two node patterns (conditions the
  // pushdown passes moved there), tested on each node.
  std::optional<PropertyMatchers> container_properties;
  std::optional<PropertyMatchers> contained_properties;
};
}  // namespace clause

enum class ClauseTag : uint8_t {
  Match, OptionalMatch, Where, Return, With, OrderBy, Skip, Limit, Unwind, Union, Create, Set,
  Delete, Remove, Merge, Call, FusedOptionalMatchAggregate, FusedVectorScoreTopK,
  FusedMatchReturnAggregate, FusedMatchWithAggregate, FusedOrderByTopK, FusedCountAll,
  FusedCountByType, FusedCountEdgesByType, FusedCountTypedNode, FusedCountTypedEdge,
  FusedCountAnchoredEdges, FusedNodeScanAggregate, FusedNodeScanTopK, SpatialJoin,
};

struct Clause {
  using Variant = std::variant<
      clause::Match, clause::OptionalMatch, clause::Where, clause::Return, clause::With,
      clause::OrderBy, clause::Skip, clause::Limit, clause::Unwind, clause::Union, clause::Create,
      clause::Set, clause::Delete, clause::Remove, clause::Merge, clause::Call,
      clause::FusedOptionalMatchAggregate, clause::FusedVectorScoreTopK,
      clause::FusedMatchReturnAggregate, clause::FusedMatchWithAggregate, clause::FusedOrderByTopK,
      clause::FusedCountAll, clause::FusedCountByType, clause::FusedCountEdgesByType,
      clause::FusedCountTypedNode, clause::FusedCountTypedEdge, clause::FusedCountAnchoredEdges,
      clause::FusedNodeScanAggregate, clause::FusedNodeScanTopK, clause::SpatialJoin>;
  Variant v;

  template <class T>
    requires is_alternative<std::decay_t<T>, Variant>::value
  Clause(T&& x) : v(std::forward<T>(x)) {}
  // Out of line, as Expression's: one file instantiates the visits of all
  // thirty alternatives (a copy also needs Query complete).
  Clause(const Clause& o);
  Clause(Clause&& o) noexcept;
  Clause& operator=(const Clause& o);
  Clause& operator=(Clause&& o) noexcept;
  ~Clause();

  ClauseTag tag() const { return static_cast<ClauseTag>(v.index()); }
  template <class T> const T* as() const { return std::get_if<T>(&v); }
  template <class T> T* as() { return std::get_if<T>(&v); }
  // The variant name, which EXPLAIN also shows ("Match", "FusedCountAll").
  const char* name() const;
  Clause clone() const;
};

struct Query {
  std::vector<Clause> clauses;
  bool explain = false;
  bool profile = false;
  bool output_csv = false;

  Query clone() const;
};

const char* clause_tag_name(ClauseTag t);

// One Cypher text as a Query, or a CypherSyntax error: without line and
// column for a lexical error, else with the line and column of the token
// where parsing stopped and the source line with a caret after the message.
// Syntax only: clause order, variable scope and the existence of types or
// procedures are checked later.
Expected<Query, GraphError> parse_cypher(std::string_view text);

}  // namespace ombrix::cypher
