// The N-Triples line parser of the Wikidata loader: one line into a subject,
// a predicate kind and an object term, the typed-literal conversion and the
// option filters.
//
// A line is checked against the whole N-Triples line grammar, whichever
// producer wrote it: runs of spaces and tabs between the terms, none needed
// where the terms cannot run together, a comment after the final dot, CR LF
// line ends, blank-node terms, and triple terms `<<( s p o )>>` as objects.
// A line that breaks the grammar (a bad escape, IRI, language tag or blank
// node label, an unterminated literal, lists, text after the dot) has no
// result at all, so nothing of it is ever stored.
//
// What the model keeps of a valid line: an entity IRI object is an `Entity`
// term; literals keep their decoded text, their language tag without its
// base direction, their datatype IRI; IRIs outside the entity namespace,
// blank nodes and triple terms are `Other`. IRIs are recognised by their
// bytes as written: an IRI spelled with \u escapes is checked, not decoded.
// Nothing here fails, and all functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "absl/container/flat_hash_set.h"
#include "datatypes/values.h"

namespace ombrix::ntriples {

inline constexpr std::string_view kEntityNs = "http://www.wikidata.org/entity/";
inline constexpr std::string_view kDirectPropNs = "http://www.wikidata.org/prop/direct/";
inline constexpr std::string_view kRdfsLabel = "http://www.w3.org/2000/01/rdf-schema#label";
inline constexpr std::string_view kSchemaDescription = "http://schema.org/description";
inline constexpr std::string_view kSkosAltLabel = "http://www.w3.org/2004/02/skos/core#altLabel";
inline constexpr std::string_view kRdfType = "http://www.w3.org/1999/02/22-rdf-syntax-ns#type";
inline constexpr std::string_view kXsdNs = "http://www.w3.org/2001/XMLSchema#";
// '<', the entity namespace and 'Q': the start of every item-subject line.
inline constexpr std::string_view kItemLinePrefix = "<http://www.wikidata.org/entity/Q";

enum class PredicateKind : uint8_t { DirectProperty, Label, Description, AltLabel, Type, Other };

namespace term {
struct Entity {
  std::string qid;  // "Q42"
};
struct Literal {
  std::string text;
};
struct LangLiteral {
  std::string text;
  std::string lang;
};
struct TypedLiteral {
  std::string text;
  std::string datatype;
};
struct Other {};
}  // namespace term

// Tags in this order: Entity, Literal, LangLiteral, TypedLiteral, Other.
using ObjectTerm = std::variant<term::Entity, term::Literal, term::LangLiteral, term::TypedLiteral, term::Other>;

// Views point into the parsed line.
struct ParsedTriple {
  std::optional<std::string_view> subject;  // "Q42", absent for any other subject
  PredicateKind kind = PredicateKind::Other;
  std::string_view property;  // "P31"; only for DirectProperty
  ObjectTerm object;
};

// None for a line that holds no triple: a blank or comment line, or one
// that is not valid N-Triples.
std::optional<ParsedTriple> parse_ntriples_line(std::string_view line);
// The term `text` holds whole (spaces and tabs around it allowed); `Other`
// for anything that is not one valid term.
ObjectTerm parse_object_term(std::string_view text);

// How the loader treats a line before parsing it. Item: its subject is
// written as a Wikidata item IRI (after any spaces and tabs); Skip: a blank
// or comment line, valid and empty; Other: any other line, which is parsed
// only to be counted when it is not valid.
enum class LineKind : uint8_t { Item, Skip, Other };
LineKind line_kind(std::string_view line);
// The kind from the first bytes of a line that may go on; none while they
// could still begin a line of either kind.
std::optional<LineKind> line_kind_of_start(std::string_view start);
Value parse_xsd_literal(std::string_view text, std::string_view datatype);

using NameSet = absl::flat_hash_set<std::string>;
// No set: true; an empty set: false; else membership (exact).
bool filter_allows(std::string_view text, const std::optional<NameSet>& set);

// "Q" then an optional "+" and decimal digits that fit 32 bits ("Q+7" is 7).
std::optional<uint32_t> q_number(std::string_view qid);
// The number of a Q-id in the one spelling that names it: "Q" and decimal
// digits without a leading zero (or "Q0"), below 4294967295. Two such ids
// are equal exactly when their numbers are; other ids have none.
std::optional<uint32_t> canonical_q_number(std::string_view qid);

}  // namespace ombrix::ntriples
