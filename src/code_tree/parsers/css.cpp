#include "code_tree/parsers/css.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "css",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Css};

}  // namespace

std::span<const std::string_view> CssParser::extensions() const { return kExtensions; }
std::span<const std::string_view> CssParser::builtin_names() const { return no_builtin_names(); }
std::span<const Grammar> CssParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
