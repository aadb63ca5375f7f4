/*
 * Decides whether one node or one connection satisfies the conditions a pattern sets on it. Node
 * tests resolve each key through the type's aliases, read the value from the id, title, type alias
 * or stored properties, and pass it to property_matcher_matches, except that a literal text
 * equality on a stored property is compared by the storage itself. NodePropertyTest resolves the
 * keys once, for use on many nodes of one type. Connection filters run through evaluate in
 * three-valued logic, which edge_filter_matches reduces to yes or no only at the very end.
 */
#include "graph/core/pattern_matching/element_tests.h"

#include <optional>
#include <string>

#include "graph/core/value_operations.h"
#include "graph/dir_graph.h"

namespace ombrix {
namespace {

// An unordered result is neither greater nor equivalent, so values that cannot be compared give
// false here and in is_less, with or without `or_equal`.
bool is_greater(std::partial_ordering o, bool or_equal) {
  return o == std::partial_ordering::greater || (or_equal && o == std::partial_ordering::equivalent);
}
bool is_less(std::partial_ordering o, bool or_equal) {
  return o == std::partial_ordering::less || (or_equal && o == std::partial_ordering::equivalent);
}

// Three-valued answers of connection conditions: a missing or Null property
// is unknown, and unknown stays unknown under negation.
enum class Truth : uint8_t { False, True, Unknown };

Truth truth_of(bool b) { return b ? Truth::True : Truth::False; }

Truth negate(Truth t) {
  return t == Truth::True ? Truth::False : t == Truth::False ? Truth::True : Truth::Unknown;
}

// What a filter may ask about one candidate connection. It holds a reference to the graph, so it
// must not outlive the call it is built for. On a self-loop `start` equals `end`, yet
// `start_is_peer` still makes exactly one of the two peer tests true.
struct EdgeFacts {
  InternedKey connection_type;
  bool start_is_peer;
  uint32_t start;
  uint32_t end;
  const GraphBackend& graph;
  uint32_t edge;
};

// Missing and Null values leave before the operator is looked at, so even Ne is Unknown on them: a
// test for weight other than 3 does not accept a connection without a weight, and neither does its
// negation.
Truth property_truth(const EdgePredicate::Property& p, const EdgeFacts& f) {
  const std::optional<ValueView> found = f.graph.edge_property(f.edge, intern_key(p.prop));
  if (!found || found->get().is_null()) return Truth::Unknown;
  const Value* stored = &found->get();
  switch (p.op) {
    case EdgeCmpOp::Eq: return truth_of(values_equal(*stored, p.value));
    case EdgeCmpOp::Ne: return truth_of(!values_equal(*stored, p.value));
    // For the four order operators, incomparable values give False, not Unknown, so a Not around
    // the comparison turns it into True.
    case EdgeCmpOp::Gt: return truth_of(is_greater(compare_values(*stored, p.value), false));
    case EdgeCmpOp::Ge: return truth_of(is_greater(compare_values(*stored, p.value), true));
    case EdgeCmpOp::Lt: return truth_of(is_less(compare_values(*stored, p.value), false));
    case EdgeCmpOp::Le: return truth_of(is_less(compare_values(*stored, p.value), true));
  }
  // Reached only by an operator that has no case above.
  return Truth::False;
}

Truth evaluate(const EdgePredicate& root, const EdgeFacts& f) {
  // Chains of Not are peeled without recursion.
  const EdgePredicate* p = &root;
  // Only the parity of the chain counts: two Nots cancel out, three act as one. However long the
  // chain, it costs no stack; And and Or members do recurse.
  bool flip = false;
  while (const auto* n = std::get_if<EdgePredicate::Not>(&p->kind)) {
    flip = !flip;
    p = &*n->inner;
  }
  Truth t = std::visit(
      [&](const auto& k) -> Truth {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, EdgePredicate::True>) {
          return Truth::True;
        } else if constexpr (std::is_same_v<K, EdgePredicate::False>) {
          return Truth::False;
        } else if constexpr (std::is_same_v<K, EdgePredicate::TypeIn>) {
          // An empty list of types matches no connection.
          for (InternedKey t : k.types)
            if (t == f.connection_type) return Truth::True;
          return Truth::False;
        } else if constexpr (std::is_same_v<K, EdgePredicate::Property>) {
          return property_truth(k, f);
        } else if constexpr (std::is_same_v<K, EdgePredicate::StartNodeIsPeer>) {
          return truth_of(f.start_is_peer);
        } else if constexpr (std::is_same_v<K, EdgePredicate::EndNodeIsPeer>) {
          return truth_of(!f.start_is_peer);
        } else if constexpr (std::is_same_v<K, EdgePredicate::StartNodeIs>) {
          return truth_of(f.start == k.node);
        } else if constexpr (std::is_same_v<K, EdgePredicate::EndNodeIs>) {
          return truth_of(f.end == k.node);
        } else if constexpr (std::is_same_v<K, EdgePredicate::And>) {
          // Stops at the first false; an unknown member leaves the whole
          // unknown unless a later member is false.
          Truth acc = Truth::True;
          // An And without items is True, because `acc` starts there.
          for (const EdgePredicate& item : k.items) {
            Truth m = evaluate(item, f);
            if (m == Truth::False) return Truth::False;
            if (m == Truth::Unknown) acc = Truth::Unknown;
          }
          return acc;
        } else if constexpr (std::is_same_v<K, EdgePredicate::Or>) {
          Truth acc = Truth::False;
          // The mirror of And: the first True decides, and an Unknown is remembered in case a
          // later item is True. False with Unknown gives Unknown, and an Or without items is
          // False.
          for (const EdgePredicate& item : k.items) {
            Truth m = evaluate(item, f);
            if (m == Truth::True) return Truth::True;
            if (m == Truth::Unknown) acc = Truth::Unknown;
          }
          return acc;
        } else {
          return Truth::False;  // Not: peeled above
        }
      },
      p->kind);
  // The flip comes after the whole inner result is known. Not over an And of Unknown and True
  // stays Unknown, while Not over an And of Unknown and False becomes True.
  return flip ? negate(t) : t;
}

}  // namespace

