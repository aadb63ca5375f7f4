// `ombrix.from_blueprint_native(blueprint_path, *, verbose=False,
// storage=None, path=None)`: reads a blueprint, builds a new graph from its
// CSV files with the interpreter lock released, prints the summary on the
// process's C streams and returns (graph, output path or None). It never
// saves; the caller saves to the output path.
//
// Failures are Python's own classes: FileNotFoundError for a missing
// blueprint, ValueError for everything else, TypeError for an argument of
// the wrong type. A disk directory this call created is removed again when
// the call fails.
#include <Python.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.h"
#include "graph/blueprint/blueprint_py.h"
#include "graph/blueprint/build.h"
#include "graph/blueprint/document.h"
#include "graph/dir_graph.h"
#include "graph/pyapi/disk_calls.h"
#include "graph/pyapi/knowledge_graph.h"
#include "py/args.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

// Carries the result from the unlocked build back to the code that holds the interpreter lock, and
// so contains no Python objects.
struct Built {
  std::shared_ptr<DirGraph> graph;
  std::optional<std::string> output_path;
  // What the build could not load (a file, a column, a record) while it
  // went on with the rest: each becomes a Python warning.
  std::vector<std::string> problems;
};

// stat reads up to the first NUL, so "a\0b" would be tested as "a"; such a path counts as absent.
// Any other stat failure, such as an unreadable parent directory, also gives false.
bool path_exists(const std::string& p) {
  struct stat st{};
  return p.find('\0') == std::string::npos && ::stat(p.c_str(), &st) == 0;
}

std::string join_text(const fs::Path& dir, const std::string& file) { return (dir / file).string(); }

// Runs without the interpreter lock, which is why it writes to the C streams and not to Python's
// sys.stdout. Counts go to stdout, warnings and errors to stderr. Errors are listed in either
// mode, while warnings are listed only when verbose.
void print_summary(const DirGraph& g, const blueprint::BuildReport& r, bool verbose) {
  if (verbose) {
    std::string out = "Loading blueprint...\n";
    uint64_t nodes = 0, rows = 0;
    // These counts are the edges now in the graph, while the report holds the input rows offered
    // per type. With 10 rows offered and 8 edges present, the line reads "8 edges (10 input rows,
    // 2 deduped)".
    EdgeTypeCounts counts = g.get_edge_type_counts();
    uint64_t edges_total = 0;
    for (const auto& [_, n] : counts) edges_total += n;
    for (const auto& [type, n] : r.nodes_by_type) {
      out += "  " + type + ": " + std::to_string(n) + " nodes\n";
      nodes += n;
    }
    for (const auto& [type, offered] : r.edges_by_type) {
      auto it = counts.find(type);
      // A type whose rows produced no edge has no entry in the counts and is shown with 0.
      const uint64_t edges = it == counts.end() ? 0 : it->second;
      rows += offered;
      // The difference is held at 0 when the graph has more edges than rows were offered, because
      // the unsigned subtraction would wrap around to a huge number.
      if (edges != offered)
        out += "  [" + type + "]: " + std::to_string(edges) + " edges (" + std::to_string(offered) + " input rows, " +
               std::to_string(offered > edges ? offered - edges : 0) + " deduped)\n";
      else
        out += "  [" + type + "]: " + std::to_string(edges) + " edges\n";
    }
    out += "Loaded " + std::to_string(nodes) + " nodes (" + std::to_string(r.nodes_by_type.size()) + " types), " +
           std::to_string(edges_total) + " edges (" + std::to_string(r.edges_by_type.size()) + " types)";
    if (edges_total != rows)
      out += " \u2014 " + std::to_string(rows) + " input rows, " +
             std::to_string(rows > edges_total ? rows - edges_total : 0) + " deduped";
    out += "\n";
    if (r.purged) out += "  auto_purge: dropped " + std::to_string(r.purged) + " unpromoted provisional stub node(s)\n";
    std::fputs(out.c_str(), stdout);
    // Flushed before anything goes to stderr, so that the counts come out ahead of the warnings
    // when both streams share a terminal.
    std::fflush(stdout);
    std::string warn;
    for (const std::string& w : r.warnings) warn += "warning: " + w + "\n";
    std::fputs(warn.c_str(), stderr);
  } else if (!r.warnings.empty()) {
    std::fprintf(stderr, "%zu blueprint warning(s) \u2014 pass verbose=True for details.\n", r.warnings.size());
  }
  std::string err;
  for (const std::string& e : r.errors) err += "error: " + e + "\n";
  std::fputs(err.c_str(), stderr);
  std::fflush(stderr);
}

