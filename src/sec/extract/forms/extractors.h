// The form extractors of an extraction run. Each reads its stored documents,
// has them parsed on the data-parallel pool in batches, and writes their
// rows on the calling thread in document order; the first failed row write
// ends it with that error. Identity rows go through the run's identity sets,
// so a key is written once per run whichever extractor meets it first.
//
// files_read counts the documents whose rows were all written, parse_errors
// those the job could not read or parse, rows_written the informational rows
// (identity rows are not counted); documents a job skipped count nowhere.
#pragma once

#include <span>
#include <string_view>

#include "sec/extract/documents.h"
#include "sec/extract/extract_filter.h"
#include "sec/extract/node_tables.h"
#include "sec/extract/provenance.h"
#include "sec/layout.h"

namespace ombrix::sec {

// Schedules 13D and 13G: activist_filing, holding and holder_group rows.
SecResult<FormStats> extract_schedule13(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                        WrittenIdentities& written, std::string_view extracted_at);

// 13F information tables: institutional_holding rows, security and manager
// identities.
SecResult<FormStats> extract_13f_holdings(FilingCatalog& filings, const ExtractFilter& filter,
                                          NodeTableWriters& tables, WrittenIdentities& written,
                                          std::string_view extracted_at);

// XBRL company facts under raw/financials: metric_fact rows.
SecResult<FormStats> extract_xbrl_financials(const SecLayout& layout, const ExtractFilter& filter,
                                             NodeTableWriters& tables, WrittenIdentities& written,
                                             std::string_view extracted_at);

// Registration statements and prospectuses of `forms`, every row labelled
// `label`: offering, selling_stockholder, underwriter, use_of_proceeds.
SecResult<FormStats> extract_offerings(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                       WrittenIdentities& written, std::string_view extracted_at,
                                       std::span<const std::string_view> forms, std::string_view label);

// Annual reports in three passes: ownership holdings, related parties and
// exhibit 21 subsidiaries. files_read and parse_errors count the third only.
SecResult<FormStats> extract_ten_k(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                   WrittenIdentities& written, std::string_view extracted_at);

// Proxy statements: holding, role, compensation, proposal, ceo_pay_ratio,
// audit_fees and related_party_transaction rows.
SecResult<FormStats> extract_proxy(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                   WrittenIdentities& written, std::string_view extracted_at);

// Current reports in two passes over the same documents: corporate_event and
// officer_change rows, then earnings_release rows; counts run on across both.
SecResult<FormStats> extract_eightk(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                    WrittenIdentities& written, std::string_view extracted_at);

}  // namespace ombrix::sec
