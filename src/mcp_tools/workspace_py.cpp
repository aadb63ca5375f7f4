// Workspace: the Python face of the MCP workspace, and the post-activate
// hook that leads from an activation back into a Python callable.
//
// The callable lives in a slot shared by the Python object and the hook the
// core holds. It is set once, under the interpreter lock, and published
// through an atomic pointer so that a hook running on another thread sees
// the slot either empty or filled. The slot is dropped with the core state,
// which only the Python object's deallocation releases (interpreter lock
// held).
#include <atomic>
#include <memory>

#include "common/text.h"
#include "mcp/server/workspace.h"
#include "mcp_tools/mcp_internal_py.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix::mcp_py {

using py::Param;
using py::ParamKind;
using py::Ref;

namespace {

// Has two kinds of owner, the Python object and the hook closure; whichever lets go last runs the
// destructor. The atomic member makes the struct non-copyable, so the one strong reference cannot
// be duplicated by accident.
struct PostActivateSlot {
  std::atomic<PyObject*> fn{nullptr};  // strong reference once set
  // Needs the interpreter lock, since dropping the callable may run Python code. The pointer is
  // null if no callable was ever registered, hence the X variant.
  ~PostActivateSlot() { Py_XDECREF(fn.load()); }
};

// PyObject_New runs no C++ constructors, so the members are plain pointers to heap objects that
// wrap creates and ws_dealloc deletes. PyObject_HEAD must stay first for the casts to and from
// PyObject to hold.
struct WorkspaceObject {
  PyObject_HEAD
  mcp::Workspace* ws;
  std::shared_ptr<PostActivateSlot>* slot;
};

PyObject* g_workspace_type = nullptr;

// The text of the exception being handled, "<Type qualname>: <str>".
std::string exception_text() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Takes the exception out of the thread state, which both supplies the three references and
  // leaves the indicator clear for the Python calls below.
  PyErr_Fetch(&type, &value, &tb);
  // A fetched value may be null or not yet an exception instance; normalizing makes it one, so
  // that str() gives the message.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref t = Ref::steal(type), v = Ref::steal(value), trace = Ref::steal(tb);
  std::string name = "Exception";
  if (t) {
    Ref q = Ref::steal(PyObject_GetAttrString(t.get(), "__qualname__"));
    Py_ssize_t n = 0;
    const char* s = q && PyUnicode_Check(q.get()) ? PyUnicode_AsUTF8AndSize(q.get(), &n) : nullptr;
    if (s) name.assign(s, size_t(n));
    // A failed lookup or conversion above leaves the fallback name in place; its own error is
    // dropped here so that it cannot leak into the next step.
    PyErr_Clear();
  }
  // Kept when __str__ raises or its result cannot be encoded as UTF-8. Otherwise ValueError("bad
  // sha") ends up as "ValueError: bad sha".
  std::string text = "<exception str() failed>";
  if (v) {
    Ref str = Ref::steal(PyObject_Str(v.get()));
    Py_ssize_t n = 0;
    const char* s = str ? PyUnicode_AsUTF8AndSize(str.get(), &n) : nullptr;
    if (s) text.assign(s, size_t(n));
    PyErr_Clear();
  }
  return name + ": " + text;
}

// Called by the core, possibly on a thread without the interpreter lock, as when
// ws_repo_management has released it. A Python exception is turned into the error text of the
// result and never left pending; the callable's return value is ignored.
Expected<void, std::string> post_activate_hook_to_py(const std::shared_ptr<PostActivateSlot>& slot,
                                                     const std::string& repo_path, const std::string& repo_name) {
  // With nothing registered the activation counts as a success and the lock is not taken. A hook
  // run inside open() or open_local() ends here, because the callable can only be set afterwards.
  if (slot->fn.load() == nullptr) return {};
  const PyGILState_STATE st = PyGILState_Ensure();
  Ref fn = Ref::borrow(slot->fn.load());
  // Each step runs only if the one before succeeded. A failed string conversion therefore leaves
  // `result` empty with an exception set, and is reported by the same branch as a failing
  // callable.
  Ref path = Ref::steal(text_result(lossy_utf8(repo_path)));
  Ref name = path ? Ref::steal(text_result(repo_name)) : Ref();
  Ref result = name ? Ref::steal(PyObject_CallFunctionObjArgs(fn.get(), path.get(), name.get(), nullptr)) : Ref();
  Expected<void, std::string> out;
  if (!result) out = unexpected("post_activate callback raised: " + exception_text());
  result = Ref();
  fn = Ref();
  PyGILState_Release(st);
  return out;
}

