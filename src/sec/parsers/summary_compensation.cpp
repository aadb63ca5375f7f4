/*
 * Finds the compensation table in a document held as one string and turns its rows into records.
 * parse picks the first heading that has both column words near it, takes a fixed span of markup
 * from there, and split_cells and parse_row cut it into rows of cleaned, non-empty cells. In each
 * row the year cell is the anchor: a name is looked for before it, and next_amount walks the cells
 * after it. The name found last carries over to later rows, so rows must be handled in document
 * order.
 */
#include "sec/parsers/summary_compensation.h"

#include <algorithm>
#include <charconv>

#include "sec/parsers/amounts.h"
#include "sec/parsers/chars.h"
#include "sec/parsers/html_text.h"

namespace ombrix::sec::parsers::summary_compensation {

namespace {

// How far past a heading "salary" and "total" may stand for the heading to count, in bytes of raw
// markup, tags included.
constexpr size_t kHeadingSpan = 6000;
// Bytes of markup read from the chosen heading on; rows beyond them yield no record.
constexpr size_t kTableSpan = 40000;

// Cuts `markup` at every `ends` hit (ASCII case ignored): the part before a
// hit, then the part after the ">" that closes it.
template <class Out>
void cut_at(std::string_view markup, std::initializer_list<std::string_view> ends, Out&& part) {
  // Offsets found in this copy are used to cut `markup`, so lowering must keep every byte in its
  // place.
  const std::string lower = ascii_lower(markup);
  // The next hit of each end, kept until the scan passes it.
  std::vector<size_t> next;
  // An end that never occurs is searched for once: its npos is not refreshed in the loop, which
  // keeps the scan cheap on long markup.
  for (std::string_view e : ends) next.push_back(lower.find(e));
  size_t start = 0, pos = 0;
  while (pos < lower.size()) {
    size_t hit = std::string::npos;
    size_t k = 0;
    for (std::string_view e : ends) {
      if (next[k] != std::string::npos && next[k] < pos) next[k] = lower.find(e, pos);
      hit = std::min(hit, next[k]);
      ++k;
    }
    if (hit == std::string::npos) break;
    const size_t gt = lower.find('>', hit);
    // An end tag without its ">" cuts nothing; `start` stays put, so that text goes into the last
    // part.
    if (gt == std::string::npos) {
      pos = hit + 1;
      continue;
    }
    part(markup.substr(start, hit - start), false);
    start = pos = gt + 1;
  }
  // The closing call comes even when nothing is left: "A</td>B</td>" gives "A", "B", then an empty
  // part with `last` true.
  part(markup.substr(std::min(start, markup.size())), true);
}

bool is_year_cell(std::string_view cell) {
  if (cell.size() != 4 || !std::all_of(cell.begin(), cell.end(), is_ascii_digit)) return false;
  const int y = std::stoi(std::string(cell));
  return y >= 1995 && y <= 2099;
}

// Words are counted before the first comma only, letters and digits over the whole cell. "Jane
// Doe, Chief Executive Officer" has two words and passes; one digit is allowed, so a mark such as
// "(1)" does no harm.
bool is_name_cell(std::string_view cell) {
  const std::string_view head = cell.substr(0, cell.find(','));
  const size_t words = split_whitespace_vec(head).size();
  if (words < 2 || words > 6) return false;
  int letters = 0, digits = 0;
  for (char c : cell) {
    letters += is_ascii_letter(c);
    digits += is_ascii_digit(c);
  }
  return letters > 3 && digits < 2;
}

}  // namespace

std::string clean_cell(std::string_view markup) {
  struct Entity {
    std::string_view text;
    char replacement;
  };
  // Both dash entities become "-", which next_amount reads as zero.
  static constexpr Entity kEntities[] = {
      {"&amp;", '&'}, {"&nbsp;", ' '}, {"&#160;", ' '}, {"&#8212;", '-'}, {"&#8211;", '-'}};
  std::string out;
  out.reserve(markup.size());
  bool in_tag = false;
  for (size_t i = 0; i < markup.size(); ++i) {
    const char c = markup[i];
    if (c == '<' && (in_tag || opens_tag(markup, i))) {
      in_tag = true;
      continue;
    }
    if (c == '>') {
      // The space keeps words apart that only a tag separated: "Jane<br>Doe" becomes "Jane Doe".
      out.push_back(' ');
      in_tag = false;
      continue;
    }
    if (in_tag) continue;
    const Entity* hit = nullptr;
    if (c == '&') {
      for (const Entity& e : kEntities) {
        if (markup.substr(i).starts_with(e.text)) {
          hit = &e;
          break;
        }
      }
    }
    if (hit) {
      out.push_back(hit->replacement);
      // The loop's own increment takes the last step. Replaced text is not scanned again, so
      // "&amp;nbsp;" ends as the literal "&nbsp;".
      i += hit->text.size() - 1;
    } else {
      out.push_back(c);
    }
  }
  return collapse_whitespace(out);
}

std::vector<std::string> parse_row(std::string_view row_markup) {
  std::vector<std::string> cells;
  cut_at(row_markup, {"</td", "</th"}, [&](std::string_view part, bool last) {
    std::string cell = clean_cell(part);
    if (!cell.empty() || !last) cells.push_back(std::move(cell));
  });
  // With spacer cells gone, an index is no longer a table column; parse therefore counts amounts
  // after the year instead of columns.
  std::erase_if(cells, [](const std::string& c) { return c.empty(); });
  return cells;
}

std::vector<std::vector<std::string>> split_cells(std::string_view markup) {
  std::vector<std::vector<std::string>> rows;
  cut_at(markup, {"</tr"}, [&](std::string_view part, bool last) {
    // Markup after the last row end still forms a row, such as one cut off by the end of the span.
    if (!last || !part.empty()) rows.push_back(parse_row(part));
  });
  return rows;
}

std::optional<double> next_amount(std::span<const std::string> cells, size_t& cursor) {
  for (; cursor < cells.size(); ++cursor) {
    const std::string_view cell = trim(cells[cursor]);
    if (cell.empty()) continue;
    // A dash counts as an amount, so an empty column keeps its place among the eight that parse
    // assigns by position.
    if (cell == "\u2014" || cell == "\u2013" || cell == "-") {
      ++cursor;
      return 0.0;
    }
    if (cell.size() >= 2 && cell.size() <= 4 && cell.front() == '(' && cell.back() == ')' &&
        std::all_of(cell.begin() + 1, cell.end() - 1, is_ascii_digit)) {
      continue;
    }
    std::optional<std::string> figure = figure_digits(cell, false);
    if (!figure || figure->empty()) continue;
    const std::string& taken = *figure;
    size_t used = 0;
    std::optional<double> v = read_plain_number(taken, used);
    // A figure read only in part is passed over rather than taken as a smaller number.
    if (!v || used != taken.size()) continue;
    ++cursor;
    return v;
  }
  return std::nullopt;
}

std::vector<CompensationRecord> parse(std::string_view document) {
  std::vector<CompensationRecord> out;
  const std::string lower = ascii_lower(document);
  size_t s = std::string::npos;
  size_t next_salary = find_text(lower, "salary"), next_total = find_text(lower, "total");
  for (size_t at = find_text(lower, "summary compensation table"); at != std::string::npos;
       at = find_text(lower, "summary compensation table", at + 26)) {
    const size_t end = floor_char_boundary(document, std::min(document.size(), at + kHeadingSpan));
    // Both words must stand in the raw span before the span is cleaned (the
    // cleaning joins no letters), so repeated headings cost no more than
    // two searches each.
    if (next_salary != std::string::npos && next_salary < at) next_salary = find_text(lower, "salary", at);
    if (next_total != std::string::npos && next_total < at) next_total = find_text(lower, "total", at);
    // npos is larger than any `end`, so a word that no longer occurs also rules the heading out.
    if (next_salary >= end || next_total >= end) continue;
    const std::string near = ascii_lower(clean_cell(document.substr(at, end - at)));
    // The raw search also hits words inside tags, such as an attribute value; only words left in
    // the visible text decide.
    if (find_text(near, "salary") != std::string::npos && find_text(near, "total") != std::string::npos) {
      s = at;
      break;
    }
  }
  if (s == std::string::npos) return out;
  const size_t end = floor_char_boundary(document, std::min(document.size(), s + kTableSpan));
  std::optional<std::pair<std::string, std::string>> executive;
  for (const std::vector<std::string>& row : split_cells(document.substr(s, end - s))) {
    if (row.size() < 3) continue;
    size_t year = 0;
    while (year < row.size() && !is_year_cell(trim(row[year]))) ++year;
    if (year == row.size()) continue;
    std::optional<std::pair<std::string, std::string>> named;
    for (size_t i = 0; i < year; ++i) {
      if (!is_name_cell(row[i])) continue;
      const std::string_view cell = row[i];
      const size_t comma = cell.find(',');
      named.emplace(std::string(trim(cell.substr(0, comma))),
                    comma == std::string_view::npos ? std::string() : std::string(trim(cell.substr(comma + 1))));
      break;
    }
    std::vector<double> amounts;
    size_t cursor = year + 1;
    while (std::optional<double> a = next_amount(row, cursor)) amounts.push_back(*a);
    // Checked before `executive` changes, so a row without amounts does not pass its name on to
    // the rows below.
    if (amounts.empty()) continue;
    if (named) executive = named;
    if (!executive) continue;
    CompensationRecord r;
    r.person_name = executive->first;
    r.position_title = executive->second;
    r.fiscal_year = std::string(trim(row[year]));
    // Eight amounts match the eight columns in order. With any other number only the ends are
    // assigned: 500000, 20000, 520000 gives salary 500000 and total 520000, and a single amount
    // fills both.
    if (amounts.size() == 8) {
      std::optional<double>* fields[] = {&r.salary,         &r.bonus,          &r.stock_awards,       &r.option_awards,
                                         &r.non_equity_incentive, &r.pension_change, &r.other_compensation, &r.total};
      for (size_t i = 0; i < 8; ++i) *fields[i] = amounts[i];
    } else {
      r.salary = amounts.front();
      r.total = amounts.back();
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace ombrix::sec::parsers::summary_compensation
