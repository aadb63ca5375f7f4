// The records every code-tree language parser produces and the code-graph
// builder consumes: ten lists of plain values, one per kind of code entity.
//
// Records own their data and are moved, not shared. Line numbers are 1-based;
// an absent optional value is not the same as an empty one. `qualified_name`
// is an entity's identity (duplicates are removed by it, it becomes the node
// id); `file_path` is relative to the parsed root with '/' separators.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/container/flat_hash_map.h"

namespace ombrix::code_tree {

// Flags and extras of a record, JSON values by key.
using Metadata = std::map<std::string, nlohmann::json>;

// A name with the line it was found on (calls, references).
using NameLine = std::pair<std::string, uint32_t>;

// A comment annotation such as "TODO: ..." (`kind` is the upper-cased word).
struct Annotation {
  std::string kind;
  std::string text;
  uint32_t line = 0;
};

// One per source file seen, parsed or skipped.
struct FileInfo {
  std::string path;
  std::string filename;
  std::string module;
  std::string language;
  std::vector<std::string> submodules;
  // Those of `submodules` that only a test build compiles (Rust's
  // `#[cfg(test)] mod name;`); not part of the parsers' output of a file.
  std::vector<std::string> test_submodules;
  std::vector<std::string> imports;
  // (local name, absolute dotted name) of every name an import binds, in
  // statement order; Python only.
  std::vector<std::pair<std::string, std::string>> import_bindings;
  // The absolute dotted names the absolute from-imports bring in
  // (`from pkg import sub` gives `pkg.sub`): a submodule among them is
  // imported too. Python only.
  std::vector<std::string> from_imported;
  std::vector<std::string> other_names;
  // The calls the file's module-level code makes (outside every function
  // record, closures included): their caller is the module. Go, TypeScript
  // and JavaScript only.
  std::vector<NameLine> calls;
  std::optional<std::vector<Annotation>> annotations;
  // "generated", "minified", "too_large", "unreadable", "not_utf8" or "binary".
  std::optional<std::string> skip_reason;
  uint32_t loc = 0;
  bool is_test = false;
};

enum class ParameterKind : uint8_t { Positional = 0, Variadic = 1, KwVariadic = 2, Receiver = 3 };
// "positional", "variadic", "kw_variadic" or "receiver".
const char* parameter_kind_name(ParameterKind kind);

struct Parameter {
  std::string name;
  std::optional<std::string> type_annotation;
  std::optional<std::string> default_value;  // "default" as written
  ParameterKind kind = ParameterKind::Positional;

  bool operator==(const Parameter&) const = default;
};

// A function, method, constructor or similar callable.
struct FunctionInfo {
  std::string name;
  std::string qualified_name;
  std::string visibility;
  std::string signature;
  std::string file_path;
  std::optional<std::string> docstring;
  std::optional<std::string> return_type;
  std::vector<std::string> decorators;
  std::vector<NameLine> calls;
  std::vector<NameLine> references;     // constants referenced in the body
  std::vector<NameLine> references_fn;  // functions referenced as values
  std::optional<std::string> type_parameters;
  std::vector<Parameter> parameters;
  // (name, type as written) of the locals whose declaration names their
  // type (`Foo x = ...`, `x := &Foo{}`, `const x = new Foo()`), in body
  // order: what a call on them reaches. Not part of the parsers' records
  // as Python sees them.
  std::vector<std::pair<std::string, std::string>> local_types;
  // The line of each entry of `local_types`, where the parser records it
  // (Python, whose names are rebound freely: a call sees the binding before
  // it); empty otherwise.
  std::vector<uint32_t> local_lines;
  // C++: what joins a declaration and its definition, written in two places
  // (a class body and an implementation file). Not part of the parsers'
  // records as Python sees them. A declaration has no body; `overload_key`
  // is its parameter types and qualifiers as written, without names and
  // default values; `written_scope` is the class or namespace an out-of-line
  // definition names (`Shape` of `void Shape::move() {}`), its qualified
  // name being the scope it is written in, that scope, and the name.
  bool is_declaration = false;
  std::string overload_key;
  std::string written_scope;
  std::vector<std::string> procedures;
  std::optional<uint32_t> end_line;
  std::optional<uint32_t> branch_count;
  std::optional<uint32_t> param_count;
  std::optional<uint32_t> max_nesting;
  Metadata metadata;
  uint32_t line_number = 0;
  bool is_async = false;
  bool is_method = false;
  // Absent where the parser does not look for self-calls.
  std::optional<bool> is_recursive;