// Two-valued, unlike evaluate: whatever cannot be decided is false. A stored Null fails every
// matcher, even an Equals whose own value is Null.
bool property_matcher_matches(const PatternParams* params, const Value& stored, const PropertyMatcher& matcher) {
  if (stored.is_null()) return false;
  return std::visit(
      [&](const auto& m) -> bool {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, PropertyMatcher::Equals>) {
          return values_equal(stored, m.value);
        } else if constexpr (std::is_same_v<M, PropertyMatcher::EqualsParam>) {
          // A parameter that was not supplied makes the match fail; no error is raised.
          if (!params) return false;
          auto it = params->find(m.name);
          return it != params->end() && values_equal(stored, it->second);
        } else if constexpr (std::is_same_v<M, PropertyMatcher::EqualsVar> ||
                             std::is_same_v<M, PropertyMatcher::EqualsNodeProp>) {
          // Only a caller that knows the variables' values can decide; it
          // turns such references into Equals before matching.
          return false;
        } else if constexpr (std::is_same_v<M, PropertyMatcher::In>) {
          // The values are tried in order up to the first equal one, and an empty list matches
          // nothing.
          for (const Value& v : m.values)
            if (values_equal(stored, v)) return true;
          return false;
        } else if constexpr (std::is_same_v<M, PropertyMatcher::GreaterThan>) {
          return is_greater(compare_values(stored, m.value), false);
        } else if constexpr (std::is_same_v<M, PropertyMatcher::GreaterOrEqual>) {
          return is_greater(compare_values(stored, m.value), true);
        } else if constexpr (std::is_same_v<M, PropertyMatcher::LessThan>) {
          return is_less(compare_values(stored, m.value), false);
        } else if constexpr (std::is_same_v<M, PropertyMatcher::LessOrEqual>) {
          return is_less(compare_values(stored, m.value), true);
        } else if constexpr (std::is_same_v<M, PropertyMatcher::Range>) {
          // The stored value must be comparable with both ends, since an unordered result fails
          // its side. For 3 inclusive to 7 exclusive, a stored 3 passes as equivalent to the lower
          // end and a stored 7 fails the upper one.
          bool lower = is_greater(compare_values(stored, m.lower), m.lower_inclusive);
          bool upper = is_less(compare_values(stored, m.upper), m.upper_inclusive);
          return lower && upper;
        } else {
          // The prefix test takes every kind not named above, so a new matcher kind without a
          // `prefix` member needs its own branch to compile. A stored value that is no text never
          // matches, and no number is turned into text for it.
          const std::string* s = stored.if_string();
          return s && std::string_view(*s).starts_with(m.prefix);
        }
      },
      matcher.kind);
}

