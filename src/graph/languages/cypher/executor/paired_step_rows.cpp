/*
 * Turns a one-step pattern straight into rows of two node indices, or declines when the pattern
 * has another shape. The start nodes are cut into blocks; for each start the far ends are fetched,
 * the pair is tested, and passing pairs are stored under their block's number. Rows are built only
 * after all blocks are done, so their order does not depend on which worker finished first. An
 * error from a condition or the deadline discards all pairs found.
 */
#include "graph/languages/cypher/executor/paired_step_rows.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "graph/core/pattern_matching/matcher.h"
#include "graph/dir_graph.h"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/parallel_for.h"

namespace ombrix::cypher {

std::optional<ExecResult<std::vector<BindingRow>>> paired_step_rows(const CypherExecutor& ex, const Pattern& pattern,
                                                                    const NodePairConditions& conditions) {
  using Out = ExecResult<std::vector<BindingRow>>;
  const auto& elements = pattern.elements;
  if (elements.size() != 3 || conditions.has_links()) return std::nullopt;
  const auto* first = std::get_if<NodePattern>(&elements[0]);
  const auto* edge = std::get_if<EdgePattern>(&elements[1]);
  const auto* second = std::get_if<NodePattern>(&elements[2]);
  if (!first || !edge || !second || first->properties || edge->variable || edge->var_length || !first->variable ||
      !second->variable || *first->variable == *second->variable)
    return std::nullopt;
  MatchContext ctx;
  ctx.graph = &ex.graph();
  ctx.params = &ex.params();
  ctx.deadline = ex.deadline();
  ctx.refs_only = true;
  ctx.anonymous_paths = false;
  auto starts = pattern_start_nodes(ctx, elements, std::nullopt);
  if (!starts) return Out(unexpected(std::move(starts).error()));
  const ConnectionTypeTest types = connection_type_test(ex.graph(), *edge);
  auto step = step_edges(ctx, *edge, *second, types);
  if (!step) return Out(unexpected(std::move(step).error()));

  // Blocks of start nodes on the worker pool, their rows joined in order.
  constexpr size_t kBlock = 1024;
  const std::vector<uint32_t>& from = *starts;
  // Rounds up: 2500 starts give 3 blocks, the last covering places 2048 to 2499. No starts give 0
  // blocks and an empty result.
  const size_t blocks = (from.size() + kBlock - 1) / kBlock;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> found(blocks);
  std::atomic<bool> stopped{false};
  std::mutex error_mu;
  std::optional<std::pair<size_t, std::string>> error;  // the first block's error decides
  // Of the errors reported, the one with the lowest block number is kept, whatever order they
  // arrive in. The flag makes the other workers quit at their next block.
  auto fail = [&](size_t block, std::string message) {
    std::lock_guard lock(error_mu);
    if (!error || error->first > block) error = std::make_pair(block, std::move(message));
    stopped.store(true, std::memory_order_relaxed);
  };
  auto walk = [&](const tbb::blocked_range<size_t>& r) {
    // Each call of walk has its own buffer, so workers do not share one.
    std::vector<uint32_t> peers;
    for (size_t b = r.begin(); b < r.end(); ++b) {
      if (stopped.load(std::memory_order_relaxed)) return;
      if (auto late = ex.check_deadline()) {
        fail(b, std::move(*late));
        return;
      }
      for (size_t i = b * kBlock; i < std::min(from.size(), (b + 1) * kBlock); ++i) {
        step_targets(ctx, *step, from[i], peers);
        for (uint32_t peer : peers) {
          auto ok = conditions.holds_for_step(from[i], peer);
          if (!ok) {
            fail(b, std::move(ok).error());
            return;
          }
          // A block belongs to one worker, so its list needs no lock and its pairs stay in the
          // order of the starts.
          if (*ok) found[b].emplace_back(from[i], peer);
        }
      }
    }
  };
  // A recording graph's reads stay on one thread.
  if (ex.graph().graph.form() == GraphBackend::Form::Recording) {
    walk(tbb::blocked_range<size_t>(0, blocks));
  } else {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks), walk);
  }
  // No worker runs any more at this point, so the error is read without the lock.
  if (error) return Out(unexpected(std::move(error->second)));
  size_t total = 0;
  for (const auto& f : found) total += f.size();
  std::vector<BindingRow> rows;
  rows.reserve(total);
  for (const auto& f : found)
    for (const auto& [a, b] : f) {
      BindingRow row;
      row.nodes.insert(*first->variable, a);
      row.nodes.insert(*second->variable, b);
      rows.push_back(std::move(row));
    }
  return Out(std::move(rows));
}

}  // namespace ombrix::cypher
