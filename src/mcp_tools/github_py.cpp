// git_api and has_github_token: the module-level GitHub functions.
#include <optional>

#include "mcp/github/repo_api.h"
#include "mcp/github/transport.h"
#include "mcp_tools/mcp_internal_py.h"
#include "py/args.h"

namespace ombrix::mcp_py {

namespace {

// Offers two stateless GitHub functions to Python: a read-only request and a check for a
// configured token. The request converts its arguments first, waits on the network with the
// interpreter lock released, and makes its str after the lock is back. The token check takes no
// arguments and answers at once, so it keeps the lock. Module setup reaches both through the two
// accessors at the end.
PyObject* py_git_api(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param params[] = {{"repo", py::ParamKind::Positional, true},
                                         {"path", py::ParamKind::Positional, true},
                                         {"truncate_at", py::ParamKind::KeywordOnly}};
  PyObject* a[3] = {};
  if (!py::parse_args("git_api", params, args, nargs, kwnames, a)) return nullptr;
  std::string repo, path;
  // Used when truncate_at is not passed, since a[2] is then null and the conversion is skipped. It
  // must agree with the default shown in the docstring's signature.
  size_t truncate_at = 80000;
  if (!py::arg_str(a[0], "repo", repo) || !py::arg_str(a[1], "path", path)) return nullptr;
  if (a[2] && !py::arg_usize(a[2], "truncate_at", truncate_at)) return nullptr;
  // Other Python threads (the server's event loop, other requests) run while
  // the request waits on the network.
  std::optional<decltype(mcp::github::git_api(repo, path, truncate_at))> outcome;
  // The optional lets the result be built inside the lambda without a default-constructed value
  // first. The decltype above does not evaluate its operand, so this is the one place where the
  // request is sent. A false return leaves `outcome` unread.
  if (!py::run_unlocked([&] { outcome.emplace(mcp::github::git_api(repo, path, truncate_at)); })) return nullptr;
  return text_result(std::move(*outcome));
}

PyObject* py_has_github_token(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // With an empty parameter list there are no slots to fill, hence the null array.
  if (!py::parse_args("has_github_token", {}, args, nargs, kwnames, nullptr)) return nullptr;
  return PyBool_FromLong(mcp::github::has_github_token() ? 1 : 0);
}

PyMethodDef g_git_api = py::fast_method(
    "git_api", py::guard_memory<py_git_api>,
    OB_DOC("git_api(repo, path, *, truncate_at=80000)",
           "Generic read-only GitHub REST GET. Relative paths such as\n"
           "`pulls?state=open` are prefixed with /repos/<repo>/; top-level paths\n"
           "such as `search/issues?q=...` and `repos/owner/repo` pass through; a\n"
           "leading slash is optional on either form. Returns pretty-printed JSON\n"
           "with sorted keys, truncated at `truncate_at` bytes, or an error text.\n"
           "The interpreter lock is released while the request waits, so other\n"
           "Python threads (a server in the same process among them) run."));

PyMethodDef g_has_github_token = py::fast_method(
    "has_github_token", py_has_github_token,
    OB_DOC("has_github_token()",
           "True when GITHUB_TOKEN or GH_TOKEN supplies a token; the entry point\n"
           "uses it at boot to decide whether to register the github_* tools."));

}  // namespace

PyMethodDef* git_api_def() { return &g_git_api; }
PyMethodDef* has_github_token_def() { return &g_has_github_token; }

}  // namespace ombrix::mcp_py
