/*
 * Exposes the SEC data-set functions to Python. Each wrapper parses its arguments into C++ values,
 * calls the C++ code and builds a Python result; on failure it returns null with an exception set.
 * fetch_raw first builds a FetchContext under the interpreter lock, then fetches with the lock
 * released, and turns a SecError into an exception only once the lock is held again. The size
 * estimate, the mode choice and the graph path functions need no such context.
 * fill_sec_internal_module registers everything on the module.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <optional>

#include "common/service_address.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "sec/sec_py.h"

namespace ombrix::sec {

namespace {

using py::Param;
using py::ParamKind;
using py::Ref;

constexpr uint32_t kRequestsPerSecond = 10;
constexpr uint64_t kMaxRetries = 3;

// Reads the full 64-bit value and checks the range before narrowing, because a bare cast would
// turn 256 into 0 for a uint8_t. A value too large raises OverflowError and leaves out unchanged.
template <class T>
bool arg_small_uint(PyObject* o, const char* arg, T& out) {
  uint64_t v = 0;
  if (!py::arg_u64(o, arg, v)) return false;
  if (v > std::numeric_limits<T>::max()) {
    PyErr_Format(PyExc_OverflowError, "argument '%s': out of range integral type conversion attempted", arg);
    return false;
  }
  out = T(v);
  return true;
}

// Any object Python can turn into a float (float, int, __float__, __index__).
bool arg_float_like(PyObject* o, const char* arg, double& out) {
  double v = PyFloat_AsDouble(o);
  // -1.0 is both a valid number and the error mark of PyFloat_AsDouble, so only PyErr_Occurred
  // tells them apart.
  if (v == -1.0 && PyErr_Occurred()) {
    // Only a TypeError is replaced, by one that names the argument. Others, such as the
    // OverflowError for a huge int or whatever __float__ raised, reach the caller as they are.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      py::raise_arg_type_error(arg, "must be real number, not " + py::type_name(o));
    }
    return false;
  }
  out = v;
  return true;
}

// Leaves out unchanged on failure; a name that parse_storage_mode does not know becomes a
// ValueError with its text.
bool arg_mode(PyObject* o, StorageMode& out) {
  std::string name;
  if (!py::arg_str(o, "mode", name)) return false;
  Expected<StorageMode, std::string> m = parse_storage_mode(name);
  if (!m) {
    PyErr_SetString(PyExc_ValueError, m.error().c_str());
    return false;
  }
  out = *m;
  return true;
}

PyObject* py_fetch_raw(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The position in this table is the index into a[] below, so a new parameter means changing
  // both, and the array size too.
  static constexpr Param params[] = {
      {"workdir", ParamKind::Positional, true},       {"user_agent", ParamKind::KeywordOnly, true},
      {"years", ParamKind::KeywordOnly, true},        {"current_year", ParamKind::KeywordOnly, true},
      {"current_quarter", ParamKind::KeywordOnly, true}, {"force_refetch", ParamKind::KeywordOnly, false},
      {"staleness_hours", ParamKind::KeywordOnly, false}};
  // Starts as nulls, so an optional argument that was not passed stays null and its default below
  // is kept.
  PyObject* a[7] = {};
  if (!py::parse_args("fetch_raw", params, args, nargs, kwnames, a)) return nullptr;
  std::string workdir, user_agent;
  uint16_t years = 0, current_year = 0;
  uint8_t current_quarter = 0;
  bool force_refetch = false;
  uint64_t staleness_hours = 24;
  // The chain stops at the first argument that fails, so exactly that argument's exception is
  // pending on return.
  if (!py::arg_path_str(a[0], "workdir", workdir) || !py::arg_str(a[1], "user_agent", user_agent) ||
      !arg_small_uint(a[2], "years", years) || !arg_small_uint(a[3], "current_year", current_year) ||
      !arg_small_uint(a[4], "current_quarter", current_quarter) ||
      (a[5] && !py::arg_bool(a[5], "force_refetch", force_refetch)) ||
      (a[6] && !py::arg_u64(a[6], "staleness_hours", staleness_hours))) {
    return nullptr;
  }
  // Done while the interpreter lock is still held, since a failure in it sets a Python exception.
  std::optional<FetchContext> ctx = make_fetch_context(workdir, user_agent);
  if (!ctx) return nullptr;
  // Other Python threads (an event loop, a server in the same process) run
  // while the requests wait; an interrupt takes effect when it returns.
  std::optional<SecResult<RawTierReport>> outcome;
  // The lambda runs without the interpreter lock and so must not touch Python objects or
  // exceptions. It only stores its result, which is read after the lock is back; a false return is
  // taken to mean that an exception is already set.
  if (!py::run_unlocked([&] {
        outcome.emplace(fetch_raw_tier(*ctx, years, current_year, current_quarter, force_refetch, staleness_hours));
      })) {
    return nullptr;
  }
  SecResult<RawTierReport>& r = *outcome;
  if (!r) {
    sec_error_to_pyerr(r.error());
    return nullptr;
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d || !py::put(d.get(), "master_idx_downloaded", PyLong_FromUnsignedLongLong(r->master_idx_downloaded)) ||
      !py::put(d.get(), "master_idx_cached", PyLong_FromUnsignedLongLong(r->master_idx_cached)) ||
      !py::put(d.get(), "submissions_downloaded", PyBool_FromLong(r->submissions_downloaded)) ||
      !py::put(d.get(), "company_tickers_downloaded", PyBool_FromLong(r->company_tickers_downloaded))) {
    return nullptr;
  }
  // Hands the reference to the caller. On the early returns above, the Ref drops the dictionary
  // instead.
  return d.release();
}

// The (workdir, mode) arguments of graph_dir and graph_exists.
bool workdir_and_mode(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::string& workdir, StorageMode& mode) {
  // One table for both functions keeps their signatures alike. The outputs are to be used only
  // when the result is true; otherwise an exception is pending.
  static constexpr Param params[] = {{"workdir", ParamKind::Positional, true}, {"mode", ParamKind::Positional, true}};
  PyObject* a[2] = {};
  return py::parse_args(fname, params, args, nargs, kwnames, a) && py::arg_path_str(a[0], "workdir", workdir) &&
         arg_mode(a[1], mode);
}

PyObject* py_graph_dir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string workdir;
  StorageMode mode{};
  if (!workdir_and_mode("graph_dir", args, nargs, kwnames, workdir, mode)) return nullptr;
  return py::str_obj(SecLayout(workdir).graph_dir(mode).string());
}

PyObject* py_graph_exists(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string workdir;
  StorageMode mode{};
  if (!workdir_and_mode("graph_exists", args, nargs, kwnames, workdir, mode)) return nullptr;
  return PyBool_FromLong(SecLayout(workdir).graph_exists(mode));
}

PyObject* py_pick_storage_mode(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"predicted_gb", ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("pick_storage_mode", params, args, nargs, kwnames, a)) return nullptr;
  double gb = 0;
  if (!arg_float_like(a[0], "predicted_gb", gb)) return nullptr;
  // A NaN, infinite or negative estimate is a fault upstream: answering a
  // mode for it would hide that.
  if (!std::isfinite(gb) || gb < 0) {
    PyErr_Format(PyExc_ValueError, "argument 'predicted_gb' must be a finite number >= 0, got %R", a[0]);
    return nullptr;
  }
  // Each bound belongs to the larger mode: 3.9 gives memory, 4.0 and 15.9 give mapped, 16.0 gives
  // disk. The names must be ones parse_storage_mode accepts, so that the answer can be passed to
  // graph_dir as its mode.
  const char* mode = gb < 4.0 ? "memory" : gb < 16.0 ? "mapped" : "disk";
  return PyUnicode_FromString(mode);
}

PyObject* py_predict_graph_size_gb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"years", ParamKind::Positional, true},
                                     {"detailed", ParamKind::Positional, true},
                                     {"cik_count", ParamKind::Positional, false},
                                     {"include_subsidiaries", ParamKind::Positional, false},
                                     {"include_xbrl_metrics", ParamKind::Positional, false},
                                     {"include_8k_events", ParamKind::Positional, false}};
  PyObject* a[6] = {};
  if (!py::parse_args("predict_graph_size_gb", params, args, nargs, kwnames, a)) return nullptr;
  uint32_t years = 0, detailed = 0;
  std::optional<uint64_t> cik_count;
  bool subsidiaries = true, xbrl = true, events = true;
  if (!py::arg_u32(a[0], "years", years) || !py::arg_u32(a[1], "detailed", detailed) ||
      !py::arg_opt_u64(a[2], "cik_count", cik_count) ||
      (a[3] && !py::arg_bool(a[3], "include_subsidiaries", subsidiaries)) ||
      (a[4] && !py::arg_bool(a[4], "include_xbrl_metrics", xbrl)) ||
      (a[5] && !py::arg_bool(a[5], "include_8k_events", events))) {
    return nullptr;
  }
  // The share of 6000 that cik_count makes up, at most 1: 1500 gives 0.25, and 9000 gives 1. No
  // count, or a count of 0, means the full scope and not an empty graph. The conversion to double
  // avoids integer division.
  const double scale = (cik_count && *cik_count > 0) ? std::min(double(*cik_count) / 6000.0, 1.0) : 1.0;
  // For years 10, detailed 2, no cik_count and all options on, this is 1.0; the block below adds
  // 1.2, 8.0, 2.0 and 0.1, giving 12.3, which pick_storage_mode answers with mapped.
  double size = double(years) * 0.1 * scale;
  // The three include flags matter only here: with detailed 0 they change nothing.
  if (detailed > 0) {
    const double d = detailed;
    size += d * 0.6 * scale;
    if (xbrl) size += d * 4.0 * scale;
    if (events) size += scale * d;
    if (subsidiaries) size += d * 0.05 * scale;
  }
  return PyFloat_FromDouble(size);
}

// Kept apart from the table below because fill_sec_internal_module adds the batch functions and
// extract_all between the two.
PyMethodDef g_fetch_raw = py::fast_method(
    "fetch_raw", py::guard_memory<py_fetch_raw>,
    OB_DOC("fetch_raw(workdir, *, user_agent, years, current_year, current_quarter, force_refetch=False, "
           "staleness_hours=24)",
           "Fetch the `raw/` tier \u2014 quarterly master.idx files for the shallow\n"
           "window plus the nightly bulk submissions.zip and company_tickers.json.\n"
           "A response larger than the download limit (the environment variable\n"
           "OMBRIX_SEC_MAX_DOWNLOAD_BYTES, 4 GiB by default) raises RuntimeError and\n"
           "leaves the file it would have replaced as it was.\n"
           "The interpreter lock is released while it runs: other Python threads\n"
           "(a server in the same process among them) run meanwhile."));

PyMethodDef g_after_extract[] = {
    py::fast_method("predict_graph_size_gb", py_predict_graph_size_gb,
                    OB_DOC("predict_graph_size_gb(years, detailed, cik_count=None, include_subsidiaries=True, "
                           "include_xbrl_metrics=True, include_8k_events=True)",
                           "Estimate the built graph's resident size in GB for the given scope.")),
    py::fast_method("pick_storage_mode", py_pick_storage_mode,
                    OB_DOC("pick_storage_mode(predicted_gb)", "Pick a storage backend for an estimated graph size.")),
    py::fast_method("graph_dir", py_graph_dir,
                    OB_DOC("graph_dir(workdir, mode)",
                           "The directory under `workdir` where the graph built for storage `mode`\n"
                           "is expected. Returned as a str; nothing on disk is touched.")),
    py::fast_method("graph_exists", py_graph_exists,
                    OB_DOC("graph_exists(workdir, mode)",
                           "True if a built graph for `mode` already exists in `workdir/graph/{mode}/`.")),
};

// PyCFunction_NewEx keeps the address of def instead of copying it, so def must outlive the
// function object; the definitions in this file have static storage for that reason.
int add_function(PyObject* module, PyObject* name, PyMethodDef& def) {
  return py::module_add(module, def.ml_name, PyCFunction_NewEx(&def, module, name));
}

}  // namespace

void sec_error_to_pyerr(const SecError& e) {
  PyObject* type = e.kind == SecError::Kind::Io                 ? PyExc_OSError
                   : e.kind == SecError::Kind::MissingUserAgent ? PyExc_ValueError
                                                                : PyExc_RuntimeError;
  // Python makes its own string from the text, so the temporary may end with this statement. An
  // OSError built from one string has no errno attribute set; the system's code appears only in
  // the message.
  PyErr_SetString(type, e.message().c_str());
}

// An empty result means that a Python exception is set, so the caller must return null at once.
// The limit comes first because the client is created with it; with several bad settings the error
// is that of the limit, then of the user agent, then of the hosts.
std::optional<FetchContext> make_fetch_context(const std::string& workdir, const std::string& user_agent) {
  Expected<uint64_t, std::string> limit = read_download_limit(kMaxDownloadVariable, kDefaultMaxDownloadBytes);
  if (!limit) {
    PyErr_SetString(PyExc_ValueError, limit.error().c_str());
    return std::nullopt;
  }
  SecResult<SecClient> client = SecClient::create(user_agent, kRequestsPerSecond, kMaxRetries, *limit);
  if (!client) {
    sec_error_to_pyerr(client.error());
    return std::nullopt;
  }
  Expected<EdgarHosts, std::string> hosts = read_edgar_hosts();
  if (!hosts) {
    PyErr_SetString(PyExc_ValueError, hosts.error().c_str());
    return std::nullopt;
  }
  return FetchContext{std::move(client).value(), SecLayout(workdir), std::move(hosts).value()};
}

// Returns 0, or -1 with an exception set at the first failure; functions added before that stay on
// the module. The order of the calls is the order in which the names are added.
int fill_sec_internal_module(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  if (add_function(module, name.get(), g_fetch_raw) < 0) return -1;
  for (PyMethodDef& def : batch_method_defs()) {
    if (add_function(module, name.get(), def) < 0) return -1;
  }
  if (add_function(module, name.get(), *extract_all_method_def()) < 0) return -1;
  for (PyMethodDef& def : g_after_extract) {
    if (add_function(module, name.get(), def) < 0) return -1;
  }
  // PyModule_AddObjectRef takes a reference of its own and does not steal this one, so the Ref
  // releases ours on success and failure alike. The same holds for the two functions below.
  Ref parse = Ref::steal(PyCFunction_NewEx(parse_filing_method_def(), module, name.get()));
  if (!parse || PyModule_AddObjectRef(module, "_parse_filing", parse.get()) < 0) return -1;
  Ref tables = Ref::steal(PyCFunction_NewEx(run_tables_method_def(), module, name.get()));
  if (!tables || PyModule_AddObjectRef(module, "_run_tables", tables.get()) < 0) return -1;
  Ref jobs = Ref::steal(PyCFunction_NewEx(run_job_method_def(), module, name.get()));
  if (!jobs || PyModule_AddObjectRef(module, "_run_job", jobs.get()) < 0) return -1;
  return 0;
}

}  // namespace ombrix::sec
