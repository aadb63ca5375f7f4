// The TOML reader both manifest readers share, and the lookups they make on
// a document: a lookup succeeds only when every step is a table and the final
// value has the asked kind; anything else counts as absent. Tables iterate
// in ascending byte order of their keys, whatever the order in the file.
//
// Only the manifest readers include this header: the TOML library is used in
// its header-only form, without exceptions.
#pragma once

#ifndef TOML_HEADER_ONLY
#define TOML_HEADER_ONLY 1
#endif
#ifndef TOML_EXCEPTIONS
#define TOML_EXCEPTIONS 0
#endif
#include <toml++/toml.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "code_tree/parsers/grammars.h"

namespace ombrix::code_tree {

// Reads the whole file as UTF-8 and parses it; the read failure or the
// syntax error as text, unprefixed.
TextResult<toml::table> read_toml_file(const std::filesystem::path& path);

// The table at a dotted path of keys (each a table); none otherwise.
const toml::table* table_at(const toml::table& t, std::initializer_list<std::string_view> keys);
const toml::array* array_at(const toml::table& t, std::initializer_list<std::string_view> keys);
std::optional<std::string> text_at(const toml::table& t, std::initializer_list<std::string_view> keys);
// The text elements of an array, other kinds skipped one by one.
std::vector<std::string> texts_of(const toml::array* a);

// The last component of the root when it is a normal component with valid
// UTF-8, else "".
std::string root_dir_name(const std::filesystem::path& root);

bool is_dir_path(const std::filesystem::path& p);
bool is_file_path(const std::filesystem::path& p);

// `format_author`: a text element as written; a table gives its name, or
// "name <email>" with a non-empty email; other kinds are skipped (none).
std::optional<std::string> format_author(const toml::node& value);

}  // namespace ombrix::code_tree
