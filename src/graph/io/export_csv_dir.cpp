// The CSV directory export: one node file per type, one connection file per
// connection type, and blueprint.json, each built in memory and written
// with one write.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

#include "common/user_files.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "common/fs.h"
#include "datatypes/date.h"
#include "graph/blueprint/csv_loader.h"
#include "datatypes/typed_text.h"
#include "datatypes/value_format.h"
#include "graph/io/export_common.h"
#include "graph/io/export_csv.h"
#include "graph/mutation/maintain.h"

namespace ombrix {

namespace {

struct EdgeRow {
  NodeIndex source;
  NodeIndex target;
  EdgeIndex edge;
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
const Value* edge_value(const PropertyPairs& props, InternedKey key) {
  for (auto it = props.rbegin(); it != props.rend(); ++it)
    if (it->first == key) return &it->second;
  return nullptr;
}

// How the values of one column are written. A column whose values are all
// of one kind that its plain text keeps (a non-empty text, a whole number, a
// float whose text reads back bit for bit, a boolean, a four-digit-year
// date) is written plain and declared with that kind; any other column with
// values (kinds mixed, an empty text, -0.0, NaN, lists, maps, points, node
// references, ...) is written in typed text, each cell naming its kind, and
// declared "typed".
struct ColumnForm {
  bool typed = false;
  std::optional<std::string> declared;  // none: no value to declare a kind by

  void see(const Value& v) {
    if (v.is_null() || typed) return;
    const std::optional<std::string_view> kind = plain_kind(v);
    if (kind && (!declared || *declared == *kind)) {
      declared = std::string(*kind);
      return;
    }
    typed = true;
    declared = "typed";
  }
  void write(std::string& out, const Value& v) const {
    if (v.is_null()) return;
    if (typed) append_csv_field(out, typed_text(v));
    else append_csv_field(out, value_to_plain_string(v));
  }

