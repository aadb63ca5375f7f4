// KnowledgeGraph: the embedding model (set_embedder) and the two searches,
// vector_search and search_text. Both rank the current selection level with
// rank_by_vector (graph/algorithms/vector.h) with the interpreter lock
// released, holding their own handles on the graph and the selection.
#include <bit>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datatypes/py_out.h"
#include "graph/algorithms/vector.h"
#include "graph/dir_graph.h"
#include "graph/embedder/py_adapter.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/vector_common.h"
#include "py/args.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::py {

namespace vec {

// The RuntimeError text that kg_search_text raises when the state holds no embedder.
const char* const kNoModelMessage =
    "No embedding model registered. Call g.set_embedder(model) first.\n\n"
    "Your model must implement:\n\n"
    "    class MyEmbedder:\n"
    "        dimension: int  # vector dimensionality (e.g. 384)\n\n"
    "        def embed(self, texts: list[str]) -> list[list[float]]:\n"
    "            # Return one vector per input text\n"
    "            ...\n\n"
    "Example with sentence-transformers:\n\n"
    "    from sentence_transformers import SentenceTransformer\n\n"
    "    class Embedder:\n"
    "        def __init__(self, model_name=\"all-MiniLM-L6-v2\"):\n"
    "            self._model = SentenceTransformer(model_name)\n"
    "            self.dimension = self._model.get_sentence_embedding_dimension()\n\n"
    "        def embed(self, texts: list[str]) -> list[list[float]]:\n"
    "            return self._model.encode(texts).tolist()\n\n"
    "    g.set_embedder(Embedder())";

// Returns a new list of Python floats, or null with the error set. Widening to double is exact, so
// a stored 0.1f shows up in Python as about 0.10000000149 rather than 0.1. If an allocation fails
// midway, `list` drops the partly filled list, whose unset slots are still null and are skipped
// when it is freed.
PyObject* float_list(std::span<const float> v) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(v.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(static_cast<double>(v[i]));
    if (!f) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), f);  // steals
  }
  return list.release();
}

namespace {

// One element of a vector: any number but a bool, as a 32-bit float.
bool element_to_float(PyObject* x, const char* arg, float& out) {
  // bool is a subclass of int and would otherwise convert to 0.0 or 1.0 without complaint, so it
  // has to be refused before PyFloat_AsDouble.
  if (PyUnicode_Check(x) || PyBool_Check(x)) {
    raise_arg_type_error(arg, not_instance_reason(x, "float"));
    return false;
  }
  const double d = PyFloat_AsDouble(x);
  // -1.0 is both a legal element and the error marker, so only a pending exception tells them
  // apart. Whatever was raised, be it an OverflowError from a huge int or an exception from the
  // object's own __float__, is replaced by the argument's type error.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    raise_arg_type_error(arg, not_instance_reason(x, "float"));
    return false;
  }
  out = static_cast<float>(d);
  return true;
}

// A one-dimensional contiguous buffer of native 32- or 64-bit floats (a
// NumPy row, an array.array('f')) copied at once; false, with no error
// set, for any other object or layout, which then takes the general path.
bool float_buffer(PyObject* o, std::vector<float>& out) {
  if (!PyObject_CheckBuffer(o)) return false;
  Py_buffer view;
  // An exporter that cannot present its data as C-contiguous, such as a strided slice of a matrix
  // column, fails this request. The error is cleared because the caller goes on to iterate over
  // the object instead.
  if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    return false;
  }
  // In the buffer protocol a null format means unsigned bytes, "B", which matches neither branch
  // below.
  std::string_view format = view.format ? view.format : "B";
  // Strips a byte-order prefix that agrees with the host: on a little-endian machine "<f" becomes
  // "f". A foreign order such as ">f" keeps its prefix there, matches nothing and is left to the
  // iterator path, which reads each element through Python.
  if (!format.empty() && (format[0] == '@' || format[0] == '=' ||
                          (format[0] == '<' && std::endian::native == std::endian::little)))
    format.remove_prefix(1);
  bool done = false;
  // view.len counts bytes, not elements: 12 bytes of "f" give 12 / 4 = 3 floats.
  if (view.ndim == 1 && format == "f" && view.itemsize == 4) {
    const auto* p = static_cast<const float*>(view.buf);
    out.assign(p, p + view.len / 4);
    done = true;
  } else if (view.ndim == 1 && format == "d" && view.itemsize == 8) {
    const auto* p = static_cast<const double*>(view.buf);
    out.resize(static_cast<size_t>(view.len / 8));
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(p[i]);
    done = true;
  }
  // The elements have been copied into `out` by now, so nothing refers to the exporter's memory
  // after the release.
  PyBuffer_Release(&view);
  return done;
}

}  // namespace

