// Transactions of KnowledgeGraph: snapshot isolation with a copy made at the
// first change and an optimistic check at commit.
//
// begin() costs one shared handle to the owner's graph. The first mutating
// statement turns that handle into the transaction's own working copy: the
// graph itself when nobody else holds it any more, else a deep copy. Commit
// installs the copy when the owner's graph version is still the one read at
// begin(), so of two transactions that both wrote, the first to commit wins
// and the other fails without touching the owner.
#include "graph/pyapi/transaction.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "common/query_memory.h"
#include "error_py.h"
#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/plan.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/write/mod.h"
#include "graph/languages/cypher/parse_cache.h"
#include "graph/languages/cypher/planner/explain.h"
#include "graph/languages/cypher/planner/mod.h"
#include "graph/languages/cypher/planner/property_check.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/result_view.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix::py {

const char* const kBeginDoc = OB_DOC(
    "begin($self, timeout_ms=None)",
    "Open a read-write transaction on the current graph.\n\n"
    "Statements run with tx.cypher() on a private version of the graph; commit()\n"
    "installs all of their changes at once, rollback() drops them. Commit fails\n"
    "when the graph was changed through this object since begin(). timeout_ms\n"
    "bounds the whole transaction.\n\n"
    "    with g.begin() as tx:\n"
    "        tx.cypher(\"CREATE (:Person {name: 'A'})\")\n"
    "        tx.cypher(\"MATCH (p:Person {name: 'A'}) SET p.age = 30\")");

const char* const kBeginReadDoc = OB_DOC(
    "begin_read($self, timeout_ms=None)",
    "Open a read-only transaction: every statement reads the graph as it was at\n"
    "this call; write clauses are refused. timeout_ms bounds the whole transaction.");

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kStatementTimeoutMs = 180000;

constexpr const char* kFinished = "Transaction already committed or rolled back";
constexpr const char* kReadOnlyTx =
    "Read-only transaction does not support mutations (CREATE, SET, DELETE, REMOVE, MERGE). "
    "Use begin() for read-write.";
constexpr const char* kConflict = "Transaction conflict: graph was modified since begin(). Retry the transaction.";

struct TxData {
  // The owner's graph as it was at begin(); gone once the working copy
  // exists and when the transaction is finished.
  std::shared_ptr<DirGraph> snapshot;
  // The private graph that statements change; held by nothing else.
  std::shared_ptr<DirGraph> working;
  Ref owner;  // the KnowledgeGraph
  uint64_t begin_version = 0;
  Clock::time_point begun;
  std::optional<uint64_t> timeout_ms;  // of the whole transaction
  bool committed = false;
  bool read_only = false;

  bool finished() const { return !snapshot && !working; }
  void drop() {
    snapshot.reset();
    working.reset();
  }
};

struct TxObject {
  PyObject_HEAD
  TxData* data;
  BorrowFlag claim;
};

PyObject* g_type = nullptr;

TxObject* as_tx(PyObject* self) {
  PyObject* t = transaction_type();
  if (!t) return nullptr;
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(t))) {
    PyErr_SetString(PyExc_TypeError, not_instance_reason(self, "Transaction").c_str());
    return nullptr;
  }
  return reinterpret_cast<TxObject*>(self);
}

template <bool Exclusive, class F>
PyObject* with_tx(PyObject* self, F&& body) {
  TxObject* o = as_tx(self);
  if (!o) return nullptr;
  if constexpr (Exclusive) {
    ExclusiveClaim claim(o->claim);
    if (!claim.ok()) return nullptr;
    return body(*o->data);
  } else {
    SharedClaim claim(o->claim);
    if (!claim.ok()) return nullptr;
    return body(static_cast<const TxData&>(*o->data));
  }
}

PyObject* refuse(const char* message) { return raise_graph_error(GraphError::invalid(message)); }

// ---- opening ------------------------------------------------------------------

