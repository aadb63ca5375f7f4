/*
 * Converts the parsers' C++ records into Python dicts and lists, with one to_py overload per
 * result type. Each overload chains calls on a temporary RecordDict, whose put method adds one
 * value under a key from key_object, and release hands the finished dict to the caller. Vectors go
 * through py::list_of with a lambda that makes one dict per record. The key strings are shared by
 * all conversions through two static caches, so every function here needs the interpreter lock.
 * Values travel as owned references, and a null pointer stands for a failure.
 */
#include "sec/parser_records_py.h"

#include <cstdint>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::sec {

using py::Ref;
using namespace parsers;

namespace {

// Record keys are string literals; each becomes one interned str, made on its
// first use and kept, so building a dict neither decodes nor hashes its keys
// again (a list of records repeats the same few keys thousands of times). A
// small direct-mapped cache by address answers before the table. Called with
// the interpreter lock held, which guards both.
PyObject* key_object(const char* key) {
  struct Slot {
    const char* key;
    PyObject* object;
  };
  // Zero-initialised, so an unused slot has a null key and matches no literal.
  static Slot cache[256];
  // Dropping the low three bits spreads nearby literals over the slots: address 0x1008 gives 513,
  // and 513 % 256 is slot 1. Addresses 2048 bytes apart, or within the same 8 bytes, share a slot,
  // which costs a table lookup but does not change the result.
  Slot& slot = cache[(reinterpret_cast<uintptr_t>(key) >> 3) % 256];
  // Pointers are compared, not text. A key must therefore live at a fixed address with fixed
  // contents: a reused buffer would get back the str made for its earlier text.
  if (slot.key == key) return slot.object;
  // Allocated once and not deleted, so no destructor runs at process exit and the strings it
  // refers to stay alive.
  static auto* keys = new absl::flat_hash_map<const char*, PyObject*>();
  // The same text at two addresses takes two entries, but interning gives both the same str
  // object.
  auto [it, fresh] = keys->try_emplace(key, nullptr);
  if (fresh) {
    it->second = PyUnicode_InternFromString(key);
    if (!it->second) {
      // Without this the null entry would stay, and later calls with the key would return null
      // with no exception set and no new attempt to make the string.
      keys->erase(it);
      return nullptr;
    }
  }
  // Overwrites whatever key held the slot. The evicted key's str is still held by the table, so
  // nothing is released here and its next use finds it there.
  slot = Slot{key, it->second};
  // This is the table's own reference; no new one is taken for the caller.
  return it->second;
}

// A record's dict, built field by field in order; any failure leaves the
// error set and the dict empty.
class RecordDict {
 public:
  RecordDict& text(const char* key, const std::string& v) { return put(key, py::str_obj(v)); }
  // An absent value becomes None, so it stays distinct from a parsed 0.0.
  RecordDict& number(const char* key, const std::optional<double>& v) {
    return put(key, v ? PyFloat_FromDouble(*v) : py::py_new_ref(Py_None));
  }
  // Counts become Python ints, which stay exact where a float would start to round, above 2^53.
  RecordDict& count(const char* key, uint64_t v) { return put(key, PyLong_FromUnsignedLongLong(v)); }
  RecordDict& count(const char* key, const std::optional<uint64_t>& v) {
    return put(key, v ? PyLong_FromUnsignedLongLong(*v) : py::py_new_ref(Py_None));
  }
  RecordDict& flag(const char* key, bool v) { return put(key, PyBool_FromLong(v)); }
  // Takes over the caller's reference to v, so a list passed here must not be released again by
  // the caller. It serves nested lists and values that the typed methods do not cover.
  RecordDict& object(const char* key, PyObject* v) { return put(key, v); }
  // Moves the dict out and passes its reference to the caller, so it must be the last call of a
  // chain.
  PyObject* release() { return d_.take().release(); }

 private:
  RecordDict& put(const char* key, PyObject* v) {
    // Ownership is taken before the state is checked, so that a value arriving after an earlier
    // failure is freed instead of leaked. The typed methods create their value before calling put,
    // so this does happen: when the third field of a chain fails, the values of the fourth and
    // later ones are still made and then dropped here.
    Ref value = Ref::steal(v);
    if (d_.ok()) d_.put(key_object(key), value.release());
    return *this;
  }
  py::DictBuilder d_;
};

}  // namespace

