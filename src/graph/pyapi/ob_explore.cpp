// KnowledgeGraph: explore (the Markdown report over a code graph) and
// bug_report (a wrong result filed into a Markdown file). Both only read
// the graph; the engine does the work, this layer decodes the arguments.
#include <optional>
#include <string>
#include <vector>

#include "graph/explore/explore.h"
#include "graph/introspection/bug_report.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Each entry point unpacks its Python arguments into C++ values, stops at the first one that fails
// to decode, and only then calls the engine. The report is built inside with_claim, which lends
// the graph state; filing a bug touches no graph state and goes through run_unlocked instead. A
// method table ties both functions to their Python names and leaves this unit as a span.
constexpr uint64_t kExploreSourceBudget = 32768;

PyObject* kg_explore(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"query", ParamKind::Positional, true},
                                 {"max_entities"},
                                 {"max_depth"},
                                 {"include_source"},
                                 {"source_roots"}};
  PyObject* a[5];
  if (!parse_args("explore", params, args, nargs, kwnames, a)) return nullptr;
  std::string query;
  ExploreOptions opts;
  // No keyword maps to the budget, so Python callers cannot change it; the other options keep
  // their ExploreOptions defaults unless an argument replaces them.
  opts.source_budget = kExploreSourceBudget;
  std::optional<std::vector<std::string>> roots;
  // An omitted argument leaves a null slot, hence the checks on a[1] to a[3]. The defaults in the
  // docstring are only text, so a change in ExploreOptions has to be repeated there.
  if (!arg_str(a[0], "query", query) || (a[1] && !arg_u64(a[1], "max_entities", opts.max_entities)) ||
      (a[2] && !arg_u64(a[2], "max_depth", opts.max_depth)) ||
      (a[3] && !arg_bool(a[3], "include_source", opts.include_source)) ||
      !arg_opt_str_seq(a[4], "source_roots", roots))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    return str_obj(explore_report(*s.inner, query, opts, roots.value_or(std::vector<std::string>{})));
  });
}

PyObject* kg_bug_report(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"query", ParamKind::Positional, true},
                                 {"result", ParamKind::Positional, true},
                                 {"expected", ParamKind::Positional, true},
                                 {"description", ParamKind::Positional, true},
                                 {"path"}};
  PyObject* a[5];
  if (!parse_args("bug_report", params, args, nargs, kwnames, a)) return nullptr;
  BugReport report;
  std::optional<std::string> path;
  if (!arg_str(a[0], "query", report.query) || !arg_str(a[1], "result", report.result) ||
      !arg_str(a[2], "expected", report.expected) || !arg_str(a[3], "description", report.description) ||
      !arg_opt_path_str(a[4], "path", path))
    return nullptr;
  const std::string target = path.value_or("reported_bugs.md");
  Expected<void, std::string> filed;
  // The lambda works on C++ values alone, since Python objects must not be touched without the
  // interpreter lock. The outcome is kept in filed and turned into an exception afterwards for the
  // same reason.
  if (!run_unlocked([&] { filed = file_bug_report(target, report); })) return nullptr;
  if (!filed) {
    PyErr_SetString(PyExc_OSError, ("Failed to write bug report: " + filed.error()).c_str());
    return nullptr;
  }
  return str_obj("Bug report saved to " + target);
}

// There is no closing null entry as in a plain CPython method table; the span returned below
// carries the length.
const PyMethodDef g_methods[] = {
    fast_method("explore", guard_memory<kg_explore>,
                OB_DOC("explore($self, query, max_entities=10, max_depth=2, include_source=True, source_roots=None)",
                       "Answer \"how does X work\" over a code graph as Markdown: the best-matching entities,\n"
                       "their neighbourhood along code relations and their source lines.")),
    fast_method("bug_report", guard_memory<kg_bug_report>,
                OB_DOC("bug_report($self, query, result, expected, description, path=None)",
                       "File a bug report to `reported_bugs.md`.")),
};

}  // namespace

std::span<const PyMethodDef> kg_explore_methods() { return g_methods; }

}  // namespace ombrix::py
