// GraphError: the one error type of the graph engine.
//
// Every fallible engine operation returns Result<T> = Expected<T, GraphError>.
// The variants and their message templates are fixed: the Python layer maps
// each variant to one exception class and uses message() as its only argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/result.h"
#include "common/text.h"

namespace ombrix {

// An operating-system or stream I/O failure. `os_errno` is the error number
// when the operating system reported it (0 otherwise); `text` is the
// description ("No such file or directory", "unexpected end of file").
struct IoError {
  int os_errno = 0;
  std::string text;

  static IoError from_errno(int err);
  static IoError custom(std::string text) { return IoError{0, std::move(text)}; }
  // "No such file or directory (os error 2)" for an OS error, else `text`.
  std::string message() const;
};

namespace graph_error {
struct CypherSyntax {
  std::optional<uint64_t> line;
  std::optional<uint64_t> col;
  std::string message;
};
struct CypherTimeout {
  uint64_t elapsed_ms = 0;
  uint64_t limit_ms = 0;
  // The executor's own "Query timed out ..." sentence; when set it is the
  // whole message instead of the elapsed/limit template.
  std::optional<std::string> text;
};
struct CypherExecution {
  std::optional<std::pair<uint64_t, uint64_t>> position;  // line, column
  std::string message;
};
struct CypherTypeMismatch {
  std::string context, expected, found;
};
struct Schema {
  std::string message;
};
// Carries the display text of the schema-validation finding it wraps.
struct Validation {
  std::string message;
};
// Carries the display text of the blueprint-expression error it wraps.
struct Expr {
  std::string message;
};
struct NodeNotFound {
  std::string node_type, id;
};
struct ConnectionNotFound {
  std::string connection_type;
};
struct PropertyNotFound {
  std::string prop, on;
};
struct FileNotFound {
  std::string path;  // raw path bytes
};
struct FileFormat {
  std::string path;  // raw path bytes
  std::string message;
};
struct FileIo {
  IoError error;
};
struct InvalidArgument {
  std::string name, expected, found;
};
struct InvalidArgumentMsg {
  std::string message;
};
struct MissingArgument {
  std::string name;
};
struct Internal {
  std::string location;  // a fixed text naming the place in the engine
  std::string message;
};
}  // namespace graph_error

// The variant order is the declaration order of the error kinds; kind() gives
// its index.
enum class GraphErrorKind : uint8_t {
  CypherSyntax, CypherTimeout, CypherExecution, CypherTypeMismatch, Schema,
  Validation, Expr, NodeNotFound, ConnectionNotFound, PropertyNotFound,
  FileNotFound, FileFormat, FileIo, InvalidArgument, InvalidArgumentMsg,
  MissingArgument, Internal,
};

class GraphError {
 public:
  using Variant = std::variant<
      graph_error::CypherSyntax, graph_error::CypherTimeout,
      graph_error::CypherExecution, graph_error::CypherTypeMismatch,
      graph_error::Schema, graph_error::Validation, graph_error::Expr,
      graph_error::NodeNotFound, graph_error::ConnectionNotFound,
      graph_error::PropertyNotFound, graph_error::FileNotFound,
      graph_error::FileFormat, graph_error::FileIo,
      graph_error::InvalidArgument, graph_error::InvalidArgumentMsg,
      graph_error::MissingArgument, graph_error::Internal>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  GraphError(V&& v) : v_(std::forward<V>(v)) {}

  GraphErrorKind kind() const { return static_cast<GraphErrorKind>(v_.index()); }
  const Variant& variant() const { return v_; }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&v_); }

  // The message text by the fixed template of the variant.
  std::string message() const;

  // Shorthands for the variants that carry one message.
  static GraphError invalid(std::string message) {
    return graph_error::InvalidArgumentMsg{std::move(message)};
  }
  static GraphError internal(std::string location, std::string message) {
    return graph_error::Internal{std::move(location), std::move(message)};
  }
  static GraphError io(IoError e) { return graph_error::FileIo{std::move(e)}; }

 private:
  Variant v_;
};

template <class T>
using Result = Expected<T, GraphError>;
using Status = Expected<void, GraphError>;

}  // namespace ombrix
