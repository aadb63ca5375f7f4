// SkillRegistry and Skill: the resolved skills of a manifest, read-only.
#include <memory>

#include "common/text.h"
#include "mcp/server/skills.h"
#include "mcp_tools/mcp_internal_py.h"
#include "py/args.h"
#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix::mcp_py {

using py::Ref;

namespace {

// Presents a manifest's resolved skills to Python through two read-only classes.
// SkillRegistry.from_manifest lets the core load and layer the skills and keeps the result in a
// registry object; skills() then copies each entry into a Skill object of its own. The getters
// turn the fields of that copy into new Python values on every read. Since each Skill owns its
// copy, it stays valid after the registry is gone. Both classes share one deallocator template and
// can be created only through these methods.
struct SkillObject {
  PyObject_HEAD
  mcp::Skill* skill;
};

// Owns the registry by raw pointer, set in registry_from_manifest and deleted in registry_dealloc.
struct RegistryObject {
  PyObject_HEAD
  mcp::ResolvedRegistry* registry;
};

PyObject* g_skill_type = nullptr;
PyObject* g_registry_type = nullptr;

// Shared deallocator for both holder types. The pointer-to-member names the field that owns the
// C++ object; T and Field are deduced from it, so &SkillObject::skill makes this delete an
// mcp::Skill.
template <class T, class Field>
void dealloc_holder(PyObject* self, Field T::*field) {
  auto* o = reinterpret_cast<T*>(self);
  delete (o->*field);
  o->*field = nullptr;
  // The type must be read while the instance still exists. Its reference goes last, after the
  // memory is freed, because the instance was keeping its heap type alive.
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

void skill_dealloc(PyObject* self) { dealloc_holder(self, &SkillObject::skill); }
void registry_dealloc(PyObject* self) { dealloc_holder(self, &RegistryObject::registry); }

// The reference is valid only while self lives. The getters copy out of it into Python objects
// before they return.
const mcp::Skill& skill_of(PyObject* self) { return *reinterpret_cast<SkillObject*>(self)->skill; }

// Builds a new list of str. An empty vector gives an empty list, not None, and a failed item
// releases the whole list and returns nullptr.
PyObject* text_list(const std::vector<std::string>& items) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& s : items) {
    Ref x = Ref::steal(text_result(s));
    // PyList_Append adds its own reference, so x gives up the one from text_result when the round
    // ends.
    if (!x || PyList_Append(list.get(), x.get()) < 0) return nullptr;
  }
  return list.release();
}

