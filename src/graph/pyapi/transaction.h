// Transactions: begin() and begin_read() of KnowledgeGraph and the
// Transaction class, plus the pieces of the Cypher entry that a
// transaction's statements share with KnowledgeGraph.cypher.
#pragma once

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "graph/languages/cypher/executor/mod.h"
#include "graph/languages/cypher/parser/mod.h"
#include "graph/languages/cypher/planner/mod.h"

namespace ombrix::py {

// ---- shared with the Cypher entry (defined in ob_cypher.cpp) ----

// The refusal of write clauses on a read-only graph.
extern const std::string_view kReadOnlyCypherMessage;

// True when any clause is CREATE, SET, DELETE, REMOVE or MERGE.
bool has_write_clause(const cypher::Query& query);

// The params argument (None, absent or a dict with str keys) as values, in
// dict order; false with the Python error set.
bool convert_cypher_params(PyObject* params, cypher::QueryParams& out);

// A write executor message as CypherExecutionError (a write's timeout text
// included: the write path has no separate timeout class); returns nullptr.
PyObject* raise_write_error(std::string message);

// The instant `timeout_ms` after `start`; none when that instant lies beyond
// what the clock can hold, so a huge timeout means no limit rather than a
// deadline that has already passed.
Deadline deadline_after(std::chrono::steady_clock::time_point start, uint64_t timeout_ms);

// CSV text, a DataFrame or a materialised ResultView of a result whose rows
// are already plain values.
PyObject* materialised_output(cypher::CypherResult result, bool csv, bool to_df);

// ---- transactions (defined in transaction.cpp) ----

// KnowledgeGraph.begin and KnowledgeGraph.begin_read (vectorcall methods).
PyObject* kg_begin(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* kg_begin_read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
extern const char* const kBeginDoc;
extern const char* const kBeginReadDoc;

// Registers Transaction in the module; -1 with the error set.
int add_transaction_class(PyObject* module);
PyObject* transaction_type();  // borrowed

}  // namespace ombrix::py
