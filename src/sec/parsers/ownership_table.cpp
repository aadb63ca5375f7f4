/*
 * Reads a beneficial ownership table line by line from cleaned text, without relying on table
 * cells. parse has cleanup turn row and block ends into line breaks and rules into page markers,
 * skips to the first line with a known heading and passes the lines after it to read_line, whose
 * names classify_holder then sorts. The page counter runs through both loops, so a row's page is
 * counted from the start of the document. Reading ends at a line that opens another section, after
 * kMaxLines lines or at the end of the text.
 */
#include "sec/parsers/ownership_table.h"

#include <charconv>
#include <limits>
#include <algorithm>
#include <set>
#include <span>

#include "sec/parsers/amounts.h"
#include "sec/parsers/chars.h"
#include "sec/parsers/html_text.h"

namespace ombrix::sec::parsers::ownership_table {

namespace {

// These are compared with lower-cased text, so entries must be lower case; the same holds for
// kStopWords, kGroupPhrases and kBoilerplate.
constexpr std::string_view kHeadings[] = {"security ownership of certain beneficial owners",
                                          "beneficial ownership of common stock", "principal stockholders",
                                          "security ownership of management"};
constexpr std::string_view kStopWords[] = {"section", "item", "proposal", "executive compensation",
                                           "certain relationships"};
constexpr std::string_view kGroupPhrases[] = {"all directors", "directors and executive", "all executive officers",
                                              "officers as a group", "named executives"};
// Matched with case as written, unlike the other lists, so "Trust" marks an entity and "trust"
// does not.
constexpr std::string_view kEntityMarkers[] = {"LLC",     "L.L.C.",   "Inc",        "Corp",      "L.P.",  " LP",
                                               "Capital", "Asset",    "Holdings",   "Management", "Investors",
                                               "Trust",   "Partners", "Group",      "Fund",      "Advisors"};
constexpr std::string_view kBoilerplate[] = {"based solely",   "respect to",       "the table",   "number of shares",
                                             "beneficially owned", "common stock", "schedule 13", "footnote",
                                             "following table", "as of december",  "pursuant to", "shares of"};
// Must equal the marker that cleanup writes for a rule, or pages are no longer counted.
constexpr std::string_view kPage = "<<PAGE>>";
constexpr size_t kMaxLines = 500;

bool contains_any(std::string_view s, std::span<const std::string_view> needles) {
  for (std::string_view n : needles) {
    if (s.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Block ends become line breaks and rules page markers, so the table can be
// read line by line.
std::string cleanup(std::string_view doc) {
  static constexpr std::string_view kLineTags[] = {"/tr", "/TR", "/p", "/P", "br", "BR", "/div", "/DIV",
                                                   "/h1", "/h2", "/h3"};
  struct Entity {
    std::string_view text;
    std::string_view replacement;
  };
  static constexpr Entity kEntities[] = {
      {"&amp;", "&"}, {"&nbsp;", " "}, {"&#160;", " "}, {"&quot;", "\""}, {"&apos;", "'"}};
  std::string out;
  out.reserve(doc.size());
  bool in_tag = false;
  // What the open tag will leave behind, written when its ">" arrives. Empty stands for one space,
  // which keeps the words on either side of a tag apart.
  std::string_view pending;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (in_tag) {
      if (c == '>') {
        out.append(pending.empty() ? std::string_view(" ") : pending);
        pending = {};
        in_tag = false;
      }
      continue;
    }
    if (c == '<' && opens_tag(doc, i)) {
      in_tag = true;
      const std::string_view after = doc.substr(i + 1);
      pending = {};
      // Tags are compared by prefix, so "br/" and a "br" with attributes also break the line.
      for (std::string_view t : kLineTags) {
        if (after.starts_with(t)) pending = "\n";
      }
      if (after.starts_with("hr") || after.starts_with("HR")) pending = "\n<<PAGE>>\n";
      continue;
    }
    if (c == '&') {
      const Entity* hit = nullptr;
      for (const Entity& e : kEntities) {
        if (doc.substr(i).starts_with(e.text)) hit = &e;
      }
      if (hit) {
        out.append(hit->replacement);
        i += hit->text.size() - 1;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

struct LineRow {
  std::string name;
  uint64_t shares = 0;
  std::optional<double> percent;
};

// Reads a line from the right: the percent (a "%" figure), then the share
// count (a whole figure of at least 1000), the words to its left the name.
std::optional<LineRow> read_line(std::string_view line) {
  const std::vector<std::string_view> words = split_whitespace_vec(line);
  if (words.size() < 2) return std::nullopt;
  LineRow row;
  // words.size() stands for "no share count found". After the loop, 0 means that the count was the
  // first word and left no name; both cases refuse the line.
  size_t share_word = words.size();
  for (size_t k = words.size(); k-- > 0;) {
    const std::string_view w = words[k];
    std::optional<std::string> figure = figure_digits(w, true);
    if (!figure || figure->empty()) continue;
    const bool percent = w.find('%') != std::string_view::npos;
    // In a line ending "45000 8.4%" the percent becomes 8.4, the next figure to the left gives
    // 45000 shares, and the words before that are the name. A line without a percent is still
    // accepted.
    if (percent && !row.percent) {
      size_t used = 0;
      std::optional<double> v = read_plain_number(*figure, used);
      if (v && used == figure->size()) row.percent = v;
      continue;
    }
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(figure->data(), figure->data() + figure->size(), v);
    // The whole figure must be used up, so a fraction or a number too large for 64 bits is passed
    // over. So is a figure under 1000, such as a footnote number or an age, and the search goes on
    // to the left.
    if (ec == std::errc() && end == figure->data() + figure->size() && v >= 1000) {
      row.shares = v;
      share_word = k;
      break;
    }
  }
  if (share_word == words.size() || share_word == 0) return std::nullopt;
  std::string name;
  for (size_t k = 0; k < share_word; ++k) {
    if (!name.empty()) name.push_back(' ');
    name.append(words[k]);
  }
  row.name = std::string(trim(name));
  if (row.name.size() < 3) return std::nullopt;
  const bool lower_letter = std::any_of(row.name.begin(), row.name.end(), is_ascii_lower);
  // A name without lower-case letters needs three words before the count: "TOTAL 45000" is
  // refused, while an all-capital name of three words passes.
  if (!lower_letter && share_word < 3) return std::nullopt;
  if (is_boilerplate(row.name)) return std::nullopt;
  return row;
}

}  // namespace

std::string classify_holder(std::string_view name) {
  // Groups must be tested first: "All Directors and Officers as a Group" also holds the entity
  // marker "Group" and would otherwise become "5pct_holder".
  if (contains_any(ascii_lower(name), kGroupPhrases)) return "group_total";
  if (contains_any(name, kEntityMarkers)) return "5pct_holder";
  return "director_officer";
}

bool is_boilerplate(std::string_view name) {
  if (name.size() > 70) return true;
  if (contains_any(ascii_lower(name), kBoilerplate)) return true;
  const size_t comma = name.find(',');
  if (comma != std::string_view::npos) {
    const std::string_view place = trim(name.substr(comma + 1));
    // Two capitals after the first comma mark an address line such as "Chicago, IL". A name ending
    // in ", Jr" passes, since its second letter is lower case.
    if (place.size() == 2 && is_ascii_upper(place[0]) && is_ascii_upper(place[1])) return true;
  }
  return false;
}

std::vector<OwnershipTableRow> parse(std::string_view document) {
  std::vector<OwnershipTableRow> rows;
  const std::string text = cleanup(document);
  const std::string_view t = text;
  // The lines up to the heading, counting page markers on the way.
  uint64_t page = 1;
  size_t start = 0;
  bool found = false;
  // After the last line start becomes t.size() + 1, which ends the loop. The same test guards the
  // second loop, where substr would throw on such a start if the heading was the last line.
  while (start <= t.size()) {
    size_t nl = t.find('\n', start);
    if (nl == std::string_view::npos) nl = t.size();
    const std::string_view line = t.substr(start, nl - start);
    start = nl + 1;
    if (contains_any(ascii_lower(line), kHeadings)) {
      found = true;
      break;
    }
    // The count starts at 1, so two rules before the heading put the table on page 3.
    if (find_text(line, kPage) != std::string_view::npos) ++page;
  }
  if (!found) return rows;
  std::set<std::string> seen;
  // The index counts every line after the heading, blank lines and page markers included, and
  // becomes source_paragraph; the line right after the heading is 1.
  for (size_t index = 1; index <= kMaxLines && start <= t.size(); ++index) {
    size_t nl = t.find('\n', start);
    if (nl == std::string_view::npos) nl = t.size();
    const std::string_view line = trim(t.substr(start, nl - start));
    start = nl + 1;
    if (line.empty()) continue;
    // The digit count tells a new section from a table row: "Item 13. Certain Relationships" has
    // two digits and ends the table, while a row with "1,250,000 8.4%" has nine and is read on
    // even if its name holds a stop word.
    if (line.size() < 120 && contains_any(ascii_lower(line), kStopWords) &&
        std::count_if(line.begin(), line.end(), is_ascii_digit) < 6) {
      break;
    }
    if (find_text(line, kPage) != std::string_view::npos) {
      if (page < std::numeric_limits<uint64_t>::max()) ++page;
      continue;
    }
    std::optional<LineRow> r = read_line(line);
    if (!r) continue;
    // A row repeated with the same name and count is kept once, at its first place. The same name
    // with another count makes a row of its own.
    if (!seen.insert(r->name + "|" + std::to_string(r->shares)).second) continue;
    OwnershipTableRow row;
    row.holder_kind = classify_holder(r->name);
    row.holder_name = std::move(r->name);
    row.shares = r->shares;
    row.percent_of_class = r->percent;
    row.source_page = page;
    row.source_paragraph = index;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace ombrix::sec::parsers::ownership_table
