// The submodule ombrix._sodir_internal: refresh, merge_blueprint,
// datasets_for_blueprint, graph_dir, graph_exists, disk_graph_age_days.
#pragma once

#include <Python.h>

namespace ombrix::sodir {

// Fills the submodule (the callback of add_submodule).
int fill_sodir_module(PyObject* module);

}  // namespace ombrix::sodir
