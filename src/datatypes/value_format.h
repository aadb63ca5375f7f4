// The two text forms of a Value.
//
// format_value is the display form for people (quoted texts and dates,
// "NULL" for missing values, floats with two decimals); value_to_plain_string
// is the bare form for export files that carry their own typing. Both are
// pure engine code, so the Cypher projection may call them with the
// interpreter lock released.
#pragma once

#include <string>

#include "datatypes/values.h"

namespace ombrix {

std::string format_value(const Value& v);
std::string value_to_plain_string(const Value& v);

}  // namespace ombrix
