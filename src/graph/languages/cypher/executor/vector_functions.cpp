// The embedding functions of Cypher: vector_score scores a node's vector
// in the store of its own type against a query vector, embedding_norm
// gives a vector's length, and text_score only refuses (the Cypher entry
// rewrites it into vector_score when a model is registered).
//
// Every argument is evaluated for the row it scores: two calls with other
// properties, vectors or metrics in one query, and a query vector taken
// from the row, each score with their own values. Only a query vector
// written as a parameter or a text, the same on every row, is converted
// once per query and shared by the calls that write it alike.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "graph/algorithms/vector.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/scalar_functions.h"
#include "graph/languages/cypher/executor/vector_scoring.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {
namespace {

// Integers and floats both narrow to float, so the integer 16777217 becomes 16777216. A null,
// boolean or text element is an error, not a zero.
ExecResult<float> vector_element(const Value& v) {
  if (v.is(ValueTag::Int64)) return static_cast<float>(v.as_int64());
  if (v.is(ValueTag::Float64)) return static_cast<float>(v.as_float64());
  return unexpected("vector_score(): query vector elements must be numeric, got " + v.debug_text());
}

// A list literal is evaluated item by item straight into floats, without building a list value
// first; the first item that fails ends the conversion. Other expressions are evaluated whole and
// handed to query_vector_of, which also takes the text form.
ExecResult<std::vector<float>> query_vector(const CypherExecutor& ex, const Expression& arg, const BindingRow& row) {
  if (const auto* list = arg.as<expr::ListLiteral>()) {
    std::vector<float> out;
    out.reserve(list->items.size());
    for (const Expression& item : list->items) {
      OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(item, row));
      OB_ASSIGN_OR_RETURN(float f, vector_element(v));
      out.push_back(f);
    }
    return out;
  }
  OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(arg, row));
  return query_vector_of(v);
}

// The store of the node's own type for a property written as the text
// column ("summary") or as the store's key ("summary_emb").
const EmbeddingStore* store_of(const DirGraph& g, const std::string& type, const std::string& property) {
  // The derived key is tried before the name as written, so a column and a store key can both be
  // passed here without telling them apart.
  return vector_score_store(g, type, embedding_store_key(property), property);
}

// The scored node's record and type name; nothing for an unbound name or a
// node that is gone.
struct ScoredNode {
  uint32_t node = 0;
  std::string type;
};

// The argument must already be known to be a variable: `var` is used without a test, and both
// callers refuse other expressions first.
std::optional<ScoredNode> bound_node(const CypherExecutor& ex, const Expression& arg, const BindingRow& row) {
  const auto* var = arg.as<expr::Variable>();
  const uint32_t* n = row.nodes.get(var->name);
  if (!n) return std::nullopt;
  const NodeData* data = ex.graph().graph.node_weight(*n);
  if (!data) return std::nullopt;
  // A type key the interner cannot resolve still gets a name, so the store lookup and the error
  // texts have something to show. score_row uses the same substitute, which keeps both paths on
  // the same store.
  const std::string* type = ex.graph().interner.try_resolve(data->node_type);
  return ScoredNode{*n, type ? *type : std::string("<unknown>")};
}

// `fn` serves the error text alone. A property that evaluates to null is refused like a number,
// since it names no store.
ExecResult<std::string> property_argument(const CypherExecutor& ex, const Expression& arg, const BindingRow& row,
                                          std::string_view fn) {
  OB_ASSIGN_OR_RETURN(Value v, ex.evaluate_expression(arg, row));
  if (!v.is(ValueTag::String)) return unexpected(std::string(fn) + "(): second argument must be a string property name");
  return std::string(v.as_string());
}

