// Type usage edges: the parsed types whose names occur as whole words in a
// function's parameter annotations, return type or, with no annotated
// parameter, its signature. All names are searched in one pass per text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "code_tree/builder/column_tables.h"
#include "code_tree/builder/name_automaton.h"
#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

// Where a name occurs: bits of a (function, type) pair.
inline constexpr uint8_t kUsedInParameter = 1;
inline constexpr uint8_t kUsedInReturn = 2;
inline constexpr uint8_t kUsedInSignature = 4;
inline constexpr uint8_t kUsedInReceiver = 8;

// Label -> rows, labels in byte order; rows in function order.
using TypeUsageRows = std::map<std::string, std::vector<UsesTypeRow>>;

TypeUsageRows build_type_usage_rows(const std::vector<FunctionInfo>& functions, const std::vector<TypeInfo>& types,
                                    const std::vector<EnumInfo>& enums, const std::vector<TraitInfo>& traits);

// ORs `bit` into the entry of every pattern that occurs in `text` as a whole
// word (no ASCII letter, digit or "_" on either side).
void scan_type_names(const NameAutomaton& automaton, std::string_view text, uint8_t bit,
                     absl::flat_hash_map<uint32_t, uint8_t>& bits);

// "both", "receiver", "parameter", "return" or "signature".
const char* usage_position(uint8_t bits);

}  // namespace ombrix::code_tree
