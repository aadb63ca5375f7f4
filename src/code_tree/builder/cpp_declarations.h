// One entity per C++ function and class, where C++ writes two.
//
// A member is declared in its class body and often defined out of line in
// another file (`void App::run() {...}` inside `namespace lib {` of an
// implementation file); a free function is declared in a header and defined
// in a source file; a class is declared forward (`class App;`) in headers
// that only name it. The parser sees one file at a time and records each
// place. Over the whole project, this step:
//   - makes an out-of-line definition whose written scope names a class of
//     the project (looked up as a compiler does, from the namespace it is
//     written in outwards) a method of that class, named as the class is;
//   - folds a declaration into the definition of the same name and
//     parameters: the definition keeps its place, body and calls and takes
//     the declaration's doc comment, access and being a method, and stands
//     in the class's methods where the declaration stood;
//   - keeps a declaration that has no definition (a pure virtual member, a
//     function defined outside the project), marked as a declaration;
//   - drops a forward declaration of a class the project defines.
// Names of the global namespace carry their file's module path
// (`include/shape::Shape`); they are compared without it.
#pragma once

#include "code_tree/builder/parse_result.h"

namespace ombrix::code_tree {

void join_cpp_declarations(ParseResult& parsed);

}  // namespace ombrix::code_tree
