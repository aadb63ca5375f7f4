#include "sec/parsers/form4.h"

#include <charconv>
#include <map>

#include "common/fs.h"
#include "sec/parsers/chars.h"
#include "sec/parsers/xml_events.h"

namespace ombrix::sec::parsers {

namespace form4 {

namespace {

// Sign, digits with an optional fraction (at least one digit in all), then
// an optional exponent with at least one digit.
bool is_decimal_number(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp = 0;
    while (i < s.size() && is_ascii_digit(s[i])) ++i, ++exp;
    if (exp == 0) return false;
  }
  return i == s.size();
}

}  // namespace

std::optional<double> parse_number(std::string_view text) {
  std::string_view s = trim(text);
  if (!is_decimal_number(s)) return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Out of range either way (overflow or underflow) is no usable number.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_amount(std::string_view text) {
  std::string kept;
  for (char c : trim(text)) {
    if (c != '$' && c != ',') kept.push_back(c);
  }
  return parse_number(kept);
}

std::optional<uint64_t> parse_count(std::string_view text) {
  std::string digits;
  for (char c : trim(text)) {
    if (is_ascii_digit(c)) digits.push_back(c);
  }
  if (digits.empty()) return std::nullopt;
  return parse_unsigned_decimal(digits);
}

std::string normalise_cik(std::string_view text) {
  std::string_view s = trim(text);
  size_t i = s.find_first_not_of('0');
  return i == std::string_view::npos ? std::string("0") : std::string(s.substr(i));
}

bool parse_flag(std::string_view text) {
  std::string_view s = trim(text);
  return s == "1" || equals_ignore_ascii_case(s, "true");
}

std::optional<std::string_view> id_attribute(const XmlTag& tag) { return tag.attribute("id"); }

std::string_view number_prefix(std::string_view text) {
  size_t i = 0;
  bool dot = false;
  while (i < text.size()) {
    const char c = text[i];
    if (is_ascii_digit(c)) {
      ++i;
    } else if (c == '.' && !dot) {
      dot = true;
      ++i;
    } else if (c == ',' && i + 3 < text.size() && is_ascii_digit(text[i + 1]) && is_ascii_digit(text[i + 2]) &&
               is_ascii_digit(text[i + 3])) {
      ++i;
    } else {
      break;
    }
  }
  return text.substr(0, i);
}

std::optional<std::pair<double, double>> parse_price_range(std::string_view footnote) {
  constexpr std::string_view kFrom = "from $", kTo = " to $";
  size_t from = footnote.find(kFrom);
  if (from == std::string_view::npos) return std::nullopt;
  std::string_view rest = footnote.substr(from + kFrom.size());
  size_t to = rest.find(kTo);
  if (to == std::string_view::npos) return std::nullopt;
  std::string_view low = number_prefix(rest), high = number_prefix(rest.substr(to + kTo.size()));
  if (low.empty() || high.empty()) return std::nullopt;
  auto read = [](std::string_view t) {
    std::string s;
    for (char c : t) {
      if (c != ',') s.push_back(c);
    }
    return parse_number(s);
  };
  std::optional<double> lo = read(low), hi = read(high);
  if (!lo || !hi) return std::nullopt;
  return std::pair(*lo, *hi);
}

}  // namespace form4

namespace {

bool is_transaction(std::string_view n) { return n == "nonDerivativeTransaction" || n == "derivativeTransaction"; }
bool is_holding(std::string_view n) { return n == "nonDerivativeHolding" || n == "derivativeHolding"; }

// Pass 1: an ownership report.
struct OwnershipPass final : XmlHandler {
  OwnershipDocument doc;
  std::optional<ReportedTransaction> transaction;
  std::optional<ReportedHolding> holding;
  bool owner_open = false;
  std::map<std::string, std::string, std::less<>> footnotes;
  std::optional<std::string> footnote_id;
  std::vector<std::pair<size_t, std::string>> price_refs;

  // Owner fields go to the open reportingOwner. Stated outside one, they
  // go to the last owner, or to a single implicit one when there is none.
  ReportingOwner& owner() {
    if (!owner_open && doc.owners.empty()) doc.owners.emplace_back();
    return doc.owners.back();
  }

