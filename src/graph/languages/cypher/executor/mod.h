// The Cypher read executor: binding rows, the tables handed from clause to
// clause, the result of a query, and CypherExecutor, the state of one
// execution that every clause step and evaluator receives by const
// reference.
//
// Errors are plain sentences (ExecResult's error string) passed up unchanged;
// the entry points wrap them with cypher_error(). Nothing here throws.
//
// Member functions are defined in the file of the step that owns them:
//   mod.cpp             execute, run_clauses, finish_result, check_deadline
//   clause_dispatch.cpp execute_clause (UNWIND, SKIP, UNION, WITH)
//   match_clause.cpp    execute_match, execute_optional_match, bind_match_nodes
//   where_clause.cpp    filter_rows, fold_constant_*, is_constant_expression
//   return_clause.cpp   execute_projection, project_row
//   order_clause.cpp    execute_order_by, execute_skip, eval_limit
//   aggregate.cpp       execute_grouped_aggregation
//   expression.cpp      evaluate_expression
//   predicate.cpp       evaluate_predicate, literal_set_any_equal
//   property_access.cpp eval_property_access, expression property components
//   scalar_functions.cpp call_scalar_function
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/result.h"
#include "datatypes/values.h"
#include "graph/core/pattern_matching/match_records.h"
#include "graph/error.h"
#include "graph/languages/cypher/parser/mod.h"
#include "graph/mutation/report.h"

namespace ombrix {
class DirGraph;
}  // namespace ombrix

namespace re2 { class RE2; }

namespace ombrix::cypher {

class NodeSpatialCache;

template <class T>
using ExecResult = Expected<T, std::string>;

inline constexpr std::string_view kQueryTimedOut =
    "Query timed out. Hints: anchor the query with MATCH (n {id: ...}) or a pattern property matching an "
    "indexed column (e.g. MATCH (n {label: 'X'})). To allow a longer run, pass timeout_ms=N to cypher() or set "
    "ob.set_default_timeout(ms); timeout_ms=0 disables the deadline.";
// Rows from which per-row work goes to the worker pool (order kept).
inline constexpr size_t kParallelRowThreshold = 256;

// An executor message as the engine error the entry points raise: texts that
// begin "Query timed out" are timeouts, every other text an execution error.
GraphError cypher_error(std::string message);

// ---- binding rows ------------------------------------------------------------

// A small ordered name -> item map: linear lookup, insertion order kept,
// inserting an existing name replaces its item in place.
template <class T>
class VarMap {
 public:
  using Entry = std::pair<std::string, T>;
  VarMap() = default;
  static VarMap with_capacity(size_t n) { VarMap m; m.entries_.reserve(n); return m; }

  const T* get(std::string_view name) const {
    for (const auto& e : entries_) if (e.first == name) return &e.second;
    return nullptr;
  }
  T* get_mut(std::string_view name) {
    for (auto& e : entries_) if (e.first == name) return &e.second;
    return nullptr;
  }
  void insert(std::string name, T item) {
    for (auto& e : entries_) {
      if (e.first == name) { e.second = std::move(item); return; }
    }
    entries_.emplace_back(std::move(name), std::move(item));
  }
  // Removes the name's entry, if any; the others keep their order.
  void erase(std::string_view name) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == name) {
        entries_.erase(it);
        return;
      }
    }
  }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  std::vector<Entry> entries_;
};

// source and target are the connection's stored start and end nodes.
struct EdgeBinding {
  uint32_t source = 0;
  uint32_t target = 0;
  uint32_t edge = 0;
  friend bool operator==(const EdgeBinding&, const EdgeBinding&) = default;
};

inline constexpr uint32_t kNoEdge = 0xFFFFFFFFu;

// One hop of a bound path. `edge` is the connection the hop took (kNoEdge
// when unknown): paths and relationships() use it, so hops against the
// stored direction and parallel connections give the right relationship.
struct PathHop {
  uint32_t node = 0;
  std::string connection_type;
  uint32_t edge = kNoEdge;
  friend bool operator==(const PathHop&, const PathHop&) = default;
};

