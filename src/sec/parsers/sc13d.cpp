/*
 * Reads ownership cover pages by cutting tag-free text into one block per reporting-person heading
 * and picking fields out of each block by their "(N)" labels. Headings are sought in an upper-case
 * copy whose offsets are used in the original text, so both must keep the same length.
 * HeadingFinder supplies the block starts and ends while the scan moves forward; the row helpers
 * then read one block at a time. The purpose text, the largest percentage and the amendment number
 * are taken from the whole document, apart from the blocks.
 */
#include "sec/parsers/sc13d.h"

#include <array>
#include <charconv>
#include <limits>

#include "sec/parsers/chars.h"
#include "sec/parsers/html_text.h"

namespace ombrix::sec::parsers::sc13d {

namespace {

// Upper case, as they are matched against the upper-case copy. The bare last entry also occurs
// inside "1. NAMES OF REPORTING PERSONS", but three bytes later, so the numbered heading is found
// first. Adding an entry means enlarging the arrays of HeadingFinder too.
constexpr std::array<std::string_view, 5> kHeadings = {
    "(1) NAMES OF REPORTING PERSON", "(1) NAME OF REPORTING PERSON", "1. NAMES OF REPORTING PERSONS",
    "1. NAME OF REPORTING PERSON", "NAMES OF REPORTING PERSONS"};
// Used when no further heading follows; otherwise the block ends at the next heading.
constexpr size_t kBlockBytes = 6000;
constexpr size_t kNameBytes = 200;
constexpr size_t kRowChars = 120;
constexpr size_t kPurposeChars = 1000;

std::optional<double> read_decimal(std::string_view s) {
  if (s.empty() || s.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  std::string t(s);
  // Both ".5" and "5." are brought to a plain form; "1.2.3" fails below because the parse stops
  // before the end.
  if (t.front() == '.') t.insert(t.begin(), '0');
  if (t.back() == '.') t.pop_back();
  double v = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return v;
}

bool is_number_char(char c) { return is_ascii_digit(c) || c == '.'; }

double max_percent_of(std::string_view t) {
  double best = 0;
  // The number must touch the sign: "12.5%" gives 12.5, while "12.5 %" gives an empty run and is
  // passed over.
  for (size_t p = t.find('%'); p != std::string_view::npos; p = t.find('%', p + 1)) {
    size_t s = p;
    while (s > 0 && is_number_char(t[s - 1])) --s;
    std::optional<double> v = read_decimal(t.substr(s, p - s));
    if (v && *v >= 0.1 && *v <= 100 && *v > best) best = *v;
  }
  return best;
}

double percent_after(std::string_view block, std::string_view marker) {
  const size_t at = find_text(block, marker);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = block.substr(at + marker.size());
  rest = rest.substr(0, char_prefix_bytes(rest, kRowChars));
  size_t run_start = 0;
  size_t run_len = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (is_number_char(c)) {
      if (run_len == 0) run_start = i;
      ++run_len;
    } else if (c == '%' && run_len > 0) {
      return read_decimal(rest.substr(run_start, run_len)).value_or(0);
    } else {
      // Any other character breaks the run, so in "11 7.3%" the 11 is forgotten and 7.3 is
      // returned.
      run_len = 0;
    }
  }
  return 0;
}

std::string filer_name(std::string_view block) {
  size_t end = std::string_view::npos;
  // The labels are tried in this order, not by position; the name field ends at the first one that
  // occurs in the block.
  for (std::string_view field_end : {"(2)", "(3)", "(4)"}) {
    end = find_text(block, field_end);
    if (end != std::string_view::npos) break;
  }
  if (end == std::string_view::npos) end = floor_char_boundary(block, std::min(block.size(), kNameBytes));
  std::string_view name = trim(block.substr(0, end));
  size_t skip = 0;
  while (skip < name.size()) {
    size_t len = 0;
    const char32_t cp = decode_at(name, skip, len);
    // Skips punctuation, digits and line breaks before the name, so that the first-line cut below
    // does not leave an empty name.
    if (is_letter(cp)) break;
    skip += len;
  }
  name = trim(name.substr(skip));
  const size_t nl = name.find('\n');
  if (nl != std::string_view::npos) {
    name = name.substr(0, nl);
    if (name.ends_with('\r')) name.remove_suffix(1);
  }
  return std::string(trim(name));
}

// The next occurrence of each heading at or after a position, found once
// per heading and kept until the scan passes it, so that a document of
// repeated headings is still read in one pass per heading.
class HeadingFinder {
 public:
  explicit HeadingFinder(std::string_view upper) : upper_(upper) { next_.fill(0); }

  // The earliest heading at or after `from` (ties: table order).
  std::optional<std::pair<size_t, size_t>> find(size_t from) {
    std::optional<std::pair<size_t, size_t>> best;
    for (size_t h = 0; h < kHeadings.size(); ++h) {
      // A kept position stays valid while it is not before `from`, and npos is final for that
      // heading. This holds only if `from` never decreases between calls; `searched_` tells the
      // initial 0 from a real hit at 0.
      if (next_[h] != std::string_view::npos && (!searched_[h] || next_[h] < from)) {
        next_[h] = upper_.find(kHeadings[h], from);
        searched_[h] = true;
      }
      if (next_[h] != std::string_view::npos && (!best || next_[h] < best->first)) best = {next_[h], h};
    }
    return best;
  }