// The whole call without the interpreter lock; an error text is a ValueError.
Expected<Built, std::string> build(const std::string& blueprint_path, bool verbose,
                                   const std::optional<std::string>& storage, const std::optional<std::string>& path) {
  auto graph = std::make_shared<DirGraph>();
  std::optional<fs::Path> created_dir;
  // With no storage, an empty string or "default", the new graph keeps the backend it was
  // constructed with. `path` is used only for "disk".
  if (storage && *storage == "mapped") {
    graph->graph = GraphBackend::mapped();
    graph->memory_limit = 0;
  } else if (storage && *storage == "disk") {
    if (!path) return unexpected(std::string("storage='disk' requires a path parameter"));
    // Must be asked before the backend is opened, since opening may create the directory and the
    // answer would then be lost.
    const bool existed = path_exists(*path);
    auto disk = py::disk_backend_at(fs::Path(*path));
    if (!disk) return unexpected("Failed to create disk graph at '" + *path + "': " + disk.error());
    // Set only for a directory that was not there before, so the cleanup at the end leaves an
    // existing one alone.
    if (!existed) created_dir = fs::Path(*path);
    graph->graph = std::move(*disk);
  } else if (storage && !storage->empty() && *storage != "default") {
    return unexpected("Unknown storage mode '" + *storage + "'. Expected 'default', 'mapped', or 'disk'.");
  }

  // The steps that can fail sit in a lambda so that each early return still passes through the
  // directory cleanup below.
  auto outcome = [&]() -> Expected<Built, std::string> {
    auto text = fs::read_file(fs::Path(blueprint_path));
    if (!text) return unexpected("Blueprint file not found: " + blueprint_path + ": " + fs::error_text(text.error()));
    if (auto bad = check_utf8(*text))
      return unexpected("Blueprint file is not valid UTF-8: " + blueprint_path + ": " + bad->describe());
    auto doc = blueprint::read_blueprint(*text);
    if (!doc) return unexpected(blueprint_error_text(doc.error()));
    fs::Path bp_dir = fs::Path(blueprint_path).parent_path();
    if (bp_dir.empty() && fs::Path(blueprint_path).has_root_path()) bp_dir = ".";
    Built out;
    const blueprint::Settings& s = doc->settings;
    // An output_path setting is used as given, and without one the file goes beside the blueprint.
    // For /data/bp.json and output_file "g.bin" the result is /data/g.bin, or /out/g.bin when
    // output_path is "/out". An output_path without an output_file yields nothing.
    if (s.output_file)
      out.output_path = s.output_path ? join_text(fs::Path(*s.output_path), *s.output_file) : join_text(bp_dir, *s.output_file);
    auto report = blueprint::build_graph_from_blueprint(*graph, *doc, bp_dir);
    if (!report) return unexpected(report.error());
    print_summary(*graph, *report, verbose);
    // The errors are moved out, so this has to follow print_summary, which still reads them.
    out.problems = std::move(report->errors);
    out.graph = graph;
    return out;
  }();
  if (!outcome && created_dir) {
    // Lets go of the graph first, so that its backend can close its files before the directory is
    // deleted.
    graph.reset();
    std::error_code ec;
    // The error_code form does not throw on a filesystem error. A failed removal is ignored, and
    // the caller still gets the build's own error.
    std::filesystem::remove_all(*created_dir, ec);
  }
  return outcome;
}

