// _sec_internal._parse_filing(kind, text): the filing parsers on one text,
// for tests. Records come back as dicts with the record's fields in order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"
#include "sec/parsers/earnings_release.h"
#include "sec/parsers/eightk.h"
#include "sec/parsers/exhibit21.h"
#include "sec/parsers/html_text.h"
#include "sec/parsers/offering.h"
#include "sec/parsers/officer_change.h"
#include "sec/parsers/ownership_table.h"
#include "sec/parsers/proxy_governance.h"
#include "sec/parsers/related_party.h"
#include "sec/parsers/sc13d.h"
#include "sec/parsers/summary_compensation.h"
#include "sec/sec_py.h"

namespace ombrix::sec {

namespace {

using py::Param;
using py::ParamKind;
using py::Ref;

// A record's dict, built field by field in order; any failure leaves the
// error set and the dict empty.
class RecordDict {
 public:
  RecordDict() : d_(Ref::steal(PyDict_New())) {}
  RecordDict& text(const char* key, const std::string& v) { return put(key, py::str_obj(v)); }
  RecordDict& number(const char* key, const std::optional<double>& v) {
    return put(key, v ? PyFloat_FromDouble(*v) : py::py_new_ref(Py_None));
  }
  RecordDict& count(const char* key, uint64_t v) { return put(key, PyLong_FromUnsignedLongLong(v)); }
  RecordDict& object(const char* key, PyObject* v) { return put(key, v); }
  PyObject* release() { return d_.release(); }

