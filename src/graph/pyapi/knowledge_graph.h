// The KnowledgeGraph Python class: its object layout and the operations the
// method groups share (claims, make-private, value and deep copies).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/core/selection.h"
#include "graph/embedder/embedder.h"
#include "graph/mutation/report.h"
#include "graph/storage/disk/read_scope.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix {
class DirGraph;        // graph/dir_graph.h
class StringInterner;  // graph/interned_key.h
struct SchemaDefinition;  // graph/schema_records.h
}  // namespace ombrix

namespace ombrix::py {

// The state of one object. Graph and selection handles are shared with
// derived objects and copied before this object changes them while shared.
struct KgState {
  std::shared_ptr<DirGraph> inner;
  std::shared_ptr<Selection> selection;
  std::optional<MutationStats> last_mutation_stats;
  std::optional<uint64_t> default_timeout_ms;
  std::optional<uint64_t> default_max_rows;
  // The memory budget of one call's work (bytes); none: what the machine
  // can give (query_memory::default_budget).
  std::optional<uint64_t> query_memory_limit;
  ReportHistory reports;
  TemporalContext temporal_context;
  // The registered embedding model, shared by copies; never saved.
  SharedEmbedder embedder;

  // The graph for writing: cloned first when another handle shares it.
  DirGraph& graph_mut();
  // graph_mut() and one step of the graph's version counter: what every
  // method that changes graph data or settings calls before its work.
  DirGraph& graph_for_write();
  Selection& selection_mut();
  KgState deep_copy() const;
  // A read scope of the graph (see DiskReadScope): what every claim opens
  // around its method's work.
  DiskReadScope read_scope() const;
};

struct KgObject {
  PyObject_HEAD
  KgState* state;
  BorrowFlag claim;
};

// Runs `body(state)` on the object under a claim (exclusive: KgState&,
// shared: const KgState&); a wrong receiver or a claim conflict raises.
template <bool Exclusive, class F>
PyObject* with_claim(PyObject* self, F&& body);

// The graph's names (DirGraph::interner) and its node type names
// (DirGraph::node_type_names_set), for method files that need nothing else
// of the graph's class (defined in ob_core.cpp).
const StringInterner& graph_interner(const KgState& s);
std::vector<std::string> graph_node_type_names(const KgState& s);
// The graph's schema definition (DirGraph::schema_definition).
std::optional<SchemaDefinition>& graph_schema(DirGraph& g);
const std::optional<SchemaDefinition>& graph_schema(const DirGraph& g);

// The one refusal of data-changing methods on a read-only graph: false with
// ArgumentError set, naming `method` and how to lift the mode. Call it under
// the claim, before any change. Settings and maintenance methods do not.
bool ensure_writable(const KgState& s, std::string_view method);

// The target_type argument of traverse and compare: a str gives one name, a
// list of str its names in order; anything else (a list holding a non-str
// included) is false with ArgumentError "target_type must be a string or
// list of strings" set.
bool arg_target_types(PyObject* o, std::vector<std::string>& out);

// The method groups of the class, each defined by its own file and joined in
// this order into one table when the class is created (no sentinel entries).
std::span<const PyMethodDef> kg_core_methods();         // ob_core.cpp
std::span<const PyMethodDef> kg_report_methods();       // ob_reports.cpp
std::span<const PyMethodDef> kg_pattern_methods();      // ob_patterns.cpp
std::span<const PyMethodDef> kg_mutation_methods();     // ob_mutation.cpp
std::span<const PyMethodDef> kg_connection_methods();   // ob_mutation_connections.cpp
std::span<const PyMethodDef> kg_bulk_methods();         // ob_mutation_bulk.cpp
std::span<const PyMethodDef> kg_schema_methods();       // ob_schema.cpp
std::span<const PyMethodDef> kg_maintenance_methods();  // ob_maintain.cpp
std::span<const PyMethodDef> kg_index_methods();        // ob_index.cpp
std::span<const PyMethodDef> kg_cypher_methods();       // ob_cypher.cpp (cypher, sample)
std::span<const PyMethodDef> kg_fluent_methods();       // ob_fluent.cpp
std::span<const PyMethodDef> kg_calc_methods();         // ob_fluent_calc.cpp (calculate, count, statistics, ...)
std::span<const PyMethodDef> kg_update_methods();       // ob_fluent_update.cpp (update, add_properties, ...)
std::span<const PyMethodDef> kg_compare_methods();      // ob_fluent_compare.cpp
std::span<const PyMethodDef> kg_readout_methods();      // ob_readout.cpp
std::span<const PyMethodDef> kg_timeseries_methods();   // timeseries.cpp
std::span<const PyMethodDef> kg_introspect_methods();   // ob_introspect.cpp
std::span<const PyMethodDef> kg_export_methods();       // ob_export.cpp
std::span<const PyMethodDef> kg_vector_methods();       // vector.cpp (set_embedder, searches)
std::span<const PyMethodDef> kg_vector_store_methods(); // vector_stores.cpp
std::span<const PyMethodDef> kg_embed_methods();        // vector_embed.cpp (embed_texts)
std::span<const PyMethodDef> kg_vector_file_methods();  // vector_file.cpp (.obqe files)
std::span<const PyMethodDef> kg_algorithm_methods();    // algorithms.cpp
std::span<const PyMethodDef> kg_centrality_methods();   // algorithms_centrality.cpp
std::span<const PyMethodDef> kg_spatial_methods();      // ob_spatial.cpp
std::span<const PyMethodDef> kg_schema_overview_methods();  // ob_schema_overview.cpp
std::span<const PyMethodDef> kg_explore_methods();          // ob_explore.cpp
std::span<const PyMethodDef> kg_ntriples_methods();     // ob_ntriples.cpp
// load_ntriples with the parse tuning that the method leaves to the loader
// (worker threads, batch size, Phase 1 update interval); the test module's
// way to run the loader's parse paths side by side.
struct NtriplesTuning {
  std::optional<size_t> parse_workers;
  std::optional<size_t> batch_lines;
  std::optional<size_t> batch_bytes;
  std::optional<uint64_t> progress_every_lines;
};
PyObject* kg_load_ntriples_tuned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 const NtriplesTuning& tuning);
std::span<const PyMethodDef> kg_subgraph_methods();     // ob_subgraph.cpp
// len(obj): the selection's size (ob_readout.cpp).
Py_ssize_t kg_sq_length(PyObject* self);
// Attribute groups, joined the same way.
std::span<const PyGetSetDef> kg_core_getsets();         // ob_core.cpp
std::span<const PyGetSetDef> kg_report_getsets();       // ob_reports.cpp
std::span<const PyGetSetDef> kg_bulk_getsets();         // ob_mutation_bulk.cpp
std::span<const PyGetSetDef> kg_maintenance_getsets();  // ob_maintain.cpp

