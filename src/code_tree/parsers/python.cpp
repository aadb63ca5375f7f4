#include "code_tree/parsers/python.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "py", "pyi",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Python};
constexpr std::string_view kBuiltinNames[] = {
    "len", "str", "int", "float", "bool", "list", "dict", "set", "tuple", "print", "isinstance",
    "issubclass", "type", "range", "enumerate", "zip", "map", "filter", "sorted", "reversed",
    "any", "all", "min", "max", "sum", "abs", "round", "hash", "id", "repr", "super", "getattr",
    "setattr", "hasattr", "delattr", "callable", "iter", "next", "open", "format", "append",
    "extend", "update", "pop", "get", "keys", "values", "items", "join", "split", "strip",
    "replace", "startswith", "endswith",
};

}  // namespace

std::span<const std::string_view> PythonParser::extensions() const { return kExtensions; }
std::span<const std::string_view> PythonParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> PythonParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
