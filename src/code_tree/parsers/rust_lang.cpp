#include "code_tree/parsers/rust_lang.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "rs",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Rust};
constexpr std::string_view kBuiltinNames[] = {
    "len", "is_empty", "contains", "get", "insert", "remove", "push", "pop", "clear", "extend",
    "iter", "next", "collect", "map", "filter", "with_capacity", "reserve", "clone", "to_string",
    "to_owned", "from", "into", "as_ref", "as_mut", "new", "default", "fmt", "eq", "ne", "cmp",
    "partial_cmp", "hash", "deref", "drop", "unwrap", "expect", "ok", "err", "map_err",
    "unwrap_or", "unwrap_or_else", "unwrap_or_default", "write", "writeln", "set",
};

}  // namespace

std::span<const std::string_view> RustParser::extensions() const { return kExtensions; }
std::span<const std::string_view> RustParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> RustParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
