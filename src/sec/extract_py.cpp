// The extraction entry of _sec_internal, extract_all_py, and its private
// test entries for the extraction tables:
// _run_tables(workdir, *, cik_list=None, form_types=None, year_range=None).
// For the test entries None is no filter and a list, even an empty one, is a
// set; for extract_all_py an empty list means all, like None.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"
#include "sec/extract/extract_filter.h"
#include "sec/extract/filing_index.h"
#include "sec/extract/insider.h"
#include "sec/extract/jobs.h"
#include "sec/extract/node_tables.h"
#include "sec/extract/run.h"
#include "sec/parser_records_py.h"
#include "sec/sec_py.h"

namespace ombrix::sec {

namespace {

using py::Param;
using py::ParamKind;
using py::Ref;

// Absent or None leaves `out` as it was and succeeds. Otherwise both years must convert before
// `out` is written, so a failure never leaves half a range; a false return comes with a Python
// exception set.
bool arg_year_range(PyObject* o, std::optional<std::pair<uint16_t, uint16_t>>& out) {
  if (!o || o == Py_None) return true;
  // A str is a sequence too, so it is turned away explicitly: "20" would otherwise pass as a pair.
  // A failing PySequence_Size returns -1, which also lands here.
  if (PyUnicode_Check(o) || !PySequence_Check(o) || PySequence_Size(o) != 2) {
    if (PyErr_Occurred()) PyErr_Clear();
    py::raise_arg_type_error("year_range", "must be None or a pair of years, not " + py::type_name(o));
    return false;
  }
  uint64_t y[2] = {};
  for (Py_ssize_t i = 0; i < 2; ++i) {
    Ref e = Ref::steal(PySequence_GetItem(o, i));
    if (!e || !py::arg_u64(e.get(), "year_range", y[i])) return false;
    // Checked before the narrowing casts: 65535 is the highest year that fits uint16_t, while
    // 65536 would wrap to 0.
    if (y[i] > UINT16_MAX) {
      PyErr_SetString(PyExc_OverflowError, "argument 'year_range': year out of range");
      return false;
    }
  }
  out = std::pair<uint16_t, uint16_t>(uint16_t(y[0]), uint16_t(y[1]));
  return true;
}

// Shared by the three entry points; a null argument counts as not given, which lets callers pass
// nullptr for filters they do not offer. `out` is filled field by field, so after a false return
// it may hold part of a filter and must be dropped.
bool arg_extract_filter(PyObject* cik_list, PyObject* form_types, PyObject* year_range, ExtractFilter& out) {
  if (cik_list && cik_list != Py_None) {
    if (PyUnicode_Check(cik_list) || !PySequence_Check(cik_list)) {
      py::raise_arg_type_error("cik_list", "must be None or a list of ints, not " + py::type_name(cik_list));
      return false;
    }
    const Py_ssize_t n = PySequence_Size(cik_list);
    if (n < 0) return false;
    // Set before the loop so that an empty list yields an empty set rather than no filter.
    // py_extract_all depends on the difference when it resets empty ones.
    out.ciks.emplace();
    for (Py_ssize_t i = 0; i < n; ++i) {
      Ref e = Ref::steal(PySequence_GetItem(cik_list, i));
      uint64_t cik = 0;
      if (!e || !py::arg_u64(e.get(), "cik_list", cik)) return false;
      out.ciks->insert(cik);
    }
  }
  std::optional<std::vector<std::string>> forms;
  if (!py::arg_opt_str_seq(form_types, "form_types", forms)) return false;
  if (forms) out.forms.emplace(forms->begin(), forms->end());
  return arg_year_range(year_range, out.years);
}


// Returns a new reference, or null on failure. The fresh ints go to put unchecked, so a failed
// allocation has to come back from it as false; the half-built dict is then released by its Ref.
PyObject* form_stats_dict(const FormStats& s) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !py::put(d.get(), "files_read", PyLong_FromUnsignedLongLong(s.files_read)) ||
      !py::put(d.get(), "parse_errors", PyLong_FromUnsignedLongLong(s.parse_errors)) ||
      !py::put(d.get(), "rows_written", PyLong_FromUnsignedLongLong(s.rows_written))) {
    return nullptr;
  }
  return d.release();
}

