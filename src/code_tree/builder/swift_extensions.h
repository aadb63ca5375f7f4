// Swift extensions and inheritance clauses resolved across the files of a
// tree, which one file's parse cannot see: the type an extension extends may
// be declared in another file or another target, or outside the project.
#pragma once

#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

// Resolves every name an extension or an inheritance clause of a Swift file
// writes the way Swift looks it up: through the enclosing types and the
// file's module, then each module the file imports, then as a name that
// already carries its module. An extension's records (its members, the types
// nested in it, its conformances) move onto the type it resolves to, and
// the extension's own type record goes: an extension is no type of its own.
// An extension of a type no file declares leaves its members on that outside
// type's name as written (a leading imported module or `Swift.` dropped). A
// clause name that resolves becomes the qualified name of that declaration.
// Records of other languages are not touched.
void attach_swift_extensions(ParseResult& p);

}  // namespace ombrix::code_tree