  // An independent copy of every field, for a function recorded twice (in
  // `functions` and among an ImplInfo's methods).
  FunctionInfo clone() const { return *this; }
  bool operator==(const FunctionInfo&) const = default;
};

// Classes, structs, mixins and similar.
struct TypeInfo {
  std::string name;
  std::string qualified_name;
  std::string kind;
  std::string visibility;
  std::string file_path;
  std::vector<std::string> bases;
  std::optional<std::string> docstring;
  std::optional<std::string> type_parameters;
  std::optional<uint32_t> end_line;
  Metadata metadata;
  uint32_t line_number = 0;
  // C++: a declaration without a body (`class App;`). Not part of the
  // parsers' records as Python sees them.
  bool is_declaration = false;
};

struct EnumInfo {
  std::string name;
  std::string qualified_name;
  std::string visibility;
  std::string file_path;
  std::vector<std::string> variants;
  std::optional<std::string> docstring;
  std::optional<std::vector<nlohmann::json>> json_values;
  std::optional<uint32_t> end_line;
  uint32_t line_number = 0;
};

// Traits, protocols and interfaces.
struct TraitInfo {
  std::string name;
  std::string qualified_name;
  std::string kind;
  std::string visibility;
  std::string file_path;
  std::optional<std::string> docstring;
  std::optional<std::string> type_parameters;
  std::optional<uint32_t> end_line;
  uint32_t line_number = 0;
};

// A block of methods a type receives, or its relation to an interface or base.
struct ImplInfo {
  std::string type_name;
  std::string kind;  // "inherent", "implements" or "extends"
  std::vector<FunctionInfo> methods;
  std::optional<std::string> target;
  // `type_name` is a simple name that another package or module may reuse:
  // the qualified name the type has where the block is written (the class
  // declaring the relation; for Rust, a type of that name in the block's own
  // module) and the block's file, whose `use` items may name the type
  // instead. Empty where the parser does not record them.
  std::string local_name;
  std::string file_path;
};

struct FieldInfo {
  std::string name;
  std::string qualified_name;
  std::string owner;
  std::string visibility;
  std::string file_path;
  std::optional<std::string> type_annotation;
  std::optional<std::string> default_value;  // "default" as written
  // Python: what the value's type is written as, where the class tells it:
  // an annotation, the annotated `__init__` parameter the attribute is set
  // from, or `callee()` for a value a call makes; what a call on the
  // attribute reaches. Not part of the parsers' records as Python sees them.
  std::string value_type;
  uint32_t line_number = 0;
};

struct ConstantInfo {
  std::string name;
  std::string qualified_name;
  std::string kind;
  std::string visibility;
  std::string file_path;
  std::optional<std::string> type_annotation;
  std::optional<std::string> value_preview;
  // The whole value where a later stage reads it (a `urlpatterns` list);
  // absent otherwise, and never shown.
  std::optional<std::string> full_value;
  uint32_t line_number = 0;
};

// HTML elements.
struct ElementInfo {
  std::string name;
  std::string qualified_name;
  std::string tag;
  std::string kind;
  std::string file_path;
  std::optional<std::string> html_id;
  std::optional<std::string> action;
  std::optional<std::string> method;
  std::optional<std::string> parent;
  std::optional<uint32_t> end_line;
  uint32_t line_number = 0;
};

// CSS selectors.
struct SelectorInfo {
  std::string name;
  std::string qualified_name;
  std::string kind;
  std::string file_path;
  std::optional<uint32_t> end_line;
  uint32_t line_number = 0;
};

struct ParseResult {
  std::vector<FileInfo> files;
  std::vector<FunctionInfo> functions;
  std::vector<TypeInfo> types;
  std::vector<EnumInfo> enums;
  std::vector<TraitInfo> traits;
  std::vector<ImplInfo> impls;
  std::vector<FieldInfo> fields;
  std::vector<ConstantInfo> constants;
  std::vector<ElementInfo> elements;
  std::vector<SelectorInfo> selectors;

  // Appends every list of `other` to the same list of this one, keeping
  // order, and leaves `other` empty.
  void merge(ParseResult&& other);
  bool empty() const;
};

// The module a file had when parsed and the one a later naming step gives
// it, by file path.
using ModuleRenames = absl::flat_hash_map<std::string, std::pair<std::string, std::string>>;

// Gives the records of every renamed file its new module: a qualified name
// (a field's owner, an impl's type, local and target names) made of the old
// module, `separator` and more starts with the new module instead; with
// `whole`, a name that is the old module itself is renamed too.
void rename_module_records(ParseResult& p, const ModuleRenames& renamed, std::string_view separator, bool whole);

}  // namespace ombrix::code_tree
