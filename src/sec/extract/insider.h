// The insider extraction of a run: Forms 3, 4 and 5, Form 144 and Form D
// documents under raw/filings, written as person, role, insider_transaction,
// holding, planned_sale, offering and use_of_proceeds rows.
#pragma once

#include <string_view>

#include "sec/extract/extract_filter.h"
#include "sec/extract/node_tables.h"
#include "sec/extract/provenance.h"
#include "sec/layout.h"

namespace ombrix::sec {

struct InsiderStats {
  FormStats form3;
  FormStats form4;
  FormStats form5;
  FormStats form144;
  FormStats formd;
};

SecResult<InsiderStats> extract_insider(const SecLayout& layout, const ExtractFilter& filter, NodeTableWriters& tables,
                                        WrittenIdentities& written, std::string_view extracted_at);

}  // namespace ombrix::sec
