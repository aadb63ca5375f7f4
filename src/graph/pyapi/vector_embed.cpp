// KnowledgeGraph.embed_texts: the registered model turns a text property of
// every node of one type into that property's embedding store.
//
// The texts are copied out of the graph first; the model runs batch by
// batch with the interpreter lock released; the new store is built apart
// from the graph and installed in one step at the end, so any failure on the
// way (a model error in the third batch included) leaves the stores as they
// were.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "graph/dir_graph.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/vector_common.h"
#include "error_py.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

using vec::put_u64;

// The optional tqdm bar: "tqdm.auto", else "tqdm", else none. Nothing it
// does ever reaches the caller.
class ProgressBar {
 public:
  // Tries the two modules in turn and leaves bar_ empty when neither imports or the tqdm call
  // fails; update and close then return at once, so embedding goes on without a bar.
  ProgressBar(uint64_t total, const std::string& desc) {
    Ref mod = Ref::steal(PyImport_ImportModule("tqdm.auto"));
    if (!mod) {
      // The failed import leaves an exception pending, which has to go before the next call into
      // Python.
      PyErr_Clear();
      mod = Ref::steal(PyImport_ImportModule("tqdm"));
    }
    if (!mod) {
      PyErr_Clear();
      return;
    }
    Ref cls = Ref::steal(PyObject_GetAttrString(mod.get(), "tqdm"));
    Ref kwargs = Ref::steal(PyDict_New());
    Ref no_args = Ref::steal(PyTuple_New(0));
    if (cls && kwargs && no_args && vec::put(kwargs.get(), "total", PyLong_FromUnsignedLongLong(total)) &&
        vec::put(kwargs.get(), "desc", vec::str_obj(desc)) &&
        vec::put(kwargs.get(), "unit", PyUnicode_FromString("text")))
      bar_ = Ref::steal(PyObject_Call(cls.get(), no_args.get(), kwargs.get()));
    // Drops whatever the attribute lookup, the argument building or the tqdm call raised; left
    // pending, it would surface in some later, unrelated call.
    PyErr_Clear();
  }
  ~ProgressBar() { close(); }

  void update(size_t n) {
    if (!bar_) return;
    Ref r = Ref::steal(PyObject_CallMethod(bar_.get(), "update", "n", static_cast<Py_ssize_t>(n)));
    PyErr_Clear();
  }
  // Emptying bar_ makes a second call do nothing, so an explicit close followed by the destructor
  // reaches tqdm once. It also clears any pending exception, so it has to run before the caller
  // sets the one it means to raise.
  void close() {
    if (!bar_) return;
    Ref r = Ref::steal(PyObject_CallMethod(bar_.get(), "close", nullptr));
    PyErr_Clear();
    bar_ = Ref();
  }

 private:
  Ref bar_;
};

// Null means a Python exception is set; d then frees the partly filled dict.
PyObject* counters(uint64_t embedded, uint64_t skipped, uint64_t existing, uint64_t dimension) {
  Ref d = Ref::steal(PyDict_New());
  if (!d || !put_u64(d.get(), "embedded", embedded) || !put_u64(d.get(), "skipped", skipped) ||
      !put_u64(d.get(), "skipped_existing", existing) || !put_u64(d.get(), "dimension", dimension))
    return nullptr;
  return d.release();
}

