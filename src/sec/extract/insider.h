// The insider extraction of a run: the stored XML documents of indexed
// filings (ownership reports, Form 144 and Form D notices) parsed on the
// worker pool in chunks, then written file by file, in walk order, to the
// person, role, insider_transaction, holding, planned_sale, offering and
// use_of_proceeds tables.
#pragma once

#include <filesystem>
#include <string_view>

#include "sec/extract/documents.h"
#include "sec/extract/extract_filter.h"
#include "sec/extract/node_tables.h"
#include "sec/extract/provenance.h"
#include "sec/layout.h"
#include "sec/parsers/form4.h"
#include "sec/sec_error.h"

namespace ombrix::sec {

// Files are parsed this many at a time; a chunk's records are released
// once its rows are written.
inline constexpr size_t kInsiderChunk = 256;

struct InsiderStats {
  FormStats form3, form4, form5, form144, formd;
};

// Candidates are the "*.xml" files three levels below raw/filings
// ({cik}/{accession}/{file}), names in byte order at every level, whose
// accession directory the filing index lists. Files that cannot be read or
// parsed count as Form 4 parse errors. The first row that cannot be written
// ends the extraction with its error.
SecResult<InsiderStats> extract_insider(const SecLayout& layout, const ExtractFilter& filter,
                                        NodeTableWriters& writers, WrittenIdentities& identities,
                                        std::string_view extracted_at);
// The same over a run's catalog of raw/filings, whose walk and index the
// form extractors then reuse.
SecResult<InsiderStats> extract_insider(FilingCatalog& filings, const ExtractFilter& filter,
                                        NodeTableWriters& writers, WrittenIdentities& identities,
                                        std::string_view extracted_at);

// The rows of one parsed file at `path`, counted in `stats`. Skipped and
// unrecognised files write and count nothing here.
SecStatus insider_records(parsers::ParsedInsiderFile&& file, const std::filesystem::path& path,
                          NodeTableWriters& writers, WrittenIdentities& identities, std::string_view extracted_at,
                          InsiderStats& stats);

}  // namespace ombrix::sec
