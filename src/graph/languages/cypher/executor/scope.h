// Where a WITH ends the scope of the bindings it does not project.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "graph/languages/cypher/executor/mod.h"

namespace ombrix::cypher {

// The names a WITH passes on: its column names, or none when it is WITH *
// (which passes on everything).
std::optional<std::vector<std::string>> with_scope(const WithClause& with);
// The WITH whose scope ends before clause `index`: the last clause before it
// that is not ORDER BY, SKIP or LIMIT (those still see what the WITH left
// behind), when that clause is a WITH. None for any other clause at `index`.
const WithClause* scope_closed_before(const std::vector<Clause>& clauses, size_t index);
// Ends the scope of every binding the WITH does not pass on: node,
// relationship, path and value bindings alike. A later clause that names
// such a variable sees it unbound.
void end_scope(const WithClause& with, std::vector<BindingRow>& rows);

}  // namespace ombrix::cypher