PyObject* skill_name(PyObject* self, void*) { return text_result(skill_of(self).frontmatter.name); }
PyObject* skill_description(PyObject* self, void*) { return text_result(skill_of(self).frontmatter.description); }
PyObject* skill_body(PyObject* self, void*) { return text_result(skill_of(self).body); }
PyObject* skill_provenance(PyObject* self, void*) {
  const mcp::SkillLayer& l = skill_of(self).provenance;
  switch (l.kind) {
    case mcp::SkillLayerKind::Project: return text_result("project");
    // The directory becomes part of the text, so a pack whose dir is packs/geo reads
    // "domain_pack:packs/geo". The consumer compares these strings byte for byte, so the prefix
    // and the two fixed words must not change.
    case mcp::SkillLayerKind::Pack: return text_result("domain_pack:" + lossy_utf8(l.dir));
    // Leaves the switch for the final return, which also gives every path through the function a
    // value.
    case mcp::SkillLayerKind::Bundled: break;
  }
  return text_result("bundled");
}
PyObject* skill_auto_inject_hint(PyObject* self, void*) {
  return PyBool_FromLong(skill_of(self).frontmatter.auto_inject_hint);
}
PyObject* skill_references_tools(PyObject* self, void*) {
  return text_list(skill_of(self).frontmatter.references_tools);
}
// Builds the dict key by key, skipping conditions that are not set. A missing block gives None,
// while a block with none of the four conditions set gives an empty dict, so callers can tell the
// two apart.
PyObject* skill_applies_when(PyObject* self, void*) {
  const auto& when = skill_of(self).frontmatter.applies_when;
  if (!when) Py_RETURN_NONE;
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return nullptr;
  // Takes over the reference to `value`, including a null one from a failed conversion, and then
  // returns false. That lets the calls below pass the result of text_list or text_result directly,
  // without a check of their own.
  auto put = [&](const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    return v && PyDict_SetItemString(dict.get(), key, v.get()) == 0;
  };
  if (when->graph_has_node_type && !put("graph_has_node_type", text_list(*when->graph_has_node_type))) return nullptr;
  if (when->graph_has_property) {
    Ref inner = Ref::steal(PyDict_New());
    // put consumes a reference, so it gets an extra one and `inner` stays usable. The dict is
    // stored before it is filled, which works because both references name the same object: with
    // node_type City and prop_name name, the outer dict ends up holding {"node_type": "City",
    // "prop_name": "name"}.
    if (!inner || !put("graph_has_property", py::py_new_ref(inner.get()))) return nullptr;
    Ref nt = Ref::steal(text_result(when->graph_has_property->node_type));
    Ref pn = Ref::steal(text_result(when->graph_has_property->prop_name));
    if (!nt || !pn || PyDict_SetItemString(inner.get(), "node_type", nt.get()) < 0 ||
        PyDict_SetItemString(inner.get(), "prop_name", pn.get()) < 0) {
      return nullptr;
    }
  }
  if (when->tool_registered && !put("tool_registered", text_result(*when->tool_registered))) return nullptr;
  if (when->extension_enabled && !put("extension_enabled", text_result(*when->extension_enabled))) return nullptr;
  return dict.release();
}

