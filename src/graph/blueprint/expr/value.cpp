/*
 * Turns expression values and expression errors into the text that people see. A value is rendered
 * by one recursive routine that appends to a caller's string, so nested lists build up in a single
 * buffer, and the call returning a fresh string merely wraps it. Errors keep their parts
 * separately and are put into words only when displayed.
 */
#include "graph/blueprint/expr/value.h"

#include "common/text.h"

namespace ombrix::blueprint {

std::string_view kind_type_name(ExprValue::Kind kind) {
  switch (kind) {
    case ExprValue::Kind::Null: return "null";
    case ExprValue::Kind::Bool: return "bool";
    case ExprValue::Kind::Int: return "int";
    case ExprValue::Kind::Float: return "float";
    case ExprValue::Kind::String: return "string";
    case ExprValue::Kind::List: return "list";
  }
  return "null";
}

std::string_view ExprValue::type_name() const { return kind_type_name(kind()); }

// Appends without clearing `out`. A list holding 1, "a" and null adds `[1, a, null]`; an empty
// list adds `[]`.
void ExprValue::append_text(std::string& out) const {
  switch (kind()) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += as_bool() ? "true" : "false"; break;
    case Kind::Int: append_int(out, as_int()); break;
    case Kind::Float: out += format_float_plain(as_float()); break;
    case Kind::String: out += as_string(); break;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const ExprValue& item : as_list()) {
        if (!first) out += ", ";
        first = false;
        item.append_text(out);
      }
      out += ']';
      break;
    }
  }
}

std::string ExprValue::text() const {
  std::string out;
  append_text(out);
  return out;
}

std::string BlueprintExprError::display() const {
  switch (kind_) {
    case Kind::Parse: return "parse: " + detail_;
    case Kind::UndefinedIdentifier: return "undefined identifier: " + detail_;
    case Kind::UnknownFunction: return "unknown function: " + detail_;
    // `expected_` is text, so it can hold a range: "f", "1 or 2" and 3 give "f: expected 1 or 2
    // args, got 3".
    case Kind::Arity: return detail_ + ": expected " + expected_ + " args, got " + std::to_string(got_);
    case Kind::Type: return "type error: " + detail_;
    case Kind::DivisionByZero: return "division by zero";
    case Kind::AggregateOutsideContext: return "aggregate function '" + detail_ + "' used outside aggregate context";
  }
  return detail_;
}

}  // namespace ombrix::blueprint
