// KnowledgeGraph: exports of the graph or of the current selection.
//
// export writes one GraphML, GEXF or D3 JSON file, or the flat CSV pair;
// export_string returns the document text; export_csv writes the CSV
// directory with its blueprint.json. All three only read the graph and hold
// the interpreter lock throughout. Files of export are written beside their
// final name and renamed over it, so a failed export leaves an existing file
// as it was.
#include <optional>
#include <string>
#include <string_view>

#include "common/user_files.h"
#include "common/fs.h"
#include "graph/io/export_csv.h"
#include "graph/io/export_documents.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Arguments are decoded and the format is settled before the graph is claimed, so a bad argument
// or format name fails with nothing written. Inside the claim, node_set picks the selection or
// null for the whole graph, and an engine writer turns that into text or files. The
// single-document formats share one rendering function between the file and string exports, while
// CSV takes its own path in each method that offers it. Failures travel as a null or false return
// with the Python exception already set.
enum class Format : uint8_t { GraphMl, Gexf, D3, Csv };

// The match is exact and case-sensitive: "json" and "d3" give the same format, while "GEXF" gives
// nullopt. Raising the error is left to the callers, because each lists a different set of
// supported names.
std::optional<Format> format_by_name(std::string_view name) {
  if (name == "graphml") return Format::GraphMl;
  if (name == "gexf") return Format::Gexf;
  if (name == "d3" || name == "json") return Format::D3;
  if (name == "csv") return Format::Csv;
  return std::nullopt;
}

// This never fails, unlike the lookup by name. Only the very end of the path counts, and case
// matters: "g.gexf" gives Gexf, but "g.GEXF" and "g.json.gz" both give GraphMl.
Format format_by_path(std::string_view path) {
  if (path.ends_with(".gexf")) return Format::Gexf;
  if (path.ends_with(".json")) return Format::D3;
  if (path.ends_with(".csv")) return Format::Csv;
  return Format::GraphMl;  // ".graphml" and every other ending
}

// Callers must divert Csv first, since the default branch would render it as GraphML. A new
// single-document format needs its own case here for the same reason.
std::string document(Format f, const DirGraph& g, const Selection* sel) {
  switch (f) {
    case Format::Gexf: return export_gexf(g, sel);
    case Format::D3: return export_d3_json(g, sel);
    default: return export_graphml(g, sel);
  }
}

// The selection handed to the writers: always with selection_only=True,
// never with False, and when it is omitted only if the current level holds
// a node.
const Selection* node_set(const KgState& s, std::optional<bool> selection_only) {
  // An explicit True passes the selection on even when its current level is empty, whereas
  // omitting the argument in that state exports the whole graph. The pointer is borrowed from the
  // state, so it must not be used after the claim ends.
  if (selection_only) return *selection_only ? s.selection.get() : nullptr;
  return s.selection->current_size() > 0 ? s.selection.get() : nullptr;
}

// Returns null so that a caller can raise and leave in one statement. CPython copies the message,
// so a temporary string is fine.
PyObject* raise_value_error(const std::string& text) {
  PyErr_SetString(PyExc_ValueError, text.c_str());
  return nullptr;
}

// On false the OSError is already set, and the caller only has to return null.
bool write_file(const std::string& path, const std::string& text) {
  if (auto st = fs::write_user_file(fs::Path(path), text); !st) {
    PyErr_SetString(PyExc_OSError, fs::error_text(st.error()).c_str());
    return false;
  }
  return true;
}

PyObject* kg_export(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"path", ParamKind::Positional, true}, {"format"}, {"selection_only"}};
  PyObject* slot[3];
  if (!parse_args("export", params, args, nargs, kwnames, slot)) return nullptr;
  std::string path;
  std::optional<std::string> format_name;
  std::optional<bool> selection_only;
  if (!arg_path_str(slot[0], "path", path) || !arg_opt_str(slot[1], "format", format_name) ||
      !arg_opt_bool(slot[2], "selection_only", selection_only))
    return nullptr;
  // The ending is just the fallback: an explicit format wins, so path "out.json" with format
  // "gexf" puts GEXF text into out.json.
  Format format = format_by_path(path);
  if (format_name) {
    auto f = format_by_name(*format_name);
    if (!f)
      return raise_value_error("Unknown export format: '" + *format_name +
                               "'. Supported: graphml, gexf, d3, json, csv");
    format = *f;
  }
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    const Selection* sel = node_set(s, selection_only);
    if (format != Format::Csv) {
      if (!write_file(path, document(format, *s.inner, sel))) return nullptr;
      Py_RETURN_NONE;
    }
    // Both texts are complete in memory before the first file is written, and they come from the
    // same state and selection, so nodes and edges match.
    CsvPair pair = export_csv_pair(*s.inner, sel);
    auto [nodes_path, edges_path] = csv_pair_paths(path);
    // The edges file is attempted only after the nodes file has succeeded. Each file is replaced
    // on its own, not the two as one step.
    if (!write_file(nodes_path, pair.nodes) || !write_file(edges_path, pair.edges)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* kg_export_string(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"format", ParamKind::Positional, true}, {"selection_only"}};
  PyObject* slot[2];
  if (!parse_args("export_string", params, args, nargs, kwnames, slot)) return nullptr;
  std::string format_name;
  std::optional<bool> selection_only;
  if (!arg_str(slot[0], "format", format_name) || !arg_opt_bool(slot[1], "selection_only", selection_only))
    return nullptr;
  auto format = format_by_name(format_name);
  // CSV is refused here because it yields two texts and this method returns one string. The null
  // test has to come first, as the second test dereferences the optional.
  if (!format || *format == Format::Csv)
    return raise_value_error("Unknown export format: '" + format_name + "'. Supported: graphml, gexf, d3, json");
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    std::string text = document(*format, *s.inner, node_set(s, selection_only));
    // The explicit length keeps any embedded null byte. The text must be valid UTF-8; otherwise
    // CPython raises and the null result is passed on.
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  });
}

