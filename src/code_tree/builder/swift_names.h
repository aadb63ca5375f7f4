// Swift names resolved across the files of a tree, which one file's parse
// cannot see: the type an extension extends may be declared in another file
// or another target, or outside the project; a name in an inheritance clause
// may name any of them; and files of one target may each declare a private
// type of the same name.
#pragma once

#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

// Runs on the whole tree's records before same-name declarations get their
// "#n" names, and touches only the records of Swift files:
// - Types of one qualified name declared in several places (a `private
//   struct Foo` in many test files of one target) are told apart here, the
//   n-th (n >= 2) in record order named "<name>#n", with everything declared
//   in it and every relation written on it renamed alike, so that each keeps
//   its own members and relations.
// - Names are looked up the way Swift does: through the enclosing types and
//   the file's module, then each module the file imports, then as a name
//   that already carries its module; of same-name declarations the one of
//   the file itself wins.
// - An extension's records (its members, the types nested in it, its
//   conformances) move onto the type it resolves to, and the extension's own
//   type record goes: an extension is no type of its own. An extension of a
//   type no file declares leaves them on that outside type's name as written
//   (a leading imported module or `Swift.` dropped).
// - A name in an inheritance clause that resolves becomes the qualified name
//   of that declaration. A class's first name that resolves to nothing is
//   its superclass, unless the project conforms to that name somewhere (a
//   struct, enum or extension conforms only to protocols, a protocol
//   inherits only protocols): then it is a protocol it implements.
void resolve_swift_names(ParseResult& p);

}  // namespace ombrix::code_tree