// Works in three stages: copy the arguments into C++ values, build without the interpreter lock,
// then make the Python results with the lock held again. The copies matter because the build must
// not touch Python objects.
PyObject* from_blueprint_native(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {{"blueprint_path", ParamKind::Positional, true},
                                 {"verbose", ParamKind::KeywordOnly, false},
                                 {"storage", ParamKind::KeywordOnly, false},
                                 {"path", ParamKind::KeywordOnly, false}};
  PyObject* slot[4];
  if (!parse_args("from_blueprint_native", params, args, nargs, kwnames, slot)) return nullptr;
  std::string blueprint_path;
  bool verbose = false;
  std::optional<std::string> storage, path;
  if (!arg_path_str(slot[0], "blueprint_path", blueprint_path)) return nullptr;
  // An omitted argument leaves its slot null, and `verbose` then stays false.
  if (slot[1] && !arg_bool(slot[1], "verbose", verbose)) return nullptr;
  if (!arg_opt_str(slot[2], "storage", storage) || !arg_opt_path_str(slot[3], "path", path)) return nullptr;
  // This check gives a missing blueprint its FileNotFoundError. If the file disappears after it,
  // the read inside the build fails and is raised as ValueError.
  if (!path_exists(blueprint_path)) {
    PyErr_SetString(PyExc_FileNotFoundError, ("Blueprint file not found: " + blueprint_path).c_str());
    return nullptr;
  }
  // Optional because the value is only created inside the unlocked call.
  std::optional<Expected<Built, std::string>> outcome;
  if (!run_unlocked([&] { outcome.emplace(build(blueprint_path, verbose, storage, path)); })) return nullptr;
  if (!*outcome) {
    const std::string& m = outcome->error();
    // The message can contain raw path bytes, so those that are not UTF-8 are replaced instead of
    // hiding the real error behind a decoding error.
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(m.data(), static_cast<Py_ssize_t>(m.size()), "replace"));
    if (msg) PyErr_SetObject(PyExc_ValueError, msg.get());
    return nullptr;
  }
  // Nothing the blueprint names is lost without a word: a file, column or
  // record the build skipped is a warning the caller can see, filter or
  // turn into an error.
  for (const std::string& problem : (*outcome)->problems) {
    const std::string text = lossy_utf8("blueprint " + blueprint_path + ": not loaded: " + problem);
    // A nonzero result means the warning was turned into an exception, which is already set. The
    // call then stops at the first such problem and returns no graph.
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) != 0) return nullptr;
  }
  KgState state;
  state.inner = std::move((*outcome)->graph);
  state.selection = std::make_shared<Selection>();
  Ref kg = Ref::steal(new_knowledge_graph(std::move(state)));
  if (!kg) return nullptr;
  Ref out_path;
  // surrogateescape keeps path bytes that are not UTF-8 recoverable, so Python can turn the string
  // back into the same file name.
  if (const auto& p = (*outcome)->output_path)
    out_path = Ref::steal(PyUnicode_DecodeUTF8(p->data(), static_cast<Py_ssize_t>(p->size()), "surrogateescape"));
  else
    out_path = Ref::borrow(Py_None);
  if (!out_path) return nullptr;
  // PyTuple_Pack takes its own references, so both Refs release theirs as usual.
  return PyTuple_Pack(2, kg.get(), out_path.get());
}

PyMethodDef g_from_blueprint_native = fast_method(
    "from_blueprint_native", from_blueprint_native,
    OB_DOC("from_blueprint_native(blueprint_path, *, verbose=False, storage=None, path=None)",
           "Parse a JSON blueprint and build a `KnowledgeGraph` from its CSVs.\n\n"
           "Returns the pair (graph, output_path), where output_path is the file the\n"
           "blueprint's settings name (output_path / output_file), or None when it\n"
           "names no output_file. Nothing is saved: call `graph.save(output_path)`\n"
           "to write the graph there.\n\n"
           "storage: None, '' or 'default' (in memory), 'mapped', or 'disk' (with\n"
           "`path`, the disk graph's directory). verbose=True prints the per-type\n"
           "node and edge counts and every warning."));

}  // namespace

PyMethodDef* from_blueprint_native_method_def() { return &g_from_blueprint_native; }

}  // namespace ombrix::py
