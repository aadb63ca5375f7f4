// The CSV directory export: one node file per type, one connection file per
// connection type, and blueprint.json, each built in memory and written
// with one write.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/fs.h"
#include "datatypes/value_format.h"
#include "graph/io/export_common.h"
#include "graph/io/export_csv.h"

namespace ombrix {

namespace {

struct EdgeRow {
  NodeIndex source;
  NodeIndex target;
  const EdgeData* edge;
};

// Names of `keys`, in ascending byte order, with their keys.
std::vector<std::pair<std::string, InternedKey>> sorted_columns(const absl::flat_hash_set<InternedKey>& keys,
                                                                ExportNames& names) {
  std::vector<std::pair<std::string, InternedKey>> cols;
  cols.reserve(keys.size());
  for (InternedKey k : keys) cols.emplace_back(names.resolve(k), k);
  std::sort(cols.begin(), cols.end());
  return cols;
}

void append_header(std::string& out, std::string_view fixed,
                   const std::vector<std::pair<std::string, InternedKey>>& cols) {
  out += fixed;
  for (const auto& [name, key] : cols) {
    out += ',';
    append_csv_field(out, name);
  }
  out += '\n';
}

// The last value stored under `key` (a repeated name keeps its last value).
const Value* edge_value(const EdgeData& e, InternedKey key) {
  for (auto it = e.properties.rbegin(); it != e.properties.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

}  // namespace

Expected<CsvExportSummary, std::string> export_csv_dir(const DirGraph& graph, const std::string& output_dir,
                                                       const Selection* selection) {
  const GraphBackend& g = graph.graph;
  ExportNames names(graph.interner);
  const fs::Path root(output_dir);
  CsvExportSummary sum;
  sum.output_dir = output_dir;
  sum.lines.push_back("Exporting to " + output_dir + "...");

  ExportNodeSet set(graph, selection);
  std::map<std::string, std::vector<NodeIndex>> groups;
  {
    absl::flat_hash_map<InternedKey, std::vector<NodeIndex>*> by_key;
    for (NodeIndex n : set.nodes()) {
      InternedKey t = g.node_weight(n)->node_type;
      auto [it, fresh] = by_key.try_emplace(t, nullptr);
      if (fresh) it->second = &groups[names.resolve(t)];
      it->second->push_back(n);
    }
  }
  std::map<std::string, std::vector<EdgeRow>> connections;
  {
    absl::flat_hash_map<InternedKey, std::vector<EdgeRow>*> by_key;
    for_each_export_edge(g, set, [&](NodeIndex n, const EdgeRef& e) {
      auto [it, fresh] = by_key.try_emplace(e.weight->connection_type, nullptr);
      if (fresh) it->second = &connections[names.resolve(e.weight->connection_type)];
      it->second->push_back(EdgeRow{n, e.target, e.weight});
    });
  }
  auto parent_of = [&](const std::string& type) -> std::optional<std::string> {
    auto it = graph.parent_types.find(type);
    if (it == graph.parent_types.end()) return std::nullopt;
    return it->second;
  };
  auto type_name = [&](NodeIndex n) -> const std::string& {
    static const std::string kNone;
    const NodeData* d = g.node_weight(n);
    return d ? names.resolve(d->node_type) : kNone;
  };

  if (auto st = fs::make_directories(root / "nodes"); !st)
    return unexpected("Failed to create nodes directory: " + fs::error_text(st.error()));
  if (!connections.empty())
    if (auto st = fs::make_directories(root / "connections"); !st)
      return unexpected("Failed to create connections directory: " + fs::error_text(st.error()));
  for (const auto& [type, nodes] : groups) {
    if (auto parent = parent_of(type))
      if (auto st = fs::make_directories(root / "nodes" / fs::encode_name_component(*parent, fs::NameStyle::Readable));
          !st)
        return unexpected("Failed to create sub-node directory: " + fs::error_text(st.error()));
  }

  auto write = [&](const std::string& rel, const std::string& content) -> Expected<void, std::string> {
    if (auto st = fs::write_file_in_place(root / rel, content); !st) {
      // a truncated CSV would read back as a smaller, valid-looking table
      (void)fs::remove_file(root / rel);
      return unexpected("Failed to write " + rel + ": " + fs::error_text(st.error()));
    }
    ++sum.files_written;
    return {};
  };

  std::vector<ExportTypeEntry> type_entries;
  std::string out;
  for (const auto& [type, nodes] : groups) {
    absl::flat_hash_set<InternedKey> keys;
    for (NodeIndex n : nodes)
      for_each_export_property(*g.node_weight(n), [&](InternedKey k, const Value&) { keys.insert(k); });
    auto cols = sorted_columns(keys, names);
    ExportTypeEntry entry{type, parent_of(type), {}};
    for (const auto& [name, key] : cols) {
      for (NodeIndex n : nodes) {
        auto v = g.node_weight(n)->properties.get(key);
        if (v && !v->get().is_null()) {
          entry.property_types.emplace(name, export_value_type_name(v->get().tag()));
          break;
        }
      }
    }
    out.clear();
    out.reserve(4096);
    append_header(out, "id,title", cols);
    for (NodeIndex n : nodes) {
      const NodeData& node = *g.node_weight(n);
      append_csv_field(out, value_to_plain_string(*node.id_view()));
      out += ',';
      append_csv_field(out, value_to_plain_string(*node.title_view()));
      for (const auto& [name, key] : cols) {
        out += ',';
        if (auto v = node.properties.get(key)) append_csv_field(out, value_to_plain_string(v->get()));
      }
      out += '\n';
    }
    const std::string rel = export_node_file(type, entry.parent);
    OB_TRY(write(rel, out));
    sum.lines.push_back("  " + rel + ": " + std::to_string(nodes.size()) + " nodes, " +
                        std::to_string(cols.size()) + " properties");
    sum.node_counts[type] = nodes.size();
    type_entries.push_back(std::move(entry));
  }

  std::vector<ExportJunctionEntry> junctions;
  for (const auto& [conn, rows] : connections) {
    absl::flat_hash_set<InternedKey> keys;
    for (const EdgeRow& r : rows)
      for (const auto& [k, v] : r.edge->properties) keys.insert(k);
    auto cols = sorted_columns(keys, names);
    out.clear();
    out.reserve(4096);
    append_header(out, "source_id,source_type,target_id,target_type", cols);
    for (const EdgeRow& r : rows) {
      for (int side = 0; side < 2; ++side) {
        if (side == 1) out += ',';
        const NodeData* d = g.node_weight(side == 0 ? r.source : r.target);
        if (d) append_csv_field(out, value_to_plain_string(*d->id_view()));
        out += ',';
        if (d) append_csv_field(out, names.resolve(d->node_type));
      }
      for (const auto& [name, key] : cols) {
        out += ',';
        if (const Value* v = edge_value(*r.edge, key)) append_csv_field(out, value_to_plain_string(*v));
      }
      out += '\n';
    }
    const std::string rel = export_connection_file(conn);
    OB_TRY(write(rel, out));
    sum.lines.push_back("  " + rel + ": " + std::to_string(rows.size()) + " edges");
    sum.connection_counts[conn] = rows.size();
    ExportJunctionEntry j{conn, type_name(rows.front().source), type_name(rows.front().target), {}};
    for (const auto& [name, key] : cols) j.property_names.push_back(name);
    junctions.push_back(std::move(j));
  }

  OB_TRY(write("blueprint.json", build_export_blueprint(type_entries, junctions)));
  sum.lines.push_back("  blueprint.json");
  uint64_t node_total = 0, edge_total = 0;
  for (const auto& [k, c] : sum.node_counts) node_total += c;
  for (const auto& [k, c] : sum.connection_counts) edge_total += c;
  sum.lines.push_back("Done: " + std::to_string(node_total) + " nodes, " + std::to_string(edge_total) +
                      " edges, " + std::to_string(sum.files_written) + " files written");
  return sum;
}

}  // namespace ombrix
