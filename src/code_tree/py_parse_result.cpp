#include "code_tree/py_parse_result.h"

#include <cassert>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "py/dict_build.h"
#include "py/ref.h"

namespace ombrix::code_tree {

namespace {

using py::put;
using py::Ref;
using py::str_obj;

// A parse of a large tree yields hundreds of thousands of small dicts, so
// the conversion is built to make as few objects as it can:
// - every record kind's keys are interned str objects made once per
//   process, and its dicts are copies of a template that holds them, so a
//   record neither makes nor hashes a key and its table never grows;
// - lists are made at their final length;
// - texts that recur across records (paths, kinds, visibilities, called
//   names, decorators, type names) are made once per conversion and shared:
//   str objects are immutable, so sharing them is invisible to callers.

// The key layout of one record kind. The first build of a kind records its
// keys in the order given; every build of that kind gives the same keys in
// the same order (each converter below is one fixed chain).
struct RecordShape {
  std::vector<const char*> names;  // the literal of each key, compared by address
  std::vector<PyObject*> keys;     // interned, owned for the process's life
  PyObject* tmpl = nullptr;        // the keys with None values, once complete
};

class RecordBuilder {
 public:
  explicit RecordBuilder(RecordShape& shape)
      : shape_(shape),
        from_template_(shape.tmpl != nullptr),
        d_(Ref::steal(from_template_ ? PyDict_Copy(shape.tmpl) : PyDict_New())),
        ok_(d_.get() != nullptr) {}

  RecordBuilder& operator()(const char* key, PyObject* value) {
    Ref v = Ref::steal(value);
    if (!ok_) return *this;
    // A copy of the template already holds None under every key.
    if (from_template_ && v.get() == Py_None) {
      assert(next_ < shape_.keys.size());
      ++next_;
      return *this;
    }
    PyObject* k = v ? key_at(key) : nullptr;
    ok_ = k && PyDict_SetItem(d_.get(), k, v.get()) == 0;
    ++next_;
    return *this;
  }

  PyObject* done() {
    if (!ok_) return nullptr;
    if (!shape_.tmpl) {
      Ref tmpl = Ref::steal(PyDict_New());
      if (!tmpl) return nullptr;
      for (PyObject* k : shape_.keys) {
        if (PyDict_SetItem(tmpl.get(), k, Py_None) < 0) return nullptr;
      }
      shape_.tmpl = tmpl.release();
    }
    return d_.release();
  }

 private:
  PyObject* key_at(const char* key) {
    if (next_ < shape_.keys.size()) {
      assert(shape_.names[next_] == key || std::strcmp(shape_.names[next_], key) == 0);
      return shape_.keys[next_];
    }
    assert(!shape_.tmpl);
    PyObject* k = PyUnicode_InternFromString(key);
    if (!k) return nullptr;
    shape_.names.push_back(key);
    shape_.keys.push_back(k);
    return k;
  }

  RecordShape& shape_;
  bool from_template_;
  Ref d_;
  bool ok_;
  size_t next_ = 0;
};

PyObject* none() { return py::py_new_ref(Py_None); }
PyObject* u32(uint32_t v) { return PyLong_FromUnsignedLong(v); }
PyObject* flag(bool b) { return PyBool_FromLong(b); }

// A list of exactly items.size() converted items; null on the first failure.
template <class T, class F>
PyObject* list_of(const std::vector<T>& items, F&& convert) {
  Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  if (!list) return nullptr;
  Py_ssize_t i = 0;
  for (const T& item : items) {
    PyObject* v = convert(item);
    if (!v) return nullptr;
    PyList_SetItem(list.get(), i++, v);  // steals v
  }
  return list.release();
}

PyObject* json_to_py(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return none();
    case nlohmann::json::value_t::boolean: return flag(j.get<bool>());
    case nlohmann::json::value_t::number_integer: return PyLong_FromLongLong(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: return PyLong_FromUnsignedLongLong(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float: return PyFloat_FromDouble(j.get<double>());
    case nlohmann::json::value_t::string: return str_obj(j.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(j.size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const nlohmann::json& item : j) {
        PyObject* v = json_to_py(item);
        if (!v) return nullptr;
        PyList_SetItem(list.get(), i++, v);
      }
      return list.release();
    }
    case nlohmann::json::value_t::object: {
      Ref d = Ref::steal(PyDict_New());
      if (!d) return nullptr;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!put(d.get(), it.key().c_str(), json_to_py(it.value()))) return nullptr;
      }
      return d.release();
    }
    default: return none();  // binary and discarded values never occur in records
  }
}

PyObject* metadata_to_py(const Metadata& m) {
  Ref d = Ref::steal(PyDict_New());
  if (!d) return nullptr;
  for (const auto& [key, value] : m) {
    if (!put(d.get(), key.c_str(), json_to_py(value))) return nullptr;
  }
  return d.release();
}

// Kinds of record lists, in the order of the result dict.
enum RecordList : size_t { kFiles, kFunctions, kTypes, kEnums, kTraits, kImpls, kFields, kConstants, kElements,
                           kSelectors, kRecordLists };

}  // namespace

