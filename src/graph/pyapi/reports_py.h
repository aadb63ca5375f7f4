// Operation reports as Python dictionaries, and the warnings of the add
// methods.
#pragma once

#include <Python.h>

#include <string_view>

#include "graph/mutation/report.h"

namespace ombrix::py {

// The dictionary of a stored report (last_report, report_history): variant
// counters in their fixed order, "errors" only when there are messages,
// "has_errors" true exactly when there are messages. nullptr with the error
// set on failure.
PyObject* stored_report_to_pydict(const OperationReport& report);

// The dictionary that add_nodes returns for its own report, after issuing
// its UserWarning when rows were skipped or messages collected. A warning
// that the caller's filter turns into an error is propagated: the result is
// then nullptr with that error set (the load itself has already happened).
PyObject* add_nodes_result(const NodeOperationReport& report);

// The dictionary that add_connections returns (with "stubs_vivified"), after
// issuing its warnings; failures as for add_nodes_result.
PyObject* add_connections_result(const ConnectionOperationReport& report,
                                 std::string_view connection_type);

}  // namespace ombrix::py
