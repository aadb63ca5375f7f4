/*
 * Checks a line or a single object term against the N-Triples grammar and extracts the item
 * subject, the kind of predicate and the object's value. The scan functions form a recursive
 * descent over one string view: each takes pos by reference, moves it past its term on success and
 * leaves it alone on failure, and a failure refuses the whole line. parse_ntriples_line chains
 * subject, predicate, object and final dot, while parse_object_term enters at scan_object.
 * line_kind sorts lines by their first bytes without parsing them, and the remaining functions
 * turn literal text and item ids into values or test a name against a filter. No state is kept
 * between calls.
 */
#include "graph/io/ntriples/parser.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/text.h"
#include "graph/blueprint/csv_loader.h"

namespace ombrix::ntriples {

namespace {

// Spaces and tabs separate terms; CR and LF only end a line.
bool is_ws(char c) { return c == ' ' || c == '\t'; }

// Gives s.size() when only blanks are left, so callers test the bound before they read the byte
// there.
size_t skip_ws(std::string_view s, size_t pos) {
  while (pos < s.size() && is_ws(s[pos])) ++pos;
  return pos;
}

size_t find_gt(std::string_view s, size_t from) {
  // Without this test the unsigned length below would wrap when `from` lies past the end.
  if (from >= s.size()) return std::string_view::npos;
  const void* p = std::memchr(s.data() + from, '>', s.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

// The length picks at most one candidate, so an IRI costs one comparison at most. The four lengths
// must stay distinct: two equal ones would be duplicate case labels and not compile.
PredicateKind vocabulary_kind(std::string_view iri) {
  switch (iri.size()) {
    case kSchemaDescription.size(): return iri == kSchemaDescription ? PredicateKind::Description : PredicateKind::Other;
    case kRdfsLabel.size(): return iri == kRdfsLabel ? PredicateKind::Label : PredicateKind::Other;
    case kSkosAltLabel.size(): return iri == kSkosAltLabel ? PredicateKind::AltLabel : PredicateKind::Other;
    case kRdfType.size(): return iri == kRdfType ? PredicateKind::Type : PredicateKind::Other;
    default: return PredicateKind::Other;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// \uXXXX or \UXXXXXXXX after the backslash at s[pos - 1]: exactly that many
// hexadecimal digits naming a Unicode scalar value (no surrogate).
bool take_uchar(std::string_view s, size_t& pos, char32_t& cp) {
  const size_t count = s[pos] == 'u' ? 4 : 8;
  // pos stands on the 'u' or 'U', so this counts the bytes after it. The subtraction cannot wrap
  // while pos is inside s, which callers ensure.
  if (s.size() - pos - 1 < count) return false;
  uint32_t v = 0;
  for (size_t i = 1; i <= count; ++i) {
    int h = hex_value(s[pos + i]);
    if (h < 0) return false;
    v = v * 16 + uint32_t(h);
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
  pos += count + 1;
  cp = char32_t(v);
  return true;
}

// Bytes an IRI may not hold as they are: controls, space, <>"{}|^` and the
// backslash (which only begins a \u or \U escape).
constexpr auto kIriRefused = [] {
  // Bytes from 0x80 up stay false; scan_iri notes them separately and has the whole body checked
  // as UTF-8.
  std::array<bool, 256> t{};
  for (int c = 0; c <= 0x20; ++c) t[c] = true;
  for (unsigned char c : std::string_view("<>\"{}|^`\\")) t[c] = true;
  return t;
}();

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An absolute IRI between '<' at s[pos] and the next '>'; pos moves past it.
bool scan_iri(std::string_view s, size_t& pos, std::string_view& iri) {
  const size_t start = pos + 1;
  const size_t gt = find_gt(s, start);
  if (gt == std::string_view::npos) return false;
  std::string_view body = s.substr(start, gt - start);
  // The dumps' own namespaces are plain ASCII with a scheme: checked once here.
  constexpr std::string_view kWikidataHost = "http://www.wikidata.org/";
  // A known host prefix skips the scheme test and its own bytes; what follows it is still checked
  // byte by byte.
  size_t i = body.starts_with(kWikidataHost) ? kWikidataHost.size() : 0;
  bool scheme = i > 0, high = false;
  if (!scheme) {
    // scheme ":" first: a relative reference is no IRI here.
    if (body.empty() || !is_alpha(body[0])) return false;
    size_t j = 1;
    while (j < body.size() && (is_alpha(body[j]) || is_digit(body[j]) || body[j] == '+' || body[j] == '-' || body[j] == '.'))
      ++j;
    if (j >= body.size() || body[j] != ':') return false;
  }
  for (; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    if (c >= 0x80) {
      high = true;
    } else if (kIriRefused[c]) {
      if (c != '\\' || i + 1 >= body.size() || (body[i + 1] != 'u' && body[i + 1] != 'U')) return false;
      size_t at = i + 1;
      char32_t cp;
      if (!take_uchar(body, at, cp)) return false;
      // take_uchar leaves `at` just past the escape, and the loop's ++i adds the one taken off
      // here.
      i = at - 1;
    }
  }
  // Pure ASCII needs no UTF-8 check, so it runs only when a high byte was seen. The IRI is handed
  // out as written, with its escapes not decoded.
  if (high && !is_valid_utf8(body)) return false;
  iri = body;
  pos = gt + 1;
  return true;
}

bool pn_chars_base(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) || (c >= 0xD8 && c <= 0xF6) ||
         (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) || (c >= 0x37F && c <= 0x1FFF) ||
         (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) || (c >= 0x2C00 && c <= 0x2FEF) ||
         (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) || (c >= 0xFDF0 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0xEFFFF);
}
bool pn_chars_u(char32_t c) { return pn_chars_base(c) || c == '_'; }
bool pn_chars(char32_t c) {
  return pn_chars_u(c) || c == '-' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

// One code point of valid UTF-8 at s[pos], or none (pos unchanged).
std::optional<char32_t> code_point_at(std::string_view s, size_t& pos) {
  const unsigned char c = static_cast<unsigned char>(s[pos]);
  if (c < 0x80) {
    ++pos;
    return char32_t(c);
  }
  // A stray continuation byte such as 0x80 also gets length 2 here; the validity check below then
  // refuses it.
  const size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  if (pos + len > s.size() || !is_valid_utf8(s.substr(pos, len))) return std::nullopt;
  return next_code_point(s, pos);
}

// "_:" and a label at s[pos]; a label never ends in '.', which is given back
// (it is the line's final dot).
bool scan_bnode(std::string_view s, size_t& pos) {
  // At least one byte must follow "_:", so an empty label is refused.
  if (pos + 2 >= s.size() || s[pos] != '_' || s[pos + 1] != ':') return false;
  size_t p = pos + 2;
  auto first = code_point_at(s, p);
  if (!first || !(pn_chars_u(*first) || (*first >= '0' && *first <= '9'))) return false;
  // `end` trails p and advances only on characters other than '.'. For "_:a.b." p reaches 6 but
  // end stays at 5, so the inner dot belongs to the label and the last one is left for the caller.
  size_t end = p;
  while (p < s.size()) {
    size_t q = p;
    auto c = code_point_at(s, q);
    if (!c || !(pn_chars(*c) || *c == '.')) break;
    p = q;
    if (*c != '.') end = p;
  }
  pos = end;
  return true;
}

// '@' at s[pos]: a language of 1 to 8 letters, subtags of letters and digits,
// and an optional base direction "--ltr" or "--rtl". `lang` is the tag
// without the direction, which the loader does not keep.
bool scan_lang(std::string_view s, size_t& pos, std::string_view& lang) {
  size_t p = pos + 1;
  const size_t start = p;
  while (p < s.size() && is_alpha(s[p])) ++p;
  if (p == start || p - start > 8) return false;
  size_t tag_end = p;
  while (p < s.size() && s[p] == '-') {
    if (p + 1 < s.size() && s[p + 1] == '-') {
      // Cannot throw, since p + 1 is inside s. The test below also refuses a direction that runs
      // on: "en--ltr" gives lang "en", while "en--ltrx" fails.
      std::string_view dir = s.substr(p + 2, 3);
      if ((dir != "ltr" && dir != "rtl") || (p + 5 < s.size() && (is_alpha(s[p + 5]) || is_digit(s[p + 5]) || s[p + 5] == '-')))
        return false;
      p += 5;
      break;
    }
    const size_t sub = ++p;
    while (p < s.size() && (is_alpha(s[p]) || is_digit(s[p]))) ++p;
    if (p == sub) return false;
    tag_end = p;
  }
  lang = s.substr(start, tag_end - start);
  pos = p;
  return true;
}

constexpr std::string_view kRdfNs = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";

// A quoted literal at s[pos] with its tag or datatype (spaces and tabs may
// stand before either). ECHAR and UCHAR escapes only; raw LF and CR never.
bool scan_literal(std::string_view s, size_t& pos, ObjectTerm& out) {
  std::string value;
  size_t p = pos + 1;
  const size_t raw_start = p;
  bool high = false;
  for (;;) {
    // Bytes without an escape are appended as one run; only the escapes are decoded singly.
    const size_t run = p;
    while (p < s.size()) {
      const unsigned char c = static_cast<unsigned char>(s[p]);
      if (c == '"' || c == '\\' || c == '\n' || c == '\r') break;
      high |= c >= 0x80;
      ++p;
    }
    value.append(s.substr(run, p - run));
    if (p >= s.size() || s[p] == '\n' || s[p] == '\r') return false;  // unterminated
    if (s[p] == '"') break;
    if (++p >= s.size()) return false;
    switch (s[p]) {
      case 't': value.push_back('\t'); break;
      case 'b': value.push_back('\b'); break;
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 'f': value.push_back('\f'); break;
      case '"': value.push_back('"'); break;
      case '\'': value.push_back('\''); break;
      case '\\': value.push_back('\\'); break;
      case 'u':
      case 'U': {
        char32_t cp;
        if (!take_uchar(s, p, cp)) return false;
        append_utf8(value, cp);
        // take_uchar has already moved p past the digits, so the ++p after the switch must be
        // skipped or a character would be lost.
        continue;
      }
      default: return false;
    }
    ++p;
  }
  // Checks the raw text rather than the decoded value: escapes are ASCII there, and take_uchar has
  // already limited them to scalar values.
  if (high && !is_valid_utf8(s.substr(raw_start, p - raw_start))) return false;
  ++p;  // the closing quote
  // Only a look ahead: a plain literal sets pos right after its closing quote and leaves the
  // blanks to the caller.
  const size_t after = skip_ws(s, p);
  if (after < s.size() && s[after] == '@') {
    std::string_view lang;
    size_t q = after;
    if (!scan_lang(s, q, lang)) return false;
    out = term::LangLiteral{std::move(value), std::string(lang)};
    pos = q;
    return true;
  }
  if (after + 1 < s.size() && s[after] == '^' && s[after + 1] == '^') {
    size_t q = skip_ws(s, after + 2);
    std::string_view dt;
    if (q >= s.size() || s[q] != '<' || !scan_iri(s, q, dt)) return false;
    // These two name literals with a language; written as a datatype they
    // have none, which no literal can be.
    if (dt.starts_with(kRdfNs) && (dt.substr(kRdfNs.size()) == "langString" || dt.substr(kRdfNs.size()) == "dirLangString"))
      return false;
    out = term::TypedLiteral{std::move(value), std::string(dt)};
    pos = q;
    return true;
  }
  out = term::Literal{std::move(value)};
  pos = p;
  return true;
}

// Triple terms nest; deeper than this a line is refused rather than parsed
// on an ever deeper stack.
constexpr int kMaxTermDepth = 64;

bool scan_object(std::string_view s, size_t& pos, ObjectTerm& out, int depth);

// "<<(" subject predicate object ")>>" at s[pos]: the term is kept as Other.
bool scan_triple_term(std::string_view s, size_t& pos, int depth) {
  // The outermost term has depth 0, so 64 levels are accepted and the 65th is refused.
  if (depth >= kMaxTermDepth) return false;
  size_t p = skip_ws(s, pos + 3);
  std::string_view iri;
  if (p >= s.size()) return false;
  if (s[p] == '<') {
    if (!scan_iri(s, p, iri)) return false;
  } else if (!scan_bnode(s, p)) {
    return false;
  }
  p = skip_ws(s, p);
  if (p >= s.size() || s[p] != '<' || !scan_iri(s, p, iri)) return false;
  p = skip_ws(s, p);
  // The nested object is parsed only to check it and find its end; its value is dropped.
  ObjectTerm inner;
  if (!scan_object(s, p, inner, depth + 1)) return false;
  p = skip_ws(s, p);
  if (s.substr(p, 3) != ")>>") return false;
  pos = p + 3;
  return true;
}

bool scan_object(std::string_view s, size_t& pos, ObjectTerm& out, int depth) {
  if (pos >= s.size()) return false;
  const char c = s[pos];
  if (c == '"') return scan_literal(s, pos, out);
  if (c == '_') {
    if (!scan_bnode(s, pos)) return false;
    out = term::Other{};
    return true;
  }
  if (c != '<') return false;
  // Has to be tested before scan_iri, which would refuse the second '<' as a byte no IRI may hold.
  if (s.substr(pos, 3) == "<<(") {
    if (!scan_triple_term(s, pos, depth)) return false;
    out = term::Other{};
    return true;
  }
  std::string_view iri;
  if (!scan_iri(s, pos, iri)) return false;
  // Only the 'Q' is checked, not the digits after it; the size test makes sure there is a byte to
  // look at. The entity keeps the id alone, such as "Q42".
  if (iri.size() > kEntityNs.size() && iri.starts_with(kEntityNs) && iri[kEntityNs.size()] == 'Q')
    out = term::Entity{std::string(iri.substr(kEntityNs.size()))};
  else
    out = term::Other{};
  return true;
}

}  // namespace

// Blank lines, comments and invalid lines all give none, so a caller that must tell them apart
// needs line_kind as well. A valid line whose subject is a blank node or another IRI still gives a
// triple, with subject left at its default.
std::optional<ParsedTriple> parse_ntriples_line(std::string_view line) {
  size_t e = line.size();
  while (e > 0 && (line[e - 1] == '\n' || line[e - 1] == '\r')) --e;
  const std::string_view s = line.substr(0, e);
  size_t pos = skip_ws(s, 0);
  if (pos >= s.size() || s[pos] == '#') return std::nullopt;
  ParsedTriple t;
  std::string_view subj;
  if (s[pos] == '<') {
    if (!scan_iri(s, pos, subj)) return std::nullopt;
    if (subj.size() > kEntityNs.size() && subj.starts_with(kEntityNs) && subj[kEntityNs.size()] == 'Q')
      t.subject = subj.substr(kEntityNs.size());
  } else if (!scan_bnode(s, pos)) {
    return std::nullopt;
  }
  pos = skip_ws(s, pos);
  std::string_view pred;
  if (pos >= s.size() || s[pos] != '<' || !scan_iri(s, pos, pred)) return std::nullopt;
  // A direct property needs a code that begins with 'P'; any other IRI in that namespace is a
  // valid predicate of kind Other.
  if (pred.size() >= kDirectPropNs.size() && pred.starts_with(kDirectPropNs)) {
    std::string_view code = pred.substr(kDirectPropNs.size());
    if (!code.empty() && code[0] == 'P') {
      t.kind = PredicateKind::DirectProperty;
      t.property = code;
    } else {
      t.kind = PredicateKind::Other;
    }
  } else {
    t.kind = vocabulary_kind(pred);
  }
  pos = skip_ws(s, pos);
  if (!scan_object(s, pos, t.object, 0)) return std::nullopt;
  pos = skip_ws(s, pos);
  if (pos >= s.size() || s[pos] != '.') return std::nullopt;
  // After the final dot only blanks or a comment may follow; a second statement on the line
  // refuses it.
  pos = skip_ws(s, pos + 1);
  if (pos < s.size() && s[pos] != '#') return std::nullopt;
  return t;
}

// The text must be one object and nothing more, apart from spaces and tabs around it. Malformed
// text and trailing bytes both give Other, so the result does not tell a bad term from a blank
// node.
ObjectTerm parse_object_term(std::string_view text) {
  size_t pos = skip_ws(text, 0);
  ObjectTerm out;
  if (!scan_object(text, pos, out, 0) || skip_ws(text, pos) != text.size()) return term::Other{};
  return out;
}

// Judges a line from its first bytes, which may be cut off anywhere. None means that more bytes
// are needed: so far there are only blanks, a CR at the very end or an unfinished item prefix.
std::optional<LineKind> line_kind_of_start(std::string_view start) {
  if (start.starts_with(kItemLinePrefix)) return LineKind::Item;
  size_t p = skip_ws(start, 0);
  if (p >= start.size()) return std::nullopt;
  const char c = start[p];
  if (c == '#' || c == '\n') return LineKind::Skip;
  if (c == '\r') {
    // A CR is part of a blank line only when LF follows, so the next byte has to be seen first.
    if (p + 1 >= start.size()) return std::nullopt;
    return start[p + 1] == '\n' ? std::optional(LineKind::Skip) : std::optional(LineKind::Other);
  }
  std::string_view rest = start.substr(p);
  // The prefix is compared again after leading blanks, so an indented item line is still an Item.
  if (rest.size() >= kItemLinePrefix.size()) return rest.starts_with(kItemLinePrefix) ? LineKind::Item : LineKind::Other;
  return kItemLinePrefix.starts_with(rest) ? std::nullopt : std::optional(LineKind::Other);
}

// Takes a whole line, so an undecided start is final here: "  " and "  \r" are Skip, a line that
// stops inside the item prefix is Other.
LineKind line_kind(std::string_view line) {
  if (auto k = line_kind_of_start(line)) return *k;
  // Only spaces and tabs (and maybe a CR), or the start of an item IRI that
  // the line ends in.
  size_t p = skip_ws(line, 0);
  return p >= line.size() || line.substr(p) == "\r" ? LineKind::Skip : LineKind::Other;
}

// Never fails: a datatype outside the XSD namespace, a type not listed here or text that its
// parser refuses keeps the original text as a string.
Value parse_xsd_literal(std::string_view text, std::string_view datatype) {
  if (!datatype.starts_with(kXsdNs)) return Value::string(std::string(text));
  std::string_view local = datatype.substr(kXsdNs.size());
  if (local == "float" || local == "double") {
    if (auto d = blueprint::parse_f64(text)) return Value::float64(*d);
  } else if (local == "integer") {
    if (auto i = blueprint::parse_i64(text)) return Value::int64(*i);
  } else if (local == "decimal") {
    std::string_view rest = text;
    while (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    // Whole decimals become integers and the rest floats, so "+5" gives int64 5 and "2.5" gives
    // float64 2.5. Plus signs are dropped from `rest` only, and the string fallback keeps them.
    if (auto i = blueprint::parse_i64(rest)) return Value::int64(*i);
    if (auto d = blueprint::parse_f64(rest)) return Value::float64(*d);
  } else if (local == "boolean") {
    if (text == "true" || text == "1") return Value::boolean(true);
    if (text == "false" || text == "0") return Value::boolean(false);
  }
  return Value::string(std::string(text));
}

// No set means no filter and allows everything; a set that is present but empty allows nothing.
bool filter_allows(std::string_view text, const std::optional<NameSet>& set) {
  if (!set) return true;
  if (set->empty()) return false;
  return set->contains(absl::string_view(text.data(), text.size()));
}

// The lenient reading: one '+' and leading zeros are accepted, so "Q+007" gives 7. Use
// canonical_q_number where the id must have a single spelling.
std::optional<uint32_t> q_number(std::string_view qid) {
  if (qid.size() < 2 || qid[0] != 'Q') return std::nullopt;
  std::string_view d = qid.substr(1);
  if (d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    // Tested after each digit, so v stays far below the 64-bit limit however long the input is.
    // 4294967295 itself is accepted.
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

// Accepts one spelling per number: no sign, and no leading zero except in "Q0" itself. Two
// different strings therefore never give the same number.
std::optional<uint32_t> canonical_q_number(std::string_view qid) {
  // 11 bytes are 'Q' and ten digits, at most 9999999999, so the loop cannot overflow 64 bits and
  // needs no test of its own.
  if (qid.size() < 2 || qid.size() > 11 || qid[0] != 'Q') return std::nullopt;
  if (qid[1] == '0' && qid.size() > 2) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 1; i < qid.size(); ++i) {
    char c = qid[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  // Unlike q_number this refuses 4294967295 too; the largest result is 4294967294.
  if (v >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace ombrix::ntriples
