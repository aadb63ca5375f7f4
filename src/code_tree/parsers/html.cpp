#include "code_tree/parsers/html.h"

namespace ombrix::code_tree {

namespace {

constexpr std::string_view kExtensions[] = {
    "html", "htm",
};

constexpr Grammar kGrammarsUsed[] = {Grammar::Html};

}  // namespace

std::span<const std::string_view> HtmlParser::extensions() const { return kExtensions; }
std::span<const std::string_view> HtmlParser::builtin_names() const { return no_builtin_names(); }
std::span<const Grammar> HtmlParser::grammars() const { return kGrammarsUsed; }

}  // namespace ombrix::code_tree