PyObject* open_transaction(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                           const char* fname, bool read_only) {
  static const Param params[] = {{"timeout_ms"}};
  PyObject* slot[1];
  if (!parse_args(fname, params, args, nargs, kwnames, slot)) return nullptr;
  std::optional<uint64_t> timeout_ms;
  if (!arg_opt_u64(slot[0], "timeout_ms", timeout_ms)) return nullptr;

  KgObject* owner = as_knowledge_graph(self);
  if (!owner) return nullptr;
  auto data = std::make_unique<TxData>();
  {
    SharedClaim claim(owner->claim);
    if (!claim.ok()) return nullptr;
    data->snapshot = owner->state->inner;
    data->begin_version = data->snapshot->version;
  }
  data->owner = Ref::borrow(self);
  data->begun = Clock::now();
  data->timeout_ms = timeout_ms;
  data->read_only = read_only;

  PyObject* t = transaction_type();
  if (!t) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(t);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  auto* o = reinterpret_cast<TxObject*>(obj);
  new (&o->claim) BorrowFlag();
  o->data = data.release();
  return obj;
}

// ---- statements ------------------------------------------------------------------

// A mutating statement also honours the owner's read-only mode: the working
// copy would otherwise carry writes past it into the owner at commit.
bool owner_refuses_writes(const TxData& tx, bool& refuses) {
  KgObject* owner = as_knowledge_graph(tx.owner.get());
  if (!owner) return false;
  SharedClaim claim(owner->claim);
  if (!claim.ok()) return false;
  refuses = owner->state->inner->read_only;
  return true;
}

PyObject* tx_cypher(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"query", ParamKind::Positional, true}, {"params"}, {"to_df"}, {"timeout_ms"},
                                 {"query_memory_limit", ParamKind::KeywordOnly}};
  PyObject* slot[5];
  if (!parse_args("cypher", params, args, nargs, kwnames, slot)) return nullptr;
  std::string text;
  bool to_df = false;
  std::optional<uint64_t> timeout_ms, memory_limit;
  if (!arg_str(slot[0], "query", text)) return nullptr;
  if (slot[1] && slot[1] != Py_None && !PyDict_Check(slot[1])) {
    raise_arg_type_error("params", not_instance_reason(slot[1], "dict"));
    return nullptr;
  }
  if (slot[2] && !arg_bool(slot[2], "to_df", to_df)) return nullptr;
  if (!arg_opt_u64(slot[3], "timeout_ms", timeout_ms)) return nullptr;
  if (!arg_opt_u64(slot[4], "query_memory_limit", memory_limit)) return nullptr;

  query_memory::Guard memory_guard(memory_limit, "intermediate results of the query");
  return with_tx<true>(self, [&](TxData& tx) -> PyObject* {
    // The transaction's own deadline first: once it has passed, nothing runs.
    const Clock::time_point now = Clock::now();
    std::optional<Clock::time_point> tx_deadline;
    if (tx.timeout_ms) tx_deadline = deadline_after(tx.begun, *tx.timeout_ms);
    if (tx_deadline && now >= *tx_deadline) {
      graph_error::CypherTimeout t;
      t.elapsed_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - tx.begun).count());
      t.limit_ms = *tx.timeout_ms;
      return raise_graph_error(t);
    }
    Deadline deadline;
    const uint64_t statement_ms = timeout_ms.value_or(kStatementTimeoutMs);
    if (statement_ms != 0) deadline = deadline_after(now, statement_ms);
    if (tx_deadline && (!deadline || *tx_deadline < *deadline)) deadline = tx_deadline;

    cypher::QueryParams qparams;
    if (!convert_cypher_params(slot[1], qparams)) return nullptr;

    if (tx.finished()) return refuse(kFinished);
    const DirGraph& chosen = tx.working ? *tx.working : *tx.snapshot;

    auto parsed = cypher::parse_cypher_cached(text);
    if (!parsed) return raise_graph_error(parsed.error());
    cypher::Query query = std::move(*parsed);
    if (!chosen.node_type_metadata.empty() || chosen.type_indices.type_count() > 0) {
      if (auto msg = cypher::validate_pattern_properties(query, chosen))
        return raise_graph_error(graph_error::Schema{std::move(*msg)});
    }
    cypher::optimize_query(query, chosen, qparams, cypher::no_disabled_passes());

    if (query.explain) {
      // Statements run without streaming; the plan is decided the same way.
      cypher::ExplainResult plan = cypher::explain_plan(query, chosen, qparams, false, has_write_clause(query));
      cypher::CypherResult r;
      r.columns = std::move(plan.columns);
      r.rows = std::move(plan.rows);
      return result_view_from_materialised(std::move(r));
    }

    if (!has_write_clause(query)) {
      // Statements keep the interpreter lock: the transaction object is
      // claimed for the whole statement and its graph is nobody else's.
      cypher::CypherExecutor ex(chosen, qparams, deadline);
      ex.streaming = false;
      auto outcome = ex.execute(query);
      if (!outcome) return raise_graph_error(cypher::cypher_error(std::move(outcome).error()));
      cypher::CypherResult result = std::move(*outcome);
      if (result.lazy) {
        result.rows = materialise_lazy_rows(chosen, *result.lazy);
        result.lazy.reset();
      }
      result.stats.reset();
      cypher::node_refs_to_ids(chosen, result.rows);
      return materialised_output(std::move(result), query.output_csv, to_df);
    }

    if (tx.read_only) return refuse(kReadOnlyTx);
    bool owner_read_only = false;
    if (!owner_refuses_writes(tx, owner_read_only)) return nullptr;
    if (owner_read_only) return raise_graph_error(cypher::cypher_error(std::string(kReadOnlyCypherMessage)));

    if (!tx.working) {
      // The handle taken at begin() is the only one left when the owner has
      // moved on to another graph: then that graph is ours to change.
      if (tx.snapshot.use_count() == 1) {
        tx.working = std::move(tx.snapshot);
      } else {
        tx.working = std::make_shared<DirGraph>(tx.snapshot->clone());
        tx.snapshot.reset();
      }
    }
    DirGraph& g = *tx.working;
    auto outcome = cypher::execute_mutation_query(g, query, qparams, deadline);
    if (!outcome) return raise_write_error(std::move(outcome).error());
    cypher::CypherResult result = std::move(*outcome);
    cypher::node_refs_to_ids(g, result.rows);
    return materialised_output(std::move(result), query.output_csv, to_df);
  });
}

