// libFuzzer target over the pattern language: tokenize_pattern and
// parse_pattern on any UTF-8 text. Invariants:
// - no crash or sanitizer report; every failure is a message string;
// - parsing fails exactly when tokenizing fails or the parser does (a lexical
//   error is reported before any syntax error);
// - a parsed pattern is node, edge, node, ..., node: an odd count, at least one;
// - alternatives of a connection type start with the first type;
// - round trip: a parsed pattern written back as text (every name in
//   backticks, strings quoted and escaped, floats in shortest form) parses
//   into the same pattern. Patterns holding an infinite float (an overflowing
//   decimal) are skipped: the language has no text for infinity.
//
// Build (clang 14; the fuzzers link the sanitized engine library):
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//       -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_FUZZ=ON \
//       -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link
//   ninja -C build/fuzz -j3 pattern_parse_fuzz
//
// Run (the seed corpus is copied so the committed one stays small):
//
//   mkdir -p /tmp/corpus-pattern && cp tests/fuzz/corpus/pattern_parse_fuzz/* /tmp/corpus-pattern/
//   build/fuzz/pattern_parse_fuzz -max_len=2048 -max_total_time=900 -rss_limit_mb=2048 -timeout=10 \
//       /tmp/corpus-pattern
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "fuzz_check.h"
#include "graph/core/pattern_matching/pattern.h"

namespace {

using namespace ombrix;

// ---- canonical dump: equal patterns give equal text -------------------------

void dump_value(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: out += "i" + std::to_string(v.as_int64()); break;
    case ValueTag::Float64: out += "f" + std::to_string(std::bit_cast<uint64_t>(v.as_float64())); break;
    case ValueTag::Boolean: out += v.as_boolean() ? "T" : "F"; break;
    case ValueTag::String: out += "s" + debug_quote(v.as_string()); break;
    default: out += "?"; break;
  }
}

void dump_props(std::string& out, const std::optional<PropertyMatchers>& props) {
  if (!props) return;
  std::vector<std::string> items;
  for (const auto& [key, m] : *props) {
    std::string item = debug_quote(key) + "=";
    if (const auto* e = m.get_if<PropertyMatcher::Equals>()) dump_value(item, e->value);
    else if (const auto* p = m.get_if<PropertyMatcher::EqualsParam>()) item += "$" + debug_quote(p->name);
    else if (const auto* r = m.get_if<PropertyMatcher::EqualsVar>()) item += "@" + debug_quote(r->name);
    else item += "tag" + std::to_string(m.tag());
    items.push_back(std::move(item));
  }
  std::sort(items.begin(), items.end());
  out += "{";
  for (const auto& i : items) out += i + ",";
  out += "}";
}

void dump_opt(std::string& out, const std::optional<std::string>& s) { out += s ? debug_quote(*s) : "-"; }

std::string dump(const Pattern& p) {
  std::string out;
  for (const auto& el : p.elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      out += "N(";
      dump_opt(out, n->variable);
      dump_opt(out, n->node_type);
      dump_props(out, n->properties);
      out += ")";
    } else {
      const auto& e = std::get<EdgePattern>(el);
      out += "E[";
      dump_opt(out, e.variable);
      dump_opt(out, e.connection_type);
      if (e.connection_types)
        for (const auto& t : *e.connection_types) out += "|" + debug_quote(t);
      out += "d" + std::to_string(int(e.direction));
      if (e.var_length) out += "*" + std::to_string(e.var_length->first) + ".." + std::to_string(e.var_length->second);
      dump_props(out, e.properties);
      out += "]";
    }
  }
  return out;
}

// ---- writing a pattern back as text ----------------------------------------

void name(std::string& out, std::string_view n) {
  out += '`';
  out += n;
  out += '`';
}

bool literal(std::string& out, const Value& v) {
  switch (v.tag()) {
    case ValueTag::Int64: out += std::to_string(v.as_int64()); return true;
    case ValueTag::Boolean: out += v.as_boolean() ? "true" : "false"; return true;
    case ValueTag::Float64: {
      const double d = v.as_float64();
      if (!std::isfinite(d)) return false;
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      OMBRIX_FUZZ_CHECK(r.ec == std::errc(), "to_chars failed");
      std::string_view text(buf, size_t(r.ptr - buf));
      out += text;
      if (text.find('.') == std::string_view::npos) out += ".0";
      return true;
    }
    case ValueTag::String:
      out += '"';
      for (char c : v.as_string()) {
        if (c == '"' || c == '\\') out += '\\', out += c;
        else out += c;
      }
      out += '"';
      return true;
    default: return false;
  }
}

