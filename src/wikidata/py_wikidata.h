// The submodule ombrix._wikidata_internal: ensure_dump and
// remote_last_modified over the dump cache.
#pragma once

#include <Python.h>

namespace ombrix::wikidata {

// Fills the submodule (the callback of add_submodule).
int fill_wikidata_module(PyObject* module);

}  // namespace ombrix::wikidata
