// The grammars that come from wheels (typescript, tsx, php, html): their
// languages are read from the grammar packages' `language` capsules, once per
// process with the interpreter lock held, before any work reaches the parser
// pool.
#pragma once

#include <Python.h>

#include <span>

#include "code_tree/parsers/grammars.h"

namespace ombrix::code_tree {

// Loads every grammar in `grammars` (the compiled ones too, so that an ABI
// fault shows here). Returns false with RuntimeError "loading
// tree-sitter-<language> grammar: ..." set on failure.
bool load_grammars_py(std::span<const Grammar> grammars);

}  // namespace ombrix::code_tree
