// Evaluating filter conditions and sorting node lists: the engine behind the
// fluent where/select/sort and the per-target filters of traversal.
//
// Values are compared with values_equal / compare_values, the loose
// equality and ordering shared with Cypher, so a value filtered here matches
// the same way in a query. Nothing here fails: unknown properties, kinds that
// do not fit a condition and patterns that do not compile make a condition
// false. Everything only reads the graph.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "datatypes/values.h"
#include "graph/core/filtering.h"

namespace re2 {
class RE2;
}

namespace ombrix {

class DirGraph;

// The elements of a long In list by the values they equal (built once
// per filtering call; see node_filter.cpp).
struct InListIndex;

// Compiled patterns of one filtering call, by pattern text, and the indexes
// of its long In lists.
class RegexCache {
 public:
  RegexCache();
  ~RegexCache();
  RegexCache(RegexCache&&) noexcept;
  RegexCache& operator=(RegexCache&&) noexcept;
  // Compiles the pattern of a Regex condition (under any Not layers) once;
  // a pattern that does not compile is skipped.
  void precompile(const FilterCondition& condition);
  void precompile(const ConditionMap& conditions);
  const re2::RE2* find(const std::string& pattern) const;
  // The index of an In condition's list, when precompile built one.
  const InListIndex* find_in_list(const void* in) const;

 private:
  absl::flat_hash_map<std::string, std::unique_ptr<re2::RE2>> map_;
  absl::flat_hash_map<const void*, std::unique_ptr<InListIndex>> in_lists_;
};

// Whether a present value (possibly Null) meets the condition. A pattern
// missing from the cache is compiled for this one test.
bool condition_matches(const Value& value, const FilterCondition& condition, const RegexCache& cache);

// A node's value of a condition key: the key passed through the type's id
// and title aliases, then "id" / "title" read the id and title and any other
// name the property. None when the node lacks it or the slot is vacant.
std::optional<Value> node_condition_value(const DirGraph& graph, uint32_t node, std::string_view key);

// Every condition holds for the node (an absent value meets only a bare
// IsNull). False for a vacant slot.
bool node_meets_all(const DirGraph& graph, uint32_t node, const ConditionMap& conditions,
                    const RegexCache& cache);

// The nodes meeting every condition. A lone "type" Equals String condition
// keeps the nodes of that type; lists of one node type may be narrowed by
// that type's indexes first, whose hits are always re-tested by the general
// test (an index matches by the structural order of values, which differs
// from the filter's). The result keeps the input order; vacant slots drop.
std::vector<uint32_t> filter_nodes_by_conditions(const DirGraph& graph, std::vector<uint32_t> nodes,
                                                 const ConditionMap& conditions);

// Stable sort by the keys, the first key first. For each key a node without
// the property (or a vacant slot) sorts after every node that has it, in
// either direction; values compare_values cannot order are placed by kind,
// so every pair has a fixed place. Keys go through the type's id and title
// aliases as condition keys do; "id" and "title" read the id and title.
std::vector<uint32_t> sort_nodes(const DirGraph& graph, std::vector<uint32_t> nodes, const SortSpec& sort);

// Filter, then sort, then cut to `limit`.
std::vector<uint32_t> filter_nodes(const DirGraph& graph, std::vector<uint32_t> nodes,
                                   const ConditionMap* conditions, const SortSpec* sort,
                                   std::optional<uint64_t> limit);

// The node meets every condition of at least one map (an empty map matches
// at once). The caller compiles the maps' patterns into `cache` first.
bool node_matches_any(const DirGraph& graph, const std::vector<ConditionMap>& maps, const RegexCache& cache,
                      uint32_t node);

}  // namespace ombrix