  static std::optional<std::string_view> plain_kind(const Value& v) {
    switch (v.tag()) {
      case ValueTag::UniqueId:
      case ValueTag::Int64: return "int";
      case ValueTag::Boolean: return "bool";
      case ValueTag::String:
        if (v.as_string().empty()) return std::nullopt;
        return "string";
      case ValueTag::Float64: {
        const double x = v.as_float64();
        if (!std::isfinite(x) || (x == 0.0 && std::signbit(x))) return std::nullopt;
        const std::optional<double> back = blueprint::parse_f64(value_to_plain_string(v));
        if (!back || std::memcmp(&*back, &x, sizeof x) != 0) return std::nullopt;
        return "float";
      }
      case ValueTag::DateTime: {
        const std::string text = value_to_plain_string(v);
        const std::optional<Date> back = blueprint::parse_date_cell(text);
        if (text.size() != 10 || !back || *back != v.as_date()) return std::nullopt;
        return "date";
      }
      default: return std::nullopt;
    }
  }
};

// Writes the whole tree under `root` (a fresh directory); `output_dir` is
// the name the summary reports.
Expected<CsvExportSummary, std::string> write_export_tree(const DirGraph& graph, const fs::Path& root,
                                                          const std::string& output_dir, const Selection* selection) {
  const GraphBackend& g = graph.graph;
  ExportNames names(graph.interner);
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
      it->second->push_back(EdgeRow{n, e.target, e.index});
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
  // How each exported type's ids are written, for its node file and for
  // the connection files that name its nodes.
  std::map<std::string, ColumnForm> id_forms;
  std::string out;
  for (const auto& [type, nodes] : groups) {
    absl::flat_hash_set<InternedKey> keys;
    for (NodeIndex n : nodes)
      for_each_export_property(*g.node_weight(n), [&](InternedKey k, const Value&) { keys.insert(k); });
    // A stored property named "id" or "title" (CREATE keeps both among the
    // properties) is shadowed by the node's own id and title in every read
    // (Cypher, to_df, node()): the key columns carry what reads show.
    keys.erase(kIdKey);
    keys.erase(kTitleKey);
    auto cols = sorted_columns(keys, names);
    ExportTypeEntry entry{type, parent_of(type), {}};
    ColumnForm id_form, title_form;
    std::vector<ColumnForm> forms(cols.size());
    for (NodeIndex n : nodes) {
      const NodeData& node = *g.node_weight(n);
      id_form.see(*node.id_view());
      title_form.see(*node.title_view());
      for (size_t c = 0; c < cols.size(); ++c)
        if (auto v = node.properties.get(cols[c].second)) forms[c].see(v->get());
    }
    for (size_t c = 0; c < cols.size(); ++c) {
      const std::string& name = cols[c].first;
      // The placeholder flag stays a column of the file but is not declared:
      // the blueprint reader refuses it as a declared property, and reads the
      // undeclared column back as the flag it was.
      if (name == kProvisionalProperty) {
        forms[c] = ColumnForm{};
        continue;
      }
      if (forms[c].declared) entry.property_types.emplace(name, *forms[c].declared);
    }
    // The key columns' kinds are declared under their own names, so that
    // text ids that look like numbers stay text and integer titles stay
    // integers.
    if (id_form.declared) entry.property_types.emplace("id", *id_form.declared);
    if (title_form.declared) entry.property_types.emplace("title", *title_form.declared);
    id_forms[type] = id_form;
    out.clear();
    out.reserve(4096);
    append_header(out, "id,title", cols);
    for (NodeIndex n : nodes) {
      const NodeData& node = *g.node_weight(n);
      id_form.write(out, *node.id_view());
      out += ',';
      title_form.write(out, *node.title_view());
      for (size_t c = 0; c < cols.size(); ++c) {
        out += ',';
        if (auto v = node.properties.get(cols[c].second)) forms[c].write(out, v->get());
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

  // A connection type that joins several (source type, target type) pairs
  // gets one file per pair, each declared as its own junction edge: a
  // junction edge reads every row of its file with one source and one
  // target type, so one file of all pairs would read back mis-typed.
  std::vector<ExportJunctionEntry> junctions;
  for (const auto& [conn, all_rows] : connections) {
    std::map<std::pair<std::string, std::string>, std::vector<EdgeRow>> pairs;
    for (const EdgeRow& r : all_rows) pairs[{type_name(r.source), type_name(r.target)}].push_back(r);
    for (const auto& [pair, rows] : pairs) {
      // Each row's properties read once, for the columns, their forms and
      // the cells.
      std::vector<PropertyPairs> props;
      props.reserve(rows.size());
      absl::flat_hash_set<InternedKey> keys;
      for (const EdgeRow& r : rows) {
        props.push_back(g.edge_properties(r.edge));
        for (const auto& [k, v] : props.back()) keys.insert(k);
      }
      auto cols = sorted_columns(keys, names);
      std::vector<ColumnForm> forms(cols.size());
      for (const PropertyPairs& p : props)
        for (size_t c = 0; c < cols.size(); ++c)
          if (const Value* v = edge_value(p, cols[c].second)) forms[c].see(*v);
      out.clear();
      out.reserve(4096);
      append_header(out, "source_id,source_type,target_id,target_type", cols);
      for (size_t i = 0; i < rows.size(); ++i) {
        const EdgeRow& r = rows[i];
        for (int side = 0; side < 2; ++side) {
          if (side == 1) out += ',';
          const NodeData* d = g.node_weight(side == 0 ? r.source : r.target);
          if (d) id_forms[names.resolve(d->node_type)].write(out, *d->id_view());
          out += ',';
          if (d) append_csv_field(out, names.resolve(d->node_type));
        }
        for (size_t c = 0; c < cols.size(); ++c) {
          out += ',';
          if (const Value* v = edge_value(props[i], cols[c].second)) forms[c].write(out, *v);
        }
        out += '\n';
      }
      const std::string rel = pairs.size() == 1 ? export_connection_file(conn)
                                                : export_connection_pair_file(conn, pair.first, pair.second);
      if (pairs.size() > 1)
        if (auto st = fs::make_directories((root / rel).parent_path()); !st)
          return unexpected("Failed to create connections directory: " + fs::error_text(st.error()));
      OB_TRY(write(rel, out));
      sum.lines.push_back("  " + rel + ": " + std::to_string(rows.size()) + " edges");
      ExportJunctionEntry j{conn, pair.first, pair.second, {}, rel, {}};
      for (size_t c = 0; c < cols.size(); ++c) {
        j.property_names.push_back(cols[c].first);
        if (forms[c].declared) j.property_types.emplace(cols[c].first, *forms[c].declared);
      }
      junctions.push_back(std::move(j));
    }
    sum.connection_counts[conn] = all_rows.size();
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

// The entries an export writes at the top of its directory; blueprint.json,
// which names the others, goes into place last.
constexpr std::string_view kExportEntries[] = {"nodes", "connections", "blueprint.json"};

bool is_export_entry(std::string_view name) {
  return std::find(std::begin(kExportEntries), std::end(kExportEntries), name) != std::end(kExportEntries);
}

// Puts the export in `staged` in place of `target`. A target that holds
// nothing but an earlier export is swapped whole; one that holds other
// files too keeps them, and each export entry is swapped in on its own.
// Whatever is replaced ends up in `staged`, which its owner removes.
Expected<void, std::string> swap_in(const fs::Path& staged, const fs::Path& target) {
  auto failed = [](const GraphError& e) { return unexpected("Failed to move the export into place: " + fs::error_text(e)); };
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (auto s = fs::rename_no_replace(staged, target); !s) return failed(s.error());
    return {};
  }
  if (!S_ISDIR(st.st_mode))
    return unexpected("Failed to create nodes directory: " + fs::error_text(fs::errno_error(ENOTDIR)));
  std::error_code ec;
  bool only_export = true;
  for (auto it = std::filesystem::directory_iterator(target, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    only_export = only_export && is_export_entry(it->path().filename().string());
  if (ec) return unexpected("Failed to move the export into place: " + ec.message());
  if (only_export) {
    if (auto s = fs::exchange_paths(staged, target); !s) return failed(s.error());
    return {};
  }
  for (std::string_view name : kExportEntries) {
    const fs::Path fresh = staged / std::string(name), old = target / std::string(name);
    const bool has_fresh = ::lstat(fresh.c_str(), &st) == 0, has_old = ::lstat(old.c_str(), &st) == 0;
    if (!has_fresh && !has_old) continue;
    // An entry this export does not have goes too (into `staged`).
    auto s = has_fresh && has_old ? fs::exchange_paths(fresh, old)
             : has_fresh          ? fs::rename_no_replace(fresh, old)
                                  : fs::rename_no_replace(old, fresh);
    if (!s) return failed(s.error());
  }
  return {};
}

}  // namespace

// The tree is written into a hidden directory beside the target and then
// swapped in, so that a failure or a kill mid-export never leaves files of
// two exports side by side under the target.
Expected<CsvExportSummary, std::string> export_csv_dir(const DirGraph& graph, const std::string& output_dir,
                                                       const Selection* selection) {
  std::error_code ec;
  fs::Path target = std::filesystem::absolute(fs::Path(output_dir), ec);
  if (ec) return unexpected("Failed to create nodes directory: " + ec.message());
  target = target.lexically_normal();
  if (target.filename().empty()) target = target.parent_path();
  const fs::Path parent = target.parent_path();
  if (target == parent) return unexpected("Failed to create nodes directory: cannot export into " + target.string());
  if (auto st = fs::make_directories(parent); !st)
    return unexpected("Failed to create nodes directory: " + fs::error_text(st.error()));
  const std::string prefix = "." + fs::encode_name_component(target.filename().string()) + ".export-";
  fs::remove_leftover_dirs(parent, prefix);
  auto staged = fs::ScratchDir::create(parent, prefix);
  if (!staged) return unexpected("Failed to create nodes directory: " + fs::error_text(staged.error()));
  auto sum = write_export_tree(graph, staged->path(), output_dir, selection);
  if (!sum) return sum;
  if (::chmod(staged->path().c_str(), fs::default_dir_mode()) != 0)
    return unexpected("Failed to move the export into place: " + fs::error_text(fs::last_errno_error()));
  const bool fresh_target = ::access(target.c_str(), F_OK) != 0;
  OB_TRY(swap_in(staged->path(), target));
  if (fresh_target) staged->keep();  // the staged directory now is the target
  (void)fs::sync_directory(parent);
  return sum;
}

}  // namespace ombrix
