/*
 * Exposes the refresh, the blueprint merge and the work-directory queries as Python functions.
 * Each wrapper unpacks its arguments into C++ values, calls the C++ side and converts the result,
 * returning null with a Python exception set on failure. The wrappers are registered through
 * guarded, so C++ exceptions become Python ones at that border. New references are held in Ref
 * until they are released to the caller, so an early return drops half-built results.
 * fill_sodir_module binds the method table to the module.
 */
#include "sodir/py_sodir.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"
#include "sodir/blueprint_merge.h"
#include "sodir/catalog.h"
#include "sodir/orchestrator.h"

namespace ombrix::sodir {
namespace {

using py::Param;
using py::ParamKind;
using py::Ref;

// Kinds without a case of their own become RuntimeError. The result is always null, so that
// callers can return it directly.
PyObject* raise_sodir(const SodirError& e) {
  PyObject* type = PyExc_RuntimeError;
  if (e.kind == SodirError::Kind::Io) type = PyExc_OSError;
  else if (e.kind == SodirError::Kind::Decode || e.kind == SodirError::Kind::UnknownDataset) type = PyExc_ValueError;
  PyErr_SetString(type, e.display().c_str());
  return nullptr;
}

// A broken invariant must surface as an exception of the call, never end the
// interpreter.
template <py::FastMethod Fn>
PyObject* guarded(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  try {
    return py::guard_memory<Fn>(self, args, nargs, kwnames);
  } catch (const std::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "internal error: %s", e.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "internal error");
  }
  return nullptr;
}

// Uses the default JSON rules: a member given twice keeps its last value, and nesting beyond 128
// levels is an error. The label tells the caller which document failed, as in "base blueprint:
// ...". out is left alone on failure.
bool parse_blueprint(const std::string& text, const char* label, Json& out) {
  auto doc = parse_json(text);
  if (!doc) {
    PyErr_Format(PyExc_ValueError, "%s: %s", label, doc.error().c_str());
    return false;
  }
  out = std::move(doc).value();
  return true;
}

// The strings must be valid UTF-8, otherwise decoding sets an exception and the result is null.
// The list is created at full size with empty slots, which its destructor accepts, so leaving
// halfway is fine.
PyObject* str_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(Py_ssize_t(items.size())));
  if (!list) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* s = PyUnicode_FromStringAndSize(items[i].data(), Py_ssize_t(items[i].size()));
    if (!s) return nullptr;
    // Takes over the reference to s, so s must not be released here as well.
    PyList_SetItem(list.get(), Py_ssize_t(i), s);
  }
  return list.release();
}

// Keeps a skipped derivation (None) apart from one that ran without misses (0).
PyObject* opt_count(const std::optional<uint64_t>& v) {
  if (!v) return py::py_new_ref(Py_None);
  return PyLong_FromUnsignedLongLong(*v);
}

// Takes ownership of value and accepts null, so a builder call can be passed in directly: if it
// failed, its exception is still set and -1 passes the failure on. The dictionary takes its own
// reference, and v drops this one.
int set_item(PyObject* dict, const char* key, PyObject* value) {
  Ref v = Ref::steal(value);
  if (!v) return -1;
  return PyDict_SetItemString(dict, key, v.get());
}