// {name: count} in ascending byte order of the names.
PyObject* counts_dict(const std::map<std::string, uint64_t>& counts) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // std::map iterates in key order and a Python dict keeps insertion order, which together give
  // the promised ordering.
  for (const auto& [name, n] : counts) {
    Ref k = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    Ref v = Ref::steal(PyLong_FromUnsignedLongLong(n));
    // PyDict_SetItem takes its own references, so k and v can drop theirs at the end of each pass.
    // On an early return, d frees the partly filled dict.
    if (!k || !v || PyDict_SetItem(d.get(), k.get(), v.get()) != 0) return nullptr;
  }
  return d.release();
}

PyObject* kg_export_csv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"path", ParamKind::Positional, true}, {"selection_only"}, {"verbose"}};
  PyObject* slot[3];
  if (!parse_args("export_csv", params, args, nargs, kwnames, slot)) return nullptr;
  std::string path;
  std::optional<bool> selection_only;
  // verbose stays false when the argument is omitted or None; the None test below is needed
  // because arg_bool is called only for a real value.
  bool verbose = false;
  if (!arg_path_str(slot[0], "path", path) || !arg_opt_bool(slot[1], "selection_only", selection_only) ||
      (slot[2] && slot[2] != Py_None && !arg_bool(slot[2], "verbose", verbose)))
    return nullptr;
  return with_claim<false>(self, [&](const KgState& s) -> PyObject* {
    // The files are on disk once this succeeds; what follows only reports on them, so a later
    // failure to build the result dict does not undo the export.
    auto sum = export_csv_dir(*s.inner, path, node_set(s, selection_only));
    if (!sum) {
      PyErr_SetString(PyExc_OSError, sum.error().c_str());
      return nullptr;
    }
    // Each line goes through "%s" because it may contain percent signs, such as a "%2F" from an
    // encoded type name, that must not be read as format directives.
    if (verbose)
      for (const std::string& line : sum->lines) PySys_FormatStdout("%s\n", line.c_str());
    Ref d = Ref::steal(PyDict_New());
    if (!d) return nullptr;
    Ref dir = Ref::steal(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
    Ref nodes = Ref::steal(counts_dict(sum->node_counts));
    Ref conns = Ref::steal(counts_dict(sum->connection_counts));
    Ref files = Ref::steal(PyLong_FromUnsignedLongLong(sum->files_written));
    // All four values are checked before any is inserted, because PyDict_SetItemString must not be
    // given a null value. The dict adds its own references, and the Ref objects release theirs on
    // every way out.
    if (!dir || !nodes || !conns || !files || PyDict_SetItemString(d.get(), "output_dir", dir.get()) != 0 ||
        PyDict_SetItemString(d.get(), "nodes", nodes.get()) != 0 ||
        PyDict_SetItemString(d.get(), "connections", conns.get()) != 0 ||
        PyDict_SetItemString(d.get(), "files_written", files.get()) != 0)
      return nullptr;
    return d.release();
  });
}

// This g_methods and the one behind kg_explore_methods can share a name because each sits in an
// unnamed namespace.
const PyMethodDef g_methods[] = {
    fast_method("export", kg_export,
                OB_DOC("export($self, path, format=None, selection_only=None)",
                       "Write the graph, or the current selection, to `path` as \"graphml\", \"gexf\",\n"
                       "\"d3\" (or \"json\") or \"csv\". Without a format the path's ending decides\n"
                       "(.graphml, .gexf, .json, .csv; any other gives GraphML). \"csv\" writes two\n"
                       "files, <name>_nodes.csv and <name>_edges.csv, named after the last part of\n"
                       "the path without a final .csv. selection_only=None exports the selection\n"
                       "when its current level holds a node. Files are written beside their final\n"
                       "name and renamed over it. Raises ValueError for an unknown format and\n"
                       "IOError when a file cannot be written.")),
    fast_method("export_string", kg_export_string,
                OB_DOC("export_string($self, format, selection_only=None)",
                       "The graph, or the current selection, as GraphML, GEXF or D3 JSON text\n"
                       "(format \"graphml\", \"gexf\", \"d3\" or \"json\").")),
    fast_method("export_csv", kg_export_csv,
                OB_DOC("export_csv($self, path, selection_only=None, verbose=False)",
                       "Write the graph, or the current selection, as a directory of CSV files\n"
                       "(nodes/<type>.csv, nodes/<parent>/<type>.csv for sub-node types,\n"
                       "connections/<type>.csv) with a blueprint.json that rebuilds it. Type names\n"
                       "that are not plain file names are percent-encoded in the file names\n"
                       "(\"/\" as %2F). Returns a dict with output_dir, nodes, connections and\n"
                       "files_written; raises IOError when a file cannot be written.")),
};

}  // namespace

// The span points at a static array, so it stays valid for the life of the module.
std::span<const PyMethodDef> kg_export_methods() { return g_methods; }

}  // namespace ombrix::py
