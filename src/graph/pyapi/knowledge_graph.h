// The KnowledgeGraph Python class: its object layout and the operations the
// method groups share (claims, make-private, value and deep copies).
#pragma once

#include <Python.h>

#include <memory>
#include <optional>

#include "graph/core/selection.h"
#include "graph/dir_graph.h"
#include "graph/mutation/report.h"
#include "py/module_util.h"

namespace ombrix::py {

// The state of one object. Graph and selection handles are shared with
// derived objects and copied before this object changes them while shared.
struct KgState {
  std::shared_ptr<DirGraph> inner;
  std::shared_ptr<Selection> selection;
  std::optional<MutationStats> last_mutation_stats;
  std::optional<uint64_t> default_timeout_ms;
  std::optional<uint64_t> default_max_rows;
  ReportHistory reports;
  TemporalContext temporal_context;

  // The graph for writing: cloned first when another handle shares it.
  DirGraph& graph_mut();
  Selection& selection_mut();
  KgState deep_copy() const;
};

struct KgObject {
  PyObject_HEAD
  KgState* state;
  BorrowFlag claim;
};

// The class object (borrowed), created once per process.
PyObject* knowledge_graph_type();
// A new Python object holding `state`; nullptr with the error set.
PyObject* new_knowledge_graph(KgState state);
// The object, or nullptr with TypeError when `self` is not a KnowledgeGraph.
KgObject* as_knowledge_graph(PyObject* self);

}  // namespace ombrix::py
