#include "graph/languages/cypher/executor/text_case_filter.h"

#include <string_view>

#include "graph/dir_graph.h"
#include "graph/languages/cypher/executor/helpers.h"
#include "graph/languages/cypher/executor/properties.h"
#include "graph/languages/cypher/executor/scalar_functions.h"
#include "graph/languages/cypher/executor/where_fast_paths.h"

namespace ombrix::cypher {

namespace {

std::optional<bool> case_mapping(std::string_view name) {
  if (name == "tolower" || name == "tolowercase") return false;
  if (name == "toupper" || name == "touppercase") return true;
  return std::nullopt;
}

// The mappings and the property under them, innermost mapping first.
bool mapped_property(const Expression& e, TextCaseFilter& out) {
  std::vector<bool> outer_first;
  const Expression* at = &e;
  while (const auto* f = at->as<expr::FunctionCall>()) {
    auto upper = case_mapping(f->name);
    // Extra arguments are never evaluated by the mapping: the general path
    // decides such a call.
    if (!upper || f->distinct || f->args.size() != 1) return false;
    outer_first.push_back(*upper);
    at = &f->args[0];
  }
  const auto* pa = at->as<expr::PropertyAccess>();
  if (!pa || outer_first.empty()) return false;
  out.variable = pa->variable;
  out.property = pa->property;
  out.upper.assign(outer_first.rbegin(), outer_first.rend());
  return true;
}

// Whether `text` mapped (the outermost mapping decides: every mapping of
// ASCII text gives ASCII text) equals `constant` as byte strings; nothing
// when `text` is not all ASCII or either side is a bracketed text, which
// the equality of values also compares by its inner text.
std::optional<bool> ascii_mapped_equal(std::string_view text, bool upper, std::string_view constant) {
  if (text.starts_with('[') || constant.starts_with('[')) return std::nullopt;
  bool same = text.size() == constant.size();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    if (!same) continue;
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    same = c == constant[i];
  }
  return same;
}

}  // namespace

std::optional<TextCaseFilter> text_case_shape(const Predicate& folded) {
  const auto* c = folded.as<pred::Comparison>();
  if (!c || c->op == ComparisonOp::RegexMatch) return std::nullopt;
  TextCaseFilter f;
  f.op = c->op;
  const expr::Literal* lit = c->right->as<expr::Literal>();
  if (lit && mapped_property(*c->left, f)) {
    f.property_on_left = true;
  } else if ((lit = c->left->as<expr::Literal>()) && mapped_property(*c->right, f)) {
    f.property_on_left = false;
  } else {
    return std::nullopt;
  }
  f.constant = lit->value;
  return f;
}

RowVerdict text_case_verdict(const CypherExecutor& ex, const TextCaseFilter& f, const BindingRow& row) {
  // A node held as a value, or no binding at all: the general path reads it.
  const uint32_t* n = row.nodes.get(f.variable);
  if (!n || row.values.get(f.variable)) return RowVerdict::Undecided;
  const NodeData* node = ex.graph().node_weight(*n);
  if (!node) return RowVerdict::Undecided;
  Value v = resolve_node_property(ex.graph(), *n, *node, f.property);
  // Equality of ASCII text with a text constant, compared in place: the
  // mapping of ASCII is per byte, and equal texts are equal bytes.
  if ((f.op == ComparisonOp::Equals || f.op == ComparisonOp::NotEquals) && v.is(ValueTag::String) &&
      f.constant.is(ValueTag::String)) {
    if (auto same = ascii_mapped_equal(v.as_string(), f.upper.back(), f.constant.as_string()))
      return *same == (f.op == ComparisonOp::Equals) ? RowVerdict::Keep : RowVerdict::Drop;
  }
  for (bool upper : f.upper) {
    if (!v.is(ValueTag::String)) return RowVerdict::Drop;
    v = Value::string(upper ? unicode_upper(v.as_string()) : unicode_lower(v.as_string()));
  }
  if (f.constant.is_null()) return RowVerdict::Drop;
  auto kept = f.property_on_left ? evaluate_comparison(v, f.op, f.constant, &ex)
                                 : evaluate_comparison(f.constant, f.op, v, &ex);
  if (!kept) return RowVerdict::Undecided;
  return *kept ? RowVerdict::Keep : RowVerdict::Drop;
}

}  // namespace ombrix::cypher
