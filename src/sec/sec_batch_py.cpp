// The six batch fetches of _sec_internal over one loop, run_fetch_batch:
// items strictly one after another on the calling thread, the interpreter
// lock released while an item is fetched and taken back between items for
// the signal check (Ctrl-C stops the batch) and the progress event.
#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"
#include "sec/sec_py.h"

namespace ombrix::sec {

namespace {

using py::Param;
using py::ParamKind;
using py::Ref;

// One item of a batch: a filing (cik, accession[, primary document]) or a
// company (cik alone).
struct BatchItem {
  uint64_t cik = 0;
  // Stays empty for a company item.
  std::string accession;
  // Filled only for ItemShape::Triple.
  std::string primary_document;
};

// Tells arg_items what each element must be: a tuple of two, a tuple of three, or a bare integer.
enum class ItemShape : uint8_t { Pair, Triple, Company };

using ItemFetch = std::function<FetchTally(const FetchContext&, const BatchItem&)>;

// Phase and label are owned strings because fetch_filing_batch may replace them with its
// arguments; the unit stays a pointer to the literal in the BatchKind.
struct BatchNames {
  std::string phase;
  std::string label;
  const char* unit;
};

// A sequence of items; a str (a sequence of its letters) and iterators that
// are no sequence are refused.
bool arg_items(PyObject* o, const char* arg, ItemShape shape, std::vector<BatchItem>& out) {
  // str and bytes are tested by name because both would pass PySequence_Check.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) {
    py::raise_arg_type_error(arg, "'" + py::type_name(o) + "' object is not a sequence of " +
                                      (shape == ItemShape::Company ? "ints" : "tuples"));
    return false;
  }
  const Py_ssize_t n = PySequence_Size(o);
  // A negative size means that the object's own length call raised; that exception is left for the
  // caller.
  if (n < 0) return false;
  out.reserve(size_t(n));
  // Company gets 3 here as well, but its items leave the loop before the width is looked at.
  const Py_ssize_t width = shape == ItemShape::Pair ? 2 : 3;
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Returns a new reference, which Ref releases at the end of each round. The length was taken
    // before the loop, so a sequence that shrinks meanwhile ends the call with its own error.
    Ref e = Ref::steal(PySequence_GetItem(o, i));
    if (!e) return false;
    BatchItem item;
    if (shape == ItemShape::Company) {
      if (!py::arg_u64(e.get(), arg, item.cik)) return false;
      out.push_back(std::move(item));
      continue;
    }
    // Lists are refused even at the right length. With Pair, a first item of three fields gives
    // "item 0 must be a tuple (cik, accession), got a tuple of length 3".
    if (!PyTuple_Check(e.get()) || PyTuple_Size(e.get()) != width) {
      const std::string want = width == 2 ? "a tuple (cik, accession)" : "a tuple (cik, accession, primary_document)";
      std::string got = PyTuple_Check(e.get()) ? "a tuple of length " + std::to_string(PyTuple_Size(e.get()))
                                               : "'" + py::type_name(e.get()) + "'";
      py::raise_arg_type_error(arg, "item " + std::to_string(i) + " must be " + want + ", got " + got);
      return false;
    }
    // PyTuple_GetItem lends its references; they stay valid because `e` holds the tuple until the
    // fields are copied into `item`. The chain stops at the first field that fails, so a later one
    // cannot overwrite its error.
    if (!py::arg_u64(PyTuple_GetItem(e.get(), 0), arg, item.cik) ||
        !py::arg_str(PyTuple_GetItem(e.get(), 1), arg, item.accession) ||
        (width == 3 && !py::arg_str(PyTuple_GetItem(e.get(), 2), arg, item.primary_document))) {
      return false;
    }
    out.push_back(std::move(item));
  }
  return true;
}

