// Schedules 13D and 13G: one activist_filing and one holding row per
// reporting person of the cover pages, and holder_group rows that link the
// first person to every other one of the same document.
#include <array>
#include <string>

#include "sec/extract/forms/extractors.h"
#include "sec/extract/forms/form_rows.h"

namespace ombrix::sec {

namespace {

// Writes the reporting persons of each schedule cover and the links between them. For every person
// the formatter picks an id, decides between entity and individual, adds the matching identity
// row, then the filing and holding rows that refer to it. The ids are collected along the way
// because the group rows, made last, need the complete list. The filer names and type codes decide
// the identity table, and the document name decides the label.
constexpr std::array<std::string_view, 8> kForms = {"SC 13D",       "SC 13D/A",       "SC 13G",       "SC 13G/A",
                                                    "SCHEDULE 13D", "SCHEDULE 13D/A", "SCHEDULE 13G", "SCHEDULE 13G/A"};

// The document's name, not the index's form, tells 13G from 13D: amended
// and combined filings are often indexed under the other schedule.
std::string_view schedule_label(std::string_view document) {
  std::string lower(document);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  // Anything without "13g" in its name falls to 13D: "SC13GA.htm" lowers to "sc13ga.htm" and gives
  // SC 13G, "primary_doc.xml" gives SC 13D.
  return lower.find("13g") != std::string::npos ? "SC 13G" : "SC 13D";
}

// A listed two-letter code settles it at once. Any other code, or none, falls through to the name,
// so code "IN" with the name "Alder LLC" still counts as an entity.
bool is_entity(const parsers::ReportingPersonRow& p) {
  static constexpr std::array<std::string_view, 7> kEntityCodes = {"CO", "PN", "IA", "BD", "BK", "IC", "FI"};
  const std::string_view code = p.type_of_reporting_person;
  if (code.size() == 2) {
    for (std::string_view c : kEntityCodes) {
      if (code == c) return true;
    }
  }
  // The match is case-sensitive and needs the leading space, so a name that merely starts with a
  // marker does not match.
  for (std::string_view marker : {" L.P.", " LLC", " Inc", " Corp"}) {
    if (p.filer_name.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

SecResult<FormStats> extract_schedule13(FilingCatalog& filings, const ExtractFilter& filter, NodeTableWriters& tables,
                                        WrittenIdentities& written, std::string_view extracted_at) {
  return extract_from(filings.dir(), tables, written, [&](FormRows& rows, FormStats& stats) -> SecStatus {
    const std::vector<std::string> docs = filings.select(kForms);
    OB_TRY(for_each_parsed(
        docs, filter, rows, per_filing_sc13d_task,
        [&](const std::string& path, const FilingOutcome<parsers::Schedule13Cover>& o, DocumentRows& out) -> SecStatus {
          const std::string_view label = schedule_label(document_name(path));
          const DocumentContext d = document_context(path, o.cik, label, extracted_at);
          const ProvenanceRecord& p = d.provenance;
          const parsers::Schedule13Cover& cover = o.results;
          const std::string_view is_amendment = cover.amendment_number ? "1" : "0";
          std::vector<std::string> nids;
          // Required for `nid` below: it refers into this vector, and growing it without the
          // reserve could move the strings.
          nids.reserve(cover.reporting_persons.size());
          for (size_t i = 0; i < cover.reporting_persons.size(); ++i) {
            const parsers::ReportingPersonRow& rp = cover.reporting_persons[i];
            // The "rp-" prefix keeps these ids from ever equalling the "p-" ids of the other
            // forms, even for the same name.
            const std::string& nid = nids.emplace_back("rp-" + name_slug(rp.filer_name));
            const bool entity = is_entity(rp);
            OB_TRY(entity ? out.manager(nid, rp.filer_name) : out.person(nid, rp.filer_name));
            const std::string idx = std::to_string(i);
            // Used by both rows below, so their figures agree; zero is written as "0", not left
            // blank.
            const std::string amount = int_cell(rp.aggregate_amount), percent = number_cell(rp.percent_of_class);
            OB_TRY(out.info(SecTable::ActivistFiling,
                             {d.accession + "-" + idx + "-act", nid, entity ? "entity" : "person", rp.filer_name,
                              d.cik, "", "Common Stock", amount, percent, int_cell(rp.sole_voting_power),
                              int_cell(rp.shared_voting_power), int_cell(rp.sole_dispositive_power),
                              int_cell(rp.shared_dispositive_power), rp.type_of_reporting_person, rp.citizenship,
                              cover.purpose_text, rp.source_of_funds, "", is_amendment, ""},
                             p));
            OB_TRY(out.info(SecTable::Holding,
                             {d.accession + "-" + idx + "-h", nid, d.cik, "Common Stock", "", amount, percent, "", "0"},
                             p));
          }
          // Starts at 1 because person 0 is the hub: three persons give grp-1 (0 to 1) and grp-2
          // (0 to 2). With one person or none the loop does not run, so nids[0] is not read.
          for (size_t k = 1; k < nids.size(); ++k) {
            OB_TRY(out.info(SecTable::HolderGroup,
                             {d.accession + "-grp-" + std::to_string(k), nids[0], nids[k], d.cik}, p));
          }
          return {};
        }));
    return {};
  });
}

}  // namespace ombrix::sec