// The order of the checks decides between null and an error. An unbound or deleted node gives null
// before the other arguments are evaluated, so their errors do not show for that row. A node
// without a vector gives null after metric, store and dimension have been accepted. score_row
// follows the same order and has to change together with this.
ExecResult<Value> vector_score(const CypherExecutor& ex, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 3 && args.size() != 4)
    return unexpected(std::string("vector_score() requires 3-4 arguments: (node, property, query_vector [, metric])"));
  if (!args[0].as<expr::Variable>())
    return unexpected(std::string("vector_score(): first argument must be a node variable"));
  auto node = bound_node(ex, args[0], row);
  if (!node) return Value::null();
  OB_ASSIGN_OR_RETURN(std::string property, property_argument(ex, args[1], row, "vector_score"));
  // A parameter or a text literal is the same on every row: converted once.
  std::string constant_key;
  // The first character keeps the two kinds of key apart: parameter q gives "$q", the text 'q'
  // gives "'q". A list literal leaves the key empty, because its items may read the row.
  if (const auto* p = args[2].as<expr::Parameter>()) constant_key = "$" + p->name;
  else if (const auto* l = args[2].as<expr::Literal>(); l && l->value.is(ValueTag::String)) constant_key = "'" + l->value.as_string();
  std::vector<float> own;
  const std::vector<float>* query_ptr = &own;
  // Holds the shared vector for the rest of the function, as query_ptr points at what it refers to
  // until the kernel has run.
  CypherExecutor::QueryVector shared;
  if (!constant_key.empty()) {
    OB_ASSIGN_OR_RETURN(shared, ex.constant_query_vector(constant_key, [&] { return query_vector(ex, args[2], row); }));
    query_ptr = shared.get();
  } else {
    OB_ASSIGN_OR_RETURN(own, query_vector(ex, args[2], row));
  }
  const std::vector<float>& query = *query_ptr;
  const EmbeddingStore* store = store_of(ex.graph(), node->type, property);
  // A fourth argument that is not a text scores with cosine, as one that
  // is left out scores with the store's metric.
  std::string written;
  bool has_written = false;
  if (args.size() == 4) {
    OB_ASSIGN_OR_RETURN(Value m, ex.evaluate_expression(args[3], row));
    has_written = true;
    written = m.is(ValueTag::String) ? std::string(m.as_string()) : std::string("cosine");
  }
  const std::string metric(vector_score_metric(has_written ? &written : nullptr, store));
  auto kind = vector_metric_from_name(metric);
  // Tested before the store, so a call with both an unknown metric and a property without a store
  // reports the metric.
  if (!kind)
    return unexpected("vector_score(): unknown metric '" + metric +
                      "'. Use 'cosine', 'dot_product', 'euclidean', or 'poincare'.");
  if (!store)
    return unexpected("vector_score(): no embedding '" + property + "' found for node type '" + node->type + "'");
  // Compared before the node's vector is fetched: a query of the wrong length is an error even on
  // a node that has no vector.
  if (store->dimension() != query.size())
    return unexpected("vector_score(): query vector dimension " + std::to_string(query.size()) +
                      " does not match embedding dimension " + std::to_string(store->dimension()));
  auto vec = store->get(node->node);
  if (!vec) return Value::null();
  const float s = vector_kernel(*kind)(query.data(), query.size(), vec->data(), vec->size());
  return Value::float64(static_cast<double>(s));
}

// The square root of the summed squares: a vector [3, 4] sums to 25 and gives 5. The sum is kept
// in float and widened at the end. As in vector_score, a missing node or vector gives null, while
// a type without the store is an error.
ExecResult<Value> embedding_norm(const CypherExecutor& ex, const std::vector<Expression>& args, const BindingRow& row) {
  if (args.size() != 2) return unexpected(std::string("embedding_norm() requires 2 arguments: (node, property)"));
  if (!args[0].as<expr::Variable>())
    return unexpected(std::string("embedding_norm(): first argument must be a node variable"));
  auto node = bound_node(ex, args[0], row);
  if (!node) return Value::null();
  OB_ASSIGN_OR_RETURN(std::string property, property_argument(ex, args[1], row, "embedding_norm"));
  const EmbeddingStore* store = store_of(ex.graph(), node->type, property);
  if (!store)
    return unexpected("embedding_norm(): no embedding '" + property + "' found for node type '" + node->type + "'");
  auto vec = store->get(node->node);
  if (!vec) return Value::null();
  float sum = 0.0f;
  for (float x : *vec) sum += x * x;
  return Value::float64(static_cast<double>(std::sqrt(sum)));
}

}  // namespace

// The key comes from the caller instead of being derived here, so that score_row can reuse the one
// vector_score_call worked out. Null when neither name has a store for the type.
const EmbeddingStore* vector_score_store(const DirGraph& g, std::string_view type, std::string_view store_key,
                                         std::string_view property) {
  if (const EmbeddingStore* s = find_embedding_store(g.embeddings, type, store_key)) return s;
  return find_embedding_store(g.embeddings, type, property);
}

// A written metric is returned without checking that the kernels know it; callers pass the name to
// vector_metric_from_name. The view borrows from `written`, which must outlive its use.
std::string_view vector_score_metric(const std::string* written, const EmbeddingStore* store) {
  if (written) return *written;
  if (store && store->metric()) return *store->metric();
  return "cosine";
}

// Null is refused along with the other values that are neither text nor list. An empty list passes
// and yields an empty vector; comparing it with the store's dimension is left to the callers.
ExecResult<std::vector<float>> query_vector_of(const Value& v) {
  if (v.is(ValueTag::String)) return parse_vector_text(v.as_string());
  if (!v.is(ValueTag::List)) return unexpected(std::string("vector_score(): query vector must be a list of numbers"));
  const auto& items = v.as_list();
  std::vector<float> out;
  out.reserve(items.size());
  for (const Value& item : items) {
    OB_ASSIGN_OR_RETURN(float f, vector_element(item));
    out.push_back(f);
  }
  return out;
}