// The class object (borrowed), created once per process.
PyObject* knowledge_graph_type();
// A new Python object holding `state`; nullptr with the error set.
PyObject* new_knowledge_graph(KgState state);
// The object, or nullptr with TypeError when `self` is not a KnowledgeGraph.
KgObject* as_knowledge_graph(PyObject* self);

template <bool Exclusive, class F>
PyObject* with_claim(PyObject* self, F&& body) {
  KgObject* o = as_knowledge_graph(self);
  if (!o) return nullptr;
  // Records a disk graph materialises for this call stay valid until it
  // returns (the Python objects are made by then).
  if constexpr (Exclusive) {
    ExclusiveClaim claim(o->claim);
    if (!claim.ok()) return nullptr;
    DiskReadScope scope = o->state->read_scope();
    return body(*o->state);
  } else {
    SharedClaim claim(o->claim);
    if (!claim.ok()) return nullptr;
    DiskReadScope scope = o->state->read_scope();
    return body(static_cast<const KgState&>(*o->state));
  }
}

// Runs `fn`, engine work that neither makes nor touches Python objects,
// without the interpreter lock, inside the claim that `self` (a checked
// KnowledgeGraph) already holds: other threads run meanwhile, and one that
// wants this object waits for the work to end. False with MemoryError set
// when the work ran out of memory.
template <class F>
bool run_unlocked_claimed(PyObject* self, F&& fn) {
  BorrowFlag& claim = reinterpret_cast<KgObject*>(self)->claim;
  claim.begin_unlocked_work();
  const bool ok = run_unlocked(std::forward<F>(fn));
  claim.end_unlocked_work();
  return ok;
}

}  // namespace ombrix::py
