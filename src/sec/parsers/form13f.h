// The 13F information table: the holdings of one stored XML file, streamed
// through a SAX reader that decodes only the five predefined entities and
// character references (no DTD loading, no network, no entity expansion).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sec/extract/extract_filter.h"

namespace ombrix::sec::parsers {

struct InfoTableHolding {
  std::string name_of_issuer;
  std::string title_of_class;
  std::string cusip;
  std::string figi;
  double value = 0;
  double shares = 0;
  std::string shares_type;
  std::string put_call;
  std::string investment_discretion;
  double voting_sole = 0;
  double voting_shared = 0;
  double voting_none = 0;
  std::string other_managers;  // "1,3"
};

struct InfoTableOutcome {
  enum class Kind : uint8_t { Parsed, Nothing, Failed };
  Kind kind = Kind::Nothing;
  std::string cik;
  std::vector<InfoTableHolding> holdings;  // Parsed: never empty
};

// Trimmed, commas removed, a standard float; 0 when unreadable.
double parse_13f_number(std::string_view text);

bool is_inside_voting_authority(const std::vector<std::string>& stack);

void apply_13f_element(InfoTableHolding& h, std::string_view name, const std::vector<std::string>& stack,
                       std::string_view text);

// Malformed XML, a truncated document, an undecodable or undeclared
// reference, or an unreadable file give Failed.
InfoTableOutcome parse_13f_info_table(const ExtractFilter& filter, const std::string& path);

// The streaming read alone: the finished holdings, or false for malformed
// or unreadable input.
bool read_13f_holdings(const std::string& path, std::vector<InfoTableHolding>& out);

}  // namespace ombrix::sec::parsers
