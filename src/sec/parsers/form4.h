// The insider XML documents of a filing: ownership reports (Forms 3, 4 and
// 5 with their amendments), Form 144 notices of proposed sale and Form D
// notices of exempt offering.
//
// A stored file is told apart by its content alone: three readings run in
// a fixed order (ownership, Form 144, Form D) over the bytes read once, and
// the first whose content qualifies decides. Element names are matched
// whole and case-sensitively, namespace prefix included. The XML reader
// refuses DTD entities, external references and anything but the five
// predefined entities; a document cut short is malformed.
//
// Numbers are optional: an element that is absent or does not read as a
// number leaves none, a stated 0 is 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "sec/extract/extract_filter.h"

namespace ombrix::sec::parsers {

struct XmlTag;

// One "reportingOwner" of an ownership report.
struct ReportingOwner {
  std::string owner_cik;  // normalised: no leading zeros, "0" when nothing is left
  std::string owner_name;
  std::string officer_title;
  bool is_director = false;
  bool is_officer = false;
  bool is_ten_percent_owner = false;
  bool is_other = false;
};

struct ReportedTransaction {
  std::string security_title;
  std::string transaction_date;
  std::string transaction_code;
  std::string acquired_disposed_code;
  std::string direct_or_indirect;
  std::optional<double> shares;
  std::optional<double> price_per_share;
  std::optional<double> shares_owned_after;
  bool is_derivative = false;
};

struct ReportedHolding {
  std::string security_title;
  std::string direct_or_indirect;
  std::optional<double> shares_owned;
  bool is_derivative = false;
};

struct OwnershipDocument {
  std::string document_type;
  std::string period_of_report;
  std::string issuer_cik;  // normalised
  std::string issuer_name;
  std::string issuer_trading_symbol;
  // The first reporting owner's fields; `owners` holds every owner with a
  // CIK, in document order.
  std::string owner_cik;
  std::string owner_name;
  std::string officer_title;
  std::vector<ReportedTransaction> transactions;
  std::vector<ReportedHolding> holdings;
  bool is_director = false;
  bool is_officer = false;
  bool is_ten_percent_owner = false;
  bool is_other = false;
  std::vector<ReportingOwner> owners;
};

struct PlannedSaleLot {
  std::string security_class;
  std::string approx_sale_date;
  std::optional<double> units;
};

struct PastSaleLot {
  std::string seller_name;
  std::string security_class;
  std::string sale_date;
  std::optional<double> units_sold;
  std::optional<double> gross_proceeds;
};

struct Form144Notice {
  std::string person_name;
  std::string filer_cik;  // as written
  std::string issuer_name;
  std::string issuer_cik;  // as written
  std::string security_class;
  std::string broker_name;
  std::string broker_address;
  std::string securities_acquired_date;
  std::string nature_of_acquisition;
  std::string nature_of_payment;
  std::string approx_sale_date;
  std::vector<PlannedSaleLot> planned_lots;
  std::vector<PastSaleLot> past_sales;
  std::optional<double> aggregate_market_value;
  std::optional<double> units_to_be_sold;
};

struct FormDNotice {
  std::string cik;  // as written; the document's first
  std::string entity_name;
  std::string entity_type;
  std::string jurisdiction;
  std::string year_of_inc;
  std::string industry_group_type;
  std::string is_indefinite_amount;
  std::string first_sale;
  std::string use_of_proceeds_summary;
  std::vector<std::string> security_types;  // "equity", "pooled_fund", ...
  std::optional<double> total_offering_amount;
  std::optional<double> total_amount_sold;
  std::optional<double> total_remaining;
  std::optional<double> total_sales_commission;
  std::optional<double> total_finders_fees;
  std::optional<uint64_t> non_accredited_investors_count;
  std::optional<uint64_t> total_number_already_invested;
};

// A form was recognised, but a required CIK is missing or the filter does
// not want the issuer.
struct InsiderSkipped {};
// The file cannot be read, or no reading succeeded and qualified.
struct InsiderUnrecognised {};

using ParsedInsiderFile =
    std::variant<InsiderUnrecognised, InsiderSkipped, OwnershipDocument, Form144Notice, FormDNotice>;

// Reads the file and decides what it is. Never fails outward.
ParsedInsiderFile parse_ownership_xml(const ExtractFilter& filter, const std::string& path);
// The same decision over bytes already in memory.
ParsedInsiderFile parse_ownership_bytes(const ExtractFilter& filter, std::string_view bytes);

namespace form4 {

// Trimmed and read whole in decimal notation (sign, digits, fraction,
// exponent); none otherwise, so "1,000" and "$5" are unreadable.
std::optional<double> parse_number(std::string_view text);
// Every "$" and "," dropped, then as parse_number.
std::optional<double> parse_amount(std::string_view text);
// Only the digits kept; none when no digit is left or on overflow.
std::optional<uint64_t> parse_count(std::string_view text);
// Trimmed, leading "0"s dropped; "0" when nothing is left.
std::string normalise_cik(std::string_view text);
// "true" in any letter case, or "1".
bool parse_flag(std::string_view text);
// The raw value of the tag's first attribute named exactly "id".
std::optional<std::string_view> id_attribute(const XmlTag& tag);
// Digits, one ".", and "," followed by three digits, from the start.
std::string_view number_prefix(std::string_view text);
// "... from $LOW to $HIGH ..." of a price footnote.
std::optional<std::pair<double, double>> parse_price_range(std::string_view footnote);

}  // namespace form4

}  // namespace ombrix::sec::parsers
