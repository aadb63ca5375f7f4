#include "sec/parsers/eightk.h"

#include <algorithm>
#include <set>

#include "sec/parsers/chars.h"
#include "sec/parsers/html_text.h"

namespace ombrix::sec::parsers::eightk {

namespace {

// Tags dropped without a trace ("<td>Item</td><td>5.02</td>" reads
// "Item5.02"), then the space entities.
std::string plain_text(std::string_view doc) {
  std::string out = html_text::strip_tags(doc, "");
  for (std::string_view entity : {"&nbsp;", "&#160;", "&#xa0;", "&#xA0;"}) out = replace_all(out, entity, " ");
  return out;
}

// The item of one part of text that followed "Item ", if it starts with a
// code such as "5.02" and a title in capitals.
bool read_item(std::string_view part, EightKItem& item) {
  // The code: the first token (up to whitespace or a period), a period, and
  // the digits right after that first separator.
  size_t sep = 0;
  size_t sep_len = 0;
  while (sep < part.size()) {
    const char32_t cp = decode_at(part, sep, sep_len);
    if (cp == '.' || is_white_space(cp)) break;
    sep += sep_len;
  }
  if (sep >= part.size()) return false;
  const std::string_view token = part.substr(0, sep);
  size_t d = sep + sep_len;
  while (d < part.size() && is_ascii_digit(part[d])) ++d;
  const std::string_view digits = part.substr(sep + sep_len, d - sep - sep_len);
  if (token.size() != 1 || !is_ascii_digit(token[0]) || digits.size() != 2) return false;
  std::string code = std::string(token) + "." + std::string(digits);
  // The title: after the code, past whitespace and periods, from a capital
  // up to the next period or line feed.
  size_t t = code.size();
  while (t < part.size()) {
    size_t len = 0;
    const char32_t cp = decode_at(part, t, len);
    if (cp != '.' && !is_white_space(cp)) break;
    t += len;
  }
  if (t >= part.size() || !is_ascii_upper(part[t])) return false;
  const size_t end = part.find_first_of(".\n", t);
  item.item_code = std::move(code);
  item.description = std::string(trim(part.substr(t, end == std::string_view::npos ? std::string_view::npos : end - t)));
  return true;
}

}  // namespace

std::vector<EightKItem> parse_items(std::string_view document) {
  const std::string text = plain_text(document);
  // Headings are matched in any letter case ("ITEM 5.02" is as common as
  // "Item 5.02").
  const std::string lower = ascii_lower(text);
  std::vector<EightKItem> items;
  std::set<std::string> seen;
  size_t start = 0;
  while (true) {
    const size_t next = find_text(lower, "item ", start);
    const std::string_view part =
        std::string_view(text).substr(start, next == std::string::npos ? std::string::npos : next - start);
    EightKItem item;
    if (read_item(part, item) && seen.insert(item.item_code).second) items.push_back(std::move(item));
    if (next == std::string::npos) break;
    start = next + 5;
  }
  std::stable_sort(items.begin(), items.end(), [](const EightKItem& a, const EightKItem& b) {
    return a.item_code != b.item_code ? a.item_code < b.item_code : a.description < b.description;
  });
  return items;
}

}  // namespace ombrix::sec::parsers::eightk