// Fills `out` from a Python sequence by the first route that fits: list or tuple by index, then a
// float buffer in one copy, then plain iteration. On false the Python error is set and `out` may
// hold the elements read before the failure.
bool arg_float_vector(PyObject* o, const char* arg, std::vector<float>& out) {
  out.clear();
  // A str passes PySequence_Check, so it is refused by name; this way the error speaks of the
  // whole argument and not of its first character.
  if (PyUnicode_Check(o) || !PySequence_Check(o)) {
    raise_arg_type_error(arg, not_instance_reason(o, "Sequence"));
    return false;
  }
  // Lists and tuples by index, the floats among their items read straight
  // away: the common shapes of a vector, and no iterator per element.
  if (PyList_Check(o) || PyTuple_Check(o)) {
    const bool list = PyList_Check(o);
    out.reserve(static_cast<size_t>(list ? PyList_Size(o) : PyTuple_Size(o)));
    for (Py_ssize_t i = 0;; ++i) {
      // A list's length is read again each time: an item's __float__ may
      // change it.
      if (i >= (list ? PyList_Size(o) : PyTuple_Size(o))) break;
      PyObject* x = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);  // borrowed
      if (!x) return false;
      // Reading an exact float runs no Python code, so the borrowed reference is enough here.
      if (PyFloat_CheckExact(x)) {
        out.push_back(static_cast<float>(PyFloat_AsDouble(x)));
        continue;
      }
      // A __float__ method may remove the item from its list, which could free it in the middle of
      // the conversion. The reference held here keeps it alive, also for the error message.
      Ref held = Ref::borrow(x);
      float f;
      if (!element_to_float(held.get(), arg, f)) return false;
      out.push_back(f);
    }
    return true;
  }
  if (float_buffer(o, out)) return true;
  Ref it = Ref::steal(PyObject_GetIter(o));
  if (!it) return false;
  while (Ref x = Ref::steal(PyIter_Next(it.get()))) {
    float f;
    if (!element_to_float(x.get(), arg, f)) return false;
    out.push_back(f);
  }
  // PyIter_Next returns null both at the end and on failure; only a pending exception marks the
  // failure.
  return !PyErr_Occurred();
}

}  // namespace vec

namespace {

using vec::put;
using vec::str_obj;

bool is_fixed_row_key(std::string_view name) {
  return name == "id" || name == "title" || name == "type" || name == "score";
}

// One result row: "id", "title", "type", "score", then the node's
// properties. A property named like one of the four fixed keys is left
// out, so the row always says which node it is and how it scored.
// `lenient` turns an unconvertible value into None (the DataFrame path).
PyObject* result_row(const DirGraph& g, const NodeData& node, float score, bool lenient) {
  // Gives a new reference. In strict mode a value that cannot be converted yields null with the
  // error left set, which makes the whole row fail.
  auto convert = [&](const Value& v) -> PyObject* {
    PyObject* o = value_to_py(v);
    if (!o && lenient) {
      PyErr_Clear();
      Py_INCREF(Py_None);
      return Py_None;
    }
    return o;
  };
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put(d.get(), "id", convert(node.id_view().get())) ||
      !put(d.get(), "title", convert(node.title_view().get())) ||
      !put(d.get(), "type", str_obj(g.interner.resolve(node.node_type))) ||
      !put(d.get(), "score", PyFloat_FromDouble(static_cast<double>(score))))
    return nullptr;
  bool ok = true;
  // `add` returns nothing and so cannot stop the loop that calls it. After the first failure `ok`
  // turns the remaining calls into no-ops, so no further conversion runs while an exception is
  // pending.
  auto add = [&](const std::string& name, const Value& v) {
    if (!ok || is_fixed_row_key(name)) return;
    ok = put(d.get(), name.c_str(), convert(v));
  };
  if (node.properties.is_columnar()) {
    for (const auto& [name, v] : node.properties_map(g.interner)) add(name, v);
  } else {
    node.properties.for_each_entry(g.interner, add);
  }
  return ok ? d.release() : nullptr;
}

