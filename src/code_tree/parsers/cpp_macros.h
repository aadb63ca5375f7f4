// The macros that decorate C++ declarations, blanked before the grammar reads
// a file.
//
// The grammar sees no preprocessor: `EXPORT_API void App::run()`,
// `NODISCARD std::string name() const`, `class LIB_API Widget {` or a
// member-generating `DECLARE_ERROR(Base, Name)` on a line of its own read as
// types, bit fields or error nodes, and the declarations around them (whole
// class bodies and namespaces) are lost. A compiler would expand them to
// attributes, specifiers or members. These rules know no macro by name:
//   - in front of a declaration's type (where only specifiers, attributes
//     and templates heads stand), an upper-case name, with or without an
//     argument list, that a type and a declared name still follow;
//   - a macro invocation (upper-case name and argument list) at a
//     declaration's start that ends its line, the next line starting a
//     declaration of its own (or closing the scope);
//   - between `class`/`struct`/`union` and the type's name.
// Only scopes that hold declarations are looked at (files, namespaces,
// `extern "C"` blocks, class bodies), never function bodies, initialisers or
// enumerator lists. Blanking writes spaces over the macro's bytes (newlines
// stay), so every offset, line and column of the text stays as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::code_tree {

// The text with the declaration macros blanked; nullopt when it has none.
std::optional<std::string> blank_cpp_declaration_macros(std::string_view src);

}  // namespace ombrix::code_tree