struct PathBinding {
  std::vector<PathHop> hops;
  uint64_t length = 0;
  uint32_t start = 0;
  friend bool operator==(const PathBinding&, const PathBinding&) = default;
};

// One partial result: four separate name spaces. Copies are deep.
struct BindingRow {
  VarMap<uint32_t> nodes;
  VarMap<EdgeBinding> edges;
  VarMap<PathBinding> paths;
  VarMap<Value> values;

  BindingRow clone() const { return *this; }
};

using ReturnItem = ProjectionItem;

// The table handed from clause to clause.
struct ResultSet {
  std::vector<BindingRow> rows;
  std::vector<std::string> columns;
  // Present when the final RETURN deferred its projection.
  std::optional<std::vector<ReturnItem>> lazy;
};

struct ClauseProfile {
  std::string clause;
  uint64_t rows_in = 0;
  uint64_t rows_out = 0;
  uint64_t elapsed_us = 0;
  // The clauses the step ran for: `clause_count` of them from `first_clause`
  // (not shown to callers; EXPLAIN reads its estimates from them).
  size_t first_clause = 0;
  size_t clause_count = 1;
};

struct Diagnostics {
  uint64_t elapsed_ms = 0;
  bool timed_out = false;
  std::optional<uint64_t> timeout_ms;
};

// The final binding rows and the deferred RETURN items of a lazy result.
struct LazyBacking {
  std::vector<BindingRow> rows;
  std::vector<ReturnItem> items;
};

struct CypherResult {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;  // empty when `lazy` or `by_column` is present
  std::optional<MutationStats> stats;
  std::optional<std::vector<ClauseProfile>> profile;
  std::optional<Diagnostics> diagnostics;
  std::optional<LazyBacking> lazy;
  // The rows as one vector per column, all of one length; only for an
  // executor that asked for it (CypherExecutor::columnar_result).
  std::optional<std::vector<std::vector<Value>>> by_column;

  std::vector<std::vector<Value>> take_rows();
};

// The rows of equally long columns.
std::vector<std::vector<Value>> rows_of_columns(std::vector<std::vector<Value>> columns);

// Three-valued truth of a condition; only True keeps a row or picks a branch.
enum class Truth : uint8_t { False, True, Unknown };

// ---- the executor ------------------------------------------------------------------

class CypherExecutor {
 public:
  CypherExecutor(const DirGraph& graph, const PatternParams& params, Deadline deadline);
  CypherExecutor(const CypherExecutor&) = delete;
  CypherExecutor& operator=(const CypherExecutor&) = delete;
  ~CypherExecutor();

  // Set by the caller after construction.
  std::optional<size_t> max_rows;
  bool streaming = true;
  // A result may come as CypherResult::by_column.
  bool columnar_result = false;
  // Decide only: every step is chosen as a run would choose it (a fused
  // operator from the query's shape and the graph, else the plain clause)
  // and named in the profile, but nothing is counted, matched or read
  // beyond what the choice needs. EXPLAIN runs the driver this way, so it
  // names the steps PROFILE names.
  bool planning = false;

  const DirGraph& graph() const { return *graph_; }
  const PatternParams& params() const { return *params_; }
  const Deadline& deadline() const { return deadline_; }
  // True once execute() runs a read query: the graph then stays as it is,
  // so a Node, Relationship or Path value made earlier in the query is still
  // current and need not be read again from the graph. Write queries never
  // call execute(), so their clauses read element values again.
  bool graph_fixed() const { return graph_fixed_; }

  // ---- driver (read-query execution) ----
  ExecResult<CypherResult> execute(const Query& query) const;
  // For an executor with `planning` set: the steps a read query would run,
  // one record per step as PROFILE lists them (names and the clauses each
  // covers; no counts); an error when a step could not be decided.
  ExecResult<std::vector<ClauseProfile>> plan_steps(const Query& query) const;
  // The timeout message once the deadline has passed, else nothing.
  std::optional<std::string> check_deadline() const;
  ExecResult<CypherResult> finish_result(ResultSet rs) const;
  // The clauses of `query` run in order over `rs` as execute() runs a
  // query: the streaming and fused steps first, else the plain clause.
  // `leading`: nothing ran before them (clause 0 starts the query). With
  // `profile`, one record per step is appended to it.
  ExecResult<ResultSet> run_clauses(const Query& query, ResultSet rs, bool leading,
                                    std::vector<ClauseProfile>* profile = nullptr) const;