  bool on_start(const XmlTag& tag, const std::vector<std::string>&) override {
    const std::string_view n = tag.name;
    if (n == "footnote") {
      if (std::optional<std::string_view> id = form4::id_attribute(tag)) footnote_id = std::string(*id);
    } else if (is_transaction(n)) {
      transaction = ReportedTransaction{};
      transaction->is_derivative = n == "derivativeTransaction";
    } else if (is_holding(n)) {
      holding = ReportedHolding{};
      holding->is_derivative = n == "derivativeHolding";
    } else if (n == "reportingOwner") {
      doc.owners.emplace_back();
      owner_open = true;
    }
    return true;
  }

  void assign(std::string_view n, std::string_view text) {
    if (n == "documentType") {
      doc.document_type = trim(text);
    } else if (n == "periodOfReport") {
      doc.period_of_report = text;
    } else if (n == "issuerCik") {
      doc.issuer_cik = form4::normalise_cik(text);
    } else if (n == "issuerName") {
      doc.issuer_name = text;
    } else if (n == "issuerTradingSymbol") {
      doc.issuer_trading_symbol = text;
    } else if (n == "rptOwnerCik") {
      owner().owner_cik = form4::normalise_cik(text);
    } else if (n == "rptOwnerName") {
      owner().owner_name = text;
    } else if (n == "officerTitle") {
      owner().officer_title = text;
    } else if (n == "isDirector") {
      owner().is_director = form4::parse_flag(text);
    } else if (n == "isOfficer") {
      owner().is_officer = form4::parse_flag(text);
    } else if (n == "isTenPercentOwner") {
      owner().is_ten_percent_owner = form4::parse_flag(text);
    } else if (n == "isOther") {
      owner().is_other = form4::parse_flag(text);
    }
    if (transaction) {
      ReportedTransaction& t = *transaction;
      if (n == "securityTitle") t.security_title = text;
      else if (n == "transactionDate") t.transaction_date = text;
      else if (n == "transactionCode") t.transaction_code = text;
      else if (n == "transactionAcquiredDisposedCode") t.acquired_disposed_code = text;
      else if (n == "directOrIndirectOwnership") t.direct_or_indirect = text;
      else if (n == "transactionShares") t.shares = form4::parse_number(text);
      else if (n == "transactionPricePerShare") t.price_per_share = form4::parse_number(text);
      else if (n == "sharesOwnedFollowingTransaction") t.shares_owned_after = form4::parse_number(text);
    }
    if (holding) {
      ReportedHolding& h = *holding;
      if (n == "securityTitle") h.security_title = text;
      else if (n == "directOrIndirectOwnership") h.direct_or_indirect = text;
      else if (n == "sharesOwnedFollowingTransaction") h.shares_owned = form4::parse_number(text);
    }
  }

  bool on_end(std::string_view name, std::string_view text, const std::vector<std::string>& stack) override {
    if (name == "footnote") {
      if (footnote_id) footnotes[*footnote_id] = std::string(text);
      footnote_id.reset();
    }
    // A "value" child carries the value of its parent element.
    std::optional<std::string_view> effective = name;
    if (name == "value") effective = stack.size() >= 2 ? std::optional<std::string_view>(stack[stack.size() - 2])
                                                       : std::nullopt;
    if (effective && !text.empty()) assign(*effective, text);
    if (is_holding(name) && holding) {
      doc.holdings.push_back(std::move(*holding));
      holding.reset();
    } else if (is_transaction(name) && transaction) {
      doc.transactions.push_back(std::move(*transaction));
      transaction.reset();
    } else if (name == "reportingOwner") {
      owner_open = false;
    }
    return true;
  }

  bool on_empty(const XmlTag& tag, const std::vector<std::string>& stack) override {
    if (tag.name == "footnoteId" && !stack.empty() && stack.back() == "transactionPricePerShare") {
      if (std::optional<std::string_view> id = form4::id_attribute(tag)) {
        price_refs.emplace_back(doc.transactions.size(), std::string(*id));
      }
    }
    return true;
  }

