// The rows of the module-level edges, from the per-file facts of the parse:
// which module declares which submodule, which module a file belongs to,
// which module each file imports (the longest known prefix of the import),
// and how often each file imports each other file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "code_tree/builder/column_tables.h"
#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

// How a language writes its module paths, for splitting and joining
// imports: "::" (cpp, rust), "\" (php), "." (java, dart, python, csharp),
// "/" for everything else.
std::string_view module_separator(std::string_view language);

std::vector<PairRow> build_submodule_rows(const std::vector<FileInfo>& files);
std::vector<PairRow> build_module_file_rows(const std::vector<FileInfo>& files);
std::vector<PairRow> build_module_import_rows(const std::vector<FileInfo>& files,
                                              const absl::flat_hash_set<std::string>& module_names,
                                              std::string_view go_module_path = {});
// One row per (importing file, imported file), in byte order of the pair.
std::vector<ImportCountRow> build_file_import_rows(
    const std::vector<FileInfo>& files, const absl::flat_hash_map<std::string, std::string>& file_of_module);

}  // namespace ombrix::code_tree
