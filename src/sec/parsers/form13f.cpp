#include "sec/parsers/form13f.h"

#include <cerrno>
#include <cstdlib>

#include "sec/extract/provenance.h"
#include "sec/parsers/chars.h"
#include "sec/parsers/xml_events.h"

namespace ombrix::sec::parsers {

namespace {

// Holdings gathered from the events of one information table.
struct HoldingsHandler final : XmlHandler {
  bool in_holding = false;
  InfoTableHolding holding;
  std::vector<InfoTableHolding> done;

  bool on_start(const XmlTag& tag, const std::vector<std::string>&) override {
    if (tag.name == "infoTable") {
      holding = InfoTableHolding{};
      in_holding = true;
    }
    return true;
  }

  bool on_end(std::string_view name, std::string_view text, const std::vector<std::string>& stack) override {
    if (in_holding) apply_13f_element(holding, name, stack, text);
    if (name == "infoTable" && in_holding) {
      done.push_back(std::move(holding));
      in_holding = false;
    }
    return true;
  }
};

}  // namespace

double parse_13f_number(std::string_view text) {
  std::string s;
  for (char c : trim(text)) {
    if (c != ',') s.push_back(c);
  }
  if (s.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // strtod also takes hexadecimal floats, which the standard syntax lacks.
  if (end != s.c_str() + s.size() || s.find_first_of("xX") != std::string::npos) return 0;
  return v;
}

bool is_inside_voting_authority(const std::vector<std::string>& stack) {
  for (const std::string& s : stack) {
    if (s == "votingAuthority") return true;
  }
  return false;
}

void apply_13f_element(InfoTableHolding& h, std::string_view name, const std::vector<std::string>& stack,
                       std::string_view text) {
  if (text.empty()) return;
  if (name == "nameOfIssuer") {
    h.name_of_issuer = text;
  } else if (name == "titleOfClass") {
    h.title_of_class = text;
  } else if (name == "cusip") {
    h.cusip = trim(text);
  } else if (name == "figi") {
    h.figi = trim(text);
  } else if (name == "value") {
    h.value = parse_13f_number(text);
  } else if (name == "sshPrnamt") {
    h.shares = parse_13f_number(text);
  } else if (name == "sshPrnamtType") {
    h.shares_type = text;
  } else if (name == "putCall") {
    h.put_call = trim(text);
  } else if (name == "investmentDiscretion") {
    h.investment_discretion = text;
  } else if (name == "otherManager") {
    bool inside = false;
    for (const std::string& s : stack) inside = inside || s == "otherManagers";
    if (!inside) return;
    if (!h.other_managers.empty()) h.other_managers.push_back(',');
    h.other_managers.append(trim(text));
  } else if (is_inside_voting_authority(stack)) {
    if (name == "Sole") h.voting_sole = parse_13f_number(text);
    if (name == "Shared") h.voting_shared = parse_13f_number(text);
    if (name == "None") h.voting_none = parse_13f_number(text);
  }
}

bool read_13f_holdings(const std::string& path, std::vector<InfoTableHolding>& out) {
  HoldingsHandler h;
  if (!read_xml_file_events(path, XmlNames::Local, h)) return false;
  out = std::move(h.done);
  return true;
}

InfoTableOutcome parse_13f_info_table(const ExtractFilter& filter, const std::string& path) {
  InfoTableOutcome o;
  if (!read_13f_holdings(path, o.holdings)) {
    o.kind = InfoTableOutcome::Kind::Failed;
    o.holdings.clear();
    return o;
  }
  std::optional<std::string> cik = o.holdings.empty() ? std::nullopt : filing_path_ids(path);
  if (!cik || !filter.accepts_cik(cik_number(*cik))) {
    o.holdings.clear();
    return o;
  }
  o.kind = InfoTableOutcome::Kind::Parsed;
  o.cik = std::move(*cik);
  return o;
}

}  // namespace ombrix::sec::parsers