// The order of the chained calls is the order of the keys, since Python dicts keep insertion
// order. Keys are written by hand, so a field added to a record struct shows up in Python only
// once a call is added here. The other list overloads work the same way.
PyObject* to_py(const std::vector<EightKItem>& records) {
  return py::list_of(records, [](const EightKItem& r) {
      return RecordDict().text("item_code", r.item_code).text("description", r.description).release();
  });
}

PyObject* to_py(const std::vector<OfficerChangeRecord>& records) {
  return py::list_of(records, [](const OfficerChangeRecord& r) {
      return RecordDict()
          .text("person_name", r.person_name)
          .text("change_type", r.change_type)
          .text("position_title", r.position_title)
          .text("effective_date", r.effective_date)
          .text("reason_summary", r.reason_summary)
          .release();
  });
}

// Overloads are told apart by record type alone, so a new record kind needs its own struct even if
// its fields match an existing one.
PyObject* to_py(const std::vector<SubsidiaryRecord>& records) {
  return py::list_of(records, [](const SubsidiaryRecord& r) {
      return RecordDict().text("name", r.name).text("jurisdiction", r.jurisdiction).release();
  });
}

PyObject* to_py(const std::vector<RelatedPartyRecord>& records) {
  return py::list_of(records, [](const RelatedPartyRecord& r) {
      return RecordDict()
          .text("counterparty_name", r.counterparty_name)
          .text("relationship", r.relationship)
          .text("year", r.year)
          .number("amount_usd", r.amount_usd)
          .text("description", r.description)
          .release();
  });
}