PyObject* py_run_tables(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"workdir", ParamKind::Positional, true},
                                     {"cik_list", ParamKind::KeywordOnly, false},
                                     {"form_types", ParamKind::KeywordOnly, false},
                                     {"year_range", ParamKind::KeywordOnly, false}};
  PyObject* a[4] = {};
  if (!py::parse_args("_run_tables", params, args, nargs, kwnames, a)) return nullptr;
  std::string workdir;
  ExtractFilter filter;
  if (!py::arg_path_str(a[0], "workdir", workdir) || !arg_extract_filter(a[1], a[2], a[3], filter)) return nullptr;

  SecLayout layout(workdir);
  FilingIndexSummary summary;
  InsiderStats insider;
  const std::string extracted_at = extracted_at_now();
  std::optional<SecError> error;
  // The macro pair opens and closes a block, so whatever is needed afterwards is declared above
  // it. No Python call may happen until the lock is back.
  Py_BEGIN_ALLOW_THREADS;
  // The lambda gives the OB_ macros a function to return from: the first failing step ends the
  // run, skipping the later ones and the flush, yet control still reaches the line that takes the
  // lock back.
  SecStatus run = [&]() -> SecStatus {
    // This rewrites the tables, so an earlier finished run no longer stands.
    OB_TRY(remove_extraction_marker(layout));
    OB_ASSIGN_OR_RETURN(NodeTableWriters tables, write_node_tables(layout));
    WrittenIdentities identities;
    OB_ASSIGN_OR_RETURN(summary, build_filing_index(layout, filter, tables, identities));
    OB_TRY(write_sic_csv(layout, summary.sic));
    OB_ASSIGN_OR_RETURN(insider, extract_insider(layout, filter, tables, identities, extracted_at));
    return flush_node_tables(tables);
  }();
  // `run` ends with the block, so its error is copied out; turning it into a Python exception has
  // to wait for the lock.
  if (!run) error = run.error();
  Py_END_ALLOW_THREADS;
  if (error) {
    sec_error_to_pyerr(*error);
    return nullptr;
  }
  Ref d = Ref::steal(PyDict_New());
  if (!d || !py::put(d.get(), "companies", PyLong_FromUnsignedLongLong(summary.companies)) ||
      !py::put(d.get(), "submission_parse_errors", PyLong_FromUnsignedLongLong(summary.parse_errors)) ||
      !py::put(d.get(), "distinct_sic_codes", PyLong_FromUnsignedLongLong(summary.sic.size())) ||
      !py::put(d.get(), "filing_index_rows", PyLong_FromUnsignedLongLong(summary.filing_index_rows))) {
    return nullptr;
  }
  // The keys are those kReportForms uses for the same forms. The pointers refer to `insider`,
  // which lives until the dict is done.
  const std::pair<const char*, const FormStats*> forms[] = {{"form3", &insider.form3},
                                                            {"form4", &insider.form4},
                                                            {"form5", &insider.form5},
                                                            {"form144", &insider.form144},
                                                            {"formd", &insider.formd}};
  for (const auto& [key, stats] : forms) {
    if (!py::put(d.get(), key, form_stats_dict(*stats))) return nullptr;
  }
  return d.release();
}

// extract_all_py's year_range: None or a tuple of exactly two years.
bool arg_year_tuple(PyObject* o, std::optional<std::pair<uint16_t, uint16_t>>& out) {
  if (!o || o == Py_None) return true;
  // Stricter than arg_year_range, which _run_tables uses without this step: the list [2020, 2021]
  // passes there but is a TypeError here.
  if (!PyTuple_Check(o)) {
    py::raise_arg_type_error("year_range", "must be None or a tuple of two years, not " + py::type_name(o));
    return false;
  }
  if (PyTuple_Size(o) != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", PyTuple_Size(o));
    return false;
  }
  return arg_year_range(o, out);
}

PyObject* report_form_dict(const FormReport& f) {
  Ref d = Ref::steal(form_stats_dict(f.stats));
  if (!d || !py::put(d.get(), "duration_ms", PyLong_FromUnsignedLongLong(f.duration_ms))) return nullptr;
  return d.release();
}