PyObject* report_dict(const RefreshReport& r, const PreprocessReport& p) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  // The chain stops at the first failure, so no further Python object is built while an exception
  // is pending.
  if (set_item(d.get(), "fetched", str_list(r.fetched)) < 0 ||
      set_item(d.get(), "unchanged", str_list(r.unchanged)) < 0 ||
      set_item(d.get(), "user_supplied", str_list(r.user_supplied)) < 0 ||
      set_item(d.get(), "cached", str_list(r.cached)) < 0 ||
      set_item(d.get(), "unfetchable", str_list(r.unfetchable)) < 0) {
    return nullptr;
  }
  Ref errors = Ref::steal(PyList_New(0));
  if (!errors) return nullptr;
  for (const auto& [name, text] : r.errors) {
    Ref n = Ref::steal(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
    Ref m = Ref::steal(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
    if (!n || !m) return nullptr;
    // PyTuple_Pack takes its own references to both strings, so n and m still release theirs.
    Ref t = Ref::steal(PyTuple_Pack(2, n.get(), m.get()));
    if (!t || PyList_Append(errors.get(), t.get()) < 0) return nullptr;
  }
  // Called directly and not through set_item, which would take over a reference that errors still
  // owns and release it twice.
  if (PyDict_SetItemString(d.get(), "errors", errors.get()) < 0) return nullptr;
  Ref pre = Ref::steal(PyDict_New());
  if (!pre || set_item(pre.get(), "petreg_licence_pk", opt_count(p.petreg_licence_pk)) < 0 ||
      set_item(pre.get(), "seismic_progress_fk", opt_count(p.seismic_progress_fk)) < 0 ||
      set_item(pre.get(), "chrono_parent_fk", opt_count(p.chrono_parent_fk)) < 0 ||
      set_item(pre.get(), "announced_block_fk", opt_count(p.announced_block_fk)) < 0 ||
      PyDict_SetItemString(d.get(), "preprocess", pre.get()) < 0) {
    return nullptr;
  }
  return d.release();
}

// Checks every argument and parses the blueprint before the runtime is created, so bad input fails
// without touching the network or the work directory.
PyObject* py_refresh(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"workdir", ParamKind::Positional, true},
                                     {"blueprint_json", ParamKind::Positional, true},
                                     {"index_cooldown_days", ParamKind::KeywordOnly},
                                     {"dataset_cooldown_days", ParamKind::KeywordOnly},
                                     {"concurrency", ParamKind::KeywordOnly}};
  // A slot stays null when its optional argument is not given, and the default set below then
  // holds.
  PyObject* a[5] = {};
  if (!py::parse_args("refresh", params, args, nargs, kwnames, a)) return nullptr;
  std::string workdir, blueprint_text;
  int64_t index_cooldown = 14, dataset_cooldown = 30;
  uint64_t concurrency = 10;
  if (!py::arg_path_str(a[0], "workdir", workdir) || !py::arg_str(a[1], "blueprint_json", blueprint_text)) {
    return nullptr;
  }
  if (a[2] && !py::arg_i64(a[2], "index_cooldown_days", index_cooldown)) return nullptr;
  if (a[3] && !py::arg_i64(a[3], "dataset_cooldown_days", dataset_cooldown)) return nullptr;
  if (a[4] && !py::arg_u64(a[4], "concurrency", concurrency)) return nullptr;
  // A negative cooldown would make every file look fresh for ever or due at
  // once, depending on the clock: refused like any other out-of-range value.
  for (auto [name, days] : {std::pair{"index_cooldown_days", index_cooldown},
                            std::pair{"dataset_cooldown_days", dataset_cooldown}}) {
    // 0 is allowed and switches the waiting off: an index last checked in the past is due at once,
    // and a file of age 0 or more is not below 0 days and so is stale.
    if (days < 0) {
      PyErr_Format(PyExc_ValueError, "%s must be 0 or more, got %lld", name, static_cast<long long>(days));
      return nullptr;
    }
  }
  Json blueprint;
  if (!parse_blueprint(blueprint_text, "blueprint", blueprint)) return nullptr;
  // Copies the names out of the JSON, so the refresh below needs no Python object.
  std::vector<std::string> names = datasets_for_blueprint(blueprint);
  auto rt = Runtime::create();
  if (!rt) {
    PyErr_Format(PyExc_RuntimeError, "build the asynchronous runtime: %s", rt.error().c_str());
    return nullptr;
  }
  // The refresh waits on the network for most of its time: other Python
  // threads (an event loop, a server answering other requests) run meanwhile.
  std::optional<SodirResult<std::pair<RefreshReport, PreprocessReport>>> outcome;
  // No Python call may happen between the two macros. Everything used there is a C++ value copied
  // from the arguments. The macros also open and close a block, which is why outcome is declared
  // before them.
  Py_BEGIN_ALLOW_THREADS
  outcome.emplace(sodir_refresh_blocking(**rt, Path(workdir), names, index_cooldown, dataset_cooldown, concurrency));
  Py_END_ALLOW_THREADS
  auto& result = *outcome;
  // Errors are raised and the report is built here, after the lock is held again, because both
  // create Python objects.
  if (!result) return raise_sodir(result.error());
  return report_dict(result->first, result->second);
}

