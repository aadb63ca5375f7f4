// The procedures that read graph metadata: affected_tests over a code-tree
// graph (File nodes, IMPORTS from importer to imported, is_test), the
// connectivity refresh, and the schema listings db.labels,
// db.relationshipTypes and db.indexes.
#include <algorithm>
#include <cmath>
#include <deque>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "graph/dir_graph.h"
#include "graph/introspection/schema_overview.h"
#include "graph/languages/cypher/executor/call_clause/procedures.h"
#include "graph/languages/cypher/executor/helpers.h"

namespace ombrix::cypher {

namespace {

// Each handler builds rows from graph data and stores them under the caller's YIELD names, leaving
// out columns that weren't asked for. The entry point at the end picks the handler by procedure.
// The test search walks imports backwards from the given files, breadth first, then filters what
// it reached. The connectivity refresh drops cached counts before it computes, and both of these
// sort their rows so that output order is stable.
std::string bound_name(const YieldColumn& y) { return y.alias ? *y.alias : y.name; }

// An id that isn't a string gives nullopt, so a File node with such an id can't be matched to a
// path or reported.
std::optional<std::string> string_id(const DirGraph& g, NodeIndex n) {
  std::optional<Value> id = g.graph.get_node_id(n);
  if (id && id->tag() == ValueTag::String) return id->as_string();
  return std::nullopt;
}

ProcedureRows affected_tests(const ProcedureCall& call) {
  const std::string name(call.canonical);
  const Value* files_param = find_proc_param(call.params, "files");
  if (!files_param) {
    return unexpected("CALL " + name + ": missing required parameter 'files'. Use map syntax \xE2\x80\x94 e.g. CALL " +
                      name + "({files: ['src/foo.py'], max_depth: 5}).");
  }
  const Value& files = *files_param;
  std::vector<std::string> paths;
  auto keep_strings = [&](const ValueList& items) {
    // List items that aren't strings are dropped without an error.
    for (const Value& v : items)
      if (v.tag() == ValueTag::String) paths.push_back(v.as_string());
  };
  if (files.tag() == ValueTag::List) {
    keep_strings(files.as_list());
  } else if (files.tag() == ValueTag::String) {
    // A string that starts with '[' is read as a list written as text; any other string is taken
    // as one path.
    if (!files.as_string().empty() && files.as_string().front() == '[') keep_strings(value_as_list(files));
    else paths.push_back(files.as_string());
  } else {
    return unexpected("CALL " + name + ": parameter 'files' must be a list of file paths (got " + files.debug_text() +
                      ").");
  }
  // With no usable path the call ends in zero rows, before max_depth and the YIELD columns are
  // looked at.
  if (paths.empty()) return std::vector<BindingRow>{};

  // This default also stands when max_depth is neither an integer nor a float. Negative numbers
  // become 0, which leaves just the given files themselves.
  uint64_t max_depth = 10;
  if (const Value* m = find_proc_param(call.params, "max_depth")) {
    if (m->tag() == ValueTag::Int64) {
      max_depth = static_cast<uint64_t>(std::max<int64_t>(m->as_int64(), 0));
    } else if (m->tag() == ValueTag::Float64) {
      max_depth = static_cast<uint64_t>(truncate_to_int64(std::max(m->as_float64(), 0.0)));
    }
  }
  const std::optional<std::string> file_col = lookup_alias(call.yield, "test_file");
  const std::optional<std::string> depth_col = lookup_alias(call.yield, "depth");
  if (!file_col && !depth_col) return unexpected("CALL " + name + ": must YIELD at least one of 'test_file', 'depth'.");

  const DirGraph& g = call.ex.graph();
  std::optional<IdList> file_nodes = g.type_indices.get("File");
  if (!file_nodes) return std::vector<BindingRow>{};
  absl::flat_hash_map<std::string, NodeIndex> by_path;
  // If two File nodes share an id, the later one in the index is the one a path finds.
  for (uint32_t n : *file_nodes)
    if (auto id = string_id(g, n)) by_path.insert_or_assign(*id, n);

  absl::flat_hash_map<NodeIndex, uint64_t> visited;
  std::deque<std::pair<NodeIndex, uint64_t>> queue;
  // All given files start at depth 0 in one queue, so a depth is the distance to the nearest of
  // them. Paths without a File node are ignored, and repeated ones are queued once.
  for (const std::string& p : paths) {
    auto it = by_path.find(p);
    if (it == by_path.end() || visited.contains(it->second)) continue;
    visited.emplace(it->second, 0);
    queue.emplace_back(it->second, 0);
  }
  const InternedKey imports = intern_key("IMPORTS");
  while (!queue.empty()) {
    auto [n, d] = queue.front();
    queue.pop_front();
    // A node at the limit stays in `visited` and can be reported, but its importers aren't
    // followed. With max_depth 1 the search ends at the direct importers.
    if (d >= max_depth) continue;
    // Edges run from importer to imported, so the files affected by a change are found along
    // incoming ones.
    for (const EdgeRef& e : g.graph.edges_directed(n, Direction::Incoming)) {
      if (!e.weight || e.weight->connection_type != imports) continue;
      // emplace keeps an existing entry, and the queue is first in, first out, so the first depth
      // stored is the shortest. A test that imports a changed file both directly and through
      // another file stays at depth 1. This also ends the walk on import cycles.
      if (visited.emplace(e.source, d + 1).second) queue.emplace_back(e.source, d + 1);
    }
  }

  const InternedKey is_test = intern_key("is_test");
  std::vector<std::pair<std::string, uint64_t>> found;
  // The given files are in `visited` too, so one that is itself a test is listed with depth 0.
  // Only a Boolean true counts as the flag.
  for (const auto& [n, d] : visited) {
    std::optional<Value> flag = g.graph.get_node_property(n, is_test);
    if (!flag || flag->tag() != ValueTag::Boolean || !flag->as_boolean()) continue;
    if (auto id = string_id(g, n)) found.emplace_back(std::move(*id), d);
  }
  // Iteration over the hash map has no fixed order; sorting the pairs orders rows by path, then by
  // depth.
  std::sort(found.begin(), found.end());
  std::vector<BindingRow> rows;
  rows.reserve(found.size());
  for (auto& [file, depth] : found) {
    BindingRow row;
    if (file_col) row.values.insert(*file_col, Value::string(std::move(file)));
    if (depth_col) row.values.insert(*depth_col, Value::int64(static_cast<int64_t>(depth)));
    rows.push_back(std::move(row));
  }
  return rows;
}

ProcedureRows refresh_stats(const ProcedureCall& call) {
  const std::optional<std::string> src = lookup_alias(call.yield, "src_type");
  const std::optional<std::string> edge = lookup_alias(call.yield, "edge_type");
  const std::optional<std::string> tgt = lookup_alias(call.yield, "tgt_type");
  const std::optional<std::string> count = lookup_alias(call.yield, "count");
  // Checked before the graph is touched, so a refused call leaves the cached counts alone.
  if (!src && !edge && !tgt && !count) {
    return unexpected("CALL " + std::string(call.canonical) +
                      ": must YIELD at least one of 'src_type', 'edge_type', 'tgt_type', 'count'.");
  }
  const DirGraph& g = call.ex.graph();
  // The graph is held as const, yet this drops its cached edge type counts, so the call has an
  // effect beyond the rows it returns.
  g.invalidate_edge_type_counts();
  std::vector<ConnectivityTriple> triples = g.compute_type_connectivity();
  std::sort(triples.begin(), triples.end(), [](const ConnectivityTriple& a, const ConnectivityTriple& b) {
    return std::tie(a.src, a.conn, a.tgt) < std::tie(b.src, b.conn, b.tgt);
  });
  std::vector<BindingRow> rows;
  rows.reserve(triples.size());
  for (ConnectivityTriple& t : triples) {
    BindingRow row;
    // The strings are moved out of the triple, so the sort that compares them has to be finished
    // by now.
    if (src) row.values.insert(*src, Value::string(std::move(t.src)));
    if (edge) row.values.insert(*edge, Value::string(std::move(t.conn)));
    if (tgt) row.values.insert(*tgt, Value::string(std::move(t.tgt)));
    if (count) row.values.insert(*count, Value::int64(static_cast<int64_t>(t.count)));
    rows.push_back(std::move(row));
  }
  return rows;
}

ProcedureRows db_indexes(const ProcedureCall& call) {
  std::vector<BindingRow> rows;
  for (const IndexOverview& r : index_overview(call.ex.graph())) {
    BindingRow row;
    // The columns are built per YIELD entry, so the same index field can be asked for under two
    // aliases.
    for (const YieldColumn& y : call.yield) {
      Value v;
      if (y.name == "name") v = Value::string(r.name);
      else if (y.name == "type") v = Value::string(r.kind == IndexKind::Range ? "RANGE" : "PROPERTY");
      else if (y.name == "entityType") v = Value::string(r.entity_type);
      else if (y.name == "labelsOrTypes") v = Value::list(ValueList{Value::string(r.labels_or_types.front())});
      else if (y.name == "properties") {
        ValueList props;
        for (const std::string& p : r.properties) props.push_back(Value::string(p));
        v = Value::list(std::move(props));
      } else {
        // Any column name not matched above lands here and gets the state; names aren't validated
        // in this function.
        v = Value::string(r.state);
      }
      row.values.insert(bound_name(y), std::move(v));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

ProcedureRows call_schema_procedure(const ProcedureCall& call) {
  switch (call.procedure) {
    case Procedure::AffectedTests: return affected_tests(call);
    case Procedure::RefreshStats: return refresh_stats(call);
    case Procedure::DbLabels: return apply_yield_columns(sorted_node_type_names(call.ex.graph()), call.yield, "name");
    case Procedure::DbRelationshipTypes:
      return apply_yield_columns(sorted_connection_type_names(call.ex.graph()), call.yield, "name");
    // Every procedure without a case above is answered as an index listing, so a new one must get
    // its own case before this.
    default: return db_indexes(call);
  }
}

}  // namespace ombrix::cypher
