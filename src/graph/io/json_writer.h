// Writers of JSON value trees, in the two layouts of the saved metadata.
//
// Pretty: two spaces of indentation per level; an object or array with
// members opens with "{" or "[" and a line break, puts each member on its own
// line one level deeper, ends every member but the last with ",", and closes
// on a line of its own at the parent's indentation; keys are followed by
// ": "; empty containers are "{}" and "[]"; no line break at the end.
// Members keep the order of the tree.
//
// Compact: no white space at all, and the members of every object in
// ascending byte order of their keys (the tree is written as if its objects
// were ordered maps).
//
// Strings are escaped as in the JSON form of values (the quotation mark, the
// backslash and the control characters below U+0020); integers are written
// in decimal and floats in their shortest round-trip form; a non-finite float
// is written as null.
#pragma once

#include <string>

#include "graph/io/json_reader.h"

namespace ombrix::json {

std::string write_pretty(const Value& v);
std::string write_compact(const Value& v);

}  // namespace ombrix::json
