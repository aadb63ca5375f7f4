#include "code_tree/parsers/java.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "java",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Java};
constexpr std::string_view kBuiltinNames[] = {
    "toString", "equals", "hashCode", "compareTo", "getClass", "notify", "notifyAll", "wait",
    "clone", "finalize", "length", "size", "get", "set", "add", "remove", "contains", "isEmpty",
    "put", "keySet", "values", "entrySet", "iterator", "next", "hasNext", "clear", "stream", "map",
    "filter", "collect", "forEach", "reduce", "flatMap", "sorted", "distinct", "limit", "println",
    "printf", "print", "format", "read", "write", "close", "flush",
};

}  // namespace

std::span<const std::string_view> JavaParser::extensions() const { return kExtensions; }
std::span<const std::string_view> JavaParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> JavaParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
