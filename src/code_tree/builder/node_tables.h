// The node tables of the code graph: one writer per entity kind, each giving
// exactly one row per record in the given order, with a fixed list of
// columns. Lists of texts are joined into one cell (an empty list is null);
// the parameters, fields and annotations cells are compact JSON that keeps
// the documented key order.
#pragma once

#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "code_tree/builder/column_tables.h"
#include "code_tree/builder/parse_result.h"
#include "code_tree/builder/routes/routes.h"

namespace ombrix::code_tree {

// File path -> module path, file path -> is_test, owner -> its fields.
using ModuleOfFile = absl::flat_hash_map<std::string, std::string>;
using FileIsTest = absl::flat_hash_map<std::string, bool>;
using FieldsByOwner = absl::flat_hash_map<std::string, std::vector<const FieldInfo*>>;

// One distinct module path prefix of the parsed files.
struct ModuleEntry {
  std::string qualified_name;
  std::string name;
  std::string language;
  bool is_test = false;
};

// True when the metadata holds `key` with the JSON value true.
bool metadata_flag(const Metadata& metadata, const char* key);

TextResult<DataFrame> write_file_rows(const std::vector<FileInfo>& files);
TextResult<DataFrame> write_module_rows(const std::vector<ModuleEntry>& modules);
TextResult<DataFrame> write_function_rows(const std::vector<FunctionInfo>& functions, const FileIsTest& file_is_test,
                                          const ModuleOfFile& module_of_file);
TextResult<DataFrame> write_type_rows(const std::vector<const TypeInfo*>& types, const FieldsByOwner& fields_by_owner,
                                      const ModuleOfFile& module_of_file);
TextResult<DataFrame> write_enum_rows(const std::vector<EnumInfo>& enums, const ModuleOfFile& module_of_file);
TextResult<DataFrame> write_trait_rows(const std::vector<const TraitInfo*>& traits,
                                       const ModuleOfFile& module_of_file);
TextResult<DataFrame> write_constant_rows(const std::vector<ConstantInfo>& constants,
                                          const ModuleOfFile& module_of_file);
TextResult<DataFrame> write_element_rows(const std::vector<ElementInfo>& elements);
TextResult<DataFrame> write_selector_rows(const std::vector<SelectorInfo>& selectors);
// Placeholders of outside types: qualified_name, name, is_external (true).
TextResult<DataFrame> write_stub_rows(const std::vector<StubRow>& stubs);
TextResult<DataFrame> write_route_rows(const std::vector<RouteInfo>& routes);

// The JSON cells, in their fixed key order.
std::string parameters_json(const std::vector<Parameter>& parameters);
std::string fields_json(const std::vector<const FieldInfo*>& fields);
std::string annotations_json(const std::vector<Annotation>& annotations);

}  // namespace ombrix::code_tree
