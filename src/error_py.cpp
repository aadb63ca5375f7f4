/*
 * Turns graph errors into Python exceptions through a constant table of names, bases and docs and
 * a parallel array of class objects that starts out empty. Raising maps the error's kind to a
 * class, fetches that class, creating it and its bases if this is the first request, and sets it
 * as the pending exception with the decoded message. Module setup goes through the same lookup, so
 * the class a script catches is the same object that is raised later.
 */
#include "error_py.h"

#include "py/module_util.h"
#include "py/ref.h"

namespace ombrix::py {

namespace {

struct ExcInfo {
  const char* name;
  ExcClass base;  // ObError's own entry names itself: its base is Exception
  const char* doc;
};

// Indexed by the integer value of ExcClass, so the rows must stay in the enum's order. A missing
// row would still compile and leave a null name and doc at the end.
constexpr ExcInfo kExc[kExcClassCount] = {
    {"ObError", ExcClass::ObError,
     "Base class for every ombrix-raised exception. Catch this to handle any ombrix error."},
    {"CypherError", ExcClass::ObError,
     "Base for all Cypher-related errors (syntax, timeout, execution, type)."},
    {"CypherSyntaxError", ExcClass::CypherError,
     "Cypher parser / tokenizer rejected the query. Has `.line` and `.col` attributes when known."},
    {"CypherTimeoutError", ExcClass::CypherError, "Cypher query exceeded its `timeout_ms`."},
    {"CypherExecutionError", ExcClass::CypherError,
     "Cypher executor failure during query evaluation."},
    {"CypherTypeMismatchError", ExcClass::CypherError,
     "Cypher value-type mismatch in an expression (e.g. arithmetic on a String)."},
    {"SchemaError", ExcClass::ObError,
     "Schema validation failure (unknown property, type mismatch at pattern literal)."},
    {"ValidationError", ExcClass::ObError,
     "Structural validation failure (missing required field, wrong connection endpoint, etc.)."},
    {"ExprError", ExcClass::ObError, "Blueprint expression evaluation failure."},
    {"NodeNotFoundError", ExcClass::ObError,
     "A node identified by `(node_type, id)` doesn't exist."},
    {"ConnectionNotFoundError", ExcClass::ObError,
     "A connection type isn't declared in the schema."},
    {"PropertyNotFoundError", ExcClass::ObError,
     "A property is missing from a node or relationship."},
    {"FileError", ExcClass::ObError, "A file the user named doesn't exist on disk."},
    {"FileFormatError", ExcClass::ObError,
     "A file's contents are malformed (bad .obq header, truncated blueprint, etc.)."},
    {"FileIoError", ExcClass::ObError,
     "Generic I/O failure (permission denied, mid-read EOF, mmap failure)."},
    {"ArgumentError", ExcClass::ObError, "A user-supplied argument violated a precondition."},
    {"MissingArgumentError", ExcClass::ObError, "A required argument wasn't passed."},
    {"InternalError", ExcClass::ObError,
     "Invariant violation \xE2\x80\x94 ombrix-internal bug. Reports the source location."},
};

// Process-wide, created under the interpreter lock, never released.
PyObject* g_classes[kExcClassCount] = {};

}  // namespace

const char* exc_class_name(ExcClass c) { return kExc[int(c)].name; }

PyObject* exc_class(ExcClass c) {
  int i = int(c);
  // A slot is filled only by a successful creation; after a failure it stays null and the next
  // call tries again.
  if (g_classes[i]) return g_classes[i];
  PyObject* base = PyExc_Exception;
  // Recursion creates the bases first: CypherSyntaxError asks for CypherError, which asks for
  // ObError, which derives from Exception. Without this test ObError, listed as its own base,
  // would recurse without end.
  if (c != ExcClass::ObError) {
    base = exc_class(kExc[i].base);
    if (!base) return nullptr;
  }
  // Python requires the dotted form: the part before the last dot becomes the class's __module__.
  std::string qualified = std::string("ombrix.") + kExc[i].name;
  g_classes[i] = PyErr_NewExceptionWithDoc(qualified.c_str(), kExc[i].doc, base, nullptr);
  return g_classes[i];
}

ExcClass exc_class_for(GraphErrorKind kind) {
  switch (kind) {
    case GraphErrorKind::CypherSyntax: return ExcClass::CypherSyntaxError;
    case GraphErrorKind::CypherTimeout: return ExcClass::CypherTimeoutError;
    case GraphErrorKind::CypherExecution: return ExcClass::CypherExecutionError;
    case GraphErrorKind::CypherTypeMismatch: return ExcClass::CypherTypeMismatchError;
    case GraphErrorKind::Schema: return ExcClass::SchemaError;
    case GraphErrorKind::Validation: return ExcClass::ValidationError;
    case GraphErrorKind::Expr: return ExcClass::ExprError;
    case GraphErrorKind::NodeNotFound: return ExcClass::NodeNotFoundError;
    case GraphErrorKind::ConnectionNotFound: return ExcClass::ConnectionNotFoundError;
    case GraphErrorKind::PropertyNotFound: return ExcClass::PropertyNotFoundError;
    case GraphErrorKind::FileNotFound: return ExcClass::FileError;
    case GraphErrorKind::FileFormat: return ExcClass::FileFormatError;
    case GraphErrorKind::FileIo: return ExcClass::FileIoError;
    case GraphErrorKind::InvalidArgument:
    case GraphErrorKind::InvalidArgumentMsg: return ExcClass::ArgumentError;
    case GraphErrorKind::MissingArgument: return ExcClass::MissingArgumentError;
    case GraphErrorKind::Internal: return ExcClass::InternalError;
  }
  // Reached only by a value outside the enumerators above; it is reported as an internal error.
  return ExcClass::InternalError;
}

PyObject* raise_graph_error(const GraphError& err) {
  std::string msg = err.message();
  PyObject* cls = exc_class(exc_class_for(err.kind()));
  // The Python error set by the failed creation stays pending in place of the graph error.
  if (!cls) return nullptr;
  // With "replace", malformed UTF-8 in the message becomes U+FFFD; strict decoding would raise
  // UnicodeDecodeError and hide the real error.
  Ref text = Ref::steal(PyUnicode_DecodeUTF8(msg.data(), Py_ssize_t(msg.size()), "replace"));
  if (!text) return nullptr;
  PyErr_SetObject(cls, text.get());
  return nullptr;
}

int add_exception_classes(PyObject* module) {
  for (int i = 0; i < kExcClassCount; ++i) {
    PyObject* cls = exc_class(ExcClass(i));
    // Stops at the first failure with the Python error set; classes already created stay cached in
    // g_classes.
    if (!cls) return -1;
    if (module_add(module, kExc[i].name, Ref::borrow(cls).release()) < 0) return -1;
  }
  return 0;
}

}  // namespace ombrix::py