// Run totals and identity counts sit at the top level, with one nested dict per form. total_rows
// leaves out the identity rows, so companies, people, securities and managers are to be read
// beside it, not as part of it.
PyObject* report_dict(const ExtractionReport& r) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !py::put(d.get(), "extracted_at", py::str_obj(r.extracted_at)) ||
      !py::put(d.get(), "total_rows", PyLong_FromUnsignedLongLong(r.total_rows())) ||
      !py::put(d.get(), "submission_parse_errors", PyLong_FromUnsignedLongLong(r.submission_parse_errors)) ||
      !py::put(d.get(), "distinct_sic_codes", PyLong_FromUnsignedLongLong(r.distinct_sic_codes)) ||
      !py::put(d.get(), "total_ms", PyLong_FromUnsignedLongLong(r.total_ms)) ||
      !py::put(d.get(), "identity_ms", PyLong_FromUnsignedLongLong(r.identity_ms)) ||
      !py::put(d.get(), "companies", PyLong_FromUnsignedLongLong(r.companies)) ||
      !py::put(d.get(), "people", PyLong_FromUnsignedLongLong(r.people)) ||
      !py::put(d.get(), "securities", PyLong_FromUnsignedLongLong(r.securities)) ||
      !py::put(d.get(), "managers", PyLong_FromUnsignedLongLong(r.managers))) {
    return nullptr;
  }
  // Key and entry are paired by position alone, so kReportForms and ReportForm must keep the same
  // order: index 9 is "ten_q" in the one and TenQ in the other. A new form has to go into both at
  // the same place.
  for (size_t i = 0; i < kReportForms.size(); ++i) {
    const std::string key(kReportForms[i]);
    if (!py::put(d.get(), key.c_str(), report_form_dict(r.forms[i]))) return nullptr;
  }
  return d.release();
}

PyObject* py_extract_all(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"workdir", ParamKind::Positional, true},
                                     {"force", ParamKind::KeywordOnly, false},
                                     {"cik_list", ParamKind::KeywordOnly, false},
                                     {"form_types", ParamKind::KeywordOnly, false},
                                     {"year_range", ParamKind::KeywordOnly, false}};
  PyObject* a[5] = {};
  if (!py::parse_args("extract_all_py", params, args, nargs, kwnames, a)) return nullptr;
  std::string workdir;
  bool force = false;
  ExtractFilter filter;
  // The years bypass arg_extract_filter, which gets nullptr for them, and go through the stricter
  // tuple check. An omitted force keeps its default of false.
  if (!py::arg_path_str(a[0], "workdir", workdir) || (a[1] && !py::arg_bool(a[1], "force", force)) ||
      !arg_extract_filter(a[2], a[3], nullptr, filter) || !arg_year_tuple(a[4], filter.years)) {
    return nullptr;
  }
  // An empty list asks for no restriction, as None does.
  if (filter.ciks && filter.ciks->empty()) filter.ciks.reset();
  // Left in place, an empty set would still count as a filter, as it does for _run_tables.
  if (filter.forms && filter.forms->empty()) filter.forms.reset();
  // The run touches no Python object: other Python threads run meanwhile
  // (the tables it writes are only files, not yet read by anything here).
  std::optional<SecResult<ExtractionReport>> outcome;
  // A false return means that the call itself failed, and `outcome` may then be empty, so it is
  // dereferenced only after this check. An error of the extraction proper arrives inside `outcome`
  // instead.
  if (!py::run_unlocked([&] { outcome.emplace(run_all(SecLayout(workdir), filter, force)); })) return nullptr;
  SecResult<ExtractionReport>& r = *outcome;
  if (!r) {
    sec_error_to_pyerr(r.error());
    return nullptr;
  }
  return report_dict(*r);
}

PyMethodDef g_extract_all = py::fast_method(
    "extract_all_py", py::guard_memory<py_extract_all>,
    OB_DOC("extract_all_py(workdir, *, force=False, cik_list=None, form_types=None, year_range=None)",
           "Single feature-extraction entry point. Calls `run_all` which\n"
           "dispatches every form-specific extractor in turn and emits the\n"
           "info-row CSVs in `processed/` (purchase, sale, holding, role,\n"
           "corporate_event, subsidiary, ...). Identity tables (company,\n"
           "person, security, manager) populate as a side-effect.\n\n"
           "Returns a flat dict with row counts per form for telemetry +\n"
           "total_rows, total_identity_counts.\n\n"
           "The interpreter lock is released while it runs: other Python threads\n"
           "(a progress reporter, a server) run meanwhile."));