 private:
  RecordDict& put(const char* key, PyObject* v) {
    if (d_ && !py::put(d_.get(), key, v)) d_ = Ref();
    if (!d_) Py_XDECREF(v);
    return *this;
  }
  Ref d_;
};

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

constexpr const char* kKinds =
    "html_to_text, eightk_items, officer_change, exhibit21, related_party, earnings_release, sc13d, "
    "pay_ratio, proposals, audit_fees, summary_compensation, offering, underwriters, use_of_proceeds, "
    "selling_stockholders, ownership_table";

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
      return RecordDict().text("item_code", r.item_code).text("description", r.description).release();
    });
  }
  if (kind == "officer_change") {
    return record_list(officer_change::parse(text), [](const OfficerChangeRecord& r) {
      return RecordDict()
          .text("person_name", r.person_name)
          .text("change_type", r.change_type)
          .text("position_title", r.position_title)
          .text("effective_date", r.effective_date)
          .text("reason_summary", r.reason_summary)
          .release();
    });
  }
  if (kind == "exhibit21") {
    return record_list(exhibit21::parse(text), [](const SubsidiaryRecord& r) {
      return RecordDict().text("name", r.name).text("jurisdiction", r.jurisdiction).release();
    });
  }
  if (kind == "related_party") {
    return record_list(related_party::parse(text), [](const RelatedPartyRecord& r) {
      return RecordDict()
          .text("counterparty_name", r.counterparty_name)
          .text("relationship", r.relationship)
          .text("year", r.year)
          .number("amount_usd", r.amount_usd)
          .text("description", r.description)
          .release();
    });
  }
  if (kind == "earnings_release") {
    std::optional<EarningsReleaseRecord> r = earnings_release::parse(text);
    if (!r) Py_RETURN_NONE;
    return RecordDict()
        .text("period_end_date", r->period_end_date)
        .text("fiscal_period", r->fiscal_period)
        .number("revenue", r->revenue)
        .number("net_income", r->net_income)
        .number("eps_basic", r->eps_basic)
        .number("eps_diluted", r->eps_diluted)
        .number("guidance_revenue_low", r->guidance_revenue_low)
        .number("guidance_revenue_high", r->guidance_revenue_high)
        .number("guidance_eps_low", r->guidance_eps_low)
        .number("guidance_eps_high", r->guidance_eps_high)
        .release();
  }
  if (kind == "sc13d") {
    const Schedule13Cover c = sc13d::parse(text);
    Ref persons = Ref::steal(record_list(c.reporting_persons, [](const ReportingPersonRow& r) {
      return RecordDict()
          .text("filer_name", r.filer_name)
          .text("source_of_funds", r.source_of_funds)
          .text("citizenship", r.citizenship)
          .count("sole_voting_power", r.sole_voting_power)
          .count("shared_voting_power", r.shared_voting_power)
          .count("sole_dispositive_power", r.sole_dispositive_power)
          .count("shared_dispositive_power", r.shared_dispositive_power)
          .count("aggregate_amount", r.aggregate_amount)
          .number("percent_of_class", r.percent_of_class)
          .text("type_of_reporting_person", r.type_of_reporting_person)
          .release();
    }));
    if (!persons) return nullptr;
    return RecordDict()
        .object("reporting_persons", persons.release())
        .text("purpose_text", c.purpose_text)
        .object("amendment_number", c.amendment_number ? PyLong_FromUnsignedLong(*c.amendment_number)
                                                        : py::py_new_ref(Py_None))
        .number("max_percent", c.max_percent)
        .release();
  }
  if (kind == "pay_ratio") {
    std::optional<PayRatioRecord> r = proxy_governance::parse_pay_ratio(text);
    if (!r) Py_RETURN_NONE;
    return RecordDict()
        .number("ceo_total_comp", r->ceo_total_comp)
        .number("median_employee_comp", r->median_employee_comp)
        .number("ratio", r->ratio)
        .text("fiscal_year", r->fiscal_year)
        .release();
  }
  if (kind == "proposals") {
    return record_list(proxy_governance::parse_proposals(text), [](const ProposalRecord& r) {
      return RecordDict()
          .text("proposal_number", r.proposal_number)
          .text("description", r.description)
          .text("board_recommendation", r.board_recommendation)
          .text("proposal_type", r.proposal_type)
          .release();
    });
  }
  if (kind == "audit_fees") {
    std::optional<AuditFeeRecord> r = proxy_governance::parse_audit_fees(text);
    if (!r) Py_RETURN_NONE;
    return RecordDict()
        .number("audit_fees", r->audit_fees)
        .number("audit_related_fees", r->audit_related_fees)
        .number("tax_fees", r->tax_fees)
        .number("other_fees", r->other_fees)
        .text("fiscal_year", r->fiscal_year)
        .text("auditor_name", r->auditor_name)
        .release();
  }
  if (kind == "summary_compensation") {
    return record_list(summary_compensation::parse(text), [](const CompensationRecord& r) {
      return RecordDict()
          .number("salary", r.salary)
          .number("bonus", r.bonus)
          .number("stock_awards", r.stock_awards)
          .number("option_awards", r.option_awards)
          .number("non_equity_incentive", r.non_equity_incentive)
          .number("pension_change", r.pension_change)
          .number("other_compensation", r.other_compensation)
          .number("total", r.total)
          .text("person_name", r.person_name)
          .text("position_title", r.position_title)
          .text("fiscal_year", r.fiscal_year)
          .release();
    });
  }
  if (kind == "offering") {
    std::optional<OfferingRecord> r = offering::parse(text);
    if (!r) Py_RETURN_NONE;
    return RecordDict()
        .number("shares_offered", r->shares_offered)
        .number("price_per_share", r->price_per_share)
        .number("gross_proceeds", r->gross_proceeds)
        .number("net_proceeds", r->net_proceeds)
        .text("offering_type", r->offering_type)
        .release();
  }
  if (kind == "underwriters") {
    return record_list(offering::parse_underwriters(text), [](const UnderwriterRecord& r) {
      return RecordDict()
          .number("shares_underwritten", r.shares_underwritten)
          .text("underwriter_name", r.underwriter_name)
          .release();
    });
  }
  if (kind == "use_of_proceeds") {
    std::optional<UseOfProceedsRecord> r = offering::parse_use_of_proceeds(text);
    if (!r) Py_RETURN_NONE;
    return RecordDict()
        .number("amount_usd", r->amount_usd)
        .text("category", r->category)
        .text("narrative", r->narrative)
        .release();
  }
  if (kind == "selling_stockholders") {
    return record_list(offering::parse_selling_stockholders(text), [](const SellingStockholderRecord& r) {
      return RecordDict()
          .number("shares_before", r.shares_before)
          .number("shares_offered", r.shares_offered)
          .number("shares_after", r.shares_after)
          .text("holder_name", r.holder_name)
          .release();
    });
  }
  if (kind == "ownership_table") {
    return record_list(ownership_table::parse(text), [](const OwnershipTableRow& r) {
      return RecordDict()
          .text("holder_name", r.holder_name)
          .count("shares", r.shares)
          .number("percent_of_class", r.percent_of_class)
          .text("holder_kind", r.holder_kind)
          .count("source_page", r.source_page)
          .count("source_paragraph", r.source_paragraph)
          .release();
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
