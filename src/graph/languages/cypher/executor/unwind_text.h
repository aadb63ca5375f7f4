// UNWIND's reader of a list written as text ("[1, 'a,b', [2,3]]"): splits
// at the top-level commas and reads each piece as a scalar. Nested lists and
// maps stay text. This is not the general list coercion of the value rules.
#pragma once

#include <string_view>

#include "datatypes/values.h"

namespace ombrix::cypher {

// The elements of a text whose first character is "[" and last is "]".
ValueList unwind_text_list(std::string_view text);
// One trimmed piece: integer, true / false / null, float, quoted text (the
// quotes and escape backslashes removed), else the piece itself as text.
Value unwind_text_item(std::string_view piece);

}  // namespace ombrix::cypher
