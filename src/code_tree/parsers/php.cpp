#include "code_tree/parsers/php.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "php",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Php};
constexpr std::string_view kBuiltinNames[] = {
    "array", "count", "strlen", "isset", "empty", "unset", "print", "echo", "var_dump", "print_r",
    "gettype", "is_array", "is_string", "is_int", "is_bool", "is_null", "is_object", "is_callable",
    "trim", "explode", "implode", "str_replace", "preg_match", "json_encode", "json_decode",
    "in_array", "array_keys", "array_values", "array_map", "array_filter", "array_merge",
    "sprintf", "printf", "fopen", "fclose", "fread", "fwrite", "file_get_contents",
    "file_put_contents",
};

}  // namespace

std::span<const std::string_view> PhpParser::extensions() const { return kExtensions; }
std::span<const std::string_view> PhpParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> PhpParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
