// What vector_score and the WHERE score filter share, so that the filter
// keeps exactly the rows the function's score would keep: the store a
// property names, the metric a call scores with, and the query vector a
// value gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/algorithms/vector.h"
#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// The store of `type` for a property written as the text column ("summary",
// whose store key "summary_emb" is `store_key`) or as the store key itself.
const EmbeddingStore* vector_score_store(const DirGraph& g, std::string_view type, std::string_view store_key,
                                         std::string_view property);

// The metric name a call scores with: the one written as its fourth
// argument, else the one the scored node's own store records, else cosine.
std::string_view vector_score_metric(const std::string* written, const EmbeddingStore* store);

// A query vector given as a value: a list of numbers, or its text form.
ExecResult<std::vector<float>> query_vector_of(const Value& v);

// A vector_score call whose arguments are all known before any row:
// vector_score(variable, 'property', query [, 'metric']) with the query a
// literal (a folded parameter or list, or a text) or a list of number
// literals, and a metric the kernels know.
struct VectorScoreCall {
  std::string variable;
  std::string property;
  std::string store_key;  // the property's store key ("body" -> "body_emb")
  std::vector<float> query;
  std::optional<std::string> metric;  // as written; else the store's
};
// The call of a (folded) expression of that shape; nothing for any other
// expression or for arguments the function would refuse.
std::optional<VectorScoreCall> vector_score_call(const Expression& folded);

// A row's score by the call, as the function computes it: `Null` for an
// unbound or deleted node or a node without a vector; `Unsettled` where
// the function fails (no store, an unknown recorded metric, a query of
// another dimension), to be left to it so that it reports the error.
struct RowScore {
  enum Kind : uint8_t { Scored, Null, Unsettled } kind;
  float score = 0.0f;
};
// The store and kernel of the last node type scored, so that a run of rows
// of one type resolves them once. One per thread.
struct ScoreStoreCache {
  bool filled = false;
  InternedKey type = 0;
  const EmbeddingStore* store = nullptr;
  std::optional<VectorMetric> metric;
};
RowScore score_row(const CypherExecutor& ex, const VectorScoreCall& call, const BindingRow& row,
                   ScoreStoreCache& cache);

// The scores of `nodes` (each at most once, all of the store's node type)
// against `query` (of the store's dimension) by the metric's kernel, in the
// order of `nodes`: what score_row gives for a row binding each node, Null
// for a node without a vector. When the nodes hold most of the store's rows
// the rows are scored straight through, several at a time (on the worker
// pool for large stores); otherwise each node's row is looked up.
std::vector<RowScore> score_nodes(const EmbeddingStore& store, VectorMetric metric, std::span<const float> query,
                                  std::span<const uint32_t> nodes);

}  // namespace ombrix::cypher
