// The registry of code-tree languages: the parser of each language name.
// Kept apart from the parser interface so that the interface, which every
// language includes, depends on no language.
#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "code_tree/parsers/language_parser.h"

namespace ombrix::code_tree {

// The parser of a language name ("python", ..., "javascript", "cpp", "c",
// "csharp", ..., "html"); null for an unknown name.
std::unique_ptr<LanguageParser> make_language_parser(std::string_view language);
// The fourteen language names, in registry order.
std::span<const std::string_view> language_names();

}  // namespace ombrix::code_tree