// Without a complement the base comes back parsed and written anew: the text is compact and object
// members are ordered by key, so it need not match the input byte for byte.
PyObject* py_merge_blueprint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"base_json", ParamKind::Positional, true},
                                     {"complement_json", ParamKind::Positional},
                                     {"complement_overrides", ParamKind::Positional}};
  PyObject* a[3] = {};
  if (!py::parse_args("merge_blueprint", params, args, nargs, kwnames, a)) return nullptr;
  std::string base_text;
  std::optional<std::string> complement_text;
  bool overrides = false;
  if (!py::arg_str(a[0], "base_json", base_text) || !py::arg_opt_str(a[1], "complement_json", complement_text)) {
    return nullptr;
  }
  // Read even when no complement is given, so a bad value is refused in either case; it has an
  // effect only in the merge.
  if (a[2] && !py::arg_bool(a[2], "complement_overrides", overrides)) return nullptr;
  Json base;
  if (!parse_blueprint(base_text, "base blueprint", base)) return nullptr;
  Json merged = base;
  if (complement_text) {
    Json complement;
    if (!parse_blueprint(*complement_text, "complement blueprint", complement)) return nullptr;
    merged = merge_blueprint(base, complement, overrides);
  }
  std::string text;
  try {
    // dump can throw, and catching it here gives the error a message that names the step, ahead of
    // the general one in guarded.
    text = merged.dump();
  } catch (const Json::exception& e) {
    PyErr_Format(PyExc_RuntimeError, "serialize merged blueprint: %s", e.what());
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size()));
}

// Works on the JSON text alone, with no work directory. It calls the same function as refresh, so
// both see the same names for the same blueprint.
PyObject* py_datasets_for_blueprint(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"blueprint_json", ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("datasets_for_blueprint", params, args, nargs, kwnames, a)) return nullptr;
  std::string text;
  if (!py::arg_str(a[0], "blueprint_json", text)) return nullptr;
  Json blueprint;
  if (!parse_blueprint(text, "blueprint", blueprint)) return nullptr;
  return str_list(datasets_for_blueprint(blueprint));
}

// Shared by the functions whose sole argument is the work directory. out is read only after
// parse_args has succeeded, because a[0] is null until then.
bool workdir_arg(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, std::string& out) {
  static constexpr Param params[] = {{"workdir", ParamKind::Positional, true}};
  PyObject* a[1] = {};
  return py::parse_args(fname, params, args, nargs, kwnames, a) && py::arg_path_str(a[0], "workdir", out);
}

PyObject* py_graph_dir(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string workdir;
  if (!workdir_arg("graph_dir", args, nargs, kwnames, workdir)) return nullptr;
  std::string dir = sodir_graph_dir(Path(workdir)).string();
  // Decodes with the file system encoding, where Python keeps undecodable bytes as surrogate
  // escapes. A directory name that is not valid UTF-8 therefore still gives a string that opens
  // the same path.
  return PyUnicode_DecodeFSDefaultAndSize(dir.data(), Py_ssize_t(dir.size()));
}

PyObject* py_graph_exists(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string workdir;
  if (!workdir_arg("graph_exists", args, nargs, kwnames, workdir)) return nullptr;
  return PyBool_FromLong(sodir_graph_exists(Path(workdir)));
}