  // A reported price far outside the range its footnote gives is taken for
  // a misplaced decimal point and replaced by the range's middle. A price
  // not stated is never filled in.
  void correct_prices() {
    for (const auto& [index, id] : price_refs) {
      if (index >= doc.transactions.size()) continue;
      auto note = footnotes.find(id);
      if (note == footnotes.end()) continue;
      std::optional<std::pair<double, double>> range = form4::parse_price_range(note->second);
      if (!range) continue;
      const auto [low, high] = *range;
      if (!(low > 0 && high >= low)) continue;
      std::optional<double>& p = doc.transactions[index].price_per_share;
      if (p && (*p > 10 * high || (*p > 0 && *p < 0.1 * low))) p = (low + high) * 0.5;
    }
  }
};

// Pass 2: a Form 144 notice.
struct Form144Pass final : XmlHandler {
  Form144Notice notice;
  std::optional<PlannedSaleLot> lot;
  std::optional<PastSaleLot> sale;

  bool on_start(const XmlTag& tag, const std::vector<std::string>&) override {
    if (tag.name == "securitiesToBeSoldInfo") lot = PlannedSaleLot{};
    if (tag.name == "sellerDetails") sale = PastSaleLot{};
    return true;
  }

  void assign(std::string_view n, std::string_view text) {
    Form144Notice& f = notice;
    if (n == "filerCik" || n == "personCik") {
      f.filer_cik = text;
    } else if (n == "filerName") {
      f.person_name = text;
    } else if (n == "personName") {
      f.person_name = text;
      if (sale) sale->seller_name = text;
    } else if (n == "issuerCik") {
      f.issuer_cik = text;
    } else if (n == "issuerName") {
      f.issuer_name = text;
    } else if (n == "brokerName" || n == "brokerOrDealerName") {
      f.broker_name = text;
    } else if (n == "brokerAddress" || n == "brokerOrDealerAddress") {
      f.broker_address = text;
    } else if (n == "securitiesAcquiredDate") {
      f.securities_acquired_date = text;
    } else if (n == "natureOfAcquisitionTransaction") {
      f.nature_of_acquisition = text;
    } else if (n == "natureOfPayment") {
      f.nature_of_payment = text;
    } else if (n == "aggregateMarketValue") {
      f.aggregate_market_value = form4::parse_amount(text);
    } else if (n == "approxSaleDate") {
      (lot ? lot->approx_sale_date : f.approx_sale_date) = text;
    } else if (n == "noOfUnitsToBeSold" || n == "amountOfSecuritiesToBeSold") {
      (lot ? lot->units : f.units_to_be_sold) = form4::parse_amount(text);
    } else if (n == "securitiesClassTitle") {
      if (lot) lot->security_class = text;
      if (sale) sale->security_class = text;
      if (!lot && !sale) f.security_class = text;
    } else if (sale) {
      if (n == "sellerName") sale->seller_name = text;
      else if (n == "saleDate") sale->sale_date = text;
      else if (n == "amountSold" || n == "noOfUnitsSold") sale->units_sold = form4::parse_amount(text);
      else if (n == "grossProceeds") sale->gross_proceeds = form4::parse_amount(text);
    }
  }

  bool on_end(std::string_view name, std::string_view text, const std::vector<std::string>&) override {
    if (!text.empty()) assign(name, text);
    if (name == "securitiesToBeSoldInfo" && lot) {
      notice.planned_lots.push_back(std::move(*lot));
      lot.reset();
    } else if (name == "sellerDetails" && sale) {
      notice.past_sales.push_back(std::move(*sale));
      sale.reset();
    }
    return true;
  }
};

// Pass 3: a Form D notice.
struct FormDPass final : XmlHandler {
  FormDNotice notice;

  bool on_start(const XmlTag&, const std::vector<std::string>&) override { return true; }

