/*
 * Reads the terms of an offering by looking for fixed phrases and taking the figures beside them.
 * Each entry point starts again from the raw document and shares no state with the others, so they
 * can be called in any order. Most build a Plain, search its lower-cased copy and cut the result
 * from the text at the same offsets; parse_selling_stockholders hands raw markup to split_cells
 * instead, since it works on table rows. A figure that is not found leaves its field unset, and a
 * document without the phrases gives none or an empty list.
 */
#include "sec/parsers/offering.h"

#include <charconv>

#include "sec/parsers/amounts.h"
#include "sec/parsers/chars.h"
#include "sec/parsers/html_text.h"
#include "sec/parsers/summary_compensation.h"

namespace ombrix::sec::parsers::offering {

namespace {

constexpr std::string_view kBanks[] = {
    "Goldman Sachs", "Morgan Stanley", "J.P. Morgan",   "JPMorgan",      "BofA Securities",
    "Merrill Lynch", "Citigroup",      "Barclays",      "Credit Suisse", "Deutsche Bank",
    "Wells Fargo Securities", "Jefferies", "Cowen",     "Evercore",      "RBC Capital Markets",
    "UBS Securities", "Piper Sandler", "Raymond James", "Allen & Company"};
constexpr size_t kMaxHolders = 60;

// The member text must stay declared before lower: members are initialised in declaration order,
// and lower is built from text. Offsets found in lower are used on text, which needs lower-casing
// to keep the byte count.
struct Plain {
  std::string text;
  std::string lower;
  explicit Plain(std::string_view doc) : text(html_text::html_to_text(doc)), lower(ascii_lower(text)) {}
  bool has(std::string_view phrase) const { return find_text(lower, phrase) != std::string::npos; }
  // The text from the end of the keyword's first occurrence, `bytes` long.
  std::optional<std::string_view> after(std::string_view keyword, size_t bytes) const {
    const size_t at = find_text(lower, keyword);
    if (at == std::string::npos) return std::nullopt;
    const size_t from = at + keyword.size();
    const size_t to = floor_char_boundary(text, std::min(text.size(), from + bytes));
    return std::string_view(text).substr(from, to - from);
  }
  std::optional<double> amount_near(std::string_view keyword) const {
    std::optional<std::string_view> w = after(keyword, 120);
    return w ? amount_with_scale(*w) : std::nullopt;
  }
};

// Picks the name cell of a row. Figures fail on their digits, short marks on the word and letter
// counts, and column headings on "shares" or "name of".
bool is_holder_cell(std::string_view cell) {
  if (cell.empty() || cell.size() > 70) return false;
  const size_t words = split_whitespace_vec(cell).size();
  if (words < 2 || words > 8) return false;
  int letters = 0;
  for (char c : cell) {
    if (is_ascii_digit(c)) return false;
    letters += is_ascii_letter(c);
  }
  const std::string lower = ascii_lower(cell);
  return letters > 4 && find_text(lower, "shares") == std::string::npos && find_text(lower, "name of") == std::string::npos;
}

}  // namespace

std::optional<double> amount_with_scale(std::string_view text) {
  const size_t dollar = text.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  const std::string_view rest = trim_start(text.substr(dollar + 1));
  size_t i = 0;
  bool period = false;
  std::optional<double> number = read_one_period_number(rest, i, period);
  if (!number) return std::nullopt;
  const double v = *number;
  const std::string_view tail = rest.substr(i);
  const std::string near = ascii_lower(tail.substr(0, char_prefix_bytes(tail, 12)));
  if (find_text(near, "billion") != std::string::npos) return v * 1e9;
  if (find_text(near, "million") != std::string::npos) return v * 1e6;
  return v;
}

std::optional<OfferingRecord> parse(std::string_view document) {
  const Plain p(document);
  if (!p.has("prospectus") && !p.has("registration statement")) return std::nullopt;
  OfferingRecord r;
  // The first matching phrase decides, so an initial public offering that also mentions a shelf
  // stays "ipo". With no match the type is left empty.
  if (p.has("initial public offering")) {
    r.offering_type = "ipo";
  } else if (p.has("from time to time") || p.has("shelf")) {
    r.offering_type = "shelf";
  } else if (p.has("selling stockholder") || p.has("selling securityholder")) {
    r.offering_type = "secondary";
  }
  const std::string_view t = p.text;
  if (const size_t at = find_text(p.lower, "we are offering"); at != std::string::npos) {
    // 15 is the length of "we are offering", so the search for "shares" reaches 120 bytes past the
    // phrase.
    const size_t end = floor_char_boundary(t, std::min(t.size(), at + 15 + 120));
    const size_t shares = find_text(std::string_view(p.lower).substr(at, end - at), "shares");
    if (shares != std::string_view::npos) {
      // Walks back from "shares" over whitespace, then over digits and commas: "we are offering
      // 5,000,000 shares" collects "5,000,000", read as 5000000. When a word stands between the
      // figure and "shares", no digits are collected and the count stays unset.
      size_t b = at + shares;
      while (b > at) {
        const size_t prev = floor_char_boundary(t, b - 1);
        size_t len = 0;
        if (!is_white_space(decode_at(t, prev, len))) break;
        b = prev;
      }
      std::string digits;
      size_t s = b;
      while (s > at && (is_ascii_digit(t[s - 1]) || t[s - 1] == ',')) --s;
      for (size_t i = s; i < b; ++i) {
        if (t[i] != ',') digits.push_back(t[i]);
      }
      double v = 0;
      const auto [e, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
      if (!digits.empty() && ec == std::errc() && e == digits.data() + digits.size() && v >= 1000) {
        r.shares_offered = v;
      }
    }
  }
  if (const size_t ps = find_text(p.lower, "per share"); ps != std::string::npos) {
    // Looks at up to 40 bytes before the phrase and takes the last "$" there, the one nearest to
    // it: "$9,000,000 at $12.00 per share" gives 12. The offering price is consulted only when
    // this finds nothing.
    const size_t from = floor_char_boundary(t, ps >= 40 ? ps - 40 : 0);
    const std::string_view span = t.substr(from, ps - from);
    if (const size_t dollar = span.rfind('$'); dollar != std::string_view::npos) {
      r.price_per_share = amount_with_scale(span.substr(dollar));
    }
  }
  if (!r.price_per_share) r.price_per_share = p.amount_near("offering price");
  r.gross_proceeds = p.amount_near("gross proceeds");
  r.net_proceeds = p.amount_near("net proceeds");
  // A price alone does not make a record; a share count or one of the proceeds figures is
  // required.
  if (!r.shares_offered && !r.gross_proceeds && !r.net_proceeds) return std::nullopt;
  return r;
}

std::vector<UnderwriterRecord> parse_underwriters(std::string_view document) {
  std::vector<UnderwriterRecord> out;
  const Plain p(document);
  size_t at = find_text(p.lower, "underwriting");
  if (at == std::string::npos) at = find_text(p.lower, "underwriter");
  if (at == std::string::npos) return out;
  const size_t end = floor_char_boundary(p.text, std::min(p.text.size(), at + 6000));
  const std::string_view section = std::string_view(p.text).substr(at, end - at);
  // Names are matched with their case, spelled as listed, and the records follow the order of
  // kBanks, not that of the document.
  for (std::string_view bank : kBanks) {
    if (find_text(section, bank) != std::string_view::npos) out.push_back({std::nullopt, std::string(bank)});
  }
  return out;
}

std::optional<UseOfProceedsRecord> parse_use_of_proceeds(std::string_view document) {
  const Plain p(document);
  std::optional<std::string_view> section = p.after("use of proceeds", 600);
  if (!section) return std::nullopt;
  const std::string joined = collapse_whitespace(*section);
  // Under 20 bytes after whitespace is collapsed is too little for a narrative, so no record is
  // made. The amount is not required: a narrative without one is still returned.
  if (joined.size() < 20) return std::nullopt;
  UseOfProceedsRecord r;
  r.amount_usd = amount_with_scale(joined);
  r.narrative = summary_text(joined, 400);
  return r;
}

std::vector<SellingStockholderRecord> parse_selling_stockholders(std::string_view document) {
  std::vector<SellingStockholderRecord> out;
  const std::string lower = ascii_lower(document);
  size_t at = find_text(lower, "selling stockholder");
  if (at == std::string::npos) at = find_text(lower, "selling securityholder");
  if (at == std::string::npos) return out;
  const size_t end = ceil_char_boundary(document, std::min(document.size(), at + 30000));
  for (const std::vector<std::string>& row : summary_compensation::split_cells(document.substr(at, end - at))) {
    const std::string* holder = nullptr;
    for (const std::string& cell : row) {
      if (is_holder_cell(cell)) {
        holder = &cell;
        break;
      }
    }
    if (!holder) continue;
    // These views borrow from the row, and the holder pointer points into it, so both are valid
    // only within this pass of the loop.
    const std::vector<std::string_view> cells(row.begin(), row.end());
    std::vector<double> counts;
    size_t cursor = 0;
    while (std::optional<double> v = row_has_share_count(cells, cursor)) counts.push_back(*v);
    // Counts are assigned by position: cells of 12,000, 5,000 and 7,000 become the shares before,
    // offered and after. A row with fewer than two counts is dropped, which also sheds headings
    // and running text.
    if (counts.size() < 2) continue;
    SellingStockholderRecord r;
    r.shares_before = counts[0];
    r.shares_offered = counts[1];
    if (counts.size() > 2) r.shares_after = counts[2];
    r.holder_name = std::string(trim(*holder));
    out.push_back(std::move(r));
    if (out.size() >= kMaxHolders) break;
  }
  return out;
}

}  // namespace ombrix::sec::parsers::offering
