// KnowledgeGraph.load_ntriples: argument conversion, the load without the
// interpreter lock, and the result dict.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/io/ntriples/loader.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/progress_callback.h"

namespace ombrix::py {

namespace {

// An argument that leaves `seq` unset leaves `out` unset too, so "no filter given" stays distinct
// from a filter that was given but holds no names.
bool arg_opt_name_set(PyObject* o, const char* arg, std::optional<ntriples::NameSet>& out) {
  std::optional<std::vector<std::string>> seq;
  if (!arg_opt_str_seq(o, arg, seq)) return false;
  if (seq) out.emplace(seq->begin(), seq->end());
  return true;
}

// None or a dict (subclasses too); entries whose key and value are both str
// are copied, others skipped.
bool arg_str_dict(PyObject* o, const char* arg, absl::flat_hash_map<std::string, std::string>& out) {
  // A null slot means the argument was left out. It counts the same as None, and `out` keeps what
  // it held.
  if (!o || o == Py_None) return true;
  if (!PyDict_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "dict"));
    return false;
  }
  PyObject *k, *v;
  Py_ssize_t pos = 0;
  // PyDict_Next lends its references, so nothing here is released. The loop body must not add or
  // remove keys of `o` while the walk is under way.
  while (PyDict_Next(o, &pos, &k, &v)) {
    if (!PyUnicode_Check(k) || !PyUnicode_Check(v)) continue;
    Py_ssize_t kn, vn;
    // The pointers lead into UTF-8 buffers owned by the str objects, and the lengths come along so
    // that text with an embedded NUL is kept whole. The value is converted just when the key
    // succeeded, so the second call does not run with an exception pending.
    const char* ks = PyUnicode_AsUTF8AndSize(k, &kn);
    const char* vs = ks ? PyUnicode_AsUTF8AndSize(v, &vn) : nullptr;
    if (!ks || !vs) {
      PyErr_Clear();  // a str that is not valid UTF-8 (lone surrogates) is skipped too
      continue;
    }
    // Copying into std::string matters because the loader reads this map while the interpreter
    // lock is released, when buffers owned by Python objects must not be relied on.
    out[std::string(ks, size_t(kn))] = std::string(vs, size_t(vn));
  }
  return true;
}

PyObject* kg_load_ntriples(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return kg_load_ntriples_tuned(self, args, nargs, kwnames, NtriplesTuning{});
}

}  // namespace

