// Two pure operations on blueprint documents: a recursive merge of a
// complement over a base (objects merge key by key; everything else, arrays
// included, is one value: the base keeps it unless the complement overrides),
// and the list of CSV stems a blueprint's nodes, junction edges and sub-nodes
// name, ascending and without duplicates.
#pragma once

#include <string>
#include <vector>

#include "sodir/json_text.h"

namespace ombrix::sodir {

Json merge_blueprint(const Json& base, const Json& complement, bool complement_overrides);
std::vector<std::string> datasets_for_blueprint(const Json& blueprint);

}  // namespace ombrix::sodir