// Every setter is null, so the attributes are read-only and assigning to one raises
// AttributeError.
PyGetSetDef g_skill_getset[] = {
    {"name", skill_name, nullptr, nullptr, nullptr},
    {"description", skill_description, nullptr, nullptr, nullptr},
    {"body", skill_body, nullptr, nullptr, nullptr},
    {"provenance", skill_provenance, nullptr,
     "One of \"project\", \"bundled\" and \"domain_pack:<path>\", rendered exactly as\n"
     "the consumer's merge logic expects, byte for byte.",
     nullptr},
    {"auto_inject_hint", skill_auto_inject_hint, nullptr, nullptr, nullptr},
    {"references_tools", skill_references_tools, nullptr, nullptr, nullptr},
    {"applies_when", skill_applies_when, nullptr,
     "The parsed applies_when: block as a dict, or None when the frontmatter\n"
     "has none. The dict holds graph_has_node_type (a list of str),\n"
     "graph_has_property (a dict of node_type and prop_name), tool_registered\n"
     "(a str) and extension_enabled (a str); only the keys that are set.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot g_skill_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A loaded skill from the registry, read-only, built by\n"
                    "SkillRegistry.skills(). Its frontmatter is flattened into direct\n"
                    "getters, so the consumer sees a flat object.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(skill_dealloc)},
    {Py_tp_getset, g_skill_getset},
    {0, nullptr},
};

// Blocking direct construction matters because skill_of dereferences its pointer without a null
// test; registry_skills is the only place that creates a Skill, and it sets the pointer.
PyType_Spec g_skill_spec = {"ombrix._mcp_internal.Skill", sizeof(SkillObject), 0,
                            Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_skill_slots};

PyObject* registry_from_manifest(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr py::Param params[] = {{"manifest_path", py::ParamKind::Positional, true},
                                         {"include_bundled", py::ParamKind::KeywordOnly}};
  PyObject* a[2] = {};
  if (!py::parse_args("SkillRegistry.from_manifest", params, args, nargs, kwnames, a)) return nullptr;
  std::string path;
  // Stays true when include_bundled is left out, because a[1] is then null and its conversion is
  // skipped. It must match the default in the docstring's signature.
  bool include_bundled = true;
  if (!py::arg_fspath(a[0], "manifest_path", path) ||
      (a[1] && !py::arg_bool(a[1], "include_bundled", include_bundled))) {
    return nullptr;
  }
  auto registry = mcp::skill_registry_from_manifest(path, include_bundled);
  // A failure in the core becomes a ValueError with its message, before any Python object is
  // created.
  if (!registry) {
    PyErr_SetString(PyExc_ValueError, registry.error().message.c_str());
    return nullptr;
  }
  PyObject* type = skill_registry_type();
  if (!type) return nullptr;
  auto* o = PyObject_New(RegistryObject, reinterpret_cast<PyTypeObject*>(type));
  if (!o) return nullptr;
  // The loaded registry is moved, not copied, into heap storage that the Python object owns.
  // PyObject_New does not initialise this field, so it is set before the object is handed out.
  o->registry = new mcp::ResolvedRegistry(std::move(*registry));
  return reinterpret_cast<PyObject*>(o);
}

PyObject* registry_skills(PyObject* self, PyObject*) {
  const mcp::ResolvedRegistry& reg = *reinterpret_cast<RegistryObject*>(self)->registry;
  PyObject* type = skill_type();
  if (!type) return nullptr;
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  // Follows the registry's own iteration order, which fixes the order of the list. The name is not
  // needed separately, because Skill.name reads it from the frontmatter.
  for (const auto& [name, skill] : reg) {
    auto* o = PyObject_New(SkillObject, reinterpret_cast<PyTypeObject*>(type));
    if (!o) return nullptr;
    // Each call copies every skill, so two calls return different Skill objects. The pointer is
    // set before the object goes into a Ref, since releasing that Ref may run skill_dealloc, which
    // deletes whatever the field holds.
    o->skill = new mcp::Skill(skill);
    Ref item = Ref::steal(reinterpret_cast<PyObject*>(o));
    // The list takes its own reference, and `item` drops the first one; if the append fails, the
    // new Skill and the list are both released here.
    if (PyList_Append(list.get(), item.get()) < 0) return nullptr;
  }
  return list.release();
}

PyMethodDef g_registry_methods[] = {
    {"from_manifest", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(registry_from_manifest)),
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
     OB_DOC("from_manifest(manifest_path, *, include_bundled=True)",
            "Load the skills a manifest declares. With include_bundled true (the\n"
            "default) the built-in skills take part, merged first, when the\n"
            "manifest's skills: list holds true; the operator paths and the\n"
            "project layer win a name collision, in the core's priority order.\n"
            "Raises ValueError with the skill error's message.")},
    {"skills", registry_skills, METH_NOARGS,
     OB_DOC("skills($self)",
            "The loaded skills in registry order (ascending names), as a list read\n"
            "eagerly in one call; no iterator protocol is offered.")},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot g_registry_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "The resolved skill registry: the built-in defaults, the operator\n"
                    "paths and the project layer a manifest declares, layered. Built by\n"
                    "the static from_manifest(...) and read through .skills().")},
    {Py_tp_dealloc, reinterpret_cast<void*>(registry_dealloc)},
    {Py_tp_methods, g_registry_methods},
    {0, nullptr},
};

// As with Skill, instances cannot be made by calling the class, so registry_skills can count on a
// registry set by from_manifest.
PyType_Spec g_registry_spec = {"ombrix._mcp_internal.SkillRegistry", sizeof(RegistryObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_registry_slots};

}  // namespace

// Both accessors return a borrowed type, used for module registration and for creating instances,
// so the instances belong to the same classes that the module exports.
PyObject* skill_type() { return py::heap_type(&g_skill_type, &g_skill_spec); }
PyObject* skill_registry_type() { return py::heap_type(&g_registry_type, &g_registry_spec); }

}  // namespace ombrix::mcp_py
