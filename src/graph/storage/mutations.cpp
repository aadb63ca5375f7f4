// The five storage mutations of the memory and mapped forms. Each unwraps
// recording wrappers without logging; the mapped form first empties the
// caches the change could make stale:
//   add_edge, remove_edge, set_connection_type -> the connection-type cache;
//   add_node, node_weight_mut              -> both property-index caches.
// Every form drops its per-type adjacency on any change to the nodes or
// connections (all but node_weight_mut, which leaves the lists alone, and
// drops only the planner's samples kept beside them), and its property
// columns on any change to the nodes (add_node, node_weight_mut,
// remove_node, clear_node_type_cache).
#include "graph/storage/mod.h"

#include "graph/storage/disk/graph.h"
#include "graph/storage/node_columns.h"

#include <thread>

#include <tbb/parallel_for.h>

namespace ombrix {

// The caches are emptied before the store is touched, so a refused add also costs their rebuild
// but cannot leave a stale entry behind.
Result<NodeIndex> GraphBackend::add_node(NodeData node) {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear();
  if (b.columns_) b.columns_->clear();
  if (DiskGraph* d = b.as_disk_mut()) return d->add_node(std::move(node));
  if (MappedGraph* m = b.mapped_payload_mut()) m->clear_node_type_cache();
  return b.graph_mut().add_node(std::move(node));
}

// Adds make(0) to make(n - 1) and returns their slots in call order. The disk form calls make in
// order on this thread; the other forms call it from several threads at once, so make must be safe
// to run concurrently.
Result<std::vector<NodeIndex>> GraphBackend::append_nodes(size_t n, absl::FunctionRef<NodeData(size_t)> make) {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear();
  if (b.columns_) b.columns_->clear();
  if (b.as_disk_mut()) {
    std::vector<NodeIndex> out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // An error at row i ends the call, and the i nodes added before it stay in the graph.
      OB_ASSIGN_OR_RETURN(NodeIndex node, b.as_disk_mut()->add_node(make(i)));
      out.push_back(node);
    }
    return out;
  }
  if (MappedGraph* m = b.mapped_payload_mut()) m->clear_node_type_cache();
  // hardware_concurrency may answer 0 when the count is unknown, hence the floor of 1. This is
  // only an upper limit: the graph also caps the chunks at n / 4096, so 10000 nodes on 16 threads
  // run as 2 chunks.
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  // parallel_for returns only after every chunk has run; the graph relies on that, since it marks
  // the new slots live on this thread afterwards.
  return b.graph_mut().append_nodes(
      n, make, [](size_t chunks, const auto& f) { tbb::parallel_for(size_t(0), chunks, [&](size_t c) { f(c); }); },
      threads);
}

Result<EdgeIndex> GraphBackend::add_edge(NodeIndex source, NodeIndex target, EdgeData edge) {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear();
  if (DiskGraph* d = b.as_disk_mut()) return d->add_edge(source, target, std::move(edge));
  if (MappedGraph* m = b.mapped_payload_mut()) m->conn_type_cache.clear();
  return b.graph_mut().add_edge(source, target, std::move(edge));
}

// Row i joins sources[i] to targets[i]; every row gets the same type. As in append_nodes, the
// callback may run on several threads outside the disk form.
Status GraphBackend::append_edges(std::span<const NodeIndex> sources, std::span<const NodeIndex> targets,
                                  InternedKey type,
                                  absl::FunctionRef<std::span<std::pair<InternedKey, Value>>(size_t)> properties) {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear();
  if (DiskGraph* d = b.as_disk_mut()) {
    return d->append_edges(sources, targets, [&](size_t i) {
      // The values are moved out of the span, so the caller's storage for row i is used up once
      // its record is built.
      std::span<std::pair<InternedKey, Value>> pairs = properties(i);
      return EdgeData(type, PropertyPairs(std::make_move_iterator(pairs.begin()), std::make_move_iterator(pairs.end())));
    });
  }
  if (MappedGraph* m = b.mapped_payload_mut()) m->conn_type_cache.clear();
  const size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return b.graph_mut().append_edges(
      sources, targets, type, properties,
      [](size_t chunks, const auto& f) { tbb::parallel_for(size_t(0), chunks, [&](size_t c) { f(c); }); },
      threads);
}

// The caches go before it is known whether e is live, so a call that removes nothing still empties
// them.
std::optional<EdgeData> GraphBackend::remove_edge(EdgeIndex e) {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear();
  if (DiskGraph* d = b.as_disk_mut()) return d->remove_edge(e);
  if (MappedGraph* m = b.mapped_payload_mut()) m->conn_type_cache.clear();
  return b.graph_mut().remove_edge(e);
}

// The caches are dropped when the pointer is handed out, not when it is written through. A caller
// has to finish writing before readers fill them again, and ask anew for a later change.
NodeData* GraphBackend::node_weight_mut(NodeIndex n) {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear_samples();
  if (b.columns_) b.columns_->clear();
  if (DiskGraph* d = b.as_disk_mut()) return d->node_weight_mut(n);
  if (MappedGraph* m = b.mapped_payload_mut()) m->clear_node_type_cache();
  return b.graph_mut().node_weight_mut(n);
}