// A dict of several parsers' results, keyed by their kinds in job order.
PyObject* keyed(std::initializer_list<std::pair<const char*, PyObject*>> items) {
  Ref d = Ref::steal(PyDict_New());
  // The values arrive as owned references, built before this call. The loop counts on put to take
  // over the one it is given, even when it fails; after the first failure the rest must be
  // released here or they would leak. XDECREF is used because a failed conversion may pass null.
  bool ok = bool(d);
  for (const auto& [key, value] : items) {
    if (ok) {
      ok = py::put(d.get(), key, value);
    } else {
      Py_XDECREF(value);
    }
  }
  return ok ? d.release() : nullptr;
}

PyObject* results_to_py(const ProxyResults& r) {
  return keyed({{"ownership_table", to_py(r.ownership)},
                {"summary_compensation", to_py(r.compensation)},
                {"proposals", to_py(r.proposals)},
                {"pay_ratio", to_py(r.pay_ratio)},
                {"audit_fees", to_py(r.audit_fees)},
                {"related_party", to_py(r.related_party)}});
}
PyObject* results_to_py(const EightKResults& r) {
  return keyed({{"eightk_items", to_py(r.items)}, {"officer_change", to_py(r.officer_changes)}});
}
PyObject* results_to_py(const OfferingResults& r) {
  return keyed({{"offering", to_py(r.offering)},
                {"selling_stockholders", to_py(r.selling_stockholders)},
                {"underwriters", to_py(r.underwriters)},
                {"use_of_proceeds", to_py(r.use_of_proceeds)}});
}
// The record is wrapped in an optional, and so copied, to go through the to_py that takes one.
PyObject* results_to_py(const parsers::EarningsReleaseRecord& r) {
  return to_py(std::optional<parsers::EarningsReleaseRecord>(r));
}
// Fallback for results that a single to_py converts. The overloads above win for their own types,
// as a non-template beats a template on an equal match; they must stay declared before
// outcomes_to_py, whose call looks them up.
template <class R>
PyObject* results_to_py(const R& r) {
  return to_py(r);
}

