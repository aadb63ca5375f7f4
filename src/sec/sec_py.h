// The submodule ombrix._sec_internal: the raw-tier fetch, the six batch
// fetches, the storage-mode helpers and the graph checks.
#pragma once

#include <Python.h>

#include <optional>
#include <span>
#include <string>

#include "sec/fetch.h"

namespace ombrix::sec {

// Fills the submodule (the callback of add_submodule).
int fill_sec_internal_module(PyObject* module);

// Raises the error as OSError (Io), ValueError (MissingUserAgent) or
// RuntimeError, with its display text.
void sec_error_to_pyerr(const SecError& e);

// What one fetching call shares: the client (user agent, 10 requests a
// second, 3 retries, the body limit of OMBRIX_SEC_MAX_DOWNLOAD_BYTES), the
// work directory and the two EDGAR hosts. None with the Python error set.
std::optional<FetchContext> make_fetch_context(const std::string& workdir, const std::string& user_agent);

// The six batch functions, in registration order.
std::span<PyMethodDef> batch_method_defs();

// The private test entry _parse_filing (an attribute, not in __all__).
PyMethodDef* parse_filing_method_def();

// extract_all_py, registered between the batch fetches and the size
// estimate.
PyMethodDef* extract_all_method_def();

// The private test entry _run_tables (the extraction table set).
PyMethodDef* run_tables_method_def();
// _run_job (the per-filing jobs).
PyMethodDef* run_job_method_def();

}  // namespace ombrix::sec
