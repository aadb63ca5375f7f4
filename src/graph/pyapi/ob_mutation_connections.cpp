// KnowledgeGraph: add_connections (connections from the rows of a DataFrame,
// or from the rows of a read-only Cypher query over the graph itself).
#include <optional>
#include <string>
#include <vector>

#include "datatypes/dataframe.h"
#include "datatypes/py_in.h"
#include "error_py.h"
#include "graph/mutation/maintain.h"
#include "graph/pyapi/disk_calls.h"
#include "graph/pyapi/knowledge_graph.h"
#include "graph/pyapi/ob_mutation.h"
#include "graph/pyapi/query_frame.h"
#include "graph/pyapi/reports_py.h"
#include "py/args.h"

namespace ombrix::py {

namespace {

// An argument left out (a null slot) and an explicit None count as the same thing.
bool given(PyObject* o) { return o && o != Py_None; }

// Returns the empty optional so that choose_mode can set the error and leave in one statement.
std::optional<bool> refuse(const char* text) {
  PyErr_SetString(PyExc_ValueError, text);
  return std::nullopt;
}

// The view points into the given string, so the optional must outlive it. The callers pass fields
// of ConnectionArgs, which live until the whole call is over.
std::optional<std::string_view> view_of(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// The arguments after conversion. The strings are copies and can be read without the interpreter
// lock; the object pointers are borrowed from the call's arguments and need the lock.
struct ConnectionArgs {
  PyObject* data = nullptr;
  std::string connection_type, source_type, source_id_field, target_type, target_id_field;
  std::optional<std::string> source_title_field, target_title_field, conflict_handling, query;
  PyObject* columns = nullptr;
  PyObject* skip_columns = nullptr;
  PyObject* column_types = nullptr;      // a dict or nullptr
  PyObject* extra_properties = nullptr;  // a dict or nullptr
};

// The mode rules: every refusal is a ValueError raised before anything else
// happens. True for data mode.
std::optional<bool> choose_mode(const ConnectionArgs& a) {
  // Three outcomes: true for data mode, false for query mode, and empty for a refusal with the
  // error set. The caller must test for empty before it reads the value. The order of the tests
  // decides the message: data together with both query and extra_properties is refused for the
  // query.
  if (given(a.data)) {
    if (a.query) return refuse("Cannot specify both 'data' and 'query'. Use one or the other.");
    if (a.extra_properties)
      return refuse("extra_properties is only supported with query mode, not data mode.");
    return true;
  }
  if (!a.query)
    return refuse("Must specify either 'data' (DataFrame) or 'query' (Cypher query string).");
  // Only the options that choose or type frame columns are refused here. The title fields and
  // conflict_handling apply to both modes.
  if (given(a.columns))
    return refuse("'columns' is only supported with data mode, not query mode.");
  if (given(a.skip_columns))
    return refuse("'skip_columns' is only supported with data mode, not query mode.");
  // A plain pointer test is enough, since arg_opt_dict has already turned None into nullptr. An
  // empty dict still counts as given and is refused.
  if (a.column_types)
    return refuse("'column_types' is only supported with data mode, not query mode.");
  return false;
}

// The rows of a data-mode load, read from the frame before the graph is
// claimed for the write: reading runs Python code (pandas), during which
// other threads run too, and their reads are answered from the graph as it
// is.
struct FrameRows {
  DataFrame frame;
  // Filled only when column_types describes a validity interval; otherwise it stays empty and the
  // interval of the connection type is left alone.
  std::optional<TemporalConfig> temporal;
};

// Works on the arguments alone and does not touch the graph. False means the Python error is set;
// `out` may then be partly filled and must not be used.
bool read_connection_frame(const ConnectionArgs& a, FrameRows& out) {
  std::optional<std::vector<std::string>> frame_columns = frame_column_names(a.data);
  if (!frame_columns) return false;

  // Gathers the columns that must be loaded whatever `columns` says. With ids src and dst, no
  // titles and a column_types dict that names since, the list becomes src, dst, since. A name may
  // occur twice, for example when a title field is also the id field.
  std::vector<std::string> required{a.source_id_field, a.target_id_field};
  if (a.source_title_field) required.push_back(*a.source_title_field);
  if (a.target_title_field) required.push_back(*a.target_title_field);
  if (a.column_types) {
    std::optional<ColumnTypePairs> pairs = column_type_pairs(a.column_types, "column_types");
    if (!pairs) return false;
    // Giving a column a type is thus enough to have it loaded, without naming it in `columns` too.
    for (auto& [name, _] : *pairs) required.push_back(name);
  }

  std::optional<std::vector<std::string>> load =
      select_load_columns(*frame_columns, required, a.columns, a.skip_columns, true);
  if (!load) return false;

  // Stays null when there are no column_types, which dataframe_columns takes as no types.
  // Otherwise the parser fills it with the dict to use in place of the argument, so parsing has to
  // come before the frame is read. The Ref keeps that dict alive through the call below.
  Ref types;
  if (a.column_types && !parse_temporal_column_types(a.column_types, out.temporal, types)) return false;
  return dataframe_columns(a.data, {a.source_id_field, a.target_id_field}, *load, types.get(), false, out.frame);
}

using ConnectionOutcome = Expected<ConnectionOperationReport, std::string>;

// The load itself, without the interpreter lock (`self` holds its claim).
std::optional<ConnectionOutcome> load_connection_rows(PyObject* self, DirGraph& g, const DataFrame& frame,
                                                      const ConnectionArgs& a) {
  // The result has three states. Empty: the unlocked run failed and the Python error is already
  // set. Holding an error: the load itself was refused, and the caller still has to raise its
  // text. Holding a report: the rows are loaded. Callers test them in that order.
  std::optional<ConnectionOutcome> report;
  // The interpreter lock is released inside the lambda, so it may use only C++ data: the frame,
  // the graph and the strings of `a`, not the object pointers stored beside them.
  if (!run_unlocked_claimed(self, [&] {
        report.emplace(add_connections_from_rows(g, frame, a.connection_type, a.source_type, a.source_id_field,
                                                 a.target_type, a.target_id_field, view_of(a.source_title_field),
                                                 view_of(a.target_title_field), view_of(a.conflict_handling)));
      }))
    report.reset();
  // The reset above drops an outcome that may have been stored before the run was found to have
  // failed, so empty reliably means failure.
  return report;
}

// Takes the rows by value, so the frame belongs to this call and stays alive while the load runs
// without the lock.
PyObject* add_connections_from_frame(PyObject* self, KgState& s, const ConnectionArgs& a, FrameRows rows) {
  DataFrame& frame = rows.frame;
  std::optional<TemporalConfig>& temporal = rows.temporal;
  DirGraph& g = s.graph_for_write();
  auto report = load_connection_rows(self, g, frame, a);
  if (!report) return nullptr;
  // Returns before the validity interval, the selection and the reports are touched; those steps
  // follow only a load that succeeded.
  if (!*report) return raise_invalid_argument(report->error());

  // One validity interval per load: it replaces whatever the type had.
  if (temporal) set_connection_validity(g, a.connection_type, std::move(*temporal));

  s.selection_mut().clear();
  DirGraph& after = s.graph_for_write();
  // A graph with no disk form gives null and skips the fold. The fold also runs without the
  // interpreter lock, while the claim on `self` is kept. If it fails, the call returns before a
  // report is recorded, although the rows are in the graph by then.
  if (DiskGraph* d = disk_form(after)) {
    if (!run_unlocked_claimed(self, [&] { fold_disk_connections(*d); })) return nullptr;
  }
  // The first star opens the optional, the second the Expected; both were checked above.
  s.reports.push(**report);
  return add_connections_result(**report, a.connection_type);
}

// The rows of a read query over the graph become the frame: result columns
// name the ids, titles and connection properties; node variables stand for
// their ids.
PyObject* add_connections_from_query(PyObject* self, KgState& s, const ConnectionArgs& a) {
  // The query is answered in full before the graph is asked for writing, so its rows cannot
  // include connections that this call is about to add.
  std::optional<DataFrame> frame = connection_query_frame(s.inner, *a.query);
  if (!frame) return nullptr;

  if (a.extra_properties) {
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(a.extra_properties, &pos, &key, &value)) {
      // PyDict_Next hands out borrowed pointers; own references keep the pair alive while it is
      // converted.
      Ref k = Ref::borrow(key), v = Ref::borrow(value);
      std::string name;
      if (!arg_str(k.get(), "extra_properties", name)) return nullptr;
      // Each property becomes a column with the same value in every row: {"source": "zip"} over 3
      // query rows gives a source column holding "zip" three times. The loader then treats it like
      // any other result column. A failure here comes before anything is written.
      auto added = frame->add_constant_column(name, py_id_to_value(v.get()));
      if (!added)
        return raise_invalid_argument("Failed to add extra_property '" + name + "': " + added.error());
    }
  }

  DirGraph& g = s.graph_for_write();
  auto report = load_connection_rows(self, g, *frame, a);
  if (!report) return nullptr;
  if (!*report) return raise_invalid_argument(report->error());
  s.selection_mut().clear();
  s.reports.push(**report);
  return add_connections_result(**report, a.connection_type);
}

// Runs in stages: convert the arguments, check mode and writability under a read claim, then load
// under a write claim. In data mode the frame is read between the two claims, while none is held.
PyObject* kg_add_connections(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static const Param params[] = {
      {"data", ParamKind::Positional, true},
      {"connection_type", ParamKind::Positional, true},
      {"source_type", ParamKind::Positional, true},
      {"source_id_field", ParamKind::Positional, true},
      {"target_type", ParamKind::Positional, true},
      {"target_id_field", ParamKind::Positional, true},
      {"source_title_field"},
      {"target_title_field"},
      {"columns"},
      {"skip_columns"},
      {"conflict_handling"},
      {"column_types"},
      {"query"},
      {"extra_properties"},
  };
  // The slots follow the order of `params`, and the numbers below are positions in that table (10
  // is conflict_handling, 12 is query). Adding or moving a parameter means renumbering them and
  // resizing this array.
  PyObject* slot[14];
  if (!parse_args("add_connections", params, args, nargs, kwnames, slot)) return nullptr;
  ConnectionArgs a;
  a.data = slot[0];
  // The chain stops at the first conversion that fails, so only one error is set and the later
  // arguments are not looked at.
  if (!arg_str(slot[1], "connection_type", a.connection_type) ||
      !arg_str(slot[2], "source_type", a.source_type) ||
      !arg_str(slot[3], "source_id_field", a.source_id_field) ||
      !arg_str(slot[4], "target_type", a.target_type) ||
      !arg_str(slot[5], "target_id_field", a.target_id_field) ||
      !arg_opt_str(slot[6], "source_title_field", a.source_title_field) ||
      !arg_opt_str(slot[7], "target_title_field", a.target_title_field) ||
      !arg_conflict_handling(slot[10], "conflict_handling", a.conflict_handling) ||
      !arg_opt_dict(slot[11], "column_types", a.column_types) ||
      !arg_opt_str(slot[12], "query", a.query) ||
      !arg_opt_dict(slot[13], "extra_properties", a.extra_properties))
    return nullptr;
  // Passed on unconverted: choose_mode only asks whether they were given, and select_load_columns
  // interprets them in data mode.
  a.columns = slot[8];
  a.skip_columns = slot[9];

  std::optional<bool> data_mode;
  {
    // The None returned inside is only a non-null sign of success, released at the end of the
    // block. The mode rules run first, so a bad mix of arguments is reported ahead of a graph that
    // cannot be written.
    Ref checked = Ref::steal(with_claim<false>(self, [&](const KgState& s) -> PyObject* {
      data_mode = choose_mode(a);
      if (!data_mode || !ensure_writable(s, "add_connections")) return nullptr;
      Py_RETURN_NONE;
    }));
    if (!checked) return nullptr;
  }
  // Query mode needs no frame from Python, so the query and the load share a single write claim.
  if (!*data_mode)
    return with_claim<true>(self, [&](KgState& s) -> PyObject* {
      // Asked again because the read claim has ended since the first check, and another thread may
      // have changed the state in between.
      if (!ensure_writable(s, "add_connections")) return nullptr;
      return add_connections_from_query(self, s, a);
    });
  FrameRows rows;
  // A frame that cannot be read ends the call here, before the write claim is taken.
  if (!read_connection_frame(a, rows)) return nullptr;
  return with_claim<true>(self, [&](KgState& s) -> PyObject* {
    // Repeated for the same reason, and it matters more here: reading the frame ran Python code
    // with no claim held.
    if (!ensure_writable(s, "add_connections")) return nullptr;
    return add_connections_from_frame(self, s, a, std::move(rows));
  });
}

const PyMethodDef g_methods[] = {
    fast_method(
        "add_connections", guard_memory<bulk_work<kg_add_connections>>,
        OB_DOC("add_connections($self, data, connection_type, source_type, source_id_field, target_type, "
               "target_id_field, source_title_field=None, target_title_field=None, columns=None, "
               "skip_columns=None, conflict_handling=None, column_types=None, query=None, "
               "extra_properties=None)",
               "Add connections (edges) between existing nodes.\n"
               "\n"
               "Data mode: each row of the pandas DataFrame `data` joins the node of\n"
               "`source_type` whose id is in column `source_id_field` to the node of\n"
               "`target_type` whose id is in column `target_id_field` with one connection\n"
               "of `connection_type`. Ids that match no node become placeholder nodes\n"
               "(\"_provisional\" true, titled by their id). Only the id and title columns\n"
               "are loaded unless `columns` or `column_types` name more; `skip_columns`\n"
               "are never loaded. `conflict_handling` (\"update\", \"replace\", \"skip\",\n"
               "\"preserve\" or \"sum\") decides what a row does to a connection that\n"
               "already joins the same two nodes.\n"
               "\n"
               "    ob.add_connections(df, \"KNOWS\", \"Person\", \"src\", \"Person\", \"dst\",\n"
               "                       columns=[\"weight\"], conflict_handling=\"sum\")\n"
               "\n"
               "Query mode (data=None, query=...) takes the rows from a read-only Cypher\n"
               "query over this graph: the id and title arguments name its result\n"
               "columns (a node variable stands for its id), every other result column\n"
               "becomes a connection property, and `extra_properties` adds properties\n"
               "with one value for every connection.\n"
               "\n"
               "    ob.add_connections(None, \"NEAR\", \"Shop\", \"a\", \"Shop\", \"b\",\n"
               "                       query=\"MATCH (a:Shop), (b:Shop) WHERE a.zip = b.zip \"\n"
               "                             \"AND a.id < b.id RETURN a, b\",\n"
               "                       extra_properties={\"source\": \"zip\"})\n"
               "\n"
               "Returns a dict with \"operation\", \"timestamp\", \"connections_created\",\n"
               "\"connections_skipped\", \"stubs_vivified\", \"property_fields_tracked\",\n"
               "\"processing_time_ms\", \"errors\" (when there are messages) and \"has_errors\".\n"
               "Counts: connections_created also counts rows merged into an existing\n"
               "connection; connections_skipped counts rows with a missing id, not rows that\n"
               "'skip' leaves on an existing connection.")),
};

}  // namespace

// The table has static storage, so the span stays valid after the return.
std::span<const PyMethodDef> kg_connection_methods() { return g_methods; }

}  // namespace ombrix::py
