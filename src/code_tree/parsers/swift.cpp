#include "code_tree/parsers/swift.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "swift",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Swift};
constexpr std::string_view kBuiltinNames[] = {
    "print", "String", "Int", "Float", "Double", "Bool", "Array", "Dictionary", "Optional",
    "Range", "Result", "Error", "fatalError", "preconditionFailure", "assert", "precondition",
    "abs", "min", "max",
};

}  // namespace

std::span<const std::string_view> SwiftParser::extensions() const { return kExtensions; }
std::span<const std::string_view> SwiftParser::builtin_names() const { return kBuiltinNames; }
std::span<const Grammar> SwiftParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