// Hands an event to the callable; whatever the call raises (a non-callable
// object included) is dropped, and the batch goes on.
void send_event(PyObject* progress, Ref event) {
  if (!progress) return;
  // An event that could not be built arrives as an empty Ref with an error pending. It must be
  // cleared here, or it would surface in a later Python call that did not cause it.
  if (!event) {
    PyErr_Clear();
    return;
  }
  Ref r = Ref::steal(PyObject_CallFunctionObjArgs(progress, event.get(), nullptr));
  if (!r) PyErr_Clear();
}

// The two keys common to the three events. An empty Ref on failure passes through the builders
// below to send_event, which drops the event without stopping the batch.
Ref event_dict(const char* kind, const std::string& phase) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !py::put(d.get(), "kind", PyUnicode_FromString(kind)) || !py::put(d.get(), "phase", py::str_obj(phase))) {
    return Ref();
  }
  return d;
}

// For three 13F filings this gives kind "start", phase "form13f", label "13F info tables", unit
// "filing" and total 3.
Ref start_event(const BatchNames& names, size_t total) {
  Ref d = event_dict("start", names.phase);
  if (!d || !py::put(d.get(), "label", py::str_obj(names.label)) ||
      !py::put(d.get(), "unit", PyUnicode_FromString(names.unit)) ||
      !py::put(d.get(), "total", PyLong_FromSize_t(total))) {
    return Ref();
  }
  return d;
}

// `current` counts the items finished, not the index of the last one: it is 1 after the first item
// and equals the start event's total after the last.
Ref update_event(const BatchNames& names, size_t current) {
  Ref d = event_dict("update", names.phase);
  if (!d || !py::put(d.get(), "current", PyLong_FromSize_t(current))) return Ref();
  return d;
}

// Sent only for a batch that ran to its end, so a listener cannot count on it after an interrupt
// or an error.
Ref complete_event(const BatchNames& names, double elapsed_s) {
  Ref d = event_dict("complete", names.phase);
  if (!d || !py::put(d.get(), "elapsed_s", PyFloat_FromDouble(elapsed_s))) return Ref();
  return d;
}

// Tells run_batch who raises: after Interrupted no Python error is pending and run_batch sets one,
// while after OutOfMemory it returns at once and relies on the error already being set.
enum class BatchEnd : uint8_t { Done, Interrupted, OutOfMemory };

// Fetches the items in order. Called with the lock held; releases it for
// each item and takes it back for the signal check and the update event.
BatchEnd run_fetch_batch(std::vector<BatchItem> items, const ItemFetch& fetch, const FetchContext& ctx,
                         const BatchNames& names, PyObject* progress, FetchTally& totals) {
  for (size_t i = 0; i < items.size(); ++i) {
    FetchTally t;
    // The lambda runs without the interpreter lock, so it may touch only C++ data; that is why the
    // items were converted to plain strings and integers beforehand.
    if (!py::run_unlocked([&] { t = fetch(ctx, items[i]); })) return BatchEnd::OutOfMemory;
    // A failed item that does not end the batch still comes back as a tally; only running out of
    // memory skips this addition.
    totals += t;
    // Signals are looked at between items only, so Ctrl-C takes effect once the current fetch has
    // returned. That item is in the totals, but its update event is not sent.
    if (PyErr_CheckSignals() < 0) {
      // Drops whatever the signal handler raised; run_batch raises its own KeyboardInterrupt in
      // its place.
      PyErr_Clear();
      return BatchEnd::Interrupted;
    }
    if (progress) send_event(progress, update_event(names, i + 1));
  }
  return BatchEnd::Done;
}

