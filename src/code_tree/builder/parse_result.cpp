#include "code_tree/builder/parse_result.h"

#include <iterator>

namespace ombrix::code_tree {

const char* parameter_kind_name(ParameterKind kind) {
  switch (kind) {
    case ParameterKind::Positional: return "positional";
    case ParameterKind::Variadic: return "variadic";
    case ParameterKind::KwVariadic: return "kw_variadic";
    case ParameterKind::Receiver: return "receiver";
  }
  return "positional";
}

namespace {

template <class T>
void append_all(std::vector<T>& into, std::vector<T>& from) {
  if (into.empty()) {
    into.swap(from);
  } else {
    into.insert(into.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
  from.clear();
}

}  // namespace

void ParseResult::merge(ParseResult&& other) {
  append_all(files, other.files);
  append_all(functions, other.functions);
  append_all(types, other.types);
  append_all(enums, other.enums);
  append_all(traits, other.traits);
  append_all(impls, other.impls);
  append_all(fields, other.fields);
  append_all(constants, other.constants);
  append_all(elements, other.elements);
  append_all(selectors, other.selectors);
}

bool ParseResult::empty() const {
  return files.empty() && functions.empty() && types.empty() && enums.empty() && traits.empty() &&
         impls.empty() && fields.empty() && constants.empty() && elements.empty() && selectors.empty();
}

}  // namespace ombrix::code_tree
