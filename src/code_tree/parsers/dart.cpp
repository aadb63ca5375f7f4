#include "code_tree/parsers/dart.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "dart",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Dart};

}  // namespace

std::span<const std::string_view> DartParser::extensions() const { return kExtensions; }
std::span<const std::string_view> DartParser::builtin_names() const { return no_builtin_names(); }
std::span<const Grammar> DartParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
