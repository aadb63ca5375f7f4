/*
 * Pulls pay-ratio, proposal and audit-fee records out of proxy text by searching for fixed phrases
 * and reading the numbers near them. Each parser first builds a Flat, which holds the text without
 * markup and whitespace runs next to its lower-case copy. Phrases are looked up in the lower-case
 * copy and the hits serve as byte offsets into the other, so the two must stay equal in length.
 * The pay-ratio and fee parsers return nothing when their key figures are absent, while the
 * proposal parser returns an empty list.
 */
#include "sec/parsers/proxy_governance.h"

#include <charconv>
#include <cstring>
#include <set>

#include "sec/parsers/amounts.h"
#include "sec/parsers/chars.h"

namespace ombrix::sec::parsers::proxy_governance {

namespace {

// Accepted numbers run from 1 to 20 without repeats, so reaching this count means that each number
// is taken and the scan can stop.
constexpr size_t kMaxProposals = 20;

bool is_boundary(std::string_view s, size_t pos) { return pos >= s.size() || floor_char_boundary(s, pos) == pos; }

size_t find_from(std::string_view lower, std::string_view phrase, size_t from = 0) {
  return from > lower.size() ? std::string_view::npos : find_text(lower, phrase, from);
}

// A number from digits and periods read backwards from `end` (commas
// dropped), not leaving [start, end).
std::optional<double> number_before(std::string_view s, size_t start, size_t end) {
  // The bytes just before `end` must belong to the number: for "ratio of 1,250 to 1" with `end` at
  // the space before "to", the run is "1,250" and `kept` becomes "1250".
  size_t b = end;
  while (b > start && (is_ascii_digit(s[b - 1]) || s[b - 1] == ',' || s[b - 1] == '.')) --b;
  std::string kept;
  for (size_t i = b; i < end; ++i) {
    if (s[i] != ',') kept.push_back(s[i]);
  }
  size_t used = 0;
  std::optional<double> v = read_plain_number(kept, used);
  if (!v || used != kept.size()) return std::nullopt;
  return v;
}

struct Flat {
  // `text` must stay declared before `lower`: members are initialized in declaration order and
  // `lower` is built from `text`.
  std::string text;
  std::string lower;
  explicit Flat(std::string_view doc) : text(normalize(doc)), lower(ascii_lower(text)) {}
};

bool is_title_skip(char32_t cp, bool open_paren) {
  return is_white_space(cp) || cp == '#' || cp == ')' || cp == '-' || cp == '.' || cp == ':' || cp == 0x2014 ||
         (open_paren && cp == '(');
}

size_t skip_chars(std::string_view s, size_t pos, size_t end, bool open_paren) {
  while (pos < end) {
    size_t len = 0;
    if (!is_title_skip(decode_at(s, pos, len), open_paren)) break;
    pos += len;
  }
  return pos;
}

}  // namespace

std::string normalize(std::string_view doc) {
  // One pass: markup, entities and whitespace runs at once, written into a
  // buffer of the input's size (nothing here grows the text).
  std::string out(doc.size(), '\0');
  // The writer cannot pass the end of the buffer: a space is owed only after at least one input
  // byte was consumed for it, and each replacement is no longer than its source. A new entity must
  // keep to this.
  char* w = out.data();
  char* const begin = w;
  bool pending = false;
  auto space = [&] { pending = true; };
  auto put = [&](const char* p, size_t n) {
    // The owed space is written just before the next visible character, so runs collapse to one
    // space, and leading and trailing space never reaches the output.
    if (pending && w != begin) *w++ = ' ';
    pending = false;
    for (size_t k = 0; k < n; ++k) *w++ = p[k];
  };
  bool in_tag = false;
  const size_t n = doc.size();
  for (size_t i = 0; i < n;) {
    const char c = doc[i];
    // A "<" that does not open a tag falls through and is kept as text, while a ">" becomes a
    // space even outside a tag.
    if (c == '<' && (in_tag || opens_tag(doc, i))) {
      in_tag = true;
      ++i;
    } else if (c == '>') {
      space();
      in_tag = false;
      ++i;
    } else if (in_tag) {
      // Straight to the end of the tag.
      const void* gt = std::memchr(doc.data() + i, '>', n - i);
      // Stops on the ">" itself so that the branch above closes the tag. Without one, the rest of
      // the document is dropped.
      i = gt ? size_t(static_cast<const char*>(gt) - doc.data()) : n;
    } else if (c == '&' && doc.substr(i, 5) == "&amp;") {
      // Decoded once and not scanned again: "&amp;nbsp;" comes out as the text "&nbsp;".
      put("&", 1);
      i += 5;
    } else if (c == '&' && (doc.substr(i, 6) == "&nbsp;" || doc.substr(i, 6) == "&#160;")) {
      space();
      i += 6;
    } else if (static_cast<unsigned char>(c) < 0x80) {
      if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
        space();
      } else {
        put(&c, 1);
      }
      ++i;
    } else {
      size_t len = 1;
      if (is_white_space(decode_multibyte_at(doc, i, len))) {
        space();
      } else {
        put(doc.data() + i, len);
      }
      i += len;
    }
  }
  out.resize(size_t(w - begin));
  return out;
}