// Works in three stages: all arguments become C++ values while the interpreter lock is held, the
// load runs on those values without the lock, and the outcome becomes a dict or an exception once
// the lock is back. An argument error therefore returns before the graph is claimed.
PyObject* kg_load_ntriples_tuned(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 const NtriplesTuning& tuning) {
  // The position in this table is the slot number used below (path is 0, progress is 8). A new
  // parameter needs a matching change to the size of `slot` and to the indexes.
  static const Param params[] = {
      {"path", ParamKind::Positional, true},  {"predicates", ParamKind::KeywordOnly},
      {"languages", ParamKind::KeywordOnly},  {"node_types", ParamKind::KeywordOnly},
      {"predicate_labels", ParamKind::KeywordOnly}, {"max_entities", ParamKind::KeywordOnly},
      {"max_triples", ParamKind::KeywordOnly}, {"verbose", ParamKind::KeywordOnly},
      {"progress", ParamKind::KeywordOnly},
  };
  PyObject* slot[9];
  if (!parse_args("load_ntriples", params, args, nargs, kwnames, slot)) return nullptr;
  std::string path;
  ntriples::NtriplesLoadOptions opt;
  bool verbose = false;
  // The chain stops at the first conversion that fails, so one exception is reported. The optional
  // converters are handed null slots as they are, while arg_bool runs just when `verbose` was
  // passed, which keeps the false default otherwise.
  if (!arg_path_str(slot[0], "path", path) || !arg_opt_name_set(slot[1], "predicates", opt.predicates) ||
      !arg_opt_name_set(slot[2], "languages", opt.languages) || !arg_str_dict(slot[3], "node_types", opt.node_types) ||
      !arg_str_dict(slot[4], "predicate_labels", opt.predicate_labels) ||
      !arg_opt_u64(slot[5], "max_entities", opt.max_entities) ||
      !arg_opt_u64(slot[6], "max_triples", opt.max_triples) || (slot[7] && !arg_bool(slot[7], "verbose", verbose)))
    return nullptr;
  opt.verbose = verbose;
  opt.resolve_type_labels = true;
  opt.parse_workers = tuning.parse_workers;
  // The batch and progress settings replace the loader's own defaults just when the tuning sets
  // them, unlike parse_workers above, which is copied as it is.
  if (tuning.batch_lines) opt.batch_lines = *tuning.batch_lines;
  if (tuning.batch_bytes) opt.batch_bytes = *tuning.batch_bytes;
  if (tuning.progress_every_lines) opt.progress_every_lines = *tuning.progress_every_lines;
  // `opt.progress` is a bare pointer into this object. Declaring the owner outside the lambda
  // keeps the callback alive for the whole load and destroys it after the lock has been taken
  // again.
  std::unique_ptr<PyProgressCallback> sink;
  if (slot[8] && slot[8] != Py_None) {
    if (!PyCallable_Check(slot[8])) {
      PyErr_SetString(PyExc_TypeError, "progress must be callable");
      return nullptr;
    }
    sink = std::make_unique<PyProgressCallback>(slot[8]);
    opt.progress = sink.get();
  }
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    // The check comes before graph_for_write, so a refused load returns without having asked for a
    // writable graph.
    if (!ensure_writable(s, "load_ntriples")) return nullptr;
    // A transaction begun before the load meets the conflict at commit.
    DirGraph& g = s.graph_for_write();
    // Both results are declared ahead of Py_BEGIN_ALLOW_THREADS because that macro opens a brace
    // scope which Py_END_ALLOW_THREADS closes. The empty error is a placeholder that the load's
    // return value overwrites.
    Expected<ntriples::NtriplesLoadStats, std::string> result = unexpected(std::string());
    bool out_of_memory = false;
    Py_BEGIN_ALLOW_THREADS
    try {
      result = ntriples::run_ntriples_load(g, path, opt);
    } catch (const std::bad_alloc&) {
      // Just a flag is set here, since raising a Python exception needs the interpreter lock.
      // Catching inside the block also makes sure that a bad_alloc does not jump past
      // Py_END_ALLOW_THREADS and leave the lock released.
      out_of_memory = true;
    }
    Py_END_ALLOW_THREADS
    if (out_of_memory) {
      PyErr_SetString(PyExc_MemoryError, kOutOfMemoryMessage);
      return nullptr;
    }
    if (!result) {
      // A cancelled load is told apart by its error text and raises KeyboardInterrupt, so an
      // `except Exception` in the caller does not swallow it. Other errors become RuntimeError
      // with the loader's message.
      if (result.error() == ntriples::kCancelled) PyErr_SetString(PyExc_KeyboardInterrupt, "load_ntriples cancelled");
      else PyErr_SetString(PyExc_RuntimeError, result.error().c_str());
      return nullptr;
    }
    const auto& st = *result;
    Ref d = Ref::steal(PyDict_New());
    if (!d || !put(d.get(), "entities", PyLong_FromUnsignedLongLong(st.entities)) ||
        !put(d.get(), "edges", PyLong_FromUnsignedLongLong(st.edges_created)) ||
        !put(d.get(), "edges_skipped", PyLong_FromUnsignedLongLong(st.edges_skipped)) ||
        !put(d.get(), "triples_scanned", PyLong_FromUnsignedLongLong(st.triples_scanned)) ||
        !put(d.get(), "seconds", PyFloat_FromDouble(st.seconds)) ||
        !put(d.get(), "lines_skipped", PyLong_FromUnsignedLongLong(st.lines_skipped)))
      return nullptr;
    // Until this release `d` owns the dict, so a failed put above drops the partly filled dict on
    // return.
    return d.release();
  });
}

namespace {

const PyMethodDef kMethods[] = {
    fast_method("load_ntriples", kg_load_ntriples,
                OB_DOC("load_ntriples($self, path, *, predicates=None, languages=None, node_types=None, "
                       "predicate_labels=None, max_entities=None, max_triples=None, verbose=False, progress=None)",
                       "Load an N-Triples dump (plain, gzip, bzip2 or zstd, told by its content) into\n"
                       "this graph: each Wikidata item becomes a node typed by its P31 class label,\n"
                       "its literals become properties and its entity-valued claims connections.\n"
                       "Returns a dict with entities, edges, edges_skipped, triples_scanned, seconds\n"
                       "and lines_skipped (the lines that are not valid N-Triples, which store\n"
                       "nothing). progress is called with one dict per progress event.")),
};

}  // namespace

// The span carries the length of the table, so kMethods needs no null entry at its end. The array
// is static and outlives the callers.
std::span<const PyMethodDef> kg_ntriples_methods() { return kMethods; }

}  // namespace ombrix::py
