// KnowledgeGraph: matching a pattern of the pattern language directly,
// without a Cypher query.
#include <string>

#include "datatypes/py_out.h"
#include "common/query_memory.h"
#include "graph/core/pattern_matching/matcher.h"
#include "graph/core/pattern_matching/pattern.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Passing the size keeps embedded NUL characters. Bytes that are not valid UTF-8 yield null with
// an exception set, which the callers pass on as a failure.
PyObject* str_of(const std::string& s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Tries the binding's alternatives in turn and fills a different set of keys for each, so Python
// callers can tell the kinds apart by the keys present. Returns a new reference, or null with an
// exception pending.
PyObject* binding_dict(const MatchBinding& b, const StringInterner& interner) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  if (const auto* n = b.get_if<MatchBinding::Node>()) {
    if (!put(d.get(), "type", str_of(n->node_type)) || !put(d.get(), "title", str_of(n->title)) ||
        !put(d.get(), "id", value_to_py(n->id)) ||
        !put(d.get(), "properties", property_map_to_pydict(n->properties)))
      return nullptr;
  } else if (const auto* r = b.get_if<MatchBinding::NodeRef>()) {
    // A reference binding carries no node data, so its dict holds the bare index rather than the
    // type, title, id and properties of the branch above.
    if (!put(d.get(), "index", PyLong_FromUnsignedLong(r->index))) return nullptr;
  } else if (const auto* e = b.get_if<MatchBinding::Edge>()) {
    if (!put(d.get(), "source_idx", PyLong_FromUnsignedLong(e->source_idx)) ||
        !put(d.get(), "target_idx", PyLong_FromUnsignedLong(e->target_idx)) ||
        !put(d.get(), "edge_index", PyLong_FromUnsignedLong(e->edge_index)) ||
        !put(d.get(), "connection_type", str_of(interner.resolve(e->connection_type))) ||
        !put(d.get(), "properties", property_map_to_pydict(e->properties)))
      return nullptr;
  } else {
    // The last branch dereferences without a test, relying on Path being the one alternative left.
    // A new kind of binding needs its own branch ahead of this one.
    const auto& p = *b.get_if<MatchBinding::Path>();
    Ref steps = Ref::steal(PyList_New(0));
    if (!steps) return nullptr;
    for (const PathStep& s : p.path) {
      Ref step = Ref::steal(PyDict_New());
      // PyList_Append takes its own reference, so `step` still drops the one it holds at the end
      // of the turn, and also when any part of this chain fails.
      if (!step || !put(step.get(), "node_idx", PyLong_FromUnsignedLong(s.node_idx)) ||
          !put(step.get(), "connection_type", str_of(interner.resolve(s.connection_type))) ||
          PyList_Append(steps.get(), step.get()) < 0)
        return nullptr;
    }
    // `put` takes over the reference it is given, which is why `steps` is released into it. The
    // release comes last in the chain, so when an earlier put fails `steps` still owns the list
    // and frees it.
    if (!put(d.get(), "source_idx", PyLong_FromUnsignedLong(p.source_idx)) ||
        !put(d.get(), "target_idx", PyLong_FromUnsignedLong(p.target_idx)) ||
        !put(d.get(), "hops", PyLong_FromUnsignedLongLong(p.hops)) || !put(d.get(), "path", steps.release()))
      return nullptr;
  }
  return d.release();
}

// Converts the arguments, then parses, matches and builds the result under one read claim. The
// text is parsed on each call, and a syntax error surfaces as ValueError while a failure during
// matching surfaces as RuntimeError.
PyObject* kg_match_pattern(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"pattern", ParamKind::Positional, true}, {"max_matches"}};
  PyObject* slot[2];
  if (!parse_args("match_pattern", params, args, nargs, kwnames, slot)) return nullptr;
  std::string text;
  std::optional<uint64_t> max_matches;
  if (!arg_str(slot[0], "pattern", text) || !arg_opt_u64(slot[1], "max_matches", max_matches)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // The guard is a local of the lambda, so its scope spans parsing, matching and the building of
    // the Python list, and ends on every return path.
    const query_memory::Guard memory_guard(s.query_memory_limit, "matches of the pattern");
    auto pattern = parse_pattern(text);
    if (!pattern) {
      PyErr_SetString(PyExc_ValueError, ("Pattern syntax error: " + pattern.error()).c_str());
      return nullptr;
    }
    MatchContext ctx;
    // The context borrows the graph. It stays valid because `s` holds the graph for as long as the
    // claim lasts.
    ctx.graph = s.inner.get();
    // Without `max_matches` the context keeps its own default for max_results.
    if (max_matches) ctx.max_results = static_cast<size_t>(*max_matches);
    auto matches = pattern_match(ctx, pattern->elements);
    if (!matches) {
      PyErr_SetString(PyExc_RuntimeError, ("Pattern execution error: " + matches.error()).c_str());
      return nullptr;
    }
    Ref list = Ref::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const PatternMatch& m : *matches) {
      Ref d = Ref::steal(PyDict_New());
      if (!d) return nullptr;
      // Keys are the pattern's variable names, so a match of (a)-[r]->(b) gives a dict with the
      // keys a, r and b. PyDict_SetItemString adds its own reference, and `b` then drops its
      // share.
      for (const auto& [name, binding] : m.bindings) {
        Ref b = Ref::steal(binding_dict(binding, graph_interner(s)));
        if (!b || PyDict_SetItemString(d.get(), name.c_str(), b.get()) < 0) return nullptr;
      }
      if (PyList_Append(list.get(), d.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

const PyMethodDef g_methods[] = {
    fast_method("match_pattern", guard_memory<kg_match_pattern>,
                OB_DOC("match_pattern($self, pattern, max_matches=None)",
                       "Match a Cypher-like pattern against the graph.\n\n"
                       "Returns one dict per match, keyed by the pattern's variable names.\n"
                       "Examples:\n"
                       "    (p:Person)\n"
                       "    (a:Person)-[:KNOWS]->(b:Person)\n"
                       "    (a:Person)-[:KNOWS]->(b)-[:WORKS_AT]->(c:Company)\n"
                       "    (p:Person {city: 'Oslo'})-[r:KNOWS {since: 2020}]->(q)\n"
                       "    (a)-[:KNOWS]-(b)      undirected\n"
                       "    (a)<-[:KNOWS]-(b)     incoming\n"
                       "    (a)-[:KNOWS*1..3]->(b) one to three hops")),
};

}  // namespace

// Callers get a view of the static table, whose length travels with the span instead of being
// marked by a null entry.
std::span<const PyMethodDef> kg_pattern_methods() { return g_methods; }

}  // namespace ombrix::py