namespace {

// A failure here means that the expression does not qualify, so the error text is dropped. [1,
// 2.5] gives {1.0, 2.5}; [1, n.x] and [1, 'a'] give nothing, since one unsuitable item rules out
// the whole list.
std::optional<std::vector<float>> literal_query_vector(const Expression& e) {
  if (const auto* lit = e.as<expr::Literal>()) {
    auto q = query_vector_of(lit->value);
    return q ? std::optional<std::vector<float>>(std::move(*q)) : std::nullopt;
  }
  const auto* list = e.as<expr::ListLiteral>();
  if (!list) return std::nullopt;
  std::vector<float> out;
  out.reserve(list->items.size());
  for (const Expression& item : list->items) {
    const auto* lit = item.as<expr::Literal>();
    if (!lit) return std::nullopt;
    auto f = vector_element(lit->value);
    if (!f) return std::nullopt;
    out.push_back(*f);
  }
  return out;
}

}  // namespace

// Accepts what can be settled without a row: vector_score(n, 'summary', [1, 0]) gives variable n,
// property "summary", store key "summary_emb", the query {1, 0} and no metric. The function name
// is compared exactly, including its case.
std::optional<VectorScoreCall> vector_score_call(const Expression& folded) {
  const auto* call = folded.as<expr::FunctionCall>();
  if (!call || call->name != "vector_score" || (call->args.size() != 3 && call->args.size() != 4)) return std::nullopt;
  const auto* var = call->args[0].as<expr::Variable>();
  const auto* property = call->args[1].as<expr::Literal>();
  if (!var || !property || !property->value.is(ValueTag::String)) return std::nullopt;
  auto query = literal_query_vector(call->args[2]);
  if (!query) return std::nullopt;
  VectorScoreCall out;
  // Stricter than vector_score, which scores a fourth argument that is not text with cosine: here
  // such a call does not qualify, nor does an unknown metric name. Without a fourth argument the
  // metric stays unset, which makes score_row ask the store.
  if (call->args.size() == 4) {
    const auto* metric = call->args[3].as<expr::Literal>();
    if (!metric || !metric->value.is(ValueTag::String) || !vector_metric_from_name(metric->value.as_string()))
      return std::nullopt;
    out.metric = std::string(metric->value.as_string());
  }
  out.variable = var->name;
  out.property = std::string(property->value.as_string());
  out.store_key = embedding_store_key(out.property);
  out.query = std::move(*query);
  return out;
}

// The cache is keyed by node type alone, so one cache must stay with one call and one graph; a
// call with another property or metric would pick up the wrong store or kernel.
RowScore score_row(const CypherExecutor& ex, const VectorScoreCall& call, const BindingRow& row,
                   ScoreStoreCache& cache) {
  const uint32_t* n = row.nodes.get(call.variable);
  if (!n) return {RowScore::Null};
  const DirGraph& g = ex.graph();
  const NodeData* node = g.graph.node_weight(*n);
  if (!node) return {RowScore::Null};
  // `filled` is needed because a fresh cache holds type 0, which could pass for a real key. A
  // missing store or unknown metric is cached as well, so a run of such rows does not repeat the
  // lookup.
  if (!cache.filled || cache.type != node->node_type) {
    const std::string* type = g.interner.try_resolve(node->node_type);
    cache.store = vector_score_store(g, type ? std::string_view(*type) : std::string_view("<unknown>"),
                                     call.store_key, call.property);
    cache.metric = vector_metric_from_name(vector_score_metric(call.metric ? &*call.metric : nullptr, cache.store));
    cache.type = node->node_type;
    cache.filled = true;
  }
  const EmbeddingStore* store = cache.store;
  // Must come before the vector is fetched: otherwise a node without a vector would give Null
  // where vector_score reports an error.
  if (!cache.metric || !store || store->dimension() != call.query.size()) return {RowScore::Unsettled};
  auto vec = store->get(*n);
  if (!vec) return {RowScore::Null};
  return {RowScore::Scored,
          vector_kernel(*cache.metric)(call.query.data(), call.query.size(), vec->data(), vec->size())};
}

