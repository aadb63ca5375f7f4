// Connection batches: the rows of one connection load, applied to the graph
// under the load's conflict-handling mode.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>

#include "graph/dir_graph.h"
#include "graph/mutation/batch.h"
#include "graph/storage/disk/graph.h"

namespace ombrix {

namespace {

constexpr size_t kConnectionBatchSize = 1000;

PropertyPairs intern_properties(std::vector<std::pair<std::string, Value>>& props,
                                StringInterner& interner) {
  PropertyPairs out;
  out.reserve(props.size());
  for (auto& [name, v] : props) out.emplace_back(interner.get_or_intern(name), std::move(v));
  return out;
}

uint64_t pair_key(uint32_t source, uint32_t target) { return (uint64_t(source) << 32) | target; }


}  // namespace

void apply_connection_titles(DirGraph& g, PendingConnection& row) {
  if (row.source_title) {
    if (NodeData* n = g.graph.node_weight_mut(row.source)) n->set_title(std::move(*row.source_title));
  }
  if (row.target_title) {
    if (NodeData* n = g.graph.node_weight_mut(row.target)) n->set_title(std::move(*row.target_title));
  }
}

Value sum_connection_values(const Value& stored, const Value& incoming) {
  const bool si = stored.is(ValueTag::Int64), ii = incoming.is(ValueTag::Int64);
  const bool sf = stored.is(ValueTag::Float64), inf = incoming.is(ValueTag::Float64);
  if (si && ii) {
    int64_t out = 0;
    if (!__builtin_add_overflow(stored.as_int64(), incoming.as_int64(), &out)) return Value::int64(out);
    // Out of the 64-bit range: the nearest double, never a wrapped integer.
    return Value::float64(double(stored.as_int64()) + double(incoming.as_int64()));
  }
  if ((si || sf) && (ii || inf)) {
    double a = si ? double(stored.as_int64()) : stored.as_float64();
    double b = ii ? double(incoming.as_int64()) : incoming.as_float64();
    return Value::float64(a + b);
  }
  return incoming;
}

ConnectionBatch::ConnectionBatch(size_t expected_rows)
    : max_batch_size_(std::min(expected_rows, kConnectionBatchSize)),
      size_class_(expected_rows < 100 ? 0 : expected_rows < 1000 ? 1 : 2),
      expected_rows_(expected_rows) {
  pending_.reserve(max_batch_size_);
}

std::optional<uint32_t> ConnectionBatch::existing_edge(const DirGraph& g, InternedKey type,
                                                       uint32_t source, uint32_t target) {
  // A disk graph answers for one pair from its arrays: walking and keeping
  // every connection of each source would read them through materialised
  // records and hold them all in the map (the load's own connections are in
  // the map, and in the graph too).
  if (const DiskGraph* d = g.graph.as_disk(); d && !new_connection_type_ && d->pending_edges->len() == 0) {
    if (auto it = pair_edges_.find(pair_key(source, target)); it != pair_edges_.end()) return it->second;
    return d->newest_edge(source, target, type);
  }
  // A type the graph has never recorded has no connections but the ones this
  // load made, which are all in the map already.
  if (!new_connection_type_ && walked_sources_.insert(source).second) {
    for (const EdgeRef& e : g.graph.edges_directed(source, Direction::Outgoing)) {
      if (e.weight->connection_type != type) continue;
      // Newest first: of parallel connections the newest one is merged into.
      pair_edges_.try_emplace(pair_key(source, e.target), e.index);
    }
  }
  auto it = pair_edges_.find(pair_key(source, target));
  if (it == pair_edges_.end()) return std::nullopt;
  return it->second;
}

bool ConnectionBatch::add(PendingConnection row, DirGraph& g, std::string_view connection_type) {
  // Nearly every row of a load makes or meets one pair.
  if (expected_rows_) pair_edges_.reserve(std::exchange(expected_rows_, 0));
  if (conflict_handling_ == ConflictHandling::Skip &&
      existing_edge(g, intern_key(connection_type), row.source, row.target))
    return false;
  for (const auto& [name, _] : row.properties) property_names_.insert(name);
  pending_.push_back(std::move(row));
  if (size_class_ == 2 && pending_.size() >= max_batch_size_) {
    auto [n, fields] = execute(g, connection_type);
    created_ += n;
    property_field_count_ = std::max<uint64_t>(property_field_count_, fields);
  }
  return true;
}

Status ConnectionBatch::add_new_pairs(DirGraph& g, std::string_view connection_type,
                                      std::span<const uint32_t> sources, std::span<const uint32_t> targets,
                                      const std::vector<std::string>& property_names,
                                      absl::FunctionRef<std::span<std::pair<InternedKey, Value>>(size_t)> properties,
                                      uint64_t merged_rows) {
  const auto start = std::chrono::steady_clock::now();
  const InternedKey type = g.interner.get_or_intern(connection_type);
  OB_TRY(g.graph.append_edges(sources, targets, type, properties));
  for (const std::string& name : property_names) property_names_.insert(name);
  created_ += sources.size() + merged_rows;
  property_field_count_ = std::max<uint64_t>(property_field_count_, property_names_.size());
  g.invalidate_edge_type_counts();
  exec_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {};
}

ConnectionBatch::Totals ConnectionBatch::finish(DirGraph& g, std::string_view connection_type) {
  g.ensure_connection_types();
  g.connection_types.insert(g.interner.get_or_intern(connection_type));
  if (!(size_class_ == 2 && pending_.empty())) {
    auto [n, fields] = execute(g, connection_type);
    created_ += n;
    property_field_count_ = std::max<uint64_t>(property_field_count_, fields);
  }
  return Totals{created_, property_field_count_, exec_seconds_};
}

std::pair<uint64_t, size_t> ConnectionBatch::execute(DirGraph& g, std::string_view connection_type) {
  const auto start = std::chrono::steady_clock::now();
  const InternedKey type = g.interner.get_or_intern(connection_type);
  uint64_t applied = 0;
  for (PendingConnection& row : pending_) {
    const PairKey key = pair_key(row.source, row.target);
    std::optional<uint32_t> found = existing_edge(g, type, row.source, row.target);
    if (!found) {
      auto e = g.graph.add_edge(row.source, row.target,
                                EdgeData(type, intern_properties(row.properties, g.interner)));
      if (!e) continue;  // an endpoint is gone
      pair_edges_[key] = *e;
      apply_connection_titles(g, row);
      ++applied;
      continue;
    }
    if (conflict_handling_ == ConflictHandling::Skip) continue;
    if (!g.graph.edge_endpoints(*found)) {
      pair_edges_.erase(key);
      continue;
    }
    switch (conflict_handling_) {
      case ConflictHandling::Replace: {
        g.graph.remove_edge(*found);
        auto e = g.graph.add_edge(row.source, row.target,
                                  EdgeData(type, intern_properties(row.properties, g.interner)));
        if (!e) {
          pair_edges_.erase(key);
          continue;
        }
        pair_edges_[key] = *e;
        break;
      }
      // Read-modify-write through the backend: on disk a second row for the
      // same pair before the flush sees the first row's values.
      case ConflictHandling::Update:
        for (auto& [name, v] : row.properties)
          (void)g.graph.set_edge_property(*found, g.interner.get_or_intern(name), std::move(v));
        break;
      // The lambdas bind the value by name: clang before 16 refuses a
      // lambda that names a structured binding of the enclosing function.
      case ConflictHandling::Preserve:
        for (auto& [name, v] : row.properties)
          (void)g.graph.update_edge_property(*found, g.interner.get_or_intern(name), [&value = v](const Value* old) {
            return old ? std::nullopt : std::optional<Value>(std::move(value));
          });
        break;
      case ConflictHandling::Sum:
        for (auto& [name, v] : row.properties)
          (void)g.graph.update_edge_property(*found, g.interner.get_or_intern(name), [&value = v](const Value* old) {
            return std::optional<Value>(old ? sum_connection_values(*old, value) : std::move(value));
          });
        break;
      case ConflictHandling::Skip: break;
    }
    apply_connection_titles(g, row);
    ++applied;
  }
  pending_.clear();
  g.invalidate_edge_type_counts();
  exec_seconds_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {applied, property_names_.size()};
}

}  // namespace ombrix
