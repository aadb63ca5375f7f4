/*
 * Turns stored filing markup into plain text and picks item bodies, words and share counts out of
 * such text. The functions keep no state between calls: each scans its input from left to right,
 * and row_has_share_count leaves its position in the caller's cursor, so that repeated calls walk
 * along one row. The slices from split_whitespace_vec point into the caller's text, which must
 * outlive them; the other text results are copies.
 */
#include "sec/parsers/html_text.h"

#include "sec/parsers/chars.h"

namespace ombrix::sec::parsers {

namespace html_text {

std::string html_to_text(std::string_view html) {
  struct Entity {
    std::string_view text;
    std::string_view replacement;
  };
  static constexpr Entity kEntities[] = {
      {"&amp;", "&"}, {"&nbsp;", " "}, {"&#160;", " "}, {"&#8217;", "'"}, {"&#8216;", "'"},
  };
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<' && (in_tag || opens_tag(html, i))) {
      in_tag = true;
    } else if (c == '>') {
      out.push_back(' ');
      in_tag = false;
    } else if (in_tag) {
      // dropped with its tag
    } else if (c == '&') {
      const Entity* hit = nullptr;
      for (const Entity& e : kEntities) {
        if (html.substr(i, e.text.size()) == e.text) {
          hit = &e;
          break;
        }
      }
      if (hit) {
        out.append(hit->replacement);
        // The loop's own ++i takes the last byte, so "&amp;" advances 4 here and 1 there. The
        // replacement is not scanned again: "&amp;nbsp;" comes out as "&nbsp;".
        i += hit->text.size() - 1;
      } else {
        out.push_back('&');
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string strip_tags(std::string_view html, std::string_view gt_replacement) {
  std::string out;
  out.reserve(html.size());
  bool in_tag = false;
  for (size_t i = 0; i < html.size(); ++i) {
    const char c = html[i];
    if (c == '<' && (in_tag || opens_tag(html, i))) {
      in_tag = true;
    } else if (c == '>') {
      out.append(gt_replacement);
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> cut_item_sections(std::string_view text, std::string_view number) {
  const std::string upper = ascii_upper(text);
  const std::string heading = "ITEM " + std::string(number);
  const size_t at = find_text(upper, heading);
  if (at == std::string::npos) return std::nullopt;
  const std::string_view rest = text.substr(at + heading.size());
  // Offsets found in the upper-cased copy are used to cut the original, so both must have the same
  // length byte for byte.
  const std::string_view rest_upper = std::string_view(upper).substr(at + heading.size());
  size_t end = find_text(rest_upper, "ITEM ");
  if (end == std::string_view::npos) end = find_text(rest_upper, "\nSIGNATURE");
  if (end == std::string_view::npos) end = floor_char_boundary(rest, std::min<size_t>(2000, rest.size()));
  std::string_view body = rest.substr(0, std::min(end, rest.size()));
  // Drops what stands between the number and the title: for "Item 5.02. Departure" and number
  // "5.02" the ". " goes and the body starts at "Departure". A body without a letter or digit ends
  // up empty and gives none.
  size_t skip = 0;
  while (skip < body.size()) {
    size_t len = 0;
    if (is_alphanumeric(decode_at(body, skip, len))) break;
    skip += len;
  }
  body = trim(body.substr(skip));
  if (body.empty()) return std::nullopt;
  return std::string(body);
}

}  // namespace html_text

std::vector<std::string_view> split_whitespace_vec(std::string_view text) {
  std::vector<std::string_view> words;
  words.reserve(4);
  size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    size_t len = 0;
    const bool space = is_white_space(decode_at(text, pos, len));
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

std::optional<double> row_has_share_count(std::span<const std::string_view> cells, size_t& cursor) {
  for (; cursor < cells.size(); ++cursor) {
    const std::string_view cell = trim(cells[cursor]);
    bool ok = !cell.empty();
    double value = 0;
    bool any_digit = false;
    for (char c : cell) {
      if (is_ascii_digit(c)) {
        value = value * 10 + (c - '0');
        any_digit = true;
      } else if (c != ',' && c != ' ') {
        ok = false;
        break;
      }
    }
    // Of the cells "4.2%", "50" and "1,250" the first fails at its period, the second is under 100
    // and the third gives 1250.
    if (ok && any_digit && value >= 100) {
      // The return skips the loop's increment, so the cursor moves here; otherwise a caller's loop
      // would get this cell again without end.
      ++cursor;
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace ombrix::sec::parsers
