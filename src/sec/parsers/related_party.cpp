/*
 * Finds the section on related-person transactions and turns its sentences into records. The
 * document is first made plain text; the section is Item 13 or, failing that, the text after a
 * known phrase. A section that points elsewhere by reference yields nothing. Otherwise it is split
 * at ". " and each piece with a large enough dollar amount gives one record, until the cap is
 * reached.
 */
#include "sec/parsers/related_party.h"

#include <utility>

#include "sec/parsers/amounts.h"
#include "sec/parsers/chars.h"
#include "sec/parsers/html_text.h"

namespace ombrix::sec::parsers::related_party {

namespace {

constexpr size_t kMaxRecords = 30;
constexpr size_t kFallbackBytes = 4000;

// Tried in this order, so an earlier phrase wins even when a later one stands nearer the top of
// the text.
constexpr std::string_view kSectionPhrases[] = {
    "transactions with related persons", "related person transactions", "related party transactions",
    "certain relationships and related"};

// The first keyword found in the sentence wins, so order sets the result: "immediate family member
// of a director" gives "family member", not "director".
constexpr std::pair<std::string_view, std::string_view> kRelationships[] = {
    {"immediate family", "family member"}, {"family member", "family member"}, {"executive officer", "officer"},
    {"director", "director"},               {"officer", "officer"},             {"5% stockholder", "5% holder"},
    {"beneficial owner", "beneficial owner"}, {"affiliate", "affiliate"},       {"greater than 5%", "5% holder"},
};

// Item 13, else the 4000 bytes after the first section phrase found.
std::optional<std::string> section_of(const std::string& text) {
  if (std::optional<std::string> body = html_text::cut_item_sections(text, "13")) return body;
  const std::string lower = ascii_lower(text);
  for (std::string_view phrase : kSectionPhrases) {
    const size_t at = find_text(lower, phrase);
    if (at == std::string::npos) continue;
    const std::string_view rest = std::string_view(text).substr(at + phrase.size());
    return std::string(rest.substr(0, floor_char_boundary(rest, std::min(rest.size(), kFallbackBytes))));
  }
  return std::nullopt;
}

std::optional<RelatedPartyRecord> read_sentence(std::string_view part) {
  const size_t dollar = part.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  const std::string_view amount_text = trim_start(part.substr(dollar + 1));
  size_t used = 0;
  std::optional<double> amount = read_plain_number(amount_text, used);
  if (!amount) return std::nullopt;
  // `used` marks where the number ended, so the scale word is looked for right behind it, and the
  // 1000 minimum applies to the scaled value: "$1.5 million" counts as 1500000.
  const double value = *amount * scale_word_factor(amount_text.substr(used), 14);
  if (value < 1000) return std::nullopt;
  RelatedPartyRecord r;
  r.amount_usd = value;
  r.description = summary_text(part, 240);
  const std::string lower = ascii_lower(part);
  for (const auto& [keyword, relationship] : kRelationships) {
    if (find_text(lower, keyword) != std::string::npos) {
      r.relationship = std::string(relationship);
      break;
    }
  }
  if (std::optional<std::string_view> year = find_year(part)) r.year = std::string(*year);
  return r;
}

}  // namespace

std::vector<RelatedPartyRecord> parse(std::string_view document) {
  std::vector<RelatedPartyRecord> records;
  std::optional<std::string> section = section_of(html_text::html_to_text(document));
  if (!section) return records;
  const std::string lower = ascii_lower(*section);
  // One such wording anywhere drops the whole section, even if other sentences state amounts.
  if (find_text(lower, "incorporated by reference") != std::string::npos ||
      find_text(lower, "incorporated herein by reference") != std::string::npos) {
    return records;
  }
  const std::string_view s = *section;
  size_t start = 0;
  while (records.size() < kMaxRecords) {
    // The space is part of the separator, so "$1.5 million" is not cut at its decimal point. The
    // piece after the last separator is still read before the loop ends.
    const size_t stop = find_text(s, ". ", start);
    const std::string_view part = s.substr(start, stop == std::string_view::npos ? std::string_view::npos : stop - start);
    if (std::optional<RelatedPartyRecord> r = read_sentence(part)) records.push_back(std::move(*r));
    if (stop == std::string_view::npos) break;
    start = stop + 2;
  }
  return records;
}

}  // namespace ombrix::sec::parsers::related_party
