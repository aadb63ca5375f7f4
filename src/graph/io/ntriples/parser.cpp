#include "graph/io/ntriples/parser.h"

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

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

size_t find_gt(std::string_view s, size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  const void* p = std::memchr(s.data() + from, '>', s.size() - from);
  return p ? static_cast<size_t>(static_cast<const char*>(p) - s.data()) : std::string_view::npos;
}

PredicateKind vocabulary_kind(std::string_view iri) {
  switch (iri.size()) {
    case kSchemaDescription.size(): return iri == kSchemaDescription ? PredicateKind::Description : PredicateKind::Other;
    case kRdfsLabel.size(): return iri == kRdfsLabel ? PredicateKind::Label : PredicateKind::Other;
    case kSkosAltLabel.size(): return iri == kSkosAltLabel ? PredicateKind::AltLabel : PredicateKind::Other;
    case kRdfType.size(): return iri == kRdfType ? PredicateKind::Type : PredicateKind::Other;
    default: return PredicateKind::Other;
  }
}

int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return int(c - '0');
  if (c >= 'a' && c <= 'f') return int(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return int(c - 'A' + 10);
  return -1;
}

// Reads `count` characters at `pos` as a hexadecimal number (one leading '+'
// allowed) and appends the character when it is a Unicode scalar value.
// The characters are consumed either way.
void take_hex_escape(std::string_view s, size_t& pos, int count, std::string& out) {
  uint64_t v = 0;
  bool ok = true;
  int digits = 0;
  for (int i = 0; i < count && pos < s.size(); ++i) {
    char32_t c = next_code_point(s, pos);
    if (i == 0 && c == '+') continue;
    int h = hex_value(c);
    if (h < 0) ok = false;
    else v = v * 16 + uint64_t(h);
    ++digits;
  }
  if (!ok || digits == 0) return;
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return;
  append_utf8(out, char32_t(v));
}

ObjectTerm parse_literal(std::string_view s) {
  // s begins with '"'.
  std::string value;
  size_t pos = 1;
  bool closed = false;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == '"') {
      closed = true;
      ++pos;
      break;
    }
    if (c != '\\') {
      size_t start = pos;
      next_code_point(s, pos);
      value.append(s.substr(start, pos - start));
      continue;
    }
    ++pos;  // the backslash
    if (pos >= s.size()) break;  // a trailing backslash is dropped
    size_t start = pos;
    char32_t e = next_code_point(s, pos);
    switch (e) {
      case 'n': value.push_back('\n'); break;
      case 'r': value.push_back('\r'); break;
      case 't': value.push_back('\t'); break;
      case '"': value.push_back('"'); break;
      case '\\': value.push_back('\\'); break;
      case 'u': take_hex_escape(s, pos, 4, value); break;
      case 'U': take_hex_escape(s, pos, 8, value); break;
      default:
        value.push_back('\\');
        value.append(s.substr(start, pos - start));
    }
  }
  if (!closed) return term::Literal{std::move(value)};
  std::string_view rest = s.substr(pos);
  if (!rest.empty() && rest[0] == '@') return term::LangLiteral{std::move(value), std::string(rest.substr(1))};
  if (rest.starts_with("^^<")) {
    std::string_view dt = rest.substr(3);
    while (!dt.empty() && dt.back() == '>') dt.remove_suffix(1);
    return term::TypedLiteral{std::move(value), std::string(dt)};
  }
  return term::Literal{std::move(value)};
}

}  // namespace

std::optional<ParsedTriple> parse_ntriples_line(std::string_view line) {
  size_t b = 0, e = line.size();
  while (b < e && is_ws(line[b])) ++b;
  while (e > b && is_ws(line[e - 1])) --e;
  if (b == e) return std::nullopt;
  std::string_view s = line.substr(b, e - b);
  if (s[0] != '<') return std::nullopt;
  size_t sgt = find_gt(s, 1);
  if (sgt == std::string_view::npos) return std::nullopt;
  if (sgt + 2 >= s.size() || s[sgt + 1] != ' ' || s[sgt + 2] != '<') return std::nullopt;
  std::string_view subj_iri = s.substr(1, sgt - 1);
  ParsedTriple t;
  if (subj_iri.size() > kEntityNs.size() && subj_iri.starts_with(kEntityNs) && subj_iri[kEntityNs.size()] == 'Q')
    t.subject = subj_iri.substr(kEntityNs.size());
  size_t pstart = sgt + 3;
  size_t pgt = find_gt(s, pstart);
  if (pgt == std::string_view::npos) return std::nullopt;
  if (pgt + 1 >= s.size() || s[pgt + 1] != ' ') return std::nullopt;
  std::string_view pred = s.substr(pstart, pgt - pstart);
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
  if (s.back() != '.') return std::nullopt;
  size_t oend = s.size() - 1;
  size_t ostart = pgt + 2;
  while (oend > ostart && is_ws(s[oend - 1])) --oend;
  if (ostart >= oend) return std::nullopt;
  std::string_view obj = s.substr(ostart, oend - ostart);
  if (!is_valid_utf8(obj)) return std::nullopt;
  t.object = parse_object_term(obj);
  return t;
}

ObjectTerm parse_object_term(std::string_view text) {
  if (text.empty()) return term::Other{};
  if (text[0] == '"') return parse_literal(text);
  if (text[0] == '<') {
    while (!text.empty() && text.front() == '<') text.remove_prefix(1);
    while (!text.empty() && text.back() == '>') text.remove_suffix(1);
    if (text.size() > kEntityNs.size() && text.starts_with(kEntityNs) && text[kEntityNs.size()] == 'Q')
      return term::Entity{std::string(text.substr(kEntityNs.size()))};
    return term::Other{};
  }
  return term::Other{};
}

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
    if (auto i = blueprint::parse_i64(rest)) return Value::int64(*i);
    if (auto d = blueprint::parse_f64(rest)) return Value::float64(*d);
  } else if (local == "boolean") {
    if (text == "true" || text == "1") return Value::boolean(true);
    if (text == "false" || text == "0") return Value::boolean(false);
  }
  return Value::string(std::string(text));
}

bool filter_allows(std::string_view text, const std::optional<NameSet>& set) {
  if (!set) return true;
  if (set->empty()) return false;
  return set->contains(absl::string_view(text.data(), text.size()));
}

std::optional<uint32_t> q_number(std::string_view qid) {
  if (qid.size() < 2 || qid[0] != 'Q') return std::nullopt;
  std::string_view d = qid.substr(1);
  if (d[0] == '+') d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<uint32_t> canonical_q_number(std::string_view qid) {
  if (qid.size() < 2 || qid.size() > 11 || qid[0] != 'Q') return std::nullopt;
  if (qid[1] == '0' && qid.size() > 2) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 1; i < qid.size(); ++i) {
    char c = qid[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + uint64_t(c - '0');
  }
  if (v >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

}  // namespace ombrix::ntriples
