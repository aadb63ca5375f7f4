// Call edges: the call texts the parsers record in each function body,
// resolved to functions of the same parse. A call on `self`/`this` reaches
// the caller's class (or its nearest base that has the method); a receiver
// of a written type (a typed parameter or local) that type's; a receiver
// naming a type or an imported package that one's. A receiver of unknown
// type links only to a name no other function bears. Other ambiguous calls
// are narrowed by the caller's owner, the caller file's imports, its file
// and its language family; at most five candidates get an edge, more drop
// the call. One row per (caller, callee) with the sorted lines.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "code_tree/builder/column_tables.h"
#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

inline constexpr size_t max_call_candidates = 5;

using BuiltinNames = absl::flat_hash_set<std::string_view>;
// Each language's own builtin names: a call is compared with its file's
// language's list only.
using BuiltinsByLanguage = absl::flat_hash_map<std::string_view, BuiltinNames>;

// The crates of a Rust workspace that each crate's functions may call (the
// crate itself and those it depends on) and, apart, those its test code may
// call (with the development dependencies); a crate is the first "::"
// segment of its functions' names. A call from a crate of the map never
// reaches a Rust function of a crate outside its list.
struct CrateReach {
  absl::flat_hash_set<std::string> code;
  absl::flat_hash_set<std::string> tests;
};
using CrateReachMap = absl::flat_hash_map<std::string, CrateReach>;

// What the call matcher knows of the parsed types: their qualified names and
// each one's resolved bases (extended classes, implemented interfaces), so
// that a call on a receiver of a known type reaches that type's method, or
// the nearest base's where the type does not declare it.
struct TypeHierarchy {
  std::vector<std::string_view> types;
  std::vector<std::pair<std::string_view, std::string_view>> bases;  // (type, base)
  // (type, attribute, its value's written type): what `self.attr.m()` reaches.
  std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> attributes;
};

// The lookups of one build, views of the input texts. Owners, owner names
// and files are interned, so that the narrowing steps compare numbers.
struct CallTables {
  struct Callee {
    std::string_view qualified_name;
    int32_t owner = -1;       // owner_of, interned; -1 without a separator
    int32_t owner_name = -1;  // owner_name_of, interned
    int32_t file = -1;        // file_of (the last record of the name), interned
    uint8_t family = 0;
    std::string_view return_type;  // as written, empty without one
    bool is_method = false;
    bool in_test_file = false;  // test code: in a test file, or marked a test
    // Its crate's index in `crates_reached`, for a Rust function of a
    // crate of the reach map; -1 otherwise.
    int32_t crate = -1;
  };
  // Per function, in function order.
  std::vector<Callee> callees;
  // The functions of one short name, in function order. A name many
  // classes share (`get`, `__init__`) has thousands of candidates, so the
  // owner-name and owner steps look their group up instead of scanning:
  // each grouping is a copy of `functions`, ordered by (key, function), and
  // its map gives every key's range in it.
  struct Candidates {
    using Range = std::pair<uint32_t, uint32_t>;
    std::vector<uint32_t> functions;
    // Those of `functions` that are not methods, in function order: a
    // method's bare call of its own name looks among them only.
    std::vector<uint32_t> non_methods;
    std::vector<uint32_t> by_owner_name;
    std::vector<uint32_t> by_owner;
    absl::flat_hash_map<int32_t, Range> owner_name_ranges;
    absl::flat_hash_map<int32_t, Range> owner_ranges;

    // The candidates of owner name (or owner) `key`, in function order;
    // empty when none has it.
    std::span<const uint32_t> with_owner_name(int32_t key) const;
    std::span<const uint32_t> with_owner(int32_t key) const;
  };
  // Short name -> its candidates; groupings only for names of 2 or more.
  absl::flat_hash_map<std::string_view, Candidates> functions_by_name;
  absl::flat_hash_map<std::string_view, int32_t> owner_ids;
  absl::flat_hash_map<std::string_view, int32_t> owner_name_ids;
  absl::flat_hash_map<std::string_view, int32_t> file_ids;
  absl::flat_hash_map<std::string_view, const std::vector<std::string>*> imports_of;
  // Per file: the names its imports bind, and the builtin list of its language.
  absl::flat_hash_map<std::string_view, const std::vector<std::pair<std::string, std::string>>*> bindings_of;
  absl::flat_hash_map<std::string_view, const BuiltinNames*> builtins_of_file;
  absl::flat_hash_set<std::string_view> test_files;
  // Qualified name (without a same-name "#n" suffix) -> its functions.
  absl::flat_hash_map<std::string_view, std::vector<uint32_t>> functions_by_qualified_name;
  // Python module -> the file that defines it (a module's .py, not the .pyi
  // stub beside it): whose imports say what names the module re-exports.
  absl::flat_hash_map<std::string_view, const FileInfo*> python_module_files;
  // The modules of the parsed files.
  absl::flat_hash_set<std::string_view> module_names;
  // Per crate of the reach map: which crates (by index) its code, and its
  // test code, may call.
  struct CratesReached {
    std::vector<bool> code, tests;
  };
  std::vector<CratesReached> crates_reached;
  // The union of all languages' names, for a file whose language is unknown.
  const BuiltinNames* builtin_names = nullptr;
  // Short type name -> the types of that name (as owner ids), and per type
  // its bases, from the type hierarchy.
  absl::flat_hash_map<std::string_view, std::vector<int32_t>> types_by_name;
  absl::flat_hash_map<int32_t, std::vector<int32_t>> bases_of;
  // Type (owner id) -> (attribute, written type) of its typed attributes.
  absl::flat_hash_map<int32_t, std::vector<std::pair<std::string_view, std::string_view>>> attributes_of;
  // Owner id -> its text (filled with the type hierarchy only).
  std::vector<std::string_view> owner_texts;

  CallTables(const std::vector<FunctionInfo>& functions, const std::vector<FileInfo>& files,
             const BuiltinNames& builtins, const BuiltinsByLanguage* by_language = nullptr,
             const CrateReachMap* crate_reach = nullptr, const TypeHierarchy* types = nullptr);
};

struct CallMatch {
  std::string_view caller;
  std::string_view callee;
  uint32_t line;
};

// The calls of function `index` resolved, in call order.
std::vector<CallMatch> match_function_calls(const std::vector<FunctionInfo>& functions, size_t index,
                                            const CallTables& tables);

// Matches every function on the data-parallel pool; rows sorted by caller,
// then callee. With OMBRIX_CODE_TREE_VERBOSE set prints three "[calls]"
// timing lines on standard error. With `module_rows`, the calls of the
// files' module-level code (`FileInfo::calls`) are matched by the same
// rules and their rows, whose caller is the file's module, go there.
std::vector<CallRow> build_call_edges(const std::vector<FunctionInfo>& functions, const std::vector<FileInfo>& files,
                                      const BuiltinNames& builtin_names,
                                      const BuiltinsByLanguage* by_language = nullptr,
                                      std::vector<CallRow>* module_rows = nullptr,
                                      const CrateReachMap* crate_reach = nullptr,
                                      const TypeHierarchy* types = nullptr);

}  // namespace ombrix::code_tree
