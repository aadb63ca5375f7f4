// The pattern language: a path of nodes and connections written as text,
// e.g. (p:Person)-[:KNOWS]->(f:Person), and the `Pattern` it parses into.
//
// Parsing has two stages over the whole text: `tokenize_pattern` turns all
// of it into tokens (so a lexical error anywhere is reported before any
// syntax error), then a recursive-descent parser walks the tokens. The
// language has its own lexer rules: `true` / `false` are literals only in
// lower case, numbers never carry a sign, and commas between properties are
// optional. The text can only express equality; the ordered and set
// matchers are put into patterns by the query planner.
//
// Parsing is pure: no graph, no state between calls, no lock. Errors are
// plain message strings; callers add their own framing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "common/is_alternative.h"
#include "common/result.h"
#include "datatypes/values.h"
#include "graph/interned_key.h"

namespace ombrix {

// ---- tokens -------------------------------------------------------------------

// Tag order is fixed; the display names of syntax messages follow it.
enum class PatternTokenTag : uint8_t {
  LParen = 0,
  RParen = 1,
  LBracket = 2,
  RBracket = 3,
  LBrace = 4,
  RBrace = 5,
  Colon = 6,
  Comma = 7,
  Dash = 8,
  GreaterThan = 9,
  LessThan = 10,
  Star = 11,
  DotDot = 12,
  Pipe = 13,
  Identifier = 14,  // text
  StringLit = 15,   // text
  IntLit = 16,      // int_value
  FloatLit = 17,    // float_value
  BoolLit = 18,     // bool_value
  Parameter = 19,   // text: the name without '$'
};

struct PatternToken {
  PatternTokenTag tag = PatternTokenTag::LParen;
  std::string text;
  int64_t int_value = 0;
  double float_value = 0.0;
  bool bool_value = false;

  static PatternToken simple(PatternTokenTag t) { return PatternToken{t, {}, 0, 0.0, false}; }
  // Same tag and, for payload tokens, the same payload.
  friend bool operator==(const PatternToken& a, const PatternToken& b);
};

// "(", ")", ..., "identifier", "string", "number", "decimal", "boolean",
// "parameter": the kind name, never the payload.
std::string_view pattern_token_display_name(PatternTokenTag tag);
// The variant name, with the payload in parentheses for payload tokens:
// RParen, Dash, Identifier("n"), IntLit(3), FloatLit(0.5), BoolLit(true).
std::string pattern_token_debug(const PatternToken& token);

Expected<std::vector<PatternToken>, std::string> tokenize_pattern(std::string_view text);

// ---- property matchers ----------------------------------------------------------

// One property constraint. The variant index is the matcher's tag.
struct PropertyMatcher {
  struct Equals { Value value; };
  struct EqualsParam { std::string name; };
  struct EqualsVar { std::string name; };
  struct EqualsNodeProp { std::string var; std::string prop; };
  struct In { std::vector<Value> values; };
  struct GreaterThan { Value value; };
  struct GreaterOrEqual { Value value; };
  struct LessThan { Value value; };
  struct LessOrEqual { Value value; };
  struct Range {
    Value lower;
    bool lower_inclusive = true;
    Value upper;
    bool upper_inclusive = true;
  };
  struct StartsWith { std::string prefix; };

  using Kind = std::variant<Equals, EqualsParam, EqualsVar, EqualsNodeProp, In, GreaterThan, GreaterOrEqual,
                            LessThan, LessOrEqual, Range, StartsWith>;
  Kind kind;

  // Built from one alternative. Copying, moving and destroying a matcher
  // visit every alternative: out of line, so that only pattern.cpp
  // instantiates those visits.
  PropertyMatcher();
  template <class T>
    requires is_alternative<std::decay_t<T>, Kind>::value
  PropertyMatcher(T&& x) : kind(std::forward<T>(x)) {}
  PropertyMatcher(const PropertyMatcher& o);
  PropertyMatcher(PropertyMatcher&& o) noexcept;
  PropertyMatcher& operator=(const PropertyMatcher& o);
  PropertyMatcher& operator=(PropertyMatcher&& o) noexcept;
  ~PropertyMatcher();

  uint8_t tag() const { return static_cast<uint8_t>(kind.index()); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&kind); }
};