namespace {

// Rows scored per kernel call in the straight pass, and the pass's share of
// the worker pool: chunks of kPoolGrain rows from kPoolRows rows on.
constexpr size_t kScoreChunk = 1024;
constexpr size_t kPoolRows = 16384;
// Four times kScoreChunk. The ranges handed out need not be multiples of 1024, so the pass trims
// its last chunk.
constexpr size_t kPoolGrain = 4096;

// Each node's place in `nodes`, indexed from the lowest node; none when the
// nodes are spread too thinly for a dense table or a node repeats.
struct NodePlaces {
  uint32_t low = 0;
  std::vector<uint32_t> place;
  // Marks a node number inside the covered range that is not among the nodes asked for.
  static constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
};

// `nodes` must not be empty, as the lowest and highest are read at once; score_nodes returns
// earlier in that case. For {12, 10, 13} `low` is 10 and `place` becomes {1, kNone, 0, 2}.
std::optional<NodePlaces> node_places(std::span<const uint32_t> nodes) {
  const auto [lo, hi] = std::minmax_element(nodes.begin(), nodes.end());
  // Widened before 1 is added, so nodes covering the full 32-bit range do not wrap to a span of 0.
  const size_t span = static_cast<size_t>(*hi - *lo) + 1;
  // Bounds the table's memory: 1000 nodes may span up to 69536 numbers, beyond which the caller
  // looks up each node instead.
  if (span > 4 * nodes.size() + 65536) return std::nullopt;
  NodePlaces out{*lo, std::vector<uint32_t>(span, NodePlaces::kNone)};
  for (size_t i = 0; i < nodes.size(); ++i) {
    uint32_t& slot = out.place[nodes[i] - out.low];
    // A slot holds one place, so the second entry of a repeated node would be left without its
    // score; giving up sends the caller to the lookup per entry, which handles repeats.
    if (slot != NodePlaces::kNone) return std::nullopt;
    slot = static_cast<uint32_t>(i);
  }
  return out;
}

}  // namespace

// Results start as Null and are overwritten where a vector turns up, so nodes without one need no
// step of their own. The query's length is not checked here: the store's dimension is what the
// kernels are given.
std::vector<RowScore> score_nodes(const EmbeddingStore& store, VectorMetric metric, std::span<const float> query,
                                  std::span<const uint32_t> nodes) {
  std::vector<RowScore> out(nodes.size(), RowScore{RowScore::Null});
  const size_t rows = store.row_count();
  if (nodes.empty() || rows == 0) return out;
  const size_t dim = store.dimension();
  const float* data = store.data().data();
  std::optional<NodePlaces> places;
  // The straight pass scores rows nobody asked for, so it needs at least half of them wanted: of
  // 1000 rows, 500 nodes qualify and 499 do not.
  if (2 * nodes.size() >= rows) places = node_places(nodes);
  if (!places) {
    const VectorKernel kernel = vector_kernel(metric);
    for (size_t i = 0; i < nodes.size(); ++i)
      if (auto v = store.get(nodes[i])) out[i] = {RowScore::Scored, kernel(query.data(), dim, v->data(), v->size())};
    return out;
  }
  // Row r of the data starts at r * dim and belongs to the node row_nodes[r]; the pass relies on
  // both running in step.
  const std::vector<uint64_t>& row_nodes = store.row_nodes();
  // Safe to run on several ranges at once: the score buffer is local to the call, the shared
  // tables are read without being changed, and rows of different nodes write different elements of
  // `out`.
  auto pass = [&](size_t begin, size_t end) {
    float scores[kScoreChunk];
    for (size_t r = begin; r < end; r += kScoreChunk) {
      const size_t count = std::min(kScoreChunk, end - r);
      vector_score_rows(metric, query.data(), data + r * dim, dim, count, scores);
      for (size_t j = 0; j < count; ++j) {
        // A node below `low` wraps to a huge number here, which the first test on the next line
        // discards. With `low` 10, node 7 is skipped and node 11 reads place 1.
        const uint64_t at = row_nodes[r + j] - places->low;
        if (row_nodes[r + j] < places->low || at >= places->place.size()) continue;
        const uint32_t i = places->place[at];
        if (i != NodePlaces::kNone) out[i] = {RowScore::Scored, scores[j]};
      }
    }
  };
  if (rows < kPoolRows) {
    pass(0, rows);
  } else {
    // Returns after all ranges are done, so the locals captured by reference stay alive and `out`
    // is complete.
    tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, kPoolGrain),
                      [&](const tbb::blocked_range<size_t>& r) { pass(r.begin(), r.end()); });
  }
  return out;
}

// Names other than the first two end in the text_score refusal, so a new function needs its own
// branch above it.
ExecResult<Value> call_vector_function(const CypherExecutor& ex, std::string_view name,
                                       const std::vector<Expression>& args, const BindingRow& row) {
  if (name == "vector_score") return vector_score(ex, args, row);
  if (name == "embedding_norm") return embedding_norm(ex, args, row);
  return unexpected(std::string("text_score() requires set_embedder(). Call g.set_embedder(model) first."));
}

}  // namespace ombrix::cypher