// The metric to use: the given one, else the stored metric of the first
// store under the key (of any type), else "cosine".
std::string metric_name(const DirGraph& g, const std::string& key, const std::optional<std::string>& given) {
  // A given name is returned unchecked; search_core validates it together with the stored ones.
  if (given) return *given;
  // The first store with a matching text column settles the question: if it has no metric the
  // answer is "cosine", even when a later store under the same column has one.
  for (const auto& [k, store] : g.embeddings)
    if (k.text_column == key) return store.metric().value_or("cosine");
  return "cosine";
}

// The shared second half of both searches: settle the metric, rank without the interpreter lock,
// then build the rows with the lock held again. `query` is taken by value and belongs to this
// call, so no Python object is needed while ranking.
PyObject* search_core(const KgState& s, const std::string& text_column, std::vector<float> query,
                      std::optional<uint64_t> top_k_arg, const std::optional<std::string>& metric_arg, bool to_df) {
  const std::string key = embedding_store_key(text_column);
  const size_t top_k = static_cast<size_t>(top_k_arg.value_or(10));
  const std::string name = metric_name(*s.inner, key, metric_arg);
  const auto metric = vector_metric_from_name(name);
  if (!metric) {
    PyErr_SetString(PyExc_ValueError, unknown_metric_message(name).c_str());
    return nullptr;
  }
  // These handles keep the graph and the selection alive while the lock is released and other
  // Python threads can run.
  std::shared_ptr<const DirGraph> graph = s.inner;
  std::shared_ptr<const Selection> selection = s.selection;
  // Declared outside the block because Py_BEGIN_ALLOW_THREADS opens a brace scope and the result
  // is needed after it.
  std::optional<Expected<std::vector<ScoredNode>, std::string>> ranked;
  bool out_of_memory = false;
  Py_BEGIN_ALLOW_THREADS
  try {
    const SelectionLevel* level = selection->current();
    // Without a current level the candidate list is empty, not an error.
    const std::vector<uint32_t> candidates = level ? level->flat_nodes() : std::vector<uint32_t>{};
    ranked.emplace(rank_by_vector(*graph, candidates, key, query, top_k, *metric));
  } catch (const std::bad_alloc&) {
    // Only a flag is set here: raising needs the interpreter lock, and an exception leaving the
    // block would skip the macro that takes the lock back.
    out_of_memory = true;
  }
  Py_END_ALLOW_THREADS
  if (out_of_memory) return PyErr_NoMemory();
  // One star reaches the Expected inside the optional, a second one the ranked nodes. The optional
  // is filled here, since the out-of-memory case has already returned.
  if (!*ranked) {
    PyErr_SetString(PyExc_ValueError, ranked->error().c_str());
    return nullptr;
  }
  Ref rows = Ref::steal(PyList_New(0));
  if (!rows) return nullptr;
  for (const ScoredNode& e : **ranked) {
    const NodeData* node = graph->node_weight(e.node);
    // A ranked index without a node is passed over, so fewer than top_k rows may come back.
    if (!node) continue;
    // `to_df` doubles as `lenient`: a DataFrame gets None for an unconvertible value, while the
    // list form fails the call.
    Ref row = Ref::steal(result_row(*graph, *node, e.score, to_df));
    if (!row || PyList_Append(rows.get(), row.get()) != 0) return nullptr;
  }
  if (!to_df) return rows.release();
  // Imported only on request, so the list form works without pandas installed.
  Ref pandas = Ref::steal(PyImport_ImportModule("pandas"));
  if (!pandas) return nullptr;
  Ref frame_type = Ref::steal(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  if (!frame_type) return nullptr;
  return PyObject_CallFunctionObjArgs(frame_type.get(), rows.get(), nullptr);
}

// Fields left empty get their defaults later: top_k 10 and the metric in search_core, to_df false
// in the two callers.
struct SearchArgs {
  std::string text_column;
  std::optional<uint64_t> top_k;
  std::optional<std::string> metric;
  std::optional<bool> to_df;
};

// text_column, <query>, top_k, metric, to_df; slot[1] is left for the caller.
bool parse_search_args(const char* fname, const char* query_name, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames, SearchArgs& out, PyObject*& query) {
  // Not static, unlike the table in kg_set_embedder, because the second name differs per caller.
  // The slots follow this order, so moving an entry means changing the slot indexes below.
  const Param params[] = {{"text_column", ParamKind::Positional, true},
                          {query_name, ParamKind::Positional, true},
                          {"top_k"},
                          {"metric"},
                          {"to_df"}};
  PyObject* slot[5];
  if (!parse_args(fname, params, args, nargs, kwnames, slot)) return false;
  query = slot[1];
  return arg_str(slot[0], "text_column", out.text_column) && arg_opt_u64(slot[2], "top_k", out.top_k) &&
         arg_opt_str(slot[3], "metric", out.metric) && arg_opt_bool(slot[4], "to_df", out.to_df);
}

// The query is converted before the state is claimed, so any __float__ code of its elements runs
// outside the claim.
PyObject* kg_vector_search(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SearchArgs a;
  PyObject* q = nullptr;
  if (!parse_search_args("vector_search", "query_vector", args, nargs, kwnames, a, q)) return nullptr;
  std::vector<float> query;
  if (!vec::arg_float_vector(q, "query_vector", query)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) {
    // Moves from a variable captured by reference, so the lambda must run at most once.
    return search_core(s, a.text_column, std::move(query), a.top_k, a.metric, a.to_df.value_or(false));
  });
}

