// GithubIssues: the object behind the github_issues tool. Both modes run
// with the interpreter lock released; FETCH holds the object's cache
// mutex for the whole call, so fetches on one object take turns while
// SEARCH and LIST calls run beside them.
#include <mutex>

#include "mcp/github/element_cache.h"
#include "mcp/github/search_list.h"
#include "mcp_tools/mcp_internal_py.h"
#include "py/args.h"
#include "py/module_util.h"

namespace ombrix::mcp_py {

namespace {

// Wraps the GitHub search, list and fetch code in a Python class whose instances each own an
// element cache and the mutex that guards it. Both methods follow one path: convert the Python
// arguments into a plain C++ request, run the core call through py::run_unlocked, then build the
// str result once the interpreter lock is held again. Only the fetch path uses the instance's
// state. That state is allocated in issues_new and freed in issues_dealloc, so its lifetime is
// that of the Python object.
struct GithubIssuesData {
  // Held for a whole fetch, so that fetches on one object take turns.
  std::mutex cache_mutex;
  mcp::github::ElementCache cache;
};

// The Python object holds only a pointer, because tp_alloc hands out zeroed memory and runs no C++
// constructor. The mutex and the cache need real construction and destruction, which new and
// delete give them.
struct GithubIssuesObject {
  PyObject_HEAD
  GithubIssuesData* data;
};

PyObject* issues_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // CPython may pass null for kwargs when no keywords are given, so each pointer is tested before
  // its size is read.
  if ((args && PyTuple_Size(args) > 0) || (kwargs && PyDict_Size(kwargs) > 0)) {
    PyErr_SetString(PyExc_TypeError, "GithubIssues() takes no arguments");
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (!self) return nullptr;
  // The nothrow form reports failed allocation of the block as a null pointer, which can be turned
  // into a Python MemoryError.
  reinterpret_cast<GithubIssuesObject*>(self)->data = new (std::nothrow) GithubIssuesData();
  if (!reinterpret_cast<GithubIssuesObject*>(self)->data) {
    // Dropping the only reference runs issues_dealloc, where deleting the null data pointer does
    // nothing.
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return self;
}

void issues_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<GithubIssuesObject*>(self);
  delete o->data;
  o->data = nullptr;
  // An instance of a heap type holds a reference to its type. The type is read before the object's
  // memory is freed, and its reference is dropped last, because free_fn was looked up through it.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

PyObject* issues_search_or_list(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param params[] = {{"repo"}, {"query"}, {"kind"}, {"state"}, {"sort"}, {"limit"}, {"labels"}};
  PyObject* a[7] = {};
  if (!py::parse_args("GithubIssues.search_or_list", params, args, nargs, kwnames, a)) return nullptr;
  mcp::github::SearchArgs s;
  if (!py::arg_opt_str(a[0], "repo", s.repo) || !py::arg_opt_str(a[1], "query", s.query)) return nullptr;
  // A slot in `a` stays null when the caller leaves the argument out. The null test on kind, state
  // and limit then keeps the value that SearchArgs starts with, while the arg_opt_str arguments
  // fill optional fields and need no such test.
  if (a[2] && !py::arg_str(a[2], "kind", s.kind)) return nullptr;
  if (a[3] && !py::arg_str(a[3], "state", s.state)) return nullptr;
  if (!py::arg_opt_str(a[4], "sort", s.sort)) return nullptr;
  if (a[5] && !py::arg_u64(a[5], "limit", s.limit)) return nullptr;
  if (!py::arg_opt_str(a[6], "labels", s.labels)) return nullptr;
  std::string out;
  // The lambda touches only `s` and `out`, both plain C++ values, so it needs no interpreter lock.
  // No mutex is taken, since a search does not use the object's cache.
  if (!py::run_unlocked([&] { out = mcp::github::search_or_list(s); })) return nullptr;
  return text_result(out);
}

PyObject* issues_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param params[] = {{"repo", py::ParamKind::Positional, true},
                                         {"number", py::ParamKind::Positional, true},
                                         {"element_id", py::ParamKind::KeywordOnly},
                                         {"lines", py::ParamKind::KeywordOnly},
                                         {"grep", py::ParamKind::KeywordOnly},
                                         {"context", py::ParamKind::KeywordOnly},
                                         {"refresh", py::ParamKind::KeywordOnly}};
  PyObject* a[7] = {};
  if (!py::parse_args("GithubIssues.fetch", params, args, nargs, kwnames, a)) return nullptr;
  mcp::github::FetchRequest r;
  if (!py::arg_str(a[0], "repo", r.repo) || !py::arg_u64(a[1], "number", r.number)) return nullptr;
  if (!py::arg_opt_str(a[2], "element_id", r.element_id) || !py::arg_opt_str(a[3], "lines", r.lines) ||
      !py::arg_opt_str(a[4], "grep", r.grep)) {
    return nullptr;
  }
  if (a[5] && !py::arg_u64(a[5], "context", r.context)) return nullptr;
  if (a[6] && !py::arg_bool(a[6], "refresh", r.refresh)) return nullptr;
  // Read while the interpreter lock is still held, so that the lambda works without touching a
  // Python object. The caller's reference to self keeps the data alive for the whole call.
  GithubIssuesData* data = reinterpret_cast<GithubIssuesObject*>(self)->data;
  std::string out;
  if (!py::run_unlocked([&] {
        // The mutex is taken after the interpreter lock is released and given back when the lambda
        // ends, before that lock is taken again. Waiting for it with the interpreter lock held
        // would stall other Python threads for a whole fetch, and holding it while retaking the
        // interpreter lock could deadlock with such a waiter.
        std::lock_guard<std::mutex> hold(data->cache_mutex);
        out = data->cache.fetch_issue(r);
      })) {
    return nullptr;
  }
  return text_result(out);
}

PyMethodDef g_issues_methods[] = {
    py::fast_method("fetch", issues_fetch,
                    OB_DOC("fetch($self, repo, number, *, element_id=None, lines=None, grep=None, context=3, "
                           "refresh=False)",
                           "FETCH mode, for a given number: returns the full issue, pull request or\n"
                           "discussion, with its elements collapsed when it is over budget. With\n"
                           "element_id, drills down into a cached element, optionally by `lines`\n"
                           "('start-end') or by `grep` (a pattern, with `context` lines around each\n"
                           "match). refresh=True bypasses the cache and fetches again.")),
    py::fast_method("search_or_list", issues_search_or_list,
                    OB_DOC("search_or_list($self, repo=None, query=None, kind=..., state=..., sort=None, limit=20, "
                           "labels=None)",
                           "SEARCH or LIST mode, used when neither a number nor an element_id is\n"
                           "given: with a query, searches issues, pull requests and discussions;\n"
                           "without one, lists the most recent items of `kind` (default \"all\")\n"
                           "in `state` (default \"open\"), at most `limit` (up to 100).")),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_issues_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "GithubIssues()\n--\n\n"
                    "The github_issues tool. It is stateful through its element cache for\n"
                    "drill-down into elements such as cb_N, comment_N and patch_N: the\n"
                    "object keeps the cache across calls, so that a follow-up fetch of the\n"
                    "same number with an element_id such as cb_3 does not ask GitHub again.")},
    {Py_tp_new, reinterpret_cast<void*>(issues_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(issues_dealloc)},
    {Py_tp_methods, g_issues_methods},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE, Python code cannot subclass the type, so the casts to
// GithubIssuesObject match the layout of every instance.
PyType_Spec g_issues_spec = {"ombrix._mcp_internal.GithubIssues", sizeof(GithubIssuesObject), 0,
                             Py_TPFLAGS_DEFAULT, g_issues_slots};
PyObject* g_issues_type = nullptr;

}  // namespace

PyObject* github_issues_type() { return py::heap_type(&g_issues_type, &g_issues_spec); }

}  // namespace ombrix::mcp_py
