// Adding connections from rows: endpoint resolution, placeholder nodes for
// ids that match no node, and the connection batch that applies the rows.
//
// Everything that can refuse the load is decided before the graph changes:
// the mode, the id columns, the id lookups and whether both endpoint types
// exist (or will exist once placeholders are made). Only then are rows
// applied, and only rows that are applied write their endpoint titles.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/row_chunks.h"
#include "common/row_groups.h"
#include "graph/dir_graph.h"
#include "graph/disk_mode.h"
#include "graph/mutation/maintain.h"

namespace ombrix {

namespace {

// Ids of one side that matched no node, distinct, in first-appearance order.
struct MissingIds {
  std::vector<Value> ids;
  absl::flat_hash_set<Value> seen;
  void note(const Value& id) {
    if (seen.insert(id).second) ids.push_back(id);
  }
};

// A null cell, or a NaN (the missing value of a float column): no id.
std::optional<Value> id_cell(const DataFrame& frame, size_t col, size_t row) {
  std::optional<Value> v = frame.get(col, row);
  if (v && v->is(ValueTag::Float64) && std::isnan(v->as_float64())) return std::nullopt;
  return v;
}

void append_part(std::string& out, std::string_view s) { out.append(s); }
void append_part(std::string& out, uint64_t n) { out.append(std::to_string(n)); }

template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (append_part(out, parts), ...);
  return out;
}

std::string available_columns(const DataFrame& frame) {
  std::string out;
  bool first = true;
  for (const auto& c : frame.columns()) {
    if (!first) out.append(", ");
    first = false;
    out.append(c.name);
  }
  return out;
}

// The id index of an endpoint type: built from the type's nodes the first
// time a load needs it and then kept on the graph, where every writer keeps
// it up to date (node loads and CREATE add their ids, removals drop it to be
// built again). Loads that reach the same type again (each edge table of a
// build, each chunk of a streamed file) thus look ids up in the one index
// instead of scanning the graph for a map of their own. A type without
// nodes gets no stored index; its look-ups find nothing.
const IdIndex& endpoint_index(const DirGraph& g, std::string_view type) {
  static const IdIndex kNone;
  if (!g.type_indices.contains(type)) return kNone;
  return g.id_indices.get_or_build(type, [&] { return g.make_id_index(type); });
}

// The endpoint look-ups of one load. They refer to indexes the graph owns:
// valid until the graph's nodes change, so they are taken again after the
// placeholders are made.
struct Lookups {
  const IdIndex* source_index = nullptr;
  const IdIndex* target_index = nullptr;
  std::optional<uint32_t> source(const Value& id) const { return source_index->find_coerced(id); }
  std::optional<uint32_t> target(const Value& id) const { return target_index->find_coerced(id); }
};

Expected<Lookups, std::string> build_lookups(const DirGraph& g, std::string_view source_type,
                                             std::string_view target_type) {
  if (source_type.empty() || target_type.empty()) return unexpected(std::string("Node types cannot be empty"));
  Lookups l;
  l.source_index = &endpoint_index(g, source_type);
  l.target_index = source_type == target_type ? l.source_index : &endpoint_index(g, target_type);
  return l;
}

// The rows of a load grouped by source node (below the graph's node bound),
// each group ordered by target, then row: the rows of one pair stand
// together, in row order.
RowGroups group_pairs(const std::vector<uint32_t>& sources, const std::vector<uint32_t>& targets,
                      size_t node_bound) {
  RowGroups g = group_rows_by_key(sources, node_bound);
  for (size_t u = 0; u < node_bound; ++u)
    if (g.offsets[u + 1] - g.offsets[u] > 1)
      std::sort(g.rows.begin() + static_cast<std::ptrdiff_t>(g.offsets[u]),
                g.rows.begin() + static_cast<std::ptrdiff_t>(g.offsets[u + 1]),
                [&](uint32_t a, uint32_t b) { return targets[a] != targets[b] ? targets[a] < targets[b] : a < b; });
  return g;
}

// The rows that join the same (source, target) pair as an earlier row:
// next[i] is the next row after i with i's pair (kNoIndex after the last),
// first[i] whether i is the first row of its pair. Empty when every pair is
// distinct.
struct RepeatedPairs {
  std::vector<uint32_t> next;
  std::vector<uint8_t> first;
  size_t repeats = 0;
};

RepeatedPairs repeated_pairs(const RowGroups& groups, const std::vector<uint32_t>& targets) {
  RepeatedPairs out;
  for (size_t u = 0; u + 1 < groups.offsets.size(); ++u)
    for (size_t k = groups.offsets[u] + size_t{1}; k < groups.offsets[u + 1]; ++k) {
      const uint32_t a = groups.rows[k - 1], b = groups.rows[k];
      if (targets[a] != targets[b]) continue;
      if (out.next.empty()) {
        out.next.assign(targets.size(), kNoIndex);
        out.first.assign(targets.size(), 1);
      }
      out.next[a] = b;
      out.first[b] = 0;
      ++out.repeats;
    }
  return out;
}

// True when a row's (source, target) pair already has a connection of
// `type` in the graph: each source's outgoing connections are walked once,
// their targets looked up in the source's ordered group.
bool meets_existing_pair(const DirGraph& g, InternedKey type, const RowGroups& groups,
                         const std::vector<uint32_t>& targets) {
  for (size_t u = 0; u + 1 < groups.offsets.size(); ++u) {
    if (groups.offsets[u] == groups.offsets[u + 1]) continue;
    auto first = groups.rows.begin() + groups.offsets[u], last = groups.rows.begin() + groups.offsets[u + 1];
    for (const EdgeRef& e : g.graph.edges_directed(static_cast<uint32_t>(u), Direction::Outgoing)) {
      if (e.weight->connection_type != type) continue;
      auto at = std::lower_bound(first, last, e.target, [&](uint32_t row, uint32_t t) { return targets[row] < t; });
      if (at != last && targets[*at] == e.target) return true;
    }
  }
  return false;
}

}  // namespace

