/*
 * Reads headline figures by looking for fixed phrases and taking a dollar amount near them. parse
 * strips the markup, makes a lower-case copy for matching, and rejects documents that lack the
 * expected words. Totals go through find_amount, which looks forward from a phrase; per-share
 * figures go through keyword_window, which looks both ways. Both helpers need `lower` to be the
 * ASCII-lowered copy of `text`, because positions found in one are used in the other.
 */
#include "sec/parsers/earnings_release.h"

#include <charconv>
#include <cstdlib>

#include "sec/parsers/amounts.h"
#include "sec/parsers/chars.h"
#include "sec/parsers/html_text.h"

namespace ombrix::sec::parsers::earnings_release {

namespace {

// Order matters: "revenue" is part of the first two phrases, so it comes last and is tried when
// the more specific ones yield no amount.
constexpr std::string_view kRevenue[] = {"total revenue", "net revenue", "net sales", "revenue"};
constexpr std::string_view kNetIncome[] = {"net income", "net loss"};
constexpr std::string_view kDiluted[] = {"per diluted share", "diluted earnings per share"};
constexpr std::string_view kBasic[] = {"per basic share", "basic earnings per share"};
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kPeriods[] = {"first quarter", "second quarter", "third quarter",
                                         "fourth quarter", "full year",     "fiscal year"};

constexpr size_t kTotalWindow = 140;
// Bytes on each side of the phrase, since "$1.02 per diluted share" puts the amount in front.
constexpr size_t kShareWindow = 60;

bool contains(std::string_view s, std::string_view needle) { return find_text(s, needle) != std::string_view::npos; }

// The last non-whitespace character before `pos`, or 0.
char32_t previous_non_space(std::string_view s, size_t pos) {
  while (pos > 0) {
    const size_t start = floor_char_boundary(s, pos - 1);
    size_t len = 0;
    const char32_t cp = decode_at(s, start, len);
    if (!is_white_space(cp)) return cp;
    pos = start;
  }
  return 0;
}

// A per-share candidate after a "$": digits, commas (dropped) and one
// period; must hold the period and stay below 1000.
std::optional<double> share_amount(std::string_view after) {
  size_t used = 0;
  bool period = false;
  std::optional<double> v = read_one_period_number(after, used, period);
  // The period and the limit filter out totals near the phrase: "$12 million" has no period, and
  // "$1,250.00" is too large.
  if (!v || !period || *v >= 1000) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> find_amount(std::string_view text, std::string_view lower,
                                  std::span<const std::string_view> keywords) {
  for (std::string_view keyword : keywords) {
    const size_t at = find_text(lower, keyword);
    if (at == std::string_view::npos) continue;
    // The end moves back to a character start so that the window does not cut a character in half.
    const size_t end = floor_char_boundary(text, std::min(text.size(), at + keyword.size() + kTotalWindow));
    const std::string_view window = text.substr(at, end - at);
    const size_t dollar = window.find('$');
    if (dollar == std::string_view::npos) continue;
    const std::string_view after = trim_start(window.substr(dollar + 1));
    size_t used = 0;
    std::optional<double> amount = read_plain_number(after, used);
    // A "$" without a number right after it drops this phrase; later dollar signs in the window
    // are not tried.
    if (!amount) continue;
    // The scale word must lie within 12 characters after the number: in "$1.2 million" the number
    // uses 3 bytes, " million" remains, and the result is 1.2e6.
    const std::string near = ascii_lower(after.substr(used, char_prefix_bytes(after.substr(used), 12)));
    if (contains(near, "billion")) return *amount * 1e9;
    if (contains(near, "million")) return *amount * 1e6;
    return *amount;
  }
  return std::nullopt;
}

std::optional<double> keyword_window(std::string_view text, std::string_view lower,
                                     std::span<const std::string_view> keywords) {
  for (std::string_view keyword : keywords) {
    const size_t at = find_text(lower, keyword);
    if (at == std::string_view::npos) continue;
    // Near the start of the text the window begins at 0, as the unsigned subtraction would
    // otherwise wrap.
    const size_t from = floor_char_boundary(text, at >= kShareWindow ? at - kShareWindow : 0);
    const size_t to = ceil_char_boundary(text, std::min(text.size(), at + keyword.size() + kShareWindow));
    const std::string_view window = text.substr(from, to - from);
    std::optional<double> best;
    size_t best_distance = 0;
    for (size_t d = window.find('$'); d != std::string_view::npos; d = window.find('$', d + 1)) {
      std::string_view after = trim_start(window.substr(d + 1));
      // The parenthesis may stand on either side of the sign, "($0.12)" or "$(0.12)"; both give
      // -0.12.
      const bool negative = previous_non_space(window, d) == '(' || after.starts_with('(');
      while (after.starts_with('(')) after.remove_prefix(1);
      std::optional<double> v = share_amount(after);
      if (!v) continue;
      const size_t pos = from + d;
      // Distance runs from the "$" to the start of the phrase. In "$1.02 per diluted share, $1.10"
      // the distances are 6 and 19, so 1.02 wins; on a tie the earlier amount stays.
      const size_t distance = pos > at ? pos - at : at - pos;
      if (!best || distance < best_distance) {
        best = negative ? -*v : *v;
        best_distance = distance;
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

std::optional<EarningsReleaseRecord> parse(std::string_view document) {
  const std::string text = html_text::html_to_text(document);
  const std::string lower = ascii_lower(text);
  // These word tests run before any figure is read, so a document with amounts but no earnings
  // wording gives none.
  if (!contains(lower, "revenue") && !contains(lower, "net sales")) return std::nullopt;
  if (!contains(lower, "net income") && !contains(lower, "net loss") && !contains(lower, "per share")) {
    return std::nullopt;
  }
  EarningsReleaseRecord r;
  r.revenue = find_amount(text, lower, kRevenue);
  r.net_income = find_amount(text, lower, kNetIncome);
  r.eps_diluted = keyword_window(text, lower, kDiluted);
  r.eps_basic = keyword_window(text, lower, kBasic);
  // Basic earnings per share alone do not make a record.
  if (!r.revenue && !r.net_income && !r.eps_diluted) return std::nullopt;
  std::string_view k = text;
  // The date is looked for after the first "ended", as in "three months ended March 31"; without
  // that word the whole text is searched.
  if (const size_t ended = find_text(lower, "ended"); ended != std::string::npos) k = k.substr(ended + 5);
  for (std::string_view month : kMonths) {
    const size_t at = find_text(k, month);
    // Month names are matched with their capital, so the verb "may" is not taken for May. They are
    // tried in calendar order, not in text order.
    if (at == std::string_view::npos) continue;
    const std::string_view rest = k.substr(at);
    // 18 characters is the length of "September 30, 2024", the longest month name with a full
    // date.
    const std::string_view candidate = rest.substr(0, char_prefix_bytes(rest, 18));
    if (candidate.find_first_of("0123456789") == std::string_view::npos) continue;
    r.period_end_date = std::string(trim(candidate));
    break;
  }
  // List order decides, not position: a text naming both "full year" and "second quarter" gives
  // "second quarter".
  for (std::string_view period : kPeriods) {
    if (contains(lower, period)) {
      r.fiscal_period = std::string(period);
      break;
    }
  }
  return r;
}

}  // namespace ombrix::sec::parsers::earnings_release