// ---- commit, rollback, context manager ------------------------------------------------

PyObject* commit(TxData& tx) {
  if (tx.read_only || !tx.working) {
    if (tx.snapshot) {
      tx.snapshot.reset();
      tx.committed = true;
      Py_RETURN_NONE;
    }
    if (tx.read_only && tx.committed) Py_RETURN_NONE;
    return refuse(kFinished);
  }
  std::shared_ptr<DirGraph> working = std::move(tx.working);
  KgObject* owner = as_knowledge_graph(tx.owner.get());
  if (!owner) return nullptr;
  {
    SharedClaim claim(owner->claim);
    if (!claim.ok()) {
      // The check could not run: keep the work so that a retry can commit.
      tx.working = std::move(working);
      return nullptr;
    }
    if (owner->state->inner->version != tx.begin_version) return refuse(kConflict);
  }
  ExclusiveClaim claim(owner->claim);
  if (!claim.ok()) {
    tx.working = std::move(working);
    return nullptr;
  }
  KgState& s = *owner->state;
  working->version = tx.begin_version + 1;
  s.inner = std::move(working);
  s.selection = std::make_shared<Selection>();
  tx.committed = true;
  Py_RETURN_NONE;
}

PyObject* tx_commit(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("commit", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_tx<true>(self, [](TxData& tx) { return commit(tx); });
}

PyObject* tx_rollback(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("rollback", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  return with_tx<true>(self, [](TxData& tx) -> PyObject* {
    if (tx.finished()) return refuse(kFinished);
    tx.drop();
    Py_RETURN_NONE;
  });
}

PyObject* tx_enter(PyObject* self, PyObject* const*, Py_ssize_t nargs, PyObject* kwnames) {
  if (!parse_args("__enter__", {}, nullptr, nargs, kwnames, nullptr)) return nullptr;
  if (!as_tx(self)) return nullptr;
  return py_new_ref(self);
}

PyObject* tx_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"exc_type", ParamKind::Positional, true},
                                 {"_exc_val", ParamKind::Positional, true},
                                 {"_exc_tb", ParamKind::Positional, true}};
  PyObject* slot[3];
  if (!parse_args("__exit__", params, args, nargs, kwnames, slot)) return nullptr;
  PyObject* exc_type = slot[0];
  return with_tx<true>(self, [&](TxData& tx) -> PyObject* {
    if (!tx.finished()) {
      if (exc_type == Py_None) {
        Ref done = Ref::steal(commit(tx));
        if (!done) return nullptr;
      } else {
        tx.drop();
      }
    }
    Py_RETURN_FALSE;
  });
}

