/*
 * Builds the executor, serves its two lock-guarded caches and copies pattern matches into rows.
 * Both caches look up under a shared lock, build a missing entry with no lock held and insert it
 * under an exclusive lock. Their entries are made as shared pointers, so one stays usable after
 * the lock is released.
 */
#include <mutex>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/executor/spatial_args.h"
#include "re2/re2.h"

namespace ombrix::cypher {

// The kind is read from the text: only a message that begins with exactly these words becomes a
// timeout, and any other is an execution error.
GraphError cypher_error(std::string message) {
  if (message.starts_with("Query timed out")) {
    graph_error::CypherTimeout t;
    t.text = std::move(message);
    return t;
  }
  return graph_error::CypherExecution{std::nullopt, std::move(message)};
}

// Graph and parameters are kept as pointers, so both must outlive the executor.
CypherExecutor::CypherExecutor(const DirGraph& graph, const PatternParams& params, Deadline deadline)
    : graph_(&graph), params_(&params), deadline_(deadline), geometry_cache_(std::make_unique<NodeSpatialCache>()) {}

CypherExecutor::~CypherExecutor() = default;

ExecResult<CypherExecutor::QueryVector> CypherExecutor::constant_query_vector(
    const std::string& key, const std::function<ExecResult<std::vector<float>>()>& make) const {
  {
    std::shared_lock lock(vector_mu_);
    auto it = query_vectors_.find(key);
    if (it != query_vectors_.end()) return it->second;
  }
  // Converted without the lock; a concurrent first use keeps the first one.
  auto made = make();
  // A failed conversion is not stored, so the next call with this key runs make again.
  if (!made) return unexpected(std::move(made).error());
  auto fresh = std::make_shared<const std::vector<float>>(std::move(*made));
  std::unique_lock lock(vector_mu_);
  return query_vectors_.try_emplace(key, std::move(fresh)).first->second;
}

ExecResult<bool> CypherExecutor::regex_search(const std::string& pattern, std::string_view subject) const {
  std::shared_ptr<const re2::RE2> re;
  {
    std::shared_lock lock(regex_mu_);
    auto it = regex_cache_.find(pattern);
    if (it != regex_cache_.end()) re = it->second;
  }
  if (!re) {
    // Compiled with no lock held; two threads missing on one pattern both
    // compile it and the later insert wins, which is harmless.
    re2::RE2::Options opts;
    // RE2 would otherwise log a pattern that does not compile; the caller gets that text as the
    // error below.
    opts.set_log_errors(false);
    auto fresh = std::make_shared<const re2::RE2>(pattern, opts);
    // Returning before the insert keeps invalid patterns out of the cache, so a cached entry can
    // be used without another check.
    if (!fresh->ok()) return unexpected("Invalid regular expression '" + pattern + "': " + fresh->error());
    {
      std::unique_lock lock(regex_mu_);
      regex_cache_[pattern] = fresh;
    }
    re = std::move(fresh);
  }
  // The match is unanchored: "b" is found in "abc". The explicit size matters because a
  // string_view need not end in a zero byte.
  return re2::RE2::PartialMatch(re2::StringPiece(subject.data(), subject.size()), *re);
}

void bind_match_nodes(const DirGraph& graph, BindingRow& row, const PatternMatch& match) {
  for (const auto& [name, binding] : match.bindings) {
    if (const auto* n = binding.get_if<MatchBinding::Node>()) {
      row.nodes.insert(name, n->index);
    } else if (const auto* r = binding.get_if<MatchBinding::NodeRef>()) {
      row.nodes.insert(name, r->index);
    } else if (const auto* e = binding.get_if<MatchBinding::Edge>()) {
      // Edge bindings hold the stored start and end of the connection.
      EdgeBinding eb{e->source_idx, e->target_idx, e->edge_index};
      // The stored ends replace those of the match; if the connection is no longer found, the
      // match's own ends stay.
      if (auto ends = graph.graph.edge_endpoints(e->edge_index)) {
        eb.source = ends->first;
        eb.target = ends->second;
      }
      row.edges.insert(name, eb);
    } else if (const auto* p = binding.get_if<MatchBinding::Path>()) {
      PathBinding pb;
      pb.start = p->source_idx;
      pb.length = p->hops;
      pb.hops.reserve(p->path.size());
      for (const PathStep& step : p->path) {
        const std::string* type = graph.interner.try_resolve(step.connection_type);
        pb.hops.push_back(PathHop{step.node_idx, type ? *type : graph.interner.resolve(step.connection_type),
                                  step.edge_index});
      }
      row.paths.insert(name, std::move(pb));
    }
  }
}

}  // namespace ombrix::cypher
