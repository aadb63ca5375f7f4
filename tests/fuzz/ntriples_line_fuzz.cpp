// libFuzzer target over the N-Triples line parser of the Wikidata loader:
// parse_ntriples_line on each input line, parse_object_term and the typed
// literal conversion on the object part, q_number on the subject.
// Invariants:
// - no crash or sanitizer report (nothing here fails: odd lines are skipped);
// - the views of a parsed triple lie inside the line; a subject is "Q..."
//   and the property of a direct-property triple is "P...";
// - a typed literal converts to an integer, a float, a boolean or keeps
//   its text unchanged as a String.
//
// Input: text, split at '\n'. -max_len=4096.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "graph/io/ntriples/parser.h"

namespace {

using namespace ombrix;
using namespace ombrix::ntriples;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void check_literal(std::string_view text, std::string_view datatype) {
  const Value v = parse_xsd_literal(text, datatype);
  // A literal that does not convert keeps its text unchanged.
  if (v.is(ValueTag::String)) OMBRIX_FUZZ_CHECK(v.as_string() == text, "a kept literal changed its text");
  OMBRIX_FUZZ_CHECK(v.is(ValueTag::String) || v.is(ValueTag::Int64) || v.is(ValueTag::Float64) ||
                        v.is(ValueTag::Boolean),
                    "a literal of an unexpected kind");
}

void check_line(std::string_view line) {
  auto t = parse_ntriples_line(line);
  if (!t) return;
  if (t->subject) {
    OMBRIX_FUZZ_CHECK(inside(*t->subject, line), "a subject outside the line");
    OMBRIX_FUZZ_CHECK(!t->subject->empty() && (*t->subject)[0] == 'Q', "a subject that is not a Q id");
    (void)q_number(*t->subject);
  }
  OMBRIX_FUZZ_CHECK(inside(t->property, line), "a property outside the line");
  if (t->kind == PredicateKind::DirectProperty)
    OMBRIX_FUZZ_CHECK(!t->property.empty() && t->property[0] == 'P', "a direct property that is not a P id");
  if (const auto* typed = std::get_if<term::TypedLiteral>(&t->object)) check_literal(typed->text, typed->datatype);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    check_line(line);
    (void)parse_object_term(line);
    (void)q_number(line);
    start = end + 1;
  }
  // The whole input as one literal of each kind the loader converts.
  for (std::string_view type : {"integer", "decimal", "double", "float", "boolean", "date", "dateTime",
                                "gYear", "string", ""}) {
    check_literal(text, std::string(kXsdNs) + std::string(type));
  }
  return 0;
}
