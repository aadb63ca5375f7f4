// Test export of the pattern matcher over a graph built from an edge list,
// so that Python tests can compare it with graph libraries before a public
// method returns matches.
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/core/pattern_matching/matcher.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "testing_util.h"

namespace {

using ombrix::py::Ref;

// Errors are detected through PyErr_Occurred alone, so no exception may be pending on entry.
// CPython itself rejects negative numbers and non-integers; `what` appears only in the message for
// values above 32 bits. 4294967295 is accepted, 4294967296 is not.
bool read_u32(PyObject* o, const char* what, uint32_t& out) {
  unsigned long long v = PyLong_AsUnsignedLongLong(o);
  if (PyErr_Occurred()) return false;
  if (v > UINT32_MAX) {
    PyErr_Format(PyExc_OverflowError, "%s out of range", what);
    return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

// match_nodes(node_count, edges, pattern, *, max_results=None, paths=True):
// nodes 0..node_count-1 of type "P" with their index as id; edges are
// (source, target, type) triples. Returns one tuple per match with the node
// indices of its node bindings in binding order. paths=False makes every
// hop-range connection take the form that keeps no paths.
PyObject* patterns_match_nodes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using ombrix::py::ParamKind;
  // The order fixes the meaning of slot[0] to slot[4] below.
  static const ombrix::py::Param params[] = {{"node_count", ParamKind::Positional, true},
                                             {"edges", ParamKind::Positional, true},
                                             {"pattern", ParamKind::Positional, true},
                                             {"max_results", ParamKind::KeywordOnly, false},
                                             {"paths", ParamKind::KeywordOnly, false}};
  PyObject* slot[5] = {};
  if (!ombrix::py::parse_args("match_nodes", params, args, nargs, kwnames, slot)) return nullptr;
  uint32_t count = 0;
  if (!read_u32(slot[0], "node_count", count)) return nullptr;
  std::string text;
  if (!ombrix::py::arg_str(slot[2], "pattern", text)) return nullptr;
  std::optional<size_t> max_results;
  // Omitted and None both leave the limit unset. A limit of 0 stays distinct from that, since the
  // optional then holds 0.
  if (slot[3] && slot[3] != Py_None) {
    uint32_t m = 0;
    if (!read_u32(slot[3], "max_results", m)) return nullptr;
    max_results = m;
  }
  bool paths = true;
  if (slot[4] && !ombrix::py::arg_bool(slot[4], "paths", paths)) return nullptr;

  ombrix::DirGraph g;
  ombrix::InternedKey type = g.interner.get_or_intern("P");
  // Nodes go into an empty graph in counting order, so i serves as id and as node index. The edge
  // loop relies on this when it passes the caller's numbers straight to add_edge.
  for (uint32_t i = 0; i < count; ++i) {
    auto n = g.graph.add_node(ombrix::NodeData(type, ombrix::Value::int64(i), ombrix::Value::null(),
                                               ombrix::PropertyStorage()));
    // PyErr_Format always returns NULL, so one statement both sets the error and ends the call.
    if (!n) return PyErr_Format(PyExc_RuntimeError, "node %u not added", i);
    // The node was added to the inner graph, so the per-type index kept on the outer DirGraph is
    // filled here by hand.
    g.type_indices.get_mut_or_insert("P").push_back(*n);
  }
  Ref it = Ref::steal(PyObject_GetIter(slot[1]));
  if (!it) return nullptr;
  // PyIter_Next returns null both at the end and on an error. The check after the loop tells the
  // two apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    // Each item is fetched only if the one before it succeeded, so no call runs with an error
    // pending and the single test of `k` covers all three.
    Ref s = Ref::steal(PySequence_GetItem(item.get(), 0));
    Ref t = s ? Ref::steal(PySequence_GetItem(item.get(), 1)) : Ref();
    Ref k = t ? Ref::steal(PySequence_GetItem(item.get(), 2)) : Ref();
    if (!k) return nullptr;
    uint32_t src = 0, dst = 0;
    std::string conn;
    if (!read_u32(s.get(), "source", src) || !read_u32(t.get(), "target", dst) ||
        !ombrix::py::arg_str(k.get(), "type", conn))
      return nullptr;
    // Valid ends are 0 to count-1: with three nodes, 3 is refused. With no nodes, every edge is.
    if (src >= count || dst >= count) return PyErr_Format(PyExc_ValueError, "edge end out of range");
    auto e = g.graph.add_edge(src, dst, ombrix::EdgeData(g.interner.get_or_intern(conn), {}));
    if (!e) return PyErr_Format(PyExc_RuntimeError, "edge not added");
  }
  if (PyErr_Occurred()) return nullptr;
  // Runs after the last edge, so that all the connection types are present when it is called.
  g.ensure_connection_types();

  auto pattern = ombrix::parse_pattern(text);
  // The "%s" format keeps percent signs in the error text from being read as format directives.
  if (!pattern) return PyErr_Format(PyExc_ValueError, "%s", pattern.error().c_str());
  // Only paths=False changes the pattern; with the default, the setting made by the parser stays
  // as it is.
  if (!paths)
    for (auto& el : pattern->elements)
      if (auto* e = std::get_if<ombrix::EdgePattern>(&el)) e->needs_path_info = false;
  ombrix::MatchContext ctx;
  ctx.graph = &g;
  ctx.max_results = max_results;
  // The rows below are built from NodeRef bindings only, so nodes have to be bound in that form to
  // show up in the result.
  ctx.refs_only = true;
  auto matches = ombrix::pattern_match(ctx, pattern->elements);
  if (!matches) return PyErr_Format(PyExc_RuntimeError, "%s", matches.error().c_str());

  Ref out = Ref::steal(PyList_New(0));
  if (!out) return nullptr;
  for (const ombrix::PatternMatch& m : *matches) {
    std::vector<uint32_t> nodes;
    // Bindings of other kinds, such as edges, are skipped, so a row can be shorter than the
    // match's binding list.
    for (const auto& [name, b] : m.bindings)
      if (const auto* r = b.get_if<ombrix::MatchBinding::NodeRef>()) nodes.push_back(r->index);
    Ref row = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(nodes.size())));
    if (!row) return nullptr;
    for (size_t i = 0; i < nodes.size(); ++i) {
      PyObject* v = PyLong_FromUnsignedLong(nodes[i]);
      // PyTuple_SetItem steals `v` even when it fails, so `v` needs no Ref and no release on the
      // error path.
      if (!v || PyTuple_SetItem(row.get(), static_cast<Py_ssize_t>(i), v) < 0) return nullptr;
    }
    if (PyList_Append(out.get(), row.get()) < 0) return nullptr;
  }
  return out.release();
}

// Static storage is needed because CPython function objects keep pointing at these entries.
PyMethodDef g_methods[] = {
    ombrix::py::fast_method(
        "match_nodes", patterns_match_nodes,
        OB_DOC("match_nodes(node_count, edges, pattern, *, max_results=None, paths=True)",
               "Node indices of every match of pattern over nodes 0..node_count-1 of type P and the given "
               "(source, target, type) edges.")),
};

}  // namespace

// Sits outside the unnamed namespace so that the module setup can link to it, while the table it
// passes stays private.
extern "C" int ombrix_testing_add_patterns(PyObject* m) {
  return ombrix::testing::add_functions(m, g_methods);
}