PyObject* tx_is_read_only(PyObject* self, void*) {
  return with_tx<false>(self, [](const TxData& tx) { return PyBool_FromLong(tx.read_only); });
}

void tx_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<TxObject*>(self);
  delete o->data;
  o->data = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyMethodDef g_methods[] = {
    fast_method("cypher", guard_memory<tx_cypher>,
                OB_DOC("cypher($self, query, params=None, to_df=False, timeout_ms=None, *, query_memory_limit=None)",
                       "Run one Cypher statement inside the transaction.\n\n"
                       "Reads see the graph as of begin() plus this transaction's own changes;\n"
                       "write clauses change only the transaction's private graph. timeout_ms\n"
                       "bounds this statement (0: no limit of its own, None: 180000 ms); the\n"
                       "transaction's own timeout still applies. Returns a ResultView, a pandas\n"
                       "DataFrame with to_df=True, or a str for FORMAT CSV.")),
    fast_method("commit", tx_commit,
                OB_DOC("commit($self)",
                       "Install the transaction's changes in the graph. Fails with a conflict\n"
                       "when the graph was changed since begin(); the changes are then dropped.")),
    fast_method("rollback", tx_rollback, OB_DOC("rollback($self)", "Drop the transaction's changes.")),
    fast_method("__enter__", tx_enter, OB_DOC("__enter__($self)", "")),
    fast_method("__exit__", tx_exit,
                OB_DOC("__exit__($self, exc_type, _exc_val, _exc_tb)",
                       "Commit on a normal exit, roll back when the block raised. Never\n"
                       "suppresses the exception.")),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef g_getset[] = {
    {"is_read_only", tx_is_read_only, nullptr, "True for a transaction opened by begin_read().", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A transaction on a KnowledgeGraph, from begin() or begin_read().\n\n"
                    "Isolation is by snapshot. A new transaction is Deferred: it holds the\n"
                    "graph as it was at begin() without copying it, and reads run on that\n"
                    "snapshot. The first write statement makes it Materialized: the snapshot\n"
                    "becomes the transaction's private working copy (copied unless nothing\n"
                    "else holds it), and every statement after that reads and writes the\n"
                    "copy. Changes made through the graph object meanwhile are not seen.\n\n"
                    "commit() of a Materialized transaction installs the copy when the graph\n"
                    "has not been changed since begin(), else it fails with a conflict and\n"
                    "drops the copy (first commit wins); committing a Deferred one changes\n"
                    "nothing. rollback() drops everything. As a context manager it commits\n"
                    "on a normal exit and rolls back when the block raises. A failed\n"
                    "statement keeps whatever it changed in the working copy: roll back to\n"
                    "discard it. Once committed or rolled back, the transaction refuses\n"
                    "further statements.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(tx_dealloc)},
    {Py_tp_methods, g_methods},
    {Py_tp_getset, g_getset},
    {0, nullptr},
};

PyType_Spec g_spec = {"ombrix.Transaction", sizeof(TxObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

}  // namespace

PyObject* kg_begin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_transaction(self, args, nargs, kwnames, "begin", false);
}

PyObject* kg_begin_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return open_transaction(self, args, nargs, kwnames, "begin_read", true);
}

PyObject* transaction_type() { return heap_type(&g_type, &g_spec); }

int add_transaction_class(PyObject* module) {
  PyObject* t = transaction_type();
  if (!t) return -1;
  return module_add(module, "Transaction", py_new_ref(t));
}

}  // namespace ombrix::py