  bool on_end(std::string_view n, std::string_view text, const std::vector<std::string>&) override {
    if (text.empty()) return true;
    FormDNotice& f = notice;
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"isEquityType", "equity"},
        {"isDebtType", "debt"},
        {"isOptionToAcquireType", "option"},
        {"isSecurityToBeAcquiredType", "acquirable"},
        {"isPooledInvestmentFundType", "pooled_fund"},
        {"isTenantInCommonType", "tic"},
        {"isMineralPropertyType", "mineral"},
        {"isOtherType", "other"}};
    if (n == "cik") {
      if (f.cik.empty()) f.cik = text;
    } else if (n == "entityName") {
      f.entity_name = text;
    } else if (n == "entityType") {
      f.entity_type = text;
    } else if (n == "jurisdictionOfInc" || n == "stateOfIncorp") {
      f.jurisdiction = text;
    } else if (n == "yearOfInc") {
      f.year_of_inc = text;
    } else if (n == "industryGroupType") {
      f.industry_group_type = text;
    } else if (n == "isIndefiniteAmount") {
      f.is_indefinite_amount = text;
    } else if (n == "firstSale") {
      f.first_sale = text;
    } else if (n == "useOfProceedsSummary") {
      f.use_of_proceeds_summary = text;
    } else if (n == "totalOfferingAmount") {
      f.total_offering_amount = form4::parse_amount(text);
    } else if (n == "totalAmountSold") {
      f.total_amount_sold = form4::parse_amount(text);
    } else if (n == "totalRemaining") {
      f.total_remaining = form4::parse_amount(text);
    } else if (n == "totalSalesCommission") {
      f.total_sales_commission = form4::parse_amount(text);
    } else if (n == "totalFindersFees") {
      f.total_finders_fees = form4::parse_amount(text);
    } else if (n == "nonAccreditedInvestorsCount") {
      f.non_accredited_investors_count = form4::parse_count(text);
    } else if (n == "totalNumberAlreadyInvested") {
      f.total_number_already_invested = form4::parse_count(text);
    } else {
      for (const auto& [element, word] : kTypes) {
        if (n == element && text == "true") f.security_types.emplace_back(word);
      }
    }
    return true;
  }
};

bool is_ownership_type(std::string_view t) {
  return t == "3" || t == "4" || t == "5" || t == "3/A" || t == "4/A" || t == "5/A";
}

}  // namespace

ParsedInsiderFile parse_ownership_bytes(const ExtractFilter& filter, std::string_view bytes) {
  // The three readings share one pass over the document (most XML files of
  // a filing are none of these, and each reading would read all of it);
  // the first that succeeds and qualifies decides, in this order.
  OwnershipPass ownership;
  Form144Pass form144;
  FormDPass formd;
  XmlFanOut all({&ownership, &form144, &formd});
  const bool read = read_xml_events(bytes, XmlNames::Qualified, all);
  if (read && all.succeeded(0) && is_ownership_type(ownership.doc.document_type)) {
    ownership.correct_prices();
    OwnershipDocument& d = ownership.doc;
    std::erase_if(d.owners, [](const ReportingOwner& o) { return o.owner_cik.empty(); });
    if (d.owners.empty() || d.issuer_cik.empty() || !filter.accepts_cik(cik_number(d.issuer_cik))) {
      return InsiderSkipped{};
    }
    const ReportingOwner& first = d.owners.front();
    d.owner_cik = first.owner_cik;
    d.owner_name = first.owner_name;
    d.officer_title = first.officer_title;
    d.is_director = first.is_director;
    d.is_officer = first.is_officer;
    d.is_ten_percent_owner = first.is_ten_percent_owner;
    d.is_other = first.is_other;
    return std::move(d);
  }
  if (read && all.succeeded(1) && (!form144.notice.planned_lots.empty() || !form144.notice.past_sales.empty())) {
    Form144Notice& n = form144.notice;
    if (n.filer_cik.empty() || n.issuer_cik.empty() || !filter.accepts_cik(cik_number(n.issuer_cik))) {
      return InsiderSkipped{};
    }
    return std::move(n);
  }
  if (!read || !all.succeeded(2)) return InsiderUnrecognised{};
  FormDNotice& n = formd.notice;
  // A stated amount or investor count (0 included) marks a Form D.
  const bool stated = n.total_offering_amount || n.total_amount_sold || n.total_number_already_invested;
  if (!stated || n.cik.empty()) return InsiderUnrecognised{};
  if (!filter.accepts_cik(cik_number(n.cik))) return InsiderSkipped{};
  return std::move(n);
}

ParsedInsiderFile parse_ownership_xml(const ExtractFilter& filter, const std::string& path) {
  Result<std::string> bytes = fs::read_file(path);
  if (!bytes) return InsiderUnrecognised{};
  return parse_ownership_bytes(filter, *bytes);
}

}  // namespace ombrix::sec::parsers
