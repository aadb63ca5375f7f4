/*
 * Turns a subsidiary list into name and jurisdiction records by working line by line. plain_lines
 * first makes table cells and blocks into lines, then parse has classify sort each non-empty line
 * into noise, a bare jurisdiction or a possible subsidiary. split_line separates a name from a
 * jurisdiction on the same line, while a jurisdiction on a line of its own is attached to the
 * record made just before it. Names are kept once, ignoring case, and the result is sorted at the
 * end.
 */
#include "sec/parsers/exhibit21.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <optional>
#include <set>

#include "sec/parsers/chars.h"

namespace ombrix::sec::parsers::exhibit21 {

namespace {

// Compared with a whole line, ignoring ASCII case, so the order is free and "England and Wales"
// needs an entry beside "England".
constexpr std::array<std::string_view, 112> kJurisdictions = {
    "Alabama", "Alaska", "Arizona", "Arkansas", "California", "Colorado", "Connecticut", "Delaware", "Florida",
    "Georgia", "Hawaii", "Idaho", "Illinois", "Indiana", "Iowa", "Kansas", "Kentucky", "Louisiana", "Maine",
    "Maryland", "Massachusetts", "Michigan", "Minnesota", "Mississippi", "Missouri", "Montana", "Nebraska", "Nevada",
    "New Hampshire", "New Jersey", "New Mexico", "New York", "North Carolina", "North Dakota", "Ohio", "Oklahoma",
    "Oregon", "Pennsylvania", "Rhode Island", "South Carolina", "South Dakota", "Tennessee", "Texas", "Utah",
    "Vermont", "Virginia", "Washington", "West Virginia", "Wisconsin", "Wyoming", "District of Columbia",
    "Puerto Rico", "Ireland", "Netherlands", "Luxembourg", "Bermuda", "Cayman Islands", "British Virgin Islands",
    "Singapore", "Hong Kong", "United Kingdom", "England", "England and Wales", "Scotland", "Canada", "Germany",
    "France", "Switzerland", "Japan", "China", "Australia", "Mexico", "Brazil", "India", "Spain", "Italy", "Israel",
    "Belgium", "Austria", "Sweden", "Norway", "Denmark", "Finland", "Poland", "Portugal", "Greece", "Turkey",
    "South Korea", "Korea", "Taiwan", "Malaysia", "Indonesia", "Thailand", "Philippines", "Vietnam", "New Zealand",
    "South Africa", "Argentina", "Chile", "Colombia", "United Arab Emirates", "Saudi Arabia", "Czech Republic",
    "Hungary", "Romania", "Mauritius", "Jersey", "Guernsey", "Gibraltar", "Barbados", "Panama", "Costa Rica",
};

// Written in capitals without punctuation, the form is_company_ending reduces its input to:
// "L.L.C." becomes "LLC".
constexpr std::array<std::string_view, 26> kCompanyEndings = {
    "LP",  "CO",  "AG",  "SA",   "BV",   "NV",   "KG",      "OY",      "AB",          "AS",          "LLC",  "INC", "LTD",
    "LLP", "PTY", "PLC", "SRL",  "SPA",  "ULC",  "CORP",    "GMBH",    "SARL",        "LIMITED",     "COMPANY",
    "CORPORATION", "INCORPORATED",
};

// Lower case, because classify looks for them in a lowered line. One hit anywhere in the line
// discards it.
constexpr std::array<std::string_view, 9> kSkipPhrases = {
    "list of subsidiaries", "subsidiaries of", "exhibit", "table of contents", "name of subsidiary",
    "name and jurisdiction", "jurisdiction of", "page", "as of",
};

// Works for opening, closing and self-closing tags: "/td", "td class" and "br/" give the names
// "td", "td" and "br".
bool is_line_break_tag(std::string_view tag_text) {
  size_t s = 0;
  while (s < tag_text.size() && tag_text[s] == '/') ++s;
  size_t e = s;
  while (e < tag_text.size()) {
    size_t len = 0;
    const char32_t cp = decode_at(tag_text, e, len);
    if (cp == '/' || is_white_space(cp)) break;
    e += len;
  }
  const std::string_view name = tag_text.substr(s, e - s);
  for (std::string_view t : {"p", "div", "tr", "td", "th", "br", "li"}) {
    if (name == t) return true;
  }
  return false;
}

// Tags dropped; the end of a block or cell tag becomes a line break, of any
// other tag a space; then the entities.
std::string plain_lines(std::string_view doc) {
  std::string out;
  out.reserve(doc.size());
  bool in_tag = false;
  std::string tag_text;  // the first 10 bytes of the latest tag, lower case
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (!in_tag && c == '<' && opens_tag(doc, i)) {
      in_tag = true;
      tag_text.clear();
    } else if (c == '>') {
      out.push_back(is_line_break_tag(tag_text) ? '\n' : ' ');
      in_tag = false;
    } else if (in_tag) {
      // Ten bytes are enough, as the longest name tested has three letters and may follow a slash;
      // attributes beyond that are dropped.
      if (tag_text.size() < 10) tag_text.push_back(to_ascii_lower(c));
    } else {
      out.push_back(c);
    }
  }
  // The space entities become plain spaces, which lets split_line see a run of them as a column
  // gap. "&amp;" is decoded last so that "&amp;nbsp;" ends as the text "&nbsp;" and not as a
  // space.
  for (std::string_view entity : {"&nbsp;", "&#160;", "&#xa0;", "&#xA0;"}) out = replace_all(out, entity, " ");
  return replace_all(out, "&amp;", "&");
}

// `phrase` in `lower` as whole words: no ASCII letter or digit right before
// or after it ("Pageant Holdings" holds no "page").
bool contains_word(std::string_view lower, std::string_view phrase) {
  // A hit inside a longer word does not end the search; it goes on one byte later, so "pageant
  // page" still matches "page".
  for (size_t at = find_text(lower, phrase); at != std::string_view::npos; at = find_text(lower, phrase, at + 1)) {
    const size_t end = at + phrase.size();
    const bool open_before = at == 0 || !(is_ascii_letter(lower[at - 1]) || is_ascii_digit(lower[at - 1]));
    const bool open_after = end >= lower.size() || !(is_ascii_letter(lower[end]) || is_ascii_digit(lower[end]));
    if (open_before && open_after) return true;
  }
  return false;
}

bool is_jurisdiction(std::string_view line) {
  while (!line.empty() && line.back() == '.') line.remove_suffix(1);
  line = trim(line);
  // Final periods are gone by now, so "Delaware." counts as Delaware.
  return std::any_of(kJurisdictions.begin(), kJurisdictions.end(),
                     [&](std::string_view j) { return equals_ignore_ascii_case(line, j); });
}

bool is_company_ending(std::string_view text) {
  std::string key;
  for (char c : text) {
    if (is_ascii_letter(c) || is_ascii_digit(c)) key.push_back(to_ascii_upper(c));
  }
  // The whole text must be an ending: "Inc." is one, "Delaware LLC" is not.
  return std::find(kCompanyEndings.begin(), kCompanyEndings.end(), key) != kCompanyEndings.end();
}

// The words of a column header ("Name", "Jurisdiction", "Name of
// Subsidiary State of Incorporation", "Country of Organization", "Percent
// Owned"): a line made of these alone, holding one of kHeaderKeys, names
// columns, never a subsidiary. A real name carries a word of its own.
constexpr std::array<std::string_view, 35> kHeaderWords = {
    "name", "names", "of", "the", "and", "or", "subsidiary", "subsidiaries", "company", "companies", "entity",
    "entities", "legal", "jurisdiction", "jurisdictions", "state", "states", "country", "countries", "place",
    "incorporation", "organization", "organisation", "formation", "domicile", "other", "percentage", "percent",
    "ownership", "owned", "interest", "held", "where", "incorporated", "organized",
};
constexpr std::array<std::string_view, 11> kHeaderKeys = {
    "name",     "names",    "jurisdiction", "state",      "country",   "incorporation",
    "organization", "domicile", "percent", "percentage", "ownership",
};

bool is_header_line(std::string_view lower) {
  bool key = false;
  size_t i = 0;
  while (i < lower.size()) {
    // A digit or a non-ASCII byte rules out a header at once, while other ASCII characters merely
    // separate words.
    if (is_ascii_digit(lower[i]) || static_cast<unsigned char>(lower[i]) >= 0x80) return false;
    if (!is_ascii_letter(lower[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lower.size() && is_ascii_letter(lower[j])) ++j;
    const std::string_view word = lower.substr(i, j - i);
    // One word outside the list is enough to keep the line: "State of Delaware" fails at
    // "delaware".
    if (std::find(kHeaderWords.begin(), kHeaderWords.end(), word) == kHeaderWords.end()) return false;
    key = key || std::find(kHeaderKeys.begin(), kHeaderKeys.end(), word) != kHeaderKeys.end();
    i = j;
  }
  // Header words alone do not suffice: "The Other Company" consists of them but holds no key word,
  // so it can still be a subsidiary.
  return key;
}

// Skipped lines make no record, Jurisdiction lines can complete the record before them, and
// Candidate lines go on to split_line.
enum class LineKind : uint8_t { Skipped, Jurisdiction, Candidate };

LineKind classify(std::string_view line) {
  // Lengths are in bytes. The upper limit keeps out running paragraphs and bounds the names handed
  // to unicode_lower.
  if (line.size() < 3 || line.size() > 300) return LineKind::Skipped;
  int letters = 0;
  bool upper = false;
  for (char c : line) {
    letters += is_ascii_letter(c);
    upper = upper || is_ascii_upper(c);
  }
  // Page numbers, rules and all-lower-case fragments end here; letters outside ASCII do not count.
  if (letters < 3 || !upper) return LineKind::Skipped;
  const std::string lower = ascii_lower(line);
  for (std::string_view p : kSkipPhrases) {
    if (contains_word(lower, p)) return LineKind::Skipped;
  }
  if (is_header_line(lower)) return LineKind::Skipped;
  // This comes after the noise tests, so a line holding a skip phrase is dropped even if it also
  // names a place.
  return is_jurisdiction(line) ? LineKind::Jurisdiction : LineKind::Candidate;
}

// Separators are tried from the clearest to the weakest: tab, run of spaces, last comma. The first
// kind present decides, and with none of them the whole line is the name.
SubsidiaryRecord split_line(std::string_view line) {
  if (const size_t tab = line.find('\t'); tab != std::string_view::npos) {
    size_t after = tab;
    while (after < line.size() && line[after] == '\t') ++after;
    // The split is at the first run of tabs, so further columns stay in the second part.
    return {std::string(trim(line.substr(0, tab))), std::string(trim(line.substr(after)))};
  }
  // The last run is used, so double spaces inside a name do not split it. In "Acme LLC   Delaware"
  // the last pair starts at 9 and the second part at 11.
  if (const size_t run = line.rfind("  "); run != std::string_view::npos) {
    // The end of the last run of two or more spaces.
    const size_t split = run + 2;
    return {std::string(trim(line.substr(0, split))), std::string(trim(line.substr(split)))};
  }
  if (const size_t comma = line.rfind(','); comma != std::string_view::npos) {
    const std::string_view after = trim(line.substr(comma + 1));
    // A comma may belong to the name: "Acme Holdings, Inc." stays whole, while "Acme Holdings,
    // Inc., Delaware" splits at the last comma into "Acme Holdings, Inc." and "Delaware".
    if (after.empty() || is_company_ending(after)) return {std::string(line), {}};
    return {std::string(trim(line.substr(0, comma))), std::string(after)};
  }
  return {std::string(line), {}};
}

std::string unicode_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), int32_t(s.size())));
  // The root locale makes the result the same on every machine; under Turkish rules "I" would
  // lower to a dotless letter. The result serves as a duplicate key and is not stored in a record.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::vector<SubsidiaryRecord> parse(std::string_view document) {
  const std::string text = plain_lines(document);
  std::vector<SubsidiaryRecord> records;
  std::set<std::string> seen;
  // The record made by the nearest preceding non-empty line, if it made one.
  std::optional<size_t> previous_record;
  size_t start = 0;
  // The last line may lack a line feed: `nl` then becomes text.size(), and `start` moves one past
  // it, which ends the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string_view raw = std::string_view(text).substr(start, nl - start);
    start = nl + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    const std::string_view line = trim(raw);
    // Blank lines leave `previous_record` alone. "<td>Acme LLC</td><td>Delaware</td>" puts an
    // empty line between the two cells, and they must still be joined.
    if (line.empty()) continue;
    // Stays empty unless this line adds a record.
    std::optional<size_t> made;
    switch (classify(line)) {
      case LineKind::Skipped:
        break;
      case LineKind::Jurisdiction:
        // A table row's jurisdiction cell: it belongs to the name above.
        if (previous_record && records[*previous_record].jurisdiction.empty()) {
          std::string_view j = line;
          while (!j.empty() && j.back() == '.') j.remove_suffix(1);
          records[*previous_record].jurisdiction = std::string(trim(j));
        }
        break;
      case LineKind::Candidate: {
        SubsidiaryRecord r = split_line(line);
        // The first record of a name wins. A repeat leaves `made` empty, so a jurisdiction line
        // below it is dropped and does not reach the earlier record. An empty name arises from a
        // line such as ", Delaware".
        if (!r.name.empty() && seen.insert(unicode_lower(r.name)).second) {
          // An index stays valid when push_back moves the records to new storage; a pointer would
          // not.
          made = records.size();
          records.push_back(std::move(r));
        }
        break;
      }
    }
    // Cleared by any non-empty line that made no record, so a jurisdiction is attached only when
    // it directly follows its name, blank lines aside.
    previous_record = made;
  }
  // Sorting has to wait until the loop is done, because `previous_record` holds positions in
  // document order. Names compare by byte value, so capitals come before small letters.
  std::stable_sort(records.begin(), records.end(), [](const SubsidiaryRecord& a, const SubsidiaryRecord& b) {
    return a.name != b.name ? a.name < b.name : a.jurisdiction < b.jurisdiction;
  });
  return records;
}

}  // namespace ombrix::sec::parsers::exhibit21