std::optional<double> dollar_amount_at(std::string_view flat, size_t pos, size_t window) {
  if (pos > flat.size()) return std::nullopt;
  const size_t end = std::min(flat.size(), pos + std::min(window, flat.size()));
  if (!is_boundary(flat, pos) || !is_boundary(flat, end)) return std::nullopt;
  const std::string_view w = flat.substr(pos, end - pos);
  const size_t dollar = w.find('$');
  if (dollar == std::string_view::npos) return std::nullopt;
  size_t used = 0;
  return read_plain_number(trim_start(w.substr(dollar + 1)), used);
}

std::optional<std::string> latest_year(std::string_view flat, size_t start, size_t window) {
  if (start > flat.size()) return std::nullopt;
  const size_t end = std::min(flat.size(), start + std::min(window, flat.size()));
  if (!is_boundary(flat, start) || !is_boundary(flat, end) || end - start < 4) return std::nullopt;
  const std::string_view w = flat.substr(start, end - start);
  int best = -1;
  for (size_t i = 0; i < w.size();) {
    if (!is_ascii_digit(w[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < w.size() && is_ascii_digit(w[j])) ++j;
    // The whole run of digits is measured first, so "20240315" is passed over and not read as
    // 2024. In "fiscal 2022 and 2023" the result is "2023".
    if (j - i == 4) {
      const int y = (w[i] - '0') * 1000 + (w[i + 1] - '0') * 100 + (w[i + 2] - '0') * 10 + (w[i + 3] - '0');
      if (y >= 2010 && y <= 2099 && y > best) best = y;
    }
    i = j;
  }
  if (best < 0) return std::nullopt;
  return std::to_string(best);
}

namespace {

// True when the lower-case `text` names the chief executive: "ceo" as a
// word, "chief executive" or "principal executive".
bool names_chief_executive(std::string_view text) {
  if (text.find("chief executive") != std::string_view::npos ||
      text.find("principal executive") != std::string_view::npos) {
    return true;
  }
  for (size_t at = text.find("ceo"); at != std::string_view::npos; at = text.find("ceo", at + 3)) {
    const bool starts = at == 0 || !is_ascii_letter(text[at - 1]);
    const bool ends = at + 3 >= text.size() || !is_ascii_letter(text[at + 3]);
    if (starts && ends) return true;
  }
  return false;
}

// The first dollar amount after a "median employee" that belongs to it: one
// with the chief executive named between the phrase and the amount ("... of
// our CEO to the median employee was 250 to 1. CEO total compensation
// $5,000,000") is the CEO's, so the next mention is tried instead.
std::optional<double> median_employee_amount(std::string_view t, std::string_view l) {
  constexpr std::string_view kPhrase = "median employee";
  constexpr size_t kWindow = 400;
  for (size_t m = find_text(l, kPhrase); m != std::string_view::npos; m = find_from(l, kPhrase, m + kPhrase.size())) {
    const size_t dollar = t.find('$', m);
    if (dollar == std::string_view::npos || dollar >= m + kWindow) continue;
    // The length cannot underflow, since the phrase holds no "$" and the dollar sign therefore
    // lies after it.
    if (names_chief_executive(l.substr(m + kPhrase.size(), dollar - m - kPhrase.size()))) continue;
    return dollar_amount_at(t, m, kWindow);
  }
  return std::nullopt;
}

}  // namespace

std::optional<PayRatioRecord> parse_pay_ratio(std::string_view document) {
  const Flat f(document);
  const std::string_view t = f.text, l = f.lower;
  if (find_text(l, "pay ratio") == std::string_view::npos && find_text(l, "median employee") == std::string_view::npos) {
    return std::nullopt;
  }
  PayRatioRecord r;
  // A plain search also hits words such as "corporation", so a hit counts only when a number in
  // range stands directly before one of the forms. Hits are tried in document order until one
  // gives a ratio.
  for (size_t p = find_text(l, "ratio"); p != std::string_view::npos && !r.ratio; p = find_from(l, "ratio", p + 5)) {
    const size_t end = floor_char_boundary(t, std::min(t.size(), p + 220));
    const std::string_view window = l.substr(p, end - p);
    for (std::string_view form : {" to 1", "-to-1", ": 1", ":1"}) {
      const size_t at = find_text(window, form);
      if (at == std::string_view::npos) continue;
      std::optional<double> v = number_before(t, p, p + at);
      // Values from 1900 to 2100 are taken for years: in "pay ratio for 2023: 1" the form ": 1"
      // finds 2023, which is refused, and the next form is tried.
      if (v && *v >= 2 && *v <= 100000 && !(*v >= 1900 && *v <= 2100)) {
        r.ratio = v;
        break;
      }
    }
  }
  r.median_employee_comp = median_employee_amount(t, l);
  size_t ceo = find_text(l, "our ceo");
  if (ceo == std::string_view::npos) ceo = find_text(l, "chief executive officer");
  if (ceo != std::string_view::npos) r.ceo_total_comp = dollar_amount_at(t, ceo, 400);
  if (!r.ratio && !r.median_employee_comp) return std::nullopt;
  if (const size_t q = find_text(l, "pay ratio"); q != std::string_view::npos) {
    // Looks 200 bytes to either side of the start of the first "pay ratio", or at the first 400
    // bytes when the phrase stands nearer the beginning.
    r.fiscal_year = latest_year(t, q >= 200 ? q - 200 : 0, 400).value_or("");
  }
  return r;
}

std::vector<ProposalRecord> parse_proposals(std::string_view document) {
  static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
      {"one", "1"}, {"two", "2"},   {"three", "3"}, {"four", "4"}, {"five", "5"},
      {"six", "6"}, {"seven", "7"}, {"eight", "8"}, {"nine", "9"}, {"ten", "10"}};
  const Flat f(document);
  const std::string_view t = f.text, l = f.lower;
  std::vector<ProposalRecord> out;
  std::set<std::string> produced;
  for (size_t u = find_text(l, "proposal "); u != std::string_view::npos && out.size() < kMaxProposals;
       u = find_from(l, "proposal ", u + 9)) {
    const size_t from = u + 9;
    const size_t end = floor_char_boundary(t, std::min(t.size(), u + 169));
    size_t p = skip_chars(t, from, end, false);
    if (p >= end) continue;
    // "Proposal No. 1", "Proposal Number 2:"
    for (std::string_view word : {"number", "no"}) {
      const size_t w = word.size();
      // The character after the word keeps "not" or "nomination" from being read as "no".
      if (l.substr(p, w) == word && p + w < end && (t[p + w] == '.' || t[p + w] == ':' || t[p + w] == ' ')) {
        p = skip_chars(t, p + w + 1, end, false);
        break;
      }
    }
    if (p >= end) continue;
    std::string number;
    if (is_ascii_digit(t[p])) {
      size_t q = p;
      while (q < end && is_ascii_digit(t[q])) ++q;
      int v = 0;
      const auto [ptr, ec] = std::from_chars(t.data() + p, t.data() + q, v);
      // Too many digits for an int fail in from_chars, and converting back through to_string turns
      // "01" into "1", so both spellings share one entry.
      if (ec != std::errc() || v < 1 || v > 20) continue;
      number = std::to_string(v);
    } else {
      size_t q = p;
      while (q < end && is_ascii_letter(t[q])) ++q;
      const std::string_view word = l.substr(p, q - p);
      for (const auto& [name, digits] : kWords) {
        if (word == name) number = std::string(digits);
      }
      if (number.empty()) continue;
    }
    // The number enters the set only once a title was accepted, so a mention with a title of three
    // bytes or fewer leaves it free for a later mention.
    if (produced.contains(number)) continue;
    const std::string_view window = t.substr(from, end - from);
    const size_t hit = find_text(window, number);
    size_t title_start = hit == std::string_view::npos ? from : from + hit + number.size();
    // For "Proposal No. 2: Approval of Plan. The Board" the hit is the "2", the ": " is skipped,
    // and the title runs to the period, giving "Approval of Plan".
    title_start = skip_chars(t, title_start, end, true);
    size_t title_end = title_start;
    while (title_end < end && t[title_end] != '\n' && t[title_end] != '.' && title_end - title_start < 110) {
      size_t len = 0;
      decode_at(t, title_end, len);
      title_end += len;
    }
    title_end = std::min(title_end, end);
    const std::string_view title = trim(t.substr(title_start, title_end - title_start));
    if (title.size() <= 3) continue;
    const size_t span_end = std::min(l.size(), u + 700);
    const std::string_view span = l.substr(u, span_end - u);
    ProposalRecord r;
    r.proposal_number = number;
    r.description = std::string(title);
    auto has = [&](std::string_view phrase) { return find_text(span, phrase) != std::string_view::npos; };
    // AGAINST is tested first, so a span that holds both wordings is recorded as AGAINST; with
    // none of the listed wordings the field stays empty.
    if (has("recommends a vote against") || has("recommends you vote against")) {
      r.board_recommendation = "AGAINST";
    } else if (has("recommends a vote for") || has("recommends you vote for") || has("recommends that")) {
      r.board_recommendation = "FOR";
    }
    r.proposal_type = has("shareholder proposal") || has("stockholder proposal") ? "shareholder" : "company";
    produced.insert(number);
    out.push_back(std::move(r));
  }
  return out;
}

std::optional<AuditFeeRecord> parse_audit_fees(std::string_view document) {
  // Order matters: the first listed name found anywhere in the original-case text wins, so a
  // longer name must stand before a shorter one that it contains.
  static constexpr std::string_view kFirms[] = {"PricewaterhouseCoopers", "Ernst & Young", "Deloitte & Touche",
                                                "Deloitte",               "KPMG",          "Grant Thornton",
                                                "BDO USA",                "RSM US",        "Marcum",
                                                "Crowe"};
  const Flat f(document);
  const std::string_view t = f.text, l = f.lower;
  const size_t a = find_text(l, "audit fees");
  if (a == std::string_view::npos) return std::nullopt;
  std::optional<double> audit = dollar_amount_at(t, a, 160);
  // The first "audit fees" decides: with no dollar amount in its 160 bytes, or one below 50000, no
  // record is made.
  if (!audit || *audit < 50000) return std::nullopt;
  AuditFeeRecord r;
  r.audit_fees = *audit;
  auto amount_of = [&](std::initializer_list<std::string_view> phrases) -> std::optional<double> {
    for (std::string_view phrase : phrases) {
      // The first phrase present settles the result, even when no amount follows it; later phrases
      // are tried only if it is absent.
      if (const size_t p = find_text(l, phrase); p != std::string_view::npos) return dollar_amount_at(t, p, 160);
    }
    return std::nullopt;
  };
  r.audit_related_fees = amount_of({"audit-related fees", "audit related fees"});
  r.tax_fees = amount_of({"tax fees"});
  r.other_fees = amount_of({"all other fees", "other fees"});
  for (std::string_view firm : kFirms) {
    if (find_text(t, firm) != std::string_view::npos) {
      r.auditor_name = std::string(firm);
      break;
    }
  }
  r.fiscal_year = latest_year(t, a >= 300 ? a - 300 : 0, 360).value_or("");
  return r;
}

}  // namespace ombrix::sec::parsers::proxy_governance