Expected<uint64_t, std::string> create_provisional_nodes(DirGraph& graph, std::string_view node_type,
                                                         const std::vector<Value>& ids) {
  std::vector<std::vector<Value>> rows;
  rows.reserve(ids.size());
  for (const Value& id : ids) rows.push_back({id, Value::boolean(true)});
  OB_ASSIGN_OR_RETURN(DataFrame frame,
                      DataFrame::from_rows({"id", std::string(kProvisionalProperty)}, std::move(rows)));
  OB_ASSIGN_OR_RETURN(NodeOperationReport report,
                      add_nodes_from_rows(graph, frame, node_type, "id", std::nullopt, "preserve"));
  return report.nodes_created;
}

namespace {

Expected<ConnectionOperationReport, std::string> load_connection_rows(
    DirGraph& graph, const DataFrame& frame, std::string_view connection_type,
    std::string_view source_type, std::string_view source_id_field, std::string_view target_type,
    std::string_view target_id_field, std::optional<std::string_view> source_title_field,
    std::optional<std::string_view> target_title_field,
    std::optional<std::string_view> conflict_handling) {
  OB_ASSIGN_OR_RETURN(ConflictHandling mode, parse_conflict_handling(conflict_handling));

  std::optional<size_t> source_col = frame.column_index(source_id_field);
  if (!source_col)
    return unexpected(cat("Source ID column '", source_id_field,
                                   "' not found in DataFrame. Available columns: [",
                                   available_columns(frame), "]"));
  std::optional<size_t> target_col = frame.column_index(target_id_field);
  if (!target_col)
    return unexpected(cat("Target ID column '", target_id_field,
                                   "' not found in DataFrame. Available columns: [",
                                   available_columns(frame), "]"));
  // A named title column the frame lacks is ignored.
  std::optional<size_t> source_title_col, target_title_col;
  if (source_title_field) source_title_col = frame.column_index(*source_title_field);
  if (target_title_field) target_title_col = frame.column_index(*target_title_field);

  OB_ASSIGN_OR_RETURN(auto lookups, build_lookups(graph, source_type, target_type));

  std::vector<size_t> property_cols;
  for (size_t c = 0; c < frame.column_count(); ++c) {
    if (c == *source_col || c == *target_col || c == source_title_col || c == target_title_col) continue;
    property_cols.push_back(c);
  }

  const size_t rows = frame.row_count();
  uint64_t skipped = 0, null_sources = 0, null_targets = 0;

  // First pass, read-only and split by rows over threads: each row's two
  // endpoints (kNoIndex for an id that matches no node), or the side whose
  // id is missing. The row-order bookkeeping follows in one serial pass.
  constexpr uint8_t kNullSource = 1, kNullTarget = 2;
  std::vector<uint32_t> row_source(rows, kNoIndex), row_target(rows, kNoIndex);
  std::vector<uint8_t> row_null(rows, 0);
  for_row_chunks(rows, 16384, [&](size_t lo, size_t hi) {
    for (size_t r = lo; r < hi; ++r) {
      std::optional<Value> sid = id_cell(frame, *source_col, r);
      if (!sid) {
        row_null[r] = kNullSource;
        continue;
      }
      std::optional<Value> tid = id_cell(frame, *target_col, r);
      if (!tid) {
        row_null[r] = kNullTarget;
        continue;
      }
      row_source[r] = lookups.source(*sid).value_or(kNoIndex);
      row_target[r] = lookups.target(*tid).value_or(kNoIndex);
    }
  });
  // The rows whose endpoints both exist, in row order.
  std::vector<size_t> resolved_rows;
  std::vector<uint32_t> sources, targets;
  std::vector<size_t> deferred;
  MissingIds missing_sources, missing_targets;
  resolved_rows.reserve(rows);
  sources.reserve(rows);
  targets.reserve(rows);
  for (size_t r = 0; r < rows; ++r) {
    if (row_null[r]) {
      ++skipped;
      ++(row_null[r] == kNullSource ? null_sources : null_targets);
      continue;
    }
    if (row_source[r] != kNoIndex && row_target[r] != kNoIndex) {
      resolved_rows.push_back(r);
      sources.push_back(row_source[r]);
      targets.push_back(row_target[r]);
      continue;
    }
    if (row_source[r] == kNoIndex) missing_sources.note(*id_cell(frame, *source_col, r));
    if (row_target[r] == kNoIndex) missing_targets.note(*id_cell(frame, *target_col, r));
    deferred.push_back(r);
  }
  std::vector<uint32_t>().swap(row_source);
  std::vector<uint32_t>().swap(row_target);
  std::vector<uint8_t>().swap(row_null);

  // Both endpoint types must exist, or come into being through placeholders.
  const bool same_type = source_type == target_type;
  auto type_will_exist = [&](std::string_view type, bool own_missing, bool other_missing) {
    return graph.has_node_type(type) || own_missing || (same_type && other_missing);
  };
  if (!type_will_exist(source_type, !missing_sources.ids.empty(), !missing_targets.ids.empty()))
    return unexpected(cat("Source type '", source_type, "' does not exist in graph"));
  if (!type_will_exist(target_type, !missing_targets.ids.empty(), !missing_sources.ids.empty()))
    return unexpected(cat("Target type '", target_type, "' does not exist in graph"));

  ConnectionBatch batch(rows);
  batch.set_conflict_handling(mode);
  batch.set_new_connection_type(!graph.connection_type_metadata.contains(std::string(connection_type)));

  auto pending_of = [&](size_t r, uint32_t s, uint32_t t) {
    PendingConnection p;
    p.source = s;
    p.target = t;
    p.properties.reserve(property_cols.size());
    for (size_t c : property_cols)
      if (std::optional<Value> v = frame.get(c, r); v && !v->is_null())
        p.properties.emplace_back(frame.column(c).name, std::move(*v));
    if (source_title_col) p.source_title = frame.get(*source_title_col, r);
    if (target_title_col) p.target_title = frame.get(*target_title_col, r);
    return p;
  };

  // Rows that join distinct pairs, none of which has a connection of the
  // type yet (always so for a type new to the graph), meet no connection in
  // either direction of the rule: every row makes its own, so they are made
  // at once. Later rows (those waiting for placeholders) have a placeholder
  // endpoint and cannot join any of these pairs.
  //
  // Under Update a row that repeats an earlier row's pair only changes the
  // connection that row made, so the first row of each pair is made at once
  // with the cells of its repeats folded in, in row order, as the rows one
  // by one would leave it.
  bool bulk_done = false;
  RowGroups groups;
  RepeatedPairs repeats;
  if (!resolved_rows.empty()) {
    groups = group_pairs(sources, targets, graph.graph.node_bound());
    repeats = repeated_pairs(groups, targets);
  }
  if (!resolved_rows.empty() && (repeats.repeats == 0 || mode == ConflictHandling::Update) &&
      (batch.new_connection_type() || !meets_existing_pair(graph, intern_key(connection_type), groups, targets))) {
    // The first row of each pair, in row order (every row when all differ).
    std::vector<uint32_t> firsts, first_sources, first_targets;
    if (repeats.repeats) {
      firsts.reserve(resolved_rows.size() - repeats.repeats);
      for (size_t i = 0; i < resolved_rows.size(); ++i)
        if (repeats.first[i]) firsts.push_back(static_cast<uint32_t>(i));
      first_sources.reserve(firsts.size());
      first_targets.reserve(firsts.size());
      for (uint32_t i : firsts) {
        first_sources.push_back(sources[i]);
        first_targets.push_back(targets[i]);
      }
    }
    std::vector<std::pair<size_t, InternedKey>> keyed;
    std::vector<std::string> names;
    for (size_t c : property_cols) {
      keyed.emplace_back(c, graph.interner.get_or_intern(frame.column(c).name));
      const ColumnData& cells = frame.column(c).data;
      for (size_t r : resolved_rows)
        if (!cells.is_null(r)) {
          names.push_back(frame.column(c).name);
          break;
        }
    }
    // One list for every row: the rows are read one after another and each
    // row's pairs are used up before the next one's are read.
    PropertyPairs pairs;
    pairs.reserve(keyed.size());
    auto properties = [&](size_t k) -> std::span<std::pair<InternedKey, Value>> {
      const size_t i = repeats.repeats ? firsts[k] : k;
      pairs.clear();
      for (const auto& [c, key] : keyed)
        if (std::optional<Value> v = frame.column(c).data.get(resolved_rows[i])) pairs.emplace_back(key, std::move(*v));
      if (repeats.repeats == 0) return pairs;
      for (uint32_t j = repeats.next[i]; j != kNoIndex; j = repeats.next[j])
        for (const auto& [c, key] : keyed) {
          std::optional<Value> v = frame.column(c).data.get(resolved_rows[j]);
          if (!v || v->is_null()) continue;
          const auto& name = key;  // a plain reference: clang 14 cannot capture a structured binding
          auto at = std::find_if(pairs.begin(), pairs.end(), [&](const auto& kv) { return kv.first == name; });
          if (at != pairs.end()) at->second = std::move(*v);
          else pairs.emplace_back(key, std::move(*v));
        }
      return pairs;
    };
    bulk_done = static_cast<bool>(
        repeats.repeats ? batch.add_new_pairs(graph, connection_type, first_sources, first_targets, names, properties,
                                              repeats.repeats)
                        : batch.add_new_pairs(graph, connection_type, sources, targets, names, properties));
    if (bulk_done && (source_title_col || target_title_col)) {
      for (size_t i = 0; i < resolved_rows.size(); ++i) {
        PendingConnection titles;
        titles.source = sources[i];
        titles.target = targets[i];
        if (source_title_col) titles.source_title = frame.get(*source_title_col, resolved_rows[i]);
        if (target_title_col) titles.target_title = frame.get(*target_title_col, resolved_rows[i]);
        apply_connection_titles(graph, titles);
      }
    }
  }
  if (!bulk_done)
    for (size_t i = 0; i < resolved_rows.size(); ++i)
      batch.add(pending_of(resolved_rows[i], sources[i], targets[i]), graph, connection_type);

  uint64_t stubs = 0;
  if (!missing_sources.ids.empty()) {
    OB_ASSIGN_OR_RETURN(uint64_t n, create_provisional_nodes(graph, source_type, missing_sources.ids));
    stubs += n;
  }
  if (!missing_targets.ids.empty()) {
    OB_ASSIGN_OR_RETURN(uint64_t n, create_provisional_nodes(graph, target_type, missing_targets.ids));
    stubs += n;
  }

  if (!deferred.empty()) {
    OB_ASSIGN_OR_RETURN(Lookups again, build_lookups(graph, source_type, target_type));
    for (size_t r : deferred) {
      std::optional<uint32_t> s = again.source(*id_cell(frame, *source_col, r));
      std::optional<uint32_t> t = again.target(*id_cell(frame, *target_col, r));
      if (s && t) batch.add(pending_of(r, *s, *t), graph, connection_type);
      else ++skipped;
    }
  }

  std::vector<std::string> errors;
  if (null_sources)
    errors.push_back(cat("Skipped ", null_sources, " rows: null values in source ID field '",
                                  source_id_field, "'"));
  if (null_targets)
    errors.push_back(cat("Skipped ", null_targets, " rows: null values in target ID field '",
                                  target_id_field, "'"));

  TypeNameMap props;
  for (const std::string& name : batch.property_names()) props.emplace(name, "Unknown");
  graph.update_connection_type_metadata(connection_type, source_type, target_type, std::move(props));

  ConnectionBatch::Totals totals = batch.finish(graph, connection_type);
  if (totals.created > 0) graph.invalidate_edge_type_counts();

  return ConnectionOperationReport::make("add_connections", totals.created, skipped, stubs,
                                         totals.property_field_count, totals.exec_seconds * 1000.0)
      .with_errors(std::move(errors));
}

}  // namespace

Expected<ConnectionOperationReport, std::string> add_connections_from_rows(
    DirGraph& graph, const DataFrame& frame, std::string_view connection_type,
    std::string_view source_type, std::string_view source_id_field, std::string_view target_type,
    std::string_view target_id_field, std::optional<std::string_view> source_title_field,
    std::optional<std::string_view> target_title_field,
    std::optional<std::string_view> conflict_handling) {
  auto report = load_connection_rows(graph, frame, connection_type, source_type, source_id_field, target_type,
                                     target_id_field, source_title_field, target_title_field, conflict_handling);
  // A connection met again is changed in place (its properties merged, the
  // endpoints' titles set), which a disk graph holds as changed records
  // until flushed; reads see only what was flushed.
  flush_disk_writes(graph);
  return report;
}

}  // namespace ombrix
