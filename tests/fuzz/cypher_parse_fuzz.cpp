// libFuzzer target over the Cypher tokenizer and parser: any byte string
// must come back as tokens or a syntax error, never a crash, a sanitizer
// report or a stack overflow; a parsed query must copy deeply (the copy
// renders the same diagnostic text as the original, which is then dropped
// first). Not run in CI.
//
// Build with CMake (clang 14):
//
//   cmake -S . -B /tmp/build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//       -DCMAKE_C_COMPILER=clang -DOMBRIX_BUILD_MODULE=OFF -DOMBRIX_BUILD_FUZZ=ON \
//       -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link
//   cmake --build /tmp/build-fuzz --target cypher_parse_fuzz
//
// or by hand (the parser needs only these engine sources, compiled with the
// same sanitizers):
//
//   SRCS="src/common/text.cpp src/graph/error.cpp src/graph/io/binrec.cpp \
//         src/datatypes/values.cpp src/datatypes/value_format.cpp \
//         src/datatypes/value_codec.cpp src/datatypes/date.cpp \
//         src/graph/core/pattern_matching/pattern.cpp \
//         src/graph/languages/cypher/tokenizer.cpp \
//         src/graph/languages/cypher/parser/expression.cpp \
//         src/graph/languages/cypher/parser/expression_parser.cpp \
//         src/graph/languages/cypher/parser/mod.cpp"
//   clang++ -std=c++2b -O1 -g -fno-omit-frame-pointer \
//       -fsanitize=fuzzer,address,undefined -Isrc \
//       tests/fuzz/cypher_parse_fuzz.cpp $SRCS -o /tmp/cypher_parse_fuzz \
//       -labsl_hash -labsl_city -labsl_low_level_hash -labsl_raw_hash_set \
//       -labsl_strings -labsl_strings_internal -labsl_int128 \
//       -labsl_throw_delegate -labsl_base -labsl_raw_logging_internal \
//       -labsl_spinlock_wait -lpthread
//
// If a needed engine source is missing from SRCS the link names the symbol;
// alternatively link a static ombrix_engine configured with
// -DCMAKE_CXX_COMPILER=clang++ -DOMBRIX_BUILD_MODULE=OFF
// -DOMBRIX_SANITIZE=address,undefined,fuzzer-no-link.
//
// Run (seeded from tests/fuzz/corpus/cypher_parse_fuzz; -max_len bounds the
// input so nesting limits, not input size, decide the depth):
//
//   mkdir -p /tmp/cypher-corpus && cp tests/fuzz/corpus/cypher_parse_fuzz/* /tmp/cypher-corpus/
//   /tmp/cypher_parse_fuzz -max_len=4096 -max_total_time=900 -rss_limit_mb=2048 -timeout=10 \
//       /tmp/cypher-corpus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"
#include "graph/languages/cypher/parser/mod.h"
#include "graph/languages/cypher/tokenizer.h"

namespace {

using namespace ombrix::cypher;

void render(std::string& out, const MatchClause& m) {
  out += "patterns ";
  out += std::to_string(m.patterns.size());
  for (const auto& a : m.path_assignments) out += " path " + a.variable;
}

void render(std::string& out, const std::vector<ProjectionItem>& items) {
  for (const auto& item : items) {
    out += debug_text(item);
    out += "; ";
  }
}

void render(std::string& out, const Query& q);

void render(std::string& out, const Clause& c) {
  out += c.name();
  out += ": ";
  if (const auto* x = c.as<clause::Match>()) render(out, x->body);
  else if (const auto* x = c.as<clause::OptionalMatch>()) render(out, x->body);
  else if (const auto* x = c.as<clause::Where>()) x->predicate.append_debug_text(out);
  else if (const auto* x = c.as<clause::Return>()) {
    render(out, x->body.items);
    if (x->body.having) (*x->body.having)->append_debug_text(out);
  } else if (const auto* x = c.as<clause::With>()) {
    render(out, x->body.items);
    if (x->body.where_clause) (*x->body.where_clause)->append_debug_text(out);
  } else if (const auto* x = c.as<clause::OrderBy>()) {
    for (const auto& item : x->items) out += debug_text(item);
  } else if (const auto* x = c.as<clause::Skip>()) x->count.append_debug_text(out);
  else if (const auto* x = c.as<clause::Limit>()) x->count.append_debug_text(out);
  else if (const auto* x = c.as<clause::Unwind>()) {
    out += x->alias;
    x->expression.append_debug_text(out);
  } else if (const auto* x = c.as<clause::Union>()) {
    render(out, *x->query);
  } else if (const auto* x = c.as<clause::Delete>()) {
    for (const auto& e : x->expressions) e.append_debug_text(out);
  } else if (const auto* x = c.as<clause::Set>()) {
    for (const auto& item : x->items)
      if (const auto* p = std::get_if<SetItem::Property>(&item.v)) p->expression.append_debug_text(out);
  } else if (const auto* x = c.as<clause::Call>()) {
    out += x->procedure;
    for (const auto& [name, e] : x->arguments) {
      out += name;
      e.append_debug_text(out);
    }
  }
  out += '\n';
}

void render(std::string& out, const Query& q) {
  out += q.explain ? "explain " : "";
  out += q.profile ? "profile " : "";
  for (const auto& c : q.clauses) render(out, c);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Callers hand the parser Python strings, which are always valid UTF-8.
  if (!ombrix::is_valid_utf8(text)) return 0;

  auto tokens = tokenize(text);
  if (tokens) {
    for (const auto& t : *tokens) (void)t.token.debug();
  }

  auto parsed = parse_cypher(text);
  if (!parsed) {
    (void)parsed.error().message();
    return 0;
  }
  std::string original;
  render(original, *parsed);
  Query copy = parsed->clone();
  parsed = ombrix::unexpected(ombrix::GraphError(ombrix::graph_error::CypherSyntax{std::nullopt, std::nullopt, ""}));
  std::string copied;
  render(copied, copy);
  if (original != copied) {
    std::fprintf(stderr, "BUG: the copy of a parsed query renders differently\n%s\n---\n%s\n", original.c_str(),
                 copied.c_str());
    std::abort();
  }
  return 0;
}
