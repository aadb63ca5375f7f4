// Test-only entry points into the GitHub transport: the paged list, the
// GraphQL request and the Link header parser, ahead of the tools that use
// them. Results come back as (ok, text): JSON text on success, the error
// text otherwise.
#include <Python.h>

#include <array>
#include <string>

#include "mcp/github/budget.h"
#include "mcp/github/compact_patches.h"
#include "mcp/github/compact_texts.h"
#include "mcp/github/element_cache.h"
#include "mcp/github/issue_fetch.h"
#include "mcp/github/review_threads.h"
#include "mcp/github/issue_refs.h"
#include "mcp/github/repo_api.h"
#include "mcp/github/transport.h"
#include "py/args.h"
#include "py/ref.h"
#include "testing_util.h"

namespace ombrix::testing {
namespace {

namespace gh = ombrix::mcp::github;

// Turns an expected-style result into the (ok, text) pair. It creates Python objects, so callers
// must hold the GIL again before they reach it.
template <class R>
PyObject* outcome(const R& r) {
  // The temporary Ref lives until the end of the full expression, and the "O" format takes its own
  // reference, so the string outlives the Ref inside the tuple. If str_of fails, Py_BuildValue
  // receives null and returns null with the pending exception kept.
  if (!r) return Py_BuildValue("(OO)", Py_False, py::Ref::steal(str_of(r.error())).get());
  std::string text;
  // A Json value is dumped as it is. Another payload, such as the vector from the paged list, is
  // first converted to a Json array, so two fetched objects come out as one text of the form
  // [{...},{...}].
  if constexpr (std::is_same_v<std::decay_t<decltype(*r)>, gh::Json>) {
    text = r->dump();
  } else {
    text = gh::Json(*r).dump();
  }
  return Py_BuildValue("(OO)", Py_True, py::Ref::steal(str_of(text)).get());
}

PyObject* github_rest_get_paged(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 3> kParams{{{"path", py::ParamKind::Positional, true},
                                                     {"head_pages", py::ParamKind::Positional, true},
                                                     {"tail_pages", py::ParamKind::Positional, true}}};
  PyObject* a[3] = {};
  if (!py::parse_args("github_rest_get_paged", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  uint32_t head = 0, tail = 0;
  // The arguments are converted in order and the first failure stops the chain. Everything the
  // request needs is copied into C++ values here, because no Python object may be touched once the
  // GIL is released.
  if (!py::arg_str(a[0], "path", path) || !py::arg_u32(a[1], "head_pages", head) ||
      !py::arg_u32(a[2], "tail_pages", tail)) {
    return nullptr;
  }
  // Py_BEGIN_ALLOW_THREADS opens a block scope, so the result has to be declared before it to be
  // visible afterwards. The empty vector is only a starting value that the call overwrites.
  Expected<std::vector<gh::Json>, std::string> r = std::vector<gh::Json>{};
  // The GIL is released so that other Python threads can run during the request. Nothing between
  // the two macros may return or use the Python API, since the thread state is restored only by
  // the closing macro.
  Py_BEGIN_ALLOW_THREADS
  r = gh::rest_get_paged(path, head, tail);
  Py_END_ALLOW_THREADS
  return outcome(r);
}

PyObject* github_rest_get_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 1> kParams{{{"path", py::ParamKind::Positional, true}}};
  PyObject* a[1] = {};
  if (!py::parse_args("github_rest_get_json", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!py::arg_str(a[0], "path", path)) return nullptr;
  // The null Json is a starting value declared outside the GIL-free block; the request replaces
  // it.
  gh::TextResult r = gh::Json();
  Py_BEGIN_ALLOW_THREADS
  r = gh::rest_get_json(path);
  Py_END_ALLOW_THREADS
  return outcome(r);
}

PyObject* github_graphql_post(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 2> kParams{{{"query", py::ParamKind::Positional, true},
                                                     {"variables_json", py::ParamKind::Positional, true}}};
  PyObject* a[2] = {};
  if (!py::parse_args("github_graphql_post", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string query, variables;
  if (!py::arg_str(a[0], "query", query) || !py::arg_str(a[1], "variables_json", variables)) return nullptr;
  gh::TextResult r = gh::Json();
  // The variables are parsed inside the block with exceptions switched off: malformed text yields
  // a discarded Json value instead of a throw, which would leave the block without taking the GIL
  // back.
  Py_BEGIN_ALLOW_THREADS
  r = gh::graphql_post(query, gh::Json::parse(variables, nullptr, false));
  Py_END_ALLOW_THREADS
  return outcome(r);
}

PyObject* github_parse_link_header(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 2> kParams{{{"link", py::ParamKind::Positional, true},
                                                     {"rel", py::ParamKind::Positional, true}}};
  PyObject* a[2] = {};
  if (!py::parse_args("github_parse_link_header", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string link, rel;
  if (!py::arg_str(a[0], "link", link) || !py::arg_str(a[1], "rel", rel)) return nullptr;
  std::optional<std::string> r = gh::parse_link_header(link, rel);
  // Unlike the request functions, this one returns a bare string or None, not an (ok, text) pair.
  if (!r) Py_RETURN_NONE;
  return str_of(*r);
}

PyObject* github_detect_repo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 1> kParams{{{"dir", py::ParamKind::Positional, true}}};
  PyObject* a[1] = {};
  if (!py::parse_args("github_detect_repo", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string dir;
  if (!py::arg_str(a[0], "dir", dir)) return nullptr;
  // The GIL stays held during this call, so other Python threads wait until the detection returns.
  // An empty result becomes None.
  std::optional<std::string> r = gh::detect_repo_from_git_remote(dir);
  if (!r) Py_RETURN_NONE;
  return str_of(*r);
}

// A list of (repo, number) pairs.
PyObject* github_issue_refs(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 2> kParams{{{"text", py::ParamKind::Positional, true},
                                                     {"default_repo", py::ParamKind::Positional, true}}};
  PyObject* a[2] = {};
  if (!py::parse_args("github_issue_refs", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string text, repo;
  if (!py::arg_str(a[0], "text", text) || !py::arg_str(a[1], "default_repo", repo)) return nullptr;
  py::Ref out = py::Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  // Pairs are appended in the order extract_issue_refs gives them, with no sorting or removal of
  // duplicates here. Text without references gives an empty list.
  for (const gh::IssueRef& r : gh::extract_issue_refs(text, repo)) {
    py::Ref repo_text = py::Ref::steal(str_of(r.repo));
    py::Ref number = py::Ref::steal(PyLong_FromUnsignedLongLong(r.number));
    if (!repo_text || !number) return nullptr;
    py::Ref pair = py::Ref::steal(PyTuple_Pack(2, repo_text.get(), number.get()));
    if (!pair || PyList_Append(out.get(), pair.get()) < 0) return nullptr;
  }
  return out.release();
}

// Runs one text-shortening step. `value_json` is the text (a JSON string)
// for "collapse" and "shorten", else the item or comment; `elements_json`
// is the elements object or "null" for none. Returns the JSON text of
// [result, elements], where the result of "shorten" is [text, truncated].
PyObject* github_compact(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 4> kParams{{{"op", py::ParamKind::Positional, true},
                                                     {"value_json", py::ParamKind::Positional, true},
                                                     {"limit", py::ParamKind::Positional, true},
                                                     {"elements_json", py::ParamKind::Positional, true}}};
  PyObject* a[4] = {};
  if (!py::parse_args("github_compact", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string op, value_text, elements_text;
  size_t limit = 0;
  if (!py::arg_str(a[0], "op", op) || !py::arg_str(a[1], "value_json", value_text) ||
      !py::arg_usize(a[2], "limit", limit) || !py::arg_str(a[3], "elements_json", elements_text)) {
    return nullptr;
  }
  // Both parses run with exceptions off, so malformed JSON becomes a discarded value rather than a
  // C++ exception.
  gh::Json value = gh::Json::parse(value_text, nullptr, false);
  gh::Json elements = gh::Json::parse(elements_text, nullptr, false);
  // JSON null stands for "no elements object" and is passed on as a null pointer. Otherwise the
  // steps get a pointer to the local object, so whatever they store in it shows up in the second
  // half of the answer.
  gh::Json* el = elements.is_null() ? nullptr : &elements;
  gh::Json result;
  // The steps come in two forms: "collapse", "shorten" and "estimate" return their result, while
  // the others edit `value` in place, after which it is copied into `result`. A new step has to
  // set `result` either way, or the answer would carry null.
  if (op == "collapse") {
    result = gh::collapse_code_blocks(value.get<std::string>(), el);
  } else if (op == "shorten") {
    // The step returns the text together with a flag, and both are kept in the answer as a
    // two-item array.
    auto [text, cut] = gh::shorten_text(value.get<std::string>(), limit, el);
    result = gh::Json::array({text, cut});
  } else if (op == "body") {
    gh::truncate_body(value, limit, el);
    result = value;
  } else if (op == "comment") {
    gh::compact_comment(value, limit, el);
    result = value;
  } else if (op == "maintainers") {
    gh::truncate_maintainer_comments(value, limit, el);
    result = value;
  } else if (op == "others") {
    gh::truncate_other_comments(value, limit, el);
    result = value;
  } else if (op == "patches_80" || op == "patches_30") {
    // The op name selects a fixed pair of numbers and `limit` is ignored: "patches_80" passes 80
    // and 20, "patches_30" passes 30 and 15.
    gh::collapse_patches(value, op == "patches_80" ? 80 : 30, op == "patches_80" ? 20 : 15, el);
    result = value;
  } else if (op == "remove_patches") {
    gh::remove_patches(value, el);
    result = value;
  } else if (op == "compact_files") {
    gh::compact_files(value, el);
    result = value;
  } else if (op == "review_3" || op == "review_1") {
    // Here too the name fixes the settings and `limit` is not used: "review_3" passes 3 and 300,
    // "review_1" passes 1 and 150.
    gh::compact_review_comments(value, op == "review_3" ? 3 : 1, op == "review_3" ? 300 : 150, el);
    result = value;
  } else if (op == "estimate") {
    // The result is a number rather than a changed document, and the elements are not passed to
    // this step.
    result = gh::estimate_json_size(value);
  } else {
    // The name is checked only after all the arguments have been converted and parsed, so a wrong
    // argument type is reported before an unknown op.
    PyErr_SetString(PyExc_ValueError, "unknown op");
    return nullptr;
  }
  // Json::array forces an array. With bare braces the library would build an object whenever every
  // entry is itself a two-item array starting with a string, which is the shape "shorten"
  // produces.
  return str_of(gh::Json::array({result, elements}).dump());
}

// compact_issue(item_json, elements_json or None, budget, per_item_limit)
// -> (True, text, elements text or None) or (False, error, None).
PyObject* github_compact_issue(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 4> kParams{{{"item_json", py::ParamKind::Positional, true},
                                                     {"elements_json", py::ParamKind::Positional, true},
                                                     {"budget", py::ParamKind::Positional, true},
                                                     {"per_item_limit", py::ParamKind::Positional, true}}};
  PyObject* a[4] = {};
  if (!py::parse_args("github_compact_issue", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string item;
  // None for elements_json becomes an empty optional, which keeps "no elements" distinct from an
  // empty string.
  std::optional<std::string> elements;
  uint64_t budget = 0, limit = 0;
  if (!py::arg_str(a[0], "item_json", item) || !py::arg_opt_str(a[1], "elements_json", elements) ||
      !py::arg_u64(a[2], "budget", budget) || !py::arg_u64(a[3], "per_item_limit", limit)) {
    return nullptr;
  }
  // The result needs some value before the GIL-free block, so it starts as an empty error, which
  // the call always overwrites.
  Expected<gh::CompactedItem, std::string> r = unexpected(std::string());
  Py_BEGIN_ALLOW_THREADS
  r = gh::compact_issue(item, elements, budget, limit);
  Py_END_ALLOW_THREADS
  if (!r) return Py_BuildValue("(OOO)", Py_False, py::Ref::steal(str_of(r.error())).get(), Py_None);
  // The text is held in a named Ref because either of the two returns below may use it, and its
  // failure is caught before any tuple is built.
  py::Ref text = py::Ref::steal(str_of(r->text));
  if (!text) return nullptr;
  // Missing elements come back as None, so the success tuple has three items whether or not there
  // are any.
  if (!r->elements) return Py_BuildValue("(OOO)", Py_True, text.get(), Py_None);
  return Py_BuildValue("(OOO)", Py_True, text.get(), py::Ref::steal(str_of(*r->elements)).get());
}

// One element cache whose every fetch answers `fetched_text` with
// `elements_json`; runs the requests of `calls_json` (objects with the
// FetchRequest fields) in order and returns the JSON list of the answers
// and the number of fetches.
PyObject* github_cache_session(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 3> kParams{{{"fetched_text", py::ParamKind::Positional, true},
                                                     {"elements_json", py::ParamKind::Positional, true},
                                                     {"calls_json", py::ParamKind::Positional, true}}};
  PyObject* a[3] = {};
  if (!py::parse_args("github_cache_session", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string fetched, calls_text;
  std::optional<std::string> elements;
  if (!py::arg_str(a[0], "fetched_text", fetched) || !py::arg_opt_str(a[1], "elements_json", elements) ||
      !py::arg_str(a[2], "calls_json", calls_text)) {
    return nullptr;
  }
  // The counter, like the text and the elements, is captured by reference in the fetch callback.
  // All three are declared before the cache and so outlive it; keep that order.
  size_t fetches = 0;
  // The callback ignores the repository and the number, so each fetch gives the same item and no
  // network is involved. The count tells hits from misses: two requests that end with fetches at 1
  // mean that one of them was answered without fetching.
  gh::ElementCache cache([&](const std::string&, uint64_t) -> Expected<gh::CompactedItem, std::string> {
    ++fetches;
    return gh::CompactedItem{fetched, elements};
  });
  gh::Json calls = gh::Json::parse(calls_text, nullptr, false);
  gh::Json answers = gh::Json::array();
  // Anything but an array, malformed text included, runs no requests and gives an empty answer
  // list with zero fetches.
  if (calls.is_array()) {
    // All requests go to the same cache in the order given, so a later answer can depend on what
    // an earlier one left there.
    for (const gh::Json& c : calls) {
      gh::FetchRequest r;
      // Fields that are left out get defaults: {} asks for number 1 of "o/r" with context 3 and no
      // refresh, and {"number": 2} changes only the number.
      r.repo = c.value("repo", "o/r");
      r.number = c.value("number", uint64_t(1));
      // The three optional fields are set only when their key is present, so a request without
      // "grep" differs from one whose "grep" is an empty string.
      if (c.contains("element_id")) r.element_id = c["element_id"].get<std::string>();
      if (c.contains("lines")) r.lines = c["lines"].get<std::string>();
      if (c.contains("grep")) r.grep = c["grep"].get<std::string>();
      r.context = c.value("context", uint64_t(3));
      r.refresh = c.value("refresh", false);
      answers.push_back(cache.fetch_issue(r));
    }
  }
  // A braced list of name and value pairs makes a JSON object, so the text has the form
  // {"answers":[...],"fetches":1}.
  return str_of(gh::Json{{"answers", answers}, {"fetches", fetches}}.dump());
}

// build_review_threads(reviews_json, comments_json) -> JSON text.
PyObject* github_review_threads(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 2> kParams{{{"reviews_json", py::ParamKind::Positional, true},
                                                     {"comments_json", py::ParamKind::Positional, true}}};
  PyObject* a[2] = {};
  if (!py::parse_args("github_review_threads", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string reviews, comments;
  if (!py::arg_str(a[0], "reviews_json", reviews) || !py::arg_str(a[1], "comments_json", comments)) return nullptr;
  // Turns JSON array text into the vector that build_review_threads takes. The elements are moved
  // out, which is fine because the parsed document is local to the lambda. Text that is not an
  // array, or does not parse, gives an empty vector.
  auto as_vector = [](const std::string& text) {
    gh::Json j = gh::Json::parse(text, nullptr, false);
    std::vector<gh::Json> out;
    if (j.is_array()) {
      for (gh::Json& e : j) out.push_back(std::move(e));
    }
    return out;
  };
  return str_of(gh::build_review_threads(as_vector(reviews), as_vector(comments)).dump());
}

// The FETCH of one item straight from GitHub, its detail lists fetched in
// parallel or one after another: (ok, text).
PyObject* github_fetch_item(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<py::Param, 3> kParams{{{"repo", py::ParamKind::Positional, true},
                                                     {"number", py::ParamKind::Positional, true},
                                                     {"sequential", py::ParamKind::Positional, true}}};
  PyObject* a[3] = {};
  if (!py::parse_args("github_fetch_item", kParams, args, nargs, kwnames, a)) return nullptr;
  std::string repo;
  uint64_t number = 0;
  bool sequential = false;
  if (!py::arg_str(a[0], "repo", repo) || !py::arg_u64(a[1], "number", number) ||
      !py::arg_bool(a[2], "sequential", sequential)) {
    return nullptr;
  }
  // Starts as an empty error for the same reason as in github_compact_issue: it must exist before
  // the GIL-free block.
  Expected<gh::CompactedItem, std::string> r = unexpected(std::string());
  Py_BEGIN_ALLOW_THREADS
  r = gh::fetch_issue_full(repo, number, sequential ? gh::DetailFetch::sequential : gh::DetailFetch::parallel);
  Py_END_ALLOW_THREADS
  if (!r) return Py_BuildValue("(OO)", Py_False, py::Ref::steal(str_of(r.error())).get());
  // Only the text is returned; any elements that came with the item are dropped, unlike in
  // github_compact_issue.
  return Py_BuildValue("(OO)", Py_True, py::Ref::steal(str_of(r->text)).get());
}

// The size is written out, so it must be raised with each new entry. Too many entries do not
// compile, but too few leave zeroed definitions at the end that would still be handed to
// add_functions. The "name(args)\n--\n\n" form of the texts is what CPython reads a function's
// signature from.
std::array<PyMethodDef, 11> g_defs{{
    py::fast_method("github_compact_issue", github_compact_issue,
                    "github_compact_issue(item_json, elements_json, budget, per_item_limit)\n--\n\n"),
    py::fast_method("github_cache_session", github_cache_session,
                    "github_cache_session(fetched_text, elements_json, calls_json)\n--\n\n"),
    py::fast_method("github_review_threads", github_review_threads,
                    "github_review_threads(reviews_json, comments_json)\n--\n\n"),
    py::fast_method("github_fetch_item", github_fetch_item, "github_fetch_item(repo, number, sequential)\n--\n\n"),
    py::fast_method("github_compact", github_compact, "github_compact(op, value_json, limit, elements_json)\n--\n\n"),
    py::fast_method("github_issue_refs", github_issue_refs, "github_issue_refs(text, default_repo)\n--\n\n"),
    py::fast_method("github_detect_repo", github_detect_repo, "github_detect_repo(dir)\n--\n\n"),
    py::fast_method("github_rest_get_paged", github_rest_get_paged, "github_rest_get_paged(path, head_pages, tail_pages)\n--\n\n"),
    py::fast_method("github_rest_get_json", github_rest_get_json, "github_rest_get_json(path)\n--\n\n"),
    py::fast_method("github_graphql_post", github_graphql_post, "github_graphql_post(query, variables_json)\n--\n\n"),
    py::fast_method("github_parse_link_header", github_parse_link_header, "github_parse_link_header(link, rel)\n--\n\n"),
}};

}  // namespace
}  // namespace ombrix::testing

// It stands outside the namespaces for plain C linkage, hence the fully qualified name of the
// table.
extern "C" int ombrix_testing_add_github(PyObject* module) { return ombrix::testing::add_functions(module, ombrix::testing::g_defs); }