// The slot and the hook bound to it.
std::pair<std::shared_ptr<PostActivateSlot>, mcp::PostActivateHook> make_hook() {
  // The core wants its hook when the workspace is opened, before Python can register a callable.
  // The closure therefore captures a share of a still empty slot, and the other share goes to the
  // Python object, through which ws_set_post_activate fills it later.
  auto slot = std::make_shared<PostActivateSlot>();
  mcp::PostActivateHook hook = [slot](const std::string& path, const std::string& name) {
    return post_activate_hook_to_py(slot, path, name);
  };
  return {slot, std::move(hook)};
}

// Shared last step of both open functions. The parameters are taken by value, so on an early
// return the workspace and this share of the slot are destroyed with them.
PyObject* wrap(Expected<mcp::Workspace, std::string> opened, std::shared_ptr<PostActivateSlot> slot) {
  if (!opened) {
    PyErr_SetString(PyExc_RuntimeError, opened.error().c_str());
    return nullptr;
  }
  PyObject* type = workspace_type();
  if (!type) return nullptr;
  auto* o = PyObject_New(WorkspaceObject, reinterpret_cast<PyTypeObject*>(type));
  if (!o) return nullptr;
  // Both pointers are uninitialised memory until these two lines, and ws_dealloc deletes both, so
  // no return may be placed between the allocation and here.
  o->ws = new mcp::Workspace(std::move(*opened));
  o->slot = new std::shared_ptr<PostActivateSlot>(std::move(slot));
  return reinterpret_cast<PyObject*>(o);
}

// System calls that take C strings stop at the first NUL, so "a\0b" would silently name the
// directory "a". Returns false with a ValueError set.
bool no_nul(const std::string& s, const char* arg) {
  if (s.find('\0') == std::string::npos) return true;
  PyErr_Format(PyExc_ValueError, "argument '%s': embedded null character", arg);
  return false;
}

// A static method, so the first parameter carries no object and is left unnamed.
PyObject* ws_open(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"workspace_dir", ParamKind::Positional, true},
                                     {"stale_after_days", ParamKind::Positional, true}};
  PyObject* a[2] = {};
  if (!py::parse_args("Workspace.open", params, args, nargs, kwnames, a)) return nullptr;
  std::string dir;
  uint32_t days = 0;
  // no_nul has to follow arg_str, which fills the string it looks at.
  if (!py::arg_str(a[0], "workspace_dir", dir) || !no_nul(dir, "workspace_dir") ||
      !py::arg_u32(a[1], "stale_after_days", days))
    return nullptr;
  // The hook moves into the core and the slot into the wrapper. They are separate objects, so the
  // order in which the arguments are evaluated does not matter.
  auto [slot, hook] = make_hook();
  return wrap(mcp::Workspace::open(dir, days, std::move(hook)), std::move(slot));
}

PyObject* ws_open_local(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"root", ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("Workspace.open_local", params, args, nargs, kwnames, a)) return nullptr;
  std::string root;
  if (!py::arg_str(a[0], "root", root) || !no_nul(root, "root")) return nullptr;
  auto [slot, hook] = make_hook();
  return wrap(mcp::Workspace::open_local(root, std::move(hook)), std::move(slot));
}

// Unchecked cast: it relies on the method descriptors and the type's deallocator passing only
// instances of this type.
WorkspaceObject* self_of(PyObject* self) { return reinterpret_cast<WorkspaceObject*>(self); }

