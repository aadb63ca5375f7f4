/*
 * Reads and parses lists of stored documents in parallel and returns one result per path, at the
 * path's index. Most jobs go through text_job, which takes a parser and a test of whether it found
 * anything; the XBRL job has its own steps, and the two XML jobs leave reading and filtering to
 * their parsers. Workers share only the paths and the filter, which they read, and each writes its
 * own result slots. Failures are reported in the results, so one bad document does not stop the
 * others.
 */
#include "sec/extract/jobs.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <filesystem>
#include <string_view>

#include "common/fs.h"
#include "common/text.h"
#include "sec/extract/provenance.h"

namespace ombrix::sec {

namespace {

using namespace parsers;

// Each worker fills the outcomes of its own share of the paths, so the
// order never depends on scheduling.
template <class Out, class One>
std::vector<Out> map_paths(const Paths& paths, One&& one) {
  // All slots exist before the workers start, so each can assign its own without a lock and
  // nothing reallocates. Out must therefore be default-constructible, and one must be callable
  // from several threads at once.
  std::vector<Out> out(paths.size());
  tbb::parallel_for(tbb::blocked_range<size_t>(0, paths.size()), [&](const tbb::blocked_range<size_t>& r) {
    for (size_t i = r.begin(); i != r.end(); ++i) out[i] = one(paths[i]);
  });
  return out;
}

template <class R, class One>
Outcomes<R> run_job(const Paths& paths, One&& one) {
  return map_paths<FilingOutcome<R>>(paths, std::forward<One>(one));
}

// The whole file as UTF-8 text; none when unreadable or not UTF-8.
std::optional<std::string> read_utf8(const std::string& path) {
  Result<std::string> text = fs::read_file(path);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return std::move(text).value();
}

// A text document: read as UTF-8, parsed, found-tested, then its CIK
// directory checked against the filter.
template <class R, class Parse, class Found>
Outcomes<R> text_job(const Paths& paths, const ExtractFilter& filter, Parse&& parse, Found&& found) {
  return run_job<R>(paths, [&](const std::string& path) {
    // Starts as Nothing, so an early return that sets no kind means there is nothing to write, not
    // that the document failed.
    FilingOutcome<R> o;
    std::optional<std::string> text = read_utf8(path);
    if (!text) {
      o.kind = OutcomeKind::Failed;
      return o;
    }
    // The text is gone when this call returns, so a parser's results must own their strings and
    // not point into it.
    R results = parse(std::string_view(*text));
    if (!found(results)) return o;
    // The filter comes after reading, so an unreadable document counts as Failed even when its
    // company would have been filtered out. A path that yields no CIK is treated as Nothing.
    std::optional<std::string> cik = filing_path_ids(path);
    if (!cik || !filter.accepts_cik(cik_number(*cik))) return o;
    o.kind = OutcomeKind::Parsed;
    o.cik = std::move(*cik);
    o.results = std::move(results);
    return o;
  });
}

// The found test of the list jobs: an empty list leaves the outcome Nothing, not Failed.
template <class V>
bool non_empty(const V& v) {
  return !v.empty();
}

}  // namespace

Outcomes<std::vector<OwnershipTableRow>> per_filing_ownership_task(const Paths& paths, const ExtractFilter& f) {
  return text_job<std::vector<OwnershipTableRow>>(
      paths, f, [](std::string_view t) { return ownership_table::parse(t); }, non_empty<std::vector<OwnershipTableRow>>);
}

Outcomes<std::vector<RelatedPartyRecord>> per_filing_related_party_task(const Paths& paths, const ExtractFilter& f) {
  return text_job<std::vector<RelatedPartyRecord>>(
      paths, f, [](std::string_view t) { return related_party::parse(t); }, non_empty<std::vector<RelatedPartyRecord>>);
}

Outcomes<std::vector<SubsidiaryRecord>> per_filing_exhibit21_task(const Paths& paths, const ExtractFilter& f) {
  return text_job<std::vector<SubsidiaryRecord>>(
      paths, f, [](std::string_view t) { return exhibit21::parse(t); }, non_empty<std::vector<SubsidiaryRecord>>);
}

Outcomes<ProxyResults> per_filing_proxy_task(const Paths& paths, const ExtractFilter& f) {
  return text_job<ProxyResults>(
      paths, f,
      [](std::string_view t) {
        // All six parsers run over the same text, and a part that is not there simply stays empty.
        ProxyResults r;
        r.ownership = ownership_table::parse(t);
        r.compensation = summary_compensation::parse(t);
        r.proposals = proxy_governance::parse_proposals(t);
        r.pay_ratio = proxy_governance::parse_pay_ratio(t);
        r.audit_fees = proxy_governance::parse_audit_fees(t);
        r.related_party = related_party::parse(t);
        return r;
      },
      [](const ProxyResults& r) {
        // One part is enough to keep the document, so the consumer must expect any of the others
        // to be empty.
        return !r.ownership.empty() || !r.compensation.empty() || !r.proposals.empty() || !r.related_party.empty() ||
               r.pay_ratio || r.audit_fees;
      });
}

Outcomes<Schedule13Cover> per_filing_sc13d_task(const Paths& paths, const ExtractFilter& f) {
  return text_job<Schedule13Cover>(
      paths, f, [](std::string_view t) { return sc13d::parse(t); },
      [](const Schedule13Cover& c) { return !c.reporting_persons.empty(); });
}

Outcomes<EightKResults> per_filing_eightk_task(const Paths& paths, const ExtractFilter& f) {
  return text_job<EightKResults>(
      paths, f,
      [](std::string_view t) {
        EightKResults r;
        r.items = eightk::parse_items(t);
        // Officer changes are looked for only in reports that list items.
        if (!r.items.empty()) r.officer_changes = officer_change::parse(t);
        return r;
      },
      [](const EightKResults& r) { return !r.items.empty(); });
}

// Parses into an optional to tell "no release found" from a record, then unwraps it so that
// callers get plain records. Kinds and indexes carry over unchanged.
Outcomes<EarningsReleaseRecord> per_filing_earnings_task(const Paths& paths, const ExtractFilter& f) {
  Outcomes<std::optional<EarningsReleaseRecord>> found = text_job<std::optional<EarningsReleaseRecord>>(
      paths, f, [](std::string_view t) { return earnings_release::parse(t); },
      [](const std::optional<EarningsReleaseRecord>& r) { return r.has_value(); });
  Outcomes<EarningsReleaseRecord> out(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    out[i].kind = found[i].kind;
    out[i].cik = std::move(found[i].cik);
    // Only Parsed outcomes hold a value here. The others keep a default record, so callers must
    // check the kind before using the results.
    if (found[i].results) out[i].results = std::move(*found[i].results);
  }
  return out;
}

Outcomes<OfferingResults> per_filing_offering_task(const Paths& paths, const ExtractFilter& f) {
  return text_job<OfferingResults>(
      paths, f,
      [](std::string_view t) {
        OfferingResults r;
        r.offering = offering::parse(t);
        r.selling_stockholders = offering::parse_selling_stockholders(t);
        r.underwriters = offering::parse_underwriters(t);
        r.use_of_proceeds = offering::parse_use_of_proceeds(t);
        return r;
      },
      [](const OfferingResults& r) {
        // Any one of the four parts is enough, such as a document that only lists underwriters.
        return r.offering || r.use_of_proceeds || !r.selling_stockholders.empty() || !r.underwriters.empty();
      });
}

Outcomes<std::vector<FactRecord>> per_filing_xbrl_task(const Paths& paths, const ExtractFilter& filter) {
  using R = std::vector<FactRecord>;
  // Does not use text_job, because the company comes from the file name and not from the
  // directory, and can be filtered before reading.
  return run_job<R>(paths, [&](const std::string& path) {
    FilingOutcome<R> o;
    // The file name alone decides the company, before the large document
    // is read.
    const std::filesystem::path p(path);
    const std::string name = p.filename().native();
    constexpr std::string_view kPrefix = "companyfacts_CIK", kSuffix = ".json";
    // 21 is the 16 characters of the prefix plus the 5 of the suffix. The check keeps the two from
    // overlapping and the length computed below from wrapping around. Other file names are
    // Nothing, not failures.
    if (!p.has_filename() || name == "." || name == ".." || !is_valid_utf8(name) || name.size() < 21 ||
        !std::string_view(name).starts_with(kPrefix) || !std::string_view(name).ends_with(kSuffix)) {
      return o;
    }
    // "companyfacts_CIK0000000012.json" has 31 characters, so this takes 10 from position 16:
    // "0000000012". The zeros are kept here, and the extractor strips them when it writes rows.
    std::string cik = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
    if (!filter.accepts_cik(cik_number(cik))) return o;
    std::optional<std::string> text = read_utf8(path);
    // An unreadable file becomes an error with no message, so that it shares the branch below with
    // a failed parse. The message is not passed on in either case; callers see only Failed.
    Expected<R, std::string> rows =
        text ? company_facts_to_rows(*text, XBRL_CONCEPTS) : Expected<R, std::string>(unexpected(std::string()));
    if (!rows) {
      o.kind = OutcomeKind::Failed;
      return o;
    }
    // A readable document with none of the wanted concepts is Nothing and does not count as a
    // failure.
    if (rows->empty()) return o;
    o.kind = OutcomeKind::Parsed;
    o.cik = std::move(cik);
    o.results = std::move(rows).value();
    return o;
  });
}

std::vector<InfoTableOutcome> per_filing_13f_task(const Paths& paths, const ExtractFilter& filter) {
  // The parser takes the path and the filter itself, so its own outcome type is returned without a
  // FilingOutcome around it.
  return map_paths<InfoTableOutcome>(paths, [&](const std::string& path) { return parse_13f_info_table(filter, path); });
}

std::vector<ParsedInsiderFile> per_filing_ownership_xml_task(const Paths& paths, const ExtractFilter& filter) {
  // Element i describes paths[i], even for files that were skipped or not recognised. The insider
  // extraction depends on this to match each parsed file with its path.
  return map_paths<ParsedInsiderFile>(paths,
                                      [&](const std::string& path) { return parse_ownership_xml(filter, path); });
}

}  // namespace ombrix::sec