 private:
  std::string_view upper_;
  std::array<size_t, 5> next_{};
  std::array<bool, 5> searched_{};
};

// The number of a field label "(N)"; 0 for another marker.
int field_number(std::string_view label) {
  int n = 0;
  for (char c : label) {
    if (is_ascii_digit(c)) n = n * 10 + (c - '0');
  }
  return n;
}

// Where the first label "(N)" with `after` < N <= 14 starts in `text`;
// its size when there is none.
size_t later_label_at(std::string_view text, int after) {
  for (size_t p = text.find('('); p != std::string_view::npos; p = text.find('(', p + 1)) {
    size_t q = p + 1;
    int n = 0;
    while (q < text.size() && q < p + 3 && is_ascii_digit(text[q])) n = n * 10 + (text[q++] - '0');
    // At most two digits are read, so "(100)" is no label. After row 13, a reference to "(11)" is
    // ignored since 11 is not larger.
    if (q > p + 1 && q < text.size() && text[q] == ')' && n > after && n <= 14) return p;
  }
  return text.size();
}

}  // namespace

uint64_t row_value(std::string_view block, std::string_view marker) {
  const size_t at = find_text(block, marker);
  if (at == std::string_view::npos) return 0;
  std::string_view rest = block.substr(at + marker.size());
  rest = rest.substr(0, char_prefix_bytes(rest, kRowChars));
  std::string digits;
  for (char c : rest) {
    if (is_ascii_digit(c)) {
      digits.push_back(c);
    } else if (c != ',' && !digits.empty()) {
      // Commas are skipped and the first other non-digit after the number ends it: "1,234,567
      // shares" gives 1234567.
      break;
    }
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // A number too large for 64 bits also gives 0, so 0 can mean an absent row, a missing number,
  // overflow or a real zero.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return v;
}

std::string row_text(std::string_view block, std::string_view marker) {
  const size_t at = find_text(block, marker);
  if (at == std::string_view::npos) return {};
  std::string_view line = block.substr(at + marker.size());
  if (const size_t nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // A cover on one line runs every field together: the field ends at the
  // next field's label. Only a later field counts, as labels refer back to
  // earlier rows ("AMOUNT IN ROW (11)").
  line = line.substr(0, later_label_at(line, field_number(marker)));
  size_t skip = 0;
  while (skip < line.size()) {
    size_t len = 0;
    if (is_alphanumeric(decode_at(line, skip, len))) break;
    skip += len;
  }
  line = trim(line.substr(skip));
  return std::string(line.substr(0, char_prefix_bytes(line, kRowChars)));
}

Schedule13Cover parse(std::string_view document) {
  Schedule13Cover cover;
  // Tags dropped, every ">" a space, no entity decoded.
  const std::string text = html_text::strip_tags(document, " ");
  const std::string_view t = text;
  if (std::optional<std::string> purpose = html_text::cut_item_sections(t, "4")) {
    const size_t keep = char_prefix_bytes(*purpose, kPurposeChars);
    if (keep < purpose->size()) {
      purpose->resize(keep);
      *purpose += "\u2026";
    }
    cover.purpose_text = std::move(*purpose);
  }
  cover.max_percent = max_percent_of(t);
  const std::string upper = ascii_upper(t);
  HeadingFinder headings(upper);
  size_t scan = 0;
  while (std::optional<std::pair<size_t, size_t>> start = headings.find(scan)) {
    size_t begin = start->first + kHeadings[start->second].size();
    // "(1) NAMES OF REPORTING PERSONS" matches the singular heading first:
    // its "S" (or "(S)") belongs to the heading, not to the name.
    if (std::string_view(upper).substr(begin).starts_with("(S)")) {
      begin += 3;
    } else if (begin < upper.size() && upper[begin] == 'S') {
      begin += 1;
    }
    // Searching from `begin`, past the matched heading, keeps the bare heading inside "(1) NAMES
    // OF REPORTING PERSONS" from starting a second block.
    const std::optional<std::pair<size_t, size_t>> next = headings.find(begin);
    size_t end = next ? next->first : ceil_char_boundary(t, std::min(t.size(), begin + kBlockBytes));
    end = std::min(end, t.size());
    const std::string_view block = t.substr(begin, end > begin ? end - begin : 0);
    // Never less than `begin`, so the scan moves on even when the block is empty.
    scan = std::max(end, begin);
    std::string name = filer_name(block);
    // A name of two bytes or fewer drops the block, but the scan has already moved past it.
    if (name.size() > 2) {
      ReportingPersonRow row;
      row.filer_name = std::move(name);
      row.source_of_funds = row_text(block, "(4)");
      row.citizenship = row_text(block, "(6)");
      row.sole_voting_power = row_value(block, "(7)");
      row.shared_voting_power = row_value(block, "(8)");
      row.sole_dispositive_power = row_value(block, "(9)");
      row.shared_dispositive_power = row_value(block, "(10)");
      row.aggregate_amount = row_value(block, "(11)");
      row.percent_of_class = percent_after(block, "(13)");
      row.type_of_reporting_person = row_text(block, "(14)");
      cover.reporting_persons.push_back(std::move(row));
    }
    if (scan >= t.size()) break;
  }
  const std::string lower = ascii_lower(t);
  if (const size_t at = find_text(lower, "amendment no"); at != std::string::npos) {
    const size_t d = lower.find_first_of("0123456789", at);
    if (d != std::string::npos) {
      size_t e = d;
      while (e < lower.size() && is_ascii_digit(lower[e])) ++e;
      uint32_t n = 0;
      const auto [p, ec] = std::from_chars(lower.data() + d, lower.data() + e, n);
      // A run of digits that does not fit 32 bits leaves the amendment number unset.
      if (ec == std::errc() && p == lower.data() + e) cover.amendment_number = n;
    }
  }
  return cover;
}

}  // namespace ombrix::sec::parsers::sc13d