PyObject* kg_embed_texts(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"node_type", ParamKind::Positional, true},
                                 {"text_column", ParamKind::Positional, true},
                                 {"batch_size"},
                                 {"show_progress"},
                                 {"replace"}};
  PyObject* slot[5];
  if (!parse_args("embed_texts", params, args, nargs, kwnames, slot)) return nullptr;
  std::string type, column;
  std::optional<uint64_t> batch_arg;
  std::optional<bool> progress_arg, replace_arg;
  if (!arg_str(slot[0], "node_type", type) || !arg_str(slot[1], "text_column", column) ||
      !arg_opt_u64(slot[2], "batch_size", batch_arg) || !arg_opt_bool(slot[3], "show_progress", progress_arg) ||
      !arg_opt_bool(slot[4], "replace", replace_arg))
    return nullptr;
  const uint64_t batch_size = batch_arg.value_or(256);
  const bool replace = replace_arg.value_or(false);
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    if (!ensure_writable(s, "embed_texts")) return nullptr;
    SharedEmbedder model = s.embedder;
    if (!model) {
      PyErr_SetString(PyExc_RuntimeError, vec::kNoModelMessage);
      return nullptr;
    }
    // Texts are read under the plain column name but vectors are filed under this derived key:
    // column "summary" is read as "summary" and stored as "summary_emb".
    const std::string key = embedding_store_key(column);
    // A failed load returns without an unload, which is owed only for a model that did load.
    if (auto loaded = model->load(); !loaded) {
      PyErr_SetString(PyExc_RuntimeError, loaded.error().c_str());
      return nullptr;
    }
    // From here on every way out unloads the model.
    bool unloaded = false;
    auto unload = [&] {
      if (!unloaded) model->unload();
      unloaded = true;
    };
    auto fail = [&](PyObject* exc, const std::string& text) -> PyObject* {
      unload();
      PyErr_SetString(exc, text.c_str());
      return nullptr;
    };
    const size_t dim = model->dimension();
    const DirGraph& g = *s.inner;
    // With replace this stays null, which turns off both the dimension check and the skipping of
    // nodes that have a vector, and makes the target start empty.
    const EmbeddingStore* existing = replace ? nullptr : find_embedding_store(g.embeddings, type, key);
    // New rows join the existing ones, so the lengths must agree: a store of 384 and a model of
    // 768 end the call here, before any text is embedded.
    if (existing && existing->dimension() != dim)
      return fail(PyExc_ValueError, "The embedding store '" + type + "." + key + "' has dimension " +
                                        std::to_string(existing->dimension()) + " but the model's dimension is " +
                                        std::to_string(dim) + "; use replace=True to re-embed every node");
    // A type missing from the index is a success with zero counts here, where set_embeddings
    // raises a ValueError.
    auto list = g.type_indices.get(type);
    if (!list) {
      unload();
      return counters(0, 0, 0, dim);
    }
    // The two vectors run in parallel: texts[i] belongs to nodes[i].
    std::vector<uint32_t> nodes;
    std::vector<std::string> texts;
    uint64_t skipped = 0, skipped_existing = 0;
    const InternedKey prop = intern_key(column);
    for (uint32_t n : *list) {
      const NodeData* node = g.node_weight(n);
      if (!node) continue;
      auto v = node->properties.get(prop);
      // A missing, non-string or empty text counts as skipped. This test comes before the one for
      // an existing vector, so a node that lost its text but still has a vector counts as skipped,
      // not as skipped_existing, and its old row stays in the copied store.
      if (!v || v->get().tag() != ValueTag::String || v->get().as_string().empty()) {
        ++skipped;
        continue;
      }
      if (existing && existing->get(n)) {
        ++skipped_existing;
        continue;
      }
      nodes.push_back(n);
      texts.emplace_back(v->get().as_string());
    }
    if (nodes.empty()) {
      unload();
      return counters(0, skipped, skipped_existing, dim);
    }
    // A step of zero would keep start at 0 and the loop would not end. The test follows the early
    // returns, so batch_size=0 with nothing to embed still returns counts.
    if (batch_size == 0) return fail(PyExc_ValueError, "batch_size must be at least 1");
    // Working on a copy keeps the old rows for the final replacement while the graph's own store
    // stays untouched during the batches.
    EmbeddingStore target = existing ? *existing : EmbeddingStore(dim);
    target.reserve(nodes.size());
    std::optional<ProgressBar> bar;
    if (progress_arg.value_or(true)) bar.emplace(nodes.size(), "Embedding " + type + "." + column);
    // The last batch is cut to what is left: 600 nodes at 256 give the ranges 0 to 256, 256 to 512
    // and 512 to 600.
    for (size_t start = 0; start < nodes.size(); start += batch_size) {
      const size_t end = std::min<size_t>(nodes.size(), start + batch_size);
      const std::vector<std::string> batch(texts.begin() + start, texts.begin() + end);
      // The macros below open and close a block of their own, so the result is declared outside it
      // and filled inside.
      std::optional<Expected<std::vector<std::vector<float>>, std::string>> out;
      Py_BEGIN_ALLOW_THREADS
      out.emplace(model->embed(batch));
      Py_END_ALLOW_THREADS
      if (!*out) {
        if (bar) bar->close();
        return fail(PyExc_RuntimeError, out->error());
      }
      const auto& vectors = **out;
      // The rows are placed by position, so the model must return one vector per text; a surplus
      // one would index into the next batch's nodes or past the end.
      if (vectors.size() != batch.size()) {
        if (bar) bar->close();
        return fail(PyExc_ValueError, "model.embed() returned " + std::to_string(vectors.size()) + " vectors for " +
                                          std::to_string(batch.size()) + " texts");
      }
      // In the second batch of 256, where start is 256, vector 3 goes to nodes[259].
      for (size_t i = 0; i < vectors.size(); ++i) {
        if (vectors[i].size() != dim) {
          if (bar) bar->close();
          return fail(PyExc_ValueError, "model.embed() returned vector of dimension " +
                                            std::to_string(vectors[i].size()) + " (expected " + std::to_string(dim) +
                                            ")");
        }
        if (auto st = target.set(nodes[start + i], vectors[i]); !st) {
          unload();
          return raise_graph_error(st.error());
        }
      }
      if (bar) bar->update(batch.size());
    }
    if (bar) bar->close();
    unload();
    // The target already holds the old rows when replace is off, so replacing the store whole
    // loses none of them.
    s.graph_for_write().embeddings.insert_or_assign(EmbeddingKey{type, key}, std::move(target));
    return counters(nodes.size(), skipped, skipped_existing, dim);
  });
}

const PyMethodDef g_methods[] = {
    fast_method("embed_texts", guard_memory<kg_embed_texts>,
                OB_DOC("embed_texts(node_type, text_column, batch_size=None, show_progress=None, replace=None)",
                       "Embeds the text_column text of every node_type node with the registered model, in\n"
                       "batches of batch_size (256), and stores the vectors as that column's embeddings.\n"
                       "Nodes that already have a vector are kept unless replace=True, which rebuilds the\n"
                       "store from this run alone. show_progress (True) shows a tqdm bar when tqdm is\n"
                       "installed. Returns {'embedded', 'skipped', 'skipped_existing', 'dimension'}.")),
};

}  // namespace

std::span<const PyMethodDef> kg_embed_methods() { return g_methods; }

}  // namespace ombrix::py
