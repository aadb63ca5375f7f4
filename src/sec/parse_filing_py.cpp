// _sec_internal._parse_filing(kind, text): the filing parsers on one text,
// for tests. Records come back as dicts with the record's fields in order.
#include <string>
#include <string_view>

#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"
#include "sec/parsers/eightk.h"
#include "sec/parsers/exhibit21.h"
#include "sec/parsers/html_text.h"
#include "sec/parsers/officer_change.h"
#include "sec/sec_py.h"

namespace ombrix::sec {

namespace {

using py::Param;
using py::ParamKind;
using py::Ref;

// A dict of (key, text) pairs in order; null with the error set.
PyObject* text_dict(std::initializer_list<std::pair<const char*, const std::string*>> fields) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [key, value] : fields) {
    if (!py::put(d.get(), key, py::str_obj(*value))) return nullptr;
  }
  return d.release();
}

template <class Record, class ToDict>
PyObject* record_list(const std::vector<Record>& records, ToDict to_dict) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const Record& r : records) {
    Ref d = Ref::steal(to_dict(r));
    if (!d || PyList_Append(list.get(), d.get()) < 0) return nullptr;
  }
  return list.release();
}

constexpr const char* kKinds = "html_to_text, eightk_items, officer_change, exhibit21";

PyObject* py_parse_filing(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"kind", ParamKind::Positional, true}, {"text", ParamKind::Positional, true}};
  PyObject* a[2] = {};
  if (!py::parse_args("_parse_filing", params, args, nargs, kwnames, a)) return nullptr;
  std::string kind, text;
  if (!py::arg_str(a[0], "kind", kind) || !py::arg_str(a[1], "text", text)) return nullptr;
  using namespace parsers;
  if (kind == "html_to_text") return py::str_obj(html_text::html_to_text(text));
  if (kind == "eightk_items") {
    return record_list(eightk::parse_items(text), [](const EightKItem& r) {
      return text_dict({{"item_code", &r.item_code}, {"description", &r.description}});
    });
  }
  if (kind == "officer_change") {
    return record_list(officer_change::parse(text), [](const OfficerChangeRecord& r) {
      return text_dict({{"person_name", &r.person_name},
                        {"change_type", &r.change_type},
                        {"position_title", &r.position_title},
                        {"effective_date", &r.effective_date},
                        {"reason_summary", &r.reason_summary}});
    });
  }
  if (kind == "exhibit21") {
    return record_list(exhibit21::parse(text), [](const SubsidiaryRecord& r) {
      return text_dict({{"name", &r.name}, {"jurisdiction", &r.jurisdiction}});
    });
  }
  PyErr_Format(PyExc_ValueError, "unknown filing kind '%s'; known: %s", kind.c_str(), kKinds);
  return nullptr;
}

PyMethodDef g_parse_filing = py::fast_method(
    "_parse_filing", py::guard_memory<py_parse_filing>,
    OB_DOC("_parse_filing(kind, text)",
           "Runs one filing parser on a text: the records as dicts (fields in order),\n"
           "or the plain text for \"html_to_text\"."));

}  // namespace

PyMethodDef* parse_filing_method_def() { return &g_parse_filing; }

}  // namespace ombrix::sec
