// The submodule ombrix._ombrix_code_tree: the builder functions build,
// read_manifest and repo_tree (in __all__), then the private test entries of
// the parser frame (_parse_files, _parse_directory, _parser_info,
// _syntax_tree).
#pragma once

#include <Python.h>

namespace ombrix::code_tree {

// Fills the submodule (the callback of add_submodule).
int fill_code_tree_module(PyObject* module);

}  // namespace ombrix::code_tree