PyObject* ws_set_post_activate(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"callable", ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("Workspace.set_post_activate", params, args, nargs, kwnames, a)) return nullptr;
  PostActivateSlot& slot = **self_of(self)->slot;
  PyObject* expected = nullptr;
  // The reference is taken before the exchange, because once the pointer is published another
  // thread may load and call it. The failing branch gives it back.
  Py_INCREF(a[0]);
  // Succeeds only while the slot is null, which makes registration one-shot: a second call finds
  // the first callable and leaves it in place.
  if (!slot.fn.compare_exchange_strong(expected, a[0])) {
    Py_DECREF(a[0]);
    PyErr_SetString(PyExc_RuntimeError, "post_activate already registered");
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* ws_kind(PyObject* self, PyObject*) {
  return PyUnicode_FromString(self_of(self)->ws->kind() == mcp::WorkspaceKind::Github ? "github" : "local");
}

PyObject* ws_dir(PyObject* self, PyObject*) { return text_result(lossy_utf8(self_of(self)->ws->workspace_dir())); }

// Keeps absent and empty apart: no value gives None, an empty string gives "".
PyObject* optional_text(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return text_result(lossy_utf8(*s));
}

PyObject* ws_active_name(PyObject* self, PyObject*) { return optional_text(self_of(self)->ws->active_repo_name()); }
PyObject* ws_active_path(PyObject* self, PyObject*) { return optional_text(self_of(self)->ws->active_repo_path()); }

PyObject* ws_repo_management(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"name", ParamKind::Positional},
                                     {"delete", ParamKind::Positional},
                                     {"update", ParamKind::Positional},
                                     {"force_rebuild", ParamKind::Positional}};
  PyObject* a[4] = {};
  if (!py::parse_args("Workspace.repo_management", params, args, nargs, kwnames, a)) return nullptr;
  std::optional<std::string> name;
  bool flags[3] = {false, false, false};
  if (!py::arg_opt_str(a[0], "name", name)) return nullptr;
  for (int i = 0; i < 3; ++i) {
    // Flag i belongs to parameter i + 1, since `name` comes first. With update=True alone, a[1]
    // and a[3] are null and only flags[1] is set.
    if (a[i + 1] && !py::arg_bool(a[i + 1], params[i + 1].name, flags[i])) return nullptr;
  }
  // Declared outside the lambda, so the copy is made and destroyed with the interpreter lock held,
  // as any release of a hook's slot requires.
  const mcp::Workspace ws = *self_of(self)->ws;
  std::string reply;
  // The lock is released so that other Python threads can run meanwhile and the hook can take it
  // from whichever thread calls it. The lambda must therefore touch only C++ values.
  if (!py::run_unlocked([&] { reply = ws.repo_management(name, flags[0], flags[1], flags[2]); })) return nullptr;
  return text_result(reply);
}

PyObject* ws_set_root_dir(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"path", ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("Workspace.set_root_dir", params, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  if (!py::arg_str(a[0], "path", path)) return nullptr;
  const mcp::Workspace ws = *self_of(self)->ws;
  std::string reply;
  // Unlike the open functions, this answers an embedded NUL with text instead of a ValueError. It
  // returns before the core is called, and the path is echoed whole because text_result goes by
  // length.
  if (path.find('\0') != std::string::npos) return text_result("Path does not exist or is not a directory: " + path);
  if (!py::run_unlocked([&] { reply = ws.set_root_dir(path); })) return nullptr;
  return text_result(reply);
}

PyObject* ws_last_built_sha(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr Param params[] = {{"name", ParamKind::Positional, true}};
  PyObject* a[1] = {};
  if (!py::parse_args("Workspace.last_built_sha", params, args, nargs, kwnames, a)) return nullptr;
  std::string name;
  if (!py::arg_str(a[0], "name", name)) return nullptr;
  // Asks the stored workspace directly, without a copy, because the interpreter lock is kept
  // throughout.
  return optional_text(self_of(self)->ws->last_built_sha(name));
}

// Runs with the interpreter lock held, which ~PostActivateSlot needs if one of these deletes drops
// the last share of the slot.
void ws_dealloc(PyObject* self) {
  auto* o = self_of(self);
  delete o->ws;
  delete o->slot;
  o->ws = nullptr;
  o->slot = nullptr;
  // The type is read before the memory is freed and released after it. An instance of a heap type
  // owns a reference to its type, taken by PyObject_New. The free function comes from
  // PyType_GetSlot because the limited API hides the type's fields.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Python casts the pointer back according to the entry's flags, so a function wrapped here must be
// listed with METH_FASTCALL | METH_KEYWORDS. The step through void (*)() marks the change of
// signature as deliberate.
PyCFunction fast(py::FastMethod f) { return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)); }