  // ---- clause steps ----
  ExecResult<ResultSet> execute_clause(const Clause& clause, ResultSet rs) const;
  // `absorbed`: the WHERE that follows a leading single-pattern MATCH.
  ExecResult<ResultSet> execute_match(const MatchClause& m, ResultSet rs, const Predicate* absorbed) const;
  // `where`: the WHERE written after the OPTIONAL MATCH. It belongs to the
  // optional part: a row whose matches all fail it is kept unextended.
  ExecResult<ResultSet> execute_optional_match(const MatchClause& m, ResultSet rs,
                                               const Predicate* where = nullptr) const;
  ExecResult<ResultSet> filter_rows(const Predicate& predicate, ResultSet rs) const;
  ExecResult<ResultSet> execute_projection(const ReturnClause& clause, ResultSet rs) const;
  ExecResult<ResultSet> execute_grouped_aggregation(const ReturnClause& clause, ResultSet rs) const;
  ExecResult<ResultSet> execute_order_by(const std::vector<OrderItem>& items, ResultSet rs) const;
  ExecResult<ResultSet> execute_skip(const Expression& count, ResultSet rs) const;
  ExecResult<ResultSet> eval_limit(const Expression& count, ResultSet rs) const;

  // ---- folding ----
  Expression fold_constant_expression(const Expression& e) const;
  Predicate fold_constant_predicate(const Predicate& p) const;

  // ---- evaluation ----
  ExecResult<Value> evaluate_expression(const Expression& e, const BindingRow& row) const;
  ExecResult<Truth> evaluate_predicate(const Predicate& p, const BindingRow& row) const;
  // variable.property by how the variable is bound in the row; never fails.
  Value eval_property_access(std::string_view variable, std::string_view property, const BindingRow& row) const;
  // The scalar function `name` (lower case) over unevaluated arguments.
  ExecResult<Value> call_scalar_function(std::string_view name, const std::vector<Expression>& args,
                                         const BindingRow& row) const;

  // `a =~ b` through the per-query cache of compiled patterns.
  ExecResult<bool> regex_search(const std::string& pattern, std::string_view subject) const;

  // The per-query records of node spatial data (spatial_args.h).
  NodeSpatialCache& geometry_cache() const { return *geometry_cache_; }
  // A vector_score query vector written as a parameter or a text literal,
  // converted once per executor and keyed by that written form ("$name" or
  // the text): every call with the same form reads the same vector, a call
  // with another form its own. `make` converts it on first use.
  using QueryVector = std::shared_ptr<const std::vector<float>>;
  ExecResult<QueryVector> constant_query_vector(const std::string& key,
                                                const std::function<ExecResult<std::vector<float>>()>& make) const;

 private:
  const DirGraph* graph_;
  const PatternParams* params_;
  Deadline deadline_;
  mutable bool graph_fixed_ = false;  // set by execute(), before any worker starts
  mutable std::shared_mutex regex_mu_;
  mutable absl::flat_hash_map<std::string, std::shared_ptr<const re2::RE2>> regex_cache_;
  std::unique_ptr<NodeSpatialCache> geometry_cache_;
  mutable std::shared_mutex vector_mu_;
  mutable absl::flat_hash_map<std::string, QueryVector> query_vectors_;
};

// What a clause builds, as the MemoryError of a call past its memory budget
// names it ("rows of the MATCH", "groups of the aggregate").
const char* memory_stage(const Clause& clause);

// Inserts the bindings of one pattern match into `row`: nodes (full records
// or refs) as node bindings, single connections as edge bindings with their
// stored start and end, variable-length steps and paths as path bindings.
// Same-named bindings are replaced.
void bind_match_nodes(const DirGraph& graph, BindingRow& row, const PatternMatch& match);

}  // namespace ombrix::cypher