// Gives one dict per outcome, in the order of the input. "cik" and "result" are present only for a
// parsed one, so Python callers must look at "outcome" first.
template <class R>
PyObject* outcomes_to_py(const Outcomes<R>& outcomes) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const FilingOutcome<R>& o : outcomes) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    const char* kind = o.kind == OutcomeKind::Parsed ? "parsed" : o.kind == OutcomeKind::Nothing ? "nothing" : "failed";
    if (!py::put(d.get(), "outcome", py::str_obj(kind))) return nullptr;
    if (o.kind == OutcomeKind::Parsed &&
        (!py::put(d.get(), "cik", py::str_obj(o.cik)) || !py::put(d.get(), "result", results_to_py(o.results)))) {
      return nullptr;
    }
    if (PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

// Copies the info-table outcomes into the common shape and hands them to the template above, so
// their dicts carry the same keys.
PyObject* outcomes_to_py(const std::vector<parsers::InfoTableOutcome>& outcomes) {
  Outcomes<std::vector<parsers::InfoTableHolding>> same(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    // Kinds are mapped by name, not cast, so the two enums may number their values differently.
    // Whatever is neither Parsed nor Nothing becomes Failed.
    same[i].kind = outcomes[i].kind == parsers::InfoTableOutcome::Kind::Parsed    ? OutcomeKind::Parsed
                   : outcomes[i].kind == parsers::InfoTableOutcome::Kind::Nothing ? OutcomeKind::Nothing
                                                                                  : OutcomeKind::Failed;
    same[i].cik = outcomes[i].cik;
    same[i].results = outcomes[i].holdings;
  }
  return outcomes_to_py(same);
}

// One dict per file: its kind and, for a wanted form, its record.
PyObject* outcomes_to_py(const std::vector<parsers::ParsedInsiderFile>& outcomes) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const parsers::ParsedInsiderFile& o : outcomes) {
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    static constexpr const char* kKinds[] = {"unrecognised", "skipped", "ownership", "form144", "formd"};
    // Only the count is checked at compile time. The names are picked by index(), so their order
    // must be kept in step with the variant's alternatives by hand.
    static_assert(std::size(kKinds) == std::variant_size_v<parsers::ParsedInsiderFile>);
    if (!py::put(d.get(), "outcome", py::str_obj(kKinds[o.index()]))) return nullptr;
    PyObject* record = nullptr;
    if (const auto* r = std::get_if<parsers::OwnershipDocument>(&o)) record = to_py(*r);
    if (const auto* r = std::get_if<parsers::Form144Notice>(&o)) record = to_py(*r);
    if (const auto* r = std::get_if<parsers::FormDNotice>(&o)) record = to_py(*r);
    // The first two kinds carry no record. From index 2 on one of the get_if tests above has
    // matched, so a null `record` here means that its conversion failed.
    if (o.index() >= 2 && !py::put(d.get(), "record", record)) return nullptr;
    if (PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

// Runs the job with the interpreter lock released, then converts.
template <class Job>
PyObject* run_unlocked_job(Job job, const Paths& paths, const ExtractFilter& filter) {
  // The jobs return different types, so the type is taken from the call; it must be
  // default-constructible, and it also selects the outcomes_to_py overload below.
  decltype(job(paths, filter)) outcomes;
  Py_BEGIN_ALLOW_THREADS;
  outcomes = job(paths, filter);
  Py_END_ALLOW_THREADS;
  return outcomes_to_py(outcomes);
}

// Used only for the text of the ValueError. A job added to the chain in py_run_job has to be added
// here by hand.
constexpr const char* kJobs =
    "per_filing_ownership_task, per_filing_related_party_task, per_filing_exhibit21_task, per_filing_proxy_task, "
    "per_filing_sc13d_task, per_filing_eightk_task, per_filing_earnings_task, per_filing_offering_task, "
    "per_filing_xbrl_task, per_filing_13f_task, per_filing_ownership_xml_task";

PyObject* py_run_job(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"job", ParamKind::Positional, true},
                                     {"paths", ParamKind::Positional, true},
                                     {"cik_list", ParamKind::KeywordOnly, false}};
  PyObject* a[3] = {};
  if (!py::parse_args("_run_job", params, args, nargs, kwnames, a)) return nullptr;
  std::string job;
  std::vector<std::string> paths;
  ExtractFilter filter;
  if (!py::arg_str(a[0], "job", job) || !py::arg_str_seq(a[1], "paths", paths) ||
      !arg_extract_filter(a[2], nullptr, nullptr, filter)) {
    return nullptr;
  }
  // Names are matched exactly. Since result types differ between jobs, each branch instantiates
  // its own run_unlocked_job instead of sharing one table of function pointers.
  if (job == "per_filing_ownership_task") return run_unlocked_job(per_filing_ownership_task, paths, filter);
  if (job == "per_filing_related_party_task") return run_unlocked_job(per_filing_related_party_task, paths, filter);
  if (job == "per_filing_exhibit21_task") return run_unlocked_job(per_filing_exhibit21_task, paths, filter);
  if (job == "per_filing_proxy_task") return run_unlocked_job(per_filing_proxy_task, paths, filter);
  if (job == "per_filing_sc13d_task") return run_unlocked_job(per_filing_sc13d_task, paths, filter);
  if (job == "per_filing_eightk_task") return run_unlocked_job(per_filing_eightk_task, paths, filter);
  if (job == "per_filing_earnings_task") return run_unlocked_job(per_filing_earnings_task, paths, filter);
  if (job == "per_filing_offering_task") return run_unlocked_job(per_filing_offering_task, paths, filter);
  if (job == "per_filing_xbrl_task") return run_unlocked_job(per_filing_xbrl_task, paths, filter);
  if (job == "per_filing_13f_task") return run_unlocked_job(per_filing_13f_task, paths, filter);
  if (job == "per_filing_ownership_xml_task") return run_unlocked_job(per_filing_ownership_xml_task, paths, filter);
  PyErr_Format(PyExc_ValueError, "unknown job '%s'; known: %s", job.c_str(), kJobs);
  return nullptr;
}

PyMethodDef g_run_job = py::fast_method(
    "_run_job", py_run_job,
    "_run_job(job, paths, *, cik_list=None)\n--\n\n"
    "One per-filing job over the paths: one outcome dict per path, in order (tests).");

PyMethodDef g_run_tables = py::fast_method(
    "_run_tables", py_run_tables,
    "_run_tables(workdir, *, cik_list=None, form_types=None, year_range=None)\n--\n\n"
    "The table set, the filing index, sic.csv and the flush of one extraction run (tests).");

}  // namespace

// These return pointers into static storage: CPython keeps the PyMethodDef it is given rather than
// a copy, so it must live as long as the function objects made from it.
PyMethodDef* run_tables_method_def() { return &g_run_tables; }
PyMethodDef* extract_all_method_def() { return &g_extract_all; }
PyMethodDef* run_job_method_def() { return &g_run_job; }

}  // namespace ombrix::sec
