// libFuzzer target over the blueprint expression language: the tokenizer,
// the parser and evaluation of the parsed tree against a fixed row.
// Invariants:
// - no crash, no stack exhaustion (nesting is bounded), no sanitizer report;
// - tokenize and parse agree: a text that does not tokenize does not parse;
// - every failure has a message;
// - evaluation of a tree is repeatable: twice the same kind of result and,
//   for text results, the same text.
//
// Input: the expression text. -max_len=2048.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_files.h"
#include "graph/blueprint/expr/expr.h"

namespace {

using namespace ombrix;
using namespace ombrix::blueprint;

// A row with one column of each kind, so that identifiers resolve now and then.
class Row : public ExprContext {
 public:
  std::optional<ExprValue> lookup(std::string_view name) const override {
    if (name == "n") return ExprValue::integer(-7);
    if (name == "x") return ExprValue::floating(2.5);
    if (name == "s") return ExprValue::string("h\xC3\xA9llo");
    if (name == "b") return ExprValue::boolean(true);
    if (name == "z") return ExprValue::null();
    if (name == "l") return ExprValue::list({ExprValue::integer(1), ExprValue::string("a"), ExprValue::null()});
    if (name == "big") return ExprValue::integer(INT64_MIN);
    return std::nullopt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto tokens = tokenize(text);
  if (!tokens) OMBRIX_FUZZ_CHECK(!tokens.error().empty(), "an empty tokenizer message");
  auto tree = Expr::parse(text);
  if (!tree) {
    OMBRIX_FUZZ_CHECK(!tree.error().display().empty(), "an empty parse message");
    return 0;
  }
  OMBRIX_FUZZ_CHECK(tokens.has_value(), "a text that does not tokenize parsed");
  for (const auto& t : *tokens) (void)t.display();

  const Row row;
  auto first = tree->eval(row);
  auto second = tree->eval(row);
  OMBRIX_FUZZ_CHECK(first.has_value() == second.has_value(), "evaluation is not repeatable");
  if (!first) {
    OMBRIX_FUZZ_CHECK(!first.error().display().empty(), "an empty evaluation message");
    return 0;
  }
  OMBRIX_FUZZ_CHECK(first->kind() == second->kind(), "evaluation gave two kinds");
  if (first->kind() == ExprValue::Kind::String)
    OMBRIX_FUZZ_CHECK(first->as_string() == second->as_string(), "evaluation gave two texts");
  (void)first->text();
  (void)is_truthy(*first);
  return 0;
}
