// _sec_internal._parse_filing(kind, text): the filing parsers on one text,
// for tests. Records come back as dicts with the record's fields in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"
#include "sec/parsers/html_text.h"
#include "sec/parser_records_py.h"
#include "sec/sec_py.h"

namespace ombrix::sec {

namespace {

using py::Param;
using py::ParamKind;
using py::Ref;

// Used only in the error text below. The comparisons in py_parse_filing decide what is accepted,
// so a new kind has to be added in both places.
constexpr const char* kKinds =
    "html_to_text, eightk_items, officer_change, exhibit21, related_party, earnings_release, sc13d, "
    "pay_ratio, proposals, audit_fees, summary_compensation, offering, underwriters, use_of_proceeds, "
    "selling_stockholders, ownership_table";

// Copies both arguments into C++ strings, then compares kind with each known name in turn and runs
// the one parser that matches. A nullptr return tells Python that an exception is set, which is
// why failed argument parsing and conversion return at once.
PyObject* py_parse_filing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"kind", ParamKind::Positional, true}, {"text", ParamKind::Positional, true}};
  PyObject* a[2] = {};
  if (!py::parse_args("_parse_filing", params, args, nargs, kwnames, a)) return nullptr;
  std::string kind, text;
  if (!py::arg_str(a[0], "kind", kind) || !py::arg_str(a[1], "text", text)) return nullptr;
  using namespace parsers;
  if (kind == "html_to_text") return py::str_obj(html_text::html_to_text(text));
  // From here on the parser's result type selects the to_py overload: a vector becomes a list of
  // dicts, an optional record a dict or None, and the sc13d cover a single dict with a nested
  // list.
  if (kind == "eightk_items") return to_py(eightk::parse_items(text));
  if (kind == "officer_change") return to_py(officer_change::parse(text));
  if (kind == "exhibit21") return to_py(exhibit21::parse(text));
  if (kind == "related_party") return to_py(related_party::parse(text));
  if (kind == "earnings_release") return to_py(earnings_release::parse(text));
  if (kind == "sc13d") return to_py(sc13d::parse(text));
  if (kind == "pay_ratio") return to_py(proxy_governance::parse_pay_ratio(text));
  if (kind == "proposals") return to_py(proxy_governance::parse_proposals(text));
  if (kind == "audit_fees") return to_py(proxy_governance::parse_audit_fees(text));
  if (kind == "summary_compensation") return to_py(summary_compensation::parse(text));
  if (kind == "offering") return to_py(offering::parse(text));
  if (kind == "underwriters") return to_py(offering::parse_underwriters(text));
  if (kind == "use_of_proceeds") return to_py(offering::parse_use_of_proceeds(text));
  if (kind == "selling_stockholders") return to_py(offering::parse_selling_stockholders(text));
  if (kind == "ownership_table") return to_py(ownership_table::parse(text));
  // Reached when no name matched exactly; the comparison is case-sensitive, so "Exhibit21" ends
  // here as a ValueError.
  PyErr_Format(PyExc_ValueError, "unknown filing kind '%s'; known: %s", kind.c_str(), kKinds);
  return nullptr;
}

PyMethodDef g_parse_filing = py::fast_method(
    "_parse_filing", py::guard_memory<py_parse_filing>,
    OB_DOC("_parse_filing(kind, text)",
           "Runs one filing parser on a text: the records as dicts (fields in order),\n"
           "or the plain text for \"html_to_text\"."));

}  // namespace

// The address of a static object: Python keeps pointing at a PyMethodDef for as long as the
// function made from it exists.
PyMethodDef* parse_filing_method_def() { return &g_parse_filing; }

}  // namespace ombrix::sec
