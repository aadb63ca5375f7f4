// One Value as a text that names its kind, so that a column of text (a CSV
// field) can carry values of several kinds, and the ones a plain text form
// changes, and read back exactly:
//   "s:<text>"   String (the empty text is "s:")
//   "i:<digits>" Int64, "u:<digits>" UniqueId
//   "f:<float>"  Float64 in its shortest round-trip form ("-0", "nan",
//                "inf", "-inf" included)
//   "b:true", "b:false"
//   "d:<date>"   DateTime in its stored text form
//   "v:<hex>"    any other kind: the lowercase hex of its binary record
// Null has no typed text: it is the absent (empty) field.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datatypes/values.h"

namespace ombrix {

void append_typed_text(std::string& out, const Value& v);
std::string typed_text(const Value& v);
// None when the text is not such a form.
std::optional<Value> parse_typed_text(std::string_view text);

}  // namespace ombrix
