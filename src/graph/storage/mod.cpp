// GraphBackend: forms, construction, cloning and the dispatch prologue of the
// read operations. The answers of the forms are in impls.cpp, the mutations
// in mutations.cpp.
#include "graph/storage/mod.h"

#include <array>

#include "graph/storage/disk/graph.h"
#include "graph/storage/node_columns.h"
#include "graph/storage/recording.h"

namespace ombrix {

namespace {

// read_op_name indexes this table with the numeric value of a ReadOp, so the entries must stand in
// the order of the enumerators. A list longer than kReadOpCount does not compile, but a shorter
// one does and leaves empty names at the end.
constexpr std::array<std::string_view, kReadOpCount> kReadOpNames = {
    "edge_count",
    "node_bound",
    "node_count",
    "edge_weight",
    "get_node_id",
    "node_weight",
    "str_prop_eq",
    "edge_indices",
    "edge_weights",
    "node_indices",
    "node_type_of",
    "reset_arenas",
    "edge_endpoints",
    "edges_directed",
    "get_node_title",
    "edge_references",
    "get_node_property",
    "edge_endpoint_keys",
    "lookup_peer_counts",
    "neighbors_directed",
    "iter_peers_filtered",
    "count_edges_filtered",
    "neighbors_undirected",
    "lookup_by_property_eq",
    "edges_directed_filtered",
    "lookup_by_property_prefix",
    "count_edges_grouped_by_peer",
    "sources_for_conn_type_bounded",
    "lookup_by_property_eq_any_type",
    "lookup_by_property_prefix_any_type",
    "edges",
    "find_edge",
};

// Copies the whole graph, then passes the properties of each node in the copy through the one
// remap, so all nodes share the same cell translation. The source graph is only read.
StableGraph copy_graph(const StableGraph& g, StoreCellRemap& remap) {
  StableGraph copy = g;
  for (NodeIndex n : copy.node_indices()) copy.node_weight_mut(n)->properties.remap_cells(remap);
  return copy;
}

}  // namespace

// The index is not range-checked, so op must be a real operation below kReadOpCount.
std::string_view read_op_name(ReadOp op) { return kReadOpNames[static_cast<size_t>(op)]; }

// ---- construction ------------------------------------------------------------------------

GraphBackend::GraphBackend()
    : v_(std::in_place_index<0>), typed_(std::make_unique<TypedAdjacencyCache>()),
      columns_(std::make_unique<NodeColumnCache>()) {}
// Each backend built from a payload starts with its own fresh caches; nothing derived from another
// graph is carried in.
GraphBackend::GraphBackend(Variant v)
    : v_(std::move(v)), typed_(std::make_unique<TypedAdjacencyCache>()), columns_(std::make_unique<NodeColumnCache>()) {}
// Defined here, where the headers of the disk and recording forms are included, because deleting
// the owned payloads needs their complete types.
GraphBackend::~GraphBackend() = default;
// A moved-from backend is left with a null typed_, a state the cache accessors below test for
// before use.
GraphBackend::GraphBackend(GraphBackend&&) noexcept = default;
GraphBackend& GraphBackend::operator=(GraphBackend&&) noexcept = default;
// A copy is a full clone of the payload, whatever the form, and its caches start empty.
GraphBackend::GraphBackend(const GraphBackend& o) : GraphBackend(o.clone()) {}
// The clone is complete before this object is overwritten, and the self test spares copying a
// whole graph for nothing.
GraphBackend& GraphBackend::operator=(const GraphBackend& o) {
  if (this != &o) *this = o.clone();
  return *this;
}

GraphBackend GraphBackend::memory(StableGraph g) {
  return GraphBackend(Variant(std::in_place_index<0>, std::move(g)));
}

GraphBackend GraphBackend::mapped(StableGraph g) {
  return GraphBackend(Variant(std::in_place_index<1>, std::make_unique<MappedGraph>(std::move(g))));
}

GraphBackend GraphBackend::recording(GraphBackend inner) {
  return GraphBackend(
      Variant(std::in_place_index<2>, std::make_unique<RecordingGraph>(std::move(inner))));
}

// Takes ownership of g, which must not be null: as_disk_mut and read_scope dereference it without
// a test.
GraphBackend GraphBackend::disk(std::unique_ptr<DiskGraph> g) {
  return GraphBackend(Variant(std::in_place_index<3>, std::move(g)));
}

// The match is exact and case-sensitive. "disk" is refused like an unknown word, since this call
// has no path to give it.
Result<GraphBackend> GraphBackend::for_storage_mode(std::string_view mode) {
  if (mode == "memory") return memory();
  if (mode == "mapped") return mapped();
  return unexpected(graph_error::InvalidArgument{"storage", "'memory' or 'mapped' (a disk graph needs a path)",
                                                 debug_quote(mode)});
}

// Keeps the form, going down through recording wrappers with the same remap, so the caller can use
// the filled remap afterwards.
GraphBackend GraphBackend::clone(StoreCellRemap& remap) const {
  switch (v_.index()) {
    case 0:
      return memory(copy_graph(std::get<0>(v_), remap));
    case 1:
      return mapped(copy_graph(std::get<1>(v_)->graph, remap));
    case 3:
      return disk(std::get<3>(v_)->clone(remap));
    // Index 2, the recording form: the new wrapper is built from the cloned inner backend alone,
    // so operations recorded by the old one are not handed over.
    default:
      return recording(std::get<2>(v_)->inner().clone(remap));
  }
}

// For callers with no further use for the cell translation, which is dropped on return.
GraphBackend GraphBackend::clone() const {
  StoreCellRemap remap;
  return clone(remap);
}

// ---- form access ----------------------------------------------------------------------------

GraphBackend::Form GraphBackend::form() const { return static_cast<Form>(v_.index()); }

GraphBackend::Form GraphBackend::base_form() const { return innermost().form(); }

// Looks at the outermost form only, so a recording wrapper gives nullopt; ask innermost() for the
// name of the wrapped storage.
std::optional<std::string_view> GraphBackend::storage_mode_name() const {
  switch (form()) {
    case Form::Memory: return "memory";
    case Form::Mapped: return "mapped";
    case Form::Disk: return "disk";
    default: return std::nullopt;
  }
}

// Every wrapper on the way records op, outermost first: with two nested wrappers one read is
// recorded twice, once in each. Use innermost() to get to the same backend without recording.
const GraphBackend& GraphBackend::reach_through_recording(ReadOp op) const {
  const GraphBackend* b = this;
  while (const auto* r = std::get_if<2>(&b->v_)) {
    (*r)->record(op);
    b = &(*r)->inner();
  }
  return *b;
}

const GraphBackend& GraphBackend::innermost() const {
  const GraphBackend* b = this;
  while (const auto* r = std::get_if<2>(&b->v_)) b = &(*r)->inner();
  return *b;
}

GraphBackend& GraphBackend::innermost_mut() {
  GraphBackend* b = this;
  while (auto* r = std::get_if<2>(&b->v_)) b = &(*r)->inner_mut();
  return *b;
}

// A successful null means this backend offers no lists (no cache, or a recording wrapper), whereas
// a build that yields null is reported as a timeout. Callers must tell the two apart.
TimeoutResult<std::shared_ptr<const TypedAdjacency>> GraphBackend::typed_adjacency(InternedKey type, Direction dir,
                                                                                   const Deadline& deadline) const {
  if (!typed_) return nullptr;
  std::shared_ptr<const TypedAdjacency> lists;
  if (const DiskGraph* d = disk_payload()) {
    lists = typed_->get_or_build_with(
        type, dir, [&] { return d->typed_adjacency(type, dir == Direction::Outgoing, deadline); });
  } else {
    if (form() == Form::Recording) return nullptr;
    lists = typed_->get_or_build(graph(), type, dir, deadline);
  }
  if (!lists) return query_timed_out();
  return lists;
}

// Looks up only and never starts a build; null also covers a backend without a cache or without a
// stable graph.
std::shared_ptr<const TypedAdjacency> GraphBackend::kept_typed_adjacency(InternedKey type, Direction dir) const {
  if (!typed_ || !has_stable_graph()) return nullptr;
  return typed_->find(type, dir);
}

std::shared_ptr<const ConnectionSample> GraphBackend::kept_connection_sample(InternedKey type, Direction dir) const {
  if (!typed_ || !has_stable_graph()) return nullptr;
  return typed_->find_sample(type, dir);
}

// The sample is silently dropped when there is no cache or no stable graph, so a later lookup may
// still find nothing.
void GraphBackend::keep_connection_sample(InternedKey type, Direction dir,
                                          std::shared_ptr<const ConnectionSample> sample) const {
  if (typed_ && has_stable_graph()) typed_->keep_sample(type, dir, std::move(sample));
}

TimeoutResult<std::shared_ptr<const TypedAdjacency>> GraphBackend::typed_adjacency_for_walk(
    InternedKey type, Direction dir, uint32_t node, const Deadline& deadline, uint64_t hops) const {
  // A build reads every connection's type once, as a walk does, but on the
  // worker pool: about a quarter of them walked one by one costs as much
  // (measured: 2.1 x 10^6 connections, a build 35 to 50 ms, a walk about
  // 50 ns a connection), so building then at most doubles what the walks
  // cost.
  constexpr uint64_t kWalkShare = 4;
  if (!typed_ || !has_stable_graph()) return nullptr;
  // Lists already kept are returned before any estimate, so they do not count as another walk.
  if (auto kept = kept_typed_adjacency(type, dir)) return kept;
  const StableGraph& g = graph();
  const uint64_t all = g.edge_count();
  const uint64_t degree = g.adjacency(node, dir).size();
  uint64_t reads = degree;
  // Estimates the connections read as degree to the power of hops, capped at all. With degree 10,
  // hops 3 and all 500, reads goes 10, 100, then 500, because 100 exceeds 500 / 10. Dividing first
  // avoids overflow, and degree > 1 keeps zero out of the division.
  for (uint64_t h = 1; h < hops && degree > 1 && reads < all; ++h) reads = reads > all / degree ? all : reads * degree;
  // For 500 connections the limit passed is 125. A null result tells the caller to walk the
  // adjacency itself.
  if (!typed_->walked_past(reads, all / kWalkShare)) return nullptr;
  return typed_adjacency(type, dir, deadline);
}

void GraphBackend::reserve_nodes(size_t additional) {
  GraphBackend& b = innermost_mut();
  if (b.disk_payload()) return;
  b.graph_mut().reserve_nodes(additional);
}

// Valid for the memory and mapped forms only; on another form std::get throws, so go through
// innermost_mut() and rule out disk first, as reserve_nodes does.
StableGraph& GraphBackend::graph_mut() {
  if (auto* m = std::get_if<1>(&v_)) return (*m)->graph;
  return std::get<0>(v_);
}

const MappedGraph* GraphBackend::mapped_payload() const {
  const auto* m = std::get_if<1>(&v_);
  return m ? m->get() : nullptr;
}

MappedGraph* GraphBackend::mapped_payload_mut() {
  auto* m = std::get_if<1>(&v_);
  return m ? m->get() : nullptr;
}

// A disk backend answers with one shared empty graph, so an empty result does not prove that there
// are no nodes; check as_disk() first.
const StableGraph& GraphBackend::as_stable_digraph() const {
  const GraphBackend& b = innermost();
  if (b.disk_payload()) {
    static const StableGraph kEmpty;
    return kEmpty;
  }
  return b.graph();
}

const DiskGraph* GraphBackend::as_disk() const { return innermost().disk_payload(); }

// Runs ensure_checked before handing out the mutable graph. Null when the innermost form is not
// disk.
DiskGraph* GraphBackend::as_disk_mut() {
  auto* d = std::get_if<3>(&innermost_mut().v_);
  if (!d) return nullptr;
  (*d)->ensure_checked();
  return d->get();
}

// d must not be null; it is returned unchanged so the check can sit inside an expression.
const DiskGraph* GraphBackend::checked(const DiskGraph* d) {
  d->ensure_checked();
  return d;
}

DiskReadScope GraphBackend::read_scope() const {
  // Opening a scope reads nothing: the checks of the connections a load
  // left stay for the first read of a connection.
  if (const auto* d = std::get_if<3>(&innermost().v_)) return DiskReadScope((*d)->arenas);
  return DiskReadScope();
}

// Sees the outermost layer only, unlike as_disk and as_mapped, which look through wrappers.
const RecordingGraph* GraphBackend::as_recording() const {
  const auto* r = std::get_if<2>(&v_);
  return r ? r->get() : nullptr;
}

const MappedGraph* GraphBackend::as_mapped() const { return innermost().mapped_payload(); }

std::vector<NodeIndex> GraphBackend::collect_node_indices(NodeIndices it) {
  std::vector<NodeIndex> out;
  out.reserve(4);
  while (auto n = it.next()) out.push_back(*n);
  return out;
}

}  // namespace ombrix
