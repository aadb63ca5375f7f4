// The Python submodule ombrix._mcp_internal, through which an MCP server
// program written in Python reaches the server core and its tools.
#pragma once

#include <Python.h>

#include <string>
#include <vector>

namespace ombrix::mcp_py {

// Builds the submodule and attaches it to `parent` (and sys.modules).
int register_mcp_internal(PyObject* parent);

// The entries each glue file contributes, in registration order.
PyMethodDef* read_source_def();
PyMethodDef* grep_def();
PyMethodDef* list_source_def();
PyMethodDef* git_api_def();
PyMethodDef* has_github_token_def();
PyMethodDef* start_watch_def();
PyMethodDef* load_env_walk_def();
PyObject* github_issues_type();
PyObject* manifest_type();
PyObject* workspace_type();
PyObject* watch_handle_type();
PyObject* skill_type();
PyObject* skill_registry_type();
// Stops every running watch and joins the watcher threads; for interpreter
// exit.
PyObject* stop_all_watches(PyObject*, PyObject*);

// `source_roots`: a sequence of str, never a str itself.
bool arg_source_roots(PyObject* o, std::vector<std::string>& out);
// A str result from UTF-8 text.
PyObject* text_result(const std::string& text);

}  // namespace ombrix::mcp_py
