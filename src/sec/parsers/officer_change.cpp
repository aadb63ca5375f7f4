/*
 * Finds people by their honorific and reads the facts about each from a window of text around it.
 * Nothing is extracted unless the text mentions Item 5.02. The name comes from the words after the
 * honorific, while the kind of change, the title and the date are searched in the window. Records
 * come out grouped in the order of kHonorifics, and in document order within a group; one set
 * shared by all groups drops repeats.
 */
#include "sec/parsers/officer_change.h"

#include <algorithm>
#include <set>
#include <utility>

#include "sec/parsers/chars.h"
#include "sec/parsers/html_text.h"

namespace ombrix::sec::parsers::officer_change {

namespace {

constexpr size_t kMaxRecords = 25;
// The window is measured from the start of the honorific: one at byte 1000 is judged on bytes 780
// to 1320, widened where needed to whole characters.
constexpr size_t kWindowBefore = 220;
constexpr size_t kWindowAfter = 320;
constexpr size_t kSummaryChars = 240;

constexpr std::string_view kHonorifics[] = {"Mr.", "Ms.", "Mrs.", "Dr."};

// The order is a priority: the first listed keyword found in the window decides, wherever it
// stands, so a window with both "appointed" and "resigned" gives "resignation". Entries must be
// lower case, as they are matched against lower-cased text.
constexpr std::pair<std::string_view, std::string_view> kChangeKeywords[] = {
    {"resign", "resignation"}, {"retire", "retirement"},      {"appoint", "appointment"},
    {"name", "appointment"},   {"elect", "election"},         {"compensat", "compensation"},
    {"step down", "departure"}, {"stepped down", "departure"}, {"terminat", "departure"},
    {"depart", "departure"},   {"transition", "departure"},
};

// A longer title must precede any title it contains: with "President" first, a "Senior Vice
// President" would be recorded as "President".
constexpr std::string_view kTitles[] = {
    "Chief Executive Officer", "Chief Financial Officer", "Chief Operating Officer", "Chief Technology Officer",
    "Chief Accounting Officer", "Chief Legal Officer",    "Chief Marketing Officer", "Executive Vice President",
    "Senior Vice President",   "Executive Chairman",      "General Counsel",         "Vice President",
    "President",               "Treasurer",               "Controller",              "Secretary",
    "Chairman",                "Director",
};

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

// One to three words beginning with A-Z after the honorific, without a
// trailing possessive and punctuation.
std::string person_name(std::string_view after) {
  std::string name;
  const std::vector<std::string_view> words = split_whitespace_vec(after.substr(0, ceil_char_boundary(after, 400)));
  for (size_t i = 0; i < words.size() && i < 3; ++i) {
    // split_whitespace_vec yields no empty word, so the first byte exists. The first word without
    // a capital ends the name.
    if (!is_ascii_upper(words[i][0])) break;
    if (!name.empty()) name.push_back(' ');
    name.append(words[i]);
  }
  std::string_view n = name;
  if (n.ends_with("'s")) {
    n.remove_suffix(2);
  } else if (n.ends_with("\u2019s")) {
    // U+2019 takes three bytes in UTF-8, which with the "s" makes four.
    n.remove_suffix(4);
  }
  while (!n.empty()) {
    const size_t last = floor_char_boundary(n, n.size() - 1);
    size_t len = 0;
    if (is_alphanumeric(decode_at(n, last, len))) break;
    n = n.substr(0, last);
  }
  return std::string(n);
}

}  // namespace

std::optional<std::string> scan_after_keywords(std::string_view text) {
  for (std::string_view month : kMonths) {
    const size_t at = find_text(text, month);
    if (at == std::string_view::npos) continue;
    std::string_view candidate = text.substr(at);
    candidate = candidate.substr(0, char_prefix_bytes(candidate, 20));
    // A month whose first mention has no year close by is given up, and the next month is tried.
    if (!find_year(candidate)) continue;
    // 18 bytes just hold a date as long as "September 30, 2024". A period ends it sooner: "March
    // 31, 2024. The" is cut at byte 14.
    size_t cut = std::min<size_t>(candidate.size(), 18);
    const size_t dot = candidate.find('.', 1);
    if (dot != std::string_view::npos) cut = std::min(cut, dot);
    cut = floor_char_boundary(candidate, cut);
    return std::string(trim(candidate.substr(0, cut)));
  }
  return std::nullopt;
}

std::vector<OfficerChangeRecord> parse(std::string_view document) {
  std::vector<OfficerChangeRecord> records;
  const std::string text = html_text::html_to_text(document);
  const std::string lower = ascii_lower(text);
  if (find_text(lower, "item 5.02") == std::string::npos) return records;
  const std::string_view t = text;
  std::set<std::pair<std::string, std::string>> seen;
  for (std::string_view honorific : kHonorifics) {
    for (size_t at = find_text(t, honorific); at != std::string_view::npos; at = find_text(t, honorific, at + honorific.size())) {
      std::string name = person_name(t.substr(at + honorific.size()));
      if (name.size() < 2) continue;
      const size_t from = floor_char_boundary(t, at >= kWindowBefore ? at - kWindowBefore : 0);
      const size_t to = ceil_char_boundary(t, std::min(t.size(), at + kWindowAfter));
      const std::string_view window = t.substr(from, to - from);
      const std::string_view window_lower = std::string_view(lower).substr(from, to - from);
      std::string_view change;
      for (const auto& [keyword, type] : kChangeKeywords) {
        if (find_text(window_lower, keyword) != std::string_view::npos) {
          change = type;
          break;
        }
      }
      // Without a keyword the person is only mentioned here; a later occurrence of the same name
      // can still make a record.
      if (change.empty()) continue;
      // Name and change form the key together, so one person can have both a resignation and an
      // appointment. The first occurrence supplies the title, date and summary.
      if (!seen.emplace(name, std::string(change)).second) continue;
      OfficerChangeRecord r;
      r.person_name = std::move(name);
      r.change_type = std::string(change);
      for (std::string_view title : kTitles) {
        if (find_text(window, title) != std::string_view::npos) {
          r.position_title = std::string(title);
          break;
        }
      }
      std::optional<std::string> date;
      // A date after "effective" (9 bytes) is preferred, since the window may hold other dates;
      // the whole window is searched only when none follows.
      if (const size_t eff = find_text(window_lower, "effective"); eff != std::string_view::npos) {
        date = scan_after_keywords(window.substr(eff + 9));
      }
      if (!date) date = scan_after_keywords(window);
      if (date) r.effective_date = std::move(*date);
      r.reason_summary = summary_text(window, kSummaryChars);
      records.push_back(std::move(r));
      if (records.size() >= kMaxRecords) return records;
    }
  }
  return records;
}

}  // namespace ombrix::sec::parsers::officer_change
