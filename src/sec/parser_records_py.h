// Python values of the filing parsers' records: each record a dict of its
// fields in order, a list for a list of records, None for an absent one.
// Null with the Python error set when building fails.
#pragma once

#include <Python.h>

#include <optional>
#include <vector>

#include "sec/extract/company_facts.h"
#include "sec/parsers/earnings_release.h"
#include "sec/parsers/eightk.h"
#include "sec/parsers/exhibit21.h"
#include "sec/parsers/form13f.h"
#include "sec/parsers/form4.h"
#include "sec/parsers/html_text.h"
#include "sec/parsers/offering.h"
#include "sec/parsers/officer_change.h"
#include "sec/parsers/ownership_table.h"
#include "sec/parsers/proxy_governance.h"
#include "sec/parsers/related_party.h"
#include "sec/parsers/sc13d.h"
#include "sec/parsers/summary_compensation.h"

namespace ombrix::sec {

PyObject* to_py(const std::vector<parsers::EightKItem>& records);
PyObject* to_py(const std::vector<parsers::OfficerChangeRecord>& records);
PyObject* to_py(const std::vector<parsers::SubsidiaryRecord>& records);
PyObject* to_py(const std::vector<parsers::RelatedPartyRecord>& records);
PyObject* to_py(const std::optional<parsers::EarningsReleaseRecord>& r);
PyObject* to_py(const parsers::Schedule13Cover& c);
PyObject* to_py(const std::optional<parsers::PayRatioRecord>& r);
PyObject* to_py(const std::vector<parsers::ProposalRecord>& records);
PyObject* to_py(const std::optional<parsers::AuditFeeRecord>& r);
PyObject* to_py(const std::vector<parsers::CompensationRecord>& records);
PyObject* to_py(const std::optional<parsers::OfferingRecord>& r);
PyObject* to_py(const std::vector<parsers::UnderwriterRecord>& records);
PyObject* to_py(const std::optional<parsers::UseOfProceedsRecord>& r);
PyObject* to_py(const std::vector<parsers::SellingStockholderRecord>& records);
PyObject* to_py(const std::vector<parsers::OwnershipTableRow>& records);
PyObject* to_py(const std::vector<FactRecord>& records);
PyObject* to_py(const std::vector<parsers::InfoTableHolding>& records);
PyObject* to_py(const parsers::OwnershipDocument& d);
PyObject* to_py(const parsers::Form144Notice& n);
PyObject* to_py(const parsers::FormDNotice& n);

}  // namespace ombrix::sec
