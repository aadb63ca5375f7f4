/*
 * Turns the buffered edges of a load into graph edges, by id text or by node index and Q-number.
 * Both passes count each edge as created or skipped and collect, per connection type, the node
 * types seen at either end. A failed insert or a requested stop only leaves the loop: the metadata
 * is still written for the edges already added, the cached counts are invalidated, and then the
 * error is returned.
 */
#include "graph/io/ntriples/writer.h"

#include <algorithm>

#include "absl/container/btree_set.h"
#include "graph/dir_graph.h"

namespace ombrix::ntriples {

Expected<void, std::string> edge_progress(ProgressSink* sink, uint64_t processed, const NtriplesLoadStats& stats) {
  // The callers increment `processed` before the call; a value of 0 would pass the modulus test
  // and send an event.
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
      // Ids that are not strings or lack the "Q" cannot be matched. If an id occurs under several
      // types, the type visited last wins.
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
      // A skipped edge still counts as processed, so progress follows the input and not the edges
      // made.
      ++stats.edges_skipped;
    } else {
      EdgeData edge = EdgeData::make(t.connection_type, {}, g.interner);
      auto st = g.graph.node_type_of(s->second);
      auto ot = g.graph.node_type_of(o->second);
      auto& e = ends[t.connection_type];
      e.first.insert(st ? g.interner.resolve(*st) : std::string("<unknown>"));
      e.second.insert(ot ? g.interner.resolve(*ot) : std::string("<unknown>"));
      // The key is read here because `edge` is moved away in the next statement.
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
  // Records every source type with every target type: edges A to C and B to D also yield the pairs
  // A to D and B to C.
  for (const auto& [conn, st] : ends)
    for (const std::string& src : st.first)
      for (const std::string& dst : st.second) g.update_connection_type_metadata(conn, src, dst, {});
  g.invalidate_edge_type_counts();
  return status;
}

// Subjects are used as node indices without a lookup, so they must name existing nodes. The edges
// must keep the order in which `targets.odd` was filled, because odd targets are matched by
// position.
Expected<void, std::string> create_node_edges(DirGraph& g, const std::vector<NodeEdge>& edges,
                                              const EdgeTargets& targets, NtriplesLoadStats& stats,
                                              ProgressSink* sink) {
  // Connection type -> (source node types, target node types), by key.
  struct Ends {
    // An empty key stands for a node whose type is not found; it becomes "<unknown>" in the
    // metadata.
    absl::flat_hash_set<std::optional<InternedKey>> sources, targets;
  };
  absl::flat_hash_map<InternedKey, Ends> ends;
  // Hash map iteration has no stable order, so the metadata follows the order in which the
  // connection types first appeared.
  std::vector<InternedKey> ends_order;
  g.ensure_connection_types();
  uint64_t processed = 0;
  size_t odd = 0;
  Expected<void, std::string> status;
  // Points into `ends`, where an insert may move entries; it is set again after each try_emplace
  // and so never outlives one.
  Ends* last = nullptr;
  InternedKey last_key = 0;
  // Forces a source insert when a run begins. The subject alone would not do: `last_subject`
  // starts at 0, a possible node index, and one subject may go on under a new connection type.
  bool fresh_run = true;
  uint32_t last_subject = 0;
  // Q-numbers that are about as many as the nodes (a dump's usual shape):
  // a table by number instead of a hash lookup per edge.
  uint32_t top = 0;
  for (const auto& [q, node] : targets.by_number) top = std::max(top, q);
  std::vector<uint32_t> dense;  // node + 1 by Q-number, 0: none
  // Limits the table to about four slots per node plus 2^20. With 10 nodes the limit is 1048616,
  // so a top number of 2000000 stays with the hash map. The sum is done in 64 bits because it can
  // pass 32.
  if (!targets.by_number.empty() && uint64_t(top) < 4 * uint64_t(targets.by_number.size()) + (1u << 20)) {
    dense.assign(size_t(top) + 1, 0);
    // Shifted by one so that node 0 differs from an empty slot: it is stored as 1 and read back as
    // 0.
    for (const auto& [q, node] : targets.by_number) dense[q] = node + 1;
  }
  for (const NodeEdge& t : edges) {
    std::optional<uint32_t> o;
    if (t.target != kOddTarget) {
      if (!dense.empty()) {
        if (t.target < dense.size() && dense[t.target] != 0) o = dense[t.target] - 1;
      } else if (auto it = targets.by_number.find(t.target); it != targets.by_number.end()) {
        o = it->second;
      }
    } else if (odd < targets.odd.size()) {
      // `odd` advances whether or not the text is found; otherwise each later odd target would
      // take the wrong text.
      if (auto it = targets.by_text.find(targets.odd[odd]); it != targets.by_text.end()) o = it->second;
      ++odd;
    }
    if (!o) {
      ++stats.edges_skipped;
    } else {
      // Consecutive edges of one connection type reuse `last` and need no map lookup.
      if (!last || last_key != t.connection_type) {
        auto [it, fresh] = ends.try_emplace(t.connection_type);
        if (fresh) {
          // The name is registered when the type's first edge is made, as
          // EdgeData::make does.
          auto name = targets.connection_names.find(t.connection_type);
          g.interner.insert_if_absent(t.connection_type,
                                      name != targets.connection_names.end() ? name->second : std::string());
          ends_order.push_back(t.connection_type);
          g.connection_types.insert(t.connection_type);
        }
        last = &it->second;
        last_key = t.connection_type;
        fresh_run = true;
      }
      // A subject's edges come one after another: its type is noted once per
      // run and connection type.
      if (fresh_run || t.subject != last_subject) {
        last->sources.insert(g.graph.node_type_of(t.subject));
        last_subject = t.subject;
      }
      fresh_run = false;
      last->targets.insert(g.graph.node_type_of(*o));
      if (auto added = g.graph.add_edge(t.subject, *o, EdgeData(t.connection_type, {})); !added) {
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
  auto names = [&](const absl::flat_hash_set<std::optional<InternedKey>>& types) {
    // The ordered set sorts the names, so the metadata order does not depend on hashing.
    absl::btree_set<std::string> out;
    for (const auto& t : types) out.insert(t ? g.interner.resolve(*t) : std::string("<unknown>"));
    return out;
  };
  for (InternedKey conn : ends_order) {
    const Ends& e = ends[conn];
    const std::string& conn_name = g.interner.resolve(conn);
    absl::btree_set<std::string> sources = names(e.sources), dests = names(e.targets);
    for (const std::string& src : sources)
      for (const std::string& dst : dests) g.update_connection_type_metadata(conn_name, src, dst, {});
  }
  g.invalidate_edge_type_counts();
  return status;
}

}  // namespace ombrix::ntriples
