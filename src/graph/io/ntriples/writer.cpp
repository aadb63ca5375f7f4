#include "graph/io/ntriples/writer.h"

#include "absl/container/btree_set.h"

namespace ombrix::ntriples {

Expected<void, std::string> edge_progress(ProgressSink* sink, uint64_t processed, const NtriplesLoadStats& stats) {
  if (processed % 1000000 != 0 || !sink) return {};
  progress_event::Update u;
  u.phase = "phase2";
  u.current = processed;
  u.counters = {{"edges_created", stats.edges_created}, {"edges_skipped", stats.edges_skipped}};
  return check_cancelled(sink, std::move(u));
}

Expected<void, std::string> create_edges_via_id_indices(DirGraph& g, const std::vector<StringTriple>& edges,
                                                        NtriplesLoadStats& stats, ProgressSink* sink) {
  absl::flat_hash_map<std::string, uint32_t> by_qid;
  for (const std::string& type : g.type_indices.type_names()) {
    auto it = g.id_indices.iter_type(type);
    while (auto e = it.next()) {
      if (e->first.is(ValueTag::String) && e->first.as_string().starts_with("Q"))
        by_qid[e->first.as_string()] = e->second;
    }
  }
  // Connection type -> (source types, target types); ordered for a stable
  // metadata order.
  absl::flat_hash_map<std::string, std::pair<absl::btree_set<std::string>, absl::btree_set<std::string>>> ends;
  g.ensure_connection_types();
  uint64_t processed = 0;
  Expected<void, std::string> status;
  for (const StringTriple& t : edges) {
    auto s = by_qid.find(t.subject);
    auto o = by_qid.find(t.object);
    if (s == by_qid.end() || o == by_qid.end()) {
      ++stats.edges_skipped;
    } else {
      EdgeData edge = EdgeData::make(t.connection_type, {}, g.interner);
      auto st = g.graph.node_type_of(s->second);
      auto ot = g.graph.node_type_of(o->second);
      auto& e = ends[t.connection_type];
      e.first.insert(st ? g.interner.resolve(*st) : std::string("<unknown>"));
      e.second.insert(ot ? g.interner.resolve(*ot) : std::string("<unknown>"));
      g.connection_types.insert(edge.connection_type);
      if (auto added = g.graph.add_edge(s->second, o->second, std::move(edge)); !added) {
        status = unexpected(added.error().message());
        break;
      }
      ++stats.edges_created;
    }
    ++processed;
    if (auto c = edge_progress(sink, processed, stats); !c) {
      status = c;
      break;
    }
  }
  for (const auto& [conn, st] : ends)
    for (const std::string& src : st.first)
      for (const std::string& dst : st.second) g.update_connection_type_metadata(conn, src, dst, {});
  g.invalidate_edge_type_counts();
  return status;
}

}  // namespace ombrix::ntriples