PyObject* kg_search_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  SearchArgs a;
  PyObject* q = nullptr;
  if (!parse_search_args("search_text", "query", args, nargs, kwnames, a, q)) return nullptr;
  std::string text;
  if (!arg_str(q, "query", text)) return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    SharedEmbedder model = s.embedder;
    if (!model) {
      PyErr_SetString(PyExc_RuntimeError, vec::kNoModelMessage);
      return nullptr;
    }
    // Runs with the lock held. A failed load returns at once, without a matching unload().
    if (auto loaded = model->load(); !loaded) {
      PyErr_SetString(PyExc_RuntimeError, loaded.error().c_str());
      return nullptr;
    }
    std::optional<Expected<std::vector<std::vector<float>>, std::string>> vectors;
    const std::vector<std::string> texts{text};
    // The lock is released around embed(), so an embedder that calls into Python has to take it
    // again itself.
    Py_BEGIN_ALLOW_THREADS
    vectors.emplace(model->embed(texts));
    Py_END_ALLOW_THREADS
    model->unload();
    // Checked only after unload(), so the hook also runs when embed() reports an error.
    if (!*vectors) {
      PyErr_SetString(PyExc_RuntimeError, vectors->error().c_str());
      return nullptr;
    }
    // One text went in, so only the first vector is used below; an empty result would leave no
    // element 0 to take.
    if ((*vectors)->empty()) {
      PyErr_SetString(PyExc_ValueError, "model.embed() returned an empty list");
      return nullptr;
    }
    return search_core(s, a.text_column, std::move((**vectors)[0]), a.top_k, a.metric, a.to_df.value_or(false));
  });
}

PyObject* kg_set_embedder(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"model", ParamKind::Positional, true}};
  PyObject* slot[1];
  if (!parse_args("set_embedder", params, args, nargs, kwnames, slot)) return nullptr;
  // The true claim hands the lambda a mutable state, where the searches get a const one.
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    SharedEmbedder model = make_py_embedder(slot[0]);
    // Returning before the assignment leaves the previously registered embedder in place.
    if (!model) return nullptr;
    s.embedder = std::move(model);
    Py_RETURN_NONE;
  });
}

const PyMethodDef g_methods[] = {
    fast_method("set_embedder", kg_set_embedder,
                OB_DOC("set_embedder(model)",
                       "Registers the embedding model used by search_text and embed_texts: an object with an\n"
                       "int attribute 'dimension' and a method embed(list[str]) -> one vector per text, and\n"
                       "optional load() and unload() hooks called around each use. The model is not saved\n"
                       "with the graph.")),
    fast_method("vector_search", guard_memory<kg_vector_search>,
                OB_DOC("vector_search(text_column, query_vector, top_k=None, metric=None, to_df=None)",
                       "The top_k (10) nodes of the current selection nearest to query_vector in the store of\n"
                       "text_column, as dicts with 'id', 'title', 'type', 'score' and the node's properties\n"
                       "(a DataFrame with to_df=True). metric: 'cosine', 'dot_product', 'euclidean' or\n"
                       "'poincare'; by default the store's own, else 'cosine'. The store is the one of the\n"
                       "first selected node's type: a selection of several types is ranked against that\n"
                       "store, and nodes of other types are left out.")),
    fast_method("search_text", guard_memory<kg_search_text>,
                OB_DOC("search_text(text_column, query, top_k=None, metric=None, to_df=None)",
                       "vector_search with the registered model's vector of the text query.")),
};

}  // namespace

// The table has no null entry at its end, so callers must go by the span's length.
std::span<const PyMethodDef> kg_vector_methods() { return g_methods; }

}  // namespace ombrix::py