// The common body of the six functions once the arguments are converted.
PyObject* run_batch(const std::string& workdir, const std::string& user_agent, std::vector<BatchItem> items,
                    const ItemFetch& fetch, const BatchNames& names, PyObject* progress) {
  std::optional<FetchContext> ctx = make_fetch_context(workdir, user_agent);
  if (!ctx) return nullptr;
  // The clock starts after the context is made, so the reported time leaves out that setup.
  const auto started = std::chrono::steady_clock::now();
  // A signal already waiting ends the call before the start event goes out.
  if (PyErr_CheckSignals() < 0) return nullptr;
  // The size must be read here, before the switch below moves `items` away. An empty batch still
  // reports start with total 0, then complete, and returns (0, 0).
  if (progress) send_event(progress, start_event(names, items.size()));
  FetchTally totals;
  switch (run_fetch_batch(std::move(items), fetch, *ctx, names, progress, totals)) {
    case BatchEnd::Done:
      break;
    case BatchEnd::Interrupted:
      PyErr_SetString(PyExc_KeyboardInterrupt, "fetch interrupted");
      return nullptr;
    case BatchEnd::OutOfMemory:
      return nullptr;
  }
  // Each download refused for its size is named with the limit: the
  // returned pair alone would show it as an item that was not there.
  for (const std::string& message : totals.over_limit) {
    // When the caller's warning filter turns warnings into errors, this returns -1 with the
    // exception set. The call then fails although the items have already been fetched.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) < 0) return nullptr;
  }
  // A last look for signals that came in after the final item, so that no complete event follows
  // an interrupt seen here.
  if (PyErr_CheckSignals() < 0) return nullptr;
  if (progress) {
    // Whole nanoseconds are divided as a double, so 2,500,000,000 ns is reported as 2.5.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started);
    send_event(progress, complete_event(names, double(ns.count()) / 1e9));
  }
  // "K" reads an unsigned long long from the variable arguments, where nothing converts the type,
  // hence the casts.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(totals.downloaded),
                       static_cast<unsigned long long>(totals.skipped));
}

// What sets the six functions apart.
struct BatchKind {
  // Given to parse_args as the function's name; keep it equal to the name in g_batch_functions.
  const char* name;
  ItemShape shape;
  // One signature for all six, so that py_batch needs no case for each; adapters without a use for
  // the flag ignore it.
  FetchTally (*fetch)(const FetchContext&, const BatchItem&, bool force_refetch);
  const char* phase;  // the default, for fetch_filing_batch
  const char* label;
  const char* unit;
  // Selects kNamedParams in py_batch and lets the caller's phase and label replace the defaults
  // above.
  bool named = false;  // phase and label are arguments
};

// The adapters from here to item_submissions fit the fetchers to BatchKind::fetch. Each reads only
// the fields that its kind's ItemShape fills, so a shape and its adapter have to be changed
// together.
FetchTally item_13f(const FetchContext& c, const BatchItem& it, bool) { return fetch_13f_filing(c, it.cik, it.accession); }
FetchTally item_form4(const FetchContext& c, const BatchItem& it, bool) {
  return fetch_form4_filing(c, it.cik, it.accession, it.primary_document);
}
FetchTally item_primary(const FetchContext& c, const BatchItem& it, bool) {
  return fetch_primary_document(c, it.cik, it.accession, it.primary_document);
}
FetchTally item_exhibit21(const FetchContext& c, const BatchItem& it, bool) {
  return fetch_exhibit21(c, it.cik, it.accession);
}
// Of the six adapters, this one and item_submissions pass the flag on, matching the two functions
// that accept force_refetch.
FetchTally item_facts(const FetchContext& c, const BatchItem& it, bool force) {
  return fetch_company_facts(c, it.cik, force);
}
FetchTally item_submissions(const FetchContext& c, const BatchItem& it, bool force) {
  return fetch_company_submissions(c, it.cik, force);
}

// These constants are template arguments by reference, so each needs static storage and gives
// py_batch a separate instantiation.
constexpr BatchKind k13f{"fetch_13f_batch", ItemShape::Pair, &item_13f, "form13f", "13F info tables", "filing"};
constexpr BatchKind kForm4{"fetch_form4_batch", ItemShape::Triple, &item_form4, "ownership", "Form 3/4/5 ownership",
                           "filing"};
// The closing `true` sets `named`, which the other five leave false.
constexpr BatchKind kFilings{"fetch_filing_batch", ItemShape::Triple, &item_primary, "filings", "Filings", "filing",
                             true};