bool props(std::string& out, const std::optional<PropertyMatchers>& ps) {
  if (!ps) return true;
  out += "{";
  for (const auto& [key, m] : *ps) {
    name(out, key);
    out += ": ";
    if (const auto* e = m.get_if<PropertyMatcher::Equals>()) {
      if (!literal(out, e->value)) return false;
    } else if (const auto* p = m.get_if<PropertyMatcher::EqualsParam>()) {
      out += "$" + p->name;
    } else if (const auto* r = m.get_if<PropertyMatcher::EqualsVar>()) {
      name(out, r->name);
    } else {
      OMBRIX_FUZZ_CHECK(false, "the parser made a matcher of tag %d", int(m.tag()));
    }
    out += ", ";
  }
  out += "}";
  return true;
}

bool render(std::string& out, const Pattern& p) {
  for (const auto& el : p.elements) {
    if (const auto* n = std::get_if<NodePattern>(&el)) {
      out += "(";
      if (n->variable) name(out, *n->variable);
      if (n->node_type) out += ":", name(out, *n->node_type);
      if (!props(out, n->properties)) return false;
      out += ")";
      continue;
    }
    const auto& e = std::get<EdgePattern>(el);
    out += e.direction == PatternDirection::Incoming ? "<-[" : "-[";
    if (e.variable) name(out, *e.variable);
    if (e.connection_types) {
      for (size_t i = 0; i < e.connection_types->size(); ++i) {
        out += i == 0 ? ":" : "|";
        name(out, (*e.connection_types)[i]);
      }
    } else if (e.connection_type) {
      out += ":";
      name(out, *e.connection_type);
    }
    if (e.var_length) out += "*" + std::to_string(e.var_length->first) + ".." + std::to_string(e.var_length->second);
    if (!props(out, e.properties)) return false;
    out += e.direction == PatternDirection::Outgoing ? "]->" : "]-";
  }
  return true;
}

void check_shape(const Pattern& p) {
  OMBRIX_FUZZ_CHECK(p.elements.size() % 2 == 1, "%zu elements", p.elements.size());
  for (size_t i = 0; i < p.elements.size(); ++i) {
    const bool node = std::holds_alternative<NodePattern>(p.elements[i]);
    OMBRIX_FUZZ_CHECK(node == (i % 2 == 0), "element %zu has the wrong kind", i);
    if (node) continue;
    const auto& e = std::get<EdgePattern>(p.elements[i]);
    if (e.connection_types) {
      OMBRIX_FUZZ_CHECK(e.connection_type && e.connection_types->size() >= 2 &&
                            e.connection_types->front() == *e.connection_type,
                        "alternatives do not start with the first type");
    }
    OMBRIX_FUZZ_CHECK(e.needs_path_info && !e.skip_target_type_check && !e.edge_filter,
                      "planner fields set by the parser");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Callers hand the parser Python strings, which are always valid UTF-8.
  if (!ombrix::is_valid_utf8(text)) return 0;

  auto tokens = tokenize_pattern(text);
  if (tokens) {
    for (const auto& t : *tokens) (void)pattern_token_debug(t);
  }
  auto parsed = parse_pattern(text);
  if (!tokens) {
    OMBRIX_FUZZ_CHECK(!parsed && parsed.error() == tokens.error(), "a lexical error was not the parse error");
    return 0;
  }
  if (!parsed) {
    OMBRIX_FUZZ_CHECK(!parsed.error().empty(), "an empty error message");
    return 0;
  }
  check_shape(*parsed);

  std::string again;
  if (!render(again, *parsed)) return 0;
  auto reparsed = parse_pattern(again);
  OMBRIX_FUZZ_CHECK(reparsed, "the written pattern does not parse: %s\n%s", again.c_str(),
                    reparsed.error().c_str());
  const std::string a = dump(*parsed), b = dump(*reparsed);
  OMBRIX_FUZZ_CHECK(a == b, "round trip differs\n%s\n%s\n%s", again.c_str(), a.c_str(), b.c_str());
  return 0;
}
