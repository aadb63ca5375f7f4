// Type relations as qualified-name pairs: which type implements which trait
// or interface, which extends which base, which owns which method, plus the
// outside types (named in a relation, declared by no parsed file) that get
// placeholder nodes. Names are written as in the source; each is resolved to
// the best-matching parsed type by simple name, kind, imports and module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "code_tree/builder/column_tables.h"
#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

// Simple type name -> qualified name; a later record replaces an earlier one.
using QualifiedNameByName = absl::flat_hash_map<std::string, std::string>;

struct TypeEdges {
  std::vector<PairRow> implements_pairs;  // (type, interface)
  std::vector<PairRow> extends_pairs;     // (child, parent)
  std::vector<PairRow> has_method_pairs;  // (owner, method)
  std::vector<StubRow> interface_stubs;   // in byte order of qualified name
  std::vector<StubRow> class_stubs;       // in byte order of qualified name
};

// Kind of a resolved name: a class-like type, an interface-like type, or a
// name no parsed type bears.
enum class TypeRefKind : uint8_t { Class = 0, Interface = 1, Unknown = 2 };

struct ResolvedType {
  std::string name;
  TypeRefKind kind = TypeRefKind::Unknown;
};

// The per-call lookups over the parsed types and traits.
struct TypeIndex {
  struct Candidate {
    std::string_view qualified_name;
    TypeRefKind kind;
  };
  absl::flat_hash_map<std::string_view, std::vector<Candidate>> by_name;
  absl::flat_hash_map<std::string_view, std::string_view> file_of;
  absl::flat_hash_map<std::string_view, const std::vector<std::string>*> imports_of;
  absl::flat_hash_map<std::string_view, std::string_view> module_of;

  TypeIndex(const std::vector<FileInfo>& files, const std::vector<TypeInfo>& types,
            const std::vector<TraitInfo>& traits);
};

// Fills the map from every type, then trait, then enum (later names win).
QualifiedNameByName qualified_names_by_simple_name(const ParseResult& parsed);

// Resolves `impls` against the parsed types; adds the names of outside
// interfaces to `qualified_name_by_name`. Type constants (`constants` of
// kind "type_alias") own the methods written for them. Never fails.
TypeEdges build_type_edges(const std::vector<ImplInfo>& impls, const std::vector<FileInfo>& files,
                           const std::vector<TypeInfo>& types, const std::vector<TraitInfo>& traits,
                           const std::vector<EnumInfo>& enums, QualifiedNameByName& qualified_name_by_name,
                           const std::vector<ConstantInfo>& constants = {});

// The type a block with a `local_name` belongs to: that name when a type is
// declared under it, else, for a Rust block, the first type a `use` item of
// its file brings in under the block's type name (`known_type_names` are
// the declared qualified names). Nothing when neither names a declared
// type; the caller then falls back to the simple-name rule.
std::optional<std::string> scoped_owner(const ImplInfo& impl, const TypeIndex& index,
                                        const absl::flat_hash_set<std::string_view>& known_type_names);

// The best candidate for `target` as written in a relation of `source`:
// prefix score (imports of the source's file, then its module) plus 100 for
// the wanted kind; among equal scores the last candidate wins.
ResolvedType resolve_type_reference(const TypeIndex& index, std::string_view target, std::string_view source,
                                    TypeRefKind wanted);

// The type owning a method: the qualified name before the last separator
// ("::", "." or "\", the first that occurs). An owner that is itself the
// qualified name of a parsed type stays as it is; otherwise its last segment
// is looked up by simple name, so an impl block in another module still finds
// its type.
std::string method_owner(std::string_view method, const QualifiedNameByName& qualified_name_by_name,
                         const absl::flat_hash_set<std::string_view>& parsed_type_names);

// "a.b" of "a.b.C", "a::b" of "a::b::C", "" of "C".
std::string_view module_of_qualified_name(std::string_view qualified_name);

}  // namespace ombrix::code_tree