constexpr BatchKind kExhibit21{"fetch_exhibit21_batch", ItemShape::Pair, &item_exhibit21, "exhibit21", "Exhibit 21",
                               "filing"};
constexpr BatchKind kFacts{"fetch_company_facts_batch", ItemShape::Company, &item_facts, "company_facts",
                           "XBRL company facts", "company"};
constexpr BatchKind kSubmissions{"fetch_company_submissions_batch", ItemShape::Company, &item_submissions,
                                 "submissions", "Company submissions", "company"};

// The parameters: workdir, user_agent and the items, then the function's
// own keywords, progress last.
constexpr Param kFilingParams[] = {{"workdir", ParamKind::Positional, true},
                                   {"user_agent", ParamKind::KeywordOnly, true},
                                   {"batch", ParamKind::KeywordOnly, true},
                                   {"progress", ParamKind::KeywordOnly, false}};
// py_batch reads the values by position: phase must stay at 3, label at 4 and progress last.
constexpr Param kNamedParams[] = {{"workdir", ParamKind::Positional, true},
                                  {"user_agent", ParamKind::KeywordOnly, true},
                                  {"batch", ParamKind::KeywordOnly, true},
                                  {"phase", ParamKind::KeywordOnly, false},
                                  {"label", ParamKind::KeywordOnly, false},
                                  {"progress", ParamKind::KeywordOnly, false}};
// force_refetch must stay at 3 and progress last, as py_batch expects.
constexpr Param kCompanyParams[] = {{"workdir", ParamKind::Positional, true},
                                    {"user_agent", ParamKind::KeywordOnly, true},
                                    {"ciks", ParamKind::KeywordOnly, true},
                                    {"force_refetch", ParamKind::KeywordOnly, false},
                                    {"progress", ParamKind::KeywordOnly, false}};

// The Python method table needs a plain function pointer with no extra data, so the kind is built
// in at compile time rather than passed along.
template <const BatchKind& S>
PyObject* py_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const bool company = S.shape == ItemShape::Company;
  std::span<const Param> params = company ? std::span<const Param>(kCompanyParams)
                                  : S.named ? std::span<const Param>(kNamedParams)
                                            : std::span<const Param>(kFilingParams);
  // Six slots fit the longest list, kNamedParams. An optional argument that was not given stays
  // null, which the tests below rely on.
  PyObject* a[6] = {};
  if (!py::parse_args(S.name, params, args, nargs, kwnames, a)) return nullptr;
  std::string workdir, user_agent;
  std::vector<BatchItem> items;
  BatchNames names{S.phase, S.label, S.unit};
  bool force_refetch = false;
  // Converted in parameter order, so with several bad arguments the first of them is the one
  // reported.
  if (!py::arg_path_str(a[0], "workdir", workdir) || !py::arg_str(a[1], "user_agent", user_agent) ||
      !arg_items(a[2], company ? "ciks" : "batch", S.shape, items)) {
    return nullptr;
  }
  // The test for `company` has to come first: slot 3 holds phase in kNamedParams and progress in
  // kFilingParams.
  if (company && a[3] && !py::arg_bool(a[3], "force_refetch", force_refetch)) return nullptr;
  if (S.named && ((a[3] && !py::arg_str(a[3], "phase", names.phase)) ||
                  (a[4] && !py::arg_str(a[4], "label", names.label)))) {
    return nullptr;
  }
  // Progress closes each list, so this is slot 3 for filings, 4 for companies and 5 for
  // fetch_filing_batch. None counts the same as leaving it out.
  PyObject* progress = a[params.size() - 1];
  // A strong reference for the whole call, whatever the callable does.
  Ref keep = Ref::borrow(progress == Py_None ? nullptr : progress);
  // Binds the flag, so that run_fetch_batch sees a plain function of context and item. `S` is a
  // template parameter and needs no capture.
  const ItemFetch fetch = [force_refetch](const FetchContext& c, const BatchItem& it) {
    return S.fetch(c, it, force_refetch);
  };
  return run_batch(workdir, user_agent, std::move(items), fetch, names, keep.get());
}