// Unordered; a key written twice keeps the value written last.
using PropertyMatchers = absl::flat_hash_map<std::string, PropertyMatcher>;

// ---- connection filters ------------------------------------------------------------

// The operator of an edge property test; its own order, mapped by name by
// whoever builds a predicate.
enum class EdgeCmpOp : uint8_t { Eq = 0, Ne = 1, Gt = 2, Ge = 3, Lt = 4, Le = 5 };

// The condition tree that the planner moves from WHERE onto a named
// single-hop connection. The variant index is the predicate's tag.
struct EdgePredicate {
  struct True {};
  struct False {};
  struct TypeIn { std::vector<InternedKey> types; };
  struct Property {
    std::string prop;
    EdgeCmpOp op = EdgeCmpOp::Eq;
    Value value;
  };
  struct StartNodeIsPeer {};
  struct EndNodeIsPeer {};
  struct StartNodeIs { uint32_t node = 0; };
  struct EndNodeIs { uint32_t node = 0; };
  struct And { std::vector<EdgePredicate> items; };
  struct Or { std::vector<EdgePredicate> items; };
  struct Not { Box<EdgePredicate> inner; };

  using Kind = std::variant<True, False, TypeIn, Property, StartNodeIsPeer, EndNodeIsPeer, StartNodeIs, EndNodeIs,
                            And, Or, Not>;
  Kind kind;

  // As PropertyMatcher's: the special members are defined in pattern.cpp.
  EdgePredicate();
  template <class T>
    requires is_alternative<std::decay_t<T>, Kind>::value
  EdgePredicate(T&& x) : kind(std::forward<T>(x)) {}
  EdgePredicate(const EdgePredicate& o);
  EdgePredicate(EdgePredicate&& o) noexcept;
  EdgePredicate& operator=(const EdgePredicate& o);
  EdgePredicate& operator=(EdgePredicate&& o) noexcept;
  ~EdgePredicate();

  uint8_t tag() const { return static_cast<uint8_t>(kind.index()); }
};

enum class FilterAnchor : uint8_t { Source = 0, Target = 1 };

struct RelEdgeFilter {
  EdgePredicate predicate;
  FilterAnchor anchor = FilterAnchor::Source;
};

// ---- the parsed pattern ------------------------------------------------------------

enum class PatternDirection : uint8_t { Outgoing = 0, Incoming = 1, Both = 2 };

inline constexpr uint64_t kDefaultMaxHops = 10;

struct NodePattern {
  std::optional<std::string> variable;
  std::optional<std::string> node_type;
  // Absent without a {...} block; empty for {}.
  std::optional<PropertyMatchers> properties;
};

struct EdgePattern {
  std::optional<std::string> variable;
  // The first type written after ':'.
  std::optional<std::string> connection_type;
  // Only with alternatives (:A|B): every type in written order, the first too.
  std::optional<std::vector<std::string>> connection_types;
  PatternDirection direction = PatternDirection::Both;
  std::optional<PropertyMatchers> properties;
  // (minimum hops, maximum hops); absent for a plain single hop.
  std::optional<std::pair<uint64_t, uint64_t>> var_length;
  // Set by the parser; the planner clears it where no path is needed.
  bool needs_path_info = true;
  // Cleared by the parser; the planner sets it where the type test is moot.
  bool skip_target_type_check = false;
  // Left empty by the parser; filled by the planner.
  std::optional<RelEdgeFilter> edge_filter;
};

// A node or a connection of a pattern: a std::variant (std::get_if,
// std::visit and index() work on it as on its base) whose copy, move and
// destruction are defined once, in pattern.cpp, instead of in every file
// that copies a pattern.
struct PatternElement : std::variant<NodePattern, EdgePattern> {
  using Variant = std::variant<NodePattern, EdgePattern>;
  using Variant::Variant;
  using Variant::operator=;
  PatternElement();
  PatternElement(const PatternElement& o);
  PatternElement(PatternElement&& o) noexcept;
  PatternElement& operator=(const PatternElement& o);
  PatternElement& operator=(PatternElement&& o) noexcept;
  ~PatternElement();
};

// node, edge, node, ..., node: an odd number of elements, at least one.
struct Pattern {
  std::vector<PatternElement> elements;
};

Expected<Pattern, std::string> parse_pattern(std::string_view text);

}  // namespace ombrix