namespace {

// Where a node's value is read from. NodePropertyTest stores it as a plain uint8_t and casts it
// back in matches().
enum class NodeKeySource : uint8_t { Id, Title, TypeAlias, Stored };

// Expects a name that has already been through resolve_field_alias; a name not listed here counts
// as a stored property.
NodeKeySource key_source(const std::string& name) {
  if (name == "id") return NodeKeySource::Id;
  if (name == "title" || name == "name") return NodeKeySource::Title;
  if (name == "type" || name == "label" || name == "node_type") return NodeKeySource::TypeAlias;
  return NodeKeySource::Stored;
}

// One matcher on one node whose key is already resolved to `name` (and,
// for a stored property, interned to `prop`).
bool node_entry_matches(const DirGraph& graph, const PatternParams* params, uint32_t node,
                        const std::string& type_name, NodeKeySource source, const std::string& name,
                        InternedKey prop, const PropertyMatcher& matcher) {
  // Stays empty when the chosen source has no value, and the test then fails whatever the matcher
  // asks.
  std::optional<Value> value;
  switch (source) {
    case NodeKeySource::Id: value = graph.graph.get_node_id(node); break;
    case NodeKeySource::Title: value = graph.graph.get_node_title(node); break;
    case NodeKeySource::TypeAlias: value = graph.type_alias_value(node, name, type_name); break;
    case NodeKeySource::Stored:
      // Only a literal takes this shortcut. A text that comes in through a parameter is read out
      // below and compared by values_equal. Any answer other than 1 counts as no match.
      if (const auto* eq = matcher.get_if<PropertyMatcher::Equals>(); eq && eq->value.is(ValueTag::String)) {
        // Exact text equality straight on the storage, without reading the
        // value out (no bracket-form rule here).
        return graph.graph.str_prop_eq(node, prop, eq->value.as_string()) == 1;
      }
      value = graph.graph.get_node_property(node, prop);
      break;
  }
  return value && property_matcher_matches(params, *value, matcher);
}

}  // namespace

// Works for a node of any type, because the aliases are looked up under the node's own type, at
// the price of resolving and interning every key on each call. All matchers must hold, so an empty
// set accepts any node that has a type.
bool node_matches_pattern(const DirGraph& graph, const PatternParams* params, uint32_t node,
                          const PropertyMatchers& properties) {
  std::optional<InternedKey> type_key = graph.graph.node_type_of(node);
  if (!type_key) return false;
  const std::string& type_name = graph.interner.resolve(*type_key);
  for (const auto& [key, matcher] : properties) {
    std::string name = graph.resolve_field_alias(type_name, key);
    const NodeKeySource source = key_source(name);
    const InternedKey prop = source == NodeKeySource::Stored ? intern_key(name) : InternedKey{};
    if (!node_entry_matches(graph, params, node, type_name, source, name, prop, matcher)) return false;
  }
  return true;
}

// The entries point at the matchers inside `properties`, so that container must outlive the test
// and keep its elements in place.
NodePropertyTest::NodePropertyTest(const DirGraph& graph, const std::string& type_name,
                                   const PropertyMatchers& properties)
    : graph_(graph), type_name_(type_name), type_key_(intern_key(type_name)) {
  entries_.reserve(properties.size());
  for (const auto& [key, matcher] : properties) {
    Entry e;
    e.name = graph.resolve_field_alias(type_name, key);
    e.source = static_cast<uint8_t>(key_source(e.name));
    // The empty key for the other sources is never read, since node_entry_matches uses `prop` only
    // in its Stored case.
    e.key = e.source == static_cast<uint8_t>(NodeKeySource::Stored) ? intern_key(e.name) : InternedKey{};
    e.matcher = &matcher;
    entries_.push_back(std::move(e));
  }
}

// The keys were resolved for one type, so a node of another type is turned down even when there
// are no matchers to test. Within that type the result is the same as node_matches_pattern gives.
bool NodePropertyTest::matches(const PatternParams* params, uint32_t node) const {
  std::optional<InternedKey> type_key = graph_.graph.node_type_of(node);
  if (!type_key) return false;
  // A node of another type resolves its keys through its own aliases.
  if (*type_key != type_key_) return false;
  for (const Entry& e : entries_)
    if (!node_entry_matches(graph_, params, node, type_name_, static_cast<NodeKeySource>(e.source), e.name, e.key,
                            *e.matcher))
      return false;
  return true;
}

bool node_type_matches(const DirGraph& graph, uint32_t node, std::string_view node_type) {
  std::optional<InternedKey> key = graph.graph.node_type_of(node);
  return key && *key == intern_key(node_type);
}

// Connection properties are looked up under the name as written, with no aliases and no virtual
// keys. A missing property fails its matcher.
bool edge_properties_match(const PatternParams* params, const GraphBackend& graph, uint32_t edge,
                           const PropertyMatchers& properties) {
  for (const auto& [name, matcher] : properties) {
    const std::optional<ValueView> stored = graph.edge_property(edge, intern_key(name));
    if (!stored || !property_matcher_matches(params, stored->get(), matcher)) return false;
  }
  return true;
}

// Unknown is rejected together with False, and only here, after all negations are done. Reducing
// it earlier would let a Not turn a missing property into a match.
bool edge_filter_matches(const EdgePredicate& predicate, InternedKey connection_type, bool start_is_peer,
                         uint32_t start, uint32_t end, const GraphBackend& graph, uint32_t edge) {
  return evaluate(predicate, EdgeFacts{connection_type, start_is_peer, start, end, graph, edge}) == Truth::True;
}

}  // namespace ombrix