// One conversion of one or more ParseResults, holding the texts it shares
// between records and each list's records so far (owned references).
class ParseResultBuilder::Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  ~Converter() {
    for (auto& [text, obj] : shared_) Py_DECREF(obj);
    for (std::vector<PyObject*>& list : lists_) {
      for (PyObject* o : list) Py_DECREF(o);
    }
    for (PyObject* o : lines_) Py_XDECREF(o);
  }

  bool add(const ParseResult& r) {
    struct Forget {
      Converter& c;
      ~Forget() {
        c.function_index_.clear();
        c.functions_of_file_.clear();
      }
    } forget{*this};
    return append(kFiles, r.files, [&](const FileInfo& f) { return file(f); }) &&
           append(kFunctions, r.functions,
                  [&](const FunctionInfo& f) {
                    PyObject* d = function(f);
                    if (d) remember_function(f, d);
                    return d;
                  }) &&
           append(kTypes, r.types, [&](const TypeInfo& t) { return type(t); }) &&
           append(kEnums, r.enums, [&](const EnumInfo& e) { return enumeration(e); }) &&
           append(kTraits, r.traits, [&](const TraitInfo& t) { return trait(t); }) &&
           append(kImpls, r.impls, [&](const ImplInfo& i) { return impl(i); }) &&
           append(kFields, r.fields, [&](const FieldInfo& f) { return field(f); }) &&
           append(kConstants, r.constants, [&](const ConstantInfo& c) { return constant(c); }) &&
           append(kElements, r.elements, [&](const ElementInfo& e) { return element(e); }) &&
           append(kSelectors, r.selectors, [&](const SelectorInfo& s) { return selector(s); });
  }

  PyObject* finish() {
    static RecordShape shape;
    return RecordBuilder(shape)("files", take_list(kFiles))("functions", take_list(kFunctions))(
               "types", take_list(kTypes))("enums", take_list(kEnums))("traits", take_list(kTraits))(
               "impls", take_list(kImpls))("fields", take_list(kFields))("constants", take_list(kConstants))(
               "elements", take_list(kElements))("selectors", take_list(kSelectors))
        .done();
  }

 private:
  template <class T, class F>
  bool append(RecordList which, const std::vector<T>& items, F&& convert) {
    std::vector<PyObject*>& list = lists_[which];
    // Not reserve(size() + n): that grows by exactly one file's records, so
    // every file would copy the whole list made so far.
    for (const T& item : items) {
      PyObject* v = convert(item);
      if (!v) return false;
      list.push_back(v);
    }
    return true;
  }

  // The records of a list so far as a list of their length, handing the
  // references over.
  PyObject* take_list(RecordList which) {
    std::vector<PyObject*>& items = lists_[which];
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(items.size()));
    if (!list) return nullptr;
    for (size_t i = 0; i < items.size(); ++i) PyList_SetItem(list, static_cast<Py_ssize_t>(i), items[i]);
    items.clear();
    return list;
  }

  // A line number or count: the int objects of small values are made once
  // per conversion and shared (ints are immutable, like the shared texts).
  PyObject* int_of(uint32_t v) {
    if (v >= kSharedLines) return u32(v);
    if (lines_.size() <= v) lines_.resize(std::max<size_t>(v + 1, std::min<size_t>(kSharedLines, lines_.size() * 2)));
    if (!lines_[v]) {
      lines_[v] = u32(v);
      if (!lines_[v]) return nullptr;
    }
    return py::py_new_ref(lines_[v]);
  }
  PyObject* opt_int(const std::optional<uint32_t>& v) { return v ? int_of(*v) : none(); }
  static constexpr uint32_t kSharedLines = 1u << 16;

 private:
  // A str for a text that recurs: made on its first use, shared after.
  PyObject* shared(std::string_view s) {
    // This abseil's string hash takes its own string_view type.
    auto [it, inserted] = shared_.try_emplace(absl::string_view(s.data(), s.size()), nullptr);
    if (inserted) {
      it->second = str_obj(s);
      if (!it->second) {
        shared_.erase(it);
        return nullptr;
      }
    }
    return py::py_new_ref(it->second);
  }
  PyObject* opt_str(const std::optional<std::string>& s) { return s ? str_obj(*s) : none(); }
  PyObject* opt_shared(const std::optional<std::string>& s) { return s ? shared(*s) : none(); }
  PyObject* shared_list(const std::vector<std::string>& items) {
    return list_of(items, [&](const std::string& s) { return shared(s); });
  }
  PyObject* str_list(const std::vector<std::string>& items) {
    return list_of(items, [](const std::string& s) { return str_obj(s); });
  }

  PyObject* name_lines(const std::vector<NameLine>& items) {
    return list_of(items, [&](const NameLine& nl) -> PyObject* {
      Ref tuple = Ref::steal(PyTuple_New(2));
      PyObject* name = tuple ? shared(nl.first) : nullptr;
      if (!name) return nullptr;
      PyTuple_SetItem(tuple.get(), 0, name);  // steals
      PyObject* line = int_of(nl.second);
      if (!line) return nullptr;
      PyTuple_SetItem(tuple.get(), 1, line);
      return tuple.release();
    });
  }

  PyObject* annotation(const Annotation& a) {
    static RecordShape shape;
    return RecordBuilder(shape)("kind", shared(a.kind))("text", str_obj(a.text))("line", int_of(a.line)).done();
  }

  PyObject* file(const FileInfo& f) {
    static RecordShape shape;
    PyObject* annotations =
        f.annotations ? list_of(*f.annotations, [&](const Annotation& a) { return annotation(a); }) : none();
    return RecordBuilder(shape)("path", shared(f.path))("filename", str_obj(f.filename))("module", str_obj(f.module))(
               "language", shared(f.language))("submodules", str_list(f.submodules))(
               "imports", shared_list(f.imports))("other_names", str_list(f.other_names))(
               "annotations", annotations)("skip_reason", opt_str(f.skip_reason))("loc", int_of(f.loc))(
               "is_test", flag(f.is_test))
        .done();
  }

  PyObject* parameter(const Parameter& p) {
    static RecordShape shape;
    return RecordBuilder(shape)("name", shared(p.name))("type_annotation", opt_shared(p.type_annotation))(
               "default", opt_str(p.default_value))("kind", shared(parameter_kind_name(p.kind)))
        .done();
  }

  PyObject* function(const FunctionInfo& f) {
    RecordShape& shape = function_shape();
    return RecordBuilder(shape)("name", str_obj(f.name))("qualified_name", str_obj(f.qualified_name))(
               "visibility", shared(f.visibility))("signature", str_obj(f.signature))(
               "file_path", shared(f.file_path))("docstring", opt_str(f.docstring))(
               "return_type", opt_shared(f.return_type))("decorators", shared_list(f.decorators))(
               "calls", name_lines(f.calls))("references", name_lines(f.references))(
               "references_fn", name_lines(f.references_fn))("type_parameters", opt_str(f.type_parameters))(
               "parameters", list_of(f.parameters, [&](const Parameter& p) { return parameter(p); }))(
               "procedures", shared_list(f.procedures))("end_line", opt_int(f.end_line))(
               "branch_count", opt_int(f.branch_count))("param_count", opt_int(f.param_count))(
               "max_nesting", opt_int(f.max_nesting))("metadata", metadata_to_py(f.metadata))(
               "line_number", int_of(f.line_number))("is_async", flag(f.is_async))("is_method", flag(f.is_method))(
               "is_recursive", f.is_recursive ? flag(*f.is_recursive) : none())
        .done();
  }

  static RecordShape& function_shape() {
    static RecordShape shape;
    return shape;
  }

  // An impl's method: most are copies of a function of the same file, whose
  // dict is made already. Its copy shares that dict's immutable values (texts,
  // ints, the call tuples) and gets its own containers.
  PyObject* method(const FunctionInfo& f) {
    auto found = function_index_.find(absl::string_view(f.qualified_name));
    for (size_t i = found == function_index_.end() ? kNone : found->second; i != kNone;
         i = functions_of_file_[i].next) {
      if (*functions_of_file_[i].info == f) return copy_of_function(functions_of_file_[i].dict, f);
    }
    return function(f);
  }

  void remember_function(const FunctionInfo& f, PyObject* dict) {
    auto [it, fresh] = function_index_.try_emplace(absl::string_view(f.qualified_name), functions_of_file_.size());
    functions_of_file_.push_back(MadeFunction{&f, dict, fresh ? kNone : it->second});
    it->second = functions_of_file_.size() - 1;
  }

  PyObject* copy_of_function(PyObject* made, const FunctionInfo& f) {
    const RecordShape& shape = function_shape();
    Ref d = Ref::steal(PyDict_Copy(made));
    if (!d) return nullptr;
    for (size_t k = 0; k < shape.keys.size(); ++k) {
      PyObject* key = shape.keys[k];
      const std::string_view name = shape.names[k];
      PyObject* fresh = nullptr;
      if (name == "metadata") {
        fresh = metadata_to_py(f.metadata);
      } else if (name == "parameters") {
        fresh = list_of(f.parameters, [&](const Parameter& p) { return parameter(p); });
      } else if (name == "decorators" || name == "calls" || name == "references" || name == "references_fn" ||
                 name == "procedures") {
        // Lists of str or of (str, int) tuples: a shallow copy is a new list.
        PyObject* list = PyDict_GetItem(made, key);  // borrowed
        fresh = list ? PyList_GetSlice(list, 0, PY_SSIZE_T_MAX) : nullptr;
      } else {
        continue;
      }
      if (!fresh) return nullptr;
      const int set = PyDict_SetItem(d.get(), key, fresh);
      Py_DECREF(fresh);
      if (set < 0) return nullptr;
    }
    return d.release();
  }

  PyObject* type(const TypeInfo& t) {
    static RecordShape shape;
    return RecordBuilder(shape)("name", str_obj(t.name))("qualified_name", str_obj(t.qualified_name))(
               "kind", shared(t.kind))("visibility", shared(t.visibility))("file_path", shared(t.file_path))(
               "bases", shared_list(t.bases))("docstring", opt_str(t.docstring))(
               "type_parameters", opt_str(t.type_parameters))("end_line", opt_int(t.end_line))(
               "metadata", metadata_to_py(t.metadata))("line_number", int_of(t.line_number))
        .done();
  }

  PyObject* enumeration(const EnumInfo& e) {
    static RecordShape shape;
    PyObject* json_values = e.json_values ? list_of(*e.json_values, json_to_py) : none();
    return RecordBuilder(shape)("name", str_obj(e.name))("qualified_name", str_obj(e.qualified_name))(
               "visibility", shared(e.visibility))("file_path", shared(e.file_path))(
               "variants", str_list(e.variants))("docstring", opt_str(e.docstring))("json_values", json_values)(
               "end_line", opt_int(e.end_line))("line_number", int_of(e.line_number))
        .done();
  }

  PyObject* trait(const TraitInfo& t) {
    static RecordShape shape;
    return RecordBuilder(shape)("name", str_obj(t.name))("qualified_name", str_obj(t.qualified_name))(
               "kind", shared(t.kind))("visibility", shared(t.visibility))("file_path", shared(t.file_path))(
               "docstring", opt_str(t.docstring))("type_parameters", opt_str(t.type_parameters))(
               "end_line", opt_int(t.end_line))("line_number", int_of(t.line_number))
        .done();
  }

  PyObject* impl(const ImplInfo& i) {
    static RecordShape shape;
    return RecordBuilder(shape)("type_name", shared(i.type_name))("kind", shared(i.kind))(
               "methods", list_of(i.methods, [&](const FunctionInfo& f) { return method(f); }))(
               "target", opt_shared(i.target))
        .done();
  }

  PyObject* field(const FieldInfo& f) {
    static RecordShape shape;
    return RecordBuilder(shape)("name", str_obj(f.name))("qualified_name", str_obj(f.qualified_name))(
               "owner", shared(f.owner))("visibility", shared(f.visibility))("file_path", shared(f.file_path))(
               "type_annotation", opt_shared(f.type_annotation))("default", opt_str(f.default_value))(
               "line_number", int_of(f.line_number))
        .done();
  }

  PyObject* constant(const ConstantInfo& c) {
    static RecordShape shape;
    return RecordBuilder(shape)("name", str_obj(c.name))("qualified_name", str_obj(c.qualified_name))(
               "kind", shared(c.kind))("visibility", shared(c.visibility))("file_path", shared(c.file_path))(
               "type_annotation", opt_shared(c.type_annotation))("value_preview", opt_str(c.value_preview))(
               "line_number", int_of(c.line_number))
        .done();
  }

  PyObject* element(const ElementInfo& e) {
    static RecordShape shape;
    return RecordBuilder(shape)("name", str_obj(e.name))("qualified_name", str_obj(e.qualified_name))(
               "tag", shared(e.tag))("kind", shared(e.kind))("file_path", shared(e.file_path))(
               "html_id", opt_str(e.html_id))("action", opt_str(e.action))("method", opt_shared(e.method))(
               "parent", opt_str(e.parent))("end_line", opt_int(e.end_line))("line_number", int_of(e.line_number))
        .done();
  }

  PyObject* selector(const SelectorInfo& s) {
    static RecordShape shape;
    return RecordBuilder(shape)("name", str_obj(s.name))("qualified_name", str_obj(s.qualified_name))(
               "kind", shared(s.kind))("file_path", shared(s.file_path))("end_line", opt_int(s.end_line))(
               "line_number", int_of(s.line_number))
        .done();
  }

  // Owned references; the keys are copies, as a result's texts do not
  // outlive its conversion.
  absl::flat_hash_map<std::string, PyObject*> shared_;
  // The function dicts of the file being added, by qualified name (borrowed:
  // the lists own them), for its impls' copies of them.
  static constexpr size_t kNone = SIZE_MAX;
  struct MadeFunction {
    const FunctionInfo* info;
    PyObject* dict;
    size_t next;  // the one made before it under the same name, or kNone
  };
  std::vector<MadeFunction> functions_of_file_;
  absl::flat_hash_map<absl::string_view, size_t> function_index_;  // the last made under each name
  std::vector<PyObject*> lists_[kRecordLists];
  std::vector<PyObject*> lines_;  // owned, null where not yet made
};

ParseResultBuilder::ParseResultBuilder() : c_(std::make_unique<Converter>()) {}
ParseResultBuilder::~ParseResultBuilder() = default;

bool ParseResultBuilder::add(const ParseResult& r) { return c_->add(r); }

PyObject* ParseResultBuilder::finish() { return c_->finish(); }

PyObject* parse_result_to_py(const ParseResult& r) {
  ParseResultBuilder b;
  return b.add(r) ? b.finish() : nullptr;
}

}  // namespace ombrix::code_tree