// The flags decide how each function is called and must match its signature: the METH_NOARGS
// entries are listed without `fast`. The type refers to this table, so it has to be static, and
// the null entry ends it.
PyMethodDef g_methods[] = {
    {"open", fast(ws_open), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     OB_DOC("open(workspace_dir, stale_after_days)",
            "A GitHub-flavoured workspace that clones and tracks repositories under\n"
            "`workspace_dir`; a clone idle for more than `stale_after_days` days is\n"
            "swept. Register the post-activate hook later with set_post_activate.")},
    {"open_local", fast(ws_open_local), METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     OB_DOC("open_local(root)",
            "A local-directory workspace that binds `root` as the active source root\n"
            "at once. repo_management(update=True) fingerprints and rebuilds again;\n"
            "set_root_dir(path) swaps to another directory under the configured root.")},
    {"set_post_activate", fast(ws_set_post_activate), METH_FASTCALL | METH_KEYWORDS,
     OB_DOC("set_post_activate($self, callable)",
            "Register the post-activate hook, called after each successful activation\n"
            "by repo_management and after each successful set_root_dir as\n"
            "callback(repo_path: str, repo_name: str) -> None. One-shot per\n"
            "workspace: a second call raises RuntimeError.")},
    {"kind", ws_kind, METH_NOARGS,
     OB_DOC("kind($self)",
            "\"github\" or \"local\", exactly the manifest's workspace.kind value, so the\n"
            "server can choose its tools with one comparison.")},
    {"workspace_dir", ws_dir, METH_NOARGS,
     OB_DOC("workspace_dir($self)",
            "The workspace directory as passed to open(), or the canonical configured\n"
            "root of a local workspace.")},
    {"active_repo_name", ws_active_name, METH_NOARGS,
     OB_DOC("active_repo_name($self)", "The active repository's name, or None when none is active.")},
    {"active_repo_path", ws_active_path, METH_NOARGS,
     OB_DOC("active_repo_path($self)", "The active repository's directory, or None when none is active.")},
    {"repo_management", fast(ws_repo_management), METH_FASTCALL | METH_KEYWORDS,
     OB_DOC("repo_management($self, name=None, delete=False, update=False, force_rebuild=False)",
            "The repo_management MCP tool. All four arguments come from the agent;\n"
            "the core checks their combination and returns the text meant for the\n"
            "user. Never raises for a tool failure.")},
    {"set_root_dir", fast(ws_set_root_dir), METH_FASTCALL | METH_KEYWORDS,
     OB_DOC("set_root_dir($self, path)",
            "Swap the active root of a local workspace. The sandbox check is made\n"
            "against the canonical configured root, so successive swaps never\n"
            "narrow it.")},
    {"last_built_sha", fast(ws_last_built_sha), METH_FASTCALL | METH_KEYWORDS,
     OB_DOC("last_built_sha($self, name)",
            "The commit (or local fingerprint) the post-activate hook last succeeded\n"
            "for, or None.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The MCP workspace handle: a GitHub clone-tracker or a local-directory\n"
                    "binding, wrapping the core workspace. Root swaps are atomic behind a\n"
                    "read-write lock, and the sandbox is enforced against the canonical\n"
                    "configured roots, never against the mutable active root.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(ws_dealloc)},
    {Py_tp_methods, g_methods},
    {0, nullptr},
};

// Barring instantiation means Workspace() raises TypeError and objects come only from wrap, so the
// methods can use `ws` and `slot` without null checks. The part of the name before the last dot
// becomes __module__.
PyType_Spec g_spec = {"ombrix._mcp_internal.Workspace", sizeof(WorkspaceObject), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_slots};

}  // namespace

// May return null, which wrap passes on. Callers do not own the result: wrap hands it to
// PyObject_New and never releases it.
PyObject* workspace_type() { return py::heap_type(&g_workspace_type, &g_spec); }

}  // namespace ombrix::mcp_py