// Python function objects keep pointing at their PyMethodDef, so the table has static storage and
// must outlive the module's functions. A new batch function needs a BatchKind above and an entry
// here.
PyMethodDef g_batch_functions[] = {
    py::fast_method("fetch_form4_batch", py::guard_memory<py_batch<kForm4>>,
                    OB_DOC("fetch_form4_batch(workdir, *, user_agent, batch, progress=None)",
                           "Batch-fetch Form 3/4/5 ownership XMLs. Returns (downloaded, skipped)."
                           "\nA response larger than the download limit (OMBRIX_SEC_MAX_DOWNLOAD_BYTES,\n"
                           "4 GiB by default) counts as skipped and stores nothing.")),
    py::fast_method("fetch_13f_batch", py::guard_memory<py_batch<k13f>>,
                    OB_DOC("fetch_13f_batch(workdir, *, user_agent, batch, progress=None)",
                           "Batch-fetch 13F info tables. Returns (downloaded, skipped)."
                           "\nA response larger than the download limit (OMBRIX_SEC_MAX_DOWNLOAD_BYTES,\n"
                           "4 GiB by default) counts as skipped and stores nothing.")),
    py::fast_method("fetch_filing_batch", py::guard_memory<py_batch<kFilings>>,
                    OB_DOC("fetch_filing_batch(workdir, *, user_agent, batch, phase=\"filings\", label=\"Filings\", "
                           "progress=None)",
                           "Batch-fetch any filing's primary document. `phase`/`label` name\n"
                           "the progress bar \u2014 the same fetcher backs 8-K, SC 13D/G, DEF 14A\n"
                           "and Form 144. Returns (downloaded, skipped)."
                           "\nA response larger than the download limit (OMBRIX_SEC_MAX_DOWNLOAD_BYTES,\n"
                           "4 GiB by default) counts as skipped and stores nothing.")),
    py::fast_method("fetch_exhibit21_batch", py::guard_memory<py_batch<kExhibit21>>,
                    OB_DOC("fetch_exhibit21_batch(workdir, *, user_agent, batch, progress=None)",
                           "Batch-fetch Exhibit 21 attachments. Returns (downloaded, skipped) \u2014\n"
                           "`downloaded` counts attachment files, not 10-K filings."
                           "\nA response larger than the download limit (OMBRIX_SEC_MAX_DOWNLOAD_BYTES,\n"
                           "4 GiB by default) counts as skipped and stores nothing.")),
    py::fast_method("fetch_company_facts_batch", py::guard_memory<py_batch<kFacts>>,
                    OB_DOC("fetch_company_facts_batch(workdir, *, user_agent, ciks, force_refetch=False, "
                           "progress=None)",
                           "Batch-fetch XBRL company-facts JSON. Takes a list of CIKs; the\n"
                           "company-facts API returns every tagged financial fact a company\n"
                           "has reported in one JSON document. Returns (downloaded, skipped)."
                           "\nA response larger than the download limit (OMBRIX_SEC_MAX_DOWNLOAD_BYTES,\n"
                           "4 GiB by default) counts as skipped and stores nothing.")),
    py::fast_method("fetch_company_submissions_batch", py::guard_memory<py_batch<kSubmissions>>,
                    OB_DOC("fetch_company_submissions_batch(workdir, *, user_agent, ciks, force_refetch=False, "
                           "progress=None)",
                           "Batch-fetch per-company submission JSON. For sliced runs this\n"
                           "avoids the ~1 GB bulk submissions.zip download + the 528K-entry\n"
                           "central-directory parse at extract time. Returns (downloaded,\n"
                           "skipped)."
                           "\nA response larger than the download limit (OMBRIX_SEC_MAX_DOWNLOAD_BYTES,\n"
                           "4 GiB by default) counts as skipped and stores nothing.")),
};

}  // namespace

// The span carries the length, since the array has no closing null entry to mark its end.
std::span<PyMethodDef> batch_method_defs() { return g_batch_functions; }

}  // namespace ombrix::sec