PyObject* to_py(const std::optional<EarningsReleaseRecord>& r) {
  // None means that there is no record at all, while a dict with None values means a record in
  // which some figures are absent. The other overloads taking an optional follow the same pattern.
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

PyObject* to_py(const Schedule13Cover& c) {
    // The nested list is built first and held in a Ref, so a failure can return before any part of
    // the outer dict exists. Voting and dispositive powers go through count and come out as ints,
    // the percentage through number as a float.
    Ref persons = Ref::steal(py::list_of(c.reporting_persons, [](const ReportingPersonRow& r) {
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
    // persons.release() gives up the list because object takes the reference. An absent
    // amendment_number becomes None, whereas amendment 0 stays the int 0.
    return RecordDict()
        .object("reporting_persons", persons.release())
        .text("purpose_text", c.purpose_text)
        .object("amendment_number", c.amendment_number ? PyLong_FromUnsignedLong(*c.amendment_number)
                                                        : py::py_new_ref(Py_None))
        .number("max_percent", c.max_percent)
        .release();
}

PyObject* to_py(const std::optional<PayRatioRecord>& r) {
  if (!r) Py_RETURN_NONE;
    return RecordDict()
        .number("ceo_total_comp", r->ceo_total_comp)
        .number("median_employee_comp", r->median_employee_comp)
        .number("ratio", r->ratio)
        .text("fiscal_year", r->fiscal_year)
        .release();
}

// All four fields are text, proposal_number included, so the number reaches Python as a str and
// not as an int.
PyObject* to_py(const std::vector<ProposalRecord>& records) {
  return py::list_of(records, [](const ProposalRecord& r) {
      return RecordDict()
          .text("proposal_number", r.proposal_number)
          .text("description", r.description)
          .text("board_recommendation", r.board_recommendation)
          .text("proposal_type", r.proposal_type)
          .release();
  });
}

PyObject* to_py(const std::optional<AuditFeeRecord>& r) {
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

PyObject* to_py(const std::vector<CompensationRecord>& records) {
  return py::list_of(records, [](const CompensationRecord& r) {
      // The amounts come first and the name, title and year last; code that reads the dict by
      // position depends on this order. Each amount is None on its own when absent, so a row can
      // have a total without a bonus.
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

PyObject* to_py(const std::optional<OfferingRecord>& r) {
  if (!r) Py_RETURN_NONE;
    return RecordDict()
        .number("shares_offered", r->shares_offered)
        .number("price_per_share", r->price_per_share)
        .number("gross_proceeds", r->gross_proceeds)
        .number("net_proceeds", r->net_proceeds)
        .text("offering_type", r->offering_type)
        .release();
}

PyObject* to_py(const std::vector<UnderwriterRecord>& records) {
  return py::list_of(records, [](const UnderwriterRecord& r) {
      // Share numbers pass through number here and become floats, so 1000 shares arrive as 1000.0.
      return RecordDict()
          .number("shares_underwritten", r.shares_underwritten)
          .text("underwriter_name", r.underwriter_name)
          .release();
  });
}

PyObject* to_py(const std::optional<UseOfProceedsRecord>& r) {
  if (!r) Py_RETURN_NONE;
    return RecordDict()
        .number("amount_usd", r->amount_usd)
        .text("category", r->category)
        .text("narrative", r->narrative)
        .release();
}

PyObject* to_py(const std::vector<SellingStockholderRecord>& records) {
  return py::list_of(records, [](const SellingStockholderRecord& r) {
      return RecordDict()
          .number("shares_before", r.shares_before)
          .number("shares_offered", r.shares_offered)
          .number("shares_after", r.shares_after)
          .text("holder_name", r.holder_name)
          .release();
  });
}

PyObject* to_py(const std::vector<OwnershipTableRow>& records) {
  return py::list_of(records, [](const OwnershipTableRow& r) {
      // Unlike the underwriter and selling stockholder rows, shares go through count here: 1000
      // arrives as the int 1000, while percent_of_class stays a float.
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

PyObject* to_py(const std::vector<FactRecord>& records) {
  return py::list_of(records, [](const FactRecord& r) {
    // val and fy are plain numbers in the record, with no absent state, so they are converted
    // directly and do not become None. The other fields are text, the start and end dates
    // included. fy is converted as a signed integer.
    return RecordDict()
        .text("tag", r.tag)
        .text("unit", r.unit)
        .text("start", r.start)
        .text("end", r.end)
        .text("fp", r.fp)
        .text("form", r.form)
        .text("accn", r.accn)
        .text("frame", r.frame)
        .object("val", PyFloat_FromDouble(r.val))
        .object("fy", PyLong_FromLongLong(r.fy))
        .release();
  });
}

PyObject* to_py(const std::vector<InfoTableHolding>& records) {
  return py::list_of(records, [](const InfoTableHolding& r) {
    // value, shares and the three voting figures are plain numbers too: a zero comes out as 0.0,
    // and there is no None to mark a figure as missing.
    return RecordDict()
        .text("name_of_issuer", r.name_of_issuer)
        .text("title_of_class", r.title_of_class)
        .text("cusip", r.cusip)
        .text("figi", r.figi)
        .object("value", PyFloat_FromDouble(r.value))
        .object("shares", PyFloat_FromDouble(r.shares))
        .text("shares_type", r.shares_type)
        .text("put_call", r.put_call)
        .text("investment_discretion", r.investment_discretion)
        .object("voting_sole", PyFloat_FromDouble(r.voting_sole))
        .object("voting_shared", PyFloat_FromDouble(r.voting_shared))
        .object("voting_none", PyFloat_FromDouble(r.voting_none))
        .text("other_managers", r.other_managers)
        .release();
  });
}

PyObject* to_py(const OwnershipDocument& d) {
  // The three lists are raw owned pointers until object takes them in the chain at the end, so an
  // early return added in between would leak those already built. Key order comes from that chain
  // and not from the order of building: owners is made first but is the last key.
  PyObject* owners = py::list_of(d.owners, [](const ReportingOwner& o) {
    return RecordDict()
        .text("owner_cik", o.owner_cik)
        .text("owner_name", o.owner_name)
        .text("officer_title", o.officer_title)
        .flag("is_director", o.is_director)
        .flag("is_officer", o.is_officer)
        .flag("is_ten_percent_owner", o.is_ten_percent_owner)
        .flag("is_other", o.is_other)
        .release();
  });
  PyObject* transactions = py::list_of(d.transactions, [](const ReportedTransaction& t) {
    // Share counts and price are None when absent, which keeps a missing price distinct from a
    // price of 0.0. is_derivative is a plain flag and comes out as True or False.
    return RecordDict()
        .text("security_title", t.security_title)
        .text("transaction_date", t.transaction_date)
        .text("transaction_code", t.transaction_code)
        .text("acquired_disposed_code", t.acquired_disposed_code)
        .text("direct_or_indirect", t.direct_or_indirect)
        .number("shares", t.shares)
        .number("price_per_share", t.price_per_share)
        .number("shares_owned_after", t.shares_owned_after)
        .flag("is_derivative", t.is_derivative)
        .release();
  });
  PyObject* holdings = py::list_of(d.holdings, [](const ReportedHolding& h) {
    return RecordDict()
        .text("security_title", h.security_title)
        .text("direct_or_indirect", h.direct_or_indirect)
        .number("shares_owned", h.shares_owned)
        .flag("is_derivative", h.is_derivative)
        .release();
  });
  return RecordDict()
      .text("document_type", d.document_type)
      .text("period_of_report", d.period_of_report)
      .text("issuer_cik", d.issuer_cik)
      .text("issuer_name", d.issuer_name)
      .text("issuer_trading_symbol", d.issuer_trading_symbol)
      .text("owner_cik", d.owner_cik)
      .text("owner_name", d.owner_name)
      .text("officer_title", d.officer_title)
      .object("transactions", transactions)
      .object("holdings", holdings)
      .flag("is_director", d.is_director)
      .flag("is_officer", d.is_officer)
      .flag("is_ten_percent_owner", d.is_ten_percent_owner)
      .flag("is_other", d.is_other)
      .object("owners", owners)
      .release();
}

PyObject* to_py(const Form144Notice& n) {
  // Both lists are owned here until the object calls below take them over, as in the ownership
  // document. The two lot kinds use different keys: a planned lot has units and approx_sale_date,
  // a past sale has units_sold and sale_date.
  PyObject* planned = py::list_of(n.planned_lots, [](const PlannedSaleLot& l) {
    return RecordDict()
        .text("security_class", l.security_class)
        .text("approx_sale_date", l.approx_sale_date)
        .number("units", l.units)
        .release();
  });
  PyObject* past = py::list_of(n.past_sales, [](const PastSaleLot& s) {
    return RecordDict()
        .text("seller_name", s.seller_name)
        .text("security_class", s.security_class)
        .text("sale_date", s.sale_date)
        .number("units_sold", s.units_sold)
        .number("gross_proceeds", s.gross_proceeds)
        .release();
  });
  // approx_sale_date is a key of the notice itself and also of each planned lot; the two are
  // filled from separate fields, and nothing here makes them agree.
  return RecordDict()
      .text("person_name", n.person_name)
      .text("filer_cik", n.filer_cik)
      .text("issuer_name", n.issuer_name)
      .text("issuer_cik", n.issuer_cik)
      .text("security_class", n.security_class)
      .text("broker_name", n.broker_name)
      .text("broker_address", n.broker_address)
      .text("securities_acquired_date", n.securities_acquired_date)
      .text("nature_of_acquisition", n.nature_of_acquisition)
      .text("nature_of_payment", n.nature_of_payment)
      .text("approx_sale_date", n.approx_sale_date)
      .object("planned_lots", planned)
      .object("past_sales", past)
      .number("aggregate_market_value", n.aggregate_market_value)
      .number("units_to_be_sold", n.units_to_be_sold)
      .release();
}

PyObject* to_py(const FormDNotice& n) {
  // The elements are plain strings and not records, so the list is filled by hand, starting empty
  // and growing by one per security type.
  Ref types = Ref::steal(PyList_New(0));
  for (const std::string& t : n.security_types) {
    // Stops once the list could not be created or an append has failed, so no further Python calls
    // are made on a null list.
    if (!types) break;
    // PyList_Append takes its own reference, so s still owns one and drops it at the end of each
    // pass.
    Ref s = Ref::steal(py::str_obj(t));
    // Resetting types frees the partial list. The null then reaches object below and is treated
    // like any other failed value, so a shortened list is not returned as if it were complete.
    if (!s || PyList_Append(types.get(), s.get()) < 0) types = Ref();
  }
  // The offering totals are floats or None, while the two investor figures go through count and
  // stay ints.
  return RecordDict()
      .text("cik", n.cik)
      .text("entity_name", n.entity_name)
      .text("entity_type", n.entity_type)
      .text("jurisdiction", n.jurisdiction)
      .text("year_of_inc", n.year_of_inc)
      .text("industry_group_type", n.industry_group_type)
      .text("is_indefinite_amount", n.is_indefinite_amount)
      .text("first_sale", n.first_sale)
      .text("use_of_proceeds_summary", n.use_of_proceeds_summary)
      .object("security_types", types.release())
      .number("total_offering_amount", n.total_offering_amount)
      .number("total_amount_sold", n.total_amount_sold)
      .number("total_remaining", n.total_remaining)
      .number("total_sales_commission", n.total_sales_commission)
      .number("total_finders_fees", n.total_finders_fees)
      .count("non_accredited_investors_count", n.non_accredited_investors_count)
      .count("total_number_already_invested", n.total_number_already_invested)
      .release();
}

}  // namespace ombrix::sec