// Takes the age from the modification time of the metadata file and does not read its content.
// None is returned when stat fails, whatever the cause, and also when the time lies in the future,
// so a number is never negative.
PyObject* py_disk_graph_age_days(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::string workdir;
  if (!workdir_arg("disk_graph_age_days", args, nargs, kwnames, workdir)) return nullptr;
  Path meta = sodir_graph_dir(Path(workdir)) / "disk_graph_meta.json";
  struct stat st {};
  if (::stat(meta.c_str(), &st) != 0) return py::py_new_ref(Py_None);
  using namespace std::chrono;
  // Joins the two parts of the file time into one point with nanosecond precision, the same unit
  // now is cast to, so that they compare and subtract exactly.
  auto mtime = sys_seconds(seconds(st.st_mtim.tv_sec)) + nanoseconds(st.st_mtim.tv_nsec);
  auto now = time_point_cast<nanoseconds>(system_clock::now());
  if (mtime > now) return py::py_new_ref(Py_None);
  auto age = now - mtime;
  auto whole = duration_cast<seconds>(age);
  // Whole seconds and the rest are converted apart, so the large part does not cost the fraction
  // its digits beforehand. 36 hours are 129600 seconds, which gives 1.5 days.
  double days = (double(whole.count()) + double((age - whole).count()) / 1e9) / 86400.0;
  return PyFloat_FromDouble(days);
}

// Must have static storage, because each function object keeps a pointer to its entry. There is no
// closing null entry, since fill_sodir_module walks the array by its size; an API that expects
// such an end mark cannot take this table.
PyMethodDef g_functions[] = {
    py::fast_method("refresh", guarded<py_refresh>,
                    OB_DOC("refresh(workdir, blueprint_json, *, index_cooldown_days=14, dataset_cooldown_days=30, "
                           "concurrency=10)",
                           "Refresh the CSV cache for every dataset the blueprint references,\n"
                           "then run the FK preprocessing. `blueprint_json` is the already-\n"
                           "merged blueprint. Returns a flat report dict.\n"
                           "The interpreter lock is held for the whole run, network included:\n"
                           "an HTTP server in a thread of the same process cannot answer it and\n"
                           "the call hangs (run such a server in another process).")),
    py::fast_method("merge_blueprint", guarded<py_merge_blueprint>,
                    OB_DOC("merge_blueprint(base_json, complement_json=None, complement_overrides=False)",
                           "Deep-merge a base blueprint with an optional complement, returning\n"
                           "the merged blueprint as a JSON string. Base wins on leaf collisions\n"
                           "unless `complement_overrides`.")),
    py::fast_method("datasets_for_blueprint", guarded<py_datasets_for_blueprint>,
                    OB_DOC("datasets_for_blueprint(blueprint_json)",
                           "The dataset stems a blueprint references (CSV filename stems).")),
    py::fast_method("graph_dir", guarded<py_graph_dir>,
                    OB_DOC("graph_dir(workdir)", "Path to the workdir's `graph/` directory.")),
    py::fast_method("graph_exists", guarded<py_graph_exists>,
                    OB_DOC("graph_exists(workdir)", "True if a disk-mode graph already exists in the workdir.")),
    py::fast_method("disk_graph_age_days", guarded<py_disk_graph_age_days>,
                    OB_DOC("disk_graph_age_days(workdir)",
                           "Age in days of the disk-mode graph metadata, or `None` if no graph\n"
                           "has been built. Drives the disk-mode cooldown short-circuit.")),
};

}  // namespace

// Passes the module as self and its name as the __module__ of each function. It stops at the first
// failure with -1, and functions added before that stay in the module.
int fill_sodir_module(PyObject* module) {
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  if (!name) return -1;
  for (PyMethodDef& def : g_functions) {
    if (py::module_add(module, def.ml_name, PyCFunction_NewEx(&def, module, name.get())) < 0) return -1;
  }
  return 0;
}

}  // namespace ombrix::sodir