bool GraphBackend::set_connection_type(EdgeIndex e, InternedKey type) {
  GraphBackend& b = innermost_mut();
  // Both refusals come before the clearing, so a call that changes nothing keeps the caches warm.
  if (b.as_disk_mut() || !b.graph().contains_edge(e)) return false;
  if (b.typed_) b.typed_->clear();
  if (MappedGraph* m = b.mapped_payload_mut()) m->conn_type_cache.clear();
  return b.graph_mut().set_edge_weight(e, EdgeRecord{type});
}

// Gives the place where a live edge's properties are written, with exactly one pointer set: the
// edge's own record in the disk form, else the property columns shared by all edges. The property
// methods below branch on the second pointer and rely on this call for the cache clearing and the
// liveness check.
Result<std::pair<EdgeData*, EdgePropertyColumns*>> GraphBackend::writable_edge(EdgeIndex e) {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear();
  auto not_live = [&] { return unexpected(GraphError::invalid("connection " + std::to_string(e) + " is not live")); };
  if (DiskGraph* d = b.as_disk_mut()) {
    EdgeData* record = d->edge_weight_mut(e);
    if (!record) return not_live();
    return std::pair<EdgeData*, EdgePropertyColumns*>{record, nullptr};
  }
  if (MappedGraph* m = b.mapped_payload_mut()) m->conn_type_cache.clear();
  StableGraph& g = b.graph_mut();
  // The columns are fetched without naming an edge, so a vacant index has to be turned away here.
  if (!g.contains_edge(e)) return not_live();
  return std::pair<EdgeData*, EdgePropertyColumns*>{nullptr, &g.edge_columns_mut()};
}

Status GraphBackend::set_edge_property(EdgeIndex e, InternedKey key, Value value) {
  // Moving out of value is sound because update_edge_property calls its function exactly once on a
  // live edge.
  return update_edge_property(e, key, [&](const Value*) { return std::optional<Value>(std::move(value)); });
}

// Calls f with the current value, or null when the edge lacks the key, and stores what it returns.
// An empty result means leave things as they are; it does not remove the property. The pointer is
// good only during the call.
Status GraphBackend::update_edge_property(EdgeIndex e, InternedKey key,
                                          absl::FunctionRef<std::optional<Value>(const Value*)> f) {
  OB_ASSIGN_OR_RETURN(auto w, writable_edge(e));
  if (w.second) {
    std::optional<Value> next;
    // The looked-up value lives only as long as this if statement, so it is gone before set writes
    // the column; next holds a value of its own.
    if (auto old = w.second->get(e, key)) next = f(&**old);
    else next = f(nullptr);
    if (next) w.second->set(e, key, std::move(*next));
    return {};
  }
  for (auto& [k, v] : w.first->properties) {
    if (k != key) continue;
    if (auto next = f(&v)) v = std::move(*next);
    return {};
  }
  // Reached only after the whole list was searched, so a key is not added twice. With keys a and b
  // present, updating b rewrites the second pair in place, while updating c appends a third.
  if (auto next = f(nullptr)) w.first->properties.emplace_back(key, std::move(*next));
  return {};
}

// A live edge without the key yields success with an empty optional; only an edge that is not live
// yields an error.
Result<std::optional<Value>> GraphBackend::remove_edge_property(EdgeIndex e, InternedKey key) {
  OB_ASSIGN_OR_RETURN(auto w, writable_edge(e));
  if (w.second) return w.second->take(e, key);
  auto& pairs = w.first->properties;
  for (auto it = pairs.begin(); it != pairs.end(); ++it) {
    if (it->first != key) continue;
    // The value must be moved out first, since erase overwrites or destroys this pair and
    // invalidates the iterator.
    std::optional<Value> old = std::move(it->second);
    pairs.erase(it);
    return old;
  }
  return std::optional<Value>();
}

// Swaps the whole set, so properties not named in pairs are gone. The disk form stores the list as
// given: a repeated key stays repeated, and the lookups above act on its first pair.
Status GraphBackend::replace_edge_properties(EdgeIndex e, PropertyPairs pairs) {
  OB_ASSIGN_OR_RETURN(auto w, writable_edge(e));
  if (w.second) w.second->assign(e, std::move(pairs));
  else w.first->properties = std::move(pairs);
  return {};
}

std::optional<NodeData> GraphBackend::remove_node(NodeIndex n) {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear();
  if (b.columns_) b.columns_->clear();
  if (MappedGraph* m = b.mapped_payload_mut()) {
    // The node's connections go with it, so the connection-type cache is stale as well as the node
    // ones.
    m->conn_type_cache.clear();
    m->clear_node_type_cache();
  }
  if (DiskGraph* d = b.as_disk_mut()) return d->remove_node(n);
  return b.graph_mut().remove_node(n);
}

void GraphBackend::clear_conn_type_cache() {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear();
  if (MappedGraph* m = b.mapped_payload_mut()) m->conn_type_cache.clear();
}

// No node or connection comes or goes here, so the per-type lists stay and only their samples are
// dropped.
void GraphBackend::clear_node_type_cache() {
  GraphBackend& b = innermost_mut();
  if (b.typed_) b.typed_->clear_samples();
  if (b.columns_) b.columns_->clear();
  if (MappedGraph* m = b.mapped_payload_mut()) m->clear_node_type_cache();
}

}  // namespace ombrix
